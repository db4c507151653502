"""Helpers of the velto_native tests: morsels built through the stand-in vector library and
fresh interpreters that see the stage tree."""
import os
import pathlib
import subprocess
import sys

import velto
from halvek.morsels.morsel import Morsel
from halvek.vectors.vector import ARRAY, Vector

STAGE_DIR = str(pathlib.Path(velto.__file__).resolve().parents[1])


def run_python(code, env_extra=None):
    """Runs `code` in a fresh interpreter that sees the stage tree; returns the finished process."""
    env = dict(os.environ, PYTHONPATH=STAGE_DIR)
    env.update(env_extra or {})
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                          timeout=120)


def small_morsel():
    return Morsel({
        "id": Vector(4, [1, 2, 3, 4]),
        "name": Vector(60, ["ash", None, "birch", "a name longer than twelve bytes"]),
    })


__all__ = ["ARRAY", "Morsel", "Vector", "run_python", "small_morsel"]
