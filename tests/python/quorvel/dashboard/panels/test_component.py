"""The panels' shared pieces: the parameter widgets, the dialogs and
notices, the model catalogue, the style sheet and the screen-size probe."""
import ipyvuetify as v
import ipywidgets
import pytest

from quorvel.dashboard.custom_widgets import QuorvelChipSelect, QuorvelNumberField
from quorvel.dashboard.panels import component, config, css, utils

NUMBER = {"step": 0.01, "min": 0, "max": 1}


@pytest.mark.parametrize("default, type_, info, initial, kind, settings", [
    (["a"], list, ["a", "b"], False, v.Select, {"multiple": True, "items": ["a", "b"], "v_model": ["a"]}),
    (2, int, [1, 2, 3], False, v.Select, {"items": [1, 2, 3], "v_model": 2, "multiple": None}),
    ("gini", str, ["gini", "entropy"], False, v.Select, {"v_model": "gini", "multiple": None}),
    ("abc", str, {"step": 1}, False, v.TextField, {"v_model": "abc"}),
    ("abc", str, None, False, v.TextField, {"v_model": "abc"}),
    ("5", int, NUMBER, True, v.TextField, {"type": "number", "v_model": "5"}),
    ("0.3", float, NUMBER, False, QuorvelNumberField, {"v_model": "0.3", "step": 0.01, "min": 0, "max": 1}),
])
def test_param_widget_choice(default, type_, info, initial, kind, settings):
    w = component.get_param_widget(default, type_, info, label="Caption", initial_wid=initial, class_="mb-3",
                                   hide_details=True)
    assert type(w) is kind
    for key, value in settings.items():
        assert getattr(w, key) == value, key
    assert (w.label, w.class_, w.hide_details, w.outlined, w.dense) == ("Caption", "mb-3", True, True, True)


@pytest.mark.parametrize("info, error", [(None, TypeError), ({"step": 1, "min": 0}, KeyError)])
def test_number_widget_needs_step_min_and_max(info, error):
    with pytest.raises(error, match="info must be a mapping with 'step', 'min' and 'max'"):
        component.get_param_widget("1", float, info)


def test_param_widgets_take_change_handlers_of_both_kinds():
    calls = []
    for w in [component.get_param_widget("1", int, {"step": 1, "min": 0, "max": 9}),
              component.get_param_widget("a", str, ["a", "b"])]:
        w.on_event("change", lambda *args: calls.append(args))
        if isinstance(w, QuorvelNumberField):
            w.vue_change_func("2")
        else:
            w.fire_event("change", "b")
    assert [c[1:] for c in calls] == [("change", "2"), ("change", "b")]


def test_tune_widgets():
    chips = component.get_param_tune_widget("gini", str, ["gini", "entropy"])
    assert type(chips) is QuorvelChipSelect and chips.v_model == ["gini"] and chips.items == ["gini", "entropy"]
    scaling, low, high, grid = component.get_param_tune_widget(3, int, {"min": 1, "max": 10, "step": 1})
    assert (scaling.label, scaling.v_model, scaling.items) == ("Scaling", "Linear",
                                                             ["Linear", "Logarithmic", "Exponential"])
    assert [(w.label, w.v_model) for w in (low, high, grid)] == [("Min", "1"), ("Max", "10"), ("n_grid", "5")]
    _, low, _, _ = component.get_param_tune_widget(1e-3, float, {"min": 0.00001, "max": 1, "step": 1e-05})
    assert (low.v_model, low.step) == ("1e-05", 1e-05)
    with pytest.raises(ValueError, match="^Not supported param type"):
        component.get_param_tune_widget([], list, [])


def test_snackbar_and_its_close_button():
    notice = component.custom_snackbar("Data Registered")
    assert (notice.v_model, notice.color, notice.absolute, notice.left, notice.bottom, notice.top, notice.timeout) == (
        False, "info", False, True, True, False, 4000)
    text, close = notice.children
    assert text == "Data Registered" and close.children[0].children == ["mdi-window-close"]
    notice.v_model = True
    close.fire_event("click", {})
    close.fire_event("click", {})
    assert notice.v_model is False


def test_registration_dialog_positions_and_buttons():
    calls = []
    dialog = component.register_btn_popup("ws1", lambda: calls.append("registered"))
    assert (dialog.v_model, dialog.width) == (False, "400px")
    assert dialog.v_slots[0]["name"] == "activator" and dialog.v_slots[0]["children"].v_on == "x.on"
    card = dialog.children[0]
    assert card.children[0].children == ["testsuite Registry"]
    field, button, notice = card.children[-1].children
    assert (field.items, field.v_model, field.disabled) == (["ws1"], "ws1", True)
    button.fire_event("click", {})
    button.fire_event("click", {})
    assert calls == ["registered", "registered"] and notice.v_model is False
    assert notice.children[0] == "TestSuite Registered"
    notice.v_model = True
    notice.children[-1].fire_event("click", {})
    assert notice.v_model is False
    with pytest.raises(TypeError, match="register_func"):
        component.register_btn_popup("ws1", None)


class Data:
    def __init__(self, names, types, data=True):
        self.all_feature_names, self.all_feature_types = names, types
        self.data = object() if data else None


def test_type_change_dialog():
    changes = []
    dialog = component.type_change_radio(Data(["b", "a", "c"], ["numerical", "categorical", "mixed"]),
                                         lambda *args: changes.append(args))
    title, area = dialog.children[0].children
    assert title.children == ["Variable Type Settings"] and dialog.width == "800px"
    names, choices = area.children
    assert [card.children[0].children[0] for card in names.children] == ["a", "b", "c"]
    groups = [card.children[0] for card in choices.children]
    assert [(g.name, g.v_model) for g in groups] == [("a", "categorical"), ("b", "numerical"), ("c", "mixed")]
    groups[2].fire_event("change", "numerical")
    assert changes == [(groups[2], "change", "numerical")]
    empty = component.type_change_radio(Data([], [], data=False), print)
    assert empty.children[0].children[1].children == ()


def test_widgets_container_and_logo():
    col = component.custom_widgets_container([])
    assert col.style_ == "display: grid" and col.children[0].children == []
    a, b = v.Btn(), v.Btn()
    assert component.custom_widgets_container([a, b]).children[0].children == [a, b]
    with pytest.raises(TypeError, match="widgets must be a list"):
        component.custom_widgets_container(a)
    icons = component.load_icons()
    assert list(icons) == ["logo"] and isinstance(icons["logo"], ipywidgets.Image)
    assert icons["logo"].width == "30px" and icons["logo"].value[:2] == b"\xff\xd8"  # a JPEG


def test_model_catalogue():
    assert list(config.MODEL_DICT) == config.REGRESSOR + config.CLASSIFIER
    assert config.REGRESSOR[:3] == ["QvXGBRegressor", "QvElasticNet", "QvDecisionTreeRegressor"]
    assert config.CLASSIFIER[:3] == ["QvXGBClassifier", "QvLogisticRegression", "QvDecisionTreeClassifier"]
    pairs = list(config.MODEL_NAME_DICT.values())  # position i of both lists: one family
    assert all([r, c] in pairs for r, c in zip(config.REGRESSOR, config.CLASSIFIER))
    assert all(cls.__name__ == name for name, cls in config.MODEL_DICT.items())
    families = ["xgb", "dt", "linear", "gbdt", "rf", "lgbm", "catboost", "gaminet", "reludnn", "glmtree",
                "glmtreeboost", "neuraltree", "moe"]
    assert list(config.MODEL_PARAM_DICT) == [n for f in families for n in config.MODEL_NAME_DICT[f]]
    assert list(config.MODEL_NAME_GENERAL) == list(config.MODEL_NAME_DICT)
    general = {name: key for key, name in config.MODEL_NAME_GENERAL.items()}
    assert config.MODEL_NAME_DICT[general["XGBoost"]] == ["QvXGBRegressor", "QvXGBClassifier"]
    counts = {name: len(params) for name, params in config.MODEL_PARAM_DICT.items()}
    assert (counts["QvGradientBoostingRegressor"], counts["QvGradientBoostingClassifier"], counts["QvLGBMClassifier"],
            counts["QvMoERegressor"], counts["QvNeuralTreeClassifier"]) == (6, 5, 10, 9, 7)
    gbdt = config.MODEL_PARAM_DICT["QvGradientBoostingRegressor"]
    assert list(gbdt)[-2:] == ["alpha", "random_state"] and gbdt["alpha"]["info"]["step"] == 0.01
    assert set(config.MODEL_PARAM_DICT["QvElasticNet"]) & set(config.MODEL_PARAM_DICT["QvLogisticRegression"]) == {
        "random_state"}
    for name, params in config.MODEL_PARAM_DICT.items():
        for key, spec in params.items():
            assert list(spec) == ["default", "type", "label", "info"], (name, key)
            if spec["type"] in (int, float):
                assert isinstance(spec["default"], str) and list(spec["info"]) == ["step", "min", "max"]
                assert type(spec["info"]["step"]) is spec["type"]
                assert all(type(spec["info"][b]) is int for b in ("min", "max"))
                spec["type"](spec["default"])
            elif spec["type"] is str:
                assert spec["default"] in spec["info"]
            else:
                assert spec == {"default": [], "type": list, "label": spec["label"], "info": []}
    assert config.MODEL_PARAM_DICT["QvLGBMRegressor"]["monotone_penalty"]["label"] == "Monotone Penalty "


def test_style_sheet(monkeypatch):
    sheet = css.load_css()
    text = sheet.data
    assert text.count("<style>") == 1 and text.count("}") == 15
    selectors = [line.split("{")[0].strip() for line in text.splitlines() if line.endswith("{")]
    assert selectors == [".title", ".hidden", ".height-space", ".width-space", ".v-snack__wrapper", ".input-card",
                         ".textinput", ".btn", ".setting-btn", ".select", ".progress", ".vuetify-styles",
                         ".selected", ".card", ".v-input--radio-group__input"]
    assert ".selected {\n    background-color: #bbb;" in text
    shown = []
    monkeypatch.setattr(css, "display", shown.append)
    assert css.apply_css() is None and css.apply_css() is None
    assert len(shown) == 2 and shown[0].data == shown[1].data == text


@pytest.mark.parametrize("stored_after, reads, sleeps", [(0, 1, 0), (None, 10, 10), (3, 4, 3)])
def test_screen_size_probe(monkeypatch, stored_after, reads, sleeps):
    record = {"height": 900, "width": 1600}
    log = {"reads": 0, "sleeps": 0, "charts": 0}

    def get_resource(key):
        assert key == "screen_size"
        log["reads"] += 1
        if stored_after is None or log["reads"] <= stored_after:
            raise AttributeError("no record is stored under the id 'screen_size'")
        return record

    monkeypatch.setattr(utils, "render_init", lambda: log.__setitem__("charts", log["charts"] + 1))
    monkeypatch.setattr(utils, "get_resource", get_resource)
    monkeypatch.setattr(utils.time, "sleep", lambda s: log.__setitem__("sleeps", log["sleeps"] + s))
    size = utils.get_screen_size()
    assert (log["reads"], log["sleeps"], log["charts"]) == (reads, sleeps, 1)
    if stored_after is None:
        assert size == {"height": 800, "width": 1000}
        size["height"] = 1
        assert utils.get_screen_size() == {"height": 800, "width": 1000}
    else:
        assert size is record


def test_screen_size_probe_lets_a_failing_chart_through(monkeypatch):
    def fail():
        raise RuntimeError("no chart")

    monkeypatch.setattr(utils, "render_init", fail)
    monkeypatch.setattr(utils, "get_resource", lambda key: pytest.fail("read before the chart"))
    with pytest.raises(RuntimeError, match="no chart"):
        utils.get_screen_size()
