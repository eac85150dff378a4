#!/usr/bin/env python3
"""Checks that the parallel-unpack examples of the README and of the man page are
the commands end-to-end cases run, line for line, so that each documented
command is a tested one. Each --case names one example, in the order of the
README:

  README.md: the n-th ```sh block of the section "## Unpacking an archive at
             scale" is the example of the n-th case;
  man page:  the .nf block that follows the comment line `.\\" Tested by <case>`,
             as groff renders it (escapes such as \\- and \\(aq resolved);
  case:      its --- setup body must hold those lines as one run of lines.

Exit status: 0 passed, 1 failed, 77 skipped (no groff for the man page part,
after the README part passed).
"""
import argparse
import os
import re
import shutil
import subprocess
import sys

README_HEADING = "## Unpacking an archive at scale"


def readme_blocks(path):
    """The ```sh blocks of the README section, in order."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    if README_HEADING not in lines:
        raise RuntimeError("README has no section %r" % README_HEADING)
    blocks, block = [], None
    for line in lines[lines.index(README_HEADING) + 1:]:
        if block is None:
            if line.startswith("## "):
                break
            if line == "```sh":
                block = []
        elif line == "```":
            blocks.append(block)
            block = None
        else:
            block.append(line)
    if block is not None:
        raise RuntimeError("a ```sh block of %r is not closed" % README_HEADING)
    return blocks


def man_block(path, case_name, groff):
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    marker = '.\\" Tested by ' + case_name
    if marker not in lines:
        raise RuntimeError("the man page has no line %r" % marker)
    i = lines.index(marker) + 1
    while i < len(lines) and lines[i] != ".nf":
        i += 1
    source = []
    for line in lines[i + 1:]:
        if line == ".fi":
            break
        source.append(line)
    # Only the block itself is rendered, in no-fill mode, as the page shows it.
    proc = subprocess.run([groff, "-Tascii", "-P-cbou", "-ww"],
                          input=("\n".join([".nf"] + source + [".fi"]) + "\n").encode(),
                          capture_output=True, env=dict(os.environ, LC_ALL="C"))
    if proc.returncode != 0 or proc.stderr:
        raise RuntimeError("groff cannot render the example: %s" % proc.stderr.decode())
    rendered = proc.stdout.decode("ascii", "replace").rstrip("\n").split("\n")
    return [line.rstrip() for line in rendered]


def setup_lines(path):
    lines = []
    inside = False
    with open(path, encoding="utf-8") as f:
        for line in f.read().split("\n"):
            if re.match(r"^--- [a-z-]+", line):
                inside = line.split()[1] == "setup"
                continue
            if inside:
                lines.append(line)
    return lines


def holds_run(haystack, needle):
    n = len(needle)
    return any(haystack[i:i + n] == needle for i in range(len(haystack) - n + 1))


def dedent(lines):
    width = min(len(l) - len(l.lstrip(" ")) for l in lines if l.strip())
    return [l[width:] for l in lines]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--readme", required=True)
    parser.add_argument("--page", required=True)
    parser.add_argument("--case", required=True, action="append")
    args = parser.parse_args()

    problems = []
    blocks = readme_blocks(args.readme)
    if len(blocks) < len(args.case):
        problems.append("the README section %r has %d ```sh blocks for %d cases"
                        % (README_HEADING, len(blocks), len(args.case)))
    groff = shutil.which("groff")
    names = []
    for case, readme in zip(args.case, blocks):
        # The case as the repository names it, from the top (where README.md is).
        case_name = os.path.relpath(os.path.abspath(case),
                                    os.path.dirname(os.path.abspath(args.readme)))
        names.append(case_name)
        tested = setup_lines(case)
        if not readme or not holds_run(tested, readme):
            problems.append("the README command is not run by %s:\n%s"
                            % (case_name, "\n".join(readme)))
        if groff is not None:
            page = dedent(man_block(args.page, case_name, groff))
            if page != readme:
                problems.append("the man page example of %s differs from the README command:\n%s"
                                % (case_name, "\n".join(page)))

    for p in problems:
        print("FAIL " + p.replace("\n", "\n    "))
    if problems:
        return 1
    if groff is None:
        print("SKIP: groff is not installed; the README command is the tested one")
        return 77
    print("ok   README and man page show the commands of %s" % ", ".join(names))
    return 0


if __name__ == "__main__":
    sys.exit(main())
