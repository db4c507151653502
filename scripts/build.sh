#!/usr/bin/env bash
# Configures and builds everything (modules, stand-ins, C++ tests) into build/dev.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
bash "$root/scripts/setup.sh"
cmake -S "$root" -B "$build" "${cmake_flags[@]}" -DVELTO_BUILD_TESTS=ON -DVELTO_BUILD_BENCH=ON "$@" >/dev/null
cmake --build "$build" -j "$jobs"
