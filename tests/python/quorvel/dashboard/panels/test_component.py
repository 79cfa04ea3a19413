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


def test_a_failed_registration_shows_its_reason_in_the_dialog():
    outcomes = [ValueError("the workspace's experiment was deleted"), None]

    def register():
        outcome = outcomes.pop(0)
        if outcome is not None:
            raise outcome

    dialog = component.register_btn_popup("ws1", register)
    column = dialog.children[0].children[-1]
    field, button, notice = column.children
    button.fire_event("click", {})  # the page's click: nothing leaves the handler
    shown_field, shown_button, alert, last = column.children
    assert (shown_field, shown_button, last) == (field, button, notice)  # the notice stays last
    assert (type(alert).__name__, alert.type) == ("Alert", "error")
    assert alert.children == ["The registration failed: the workspace's experiment was deleted"]
    button.fire_event("click", {})  # a registration that works takes the alert away
    assert column.children == [field, button, notice]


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


class Clock:
    """time as the probe reads it: monotonic seconds that advance only by
    its sleeps; `on_sleep` runs at each sleep (a page's answer arriving)."""

    def __init__(self, on_sleep=lambda n: None):
        self.now, self.sleeps, self.on_sleep = 0.0, 0, on_sleep

    def monotonic(self):
        return self.now

    def sleep(self, seconds):
        self.sleeps += 1
        self.now += seconds
        self.on_sleep(self.sleeps)


@pytest.fixture
def record_store(monkeypatch):
    """The chart server's record store without a chart server: the probe's
    record is put back as it was after the test."""
    from vistrel.render.local_server import utils as store
    from vistrel.render.local_server.local_storage import LocalStorage

    kept = LocalStorage.resources.get("screen_size")
    LocalStorage.resources.pop("screen_size", None)
    charts = []
    monkeypatch.setattr(utils, "render_init", lambda: charts.append("probe"))
    yield store, charts
    LocalStorage.resources.pop("screen_size", None)
    if kept is not None:
        LocalStorage.resources["screen_size"] = kept


def page_answers(store, after, size):
    """A sleep hook: the page posts `size` (merged into the record, as the
    result route does) at the sleep numbered `after`."""
    return lambda n: store.update_resource("screen_size", dict(size)) if n == after else None


# the size stored before the probe (an earlier probe's answer), when the page answers, what the probe returns
@pytest.mark.parametrize("before, answer_at, returned, waited", [
    ({"height": 800, "width": 1280}, 4, {"height": 1150, "width": 1900}, 0.4),  # the screen grew since
    (None, 2, {"height": 1150, "width": 1900}, 0.2),
    ({"height": 800, "width": 1280}, None, {"height": 800, "width": 1280}, 3.0),  # no answer: the last size
    (None, None, {"height": 800, "width": 1000}, 10.0),  # no answer, none known: the fallback
], ids=["after a resize", "first probe", "no answer", "nothing known"])
def test_screen_size_probe_waits_for_its_own_answer(record_store, monkeypatch, before, answer_at, returned, waited):
    store, charts = record_store
    if before is not None:
        store.add_share_data("screen_size", dict(before))
    clock = Clock(page_answers(store, answer_at, {"height": 1150, "width": 1900}))
    monkeypatch.setattr(utils, "time", clock)
    size = utils.get_screen_size()
    assert size == returned and charts == ["probe"]
    assert clock.now == pytest.approx(waited, abs=0.15)
    if answer_at is None:
        size["height"] = 1  # the caller's copy: the store keeps what it knew
        assert store.get_resource("screen_size") == (before or {})
        monkeypatch.setattr(utils, "time", Clock())
        assert utils.get_screen_size() == returned


def test_screen_size_probe_lets_a_failing_chart_through(record_store, monkeypatch):
    store, _ = record_store
    store.add_share_data("screen_size", {"height": 800, "width": 1280})

    def fail():
        raise RuntimeError("no chart")

    monkeypatch.setattr(utils, "render_init", fail)
    monkeypatch.setattr(utils, "time", Clock(lambda n: pytest.fail("waited without a chart")))
    with pytest.raises(RuntimeError, match="no chart"):
        utils.get_screen_size()
    assert store.get_resource("screen_size") == {"height": 800, "width": 1280}
