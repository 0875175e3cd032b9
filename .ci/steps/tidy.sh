#!/usr/bin/env bash
# clang-tidy, with the repository's .clang-tidy, over every source of the
# library, the driver, the examples, the tests and the library's benchmark;
# any warning fails the step.
#
# The compile commands come from build-ci, which .ci/run configures with them;
# on its own the step configures a build tree of its own.
set -euo pipefail
cd "$(dirname "$0")/../.."

command -v clang-tidy >/dev/null || {
  echo "tidy: clang-tidy is missing (apt-get install clang-tidy)" >&2
  exit 1
}

build=build-ci
if [[ ! -f $build/compile_commands.json ]]; then
  build=build-tidy
  cmake -S . -B "$build" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
fi
# Configuring is enough: no source includes a header that the build makes.

# examples/consumer is built against an installed tree, by .ci/steps/consumer.sh.
mapfile -t sources < <(git ls-files 'chunk/*.cpp' 'avi/*.cpp' 'codec/*.cpp' 'ppm/*.cpp' 'png/*.cpp' \
  'picture/*.cpp' 'source/*.cpp' 'util/*.cpp' 'driver/*.cpp' 'movie/*.cpp' 'examples/*.cpp' \
  'tests/*.cpp' 'bench/library_bench.cpp' ':(exclude)examples/consumer/*')
if ((${#sources[@]} == 0)); then
  echo "tidy: no sources found" >&2
  exit 1
fi

# A source missing from the database would be checked without the project's
# flags, so each must be in it.
for s in "${sources[@]}"; do
  grep -q "\"file\": \"$PWD/$s\"" "$build/compile_commands.json" || {
    echo "tidy: $s is not in $build/compile_commands.json" >&2
    exit 1
  }
done

log=$(mktemp)
trap 'rm -f "$log"' EXIT
# One file per process, as many processes as cores; --quiet drops the counts
# of warnings suppressed in system headers.
status=0
printf '%s\n' "${sources[@]}" |
  xargs -P"$(nproc)" -n1 clang-tidy -p "$build" --quiet --warnings-as-errors='*' >"$log" 2>&1 ||
  status=$?
if ((status != 0)) || grep -qE '(warning|error):' "$log"; then
  grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$' "$log"
  echo "tidy: clang-tidy found the above" >&2
  exit 1
fi
echo "tidy: ${#sources[@]} sources without a warning"
