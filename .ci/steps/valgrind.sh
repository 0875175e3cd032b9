#!/usr/bin/env bash
# Runs the built program under valgrind memcheck: complete movies with both
# codecs and runs that stop on bad input. Any invalid access, use of an
# uninitialised value or definitely lost block fails the step, as does an exit
# status other than the one the run should end with.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"

if ! command -v valgrind >/dev/null; then
  echo "valgrind step: valgrind is not installed (apt-get install valgrind)" >&2
  exit 1
fi

# .ci/run has built build-ci by now; on its own the step builds a tree of its own.
build=build-ci
if [[ ! -x $build/reelwick || ! -x $build/make_pictures ]]; then
  build=build-valgrind
  cmake -S . -B "$build" -DREELWICK_WERROR=ON >/dev/null
  cmake --build "$build" -j"$(nproc)" --target reelwick make_pictures >/dev/null
fi
bin=$root/$build/reelwick

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/make_pictures" "$work" 4
cd "$work"
{ printf 'P6\n7 5\n255\n'; head -c 105 /dev/urandom; } >odd.ppm
{ printf 'P6\n8 8\n255\n'; head -c 192 /dev/urandom; } >small.ppm
printf 'P6\n4 4\n255\n' >short.ppm

failed=0
# check EXPECTED_STATUS ARGS...: one run of reelwick under memcheck.
check() {
  local want=$1
  shift
  local status=0
  valgrind --quiet --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite \
    --show-leak-kinds=definite \
    --log-file=valgrind.log "$bin" "$@" 2>reelwick.log || status=$?
  if [[ $status -ne $want || -s valgrind.log ]]; then
    echo "FAIL (status $status, expected $want): reelwick $*"
    cat valgrind.log
    tail -n 5 reelwick.log
    failed=1
  else
    echo "ok   (status $status): reelwick $*"
  fi
}

check 0 -file cram16.avi frame000.ppm frame001.ppm frame002.ppm frame003.ppm frame003.ppm
check 0 -codec rgb24 -file rgb24.avi frame000.ppm frame001.ppm
check 0 -codec rgb24 -file odd.avi odd.ppm odd.ppm
check 0 -file small.avi small.ppm small.ppm small.ppm
check 0 -q -index -rate 30000/1001 -keyint 2 -file index.avi frame000.ppm frame001.ppm frame002.ppm
check 0 -codec rgb24 -index -file index24.avi frame000.ppm frame001.ppm
check 17 -file missing.avi frame000.ppm no-such.ppm
check 21 -file short.avi frame000.ppm short.ppm
check 22 -file sizes.avi frame000.ppm small.ppm
check 22 -codec rgb24 -file sizes24.avi frame000.ppm frame001.ppm small.ppm
check 23 -file odd_cram16.avi odd.ppm
check 3 -codec

# PNG pictures go through libspng, whose own code no sanitizer build sees.
if command -v ffmpeg >/dev/null; then
  ffmpeg -v error -nostdin -i frame000.ppm -pix_fmt rgb48be frame000.png
  ffmpeg -v error -nostdin -i frame001.ppm -pix_fmt pal8 frame001.png
  head -c 300 frame000.png >cut.png
  check 0 -file png.avi frame000.png frame001.ppm frame001.png
  check 18 -file cut.avi frame000.ppm cut.png
else
  echo "skip (no ffmpeg to draw PNG pictures)"
fi
exit "$failed"
