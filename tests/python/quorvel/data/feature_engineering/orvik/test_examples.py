"""The worked examples of the transformers, each against its known numbers."""
import numpy as np
import pytest

from quorvel.data.feature_engineering import orvik


def test_phase_encoder_on_0_to_4():
    X = np.arange(5, dtype=np.float32).reshape(-1, 1)
    enc = orvik.PhaseEncoder().fit(X)
    np.testing.assert_array_equal(enc.thresholds_, [[0, 1, 2, 3, 4]])
    out = enc.transform(np.array([[2.0], [0.0]]))
    r = np.sqrt(0.5)
    np.testing.assert_allclose(out, [[0, r, 1, r, 0], [1, r, 0, -r, -1]], atol=1e-6)
    assert out.dtype == np.float32 and out[0, 2] == 1.0
    assert enc.get_feature_names()[:2] == ["ph_f0_q0", "ph_f0_q1"]
    wide = orvik.PhaseEncoder(n_thresholds=2, include_original=True).fit(np.ones((3, 3)) * [[1], [2], [3]])
    assert wide.transform(np.ones((2, 3))).shape == (2, 9)
    assert wide.get_feature_names() == ["ph_f0_q0", "ph_f0_q1", "ph_f1_q0", "ph_f1_q1", "ph_f2_q0", "ph_f2_q1"]


def test_pairwise_shear_on_proportional_columns():
    X = np.array([[1, 2], [2, 4], [3, 6]], dtype=np.float32)
    shear = orvik.PairwiseShear().fit(X)
    np.testing.assert_allclose(shear.get_beta_matrix(), [[0, 2 / (4 + 1e-10)], [2 / (1 + 1e-10), 0]], rtol=1e-12)
    out = shear.transform(X)
    assert out.dtype == np.float64
    np.testing.assert_allclose(out, 0, atol=1e-8)
    records = shear.get_significant_shears()
    assert [(r["target"], r["source"]) for r in records] == [(1, 0), (0, 1)]
    assert list(records[0]) == ["target", "source", "beta"]
    half = orvik.PairwiseShear(threshold=0.5).fit(X).transform(X)
    np.testing.assert_allclose(half[:, 0], [1, 2, 3])
    np.testing.assert_allclose(half[:, 1], 0, atol=1e-8)


@pytest.mark.parametrize("train, x, expected", [
    ([[0], [1]], [[0]], np.log(0.75 + 1e-10)),
    ([[0], [1], [3]], [[10]], -9.5856),
    ([[2, 5]], [[2, 5]], 1e-10),
    ([[0, 0], [0, 0]], [[1, 0]], -23.025850929940457),
], ids=["two-rows", "three-rows", "one-row", "all-equal"])
def test_coordination_density(train, x, expected):
    dens = orvik.CoordinationDensity().fit(np.array(train, dtype=np.float32))
    out = dens.transform(np.array(x, dtype=np.float32))
    assert out.shape == (1, 1) and out.dtype == np.float32
    np.testing.assert_allclose(out[0, 0], expected, rtol=1e-4, atol=1e-9)
    assert dens.get_feature_names() == ["coord_density"]


def test_coordination_density_width_and_linear_output():
    dens = orvik.CoordinationDensity(log_density=False).fit(np.array([[0], [1]], dtype=np.float32))
    assert dens.sigma_ == pytest.approx(0.8493218002880191)
    np.testing.assert_allclose(dens.transform(np.array([[0.0]])), [[0.75]], rtol=1e-6)
    assert orvik.CoordinationDensity(bandwidth="0.5").fit(np.zeros((3, 1))).sigma_ == 0.5


def test_tree_shear_extraction_of_one_level():
    shear = orvik.TreeShear()
    shear.n_features_ = 3
    shear._extract_shear_from_weights(np.array([[0.2, -0.8, 0.1]]), [0.5])
    assert shear.get_shear_params() == [{"level": 0, "target": 1, "threshold": 0.5, "shears": {
        0: {"lambda": 0.25, "beta": -0.25}, 2: {"lambda": 0.125, "beta": -0.125}}}]
    X = np.array([[1, 2, 4], [3, -1, 8]], dtype=np.float32)
    out = shear.transform(X)
    np.testing.assert_allclose(out[:, 1], X[:, 1] + 0.25 * X[:, 0] + 0.125 * X[:, 2])
    np.testing.assert_array_equal(out[:, [0, 2]], X[:, [0, 2]])
    shear.threshold = 0.15
    shear._extract_shear_from_weights(np.array([[0.2, -0.8, 0.1]]), [0.5])
    assert list(shear.get_shear_params()[0]["shears"]) == [0]


def test_kinematics_layouts():
    flat = orvik.KinematicsTransformer(n_timesteps=5, n_features_per_step=3).fit(np.zeros((2, 15)))
    assert flat.get_feature_names() == [f"kin_vel_{i}" for i in range(3)] + [f"kin_acc_{i}" for i in range(3)] + [
        "kin_mean_speed", "kin_energy", "kin_persistence"]
    cube = orvik.KinematicsTransformer(n_timesteps=2).fit(np.zeros((4, 6, 2)))
    assert (cube.n_timesteps_, cube.n_features_per_step_) == (6, 2)
    # one scalar series 0, 1, 3, 2: velocities 1, 2, -1
    series = orvik.KinematicsTransformer().fit_transform(np.array([[0, 1, 3, 2]], dtype=np.float32))
    np.testing.assert_allclose(series, [[-1, -3, 4 / 3, 6, 0]], rtol=1e-6, atol=1e-6)
    assert series.dtype == np.float32
    still = orvik.KinematicsTransformer(n_timesteps=1).fit_transform(np.ones((3, 2)))
    assert still.shape == (3, 7) and not still.any()


def test_grade_ratio_samples_50_of_56_triples():
    X = np.random.RandomState(1).normal(size=(30, 8)).astype(np.float32)
    shape = orvik.GradeRatioShape().fit(X)
    assert shape.scale_ == pytest.approx(1.12) and shape.triplet_indices_.shape == (50, 3)
    assert shape.triplet_indices_.dtype == np.int32
    seven = orvik.GradeRatioShape().fit(X[:, :7])
    assert seven.scale_ == 1.0 and len(seven.triplet_indices_) == 35
    out = shape.transform(X)
    assert out.shape == (30, 1) and (out >= 0).all()
    assert not orvik.GradeRatioShape().fit(X[:, :2]).transform(X[:, :2]).any()


def test_multi_grade_names_of_float_classes(X, y_class):
    shape = orvik.MultiGradeShape().fit(X, y_class.astype(np.float64))
    assert shape.get_feature_names() == ["mahal_ctx0.0", "mahal_ctx1.0"]
    assert shape.task_ == "classification"
    assert orvik.MultiGradeShape().fit(X, y_class).get_feature_names() == ["mahal_ctx0", "mahal_ctx1"]
    soft = orvik.ContextShape().fit(X, y_class)
    assert soft.get_feature_names() == ["soft_mahal_ctx0", "soft_mahal_ctx1"]
    np.testing.assert_allclose(soft.transform(X).sum(axis=1), 1.0)


def test_multi_grade_single_feature_distance():
    x = np.array([[0.0], [1.0], [2.0], [5.0], [6.0], [7.0]], dtype=np.float32)
    y = np.array([0, 0, 0, 1, 1, 1])
    out = orvik.MultiGradeShape().fit(x, y).transform(np.array([[3.0]]))
    np.testing.assert_allclose(out, [[2 / np.sqrt(1 + 1e-8), 3 / np.sqrt(1 + 1e-8)]], rtol=1e-6)


def test_direct_rs_on_zero_data():
    X = np.zeros((20, 3), dtype=np.float32)
    y = np.arange(20) % 2
    drs = orvik.DirectRSTransformer(n_estimators=5).fit(X, y)
    np.testing.assert_allclose(drs.S_, 1e-4 * np.eye(3), rtol=1e-5)
    np.testing.assert_allclose(drs.transform(np.ones((2, 3))), 1e-4, rtol=1e-5)
    assert drs.get_feature_names() == ["drs_0", "drs_1", "drs_2"]


def test_spectral_training_row_identity(X, y_class):
    spe = orvik.SpectralProximityTransformer(n_estimators=20).fit(X, y_class)
    out = spe.transform(X)
    lam = spe.eigvals_
    expected = spe.D_inv_sqrt_train_[:, None] * spe.eigvecs_ * (1 - lam) / lam
    big = lam > 1e-3
    np.testing.assert_allclose(out[:, big], expected[:, big], rtol=1e-3, atol=1e-4)
    assert spe.get_feature_names() == [f"spe_{i}" for i in range(10)]
    assert orvik.SpectralProximityTransformer().get_feature_names()[-1] == "spe_9"
    five = orvik.SpectralProximityTransformer(n_estimators=5).fit(X[:5], y_class[:5])
    assert five.transform(X).shape == (40, 4)


def test_pair_products_and_names():
    X = np.array([[1, 2, 3], [4, 5, 6]], dtype=np.float64)
    biv = orvik.BivectorFeatures().fit(X)
    assert biv.get_feature_names() == ["x0*x1", "x0*x2", "x1*x2"]
    assert biv.get_feature_names(input_features=[10, 20, 30]) == ["10*20", "10*30", "20*30"]
    assert biv.get_pair_indices() is biv.pair_indices_
    np.testing.assert_array_equal(biv.transform(X), [[2, 3, 6], [20, 24, 30]])
    assert biv.transform(X).dtype == np.float32
    one = orvik.BivectorFeatures(max_features=3, selection="variance").fit(X[:, :1])
    assert one.pair_indices_ == [] and one.transform(X).shape == (2, 0) and one.pair_variances_ is None
    assert orvik.BivectorFeatures(max_features=5).fit(np.zeros((3, 10))).pair_indices_[:2] == [(0, 1), (0, 2)]
    np.testing.assert_array_equal(orvik.SymmetricBivector().fit_transform(X), [[2, 3, 6, 1, 4, 9], [20, 24, 30, 16, 25, 36]])
    assert orvik.SymmetricBivector(include_linear=True, include_squares=False).fit_transform(X).shape == (2, 6)
    with pytest.raises(ValueError, match="include_squares and include_linear both False"):
        orvik.SymmetricBivector(include_squares=False).fit_transform(X[:, :1])
    sel = orvik.SelectiveBivector(pairs=[(0, 2), (1, 1)])
    np.testing.assert_array_equal(sel.transform(X), [[3, 4], [24, 25]])
    with pytest.raises(ValueError, match="Must set pairs before transform"):
        orvik.SelectiveBivector().transform(X)
    fitted = orvik.SelectiveBivector().fit(np.zeros((2, 4)))
    assert fitted.pairs == [(0, 1), (0, 2), (0, 3), (1, 2), (1, 3), (2, 3)]
    assert fitted.set_pairs([(-1, 0)]) is fitted and fitted.transform(X)[:, 0].tolist() == [3, 24]


def test_errors_name_the_way_out():
    with pytest.raises(ValueError, match="two-dimensional"):
        orvik.BivectorFeatures().fit(np.arange(3.0))
    from sklearn.exceptions import NotFittedError
    with pytest.raises(NotFittedError, match="call fit first"):
        orvik.TripletShape().transform(np.zeros((2, 3)))
    with pytest.raises(ValueError, match="bandwidth must be 'median' or a number"):
        orvik.CoordinationDensity(bandwidth="Median").fit(np.zeros((3, 1)))
    with pytest.raises(IndexError, match="columns seen by fit"):
        orvik.BivectorFeatures().fit(np.zeros((2, 3))).transform(np.zeros((2, 2)))


def test_rf_proximity_landmarks(X, y_class):
    rfp = orvik.RFProximityTransformer(n_estimators=10).fit(X[:30], y_class[:30])
    assert rfp.get_feature_names() == [f"rfp_{i}" for i in range(30)]
    drawn = np.random.RandomState(42).choice(30, 30, replace=False)
    np.testing.assert_array_equal(rfp.lm_leaves_, rfp.rf_.apply(X[:30])[drawn])
    out = rfp.transform(X[:30][drawn])
    w = 1 / rfp.w_inv_sqrt_.astype(np.float64) ** 2
    above = w > 1e-6
    np.testing.assert_allclose(out[:, above], (rfp.V_ * np.sqrt(w))[:, above], rtol=1e-3, atol=1e-4)
    again = orvik.RFProximityTransformer(n_estimators=10).fit(X[:30], y_class[:30])
    np.testing.assert_array_equal(again.transform(X), rfp.transform(X))


def test_context_shape_temperature(X, y_class):
    warm = orvik.ContextShape().fit(X, y_class).transform(X)
    cold = orvik.ContextShape(temperature=0.5).fit(X, y_class).transform(X)
    squared = warm ** 2 / (warm ** 2).sum(axis=1, keepdims=True)
    np.testing.assert_allclose(cold, squared, rtol=1e-6)
    one = orvik.ContextShape().fit(X, np.zeros(40)).transform(X)
    np.testing.assert_array_equal(one, 1.0)
