#!/usr/bin/env bash
# Checks that Quarvel installs and packages: builds the release preset,
# installs it into a staging directory, builds the Debian package with CPack,
# unpacks the package into a scratch root and runs the binary from there.
# Installs with apt-get only what the machine lacks for that (dpkg-dev for
# dpkg-shlibdeps, file for CPack's ELF detection).
set -euo pipefail
cd "$(dirname "$0")/.."

fail() {
  echo "package-check: $*" >&2
  exit 1
}

command -v dpkg-deb >/dev/null 2>&1 || fail "dpkg-deb is missing: not a Debian system"
tools/install-deps.sh --package

build=build/release
scratch=$(mktemp -d "${TMPDIR:-/tmp}/quarvel-package-check.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# The tools found at configure time decide how the package's dependencies
# are computed, so the release build is configured again after the installs.
cmake --preset release
cmake --build --preset release

# 1. cmake --install into a staging prefix.
stage="$scratch/stage"
cmake --install "$build" --prefix "$stage"
[ -x "$stage/bin/quarvel" ] || fail "cmake --install did not install bin/quarvel"
[ -f "$stage/share/man/man1/quarvel.1" ] || fail "cmake --install did not install share/man/man1/quarvel.1"
cmp -s "$stage/share/man/man1/quarvel.1" man/quarvel.1 \
  || fail "the installed man page differs from man/quarvel.1"
cmp -s "$stage/share/bash-completion/completions/quarvel" completion/quarvel.bash \
  || fail "cmake --install did not install share/bash-completion/completions/quarvel"
for part in lib/libquarvel.a include/quarvel/quarvel.h lib/pkgconfig/quarvel.pc; do
  [ -f "$stage/$part" ] || fail "cmake --install did not install the library's $part"
done
"$stage/bin/quarvel" --version >/dev/null || fail "the installed binary does not run"
printf 'Subject: t\n\nhello\n' > "$scratch/t.eml"
"$stage/bin/quarvel" -i "$scratch/t.eml" -d "$scratch/t.out" --json "$scratch/t.jsonl" \
  && grep -q '"sha256":"[0-9a-f]\{64\}"' "$scratch/t.jsonl" \
  || fail "the installed binary writes no manifest with a hash"

# 2. The Debian package, built afresh.
rm -f "$build"/quarvel_*.deb
(cd "$build" && cpack -G DEB)
debs=("$build"/quarvel_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "cpack -G DEB made no single quarvel_*.deb"
deb=${debs[0]}
echo "Package: $deb"
dpkg-deb --info "$deb"

field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = quarvel ] || fail "Package is '$(field Package)', not quarvel"
[ "$(field Section)" = mail ] || fail "Section is '$(field Section)', not mail"
[ "$(field Priority)" = optional ] || fail "Priority is '$(field Priority)', not optional"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ -n "$(field Description)" ] || fail "no Description"
version=$(field Version)
[ -n "$version" ] || fail "no Version"
depends=$(field Depends)
if readelf -d build/release/quarvel 2>/dev/null | grep -q '(NEEDED)'; then
  case "$depends" in
    *libc6*) ;;
    *) fail "Depends '$depends' does not name libc6" ;;
  esac
  # The binary carries its C++ runtime when built with GCC; a shared one must
  # be named when the binary needs it.
  if readelf -d build/release/quarvel 2>/dev/null | grep -q 'libstdc++'; then
    case "$depends" in
      *libstdc++6*) ;;
      *) fail "Depends '$depends' does not name libstdc++6" ;;
    esac
  fi
  # libcrypto (the manifest's SHA-256) is loaded by the runs that write a
  # manifest: the package that has it must be named.
  case "$depends" in
    *libssl3*) ;;
    *) fail "Depends '$depends' does not name libssl3" ;;
  esac
else
  # A static binary (the release build with GCC) has everything linked in.
  [ -z "$depends" ] || fail "Depends '$depends' for a binary that needs no shared library"
fi

# The package ships the tool, not the library.
if dpkg-deb --contents "$deb" | grep -E 'libquarvel|include/quarvel|quarvel\.pc' >/dev/null; then
  dpkg-deb --contents "$deb"
  fail "the package holds the library"
fi

# Every entry belongs to root, and the man page is gzipped.
if dpkg-deb --contents "$deb" | awk '$2 != "root/root" { bad = 1 } END { exit !bad }'; then
  dpkg-deb --contents "$deb"
  fail "the package holds files not owned by root/root"
fi

# 3. Unpacked into a scratch root, the packaged binary runs.
root="$scratch/root"
dpkg -x "$deb" "$root"
[ -x "$root/usr/bin/quarvel" ] || fail "the package has no usr/bin/quarvel"
page="$root/usr/share/man/man1/quarvel.1.gz"
[ -f "$page" ] || fail "the package has no usr/share/man/man1/quarvel.1.gz"
gzip -dc "$page" | cmp -s - man/quarvel.1 || fail "the packaged man page differs from man/quarvel.1"
cmp -s "$root/usr/share/bash-completion/completions/quarvel" completion/quarvel.bash \
  || fail "the package has no usr/share/bash-completion/completions/quarvel"

set +e
line=$("$root/usr/bin/quarvel" --version)
status=$?
set -e
[ "$status" -eq 0 ] || fail "usr/bin/quarvel --version exited with $status"
case "$line" in
  "Quarvel v$version."*) ;;
  *) fail "usr/bin/quarvel --version printed '$line', not the version line of $version" ;;
esac
echo "$line"

# The packaged binary unpacks the bundled example.
"$root/usr/bin/quarvel" -i examples/sample.eml -d "$scratch/out" -q \
  || fail "usr/bin/quarvel cannot unpack examples/sample.eml"
[ -s "$scratch/out/report.pdf" ] || fail "usr/bin/quarvel did not write report.pdf from the example"

echo "package-check passed: $deb"
