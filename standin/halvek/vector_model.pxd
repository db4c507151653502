# The vector model's C++ records and functions as the Cython modules of the vector library see
# them; one declaration for both modules, so that they agree with each other and with C++.
from libc.stdint cimport int16_t, uint8_t, uint32_t, uint64_t
from libcpp cimport bool
from libcpp.memory cimport shared_ptr
from libcpp.string cimport string
from libcpp.vector cimport vector

cdef extern from "vector/types.h" nogil:
    ctypedef uint32_t HalvekType
    const HalvekType ARRAY

    cdef cppclass LogicalType:
        uint8_t kind
        uint8_t unit
        int16_t offset_minutes
        uint8_t precision
        uint8_t scale
        uint8_t reserved[2]
        uint32_t dimension

    # The physical types' table: the same traits the format library reads.
    cpdef enum class PhysicalValueKind "ValueKind"(uint8_t):
        kUnknown
        kInteger
        kFloat
        kInterval
        kBool
        kString
        kBinary
        kArray
        kNone

    cdef cppclass PhysicalTypeTraits:
        uint8_t width
        bint is_signed
        PhysicalValueKind kind

    PhysicalTypeTraits physical_type_traits(HalvekType code)
    uint64_t fixed_item_width(HalvekType type, const LogicalType* logical)
    const LogicalType* logical_type_intern(const LogicalType& logical) except +

cdef extern from "vector/vector.h" nogil:
    cdef cppclass HalvekVector:
        const void* data
        const uint32_t* selection
        uint32_t data_length
        uint32_t length
        const uint8_t* validity
        HalvekType type
        uint8_t flags

    const uint8_t SEL_IDENTITY
    const uint8_t SEL_PERMUTATION

    bool try_reserve_identity_sel(uint32_t n)
    bool try_reserve_zero_sel(uint32_t n)
    bool try_reserve_zero_validity(uint32_t n)

    HalvekVector halvek_vector_from_dense(const void* data, uint32_t length, HalvekType type,
                                          const uint8_t* validity)
    HalvekVector halvek_vector_from_constant(const void* data, uint32_t length, HalvekType type,
                                             const uint8_t* validity)
    HalvekVector halvek_vector_from_dict(const void* data, uint32_t data_length,
                                         const uint32_t* codes, uint32_t length, HalvekType type,
                                         const uint8_t* validity)

cdef extern from "vector/allocator.h" nogil:
    void* halvek_malloc(size_t size)
    void halvek_free(void* p)

cdef extern from "vector/string_block.h" nogil:
    cdef cppclass StringSlot:
        uint32_t length
        uint8_t prefix[4]
        uint32_t buffer_index
        uint32_t offset

    cdef cppclass StringBlock:
        StringSlot* slots
        uint8_t* arena
        uint64_t slot_count
        uint64_t arena_used
        uint64_t arena_capacity
        const uint8_t* validity
        uint8_t reserved_flag
        uint8_t payloads_elided
        HalvekType type

    bool is_string_type(HalvekType type)

cdef extern from "vector/owner.h" nogil:
    cdef cppclass VectorOwner:
        HalvekVector vector
        void* data
        void* validity
        void* selection
        void* aux_buffer
        const LogicalType* logical
        VectorOwner* child
        void* extra_buffer
        shared_ptr[void] keep_alive
        VectorOwner() except +

    cdef cppclass MorselColumn:
        HalvekVector vector
        shared_ptr[VectorOwner] owner

    cdef cppclass CxxMorsel:
        vector[MorselColumn] columns
        vector[string] names
        uint32_t row_count
        uint8_t flag

    MorselColumn array_element_column(const MorselColumn& parent) except +

# Shared-pointer conversions that Cython's own declarations of <memory> cannot spell: an
# aliasing pointer of another type than its holder, and an untyped keep-alive reference.
cdef extern from *:
    """
    #include <memory>
    template <class T, class U>
    static inline std::shared_ptr<T> standin_alias(const std::shared_ptr<U>& holder, T* p) {
      return std::shared_ptr<T>(holder, p);
    }
    template <class U>
    static inline std::shared_ptr<void> standin_erase(const std::shared_ptr<U>& p) {
      return std::shared_ptr<void>(p);
    }
    """
    shared_ptr[T] standin_alias[T, U](const shared_ptr[U]& holder, T* p)
    shared_ptr[void] standin_erase[U](const shared_ptr[U]& p)

cdef extern from "vector/string_block.h" nogil:
    const uint32_t kInlineMax "StringSlot::kInlineMax"
    const uint32_t kElidedOffset "StringSlot::kElidedOffset"
