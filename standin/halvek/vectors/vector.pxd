# The Vector type: a Python handle on one column, that is a vector record together with the
# shared owner of its buffers. A Vector never changes once built.
from libcpp.memory cimport shared_ptr

from halvek.vector_model cimport MorselColumn

cdef class Vector:
    cdef shared_ptr[MorselColumn] col
    # The column; raises ValueError for a Vector that was never initialised.
    cdef MorselColumn* column(self) except NULL

# A Vector on `col`, which nobody changes while the Vector lives.
cdef Vector wrap_column(shared_ptr[MorselColumn] col)
