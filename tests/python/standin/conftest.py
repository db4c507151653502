"""Shared set-up of the stand-in vector library tests: finds the test-only extension
_roundtrip, which the build stages beside the importable tree (<build>/stage-test)."""
import os
import pathlib
import sys

import pytest

import halvek

# <build>/stage/halvek/__init__.py -> <build>/stage-test
STAGE_TEST = pathlib.Path(halvek.__file__).resolve().parents[2] / "stage-test"
if STAGE_TEST.is_dir() and str(STAGE_TEST) not in sys.path:
    sys.path.insert(0, str(STAGE_TEST))


@pytest.fixture(scope="session")
def native():
    """The _roundtrip extension: morsels through morsel_to_cxx and cxx_to_morsel from C++."""
    reason = (f"needs the test-only extension _roundtrip, which only a build tree has (in "
              f"<build>/stage-test); halvek here is {pathlib.Path(halvek.__file__).parent}, "
              "not a build tree's stage")
    module = pytest.importorskip("_roundtrip", reason=reason)
    # Without the extension, the name finds the directory of its sources instead.
    if getattr(module, "__file__", None) is None:
        pytest.skip(reason)
    return module


@pytest.fixture(scope="session")
def child_env():
    """Environment for a child interpreter that imports the same modules as this one."""
    paths = [str(STAGE_TEST), str(pathlib.Path(halvek.__file__).resolve().parents[1])]
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(paths + [env.get("PYTHONPATH", "")])
    return env
