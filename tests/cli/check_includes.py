#!/usr/bin/env python3
"""The command line is built on the library's interface alone: its sources
include, of the project's headers, quarvel/quarvel.h and the command line's
own (cli/...), and nothing else of src/; and no library source ends the
process (exit, std::exit, _exit, quick_exit)."""
import argparse
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
EXIT = re.compile(r'(?<![\w.>])(?:std::)?(?:_exit|_Exit|exit|quick_exit)\s*\(')


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--src", required=True)
    args = parser.parse_args()
    src = pathlib.Path(args.src)
    problems = []
    for path in sorted((src / "cli").glob("*.*")):
        for header in INCLUDE.findall(path.read_text()):
            if header != "quarvel/quarvel.h" and not header.startswith("cli/"):
                problems.append("%s includes %s" % (path, header))
    for path in sorted(src.rglob("*.*")):
        if path.parts[len(src.parts)] == "cli":
            continue
        for number, line in enumerate(path.read_text().splitlines(), 1):
            code = line.split("//", 1)[0]
            if EXIT.search(code):
                problems.append("%s:%d ends the process: %s" % (path, number, line.strip()))
    for problem in problems:
        print(problem, file=sys.stderr)
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
