"""Helpers of the _opdex tests: the stand-in registry read through ctypes, and child interpreters."""

import ctypes
import os
import subprocess
import sys

import halvek
import halvek.ops.kernels

KERNELS_DIR = os.path.dirname(halvek.ops.kernels.__file__)
REGISTRY_PATH = os.path.join(KERNELS_DIR, "libhalvek_kernel_registry.so")
STAGE_DIR = os.path.dirname(os.path.dirname(halvek.__file__))

# The stand-in registry's exception kinds for the next extraction allocation.
THROW_KINDS = {
    "bad_alloc": 1,
    "bad_cast": 2,
    "bad_typeid": 3,
    "domain_error": 4,
    "invalid_argument": 5,
    "ios_base::failure": 6,
    "out_of_range": 7,
    "overflow_error": 8,
    "range_error": 9,
    "underflow_error": 10,
    "bad_array_new_length": 11,
    "logic_error": 12,
    "runtime_error": 13,
    "other std::exception": 14,
    "not an exception": 15,
}


def parse_call(text):
    """Splits "<symbol> key=value ..." into the symbol and a dict of typed values."""
    symbol, *pairs = text.split(" ")
    fields = {}
    for pair in pairs:
        key, value = pair.split("=", 1)
        if value == "null":
            fields[key] = None
        elif value.startswith("hex:"):
            fields[key] = bytes.fromhex(value[4:])
        else:
            try:
                fields[key] = int(value)
            except ValueError:
                fields[key] = float.fromhex(value)
    return symbol, fields


class Registry:
    """The stand-in registry's inspection and failure hooks."""

    def __init__(self):
        lib = ctypes.CDLL(REGISTRY_PATH, mode=ctypes.RTLD_GLOBAL)
        sized = [ctypes.c_char_p, ctypes.c_uint64]
        for name, restype, argtypes in [
            ("standin_call_count", ctypes.c_uint64, []),
            ("standin_last_call", ctypes.c_int64, sized),
            ("standin_describe_context", ctypes.c_int64, [ctypes.c_uint64] + sized),
            ("standin_live_contexts", ctypes.c_uint64, []),
            ("standin_fail_next_allocation", None, []),
            (
                "standin_throw_on_next_extraction",
                None,
                [ctypes.c_int32, ctypes.c_char_p, ctypes.c_void_p, ctypes.c_void_p],
            ),
            ("standin_last_thrown_what", ctypes.c_int64, sized),
            ("standin_define_kernel", ctypes.c_bool, [ctypes.c_char_p, ctypes.c_uint64, ctypes.c_uint64]),
            ("standin_disarm", None, []),
        ]:
            fn = getattr(lib, name)
            fn.restype = restype
            fn.argtypes = argtypes
        self.lib = lib

    @staticmethod
    def _text(fn, *args):
        size = fn(*args, None, 0)
        if size < 0:
            return None
        buffer = ctypes.create_string_buffer(size + 1)
        fn(*args, buffer, size + 1)
        return buffer.raw[:size].decode("ascii")

    def call_count(self):
        return self.lib.standin_call_count()

    def last_call(self):
        return parse_call(self._text(self.lib.standin_last_call))

    def describe(self, ctx):
        """What the context at `ctx` received, or None when the registry holds no such context."""
        text = self._text(self.lib.standin_describe_context, ctx)
        return None if text is None else parse_call(text)

    def live_contexts(self):
        return self.lib.standin_live_contexts()

    def fail_next_allocation(self):
        self.lib.standin_fail_next_allocation()

    def throw_on_next_extraction(self, kind, what=b"", before=None, before_arg=None):
        self.lib.standin_throw_on_next_extraction(THROW_KINDS[kind], what, before, before_arg)

    def last_thrown_what(self):
        size = self.lib.standin_last_thrown_what(None, 0)
        buffer = ctypes.create_string_buffer(size + 1)
        self.lib.standin_last_thrown_what(buffer, size + 1)
        return buffer.raw[:size]

    def define_kernel(self, name, fn, ctx):
        self.lib.standin_define_kernel(name.encode(), fn, ctx)

    def disarm(self):
        self.lib.standin_disarm()


def run_python(code, *args):
    """Runs `code` in a fresh interpreter that sees the stage tree; returns the finished process."""
    env = dict(os.environ, PYTHONPATH=STAGE_DIR)
    return subprocess.run(
        [sys.executable, "-c", code, *args], env=env, capture_output=True, text=True, timeout=60
    )
