"""Builds a morsel of a few columns through the vector library's Python face and prints it."""
from halvek.morsels.morsel import Morsel
from halvek.vectors.vector import ARRAY, Vector


def main():
    morsel = Morsel({
        "id": Vector(4, [1, 2, 3, 4]),
        "name": Vector(60, ["ash", "birch", None, "a name longer than twelve bytes"]),
        "score": Vector(21, [0.5, None, 2.25, 1.0]),
        "tier": Vector(60, ["gold", "basic"], selection=[0, 1, 1, 0]),
        "tags": Vector(ARRAY, [0, 2, 2, 3, 4], elements=Vector(60, ["new", "tall", "old", "rare"])),
        "active": Vector(50, [True, False, True, None]),
        "region": Vector(3, [7], constant=True, length=4),
    })
    print(f"velto example: a morsel of {morsel.row_count} rows and {len(morsel.names)} columns")
    for name, column in zip(morsel.names, morsel.columns):
        print(f"  {name:<7} type {column.type:>3}  {column.to_list()}")


if __name__ == "__main__":
    main()
