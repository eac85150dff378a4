#!/usr/bin/env python3
"""Checks that --mailbox unpacks every message of a mailbox as if it were alone.

usage: tools/mailbox_invariant.py BINARY MBOX...

Each mailbox is split the way the unpacker splits it (a line that begins with
"From " at the start or after an empty line, whose empty line belongs to the
separator; elsewhere such a line when it ends in an asctime date or when a
header field line follows it), every message is unpacked on its own into a
directory of its own, and the whole mailbox is unpacked with --mailbox into one
directory. For each mailbox the written files must be the same bytes (names
aside: clashes are renamed and default names are numbered across the run). Exit
status 1 when any mailbox differs.
"""
import collections
import hashlib
import os
import re
import subprocess
import sys
import tempfile


ASCTIME = re.compile(
    rb"[ \t](?:Mon|Tue|Wed|Thu|Fri|Sat|Sun)[ \t]+(?:Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)"
    rb"[ \t]+[0-9]{1,2}[ \t]+[0-9]{1,2}:[0-9]{2}:[0-9]{2}[ \t]+[0-9]{4}[ \t\r\n]*\Z",
    re.IGNORECASE)
FIELD = re.compile(rb"[\x21-\x39\x3b-\x7e]+:(?:[ \t\r\n]|\Z)")


def split(data):
    """The messages' bytes, as the splitter hands them to the walker."""
    lines = data.splitlines(keepends=True)
    messages, current = [], []
    at_start = True
    for i, line in enumerate(lines):
        if line[:5].lower() == b"from " and (
                at_start or ASCTIME.search(line) or
                (i + 1 < len(lines) and FIELD.match(lines[i + 1]))):
            if at_start and current and current[-1] in (b"\n", b"\r\n"):
                current.pop()
            messages.append(b"".join(current))
            current = []
            at_start = False
            continue
        current.append(line)
        at_start = line[:1] in (b"\n", b"\r")
    messages.append(b"".join(current))
    return messages


def hashes(root):
    found = collections.Counter()
    for dirpath, _dirs, files in os.walk(root):
        for name in files:
            with open(os.path.join(dirpath, name), "rb") as f:
                found[hashlib.sha256(f.read()).hexdigest()] += 1
    return found


def main():
    binary = os.path.abspath(sys.argv[1])
    failed = 0
    for mbox in sys.argv[2:]:
        with open(mbox, "rb") as f:
            data = f.read()
        with tempfile.TemporaryDirectory() as work:
            alone = os.path.join(work, "alone")
            os.mkdir(alone)
            for i, message in enumerate(split(data)):
                path = os.path.join(work, "msg%d.eml" % i)
                with open(path, "wb") as f:
                    f.write(message)
                subprocess.run([binary, "-i", path, "-d", os.path.join(alone, str(i))],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            whole = os.path.join(work, "whole")
            subprocess.run([binary, "--mailbox", "-i", mbox, "-d", whole],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            a, w = hashes(alone), hashes(whole)
            if a == w:
                print("same  %s (%d files)" % (mbox, sum(w.values())))
            else:
                failed += 1
                print("DIFF  %s: %d files only alone, %d only in the mailbox run" % (
                    mbox, sum((a - w).values()), sum((w - a).values())))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
