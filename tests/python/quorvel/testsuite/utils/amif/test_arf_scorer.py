"""The arfpy geometry scorer: with a recording stand-in for arfpy's arf
(the eight keywords, the encoding of categories, leaf tables and the
floor), then one real fit that is reproducible and leaves numpy's global
generator alone."""
import sys
import types

import numpy as np
import pandas as pd
import pytest

from quorvel.testsuite.utils.amif.arf_scorer import ARFScorer

FLOOR_TERM = 27.631021115928547  # -ln(1e-12)


@pytest.fixture
def stand_in_arf(monkeypatch, leaf_tree, forest):
    """arfpy.arf.arf replaced by a double that records its keywords and
    encodes like the package: object columns to categories, categories to codes."""
    calls = []

    class Fitted:
        def __init__(self, x, **kw):
            calls.append(dict(kw, x=x))
            x = x.copy()
            self.object_cols = x.dtypes == "object"
            for col in x.columns:
                if self.object_cols[col]:
                    x[col] = x[col].astype("category")
            self.factor_cols = x.dtypes == "category"
            self.levels = {c: x[c].cat.categories for c in x.columns if self.factor_cols[c]}
            for c in self.levels:
                x[c] = x[c].cat.codes
            self.x_real = x
            # Code 0 -> leaf 5, code 1 -> leaf 7, the unseen code -1 -> leaf 9 (held no training row).
            self.clf = forest(leaf_tree(0, {0: 5, 1: 7, -1: 9}))

    package = types.ModuleType("arfpy")
    module = types.ModuleType("arfpy.arf")
    module.arf = Fitted
    package.arf = module
    monkeypatch.setitem(sys.modules, "arfpy", package)
    monkeypatch.setitem(sys.modules, "arfpy.arf", module)
    return calls


def test_scoring_before_fit_is_refused():
    with pytest.raises(RuntimeError, match="^Fit ARFScorer before scoring.$"):
        ARFScorer().score_dataframe(pd.DataFrame({"a": [1.0]}))


def test_stand_in_fit_keywords_leaf_tables_and_unseen_categories(stand_in_arf):
    train = pd.DataFrame({"a": ["p", "p", "p", "q"], "b": [0.1, 0.2, 0.3, 0.4]})
    scorer = ARFScorer()
    assert scorer.fit(train) is scorer
    [call] = stand_in_arf
    assert {k: v for k, v in call.items() if k != "x"} == {
        "num_trees": 30, "max_iters": 10, "delta": 0, "min_node_size": 5, "early_stop": True, "verbose": False,
        "random_state": 0}
    # text reaches arfpy as object columns, which it encodes; an object frame goes as it is
    pd.testing.assert_frame_equal(call["x"], train.astype({"a": object}))
    assert call["x"] is train or train["a"].dtype != object
    assert scorer.leaf_probs_ == {0: {5: 0.75, 7: 0.25}}
    tables = scorer.leaf_probs_
    frame = pd.DataFrame({"a": ["p", "q", "r", None], "b": [0.0] * 4}, dtype=object)
    frame["b"] = frame["b"].astype(float)
    scores = scorer.score_dataframe(frame)
    np.testing.assert_allclose(scores, [0.2876820724517809, 1.3862943611198906, FLOOR_TERM, FLOOR_TERM])
    assert frame["a"].tolist() == ["p", "q", "r", None]  # the caller's frame is left as it was
    scorer.fit(train.iloc[:3])
    assert scorer.leaf_probs_ is tables and tables == {0: {5: 1.0}}  # refilled in place, nothing left over
    np.testing.assert_array_equal(scorer.score_dataframe(train.iloc[:1]), [0.0])


@pytest.mark.filterwarnings("ignore::FutureWarning")  # arfpy's own chained assignments
def test_a_real_fit_is_reproducible_and_leaves_numpys_generator_alone():
    pytest.importorskip("arfpy")
    rng = np.random.default_rng(5)
    frame = pd.DataFrame({"a": rng.normal(size=80), "b": rng.gamma(2.0, size=80),
                          "c": rng.choice(["u", "v", "w"], size=80).astype(object)})
    np.random.seed(11)
    before = np.random.get_state()[1].copy()
    first = ARFScorer(num_trees=10, max_iters=2, random_state=3).fit(frame).score_dataframe(frame)
    second = ARFScorer(num_trees=10, max_iters=2, random_state=3).fit(frame).score_dataframe(frame)
    np.testing.assert_array_equal(np.random.get_state()[1], before)
    np.testing.assert_array_equal(first, second)
    assert first.shape == (80,) and np.all(np.isfinite(first)) and np.all(first >= 0)
    assert np.all(first <= np.log(80) + 1e-12)  # every row reaches a tabled leaf


@pytest.mark.filterwarnings("ignore::FutureWarning")
def test_forests_grown_on_every_core_score_as_on_one():
    pytest.importorskip("arfpy")
    joblib = pytest.importorskip("joblib")
    rng = np.random.default_rng(8)
    frame = pd.DataFrame({"a": rng.normal(size=160), "b": rng.normal(size=160) ** 2})
    frame["c"] = frame.a * frame.b  # a dependence the marginal draws break: the adversarial loop runs
    every = ARFScorer(num_trees=8, max_iters=2, random_state=4).fit(frame)
    with joblib.parallel_config(n_jobs=1):  # the caller's own setting rules
        one = ARFScorer(num_trees=8, max_iters=2, random_state=4).fit(frame)
    np.testing.assert_array_equal(every.score_dataframe(frame), one.score_dataframe(frame))
    assert every.leaf_probs_ == one.leaf_probs_


@pytest.fixture
def in1d_arf(monkeypatch, leaf_tree, forest):
    """An arfpy.arf that prunes with `np.in1d` as arfpy does and records
    what that call answered."""
    answers = []

    class Fitted:
        def __init__(self, x, **kw):
            numpy = sys.modules["arfpy.arf"].np  # the numpy that arfpy's own code reads
            for ar1, ar2, kw_in1d in IN1D_CASES:
                answers.append(numpy.in1d(ar1, ar2, **kw_in1d))
            self.x_real = x
            self.object_cols = self.factor_cols = x.dtypes == "category"
            self.levels = {}
            self.clf = forest(leaf_tree(0))

    package = types.ModuleType("arfpy")
    module = types.ModuleType("arfpy.arf")
    module.np, module.arf, package.arf = np, Fitted, module
    monkeypatch.setitem(sys.modules, "arfpy", package)
    monkeypatch.setitem(sys.modules, "arfpy.arf", module)
    return module, answers


IN1D_CASES = [
    (np.array([3, 1, 4, 1, 5]), np.array([1, 5]), {}),
    (np.array([[3, 1], [4, 9]]), [9, 3], {}),  # flattened, as in1d always answered
    (np.array([3, 1, 4]), np.array([1]), {"invert": True}),
    (np.array([], dtype=int), np.array([1]), {}),
    (np.array([2, 7]), np.array([7, 2]), {"assume_unique": True}),
]
IN1D_ANSWERS = [[False, True, False, True, True], [True, False, False, True], [True, False, True], [], [True, True]]


def test_arfpys_in1d_is_answered_on_every_numpy_and_numpy_is_left_alone(in1d_arf):
    module, answers = in1d_arf
    had_in1d = hasattr(np, "in1d")
    ARFScorer().fit(pd.DataFrame({"a": [0.0, 1.0]}))
    assert [a.tolist() for a in answers] == IN1D_ANSWERS
    assert all(a.ndim == 1 and a.dtype == bool for a in answers)
    assert module.np is np and hasattr(np, "in1d") == had_in1d


def test_arfpys_numpy_is_put_back_when_its_fit_fails(in1d_arf, monkeypatch):
    module, _ = in1d_arf

    def failing(x, **kw):
        sys.modules["arfpy.arf"].np.in1d([1], [1])
        raise RuntimeError("arf failed")

    monkeypatch.setattr(module, "arf", failing)
    with pytest.raises(RuntimeError, match="arf failed"):
        ARFScorer().fit(pd.DataFrame({"a": [0.0, 1.0]}))
    assert module.np is np
