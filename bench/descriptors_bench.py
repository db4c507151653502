"""What reading costs when every column carries a logical-type descriptor of its own, which the
reader interns for the life of the process, one column at a time.

    PYTHONPATH=build/release/stage python bench/descriptors_bench.py
        [--widths 10000,30000] [--first 2000] [--more 20000] [--runs 3]

The images are written here; each timing runs in a fresh process, whose registry of
descriptors starts empty, and the best of --runs such processes is printed.

Wide: a morsel of n columns of two rows of type 5, each with a descriptor of its own (they
differ in `dimension`), beside the same columns without descriptors (type 4). One process reads
the image without descriptors (to warm up), the image with them twice (the first read interns n
new descriptors, the second finds them all), and the image without them again, which is timed.

New descriptors: one process reads an image of --first columns with distinct descriptors, then
one of --more columns with further distinct descriptors. Interning that costs the same whatever
the registry holds makes the second read cost about --more / --first times the first.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

from arguments import positive, positive_list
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


def image_of(n, first_dimension):
    """n columns of type 5 with dimensions from first_dimension on, or of type 4 without any
    descriptor when first_dimension is None."""
    columns = {}
    for i in range(n):
        if first_dimension is None:
            columns[f"c{i}"] = Vector(4, [i, i + 1])
        else:
            columns[f"c{i}"] = Vector(5, [i, i + 1],
                                      logical={"kind": 1, "dimension": first_dimension + i})
    return vn.write_morsel(Morsel(columns))


def child(paths):
    """Reads each file once, in order, in this process; prints the seconds of each as JSON."""
    times = []
    for path in paths:
        with open(path, "rb") as f:
            image = f.read()
        start = time.perf_counter()
        vn.read_morsel(image, 0)
        times.append(time.perf_counter() - start)
    print(json.dumps(times))


def best_in_fresh_processes(paths, runs):
    """Per file, the best read time over `runs` fresh processes that each read `paths` in
    order."""
    best = [float("inf")] * len(paths)
    for _ in range(runs):
        out = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", *paths],
                             check=True, stdout=subprocess.PIPE, text=True).stdout
        best = [min(b, t) for b, t in zip(best, json.loads(out))]
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--widths", type=positive_list, default="10000,30000",
                        help="column counts of the wide table (default %(default)s)")
    parser.add_argument("--first", type=positive, default=2000,
                        help="descriptors of the first image of the second table (default 2000)")
    parser.add_argument("--more", type=positive, default=20000,
                        help="descriptors of its second image (default 20000)")
    parser.add_argument("--runs", type=positive, default=3, help="processes per figure (default 3)")
    parser.add_argument("--child", nargs="+", help=argparse.SUPPRESS)
    args = parser.parse_args()
    stop_if_missing(MISSING, "dev")
    if args.child:
        child(args.child)
        return
    widths = args.widths

    with tempfile.TemporaryDirectory(prefix="velto-descriptors-") as tmp:
        def saved(name, image):
            path = os.path.join(tmp, name)
            with open(path, "wb") as f:
                f.write(image)
            return path

        # Dimensions of one image never meet another's.
        next_dimension = 1
        if widths:
            print(f"Wide: n columns of two rows read whole in a fresh process (ms, best of "
                  f"{args.runs})")
            print("| columns | image MB | without descriptors | distinct descriptors, first "
                  "read | second read |")
            print("|---|---|---|---|---|")
        for n in widths:
            plain = saved(f"plain{n}", image_of(n, None))
            described = image_of(n, next_dimension)
            next_dimension += n
            size = len(described)
            path = saved(f"described{n}", described)
            # The image without descriptors is read first to warm the process up, and timed
            # when it is read again last.
            t = best_in_fresh_processes([plain, path, path, plain], args.runs)
            print(f"| {n:,} | {size / 1e6:.2f} | {t[3] * 1e3:,.1f} | {t[1] * 1e3:,.1f} | "
                  f"{t[2] * 1e3:,.1f} |", flush=True)

        first = saved("first", image_of(args.first, next_dimension))
        next_dimension += args.first
        more = saved("more", image_of(args.more, next_dimension))
        t = best_in_fresh_processes([first, more], args.runs)
        if widths:
            print()
        print(f"New descriptors: one fresh process reads {args.first:,} columns with distinct "
              f"descriptors, then {args.more:,} with further ones (ms, best of {args.runs})")
        print(f"| {args.first:,} first | {args.more:,} more | ratio |")
        print("|---|---|---|")
        print(f"| {t[0] * 1e3:,.1f} | {t[1] * 1e3:,.1f} | {t[1] / t[0]:.1f} |")


if __name__ == "__main__":
    main()
