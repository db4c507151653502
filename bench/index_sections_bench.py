"""Peak resident memory and time of velto_native.read_row_group_metadata on small files whose
bloom filters and zone maps decode to far more than they store, each file in a fresh process.

    PYTHONPATH=build/dev/stage .venv/bin/python bench/index_sections_bench.py
        [--crafter PATH] [--limit-mib 8192] [--keep DIR]

bench/craft_index_sections (built with the benchmarks) writes the files: zstd zone maps of
one-row chunks for columns of 2^20 to 2^26 rows, in row groups that declare as many rows or
one; zstd bloom filters as large as the largest filter of 2^27 values, for a column longer than
its row group, for a row of 2^32 - 1 stored values and for an element column; and a plain zone
map of one-row chunks, which stores what it costs. Each child process reads one file into
memory, resets its peak resident memory, makes the call under an address-space limit of
--limit-mib and prints the peak's growth over what it held before the call, the time and what
the call gave: the result, the VeltoError's code and message, or MemoryError. Give another
build's stage on PYTHONPATH (with this build's --crafter) to set its figures beside these.
"""
import argparse
import os
import subprocess
import sys
import tempfile

from arguments import positive
from requires import built_program, stop_if_missing

# What a missing one lacks is said by main() once the arguments are read, so that --help works
# in any Python.
try:
    from velto import velto_native as vn
except ImportError as error:
    MISSING = error
else:
    MISSING = None

CHILD = r"""
import resource, sys, time
from velto import velto_native as vn
def status(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
with open(sys.argv[1], "rb") as f:
    image = f.read()
limit = int(sys.argv[2]) << 20
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
before = status("VmRSS")
start = time.perf_counter()
try:
    md = vn.read_row_group_metadata(image, 0)
    outcome = "read"
except vn.VeltoError as e:
    outcome = f"{e.code}: {str(e).split(': ', 1)[-1]}"
except MemoryError:
    outcome = "MemoryError"
seconds = time.perf_counter() - start
print(status("VmHWM") - before, seconds)
print(outcome)
"""


def measure(path, limit_mib):
    """(peak growth in KiB, seconds, outcome) of the call on the file at `path`, in a child."""
    done = subprocess.run([sys.executable, "-c", CHILD, path, str(limit_mib)],
                          capture_output=True, text=True, env=dict(os.environ))
    lines = done.stdout.splitlines()
    if done.returncode != 0 or len(lines) < 2:
        tail = (done.stderr.strip().splitlines() or [f"exit {done.returncode}"])[-1]
        return None, None, f"child failed: {tail}"
    kib, seconds = lines[0].split()
    return int(kib), float(seconds), lines[1]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--crafter", default=None,
                        help="craft_index_sections program (default: next to the stage directory)")
    parser.add_argument("--limit-mib", type=positive, default=8192,
                        help="address-space limit of each child in MiB (default %(default)s)")
    parser.add_argument("--keep", default=None,
                        help="directory to write the files into and keep (default: a temporary one)")
    args = parser.parse_args()
    stop_if_missing(MISSING, "dev")
    crafter = built_program("craft_index_sections", args.crafter, vn)

    with tempfile.TemporaryDirectory() as tmp:
        where = args.keep or tmp
        os.makedirs(where, exist_ok=True)
        listing = subprocess.run([crafter, where], check=True, capture_output=True,
                                 text=True).stdout
        print(f"read_row_group_metadata(image, 0) in a fresh process each, under a "
              f"{args.limit_mib} MiB address-space limit; velto_native from "
              f"{os.path.dirname(os.path.dirname(os.path.abspath(vn.__file__)))}")
        print("| file | bytes | peak RSS growth | time | outcome |")
        print("|---|---|---|---|---|")
        for line in listing.splitlines():
            name, size, what = line.split("\t")
            kib, seconds, outcome = measure(os.path.join(where, name + ".velto"), args.limit_mib)
            peak = "-" if kib is None else f"{kib / 1024:.1f} MiB"
            took = "-" if seconds is None else f"{seconds:.3f} s"
            print(f"| {what} | {int(size):,} | {peak} | {took} | {outcome} |")


if __name__ == "__main__":
    main()
