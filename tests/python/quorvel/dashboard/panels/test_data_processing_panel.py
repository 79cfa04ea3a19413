"""DataProcessingPanel on a real workspace: filling the form from the data
set (a date column is not listed), the sample weight, type changes and the
row selection, the menus' texts in the feature table with the categorical
target protected, and the processing run (one queued step per cell with its
keywords, sampling, split, registration and links; failures reported in the
form)."""
import ast

import pytest

from quorvel.dashboard.panels.data_processing_panel import DataProcessingPanel

LISTED = ["n1", "city", "n2", "w", "y"]  # "d" is a date column


@pytest.fixture
def panel(workspace):
    p = DataProcessingPanel(workspace)
    p.show_panel()
    return p


def rows_by_name(rows):
    return {r["name"]: r for r in rows}


def test_connection_fills_the_form(panel, workspace):
    dp = panel.dp
    assert dp.target_features == ["n1", "city", "n2", "d", "w", "y"]
    assert dp.sample_weights == ["n1", "city", "n2", "d", "w"]
    assert (dp.target_feature, dp.task_type, dp.sample_weight, dp.status) == ("y", "Regression", None, "init")
    assert [r["name"] for r in dp.rows] == LISTED and dp.used_rows == dp.rows
    first = dp.rows[0]
    assert list(first) == ["name", "missing", "unique", "type", "imputation", "binning", "encoding", "scaling"]
    assert (first["missing"], rows_by_name(dp.rows)["city"]["type"]) == (2, "categorical")
    assert {r[op] for r in dp.rows for op in ("imputation", "binning", "encoding", "scaling")} == {"-"}
    assert [h["value"] for h in dp.headers] == ["name", "type", "unique", "missing", "imputation", "binning",
                                                 "encoding", "scaling"]
    dialog = dp.other_setting_widget
    assert dialog.disabled is True and dialog.register_name == workspace.ds.name + "_md"
    assert panel.whole_panel.children[1].children[0].children == [dp]


def test_sample_weight_type_change_and_selection(panel):
    dp = panel.dp
    dp.vue_set_sample_weight("w")
    assert [r["name"] for r in dp.used_rows] == ["n1", "city", "n2", "y"]
    assert [r["name"] for r in dp.rows] == LISTED
    dp.vue_change_to_categorical(rows_by_name(dp.rows)["n2"])
    assert rows_by_name(dp.rows)["n2"]["type"] == "categorical" and panel.ds.all_feature_types[2] == "categorical"
    rows = rows_by_name(dp.used_rows)
    dp.vue_select_features([rows["n1"], rows["city"], rows["y"]])
    assert panel.active_features == ["n1", "city", "y", "y", "w"]
    assert [r["name"] for r in dp.binning_widget.features] == ["n1", "y"]
    assert [r["name"] for r in dp.encoding_widget.features] == ["city"]
    assert len(dp.impute_widget.features) == len(dp.scaling_widget.features) == 3
    assert dp.other_setting_widget.disabled is False
    dp.vue_select_features([])
    assert panel.active_features == ["y", "w"] and dp.other_setting_widget.disabled is True


def test_menu_texts_reach_the_table_and_spare_a_categorical_target(panel):
    dp = panel.dp
    dp.vue_set_target("city")
    assert dp.task_type == "Classification"
    enc = dp.encoding_widget
    enc.features = [r for r in dp.used_rows if r["type"] == "categorical"]
    enc.encoding_method, enc.selected_features = "Onehot", ["city", "unknown"]
    enc.vue_set()
    assert rows_by_name(dp.used_rows)["city"]["encoding"] == "-"
    enc.encoding_method, enc.selected_features = "Ordinal", ["city"]
    enc.vue_set()
    assert rows_by_name(dp.used_rows)["city"]["encoding"] == "Ordinal"
    sc = dp.scaling_widget
    sc.features, sc.all = list(dp.used_rows), True
    sc.vue_set()
    table = rows_by_name(dp.used_rows)
    assert table["city"]["scaling"] == "-" and table["n1"]["scaling"] == "Standardize"
    assert {r["scaling"] for r in dp.rows} == {"-"}  # rows keep the rebuilt cells
    assert panel.summary_table.to_dict("records") == dp.used_rows
    with pytest.raises(ValueError, match="ops_type takes"):
        panel._set_preprocess_("rescale", {})


def spy_queue(ds):
    calls = []
    for op in ("impute_missing", "bin_numerical", "encode_categorical", "scale_numerical"):
        real = getattr(ds, op)

        def spy(*args, _op=op, _real=real, **kw):
            calls.append((_op, kw))
            return _real(*args, **kw)
        setattr(ds, op, spy)
    return calls


def choose(panel, rows, **cells):
    """Writes setting texts straight into the feature table, as the menus do."""
    for name, (op, text) in cells.items():
        panel._set_preprocess_(op, {name: text})
    dp = panel.dp
    dp.vue_select_features([r for r in dp.used_rows if r["name"] in rows])


def test_a_run_processes_samples_splits_registers_and_links(panel, workspace):
    dp, ds = panel.dp, panel.ds
    dp.vue_set_sample_weight("w")
    choose(panel, ["n1", "city", "n2"], city=("imputation", "Constant: New York"), n1=("imputation", "Constant: 0"),
           n2=("binning", "Uniform: 3"))
    panel._set_preprocess_("encoding", {"city": "Ordinal"})
    panel._set_preprocess_("scaling", {"n1": "Minmax: [0, 1]", "y": "Standardize"})
    calls = spy_queue(ds)
    dialog = dp.other_setting_widget
    dialog.sample, dialog.sample_ratio, dialog.sample_random_state = True, "0.5", "3"
    dialog.dialog = True
    dialog.vue_split_func()
    assert (dp.status, dp.msg, dialog.dialog) == ("success", None, False)
    assert calls == [
        ("impute_missing", {"features": ["n1"], "method": "constant", "fill_value": 0}),
        ("scale_numerical", {"features": ["n1"], "method": "minmax", "minmax_range": (0, 1)}),
        ("impute_missing", {"features": ["city"], "method": "constant", "fill_value": "New York"}),
        ("encode_categorical", {"features": ["city"], "method": "ordinal"}),
        ("bin_numerical", {"features": ["n2"], "method": "uniform", "bins": 3}),
        ("scale_numerical", {"features": ["y"], "method": "standardize", "minmax_range": None}),
    ]
    assert isinstance(calls[0][1]["fill_value"], int)
    name = dialog.register_name + "_" + workspace.name
    assert dialog.register_name == workspace.name + "-raw_md"
    assert (ds.target_feature_name, ds.sample_weight_name, ds.task_type) == ("y", "w", "Regression")
    assert len(ds.train_idx) + len(ds.test_idx) == 20 and len(ds.test_idx) == 4
    assert name in workspace.get_mlflow_experiment().tags["md_datasets"]
    versions = ds.list_registered_data(name)
    assert len(versions) == 1
    record = ast.literal_eval(versions["Tags"].iloc[0]["preprocessing"])  # the store keeps tags as text
    settings = record["global_settings"]
    assert list(settings) == ["split", "sample", "register", "target_feature", "task_type", "sample_weight", "active"]
    assert (settings["sample"]["ratio"], settings["sample_weight"]) == ("0.5", "w")
    features = record["features"]
    assert [f["name"] for f in features] == ["n1", "city", "n2", "y", "w"]
    assert features[-1]["imputation"] == features[-1]["scaling"] == "-"


def test_the_form_task_type_and_a_dropped_sample_weight_reach_the_data_set(panel):
    dp, ds = panel.dp, panel.ds
    dp.vue_set_sample_weight("w")
    choose(panel, ["n1"])
    dp.other_setting_widget.vue_split_func()
    assert ds.sample_weight_name == "w"
    dp.vue_set_sample_weight(None)
    dp.task_type = "Classification"
    dp.other_setting_widget.split = False
    dp.other_setting_widget.vue_split_func()
    assert dp.status == "success"
    assert (ds.sample_weight_name, ds.task_type) == (None, "Classification")


@pytest.mark.parametrize("cell, message", [
    (("binning", "Uniform: ten"), "the number of bins of column 'n2' must read as a whole number"),
    (("imputation", "Constant: abc"), "the Constant fill value of numerical column 'n2' must read as a number"),
    (("imputation", "Median"), None),  # fine: the failure below comes from the split ratio
])
def test_a_failing_run_reports_in_the_form(panel, cell, message):
    dp = panel.dp
    choose(panel, ["n2"], n2=cell)
    dialog = dp.other_setting_widget
    dialog.split_ratio = "" if message is None else "0.2"
    dialog.dialog = True
    dialog.vue_split_func()
    assert dp.status == "fail" and dialog.dialog is False
    assert dp.msg.startswith(message or "Test Ratio must read as a number (Test Ratio is '')")
    dialog.split_ratio = "0.2"
    panel._set_preprocess_(cell[0], {"n2": "-"})
    dialog.vue_split_func()
    assert (dp.status, dp.msg) == ("success", None)


@pytest.fixture
def wide_panel(workspace_store, ws_name, quiet_panels):
    """The panel over a workspace whose raw set has eight numerical features
    and a target y: more rows than the feature table shows on a page."""
    import numpy as np
    import pandas as pd

    from quorvel.dashboard.experiment import Experiment
    from quorvel.data.local_dataset import LocalDataSet

    rng = np.random.default_rng(3)
    frame = pd.DataFrame({f"f{i}": rng.normal(size=60) for i in range(8)})
    frame["y"] = frame.f0 + frame.f7 + rng.normal(size=60) * 0.1
    exp = Experiment(ws_name)
    ds = LocalDataSet(name=ws_name + "-raw")
    ds.load_dataframe(frame)
    exp.data_load(ds)
    p = DataProcessingPanel(exp)
    p.show_panel()
    return p


def test_the_header_box_keeps_every_feature_of_every_page(wide_panel):
    p = wide_panel
    dp, features = p.dp, [f"f{i}" for i in range(8)]
    assert dp.selection_note == "0 of 8 features selected"
    dp.vue_select_all(True)
    assert [r["name"] for r in dp.selected] == features + ["y"]
    assert p.active_features == features + ["y", "y"]
    assert [r["name"] for r in dp.scaling_widget.features] == features + ["y"]
    assert dp.selection_note == "8 of 8 features selected" and dp.other_setting_widget.disabled is False
    dp.other_setting_widget.vue_split_func()
    assert dp.status == "success" and p.ds.feature_names == features
    dp.vue_set_sample_weight("f3")  # the table drops the weight's row; the note follows it
    assert dp.selection_note == "7 of 7 features selected"
    dp.vue_select_all(False)
    assert dp.selected == [] and p.active_features == ["y", "f3"] and dp.other_setting_widget.disabled is True
    assert dp.selection_note == "0 of 7 features selected"


def test_a_new_data_set_starts_with_no_rows_selected(wide_panel):
    p = wide_panel
    p.dp.vue_select_all(True)
    p._select_dataset_()
    assert p.dp.selected == [] and p.active_features is None
    assert p.dp.selection_note == "0 of 8 features selected"


def test_bad_calls_name_the_argument(workspace):
    with pytest.raises(TypeError, match="data_select_disable takes True or False"):
        DataProcessingPanel(workspace, data_select_disable="yes")
    p = DataProcessingPanel(workspace)
    p.show_panel()
    with pytest.raises(TypeError, match="other_settings takes"):
        p._split_(["split"])
    with pytest.raises(ValueError, match="type_ takes 'numerical' or 'categorical'"):
        p._change_feature_type_(p.dp.rows[0], "date")
    with pytest.raises(TypeError, match="excludes takes a list"):
        p._generate_summary_table_("w")


def test_no_data_set_shows_the_alert(workspace_store, ws_name, quiet_panels):
    from quorvel.dashboard.experiment import Experiment
    exp = Experiment(ws_name)
    exp.clear()
    p = DataProcessingPanel(exp)
    p.show_panel()
    assert [a.children for a in p.whole_panel.children[1].children[0].children] == [["No data is registered"]]
    assert p.dp.rows == [] and p.dp.other_setting_widget.disabled is True
