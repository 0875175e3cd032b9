#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, outside the normal CMake build:
# fuzz/build.sh [OUT_DIR]   (default: build-fuzz at the top of the repo)
# The library sources are read from reelwick_core's list in CMakeLists.txt, so
# a file added there is fuzzed without touching this script.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build-fuzz}
mkdir -p "$out"

cxx=${CXX_FUZZ:-clang++}
if ! command -v "$cxx" >/dev/null; then
  echo "fuzz/build.sh: $cxx not found (install clang and libclang-rt-14-dev)" >&2
  exit 1
fi

mapfile -t sources < <(sed -n '/^add_library(reelwick_core/,/^)/p' "$root/CMakeLists.txt" |
  grep -Eo '[A-Za-z0-9_/]+\.cpp')
if ((${#sources[@]} == 0)); then
  echo "fuzz/build.sh: no reelwick_core sources found in CMakeLists.txt" >&2
  exit 1
fi

# PNG pictures are decoded with libspng, their chunk CRCs checked with zlib.
read -ra png_cflags <<<"$(pkg-config --cflags spng zlib)"
read -ra png_libs <<<"$(pkg-config --libs spng zlib)"

flags=(-std=c++20 -O1 -g -fno-omit-frame-pointer -I"$root" "${png_cflags[@]}"
       -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all)

# The library once, as objects shared by the targets.
objs=()
for s in "${sources[@]}"; do
  o="$out/obj/${s%.cpp}.o"
  mkdir -p "$(dirname "$o")"
  if [[ ! -e "$o" || "$root/$s" -nt "$o" || "$0" -nt "$o" ]] ||
     find "$root" -path "$root/build*" -prune -o -name '*.h' -newer "$o" -print -quit | grep -q .; then
    "$cxx" "${flags[@]}" -c "$root/$s" -o "$o"
  fi
  objs+=("$o")
done

for target in ppm_fuzz png_fuzz codec_fuzz; do
  "$cxx" "${flags[@]}" -fsanitize=fuzzer "$root/fuzz/$target.cpp" "${objs[@]}" "${png_libs[@]}" \
    -o "$out/$target"
done
echo "fuzz/build.sh: built $out/ppm_fuzz, $out/png_fuzz and $out/codec_fuzz"
