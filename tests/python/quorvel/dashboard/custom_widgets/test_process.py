"""The data processing widgets headless: the four option menus' setting
texts, targets and resets, the split-and-sample dialog's settings, and the
form's hand-overs to its bound handlers."""
import json

import pytest

from quorvel.dashboard.custom_widgets import DataProcessWidget
from quorvel.dashboard.custom_widgets.process import (BinningWidget, EncodingWidget, ImputationWidget, ScalingWidget,
                                                      SplitAndSampleWidget)

ROWS = [{"name": "a", "type": "numerical"}, {"name": "b", "type": "categorical"}, {"name": "c", "type": "numerical"}]


def menu(cls, **traits):
    calls = []
    traits.setdefault("features", list(ROWS))
    w = cls(disabled=False, **traits)
    w.parent_set_func = lambda ops, settings: calls.append((ops, settings, dict(settings)))
    return w, calls


# ---- option menus ----

@pytest.mark.parametrize("cls, traits, ops, expected", [
    (BinningWidget, {"all": True}, "binning", {"a": "Uniform: 10", "c": "Uniform: 10"}),
    (BinningWidget, {"binning_method": "None", "selected_features": ["x"]}, "binning", {"x": "-"}),
    (BinningWidget, {"binning_method": "Quantile", "number_bins": "4", "selected_features": ["b"]}, "binning",
     {"b": "Quantile: 4"}),
    (ScalingWidget, {"scaling_method": "Minmax", "selected_features": ["a"]}, "scaling", {"a": "Minmax: [0, 1]"}),
    (ScalingWidget, {"scaling_method": "Minmax", "scale_min": -2, "scale_max": 5, "all": True}, "scaling",
     {"a": "Minmax: [-2, 5]", "b": "Minmax: [-2, 5]", "c": "Minmax: [-2, 5]"}),
    (ScalingWidget, {"all": True}, "scaling", {"a": "Standardize", "b": "Standardize", "c": "Standardize"}),
    (ScalingWidget, {"numerical_only": True, "selected_features": ["b"]}, "scaling",
     {"a": "Standardize", "c": "Standardize"}),
    (EncodingWidget, {"all": True}, "encoding", {"b": "Ordinal"}),
    (EncodingWidget, {"encoding_method": "Onehot", "selected_features": ["a", "b"]}, "encoding",
     {"a": "Onehot", "b": "Onehot"}),
    (ImputationWidget, {"impute_method": "Constant", "const_val": "0", "numerical_only": True}, "imputation",
     {"a": "Constant: 0", "c": "Constant: 0"}),
    (ImputationWidget, {"impute_method": "Most frequent", "categorical_only": True}, "imputation",
     {"b": "Most frequent"}),
    (ImputationWidget, {"impute_method": "None", "impute_features": ["c"]}, "imputation", {"c": "-"}),
    # "all" wins over numerical_only, numerical_only over categorical_only, any flag over the picked list
    (ImputationWidget, {"all": True, "numerical_only": True, "impute_features": ["zz"]}, "imputation",
     {"a": "Mean", "b": "Mean", "c": "Mean"}),
    (ImputationWidget, {"numerical_only": True, "categorical_only": True}, "imputation", {"a": "Mean", "c": "Mean"}),
])
def test_set_writes_the_texts_and_hands_over_the_mapping(cls, traits, ops, expected):
    w, calls = menu(cls, **traits)
    w.vue_set()
    assert [(c[0], c[2]) for c in calls] == [(ops, expected)]
    assert calls[0][1] is w.settings  # the menu's own mapping, not a copy
    assert (w.all, w.show) == (False, False)


def test_set_resets_the_choices_and_keeps_the_method():
    w, _ = menu(ImputationWidget, impute_method="Constant", const_val="7", numerical_only=True, show=True)
    w.vue_set()
    assert (w.numerical_only, w.categorical_only, w.impute_features, w.const_val) == (False, False, [], None)
    assert w.impute_method == "Constant"
    s, _ = menu(ScalingWidget, scaling_method="Minmax", scale_min=2, numerical_only=True, selected_features=["b"])
    s.vue_set()
    assert (s.numerical_only, s.selected_features, s.scaling_method, s.scale_min) == (True, [], "Minmax", 2)


def test_settings_gather_over_sets():
    w, calls = menu(EncodingWidget, selected_features=["a", "b"])
    w.vue_set()
    w.encoding_method, w.selected_features = "Onehot", ["b"]
    w.vue_set()
    assert calls[-1][2] == {"a": "Ordinal", "b": "Onehot"}
    e, calls = menu(EncodingWidget, all=True, features=[{"name": "a", "type": "numerical"}])
    e.vue_set()
    assert calls[-1][2] == {} and e.all is False


def test_a_failing_hand_over_keeps_the_card_open():
    w = BinningWidget(features=list(ROWS), selected_features=["a"], show=True)
    with pytest.raises(TypeError):
        w.vue_set()  # parent_set_func never bound
    assert (w.settings, w.show, w.selected_features) == ({"a": "Uniform: 10"}, True, ["a"])


@pytest.mark.parametrize("cls, handler, before, after", [
    (BinningWidget, "vue_select_method", {"all": True, "selected_features": ["a"]}, {"all": False, "selected_features": []}),
    (ScalingWidget, "vue_select_method", {"all": True, "numerical_only": True, "selected_features": ["a"]},
     {"all": False, "numerical_only": True, "selected_features": []}),
    (ScalingWidget, "vue_select_all_features", {"numerical_only": True, "selected_features": ["a"]},
     {"numerical_only": False, "selected_features": []}),
    (ScalingWidget, "vue_select_all_numerical_features", {"all": True, "selected_features": ["a"]},
     {"all": False, "selected_features": []}),
    (ScalingWidget, "vue_select_features", {"all": True, "numerical_only": True}, {"all": False, "numerical_only": True}),
    (EncodingWidget, "vue_select_all_features", {"all": True, "selected_features": ["b"]},
     {"all": True, "selected_features": []}),
    (ImputationWidget, "vue_select_impute_method", {"all": True, "numerical_only": True, "impute_features": ["a"]},
     {"all": False, "numerical_only": False, "impute_features": []}),
    (ImputationWidget, "vue_select_numerical_features", {"all": True, "categorical_only": True, "numerical_only": True},
     {"all": False, "categorical_only": False, "numerical_only": True}),
    (ImputationWidget, "vue_select_categorical_features", {"all": True, "numerical_only": True},
     {"all": False, "numerical_only": False}),
    (ImputationWidget, "vue_select_impute_features", {"all": True, "numerical_only": True, "categorical_only": True},
     {"all": False, "numerical_only": False, "categorical_only": False}),
])
def test_target_handlers_clear_the_other_choices(cls, handler, before, after):
    w = cls(features=list(ROWS), **before)
    getattr(w, handler)(None)
    assert {k: getattr(w, k) for k in after} == after


def test_scaling_bounds_are_integers():
    import traitlets
    with pytest.raises(traitlets.TraitError):
        ScalingWidget(scale_min=0.5)
    assert "v-model.number=\"scale_min\"" in ScalingWidget().template


def test_menu_traits_are_synced_in_their_order():
    import traitlets
    names = [n for n, t in ImputationWidget.__dict__.items() if isinstance(t, traitlets.TraitType)]
    assert names == ["features", "impute_methods", "impute_method", "const_val", "impute_features", "show", "all",
                     "numerical_only", "categorical_only", "disabled", "settings"]
    assert ImputationWidget().impute_methods == ["Mean", "Median", "Most frequent", "Constant", "None"]


# ---- split-and-sample dialog ----

def dialog(**traits):
    handed = []
    d = SplitAndSampleWidget(**traits)
    d.parent_split_func = handed.append
    d.parent_process_func = lambda: handed.append("opened")
    return d, handed


@pytest.mark.parametrize("traits, expected", [
    ({}, {"split": {"ratio": "0.2", "random_state": "0"}, "register": {"name": ""}}),
    ({"split": False, "split_ratio": "x"}, {"register": {"name": ""}}),
    ({"sample": True, "sample_ratio": "0.5", "sample_random_state": "3", "register_name": "loans_md"},
     {"split": {"ratio": "0.2", "random_state": "0"},
      "sample": {"method": "Random", "ratio": "0.5", "random_state": "3"}, "register": {"name": "loans_md"}}),
])
def test_run_hands_over_the_texts_and_closes(traits, expected):
    d, handed = dialog(dialog=True, **traits)
    d.vue_split_func()
    assert handed == [expected] and list(handed[0]) == list(expected)
    assert d.dialog is False


def test_a_failing_run_keeps_the_dialog_and_opening_calls_the_panel():
    d, handed = dialog(dialog=True)
    d.vue_process()
    d.vue_process()
    assert handed == ["opened", "opened"]
    d.parent_split_func = None
    with pytest.raises(TypeError):
        d.vue_split_func()
    assert d.dialog is True and d.disabled is True


# ---- the form ----

def form(rows=ROWS):
    calls = []
    f = DataProcessWidget(rows=list(rows), used_rows=list(rows), target_features=[r["name"] for r in rows])
    f.update_table_func = lambda: calls.append("update")
    f.handle_select_feature_func = lambda features: calls.append(("select", features))
    f.handle_change_feature_type = lambda row, type_: calls.append(("type", row["name"], type_))
    return f, calls


@pytest.mark.parametrize("target, task", [("a", "Regression"), ("b", "Classification"), ("nope", "Keep")])
def test_set_target(target, task):
    f, calls = form()
    f.task_type, f.sample_weight = "Keep", "a"
    f.vue_set_target(target)
    assert calls == ["update"]
    assert (f.target_feature, f.task_type, f.sample_weight) == (target, task, "a")
    assert f.sample_weights == [n for n in ["a", "b", "c"] if n != target]
    assert list(f.settings.items()) == [("target_feature", target), ("task_type", task), ("sample_weight", "a")]


@pytest.mark.parametrize("payload, weight", [("c", "c"), ({}, None), (None, None)])
def test_set_sample_weight(payload, weight):
    f, calls = form()
    f.target_feature, f.task_type = "a", "Regression"
    f.vue_set_sample_weight(payload)
    assert calls == ["update"] and f.sample_weight == weight
    assert f.settings == {"target_feature": "a", "task_type": "Regression", "sample_weight": weight}
    f.task_type = "Classification"  # by hand: settings keep the earlier task type
    assert f.settings["task_type"] == "Regression"


def test_form_forwards_selection_and_type_changes():
    f, calls = form()
    f.vue_select_features([ROWS[0]])
    f.vue_change_to_categorical(ROWS[0])
    f.vue_change_to_numerical(ROWS[1])
    assert calls == [("select", [ROWS[0]]), ("type", "a", "categorical"), ("type", "b", "numerical")]
    assert f.status == "init" and f.msg is None


def test_form_sends_rows_as_json_and_holds_the_widgets():
    import ipywidgets
    menus = [ImputationWidget(), BinningWidget(), EncodingWidget(), ScalingWidget(), SplitAndSampleWidget()]
    f = DataProcessWidget(impute_widget=menus[0], binning_widget=menus[1], encoding_widget=menus[2],
                          scaling_widget=menus[3], other_setting_widget=menus[4],
                          rows=[{"name": "a", "missing": float("nan"), "unique": 3}])
    state = f.get_state()
    assert json.dumps(state["rows"], allow_nan=False) == '[{"name": "a", "missing": null, "unique": 3}]'
    assert state["impute_widget"] == "IPY_MODEL_" + menus[0].model_id
    assert isinstance(f.other_setting_widget, ipywidgets.DOMWidget)
    assert "Plese select dataset to get started." in f.template


def page_and_more(count=8):
    """More numerical rows than the feature table shows on a page (five)."""
    return [{"name": f"f{i}", "type": "numerical"} for i in range(count)]


@pytest.mark.parametrize("checked", [True, False])
def test_the_header_box_selects_every_row_on_every_page(checked):
    rows = page_and_more()
    f, calls = form(rows)
    f.target_feature = "f7"
    f.selected = rows[:5]  # the first page, as the table's own box ticked it
    f.vue_select_all(checked)
    chosen = rows if checked else []
    assert f.selected == chosen and calls == [("select", chosen)]
    assert f.selection_note == f"{7 if checked else 0} of 7 features selected"


def test_the_note_counts_the_selected_features_of_the_table():
    rows = page_and_more()
    f, calls = form(rows)
    f.target_feature = "f0"
    stray = {"name": "gone", "type": "numerical"}  # a row the table no longer lists
    f.vue_select_features([rows[0], rows[3], rows[6], stray])
    assert f.selection_note == "2 of 7 features selected"  # the target's row is not a feature
    assert calls == [("select", [rows[0], rows[3], rows[6], stray])]
    f.vue_select_features(None)
    assert f.selection_note == "0 of 7 features selected"
    f.selected, f.used_rows = rows[:4], rows[:3]
    f.update_selection_note()  # the table's rows changed: the note reads the form's own selection
    assert f.selection_note == "2 of 2 features selected"
