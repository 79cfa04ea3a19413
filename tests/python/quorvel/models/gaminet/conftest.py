import sys
import types

import numpy as np
import pytest
import torch
from sklearn.base import ClassifierMixin, RegressorMixin

from quorvel.models.base import ModelBaseClassifier, ModelBaseRegressor
from quorvel.models.gaminet.base import GAMINet


@pytest.fixture(autouse=True)
def one_torch_thread():
    """The networks here are tiny: one thread avoids oversubscribing a shared machine."""
    before = torch.get_num_threads()
    torch.set_num_threads(1)
    yield
    torch.set_num_threads(before)


# ---- the GAMI-Net engine, driven through test-only estimators ----

SCREENER = "quorvel.models.gaminet.interaction_screening._measure_interactions"

SMALL = dict(
    subnet_size_main_effect=(4,),
    subnet_size_interaction=(4, 4),
    max_epochs=(2, 2, 2),
    batch_size=64,
    batch_size_inference=10000,
    mlp_sample_size=50,
    mono_sample_size=20,
    warm_start=False,
    n_jobs=1,
    device="cpu",
)


class _Teachers:
    """Teachers with known answers: sin of each column, the product of each pair."""

    main_intercept = 0.5
    pair_intercept = 0.25

    def _build_teacher_main_effect(self):
        curves = [lambda x, j=j: np.sin(x[:, j]) for j in range(self.n_features_in_)]
        return curves, self.main_intercept

    def _build_teacher_interaction(self):
        surfaces = [lambda x, a=a, b=b: x[:, a] * x[:, b] for a, b in self.interaction_list_]
        return surfaces, self.pair_intercept

    # The warm starts distil with the engine's defaults (up to 1000 epochs);
    # a few epochs keep the fits of these tests short.
    distil_epochs = 5

    def _fit_individual_subnet(self, x, y, subnet, idx, loss_fn, max_epochs=None, **settings):
        epochs = self.distil_epochs if max_epochs is None else max_epochs
        return GAMINet._fit_individual_subnet(self, x, y, subnet, idx, loss_fn, max_epochs=epochs, **settings)


class RecordingScreener:
    """Stands in for measure_interactions: records each call and answers every
    candidate with the strength the test planted (0 for the rest)."""

    def __init__(self, strengths=None):
        self.strengths = dict(strengths or {})
        self.calls = []

    def measure_interactions(self, X, y, **kwargs):
        self.calls.append(dict(X=X, y=y, **kwargs))
        items = [(pair, self.strengths.get(tuple(pair), 0.0)) for pair in kwargs["interactions"]]
        return sorted(items, key=lambda item: -item[1])

    def install(self, monkeypatch):
        module = types.ModuleType(SCREENER)
        module.measure_interactions = self.measure_interactions
        monkeypatch.setitem(sys.modules, SCREENER, module)
        return self


def regression_data(n=200, p=3, seed=0):
    rng = np.random.RandomState(seed)
    X = rng.uniform(-1, 1, size=(n, p))
    y = X[:, 0] + 0.5 * X[:, 1 % p] * X[:, p - 1] + 0.05 * rng.normal(size=n)
    return X, y


class Regressor(RegressorMixin, _Teachers, GAMINet, ModelBaseRegressor):
    def __init__(self, **settings):
        GAMINet.__init__(self, torch.nn.MSELoss(reduction="none"), **{**SMALL, **settings})

    def fit(self, X, y, sample_weight=None):
        return self._guarded_fit(X, y, sample_weight)


class Classifier(ClassifierMixin, _Teachers, GAMINet, ModelBaseClassifier):
    def __init__(self, **settings):
        GAMINet.__init__(self, torch.nn.BCEWithLogitsLoss(reduction="none"), **{**SMALL, **settings})

    def fit(self, X, y, sample_weight=None):
        return self._guarded_fit(X, y, sample_weight, stratified=True)


@pytest.fixture
def engine():
    """The test-only estimators and the data maker."""
    return types.SimpleNamespace(Regressor=Regressor, Classifier=Classifier, data=regression_data)


@pytest.fixture
def screener(monkeypatch):
    """A recording screener installed under the screening module's name."""
    return RecordingScreener().install(monkeypatch)
