"""The builder namespace binds each builder from the module of its own."""
import sys

import pytest

import vistrel
import vistrel.plot.charts as charts

BINDINGS = [
    ("barplot", "vistrel.plot.charts.barplot"),
    ("scatterplot", "vistrel.plot.charts.scatterplot"),
    ("lineplot", "vistrel.plot.charts.lineplot"),
    ("boxplot", "vistrel.plot.charts.boxplot"),
    ("heatmap", "vistrel.plot.charts.heatmapplot"),
    ("histplot", "vistrel.plot.charts.histogramplot"),
    ("kdeplot", "vistrel.plot.charts.kdeplot"),
    ("graphplot", "vistrel.plot.charts.graphplot"),
    ("treeplot", "vistrel.plot.charts.treeplot"),
    ("kde2Dplot", "vistrel.plot.charts.kde2Dplot"),
    ("barstemplot", "vistrel.plot.charts.barstemplot"),
    ("parallel", "vistrel.plot.charts.parallelplot"),
    ("scatter3Dplot", "vistrel.plot.charts.scatter3Dplot"),
    ("radarplot", "vistrel.plot.charts.radarplot"),
    ("wordcloud", "vistrel.plot.charts.wordcloud"),
    ("text", "vistrel.plot.charts.text"),
    ("colored_text", "vistrel.plot.charts.other_widget"),
    ("surface3Dplot", "vistrel.plot.charts.surface3Dplot"),
    ("ridgeplot", "vistrel.plot.charts.combination_charts.ridgeplot"),
]


@pytest.mark.parametrize("name, module", BINDINGS)
def test_each_name_is_the_function_of_its_module(name, module):
    function = getattr(charts, name)
    assert callable(function) and function is getattr(sys.modules[module], name)
    assert function.__name__ == name and function.__module__ == module
    assert getattr(vistrel, name) is function and name in vistrel.__all__


@pytest.mark.parametrize("attr", ["heatmapplot", "histogramplot", "combination_charts", "parallelplot", "other_widget"])
def test_modules_with_other_names_stay_package_attributes(attr):
    assert getattr(charts, attr) is sys.modules[f"vistrel.plot.charts.{attr}"]


def test_a_module_named_like_its_function_stays_in_sys_modules():
    module = sys.modules["vistrel.plot.charts.scatter3Dplot"]
    assert charts.scatter3Dplot is module.scatter3Dplot and callable(module._get_label_pos)
    assert charts.wordcloud is sys.modules["vistrel.plot.charts.wordcloud"].wordcloud


def test_every_public_name_of_vistrel_is_bound():
    assert vistrel.__all__ == [
        "SubPlots", "scatterplot", "lineplot", "barplot", "boxplot", "Figure", "heatmap", "histplot", "kdeplot",
        "graphplot", "treeplot", "barstemplot", "parallel", "scatter3Dplot", "radarplot", "add_share_data",
        "wordcloud", "text", "connect_server", "colored_text", "vistrel_plot", "surface3Dplot", "render_init",
        "ridgeplot", "kde2Dplot", "vistrel_save"]
    assert all(callable(getattr(vistrel, name)) for name in vistrel.__all__)


def test_the_package_binds_in_the_builder_order():
    # each import binds the function over the submodule attribute; the
    # functions appear in the package namespace in the table's order
    bound = [n for n in vars(charts) if n in dict(BINDINGS)]
    assert bound == [n for n, _ in BINDINGS]


def test_the_combination_package_binds_nothing_of_its_own():
    public = [n for n in vars(charts.combination_charts) if not n.startswith("_")]
    assert public == ["ridgeplot"]  # the submodule, set by the import system
    assert charts.combination_charts.ridgeplot is sys.modules["vistrel.plot.charts.combination_charts.ridgeplot"]
