"""The read loop of a morsel engine, on warm memory and in a plain process, side by side.

Eight row groups of 2M rows (int64; float64 prices with 10% nulls; low-cardinality strings
with 10% nulls; text of about 40 bytes; the data of plain_process_bench.make_table, so pyarrow
is needed, as build/bench-venv has it) are written once as a spill image and as a
for_storage image (read acceleration, zstd 3). Each mode then runs in a child process of its
own, which reads every row group in turn with read_morsel, dropping each before the next, and
reports the best of several loops:

  warm   glibc keeps freed memory (MALLOC_MMAP_MAX_=0, a huge trim threshold and top pad)
  plain  the process as it comes, no allocator settings

Extra modes time what an engine can set for itself; --modes picks them:

  hugetlb  GLIBC_TUNABLES=glibc.malloc.hugetlb=1 (transparent huge pages for malloc's blocks)
  keep     MALLOC_MMAP_THRESHOLD_ and MALLOC_TRIM_THRESHOLD_ raised: memory stays with the process
  je       a pooling malloc preloaded (libjemalloc.so.2, where it is installed)
  je-keep  the same, told to keep the pages it frees (no decay)

    PYTHONPATH=build/release/stage build/bench-venv/bin/python bench/plain_read_bench.py [--rows N] [--groups G]
        [--runs K] [--rounds R] [--modes warm,plain,...] [--dir DIR]
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

from plain_process_bench import NEEDS
from arguments import positive
from requires import require

WARM = {"MALLOC_MMAP_MAX_": "0", "MALLOC_TRIM_THRESHOLD_": "68719476736",
        "MALLOC_TOP_PAD_": "1073741824"}
JEMALLOC = "/usr/lib/x86_64-linux-gnu/libjemalloc.so.2"
MODES = {
    "warm": WARM,
    "plain": {},
    "hugetlb": {"GLIBC_TUNABLES": "glibc.malloc.hugetlb=1"},
    "keep": {"MALLOC_MMAP_THRESHOLD_": "4294967296", "MALLOC_TRIM_THRESHOLD_": "68719476736"},
    "je": {"LD_PRELOAD": JEMALLOC},
    "je-keep": {"LD_PRELOAD": JEMALLOC, "MALLOC_CONF": "dirty_decay_ms:-1,muzzy_decay_ms:-1"},
}
ALLOCATOR_VARS = ("MALLOC_MMAP_MAX_", "MALLOC_TRIM_THRESHOLD_", "MALLOC_TOP_PAD_",
                  "MALLOC_MMAP_THRESHOLD_", "GLIBC_TUNABLES", "LD_PRELOAD", "MALLOC_CONF")


def build(rows, groups, directory):
    from plain_process_bench import make_table, morsel_of
    from velto import velto_native as vn

    writers = {"spill": vn.VeltoWriter(),
               "for_storage": vn.VeltoWriter(read_acceleration=True, codec="zstd", zstd_level=3)}
    for g in range(groups):
        m = morsel_of(make_table(rows, part=g))
        for w in writers.values():
            w.add_row_group(m)
        del m
    sizes = {}
    for name, w in writers.items():
        path = os.path.join(directory, name + ".velto")
        sizes[name] = w.write_to(path)
    return sizes


def child(directory, groups, runs):
    """Prints `image seconds` lines: the best read loop of each image."""
    import gc

    from velto import velto_native as vn

    images = {}
    for name in ("spill", "for_storage"):
        with open(os.path.join(directory, name + ".velto"), "rb") as f:
            images[name] = f.read()
    best = {name: float("inf") for name in images}
    for _ in range(runs):
        for name, image in images.items():
            gc.collect()
            t0 = time.perf_counter()
            for g in range(groups):
                m = vn.read_morsel(image, g)
                del m
            best[name] = min(best[name], time.perf_counter() - t0)
    for name, seconds in best.items():
        print(name, seconds)


def run_mode(mode, directory, groups, runs):
    env = {k: v for k, v in os.environ.items() if k not in ALLOCATOR_VARS}
    env.update(MODES[mode])
    out = subprocess.run([sys.executable, __file__, "--child", directory, "--groups",
                          str(groups), "--runs", str(runs)], env=env, check=True,
                         capture_output=True, text=True).stdout
    return {name: float(s) for name, s in (line.split() for line in out.splitlines())}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=positive, default=2_000_000, help="rows of each row group")
    ap.add_argument("--groups", type=positive, default=8)
    ap.add_argument("--runs", type=positive, default=5, help="read loops in each child")
    ap.add_argument("--rounds", type=positive, default=3, help="children of each mode, interleaved")
    ap.add_argument("--modes", default="warm,plain")
    ap.add_argument("--dir", help="keep the images here, and reuse those already there (made "
                    "with the same --rows and --groups)")
    ap.add_argument("--child")
    args = ap.parse_args()
    unknown = [m for m in args.modes.split(",") if m not in MODES]
    if unknown:
        ap.error(f"unknown mode {unknown[0]!r}: one of " + ", ".join(MODES))
    if args.child:
        child(args.child, args.groups, args.runs)
        return
    require(NEEDS, "bench-venv")
    modes = args.modes.split(",")
    if not os.path.exists(JEMALLOC):
        for mode in ("je", "je-keep"):
            if mode in modes:
                print(f"{mode} left out: {JEMALLOC} is not installed")
                modes.remove(mode)
    with tempfile.TemporaryDirectory(dir=os.environ.get("TMPDIR", "/tmp")) as scratch:
        directory = args.dir or scratch
        if args.dir and os.path.exists(os.path.join(directory, "for_storage.velto")):
            sizes = {n: os.path.getsize(os.path.join(directory, n + ".velto"))
                     for n in ("spill", "for_storage")}
        else:
            os.makedirs(directory, exist_ok=True)
            sizes = build(args.rows, args.groups, directory)
        print(f"{args.groups} row groups of {args.rows:,} rows; images: " +
              ", ".join(f"{n} {s / 1e9:.2f} GB" for n, s in sizes.items()))
        best = {m: {} for m in modes}
        for _ in range(args.rounds):
            for mode in modes:
                for name, s in run_mode(mode, directory, args.groups, args.runs).items():
                    best[mode][name] = min(best[mode].get(name, float("inf")), s)
    base = best.get("warm")
    print(f"{'read loop':<14}" + "".join(f"{m:>20}" for m in modes))
    for name in ("spill", "for_storage"):
        cells = []
        for m in modes:
            s = best[m][name]
            ratio = f" {s / base[name]:.2f}x" if base and m != "warm" else ""
            cells.append(f"{s * 1e3:.0f} ms{ratio}".rjust(20))
        print(f"{name:<14}" + "".join(cells))
    print("(warm: glibc keeps freed memory; plain: a process as it comes; ratios to warm)")


if __name__ == "__main__":
    main()
