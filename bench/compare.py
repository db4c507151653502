"""velto side by side with Arrow IPC and Parquet (and memcpy) on the same data, in one run.

Writes and reads 8 columns (int64, float64, low-cardinality strings, long strings, each with
and without 10% nulls) as one morsel and as 8 row groups, prints a table of throughputs and of
velto's ratio to its peer in each like-for-like pair, and saves a plot of the pairs. Every
system runs on one thread, each once a round in turn, and the best of the rounds is reported.

The pairs, each named in the output and the plot:
- velto's spill write beside Arrow IPC's write to memory, write_to beside Arrow IPC's file write;
- velto's zstd write (level 1, no acceleration) beside Arrow IPC's and Parquet's zstd level 1
  without dictionary and statistics;
- velto's for_storage write (read acceleration, zstd level 3) beside Parquet at zstd level 3 with
  dictionary, statistics and bloom filters on the columns velto builds them for (each sized for
  the column's distinct values in a row group, at velto's rate of 0.05), and beside the same
  Parquet without blooms;
- read_morsel of the spill image beside Parquet's read of an uncompressed file (dictionary and
  statistics as Parquet writes them by default) and Arrow IPC read + copy of every buffer;
- read_morsel of the for_storage image beside Parquet's read of its zstd level 3 file with
  dictionary and statistics.

Every write also stands beside memcpy of its own output bytes (memcpy time / write time), and
each column of the table is timed alone as well, for velto's spill, zstd and for_storage writes
beside Arrow IPC and Parquet.

Lance (pylance) and Vortex (vortex-data) join where they import: each writes the same Arrow
tables to a file in the run's temporary directory with its default settings and reads them
back into Arrow. Both are asked for one thread, but run on pools of their own, so beside each
throughput stands the number of cores it kept busy (CPU time over wall time of the best run).

Each form of the data is measured in two modes, each in processes of its own, and printed side
by side: warm memory (glibc keeps freed blocks and Arrow's pool, mimalloc, keeps its freed
pages) and a plain process (no allocator setting for anyone, as a user's process comes). The
pool that ran is printed, and beside the plain process's figures the huge-page faults that the
system granted and that fell back to small pages during its run (plain_process_bench's
HugePageFaults).

The figures go to stdout; what the run is doing goes to stderr as it goes: a line as each child
process starts and ends, as its data is built, and as each system's timing ends (the best of
how many runs, and what its runs took in all), and between those a line every few seconds.

    python bench/compare.py [--rows N] [--runs K] [--plot PATH]

Run it through scripts/bench-compare.sh, which builds the Release tree and installs the peers.
"""
import os

# Read by the thread pools as their libraries load, so set before the imports. The allocator
# settings of each mode are the environment its child starts with (plain_process_bench.mode_env).
for _threads in ("LANCE_CPU_THREADS", "LANCE_IO_THREADS", "TOKIO_WORKER_THREADS",
                 "RAYON_NUM_THREADS"):
    os.environ.setdefault(_threads, "1")

import argparse
import gc
import importlib
import json
import mmap
import shutil
import subprocess
import sys
import tempfile
import time

from progress import QUIET, Progress
from arguments import positive
from requires import stop_if_missing

# What a missing one lacks is said by main() once the arguments are read, so that --help works
# in any Python.
try:
    import numpy as np
    import pyarrow as pa
    import pyarrow.compute as pc
    import pyarrow.ipc as ipc
    import pyarrow.parquet as pq

    from halvek.morsels.morsel import Morsel
    from halvek.vectors.vector import Vector
    from velto import velto_native as vn
except ImportError as error:
    MISSING = error
else:
    MISSING = None
    pa.set_cpu_count(1)
    pa.set_io_thread_count(1)

WORDS = [w.encode() for w in ("red", "green", "blue", "amber", "violet", "teal", "ochre",
                              "slate", "rose", "olive", "navy", "plum", "sand", "mint",
                              "coral", "ivory")]
LONG = 28  # bytes of each long string
# The 16-byte string slot, as numpy takes a structured dtype.
SLOT = [("length", "<u4"), ("prefix", "S4"), ("buffer_index", "<u4"), ("offset", "<u4")]


def make_data(rows, seed=7, progress=QUIET):
    """One dict of column name -> (velto Vector, Arrow array), sharing the same values."""
    rng = np.random.default_rng(seed)
    valid = rng.random(rows) >= 0.10
    bitmap = np.packbits(valid, bitorder="little").tobytes()
    nulls = int(rows - valid.sum())
    ints = rng.integers(-(1 << 40), 1 << 40, rows, dtype=np.int64)
    floats = rng.standard_normal(rows)
    codes = rng.integers(0, len(WORDS), rows, dtype=np.int32)
    text = rng.integers(97, 123, (rows, LONG), dtype=np.uint8)
    arena = text.tobytes()
    slots = np.zeros(rows, SLOT)
    slots["length"] = LONG
    slots["prefix"] = text[:, :4].copy().view("S4").ravel()
    slots["offset"] = np.arange(rows, dtype=np.uint32) * LONG
    offsets = (np.arange(rows + 1, dtype=np.int32) * LONG)
    dictionary = pa.array(WORDS, pa.binary())

    cols = {}
    for suffix, with_nulls in (("", False), ("_n", True)):
        vbits = bitmap if with_nulls else None
        abits = pa.py_buffer(bitmap) if with_nulls else None
        nc = nulls if with_nulls else 0
        cols["int64" + suffix] = (
            Vector(4, ints, validity=vbits),
            pa.Array.from_buffers(pa.int64(), rows, [abits, pa.py_buffer(ints)], nc))
        cols["float64" + suffix] = (
            Vector(21, floats, validity=vbits),
            pa.Array.from_buffers(pa.float64(), rows, [abits, pa.py_buffer(floats)], nc))
        cols["lowcard" + suffix] = (
            Vector(60, WORDS, selection=codes.astype(np.uint32), validity=vbits),
            pa.DictionaryArray.from_arrays(
                pa.Array.from_buffers(pa.int32(), rows, [abits, pa.py_buffer(codes)], nc),
                dictionary))
        progress.step(f"made column lowcard{suffix}")
        cols["long" + suffix] = (
            Vector(60, slots.tobytes(), arena=arena, validity=vbits),
            pa.Array.from_buffers(pa.binary(), rows,
                                  [abits, pa.py_buffer(offsets), pa.py_buffer(arena)], nc))
        progress.step(f"made column long{suffix}")
    return cols


def morsels_and_tables(cols, rows, groups, progress=QUIET):
    """The data as `groups` morsels and Arrow tables of equal slices."""
    names = list(cols)
    table = pa.table({n: cols[n][1] for n in names})
    if groups == 1:
        return [Morsel({n: cols[n][0] for n in names})], [table]
    step = rows // groups
    morsels, tables = [], []
    for g in range(groups):
        t = table.slice(g * step, step)
        tables.append(t)
        morsels.append(Morsel({n: vector_of(t.column(n).chunk(0), cols[n][0]) for n in names}))
        progress.step(f"made row group {g + 1} of {groups}")
    return morsels, tables


def vector_of(arr, like):
    """A velto Vector of one Arrow slice (the slices of the 8-row-group form)."""
    rows, off = len(arr), arr.offset
    bits = None
    if arr.null_count:
        valid = np.asarray(arr.is_valid())
        bits = np.packbits(valid, bitorder="little").tobytes()
    t = arr.type
    if pa.types.is_dictionary(t):
        codes = np.asarray(arr.indices.fill_null(0)).astype(np.uint32)
        return Vector(60, WORDS, selection=codes, validity=bits)
    if pa.types.is_binary(t):
        data = np.frombuffer(arr.buffers()[2], np.uint8)[off * LONG:(off + rows) * LONG]
        text = data.reshape(rows, LONG)
        slots = np.zeros(rows, SLOT)
        slots["length"] = LONG
        slots["prefix"] = text[:, :4].copy().view("S4").ravel()
        slots["offset"] = np.arange(rows, dtype=np.uint32) * LONG
        return Vector(60, slots.tobytes(), arena=data.tobytes(), validity=bits)
    dtype = np.int64 if pa.types.is_int64(t) else np.float64
    values = np.frombuffer(arr.buffers()[1], dtype)[off:off + rows]
    return Vector(4 if dtype is np.int64 else 21, values, validity=bits)


def best(fn, runs):
    return best_with_cpu(fn, runs)[0]


def best_with_cpu(fn, runs):
    """(wall seconds, CPU seconds of the process) of the fastest run."""
    timed = []
    for _ in range(runs):
        gc.collect()
        c0, t0 = time.process_time(), time.perf_counter()
        fn()
        timed.append((time.perf_counter() - t0, time.process_time() - c0))
    return min(timed)


def velto_image(morsels, **options):
    """The image of the morsels as bytes: write_morsel for one row group, else VeltoWriter."""
    if len(morsels) == 1:
        return vn.write_morsel(morsels[0], **options)
    w = vn.VeltoWriter(**options)
    for m in morsels:
        w.add_row_group(m)
    return w.finish()


def ipc_bytes(tables, compression=None):
    sink = pa.BufferOutputStream()
    opts = ipc.IpcWriteOptions(compression=compression, use_threads=False)
    with ipc.new_file(sink, tables[0].schema, options=opts) as w:
        for t in tables:
            w.write_table(t)
    return sink.getvalue()


def parquet_bytes(tables, **kw):
    sink = pa.BufferOutputStream()
    with pq.ParquetWriter(sink, tables[0].schema, **kw) as w:
        for t in tables:
            w.write_table(t, row_group_size=len(t))
    return sink.getvalue()


def ipc_read_copy(buf):
    t = ipc.open_file(pa.BufferReader(buf), options=ipc.IpcReadOptions(use_threads=False)).read_all()
    for col in t.columns:
        for chunk in col.chunks:
            for b in chunk.buffers():
                if b is not None:
                    np.frombuffer(b, np.uint8).copy()
    return t


def arrow_reader(tables):
    """The row groups as one stream of record batches, as the file formats take them."""
    return pa.RecordBatchReader.from_batches(
        tables[0].schema, [b for t in tables for b in t.to_batches()])


def reads_back(table, tables):
    """Whether a table read back holds the values of the tables written, column by column
    (one column at a time, to keep a large run within memory), with dictionaries decoded and
    views as plain binary, whatever the types the format chose for them."""
    def plain(chunks):
        out = []
        for arr in chunks:
            if pa.types.is_dictionary(arr.type):
                arr = arr.dictionary_decode()
            if pa.types.is_binary_view(arr.type):
                arr = arr.cast(pa.binary())
            out.append(arr)
        return pa.concat_arrays(out)

    return table.num_rows == sum(t.num_rows for t in tables) and all(
        plain(table.column(n).chunks).equals(
            plain([c for t in tables for c in t.column(n).chunks]))
        for n in tables[0].column_names)


def fsync_tree(path):
    """Flushes a file, or every file under a directory, to stable storage."""
    files = [path] if os.path.isfile(path) else [
        os.path.join(d, f) for d, _, fs in os.walk(path) for f in fs]
    for name in files:
        fd = os.open(name, os.O_RDONLY)
        os.fsync(fd)
        os.close(fd)


def tree_bytes(path):
    if os.path.isfile(path):
        return os.path.getsize(path)
    return sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(path) for f in fs)


# The file-format peers that import, by the name of their package; filled by main() alone, so
# that the peak-memory child, which imports this file, does not load them.
PEERS = {}


def import_peers(quiet=False):
    for package, module in (("pylance", "lance"), ("vortex-data", "vortex")):
        try:
            PEERS[package] = importlib.import_module(module)
        except ImportError as e:
            if not quiet:
                print(f"{package} left out: {e}")


def file_peers(tables, rows, tmpdir):
    """name -> (path, write, read) for the file formats that import: each writes the tables to its
    own file (a directory for Lance), replacing the last one, and flushes it to stable storage as
    the other file writers do."""
    peers = {}
    lance, vortex = PEERS.get("pylance"), PEERS.get("vortex-data")
    if lance is not None:
        uri = os.path.join(tmpdir, "out.lance")

        def lance_write():
            shutil.rmtree(uri, ignore_errors=True)
            lance.write_dataset(arrow_reader(tables), uri, max_rows_per_file=rows)
            fsync_tree(uri)

        peers["lance"] = (uri, lance_write, lambda: lance.dataset(uri).to_table())
    if vortex is not None:
        path = os.path.join(tmpdir, "out.vortex")

        def vortex_write():
            vortex.io.write(arrow_reader(tables), path)
            fsync_tree(path)

        peers["vortex"] = (path, vortex_write, lambda: vortex.open(path).to_arrow().read_all())
    return peers


class Memcpy:
    """memcpy of any number of bytes up to the largest asked for, from one pair of buffers
    faulted in once, so that every size is timed on warm memory."""

    def __init__(self, sizes):
        self.src = np.ones(max(sizes), np.uint8)
        self.dst = np.ones_like(self.src)

    def of(self, nbytes):
        src, dst = self.src[:nbytes], self.dst[:nbytes]
        return lambda: np.copyto(dst, src)


def timed_rounds(systems, runs, progress, each=True):
    """Best (wall, CPU) seconds of each system, every system once per round. The last round
    gives a line for each system as its timing ends (with `each`; memcpy's only as steps)."""
    timed = {name: (float("inf"), 0.0) for name in systems}
    spent = dict.fromkeys(systems, 0.0)
    for round_ in range(1, runs + 1):
        for name, fn in systems.items():
            run = best_with_cpu(fn, 1)
            timed[name] = min(timed[name], run)
            spent[name] += run[0]
            if round_ == runs and each and not name.startswith("memcpy of "):
                progress.line(f"timed {name}: best of {runs} run(s) {timed[name][0]:.3f} s, "
                              f"{spent[name]:.2f} s in all")
            else:
                progress.step(f"round {round_} of {runs}: {name} {run[0]:.3f} s")
    return timed


def with_memcpy_of_output(writes, outputs, runs, progress):
    """Times each write beside memcpy of its own output bytes, interleaved; returns
    {name: (wall, cpu, memcpy seconds of its output)}."""
    copies = Memcpy(list(outputs.values()))
    systems = dict(writes)
    for name, nbytes in outputs.items():
        systems[f"memcpy of {name}"] = copies.of(nbytes)
    timed = timed_rounds(systems, runs, progress, each=False)
    return {name: (*timed[name], timed[f"memcpy of {name}"][0]) for name in writes}


# velto's storage write: read acceleration, at the zstd level its Parquet peers write.
FOR_STORAGE = {"read_acceleration": True, "codec": "zstd", "zstd_level": 3}
BLOOM_RATE = 0.05  # velto's default bloom_false_positive_rate


def bloom_options(morsels, tables, progress=QUIET):
    """Parquet's bloom_filter_options for the columns that velto's for_storage write builds a
    filter for, each sized for the column's distinct values in a row group (both formats keep
    a filter per row group) at velto's rate."""
    image = vn.write_morsel(morsels[0], **FOR_STORAGE)
    names = [c["name"] for c in vn.read_row_group_metadata(image, 0)["columns"] if c["has_bloom"]]
    def distinct(name, column):
        arr = column.combine_chunks()
        if pa.types.is_dictionary(arr.type):
            arr = arr.dictionary_decode()
        count = pc.count_distinct(arr).as_py()
        progress.step(f"sizing Parquet's bloom filters: counted the distinct values of {name}")
        return count

    return {n: {"ndv": max(1, max(distinct(n, t.column(n)) for t in tables)), "fpp": BLOOM_RATE}
            for n in names}


# The writes to memory, each with the options its line names.
def memory_writes(morsels, tables, progress=QUIET):
    blooms = bloom_options(morsels, tables, progress)
    zstd1 = pa.Codec("zstd", compression_level=1)
    return {
        "velto spill write": lambda: velto_image(morsels),
        "velto zstd-1 write": lambda: velto_image(morsels, codec="zstd", zstd_level=1),
        "velto for_storage write": lambda: velto_image(morsels, **FOR_STORAGE),
        "arrow ipc write (memory)": lambda: ipc_bytes(tables),
        "arrow ipc zstd-1 write": lambda: ipc_bytes(tables, zstd1),
        "parquet zstd-1 write": lambda: parquet_bytes(tables, compression="zstd",
                                                      compression_level=1, use_dictionary=False,
                                                      write_statistics=False),
        # Dictionary and statistics as Parquet writes them by default.
        "parquet uncompressed write": lambda: parquet_bytes(tables, compression="none"),
        "parquet zstd-3 d+s write": lambda: parquet_bytes(tables, compression="zstd",
                                                          compression_level=3,
                                                          use_dictionary=True,
                                                          write_statistics=True),
        "parquet zstd-3 d+s+blooms write": lambda: parquet_bytes(
            tables, compression="zstd", compression_level=3, use_dictionary=True,
            write_statistics=True, bloom_filter_options=blooms),
    }


# The outputs of memory_writes that the reads take.
READ_INPUTS = ("velto spill write", "velto for_storage write", "arrow ipc write (memory)",
               "parquet uncompressed write", "parquet zstd-3 d+s write")

# The like-for-like pairs, (velto, peer), in the order they are printed and plotted.
PAIRS = (
    ("velto spill write", "arrow ipc write (memory)"),
    ("velto write_to", "arrow ipc write (file)"),
    ("velto zstd-1 write", "arrow ipc zstd-1 write"),
    ("velto zstd-1 write", "parquet zstd-1 write"),
    ("velto for_storage write", "parquet zstd-3 d+s+blooms write"),
    ("velto for_storage write", "parquet zstd-3 d+s write"),
    ("velto read (spill)", "parquet read (uncompressed)"),
    ("velto read (spill)", "arrow ipc read+copy"),
    ("velto read (for_storage)", "parquet read (zstd-3 d+s)"),
    ("velto spill write", "memcpy of velto spill write"),
    ("velto read (spill)", "memcpy of velto spill write"),
)


def pairs_of(gbps):
    """PAIRS, with the file-format peers that ran."""
    pairs = list(PAIRS)
    for peer in ("lance", "vortex"):
        if f"{peer} write (file)" in gbps:
            pairs += [("velto write_to", f"{peer} write (file)"),
                      ("velto read (file)", f"{peer} read (file)")]
    return pairs


def compare(rows, groups, runs, tmpdir, progress):
    started = time.monotonic()
    cols = make_data(rows, progress=progress)
    morsels, tables = morsels_and_tables(cols, rows, groups, progress)
    data_bytes = sum(t.nbytes for t in tables)
    progress.line(f"built the data ({data_bytes / 1e6:.0f} MB of Arrow bytes) in "
                  f"{time.monotonic() - started:.1f} s")
    started = time.monotonic()
    writes = memory_writes(morsels, tables, progress)
    sizes = {}
    kept = {}
    for name, write in writes.items():
        t0 = time.monotonic()
        out = write()
        sizes[name] = len(out)
        if name in READ_INPUTS:
            kept[name] = out
        del out
        progress.step(f"wrote {name} once for its size: {time.monotonic() - t0:.2f} s")
    v_path = os.path.join(tmpdir, "out.velto")
    a_path = os.path.join(tmpdir, "out.arrow")

    def velto_write_to():
        w = vn.VeltoWriter()
        for m in morsels:
            w.add_row_group(m)
        w.write_to(v_path)

    def ipc_write_file():
        opts = ipc.IpcWriteOptions(use_threads=False)
        with pa.OSFile(a_path, "wb") as f, ipc.new_file(f, tables[0].schema, options=opts) as w:
            for t in tables:
                w.write_table(t)
            # the same durability as write_to: flushed to stable storage
            f.flush()
        fd = os.open(a_path, os.O_RDONLY)
        os.fsync(fd)
        os.close(fd)

    def velto_read(image):
        def read():
            for g in range(groups):
                vn.read_morsel(image, g)
        return read

    # The file readers' counterpart: the image that write_to left, read through a mapping of
    # the file.
    def velto_read_file():
        with open(v_path, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as m:
            for g in range(groups):
                vn.read_morsel(m, g)

    def parquet_read(buf):
        return lambda: pq.read_table(pa.BufferReader(buf), use_threads=False)

    velto_write_to()
    ipc_write_file()
    sizes["velto write_to"] = os.path.getsize(v_path)
    sizes["arrow ipc write (file)"] = os.path.getsize(a_path)
    peers = file_peers(tables, rows, tmpdir)
    for name, (path, write, read) in peers.items():
        progress.step(f"writing and reading back {name} once")
        write()
        sizes[f"{name} write (file)"] = tree_bytes(path)
        if not reads_back(read(), tables):
            print(f"  warning: {name} read back values other than those it wrote")
    progress.line(f"wrote every output once for its size in {time.monotonic() - started:.1f} s")

    systems = {
        **writes,
        "velto write_to": velto_write_to,
        "arrow ipc write (file)": ipc_write_file,
        **{f"{name} write (file)": write for name, (_, write, _) in peers.items()},
        "velto read (spill)": velto_read(kept["velto spill write"]),
        "velto read (for_storage)": velto_read(kept["velto for_storage write"]),
        "parquet read (uncompressed)": parquet_read(kept["parquet uncompressed write"]),
        "parquet read (zstd-3 d+s)": parquet_read(kept["parquet zstd-3 d+s write"]),
        "arrow ipc read+copy": lambda: ipc_read_copy(kept["arrow ipc write (memory)"]),
        "velto read (file)": velto_read_file,
        **{f"{name} read (file)": read for name, (_, _, read) in peers.items()},
    }
    progress.line(f"timing {len(systems)} writes and reads beside memcpy of each output, "
                  f"{runs} round(s)")
    copies = Memcpy(list(sizes.values()))
    for name, nbytes in sizes.items():
        systems[f"memcpy of {name}"] = copies.of(nbytes)
    timed = timed_rounds(systems, runs, progress)
    gbps = {name: data_bytes / t / 1e9 for name, (t, _) in timed.items()}
    cores = {name: cpu / t for name, (t, cpu) in timed.items()}
    # memcpy time of the write's own output over the write's time: 1.0 is a write as fast as
    # copying what it produced.
    of_memcpy = {name: timed[f"memcpy of {name}"][0] / timed[name][0] for name in sizes}
    return {"gbps": gbps, "cores": cores, "of_memcpy": of_memcpy, "sizes": sizes,
            "data_bytes": data_bytes}


COLUMN_WRITES = (("velto spill write", "velto spill"), ("velto zstd-1 write", "velto zstd-1"),
                 ("velto for_storage write", "for_storage"),
                 ("arrow ipc write (memory)", "arrow ipc"),
                 ("parquet zstd-1 write", "parquet zstd-1"),
                 ("parquet zstd-3 d+s write", "pq zstd-3 d+s"),
                 ("parquet zstd-3 d+s+blooms write", "pq d+s+blooms"))


def column_figures(rows, runs, progress):
    """Each column of the table written alone, one row group: where the write time goes.
    Returns {column: [(GB/s, memcpy time of the output / write time) of each COLUMN_WRITES]}."""
    cols = make_data(rows, progress=progress)
    figures = {}
    for name, (vector, array) in cols.items():
        started = time.monotonic()
        table = pa.table({name: array})
        writes = memory_writes([Morsel({name: vector})], [table])
        writes = {w: writes[w] for w, _ in COLUMN_WRITES}
        outputs = {w: len(fn()) for w, fn in writes.items()}
        timed = with_memcpy_of_output(writes, outputs, runs, progress)
        progress.line(f"timed column {name} alone: {len(writes)} writes and memcpy of each "
                      f"output, best of {runs} run(s), {time.monotonic() - started:.1f} s")
        figures[name] = [(table.nbytes / timed[w][0] / 1e9, timed[w][2] / timed[w][0])
                         for w, _ in COLUMN_WRITES]
    return figures


def print_columns(mode, figures):
    print(f"\n== per column, 1 row group, {mode}: GB/s of the column's Arrow bytes "
          "(in brackets: memcpy time of the write's own output / write time)")
    print("  " + f"{'column':<10}" + "".join(f"{label:>16}" for _, label in COLUMN_WRITES))
    for name, cells in figures.items():
        print("  " + f"{name:<10}" + "".join(f"{f'{g:7.2f} ({c:4.2f})':>16}" for g, c in cells))


def print_groups(groups, by_mode, faults):
    """The figures of one form of the data, the modes side by side, and the huge-page faults of
    its plain process."""
    warm, plain = by_mode["warm"], by_mode["plain"]
    sizes = warm["sizes"]
    print(f"\n== {groups} row group(s): data {warm['data_bytes'] / 1e6:.1f} MB, "
          f"velto spill image {sizes['velto spill write'] / 1e6:.1f} MB")
    print(f"  {'':<34}{'warm memory':^27}|{'plain process':^27}")
    print(f"  {'':<34}" + f"{'GB/s':>8} {'cores':>5} {'x memcpy':>11} |" * 2)
    for name in warm["gbps"]:
        if name.startswith("memcpy of "):
            continue
        cells = []
        for f in (warm, plain):
            mark = f"{f['of_memcpy'][name]:11.2f}" if name in f["of_memcpy"] else " " * 11
            cells.append(f"{f['gbps'][name]:8.2f} {f['cores'][name]:5.1f} {mark} |")
        print(f"  {name:<34}" + "".join(cells))
    print(f"  {'memcpy (spill image bytes)':<34}" + "".join(
        f"{f['gbps']['memcpy of velto spill write']:8.2f}{'':19}|" for f in (warm, plain)))
    print("  " + faults.line())
    print("  velto / peer (velto's GB/s over its peer's: above 1, velto is faster)"
          f"{'warm':>10}{'plain':>10}")
    for velto, peer in pairs_of(warm["gbps"]):
        label = f"{velto} vs {peer}"
        print(f"    {label:<68}" + "".join(f"{f['gbps'][velto] / f['gbps'][peer]:10.2f}"
                                          for f in (warm, plain)))
    print("  output sizes (MB): " + ", ".join(f"{k} {v / 1e6:.1f}" for k, v in sizes.items()),
          flush=True)


def plot(path, rows, figures):
    """Pairs of bars, velto beside its peer, one panel per mode and form of the data. The two
    modes of one form are drawn one above the other on one throughput axis, so that warm and
    plain compare by eye."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig, axes = plt.subplots(2, len(figures), figsize=(9 * len(figures), 18), squeeze=False,
                             sharex="col")
    for col, (groups, by_mode) in enumerate(figures.items()):
        # Room on the right of the longest bar for its ratio.
        top = max(by_mode[mode]["gbps"][name] for mode in ("warm", "plain")
                  for pair in pairs_of(by_mode[mode]["gbps"]) for name in pair)
        axes[0][col].set_xlim(0, top * 1.15)
        for row, mode in enumerate(("warm", "plain")):
            ax = axes[row][col]
            gbps = by_mode[mode]["gbps"]
            labels, values, colors, ys = [], [], [], []
            for i, (velto, peer) in enumerate(pairs_of(gbps)):
                for j, name in enumerate((velto, peer)):
                    ys.append(i * 3 + j)
                    labels.append(name)
                    values.append(gbps[name])
                    colors.append("tab:blue" if j == 0 else "tab:gray")
            ax.barh(ys, values, color=colors)
            for i, (velto, peer) in enumerate(pairs_of(gbps)):
                ax.text(gbps[velto], i * 3, f"  {gbps[velto] / gbps[peer]:.2f}x its peer",
                        va="center", fontsize=7)
            ax.set_yticks(ys, labels, fontsize=8)
            ax.invert_yaxis()
            ax.set_title(f"{rows} rows, {groups} row group(s), "
                         f"{'warm memory' if mode == 'warm' else 'plain process'}")
            ax.set_xlabel("GB/s of the data's Arrow bytes (blue: velto, grey: its peer), "
                          "one scale for both modes")
            # Shared, the axis would show its numbers under the lower panel alone.
            ax.tick_params(axis="x", labelbottom=True)
            ax.xaxis.label.set_visible(True)
    fig.tight_layout()
    fig.savefig(path)
    print(f"plot saved to {path}")


def metadata_figures(runs):
    names = [f"c{i}" for i in range(20)]
    w = vn.VeltoWriter(read_acceleration=True)
    tables = []
    for g in range(1000):
        vals = np.arange(g * 10, g * 10 + 10, dtype=np.int64)
        w.add_row_group(Morsel({n: Vector(4, vals) for n in names}))
        tables.append(pa.table({n: vals for n in names}))
    image = w.finish()
    pbuf = parquet_bytes(tables)
    reps = 20
    v = p = float("inf")
    for _ in range(runs):  # the two in turn, against a shared machine's drift
        v = min(v, best(lambda: [vn.read_metadata(image) for _ in range(reps)], 1) / reps)
        p = min(p, best(lambda: [pq.read_metadata(pa.BufferReader(pbuf)) for _ in range(reps)],
                        1) / reps)
    return v, p


PEAK_CHILD = r"""
import gc, os, sys
sys.path[:0] = sys.argv[3:]
import bench_compare_support as s
rows = int(sys.argv[1])
morsels, tables = s.morsels_and_tables(s.make_data(rows), rows, 1)
del tables
gc.collect()
def status(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
# Peak resident memory counted from here: the morsel alone is resident.
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
before = status("VmRSS")
w = s.vn.VeltoWriter()
w.add_row_group(morsels[0])
w.write_to(sys.argv[2])
print(before, status("VmHWM"), os.path.getsize(sys.argv[2]))
"""


def peak_figures(rows, tmpdir):
    """Peak resident memory of write_to in a fresh process: the morsel is resident before."""
    path = os.path.join(tmpdir, "peak.velto")
    here = os.path.dirname(os.path.abspath(__file__))
    link = os.path.join(tmpdir, "bench_compare_support.py")
    if not os.path.exists(link):
        os.symlink(os.path.join(here, "compare.py"), link)
    out = subprocess.run([sys.executable, "-c", PEAK_CHILD, str(rows), path, tmpdir, here],
                         capture_output=True, text=True, check=True).stdout.split()
    before, peak, image = (int(x) for x in out)
    return before, peak, image


# Peak resident memory of the busiest child (the one row group form on warm memory), per
# million rows, as measured at 2M rows with Lance and Vortex (1.9 without them): it holds the
# data as Arrow arrays and as velto vectors, every output kept for the reads, the buffers of
# memcpy, and, with the warm-memory settings, every block it ever freed.
PEAK_GB_PER_MILLION_ROWS = 2.7
ROW_CHOICES = (8_000_000, 4_000_000, 2_000_000, 1_000_000, 500_000)


def default_rows():
    """The largest of ROW_CHOICES whose run fits in half of the memory available now."""
    with open("/proc/meminfo") as f:
        available = next(int(line.split()[1]) * 1024 for line in f
                         if line.startswith("MemAvailable:"))
    fits = [r for r in ROW_CHOICES if r / 1e6 * PEAK_GB_PER_MILLION_ROWS * 1e9 <= available / 2]
    rows = fits[0] if fits else ROW_CHOICES[-1]
    print(f"--rows not given: {available / 1e9:.1f} GB available, so {rows} rows "
          f"(about {rows / 1e6 * PEAK_GB_PER_MILLION_ROWS:.1f} GB at the peak)")
    return rows



def child(args):
    """One mode's figures of one form of the data, as JSON in args.json."""
    progress = Progress(f"compare: {args.label}")
    with tempfile.TemporaryDirectory(dir=os.path.dirname(os.path.abspath(args.json))) as tmp:
        figures = compare(args.rows, args.only_groups, args.runs, tmp, progress)
        figures["pool"] = pa.default_memory_pool().backend_name
        if args.only_groups == 1:
            progress.line("timing each column alone")
            figures["columns"] = column_figures(args.rows, args.runs, progress)
    with open(args.json, "w") as f:
        json.dump(figures, f)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rows", type=positive, help="rows of the data; without it, the largest of "
                    + ", ".join(f"{r:,}" for r in ROW_CHOICES) + " that fits in half of the "
                    "memory available now")
    ap.add_argument("--runs", type=positive, default=3)
    ap.add_argument("--plot", default="build/compare.png")
    ap.add_argument("--only-groups", type=int, help=argparse.SUPPRESS)
    ap.add_argument("--json", help=argparse.SUPPRESS)
    ap.add_argument("--label", help=argparse.SUPPRESS)
    args = ap.parse_args()
    stop_if_missing(MISSING, "bench-venv")
    if args.rows is None:
        args.rows = default_rows()
    import_peers(quiet=bool(args.only_groups))
    if args.only_groups:
        child(args)
        return
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from plain_process_bench import MODES, HugePageFaults, mode_env, mode_line

    print(f"{args.rows} rows, best of {args.runs} interleaved runs; throughput = in-memory "
          f"Arrow bytes of the data per second")
    print(f"pyarrow {pa.__version__}: {pa.cpu_count()} CPU thread, {pa.io_thread_count()} I/O "
          f"thread; IPC and Parquet without threads")
    for package, module in PEERS.items():
        print(f"{package} {module.__version__}")
    print("Each form of the data runs in two modes, each in a process of its own, printed side "
          "by side:\n  " + mode_line(), flush=True)
    figures = {}
    faults = {}  # the huge-page faults of each form's plain process
    with tempfile.TemporaryDirectory(dir=os.path.dirname(os.path.abspath(args.plot)) or ".") as tmp:
        for groups in (1, 8):
            figures[groups] = {}
            for mode in MODES:
                out = os.path.join(tmp, f"figures-{groups}-{mode}.json")
                label = (f"{groups} row group(s), "
                         f"{'warm memory' if mode == 'warm' else 'plain process'}")
                started = time.monotonic()

                def run_child():
                    run = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--rows",
                                            str(args.rows), "--runs", str(args.runs),
                                            "--only-groups", str(groups), "--json", out,
                                            "--label", label], env=mode_env(mode))
                    Progress(f"compare: {label}").line(f"started its process ({run.pid})")
                    return run.wait()

                if mode == "plain":
                    faults[groups] = HugePageFaults()
                    returncode = faults[groups].around(run_child)
                else:
                    returncode = run_child()
                if returncode != 0:
                    raise SystemExit(f"compare: the process of {label} failed "
                                     f"(exit {returncode})")
                Progress(f"compare: {label}").line(f"done in {time.monotonic() - started:.0f} s")
                with open(out) as f:
                    figures[groups][mode] = json.load(f)
            if groups == 1:
                print("Arrow's memory pool: " + ", ".join(
                    f"{figures[1][m]['pool']} ({m})" for m in MODES))
            print_groups(groups, figures[groups], faults[groups])
            if groups == 1:
                for mode in MODES:
                    print_columns("warm memory" if mode == "warm" else "plain process",
                                  figures[1][mode]["columns"])
        # These two run in this process and its child as they come, with no allocator setting.
        v, p = metadata_figures(args.runs)
        print(f"\n== read_metadata, 1,000 row groups x 20 columns: velto {v * 1e3:.3f} ms, "
              f"pyarrow {p * 1e3:.3f} ms; pyarrow's time / velto's {p / v:.2f}")
        before, peak, image = peak_figures(args.rows, tmp)
        print(f"== write_to peak in a plain process: {peak / 1e6:.1f} MB resident at most; "
              f"morsel resident before {before / 1e6:.1f} MB, image {image / 1e6:.1f} MB; "
              f"peak / (before + image) {peak / (before + image):.2f}")
    try:
        plot(args.plot, args.rows, figures)
    except ImportError:
        print("matplotlib is not installed: no plot")


if __name__ == "__main__":
    main()
