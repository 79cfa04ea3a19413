"""The multivariate and three-feature exploration panels on a real workspace
(temporary tracking store): what showing runs, the PCA and UMAP caches and
what refits them, the chart sizes, the sampling share, drawing errors kept
in their area, the data-set change and the catalogue defaults."""
import time
import types
import uuid

import numpy as np
import pandas as pd
import pytest

import quorvel.dashboard.panels.eda_multivariate_panel as mv
import quorvel.dashboard.panels.scatter3d_panel as s3
from quorvel.dashboard.experiment import Experiment
from quorvel.dashboard.panels.eda_multivariate_panel import EDAMultivariatePanel
from quorvel.dashboard.panels.scatter3d_panel import Scatter3DPanel
from quorvel.data.exploration.eda3d import EDA3D
from quorvel.data.exploration.eda_pca import EDAPCA
from quorvel.data.local_dataset import LocalDataSet
from vistrel.plot.utils import get_itemheight

FEATURES = ["a", "b", "c", "d", "e"]
OTHER = ["p", "q", "r", "s", "t"]


def own_data(name, rows, features=FEATURES):
    rng = np.random.default_rng(rows)
    frame = pd.DataFrame({f: rng.normal(size=rows) for f in features})
    frame["y"] = frame[features[0]] * 2 + rng.normal(size=rows)
    ds = LocalDataSet(name=name)
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_random_split()
    return ds


pytestmark = pytest.mark.usefixtures("still_screen")


@pytest.fixture
def drawn(monkeypatch):
    """The option documents handed to the renderer, in order."""
    docs = []
    for module in (mv, s3):
        monkeypatch.setattr(module, "vistrel_plot", docs.append)
    return docs


class RecordingPCA(EDAPCA):
    runs = []

    def run(self, **kwargs):
        RecordingPCA.runs.append(kwargs)
        return super().run(**kwargs)


class StandInUMAP:
    """A recording UMAP worker: the embedding is the first features, so the
    tests need no numba."""
    runs = []

    def __init__(self, dataset):
        self.ds = dataset

    def run(self, n_components=3, dataset="main", n_neighbors=15, **_):
        StandInUMAP.runs.append({"n_components": n_components, "dataset": dataset, "n_neighbors": n_neighbors})
        table = pd.DataFrame(np.arange(40 * n_components, dtype=float).reshape(40, n_components),
                             columns=[f"C{i + 1}" for i in range(n_components)])
        return types.SimpleNamespace(key="data_eda_umap", table=table, options=None, data=dataset, model=None,
                                     inputs={})

    def visualize_umap_scatter(self, values, x, y, z, feature_color=None, sample_method="random", sample_size=1000):
        self.last = (values.shape, x, y, z, feature_color, sample_method, sample_size)
        return types.SimpleNamespace(options={"title": "umap", "axes": [x, y, z], "size": sample_size})


@pytest.fixture(scope="module")
def ws(workspace_store):
    """A workspace whose raw set has the features a-e (100 rows) and whose
    processed set has p-t (150 rows); both list their target y among all
    feature names."""
    exp = Experiment("eda-" + uuid.uuid4().hex[:8])
    other = own_data("other-" + exp.name, 150, OTHER)
    other.register(name=other.name)
    time.sleep(1.1)  # registration times are kept to the second
    exp.data_load(own_data("raw-" + exp.name, 100))  # the newest: the panels load it first
    exp.mlflow_client.set_experiment_tag(exp.experiment_id, "md_datasets", other.name)
    return exp


@pytest.fixture
def panel(ws, drawn, monkeypatch):
    RecordingPCA.runs.clear()
    StandInUMAP.runs.clear()
    monkeypatch.setattr(mv, "EDAPCA", RecordingPCA)
    import quorvel.data.exploration.eda_umap as eda_umap
    monkeypatch.setattr(eda_umap, "EDAUMAP", StandInUMAP)
    ws.ds.load_registered_data("raw-" + ws.name)
    p = EDAMultivariatePanel(ws)
    p.show_panel()
    return p


def setting(p, tab, key, value):
    p.param_dict[tab][key]["output"] = p.render_param(value, p.param_dict[tab][key]["type"])


def errors_in(area):
    return "".join(o.get("text", "") for o in area.outputs if o.get("name") == "stderr")


# ---- multivariate panel ----

def test_showing_draws_correlation_and_pca_and_defers_umap(panel, drawn):
    corr = panel.switch_dict["corr"]["latest_result"]
    doc = corr.options
    height = panel.flex_height()
    assert corr.key == "data_eda_correlation" and doc["figsize"] == {"width": "99%", "height": height}
    assert doc["visualMap"]["itemHeight"] == get_itemheight(height, top=doc["grid"]["top"], bottom="20%")
    pca = panel.switch_dict["pca"]["latest_result"]
    assert list(pca.options) == ["loading", "scatter"] and pca.options["loading"]["visualMap"]["show"] is False
    assert len(pca.table) == 15 and len(panel.pca_result.table) == 100
    assert RecordingPCA.runs == [{"n_components": 5, "dataset": "main"}]
    assert panel.umap_sign == 1 and StandInUMAP.runs == [] and panel.switch_dict["umap"]["latest_result"] is None
    assert any(d is doc for d in drawn) and len(drawn) == 3
    colour = panel.param_dict["pca"]["feature_color"]["info"]
    assert colour == ["None"] + FEATURES + ["y"] and panel.param_dict["umap"]["n_neighbors"]["hide"] is True


def test_umap_computes_when_its_tab_opens_and_redraws_from_the_cache(panel):
    panel.switch_tab_general(2)
    panel.switch_tab_general(2)
    assert StandInUMAP.runs == [{"n_components": 5, "dataset": "main", "n_neighbors": 10}]
    latest = panel.switch_dict["umap"]["latest_result"]
    assert latest.options["axes"] == [0, 1, 2] and latest.options["figsize"]["width"] == "99%"
    assert panel.umap_obj.last[-2:] == ("random", 1)  # int(100 rows x 0.01)


def test_the_umap_view_with_the_real_worker(ws, drawn):
    pytest.importorskip("umap")
    ws.ds.load_registered_data("raw-" + ws.name)
    p = EDAMultivariatePanel(ws)
    p.param_dict["umap"]["n_neighbors"]["default"] = "5"
    p.sort_out_param()
    p.show_panel()
    p.switch_tab_general(2)
    latest = p.switch_dict["umap"]["latest_result"]
    assert latest.key == "data_eda_umap" and latest.table.shape == (15, 5) and p.umap_params == {
        "n_components": 5, "n_neighbors": 5}
    assert latest.options["figsize"]["width"] == "99%" and errors_in(p.umap_out) == ""


def test_what_refits_the_pca_and_what_only_redraws(panel, drawn):
    setting(panel, "pca", "feature_color", "a")
    panel._update_pca()
    assert len(RecordingPCA.runs) == 1 and len(drawn) == 5
    setting(panel, "pca", "n_components", "3")
    panel._update_pca()
    assert RecordingPCA.runs[-1]["n_components"] == 3 and panel.pca_params == {"n_components": 3}
    panel.data_select.v_model = "train"
    panel.data_select.fire_event("change", "train")
    assert RecordingPCA.runs[-1] == {"n_components": 3, "dataset": "train"} and len(RecordingPCA.runs) == 3
    assert StandInUMAP.runs[-1]["dataset"] == "train"
    # a reload in place keeps the object but not the table
    panel.ds.load_registered_data("raw-" + panel.experiment.name)
    panel._update_pca()
    assert len(RecordingPCA.runs) == 4


def test_a_failed_scatter_shows_in_its_area_and_keeps_the_result(panel):
    before = panel.switch_dict["pca"]["latest_result"]
    setting(panel, "pca", "n_components", "3")
    setting(panel, "pca", "feature_z", "PC5")
    panel._update_pca()
    assert errors_in(panel.right_out) != "" and len(panel.left_out.outputs) == 0
    assert panel.switch_dict["pca"]["latest_result"] is before
    setting(panel, "pca", "feature_z", "PC3")
    setting(panel, "pca", "sample_size", "2")
    panel._update_pca()
    assert "Sampling Proportion (sample_size) must be a number from 0 to 1" in errors_in(panel.right_out)
    setting(panel, "pca", "sample_size", "0.5")
    panel._update_pca()
    assert errors_in(panel.right_out) == "" and panel.switch_dict["pca"]["latest_result"] is not before


def test_choosing_another_data_set_resets_splits_settings_and_colour_choices(panel):
    setting(panel, "pca", "sample_size", "0.3")
    panel.data_select.v_model = "test"
    panel.dataset_select.fire_event("change", "Processed")
    assert panel.ds.name == "other-" + panel.experiment.name
    assert panel.data_select.v_model == "main" and panel.data_select.items == ["main", "train", "test"]
    assert panel.param_dict["pca"]["sample_size"]["output"] == 0.01
    for tab in ("pca", "umap"):
        assert panel.param_dict[tab]["feature_color"]["info"] == ["None"] + OTHER + ["y"]
        assert panel.switch_dict[tab]["setting_widgets"][3].items == ["None"] + OTHER + ["y"]
    assert RecordingPCA.runs[-1] == {"n_components": 5, "dataset": "main"} and len(RecordingPCA.runs) == 2
    assert panel.umap_sign == 1 and panel.pca_result.table.shape == (150, 5)


# ---- three-feature panel ----

class RecordingEDA3D(EDA3D):
    def run(self, **kwargs):
        self.last = kwargs
        return super().run(**kwargs)


@pytest.fixture
def scatter(ws, drawn, monkeypatch):
    monkeypatch.setattr(s3, "EDA3D", RecordingEDA3D)
    ws.ds.load_registered_data("raw-" + ws.name)
    p = Scatter3DPanel(ws)
    p.show_panel()
    return p


@pytest.mark.parametrize("dataset, share, size", [("Raw", "0.29", 28), ("Processed", "0.01", 1), ("Raw", "0", 0)])
def test_the_sample_is_a_truncated_share_of_the_whole_table(scatter, dataset, share, size):
    scatter.dataset_select.fire_event("change", dataset)
    setting(scatter, "eda3d", "sample_size", share)
    scatter._update_eda()
    assert scatter.eda_api.last["sample_size"] == size and scatter.eda_api.last["sample_method"] == "random"


def test_the_chart_is_sized_and_a_numeric_colour_gets_its_bar_height(scatter):
    first = scatter.switch_dict["eda3d"]["latest_result"]
    assert first.options.get("visualMap") is None and first.options["style"]["overflow"] == "hidden"
    assert scatter.eda_api.last == {"feature_x": "a", "feature_y": "b", "feature_z": "y", "dataset": "main",
                                    "sample_method": "random", "sample_size": 1, "feature_color": None}
    setting(scatter, "eda3d", "feature_color", "c")
    scatter._update_eda()
    doc = scatter.switch_dict["eda3d"]["latest_result"].options
    height = scatter.flex_height()
    assert doc["figsize"] == {"width": "99%", "height": height}
    assert doc["visualMap"]["itemHeight"] == get_itemheight(height, top=doc["grid3D"]["top"], bottom="20%",
                                                            with_title=True) == pytest.approx(height * 0.7 - 20)
    # the dialog's change of type: a categorical colour gets a legend, no colour bar
    s3._change_type(scatter, types.SimpleNamespace(name="c"), "change", "categorical")
    try:
        assert "c" in scatter.ds.feature_names_categorical
        assert scatter.switch_dict["eda3d"]["latest_result"].options.get("visualMap") is None
    finally:
        scatter.ds.set_feature_type("c", "numerical")


@pytest.mark.parametrize("key, value, fragment", [("sample_size", "nan", "must be a number from 0 to 1 (it is nan)"),
                                                  ("feature_x", "nope", "nope")])
def test_a_failed_draw_keeps_the_previous_result(scatter, key, value, fragment):
    before = scatter.switch_dict["eda3d"]["latest_result"]
    setting(scatter, "eda3d", key, value)
    scatter._update_eda()
    assert fragment in errors_in(scatter.eda3d_out)
    assert scatter.switch_dict["eda3d"]["latest_result"] is before


def test_a_data_set_change_renews_the_feature_settings(scatter):
    old_api = scatter.eda_api
    setting(scatter, "eda3d", "sample_method", "None")
    scatter.dataset_select.fire_event("change", "Processed")
    tab = scatter.param_dict["eda3d"]
    assert [tab[k]["default"] for k in ("feature_x", "feature_y", "feature_z")] == ["p", "q", "y"]
    assert tab["feature_color"]["info"] == ["None"] + OTHER + ["y"] and tab["sample_method"]["output"] == "Random"
    assert scatter.eda_api.last["feature_x"] == "p" and scatter.eda_api.last["sample_size"] == 1
    assert scatter.eda_api is not old_api


class FewFeatures:
    """A workspace whose data set reports `names` and holds no data."""

    def __init__(self, names):
        self.name, self.names = "E", names
        self.ds = types.SimpleNamespace(name=None, data=None, list_registered_data=self.listing)

    @staticmethod
    def listing(name=None):
        return pd.DataFrame(columns=["Name", "Latest Version", "Updated Time"])

    def get_dataset_info(self):
        return {"all_feature_names": self.names, "task_type": "Regression", "feature_names": self.names,
                "target_name": "y"}

    def get_mlflow_experiment(self):
        return types.SimpleNamespace(tags={"raw_dataset": "", "md_datasets": ""})


@pytest.mark.parametrize("names, axes", [(["u", "w"], ["u", "w", "w"]), (["u"], ["u", "u", "u"])])
def test_few_features_fill_the_axes(names, axes):
    tab = Scatter3DPanel(FewFeatures(names)).param_dict["eda3d"]
    assert [tab[k]["output"] for k in ("feature_x", "feature_y", "feature_z")] == axes
    assert tab["feature_color"]["info"] == ["None"] + names


def test_no_features_are_refused_with_a_remedy():
    with pytest.raises(ValueError, match="has no features to plot"):
        Scatter3DPanel(FewFeatures([]))
