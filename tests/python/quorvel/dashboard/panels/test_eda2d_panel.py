"""EDA2DPanel on a real workspace: the default settings from the data set's
features, sample sizes from the whole table, visibility of the settings for
two numerical features, the chart's sizing and colour scale, a failing
chart, and a data-set change resetting the settings."""
import numpy as np
import pandas as pd
import pytest

from quorvel.dashboard.panels.eda2d_panel import EDA2DPanel


@pytest.fixture
def panel(workspace):
    """The panel charting every row: the default proportion 0.01 of 40 rows draws none."""
    p = EDA2DPanel(workspace)
    p.param_dict["eda2d"]["sample_size"]["output"] = 1.0
    p.show_panel()
    return p


def spy_runs(panel):
    runs = []
    real = panel.eda_api.run

    def run(**kw):
        runs.append(kw)
        return real(**kw)
    panel.eda_api.run = run
    return runs


def settings_widgets(panel):
    return panel.whole_panel.children[0].children[panel.param_loc].children


def hidden(panel):
    return ["d-none" in (w.class_ or "") for w in settings_widgets(panel)]


def test_defaults_and_an_empty_default_sample(workspace, quiet_panels):
    p = EDA2DPanel(workspace)
    spec = p.param_dict["eda2d"]
    assert list(spec) == ["feature_x", "feature_y", "feature_color", "sample_method", "sample_size", "smoother_order"]
    assert [spec[k]["output"] for k in spec] == ["n1", "y", None, "Random", 0.01, 2]
    assert spec["feature_color"]["info"] == ["None", "n1", "city", "n2", "d", "w", "y"]
    assert spec["feature_x"]["info"] is not spec["feature_y"]["info"]
    p.show_panel()  # int(40 x 0.01) = 0 rows: the area says so and nothing is recorded
    assert p.switch_dict["eda2d"]["latest_result"] is None and quiet_panels == []


def test_the_first_chart(panel, quiet_panels):
    latest = panel.switch_dict["eda2d"]["latest_result"]
    assert latest.options is quiet_panels[-1] and latest.key == "data_eda_2d"
    assert latest.options["figsize"] == {"width": "99%", "height": panel.flex_height()}
    assert latest.options["style"]["overflow"] == "hidden"
    assert hidden(panel) == [False] * 6


@pytest.mark.parametrize("method, proportion, expected", [("Random", 0.01, 0), ("Random", 0.5, 20),
                                                           ("Random", 1.0, 40), ("None", 0.5, None)])
def test_sample_size_from_the_whole_table(panel, method, proportion, expected):
    runs = spy_runs(panel)
    panel.param_dict["eda2d"]["sample_size"]["output"] = proportion
    panel._update_panel_general("sample_method", method)
    assert runs[-1]["sample_size"] == expected and runs[-1]["sample_method"] == "random"
    assert "random_state" not in runs[-1]


def test_visibility_follows_the_types(panel, quiet_panels):
    runs = spy_runs(panel)
    panel._update_panel_general("feature_color", "n2")
    assert quiet_panels[-1]["visualMap"]["itemHeight"] > 0
    panel._update_panel_general("feature_x", "city")
    assert hidden(panel) == [False, False, True, True, True, True]
    assert runs[-1]["feature_color"] == "n2"  # a hidden setting keeps its value
    assert quiet_panels[-1]["visualMap"] is None
    panel._update_panel_general("feature_x", "n2")
    assert hidden(panel) == [False] * 6
    from quorvel.dashboard.panels import eda2d_panel as module
    module._change_type(panel, type("W", (), {"name": "y"})(), "change", "categorical")
    assert hidden(panel)[2:] == [True] * 4 and panel.ds.all_feature_types[-1] == "categorical"


def test_a_failing_chart_keeps_the_latest_result(panel, quiet_panels):
    kept = panel.switch_dict["eda2d"]["latest_result"]
    drawn = len(quiet_panels)

    def broken(**kw):
        raise ValueError("Unsupported feature_type for coloring variable d")
    panel.eda_api.run = broken
    panel._update_panel_general("feature_color", "d")
    assert panel.switch_dict["eda2d"]["latest_result"] is kept and len(quiet_panels) == drawn
    with pytest.raises(ValueError, match="Coordinate-X 'nope' is not a feature"):
        panel.param_dict["eda2d"]["feature_x"]["output"] = "nope"
        panel._hide_widgets()


def test_a_data_set_change_resets_the_settings(panel, workspace):
    from quorvel.data.local_dataset import LocalDataSet
    other = LocalDataSet(name=workspace.name + "-other")
    rng = np.random.default_rng(2)  # 300 rows: the default proportion draws 3
    other.load_dataframe(pd.DataFrame({"p": rng.normal(size=300), "q": rng.normal(size=300), "r": rng.normal(size=300)}))
    other.register()
    panel._update_panel_general("feature_x", "city")
    panel.dataset_select.fire_event("change", other.name)
    spec = panel.param_dict["eda2d"]
    assert [spec[k]["output"] for k in spec] == ["p", "r", None, "Random", 0.01, 2]
    assert panel.ds.name == other.name and panel.data_select.v_model == "main"
    latest = panel.switch_dict["eda2d"]["latest_result"]
    assert (latest.inputs["feature_x"], latest.inputs["sample_size"]) == ("p", 3)
    assert hidden(panel) == [False] * 6


def test_no_data_set_shows_the_alert_and_hides_the_pair_settings(workspace_store, ws_name, quiet_panels):
    from quorvel.dashboard.experiment import Experiment
    exp = Experiment(ws_name)
    exp.clear()
    p = EDA2DPanel(exp)
    assert [p.param_dict["eda2d"][k]["output"] for k in ("feature_x", "feature_y")] == ["", ""]
    p.show_panel()
    assert [a.children for a in p.whole_panel.children[1].children[0].children] == [["No data is registered"]]
    assert hidden(p) == [False, False, True, True, True, True]
