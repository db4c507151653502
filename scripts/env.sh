# Sourced by the scripts: paths and build settings shared between them.
# VELTO_BUILD_DIR: the build tree (default build/dev); VELTO_JOBS: parallel build jobs.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
venv="$root/.venv"
export PATH="$venv/bin:$PATH"
build="${VELTO_BUILD_DIR:-$root/build/dev}"
jobs="${VELTO_JOBS:-$(nproc)}"
cmake_flags=(-G Ninja)
# Only a build of the modules uses Python; to another configuration the setting is noise.
python_flags=(-DPython_EXECUTABLE="$venv/bin/python")
if [ "${CI:-}" = "true" ]; then cmake_flags+=(-DVELTO_WERROR=ON); fi

# A tree that was never configured builds from nothing.
if [ -f "$build/build.ninja" ]; then cold_build=0; else cold_build=1; fi

# One configuration of the build tree for every script, so that none of them reconfigures
# what another built.
configure() {
  if [ "$cold_build" = 1 ]; then echo "configuring $build from nothing"; fi
  cmake -S "$root" -B "$build" "${cmake_flags[@]}" "${python_flags[@]}" -DVELTO_BUILD_TESTS=ON \
    -DVELTO_BUILD_BENCH=ON "$@" >/dev/null
}

# A build with at least this many steps to go after its first is announced as a long one.
long_build_steps=50
# In a log, the longest silence of the progress: past it the last step is printed again.
progress_seconds=15

# Builds the build tree (arguments go to `cmake --build`) with the build tool's lines kept in a
# log, shown only when the build fails. Progress shows as one line updated in place on a
# terminal, and otherwise (a CI log) as a line at every tenth of the build and at least every
# $progress_seconds seconds.
build_quietly() {
  build_tree_quietly "$build" "$@"
}

# The same for the build tree DIR, which another configuration made.
build_tree_quietly() {
  local -
  set +e -o pipefail
  local tree=$1
  shift
  local log="$tree/build.log"
  cmake --build "$tree" -j "$jobs" "$@" 2>&1 | build_progress 3>"$log"
  local rc=$?
  if [ "$rc" -ne 0 ]; then
    cat "$log" >&2
    echo "the build failed; its output is above and in $log" >&2
    return 1
  fi
  local warnings
  warnings=$(grep -c 'warning:' "$log")
  if [ "$warnings" -gt 0 ]; then echo "the build gave warnings ($warnings lines); see $log"; fi
}

# Copies the build tool's lines to fd 3 and prints its "[done/total]" steps as progress, with
# a line when many steps remain as the build starts.
build_progress() {
  local line rc partial="" step=0 total=0 tenth=0 shown=0 tty=0 said=0
  local started=$SECONDS printed=$SECONDS
  [ -t 1 ] && tty=1
  while :; do
    # A read that times out keeps the part of a line that came, and the next goes on from it.
    IFS= read -r -t 1 line
    rc=$?
    if [ "$rc" -gt 128 ]; then
      partial+=$line
      if [ "$tty" = 0 ] && [ $((SECONDS - printed)) -ge "$progress_seconds" ]; then
        progress_line
      fi
      continue
    fi
    line=$partial$line
    partial=""
    if [ "$rc" -ne 0 ] && [ -z "$line" ]; then break; fi
    printf '%s\n' "$line" >&3
    if [[ $line =~ ^\[([0-9]+)/([0-9]+)\]\  ]]; then
      # Another total is another build: CMake re-ran itself, and the build tool starts again.
      if [ "${BASH_REMATCH[2]}" != "$total" ]; then tenth=0 said=0; fi
      step=${BASH_REMATCH[1]} total=${BASH_REMATCH[2]}
      # The first step done tells; a step 0 (CMake re-checking its globs) comes before it.
      if [ "$said" = 0 ] && [ "$step" -gt 0 ]; then
        said=1
        if [ $((total - step)) -ge "$long_build_steps" ]; then
          [ "$tty" = 1 ] && printf '\r\033[K'
          echo "$total steps to build: this takes minutes"
        fi
      fi
      if [ "$tty" = 1 ]; then
        printf '\r\033[K[%s/%s] building' "$step" "$total"
        shown=1
      elif [ $((step * 10 / total)) -gt "$tenth" ]; then
        tenth=$((step * 10 / total))
        progress_line
      fi
    fi
    if [ "$rc" -ne 0 ]; then break; fi
  done
  # The finished build leaves no line behind on a terminal.
  if [ "$shown" = 1 ]; then printf '\r\033[K'; fi
}

# A progress line of build_progress in a log: the last step and the time since the start.
progress_line() {
  if [ "$total" -gt 0 ]; then
    echo "[$step/$total] building, $((SECONDS - started)) s"
  else
    echo "building, $((SECONDS - started)) s"
  fi
  printed=$SECONDS
}
