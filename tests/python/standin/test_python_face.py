"""What users of the stand-ins meet besides building vectors: the named physical types, equality
by content, the Morsel's container protocol and immutability, and MemoryError where the shared
selections cannot serve a vector."""
import math
import os
import re
import subprocess
import sys
import textwrap

import pytest

import halvek.vectors.vector as vector_module
from halvek.morsels.morsel import Morsel
from halvek.vectors.vector import ARRAY, Vector

# The rows of the module docstring's type table: code, name, width.
TABLE_ROW = re.compile(r"^(\d+)\s+([A-Z][A-Z0-9_]*)\s+(\S+(?: x dim)?)\s+\S", re.M)


def test_the_documented_type_names_are_the_module_constants():
    rows = TABLE_ROW.findall(vector_module.__doc__)
    assert len(rows) == 25
    for code, name, width in rows:
        assert getattr(vector_module, name) == int(code), name
    assert vector_module.INT64 == 4 and vector_module.STRING == 60 and ARRAY == 80
    widths = {int(code): width for code, _, width in rows}
    assert (widths[1], widths[43], widths[102], widths[50]) == ("1", "16", "2 x dim", "none")


@pytest.mark.parametrize("vector, shown", [
    (Vector(vector_module.INT64, [1, None]),
     "<Vector physical type 4 (INT64) length=2 data_length=2 flags=0x03 [1, None]>"),
    (Vector(vector_module.STRING_UNORDERED, ["a"], selection=[0, 0]),
     "<Vector physical type 65 (STRING_UNORDERED) length=2 data_length=1 flags=0x00 "
     "['a', 'a']>"),
    (Vector(vector_module.NO_DATA, 9),
     "<Vector physical type 101 (NO_DATA) length=9 data_length=9 flags=0x03 [None, None, None, "
     "None, None, None, None, None, ...]>"),
])
def test_repr_names_the_physical_type(vector, shown):
    assert repr(vector) == shown


NAN = float("nan")
ELEMENTS = Vector(3, [1, 2, 3])

# Pairs that hold the same rows however they are shown, and pairs that differ in one thing.
EQUAL = [
    (Vector(3, [5, 6, 5]), Vector(3, [5, 6], selection=[0, 1, 0])),
    (Vector(4, [7, 7, 7]), Vector(4, [7], constant=True, length=3)),
    (Vector(21, [NAN, 1.0]), Vector(21, [NAN, 1.0])),
    (Vector(60, ["x", None]), Vector(60, ["x", "y"], validity=[True, False])),
    (Vector(ARRAY, [0, 2, 3], elements=ELEMENTS), Vector(ARRAY, [0, 2, 3], elements=ELEMENTS)),
    (Vector(ARRAY, [0, 1], elements=Vector(3, [1, 9])), Vector(ARRAY, [0, 1], elements=ELEMENTS)),
]
DIFFERENT = [
    (Vector(3, [1, 2]), Vector(4, [1, 2])),
    (Vector(3, [1, 2]), Vector(3, [1, 2, 3])),
    (Vector(3, [1, None]), Vector(3, [1, 0])),
    (Vector(21, [0.0]), Vector(21, [-0.0])),
    (Vector(41, [1], logical={"scale": 2}), Vector(41, [1], logical={"scale": 3})),
    (Vector(41, [1], logical={"scale": 2}), Vector(3, [1])),
    (Vector(60, ["a string of more than twelve bytes"]),
     Vector(60, ["a string of more than twelve bytes"], payloads_elided=True)),
    (Vector(ARRAY, [0, 1], elements=ELEMENTS), Vector(ARRAY, [0, 1], elements=Vector(4, [1]))),
    (Vector(ARRAY, [0, 1], elements=ELEMENTS), Vector(ARRAY, [0, 0, 1], elements=ELEMENTS)),
]


@pytest.mark.parametrize("a, b", EQUAL)
def test_vectors_with_the_same_content_are_equal(a, b):
    assert a == b and b == a and not a != b


@pytest.mark.parametrize("a, b", DIFFERENT)
def test_vectors_that_differ_are_not_equal(a, b):
    assert a != b and b != a and not a == b


def test_vectors_compare_with_nothing_else_and_are_not_hashable():
    v = Vector(3, [1])
    assert v != [1] and v != 1
    with pytest.raises(TypeError):
        hash(v)
    with pytest.raises(TypeError):
        hash(Morsel())


def test_a_morsel_is_a_container_of_its_column_names():
    m = Morsel([("a", Vector(3, [1, 2])), ("b", Vector(60, ["x", "y"])), ("a", Vector(4, [0, 0]))])
    assert len(m) == 3 and list(m) == ["a", "b", "a"]
    assert [m[name].type for name in m] == [3, 60, 3]
    empty = Morsel(row_count=4)
    assert len(empty) == 0 and list(empty) == [] and empty.row_count == 4


@pytest.mark.parametrize("change, error", [
    (lambda m: setattr(m, "names", ("z",)), AttributeError),
    (lambda m: setattr(m, "row_count", 9), AttributeError),
    (lambda m: setattr(m, "extra", 1), AttributeError),
    (lambda m: delattr(m, "names"), AttributeError),
    # Nor is there an instance dictionary to write into around the refusal.
    (lambda m: object.__setattr__(m, "extra", 1), TypeError),
])
def test_a_morsel_refuses_attribute_changes(change, error):
    m = Morsel([("a", Vector(3, [1]))])
    with pytest.raises(error):
        change(m)
    assert (m.names, m.row_count, len(m)) == (("a",), 1, 1)
    assert not hasattr(m, "extra")


def test_morsels_are_equal_by_content():
    def made():
        return Morsel([("a", Vector(3, [1, 2])), ("b", Vector(21, [NAN, 0.5]))])
    assert made() == made()
    assert Morsel(row_count=3) == Morsel(row_count=3) != Morsel(row_count=4)
    assert made() != Morsel([("a", Vector(3, [1, 2])), ("c", Vector(21, [NAN, 0.5]))])
    assert made() != Morsel([("b", Vector(21, [NAN, 0.5])), ("a", Vector(3, [1, 2]))])
    assert made() != Morsel([("a", Vector(3, [1, 2])), ("b", Vector(21, [NAN, 0.25]))])
    assert made() != Morsel([("a", Vector(3, [1, 2]))])
    assert Morsel(row_count=0) != Morsel([("a", Vector(3, []))])


SELECTIONS_CANNOT_GROW = textwrap.dedent("""
    import resource

    from halvek.vectors.vector import INT64, NO_DATA, Vector

    # The address space this interpreter already uses, and room for little more.
    with open("/proc/self/status") as status:
        used = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, (used + (256 << 20), resource.RLIM_INFINITY))

    for build in (lambda: Vector(INT64, [42], constant=True, length=2**31),
                  lambda: Vector(NO_DATA, 2**31)):
        try:
            build()
        except MemoryError as e:
            print("MemoryError:", e)
        else:
            print("built")
    # The interpreter and the shared selections go on serving what they can.
    print(Vector(INT64, [1], constant=True, length=5000).to_list() == [1] * 5000,
          len(Vector(NO_DATA, 5000)))
""")


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer's shadow memory does not fit a capped address space")
def test_selections_that_cannot_grow_raise_memory_error(child_env):
    done = subprocess.run([sys.executable, "-c", SELECTIONS_CANNOT_GROW], env=child_env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-4000:]
    assert done.stdout.splitlines() == [
        "MemoryError: a constant vector of 2147483648 rows needs the shared zero selection of "
        "8589934592 bytes, which cannot grow that far",
        "MemoryError: a vector of 2147483648 rows needs the shared identity selection of "
        "8589934592 bytes, which cannot grow that far",
        "True 5000",
    ]
    assert "halvek: cannot grow" not in done.stderr


def test_nan_rows_compare_bit_for_bit():
    # Two NaNs of different payloads are different contents.
    other = Vector(21, bytes.fromhex("010000000000f87f"))
    assert math.isnan(other[0]) and other != Vector(21, [NAN])
