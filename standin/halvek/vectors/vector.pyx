# Vectors for Python: copies values given as buffers or lists into buffers of the vector
# model's allocator, owned by one shared VectorOwner, and reads any column back as Python values.
"""Vectors: one column of one morsel.

``Vector(type, values, ...)`` builds a column of any physical type; every input is checked first
and copied into buffers of the vector model, so a refused input builds nothing. A Vector never
changes once built. Its rows read back as Python values: None for a null row, int, float, bool,
str (bytes when a string is not UTF-8, ``...`` when its payload was elided), bytes for type 102,
a pair of ints for type 43 and a list for ``ARRAY``.

Every physical type code has a name in this module, used in ``repr`` and in messages
("physical type 4 (INT64)"). Where several codes hold the same values, each after the first
carries its code in its name. Item widths are in bytes:

=====  ====================  ==========  ==================================================
code   name                  width       values
=====  ====================  ==========  ==================================================
1      INT8                  1           signed 8-bit integers
2      INT16                 2           signed 16-bit integers
3      INT32                 4           signed 32-bit integers
4      INT64                 8           signed 64-bit integers
5      LOGICAL_INT64         8           signed 64-bit integers, written only with a LogicalType
20     FLOAT32               4           32-bit IEEE floating point
21     FLOAT64               8           64-bit IEEE floating point
30     INT32_30              4           signed 32-bit integers
40     LOGICAL_INT64_40      8           signed 64-bit integers, written only with a LogicalType
41     LOGICAL_INT32         4           signed 32-bit integers, written only with a LogicalType
42     LOGICAL_INT64_42      8           signed 64-bit integers, written only with a LogicalType
43     INT64_PAIR            16          two signed 64-bit integers
50     BOOL                  none        booleans, one bit each
60     STRING                none        strings (16-byte slots and an arena)
63     STRING_63             none        strings like 60
64     STRING_64             none        strings like 60
65     STRING_UNORDERED      none        strings like 60, without ordinals, statistics or order
80     ARRAY                 none        row count + 1 offsets into one element vector
101    NO_DATA               none        no values at all: every row reads as None
102    FIXED_BYTES           2 x dim     items of 2 x the LogicalType's dimension bytes
103    LOGICAL_INT128        16          signed 128-bit integers, low 64 bits first
104    UINT8                 1           unsigned 8-bit integers
105    UINT16                2           unsigned 16-bit integers
106    UINT32                4           unsigned 32-bit integers
107    UINT64                8           unsigned 64-bit integers
=====  ====================  ==========  ==================================================
"""

from cpython.bytes cimport PyBytes_AS_STRING, PyBytes_FromStringAndSize
from libc.stdint cimport int8_t, int16_t, int32_t, int64_t, uint8_t, uint32_t, uint64_t
from libc.string cimport memcpy, memset
from libcpp.memory cimport make_shared, shared_ptr

from halvek.vector_model cimport (HalvekVector, LogicalType, MorselColumn, StringBlock, StringSlot,
                                  VectorOwner, array_element_column, fixed_item_width,
                                  halvek_malloc, halvek_vector_from_constant,
                                  halvek_vector_from_dense, halvek_vector_from_dict, kInlineMax,
                                  logical_type_intern, try_reserve_identity_sel,
                                  try_reserve_zero_sel)
from halvek.vectors.value_kind cimport (K_ARRAY, K_BOOL, K_BYTES, K_FLOAT, K_NONE, K_PAIR,
                                        K_SIGNED, K_STRING, K_UNKNOWN, K_UNSIGNED, ValueKind,
                                        _value_kind)

import struct

# The checks and packing of the constructor's arguments, and the type names they show.
from halvek.vectors._input import (_MAX_U32, _TYPE_NAMES, _buffer_fixed, _check_slots,
                                   _describe, _int_list, _integer, _pack_bools, _pack_fixed,
                                   _pack_strings, _parse_logical, _parse_validity)
globals().update({name: code for code, name in _TYPE_NAMES.items()})

ARRAY = 80
SEL_IDENTITY = 0x01
SEL_PERMUTATION = 0x02

# The shared selections serve at most 2^31 rows.
_MAX_ROWS = 1 << 31

cdef enum RowShape:
    DENSE
    CONSTANT
    STORED


cdef LogicalType _logical_struct(dict desc):
    cdef LogicalType lt
    memset(&lt, 0, sizeof(lt))
    lt.kind = desc["kind"]
    lt.unit = desc["unit"]
    lt.offset_minutes = desc["offset_minutes"]
    lt.precision = desc["precision"]
    lt.scale = desc["scale"]
    lt.dimension = desc["dimension"]
    return lt


cdef dict _logical_dict(const LogicalType* lt):
    return {
        "kind": lt.kind,
        "unit": lt.unit,
        "offset_minutes": lt.offset_minutes,
        "precision": lt.precision,
        "scale": lt.scale,
        "dimension": lt.dimension,
    }


cdef uint64_t _width_for(uint32_t t, dict desc):
    cdef LogicalType lt
    if desc is None:
        return fixed_item_width(t, NULL)
    lt = _logical_struct(desc)
    return fixed_item_width(t, &lt)


cdef uint64_t _column_width(MorselColumn* c):
    cdef const LogicalType* lt = NULL
    if c.owner.get() != NULL:
        lt = c.owner.get().logical
    return fixed_item_width(c.vector.type, lt)


def _check_elements(elements, offsets):
    if not isinstance(elements, Vector):
        raise TypeError("an ARRAY (type 80) vector needs elements=<Vector>, not "
                        f"{type(elements).__name__}")
    if elements.type == ARRAY and elements.elements is None:
        raise ValueError("the element vector is an ARRAY whose own elements are unreachable")
    count = elements.length
    if not offsets:
        raise ValueError("an ARRAY vector needs its row count + 1 offsets, at least one")
    previous = 0
    for i, offset in enumerate(offsets):
        if offset < 0:
            raise ValueError(f"array offset[{i}] is negative ({offset})")
        if i > 0 and offset < previous:
            raise ValueError(f"array offsets are not monotonic (offset[{i}] == {offset} "
                             f"follows {previous})")
        if offset > count:
            raise ValueError(f"array offset[{i}] == {offset} addresses past the {count} "
                             "element rows")
        previous = offset
    return struct.pack(f"<{len(offsets)}i", *offsets)


# ---- Building the native column ------------------------------------------------------------

cdef void* _copy_buffer(bytes src) except NULL:
    """A zero-filled allocation of at least 8 bytes, a multiple of 8, holding src."""
    cdef size_t n = len(src)
    cdef size_t size = (max(n, 8) + 7) & ~(<size_t>7)
    cdef void* p = halvek_malloc(size)
    if p == NULL:
        raise MemoryError(f"failed to allocate {size} bytes")
    memset(p, 0, size)
    if n:
        memcpy(p, PyBytes_AS_STRING(src), n)
    return p


cdef void* _copy_codes(list codes) except NULL:
    cdef size_t n = len(codes)
    cdef size_t size = (max(4 * n, 8) + 7) & ~(<size_t>7)
    cdef uint32_t* p = <uint32_t*>halvek_malloc(size)
    cdef size_t i
    if p == NULL:
        raise MemoryError(f"failed to allocate {size} bytes")
    memset(p, 0, size)
    for i in range(n):
        p[i] = codes[i]
    return p


cdef void* _string_block(uint32_t t, bytes slots, bytes arena, bint elided,
                         const uint8_t* validity) except NULL:
    """One allocation, zero-filled: the header, the slots (room for one at least), the arena."""
    cdef size_t slot_bytes = len(slots)
    cdef size_t arena_bytes = len(arena)
    cdef size_t size = sizeof(StringBlock) + max(slot_bytes, 16) + arena_bytes
    cdef uint8_t* p = <uint8_t*>halvek_malloc(size)
    cdef StringBlock* block = <StringBlock*>p
    if p == NULL:
        raise MemoryError(f"failed to allocate {size} string bytes")
    memset(p, 0, size)
    block.slots = <StringSlot*>(p + sizeof(StringBlock))
    memcpy(block.slots, PyBytes_AS_STRING(slots), slot_bytes)
    block.arena = NULL
    if arena_bytes:
        block.arena = p + sizeof(StringBlock) + max(slot_bytes, 16)
        memcpy(block.arena, PyBytes_AS_STRING(arena), arena_bytes)
    block.slot_count = slot_bytes // 16
    block.arena_used = arena_bytes
    block.arena_capacity = arena_bytes
    block.validity = validity
    block.reserved_flag = 0
    block.payloads_elided = 1 if elided else 0
    block.type = t
    return p


cdef extern from "Python.h":
    int Py_EnterRecursiveCall(const char* where) except -1
    void Py_LeaveRecursiveCall()

cdef extern from "<exception>" namespace "std" nogil:
    int uncaught_exceptions()

cdef extern from "standin/halvek/vectors/element_owners.h" namespace "standin":
    shared_ptr[VectorOwner] standin_owner() except +
    void attach_element(VectorOwner* parent, const shared_ptr[MorselColumn]& element) except +


# ---- Reading a column back -----------------------------------------------------------------

cdef bint _is_valid(const HalvekVector& v, uint32_t row):
    return v.validity == NULL or (v.validity[row >> 3] >> (row & 7)) & 1


cdef object _string_value(const HalvekVector& v, uint32_t j):
    cdef const StringBlock* block = <const StringBlock*>v.data
    cdef const StringSlot* slot
    cdef const char* bytes_at
    if block == NULL:
        raise ValueError("the string vector has no StringBlock")
    if j >= block.slot_count or block.slots == NULL:
        raise ValueError(f"stored value {j} is beyond the block's {block.slot_count} slots")
    slot = &block.slots[j]
    if slot.length <= kInlineMax:
        bytes_at = (<const char*>slot) + 4
    elif block.payloads_elided:
        return ...
    elif block.arena == NULL or <uint64_t>slot.offset + slot.length > block.arena_used:
        raise ValueError(f"slot {j} spans arena bytes [{slot.offset}, "
                         f"{<uint64_t>slot.offset + slot.length}) but only {block.arena_used} "
                         "are present")
    else:
        bytes_at = (<const char*>block.arena) + slot.offset
    payload = PyBytes_FromStringAndSize(bytes_at, slot.length)
    try:
        return payload.decode("utf-8")
    except UnicodeDecodeError:
        return payload


cdef object _fixed_value(const HalvekVector& v, ValueKind kind, uint64_t width, uint32_t j):
    cdef const uint8_t* at = (<const uint8_t*>v.data) + <size_t>j * width
    cdef int8_t i8
    cdef int16_t i16
    cdef int32_t i32
    cdef int64_t i64
    cdef int64_t pair[2]
    cdef uint64_t u64
    cdef float f32
    cdef double f64
    if kind == K_FLOAT:
        if width == 4:
            memcpy(&f32, at, 4)
            return f32
        memcpy(&f64, at, 8)
        return f64
    if kind == K_PAIR:
        memcpy(pair, at, 16)
        return (pair[0], pair[1])
    if kind == K_BYTES:
        return PyBytes_FromStringAndSize(<const char*>at, width)
    if kind == K_UNSIGNED:
        u64 = 0
        memcpy(&u64, at, width)
        return u64
    if width == 1:
        memcpy(&i8, at, 1)
        return i8
    if width == 2:
        memcpy(&i16, at, 2)
        return i16
    if width == 4:
        memcpy(&i32, at, 4)
        return i32
    if width == 8:
        memcpy(&i64, at, 8)
        return i64
    # 128-bit: low 64 bits first.
    memcpy(&u64, at, 8)
    memcpy(&i64, at + 8, 8)
    return (<object>i64 << 64) | u64


cdef list _rows(MorselColumn* c, uint32_t start, uint32_t stop):
    """The values of rows [start, stop) of c."""
    cdef const HalvekVector* v = &c.vector
    cdef ValueKind kind = _value_kind(v.type)
    cdef uint64_t width = 0
    cdef uint32_t i, code
    cdef int32_t lo, hi
    cdef const int32_t* offsets = <const int32_t*>v.data
    cdef MorselColumn element
    cdef list out = []
    if kind == K_UNKNOWN:
        raise ValueError(f"{_describe(v.type)} has no values that this library can read")
    if kind == K_SIGNED or kind == K_UNSIGNED or kind == K_FLOAT or kind == K_PAIR or kind == K_BYTES:
        width = _column_width(c)
        if width == 0:
            raise ValueError(f"{_describe(v.type)} has no item width without a LogicalType "
                             "of non-zero dimension")
    if stop > start and v.selection == NULL and kind != K_ARRAY and kind != K_NONE:
        raise ValueError("the vector has rows but no selection")
    if v.data == NULL and kind != K_NONE and (v.data_length or kind == K_ARRAY):
        raise ValueError(f"the vector of {_describe(v.type)} has no data")
    if kind == K_ARRAY:
        element = array_element_column(c[0])
        if element.owner.get() == NULL:
            raise ValueError("the ARRAY vector has no element owner; its elements are unreachable")
    for i in range(start, stop):
        if not _is_valid(v[0], i):
            out.append(None)
            continue
        if kind == K_NONE:
            out.append(None)
            continue
        if kind == K_ARRAY:
            lo = offsets[i]
            hi = offsets[i + 1]
            if lo < 0 or hi < lo or <uint32_t>hi > element.vector.length:
                raise ValueError(f"row {i} spans array offsets [{lo}, {hi}) outside the "
                                 f"{element.vector.length} element rows")
            # One C call a level: deeper than the interpreter's recursion limit is a
            # RecursionError rather than a stack run out.
            Py_EnterRecursiveCall(" while reading the rows of nested ARRAY vectors")
            try:
                out.append(_rows(&element, lo, hi))
            finally:
                Py_LeaveRecursiveCall()
            continue
        code = v.selection[i]
        if code >= v.data_length:
            raise ValueError(f"selection[{i}] == {code} is out of range for data_length "
                             f"{v.data_length}")
        if kind == K_BOOL:
            out.append(bool(((<const uint8_t*>v.data)[code >> 3] >> (code & 7)) & 1))
        elif kind == K_STRING:
            out.append(_string_value(v[0], code))
        else:
            out.append(_fixed_value(v[0], kind, width, code))
    return out


cdef int _build(Vector self, uint32_t t, dict desc, bytes data, uint32_t data_length,
                uint32_t rows, RowShape shape, list codes, bytes bitmap, bytes arena, bint elided,
                Vector elements, uint8_t flags) except -1:
    # Every buffer goes into the owner as soon as it exists, so that a failure part-way
    # releases what was made.
    cdef shared_ptr[VectorOwner] owner
    cdef VectorOwner* o
    cdef LogicalType lt
    cdef HalvekVector v
    cdef shared_ptr[MorselColumn] col
    # The first C++ exception that a thread throws needs the thread's exception record, which
    # glibc allocates on first use and, should memory have run out by then, ends the process
    # instead of failing; touching the record first gets it while memory is to spare, so that a
    # std::bad_alloc below always becomes a MemoryError. (The count is tested only so that the
    # call, which the compiler takes for one without effects, is kept.)
    if uncaught_exceptions() < 0:
        raise SystemError("a negative count of uncaught C++ exceptions")
    owner = standin_owner()
    o = owner.get()
    # The constructors would end the process when the shared selection cannot serve this many
    # rows; asking first turns that into an exception.
    if shape == DENSE and not try_reserve_identity_sel(rows):
        raise MemoryError(f"a vector of {rows} rows needs the shared identity selection of "
                          f"{4 * <uint64_t>rows} bytes, which cannot grow that far")
    if shape == CONSTANT and not try_reserve_zero_sel(rows):
        raise MemoryError(f"a constant vector of {rows} rows needs the shared zero selection of "
                          f"{4 * <uint64_t>rows} bytes, which cannot grow that far")
    if desc is not None:
        lt = _logical_struct(desc)
        o.logical = logical_type_intern(lt)
    if bitmap is not None:
        o.validity = _copy_buffer(bitmap)
    if _value_kind(t) == K_STRING:
        o.data = _string_block(t, data, arena, elided, <const uint8_t*>o.validity)
    elif data is not None:
        o.data = _copy_buffer(data)
    if codes is not None:
        o.selection = _copy_codes(codes)
    if elements is not None:
        # The element vector's chain is shared, not copied: one owner a level at any depth.
        attach_element(o, elements.col)
    if shape == DENSE:
        v = halvek_vector_from_dense(o.data, rows, t, <const uint8_t*>o.validity)
    elif shape == CONSTANT:
        v = halvek_vector_from_constant(o.data, rows, t, <const uint8_t*>o.validity)
    else:
        v = halvek_vector_from_dict(o.data, data_length, <const uint32_t*>o.selection, rows,
                                    t, <const uint8_t*>o.validity)
    v.flags = flags
    o.vector = v
    col = make_shared[MorselColumn]()
    col.get().vector = v
    col.get().owner = owner
    self.col = col
    return 0


def _comparable(rows):
    """rows with each float as its bits, so that a NaN equals itself and -0.0 differs from 0.0."""
    return [struct.pack("<d", r) if type(r) is float else
            _comparable(r) if type(r) is list else r for r in rows]


def _layout(vector):
    """What, besides its rows, makes two vectors hold the same: the type, descriptor and
    elision of the vector and of each level of its elements."""
    levels = []
    while vector is not None:
        levels.append((vector.type, vector.logical, vector.payloads_elided))
        vector = vector.elements
    return levels


cdef Vector wrap_column(shared_ptr[MorselColumn] col):
    cdef Vector vector = Vector.__new__(Vector)
    vector.col = col
    return vector


cdef class Vector:
    """Vector(type, values=None, *, selection=None, constant=False, length=None,
           validity=None, logical=None, flags=None, elements=None, arena=None,
           payloads_elided=False)

    One column of one morsel, of the physical type ``type``:

    - fixed-width types (1-5, 20, 21, 30, 40-43, 102-107): ``values`` is a buffer of the stored
      values (bytes, array.array, a numpy array) or a list of ints (floats for 20 and 21,
      pairs of ints for 43, bytes of each item's width for 102) with None for a null;
      type 102 takes its width from ``logical``'s dimension;
    - 50: a list of True, False or None;
    - 60, 63, 64, 65: a list of str, bytes or None; ``payloads_elided=True`` leaves out the
      payloads of strings longer than 12 bytes; or, with ``arena=``, ``values`` is the raw
      16-byte slots and ``arena`` their payload bytes;
    - 80 (``ARRAY``): ``values`` is the row count + 1 offsets into ``elements``, a Vector;
    - 101: ``values`` is the number of stored values, which have no data.

    By default there is one row per stored value. ``selection`` gives the stored value of each
    row instead (a dictionary-shaped vector), and ``constant=True`` with ``length=`` rows shows
    the one stored value in every row. ``validity`` is a bitmap (bytes, least significant bit
    first, 1 = valid) or one truth value per row; None values are the other way to give nulls.
    ``logical`` is a dict of the LogicalType fields kind, unit, offset_minutes, precision,
    scale and dimension (missing ones are 0). ``flags`` replaces the vector flags, which are
    0x03 for a dense vector and 0 otherwise.

    Vectors are equal when they hold the same rows (floats bit for bit) of the same type and
    descriptor, however their selections show them. A vector too long for the shared
    selections raises MemoryError.
    """

    def __init__(self, type, values=None, *, selection=None, constant=False, length=None,
                 validity=None, logical=None, flags=None, elements=None, arena=None,
                 payloads_elided=False):
        if self.col.get() != NULL:
            raise TypeError("a Vector is built once and cannot be initialised again")
        t = _integer(type, "type")
        if not 0 <= t <= _MAX_U32:
            raise ValueError(f"type must be an unsigned 32-bit code, not {t}")
        desc = _parse_logical(logical)
        kind = _value_kind(t)
        if elements is not None and t != ARRAY:
            raise ValueError("elements= belongs to ARRAY (type 80) vectors only")
        if arena is not None and kind != K_STRING:
            raise ValueError("arena= belongs to the string types 60, 63, 64 and 65 only")
        if payloads_elided and kind != K_STRING:
            raise ValueError("payloads_elided= belongs to the string types 60, 63, 64 and 65 only")
        elided = bool(payloads_elided)

        data = None
        arena_bytes = b""
        nulls = set()
        if kind == K_NONE:
            if values is None:
                raise TypeError("type 101 takes the number of its stored values")
            data_length = _integer(values, "the number of stored values of type 101")
            if data_length < 0:
                raise ValueError(f"type 101 cannot have {data_length} stored values")
        elif kind == K_BOOL:
            data, nulls, data_length = _pack_bools(values)
        elif kind == K_STRING:
            if arena is not None:
                data, arena_bytes = _check_slots(t, values, arena, elided)
                data_length = len(data) // 16
            else:
                data, arena_bytes, nulls = _pack_strings(t, values, elided)
                data_length = len(data) // 16
        elif kind == K_ARRAY:
            if elements is None:
                raise TypeError("an ARRAY (type 80) vector needs elements=<Vector>")
            if selection is not None or constant:
                raise ValueError("ARRAY offsets are per row, so an ARRAY vector is dense: it "
                                 "takes no selection and cannot be constant")
            offsets = _int_list(values, "offsets")
            data = _check_elements(elements, offsets)
            data_length = len(offsets) - 1
        else:
            width = _width_for(t, desc)
            if width == 0:
                if t == 102:
                    raise ValueError("physical type 102 takes its item width from a LogicalType "
                                     "with a non-zero dimension")
                raise ValueError(f"{_describe(t)} has no fixed item width")
            if values is None:
                raise TypeError(f"{_describe(t)} needs values")
            view = None
            if not isinstance(values, (list, tuple)):
                try:
                    view = memoryview(values)
                except TypeError:
                    view = None
            if view is not None:
                data = _buffer_fixed(t, width, view)
                data_length = len(data) // width
            else:
                data, nulls, data_length = _pack_fixed(t, width, values)
        if data_length > _MAX_U32:
            raise ValueError(f"{data_length} stored values; a vector holds at most {_MAX_U32}")

        codes = None
        if constant:
            if selection is not None:
                raise ValueError("a constant vector takes no selection")
            if data_length != 1:
                raise ValueError(f"a constant vector has exactly one stored value, not "
                                 f"{data_length}")
            if length is None:
                raise TypeError("a constant vector needs length=<rows>")
            rows = _integer(length, "length")
            shape = CONSTANT
        elif selection is not None:
            if length is not None:
                raise ValueError("length= belongs to constant vectors; a selection gives one "
                                 "row per code")
            codes = _int_list(selection, "selection")
            for i, code in enumerate(codes):
                if not 0 <= code < data_length:
                    raise ValueError(f"selection[{i}] == {code} is out of range for data_length "
                                     f"{data_length}")
            rows = len(codes)
            shape = STORED
        else:
            if length is not None:
                raise ValueError("length= belongs to constant vectors; a dense vector has one "
                                 "row per stored value")
            rows = data_length
            shape = DENSE
        if not 0 <= rows <= _MAX_ROWS:
            raise ValueError(f"{rows} rows; a vector holds at most {_MAX_ROWS}")

        bitmap = None
        if validity is not None:
            if nulls:
                raise ValueError("nulls are given twice: as None values and as validity")
            bitmap = _parse_validity(validity, rows)
        elif nulls:
            out = bytearray((rows + 7) // 8)
            for i in range(rows):
                stored = i if shape == DENSE else (0 if shape == CONSTANT else codes[i])
                if stored not in nulls:
                    out[i >> 3] |= 1 << (i & 7)
            bitmap = bytes(out)

        if shape == DENSE:
            identity = permutation = True
        elif shape == CONSTANT:
            identity = permutation = rows == 1
        else:
            identity = data_length == rows and all(code == i for i, code in enumerate(codes))
            permutation = data_length == rows and len(set(codes)) == rows
        if flags is None:
            vector_flags = 0x03 if shape == DENSE else 0
        else:
            vector_flags = _integer(flags, "flags")
            if not 0 <= vector_flags <= 0xFF:
                raise ValueError(f"flags are one byte, not {vector_flags}")
            if vector_flags & SEL_IDENTITY and not identity:
                raise ValueError("flag 0x01 (SEL_IDENTITY) claims that row i shows stored value "
                                 "i, which this vector's selection does not do")
            if vector_flags & SEL_PERMUTATION and not permutation:
                raise ValueError("flag 0x02 (SEL_PERMUTATION) claims that every stored value "
                                 "shows in exactly one row, which this vector's selection does "
                                 "not do")

        _build(self, t, desc, data, data_length, rows, shape, codes, bitmap, arena_bytes, elided,
               elements, vector_flags)

    cdef MorselColumn* column(self) except NULL:
        if self.col.get() == NULL:
            raise ValueError("this Vector was never initialised")
        return self.col.get()

    @property
    def type(self):
        """The physical type code."""
        return self.column().vector.type

    @property
    def length(self):
        """The number of rows."""
        return self.column().vector.length

    @property
    def data_length(self):
        """The number of stored values."""
        return self.column().vector.data_length

    @property
    def flags(self):
        """The vector flags byte."""
        return self.column().vector.flags

    @property
    def selection(self):
        """The stored value of each row, as a list of codes."""
        cdef const HalvekVector* v = &self.column().vector
        if v.selection == NULL:
            return [] if v.length == 0 else None
        return [v.selection[i] for i in range(v.length)]

    @property
    def validity(self):
        """The row bitmap (bytes, 1 = valid), or None when no row is null."""
        cdef const HalvekVector* v = &self.column().vector
        if v.validity == NULL:
            return None
        return PyBytes_FromStringAndSize(<const char*>v.validity, (<uint64_t>v.length + 7) // 8)

    @property
    def logical(self):
        """The LogicalType descriptor as a dict, or None."""
        cdef MorselColumn* c = self.column()
        if c.owner.get() == NULL or c.owner.get().logical == NULL:
            return None
        return _logical_dict(c.owner.get().logical)

    @property
    def elements(self):
        """The element vector of an ARRAY, else None."""
        cdef MorselColumn* c = self.column()
        if c.vector.type != ARRAY or c.owner.get() == NULL or c.owner.get().child == NULL:
            return None
        return wrap_column(make_shared[MorselColumn](array_element_column(c[0])))

    @property
    def data(self):
        """The raw bytes of the stored values (the slots for strings, the offsets for an
        ARRAY), or None when the vector has no data."""
        cdef MorselColumn* c = self.column()
        cdef const HalvekVector* v = &c.vector
        cdef ValueKind kind = _value_kind(v.type)
        cdef uint64_t size
        if v.data == NULL:
            return None
        if kind == K_BOOL:
            size = (<uint64_t>v.data_length + 7) // 8
        elif kind == K_ARRAY:
            size = (<uint64_t>v.length + 1) * 4
        elif kind == K_STRING:
            size = 16 * (<const StringBlock*>v.data).slot_count
            return PyBytes_FromStringAndSize(<const char*>(<const StringBlock*>v.data).slots, size)
        elif kind == K_NONE:
            size = 0
        else:
            size = _column_width(c) * v.data_length
        return PyBytes_FromStringAndSize(<const char*>v.data, size)

    @property
    def arena(self):
        """The arena bytes of a string vector, else None."""
        cdef const HalvekVector* v = &self.column().vector
        cdef const StringBlock* block
        if _value_kind(v.type) != K_STRING or v.data == NULL:
            return None
        block = <const StringBlock*>v.data
        if block.arena == NULL:
            return b""
        return PyBytes_FromStringAndSize(<const char*>block.arena, block.arena_used)

    @property
    def payloads_elided(self):
        """Whether the payloads of the long strings are absent."""
        cdef const HalvekVector* v = &self.column().vector
        if _value_kind(v.type) != K_STRING or v.data == NULL:
            return False
        return bool((<const StringBlock*>v.data).payloads_elided)

    def to_list(self):
        """The rows as Python values."""
        cdef MorselColumn* c = self.column()
        return _rows(c, 0, c.vector.length)

    def __len__(self):
        return self.column().vector.length

    def __getitem__(self, index):
        cdef MorselColumn* c = self.column()
        i = _integer(index, "a row index")
        n = c.vector.length
        if i < 0:
            i += n
        if not 0 <= i < n:
            raise IndexError(f"row {index} is out of range for {n} rows")
        return _rows(c, i, i + 1)[0]

    def __iter__(self):
        return iter(self.to_list())

    def __eq__(self, other):
        """Equal when both hold the same rows of the same type and descriptor, whatever the
        selections that show them."""
        if not isinstance(other, Vector):
            return NotImplemented
        if self is other:
            return True
        return (len(self) == len(other) and _layout(self) == _layout(other)
                and _comparable(self.to_list()) == _comparable(other.to_list()))

    __hash__ = None

    def __repr__(self):
        cdef MorselColumn* c = self.col.get()
        if c == NULL:
            return "<Vector, not initialised>"
        head = (f"<Vector {_describe(c.vector.type)} length={c.vector.length} "
                f"data_length={c.vector.data_length} flags=0x{c.vector.flags:02x}")
        try:
            rows = _rows(c, 0, min(c.vector.length, 8))
        except ValueError as e:
            return f"{head} unreadable: {e}>"
        more = ", ..." if c.vector.length > 8 else ""
        return f"{head} [{', '.join(map(repr, rows))}{more}]>"
