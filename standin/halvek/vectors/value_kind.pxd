# How the stored values of a physical type read back, shared by the vector module and its
# input checks.
from libc.stdint cimport uint32_t

from halvek.vector_model cimport PhysicalTypeTraits, PhysicalValueKind, physical_type_traits

cdef enum ValueKind:
    K_UNKNOWN
    K_SIGNED
    K_UNSIGNED
    K_FLOAT
    K_PAIR
    K_BYTES
    K_BOOL
    K_STRING
    K_ARRAY
    K_NONE


cdef inline ValueKind _value_kind(uint32_t t):
    cdef PhysicalTypeTraits traits = physical_type_traits(t)
    if traits.kind == PhysicalValueKind.kInteger:
        return K_SIGNED if traits.is_signed else K_UNSIGNED
    if traits.kind == PhysicalValueKind.kFloat:
        return K_FLOAT
    if traits.kind == PhysicalValueKind.kInterval:
        return K_PAIR
    if traits.kind == PhysicalValueKind.kBinary:
        return K_BYTES
    if traits.kind == PhysicalValueKind.kBool:
        return K_BOOL
    if traits.kind == PhysicalValueKind.kString:
        return K_STRING
    if traits.kind == PhysicalValueKind.kArray:
        return K_ARRAY
    if traits.kind == PhysicalValueKind.kNone:
        return K_NONE
    return K_UNKNOWN
