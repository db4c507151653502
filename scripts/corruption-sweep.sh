#!/usr/bin/env bash
# Runs the corruption sweep over the sample images at a larger size than the test's and prints
# the table: every byte changed in turn, every reader over every row group, each change sorted
# by the check that caught it. The build shows its progress as the other scripts' do; the sweep
# prints the table on stdout as each image finishes, and its progress (changes judged of the
# total, and the time left) on stderr.
#
#   bash scripts/corruption-sweep.sh [ROWS [ROW_GROUPS [THREADS]]]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
bash "$root/scripts/setup.sh"
configure
build_quietly --target corruption_sweep
"$build/tests/cpp/corruption_sweep" "$@"
