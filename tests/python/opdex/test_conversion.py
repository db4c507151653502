"""Conversion of integer, double, text and byte arguments, and the order in which they fail."""

import warnings

import pytest


class IntLike:
    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value


class Int(int):
    def __int__(self):  # ignored: an int is taken by value
        return 1


class IndexOnly:
    def __index__(self):
        return 4


class IntRaises:
    def __int__(self):
        raise ZeroDivisionError("from __int__")


class StrSubclass(str):
    pass


class BytesSubclass(bytes):
    pass


class FloatSubclass(float):
    pass


class FloatLike:
    def __float__(self):
        return 0.125


def dimension_of(opdex, registry, value):
    ctx = opdex.alloc_vector_dim_ctx(value)
    try:
        return registry.describe(ctx)[1]["dimension"]
    finally:
        opdex.free_context(ctx)


@pytest.mark.parametrize(
    "value, expected",
    [
        (7, 7),
        (0, 0),
        (2**31 - 1, 2**31 - 1),
        (-(2**31), -(2**31)),
        (True, 1),
        (Int(9), 9),
        (3.9, 3),
        (-3.9, -3),
        (IntLike(5), 5),
    ],
)
def test_signed_32_bit_values(opdex, registry, value, expected):
    assert dimension_of(opdex, registry, value) == expected


@pytest.mark.parametrize(
    "value, error, message",
    [
        (None, TypeError, "an integer is required"),
        ("3", TypeError, "an integer is required"),
        (b"3", TypeError, "an integer is required"),
        (IndexOnly(), TypeError, "an integer is required"),
        (IntLike("3"), TypeError, "__int__ returned non-int (type str)"),
        (IntLike(3.0), TypeError, "__int__ returned non-int (type float)"),
        (IntRaises(), ZeroDivisionError, "from __int__"),
        (2**31, OverflowError, "value too large to convert to int"),
        (-(2**31) - 1, OverflowError, "value too large to convert to int"),
        (2**63 - 1, OverflowError, "value too large to convert to int"),
        (-(2**63), OverflowError, "value too large to convert to int"),
        (IntLike(2**40), OverflowError, "value too large to convert to int"),
        (2**63, OverflowError, "Python int too large to convert to C long"),
        (-(2**63) - 1, OverflowError, "Python int too large to convert to C long"),
        (1e30, OverflowError, "Python int too large to convert to C long"),
        (float("nan"), ValueError, "cannot convert float NaN to integer"),
    ],
)
def test_signed_32_bit_errors(opdex, registry, value, error, message):
    calls = registry.call_count()
    with pytest.raises(error) as caught:
        opdex.alloc_vector_dim_ctx(value)
    assert type(caught.value) is error
    assert str(caught.value) == message
    assert registry.call_count() == calls


DEPRECATED = (
    "__int__ returned non-int (type Int).  The ability to return an instance of a strict "
    "subclass of int is deprecated, and may be removed in a future version of Python."
)


def test_int_subclass_from_int_warns_and_is_used(opdex, registry):
    with pytest.warns(DeprecationWarning) as caught:
        assert dimension_of(opdex, registry, IntLike(Int(12))) == 12
    assert [str(w.message) for w in caught] == [DEPRECATED]


def test_int_subclass_from_int_fails_when_warnings_are_errors(opdex, registry):
    calls = registry.call_count()
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        with pytest.raises(DeprecationWarning) as caught:
            opdex.alloc_vector_dim_ctx(IntLike(Int(12)))
    assert str(caught.value) == DEPRECATED
    assert registry.call_count() == calls


@pytest.mark.parametrize(
    "value", [0, 2**31, -(2**31) - 1, 2**40, -(2**40), 2**63 - 1, -(2**63), IntLike(2**62), 7.5]
)
def test_signed_64_bit_values(opdex, registry, value):
    ctx = opdex.alloc_time_bucket_ctx(value, 2, 0)
    assert registry.describe(ctx)[1]["magnitude"] == int(value)
    opdex.free_context(ctx)
    ctx = opdex.alloc_extraction_ctx(1, None, value)
    assert registry.describe(ctx)[1]["index"] == int(value)
    opdex.free_context(ctx)


@pytest.mark.parametrize(
    "value, error, message",
    [
        (2**63, OverflowError, "Python int too large to convert to C long"),
        (-(2**63) - 1, OverflowError, "Python int too large to convert to C long"),
        (None, TypeError, "an integer is required"),
        ("5", TypeError, "an integer is required"),
    ],
)
def test_signed_64_bit_errors(opdex, registry, value, error, message):
    calls = registry.call_count()
    for call in (lambda: opdex.alloc_time_bucket_ctx(value, 2, 0),
                 lambda: opdex.alloc_extraction_ctx(1, index=value)):
        with pytest.raises(error) as caught:
            call()
        assert str(caught.value) == message
    assert registry.call_count() == calls


@pytest.mark.parametrize(
    "value, expected",
    [
        (1, 1),
        (2**63 - 1, 2**63 - 1),
        (2**63, 2**63),
        (2**63 + 12345, 2**63 + 12345),
        (2**64 - 1, 2**64 - 1),
        (True, 1),
        (IntLike(2**64 - 2), 2**64 - 2),
        (2.5, 2),
        (-0.5, 0),  # __int__ gives 0, which is not negative
    ],
)
def test_unsigned_64_bit_values(opdex, registry, value, expected):
    ctx = opdex.alloc_cosine_text_ctx(16, value)
    assert registry.describe(ctx)[1]["embed_fn"] == expected
    opdex.free_context(ctx)


NEGATIVE = "can't convert negative value to unsigned PY_LONG_LONG"


@pytest.mark.parametrize(
    "value, error, message",
    [
        (-1, OverflowError, NEGATIVE),
        (-(2**63), OverflowError, NEGATIVE),
        (-(2**70), OverflowError, NEGATIVE),
        (-1.5, OverflowError, NEGATIVE),
        (IntLike(-2), OverflowError, NEGATIVE),
        (2**64, OverflowError, "Python int too large to convert to C unsigned long"),
        (None, TypeError, "an integer is required"),
        (b"1", TypeError, "an integer is required"),
    ],
)
def test_unsigned_64_bit_errors(opdex, registry, value, error, message):
    calls = registry.call_count()
    for call in (
        lambda: opdex.free_context(value),
        lambda: opdex.register_kernel("X", value),
        lambda: opdex.alloc_cosine_text_ctx(16, value),
        lambda: opdex.alloc_match_ctx(16, value, 0.5),
    ):
        with pytest.raises(error) as caught:
            call()
        assert str(caught.value) == message
    assert registry.call_count() == calls


@pytest.mark.parametrize(
    "value, low_byte",
    [(0, 0), (1, 1), (255, 255), (256, 0), (257, 1), (259, 3), (-1, 255), (-256, 0),
     (2**31 - 1, 255), (-(2**31), 0), (True, 1), (300.7, 44)],
)
def test_narrowed_parameters_keep_the_low_8_bits(opdex, registry, value, low_byte):
    for call, key in [
        (lambda: opdex.alloc_binary_op_ctx(1, safe=value), "safe"),
        (lambda: opdex.alloc_substring_ctx(1, 0, value), "has_count"),
        (lambda: opdex.alloc_time_bucket_ctx(5, 2, value), "ts_unit"),
    ]:
        ctx = call()
        assert registry.describe(ctx)[1][key] == low_byte
        opdex.free_context(ctx)


@pytest.mark.parametrize("value", [2**31, -(2**31) - 1])
def test_narrowed_parameters_are_range_tested_as_32_bit(opdex, registry, value):
    calls = registry.call_count()
    for call in (
        lambda: opdex.alloc_binary_op_ctx(1, safe=value),
        lambda: opdex.alloc_substring_ctx(1, 0, value),
        lambda: opdex.alloc_time_bucket_ctx(5, 2, value),
    ):
        with pytest.raises(OverflowError, match="^value too large to convert to int$"):
            call()
    assert registry.call_count() == calls


@pytest.mark.parametrize("value", [256, -1, 2**31 - 1])
def test_full_32_bit_parameters_are_not_narrowed(opdex, registry, value):
    for call, key in [
        (lambda: opdex.alloc_cast_array_ctx(80, value), "safe"),
        (lambda: opdex.alloc_format_ctx(2, b"%Y", value), "safe"),
        (lambda: opdex.alloc_format_ctx(value, b"%Y"), "ts_unit"),
        (lambda: opdex.alloc_binary_op_ctx(1, left_unit=value), "left_unit"),
    ]:
        ctx = call()
        assert registry.describe(ctx)[1][key] == value
        opdex.free_context(ctx)


# Every integer parameter of the allocators with the rule that converts it, and valid values
# for the other arguments of its function.
ALLOCATOR_ARGUMENTS = {
    "alloc_cast_timestamp_ctx": {"unit": 1},
    "alloc_cast_array_ctx": {"element_type": 80, "safe": 0},
    "alloc_binary_op_ctx": {"op_code": 1},
    "alloc_extraction_ctx": {"sub_op_code": 1},
    "alloc_like_dfa_ctx": {"op_code": 0, "threshold": 8, "blob": b""},
    "alloc_substring_ctx": {"start": 1, "count": 1, "has_count": 1},
    "alloc_time_bucket_ctx": {"magnitude": 5, "unit_kind": 2, "ts_unit": 2},
    "alloc_format_ctx": {"ts_unit": 2, "fmt": b"%Y"},
    "alloc_vector_dim_ctx": {"dimension": 8},
    "alloc_cosine_text_ctx": {"dimension": 8, "embed_fn": 1},
    "alloc_match_ctx": {"dimension": 8, "embed_fn": 1, "threshold": 0.5},
}

INTEGER_PARAMETERS = [
    ("alloc_cast_timestamp_ctx", "unit", "int32"),
    ("alloc_cast_array_ctx", "element_type", "int32"),
    ("alloc_cast_array_ctx", "safe", "int32"),
    ("alloc_binary_op_ctx", "op_code", "int32"),
    ("alloc_binary_op_ctx", "left_scale", "int32"),
    ("alloc_binary_op_ctx", "right_scale", "int32"),
    ("alloc_binary_op_ctx", "result_scale", "int32"),
    ("alloc_binary_op_ctx", "result_precision", "int32"),
    ("alloc_binary_op_ctx", "left_unit", "int32"),
    ("alloc_binary_op_ctx", "right_unit", "int32"),
    ("alloc_binary_op_ctx", "safe", "uint8"),
    ("alloc_extraction_ctx", "sub_op_code", "int32"),
    ("alloc_extraction_ctx", "index", "int64"),
    ("alloc_like_dfa_ctx", "op_code", "int32"),
    ("alloc_like_dfa_ctx", "threshold", "int32"),
    ("alloc_substring_ctx", "start", "int32"),
    ("alloc_substring_ctx", "count", "int32"),
    ("alloc_substring_ctx", "has_count", "uint8"),
    ("alloc_time_bucket_ctx", "magnitude", "int64"),
    ("alloc_time_bucket_ctx", "unit_kind", "int32"),
    ("alloc_time_bucket_ctx", "ts_unit", "uint8"),
    ("alloc_format_ctx", "ts_unit", "int32"),
    ("alloc_format_ctx", "safe", "int32"),
    ("alloc_vector_dim_ctx", "dimension", "int32"),
    ("alloc_cosine_text_ctx", "dimension", "int32"),
    ("alloc_cosine_text_ctx", "embed_fn", "uint64"),
    ("alloc_match_ctx", "dimension", "int32"),
    ("alloc_match_ctx", "embed_fn", "uint64"),
]

# (value given, what the registry receives or the error raised), for each rule.
RULE_PROBES = {
    "int32": [
        (-(2**31), -(2**31)),
        (2**31 - 1, 2**31 - 1),
        (-1, -1),
        (256, 256),
        (2**31, OverflowError("value too large to convert to int")),
        (-(2**31) - 1, OverflowError("value too large to convert to int")),
    ],
    "uint8": [
        (256, 0),
        (-1, 255),
        (2**31 - 1, 255),
        (2**31, OverflowError("value too large to convert to int")),
    ],
    "int64": [
        (2**31, 2**31),
        (-(2**63), -(2**63)),
        (2**63 - 1, 2**63 - 1),
        (2**63, OverflowError("Python int too large to convert to C long")),
    ],
    "uint64": [
        (2**63, 2**63),
        (2**64 - 1, 2**64 - 1),
        (-1, OverflowError(NEGATIVE)),
        (2**64, OverflowError("Python int too large to convert to C unsigned long")),
    ],
}


@pytest.mark.parametrize("function, param, rule", INTEGER_PARAMETERS)
def test_each_integer_parameter_follows_its_rule(opdex, registry, function, param, rule):
    for value, expected in RULE_PROBES[rule]:
        kwargs = dict(ALLOCATOR_ARGUMENTS[function], **{param: value})
        calls = registry.call_count()
        if isinstance(expected, Exception):
            with pytest.raises(type(expected)) as caught:
                getattr(opdex, function)(**kwargs)
            assert str(caught.value) == str(expected), value
            assert registry.call_count() == calls
            continue
        ctx = getattr(opdex, function)(**kwargs)
        assert registry.describe(ctx)[1][param] == expected, value
        opdex.free_context(ctx)


@pytest.mark.parametrize(
    "value, expected",
    [
        (0.5, 0.5),
        (1, 1.0),
        (True, 1.0),
        (2**53 + 1, float(2**53 + 1)),
        (-0.0, -0.0),
        (float("inf"), float("inf")),
        (FloatSubclass(0.25), 0.25),
        (FloatLike(), 0.125),
        (IndexOnly(), 4.0),
        (5e-324, 5e-324),
    ],
)
def test_double_values(opdex, registry, value, expected):
    ctx = opdex.alloc_match_ctx(384, 1, value)
    threshold = registry.describe(ctx)[1]["threshold"]
    assert type(threshold) is float and repr(threshold) == repr(expected)
    opdex.free_context(ctx)


@pytest.mark.parametrize("value, error", [(None, TypeError), ("0.5", TypeError), (b"1", TypeError),
                                          (2**1024, OverflowError)])
def test_double_errors_are_the_interpreter_s(opdex, registry, value, error):
    calls = registry.call_count()
    with pytest.raises(error) as caught:
        opdex.alloc_match_ctx(384, 1, value)
    with pytest.raises(error) as reference:
        import math

        math.fsum([value])  # the interpreter's own float conversion
    assert str(caught.value) == str(reference.value)
    assert registry.call_count() == calls


def incorrect(param, expected, got):
    return f"Argument '{param}' has incorrect type (expected {expected}, got {got})"


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda m: m.lookup_kernel(b"ABS"), TypeError, incorrect("kernel_name", "str", "bytes")),
        (lambda m: m.lookup_kernel(StrSubclass("ABS")), TypeError, incorrect("kernel_name", "str", "StrSubclass")),
        (lambda m: m.lookup_kernel(1), TypeError, incorrect("kernel_name", "str", "int")),
        (lambda m: m.lookup_kernel(None), AttributeError, "'NoneType' object has no attribute 'encode'"),
        (lambda m: m.register_kernel(bytearray(b"X"), 1), TypeError, incorrect("name", "str", "bytearray")),
        (lambda m: m.register_kernel(None, 1), AttributeError, "'NoneType' object has no attribute 'encode'"),
        (lambda m: m.alloc_in_list_ctx(bytearray(8)), TypeError, incorrect("blob", "bytes", "bytearray")),
        (lambda m: m.alloc_in_list_ctx(memoryview(b"")), TypeError, incorrect("blob", "bytes", "memoryview")),
        (lambda m: m.alloc_in_list_ctx(None), TypeError, "expected bytes, NoneType found"),
        (lambda m: m.alloc_like_any_ctx(BytesSubclass(b"x")), TypeError, incorrect("blob", "bytes", "BytesSubclass")),
        (lambda m: m.alloc_like_any_ctx("x"), TypeError, incorrect("blob", "bytes", "str")),
        (lambda m: m.alloc_like_any_ctx(None), TypeError, "expected bytes, NoneType found"),
        (lambda m: m.alloc_like_dfa_ctx(1, 2, None), TypeError, "expected bytes, NoneType found"),
        (lambda m: m.alloc_like_dfa_ctx(1, 2, [1]), TypeError, incorrect("blob", "bytes", "list")),
        (lambda m: m.alloc_format_ctx(2, "%Y"), TypeError, incorrect("fmt", "bytes", "str")),
        (lambda m: m.alloc_format_ctx(2, None), TypeError, "expected bytes, NoneType found"),
        (lambda m: m.alloc_extraction_ctx(1, bytearray(b"$.a")), TypeError, incorrect("nav", "bytes", "bytearray")),
        (lambda m: m.alloc_extraction_ctx(1, "$.a"), TypeError, incorrect("nav", "bytes", "str")),
        (lambda m: m.lookup_kernel("\ud800"), UnicodeEncodeError,
         "'utf-8' codec can't encode character '\\ud800' in position 0: surrogates not allowed"),
        (lambda m: m.register_kernel("A\udfff", 1), UnicodeEncodeError,
         "'utf-8' codec can't encode character '\\udfff' in position 1: surrogates not allowed"),
    ],
)
def test_text_and_bytes_errors(opdex, registry, call, error, message):
    calls = registry.call_count()
    with pytest.raises(error) as caught:
        call(opdex)
    assert type(caught.value) is error
    assert str(caught.value) == message
    assert registry.call_count() == calls


# The numbers are converted first, in parameter order, then the str and bytes parameters.
@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda m: m.register_kernel(None, -1), OverflowError, NEGATIVE),
        (lambda m: m.register_kernel(b"X", None), TypeError, "an integer is required"),
        (lambda m: m.alloc_like_dfa_ctx(1, None, None), TypeError, "an integer is required"),
        (lambda m: m.alloc_like_dfa_ctx(None, 2**31, None), TypeError, "an integer is required"),
        (lambda m: m.alloc_like_dfa_ctx(1, 2**31, "x"), OverflowError, "value too large to convert to int"),
        (lambda m: m.alloc_format_ctx(1, None, 2**31), OverflowError, "value too large to convert to int"),
        (lambda m: m.alloc_format_ctx(1, "x", safe=None), TypeError, "an integer is required"),
        (lambda m: m.alloc_extraction_ctx(1, bytearray(), 2**63), OverflowError,
         "Python int too large to convert to C long"),
        (lambda m: m.alloc_extraction_ctx(2**31, "x", None), OverflowError, "value too large to convert to int"),
        (lambda m: m.alloc_match_ctx(2**31, -1, None), OverflowError, "value too large to convert to int"),
        (lambda m: m.alloc_match_ctx(1, -1, None), OverflowError, NEGATIVE),
        (lambda m: m.alloc_time_bucket_ctx(2**63, None, None), OverflowError,
         "Python int too large to convert to C long"),
        (lambda m: m.alloc_binary_op_ctx(1, safe=None, left_scale=2**31), OverflowError,
         "value too large to convert to int"),
        (lambda m: m.alloc_substring_ctx(1, None, 2**40), TypeError, "an integer is required"),
    ],
)
def test_first_failure_in_conversion_order(opdex, registry, call, error, message):
    calls = registry.call_count()
    with pytest.raises(error) as caught:
        call(opdex)
    assert type(caught.value) is error
    assert str(caught.value) == message
    assert registry.call_count() == calls


class Logged:
    def __init__(self, log, name, value):
        self.log, self.name, self.value = log, name, value

    def __int__(self):
        self.log.append(self.name)
        return self.value

    def __float__(self):
        self.log.append(self.name)
        return float(self.value)


def test_numbers_are_converted_in_parameter_order_whatever_the_keyword_order(opdex):
    log = []
    names = ["safe", "right_unit", "left_unit", "result_precision", "result_scale",
             "right_scale", "left_scale"]
    kwargs = {name: Logged(log, name, 1) for name in names}
    opdex.free_context(opdex.alloc_binary_op_ctx(Logged(log, "op_code", 1), **kwargs))
    assert log == ["op_code"] + names[::-1]

    log.clear()
    ctx = opdex.alloc_match_ctx(threshold=Logged(log, "threshold", 1),
                                embed_fn=Logged(log, "embed_fn", 1),
                                dimension=Logged(log, "dimension", 1))
    opdex.free_context(ctx)
    assert log == ["dimension", "embed_fn", "threshold"]
