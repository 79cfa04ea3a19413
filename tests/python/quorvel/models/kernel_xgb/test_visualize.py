"""The leaf-kernel charts: which builder each figure uses with which points, titles and axis names,
the figure keys, the neighbour labels and sizes, and one real rendering per function."""
import types

import numpy as np
import pandas as pd
import pytest

from quorvel.models.kernel_xgb import visualize


class Recorder:
    """Builders that record their arguments and return figures that record their setters."""

    def __init__(self):
        self.figures = []

    def __getattr__(self, builder):
        def build(**kwargs):
            figure = types.SimpleNamespace(builder=builder, args=kwargs, settings=[])
            for setter in ("set_title", "set_xaxis", "set_yaxis", "set_tooltip"):
                setattr(figure, setter, lambda _s=setter, _f=figure, **kw: _f.settings.append((_s, kw)))
            figure.render = lambda _f=figure: _f
            self.figures.append(figure)
            return figure
        return build


@pytest.fixture
def mc(monkeypatch):
    recorder = Recorder()
    monkeypatch.setattr(visualize, "mc", recorder)
    return recorder


def ledger(k=25, n=3):
    rng = np.random.RandomState(1)
    w = rng.dirichlet(np.ones(k), size=n)
    out = {"topk_idx": np.tile(np.arange(100, 100 + k), (n, 1)), "topk_weights": w, "topk_K": w * 2,
           "topk_y": w * 3, "topk_fhat": w * 4}
    for i, name in enumerate(["neff", "delta_y", "delta_q", "G_q", "delta_K", "C_cal"]):
        out[name] = np.arange(n) + 10.0 * i
    return out


def neighbour_record():
    return {"sample_index": 7, "neighbor_idx": np.array([5, 17, 2]), "neighbor_weights": np.array([0.0, 1.0, 0.5]),
            "neighbor_K": np.array([0.1, 0.9, 0.5]), "neighbor_y": np.array([1.0, 2.0, 3.0]),
            "neighbor_fhat": np.zeros(3)}


def weakness_record(with_names):
    js = pd.DataFrame({"feature_index": [4, 0], "js": [0.6, 0.2]})
    if with_names:
        js["feature"] = ["b", 3]
    return {"cluster_table": pd.DataFrame({"cluster": [2, 0], "W_g": [1.5, 0.5]}), "weak_cluster": 2, "js_table": js}


def titles(fig):
    return [kw for _, kw in fig.settings]


LOCAL_TITLE = "Top-20 neighbor weights w_i(x)"
CASES = {
    "local": (lambda: visualize.viz_local_evidence(ledger(), sample_index=2.0),
              {"weight_bar": ("barplot", LOCAL_TITLE, "Training index", "w_i(x)"),
               "neighbor_scatter": ("scatterplot", "Neighbor labels vs. kernel similarity", "K(x, x_i)",
                                    "y_i (label)"),
               "neighbor_fhat_scatter": ("scatterplot", "Neighbor f_M(x_i) vs. kernel similarity", "K(x, x_i)",
                                         "f_M(x_i)")}),
    "neighbours": (lambda: visualize.viz_neighbor_analysis(neighbour_record()),
                   {"weight_bar": ("barplot", "Top-20 neighbor weights for query #7", "Training index", "w_i(x)"),
                    "neighbor_scatter": ("scatterplot", "Neighbor labels vs. kernel similarity", "K(x, x_i)",
                                         "y_i")}),
    "importance": (lambda: visualize.viz_importance_global({"feature_names": ["a", "b", "c"],
                                                            "importance": np.array([0.5, 0.1, 0.4])}),
                   {None: ("barplot", "Kernel-weighted feature importance", "Importance (normalized)", "Feature")}),
    "heads": (lambda: visualize.viz_head_diagnostics({"head_errors": {"exact_gbdt": 0.3, "krr": float("nan"),
                                                                      "gnw_leaf": 0.1}}),
              {None: ("barplot", "Validation error per head (lower is better)", "Validation error", "Head")}),
    "weakness": (lambda: visualize.viz_weakness(weakness_record(False)),
                 {"weakness": ("barplot", "Per-cluster weakness score W_g", "Cluster", "W_g"),
                  "js_profile": ("barplot", "Jensen-Shannon profile of weak cluster c2", "JS divergence",
                                 "Feature")}),
    "comparison": (lambda: visualize.viz_head_comparison_predictions(np.arange(5.0), {"krr": np.zeros(5)}),
                   {"krr": ("scatterplot", "True vs. predicted (krr)", "Predicted", "True")}),
}


@pytest.mark.parametrize("case", CASES)
def test_keys_builders_titles_and_axis_names(mc, case):
    call, expected = CASES[case]
    out = call()
    assert list(out) == list(expected)
    for key, (builder, title, x_name, y_name) in expected.items():
        fig = out[key]
        assert fig.builder == builder
        assert titles(fig) == [{"text": title}, {"axis_name": x_name}, {"axis_name": y_name}, {"precision": 4}]


def test_neighbour_points_sizes_and_labels(mc):
    out = visualize.viz_neighbor_analysis(neighbour_record())
    bar, scatter = out["weight_bar"].args, out["neighbor_scatter"].args
    assert bar["x"] == ["n17", "n2", "n5"] and bar["y"].tolist() == [1.0, 0.5, 0.0]
    assert scatter["symbol_size"] == [205, 105, 5] and scatter["x"].tolist() == [0.9, 0.5, 0.1]
    assert scatter["y"].tolist() == [2.0, 3.0, 1.0]
    record = ledger(k=25)
    local = visualize.viz_local_evidence(record, sample_index=-1)
    w = record["topk_weights"][2]
    order = np.argsort(-w)
    assert local["weight_bar"].args["x"] == [f"n{100 + i}" for i in order[:20]]
    assert local["weight_bar"].args["y"].tolist() == w[order[:20]].tolist()
    scatter = local["neighbor_fhat_scatter"].args
    assert len(scatter["x"]) == 25 and scatter["y"].tolist() == (4 * w[order]).tolist()
    assert scatter["symbol_size"] == [int(200 * v + 5) for v in w[order]]


def test_ascending_bars_and_weakness_labels(mc):
    imp = visualize.viz_importance_global({"feature_names": ["a", "b", "c"], "importance": np.array([0.5, 0.1, 0.4])})
    assert imp[None].args["x"].tolist() == ["b", "c", "a"] and imp[None].args["y"].tolist() == [0.1, 0.4, 0.5]
    assert imp[None].args["orient"] == "horizontal"
    heads = visualize.viz_head_diagnostics({"head_errors": {"exact_gbdt": 0.3, "krr": float("nan"), "gnw_leaf": 0.1}})
    assert heads[None].args["x"].tolist() == ["gnw_leaf", "exact_gbdt", "krr"]
    plain = visualize.viz_weakness(weakness_record(False))
    assert plain["weakness"].args["x"] == ["c2", "c0"] and plain["weakness"].args["y"].tolist() == [1.5, 0.5]
    assert plain["js_profile"].args["x"] == ["x4", "x0"] and plain["js_profile"].args["orient"] == "horizontal"
    named = visualize.viz_weakness(weakness_record(True))
    assert named["js_profile"].args["x"] == ["b", "3"] and named["js_profile"].args["y"].tolist() == [0.6, 0.2]


def test_evidence_histograms_skip_empty_diagnostics(mc):
    record = ledger()
    out = visualize.viz_evidence_diagnostics(record)
    assert list(out) == ["neff", "delta_y", "delta_q", "G_q", "delta_K", "C_cal"]
    assert out["G_q"].args["bins"] == 30 and out["G_q"].args["x"].tolist() == [30.0, 31.0, 32.0]
    assert titles(out["delta_K"]) == [{"text": "Delta_K (kernel radius)"}, {"axis_name": "Delta_K (kernel radius)"},
                                      {"axis_name": "Count"}]
    record["delta_K"] = np.array([])
    assert "delta_K" not in visualize.viz_evidence_diagnostics(record)
    assert visualize.viz_evidence_diagnostics({k: [] for k in record}) == {}


@pytest.mark.parametrize("n, sample_size, drawn", [(400, 400, False), (401, 400, True), (450, None, False),
                                                   (450, 0, False)])
def test_one_seeded_selection_for_every_head(mc, n, sample_size, drawn):
    y = np.arange(float(n))
    out = visualize.viz_head_comparison_predictions(y, {"a": y * 2, "b": y * 3}, sample_size=sample_size)
    rows = np.random.RandomState(0).choice(n, size=sample_size, replace=False) if drawn else np.arange(n)
    assert out["a"].args["y"].tolist() == rows.tolist() and out["b"].args["y"].tolist() == rows.tolist()
    assert out["a"].args["x"].tolist() == (2 * rows).tolist() and out["b"].args["x"].tolist() == (3 * rows).tolist()
    assert visualize.viz_head_comparison_predictions(y, {}) == {}


def test_real_rendering_gives_option_documents():
    out = visualize.viz_neighbor_analysis(neighbour_record())
    bar = out["weight_bar"]
    assert isinstance(bar, dict) and bar["title"]["text"] == "Top-20 neighbor weights for query #7"
    assert list(visualize.viz_importance_global({"feature_names": ["a"], "importance": [1.0]})) == [None]
    docs = visualize.viz_evidence_diagnostics(ledger())
    assert all(isinstance(d, dict) for d in docs.values())
