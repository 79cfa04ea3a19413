"""Two-feature exploration: the chart per type pair, colouring, pair shares, sampling, splits and refusals."""
import numpy as np
import pytest

from quorvel.data.exploration.eda2d import EDA2D

UNSUPPORTED = "The type of {x} is {tx}, and the type of {y} is {ty} which is not supported."


# x, y -> the builder called, with the keywords that fix the chart's orientation
@pytest.mark.parametrize("x, y, builder, keywords", [
    ("a", "b", ("scatterplot", "scatterplot"), {}),
    ("d", "a", ("scatterplot", "scatterplot"), {}),                        # a date x against a number
    ("c", "a", ("boxplot", "boxplot"), {"orient": "vertical", "outliers": True}),
    ("a", "c", ("boxplot", "boxplot"), {"orient": "horizontal", "outliers": True}),
    ("c", "k", ("barplot", "barplot"), {"multiple": "dodge"}),
])
def test_chart_per_type_pair(ds, record, x, y, builder, keywords):
    calls = record(*builder)
    result = EDA2D(ds).run(feature_x=x, feature_y=y)
    assert result.key == "data_eda_2d" and result.data == "toy" and len(calls) == 1
    assert {k: calls[0][k] for k in keywords} == keywords
    o = result.options
    assert "chart_id" in o and o["tooltip"]["precision"] == 4
    assert o["xAxis"][0]["axisLine"] == {"show": False} and o["yAxis"][0]["axisLine"] == {"show": False}
    assert o["xAxis"][0]["name"] == x and o["yAxis"][0]["name"] == ("Percentage" if builder[0] == "barplot" else y)
    if builder[0] == "boxplot":                                            # categories always go to the builder's x
        names = ds.all_feature_names
        category = x if ds.all_feature_types[names.index(x)] == "categorical" else y
        assert np.array_equal(calls[0]["x"], ds.get_data()[:, names.index(category)])


@pytest.mark.parametrize("x, y, tx, ty", [
    ("a", "d", "numerical", "date"), ("d", "c", "date", "categorical"), ("m", "a", "mixed", "numerical"),
])
def test_unsupported_pairs(ds, x, y, tx, ty):
    with pytest.raises(ValueError, match="^" + UNSUPPORTED.format(x=x, y=y, tx=tx, ty=ty) + "$"):
        EDA2D(ds).run(feature_x=x, feature_y=y)


def test_numerical_colour_gives_a_titled_scale(ds, record):
    calls = record("scatterplot", "scatterplot")
    result = EDA2D(ds).run(feature_x="a", feature_y="b", feature_color="t", smoother_order=1)
    t = ds.get_data()[:, ds.all_feature_names.index("t")].astype(float)
    assert np.array_equal(calls[0]["samples_color"], t) and calls[0]["allow_large"] is False
    assert calls[0]["smoother_order"] == 1
    vm = result.options["visualMap"]
    assert (vm["min"], vm["max"], vm["text"], vm["calculable"]) == (t.min(), t.max(), ["t"], True)


def test_categorical_colour_gives_series_and_a_legend(ds, record, monkeypatch):
    from vistrel.plot.container import Figure

    calls, legends, set_legend = record("scatterplot", "scatterplot"), [], Figure.set_legend
    monkeypatch.setattr(Figure, "set_legend", lambda self, **kw: (legends.append(kw), set_legend(self, **kw))[1])
    result = EDA2D(ds).run(feature_x="a", feature_y="b", feature_color="c")
    assert sorted(set(calls[0]["label"])) == ["u", "v", "w"] and calls[0]["allow_large"] is False
    assert [s["type"] for s in result.options["series"]] == ["scatter"] * 3
    assert legends == [{"title": "c"}] and result.options["legend"]["show"] is True


@pytest.mark.parametrize("colour", ["d", "m"])
def test_colour_of_another_type_is_refused_for_scatter_only(ds, colour):
    with pytest.raises(ValueError, match="^Unsupported feature_type for coloring variable " + colour + "$"):
        EDA2D(ds).run(feature_x="a", feature_y="b", feature_color=colour)
    assert EDA2D(ds).run(feature_x="c", feature_y="a", feature_color=colour).key == "data_eda_2d"


def test_pair_shares_count_full_texts_in_text_order(record):
    calls = record("barplot", "barplot")
    long = "x" * 32
    values = np.array([["a", "u"], ["a", "v"], ["b", "u"], [long + "1", "u"], [long + "2", "u"], ["10", "v"],
                       ["9", "v"]], dtype=object)

    class Table:                                                           # the four things the worker reads
        name, all_feature_names, all_feature_types = "t", ["x", "y"], ["categorical", "categorical"]

        def get_data(self, dataset="main", active_sample=False):
            return values

    EDA2D(Table()).run(feature_x="x", feature_y="y")
    assert list(calls[0]["x"]) == ["10", "9", "a", "a", "b", long + "1", long + "2"]
    assert list(calls[0]["label"]) == ["v", "v", "u", "v", "u", "u", "u"]
    assert np.allclose(calls[0]["y"], [1 / 7] * 7)


def test_sample_in_draw_order_then_cleaning(ds, record, global_stream_kept):
    calls = record("scatterplot", "scatterplot")
    EDA2D(ds).run(feature_x="a", feature_y="b", sample_size=9, random_state=5)
    rows = np.random.RandomState(5).choice(40, 9, replace=False)
    assert np.array_equal(calls[0]["x"], ds.get_data()[rows, 0].astype(float))
    EDA2D(ds).run(feature_x="a", feature_y="b", sample_size=40, random_state=5)
    assert np.array_equal(calls[1]["x"], ds.get_data()[:, 0].astype(float))


def test_missing_colour_value_drops_the_row_of_a_box_plot(record):
    calls = record("boxplot", "boxplot")
    values = np.array([["p", 1.0, 1.0], ["q", 2.0, np.nan], ["p", 3.0, np.inf], ["q", 4.0, 2.0]], dtype=object)

    class Table:
        name, all_feature_names = "t", ["g", "v", "w"]
        all_feature_types = ["categorical", "numerical", "numerical"]

        def get_data(self, dataset="main", active_sample=False):
            return values

    EDA2D(Table()).run(feature_x="g", feature_y="v")
    EDA2D(Table()).run(feature_x="g", feature_y="v", feature_color="w")
    assert list(calls[0]["y"]) == [1.0, 2.0, 3.0, 4.0] and list(calls[1]["y"]) == [1.0, 4.0]


@pytest.mark.parametrize("split, sign", [("train", 1.0), ("test", -1.0)])
def test_train_and_test_read_their_active_rows(ds, record, split, sign):
    calls = record("scatterplot", "scatterplot")
    EDA2D(ds).run(feature_x="a", feature_y="b", dataset=split)
    x, y = calls[0]["x"], calls[0]["y"]
    assert len(x) == 20 and np.sign(np.corrcoef(x, y)[0, 1]) == sign


@pytest.mark.parametrize("kwargs, message", [
    ({"feature_x": "nope", "feature_y": "a"}, "feature_x 'nope' is not a column"),
    ({"feature_x": "a", "feature_y": "nope"}, "feature_y 'nope' is not a column"),
    ({"feature_x": "a", "feature_y": "b", "feature_color": "nope"}, "feature_color 'nope' is not a column"),
    ({"feature_x": "a", "feature_y": "b", "dataset": "extra"}, "^extra not found."),
    ({"feature_x": "a", "feature_y": "b", "sample_method": "stratified", "sample_size": 5},
     "sample_method 'stratified' is not a sampling method"),
])
def test_refusals(ds, kwargs, message):
    with pytest.raises(ValueError, match=message):
        EDA2D(ds).run(**kwargs)


def test_inputs_hold_every_argument(ds):
    assert EDA2D(ds).run(feature_x="a", feature_y="b").inputs == {
        "feature_x": "a", "feature_y": "b", "feature_color": None, "dataset": "main", "sample_method": "random",
        "sample_size": None, "smoother_order": None, "random_state": 0}
