#!/usr/bin/env bash
# Runs bench/compare.py: velto beside Arrow IPC and Parquet on the same data, and beside
# pylance and vortex-data where they install. The peers are benchmark dependencies only, so
# they go into a virtual environment of their own (build/bench-venv), never into the test
# environment. The modules come from a Release tree (build/release), the build that
# `pip install .` gives users, not the dev tree's RelWithDebInfo.
set -euo pipefail
usage() {
  cat <<'EOF'
usage: bash scripts/bench-compare.sh [--rows N] [--runs K] [--plot PATH]

Builds build/release, installs the peers into build/bench-venv (first run only), then times
velto beside memcpy, Arrow IPC, Parquet, Lance and Vortex on this machine, in one run.

  --rows N     rows of the data (8 columns). Without it, the largest of 8M, 4M, 2M, 1M and
               500k rows whose run fits in half of the memory available at the start; the
               choice is printed. See bench/compare.py for the memory each size needs.
  --runs K     interleaved rounds; the best of each system is kept (default 3)
  --plot PATH  where the plot goes (default build/compare.png)
EOF
}
for arg in "$@"; do
  case "$arg" in
    -h | --help) usage; exit 0 ;;
  esac
done
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
build="$root/build/release"
VELTO_BUILD_DIR="$build" bash "$root/scripts/build.sh" -DCMAKE_BUILD_TYPE=Release >/dev/null
bench_venv="$root/build/bench-venv"
if [ ! -x "$bench_venv/bin/python" ]; then
  base_python=$("$venv/bin/python" -c 'import sys; print(sys._base_executable)')
  "$base_python" -m venv "$bench_venv"
fi
pip_install() {
  "$bench_venv/bin/python" -m pip install -q --disable-pip-version-check "$@"
}
if ! "$bench_venv/bin/python" -c 'import pyarrow, numpy, matplotlib' 2>/dev/null; then
  pip_install pyarrow numpy matplotlib
fi
# The other file formats are compared where they install; one that does not is left out of
# the figures rather than stopping them.
for peer in "pylance:lance" "vortex-data:vortex"; do
  package=${peer%%:*} module=${peer##*:}
  "$bench_venv/bin/python" -c "import $module" 2>/dev/null && continue
  if ! log=$(pip_install "$package" 2>&1); then
    reason=$(printf '%s\n' "$log" | grep -m1 -E '^ERROR' || printf '%s\n' "$log" | tail -n1)
    echo "bench-compare: $package left out, it did not install: ${reason:-pip failed}"
  elif ! err=$("$bench_venv/bin/python" -c "import $module" 2>&1); then
    echo "bench-compare: $package left out, it installed but does not import: $(printf '%s\n' "$err" | tail -n1)"
  fi
done
# Warm memory: freed blocks stay in the process instead of going back to the host between
# runs, so that a large fresh allocation is not what is timed.
export MALLOC_MMAP_MAX_=0 MALLOC_TRIM_THRESHOLD_=68719476736 MALLOC_TOP_PAD_=1073741824
# Arrow's own pool (mimalloc) likewise keeps the pages it frees.
export MIMALLOC_PURGE_DELAY=-1
# The peers on one thread each, as velto runs: Arrow is held to it in compare.py, these are
# read by the thread pools of the file-format peers.
export LANCE_CPU_THREADS=1 LANCE_IO_THREADS=1 TOKIO_WORKER_THREADS=1 RAYON_NUM_THREADS=1
# numpy only builds the data; its BLAS threads would spin beside the timed work.
export OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1
cd "$root"
PYTHONPATH="$build/stage" "$bench_venv/bin/python" bench/compare.py "$@"
