"""The template-widget pattern over the four input widgets: synced traits
and defaults, the template default, hide/show through " d-none", the one
change-handler slot per instance, and the trait library refusing wrong kinds.
Widgets are built without a kernel (a dummy comm); events are driven
through ipyvue's own dispatch."""
import pytest
import traitlets

from quorvel.dashboard.custom_widgets import inputs

COMMON = [("class_", ""), ("style_", ""), ("disabled", False)]
WIDGETS = {
    "QuorvelNumberField": ([("label", ""), ("v_model", ""), ("min", None), ("max", None), ("step", 0.1),
                            ("outlined", True), ("dense", True), ("hide_details", True)] + COMMON,
                           "v_model", "change_func(v_model)"),
    "QuorvelRangeSlider": ([("label", ""), ("v_model", []), ("min", 0.0), ("max", 1.0), ("step", 0.1),
                            ("hide_details", True), ("dense", True)] + COMMON, "v_model", "change_func(v_model)"),
    "QuorvelChipSelect": ([("label", ""), ("v_model", None), ("items", []), ("max_display", 6),
                           ("hide_details", True), ("dense", True), ("outlined", True)] + COMMON,
                          "v_model", "change_func(v_model)"),
    "QuorvelMultiSelect": ([("label", ""), ("v_models", None), ("items", []), ("max_display", 6),
                            ("hide_details", True), ("max_text_length", 8), ("dense", True), ("outlined", True),
                            ("clearable", True)] + COMMON, "v_models", "change_func(v_models)"),
}
NAMES = list(WIDGETS)


def declared_traits(cls):
    return [k for k, v in vars(cls).items() if isinstance(v, traitlets.TraitType)]


def change(widget, data):
    """The front end's change event, through ipyvue's message dispatch."""
    widget._handle_event(None, {"event": "change_func", "data": data}, [])


@pytest.mark.parametrize("name", NAMES)
def test_traits_defaults_and_template(name):
    traits, _, call = WIDGETS[name]
    cls = getattr(inputs, name)
    assert declared_traits(cls) == [t for t, _ in traits]
    members = list(vars(cls))
    methods = ["vue_change_func", "on_event", "clean_event", "hide", "show", "_template"]
    positions = [members.index(m) for m in methods]
    assert positions == sorted(positions) and positions[0] > members.index(traits[-1][0])
    w = cls()
    for trait, default in traits:
        assert getattr(w, trait) == default, trait
        assert cls.class_traits()[trait].metadata.get("sync") is True, trait
    assert call in w.template
    # a fresh list per instance
    if "items" in dict(traits):
        w.items.append("x")
        assert cls().items == []


@pytest.mark.parametrize("name", NAMES)
def test_constructor_takes_traits_and_ignores_other_names(name):
    cls = getattr(inputs, name)
    w = cls(label="Pick", class_="mb-3", required=True, multiple=True, type="number")
    assert (w.label, w.class_) == ("Pick", "mb-3")
    assert not hasattr(w, "required")


@pytest.mark.parametrize("start, after_hide, after_hide_twice, after_show", [
    ("", " d-none", " d-none", ""),
    ("mb-3", "mb-3 d-none", "mb-3 d-none", "mb-3"),
    ("d-none", "d-none d-none", "d-none d-none", "d-none"),  # no leading blank: not recognised
    ("a d-none b d-none", "a d-none b d-none", "a d-none b d-none", "a b"),
])
@pytest.mark.parametrize("name", NAMES)
def test_hide_and_show(name, start, after_hide, after_hide_twice, after_show):
    w = getattr(inputs, name)(class_=start)
    assert w.hide() is None
    assert w.class_ == after_hide
    w.hide()
    assert w.class_ == after_hide_twice
    assert w.show() is None
    assert w.class_ == after_show


def test_show_on_a_visible_widget_keeps_its_classes():
    w = inputs.QuorvelChipSelect(class_="mb-3 px-1")
    w.show()
    assert w.class_ == "mb-3 px-1"


@pytest.mark.parametrize("name", NAMES)
def test_change_handler_slot(name):
    cls = getattr(inputs, name)
    w, other = cls(), cls()
    change(w, "before")  # nothing registered: nothing happens
    calls = []
    w.on_event("change", lambda *args: calls.append(("first",) + args))
    w.on_event("change", lambda *args: calls.append(("second",) + args) or "dropped")
    change(w, [1, 2])
    assert calls == [("second", w, "change", [1, 2])]
    assert w.vue_change_func("x") is None  # the handler's result is dropped
    change(other, "elsewhere")  # the class and other instances are untouched
    assert len(calls) == 2
    w.clean_event()
    change(w, "after clean")
    assert len(calls) == 2
    w.on_event("change", lambda *args: calls.append(("again",) + args))
    change(w, 3)
    assert calls[-1] == ("again", w, "change", 3)


def test_handler_errors_reach_the_caller():
    w = inputs.QuorvelNumberField()

    def fail(widget, event, data):
        raise RuntimeError("boom")

    w.on_event("change", fail)
    with pytest.raises(RuntimeError, match="boom"):
        change(w, "1")


@pytest.mark.parametrize("event, func, error, fragment", [
    ("click", print, ValueError, "only the event 'change'"),
    ("change", "not callable", TypeError, "func must be callable"),
])
def test_on_event_refuses_bad_input_and_keeps_the_handler(event, func, error, fragment):
    w = inputs.QuorvelMultiSelect()
    calls = []
    w.on_event("change", lambda *args: calls.append(args))
    with pytest.raises(error, match=fragment):
        w.on_event(event, func)
    change(w, ["a"])
    assert calls == [(w, "change", ["a"])]


@pytest.mark.parametrize("name, trait, value", [
    ("QuorvelNumberField", "v_model", 5),
    ("QuorvelChipSelect", "max_display", 2.5),
    ("QuorvelRangeSlider", "v_model", 0.5),
    ("QuorvelMultiSelect", "max_text_length", "8"),
])
def test_wrong_kinds_are_refused_and_the_value_stays(name, trait, value):
    w = getattr(inputs, name)()
    before = getattr(w, trait)
    with pytest.raises(traitlets.TraitError):
        setattr(w, trait, value)
    assert getattr(w, trait) == before


def test_float_traits_hold_integers_as_floats():
    w = inputs.QuorvelRangeSlider(min=2, max=5)
    assert (w.min, w.max) == (2.0, 5.0) and isinstance(w.min, float)


def test_selection_templates_cut_and_count():
    chips = inputs.QuorvelChipSelect().template
    assert "index < max_display" in chips and "v_model.length - max_display" in chips and " others)" in chips
    multi = inputs.QuorvelMultiSelect().template
    assert "String(item).slice(0, max_text_length)" in multi and "v_models.length - max_display" in multi
    assert inputs.QuorvelNumberField().template.startswith("<v-text-field")
