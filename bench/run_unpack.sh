#!/usr/bin/env bash
# Quick run of the comparison: a 100 MiB mailbox, a 100 MiB attachment and
# 2,000 small messages, few repetitions. The settings of bench/compare.sh
# apply (SIZE, SMALL_COUNT, WORKLOADS, BENCH_DIR, ...).
set -euo pipefail
exec env SIZE="${SIZE:-100MiB}" SMALL_COUNT="${SMALL_COUNT:-2000}" RUNS="${RUNS:-3}" \
  PEER_RUNS="${PEER_RUNS:-1}" SMALL_RUNS="${SMALL_RUNS:-1}" "$(dirname "$0")/compare.sh"
