#!/usr/bin/env bash
# Builds the libFuzzer binaries of fuzz/ with clang under ASan + UBSan (build/fuzz) and runs the
# chosen targets, one after another, each for a number of executions from its seeds (the
# writer's and encoders' output) and the kept findings in fuzz/corpus/<target>. A memory limit
# per allocation and per process makes an allocation without bound a finding. Its arguments
# are those of usage below.
set -euo pipefail
usage() {
  cat <<'EOF'
usage: bash scripts/fuzz.sh [-n EXECUTIONS] [-r RSS_MB] [-m MALLOC_MB] [-t SECONDS] [target...]

Installs what the machine lacks (scripts/setup.sh, and clang), builds the libFuzzer binaries
of fuzz/ with clang under ASan + UBSan (build/fuzz, or $VELTO_FUZZ_DIR), showing the build's
progress and its output only when it fails, and runs the chosen targets, one after another,
each from its seeds (the writer's and encoders' output) and the kept findings in
fuzz/corpus/<target>. A memory limit per allocation and per process makes an
allocation without bound a finding. Crashing inputs land in build/fuzz/findings/<target>/,
each run's log in build/fuzz/logs/<target>.log. It prints one line per target: executions,
coverage (cov: edges, ft: features), corpus size and findings, and fails when a target fails.

  -n EXECUTIONS  executions of each target (default 100000)
  -r RSS_MB      the memory limit of the process, in MB (default 2048)
  -m MALLOC_MB   the limit of one allocation, in MB (default 512), past which the allocator
                 refuses the block
  -t SECONDS     the time limit of each target (default 0, none)
  target...      the targets to run, the names of fuzz/*_fuzz.cc without _fuzz.cc (e.g.
                 read_morsel); without them, every target, for a short smoke run

ASAN_OPTIONS and UBSAN_OPTIONS, when set, replace its sanitizer options (and with them -m's
limit of the allocator).
EOF
}
case "${1:-}" in
  -h | --help) usage; exit 0 ;;
esac
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"

runs=100000
rss_mb=2048
malloc_mb=512
max_seconds=0
while getopts "hn:r:m:t:" opt; do
  case "$opt" in
    h) usage; exit 0 ;;
    n) runs=$OPTARG ;;
    r) rss_mb=$OPTARG ;;
    m) malloc_mb=$OPTARG ;;
    t) max_seconds=$OPTARG ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))

# Only fuzzing needs clang; ordinary setup stays without it.
bash "$root/scripts/setup.sh"
if ! command -v clang++ >/dev/null; then
  echo "fuzz: installing clang"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd=sudo
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq clang >/dev/null
fi

out="${VELTO_FUZZ_DIR:-$root/build/fuzz}"
CC=clang CXX=clang++ cmake -S "$root" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELTO_LIBFUZZER=ON -DVELTO_SANITIZE=ON -DVELTO_BUILD_PYTHON=OFF -DVELTO_BUILD_BENCH=OFF \
  -DVELTO_BUILD_TESTS=ON >/dev/null

if [ $# -eq 0 ]; then
  mapfile -t targets < <(sed -n '/^set(VELTO_FUZZ_TARGETS/,/)/p' "$root/fuzz/CMakeLists.txt" |
                         sed 's/set(VELTO_FUZZ_TARGETS//; s/)//' | tr ' ' '\n' | grep -v '^$')
else
  targets=("$@")
fi
build_targets=()
for t in "${targets[@]}"; do build_targets+=("${t}_fuzz" "${t}_fuzz_replay"); done
echo "== build ($out)"
build_tree_quietly "$out" --target "${build_targets[@]}"

# Past the limit the sanitizer's allocator refuses the block instead of handing it out: a
# caller that asks first (the shared selections, sized by a file's row counts up to 2^31 and
# reported as out of memory when they cannot grow) gets its refusal, and one that does not
# crashes, which is the finding.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1:max_allocation_size_mb=$malloc_mb}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
status=0
for t in "${targets[@]}"; do
  work="$out/corpus/$t"        # grows as the fuzzer finds new coverage
  findings="$out/findings/$t"
  log="$out/logs/$t.log"
  mkdir -p "$work" "$findings" "$(dirname "$log")"
  "$out/fuzz/${t}_fuzz_replay" -write_seeds="$work" >/dev/null
  dirs=("$work")
  [ -d "$root/fuzz/corpus/$t" ] && dirs+=("$root/fuzz/corpus/$t")
  rc=0
  # libFuzzer's own limit sits just above the allocator's, which never hands out such a block.
  "$out/fuzz/${t}_fuzz" -runs="$runs" -max_total_time="$max_seconds" -rss_limit_mb="$rss_mb" \
    -malloc_limit_mb=$((malloc_mb + 1)) -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$findings/" "${dirs[@]}" >"$log" 2>&1 || rc=$?
  execs=$(grep -oE 'stat::number_of_executed_units: [0-9]+' "$log" | tail -n 1 | grep -oE '[0-9]+$' || true)
  last=$(grep -E '^#[0-9]+' "$log" | tail -n 1 || true)
  cov=$(grep -oE 'cov: [0-9]+' <<<"$last" | grep -oE '[0-9]+' || true)
  ft=$(grep -oE 'ft: [0-9]+' <<<"$last" | grep -oE '[0-9]+' || true)
  corp=$(grep -oE 'corp: [0-9]+/[0-9]+[a-zA-Z]*' <<<"$last" | cut -d' ' -f2 || true)
  found=$(find "$findings" -type f | wc -l)
  printf 'fuzz: %-24s executions %-10s cov %-6s ft %-7s corpus %-10s findings %s%s\n' "$t" \
    "${execs:-?}" "${cov:-?}" "${ft:-?}" "${corp:-?}" "$found" "$([ "$rc" -ne 0 ] && echo " (exit $rc, see $log)")"
  [ "$rc" -eq 0 ] || status=1
done
exit "$status"
