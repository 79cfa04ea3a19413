"""The forward and backward passes and the FBEDk drivers, with the test
replaced by a lookup table, then on data with known parents."""
import numpy as np
import pytest

from quorvel.data.feature_selection.rcit import FeatureSelectRCIT as R

N_ROWS = 4


def columns(p):
    """x whose column f holds f, so a test knows which columns it was given."""
    return np.tile(np.arange(p, dtype=float), (N_ROWS, 1))


class Table:
    """Stands in for rcit: (p-value, statistic) by (feature, conditioning set);
    records every test in order."""

    def __init__(self, answers, default=(0.5, 0.0)):
        self.answers, self.default, self.calls = answers, default, []

    def __call__(self, x, y, z=None, n_fourier=25, n_fourier2=5, random_state=0):
        f = int(x[0, 0])
        given = tuple(int(v) for v in z[0]) if z.shape[1] else ()
        self.calls.append((f, given, n_fourier, n_fourier2, random_state))
        for key in ((f, given), f):
            if key in self.answers:
                return self.answers[key]
        return self.default


@pytest.fixture
def table(monkeypatch):
    def install(answers, default=(0.5, 0.0)):
        t = Table(answers, default)
        monkeypatch.setattr(R, "rcit", staticmethod(t))
        return t
    return install


def records(log):
    return [(r["selected"], np.flatnonzero(~np.isnan(r["p-value"])).tolist()) for r in log]


def test_the_worked_example(table):
    # 4, 1, 7 pass everywhere, 4 with the largest statistic; 1 fails given 4 and 7
    t = table({4: (0.001, 3.0), 1: (0.001, 2.0), 7: (0.001, 1.0), (1, (4, 7)): (0.9, 0.1)})
    selected, log = R.fbedk(columns(8), np.zeros(N_ROWS), n_forwards=2, threshold=0.01, n_fourier=9,
                            n_fourier2=4, random_state=3)
    assert selected == [4, 7]
    assert records(log) == [([4], list(range(8))), ([4, 1], [1, 7]), ([4, 1, 7], [7]), ([4, 7], [1])]
    assert log[3]["p-value"][1] == 0.9 and log[3]["statistic"][1] == 0.1 and list(log[0]) == [
        "selected", "p-value", "statistic"]
    backward = [c[:2] for c in t.calls[-3:]]
    assert backward == [(7, (1, 4)), (1, (4, 7)), (4, (7,))]
    second_pass = [c[:2] for c in t.calls[11:-3]]
    assert second_pass == [(f, (1, 4, 7)) for f in (0, 2, 3, 5, 6)]
    assert {c[2:] for c in t.calls} == {(9, 4, 3)}   # settings reach every test unchanged


def test_a_p_value_at_the_threshold_stays_and_nan_drops(table):
    t = table({0: (0.01, 1.0), 1: (float("nan"), 5.0), 2: (0.02, 9.0)})
    selected, log = R.fbedk(columns(3), np.zeros(N_ROWS), threshold=0.01)
    assert selected == [0] and records(log) == [([0], [0, 2])] and log[0]["statistic"][1] == 5.0
    # backward keeps a NaN p-value and one equal to the threshold
    t = table({0: (float("nan"), 1.0), 1: (0.01, 1.0)})
    assert R.backward(columns(2), np.zeros(N_ROWS), [0, 1], threshold=0.01) == ([0, 1], [])


def test_equal_statistics_take_the_larger_index_first(table):
    table({0: (0.0, 2.0), 1: (0.0, 2.0), 2: (0.0, 2.0)})
    selected, log = R.forward(columns(3), np.zeros(N_ROWS), [], threshold=0.01)
    assert selected == [2, 1, 0]


def test_forward_extends_the_given_list_in_place(table):
    table({1: (0.0, 1.0)})
    given = [0]
    selected, log = R.forward(columns(3), np.zeros(N_ROWS), given)
    assert selected is given and given == [0, 1] and log[0]["selected"] is not given
    assert R.forward(columns(2), np.zeros(N_ROWS), [0, 1]) == ([0, 1], [])
    assert R.backward(columns(2), np.zeros(N_ROWS), []) == ([], [])


@pytest.mark.parametrize("x, n_forwards", [(columns(0), 2), (columns(3), 0), (columns(3), -1)])
def test_nothing_to_search(table, x, n_forwards):
    t = table({}, default=(0.0, 1.0))
    assert R.fbedk(x, np.zeros(N_ROWS), n_forwards=n_forwards) == ([], [])
    assert t.calls == []


def test_a_pass_that_adds_nothing_ends_the_search(table, monkeypatch):
    table({0: (0.0, 1.0), (1, ()): (0.0, 0.5), (1, (0,)): (0.9, 0.0)})
    passes = []
    forward = R.forward
    monkeypatch.setattr(R, "forward", staticmethod(lambda **kw: passes.append(list(kw["selected"])) or forward(**kw)))
    selected, log = R.fbedk(columns(3), np.zeros(N_ROWS), n_forwards=5)
    assert passes == [[], [0]] and selected == [0] and records(log) == [([0], [0, 1, 2])]


def test_n_forwards_must_be_whole(table):
    table({})
    with pytest.raises(TypeError, match="n_forwards counts forward passes"):
        R.forward_k(columns(2), np.zeros(N_ROWS), n_forwards=1.5)


def test_fbedk_finds_the_parents():
    rng = np.random.default_rng(5)
    x = rng.normal(size=(400, 4))
    y = np.sin(2 * x[:, 0]) + x[:, 1] ** 2 + 0.2 * rng.normal(size=400)
    selected, log = R.fbedk(x, y, threshold=0.01)
    assert sorted(selected) == [0, 1]
    again = R.fbedk(x, y, threshold=0.01)
    assert again[0] == selected and [r["selected"] for r in again[1]] == [r["selected"] for r in log]
