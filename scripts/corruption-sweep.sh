#!/usr/bin/env bash
# Runs the corruption sweep over the sample images at a larger size than the test's and prints
# the table: every byte changed in turn, every reader over every row group, each change sorted
# by the check that caught it.
#
#   bash scripts/corruption-sweep.sh [ROWS [ROW_GROUPS [THREADS]]]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
bash "$root/scripts/build.sh" >/dev/null
cmake --build "$build" -j "$jobs" --target corruption_sweep >/dev/null
"$build/tests/cpp/corruption_sweep" "$@"
