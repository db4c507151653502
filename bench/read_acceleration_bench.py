"""What read acceleration costs a write, per column kind, and how the for_storage write compares
with Parquet's write with dictionary and statistics at the same zstd level.

Each column kind (int64, float64, low-cardinality strings, long strings; without and with 10%
nulls) is written alone as one row group. Printed per kind, in nanoseconds a row:

- spill: the write without acceleration and without a codec;
- accel: the same with read_acceleration (ordering, statistics, zone maps, bloom filters);
- extra: accel minus spill, what the acceleration itself costs;
- for zstd levels 1 and 3: velto with read_acceleration at that level, Parquet with dictionary
  and statistics at that level, and Parquet's time over velto's (above 1 means velto is faster).

Every system runs on one thread and on warm memory (glibc keeps freed blocks; Arrow allocates
through the system pool under the same settings), once per round in turn; the best of the rounds
is reported.

    PYTHONPATH=build/release/stage python bench/read_acceleration_bench.py [--rows N] [--runs K]
"""
import argparse
import gc
import os
import sys
import time

WARM = {"MALLOC_MMAP_MAX_": "0", "MALLOC_TRIM_THRESHOLD_": "68719476736",
        "MALLOC_TOP_PAD_": "1073741824", "OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1"}
if any(os.environ.get(k) != v for k, v in WARM.items()):
    # glibc reads its settings at start-up, so the process starts again with them.
    os.execve(sys.executable, [sys.executable] + sys.argv, {**os.environ, **WARM})

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from arguments import positive  # noqa: E402
from requires import stop_if_missing  # noqa: E402

# What a missing one lacks is said by main() once the arguments are read, so that --help works
# in any Python.
try:
    import pyarrow as pa
    import pyarrow.parquet as pq

    from compare import MISSING, make_data
    from halvek.morsels.morsel import Morsel
    from velto import velto_native as vn
except ImportError as error:
    MISSING = error

LEVELS = (1, 3)
KINDS = ("int64", "float64", "lowcard", "long")


def columns(rows):
    """kind -> (velto Vector, Arrow array): the data of bench/compare.py, a column at a time."""
    cols = make_data(rows)
    return {kind + suffix: cols[kind + tag] for suffix, tag in (("", ""), ("_nulls", "_n"))
            for kind in KINDS}


def velto_write(morsel, **options):
    w = vn.VeltoWriter(**options)
    w.add_row_group(morsel)
    return w.finish()


def parquet_write(table, level):
    sink = pa.BufferOutputStream()
    with pq.ParquetWriter(sink, table.schema, compression="zstd", compression_level=level,
                          use_dictionary=True, write_statistics=True) as w:
        w.write_table(table, row_group_size=len(table))
    return sink.getvalue()


def seconds(fn):
    gc.collect()
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rows", type=positive, default=2_000_000)
    ap.add_argument("--runs", type=positive, default=5)
    args = ap.parse_args()
    stop_if_missing(MISSING, "bench-venv")
    pa.set_cpu_count(1)
    pa.set_io_thread_count(1)
    pa.set_memory_pool(pa.system_memory_pool())
    print(f"{args.rows} rows a column, best of {args.runs} interleaved rounds, one thread, "
          f"Arrow memory pool: {pa.default_memory_pool().backend_name}")
    print(f"{'column':<14} {'spill':>7} {'accel':>7} {'extra':>7}   "
          + "   ".join(f"{'zstd' + str(lv):>6} {'velto':>7} {'parquet':>7} {'ratio':>6}"
                       for lv in LEVELS)
          + "   (ns a row; ratio = parquet time / velto time)")
    for kind, (vector, array) in columns(args.rows).items():
        morsel = Morsel({"c": vector})
        table = pa.table({"c": array})
        systems = {
            "spill": lambda: velto_write(morsel),
            "accel": lambda: velto_write(morsel, read_acceleration=True),
        }
        for lv in LEVELS:
            systems[f"velto{lv}"] = lambda lv=lv: velto_write(
                morsel, read_acceleration=True, codec="zstd", zstd_level=lv)
            systems[f"parquet{lv}"] = lambda lv=lv: parquet_write(table, lv)
        for fn in systems.values():
            fn()  # warms the pages each system will reuse
        best = {name: float("inf") for name in systems}
        for _ in range(args.runs):
            for name, fn in systems.items():
                best[name] = min(best[name], seconds(fn))
        ns = {name: t * 1e9 / args.rows for name, t in best.items()}
        line = f"{kind:<14} {ns['spill']:7.1f} {ns['accel']:7.1f} {ns['accel'] - ns['spill']:7.1f}   "
        line += "   ".join(f"{'':>6} {ns[f'velto{lv}']:7.1f} {ns[f'parquet{lv}']:7.1f} "
                           f"{best[f'parquet{lv}'] / best[f'velto{lv}']:6.2f}" for lv in LEVELS)
        print(line, flush=True)


if __name__ == "__main__":
    main()
