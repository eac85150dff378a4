#!/usr/bin/env python3
"""Runs the end-to-end cases: each *.case file is one run of the binary.

The format is described in README.md beside this script.
"""
import argparse
import hashlib
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

SECTION = re.compile(rb"^--- ([a-z-]+)(?: (.*?))?\s*$")
DATA_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data")


def unescape(body: bytes) -> bytes:
    out = bytearray()
    i = 0
    while i < len(body):
        c = body[i]
        if c != 0x5C:  # backslash
            out.append(c)
            i += 1
            continue
        nxt = body[i + 1:i + 2]
        if nxt == b"n":
            out += b"\n"; i += 2
        elif nxt == b"r":
            out += b"\r"; i += 2
        elif nxt == b"t":
            out += b"\t"; i += 2
        elif nxt == b"0":
            out += b"\0"; i += 2
        elif nxt == b"\\":
            out += b"\\"; i += 2
        elif nxt == b"x":
            out.append(int(body[i + 2:i + 4], 16)); i += 4
        elif nxt == b"\n":  # line continuation
            i += 2
        else:
            raise ValueError("bad escape at byte %d" % i)
    return bytes(out)


def parse_case(path):
    sections = []
    current = None
    with open(path, "rb") as f:
        for line in f:
            m = SECTION.match(line.rstrip(b"\n"))
            if m:
                if m.group(1) == b"end":
                    current = None
                    continue
                arg = m.group(2).decode() if m.group(2) else ""
                escaped = False
                if arg == "escaped":
                    arg, escaped = "", True
                elif arg.endswith(" escaped"):
                    arg, escaped = arg[: -len(" escaped")], True
                current = [m.group(1).decode(), arg, escaped, bytearray()]
                sections.append(current)
            elif current is not None:
                current[3] += line
    result = []
    for kind, arg, escaped, body in sections:
        body = bytes(body)
        if escaped:
            body = unescape(body)
        result.append((kind, arg, body))
    return result


def lines_of(data: bytes):
    return [l for l in data.decode("utf-8", "replace").split("\n") if l != ""]


def list_files(root):
    found = []
    for dirpath, _dirnames, filenames in os.walk(root):
        for name in filenames:
            found.append(os.path.relpath(os.path.join(dirpath, name), root))
    return sorted(found)


def run_case(binary, path):
    sections = parse_case(path)
    problems = []
    work = tempfile.mkdtemp(prefix="quarvel-case-")
    try:
        args = []
        stdin = b""
        status = 0
        timeout = 30
        checks = []
        for kind, arg, body in sections:
            if kind == "args":
                text = body.decode().strip().replace("{data}", DATA_DIR)
                args = shlex.split(text)
            elif kind == "file":
                target = os.path.join(work, arg)
                os.makedirs(os.path.dirname(target), exist_ok=True)
                with open(target, "wb") as f:
                    f.write(body)
            elif kind == "copy":
                target = os.path.join(work, arg)
                os.makedirs(os.path.dirname(target), exist_ok=True)
                shutil.copyfile(os.path.join(DATA_DIR, body.decode().strip()), target)
            elif kind == "stdin":
                stdin = body
            elif kind == "stdin-file":
                with open(os.path.join(DATA_DIR, body.decode().strip()), "rb") as f:
                    stdin = f.read()
            elif kind == "status":
                status = int(body.decode().strip())
            elif kind == "timeout":
                timeout = float(body.decode().strip())
            elif kind == "setup":
                script = body.decode().replace("{data}", DATA_DIR).replace("{binary}", binary)
                subprocess.run(script, shell=True, cwd=work, check=True)
            else:
                checks.append((kind, arg, body))
        try:
            proc = subprocess.run([binary] + args, input=stdin, cwd=work,
                                  capture_output=True, timeout=timeout)
        except subprocess.TimeoutExpired:
            return ["hung: no exit within %s s" % timeout]
        got_status = proc.returncode
        if got_status < 0:
            problems.append("killed by signal %d" % -got_status)
        elif got_status != (status & 0xFF):
            problems.append("exit status %d, expected %d" % (got_status, status & 0xFF))
        streams = {"stdout": proc.stdout, "stderr": proc.stderr}
        for kind, arg, body in checks:
            if kind in ("stdout", "stderr"):
                if streams[kind] != body:
                    problems.append("%s differs:\n--- expected\n%s--- got\n%s" % (
                        kind, body.decode("utf-8", "replace"),
                        streams[kind].decode("utf-8", "replace")))
            elif kind in ("stdout-has", "stderr-has"):
                stream = kind.split("-")[0]
                have = streams[stream].decode("utf-8", "replace").split("\n")
                for want in lines_of(body):
                    if want not in have:
                        problems.append("%s lacks the line %r" % (stream, want))
            elif kind in ("stdout-match", "stderr-match"):
                stream = kind.split("-")[0]
                have = streams[stream].decode("utf-8", "replace").split("\n")
                for pattern in lines_of(body):
                    if not any(re.search(pattern, line) for line in have):
                        problems.append("no line of %s matches %r" % (stream, pattern))
            elif kind == "count":
                root = os.path.join(work, arg) if arg else work
                got = len(list_files(root)) if os.path.isdir(root) else 0
                if got != int(body.decode().strip()):
                    problems.append("%d files in %s, expected %s" % (
                        got, arg or ".", body.decode().strip()))
            elif kind in ("stdout-lacks", "stderr-lacks"):
                stream = kind.split("-")[0]
                have = streams[stream].decode("utf-8", "replace")
                for unwanted in lines_of(body):
                    if unwanted in have:
                        problems.append("%s holds %r" % (stream, unwanted))
            elif kind == "expect":
                target = os.path.join(work, arg)
                if not os.path.isfile(target):
                    problems.append("missing file %s" % arg)
                    continue
                with open(target, "rb") as f:
                    content = f.read()
                if content != body:
                    problems.append("file %s differs:\n--- expected\n%r\n--- got\n%r" % (
                        arg, body[:2000], content[:2000]))
            elif kind == "files":
                root = os.path.join(work, arg) if arg else work
                got = list_files(root) if os.path.isdir(root) else []
                want_names = []
                for line in lines_of(body):
                    parts = line.split()
                    name = parts[0]
                    want_names.append(name)
                    target = os.path.join(root, name)
                    for attr in parts[1:]:
                        key, _, value = attr.partition("=")
                        if not os.path.isfile(target):
                            break
                        with open(target, "rb") as f:
                            content = f.read()
                        if key == "size" and len(content) != int(value):
                            problems.append("%s has %d bytes, expected %s" % (
                                name, len(content), value))
                        elif key == "sha256" and hashlib.sha256(content).hexdigest() != value:
                            problems.append("%s has sha256 %s, expected %s" % (
                                name, hashlib.sha256(content).hexdigest(), value))
                if sorted(want_names) != got:
                    problems.append("files in %s: %s, expected %s" % (
                        arg or ".", got, sorted(want_names)))
            elif kind == "absent":
                for name in lines_of(body):
                    if os.path.lexists(os.path.join(work, name)):
                        problems.append("%s exists" % name)
            else:
                problems.append("unknown section kind %r" % kind)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--cases", required=True)
    parser.add_argument("filter", nargs="*", help="run only cases whose path contains one of these")
    options = parser.parse_args()
    binary = os.path.abspath(options.binary)
    paths = []
    for dirpath, _dirnames, filenames in os.walk(options.cases):
        for name in filenames:
            if name.endswith(".case"):
                paths.append(os.path.join(dirpath, name))
    paths.sort()
    if options.filter:
        paths = [p for p in paths if any(f in p for f in options.filter)]
    failed = 0
    for path in paths:
        name = os.path.relpath(path, options.cases)
        try:
            problems = run_case(binary, path)
        except Exception as exc:  # a malformed case is a failure, not a crash
            problems = ["cannot run the case: %s" % exc]
        if problems:
            failed += 1
            print("FAIL %s" % name)
            for p in problems:
                print("    " + p.replace("\n", "\n    "))
        else:
            print("ok   %s" % name)
    print("%d of %d cases passed" % (len(paths) - failed, len(paths)))
    return 1 if failed or not paths else 0


if __name__ == "__main__":
    sys.exit(main())
