"""The byte-buffer rule, probe_version and footer_extent, and the order in which every read
function refuses its arguments."""
import array
import mmap

import numpy as np
import pytest

from velto_support import LyingInt, RaisingInt


def velt(version):
    return b"VELT" + version.to_bytes(2, "little") + b"\0\0"


def empty_mmap():
    m = mmap.mmap(-1, 16)
    return memoryview(m)[:0]


BUFFER_KINDS = {
    "bytes": bytes,
    "bytearray": bytearray,
    "memoryview": lambda b: memoryview(b),
    "read-only memoryview": lambda b: memoryview(bytearray(b)).toreadonly(),
    "array B": lambda b: array.array("B", b),
    "numpy uint8": lambda b: np.frombuffer(b, dtype=np.uint8).copy(),
}


def mmap_of(b):
    m = mmap.mmap(-1, len(b))
    m[:] = b
    return m


@pytest.mark.parametrize("kind", list(BUFFER_KINDS) + ["mmap"])
def test_probe_version_of_every_buffer_kind(vn, kind):
    make = mmap_of if kind == "mmap" else BUFFER_KINDS[kind]
    assert vn.probe_version(make(velt(9))) == 9


@pytest.mark.parametrize("empty", [
    b"", bytearray(), memoryview(b""), array.array("B"), np.zeros(0, np.uint8),
    np.zeros((0,), np.uint8)[::-1], empty_mmap(),
], ids=["bytes", "bytearray", "memoryview", "array", "numpy", "numpy reversed", "mmap"])
@pytest.mark.parametrize("call", [
    lambda vn, b: vn.probe_version(b),
    lambda vn, b: vn.footer_extent(b, 100),
    lambda vn, b: vn.read_metadata(b),
    lambda vn, b: vn.read_row_group_metadata(b, 0),
    lambda vn, b: vn.read_morsel(b, 0),
], ids=["probe_version", "footer_extent", "read_metadata", "read_row_group_metadata",
        "read_morsel"])
def test_empty_buffers(vn, call, empty):
    with pytest.raises(vn.VeltoError) as info:
        call(vn, empty)
    assert info.value.code == "Truncated"
    assert str(info.value) == "Truncated: empty buffer"


@pytest.mark.parametrize("obj, error, text", [
    ("VELT\1\0\0\0", TypeError, None),
    (None, TypeError, "Argument 'head' must not be None"),
    (array.array("b", velt(1)), ValueError,
     "Buffer dtype mismatch, expected 'const unsigned char' but got 'signed char'"),
    (array.array("H", [1, 2, 3, 4]), ValueError, "Buffer dtype mismatch"),
    (np.zeros(4, ">u2"), ValueError, "Big-endian buffer not supported on little-endian compiler"),
    (np.zeros((2, 8), np.uint8), ValueError,
     "Buffer has wrong number of dimensions (expected 1, got 2)"),
    (memoryview(velt(1) * 2)[::2], BufferError, None),
    (np.frombuffer(velt(1) * 2, np.uint8)[::2], ValueError, None),
    (12, TypeError, None),
], ids=["str", "None", "signed bytes", "two-byte items", "big-endian", "2-D", "strided view",
        "strided numpy", "int"])
def test_buffers_refused(vn, obj, error, text):
    with pytest.raises(error) as info:
        vn.probe_version(obj)
    if text is not None:
        assert str(info.value).startswith(text)


@pytest.mark.parametrize("call, parameter", [
    (lambda vn, b: vn.probe_version(b), "head"),
    (lambda vn, b: vn.footer_extent(b, 100), "tail"),
    (lambda vn, b: vn.read_metadata(b), "file"),
    (lambda vn, b: vn.read_row_group_metadata(b, 0), "file"),
    (lambda vn, b: vn.read_morsel(b, 0), "file"),
], ids=["probe_version", "footer_extent", "read_metadata", "read_row_group_metadata",
        "read_morsel"])
def test_every_read_function_takes_its_buffer_by_the_same_rule(vn, call, parameter):
    with pytest.raises(TypeError) as info:
        call(vn, None)
    assert str(info.value) == f"Argument '{parameter}' must not be None"
    with pytest.raises(ValueError, match=r"wrong number of dimensions \(expected 1, got 2\)"):
        call(vn, np.zeros((2, 48), np.uint8))
    with pytest.raises(ValueError, match="Buffer dtype mismatch"):
        call(vn, array.array("b", bytes(48)))
    with pytest.raises(TypeError, match="bytes-like"):
        call(vn, "VELT")


def test_probe_version_results_and_library_errors(vn, image):
    assert vn.probe_version(image[:8]) == 1
    assert vn.probe_version(image) == 1
    assert vn.probe_version(velt(65535)) == 65535
    with pytest.raises(vn.VeltoError) as info:
        vn.probe_version(b"VELT\1")
    assert info.value.code == "Truncated"
    assert "8" in str(info.value) and "5" in str(info.value)
    with pytest.raises(vn.VeltoError) as info:
        vn.probe_version(b"NOTVELTO")
    assert info.value.code == "NotVelto"
    with pytest.raises(TypeError):
        vn.probe_version()
    assert vn.probe_version(head=image) == 1


def test_footer_extent(vn, image):
    offset, nbytes = vn.footer_extent(image[-24:], len(image))
    assert offset + nbytes + 24 == len(image)
    assert image[offset:offset + 4] == b"VELI"
    assert vn.footer_extent(image, len(image)) == (offset, nbytes)
    assert vn.footer_extent(tail=bytearray(image[-24:]), file_bytes=float(len(image)) + 0.5) == (
        offset, nbytes)
    for stored in (LyingInt, RaisingInt):
        assert vn.footer_extent(image[-24:], stored(len(image))) == (offset, nbytes)
    with pytest.raises(vn.VeltoError) as info:
        vn.footer_extent(image[-24:], 95)
    assert info.value.code == "Truncated"
    with pytest.raises(vn.VeltoError) as info:
        vn.footer_extent(image[-23:], len(image))
    assert info.value.code == "Truncated"


@pytest.mark.parametrize("tail, file_bytes, error, text", [
    (None, -1, OverflowError, "can't convert negative value to uint64_t"),
    (None, 100, TypeError, "Argument 'tail' must not be None"),
    (b"x" * 24, 2**64, OverflowError, None),
    (None, "100", TypeError, "an integer is required"),
    ("not a buffer", -1, TypeError, "a bytes-like object is required"),
    (b"", -1, OverflowError, None),
    (None, LyingInt(-1), OverflowError, "can't convert negative value to uint64_t"),
    (None, RaisingInt(-1), OverflowError, "can't convert negative value to uint64_t"),
    (None, LyingInt(2**64), OverflowError, None),
])
def test_footer_extent_argument_order(vn, tail, file_bytes, error, text):
    with pytest.raises(error) as info:
        vn.footer_extent(tail, file_bytes)
    if text is not None:
        assert str(info.value).startswith(text)


ROW_GROUP_REFUSED = [
    (-1, OverflowError, "can't convert negative value to uint32_t"),
    (2**32, OverflowError, "value too large to convert to uint32_t"),
    (2**64, OverflowError, None),
    ("1", TypeError, "an integer is required"),
    (None, TypeError, "an integer is required"),
    (LyingInt(-1), OverflowError, "can't convert negative value to uint32_t"),
    (RaisingInt(-1), OverflowError, "can't convert negative value to uint32_t"),
    (LyingInt(2**32), OverflowError, "value too large to convert to uint32_t"),
]


@pytest.mark.parametrize("row_group, error, text", ROW_GROUP_REFUSED)
@pytest.mark.parametrize("file", [None, b"", b"not an image"], ids=["None", "empty", "bytes"])
@pytest.mark.parametrize("function", ["read_row_group_metadata", "read_morsel"])
def test_row_group_refused_first(vn, function, file, row_group, error, text):
    with pytest.raises(error) as info:
        getattr(vn, function)(file, row_group)
    if text is not None:
        assert str(info.value) == text


@pytest.mark.parametrize("function", ["read_row_group_metadata", "read_morsel"])
def test_buffer_refusal_comes_before_row_group(vn, function):
    with pytest.raises(TypeError, match="bytes-like"):
        getattr(vn, function)("text", -1)
    with pytest.raises(TypeError, match="Argument 'file' must not be None"):
        getattr(vn, function)(None, 0)


class Index:
    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value


@pytest.mark.parametrize("row_group, expected", [(True, 1), (1.9, 1), (Index(1), 1), (0, 0),
                                                 (False, 0), (0.99, 0), (LyingInt(0), 0),
                                                 (LyingInt(1), 1), (RaisingInt(1), 1)])
def test_row_group_accepted(vn, two_groups, row_group, expected):
    got = vn.read_row_group_metadata(two_groups, row_group)
    assert got == vn.read_row_group_metadata(two_groups, expected)
    m = vn.read_morsel(two_groups, row_group)
    assert m["id"].to_list() == list(range(expected * 10, expected * 10 + 10))


@pytest.mark.parametrize("row_group", [2, 4294967295])
def test_row_group_beyond_the_file(vn, two_groups, row_group):
    for function in (vn.read_row_group_metadata, vn.read_morsel):
        with pytest.raises(vn.VeltoError) as info:
            function(two_groups, row_group)
        assert info.value.code == "Malformed"


def test_buffers_are_released(vn, image):
    data = bytearray(image)
    vn.read_metadata(data)
    vn.read_morsel(data, 0)
    with pytest.raises(vn.VeltoError):
        vn.read_morsel(data, 5)
    with pytest.raises(vn.VeltoError):
        vn.read_morsel(data, 0, ["missing"])
    with pytest.raises(OverflowError):
        vn.read_row_group_metadata(data, -1)
    data.append(0)  # would raise BufferError while a view is still held
    view = memoryview(bytearray(8))
    with pytest.raises(ValueError):
        vn.probe_version(view.cast("B", (2, 4)))
    view.release()
