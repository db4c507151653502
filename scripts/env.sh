# Sourced by the scripts: paths and build settings shared between them.
# VELTO_BUILD_DIR: the build tree (default build/dev); VELTO_JOBS: parallel build jobs.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
venv="$root/.venv"
export PATH="$venv/bin:$PATH"
build="${VELTO_BUILD_DIR:-$root/build/dev}"
jobs="${VELTO_JOBS:-$(nproc)}"
cmake_flags=(-G Ninja -DPython_EXECUTABLE="$venv/bin/python")
if [ "${CI:-}" = "true" ]; then cmake_flags+=(-DVELTO_WERROR=ON); fi

# A tree that was never configured builds from nothing, which takes minutes.
if [ -f "$build/build.ninja" ]; then cold_build=0; else cold_build=1; fi

# One configuration of the build tree for every script, so that none of them reconfigures
# what another built.
configure() {
  if [ "$cold_build" = 1 ]; then
    echo "building $build from nothing: a cold build takes a few minutes"
  fi
  cmake -S "$root" -B "$build" "${cmake_flags[@]}" -DVELTO_BUILD_TESTS=ON -DVELTO_BUILD_BENCH=ON \
    "$@" >/dev/null
}

# Builds (arguments go to `cmake --build`) with the build tool's lines kept in a log, shown
# only when the build fails. Progress shows as one line updated in place on a terminal, and
# otherwise (a CI log) as a line at every tenth of the build.
build_quietly() {
  local -
  set +e -o pipefail
  local log="$build/build.log"
  cmake --build "$build" -j "$jobs" "$@" 2>&1 | build_progress 3>"$log"
  local rc=$?
  if [ "$rc" -ne 0 ]; then
    cat "$log" >&2
    echo "the build failed; its output is above and in $log" >&2
    return 1
  fi
}

# Copies the build tool's lines to fd 3 and prints its "[done/total]" steps as progress.
build_progress() {
  local line step total tenth=0 shown=0 tty=0
  [ -t 1 ] && tty=1
  while IFS= read -r line || [ -n "$line" ]; do
    printf '%s\n' "$line" >&3
    [[ $line =~ ^\[([0-9]+)/([0-9]+)\]\  ]] || continue
    step=${BASH_REMATCH[1]} total=${BASH_REMATCH[2]}
    if [ "$tty" = 1 ]; then
      printf '\r\033[K[%s/%s] building' "$step" "$total"
      shown=1
    elif [ $((step * 10 / total)) -gt "$tenth" ]; then
      tenth=$((step * 10 / total))
      echo "[$step/$total] building"
    fi
  done
  # The finished build leaves no line behind on a terminal.
  if [ "$shown" = 1 ]; then printf '\r\033[K'; fi
}
