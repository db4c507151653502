#!/usr/bin/env bash
# Builds what the example imports (the modules and the stand-ins, none of the tests or
# benchmarks) and runs it. The build stays quiet unless it fails.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
bash "$root/scripts/setup.sh"
configure
build_quietly --target velto_python_modules
cd "$root"
PYTHONPATH="$build/stage" "$venv/bin/python" examples/example.py
