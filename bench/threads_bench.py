"""What several threads of one process gain: the native work of every read and write runs
without the interpreter lock, so calls on separate threads overlap. Each figure is the best of
--runs runs, the thread counts interleaved within each run.

    PYTHONPATH=build/release/stage python bench/threads_bench.py [--rows 200000]
        [--threads 1,2,4,8] [--calls 160] [--runs 5]

Reads: --calls `read_morsel` calls of one image of eight row groups of --rows rows (INT64,
FLOAT64, STRING of three values), spread over the threads of a pool, for the spill image and
the for_storage one (read acceleration, zstd level 3).

Writes: --calls // 20 separate `write_morsel` calls of one row group, spread the same way; and
the same number of `add_row_group` calls on one `VeltoWriter` shared by every thread, which its
own lock runs one at a time, whatever the thread count.

The speed-up a thread count can show is bounded by the cores this process may use, which the
first line prints.
"""
import argparse
import os
import time
from concurrent.futures import ThreadPoolExecutor

from arguments import positive, positive_list
from requires import stop_if_missing

# What a missing one lacks is said by main() once the arguments are read, so that --help works
# in any Python.
try:
    from halvek.morsels.morsel import Morsel
    from halvek.vectors.vector import FLOAT64, INT64, STRING, Vector
    from velto import velto_native as vn
except ImportError as error:
    MISSING = error
else:
    MISSING = None

FOR_STORAGE = dict(read_acceleration=True, codec="zstd", zstd_level=3)


def morsel(rows):
    return Morsel({
        "id": Vector(INT64, list(range(rows))),
        "price": Vector(FLOAT64, [i * 0.25 for i in range(rows)]),
        "city": Vector(STRING, [("Oslo", "Lima", "Pune")[i % 3] for i in range(rows)]),
    })


def image(m, **options):
    w = vn.VeltoWriter(**options)
    for _ in range(8):
        w.add_row_group(m)
    return w.finish()


def timed(pool, call, calls):
    """Seconds for `calls` calls of call(i) spread over the pool's threads."""
    start = time.perf_counter()
    for _ in pool.map(call, range(calls)):
        pass
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rows", type=positive, default=200_000, help="rows of each row group")
    parser.add_argument("--threads", type=positive_list, default="1,2,4,8", help="thread counts, comma-separated")
    parser.add_argument("--calls", type=positive, default=160, help="reads per figure")
    parser.add_argument("--runs", type=positive, default=5, help="runs; each figure is the best")
    args = parser.parse_args()
    counts = args.threads
    stop_if_missing(MISSING, "dev")

    m = morsel(args.rows)
    spill = image(m)
    stored = image(m, **FOR_STORAGE)
    writes = max(1, args.calls // 20)

    def shared_writer(pool, calls):
        w = vn.VeltoWriter(**FOR_STORAGE)
        seconds = timed(pool, lambda i: w.add_row_group(m), calls)
        assert w.row_group_count == calls
        return seconds

    cases = [
        (f"{args.calls} read_morsel, spill image ({len(spill):,} bytes)",
         lambda pool: timed(pool, lambda i: vn.read_morsel(spill, i % 8), args.calls)),
        (f"{args.calls} read_morsel, for_storage image ({len(stored):,} bytes)",
         lambda pool: timed(pool, lambda i: vn.read_morsel(stored, i % 8), args.calls)),
        (f"{writes} write_morsel, for_storage, separate calls",
         lambda pool: timed(pool, lambda i: vn.write_morsel(m, **FOR_STORAGE), writes)),
        (f"{writes} add_row_group on one shared VeltoWriter, for_storage",
         lambda pool: shared_writer(pool, writes)),
    ]
    best = {(c, t): float("inf") for c in range(len(cases)) for t in counts}
    pools = {t: ThreadPoolExecutor(t) for t in counts}
    try:
        for _ in range(args.runs):
            for c, (_, run) in enumerate(cases):
                for t in counts:
                    best[c, t] = min(best[c, t], run(pools[t]))
    finally:
        for pool in pools.values():
            pool.shutdown()

    print(f"cores this process may use: {len(os.sched_getaffinity(0))}; "
          f"row groups of {args.rows:,} rows; ms, best of {args.runs}, "
          "and the speed-up over one thread")
    width = max(len(name) for name, _ in cases)
    print(" " * width + "".join(f"  {t:>3} thread{'s' if t > 1 else ' '}      " for t in counts))
    for c, (name, _) in enumerate(cases):
        one = best[c, counts[0]]
        cells = "".join(f"  {best[c, t] * 1e3:8.1f} ({one / best[c, t]:4.1f}x)" for t in counts)
        print(f"{name:<{width}}{cells}")


if __name__ == "__main__":
    main()
