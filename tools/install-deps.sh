#!/usr/bin/env bash
# Installs, with apt-get, whatever this machine lacks to build and test
# Quarvel. A machine that has everything pays nothing: each need is checked
# before anything is installed.
#   tools/install-deps.sh          build and test needs
#   tools/install-deps.sh --fuzz   also clang and libFuzzer
#   tools/install-deps.sh --afl    also clang and AFL++ (fuzz/afl_stability.sh)
#   tools/install-deps.sh --package  also what building the Debian package needs
#   tools/install-deps.sh --mail-filter  also Postfix and ClamAV (tests/mail_filter)
# Switches can be combined: tools/install-deps.sh --fuzz --mail-filter
set -euo pipefail

want() {
  local arg
  for arg in "${switches[@]}"; do
    [ "$arg" = "$1" ] && return 0
  done
  return 1
}
switches=("$@")

missing=()
have_cmd() { command -v "$1" >/dev/null 2>&1; }
have_file() { [ -e "$1" ]; }

have_cmd cmake || missing+=(cmake)
have_cmd ninja || missing+=(ninja-build)
have_cmd g++ || missing+=(g++)
have_cmd python3 || missing+=(python3)
have_file /usr/include/gtest/gtest.h || missing+=(libgtest-dev)
have_file /usr/include/benchmark/benchmark.h || missing+=(libbenchmark-dev)
# The tests run the README's multi-host recipe with GNU parallel, and the
# progress line in a real terminal under tmux.
have_cmd parallel || missing+=(parallel)
have_cmd tmux || missing+=(tmux)
# The test of the installed library builds the example through pkg-config.
have_cmd pkg-config || missing+=(pkg-config)
have_file /usr/include/nlohmann/json.hpp || missing+=(nlohmann-json3-dev)
have_file /usr/include/openssl/evp.h || missing+=(libssl-dev)
if want --package; then
  have_cmd dpkg-shlibdeps || missing+=(dpkg-dev)
  have_cmd file || missing+=(file)
  have_cmd gzip || missing+=(gzip)
  have_cmd lintian || missing+=(lintian)
fi
if want --fuzz; then
  have_cmd clang++ || missing+=(clang)
  ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 \
    || missing+=(libclang-rt-dev)
fi

if want --afl; then
  have_cmd clang++ || missing+=(clang)
  have_cmd afl-fuzz || missing+=(afl++)
fi

# The mail-filter test runs a private Postfix instance and ClamAV's clamscan
# with a database of its own, and the filter reads the manifest with jq.
mail_filter=0
if want --mail-filter; then
  have_cmd postfix || have_file /usr/sbin/postfix || missing+=(postfix)
  { have_cmd clamscan && have_cmd sigtool; } || missing+=(clamav)
  have_cmd jq || missing+=(jq)
  mail_filter=1
fi

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
echo "Installing: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
if [ "$mail_filter" = 1 ]; then
  # Postfix installs unconfigured: the test writes its own main.cf, and no
  # system mail service is set up or started. freshclam is left to be run
  # by hand (never, here): no daemon, no cron job, nothing downloaded.
  printf '%s\n' "postfix postfix/main_mailer_type select No configuration" \
    "clamav-freshclam clamav-freshclam/autoupdate_freshclam select manual" |
    "${sudo_cmd[@]}" debconf-set-selections
fi
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
