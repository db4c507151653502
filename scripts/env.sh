# Sourced by the scripts: paths and build settings shared between them.
# VELTO_BUILD_DIR: the build tree (default build/dev); VELTO_JOBS: parallel build jobs.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
venv="$root/.venv"
export PATH="$venv/bin:$PATH"
build="${VELTO_BUILD_DIR:-$root/build/dev}"
jobs="${VELTO_JOBS:-$(nproc)}"
cmake_flags=(-G Ninja -DPython_EXECUTABLE="$venv/bin/python")
if [ "${CI:-}" = "true" ]; then cmake_flags+=(-DVELTO_WERROR=ON); fi

# One configuration of the build tree for every script, so that none of them reconfigures
# what another built.
configure() {
  cmake -S "$root" -B "$build" "${cmake_flags[@]}" -DVELTO_BUILD_TESTS=ON -DVELTO_BUILD_BENCH=ON \
    "$@" >/dev/null
}

# Builds (arguments go to `cmake --build`) with the build tool's lines kept in a log, shown
# only when the build fails.
build_quietly() {
  local log="$build/build.log"
  if ! cmake --build "$build" -j "$jobs" "$@" >"$log" 2>&1; then
    cat "$log" >&2
    echo "the build failed; its output is above and in $log" >&2
    return 1
  fi
}
