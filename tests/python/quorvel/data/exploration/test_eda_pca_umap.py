"""EDAPCA and EDAUMAP: the prepared block checked against scikit-learn on
the same rows, the private row sample, the component count and the
loadings chart."""
import numpy as np
import pandas as pd
import pytest
from sklearn.decomposition import PCA
from sklearn.preprocessing import OrdinalEncoder, StandardScaler

from quorvel.data.exploration.eda_pca import EDAPCA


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


def test_umap_through_the_data_set_embeds_in_two_dimensions(ds):
    pytest.importorskip("umap")
    res = ds.eda_umap(features=("a", "b", "t"), n_neighbors=5)
    assert res.key == "data_eda_umap" and res.table.columns.tolist() == ["D1", "D2"]
    assert res.options is None and len(res.table) == 40
    again = ds.eda_umap(features=("a", "b", "t"), n_neighbors=5)
    np.testing.assert_allclose(again.table.to_numpy(), res.table.to_numpy())  # seeded
