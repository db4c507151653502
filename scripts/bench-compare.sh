#!/usr/bin/env bash
# Runs bench/compare.py (velto beside Arrow IPC and Parquet on the same data, and beside pylance
# and vortex-data where they install), then bench/plain_process_bench.py (velto in a plain
# process beside warm memory, alone and against Arrow IPC and Parquet). Both run each mode in
# child processes of its own, warm memory (glibc and Arrow's pool keep what is freed) and a
# plain process (no allocator setting for anyone), and print the two side by side. The peers
# are benchmark dependencies only, so they go into a virtual environment of their own
# (build/bench-venv), never into the test environment. The modules come from a Release tree
# (build/release), the build that `pip install .` gives users, not the dev tree's
# RelWithDebInfo.
set -euo pipefail
usage() {
  cat <<'EOF'
usage: bash scripts/bench-compare.sh [--rows N] [--runs K] [--plot PATH]

Builds the modules of build/release, installs the peers into build/bench-venv (on the first
run, and pyarrow again where it is too old to write Parquet bloom filters) and Debian's
libjemalloc2 (for the je modes of bench/plain_read_bench.py and plain_write_bench.py), then times velto
beside memcpy, Arrow IPC, Parquet, Lance and Vortex on this machine (bench/compare.py), and
velto in a plain process against Arrow IPC and Parquet (bench/plain_process_bench.py), each
system both on warm memory and in a plain process, in one run.

  --rows N     rows of the data of both. Without it, bench/compare.py (8 columns) takes the
               largest of 8M, 4M, 2M, 1M and 500k rows whose run fits in half of the memory
               available at the start, and prints its choice (see bench/compare.py for the
               memory each size needs); bench/plain_process_bench.py (4 columns) takes 8M rows
               in one row group and eight row groups of 2M.
  --runs K     interleaved rounds; the best of each system is kept (default 3 for
               bench/compare.py, 5 for bench/plain_process_bench.py)
  --plot PATH  where the plot of bench/compare.py goes (default build/compare.png)
EOF
}
shared=() plot=()
while [ $# -gt 0 ]; do
  case "$1" in
    -h | --help) usage; exit 0 ;;
    --rows | --runs) shared+=("$1" "${2:?$1 takes a number}"); shift 2 ;;
    --rows=* | --runs=*) shared+=("$1"); shift ;;
    --plot) plot=("$1" "${2:?--plot takes a path}"); shift 2 ;;
    --plot=*) plot=("$1"); shift ;;
    *) echo "bench-compare: unknown argument $1" >&2; usage >&2; exit 2 ;;
  esac
done
VELTO_BUILD_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build/release"
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
bash "$root/scripts/setup.sh"
configure -DCMAKE_BUILD_TYPE=Release
build_quietly --target velto_python_modules
bench_venv="$root/build/bench-venv"
if [ ! -x "$bench_venv/bin/python" ]; then
  base_python=$("$venv/bin/python" -c 'import sys; print(sys._base_executable)')
  "$base_python" -m venv "$bench_venv"
fi
# Installs into the benchmark's environment and names what pip installed, the dependencies
# too (pip's "Successfully installed" line); pip's whole output is kept in pip_log, for the
# caller to show where it fails.
pip_install() {
  local rc=0 installed
  pip_log=$("$bench_venv/bin/python" -m pip install --disable-pip-version-check "$@" 2>&1) || rc=$?
  installed=$(printf '%s\n' "$pip_log" | sed -n 's/^Successfully installed //p')
  if [ -n "$installed" ]; then echo "bench-compare: installed ${installed// /, }"; fi
  return "$rc"
}
pip_failed() {
  printf '%s\n' "$pip_log" >&2
  echo "bench-compare: pip could not install $1 into $bench_venv; its output is above" >&2
  exit 1
}
if ! "$bench_venv/bin/python" -c 'import pyarrow, numpy, matplotlib' 2>/dev/null; then
  echo "bench-compare: installing pyarrow, numpy and matplotlib into $bench_venv"
  pip_install pyarrow numpy matplotlib || pip_failed "pyarrow, numpy and matplotlib"
fi
# The Parquet peer of the for_storage write has bloom filters, which pyarrow writes since its
# writer took bloom_filter_options; the pyarrow of an earlier run may be older.
has_blooms='import inspect, sys, pyarrow.parquet as pq
sys.exit("bloom_filter_options" not in inspect.signature(pq.write_table).parameters)'
if ! "$bench_venv/bin/python" -c "$has_blooms" 2>/dev/null; then
  echo "bench-compare: upgrading pyarrow in $bench_venv: this one writes no Parquet bloom filters"
  pip_install --upgrade pyarrow || pip_failed "a newer pyarrow"
  if ! "$bench_venv/bin/python" -c "$has_blooms"; then
    version=$("$bench_venv/bin/python" -c 'import pyarrow; print(pyarrow.__version__)')
    echo "bench-compare: pyarrow $version takes no bloom_filter_options; a newer pyarrow is needed" >&2
    exit 1
  fi
fi
# The other file formats are compared where they install; one that does not is left out of
# the figures rather than stopping them.
for peer in "pylance:lance" "vortex-data:vortex"; do
  package=${peer%%:*} module=${peer##*:}
  "$bench_venv/bin/python" -c "import $module" 2>/dev/null && continue
  echo "bench-compare: installing $package into $bench_venv"
  if ! pip_install "$package"; then
    reason=$(printf '%s\n' "$pip_log" | grep -m1 -E '^ERROR' || printf '%s\n' "$pip_log" | tail -n1)
    echo "bench-compare: $package left out, it did not install: ${reason:-pip failed}"
  elif ! err=$("$bench_venv/bin/python" -c "import $module" 2>&1); then
    echo "bench-compare: $package left out, it installed but does not import: $(printf '%s\n' "$err" | tail -n1)"
  fi
done
# The pooling malloc that bench/plain_read_bench.py and bench/plain_write_bench.py preload in
# their je modes, from Debian; a machine where it cannot be had runs them without those modes.
if ! dpkg-query -W -f='${Status}' libjemalloc2 2>/dev/null | grep -q 'install ok installed'; then
  echo "bench-compare: installing Debian's libjemalloc2 for the je modes of bench/plain_*_bench.py"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd=sudo
  { $sudo_cmd apt-get update -qq &&
    DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq libjemalloc2 >/dev/null; } ||
    echo "bench-compare: libjemalloc2 did not install; the je modes are left out"
fi
# No allocator setting is exported: each benchmark starts every child with the settings of its
# mode and no others.
# The peers on one thread each, as velto runs: Arrow is held to it in the benchmarks, these are
# read by the thread pools of the file-format peers.
export LANCE_CPU_THREADS=1 LANCE_IO_THREADS=1 TOKIO_WORKER_THREADS=1 RAYON_NUM_THREADS=1
# numpy only builds the data; its BLAS threads would spin beside the timed work.
export OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1
cd "$root"
PYTHONPATH="$build/stage" "$bench_venv/bin/python" bench/compare.py "${shared[@]}" "${plot[@]}"
echo
PYTHONPATH="$build/stage" "$bench_venv/bin/python" bench/plain_process_bench.py "${shared[@]}"
