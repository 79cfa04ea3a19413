"""The model zoo: its experiment, the model mapping, training, run logs and
the leaderboard, on a small split data set and a stand-in metric layer."""
import re
import time

import mlflow
import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LogisticRegression, Ridge
from sklearn.tree import DecisionTreeRegressor

import quorvel
from quorvel.exceptions import DatasetNotSplitted, ModelNotSupported
from quorvel.models.local_model_zoo import LocalModelZoo
from quorvel.models.wrappers.arbitrary import QvRegressor
from quorvel.models.wrappers.sklearn import QvSKLearnClassifier, QvSKLearnRegressor

REGRESSION_KEYS = ["start_time", "end_time", "Duration", "train MSE", "test MSE", "train MAE", "test MAE",
                   "train R2", "test R2"]
CLASSIFICATION_KEYS = ["start_time", "end_time", "Duration"] + [
    f"{split} {metric}" for metric in ["AUC", "ACC", "F1", "LogLoss", "Precision", "Recall", "Brier"]
    for split in ("train", "test")]


@pytest.fixture
def scorer(monkeypatch):
    """The real metric layer, watched: records each lookup as (model, metric)
    and each scoring call as ("score", metric, shape of y, weights)."""
    from quorvel.testsuite.utils import metric_utils

    calls = []
    real = metric_utils.get_scorer_funcs

    def get_scorer_funcs(estimator, score_name):
        calls.append((estimator, score_name))
        sign, score, predict = real(estimator, score_name)

        def watched(y, prediction, sample_weight):
            calls.append(("score", score_name, np.shape(y), sample_weight))
            return score(y, prediction, sample_weight)

        return sign, watched, predict

    monkeypatch.setattr(metric_utils, "get_scorer_funcs", get_scorer_funcs)
    return calls


@pytest.fixture
def zoo(store, scorer, make_data):
    return LocalModelZoo(make_data(), experiment_name="zoo")


def fixed(predict):
    """A function model whose training does nothing."""
    return QvRegressor(predict, fit_function=lambda X, y, w: None)


class FitSpy(QvRegressor):
    """Records the arguments of fit."""

    def fit(self, X, y, sample_weight=None):
        self.seen = (X, y, sample_weight)
        self.is_fitted_ = True  # as the wrapper's own fit marks it
        return self


# ---- construction and the experiment ----

def test_experiment_binding(store, make_data):
    data = make_data()
    first = LocalModelZoo(data, name="named")
    assert first.experiment_name == "named" and first.mlflow_tag == "quorvel_model"
    assert mlflow.get_tracking_uri() == f"sqlite:///{store}/quorvel.db"
    experiment = first.mlflow_client.get_experiment(first.experiment_id)
    assert experiment.name == "named" and experiment.tags["register_purpose"] == "True"
    assert mlflow.tracking.fluent._active_experiment_id is None

    again = LocalModelZoo(data, None, "ignored", 7, "named")
    assert again.experiment_id == first.experiment_id and again.random_state == 7
    assert mlflow.tracking.fluent._active_experiment_id == first.experiment_id

    fresh = [LocalModelZoo(data).experiment_name for _ in range(2)]
    assert all(re.fullmatch(r"modelzoo-[0-9a-f]{8}", n) for n in fresh) and fresh[0] != fresh[1]
    assert quorvel.ModelZoo is LocalModelZoo and "ModelZoo" in quorvel.__all__


def test_models_given_to_the_constructor(store, scorer, make_data):
    class Bare:
        """No ModelBase: held without complaint and trained like any model."""

        def fit(self, X, y, sample_weight=None):
            return self

        def predict(self, X):
            return np.zeros(len(X))

    held = {"bare": Bare()}
    zoo = LocalModelZoo(make_data(), models=held)
    assert zoo.models is held and zoo.dataset.name == "toy" and zoo.list_model_names() == ["bare"]
    assert zoo.leaderboard().empty
    zoo.train("bare")
    assert list(zoo.leaderboard().index) == ["bare"]


# ---- the model mapping ----

def test_adding_and_getting(zoo):
    ridge = QvSKLearnRegressor(Ridge(), name="ridge")
    zoo.add_model(ridge)
    zoo.add_model(QvRegressor(lambda X: X[:, 0]), name="first")
    assert zoo.list_model_names() == ["ridge", "first"] and zoo.get_model("ridge") is ridge
    names = zoo.list_model_names()
    names.append("x")
    assert zoo.list_model_names() == ["ridge", "first"]
    with pytest.raises(NameError, match=r"^Model name ridge exists, please provide a new name\.$"):
        zoo.add_model(ridge)
    with pytest.raises(NameError, match="Model name ridge exists"):
        zoo.add_model(Ridge(), name="ridge")  # the name test comes before the model check
    other = QvSKLearnRegressor(Ridge())
    zoo.add_model(other, name="ridge", replace=True)
    assert zoo.list_model_names() == ["ridge", "first"] and zoo.get_model("ridge") is other
    with pytest.raises(ValueError, match=r"^Model nope not found$"):
        zoo.get_model("nope")
    with pytest.raises(AttributeError):
        zoo.add_model(object())
    with pytest.raises(ValueError, match=r"^LocalModelZoo\.add_model: name is None and the model's own name is "):
        zoo.add_model(QvSKLearnRegressor(Ridge(), name=""))  # no model is kept under ''
    assert zoo.list_model_names() == ["ridge", "first"]


@pytest.mark.parametrize("kind, factories", [
    ("regression", "quorvel_sklearn_regressor or quorvel_arbitrary_regressor"),
    ("classification", "quorvel_sklearn_classifier or quorvel_arbitrary_classifier"),
    ("other", "quorvel_sklearn_regressor, quorvel_arbitrary_regressor, quorvel_sklearn_classifier or "
              "quorvel_arbitrary_classifier"),
])
def test_unwrapped_models_are_refused(store, make_data, kind, factories):
    data = make_data("classification" if kind == "classification" else "regression")
    if kind == "other":
        data.meta_info.set_task_type("Ranking")  # the data set refuses it; its meta information stores it
    zoo = LocalModelZoo(data)
    message = "Model not supported. Make sure to wrap your model using quorvel.models.wrappers.api." + factories
    with pytest.raises(ModelNotSupported) as info:
        zoo.add_model(Ridge(), name="r", replace=True)
    assert str(info.value) == message and zoo.list_model_names() == []


# ---- training and the leaderboard ----

def test_run_logs(zoo, scorer):
    spy = FitSpy(lambda X: X[:, 0] * 2, fit_function=len)
    zoo.add_model(spy, name="spy")
    before = time.time()
    zoo.train("spy")
    X_train, y_train, w = zoo.dataset.get_X_y_data("train")
    X_seen, y_seen, w_seen = spy.seen
    # the data set's n x 1 y goes to fit flat, as scikit-learn's estimators take one target
    assert y_train.shape == (len(X_train), 1) and y_seen.shape == (len(X_train),)
    assert np.array_equal(X_seen, X_train) and np.array_equal(y_seen, np.ravel(y_train)) and w_seen is None
    log = zoo.run_logs["spy"]
    assert list(log) == REGRESSION_KEYS
    assert re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d", log["start_time"])
    assert time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(int(before))) <= log["start_time"] <= log["end_time"]
    assert isinstance(log["Duration"], float) and log["Duration"] >= 0
    X_test, y_test, _ = zoo.dataset.get_X_y_data("test")
    assert log["test MSE"] == pytest.approx(np.mean((np.ravel(y_test) - X_test[:, 0] * 2) ** 2))
    lookups = [c[1] for c in scorer if c[0] is spy]
    scores = [(c[1], c[2][0]) for c in scorer if c[0] == "score"]
    assert lookups == ["MSE", "MAE", "R2"]
    assert scores == [(m, n) for m in ["MSE", "MAE", "R2"] for n in (len(y_train), len(y_test))]


def test_classification_run_log(store, scorer, make_data):
    zoo = LocalModelZoo(make_data("classification", weights=True))
    zoo.add_model(QvSKLearnClassifier(LogisticRegression()), name="lr")
    zoo.train("lr")
    assert list(zoo.run_logs["lr"]) == CLASSIFICATION_KEYS
    train_w, test_w = zoo.dataset.get_X_y_data("train")[2], zoo.dataset.get_X_y_data("test")[2]
    given = [c[3] for c in scorer if c[0] == "score"]
    assert len(given) == 14
    assert all(np.array_equal(w, train_w if i % 2 == 0 else test_w) for i, w in enumerate(given))


def test_leaderboard(zoo):
    assert zoo.leaderboard().empty
    with pytest.raises(KeyError):
        zoo.leaderboard(order_by="test MSE")
    zoo.add_model(QvSKLearnRegressor(Ridge()), name="ridge")
    zoo.add_model(fixed(lambda X: np.full(len(X), np.nan)), name="nan")
    zoo.add_model(fixed(lambda X: np.zeros(len(X))), name="zero")
    zoo.add_model(QvSKLearnRegressor(DecisionTreeRegressor(max_depth=1)), name="stump")
    zoo.train_all(silent=True)
    board = zoo.leaderboard()
    assert list(board.index) == ["ridge", "nan", "zero", "stump"] and list(board.columns) == REGRESSION_KEYS
    with pytest.raises(KeyError, match="order_by takes None or a column of the leaderboard: 'start_time'"):
        zoo.leaderboard(order_by="no such column")
    mse = {name: board.loc[name, "test MSE"] for name in board.index}
    assert np.isnan(mse["nan"])
    assert list(zoo.leaderboard("test MSE").index) == sorted(["ridge", "zero", "stump"], key=mse.get)[::-1] + ["nan"]
    assert list(zoo.leaderboard("test MSE", ascending=True).index) == sorted(["ridge", "zero", "stump"],
                                                                              key=mse.get) + ["nan"]
    assert zoo.leaderboard("test MSE", ascending=True).index[0] == "ridge"
    board.loc["ridge", "test MSE"] = -1
    assert zoo.run_logs["ridge"]["test MSE"] != -1
    with pytest.raises(KeyError):
        zoo.leaderboard(order_by="test AUC")


def test_retraining_and_replacing(zoo):
    zoo.add_model(fixed(lambda X: X[:, 0]), name="a")
    zoo.add_model(fixed(lambda X: X[:, 1]), name="b")
    zoo.train_all(silent=True)
    old = zoo.run_logs["a"]
    zoo.add_model(fixed(lambda X: X[:, 0] * 2), name="a", replace=True)
    assert zoo.run_logs["a"] is old and list(zoo.leaderboard().index) == ["a", "b"]
    zoo.train("a")
    assert zoo.run_logs["a"] is not old and list(zoo.leaderboard().index) == ["a", "b"]
    assert zoo.run_logs["a"]["test MSE"] != old["test MSE"]


def test_train_all_progress_and_failures(zoo, capsys):
    zoo.train_all()
    assert "0it" in capsys.readouterr().err  # an empty bar
    zoo.add_model(fixed(lambda X: X[:, 0]), name="good")
    zoo.add_model(QvRegressor(lambda X: X[:, 0], fit_function=lambda *a: 1 / 0), name="bad")
    zoo.add_model(fixed(lambda X: X[:, 1]), name="later")
    with pytest.raises(ZeroDivisionError):
        zoo.train_all()
    assert "1/3" in capsys.readouterr().err
    assert list(zoo.run_logs) == ["good"]


def test_training_errors(store, scorer, make_data):
    unsplit = LocalModelZoo(make_data(split=False))
    spy = FitSpy(lambda X: X[:, 0])
    unsplit.add_model(spy, name="spy")
    with pytest.raises(ValueError, match="^Model nope not found$"):
        unsplit.train("nope")
    with pytest.raises(DatasetNotSplitted, match="not split into train and test rows"):
        unsplit.train("spy")
    assert not hasattr(spy, "seen") and unsplit.run_logs == {}

    data = make_data()
    data.meta_info.set_task_type("Ranking")  # the data set refuses it; its meta information stores it
    other = LocalModelZoo(data, models={"spy": spy})
    with pytest.raises(ValueError, match=r"task type is 'Ranking'.*set_target"):
        other.train("spy")
    assert not hasattr(spy, "seen") and scorer == []

    failing = LocalModelZoo(make_data(kind="classification"), models={"noproba": QvSKLearnClassifier(Ridge())})
    failing.dataset.set_task_type("Classification")
    with pytest.raises(AttributeError):
        failing.train("noproba")  # the first probability metric needs predict_proba
    assert failing.run_logs == {}


def test_trains_on_the_data_set_facade(store, scorer):
    ds = quorvel.DataSet("facade")
    ds.load_dataframe(pd.DataFrame({"a": np.arange(20.0), "b": np.arange(20.0) % 3, "y": 2 * np.arange(20.0)}))
    ds.set_random_split(test_ratio=0.25)
    zoo = quorvel.ModelZoo(ds, experiment_name="facade")
    zoo.add_model(QvSKLearnRegressor(Ridge(alpha=1e-6)), name="ridge")
    zoo.train_all(silent=True)
    assert zoo.leaderboard().loc["ridge", "test MSE"] == pytest.approx(0.0, abs=1e-6)


def test_a_score_column_model_is_scored_as_it_is(store):
    """Training a model without fit scores it unchanged: its run log holds
    the figures of a fitted model whose predictions its column holds."""
    from quorvel.models import QvScoredRegressor

    rng = np.random.default_rng(1)
    frame = pd.DataFrame({"a": rng.normal(size=40), "b": rng.normal(size=40)})
    frame["y"] = 3 * frame.a + rng.normal(size=40)
    tree = QvSKLearnRegressor(DecisionTreeRegressor(max_depth=3, random_state=0))
    tree.fit(frame[["a", "b"]].to_numpy()[:25], frame.y.to_numpy()[:25])
    frame["p"] = tree.predict(frame[["a", "b"]].to_numpy())
    ds = quorvel.DataSet("scored-zoo")
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_prediction("p")
    ds.set_random_split(test_ratio=0.3, random_state=0)
    zoo = quorvel.ModelZoo(ds, experiment_name="scored-zoo")
    zoo.add_model(QvScoredRegressor(ds), name="scored")
    zoo.add_model(tree, name="tree")
    zoo.train("scored")
    board = zoo.leaderboard()
    for metric in ("MSE", "MAE", "R2"):
        for split in ("train", "test"):
            X, y, _ = ds.get_X_y_data(split)
            want = {"MSE": lambda: np.mean((y.ravel() - tree.predict(X)) ** 2),
                    "MAE": lambda: np.mean(np.abs(y.ravel() - tree.predict(X))),
                    "R2": lambda: 1 - np.sum((y.ravel() - tree.predict(X)) ** 2) / np.sum((y - y.mean()) ** 2)}
            assert board.loc["scored", f"{split} {metric}"] == pytest.approx(want[metric](), rel=1e-9)
