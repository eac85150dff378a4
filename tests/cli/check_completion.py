#!/usr/bin/env python3
"""Checks the bash completion against the program's options.

The options are taken from the program, as the man page check takes them: the
usage text printed by `quarvel -h` and the long-option comparisons and
short-option cases of the front end's source. Every one of them must be
offered by the completion, and every option the completion offers must be one
the program accepts. The values are checked in a scratch directory holding a
file and a directory: each option that the usage text shows with a value
("-d <directory>", "-e [header file]", "--recursion-max <level>") completes
directories when the value's words name a directory, file names when they
name a file, and nothing otherwise; and -p (a name prefix) completes nothing.

The completion is run by bash itself (its function called with COMP_WORDS set
as the shell would set them), so no bash-completion package is needed.

Exit status: 0 passed, 1 failed, 77 skipped (no bash on this machine).
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "man"))
from check_manpage import accepts, options_from_source, options_from_usage  # noqa: E402


def complete(bash, script, words, cwd):
    """COMPREPLY for the command line `words` (the last word is completed)."""
    quoted = " ".join("'%s'" % w.replace("'", "'\\''") for w in words)
    program = (
        'source "$1" || exit 3\n'
        "complete -p quarvel | grep -q -- '-F _quarvel' || exit 4\n"
        "COMP_WORDS=(%s); COMP_CWORD=%d\n"
        "_quarvel 2>/dev/null\n"
        'printf "%%s\\n" "${COMPREPLY[@]}"\n' % (quoted, len(words) - 1))
    proc = subprocess.run([bash, "--norc", "--noprofile", "-c", program, "bash", script],
                          capture_output=True, cwd=cwd, timeout=30)
    if proc.returncode != 0:
        raise RuntimeError("the completion script did not run (status %d): %s"
                           % (proc.returncode, proc.stderr.decode("utf-8", "replace")))
    return [w for w in proc.stdout.decode("utf-8", "replace").split("\n") if w]


# An option followed by its value's placeholder in the usage text.
VALUE = re.compile(r"(?<![\w-])(--?[A-Za-z][\w-]*) (?:<([^>]+)>|\[([^\]]+)\])")


def values_from_usage(binary):
    """Each option shown with a value: "dir", "file" or "text"."""
    text = subprocess.run([binary, "-h"], capture_output=True).stdout.decode("utf-8", "replace")
    kinds = {}
    for option, angle, square in VALUE.findall(text):
        words = (angle or square).lower()
        if words.startswith("-"):
            continue  # options nested in the synopsis, such as [--prefix|--postfix]
        kinds[option] = "dir" if "directory" in words else "file" if "file" in words else "text"
    return kinds


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--script", required=True)
    parser.add_argument("--options-source", required=True)
    args = parser.parse_args()

    bash = shutil.which("bash")
    if bash is None:
        print("SKIP: bash is not installed")
        return 77
    script = os.path.abspath(args.script)

    usage_long, usage_short = options_from_usage(args.binary)
    source_long, source_short = options_from_source(args.options_source)
    wanted = {"--" + n for n in usage_long | source_long} | {"-" + c for c in usage_short | source_short}

    problems = []
    with tempfile.TemporaryDirectory() as scratch:
        offered = set(complete(bash, script, ["quarvel", "-"], scratch))
        offered_long = set(complete(bash, script, ["quarvel", "--"], scratch))
        for option in sorted(wanted):
            if option not in offered:
                problems.append("option %s is accepted by the program but not completed" % option)
        for option in sorted(offered_long - offered):
            problems.append("option %s is completed after -- but not after -" % option)
        for option in sorted(offered):
            if not accepts(args.binary, option):
                problems.append("the completion offers %s, which the program refuses" % option)

        os.mkdir(os.path.join(scratch, "maildir"))
        with open(os.path.join(scratch, "mail.eml"), "w") as f:
            f.write("\n")
        both, dirs = ["mail.eml", "maildir"], ["maildir"]
        kinds = values_from_usage(args.binary)
        for option in ("-i", "-d", "-e", "--recursion-max"):
            if option not in kinds:
                problems.append("the usage text shows no value after %s" % option)
        expectations = [(["quarvel", option, ""],
                         {"dir": dirs, "file": both, "text": []}[kind])
                        for option, kind in sorted(kinds.items())]
        expectations += [
            (["quarvel", "-i", "ma"], ["mail.eml", "maildir"]),
            (["quarvel", "-d", "ma"], ["maildir"]),
            (["quarvel", "-p", ""], []),
            (["quarvel", "--mailbox", "-i", "mail.eml", "--no-"],
             sorted(o for o in wanted if o.startswith("--no-"))),
        ]
        for words, expected in expectations:
            got = sorted(complete(bash, script, words, scratch))
            if got != sorted(expected):
                problems.append("completing %r gives %r, not %r" % (" ".join(words), got, expected))

    for p in problems:
        print("FAIL " + p)
    if not problems:
        print("ok   the completion offers %d options and completes their values" % len(wanted))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
