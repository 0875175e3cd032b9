#!/usr/bin/env bash
# The manual pages, the program's (made from man/reelwick.1.in with the
# version filled in) and the library's (man/reelwick.3.in), render without a
# single warning, name the version the program prints, and `cmake --install`
# puts the program and the pages under a prefix.
#
# Run by .ci/run after the test suites, from the top of the work tree; it
# installs from build-ci when that build exists and configures a small build
# of its own otherwise.
set -euo pipefail
cd "$(dirname "$0")/../.."

# A locale that every Debian machine has, so that no tool complains of a
# missing one and the check sees only what the page itself causes.
export LC_ALL=C.UTF-8

for tool in groff man cmake; do
  command -v "$tool" >/dev/null || { echo "manpage: $tool is missing" >&2; exit 1; }
done

# Any output at all is a failure: groff and man print only warnings here.
check_quiet() {
  local what=$1
  shift
  local out
  out=$("$@" 2>&1 >/dev/null) || { echo "manpage: $what failed:"; echo "$out"; exit 1; }
  if [ -n "$out" ]; then
    echo "manpage: $what printed warnings:"
    echo "$out"
    exit 1
  fi
}

tmp=$(mktemp -d)
own_build=""
cleanup() {
  rm -rf "$tmp"
  if [ -n "$own_build" ]; then rm -rf "$own_build"; fi
}
trap cleanup EXIT

build=build-ci
if [ ! -x "$build/reelwick" ]; then
  own_build=$(mktemp -d)
  build=$own_build
  cmake -S . -B "$build" -DBUILD_TESTING=OFF >/dev/null
  # Everything that is installed: the program and the libraries.
  cmake --build "$build" -j"$(nproc)" >/dev/null
fi

version=$("$build/reelwick" --version 2>/dev/null)
for section in 1 3; do
  page=$build/reelwick.$section
  check_quiet "groff -ww -man -z $page" groff -ww -man -z "$page"
  check_quiet "man --warnings -l $page" man --warnings -l "$page"
  grep -q "^\.TH REELWICK $section .* \"$version\" " "$page" || {
    echo "manpage: $page does not name the version the program prints ($version)"
    exit 1
  }
done

cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
for f in bin/reelwick share/man/man1/reelwick.1 share/man/man3/reelwick.3; do
  if [ ! -f "$tmp/prefix/$f" ]; then
    echo "manpage: cmake --install put no $f under the prefix; it holds:"
    (cd "$tmp/prefix" && find . -type f)
    exit 1
  fi
done
for page in man1/reelwick.1 man3/reelwick.3; do
  check_quiet "man --warnings -l of the installed $page" \
    man --warnings -l "$tmp/prefix/share/man/$page"
done
"$tmp/prefix/bin/reelwick" 2>/dev/null && status=0 || status=$?
if [ "$status" -ne 3 ]; then
  echo "manpage: the installed reelwick without pictures ended with $status, not 3"
  exit 1
fi
echo "manpage: both pages render without warnings; installs bin/reelwick, share/man/man1/reelwick.1 and share/man/man3/reelwick.3"
