"""Link functions between predictions and link-scale scores."""
import math
import warnings

import numpy as np
import pytest

from quorvel.models.gaminet.interaction_screening._link import inv_link, link


@pytest.mark.parametrize(
    "probs, expected",
    [
        ([[0.25, 0.75]], [math.log(3)]),
        ([[0.0, 1.0]], [math.inf]),
        ([[1.0, 0.0]], [-math.inf]),
        ([[0.2, 0.3, 0.5]], [[math.log(0.4), math.log(0.6), 0.0]]),
        ([[0.4], [2.0]], [[0.0], [0.0]]),
    ],
    ids=["two-class", "zero-class-0", "zero-class-1", "three-class", "one-column"],
)
def test_logit_scores(probs, expected):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        scores = link("logit", None, np.array(probs))
    np.testing.assert_allclose(scores, np.array(expected), rtol=1e-12)
    assert scores.shape == np.array(expected).shape


def test_logit_of_an_all_zero_row_is_nan_without_a_warning():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        scores = link("logit", None, np.array([[0.0, 0.0, 0.0], [0.2, 0.3, 0.5]]))
    assert np.isnan(scores[0]).all() and np.isfinite(scores[1]).all()


def test_logit_needs_rows():
    with pytest.raises(np.exceptions.AxisError if hasattr(np, "exceptions") else np.AxisError):
        link("logit", None, np.array([0.2, 0.8]))


@pytest.mark.parametrize(
    "scores, n_classes, expected",
    [
        (np.array([0.0]), 2, [[0.5, 0.5]]),
        (np.array([-np.inf]), 2, [[1.0, 0.0]]),
        (np.array([np.inf]), 2, [[np.nan, np.nan]]),
        (np.array([5.0, -3.0, np.nan]), 1, [[1.0], [1.0], [1.0]]),
        (np.array([[0.0, 0.0, math.log(2)]]), 3, [[0.25, 0.25, 0.5]]),
    ],
    ids=["even", "minus-inf", "plus-inf", "one-class", "three-class"],
)
def test_inverse_logit(scores, n_classes, expected):
    before = scores.copy()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        probs = inv_link("logit", None, scores, n_classes)
    assert probs.dtype == np.float64
    np.testing.assert_allclose(probs, np.array(expected), rtol=1e-12)
    np.testing.assert_array_equal(scores, before)


@pytest.mark.parametrize(
    "probs", [[[0.2, 0.8], [0.6, 0.4]], [[0.1, 0.3, 0.6], [0.5, 0.25, 0.25]], [[1.0, 2.0, 5.0]]]
)
def test_logit_round_trip_normalises_rows(probs):
    probs = np.array(probs)
    back = inv_link("logit", None, link("logit", None, probs), 2)
    np.testing.assert_allclose(back, probs / probs.sum(axis=1, keepdims=True), rtol=1e-12)


def test_identity_returns_the_same_object_and_log_is_elementwise():
    values = np.array([[1.0, 2.0], [3.0, 4.0]])
    assert link("identity", "x", values) is values
    assert inv_link("identity", "x", values, 2) is values
    np.testing.assert_allclose(link("log", None, values), np.log(values))
    np.testing.assert_allclose(inv_link("log", None, np.log(values), 1), values)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        logs = link("log", None, np.array([0.0, -1.0]))
    assert logs[0] == -np.inf and np.isnan(logs[1])


@pytest.mark.parametrize("name", ["Logit", "probit", "", None])
def test_unsupported_names(name):
    for call in (lambda: link(name, None, np.ones((1, 2))), lambda: inv_link(name, None, np.ones(2), 2)):
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == "Unsupported link function: {}".format(name)
