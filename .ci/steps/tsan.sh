#!/usr/bin/env bash
# The test suite under ThreadSanitizer: PNG pictures are decoded on worker
# threads, and the tests run the library and the built program on them. A
# data race, a lock-order problem or a thread leak fails the step. The chain
# of a million chunks, which has no thread and takes minutes here, is left out.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build-tsan
cmake -S . -B "$build" -DREELWICK_WERROR=ON -DREELWICK_TSAN=ON >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir "$build" --output-on-failure -j"$(nproc)" \
  -E 'ChunkTreeTest.AChainOfAMillionChunksCloses'
echo "tsan: the suite passes under ThreadSanitizer"
