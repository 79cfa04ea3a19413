"""The test suite's interpret calls end to end, on real data sets with a
linear model and a decision tree."""
import numpy as np
import pandas as pd
import pytest

import quorvel
from quorvel.exceptions import ModelNotSupported
from quorvel.models.wrappers.builtin.decision_tree import QvDecisionTreeClassifier
from quorvel.models.wrappers.builtin.linear_model import QvElasticNet

NOT_SUPPORTED = "^Model does not support this function$"


def data_set(name, frame):
    ds = quorvel.DataSet(name)
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_random_split(test_ratio=0.25, random_state=0)
    return ds


@pytest.fixture(scope="module")
def frame():
    rng = np.random.default_rng(0)
    frame = pd.DataFrame({"x1": rng.normal(size=60), "x2": rng.normal(size=60),
                          "c": rng.choice(["u", "v", "w"], size=60)})
    frame["y"] = 2 * frame.x1 - frame.x2 + frame.c.map({"u": 0.0, "v": 1.5, "w": -1.0})
    return frame


def test_a_linear_model(store, frame):
    ds = data_set("suite-linear", frame)
    X, y, _ = ds.get_X_y_data("train")
    model = QvElasticNet(feature_names=ds.feature_names, feature_types=ds.feature_types, alpha=0.001)
    suite = quorvel.TestSuite(ds, model.fit(X, np.ravel(y)))
    coef = suite.interpret_coef(["x2", "x1"])  # the suite makes a list hashable
    assert coef.table.Name.tolist() == ["x1", "x2"] and suite.interpret_coef(["x2", "x1"]) is coef
    assert "interpret_glm_coef" in type(suite).interpret_coef.__doc__  # the coefficient table's own help
    local = suite.interpret_local_linear_fi(sample_index=1)
    assert local.key == "interpret_local_linear_fi" and local.table.Name.tolist() == ["x1", "x2", "c"]
    effects = suite.interpret_effects("x1")
    assert effects.inputs["grid_size"] == 200 and len(effects.value["Value"]) == 200
    assert suite.interpret_effects("c").value["Value"].tolist() == ["u", "v", "w"]
    assert suite.get_main_effects() == ["x1", "x2", "c"] and suite.get_interactions() == []
    assert suite.interpret_fi().key == "interpret_fi" and suite.interpret_local_fi().key == "interpret_fi_local"
    with pytest.raises(ModelNotSupported, match=NOT_SUPPORTED):
        suite.interpret_global_tree()


def test_a_decision_tree(store, frame):
    numbers = frame[["x1", "x2"]].assign(y=(frame.y > 0).astype(int))
    ds = data_set("suite-tree", numbers)
    X, y, _ = ds.get_X_y_data("train")
    model = QvDecisionTreeClassifier(max_depth=2, random_state=0).fit(X, np.ravel(y))
    suite = quorvel.TestSuite(ds, model)
    whole = suite.interpret_global_tree()
    assert (whole.key, whole.data) == ("interpret_tree_global", "suite-tree") and suite.interpret_global_tree() is whole
    path = suite.interpret_local_tree(sample_index=-1)
    assert path.inputs == {"dataset": "test", "sample_index": -1}
    assert "interpret_tree_local" in type(suite).interpret_local_tree.__doc__
    for call in (suite.interpret_effects, suite.get_main_effects, suite.interpret_coef):
        for _ in range(2):
            with pytest.raises(ModelNotSupported, match=NOT_SUPPORTED):
                call()


def test_a_relu_network(store, frame):
    from quorvel.models.reludnn.api import QvReLUDNNRegressor

    ds = data_set("suite-relu", frame[["x1", "x2", "y"]])
    X, y, _ = ds.get_X_y_data("train")
    model = QvReLUDNNRegressor(hidden_layer_sizes=(4,), max_epochs=3, batch_size=16).fit(X, np.ravel(y))
    suite = quorvel.TestSuite(ds, model)
    summary = suite.interpret_llm_summary()
    assert summary.key == "llm_summary" and summary.table["Count"].sum() == len(ds.get_X_y_data("test")[0])
    assert suite.interpret_fi().key == "interpret_fi"
    local = suite.interpret_local_linear_fi(sample_index=0)
    assert local.key == "interpret_local_linear_fi"
    pc = suite.interpret_llm_pc(dataset="train")
    assert list(pc.value) == ["Names", "Bias & Weights", "STD_DEV", "Importance"]
    assert suite.interpret_llm_profile("x1").key == "llm_profile"
    assert suite.interpret_llm_violin().value["feature_names"] == ["x1", "x2"]
    with pytest.raises(ModelNotSupported, match=NOT_SUPPORTED):
        suite.interpret_global_tree()


def test_a_mixture_of_experts(store, frame):
    from quorvel.models.moe.api import QvMoERegressor

    ds = data_set("suite-moe", frame[["x1", "x2", "y"]])
    X, y, _ = ds.get_X_y_data("train")
    model = QvMoERegressor(n_clusters=2, calibration=False, n_estimators=5, max_depth=2, n_jobs=1)
    suite = quorvel.TestSuite(ds, model.fit(X, np.ravel(y)))
    fi = suite.interpret_fi()
    assert fi.key == "interpret_fi" and list(fi.value) == list(model.estimators_)
    weights = suite.interpret_local_moe_weights(sample_index=1)
    assert np.isclose(weights.value["weight"].sum(), 1.0)
    clusters = suite.interpret_moe_cluster_analysis()
    assert list(clusters.table.columns) == ["MSE", "Size"] and clusters.table["Size"].sum() == 15
    average = suite.interpret_effects_moe_average("x1", grid_size=5)
    assert len(average.value["Effect"]) == 5
    effects = suite.interpret_effects("x1")
    assert list(effects.options)[-1] == "all"
