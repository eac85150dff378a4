#!/usr/bin/env python3
"""The Python standard library's email package as a peer of the library benchmark.

  pyemail_unpack.py [--policy default|compat32] OUT_ROOT LIST    LIST: one message file a line

One process for all messages, one parser: each message is parsed whole with
email.parser.BytesParser, and every leaf part's decoded payload (the transfer
encoding undone, the bytes as they were; no charset conversion) is written to a
file of its own in OUT_ROOT/n/ for the n-th message of the list (n from 0, as
inprocess_bench and gmime_peer count). Message/rfc822 parts are walked into: the
parser makes them messages of their own, and walk() visits their parts.

A part's file is its declared file name when it has a plain one (no "/", not
"." or "..", not taken already in the message, one the file system accepts),
else "part-<k>". Prints
"messages files bytes" at the end. A message that cannot be read or written is
reported on standard error and counted as failed; the exit status is then 1.
"""
import argparse
import email.parser
import email.policy
import os
import sys


def plain_name(name):
    return isinstance(name, str) and name not in ("", ".", "..") and "/" not in name \
        and "\0" not in name


def unpack(parser, path, out_dir, totals):
    with open(path, "rb") as f:
        message = parser.parse(f)
    os.mkdir(out_dir)
    taken = set()
    k = 0
    for part in message.walk():
        if part.is_multipart():
            continue
        payload = part.get_payload(decode=True)
        if payload is None:
            continue
        try:
            declared = part.get_filename()
        except (ValueError, LookupError):  # a malformed parameter the parser gives up on
            declared = None
        name = declared if plain_name(declared) and declared not in taken else "part-%d" % k
        k += 1
        while name in taken:
            name = "part-%d" % k
            k += 1
        taken.add(name)
        try:
            out = open(os.path.join(out_dir, name), "wb")
        except OSError:  # a declared name the file system refuses (too long, say)
            while name in taken:
                name = "part-%d" % k
                k += 1
            taken.add(name)
            out = open(os.path.join(out_dir, name), "wb")
        with out:
            out.write(payload)
        totals[1] += 1
        totals[2] += len(payload)


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--policy", choices=["default", "compat32"], default="default")
    ap.add_argument("out_root")
    ap.add_argument("list")
    args = ap.parse_args()
    policy = email.policy.default if args.policy == "default" else email.policy.compat32
    parser = email.parser.BytesParser(policy=policy)
    os.makedirs(args.out_root, exist_ok=True)
    totals = [0, 0, 0]  # messages, files, bytes
    failed = 0
    with open(args.list, encoding="utf-8", errors="surrogateescape") as f:
        paths = [line.rstrip("\n") for line in f if line.strip()]
    for n, path in enumerate(paths):
        try:
            unpack(parser, path, os.path.join(args.out_root, str(n)), totals)
        except OSError as e:
            print("%s: %s" % (path, e), file=sys.stderr)
            failed += 1
        totals[0] += 1
    print("%d %d %d" % tuple(totals))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
