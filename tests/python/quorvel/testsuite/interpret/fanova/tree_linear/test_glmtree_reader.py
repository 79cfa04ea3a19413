"""The GLM-tree reader: node tables, leaf groups, pairs over n - 1, the
shapes a GLM tree adds (split-less trees, constant leaves, one feature),
and the sum of the effects against the model's raw output."""
import numpy as np
import pytest

from quorvel.models.glmtree.glmtree import QvGLMTreeClassifier, QvGLMTreeRegressor
from quorvel.testsuite.interpret.fanova.tree_linear.extractor.glmtreeboost import InterpretBGLMTree

INF = np.inf


def data(n=300, p=3, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.uniform(-1, 1, size=(n, p))
    y = np.where(X[:, 0] > 0, 2 * X[:, -1], -X[:, -1]) + 0.5 * X[:, 0] + 0.01 * rng.normal(size=n)
    return X, y


class Ensemble:
    """Fitted trees with their factors, as a boosted model holds them."""

    def __init__(self, trees, rates):
        self.estimators_, self.learning_rates_ = trees, rates


def raw(model, X):
    if isinstance(model, Ensemble):
        return sum(r * t.get_raw_output(X) for t, r in zip(model.estimators_, model.learning_rates_))
    return model.get_raw_output(X)


def cases():
    X, y = data()
    X1, y1 = data(p=1)
    labels = (y > 0.2).astype(int)
    # A classifier leaf with fewer than 5 rows of a class is a constant leaf without a model.
    rare = np.zeros(len(y), int)
    rare[np.argsort(X[:, 0])[-3:]] = 1
    rare[np.argsort(X[:, 0])[:20]] = 1
    return {
        "regressor": (QvGLMTreeRegressor(max_depth=1, min_samples_leaf=20).fit(X, y), X, False),
        "classifier": (QvGLMTreeClassifier(max_depth=1, min_samples_leaf=20).fit(X, labels), X, False),
        "constant leaf": (QvGLMTreeClassifier(max_depth=1, min_samples_leaf=100,
                                              split_custom={0: [0.9]}).fit(X, rare), X, False),
        "split-less": (QvGLMTreeRegressor(max_depth=0).fit(X, y), X, False),
        "one feature": (QvGLMTreeRegressor(max_depth=1, min_samples_leaf=20).fit(X1, y1), X1, False),
        "one feature, split-less": (QvGLMTreeRegressor(max_depth=0).fit(X1, y1), X1, False),
        "ensemble": (Ensemble([QvGLMTreeRegressor(max_depth=1, min_samples_leaf=20).fit(X, y),
                               QvGLMTreeRegressor(max_depth=0).fit(X, y / 3),
                               QvGLMTreeRegressor(max_depth=1, split_custom={2: [0.25]}).fit(X, y)],
                              [1, 0.5, 0.5, 0.5]), X, True),
    }


CASES = cases()


@pytest.mark.parametrize("purification", [False, True])
@pytest.mark.parametrize("case", list(CASES))
def test_effects_add_up_to_the_raw_output(case, purification):
    model, X, boost = CASES[case]
    names = [f"x{i}" for i in range(X.shape[1])]
    reader = InterpretBGLMTree(model, names, ["numerical"] * X.shape[1], purification=purification, is_boost=boost)
    reader.fit(X)
    np.testing.assert_allclose(reader._predict_raw_effects(X), raw(model, X), rtol=0, atol=1e-9)
    for name, item in reader.effects_["interaction"].items():
        assert item["fidx"][0] < item["fidx"][1] and name == " & ".join(names[i] for i in item["fidx"])


def test_constant_leaf_case_holds_a_leaf_without_model():
    model = CASES["constant leaf"][0]
    assert None in model.leaf_estimators_.values()


def test_flattening_positions_and_scaling():
    model, X, _ = CASES["ensemble"]
    reader = InterpretBGLMTree(model, ["a", "b", "c"], ["numerical"] * 3, purification=False)
    reader.fit(X)
    first, second = model.estimators_[0], model.estimators_[1]
    assert len(reader.leaf_nodes_) == 2 + 1 + 2 and reader.intercept_ == 0
    # Depth-one member: position 0 is the root, its left child the left leaf at position 2 (walked first).
    left_leaf = first.tree_[3]["estimator"]
    np.testing.assert_allclose(reader.leaf_nodes_[0]["coef"], left_leaf.coef_)
    np.testing.assert_allclose(reader.leaf_nodes_[2]["coef"], 0.5 * second.tree_[1]["estimator"].coef_)
    assert reader.leaf_nodes_[2]["splits"] == {}


class Leaves(InterpretBGLMTree):
    """The reader over given leaf records."""

    def __init__(self, leaves, n):
        super().__init__(None, [f"x{i}" for i in range(n)], ["numerical"] * n, purification=False)
        self.given = leaves

    def _leaf_flatting(self):
        return self.given, 0


def leaf(splits, coef, intercept):
    return {"splits": splits, "coef": np.array(coef, float), "intercept": np.array([intercept], float)}


def test_three_feature_worked_example():
    reader = Leaves([leaf({"f1": {"lower": -INF, "upper": 0.0}}, [1, 2, 3], 6),
                     leaf({"f1": {"lower": 0.0, "upper": INF}}, [4, 5, 6], 0)], 3)
    reader.fit(np.zeros((2, 3)))
    assert reader.effects_["main_effect"] == {}
    pairs = reader.effects_["interaction"]
    assert list(pairs) == ["x0 & x1", "x1 & x2"]
    a, b = pairs["x0 & x1"], pairs["x1 & x2"]
    assert a["fidx"] == [0, 1] and b["fidx"] == [1, 2]
    np.testing.assert_array_equal(a["splits2"], [-INF, 0, INF])
    np.testing.assert_array_equal(a["coef1"], [[1, 4]])
    np.testing.assert_array_equal(a["coef2"], [[1, 2.5]])
    np.testing.assert_array_equal(a["intercept"], [[3, 0]])
    np.testing.assert_array_equal(b["coef1"], [[1], [2.5]])
    np.testing.assert_array_equal(b["coef2"], [[3], [6]])
    np.testing.assert_array_equal(b["intercept"], [[3], [0]])
    x = np.array([[0.3, -0.5, 2.0]])
    assert reader._predict_raw_effects(x)[0] == pytest.approx(0.3 + 2 * -0.5 + 3 * 2.0 + 6)


def test_merged_pairs_and_thresholds():
    # Two trees on x1 (thresholds 0 and 1) and one on x0: the x1 model has three bins, the pair both axes.
    reader = Leaves([leaf({"f1": {"lower": -INF, "upper": 0.0}}, [1, 0], 1),
                     leaf({"f1": {"lower": 0.0, "upper": INF}}, [2, 0], 2),
                     leaf({"f1": {"lower": -INF, "upper": 1.0}}, [0, 1], 0),
                     leaf({"f1": {"lower": 1.0, "upper": INF}}, [0, 3], 0),
                     leaf({"f0": {"lower": 0.5, "upper": INF}}, [1, 1], 1)], 2)
    reader.fit(np.zeros((2, 2)))
    (pair,) = reader.effects_["interaction"].values()
    np.testing.assert_array_equal(pair["splits1"], [-INF, 0.5, INF])
    np.testing.assert_array_equal(pair["splits2"], [-INF, 0, 1, INF])
    assert pair["coef1"].shape == (2, 3)
    for x0, x1 in [(0.0, -1.0), (0.0, 0.0), (1.0, 0.5), (2.0, 3.0)]:
        expected = (x0 + 1 if x1 <= 0 else 2 * x0 + 2) + x1 * (1 if x1 <= 1 else 3) + (x0 + x1 + 1 if x0 > 0.5 else 0)
        assert reader._predict_raw_effects(np.array([[x0, x1]]))[0] == pytest.approx(expected)


def test_leaves_bounded_on_two_features_are_refused():
    X, y = data(p=2)
    deep = QvGLMTreeRegressor(max_depth=2, min_samples_leaf=20, split_custom={0: [0.0], 1: [0.0]}).fit(X, y)
    reader = InterpretBGLMTree(deep, ["a", "b"], ["numerical"] * 2, is_boost=False)
    with pytest.raises(ValueError, match="max_depth=1"):
        reader.fit(X)
    assert reader.effects_ == {}


def test_empty_ensemble_and_wrong_kind():
    X, _ = data()
    reader = InterpretBGLMTree(Ensemble([], [1]), ["a", "b", "c"], ["numerical"] * 3)
    reader.fit(X)
    assert reader.effects_ == {} and reader.intercept_ == 0
    with pytest.raises(AttributeError):
        InterpretBGLMTree(CASES["regressor"][0], ["a", "b", "c"], ["numerical"] * 3, is_boost=True).fit(X)


def test_model_hooks():
    model, X, _ = CASES["regressor"]
    model.extract_model_info(X, ["a", "b", "c"], ["numerical"] * 3)
    effects = model.quorvel_effects_
    reader = model.predict_effect.__self__
    assert effects is reader.effects_ and model.quorvel_intercept_ == reader.intercept_
    total = model.quorvel_intercept_ + sum(model.predict_effect(item["fidx"], X)
                                           for kind in effects.values() for item in kind.values())
    np.testing.assert_allclose(total, model.predict(X), atol=1e-9)


class Data:
    def __init__(self, X):
        self.train_x, self.feature_names, self.feature_types = X, ["a", "b", "c"], ["numerical"] * 3


def test_interpret_builds_the_interpreter_and_replaces_the_effects():
    from quorvel.models.glmtree.glmtreeboost import QvGLMTreeBoostClassifier
    from quorvel.testsuite.interpret.fanova.base import InterpretFANOVA

    X, y = data()
    for model in (QvGLMTreeRegressor(max_depth=1, min_samples_leaf=20).fit(X, y),
                  QvGLMTreeBoostClassifier(n_estimators=3).fit(X, (y > 0).astype(int))):
        first_data, second_data = Data(X), Data(X[:100])
        view = model.interpret(first_data)
        assert type(view) is InterpretFANOVA and (view.model, view.dataset) == (model, first_data)
        first = model.quorvel_effects_
        model.interpret(second_data)
        assert model.quorvel_effects_ is not first and model.predict_effect.__self__.min_.tolist() == \
            X[:100].min(0).tolist()
        with pytest.raises(Exception):
            model.interpret(Data(None))
