"""Writes a morsel of several column types as three row groups of one .velto file, reports what
the file holds, and reads every row group back, checking each value and the statistics.

    python examples/example.py [PATH]

The file goes to PATH, by default build/example.velto in the repository, and stays there."""
import math
import os
import struct
import sys

from halvek.morsels.morsel import Morsel
from halvek.vectors.vector import ARRAY, FLOAT64, INT32, INT64, STRING, Vector
from velto.velto_native import VeltoWriter, read_metadata, read_morsel, read_row_group_metadata

GROUPS = 3
ROWS_PER_GROUP = 10_000  # above 8,192 rows a column gets a zone map of more than one chunk
TIERS = ["gold", "silver", "basic"]
TYPE_NAMES = {INT64: "INT64", INT32: "INT32", FLOAT64: "FLOAT64", STRING: "STRING",
              ARRAY: "ARRAY"}
SELECTIONS = {0: "constant", 1: "plain", 2: "dictionary"}
MIN_MAX, SUM = 0x01, 0x08
CODEC, ZSTD_LEVEL = "zstd", 3
DEFAULT_PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "build",
                            "example.velto")


def row_group_columns(group):
    """The values of one row group, column by column, as plain Python lists."""
    rows = range(group * ROWS_PER_GROUP, (group + 1) * ROWS_PER_GROUP)
    return {
        "id": [None if i % 17 == 0 else i for i in rows],
        "score": [i * 0.25 for i in rows],
        "tier": [TIERS[i % 3] for i in rows],
        "note": [f"note {i}: a remark long enough to live outside its slot" for i in rows],
        "region": ["eu-west" for _ in rows],
        "tags": [[i % 5, i % 7][: i % 3] for i in rows],
    }


def to_morsel(columns):
    offsets = [0]
    elements = []
    for row in columns["tags"]:
        elements.extend(row)
        offsets.append(len(elements))
    return Morsel({
        "id": Vector(INT64, columns["id"]),
        "score": Vector(FLOAT64, columns["score"]),
        # Handed over as a dictionary already; the writer sorts it.
        "tier": Vector(STRING, TIERS, selection=[TIERS.index(t) for t in columns["tier"]]),
        "note": Vector(STRING, columns["note"]),
        # One value in every row: the writer stores it once.
        "region": Vector(STRING, columns["region"]),
        "tags": Vector(ARRAY, offsets, elements=Vector(INT32, elements)),
    })


def raw_bytes(values):
    """What a column's values take without any encoding: 8 bytes a number, each string's UTF-8
    bytes, 4 bytes an array element or offset."""
    if isinstance(values[0], list):
        return 4 * (len(values) + 1 + sum(map(len, values)))
    if isinstance(values[0], str):
        return sum(len(s.encode()) for s in values)
    return 8 * len(values)


def ordinal(value):
    """The ordinal the file orders a value by: ints as they are, floats by their bits, strings
    by their first eight bytes."""
    if isinstance(value, float):
        bits = struct.unpack("<q", struct.pack("<d", value))[0]
        return bits if bits >= 0 else ~bits - (1 << 63)
    if isinstance(value, str):
        return int.from_bytes(value.encode()[:8].ljust(8, b"\0"), "big") >> 1
    return value


def shown(o, type_code):
    """An ordinal as the value it stands for; a string's is a prefix whose last bit is lost."""
    if type_code == FLOAT64:
        bits = o if o >= 0 else ~(o + (1 << 63))
        return f"{struct.unpack('<d', struct.pack('<q', bits))[0]:,}"
    if type_code == STRING:
        prefix = (o << 1).to_bytes(8, "big")
        text = (prefix[:7] + b"\xe2\x80\xa6" if prefix[7] else prefix.rstrip(b"\0"))
        return repr(text.decode(errors="replace"))
    return f"{o:,}"


def flattened(columns):
    """Column dictionaries with their children, in the file's order, with an indent each."""
    for column in columns:
        yield column, ""
        for child, indent in flattened(column["children"]):
            yield child, "  " + indent


def print_report(path, data, groups):
    meta = read_metadata(data)
    print(f"{os.path.basename(path)}: {meta['row_count']:,} rows in {len(meta['row_groups'])} "
          f"row groups, format version {meta['version']}, writer tag {meta['writer_tag']!r}")
    header = (f"  {'column':<15}{'type':<8}{'selection':<18}{'nulls':>5}  {'min .. max':<24}"
              f"{'sum':>12}  {'zone map':<9}bloom")
    on_disk = dict.fromkeys(groups[0], 0)
    index_bytes = 0
    chunk_rows = set()
    for k, group in enumerate(meta["row_groups"]):
        print(f"\nrow group {k}: rows {group['first_row']:,} to "
              f"{group['first_row'] + group['row_count'] - 1:,}, {group['byte_bytes']:,} bytes "
              f"of data and {group['footer_bytes']:,} of footer")
        print(header)
        columns = read_row_group_metadata(data, k)["columns"]
        for column in columns:
            on_disk[column["name"]] += column["byte_bytes"]
        index_bytes += group["byte_bytes"] - sum(c["byte_bytes"] for c in columns)
        for column, indent in flattened(columns):
            s = column["statistics"]
            selection = SELECTIONS[column["selection_kind"]]
            if column["selection_kind"] == 2 and column["value_order"] == 1:
                selection = "sorted " + selection
            t = column["type"]
            span = (f"{shown(s['min_ordinal'], t)} .. {shown(s['max_ordinal'], t)}"
                    if s["flags"] & MIN_MAX else "-")
            total = f"{s['sum']:,}" if s["flags"] & SUM else "-"
            zone = column["zone_map"]
            chunks = f"{len(zone['chunks'])} chunks" if zone else "-"
            chunk_rows.update([zone["chunk_rows"]] if zone else [])
            print(f"  {indent + column['name']:<15}{TYPE_NAMES[t]:<8}{selection:<18}"
                  f"{s['null_count']:>5,}  {span:<24}{total:>12}  {chunks:<9}"
                  f"{'yes' if column['has_bloom'] else 'no'}")
    per = " or ".join(f"{n:,}" for n in sorted(chunk_rows))
    print(f"  min .. max: the statistics' ordinals turned back into values (of strings the first\n"
          f"  bytes); zone map: a min .. max per {per} rows; bloom: a filter that rules values out")

    raw = {name: sum(raw_bytes(g[name]) for g in groups) for name in groups[0]}
    total_raw = sum(raw.values())
    print(f"\nsize: {len(data):,} bytes on disk for {total_raw:,} bytes of raw values "
          f"({len(data) / total_raw:.1%})")
    print(f"  {'column':<22}{'raw':>11}{'on disk':>11}{'of raw':>8}{'of file':>9}")
    for name in raw:
        print(f"  {name:<22}{raw[name]:>11,}{on_disk[name]:>11,}{on_disk[name] / raw[name]:>8.1%}"
              f"{on_disk[name] / len(data):>9.1%}")
    rest = len(data) - sum(on_disk.values()) - index_bytes
    for part, size in (("zone maps and blooms", index_bytes), ("footers and framing", rest)):
        print(f"  {part:<22}{'':>11}{size:>11,}{'':>8}{size / len(data):>9.1%}")


def expect(ok, what):
    if not ok:
        raise SystemExit(f"example: {what} differs from what was written")


def check_statistics(column, values):
    """The statistics and zone map of one column node against the values written into it."""
    s, name = column["statistics"], column["name"]
    present = [v for v in values if v is not None]
    expect(s["null_count"] == len(values) - len(present), f"null count of {name}")
    if s["flags"] & MIN_MAX:
        ordinals = [ordinal(v) for v in present]
        expect((s["min_ordinal"], s["max_ordinal"]) == (min(ordinals), max(ordinals)),
               f"min .. max of {name}")
    if s["flags"] & SUM:
        expect(s["sum"] == sum(present), f"sum of {name}")
    zone = column["zone_map"]
    if zone:
        n = zone["chunk_rows"]
        expect(len(zone["chunks"]) == math.ceil(len(values) / n), f"zone map of {name}")
        for c, (low, high) in enumerate(zone["chunks"]):
            chunk = [ordinal(v) for v in values[c * n:(c + 1) * n] if v is not None]
            expect((low, high) == (min(chunk), max(chunk)), f"zone map chunk {c} of {name}")


def check(data, groups):
    """Reads every row group back; returns how many values and statistics were compared."""
    meta = read_metadata(data)
    expect(meta["row_count"] == sum(len(g["id"]) for g in groups), "the row count")
    values = statistics = 0
    for k, expected in enumerate(groups):
        morsel = read_morsel(data, k)
        expect(list(morsel.names) == list(expected), f"the columns of row group {k}")
        for name, column in expected.items():
            expect(morsel[name].to_list() == column, f"column {name} of row group {k}")
            values += len(column)
        columns = read_row_group_metadata(data, k)["columns"]
        # The file footer repeats each row group's statistics, for readers that skip groups.
        expect(meta["row_groups"][k]["column_statistics"] ==
               [c["statistics"] for c, _ in flattened(columns)],
               f"the file footer's statistics of row group {k}")
        nodes = dict(expected, **{"tags.element": [e for row in expected["tags"] for e in row]})
        for column, _ in flattened(columns):
            check_statistics(column, nodes[column["name"]])
            statistics += 1
    return values, statistics


def main(args):
    if len(args) > 1:
        raise SystemExit("usage: example.py [PATH]")
    if args:
        path = args[0]
    else:
        path = os.path.normpath(DEFAULT_PATH)
        os.makedirs(os.path.dirname(path), exist_ok=True)
    writer = VeltoWriter(read_acceleration=True, codec=CODEC, zstd_level=ZSTD_LEVEL,
                         writer_tag="velto example")
    groups = [row_group_columns(k) for k in range(GROUPS)]
    for columns in groups:
        writer.add_row_group(to_morsel(columns))
    size = writer.write_to(os.fspath(path))
    print(f"wrote {path} ({size:,} bytes) with read acceleration and codec {CODEC} at level "
          f"{ZSTD_LEVEL}\n")
    with open(path, "rb") as f:
        data = f.read()
    expect(len(data) == size, "the size write_to returned")
    print_report(path, data, groups)
    values, statistics = check(data, groups)
    print(f"\nread back: all {GROUPS} row groups with read_morsel, {len(groups[0])} columns x "
          f"{ROWS_PER_GROUP:,} rows each, compared value by value")
    print(f"checked: {values:,} values unchanged, {statistics} column statistics and their zone "
          f"maps true to the data")


if __name__ == "__main__":
    main(sys.argv[1:])
