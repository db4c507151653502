#!/usr/bin/env bash
# Builds what the example imports (the modules and the stand-ins, none of the tests or
# benchmarks) and runs it; its arguments go to the example (the file to write, by default
# build/example.velto). The build shows its progress, and its output only when it fails.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
bash "$root/scripts/setup.sh"
configure
build_quietly --target velto_python_modules
cd "$root"
PYTHONPATH="$build/stage" "$venv/bin/python" examples/example.py "$@"
