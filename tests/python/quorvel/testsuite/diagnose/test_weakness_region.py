"""The weakness region test end to end: a planted weak region found on a
regression data set, TaiwanCredit rows for classification, the inputs
record, the options keys, the weak rule at the cut-off, the table order,
the sides of the grid and the Jensen-Shannon ranking."""
import numpy as np
import pandas as pd
import pytest

from quorvel.testsuite.diagnose.weakness_region import WeaknessRegion

# Small scorers: the test checks the plumbing and the rules, not the forests.
SMALL = dict(bins=5, min_count=5, geometry_method="carf", geometry_n_estimators=10, geometry_min_samples_leaf=5,
             mi_n_estimators=10, mi_n_splits=3)

SINGLE_KEYS = ["region_performance_train", "region_performance_test", "region_sample_count",
               "js_divergence_ranking", "mi_importance_ranking", "geometry_score_distribution",
               "mi_score_distribution"]


@pytest.fixture(scope="module")
def planted(make_data, fit):
    """y = 2a + noise; 15% of the rows are spread five times wider in a and b
    and carry thirty times the noise: a linear model is weak exactly on these
    outskirts. The text column c carries nothing."""
    rng = np.random.default_rng(7)
    n = 600
    outer = rng.random(n) < 0.15
    spread = np.where(outer, 5.0, 1.0)
    frame = pd.DataFrame({"a": rng.normal(size=n) * spread, "b": rng.normal(size=n) * spread,
                          "c": rng.choice(["u", "v"], size=n)})
    frame["y"] = 2 * frame.a + rng.normal(size=n) * np.where(outer, 3.0, 0.1)
    frame["outer"] = outer  # not a feature: dropped below, kept for the check
    ds = make_data(frame=frame.drop(columns="outer"), name="planted")
    return ds, fit(ds, name="lr"), outer


@pytest.fixture(scope="module")
def planted_result(planted):
    ds, model, _ = planted
    return WeaknessRegion(ds, model).run(**SMALL)


def test_the_weak_cells_cover_the_planted_region(planted, planted_result):
    ds, _, outer = planted
    value = planted_result.value
    region = outer[ds.active_sample_idx]
    weak = value["weak_sample_mask"]
    assert weak.any() and all(g == SMALL["bins"] - 1 for g, _ in value["weak_bins"])  # the most unusual rows
    assert region[weak].mean() > 3 * region.mean()  # planted rows are heavily over-represented
    ranked = [name for name, _ in value["js_ranking"]]
    assert set(ranked[:2]) == {"a", "b"} and ranked[-1] == "c"


def test_regression_result_record(planted, planted_result):
    ds = planted[0]
    result = planted_result
    assert (result.key, result.data, result.model, result.func) == ("diagnose_weakness_region", "planted", "lr",
                                                                    None)
    assert len(result.inputs) == 18 and result.inputs["metric"] is None and result.inputs["mi_max_depth"] == 0
    assert list(result.inputs)[:4] == ["train_dataset", "test_dataset", "metric", "geometry_method"]
    value = result.value
    assert list(value) == ["geometry_scores", "mi_scores", "g_bins", "m_bins", "train_heat", "test_heat",
                           "count_heat", "weak_bins", "weak_sample_mask", "js_ranking", "mi_feature_importances",
                           "metric", "score_sign", "cutoff", "n_weak_samples", "n_total_samples"]
    assert (value["metric"], value["score_sign"]) == ("MSE", -1)
    n = len(ds.get_X_y_data(dataset="main")[0])
    assert value["count_heat"].sum() == n and value["count_heat"].dtype == np.int64
    np.testing.assert_array_equal(value["count_heat"],
                                  np.histogram2d(value["g_bins"], value["m_bins"], bins=[range(SMALL["bins"] + 1)] * 2)[0])
    assert value["n_total_samples"] == len(ds.test_idx)
    assert value["mi_feature_importances"].sum() == pytest.approx(1.0)
    keys = [k for k in result.options if not isinstance(k, tuple)]
    pairs = [k for k in result.options if isinstance(k, tuple)]
    assert keys == SINGLE_KEYS
    assert pairs == [("feature_distribution", name) for name, _ in value["js_ranking"]]
    assert result.options["region_performance_test"]["title"]["text"] == "MSE (Test)"


def test_the_weak_rule_at_the_cut_off_and_the_table_order(planted_result):
    value, table = planted_result.value, planted_result.table
    test_heat = value["test_heat"]
    valid = test_heat[~np.isnan(test_heat)]
    assert value["cutoff"] == np.quantile(valid, 0.8)
    weak = np.zeros_like(test_heat, dtype=bool)
    weak[~np.isnan(test_heat)] = test_heat[~np.isnan(test_heat)] >= value["cutoff"]  # ties at the cut-off are weak
    assert value["weak_bins"] == [tuple(map(int, c)) for c in np.argwhere(weak)]
    np.testing.assert_array_equal(value["weak_sample_mask"], weak[value["g_bins"], value["m_bins"]])
    assert list(table.columns) == ["Geometry Bin", "MI Bin", "MSE (Train)", "MSE (Test)", "Sample Count", "Is Weak"]
    assert len(table) == int((value["count_heat"] > 0).sum()) and list(table.index) == list(range(len(table)))
    metric = table["MSE (Test)"].to_numpy()
    present = metric[~np.isnan(metric)]
    assert np.all(np.diff(present) <= 0)  # worst (largest MSE) first
    assert np.all(np.isnan(metric[len(present):]))  # cells without a test metric last


@pytest.fixture(scope="module")
def credit():
    from quorvel.data.base import DataSetBase
    from sklearn.ensemble import RandomForestClassifier

    from quorvel.models.wrappers.sklearn import QvSKLearnClassifier

    class Data(DataSetBase):
        def _preprocess_data(self):
            pass

    full = Data()
    full.load("TaiwanCredit")
    frame = full.data.iloc[:500, [0, 4, 5, 11, 17, 23]].reset_index(drop=True)
    ds = Data(name="credit")
    ds.load_dataframe(frame)
    ds.set_target("default payment next month")
    ds.set_random_split(test_ratio=0.4)
    X, y, _ = ds.get_X_y_data(dataset="train")
    model = QvSKLearnClassifier(RandomForestClassifier(n_estimators=10, max_depth=3, random_state=0, n_jobs=1),
                                name="rf").fit(X, np.ravel(y).astype(float))
    return ds, model


def test_classification_on_credit_rows_has_confusion_matrices(credit):
    ds, model = credit
    result = WeaknessRegion(ds, model).run(**dict(SMALL, geometry_method="arf", geometry_num_trees=10,
                                                  geometry_max_iters=2))
    value = result.value
    assert (value["metric"], value["score_sign"]) == ("ACC", 1)
    test_heat = value["test_heat"]
    if np.isfinite(test_heat).any():
        assert value["cutoff"] == np.quantile(test_heat[np.isfinite(test_heat)], 0.2)
    assert ("confusion_matrix", "all_test") in result.options
    assert (("confusion_matrix", "weak_test") in result.options) == (value["n_weak_samples"] > 0)
    names = result.options[("confusion_matrix", "all_test")]["xAxis"][0]["data"]
    assert names == ["0", "1"]  # whole-number labels as integers
    assert result.get_figure_names()[-1][0] == "confusion_matrix"


@pytest.mark.parametrize("changes, error, message", [
    (dict(geometry_method="ARF"), ValueError, "^geometry_method must be 'arf' or 'carf', got 'ARF'$"),
    (dict(metric="mse"), ValueError, "Invalid metric name encountered."),
    (dict(train_dataset="valid"), ValueError, "train_dataset must be"),
    (dict(test_dataset=None), ValueError, "test_dataset must be"),
])
def test_refusals(planted, changes, error, message):
    ds, model, _ = planted
    with pytest.raises(error, match=message):
        WeaknessRegion(ds, model).run(**dict(SMALL, **changes))


def test_no_cell_with_a_test_metric_marks_nothing_weak(planted):
    ds, model, _ = planted
    result = WeaknessRegion(ds, model).run(**dict(SMALL, min_count=10_000, test_dataset="main"))
    value = result.value
    assert np.isnan(value["cutoff"]) and value["weak_bins"] == [] and value["n_weak_samples"] == 0
    assert value["js_ranking"] == [] and "js_divergence_ranking" not in result.options
    assert value["n_total_samples"] == len(value["g_bins"])  # "main": every row is on the test side


@pytest.mark.parametrize("weak, rest, top_n, expected", [
    ([0, 0, 0, 0], [1, 1, 1, 1], None, []),
    ([1, 1, 0, 0], [0, 0, 1, 1], 0, []),
])
def test_ranking_returns_nothing_without_two_groups_or_entries(weak, rest, top_n, expected):
    X = np.arange(8.0).reshape(4, 2)
    assert WeaknessRegion._rank_features_by_js(X, ["p", "q"], np.array(weak, bool), np.array(rest, bool),
                                               top_n) == expected


def test_ranking_distances_order_ties_and_non_finite_values():
    rng = np.random.default_rng(0)
    n = 400
    weak = np.arange(n) < 100
    X = np.column_stack([
        np.where(weak, 0.0, 1.0),            # separated: just below sqrt(ln 2)
        rng.permutation(np.tile([0.0, 1.0], n // 2)),  # mixed
        np.full(n, 3.0),                     # constant: 0
        np.where(weak, np.nan, 1.0),         # no finite weak value: NaN, last
    ])
    names = ["sep", "mix", "const", "missing"]
    ranking = WeaknessRegion._rank_features_by_js(X, names, weak, ~weak, None)
    assert [name for name, _ in ranking][0] == "sep" and ranking[-1][0] == "missing"
    assert np.sqrt(np.log(2)) - 1e-3 < ranking[0][1] < np.sqrt(np.log(2))
    assert dict(ranking)["const"] == pytest.approx(0.0, abs=1e-7) and np.isnan(ranking[-1][1])
    tied = WeaknessRegion._rank_features_by_js(X[:, [2, 2]], ["first", "second"], weak, ~weak, -1)
    assert [name for name, _ in tied] == ["first"]  # equal distances keep the feature order; -1 drops the last


def test_the_diagnoser_runs_the_test_by_name_and_keeps_the_result(planted):
    from quorvel.testsuite.diagnose.base import Diagnoser

    ds, model, _ = planted
    diagnoser = Diagnoser(ds, model)
    kwargs = dict(SMALL, geometry_method="carf", top_n_features=1)
    result = diagnoser.diagnose_weakness_region(**kwargs)
    assert result.key == "diagnose_weakness_region" and len(result.value["js_ranking"]) == 1
    assert diagnoser.diagnose_weakness_region(**kwargs) is result


def test_sides_follow_table_positions_when_samples_are_inactive(make_data, fit):
    """With every seventh row inactive, main-split row k holds table position
    active_sample_idx[k]: the test side is the rows whose position is a test
    sample, and a test sample outside the main split enters nothing."""
    ds = make_data("regression", n=80)
    model = fit(ds)
    ds.set_inactive_samples(sample_idx=np.arange(0, 80, 7))
    X, y, _ = ds.get_X_y_data(dataset="main")
    test_positions = set(ds.test_idx.tolist())
    rows = [k for k, pos in enumerate(ds.active_sample_idx.tolist()) if pos in test_positions]
    assert len(rows) < len(ds.test_idx)  # some test samples are inactive in the main split
    result = WeaknessRegion(ds, model).run(**dict(SMALL, bins=1, min_count=1))
    prediction = model.predict(X)[rows]
    expected = np.mean((np.ravel(y).astype(float)[rows] - prediction) ** 2)
    assert result.value["test_heat"][0, 0] == pytest.approx(expected)
    assert result.value["n_total_samples"] == len(rows) and result.table["Sample Count"].tolist() == [len(X)]
