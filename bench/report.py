#!/usr/bin/env python3
"""Prints the results of bench/compare.sh: report.py RESULTS_DIR

Per workload: every command's median wall time, its spread (min to max over
the timed runs) and throughput in MB/s (10^6 bytes of its input per second),
then the ratios Quarvel/floor (how many times a floor's time Quarvel takes)
and peer/Quarvel (how many times Quarvel's time a peer takes). Last, a
Markdown summary table.
"""
import json
import os
import sys

TITLES = {
    "a": "(a) mixed mailbox (Quarvel --mailbox on the mbox; peers on the same messages as .eml files)",
    "b": "(b) one mail with a large base64 attachment",
    "c": "(c) small messages, one process per message",
}
SHORT = {"a": "(a) mixed mailbox", "b": "(b) large base64 attachment",
         "c": "(c) small messages, 1 process each"}


def load(results):
    rows = []
    for workload in ("a", "b", "c"):
        path = os.path.join(results, workload, "registry.tsv")
        if os.path.exists(path):
            rows += load_registry(path)
    return rows


def load_registry(registry):
    rows = []
    with open(registry) as f:
        for line in f:
            workload, kind, name, nbytes, path, load_avg = line.rstrip("\n").split("\t")
            with open(path) as j:
                r = json.load(j)["results"][0]
            rows.append({"workload": workload, "kind": kind, "name": name,
                         "bytes": int(nbytes), "median": r["median"], "min": r["min"],
                         "max": r["max"], "stddev": r.get("stddev") or 0.0,
                         "runs": len(r["times"]), "load": load_avg})
    return rows


def info(results, workload):
    try:
        with open(os.path.join(results, workload, workload + ".info")) as f:
            n, att, nbytes, decoded = f.read().split()
        return int(n), int(att), int(nbytes), int(decoded)
    except OSError:
        return None


def per_process(results):
    """The per-process medians of (c) (bench/per_process.py), or None."""
    try:
        with open(os.path.join(results, "c", "per-process.json")) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def print_per_process(pp):
    print("  one process per mail, the commands interleaved on one core (%d mails):" % pp["mails"])
    print("  %-42s %9s %19s %7s" % ("command", "median ms", "p10-p90 ms", "failed"))
    for c in pp["commands"]:
        print("  %-42s %9.3f %9.3f-%-9.3f %7d" % (c["name"], c["median"], c["p10"], c["p90"],
                                                 c["failed"]))
    by_name = {c["name"]: c for c in pp["commands"]}
    q = by_name.get("quarvel")
    for other in ("baseline", "munpack", "cat"):
        if q and other in by_name:
            print("  Quarvel/%-34s %6.2f" % (other + " (per-process medians)",
                                           q["median"] / by_name[other]["median"]))


def read_words(path):
    """The "key value key value ..." line of inprocess_bench, as a dict (or {})."""
    try:
        with open(path) as f:
            words = f.read().split()
    except OSError:
        return {}
    return dict(zip(words[0::2], words[1::2]))


def read_kib(path):
    try:
        with open(path) as f:
            return int(f.read().split()[-1])
    except (OSError, ValueError, IndexError):
        return None


def mib(kib):
    return "%.1f MiB" % (kib / 1024) if kib is not None and kib >= 0 else "n/a"


INPROC_SETS = {"small": "messages of 2 KiB", "mix": "messages of the mixed set (.eml files)"}
# The target of (d): this many times GMime's messages/s (small) and MB/s (mix).
INPROC_TARGET = {"small": 2, "mix": 4}
INPROC_PEAK = {"quarvel": "quarvel", "sink": "sink", "stream": "stream", "GMime": "gmime", "MIME::Parser": "mimetools",
               "Python email": "pyemail"}


def print_inprocess(results):
    """(d): one process for all messages; messages/s, MB/s and resident memory."""
    path = os.path.join(results, "d", "registry.tsv")
    if not os.path.exists(path):
        return
    rows = load_registry(path)
    table = []
    print()
    print("(d) in one process, message after message, each into a directory of its own")
    try:
        with open(os.path.join(results, "d", "d.where")) as f:
            print("  " + f.read().strip())
    except OSError:
        pass
    for set_name, title in INPROC_SETS.items():
        wrows = [r for r in rows if r["workload"] == "d-" + set_name]
        if not wrows:
            continue
        try:
            with open(os.path.join(results, "d", "d-%s.info" % set_name)) as f:
                n, nbytes = (int(x) for x in f.read().split())
        except (OSError, ValueError):
            continue
        print("  %d %s, %.1f MB" % (n, title, nbytes / 1e6))
        print("  %-34s %9s %19s %9s %8s %10s %10s %10s %4s  %s" % (
            "command", "median s", "spread (min-max) s", "msgs/s", "MB/s", "RSS@1000",
            "RSS end", "peak RSS", "runs", "load"))
        q = next((r for r in wrows if r["kind"] == "quarvel"), None)
        for r in wrows:
            words = {}
            if r["kind"] == "quarvel":
                words = read_words(os.path.join(results, "d", "inproc-%s.txt" % set_name))
            elif r["kind"] in ("sink", "stream"):
                words = read_words(os.path.join(results, "d", "%s-%s.txt" % (r["kind"], set_name)))
            rss1000 = int(words["rss_kib_after_1000"]) if "rss_kib_after_1000" in words else None
            rss_end = int(words["rss_kib_end"]) if "rss_kib_end" in words else None
            key = r["kind"] if r["kind"] in ("quarvel", "sink", "stream") else \
                next((v for k, v in INPROC_PEAK.items() if r["name"].startswith(k)), None)
            peak = read_kib(os.path.join(results, "d", "peak-%s-%s.txt" % (set_name, key))) \
                if key else None
            label = ("%s: %s" % (r["kind"], r["name"]))[:34]
            print("  %-34s %9.3f %9.3f-%-9.3f %9.0f %8.1f %10s %10s %10s %4d  %s" % (
                label, r["median"], r["min"], r["max"], n / r["median"], mbs(r),
                mib(rss1000) if n >= 1000 else "-", mib(rss_end), mib(peak), r["runs"],
                r["load"]))
            table.append((set_name, n, r, rss1000 if n >= 1000 else None, rss_end, peak,
                          r["median"] / q["median"] if q else None))
        for r in wrows:
            if q and r is not q:
                print("  %-34s %6.2f" % ((r["name"] + "/library")[:34], r["median"] / q["median"]))
        # The target's rate (INPROC_TARGET times GMime's) means at most that
        # part of GMime's time: set beside the time the same files' system
        # calls take with no parsing at all.
        sc = next((r for r in wrows if r["kind"] == "syscalls"), None)
        gm = next((r for r in wrows if r["kind"] == "peer" and r["name"].startswith("GMime")), None)
        if sc and gm:
            k = INPROC_TARGET[set_name]
            print("  GMime's time / %d: %.3f s; the system calls alone %.3f s (%.2f of it)" % (
                k, gm["median"] / k, sc["median"], sc["median"] / (gm["median"] / k)))
    if not table:
        return
    print()
    print("| set | command | messages/s | MB/s | time / library's | RSS after 1,000 | RSS at end | peak RSS |")
    print("|---|---|---:|---:|---:|---:|---:|---:|")
    for set_name, n, r, rss1000, rss_end, peak, rel in table:
        print("| %s | %s | %.0f | %.1f | %s | %s | %s | %s |" % (
            "%d x 2 KiB" % n if set_name == "small" else "mixed, %d messages" % n,
            r["name"], n / r["median"], mbs(r), "%.2f" % rel if rel is not None else "n/a",
            mib(rss1000) if rss1000 is not None else "-", mib(rss_end) if rss_end else "-",
            mib(peak)))


def print_shards(results):
    """(e): xargs -P N over the shards, Quarvel's speed-up beside the floor's."""
    try:
        with open(os.path.join(results, "e", "shards.json")) as f:
            e = json.load(f)
    except (OSError, ValueError):
        return
    levels = e["levels"]
    if not levels:
        return
    base = next((lv for lv in levels if lv["jobs"] == 1), levels[0])
    print()
    print("(e) the mailbox in %d shards (%.1f to %.1f MB), xargs -P N on N cores, %d runs each" % (
        e["shards"], min(e["shard_bytes"]) / 1e6, max(e["shard_bytes"]) / 1e6, e["runs"]))
    print("  %d messages, %.1f MB of mail, %.1f MB decoded; floor: cat + dd of each shard" % (
        e["messages"], e["bytes"] / 1e6, e["decoded"] / 1e6))
    print()
    print("| N | cores | Quarvel | MB/s | speed-up | floor (cat + dd) | MB/s | speed-up | "
          "Quarvel's / floor's speed-up | load |")
    print("|---:|---|---:|---:|---:|---:|---:|---:|---:|---|")
    met = True
    for lv in levels:
        q, f = lv["quarvel"], lv["floor"]
        sq = base["quarvel"]["median"] / q["median"]
        sf = base["floor"]["median"] / f["median"]
        ratio = sq / sf
        met = met and ratio >= 0.9
        bad = "" if q["status"] == 0 and f["status"] == 0 else " (a run failed)"
        print("| %d | %s | %.3f s (%.3f-%.3f) | %.0f | %.2f | %.3f s (%.3f-%.3f) | %.0f | %.2f | "
              "%.2f%s | %s |" % (
                  lv["jobs"], ",".join(map(str, lv["cpus"])), q["median"], q["min"], q["max"],
                  e["bytes"] / 1e6 / q["median"], sq, f["median"], f["min"], f["max"],
                  e["bytes"] / 1e6 / f["median"], sf, ratio, bad, lv["load"]))
    print()
    print("target (Quarvel's speed-up at least 0.9 of the floor's at every N): %s" % (
        "met" if met else "NOT met"))


def mbs(row, seconds=None):
    return row["bytes"] / 1e6 / (seconds if seconds is not None else row["median"])


def main():
    results = sys.argv[1]
    rows = load(results)
    summary = []
    for workload in ("a", "b", "c"):
        wrows = [r for r in rows if r["workload"] == workload]
        if not wrows:
            continue
        meta = info(results, workload)
        print()
        print(TITLES[workload])
        if meta:
            n, att, nbytes, decoded = meta
            print("  %d messages, %d attachments, %.1f MB of mail, %.1f MB decoded" % (
                n, att, nbytes / 1e6, decoded / 1e6))
        print("  %-42s %9s %19s %9s %6s  %s" % ("command", "median s", "spread (min-max) s",
                                             "MB/s", "runs", "load"))
        for r in wrows:
            extra = ""
            if workload == "c" and meta:
                extra = "  %.3f ms per process" % (r["median"] / meta[0] * 1e3)
            print("  %-42s %9.3f %9.3f-%-9.3f %9.1f %6d  %s%s" % (
                ("%s: %s" % (r["kind"], r["name"]))[:42], r["median"], r["min"], r["max"],
                mbs(r), r["runs"], r["load"], extra))
        q = next((r for r in wrows if r["kind"] == "quarvel"), None)
        if not q:
            continue
        floors = [r for r in wrows if r["kind"] in ("floor", "decode-floor")]
        peers = [r for r in wrows if r["kind"] == "peer"]
        for f in floors:
            print("  Quarvel/%-34s %6.2f" % (f["name"], q["median"] / f["median"]))
        if workload in ("a", "b"):
            rd = next((f for f in floors if f["name"].startswith("cat")), None)
            wr = next((f for f in floors if f["name"].startswith("dd")), None)
            if rd and wr:
                both = rd["median"] + wr["median"]
                print("  Quarvel/%-34s %6.2f" % ("(cat + dd)", q["median"] / both))
        # The system calls alone (files_floor): what is left of Quarvel's time
        # once parsing and decoding are taken away, against the I/O floor.
        for f in (r for r in wrows if r["kind"] == "syscalls"):
            print("  Quarvel/%-34s %6.2f" % (f["name"][:34], q["median"] / f["median"]))
            rd = next((g for g in floors if g["name"].startswith("cat")), None)
            wr = next((g for g in floors if g["name"].startswith("dd")), None)
            if rd and wr:
                print("  %-42s %6.2f" % ("system calls alone/(cat + dd)",
                                         f["median"] / (rd["median"] + wr["median"])))
        for p in peers:
            print("  %-42s %6.2f" % (p["name"][:34] + "/Quarvel", p["median"] / q["median"]))
        # A sink has no disk floor: its time against reading the input.
        rd = next((f for f in floors if f["name"].startswith("cat")), None)
        for s in (r for r in wrows if r["kind"] == "stream"):
            if rd:
                print("  %-42s %6.2f" % ("streaming sink/" + rd["name"], s["median"] / rd["median"]))
        if workload == "c" and per_process(results):
            print_per_process(per_process(results))
        if workload == "c" and meta:
            cat = next((f for f in floors if f["name"] == "cat"), None)
            per = q["median"] / meta[0] * 1e3
            if cat:
                print("  per process: Quarvel %.3f ms, cat %.3f ms, Quarvel's own cost %.3f ms" % (
                    per, cat["median"] / meta[0] * 1e3, per - cat["median"] / meta[0] * 1e3))
        # summary row
        best_peer = min(peers, key=lambda p: p["median"]) if peers else None
        if workload in ("a", "b"):
            # The I/O floor: reading the input plus writing what it decodes to.
            # The plain decoders of (b) are listed above, not used as the floor.
            rd = next((f for f in floors if f["name"].startswith("cat")), None)
            wr = next((f for f in floors if f["name"].startswith("dd")), None)
            floor_name, floor_time = ("cat + dd", rd["median"] + wr["median"]) \
                if rd and wr else (None, None)
        else:
            f = next((f for f in floors if f["name"] == "cat"), None)
            floor_name, floor_time = ("cat", f["median"]) if f else (None, None)
        summary.append((workload, q, best_peer, floor_name, floor_time, meta))

    print_inprocess(results)
    print_shards(results)
    if not summary:
        return 0
    print()
    print("| workload | Quarvel MB/s | fastest peer MB/s | floor MB/s | Quarvel/floor | peer/Quarvel |")
    print("|---|---:|---:|---:|---:|---:|")
    for workload, q, peer, floor_name, floor_time, meta in summary:
        label = SHORT[workload]
        if meta:
            label = {"a": "(a) mixed mailbox, %.0f MB, %d messages" % (meta[2] / 1e6, meta[0]),
                     "b": "(b) one mail, %.0f MiB base64 attachment (%.0f MB)" % (
                         meta[3] / 2**20, meta[2] / 1e6),
                     "c": "(c) %d messages of 2 KiB, 1 process each" % meta[0]}[workload]
        qtxt = "%.0f" % mbs(q)
        if workload == "c" and meta:
            qtxt = "%.1f (%.2f ms/msg)" % (mbs(q), q["median"] / meta[0] * 1e3)
        ptxt = "%.0f (%s)" % (mbs(peer), peer["name"].split(" ")[0]) if peer else "n/a"
        if workload == "c" and peer and meta:
            ptxt = "%.1f (%s, %.2f ms/msg)" % (mbs(peer), peer["name"].split(" ")[0],
                                              peer["median"] / meta[0] * 1e3)
        ftxt = "%.0f (%s)" % (q["bytes"] / 1e6 / floor_time, floor_name) if floor_time else "n/a"
        if workload == "c" and floor_time and meta:
            ftxt = "%.1f (%s, %.2f ms/msg)" % (q["bytes"] / 1e6 / floor_time, floor_name,
                                              floor_time / meta[0] * 1e3)
        rq = "%.2f" % (q["median"] / floor_time) if floor_time else "n/a"
        rp = "%.1f" % (peer["median"] / q["median"]) if peer else "n/a"
        print("| %s | %s | %s | %s | %s | %s |" % (label, qtxt, ptxt, ftxt, rq, rp))
    pp = per_process(results)
    if pp and any(r[0] == "c" for r in summary):
        print("\n(c) per process, medians over %d mails, interleaved: %s" % (
            pp["mails"], ", ".join("%s %.3f ms" % (c["name"], c["median"]) for c in pp["commands"])),
            end="")
    for workload in ("a", "b"):
        path = os.path.join(results, workload, "peak-%s.txt" % workload)
        if os.path.exists(path):
            with open(path) as f:
                kib = int(f.read().split()[-1])
            print("\npeak RSS of Quarvel on (%s): %.1f MiB" % (workload, kib / 1024), end="")
    print()
    return 0


if __name__ == "__main__":
    sys.exit(main())
