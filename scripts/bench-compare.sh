#!/usr/bin/env bash
# Runs bench/compare.py: velto beside Arrow IPC and Parquet on the same data. The peers are
# benchmark dependencies only, so they go into a virtual environment of their own
# (build/bench-venv), never into the test environment; the modules come from the dev build.
#
#   bash scripts/bench-compare.sh [--rows N] [--runs K] [--plot PATH]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
bash "$root/scripts/build.sh" >/dev/null
bench_venv="$root/build/bench-venv"
if [ ! -x "$bench_venv/bin/python" ]; then
  "$venv/bin/python" -c 'import sys; print(sys._base_executable)' | xargs -I{} {} -m venv "$bench_venv"
fi
if ! "$bench_venv/bin/python" -c 'import pyarrow, numpy, matplotlib' 2>/dev/null; then
  "$bench_venv/bin/python" -m pip install -q --disable-pip-version-check pyarrow numpy matplotlib
fi
# Warm memory: freed blocks stay in the process instead of going back to the host between
# runs, so that a large fresh allocation is not what is timed.
export MALLOC_MMAP_MAX_=0 MALLOC_TRIM_THRESHOLD_=68719476736 MALLOC_TOP_PAD_=1073741824
# numpy only builds the data; its BLAS threads would spin beside the timed work.
export OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1
cd "$root"
PYTHONPATH="$build/stage" "$bench_venv/bin/python" bench/compare.py "$@"
