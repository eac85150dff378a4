#!/usr/bin/env python3
"""Times several commands in turn, round after round, instead of all runs of
one command and then all runs of the next: a spell of load from elsewhere on
the machine then slows every command a little instead of one command a lot,
and their ratios hold.

    interleave.py [--each COMMAND] LIST

LIST has one command per line, fields separated by tabs:

    name  runs  warm-up  prepare  command  json

Round r (from 0) runs every command that still has runs or warm-up runs
left: the --each command and its prepare command (neither timed), then the
command, timed. --each can remove what every command leaves, so that each
run starts from the same state. A command's first warm-up runs are not
counted. Everything runs under bash. Each command's times go to its json
file in the shape of hyperfine's --export-json (results[0]: times, mean,
stddev, median, min, max, user, system), which the report reads.
"""

import json
import os
import statistics
import subprocess
import sys
import time


def run_timed(command):
    """Wall, user and system seconds of one run of command, or None if it failed."""
    start = time.perf_counter()
    child = subprocess.Popen(["bash", "-c", command])
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        return None
    return wall, usage.ru_utime, usage.ru_stime


def load_list(path):
    commands = []
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if not line:
                continue
            name, runs, warm, prepare, command, out = line.split("\t")
            commands.append({"name": name, "runs": int(runs), "warm": int(warm),
                             "prepare": prepare, "command": command, "json": out,
                             "times": [], "user": [], "system": [], "failed": False})
    return commands


def summary(c):
    t = c["times"]
    return {"command": c["name"], "times": t, "mean": statistics.mean(t),
            "stddev": statistics.stdev(t) if len(t) > 1 else None,
            "median": statistics.median(t), "min": min(t), "max": max(t),
            "user": statistics.mean(c["user"]), "system": statistics.mean(c["system"])}


def main():
    args = sys.argv[1:]
    each = ""
    if len(args) == 3 and args[0] == "--each":
        each = args[1]
        args = args[2:]
    if len(args) != 1:
        sys.exit(__doc__)
    commands = load_list(args[0])
    rounds = max((c["runs"] + c["warm"] for c in commands), default=0)
    for r in range(rounds):
        for c in commands:
            if c["failed"] or r >= c["runs"] + c["warm"]:
                continue
            for prepare in (each, c["prepare"]):
                if prepare:
                    subprocess.run(["bash", "-c", prepare], check=False)
            got = run_timed(c["command"])
            if got is None:
                print(f"   {c['name']} failed; left out of the results", flush=True)
                c["failed"] = True
                continue
            if r >= c["warm"]:
                c["times"].append(got[0])
                c["user"].append(got[1])
                c["system"].append(got[2])
        print(f"   round {r + 1} of {rounds} done", flush=True)
    for c in commands:
        if c["failed"] or not c["times"]:
            continue
        s = summary(c)
        with open(c["json"], "w") as f:
            json.dump({"results": [s]}, f)
        sd = f" ± {s['stddev']:.3f}" if s["stddev"] is not None else ""
        print(f"{c['name']}: median {s['median']:.3f} s (mean {s['mean']:.3f}{sd}, "
              f"{s['min']:.3f}-{s['max']:.3f}, user {s['user']:.3f}, system {s['system']:.3f}, "
              f"{len(s['times'])} runs)")


if __name__ == "__main__":
    main()
