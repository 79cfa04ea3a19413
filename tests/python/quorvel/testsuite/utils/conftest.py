import sys
import types

import numpy as np
import pytest

SLICING_BASE = "quorvel.testsuite.utils.slicing_base"
TEST_BASE = "quorvel.testsuite.base"
XGB_WRAPPER = "quorvel.models.wrappers.builtin.xgboost"


def in_build(dotted):
    """Whether a module is compiled into the loaded library (the runtime's module table)."""
    import quorvel.utils

    return dotted in quorvel.utils.__spec__.loader.module_names()


def recording_test_base():
    """A stand-in for the test base the forwarders bring: it keeps the data
    set and the model behind read-only properties and sets key and name to None."""
    module = types.ModuleType(TEST_BASE)

    class TestBase:
        def __init__(self, dataset, model):
            self._TestBase__dataset = dataset
            self._TestBase__model = model
            self.key = None
            self.name = None

        dataset = property(lambda self: self._TestBase__dataset)
        model = property(lambda self: self._TestBase__model)

    module.TestBase = TestBase
    return module


@pytest.fixture(scope="session")
def SlicingTestBase():
    """The slicing base class, made on the real test base once that is in the
    build, until then on the stand-in (placed in sys.modules only while the
    class is made)."""
    from quorvel.testsuite.utils import slicing_base

    if "SlicingTestBase" in vars(slicing_base) or in_build(TEST_BASE):
        return slicing_base.SlicingTestBase
    sys.modules[TEST_BASE] = recording_test_base()
    try:
        return slicing_base.SlicingTestBase
    finally:
        del sys.modules[TEST_BASE]


@pytest.fixture(scope="session")
def module_in_build():
    return in_build


class Features:
    """The two facts the slicing engine reads of a data set."""

    def __init__(self, names, types):
        self.all_feature_names = list(names)
        self.all_feature_types = list(types)


@pytest.fixture
def make_test(SlicingTestBase):
    """A slicing test over a data set with the given names and types, named "Slicing Test"."""

    def make(names, types, cls=None):
        test = (cls or SlicingTestBase)(dataset=Features(names, types), model="model")
        test.name = "Slicing Test"
        return test

    return make


class ScoreCalls:
    """A score function that records its calls and scores the mean of y."""

    def __init__(self):
        self.calls = []

    def __call__(self, sample_idx, **kwargs):
        self.calls.append((np.asarray(sample_idx).copy(), kwargs))
        return float(np.mean(kwargs["y"][sample_idx]))


@pytest.fixture
def score_calls():
    return ScoreCalls()
