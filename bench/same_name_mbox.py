#!/usr/bin/env python3
"""A mailbox of COUNT messages that each carry an attachment of the same name.

    same_name_mbox.py OUT.mbox [--count 100000] [--name image001.png] [--seed 42]

Each message: a text part and a base64 attachment NAME of 64 to 1024 bytes
(deterministic for a seed). Unpacked with --mailbox, every attachment competes
for NAME in one directory; with --message-dirs each message has its own. The
totals (messages and files an unpacker must write) are printed at the end.
"""
import argparse
import base64
import random


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("out")
    ap.add_argument("--count", type=int, default=100000)
    ap.add_argument("--name", default="image001.png")
    ap.add_argument("--seed", type=int, default=42)
    args = ap.parse_args()
    rng = random.Random(args.seed)
    with open(args.out, "wb") as out:
        for n in range(1, args.count + 1):
            body = rng.randbytes(rng.randint(64, 1024))
            encoded = base64.encodebytes(body).decode("ascii")
            out.write(
                (
                    "From sender@example.org Mon Jan  4 10:00:00 2027\n"
                    f"From: sender@example.org\nSubject: message {n}\n"
                    "MIME-Version: 1.0\n"
                    f'Content-Type: multipart/mixed; boundary="b{n}"\n\n'
                    f"--b{n}\nContent-Type: text/plain\n\nMessage {n}.\n\n"
                    f'--b{n}\nContent-Type: image/png; name="{args.name}"\n'
                    "Content-Transfer-Encoding: base64\n"
                    f'Content-Disposition: attachment; filename="{args.name}"\n\n'
                    f"{encoded}\n--b{n}--\n\n"
                ).encode("ascii")
            )
    print(f"{args.count} messages, {2 * args.count} files")


if __name__ == "__main__":
    main()
