"""Fixtures of the velto_native tests: the module, and images written by the module itself."""
import pytest

from halvek.morsels.morsel import Morsel
from halvek.vectors.vector import Vector
from velto import velto_native
from velto_support import small_morsel


@pytest.fixture(scope="session")
def vn():
    return velto_native


@pytest.fixture(scope="session")
def morsel():
    return small_morsel()


@pytest.fixture(scope="session")
def image(morsel):
    """A plain image of one row group."""
    return velto_native.write_morsel(morsel)


@pytest.fixture(scope="session")
def two_groups():
    """An accelerated image of two row groups (ids 0..9 then 10..19)."""
    w = velto_native.VeltoWriter(read_acceleration=True, writer_tag="two groups",
                                 created_at_unix_us=1234)
    for start in (0, 10):
        w.add_row_group(Morsel({"id": Vector(4, list(range(start, start + 10)))}))
    return w.finish()
