"""Runs every command that README.md shows in a code block, so that none goes stale.

Each `sh` block's lines are commands; each must appear in COMMANDS below, which says how it is
run here: as written, with a smaller size, a shorter time or `--help` where a full run is long,
or not at all, with the reason (a command that CI runs by itself anyway). A command of the README missing from
COMMANDS, or an entry of COMMANDS that the README no longer shows, fails the check. The
`python` blocks run as one script, in order (the first is the README's roundtrip.py, the later
ones build on it), against the build tree and, where .ci/run has made build/pkg-venv, against
the installed package, with TMPDIR in the check's directory (build/readme-check/tmp, emptied
at each start), where the round trip makes its own directory. Each later block also runs
against the build tree after the round trip (the first block) alone, so that a block that uses
what only another later block imports fails here.

scripts/bench-compare.sh runs as `--help` only, and any other form of it is left out: a real run
builds build/release and installs its benchmark peers. The metadata benchmark's run in
build/bench-venv, the environment that bench-compare.sh makes, is left out with it, and
bench/plain_process_bench.py, which needs that environment too, runs as `--help` only.

Commands run from the repository root through bash; the first that fails ends the check with its
exit status; it exits 0 when every command run here passed."""
import os
import re
import shutil
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WORK = os.path.join(ROOT, "build", "readme-check")

# The temporary directory of the python blocks: the round trip's file goes into a new directory
# of its own (tempfile.mkdtemp) under it, in the check's directory rather than in /tmp.
TMP = "build/readme-check/tmp"

# How a script of the python blocks runs against the build tree.
AGAINST_BUILD = (f"PYTHONPATH=build/dev/stage TMPDIR={TMP} .venv/bin/python "
                 "build/readme-check/{}")

# README command -> the command run in its place, or None and why it is not run here.
COMMANDS = {
    "bash scripts/run-example.sh": "bash scripts/run-example.sh build/readme-check/example.velto",
    "bash scripts/test.sh": (None, ".ci/run runs it in full before this check"),
    "PYTHONPATH=build/dev/stage .venv/bin/python roundtrip.py":
        AGAINST_BUILD.format("roundtrip.py"),
    "python -m pip install .": (None, ".ci/run builds the wheel and installs it into "
                                      "build/pkg-venv, which the next line uses"),
    "python roundtrip.py":
        f"TMPDIR={TMP} build/pkg-venv/bin/python build/readme-check/roundtrip.py",
    "bash scripts/build.sh": "bash scripts/build.sh",
    "bash scripts/test.sh Bloom": "bash scripts/test.sh Bloom",
    "bash scripts/test.sh -- tests/python/standin -x":
        "bash scripts/test.sh -- tests/python/standin -x",
    "ctest --test-dir build/dev -R BloomBuild --output-on-failure":
        "ctest --test-dir build/dev -R BloomBuild --output-on-failure",
    "ctest --test-dir build/dev -N": "ctest --test-dir build/dev -N",
    ".venv/bin/python -m pytest tests/python/standin/test_vector.py -k constant":
        ".venv/bin/python -m pytest tests/python/standin/test_vector.py -k constant",
    "build/dev/bench/format_bench --benchmark_list_tests":
        "build/dev/bench/format_bench --benchmark_list_tests",
    "build/dev/bench/format_bench --benchmark_filter='checksum|xxh3|BM_memcpy'":
        "build/dev/bench/format_bench --benchmark_filter='checksum|xxh3|BM_memcpy' "
        "--benchmark_min_time=0.01",
    "PYTHONPATH=build/dev/stage .venv/bin/python bench/metadata_dicts_bench.py":
        "PYTHONPATH=build/dev/stage .venv/bin/python bench/metadata_dicts_bench.py "
        "--calls 1 --rounds 1",
    "PYTHONPATH=build/dev/stage .venv/bin/python bench/crafted_ordering_bench.py":
        "PYTHONPATH=build/dev/stage .venv/bin/python bench/crafted_ordering_bench.py --runs 1",
    "PYTHONPATH=build/dev/stage .venv/bin/python bench/wide_and_long_bench.py":
        "PYTHONPATH=build/dev/stage .venv/bin/python bench/wide_and_long_bench.py "
        "--widths 2000 --row-groups 500 --runs 1",
    "PYTHONPATH=build/dev/stage .venv/bin/python bench/crafted_names_bench.py":
        "PYTHONPATH=build/dev/stage .venv/bin/python bench/crafted_names_bench.py "
        "--counts 256 --runs 1",
    "PYTHONPATH=build/dev/stage .venv/bin/python bench/descriptors_bench.py":
        "PYTHONPATH=build/dev/stage .venv/bin/python bench/descriptors_bench.py "
        "--widths 1000 --first 100 --more 1000 --runs 1",
    "PYTHONPATH=build/dev/stage .venv/bin/python bench/index_sections_bench.py":
        "PYTHONPATH=build/dev/stage .venv/bin/python bench/index_sections_bench.py",
    "PYTHONPATH=build/dev/stage .venv/bin/python bench/threads_bench.py":
        "PYTHONPATH=build/dev/stage .venv/bin/python bench/threads_bench.py "
        "--rows 20000 --threads 1,2 --runs 1",
    "PYTHONPATH=build/release/stage build/bench-venv/bin/python bench/metadata_dicts_bench.py":
        (None, "its build/bench-venv comes from scripts/bench-compare.sh, left out"),
    "bash scripts/fuzz.sh -n 10000 read_morsel": "bash scripts/fuzz.sh --help",
    "bash scripts/bench-compare.sh": "bash scripts/bench-compare.sh --help",
    "PYTHONPATH=build/release/stage build/bench-venv/bin/python bench/plain_process_bench.py "
    "--rows 2000000": ".venv/bin/python bench/plain_process_bench.py --help",
    "build/dev/bench/concurrent_writers same /tmp":
        "build/dev/bench/concurrent_writers same build/readme-check 3 2 1",
    "build/dev/bench/concurrent_writers apart /tmp":
        "build/dev/bench/concurrent_writers apart build/readme-check 2 2 64 1",
    "build/dev/bench/shared_slices": "build/dev/bench/shared_slices 360 1",
    "bash scripts/tsan.sh": (None, ".ci/run runs it in full before this check"),
    "bash scripts/corruption-sweep.sh 2000 3 4": "bash scripts/corruption-sweep.sh 10 1 4",
}

# Every other form of scripts/bench-compare.sh, whatever its arguments, is left out.
LEFT_OUT = re.compile(r"^bash scripts/bench-compare\.sh(\s|$)")

FENCE = re.compile(r"^```(\w*)\n(.*?)^```$", re.M | re.S)


def blocks(text):
    """The README's fenced code blocks as (language, text) pairs, in order."""
    return [(m.group(1), m.group(2)) for m in FENCE.finditer(text)]


def commands_of(text):
    """The command lines of the `sh` blocks, in order."""
    lines = []
    for language, body in blocks(text):
        if language == "sh":
            lines += [line.strip() for line in body.splitlines()
                      if line.strip() and not line.lstrip().startswith("#")]
    return lines


def python_scripts(text):
    """The scripts made of the `python` blocks, name -> source: roundtrip.py, every block in
    order, then for each later block k (counted from 1), the round trip and block k alone."""
    python = [body for language, body in blocks(text) if language == "python"]
    scripts = {"roundtrip.py": "\n\n".join(python)}
    for k, body in enumerate(python[1:], start=2):
        scripts[f"roundtrip-then-block-{k}.py"] = python[0] + "\n\n" + body
    return scripts


def run(command):
    print(f"readme-check: $ {command}", flush=True)
    started = time.monotonic()
    rc = subprocess.run(["bash", "-c", command], cwd=ROOT).returncode
    if rc != 0:
        print(f"readme-check: failed (exit {rc}): {command}", flush=True)
        sys.exit(rc)
    print(f"readme-check: ok ({time.monotonic() - started:.0f} s)", flush=True)


def mismatches(text):
    """What keeps the README and COMMANDS apart: lines to print, none when they agree."""
    shown = commands_of(text)
    unknown = [c for c in shown if c not in COMMANDS and not LEFT_OUT.match(c)]
    gone = [c for c in COMMANDS if c not in shown]
    return ([f"the README shows a command this check does not know: {c}" for c in unknown] +
            [f"the README no longer shows: {c}" for c in gone])


def main(args):
    if any(arg in ("-h", "--help") for arg in args):
        print(f"usage: .venv/bin/python scripts/check_readme.py\n\n{__doc__}")
        return
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        text = f.read()
    problems = mismatches(text)
    if problems:
        for problem in problems:
            print(f"readme-check: {problem}")
        print("readme-check: bring COMMANDS in scripts/check_readme.py in line with README.md")
        sys.exit(1)
    shown = commands_of(text)
    scripts = python_scripts(text)
    os.makedirs(WORK, exist_ok=True)
    shutil.rmtree(os.path.join(ROOT, TMP), ignore_errors=True)
    os.makedirs(os.path.join(ROOT, TMP))
    for name, source in scripts.items():
        with open(os.path.join(WORK, name), "w", encoding="utf-8") as f:
            f.write(source)
    ran = alone = 0
    for command in shown:
        form = COMMANDS.get(command, (None, "left out, looked after on its own"))
        if isinstance(form, tuple):
            print(f"readme-check: not run here: {command}: {form[1]}", flush=True)
        elif "build/pkg-venv/" in form and not os.path.exists(
                os.path.join(ROOT, "build", "pkg-venv")):
            print(f"readme-check: not run here: {command}: no build/pkg-venv (.ci/run makes it)",
                  flush=True)
        else:
            run(form)
            ran += 1
            if form == AGAINST_BUILD.format("roundtrip.py"):
                for name in scripts:
                    if name != "roundtrip.py":
                        run(AGAINST_BUILD.format(name))
                        alone += 1
    print(f"readme-check: {ran} of the README's {len(shown)} commands ran, the others are run "
          f"elsewhere in CI or left out as said; {alone} of its {len(scripts) - 1} later python "
          f"blocks ran after the round trip alone")


if __name__ == "__main__":
    main(sys.argv[1:])
