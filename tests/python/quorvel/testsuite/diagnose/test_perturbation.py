"""The perturbation rules of the robustness test against plain numpy
references drawing from the same seeds in the same order."""
import numpy as np
import pytest

from quorvel.testsuite.diagnose.robustness import RobustnessTest


# ---- plain numpy references, one generator per rule call ----

def ref_normal(X, fidx, noise_level, random_state):
    rng = np.random.default_rng(random_state)
    scale = np.nanstd(X[:, fidx], axis=0, ddof=1)
    X[:, fidx] = X[:, fidx] + rng.normal(0, noise_level * scale, (X.shape[0], 1)).ravel()
    return X


def ref_quantile(X, fidx, noise_level, random_state):
    n = X.shape[0]
    rng = np.random.default_rng(random_state)
    sorted_X = np.sort(X[:, fidx])
    shuffle_idx = np.arange(n)
    rng.shuffle(shuffle_idx)
    order = np.argsort(X[shuffle_idx, fidx])
    quantiles = np.zeros(n)
    quantiles[order] = np.arange(n) / n
    noisy = np.clip(quantiles + noise_level * rng.uniform(-0.5, 0.5, n), quantiles.min(), quantiles.max())
    X[shuffle_idx, fidx] = sorted_X[np.round(noisy * n).astype(int)]
    return X


def ref_categorical(X, fidx, noise_level, random_state):
    rng = np.random.default_rng(random_state)
    p = min(noise_level, 1.0)
    rows = np.where(rng.choice(2, X.shape[0], p=[1 - p, p]) == 1)[0]
    X[rows, fidx] = rng.choice(X[:, fidx], len(rows))
    return X


RULES = {"_perturb_normal": ref_normal, "_perturb_quantile": ref_quantile, "_perturb_categorical": ref_categorical}


@pytest.fixture
def mixed():
    """24 rows: a float column with a missing value, an integer-valued column
    with ties, category codes, and a constant column."""
    rng = np.random.default_rng(7)
    X = np.column_stack([rng.normal(size=24), rng.integers(0, 4, 24).astype(float),
                         rng.choice([10.0, 20.0, 30.0], 24), np.full(24, 5.0)])
    X[3, 0] = np.nan
    return X


@pytest.mark.parametrize("rule", RULES)
@pytest.mark.parametrize("fidx", [0, 1, 2])
@pytest.mark.parametrize("noise_level, seed", [(0.1, 0), (0.5, 3), (2, 11)])
def test_rules_reproduce_the_numpy_draws(mixed, rule, fidx, noise_level, seed):
    got_input = mixed.copy()
    got = getattr(RobustnessTest, rule)(got_input, fidx, noise_level, random_state=seed)
    want = RULES[rule](mixed.copy(), fidx, noise_level, seed)
    assert got is got_input  # written in place and returned
    np.testing.assert_array_equal(got, want)
    untouched = [j for j in range(mixed.shape[1]) if j != fidx]
    np.testing.assert_array_equal(got[:, untouched], mixed[:, untouched])


@pytest.mark.parametrize("rule, fidx", [("_perturb_normal", 0), ("_perturb_quantile", 0),
                                        ("_perturb_categorical", 1)])
def test_rules_on_an_object_matrix_with_text_categories(rule, fidx):
    """A data set with text categories hands over an object matrix."""
    rng = np.random.default_rng(2)
    X = np.empty((15, 2), dtype=object)
    X[:, 0] = rng.normal(size=15)
    X[:, 1] = rng.choice(["red", "green", "blue"], 15)
    got = getattr(RobustnessTest, rule)(X.copy(), fidx, 0.6, 4)
    want = RULES[rule](X.copy(), fidx, 0.6, 4)
    assert got.dtype == object and got.tolist() == want.tolist()
    if rule == "_perturb_categorical":
        assert set(got[:, 1]) <= {"red", "green", "blue"}


@pytest.mark.parametrize("rule", RULES)
def test_noise_level_zero_changes_nothing(mixed, rule):
    out = getattr(RobustnessTest, rule)(mixed.copy(), 1, 0)
    np.testing.assert_array_equal(out, mixed)


def test_normal_rule_leaves_a_constant_column(mixed):
    np.testing.assert_array_equal(RobustnessTest._perturb_normal(mixed.copy(), 3, 0.5), mixed)


@pytest.mark.parametrize("noise_level", [0.3, 1.0, 5.0])
def test_quantile_rule_only_takes_values_the_column_held(mixed, noise_level):
    for seed in range(5):
        out = RobustnessTest._perturb_quantile(mixed.copy(), 1, noise_level, seed)
        assert set(out[:, 1]) <= set(mixed[:, 1])
    # a large shift piles rows up at the column's extremes
    out = RobustnessTest._perturb_quantile(mixed.copy(), 0, 50.0, 0)
    kept = out[:, 0][~np.isnan(out[:, 0])]
    assert set(kept) <= {np.nanmin(mixed[:, 0]), np.nanmax(mixed[:, 0])}


def test_categorical_rule_at_full_noise_redraws_every_row(mixed):
    rng = np.random.default_rng(5)
    rows = np.where(rng.choice(2, 24, p=[0.0, 1.0]) == 1)[0]
    assert len(rows) == 24
    out = RobustnessTest._perturb_categorical(mixed.copy(), 2, 3)
    np.testing.assert_array_equal(out, ref_categorical(mixed.copy(), 2, 3, 0))


# ---- dispatch by feature type and the repeated prediction ----

NAMES = ["n1", "n2", "cat", "mix", "when"]
TYPES = ["numerical", "numerical", "categorical", "mixed", "date"]


@pytest.fixture
def robustness(features):
    return RobustnessTest(dataset=features(NAMES, TYPES), model=None)


@pytest.fixture
def five(mixed):
    return np.column_stack([mixed[:, 0], mixed[:, 1], mixed[:, 2], mixed[:, 1] * 3, mixed[:, 0] * 2])


def ref_perturb(X, names, method, noise_level, seed):
    X = X.copy()
    for name in names:
        fidx = NAMES.index(name)
        if TYPES[fidx] == "numerical" and method in ("normal", "quantile"):
            X = (ref_normal if method == "normal" else ref_quantile)(X, fidx, noise_level, seed)
        elif TYPES[fidx] == "categorical":
            X = ref_categorical(X, fidx, noise_level, seed)
    return X


@pytest.mark.parametrize("method", ["normal", "quantile", "other"])
@pytest.mark.parametrize("names", [NAMES, ["cat", "n2"], ["n1", "n1"], []])
def test_perturb_follows_the_types_and_keeps_the_callers_X(robustness, five, method, names):
    before = five.copy()
    got = robustness._perturb(five, names, method, 0.4, random_state=2)
    np.testing.assert_array_equal(five, before)
    np.testing.assert_array_equal(got, ref_perturb(five, names, method, 0.4, 2))
    # mixed and date columns are never touched
    np.testing.assert_array_equal(got[:, 3:], five[:, 3:])


def test_integer_columns_are_perturbed_as_floats(robustness):
    X = np.arange(40).reshape(20, 2)
    got = robustness._perturb(X, ["n1"], "normal", 0.5)
    assert got.dtype == np.float64 and X.dtype.kind == "i"
    np.testing.assert_array_equal(got, ref_normal(X.astype(float), 0, 0.5, 0))


@pytest.mark.parametrize("features_arg, names", [(None, NAMES), ("n2", ["n2"]), (("cat", "n1"), ["cat", "n1"])])
def test_repeat_perturb_pred_matches_the_reference(robustness, five, features_arg, names):
    def predict(X):
        return X[:, :3].sum(axis=1)

    got = robustness._repeat_perturb_pred(five, predict, n_repeats=3, perturb_features=features_arg,
                                    perturb_method="quantile", noise_level=0.3, random_state=4)
    want = np.array([predict(ref_perturb(five, names, "quantile", 0.3, 4 + i)) for i in range(3)]).T
    assert got.shape == (24, 3)
    np.testing.assert_array_equal(got, want)


def test_repeats_are_seeded_consecutively(robustness, five):
    def predict(X):
        return X[:, 0] + X[:, 2]

    two = robustness._repeat_perturb_pred(five, predict, n_repeats=2, random_state=5)
    one = robustness._repeat_perturb_pred(five, predict, n_repeats=1, random_state=6)
    np.testing.assert_array_equal(two[:, 1], one[:, 0])
    np.testing.assert_array_equal(two, robustness._repeat_perturb_pred(five, predict, n_repeats=2, random_state=5))


def test_one_repeat_shares_its_draws_across_features(features, five):
    """Every rule call of a repeat starts from the same seed: normal noise is
    proportional between numerical features, and categorical features have
    the same rows replaced."""
    X = np.column_stack([five[:, 0], five[:, 1], five[:, 2], five[:, 2] + 100, five[:, 4]])
    X[3, 0] = 1.0
    types = ["numerical", "numerical", "categorical", "categorical", "date"]
    shared = RobustnessTest(dataset=features(NAMES, types), model=None)
    out = shared._perturb(X, NAMES, "normal", 0.2, random_state=9)
    noise = out[:, :2] - X[:, :2]
    scale = np.std(X[:, :2], axis=0, ddof=1)
    np.testing.assert_allclose(noise[:, 0] / scale[0], noise[:, 1] / scale[1], rtol=1e-9, atol=1e-12)
    rng = np.random.default_rng(9)
    replaced = np.where(rng.choice(2, 24, p=[0.8, 0.2]) == 1)[0]
    for j in (2, 3):
        changed = np.flatnonzero(out[:, j] != X[:, j])
        assert set(changed) <= set(replaced)


def test_repeat_perturb_pred_edge_cases(robustness, five):
    calls = []

    def predict(X):
        calls.append(X)
        return X[:, 0]

    assert robustness._repeat_perturb_pred(five, predict, n_repeats=0).size == 0 and calls == []
    nothing = robustness._repeat_perturb_pred(five, predict, n_repeats=2, perturb_features=[])
    np.testing.assert_array_equal(nothing, np.column_stack([five[:, 0]] * 2))


@pytest.mark.parametrize("kwargs, error, text", [
    ({"perturb_features": ["n1", "nope"]}, ValueError, "'nope' is not an active feature"),
    ({"n_repeats": 2.0}, TypeError, "n_repeats must be an integer"),
    ({"random_state": None}, TypeError, "random_state must be an integer"),
    ({"noise_level": -0.1}, ValueError, "noise_level must be 0 or more; got -0.1"),
])
def test_repeat_perturb_pred_refusals(robustness, five, kwargs, error, text):
    calls = []
    with pytest.raises(error, match=text):
        robustness._repeat_perturb_pred(five, lambda X: calls.append(1) or X[:, 0], **kwargs)
    assert calls == []


def test_perturb_needs_the_names(robustness, five):
    with pytest.raises(TypeError, match="perturb_features must be a sequence of feature names"):
        robustness._perturb(five, None, "normal", 0.1)
