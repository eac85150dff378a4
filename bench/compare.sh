#!/usr/bin/env bash
# Quarvel against the floors (cat, dd, plain base64 decoders) and the peers
# installed from Debian (munpack, reformime, MIME::Parser), side by side on
# generated mail; (d) many messages in one process through the library, beside
# GMime, MIME::Parser and Python's email package; (e) the mailbox in shards under xargs -P N, beside cat + dd on the same
# cores. See bench/README.md.
#
#   bench/compare.sh                  full sizes: 1 GiB mailbox, 512 MiB attachment,
#                                     100,000 small messages
#   SIZE=100MiB bench/compare.sh      quick run (SIZE sets the mailbox and the
#                                     attachment size; small messages default to 10,000)
#
# Settings (environment):
#   BENCH_DIR    scratch directory (default /tmp/quarvel-bench); nothing is written
#                into the repository except the release build
#   MIX_SIZE     mailbox size of (a)                         (default 1GiB, or SIZE)
#   BIG_SIZE     attachment size of (b)                      (default 512MiB, or SIZE)
#   SMALL_COUNT  number of 2 KiB messages of (c)             (default 100000; 10000 with SIZE)
#   WORKLOADS    which of a, b, c, d, e to run               (default "a b c d e")
#   RUNS         timed runs of Quarvel and the floors        (default 10, after 1 warm-up)
#   PEER_RUNS    timed runs of each peer                     (default 3, after 1 warm-up)
#   SMALL_RUNS   timed runs of each command of (c)           (default 2, no warm-up)
#   PER_PROCESS  mails of (c) timed one process at a time, Quarvel, munpack and
#                cat interleaved (bench/per_process.py)      (default 5000; 0: none)
#   PIN_CPU      core the per-process timing runs on         (default the last one;
#                pick an idle one)
#   BASELINE_BIN another quarvel binary, timed beside the current one in the
#                per-process run (e.g. the build before a change)
#   KEEP_GOING=1 time even when Quarvel's output fails the check
#   NO_INSTALL=1 never call apt-get; missing peers are skipped
#   SEED         generator seed                              (default 42)
#   INPROC_RUNS  timed runs of each command of (d) on the small messages
#                (default 3, no warm-up; the mixed set takes RUNS and PEER_RUNS;
#                GMime takes the library's number of runs)
#   INPROC_OUT   parent directory of (d)'s output directories (default BENCH_DIR/out;
#                /dev/shm/quarvel-bench puts every output of (d) on tmpfs, where the
#                file system costs little and the unpackers' own work shows)
#   INPROC_CPU   the core every command of (d) is pinned to (default the least busy
#                core when (d) begins)
#   SHARDS       shards of the mailbox in (e)                (default 16)
#   SHARD_JOBS   the N of xargs -P N in (e)                  (default "1 2 4 8")
#   SHARD_RUNS   timed runs of each command at each N of (e) (default 5, after 1 warm-up)
#   SHARD_CPUS   cores for (e), comma-separated, the first N used at each N
#                (default: the N least busy cores, picked anew for each N)
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
work=${BENCH_DIR:-/tmp/quarvel-bench}
mix_size=${MIX_SIZE:-${SIZE:-1GiB}}
big_size=${BIG_SIZE:-${SIZE:-512MiB}}
if [ -n "${SIZE:-}" ]; then small_count=${SMALL_COUNT:-10000}; else small_count=${SMALL_COUNT:-100000}; fi
workloads=${WORKLOADS:-a b c d e}
runs=${RUNS:-10}
peer_runs=${PEER_RUNS:-3}
small_runs=${SMALL_RUNS:-2}
per_process=${PER_PROCESS:-5000}
pin_cpu=${PIN_CPU:-$(($(nproc) - 1))}
baseline_bin=${BASELINE_BIN:-}
seed=${SEED:-42}
inproc_runs=${INPROC_RUNS:-3}
inproc_out=${INPROC_OUT:-}
inproc_cpu=${INPROC_CPU:-}
shard_count=${SHARDS:-16}
shard_jobs=${SHARD_JOBS:-1 2 4 8}
shard_runs=${SHARD_RUNS:-5}
shard_cpus=${SHARD_CPUS:-}

case "$work" in
"$repo" | "$repo"/*)
  echo "BENCH_DIR must lie outside the repository" >&2
  exit 2
  ;;
esac
if [ -n "$inproc_out" ]; then
  mkdir -p "$inproc_out"
  inproc_out=$(cd "$inproc_out" && pwd)
  case "$inproc_out" in
  "$repo" | "$repo"/*)
    echo "INPROC_OUT must lie outside the repository" >&2
    exit 2
    ;;
  esac
fi

say() { printf '\n== %s\n' "$*"; }

# ---------------------------------------------------------------- tools
apt_updated=0
apt_install() { # package...: 0 when installed
  [ "${NO_INSTALL:-0}" = 1 ] && return 1
  local sudo=
  if [ "$(id -u)" != 0 ]; then
    command -v sudo >/dev/null || return 1
    sudo=sudo
  fi
  if [ $apt_updated = 0 ]; then
    $sudo apt-get update -qq >/dev/null 2>&1 || true
    apt_updated=1
  fi
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "$@" >/dev/null 2>&1
}
have() { # test command; package: 0 when the tool is there (installed if need be)
  local test=$1 pkg=$2
  eval "$test" >/dev/null 2>&1 && return 0
  echo "installing $pkg ..."
  apt_install "$pkg" && eval "$test" >/dev/null 2>&1
}

have "command -v hyperfine" hyperfine || { echo "hyperfine is needed and cannot be installed" >&2; exit 2; }
have "test -x /usr/bin/time" time || { echo "/usr/bin/time (package time) is needed" >&2; exit 2; }
have "command -v python3" python3 || { echo "python3 is needed" >&2; exit 2; }
peers=""
if have "command -v munpack" mpack; then peers="$peers munpack"; else echo "skipped: munpack (package mpack cannot be had)"; fi
if have "command -v reformime" maildrop; then peers="$peers reformime"; else echo "skipped: reformime (package maildrop cannot be had)"; fi
if have "perl -MMIME::Parser -e1" libmime-tools-perl; then peers="$peers mimetools"; else echo "skipped: MIME::Parser (package libmime-tools-perl cannot be had)"; fi
has_node=0
if have "command -v node" nodejs; then has_node=1; else echo "skipped: node base64 floor (package nodejs cannot be had)"; fi
has_pyemail=0
if python3 -c 'import email.parser, email.policy' >/dev/null 2>&1; then has_pyemail=1; else echo "skipped: Python's email package (python3 cannot import it)"; fi
has_peer() { case " $peers " in *" $1 "*) return 0 ;; esac; return 1; }

# ---------------------------------------------------------------- build
say "release build"
(cd "$repo" && cmake --preset release >/dev/null && cmake --build --preset release | tail -1)
# The timed binary is a copy, so that a rebuild during the run cannot swap it.
mkdir -p "$work/bin"
cp "$repo/build/release/quarvel" "$work/bin/quarvel"
bin="$work/bin/quarvel"
"$bin" -V || true
# (d) runs the library in one process: inprocess_bench, and GMime's gmime_peer
# beside it, from the bench build; (b) runs inprocess_bench's streaming sink;
# (a) and (d) time files_floor, the system calls of the run with no parsing.
inproc_bin=""
gmime_bin=""
floor_bin=""
if [[ " $workloads " == *" d "* || " $workloads " == *" b "* || " $workloads " == *" a "* ]]; then
  have "pkg-config --exists benchmark" libbenchmark-dev || echo "skipped: the bench build needs libbenchmark-dev"
  have "pkg-config --exists gmime-3.0" libgmime-3.0-dev || echo "skipped: gmime_peer (package libgmime-3.0-dev cannot be had)"
  say "bench build (inprocess_bench, files_floor, gmime_peer)"
  if (cd "$repo" && cmake --preset bench >/dev/null && cmake --build --preset bench --target inprocess_bench | tail -1); then
    cp "$repo/build/bench/bench/inprocess_bench" "$work/bin/inprocess_bench"
    inproc_bin="$work/bin/inprocess_bench"
    if (cd "$repo" && cmake --build --preset bench --target files_floor >/dev/null); then
      cp "$repo/build/bench/bench/files_floor" "$work/bin/files_floor"
      floor_bin="$work/bin/files_floor"
    fi
    if (cd "$repo" && cmake --build --preset bench --target gmime_peer >/dev/null 2>&1); then
      cp "$repo/build/bench/bench/gmime_peer" "$work/bin/gmime_peer"
      gmime_bin="$work/bin/gmime_peer"
    fi
  else
    echo "the bench build failed: (d) and the streaming sink of (b) are skipped"
  fi
fi

# ---------------------------------------------------------------- data
mkdir -p "$work"
# Results live in one directory per workload; a run replaces the directories
# of the workloads it runs and keeps the others, so the report covers both.
results_root="$work/results"
mkdir -p "$results_root"
rm -f "$results_root/failures.txt"
out="$work/out"
start_workload() { # a|b|c: fresh result directory for the workload
  results="$results_root/$1"
  rm -rf "$results"
  mkdir -p "$results"
  registry="$results/registry.tsv"
  : >"$registry"
}

generate() { # dir mode args...: runs the generator unless dir holds the same set
  local dir=$1
  shift
  local stamp
  stamp="$* $(sha256sum "$repo/bench/make_mail.py" | cut -c1-16)"
  if [ -f "$dir/.stamp" ] && [ "$(cat "$dir/.stamp")" = "$stamp" ]; then
    return 0
  fi
  rm -rf "$dir"
  mkdir -p "$dir"
  python3 "$repo/bench/make_mail.py" "$@"
  echo "$stamp" >"$dir/.stamp"
}
mix="$work/mix-$mix_size"
big="$work/big-$big_size"
small="$work/small-$small_count"
manifest_value() { # manifest key
  python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$1" "$2"
}

# ---------------------------------------------------------------- timing
# time_cmd workload kind name input_bytes runs warmup prepare command
# Times the command at once with hyperfine, or, between interleave_start and
# interleave_run, queues it: interleave_run then times every queued command
# in turn, round after round (bench/interleave.py), so that load from
# elsewhere on the machine falls on all of them alike instead of on whichever
# ran during it. The commands whose ratios make the targets are timed so.
queue=""
queue_each=""
queued=()
time_cmd() {
  local workload=$1 kind=$2 name=$3 bytes=$4 n=$5 warm=$6 prepare=$7 cmd=$8
  local json="$results/$workload-$(echo "$name" | tr -c 'A-Za-z0-9_\n-' _).json"
  rm -f "$json"
  if [ -n "$queue" ]; then
    printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "$n" "$warm" "$prepare" "$cmd" "$json" >>"$queue"
    queued+=("$workload"$'\t'"$kind"$'\t'"$name"$'\t'"$bytes"$'\t'"$json")
    return 0
  fi
  echo "-- $workload $kind $name   (load $(cut -d' ' -f1-3 /proc/loadavg))"
  if ! hyperfine --style basic --runs "$n" --warmup "$warm" --prepare "$prepare" \
    --command-name "$name" --export-json "$json" "$cmd"; then
    echo "   $name failed; left out of the results"
    return 0
  fi
  printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$workload" "$kind" "$name" "$bytes" "$json" \
    "$(cut -d' ' -f1-3 /proc/loadavg)" >>"$registry"
}
interleave_start() { # name [command run before each prepare, such as a clean-up]
  queue="$results/interleave-$1.tsv"
  queue_each=${2:-}
  : >"$queue"
  queued=()
}
interleave_run() {
  local load q
  load="$(cut -d' ' -f1-3 /proc/loadavg)"
  echo "-- ${#queued[@]} commands in turn   (load $load)"
  python3 "$repo/bench/interleave.py" --each "$queue_each" "$queue"
  for q in "${queued[@]}"; do
    [ -f "${q##*$'\t'}" ] && printf '%s\t%s\n' "$q" "$load" >>"$registry"
  done
  queue=""
  queued=()
}
peak_rss() { # workload command...: peak resident set size in KiB
  local workload=$1
  shift
  /usr/bin/time -f %M -o "$results/peak-$workload.txt" "$@" >/dev/null
  echo "   peak RSS of Quarvel on ($workload): $(cat "$results/peak-$workload.txt") KiB"
}
check() { # what manifest outdir args...: Quarvel's output against the manifest
  local what=$1
  shift
  if python3 "$repo/bench/check_output.py" "$@" | tee "$results/check-$what.txt"; then
    return 0
  fi
  echo "CHECK FAILED: Quarvel's output for $what does not match the manifest"
  echo "check-$what failed" >>"$results_root/failures.txt"
  [ "${KEEP_GOING:-0}" = 1 ] || exit 1
}
peer_coverage() { # what manifest outdir args...: how much of the manifest a peer wrote
  local what=$1
  shift
  python3 "$repo/bench/check_output.py" --max-report 0 "$@" >"$results/coverage-$what.txt" || true
  sed -n 's/^/   /;2,3p' "$results/coverage-$what.txt"
}
sync_prepare="sync"
# Every timed run starts with its input in the page cache: on this kind of
# machine cached pages of a file read minutes ago are sometimes gone, and a
# run that reads part of its input from disk measures the disk.
in_cache() { # file...: a prepare command that reads the files once
  printf 'cat %s >/dev/null' "$*"
}

# Section lists for reformime: the leaves of the structure it prints itself.
reformime_sections() { # eml-file
  reformime <"$1" | awk '{ s[NR] = $0 }
    END { for (i = 1; i <= NR; i++) {
            if (i < NR && index(s[i + 1], s[i] ".") == 1) continue
            printf "%s%s", (n++ ? "," : ""), s[i] }
          print "" }'
}

# ---------------------------------------------------------------- (a)
if [[ " $workloads " == *" a "* ]]; then
  say "(a) mixed mailbox of $mix_size"
  start_workload a
  generate "$mix" mix "$mix" --size "$mix_size" --seed "$seed"
  man="$mix/mix.manifest.json"
  mbox_bytes=$(manifest_value "$man" mbox_bytes)
  eml_bytes=$(manifest_value "$man" eml_bytes)
  decoded=$(manifest_value "$man" decoded_bytes)
  echo "$(manifest_value "$man" n) messages, $(manifest_value "$man" attachments) attachments, $mbox_bytes bytes of mbox, $decoded bytes decoded"
  (cd "$mix/eml" && ls) >"$mix/eml.list"
  sed "s|^|$mix/eml/|" "$mix/eml.list" >"$mix/eml.paths"

  rm -rf "$out/a"
  mkdir -p "$out/a"
  "$bin" --mailbox -i "$mix/mix.mbox" -d "$out/a/q" >"$results/quarvel-a.log" 2>&1 || echo "   Quarvel exit status $?"
  check a "$man" "$out/a/q" --form mbox
  # The files the checked run wrote, for the system calls' floor below.
  find "$out/a/q" -mindepth 1 -maxdepth 1 -type f -printf '0\t%f\t%s\n' >"$results/plan-a.tsv"
  peak_rss a "$bin" --mailbox -i "$mix/mix.mbox" -d "$out/a/rss"
  rm -rf "$out/a/rss"

  echo "$decoded" >"$results/a.decoded"
  printf '%s\t%s\t%s\t%s\n' "$(manifest_value "$man" n)" "$(manifest_value "$man" attachments)" "$mbox_bytes" "$decoded" >"$results/a.info"
  # Quarvel, the floors and the peers in turn, each run from an output
  # directory with nothing of the others' in it.
  interleave_start a "rm -rf $out/a/q $out/a/f $out/a/m $out/a/r $out/a/p $out/a/dd.bin"
  time_cmd a quarvel "quarvel --mailbox" "$mbox_bytes" "$runs" 1 "rm -rf $out/a/q; $sync_prepare; $(in_cache "$mix/mix.mbox")" \
    "$bin --mailbox -i $mix/mix.mbox -d $out/a/q >/dev/null"
  time_cmd a floor "cat (read)" "$mbox_bytes" "$runs" 1 "$(in_cache "$mix/mix.mbox")" "cat $mix/mix.mbox >/dev/null"
  time_cmd a floor "dd (write)" "$mbox_bytes" "$runs" 1 "rm -f $out/a/dd.bin; $sync_prepare" \
    "dd if=/dev/zero of=$out/a/dd.bin bs=1M count=$decoded iflag=count_bytes status=none"
  rm -f "$out/a/dd.bin"
  if [ -n "$floor_bin" ]; then
    # The same files in one directory, written with no parsing, the mailbox
    # read whole: the system calls of the run alone.
    echo "$mix/mix.mbox" >"$results/a.list"
    time_cmd a syscalls "the same files, no parsing (files_floor)" "$mbox_bytes" "$runs" 1 \
      "rm -rf $out/a/f; $sync_prepare; $(in_cache "$mix/mix.mbox")" \
      "$floor_bin $results/plan-a.tsv $out/a/f $results/a.list >/dev/null"
    rm -rf "$out/a/f"
  fi

  warm_eml="xargs -a $mix/eml.paths cat >/dev/null"
  if has_peer munpack; then
    prep="rm -rf $out/a/m && mkdir -p $out/a/m && cd $out/a/m && xargs mkdir <$mix/eml.list; $sync_prepare; $warm_eml"
    cat >"$results/munpack-a.sh" <<EOF
while read -r f; do munpack -q -t -C "$out/a/m/\$f" "$mix/eml/\$f" >/dev/null || exit 1; done <"$mix/eml.list"
EOF
    bash -c "$prep" && bash "$results/munpack-a.sh" && peer_coverage munpack-a "$man" "$out/a/m"
    time_cmd a peer "munpack (1 process per message)" "$eml_bytes" "$peer_runs" 1 "$prep" "bash $results/munpack-a.sh"
  fi
  if has_peer reformime; then
    while read -r f; do printf '%s %s\n' "$f" "$(reformime_sections "$mix/eml/$f")"; done <"$mix/eml.list" >"$mix/reformime.sections"
    prep="rm -rf $out/a/r && mkdir -p $out/a/r; $sync_prepare; $warm_eml"
    cat >"$results/reformime-a.sh" <<EOF
while read -r f s; do reformime -x"$out/a/r/\$f-" -s "\$s" <"$mix/eml/\$f" || exit 1; done <"$mix/reformime.sections"
EOF
    bash -c "$prep" && bash "$results/reformime-a.sh" && peer_coverage reformime-a "$man" "$out/a/r"
    time_cmd a peer "reformime -x -s (1 process per message)" "$eml_bytes" "$peer_runs" 1 "$prep" "bash $results/reformime-a.sh"
  fi
  if has_peer mimetools; then
    prep="rm -rf $out/a/p && mkdir -p $out/a/p; $sync_prepare; $warm_eml"
    cmd="xargs -a $mix/eml.paths perl $repo/bench/mimetools_unpack.pl $out/a/p"
    bash -c "$prep" && bash -c "$cmd" && peer_coverage mimetools-a "$man" "$out/a/p"
    time_cmd a peer "MIME::Parser (1 process)" "$eml_bytes" "$peer_runs" 1 "$prep" "$cmd"
  fi
  interleave_run
  rm -rf "$out/a"
fi

# ---------------------------------------------------------------- (b)
if [[ " $workloads " == *" b "* ]]; then
  say "(b) one mail with a $big_size base64 attachment"
  start_workload b
  generate "$big" big "$big" --size "$big_size" --seed "$seed"
  man="$big/big.manifest.json"
  mail_bytes=$(manifest_value "$man" eml_bytes)
  decoded=$(manifest_value "$man" attachment_bytes)
  echo "$mail_bytes bytes of mail, $decoded bytes of attachment"
  printf '1\t1\t%s\t%s\n' "$mail_bytes" "$decoded" >"$results/b.info"

  rm -rf "$out/b"
  mkdir -p "$out/b"
  "$bin" -i "$big/big.eml" -d "$out/b/q" >"$results/quarvel-b.log" 2>&1 || echo "   Quarvel exit status $?"
  check b "$man" "$out/b/q"
  peak_rss b "$bin" -i "$big/big.eml" -d "$out/b/rss"
  rm -rf "$out/b/rss"

  time_cmd b quarvel "quarvel" "$mail_bytes" "$runs" 1 "rm -rf $out/b/q; $sync_prepare; $(in_cache "$big/big.eml")" \
    "$bin -i $big/big.eml -d $out/b/q >/dev/null"
  time_cmd b floor "cat (read)" "$mail_bytes" "$runs" 1 "$(in_cache "$big/big.eml")" "cat $big/big.eml >/dev/null"
  time_cmd b floor "dd (write)" "$mail_bytes" "$runs" 1 "rm -f $out/b/dd.bin; $sync_prepare" \
    "dd if=/dev/zero of=$out/b/dd.bin bs=1M count=$decoded iflag=count_bytes status=none"
  time_cmd b decode-floor "base64 -d (coreutils)" "$mail_bytes" "$runs" 1 "rm -f $out/b/b64.bin; $sync_prepare; $(in_cache "$big/big.b64")" \
    "base64 -d $big/big.b64 >$out/b/b64.bin"
  if [ $has_node = 1 ]; then
    time_cmd b decode-floor "node Buffer base64" "$mail_bytes" "$runs" 1 "rm -f $out/b/node.bin; $sync_prepare; $(in_cache "$big/big.b64")" \
      "node $repo/bench/b64_floor.js $big/big.b64 $out/b/node.bin"
  fi
  rm -f "$out/b/"*.bin
  # The library into a streaming sink: the attachment's bytes go to the sink,
  # and only the start the unpacker reads back to its staging directory. It
  # must receive the attachment's bytes and leave nothing behind.
  if [ -n "$inproc_bin" ]; then
    echo "$big/big.eml" >"$big/big.paths"
    "$inproc_bin" --stream --write-out "$out/b/t-files" "$out/b/t" "$big/big.paths" | tee "$results/stream-b.txt"
    check b-stream "$man" "$out/b/t-files/0"
    rm -rf "$out/b/t-files"
    if [ -n "$(find "$out/b/t" -mindepth 1 -type f)" ]; then
      echo "CHECK FAILED: the streaming sink left files in its staging directory"
      echo "check-b-stream failed" >>"$results_root/failures.txt"
      [ "${KEEP_GOING:-0}" = 1 ] || exit 1
    fi
    time_cmd b stream "library, into a streaming sink" "$mail_bytes" "$runs" 1 "rm -rf $out/b/t; $(in_cache "$big/big.eml")" \
      "$inproc_bin --stream $out/b/t $big/big.paths >/dev/null"
  fi
  if has_peer munpack; then
    prep="rm -rf $out/b/m && mkdir -p $out/b/m; $sync_prepare; $(in_cache "$big/big.eml")"
    cmd="munpack -q -t -C $out/b/m $big/big.eml >/dev/null"
    bash -c "$prep" && bash -c "$cmd" && peer_coverage munpack-b "$man" "$out/b/m"
    time_cmd b peer "munpack" "$mail_bytes" "$peer_runs" 1 "$prep" "$cmd"
  fi
  if has_peer reformime; then
    s=$(reformime_sections "$big/big.eml")
    prep="rm -rf $out/b/r && mkdir -p $out/b/r; $sync_prepare; $(in_cache "$big/big.eml")"
    cmd="reformime -x$out/b/r/ -s $s <$big/big.eml"
    bash -c "$prep" && bash -c "$cmd" && peer_coverage reformime-b "$man" "$out/b/r"
    time_cmd b peer "reformime -x -s" "$mail_bytes" "$peer_runs" 1 "$prep" "$cmd"
  fi
  if has_peer mimetools; then
    prep="rm -rf $out/b/p && mkdir -p $out/b/p; $sync_prepare; $(in_cache "$big/big.eml")"
    cmd="perl $repo/bench/mimetools_unpack.pl $out/b/p $big/big.eml"
    bash -c "$prep" && bash -c "$cmd" && peer_coverage mimetools-b "$man" "$out/b/p"
    time_cmd b peer "MIME::Parser" "$mail_bytes" "$peer_runs" 1 "$prep" "$cmd"
  fi
  rm -rf "$out/b"
fi

# ---------------------------------------------------------------- (c)
if [[ " $workloads " == *" c "* ]]; then
  say "(c) $small_count messages of 2 KiB, one process per message"
  start_workload c
  generate "$small" small "$small" --count "$small_count" --seed "$seed"
  man="$small/small.manifest.json"
  bytes=$(manifest_value "$man" eml_bytes)
  list="$small/small.list"
  printf '%s\t%s\t%s\t%s\n' "$small_count" "$small_count" "$bytes" "$(manifest_value "$man" decoded_bytes)" >"$results/c.info"

  rm -rf "$out/c"
  mkdir -p "$out/c/check"
  head -n 1000 "$list" | xargs -I{} "$bin" -i "$small/small/{}" -d "$out/c/check/{}" >/dev/null
  check c "$man" "$out/c/check" --first 1000
  rm -rf "$out/c/check"

  warm_small="cd $small/small && xargs -a $list cat >/dev/null"
  time_cmd c quarvel "quarvel" "$bytes" "$small_runs" 0 "rm -rf $out/c/q && mkdir -p $out/c/q; $sync_prepare; $warm_small" \
    "xargs -a $list -I{} $bin -i $small/small/{} -d $out/c/q/{} >/dev/null"
  time_cmd c floor "cat" "$bytes" "$small_runs" 0 "$warm_small" \
    "xargs -a $list -I{} cat $small/small/{} >/dev/null"
  if has_peer munpack; then
    prep="rm -rf $out/c/m && mkdir -p $out/c/m && cd $out/c/m && xargs mkdir <$list; $sync_prepare; $warm_small"
    time_cmd c peer "munpack" "$bytes" "$small_runs" 0 "$prep" \
      "xargs -a $list -I{} munpack -q -t -C $out/c/m/{} $small/small/{} >/dev/null"
  fi
  rm -rf "$out/c"

  # The cost of one process per mail, measured per process: every command once
  # per mail, in turn, pinned to one core, so that load from elsewhere falls on
  # all of them alike (the medians are what bench/README.md reports).
  if [ "$per_process" -gt 0 ]; then
    n=$((per_process < small_count ? per_process : small_count))
    echo "-- c per-process: $n mails, one process each, on core $pin_cpu   (load $(cut -d' ' -f1-3 /proc/loadavg))"
    commands=("quarvel=$bin -i {mail} -d {out}")
    if [ -n "$baseline_bin" ]; then
      cp "$baseline_bin" "$work/bin/quarvel-baseline"
      commands+=("baseline=$work/bin/quarvel-baseline -i {mail} -d {out}")
    fi
    if has_peer munpack; then commands+=("munpack+mkdir=munpack -q -t -C {out} {mail}"); fi
    commands+=("cat=cat {mail}")
    bash -c "$warm_small"
    rm -rf "$out/c"
    taskset -c "$pin_cpu" python3 "$repo/bench/per_process.py" --mails "$small/small" --list "$list" \
      --out "$out/c" --json "$results/per-process.json" --count "$n" "${commands[@]}" ||
      echo "   a per-process run failed (see the failed column)"
    rm -rf "$out/c"
  fi
fi

# ---------------------------------------------------------------- (d)
# One process for many messages, each into a directory of its own: the library
# (inprocess_bench), the library into a sink after each run and into a
# streaming sink (nothing written to the output; the unpacker still reads its
# own files again from a staging directory that it empties), GMime, MIME::Parser, Python's email package, and cat of the same
# files as the floor. Every output directory, the sink's staging directory
# included, lies under $dout (INPROC_OUT), and every command runs pinned to the
# one core $inproc_cpu.
# One of the library's sinks (kind: sink or stream, the inprocess_bench option)
# run on $paths, its staging under $dout/sub: what it received against want,
# and, written out, against the generator's manifest.
sink_check() { # set kind sub want manifest
  local set=$1 kind=$2 sub=$3 want=$4 man=$5 got w="d-$1"
  /usr/bin/time -f %M -o "$results/peak-$set-$kind.txt" taskset -c "$inproc_cpu" \
    "$inproc_bin" "--$kind" "$dout/$sub" "$paths" | tee "$results/$kind-$set.txt"
  got="$(awk '{ for (i = 1; i < NF; i++) { if ($i == "files") f = $(i + 1); if ($i == "sink_bytes") b = $(i + 1) } }
    END { printf "files %s bytes %s", f, b }' "$results/$kind-$set.txt") left $(find "$dout/$sub" -mindepth 1 | wc -l)"
  echo "$kind: $got; into directories: $want" | tee "$results/check-$w-$kind.txt"
  if [ "$got" != "$want" ]; then
    echo "CHECK FAILED: the $kind did not receive what the run into directories wrote ($set)"
    echo "check-$w-$kind failed" >>"$results_root/failures.txt"
    [ "${KEEP_GOING:-0}" = 1 ] || exit 1
  fi
  taskset -c "$inproc_cpu" "$inproc_bin" "--$kind" --write-out "$dout/$sub-files" "$dout/$sub" "$paths" >/dev/null
  check "$w-$kind" "$man" "$dout/$sub-files"
  rm -rf "$dout/$sub-files"
}
inproc_set() { # set manifest paths-file input-bytes messages runs warm-up peer-runs
  local set=$1 man=$2 paths=$3 bytes=$4 n=$5 runs=$6 warm=$7 peer_n=$8
  local w="d-$set" warm_in="xargs -a $paths cat >/dev/null" pin="taskset -c $inproc_cpu"
  printf '%s\t%s\n' "$n" "$bytes" >"$results/$w.info"
  rm -rf "$dout"
  mkdir -p "$dout"
  /usr/bin/time -f %M -o "$results/peak-$set-quarvel.txt" $pin "$inproc_bin" "$dout/q" "$paths" | tee "$results/inproc-$set.txt"
  check "$w" "$man" "$dout/q"
  # The files the run wrote, per message, for the system calls' floor.
  find "$dout/q" -mindepth 2 -maxdepth 2 -type f -printf '%P\t%s\n' |
    awk -F'\t' '{ i = index($1, "/"); printf "%s\t%s\t%s\n", substr($1, 1, i - 1), substr($1, i + 1), $2 }' \
    >"$results/plan-$set.tsv"
  # The sinks must see every file and every byte that the run into directories
  # wrote, and leave nothing behind.
  local want
  want="files $(find "$dout/q" -type f | wc -l) bytes $(find "$dout/q" -type f -printf '%s\n' | awk '{ s += $1 } END { printf "%d", s }') left 0"
  sink_check "$set" sink s "$want" "$man"
  sink_check "$set" stream t "$want" "$man"
  rm -rf "$dout/q" "$dout/s" "$dout/t" "$dout/f"
  if [ -n "$gmime_bin" ]; then
    /usr/bin/time -f %M -o "$results/peak-$set-gmime.txt" $pin "$gmime_bin" "$dout/g" "$paths" >/dev/null
    peer_coverage "gmime-$set" "$man" "$dout/g"
    rm -rf "$dout/g"
  fi
  if has_peer mimetools; then
    mkdir -p "$dout/p"
    /usr/bin/time -f %M -o "$results/peak-$set-mimetools.txt" \
      $pin xargs -a "$paths" perl "$repo/bench/mimetools_unpack.pl" "$dout/p" 2>/dev/null || true
    peer_coverage "mimetools-$set" "$man" "$dout/p"
    rm -rf "$dout/p"
  fi
  if [ $has_pyemail = 1 ]; then
    /usr/bin/time -f %M -o "$results/peak-$set-pyemail.txt" \
      $pin python3 "$repo/bench/pyemail_unpack.py" "$dout/y" "$paths" >"$results/pyemail-$set.txt" ||
      echo "   pyemail_unpack.py: exit status $? (see $results/pyemail-$set.txt)"
    peer_coverage "pyemail-$set" "$man" "$dout/y"
    rm -rf "$dout/y"
  fi

  # The library, its floors and GMime in turn, round after round, with the
  # same number of runs each (GMime is the peer of the targets), each run from
  # an output directory with nothing of the others' in it; the slower peers
  # after them.
  interleave_start "$w" "rm -rf $dout/q $dout/s $dout/t $dout/f $dout/g"
  time_cmd "$w" quarvel "library, into directories" "$bytes" "$runs" "$warm" "rm -rf $dout/q; $sync_prepare; $warm_in" \
    "$pin $inproc_bin $dout/q $paths >/dev/null"
  time_cmd "$w" sink "library, into a sink" "$bytes" "$runs" "$warm" "rm -rf $dout/s; $sync_prepare; $warm_in" \
    "$pin $inproc_bin --sink $dout/s $paths >/dev/null"
  time_cmd "$w" stream "library, into a streaming sink" "$bytes" "$runs" "$warm" "rm -rf $dout/t; $sync_prepare; $warm_in" \
    "$pin $inproc_bin --stream $dout/t $paths >/dev/null"
  time_cmd "$w" floor "cat" "$bytes" "$runs" "$warm" "$warm_in" "$pin xargs -a $paths cat >/dev/null"
  if [ -n "$floor_bin" ]; then
    time_cmd "$w" syscalls "the same files, no parsing (files_floor)" "$bytes" "$runs" "$warm" \
      "rm -rf $dout/f; $sync_prepare; $warm_in" "$pin $floor_bin $results/plan-$set.tsv $dout/f $paths >/dev/null"
  fi
  if [ -n "$gmime_bin" ]; then
    time_cmd "$w" peer "GMime (gmime_peer)" "$bytes" "$runs" "$warm" "rm -rf $dout/g; $sync_prepare; $warm_in" \
      "$pin $gmime_bin $dout/g $paths >/dev/null"
  fi
  interleave_run
  if has_peer mimetools; then
    time_cmd "$w" peer "MIME::Parser (1 process)" "$bytes" "$peer_n" "$warm" \
      "rm -rf $dout/p && mkdir -p $dout/p; $sync_prepare; $warm_in" \
      "$pin xargs -a $paths perl $repo/bench/mimetools_unpack.pl $dout/p 2>/dev/null"
  fi
  if [ $has_pyemail = 1 ]; then
    time_cmd "$w" peer "Python email (1 process)" "$bytes" "$peer_n" "$warm" "rm -rf $dout/y; $sync_prepare; $warm_in" \
      "$pin python3 $repo/bench/pyemail_unpack.py $dout/y $paths >/dev/null"
  fi
  rm -rf "$dout"
}
if [[ " $workloads " == *" d "* ]] && [ -n "$inproc_bin" ]; then
  say "(d) in one process: $small_count messages of 2 KiB, and the $mix_size mixed set as .eml files"
  start_workload d
  dout="${inproc_out:-$out}/d"
  mkdir -p "$dout"
  if [ -z "$inproc_cpu" ]; then
    inproc_cpu=$(python3 -B -c 'import sys; sys.path.insert(0, sys.argv[1]); import shards; print(shards.idle_cpus(1)[0][0])' "$repo/bench")
  fi
  printf 'outputs under %s (%s), pinned to core %s, %s\n' "$dout" "$(findmnt -n -o FSTYPE -T "$dout" 2>/dev/null || stat -f -c %T "$dout")" "$inproc_cpu" \
    "$(python3 --version 2>&1)" | tee "$results/d.where"
  generate "$small" small "$small" --count "$small_count" --seed "$seed"
  sed "s|^|$small/small/|" "$small/small.list" >"$small/small.paths"
  inproc_set small "$small/small.manifest.json" "$small/small.paths" \
    "$(manifest_value "$small/small.manifest.json" eml_bytes)" "$small_count" "$inproc_runs" 0 "$peer_runs"
  generate "$mix" mix "$mix" --size "$mix_size" --seed "$seed"
  (cd "$mix/eml" && ls) | sed "s|^|$mix/eml/|" >"$mix/eml.paths"
  inproc_set mix "$mix/mix.manifest.json" "$mix/eml.paths" \
    "$(manifest_value "$mix/mix.manifest.json" eml_bytes)" "$(manifest_value "$mix/mix.manifest.json" n)" \
    "$runs" 1 "$peer_runs"
fi

# ---------------------------------------------------------------- (e)
# The mailbox of (a) in shards, unpacked N at a time by xargs -P N on N idle
# cores, against cat + dd of the same shards on the same cores.
if [[ " $workloads " == *" e "* ]]; then
  say "(e) the $mix_size mailbox in $shard_count shards, xargs -P N for N in $shard_jobs"
  start_workload e
  generate "$mix" mix "$mix" --size "$mix_size" --seed "$seed"
  man="$mix/mix.manifest.json"
  shards="$work/shards-$mix_size-$shard_count"
  stamp="$(cat "$mix/.stamp") $shard_count $(sha256sum "$repo/bench/shards.py" | cut -c1-16)"
  if ! [ -f "$shards/.stamp" ] || [ "$(cat "$shards/.stamp")" != "$stamp" ]; then
    rm -rf "$shards"
    python3 "$repo/bench/shards.py" split "$mix/mix.mbox" "$man" "$shards" --shards "$shard_count"
    echo "$stamp" >"$shards/.stamp"
  fi
  cp "$shards/shards.tsv" "$results/shards.tsv"
  rm -rf "$out/e"
  mkdir -p "$out/e/check"
  cut -f1 "$shards/shards.tsv" | xargs -P 4 -I{} "$bin" --mailbox -i "$shards/{}.mbox" -d "$out/e/check/{}" >/dev/null ||
    echo "   Quarvel exit status $? on a shard"
  check e "$man" "$out/e/check" --form mbox
  rm -rf "$out/e"
  cpus_arg=()
  [ -n "$shard_cpus" ] && cpus_arg=(--cpus "$shard_cpus")
  echo "-- e shards   (load $(cut -d' ' -f1-3 /proc/loadavg))"
  python3 "$repo/bench/shards.py" time --bin "$bin" --shards-dir "$shards" --out "$out/e" \
    --json "$results/shards.json" --jobs "$(echo $shard_jobs | tr ' ' ,)" --runs "$shard_runs" "${cpus_arg[@]}" ||
    { echo "CHECK FAILED: a run of (e) failed"; echo "e run failed" >>"$results_root/failures.txt"; }
  rm -rf "$out/e"
fi

# ---------------------------------------------------------------- report
say "results (load at the end: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores)"
python3 "$repo/bench/report.py" "$results_root" | tee "$results_root/summary.txt"
if [ -s "$results_root/failures.txt" ]; then
  echo "check failures:"
  cat "$results_root/failures.txt"
  exit 1
fi
