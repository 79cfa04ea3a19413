"""The binding to the native boosting library: loading, marshalling, binning,
links, the packed data set, generators and bags, the interaction detector
and the booster, checked against numpy versions of what they compute."""

import ctypes
import ctypes.util
import logging
import os
import platform

import numpy as np
import pytest

from quorvel.models.gaminet.interaction_screening import _native
from quorvel.models.gaminet.interaction_screening._native import Booster, InteractionDetector, Native


@pytest.fixture
def native():
    return Native.get_native_singleton()


@pytest.fixture
def logs(caplog):
    """Records of the binding's logger down to debug; importing quorvel
    disables logging process-wide, so it is re-enabled for the test."""
    saved_disable = logging.root.manager.disable
    saved_level = _native._log.level
    logging.disable(logging.NOTSET)
    _native._log.setLevel(logging.DEBUG)
    caplog.set_level(logging.DEBUG, logger=_native._log.name)
    yield caplog
    _native._log.setLevel(saved_level)
    logging.disable(saved_disable)


def pack(native, bins, n_bins, y, n_classes, weights=None):
    """A packed data set, built in the two passes the library asks for."""
    n_weights = 0 if weights is None else 1
    total = native.measure_dataset_header(len(bins), n_weights, 1)
    for b, k in zip(bins, n_bins):
        total += native.measure_feature(k, bool((b == 0).any()), False, False, b)
    if weights is not None:
        total += native.measure_weight(weights)
    total += (native.measure_classification_target(n_classes, y) if n_classes >= 0
              else native.measure_regression_target(y))
    dataset = np.empty(total, np.ubyte)
    native.fill_dataset_header(len(bins), n_weights, 1, dataset)
    for b, k in zip(bins, n_bins):
        native.fill_feature(k, bool((b == 0).any()), False, False, b, dataset)
    if weights is not None:
        native.fill_weight(weights, dataset)
    if n_classes >= 0:
        native.fill_classification_target(n_classes, y, dataset)
    else:
        native.fill_regression_target(y, dataset)
    return dataset


@pytest.fixture
def pair_data(native):
    """Three binned features; the target is a product of the first two plus
    an additive part in the third."""
    rng = np.random.RandomState(4)
    n = 600
    bins = [rng.randint(1, 7, n).astype(np.int64) for _ in range(3)]
    y = (bins[0] - 3.5) * (bins[1] - 3.5) + 0.7 * bins[2] + 0.05 * rng.randn(n)
    return bins, y, pack(native, bins, [8, 8, 8], y, -1)


# ---- marshalling and error codes ----------------------------------------------


@pytest.mark.parametrize("array, dtype, ndim, null_ok, message", [
    (None, np.float64, 1, False, "array cannot be None"),
    ([1.0, 2.0], np.float64, 1, False, "array should be an ndarray"),
    (np.zeros(3, np.float32), np.float64, 1, False, "array should be an ndarray of type <class 'numpy.float64'>"),
    (np.zeros(3, np.int64), np.float64, 1, False, "array should be an ndarray of type <class 'numpy.float64'>"),
    (np.zeros(6)[::2], np.float64, 1, False, "array should be a contiguous ndarray"),
    (np.zeros(6)[::-1], np.float64, 1, False, "array should be a contiguous ndarray"),
    (np.zeros(6, np.float32)[::2], np.float64, 1, False, "array should be an ndarray of type <class 'numpy.float64'>"),
    (np.zeros((2, 3)), np.float64, 1, False, "array should have 1 dimensions"),
])
def test_make_pointer_refuses(array, dtype, ndim, null_ok, message):
    with pytest.raises(ValueError) as info:
        Native._make_pointer(array, dtype, ndim, null_ok)
    assert str(info.value) == message


def test_make_pointer_gives_the_first_element_address():
    assert Native._make_pointer(None, np.float64, is_null_allowed=True) is None
    a = np.arange(4.0)
    assert Native._make_pointer(a, np.float64) == a.ctypes.data
    assert isinstance(Native._make_pointer(np.empty(0), np.float64), int)
    m = np.zeros((2, 2), np.int8)
    assert Native._make_pointer(m, np.int8, 2) == m.ctypes.data


@pytest.mark.parametrize("code, message", [
    (-1, "Out of memory in CreateInteractionDetector"),
    (-3, "Illegal native parameter value in CreateInteractionDetector"),
    (-14, "Objective parameter mismatch"),
    (-21, "Illegal value in y for the objective"),
    (-7, "Unrecognized native return code -7 in CreateInteractionDetector"),
    (1, "Unrecognized native return code 1 in CreateInteractionDetector"),
    (0, "Unrecognized native return code 0 in CreateInteractionDetector"),
])
def test_native_exception(code, message):
    error = Native._get_native_exception(code, "CreateInteractionDetector")
    assert type(error) is Exception and str(error) == message


def test_score_counts():
    assert [Native.get_count_scores_c(c) for c in (-1, 0, 1, 2, 3, 10)] == [1, 0, 0, 1, 3, 10]


# ---- loading and logging ---------------------------------------------------------


def test_packaged_library_path_and_platform_refusal(monkeypatch, logs):
    monkeypatch.setattr(ctypes.util, "find_library", lambda name: None)
    monkeypatch.setattr(platform, "system", lambda: "Linux")
    monkeypatch.setattr(platform, "machine", lambda: "x86_64")
    folder = os.path.dirname(os.path.abspath(_native.__file__))
    path = Native._get_ebm_lib_path()
    assert path == os.path.join(folder, "lib", "libebm_linux_x64.so")
    assert os.path.isfile(path)
    assert Native._get_ebm_lib_path(debug=True).endswith("libebm_linux_x64_debug.so")
    assert "Loading native on Linux | debug = True" in logs.messages
    monkeypatch.setattr(platform, "machine", lambda: "aarch64")
    with pytest.raises(Exception) as info:
        Native._get_ebm_lib_path()
    assert str(info.value) == "System Linux, platform aarch64, bitsize 64 not supported for EBM"
    assert logs.records[-1].levelno == logging.ERROR
    monkeypatch.setattr(ctypes.util, "find_library", lambda name: "libm.so.6")
    assert Native._get_ebm_lib_path() == "libm.so.6"  # a hit is used on any platform


def test_a_failed_first_open_leaves_the_slot_empty(monkeypatch, native):
    monkeypatch.setattr(Native, "_native", None)
    monkeypatch.setattr(Native, "_get_ebm_lib_path", staticmethod(lambda debug=False: "/nonexistent/libebm.so"))
    for _ in range(2):
        with pytest.raises(OSError):
            Native.get_native_singleton()
        assert Native._native is None
    monkeypatch.undo()
    assert Native.get_native_singleton() is native is Native.get_native_singleton()


def test_a_library_lacking_a_function_fails_the_opening(monkeypatch):
    monkeypatch.setattr(Native, "_get_ebm_lib_path", staticmethod(lambda debug=False: ctypes.util.find_library("m")))
    with pytest.raises(AttributeError, match="SetLogCallback"):
        Native()._initialize(False)


@pytest.mark.parametrize("level, trace", [
    ("DEBUG", 4), (10, 4), ("INFO", 3), (20, 3), ("WARNING", 2), ("ERROR", 1), ("CRITICAL", 1), (50, 1),
])
def test_set_logging_levels(monkeypatch, level, trace):
    fresh = Native()
    fresh._initialize(False)
    calls = []
    monkeypatch.setattr(fresh, "_unsafe", type("Lib", (), {
        "SetLogCallback": staticmethod(lambda cb: calls.append(("callback", cb))),
        "SetTraceLevel": staticmethod(lambda t: calls.append(("trace", t))),
    })())
    fresh.set_logging(level)
    assert calls[-1] == ("trace", trace)
    assert calls[0][0] == "callback" and fresh._log_callback_func is calls[0][1]
    fresh.set_logging(level)
    assert [c[0] for c in calls].count("callback") == 1


def test_set_logging_off_installs_nothing_and_bad_levels_fail(monkeypatch):
    fresh = Native()
    fresh._initialize(False)
    calls = []
    monkeypatch.setattr(fresh, "_unsafe", type("Lib", (), {
        "SetLogCallback": staticmethod(lambda cb: calls.append("callback")),
        "SetTraceLevel": staticmethod(lambda t: calls.append(t)),
    })())
    fresh.set_logging("NOTSET")
    assert calls == [0] and fresh._log_callback_func is None
    for bad in (15, "info"):
        with pytest.raises(KeyError):
            fresh.set_logging(bad)
    assert calls == [0]
    monkeypatch.setattr(logging.root, "level", logging.WARNING)
    monkeypatch.setattr(logging.getLogger("interpret"), "level", logging.NOTSET)
    fresh.set_logging()  # the "interpret" logger inherits WARNING from the root
    assert calls == [0, "callback", 2]


def test_library_messages_reach_the_logger(native, logs, pair_data):
    native.set_logging("DEBUG")
    try:
        bins, y, dataset = pair_data
        with pytest.raises(Exception, match="Illegal native parameter value in Discretize"):
            native.discretize(np.arange(3.0), np.array([2.0, 1.0]))
        assert any(r.levelno == logging.ERROR and "cuts must be increasing" in r.getMessage() for r in logs.records)
        with InteractionDetector(dataset, None, None, False, "rmse", None):
            pass
        assert any(r.levelno == logging.INFO and "detector made over 600 training rows" in r.getMessage()
                   for r in logs.records)
    finally:
        native.set_logging("NOTSET")


def test_the_log_callback_drops_what_it_cannot_log(logs):
    _native._native_log_function(3, "plain".encode())
    _native._native_log_function(3, b"caf\xe9")
    _native._native_log_function(0, b"off")
    _native._native_log_function(7, b"unknown")
    assert logs.messages == ["plain"]


# ---- binning -------------------------------------------------------------------------


def test_discretize_matches_searchsorted(native):
    rng = np.random.RandomState(0)
    x = rng.randn(1000)
    x[::17] = np.nan
    cuts = np.sort(rng.choice(x[~np.isnan(x)], 12, replace=False))
    expected = np.where(np.isnan(x), 0, 1 + np.searchsorted(cuts, x, side="right"))
    np.testing.assert_array_equal(native.discretize(x, cuts), expected)
    assert native.discretize(x, np.empty(0)).tolist() == np.where(np.isnan(x), 0, 1).tolist()
    with pytest.raises(ValueError, match="array should be an ndarray"):
        native.discretize(x, [0.0])


@pytest.mark.parametrize("rounded", [False, True])
def test_quantile_cuts(native, rounded):
    rng = np.random.RandomState(1)
    x = np.round(rng.gamma(2.0, size=2000), 1)  # many ties
    cuts = native.cut_quantile(x, 50, rounded, 20)
    assert 5 <= len(cuts) <= 20 and np.all(np.diff(cuts) > 0)
    assert not np.isin(cuts, x).any()  # never inside a run of equal values
    counts = np.bincount(native.discretize(x, cuts))
    assert counts[0] == 0 and counts[1:].min() >= 50
    if rounded:
        assert all(len(repr(float(c)).rstrip("0")) <= 6 for c in cuts)  # a short decimal


def test_uniform_winsorized_and_histogram_cuts(native):
    x = np.arange(101.0)
    np.testing.assert_array_equal(native.cut_uniform(x, 4), [20.0, 40.0, 60.0, 80.0])
    np.testing.assert_allclose(native.cut_winsorized(x, 3), [5.0, 50.0, 95.0])
    assert native.get_histogram_cut_count(x) == 7
    assert len(native.cut_uniform(x, 0)) == 0
    with pytest.raises(Exception) as info:
        native.cut_quantile(x, 1, False, -1)
    assert type(info.value) is Exception and str(info.value) == "max_cuts can't be negative: -1."
    with pytest.raises(ValueError, match="float64"):
        native.cut_uniform(x.astype(np.float32), 3)


def test_graph_bounds_and_clean_float(native):
    assert native.suggest_graph_bounds([1.0, 3.0], 0.5, 2.0) == (0.5, 3.0)
    low, high = native.suggest_graph_bounds([])
    assert np.isnan(low) and np.isnan(high)
    assert native.clean_float(-0.0) == 0.0 and str(native.clean_float(-0.0)) == "0.0"
    assert native.clean_float(5e-320) == 0.0 and native.clean_float(2.5) == 2.5


# ---- links -------------------------------------------------------------------------------


@pytest.mark.parametrize("objective, link, output", [
    ("rmse", "identity", "regression"), ("pseudo_huber", "identity", "regression"),
    ("log_loss", "logit", "classification"), ("poisson_deviance", "log", "regression"),
    ("gamma_deviance", "log", "regression"),
])
def test_links(native, objective, link, output):
    name, param = native.determine_link(False, objective)
    assert name == link and np.isnan(param)
    assert native.get_output_type(name) == output


def test_link_errors(native, logs):
    for bad in (None, " \t"):
        with pytest.raises(Exception, match="^objective must be specified$"):
            native.determine_link(False, bad)
    with pytest.raises(Exception, match="^Unrecognized objective type$"):
        native.determine_link(False, "")
    with pytest.raises(Exception, match="^Differential Privacy not supported by the objective$"):
        native.determine_link(True, "poisson_deviance")
    with pytest.raises(Exception, match="^unrecognized link function type: probit$"):
        native.get_output_type("probit")
    with pytest.raises(Exception, match="^link must be set to a value$"):
        native.get_output_type("  ")
    assert "unrecognized link function type: probit" in logs.messages


# ---- the packed data set ---------------------------------------------------------------


def test_dataset_round_trip(native):
    bins = [np.array([0, 1, 2], np.int64), np.array([1, 1, 3], np.int64)]
    dataset = pack(native, bins, [3, 4], np.array([0, 1, 1], np.int64), 2, np.array([1.0, 2.0, 3.0]))
    native.check_dataset(dataset)
    assert native.extract_dataset_header(dataset) == (3, 2, 1, 1)
    assert native.extract_bin_counts(dataset, 2).tolist() == [3, 4]
    assert native.extract_target_classes(dataset, 1).tolist() == [2]
    unweighted = pack(native, bins, [3, 4], np.array([0.5, 1.5, 2.5]), -1)
    assert native.extract_dataset_header(unweighted) == (3, 2, 0, 1)
    assert native.extract_target_classes(unweighted, 1).tolist() == [-1]


def malformed(dataset):
    truncated = dataset[:-8].copy()
    zeroed = np.zeros_like(dataset)
    bad_index = dataset.copy()
    bad_index[64 + 40:64 + 48] = np.frombuffer(np.int64(99).tobytes(), np.ubyte)  # first bin index
    return {"truncated": truncated, "zeroed": zeroed, "bad index": bad_index}


def test_malformed_buffers_are_refused_before_any_read(native, pair_data):
    for name, bad in malformed(pair_data[2]).items():
        with pytest.raises(Exception, match="Illegal native parameter value in CheckDataSet"):
            native.check_dataset(bad)
        for read in (lambda: native.extract_dataset_header(bad), lambda: native.extract_bin_counts(bad, 3),
                     lambda: native.extract_target_classes(bad, 1)):
            with pytest.raises(Exception, match="CheckDataSet"):
                read()
        for handle in (InteractionDetector(bad, None, None, False, "rmse", None),
                       Booster(bad, None, None, [[0]], 0, None, False, "rmse", None)):
            with pytest.raises(Exception, match="CheckDataSet"):
                handle.__enter__()


def test_measure_and_fill_refusals(native):
    assert native.measure_feature(3, False, False, False, np.array([0, 1], np.int64)) > 0
    with pytest.raises(Exception, match="Illegal native parameter value in MeasureFeature"):
        native.measure_feature(3, False, False, False, np.array([0, 5], np.int64))
    with pytest.raises(ValueError, match="int64"):
        native.measure_feature(3, False, False, False, np.array([0, 1], np.int32))
    dataset = np.empty(native.measure_dataset_header(1, 0, 1), np.ubyte)
    native.fill_dataset_header(1, 0, 1, dataset)
    with pytest.raises(Exception, match="FillFeature"):  # no room left in the buffer
        native.fill_feature(3, False, False, False, np.array([0, 1], np.int64), dataset)
    with pytest.raises(ValueError, match="uint8"):
        native.fill_dataset_header(1, 0, 1, dataset.view(np.int8))


# ---- generators and bags ---------------------------------------------------------------


def test_generators(native):
    size = native._unsafe.MeasureRNG()
    assert native.create_rng(None) is None and native.copy_rng(None) is None and native.branch_rng(None) is None
    for seed in (2147483647, -2147483648):
        assert native.create_rng(seed).shape == (size,)
    for seed in (2147483648, -2147483649):
        with pytest.raises(Exception) as info:
            native.create_rng(seed)
        assert str(info.value) == (f'random_state of "{seed}" must be cleaned to be a 32-bit signed integer '
                                   "before calling create_rng")
    a, b = native.create_rng(9), native.create_rng(9)
    copy = native.copy_rng(a)
    draws = native.generate_gaussian_random(a, 1.5, 5)
    assert draws.shape == (5,) and draws.dtype == np.float64
    np.testing.assert_array_equal(draws, native.generate_gaussian_random(b, 1.5, 5))
    np.testing.assert_array_equal(draws, native.generate_gaussian_random(copy, 1.5, 5))
    branch = native.branch_rng(a)
    assert not np.array_equal(native.generate_gaussian_random(branch, 1.0, 5), native.generate_gaussian_random(a, 1.0, 5))
    assert isinstance(native.generate_seed(None), int)
    big = native.generate_gaussian_random(native.create_rng(3), 2.0, 20000)
    assert abs(big.std() - 2.0) < 0.05 and abs(big.mean()) < 0.05


@pytest.mark.parametrize("state", [np.zeros(31, np.ubyte), np.zeros(8, np.ubyte)])
def test_generator_states_of_the_wrong_size_are_refused(native, state):
    for call in (lambda: native.generate_seed(state), lambda: native.copy_rng(state),
                 lambda: native.sample_without_replacement(state, 3, 2),
                 lambda: native.generate_gaussian_random(state, 1.0, 3)):
        with pytest.raises(ValueError, match="generator state of 32 bytes"):
            call()


def test_bags_are_exact(native):
    rng = native.create_rng(5)
    bag = native.sample_without_replacement(rng, 7, 3)
    assert bag.dtype == np.int8 and sorted(bag.tolist()) == [-1] * 3 + [1] * 7
    targets = np.array([0] * 6 + [1] * 4, np.int64)
    bag = native.sample_without_replacement_stratified(rng, 2, 5, 5, targets)
    assert (bag[:6] == 1).sum() == 3 and (bag[6:] == 1).sum() == 2
    with pytest.raises(ValueError, match="should be equal to len"):
        native.sample_without_replacement_stratified(rng, 2, 3, 3, targets[:5])
    with pytest.raises(ValueError, match="int64"):
        native.sample_without_replacement_stratified(rng, 2, 5, 5, targets.astype(np.int32))


def test_bags_repeat_for_a_seed(native):
    first = native.sample_without_replacement(native.create_rng(8), 50, 50)
    np.testing.assert_array_equal(first, native.sample_without_replacement(native.create_rng(8), 50, 50))


# ---- interaction strength -------------------------------------------------------------


def reference_strength(a, b, na, nb, g, h, pure, min_leaf):
    """The best four-quadrant gain sum G^2/H of a pair's histogram; with
    `pure`, less the gain of the 2 x 2 table's hessian-weighted additive fit."""
    G = np.zeros((na, nb))
    H = np.zeros((na, nb))
    C = np.zeros((na, nb))
    np.add.at(G, (a, b), g)
    np.add.at(H, (a, b), h)
    np.add.at(C, (a, b), 1)
    best = 0.0
    for i in range(1, na):
        for j in range(1, nb):
            quads = [(slice(None, i), slice(None, j)), (slice(None, i), slice(j, None)),
                     (slice(i, None), slice(None, j)), (slice(i, None), slice(j, None))]
            if min(C[q].sum() for q in quads) < max(min_leaf, 1):
                continue
            gq = np.array([G[q].sum() for q in quads])
            hq = np.array([H[q].sum() for q in quads])
            if pure:
                # Weighted least squares of the Newton steps -g/h on row and column effects.
                X = np.array([[1, 0, 0], [1, 0, 1], [1, 1, 0], [1, 1, 1]], float)
                t = -gq / hq
                beta = np.linalg.solve(X.T @ (hq[:, None] * X), X.T @ (hq * t))
                total = (gq ** 2 / hq).sum() - (hq * t ** 2).sum() + (hq * (t - X @ beta) ** 2).sum()
            else:
                total = (gq ** 2 / hq).sum()
            best = max(best, total)
    return best


@pytest.mark.parametrize("flags", [Native.InteractionFlags_Default, Native.InteractionFlags_Pure])
def test_strength_matches_its_definition(native, pair_data, flags):
    bins, y, dataset = pair_data
    scores = 0.2 * np.sin(np.arange(len(y)))
    with InteractionDetector(dataset, None, scores, False, "rmse", None) as detector:
        for pair in [(0, 1), (0, 2), (1, 2)]:
            got = detector.calc_interaction_strength(pair, flags, 1 << 20, 10)
            expected = reference_strength(bins[pair[0]], bins[pair[1]], 8, 8, scores - y, np.ones(len(y)),
                                          flags == Native.InteractionFlags_Pure, 10)
            assert got == pytest.approx(expected, rel=1e-9, abs=1e-9)
        product = detector.calc_interaction_strength([0, 1], Native.InteractionFlags_Pure, 1 << 20, 10)
        additive = detector.calc_interaction_strength(np.array([0, 2]), Native.InteractionFlags_Pure, 1 << 20, 10)
        assert product > 50 * additive
        assert detector.calc_interaction_strength((0, 1), flags, 63, 10) == 0.0  # 64 cells past the cap


def test_strength_of_a_bagged_weighted_classifier(native):
    rng = np.random.RandomState(2)
    n = 400
    bins = [rng.randint(1, 5, n).astype(np.int64) for _ in range(2)]
    y = ((bins[0] > 2) ^ (bins[1] > 2)).astype(np.int64)
    w = rng.uniform(0.5, 2.0, n)
    bag = native.sample_without_replacement(native.create_rng(1), 300, 100)
    dataset = pack(native, bins, [6, 6], y, 2, w)
    init = 0.1 * rng.randn(n)
    with InteractionDetector(dataset, bag, init[bag != 0], False, "log_loss", None) as detector:
        got = detector.calc_interaction_strength((0, 1), 0, 1 << 20, 1)
    train = bag > 0
    p = 1 / (1 + np.exp(-init))
    expected = reference_strength(bins[0][train], bins[1][train], 6, 6, (w * (p - y))[train],
                                  (w * p * (1 - p))[train], False, 1)
    assert got == pytest.approx(expected, rel=1e-9)


def test_detector_checks_and_handle_states(native, pair_data, logs):
    bins, y, dataset = pair_data
    cases = [
        (dict(bag=np.ones(599, np.int8)), ValueError, "bag should be len(n_samples)"),
        (dict(init_scores=np.zeros(599)), ValueError, "init_scores should have the same length"),
        (dict(init_scores=np.zeros((600, 1))), ValueError, "array should have 1 dimensions"),
        (dict(objective="  "), Exception, "objective must be specified"),
        (dict(objective="log_loss"), Exception, "Objective parameter mismatch"),
    ]
    for change, kind, message in cases:
        args = dict(dataset=dataset, bag=None, init_scores=None, is_private=False, objective="rmse",
                    experimental_params=None)
        args.update(change)
        detector = InteractionDetector(**args)
        with pytest.raises(kind, match=message.replace("(", r"\(").replace(")", r"\)")):
            detector.__enter__()
        assert getattr(detector, "_interaction_handle", None) is None
    detector = InteractionDetector(dataset, None, None, False, "rmse", None)
    with pytest.raises(RuntimeError, match="not open"):
        detector.calc_interaction_strength((0, 1), 0, 100, 1)
    with detector:
        with pytest.raises(RuntimeError, match="already open"):
            detector.__enter__()
        with pytest.raises(Exception, match="User native parameter value error in CalcInteractionStrength"):
            detector.calc_interaction_strength((0, 1, 2), 0, 100, 1)
        assert detector.calc_interaction_strength((0, 1), 0, 1 << 20, 1) > 0  # still usable
    assert detector._interaction_handle is None
    detector.close()
    with pytest.raises(RuntimeError, match="not open"):
        detector.calc_interaction_strength((0, 1), 0, 100, 1)
    with detector:  # enter after close starts afresh
        assert detector.calc_interaction_strength((0, 1), 0, 1 << 20, 1) > 0
    assert logs.messages.count("Deallocation interaction end") >= 3


def test_three_class_detector_scores(native):
    rng = np.random.RandomState(3)
    bins = [rng.randint(1, 4, 90).astype(np.int64) for _ in range(2)]
    dataset = pack(native, bins, [5, 5], rng.randint(0, 3, 90).astype(np.int64), 3)
    with pytest.raises(ValueError, match="^init_scores should have 3 scores$"):
        InteractionDetector(dataset, None, np.zeros((90, 2)), False, "log_loss", None).__enter__()
    with pytest.raises(ValueError, match="^init_scores should have 3 scores$"):
        InteractionDetector(dataset, None, np.zeros(90), False, "log_loss", None).__enter__()
    with InteractionDetector(dataset, None, np.zeros((90, 3)), False, "log_loss", None) as detector:
        assert detector.calc_interaction_strength((0, 1), 0, 1 << 20, 1) > 0


# ---- booster -----------------------------------------------------------------------------


@pytest.mark.parametrize("n_classes", [2, 3])
def test_booster_metric_falls_and_keeps_shapes(native, n_classes):
    rng = np.random.RandomState(n_classes)
    n = 400
    bins = [rng.randint(1, 5, n).astype(np.int64), rng.randint(1, 4, n).astype(np.int64)]
    y = ((bins[0] + (rng.rand(n) < 0.3)) % n_classes).astype(np.int64)
    dataset = pack(native, bins, [6, 5], y, n_classes)
    gen = native.create_rng(0)
    bag = native.sample_without_replacement(gen, 300, 100)
    scores = 1 if n_classes == 2 else n_classes
    shapes = [(6,), (6, 5)] if scores == 1 else [(6, scores), (6, 5, scores)]
    with Booster(dataset, bag, None, [[0], (0, 1)], 0, gen, False, "log_loss", None) as booster:
        assert booster._term_shapes == shapes
        metrics = []
        for step in range(40):
            gain = booster.generate_term_update(gen, step % 2, Native.BoostFlags_Default, 0.2, 2, 3)
            assert gain >= 0
            update = booster.get_term_update()
            assert update.shape == shapes[step % 2]
            splits = booster.get_term_update_splits()
            assert len(splits) == step % 2 + 1 and all(len(s) <= 2 for s in splits)
            metrics.append(booster.apply_term_update())
        assert metrics[-1] < metrics[0]
        best, current = booster.get_best_model(), booster.get_current_model()
        assert [t.shape for t in best] == shapes and [t.shape for t in current] == shapes
        with pytest.raises(RuntimeError, match="invalid internal self._term_idx"):
            booster.get_term_update()
        booster.set_term_update(0, np.full(shapes[0], 0.5))
        assert booster.get_term_update_splits()[0].tolist() == [1, 2, 3, 4, 5]
        with pytest.raises(ValueError, match="incorrect tensor shape"):
            booster.set_term_update(0, np.zeros(shapes[1]))
        with pytest.raises(RuntimeError, match="already open"):
            booster.__enter__()
    for call in (booster.apply_term_update, lambda: booster._get_best_term_scores(0),
                 lambda: booster.generate_term_update(None, 0, 0, 0.1, 1, 3)):
        with pytest.raises(RuntimeError, match="Booster is not open"):
            call()
    booster.close()
    with booster:  # a closed booster enters afresh
        assert booster._term_idx == -1
        assert np.all(booster.get_current_model()[0] == 0)


def test_booster_regression_with_init_scores_and_errors(native, pair_data):
    bins, y, dataset = pair_data
    init = np.full(len(y), y.mean())
    with pytest.raises(ValueError, match="generator state of 32 bytes"):
        Booster(dataset, None, init, [[0]], 0, np.zeros(4, np.ubyte), False, "rmse", None).__enter__()
    with pytest.raises(ValueError, match="array should have 1 dimensions"):
        Booster(dataset, None, init[:, None], [[0]], 0, None, False, "rmse", None).__enter__()
    with Booster(dataset, None, init, [[0], [1], [2], [0, 1]], 0, None, False, "rmse", None) as booster:
        for step in range(12):
            booster.generate_term_update(None, step % 4, 0, 0.5, 5, 4)
            assert booster.apply_term_update() == 0.0  # no validation rows
        # Without validation rows the last step is the best one.
        for best, current in zip(booster.get_best_model(), booster.get_current_model()):
            np.testing.assert_array_equal(best, current)
        pair = booster.get_best_model()[3]
        assert pair.shape == (8, 8) and np.abs(pair).max() > 0.5
