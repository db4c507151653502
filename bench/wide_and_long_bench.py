"""What a call costs as a file grows in the two directions a caller controls: the width of its
schema and the number of its row groups. Each figure is the best of --runs runs (of three
times as many for the calls of one row group and the hashes, which are timed in turn).

    PYTHONPATH=build/release/stage python bench/wide_and_long_bench.py [--widths 8000,16000]
        [--row-groups 4000,16000] [--runs 3]

Wide: a morsel of n INT64 columns of two rows, written once. Reading every column, reading them
by name (`columns=` every name, in file order), writing with read acceleration, and the same
with `bloom_columns=` every name: choosing by name and naming bloom columns should cost about
what reading or writing every column does, at any width.

Long: a file of n row groups of one row and two INT64 columns, written with read acceleration,
as a spill file of one small morsel a row group is. One `read_morsel` and one
`read_row_group_metadata` of one row group (the middle one), reading every row group once, and
beside them XXH3-64 of the whole image and of its file footer (xxHash's own function, through
ctypes), which every read checksums: a read of one row group of a file of n should cost little
more than the footer's checksum, and reading all n about n times that.
"""
import argparse
import ctypes
import ctypes.util
import time

from arguments import positive, positive_list
from requires import stop_if_missing

# What a missing one lacks is said by main() once the arguments are read, so that --help works
# in any Python.
try:
    from halvek.morsels.morsel import Morsel
    from halvek.vectors.vector import INT64, Vector
    from velto import velto_native as vn
except ImportError as error:
    MISSING = error
else:
    MISSING = None


def best(call, runs):
    """The best wall time of `runs` calls, in seconds."""
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return min(times)


def best_in_turn(calls, runs):
    """The best wall time of each of `calls` (name -> call) over `runs` rounds that time them
    one after another, so that a shared machine's drift falls alike on all, in seconds."""
    times = {name: float("inf") for name in calls}
    for _ in range(runs):
        for name, call in calls.items():
            start = time.perf_counter()
            call()
            times[name] = min(times[name], time.perf_counter() - start)
    return times


def xxh3():
    """xxHash's XXH3_64bits over bytes of a bytes object, in place, or None where the library
    is not found."""
    name = ctypes.util.find_library("xxhash")
    if name is None:
        return None
    lib = ctypes.CDLL(name)
    lib.XXH3_64bits.restype = ctypes.c_uint64
    lib.XXH3_64bits.argtypes = [ctypes.c_void_p, ctypes.c_size_t]

    def hash_of(data, offset, length):
        base = ctypes.cast(ctypes.c_char_p(data), ctypes.c_void_p).value
        return lib.XXH3_64bits(base + offset, length)
    return hash_of


def ms(seconds):
    return f"{seconds * 1e3:,.3f}" if seconds < 0.01 else f"{seconds * 1e3:,.1f}"


def wide(widths, runs):
    print("Wide schemas: n INT64 columns of two rows (ms, best of %d)" % runs)
    head = ("columns", "read_morsel", "columns=every name", "write (accelerated)",
            "bloom_columns=every name")
    print("| " + " | ".join(head) + " |")
    print("|" + "---|" * len(head))
    for n in widths:
        names = [f"c{i}" for i in range(n)]
        morsel = Morsel({name: Vector(INT64, [i, i + 1]) for i, name in enumerate(names)})
        image = vn.write_morsel(morsel, read_acceleration=True)
        every = best(lambda: vn.read_morsel(image, 0), runs)
        by_name = best(lambda: vn.read_morsel(image, 0, columns=names), runs)
        write = best(lambda: vn.write_morsel(morsel, read_acceleration=True), runs)
        bloom = best(lambda: vn.write_morsel(morsel, read_acceleration=True, bloom_columns=names),
                     runs)
        print(f"| {n:,} | {ms(every)} | {ms(by_name)} | {ms(write)} | {ms(bloom)} |", flush=True)


def long(counts, runs):
    hash_of = xxh3()
    print()
    print("Many row groups: n row groups of one row and two INT64 columns (ms, best of %d; of %d "
          "in turn for one row group and the hashes)" % (runs, runs * 3))
    head = ("row groups", "read_morsel of one", "read_row_group_metadata of one",
            "every row group once", "XXH3 of the image", "XXH3 of the file footer")
    print("| " + " | ".join(head) + " |")
    print("|" + "---|" * len(head))
    morsel = Morsel({"a": Vector(INT64, [1]), "b": Vector(INT64, [2])})
    for n in counts:
        w = vn.VeltoWriter(read_acceleration=True)
        for _ in range(n):
            w.add_row_group(morsel)
        image = w.finish()
        middle = n // 2
        # Many calls a run: one call is too short to time alone. The calls of one row group
        # and the hashes are timed in turn, as many of each a run, since they are compared.
        calls = max(1, 20000 // n)
        offset, length = vn.footer_extent(image[-24:], len(image))
        timed = {
            "one": lambda: [vn.read_morsel(image, middle) for _ in range(calls)],
            "meta": lambda: [vn.read_row_group_metadata(image, middle) for _ in range(calls)],
        }
        if hash_of is not None:
            timed["whole"] = lambda: [hash_of(image, 0, len(image)) for _ in range(calls)]
            timed["footer"] = lambda: [hash_of(image, offset, length) for _ in range(calls)]
        figures = {name: ms(t / calls) for name, t in best_in_turn(timed, runs * 3).items()}
        every = best(lambda: [vn.read_morsel(image, g) for g in range(n)], runs)
        whole = figures.get("whole", "(no libxxhash)")
        footer = figures.get("footer", "(no libxxhash)")
        print(f"| {n:,} | {figures['one']} | {figures['meta']} | {ms(every)} | {whole} | "
              f"{footer} |", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--widths", type=positive_list, default="8000,16000,32000,64000",
                        help="column counts of the wide table (default %(default)s)")
    parser.add_argument("--row-groups", type=positive_list, default="4000,16000",
                        help="row-group counts of the long table (default %(default)s)")
    parser.add_argument("--runs", type=positive, default=3,
                        help="runs of each figure, three times as many of one row group's calls and "
                             "the hashes (default 3)")
    args = parser.parse_args()
    stop_if_missing(MISSING, "dev")
    widths = args.widths
    counts = args.row_groups
    if widths:
        wide(widths, args.runs)
    if counts:
        long(counts, args.runs)


if __name__ == "__main__":
    main()
