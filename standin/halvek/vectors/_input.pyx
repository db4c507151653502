# Checking and packing what a Vector is built from: each function checks one argument given as
# Python values or a buffer and packs it into the bytes that the vector model stores. The
# vector module imports them all; they are a module of their own so that the two compile side
# by side.
from halvek.vector_model cimport kElidedOffset, kInlineMax
from halvek.vectors.value_kind cimport K_FLOAT, K_SIGNED, K_UNSIGNED, _value_kind

import operator
import struct

_TYPE_NAMES = {
    1: "INT8", 2: "INT16", 3: "INT32", 4: "INT64", 5: "LOGICAL_INT64",
    20: "FLOAT32", 21: "FLOAT64", 30: "INT32_30",
    40: "LOGICAL_INT64_40", 41: "LOGICAL_INT32", 42: "LOGICAL_INT64_42", 43: "INT64_PAIR",
    50: "BOOL", 60: "STRING", 63: "STRING_63", 64: "STRING_64", 65: "STRING_UNORDERED",
    80: "ARRAY", 101: "NO_DATA", 102: "FIXED_BYTES", 103: "LOGICAL_INT128",
    104: "UINT8", 105: "UINT16", 106: "UINT32", 107: "UINT64",
}
_LOGICAL_FIELDS = ("kind", "unit", "offset_minutes", "precision", "scale", "dimension")
_LOGICAL_RANGES = {
    "kind": (0, 0xFF),
    "unit": (0, 0xFF),
    "offset_minutes": (-0x8000, 0x7FFF),
    "precision": (0, 0xFF),
    "scale": (0, 0xFF),
    "dimension": (0, 0xFFFFFFFF),
}
_MAX_U32 = 0xFFFFFFFF


def _describe(t):
    """'physical type 4 (INT64)', or 'physical type 7' for a code without a name."""
    name = _TYPE_NAMES.get(t)
    return f"physical type {t} ({name})" if name else f"physical type {t}"


def _shown(value):
    """A value as a message shows it: its repr, cut short, and never one that fails."""
    if type(value) is int and value.bit_length() > 128:
        return f"an int of {value.bit_length()} bits"
    try:
        text = repr(value)
    except Exception:
        text = f"a {type(value).__name__}"
    return text if len(text) <= 60 else text[:57] + "..."


def _integer(obj, what):
    try:
        return operator.index(obj)
    except TypeError:
        raise TypeError(f"{what} must be an integer, not {type(obj).__name__}") from None


def _parse_logical(logical):
    if logical is None:
        return None
    if not isinstance(logical, dict):
        raise TypeError("logical must be a dict of the LogicalType fields kind, unit, "
                        f"offset_minutes, precision, scale and dimension, not {type(logical).__name__}")
    unknown = [k for k in logical if k not in _LOGICAL_FIELDS]
    if unknown:
        raise ValueError(f"unknown LogicalType field {unknown[0]!r}; the fields are "
                         + ", ".join(_LOGICAL_FIELDS))
    desc = {}
    for name in _LOGICAL_FIELDS:
        value = _integer(logical.get(name, 0), f"LogicalType field {name!r}")
        lo, hi = _LOGICAL_RANGES[name]
        if not lo <= value <= hi:
            raise ValueError(f"LogicalType field {name!r} must be in [{lo}, {hi}], not {value}")
        desc[name] = value
    return desc


def _sequence(values, what):
    if isinstance(values, str):
        raise TypeError(f"{what} must be a sequence of items, not a str")
    # Iterating raw bytes would give one item per byte, silently misreading a packed buffer
    # (such as what .data returns) as a list of small numbers.
    if isinstance(values, (bytes, bytearray)):
        raise TypeError(f"{what} must be a sequence of items, not raw {type(values).__name__}")
    try:
        return list(values)
    except TypeError:
        raise TypeError(f"{what} must be a buffer or an iterable, not {type(values).__name__}") from None


def _int_list(values, what):
    items = _sequence(values, what)
    out = []
    for i, item in enumerate(items):
        out.append(_integer(item, f"{what}[{i}]"))
    return out


def _byte_view(obj):
    """A memoryview of obj when it is a buffer of single bytes, else None."""
    try:
        view = memoryview(obj)
    except TypeError:
        return None
    if view.itemsize == 1 and view.format.lstrip("@=<") in ("B", "b", "c"):
        return view
    return None


def _int_bytes(value, width, is_signed, t, j):
    try:
        number = operator.index(value)
    except TypeError:
        raise TypeError(f"value at index {j} is {_shown(value)}, not an integer for "
                        f"{_describe(t)}") from None
    try:
        return number.to_bytes(width, "little", signed=is_signed)
    except OverflowError:
        lo, hi = (-(1 << (8 * width - 1)), (1 << (8 * width - 1)) - 1) if is_signed else (
            0, (1 << (8 * width)) - 1)
        raise ValueError(f"value at index {j} is {_shown(number)}, outside [{lo}, {hi}] of "
                         f"{_describe(t)}") from None


def _item_bytes(t, width, value, j):
    if t == 20 or t == 21:
        if isinstance(value, (str, bytes, bytearray)):
            raise TypeError(f"value at index {j} is {_shown(value)}, not a number for "
                            f"{_describe(t)}")
        bits = 32 if t == 20 else 64
        try:
            number = float(value)
        except OverflowError:
            raise ValueError(f"value at index {j} is an int too large for the {bits}-bit floats "
                             f"of {_describe(t)}: {_shown(value)}") from None
        except (TypeError, ValueError):
            raise TypeError(f"value at index {j} is {_shown(value)}, not a number for "
                            f"{_describe(t)}") from None
        try:
            return struct.pack("<f" if t == 20 else "<d", number)
        except (OverflowError, struct.error):
            what = "an int" if isinstance(value, int) else _shown(value) + ","
            raise ValueError(f"value at index {j} is {what} too large for the {bits}-bit "
                             f"floats of {_describe(t)}") from None
    if t == 43:
        try:
            first, second = value
        except (TypeError, ValueError):
            raise TypeError(f"value at index {j} is {_shown(value)}, not a pair of integers "
                            f"for {_describe(t)}") from None
        return _int_bytes(first, 8, True, t, j) + _int_bytes(second, 8, True, t, j)
    if t == 102:
        if not isinstance(value, (bytes, bytearray, memoryview)):
            raise TypeError(f"value at index {j} is {_shown(value)}, not bytes for "
                            f"{_describe(t)}")
        item = bytes(value)
        if len(item) != width:
            raise ValueError(f"value at index {j} is {len(item)} bytes, but this vector of "
                             f"{_describe(t)} stores {width}-byte items (2 x its dimension)")
        return item
    return _int_bytes(value, width, _value_kind(t) != K_UNSIGNED, t, j)


def _pack_fixed(t, width, values):
    items = _sequence(values, f"the values of {_describe(t)}")
    out = bytearray(width * len(items))
    nulls = set()
    for j, value in enumerate(items):
        if value is None:
            nulls.add(j)
        else:
            out[j * width:(j + 1) * width] = _item_bytes(t, width, value, j)
    return bytes(out), nulls, len(items)


def _buffer_fixed(t, width, view):
    """The bytes of a buffer of t's values: raw bytes, or items (rows of a 2-D buffer) of the
    type's width and of a matching kind of number."""
    fmt = view.format
    order = fmt[0] if fmt[:1] in ("@", "=", "<", ">", "!") else "@"
    letter = fmt.lstrip("@=<>!")
    if order in (">", "!"):
        raise ValueError("big-endian buffers are not accepted; vectors store little-endian values")
    if not (view.itemsize == 1 and letter in ("B", "b", "c")):
        item = view.itemsize
        for extent in view.shape[1:]:
            item *= extent
        if item != width:
            raise ValueError(f"buffer items are {item} bytes but {_describe(t)} stores "
                             f"{width}-byte values")
        kind = _value_kind(t)
        if kind == K_FLOAT and letter not in ("f", "d"):
            raise TypeError(f"a buffer of format {fmt!r} cannot give floats of {_describe(t)}")
        if (kind == K_SIGNED or kind == K_UNSIGNED) and width <= 8 and (
                len(letter) != 1 or letter not in "bBhHiIlLqQnN"):
            raise TypeError(f"a buffer of format {fmt!r} cannot give integers of {_describe(t)}")
    data = view.tobytes()
    if len(data) % width:
        raise ValueError(f"{len(data)} bytes are not a whole number of {width}-byte values of "
                         f"{_describe(t)}")
    return data


def _pack_bools(values):
    items = _sequence(values, f"the values of {_describe(50)}")
    out = bytearray((len(items) + 7) // 8)
    nulls = set()
    for j, value in enumerate(items):
        if value is None:
            nulls.add(j)
            continue
        if isinstance(value, (str, bytes)) or value not in (0, 1):
            raise TypeError(f"value at index {j} is {_shown(value)}, not True, False or None")
        if value:
            out[j >> 3] |= 1 << (j & 7)
    return bytes(out), nulls, len(items)


def _pack_strings(t, values, elided):
    items = _sequence(values, f"the values of {_describe(t)}")
    slots = bytearray(16 * len(items))
    arena = bytearray()
    nulls = set()
    for j, value in enumerate(items):
        if value is None:
            nulls.add(j)
            continue
        if isinstance(value, str):
            try:
                payload = value.encode("utf-8")
            except UnicodeEncodeError as e:
                raise ValueError(f"value at index {j} cannot be encoded as UTF-8: {e}") from None
        elif isinstance(value, (bytes, bytearray, memoryview)):
            payload = bytes(value)
        else:
            raise TypeError(f"value at index {j} is {_shown(value)}, not str, bytes or None "
                            f"for {_describe(t)}")
        size = len(payload)
        if size > _MAX_U32:
            raise ValueError(f"value at index {j} is {size} bytes; a string holds at most "
                             f"{_MAX_U32}")
        at = 16 * j
        struct.pack_into("<I", slots, at, size)
        if size <= kInlineMax:
            slots[at + 4:at + 4 + size] = payload
            continue
        slots[at + 4:at + 8] = payload[:4]
        if elided:
            struct.pack_into("<I", slots, at + 12, kElidedOffset)
            continue
        if len(arena) >= kElidedOffset:
            raise ValueError(f"value at index {j} would start at arena offset {len(arena)}, beyond what "
                             "a slot can address")
        struct.pack_into("<I", slots, at + 12, len(arena))
        arena += payload
    return bytes(slots), bytes(arena), nulls


def _check_slots(t, slots_in, arena_in, elided):
    slots_view = _byte_view(slots_in)
    arena_view = _byte_view(arena_in)
    if slots_view is None or arena_view is None:
        raise TypeError(f"{_describe(t)} from raw parts takes the slots and the arena as "
                        "byte buffers")
    slots = slots_view.tobytes()
    arena = arena_view.tobytes()
    if len(slots) % 16:
        raise ValueError(f"{len(slots)} slot bytes are not a whole number of 16-byte slots")
    if elided and arena:
        raise ValueError(f"payloads_elided vectors have an empty arena, but {len(arena)} arena "
                         "bytes were given")
    for k in range(len(slots) // 16):
        at = 16 * k
        size, = struct.unpack_from("<I", slots, at)
        if size <= kInlineMax:
            if any(slots[at + 4 + size:at + 16]):
                raise ValueError(f"slot {k}: the bytes after its {size}-byte inline string are "
                                 "not zero")
            continue
        offset, = struct.unpack_from("<I", slots, at + 12)
        if elided:
            if offset != kElidedOffset:
                raise ValueError(f"slot {k}: payloads are elided but it carries arena offset "
                                 f"{offset} instead of 0xFFFFFFFF")
            continue
        if offset + size > len(arena):
            raise ValueError(f"slot {k} spans arena bytes [{offset}, {offset + size}) but the "
                             f"arena holds {len(arena)}")
        if slots[at + 4:at + 8] != arena[offset:offset + 4]:
            raise ValueError(f"slot {k}: its prefix is not the first four bytes of its payload")
    return slots, arena


def _parse_validity(validity, rows):
    need = (rows + 7) // 8
    view = _byte_view(validity)
    if view is not None:
        bitmap = view.tobytes()
        if len(bitmap) != need:
            raise ValueError(f"a validity bitmap of {rows} rows is {need} bytes, not {len(bitmap)}")
        return bitmap
    flags = _sequence(validity, "validity")
    if len(flags) != rows:
        raise ValueError(f"validity has {len(flags)} entries for {rows} rows")
    out = bytearray(need)
    for i, valid in enumerate(flags):
        if valid:
            out[i >> 3] |= 1 << (i & 7)
    return bytes(out)
