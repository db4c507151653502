"""Kernel lookup, registration and context release through the registry."""

import pytest


def test_built_in_kernels(opdex, registry):
    fn, ctx = opdex.lookup_kernel("ABS")
    assert type(fn) is int and fn > 0 and ctx is None

    fn_length, ctx_length = opdex.lookup_kernel("LENGTH")
    assert type(fn_length) is int and fn_length not in (0, fn) and ctx_length is None

    fn_add, ctx_add = opdex.lookup_kernel("ADD")
    assert type(fn_add) is int and fn_add not in (0, fn, fn_length)
    assert registry.describe(ctx_add) == ("kernel_alloc_binary_op_ctx", {
        "op_code": 1, "left_scale": 0, "right_scale": 0, "result_scale": 0,
        "result_precision": 0, "left_unit": 0, "right_unit": 0, "safe": 0})
    # Every successful lookup is a new tuple.
    assert opdex.lookup_kernel("ABS") is not opdex.lookup_kernel("ABS")


def test_failed_lookups_return_the_one_cached_pair(opdex, registry):
    first = opdex.lookup_kernel("NO_SUCH_KERNEL")
    assert first == (None, None)
    assert opdex.lookup_kernel("NO_SUCH_KERNEL") is first
    assert opdex.lookup_kernel("ANOTHER_MISSING") is first
    assert opdex.lookup_kernel("") is first


@pytest.mark.parametrize(
    "name, received, found",
    [
        ("abs", b"abs", False),  # passed unchanged; the registry matches case exactly
        ("Abs", b"Abs", False),
        (" ABS", b" ABS", False),
        ("ABS", b"ABS", True),
        ("ABS\0junk", b"ABS", True),  # the registry reads the name up to its first NUL
        ("AB\0S", b"AB", False),
        ("\0", b"", False),
        ("K\u00c9RNEL_\u4e2d", "K\u00c9RNEL_\u4e2d".encode(), False),
    ],
)
def test_names_reach_the_registry_as_utf8_up_to_the_first_nul(opdex, registry, name, received, found):
    result = opdex.lookup_kernel(name)
    assert registry.last_call() == ("opdex_lookup", {"name": received})
    assert (result == opdex.lookup_kernel("ABS")) if found else (result is opdex.lookup_kernel("?"))


@pytest.mark.parametrize(
    "fn_ptr",
    [1, 0x7F00_0000_1000, 2**63 - 1, 2**63, 2**63 + 0x1234, 2**64 - 1],
)
def test_registered_addresses_round_trip_unchanged(opdex, registry, fn_ptr):
    name = f"EXTERNAL_{fn_ptr:x}"
    assert opdex.register_kernel(name, fn_ptr) is None
    assert registry.last_call() == ("opdex_register", {"name": name.encode(), "fn": fn_ptr})
    assert opdex.lookup_kernel(name) == (fn_ptr, None)


def test_found_kernel_with_null_function_is_not_the_not_found_pair(opdex):
    opdex.register_kernel(name="NULL_FN", fn_ptr=0)
    result = opdex.lookup_kernel(kernel_name="NULL_FN")
    assert result == (0, None) and type(result[0]) is int
    assert result is not opdex.lookup_kernel("NO_SUCH_KERNEL")


def test_non_ascii_names_register_and_look_up(opdex):
    opdex.register_kernel("GR\u00dcN_\u2603", 42)
    assert opdex.lookup_kernel("GR\u00dcN_\u2603") == (42, None)


@pytest.mark.parametrize("ctx", [1, 2**63, 2**64 - 1])
def test_context_addresses_from_lookup_round_trip_through_free(opdex, registry, ctx):
    registry.define_kernel("WITH_CTX", 2**63 + 8, ctx)
    assert opdex.lookup_kernel("WITH_CTX") == (2**63 + 8, ctx)
    opdex.free_context(ctx)
    assert registry.last_call() == ("kernel_free_context", {"ctx": ctx})


def test_refused_registration_is_not_reported(opdex, registry):
    assert opdex.register_kernel("", 5) is None
    assert registry.last_call() == ("opdex_register", {"name": b"", "fn": 5})
    assert opdex.lookup_kernel("") is opdex.lookup_kernel("NO_SUCH_KERNEL")


@pytest.mark.parametrize("zero", [0, False, 0.9, -0.9])
def test_free_context_of_zero_makes_no_call(opdex, registry, zero):
    calls = registry.call_count()
    assert opdex.free_context(zero) is None
    assert registry.call_count() == calls


@pytest.mark.parametrize("address", [1, 2**63, 2**64 - 1])
def test_free_context_passes_any_other_address(opdex, registry, address):
    calls = registry.call_count()
    assert opdex.free_context(ctx_ptr=address) is None
    assert registry.call_count() == calls + 1
    assert registry.last_call() == ("kernel_free_context", {"ctx": address})


def test_free_context_releases_an_allocated_context(opdex, registry):
    live = registry.live_contexts()
    ctx = opdex.alloc_vector_dim_ctx(8)
    assert registry.live_contexts() == live + 1
    opdex.free_context(ctx)
    assert registry.last_call() == ("kernel_free_context", {"ctx": ctx})
    assert registry.describe(ctx) is None
    assert registry.live_contexts() == live
