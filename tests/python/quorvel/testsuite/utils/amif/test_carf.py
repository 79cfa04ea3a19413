"""The CARF geometry scorer: the mode normaliser, the encoding, leaf
tables and scores from a stand-in forest, and the adversarial training
(rarity weights, the stop rule, the AUC fallback, no rounds at all)."""
import numpy as np
import pandas as pd
import pytest

from quorvel.testsuite.utils.amif.carf import CARF, ModeNormalizer

FLOOR_TERM = 27.631021115928547


@pytest.mark.parametrize("values, mu, sigma, probe, beta, alpha", [
    ([5, 5, 5, 5], 5.0, 1e-06, [5.0, 5.1], [0, 0], [0.0, 1e5]),
    ([0, 1, 0, 1], 0.5, 0.500001, [1.0], [0], [0.5 / 0.500001]),  # two distinct values: degenerate
    ([1, 1, np.nan], 1.0, 1e-06, [1.0, 1.0, np.nan], [0, 0, 0], [0.0, 0.0, np.nan]),
])
def test_degenerate_columns_are_standardised_by_their_own_spread(values, mu, sigma, probe, beta, alpha):
    norm = ModeNormalizer().fit(np.array(values, dtype=float))
    assert norm.gmm is None and norm.mu_ == pytest.approx(mu) and norm.sigma_ == pytest.approx(sigma)
    b, a = norm.encode(probe)
    assert b.dtype == np.int64 and a.dtype == np.float64
    np.testing.assert_array_equal(b, beta)
    np.testing.assert_allclose(a, alpha, rtol=1e-6)


def test_mixture_columns_and_the_unfitted_normaliser():
    b, a = ModeNormalizer().encode([1.0, 2.0])
    np.testing.assert_array_equal(b, [0, 0])
    np.testing.assert_array_equal(a, [1.0, 2.0])
    rng = np.random.default_rng(0)
    x = np.concatenate([rng.normal(-5, 0.5, 100), rng.normal(5, 0.5, 100)])
    norm = ModeNormalizer(n_components=2, random_state=0).fit(x)
    assert norm.gmm is not None and (norm.mu_, norm.sigma_) == (0.0, 1.0)
    beta, alpha = norm.encode([-5.0, 5.0])
    assert beta[0] != beta[1]
    means = norm.gmm.means_.ravel()[beta]
    np.testing.assert_allclose(alpha, ([-5.0, 5.0] - means) / (np.sqrt(norm.gmm.covariances_.ravel()[beta]) + 1e-06))
    with pytest.raises(ValueError):
        ModeNormalizer().fit([1.0, 2.0, np.nan])  # three distinct values: the mixture refuses the NaN


def test_encoding_layout_codes_and_unseen_text():
    frame = pd.DataFrame({"x": np.linspace(0, 1, 30), "a": list("bac") * 10, "y": np.full(30, 2.0),
                          "b": ["k", "l"] * 15})
    carf = CARF(temperature=2)
    assert carf.temperature == 2.0 and isinstance(carf.temperature, float)
    carf._fit_encoders(frame)
    assert (carf.cat_cols, carf.cont_cols, sorted(carf.mode_norms)) == (["a", "b"], ["x", "y"], ["x", "y"])
    matrix, meta = carf._encode(frame)
    assert matrix.shape == (30, 6) and matrix.dtype == np.float64 and list(meta) == ["x", "y"]
    np.testing.assert_array_equal(matrix[:3, 0], [1, 0, 2])  # a = 0, b = 1, c = 2
    np.testing.assert_array_equal(matrix[:, 4], 0)  # the constant column: mode 0, value 0
    np.testing.assert_array_equal(matrix[:, 5], 0.0)
    changed = frame.assign(a="d")
    assert np.all(carf._encode(changed[["b", "a", "y", "x"]])[0][:, 0] == -1)
    carf._fit_encoders(pd.DataFrame({"z": np.arange(100.0)}))
    assert list(carf.mode_norms) == ["z"] and carf.encoder is None
    with pytest.raises(KeyError):
        carf._encode(pd.DataFrame({"x": [1.0]}))  # the fitted column z is missing


def test_leaf_tables_and_scores_from_a_stand_in_forest(leaf_tree, forest):
    carf = CARF()
    with pytest.raises(RuntimeError, match="^Fit CARF before scoring.$"):
        carf.score_points(np.zeros((1, 2)))
    carf.disc_ = forest(leaf_tree(0), leaf_tree(1))
    with pytest.raises(RuntimeError, match="^Fit CARF before scoring.$"):
        carf.score_points(np.zeros((1, 2)))
    tables = carf.leaf_probs_
    carf._compute_leaf_probs(np.array([[5, 3], [5, 4], [5, 3], [7, 4]]))
    assert carf.leaf_probs_ is tables and tables == {0: {5: 0.75, 7: 0.25}, 1: {3: 0.5, 4: 0.5}}
    np.testing.assert_allclose(carf.score_points(np.array([[5, 3], [9, 4]])),
                               [0.4904146265058631, 14.162084148244245])
    carf.disc_ = forest(leaf_tree(0), leaf_tree(1), leaf_tree(0))  # more trees than tables
    np.testing.assert_allclose(carf.score_points(np.array([[5, 3]])),
                               [(0.2876820724517809 + np.log(2) + FLOOR_TERM) / 3])
    tables[0] = {5: float("nan"), 7: 0.25}
    carf.disc_ = forest(leaf_tree(0))
    np.testing.assert_allclose(carf.score_points(np.array([[5, 0]])), [1.098612288668443])
    carf.disc_ = forest()
    np.testing.assert_array_equal(carf.score_points(np.zeros((2, 2))), [0.0, 0.0])


def test_rarity_weights_and_baseline_frequencies_of_the_worked_example():
    carf = CARF()
    frame = pd.DataFrame({"c": ["a", "a", "a", "b"]})
    carf._fit_encoders(frame)
    np.testing.assert_allclose(carf._rarity_weights(frame), [0.249199, 0.249199, 0.249199, 0.252403], atol=1e-6)
    for temperature, share in [(1.0, 0.75), (2.0, 0.633975)]:
        carf.temperature = temperature
        drawn = carf._baseline_sample(frame, n=40000)
        assert list(drawn.columns) == ["c"] and (drawn["c"] == "a").mean() == pytest.approx(share, abs=0.01)
        pd.testing.assert_frame_equal(drawn, carf._baseline_sample(frame, n=40000))


@pytest.fixture(scope="module")
def mixed():
    rng = np.random.default_rng(2)
    return pd.DataFrame({"x": rng.normal(size=120), "y": rng.gamma(2.0, size=120),
                         "c": rng.choice(["u", "v", "w"], p=[0.7, 0.2, 0.1], size=120).astype(object)})


@pytest.mark.parametrize("auc, rounds", [(0.52, 1), (0.5201, 3), (ValueError("Only one class present"), 1)])
def test_the_stop_rule_and_the_single_class_fallback(monkeypatch, mixed, auc, rounds):
    import sklearn.metrics

    def fixed_auc(y, p):
        if isinstance(auc, Exception):
            raise auc
        return auc

    monkeypatch.setattr(sklearn.metrics, "roc_auc_score", fixed_auc)
    carf = CARF(n_estimators=5, max_rounds=3).fit(mixed)
    expected = 0.5 if isinstance(auc, Exception) else auc
    assert carf.metric_history == [{"round": r, "auc": expected} for r in range(rounds)]
    assert len(carf.leaf_probs_) == 5


def test_a_fit_scores_the_real_rows_reproducibly_and_no_rounds_leave_it_unscorable(mixed):
    first = CARF(n_estimators=10, min_samples_leaf=5, random_state=1).fit(mixed)
    scores = first.score_dataframe(mixed)
    again = CARF(n_estimators=10, min_samples_leaf=5, random_state=1).fit(mixed).score_dataframe(mixed)
    np.testing.assert_array_equal(scores, again)
    assert scores.shape == (120,) and np.all(scores >= 0) and np.all(scores <= np.log(120) + 1e-12)
    assert 1 <= len(first.metric_history) <= 4 and list(first.metric_history[0]) == ["round", "auc"]
    old = first.disc_
    first.max_rounds = 0
    first.fit(mixed)
    assert first.disc_ is old and first.metric_history == [] and first.leaf_probs_ == {}
    with pytest.raises(RuntimeError, match="Fit CARF before scoring."):
        first.score_dataframe(mixed)


def test_a_zero_temperature_is_refused_before_training(mixed):
    with pytest.raises(ValueError, match="temperature"):
        CARF(temperature=0).fit(mixed)
