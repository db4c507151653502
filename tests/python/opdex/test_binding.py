"""Binding of positional and keyword arguments, shared by all sixteen functions."""

import pytest

# (function, positional arguments, keyword arguments, TypeError text)
CASES = [
    ("lookup_kernel", (), {}, "lookup_kernel() takes exactly 1 positional argument (0 given)"),
    ("lookup_kernel", ("A", "B"), {}, "lookup_kernel() takes exactly 1 positional argument (2 given)"),
    ("lookup_kernel", (), {"name": "ABS"}, "lookup_kernel() got an unexpected keyword argument 'name'"),
    (
        "lookup_kernel",
        ("ABS",),
        {"kernel_name": "ABS"},
        "lookup_kernel() got multiple values for keyword argument 'kernel_name'",
    ),
    ("lookup_kernel", (), {1: "ABS"}, "lookup_kernel() keywords must be strings"),
    ("lookup_kernel", ("ABS",), {"kérnel": 1}, "lookup_kernel() got an unexpected keyword argument 'kérnel'"),
    ("register_kernel", ("X",), {}, "register_kernel() takes exactly 2 positional arguments (1 given)"),
    ("register_kernel", (), {"fn_ptr": 1}, "register_kernel() takes exactly 2 positional arguments (0 given)"),
    ("free_context", (), {}, "free_context() takes exactly 1 positional argument (0 given)"),
    ("free_context", (0, 0), {}, "free_context() takes exactly 1 positional argument (2 given)"),
    ("alloc_cast_timestamp_ctx", (1, 2), {}, "alloc_cast_timestamp_ctx() takes exactly 1 positional argument (2 given)"),
    ("alloc_cast_array_ctx", (80,), {}, "alloc_cast_array_ctx() takes exactly 2 positional arguments (1 given)"),
    ("alloc_like_dfa_ctx", (1,), {}, "alloc_like_dfa_ctx() takes exactly 3 positional arguments (1 given)"),
    # A required parameter missing among keywords: the count is the position of the first one.
    ("alloc_like_dfa_ctx", (1,), {"blob": b""}, "alloc_like_dfa_ctx() takes exactly 3 positional arguments (1 given)"),
    ("alloc_like_dfa_ctx", (), {"op_code": 1, "blob": b""}, "alloc_like_dfa_ctx() takes exactly 3 positional arguments (1 given)"),
    ("alloc_like_dfa_ctx", (), {"op_code": 1, "threshold": 2}, "alloc_like_dfa_ctx() takes exactly 3 positional arguments (2 given)"),
    ("alloc_like_any_ctx", (), {}, "alloc_like_any_ctx() takes exactly 1 positional argument (0 given)"),
    ("alloc_in_list_ctx", (b"", b""), {}, "alloc_in_list_ctx() takes exactly 1 positional argument (2 given)"),
    ("alloc_substring_ctx", (1, 2), {}, "alloc_substring_ctx() takes exactly 3 positional arguments (2 given)"),
    ("alloc_time_bucket_ctx", (), {}, "alloc_time_bucket_ctx() takes exactly 3 positional arguments (0 given)"),
    ("alloc_vector_dim_ctx", (1,), {"width": 2}, "alloc_vector_dim_ctx() got an unexpected keyword argument 'width'"),
    ("alloc_cosine_text_ctx", (1, 2, 3), {}, "alloc_cosine_text_ctx() takes exactly 2 positional arguments (3 given)"),
    ("alloc_match_ctx", (384, 1), {}, "alloc_match_ctx() takes exactly 3 positional arguments (2 given)"),
    ("alloc_binary_op_ctx", (), {}, "alloc_binary_op_ctx() takes at least 1 positional argument (0 given)"),
    ("alloc_binary_op_ctx", (), {"safe": 1}, "alloc_binary_op_ctx() takes at least 1 positional argument (0 given)"),
    ("alloc_binary_op_ctx", tuple(range(9)), {}, "alloc_binary_op_ctx() takes at most 8 positional arguments (9 given)"),
    ("alloc_binary_op_ctx", (1,), {"scale": 2}, "alloc_binary_op_ctx() got an unexpected keyword argument 'scale'"),
    ("alloc_binary_op_ctx", (1, 2), {"left_scale": 2}, "alloc_binary_op_ctx() got multiple values for keyword argument 'left_scale'"),
    ("alloc_extraction_ctx", (), {}, "alloc_extraction_ctx() takes at least 1 positional argument (0 given)"),
    ("alloc_extraction_ctx", (1, None, 0, 0), {}, "alloc_extraction_ctx() takes at most 3 positional arguments (4 given)"),
    ("alloc_extraction_ctx", (1, b""), {"nav": b""}, "alloc_extraction_ctx() got multiple values for keyword argument 'nav'"),
    ("alloc_extraction_ctx", (), {"nav": None, "index": 0}, "alloc_extraction_ctx() takes at least 1 positional argument (0 given)"),
    ("alloc_format_ctx", (1,), {}, "alloc_format_ctx() takes at least 2 positional arguments (1 given)"),
    ("alloc_format_ctx", (1, b"", 0, 0), {}, "alloc_format_ctx() takes at most 3 positional arguments (4 given)"),
    ("alloc_format_ctx", (), {"ts_unit": 1, "safe": 0}, "alloc_format_ctx() takes at least 2 positional arguments (1 given)"),
    # Too many positional arguments are found before anything about the keywords.
    ("alloc_cast_timestamp_ctx", (1, 2), {"bogus": 3}, "alloc_cast_timestamp_ctx() takes exactly 1 positional argument (2 given)"),
]


@pytest.mark.parametrize("name, args, kwargs, message", CASES)
def test_binding_errors(opdex, registry, name, args, kwargs, message):
    calls = registry.call_count()
    with pytest.raises(TypeError) as caught:
        getattr(opdex, name)(*args, **kwargs)
    assert str(caught.value) == message
    assert registry.call_count() == calls


@pytest.mark.parametrize(
    "call, expected",
    [
        (
            lambda m: m.alloc_like_dfa_ctx(blob=b"\x07", threshold=12, op_code=3),
            {"op_code": 3, "threshold": 12, "blob": b"\x07"},
        ),
        (
            lambda m: m.alloc_binary_op_ctx(1, 2, right_unit=6, result_precision=4),
            {"op_code": 1, "left_scale": 2, "right_scale": 0, "result_scale": 0,
             "result_precision": 4, "left_unit": 0, "right_unit": 6, "safe": 0},
        ),
        (
            lambda m: m.alloc_extraction_ctx(index=-3, sub_op_code=2),
            {"sub_op_code": 2, "nav": None, "index": -3},
        ),
        (lambda m: m.alloc_format_ctx(fmt=b"%Y", ts_unit=1), {"ts_unit": 1, "fmt": b"%Y", "safe": 0}),
    ],
)
def test_keywords_bind_to_their_parameters_in_any_order(opdex, registry, call, expected):
    ctx = call(opdex)
    _, fields = registry.describe(ctx)
    assert {key: fields[key] for key in expected} == expected
    opdex.free_context(ctx)
