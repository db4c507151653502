"""Time of velto_native.read_metadata and read_row_group_metadata on a file of 1,000 row groups
of 20 columns (the shape of BM_read_metadata_1000x20), best of N calls.

    PYTHONPATH=build/dev/stage python bench/metadata_dicts_bench.py [--calls N]

The dictionary share is the whole call minus the library's read, which bench/read_bench.cc
(BM_read_metadata_1000x20) times on the same shape of file; pass its figure as --native-ms to
get the split printed.
"""
import argparse
import time

from halvek.morsels.morsel import Morsel
from halvek.vectors.vector import Vector
from velto import velto_native as vn


def many_groups():
    morsel = Morsel({f"c{c}": Vector(3, [i * 7 for i in range(16)]) for c in range(20)})
    w = vn.VeltoWriter(read_acceleration=True)
    for _ in range(1000):
        w.add_row_group(morsel)
    return w.finish()


def best_ms(call, calls):
    best = float("inf")
    for _ in range(calls):
        start = time.perf_counter()
        call()
        best = min(best, time.perf_counter() - start)
    return best * 1e3


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--calls", type=int, default=20)
    parser.add_argument("--native-ms", type=float, default=None)
    args = parser.parse_args()
    image = many_groups()
    whole = best_ms(lambda: vn.read_metadata(image), args.calls)
    group = best_ms(lambda: vn.read_row_group_metadata(image, 500), args.calls * 50)
    print(f"image bytes                     {len(image):>10}")
    print(f"read_metadata                   {whole:>10.3f} ms")
    if args.native_ms is not None:
        print(f"  format library read_metadata  {args.native_ms:>10.3f} ms")
        print(f"  dictionaries                  {whole - args.native_ms:>10.3f} ms")
    print(f"read_row_group_metadata         {group * 1e3:>10.1f} us")


if __name__ == "__main__":
    main()
