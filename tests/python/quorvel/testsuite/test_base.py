"""TestBase: the bindings and the metric vocabulary every model test shares."""
import pytest

import quorvel.utils.constants as constants
from quorvel.testsuite.base import TestBase


class Accuracy(TestBase):
    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key, self.name = "diagnose_accuracy_table", "Accuracy"


def test_bindings_are_read_only_and_unchecked():
    bare = TestBase(None, None)
    assert (bare.dataset, bare.model, bare.key, bare.name) == (None, None, None, None)
    models, data = ["m1", "m2"], object()
    test = Accuracy(dataset=data, model=models)
    assert test.model is models and test.dataset is data and (test.key, test.name) == ("diagnose_accuracy_table",
                                                                                       "Accuracy")
    for attr in ("dataset", "model"):
        with pytest.raises(AttributeError):
            setattr(test, attr, "other")
    assert vars(test) == {"_TestBase__dataset": data, "_TestBase__model": models, "key": "diagnose_accuracy_table",
                          "name": "Accuracy"}


@pytest.mark.parametrize("name", ["REGRESSION_METRIC_DEFAULT", "CLASSIFICATION_METRIC_DEFAULT", "REGRESSION_METRICS",
                                  "CLASSIFICATION_METRICS"])
def test_the_metric_vocabulary_is_the_shared_constants(name):
    assert getattr(TestBase, name) is getattr(constants, name)
    assert getattr(Accuracy(None, None), name) is getattr(constants, name)
    assert list(TestBase.__dict__).index(name) < list(TestBase.__dict__).index("__init__")


def test_vocabulary_values():
    assert TestBase.REGRESSION_METRICS == ["MSE", "MAE", "R2"]
    assert TestBase.CLASSIFICATION_METRICS == ["AUC", "ACC", "F1", "LogLoss", "Precision", "Recall", "Brier"]
    assert (TestBase.REGRESSION_METRIC_DEFAULT, TestBase.CLASSIFICATION_METRIC_DEFAULT) == ("MSE", "AUC")


def test_the_slicing_base_stands_on_it():
    from quorvel.testsuite.utils.slicing_base import SlicingTestBase

    assert SlicingTestBase.__bases__ == (TestBase,)
    test = SlicingTestBase(dataset="d", model="m")
    assert (test.dataset, test.model, test.key, test.name) == ("d", "m", None, None)
