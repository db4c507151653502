"""read_metadata and read_row_group_metadata: fixed key orders, values of the records, the exact
128-bit sum, zone maps and blooms."""
import gc

import pytest

from velto_support import ARRAY, Morsel, Vector, assert_allocation_failures_are_clean

FILE_KEYS = ["version", "row_count", "file_uuid", "created_at_unix_us", "writer_tag", "columns",
             "row_groups"]
SCHEMA_KEYS = ["name", "field_id", "type", "logical", "children"]
LOGICAL_KEYS = ["kind", "unit", "offset_minutes", "precision", "scale", "dimension"]
ROW_GROUP_KEYS = ["row_count", "first_row", "byte_offset", "byte_bytes", "footer_offset",
                  "footer_bytes", "column_statistics"]
STATISTICS_KEYS = ["flags", "min_ordinal", "max_ordinal", "null_count", "sum"]
COLUMN_KEYS = ["name", "field_id", "type", "logical", "length", "data_length", "vector_flags",
               "selection_kind", "value_order", "byte_offset", "byte_bytes", "statistics",
               "zone_map", "has_bloom", "children"]

LOGICAL = {"kind": 3, "unit": 2, "offset_minutes": -90, "precision": 0, "scale": 0,
           "dimension": 0}


def nested_morsel(rows=8):
    return Morsel({
        "big": Vector(4, [2**62] * rows),
        "negative": Vector(4, [-(2**62)] * rows),
        "stamp": Vector(40, list(range(rows)), logical=LOGICAL),
        "tags": Vector(ARRAY, list(range(rows + 1)), elements=Vector(3, list(range(rows)))),
        "word": Vector(60, ["w%d" % (i % 3) for i in range(rows)]),
    })


@pytest.fixture(scope="module")
def accelerated(vn):
    return vn.write_morsel(nested_morsel(), read_acceleration=True, field_ids=[5, 6, 7, 8, 9],
                           writer_tag="tag é",
                           created_at_unix_us=2**64 - 1)


def walk_schema(entry):
    yield entry
    for child in entry["children"]:
        yield from walk_schema(child)


def walk_columns(column):
    yield column
    for child in column["children"]:
        yield from walk_columns(child)


def test_file_dictionary(vn, accelerated):
    meta = vn.read_metadata(accelerated)
    assert list(meta) == FILE_KEYS
    assert meta["version"] == 1
    assert meta["row_count"] == 8
    assert meta["file_uuid"] == bytes(16)
    assert meta["created_at_unix_us"] == 2**64 - 1
    assert meta["writer_tag"] == "tag é"
    assert [c["name"] for c in meta["columns"]] == ["big", "negative", "stamp", "tags", "word"]
    assert [c["field_id"] for c in meta["columns"]] == [5, 6, 7, 8, 9]
    assert [c["type"] for c in meta["columns"]] == [4, 4, 40, ARRAY, 60]
    for top in meta["columns"]:
        for entry in walk_schema(top):
            assert list(entry) == SCHEMA_KEYS
    stamp, tags = meta["columns"][2], meta["columns"][3]
    assert stamp["logical"] == LOGICAL and list(stamp["logical"]) == LOGICAL_KEYS
    assert meta["columns"][0]["logical"] is None
    assert len(tags["children"]) == 1 and tags["children"][0]["type"] == 3
    (group,) = meta["row_groups"]
    assert list(group) == ROW_GROUP_KEYS
    assert group["row_count"] == 8 and group["first_row"] == 0
    # One slot per schema node in pre-order, the ARRAY's element included.
    assert len(group["column_statistics"]) == 6
    for slot in group["column_statistics"]:
        assert slot is None or list(slot) == STATISTICS_KEYS


def test_sum_is_the_exact_128_bit_int(vn, accelerated):
    stats = vn.read_metadata(accelerated)["row_groups"][0]["column_statistics"]
    assert stats[0]["sum"] == 8 * 2**62  # beyond 64 bits
    assert stats[1]["sum"] == -8 * 2**62
    assert stats[0]["min_ordinal"] == stats[0]["max_ordinal"]


def test_plain_file_has_no_statistics(vn, image):
    meta = vn.read_metadata(image)
    assert meta["writer_tag"] == ""
    assert meta["created_at_unix_us"] == 0
    assert all(s is None for s in meta["row_groups"][0]["column_statistics"])
    rg = vn.read_row_group_metadata(image, 0)
    for column in rg["columns"]:
        assert column["statistics"] is None and column["zone_map"] is None
        assert column["has_bloom"] is False


def test_row_group_dictionary(vn, accelerated):
    meta = vn.read_metadata(accelerated)
    rg = vn.read_row_group_metadata(accelerated, 0)
    assert list(rg) == ["row_count", "columns"]
    assert rg["row_count"] == 8
    assert [c["name"] for c in rg["columns"]] == ["big", "negative", "stamp", "tags", "word"]
    for top in rg["columns"]:
        for column in walk_columns(top):
            assert list(column) == COLUMN_KEYS
            assert isinstance(column["has_bloom"], bool)
    big, _, stamp, tags, word = rg["columns"]
    assert big["length"] == 8 and big["type"] == 4 and big["field_id"] == 5
    assert stamp["logical"] == LOGICAL
    assert len(tags["children"]) == 1 and tags["children"][0]["length"] == 8
    assert big["statistics"] == meta["row_groups"][0]["column_statistics"][0]
    assert word["has_bloom"] is True
    assert big["zone_map"] is None  # 8 rows: no zone map
    group = meta["row_groups"][0]
    assert group["byte_offset"] <= big["byte_offset"]
    assert big["byte_offset"] + big["byte_bytes"] <= group["byte_offset"] + group["byte_bytes"]


def test_zone_map_and_bloom_columns(vn):
    rows = 20000
    m = Morsel({"n": Vector(4, list(range(rows))), "s": Vector(60, ["v%d" % (i % 7)
                                                                    for i in range(rows)])})
    data = vn.write_morsel(m, read_acceleration=True, bloom_columns=["s"])
    n, s = vn.read_row_group_metadata(data, 0)["columns"]
    zone = n["zone_map"]
    assert list(zone) == ["chunk_rows", "chunks"]
    assert zone["chunk_rows"] > 0
    assert len(zone["chunks"]) == -(-rows // zone["chunk_rows"])
    assert all(type(c) is tuple and len(c) == 2 and c[0] <= c[1] for c in zone["chunks"])
    assert n["has_bloom"] is False and s["has_bloom"] is True


def test_which_columns_get_index_sections(vn):
    """The columns a remote reader fetches index sections of, with the default bloom_columns:
    a zone map past 8,192 rows for a type with a minimum and maximum, a bloom filter for every
    type with values to hash; an ARRAY gets neither, its element column by its own count."""
    rows = 10_000

    def array(elements):
        return Vector(ARRAY, [i * elements // rows for i in range(rows + 1)],
                      elements=Vector(4, list(range(elements))))

    columns = {  # name: (vector, zone map, bloom filter)
        "int64": (Vector(4, list(range(rows))), True, True),
        "bool": (Vector(50, [i % 3 == 0 for i in range(rows)]), True, False),
        "string": (Vector(60, [f"s{i % 50}" for i in range(rows)]), True, True),
        "unordered": (Vector(65, [f"s{i % 50}" for i in range(rows)]), False, True),
        "no_data": (Vector(101, rows), False, False),
        "fixed_bytes": (Vector(102, [i.to_bytes(4, "little") for i in range(rows)],
                               logical={"dimension": 2}), False, False),
        "int128": (Vector(103, list(range(rows)), logical={"kind": 1}), False, True),
        "few_elements": (array(5_000), False, False),
        "many_elements": (array(9_000), False, False),
    }
    elements = {"few_elements.element": (False, True), "many_elements.element": (True, True)}
    data = vn.write_morsel(Morsel({name: c[0] for name, c in columns.items()}),
                           read_acceleration=True)
    got = {}
    for top in vn.read_row_group_metadata(data, 0)["columns"]:
        for column in walk_columns(top):
            got[column["name"]] = (column["zone_map"] is not None, column["has_bloom"])
    assert got == {name: c[1:] for name, c in columns.items()} | elements


def test_zone_chunk_without_valid_rows(vn):
    rows = 20000
    m = Morsel({"n": Vector(4, [None] * 8192 + list(range(rows - 8192)))})
    data = vn.write_morsel(m, read_acceleration=True)
    (n,) = vn.read_row_group_metadata(data, 0)["columns"]
    assert n["zone_map"]["chunks"][0] == (2**63 - 1, -(2**63))
    assert n["zone_map"]["chunks"][1] == (0, 8191)
    assert n["statistics"]["null_count"] == 8192


@pytest.mark.parametrize("values, total", [
    ([-1], -1),  # high word -1, low word all ones
    ([2**63 - 1, 1], 2**63),  # high word 0, low word with its top bit set
    ([2**63 - 1, 2**63 - 1, 2], 2**64),  # high word 1, low word 0
    ([-(2**63), -(2**63)], -(2**64)),
])
def test_sum_words_combine_as_signed_128_bits(vn, values, total):
    data = vn.write_morsel(Morsel({"n": Vector(4, values)}), read_acceleration=True)
    (stats,) = vn.read_metadata(data)["row_groups"][0]["column_statistics"]
    assert stats["sum"] == total


# Neighbouring columns that repeat a whole record, or differ from the one before in one field
# or in several, with a text column (other flags) among them.
NEIGHBOURS = [
    ("a", 4, [1, 2, 3]),
    ("same", 4, [1, 2, 3]),
    ("max", 4, [1, 2, 4]),
    ("min", 4, [0, 2, 4]),
    ("nulls", 4, [0, None, 4]),
    ("text", 60, ["x", "y", None]),
    ("wide", 4, [2**62, 2**62, 2**62]),
    ("wide_again", 4, [2**62, 2**62, 2**62]),
    ("negative", 4, [-(2**62), -(2**62), 2**62]),
]


def test_statistics_of_neighbouring_columns_and_row_groups(vn):
    """Every statistics dictionary holds its own column's values, whatever its neighbours hold,
    and is an object of its own."""
    def morsel(shift):
        return Morsel({name: Vector(t, [v + shift if t == 4 and v is not None else v
                                        for v in values]) for name, t, values in NEIGHBOURS})

    w = vn.VeltoWriter(read_acceleration=True)
    for shift in (0, 0, 5):
        w.add_row_group(morsel(shift))
    groups = vn.read_metadata(w.finish())["row_groups"]
    seen = set()
    for shift, group in zip((0, 0, 5), groups):
        for (name, t, values), stats in zip(NEIGHBOURS, group["column_statistics"]):
            alone = vn.write_morsel(Morsel({name: Vector(t, [v + shift if t == 4 and v is not None
                                                             else v for v in values])}),
                                    read_acceleration=True)
            (expected,) = vn.read_metadata(alone)["row_groups"][0]["column_statistics"]
            assert stats == expected and list(stats) == STATISTICS_KEYS, (shift, name)
            if t == 4:
                present = [v + shift for v in values if v is not None]
                assert (stats["min_ordinal"], stats["max_ordinal"], stats["null_count"],
                        stats["sum"]) == (min(present), max(present), values.count(None),
                                          sum(present)), (shift, name)
            assert id(stats) not in seen
            seen.add(id(stats))
    first = groups[0]["column_statistics"]
    first[0]["sum"] = "changed"
    assert first[1]["sum"] == 6 and groups[1]["column_statistics"][0]["sum"] == 6


def test_row_groups_of_repeated_and_changing_sizes(vn):
    """Row counts and extents come from each row group itself, whether or not they repeat the
    row group before; the extents of one end where those of the next begin."""
    sizes = [3, 3, 5, 5, 3]
    w = vn.VeltoWriter(read_acceleration=True)
    for n in sizes:
        w.add_row_group(Morsel({"a": Vector(4, list(range(n))), "s": Vector(60, ["x"] * n)}))
    data = w.finish()
    groups = vn.read_metadata(data)["row_groups"]
    assert [g["row_count"] for g in groups] == sizes
    assert [g["first_row"] for g in groups] == [sum(sizes[:i]) for i in range(len(sizes))]
    for i, g in enumerate(groups):
        assert list(g) == ROW_GROUP_KEYS
        assert g["byte_offset"] + g["byte_bytes"] == g["footer_offset"]
        if i + 1 < len(groups):
            assert g["footer_offset"] + g["footer_bytes"] == groups[i + 1]["byte_offset"]
        assert vn.read_row_group_metadata(data, i)["row_count"] == sizes[i]
    assert groups[0]["byte_bytes"] == groups[1]["byte_bytes"] != groups[2]["byte_bytes"]
    groups[0]["row_count"] = None
    assert groups[1]["row_count"] == 3
    assert groups[0]["column_statistics"] is not groups[1]["column_statistics"]


def dictionaries(value):
    if isinstance(value, dict):
        yield value
        value = list(value.values())
    if isinstance(value, list):
        for item in value:
            yield from dictionaries(item)


@pytest.mark.parametrize("read", [
    lambda vn, data: vn.read_metadata(data),
    lambda vn, data: vn.read_row_group_metadata(data, 0),
], ids=["read_metadata", "read_row_group_metadata"])
def test_a_callers_changes_stay_in_the_dictionary_changed(vn, accelerated, read):
    """Every dictionary of a kind starts from the same keys: values set, keys added (more than
    one, to different dictionaries) and keys deleted in one reach no other dictionary of the
    call, nor any of a later call."""
    kept, changed = read(vn, accelerated), read(vn, accelerated)
    before = repr(kept)
    for i, d in enumerate(list(dictionaries(changed))):
        first = next(iter(d))
        d[first] = "changed"
        d[f"added{i % 3}"] = i
        d[f"added{i % 3 + 1}"] = i
        if i % 2:
            del d[first]
            d[first] = "moved to the end"
    assert repr(kept) == before
    assert repr(read(vn, accelerated)) == before


class Encoded:
    """Text whose encode hands back the given bytes, so that any bytes reach the file."""

    def __init__(self, data):
        self.data = data

    def encode(self, encoding):
        return self.data


def test_writer_tag_of_invalid_utf8_is_replaced(vn, morsel):
    data = vn.write_morsel(morsel, writer_tag=Encoded(b"ok\xff\xfe!\xe2\x82"))
    assert vn.read_metadata(data)["writer_tag"] == "ok\ufffd\ufffd!\ufffd"


@pytest.mark.parametrize("options, blooms", [
    ({"bloom_columns": "ac"}, [True, False, True]),  # a str names one column per character
    ({"bloom_columns": ["b"]}, [False, True, False]),
    ({"bloom_columns": []}, [True, True, True]),
    ({"bloom_columns": None}, [True, True, True]),
    ({"bloom_columns": ("c",)}, [False, False, True]),
])
@pytest.mark.parametrize("acceleration", [True, "no", False, ""])
def test_bloom_columns_and_read_acceleration(vn, options, blooms, acceleration):
    m = Morsel({"a": Vector(60, ["x%d" % i for i in range(50)]), "b": Vector(4, list(range(50))),
                "c": Vector(60, ["y%d" % i for i in range(50)])})
    data = vn.write_morsel(m, read_acceleration=acceleration, **options)
    columns = vn.read_row_group_metadata(data, 0)["columns"]
    if acceleration:
        assert [c["has_bloom"] for c in columns] == blooms
        assert all(c["statistics"] is not None for c in columns)
    else:  # without read acceleration no bloom filter, whatever bloom_columns holds
        assert [c["has_bloom"] for c in columns] == [False] * 3
        assert all(c["statistics"] is None for c in columns)


def test_metadata_of_damaged_images(vn, accelerated):
    damaged = bytearray(accelerated)
    damaged[-30] ^= 0xFF
    with pytest.raises(vn.VeltoError) as info:
        vn.read_metadata(bytes(damaged))
    assert info.value.code in ("ChecksumMismatch", "Malformed")
    with pytest.raises(vn.VeltoError) as info:
        vn.read_metadata(accelerated[:50])
    assert info.value.code == "Truncated"


@pytest.mark.parametrize("call", [
    lambda vn, data: vn.read_metadata(data),
    lambda vn, data: vn.read_row_group_metadata(data, 0),
    lambda vn, data: vn.read_morsel(data, 0, ["tags", "word"]),
    lambda vn, data: vn.read_morsel(data, 0, ["missing"]),
], ids=["read_metadata", "read_row_group_metadata", "read_morsel", "read_morsel error"])
def test_allocation_failures_give_memory_error_and_leak_nothing(vn, accelerated, call):
    assert_allocation_failures_are_clean(vn, lambda: call(vn, accelerated))


@pytest.mark.parametrize("enabled", [True, False], ids=["collector enabled", "collector disabled"])
def test_the_callers_collector_setting_is_kept(vn, accelerated, enabled):
    """Also when the call fails, in the library or at any allocation while the result is built."""
    testcapi = pytest.importorskip("_testcapi")
    calls = [lambda: vn.read_metadata(accelerated),
             lambda: vn.read_row_group_metadata(accelerated, 0),
             lambda: vn.read_metadata(accelerated[:50])]
    was_enabled = gc.isenabled()
    try:
        (gc.enable if enabled else gc.disable)()
        for call in calls:
            for fail_from in [None, *range(1, 120)]:
                if fail_from is not None:
                    testcapi.set_nomemory(fail_from)
                try:
                    call()
                except (MemoryError, vn.VeltoError):
                    pass
                finally:
                    testcapi.remove_mem_hooks()
                assert gc.isenabled() is enabled, fail_from
    finally:
        (gc.enable if was_enabled else gc.disable)()
