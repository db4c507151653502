#!/usr/bin/env bash
# Runs every test: builds, then the GoogleTest suites through ctest, then pytest against the
# staged modules.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
bash "$root/scripts/build.sh"
ctest --test-dir "$build" --output-on-failure -j "$jobs"
cd "$root"
rc=0
PYTHONPATH="$build/stage" "$venv/bin/python" -m pytest -q tests/python -p no:cacheprovider || rc=$?
# 5: no test was collected, which is not a failure of the suite.
if [ "$rc" -ne 0 ] && [ "$rc" -ne 5 ]; then exit "$rc"; fi
