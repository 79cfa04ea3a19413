import numpy as np
import pytest

N = 30
NAMES = ["a", "b", "c", "d"]
TYPES = ["numerical", "numerical", "categorical", "numerical"]
CODES = np.array([0.0, 1.0, 5.0])          # the categories of c: not equidistant


class Data:
    """A data set double with what the interpreter reads. Its splits hold
    (X, y, weights); an unknown split gives None, as the landed get_X_y_data
    does."""

    def __init__(self, splits, task_type="Regression", names=NAMES, types=TYPES):
        self.name, self.task_type, self.splits = "toy", task_type, splits
        self.feature_names, self.feature_types, self.n_features = list(names), list(types), len(names)

    def get_X_y_data(self, dataset="main"):
        return self.splits.get(dataset)


def table(rng, n=N):
    return np.c_[rng.randn(n), rng.randn(n), rng.choice(CODES, n), rng.randn(n)]


@pytest.fixture
def data():
    """The "test" and "train" splits differ, so a test reading the wrong split fails."""
    rng = np.random.RandomState(3)
    test, train = table(rng), table(rng) + 5.0
    return Data({"test": (test, rng.randn(N), None), "train": (train, rng.randn(N), None),
                 "main": (np.r_[train, test], rng.randn(2 * N), None)})


# effect functions over the columns of X, keyed by the ascending positions
EFFECTS = {
    (0,): lambda X: 2.0 * X[:, 0],
    (1,): lambda X: X[:, 1] ** 2,
    (2,): lambda X: np.where(X[:, 2] == 5.0, 1.0, -0.5),
    (3,): lambda X: 3.0 * X[:, 3],
    (0, 1): lambda X: X[:, 0] * X[:, 1],
    (1, 2): lambda X: X[:, 1] * X[:, 2],
}


class EffectsModel:
    """A hand-made additive model: main effects of a, b, c (none of d),
    interactions "a & b" and "b & c", and a 3-way entry whose prediction
    fails, so reading it anywhere shows. predict_effect takes the three
    fidx forms (the stored list, an int, a list of two) and records each."""

    name = "fx"

    def __init__(self, effects=None, intercept=0.25, classifier=False):
        self.quorvel_effects_ = effects if effects is not None else {
            "main_effect": {"a": {"fidx": [0]}, "b": {"fidx": [1]}, "c": {"fidx": [2]}},
            "interaction": {"a & b": {"fidx": [0, 1]}, "b & c": {"fidx": [1, 2]}},
            "3_way_interaction": {"a & b & c": {"fidx": [0, 1, 2]}},
        }
        self.quorvel_intercept_, self.classifier, self.calls = intercept, classifier, []

    def predict_effect(self, fidx, X):
        self.calls.append(fidx)
        key = (fidx,) if isinstance(fidx, (int, np.integer)) else tuple(fidx)
        return EFFECTS[key](np.asarray(X, dtype=float))

    def raw(self, X):
        X = np.asarray(X, dtype=float)
        out = np.full(len(X), float(np.ravel(self.quorvel_intercept_)[0]))
        for kind in ("main_effect", "interaction"):
            for item in self.quorvel_effects_.get(kind, {}).values():
                out += EFFECTS[tuple(item["fidx"])](X)
        return out

    def predict(self, X):
        return self.raw(X)

    def predict_proba(self, X):
        p = 1 / (1 + np.exp(-self.raw(X)))
        return np.c_[1 - p, p]


@pytest.fixture
def model():
    return EffectsModel()


@pytest.fixture
def interpreter(data, model):
    from quorvel.testsuite.interpret.fanova.base import InterpretFANOVA
    return InterpretFANOVA(dataset=data, model=model)


@pytest.fixture
def record(monkeypatch):
    """record("heatmapplot", "heatmap") wraps that chart builder: each call's
    keywords are appended to the returned list, then the real builder runs."""
    import importlib

    def wrap(module, name):
        target = importlib.import_module(f"vistrel.plot.charts.{module}")
        real, calls = getattr(target, name), []

        def recording(**kwargs):
            calls.append(kwargs)
            return real(**kwargs)

        monkeypatch.setattr(target, name, recording)
        return calls

    return wrap


def title(options):
    """The title text of a rendered option document."""
    entry = options["title"]
    return (entry[0] if isinstance(entry, list) else entry)["text"]


@pytest.fixture
def doubles():
    """The doubles and constants above, for tests that build their own."""
    import types
    return types.SimpleNamespace(Data=Data, EffectsModel=EffectsModel, EFFECTS=EFFECTS, NAMES=NAMES, CODES=CODES,
                                 title=title)
