"""write_morsel and VeltoWriter: the write options in their fixed order, the writer's states,
write_to and its failures, pickling, subclassing and release."""
import copy
import errno
import gc
import os
import pickle
import sys
import textwrap

import pytest

from velto_support import (STAGE_DIR, STAGE_TEST_DIR, LyingInt, Morsel, RaisingInt, Vector,
                           assert_allocation_failures_are_clean, run_python, small_morsel)

WRITERS = ["write_morsel", "VeltoWriter"]


def make(vn, kind, morsel, **options):
    if kind == "write_morsel":
        return vn.write_morsel(morsel, **options)
    w = vn.VeltoWriter(**options)
    w.add_row_group(morsel)
    return w.finish()


class Truthless:
    def __bool__(self):
        raise ZeroDivisionError("truth")


class BadEq:
    def __eq__(self, other):
        raise KeyError("eq")


class Integral:
    def __int__(self):
        return 3


@pytest.mark.parametrize("options, error, text", [
    ({"codec": "NONE"}, ValueError,
     "unknown section codec 'NONE' — expected 'none', 'zstd' or 'lz4'"),
    ({"codec": None}, ValueError, "unknown section codec None — expected"),
    ({"codec": b"zstd"}, ValueError, "unknown section codec b'zstd'"),
    ({"codec": BadEq()}, KeyError, None),
    ({"read_acceleration": Truthless()}, ZeroDivisionError, None),
    ({"zstd_level": 2**31}, OverflowError, None),
    ({"zstd_level": "3"}, TypeError, None),
    ({"bloom_false_positive_rate": "0.1"}, TypeError, None),
    ({"created_at_unix_us": -1}, OverflowError, None),
    ({"created_at_unix_us": 2**64}, OverflowError, None),
    ({"created_at_unix_us": LyingInt(-1)}, OverflowError,
     "can't convert negative value to uint64_t"),
    ({"field_ids": [RaisingInt(-1)]}, OverflowError, "can't convert negative value to uint32_t"),
    ({"writer_tag": b"x"}, AttributeError, None),
    ({"writer_tag": None}, AttributeError, None),
    ({"writer_tag": "\udc80"}, UnicodeEncodeError, None),
    ({"bloom_columns": 3}, TypeError, None),
    ({"bloom_columns": [b"a"]}, AttributeError, None),
    ({"field_ids": [0, -1]}, OverflowError, None),
    ({"field_ids": [2**32]}, OverflowError, None),
    ({"field_ids": 7}, TypeError, None),
    # The earliest option in the fixed order wins, whatever the signature's order.
    ({"codec": "x", "writer_tag": None}, ValueError, None),
    ({"field_ids": [-1], "zstd_level": 2**40}, OverflowError, "value too large"),
    ({"bloom_columns": 3, "writer_tag": None}, AttributeError, None),
    ({"created_at_unix_us": -1, "bloom_false_positive_rate": None}, TypeError, None),
])
@pytest.mark.parametrize("kind", WRITERS)
def test_option_errors(vn, morsel, kind, options, error, text):
    with pytest.raises(error) as info:
        make(vn, kind, morsel, **options)
    if text is not None:
        assert str(info.value).startswith(text)


@pytest.mark.parametrize("options, message", [
    ({"codec": "zstd"}, "codec is zstd but zstd_level is 0 — zstd levels run 1 to 22"),
    ({"zstd_level": 3}, "zstd_level is 3 but the selected codec is not zstd — the level would "
                        "be ignored"),
    ({"zstd_level": 3.9}, "zstd_level is 3 but"),
    ({"zstd_level": Integral()}, "zstd_level is 3 but"),
    ({"zstd_level": True}, "zstd_level is 1 but"),
])
@pytest.mark.parametrize("kind", WRITERS)
def test_options_that_do_not_fit_together(vn, morsel, kind, options, message):
    with pytest.raises(vn.VeltoError) as info:
        make(vn, kind, morsel, **options)
    assert info.value.code == "Malformed"
    assert str(info.value).startswith("Malformed: " + message)


@pytest.mark.parametrize("options", [
    {"codec": "zstd", "zstd_level": 22}, {"codec": "lz4"}, {"read_acceleration": "no"},
    {"bloom_columns": "ab", "read_acceleration": True}, {"bloom_columns": []},
    {"field_ids": [0, 2**32 - 1]}, {"field_ids": iter([1, 2])}, {"created_at_unix_us": 2**64 - 1},
    {"bloom_false_positive_rate": 1}, {"writer_tag": ""},
])
@pytest.mark.parametrize("kind", WRITERS)
def test_options_accepted(vn, morsel, kind, options):
    data = make(vn, kind, morsel, **options)
    assert vn.read_morsel(data, 0)["id"].to_list() == [1, 2, 3, 4]


@pytest.mark.parametrize("kind", WRITERS)
def test_identity_fields(vn, morsel, kind):
    data = make(vn, kind, morsel, writer_tag="engine 7", created_at_unix_us=1700000000000000,
                field_ids=[3, 4])
    meta = vn.read_metadata(data)
    assert meta["file_uuid"] == bytes(16)
    assert meta["writer_tag"] == "engine 7"
    assert meta["created_at_unix_us"] == 1700000000000000
    assert [c["field_id"] for c in meta["columns"]] == [3, 4]
    assert len(meta["row_groups"]) == 1


@pytest.mark.parametrize("kind", WRITERS)
def test_int_subclasses_give_their_stored_values(vn, morsel, kind):
    data = make(vn, kind, morsel, created_at_unix_us=LyingInt(5),
                field_ids=[RaisingInt(3), LyingInt(0)], codec="zstd", zstd_level=RaisingInt(2))
    meta = vn.read_metadata(data)
    assert meta["created_at_unix_us"] == 5
    assert [c["field_id"] for c in meta["columns"]] == [3, 0]


def test_wrong_number_of_field_ids(vn, morsel):
    with pytest.raises(vn.VeltoError) as info:
        vn.write_morsel(morsel, field_ids=[1])
    assert info.value.code == "Malformed"


def test_write_morsel_arguments(vn, morsel):
    with pytest.raises(TypeError) as info:
        vn.write_morsel(None)
    assert str(info.value) == ("Argument 'morsel' has incorrect type (expected "
                               "halvek.morsels.morsel.Morsel, got NoneType)")
    with pytest.raises(TypeError):
        vn.write_morsel(morsel, False)  # options are keyword-only
    with pytest.raises(TypeError):
        vn.write_morsel()
    with pytest.raises(TypeError):
        vn.write_morsel(morsel, colour="red")
    with pytest.raises(TypeError):
        vn.write_morsel(morsel, morsel=morsel)
    # Binding, then the type check, then the options.
    with pytest.raises(TypeError, match="incorrect type"):
        vn.write_morsel(3, codec="bad")
    assert vn.write_morsel(morsel=morsel) == vn.write_morsel(morsel)


class SubMorsel(Morsel):
    pass


def test_subclassed_morsel_is_accepted(vn):
    m = SubMorsel({"a": Vector(3, [1, 2])})
    assert vn.read_morsel(vn.write_morsel(m), 0)["a"].to_list() == [1, 2]
    w = vn.VeltoWriter()
    w.add_row_group(m)
    assert w.row_group_count == 1


def test_new_writer(vn):
    w = vn.VeltoWriter()
    assert (w.nbytes, w.row_group_count) == (16, 0)
    assert type(w).__module__ == "velto.velto_native"
    assert type(w).__qualname__ == "VeltoWriter"
    assert not hasattr(w, "__dict__")
    with pytest.raises(AttributeError):
        w.extra = 1
    with pytest.raises(TypeError):
        __import__("weakref").ref(w)
    with pytest.raises(AttributeError):
        w.nbytes = 3
    assert not gc.is_tracked(w)


def test_writer_keyword_only(vn):
    with pytest.raises(TypeError):
        vn.VeltoWriter("lz4")
    with pytest.raises(TypeError):
        vn.VeltoWriter(colour="red")
    with pytest.raises(vn.VeltoError):
        vn.VeltoWriter(codec="zstd")
    assert vn.VeltoWriter(codec="zstd", zstd_level=1).nbytes == 16


def test_finish_without_row_groups_then_with_one(vn, morsel):
    w = vn.VeltoWriter()
    with pytest.raises(vn.VeltoError) as info:
        w.finish()
    assert info.value.code == "Malformed"
    assert str(info.value) == (
        "Malformed: FileWriter::finish with no row groups — a .velto file with nothing in it "
        "describes no data and would read back as a schema-less object")
    w.add_row_group(morsel)
    data = w.finish()
    assert w.nbytes == len(data)
    assert vn.read_morsel(data, 0)["id"].to_list() == [1, 2, 3, 4]


def finished_error(vn, call):
    with pytest.raises(vn.VeltoError) as info:
        call()
    assert info.value.code == "Malformed"
    assert str(info.value) == "Malformed: this VeltoWriter is already finished"


def test_states_after_finish(vn, morsel, tmp_path):
    w = vn.VeltoWriter()
    w.add_row_group(morsel)
    data = w.finish()
    size = w.nbytes
    finished_error(vn, w.finish)
    finished_error(vn, lambda: w.write_to(str(tmp_path / "x.velto")))
    assert not (tmp_path / "x.velto").exists()
    with pytest.raises(TypeError):
        w.write_to(123)  # the path is looked at first
    with pytest.raises(vn.VeltoError) as info:
        w.add_row_group(morsel)
    assert "FileWriter::add_row_group after finish()" in str(info.value)
    with pytest.raises(TypeError):
        w.add_row_group(None)
    assert (w.nbytes, w.row_group_count) == (size, 1)
    assert vn.read_morsel(data, 0)["id"].to_list() == [1, 2, 3, 4]


def test_write_to(vn, morsel, tmp_path):
    w = vn.VeltoWriter()
    w.add_row_group(morsel)
    w.add_row_group(morsel)
    target = tmp_path / "two.velto"
    size = w.write_to(path=str(target))
    assert size == w.nbytes == target.stat().st_size
    data = target.read_bytes()
    assert [g["row_count"] for g in vn.read_metadata(data)["row_groups"]] == [4, 4]
    assert sorted(os.listdir(tmp_path)) == ["two.velto"]
    finished_error(vn, w.finish)


@pytest.mark.parametrize("standing", ["file", "link to a file", "link to a directory",
                                      "dangling link", "fifo"])
def test_write_to_replaces_what_stands_at_the_target(vn, morsel, tmp_path, standing):
    """Whatever is at the target and is not a directory is replaced by the file, as rename
    replaces it: a symbolic link itself, never what it points to."""
    target = tmp_path / "t.velto"
    (tmp_path / "other").write_bytes(b"kept")
    (tmp_path / "dir").mkdir()
    make_it = {
        "file": lambda: target.write_bytes(b"old"),
        "link to a file": lambda: target.symlink_to(tmp_path / "other"),
        "link to a directory": lambda: target.symlink_to(tmp_path / "dir"),
        "dangling link": lambda: target.symlink_to(tmp_path / "nowhere"),
        "fifo": lambda: os.mkfifo(target),
    }
    make_it[standing]()
    w = vn.VeltoWriter()
    w.add_row_group(morsel)
    size = w.write_to(str(target))
    assert target.is_file() and not target.is_symlink() and target.stat().st_size == size
    assert (tmp_path / "other").read_bytes() == b"kept"
    assert list((tmp_path / "dir").iterdir()) == []
    assert sorted(os.listdir(tmp_path)) == ["dir", "other", "t.velto"]


class StrPath(str):
    pass


@pytest.mark.parametrize("path, error", [
    (None, TypeError), (b"x.velto", TypeError), (StrPath("x.velto"), TypeError),
    ("\udc80.velto", UnicodeEncodeError), ("t.velto\0x", ValueError),
])
def test_write_to_bad_paths_leave_the_writer_open(vn, morsel, tmp_path, monkeypatch, path,
                                                   error):
    w = vn.VeltoWriter()
    w.add_row_group(morsel)
    monkeypatch.chdir(tmp_path)
    with pytest.raises(error) as info:
        w.write_to(path)
    if error is TypeError and path is None:
        assert str(info.value) == "Argument 'path' has incorrect type (expected str, got NoneType)"
    if error is ValueError:
        assert str(info.value) == "embedded null byte"
    assert os.listdir(tmp_path) == []
    assert vn.read_morsel(w.finish(), 0).row_count == 4


@pytest.mark.parametrize("where", ["missing directory", "file as directory", "proc"])
def test_write_to_failures_finish_the_writer(vn, morsel, tmp_path, where):
    if where == "missing directory":
        target = tmp_path / "missing" / "x.velto"
    elif where == "file as directory":
        (tmp_path / "plain").write_bytes(b"")
        target = tmp_path / "plain" / "x.velto"
    else:
        target = "/proc/velto-cannot-write-here.velto"
    w = vn.VeltoWriter()
    w.add_row_group(morsel)
    with pytest.raises(vn.VeltoError) as info:
        w.write_to(str(target))
    assert info.value.code == "Malformed"
    assert str(target) in str(info.value)
    assert not os.path.exists(str(target) + ".velto-partial")
    assert not os.path.exists(str(target))
    finished_error(vn, w.finish)
    assert w.nbytes > 16 and w.row_group_count == 1
    if where != "proc":
        assert sorted(os.listdir(tmp_path)) in ([], ["plain"])


@pytest.mark.parametrize("target", ["out/", "out/.", "out/..", "", "out"])
def test_write_to_a_directory_path_leaves_the_temporary_name_alone(vn, morsel, tmp_path,
                                                                   monkeypatch, target):
    (tmp_path / "out").mkdir()
    planted = tmp_path / (target + ".velto-partial")  # where the temporary file would go
    planted.write_bytes(b"someone's")
    monkeypatch.chdir(tmp_path)
    w = vn.VeltoWriter()
    w.add_row_group(morsel)
    with pytest.raises(vn.VeltoError) as info:
        w.write_to(target)
    reason = os.strerror(errno.ENOENT if target == "" else errno.EISDIR)
    assert str(info.value) == f"Malformed: cannot create '{target}': {reason}"
    assert planted.read_bytes() == b"someone's"
    finished_error(vn, w.finish)


def test_write_to_replaces_a_file_at_the_temporary_name_and_makes_the_target_anew(vn, morsel,
                                                                                  tmp_path):
    """A file of the caller's own at <target>.velto-partial is replaced without a word, and
    the target is a new file made under the umask: a mode it had is not kept."""
    target = tmp_path / "t.velto"
    target.write_bytes(b"old")
    target.chmod(0o600)
    (tmp_path / "t.velto.velto-partial").write_bytes(b"the caller's own")
    old_umask = os.umask(0o022)
    try:
        w = vn.VeltoWriter()
        w.add_row_group(morsel)
        w.write_to(str(target))
    finally:
        os.umask(old_umask)
    assert os.listdir(tmp_path) == ["t.velto"]
    assert target.stat().st_mode & 0o777 == 0o644


@pytest.mark.parametrize("case", ["directory at the temporary name", "name too long"])
def test_write_to_fails_where_the_temporary_name_cannot_be(vn, morsel, tmp_path, case):
    if case == "directory at the temporary name":
        target = tmp_path / "u.velto"
        (tmp_path / "u.velto.velto-partial").mkdir()
        reason = os.strerror(errno.EISDIR)
    else:
        if os.pathconf(tmp_path, "PC_NAME_MAX") != 255:
            pytest.skip("the file system's names are not limited to 255 bytes")
        # 242 bytes: the target's own name fits, the temporary name's 256 do not.
        target = tmp_path / ("n" * 236 + ".velto")
        fits = tmp_path / ("f" * 235 + ".velto")
        w = vn.VeltoWriter()
        w.add_row_group(morsel)
        w.write_to(str(fits))
        fits.unlink()
        target.write_bytes(b"a plain open takes the name")
        target.unlink()
        reason = os.strerror(errno.ENAMETOOLONG)
    w = vn.VeltoWriter()
    w.add_row_group(morsel)
    with pytest.raises(vn.VeltoError) as info:
        w.write_to(str(target))
    assert str(info.value) == f"Malformed: cannot create '{target}.velto-partial': {reason}"
    assert not target.exists()


@pytest.mark.parametrize("call", [
    pickle.dumps, copy.copy, copy.deepcopy, lambda w: w.__reduce__(),
    lambda w: w.__setstate__({}), lambda w: w.__reduce_ex__(2),
])
def test_pickling_refused(vn, call):
    with pytest.raises(TypeError) as info:
        call(vn.VeltoWriter())
    assert str(info.value) == "no default __reduce__ due to non-trivial __cinit__"


def test_subclass_needs_its_own_new(vn, morsel):
    class Tagged(vn.VeltoWriter):
        def __new__(cls, label, **options):
            return super().__new__(cls, **options)

        def __init__(self, label, **options):
            self.label = label

    w = Tagged("x", writer_tag="sub")
    assert w.label == "x" and w.nbytes == 16
    w.add_row_group(morsel)
    assert vn.read_metadata(w.finish())["writer_tag"] == "sub"

    class Plain(vn.VeltoWriter):
        def __init__(self, label, **options):
            self.label = label

    with pytest.raises(TypeError):
        Plain("x")


def writers_in_every_state(vn, morsel, tmp_path):
    open_empty = vn.VeltoWriter()
    open_full = vn.VeltoWriter()
    open_full.add_row_group(morsel)
    finished = vn.VeltoWriter()
    finished.add_row_group(morsel)
    finished.finish()
    written = vn.VeltoWriter()
    written.add_row_group(morsel)
    written.write_to(str(tmp_path / "w.velto"))
    failed = vn.VeltoWriter()
    failed.add_row_group(morsel)
    with pytest.raises(vn.VeltoError):
        failed.write_to(str(tmp_path / "no" / "w.velto"))
    return [open_empty, open_full, finished, written, failed]


def test_release_in_every_state_keeps_a_pending_exception(vn, morsel, tmp_path):
    writers = writers_in_every_state(vn, morsel, tmp_path)

    def handed_over():
        while writers:
            yield writers.pop()

    def refuse(_):
        raise LookupError("kept")

    # sorted's own list holds the only references; it drops them while LookupError is set.
    with pytest.raises(LookupError, match="kept"):
        sorted(handed_over(), key=refuse)
    assert writers == []


def test_thousand_row_groups(vn, tmp_path):
    w = vn.VeltoWriter(read_acceleration=True)
    for k in range(1000):
        w.add_row_group(Morsel({"k": Vector(4, [k, k + 1]), "s": Vector(60, ["r%d" % k, None])}))
    assert w.row_group_count == 1000
    size = w.write_to(str(tmp_path / "many.velto"))
    data = (tmp_path / "many.velto").read_bytes()
    assert len(data) == size
    meta = vn.read_metadata(data)
    assert meta["row_count"] == 2000
    assert len(meta["row_groups"]) == 1000
    assert [g["first_row"] for g in meta["row_groups"][:3]] == [0, 2, 4]
    for k in (0, 499, 999):
        m = vn.read_morsel(data, k)
        assert m["k"].to_list() == [k, k + 1]
        assert m["s"].to_list() == ["r%d" % k, None]


NAMES = [b"id", "\u00e9t\u00e9".encode(), "\u6570\u91cf".encode(), "\U0001f600".encode(),
         b"\xff", b"ok\xc3", b"ok\xe2\x82", b"a\xc0\x80", b"\xe0\x9f\xbf", b"\xed\xa0\x80",
         b"x\xed\xbf\xbfy", b"\xf0\x8f\xbf\xbf", b"\xf4\x90\x80\x80", b"\xf5\x80\x80\x80",
         b"ab\x80", b"\xe2\x28\xa1", b"\xc2\x41", b"\xef\xbf\xbf\xf4\x8f\xbf\xbf\xc1"]


def python_decodes(name):
    """None when Python's strict decoder takes the name, else the offset where it stops."""
    try:
        name.decode("utf-8")
    except UnicodeDecodeError as e:
        return e.start
    return None


@pytest.mark.parametrize("kind", WRITERS)
def test_names_are_utf8_as_python_decodes_them(vn, kind):
    """A name that is UTF-8 round-trips through every reader; one that Python cannot decode
    is refused where the column stands, at the byte where Python's decoder stops."""
    import random
    rng = random.Random(5)
    names = NAMES + [bytes(rng.choice(b"a\x80\xbf\xc2\xe0\xed\xef\xf0\xf4\xff")
                           for _ in range(rng.randrange(1, 6))) for _ in range(300)]
    for name in names:
        bad = python_decodes(name)
        morsel = Morsel({b"first": Vector(4, [1]), name: Vector(4, [2])})
        if bad is None:
            data = make(vn, kind, morsel, read_acceleration=True)
            text = name.decode()
            assert vn.read_metadata(data)["columns"][1]["name"] == text
            assert vn.read_row_group_metadata(data, 0)["columns"][1]["name"] == text
            assert vn.read_morsel(data, 0, columns=[text]).names == (text,)
            continue
        with pytest.raises(vn.VeltoError) as info:
            make(vn, kind, morsel)
        assert str(info.value) == f"Malformed: column 1: its name is not UTF-8 at byte {bad}", name


def test_a_name_that_is_not_utf8_changes_nothing(vn, morsel):
    """The name is refused after the field_ids check, and the writer stays usable."""
    w = vn.VeltoWriter(field_ids=[1])
    with pytest.raises(vn.VeltoError, match="2 field_ids for 1 columns"):
        vn.write_morsel(Morsel({b"\xff": Vector(4, [1])}), field_ids=[1, 2])
    with pytest.raises(vn.VeltoError, match="column 0: its name is not UTF-8 at byte 0"):
        w.add_row_group(Morsel({b"\xff": Vector(4, [1])}))
    assert w.row_group_count == 0 and w.nbytes == 16
    w.add_row_group(Morsel({b"id": Vector(4, [1])}))
    assert vn.read_metadata(w.finish())["columns"][0]["name"] == "id"


def test_schema_change_refused_and_writer_stays_usable(vn, morsel):
    w = vn.VeltoWriter()
    w.add_row_group(morsel)
    with pytest.raises(vn.VeltoError):
        w.add_row_group(Morsel({"other": Vector(3, [1])}))
    assert w.row_group_count == 1
    w.add_row_group(small_morsel())
    data = w.finish()
    assert len(vn.read_metadata(data)["row_groups"]) == 2
    assert vn.read_morsel(data, 1)["id"].to_list() == [1, 2, 3, 4]


def test_refcounts_of_arguments_are_unchanged(vn, morsel):
    before = sys.getrefcount(morsel)
    for _ in range(100):
        vn.write_morsel(morsel)
        w = vn.VeltoWriter()
        w.add_row_group(morsel)
        w.finish()
        with pytest.raises(TypeError):
            w.add_row_group(3)
    assert sys.getrefcount(morsel) == before


def _stream_and_finish(vn, morsel):
    w = vn.VeltoWriter(read_acceleration=True, bloom_columns=["name"], field_ids=[1, 2],
                       writer_tag="t")
    w.add_row_group(morsel)
    return w.finish()


@pytest.mark.parametrize("call", [
    lambda vn, m: vn.write_morsel(m, read_acceleration=True, bloom_columns=["name"],
                                  field_ids=[1, 2], writer_tag="t"),
    lambda vn, m: _stream_and_finish(vn, m),
    lambda vn, m: vn.write_morsel(m, codec="unknown"),
    lambda vn, m: vn.VeltoWriter(codec="zstd"),
], ids=["write_morsel", "VeltoWriter", "bad codec", "begin refuses"])
def test_allocation_failures_give_memory_error_and_leak_nothing(vn, morsel, call):
    def run():
        try:
            return call(vn, morsel)
        except ValueError as e:
            return str(e)

    assert_allocation_failures_are_clean(vn, run)


def test_morsel_to_cxx_without_record_or_exception(vn):
    if not os.path.isdir(STAGE_TEST_DIR):
        pytest.skip("needs the test-only extension _roundtrip of a build tree")
    result = run_python(textwrap.dedent("""
        import _roundtrip
        import halvek.morsels.morsel as morsel_module
        from velto_support import small_morsel
        morsel_module.__pyx_capi__ = dict(morsel_module.__pyx_capi__,
                                          morsel_to_cxx=_roundtrip.broken_to_cxx_capsule())
        from velto import velto_native as vn
        w = vn.VeltoWriter()
        for call in (lambda: vn.write_morsel(small_morsel()),
                     lambda: w.add_row_group(small_morsel())):
            try:
                call()
            except SystemError as e:
                print("SystemError", e)
        print(w.row_group_count, w.nbytes)
    """), {"PYTHONPATH": os.pathsep.join([STAGE_DIR, STAGE_TEST_DIR,
                                           os.path.dirname(__file__)])})
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[:2] == ["SystemError morsel_to_cxx returned no morsel record and no error"] * 2
    assert lines[2] == "0 16"


# Writers of two 2 MiB row groups, finished and kept: "limit" prints how many fit under an
# address-space limit of 600 MiB beyond what the interpreter holds, "kept" what 20 of them add
# to the address space; each with the MiB their images hold.
WRITERS_HOLD_THEIR_IMAGES = textwrap.dedent("""
    import os, resource
    from halvek.morsels.morsel import Morsel
    from halvek.vectors.vector import Vector
    from velto import velto_native as vn

    def address_space():
        with open("/proc/self/status") as status:
            return next(int(line.split()[1]) << 10 for line in status
                        if line.startswith("VmSize:"))

    morsel = Morsel({"c": Vector(4, os.urandom(2 << 20))})
    writers = []
    start = address_space()
    if sys.argv[1] == "limit":
        resource.setrlimit(resource.RLIMIT_AS, (start + (600 << 20), resource.RLIM_INFINITY))
    try:
        while sys.argv[1] == "limit" or len(writers) < 20:
            w = vn.VeltoWriter()
            w.add_row_group(morsel)
            w.add_row_group(morsel)
            w.finish()
            writers.append(w)
    except MemoryError:
        pass
    print(len(writers), (address_space() - start) >> 20, sum(w.nbytes for w in writers) >> 20)
""")


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer's shadow memory does not fit a capped address space")
@pytest.mark.parametrize("mode", ["limit", "kept"])
def test_finished_writers_hold_about_their_images_in_address_space(mode):
    # A writer keeps its image's capacity for its life; room reserved far ahead of the image
    # would count against the limit, for every writer alive.
    result = run_python(WRITERS_HOLD_THEIR_IMAGES.replace("sys.argv[1]", repr(mode)))
    assert result.returncode == 0, result.stderr[-4000:]
    writers, address_space, images = map(int, result.stdout.split())
    if mode == "limit":
        assert images >= 600 * 0.6, result.stdout
    else:
        assert writers == 20 and address_space <= images * 1.3, result.stdout


def test_large_images_come_out_as_they_are_written(vn, tmp_path):
    # Blocks of many MiB take another way to their pages than small ones (advice before the
    # first write); the bytes handed out stay those of the image, as the file has them, however
    # many times it grew.
    values = os.urandom(12 << 20)
    morsel = Morsel({"c": Vector(4, values)})
    one = vn.write_morsel(morsel)
    streamed = vn.VeltoWriter()
    streamed.add_row_group(morsel)
    assert streamed.finish() == one
    for groups in (3, 5):
        to_bytes, to_file = vn.VeltoWriter(), vn.VeltoWriter()
        for _ in range(groups):
            to_bytes.add_row_group(morsel)
            to_file.add_row_group(morsel)
        data = to_bytes.finish()
        to_file.write_to(str(tmp_path / "f.velto"))
        assert data == (tmp_path / "f.velto").read_bytes()
        assert vn.read_morsel(data, groups - 1)["c"] == morsel["c"]
    assert vn.read_morsel(one, 0)["c"] == morsel["c"]
