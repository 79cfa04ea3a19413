"""The mixture of experts' charts: what each function asks of the chart
builders and setters (through recording doubles), and the rendered
documents of the real builders."""

import numpy as np
import pytest
import vistrel

from quorvel.models.directrs import icl_moe_visualize as iviz


def setter_calls(fig):
    """The setters in call order, each with its one keyword's value."""
    calls = []
    for name, kw in fig.calls:
        assert len(kw) == 1
        calls.append((name, next(iter(kw.values()))))
    return calls


def neighbor_record(k, d, seed=0):
    rng = np.random.default_rng(seed)
    weights = rng.random(k)
    return {"query_z": rng.normal(size=d), "neighbor_z": rng.normal(size=(k, d)), "neighbor_y": rng.normal(size=k),
            "neighbor_weights": weights / weights.sum(), "neighbor_indices": rng.permutation(100)[:k],
            "prediction": 0.5, "feature_names": [f"f{j}" for j in range(d)]}


def test_local_explanation_orders_by_absolute_effect(recorded):
    record = {"contributions": np.array([[9.0, 9.0, 9.0]] * 3 + [[0.2, -0.5, 0.1]]),
              "feature_names": ["a", "b", "c"], "prediction": np.array([0.0, 0.0, 0.0, 0.5]),
              "intercept": np.zeros(4)}
    fig = iviz.viz_local_explanation(record, 3)["figure"]
    assert fig.builder == "barstemplot" and set(fig.kwargs) == {"x", "y"}
    assert fig.kwargs["x"].tolist() == ["b", "a", "c"] and fig.kwargs["x"].dtype.kind == "U"
    np.testing.assert_array_equal(fig.kwargs["y"], [-0.5, 0.2, 0.1])
    assert setter_calls(fig) == [("set_title", "ICL-MoE Local Explanation (sample 3, pred=0.500)"),
                                 ("set_tooltip", 4)]
    # a negative index counts from the last row; one past the rows is refused by the array
    assert iviz.viz_local_explanation(record, -1)["figure"].kwargs["x"].tolist() == ["b", "a", "c"]
    with pytest.raises(IndexError):
        iviz.viz_local_explanation(record, 4)


def test_global_importance_least_first(recorded):
    record = {"importance": np.array([0.2, 0.5, 0.1]), "importance_raw": None, "feature_names": ["a", "b", "c"],
              "mode": "contrib_abs"}
    fig = iviz.viz_importance_global(record)["figure"]
    assert fig.builder == "barplot" and fig.kwargs["orient"] == "horizontal" and set(fig.kwargs) == {"x", "y", "orient"}
    assert fig.kwargs["x"].tolist() == ["c", "a", "b"]
    np.testing.assert_array_equal(fig.kwargs["y"], [0.1, 0.2, 0.5])
    assert setter_calls(fig) == [("set_title", "ICL-MoE Feature Importance (mode=contrib_abs)"),
                                 ("set_xaxis", "Importance"), ("set_yaxis", "Feature"), ("set_tooltip", 4)]


@pytest.mark.parametrize("k, bars", [(50, 20), (7, 7), (1, 1)])
def test_neighbor_weight_bars_heaviest_first(recorded, k, bars):
    record = neighbor_record(k, 3)
    out = iviz.viz_neighbor_analysis(record)
    assert list(out) == ["weight_bar", "neighbor_scatter"]
    fig = out["weight_bar"]["figure"]
    order = np.argsort(record["neighbor_weights"])[::-1][:bars]
    assert fig.builder == "barplot" and fig.kwargs["orient"] == "horizontal"
    # labelled by position in the record's arrays, not by training row
    assert fig.kwargs["x"].tolist() == [f"n{i}" for i in order]
    np.testing.assert_array_equal(fig.kwargs["y"], record["neighbor_weights"][order])
    assert np.all(np.diff(fig.kwargs["y"]) <= 0)
    assert setter_calls(fig) == [("set_title", "Neighbor Weights (pred=0.500)"), ("set_xaxis", "Weight"),
                                 ("set_yaxis", "Neighbor"), ("set_tooltip", 4)]


@pytest.mark.parametrize("k, d", [(6, 4), (1, 2), (5, 2)])
def test_neighbor_scatter_on_principal_axes(recorded, k, d):
    record = neighbor_record(k, d)
    fig = iviz.viz_neighbor_analysis(record)["neighbor_scatter"]["figure"]
    assert fig.builder == "scatterplot" and set(fig.kwargs) == {"x", "y", "samples_color"}
    # k points, not k + 1: the query shapes the axes but is not drawn
    assert len(fig.kwargs["x"]) == len(fig.kwargs["y"]) == k
    assert fig.kwargs["samples_color"] is record["neighbor_y"]
    rows = np.vstack([record["query_z"], record["neighbor_z"]])
    centred = rows - rows.mean(axis=0)
    axes = np.linalg.svd(centred, full_matrices=False)[2][:2]
    projected = centred @ axes.T
    np.testing.assert_allclose(np.column_stack([fig.kwargs["x"], fig.kwargs["y"]]), projected[1:], atol=1e-12)
    # the neighbours' distances among themselves survive the projection when d = 2
    if d == 2:
        drawn = np.column_stack([fig.kwargs["x"], fig.kwargs["y"]])
        np.testing.assert_allclose(np.linalg.norm(drawn - drawn[0], axis=1),
                                   np.linalg.norm(record["neighbor_z"] - record["neighbor_z"][0], axis=1))
    assert setter_calls(fig) == [("set_title", "Neighbors in z-space (PCA 2D)"), ("set_xaxis", "PC1"),
                                 ("set_yaxis", "PC2"), ("set_tooltip", 3)]


def test_neighbor_scatter_of_one_embedding_column(recorded):
    record = neighbor_record(4, 1)
    fig = iviz.viz_neighbor_analysis(record)["neighbor_scatter"]["figure"]
    np.testing.assert_array_equal(fig.kwargs["x"], record["neighbor_z"][:, 0])
    assert fig.kwargs["y"] is record["neighbor_y"] and fig.kwargs["samples_color"] is record["neighbor_weights"]
    assert setter_calls(fig) == [("set_title", "Neighbors in z-space"), ("set_xaxis", "z"), ("set_yaxis", "y"),
                                 ("set_tooltip", 3)]


def test_a_failing_scatter_loses_the_weight_chart(recorded, monkeypatch):
    def broken(**kwargs):
        raise RuntimeError("scatter failed")

    monkeypatch.setattr(vistrel, "scatterplot", broken)
    with pytest.raises(RuntimeError, match="scatter failed"):
        iviz.viz_neighbor_analysis(neighbor_record(3, 2))
    with pytest.raises(KeyError, match="neighbor_z"):
        iviz.viz_neighbor_analysis({k: v for k, v in neighbor_record(3, 2).items() if k != "neighbor_z"})


def test_leaf_gating_routed_leaf_first(recorded):
    weights = np.zeros(8)
    weights[5] = 1.0
    record = {"leaf_weights": weights, "leaf_predictions": np.arange(8.0), "leaf_covers": np.ones(8),
              "active_leaf": 5, "tree_index": 2, "prediction": -1.25, "feature_names": ["a"]}
    fig = iviz.viz_leaf_gating(record)["figure"]
    labels = fig.kwargs["x"].tolist()
    assert labels[0] == "leaf_5" and sorted(labels) == sorted(f"leaf_{i}" for i in range(8))
    np.testing.assert_array_equal(fig.kwargs["y"], [1.0] + [0.0] * 7)
    assert fig.kwargs["orient"] == "horizontal"
    assert setter_calls(fig) == [("set_title", "Leaf Gating Weights (tree 2, tree_pred=-1.250)"),
                                 ("set_xaxis", "Gating Weight"), ("set_yaxis", "Leaf"), ("set_tooltip", 4)]


def test_real_builders_render_every_chart():
    local = iviz.viz_local_explanation({"contributions": np.array([[0.3, -1.0]]), "feature_names": ["a", "b"],
                                        "prediction": np.array([2.0])})
    assert local["title"]["text"] == "ICL-MoE Local Explanation (sample 0, pred=2.000)"
    importance = iviz.viz_importance_global({"importance": np.array([0.7, 0.3]), "feature_names": ["a", "b"],
                                             "mode": "contrib_rms"})
    assert importance["yAxis"][0]["name"] == "Feature"
    for d in (1, 3):
        charts = iviz.viz_neighbor_analysis(neighbor_record(5, d))
        assert charts["weight_bar"]["title"]["text"] == "Neighbor Weights (pred=0.500)"
        assert charts["neighbor_scatter"]["tooltip"]["precision"] == 3
    gating = iviz.viz_leaf_gating({"leaf_weights": np.array([0.0, 1.0]), "tree_index": 0, "prediction": 0.25})
    assert gating["title"]["text"] == "Leaf Gating Weights (tree 0, tree_pred=0.250)"
