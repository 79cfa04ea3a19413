// EDA2D: one chart of two columns of a data set split (scatter, box plot or
// bars of pair shares, chosen by the two column types).
#include "prelude.hpp"
#include "quorvel/data/exploration/eda2d_docs.hpp"
#include "quorvel/data/exploration/steps.hpp"
#include "runtime/keyword_calls.hpp"

namespace quorvel::data::exploration::eda2d {

namespace {

const char* const kParams =
    "self, feature_x: str, feature_y: str, feature_color: str = None, dataset: str = 'main', "
    "sample_method: str = 'random', sample_size: int = None, smoother_order: int = None, random_state: int = 0";

enum class Chart { Scatter, BoxVertical, BoxHorizontal, PairBars, None };

// The chart of a type pair; the first matching row wins.
Chart chart_for(py::handle tx, py::handle ty) {
    const bool x_num = qv::equals(tx, "numerical"), x_cat = qv::equals(tx, "categorical");
    const bool y_num = qv::equals(ty, "numerical"), y_cat = qv::equals(ty, "categorical");
    if ((x_num || qv::equals(tx, "date")) && y_num) return Chart::Scatter;
    if (x_cat && y_num) return Chart::BoxVertical;
    if (x_num && y_cat) return Chart::BoxHorizontal;
    if (x_cat && y_cat) return Chart::PairBars;
    return Chart::None;
}

struct Columns {
    py::object x, y, color;  // color is None without a colour feature
    py::object color_type;
};

// A scatter chart, coloured by a numerical scale or by category series.
py::object scatter(qv::Args& a, const Columns& c) {
    py::object scatterplot = steps::builder("vistrel.plot.charts.scatterplot", "scatterplot");
    py::object figure;
    if (c.color.is_none()) {
        figure = scatterplot("x"_a = c.x, "y"_a = c.y, "smoother_order"_a = a["smoother_order"]);
    } else if (qv::equals(c.color_type, "numerical")) {
        figure = scatterplot("x"_a = c.x, "y"_a = c.y, "samples_color"_a = c.color,
                             "smoother_order"_a = a["smoother_order"], "allow_large"_a = false);
        py::object precision = qv::import_from("vistrel.plot.utils", "auto_round_num")(c.color);
        figure.attr("set_visualmap")("title"_a = a["feature_color"], "map_min"_a = c.color.attr("min")(),
                                     "map_max"_a = c.color.attr("max")(), "calculable"_a = true,
                                     "precision"_a = precision);
    } else if (qv::equals(c.color_type, "categorical")) {
        figure = scatterplot("x"_a = c.x, "y"_a = c.y, "smoother_order"_a = a["smoother_order"], "label"_a = c.color,
                             "allow_large"_a = false);
        figure.attr("set_legend")("title"_a = a["feature_color"]);
    } else {
        qv::raise(PyExc_ValueError,
                  "Unsupported feature_type for coloring variable " + py::str(a["feature_color"]).cast<std::string>());
    }
    figure.attr("set_xaxis")("axis_name"_a = a["feature_x"]);
    figure.attr("set_yaxis")("axis_name"_a = a["feature_y"]);
    return figure;
}

// Box plots: the categories go to the builder's x, the numbers to its y.
py::object boxes(qv::Args& a, py::handle categories, py::handle numbers, const char* orient) {
    py::object figure = steps::builder("vistrel.plot.charts.boxplot", "boxplot")(
        "x"_a = categories, "y"_a = numbers, "orient"_a = orient, "outliers"_a = true);
    figure.attr("set_xaxis")("axis_name"_a = a["feature_x"]);
    figure.attr("set_yaxis")("axis_name"_a = a["feature_y"]);
    return figure;
}

// Bars of the share of rows per (x, y) category pair, one series per y
// category. Pairs are counted on the full texts of the values (a cut to a
// fixed width would merge categories that share a prefix) and come in
// text order of x, then y.
py::object pair_bars(qv::Args& a, py::handle x, py::handle y) {
    py::handle np = qv::import("numpy");
    py::list columns;
    columns.append(py::object(x.attr("astype")("str")));
    columns.append(py::object(y.attr("astype")("str")));
    py::tuple found = np.attr("unique")(np.attr("column_stack")(columns), "axis"_a = 0, "return_counts"_a = true);
    py::object pairs = found[0].cast<py::object>();
    py::object counts = found[1].cast<py::object>();
    py::object shares = counts / counts.attr("sum")();
    py::object figure = steps::builder("vistrel.plot.charts.barplot", "barplot")(
        "x"_a = steps::column(pairs, 0), "y"_a = shares, "label"_a = steps::column(pairs, 1), "multiple"_a = "dodge");
    figure.attr("set_xaxis")("axis_name"_a = a["feature_x"]);
    figure.attr("set_yaxis")("axis_name"_a = "Percentage");
    figure.attr("set_legend")("title"_a = a["feature_y"]);
    return figure;
}

// A numerical column as floats (the table of a split holds objects when
// it mixes types); other columns as they are.
py::object as_numbers(py::object values, py::handle type) {
    return qv::equals(type, "numerical") ? values.attr("astype")("float64") : values;
}

void finish(py::handle figure) {
    figure.attr("set_tooltip")("precision"_a = 4);
    steps::hide_line(py::list(figure.attr("yAxis"))[0]);
    steps::hide_line(py::list(figure.attr("xAxis"))[0]);
}

py::object run(qv::Args& a, const std::vector<std::string>& names) {
    py::object self = a.self(), ds = self.attr("dataset");
    py::dict inputs = qv::keyword_calls::keywords(a, names);
    const std::size_t px = steps::column_of(ds, a["feature_x"], "feature_x");
    const std::size_t py_ = steps::column_of(ds, a["feature_y"], "feature_y");
    py::object tx = steps::type_at(ds, px), ty = steps::type_at(ds, py_);
    py::object values = steps::fetch_split(ds, a["dataset"]);
    values = steps::choose_rows(values, a["sample_size"], a["random_state"], a["sample_method"]);
    py::list cleaned_columns;
    cleaned_columns.append(px);
    cleaned_columns.append(py_);
    std::size_t pc = 0;
    if (!a.is_none("feature_color")) {
        pc = steps::column_of(ds, a["feature_color"], "feature_color");
        cleaned_columns.append(pc);
    }
    values = steps::clean(values, cleaned_columns);
    Columns c{as_numbers(steps::column(values, px), tx), as_numbers(steps::column(values, py_), ty), py::none(),
              py::none()};
    if (!a.is_none("feature_color")) {
        c.color_type = steps::type_at(ds, pc);
        c.color = as_numbers(steps::column(values, pc), c.color_type);
    }
    py::object figure;
    switch (chart_for(tx, ty)) {
        case Chart::Scatter:
            figure = scatter(a, c);
            break;
        case Chart::BoxVertical:
            figure = boxes(a, c.x, c.y, "vertical");
            break;
        case Chart::BoxHorizontal:
            figure = boxes(a, c.y, c.x, "horizontal");
            break;
        case Chart::PairBars:
            figure = pair_bars(a, c.x, c.y);
            break;
        case Chart::None:
            qv::raise(PyExc_ValueError, "The type of " + py::str(a["feature_x"]).cast<std::string>() + " is " +
                                            py::str(tx).cast<std::string>() + ", and the type of " +
                                            py::str(a["feature_y"]).cast<std::string>() + " is " +
                                            py::str(ty).cast<std::string>() + " which is not supported.");
    }
    finish(figure);
    return steps::result(self, ds, inputs, figure.attr("render")());
}

void build_eda2d(qv::Module& m) {
    auto cls = m.cls("EDA2D", py::tuple(), "One chart of two columns of a data set; see `run`.");
    cls.method("__init__", "self, dataset", [](qv::Args& a) {
        py::object self = a.self();
        self.attr("dataset") = a["dataset"];
        self.attr("key") = py::str("data_eda_2d");
    });
    cls.method(
        "run", kParams, [names = qv::keyword_calls::parameter_names(kParams)](qv::Args& a) { return run(a, names); },
        kRunDoc);
    cls.build(m);
}

}  // namespace

QV_MODULE("quorvel.data.exploration.eda2d") { build_eda2d(m); }

}  // namespace quorvel::data::exploration::eda2d
