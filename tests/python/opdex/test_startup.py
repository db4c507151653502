"""Start-up of _opdex: its namespace and documentation, binding at load time, one interpreter."""

import importlib
import inspect
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

from opdex_support import REGISTRY_PATH, run_python

FUNCTIONS = [
    "lookup_kernel",
    "alloc_cast_timestamp_ctx",
    "alloc_cast_array_ctx",
    "alloc_binary_op_ctx",
    "alloc_extraction_ctx",
    "alloc_in_list_ctx",
    "alloc_like_dfa_ctx",
    "alloc_like_any_ctx",
    "alloc_substring_ctx",
    "alloc_time_bucket_ctx",
    "alloc_format_ctx",
    "alloc_vector_dim_ctx",
    "alloc_cosine_text_ctx",
    "alloc_match_ctx",
    "register_kernel",
    "free_context",
]

REGISTRY_SYMBOLS = ["opdex_lookup", "opdex_register", "kernel_free_context"] + [
    "kernel_" + name for name in FUNCTIONS[1:14]
]


def test_namespace_holds_the_sixteen_functions_in_order_then_test(opdex):
    names = [name for name in vars(opdex) if not (name.startswith("__") and name != "__test__")]
    assert names == FUNCTIONS + ["__test__"]
    assert opdex.__test__ == {}
    assert all(inspect.isbuiltin(getattr(opdex, name)) for name in FUNCTIONS)


def test_module_attributes_come_from_the_import_spec(opdex):
    assert opdex.__name__ == "halvek.ops.kernels._opdex"
    assert opdex.__package__ == "halvek.ops.kernels"
    assert opdex.__file__ == opdex.__spec__.origin
    assert opdex.__loader__ is opdex.__spec__.loader
    assert not hasattr(opdex, "__path__")


@pytest.mark.parametrize(
    "fragment",
    [
        "kernel registry",
        "bytecode builder and executor",
        "context struct allocation",
        '"Phase 9b"',
        "lookup_kernel(name: str) -> (kernel_fn, ctx_ptr) or (None, None)",
        "alloc_cast_timestamp_ctx(unit: int) -> ctypes-opaque pointer",
        "alloc_binary_op_ctx(op_code: int) -> ctypes-opaque pointer",
        "alloc_extraction_ctx(sub_op_code: int) -> ctypes-opaque pointer",
        "free_context(ctx) -> None",
    ],
)
def test_module_documentation(opdex, fragment):
    assert fragment in opdex.__doc__


@pytest.mark.parametrize(
    "name, parameters",
    [
        ("lookup_kernel", "(kernel_name)"),
        ("register_kernel", "(name, fn_ptr)"),
        ("free_context", "(ctx_ptr)"),
        ("alloc_cast_timestamp_ctx", "(unit)"),
        ("alloc_cast_array_ctx", "(element_type, safe)"),
        (
            "alloc_binary_op_ctx",
            "(op_code, left_scale=0, right_scale=0, result_scale=0, result_precision=0, "
            "left_unit=0, right_unit=0, safe=0)",
        ),
        ("alloc_extraction_ctx", "(sub_op_code, nav=None, index=0)"),
        ("alloc_in_list_ctx", "(blob)"),
        ("alloc_like_dfa_ctx", "(op_code, threshold, blob)"),
        ("alloc_like_any_ctx", "(blob)"),
        ("alloc_substring_ctx", "(start, count, has_count)"),
        ("alloc_time_bucket_ctx", "(magnitude, unit_kind, ts_unit)"),
        ("alloc_format_ctx", "(ts_unit, fmt, safe=0)"),
        ("alloc_vector_dim_ctx", "(dimension)"),
        ("alloc_cosine_text_ctx", "(dimension, embed_fn)"),
        ("alloc_match_ctx", "(dimension, embed_fn, threshold)"),
    ],
)
def test_signatures_show_parameter_names_and_defaults(opdex, name, parameters):
    assert str(inspect.signature(getattr(opdex, name))) == parameters
    assert getattr(opdex, name).__doc__


@pytest.mark.parametrize(
    "name, struct, on_null",
    [
        ("alloc_cast_timestamp_ctx", "cast_timestamp_ctx", "0 when"),
        ("alloc_cast_array_ctx", "cast_array_ctx", "0 when"),
        ("alloc_binary_op_ctx", "binary_op_ctx", "0 when"),
        ("alloc_extraction_ctx", "extraction_ctx", "None when"),
        ("alloc_in_list_ctx", "in_list_ctx", "None when"),
        ("alloc_like_dfa_ctx", None, "None when"),
        ("alloc_like_any_ctx", None, "None when"),
        ("alloc_substring_ctx", None, "None when"),
        ("alloc_time_bucket_ctx", None, "None when"),
        ("alloc_format_ctx", None, "None when"),
        ("alloc_vector_dim_ctx", None, "None when"),
        ("alloc_cosine_text_ctx", None, "None when"),
        ("alloc_match_ctx", None, "None when"),
    ],
)
def test_allocators_document_their_result_and_its_release(opdex, name, struct, on_null):
    doc = getattr(opdex, name).__doc__
    if struct is not None:
        assert f"opaque integer pointer to a{'n' if struct[0] in 'aeio' else ''} {struct} struct" in doc
    else:
        assert "opaque integer context pointer" in doc
    assert on_null in doc
    assert "free_context()" in doc


def test_import_warns_nothing_on_the_matching_interpreter():
    result = run_python("import halvek.ops.kernels._opdex")
    assert result.returncode == 0, result.stderr
    result = run_python(
        "import warnings; warnings.simplefilter('error'); import halvek.ops.kernels._opdex"
    )
    assert result.returncode == 0, result.stderr


def test_import_without_the_registry_fails_naming_a_missing_symbol():
    # Loads the module by file path, so the package that would load the registry never runs;
    # once the registry is in the global scope, the same file loads.
    code = textwrap.dedent(
        """
        import ctypes, importlib.machinery, importlib.util, sys, sysconfig, os
        path = os.path.join(sys.argv[1], "_opdex" + sysconfig.get_config_var("EXT_SUFFIX"))
        loader = importlib.machinery.ExtensionFileLoader("_opdex", path)
        spec = importlib.util.spec_from_file_location("_opdex", path, loader=loader)
        try:
            importlib.util.module_from_spec(spec)
        except ImportError as error:
            print(type(error).__name__, error)
        ctypes.CDLL(sys.argv[2], mode=ctypes.RTLD_GLOBAL)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        print(module.lookup_kernel("ABS")[1])
        """
    )
    result = run_python(code, os.path.dirname(REGISTRY_PATH), REGISTRY_PATH)
    assert result.returncode == 0, result.stderr
    failure, loaded = result.stdout.splitlines()
    assert failure.startswith("ImportError "), failure
    missing = failure.split("undefined symbol: ", 1)[1]
    assert missing in REGISTRY_SYMBOLS
    assert loaded == "None"


def test_second_module_object_cannot_be_executed_and_creation_reuses_the_first():
    code = textwrap.dedent(
        """
        import importlib.util
        import halvek.ops.kernels
        spec = importlib.util.find_spec("halvek.ops.kernels._opdex")
        first = importlib.util.module_from_spec(spec)
        second = importlib.util.module_from_spec(spec)
        assert first is not second
        spec.loader.exec_module(first)
        spec.loader.exec_module(first)  # a repeated exec of the same object changes nothing
        assert importlib.util.module_from_spec(spec) is first
        try:
            spec.loader.exec_module(second)
        except RuntimeError as error:
            print(error)
        """
    )
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout == (
        "Module '_opdex' has already been imported. Re-initialisation is not supported.\n"
    )


def test_repeated_import_returns_the_same_module(opdex):
    del sys.modules["halvek.ops.kernels._opdex"]
    try:
        again = importlib.import_module("halvek.ops.kernels._opdex")
    finally:
        sys.modules["halvek.ops.kernels._opdex"] = opdex
    assert again is opdex


def test_a_second_interpreter_is_refused():
    code = textwrap.dedent(
        '''
        import _testcapi
        import halvek.ops.kernels._opdex
        _testcapi.run_in_subinterp("""
        try:
            import halvek.ops.kernels._opdex
        except ImportError as error:
            print(error)
        """)
        '''
    )
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout == (
        "Interpreter change detected - this module can only be loaded into one interpreter "
        "per process.\n"
    )


@pytest.mark.skipif(not shutil.which("readelf"), reason="needs binutils")
def test_module_links_no_library_for_the_registry(opdex):
    dynamic = subprocess.run(
        ["readelf", "--dyn-syms", "-d", "-W", opdex.__file__],
        capture_output=True, text=True, check=True,
    ).stdout
    needed = [line for line in dynamic.splitlines() if "(NEEDED)" in line]
    assert needed and not any("registry" in line or "halvek" in line for line in needed)
    undefined = {
        line.split()[-1] for line in dynamic.splitlines() if " UND " in line and line.split()[-1]
    }
    assert set(REGISTRY_SYMBOLS) <= undefined
    assert not any("@" in name for name in REGISTRY_SYMBOLS if name in undefined)
