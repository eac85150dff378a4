#!/usr/bin/env python3
"""Pieces of hostile mail for the end-to-end cases under cases/hostile.

The large inputs of those cases are generated in `--- setup` rather than kept in
the repository. A setup imports this module from the directory of this file:

    python3 - <<'PY'
    import os, sys
    sys.path.insert(0, os.path.dirname("{data}"))
    from hostile_mail import *
    ...
    PY

Every hostile mail also carries ordinary base64 attachments whose bytes are
known, so that a case can check that what came before the hostile construct was
kept and that the parts after it were still found and decoded byte for byte:

    CANARY, CANARY_SHA256     the bytes of canary.bin (every byte value, up and down)
    BEFORE, BEFORE_SHA256     the bytes of before.bin (NUL, 0xFF, CR, LF and text)
    head(b)                   the header block of a multipart/mixed message, boundary b
    part(b, headers, body)    a delimiter line of b, the header lines, a blank line, the body
    b64_part(b, name, data)   a base64 attachment named name holding data
    canary_part(b)            b64_part(b, "canary.bin", CANARY)
    before_part(b)            b64_part(b, "before.bin", BEFORE)
    close(b)                  the closing delimiter line of b
    write(path, *pieces)      writes the pieces (str as latin-1, or bytes) to path
"""
import base64
import hashlib

CANARY = bytes(range(256)) + bytes(range(255, -1, -1))
CANARY_SHA256 = hashlib.sha256(CANARY).hexdigest()

BEFORE = b"\x00\xff\r\n" * 64 + b"before the hostile part\n"
BEFORE_SHA256 = hashlib.sha256(BEFORE).hexdigest()


def head(boundary, extra=""):
    return ("From: sender@example.com\nSubject: hostile\nMIME-Version: 1.0\n" + extra +
            'Content-Type: multipart/mixed; boundary="%s"\n\n' % boundary)


def part(boundary, headers, body):
    return "--%s\n%s\n%s" % (boundary, "".join(h + "\n" for h in headers), body)


def b64_part(boundary, name, data):
    return part(boundary, ['Content-Type: application/octet-stream; name="%s"' % name,
                           "Content-Transfer-Encoding: base64"],
                base64.encodebytes(data).decode("ascii"))


def canary_part(boundary):
    return b64_part(boundary, "canary.bin", CANARY)


def before_part(boundary):
    return b64_part(boundary, "before.bin", BEFORE)


def close(boundary):
    return "--%s--\n" % boundary


def write(path, *pieces):
    with open(path, "wb") as f:
        for piece in pieces:
            f.write(piece if isinstance(piece, bytes) else piece.encode("latin-1"))


if __name__ == "__main__":
    print("canary.bin sha256=%s size=%d" % (CANARY_SHA256, len(CANARY)))
    print("before.bin sha256=%s size=%d" % (BEFORE_SHA256, len(BEFORE)))
