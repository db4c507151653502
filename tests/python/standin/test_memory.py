"""Buffers of stand-in vectors and morsels, followed through the allocator's trace in a child
interpreter: each is freed exactly once, whichever module made the morsel and whichever
released it last, and an owner frees its buffers in the vector model's order."""
import os
import re
import subprocess
import sys
import textwrap

import pytest

BEGIN = "== window begins =="
END = "== window ends =="

WORK = textwrap.dedent("""
    import gc
    import sys

    import _roundtrip as native
    from halvek.morsels.morsel import Morsel
    from halvek.vectors.vector import ARRAY, Vector

    def columns():
        return [
            ("ints", Vector(3, [1, None, 3])),
            ("words", Vector(60, ["a", "a string of more than twelve bytes", None])),
            ("codes", Vector(64, ["lo", "hi"], selection=[1, 0, 1])),
            ("same", Vector(4, [42], constant=True, length=3)),
            ("nested", Vector(ARRAY, [0, 1, 1, 2], elements=Vector(
                ARRAY, [0, 2, 3], elements=Vector(60, ["p", "q", "a long string of text"])))),
            ("halves", Vector(102, [b"ab", b"cd", None], logical={"dimension": 1})),
        ]

    def work():
        # Made in Python, passed through native code, released in Python.
        back = native.roundtrip(Morsel(columns()))
        [c.to_list() for c in back.columns]
        del back
        # Made in Python, released last by native code.
        native.hold(Morsel(columns()))
        gc.collect()
        native.describe_held(0)
        native.release()
        # Made natively, released in Python, a column outliving its morsel.
        made = native.native_morsel()
        [c.to_list() for c in made.columns]
        lists = made["lists"]
        del made
        lists.elements.to_list()
        del lists
        # Refused constructions build nothing.
        for bad in (lambda: Vector(3, [1, 2], selection=[0, 5]),
                    lambda: Vector(ARRAY, [0, 9], elements=Vector(3, [1])),
                    lambda: Morsel([("a", Vector(3, [1])), ("b", Vector(3, [1, 2]))])):
            try:
                bad()
            except (TypeError, ValueError):
                pass
        gc.collect()

    def ordered():
        # data 40 bytes, selection 16, validity 8; an ARRAY over it adds offsets of 24.
        element = Vector(4, [1, 2, 3, 4, 5], selection=[0, 4, 2], validity=b"\\x05")
        parent = Vector(ARRAY, [0, 1, 1, 2, 3, 3], elements=element, validity=b"\\x1f")
        del element
        sys.stderr.write("== release ==\\n")
        sys.stderr.flush()
        del parent

    work()  # builds the shared selections of every module before the window
    gc.collect()
    sys.stderr.write("BEGIN\\n")
    sys.stderr.flush()
    work()
    ordered()
    gc.collect()
    sys.stderr.write("END\\n")
    sys.stderr.flush()
""").replace("BEGIN", BEGIN).replace("END", END)

MALLOC = re.compile(r"^HALVEK_MALLOC TRACE: ptr=(\S+) req=(\d+) size=\d+$")
FREE = re.compile(r"^HALVEK_FREE TRACE: ptr=(\S+) size=\d+$")


@pytest.fixture(scope="module")
def trace(native, child_env):
    env = dict(child_env, TERVANE_FREE_TRACE="1")
    done = subprocess.run([sys.executable, "-c", WORK], env=env, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr[-4000:]
    lines = done.stderr.splitlines()
    return lines[lines.index(BEGIN) + 1:lines.index(END)]


def test_every_buffer_is_freed_exactly_once(trace):
    live = {}
    made = 0
    for line in trace:
        if m := MALLOC.match(line):
            assert m[1] not in live, f"{m[1]} handed out twice"
            live[m[1]] = int(m[2])
            made += 1
        elif m := FREE.match(line):
            assert m[1] in live, f"{m[1]} freed but not allocated (or freed twice)"
            del live[m[1]]
    assert made >= 30
    assert live == {}, f"never freed: {live}"


def test_an_owner_frees_in_the_vector_model_order(trace):
    sizes = {}
    for line in trace:
        if m := MALLOC.match(line):
            sizes[m[1]] = int(m[2])
    release = trace.index("== release ==")
    freed = [sizes[m[1]] for line in trace[release:] if (m := FREE.match(line))]
    # The element's owner (selection, validity, data) goes with the parent's child, before the
    # parent's own validity and offsets.
    assert freed == [16, 8, 40, 8, 24]


# Chains of ARRAY vectors, each level an ARRAY of one row over the level below, built in a child
# interpreter and then dropped. Each case ends by printing "dropped".
DEEP = {
    # Built until the address space runs out, 256 MiB past what the interpreter holds: the level
    # that fails raises MemoryError. Then the chain is dropped there, or, a second time, read
    # whole once the limit is lifted, and dropped.
    "until MemoryError": """
        with open("/proc/self/status") as f:
            held = next(int(line.split()[1]) for line in f if line.startswith("VmSize:")) << 10

        def nest():
            resource.setrlimit(resource.RLIMIT_AS, (held + (256 << 20), resource.RLIM_INFINITY))
            chain, depth = Vector(4, [7]), 0
            try:
                while True:
                    chain = Vector(ARRAY, [0, 1], elements=chain)
                    depth += 1
            except MemoryError:
                return chain, depth

        chain, depth = nest()
        del chain
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY,) * 2)
        assert depth > 100000, depth
        chain, depth = nest()
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY,) * 2)
        inner = chain
        for _ in range(depth):
            inner = inner.elements
        assert inner.to_list() == [7], inner
        del chain, inner
    """,
    # Far deeper than any file stores, in one owner a level (each level copying the chain below
    # would need some 2.4 TB here): built, walked, read, refused by the writer, dropped.
    "200,000 deep": """
        resource.setrlimit(resource.RLIMIT_AS, (1 << 30, resource.RLIM_INFINITY))
        chain = Vector(4, [7])
        for _ in range(200000):
            chain = Vector(ARRAY, [0, 1], elements=chain)
        inner = chain
        for _ in range(200000 - 1):
            inner = inner.elements
        assert inner.to_list() == [[7]], inner
        try:
            chain.to_list()
        except RecursionError:
            pass
        else:
            raise AssertionError("200,000 nested lists were read")
        del inner, chain
    """,
}


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer's shadow memory does not fit a capped address space")
@pytest.mark.parametrize("case", DEEP)
def test_deep_array_chains_are_built_and_dropped(case, child_env):
    code = ("import resource\nfrom halvek.vectors.vector import ARRAY, Vector\n"
            + textwrap.dedent(DEEP[case]) + "print('dropped')\n")
    done = subprocess.run([sys.executable, "-c", code], env=child_env, capture_output=True,
                          text=True, timeout=300)
    assert (done.returncode, done.stdout) == (0, "dropped\n"), done.stderr[-4000:]
