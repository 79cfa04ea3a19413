"""The neural-tree reader: leaf records from the network's values (split-less
members included), raw pairwise interactions grouped by split feature, the
ridge purification against scikit-learn's RidgeCV on the same sample, the
evaluation of every item form, and the effects against the network output."""
import types

import numpy as np
import pytest
import torch
from scipy.special import expit
from sklearn.linear_model import RidgeCV

from quorvel.models.glmtree.neural_tree import QvNeuralTreeClassifier, QvNeuralTreeRegressor
from quorvel.testsuite.interpret.fanova.tree_linear.extractor.neural_tree import InterpretNeuralTree
from quorvel.testsuite.interpret.fanova.tree_linear.utils import create_basis

INF = np.inf
SPLIT = {1: {"is_leaf": False, "left_child_id": 3, "right_child_id": 2}, 2: {"is_leaf": True}, 3: {"is_leaf": True}}
SPLITLESS = {1: {"is_leaf": True}}


class Network:
    """What the reader reads of a fitted neural tree, as tensors that track
    gradients. Member k splits feature s[k] at t[k]; its right leaf is
    column 2k of w, its left leaf column 2k + 1."""

    def __init__(self, w, b, t, lr, s, trees, temperature=0.05):
        param = lambda v: torch.nn.Parameter(torch.tensor(np.asarray(v, np.float32)))
        self.net_ = types.SimpleNamespace(w=param(w), b=param(b), split_threshold=param(t),
                                          output_layer=types.SimpleNamespace(weight=param([lr])))
        self.split_feature_indice_list_ = list(s)
        # The fitted stage-one booster is estimator_ (estimator stays the parameter).
        self.estimator = self.estimator_ = types.SimpleNamespace(
            estimators_=[types.SimpleNamespace(tree_=dict(tree)) for tree in trees])
        self.nn_temperature = temperature

    def output(self, X):
        """The blended output of every member, without clipping, in double precision."""
        w, b = (v.detach().numpy().astype(float) for v in (self.net_.w, self.net_.b))
        t = self.net_.split_threshold.detach().numpy().astype(float)
        lr = self.net_.output_layer.weight.detach().numpy().astype(float).ravel()
        out = np.zeros(len(X))
        for k, s in enumerate(self.split_feature_indice_list_):
            right = expit((X[:, s] - t[k]) / self.nn_temperature)
            out += lr[k] * (right * (X @ w[:, 2 * k] + b[2 * k]) + (1 - right) * (X @ w[:, 2 * k + 1] + b[2 * k + 1]))
        return out


def network(p=3, splits=(0, 2, 0), splitless=(), seed=0, temperature=0.05):
    """Members splitting the given features; those listed in `splitless` had no
    stage-1 split (feature 0, threshold at its start) but moved leaves apart."""
    rng = np.random.default_rng(seed)
    m = len(splits)
    s = [0 if k in splitless else f for k, f in enumerate(splits)]
    t = rng.uniform(-0.5, 0.5, m)
    return Network(rng.normal(size=(p, 2 * m)), rng.normal(size=2 * m), t, rng.uniform(0.3, 1.0, m), s,
                   [SPLITLESS if k in splitless else SPLIT for k in range(m)], temperature)


def inputs(n=200, p=3, seed=1):
    return np.random.default_rng(seed).uniform(-1, 1, size=(n, p))


def reader(model, p=3, purification=True, names=None, types_=None, **kw):
    names = names or [f"x{i}" for i in range(p)]
    return InterpretNeuralTree(model, names, types_ or ["numerical"] * p, purification=purification, **kw)


# ---- flattening ----

def test_defaults_and_the_leaf_records_carry_the_network_values():
    model = network()
    dec = InterpretNeuralTree(model, ["a", "b", "c"], ["numerical"] * 3)
    assert dec.purification is True and dec.sample_size == 10000
    dec.purification = False
    dec.fit(inputs())
    w = model.net_.w.detach().numpy().astype(float)
    b = model.net_.b.detach().numpy().astype(float)
    t = model.net_.split_threshold.detach().numpy()
    lr = model.net_.output_layer.weight.detach().numpy().astype(float).ravel()
    assert len(dec.leaf_nodes_) == 6 and dec.intercept_ == 0
    for k, s in enumerate([0, 2, 0]):
        left, right = dec.leaf_nodes_[2 * k], dec.leaf_nodes_[2 * k + 1]
        assert left["splits"] == {f"f{s}": {"upper": float(t[k]), "lower": -INF}}
        assert list(left["splits"][f"f{s}"]) == ["upper", "lower"]
        assert right["splits"] == {f"f{s}": {"lower": float(t[k]), "upper": INF}}
        np.testing.assert_array_equal(left["coef"], lr[k] * w[:, 2 * k + 1])
        np.testing.assert_array_equal(right["coef"], lr[k] * w[:, 2 * k])
        np.testing.assert_array_equal(left["intercept"], [lr[k] * b[2 * k + 1]])
        np.testing.assert_array_equal(right["intercept"], [lr[k] * b[2 * k]])


def test_a_zero_output_weight_keeps_the_bounds_and_changes_only_its_member():
    model = network()
    model.net_.output_layer.weight.data[0, 1] = 0.0
    dec = reader(model, purification=False)
    dec.fit(inputs())
    zero = dec.leaf_nodes_[2:4]
    assert all(not r["coef"].any() and not r["intercept"].any() for r in zero)
    assert [list(r["splits"]) for r in zero] == [["f2"], ["f2"]]
    assert dec.leaf_nodes_[0]["coef"].any() and dec.leaf_nodes_[4]["coef"].any()


def test_a_splitless_member_is_read_as_the_soft_split_the_network_computes():
    model = network(splits=(1, 2), splitless=(0,))
    X = inputs()
    dec = reader(model, purification=False)
    dec.fit(X)
    assert [list(r["splits"]) for r in dec.leaf_nodes_] == [["f0"], ["f0"], ["f2"], ["f2"]]
    np.testing.assert_allclose(dec._predict_raw_effects(X), model.output(X), atol=1e-12)


@pytest.mark.parametrize("width, tree, error", [
    (4, SPLIT, "X has 4 columns but the network was built for 3"),
    (3, {1: {"is_leaf": False, "left_child_id": 3, "right_child_id": 2}, 2: {"is_leaf": True},
         3: {"is_leaf": False}, 4: {"is_leaf": True}, 5: {"is_leaf": True}}, "has 5 nodes"),
])
def test_refused_before_any_walk(width, tree, error):
    model = network(splits=(0,))
    model.estimator.estimators_[0].tree_ = tree
    dec = reader(model, p=width)
    with pytest.raises(ValueError, match=error):
        dec.fit(inputs(p=width))
    assert not hasattr(dec, "leaf_nodes_") and dec.effects_ == {}


# ---- raw pairwise interactions ----

def test_interactions_follow_the_split_features_and_share_them_over_n_minus_1():
    dec = reader(network(splits=(0, 2)), names=["A", "B", "C"], purification=False)
    dec.fit(inputs())
    assert dec.effects_["main_effect"] == {} and list(dec.effects_) == ["main_effect", "interaction"]
    items = dec.effects_["interaction"]
    assert list(items) == ["A & B", "A & C", "B & C"]
    layout = {name: [(t["split_fidx"], t["denominator_list"]) for t in item["func_kwargs_list"]]
              for name, item in items.items()}
    assert layout == {"A & B": [(0, [2, 1, 2])], "A & C": [(0, [2, 1, 2]), (2, [1, 2, 2])],
                      "B & C": [(2, [1, 2, 2])]}
    assert [item["fidx"] for item in items.values()] == [[0, 1], [0, 2], [1, 2]]
    term = items["A & C"]["func_kwargs_list"][0]
    assert list(term) == ["fidx", "split_fidx", "split_all", "coef_all", "intercept_all", "temperature",
                          "denominator_list"]
    assert term["split_all"].shape == (2, 2) and term["coef_all"].shape == (2, 3) and term["temperature"] == 0.05
    assert term["coef_all"] is items["A & B"]["func_kwargs_list"][0]["coef_all"]


def test_groups_go_in_text_order_of_their_keys():
    dec = reader(network(p=12, splits=(2, 10)), p=12, purification=False)
    dec.fit(inputs(p=12))
    names = list(dec.effects_["interaction"])
    assert names.index("x0 & x10") < names.index("x0 & x2")


def test_two_features_give_one_interaction_with_the_whole_output():
    model = network(p=2, splits=(0, 1, 1))
    X = inputs(p=2)
    dec = reader(model, p=2, purification=False)
    dec.fit(X)
    (item,) = dec.effects_["interaction"].values()
    assert [t["denominator_list"] for t in item["func_kwargs_list"]] == [[1, 1, 1], [1, 1, 1]]
    np.testing.assert_allclose(dec._predict_effect([0, 1], X), model.output(X), atol=1e-12)


def test_one_input_feature_is_refused_since_its_output_would_vanish():
    with pytest.raises(ValueError, match="two or more features"):
        reader(network(p=1, splits=(0,)), p=1).fit(inputs(p=1))


def test_soft_split_term_against_its_formula():
    dec = reader(network(splits=(0, 2)), purification=False)
    X = inputs()
    dec.fit(X)
    term = dec.effects_["interaction"]["x0 & x1"]["func_kwargs_list"][0]
    (lo, hi), T = term["split_all"].T, term["temperature"]
    gates = np.where(np.isneginf(lo), 1 - expit((X[:, [0]] - hi) / T), expit((X[:, [0]] - lo) / T))
    C, B = gates @ term["coef_all"], gates @ term["intercept_all"]
    expected = C[:, 0] / 2 * X[:, 0] + C[:, 1] / 1 * X[:, 1] + B.ravel() / 2
    np.testing.assert_allclose(dec._pred_func_neural_tree(X, **term), expected, rtol=1e-12, atol=1e-12)


# ---- purification ----

def reference(raw, types_):
    """The purification's steps in numpy and scikit-learn on the raw items."""
    rs = np.random.RandomState(0)
    cols = [rs.choice(raw.unique_[j], raw.sample_size) if t == "categorical"
            else rs.uniform(raw.min_[j], raw.max_[j], raw.sample_size) for j, t in enumerate(types_)]
    X = np.column_stack(cols)
    out = {}
    for name, item in raw.effects_["interaction"].items():
        XX = np.zeros_like(X)
        bases = []
        for f in item["fidx"]:
            XX[:, f] = X[:, f]
            knots = np.linspace(raw.min_[f], raw.max_[f], 22)[1:-1]
            kv = [raw.min_[f]] * 2 + list(knots) + [raw.max_[f]] * 2
            bases.append(create_basis(X[:, [f]], 1, kv))
        y = sum(raw._pred_func_neural_tree(XX, **term) for term in item["func_kwargs_list"])
        ridge = RidgeCV().fit(np.hstack(bases), y)
        out[name] = (ridge.coef_, ridge.intercept_, (bases[0] @ ridge.coef_[:22]).mean(),
                     (bases[1] @ ridge.coef_[22:]).mean(), X)
    return out


def test_purification_equals_ridgecv_on_the_same_sample():
    types_ = ["numerical", "categorical", "numerical", "numerical"]
    X = inputs(p=4)
    X[:, 1] = np.round(X[:, 1] * 1.5)                  # five levels
    model = network(p=4, splits=(0, 3, 0, 2), temperature=0.3)
    raw = reader(model, p=4, purification=False, types_=types_, sample_size=600)
    raw.fit(X)
    state = np.random.get_state()
    dec = reader(model, p=4, types_=types_, sample_size=600)
    dec.fit(X)
    assert all(np.array_equal(a, b) for a, b in zip(np.random.get_state(), state))  # the caller's stream
    ref = reference(raw, types_)
    mains, pairs = dec.effects_["main_effect"], dec.effects_["interaction"]
    assert list(pairs) == list(ref) and list(mains) == ["x0", "x1", "x2", "x3"]
    intercept = 0.0
    for name, (coef, lr_intercept, mean1, mean2, sample) in ref.items():
        got = pairs[name]["func_kwargs"]
        assert list(got) == ["func_kwargs_neural_tree", "fidx", "degree", "knot_vector1", "knot_vector2", "coef",
                             "intercept"]
        np.testing.assert_allclose(got["coef"], coef, rtol=0, atol=1e-8)
        assert got["intercept"] == pytest.approx(lr_intercept, abs=1e-8) and len(got["knot_vector1"]) == 24
        raw_terms = raw.effects_["interaction"][name]["func_kwargs_list"]
        assert [(t["split_fidx"], t["denominator_list"]) for t in got["func_kwargs_neural_tree"]] == \
            [(t["split_fidx"], t["denominator_list"]) for t in raw_terms]
        intercept += lr_intercept + mean1 + mean2
    assert dec.intercept_ == pytest.approx(intercept, abs=1e-8)
    # x0 takes part in the three pairs x0 & x1, x0 & x2, x0 & x3, each adding a term centred on the sample.
    terms = mains["x0"]["func_kwargs_list"]
    assert len(terms) == 3 and mains["x0"]["fidx"] == [0] and list(terms[0]) == ["fidx", "degree", "knot_vector",
                                                                                 "coef", "mean"]
    for term in terms:
        assert abs(dec._predict_func_1d_gam(sample, **term).mean()) < 1e-10
    again = reader(model, p=4, types_=types_, sample_size=600)
    again.fit(X)
    np.testing.assert_array_equal(again._predict_raw_effects(X), dec._predict_raw_effects(X))


def test_a_constant_feature_gets_a_zero_curve():
    X = inputs()
    X[:, 1] = 0.5
    dec = reader(network(splits=(0,)), sample_size=300)
    dec.fit(X)
    (term,) = dec.effects_["main_effect"]["x1"]["func_kwargs_list"]
    assert set(term["knot_vector"]) == {0.5}
    np.testing.assert_allclose(term["coef"], 0, atol=1e-12)
    np.testing.assert_allclose(dec._predict_effect(1, X), 0, atol=1e-12)


# ---- evaluation ----

@pytest.fixture(scope="module")
def decompositions():
    model = network(splits=(0, 2, 0), temperature=0.2)
    X = inputs()
    fitted = {}
    for purification in (False, True):
        fitted[purification] = reader(model, purification=purification, sample_size=500)
        fitted[purification].fit(X)
    return model, X, fitted


def test_every_effect_adds_up_to_the_network_in_both_forms(decompositions):
    model, X, fitted = decompositions
    for dec in fitted.values():
        total = dec.intercept_ + sum(dec._predict_effect(item["fidx"], X)
                                     for kind in dec.effects_.values() for item in kind.values())
        np.testing.assert_allclose(dec._predict_raw_effects(X), total, atol=1e-10)
        np.testing.assert_allclose(dec._predict_raw_effects(X), model.output(X), atol=1e-9)


def test_requests_and_their_forms(decompositions):
    _, X, fitted = decompositions
    pure, raw = fitted[True], fitted[False]
    same = [pure._predict_effect(f, X) for f in (1, [1], (1,), np.int64(1))]
    assert all(np.array_equal(v, same[0]) for v in same) and same[0].any()
    assert not pure._predict_effect([2, 0], X).any() and pure._predict_effect([0, 2], X).any()
    assert not raw._predict_effect(0, X).any() and raw._predict_effect((0, 2), X).any()
    for dec in (pure, raw):
        assert dec._predict_effect(0, X[:0]).shape == (0,) and dec._predict_raw_effects(X[:0]).shape == (0,)
    # Beyond the fitted range a main effect is flat (the basis clamps).
    far = np.array([[5.0, 0.0, 0.0], [9.0, 0.0, 0.0]])
    assert np.ptp(pure._predict_effect(0, far)) == 0


def test_an_empty_raw_part_gives_the_negated_additive_fit(decompositions):
    _, X, fitted = decompositions
    args = dict(fitted[True].effects_["interaction"]["x0 & x1"]["func_kwargs"], func_kwargs_neural_tree=[])
    B = np.hstack([create_basis(X[:, [f]], 1, args[k]) for f, k in ((0, "knot_vector1"), (1, "knot_vector2"))])
    np.testing.assert_allclose(fitted[True]._predict_func_2d_gam(X, **args), -(B @ args["coef"] + args["intercept"]),
                               atol=1e-12)


def test_without_effects_the_raw_prediction_is_the_intercept():
    dec = reader(network(splits=(0,)))
    dec.effects_, dec.intercept_ = {}, 0.75
    np.testing.assert_array_equal(dec._predict_raw_effects(inputs(n=4)), [0.75] * 4)
    assert not dec._predict_effect(0, inputs(n=4)).any()


# ---- the fitted models ----

def small(cls, **kw):
    return cls(n_estimators=4, min_samples_leaf=20, device="cpu", nn_max_epochs=3, nn_batch_size=50, nn_lr=0.01, **kw)


class Data:
    def __init__(self, X):
        self.train_x, self.n_features = X, 3
        self.feature_names, self.feature_types = ["a", "b", "c"], ["numerical"] * 3


@pytest.mark.parametrize("cls", [QvNeuralTreeRegressor, QvNeuralTreeClassifier])
def test_fitted_models_decompose_into_their_network_output(cls):
    from quorvel.testsuite.interpret.fanova.base import InterpretFANOVA

    X = inputs(n=200)
    y = np.where(X[:, 0] > 0, 2 * X[:, 1], -X[:, 1]) + X[:, 2]
    model = small(cls).fit(X, y if cls is QvNeuralTreeRegressor else (y > 0).astype(int))
    network_out = model.get_aggregate_output(X).numpy().ravel().astype(float)
    for purification in (False, True):
        dec = InterpretNeuralTree(model, ["a", "b", "c"], ["numerical"] * 3, purification=purification,
                                  sample_size=400)
        dec.fit(X)
        np.testing.assert_allclose(dec._predict_raw_effects(X), network_out, rtol=1e-4, atol=1e-4)
    interpreter = model.interpret(Data(X))
    assert isinstance(interpreter, InterpretFANOVA) and interpreter.model is model
    names, importance = interpreter.calculate_fi(X)
    assert set(names) == set(model.quorvel_effects_["main_effect"]) and np.isfinite(importance).all()
    assert model.predict_effect.__self__.effects_ is model.quorvel_effects_
    assert set(model.quorvel_effects_["main_effect"]) <= {"a", "b", "c"}
    total = model.quorvel_intercept_ + sum(model.predict_effect(item["fidx"], X)
                                           for kind in model.quorvel_effects_.values() for item in kind.values())
    np.testing.assert_allclose(total, network_out, rtol=1e-4, atol=1e-4)
