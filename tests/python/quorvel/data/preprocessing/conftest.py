"""A data set core to run the preparation steps on without a tracking store."""
import pytest


@pytest.fixture
def core():
    """A data set core (no tracking store) loaded with a frame."""
    from quorvel.data.base import DataSetBase

    def make(frame, name="core"):
        ds = DataSetBase(name=name)
        ds.load_dataframe(frame)
        return ds

    return make
