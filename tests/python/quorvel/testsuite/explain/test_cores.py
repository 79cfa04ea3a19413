"""The explanations spread their independent model calls over the cores
joblib's parallel_config allows (every core by default), a model that
predicts on several threads by itself taking its share, and give the same
result whatever the count."""
import threading
import time

import joblib
import numpy as np
import pandas as pd
import pytest
from joblib import parallel_config
from sklearn.base import BaseEstimator, RegressorMixin

from quorvel.testsuite.explain.ale import ALEExplainer
from quorvel.testsuite.explain.hstatistic import HStatistics
from quorvel.testsuite.explain.pdp import PDPExplainer
from quorvel.testsuite.explain.pfi import PFIExplainer


class Tracked(RegressorMixin, BaseEstimator):
    """f = 2a + sin(3b) + a c - d, noting the threads of its calls and the
    most calls in progress at once; each call sleeps a little (without the
    GIL) so that the calls of a pool overlap."""

    name = "tracked"

    def __init__(self, n_jobs=1):
        self.n_jobs = n_jobs

    def fit(self, X, y=None):
        self.fitted_ = True
        self.threads_, self.running_, self.most_running_ = set(), 0, 0
        self.lock_ = threading.Lock()
        return self

    def predict(self, X):
        with self.lock_:
            self.threads_.add(threading.get_ident())
            self.running_ += 1
            self.most_running_ = max(self.most_running_, self.running_)
        time.sleep(0.01)
        X = np.asarray(X, dtype=float)
        with self.lock_:
            self.running_ -= 1
        return 2 * X[:, 0] + np.sin(3 * X[:, 1]) + X[:, 0] * X[:, 2] - X[:, 3]


@pytest.fixture(scope="module")
def ds(make_data):
    rng = np.random.default_rng(3)
    columns = {name: rng.uniform(-1, 1, size=160) for name in "abcd"}
    return make_data(columns=columns, target=lambda f: 2 * f.a + np.sin(3 * f.b) + f.a * f.c - f.d)


ANALYSES = {
    "pfi": lambda ds, m: PFIExplainer(ds, m).run(n_repeats=3),
    "pdp batch": lambda ds, m: PDPExplainer(ds, m).run(features=None, grid_resolution=5, response_method="auto"),
    "pdp pair": lambda ds, m: PDPExplainer(ds, m).run(features=("a", "c"), grid_resolution=5,
                                                      response_method="auto"),
    "pdp one": lambda ds, m: PDPExplainer(ds, m).run(features="b", grid_resolution=5, response_method="auto"),
    "ale batch": lambda ds, m: ALEExplainer(ds, m).run(features=None, grid_resolution=5),
    "ale one": lambda ds, m: ALEExplainer(ds, m).run(features="a", grid_resolution=5),
    "ale pair": lambda ds, m: ALEExplainer(ds, m).run(features=("a", "b"), grid_resolution=4),
    "hstatistic": lambda ds, m: HStatistics(ds, m).run(grid_resolution=4),
}


def same(a, b):
    """Equal to the last bit, NaN equal to NaN, through dicts, lists, arrays and frames."""
    if isinstance(a, pd.DataFrame):
        pd.testing.assert_frame_equal(a, b, check_exact=True)
    elif isinstance(a, dict):
        assert list(a) == list(b)
        for key in a:
            same(a[key], b[key])
    elif isinstance(a, (list, tuple)):
        assert type(a) is type(b) and len(a) == len(b)
        for x, y in zip(a, b):
            same(x, y)
    elif isinstance(a, np.ndarray):
        assert a.dtype == b.dtype and a.shape == b.shape
        assert np.array_equal(a, b, equal_nan=a.dtype.kind in "fc")
    elif isinstance(a, float) and np.isnan(a):
        assert np.isnan(b)
    else:
        assert a == b


def run_with(n_jobs, analysis, ds, model):
    model.fit(None)
    with parallel_config(n_jobs=n_jobs):
        return ANALYSES[analysis](ds, model), model.most_running_


@pytest.mark.parametrize("analysis", list(ANALYSES))
def test_one_or_two_jobs_give_the_same_result(ds, analysis):
    model = Tracked()
    one, at_once_one = run_with(1, analysis, ds, model)
    two, at_once_two = run_with(2, analysis, ds, model)
    assert model.threads_ != {threading.get_ident()}
    assert (at_once_one, at_once_two) == (1, 2)
    for field in ("value", "table", "options"):
        same(getattr(one, field), getattr(two, field))


@pytest.mark.parametrize("model_jobs, budget, at_once", [(1, 2, 2), (1, 3, 3), (2, 4, 2), (2, 2, 1), (-1, 2, 1),
                                                         (None, 2, 1)])
def test_a_model_on_its_own_threads_takes_its_share_of_the_cores(ds, model_jobs, budget, at_once):
    """n_jobs None outside scikit-learn (the boosting libraries) means every core."""
    _, most = run_with(budget, "pfi", ds, Tracked(n_jobs=model_jobs))
    assert most == at_once


def test_every_core_by_default(ds):
    model = Tracked().fit(None)
    ALEExplainer(ds, model).run(features=None, grid_resolution=5)
    assert model.most_running_ > 1 or joblib.cpu_count() == 1


def test_a_budget_of_no_core_is_refused(ds):
    with parallel_config(n_jobs=0), pytest.raises(ValueError, match=r"n_jobs=0 .*-1 for every core"):
        PFIExplainer(ds, Tracked().fit(None)).run(n_repeats=2)


class Counted(Tracked):
    """Numbers its calls in the order they start, whichever thread makes them."""

    def call_number(self):
        with self.lock_:
            self.calls_ = getattr(self, "calls_", 0) + 1
            return self.calls_


class Failing(Counted):
    """Its second call fails."""

    def predict(self, X):
        if self.call_number() == 2:
            raise ArithmeticError("no second prediction")
        return super().predict(X)


@pytest.mark.parametrize("analysis", ["pdp one", "pdp batch", "ale one"])
def test_a_failing_call_reaches_the_caller_after_the_others(ds, analysis):
    model = Failing().fit(None)
    with parallel_config(n_jobs=2), pytest.raises(Exception) as raised:
        ANALYSES[analysis](ds, model)
    error = raised.value
    while not isinstance(error, ArithmeticError) and error.__cause__ is not None:
        error = error.__cause__
    assert isinstance(error, ArithmeticError) and "no second" in str(error)
    assert model.running_ == 0  # every call done before the error came back


class Interrupted(Counted):
    """Its first call fails slowly; a call made while it sleeps is interrupted."""

    def predict(self, X):
        if self.call_number() == 1:
            time.sleep(0.3)
            raise ArithmeticError("no first prediction")
        raise KeyboardInterrupt


@pytest.mark.parametrize("analysis", ["pdp one", "ale one"])
def test_an_interruption_in_any_call_wins_over_an_earlier_calls_failure(ds, analysis):
    model = Interrupted().fit(None)
    with parallel_config(n_jobs=2), pytest.raises(KeyboardInterrupt):
        ANALYSES[analysis](ds, model)
