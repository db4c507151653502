# Sourced by the scripts: paths and build settings shared between them.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
venv="$root/.venv"
export PATH="$venv/bin:$PATH"
build="${VELTO_BUILD_DIR:-$root/build/dev}"
jobs="${VELTO_JOBS:-$(nproc)}"
cmake_flags=(-G Ninja -DPython_EXECUTABLE="$venv/bin/python")
if [ "${CI:-}" = "true" ]; then cmake_flags+=(-DVELTO_WERROR=ON); fi
