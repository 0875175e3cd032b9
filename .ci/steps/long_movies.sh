#!/usr/bin/env bash
# The 100,000-frame movie and the movies at the 2 GiB limit. Under a minute
# here and 2.2 GB of disk for a moment (the script skips the large movies,
# saying so, where the disk is short), so CI runs it on every change.
set -euo pipefail
cd "$(dirname "$0")/../.."
if [[ -x build-ci/reelwick ]]; then export REELWICK_BIN=build-ci/reelwick; fi
exec scripts/long_movies.sh
