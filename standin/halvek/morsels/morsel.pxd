# The Morsel type and the two functions through which morsels cross between Python and native
# code as shared pointers to CxxMorsel.
from libcpp.memory cimport shared_ptr

from halvek.vector_model cimport CxxMorsel

cdef class Morsel:
    cdef shared_ptr[CxxMorsel] cxx  # never empty; never changed after construction
    cdef tuple _names               # the names as str, made on first use
    cdef tuple _columns             # the columns as Vectors, made on first use
    cdef dict _positions            # name -> index of its first column, made on first use
    cdef object __weakref__
    cdef object _reserved           # unused; keeps the instance size the format module expects
    cdef CxxMorsel* record(self) except NULL

# The morsel's record; it stays as it is while the caller holds the pointer.
cdef shared_ptr[CxxMorsel] morsel_to_cxx(Morsel morsel)
# A new Morsel holding a reference of its own to `record`, or NULL with an exception set.
cdef Morsel cxx_to_morsel(shared_ptr[CxxMorsel] record)
