"""EDAPCA and EDAUMAP: the prepared block checked against scikit-learn on
the same rows, the private row sample, the component count, the
loadings chart and the component scatter view."""
import numpy as np
import pandas as pd
import pytest
from sklearn.decomposition import PCA
from sklearn.preprocessing import OrdinalEncoder, StandardScaler

from quorvel.data.exploration.eda_pca import EDAPCA
from quorvel.data.exploration.eda_umap import EDAUMAP


def test_default_call_on_a_mixed_table(ds):
    worker = EDAPCA(ds)
    res = worker.run()
    names = list(ds.all_feature_names)
    types = list(ds.all_feature_types)
    analysed = [n for n, t in zip(names, types) if t in ("numerical", "categorical")]
    # mixed and date columns are left out and count nowhere
    assert res.table.columns.tolist() == [f"PC{i}" for i in range(1, len(analysed) + 1)]
    assert res.inputs == {"features": None, "n_components": None, "dataset": "main", "sample_size": None,
                          "categorical_encoding": "ordinal", "random_state": 0}
    assert res.key == "data_eda_pca" and res.table.index.tolist() == list(range(40))
    assert worker.original_data.shape == (40, len(names))

    data = ds.get_data("main")
    cat = [n for n, t in zip(names, types) if t == "categorical"]
    num = [n for n, t in zip(names, types) if t == "numerical"]
    frame = pd.DataFrame(data, columns=names)
    block = np.hstack([OrdinalEncoder().fit_transform(frame[cat]),
                       StandardScaler().fit_transform(frame[num].astype(float))])
    expected = PCA(n_components=len(analysed), random_state=0).fit(block)
    np.testing.assert_allclose(np.abs(res.table.to_numpy()), np.abs(expected.transform(block)), atol=1e-8)

    heat = next(s for s in res.options["series"] if s["type"] == "heatmap")
    bars = next(s for s in res.options["series"] if s["type"] == "bar")
    assert len(heat["data"]) == len(analysed) ** 2
    points = [b["value"] if isinstance(b, dict) else b for b in bars["data"]]
    assert [p[0] for p in points] == res.table.columns.tolist()
    np.testing.assert_allclose([float(p[1]) for p in points], expected.explained_variance_ratio_ * 100, rtol=1e-8)
    assert "PCA Loadings" in str(res.options["title"])


def test_sample_is_the_private_draw_and_the_global_stream_is_kept(ds, global_stream_kept):
    worker = EDAPCA(ds)
    res = worker.run(features=("a", "b", "t"), sample_size=25, random_state=3)
    rows = np.random.RandomState(3).choice(40, 25, replace=False)
    np.testing.assert_array_equal(worker.original_data[:, 0].astype(float),
                                  ds.get_data("main")[rows, 0].astype(float))
    assert len(res.table) == 25


def test_two_row_sample_caps_the_components(ds):
    res = EDAPCA(ds).run(features=("a", "b", "t"), sample_size=2)
    assert res.table.columns.tolist() == ["PC1", "PC2"]


def test_onehot_adds_c_minus_one_columns(ds):
    worker = EDAPCA(ds)
    res = worker.run(features=("c", "a"), n_components=10, categorical_encoding="onehot")
    # c has three categories: two columns, then a
    assert res.table.columns.tolist() == ["PC1", "PC2", "PC3"]


@pytest.mark.parametrize("kwargs, message", [
    ({"features": ("a", "zz")}, "'zz' is not a column"),
    ({"features": ("c",), "categorical_encoding": "binary"}, "is not an encoding"),
    ({"features": ("d", "m")}, "selects no numerical or categorical column"),
    ({"n_components": 0}, "n_components must be a whole number"),
])
def test_refusals(ds, kwargs, message):
    with pytest.raises(ValueError, match=message):
        EDAPCA(ds).run(**kwargs)


@pytest.mark.filterwarnings("error::FutureWarning")  # nor a umap-learn that warns of a coming default
def test_umap_through_the_data_set_embeds_in_two_dimensions(ds):
    pytest.importorskip("umap")
    res = ds.eda_umap(features=("a", "b", "t"), n_neighbors=5)
    assert res.key == "data_eda_umap" and res.table.columns.tolist() == ["D1", "D2"]
    assert res.options is None and len(res.table) == 40
    again = ds.eda_umap(features=("a", "b", "t"), n_neighbors=5)
    np.testing.assert_allclose(again.table.to_numpy(), res.table.to_numpy())  # seeded


SCORES = np.arange(60, dtype=float).reshape(15, 4) ** 1.5  # 15 rows, 4 components, distinct values


def points(options):
    """The [x, y, z(, colour)] of every point, series after series (the
    builder orders each series by x)."""
    return [p["value"] for s in options["series"] for p in s["data"]]


def by_x(rows):
    rows = np.asarray(rows, dtype=float)
    return rows[np.argsort(rows[:, 0], kind="stable")]


@pytest.mark.parametrize("worker, method, prefix, title, key", [
    (EDAPCA, "visualize_pca_scatter", "PC", "PC Scatter Plot", "data_eda_pca"),
    (EDAUMAP, "visualize_umap_scatter", "C", "Component Scatter Plot", "data_eda_umap"),
])
def test_scatter_view_of_either_worker(ds, worker, method, prefix, title, key):
    # no colour: any array on a worker that never ran
    res = getattr(worker(ds), method)(SCORES, x_component_idx=3, y_component_idx=0, z_component_idx=0)
    names = [f"{prefix}4", f"{prefix}1", f"{prefix}1"]
    assert res.key == key and res.data == "toy" and res.table is None
    assert res.inputs["pca_data"] is SCORES
    assert list(res.inputs) == ["pca_data", "x_component_idx", "y_component_idx", "z_component_idx",
                                "feature_color", "sample_method", "sample_size", "random_state",
                                "x_name", "y_name", "z_name"]
    assert [res.inputs[k] for k in list(res.inputs)[1:]] == [3, 0, 0, None, "random", 1000, 0] + names
    o = res.options
    assert [o[k][0]["name"] for k in ("xAxis3D", "yAxis3D", "zAxis3D")] == names
    assert [o["grid3D"][k] for k in ("boxWidth", "boxHeight", "boxDepth")] == [120, 120, 120]
    assert o["title"]["text"] == title and o["tooltip"]["precision"] == 4
    assert len(o["series"]) == 1
    np.testing.assert_array_equal(points(o), SCORES[:, [3, 0, 0]])  # every row (x rises with the row)


def test_sample_is_the_private_draw(record, global_stream_kept):
    calls = record("scatter3Dplot", "scatter3Dplot")
    worker = EDAPCA(None)  # neither data set nor run is read without a colour
    worker.dataset = type("Named", (), {"name": "toy"})()
    worker.visualize_pca_scatter(SCORES, sample_size=6, random_state=4)
    rows = np.random.RandomState(4).choice(15, 6, replace=False)
    assert set(calls[0]) == {"x", "y", "z", "sampling"} and calls[0]["sampling"] is False
    for axis, column in zip("xyz", range(3)):
        np.testing.assert_array_equal(calls[0][axis], SCORES[rows, column])  # draw order
    # as many rows as sample_size, or None: every row in stored order
    for size in (15, None):
        worker.visualize_pca_scatter(SCORES, sample_size=size)
        np.testing.assert_array_equal(calls[-1]["x"], SCORES[:, 0])


@pytest.fixture(scope="module")
def ran(ds):
    """A PCA worker that ran on every row, and its score values."""
    worker = EDAPCA(ds)
    return worker, worker.run(features=("a", "b", "t")).table.to_numpy()


def test_numerical_colour_spans_the_plotted_rows(ds, ran, record, global_stream_kept):
    calls = record("scatter3Dplot", "scatter3Dplot")
    worker, scores = ran
    o = worker.visualize_pca_scatter(scores, feature_color="t", sample_size=12, random_state=1).options
    rows = np.random.RandomState(1).choice(40, 12, replace=False)
    column = worker.original_data[:, ds.all_feature_names.index("t")].astype(float)
    np.testing.assert_array_equal(calls[0]["samples_color"], column[rows])
    np.testing.assert_array_equal(calls[0]["x"], scores[rows, 0])
    np.testing.assert_array_equal(points(o), by_x(np.column_stack([scores[rows, :3], column[rows]])))
    vm = o["visualMap"]
    assert (vm["min"], vm["max"], vm["calculable"], vm["text"]) == (
        column[rows].min(), column[rows].max(), True, ["t"])
    assert (vm["min"], vm["max"]) != (column.min(), column.max())  # the plotted rows, not the whole column


def test_categorical_colour_gives_a_series_per_category(ds, ran):
    worker, scores = ran
    o = worker.visualize_pca_scatter(scores, feature_color="c", sample_size=None).options
    categories = worker.original_data[:, ds.all_feature_names.index("c")]
    assert sorted(s["name"] for s in o["series"]) == sorted(set(categories))
    for s in o["series"]:
        mine = scores[categories == s["name"]][:, :3]
        np.testing.assert_array_equal([p["value"] for p in s["data"]], by_x(mine))
    assert "c" in [c["style"]["text"] for g in o["graphic"] for c in g.get("children", [])]


@pytest.mark.parametrize("kwargs, error, message", [
    ({"feature_color": "d"}, ValueError, "feature_color 'd' is a 'date' column"),
    ({"feature_color": "zz"}, ValueError, "feature_color 'zz' is not a column"),
    ({"sample_method": "grid", "sample_size": 5}, ValueError, "sample_method 'grid' is not a sampling method"),
    ({"z_component_idx": 3}, IndexError, "out of bounds"),
])
def test_scatter_refusals(ran, kwargs, error, message):
    worker, scores = ran
    with pytest.raises(error, match=message):
        worker.visualize_pca_scatter(scores, **kwargs)
