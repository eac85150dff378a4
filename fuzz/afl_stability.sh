#!/usr/bin/env bash
# Builds fuzz targets with AFL++ (afl-clang-fast++, libFuzzer-harness mode:
# the harness's LLVMFuzzerTestOneInput under AFL++'s persistent driver), runs
# afl-fuzz on each for a fixed time and prints the stability it measured: the
# share of coverage-map entries that came out the same on every execution of
# the same input. Below 100% means state left by one input changes how a
# later one is read.
#
#   fuzz/afl_stability.sh [--src DIR] [--build DIR] [--seconds N] [--cpu N]
#                         [--asan] [--random-base] [TARGET...]
#
#   --src DIR      source tree to build (default: this repository); lets an
#                  older checkout be measured with the same script
#   --build DIR    build directory (default: DIR/build/afl, with -asan and
#                  -random appended for those options)
#   --seconds N    afl-fuzz run length per target (default 180)
#   --cpu N        CPU to pin afl-fuzz to with taskset (default 0)
#   --asan         build with AddressSanitizer and UBSan as well
#   --random-base  keep the boundary stack's random hash base (normal builds'
#                  behaviour) instead of the fuzzing builds' fixed one
#   TARGET         fuzz targets (default: unpack mailbox)
#
# Seeds come from fuzz/seeds/TARGET and fuzz/regressions/TARGET of the source
# tree, the dictionary from fuzz/mime.dict. Each run's afl-fuzz output stays
# in BUILD/runs/TARGET (fuzzer_stats, queue, plot_data). After the run, the
# queue it built is passed twice through afl-showmap, each pass in processes
# of its own, and the inputs whose coverage maps differ between the passes
# are counted: the same state leaks seen from outside the fuzzer.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
src=$here
build=
seconds=180
cpu=0
asan=0
fixed_base=1
targets=()
while [ $# -gt 0 ]; do
  case $1 in
    --src) src=$(cd "$2" && pwd); shift 2 ;;
    --build) build=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --cpu) cpu=$2; shift 2 ;;
    --asan) asan=1; shift ;;
    --random-base) fixed_base=0; shift ;;
    -h|--help) sed -n '2,30p' "$0"; exit 0 ;;
    -*) echo "afl_stability.sh: unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done
[ ${#targets[@]} -gt 0 ] || targets=(unpack mailbox)
if [ -z "$build" ]; then
  build=$src/build/afl
  [ $asan = 1 ] && build=$build-asan
  [ $fixed_base = 0 ] && build=$build-random
fi

for tool in afl-clang-fast afl-clang-fast++ afl-fuzz afl-showmap; do
  command -v "$tool" >/dev/null || { echo "afl_stability.sh: $tool not found (tools/install-deps.sh --afl)" >&2; exit 1; }
done

# A fixed boundary-hash base, as in the libFuzzer build: with the random one
# each process probes the boundary table differently.
flags=(-g -O2 -fno-omit-frame-pointer)
[ $fixed_base = 1 ] && flags+=(-DQUARVEL_FUZZ_FIXED_HASH_BASE)
if [ $asan = 1 ]; then
  flags+=(-fsanitize=address,undefined -fno-sanitize-recover=all)
fi

# The library through the project's own CMake build, only with AFL++'s
# compilers; the tests and the normal fuzz build stay off.
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=afl-clang-fast -DCMAKE_CXX_COMPILER=afl-clang-fast++ \
  -DCMAKE_C_FLAGS="${flags[*]}" -DCMAKE_CXX_FLAGS="${flags[*]}" \
  -DQUARVEL_WERROR=ON -DQUARVEL_TESTS=OFF -DQUARVEL_FUZZ=OFF -DQUARVEL_BENCH=OFF >/dev/null
cmake --build "$build" --target quarvel_core -j8 >/dev/null

for target in "${targets[@]}"; do
  # -fsanitize=fuzzer under afl-clang-fast++ links AFL++'s libFuzzer driver.
  AFL_QUIET=1 afl-clang-fast++ -std=c++20 "${flags[@]}" -Wall -Wextra -Wpedantic -Werror \
    -ffile-prefix-map="$src"/= -I"$src/src" -fsanitize=fuzzer \
    "$src/fuzz/fuzz_$target.cpp" "$build/libquarvel_core.a" -ldl -o "$build/afl_$target"
done

for target in "${targets[@]}"; do
  seeds=$build/seeds/$target
  out=$build/runs/$target
  rm -rf "$seeds" "$out"
  mkdir -p "$(dirname "$out")"
  mkdir -p "$seeds"
  for d in "$src/fuzz/seeds/$target" "$src/fuzz/regressions/$target"; do
    [ -d "$d" ] && cp "$d"/* "$seeds"/ 2>/dev/null || true
  done
  rm -f "$seeds/README.md"
  echo "== $target: afl-fuzz ${seconds}s on CPU $cpu ($(find "$seeds" -type f | wc -l) seeds)"
  AFL_NO_UI=1 AFL_NO_AFFINITY=1 AFL_SKIP_CPUFREQ=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 \
    AFL_SUPPRESS_MESSAGES=1 \
    taskset -c "$cpu" afl-fuzz -V "$seconds" -m none -t 2000 -x "$src/fuzz/mime.dict" \
    -i "$seeds" -o "$out" -- "$build/afl_$target" >"$build/runs-$target.log" 2>&1 || {
      echo "afl-fuzz failed; see $build/runs-$target.log" >&2
      tail -n 20 "$build/runs-$target.log" >&2
      exit 1
    }
  stats=$out/default/fuzzer_stats
  for key in stability execs_done execs_per_sec corpus_count bitmap_cvg saved_crashes saved_hangs; do
    printf '  %-14s %s\n' "$key" "$(sed -n "s/^$key *: *//p" "$stats")"
  done
  queue=$out/default/queue
  for pass in 1 2; do
    rm -rf "$build/maps-$target-$pass"
    AFL_QUIET=1 taskset -c "$cpu" afl-showmap -q -m none -t 2000 -i "$queue" \
      -o "$build/maps-$target-$pass" -- "$build/afl_$target" >/dev/null 2>&1 || true
  done
  differing=$( (diff -rq "$build/maps-$target-1" "$build/maps-$target-2" || true) | wc -l)
  printf '  %-14s %s of %s inputs\n' "map differs" "$differing" "$(find "$queue" -maxdepth 1 -type f | wc -l)"
done
