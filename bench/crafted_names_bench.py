"""What choosing one column by name costs in a file whose column names were chosen to collide
under the standard library's string hash, beside random names of the same length.

    PYTHONPATH=build/release/stage python bench/crafted_names_bench.py
        [--counts 1024,4096,16384] [--runs 5] [--crafter PATH]

For each count n, a morsel of n INT64 columns of two rows is written once with the crafted
names and once with random ones (both from bench/craft_names, built with the benchmarks, which
says on stderr how many distinct std::hash values each set has and how full the fullest bucket
of a std::unordered_set of them is). Then `read_morsel(image, 0, columns=[one name])` is timed,
the two images in turn, round after round, and the best of each is printed with their ratio:
a table of the names that a file can flood grows quadratic in n, one that it cannot stays near
the random names' cost.
"""
import argparse
import subprocess
import time

from arguments import positive, positive_list
from requires import built_program, stop_if_missing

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


def names_of(crafter, count, random):
    """`count` names from craft_names, crafted to collide or random; its stderr passes through."""
    args = [crafter, str(count)] + (["random"] if random else [])
    out = subprocess.run(args, check=True, stdout=subprocess.PIPE).stdout
    names = out.decode("ascii").split("\n")[:-1]
    assert len(names) == count and len(set(names)) == count
    return names


def image_of(names):
    return vn.write_morsel(Morsel({name: Vector(INT64, [i, i + 1]) for i, name in
                                   enumerate(names)}))


def timed(image, name):
    start = time.perf_counter()
    vn.read_morsel(image, 0, columns=[name])
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--counts", type=positive_list, default="1024,4096,16384",
                        help="column counts (default %(default)s)")
    parser.add_argument("--runs", type=positive, default=5, help="rounds of each figure (default 5)")
    parser.add_argument("--crafter", default=None,
                        help="craft_names program (default: next to the stage directory)")
    args = parser.parse_args()
    stop_if_missing(MISSING, "dev")
    crafter = built_program("craft_names", args.crafter, vn)

    rows = []
    for count in args.counts:
        crafted = names_of(crafter, count, random=False)
        plain = names_of(crafter, count, random=True)
        images = (image_of(crafted), image_of(plain))
        # The last column: the one a linear search would reach last.
        wanted = (crafted[-1], plain[-1])
        best = [float("inf"), float("inf")]
        for _ in range(args.runs):
            for i in (0, 1):
                best[i] = min(best[i], timed(images[i], wanted[i]))
        rows.append((count, len(crafted[0]), len(images[0]), best[0], best[1]))

    print(f"read_morsel(image, 0, columns=[one name]) of n INT64 columns (ms, best of "
          f"{args.runs})")
    print("| names | bytes a name | image MB | colliding names | random names | ratio |")
    print("|---|---|---|---|---|---|")
    for count, length, size, crafted, plain in rows:
        print(f"| {count:,} | {length} | {size / 1e6:.1f} | {crafted * 1e3:,.2f} | "
              f"{plain * 1e3:,.2f} | {crafted / plain:.2f} |")


if __name__ == "__main__":
    main()
