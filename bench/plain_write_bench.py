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
huge), "plain" as a user's process comes, without settings. One thread each. --modes adds the
settings an engine can make for itself, those of plain_read_bench.py (hugetlb, keep, je,
je-keep); --cases picks the calls, so that a large row group need not be written eight times;
--pause waits between calls, as an engine does between row groups, which gives the system time
to take back what a plain process freed (a virtual machine's guest hands free memory to its host).

    PYTHONPATH=build/release/stage build/bench-venv/bin/python bench/plain_write_bench.py [--rows N] [--runs K]
        [--rounds R] [--modes warm,plain,...] [--cases write_morsel,...] [--pause S]
"""
import argparse
import gc
import json
import os
import subprocess
import sys
import time

from plain_process_bench import NEEDS
from plain_read_bench import ALLOCATOR_VARS, JEMALLOC, MODES
from arguments import non_negative, positive
from requires import require

CASES = ("write_morsel", "for_storage", "8 row groups")


def child(rows, runs, cases, pause):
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
        for case in cases:
            time.sleep(pause)
            gc.collect()
            t0 = time.perf_counter()
            image = calls[case]()
            t = time.perf_counter() - t0
            del image
            best[case] = min(best.get(case, t), t)
    print(json.dumps({case: s * 1e3 for case, s in best.items()}))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rows", type=positive, default=2 << 20)
    ap.add_argument("--runs", type=positive, default=5, help="runs of each case per child")
    ap.add_argument("--rounds", type=positive, default=2, help="children of each mode, in turn")
    ap.add_argument("--modes", default="warm,plain",
                    help="comma-separated, of " + ", ".join(MODES) + " (default warm,plain)")
    ap.add_argument("--cases", default=",".join(CASES),
                    help="comma-separated, of " + ", ".join(CASES) + " (default all)")
    ap.add_argument("--pause", type=non_negative, default=0.0,
                    help="seconds to wait before each call, untimed (default 0)")
    ap.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    modes, cases = args.modes.split(","), args.cases.split(",")
    for name, chosen, known in (("mode", modes, MODES), ("case", cases, CASES)):
        unknown = [c for c in chosen if c not in known]
        if unknown:
            ap.error(f"unknown {name} {unknown[0]!r}: one of " + ", ".join(known))
    if args.child:
        return child(args.rows, args.runs, cases, args.pause)
    require(NEEDS, "bench-venv")
    if not os.path.exists(JEMALLOC):
        for mode in ("je", "je-keep"):
            if mode in modes:
                print(f"{mode} left out: {JEMALLOC} is not installed")
                modes.remove(mode)
    base = {k: v for k, v in os.environ.items() if k not in ALLOCATOR_VARS}
    base.update(OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    best = {mode: {} for mode in modes}
    for _ in range(args.rounds):
        for mode in modes:
            done = subprocess.run([sys.executable, __file__, "--child", "--rows", str(args.rows),
                                   "--runs", str(args.runs), "--cases", ",".join(cases),
                                   "--pause", str(args.pause)],
                                  env={**base, **MODES[mode]}, capture_output=True, text=True,
                                  check=True)
            for case, ms in json.loads(done.stdout).items():
                best[mode][case] = min(best[mode].get(case, ms), ms)
    warm = best.get("warm")
    print(f"{args.rows} rows a row group, best of {args.rounds} x {args.runs} runs, in ms"
          + (", ratios to warm" if warm else ""))
    print(f"{'':14}" + "".join(f"{m:>18}" for m in modes))
    for case in cases:
        cells = []
        for m in modes:
            ms = best[m][case]
            ratio = f" {ms / warm[case]:.2f}x" if warm and m != "warm" else ""
            cells.append(f"{ms:.1f}{ratio}".rjust(18))
        print(f"{case:14}" + "".join(cells))


if __name__ == "__main__":
    main()
