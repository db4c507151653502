"""The Python face of halvek.vectors.vector: building a Vector of every physical type, looking at
it, passing it through native code, and the refusals of every invalid construction."""
import array
import struct

import pytest

from halvek.morsels.morsel import Morsel
from halvek.vectors.vector import ARRAY, SEL_IDENTITY, SEL_PERMUTATION, Vector

STRINGS = ["", "a", "twelve bytes", "thirteen byte", None, "ünïcödé and more", b"\xff\xfe"]
STRING_ROWS = ["", "a", "twelve bytes", "thirteen byte", None, "ünïcödé and more", b"\xff\xfe"]

# (type, values, extra keyword arguments, rows read back)
ROUND = [
    (1, [-128, 0, 127, None], {}, [-128, 0, 127, None]),
    (2, [-32768, 32767], {}, [-32768, 32767]),
    (3, [-2**31, 2**31 - 1, None], {}, [-2**31, 2**31 - 1, None]),
    (4, [-2**63, 2**63 - 1], {}, [-2**63, 2**63 - 1]),
    (5, [1, -1], {"logical": {"kind": 3, "unit": 2}}, [1, -1]),
    (20, [1.5, -0.25, None], {}, [1.5, -0.25, None]),
    (21, [1e300, float("-inf"), 0.1], {}, [1e300, float("-inf"), 0.1]),
    (30, [19000, -1], {}, [19000, -1]),
    (40, [2**40], {"logical": {"kind": 1, "offset_minutes": -90}}, [2**40]),
    (41, [-7], {"logical": {"precision": 9, "scale": 2}}, [-7]),
    (42, [None, 5], {"logical": {"kind": 2}}, [None, 5]),
    (43, [(1, -2), (2**63 - 1, -2**63)], {}, [(1, -2), (2**63 - 1, -2**63)]),
    (50, [True, False, None, True, True, False, False, False, True], {},
     [True, False, None, True, True, False, False, False, True]),
    (60, STRINGS, {}, STRING_ROWS),
    (63, STRINGS, {}, STRING_ROWS),
    (64, STRINGS, {}, STRING_ROWS),
    (65, STRINGS, {}, STRING_ROWS),
    (ARRAY, [0, 2, 2, 3], {"elements": Vector(4, [10, 20, 30])}, [[10, 20], [], [30]]),
    (101, 3, {}, [None, None, None]),
    (102, [b"\x01\x00\x02\x00", None], {"logical": {"dimension": 2}},
     [b"\x01\x00\x02\x00", None]),
    (103, [-2**127, 2**127 - 1, 1], {"logical": {"precision": 38}}, [-2**127, 2**127 - 1, 1]),
    (104, [0, 255], {}, [0, 255]),
    (105, [65535], {}, [65535]),
    (106, [2**32 - 1], {}, [2**32 - 1]),
    (107, [2**64 - 1, None], {}, [2**64 - 1, None]),
]


@pytest.mark.parametrize("physical, values, extra, rows", ROUND, ids=[str(c[0]) for c in ROUND])
def test_every_physical_type_reads_back(physical, values, extra, rows):
    v = Vector(physical, values, **extra)
    assert (v.type, v.length, v.data_length, v.flags) == (physical, len(rows), len(rows), 0x03)
    assert v.to_list() == rows
    assert list(v) == rows and len(v) == len(rows)
    assert v[-1] == rows[-1] and v[0] == rows[0]
    assert v.selection == list(range(len(rows)))
    nulls = [i for i, row in enumerate(rows) if row is None]
    if nulls and physical != 101:
        bits = sum(1 << i for i in range(len(rows)) if i not in nulls)
        assert v.validity == bits.to_bytes((len(rows) + 7) // 8, "little")
    elif physical != 101:
        assert v.validity is None
    expected_logical = extra.get("logical")
    if expected_logical is None:
        assert v.logical is None
    else:
        full = dict.fromkeys(["kind", "unit", "offset_minutes", "precision", "scale",
                              "dimension"], 0)
        assert v.logical == {**full, **expected_logical}


def shown(v):
    """What a Vector shows, its element vectors included."""
    element = None if v.elements is None else shown(v.elements)
    return (v.type, v.length, v.data_length, v.flags, v.selection, v.validity, v.logical, v.data,
            v.arena, v.payloads_elided, v.to_list(), element)


@pytest.mark.parametrize("physical, values, extra, rows", ROUND, ids=[str(c[0]) for c in ROUND])
def test_every_physical_type_crosses_to_native_code_and_back(native, physical, values, extra,
                                                             rows):
    v = Vector(physical, values, **extra)
    m = Morsel([("c", v)])
    back = native.roundtrip(m)
    assert shown(back.columns[0]) == shown(v)
    column = native.describe(m)["columns"][0]
    shape = (column["type"], column["length"], column["data_length"])
    assert shape == (physical, len(rows), len(rows))
    if physical not in (50, 60, 63, 64, 65, ARRAY, 101):
        assert column["values"] == v.data


def test_values_bytes_hold_the_stored_layout():
    assert Vector(3, [1, -2]).data == struct.pack("<2i", 1, -2)
    assert Vector(43, [(1, 2)]).data == struct.pack("<2q", 1, 2)
    assert Vector(103, [-2]).data == (-2).to_bytes(16, "little", signed=True)
    assert Vector(50, [True, False, True] + [False] * 6 + [True]).data == b"\x05\x02"
    assert Vector(ARRAY, [1, 2, 2, 4], elements=Vector(1, [0] * 4)).data == \
        struct.pack("<4i", 1, 2, 2, 4)
    assert Vector(101, 4).data is None


def test_strings_up_to_twelve_bytes_are_inline_and_longer_ones_in_the_arena():
    v = Vector(60, ["twelve bytes", "thirteen byte", "b" * 20])
    slots = v.data
    assert len(slots) == 48
    assert slots[:16] == struct.pack("<I", 12) + b"twelve bytes"
    assert slots[16:32] == struct.pack("<I4sII", 13, b"thir", 0, 0)
    assert slots[32:48] == struct.pack("<I4sII", 20, b"bbbb", 0, 13)
    assert v.arena == b"thirteen byte" + b"b" * 20
    assert not v.payloads_elided
    short = Vector(60, ["abc", None, "x"])
    assert short.arena == b"" and short.data[16:32] == bytes(16)


def test_elided_payloads_keep_slots_only():
    v = Vector(64, ["short", "a long string here"], payloads_elided=True)
    assert v.payloads_elided and v.arena == b""
    assert v.data[16:32] == struct.pack("<I4sII", 18, b"a lo", 0, 0xFFFFFFFF)
    assert v.to_list() == ["short", ...]


def test_strings_from_raw_slots_and_arena():
    slots = struct.pack("<I", 2) + b"hi" + bytes(10) + struct.pack("<I4sII", 13, b"thir", 7, 0)
    v = Vector(63, slots, arena=b"thirteen byte")
    assert v.to_list() == ["hi", "thirteen byte"]
    assert v.data == slots  # buffer_index carried unchanged
    elided = struct.pack("<I4sII", 13, b"thir", 0, 0xFFFFFFFF)
    assert Vector(65, elided, arena=b"", payloads_elided=True).to_list() == [...]


def test_fixed_width_values_from_buffers():
    assert Vector(3, struct.pack("<3i", 1, 2, 3)).to_list() == [1, 2, 3]
    assert Vector(3, bytearray(struct.pack("<i", -5))).to_list() == [-5]
    assert Vector(3, array.array("i", [4, 5])).to_list() == [4, 5]
    assert Vector(106, array.array("I", [2**32 - 1])).to_list() == [2**32 - 1]
    assert Vector(21, array.array("d", [0.5])).to_list() == [0.5]
    assert Vector(4, memoryview(struct.pack("<q", 9))).to_list() == [9]
    assert Vector(1, b"\xff\x01").to_list() == [-1, 1]
    assert Vector(3, range(3)).to_list() == [0, 1, 2]


def test_numpy_arrays_where_numpy_is_installed():
    np = pytest.importorskip("numpy")
    assert Vector(3, np.array([1, -2, 3], dtype=np.int32)).to_list() == [1, -2, 3]
    assert Vector(20, np.array([0.5, 2.0], dtype=np.float32)).to_list() == [0.5, 2.0]
    assert Vector(4, np.arange(10, dtype=np.int64)[::3]).to_list() == [0, 3, 6, 9]
    assert Vector(43, np.array([[1, 2], [3, 4]], dtype=np.int64)).to_list() == [(1, 2), (3, 4)]
    halves = np.array([[1, 2], [3, 4]], dtype=np.float16)
    assert Vector(102, halves, logical={"dimension": 2}).data == halves.tobytes()
    assert Vector(50, np.array([True, False])).to_list() == [True, False]
    assert Vector(3, [7, 8], validity=np.array([False, True])).to_list() == [None, 8]
    assert Vector(60, np.array(["ab", "cd"])).to_list() == ["ab", "cd"]
    with pytest.raises(TypeError, match="cannot give integers"):
        Vector(4, np.array([1.0]))
    with pytest.raises(ValueError, match="buffer items are 8 bytes"):
        Vector(3, np.array([1], dtype=np.int64))
    with pytest.raises(ValueError, match="big-endian"):
        Vector(3, np.array([1], dtype=">i4"))


def test_dictionary_shaped_vectors():
    v = Vector(60, ["x", "y"], selection=[1, 1, 0])
    assert (v.data_length, v.length, v.flags, v.selection) == (2, 3, 0, [1, 1, 0])
    assert v.to_list() == ["y", "y", "x"]
    # A null stored value makes every row that shows it null.
    nulls = Vector(3, [5, None], selection=[0, 1, 1, 0])
    assert nulls.validity == b"\x09" and nulls.to_list() == [5, None, None, 5]
    assert Vector(3, [], selection=[]).to_list() == []
    assert Vector(101, 2, selection=[1, 0, 1]).to_list() == [None] * 3
    assert Vector(3, [4, 5], selection=[1, 0], flags=SEL_PERMUTATION).flags == 0x02
    assert Vector(3, [4, 5], selection=[0, 1], flags=0x03).flags == 0x03
    # Codes address bits of a boolean bitmap beyond its first byte.
    bits = Vector(50, [True] + [False] * 7 + [False, True], selection=[9, 0, 8, 9])
    assert bits.to_list() == [True, True, False, True] and bits.data == b"\x01\x02"
    assert Vector(50, [None, True], selection=[1, 0]).to_list() == [True, None]
    assert Vector(50, [True], constant=True, length=3).to_list() == [True] * 3


def test_constant_vectors():
    v = Vector(4, [7], constant=True, length=3)
    assert (v.data_length, v.length, v.flags, v.selection) == (1, 3, 0, [0, 0, 0])
    assert v.to_list() == [7, 7, 7]
    empty = Vector(60, ["only"], constant=True, length=0)
    assert (empty.data_length, empty.length, empty.to_list()) == (1, 0, [])
    assert Vector(3, [None], constant=True, length=2).validity == b"\x00"
    assert Vector(3, [1], constant=True, length=1, flags=0x03).flags == 0x03


def test_validity_forms_and_carried_flags():
    assert Vector(3, [1, 2, 3], validity=b"\x05").to_list() == [1, None, 3]
    assert Vector(3, [1, 2, 3], validity=[True, False, True]).validity == b"\x05"
    # An explicit bitmap with every row valid stays as given.
    assert Vector(3, [1, 2], validity=b"\xff").validity == b"\xff"
    assert Vector(ARRAY, [0, 1, 1], elements=Vector(3, [1]), validity=b"\x02").to_list() == \
        [None, []]
    assert Vector(3, [1], flags=0xFC).flags == 0xFC
    assert Vector(3, [1], flags=0).flags == 0


def test_arrays_nest_to_any_depth():
    leaf = Vector(60, ["a", "b", "c", "a long string of text"])
    inner = Vector(ARRAY, [0, 2, 4], elements=leaf)
    outer = Vector(ARRAY, [0, 1, 1, 2], elements=inner)
    top = Vector(ARRAY, [0, 3], elements=outer)
    assert top.to_list() == [[[["a", "b"]], [], [["c", "a long string of text"]]]]
    assert outer.elements.to_list() == inner.to_list()
    assert top.elements.elements.elements.to_list() == leaf.to_list()
    assert top.elements.elements.elements.type == 60
    assert leaf.elements is None
    # The first offset need not be 0 nor the last reach the end.
    assert Vector(ARRAY, [1, 2, 2], elements=Vector(3, [9, 8, 7])).to_list() == [[8], []]
    typed = Vector(ARRAY, [0, 1], elements=Vector(102, [b"abcd"], logical={"dimension": 2}))
    assert typed.elements.logical["dimension"] == 2 and typed.to_list() == [[b"abcd"]]


def test_a_vector_is_built_once():
    v = Vector(3, [1])
    with pytest.raises(TypeError, match="cannot be initialised again"):
        v.__init__(3, [2])
    assert v.to_list() == [1]
    blank = Vector.__new__(Vector)
    with pytest.raises(ValueError, match="never initialised"):
        blank.length
    assert "not initialised" in repr(blank)


def long_slot(length, prefix, offset):
    return struct.pack("<I4sII", length, prefix, 0, offset)


ELEMENTS = Vector(3, [1, 2, 3, 4, 5])

# (arguments, keyword arguments, exception, part of its message)
REFUSED = [
    (("3", [1]), {}, TypeError, "type must be an integer"),
    ((-1, [1]), {}, ValueError, "unsigned 32-bit code"),
    ((2**32, [1]), {}, ValueError, "unsigned 32-bit code"),
    ((0, [1]), {}, ValueError, "physical type 0 has no fixed item width"),
    ((44, [1]), {}, ValueError, "physical type 44 has no fixed item width"),
    ((108, [1]), {}, ValueError, "physical type 108 has no fixed item width"),
    ((102, [b"ab"]), {}, ValueError, "LogicalType with a non-zero dimension"),
    ((102, [b"ab"]), {"logical": {"dimension": 0}}, ValueError, "non-zero dimension"),
    ((102, [b"ab", b"abc"]), {"logical": {"dimension": 1}}, ValueError,
     "value at index 1 is 3 bytes, but this vector of physical type 102 (FIXED_BYTES) stores "
     "2-byte items (2 x its dimension)"),
    ((102, ["ab"]), {"logical": {"dimension": 1}}, TypeError,
     "value at index 0 is 'ab', not bytes for physical type 102 (FIXED_BYTES)"),
    ((3,), {}, TypeError, "needs values"),
    ((3, b"\x00\x00\x00"), {}, ValueError, "not a whole number of 4-byte values"),
    ((3, array.array("q", [1])), {}, ValueError, "buffer items are 8 bytes"),
    ((21, array.array("q", [1])), {}, TypeError, "cannot give floats"),
    ((3, "abc"), {}, TypeError, "not a str"),
    ((3, 5), {}, TypeError, "buffer or an iterable"),
    ((1, [128]), {}, ValueError, "value at index 0 is 128, outside [-128, 127] of physical type 1 "
     "(INT8)"),
    ((104, [0, -1]), {}, ValueError,
     "value at index 1 is -1, outside [0, 255] of physical type 104 (UINT8)"),
    ((103, [2**127]), {}, ValueError, f"value at index 0 is {2**127}, outside [{-2**127}, "
     f"{2**127 - 1}] of physical type 103 (LOGICAL_INT128)"),
    ((4, [0, 2**300]), {}, ValueError,
     "value at index 1 is an int of 301 bits, outside [-9223372036854775808, "),
    ((3, [1, 1.5]), {}, TypeError,
     "value at index 1 is 1.5, not an integer for physical type 3 (INT32)"),
    ((20, ["1.5"]), {}, TypeError,
     "value at index 0 is '1.5', not a number for physical type 20 (FLOAT32)"),
    ((21, [1.0, object]), {}, TypeError, "value at index 1 is <class 'object'>, not a number"),
    ((20, [0.0, 1e300]), {}, ValueError, "value at index 1 is 1e+300, too large for the 32-bit "
     "floats of physical type 20 (FLOAT32)"),
    ((20, [2**200]), {}, ValueError, "value at index 0 is an int too large for the 32-bit floats "
     "of physical type 20 (FLOAT32)"),
    ((21, [1.5, 10**400]), {}, ValueError, "value at index 1 is an int too large for the 64-bit "
     "floats of physical type 21 (FLOAT64): an int of 1329 bits"),
    ((43, [(1, 2), 1]), {}, TypeError,
     "value at index 1 is 1, not a pair of integers for physical type 43 (INT64_PAIR)"),
    ((43, [(1, 2**63)]), {}, ValueError, "value at index 0 is 9223372036854775808, outside"),
    ((50, [True, 2]), {}, TypeError, "value at index 1 is 2, not True, False or None"),
    ((50, ["yes"]), {}, TypeError, "value at index 0 is 'yes', not True, False or None"),
    ((60, ["a", 1]), {}, TypeError,
     "value at index 1 is 1, not str, bytes or None for physical type 60 (STRING)"),
    ((60, "abc"), {}, TypeError, "not a str"),
    ((60, ["\ud800"]), {}, ValueError, "value at index 0 cannot be encoded as UTF-8"),
    ((101,), {}, TypeError, "number of its stored values"),
    ((101, -1), {}, ValueError, "cannot have -1 stored values"),
    ((101, 2), {"selection": [2]}, ValueError, "selection[0] == 2 is out of range"),
    # Selections and constants
    ((3, [1, 2]), {"selection": [0, 2]}, ValueError,
     "selection[1] == 2 is out of range for data_length 2"),
    ((3, [1, 2]), {"selection": [-1]}, ValueError, "selection[0] == -1 is out of range"),
    ((3, [1, 2]), {"selection": [0.5]}, TypeError, "selection[0] must be an integer"),
    ((3, []), {"selection": [0]}, ValueError, "out of range for data_length 0"),
    ((3, [1, 2]), {"constant": True, "length": 3}, ValueError, "exactly one stored value"),
    ((3, [1]), {"constant": True}, TypeError, "needs length"),
    ((3, [1]), {"length": 3}, ValueError, "length= belongs to constant vectors"),
    ((3, [1]), {"selection": [0], "length": 1}, ValueError, "length= belongs to constant"),
    ((3, [1]), {"constant": True, "length": 2, "selection": [0, 0]}, ValueError,
     "takes no selection"),
    ((3, [1]), {"constant": True, "length": 2**31 + 1}, ValueError, "at most 2147483648"),
    # Validity
    ((3, [1, 2]), {"validity": b""}, ValueError, "bitmap of 2 rows is 1 bytes, not 0"),
    ((3, [1, 2]), {"validity": b"\x03\x00"}, ValueError, "is 1 bytes, not 2"),
    ((3, [1, 2]), {"validity": [True]}, ValueError, "validity has 1 entries for 2 rows"),
    ((3, [1, None]), {"validity": b"\x01"}, ValueError, "nulls are given twice"),
    # Flags
    ((3, [1]), {"flags": 256}, ValueError, "flags are one byte"),
    ((3, [1]), {"flags": "x"}, TypeError, "flags must be an integer"),
    ((3, [1, 2]), {"selection": [1, 0], "flags": SEL_IDENTITY}, ValueError, "SEL_IDENTITY"),
    ((3, [1, 2]), {"selection": [0, 1, 1], "flags": SEL_IDENTITY}, ValueError, "SEL_IDENTITY"),
    ((3, [1, 2]), {"selection": [0, 0], "flags": SEL_PERMUTATION}, ValueError,
     "SEL_PERMUTATION"),
    ((3, [1]), {"constant": True, "length": 2, "flags": SEL_IDENTITY}, ValueError,
     "SEL_IDENTITY"),
    ((3, [1]), {"constant": True, "length": 0, "flags": SEL_PERMUTATION}, ValueError,
     "SEL_PERMUTATION"),
    # Logical descriptors
    ((3, [1]), {"logical": [1]}, TypeError, "logical must be a dict"),
    ((3, [1]), {"logical": {"colour": 1}}, ValueError, "unknown LogicalType field 'colour'"),
    ((3, [1]), {"logical": {"kind": 256}}, ValueError, "'kind' must be in [0, 255]"),
    ((3, [1]), {"logical": {"offset_minutes": -32769}}, ValueError, "[-32768, 32767]"),
    ((3, [1]), {"logical": {"dimension": 2**32}}, ValueError, "'dimension' must be in"),
    ((3, [1]), {"logical": {"scale": "2"}}, TypeError, "'scale' must be an integer"),
    # Arrays
    ((ARRAY, [0, 1]), {}, TypeError, "needs elements=<Vector>"),
    ((ARRAY, [0, 1]), {"elements": [1]}, TypeError, "needs elements=<Vector>, not list"),
    ((ARRAY, []), {"elements": ELEMENTS}, ValueError, "at least one"),
    ((ARRAY, [0, -1]), {"elements": ELEMENTS}, ValueError, "offset[1] is negative (-1)"),
    ((ARRAY, [0, 2, 1, 5]), {"elements": ELEMENTS}, ValueError,
     "not monotonic (offset[2] == 1 follows 2)"),
    ((ARRAY, [0, 2, 2, 6]), {"elements": ELEMENTS}, ValueError,
     "offset[3] == 6 addresses past the 5 element rows"),
    ((ARRAY, [0, 1]), {"elements": ELEMENTS, "selection": [0]}, ValueError, "dense"),
    # Packed bytes (as .data gives them) are not read one item per byte.
    ((ARRAY, struct.pack("<3i", 0, 1, 2)), {"elements": ELEMENTS}, TypeError,
     "offsets must be a sequence of items, not raw bytes"),
    ((3, [1, 2]), {"selection": bytearray(b"\x01\x00")}, TypeError,
     "selection must be a sequence of items, not raw bytearray"),
    ((50, b"\x01"), {}, TypeError, "not raw bytes"),
    ((60, b"ab"), {}, TypeError, "not raw bytes"),
    ((ARRAY, [0, 1]), {"elements": ELEMENTS, "constant": True, "length": 1}, ValueError,
     "dense"),
    ((3, [1]), {"elements": ELEMENTS}, ValueError, "elements= belongs to ARRAY"),
    ((3, [1]), {"arena": b""}, ValueError, "arena= belongs to the string types"),
    ((3, [1]), {"payloads_elided": True}, ValueError, "payloads_elided= belongs"),
    # Raw string slots
    ((60, bytes(15)), {"arena": b""}, ValueError, "not a whole number of 16-byte slots"),
    ((60, [b"x"]), {"arena": b""}, TypeError, "as byte buffers"),
    ((60, long_slot(13, b"abcd", 0)), {"arena": b"abcdefghijkl"}, ValueError,
     "slot 0 spans arena bytes [0, 13) but the arena holds 12"),
    ((60, bytes(16) + long_slot(20, b"abcd", 2**32 - 8)), {"arena": b"x" * 30}, ValueError,
     "slot 1 spans arena bytes [4294967288, 4294967308)"),
    ((60, struct.pack("<I", 1) + b"ab" + bytes(10)), {"arena": b""}, ValueError,
     "bytes after its 1-byte inline string are not zero"),
    ((60, long_slot(13, b"zzzz", 0)), {"arena": b"abcdefghijklm"}, ValueError,
     "prefix is not the first four bytes"),
    ((60, long_slot(13, b"abcd", 0)), {"arena": b"", "payloads_elided": True}, ValueError,
     "carries arena offset 0 instead of 0xFFFFFFFF"),
    ((60, bytes(16)), {"arena": b"x", "payloads_elided": True}, ValueError,
     "have an empty arena, but 1 arena bytes"),
]


@pytest.mark.parametrize("args, kwargs, error, message", REFUSED,
                         ids=[f"{i}-{c[3][:30]}" for i, c in enumerate(REFUSED)])
def test_invalid_constructions_are_refused(args, kwargs, error, message):
    with pytest.raises(error) as caught:
        Vector(*args, **kwargs)
    assert message in str(caught.value)


def test_row_access():
    v = Vector(3, [1, 2, 3])
    assert v[-3] == 1
    for bad in (3, -4):
        with pytest.raises(IndexError):
            v[bad]
    with pytest.raises(TypeError):
        v["0"]
    assert repr(Vector(3, list(range(10)))).endswith("[0, 1, 2, 3, 4, 5, 6, 7, ...]>")
