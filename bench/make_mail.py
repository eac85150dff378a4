#!/usr/bin/env python3
"""Deterministic benchmark mail, with a manifest of what an unpacker must write.

  make_mail.py mix DIR [--size 1GiB] [--seed 42]
      DIR/mix.mbox            mboxrd mailbox: "From " separator lines, a blank line
                              before each, body lines matching ^>*From  get one more '>'
      DIR/eml/NNNNNN.eml      the same messages, one file each (no separator, no quoting)
      DIR/mix.manifest.json   every leaf part of every message: role, name, encoding,
                              decoded size and sha256 (eml form and, where the quoting
                              changes it, mbox form), and where its encoded body lies in
                              the .eml file
      The mix: plain text, text + HTML alternatives (some with inline images),
      multipart/mixed with 1 to 8 base64 attachments of 1 KiB to 20 MiB (log-uniform)
      and a few text attachments, forwarded message/rfc822 parts with attachments of
      their own, uuencoded files inside text, single-part attachments.
      --names SHARE (mix only, default 0): that share of the base64 attachments declare
      their names in the shapes real mailers write (NAME_SHAPES, in turn): name and
      filename that differ, RFC 2231 values and numbered pieces, RFC 2047 words in
      several charsets, adjacent words, quoted ";" and "\"", names too long to keep.
      Their manifest entries add name_shape, written_name (the name to write, cut
      where too long) and other_names; Python's email package must read each name as
      the manifest gives it, or the generator stops. The rest of the mix is the same
      bytes as without the option.

  make_mail.py big DIR [--size 512MiB] [--seed 42]
      DIR/big.eml             one mail: a short text part and one base64 attachment
      DIR/big.b64             the attachment's base64 body alone (input of the floors)
      DIR/big.manifest.json

  make_mail.py small DIR [--count 100000] [--size 2KiB] [--seed 42]
      DIR/small/NNNNNN.eml    messages of exactly --size bytes each: text + one small
                              base64 attachment
      DIR/small.list          the file names, one a line
      DIR/small.manifest.json

Sizes accept 4096, 2KiB, 100MiB, 1GiB, 20M (powers of 1024 for KiB/MiB/GiB, of 1000
for K/M/G). The same seed and size give the same bytes on every run.
"""
import argparse
import base64
import binascii
import hashlib
import json
import math
import os
import random
import re
import sys
import time

# --------------------------------------------------------------------------
# vocabulary

WORDS = """the of and to in is that for it as was with be by on not this are or from at
which but have an they you were there been one all we their has would when if so no will
more can said about what out up other into then them time could only some these two may
first any like now such make over our even most after also made many did must before back
see through way where get much well your know should down work year because come people
just say each those take day good how long very new under public last great between same
again three another team project meeting budget report schedule review draft contract
invoice shipment customer supplier quarter forecast server release version build test
deadline agenda minutes proposal estimate attached please find regards thanks update
status issue ticket backlog sprint roadmap milestone delivery warehouse account payment
order quote pricing discount renewal license support network database backup migration
upgrade outage incident analysis summary figures chart""".split()

INTL_WORDS = """café naïve Grüße Straße façade smørrebrød Ångström résumé jalapeño Müller
Zürich São crème brûlée fiancée déjà señor Ärger Übersicht Größe""".split()

FIRST = ["Alice", "Bob", "Carol", "Dave", "Erin", "Frank", "Grace", "Heidi", "Ivan", "Judy",
         "Niaj", "Olivia", "Peggy", "Rupert", "Sybil", "Trent", "Victor", "Walter"]
LAST = ["Smith", "Jones", "Taylor", "Brown", "Wilson", "Evans", "Thomas", "Roberts",
        "Walker", "Wright", "Hughes", "Green", "Hall", "Wood", "Clarke"]
DOMAINS = ["example.com", "example.org", "example.net", "mail.example.com",
           "corp.example.org"]

# (content type, extension, weight)
ATTACHMENT_TYPES = [
    ("application/pdf", "pdf", 20), ("image/jpeg", "jpg", 18), ("image/png", "png", 10),
    ("application/zip", "zip", 8),
    ("application/vnd.openxmlformats-officedocument.wordprocessingml.document", "docx", 10),
    ("application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "xlsx", 8),
    ("application/octet-stream", "bin", 6), ("application/msword", "doc", 4),
    ("video/mp4", "mp4", 5), ("audio/mpeg", "mp3", 4), ("application/vnd.ms-excel", "xls", 4),
]
ASCII_STEMS = ["Invoice_2024-{n}", "Quarterly report Q{q}", "IMG_2024{n}", "scan{n}",
               "contract draft v{q}", "meeting-notes-{n}", "budget_{n}", "DSC{n}",
               "presentation final (v{q})", "data export {n}", "photo_{n}", "backup-{n}"]
INTL_STEMS = ["Rechnung März {n}", "résumé François {q}", "Ångström data {n}",
              "Überweisung_Bestätigung_{n}", "façade Zürich {n}", "Größenübersicht {q}"]

SIZE_RE = re.compile(r"^\s*([0-9.]+)\s*([kKmMgG]?)(i?)[bB]?\s*$")
MBOXRD_RE = re.compile(rb"(?m)^(>*From )")
CHUNK = 57 * 16384  # bytes encoded per step of the big attachment (whole 76-char lines)


def parse_size(text):
    m = SIZE_RE.match(text)
    if not m:
        raise argparse.ArgumentTypeError("bad size %r (e.g. 4096, 2KiB, 100MiB, 1GiB)" % text)
    number, unit, binary = float(m.group(1)), m.group(2).upper(), m.group(3)
    if not unit:
        return int(number)
    return int(number * (1024 if binary else 1000) ** " KMG".index(unit))


def sha(data):
    return hashlib.sha256(data).hexdigest()


def weighted(rng, items):
    total = sum(w for _, w in items)
    x = rng.random() * total
    for value, w in items:
        x -= w
        if x < 0:
            return value
    return items[-1][0]


def log_uniform(rng, lo, hi):
    return int(math.exp(rng.uniform(math.log(lo), math.log(hi))))


def b64_lines(data, width=76):
    if width == 76:
        return base64.encodebytes(data)
    enc = base64.b64encode(data)
    return b"".join(enc[i:i + width] + b"\n" for i in range(0, len(enc), width))


def uu_block(data, name, mode):
    out = [("begin %s %s\n" % (mode, name)).encode()]
    for i in range(0, len(data), 45):
        out.append(binascii.b2a_uu(data[i:i + 45], backtick=True))
    out.append(b"`\nend\n")
    return b"".join(out)


def mbox_quote(data):
    return MBOXRD_RE.sub(rb">\1", data)


def rfc2047(text, charset, enc):
    raw = text.encode(charset)
    if enc == "B":
        return "=?%s?B?%s?=" % (charset, base64.b64encode(raw).decode())
    q = "".join(chr(c) if (chr(c).isascii() and chr(c).isalnum()) or chr(c) in "-./"
                else ("_" if c == 32 else "=%02X" % c) for c in raw)
    return "=?%s?Q?%s?=" % (charset, q)


def rfc2231(key, text):
    enc = "".join(chr(c) if chr(c).isascii() and (chr(c).isalnum() or chr(c) in "-._")
                  else "%%%02X" % c for c in text.encode("utf-8"))
    return "%s*=UTF-8''%s" % (key, enc)


# --------------------------------------------------------------------------
# declared names in the forms real mailers write them (--names)
#
# Each shape gives the Content-Type parameters, the Content-Disposition
# parameters, which field comes first and the name a mail client saves the
# file under. The names carry a serial number, so that no two parts of a run
# want the same file name, and nothing the file-name cleaning would change:
# no "/", "\", "?", control characters or surrounding blanks.

NAME_LIMIT = 128         # bytes of a written file name
NAME_KEPT_EXTENSION = 16  # the longest extension (with its ".") kept past a cut


def written_name(name):
    """The name an unpacker writes for the declared name: a name of more than
    NAME_LIMIT bytes of UTF-8 keeps its extension (the last "." and what follows,
    when at most NAME_KEPT_EXTENSION bytes and shorter than the limit) after as
    much of its start as fits, cut back to a character boundary."""
    raw = name.encode("utf-8")
    if len(raw) <= NAME_LIMIT:
        return name
    dot = raw.rfind(b".")
    ext = raw[dot:] if dot >= 0 else b""
    if len(ext) > NAME_KEPT_EXTENSION or len(ext) >= NAME_LIMIT:
        ext = b""
    stem = NAME_LIMIT - len(ext)
    while stem > 0 and 0x80 <= raw[stem] < 0xC0:
        stem -= 1
    return (raw[:stem] + ext).decode("utf-8")


def quoted(text):
    return '"%s"' % text.replace("\\", "\\\\").replace('"', '\\"')


def encoded_word(raw, label, enc):
    if enc == "B":
        return "=?%s?B?%s?=" % (label, base64.b64encode(raw).decode())
    q = "".join(chr(c) if chr(c).isascii() and chr(c).isalnum() or chr(c) in "-." else
                "_" if c == 32 else "=%02X" % c for c in raw)
    return "=?%s?Q?%s?=" % (label, q)


def encoded_words(chunks, codec, label, enc, sep):
    """One encoded word per chunk of text (each converted on its own), joined by sep."""
    return sep.join(encoded_word(c.encode(codec), label, enc) for c in chunks)


def percent(raw):
    return "".join(chr(c) if chr(c).isascii() and (chr(c).isalnum() or chr(c) in "-._")
                   else "%%%02X" % c for c in raw)


def pieces_2231(key, chunks, codec, label, lang="", plain=(), order=None):
    """RFC 2231 numbered pieces of key, one per chunk of text, each chunk converted
    on its own (so that every piece is whole characters, as mailers split them).
    The chunks whose index is in plain are written as quoted plain pieces, the
    others as extended pieces; the first piece carries the charset and language.
    order lists the pieces in the order they are written (number order if None)."""
    out = []
    for i, chunk in enumerate(chunks):
        if i in plain:
            out.append("%s*%d=%s" % (key, i, quoted(chunk)))
        else:
            head = "%s'%s'" % (label, lang) if i == 0 else ""
            out.append("%s*%d*=%s%s" % (key, i, head, percent(chunk.encode(codec))))
    return [out[i] for i in (order or range(len(out)))]


def split_chars(text, size):
    return [text[i:i + size] for i in range(0, len(text), size)]


def shape_differ_type_first(r, n):
    decoy, name = "invoice_%s.pdf" % n, "invoice_%s.exe" % n
    return {"ct": ["name=" + quoted(decoy)], "cd": ["filename=" + quoted(name)],
            "name": name, "others": [decoy]}


def shape_differ_disposition_first(r, n):
    decoy, name = "statement_%s.pdf" % n, "statement_%s.scr" % n
    return {"ct": ["name=" + quoted(decoy)], "cd": ["filename=" + quoted(name)],
            "cd_first": True, "name": name, "others": [decoy]}


def shape_2231_and_plain(r, n):
    # The extended form first: Python's email package takes the first of the
    # two, so the other order would not have one answer to check against.
    plain, name = "rates_%s.pdf" % n, "€ rates %s.pdf" % n
    return {"ct": ["name=" + quoted(plain)],
            "cd": ["filename*=UTF-8''" + percent(name.encode()), "filename=" + quoted(plain)],
            "name": name, "others": [plain]}


def shape_2231_single_utf8(r, n):
    name = "Prüfbericht – Zürich %s.pdf" % n
    return {"ct": [], "cd": ["filename*=%s''%s" % (r.choice(["UTF-8", "utf-8"]),
                                                    percent(name.encode()))], "name": name}


def shape_2231_name_only(r, n):
    name = "Ångström-Daten %s.zip" % n
    return {"ct": ["name*=UTF-8''" + percent(name.encode())], "cd": None, "name": name}


def shape_2231_continued_utf8(r, n):
    name = "Годовой отчёт %s — финансы и планы.pdf" % n
    chunks = split_chars(name, 9)
    return {"ct": pieces_2231("name", chunks, "utf-8", "UTF-8"),
            "cd": pieces_2231("filename", chunks, "utf-8", "UTF-8"), "name": name}


def shape_2231_continued_latin1(r, n):
    # The last piece is plain: its "%25" stays as written.
    chunks = ["Übersicht ", "März %s " % n, "Anteil 100%25.pdf"]
    return {"ct": [], "cd": pieces_2231("filename", chunks, "latin-1", "ISO-8859-1", "de",
                                         plain=(2,)), "name": "".join(chunks)}


def shape_2231_continued_unordered(r, n):
    name = "Смета %s — итог.xlsx" % n
    # The pieces in reverse: the one that names the charset comes last.
    chunks = split_chars(name, 6)
    order = list(reversed(range(len(chunks))))
    return {"ct": [], "cd": pieces_2231("filename", chunks, "utf-8", "UTF-8", order=order),
            "name": name}


def shape_2231_continued_iso2022jp(r, n):
    chunks = ["見積書 ", "%s 最終" % n, "版.pdf"]
    return {"ct": [], "cd": pieces_2231("filename", chunks, "iso2022_jp", "ISO-2022-JP", "ja"),
            "name": "".join(chunks)}


def words_shape(name, codec, labels, enc, chunk=None):
    def make(r, n):
        text = name % n
        chunks = split_chars(text, chunk) if chunk else [text]
        words = encoded_words(chunks, codec, r.choice(labels), enc, " ")
        return {"ct": ["name=" + quoted(words)], "cd": ["filename=" + quoted(words)],
                "name": text}
    return make


def shape_2047_adjacent(r, n):
    # A word ends inside a Russian word; the second field folds between the words.
    first, second = "Отчёт за ква", "ртал %s.xls" % n
    words = [encoded_word(t.encode(), "UTF-8", "B") for t in (first, second)]
    return {"ct": ["name=" + quoted(" ".join(words))],
            "cd": ["filename=" + quoted("\n\t".join(words))], "name": first + second}


def shape_2047_adjacent_charsets(r, n):
    words = " ".join([encoded_word("Grü".encode("latin-1"), "ISO-8859-1", "Q"),
                      encoded_word(("ße %s.txt" % n).encode(), "UTF-8", "Q")])
    return {"ct": ["name=" + quoted(words)], "cd": ["filename=" + quoted(words)],
            "name": "Grüße %s.txt" % n}


def shape_quoted_semicolon(r, n):
    name = "offer;v2;final %s.pdf" % n
    return {"ct": ["name=" + quoted(name)], "cd": ["filename=" + quoted(name)], "name": name}


def shape_quoted_escape(r, n):
    name = 'Angebot "Q3" %s.pdf' % n
    return {"ct": ["name=" + quoted(name)], "cd": ["filename=" + quoted(name)], "name": name}


def shape_long_2047(r, n):
    # 2-byte characters after a 5-byte start: the cut falls inside a character.
    name = "%s_" % n + "Протокол совещания по итогам квартала и планам на следующий год " \
        "для всех отделов компании.pdf"
    words = encoded_words(split_chars(name, 16), "utf-8", "UTF-8", "B", "\n\t")
    return {"ct": ["name=" + quoted(words)], "cd": ["filename=" + quoted(words)],
            "name": name, "long": True}


def shape_long_2231(r, n):
    # 3-byte characters after a 5-byte start: the cut falls inside a character.
    name = "%s_" % n + "年度末の決算報告書と来年度の予算計画および各部門の業務改善提案に" \
        "関する会議資料の最終版です.pdf"
    chunks = split_chars(name, 8)
    return {"ct": pieces_2231("name", chunks, "utf-8", "UTF-8"),
            "cd": pieces_2231("filename", chunks, "utf-8", "UTF-8"), "name": name, "long": True}


NAME_SHAPES = [
    ("differ-type-first", shape_differ_type_first),
    ("differ-disposition-first", shape_differ_disposition_first),
    ("2231-and-plain", shape_2231_and_plain),
    ("2231-single-utf8", shape_2231_single_utf8),
    ("2231-name-only", shape_2231_name_only),
    ("2231-continued-utf8", shape_2231_continued_utf8),
    ("2231-continued-latin1", shape_2231_continued_latin1),
    ("2231-continued-unordered", shape_2231_continued_unordered),
    ("2231-continued-iso2022jp", shape_2231_continued_iso2022jp),
    ("2047-latin1", words_shape("Café Müller %s.pdf", "latin-1", ["ISO-8859-1", "latin1"], "Q")),
    ("2047-cp1252", words_shape("Preis €%s – netto.pdf", "cp1252", ["windows-1252", "cp1252"],
                                "Q")),
    ("2047-koi8r", words_shape("Отчёт_%s.doc", "koi8_r", ["KOI8-R", "koi8-r"], "B")),
    ("2047-cp1251", words_shape("Счёт-фактура %s.xlsx", "cp1251", ["windows-1251"], "Q")),
    ("2047-shift-jis", words_shape("請求書_%s.pdf", "shift_jis", ["Shift_JIS", "shift_jis"], "B")),
    ("2047-gb18030", words_shape("报价单_%s.pdf", "gb18030", ["GB18030", "gb2312"], "B")),
    ("2047-iso2022jp", words_shape("会議資料_%s.pdf", "iso2022_jp", ["ISO-2022-JP", "iso-2022-jp"],
                                   "B")),
    ("2047-euc-kr", words_shape("견적서_%s.pdf", "euc_kr", ["EUC-KR", "ks_c_5601-1987"], "B")),
    ("2047-adjacent", shape_2047_adjacent),
    ("2047-adjacent-charsets", shape_2047_adjacent_charsets),
    ("quoted-semicolon", shape_quoted_semicolon),
    ("quoted-escape", shape_quoted_escape),
    ("long-2047", shape_long_2047),
    ("long-2231", shape_long_2231),
]


# --------------------------------------------------------------------------
# message parts
#
# A leaf is a dict: headers (list of str), body (encoded bytes, LF line ends),
# info (what the manifest says about it) and raw (the decoded bytes). A
# container has headers, boundary and children; a message/rfc822 part has
# headers and message (a whole nested message).

class Mix:
    def __init__(self, seed, att_min, att_max, names=0.0):
        self.rng = random.Random(seed)
        self.att_min, self.att_max = att_min, att_max
        # The declared-name shapes draw from their own stream, so that the
        # mix is the same with and without them apart from those headers.
        self.names, self.name_rng, self.named = names, random.Random("names %d" % seed), 0
        self.ts = 1704067200
        self.serial = 0

    # ---- text ------------------------------------------------------------
    def sentence(self, intl):
        r = self.rng
        words = [r.choice(INTL_WORDS) if intl and r.random() < 0.06 else r.choice(WORDS)
                 for _ in range(r.randint(5, 16))]
        s = " ".join(words)
        return s[0].upper() + s[1:] + r.choice(".....?!;")

    @staticmethod
    def wrap(text, width):
        lines, cur = [], ""
        for w in text.split(" "):
            if cur and len(cur) + 1 + len(w) > width:
                lines.append(cur)
                cur = w
            else:
                cur = cur + " " + w if cur else w
        if cur:
            lines.append(cur)
        return lines

    def text(self, intl, from_lines):
        """A letter of a few paragraphs; some lines begin with "From "."""
        r = self.rng
        lines = ["Hi %s," % r.choice(FIRST), ""]
        for _ in range(max(1, log_uniform(r, 1, 40))):
            para = " ".join(self.sentence(intl) for _ in range(r.randint(1, 6)))
            if from_lines and r.random() < 0.2:
                para = "From " + para[0].lower() + para[1:]
            lines.extend(self.wrap(para, r.choice([66, 72, 76])))
            lines.append("")
        if r.random() < 0.3:
            lines.append("On Mon, 1 Jan 2024, %s wrote:" % r.choice(FIRST))
            lines.extend("> " + self.sentence(False) for _ in range(r.randint(2, 8)))
            if from_lines and r.random() < 0.3:
                lines.append(">From the earlier thread: " + self.sentence(False))
            lines.append("")
        lines += ["-- ", "%s %s" % (r.choice(FIRST), r.choice(LAST))]
        return "\n".join(lines) + "\n"

    def text_part(self, subtype="plain", cte=None, role="body"):
        r = self.rng
        if cte is None:
            cte = weighted(r, [("7bit", 45), ("quoted-printable", 35), ("8bit", 15),
                               ("base64", 5)])
        intl = cte != "7bit"
        text = self.text(intl, from_lines=cte != "base64")
        if subtype == "html":
            paras = [p for p in text.split("\n\n") if p.strip()]
            text = ("<html><head><meta charset=\"utf-8\"></head><body>\n" +
                    "".join("<p>%s</p>\n" % p.replace("&", "&amp;").replace("<", "&lt;")
                            for p in paras) + "</body></html>\n")
        raw = text.encode("utf-8")
        if cte == "quoted-printable":
            body = binascii.b2a_qp(raw, istext=True)
        elif cte == "base64":
            body = b64_lines(raw)
        else:
            body = raw
        charset = "us-ascii" if cte == "7bit" else "utf-8"
        hdr = ["Content-Type: text/%s; charset=%s" % (subtype, charset),
               "Content-Transfer-Encoding: %s" % cte]
        return {"headers": hdr, "body": body, "raw": raw,
                "info": {"role": role, "type": "text/" + subtype, "encoding": cte,
                         "filename": None, "text": True}}

    # ---- attachments -----------------------------------------------------
    @staticmethod
    def unique(used, name):
        """Names within one message differ, as mail programs make them:
        "report.pdf", "report (2).pdf", ..."""
        stem, dot, ext = name.rpartition(".")
        k = 2
        while name in used:
            name = "%s (%d).%s" % (stem, k, ext)
            k += 1
        return name

    def name_param(self, key, name, style):
        if style == "plain":
            return '%s="%s"' % (key, name)
        if style == "2047b":
            return '%s="%s"' % (key, rfc2047(name, "UTF-8", "B"))
        if style == "2047q":
            return '%s="%s"' % (key, rfc2047(name, "UTF-8", "Q"))
        return rfc2231(key, name)

    def binary_att(self, used, size=None, role="attachment", image=False):
        r = self.rng
        if size is None:
            size = log_uniform(r, self.att_min, self.att_max)
        data = r.randbytes(size)
        if image:
            k = 1
            while "image%03d.png" % k in used:
                k += 1
            ctype, name, style = "image/png", "image%03d.png" % k, "plain"
        else:
            ctype, ext = weighted(r, [((c, e), w) for c, e, w in ATTACHMENT_TYPES])
            style = weighted(r, [("plain", 80), ("2047b", 8), ("2047q", 5), ("2231", 7)])
            stems = ASCII_STEMS if style == "plain" else INTL_STEMS
            name = r.choice(stems).format(n=r.randrange(1, 10000), q=r.randint(1, 4)) + "." + ext
            name = self.unique(used, name)
        used.add(name)
        where = weighted(r, [("both", 75), ("disposition", 15), ("type", 10)])
        ct = "Content-Type: " + ctype
        if where in ("both", "type"):
            ct += ";\n\t" + self.name_param("name", name, style)
        hdr = [ct]
        disp = "inline" if image else "attachment"
        if where in ("both", "disposition"):
            hdr.append("Content-Disposition: %s;\n\t%s" % (disp, self.name_param(
                "filename", name, style)))
        hdr.append("Content-Transfer-Encoding: base64")
        width = weighted(r, [(76, 85), (72, 10), (64, 5)])
        info = {"role": role, "type": ctype, "encoding": "base64", "filename": name,
                "name_style": style, "text": False}
        if not image and self.names > 0 and self.name_rng.random() < self.names:
            hdr = self.shaped_headers(ctype, info) + hdr[-1:]
            used.add(info["filename"])
        return {"headers": hdr, "body": b64_lines(data, width), "raw": data, "info": info}

    def shaped_headers(self, ctype, info):
        """The type and disposition fields of the next declared-name shape (the
        shapes in turn); info gets the names."""
        shape_id, make = NAME_SHAPES[self.named % len(NAME_SHAPES)]
        self.named += 1
        shape = make(self.name_rng, "%04d" % self.named)
        ct = "Content-Type: " + ctype + "".join(";\n\t" + p for p in shape["ct"])
        fields = [ct]
        if shape["cd"] is not None:
            fields.append("Content-Disposition: attachment" +
                          "".join(";\n\t" + p for p in shape["cd"]))
            if shape.get("cd_first"):
                fields.reverse()
        name = shape["name"]
        if shape.get("long"):
            # The cut must fall inside a character, or the shape shows nothing.
            assert len(written_name(name).encode()) < NAME_LIMIT < len(name.encode()), name
        info.pop("name_style")
        info.update(filename=name, written_name=written_name(name), name_shape=shape_id)
        if shape.get("others"):
            info["other_names"] = shape["others"]
        return fields

    def text_att(self, used):
        r = self.rng
        ext, ctype = r.choice([("csv", "text/csv"), ("txt", "text/plain"), ("log", "text/plain")])
        name = self.unique(used, "%s_%d.%s" % (r.choice(["export", "notes", "server", "report"]),
                                               r.randrange(10000), ext))
        used.add(name)
        rows = ["%d,%s,%s,%d.%02d" % (i, r.choice(WORDS), r.choice(WORDS), r.randrange(100000),
                                      r.randrange(100)) for i in range(log_uniform(r, 5, 20000))]
        raw = ("\n".join(rows) + "\n").encode()
        cte = r.choice(["7bit", "quoted-printable"])
        body = raw if cte == "7bit" else binascii.b2a_qp(raw, istext=True)
        hdr = ['Content-Type: %s; charset=us-ascii; name="%s"' % (ctype, name),
               'Content-Disposition: attachment; filename="%s"' % name,
               "Content-Transfer-Encoding: " + cte]
        return {"headers": hdr, "body": body, "raw": raw,
                "info": {"role": "attachment", "type": ctype, "encoding": cte,
                         "filename": name, "name_style": "plain", "text": True}}

    def uu_text_part(self):
        """A 7bit text part holding one to three uuencoded files."""
        r = self.rng
        chunks = [self.text(False, True).encode()]
        files = []
        for _ in range(weighted(r, [(1, 75), (2, 20), (3, 5)])):
            size = log_uniform(r, 1024, 2 << 20)
            if size % 45 == 38:
                # The last line of such a file starts with 'F' (38 bytes); with
                # "rom " after it the mbox form would quote it. Avoid that.
                size += 1
            data = r.randbytes(size)
            name = "%s_%04d.%s" % (r.choice(["data", "photo", "archive", "firmware"]),
                                   r.randrange(10000), r.choice(["bin", "jpg", "zip", "tgz"]))
            files.append({"info": {"role": "uuencoded", "type": None, "encoding": "x-uuencode",
                                   "filename": name, "text": False}, "raw": data})
            chunks.append(b"\n" + uu_block(data, name, r.choice(["644", "664", "600"])))
            chunks.append(b"\n" + "\n".join(self.wrap(self.sentence(False), 72)).encode() + b"\n")
        raw = b"".join(chunks)
        return {"headers": ["Content-Type: text/plain; charset=us-ascii",
                            "Content-Transfer-Encoding: 7bit"],
                "body": raw, "raw": raw, "uu": files,
                "info": {"role": "body", "type": "text/plain", "encoding": "7bit",
                         "filename": None, "text": True}}

    # ---- containers ------------------------------------------------------
    def boundary(self):
        r = self.rng
        style = r.randrange(4)
        if style == 0:
            return "----=_NextPart_000_%04X_%08X.%08X" % (r.randrange(65536), r.getrandbits(32),
                                                        r.getrandbits(32))
        if style == 1:
            return "b1_%032x" % r.getrandbits(128)
        if style == 2:
            return "===============%019d==" % r.getrandbits(62)
        return "Apple-Mail=_%08X-%04X-%012X" % (r.getrandbits(32), r.getrandbits(16),
                                                 r.getrandbits(48))

    def multipart(self, subtype, children, preamble=None):
        b = self.boundary()
        return {"headers": ['Content-Type: multipart/%s;\n\tboundary="%s"' % (subtype, b)],
                "boundary": b, "children": children, "preamble": preamble}

    def alternative(self, used):
        r = self.rng
        plain = self.text_part("plain")
        html = self.text_part("html", cte=weighted(r, [("quoted-printable", 60), ("7bit", 25),
                                                       ("base64", 15)]))
        if r.random() < 0.15:
            images = [self.binary_att(used, size=log_uniform(r, 1024, 64 << 10), role="inline",
                                      image=True) for _ in range(r.randint(1, 3))]
            html = self.multipart("related", [html] + images)
        return self.multipart("alternative", [plain, html])

    def attachments(self, used, n=None):
        r = self.rng
        if n is None:
            n = weighted(r, [(1, 50), (2, 25), (3, 13), (4, 7), (5, 2), (6, 1.5), (8, 1.5)])
        return [self.text_att(used) if r.random() < 0.07 else self.binary_att(used)
                for _ in range(n)]

    def top_headers(self, nested):
        r = self.rng
        self.ts += r.randrange(30, 7200)
        self.serial += 1
        sender = "%s.%s@%s" % (r.choice(FIRST).lower(), r.choice(LAST).lower(), r.choice(DOMAINS))
        h = []
        if not nested:
            h.append("Return-Path: <%s>" % sender)
            for i in range(r.randint(1, 3)):
                h.append("Received: from mx%d.%s (mx%d.%s [192.0.2.%d])\n\tby mail.%s "
                         "with ESMTPS id %010X;\n\t%s" % (
                             i, r.choice(DOMAINS), i, r.choice(DOMAINS), r.randrange(1, 255),
                             r.choice(DOMAINS), r.getrandbits(40),
                             time.strftime("%a, %d %b %Y %H:%M:%S +0000",
                                           time.gmtime(self.ts + i))))
        h.append('From: "%s %s" <%s>' % (r.choice(FIRST), r.choice(LAST), sender))
        h.append("To: <%s@%s>" % (r.choice(FIRST).lower(), r.choice(DOMAINS)))
        subject = " ".join(r.choice(WORDS) for _ in range(r.randint(2, 8)))
        if r.random() < 0.15:
            subject = rfc2047(subject + " " + r.choice(INTL_WORDS), "UTF-8", r.choice("BQ"))
        h.append("Subject: " + subject)
        h.append("Date: " + time.strftime("%a, %d %b %Y %H:%M:%S +0000", time.gmtime(self.ts)))
        h.append("Message-ID: <%016x.%d@%s>" % (r.getrandbits(64), self.serial,
                                               sender.split("@")[1]))
        h.append("MIME-Version: 1.0")
        return h, sender

    def message(self, nested=False):
        r = self.rng
        hdrs, sender = self.top_headers(nested)
        used = set()
        if nested:
            kind = "nested"
            top = self.multipart("mixed", [self.text_part("plain")] +
                                 self.attachments(used, r.randint(1, 2)))
        else:
            kind = weighted(r, [("plain", 18), ("alt", 12), ("mixed", 58), ("fwd", 4),
                                ("uu", 5), ("single", 3)])
            if kind == "plain":
                top = self.text_part("plain")
            elif kind == "alt":
                top = self.alternative(used)
            elif kind == "mixed":
                body = self.alternative(used) if r.random() < 0.6 else self.text_part("plain")
                top = self.multipart("mixed", [body] + self.attachments(used),
                                     preamble="This is a multi-part message in MIME format."
                                     if r.random() < 0.5 else None)
            elif kind == "fwd":
                inner = self.message(nested=True)[0]
                disp = ('Content-Disposition: attachment; filename="forwarded message.eml"'
                        if r.random() < 0.5 else "Content-Disposition: inline")
                rfc822 = {"headers": ["Content-Type: message/rfc822", disp], "message": inner}
                top = self.multipart("mixed", [self.text_part("plain"), rfc822] +
                                     self.attachments(used, r.randint(0, 1)))
            elif kind == "uu":
                uu = self.uu_text_part()
                top = uu if r.random() < 0.6 else self.multipart("mixed",
                                                                 [uu] + self.attachments(used, 1))
            else:
                top = self.binary_att(used)
        top["top"] = hdrs
        return top, kind, sender


def serialise(node, path, out, leaves):
    """Appends the entity's bytes to out (a bytearray) and its leaves to leaves."""
    out += ("\n".join(node.get("top", []) + node["headers"]) + "\n\n").encode("utf-8")
    if "children" in node:
        if node.get("preamble"):
            out += node["preamble"].encode() + b"\n"
        delim = b"--" + node["boundary"].encode()
        for i, child in enumerate(node["children"], 1):
            if i > 1 or node.get("preamble"):
                out += b"\n"
            out += delim + b"\n"
            serialise(child, "%s.%d" % (path, i), out, leaves)
        out += b"\n" + delim + b"--\n"
        return
    if "message" in node:
        start = len(out)
        inner = []
        serialise(node["message"], path + ".1", out, inner)
        leaves.append({"path": path, "role": "rfc822", "type": "message/rfc822",
                       "encoding": "7bit", "filename": None, "text": False,
                       "offset": start, "length": len(out) - start})
        for leaf in inner:
            leaf["role"] = "nested-" + leaf["role"]
            leaves.append(leaf)
        return
    info = dict(node["info"], path=path, offset=len(out), length=len(node["body"]))
    raw = node["raw"]
    info.update(size=len(raw), sha256=sha(raw))
    if info["text"] and info["encoding"] != "base64":
        # The mbox form quotes the encoded body's "From " lines; what that
        # body decodes to is what an unpacker of the mbox writes.
        quoted = mbox_quote(node["body"])
        if quoted != node["body"]:
            mbox_raw = quoted if info["encoding"] != "quoted-printable" else binascii.a2b_qp(quoted)
            info.update(mbox_size=len(mbox_raw), mbox_sha256=sha(mbox_raw))
    out += node["body"]
    leaves.append(info)
    for uu in node.get("uu", []):
        leaves.append(dict(uu["info"], path=path + ":uu", size=len(uu["raw"]),
                           sha256=sha(uu["raw"])))


def python_names(data):
    """The file name of every leaf part as Python's email package gives it, by
    the MIME paths the manifest uses."""
    import email
    import email.policy
    names = {}

    def walk(part, path):
        if part.get_content_type() == "message/rfc822":
            walk(part.get_payload()[0], path + ".1")
        elif part.is_multipart():
            for i, child in enumerate(part.iter_parts(), 1):
                walk(child, "%s.%d" % (path, i))
        else:
            names[path] = part.get_filename()

    walk(email.message_from_bytes(data, policy=email.policy.default), "1")
    return names


def check_declared_names(index, data, leaves):
    """Python's email package must read every declared-name shape as the name
    the manifest gives it; the generator stops where it does not."""
    shaped = [p for p in leaves if "name_shape" in p]
    if not shaped:
        return
    names = python_names(data)
    for p in shaped:
        if names.get(p["path"]) != p["filename"]:
            sys.exit("make_mail.py: message %d part %s (%s): Python's email reads the name %r,"
                     " the manifest says %r" % (index, p["path"], p["name_shape"],
                                                names.get(p["path"]), p["filename"]))


def write_manifest(path, meta, messages):
    with open(path, "w", encoding="utf-8") as f:
        json.dump(dict(meta, messages=messages), f, ensure_ascii=False, indent=0)


def totals(messages):
    att = [p for m in messages for p in m["parts"] if p["role"] != "rfc822" and not (
        p["text"] and p["role"] in ("body", "nested-body"))]
    every = [p for m in messages for p in m["parts"] if p["role"] != "rfc822"]
    return {"attachments": len(att), "attachment_bytes": sum(p["size"] for p in att),
            "leaf_parts": len(every), "decoded_bytes": sum(p["size"] for p in every)}


def run_mix(args):
    os.makedirs(os.path.join(args.dir, "eml"), exist_ok=True)
    gen = Mix(args.seed, args.att_min, args.att_max, args.names)
    messages = []
    mbox_bytes = eml_bytes = 0
    t0 = time.time()
    with open(os.path.join(args.dir, "mix.mbox"), "wb") as mbox:
        while mbox_bytes < args.size:
            top, kind, sender = gen.message()
            data = bytearray()
            leaves = []
            serialise(top, "1", data, leaves)
            data = bytes(data)
            index = len(messages) + 1
            check_declared_names(index, data, leaves)
            name = "%06d.eml" % index
            with open(os.path.join(args.dir, "eml", name), "wb") as f:
                f.write(data)
            quoted = mbox_quote(data)
            envelope = ("From %s %s\n" % (sender, time.strftime(
                "%a %b %d %H:%M:%S %Y", time.gmtime(gen.ts)))).encode()
            messages.append({"index": index, "file": name, "kind": kind, "size": len(data),
                             "mbox_offset": mbox_bytes, "parts": leaves})
            mbox.write(envelope + quoted + b"\n")
            mbox_bytes += len(envelope) + len(quoted) + 1
            eml_bytes += len(data)
    meta = {"generator": "make_mail.py", "mode": "mix", "seed": args.seed, "n": len(messages),
            "mbox": "mix.mbox", "mbox_bytes": mbox_bytes, "eml_dir": "eml",
            "eml_bytes": eml_bytes}
    meta.update(totals(messages))
    write_manifest(os.path.join(args.dir, "mix.manifest.json"), meta, messages)
    print("mix: %d messages, %d attachments, %.1f MiB mbox, %.1f MiB decoded, %.0f s" % (
        len(messages), meta["attachments"], mbox_bytes / 2**20, meta["decoded_bytes"] / 2**20,
        time.time() - t0), file=sys.stderr)


def run_big(args):
    os.makedirs(args.dir, exist_ok=True)
    rng = random.Random(args.seed)
    boundary = "----=_big_%032x" % rng.getrandbits(128)
    text = b"Hello,\n\nthe export you asked for is attached.\n\nRegards,\nBig Sender\n"
    head = ("From: \"Big Sender\" <big@example.com>\nTo: <bob@example.org>\n"
            "Subject: Large attachment\nDate: Mon, 4 Mar 2024 10:15:32 +0000\n"
            "Message-ID: <big.%016x@example.com>\nMIME-Version: 1.0\n"
            "Content-Type: multipart/mixed;\n\tboundary=\"%s\"\n\n"
            "--%s\nContent-Type: text/plain; charset=us-ascii\n"
            "Content-Transfer-Encoding: 7bit\n\n" % (rng.getrandbits(64), boundary,
                                                     boundary)).encode() + text
    head += ("\n--%s\nContent-Type: application/octet-stream; name=\"big.bin\"\n"
             "Content-Disposition: attachment; filename=\"big.bin\"\n"
             "Content-Transfer-Encoding: base64\n\n" % boundary).encode()
    h_att = hashlib.sha256()
    left = args.size
    with open(os.path.join(args.dir, "big.eml"), "wb") as mail, \
            open(os.path.join(args.dir, "big.b64"), "wb") as b64:
        mail.write(head)
        offset = len(head)
        while left > 0:
            data = rng.randbytes(min(CHUNK, left))
            left -= len(data)
            h_att.update(data)
            enc = base64.encodebytes(data)
            mail.write(enc)
            b64.write(enc)
        length = mail.tell() - offset
        mail.write(("\n--%s--\n" % boundary).encode())
        size = mail.tell()
    parts = [{"path": "1.1", "role": "body", "type": "text/plain", "encoding": "7bit",
              "filename": None, "text": True, "size": len(text), "sha256": sha(text),
              "offset": head.index(text), "length": len(text)},
             {"path": "1.2", "role": "attachment", "type": "application/octet-stream",
              "encoding": "base64", "filename": "big.bin", "text": False, "size": args.size,
              "sha256": h_att.hexdigest(), "offset": offset, "length": length}]
    messages = [{"index": 1, "file": "big.eml", "kind": "big", "size": size, "parts": parts}]
    meta = {"generator": "make_mail.py", "mode": "big", "seed": args.seed, "n": 1,
            "eml_dir": ".", "eml_bytes": size, "b64": "big.b64", "b64_bytes": length}
    meta.update(totals(messages))
    write_manifest(os.path.join(args.dir, "big.manifest.json"), meta, messages)
    print("big: %d bytes of mail, attachment %d bytes" % (size, args.size), file=sys.stderr)


def run_small(args):
    sub = os.path.join(args.dir, "small")
    os.makedirs(sub, exist_ok=True)
    rng = random.Random(args.seed)
    gen = Mix(args.seed, 1024, 1024)
    messages = []
    names = []
    for index in range(1, args.count + 1):
        b = "=_s%06d_%08x" % (index, rng.getrandbits(32))
        att = rng.randbytes(900)
        att_name = "s%06d.pdf" % index
        head = ("From: \"%s %s\" <sender%d@example.com>\nTo: <bob@example.org>\n"
                "Subject: small message %d\nDate: Mon, 4 Mar 2024 10:15:32 +0000\n"
                "Message-ID: <s%06d.%08x@example.com>\nMIME-Version: 1.0\n"
                "Content-Type: multipart/mixed; boundary=\"%s\"\n\n"
                "--%s\nContent-Type: text/plain; charset=us-ascii\n\n" % (
                    rng.choice(FIRST), rng.choice(LAST), index, index, index,
                    rng.getrandbits(32), b, b)).encode()
        tail = ("\n--%s\nContent-Type: application/pdf; name=\"%s\"\n"
                "Content-Disposition: attachment; filename=\"%s\"\n"
                "Content-Transfer-Encoding: base64\n\n" % (b, att_name, att_name)).encode()
        enc = base64.encodebytes(att)
        end = ("\n--%s--\n" % b).encode()
        room = args.size - len(head) - len(tail) - len(enc) - len(end)
        if room < 8:
            sys.exit("small: --size %d is too small for the message layout" % args.size)
        lines = []
        used = 0
        while used < room:
            line = " ".join(gen.rng.choice(WORDS) for _ in range(10))[:min(70, room - used - 1)]
            lines.append(line + "\n")
            used += len(line) + 1
        text = "".join(lines).encode()
        data = head + text + tail + enc + end
        assert len(data) == args.size, (len(data), args.size)
        name = "%06d.eml" % index
        with open(os.path.join(sub, name), "wb") as f:
            f.write(data)
        names.append(name)
        messages.append({"index": index, "file": name, "kind": "small", "size": len(data),
                         "parts": [{"path": "1.1", "role": "body", "type": "text/plain",
                                    "encoding": "7bit", "filename": None, "text": True,
                                    "size": len(text), "sha256": sha(text),
                                    "offset": len(head), "length": len(text)},
                                   {"path": "1.2", "role": "attachment",
                                    "type": "application/pdf", "encoding": "base64",
                                    "filename": att_name, "text": False, "size": len(att),
                                    "sha256": sha(att),
                                    "offset": len(head) + len(text) + len(tail),
                                    "length": len(enc)}]})
    with open(os.path.join(args.dir, "small.list"), "w") as f:
        f.write("\n".join(names) + "\n")
    meta = {"generator": "make_mail.py", "mode": "small", "seed": args.seed,
            "n": len(messages), "eml_dir": "small", "eml_bytes": args.size * len(messages)}
    meta.update(totals(messages))
    write_manifest(os.path.join(args.dir, "small.manifest.json"), meta, messages)
    print("small: %d messages of %d bytes" % (len(messages), args.size), file=sys.stderr)


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("mode", choices=["mix", "big", "small"])
    ap.add_argument("dir", help="directory the files are written into")
    ap.add_argument("--seed", type=int, default=42)
    ap.add_argument("--size", type=parse_size, default=None,
                    help="mix: mbox size (1GiB); big: attachment size (512MiB); "
                    "small: bytes per message (2KiB)")
    ap.add_argument("--count", type=int, default=100000, help="small: number of messages")
    ap.add_argument("--att-min", type=parse_size, default=parse_size("1KiB"))
    ap.add_argument("--att-max", type=parse_size, default=parse_size("20MiB"))
    ap.add_argument("--names", type=float, default=0.0, metavar="SHARE",
                    help="mix: the share (0 to 1) of base64 attachments that declare their "
                    "name in one of the shapes of real mailers, the shapes in turn; 0 (the "
                    "default) leaves the mix as it was")
    args = ap.parse_args()
    if args.size is None:
        args.size = parse_size({"mix": "1GiB", "big": "512MiB", "small": "2KiB"}[args.mode])
    {"mix": run_mix, "big": run_big, "small": run_small}[args.mode](args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
