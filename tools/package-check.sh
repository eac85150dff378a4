#!/usr/bin/env bash
# Checks that Quarvel installs and packages: builds the release preset,
# installs it into a staging directory, builds the Debian packages with CPack
# (the tool, and quarvel-dev with the library), checks them with lintian,
# unpacks them into a scratch root and runs the binary and builds against the
# library from there; a second build of the same sources in another directory
# must give the same binary. Installs with apt-get only what the machine lacks
# for that (dpkg-dev for dpkg-shlibdeps, file for CPack's ELF detection,
# lintian).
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
libdir=lib
arch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || true)
[ -n "$arch" ] && libdir="lib/$arch"
for part in "$libdir/libquarvel.a" include/quarvel/quarvel.h "$libdir/pkgconfig/quarvel.pc"; do
  [ -f "$stage/$part" ] || fail "cmake --install did not install the library's $part"
done
"$stage/bin/quarvel" --version >/dev/null || fail "the installed binary does not run"
printf 'Subject: t\n\nhello\n' > "$scratch/t.eml"
"$stage/bin/quarvel" -i "$scratch/t.eml" -d "$scratch/t.out" --json "$scratch/t.jsonl" \
  && grep -q '"sha256":"[0-9a-f]\{64\}"' "$scratch/t.jsonl" \
  || fail "the installed binary writes no manifest with a hash"

# 2. The Debian packages, built afresh.
rm -f "$build"/quarvel_*.deb "$build"/quarvel-dev_*.deb
(cd "$build" && cpack -G DEB)
debs=("$build"/quarvel_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "cpack -G DEB made no single quarvel_*.deb"
deb=${debs[0]}
devs=("$build"/quarvel-dev_*.deb)
[ ${#devs[@]} -eq 1 ] && [ -f "${devs[0]}" ] || fail "cpack -G DEB made no single quarvel-dev_*.deb"
dev=${devs[0]}
echo "Package: $deb"
dpkg-deb --info "$deb"
echo "Package: $dev"
dpkg-deb --info "$dev"

# lintian finds nothing: the static binary's tag is overridden in the
# package, with its reason. (Overridden tags are not shown.)
# (As root it says that it is; that line is no finding.)
for package in "$deb" "$dev"; do
  status=0
  out=$(lintian --fail-on error,warning,info "$package" 2>&1) || status=$?
  out=$(grep -v '^running with root privileges is not recommended!$' <<<"$out" || true)
  if [ "$status" -ne 0 ] || [ -n "$out" ]; then
    echo "$out"
    fail "lintian finds fault with $package"
  fi
done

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

[ "$(field Recommends)" = bash-completion ] || fail "Recommends is '$(field Recommends)', not bash-completion"

# The package ships the tool, not the library; quarvel-dev the library, not
# the tool.
if dpkg-deb --contents "$deb" | grep -E 'libquarvel|include/quarvel|quarvel\.pc' >/dev/null; then
  dpkg-deb --contents "$deb"
  fail "the package holds the library"
fi
if dpkg-deb --contents "$dev" | grep -E 'bin/quarvel|man1' >/dev/null; then
  dpkg-deb --contents "$dev"
  fail "quarvel-dev holds the tool"
fi
[ "$(dpkg-deb --field "$dev" Version)" = "$version" ] || fail "quarvel-dev has another version"
[ "$(dpkg-deb --field "$dev" Section)" = libdevel ] || fail "quarvel-dev is not in libdevel"

# Every entry belongs to root, and the man page is gzipped.
for package in "$deb" "$dev"; do
  if dpkg-deb --contents "$package" | awk '$2 != "root/root" { bad = 1 } END { exit !bad }'; then
    dpkg-deb --contents "$package"
    fail "$package holds files not owned by root/root"
  fi
done

# 3. Unpacked into a scratch root, the packaged binary runs (both packages
# go there: they hold no file in common).
root="$scratch/root"
dpkg -x "$deb" "$root"
dpkg -x "$dev" "$root"
[ -x "$root/usr/bin/quarvel" ] || fail "the package has no usr/bin/quarvel"
page="$root/usr/share/man/man1/quarvel.1.gz"
[ -f "$page" ] || fail "the package has no usr/share/man/man1/quarvel.1.gz"
gzip -dc "$page" | cmp -s - man/quarvel.1 || fail "the packaged man page differs from man/quarvel.1"
cmp -s "$root/usr/share/bash-completion/completions/quarvel" completion/quarvel.bash \
  || fail "the package has no usr/share/bash-completion/completions/quarvel"
# Each package's copyright, machine readable, and its changelog, gzipped.
for name in quarvel quarvel-dev; do
  cmp -s "$root/usr/share/doc/$name/copyright" packaging/copyright \
    || fail "$name has no usr/share/doc/$name/copyright"
  head -n 1 "$root/usr/share/doc/$name/copyright" \
    | grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/$' \
    || fail "the copyright of $name is not machine readable"
  gzip -dc "$root/usr/share/doc/$name/changelog.gz" | cmp -s - packaging/changelog \
    || fail "$name has no usr/share/doc/$name/changelog.gz"
done
head -n 1 packaging/changelog | grep -q "^quarvel ($version) " \
  || fail "the changelog's first entry is not of version $version"

# quarvel-dev: a program builds against its header and library through
# quarvel.pc, and unpacks the example.
pc=$(find "$root/usr/lib" -name quarvel.pc | head -n 1)
[ -n "$pc" ] || fail "quarvel-dev has no quarvel.pc"
[ -f "$root/usr/include/quarvel/quarvel.h" ] || fail "quarvel-dev has no usr/include/quarvel/quarvel.h"
cat > "$scratch/embed.cpp" <<'CPP'
#include <quarvel/quarvel.h>
#include <cstdio>
int main(int argc, char** argv) {
    if (argc != 3) return 2;
    quarvel::Result r = quarvel::unpack_file(argv[1], argv[2]);
    for (const quarvel::WrittenFile& f : r.files) std::printf("%s\n", f.path.c_str());
    return r.exit_code();
}
CPP
# shellcheck disable=SC2046
c++ -std=c++20 -o "$scratch/embed" "$scratch/embed.cpp" \
  $(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --cflags --libs quarvel) \
  || fail "a program does not build against quarvel-dev"
mkdir "$scratch/embed.out"
"$scratch/embed" examples/sample.eml "$scratch/embed.out" | grep -qx report.pdf \
  || fail "the program built against quarvel-dev does not unpack examples/sample.eml"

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

# 4. Reproducible: the same sources built again in another directory give
# the same binary (no build date, time, host or path in it).
again="$scratch/again"
cmake -S . -B "$again" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUARVEL_WERROR=ON >/dev/null
cmake --build "$again" --target quarvel >/dev/null
cmp -s "$build/quarvel" "$again/quarvel" \
  || fail "two builds of the same sources give different binaries"
SOURCE_DATE_EPOCH=86400 cmake -S . -B "$again" >/dev/null
cmake --build "$again" --target quarvel >/dev/null
[ "$("$again/quarvel" --buildcodes | sed -n 2p)" = "Fri Jan  2 1970 00:00:00" ] \
  || fail "the build time is not SOURCE_DATE_EPOCH's"

echo "package-check passed: $deb $dev"
