"""What a benchmark says in place of a traceback where a module it needs does not import: one
line naming the module and how to get it.

A benchmark reads its arguments before it needs a module, so that --help works in any Python:
one that imports at the top does so in a `try` and hands the ImportError to `stop_if_missing`
after parsing; one that imports as it goes calls `require` first.
"""
import importlib
import os
import sys

# Where each kind of benchmark runs: the stage of the built modules, the Python that has the
# other modules, and the command that makes each.
WHERE = {
    # beside the peers, which live in build/bench-venv
    "bench-venv": {"stage": "build/release/stage", "python": "build/bench-venv/bin/python",
                   "built": "`bash scripts/bench-compare.sh` builds them into build/release/stage",
                   "other": "`bash scripts/bench-compare.sh` installs it into build/bench-venv"},
    # velto alone, in the test environment
    "dev": {"stage": "build/dev/stage", "python": ".venv/bin/python",
            "built": "`bash scripts/build.sh` builds them into build/dev/stage",
            "other": "`bash scripts/build.sh` installs it into .venv"},
}
BUILT = ("halvek", "velto")


def stop_if_missing(error, where):
    """Exits with one line where `error` (an ImportError, or None) says a module is missing."""
    if error is None:
        return
    place = WHERE[where]
    name = error.name or ""
    if name.split(".")[0] in BUILT:
        why, how = "the built modules are not on the path", place["built"]
    else:
        why, how = f"not installed for {sys.executable}", place["other"]
    # The paths of the command are the repository's own.
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    script = os.path.abspath(sys.argv[0])
    cd = "" if os.path.abspath(os.getcwd()) == root else f"cd {root} && "
    first = str(error).splitlines()[0] if str(error) else f"cannot import {name}"
    raise SystemExit(f"{os.path.basename(script)}: {first} ({why}): {how}; then run "
                     f"{cd}PYTHONPATH={place['stage']} {place['python']} "
                     f"{os.path.relpath(script, root)}")


def require(names, where):
    """Imports each of `names`, or exits as stop_if_missing does with the first that fails."""
    for name in names:
        try:
            importlib.import_module(name)
        except ImportError as error:
            stop_if_missing(error, where)


def built_program(name, given, module):
    """The path of the program `name` that the build makes beside format_bench: `given` when set,
    else the one of the build tree whose stage `module` (a built module) was imported from. Exits
    with one line when it is not there to run."""
    path = given
    if path is None:
        stage = os.path.dirname(os.path.dirname(os.path.abspath(module.__file__)))
        path = os.path.join(os.path.dirname(stage), "bench", name)
    if not os.access(path, os.X_OK):
        sys.exit(f"{path} is missing: build the benchmarks, or give --crafter")
    return path
