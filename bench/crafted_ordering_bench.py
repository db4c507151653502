"""What values chosen for their hashes cost value ordering, beside unchosen values of the same
shape, through the writer with read acceleration.

The value hash is public (XXH3-64, seed 0), so whoever supplies the data can pick values whose
hashes have any few bits they like clear. The cases, each crafted with a window of six hash bits
clear (or, for the sketch, twelve folded bits), and each beside random values of one shape:

- int64: 2^20 rows of 65,536 distinct values, one value on every row the sample gate visits
  (every 256th), so that the gate passes and repeats are merged; write_morsel.
- string: 262,144 rows of 65,536 distinct 20-byte strings, one on every 64th row for the same
  reason; VeltoWriter.add_row_group. (Hashes with their top bits clear are small, which the
  distinct-value sketch reads as many distinct values, so that column is written unordered.)
- sketch: 262,144 rows of 1,000 distinct strings whose hashes fold (h ^ h >> 32) to zero in
  their low twelve bits, which put them all in one place of the distinct-value sketch's set
  while that set was placed by the hash alone.

Each case is timed in turn, round after round, and the best round is printed; a case slower
than --cap seconds is not repeated. The digest of every image is printed as well, so that runs
on two builds show the stored bytes equal. Values come from bench/craft_values (built with the
benchmarks), found by trying candidates.

    PYTHONPATH=build/release/stage python bench/crafted_ordering_bench.py [--runs K] [--cap S]
        [--only LABEL]
"""
import argparse
import gc
import hashlib
import subprocess
import time

from arguments import non_negative, positive
from requires import built_program, stop_if_missing

# What a missing one lacks is said by main() once the arguments are read, so that --help works
# in any Python.
try:
    import numpy as np

    from halvek.morsels.morsel import Morsel
    from halvek.vectors.vector import Vector
    from velto import velto_native as vn
except ImportError as error:
    MISSING = error
else:
    MISSING = None

# The 16-byte string slot, as numpy takes a structured dtype.
SLOT = [("length", "<u4"), ("prefix", "S4"), ("buffer_index", "<u4"), ("offset", "<u4")]
STRING_BYTES = 20


def window(lo, bits=6):
    """The mask of hash bits lo .. lo + bits - 1."""
    return ((1 << bits) - 1) << lo


def craft(crafter, kind, count, mask, seed, fold=False):
    """count distinct values (int64 array, or an array of 20-byte strings) from craft_values."""
    args = [crafter, kind, str(count), format(mask, "x"), str(seed)] + (["fold"] if fold else [])
    raw = subprocess.run(args, check=True, stdout=subprocess.PIPE).stdout
    if kind == "int64":
        return np.frombuffer(raw, dtype="<i8")
    return np.frombuffer(raw, dtype=f"S{STRING_BYTES}")


def rows_of(distinct, rows, gate_step, seed):
    """Row -> value index: each value about equally often, value 0 on every gate_step-th row."""
    rng = np.random.default_rng(seed)
    idx = rng.permutation(np.arange(rows, dtype=np.int64) % distinct)
    if gate_step:
        idx[::gate_step] = 0
    return idx


def int64_morsel(values, idx):
    return Morsel({"v": Vector(4, np.ascontiguousarray(values[idx]))})


def string_morsel(values, idx):
    """A dense string column: each row's slot points at its value's payload in one arena."""
    arena = values.tobytes()
    slots = np.zeros(len(idx), SLOT)
    slots["length"] = STRING_BYTES
    slots["prefix"] = np.frombuffer(arena, dtype="S4")[::STRING_BYTES // 4][idx]
    slots["offset"] = (idx * STRING_BYTES).astype(np.uint32)
    return Morsel({"v": Vector(60, slots.tobytes(), arena=arena)})


def write_int64(m):
    t = time.perf_counter()
    image = vn.write_morsel(m, read_acceleration=True)
    return time.perf_counter() - t, image


def write_strings(m):
    w = vn.VeltoWriter(read_acceleration=True)
    t = time.perf_counter()
    w.add_row_group(m)
    elapsed = time.perf_counter() - t
    return elapsed, w.finish()


def cases(crafter):
    """(name, write, morsel of random values, {window: morsel of crafted values})."""
    out = []
    shapes = (("int64", "int64", 1 << 20, 65536, 256, write_int64, int64_morsel,
               [(lo, window(lo)) for lo in (32, 40, 46, 52, 58)], False),
              ("string", "string", 1 << 18, 65536, 64, write_strings, string_morsel,
               [(lo, window(lo)) for lo in (32, 46, 58)], False),
              ("sketch", "string", 1 << 18, 1000, 0, write_strings, string_morsel,
               [(0, window(0, 12))], True))
    for name, kind, rows, distinct, step, write, build, windows, fold in shapes:
        idx = rows_of(distinct, rows, step, seed=3)
        plain = build(craft(crafter, kind, distinct, 0, seed=100), idx)
        crafted = {}
        for n, (lo, mask) in enumerate(windows):
            values = craft(crafter, kind, distinct, mask, seed=200 + n, fold=fold)
            assert len(np.unique(values)) == distinct
            label = f"bits {lo}..{mask.bit_length() - 1}" + (" folded" if fold else "")
            crafted[label] = build(values, idx)
        out.append((f"{name} ({rows:,} rows, {distinct:,} distinct)", write, plain, crafted))
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=positive, default=5)
    parser.add_argument("--cap", type=non_negative, default=5.0,
                        help="seconds beyond which a case is not run again")
    parser.add_argument("--only", default="",
                        help="time only the values whose label contains this (e.g. random)")
    parser.add_argument("--crafter", default=None,
                        help="craft_values program (default: next to the stage directory)")
    args = parser.parse_args()
    stop_if_missing(MISSING, "dev")
    crafter = built_program("craft_values", args.crafter, vn)

    all_cases = cases(crafter)
    timed = []  # [write, morsel, best, digest, label, case name]
    for name, write, plain, crafted in all_cases:
        for label, m in [("random", plain)] + list(crafted.items()):
            if args.only in label:
                timed.append([write, m, None, None, label, name])
    for _ in range(args.runs):
        for entry in timed:
            write, m, best = entry[0], entry[1], entry[2]
            if best is not None and best > args.cap:
                continue
            gc.collect()
            elapsed, image = write(m)
            entry[2] = elapsed if best is None else min(best, elapsed)
            digest = hashlib.sha256(image).hexdigest()[:16]
            assert entry[3] in (None, digest), "one column wrote two images"
            entry[3] = digest
            del image

    print(f"best of {args.runs} rounds (a case above {args.cap:g} s once); seconds per write")
    print(f"{'case':38} {'values':18} {'seconds':>9} {'x random':>9}  image sha256")
    for name, *_ in all_cases:
        rows = [e for e in timed if e[5] == name]
        base = next((e[2] for e in rows if e[4] == "random"), float("nan"))
        for _, _, best, digest, label, _ in rows:
            print(f"{name:38} {label:18} {best:9.4f} {best / base:9.1f}  {digest}")


if __name__ == "__main__":
    main()
