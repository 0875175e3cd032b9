#!/usr/bin/env bash
# Coverage-guided fuzzing of the picture readers, the PNG decoder against
# libspng, and both codecs, a minute each.
set -euo pipefail
cd "$(dirname "$0")/../.."
exec fuzz/run.sh "${FUZZ_SECONDS:-60}"
