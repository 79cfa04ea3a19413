"""The screening entry on the real native library: a planted pair ranks
first, counts and given term lists, the task settled from objective, model,
scores and target, the fixed values each stage receives, and the refusals
in the order the call meets them."""

import logging

import numpy as np
import pytest
from sklearn.linear_model import LinearRegression, LogisticRegression

from quorvel.models.gaminet.interaction_screening import _measure_interactions
from quorvel.models.gaminet.interaction_screening._measure_interactions import measure_interactions


@pytest.fixture(scope="module")
def planted():
    """Five features; y carries main effects of all and one product x0 * x1.
    init holds the main effects, as the engine passes them."""
    rng = np.random.RandomState(11)
    n = 2000
    X = rng.uniform(-1, 1, (n, 5))
    main = X[:, 0] + 0.5 * X[:, 1] - X[:, 2] + 0.3 * X[:, 3] + 0.2 * X[:, 4]
    y = main + 2.0 * X[:, 0] * X[:, 1] + 0.05 * rng.randn(n)
    return X, y, main


@pytest.fixture
def stages(monkeypatch):
    """Records the keyword arguments of the three stages, then runs them."""
    seen = {}
    for name in ["construct_bins", "bin_native_by_dimension", "rank_interactions"]:
        real = getattr(_measure_interactions, name)

        def recording(*args, _real=real, _name=name, **kwargs):
            seen[_name] = kwargs
            return _real(*args, **kwargs)
        monkeypatch.setattr(_measure_interactions, name, recording)
    return seen


def test_planted_pair_ranks_first_with_main_effect_scores(planted):
    X, y, main = planted
    w = np.random.RandomState(0).uniform(0.5, 1.5, len(y))
    ranked = measure_interactions(X, y, init_score=main, sample_weight=w,
                                  feature_names=[f"x{i}" for i in range(5)], feature_types=["continuous"] * 5)
    assert len(ranked) == 10
    assert ranked[0][0] == (0, 1)
    assert all(type(i) is int for term, _ in ranked for i in term)
    strengths = [s for _, s in ranked]
    assert strengths == sorted(strengths, reverse=True) and all(isinstance(s, float) for s in strengths)
    assert ranked[0][1] > 10 * ranked[1][1]


def test_counts_and_given_terms(planted):
    X, y, main = planted
    every = measure_interactions(X, y, init_score=main)
    assert sorted(term for term, _ in every) == [(i, j) for i in range(5) for j in range(i + 1, 5)]
    assert measure_interactions(X, y, 3, init_score=main) == every[:3]
    for k in (0, -2, 50, np.int64(0)):
        assert measure_interactions(X, y, k, init_score=main) == every
    given = [(3, 1), (0, 2), (0, 2)]
    ranked = measure_interactions(X, y, given, init_score=main)
    assert sorted(map(tuple, (t for t, _ in ranked))) == [(0, 2), (0, 2), (3, 1)]
    assert any(t == (3, 1) for t, _ in ranked)
    strength = dict(every)
    assert [s for t, s in ranked if t == (0, 2)] == [strength[(0, 2)]] * 2


def test_fixed_values_reach_the_stages(planted, stages):
    X, y, main = planted
    measure_interactions(X[:200], y[:200], init_score=main[:200], min_samples_leaf=5, max_interaction_bins=16)
    binning = stages["construct_bins"]
    assert binning["max_bins_leveled"] == [16] and binning["binning"] == "quantile"
    assert binning["min_samples_bin"] == 1 and binning["min_unique_continuous"] == 0
    dataset = stages["bin_native_by_dimension"]
    assert dataset["n_dimensions"] == 2 and dataset["n_classes"] == -1
    ranking = stages["rank_interactions"]
    assert ranking["bag"] is None and ranking["exclude"] == set() and ranking["interaction_flags"] == 1
    assert ranking["max_cardinality"] == 1048576 and ranking["min_samples_leaf"] == 5
    assert ranking["is_private"] is False and ranking["experimental_params"] is None
    assert ranking["objective"] == "rmse" and ranking["n_output_interactions"] == 0
    assert ranking["init_scores"].dtype == np.float64 and ranking["init_scores"].flags.c_contiguous


N = 60
RNG = np.random.RandomState(5)
X_SMALL = RNG.uniform(-1, 1, (N, 3))
TWO = RNG.randint(0, 2, N).astype(float) * 3.0 + 1.0          # values 1 and 4
THREE = RNG.randint(0, 3, N).astype(float)                      # values 0, 1, 2


@pytest.mark.parametrize("y, init, objective, n_classes, expected_objective, keeps_scores", [
    (TWO, None, None, 2, "log_loss", False),
    (TWO, np.zeros(N), None, 2, "log_loss", True),
    (TWO, None, "rmse", -1, "rmse", False),
    (TWO, None, "   ", 2, "log_loss", False),
    (RNG.randn(N), None, None, -1, "rmse", False),
    (THREE, None, None, 3, "log_loss", False),
    (THREE, np.zeros(N), None, -1, "rmse", True),
    (THREE, np.zeros((N, 3)), None, 3, "log_loss", True),
    (np.full(N, 7.0), np.zeros(N), None, 1, "log_loss", False),
], ids=["binary", "binary-scores", "binary-as-rmse", "blank-objective", "continuous", "multiclass",
        "integral-with-scores", "three-class-scores", "constant-drops-scores"])
def test_task_settled_from_objective_scores_and_target(stages, y, init, objective, n_classes, expected_objective,
                                                       keeps_scores):
    ranked = measure_interactions(X_SMALL, y, init_score=init, objective=objective)
    assert len(ranked) == 3
    assert stages["bin_native_by_dimension"]["n_classes"] == n_classes
    assert stages["rank_interactions"]["objective"] == expected_objective
    scores = stages["rank_interactions"]["init_scores"]
    assert (scores is not None) == keeps_scores
    target = stages["bin_native_by_dimension"]["y"]
    assert target.dtype == (np.float64 if n_classes < 0 else np.int64)


def test_labels_encoded_by_sorted_label_or_by_the_model(stages):
    labels = np.where(X_SMALL[:, 0] > 0, "yes", "no")
    measure_interactions(X_SMALL, labels)
    np.testing.assert_array_equal(stages["bin_native_by_dimension"]["y"], (labels == "yes").astype(np.int64))

    y = np.where(X_SMALL[:, 1] > 0, 5, 2)
    model = LogisticRegression().fit(X_SMALL, y)
    model.classes_ = np.array([5, 2])  # the model's order decides the positions
    measure_interactions(X_SMALL, y, init_score=model)
    np.testing.assert_array_equal(stages["bin_native_by_dimension"]["y"], (y == 2).astype(np.int64))
    assert stages["rank_interactions"]["objective"] == "log_loss"
    assert stages["rank_interactions"]["init_scores"].shape == (N,)

    reg = LinearRegression().fit(X_SMALL, THREE)
    measure_interactions(X_SMALL, THREE, init_score=reg)
    assert stages["bin_native_by_dimension"]["n_classes"] == -1


@pytest.fixture
def logged(caplog):
    saved = logging.root.manager.disable
    logging.disable(logging.NOTSET)
    caplog.set_level(logging.ERROR, logger=_measure_interactions._log.name)
    yield lambda: [r.getMessage() for r in caplog.records if r.name == _measure_interactions._log.name]
    logging.disable(saved)


CLASSIFIER = LogisticRegression().fit(X_SMALL, TWO)
REGRESSOR = LinearRegression().fit(X_SMALL, THREE)


@pytest.mark.parametrize("X, y, kwargs, message, is_logged", [
    (None, np.zeros((4, 2)), {}, "y must be 1 dimensional", True),
    (None, np.zeros(0), {}, "y cannot have 0 samples", True),
    (None, TWO, {"objective": "rmse", "init_score": CLASSIFIER},
     "objective is for regresion but the init_score is a classification model", False),
    (None, TWO, {"objective": "log_loss", "init_score": REGRESSOR},
     "objective is for classification but the init_score is a regression model", False),
    (X_SMALL, TWO, {"objective": "rmse", "init_score": np.zeros((N, 2))},
     "objective is for regresion but the init_score is for a multiclass model", False),
    (X_SMALL, TWO, {"init_score": np.zeros((N, 2))},
     "diagreement between the number of classes in y and in the init_score shape", False),
    (X_SMALL, THREE, {"init_score": np.zeros((N, 2))},
     "diagreement between the number of classes in y and in the init_score shape", False),
    (X_SMALL, np.full(N, 1.0), {"init_score": np.zeros((N, 2))},
     "diagreement between the number of classes in y and in the init_score shape", False),
    (X_SMALL, TWO, {"sample_weight": np.ones((N, 2))}, "sample_weight must be 1 dimensional", False),
    (X_SMALL, RNG.randn(N), {"sample_weight": np.ones(N - 1)},
     f"y has {N} samples and sample_weight has {N - 1} samples", False),
])
def test_refusals_in_order(logged, X, y, kwargs, message, is_logged):
    with pytest.raises(ValueError) as info:
        measure_interactions(X, y, **kwargs)
    assert str(info.value) == message
    assert logged() == ([message] if is_logged else [])


def test_label_unknown_to_the_model_is_a_key_error():
    model = LogisticRegression().fit(X_SMALL, np.where(X_SMALL[:, 0] > 0, 1, 0))
    with pytest.raises(KeyError) as info:
        measure_interactions(X_SMALL, np.where(X_SMALL[:, 0] > 0, 1, 3), init_score=model)
    assert info.value.args == (3,)


def test_output_type_of_neither_kind_is_an_unknown_objective(monkeypatch, logged):
    class Answers:
        InteractionFlags_Pure = 1

        def determine_link(self, is_private, objective):
            return "odd_link", float("nan")

        def get_output_type(self, link):
            return "ranking"

    monkeypatch.setattr(_measure_interactions.Native, "get_native_singleton", staticmethod(lambda: Answers()))
    with pytest.raises(ValueError, match="^Unknown objective pairwise$"):
        measure_interactions(X_SMALL, TWO, objective="pairwise")
    assert logged() == ["Unknown objective pairwise"]


def test_native_refusals_pass_unchanged():
    with pytest.raises(Exception, match="Unrecognized objective type|Objective"):
        measure_interactions(X_SMALL, TWO, objective="no_such_objective")
    with pytest.raises(Exception, match="y has 59 samples, but X has 60"):
        measure_interactions(X_SMALL, TWO[:59])


def test_ranking_error_is_raised_as_the_same_object(monkeypatch):
    error = RuntimeError("detector went away")
    monkeypatch.setattr(_measure_interactions, "rank_interactions", lambda **kwargs: error)
    with pytest.raises(RuntimeError) as info:
        measure_interactions(X_SMALL, TWO)
    assert info.value is error
