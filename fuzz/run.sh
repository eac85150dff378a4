#!/usr/bin/env bash
# Builds the libFuzzer targets and runs them.
#   fuzz/run.sh --ci            each target a few seconds on its seeds and regressions
#   fuzz/run.sh TARGET SECONDS  one campaign; new corpus entries go to fuzz/corpus-work/TARGET
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz >/dev/null
bin=build/fuzz/fuzz

run_target() {
  mkdir -p "fuzz/seeds/$1" "fuzz/regressions/$1"
  local target=$1 seconds=$2 work=$3
  mkdir -p "$work"
  # A library input runs three times, and the rest of it repeated into a large
  # attachment can make tens of thousands of files: slow, not stuck.
  local timeout=5
  [ "$target" = library ] && timeout=120
  "$bin/fuzz_$target" -max_total_time="$seconds" -timeout="$timeout" -rss_limit_mb=2048 \
    -dict=fuzz/mime.dict -print_final_stats=1 \
    "$work" "fuzz/seeds/$target" "fuzz/regressions/$target"
}

targets=(unpack mailbox headers encoded_words tnef uudecode ffget library)
if [ "${1:-}" = "--ci" ]; then
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  for target in "${targets[@]}"; do
    echo "== fuzz $target"
    run_target "$target" 5 "$scratch/$target" 2>&1 | tail -n 3
  done
  exit 0
fi

target=${1:?target}
seconds=${2:-60}
run_target "$target" "$seconds" "fuzz/corpus-work/$target"
