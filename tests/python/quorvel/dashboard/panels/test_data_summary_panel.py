"""DataSummaryPanel on a real workspace: the three tables (Top-k texts,
rounding, empty kinds), the latest results as separate copies, the tabs
drawn when the tab list reports its selection, row clicks into charts with
the plot-type and bins settings, a failing chart, and the split and
data-set handlers."""
import copy

import numpy as np
import pandas as pd
import pytest

from quorvel.dashboard.panels.data_summary_panel import DataSummaryPanel
from quorvel.utils.results import ValidationResult


@pytest.fixture
def panel(workspace):
    p = DataSummaryPanel(workspace)
    p.show_panel()
    return p


def content(panel):
    return panel.whole_panel.children[1].children[0].children


def select_tab(panel, index):
    """What the front end does when a tab is chosen: the group's value, then its change event."""
    panel.selected_item.v_model = index
    panel.selected_item.fire_event("change", index)


def test_tables_of_the_summary(panel):
    assert [row[0] for row in panel.overall_table.desserts][:3] == ["samples", "features", "numerical"]
    assert panel.overall_table.headers == ["Attribute", "Count"] and len(panel.overall_table.desserts) == 11
    assert panel.numerical_table.headers == ["Feature", "Missing", "Min", "Q1", "Q2", "Mean", "Q3", "Max"]
    assert [row[0] for row in panel.numerical_table.desserts] == ["n1", "n2", "w", "y"]
    n1 = panel.numerical_table.desserts[0]
    raw_mean = panel.numerical_table_pd.loc[0, "mean"]
    assert n1[1] == 2 and n1[5] == round(raw_mean, 4) and n1[5] != raw_mean
    assert panel.categorical_table.headers == ["Feature", "Missing", "Unique", "Top1", "Top2", "Top3"]
    city = panel.categorical_table.desserts[0]
    counts = panel.ds.data["city"].value_counts()
    assert city[:3] == ["city", 2, 3] and city[3] == f"{counts.index[0]}: {counts.iloc[0]}"
    assert panel.numerical_table.selected_idx == 0
    panel._refresh_table()  # the height is read when the table is built, here after the drawer
    assert panel.numerical_table.style_ == f"max-height:{panel.flex_height(cols=2, rows=2, ratio=0.3)}px; overflow-y:auto"


def summary_result(numerical, categorical):
    summary = pd.DataFrame([[3, 2, 0, 2, 0, 0, 0, 0, 0.0, 0, 0.0]],
                           columns=["samples", "features", "numerical", "categorical", "mixed", "date", "duplicated",
                                    "missing cells", "missing cells (%)", "infinite cells", "infinite cells (%)"])
    return ValidationResult(key="data_summary", data="d", inputs={"dataset": "main"},
                            table={"summary": summary, "numerical": numerical, "categorical": categorical})


def named(frame):
    frame.index.name = "name"
    return frame


@pytest.mark.parametrize("categorical, expected", [
    (named(pd.DataFrame({"missing": [0, 1], "unique": [1, 5], "top1": ["A", 3.5], "top1-counts": [12.0, 2.0]},
                        index=["c1", "c2"])), [["c1", 0, 1, "A: 12", None, None], ["c2", 1, 5, "3.5: 2", None, None]]),
    (named(pd.DataFrame({"missing": [0, 0], "unique": [2, 5], "top1": ["B", "x"], "top1-counts": [7.0, 3],
                         "top2": [np.nan, "y"], "top2-counts": [np.nan, 2], "top3": [None, "z"],
                         "top3-counts": [np.nan, 1]}, index=["c1", "c2"])),
     [["c1", 0, 2, "B: 7", None, None], ["c2", 0, 5, "x: 3", "y: 2", "z: 1"]]),
    (named(pd.DataFrame(columns=["missing", "unique", "top1", "top1-counts", "top2", "top2-counts", "top3",
                                 "top3-counts"])), []),
])
def test_top_texts_and_empty_kinds(workspace, categorical, expected):
    numerical = named(pd.DataFrame(columns=["missing", "inf", "unique", "mean", "std", "min", "25%", "median", "75%",
                                            "max"]))
    fixed = summary_result(numerical, categorical)
    workspace.ds.summary = lambda dataset="main": copy.deepcopy(fixed)
    p = DataSummaryPanel(workspace)
    assert [[None if isinstance(v, float) and np.isnan(v) else v for v in row]
            for row in p.categorical_table.desserts] == expected
    assert p.numerical_table.desserts == [] and p.switch_dict["numerical"]["latest_result"].table is None
    latest = p.switch_dict["categorical"]["latest_result"]
    assert (latest.table is None) == (expected == [])
    assert list(p.switch_dict["overall"]["latest_result"].table.columns) == ["index", 0]


def test_latest_results_are_separate_copies(panel):
    results = [panel.switch_dict[k]["latest_result"] for k in ("overall", "numerical", "categorical")]
    assert len({id(r) for r in results}) == 3 and len({id(r.inputs) for r in results}) == 3
    assert list(results[1].table.columns)[0] == "name"
    results[1].inputs["dataset"] = "changed"
    assert results[2].inputs["dataset"] == "main"


def test_tabs_draw_when_the_tab_list_reports(panel, quiet_panels):
    assert content(panel) == []
    select_tab(panel, 0)
    assert len(content(panel)) == 1 and len(content(panel)[0].children) == 1
    select_tab(panel, 1)
    row = content(panel)[0]
    assert len(row.children) == 2
    assert quiet_panels[-1]["figsize"] == {"width": "99%", "height": panel.flex_height(cols=2, rows=2)}
    assert quiet_panels[-1]["style"]["overflow"] == "hidden"
    select_tab(panel, 1)
    assert content(panel)[0] is row  # the layout is kept, its content redrawn


def spy_runs(panel):
    runs = []
    real = panel.eda_obj.run

    def run(feature, **kw):
        runs.append((feature, kw))
        return real(feature, **kw)
    panel.eda_obj.run = run
    return runs


def test_row_clicks_chart_the_feature_with_the_settings(panel, quiet_panels):
    runs = spy_runs(panel)
    select_tab(panel, 1)
    before = panel.switch_dict["numerical"]["latest_result"]
    panel.numerical_table.vue_click_row(2)
    latest = panel.switch_dict["numerical"]["latest_result"]
    assert panel.numerical_table.selected_idx == 2 and latest.inputs["feature"] == "w"
    assert latest.options is quiet_panels[-1] and before.inputs["feature"] == "n1"
    assert runs[-1] == ("w", {"plot_type": "histogram", "bins": 10, "dataset": "main"})
    panel._update_panel_general("bins", 25)
    assert runs[-1] == ("w", {"plot_type": "histogram", "bins": 25, "dataset": "main"})
    panel._update_panel_general("plot_type", "Density")
    assert runs[-1] == ("w", {"plot_type": "density", "dataset": "main"})
    panel.ds.set_feature_type("w", "categorical")
    panel._refresh_table()
    panel.categorical_table.vue_click_row(1)
    assert runs[-1] == ("w", {"dataset": "main"})
    assert panel.switch_dict["categorical"]["latest_result"].inputs["feature"] == "w"


def test_a_failing_chart_keeps_the_latest_result(panel, quiet_panels):
    select_tab(panel, 1)
    kept = panel.switch_dict["numerical"]["latest_result"]

    def broken(feature, **kw):
        raise ValueError(f"{feature} is of type date, which cannot be visualized using eda_1d.")
    panel.eda_obj.run = broken
    drawn = len(quiet_panels)
    panel.numerical_table.vue_click_row(1)
    assert panel.switch_dict["numerical"]["latest_result"] is kept and len(quiet_panels) == drawn
    assert panel._plot_hist("n2") is None
    with pytest.raises(IndexError, match="feature_idx 9 is not a row"):
        panel._update_numerical_plot(9)


def test_split_and_type_changes_recompute(panel):
    panel.ds.set_random_split(test_ratio=0.25)
    panel.data_select.items = panel.ds.get_data_list()
    panel.data_select.v_model = "test"
    panel.data_select.fire_event("change", "test")
    assert panel.overall_table.desserts[0] == ["samples", 10]
    panel.selected_item.v_model = 2
    panel._refresh_table()
    popup_group = panel.whole_panel.children[0].children[-1].children[0].children[1]
    assert popup_group is not None
    from quorvel.dashboard.panels import data_summary_panel as module
    module._change_type(panel, type("W", (), {"name": "n2"})(), "change", "categorical")
    assert [row[0] for row in panel.categorical_table.desserts] == ["city", "n2"]
    panel.dataset_select.fire_event("change", "Raw")
    assert panel.data_select.v_model == "main" and panel.overall_table.desserts[0] == ["samples", 40]


def test_no_data_set_shows_the_alert(workspace_store, ws_name, quiet_panels):
    from quorvel.dashboard.experiment import Experiment
    exp = Experiment(ws_name)
    exp.clear()
    p = DataSummaryPanel(exp)
    assert not hasattr(p, "eda_obj") and all(t["latest_result"] is None for t in p.switch_dict.values())
    p.show_panel()
    assert [a.children for a in content(p)] == [["No data is registered"]]
