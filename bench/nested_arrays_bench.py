"""What ARRAY vectors nested one inside the next cost in memory as the chain deepens, and what
dropping the chain costs.

    PYTHONPATH=build/dev/stage .venv/bin/python bench/nested_arrays_bench.py
        [--depths 1000,2000,4000,8000]

Each depth runs in a fresh process, which builds the chain level by level (each level an ARRAY
of one row over the level below, the innermost an INT64 vector of one row), keeping only the
outermost level, and then drops it. Printed per depth: the process's peak RSS before the chain,
its growth while building (MiB), that growth per level (bytes), and the seconds to build and to
drop the chain.
"""
import argparse
import json
import os
import subprocess
import sys
import time

from arguments import positive_list
from requires import stop_if_missing

# What a missing one lacks is said by main() once the arguments are read, so that --help works
# in any Python.
try:
    from halvek.vectors.vector import ARRAY, Vector
except ImportError as error:
    MISSING = error
else:
    MISSING = None


def peak_rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise SystemExit("no VmHWM in /proc/self/status")


def child(depth):
    """Builds and drops one chain of `depth` levels; prints its figures as JSON."""
    before = peak_rss_kib()
    start = time.perf_counter()
    chain = Vector(4, [7])
    for _ in range(depth):
        chain = Vector(ARRAY, [0, 1], elements=chain)
    built = time.perf_counter()
    after = peak_rss_kib()
    del chain
    dropped = time.perf_counter()
    print(json.dumps({"before": before, "growth": after - before, "build": built - start,
                      "drop": dropped - built}))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--depths", type=positive_list, default="1000,2000,4000,8000",
                        help="chain depths, comma-separated (default 1000,2000,4000,8000)")
    parser.add_argument("--child", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    stop_if_missing(MISSING, "dev")
    if args.child is not None:
        child(args.child)
        return
    print("| depth | peak RSS before (MiB) | growth (MiB) | bytes per level | build s | drop s |")
    print("|---|---|---|---|---|---|")
    for depth in args.depths:
        run = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", str(depth)],
                             stdout=subprocess.PIPE, text=True)
        if run.returncode != 0:
            print(f"| {depth:,} | the child process ended with status {run.returncode} |",
                  flush=True)
            continue
        r = json.loads(run.stdout)
        print(f"| {depth:,} | {r['before'] / 1024:,.1f} | {r['growth'] / 1024:,.1f} | "
              f"{r['growth'] * 1024 / depth:,.0f} | {r['build']:.3f} | {r['drop']:.3f} |",
              flush=True)


if __name__ == "__main__":
    main()
