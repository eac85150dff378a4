#!/usr/bin/env python3
"""Writes a small TNEF container, optionally wrapped as base64 or uuencoded text.

Used from the `--- setup` section of an end-to-end case, so that the TNEF fixtures
are built from readable items instead of being kept as opaque binaries.

    tnef_writer.py [options] OUTPUT ITEM...

Items, written in the order given (all integers little-endian):

    rend                      attachment rendering record (0x00069002), opens an attachment
    title=TEXT                attachment title (0x00018010), TEXT followed by a NUL
    rawtitle=TEXT             attachment title without the terminating NUL
    data=TEXT                 attachment data (0x0006800F)
    rtf=TEXT                  message properties (0x00069003): a 4-byte property, a string
                              property and the compressed-RTF property 0x10090102 holding TEXT
    version                   TNEF version record (0x00089006), value 0x00010000
    record=ATTR,LEN,TEXT      any record: attribute ATTR (hex), length field LEN (decimal,
                              may differ from the real length of TEXT), data TEXT
    bytes=TEXT                TEXT appended as it stands (no record framing)

TEXT may use Python escapes (\\n, \\x00, \\xff, ...).

Options:

    --signature HEX           signature value instead of 0x223E9F78
    --key N                   attach key (default 1)
    --encode none|base64|uu   how OUTPUT is written (default none: the raw container)
    --uu-name NAME            file name on the begin line (default winmail.dat)
    --uu-mode MODE            file mode on the begin line (default 644)
"""
import argparse
import base64
import struct
import sys

SIGNATURE = 0x223E9F78
ATT_RENDDATA = 0x00069002
ATT_ATTACHDATA = 0x0006800F
ATT_ATTACHTITLE = 0x00018010
ATT_MSGPROPS = 0x00069003
ATT_TNEFVERSION = 0x00089006
PROP_RTF_COMPRESSED = 0x10090102


def text_bytes(text):
    return text.encode("latin-1").decode("unicode_escape").encode("latin-1")


def record(attribute, data, length=None, level=2):
    if length is None:
        length = len(data)
    checksum = sum(data) & 0xFFFF
    return (struct.pack("<BII", level, attribute, length) + data +
            struct.pack("<H", checksum))


def padded(data):
    return data + b"\0" * (-len(data) % 4)


def msgprops(rtf):
    props = struct.pack("<I", 3)
    # PR_MESSAGE_FLAGS-like 4-byte value: skipped by its type.
    props += struct.pack("<II", 0x0E070003, 1)
    # A string property: count, length, bytes padded to 4.
    subject = b"Subject text\0"
    props += struct.pack("<III", 0x0037001E, 1, len(subject)) + padded(subject)
    # The compressed RTF body.
    props += struct.pack("<III", PROP_RTF_COMPRESSED, 1, len(rtf)) + padded(rtf)
    return props


def build(items, signature, key):
    out = struct.pack("<IH", signature, key)
    for item in items:
        kind, _, value = item.partition("=")
        if kind == "rend":
            out += record(ATT_RENDDATA, struct.pack("<HIHHI", 1, 0xFFFFFFFF, 0, 0, 0))
        elif kind == "title":
            out += record(ATT_ATTACHTITLE, text_bytes(value) + b"\0")
        elif kind == "rawtitle":
            out += record(ATT_ATTACHTITLE, text_bytes(value))
        elif kind == "data":
            out += record(ATT_ATTACHDATA, text_bytes(value))
        elif kind == "rtf":
            out += record(ATT_MSGPROPS, msgprops(text_bytes(value)), level=1)
        elif kind == "version":
            out += record(ATT_TNEFVERSION, struct.pack("<I", 0x00010000), level=1)
        elif kind == "record":
            attribute, length, data = value.split(",", 2)
            out += record(int(attribute, 16), text_bytes(data), length=int(length))
        elif kind == "bytes":
            out += text_bytes(value)
        else:
            raise SystemExit("tnef_writer: unknown item %r" % item)
    return out


def uuencode(data, name, mode):
    chars = lambda v: chr(0x60 if v == 0 else 0x20 + v)
    lines = ["begin %s %s\n" % (mode, name)]
    for start in range(0, len(data), 45):
        chunk = data[start:start + 45]
        line = chars(len(chunk))
        padded_chunk = chunk + b"\0" * (-len(chunk) % 3)
        for i in range(0, len(padded_chunk), 3):
            b0, b1, b2 = padded_chunk[i:i + 3]
            line += chars(b0 >> 2)
            line += chars(((b0 << 4) | (b1 >> 4)) & 0x3F)
            line += chars(((b1 << 2) | (b2 >> 6)) & 0x3F)
            line += chars(b2 & 0x3F)
        lines.append(line + "\n")
    lines.append("`\nend\n")
    return "".join(lines).encode("ascii")


def main():
    parser = argparse.ArgumentParser(description="Write a small TNEF container.")
    parser.add_argument("--signature", default="%x" % SIGNATURE)
    parser.add_argument("--key", type=int, default=1)
    parser.add_argument("--encode", choices=("none", "base64", "uu"), default="none")
    parser.add_argument("--uu-name", default="winmail.dat")
    parser.add_argument("--uu-mode", default="644")
    parser.add_argument("output")
    parser.add_argument("items", nargs="*")
    options = parser.parse_args()
    container = build(options.items, int(options.signature, 16), options.key)
    if options.encode == "base64":
        encoded = base64.encodebytes(container)
    elif options.encode == "uu":
        encoded = uuencode(container, options.uu_name, options.uu_mode)
    else:
        encoded = container
    with open(options.output, "wb") as f:
        f.write(encoded)
    return 0


if __name__ == "__main__":
    sys.exit(main())
