"""Every builder checks its arguments before it draws: a mistake is a
TypeError or ValueError that names the builder, the argument and what the
argument takes. One case per kind of mistake per builder."""
import numpy as np
import pandas as pd
import pytest

import vistrel
from vistrel import Figure

NAN, INF = float("nan"), float("inf")
RNG = np.random.default_rng(3)
XS, YS = RNG.normal(size=30).tolist(), RNG.normal(size=30).tolist()

# A valid call of each builder; a case replaces some of its arguments.
VALID = {
    "barplot": dict(x=["a", "b", "c"], y=[1, 2, 3]),
    "barstemplot": dict(x=["a", "b", "c"], y=[1.0, -2.0, 3.0]),
    "boxplot": dict(x=["a", "a", "b"], y=[1.0, 2.0, 3.0]),
    "scatterplot": dict(x=[1.0, 2.0, 3.0], y=[3.0, 1.0, 2.0]),
    "lineplot": dict(x=[1.0, 2.0, 3.0], y=[3.0, 1.0, 2.0]),
    "heatmap": dict(data=[[1, 2], [3, 4]]),
    "histplot": dict(x=[1.0, 2.0, 2.5, 4.0]),
    "kdeplot": dict(x=[1.0, 2.0, 2.5, 4.0]),
    "kde2Dplot": dict(x=XS, y=YS),
    "ridgeplot": dict(x=XS, label=["p", "q"] * 15),
    "text": dict(x=[1, 2], y=[3, 4], text=["a", "b"]),
    "radarplot": dict(x=["p", "q", "p", "q"], y=[1.0, 2.0, 3.0, 4.0], label=["a", "a", "b", "b"]),
}

TAKES_POINTS = "a list, a 1-D numpy array or a pandas Series"

CASES = [
    # barplot
    ("barplot", dict(x=None), TypeError, ["barplot: x is None", "x takes one value per bar", TAKES_POINTS]),
    ("barplot", dict(y=[1, 2]), ValueError, ["barplot: y has 2 values but x has 3", "one y per bar"]),
    ("barplot", dict(label=[["p"], ["q"], ["p"]]), ValueError, ["label holds a list at position 0", "not nested"]),
    ("barplot", dict(x=[], y=[]), ValueError, ["barplot needs at least one bar: x is empty"]),
    ("barplot", dict(y=["p", "q", "r"]), ValueError, ["y holds values that are not numbers ('p' at position 0)"]),
    ("barplot", dict(orient="diag"), ValueError,
     ["Orient should be either vertical or horizontal", "orient is 'diag'", "takes 'vertical' or 'horizontal'"]),
    ("barplot", dict(multiple="bogus"), ValueError, ["multiple is 'bogus'", "takes 'dodge', 'stack' or 'layer'"]),
    ("barplot", dict(bar_color=["red"]), ValueError, ["bar_color has 1 values but label 'Serie 0' has 3 bars"]),
    ("barplot", dict(multiple="stack", bar_width=-1), ValueError,
     ["barplot: bar_width is -1", "a width greater than 0: a number of pixels or a percentage text such as '50%'"]),
    ("barplot", dict(bar_width="-5%"), ValueError, ["bar_width is '-5%'"]),
    ("barplot", dict(bar_width="wide"), ValueError, ["bar_width is 'wide'"]),
    ("barplot", dict(bar_width="nan%"), ValueError, ["bar_width is 'nan%'"]),
    ("barplot", dict(bar_width=0), ValueError, ["bar_width is 0"]),
    ("barplot", dict(bar_width=INF), ValueError, ["bar_width is inf"]),
    ("barplot", dict(bar_width=True), TypeError, ["bar_width is a bool (True)"]),
    ("barplot", dict(bar_width=[50]), TypeError, ["bar_width is a list ([50])"]),
    ("barplot", dict(y=[1, 2j, 3]), ValueError, ["barplot: y holds a complex number (2j at position 1)", "values.real"]),
    ("barplot", dict(x=[1j, 2j, 3j]), ValueError, ["barplot: x holds a complex number (1j at position 0)"]),
    # barstemplot
    ("barstemplot", dict(x=list("abcde"), y=[NAN] * 5), ValueError, ["barstemplot: y holds no number"]),
    ("barstemplot", dict(y=None), TypeError, ["barstemplot: y is None", "one number per row"]),
    ("barstemplot", dict(stem_value=[0.1]), ValueError, ["stem_value has 1 values but x has 3"]),
    ("barstemplot", dict(y=np.zeros((3, 2))), ValueError, ["y is a 2-D ndarray of shape (3, 2)", "pass a 1-D"]),
    ("barstemplot", dict(x=[]), ValueError, ["barstemplot needs at least one row: x is empty"]),
    ("barstemplot", dict(y=[1.0, INF, 2.0]), ValueError, ["y holds an infinite value (inf at position 1)"]),
    ("barstemplot", dict(x=("a", "b", "c")), TypeError, ["x is a tuple", "pass list(x)"]),
    # boxplot
    ("boxplot", dict(x=None), TypeError, ["boxplot: x is None"]),
    ("boxplot", dict(label=["p", "q"]), ValueError, ["boxplot: label has 2 values but x has 3"]),
    ("boxplot", dict(x=pd.DataFrame({"c": ["a", "a", "b"]})), ValueError,
     ["x is a 2-D DataFrame of shape (3, 1)", "pass one column"]),
    ("boxplot", dict(x=[], y=None), ValueError, ["boxplot needs at least one point: x is empty"]),
    ("boxplot", dict(y=[1.0, "two", 3.0]), ValueError, ["y holds values that are not numbers ('two' at position 1)"]),
    ("boxplot", dict(order=["a"]), ValueError, ["boxplot: order lacks the category 'b' of x"]),
    ("boxplot", dict(label=["p", "q", "r"], color=["red"]), ValueError, ["color has 1 values but there are 3 labels"]),
    ("boxplot", dict(orient="diag"), ValueError, ["boxplot: orient is 'diag'", "takes 'horizontal' or 'vertical'"]),
    ("boxplot", dict(orient=None), ValueError, ["boxplot: orient is None"]),
    ("boxplot", dict(y=np.array([1, 2, 3], dtype=complex)), ValueError, ["y holds a complex number ((1+0j) at position 0)"]),
    # scatterplot
    ("scatterplot", dict(y=None), TypeError, ["scatterplot: y is None"]),
    ("scatterplot", dict(custom_tooltip=["t"]), ValueError, ["custom_tooltip has 1 values but x has 3"]),
    ("scatterplot", dict(x=[[1.0, 2.0], [3.0], [4.0]]), ValueError, ["x holds a list at position 0 ([1.0, 2.0])"]),
    ("scatterplot", dict(smoother_order=NAN), ValueError,
     ["smoother_order is nan", "takes a whole number from 0 to 100, or None"]),
    ("scatterplot", dict(opacity=1.5), ValueError, ["opacity is 1.5", "takes a finite number from 0 to 1"]),
    ("scatterplot", dict(symbol_size=[4, 8]), ValueError, ["symbol_size has 2 values but x has 3"]),
    ("scatterplot", dict(show_label="bogus"), ValueError, ["show_label is 'bogus'", "'point'", "'serie'"]),
    ("scatterplot", dict(sampling="yes"), TypeError, ["sampling is a str ('yes')", "an object with a sample method"]),
    ("scatterplot", dict(x=[1.0, -INF, 2.0]), ValueError, ["x holds an infinite value (-inf at position 1)"]),
    ("scatterplot", dict(x=np.array([1, 2, 3], dtype=np.complex64)), ValueError, ["x holds a complex number"]),
    ("scatterplot", dict(y=[1.0, np.complex64(2), 3.0]), ValueError, ["y holds a complex number", "at position 1"]),
    ("scatterplot", dict(opacity=0.5j), TypeError, ["opacity is a complex (0.5j)"]),
    # lineplot
    ("lineplot", dict(x=None), TypeError, ["lineplot: x is None"]),
    ("lineplot", dict(label=["p", "q"]), ValueError, ["lineplot: label has 2 values but x has 3"]),
    ("lineplot", dict(y=[[1.0], [2.0], [3.0]]), ValueError, ["y holds a list at position 0"]),
    ("lineplot", dict(x=[], y=[]), ValueError, ["lineplot needs at least one point: x is empty"]),
    ("lineplot", dict(step="bogus"), ValueError, ["step is 'bogus'", "takes 'start', 'middle' or 'end', or None"]),
    ("lineplot", dict(line_type="dash"), ValueError, ["line_type is 'dash'", "'solid', 'dashed' or 'dotted'"]),
    ("lineplot", dict(symbol_size=NAN), ValueError, ["symbol_size is nan", "a finite number of at least 0"]),
    ("lineplot", dict(x=["a", 1j, "c"]), ValueError, ["lineplot: x holds a complex number (1j at position 1)"]),
    ("lineplot", dict(y=[INF, INF, INF]), ValueError, ["y holds an infinite value (inf at position 0)"]),
    # heatmap
    ("heatmap", dict(data=None), TypeError, ["heatmap: data is None", "numpy array or a list of equal-length rows"]),
    ("heatmap", dict(data=[[1, 2], [3]]), ValueError, ["data row 1 has 1 values but row 0 has 2"]),
    ("heatmap", dict(data=[]), ValueError, ["heatmap got an empty matrix (shape (0,))"]),
    ("heatmap", dict(data=[1, 2, 3]), ValueError,
     ["data has 1 dimension, not 2", "not enough values to unpack (expected 2, got 1)"]),
    ("heatmap", dict(data=[["a", "b"], ["c", "d"]]), ValueError, ["data holds values that are not numbers ('a'"]),
    ("heatmap", dict(map_min=NAN), ValueError, ["map_min is nan", "takes a finite number, or None"]),
    ("heatmap", dict(map_min=5, map_max=1), ValueError, ["map_min (5) is greater than map_max (1)"]),
    ("heatmap", dict(extent=[0, 1]), ValueError, ["extent has 2 values", "a list of 4 finite numbers"]),
    ("heatmap", dict(visualmap_type="bogus"), ValueError, ["visualmap_type is 'bogus'", "'continuous' or 'piecewise'"]),
    ("heatmap", dict(data=[[1, 2]], clustermap=True), ValueError, ["clustermap", "needs at least 2 rows"]),
    ("heatmap", dict(data=[[INF, INF], [-INF, INF]]), ValueError,
     ["heatmap: data holds no finite number (every value is infinite or missing)"]),
    ("heatmap", dict(data=np.array([[INF, NAN], [NAN, INF]])), ValueError, ["data holds no finite number"]),
    ("heatmap", dict(data=np.array([[1j, 2], [3, 4]])), ValueError, ["data holds a complex number (1j at position 0)"]),
    ("heatmap", dict(data=[[1, 2], [3, 4j]]), ValueError, ["data holds a complex number (4j at position 3)"]),
    # histplot
    ("histplot", dict(x=None), TypeError, ["histplot: x is None"]),
    ("histplot", dict(label=["a"]), ValueError, ["histplot: label has 1 values but x has 4"]),
    ("histplot", dict(x=np.ones((4, 2))), ValueError, ["x is a 2-D ndarray of shape (4, 2)"]),
    ("histplot", dict(x=[]), ValueError, ["histplot needs at least one point: x is empty"]),
    ("histplot", dict(bins=10**12), ValueError, ["bins is 1000000000000", "takes a whole number from 1 to 100000"]),
    ("histplot", dict(bins=NAN), ValueError, ["bins is nan, not a finite whole number"]),
    ("histplot", dict(bins=2.5), TypeError, ["bins is a float (2.5)"]),
    ("histplot", dict(stat="bogus"), ValueError, ["stat is 'bogus'", "'count', 'percent' or 'density'"]),
    ("histplot", dict(multiple="bogus"), ValueError, ["multiple is 'bogus'", "'layer', 'dodge' or 'stack'"]),
    ("histplot", dict(x=[1.0, INF]), ValueError, ["x holds an infinite value (inf at position 1)"]),
    ("histplot", dict(x=pd.Series([1, 2, 3, 4], dtype=complex)), ValueError, ["histplot: x holds a complex number"]),
    # kdeplot
    ("kdeplot", dict(x=None), TypeError, ["kdeplot: x is None"]),
    ("kdeplot", dict(label=["a", "b"]), ValueError, ["kdeplot: label has 2 values but x has 4"]),
    ("kdeplot", dict(x=[[1.0, 2.0], [3.0]]), ValueError, ["x holds a list at position 0"]),
    ("kdeplot", dict(scatter=True, scatter_offset=NAN), ValueError, ["scatter_offset is nan, not a finite number"]),
    ("kdeplot", dict(x=[1.0, 2.0, INF]), ValueError, ["x holds an infinite value (inf at position 2)"]),
    # kde2Dplot
    ("kde2Dplot", dict(y=None), TypeError, ["kde2Dplot: y is None"]),
    ("kde2Dplot", dict(y=YS[:10]), ValueError, ["kde2Dplot: y has 10 values but x has 30"]),
    ("kde2Dplot", dict(x=np.zeros((30, 2))), ValueError, ["x is a 2-D ndarray of shape (30, 2)"]),
    ("kde2Dplot", dict(x=[], y=[]), ValueError, ["kde2Dplot needs at least one point: x is empty"]),
    ("kde2Dplot", dict(levels=-2), ValueError,
     ["levels is -2", "a whole number from 1 to 1000, or a list of fractions from 0 to 1"]),
    ("kde2Dplot", dict(levels=NAN), ValueError, ["levels is nan, not a finite whole number"]),
    ("kde2Dplot", dict(levels=[]), ValueError, ["levels is an empty list"]),
    ("kde2Dplot", dict(bandwidth=0), ValueError, ["bandwidth is 0", "a finite number greater than 0"]),
    ("kde2Dplot", dict(threshold=1.5), ValueError, ["threshold is 1.5", "from 0 up to, not including, 1"]),
    ("kde2Dplot", dict(line_type="bogus"), ValueError, ["line_type is 'bogus'"]),
    ("kde2Dplot", dict(label="one group"), TypeError, ["label is a str ('one group')", "one value per point"]),
    ("kde2Dplot", dict(x=[INF] * 30), ValueError, ["kde2Dplot: x holds no finite number"]),
    ("kde2Dplot", dict(y=[1j] * 30), ValueError, ["kde2Dplot: y holds a complex number (1j at position 0)"]),
    # ridgeplot
    ("ridgeplot", dict(label=None), TypeError, ["ridgeplot: label is None"]),
    ("ridgeplot", dict(label=["p", "q"]), ValueError, ["ridgeplot: label has 2 values but x has 30"]),
    ("ridgeplot", dict(x=[[1.0]] * 30), ValueError, ["x holds a list at position 0"]),
    ("ridgeplot", dict(x=[], label=[]), ValueError, ["ridgeplot needs at least one point: x is empty"]),
    ("ridgeplot", dict(scatter_offset=INF), ValueError, ["scatter_offset is inf, not a finite number"]),
    ("ridgeplot", dict(x=["a"] * 30), ValueError, ["x holds values that are not numbers ('a' at position 0)"]),
    # text
    ("text", dict(text=None), TypeError, ["text: text is None"]),
    ("text", dict(y=[3]), ValueError, ["text: y has 1 values but x has 2"]),
    ("text", dict(x=[[1, 2], [3]]), ValueError, ["x is a nested list whose rows differ in length"]),
    ("text", dict(x=[], y=[], text=[]), ValueError, ["text needs at least one position: x is empty"]),
    ("text", dict(fontsize=NAN), ValueError, ["fontsize is nan, not a finite whole number"]),
    ("text", dict(fontsize=0), ValueError, ["fontsize is 0", "a whole number of at least 1, or one per position"]),
    ("text", dict(color=5), TypeError, ["color is an int (5)", "a text, or one per position"]),
    ("text", dict(x=[[1, 2j]]), ValueError, ["text: x holds a complex number (2j at position 1)"]),
    # radarplot
    ("radarplot", dict(y=[INF, INF, INF, INF]), ValueError, ["radarplot: y holds an infinite value (inf at position 0)"]),
    ("radarplot", dict(y=[1, 2, 3j, 4]), ValueError, ["radarplot: y holds a complex number (3j at position 2)"]),
    ("radarplot", dict(label=["a", "b"]), ValueError, ["radarplot: label has 2 values but x has 4"]),
    ("radarplot", dict(x=[], y=[], label=[]), ValueError, ["radarplot needs at least one observation: x is empty"]),
]


@pytest.mark.parametrize("builder, changes, error, words", CASES,
                         ids=[f"{c[0]}-{'-'.join(c[1])}-{i}" for i, c in enumerate(CASES)])
def test_a_mistake_names_the_argument_and_what_it_takes(builder, changes, error, words):
    with pytest.raises(error) as info:
        getattr(vistrel, builder)(**{**VALID[builder], **changes})
    message = str(info.value)
    assert [w for w in words if w not in message] == [], message
    assert type(info.value) in (TypeError, ValueError)


def test_a_refusal_keeps_the_error_it_stands_for():
    with pytest.raises(ValueError, match="x is a nested list whose rows differ in length") as info:
        vistrel.text(x=[[1, 2], [3]], y=[3, 4], text=["a", "b"])
    assert isinstance(info.value.__cause__, ValueError)


# Arguments the rules must still take: missing values, other containers,
# numpy scalars, and the alternatives some arguments have.
ACCEPTED = [
    ("barplot", dict(x=pd.Index(["a", "b", "c"]), y=pd.Series([1, None, 3]), label_order=np.array(["Serie 0"]))),
    ("barplot", dict(y=[1.0, NAN, 3.0], bar_color=("red", "blue", "green"))),
    ("barplot", dict(multiple="stack", bar_width="50%")),
    ("barplot", dict(multiple="layer", bar_width=12)),
    ("barplot", dict(multiple="stack", bar_width=np.float64(7.5))),
    ("barplot", dict(multiple="stack", bar_width="30")),
    ("barstemplot", dict(y=[1.0, NAN, -1.0], stem_value=np.array([0.1, -0.1, NAN]), value=pd.Series([1, 2, 3]))),
    ("boxplot", dict(x=[1.0, 2.0, 2.0], y=None, order=(0.0,), label_order=("Serie 0",))),
    ("boxplot", dict(orient="vertical")),
    ("scatterplot", dict(x=[], y=[])),
    ("scatterplot", dict(label="one group", opacity=[0.1, 0.5, 1], symbol_size=np.int64(4), sampling=True,
                         show_label=["one group"], smoother_order=np.int64(1), samples_color=[1.0, NAN, 2.0])),
    ("lineplot", dict(x=["b", "a", "c"], symbol="circle", symbol_size=6.5, step="end")),
    ("heatmap", dict(data=[[1, None], [2, 3]], map_min=np.float64(0.5), extent=(0, 1, 0, 1))),
    ("heatmap", dict(data=np.array([[1.0, 0.2], [0.2, 1.0]], dtype=object), clustermap=True)),
    ("histplot", dict(x=pd.Series([1, 2, None, 4]), bins=np.int64(3), label="sample")),
    ("kdeplot", dict(x=np.array([1.0, 2.0, 2.5, NAN]), label=pd.Series(["a"] * 4), scatter_offset=0)),
    ("kde2Dplot", dict(levels=[0.2, 0.5, 1.0], threshold=0.1, bandwidth=np.float64(0.5))),
    ("kde2Dplot", dict(x=XS[:-1] + [NAN], levels=np.int64(3), label=np.array(["a", "b"] * 15))),
    ("text", dict(x=np.array([[1, 2]]), y=[[3, 4]], text=["a", "b", "unused"], color=("red", "blue"),
                  fontsize=np.int64(9))),
    ("radarplot", dict(x=np.array(["p", "q", "p", "q"]), y=pd.Series([1, NAN, 3, 4]), color=("red", "blue"))),
]


@pytest.mark.parametrize("builder, changes", ACCEPTED, ids=[f"{c[0]}-{i}" for i, c in enumerate(ACCEPTED)])
def test_the_rules_take_what_the_builders_draw(builder, changes):
    doc = getattr(vistrel, builder)(**{**VALID[builder], **changes}).render()
    assert doc["series"] or builder == "scatterplot"


@pytest.mark.parametrize("path, way_out", [
    ("chart", "pass file_name='chart' (the name without"),
    ("out/chart.png", "pass file_name='out/chart', format='png' (the name without"),
])
def test_save_refuses_a_path_given_as_the_document(path, way_out):
    fig = vistrel.barplot(x=["a"], y=[1])
    with pytest.raises(TypeError) as info:
        fig.save(path)
    assert f"options takes the option document (a dict) or None for this figure, not the path '{path}'" in str(info.value)
    assert way_out in str(info.value)


def test_save_refuses_a_document_that_is_not_a_mapping():
    with pytest.raises(TypeError, match=r"options takes the option document \(a dict\) or None .* not a list"):
        Figure().save([1, 2])
