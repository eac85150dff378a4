#!/usr/bin/env python3
"""Records what the unpacker does, so that a change that must not alter output can
be checked: run it before and after and compare the two records.

usage: tools/snapshot.py [--binary build/release/quarvel] [--corpus DIR] OUT
       tools/snapshot.py --compare OLD NEW

Inputs: every message and mailbox of the shared mail corpus (DIR/MANIFEST.tsv,
default ../shared/corpus beside the repository, skipped when absent), every input
mail of the end-to-end cases (tests/cli/cases, the file their -i names) and of
tests/cli/data, and a few hundred mails made by bench/make_mail.py (a fixed seed,
so the same bytes every time). Each input is unpacked under several option sets
(defaults; -v --verbose-contenttype; --paranoid --name-by-type; --no-nameless -e;
--overwrite into a directory that already holds the files of a first run;
--stderr -v; --debug; -v --verbose-oldstyle; --json -; --tree; and --mailbox for
mailboxes), each run in a fresh directory. For each
run the record holds the exit status, standard output and standard error (with
the scratch directory's path replaced by "{dir}" and the source line numbers of
diagnostics by "#", which move whenever code is added) and every written file's name,
size and sha256. OUT is JSON lines, one run a line, in a fixed order, so that two
records compare with diff; --compare prints the runs that differ and exits 1 when
any does.
"""
import argparse
import concurrent.futures
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "cli"))
import run_cases  # noqa: E402  (the case parser)

OPTION_SETS = [
    ("defaults", []),
    ("verbose-contenttype", ["-v", "--verbose-contenttype"]),
    ("paranoid-name-by-type", ["--paranoid", "--name-by-type", "-v"]),
    ("no-nameless-headers", ["--no-nameless", "-e", "-v"]),
    ("stderr", ["--stderr", "-v"]),
    ("debug", ["--debug"]),
    ("verbose-oldstyle", ["-v", "--verbose-oldstyle"]),
    ("json", ["--json", "-"]),
    ("tree", ["--tree"]),
]
# Runs twice into the same directory: the second run meets the first one's files.
OVERWRITE_SET = ("overwrite", ["--overwrite", "-v"])
MAILBOX_SETS = [("mailbox", ["--mailbox", "-v"]), ("mailbox-no-nameless", ["--mailbox", "--no-nameless", "-e"])]
TIMEOUT = 120
# "src/engine/mime.cpp:1394:" at the start of a diagnostic.
SOURCE_LINE = re.compile(rb"(src/[A-Za-z0-9_/]+\.(?:cpp|h)):\d+:")
# What changes from one run to the next: the addresses a debug trace prints and
# the time the manifest's run record gives.
ADDRESS = re.compile(rb"0x[0-9a-fA-F]+")
SECONDS = re.compile(rb'"seconds":[0-9.e+-]+')


def corpus_inputs(corpus):
    manifest = os.path.join(corpus, "MANIFEST.tsv")
    if not os.path.isfile(manifest):
        return []
    found = []
    with open(manifest, encoding="utf-8") as f:
        header = f.readline().rstrip("\n").split("\t")
        path_col, kind_col = header.index("local_path"), header.index("kind")
        for line in f:
            row = line.rstrip("\n").split("\t")
            if len(row) > max(path_col, kind_col) and row[kind_col] in ("message", "mbox"):
                found.append(("corpus/" + row[path_col], os.path.join(corpus, row[path_col]),
                              row[kind_col] == "mbox"))
    return found


def case_inputs(scratch):
    """The mail each end-to-end case reads with -i, when the case writes it inline."""
    found = []
    cases = os.path.join(REPO, "tests", "cli", "cases")
    for dirpath, _dirs, files in sorted(os.walk(cases)):
        for name in sorted(files):
            if not name.endswith(".case"):
                continue
            path = os.path.join(dirpath, name)
            try:
                sections = run_cases.parse_case(path)
            except (OSError, ValueError):
                continue
            inline = {arg: body for kind, arg, body in sections if kind == "file"}
            mailbox = False
            target = None
            for kind, _arg, body in sections:
                if kind == "args":
                    words = body.decode("utf-8", "replace").split()
                    mailbox = "--mailbox" in words
                    if "-i" in words and words.index("-i") + 1 < len(words):
                        target = words[words.index("-i") + 1]
            if target in inline:
                rel = os.path.relpath(path, cases)
                out = os.path.join(scratch, "cases", rel.replace("/", "__") + "__" +
                                   os.path.basename(target))
                os.makedirs(os.path.dirname(out), exist_ok=True)
                with open(out, "wb") as f:
                    f.write(inline[target])
                found.append(("case/" + rel + ":" + target, out, mailbox))
    data = os.path.join(REPO, "tests", "cli", "data")
    for dirpath, _dirs, files in sorted(os.walk(data)):
        for name in sorted(files):
            if name.endswith((".eml", ".mbox", ".txt", ".msg")):
                path = os.path.join(dirpath, name)
                found.append(("data/" + os.path.relpath(path, data), path, name.endswith(".mbox")))
    return found


def generated_inputs(scratch):
    out = os.path.join(scratch, "generated")
    subprocess.run([sys.executable, os.path.join(REPO, "bench", "make_mail.py"), "mix", out,
                    "--size", "12MiB", "--att-max", "64KiB", "--seed", "7"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    found = [("generated/mix.mbox", os.path.join(out, "mix.mbox"), True)]
    eml = os.path.join(out, "eml")
    for name in sorted(os.listdir(eml)):
        found.append(("generated/" + name, os.path.join(eml, name), False))
    return found


def files_of(root):
    listed = []
    for dirpath, _dirs, files in os.walk(root):
        for name in files:
            path = os.path.join(dirpath, name)
            with open(path, "rb") as f:
                data = f.read()
            listed.append([os.path.relpath(path, root), len(data),
                           hashlib.sha256(data).hexdigest()])
    return sorted(listed)


def one_run(binary, label, path, set_name, options, twice):
    work = tempfile.mkdtemp(prefix="snap-")
    try:
        out = os.path.join(work, "out")
        runs = 2 if twice else 1
        for _ in range(runs):
            try:
                proc = subprocess.run([binary, "-i", path, "-d", out] + options, cwd=work,
                                      stdin=subprocess.DEVNULL, capture_output=True,
                                      timeout=TIMEOUT)
                status, stdout, stderr = proc.returncode, proc.stdout, proc.stderr
            except subprocess.TimeoutExpired:
                status, stdout, stderr = "timeout", b"", b""
        def clean(text):
            text = text.replace(work.encode(), b"{dir}").replace(path.encode(), b"{input}")
            # A diagnostic's source line number moves whenever code is added
            # above it; the file and the text are what a change must keep.
            text = SOURCE_LINE.sub(rb"\1:#:", text)
            text = ADDRESS.sub(b"0x#", text)
            text = SECONDS.sub(b'"seconds":#', text)
            return text.decode("utf-8", "surrogateescape").encode("utf-8", "backslashreplace").decode()
        return {"input": label, "options": set_name, "status": status, "stdout": clean(stdout),
                "stderr": clean(stderr), "files": files_of(out) if os.path.isdir(out) else []}
    finally:
        shutil.rmtree(work, ignore_errors=True)


def record(options):
    binary = os.path.abspath(options.binary)
    scratch = tempfile.mkdtemp(prefix="snapshot-")
    try:
        inputs = corpus_inputs(options.corpus) + case_inputs(scratch) + generated_inputs(scratch)
        jobs = []
        for label, path, mailbox in inputs:
            sets = [(n, o, False) for n, o in OPTION_SETS] + [OVERWRITE_SET + (True,)]
            if mailbox:
                sets += [(n, o, False) for n, o in MAILBOX_SETS]
            for name, opts, twice in sets:
                jobs.append((label, path, name, opts, twice))
        with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
            results = list(pool.map(lambda j: one_run(binary, *j), jobs))
        files = sum(len(r["files"]) for r in results)
        size = sum(f[1] for r in results for f in r["files"])
        with open(options.out, "w", encoding="utf-8") as f:
            for r in results:
                f.write(json.dumps(r, sort_keys=True) + "\n")
        print("%d runs over %d inputs, %d files, %d bytes hashed -> %s" % (
            len(results), len(inputs), files, size, options.out))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return 0


def compare(old_path, new_path):
    def load(path):
        with open(path, encoding="utf-8") as f:
            return {(r["input"], r["options"]): r for r in map(json.loads, f)}
    old, new = load(old_path), load(new_path)
    differ = 0
    for key in sorted(set(old) | set(new)):
        a, b = old.get(key), new.get(key)
        if a == b:
            continue
        differ += 1
        if differ <= 50:
            what = "only in one record" if a is None or b is None else ", ".join(
                k for k in ("status", "stdout", "stderr", "files") if a[k] != b[k])
            print("differs: %s [%s]: %s" % (key[0], key[1], what))
    print("%d runs compared, %d differ" % (len(set(old) | set(new)), differ))
    return 1 if differ else 0


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--binary", default=os.path.join(REPO, "build", "release", "quarvel"))
    ap.add_argument("--corpus", default=os.path.join(os.path.dirname(REPO), "shared", "corpus"))
    ap.add_argument("--compare", nargs=2, metavar=("OLD", "NEW"))
    ap.add_argument("out", nargs="?")
    options = ap.parse_args()
    if options.compare:
        return compare(*options.compare)
    if not options.out:
        ap.error("OUT is required")
    return record(options)


if __name__ == "__main__":
    sys.exit(main())
