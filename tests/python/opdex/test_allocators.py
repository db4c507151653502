"""The thirteen context allocators: what reaches the registry, results, and thrown exceptions."""

import struct

import pytest

IN_LIST_BLOB = struct.pack("<IBBH3q", 3, 0, 1, 0, -5, 9, 2**62)
LIKE_ANY_BLOB = bytes(range(256)) * 3

# (call, registry symbol, every value the registry received)
CASES = [
    (lambda m: m.alloc_cast_timestamp_ctx(3), "cast_timestamp", {"unit": 3}),
    (lambda m: m.alloc_cast_timestamp_ctx(unit=-2**31), "cast_timestamp", {"unit": -2**31}),
    (lambda m: m.alloc_cast_array_ctx(80, 1), "cast_array", {"element_type": 80, "safe": 1}),
    (lambda m: m.alloc_binary_op_ctx(1), "binary_op",
     {"op_code": 1, "left_scale": 0, "right_scale": 0, "result_scale": 0,
      "result_precision": 0, "left_unit": 0, "right_unit": 0, "safe": 0}),
    # Distinct values everywhere, so that two arguments passed in each other's place show.
    (lambda m: m.alloc_binary_op_ctx(2, -1, 4, 3, 38, 1, 6, 5), "binary_op",
     {"op_code": 2, "left_scale": -1, "right_scale": 4, "result_scale": 3,
      "result_precision": 38, "left_unit": 1, "right_unit": 6, "safe": 5}),
    (lambda m: m.alloc_binary_op_ctx(1, safe=256), "binary_op",
     {"op_code": 1, "left_scale": 0, "right_scale": 0, "result_scale": 0,
      "result_precision": 0, "left_unit": 0, "right_unit": 0, "safe": 0}),
    (lambda m: m.alloc_binary_op_ctx(1, safe=-1), "binary_op",
     {"op_code": 1, "left_scale": 0, "right_scale": 0, "result_scale": 0,
      "result_precision": 0, "left_unit": 0, "right_unit": 0, "safe": 255}),
    (lambda m: m.alloc_extraction_ctx(1), "extraction",
     {"sub_op_code": 1, "nav_ptr": 0, "nav_len": 0, "nav": None, "index": 0}),
    (lambda m: m.alloc_extraction_ctx(1, None, 2**40), "extraction",
     {"sub_op_code": 1, "nav_ptr": 0, "nav_len": 0, "nav": None, "index": 2**40}),
    (lambda m: m.alloc_extraction_ctx(4, b"$.a[0].b", -(2**63)), "extraction",
     {"sub_op_code": 4, "nav_len": 8, "nav": b"$.a[0].b", "index": -(2**63)}),
    (lambda m: m.alloc_extraction_ctx(1, b"\0k\0"), "extraction",
     {"sub_op_code": 1, "nav_len": 3, "nav": b"\0k\0", "index": 0}),
    (lambda m: m.alloc_in_list_ctx(IN_LIST_BLOB), "in_list",
     {"blob_len": len(IN_LIST_BLOB), "blob": IN_LIST_BLOB}),
    (lambda m: m.alloc_like_dfa_ctx(3, 24, b"\x01\x00\x02"), "like_dfa",
     {"op_code": 3, "threshold": 24, "blob_len": 3, "blob": b"\x01\x00\x02"}),
    (lambda m: m.alloc_like_any_ctx(LIKE_ANY_BLOB), "like_any",
     {"blob_len": len(LIKE_ANY_BLOB), "blob": LIKE_ANY_BLOB}),
    (lambda m: m.alloc_substring_ctx(1, 0, 257), "substring", {"start": 1, "count": 0, "has_count": 1}),
    (lambda m: m.alloc_substring_ctx(-3, 2**31 - 1, 0), "substring",
     {"start": -3, "count": 2**31 - 1, "has_count": 0}),
    (lambda m: m.alloc_time_bucket_ctx(5, 2, 259), "time_bucket", {"magnitude": 5, "unit_kind": 2, "ts_unit": 3}),
    (lambda m: m.alloc_time_bucket_ctx(2**40, 8, 2), "time_bucket",
     {"magnitude": 2**40, "unit_kind": 8, "ts_unit": 2}),
    (lambda m: m.alloc_format_ctx(2, b"%Y-%m-%d"), "format",
     {"ts_unit": 2, "fmt_len": 8, "fmt": b"%Y-%m-%d", "safe": 0}),
    (lambda m: m.alloc_format_ctx(3, "%H\u00b0".encode(), safe=1), "format",
     {"ts_unit": 3, "fmt_len": 4, "fmt": "%H\u00b0".encode(), "safe": 1}),
    (lambda m: m.alloc_vector_dim_ctx(3.9), "vector_dim", {"dimension": 3}),
    (lambda m: m.alloc_cosine_text_ctx(384, 2**63), "cosine_text", {"dimension": 384, "embed_fn": 2**63}),
    (lambda m: m.alloc_cosine_text_ctx(384, 0), "cosine_text", {"dimension": 384, "embed_fn": 0}),
    (lambda m: m.alloc_match_ctx(384, 2**64 - 1, 1), "match",
     {"dimension": 384, "embed_fn": 2**64 - 1, "threshold": 1.0}),
    (lambda m: m.alloc_match_ctx(768, 12, 0.1), "match", {"dimension": 768, "embed_fn": 12, "threshold": 0.1}),
]


@pytest.mark.parametrize("call, kind, received", CASES)
def test_allocators_pass_their_values_to_the_registry(opdex, registry, call, kind, received):
    calls = registry.call_count()
    ctx = call(opdex)
    assert registry.call_count() == calls + 1
    assert type(ctx) is int and ctx > 0
    symbol, fields = registry.describe(ctx)
    assert symbol == f"kernel_alloc_{kind}_ctx"
    assert {key: fields[key] for key in received} == received
    assert set(fields) - set(received) <= {"nav_ptr", "blob_ptr", "fmt_ptr"}
    opdex.free_context(ctx)
    assert registry.describe(ctx) is None


@pytest.mark.parametrize(
    "call, key, data",
    [
        (lambda m, b: m.alloc_extraction_ctx(1, b), "nav", b"$.key"),
        (lambda m, b: m.alloc_extraction_ctx(1, nav=b), "nav", b""),
        (lambda m, b: m.alloc_in_list_ctx(b), "blob", IN_LIST_BLOB),
        (lambda m, b: m.alloc_in_list_ctx(b), "blob", b""),
        (lambda m, b: m.alloc_like_dfa_ctx(0, 8, b), "blob", b"dfa"),
        (lambda m, b: m.alloc_like_any_ctx(b), "blob", LIKE_ANY_BLOB),
        (lambda m, b: m.alloc_format_ctx(2, b), "fmt", b"%Y"),
        (lambda m, b: m.alloc_format_ctx(2, b), "fmt", b""),
    ],
)
def test_bytes_are_lent_without_a_copy(opdex, registry, call, key, data):
    # An empty bytes object is lent too: a non-null pointer with length 0, unlike None.
    buffer_address = id(data) + bytes.__basicsize__ - 1
    ctx = call(opdex, data)
    fields = registry.describe(ctx)[1]
    assert fields[f"{key}_ptr"] == buffer_address != 0
    assert fields[f"{key}_len"] == len(data)
    assert fields[key] == data
    opdex.free_context(ctx)


@pytest.mark.parametrize(
    "call, result",
    [
        (lambda m: m.alloc_cast_timestamp_ctx(1), 0),
        (lambda m: m.alloc_cast_array_ctx(80, 0), 0),
        (lambda m: m.alloc_binary_op_ctx(1), 0),
        (lambda m: m.alloc_extraction_ctx(1), None),
        (lambda m: m.alloc_in_list_ctx(IN_LIST_BLOB), None),
        (lambda m: m.alloc_like_dfa_ctx(0, 8, b""), None),
        (lambda m: m.alloc_like_any_ctx(b""), None),
        (lambda m: m.alloc_substring_ctx(1, 1, 1), None),
        (lambda m: m.alloc_time_bucket_ctx(5, 2, 2), None),
        (lambda m: m.alloc_format_ctx(2, b"%Y"), None),
        (lambda m: m.alloc_vector_dim_ctx(16), None),
        (lambda m: m.alloc_cosine_text_ctx(16, 1), None),
        (lambda m: m.alloc_match_ctx(16, 1, 0.5), None),
    ],
)
def test_null_context_result_forms(opdex, registry, call, result):
    registry.fail_next_allocation()
    calls = registry.call_count()
    value = call(opdex)
    assert value == result and type(value) is type(result)
    assert registry.call_count() == calls + 1
    # The int 0 can be handed straight back to free_context, which then makes no call.
    if result == 0:
        opdex.free_context(value)
        assert registry.call_count() == calls + 1


@pytest.mark.parametrize(
    "call",
    [
        lambda m: m.alloc_cast_timestamp_ctx(3),
        lambda m: m.alloc_cast_array_ctx(80, 1),
        lambda m: m.alloc_binary_op_ctx(1),
        lambda m: m.alloc_extraction_ctx(1, b"$.a", 2),
        lambda m: m.alloc_in_list_ctx(IN_LIST_BLOB),
        lambda m: m.alloc_like_dfa_ctx(3, 24, b"dfa"),
        lambda m: m.alloc_like_any_ctx(LIKE_ANY_BLOB),
        lambda m: m.alloc_substring_ctx(1, 2, 1),
        lambda m: m.alloc_time_bucket_ctx(5, 2, 3),
        lambda m: m.alloc_format_ctx(2, b"%Y"),
        lambda m: m.alloc_vector_dim_ctx(16),
        lambda m: m.alloc_cosine_text_ctx(16, 2**63),
        lambda m: m.alloc_match_ctx(16, 1, 0.5),
    ],
)
def test_context_goes_back_to_the_registry_when_its_address_cannot_be_returned(
    opdex, registry, call
):
    # Only positional constants, so that the first allocation of the call is the result int.
    testcapi = pytest.importorskip("_testcapi")
    live, calls = registry.live_contexts(), registry.call_count()
    testcapi.set_nomemory(0, 1)
    try:
        call(opdex)
    except MemoryError:
        failed = True
    else:
        failed = False
    finally:
        testcapi.remove_mem_hooks()
    assert failed
    assert registry.call_count() == calls + 2
    assert registry.last_call()[0] == "kernel_free_context"
    assert registry.live_contexts() == live


@pytest.mark.parametrize(
    "kind, raised",
    [
        ("bad_alloc", MemoryError),
        ("bad_cast", TypeError),
        ("bad_typeid", TypeError),
        ("domain_error", ValueError),
        ("invalid_argument", ValueError),
        ("ios_base::failure", OSError),
        ("out_of_range", IndexError),
        ("overflow_error", OverflowError),
        ("range_error", ArithmeticError),
        ("underflow_error", ArithmeticError),
        ("bad_array_new_length", MemoryError),  # a bad_alloc
        ("logic_error", RuntimeError),
        ("runtime_error", RuntimeError),
        ("other std::exception", RuntimeError),
    ],
)
def test_thrown_exceptions_are_translated(opdex, registry, kind, raised):
    live = registry.live_contexts()
    registry.throw_on_next_extraction(kind, b"from the registry: " + kind.encode())
    with pytest.raises(raised) as caught:
        opdex.alloc_extraction_ctx(7, b"$.x", 3)
    assert type(caught.value) is raised
    assert caught.value.args == (registry.last_thrown_what().decode(),)
    assert registry.last_call()[0] == "kernel_alloc_extraction_ctx"
    assert registry.live_contexts() == live


def test_malformed_path_message_reaches_python_unchanged(opdex, registry):
    what = b"malformed JSON path '$..[' at offset 3"
    registry.throw_on_next_extraction("invalid_argument", what)
    with pytest.raises(ValueError) as caught:
        opdex.alloc_extraction_ctx(2, b"$..[")
    assert str(caught.value) == what.decode()


def test_undecodable_message_is_kept_with_replacement_characters(opdex, registry):
    # The registry may echo the caller's raw path bytes in its message.
    registry.throw_on_next_extraction("invalid_argument", b"bad path '\xff\xfe'")
    with pytest.raises(ValueError) as caught:
        opdex.alloc_extraction_ctx(2, b"\xff\xfe")
    assert type(caught.value) is ValueError
    assert str(caught.value) == "bad path '\ufffd\ufffd'"


def test_a_thrown_non_exception_is_unknown(opdex, registry):
    registry.throw_on_next_extraction("not an exception")
    with pytest.raises(RuntimeError) as caught:
        opdex.alloc_extraction_ctx(1)
    assert type(caught.value) is RuntimeError
    assert str(caught.value) == "Unknown exception"


@pytest.mark.parametrize("kind", ["invalid_argument", "bad_alloc", "not an exception"])
def test_a_python_exception_already_set_wins_over_the_thrown_one(opdex, registry, kind):
    import ctypes

    set_string = ctypes.cast(ctypes.pythonapi.PyErr_SetString, ctypes.c_void_p).value
    registry.throw_on_next_extraction(kind, b"set before the throw", set_string, id(KeyError))
    with pytest.raises(KeyError) as caught:
        opdex.alloc_extraction_ctx(1)
    assert caught.value.args == ("set before the throw",)

