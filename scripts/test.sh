#!/usr/bin/env bash
# Runs the tests: builds (showing progress), then the C++ suites through ctest, then pytest
# against the build tree's stage, printing one line per test program or file and every
# failure in full; its arguments are those of usage below.
set -euo pipefail
usage() {
  cat <<'EOF'
usage: bash scripts/test.sh [FILTER] [-- PYTEST_ARG...]

Installs what the machine lacks (scripts/setup.sh), builds the build tree (build/dev, or
$VELTO_BUILD_DIR) showing the build's progress, then runs the C++ suites through ctest and the
Python tests through pytest against the tree's stage, printing one line per test program or
file and every failure in full. It fails when either runner fails; a FILTER that matches no
Python test is no failure.

  (none)            every test
  FILTER            the tests whose names match FILTER in both runners (ctest -R FILTER,
                    pytest -k FILTER)
  -- PYTEST_ARG...  go to pytest as well (paths, -x, -v, ...); the C++ tests run too, all of
                    them unless a FILTER comes first

VELTO_BUILD_DIR is the build tree (default build/dev), VELTO_JOBS the parallel build and test
jobs (default all cores); CI=true builds with warnings as errors.
EOF
}
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"

filter=""
pytest_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --) shift; pytest_args=("$@"); break ;;
    -h | --help) usage; exit 0 ;;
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
