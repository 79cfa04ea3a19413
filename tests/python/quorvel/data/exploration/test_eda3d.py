"""Three-feature exploration, drawn through a recording double of the 3-D scatter builder (not built yet)."""
import sys
import types

import numpy as np
import pytest

from quorvel.data.exploration.eda3d import EDA3D

BUILDER = "vistrel.plot.charts.scatter3Dplot"


@pytest.fixture
def scatter3d(monkeypatch):
    """A stand-in builder module: records each call's keywords and returns a
    real, empty 3-D figure with its grid, as the builder's figures have."""
    from vistrel.plot.container import Figure3D

    calls = []
    module = types.ModuleType(BUILDER)

    def scatter3Dplot(**kwargs):
        calls.append(kwargs)
        figure = Figure3D()
        figure.set_grid()
        return figure

    module.scatter3Dplot = scatter3Dplot
    monkeypatch.setitem(sys.modules, BUILDER, module)
    return calls


def test_axes_box_and_tooltip(ds, scatter3d):
    result = EDA3D(ds).run(feature_x="a", feature_y="b", feature_z="t")
    assert result.key == "data_eda_3d" and result.data == "toy" and set(scatter3d[0]) == {"x", "y", "z"}
    assert result.inputs == {"feature_x": "a", "feature_y": "b", "feature_z": "t", "feature_color": None,
                             "dataset": "main", "sample_method": "random", "sample_size": 1000, "random_state": 0}
    o = result.options
    assert [o[k][0]["name"] for k in ("xAxis3D", "yAxis3D", "zAxis3D")] == ["a", "b", "t"]
    assert [o["grid3D"][k] for k in ("boxWidth", "boxHeight", "boxDepth")] == [120, 120, 120]
    assert o["tooltip"]["precision"] == 4


def test_colour_by_type(ds, scatter3d):
    t = ds.get_data()[:, ds.all_feature_names.index("t")].astype(float)
    numeric = EDA3D(ds).run(feature_x="a", feature_y="b", feature_z="t", feature_color="t").options
    assert np.array_equal(scatter3d[0]["samples_color"], t)
    assert (numeric["visualMap"]["min"], numeric["visualMap"]["max"], numeric["visualMap"]["calculable"]) == (
        t.min(), t.max(), True)
    EDA3D(ds).run(feature_x="a", feature_y="b", feature_z="t", feature_color="c")
    assert sorted(set(scatter3d[1]["label"])) == ["u", "v", "w"]
    with pytest.raises(ValueError, match="^Unsupported feature_type for coloring variable d$"):
        EDA3D(ds).run(feature_x="a", feature_y="b", feature_z="t", feature_color="d")


def test_sample_and_splits(ds, scatter3d, global_stream_kept):
    EDA3D(ds).run(feature_x="a", feature_y="b", feature_z="t", sample_size=11, random_state=2)
    rows = np.random.RandomState(2).choice(40, 11, replace=False)
    assert np.array_equal(scatter3d[0]["x"], ds.get_data()[rows, 0])
    EDA3D(ds).run(feature_x="a", feature_y="b", feature_z="t", dataset="test")
    assert np.array_equal(scatter3d[1]["x"], ds.get_data()[20:, 0])


@pytest.mark.parametrize("kwargs, message", [
    ({"feature_x": "a", "feature_y": "nope", "feature_z": "t"}, "feature_y 'nope' is not a column"),
    ({"feature_x": "a", "feature_y": "b", "feature_z": "t", "dataset": "extra"}, "^extra not found."),
    ({"feature_x": "a", "feature_y": "b", "feature_z": "t", "sample_method": "grid", "sample_size": 3},
     "sample_method 'grid' is not a sampling method"),
])
def test_refusals(ds, scatter3d, kwargs, message):
    with pytest.raises(ValueError, match=message):
        EDA3D(ds).run(**kwargs)
    assert scatter3d == []


def test_with_the_built_3d_scatter_builder(ds):
    import quorvel.utils

    if BUILDER not in quorvel.utils.__spec__.loader.module_names():
        pytest.skip("the 3-D scatter builder is not in the build")
    numeric = EDA3D(ds).run(feature_x="a", feature_y="b", feature_z="t", feature_color="t").options
    (series,) = numeric["series"]
    assert series["type"] == "scatter3D" and len(series["data"]) == 40
    assert all(len(item["value"]) == 4 for item in series["data"])  # x, y, z and the colour value
    grouped = EDA3D(ds).run(feature_x="a", feature_y="b", feature_z="t", feature_color="c").options
    assert sorted(s["name"] for s in grouped["series"]) == ["u", "v", "w"]
