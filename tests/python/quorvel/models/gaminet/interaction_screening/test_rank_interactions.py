"""Ranking of feature terms: one detector for the whole stream, the bounded
heap, exclusions, the order of equal strengths, and errors returned after
the detector was left."""

import numpy as np
import pytest

from quorvel.models.gaminet.interaction_screening import _rank_interactions
from quorvel.models.gaminet.interaction_screening._native import Native
from quorvel.models.gaminet.interaction_screening._rank_interactions import rank_interactions


class RecordingDetector:
    """Answers strengths from a table keyed by term; records construction,
    entering, leaving and every request."""

    log = []
    strengths = {}
    fail_on = None

    def __init__(self, *args):
        self.log.append(("init",) + args)

    def __enter__(self):
        self.log.append(("enter",))
        return self

    def __exit__(self, *exc):
        self.log.append(("exit", exc[0]))
        return False

    def calc_interaction_strength(self, term, flags, max_cardinality, min_samples_leaf):
        self.log.append(("calc", term, flags, max_cardinality, min_samples_leaf))
        if term == self.fail_on:
            raise self.error
        return self.strengths[tuple(term)]


@pytest.fixture
def detector(monkeypatch):
    RecordingDetector.log = []
    RecordingDetector.fail_on = None
    monkeypatch.setattr(_rank_interactions, "InteractionDetector", RecordingDetector)
    return RecordingDetector


def rank(terms, n=0, exclude=frozenset()):
    return rank_interactions("data", None, "scores", iter(terms), exclude, 1, 1048576, 2, False, "rmse", None, n)


STRENGTHS = {(0, 1): 0.5, (0, 2): 0.9, (1, 2): 0.5, (0, 3): 0.1, (2, 3): 0.7, (3, 1): 0.2, (1, 3): 0.3}
TERMS = [(0, 1), (0, 2), (1, 2), (0, 3)]
ALL_SORTED = [(0.9, (0, 2)), (0.5, (1, 2)), (0.5, (0, 1)), (0.1, (0, 3))]


@pytest.mark.parametrize("n, expected", [
    (2, ALL_SORTED[:2]),
    (1, ALL_SORTED[:1]),
    (3, ALL_SORTED[:3]),
    (0, ALL_SORTED),
    (-1, ALL_SORTED),
    (10, ALL_SORTED),
])
def test_strongest_first_ties_by_term_descending(detector, n, expected):
    detector.strengths = STRENGTHS
    assert rank(TERMS, n) == expected
    assert [e[0] for e in detector.log] == ["init", "enter"] + ["calc"] * 4 + ["exit"]
    assert detector.log[0] == ("init", "data", None, "scores", False, "rmse", None)
    assert detector.log[2] == ("calc", (0, 1), 1, 1048576, 2)


def test_exclusion_covers_both_orders_and_terms_go_unsorted(detector):
    detector.strengths = STRENGTHS
    assert rank([(1, 3), (3, 1), (2, 3)], exclude={(1, 3)}) == [(0.7, (2, 3))]
    detector.log.clear()
    assert rank([(3, 1)]) == [(0.2, (3, 1))]
    assert detector.log[2][1] == (3, 1)


def test_empty_stream_still_opens_and_leaves_the_detector(detector):
    assert rank([]) == []
    assert [e[0] for e in detector.log] == ["init", "enter", "exit"]


@pytest.mark.parametrize("terms, error", [
    ([(0, 1), (0, 2)], ValueError("native says no")),
    ([(0, 1), 5], None),  # not a sequence: the exclusion test fails
])
def test_errors_are_returned_after_leaving_the_detector(detector, terms, error):
    detector.strengths = STRENGTHS
    detector.fail_on = (0, 2)
    detector.error = error
    result = rank(terms)
    if error is not None:
        assert result is error and result.__traceback__ is not None  # where it was raised
    else:
        assert isinstance(result, TypeError)
    assert detector.log[-1] == ("exit", type(result))


def test_interrupts_pass_but_the_detector_is_left(detector):
    detector.fail_on = (0, 1)
    detector.error = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        rank([(0, 1)])
    assert detector.log[-1] == ("exit", KeyboardInterrupt)


def test_real_detector_error_is_returned_and_the_detector_freed(monkeypatch):
    native = Native.get_native_singleton()
    rng = np.random.RandomState(1)
    bins = [rng.randint(1, 5, 40).astype(np.int64) for _ in range(2)]
    y = rng.randn(40)
    n_bytes = native.measure_dataset_header(2, 0, 1) + sum(native.measure_feature(6, False, False, False, b)
                                                           for b in bins) + native.measure_regression_target(y)
    dataset = np.empty(n_bytes, np.ubyte)
    native.fill_dataset_header(2, 0, 1, dataset)
    for b in bins:
        native.fill_feature(6, False, False, False, b, dataset)
    native.fill_regression_target(y, dataset)

    freed = []
    real_close = _rank_interactions.InteractionDetector.close
    monkeypatch.setattr(_rank_interactions.InteractionDetector, "close",
                        lambda self: (freed.append(self._interaction_handle), real_close(self)))
    ok = rank_interactions(dataset, None, None, [(0, 1)], set(), 1, 1048576, 2, False, "rmse")
    assert isinstance(ok, list) and ok[0][1] == (0, 1) and isinstance(ok[0][0], float)
    failed = rank_interactions(dataset, None, None, [(0, 1), (0, 7)], set(), 1, 1048576, 2, False, "rmse")
    assert isinstance(failed, Exception) and "CalcInteractionStrength" in str(failed)
    assert len(freed) == 2 and all(h is not None for h in freed)
    no_objective = rank_interactions(dataset, None, None, [(0, 1)], set(), 1, 1048576, 2, False, "  ")
    assert str(no_objective) == "objective must be specified"
