"""Time of velto_native.read_metadata and read_row_group_metadata on a file of 1,000 row groups
of 20 int64 columns (the shape of BM_read_metadata_1000x20), best of N calls, side by side with
pyarrow.parquet.read_metadata of the same data as Parquet when pyarrow is installed.

    PYTHONPATH=build/release/stage python bench/metadata_dicts_bench.py [--calls N] [--distinct]

Two loops, as bench/compare.py times them: one drops each result before the next call, so that
each call reuses the memory the one before freed, the other keeps 20 results alive at a time, so
that each call's memory is new (the system's fresh pages, the memory of 20 results and the
collector's walks over them then count). Beside each time stand the process's minor page faults
a call in that run. --distinct gives every column its own values, so that no statistics repeat from
one column to the next.

The dictionary share is the whole call minus the library's read, which bench/read_bench.cc
(BM_read_metadata_1000x20) times on the same shape of file; pass its figure as --native-ms to
get the split printed.
"""
import argparse
import gc
import resource
import time

from arguments import non_negative, positive
from requires import stop_if_missing

# What a missing one lacks is said by main() once the arguments are read, so that --help works
# in any Python.
try:
    from halvek.morsels.morsel import Morsel
    from halvek.vectors.vector import Vector
    from velto import velto_native as vn
except ImportError as error:
    MISSING = error
else:
    MISSING = None

# The Parquet figures are left out where pyarrow is not installed.
try:
    import numpy as np
    import pyarrow as pa
    import pyarrow.parquet as pq
except ImportError:
    pa = None

GROUPS, COLUMNS, ROWS = 1000, 20, 10


def column_values(group, column, distinct):
    start = group * ROWS + (column * 100003 if distinct else 0)
    return list(range(start, start + ROWS))


def velto_image(distinct):
    w = vn.VeltoWriter(read_acceleration=True)
    for g in range(GROUPS):
        w.add_row_group(Morsel({f"c{c}": Vector(4, column_values(g, c, distinct))
                                for c in range(COLUMNS)}))
    return w.finish()


def parquet_image(distinct):
    tables = [pa.table({f"c{c}": np.array(column_values(g, c, distinct), dtype=np.int64)
                        for c in range(COLUMNS)}) for g in range(GROUPS)]
    sink = pa.BufferOutputStream()
    with pq.ParquetWriter(sink, tables[0].schema) as w:
        for t in tables:
            w.write_table(t, row_group_size=len(t))
    return sink.getvalue()


def minor_faults():
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt


def best_ms_and_faults(call, calls, per=1):
    """(milliseconds, minor page faults) a call of `per` in the fastest of `calls` runs."""
    best = (float("inf"), 0)
    for _ in range(calls):
        gc.collect()
        faults = minor_faults()
        start = time.perf_counter()
        call()
        seconds = time.perf_counter() - start
        best = min(best, (seconds * 1e3 / per, (minor_faults() - faults) / per))
    return best


def best_ms(call, calls, per=1):
    return best_ms_and_faults(call, calls, per)[0]


def loops(read):
    def drop():
        for _ in range(20):
            read()

    def keep():
        return [read() for _ in range(20)]

    return {"drop": drop, "keep 20": keep}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--calls", type=positive, default=10,
                        help="timed runs of each figure, of which the best counts: runs of a loop "
                             "of 20 read_metadata calls, and 50 times as many single calls of "
                             "read_row_group_metadata (default %(default)s)")
    parser.add_argument("--rounds", type=positive, default=3,
                        help="rounds in which velto and pyarrow take turns, each figure the "
                             "best over them (default %(default)s)")
    parser.add_argument("--distinct", action="store_true",
                        help="give every column values of its own, so that no statistics "
                             "repeat from one column to the next")
    parser.add_argument("--native-ms", type=non_negative, default=None,
                        help="the format library's own read_metadata time of this shape of "
                             "file, in ms (BM_read_metadata_1000x20 of format_bench): prints "
                             "the call split into the library's read and the dictionaries")
    args = parser.parse_args()
    stop_if_missing(MISSING, "dev")
    image = velto_image(args.distinct)
    readers = {"velto": lambda: vn.read_metadata(image)}
    if pa is not None:
        pbuf = parquet_image(args.distinct)
        readers["pyarrow"] = lambda: pq.read_metadata(pa.BufferReader(pbuf))
    print(f"image bytes                     {len(image):>10}")
    for loop in ("drop", "keep 20"):
        figures = {name: (float("inf"), 0) for name in readers}
        for _ in range(args.rounds):  # the readers in turn, against a shared machine's drift
            for name, read in readers.items():
                figures[name] = min(figures[name],
                                    best_ms_and_faults(loops(read)[loop], args.calls, 20))
        line = "  ".join(f"{name} {ms:8.3f} ms {faults:6.0f} faults"
                         for name, (ms, faults) in figures.items())
        ratio = (f"  pyarrow / velto {figures['pyarrow'][0] / figures['velto'][0]:.2f}"
                 if pa else "")
        print(f"read_metadata, {loop:<8} {line}{ratio}")
    if args.native_ms is not None:
        whole = best_ms(readers["velto"], args.calls * 20)
        print(f"read_metadata                   {whole:>10.3f} ms")
        print(f"  format library read_metadata  {args.native_ms:>10.3f} ms")
        print(f"  dictionaries                  {whole - args.native_ms:>10.3f} ms")
    group = best_ms(lambda: vn.read_row_group_metadata(image, 500), args.calls * 50)
    print(f"read_row_group_metadata         {group * 1e3:>10.1f} us")


if __name__ == "__main__":
    main()
