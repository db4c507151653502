#!/usr/bin/env bash
# Builds the C++ test programs that run threads against shared state under ThreadSanitizer
# (build/tsan) and runs them through ctest; any report fails the run.
set -euo pipefail
usage() {
  cat <<'EOF'
usage: bash scripts/tsan.sh

Installs what the machine lacks (scripts/setup.sh), builds the C++ test programs that run
threads against shared state (concurrency_test, vector_types_test, vector_modules_test,
vector_shared_buffers_test, format_framing_test, format_file_io_test) under ThreadSanitizer
into build/tsan (or $VELTO_TSAN_DIR), showing the build's progress and its output only when it
fails, and runs their tests through ctest, printing one line per test program; the first
report ends its program, and any report fails the run.
It takes no arguments; TSAN_OPTIONS goes after its own sanitizer options.
EOF
}
for arg in "$@"; do
  case "$arg" in -h | --help) usage; exit 0 ;; esac
done
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
bash "$root/scripts/setup.sh"
tsan="${VELTO_TSAN_DIR:-$root/build/tsan}"
programs=(concurrency_test vector_types_test vector_modules_test vector_shared_buffers_test
  format_framing_test format_file_io_test)
cmake -S "$root" -B "$tsan" "${cmake_flags[@]}" -DVELTO_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELTO_BUILD_PYTHON=OFF -DVELTO_BUILD_BENCH=OFF -DVELTO_BUILD_TESTS=ON >/dev/null
echo "== build ($tsan)"
build_tree_quietly "$tsan" --target "${programs[@]}"
# halt_on_error: the first report ends the program, so that ctest counts it as a failure.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
label=$(IFS='|'; echo "^(${programs[*]})\$")
echo "== C++ tests under ThreadSanitizer"
"$venv/bin/python" "$root/scripts/ctest_progress.py" --test-dir "$tsan" -L "$label" \
  --output-on-failure -j "$jobs"
