#!/usr/bin/env python3
"""Wall time of one process per mail, for several commands side by side.

  per_process.py --mails DIR --list FILE --out DIR --json FILE [--count N] \\
      'NAME=COMMAND TEMPLATE' ...

Each template is split on blanks; {mail} becomes the mail's path and {out} an
output directory of its own (under --out, one per command and mail). A name
ending in "+mkdir" (e.g. 'munpack+mkdir=munpack -q -t -C {out} {mail}') gets
its directory made beforehand, outside the timed span; the others create it
themselves. Standard output and standard error of the commands go to
/dev/null.

The commands are interleaved: for every mail each command runs once, and the
one that goes first rotates from mail to mail, so that a change of load or of
cache state during the run falls on all of them alike. A run is timed from
just before posix_spawn to the return of waitpid: the cost of starting the
program, unpacking one mail and ending, plus the same spawn overhead for every
command. Pin the whole run to idle cores with taskset; the children inherit
the affinity.

Prints per command the median, the 10th and 90th percentiles and the mean, in
milliseconds, and writes them with every single time to --json. The exit
status is 1 when any run of any command failed.
"""
import argparse
import json
import os
import shutil
import statistics
import sys
import time


def parse_command(text):
    name, sep, template = text.partition("=")
    if not sep or not name or not template.split():
        sys.exit("per_process: bad command %r (want NAME=COMMAND TEMPLATE)" % text)
    mkdir = name.endswith("+mkdir")
    if mkdir:
        name = name[:-len("+mkdir")]
    argv = template.split()
    path = shutil.which(argv[0])
    if not path:
        sys.exit("per_process: %s: no such program %r" % (name, argv[0]))
    return {"name": name, "mkdir": mkdir, "path": path, "argv": argv}


def percentile(sorted_times, q):
    i = min(len(sorted_times) - 1, max(0, round(q * (len(sorted_times) - 1))))
    return sorted_times[i]


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--mails", required=True, help="directory of the mails")
    ap.add_argument("--list", required=True, help="file names of the mails, one a line")
    ap.add_argument("--out", required=True, help="scratch directory for the output")
    ap.add_argument("--json", required=True, help="where the results are written")
    ap.add_argument("--count", type=int, default=5000, help="mails to run (the first N)")
    ap.add_argument("commands", nargs="+", metavar="NAME=COMMAND")
    args = ap.parse_args()

    commands = [parse_command(c) for c in args.commands]
    if len({c["name"] for c in commands}) != len(commands):
        sys.exit("per_process: two commands of one name")
    with open(args.list) as f:
        names = [line.strip() for line in f if line.strip()][:args.count]
    if not names:
        sys.exit("per_process: no mails in %s" % args.list)
    # Absolute paths: a command may change its directory before it opens the
    # mail (munpack -C does).
    mails = os.path.abspath(args.mails)
    outdir = os.path.abspath(args.out)
    for c in commands:
        os.makedirs(os.path.join(outdir, c["name"]), exist_ok=True)

    devnull = [(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
               (os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0)]
    env = dict(os.environ)
    times = {c["name"]: [] for c in commands}
    failed = {c["name"]: 0 for c in commands}
    k = len(commands)
    for i, name in enumerate(names):
        mail = os.path.join(mails, name)
        for j in range(k):
            c = commands[(i + j) % k]
            out = os.path.join(outdir, c["name"], name)
            if c["mkdir"]:
                os.mkdir(out)
            argv = [a.replace("{mail}", mail).replace("{out}", out) for a in c["argv"]]
            t0 = time.perf_counter_ns()
            pid = os.posix_spawn(c["path"], argv, env, file_actions=devnull)
            _, status = os.waitpid(pid, 0)
            t1 = time.perf_counter_ns()
            times[c["name"]].append((t1 - t0) / 1e6)
            if os.waitstatus_to_exitcode(status) != 0:
                failed[c["name"]] += 1

    result = {"mails": len(names), "commands": []}
    print("%-10s %9s %9s %9s %9s %7s  (ms per process, %d mails)" % (
        "command", "median", "p10", "p90", "mean", "failed", len(names)))
    for c in commands:
        t = sorted(times[c["name"]])
        row = {"name": c["name"], "argv": c["argv"], "median": statistics.median(t),
               "p10": percentile(t, 0.1), "p90": percentile(t, 0.9),
               "mean": statistics.fmean(t), "failed": failed[c["name"]],
               "times": times[c["name"]]}
        result["commands"].append(row)
        print("%-10s %9.3f %9.3f %9.3f %9.3f %7d" % (
            c["name"], row["median"], row["p10"], row["p90"], row["mean"], row["failed"]))
    with open(args.json, "w") as f:
        json.dump(result, f)
    return 1 if any(failed.values()) else 0


if __name__ == "__main__":
    sys.exit(main())
