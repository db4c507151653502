"""Fixtures of the _opdex tests: the module, and the stand-in registry behind it."""

import pytest

from halvek.ops.kernels import _opdex
from opdex_support import Registry

_REGISTRY = Registry()


@pytest.fixture
def opdex():
    return _opdex


@pytest.fixture
def registry():
    yield _REGISTRY
    _REGISTRY.disarm()
