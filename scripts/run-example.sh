#!/usr/bin/env bash
# Builds and runs the example program.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
bash "$root/scripts/build.sh"
cd "$root"
PYTHONPATH="$build/stage" "$venv/bin/python" examples/example.py
