import numpy as np
import pandas as pd
import pytest


@pytest.fixture(scope="module")
def make_data():
    """Builds a small data set on the data set core: `n` rows, features a and
    b (and a categorical c), a target y (numeric, or 0/1 labels), optionally
    a weight column w, split 70/30 unless told otherwise."""
    from quorvel.data.base import DataSetBase

    class Data(DataSetBase):
        def _preprocess_data(self):
            pass

    def make(kind="regression", split=True, weights=False, n=60, name="toy", frame=None):
        rng = np.random.default_rng(0)
        if frame is None:
            frame = pd.DataFrame({"a": rng.normal(size=n), "b": rng.normal(size=n),
                                  "c": rng.choice(["u", "v"], size=n)})
            noise = rng.normal(size=n)
            frame["y"] = (frame.a * 2 + 0.3 * noise if kind == "regression"
                          else (frame.a + 0.8 * noise > 0).astype(int))
            if weights:  # drawn last: the other columns do not depend on it
                frame["w"] = rng.uniform(1, 2, size=n)
        ds = Data(name=name)
        ds.load_dataframe(frame)
        ds.set_target("y")
        if weights:
            ds.set_sample_weight("w")
        if split:
            ds.set_random_split(test_ratio=0.3)
        return ds

    return make


@pytest.fixture(scope="module")
def fit():
    """A scikit-learn model wrapped and fitted on the data set's training
    rows (every row when unsplit); it reads the numerical features a and b."""
    from sklearn.linear_model import LinearRegression, LogisticRegression
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import FunctionTransformer

    from quorvel.models.wrappers.sklearn import QvSKLearnClassifier, QvSKLearnRegressor

    def make(ds, name=None):
        split = "train" if ds.is_splitted() else "main"
        X, y, _ = ds.get_X_y_data(dataset=split)
        numerical = FunctionTransformer(lambda X: np.asarray(X[:, :2], dtype=float))
        if ds.task_type == "Regression":
            model = QvSKLearnRegressor(make_pipeline(numerical, LinearRegression()), name=name)
        else:
            model = QvSKLearnClassifier(make_pipeline(numerical, LogisticRegression()), name=name)
        return model.fit(X, np.ravel(y).astype(float))

    return make


@pytest.fixture
def store(tmp_path, monkeypatch):
    """A temporary MLFLOW_HOME over a real SQLite store, for the data set
    facade and the test suite; the tracking library's process-wide settings
    are restored afterwards."""
    import importlib

    try:
        importlib.import_module("mlflow.store.tracking.sqlalchemy_store")
    except ImportError as e:
        pytest.skip(f"the SQLite tracking store does not load in this environment: {e}")
    import mlflow
    import mlflow.tracking.fluent as fluent

    holders = [importlib.import_module(h) for h in HOLDERS]
    saved = [h.DEFAULT_LOCAL_FILE_AND_ARTIFACT_PATH for h in holders]
    uri = mlflow.get_tracking_uri()
    monkeypatch.setenv("HOME", str(tmp_path / "user"))
    monkeypatch.setenv("MLFLOW_HOME", str(tmp_path / "store"))
    monkeypatch.chdir(tmp_path)
    yield tmp_path / "store"
    for h, value in zip(holders, saved):
        h.DEFAULT_LOCAL_FILE_AND_ARTIFACT_PATH = value
    mlflow.set_tracking_uri(uri)
    fluent._active_experiment_id = None


# The tracking library's modules that hold the default artefact location.
HOLDERS = ["mlflow.store.tracking", "mlflow.store.model_registry", "mlflow.store.tracking.file_store",
           "mlflow.store.model_registry.file_store", "mlflow.tracking._tracking_service.utils"]


class Features:
    """The two facts the perturbation reads of a data set: active feature
    names and their types."""

    def __init__(self, names, types):
        self.feature_names = list(names)
        self.feature_types = list(types)


@pytest.fixture
def features():
    return Features


def data_set(frame, target, *, weights=None, split=None, categorical=(), name="toy"):
    """A data set on the data set core over `frame`: `target` as target,
    optionally `weights` as sample weight, `categorical` columns typed so, and
    a fixed split (`split` = the test rows) when given."""
    from quorvel.data.base import DataSetBase

    class Data(DataSetBase):
        def _preprocess_data(self):
            pass

    ds = Data(name=name)
    ds.load_dataframe(frame)
    for column in categorical:
        ds.set_feature_type(column, "categorical")
    ds.set_target(target)
    if weights is not None:
        ds.set_sample_weight(weights)
    if split is not None:
        test = np.asarray(split)
        train = np.setdiff1d(np.arange(len(frame)), test)
        ds.set_train_idx(train)
        ds.set_test_idx(test)
    return ds


@pytest.fixture
def make_rows():
    """make_rows(n, kind="regression", weights=False, test_rows=None):
    features a, b (numerical) and c (categorical codes 0, 1, 2), target y;
    `test_rows` rows at the end form the test split (None: no split)."""

    def make(n, kind="regression", weights=False, test_rows=None, seed=0, name="toy"):
        rng = np.random.default_rng(seed)
        frame = pd.DataFrame({"a": rng.normal(size=n), "b": rng.gamma(2.0, size=n),
                              "c": rng.integers(0, 3, size=n).astype(float)})
        signal = 2 * frame.a - frame.b + 0.5 * frame.c
        if kind == "regression":
            frame["y"] = signal + (0.2 + 0.3 * np.abs(frame.a)) * rng.normal(size=n)
        else:
            frame["y"] = (signal + rng.logistic(size=n) > 0).astype(int)
        if weights:
            frame["w"] = rng.uniform(0.5, 2.0, size=n)
        split = None if test_rows is None else np.arange(n - test_rows, n)
        return data_set(frame, "y", weights="w" if weights else None, split=split, categorical=["c"], name=name)

    return make


@pytest.fixture
def fit_model():
    """A fitted linear model of the data set's task, trained on "main"."""
    from sklearn.linear_model import LinearRegression, LogisticRegression

    from quorvel.models.wrappers.sklearn import QvSKLearnClassifier, QvSKLearnRegressor

    def fit(ds, name=None):
        X, y, _ = ds.get_X_y_data("main")
        if ds.task_type == "Regression":
            model = QvSKLearnRegressor(LinearRegression(), name=name)
        else:
            model = QvSKLearnClassifier(LogisticRegression(), name=name)
        return model.fit(X, np.ravel(y))

    return fit


class CountingModel:
    """Wraps a model and counts its predictions."""

    def __init__(self, model):
        self.model = model
        self.name = "counting"
        self.calls = 0

    def predict(self, X):
        self.calls += 1
        return self.model.predict(X)

    def predict_proba(self, X):
        self.calls += 1
        return self.model.predict_proba(X)


@pytest.fixture
def counting():
    return CountingModel


@pytest.fixture(autouse=True)
def one_thread_per_library():
    """The quantile regressors, KMeans and the boosters start one thread
    each during these tests: on a shared machine a team of threads per fit
    only waits. The limit ends with each test."""
    from threadpoolctl import threadpool_limits

    with threadpool_limits(limits=1):
        yield


@pytest.fixture(scope="module")
def credit():
    """600 rows of the TaiwanCredit sample with SEX and AGE as protected
    columns (not features), EDUCATION typed categorical, split 60/40, and a
    logistic regression on the standardised features."""
    from sklearn.linear_model import LogisticRegression
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import StandardScaler

    from quorvel.data.base import DataSetBase
    from quorvel.data.utils.loading import load_builtin_data
    from quorvel.models.wrappers.sklearn import QvSKLearnClassifier

    class Data(DataSetBase):
        def _preprocess_data(self):
            pass

    raw = load_builtin_data("TaiwanCredit").iloc[:600].reset_index(drop=True)
    frame = raw[["LIMIT_BAL", "EDUCATION", "PAY_0", "BILL_AMT1", "PAY_AMT1"]].copy()
    frame["y"] = raw["default payment next month"]
    ds = Data(name="credit")
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_feature_type("EDUCATION", "categorical")
    ds.set_protected_data(raw[["SEX", "AGE"]])
    ds.set_random_split(test_ratio=0.4)
    X, y, _ = ds.get_X_y_data(dataset="train")
    model = QvSKLearnClassifier(make_pipeline(StandardScaler(), LogisticRegression()), name="lr")
    model.fit(X, np.ravel(y).astype(float))
    return ds, model


@pytest.fixture
def groups():
    """Two groups of the credit rows: a category pair and an open-ended range pair."""
    return {"Gender": {"feature": "SEX", "protected": 2, "reference": 1},
            "Age": {"feature": "AGE", "protected": {"upper": 30},
                    "reference": {"lower": 30, "lower_inclusive": True}}}


@pytest.fixture(scope="module")
def with_text_column():
    """A copy of a data set with one more column, "note": an inactive
    categorical text ("high" where `column` is above `cut`, else "low"). Its
    split tables hold objects, so a run that needs the table reads it through
    get_data, while X is the same as the plain data set's."""
    from quorvel.data.base import DataSetBase

    class Data(DataSetBase):
        def _preprocess_data(self):
            pass

    def add(ds, column="a", cut=0.0, name="noted"):
        frame = ds.data.copy()
        frame["note"] = np.where(frame[column] > cut, "high", "low")
        texts = Data(name=name)
        texts.load_dataframe(frame)
        texts.set_feature_type("c", "categorical")
        texts.set_feature_type("note", "categorical")
        texts.set_target("y")
        texts.set_train_idx(ds.train_idx)
        texts.set_test_idx(ds.test_idx)
        texts.set_inactive_features(["note"])
        return texts

    return add
