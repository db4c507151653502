"""Lets `python -m pytest` from the repository root run against the build tree: the modules
staged in <build>/stage come first on the path, <build> being $VELTO_BUILD_DIR or build/dev.
A PYTHONPATH that already leads to the modules (as scripts/test.sh and CI give) is kept, and
without a built tree the tests run against whatever package is installed."""
import os
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parent


def _has_modules(directory):
    return (pathlib.Path(directory) / "halvek" / "__init__.py").is_file()


if not any(entry and _has_modules(entry)
           for entry in os.environ.get("PYTHONPATH", "").split(os.pathsep)):
    _stage = pathlib.Path(os.environ.get("VELTO_BUILD_DIR") or ROOT / "build" / "dev") / "stage"
    if _has_modules(_stage) and str(_stage) not in sys.path:
        sys.path.insert(0, str(_stage.resolve()))
