"""The post-processor's analysis charts: what each function asks of the
chart builders and setters (through recording doubles), and the rendered
documents of the real builders."""

import numpy as np
import pytest

from quorvel.models.directrs import visualize as dviz


def setters(fig):
    return dict((name, kw[next(iter(kw))]) for name, kw in fig.calls)


def stretch_record(d):
    rng = np.random.default_rng(0)
    return {
        "feature_names": [f"x{j}" for j in range(d)],
        "eigvals": np.arange(d, 0, -1, dtype=float),
        "diag": rng.random(d),
        "loadings": rng.random((d, d)),
        "G": rng.random((d, d)),
        "ignored": object(),
    }


@pytest.mark.parametrize("d, n_components", [(3, 3), (25, 10)])
def test_stretch_analysis_charts(recorded, d, n_components):
    record = stretch_record(d)
    out = dviz.viz_stretch_analysis(record)
    assert list(out) == ["eigenvalue_spectrum", "feature_activity", "feature_loadings", "g_matrix"]
    spectrum, activity, loadings, g = (doc["figure"] for doc in out.values())

    assert spectrum.builder == "barplot" and set(spectrum.kwargs) == {"x", "y"}
    assert list(spectrum.kwargs["x"]) == [f"PC{k}" for k in range(1, d + 1)]
    np.testing.assert_array_equal(spectrum.kwargs["y"], record["eigvals"])
    assert setters(spectrum) == {"set_title": "S' Eigenvalue Spectrum", "set_xaxis": "Component",
                                 "set_yaxis": "Eigenvalue", "set_tooltip": 4}

    order = np.argsort(record["diag"])[::-1]
    assert activity.kwargs["orient"] == "horizontal"
    assert list(activity.kwargs["x"]) == [record["feature_names"][i] for i in order]
    np.testing.assert_array_equal(activity.kwargs["y"], record["diag"][order])
    assert setters(activity) == {"set_title": "Per-Feature Stretch S'_jj",
                                 "set_xaxis": "S'_jj (feature geometric activity)", "set_yaxis": "Feature",
                                 "set_tooltip": 4}

    assert loadings.kwargs["data"].shape == (d, n_components)
    np.testing.assert_array_equal(loadings.kwargs["data"], record["loadings"][:, :n_components])
    assert list(loadings.kwargs["col_names"]) == [f"PC{k}" for k in range(1, n_components + 1)]
    assert loadings.kwargs["show_label"] is False
    assert setters(loadings) == {"set_title": "Feature Loadings (Eigenvectors × Eigenvalues)", "set_tooltip": 6}
    assert g.kwargs["data"] is record["G"]
    assert setters(g) == {"set_title": "G Matrix (Feature Coupling)", "set_tooltip": 6}


def test_local_explanation_puts_the_largest_effect_first(recorded):
    record = {"contributions": np.array([[0.0, 0.0, 0.0], [0.5, -2.0, 1.0], [0, 0, 0]]),
              "feature_names": ["a", "b", "c"], "prediction": np.array([0.0, 0.0, 1.23456])}
    record["prediction"][1] = 1.23456
    doc = dviz.viz_local_explanation(record, 1)
    fig = doc["figure"]
    assert fig.builder == "barstemplot" and set(fig.kwargs) == {"x", "y"}
    assert list(fig.kwargs["x"]) == ["b", "c", "a"]
    np.testing.assert_array_equal(fig.kwargs["y"], [-2.0, 1.0, 0.5])
    assert setters(fig) == {"set_title": "Local Explanation (sample 1, pred=1.235)", "set_tooltip": 4}
    with pytest.raises(IndexError):
        dviz.viz_local_explanation(record, 5)


def test_global_importance_least_first(recorded):
    fig = dviz.viz_importance_global(
        {"importance": np.array([0.5, 0.1, 0.4]), "feature_names": np.array(["a", "b", "c"]), "mode": "slope"}
    )["figure"]
    assert list(fig.kwargs["x"]) == ["b", "c", "a"] and fig.kwargs["orient"] == "horizontal"
    assert setters(fig) == {"set_title": "Feature Importance (mode=slope)", "set_xaxis": "Importance",
                            "set_yaxis": "Feature", "set_tooltip": 4}


@pytest.mark.parametrize(
    "shares, title",
    [
        ({"eta2_main": 0.8534, "eta2_int": 0.1, "rho": 0.25},
         "Main vs Excess Importance (η²_main=85.3%, η²_int=10.0%, ρ=0.25)"),
        ({}, "Main vs Excess Importance"),
        ({"eta2_main": None, "eta2_int": 0.1}, "Main vs Excess Importance"),
    ],
)
def test_main_interaction(recorded, shares, title):
    record = {"main": np.array([0.2, -0.1, 0.7]), "excess": np.array([-0.3, 0.4, 0.1]),
              "feature_names": ["a", "b", "c"], **shares}
    fig = dviz.viz_main_interaction(record)["figure"]
    assert list(fig.kwargs["x"]) == ["c", "a", "b"] * 2
    np.testing.assert_array_equal(fig.kwargs["y"], [0.7, 0.2, -0.1, 0.1, 0.0, 0.4])
    assert list(fig.kwargs["label"]) == ["Main effect"] * 3 + ["Excess (routing)"] * 3
    assert fig.kwargs["multiple"] == "dodge" and fig.kwargs["orient"] == "horizontal"
    assert setters(fig) == {"set_title": title, "set_xaxis": "Importance ((1/n)Σ f²)", "set_yaxis": "Feature",
                            "set_legend": True, "set_tooltip": 4}


def test_main_interaction_with_a_share_missing_raises(recorded):
    with pytest.raises(TypeError):
        dviz.viz_main_interaction({"main": [1.0], "excess": [0.0], "feature_names": ["a"], "eta2_main": 0.5})


@pytest.mark.parametrize("K", [1, 3])
def test_geometric_traces(recorded, K):
    d = 2
    record = {"feature_names": ["a", "b"], "T": [float(k) for k in range(K)], "E": [10.0 + k for k in range(K)],
              "A": np.eye(d), "W_cumulative": np.ones((d, d))}
    out = dviz.viz_geometric_traces(record)
    assert list(out) == ["spectrum", "adjacency", "cumulative_coupling"]
    spectrum, adjacency, cumulative = (doc["figure"] for doc in out.values())
    orders = [float(k) for k in range(1, K + 1)]
    np.testing.assert_array_equal(spectrum.kwargs["x"], orders * 2)
    np.testing.assert_array_equal(spectrum.kwargs["y"], record["T"] + record["E"])
    assert list(spectrum.kwargs["label"]) == ["T_k (trace)"] * K + ["E_k (Frobenius)"] * K
    assert spectrum.kwargs["symbol"] == "circle"
    assert setters(spectrum) == {"set_title": "Geometric Interaction Spectrum", "set_xaxis": "Coupling Order k",
                                 "set_yaxis": "Energy", "set_legend": True, "set_tooltip": 6}
    assert setters(adjacency) == {"set_title": "Interaction Adjacency A = |log(S')| - diag", "set_tooltip": 6}
    assert setters(cumulative) == {"set_title": "Cumulative Coupling Map W^(≤K)", "set_tooltip": 6}


def test_off_diagonal(recorded):
    assert dviz.viz_off_diagonal([]) is None and dviz.viz_off_diagonal(None) is None
    assert recorded == []
    fig = dviz.viz_off_diagonal([("a", "b", -0.5), ("c", 3, 0.25)])["figure"]
    assert list(fig.kwargs["x"]) == ["a × b", "c × 3"]
    assert list(fig.kwargs["y"]) == [-0.5, 0.25]
    assert setters(fig) == {"set_title": "Top Feature Interactions (G Off-Diagonal)",
                            "set_xaxis": "Coupling Strength |G_ij|", "set_yaxis": "Feature Pair", "set_tooltip": 6}


def test_real_builders_render_every_chart():
    stretch = dviz.viz_stretch_analysis(stretch_record(4))
    assert [doc["title"]["text"] for doc in stretch.values()][0] == "S' Eigenvalue Spectrum"
    local = dviz.viz_local_explanation(
        {"contributions": np.array([[0.3, -1.0]]), "feature_names": ["a", "b"], "prediction": np.array([2.0])})
    assert local["title"]["text"] == "Local Explanation (sample 0, pred=2.000)"
    main = dviz.viz_main_interaction({"main": np.array([0.2, 0.7]), "excess": np.array([-0.3, 0.4]),
                                      "feature_names": ["a", "b"]})
    assert [s["name"] for s in main["series"]] == ["Main effect", "Excess (routing)"]
    traces = dviz.viz_geometric_traces({"feature_names": ["a", "b"], "T": [1.0], "E": [2.0], "A": np.eye(2),
                                        "W_cumulative": np.eye(2)})
    assert traces["spectrum"]["tooltip"]["precision"] == 6
    pairs = dviz.viz_off_diagonal([("a", "b", -0.5)])
    assert pairs["yAxis"][0]["name"] == "Feature Pair"
