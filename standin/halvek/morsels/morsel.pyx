# Morsels for Python: a Morsel holds one shared CxxMorsel, built from named Vectors or handed
# over by native code, and never changes it, so native readers may use it without the lock.
"""Morsels: batches of equal-length column vectors.

``Morsel(columns)`` takes a mapping of names to Vectors or an iterable of ``(name, Vector)``
pairs (names may repeat); ``Morsel(row_count=n)`` is a morsel of n rows without columns. A
Morsel never changes once built; its columns share their buffers with the Vectors they came
from.
"""

from libc.stdint cimport uint32_t
from libcpp.memory cimport make_shared, shared_ptr
from libcpp.string cimport string

from halvek.vector_model cimport (CxxMorsel, MorselColumn, VectorOwner, standin_alias,
                                  standin_erase)
from halvek.vectors.vector cimport Vector, wrap_column

import operator


cdef bytes _name_bytes(name, Py_ssize_t position):
    if isinstance(name, str):
        try:
            return name.encode("utf-8", "surrogateescape")
        except UnicodeEncodeError as e:
            raise ValueError(f"column name {position} cannot be encoded as UTF-8: {e}") from None
    if isinstance(name, (bytes, bytearray)):
        return bytes(name)
    raise TypeError(f"column names are str or bytes; name {position} is {type(name).__name__}")


cdef int _check_record(CxxMorsel* record) except -1:
    cdef size_t i
    if record.names.size() != record.columns.size():
        raise ValueError(f"the morsel record has {record.names.size()} names for "
                         f"{record.columns.size()} columns")
    for i in range(1, record.columns.size()):
        if record.columns[i].vector.length != record.columns[0].vector.length:
            raise ValueError(f"column {i} of the morsel record has "
                             f"{record.columns[i].vector.length} rows but column 0 has "
                             f"{record.columns[0].vector.length}")
    return 0


cdef int _build(Morsel self, list names, list vectors, uint32_t row_count) except -1:
    cdef shared_ptr[CxxMorsel] record = make_shared[CxxMorsel]()
    cdef CxxMorsel* m = record.get()
    cdef MorselColumn column
    cdef MorselColumn* source
    cdef shared_ptr[VectorOwner] holder
    cdef Vector vector
    m.columns.reserve(len(vectors))
    m.names.reserve(len(names))
    for vector in vectors:
        source = vector.column()
        column.vector = source.vector
        column.owner = source.owner
        if column.owner.get() == NULL:
            # Buffers that something else holds: an owner of no buffers keeps that alive.
            holder = make_shared[VectorOwner]()
            holder.get().vector = source.vector
            holder.get().keep_alive = standin_erase[MorselColumn](vector.col)
            column.owner = holder
        m.columns.push_back(column)
    for name in names:
        m.names.push_back(<string>name)
    m.row_count = row_count
    m.flag = 0
    self.cxx = record
    return 0


cdef dict _positions(Morsel self):
    if self._positions is None:
        positions = {}
        for i, name in enumerate(self.names):
            positions.setdefault(name, i)
        self._positions = positions
    return self._positions


cdef class Morsel:
    """Morsel(columns=(), *, row_count=None)

    A batch of named columns of equal length. ``columns`` is a mapping of names to Vectors or
    an iterable of ``(name, Vector)`` pairs; names are str or bytes. Without columns,
    ``row_count`` gives the number of rows; with columns it may be given and must match.

    ``len(m)`` is the number of columns and ``iter(m)`` gives their names. Morsels are equal
    when their names, row counts and columns are (Vectors compare by content). A Morsel never
    changes: setting an attribute raises AttributeError.
    """

    def __init__(self, columns=(), *, row_count=None):
        if self.cxx.get() != NULL:
            raise TypeError("a Morsel is built once and cannot be initialised again")
        if hasattr(columns, "items"):
            columns = columns.items()
        elif isinstance(columns, (str, bytes)):
            raise TypeError("columns must be a mapping or an iterable of (name, Vector) pairs")
        names = []
        vectors = []
        try:
            pairs = list(columns)
        except TypeError:
            raise TypeError("columns must be a mapping or an iterable of (name, Vector) pairs, "
                            f"not {type(columns).__name__}") from None
        for position, pair in enumerate(pairs):
            try:
                name, vector = pair
            except (TypeError, ValueError):
                raise TypeError(f"column {position} must be a (name, Vector) pair, not "
                                f"{pair!r}") from None
            if not isinstance(vector, Vector):
                raise TypeError(f"column {name!r} must be a Vector, not {type(vector).__name__}")
            names.append(_name_bytes(name, position))
            vectors.append(vector)
        rows = None
        for position, vector in enumerate(vectors):
            if rows is None:
                rows = vector.length
            elif vector.length != rows:
                raise ValueError(f"column {pairs[position][0]!r} has {vector.length} rows but "
                                 f"column {pairs[0][0]!r} has {rows}")
        if row_count is not None:
            try:
                count = operator.index(row_count)
            except TypeError:
                raise TypeError("row_count must be an integer, not "
                                f"{type(row_count).__name__}") from None
            if not 0 <= count <= 0xFFFFFFFF:
                raise ValueError(f"row_count must be an unsigned 32-bit count, not {count}")
            if rows is not None and count != rows:
                raise ValueError(f"row_count is {count} but the columns have {rows} rows")
        else:
            count = 0
        _build(self, names, vectors, 0 if vectors else count)

    cdef CxxMorsel* record(self) except NULL:
        # A Morsel that was never initialised (a subclass that skipped __init__) is empty.
        if self.cxx.get() == NULL:
            self.cxx = make_shared[CxxMorsel]()
        return self.cxx.get()

    @property
    def names(self):
        """The column names, as a tuple of str."""
        cdef CxxMorsel* m = self.record()
        cdef size_t i
        cdef list names
        if self._names is None:
            names = []
            for i in range(m.names.size()):
                names.append(m.names[i].decode("utf-8", "surrogateescape"))
            self._names = tuple(names)
        return self._names

    @property
    def columns(self):
        """The columns, as a tuple of Vectors."""
        cdef CxxMorsel* m = self.record()
        cdef size_t i
        cdef list columns
        if self._columns is None:
            columns = []
            for i in range(m.columns.size()):
                columns.append(wrap_column(
                    standin_alias[MorselColumn, CxxMorsel](self.cxx, &m.columns[i])))
            self._columns = tuple(columns)
        return self._columns

    @property
    def row_count(self):
        """The number of rows."""
        cdef CxxMorsel* m = self.record()
        if m.columns.size():
            return m.columns[0].vector.length
        return m.row_count

    def __getitem__(self, name):
        """The first column named ``name``."""
        key = name.decode("utf-8", "surrogateescape") if isinstance(name, bytes) else name
        try:
            return self.columns[_positions(self)[key]]
        except (KeyError, TypeError):
            raise KeyError(name) from None

    def __contains__(self, name):
        key = name.decode("utf-8", "surrogateescape") if isinstance(name, bytes) else name
        try:
            return key in _positions(self)
        except TypeError:
            return False

    def __len__(self):
        """The number of columns."""
        return self.record().columns.size()

    def __iter__(self):
        """The column names, in order (a repeated name comes once per column)."""
        return iter(self.names)

    def __eq__(self, other):
        """Equal when both have the same rows and the same columns under the same names."""
        if not isinstance(other, Morsel):
            return NotImplemented
        if self is other:
            return True
        return (self.row_count == other.row_count and self.names == other.names
                and self.columns == other.columns)

    __hash__ = None

    def __setattr__(self, name, value):
        raise AttributeError(f"a Morsel never changes once built; {name!r} cannot be set")

    def __delattr__(self, name):
        raise AttributeError(f"a Morsel never changes once built; {name!r} cannot be deleted")

    def __repr__(self):
        return f"<Morsel row_count={self.row_count} names={list(self.names)!r}>"


cdef shared_ptr[CxxMorsel] morsel_to_cxx(Morsel morsel):
    if morsel is None:
        raise TypeError("morsel_to_cxx needs a Morsel, not None")
    morsel.record()
    return morsel.cxx


cdef Morsel cxx_to_morsel(shared_ptr[CxxMorsel] record):
    cdef Morsel morsel
    if record.get() == NULL:
        raise ValueError("cxx_to_morsel was given an empty morsel pointer")
    _check_record(record.get())
    morsel = Morsel.__new__(Morsel)
    morsel.cxx = record
    return morsel
