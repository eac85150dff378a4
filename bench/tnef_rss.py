#!/usr/bin/env python3
"""Peak memory of unpacking a winmail.dat that holds one large attachment.

    tnef_rss.py --binary PATH [--size-mib N] [--limit-mib M] [--dir DIR] [--keep]

Writes a mail whose only part is a base64 TNEF container (application/ms-tnef,
winmail.dat) holding one attachment of N MiB (default 300) followed by a second,
small attachment, unpacks it with the binary and measures the binary's peak
resident set (with /usr/bin/time when installed, package `time`, else from
wait4 on the child). The mail is written piece by
piece, so the generator itself stays small; the attachment bytes are a
deterministic pseudo-random pattern whose sha256 is computed on the way.

Checks, each of which makes the exit status 1 when it fails:
- the binary's status is 0;
- big.bin is the attachment byte for byte (size and sha256), after.txt follows it;
- the peak resident set is below M MiB (default 64).

The figures are printed either way, with the peak of `true` run the same way: the
smallest figure the measurement can give.
Everything is written under DIR (default: a new directory under the system's
temporary directory), which is removed afterwards unless --keep is given.
"""
import argparse
import base64
import hashlib
import os
import random
import shutil
import struct
import sys
import tempfile
import time

SIGNATURE = 0x223E9F78
ATT_RENDDATA = 0x00069002
ATT_ATTACHDATA = 0x0006800F
ATT_ATTACHTITLE = 0x00018010

TIME = "/usr/bin/time"
BLOCK = 1 << 20  # bytes of pattern generated at a time
LINE_BYTES = 57  # bytes per base64 line of 76 characters


def record(attribute, data):
    return struct.pack("<BII", 2, attribute, len(data)) + data + struct.pack("<H", 0)


def container_pieces(size, digest):
    """The container, in pieces of at most BLOCK bytes; digest takes the attachment."""
    yield struct.pack("<IH", SIGNATURE, 1)
    yield record(ATT_RENDDATA, struct.pack("<HIHHI", 1, 0xFFFFFFFF, 0, 0, 0))
    # The data before the title: the attachment is written when the title arrives.
    yield struct.pack("<BII", 2, ATT_ATTACHDATA, size)
    base = random.Random(20261224).randbytes(BLOCK)
    left = size
    index = 0
    while left > 0:
        block = struct.pack("<Q", index) + base[8:]
        block = block[:min(left, BLOCK)]
        digest.update(block)
        yield block
        left -= len(block)
        index += 1
    yield struct.pack("<H", 0)
    yield record(ATT_ATTACHTITLE, b"big.bin\0")
    yield record(ATT_RENDDATA, struct.pack("<HIHHI", 1, 0xFFFFFFFF, 0, 0, 0))
    yield record(ATT_ATTACHTITLE, b"after.txt\0")
    yield record(ATT_ATTACHDATA, b"after the large attachment\n")


def write_mail(path, size):
    digest = hashlib.sha256()
    with open(path, "wb") as out:
        out.write(b"From: a@example.com\nSubject: large winmail.dat\nMIME-Version: 1.0\n"
                  b'Content-Type: multipart/mixed; boundary="tnef_rss_boundary"\n\n'
                  b"--tnef_rss_boundary\n"
                  b'Content-Type: application/ms-tnef; name="winmail.dat"\n'
                  b"Content-Transfer-Encoding: base64\n\n")
        pending = b""
        for piece in container_pieces(size, digest):
            pending += piece
            whole = len(pending) - len(pending) % (LINE_BYTES * 1024)
            if whole > 0:
                out.write(base64.encodebytes(pending[:whole]))
                pending = pending[whole:]
        out.write(base64.encodebytes(pending))
        out.write(b"--tnef_rss_boundary--\n")
    return digest.hexdigest()


def run_measured(argv, work):
    """Runs argv; its exit status and peak resident set in KiB.

    Through /usr/bin/time when it is there: its child starts from a small
    process, so the figure is the binary's own. Otherwise from wait4 on a child
    forked from this script, whose pages at the fork count too.
    """
    measured = argv
    report = os.path.join(work, "time.txt")
    if os.access(TIME, os.X_OK):
        measured = [TIME, "-q", "-f", "%M", "-o", report] + argv
    pid = os.fork()
    if pid == 0:
        try:
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, 1)
            os.execv(measured[0], measured)
        finally:
            os._exit(127)
    _, status, usage = os.wait4(pid, 0)
    peak = usage.ru_maxrss
    if measured is not argv:
        with open(report) as f:
            peak = int(f.read().split()[-1])
    return os.waitstatus_to_exitcode(status), peak


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            chunk = f.read(BLOCK)
            if not chunk:
                return digest.hexdigest()
            digest.update(chunk)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--binary", required=True)
    parser.add_argument("--size-mib", type=int, default=300)
    parser.add_argument("--limit-mib", type=int, default=64)
    parser.add_argument("--dir")
    parser.add_argument("--keep", action="store_true")
    options = parser.parse_args()

    binary = os.path.abspath(options.binary)
    work = options.dir or tempfile.mkdtemp(prefix="quarvel-tnef-rss-")
    os.makedirs(work, exist_ok=True)
    size = options.size_mib * 1024 * 1024
    failed = []
    try:
        mail = os.path.join(work, "big-winmail.eml")
        out = os.path.join(work, "out")
        shutil.rmtree(out, ignore_errors=True)
        expected = write_mail(mail, size)

        true_binary = shutil.which("true") or "/bin/true"
        _, floor_kib = run_measured([true_binary], work)
        start = time.monotonic()
        status, peak_kib = run_measured([binary, "-i", mail, "-d", out], work)
        seconds = time.monotonic() - start

        if status != 0:
            failed.append("status %d" % status)
        big = os.path.join(out, "big.bin")
        if not os.path.isfile(big):
            failed.append("big.bin not written")
        elif os.path.getsize(big) != size or sha256_of(big) != expected:
            failed.append("big.bin differs from the attachment (%d bytes)" % os.path.getsize(big))
        after = os.path.join(out, "after.txt")
        if not os.path.isfile(after) or open(after, "rb").read() != b"after the large attachment\n":
            failed.append("after.txt missing or wrong")
        if peak_kib >= options.limit_mib * 1024:
            failed.append("peak RSS %.1f MiB, limit %d MiB" % (peak_kib / 1024, options.limit_mib))

        print("attachment %d MiB in a %.1f MiB mail: peak RSS %.1f MiB (true: %.1f MiB), "
              "%.2f s, limit %d MiB"
              % (options.size_mib, os.path.getsize(mail) / 1048576, peak_kib / 1024,
                 floor_kib / 1024, seconds, options.limit_mib))
    finally:
        if not options.keep:
            shutil.rmtree(work, ignore_errors=True)
    for reason in failed:
        print("FAILED: " + reason)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
