"""The registry hub's entry point: a new panel per call, looked up when called."""
import inspect

import pytest

import quorvel.dashboard.api as api


def test_registry_hub_builds_a_new_panel_per_call(monkeypatch):
    built = []

    class Panel:
        def __init__(self, *args, **kwargs):
            assert (args, kwargs) == ((), {})
            built.append(self)

        def show_panel(self):
            return ("widget", self)

    monkeypatch.setitem(vars(api), "RegistryPanel", Panel)
    first, second = api.registry_hub(), api.registry_hub()
    assert first == ("widget", built[0]) and second == ("widget", built[1]) and built[0] is not built[1]
    assert list(inspect.signature(api.registry_hub).parameters) == []
    assert api.registry_hub.__doc__ == "Panel including experiment registry management"
    with pytest.raises(TypeError):
        api.registry_hub(1)


def test_the_panel_is_looked_up_when_named():
    with pytest.raises(AttributeError, match="has no attribute 'Other'"):
        api.Other
