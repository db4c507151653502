#!/usr/bin/env bash
# Configures and builds everything (modules, stand-ins, C++ tests, benchmarks) into the build
# tree; extra arguments go to the CMake configuration (e.g. -DCMAKE_BUILD_TYPE=Release).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
bash "$root/scripts/setup.sh"
configure "$@"
cmake --build "$build" -j "$jobs"
