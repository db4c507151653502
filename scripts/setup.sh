#!/usr/bin/env bash
# Installs what a fresh machine lacks for building and testing, idempotently: the Debian build
# packages, a CPython 3.11 with its venv module and headers, and a virtual environment in .venv
# with the Python packages. Quick when all is there.
set -euo pipefail
usage() {
  cat <<'EOF'
usage: bash scripts/setup.sh

Installs what this machine lacks for building and testing, idempotently, and is quick when all
is there: the Debian build packages (through apt-get, with sudo when not root), a CPython 3.11
with its venv module and headers (the first complete 3.11 on PATH, otherwise Debian's, with
whichever of python3.11, python3.11-venv and python3.11-dev it lacks), and a virtual
environment in .venv with the Python packages of scripts/requirements.txt (a .venv without pip
or without its interpreter's headers is made again). The scripts that build run it first, all
but build-nostandins.sh. It takes no arguments.
EOF
}
for arg in "$@"; do
  case "$arg" in -h | --help) usage; exit 0 ;; esac
done
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

sudo_cmd=""
[ "$(id -u)" -eq 0 ] || sudo_cmd=sudo
apt_updated=0
apt_install() {
  if [ "$apt_updated" = 0 ]; then
    $sudo_cmd apt-get update -qq
    apt_updated=1
  fi
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "$@" >/dev/null
}
deb_installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}
needs_python() {
  echo "setup: velto needs CPython 3.11 with its venv module and headers; $1" >&2
  exit 1
}

# Prints the path of the interpreter $1 when it is a CPython 3.11 with all that the build needs,
# and otherwise the Debian packages that would give it what it lacks, one a line: the 3.11
# interpreter itself, its venv module with ensurepip's wheels (Debian's python3 without
# python3.11-venv makes a venv without pip), and Python.h where the build looks for it.
python_check() {
  "$1" - <<'PY' 2>/dev/null || echo python3.11
import os, sys, sysconfig
if sys.implementation.name != "cpython" or sys.version_info[:2] != (3, 11):
    print("python3.11")
    sys.exit()
lacks = []
try:
    import ensurepip, venv
    ensurepip.version()
except Exception:
    lacks.append("python3.11-venv")
if not os.path.isfile(os.path.join(sysconfig.get_paths()["include"], "Python.h")):
    lacks.append("python3.11-dev")
print("\n".join(lacks) or sys.executable)
PY
}

debs=(build-essential pkg-config git libzstd-dev liblz4-dev libxxhash-dev libgtest-dev libgmock-dev
      libbenchmark-dev clang-format)
missing=()
for p in "${debs[@]}"; do
  deb_installed "$p" || missing+=("$p")
done

# The interpreter the modules are built for: the first complete 3.11 on PATH (pyenv's serves as
# well as Debian's), and otherwise Debian's, with the packages it lacks installed before the
# others, so that a release whose archive has no 3.11 stops before a long install.
py=""
for cand in python3.11 python3; do
  command -v "$cand" >/dev/null || continue
  found=$(python_check "$cand")
  if [[ $found == /* ]]; then py=$found; break; fi
done
if [ -z "$py" ]; then
  debpy=/usr/bin/python3.11
  if [ -x "$debpy" ]; then
    mapfile -t pydebs < <(python_check "$debpy" | grep -v '^/')
  else
    pydebs=(python3.11 python3.11-venv python3.11-dev)
  fi
  # python3.11-minimal alone runs, but it is not the package that the other two extend.
  if ! deb_installed python3.11 && [[ " ${pydebs[*]} " != *" python3.11 "* ]]; then
    pydebs=(python3.11 "${pydebs[@]}")
  fi
  if [ ${#pydebs[@]} -gt 0 ]; then
    echo "setup: installing ${pydebs[*]}"
    apt_install "${pydebs[@]}" ||
      needs_python "apt-get could not install ${pydebs[*]}: install them, or put on PATH a python3.11 that has them"
  fi
  py=$(python_check "$debpy")
  [[ $py == /* ]] || needs_python "$debpy still lacks what ${py//$'\n'/ } should give it"
fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  apt_install "${missing[@]}"
fi

# A .venv is taken as it is only when it is whole: one made while its interpreter had no
# ensurepip has no pip, and one whose base has no headers cannot build the modules.
venv="$root/.venv"
if [ ! -x "$venv/bin/python" ] || [[ $(python_check "$venv/bin/python") != /* ]] ||
   ! "$venv/bin/python" -m pip --version >/dev/null 2>&1; then
  rm -rf "$venv"
  "$py" -m venv "$venv"
  "$venv/bin/python" -m pip --version >/dev/null || needs_python "$py made a venv without pip"
fi
stamp="$venv/.requirements-stamp"
if [ ! -f "$stamp" ] || ! cmp -s "$root/scripts/requirements.txt" "$stamp"; then
  "$venv/bin/python" -m pip install -q --disable-pip-version-check -r "$root/scripts/requirements.txt"
  cp "$root/scripts/requirements.txt" "$stamp"
fi
