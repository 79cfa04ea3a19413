"""The three selectors' runs and the feature-selection facade."""
import numpy as np
import pandas as pd
import pytest
from scipy import stats

import quorvel.models.wrappers.builtin.xgboost as xgb_wrappers
import vistrel.plot.charts.heatmapplot as heatmap_module
from quorvel.data.feature_selection.base import FeatureSelection
from quorvel.data.feature_selection.correlation import FeatureSelectCORR
from quorvel.data.feature_selection.rcit import FeatureSelectRCIT
from quorvel.data.feature_selection.xgbpfi import FeatureSelectXGBPFI


@pytest.fixture
def ds(DS):
    """60 rows: "a" follows the target, "neg" against it, "c" is constant,
    "noise" is not related, "g" is a two-valued text category, "hi" a 0/1
    column; split 40/20. "c" is typed numerical (by its values it would be
    categorical) and "hi" is inactive."""
    rng = np.random.default_rng(0)
    t = np.arange(60.0) + rng.normal(size=60)
    frame = pd.DataFrame({"a": t + rng.normal(size=60), "neg": -0.3 * t + 8 * rng.normal(size=60),
                          "c": np.full(60, 1.5), "noise": rng.normal(size=60),
                          "g": np.where(t > 30, "hi", "lo"), "hi": (t > 30).astype(int), "t": t})
    d = DS()
    d.load_dataframe(frame)
    d.set_target("t")
    d.set_feature_type("c", "numerical")
    d.set_inactive_features(["hi"])
    d.set_task_type("Regression")
    d.set_train_idx(np.arange(40))
    d.set_test_idx(np.arange(40, 60))
    return d


@pytest.fixture
def single_threaded_xgb(monkeypatch):
    """The boosted models of the selector, recorded and fitted on one thread."""
    built = []
    for name in ("QvXGBRegressor", "QvXGBClassifier"):
        real = getattr(xgb_wrappers, name)

        def make(real=real, name=name, **kwargs):
            built.append((name, kwargs))
            return real(n_jobs=1, **kwargs)
        monkeypatch.setattr(xgb_wrappers, name, make)
    return built


def bars(options):
    series = options["series"][0]
    return [str(v) for v in options["yAxis"][0]["data"]], [d if not isinstance(d, dict) else d["value"]
                                                           for d in series["data"]]


def title(options):
    component = options["title"]
    return (component[0] if isinstance(component, list) else component)["text"]


# ---- correlation -------------------------------------------------------

def test_correlation_scores_and_selects(ds):
    result = FeatureSelectCORR(dataset=ds).run(threshold=0.3)
    X, y, _ = ds.get_X_y_data("train")
    train = pd.DataFrame(X, columns=ds.feature_names)
    r_neg = stats.pearsonr(train["neg"].astype(float), y.ravel().astype(float)).statistic
    table = result.table
    assert r_neg < 0 and table.loc[1, "Importance"] == pytest.approx(-r_neg, abs=1e-12)
    assert list(table.columns) == ["Name", "Importance", "Selected"]
    assert np.isnan(table.loc[2, "Importance"]) and table.index[-1] == 2   # constant: NaN, last
    assert table["Importance"].iloc[:-1].is_monotonic_decreasing
    assert list(table.index) == [ds.feature_names.index(n) for n in table["Name"]]
    assert result.value["selected"] == [n for n in ds.feature_names if n in set(table.loc[table["Selected"], "Name"])]
    assert (result.key, result.data, list(result.inputs.items())) == (
        "data_fs_corr", ds.name, [("dataset", "train"), ("method", "pearson"), ("threshold", 0.3),
                                  ("random_state", 0)])
    names, lengths = bars(result.options)
    assert names == list(table["Name"])[::-1]
    assert title(result.options) == "Feature Selection (Correlation)"


def test_correlation_threshold_is_strict(ds):
    importance = FeatureSelectCORR(dataset=ds).run().table.loc[0, "Importance"]
    at = FeatureSelectCORR(dataset=ds).run(threshold=importance)
    assert "a" not in at.value["selected"] and not at.table.loc[0, "Selected"]
    assert FeatureSelectCORR(dataset=ds).run(dataset="test", random_state=5).data == ds.name


# ---- permutation importance -------------------------------------------

def test_xgbpfi_shares(ds, single_threaded_xgb):
    ds.set_inactive_features(["g", "hi"])
    result = FeatureSelectXGBPFI(dataset=ds).run(n_repeats=2)
    table = result.table
    assert single_threaded_xgb == [("QvXGBRegressor", {"max_depth": 2, "n_estimators": 500})]
    assert table["Importance"].sum() == pytest.approx(1.0) and (table["Importance"] >= 0).all()
    assert table["Importance"].is_monotonic_decreasing and table.iloc[0]["Name"] == "a"
    assert result.value["selected"] == [n for n in ds.feature_names
                                        if table.set_index("Name").loc[n, "Importance"] > 0.1]
    assert list(result.inputs) == ["dataset", "n_repeats", "threshold", "random_state"]
    assert result.key == "data_fs_xgbpfi" and bars(result.options)[0] == list(table["Name"])[::-1]


def test_xgbpfi_without_any_importance_gives_zero_shares(ds, single_threaded_xgb, monkeypatch):
    import sklearn.inspection

    class Measured:
        importances_mean = np.array([-0.2, -0.1, 0.0, -0.3])
    monkeypatch.setattr(sklearn.inspection, "permutation_importance", lambda **kw: Measured())
    ds.set_inactive_features(["g", "hi"])
    result = FeatureSelectXGBPFI(dataset=ds).run(threshold=0.0)
    assert result.table["Importance"].tolist() == [0.0] * 4 and result.value["selected"] == []
    assert "nan" not in repr(result.options).lower()


def test_xgbpfi_classification_and_unknown_task(ds, single_threaded_xgb):
    ds.set_task_type("Classification")
    ds.set_target("hi")
    ds.set_inactive_features(["g", "t"])
    result = FeatureSelectXGBPFI(dataset=ds).run(n_repeats=1)
    assert single_threaded_xgb[-1][0] == "QvXGBClassifier" and result.table.iloc[0]["Name"] == "a"
    ds.meta_info.set_task_type("Ranking")  # the data set itself refuses the name; its meta information stores it
    with pytest.raises(ValueError, match="set it to 'Regression' or 'Classification'"):
        FeatureSelectXGBPFI(dataset=ds).run()


# ---- conditional independence ------------------------------------------

@pytest.fixture
def heatmaps(monkeypatch):
    calls = []
    real = heatmap_module.heatmap

    def spy(*args, **kwargs):
        calls.append((np.array(args[0]), kwargs))
        return real(*args, **kwargs)
    monkeypatch.setattr(heatmap_module, "heatmap", spy)
    return calls


def test_rcit_status_table_and_heatmap(ds, heatmaps, monkeypatch):
    nan = np.nan
    log = [{"selected": [3], "p-value": np.array([1e-7, 1e-6, nan, 0.0]), "statistic": np.ones(4)},
           {"selected": [3, 0], "p-value": np.array([0.0, nan, nan, nan]), "statistic": np.ones(4)},
           {"selected": [0], "p-value": np.array([nan, nan, nan, 0.3]), "statistic": np.ones(4)}]
    seen = {}

    def search(x, y, **kw):
        seen.update(kw, dtype=(x.dtype, y.dtype))
        return [0], log
    monkeypatch.setattr(FeatureSelectRCIT, "fbedk", staticmethod(search))
    ds.set_inactive_features(["g", "hi"])
    result = FeatureSelectRCIT(dataset=ds).run(dataset="main", threshold=1e-6)
    assert seen == {"threshold": 1e-6, "n_fourier": 25, "n_fourier2": 5, "n_forwards": 2, "random_state": 0,
                    "dtype": (np.dtype("float64"), np.dtype("float64"))}
    table = result.table
    assert list(table.index) == ["a", "neg", "c", "noise"] and table.index.name == "Names" and table.columns.name == "Steps" and list(table.columns) == [0, 1, 2]
    assert table.to_dict("list") == {
        0: ["Candidate", "Candidate", "Pruned", "Selected"],
        1: ["Selected", "Pruned", "Pruned", "Selected"],
        2: ["Selected", "Pruned", "Pruned", "Pruned"]}
    assert result.value == {"step_logs": log, "selected": ["a"]}
    matrix, kwargs = heatmaps[-1]
    assert kwargs == {} and matrix.tolist() == [[0, 0, 1, -1], [-1, 1, 1, -1], [-1, 1, 1, 1]]
    assert list(result.inputs) == ["dataset", "threshold", "n_fourier", "n_fourier2", "n_forwards", "random_state"]


def test_rcit_categorical_features_are_refused(ds):
    with pytest.raises(ValueError, match="encode the categorical columns first") as info:
        FeatureSelectRCIT(dataset=ds).run()
    assert info.value.__cause__ is not None


def test_rcit_run_that_selects_nothing(ds, heatmaps):
    ds.set_inactive_features(["g", "hi"])
    result = FeatureSelectRCIT(dataset=ds).run(n_forwards=0)
    assert result.value == {"step_logs": [], "selected": []}
    assert result.table.shape == (4, 0) and list(result.table.index) == ["a", "neg", "c", "noise"]
    # no heatmap of no step: the axes, tooltip and title on a figure without series
    assert heatmaps == [] and result.options["series"] == []
    assert result.options["yAxis"][0]["data"] == ["a", "neg", "c", "noise"]
    assert result.options["xAxis"][0]["name"] == "Steps" and title(result.options) == "Feature Selection (RCIT)"


def test_rcit_run_selects_the_related_feature(ds):
    ds.set_inactive_features(["g", "hi"])
    result = FeatureSelectRCIT(dataset=ds).run(dataset="main", threshold=0.01)
    assert result.value["selected"][0] == "a" and "c" not in result.value["selected"]


# ---- the facade and the data set's forwarders ---------------------------

def test_the_facade_hands_every_argument_to_a_new_selector(ds):
    facade = FeatureSelection(dataset=ds)
    first, second = facade.feature_select_corr(), facade.feature_select_corr("train", "pearson", 0.2, 0)
    assert first.inputs == second.inputs == {"dataset": "train", "method": "pearson", "threshold": 0.2,
                                             "random_state": 0}
    assert first.table.equals(second.table) and not hasattr(facade, "dataset")
    with pytest.raises(TypeError):
        facade.feature_select_rcit(treshold=0.1)


def test_the_data_set_reaches_the_selectors(store):
    from quorvel import DataSet
    rng = np.random.default_rng(1)
    ds = DataSet("fs")
    t = rng.normal(size=30)
    ds.load_dataframe(pd.DataFrame({"a": t + 0.1 * rng.normal(size=30), "b": rng.normal(size=30), "t": t}))
    ds.set_target("t")
    result = ds.feature_select_corr(dataset="main", threshold=0.5)
    assert result.key == "data_fs_corr" and result.value["selected"] == ["a"]
    assert ds.feature_select_rcit(dataset="main", n_forwards=0).value == {"step_logs": [], "selected": []}
