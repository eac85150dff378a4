#!/usr/bin/env bash
# Unpack throughput and peak memory of the release binary on generated mail.
#   bench/run_unpack.sh [BIG_MIB] [MBOX_MIB]      (defaults 512 and 256)
set -euo pipefail
cd "$(dirname "$0")/.."
big_mib=${1:-512}
mbox_mib=${2:-256}
work=${BENCH_DIR:-/tmp/quarvel-bench}
mkdir -p "$work"

cmake --preset release >/dev/null
cmake --build --preset release >/dev/null
bin=build/release/quarvel

[ -f "$work/big-$big_mib.eml" ] || python3 bench/make_mail.py big "$work/big-$big_mib.eml" "$big_mib"
[ -f "$work/mix-$mbox_mib.mbox" ] || python3 bench/make_mail.py mbox "$work/mix-$mbox_mib.mbox" "$mbox_mib"

measure() {
  local name=$1 input=$2; shift 2
  rm -rf "$work/out"
  local size start end
  size=$(stat -c %s "$input")
  cat "$input" >/dev/null
  start=$(date +%s.%N)
  /usr/bin/time -f "%M" -o "$work/rss" "$bin" -i "$input" -d "$work/out" "$@" >/dev/null
  end=$(date +%s.%N)
  python3 - "$name" "$size" "$start" "$end" "$(cat "$work/rss")" <<'PY'
import sys
name, size, start, end, rss = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4]), int(sys.argv[5])
secs = end - start
print("%-28s %8.1f MB in %6.2f s = %7.1f MB/s, peak RSS %6.1f MiB" % (name, size / 1e6, secs, size / 1e6 / secs, rss / 1024))
PY
}

measure "big base64 attachment" "$work/big-$big_mib.eml"
measure "mixed mailbox (--mailbox)" "$work/mix-$mbox_mib.mbox" --mailbox
rm -rf "$work/out"
