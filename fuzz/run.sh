#!/usr/bin/env bash
# Builds the fuzz targets and runs each for a bounded time; any finding fails.
#
#   fuzz/run.sh [SECONDS]   (default 60 per target; FUZZ_OUT sets the build dir)
#
# The targets are built by CMake with clang and -DREELWICK_FUZZ=ON, which
# compiles the whole library with coverage and the sanitizers.
#
# Each target first runs every file of its committed corpus once, then fuzzes
# from there. New inputs go to a working corpus in the build dir, so the
# committed seeds stay small. A finding is kept under FUZZ_OUT/artifacts/ and
# run once more with stderr open, to show reelwick's own message (a failed
# check prints it on stderr, which the fuzzing run sends to /dev/null).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
out=${FUZZ_OUT:-$root/build-fuzz}

for tool in clang clang++; do
  command -v "$tool" >/dev/null || {
    echo "fuzz/run.sh: $tool not found (install clang and libclang-rt-14-dev)" >&2
    exit 1
  }
done
mkdir -p "$out"
if ! { CC=clang CXX=clang++ cmake -S "$root" -B "$out" -DREELWICK_FUZZ=ON -DBUILD_TESTING=OFF &&
  cmake --build "$out" -j"$(nproc)" --target ppm_fuzz png_fuzz png_diff_fuzz codec_fuzz; } >"$out/build.log" 2>&1; then
  cat "$out/build.log"
  echo "fuzz/run.sh: the fuzz targets did not build" >&2
  exit 1
fi
echo "== built ppm_fuzz, png_fuzz, png_diff_fuzz and codec_fuzz in $out/fuzz"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

failed=0
for target in ppm_fuzz png_fuzz png_diff_fuzz codec_fuzz; do
  name=${target%_fuzz}
  # The differential target starts from the PNG reader's seeds and tokens.
  kind=${name%_diff}
  seeds=$root/fuzz/corpus/$kind
  work=$out/corpus/$name
  artifacts=$out/artifacts/$name/
  mkdir -p "$work" "$artifacts"
  log=$out/$target.log
  dict=()
  [ -f "$root/fuzz/$kind.dict" ] && dict=(-dict="$root/fuzz/$kind.dict")

  echo "== $target: the committed corpus, each input once"
  if ! "$out/fuzz/$target" -close_fd_mask=2 "$seeds"/* >"$log" 2>&1; then
    tail -n 40 "$log"
    echo "$target: an input of fuzz/corpus/$kind failed" >&2
    failed=1
    continue
  fi

  echo "== $target: fuzzing for $seconds s"
  # -rss_limit_mb also caps a single allocation: a picture header that makes
  # the reader ask for gigabytes is a finding. Every input is tiny, so 10 s
  # for one is a hang.
  if "$out/fuzz/$target" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
      -close_fd_mask=2 -print_final_stats=1 -artifact_prefix="$artifacts" "${dict[@]}" \
      "$work" "$seeds" >"$log" 2>&1; then
    grep -E '^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)|^Done [0-9]+ runs' \
      "$log" || true
  else
    tail -n 60 "$log"
    echo "$target: finding(s) in $artifacts" >&2
    for a in "$artifacts"*; do
      [ -f "$a" ] || continue
      echo "-- replaying $a with stderr open"
      "$out/fuzz/$target" "$a" 2>&1 | grep -Ev '^(ppm |initing |chunk |WRITE |Sized |Done | [0-9])' |
        tail -n 40 || true
    done
    failed=1
  fi
done
exit "$failed"
