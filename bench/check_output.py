#!/usr/bin/env python3
"""Checks what an unpacker wrote against a make_mail.py manifest.

  check_output.py MANIFEST OUTDIR [--form mbox|eml] [--first N] [--attachments-only]
                  [--exact-names | --no-names]

Every file under OUTDIR (recursively) is hashed. Each attachment of the
manifest (base64 and uuencoded files, and text attachments) must be there
byte for byte; each text body must be there too, in the form the input had:
from an mbox, body lines that began with "From " carry the ">" the mbox added.
A text file may lack or carry the line end that stood before the next
delimiter line (it belongs to the delimiter), so text is also compared with
trailing line ends removed; binary files are compared exactly.

For each part that is missing the report names the message, the part and its
expected name and size, and, when a written file looks like it (same name
once non-alphanumerics are dropped, or same size), where that file first
differs from the expected bytes, decoded again from the message file.

Names: a part the generator gave a declared-name shape (make_mail.py --names)
must also be written under exactly the name the manifest gives it
("written_name": the winning declared name in UTF-8, cut as an unpacker cuts a
long name); with --exact-names every part with a name must be (its
"written_name", else its "filename"). A part whose bytes were written but under
no file of exactly that name is reported with the names it was written under,
each one; the summary counts the results per name shape. A name that more than
one checked part expects is not checked (an unpacker writing into one
directory renames all but one), and counted. --no-names checks bytes only.
Exit status 0 when everything matched, 1 otherwise.
"""
import argparse
import base64
import binascii
import hashlib
import json
import os
import re
import sys

BLOCK = 1 << 20


def hash_file(path):
    """(sha256 of the bytes, sha256 without the trailing CR/LF run)."""
    full, trimmed = hashlib.sha256(), hashlib.sha256()
    held = b""
    with open(path, "rb") as f:
        while True:
            chunk = f.read(BLOCK)
            if not chunk:
                break
            full.update(chunk)
            body = chunk.rstrip(b"\r\n")
            if body:
                trimmed.update(held + body)
                held = chunk[len(body):]
            else:
                held += chunk
    return full.hexdigest(), trimmed.hexdigest()


def key(name):
    return re.sub(r"[^0-9a-z]", "", (name or "").lower())


def expected_bytes(manifest_dir, manifest, msg, part):
    """The decoded bytes of one part, from the message's .eml file (no mbox quoting)."""
    path = os.path.join(manifest_dir, manifest["eml_dir"], msg["file"])
    with open(path, "rb") as f:
        if part["encoding"] == "x-uuencode":
            parent = next(p for p in msg["parts"] if p["path"] == part["path"][:-3])
            f.seek(parent["offset"])
            text = f.read(parent["length"])
            m = re.search(rb"(?m)^begin [0-7]+ " + re.escape(part["filename"].encode()) + rb"\n",
                          text)
            out = bytearray()
            for line in text[m.end():].split(b"\n"):
                if line in (b"`", b"end"):
                    break
                out += binascii.a2b_uu(line)
            return bytes(out)
        f.seek(part["offset"])
        body = f.read(part["length"])
    if part["encoding"] == "base64":
        return base64.b64decode(re.sub(rb"\s+", b"", body))
    if part["encoding"] == "quoted-printable":
        return binascii.a2b_qp(body)
    return body


def shown(path):
    """A file name as its bytes read in UTF-8, other bytes as \\xNN."""
    return os.fsencode(os.path.basename(path)).decode("utf-8", "backslashreplace")


def describe_difference(expected, path):
    with open(path, "rb") as f:
        got = f.read()
    n = min(len(expected), len(got))
    first = next((i for i in range(n) if expected[i] != got[i]), n)
    text = "%s: %d bytes written, %d expected" % (path, len(got), len(expected))
    if first == n and len(got) == len(expected):
        return text + ", identical"
    text += "; first difference at offset %d" % first
    lo = max(0, first - 8)
    text += ": expected %r, written %r" % (expected[lo:first + 24], got[lo:first + 24])
    return text


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("manifest")
    ap.add_argument("outdir")
    ap.add_argument("--form", choices=["mbox", "eml"], default="eml",
                    help="the input the unpacker read: the mbox, or the .eml files")
    ap.add_argument("--first", type=int, default=None,
                    help="check only the first N messages of the manifest")
    ap.add_argument("--attachments-only", action="store_true",
                    help="do not check text bodies (for unpackers that do not write them)")
    ap.add_argument("--max-report", type=int, default=20)
    names = ap.add_mutually_exclusive_group()
    names.add_argument("--exact-names", action="store_true",
                       help="every part with a name must be under exactly that name (by "
                       "default only the parts with a declared-name shape)")
    names.add_argument("--no-names", action="store_true", help="check bytes only")
    args = ap.parse_args()

    with open(args.manifest, encoding="utf-8") as f:
        manifest = json.load(f)
    manifest_dir = os.path.dirname(os.path.abspath(args.manifest))
    messages = manifest["messages"][:args.first] if args.first else manifest["messages"]

    full, trimmed, files = {}, {}, []
    for root, _, names in os.walk(args.outdir):
        for name in names:
            path = os.path.join(root, name)
            if os.path.islink(path) or not os.path.isfile(path):
                continue
            h_full, h_trim = hash_file(path)
            full.setdefault(h_full, []).append(path)
            trimmed.setdefault(h_trim, []).append(path)
            files.append(path)

    counts = {"attachment": [0, 0, 0], "body": [0, 0, 0]}  # exact, trimmed, missing
    failures = []
    written = []  # (message, part, paths of the files with its bytes)
    for msg in messages:
        for part in msg["parts"]:
            if part["role"] == "rfc822":
                continue
            group = "body" if part["text"] and part["role"].endswith("body") else "attachment"
            if group == "body" and args.attachments_only:
                continue
            want = part["sha256"]
            if args.form == "mbox" and "mbox_sha256" in part:
                want = part["mbox_sha256"]
            if want in full:
                counts[group][0] += 1
                written.append((msg, part, full[want]))
                continue
            if part["text"]:
                data = None
                if args.form == "eml" or "mbox_sha256" not in part:
                    data = expected_bytes(manifest_dir, manifest, msg, part)
                h = data is not None and hashlib.sha256(data.rstrip(b"\r\n")).hexdigest()
                if h in trimmed:
                    counts[group][1] += 1
                    written.append((msg, part, trimmed[h]))
                    continue
                if data is None:
                    # mbox form differs from the eml form: compare the trimmed
                    # quoted text, rebuilt from the eml body.
                    body = expected_bytes(manifest_dir, manifest, msg,
                                          dict(part, encoding="7bit"))
                    body = re.sub(rb"(?m)^(>*From )", rb">\1", body)
                    data = binascii.a2b_qp(body) if part["encoding"] == "quoted-printable" \
                        else body
                    h = hashlib.sha256(data.rstrip(b"\r\n")).hexdigest()
                    if h in trimmed:
                        counts[group][1] += 1
                        written.append((msg, part, trimmed[h]))
                        continue
            counts[group][2] += 1
            failures.append((msg, part, group))

    print("checked %d messages, %d files written" % (len(messages), len(files)))
    for group in ("attachment", "body"):
        exact, trim, missing = counts[group]
        if group == "body" and args.attachments_only:
            continue
        print("  %-11s %d of %d match (%d exactly, %d up to trailing line ends), %d missing"
              % ({"attachment": "attachments:", "body": "bodies:"}[group], exact + trim, exact + trim + missing, exact, trim, missing))
    by_key = {}
    by_size = {}
    for path in files:
        by_key.setdefault(key(os.path.basename(path)), []).append(path)
        by_size.setdefault(os.path.getsize(path), []).append(path)
    for msg, part, group in failures[:args.max_report]:
        print("MISMATCH %s: message %d (%s) part %s %s, %s, name %r, %d bytes, sha256 %s"
              % (group, msg["index"], msg["file"], part["path"], part["role"],
                 part["encoding"], part["filename"], part.get("mbox_size", part["size"])
                 if args.form == "mbox" else part["size"], part["sha256"][:16]))
        expected = None
        try:
            expected = expected_bytes(manifest_dir, manifest, msg, part)
        except (OSError, StopIteration, AttributeError, binascii.Error) as e:
            print("    (expected bytes not rebuilt: %s)" % e)
        k = key(part["filename"])
        candidates = [p for p in files if k and (key(os.path.basename(p)).startswith(k) or
                                                  k in key(os.path.basename(p)))]
        if not candidates and expected is not None:
            candidates = by_size.get(len(expected), [])
        if not candidates:
            print("    no written file looks like it")
        for path in candidates[:3]:
            if expected is not None:
                print("    " + describe_difference(expected, path))
            else:
                print("    candidate %s" % path)
    if len(failures) > args.max_report:
        print("... and %d more" % (len(failures) - args.max_report))
    name_misses = [] if args.no_names else check_names(args, messages, written)
    return 1 if failures or name_misses else 0


def expected_name(part):
    return part.get("written_name", part.get("filename"))


def check_names(args, messages, written):
    """Prints the name check and returns the parts not under their name."""
    def in_scope(part):
        return expected_name(part) and ("name_shape" in part or args.exact_names)

    wanted = {}
    for msg in messages:
        for part in msg["parts"]:
            if part["role"] != "rfc822" and expected_name(part):
                wanted[expected_name(part)] = wanted.get(expected_name(part), 0) + 1
    scope = [p for m in messages for p in m["parts"] if p["role"] != "rfc822" and in_scope(p)]
    if not scope:
        return []
    tally = {}  # shape: [under the name, under another, shared, bytes missing]
    for part in scope:
        shape = part.get("name_shape") or part.get("name_style") or part["role"]
        tally.setdefault(shape, [0, 0, 0, 0])[3] += 1
    misses = []
    for msg, part, paths in written:
        if not in_scope(part):
            continue
        row = tally[part.get("name_shape") or part.get("name_style") or part["role"]]
        row[3] -= 1
        name = expected_name(part)
        if wanted[name] > 1:
            row[2] += 1
        elif any(os.path.basename(p) == name for p in paths):
            row[0] += 1
        else:
            row[1] += 1
            misses.append((msg, part, paths))
    good, other, shared, lost = (sum(t[i] for t in tally.values()) for i in range(4))
    print("  names:       %d of %d under exactly their name, %d under another name, "
          "%d not written (see above), %d not checked (a name several parts expect)"
          % (good, len(scope), other, lost, shared))
    width = max(len(k) for k in tally)
    for shape in sorted(tally):
        t = tally[shape]
        print("    %-*s %d of %d%s%s%s" % (
            width, shape, t[0], sum(t), ", %d under another name" % t[1] if t[1] else "",
            ", %d not written" % t[3] if t[3] else "", ", %d shared" % t[2] if t[2] else ""))
    for msg, part, paths in misses:
        print("NAME %s: message %d (%s) part %s: expected %r, written as %s" % (
            part.get("name_shape") or part.get("name_style") or part["role"], msg["index"],
            msg["file"], part["path"], expected_name(part),
            ", ".join("'%s'" % shown(p) for p in sorted(paths))))
    return misses


if __name__ == "__main__":
    sys.exit(main())
