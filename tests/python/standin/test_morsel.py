"""halvek.morsels.morsel: what the format module binds (capsules, type sizes), the Python face of
Morsel, and morsels crossing to native code and back through morsel_to_cxx and cxx_to_morsel."""
import ctypes
import gc

import pytest

import halvek.morsels.morsel as morsel_module
import halvek.vectors.vector as vector_module
from halvek.morsels.morsel import Morsel
from halvek.vectors.vector import ARRAY, Vector

TO_CXX = "std::shared_ptr<CxxMorsel>  (struct __pyx_obj_6halvek_7morsels_6morsel_Morsel *)"
FROM_CXX = "struct __pyx_obj_6halvek_7morsels_6morsel_Morsel *(std::shared_ptr<CxxMorsel> )"


def capsule_name(capsule):
    get_name = ctypes.pythonapi.PyCapsule_GetName
    get_name.restype = ctypes.c_char_p
    get_name.argtypes = [ctypes.py_object]
    return get_name(capsule).decode()


def capsule_pointer(capsule):
    get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
    get_pointer.restype = ctypes.c_void_p
    get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
    return get_pointer(capsule, None)


def test_what_the_format_module_binds():
    assert vector_module.__name__ == "halvek.vectors.vector"
    assert morsel_module.__name__ == "halvek.morsels.morsel"
    capi = morsel_module.__pyx_capi__
    assert capsule_name(capi["morsel_to_cxx"]) == TO_CXX
    assert capsule_name(capi["cxx_to_morsel"]) == FROM_CXX
    # Exactly the sizes that the format module expects, so that it neither refuses nor warns.
    assert Vector.__basicsize__ == 40
    assert Morsel.__basicsize__ == 80
    for cls in (Vector, Morsel):
        assert capsule_pointer(cls.__dict__["__pyx_vtable__"])


def every_kind():
    """(name, Vector) pairs of every shape of column, three rows each."""
    return [
        ("ints", Vector(3, [1, None, 3])),
        ("floats", Vector(21, [0.5, 1.5, -2.0])),
        ("bools", Vector(50, [True, None, False])),
        ("words", Vector(60, ["a", "a string of more than twelve bytes", None])),
        ("elided", Vector(65, ["x", "y" * 30, "z"], payloads_elided=True)),
        ("codes", Vector(64, ["lo", "hi"], selection=[1, 0, 1])),
        ("same", Vector(4, [42], constant=True, length=3)),
        ("lists", Vector(ARRAY, [0, 2, 2, 3], elements=Vector(4, [10, 20, 30]))),
        ("nested", Vector(ARRAY, [0, 1, 1, 2], elements=Vector(
            ARRAY, [0, 2, 3], elements=Vector(60, ["p", "q", "a long string of text"])))),
        ("nothing", Vector(101, 3)),
        ("halves", Vector(102, [b"\x01\x00", b"\x02\x00", None], logical={"dimension": 1})),
        ("wide", Vector(103, [1, -1, 2**100], logical={"precision": 38, "scale": 2})),
        ("flagged", Vector(3, [3, 1, 2], flags=0xF3)),
    ]


def view(v):
    """Everything a Vector shows, to compare two of them."""
    return (v.type, v.length, v.data_length, v.flags, v.selection, v.validity, v.logical, v.data,
            v.arena, v.payloads_elided, v.to_list(),
            None if v.elements is None else view(v.elements))


def test_morsel_from_columns():
    pairs = every_kind()
    m = Morsel(pairs)
    assert m.names == tuple(name for name, _ in pairs)
    assert m.row_count == 3
    assert [view(c) for c in m.columns] == [view(v) for _, v in pairs]
    assert m.columns is m.columns
    assert m["codes"].to_list() == ["hi", "lo", "hi"]
    assert m[b"ints"].to_list() == [1, None, 3]
    assert "words" in m and "absent" not in m
    with pytest.raises(KeyError):
        m["absent"]
    as_dict = Morsel(dict(pairs[:2]))
    assert as_dict.names == ("ints", "floats")


def test_names_repeat_and_are_bytes_underneath(native):
    v = Vector(3, [1])
    m = Morsel([("x", v), (b"\xc3\xa9", v), ("x", Vector(3, [2])), (b"\xff", v)])
    assert m.names == ("x", "é", "x", "\udcff")
    assert m["x"].to_list() == [1]
    assert native.describe(m)["names"] == [b"x", b"\xc3\xa9", b"x", b"\xff"]


def test_morsels_without_columns():
    assert (Morsel().row_count, Morsel().names, Morsel().columns) == (0, (), ())
    m = Morsel(row_count=5)
    assert (m.row_count, m.names, m.columns) == (5, (), ())
    assert Morsel([("a", Vector(3, [1, 2]))], row_count=2).row_count == 2


REFUSED = [
    (([("a", Vector(3, [1, 2])), ("b", Vector(3, [1]))],), {}, ValueError,
     "column 'b' has 1 rows but column 'a' has 2"),
    (([("a", [1, 2])],), {}, TypeError, "column 'a' must be a Vector, not list"),
    (([("a",)],), {}, TypeError, "column 0 must be a (name, Vector) pair"),
    (([3],), {}, TypeError, "column 0 must be a (name, Vector) pair"),
    (([(1, Vector(3, [1]))],), {}, TypeError, "column names are str or bytes"),
    (([("\ud800", Vector(3, [1]))],), {}, ValueError, "cannot be encoded as UTF-8"),
    ((5,), {}, TypeError, "mapping or an iterable"),
    (("ab",), {}, TypeError, "mapping or an iterable"),
    (([("a", Vector(3, [1]))],), {"row_count": 2}, ValueError,
     "row_count is 2 but the columns have 1 rows"),
    ((), {"row_count": -1}, ValueError, "unsigned 32-bit count"),
    ((), {"row_count": 2**32}, ValueError, "unsigned 32-bit count"),
    ((), {"row_count": "3"}, TypeError, "row_count must be an integer"),
    (([("a", Vector.__new__(Vector))],), {}, ValueError, "never initialised"),
]


@pytest.mark.parametrize("args, kwargs, error, message", REFUSED,
                         ids=[c[3][:30] for c in REFUSED])
def test_invalid_morsels_are_refused(args, kwargs, error, message):
    with pytest.raises(error) as caught:
        Morsel(*args, **kwargs)
    assert message in str(caught.value)


def test_a_morsel_is_built_once(native):
    m = Morsel([("a", Vector(3, [1]))])
    with pytest.raises(TypeError, match="cannot be initialised again"):
        m.__init__([("b", Vector(3, [2]))])
    assert m.names == ("a",) and native.describe(m)["names"] == [b"a"]


def test_columns_outlive_their_morsel():
    m = Morsel([("words", Vector(60, ["a string of more than twelve bytes"]))])
    column = m.columns[0]
    del m
    gc.collect()
    assert column.to_list() == ["a string of more than twelve bytes"]


def test_a_morsel_comes_back_equal_from_native_code(native):
    m = Morsel(every_kind())
    back = native.roundtrip(m)
    assert type(back) is Morsel and back is not m
    assert back.names == m.names and back.row_count == m.row_count
    assert [view(c) for c in back.columns] == [view(c) for c in m.columns]
    assert back == m and native.native_morsel() == native.native_morsel()
    # Both hold the same record, and each holds a reference of its own.
    address, references = native.record(m)
    assert native.record(back)[0] == address
    del back
    assert native.record(m)[1] < references
    assert native.roundtrip(Morsel(row_count=7)).row_count == 7


def test_native_code_sees_what_python_built(native):
    pairs = every_kind()
    record = native.describe(Morsel(pairs))
    assert record["names"] == [name.encode() for name, _ in pairs]
    assert record["row_count"] == 0 and record["flag"] == 0
    for (name, v), column in zip(pairs, record["columns"]):
        assert (column["type"], column["length"], column["data_length"], column["flags"],
                column["selection"]) == (v.type, v.length, v.data_length, v.flags, v.selection)
        assert column["owner"] and column["same_as_owner"]
        if v.logical is None:
            assert column["logical"] is None
        else:
            assert column["logical"] == tuple(v.logical.values())
        if v.type in (60, 63, 64, 65):
            stored = column["values"]
            assert len(stored) == v.data_length
        elif v.type not in (50, ARRAY, 101):
            assert column["values"] == v.data
    words = record["columns"][3]["values"]
    assert words == [b"a", b"a string of more than twelve bytes", b""]
    assert record["columns"][4]["values"] == [b"x", ..., b"z"]
    nested = record["columns"][8]["element"]
    assert nested["type"] == ARRAY and nested["length"] == 2
    assert nested["element"]["values"] == [b"p", b"q", b"a long string of text"]
    assert record["columns"][10]["logical"] == (0, 0, 0, 0, 0, 1)


def test_a_natively_built_morsel_reads_in_python(native):
    m = native.native_morsel()
    assert m.names == ("ids", "words", "lists", "codes", "halves", "same", "bits", "nothing",
                       "elided")
    assert [c.to_list() for c in m.columns] == [
        [1, None, 3],
        ["a", "a string of more than twelve bytes", "xyz"],
        [[10, 20], [], [30]],
        [8, 7, 8],
        [b"\x01\x00\x02\x00", b"\x03\x00\x04\x00", b"\x05\x00\x06\x00"],
        [42, 42, 42],
        [True, True, False],
        [None, None, None],
        ["x", ..., "z"],
    ]
    assert m["codes"].selection == [1, 0, 1] and m["codes"].flags == 0
    assert m["halves"].logical["dimension"] == 2
    assert (m["same"].data_length, m["same"].selection, m["same"].flags) == (1, [0, 0, 0], 0)
    assert (m["bits"].data_length, m["bits"].flags, m["bits"].data) == (10, 0x30, b"\x01\x02")
    assert (m["nothing"].data, m["nothing"].validity) == (None, b"\x05")
    assert m["elided"].payloads_elided and m["elided"].arena == b""
    # A natively built column can go into a new morsel and cross again.
    again = native.roundtrip(Morsel([("lists", m["lists"]), ("ids", m["ids"])]))
    assert again["lists"].to_list() == [[10, 20], [], [30]]


def test_a_held_record_outlives_the_python_objects(native):
    m = Morsel([("words", Vector(60, ["a string of more than twelve bytes", "b"])),
                ("lists", Vector(ARRAY, [0, 1, 2], elements=Vector(3, [5, 6])))])
    index = native.hold(m)
    del m
    gc.collect()
    record = native.describe_held(index)
    assert record["columns"][0]["values"] == [b"a string of more than twelve bytes", b"b"]
    assert record["columns"][1]["element"]["values"] == b"\x05\x00\x00\x00\x06\x00\x00\x00"
    native.release()


def test_subclasses_and_uninitialised_morsels(native):
    class Batch(Morsel):
        pass

    class Bare(Morsel):
        def __init__(self):
            pass

    batch = Batch([("a", Vector(3, [1, 2]))])
    assert native.roundtrip(batch)["a"].to_list() == [1, 2]
    bare = Bare()
    assert (bare.row_count, bare.names) == (0, ())
    assert native.describe(bare)["columns"] == []


def test_refusals_of_the_native_functions(native):
    with pytest.raises(TypeError, match="not None"):
        native.none_to_cxx()
    with pytest.raises(ValueError, match="empty morsel pointer"):
        native.empty_to_morsel()
    with pytest.raises(ValueError, match="8 names for 9 columns"):
        native.malformed_to_morsel(0)
    with pytest.raises(ValueError, match="column 9 of the morsel record has 1 rows"):
        native.malformed_to_morsel(1)
