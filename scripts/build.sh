#!/usr/bin/env bash
# Configures and builds everything (modules, stand-ins, C++ tests, benchmarks) into the build
# tree; extra arguments go to the CMake configuration (e.g. -DCMAKE_BUILD_TYPE=Release).
set -euo pipefail
usage() {
  cat <<'EOF'
usage: bash scripts/build.sh [CMAKE_ARG...]

Installs what the machine lacks (scripts/setup.sh), then configures the build tree (build/dev,
or $VELTO_BUILD_DIR) and builds everything into it: the modules, the stand-ins, the C++ tests,
the fuzz replays and the benchmarks, showing the build's progress, and the build tool's output
only when it fails: it stays in build.log in the tree, and a build that warns says how many
warnings are there. After a change it builds only what the change touches.

  CMAKE_ARG...  go to the CMake configuration (e.g. -DCMAKE_BUILD_TYPE=Release)

VELTO_BUILD_DIR is the build tree (default build/dev), VELTO_JOBS the parallel build jobs
(default all cores); CI=true builds with warnings as errors.
EOF
}
for arg in "$@"; do
  case "$arg" in -h | --help) usage; exit 0 ;; esac
done
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
bash "$root/scripts/setup.sh"
configure "$@"
build_quietly
