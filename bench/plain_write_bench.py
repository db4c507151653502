"""The writer on warm memory and in a plain process, side by side in one run.

One row group of n rows (2M by default) of four columns: int64 uniform in [0, 10^9); float64
prices (gamma-distributed, two decimals) with 10% nulls; low-cardinality strings (1,000 words of
4 to 12 bytes) with 10% nulls; text (four words of a 4,096-word vocabulary and a number, about
40 bytes), made by plain_process_bench.make_table, so it needs pyarrow (build/bench-venv has
it). Timed, each in milliseconds, best of the runs:

- write_morsel: the spill write of the row group;
- for_storage: write_morsel with read_acceleration and zstd level 1;
- 8 row groups: a VeltoWriter that adds the row group eight times and finishes.

Each mode runs in a child process of its own, the modes in turn, round after round: "warm" with
glibc told to keep what is freed (MALLOC_MMAP_MAX_=0, MALLOC_TRIM_THRESHOLD_ and MALLOC_TOP_PAD_
huge), "plain" as a user's process comes, without settings. One thread each.

    PYTHONPATH=build/release/stage build/bench-venv/bin/python bench/plain_write_bench.py [--rows N] [--runs K]
"""
import argparse
import gc
import json
import os
import subprocess
import sys
import time

from plain_process_bench import NEEDS
from requires import require

MODES = {
    "warm": {"MALLOC_MMAP_MAX_": "0", "MALLOC_TRIM_THRESHOLD_": "68719476736",
             "MALLOC_TOP_PAD_": "1073741824"},
    "plain": {},
}
GLIBC = ("MALLOC_MMAP_MAX_", "MALLOC_TRIM_THRESHOLD_", "MALLOC_TOP_PAD_", "MALLOC_MMAP_THRESHOLD_",
         "GLIBC_TUNABLES", "LD_PRELOAD")
CASES = ("write_morsel", "for_storage", "8 row groups")


def child(rows, runs):
    from plain_process_bench import make_table, morsel_of
    from velto import velto_native as vn

    morsel = morsel_of(make_table(rows))

    def eight():
        w = vn.VeltoWriter()
        for _ in range(8):
            w.add_row_group(morsel)
        return w.finish()

    calls = {"write_morsel": lambda: vn.write_morsel(morsel),
             "for_storage": lambda: vn.write_morsel(morsel, read_acceleration=True, codec="zstd",
                                                    zstd_level=1),
             "8 row groups": eight}
    best = {}
    for _ in range(runs):
        for case in CASES:
            gc.collect()
            t0 = time.perf_counter()
            image = calls[case]()
            t = time.perf_counter() - t0
            del image
            best[case] = min(best.get(case, t), t)
    print(json.dumps({case: s * 1e3 for case, s in best.items()}))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rows", type=int, default=2 << 20)
    ap.add_argument("--runs", type=int, default=5, help="runs of each case per child")
    ap.add_argument("--rounds", type=int, default=2, help="children of each mode, in turn")
    ap.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        return child(args.rows, args.runs)
    require(NEEDS, "bench-venv")
    base = {k: v for k, v in os.environ.items() if k not in GLIBC}
    base.update(OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    best = {mode: {} for mode in MODES}
    for _ in range(args.rounds):
        for mode, settings in MODES.items():
            done = subprocess.run([sys.executable, __file__, "--child", "--rows", str(args.rows),
                                   "--runs", str(args.runs)], env={**base, **settings},
                                  capture_output=True, text=True, check=True)
            for case, ms in json.loads(done.stdout).items():
                best[mode][case] = min(best[mode].get(case, ms), ms)
    print(f"{args.rows} rows a row group, best of {args.rounds} x {args.runs} runs, in ms")
    print(f"{'':14}{'warm':>10}{'plain':>10}{'plain/warm':>12}")
    for case in CASES:
        warm, plain = best["warm"][case], best["plain"][case]
        print(f"{case:14}{warm:10.1f}{plain:10.1f}{plain / warm:11.2f}x")


if __name__ == "__main__":
    main()
