"""velto's speed in a plain process beside warm memory, and beside Arrow IPC and Parquet in both.

A user's process comes with its allocators as they are: glibc hands large blocks back to the
system when they are freed, so the next one is faulted in afresh, page by page. Warm memory is
what the other benchmarks time: glibc keeps what is freed (MALLOC_MMAP_MAX_=0, a huge
MALLOC_TRIM_THRESHOLD_, MALLOC_TOP_PAD_) and Arrow's pool (mimalloc) keeps its pages
(MIMALLOC_PURGE_DELAY=-1). Each mode runs in processes of its own on the same data (built from
one seed): "plain" sets nothing for anyone, so Arrow's default pool runs as it comes; "warm" sets
the same settings for every system. Everything runs on one thread.

The data, n rows of four columns: int64 uniform in [0, 10^9); float64 prices (gamma
distributed, two decimals) with 10% nulls; low-cardinality strings (1,000 distinct words of 4
to 12 bytes) with 10% nulls; text (four words of a 4,096-word vocabulary of 3 to 11 bytes and a
number, joined by spaces, about 40 bytes). velto's vectors hold the same values as the Arrow
table: dense vectors, strings as 16-byte slots and an arena.

Printed, each mode beside the other:
- a morsel engine's loop: eight row groups of --rows / 4 rows each (2M by default), read with
  read_morsel in turn, each dropped before the next; and write_morsel of one such row group;
  with plain / warm time;
- one row group of --rows rows (8M by default) against the peers: each system's time with
  plain / warm time (a row group this large costs a plain process more than the loop's do),
  then peer time / velto time for read_morsel vs Parquet read_table of an uncompressed file,
  read_morsel vs Arrow IPC read + copy of every buffer, write_morsel vs Arrow IPC write, and the
  for_storage image's read vs Parquet's zstd-3 read;
- under each, the huge-page faults of its plain processes, granted and fallen back to small
  pages (thp_fault_alloc and thp_fault_fallback of /proc/vmstat, before and after): velto's
  large blocks ask for huge pages, which the system may refuse where memory is fragmented.

    python bench/plain_process_bench.py [--rows N] [--runs K]

The figures go to stdout; what the run is doing goes to stderr as it goes: a line as each child
process starts and ends, as each system's timing ends (best of how many rounds, what they took
in all), and between those at most every two seconds, so that no stretch is silent for long.

Run it through scripts/bench-compare.sh, which builds the Release tree and installs the peers,
or with PYTHONPATH=build/release/stage and build/bench-venv's python.
"""
import argparse
import gc
import json
import os
import subprocess
import sys
import tempfile
import time

from progress import Progress
from arguments import positive
from requires import require

HERE = os.path.dirname(os.path.abspath(__file__))

# Every setting that changes how an allocator keeps memory: none of them reaches a plain child,
# and a warm child gets exactly WARM.
ALLOCATOR_PREFIXES = ("MALLOC_", "MIMALLOC_", "GLIBC_TUNABLES", "ARROW_DEFAULT_MEMORY_POOL",
                      "LD_PRELOAD")
WARM = {"MALLOC_MMAP_MAX_": "0", "MALLOC_TRIM_THRESHOLD_": "68719476736",
        "MALLOC_TOP_PAD_": "1073741824", "MIMALLOC_PURGE_DELAY": "-1",
        "MIMALLOC_ARENA_EAGER_COMMIT": "1"}
# One thread for every system, in both modes; numpy's BLAS only builds the data.
THREADS = {"OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1"}
MODES = ("warm", "plain")

# What the run is doing, on stderr; a child's lines name its mode and section (its --label).
PROGRESS = Progress("plain_process_bench")


def mode_env(mode):
    """The environment of a child of `mode`: the parent's, without any allocator setting, with
    WARM added for the warm mode."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(ALLOCATOR_PREFIXES)}
    env.update(THREADS)
    if mode == "warm":
        env.update(WARM)
    return env


def mode_line():
    return ("warm: glibc keeps freed memory (" + " ".join(
        f"{k}={v}" for k, v in WARM.items() if k.startswith("MALLOC_")) + ") and Arrow's pool "
        "keeps its pages (" + " ".join(f"{k}={v}" for k, v in WARM.items()
                                       if k.startswith("MIMALLOC_")) + "); "
        "plain: a process as it comes, no allocator setting for anyone")


# What the children import, tried first in the parent so that a missing one stops the run with
# one line.
NEEDS = ("numpy", "pyarrow", "pyarrow.parquet", "halvek.morsels.morsel", "halvek.vectors.vector",
         "velto.velto_native")


class HugePageFaults:
    """The system's huge-page faults over some runs: /proc/vmstat's thp_fault_alloc (a fault
    that the system granted a huge page) and thp_fault_fallback (one that fell back to small
    pages, where memory was too fragmented or short), read before and after each run. The
    counters are the whole system's, so another process's faults in the same while count too."""

    COUNTERS = ("thp_fault_alloc", "thp_fault_fallback")

    def __init__(self):
        self.granted = self.fell_back = 0
        self.absent = None  # why there are no counts, once a read fails

    def read(self):
        try:
            with open("/proc/vmstat") as f:
                fields = dict(line.split()[:2] for line in f if line.strip())
        except OSError:
            self.absent = "/proc/vmstat is absent"
            return None
        if not all(c in fields for c in self.COUNTERS):
            self.absent = "/proc/vmstat has no thp_fault counters"
            return None
        return [int(fields[c]) for c in self.COUNTERS]

    def around(self, run):
        """Calls run() and adds the faults of its while; returns what run() returned."""
        before = self.read()
        result = run()
        after = self.read()
        if before is not None and after is not None:
            self.granted += after[0] - before[0]
            self.fell_back += after[1] - before[1]
        return result

    def line(self):
        if self.absent:
            return f"huge pages: no counts, {self.absent}"
        return (f"huge-page faults of the plain process (the system's, /proc/vmstat): "
                f"{self.granted} granted (thp_fault_alloc), {self.fell_back} fell back to small "
                f"pages (thp_fault_fallback)")


# ---- the data -------------------------------------------------------------------------------

def make_table(rows, part=0, seed=26):
    """The four columns as an Arrow table of plain (not dictionary) arrays. The words come from
    `seed` alone, the rows from `seed` and `part`, so that the parts of one data set are made
    one at a time, and every process makes the same data."""
    import numpy as np
    import pyarrow as pa
    import pyarrow.compute as pc

    words_rng = np.random.default_rng(seed)
    rng = np.random.default_rng([seed, part])

    def words(count, low, high):
        lengths = words_rng.integers(low, high + 1, count)
        letters = words_rng.integers(97, 123, int(lengths.sum()), dtype=np.uint8)
        offsets = np.zeros(count + 1, np.int32)
        np.cumsum(lengths, out=offsets[1:])
        return pa.Array.from_buffers(pa.string(), count,
                                     [None, pa.py_buffer(offsets), pa.py_buffer(letters)])

    def nulls():
        return rng.random(rows) < 0.10

    dictionary, vocab = words(1000, 4, 12), words(4096, 3, 11)
    ints = rng.integers(0, 10**9, rows, dtype=np.int64)
    price_null = nulls()
    prices = np.round(rng.gamma(2.0, 20.0, rows), 2)
    prices[price_null] = 0.0
    lowcard = dictionary.take(pa.array(rng.integers(0, 1000, rows, dtype=np.int32), mask=nulls()))
    # Joined a million rows at a time, so that the parts of the join stay small beside the data.
    chunks = []
    for start in range(0, rows, 1 << 20):
        n = min(1 << 20, rows - start)
        parts = [vocab.take(pa.array(rng.integers(0, 4096, n, dtype=np.int32)))
                 for _ in range(4)]
        parts.append(pc.cast(pa.array(rng.integers(0, 1_000_000, n, dtype=np.int64)),
                             pa.string()))
        chunks.append(pc.binary_join_element_wise(*parts, " "))
        del parts
    text = pa.concat_arrays(chunks) if chunks else pa.array([], pa.string())
    del chunks
    return pa.table({
        "id": pa.array(ints),
        "price": pa.array(prices, mask=price_null),
        "city": lowcard,
        "text": text,
    })


def vector_of(arr):
    """A velto Vector of the same values as one Arrow array (a slice too): dense values with the
    same validity, or strings as 16-byte slots (inline up to 12 bytes) and an arena of the
    longer ones."""
    import numpy as np
    import pyarrow as pa
    import pyarrow.compute as pc
    from halvek.vectors.vector import Vector

    rows, first = len(arr), arr.offset
    bits = None
    if arr.null_count:
        bits = np.packbits(np.asarray(arr.is_valid()), bitorder="little").tobytes()
    if pa.types.is_int64(arr.type) or pa.types.is_float64(arr.type):
        dtype = np.int64 if pa.types.is_int64(arr.type) else np.float64
        values = np.frombuffer(arr.buffers()[1], dtype, rows, first * 8)
        return Vector(4 if dtype is np.int64 else 21, values, validity=bits)
    offsets = np.frombuffer(arr.buffers()[1], np.int32, rows + 1, first * 4).astype(np.int64)
    data = np.frombuffer(arr.buffers()[2], np.uint8)
    lengths = np.diff(offsets)
    slots = np.zeros((rows, 16), np.uint8)
    slots[:, 0:4] = lengths.astype("<u4").view(np.uint8).reshape(rows, 4)
    long = lengths > 12
    # Inline strings: their bytes from the slot's fifth byte on, zero-padded.
    for k in range(12):
        take = (lengths > k) & ~long
        slots[take, 4 + k] = data[offsets[:-1][take] + k]
    # Longer ones: prefix, buffer 0, offset into an arena of their payloads alone, which
    # Arrow's filter lays out in order (the array's own bytes where every string is longer).
    if long.all():
        bounds = offsets
        arena = data[offsets[0]:offsets[-1]].tobytes()
    else:
        longer = pc.filter(arr, pa.array(long))
        bounds = np.frombuffer(longer.buffers()[1], np.int32, len(longer) + 1, longer.offset * 4)
        arena = longer.buffers()[2].to_pybytes()[bounds[0]:bounds[-1]]
        del longer
    idx = np.flatnonzero(long)
    starts = offsets[:-1][idx]
    for k in range(4):
        slots[idx, 4 + k] = data[starts + k]
    slots[idx, 8:12] = 0
    slots[idx, 12:16] = (bounds[:-1] - bounds[0]).astype("<u4").view(np.uint8).reshape(-1, 4)
    return Vector(60, slots.tobytes(), arena=arena, validity=bits)


def morsel_of(table):
    from halvek.morsels.morsel import Morsel
    vectors = {}
    for name in table.column_names:
        vectors[name] = vector_of(table.column(name).combine_chunks())
        PROGRESS.step(f"made the vector of {name} ({len(table):,} rows)")
    return Morsel(vectors)


# ---- timing ---------------------------------------------------------------------------------

def timed_rounds(systems, runs):
    """Best wall seconds of each system, every system once per round, in turn."""
    best = {name: float("inf") for name in systems}
    spent = {name: 0.0 for name in systems}
    for round_ in range(1, runs + 1):
        for name, fn in systems.items():
            gc.collect()
            t0 = time.perf_counter()
            fn()
            seconds = time.perf_counter() - t0
            best[name] = min(best[name], seconds)
            spent[name] += seconds
            PROGRESS.step(f"round {round_} of {runs}: {name} {seconds:.3f} s")
    for name in systems:
        PROGRESS.line(f"timed {name}: best of {runs} {best[name]:.3f} s, "
                      f"{spent[name]:.1f} s in all")
    return best


# The files that the read children take, written once by files_child for both modes.
FILES = {"loop": "loop.velto", "spill": "spill.velto", "storage": "storage.velto",
         "ipc": "data.arrow", "parquet": "uncompressed.parquet", "parquet_zstd": "zstd3.parquet"}


def loop_rows_of(rows):
    return max(1, rows // 4)


def files_child(rows, runs, directory):
    """Writes every file the read children take: the eight row groups of the loop, and the one
    row group of `rows` rows as velto's spill and for_storage images, an Arrow IPC file and two
    Parquet files. A process of its own, so that what building the data leaves behind is
    not counted in the timed processes."""
    pa = arrow_single_thread()
    import pyarrow.parquet as pq
    from velto import velto_native as vn

    def put(key, data):
        with open(os.path.join(directory, FILES[key]), "wb") as f:
            f.write(data)

    writer = vn.VeltoWriter()
    for g in range(8):
        writer.add_row_group(morsel_of(make_table(loop_rows_of(rows), g)))
        PROGRESS.line(f"added row group {g + 1} of 8 of the loop's file")
    put("loop", writer.finish())
    del writer
    table = make_table(rows)
    morsel = morsel_of(table)
    PROGRESS.line(f"made the one row group of {rows:,} rows")
    put("spill", vn.write_morsel(morsel))
    put("storage", vn.write_morsel(morsel, read_acceleration=True, codec="zstd", zstd_level=3))
    del morsel
    PROGRESS.line("wrote velto's spill and for_storage files")
    put("ipc", ipc_write(table))
    # Dictionary and statistics as Parquet writes them by default.
    for key, options in (("parquet", {"compression": "none"}),
                         ("parquet_zstd", {"compression": "zstd", "compression_level": 3,
                                           "use_dictionary": True, "write_statistics": True})):
        with pq.ParquetWriter(os.path.join(directory, FILES[key]), table.schema, **options) as w:
            w.write_table(table, row_group_size=len(table))
        PROGRESS.line(f"wrote {FILES[key]}")
    return {}


def load(directory, key):
    with open(os.path.join(directory, FILES[key]), "rb") as f:
        return f.read()


def loop_child(rows, runs, directory):
    """Eight row groups of rows / 4 rows: the read loop and write_morsel of one row group."""
    from velto import velto_native as vn

    image = load(directory, "loop")
    first = morsel_of(make_table(loop_rows_of(rows), 0))
    gc.collect()

    def read_loop():
        for g in range(8):
            m = vn.read_morsel(image, g)
            del m

    timed = timed_rounds({"read loop": read_loop,
                          "write_morsel": lambda: vn.write_morsel(first)}, runs)
    return {"seconds": timed, "image_bytes": len(image),
            "row_group_bytes": len(vn.write_morsel(first))}


def arrow_single_thread():
    import pyarrow as pa
    pa.set_cpu_count(1)
    pa.set_io_thread_count(1)
    return pa


def ipc_write(table):
    pa = arrow_single_thread()
    import pyarrow.ipc as ipc
    sink = pa.BufferOutputStream()
    with ipc.new_file(sink, table.schema, options=ipc.IpcWriteOptions(use_threads=False)) as w:
        w.write_table(table)
    return sink.getvalue()


def writes_child(rows, runs, directory):
    """One row group of `rows` rows written by velto and by Arrow IPC."""
    from velto import velto_native as vn
    table = make_table(rows)
    morsel = morsel_of(table)
    gc.collect()
    systems = {"velto write_morsel (spill)": lambda: vn.write_morsel(morsel),
               "arrow ipc write": lambda: ipc_write(table)}
    return {"seconds": timed_rounds(systems, runs)}


def reads_child(rows, runs, directory):
    """One row group of `rows` rows read by velto, Arrow IPC and Parquet, from files_child's
    files held in memory."""
    import numpy as np
    pa = arrow_single_thread()
    import pyarrow.ipc as ipc
    import pyarrow.parquet as pq
    from velto import velto_native as vn

    spill, storage = load(directory, "spill"), load(directory, "storage")
    ipc_file = pa.py_buffer(load(directory, "ipc"))
    parquet_plain = pa.py_buffer(load(directory, "parquet"))
    parquet_zstd = pa.py_buffer(load(directory, "parquet_zstd"))

    def ipc_read_copy():
        t = ipc.open_file(pa.BufferReader(ipc_file),
                          options=ipc.IpcReadOptions(use_threads=False)).read_all()
        for col in t.columns:
            for chunk in col.chunks:
                for b in chunk.buffers():
                    if b is not None:
                        np.frombuffer(b, np.uint8).copy()

    systems = {
        "velto read_morsel (spill image)": lambda: vn.read_morsel(spill, 0),
        "parquet read_table (uncompressed)": lambda: pq.read_table(
            pa.BufferReader(parquet_plain), use_threads=False),
        "arrow ipc read + copy": ipc_read_copy,
        "velto read_morsel (for_storage, zstd 3)": lambda: vn.read_morsel(storage, 0),
        "parquet read_table (zstd 3, dict+stats)": lambda: pq.read_table(
            pa.BufferReader(parquet_zstd), use_threads=False),
    }
    sizes = {"velto spill image": len(spill), "velto for_storage image": len(storage),
             "arrow ipc file": ipc_file.size, "parquet uncompressed": parquet_plain.size,
             "parquet zstd 3": parquet_zstd.size}
    return {"seconds": timed_rounds(systems, runs), "sizes": sizes,
            "pool": pa.default_memory_pool().backend_name, "pyarrow": pa.__version__}


CHILDREN = {"files": files_child, "loop": loop_child, "reads": reads_child,
            "writes": writes_child}



# The pairs of the peers' section: (what is compared, velto's line, the peer's line).
PAIRS = (
    ("read_morsel vs Parquet read_table, uncompressed file", "velto read_morsel (spill image)",
     "parquet read_table (uncompressed)"),
    ("read_morsel vs Arrow IPC read + copy of every buffer", "velto read_morsel (spill image)",
     "arrow ipc read + copy"),
    ("write_morsel vs Arrow IPC write", "velto write_morsel (spill)", "arrow ipc write"),
    ("for_storage image read vs Parquet zstd-3 read", "velto read_morsel (for_storage, zstd 3)",
     "parquet read_table (zstd 3, dict+stats)"),
)


def run_child(mode, section, rows, runs, directory, faults=None):
    """Runs one section in a fresh process of `mode`; returns what it measured. `faults`, a
    HugePageFaults, counts the huge-page faults of the child's while."""
    # The child's stderr is this one's, so that its progress shows as it goes.
    def run():
        return subprocess.run([sys.executable, os.path.abspath(__file__), "--child", section,
                               "--rows", str(rows), "--runs", str(runs), "--dir", directory,
                               "--label", f"{mode} {section}"],
                              env=mode_env(mode), stdout=subprocess.PIPE, text=True)

    PROGRESS.line(f"started the {mode} child of {section}")
    started = time.monotonic()
    out = faults.around(run) if faults is not None else run()
    if out.returncode != 0:
        raise SystemExit(f"plain_process_bench: the {mode} child of {section} failed "
                         f"(exit {out.returncode})")
    PROGRESS.line(f"the {mode} child of {section} ended after "
                  f"{time.monotonic() - started:.1f} s")
    return json.loads(out.stdout.strip().splitlines()[-1])


def print_loop(rows, figures, faults):
    warm, plain = figures["warm"], figures["plain"]
    image = warm["image_bytes"]
    print(f"\n== 8 row groups of {rows:,} rows (spill image {image / 1e9:.2f} GB, one row "
          f"group {warm['row_group_bytes'] / 1e6:.0f} MB), velto alone")
    print(f"  {'':<34}{'warm':>19}{'plain':>19}{'plain / warm':>14}")
    for name, nbytes in (("read loop", image), ("write_morsel", warm["row_group_bytes"])):
        w, p = warm["seconds"][name], plain["seconds"][name]
        print(f"  {name + ' (ms, GB/s of image)':<34}"
              f"{w * 1e3:11.1f} ({nbytes / w / 1e9:5.2f}){p * 1e3:11.1f} ({nbytes / p / 1e9:5.2f})"
              f"{p / w:13.2f}x")
    print("  " + faults.line())


def print_peers(rows, figures, faults):
    warm, plain = figures["warm"], figures["plain"]
    print(f"\n== one row group of {rows:,} rows, against the peers (pyarrow {warm['pyarrow']}, "
          f"Arrow's pool: {warm['pool']} in both modes), one thread each")
    print("  sizes (MB): " + ", ".join(f"{k} {v / 1e6:.0f}" for k, v in warm["sizes"].items()))
    print(f"  {'time (ms)':<44}{'warm':>10}{'plain':>10}{'plain / warm':>14}")
    for name in warm["seconds"]:
        w, p = warm["seconds"][name], plain["seconds"][name]
        print(f"  {name:<44}{w * 1e3:10.1f}{p * 1e3:10.1f}{p / w:13.2f}x")
    print(f"  {'peer time / velto time (above 1: velto faster)':<54}{'warm':>10}{'plain':>10}")
    for label, velto, peer in PAIRS:
        cells = [figures[m]["seconds"][peer] / figures[m]["seconds"][velto] for m in MODES]
        print(f"  {label:<54}" + "".join(f"{c:10.2f}" for c in cells))
    print("  " + faults.line())


def main():
    ap = argparse.ArgumentParser(
        description=__doc__.splitlines()[0],
        epilog="Builds and installs nothing: run it through scripts/bench-compare.sh, or with "
        "PYTHONPATH=build/release/stage and build/bench-venv/bin/python.")
    ap.add_argument("--rows", type=positive, default=8_000_000,
                    help="rows of the one-row-group form against the peers; the loop's eight "
                    "row groups have a quarter as many each (default 8,000,000: 2M a row group)")
    ap.add_argument("--runs", type=positive, default=5, help="rounds; the best of each is kept "
                    "(default 5)")
    ap.add_argument("--child", choices=tuple(CHILDREN), help=argparse.SUPPRESS)
    ap.add_argument("--dir", help=argparse.SUPPRESS)
    ap.add_argument("--label", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        PROGRESS.prefix = f"plain_process_bench: {args.label or args.child}"
        print(json.dumps(CHILDREN[args.child](args.rows, args.runs, args.dir)))
        return
    require(NEEDS, "bench-venv")
    print(f"== velto in a plain process beside warm memory: best of {args.runs} rounds, one "
          f"thread, each mode in processes of its own on the same data")
    print("  " + mode_line())
    loop, peers = {}, {}
    # The huge-page faults of the plain children's whiles, the loop's and the peers' apart.
    loop_faults, peer_faults = HugePageFaults(), HugePageFaults()
    build = os.path.join(os.path.dirname(HERE), "build")
    os.makedirs(build, exist_ok=True)
    with tempfile.TemporaryDirectory(dir=build) as directory:
        run_child("plain", "files", args.rows, args.runs, directory)
        for mode in MODES:
            faults = loop_faults if mode == "plain" else None
            loop[mode] = run_child(mode, "loop", args.rows, args.runs, directory, faults)
        print_loop(loop_rows_of(args.rows), loop, loop_faults)
        for mode in MODES:
            faults = peer_faults if mode == "plain" else None
            peers[mode] = run_child(mode, "reads", args.rows, args.runs, directory, faults)
            writes = run_child(mode, "writes", args.rows, args.runs, directory, faults)
            peers[mode]["seconds"].update(writes["seconds"])
    print_peers(args.rows, peers, peer_faults)
    sys.stdout.flush()


if __name__ == "__main__":
    main()
