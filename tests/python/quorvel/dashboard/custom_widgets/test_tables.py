"""The table widgets, the registry browser, the panel container and the
package index: click slots and owner handlers, view switching, the JSON form
of rows with missing statistics, and the fifteen exported names."""
import math

import numpy as np
import pytest
import traitlets

import quorvel.dashboard.custom_widgets as package
from quorvel.dashboard.custom_widgets import container, registry, table

CLICK_SLOTS = [("QuorvelRowSelectableTable", "vue_click_row", 2),
               ("QuorvelRegisterTable", "vue_click_btn", ["m1", 0.9]),
               ("QuorvelRegisteredTable", "vue_click_btn", ["m1", 0.9]),
               ("QuorvelRegisterDataTable", "vue_click_btn", {"index": 3, "score": 0.5, "hidden": 1}),
               ("QuorvelRegisteredDataTable", "vue_click_btn", {"Model": "m1", "score": 0.5})]


def send(widget, event, data):
    """A template call, through ipyvue's message dispatch."""
    widget._handle_event(None, {"event": event, "data": data}, [])


@pytest.mark.parametrize("name, slot, data", CLICK_SLOTS)
def test_click_slot(name, slot, data):
    cls = getattr(table, name)
    w, other = cls(), cls()
    event = slot[len("vue_"):]
    send(w, event, data)  # before on_click: ignored
    calls = []
    w.on_click(lambda d: calls.append(("f", d)))
    w.on_click(lambda d: calls.append(("g", d)) or "dropped")
    send(w, event, data)
    assert calls == [("g", data)]
    assert getattr(w, slot)(data) is None
    send(other, event, data)
    assert len(calls) == 2
    with pytest.raises(TypeError, match="func must be callable"):
        w.on_click(None)


def test_row_click_leaves_the_mark_to_the_owner():
    w = table.QuorvelRowSelectableTable(headers=["a"], desserts=[[1], [2], [3]])
    assert w.selected_idx == 0
    seen = []
    w.on_click(lambda i: seen.append((i, w.selected_idx)))
    send(w, "click_row", 2)
    assert seen == [(2, 0)] and w.selected_idx == 0
    assert ":class=\"{ selected: idx === selected_idx }\"" in w.template
    with pytest.raises(traitlets.TraitError):
        w.selected_idx = "2"
    assert w.selected_idx == 0


@pytest.mark.parametrize("name", ["QuorvelSelectDatasetTable", "QuorvelDatasetTable"])
def test_dataset_tables_forward_to_owner_handlers(name):
    w = getattr(table, name)()
    assert (w.title, w.items, w.item) == ("Datasets", None, None)
    with pytest.raises(TypeError):
        w.vue_delete_item({"name": "a"})  # no handler assigned yet
    got = []
    w.handle_delete_item = got.append
    send(w, "delete_item", {"name": "a"})
    w.vue_delete_item()
    assert got == [{"name": "a"}, None]
    assert type(w).handle_delete_item is None
    assert ":items-per-page=\"5\"" in w.template and "item.delete" in w.template


def test_dataset_selection_event_reaches_the_owner():
    w = table.QuorvelSelectDatasetTable()
    got = []
    w.handle_select_dataset_func = got.append
    payload = {"item": {"name": "a"}, "value": True}
    send(w, "select_dataset", payload)
    w.vue_select_dataset()
    assert got == [payload, None] and w.selected == []


@pytest.mark.parametrize("name, has_hide", [("QuorvelRegisterTable", True), ("QuorvelRegisteredTable", True),
                                            ("QuorvelRegisterDataTable", False),
                                            ("QuorvelRegisteredDataTable", False),
                                            ("QuorvelSimpleTable", False)])
def test_hide_and_show_only_on_the_model_tables(name, has_hide):
    w = getattr(table, name)(class_="x")
    assert hasattr(w, "hide") == has_hide
    if has_hide:
        w.hide()
        w.hide()
        assert w.class_ == "x d-none"
        w.show()
        assert w.class_ == "x"


def test_sorted_tables_defaults_and_templates():
    for name in ["QuorvelRegisterDataTable", "QuorvelRegisteredDataTable"]:
        w = getattr(table, name)()
        assert (w.sort_asc, w.sort_metric, w.disable_btn) == (True, "", False)
        assert ':sort-desc="sort_asc"' in w.template and ':sort-by="sort_metric"' in w.template
    assert "item_to_edit[item.Model]" in table.QuorvelRegisteredDataTable().template
    assert "item_to_edit[item[0]]" in table.QuorvelRegisterTable().template
    assert ':disabled="disable_click"' in table.QuorvelRegisterTable().template
    assert "disable_click" not in table.QuorvelRegisteredTable().template
    with pytest.raises(traitlets.TraitError):
        table.QuorvelRegisteredTable().item_to_edit = []


def test_missing_statistics_travel_as_null():
    rows = [["x1", float("nan"), np.float64(np.inf), 3], ["x2", -math.inf, np.float32(1.5), np.int64(2)]]
    w = table.QuorvelRowSelectableTable(headers=["Feature", "Missing", "Max", "Count"], desserts=rows)
    assert w.get_state("desserts")["desserts"] == [["x1", None, None, 3], ["x2", None, 1.5, 2]]
    assert math.isnan(w.desserts[0][1])  # the kernel's value is untouched
    data = table.QuorvelRegisteredDataTable(items=[{"Model": "m", "AUC": float("nan")}],
                                            item_to_edit={"m": {"headers": ["Parameter", "Value"],
                                                                "desserts": [["eta", float("inf")]]}})
    state = data.get_state(["items", "item_to_edit"])
    assert state["items"] == [{"Model": "m", "AUC": None}]
    assert state["item_to_edit"]["m"]["desserts"] == [["eta", None]]
    assert table.QuorvelDatasetTable().get_state("items")["items"] is None


def test_registry_widget_views():
    w = registry.RegistryWidget()
    assert (w.title, w.page, w.headers, w.breadcrumbs, w.items) == ("Datasets", "All", [], [], None)
    seen = []
    w.handle_view_model_item = lambda row: seen.append(("model", row, w.item, w.page))
    w.handle_delete_item = lambda row: seen.append(("delete", row, w.page))
    w.handle_go_back = lambda text: seen.append(("back", text, w.page))
    row = {"name": "e1", "disable_delete": True}
    send(w, "view_model", row)
    assert seen[-1] == ("model", row, row, "view")
    w.page = "All"
    send(w, "delete_item", {"name": "e2"})
    assert seen[-1] == ("delete", {"name": "e2"}, "All") and w.item == row
    send(w, "go_back", "DataSets")
    assert seen[-1] == ("back", "DataSets", "DataSets")
    w.vue_go_back()
    assert seen[-1] == ("back", None, None)
    assert "page === 'All'" in w.template and "v-else" in w.template


def test_registry_widget_without_a_handler_changes_the_view_then_fails():
    w = registry.RegistryWidget()
    with pytest.raises(TypeError):
        w.vue_view_detail({"name": "d"})
    assert (w.item, w.page) == ({"name": "d"}, "view")
    with pytest.raises(TypeError):
        w.vue_link_data({"name": "l"})


def test_panel_container():
    w = container.PanelContainerWidget()
    assert (w.title, w.navigator_height, w.show_dataset_selection, w.menus, w.settings) == (
        "Panel", "600px", True, [], [])
    assert (w.active_menu, w.status, w.selected_dataset) == (0, "init", None)
    assert w.handle_switch_tab is None and w.handle_select_dataset_func is None
    got = []
    w.handle_switch_tab = got.append
    w.handle_select_dataset_func = got.append
    send(w, "click_menu", 1)
    send(w, "select_dataset", "raw")
    w.vue_select_dataset()
    assert got == [1, "raw", None]
    for fragment in ['v-if="menus.length"', 'v-if="show_dataset_selection"', 'v-if="settings.length"',
                     "<v-list-item-title>title</v-list-item-title>", "mdi-check", ":widget=\"right_widget\""]:
        assert fragment in w.template
    import ipywidgets
    logo = ipywidgets.HTML("logo")
    w.logo_widget = logo
    assert w.get_state("logo_widget")["logo_widget"] == "IPY_MODEL_" + logo.model_id


EXPORTED = ["QuorvelNumberField", "QuorvelRangeSlider", "QuorvelChipSelect", "QuorvelMultiSelect",
            "QuorvelSimpleTable", "QuorvelRegisterTable", "QuorvelRowSelectableTable", "QuorvelRegisteredTable",
            "QuorvelDatasetTable", "QuorvelSelectDatasetTable", "RegistryWidget", "QuorvelFileInput",
            "DataProcessWidget", "QuorvelRegisterDataTable", "QuorvelRegisteredDataTable"]


def test_package_index_binds_the_live_rows():
    live = package._module_in_build("quorvel.dashboard.custom_widgets.process")
    expected = [n for n in EXPORTED if live or n != "DataProcessWidget"]
    assert package.__all__ == expected
    namespace = {}
    exec("from quorvel.dashboard.custom_widgets import *", namespace)
    assert sorted(k for k in namespace if k != "__builtins__") == sorted(expected)
    assert "PanelContainerWidget" not in namespace
    assert package.QuorvelSimpleTable is table.QuorvelSimpleTable
