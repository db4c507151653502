"""read_morsel: the columns argument, and round trips of every physical type through
write_morsel and VeltoWriter, checked through the stand-in's Python face."""
import pytest

from velto_support import ARRAY, Morsel, Vector

DESCRIPTOR = {"kind": 1, "unit": 3, "offset_minutes": 60, "precision": 20, "scale": 2}

# (type, Vector keyword arguments) of four rows each.
COLUMNS = {
    "i8": (1, dict(values=[1, -2, None, 127])),
    "i16": (2, dict(values=[1, -300, None, 32767])),
    "i32": (3, dict(values=[1, -70000, None, 2**31 - 1])),
    "i64": (4, dict(values=[1, -(2**40), None, 2**63 - 1])),
    "t5": (5, dict(values=[1, 2, None, -3], logical=DESCRIPTOR)),
    "f32": (20, dict(values=[1.5, -2.25, None, 0.0])),
    "f64": (21, dict(values=[1.5, -1e300, None, 2.0])),
    "t30": (30, dict(values=[10, 20, None, -30])),
    "t40": (40, dict(values=[10, 20, None, -30], logical=DESCRIPTOR)),
    "t41": (41, dict(values=[10, 20, None, -30], logical=DESCRIPTOR)),
    "t42": (42, dict(values=[10, 20, None, -30], logical=DESCRIPTOR)),
    "t43": (43, dict(values=[(1, 2), (-3, 4), None, (0, 0)])),
    "bool": (50, dict(values=[True, False, None, True])),
    "s60": (60, dict(values=["a", None, "a string longer than twelve", ""])),
    "s63": (63, dict(values=["x", "y", None, "z" * 40])),
    "s64": (64, dict(values=["x", "y", None, "z" * 40])),
    "s65": (65, dict(values=["p", "q" * 30, None, "r"])),
    "array": (ARRAY, dict(values=[0, 2, 2, 3, 5],
                          elements=Vector(4, [1, 2, None, 4, 5]))),
    "nothing": (101, dict(values=4)),
    "t102": (102, dict(values=[b"abcd", b"efgh", None, b"ijkl"], logical={"dimension": 2})),
    "t103": (103, dict(values=[2**100, -1, None, -(2**120)], logical=DESCRIPTOR)),
    "u8": (104, dict(values=[0, 255, None, 7])),
    "u16": (105, dict(values=[0, 65535, None, 7])),
    "u32": (106, dict(values=[0, 2**32 - 1, None, 7])),
    "u64": (107, dict(values=[0, 2**64 - 1, None, 7])),
    "dict": (60, dict(values=["low", "high"], selection=[0, 1, 1, 0])),
    "constant": (3, dict(values=[9], constant=True, length=4)),
}


def build(names=None):
    names = names or list(COLUMNS)
    columns = {}
    for name in names:
        t, kwargs = COLUMNS[name]
        kwargs = dict(kwargs)
        values = kwargs.pop("values")
        columns[name] = Vector(t, values, **kwargs)
    return Morsel(columns)


def same_columns(got, expected):
    assert got.names == expected.names
    assert got.row_count == expected.row_count
    for name, a, b in zip(got.names, got.columns, expected.columns):
        assert a.type == b.type, name
        assert a.to_list() == b.to_list(), name
        assert a.logical == b.logical, name


WRITES = {
    "write_morsel": lambda vn, m, **o: vn.write_morsel(m, **o),
    "VeltoWriter": lambda vn, m, **o: _with_writer(vn, m, **o),
}


def _with_writer(vn, m, **options):
    w = vn.VeltoWriter(**options)
    w.add_row_group(m)
    return w.finish()


@pytest.mark.parametrize("options", [
    {}, {"read_acceleration": True}, {"codec": "zstd", "zstd_level": 3}, {"codec": "lz4"},
    {"read_acceleration": True, "codec": "zstd", "zstd_level": 1},
], ids=["plain", "accelerated", "zstd", "lz4", "accelerated zstd"])
@pytest.mark.parametrize("write", list(WRITES))
@pytest.mark.parametrize("name", list(COLUMNS))
def test_round_trip_of_every_physical_type(vn, name, write, options):
    m = build([name])
    data = WRITES[write](vn, m, **options)
    same_columns(vn.read_morsel(data, 0), m)
    (column,) = vn.read_metadata(data)["columns"]
    assert column["name"] == name and column["type"] == COLUMNS[name][0]


@pytest.mark.parametrize("options", [{}, {"read_acceleration": True}])
def test_round_trip_of_all_types_together(vn, options):
    m = build()
    data = vn.write_morsel(m, **options)
    same_columns(vn.read_morsel(data, 0), m)
    meta = vn.read_metadata(data)
    assert meta["row_count"] == 4
    assert [c["name"] for c in meta["columns"]] == list(COLUMNS)


def test_large_round_trip_with_compression(vn):
    rows = 50000
    m = Morsel({"n": Vector(4, list(range(rows))),
                "s": Vector(60, ["value %d" % (i % 100) for i in range(rows)])})
    for options in ({}, {"codec": "zstd", "zstd_level": 3}, {"codec": "lz4"},
                    {"read_acceleration": True}):
        data = vn.write_morsel(m, **options)
        same_columns(vn.read_morsel(data, 0), m)


@pytest.fixture(scope="module")
def three(vn):
    return vn.write_morsel(build(["i32", "s60", "f64"]))


@pytest.mark.parametrize("columns, names", [
    (None, ["i32", "s60", "f64"]),
    ([], ["i32", "s60", "f64"]),
    ((), ["i32", "s60", "f64"]),
    (["f64", "i32"], ["f64", "i32"]),
    (("s60", "s60"), ["s60", "s60"]),
    (iter(["s60"]), ["s60"]),
    ({"f64": 1}, ["f64"]),
])
def test_columns_forms(vn, three, columns, names):
    m = vn.read_morsel(three, 0, columns)
    assert list(m.names) == names
    expected = build(["i32", "s60", "f64"])
    for name, column in zip(m.names, m.columns):
        assert column.to_list() == expected[name].to_list()


def test_columns_by_keyword_and_str_iterated(vn):
    data = vn.write_morsel(Morsel({"a": Vector(3, [1]), "b": Vector(3, [2])}))
    m = vn.read_morsel(file=data, row_group=0, columns="ba")
    assert list(m.names) == ["b", "a"]


@pytest.mark.parametrize("columns, error", [
    ([b"i32"], AttributeError),
    (["I32"], "Malformed"),
    (["missing"], "Malformed"),
    ([None], AttributeError),
    (["\udc80"], UnicodeEncodeError),
    (3, TypeError),
])
def test_columns_refused(vn, three, columns, error):
    if isinstance(error, str):
        with pytest.raises(vn.VeltoError) as info:
            vn.read_morsel(three, 0, columns)
        assert info.value.code == error
        assert columns[0] in str(info.value)
    else:
        with pytest.raises(error):
            vn.read_morsel(three, 0, columns)


class Encodes:
    def __init__(self, result):
        self.result = result

    def encode(self, encoding):
        assert encoding == "utf-8"
        return self.result


def test_encode_results(vn, three):
    m = vn.read_morsel(three, 0, [Encodes(b"i32"), Encodes(bytearray(b"f64"))])
    assert list(m.names) == ["i32", "f64"]
    with pytest.raises(TypeError):
        vn.read_morsel(three, 0, [Encodes("i32")])


def test_iterator_errors_propagate(vn, three):
    def names():
        yield "i32"
        raise KeyError("from the iterator")

    with pytest.raises(KeyError, match="from the iterator"):
        vn.read_morsel(three, 0, names())


def test_empty_buffer_leaves_columns_unconsumed(vn):
    consumed = []

    def names():
        consumed.append(True)
        yield "a"

    gen = names()
    with pytest.raises(vn.VeltoError):
        vn.read_morsel(b"", 0, gen)
    assert consumed == []
    with pytest.raises(vn.VeltoError):
        vn.read_morsel(b"", 0, 3)  # not iterated, so not refused as non-iterable


def test_list_growing_while_read(vn, three):
    class Growing:
        def __init__(self, target):
            self.target = target

        def encode(self, encoding):
            self.target += ["f64", "s60"]  # the list's length is read again before each step
            return b"i32"

    names = []
    names.append(Growing(names))
    m = vn.read_morsel(three, 0, names)
    assert list(m.names) == ["i32", "f64", "s60"]


def test_read_morsel_result_outlives_its_image(vn):
    data = bytearray(vn.write_morsel(build(["s60", "array"])))
    m = vn.read_morsel(data, 0)
    data[:] = bytes(len(data))
    del data
    same_columns(m, build(["s60", "array"]))


def test_row_groups_of_a_streamed_file(vn):
    w = vn.VeltoWriter(read_acceleration=True)
    for k in range(5):
        w.add_row_group(Morsel({"k": Vector(4, [k] * (k + 1)), "s": Vector(60, [str(k)] * (k + 1))}))
    data = w.finish()
    meta = vn.read_metadata(data)
    assert [g["row_count"] for g in meta["row_groups"]] == [1, 2, 3, 4, 5]
    assert [g["first_row"] for g in meta["row_groups"]] == [0, 1, 3, 6, 10]
    for k in range(5):
        m = vn.read_morsel(data, k)
        assert m["k"].to_list() == [k] * (k + 1)
        assert m["s"].to_list() == [str(k)] * (k + 1)
