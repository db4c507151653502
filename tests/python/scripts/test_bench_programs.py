"""Every benchmark and crafting program answers --help with its usage and exit status 0, and
refuses a bad argument with a message and exit status 2, having run nothing."""
import os
import pathlib
import subprocess
import sys

import pytest

import velto

ROOT = pathlib.Path(__file__).resolve().parents[3]
# <build>/stage/velto/__init__.py -> <build>/bench, where the build puts the C++ programs.
BUILT = pathlib.Path(velto.__file__).resolve().parents[2] / "bench"

# Program (a built one by its name, a script by its file name): a bad command line and a part
# of what it says about it.
REFUSED = {
    "concurrent_writers": (["same", "/tmp", "0"], "WRITERS must be an integer from 1 to 64"),
    "craft_names": (["-1"], "COUNT must be an integer from 1 to 1048576, not '-1'"),
    "craft_index_sections": (["/no/such/dir"], "DIR must be an existing directory, not '/no/such/dir'"),
    "craft_values": (["float", "5", "0"], "the kind of values is int64 or string, not 'float'"),
    "image_digests": (["x"], "it takes no arguments"),
    "shared_slices": (["-1"], "SMALL_COLUMNS must be an integer from 1 to 100000, not '-1'"),
    "compare.py": (["--runs", "0"], "argument --runs: at least 1, not 0"),
    "crafted_names_bench.py": (["--counts", "0"], "argument --counts: at least 1, not 0"),
    "crafted_ordering_bench.py": (["--cap", "x"], "argument --cap: not a number: 'x'"),
    "descriptors_bench.py": (["--widths", "x"], "argument --widths: not an integer: 'x'"),
    "index_sections_bench.py": (["--limit-mib", "0"], "argument --limit-mib: at least 1, not 0"),
    "metadata_dicts_bench.py": (["--calls", "-1"], "argument --calls: at least 1, not -1"),
    "nested_arrays_bench.py": (["--depths", ","], "argument --depths: one integer at least"),
    "plain_process_bench.py": (["--rows", "0"], "argument --rows: at least 1, not 0"),
    "plain_read_bench.py": (["--modes", "fast"], "unknown mode 'fast'"),
    "plain_write_bench.py": (["--pause", "-1"], "argument --pause: 0 or more, not -1"),
    "read_acceleration_bench.py": (["--runs", "0"], "argument --runs: at least 1, not 0"),
    "threads_bench.py": (["--threads", "2,0"], "argument --threads: at least 1, not 0"),
    "wide_and_long_bench.py": (["--row-groups", "x"], "argument --row-groups: not an integer"),
    "no such option": (["--no-such-option"], "unrecognized arguments: --no-such-option"),
}

# Every script of bench/ that is a program (the others are modules the programs import), and the
# C++ programs of the build beside them; Google Benchmark's format_bench has options of its own.
SCRIPTS = sorted(p.name for p in (ROOT / "bench").glob("*.py") if "__main__" in p.read_text())
PROGRAMS = sorted(name for name in REFUSED if not name.endswith(".py") and " " not in name)


def command(program):
    if program.endswith(".py"):
        return [sys.executable, str(ROOT / "bench" / program)]
    path = BUILT / program
    if not path.exists():
        pytest.skip(f"{path} is not built")
    return [str(path)]


@pytest.mark.parametrize("program", SCRIPTS + PROGRAMS)
def test_help_and_a_bad_argument(program):
    run = command(program)
    helped = subprocess.run(run + ["--help"], capture_output=True, text=True, timeout=60)
    assert (helped.returncode, helped.stderr) == (0, ""), helped.stderr
    assert helped.stdout.startswith("usage: "), helped.stdout
    assert len(helped.stdout.splitlines()) > 2, "a usage line alone says nothing of what it does"
    cases = [REFUSED[program]]
    if program.endswith(".py"):
        cases.append(REFUSED["no such option"])
    for arguments, said in cases:
        refused = subprocess.run(run + arguments, capture_output=True, text=True, timeout=60)
        assert (refused.returncode, refused.stdout) == (2, ""), refused.stderr
        assert said in refused.stderr and "usage: " in refused.stderr, refused.stderr
