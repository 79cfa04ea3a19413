"""The global effects test: the forms of features, the grids, the tables and the charts of one or many effects."""
import numpy as np
import pandas as pd
import pytest

from quorvel.exceptions import InvalidArgument

GRID = 7


def test_without_features_every_main_effect_in_column_order(doubles, interpreter, data):
    result = interpreter.run_effects(grid_size=GRID)
    assert result.key == "interpret_effect" and result.data == "toy" and result.model == "fx"
    assert result.inputs == {"features": None, "dataset": "test", "grid_size": GRID}
    assert list(result.value) == list(result.table) == list(result.options) == ["a", "b", "c", "d"]
    assert all("chart_id" in o for o in result.options.values())
    X = data.splits["test"][0]
    assert np.allclose(result.value["a"]["Value"], np.linspace(X[:, 0].min(), X[:, 0].max(), GRID))
    assert np.array_equal(result.value["c"]["Value"], doubles.CODES)          # one point per category, grid_size aside


def test_the_default_grid_has_200_points(interpreter):
    assert len(interpreter.run_effects("a").value["Value"]) == 200


@pytest.mark.parametrize("features", ["b", ("b",), ("b", "b")])
def test_one_main_effect_forms(doubles, interpreter, data, model, features):
    result = interpreter.run_effects(features, grid_size=GRID)
    assert result.inputs["features"] is features and "chart_id" in result.options
    grid = result.value["Value"]
    X = data.splits["test"][0]
    assert np.allclose(grid, np.linspace(X[:, 1].min(), X[:, 1].max(), GRID))
    assert np.allclose(result.value["Effect"], grid ** 2) and model.calls[-1] == 1   # fidx as an int
    assert result.value["Details"] is model.quorvel_effects_["main_effect"]
    assert list(result.table.columns) == ["Value", "Effect"] and len(result.table) == GRID
    share = interpreter.calculate_ei(X)[1][1]
    assert doubles.title(result.options) == "b (%0.1f %%)" % (100 * share)


def test_one_name_tuples_give_the_batch_layout_first_occurrence_kept(interpreter):
    assert list(interpreter.run_effects((("b",),), grid_size=GRID).options) == ["b"]
    result = interpreter.run_effects((("b",), ("a",), ("b",)), grid_size=GRID)
    assert list(result.value) == ["b", "a"] and result.inputs["features"] == (("b",), ("a",), ("b",))


def test_a_pair_is_ordered_by_column_and_evaluated_on_its_mesh(doubles, interpreter, data, model, record):
    calls = record("heatmapplot", "heatmap")
    result = interpreter.run_effects(("b", "a"), grid_size=GRID)
    X = data.splits["test"][0]
    x_grid, y_grid = result.value["Value"]
    assert np.allclose(x_grid, np.linspace(X[:, 0].min(), X[:, 0].max(), GRID))
    assert np.allclose(result.value["Effect"], np.outer(x_grid, y_grid)) and model.calls[-1] == [0, 1]
    table = result.table
    assert table.index.name == "a" and table.columns.name == "b" and table.index[0] == x_grid.min()
    assert table.columns[0] == y_grid.min() and np.array_equal(table.to_numpy(), result.value["Effect"])
    assert calls[0]["extent"] == [x_grid.min(), x_grid.max(), y_grid.min(), y_grid.max()]
    o = result.options
    assert doubles.title(o).startswith("a & b (") and o["xAxis"][0]["name"] == "a" and o["yAxis"][0]["name"] == "b"
    assert result.value["Details"] is model.quorvel_effects_["interaction"]


def test_a_pair_with_a_category_labels_its_axes_by_the_values(doubles, interpreter, record):
    """Evenly spaced labels from the extent would name the categories 0, 2.5, 5; they are 0, 1, 5."""
    calls = record("heatmapplot", "heatmap")
    result = interpreter.run_effects(("c", "b"), grid_size=GRID)
    x_grid, y_grid = result.value["Value"]
    assert np.array_equal(y_grid, doubles.CODES) and result.value["Effect"].shape == (GRID, 3)
    assert np.allclose(result.value["Effect"], np.outer(x_grid, y_grid))
    assert "extent" not in calls[0] and calls[0]["col_names"] == [0.0, 1.0, 5.0]
    assert len(calls[0]["row_names"]) == GRID
    assert result.options["yAxis"][0]["data"] == [0.0, 1.0, 5.0]


@pytest.mark.parametrize("features, shape", [("d", (GRID,)), (("a", "d"), (GRID, GRID)), (("a", "c"), (GRID, 3))])
def test_an_absent_effect_draws_zeros(doubles, interpreter, model, features, shape):
    model.calls.clear()
    result = interpreter.run_effects(features, grid_size=GRID)
    assert result.value["Effect"].shape == shape and not result.value["Effect"].any()
    assert doubles.title(result.options).endswith("(0.0 %)")
    assert len(model.calls) == 5                        # calculate_ei's five effects; nothing for the drawing


def test_an_interaction_keyed_in_the_other_order_counts_as_absent(interpreter, model):
    model.quorvel_effects_["interaction"] = {"b & a": {"fidx": [0, 1]}}
    assert not interpreter.run_effects(("a", "b"), grid_size=GRID).value["Effect"].any()


@pytest.mark.parametrize("grid_size, column, expected", [(1, 0, "min"), (4, 3, "constant")])
def test_grid_ends(data, model, grid_size, column, expected):
    from quorvel.testsuite.interpret.fanova.base import InterpretFANOVA
    X = data.splits["test"][0].copy()
    X[:, 3] = 2.5
    data.splits["test"] = (X, data.splits["test"][1], None)
    grid = InterpretFANOVA(dataset=data, model=model).run_effects(data.feature_names[column],
                                                                  grid_size=grid_size).value["Value"]
    assert len(grid) == grid_size and np.all(grid == X[:, column].min())


def test_categories_are_drawn_as_bars_labelled_by_their_values(doubles, interpreter, record):
    calls = record("barplot", "barplot")
    result = interpreter.run_effects("c", grid_size=GRID)
    assert list(calls[0]["x"]) == ["0.0", "1.0", "5.0"]
    assert np.array_equal(result.value["Effect"], np.where(doubles.CODES == 5.0, 1.0, -0.5))


def test_the_split_is_read(interpreter, data):
    X = data.splits["train"][0]
    grid = interpreter.run_effects("a", dataset="train", grid_size=GRID).value["Value"]
    assert grid[0] == X[:, 0].min() and grid[-1] == X[:, 0].max()
    with pytest.raises(TypeError):                      # the landed accessor returns None for an unknown split
        interpreter.run_effects("a", dataset="nowhere")


@pytest.mark.parametrize("features, message", [
    ("zz", "Feature 'zz' is not in the provided feature_names list."),
    (("a", "b", "c"), "features tuple must contain 1 or 2 elements."),
    (3, "features must be a string, tuple, or None."),
    ((), "names no effect"),
    (("a", ("b",)), "names no effect"),
])
def test_bad_features(interpreter, features, message):
    with pytest.raises(InvalidArgument, match=message.replace("(", r"\(").replace(".", r"\.")):
        interpreter.run_effects(features)


def test_a_feature_without_a_grid_type_is_refused(data, model):
    from quorvel.testsuite.interpret.fanova.base import InterpretFANOVA
    data.feature_types[3] = "date"
    with pytest.raises(InvalidArgument, match="Feature 'd' is of type date"):
        InterpretFANOVA(dataset=data, model=model).run_effects("d")


def test_text_categories_reach_the_model_as_text(doubles, data):
    from quorvel.testsuite.interpret.fanova.base import InterpretFANOVA

    class TextModel:
        name = "t"
        quorvel_effects_ = {"main_effect": {"c": {"fidx": [1]}}}

        def predict_effect(self, fidx, X):
            return np.array([{"u": 1.0, "v": -1.0}[v] for v in np.asarray(X)[:, 1]])

    X = np.array([[0.5, "u"], [1.5, "v"], [2.0, "u"]], dtype=object)
    ds = doubles.Data({"test": (X, np.zeros(3), None)}, names=["x", "c"], types=["numerical", "categorical"])
    result = InterpretFANOVA(dataset=ds, model=TextModel()).run_effects("c")
    assert list(result.value["Value"]) == ["u", "v"] and list(result.value["Effect"]) == [1.0, -1.0]
    assert isinstance(result.table, pd.DataFrame)
