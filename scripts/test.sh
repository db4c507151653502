#!/usr/bin/env bash
# Runs the tests: builds (showing progress), then the C++ suites through ctest, then pytest
# against the build tree's stage, printing one line per test program or file and every
# failure in full.
#
#   scripts/test.sh                   every test
#   scripts/test.sh FILTER            the tests whose names match FILTER in both runners
#                                     (ctest -R FILTER, pytest -k FILTER)
#   scripts/test.sh [FILTER] -- ARGS  ARGS go to pytest as well (paths, -x, -v, ...)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"

filter=""
pytest_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --) shift; pytest_args=("$@"); break ;;
    *)
      if [ -n "$filter" ]; then
        echo "usage: scripts/test.sh [FILTER] [-- PYTEST_ARGS...]" >&2
        exit 2
      fi
      filter="$1"; shift ;;
  esac
done

bash "$root/scripts/setup.sh"
echo "== build ($build)"
configure
build_quietly
cd "$root"

ctest_args=(--test-dir "$build" --output-on-failure -j "$jobs")
if [ -n "$filter" ]; then
  ctest_args+=(-R "$filter")
  pytest_args=(-k "$filter" "${pytest_args[@]}")
fi
echo "== C++ tests"
ctest_rc=0
"$venv/bin/python" scripts/ctest_progress.py "${ctest_args[@]}" || ctest_rc=$?

echo "== Python tests"
pytest_rc=0
PYTHONPATH="$build/stage:$root/scripts" "$venv/bin/python" -m pytest -q -p no:cacheprovider \
  -p pytest_progress -o console_output_style=classic "${pytest_args[@]}" || pytest_rc=$?
# 5: no test was collected, which is not a failure of the suite.
if [ "$pytest_rc" -eq 5 ]; then pytest_rc=0; fi

if [ "$ctest_rc" -ne 0 ]; then exit "$ctest_rc"; fi
exit "$pytest_rc"
