#!/usr/bin/env bash
# Builds what the example imports (the modules and the stand-ins, none of the tests or
# benchmarks) and runs it; its arguments go to the example (the file to write, by default
# build/example.velto). The build shows its progress, and its output only when it fails.
set -euo pipefail
usage() {
  cat <<'EOF'
usage: bash scripts/run-example.sh [PATH]

Installs what the machine lacks (scripts/setup.sh), builds what the example imports (the
modules and the stand-ins, none of the tests or benchmarks) into the build tree (build/dev, or
$VELTO_BUILD_DIR), showing the build's progress and its output only when it fails, and runs
examples/example.py: it writes three row groups of several column types into one file, reports
what the file holds and reads it back, checking every value and statistic.

  PATH  the file the example writes and leaves there, from the repository root when relative
        (default build/example.velto)
EOF
}
for arg in "$@"; do
  case "$arg" in -h | --help) usage; exit 0 ;; esac
done
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
bash "$root/scripts/setup.sh"
configure
build_quietly --target velto_python_modules
cd "$root"
PYTHONPATH="$build/stage" "$venv/bin/python" examples/example.py "$@"
