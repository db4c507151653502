"""Helpers of the velto_native tests: morsels built through the stand-in vector library and
fresh interpreters that see the stage tree."""
import gc
import os
import pathlib
import subprocess
import sys

import velto
from halvek.morsels.morsel import Morsel
from halvek.vectors.vector import ARRAY, Vector

STAGE_DIR = str(pathlib.Path(velto.__file__).resolve().parents[1])
# The test-only extension _roundtrip, which a build tree stages beside the importable tree.
STAGE_TEST_DIR = str(pathlib.Path(STAGE_DIR).parent / "stage-test")


def run_python(code, env_extra=None):
    """Runs `code` in a fresh interpreter that sees the stage tree; returns the finished process."""
    env = dict(os.environ, PYTHONPATH=STAGE_DIR)
    env.update(env_extra or {})
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                          timeout=120)


class LyingInt(int):
    """An int whose own comparisons and conversions lie: only its stored value counts."""

    def __repr__(self):
        return f"LyingInt({int.__repr__(self)})"

    def __lt__(self, other):
        return not int.__lt__(self, other)

    def __int__(self):
        return 7

    def __index__(self):
        return 7


class RaisingInt(int):
    """An int whose own comparisons and conversions raise."""

    def __repr__(self):
        return f"RaisingInt({int.__repr__(self)})"

    def __lt__(self, other):
        raise RuntimeError("the int's own __lt__ ran")

    def __int__(self):
        raise RuntimeError("the int's own __int__ ran")

    def __index__(self):
        raise RuntimeError("the int's own __index__ ran")


def small_morsel():
    return Morsel({
        "id": Vector(4, [1, 2, 3, 4]),
        "name": Vector(60, ["ash", None, "birch", "a name longer than twelve bytes"]),
    })


def _outcome(vn, call, fail_from=None):
    """The call's result, None for MemoryError or the text of a VeltoError; with `fail_from`,
    every interpreter allocation from that one on fails while the call runs."""
    import _testcapi

    if fail_from is not None:
        _testcapi.set_nomemory(fail_from)
    try:
        result = call()
    except MemoryError:
        result = None
    except vn.VeltoError as e:
        result = e
    finally:
        _testcapi.remove_mem_hooks()
    if isinstance(result, vn.VeltoError):
        return str(result)
    if isinstance(result, Morsel):
        return list(result.names), [c.to_list() for c in result.columns]
    return result


def assert_allocation_failures_are_clean(vn, call, points=250):
    """Fails the interpreter's allocations from each of the first `points` onward in turn: the
    call then raises MemoryError or gives its usual outcome, and leaves no object behind."""
    import pytest

    pytest.importorskip("_testcapi")
    expected = _outcome(vn, call)

    def sweep():
        for fail_from in range(1, points):
            got = _outcome(vn, call, fail_from)
            assert got is None or got == expected, fail_from

    sweep()  # the first failures fill the interpreter's own caches
    gc.collect()
    before = len(gc.get_objects())
    sweep()
    gc.collect()
    after = len(gc.get_objects())
    assert after <= before


__all__ = ["ARRAY", "STAGE_TEST_DIR", "LyingInt", "Morsel", "RaisingInt", "Vector",
           "assert_allocation_failures_are_clean", "run_python", "small_morsel"]
