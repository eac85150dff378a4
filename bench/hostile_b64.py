#!/usr/bin/env python3
"""Hostile base64 bodies: how fast the unpacker gets through each shape.

  hostile_b64.py make DIR [--size 64MiB] [--shapes a,b,...]
      DIR/SHAPE.eml          one mail per shape: a short text part and one base64
                             part whose body is about --size bytes of that shape
  hostile_b64.py time BINARY DIR [--runs 3] [--shapes a,b,...] [--record F] [--check F]
      times `BINARY -i DIR/SHAPE.eml -d OUT` on each mail made by `make` (median of
      --runs) and prints MB/s (10^6 bytes of mail per second) per shape, with the
      ratio to the ordinary base64 of the same size. --record F stores, per shape,
      the exit status, the log lines and the sha256 of every file written, and
      the log of a run with --debug (addresses and source line numbers taken
      out, so that the decoder's debug lines count too); --check F compares
      a run against such a record and fails on any difference.
  hostile_b64.py list
      the shapes and what each holds

The same size gives the same bytes on every run.
"""
import argparse
import base64
import hashlib
import json
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

BOUNDARY = "hostile-boundary-0001"
ALPHABET = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"


def b64_lines(n, width=76, eol=b"\n", seed=1):
    """About n bytes of ordinary base64 text in lines of width characters."""
    rnd = random.Random(seed)
    raw = rnd.randbytes(n * 3 // 4 + 3)
    text = base64.b64encode(raw)[: n // (width + len(eol)) * width]
    return eol.join(text[i:i + width] for i in range(0, len(text), width)) + eol


def repeat(unit, n):
    """unit repeated to about n bytes."""
    return unit * max(1, n // len(unit))


HEAD = b"QUJD\n"   # a group of data before the hostile run ("ABC")
TAIL = b"REVG\n"   # and one after it ("DEF"), when the run lets decoding reach it

# name: (what it is, body maker taking the size in bytes)
SHAPES = {
    "ordinary": ("76-character lines, LF (the reference)", lambda n: b64_lines(n)),
    "ordinary_crlf": ("76-character lines, CR LF", lambda n: b64_lines(n, eol=b"\r\n")),
    "ws_lines": ("lines of spaces and tabs", lambda n: HEAD + repeat(b"  \t  \t \n", n) + TAIL),
    "lead_ws": ("lines of spaces and tabs before any data",
                lambda n: repeat(b"  \t  \t \n", n) + HEAD),
    "space_lines": ("lines of one space", lambda n: HEAD + repeat(b" \n", n) + TAIL),
    "ws_crlf_lines": ("lines of one space, CR LF", lambda n: HEAD + repeat(b" \r\n", n) + TAIL),
    "cr_only": ("carriage returns only, no LF", lambda n: HEAD + repeat(b"\r", n) + TAIL),
    "empty_and_ws": ("an empty line, then a line of a tab, over and over",
                     lambda n: HEAD + repeat(b"\n\t\n", n) + TAIL),
    "nul_run": ("NUL bytes (read as spaces)", lambda n: HEAD + repeat(b"\0" * 63 + b"\n", n) + TAIL),
    "ctl_run": ("control characters and bytes above 0x7F",
                lambda n: HEAD + repeat(bytes(range(1, 10)) + bytes(range(0x80, 0xFF)) + b"\n", n)
                + TAIL),
    "invalid_run": ("lines of punctuation outside the alphabet",
                    lambda n: HEAD + repeat(b"!\"#$%&'()*,.:;<>?@[]^_`{|}~" * 3 + b"\n", n) + TAIL),
    "one_char": ("lines of one alphabet character", lambda n: repeat(b"Q\nU\nJ\nD\n", n)),
    "three_char": ("lines of three characters (groups cut by line ends)",
                   lambda n: repeat(b"QUJ\nDRE\nVGR\n", n)),
    "five_char": ("lines of five characters", lambda n: repeat(b"QUJDR\nEVGQU\nJDREV\nG", n)),
    "spaced_groups": ("groups separated by spaces", lambda n: repeat(b"QUJD " * 15 + b"\n", n)),
    "crlf_short": ("lines of one group, CR LF", lambda n: repeat(b"QUJD\r\n", n)),
    "lines_75": ("lines of 75 characters (groups cut by every line end)",
                 lambda n: b64_lines(n, width=75)),
    "trailing_space": ("76-character lines, each with a space before its LF",
                       lambda n: b64_lines(n, eol=b" \n")),
    "blank_between": ("76-character lines, each followed by a line of one space",
                      lambda n: b64_lines(n, eol=b"\n \n")),
    "empty_between": ("76-character lines, each followed by an empty line",
                      lambda n: b64_lines(n, eol=b"\n\n")),
    "line_1mb": ("lines of 1 MiB of base64", lambda n: b64_lines(n, width=1 << 20)),
    "dash_lines": ("lines of a lone dash", lambda n: HEAD + repeat(b"-\n", n) + TAIL),
    "dash_data": ("lines of a dash and a group", lambda n: repeat(b"-QUJD\n", n)),
    "dash_space": ("lines of a dash and spaces", lambda n: HEAD + repeat(b"- - - -\n", n) + TAIL),
    "pad_lines": ("data, then lines of '=' (decoding stops at the first one)",
                  lambda n: HEAD + repeat(b"=" * 76 + b"\n", n)),
    "eq_run": ("data, then one line of '=' of the whole size",
               lambda n: HEAD + b"=" * n + b"\n"),
    "eq_only": ("'=' runs from the first line on", lambda n: repeat(b"====\n", n)),
    "after_pad_short": ("data ended by padding, then very many short lines",
                        lambda n: b"QQ==\n" + repeat(b"a\n", n)),
    "after_pad_empty": ("data ended by padding, then empty lines",
                        lambda n: b"QQ==\n" + repeat(b"\n", n)),
    "after_pad_1mb": ("data ended by padding, then lines of 1 MiB",
                      lambda n: b"QQ==\n" + repeat(b"x" * ((1 << 20) - 1) + b"\n", n)),
    "after_pad_dashes": ("data ended by padding, then lines that begin with '--'",
                         lambda n: b"QQ==\n" + repeat(b"--" + BOUNDARY[:-1].encode() + b"\n", n)),
    "after_end_b64": ("data ended by two empty lines, then ordinary base64",
                      lambda n: b"QUJD\n\n\n" + b64_lines(n)),
}


def mail(body):
    head = (
        "From: a@example.com\nTo: b@example.com\nSubject: hostile base64\n"
        "MIME-Version: 1.0\n"
        f'Content-Type: multipart/mixed; boundary="{BOUNDARY}"\n\n'
        f"--{BOUNDARY}\nContent-Type: text/plain\n\nsee the attachment\n\n"
        f"--{BOUNDARY}\nContent-Type: application/octet-stream; name=\"data.bin\"\n"
        'Content-Transfer-Encoding: base64\nContent-Disposition: attachment; filename="data.bin"\n\n'
    ).encode()
    return head + body + f"\n--{BOUNDARY}--\n".encode()


def parse_size(text):
    units = {"KiB": 1 << 10, "MiB": 1 << 20, "GiB": 1 << 30, "K": 10**3, "M": 10**6, "G": 10**9}
    for suffix, factor in sorted(units.items(), key=lambda kv: -len(kv[0])):
        if text.endswith(suffix):
            return int(float(text[: -len(suffix)]) * factor)
    return int(text)


def chosen(arg):
    if not arg:
        return list(SHAPES)
    names = arg.split(",")
    for name in names:
        if name not in SHAPES:
            sys.exit(f"unknown shape {name}; see `hostile_b64.py list`")
    return names


def cmd_make(args):
    os.makedirs(args.dir, exist_ok=True)
    size = parse_size(args.size)
    for name in chosen(args.shapes):
        path = os.path.join(args.dir, name + ".eml")
        with open(path, "wb") as f:
            f.write(mail(SHAPES[name][1](size)))
        print(f"{path}: {os.path.getsize(path)} bytes", flush=True)


def normalised(text, out):
    """A debug log with what changes from run to run or build to build taken out:
    the output directory, addresses, and the source line numbers of the messages."""
    text = text.replace(out.encode(), b"OUT")
    text = re.sub(rb"0x[0-9a-f]+", b"0xADDR", text)
    return re.sub(rb"^(src/[^:]*):[0-9]+:", rb"\1:LINE:", text, flags=re.M)


def outcome(binary, path, out):
    """Exit status, log lines and written files of one plain run, and the log of
    one run with --debug on."""
    p = subprocess.run([binary, "-i", path, "-d", out], capture_output=True)
    files = {}
    for name in sorted(os.listdir(out)):
        with open(os.path.join(out, name), "rb") as f:
            files[name] = hashlib.sha256(f.read()).hexdigest()
    shutil.rmtree(out)
    d = subprocess.run([binary, "--debug", "-i", path, "-d", out], capture_output=True)
    return {
        "status": p.returncode,
        "stdout": hashlib.sha256(p.stdout.replace(out.encode(), b"OUT")).hexdigest(),
        "stderr": hashlib.sha256(p.stderr.replace(out.encode(), b"OUT")).hexdigest(),
        "files": files,
        "debug_status": d.returncode,
        "debug_log": hashlib.sha256(normalised(d.stdout + d.stderr, out)).hexdigest(),
    }


def cmd_time(args):
    names = chosen(args.shapes)
    scratch = tempfile.mkdtemp(prefix="hostile-b64-")
    results = {}
    outcomes = {}
    try:
        for name in names:
            path = os.path.join(args.dir, name + ".eml")
            size = os.path.getsize(path)
            times = []
            for _ in range(args.runs):
                out = os.path.join(scratch, "out")
                shutil.rmtree(out, ignore_errors=True)
                start = time.perf_counter()
                subprocess.run([args.binary, "-i", path, "-d", out], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
                times.append(time.perf_counter() - start)
            results[name] = (size, statistics.median(times))
            if args.record or args.check:
                out = os.path.join(scratch, "out")
                shutil.rmtree(out, ignore_errors=True)
                outcomes[name] = outcome(args.binary, path, out)
            mbps = size / 1e6 / results[name][1]
            print(f"{name:18} {size / 1e6:9.1f} MB {results[name][1]:8.3f} s {mbps:9.1f} MB/s",
                  flush=True)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    if "ordinary" in results:
        ref = results["ordinary"][0] / results["ordinary"][1]
        print("\nshape               MB/s   share of ordinary")
        for name in names:
            size, seconds = results[name]
            print(f"{name:18} {size / 1e6 / seconds:7.1f}   {size / seconds / ref:6.2f}")
    status = 0
    if args.record:
        with open(args.record, "w") as f:
            json.dump(outcomes, f, indent=1, sort_keys=True)
    if args.check:
        with open(args.check) as f:
            want = json.load(f)
        for name in names:
            if name not in want:
                print(f"{name}: not in the record")
            elif want[name] != outcomes[name]:
                print(f"{name}: DIFFERS from the record:\n  want {want[name]}\n  got  {outcomes[name]}")
                status = 1
        print("check: " + ("differences found" if status else "same as the record"))
    return status


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    sub = ap.add_subparsers(dest="cmd", required=True)
    m = sub.add_parser("make")
    m.add_argument("dir")
    m.add_argument("--size", default="64MiB")
    m.add_argument("--shapes")
    t = sub.add_parser("time")
    t.add_argument("binary")
    t.add_argument("dir")
    t.add_argument("--runs", type=int, default=3)
    t.add_argument("--shapes")
    t.add_argument("--record")
    t.add_argument("--check")
    sub.add_parser("list")
    args = ap.parse_args()
    if args.cmd == "make":
        cmd_make(args)
    elif args.cmd == "time":
        sys.exit(cmd_time(args))
    else:
        for name, (what, _) in SHAPES.items():
            print(f"{name:18} {what}")


if __name__ == "__main__":
    main()
