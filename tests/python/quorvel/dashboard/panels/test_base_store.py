"""BasePanel's selectors and registration on a real workspace over a
temporary SQLite tracking store: linked raw and processed sets (split and
unsplit), the first matching model version, model names holding "-", and
the first free result version after a deletion."""
import time

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import Ridge

from quorvel.dashboard.experiment import Experiment
from quorvel.dashboard.panels import base, component
from quorvel.dashboard.panels.base import BasePanel
from quorvel.data.local_dataset import LocalDataSet
from quorvel.models.local_model_zoo import LocalModelZoo
from quorvel.models.wrappers.sklearn import QvSKLearnRegressor
from quorvel.utils.results import ValidationResult


@pytest.fixture(autouse=True)
def screen(monkeypatch):
    monkeypatch.setattr(base, "get_screen_size", lambda: {"height": 800, "width": 1000})
    monkeypatch.setattr(base, "apply_css", lambda: None)


def own_data(name, split):
    rng = np.random.default_rng(3)
    ds = LocalDataSet(name=name)
    frame = pd.DataFrame({"a": rng.normal(size=30), "b": rng.normal(size=30)})
    frame["y"] = frame.a * 2 - frame.b
    ds.load_dataframe(frame)
    if split:
        ds.set_random_split(test_ratio=0.3)
    ds.register(name=name)
    return ds


@pytest.fixture(scope="module")
def workspace(workspace_store):
    """A workspace linked to a demonstration set (raw), an unsplit processed
    set and, registered last, a split one with a model registered twice."""
    ws = Experiment("panels-ws")
    ws.data_load("Demo-BikeShare")
    time.sleep(1.1)  # the store keeps update times in whole seconds
    unsplit = "Demo-BikeShare_md_" + ws.name
    split = "Other-set_md_" + ws.name
    own_data(unsplit, split=False)
    ws.link_dataset(unsplit, md=True)
    time.sleep(1.1)
    data = own_data(split, split=True)
    ws.link_dataset(split, md=True)
    zoo = LocalModelZoo(data, experiment_name=split + ":" + ws.name)
    model = QvSKLearnRegressor(Ridge()).fit(data.train_x, data.train_y)
    zoo.add_model(model, name="ridge-a-1")
    ws.register_model("ridge-a-1", modelzoo=zoo)
    ws.register_model("ridge-a-1", modelzoo=zoo)
    return ws, split, unsplit


class Panel(BasePanel):
    def __init__(self, experiment, **kwargs):
        super().__init__(experiment, **kwargs)
        self.switch_dict = {"t": {"display_name": "Tab", "icon": "mdi-grid", "panel_func": lambda: None,
                                  "update_func": None, "output_area": [], "latest_result": None}}


def test_dataset_selector_on_the_store(workspace):
    ws, split, unsplit = workspace
    panel = Panel(ws)
    panel.get_dataset_select()
    assert panel.dataset_list == [split, unsplit, "Demo-BikeShare"] and ws.ds.name == split
    assert panel.dataset_select.items == [split, unsplit, "Raw"]
    assert [panel.get_registered_data_name(x) for x in panel.dataset_select.items] == [split, unsplit,
                                                                                      "Demo-BikeShare"]
    assert panel.get_registered_data_name("Demo-BikeShare_md") == unsplit
    assert panel.get_registered_data_name("Other-set_md") == "Other-set_md"  # no raw set of that name
    panel.get_dataset_select(splitted=True)
    assert panel.dataset_list == [split]
    assert panel.get_data_select().items == ["main", "train", "test"]
    only_unsplit = Panel(ws, data_select_disable=True)
    only_unsplit.get_dataset_select()
    assert only_unsplit.dataset_list == [unsplit, "Demo-BikeShare"] and only_unsplit.dataset_select.disabled
    assert ws.ds.name == unsplit and panel.get_data_select().items == ["main"]  # one data set object, reloaded
    with pytest.raises(Exception, match="^Cannot find registered dataset"):
        panel.load_experiment_data("no-such-set")


def test_model_selector_on_the_store(workspace):
    ws, split, _ = workspace
    panel = Panel(ws)
    panel.get_dataset_select()
    panel.get_model_select(split)
    assert panel.model_list == ["ridge-a-1"]
    listed = panel.model_zoo.list_registered_models(name="ridge-a-1")
    assert panel.related_models == {"ridge-a-1": int(listed.Version.iloc[0])}
    assert [m.name for m in panel.models] == ["ridge-a-1"]
    assert panel.get_loading_error(model_selected=["ridge-a-1"]) == []
    panel.get_model_select("Demo-BikeShare")  # no model was trained on it
    assert panel.model_list == [] and [a.children[0] for a in panel.get_loading_error()] == [
        "No related model is registered"]


def test_registration_after_a_deleted_version(workspace):
    ws, split, _ = workspace
    panel = Panel(ws)
    panel.get_dataset_select()
    dialog = component.register_btn_popup(ws.name, panel.register_test_general)
    panel.panel_template(panel.navigator("P", custom_widgets=[component.custom_widgets_container([dialog])]))

    def result(model):
        return ValidationResult(key="diagnose_accuracy_table", data=split, model=model, inputs={"dataset": "test"},
                                value={"MSE": 0.5}, options=None, table=pd.DataFrame({"MSE": [0.5]}))

    for model in ["m1", "m2", "m3"]:
        panel.switch_dict["t"]["latest_result"] = result(model)
        panel.register_test_general()
    listing = ws.fs.list_registered_tests()
    assert sorted(listing.Name) == ["Tab-Result", "Tab-Result-v2", "Tab-Result-v3"]
    ws.delete_testsuite("Tab-Result-v2", listing[listing.Name == "Tab-Result-v2"].Id.iloc[0])
    panel.switch_dict["t"]["latest_result"] = result("m4")
    panel.register_test_general()
    assert sorted(ws.fs.list_registered_tests().Name) == ["Tab-Result", "Tab-Result-v2", "Tab-Result-v3"]
    assert dialog.children[0].children[-1].children[-1].v_model is True
