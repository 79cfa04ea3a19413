"""The GLM tree: candidate positions, marginal scoring, leaf models,
growth and node numbering, prediction, paths and rules, and the estimator
contract (clone, dill, numpy's global generator)."""
import warnings

import dill
import numpy as np
import pytest
from sklearn.base import clone
from sklearn.linear_model import Lasso, LassoCV, LinearRegression, LogisticRegression, LogisticRegressionCV
from sklearn.utils import ClassifierTags, get_tags

from quorvel.models.glmtree.glmtree import GLMTree, QvGLMTreeClassifier, QvGLMTreeRegressor, xLinearRegression


def sorted_values(n):
    return np.arange(n, dtype=float)


@pytest.mark.parametrize(
    "values, m, grid, expected",
    [
        (sorted_values(100), 10, 4, [20, 40, 60, 80]),
        (sorted_values(30), 10, 4, [12, 14, 16, 18, 20]),
        (sorted_values(20), 10, 4, [10]),
        (sorted_values(19), 10, 4, []),
        (sorted_values(200), 50, 1, [100]),
        (sorted_values(101), 50, 1, [51]),
        (sorted_values(100), 50, 1, [50]),
        (np.array([0, 1, 2, 2, 2, 2, 2, 3, 4, 5.0]), 1, 4, [2, 7, 8, 9]),
        (sorted_values(10), 1, 4, [2, 4, 6, 8]),
        (np.array([0, 0, 0, 0, 0, 0, 0, 0, 1, 1.0]), 1, 4, [8]),
        (np.full(10, 3.0), 1, 4, []),
        (np.linspace(0, 5e-8, 10), 1, 4, []),
        (np.array([0, 1, 2, np.nan]), 1, 4, []),
        (sorted_values(100), 10, 0, []),
    ],
)
def test_grid_positions(values, m, grid, expected):
    tree = QvGLMTreeRegressor(min_samples_leaf=m)
    assert tree._get_split_position(0, values, np.arange(len(values)), grid) == expected


@pytest.mark.parametrize(
    "points, expected",
    [
        ([0.5, 2.5], [1, 3]),
        ([2.0], [3]),
        # Sorted, repeats dropped, and cuts that leave a side empty dropped.
        ([2.5, 0.5, 0.7, -1.0, 3.0], [1, 3]),
    ],
)
def test_custom_positions(points, expected):
    tree = QvGLMTreeRegressor(split_custom={0: points})
    assert tree._get_split_position(0, np.arange(4.0), np.arange(4), 20) == expected


def numpy_simplified(node_x, node_y, node_sw, sorted_indice, split_position):
    """The running-sum scoring written with numpy, step for step."""
    sw, y = node_sw.reshape(-1, 1), node_y.reshape(-1, 1)
    totals = [sw.sum(), (sw * node_x).sum(0), (sw * node_x**2).sum(0), (sw * y).sum(), (sw**2).sum(),
              (sw * y * node_x).sum(0)]
    left = [0.0, np.zeros(node_x.shape[1]), np.zeros(node_x.shape[1]), 0.0, 0.0, np.zeros(node_x.shape[1])]

    def side(stats, rows):
        n_s, s, sq, ys, sqw, xy = stats
        xo, yo = s / n_s, ys / n_s
        var = (sq / n_s - (s / n_s) ** 2) * (n_s**2 / (n_s**2 - sqw))
        coef = np.divide(xy / n_s - xo * yo, var, out=np.zeros_like(xy), where=var != 0)
        pred = node_x[rows] @ coef + (yo - np.sum(xo * coef))
        return np.average((node_y[rows] - pred) ** 2, weights=node_sw[rows])

    out_l, out_r, start = [], [], 0
    for end in split_position:
        rows = sorted_indice[start:end]
        inc = [sw[rows].sum(), (sw[rows] * node_x[rows]).sum(0), (sw[rows] * node_x[rows] ** 2).sum(0),
               (sw[rows] * y[rows]).sum(), (sw[rows] ** 2).sum(), (sw[rows] * y[rows] * node_x[rows]).sum(0)]
        left = [a + b for a, b in zip(left, inc)]
        out_l.append(side(left, sorted_indice[:end]))
        out_r.append(side([t - l for t, l in zip(totals, left)], sorted_indice[end:]))
        start = end
    return out_l, out_r


@pytest.mark.parametrize("weighted", [False, True])
def test_simplified_scoring_matches_numpy_steps(weighted):
    rng = np.random.default_rng(3)
    x = rng.normal(size=(300, 4))
    y = x @ [1.0, -2.0, 0.5, 0.0] + np.where(x[:, 1] > 0, 3.0, 0.0) + rng.normal(size=300)
    w = rng.uniform(0.2, 3.0, size=300) if weighted else np.ones(300)
    order = np.argsort(x[:, 1], kind="stable")
    positions = [30, 75, 150, 151, 240]
    got = QvGLMTreeRegressor()._evaluate_splits_simplified(x, y, w, order, positions)
    want = numpy_simplified(x, y, w, order, positions)
    np.testing.assert_allclose(got, want, rtol=1e-12, atol=0)


def test_simplified_side_worked_case():
    x = np.arange(6.0).reshape(-1, 1)
    y = np.array([1, 3, 5, 4, 4, 4.0])
    left, right = QvGLMTreeRegressor()._evaluate_splits_simplified(x, y, np.ones(6), np.arange(6), [3])
    # Slope 4/3 over the corrected variance, intercept 5/3: residuals -2/3, 2/3, 2 - 4/3 ... loss 8/27.
    assert left == [pytest.approx(8 / 27, rel=1e-12)]
    assert right == [0.0]
    assert QvGLMTreeRegressor()._evaluate_splits_simplified(x, y, np.ones(6), np.arange(6), []) == ([], [])
    # A side of one row of weight 1 has no variance to correct: NaN.
    assert np.isnan(QvGLMTreeRegressor()._evaluate_splits_simplified(x, y, np.ones(6), np.arange(6), [1])[0][0])


@pytest.mark.parametrize(
    "weights, coef, intercept",
    [(None, 1.5, 1.25), (np.ones(4), 1.5, 1.25), (np.array([1, 1, 1, 2.0]), 1.44, 1.568)],
)
def test_marginal_regression(weights, coef, intercept):
    X = np.array([[1.0], [2], [3], [4]])
    model = xLinearRegression().fit(X, np.array([2, 4, 6, 8.0]), weights)
    np.testing.assert_allclose(model.coef_, [coef], rtol=1e-12)
    assert model.intercept_ == pytest.approx(intercept, rel=1e-12)
    np.testing.assert_allclose(model.predict(X), coef * X[:, 0] + intercept, rtol=1e-12)


def test_marginal_regression_shapes_and_columns():
    X = np.column_stack([np.arange(5.0), np.arange(5.0), np.full(5, 2.0)])
    y = 3 * np.arange(5.0)
    model = xLinearRegression().fit(X, y)
    # Identical columns both get the one-feature slope; a constant column gets 0.
    np.testing.assert_allclose(model.coef_, [2.4, 2.4, 0.0])
    assert xLinearRegression().fit(X, y.reshape(-1, 1)).coef_.shape == (1, 3)
    assert xLinearRegression().fit(X, y.reshape(-1, 1), np.ones(5)).coef_.shape == (3,)
    plain = xLinearRegression(fit_intercept=False).fit(X[:, :1], y)
    assert plain.intercept_ == 0.0
    np.testing.assert_allclose(plain.coef_, [np.mean(X[:, 0] * y) / np.var(X[:, 0], ddof=1)])
    with pytest.raises(TypeError):
        xLinearRegression(False)


def fitted_root(tree, X, y):
    tree.fit(X, y)
    return tree


def test_estimator_fallback_impurities():
    X = np.column_stack([np.arange(20.0), np.random.default_rng(0).normal(size=20)])
    y = np.r_[np.zeros(10), np.ones(5), np.zeros(5)]
    tree = fitted_root(QvGLMTreeClassifier(max_depth=0, min_samples_leaf=1), X, y)
    left, right = tree._evaluate_splits_estimator(X, y, np.ones(20), np.arange(20), [10])
    # The left rows are all 0: the constant model of probability 1e-07.
    assert left == [pytest.approx(1.0000000494736474e-07, rel=1e-9)]
    assert np.isfinite(right[0])
    reg = fitted_root(QvGLMTreeRegressor(max_depth=0, simplified=False), X, y)
    failing = reg.base_estimator
    failing.fit = lambda *args: (_ for _ in ()).throw(ValueError("no fit"))
    left, _ = reg._evaluate_splits_estimator(X, y, np.ones(20), np.arange(20), [15])
    # A regressor side whose fit fails predicts its mean: the loss is its variance.
    assert left == [pytest.approx(np.var(y[:15]))]


@pytest.mark.parametrize(
    "cls, reg_lambda, model, params",
    [
        (QvGLMTreeRegressor, 0.1, Lasso, {"alpha": 0.1, "precompute": False}),
        (QvGLMTreeRegressor, 1, Lasso, {"alpha": 1.0}),
        (QvGLMTreeRegressor, [0.5], Lasso, {"alpha": 0.5}),
        (QvGLMTreeRegressor, None, LinearRegression, {}),
        (QvGLMTreeRegressor, [0.01, 0.1, 1.0], LassoCV, {"alphas": [0.01, 0.1, 1.0], "cv": 5}),
        (QvGLMTreeClassifier, 0.1, LogisticRegression, {"C": 10.0}),
        (QvGLMTreeClassifier, None, LogisticRegression, {"C": 10000000.0}),
        (QvGLMTreeClassifier, 0.0, LogisticRegression, {"C": 10000000.0}),
        (QvGLMTreeClassifier, [0.01, 0.1, 1.0], LogisticRegressionCV, {"Cs": [100.0, 10.0, 1.0], "l1": True}),
        (QvGLMTreeClassifier, [0.0, 1000000000.0], LogisticRegressionCV, {"Cs": [10000000.0, 1e-07], "l1": True}),
    ],
)
def test_leaf_model_by_penalty(cls, reg_lambda, model, params):
    rng = np.random.default_rng(1)
    X = rng.normal(size=(120, 2))
    y = (X[:, 0] + 0.5 * rng.normal(size=120) > 0).astype(float)
    with warnings.catch_warnings():
        # the keywords are those the installed scikit-learn takes without a deprecation
        warnings.simplefilter("error", FutureWarning)
        tree = cls(max_depth=0, reg_lambda=reg_lambda).fit(X, y)
    leaf = tree.leaf_estimators_[1]
    assert type(leaf) is model
    params = dict(params)
    if params.pop("l1", False):
        # an L1 search: penalty="l1" before scikit-learn 1.8, l1_ratios=(1.0,) from it on
        given = leaf.get_params()
        assert given["penalty"] == "l1" or (given["penalty"] == "deprecated" and list(given["l1_ratios"]) == [1.0])
    for key, value in params.items():
        assert getattr(leaf, key) == pytest.approx(value)
    # Raw-unit coefficients: the leaf model on raw rows gives the leaf's score.
    f = tree.tree_[1]["predict_func"]
    score = X @ f["coef"] + np.ravel(f["intercept"])
    if cls is QvGLMTreeRegressor:
        np.testing.assert_allclose(leaf.predict(X), score, rtol=1e-9, atol=1e-9)
    else:
        p = leaf.predict_proba(X)[:, 1]
        np.testing.assert_allclose(np.log(p / (1 - p)), score, rtol=1e-7, atol=1e-7)


def test_bad_penalty_is_refused_with_the_way_out():
    with pytest.raises(ValueError, match="reg_lambda.*reg_lambda=0.1"):
        QvGLMTreeRegressor(max_depth=0, reg_lambda="strong").fit(np.eye(3), np.arange(3.0))


@pytest.mark.parametrize(
    "positives, intercept",
    [(4, -3.8918202981106265), (0, -16.118095550958316), (200, 16.11809555148467)],
)
def test_constant_classifier_leaf(positives, intercept):
    X = np.random.default_rng(2).normal(size=(200, 3))
    y = np.r_[np.ones(positives), np.zeros(200 - positives)]
    tree = QvGLMTreeClassifier(max_depth=0, clip_predict=True).fit(X, y) if 0 < positives < 200 else None
    if tree is None:
        # A single class fails the label check of the model base; build the leaf directly.
        tree = QvGLMTreeClassifier(max_depth=0).fit(X, np.r_[np.ones(100), np.zeros(100)])
        tree.y_ = y
        f, model, _ = tree._build_leaf(np.arange(200))
    else:
        f, model = tree.tree_[1]["predict_func"], tree.tree_[1]["estimator"]
    assert model is None
    assert f["intercept"] == pytest.approx(intercept, rel=1e-12)
    assert (f["min"], f["max"]) == (-np.inf, np.inf)
    np.testing.assert_array_equal(f["coef"], np.zeros(3))


def step_data(n=400, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.uniform(-1, 1, size=(n, 3))
    y = np.where(X[:, 0] > 0, 2 * X[:, 1], -2 * X[:, 1]) + np.where(X[:, 2] > 0.3, 1.0, 0.0)
    return X, y + 0.01 * rng.normal(size=n)


def test_full_depth_two_tree_numbering():
    X, y = step_data()
    tree = QvGLMTreeRegressor(max_depth=2, min_samples_leaf=20).fit(X, y)
    parents = {k: r["parent_id"] for k, r in tree.tree_.items()}
    assert parents == {1: None, 2: 1, 3: 2, 4: 2, 5: 1, 6: 5, 7: 5}
    assert [tree.tree_[k]["is_left"] for k in range(1, 8)] == [False, False, False, True, True, False, True]
    assert (tree.tree_[1]["right_child_id"], tree.tree_[1]["left_child_id"]) == (2, 5)
    assert tree.leaf_idx_list_ == [3, 4, 6, 7]
    assert list(tree.leaf_estimators_) == [3, 4, 6, 7]
    assert list(tree.tree_[1]) == ["node_id", "parent_id", "depth", "feature", "impurity", "n_samples", "is_left",
                                   "is_leaf", "value", "left_child_id", "right_child_id", "threshold"]
    assert len(tree.tree_[3]) == 11 and "threshold" not in tree.tree_[3]
    # Each child holds exactly the parent's rows at or below / above the threshold.
    root = tree.tree_[1]
    assert tree.tree_[5]["n_samples"] == np.sum(X[:, root["feature"]] <= root["threshold"])
    assert tree.split_features_ == [0, 1, 2]


def test_constant_column_and_binary_parent_split_do_not_block_growth():
    X, y = step_data()
    X = np.column_stack([X, np.full(len(X), 7.0), (X[:, 0] > 0).astype(float)])
    tree = QvGLMTreeRegressor(max_depth=2, min_samples_leaf=20, n_feature_search=9).fit(X, y)
    assert tree.node_count_ == 7
    assert 3 not in {r["feature"] for r in tree.tree_.values()}


def test_growth_stops():
    X, y = step_data()
    assert QvGLMTreeRegressor(max_depth=0).fit(X, y).tree_.keys() == {1}
    assert QvGLMTreeRegressor(max_depth=3, min_samples_leaf=201).fit(X, y).leaf_idx_list_ == [1]
    assert QvGLMTreeRegressor(max_depth=3, min_impurity_decrease=1e9).fit(X, y).node_count_ == 1
    custom = QvGLMTreeRegressor(max_depth=1, split_custom={2: [0.3], 0: [0.0]}).fit(X, y)
    assert custom.important_split_features_ == [2, 0] and not hasattr(custom, "split_features_")
    with pytest.raises(ValueError, match="n_feature_search"):
        QvGLMTreeRegressor(n_feature_search=0).fit(X, y)
    refit = custom.fit(X[:200], y[:200])
    assert list(refit.tree_) == [1, 2, 3] and refit.tree_[1]["n_samples"] == 200


def test_screening_keeps_the_best_features():
    X, y = step_data()
    tree = QvGLMTreeRegressor(max_depth=1, n_feature_search=2).fit(X, y)
    stats = np.array([tree._evaluate_split(X, y, np.ones(len(y)), 1, f) for f in range(3)])
    np.testing.assert_array_equal(tree.important_split_features_, np.argsort(stats[:, 2], kind="stable")[:2])



def test_screening_reads_every_training_row():
    # The step in column 2 lies beyond the first rows (as many as there are
    # columns), where that column is constant: only a screen over all rows
    # finds it. A single row screens without error.
    rng = np.random.default_rng(1)
    X = rng.uniform(-1, 1, size=(200, 3))
    X[:10, 2] = 0.5
    y = np.where(X[:, 2] > 0, 3.0, -3.0) + 0.01 * rng.normal(size=200)
    tree = QvGLMTreeRegressor(max_depth=1, n_feature_search=1).fit(X, y)
    assert list(tree.important_split_features_) == [2]
    one_row = QvGLMTreeRegressor(max_depth=1, n_feature_search=1).fit(X[:1], y[:1])
    assert len(one_row.important_split_features_) == 1

@pytest.mark.parametrize("simplified", [True, False])
def test_native_and_estimator_search_agree_on_selection(simplified):
    X, y = step_data()
    tree = QvGLMTreeRegressor(max_depth=1, simplified=simplified).fit(X, y)
    # The split is on x0 near 0 either way: both sides then hold one line in x1.
    assert tree.tree_[1]["feature"] == 0 and abs(tree.tree_[1]["threshold"]) < 0.1


def handmade_tree(rows):
    """A tree_ of the given (parent, is_left, feature, threshold) rows, ids from 1."""
    tree = QvGLMTreeRegressor()
    tree.tree_ = {}
    for k, (parent, is_left, feature, threshold) in enumerate(rows, start=1):
        tree.tree_[k] = {"parent_id": parent, "is_left": is_left, "feature": feature, "threshold": threshold}
    return tree


@pytest.mark.parametrize(
    "rows, node, rule",
    [
        ([(None, False, 3, 1.25), (1, True, 3, 0.5), (2, False, None, None)], 3, ["0.5<f3<=1.25"]),
        ([(None, False, 0, 2.0), (1, True, None, None)], 2, ["f0<=2.0"]),
        ([(None, False, 7, -1.23456), (1, False, None, None)], 2, ["-1.235<f7"]),
        ([(None, False, 2, 5.0), (1, True, 2, 3.0), (2, True, None, None)], 3, ["f2<=3.0"]),
        ([(None, False, 2, 1.0), (1, False, 2, 4.0), (2, False, None, None)], 3, ["4.0<f2"]),
        ([(None, False, 1, 0.0), (1, False, 4, 1e16), (2, True, None, None)], 3, ["f4<=1e+16", "0.0<f1"]),
        ([(None, False, None, None)], 1, []),
    ],
)
def test_decision_rules(rows, node, rule):
    assert handmade_tree(rows).decision_rule(node) == rule


def test_prediction_paths_and_probabilities():
    X, y = step_data()
    tree = QvGLMTreeRegressor(max_depth=2, min_samples_leaf=20).fit(X, y)
    paths = tree.decision_path(X)
    assert paths.shape == (len(X), 7) and set(paths.sum(1)) == {3.0}
    np.testing.assert_array_equal(tree.decision_path_indice(X, 1), np.arange(len(X)))
    # A value equal to the root threshold goes left.
    row = X[:1].copy()
    row[0, tree.tree_[1]["feature"]] = tree.tree_[1]["threshold"]
    assert tree.decision_path(row)[0, 4] == 1.0
    np.testing.assert_array_equal(tree.predict(X), tree.get_raw_output(X))
    nan_row = X[:1].copy()
    nan_row[0, tree.tree_[1]["feature"]] = np.nan
    assert tree.get_raw_output(nan_row)[0] == 0.0 and tree.decision_path(nan_row).sum() == 0
    with pytest.raises(ValueError):
        tree.predict(nan_row)

    clf = QvGLMTreeClassifier(max_depth=1, min_samples_leaf=20).fit(X, (y > 0).astype(int))
    clf.get_raw_output = lambda x: np.array([0.0, 800.0, -800.0])
    with np.errstate(over="raise", divide="raise", invalid="raise"):
        proba = clf._predict_proba(np.zeros((3, 3)))
    np.testing.assert_array_equal(proba, [[0.5, 0.5], [0.0, 1.0], [1.0, 0.0]])


def test_clipping_applies_to_the_linear_part():
    X, y = step_data()
    tree = QvGLMTreeRegressor(max_depth=0, clip_predict=True).fit(X, y)
    f = tree.tree_[1]["predict_func"]
    assert f["min"] <= (X @ f["coef"]).min() and (X @ f["coef"]).max() <= f["max"]
    far = np.array([[100.0, 100.0, 100.0]])
    assert tree.get_raw_output(far)[0] == pytest.approx(f["max"] + f["intercept"])


@pytest.mark.parametrize(
    "label, pred, expected",
    [([1.0], [0.0], 16.11809565095832), ([0.0], [1.0], 16.118095651484676), ([1.0], [0.5], 0.6931471805599453)],
)
def test_classification_loss(label, pred, expected):
    with np.errstate(all="raise"):
        assert QvGLMTreeClassifier._get_loss(np.array(label), np.array(pred)) == pytest.approx(expected, rel=1e-12)


def test_regression_loss_and_root_impurity():
    assert QvGLMTreeRegressor._get_loss(np.zeros(2), np.array([1.0, 3.0]), np.array([1.0, 3.0])) == 7.0
    assert QvGLMTreeRegressor._get_loss(np.zeros(2), np.array([1.0, 3.0])) == 5.0
    X, y = step_data()
    tree = QvGLMTreeRegressor(max_depth=0)
    tree.fit(X, y)
    root = tree.base_estimator
    assert tree._build_root() == pytest.approx(np.mean((root.predict(X) - y) ** 2))


def test_constructors_and_parameters():
    reg = QvGLMTreeRegressor()
    assert isinstance(reg.base_estimator, xLinearRegression) and reg.simplified is True
    assert (reg.reg_lambda, reg.n_feature_search, reg.name) == (0.1, 10, "QvGLMTreeRegressor")
    assert type(QvGLMTreeRegressor(simplified=0).base_estimator) is LinearRegression
    clf = QvGLMTreeClassifier(name="c", random_state=4)
    assert clf.base_estimator.C == np.inf and clf.base_estimator.random_state == 4  # unpenalised
    assert clf.simplified is True and "simplified" not in clf.get_params() and len(clf.get_params()) == 11
    assert clf.name == "c"
    with pytest.raises(TypeError):
        QvGLMTreeClassifier(simplified=True)
    assert get_tags(reg).estimator_type == "regressor"
    assert get_tags(clf).classifier_tags == ClassifierTags(poor_score=True, multi_class=False)
    assert [c.__name__ for c in QvGLMTreeRegressor.__bases__] == ["RegressorMixin", "GLMTree", "ModelBaseRegressor"]
    assert GLMTree in QvGLMTreeClassifier.__bases__


def test_the_root_model_follows_simplified_when_fitted():
    """The constructor stores simplified as given; each fit takes the root
    model the flag names now (after set_params too) and refuses a value with
    no truth value."""
    X, y = step_data()
    reg = QvGLMTreeRegressor(max_depth=0, simplified=np.array([1.0, 4.0]))
    with pytest.raises(ValueError, match=r"takes simplified=True or simplified=False, got array\(\[1\., 4\.\]\)"):
        reg.fit(X, y)
    assert type(reg.set_params(simplified=False).fit(X, y).base_estimator) is LinearRegression
    kept = reg.base_estimator
    assert reg.fit(X, y).base_estimator is kept  # the right kind is kept
    assert type(reg.set_params(simplified=True).fit(X, y).base_estimator) is xLinearRegression


def test_marginal_weights_one_per_row_or_one_for_all():
    X = np.array([[1.0], [2], [3], [4]])
    y = np.array([2, 4, 6, 9.0])
    np.testing.assert_allclose(xLinearRegression().fit(X, y, 3.0).coef_, xLinearRegression().fit(X, y).coef_)
    for bad, match in [(np.ones(3), r"shape \(3,\) for 4 rows"), (np.ones((4, 2)), r"shape \(4, 2\) for 4 rows"),
                       (np.array([1, np.nan, 1, 1]), "NaN")]:
        with pytest.raises(ValueError, match=match):
            xLinearRegression().fit(X, y, bad)


def test_clone_dill_and_global_random_state(tmp_path):
    X, y = step_data()
    model = QvGLMTreeClassifier(name="glm", max_depth=1, reg_lambda=[0.1, 1.0], random_state=3)
    cloned = clone(model)
    assert cloned.get_params() == model.get_params() and cloned.base_estimator is not model.base_estimator
    np.random.seed(11)
    expected = np.random.random_sample(3)
    np.random.seed(11)
    model.fit(X, (y > 0).astype(int))
    np.testing.assert_array_equal(np.random.random_sample(3), expected)
    restored = dill.loads(dill.dumps(model))
    np.testing.assert_array_equal(restored.predict_proba(X), model.predict_proba(X))
    # The state also comes back when growth fails.
    np.random.seed(11)
    failing = QvGLMTreeRegressor(max_depth=0)
    failing._build_root = lambda: (_ for _ in ()).throw(RuntimeError("boom"))
    with pytest.raises(RuntimeError):
        failing.fit(X, y)
    np.testing.assert_array_equal(np.random.random_sample(3), expected)


def test_unfitted_and_wrong_input_errors():
    from sklearn.exceptions import NotFittedError

    with pytest.raises(NotFittedError):
        QvGLMTreeRegressor().predict(np.zeros((2, 2)))
    X, y = step_data()
    tree = QvGLMTreeRegressor(max_depth=1).fit(X, y)
    with pytest.raises(ValueError, match="3"):
        tree.get_raw_output(np.zeros((2, 5)))
    with pytest.raises(ValueError, match="more than two|labels"):
        QvGLMTreeClassifier().fit(X, np.arange(len(X)) % 3)
