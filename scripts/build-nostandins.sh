#!/usr/bin/env bash
# Builds the modules without the stand-ins (-DVELTO_STANDINS=OFF) into build/nostandins,
# installs them into build/nostandins/install, and checks that the stage and the install tree
# hold velto and halvek.ops.kernels._opdex and nothing of the stand-ins. With the stage tree of
# a build with the stand-ins as argument (e.g. build/dev/stage), it also imports the module
# built here against the vector library found there.
set -euo pipefail
usage() {
  cat <<'EOF'
usage: bash scripts/build-nostandins.sh [STAGE]

Builds the modules without the stand-ins (-DVELTO_STANDINS=OFF) into build/nostandins,
installs them into build/nostandins/install, and checks that the stage and the install tree
hold velto and halvek.ops.kernels._opdex and nothing of the stand-ins; it fails when either
holds more or less. It installs nothing on the machine: it builds with the .venv that
scripts/setup.sh makes.

  STAGE  the stage tree of a build with the stand-ins (e.g. build/dev/stage): the module built
         here is then also imported against the vector library found there
EOF
}
for arg in "$@"; do
  case "$arg" in -h | --help) usage; exit 0 ;; esac
done
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
build="$root/build/nostandins"
cmake -S "$root" -B "$build" "${cmake_flags[@]}" "${python_flags[@]}" -DVELTO_STANDINS=OFF -DVELTO_BUILD_BENCH=OFF \
  >/dev/null
build_quietly --target velto_python_modules
rm -rf "$build/install"
cmake --install "$build" --prefix "$build/install" >/dev/null

expected="halvek/ops/kernels/_opdex.so
velto/__init__.py
velto/velto_native.so"
# Every file, with the interpreter's tag taken out of the module names.
files_in() {
  (cd "$1" && find . -type f ! -path '*/__pycache__/*' | sed -e 's|^\./||' -e 's|\.cpython-[^/]*\.so$|.so|' \
    | LC_ALL=C sort)
}
status=0
for tree in "$build/stage" "$build/install"; do
  if ! diff <(echo "$expected") <(files_in "$tree") >"$build/files.diff"; then
    echo "nostandins: $tree does not hold what it should (< missing, > extra):" >&2
    cat "$build/files.diff" >&2
    status=1
  fi
done
if [ $# -gt 0 ]; then
  PYTHONPATH="$build/stage:$1" "$venv/bin/python" -c '
import sys, velto.velto_native as vn, halvek.vectors.vector
assert vn.__file__.startswith(sys.argv[1]), vn.__file__
' "$build/stage"
fi
[ $status -eq 0 ] && echo "nostandins: the stage and install trees hold velto and _opdex only"
exit $status
