"""Vectors: one column of one morsel."""

import ctypes as _ctypes
import importlib.machinery as _machinery
import os as _os

# The vector model's shared selections and validity bitmap are process-wide: every module that
# links the model binds its calls by name to the first definition in the global symbol scope.
# The vector module goes there before anything imports it, as the vector library is loaded,
# so that a vector built here and one read through another module share one identity buffer.
for _suffix in _machinery.EXTENSION_SUFFIXES:
    _path = _os.path.join(_os.path.dirname(__file__), "vector" + _suffix)
    if _os.path.exists(_path):
        _ctypes.CDLL(_path, mode=_ctypes.RTLD_GLOBAL)
        break
