"""The local linear feature importance test: contributions from the host's coefficients, centring and the stems."""
import numpy as np
import pytest

from quorvel.testsuite.interpret.fanova.local_linear_fi import LocalLinearFeatureImportance

COEFS = np.array([2.0, 0.0, -1.5])


class Host(LocalLinearFeatureImportance):
    """A host with fixed coefficients; its scores are a decoy that must not reach the result."""

    def __init__(self, dataset, coefs=COEFS):
        self.dataset, self.coefs = dataset, coefs
        self.model = type("M", (), {"name": "lin"})()

    def calculate_local_linear_fi(self, X):
        self.sample = X
        return ["x", "y", "z"], np.array([99.0, 99.0, 99.0]), self.coefs, np.array([0.75])


@pytest.fixture
def host(doubles):
    rng = np.random.RandomState(1)
    test, train = rng.randn(12, 3), rng.randn(12, 3) + 4
    return Host(doubles.Data({"test": (test, rng.randn(12), None), "train": (train, rng.randn(12), None)},
                     names=["x", "y", "z"], types=["numerical"] * 3))


@pytest.mark.parametrize("centered", [True, False])
def test_importance_is_the_coefficient_times_the_offset(doubles, host, centered):
    X, y, _ = host.dataset.splits["test"]
    result = host.run_local_linear_fi(sample_index=4, centered=centered)
    expected = COEFS * (X[4] - (X.mean(axis=0) if centered else 0))
    assert result.key == "interpret_local_linear_fi" and result.data == "toy" and result.model == "lin"
    assert result.inputs == {"dataset": "test", "sample_index": 4, "centered": centered}
    assert list(result.table.columns) == list(result.value) == ["Name", "Importance", "Values", "Coefficients"]
    assert np.allclose(result.value["Importance"], expected) and result.value["Importance"][1] == 0
    assert np.array_equal(result.value["Values"], X[4]) and np.array_equal(host.sample, X[4])
    assert doubles.title(result.options) == "Predicted: 0.7500 | Actual: %0.4f" % y[4]


def test_defaults_read_the_first_test_row_and_centre_on_that_split(host):
    X = host.dataset.splits["test"][0]
    result = host.run_local_linear_fi()
    assert np.allclose(result.value["Importance"], COEFS * (X[0] - X.mean(axis=0)))


def test_stems_carry_their_row_names_and_rows_ascend_by_size(host, record):
    calls = record("barstemplot", "barstemplot")
    result = host.run_local_linear_fi(sample_index=2)
    order = np.argsort(np.abs(result.value["Importance"]))
    names = list(np.array(["x", "y", "z"])[order])
    assert list(calls[0]["x"]) == names and np.array_equal(calls[0]["stem_value"], COEFS[order])
    stems = [s for s in result.options["series"] if s["type"] == "line"]
    assert len(stems) == 6 and [s["name"] for s in stems] == ["weight"] * 6
    for row, (low, high) in enumerate(zip(stems[::2], stems[1::2])):
        coef = COEFS[order][row]
        assert [p[1] for p in low["data"] + high["data"]] == [names[row]] * 4
        assert (low["data"][1][0], high["data"][1][0]) == ((coef, 0) if coef <= 0 else (0, coef))


def test_a_text_category_counts_the_share_holding_the_sample_value(doubles):
    """A category's coefficient reads as one-hot: 1 - the split's share of rows with the sample's value."""
    X = np.array([[1.0, "u", 2.0], [3.0, "v", 2.0], [5.0, "u", 2.0], [7.0, "u", 2.0]], dtype=object)
    host = Host(doubles.Data({"test": (X, np.zeros(4), None)}, names=["x", "y", "z"],
                     types=["numerical", "categorical", "numerical"]), coefs=np.array([2.0, 4.0, 1.0]))
    centred = host.run_local_linear_fi(sample_index=1)
    raw = host.run_local_linear_fi(sample_index=1, centered=False)
    assert np.allclose(centred.value["Importance"], [2.0 * (3.0 - 4.0), 4.0 * (1 - 0.25), 0.0])
    assert np.allclose(raw.value["Importance"], [6.0, 4.0, 2.0])


def test_one_feature_one_row(doubles):
    class One(Host):
        def calculate_local_linear_fi(self, X):
            return ["x"], None, np.array([1.0]), np.array([0.0])

    result = One(doubles.Data({"test": (np.array([[1.0], [2.0]]), np.zeros(2), None)}, names=["x"],
                      types=["numerical"])).run_local_linear_fi()
    kinds = [s["type"] for s in result.options["series"]]
    assert kinds == ["bar", "bar", "line", "line"] and result.options["yAxis"][0]["data"] == ["x"]


def test_a_host_result_of_another_length_fails_on_unpacking(host):
    host.calculate_local_linear_fi = lambda X: (["x"], None, None)
    with pytest.raises(ValueError, match="not enough values to unpack"):
        host.run_local_linear_fi()
