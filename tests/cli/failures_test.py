#!/usr/bin/env python3
"""Runs that fail must say so: the binary under conditions a case file cannot set up
(standard streams closed or full, a file-size limit, an address-space limit), checked
for a non-zero exit status, the line that says why, and nothing lost without a trace.

  failures_test.py --binary PATH [--no-memory-limit]

--no-memory-limit skips the runs under an address-space limit (a sanitizer build
reserves more address space than any such limit allows).
"""
import argparse
import base64
import hashlib
import json
import os
import resource
import signal
import subprocess
import sys
import tempfile
import unittest

BINARY = None
MEMORY_LIMIT = True

MAIL = b"Subject: hello\n\nsome text\n"


def sha(data):
    return hashlib.sha256(data).hexdigest()


def files_under(root):
    """Every file under root, relative, sorted."""
    found = []
    for top, _, names in os.walk(root):
        for name in names:
            found.append(os.path.relpath(os.path.join(top, name), root))
    return sorted(found)


def run(args, cwd, stdin=None, stdout=None, close=(), limits=(), timeout=120):
    """Runs the binary: stdin and stdout are descriptors, paths or None (a pipe for
    stdout, nothing for stdin); close names standard descriptors closed in the child;
    limits are (resource, value) pairs. SIGXFSZ is ignored, as a mail filter's
    process would, so that a write past a file-size limit fails instead of killing."""
    def child():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        for which, value in limits:
            resource.setrlimit(which, (value, value))
        for fd in close:
            os.close(fd)
    opened = []
    def as_file(target, mode):
        if isinstance(target, str):
            f = open(target, mode)
            opened.append(f)
            return f
        return target
    try:
        return subprocess.run([BINARY, *args], cwd=cwd,
                              stdin=as_file(stdin, "rb") if stdin is not None
                              else subprocess.DEVNULL,
                              stdout=as_file(stdout, "wb") if stdout is not None
                              else subprocess.PIPE,
                              stderr=subprocess.PIPE, preexec_fn=child, timeout=timeout)
    finally:
        for f in opened:
            f.close()


class ReadErrors(unittest.TestCase):
    """An input that cannot be read to its end fails the run: status 255 and the
    read error, never a run that passes as unpacked."""

    def test_unreadable_input(self):
        rows = [
            # (what, arguments before -d, stdin, descriptors closed, reason)
            ("closed standard input", ["-i", "-"], None, (0,), "Bad file descriptor"),
            ("closed standard input, mailbox", ["--mailbox", "-i", "-"], None, (0,),
             "Bad file descriptor"),
            ("directory on standard input", ["-i", "-"], "DIR", (), "Is a directory"),
            ("read error", ["-i", "/proc/self/mem"], None, (), "Input/output error"),
            ("read error, mailbox", ["--mailbox", "-i", "/proc/self/mem"], None, (),
             "Input/output error"),
        ]
        for what, args, stdin, close, reason in rows:
            with self.subTest(what), tempfile.TemporaryDirectory() as tmp:
                fd = None
                if stdin == "DIR":
                    fd = os.open(tmp, os.O_RDONLY | os.O_DIRECTORY)
                try:
                    proc = run([*args, "-d", "out"], tmp, stdin=fd, close=close)
                finally:
                    if fd is not None:
                        os.close(fd)
                self.assertEqual(proc.returncode, 255, proc.stdout)
                self.assertRegex(proc.stdout.decode(),
                                 r"(?m)^src/support/ffget\.cpp:\d+:FFGET_\w+:ERROR: File read "
                                 r"failed with error:%s$" % reason)
                self.assertEqual(files_under(os.path.join(tmp, "out")), [])

    def test_readable_input_still_passes(self):
        with tempfile.TemporaryDirectory() as tmp:
            with open(os.path.join(tmp, "in.eml"), "wb") as f:
                f.write(MAIL)
            proc = run(["-i", "-", "-d", "out"], tmp, stdin=os.path.join(tmp, "in.eml"))
            self.assertEqual((proc.returncode, proc.stdout, proc.stderr), (0, b"", b""))
            self.assertEqual(files_under(os.path.join(tmp, "out")), ["textfile0"])


class OutputFailures(unittest.TestCase):
    """What the run writes besides the files (the manifest, the tree, the report
    lines) and cannot write in full fails it with status 255 and a line on standard
    error; what it writes in full leaves the status as it was."""

    def test_lost_output(self):
        manifest = "Cannot write the manifest "
        rows = [
            # (arguments, stdout: path or None, descriptors closed, status, stderr)
            (["--json", "/dev/full"], None, (), 255,
             manifest + "'/dev/full' (No space left on device)"),
            (["--json", "-"], "/dev/full", (), 255,
             manifest + "to standard output (No space left on device)"),
            (["--json", "-"], None, (1,), 255, manifest + "to standard output (Bad file descriptor)"),
            (["-v"], "/dev/full", (), 255,
             "Cannot write the messages to standard output (No space left on device)"),
            (["-v"], None, (1,), 255,
             "Cannot write the messages to standard output (Bad file descriptor)"),
            (["--tree"], "/dev/full", (), 255,
             "Cannot write the part tree to standard output (No space left on device)"),
            (["--tree"], None, (1,), 255,
             "Cannot write the part tree to standard output (Bad file descriptor)"),
            # Nothing goes to the full device: nothing is lost.
            (["--json", "m.jsonl"], "/dev/full", (), 0, None),
            (["-v", "--tree"], "FILE", (), 0, None),
            (["--json", "-"], "FILE", (), 0, None),
        ]
        for args, stdout, close, status, error in rows:
            with self.subTest(args=args, stdout=stdout, close=close), \
                    tempfile.TemporaryDirectory() as tmp:
                with open(os.path.join(tmp, "in.eml"), "wb") as f:
                    f.write(MAIL)
                if stdout == "FILE":
                    stdout = os.path.join(tmp, "stdout.txt")
                proc = run(["-i", "in.eml", "-d", "out", *args], tmp, stdout=stdout, close=close)
                self.assertEqual(proc.returncode, status, proc.stderr)
                expected = b"" if error is None else ("Quarvel: %s\n" % error).encode()
                self.assertEqual(proc.stderr, expected)
                self.assertEqual(files_under(os.path.join(tmp, "out")), ["textfile0"])

    def test_report_lines_never_reach_the_manifest(self):
        # With standard output closed, the manifest file must not take its place
        # and receive the report lines.
        with tempfile.TemporaryDirectory() as tmp:
            with open(os.path.join(tmp, "in.eml"), "wb") as f:
                f.write(MAIL)
            proc = run(["-i", "in.eml", "-d", "out", "-v", "--json", "m.jsonl"], tmp, close=(1,))
            self.assertEqual(proc.returncode, 255)
            self.assertEqual(proc.stderr, b"Quarvel: Cannot write the messages to standard "
                                          b"output (Bad file descriptor)\n")
            with open(os.path.join(tmp, "m.jsonl"), "rb") as f:
                records = [json.loads(line) for line in f.read().splitlines()]
            self.assertEqual([r["type"] for r in records], ["file", "message", "run"])
            # The lost lines are known before the run record, which says so.
            self.assertEqual(records[-1]["exit_status"], 255)

    def test_manifest_that_is_the_input(self):
        rows = [
            # (arguments, stdin, stdout, stderr)
            (["-i", "in.eml", "--json", "in.eml"], None, None,
             "Cannot create the manifest 'in.eml' (it is the input file)"),
            (["-i", "-", "--json", "./in.eml"], "in.eml", None,
             "Cannot create the manifest './in.eml' (it is the input file)"),
            (["-i", "in.eml", "--json", "-"], None, "in.eml",
             "Cannot write the manifest to standard output (it is the input file)"),
        ]
        for args, stdin, stdout, error in rows:
            with self.subTest(args=args), tempfile.TemporaryDirectory() as tmp:
                path = os.path.join(tmp, "in.eml")
                with open(path, "wb") as f:
                    f.write(MAIL)
                fds = []
                if stdin:
                    fds.append(os.open(path, os.O_RDONLY))
                if stdout:
                    fds.append(os.open(path, os.O_WRONLY | os.O_APPEND))
                try:
                    proc = run([*args, "-d", "out"], tmp,
                               stdin=fds[0] if stdin else None,
                               stdout=fds[-1] if stdout else None)
                finally:
                    for fd in fds:
                        os.close(fd)
                self.assertEqual(proc.returncode, 255)
                self.assertEqual(proc.stderr, ("Quarvel: %s\n" % error).encode())
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), MAIL)
                self.assertEqual(files_under(os.path.join(tmp, "out")), [])


class PlainNames(unittest.TestCase):
    """-p and -e name files inside the output directory: a value that could lead
    outside it is a usage error, before any file is touched."""

    def test_names_that_leave_the_directory(self):
        mail = (b"Subject: x\nContent-Type: multipart/mixed; boundary=b\n\n"
                b"--b\n\nfirst\n--b\n\nsecond\n--b--\n")
        with tempfile.TemporaryDirectory() as tmp:
            absolute = os.path.join(tmp, "abs", "x")
            rows = [
                ["-p", "../../pfx"], ["-p", absolute], ["-p", "."], ["-p", ".."],
                ["-psub/x"], ["-e", "../x"], ["-e", absolute], ["-e", ".."], ["-e."],
                ["-e", "a/b"],
            ]
            for option in rows:
                with self.subTest(option=option):
                    work = tempfile.mkdtemp(dir=tmp)
                    with open(os.path.join(work, "in.eml"), "wb") as f:
                        f.write(mail)
                    proc = run(["-i", "in.eml", "-d", "a/b/out", *option], work)
                    self.assertEqual(proc.returncode, 1)
                    value = option[1] if len(option) > 1 else option[0][2:]
                    self.assertIn(("ERROR: invalid name '%s' after '%s' (a plain file name: "
                                   "no '/', not '.' or '..')\n" % (value, option[0])).encode(),
                                  proc.stdout)
                    self.assertEqual(files_under(work), ["in.eml"])
                    self.assertFalse(os.path.exists(os.path.join(tmp, "abs")))

    def test_plain_names_still_work(self):
        mail = b"Subject: x\n\nbody\n"
        with tempfile.TemporaryDirectory() as tmp:
            with open(os.path.join(tmp, "in.eml"), "wb") as f:
                f.write(mail)
            proc = run(["-i", "in.eml", "-d", "out", "-p", "..pfx.", "-e", "h..txt"], tmp)
            self.assertEqual(proc.returncode, 0, proc.stdout)
            self.assertEqual(files_under(os.path.join(tmp, "out")), ["..pfx.0", "h..txt"])


def uuencode(name, data):
    import binascii
    lines = [b"begin 644 " + name + b"\n"]
    for i in range(0, len(data), 45):
        lines.append(binascii.b2a_uu(data[i:i + 45]))
    lines.append(b"`\nend\n")
    return b"".join(lines)


class FailedWrites(unittest.TestCase):
    """A file whose write fails (here past a file-size limit): its manifest record
    gives the error and the size and SHA-256 of what is on disk, and is not kept when
    none of its bytes are there."""

    def test_records_of_failed_writes(self):
        big = bytes((i * 7 + i // 251) & 0xFF for i in range(300000))
        head = b"Subject: s\nContent-Type: multipart/mixed; boundary=b\n\n"
        attachment = (head + b"--b\nContent-Type: application/octet-stream; name=\"big.bin\"\n"
                      b"Content-Transfer-Encoding: base64\n\n" + base64.encodebytes(big) +
                      b"--b--\n")
        text = head + b"--b\nContent-Type: text/plain\n\n" + b"line of text\n" * 20000 + b"--b--\n"
        # Decoded straight from the mail by the uudecoder, which writes the file.
        uu = (head + b"--b\nContent-Type: application/octet-stream\n"
              b"Content-Transfer-Encoding: x-uuencode\n\n" + uuencode(b"uu.bin", big) +
              b"--b--\n")
        headers = (b"Subject: s\n" + b"".join(b"X-Field-%d: %s\n" % (i, b"v" * 60)
                                               for i in range(3000)) + b"\nbody\n")
        rows = [
            # (what, mail, options, file-size limit, names whose write fails)
            ("base64 attachment cut", attachment, [], 100000, {"big.bin"}),
            ("text part with nothing on disk", text, [], 0, {"textfile1"}),
            ("uudecoded file cut", uu, [], 100000, {"uu.bin"}),
            ("header dump cut", headers, ["-e"], 50000, {"_headers_"}),
        ]
        for what, mail, options, limit, failing in rows:
            with self.subTest(what), tempfile.TemporaryDirectory() as tmp:
                with open(os.path.join(tmp, "in.eml"), "wb") as f:
                    f.write(mail)
                proc = run(["-i", "in.eml", "-d", "out", "--json", "-", *options], tmp,
                           limits=[(resource.RLIMIT_FSIZE, limit)])
                self.assertEqual(proc.returncode, 255, proc.stdout)
                records = [json.loads(line) for line in proc.stdout.splitlines()]
                files = [r for r in records if r["type"] == "file"]
                self.assertEqual({r["name"] for r in files if "error" in r}, failing)
                for r in files:
                    path = os.path.join(tmp, "out", r["path"])
                    with open(path, "rb") as f:
                        data = f.read()
                    self.assertEqual((r["size"], r["sha256"]), (len(data), sha(data)), r["name"])
                    if "error" in r:
                        self.assertEqual(r["error"], "File too large")
                        self.assertEqual(r["kept"], len(data) > 0, r["name"])
                    else:
                        self.assertTrue(r["kept"], r["name"])
                run_record = records[-1]
                self.assertEqual(run_record["type"], "run")
                self.assertEqual(run_record["exit_status"], 255)
                self.assertEqual(run_record["files_kept"], sum(r["kept"] for r in files))
                self.assertEqual(run_record["bytes_written"], sum(r["size"] for r in files))


class OutOfMemory(unittest.TestCase):
    """Under an address-space limit a run with many parts runs out of memory: it ends
    with status 255 and a line that says so, never on a signal. Each limit is used
    only when the program can start under it (the static release binary can); at least
    one run must have run out, or the limits no longer test anything."""

    def test_runs_out_of_memory(self):
        if not MEMORY_LIMIT:
            self.skipTest("no address-space limit in this build")
        mail = (b"Subject: m\nContent-Type: multipart/mixed; boundary=b\n\n" +
                b"--b\n\nx\n" * 100000 + b"--b--\n")
        ran_out = 0
        started = 0
        for megabytes in (8, 16):
            limit = [(resource.RLIMIT_AS, megabytes * 1000 * 1000)]
            with tempfile.TemporaryDirectory() as tmp:
                if run(["--version"], tmp, limits=limit).returncode != 0:
                    continue
                started += 1
                with open(os.path.join(tmp, "in.eml"), "wb") as f:
                    f.write(mail)
                for options in ([], ["--json", "m.jsonl"], ["--tree"], ["--mailbox", "-v"]):
                    with self.subTest(megabytes=megabytes, options=options):
                        out = tempfile.mkdtemp(dir=tmp)
                        proc = run(["-i", "in.eml", "-d", out, *options], tmp, stdout=os.devnull,
                                   limits=limit)
                        self.assertIn(proc.returncode, (0, 255), proc.stderr[-300:])
                        if proc.returncode == 255:
                            ran_out += 1
                            self.assertTrue(proc.stderr.endswith(b"Quarvel: Out of memory\n"),
                                            proc.stderr[-300:])
        if started == 0:
            self.skipTest("the program cannot start under any of the limits")
        self.assertGreater(ran_out, 0, "no run ran out of memory under the limits")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--no-memory-limit", action="store_true")
    args, rest = parser.parse_known_args()
    BINARY = os.path.abspath(args.binary)
    MEMORY_LIMIT = not args.no_memory_limit
    unittest.main(argv=[sys.argv[0], *rest], verbosity=1)
