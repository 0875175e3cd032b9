#!/usr/bin/env bash
# Every C and C++ source is as clang-format (with the repository's .clang-format) writes it.
set -euo pipefail
cd "$(dirname "$0")/../.."
git ls-files -z '*.cpp' '*.c' '*.h' | xargs -0 clang-format --dry-run -Werror
echo "formatted as .clang-format says"
