"""Compute kernels: the native kernel registry and the module that binds to it."""

import ctypes as _ctypes
import os as _os

# _opdex names no library for the registry's functions: the loader binds them by name when
# _opdex is imported, so the registry must already be in the global symbol scope by then.
_registry = _ctypes.CDLL(
    _os.path.join(_os.path.dirname(__file__), "libhalvek_kernel_registry.so"),
    mode=_ctypes.RTLD_GLOBAL,
)
