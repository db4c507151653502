"""Fixtures of the velto_native tests: the module, morsels built through the stand-in vector
library, and images written by the module itself."""
import os
import pathlib
import subprocess
import sys

import pytest

import velto
from halvek.morsels.morsel import Morsel
from halvek.vectors.vector import ARRAY, Vector
from velto import velto_native

STAGE_DIR = str(pathlib.Path(velto.__file__).resolve().parents[1])


@pytest.fixture(scope="session")
def vn():
    return velto_native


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


@pytest.fixture(scope="session")
def morsel():
    return small_morsel()


@pytest.fixture(scope="session")
def image(morsel):
    """A plain image of one row group."""
    return velto_native.write_morsel(morsel)


@pytest.fixture(scope="session")
def two_groups():
    """An accelerated image of two row groups (ids 0..9 then 10..19)."""
    w = velto_native.VeltoWriter(read_acceleration=True, writer_tag="two groups",
                                 created_at_unix_us=1234)
    for start in (0, 10):
        w.add_row_group(Morsel({"id": Vector(4, list(range(start, start + 10)))}))
    return w.finish()


def values(vector):
    """A column's values as Python objects, through the stand-in's own face."""
    return vector.to_list()


__all__ = ["ARRAY", "Morsel", "Vector", "run_python", "small_morsel", "values"]
