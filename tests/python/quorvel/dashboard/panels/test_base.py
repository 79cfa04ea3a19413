"""BasePanel over a recording experiment: the widget tree by position, the
generated settings and their change handlers, tab switching with the
running card and loading errors, the sizing numbers at 1000 x 800, the
selectors and the versioned registration of results."""
import sys
import types

import ipyvuetify as v
import pandas as pd
import pytest

from quorvel.dashboard.custom_widgets import QuorvelMultiSelect, QuorvelNumberField
from quorvel.dashboard.panels import base, component
from quorvel.dashboard.panels.base import BasePanel


class Suite:
    def __init__(self, rows=()):
        self.rows = list(rows)

    def list_registered_tests(self, name=None):
        return pd.DataFrame(self.rows, columns=["Id", "Name", "Start Time", "Tags"])


class Data:
    """The experiment's data set as the panel reads it; `registry` maps a
    registered name to (updated time, version tags)."""

    def __init__(self, registry=None, data=True, splits=("main", "train", "test"), protected=None):
        self.name, self.registry, self.loads = None, dict(registry or {}), []
        self.data = object() if data else None
        self.splits, self.protected_data = list(splits), protected

    def get_data_list(self):
        return list(self.splits)

    def list_registered_data(self, name=None):
        if name is None:
            return pd.DataFrame([(n, 1, t) for n, (t, _) in self.registry.items()],
                                columns=["Name", "Latest Version", "Updated Time"])
        return pd.DataFrame([(name, "", self.registry[name][1], 1, 0)],
                            columns=["Name", "Description", "Tags", "Version", "Updated Time"])

    def load_registered_data(self, name, version=None):
        self.loads.append(name)
        self.name = name


class Experiment:
    def __init__(self, ds=None, name="E", raw="", md="", tests=()):
        self.ds, self.name, self.fs = ds or Data(), name, Suite(tests)
        self.tags = {"raw_dataset": raw, "md_datasets": md}
        self.registered = []

    def get_mlflow_experiment(self):
        return types.SimpleNamespace(tags=dict(self.tags))

    def register_testsuite(self, name, test_result):
        self.registered.append(name)
        tags = {"model": str(test_result.model), "dataset": str(test_result.data), "inputs": str(test_result.inputs)}
        self.fs.rows.append((len(self.fs.rows), name, 0, tags))


@pytest.fixture(autouse=True)
def screen(monkeypatch):
    """A browser screen of 1000 x 800 that the page has reported; the style
    sheet and other displays are recorded."""
    shown = {"css": 0, "display": []}
    monkeypatch.setattr(base, "get_screen_size", lambda: {"height": 800, "width": 1000})
    monkeypatch.setattr(base, "apply_css", lambda: shown.__setitem__("css", shown["css"] + 1))
    monkeypatch.setattr(base, "display", lambda obj: shown["display"].append((obj, shown["css"])))
    return shown


def number_spec(default="10", label=None, **extra):
    spec = {"default": default, "type": int, "info": {"step": 1, "min": 0, "max": 100}}
    if label:
        spec["label"] = label
    spec.update(extra)
    return spec


class Panel(BasePanel):
    """Three tabs, the last two sharing a display name; each tab function
    records its run and shows one widget."""

    def __init__(self, experiment, params=None, **kwargs):
        super().__init__(experiment, **kwargs)
        self.runs, self.updates, self.fail, self.fail_update = [], [], set(), set()
        self.param_dict = params if params is not None else {"a": {}, "b": {}, "c": {}}
        self.sort_out_param()
        self.switch_dict = {key: {"display_name": name, "icon": icon, "panel_func": self.runner(key),
                                  "update_func": self.updater(key), "output_area": [], "latest_result": None}
                            for key, name, icon in [("a", "Alpha", "mdi-a"), ("b", "Beta", "mdi-b"),
                                                    ("c", "Beta", "mdi-c")]}

    def runner(self, key):
        def run():
            self.runs.append(key)
            if key in self.fail:
                raise RuntimeError(f"tab {key} failed")
            self.switch_dict[key]["output_area"] = [v.Html(tag="div", children=[key])]
        return run

    def updater(self, key):
        def update():
            self.updates.append(key)
            if key in self.fail_update:
                raise ValueError(f"tab {key} refused the setting")
        return update

    def show(self, tab_area=True, extras=None):
        self.panel_template(self.navigator("Panel", tab_area=tab_area, custom_widgets=extras or [],
                                           select_list=[v.Select()]))
        self.initialize_panel()
        return self


def shown(panel):
    return list(base.output_container if False else panel.whole_panel.children[1].children[0].children)


def texts(widgets):
    return [w.children[0] if isinstance(w, v.Html) else type(w).__name__ for w in widgets]


def test_construction(screen):
    ds = Data()
    shared = {}
    panel = BasePanel(Experiment(ds), param_dict=shared)
    assert panel.ds is ds and panel.param_dict is shared and panel.switch_dict is None
    assert (panel.screen_height, panel.screen_width, panel.fixed_height, panel.panel_height) == (800, 1000, 136, None)
    assert (panel.dataset_list, panel.param_widgets_dict, panel.overflow_y, panel.whole_panel) == ([], {}, "visible",
                                                                                                    None)
    assert BasePanel(Experiment()).param_dict is not BasePanel(Experiment()).param_dict
    assert screen["css"] == 3 and screen["display"] == []


def test_hosted_notebook_shows_the_hidden_span_before_the_style_sheet(screen, monkeypatch):
    monkeypatch.setitem(sys.modules, "google.colab", types.ModuleType("google.colab"))
    BasePanel(Experiment())
    (span, css_count), = screen["display"]
    assert (span.tag, span.style_, css_count) == ("span", "display: none", 0) and screen["css"] == 1


@pytest.mark.parametrize("bad, error, fragment", [
    ({"experiment": object()}, TypeError, "must be an Experiment workspace"),
    ({"experiment": Experiment(), "panel_height": "300"}, TypeError, "panel_height must be a whole number"),
    ({"experiment": Experiment(), "param_dict": [1]}, TypeError, "param_dict must be a dict"),
    ({"experiment": Experiment(), "param_dict": {"t": {"p": {"type": int, "info": {}}}}}, KeyError,
     "has no 'default'"),
])
def test_construction_refuses_bad_input(bad, error, fragment):
    with pytest.raises(error, match=fragment):
        BasePanel(**bad)


def test_tree_by_position_and_heights():
    panel = Panel(Experiment(), params={"a": {"n": number_spec(), "m": number_spec("2", hide=True)},
                                        "b": {"k": number_spec()}, "c": {}})
    extra = v.Btn()
    nav = panel.navigator("Title", tab_area=True, custom_widgets=[extra], select_list=[v.Select()])
    assert panel.param_loc == 7 and len(nav) == 10
    assert isinstance(nav[1], v.Divider) and isinstance(nav[3], v.Divider) and isinstance(nav[8], v.Divider)
    assert nav[9] is extra
    group = panel.selected_item
    assert (group.v_model, group.mandatory) == ("selected", True)
    assert [item.children[0].children[0].children[0] for item in group.children] == ["mdi-a", "mdi-c"]
    assert nav[6].children[0].children == ["Settings:"]
    assert [type(w) for w in nav[7].children] == [QuorvelNumberField, QuorvelNumberField]
    assert nav[7].children[1].class_ == "mb-3 d-none"
    # 136 + 44 x 1 selector + (40 x 2 tab items + 16) + 50 x min(4, 2 + 1)
    assert panel.fixed_height == 136 + 44 + 96 + 150
    panel.navigator("Title", tab_area=True, select_list=[v.Select()])
    assert panel.fixed_height == 2 * (44 + 96 + 150) + 136
    panel.panel_template(nav)
    drawer, main = panel.whole_panel.children
    assert drawer.children[7] is nav[7] and main.children[0].children == []
    container_style = main.children[0].style_
    assert "max-height:640px" in container_style and f"min-height:{panel.fixed_height}px" in container_style
    assert f"height:{panel.fixed_height}px" in panel.circular_progress.style_


def test_tree_without_tabs_or_settings():
    panel = Panel(Experiment(), params={}, panel_height=300)
    extra = v.Btn()
    nav = panel.navigator("Title", custom_widgets=[extra], select_list=[v.Select(), v.Select()])
    assert len(nav) == 4 and nav[3] is extra and panel.param_loc == 5 and panel.selected_item is None
    assert panel.fixed_height == 136 + 88
    panel.panel_template(nav)
    assert "min-height:300px" in panel.whole_panel.children[1].children[0].style_
    assert "height:300px" in panel.circular_progress.style_
    with pytest.raises(ValueError, match="selector list holds None"):
        panel.navigator("Title")  # no data-set selector was built


def test_initialize_panel_orders_and_returns_to_the_selected_tab():
    panel = Panel(Experiment()).show()
    assert panel.runs == ["b", "c", "a"] and texts(shown(panel)) == ["a"]
    assert panel.selected_item.v_model == 0
    panel.runs.clear()
    panel.selected_item.v_model = 2
    panel.initialize_panel()
    assert panel.runs == ["b", "a", "c"] and texts(shown(panel)) == ["c"] and panel.selected_item.v_model == 2
    panel.runs.clear()
    panel.initialize_panel(initial_tab_idx=0)
    assert panel.runs == ["b", "c", "a"] and texts(shown(panel)) == ["a"] and panel.selected_item.v_model == 0


def test_a_failing_return_keeps_tab_zero_with_the_error_above_it():
    panel = Panel(Experiment()).show()
    panel.selected_item.v_model = 2
    panel.fail = {"c"}
    panel.initialize_panel()
    alert, first = shown(panel)
    assert isinstance(alert, v.Alert) and alert.children == ["tab c failed"] and alert.dismissible
    assert texts([first]) == ["a"] and panel.selected_item.v_model == 0
    panel.fail = {"a"}
    with pytest.raises(RuntimeError, match="tab a failed"):
        panel.initialize_panel()  # tab 0 itself: the error goes on, the output is not left spinning
    error, = shown(panel)
    assert isinstance(error, v.Alert) and error.children == ["tab a failed"]


def test_loading_errors_stop_every_tab():
    panel = Panel(Experiment(Data(protected=None)))
    panel.dataset_select, panel.dataset_error_sign = v.Select(), "No data is registered"
    panel.show()
    assert panel.runs == [] and all(panel.switch_dict[k]["output_area"] == [] for k in "abc")
    assert [a.children[0] for a in shown(panel)] == ["No data is registered"]
    panel.model_select = QuorvelMultiSelect()
    messages = [a.children[0] for a in panel.get_loading_error(model_selected=[], require_protected=True)]
    assert messages == ["No data is registered", "No related model is registered", "No model is selected",
                        "No related protected dataset is registered"]
    panel.switch_tab_general(1)
    panel._update_panel_general(param_key="x", param_val="1")
    assert panel.runs == []


def test_switching_tabs_and_the_running_card():
    panel = Panel(Experiment()).show()
    panel.switch_tab_general(2, silent=True)
    card, = shown(panel)
    assert isinstance(card, v.Card) and card.children == [panel.circular_progress]
    assert panel.circular_progress.children[-1].children == ["Running: c..."]
    panel.switch_tab_general({})
    assert texts(shown(panel)) == ["a"]
    panel.fail = {"b"}
    with pytest.raises(RuntimeError, match="tab b failed"):
        panel.switch_tab_general(1)
    assert texts(shown(panel)) == ["a"]  # what it showed before, not the running card
    with pytest.raises(IndexError, match="tab_idx 3 is not a tab"):
        panel.switch_tab_general(3)
    with pytest.raises(TypeError, match="tab_idx must be a tab index"):
        panel.switch_tab_general("b")


@pytest.mark.parametrize("value, type_, result", [
    ("10", int, 10), ("0.01", float, 0.01), (3, float, 3.0), ("None", int, None), ("All Features", str, None),
    (["a", "b"], list, ("a", "b")), ("ab", list, ("a", "b")), ("None", list, ("N", "o", "n", "e")),
    (7, str, "7"),
])
def test_render_param(value, type_, result):
    assert BasePanel.render_param(value, type_) == result


def test_render_param_refuses_unreadable_values():
    with pytest.raises(ValueError, match="cannot be read as int") as caught:
        BasePanel.render_param("0.5", int)
    assert isinstance(caught.value.__cause__, ValueError)


def settings_panel():
    params = {
        "a": {"plot_type": {"default": "Histogram", "type": str, "info": ["Histogram", "Density"],
                            "label": "Plot Type", "control": {"bins": ["Histogram"], "absent": ["Density"]}},
              "bins": number_spec(label="n_bins"),
              "method": {"default": "x", "type": str, "info": ["x", "y"], "label": "Method"}},
        "b": {},
        "c": {"other": {"default": "p", "type": str, "info": ["p", "q"], "label": "Method"}},
    }
    return Panel(Experiment(), params=params).show()


def test_sort_out_param_fills_outputs_and_labels():
    panel = settings_panel()
    a = panel.param_dict["a"]
    assert (a["plot_type"]["output"], a["bins"]["output"]) == ("Histogram", 10)
    panel.param_dict["c"]["extra"] = number_spec("3")
    panel.sort_out_param()
    assert panel.param_dict["c"]["extra"]["label"] == "extra" and panel.label_match["extra"] == "extra"


def test_settings_follow_the_selected_tab():
    panel = settings_panel()
    drawer = panel.whole_panel.children[0].children
    divider, heading, settings = drawer[5], drawer[6], drawer[7]
    panel.switch_tab_general(1)  # a tab without parameters
    assert "d-none" in divider.class_.split() and "d-none" in settings.class_.split() and heading.children == []
    panel.selected_item.v_model = 0
    panel.switch_tab_general(0)
    assert heading.children == ["Settings"] and "d-none" not in (settings.class_ + " " + divider.class_).split()
    widgets = panel.switch_dict["a"]["setting_widgets"]
    assert settings.children == widgets and [w.label for w in widgets] == ["Plot Type", "n_bins", "Method"]
    plot_type, bins, method = widgets
    plot_type.fire_event("change", "Density")
    assert bins.disabled is True and panel.param_dict["a"]["plot_type"]["output"] == "Density"
    plot_type.fire_event("change", "Histogram")
    assert bins.disabled is False and panel.updates == ["a", "a"]
    bins.vue_change_func("25")
    assert panel.param_dict["a"]["bins"]["output"] == 25 and texts(shown(panel)) == ["a"]
    # "Method" names another key in tab c: the widget still writes its own parameter
    method.fire_event("change", "y")
    assert panel.param_dict["a"]["method"]["output"] == "y" and panel.param_dict["c"]["other"]["output"] == "p"
    panel.switch_tab_general(1)
    panel.switch_tab_general(0)
    assert panel.switch_dict["a"]["setting_widgets"][0] is plot_type  # cached per tab
    with pytest.raises(ValueError, match="^Unsupported item"):
        panel._switch_param_widgets("zz")


@pytest.mark.parametrize("value, refused, message", [
    ("2.5", False, "n_bins: '2.5' is not a whole number; enter a whole number in the settings."),
    ("", False, "n_bins: '' is not a whole number; enter a whole number in the settings."),  # a cleared field
    ("ten", False, "n_bins: 'ten' is not a whole number; enter a whole number in the settings."),
    ("0", True, "tab a refused the setting"),  # read, then refused by the tab's update
])
def test_a_failing_setting_shows_its_error_in_place_of_the_tab(value, refused, message):
    panel = settings_panel()
    panel.switch_tab_general(0)
    if refused:
        panel.fail_update = {"a"}
    bins = panel.switch_dict["a"]["setting_widgets"][1]
    bins.vue_change_func(value)  # no error goes on to the widget framework
    error, = shown(panel)  # the tab's earlier output is not left up
    assert isinstance(error, v.Alert) and error.type == "error" and error.children == [message]
    assert panel.param_dict["a"]["bins"]["output"] == (0 if refused else 10)
    panel.switch_tab_general(1)
    panel.selected_item.v_model = 0
    panel.switch_tab_general(0)
    assert shown(panel) == [error]  # back on the tab, the error is still what it shows
    panel.fail_update = set()
    bins.vue_change_func("12")
    assert texts(shown(panel)) == ["a"] and panel.param_dict["a"]["bins"]["output"] == 12
    panel.switch_tab_general(1)
    panel.switch_tab_general(0)
    assert texts(shown(panel)) == ["a"]


class Refusal:
    """A tab update that refuses its settings the way a test does: with its
    own argument names, and an error of `kind`."""

    def __init__(self, kind=ValueError, message=None):
        self.kind = kind
        self.message = message or "TestSuite.diagnose_slicing_accuracy: bins is -3; bins takes a whole number of 1 or more"

    def __call__(self):
        raise self.kind(self.message)


BINS_REFUSED = "TestSuite.diagnose_slicing_accuracy: bins is -3; bins takes a whole number of 1 or more"
BOTH_REFUSED = "TestSuite.diagnose_slicing_accuracy: ratio and bins are out of their ranges"
OTHER_REFUSED = "'NoneType' object is not subscriptable"


# the change, the settings out of range before it, the update's error and
# its text: the alert
@pytest.mark.parametrize("key, value, earlier, kind, refused, message", [
    ("bins", "-3", {}, ValueError, BINS_REFUSED,
     "n_bins: -3 is not taken; enter a whole number from 0 to 100 in the settings."),
    ("bins", "250", {}, TypeError, BINS_REFUSED,
     "n_bins: 250 is not taken; enter a whole number from 0 to 100 in the settings."),
    ("ratio", "-0.5", {}, ValueError, "TestSuite.x: ratio is -0.5",
     "Ratio: -0.5 is not taken; enter a number from 0.0 to 1.0 in the settings."),
    # the field refused earlier is named, not the one changed now
    ("method", "y", {"bins": -3}, ValueError, BINS_REFUSED,
     "n_bins: -3 is not taken; enter a whole number from 0 to 100 in the settings."),
    # both out of range and named: the one changed now comes first
    ("ratio", "2", {"bins": -3}, ValueError, BOTH_REFUSED,
     "Ratio: 2.0 is not taken; enter a number from 0.0 to 1.0 in the settings."),
    # a value out of range that the test took earlier does not hide a refusal of something else
    ("method", "y", {"bins": 250}, TypeError, OTHER_REFUSED, OTHER_REFUSED),
    # a key inside another word is no naming of it
    ("method", "y", {"bins": 250}, ValueError, "TestSuite.x: n_binsize is 3", "TestSuite.x: n_binsize is 3"),
    # nothing out of range: the error as it is
    ("bins", "7", {}, ValueError, BINS_REFUSED, BINS_REFUSED),
    # a stated bound holds whatever the update would do: refused before it runs
    ("bins", "-3", {}, RuntimeError, BINS_REFUSED,
     "n_bins: -3 is not taken; enter a whole number from 0 to 100 in the settings."),
    # the panel's own check names the field already
    ("ratio", "0", {}, ValueError, "Ratio (ratio) takes a share above 0 and below 1 (it is 0.0)",
     "Ratio (ratio) takes a share above 0 and below 1 (it is 0.0)"),
], ids=["below", "above", "a number", "an earlier field", "the changed field first", "a refusal of something else",
        "inside a word", "in range", "no refusal", "named already"])
def test_a_refused_setting_is_named_by_its_field(key, value, earlier, kind, refused, message):
    panel = settings_panel()
    panel.param_dict["a"]["ratio"] = {"default": "0.5", "type": float, "info": {"step": 0.1, "min": 0.0, "max": 1.0},
                                      "label": "Ratio"}
    panel.sort_out_param()
    panel.switch_tab_general(0)
    for name, output in earlier.items():
        panel.param_dict["a"][name]["output"] = output
    panel.switch_dict["a"]["update_func"] = Refusal(kind, refused)
    panel._update_panel_general(param_key=key, param_val=value)
    error, = shown(panel)
    assert isinstance(error, v.Alert) and error.children == [message]


def test_a_recomputed_panel_drops_the_error_of_a_setting():
    panel = settings_panel()
    panel.switch_tab_general(0)
    panel._update_panel_general(param_key="bins", param_val="")
    assert isinstance(shown(panel)[0], v.Alert)
    panel.initialize_panel()
    assert texts(shown(panel)) == ["a"]
    with pytest.raises(KeyError, match="declares no parameter 'other'"):
        panel._update_panel_general(param_key="other", param_val="q")  # a panel's own mistake goes on


def test_refresh_drops_removed_parameters_and_keeps_hidden_ones_hidden():
    panel = settings_panel()
    panel.param_dict["a"].pop("method")
    panel.param_dict["a"]["bins"]["hide"] = True
    panel.refresh_setting_widgets("a")
    assert list(panel.param_widgets_dict["a"]) == ["plot_type", "bins"]
    assert [w.label for w in panel.switch_dict["a"]["setting_widgets"]] == ["Plot Type", "n_bins"]
    assert panel.param_widgets_dict["a"]["bins"].class_ == "mb-3 d-none"


def test_sizing_at_1000_by_800(monkeypatch):
    panel = Panel(Experiment(), params={})
    panel.fixed_height = 400
    assert (panel.get_padding_y(cols=1), panel.get_padding_y(cols=2)) == (53, 75)
    panel.padding_y_cols1, panel.padding_y_cols2 = 53, 75
    # 294, 250 and 280 by the screen: below the least height a chart keeps
    assert (panel.flex_height(), panel.flex_height(cols=2), panel.flex_height(with_padding=True)) == (300, 300, 400)
    assert panel.flex_height(rows=2) == 300
    half = panel.display_card(v.Btn(), lg=6)
    assert half.children[0].style_ == "width:100%;padding-top: 75px; padding-bottom: 75px !important;"
    assert (half.lg, half.cols, half.class_) == ("6", "12", "d-flex py-0 pl-2 pr-0 mb-1")
    assert panel.display_card(v.Btn(), lg="12").children[0].style_.startswith("width:100%;padding-top: 53px")
    assert panel.display_card(v.Btn(), lg="6", padding_x=True, padding_y=False).children[0].style_ == (
        "width:100%;padding-left: max(0px, min(15%, (100% - 420px) / 2)); "
        "padding-right: max(0px, min(15%, (100% - 420px) / 2));")
    panel.fixed_height = 136
    assert (panel.get_padding_y(cols=1), panel.get_padding_y(cols=2)) == (0, 0)
    panel.padding_y_cols1 = panel.padding_y_cols2 = 0
    assert panel.flex_height() == 300
    assert panel.display_card(v.Btn()).children[0].style_.endswith("padding-top: 0px; padding-bottom: 0px !important;")
    assert [panel.flex_width(cols=c) for c in (1, 2, 3)] == ["99%"] * 3
    monkeypatch.setitem(sys.modules, "google.colab", types.ModuleType("google.colab"))
    assert [panel.flex_width(cols=c) for c in (1, 2, 3)] == [503, 300, None]
    with pytest.raises(ValueError, match="cols must be 1 or 2"):
        panel.flex_height(cols=3)
    with pytest.raises(ValueError, match="lg must be a column width"):
        panel.display_card(v.Btn(), lg="half")


# the screen (height, width), the drawer's height, the paddings of one and two columns:
# flex_height(), flex_height(cols=2), flex_height(with_padding=True), flex_height(rows=2)
@pytest.mark.parametrize("screen, fixed, paddings, heights", [
    ((1150, 1900), 800, (53, 75), (694, 650, 800, 402)),
    ((600, 1000), 800, (132, 150), (300, 300, 480, 400)),  # a short screen: 216 and 180 are too low to read
    ((600, 1000), 136, (0, 0), (300, 300, 300, 300)),
], ids=["tall", "short, tall drawer", "short"])
def test_every_chart_height_stays_readable(monkeypatch, screen, fixed, paddings, heights):
    monkeypatch.setattr(base, "get_screen_size", lambda: {"height": screen[0], "width": screen[1]})
    panel = Panel(Experiment(), params={})
    panel.fixed_height = fixed
    panel.padding_y_cols1, panel.padding_y_cols2 = paddings
    assert (panel.flex_height(), panel.flex_height(cols=2), panel.flex_height(with_padding=True),
            panel.flex_height(rows=2)) == heights


REGISTRY = {"R": (1, {"splitted": "True", "dataset": "R"}), "R_md_E": (3, {"splitted": "False"}),
            "S_md_E": (2, {}), "Other": (4, {"splitted": "True"})}


def selector_panel(registry=REGISTRY, raw="R", md="R_md_E,,S_md_E", name="E", disable=False):
    ds = Data(registry)
    return Panel(Experiment(ds, name=name, raw=raw, md=md), data_select_disable=disable)


def test_dataset_selector_offers_the_linked_sets_newest_first():
    panel = selector_panel()
    panel.get_dataset_select()
    assert panel.all_dataset_list == ["R", "R_md_E", "S_md_E", "Other"]
    assert panel.dataset_list == ["R_md_E", "S_md_E", "R"] and panel.ds.loads == ["R_md_E"]
    select = panel.dataset_select
    assert (select.items, select.v_model, select.label) == (["R_md_E", "S_md_E", "Raw"], "R_md_E", "DataSet: R")
    assert [panel.get_registered_data_name(x) for x in select.items] == ["R_md_E", "S_md_E", "R"]
    panel.load_experiment_data("R_md_E")
    assert panel.ds.loads == ["R_md_E"]  # already loaded


def test_dataset_selector_variants():
    panel = selector_panel(md="R_md_E")
    panel.get_dataset_select()
    assert panel.dataset_select.items == ["Processed", "Raw"]
    assert panel.get_registered_data_name("Processed") == "R_md_E"
    panel.get_dataset_select(splitted=True)
    assert panel.dataset_list == ["R"] and panel.dataset_select.items == ["Raw"]
    unsplit = selector_panel(disable=True)
    unsplit.get_dataset_select()
    assert unsplit.dataset_list == ["R_md_E", "S_md_E"] and unsplit.dataset_select.disabled is True
    none_split = selector_panel(registry={"R": (1, {"splitted": "False"})}, md="")
    none_split.get_dataset_select(splitted=True)
    assert none_split.dataset_list == [] and none_split.dataset_error_sign == "No splitted data is registered"
    assert (none_split.dataset_select.items, none_split.dataset_select.v_model) == ([], None)
    empty = selector_panel(registry={})
    empty.get_dataset_select(splitted=True)
    assert empty.dataset_error_sign == "No data is registered" and empty.ds.loads == []
    hub = selector_panel(name="quorvel_dataset", raw="", md="")
    hub.get_dataset_select()
    assert hub.dataset_list == ["Other", "R_md_E", "S_md_E", "R"]


def test_registered_names():
    panel = selector_panel(md=",,")
    assert panel.get_registered_data_name("R_md") == "R_md"  # before any selector
    panel.get_dataset_select()
    assert [panel.get_registered_data_name(x) for x in [None, "Raw", "Processed", "R_md", "Q_md", "x"]] == [
        None, "R", "Processed", "R_md_E", "Q_md", "x"]


def test_data_select():
    panel = selector_panel()
    assert panel.get_data_select(exclude=["test"]).items == ["main", "train"]
    s = panel.get_data_select(default="test", title="Pick")
    assert (s.v_model, s.label, s.class_, s.outlined, s.dense) == ("test", "Pick", "my-2", True, True)
    panel.ds.data = None
    assert panel.get_data_select().items == ["main"]


class Zoo:
    """The model zoo as the selector reads it: name -> version rows."""
    models = {}

    def __init__(self, dataset, experiment_name=None):
        self.dataset, self.experiment_name = dataset, experiment_name

    def list_registered_models(self, name=None):
        if name is None:
            return pd.DataFrame({"Name": list(self.models), "Latest Version": [1] * len(self.models)})
        return pd.DataFrame(self.models[name], columns=["Name", "Description", "Tags", "Version"])

    def load_registered_model(self, name, version=None):
        return types.SimpleNamespace(name=f"{name}-{version}", version=version)


def test_model_selector(monkeypatch):
    monkeypatch.setattr(base, "ModelZoo", Zoo)
    rows = lambda name, *tagged: [(name, "", {"dataset": d} if d else {}, str(ver)) for d, ver in tagged]
    Zoo.models = {"m-one": rows("m-one", (None, 4), ("Other", 3), ("R", 2), ("R", 1)),
                  "m2": rows("m2", ("R", 5)), "m3": rows("m3", ("R", 1)), "m4": rows("m4", ("R", 1)),
                  "m5": rows("m5", ("R", 1)), "gone": rows("gone", ("Q", 1))}
    panel = selector_panel()
    panel.ds.name = "R"
    panel.get_model_select("R")
    assert panel.model_zoo.experiment_name == "R:E"
    assert panel.model_list == ["m-one", "m2", "m3", "m4", "m5"] and panel.related_models["m-one"] == 2
    select = panel.model_select
    assert isinstance(select, QuorvelMultiSelect) and select.max_display == 1
    assert select.v_models == ["m-one", "m2", "m3"]
    assert [(m.name, m.version) for m in panel.models] == [("m-one", 2), ("m2", 5), ("m3", 1)]
    panel.get_model_select("Other")  # linked, but not... "Other" is not a linked set
    assert panel.model_list == [] and panel.model_select is select and select.v_models == []
    single = selector_panel()
    single.model = "kept"
    single.get_model_select("Nothing", multiple_select=False)
    assert single.model == "kept" and isinstance(single.model_select, v.Select)
    single.get_model_select("R", multiple_select=False)
    assert single.model_select.v_model == "m-one" and single.model.name == "m-one"


class Result:
    def __init__(self, model="m", data="d", inputs="{}"):
        self.model, self.data, self.inputs = model, data, inputs


def registration_panel(tests=()):
    panel = Panel(Experiment(tests=tests))
    dialog = component.register_btn_popup("E", panel.register_test_general)
    panel.show(extras=[component.custom_widgets_container([dialog])])
    notice = dialog.children[0].children[-1].children[-1]
    return panel, notice


def test_registration_names_versions_and_skips():
    panel, notice = registration_panel()
    panel.register_test_general()
    assert panel.experiment.registered == [] and notice.v_model is True
    notice.v_model = False
    panel.switch_dict["a"]["latest_result"] = Result()
    panel.register_test_general()
    panel.register_test_general()  # the same model, data and inputs: skipped
    panel.switch_dict["a"]["latest_result"] = Result(model="m2")
    panel.register_test_general()
    panel.switch_dict["a"]["latest_result"] = Result(model="m3")
    panel.switch_dict["c"]["latest_result"] = Result()
    panel.register_test_general()
    assert panel.experiment.registered == ["Alpha-Result", "Alpha-Result-v2", "Alpha-Result-v3", "Beta-Result"]
    assert notice.v_model is True


def test_registration_takes_the_first_free_version_after_a_deletion():
    tags = {"model": "old", "dataset": "d", "inputs": "{}"}
    tests = [(1, "Alpha-Result", 0, tags), (2, "Alpha-Result-v3", 0, tags), (3, "Alpha-Result-v10", 0, tags),
             (4, "Alpha-Results", 0, {})]
    panel, _ = registration_panel(tests)
    panel.switch_dict["a"]["latest_result"] = Result()
    panel.register_test_general()
    panel.switch_dict["a"]["latest_result"] = Result(model="new")
    panel.register_test_general()
    assert panel.experiment.registered == ["Alpha-Result-v2", "Alpha-Result-v4"]


def test_a_registration_closes_its_dialog_once_its_notice_has_shown():
    panel = Panel(Experiment())
    dialog = component.register_btn_popup("E", panel.register_test_general)
    panel.show(extras=[component.custom_widgets_container([dialog])])
    field, button, notice = dialog.children[0].children[-1].children
    dialog.v_model = True  # opened by its icon button
    panel.switch_dict["a"]["latest_result"] = Result()
    button.fire_event("click", {})
    assert panel.experiment.registered == ["Alpha-Result"] and (notice.v_model, dialog.v_model) == (True, True)
    notice.v_model = False  # the notice's time-out in the page
    assert dialog.v_model is False
    # a registration that fails opens no notice and leaves the dialog open
    dialog.v_model = True
    panel.switch_dict["a"]["latest_result"] = Result(model="m2")

    def refuse(name, test_result):
        raise ValueError("the store is read-only")

    panel.experiment.register_testsuite = refuse
    with pytest.raises(ValueError, match="read-only"):
        panel.register_test_general()
    assert (notice.v_model, dialog.v_model) == (False, True)


def test_registration_needs_the_notice_at_its_place():
    panel = Panel(Experiment()).show(extras=[v.Btn()])
    with pytest.raises(Exception):
        panel.register_test_general()


@pytest.mark.parametrize("call", [lambda p: p.navigator("T", select_list=[]), lambda p: p.initialize_panel(),
                                  lambda p: p.register_test_general()])
def test_a_panel_without_its_tab_table_says_so(call):
    with pytest.raises(TypeError, match="switch_dict is None; a panel sets its tab table"):
        call(BasePanel(Experiment()))
