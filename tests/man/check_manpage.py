#!/usr/bin/env python3
"""Checks the man page: it renders without a single warning, and it documents
every option the program accepts.

The options are taken from the program, not from a list kept here: the usage
text printed by `quarvel -h` and the long-option comparisons and short-option
cases of the front end's source. An option added there without a line in the
man page fails this check; so does an option documented in the page's OPTIONS
section that the program does not know.

Exit status: 0 passed, 1 failed, 77 skipped (no groff on this machine).
"""
import argparse
import os
import re
import shutil
import subprocess
import sys

# A long option in text: two dashes and a name, not inside a longer word.
LONG_OPTION = re.compile(r"(?<![\w-])--([a-z][a-z0-9_-]*[a-z0-9])")
# The option letters of a short-option cluster such as "-i" or "-vVh".
SHORT_CLUSTER = re.compile(r"(?<![\w-])-([A-Za-z]+)\b")


def render(groff, page, device, extra=()):
    env = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80")
    return subprocess.run([groff, "-man", "-T" + device, "-ww", *extra, page],
                          capture_output=True, env=env)


def options_from_usage(binary):
    """Long names and short letters named by the usage text of -h."""
    proc = subprocess.run([binary, "-h"], capture_output=True)
    text = proc.stdout.decode("utf-8", "replace")
    if proc.returncode != 1 or "Options available" not in text:
        raise RuntimeError("`%s -h` gave status %d and no usage text" % (binary, proc.returncode))
    longs = set(LONG_OPTION.findall(text))
    shorts = set()
    for line in text.split("\n"):
        # The synopsis line and the "\t-x : ..." lines name short options;
        # elsewhere a dash starts words such as "ascii-alnum".
        if line.startswith("Quarvel ") or re.match(r"^\t-[A-Za-z] ", line):
            for cluster in SHORT_CLUSTER.findall(LONG_OPTION.sub(" ", line)):
                shorts.update(cluster)
    return longs, shorts


def options_from_source(source):
    """Long names compared by the front end and the letters of its switch."""
    with open(source, encoding="utf-8") as f:
        text = f.read()
    longs = set(re.findall(r'strncmp\(\s*name\s*,\s*"([^"]+)"', text))
    shorts = set(re.findall(r"case '([A-Za-z])':", text))
    if not longs or not shorts:
        raise RuntimeError("cannot find the option comparisons in %s" % source)
    return longs, shorts


def accepts(binary, option):
    """Whether the program takes the option rather than refusing it."""
    # -h after the option ends the run with the usage text before any file
    # is touched; an option that is refused ends it first with its message.
    proc = subprocess.run([binary, option, "-h"], capture_output=True, timeout=30)
    out = (proc.stdout + proc.stderr).decode("utf-8", "replace")
    return "Cannot interpret option" not in out


def option_tags(page):
    """The option entries of the page's OPTIONS section: the tag lines of its
    .TP items, read from the roff source and stripped of markup."""
    with open(page, encoding="utf-8") as f:
        lines = f.read().split("\n")
    tags, inside = [], False
    for i, line in enumerate(lines):
        if line.startswith(".SH"):
            inside = line.split(None, 1)[1:] == ["OPTIONS"]
        elif inside and line.startswith(".TP") and i + 1 < len(lines):
            tag = lines[i + 1]
            tag = re.sub(r"^\.[A-Z]+\s*", "", tag)         # .B, .BR, .BI ...
            tag = re.sub(r"\\f(\[[^]]*\]|.)", "", tag)      # font changes
            tag = tag.replace("\\-", "-").replace("\\&", "").replace('"', "")
            tags.append(tag)
    return tags


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--page", required=True)
    parser.add_argument("--options-source", required=True)
    args = parser.parse_args()

    groff = shutil.which("groff")
    if groff is None:
        print("SKIP: groff is not installed")
        return 77

    problems = []

    # 1. Rendering: groff with every warning enabled must say nothing.
    for device in ("utf8", "ascii"):
        proc = render(groff, args.page, device, ["-z"])
        if proc.returncode != 0 or proc.stderr:
            problems.append("groff -man -T%s -ww -z: status %d\n%s" % (
                device, proc.returncode, proc.stderr.decode("utf-8", "replace")))

    # 2. The entries of the OPTIONS section: an option is documented when
    #    it heads an entry of its own there (alone or beside its aliases).
    tags = option_tags(args.page)
    if not tags:
        problems.append("the page has no option entries under .SH OPTIONS")
    documented_long = set()
    documented_short = set()
    for tag in tags:
        documented_long.update(LONG_OPTION.findall(tag))
        for cluster in SHORT_CLUSTER.findall(LONG_OPTION.sub(" ", tag)):
            if len(cluster) == 1:
                documented_short.add(cluster)

    usage_long, usage_short = options_from_usage(args.binary)
    source_long, source_short = options_from_source(args.options_source)
    for name in sorted(usage_long | source_long):
        if name not in documented_long:
            problems.append("option --%s is accepted by the program but has no entry"
                            " under OPTIONS" % name)
    for letter in sorted(usage_short | source_short):
        if letter not in documented_short:
            problems.append("option -%s is accepted by the program but has no entry"
                            " under OPTIONS" % letter)

    # 3. The other way: each option with an entry is taken by the program,
    #    so that a renamed or removed option leaves no stale entry.
    for name in sorted(documented_long):
        if not accepts(args.binary, "--" + name):
            problems.append("the man page documents --%s, which the program refuses" % name)

    for p in problems:
        print("FAIL " + p.replace("\n", "\n    "))
    if not problems:
        print("ok   man page renders cleanly and documents %s"
              % " ".join(sorted("--" + n for n in usage_long | source_long)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
