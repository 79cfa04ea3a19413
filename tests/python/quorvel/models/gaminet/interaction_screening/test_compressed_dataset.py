"""The packed binned data set: the calls made on the binding in its two
passes with each feature's flags and bin count, the level chosen per
feature, and a real buffer that the native library accepts and reads back."""

import logging

import numpy as np
import pytest

from quorvel.models.gaminet.interaction_screening import _compressed_dataset
from quorvel.models.gaminet.interaction_screening._compressed_dataset import bin_native, bin_native_by_dimension
from quorvel.models.gaminet.interaction_screening._native import Native

SIZES = {"measure_dataset_header": 10, "measure_feature": 100, "measure_weight": 20,
         "measure_classification_target": 30, "measure_regression_target": 40}


class RecordingNative:
    """Records every call (arrays copied) and answers the measuring calls
    with fixed sizes; discretize places values as the library does."""

    def __init__(self):
        self.calls = []

    def discretize(self, col, cuts):
        assert col.flags.c_contiguous and col.dtype == np.float64
        out = np.searchsorted(np.asarray(cuts), col, side="right") + 1
        out[np.isnan(col)] = 0
        self.calls.append(("discretize", len(cuts)))
        return out.astype(np.int64)

    def __getattr__(self, name):
        if not name.startswith(("measure_", "fill_")):
            raise AttributeError(name)

        def call(*args):
            self.calls.append((name,) + tuple(a.copy() if isinstance(a, np.ndarray) else a for a in args))
            return SIZES.get(name)
        return call

    def named(self, prefix):
        return [c for c in self.calls if c[0].startswith(prefix)]


@pytest.fixture
def recording(monkeypatch):
    rec = RecordingNative()
    monkeypatch.setattr(_compressed_dataset.Native, "get_native_singleton", staticmethod(lambda: rec))
    return rec


# Four columns: continuous with a missing value; continuous whose only
# unusable entry is text; nominal with a category the mapping lacks; ordinal.
X_MIXED = np.array([[1.0, 1.0, "a", "lo"],
                    [np.nan, "x", "b", "hi"],
                    [3.0, 3.0, "c", "lo"],
                    [4.0, 0.5, "a", "hi"]], dtype=object)
BINS_MIXED = [np.array([2.0]), np.array([]), {"a": 1, "b": 2}, {"lo": 1, "hi": 2}]
NAMES = ["c0", "c1", "n2", "o3"]
TYPES = ["continuous", "continuous", "nominal", "ordinal"]
# (n_bins, is_missing, is_unknown, is_nominal, bin indexes) per feature
EXPECTED_FEATURES = [
    (4, True, False, False, [1, 0, 2, 2]),
    (3, False, True, False, [1, 2, 1, 1]),
    (4, False, True, True, [1, 2, 3, 1]),
    (4, False, False, False, [1, 2, 1, 2]),
]


def feature_calls(rec, name):
    return [(c[1], c[2], c[3], c[4], list(c[5])) for c in rec.named(name)]


def test_two_passes_measure_and_fill_the_same_blocks_in_order(recording):
    y = np.array([0, 1, 1, 0], np.int64)
    w = np.array([1.0, 2.0, 1.0, 0.5])
    dataset = bin_native(2, range(4), BINS_MIXED, X_MIXED, y, w, NAMES, TYPES)

    assert dataset.dtype == np.uint8 and dataset.shape == (10 + 4 * 100 + 20 + 30,)
    assert feature_calls(recording, "measure_feature") == EXPECTED_FEATURES
    assert feature_calls(recording, "fill_feature") == EXPECTED_FEATURES
    order = [c[0] for c in recording.calls if c[0] != "discretize"]
    assert order == (["measure_dataset_header"] + ["measure_feature"] * 4 + ["measure_weight",
                     "measure_classification_target", "fill_dataset_header"] + ["fill_feature"] * 4
                     + ["fill_weight", "fill_classification_target"])
    # Each pass discretises the continuous columns itself.
    assert [c for c in recording.calls if c[0] == "discretize"] == [("discretize", 1), ("discretize", 0)] * 2
    assert recording.named("measure_dataset_header")[0][1:] == (4, 1, 1)
    header = recording.named("fill_dataset_header")[0]
    assert header[1:4] == (4, 1, 1) and len(header[4]) == len(dataset)
    assert recording.named("fill_classification_target")[0][1] == 2


@pytest.mark.parametrize("n_classes, target_call", [
    (-1, "regression"), (-7, "regression"), (0, "classification"), (1, "classification"), (3, "classification"),
])
def test_class_count_chooses_the_target_calls_and_no_weights_no_weight_block(recording, n_classes, target_call):
    y = np.zeros(4, np.int64) if n_classes >= 0 else np.zeros(4)
    dataset = bin_native(n_classes, [0], [BINS_MIXED[0]], X_MIXED, y, None, NAMES, TYPES)
    names = [c[0] for c in recording.calls]
    assert f"measure_{target_call}_target" in names and f"fill_{target_call}_target" in names
    assert not any("weight" in n for n in names)
    assert recording.named("measure_dataset_header")[0][1:] == (1, 0, 1)
    size = SIZES[f"measure_{target_call}_target"]
    assert len(dataset) == 10 + 100 + size


def test_no_features_gives_header_and_target_only(recording):
    y = np.zeros(4)
    dataset = bin_native(-1, [], [], X_MIXED, y, np.ones(4), NAMES, TYPES)
    assert len(dataset) == 10 + 20 + 40
    assert recording.named("measure_dataset_header")[0][1:] == (0, 1, 1)
    assert not recording.named("measure_feature")


def test_pairing_stops_at_the_shorter_of_indexes_and_bins(recording):
    bin_native(-1, [0, 3, 1], [BINS_MIXED[0], BINS_MIXED[3]], X_MIXED, np.zeros(4), None, NAMES, TYPES)
    assert feature_calls(recording, "measure_feature") == [EXPECTED_FEATURES[0], EXPECTED_FEATURES[3]]


def test_column_length_mismatch_is_logged_and_refused(recording, caplog):
    saved = logging.root.manager.disable
    logging.disable(logging.NOTSET)
    try:
        with caplog.at_level(logging.ERROR, logger=_compressed_dataset._log.name):
            with pytest.raises(ValueError, match="^The columns of X are mismatched in the number of of samples$"):
                bin_native(-1, [0], [BINS_MIXED[0]], X_MIXED, np.zeros(3), None, NAMES, TYPES)
    finally:
        logging.disable(saved)
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR] == [
        "The columns of X are mismatched in the number of of samples"]


@pytest.mark.parametrize("levels, n_dimensions, chosen_cuts", [
    (3, 1, 1), (3, 2, 2), (1, 2, 1), (2, 5, 2), (3, 3, 3),
])
def test_level_chosen_per_feature(recording, levels, n_dimensions, chosen_cuts):
    X = np.arange(8.0).reshape(4, 2)
    per_feature = [np.arange(k + 1, dtype=np.float64) for k in range(levels)]  # level k has k + 1 cuts
    bin_native_by_dimension(-1, n_dimensions, [per_feature, per_feature], X, np.zeros(4), None,
                            ["a", "b"], ["continuous", "continuous"])
    assert [c[1] for c in recording.named("measure_feature")] == [chosen_cuts + 3] * 2


@pytest.mark.parametrize("bins", [[[np.array([1.0])], []], [[np.array([1.0])]]],
                         ids=["no-levels", "too-few-features"])
def test_missing_levels_fail_with_index_error(recording, bins):
    X = np.arange(8.0).reshape(4, 2)
    with pytest.raises(IndexError):
        bin_native_by_dimension(-1, 2, bins, X, np.zeros(4), None, ["a", "b"], ["continuous", "continuous"])


def test_real_buffer_passes_the_library_check_and_reads_back():
    """A C-ordered table gives strided columns; the buffer is checked whole
    by the library and its header, bin counts and class count read back."""
    native = Native.get_native_singleton()
    rng = np.random.RandomState(0)
    n = 50
    X = np.column_stack([rng.randn(n), rng.randint(0, 3, n).astype(float)])
    X[3, 0] = np.nan
    y = rng.randint(0, 3, n).astype(np.int64)
    w = rng.uniform(0.5, 2.0, n)
    bins = [[np.array([-0.5, 0.0, 0.5])], [{"0.0": 1, "1.0": 2, "2.0": 3}]]
    dataset = bin_native_by_dimension(3, 2, bins, X, y, w, ["x", "k"], ["continuous", "nominal"])
    native.check_dataset(dataset)
    assert native.extract_dataset_header(dataset) == (n, 2, 1, 1)
    assert list(native.extract_bin_counts(dataset, 2)) == [6, 5]
    assert list(native.extract_target_classes(dataset, 1)) == [3]
