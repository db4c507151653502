"""Start-up of velto_native: its namespace, VeltoError and _CODE_NAMES, the one-interpreter
rule, repeated imports, and a failed start-up that leaves nothing half-made behind."""
import ctypes
import importlib
import inspect
import sys
import textwrap
import types

import pytest

from velto_support import run_python

NAMESPACE = ["VeltoWriter", "VeltoError", "_CODE_NAMES", "probe_version", "footer_extent",
             "read_metadata", "read_row_group_metadata", "read_morsel", "write_morsel",
             "__test__"]

CODE_NAMES = {1: "NotVelto", 2: "Truncated", 3: "UnsupportedVersion", 4: "WrongEndianness",
              5: "UnknownChecksum", 6: "ChecksumMismatch", 7: "Malformed",
              8: "UnsupportedSection", 9: "UnsupportedEncoding", 10: "UnsupportedType",
              11: "OutOfMemory"}


def test_namespace_in_start_up_order(vn):
    names = [n for n in vars(vn) if not (n.startswith("__") and n != "__test__")]
    assert names == NAMESPACE
    assert vn.__test__ == {}
    assert vn.__doc__ is None
    assert vn.__name__ == "velto.velto_native"
    assert vn.__package__ == "velto"
    assert vn.__file__ == vn.__spec__.origin
    assert vn.__builtins__ is not None


def test_code_names_table(vn):
    assert vn._CODE_NAMES == CODE_NAMES
    assert list(vn._CODE_NAMES) == list(CODE_NAMES)


@pytest.mark.parametrize("name, parameters", [
    ("probe_version", "(head)"),
    ("footer_extent", "(tail, file_bytes)"),
    ("read_metadata", "(file)"),
    ("read_row_group_metadata", "(file, row_group)"),
    ("read_morsel", "(file, row_group, columns=None)"),
    ("write_morsel", "(morsel, *, read_acceleration=False, codec='none', zstd_level=0, "
                     "bloom_columns=None, bloom_false_positive_rate=0.05, field_ids=None, "
                     "created_at_unix_us=0, writer_tag='')"),
])
def test_signatures(vn, name, parameters):
    assert str(inspect.signature(getattr(vn, name))) == parameters


def test_writer_and_error_signatures(vn):
    assert str(inspect.signature(vn.VeltoError.__init__)) == "(self, code, message)"
    assert str(inspect.signature(vn.VeltoWriter)) == str(inspect.signature(vn.write_morsel)).replace(
        "(morsel, ", "(")
    w = vn.VeltoWriter()
    assert str(inspect.signature(w.add_row_group)) == "(morsel)"
    assert str(inspect.signature(w.finish)) == "()"
    assert str(inspect.signature(w.write_to)) == "(path)"


DOCSTRINGS = {
    "probe_version": (
        "Format/version probe on the first bytes of a file (needs >= 8 bytes).\n\n"
        "    Succeeds for versions this build cannot read — dispatch on the result.\n"
        "    Raises VeltoError(NotVelto) when the bytes are not a velto file.\n    "),
    "footer_extent": (
        "Given the last kFileTailBytes of an object and its total size, return\n"
        "    (offset, nbytes) of the footer — the tail-then-footer remote read path."),
    "read_metadata": (
        "Parse the FILE footer only — cheap; touches no data region and no row\n"
        "    group footer.\n\n"
        "    Returns a dict: version, row_count (the file TOTAL), file_uuid,\n"
        "    created_at_unix_us, writer_tag, columns (the schema: identity and type),\n"
        "    and row_groups — each carrying its row count, its byte extents, and its\n"
        "    per-column statistics.\n\n"
        "    Those statistics are what makes this the pruning call: a reader decides\n"
        "    which row groups it wants from this one read, then pays for only their\n"
        "    directories via read_row_group_metadata().\n    "),
    "read_row_group_metadata": (
        "Parse ONE row group's own footer: per-column lengths, encoding shape,\n"
        "    byte extents, zone maps and blooms.\n\n"
        "    Separate from read_metadata() because it is the expensive half — a row group\n"
        "    directory is tens of kilobytes on a wide schema, and a pruning reader should\n"
        "    never pay it for a row group it has already excluded.\n    "),
    "read_morsel": (
        "Reconstruct ONE row group as a Morsel. `columns` narrows to those\n"
        "    identities (a missing name is an error, not a silently absent column).\n\n"
        "    `row_group` is required and has no default: a default of 0 would silently\n"
        "    read one row group of a packed file and hand back a perfectly well-formed\n"
        "    morsel holding a fraction of the data.\n    "),
    "VeltoError": "A velto read or write failed. `code` is the Status code name.",
}


@pytest.mark.parametrize("name", list(DOCSTRINGS))
def test_docstrings_word_for_word(vn, name):
    assert getattr(vn, name).__doc__ == DOCSTRINGS[name]


def test_docstring_openings(vn):
    assert vn.write_morsel.__doc__.startswith("Serialize a halvek Morsel to .velto bytes.")
    assert vn.VeltoWriter.__doc__.startswith(
        "Builds a .velto file of one or more row groups, a row group at a time.")
    assert vn.VeltoWriter.finish.__doc__.startswith("Complete the file and return it as bytes.")
    assert vn.VeltoWriter.write_to.__doc__.startswith(
        "Complete the file and write it to `path`, with no intermediate copy.")
    assert vn.VeltoWriter.nbytes.__doc__.startswith("Bytes written so far.")
    for undocumented in ("add_row_group", "row_group_count", "__reduce__", "__setstate__"):
        assert getattr(vn.VeltoWriter, undocumented).__doc__ is None


@pytest.mark.parametrize("args, code, text", [
    (("Truncated", "empty buffer"), "Truncated", "Truncated: empty buffer"),
    ((5, 1.5), 5, "5: 1.5"),
    ((None, [1]), None, "None: [1]"),
])
def test_velto_error(vn, args, code, text):
    e = vn.VeltoError(*args)
    assert isinstance(e, Exception)
    assert e.code == code
    assert e.args == (text,)
    assert str(e) == text
    assert not hasattr(e, "message")
    assert type(e).__module__ == "velto.velto_native"
    assert type(e).__qualname__ == "VeltoError"


@pytest.mark.parametrize("args", [("x",), (), ("a", "b", "c")])
def test_velto_error_needs_both_arguments(vn, args):
    with pytest.raises(TypeError):
        vn.VeltoError(*args)


def test_check_names_come_from_the_module_at_call_time(vn, monkeypatch):
    with pytest.raises(vn.VeltoError) as info:
        vn.probe_version(b"NOTVELTO")
    assert info.value.code == "NotVelto"
    assert info.traceback[-1].name == "_check"
    monkeypatch.setattr(vn, "_CODE_NAMES", {2: "Short"})
    with pytest.raises(vn.VeltoError) as info:
        vn.probe_version(b"NOTVELTO")
    assert info.value.code == "1"  # no entry: the decimal code
    with pytest.raises(vn.VeltoError) as info:
        vn.probe_version(b"VELT")
    assert info.value.code == "Short"

    class Other(Exception):
        def __init__(self, code, message):
            super().__init__(code, message)

    monkeypatch.setattr(vn, "VeltoError", Other)
    with pytest.raises(Other) as info:
        vn.probe_version(b"")
    assert info.value.args == ("Truncated", "empty buffer")
    monkeypatch.delattr(vn, "_CODE_NAMES")
    with pytest.raises(NameError):
        vn.probe_version(b"NOTVELTO")


class RaisingGet(dict):
    def get(self, *args):
        raise KeyError("from get")


@pytest.mark.parametrize("changes, error, text", [
    ({"VeltoError": None, "_CODE_NAMES": None}, NameError, "name 'VeltoError' is not defined"),
    ({"VeltoError": None, "_CODE_NAMES": RaisingGet()}, NameError,
     "name 'VeltoError' is not defined"),
    ({"_CODE_NAMES": None}, NameError, "name '_CODE_NAMES' is not defined"),
    ({"_CODE_NAMES": RaisingGet()}, KeyError, "'from get'"),
], ids=["both removed", "class removed, get raises", "table removed", "get raises"])
def test_check_looks_up_the_class_then_the_table(vn, monkeypatch, changes, error, text):
    for name, value in changes.items():
        if value is None:
            monkeypatch.delattr(vn, name)
        else:
            monkeypatch.setattr(vn, name, value)
    with pytest.raises(error) as info:
        vn.probe_version(b"NOTVELTO")
    assert str(info.value) == text


def test_second_import_is_the_same_module(vn):
    assert importlib.import_module("velto.velto_native") is vn
    result = run_python(textwrap.dedent("""
        import sys
        import velto.velto_native as a
        del sys.modules["velto.velto_native"]
        import velto.velto_native as b
        assert a is b, (a, b)
        print("same")
    """))
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "same"


def _exec_step(module):
    """Runs the module's exec step on `module`, as the import machinery does."""
    from velto import velto_native

    library = ctypes.PyDLL(velto_native.__file__)
    library.PyInit_velto_native.restype = ctypes.c_void_p
    exec_def = ctypes.pythonapi.PyModule_ExecDef
    exec_def.argtypes = [ctypes.py_object, ctypes.c_void_p]
    exec_def.restype = ctypes.c_int
    return exec_def(module, library.PyInit_velto_native())


def test_exec_step_runs_once(vn):
    names = dict(vars(vn))
    assert _exec_step(vn) == 0  # the same module: nothing happens again
    assert vars(vn) == names
    other = types.ModuleType("velto.velto_native")
    with pytest.raises(RuntimeError) as info:
        _exec_step(other)
    assert str(info.value) == ("Module 'velto_native' has already been imported. "
                               "Re-initialisation is not supported.")
    assert not hasattr(other, "VeltoError")


def test_message_cut_inside_a_character_arrives_replaced(vn, image):
    # The library cuts messages at a fixed size; one of two names cuts a two-byte character.
    endings = []
    for name in ("é" * 400, "x" + "é" * 400):
        with pytest.raises(vn.VeltoError) as info:
            vn.read_morsel(image, 0, [name])
        assert info.value.code == "Malformed"
        endings.append(str(info.value)[-1])
    assert sorted(endings) == ["é", "\ufffd"]


def test_sub_interpreter_is_refused():
    result = run_python(textwrap.dedent("""
        import _xxsubinterpreters as interpreters
        import velto.velto_native
        sub = interpreters.create()
        try:
            interpreters.run_string(sub, "import velto.velto_native")
        except interpreters.RunFailedError as e:
            print(e)
    """))
    assert result.returncode == 0, result.stderr
    assert "ImportError" in result.stdout
    assert ("Interpreter change detected - this module can only be loaded into one interpreter "
            "per process.") in result.stdout


@pytest.mark.parametrize("breakage, error", [
    ("sys.modules['halvek.morsels.morsel'] = None", "ModuleNotFoundError"),
    ("del morsel_module.Morsel", "AttributeError"),
    ("morsel_module.__pyx_capi__ = {}", "ImportError"),
    ("morsel_module.__pyx_capi__ = dict(capi, cxx_to_morsel=capi['morsel_to_cxx'])", "TypeError"),
    ("morsel_module.Morsel = 3", "TypeError"),
    ("morsel_module.Morsel = type('Small', (), {'__slots__': ()})", "ValueError"),
])
def test_failed_start_up_leaves_no_module(breakage, error):
    result = run_python(textwrap.dedent(f"""
        import sys, traceback
        import halvek.morsels.morsel as morsel_module
        saved = dict(vars(morsel_module))
        capi = morsel_module.__pyx_capi__
        {breakage}
        try:
            import velto.velto_native
        except Exception as e:
            print(type(e).__name__)
            print("init velto.velto_native" in "".join(traceback.format_tb(e.__traceback__)))
        else:
            print("imported")
        print("velto.velto_native" in sys.modules)
        sys.modules["halvek.morsels.morsel"] = morsel_module
        vars(morsel_module).clear()
        vars(morsel_module).update(saved)
        import velto.velto_native as vn
        print(sorted(vn._CODE_NAMES)[0], callable(vn.read_morsel))
    """))
    assert result.returncode == 0, result.stderr
    assert result.stdout.split("\n")[:4] == [error, "True", "False", "1 True"]


@pytest.mark.parametrize("only_one", [False, True],
                         ids=["every allocation from then on", "one allocation"])
def test_start_up_out_of_memory_is_memory_error_and_forgets_the_module(only_one):
    # Each allocation of start-up in turn fails until start-up gets through. The steps are
    # driven through _imp, as the import machinery drives them: importlib's own module locks
    # do not survive an allocation failure inside them.
    pytest.importorskip("_testcapi")
    result = run_python(textwrap.dedent(f"""
        import _imp, importlib.util, sys
        import _testcapi
        import halvek.morsels.morsel, halvek.vectors.vector, velto
        spec = importlib.util.find_spec("velto.velto_native")
        for n in range(1, 5000):
            error = None
            try:
                _testcapi.set_nomemory(n, n + 1 if {only_one} else 0)
                try:
                    _imp.exec_dynamic(_imp.create_dynamic(spec))
                finally:
                    _testcapi.remove_mem_hooks()
            except BaseException as e:
                error = e
            if error is None:
                break
            if not isinstance(error, MemoryError):
                print("at", n, type(error).__name__, error)
            if "velto.velto_native" in sys.modules:
                print("at", n, "left in sys.modules")
                del sys.modules["velto.velto_native"]
        print("failures", n - 1)
        import velto.velto_native as vn
        print(vn.probe_version(b"VELT\\1\\0\\0\\0"))
    """))
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[:-2] == []
    assert int(lines[-2].split()[1]) > 50  # start-up went through many failures
    assert lines[-1] == "1"


def test_missing_vtable_is_refused():
    result = run_python(textwrap.dedent("""
        import halvek.vectors.vector as vector_module
        vector_module.Vector = type("Vector", (), {"__slots__": ("a", "b", "c")})
        try:
            import velto.velto_native
        except KeyError as e:
            print("KeyError", e)
    """))
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("KeyError '__pyx_vtable__'")


def test_vector_model_binds_to_the_vector_library():
    # velto_native links the vector model too; imported first, it must still share the vector
    # library's process-wide selections rather than keep copies of its own.
    result = run_python(textwrap.dedent("""
        import ctypes
        import velto.velto_native
        import halvek.vectors.vector as vector_module
        scope = ctypes.CDLL(None)
        library = ctypes.CDLL(vector_module.__file__)
        for name in ("halvek_identity_sel", "halvek_zero_sel", "halvek_zero_validity",
                     "halvek_vector_from_dense", "halvek_vector_from_constant",
                     "halvek_vector_from_dict"):
            found = ctypes.cast(getattr(scope, name), ctypes.c_void_p).value
            own = ctypes.cast(getattr(library, name), ctypes.c_void_p).value
            print(name, found == own)
    """))
    assert result.returncode == 0, result.stderr
    lines = result.stdout.split()
    assert lines[1::2] == ["True"] * 6, result.stdout
