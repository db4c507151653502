"""Writes a morsel of several column types as three row groups of one .velto file, prints what
the file says about itself, and reads every row group back, checking each value."""
import os
import tempfile

from halvek.morsels.morsel import Morsel
from halvek.vectors.vector import ARRAY, Vector
from velto.velto_native import VeltoWriter, read_metadata, read_morsel, read_row_group_metadata

ROWS_PER_GROUP = 10_000  # above 8,192 rows a column gets a zone map
TIERS = ["gold", "silver", "basic"]


def row_group_columns(group):
    """The values of one row group, column by column, as plain Python lists."""
    first = group * ROWS_PER_GROUP
    ids = [None if i % 17 == 0 else i for i in range(first, first + ROWS_PER_GROUP)]
    scores = [i * 0.25 for i in range(first, first + ROWS_PER_GROUP)]
    tiers = [TIERS[i % 3] for i in range(first, first + ROWS_PER_GROUP)]
    notes = [f"note {i}: a remark long enough to live outside its slot"
             for i in range(first, first + ROWS_PER_GROUP)]
    tags = [[i % 5, i % 7][: i % 3] for i in range(first, first + ROWS_PER_GROUP)]
    return {"id": ids, "score": scores, "tier": tiers, "note": notes, "tags": tags}


def to_morsel(columns):
    offsets = [0]
    elements = []
    for row in columns["tags"]:
        elements.extend(row)
        offsets.append(len(elements))
    return Morsel({
        "id": Vector(4, columns["id"]),
        "score": Vector(21, columns["score"]),
        "tier": Vector(60, TIERS, selection=[TIERS.index(t) for t in columns["tier"]]),
        "note": Vector(60, columns["note"]),
        "tags": Vector(ARRAY, offsets, elements=Vector(3, elements)),
    })


def print_metadata(data):
    meta = read_metadata(data)
    print(f"file: {len(data):,} bytes, format version {meta['version']}, "
          f"{meta['row_count']:,} rows in {len(meta['row_groups'])} row groups, "
          f"writer tag {meta['writer_tag']!r}")
    print(f"  {'group':>5} {'rows':>7} {'first row':>9} {'data bytes':>10} {'footer bytes':>12}")
    for k, g in enumerate(meta["row_groups"]):
        print(f"  {k:>5} {g['row_count']:>7,} {g['first_row']:>9,} {g['byte_bytes']:>10,} "
              f"{g['footer_bytes']:>12,}")
    columns = read_row_group_metadata(data, 0)["columns"]
    stats = meta["row_groups"][0]["column_statistics"]
    print(f"  {'column':<6} {'type':>4} {'nulls':>6} {'sum (group 0)':>16} {'zone map':>9} "
          f"{'bloom':>6}")
    slot = 0
    for schema, column in zip(meta["columns"], columns):
        s = stats[slot]
        nulls = s["null_count"] if s and s["flags"] & 0x04 else "-"
        total = s["sum"] if s and s["flags"] & 0x08 else "-"
        zone = f"{len(column['zone_map']['chunks'])} chunks" if column["zone_map"] else "none"
        print(f"  {schema['name']:<6} {schema['type']:>4} {nulls!s:>6} {total!s:>16} "
              f"{zone:>9} {'yes' if column['has_bloom'] else 'no':>6}")
        slot += 1 + len(schema["children"])


def main():
    writer = VeltoWriter(read_acceleration=True, codec="zstd", zstd_level=3,
                         writer_tag="velto example")
    groups = [row_group_columns(k) for k in range(3)]
    for columns in groups:
        writer.add_row_group(to_morsel(columns))
    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "example.velto")
        size = writer.write_to(path)
        with open(path, "rb") as f:
            data = f.read()
    assert len(data) == size
    print_metadata(data)

    checked = 0
    for k, expected in enumerate(groups):
        morsel = read_morsel(data, k)
        assert list(morsel.names) == list(expected)
        for name, values in expected.items():
            assert morsel[name].to_list() == values, (k, name)
            checked += len(values)
    print(f"checked: all {checked:,} values of {len(groups)} row groups and "
          f"{len(groups[0])} columns read back unchanged from {size:,} bytes on disk")


if __name__ == "__main__":
    main()
