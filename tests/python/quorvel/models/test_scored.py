"""Score-column models: a data set's prediction column answering for the
inputs that equal one of the data set's splits."""
import numpy as np
import pandas as pd
import pytest
from sklearn.base import ClassifierMixin, RegressorMixin

from quorvel.models.base import ModelBaseClassifier, ModelBaseRegressor
from quorvel.models.wrappers.scored import QvScoredClassifier, QvScoredRegressor

NOT_AVAILABLE = r"^Prediction for this X not available\.$"
PROBA_NOT_AVAILABLE = r"^Prediction proba for this X not available\.$"


@pytest.fixture
def Data():
    from quorvel.data.base import DataSetBase

    class Data(DataSetBase):
        def _preprocess_data(self):
            self._set_extra_data()

    return Data


@pytest.fixture
def scored(Data):
    """Features a and b (b with two missing cells), a prediction p = 10a + b,
    a probability q and a target; split 70/30, with an extra split "oot"
    that repeats the training rows but scores them p = -a."""
    rng = np.random.default_rng(0)
    a = rng.normal(size=20)
    b = rng.normal(size=20)
    b[[3, 11]] = np.nan
    frame = pd.DataFrame({"a": a, "b": b, "p": 10 * a + np.nan_to_num(b), "q": 1 / (1 + np.exp(-a)),
                          "y": (a > 0).astype(int)})
    ds = Data(name="scored")
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_prediction("p")
    ds.set_prediction_proba("q")
    ds.set_random_split(test_ratio=0.3)
    extra = frame.iloc[ds.train_idx].reset_index(drop=True).assign(p=lambda f: -f.a)
    ds.set_raw_extra_data("oot", extra)
    return ds


def expected_p(X):
    return 10 * X[:, 0] + np.nan_to_num(X[:, 1])


def test_classes():
    assert QvScoredRegressor.__bases__ == (RegressorMixin, ModelBaseRegressor)
    assert QvScoredClassifier.__bases__ == (ClassifierMixin, ModelBaseClassifier)
    assert not hasattr(QvScoredRegressor, "fit")


@pytest.mark.parametrize("split", ["main", "train", "test", "oot"])
def test_each_split_answers_with_its_own_rows(scored, split):
    model = QvScoredRegressor(scored)
    X = scored.get_X_y_data(split)[0]
    got = model.predict(X)
    assert got.shape == (len(X),) and got.dtype == np.float64
    if split == "oot":
        # the extra split holds exactly the training rows, and "train" is tried first
        np.testing.assert_array_equal(X, scored.get_X_y_data("train")[0])
    np.testing.assert_allclose(got, expected_p(X))


def test_missing_cells_match_where_the_split_has_them(scored):
    X = scored.get_X_y_data("main")[0]
    assert np.isnan(X).sum() == 2
    np.testing.assert_allclose(QvScoredRegressor(scored).predict(X.copy()), expected_p(X))


@pytest.mark.parametrize("change", [
    lambda X: X[[1, 0, *range(2, len(X))]],          # two rows swapped
    lambda X: X[1:],                                 # a row dropped
    lambda X: np.where(np.arange(X.size).reshape(X.shape) == 0, X + 1e-9, X),  # one value changed
    lambda X: X.astype(np.float32),                  # another element type
    lambda X: np.nan_to_num(X),                      # missing cells filled
    lambda X: pd.DataFrame(X, index=np.arange(len(X)) + 1),  # other row labels
])
def test_any_other_input_is_refused(scored, change):
    X = change(scored.get_X_y_data("main")[0])
    with pytest.raises(ValueError, match=NOT_AVAILABLE):
        QvScoredRegressor(scored).predict(X)
    with pytest.raises(ValueError, match=PROBA_NOT_AVAILABLE):
        QvScoredClassifier(scored).predict_proba(X)


def test_the_classifier_gives_both_class_columns(scored):
    model = QvScoredClassifier(scored, name="outside")
    X = scored.get_X_y_data("test")[0]
    q = 1 / (1 + np.exp(-X[:, 0]))
    np.testing.assert_allclose(model.predict_proba(X), np.c_[1 - q, q])
    np.testing.assert_array_equal(model.predict(X), (q > 0.5).astype(int))
    np.testing.assert_allclose(model.decision_function(X), X[:, 0], rtol=1e-6)
    assert isinstance(model.classes_, np.ndarray) and list(model.classes_) == [0, 1]
    assert model.is_fitted_ is True and model.name == "outside"


def test_the_column_is_resolved_once_at_construction(scored):
    model = QvScoredRegressor(scored)
    assert model.prediction_name == "p" and model.name == "QvScoredRegressor"
    assert model.get_params(deep=False) == {"dataset": scored, "prediction_name": "p", "name": "QvScoredRegressor"}
    scored.set_prediction(None)
    assert scored.prediction_name is None and model.prediction_name == "p"


def test_construction_without_a_column(scored):
    scored.set_prediction(None)
    scored.set_prediction_proba(None)
    with pytest.raises(ValueError, match="^prediction_name is not specified and dataset also does not set "
                                         "prediction_name: pass prediction_name="):
        QvScoredRegressor(scored)
    with pytest.raises(ValueError, match="^prediction_proba_name is not specified and dataset also does not set "
                                         "prediction_proba_name: .*set_prediction_proba"):
        QvScoredClassifier(scored)
    absent = QvScoredRegressor(scored, prediction_name="nowhere")
    with pytest.raises(ValueError, match="'nowhere' is not in list"):
        absent.predict(scored.get_X_y_data("main")[0])
    with pytest.raises(ValueError, match=NOT_AVAILABLE):
        absent.predict(np.zeros((2, 2)))


def test_scores_of_a_table_that_mixes_types_come_back_as_numbers_or_are_refused(Data):
    frame = pd.DataFrame({"a": [1.0, 2.0, 3.0], "c": ["x", "y", "x"], "p": [0.5, 1.5, 2.5],
                          "t": ["low", "high", "low"], "y": [1.0, 2.0, 3.0]})
    ds = Data(name="mixed")
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_prediction("p")
    ds.set_inactive_features(["t"])
    X = ds.get_X_y_data("main")[0]
    got = QvScoredRegressor(ds).predict(X)
    assert got.dtype == np.float64 and got.tolist() == [0.5, 1.5, 2.5]
    with pytest.raises(ValueError, match="The score column 't' holds values that are not numbers") as caught:
        QvScoredRegressor(ds, prediction_name="t").predict(X)
    assert isinstance(caught.value.__cause__, ValueError)
