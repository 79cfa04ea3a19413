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
