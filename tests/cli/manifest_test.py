#!/usr/bin/env python3
"""Checks the JSON Lines manifest of --json by parsing it: the full records of a
known mail, field by field; how each kind of file was found; a mailbox; names
that are not UTF-8; files removed by --no-nameless; and that every hash is the
SHA-256 of the file as it is on disk.

usage: manifest_test.py --binary PATH
"""
import argparse
import base64
import hashlib
import json
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
BINARY = None


def tnef(*items, encode="base64"):
    """A TNEF container made by tnef_writer.py, as bytes."""
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "t")
        subprocess.run([sys.executable, os.path.join(HERE, "tnef_writer.py"), "--encode", encode,
                        out, *items], check=True)
        with open(out, "rb") as f:
            return f.read()


def run(mail, *args, stdin=None):
    """Unpacks mail (bytes) with --json into a fresh directory: (records, files
    on disk by their path in the output directory, completed process)."""
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "in.eml")
        with open(path, "wb") as f:
            f.write(mail)
        out = os.path.join(tmp, "out")
        manifest = os.path.join(tmp, "manifest.jsonl")
        proc = subprocess.run([BINARY, "-i", path, "-d", out, "--json", manifest, *args],
                              capture_output=True, timeout=60)
        with open(manifest, "rb") as f:
            text = f.read()
        records = [json.loads(line) for line in text.decode("utf-8").splitlines()]
        files = {}
        top = os.fsencode(out)
        for where, _, names in os.walk(top):
            for name in names:
                path = os.path.join(where, name)
                with open(path, "rb") as f:
                    files[os.path.relpath(path, top)] = f.read()
        return records, files, proc


def of_type(records, kind):
    return [r for r in records if r["type"] == kind]


def sha(data):
    return hashlib.sha256(data).hexdigest()


NESTED = (b'From: a@example.com\n'
          b'Subject: =?utf-8?q?caf=C3=A9?= report\n'
          b'MIME-Version: 1.0\n'
          b'Content-Type: multipart/mixed; boundary="outer"\n'
          b'\n'
          b'preamble text\n'
          b'--outer\n'
          b'Content-Type: text/plain\n'
          b'\n'
          b'Hello body.\n'
          b'--outer\n'
          b'Content-Type: multipart/alternative; boundary="inner"\n'
          b'\n'
          b'--inner\n'
          b'Content-Type: text/plain; charset=us-ascii\n'
          b'Content-Transfer-Encoding: quoted-printable\n'
          b'\n'
          b'plain=20alt\r\n'
          b'--inner\n'
          b'Content-Type: text/html\n'
          b'\n'
          b'<p>html alt</p>\n'
          b'--inner--\n'
          b'--outer\n'
          b'Content-Type: application/octet-stream; name="../x/da ta.bin"\n'
          b'Content-Transfer-Encoding: base64\n'
          b'\n'
          b'AAECAwQF\n'
          b'--outer--\n')


class KnownMail(unittest.TestCase):
    def test_every_field_of_every_record(self):
        records, files, proc = run(NESTED)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        def rec(name, declared, ctype, cte, part, data, role, charset=None):
            return {"type": "file", "message": 0, "name": name, "path": name,
                    "declared_name": declared, "content_type": ctype, "transfer_encoding": cte,
                    "disposition": None, "charset": charset, "content_id": None,
                    "found": "mime-part", "role": role, "depth": 0, "part": part,
                    "size": len(data), "sha256": sha(data), "kept": True}
        expected = [
            rec("textfile0", None, "multipart/mixed", "", "0", b"preamble text", "preamble"),
            rec("textfile1", None, "text/plain", "", "1", b"Hello body.", "body"),
            # The CR LF before the delimiter belongs to the delimiter: both
            # bytes come off the file's end, and off the hash.
            rec("textfile2", None, "text/plain", "quoted-printable", "2.1", b"plain alt", "body",
                "us-ascii"),
            rec("textfile3", None, "text/html", "", "2.2", b"<p>html alt</p>", "body"),
            # The name as declared, and as written once its directory is cut.
            rec("da ta.bin", "../x/da ta.bin", "application/octet-stream", "base64", "3",
                bytes(range(6)), "attachment"),
        ]
        self.assertEqual(of_type(records, "file"), expected)
        for r in expected:
            self.assertEqual(sha(files[r["name"].encode()]), r["sha256"], r["name"])
        message = of_type(records, "message")
        self.assertEqual(len(message), 1)
        self.assertEqual(message[0], {"type": "message", "message": 0, "offset": 0,
                                      "subject": "caf\u00e9 report", "date": None,
                                      "from": "a@example.com", "to": None, "cc": None,
                                      "message_id": None, "in_reply_to": None, "result": 241,
                                      "exit_status": 0, "meaning": "input ended"})
        run_record = records[-1]
        self.assertEqual(run_record["type"], "run")
        self.assertEqual({k: run_record[k] for k in
                          ("exit_status", "result", "messages", "files", "files_kept",
                           "bytes_read", "bytes_written")},
                         {"exit_status": 0, "result": 0, "messages": 1, "files": 5,
                          "files_kept": 5, "bytes_read": len(NESTED),
                          "bytes_written": sum(r["size"] for r in expected)})
        self.assertIsInstance(run_record["seconds"], float)
        # Records come in the order written: the message record after its files.
        self.assertEqual([r["type"] for r in records], ["file"] * 5 + ["message", "run"])

    def test_standard_output(self):
        with tempfile.TemporaryDirectory() as tmp:
            proc = subprocess.run([BINARY, "-i", "-", "-d", os.path.join(tmp, "out"), "-v",
                                   "--json", "-"], input=NESTED, capture_output=True, timeout=60)
        self.assertEqual(proc.returncode, 0)
        records = [json.loads(line) for line in proc.stdout.decode().splitlines()]
        self.assertEqual(len(of_type(records, "file")), 5)
        # The report lines went to standard error; the input size is not known.
        self.assertIn(b"Decoding filename=textfile1\n", proc.stderr)
        self.assertIsNone(records[-1]["bytes_read"])

    def test_large_base64_hash(self):
        # Several write blocks of the base64 decoder, and a last partial one.
        data = bytes((i * 7 + i // 251) & 0xFF for i in range(300001))
        encoded = base64.encodebytes(data)
        mail = (b'Content-Type: multipart/mixed; boundary="b"\n\n--b\n'
                b'Content-Type: application/octet-stream; name="big.bin"\n'
                b'Content-Transfer-Encoding: base64\n\n' + encoded + b'--b--\n')
        records, files, _ = run(mail)
        big = [r for r in of_type(records, "file") if r["name"] == "big.bin"][0]
        self.assertEqual(files[b"big.bin"], data)
        self.assertEqual((big["size"], big["sha256"]), (len(data), sha(data)))


def mht_mail():
    return (b'From: a@example.com\nSubject: t\nContent-Type: multipart/mixed; boundary="XX"\n\n'
            b'--XX\nContent-Type: text/plain; name="page.mht"\n\nX-Note: inner\n\nbody\n--XX--\n')


def bounce_mail():
    return (b'From: MAILER-DAEMON@example.com\nSubject: failure notice\n\n'
            b'This is the mail system. Your message could not be delivered.\n\n'
            b'Received: from mail.example.com by mx.example.org\n'
            b'From: a@example.com\nTo: b@example.org\nSubject: the report\nMIME-Version: 1.0\n'
            b'Content-Type: multipart/mixed; boundary="rb"\n\n--rb\n'
            b'Content-Type: application/octet-stream; name="report.pdf"\n'
            b'Content-Transfer-Encoding: base64\n\nJVBERi0xLjQKcmVwb3J0Cg==\n--rb--\n')


def tnef_mail(*items):
    return (b'From: a@example.com\nSubject: tnef\nMIME-Version: 1.0\n'
            b'Content-Type: multipart/mixed; boundary="b1"\n\n--b1\n'
            b'Content-Type: application/ms-tnef; name="winmail.dat"\n'
            b'Content-Transfer-Encoding: base64\n\n' + tnef(*items) + b'--b1--\n')


class HowFound(unittest.TestCase):
    # (kind, mail, options, name of a file found that way, its part or None,
    # its role)
    CASES = [
        ("mime-part", NESTED, [], "textfile1", "1", "body"),
        ("uuencode",
         b'Subject: uu\nContent-Type: text/plain; name="msg.txt"\n\nHere.\n'
         b'begin 644 a.txt\n.2&5L;&\\L(\'=O<FQD(0H`\n`\nend\nBye.\n', [], "a.txt", "1",
         "uudecoded"),
        ("tnef-attachment", None, [], "first.txt", "1", "tnef-attachment"),
        ("tnef-body", None, [], "XAM_0.rtf", "1", "tnef-body"),
        ("double-cr",
         b'From: a@example.com\nX-A: b\r\rtail\nSubject: t\n'
         b'Content-Type: text/plain; name="hello.txt"\n\nHello\n', [], "doubleCR.1", None,
         "double-cr"),
        ("bounce", bounce_mail(), [], "report.pdf", "1.1.1", "attachment"),
        ("header-dump", NESTED, ["-e"], "_headers_", None, "header-dump"),
        ("mht", mht_mail(), [], "textfile1", "1.1", "body"),
    ]

    def test_kinds(self):
        tnef_items = {
            "tnef-attachment": tnef_mail("rend", "title=first.txt", "data=first attachment\\n"),
            "tnef-body": tnef_mail("rtf=\\x0c\\x00\\x00\\x00LZFu first"),
        }
        for kind, mail, options, name, part, role in self.CASES:
            with self.subTest(kind=kind):
                records, files, proc = run(mail or tnef_items[kind], *options)
                found = [r for r in of_type(records, "file") if r["name"] == name]
                self.assertEqual(len(found), 1, (kind, of_type(records, "file"), proc.stdout))
                self.assertEqual(found[0]["found"], kind)
                self.assertEqual(found[0]["part"], part)
                self.assertEqual(found[0]["role"], role)
                self.assertEqual(found[0]["sha256"], sha(files[name.encode()]))
                self.assertEqual(found[0]["size"], len(files[name.encode()]))
                # Every file on disk has its record, and only those.
                self.assertEqual(sorted(r["name"].encode() for r in of_type(records, "file")),
                                 sorted(files))

    def test_header_dump_of_a_mailbox_is_one_record(self):
        box = (b'From a@example.com Thu Dec 24 10:00:00 2026\nSubject: one\n\nbody one\n\n'
               b'From b@example.com Thu Dec 24 11:00:00 2026\nSubject: two\n\nbody two\n')
        records, files, _ = run(box, "--mailbox", "-e")
        dumps = [r for r in of_type(records, "file") if r["found"] == "header-dump"]
        self.assertEqual(len(dumps), 1)
        self.assertEqual(dumps[0]["sha256"], sha(files[b"_headers_"]))
        self.assertIn(b"Subject: two", files[b"_headers_"])


class Mailbox(unittest.TestCase):
    def test_messages_and_offsets(self):
        first = b'From a@example.com Thu Dec 24 10:00:00 2026\nSubject: one\n\nbody one\n\n'
        second = (b'From b@example.com Thu Dec 24 11:00:00 2026\nSubject: two\n'
                  b'Content-Type: text/plain; name="two.txt"\n\nbody two\n')
        records, files, proc = run(first + second, "--mailbox")
        self.assertEqual(proc.returncode, 0)
        messages = of_type(records, "message")
        self.assertEqual([(m["message"], m["offset"], m["subject"]) for m in messages],
                         [(1, 0, "one"), (2, len(first), "two")])
        by_message = {r["name"]: r["message"] for r in of_type(records, "file")}
        self.assertEqual(by_message["two.txt"], 2)
        self.assertEqual(by_message["textfile0"], 1)
        # Each message's files come before its record; no mailpack is listed.
        types = [(r["type"], r.get("message")) for r in records]
        self.assertLess(types.index(("file", 2)), types.index(("message", 2)))
        self.assertGreater(types.index(("file", 2)), types.index(("message", 1)))
        self.assertEqual(records[-1]["messages"], 2)
        self.assertFalse(any("mailpack" in r.get("name", "") for r in records))


class MessageDirs(unittest.TestCase):
    # Three messages that each carry report.pdf, the second also a nameless
    # text part.
    BOX = b"".join(
        b'From a@example.com Thu Dec 24 10:00:00 2026\nSubject: m%d\n'
        b'Content-Type: multipart/mixed; boundary="b"\n\n'
        b'--b\nContent-Type: text/plain\n\ntext %d\n'
        b'--b\nContent-Type: application/pdf; name="report.pdf"\n'
        b'Content-Transfer-Encoding: base64\n\n%s\n--b--\n\n'
        % (n, n, base64.b64encode(b"%%PDF %d" % n)) for n in (1, 2, 3))

    def test_paths_name_each_messages_directory(self):
        for extra in ([], ["-e"]):
            with self.subTest(options=extra):
                records, files, proc = run(self.BOX, "--mailbox", "--message-dirs", *extra)
                self.assertEqual(proc.returncode, 0, proc.stdout)
                file_records = of_type(records, "file")
                # Every file on disk has one record, its path the file's.
                self.assertEqual(sorted(r["path"].encode() for r in file_records),
                                 sorted(files))
                for r in file_records:
                    directory, name = r["path"].split("/")
                    self.assertEqual(directory, "%06d" % r["message"])
                    self.assertEqual(name, r["name"])
                    self.assertEqual(sha(files[r["path"].encode()]), r["sha256"], r["path"])
                pdfs = [r for r in file_records if r["name"] == "report.pdf"]
                self.assertEqual([r["path"] for r in pdfs],
                                 ["000001/report.pdf", "000002/report.pdf", "000003/report.pdf"])
                self.assertEqual(files[b"000003/report.pdf"], b"%PDF 3")
                dumps = [r for r in file_records if r["found"] == "header-dump"]
                if extra:
                    # One header dump in each message's directory, of its message.
                    self.assertEqual([r["path"] for r in dumps],
                                     ["%06d/_headers_" % n for n in (1, 2, 3)])
                    self.assertIn(b"Subject: m2", files[b"000002/_headers_"])
                    self.assertNotIn(b"Subject: m1", files[b"000002/_headers_"])
                else:
                    self.assertEqual(dumps, [])


class MailboxOffsets(unittest.TestCase):
    # Line ends of each message's lines in turn; the mailbox is read in text
    # mode, where each CR before an LF is dropped.
    ENDS = {
        "crlf": [b"\r\n"],
        "mixed": [b"\r\n", b"\n", b"\r\n", b"\r\n", b"\n"],
    }

    def test_offsets_are_those_of_the_input_bytes(self):
        for kind, ends in self.ENDS.items():
            with self.subTest(kind=kind):
                lines = [b"From a@example.com Thu Dec 24 10:00:00 2026", b"Subject: one", b"",
                         b"body one \r and a lone CR", b"",
                         b"From b@example.com Thu Dec 24 11:00:00 2026", b"Subject: two", b"",
                         b"body two\r", b"",
                         b"From c@example.com Thu Dec 24 12:00:00 2026", b"Subject: three", b"",
                         b"body three"]
                box = b"".join(line + ends[i % len(ends)] for i, line in enumerate(lines))
                records, _, proc = run(box, "--mailbox")
                self.assertEqual(proc.returncode, 0, proc.stderr)
                offsets = [m["offset"] for m in of_type(records, "message")]
                self.assertEqual(offsets, [box.index(b"From " + who) for who in (b"a", b"b", b"c")])
                for offset in offsets:
                    self.assertEqual(box[offset:offset + 5], b"From ")


class OutsideParts(unittest.TestCase):
    """The text of a multipart outside its parts, its preamble and its epilogue, is
    recorded with the multipart's content type wherever it stands, numbered 0 (a
    preamble) and e (an epilogue) below the multipart, with its role."""
    HEAD = b'Subject: t\nContent-Type: multipart/mixed; boundary="A"\n\n'
    ALT = b'--A\nContent-Type: multipart/alternative; boundary="B"\n\n'
    FWD = (b'--A\nContent-Type: message/rfc822\n\n'
           b'Subject: f\nContent-Type: multipart/related; boundary="F"\n\n')
    ONE = b'Content-Type: text/plain\n\none\n'
    MM, MA, MR, TP = "multipart/mixed", "multipart/alternative", "multipart/related", "text/plain"
    # (position, mail, the (part, content_type, role) of each file in order)
    CASES = [
        ("preamble after the message's header block",
         HEAD + b'pre\n--A\n' + ONE + b'--A--\n', [("0", MM, "preamble"), ("1", TP, "body")]),
        ("preamble of a nested multipart, read as a header block",
         HEAD + ALT + b'pre\n\n--B\n' + ONE + b'--B--\n--A--\n',
         [("0", MM, "preamble"), ("1.0", MA, "preamble"), ("1.1", TP, "body")]),
        ("preamble of a nested multipart that reads like a header",
         HEAD + ALT + b'Content-Type: text/html\n\n--B\n' + ONE + b'--B--\n--A--\n',
         [("0", MM, "preamble"), ("1.0", MA, "preamble"), ("1.1", TP, "body")]),
        ("preamble of a forwarded message",
         HEAD + FWD + b'pre\n--F\n' + ONE + b'--F--\n--A--\n',
         [("0", MM, "preamble"), ("1.0", MR, "preamble"), ("1.1", TP, "body")]),
        ("epilogue of the message's multipart",
         HEAD + b'--A\n' + ONE + b'--A--\n\nepi\n',
         [("0", MM, "preamble"), ("1", TP, "body"), ("e", MM, "epilogue")]),
        ("epilogue of a nested multipart",
         HEAD + ALT + b'--B\n' + ONE + b'--B--\n\nepi\n--A--\n',
         [("0", MM, "preamble"), ("1.1", TP, "body"), ("1.e", MA, "epilogue")]),
        ("epilogue read across the outer closing delimiter",
         HEAD + ALT + b'--B\n' + ONE + b'--B--\n--A--\n\n',
         [("0", MM, "preamble"), ("1.1", TP, "body"), ("e", MM, "epilogue")]),
        ("epilogue of a forwarded message",
         HEAD + FWD + b'--F\n' + ONE + b'--F--\n\nepi\n--A--\n',
         [("0", MM, "preamble"), ("1.0", MR, "preamble"), ("1.1", TP, "body"),
          ("1.e", MR, "epilogue")]),
        ("a part after a nested epilogue keeps its number",
         HEAD + ALT + b'--B\n' + ONE + b'--B--\nepi\n--A\n' + ONE + b'--A--\n',
         [("0", MM, "preamble"), ("1.1", TP, "body"), ("1.e", MA, "epilogue"),
          ("2", TP, "body")]),
    ]

    def test_positions(self):
        for position, mail, expected in self.CASES:
            with self.subTest(position=position):
                records, _, proc = run(mail)
                self.assertEqual(proc.returncode, 0, proc.stderr)
                self.assertEqual([(r["part"], r["content_type"], r["role"])
                                  for r in of_type(records, "file")], expected)


class MessageFields(unittest.TestCase):
    """The message record gives the mail's Date, From, To, Cc, Message-ID and
    In-Reply-To beside its Subject, decoded as the Subject is."""
    FIELDS = ("date", "from", "to", "cc", "message_id", "in_reply_to")
    # (what, header lines, options, the fields expected; those not named are null)
    CASES = [
        ("all of them as written",
         b'Date: Tue, 5 Jan 2027 06:00:00 +0000\nFrom: a@example.com\nTo: b@example.org\n'
         b'Cc: c@example.org\nMessage-ID: <m1@example.com>\nIn-Reply-To: <m0@example.com>\n',
         [], {"date": "Tue, 5 Jan 2027 06:00:00 +0000", "from": "a@example.com",
              "to": "b@example.org", "cc": "c@example.org", "message_id": "<m1@example.com>",
              "in_reply_to": "<m0@example.com>"}),
        ("encoded words of addresses decoded into UTF-8",
         b'From: =?iso-8859-1?q?J=F6rg?= <j@example.com>\n'
         b'To: =?utf-8?b?UmVuw6k=?= <r@example.org>, x@example.org\n',
         [], {"from": "J\u00f6rg <j@example.com>", "to": "Ren\u00e9 <r@example.org>, x@example.org"}),
        ("with raw names the bytes declared",
         b'From: =?iso-8859-1?q?J=F6rg?= <j@example.com>\n',
         ["--raw-names"], {"from": "J\ufffdrg <j@example.com>"}),
        ("ids and the date keep an encoded word as it stands",
         b'Message-ID: <=?utf-8?q?x?=@example.com>\nDate: =?utf-8?q?Tue?=\n',
         [], {"message_id": "<=?utf-8?q?x?=@example.com>", "date": "=?utf-8?q?Tue?="}),
        # The header reader unfolds a field by dropping the line end and the
        # blanks that begin the next line.
        ("a folded field unfolded, blanks around it dropped",
         b'To:   a@example.org,\n\tb@example.org   \n',
         [], {"to": "a@example.org,b@example.org"}),
        ("the first of two fields counts",
         b'From: first@example.com\nFrom: second@example.com\n', [],
         {"from": "first@example.com"}),
        ("a name in another case, with blanks before its colon",
         b'MESSAGE-id : <m@example.com>\nCC: c@example.org\n', [],
         {"message_id": "<m@example.com>", "cc": "c@example.org"}),
        ("fields whose names only contain the names are not taken",
         b'Resent-From: r@example.com\nX-To: x@example.org\nReply-To: y@example.org\n', [], {}),
        ("an empty field is none",
         b'Cc:\nTo: t@example.org\n', [], {"to": "t@example.org"}),
    ]

    def test_fields(self):
        for what, lines, options, expected in self.CASES:
            with self.subTest(what=what):
                records, _, proc = run(lines + b'Subject: s\n\nbody\n', *options)
                self.assertEqual(proc.returncode, 0, proc.stderr)
                message = of_type(records, "message")[0]
                self.assertEqual({k: message[k] for k in self.FIELDS},
                                 {k: expected.get(k) for k in self.FIELDS})
                self.assertEqual(message["subject"], "s")

    def test_raw_bytes_that_are_not_utf8_are_given_exactly(self):
        records, _, _ = run(b'From: =?iso-8859-1?q?J=F6rg?= <j@example.com>\n\nbody\n',
                            "--raw-names")
        message = of_type(records, "message")[0]
        self.assertEqual(base64.b64decode(message["from_b64"]), b"J\xf6rg <j@example.com>")

    def test_long_field_is_cut_not_inside_a_character(self):
        to = "\u00e9" * 2000
        records, _, _ = run(b'To: ' + to.encode() + b'\n\nbody\n')
        got = of_type(records, "message")[0]["to"]
        self.assertNotIn("to_b64", of_type(records, "message")[0])
        self.assertTrue(to.startswith(got))
        self.assertGreater(len(got.encode()), 1000)
        self.assertLess(len(got.encode()), 1024)

    def test_each_message_of_a_mailbox_has_its_own(self):
        box = (b'From a@example.com Thu Dec 24 10:00:00 2026\nFrom: one@example.com\n'
               b'Message-ID: <1@x>\n\nbody one\n\n'
               b'From b@example.com Thu Dec 24 11:00:00 2026\nTo: t@example.org\n\nbody two\n')
        records, _, _ = run(box, "--mailbox")
        self.assertEqual([(m["from"], m["to"], m["message_id"]) for m in of_type(records, "message")],
                         [("one@example.com", None, "<1@x>"), (None, "t@example.org", None)])

    def test_fields_of_a_part_are_not_the_messages(self):
        mail = (b'From: outer@example.com\nContent-Type: multipart/mixed; boundary="b"\n\n--b\n'
                b'Content-Type: message/rfc822\n\nFrom: inner@example.com\nTo: t@example.org\n'
                b'\nhi\n--b--\n')
        records, _, _ = run(mail)
        message = of_type(records, "message")[0]
        self.assertEqual((message["from"], message["to"]), ("outer@example.com", None))


class PartFields(unittest.TestCase):
    """Each file record gives the part's disposition, charset and Content-ID, and
    its role from them."""
    # (what, the part's header lines, (role, disposition, charset, content_id))
    CASES = [
        ("an attachment by its disposition",
         b'Content-Type: text/plain; charset=UTF-8\nContent-Disposition: attachment\n',
         ("attachment", "attachment", "utf-8", None)),
        ("the disposition's word, not a parameter that names another",
         b'Content-Type: text/plain\nContent-Disposition: attachment; filename="inline.txt"\n',
         ("attachment", "attachment", None, None)),
        ("an inline image with a name",
         b'Content-Type: image/png; name="logo.png"\nContent-Disposition: INLINE\n'
         b'Content-ID: <logo@x>\n',
         ("inline", "inline", None, "<logo@x>")),
        ("a nameless inline text is a body",
         b'Content-Type: text/html; charset="ISO-8859-1"\nContent-Disposition: inline\n',
         ("body", "inline", "iso-8859-1", None)),
        ("a nameless image with a Content-ID is inline",
         b'Content-Type: image/gif\nContent-ID: <g@x>\n', ("inline", None, None, "<g@x>")),
        ("a nameless image without one is an attachment",
         b'Content-Type: image/gif\n', ("attachment", None, None, None)),
        ("a named text without a disposition is an attachment",
         b'Content-Type: text/plain; name="notes.txt"\n', ("attachment", None, None, None)),
        ("a part without a content type is a body",
         b'X-Note: none\n', ("body", None, None, None)),
    ]

    def test_fields(self):
        for what, lines, expected in self.CASES:
            with self.subTest(what=what):
                mail = (b'Content-Type: multipart/mixed; boundary="b"; charset=koi8-r\n'
                        b'Content-ID: <whole@x>\n\n--b\n' + lines + b'\nx\n--b--\n')
                records, _, proc = run(mail)
                self.assertEqual(proc.returncode, 0, proc.stderr)
                files = of_type(records, "file")
                self.assertEqual(files[0]["part"], "0")
                # The text outside the parts has no fields of its own.
                self.assertEqual([files[0][k] for k in ("disposition", "charset", "content_id")],
                                 [None, None, None])
                self.assertEqual(files[1]["part"], "1")
                self.assertEqual(tuple(files[1][k] for k in
                                       ("role", "disposition", "charset", "content_id")), expected)

    def test_fields_of_one_part_do_not_reach_the_next(self):
        mail = (b'Content-Type: multipart/mixed; boundary="b"\n\n--b\n'
                b'Content-Type: image/png\nContent-ID: <a@x>\nContent-Disposition: inline\n\nx\n'
                b'--b\nContent-Type: application/pdf\n\ny\n--b--\n')
        records, _, _ = run(mail)
        last = of_type(records, "file")[-1]
        self.assertEqual((last["part"], last["role"], last["disposition"], last["content_id"]),
                         ("2", "attachment", None, None))


class Names(unittest.TestCase):
    def test_name_that_is_not_utf8(self):
        mail = (b'Content-Type: multipart/mixed; boundary="b"\n\n--b\n'
                b'Content-Type: text/plain; name="caf\xe9 \xff.txt"\n\nx\n--b--\n')
        records, files, _ = run(mail)
        r = [r for r in of_type(records, "file") if r["name"] != "textfile0"][0]
        on_disk = [n for n in files if n != b"textfile0"][0]
        # Undeclared bytes that are no UTF-8 are "_" on disk; the manifest
        # keeps the declared bytes exactly.
        self.assertEqual(on_disk, b"caf_ _.txt")
        self.assertEqual(r["name"], "caf_ _.txt")
        self.assertNotIn("name_b64", r)
        self.assertEqual(base64.b64decode(r["declared_name_b64"]), b"caf\xe9 \xff.txt")
        self.assertIn("\ufffd", r["declared_name"])

    def test_raw_names_keep_the_bytes(self):
        mail = (b'Content-Type: multipart/mixed; boundary="b"\n\n--b\n'
                b'Content-Type: text/plain; name="=?iso-8859-1?q?caf=E9.txt?="\n\nx\n--b--\n')
        records, files, _ = run(mail, "--raw-names")
        self.assertIn(b"caf\xe9.txt", files)
        records, files, _ = run(mail)
        self.assertIn("caf\u00e9.txt".encode(), files)

    def test_other_names_and_declared_names_of_embedded_files(self):
        uu = b"begin 644 inner.bin\n#86)C\n`\nend\n"
        mail = (b'Content-Type: multipart/mixed; boundary="b"\n\n--b\n'
                b'Content-Type: application/octet-stream; name="invoice.pdf"\n'
                b'Content-Disposition: attachment; filename="invoice.exe"\n\nMZ\n--b\n'
                b'Content-Type: text/plain; name="notes.txt"\n\n' + uu + b'--b--\n')
        records, files, _ = run(mail)
        names = {r["name"]: r for r in of_type(records, "file")}
        self.assertEqual(names["invoice.exe"]["declared_name"], "invoice.exe")
        self.assertEqual(names["invoice.exe"]["other_names"], ["invoice.pdf"])
        self.assertNotIn("other_names", names["notes.txt"])
        self.assertEqual(names["inner.bin"]["declared_name"], "inner.bin")

    def test_declared_name_of_a_tnef_attachment_is_its_title(self):
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        import tnef_writer  # noqa: E402
        container = tnef_writer.build(["rend", "title=../Q1 report.doc",
                                       "data=doc"], tnef_writer.SIGNATURE, 1)
        mail = (b'Content-Type: multipart/mixed; boundary="b"\n\n--b\n'
                b'Content-Type: application/ms-tnef; name="winmail.dat"\n'
                b'Content-Transfer-Encoding: base64\n\n' +
                base64.encodebytes(container) + b'--b--\n')
        records, files, _ = run(mail)
        names = {r["name"]: r for r in of_type(records, "file")}
        self.assertEqual(names["Q1 report.doc"]["declared_name"], "../Q1 report.doc")
        self.assertEqual(names["winmail.dat"]["declared_name"], "winmail.dat")

    def test_utf8_name_has_no_b64(self):
        mail = (b'Content-Type: multipart/mixed; boundary="b"\n\n--b\n'
                b'Content-Type: text/plain; name="=?utf-8?q?caf=C3=A9.txt?="\n\nx\n--b--\n')
        records, files, _ = run(mail)
        names = {r["name"]: r for r in of_type(records, "file")}
        self.assertIn("caf\u00e9.txt", names)
        self.assertNotIn("name_b64", names["caf\u00e9.txt"])


class NoNameless(unittest.TestCase):
    def test_removed_files_are_not_kept(self):
        records, files, _ = run(NESTED, "--no-nameless")
        kept = {r["name"]: r["kept"] for r in of_type(records, "file")}
        self.assertEqual(kept, {"textfile0": False, "textfile1": False, "textfile2": False,
                                "textfile3": False, "da ta.bin": True})
        self.assertEqual(sorted(files), [b"da ta.bin"])
        self.assertEqual(records[-1]["files_kept"], 1)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    args, rest = parser.parse_known_args()
    BINARY = os.path.abspath(args.binary)
    unittest.main(argv=[sys.argv[0], *rest], verbosity=1)
