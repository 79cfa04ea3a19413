"""Behaviour where the transformers go beyond the plain recipe: private
random draws, whitening of wide data, refused selections, clean refits and
the order of grades."""
from itertools import combinations

import numpy as np
import pytest

from quorvel.data.feature_engineering import orvik


@pytest.mark.parametrize("cls, size_name, order, attr", [
    (orvik.BivectorFeatures, "max_features", 2, "pair_indices_"),
    (orvik.TripletShape, "max_triplets", 3, "triplet_indices_"),
    (orvik.QuadrupletShape, "max_quadruplets", 4, "quad_indices_"),
], ids=["pairs", "triples", "quadruples"])
def test_random_selection_leaves_the_global_stream_alone(cls, size_name, order, attr, X):
    X6 = np.hstack([X, X[:, :2] * 2])
    np.random.seed(123)
    before = np.random.get_state()[1].copy()
    est = cls(**{size_name: 5, "selection": "random"}).fit(X6)
    np.testing.assert_array_equal(np.random.get_state()[1], before)
    candidates = list(combinations(range(6), order))
    drawn = np.random.RandomState(42).choice(len(candidates), 5, replace=False)
    assert getattr(est, attr) == [candidates[i] for i in drawn]
    assert getattr(cls(**{size_name: 5, "selection": "random"}).fit(X6 + 1), attr) == getattr(est, attr)


def test_wedge_random_draws_from_its_seed():
    X = np.random.RandomState(0).normal(size=(20, 5)).astype(np.float32)
    est = orvik.WedgeBivector(max_features=3, selection="anything", random_state=7).fit(X)
    pairs = list(combinations(range(5), 2))
    assert est.pair_indices_ == [pairs[i] for i in np.random.RandomState(7).choice(10, 3, replace=False)]
    assert est.sin_weights_.dtype == np.float32 and est.get_feature_names()[0].startswith("wedge_f")


def test_wedge_weights():
    X = np.array([[1, 0, 2], [0, 1, 0], [1, 0, 2], [0, 1, 0]], dtype=np.float32)
    est = orvik.WedgeBivector().fit(X)
    np.testing.assert_allclose(est.sin_weights_, [1, 0, 1], atol=1e-6)
    assert est.get_feature_names() == ["wedge_f0^f1", "wedge_f0^f2", "wedge_f1^f2"]
    np.testing.assert_allclose(est.transform(X)[:, 1], 0, atol=1e-6)


def test_whitening_three_rows_five_columns():
    X = np.random.RandomState(1).normal(size=(3, 5))
    white = orvik.RotorWhitening().fit(X)
    assert white.components_.shape == (5, 5)
    np.testing.assert_allclose(white.components_.T @ white.components_, np.eye(5), atol=1e-12)
    np.testing.assert_allclose(white.scale_[2:], 1e4)
    out = white.transform(X)
    assert out.shape == (3, 5) and out.dtype == np.float64
    np.testing.assert_allclose(out[:, 2:], 0, atol=1e-2)
    np.testing.assert_allclose(white.inverse_transform(out), X.astype(np.float32), atol=1e-5)
    assert white.distance(X).shape == (3,)
    assert orvik.BladeSpectrum().fit(X).transform(X).shape == (3, 8)
    assert orvik.GradeRatioShape().fit(X).transform(X).shape == (3, 1)


def test_whitening_of_tall_data():
    X = np.random.RandomState(2).normal(size=(200, 3)) @ np.array([[2, 0, 0], [1, 1, 0], [0, 0, 0.5]])
    white = orvik.RotorWhitening().fit(X)
    out = white.transform(X)
    np.testing.assert_allclose(np.cov(out, rowvar=False), np.eye(3), atol=1e-4)
    assert white.get_rotation_matrix() is white.components_
    np.testing.assert_allclose(white.distance(white.mean_[None, :]), 0, atol=1e-5)


@pytest.mark.parametrize("make", [
    lambda: orvik.BivectorFeatures(max_features=2, selection="varaince"),
    lambda: orvik.TripletShape(max_triplets=2, selection="top"),
    lambda: orvik.QuadrupletShape(max_quadruplets=0, selection=None),
], ids=["pairs", "triples", "quadruples"])
def test_unknown_selection_is_refused_at_fit(make, X):
    with pytest.raises(ValueError, match="'all', 'random' or 'variance'"):
        make().fit(np.hstack([X, X]))


@pytest.mark.parametrize("selection", ["random", "variance", "all"])
@pytest.mark.parametrize("cls, size_name, order", [
    (orvik.BivectorFeatures, "max_features", 2), (orvik.WedgeBivector, "max_features", 2),
    (orvik.TripletShape, "max_triplets", 3), (orvik.QuadrupletShape, "max_quadruplets", 4),
], ids=["pairs", "wedge", "triples", "quadruples"])
def test_size_zero_and_negative(cls, size_name, order, selection, X):
    """A size of 0 selects nothing, except that "all" keeps every combination."""
    est = cls(**{size_name: 0, "selection": selection}).fit(X)
    out = est.transform(X)
    width = len(list(combinations(range(4), order))) if selection == "all" else 0
    assert out.shape == (40, width) and out.dtype == np.float32
    if selection != "all":
        with pytest.raises(ValueError, match=f"{size_name} must be 0 or more"):
            cls(**{size_name: -1, "selection": selection}).fit(X)


def test_contextual_shear_refit_starts_clean(X, y_class):
    shear = orvik.ContextualShear(min_samples=5).fit(X, y_class + 5)
    assert sorted(shear.context_shears_) == [5, 6]
    shear.fit(X, y_class)
    assert sorted(shear.context_shears_) == [0, 1]
    assert shear.transform(X, contexts=np.full(40, 5)).dtype == np.float32
    np.testing.assert_allclose(shear.transform(X, contexts=np.full(40, 5)), shear.global_shear_.transform(X), rtol=1e-6)


def test_contextual_shear_quantiles():
    y = np.array([0, 0, 0, 0, 1, 1, 1, 1], dtype=float)
    X = np.random.RandomState(3).normal(size=(8, 3)).astype(np.float32)
    shear = orvik.ContextualShear(n_contexts=4, min_samples=2).fit(X, y)
    np.testing.assert_array_equal(shear.bin_edges_, [0, 0.5, 1])
    assert shear.context_labels_ == [0, 1] and shear.context_shears_[1] is not shear.global_shear_
    out = shear.fit_transform(X, y)
    np.testing.assert_allclose(out[4:], shear.context_shears_[1].transform(X[4:]), rtol=1e-5)


def test_multi_grade_refit_starts_clean(X, y_class):
    shape = orvik.MultiGradeShape().fit(X, y_class + 3)
    shape.fit(X, y_class)
    assert sorted(shape.contexts_) == [0, 1]


def test_grade_order_is_followed_by_columns_and_names(X, y_class):
    forward = orvik.MultiGradeShape(grades=[2, 3, 4]).fit(X, y_class)
    backward = orvik.MultiGradeShape(grades=[4, 2]).fit(X, y_class)
    assert backward.get_feature_names() == ["kurt_ctx0", "mahal_ctx0", "kurt_ctx1", "mahal_ctx1"]
    np.testing.assert_allclose(backward.transform(X), forward.transform(X)[:, [2, 0, 5, 3]])
    soft = orvik.ContextShape(grades=[4, 2]).fit(X, y_class)
    assert soft.get_feature_names() == ["soft_kurt_ctx0", "soft_kurt_ctx1", "soft_mahal_ctx0", "soft_mahal_ctx1"]


@pytest.mark.parametrize("grades", [[2, 2], [5], [2, 1]])
def test_bad_grades_are_refused_at_fit(grades, X, y_class):
    with pytest.raises(ValueError, match="grades must list each of 2"):
        orvik.MultiGradeShape(grades=grades).fit(X, y_class)


def test_multi_grade_fill_and_regression(X, y_value):
    y = np.array([0] * 39 + [1])
    out = orvik.MultiGradeShape().fit(X, y).transform(X)
    assert (out[:, 1] == 1e6).all() and out.dtype == np.float64
    reg = orvik.MultiGradeShape().fit(X, y_value)
    assert reg.task_ == "regression" and reg.get_feature_names() == [f"mahal_ctx{i}" for i in range(5)]
    with pytest.raises(ValueError, match="no context"):
        orvik.MultiGradeShape().fit(X, np.full(40, 0.5)).transform(X)
