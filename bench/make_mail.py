#!/usr/bin/env python3
"""Deterministic benchmark mail.

  make_mail.py big OUT.eml SIZE_MIB     one mail with a SIZE_MIB base64 attachment
  make_mail.py mbox OUT.mbox SIZE_MIB   a mailbox of mixed messages (text, HTML,
                                        quoted-printable, base64 attachments from 1 KiB
                                        to 4 MiB, uuencoded files in text, nested
                                        messages) of about SIZE_MIB
"""
import base64
import binascii
import random
import sys

CHUNK = 57 * 1024  # bytes per base64 block, a multiple of 57 for 76-char lines


def b64_lines(data):
    return base64.encodebytes(data)


def write_big(path, mib):
    rng = random.Random(42)
    block = bytes(rng.getrandbits(8) for _ in range(CHUNK))
    total = mib * 1024 * 1024
    with open(path, "wb") as out:
        out.write(b"From: bench@example.org\nTo: sink@example.org\nSubject: big attachment\n"
                  b"MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"BIG\"\n\n"
                  b"--BIG\nContent-Type: text/plain\n\nThe attachment follows.\n\n"
                  b"--BIG\nContent-Type: application/octet-stream; name=\"big.bin\"\n"
                  b"Content-Transfer-Encoding: base64\n\n")
        encoded = b64_lines(block)
        written = 0
        while written + CHUNK <= total:
            out.write(encoded)
            written += CHUNK
        if written < total:
            out.write(b64_lines(block[: total - written]))
        out.write(b"\n--BIG--\n")


WORDS = ("mail parser attachment header boundary encoded quarterly report draft summary "
         "invoice meeting schedule review budget project update contract").split()


def text_body(rng, lines):
    return "".join(" ".join(rng.choice(WORDS) for _ in range(rng.randint(6, 14))) + "\n"
                   for _ in range(lines))


def qp(text):
    return binascii.b2a_qp(text.encode(), istext=True).decode()


def uuencoded(rng, name, size):
    data = bytes(rng.getrandbits(8) for _ in range(size))
    lines = ["begin 644 %s\n" % name]
    for i in range(0, len(data), 45):
        lines.append(binascii.b2a_uu(data[i:i + 45]).decode())
    lines.append("`\nend\n")
    return "".join(lines)


def message(rng, n):
    boundary = "b%06d" % n
    parts = []
    body = text_body(rng, rng.randint(5, 40))
    kind = n % 5
    if kind == 0:
        parts.append("Content-Type: text/plain\n\n" + body)
    elif kind == 1:
        parts.append("Content-Type: text/plain\nContent-Transfer-Encoding: quoted-printable\n\n"
                     + qp(body))
        parts.append("Content-Type: text/html\n\n<html><body><p>%s</p></body></html>\n" % body)
    elif kind == 2:
        parts.append("Content-Type: text/plain\n\n" + body + uuencoded(rng, "data%d.bin" % n, 4000))
    elif kind == 3:
        inner = ("From: inner@example.org\nSubject: forwarded\nContent-Type: text/plain\n\n"
                 + text_body(rng, 10))
        parts.append("Content-Type: text/plain\n\n" + body)
        parts.append("Content-Type: message/rfc822\n\n" + inner)
    else:
        parts.append("Content-Type: text/plain\n\n" + body)
    for a in range(rng.randint(0, 2)):
        size = int(1024 * (2 ** rng.uniform(0, 12)))
        data = rng.randbytes(size)
        parts.append("Content-Type: application/octet-stream; name=\"f%d_%d.bin\"\n"
                     "Content-Transfer-Encoding: base64\n\n" % (n, a) + b64_lines(data).decode())
    head = ("From: sender%d@example.org\nTo: sink@example.org\nSubject: message %d\n"
            "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"%s\"\n\n"
            % (n, n, boundary))
    return head + "".join("--%s\n%s\n" % (boundary, p) for p in parts) + "--%s--\n" % boundary


def write_mbox(path, mib):
    rng = random.Random(42)
    total = mib * 1024 * 1024
    written = 0
    n = 0
    with open(path, "w") as out:
        while written < total:
            text = "From sender%d@example.org Tue Dec 22 09:00:00 2026\n" % n + message(rng, n) + "\n"
            out.write(text)
            written += len(text)
            n += 1


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in ("big", "mbox"):
        print(__doc__)
        return 2
    (write_big if sys.argv[1] == "big" else write_mbox)(sys.argv[2], int(sys.argv[3]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
