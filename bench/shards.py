#!/usr/bin/env python3
"""Parallel shards of a mailbox: Quarvel through `xargs -P N` against the
cat + dd floor on the same shards and the same cores.

  shards.py split MBOX MANIFEST DIR [--shards 16]
  shards.py time --bin QUARVEL --shards-dir DIR --out DIR --json FILE \\
      [--jobs 1,2,4,8] [--runs 5] [--cpus LIST]

split: cuts the mailbox at its "From " lines (an mboxrd mailbox quotes every
body line that begins with "From ", so each such line starts a message) and
deals the messages out to the shards, largest first to the lightest shard, so
that the shards come out about equally large; inside a shard the messages keep
their mailbox order. Writes DIR/NN.mbox, and DIR/shards.tsv with one line per
shard: name, bytes, messages, bytes the shard's messages decode to (from the
generator's manifest, the dd floor's output size).

time: for each N, picks the N least busy cores (over half a second of
/proc/stat; --cpus gives them instead, the first N of the list), then times,
in turn and first one then the other, each run pinned to those cores with
taskset:

  quarvel  xargs -0 -n 1 -P N sh -c 'QUARVEL --mailbox -i "$1" -d
           "OUT/q/$(basename "$1" .mbox)"' sh     (the README's command)
  floor    xargs -P N -L1 sh -c 'cat DIR/NN.mbox >/dev/null; dd if=/dev/zero
           of=OUT/f/NN.bin bs=1M count=DECODED iflag=count_bytes'

Before each run the output is removed, the page cache is synced and the
shards are read once, so that every run starts from cached input. Speed-up at
N is the median at N = 1 over the median at N, for each command; the target
is Quarvel's speed-up at least 0.9 of the floor's at every N.
"""
import argparse
import json
import os
import shlex
import shutil
import statistics
import subprocess
import sys
import time


def split(args):
    with open(args.manifest, encoding="utf-8") as f:
        manifest = json.load(f)
    decoded_at = {}
    for m in manifest["messages"]:
        decoded_at[m["mbox_offset"]] = sum(p.get("mbox_size", p["size"]) for p in m["parts"]
                                           if p["role"] != "rfc822")
    with open(args.mbox, "rb") as f:
        data = f.read()
    starts = [0] if data.startswith(b"From ") else []
    pos = 0
    while True:
        pos = data.find(b"\nFrom ", pos)
        if pos < 0:
            break
        starts.append(pos + 1)
        pos += 1
    if not starts:
        sys.exit("shards: %s holds no \"From \" line" % args.mbox)
    if starts[0] != 0:
        sys.exit("shards: %s does not begin with a \"From \" line" % args.mbox)
    bounds = list(zip(starts, starts[1:] + [len(data)]))
    if len(bounds) < args.shards:
        print("shards: only %d messages: %d shards" % (len(bounds), len(bounds)))
        args.shards = len(bounds)
    missing = [s for s, _ in bounds if s not in decoded_at]
    if missing:
        sys.exit("shards: %d \"From \" lines are not message starts of the manifest (first at %d)"
                 % (len(missing), missing[0]))
    load = [0] * args.shards
    member = [[] for _ in range(args.shards)]
    for s, e in sorted(bounds, key=lambda b: b[0] - b[1]):
        k = min(range(args.shards), key=lambda i: (load[i], i))
        load[k] += e - s
        member[k].append((s, e))
    os.makedirs(args.dir, exist_ok=True)
    width = len(str(args.shards - 1))
    with open(os.path.join(args.dir, "shards.tsv"), "w") as tsv:
        for k in range(args.shards):
            name = "%0*d" % (width, k)
            msgs = sorted(member[k])
            with open(os.path.join(args.dir, name + ".mbox"), "wb") as out:
                for s, e in msgs:
                    out.write(data[s:e])
            tsv.write("%s\t%d\t%d\t%d\n" % (name, sum(e - s for s, e in msgs), len(msgs),
                                            sum(decoded_at[s] for s, _ in msgs)))
    print("shards: %d messages in %d shards of %.1f to %.1f MB" % (
        len(bounds), args.shards, min(load) / 1e6, max(load) / 1e6))
    return 0


def cpu_times():
    """Per core: (busy, total) jiffies from /proc/stat."""
    times = {}
    with open("/proc/stat") as f:
        for line in f:
            fields = line.split()
            if fields[0].startswith("cpu") and fields[0] != "cpu":
                v = [int(x) for x in fields[1:]]
                idle = v[3] + (v[4] if len(v) > 4 else 0)
                times[int(fields[0][3:])] = (sum(v) - idle, sum(v))
    return times


def idle_cpus(n):
    allowed = os.sched_getaffinity(0)
    a = cpu_times()
    time.sleep(0.5)
    b = cpu_times()
    busy = {c: (b[c][0] - a[c][0]) / max(1, b[c][1] - a[c][1]) for c in b if c in allowed and c in a}
    ranked = sorted(busy, key=lambda c: (busy[c], c))
    if len(ranked) < n:
        sys.exit("shards: %d cores wanted, %d usable" % (n, len(ranked)))
    return sorted(ranked[:n]), [round(busy[c], 3) for c in sorted(ranked[:n])]


def run_timed(argv, out_dir, shards, names):
    shutil.rmtree(out_dir, ignore_errors=True)
    os.makedirs(out_dir)
    subprocess.run(["sync"], check=True)
    for name in names:  # the input from the page cache, as in the other workloads
        with open(os.path.join(shards, name + ".mbox"), "rb") as f:
            while f.read(1 << 20):
                pass
    t0 = time.perf_counter()
    r = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - t0, r.returncode


def time_shards(args):
    shards = os.path.abspath(args.shards_dir)
    out = os.path.abspath(args.out)
    rows = []
    with open(os.path.join(shards, "shards.tsv")) as f:
        for line in f:
            name, nbytes, msgs, decoded = line.split()
            rows.append((name, int(nbytes), int(msgs), int(decoded)))
    names = [r[0] for r in rows]
    os.makedirs(out, exist_ok=True)
    names_file = os.path.join(out, "shards.list0")
    floor_file = os.path.join(out, "floor.list")
    with open(names_file, "w") as f:
        f.write("".join(os.path.join(shards, n + ".mbox") + "\0" for n in names))
    with open(floor_file, "w") as f:
        f.write("".join("%s %d\n" % (r[0], r[3]) for r in rows))
    floor_sh = ('cat "$0/$2.mbox" >/dev/null && exec dd if=/dev/zero of="$1/$2.bin" bs=1M '
                'count="$3" iflag=count_bytes status=none')
    fixed = [int(c) for c in args.cpus.split(",")] if args.cpus else None
    jobs = [int(j) for j in args.jobs.split(",")]
    result = {"shards": len(rows), "bytes": sum(r[1] for r in rows),
              "messages": sum(r[2] for r in rows), "decoded": sum(r[3] for r in rows),
              "shard_bytes": [r[1] for r in rows], "runs": args.runs, "levels": []}
    failed = 0
    for n in jobs:
        if fixed:
            if len(fixed) < n:
                sys.exit("shards: --cpus lists %d cores, %d wanted" % (len(fixed), n))
            cpus, busy = fixed[:n], None
        else:
            cpus, busy = idle_cpus(n)
        cpu_list = ",".join(map(str, cpus))
        commands = {
            "quarvel": (os.path.join(out, "q"),
                        lambda d: ["taskset", "-c", cpu_list, "xargs", "-0", "-a", names_file,
                                   "-n", "1", "-P", str(n), "sh", "-c",
                                   '%s --mailbox -i "$1" -d "%s/$(basename "$1" .mbox)"' % (
                                       shlex.quote(args.bin), d.replace('"', '\\"')), "sh"]),
            "floor": (os.path.join(out, "f"),
                      lambda d: ["taskset", "-c", cpu_list, "xargs", "-a", floor_file, "-P",
                                 str(n), "-L1", "sh", "-c", floor_sh, shards, d]),
        }
        times = {k: [] for k in commands}
        status = {k: 0 for k in commands}
        load_before = open("/proc/loadavg").read().split()[:3]
        order = list(commands)
        for r in range(args.runs + 1):  # run 0 is the warm-up
            for k in (order if r % 2 == 0 else order[::-1]):
                d, argv = commands[k]
                seconds, rc = run_timed(argv(d), d, shards, names)
                if rc != 0:
                    status[k] = rc
                if r > 0:
                    times[k].append(seconds)
        for d, _ in commands.values():
            shutil.rmtree(d, ignore_errors=True)
        level = {"jobs": n, "cpus": cpus, "cpu_busy_before": busy,
                 "load": " ".join(load_before)}
        for k in commands:
            t = sorted(times[k])
            level[k] = {"median": statistics.median(t), "min": t[0], "max": t[-1],
                        "times": times[k], "status": status[k]}
            failed += status[k] != 0
        rows_txt = "  ".join("%s %.3f s (%.3f-%.3f)%s" % (
            k, level[k]["median"], level[k]["min"], level[k]["max"],
            "" if status[k] == 0 else " FAILED %d" % status[k]) for k in commands)
        print("N=%d on cores %s (load %s): %s" % (n, cpu_list, level["load"], rows_txt),
              flush=True)
        result["levels"].append(level)
    with open(args.json, "w") as f:
        json.dump(result, f, indent=1)
    return 1 if failed else 0


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="what", required=True)
    sp = sub.add_parser("split")
    sp.add_argument("mbox")
    sp.add_argument("manifest")
    sp.add_argument("dir")
    sp.add_argument("--shards", type=int, default=16)
    tp = sub.add_parser("time")
    tp.add_argument("--bin", required=True)
    tp.add_argument("--shards-dir", required=True)
    tp.add_argument("--out", required=True)
    tp.add_argument("--json", required=True)
    tp.add_argument("--jobs", default="1,2,4,8")
    tp.add_argument("--runs", type=int, default=5)
    tp.add_argument("--cpus", default=None, help="cores to use, comma-separated")
    args = ap.parse_args()
    return split(args) if args.what == "split" else time_shards(args)


if __name__ == "__main__":
    sys.exit(main())
