// EDA1D: the distribution of one column of a data set split, drawn as a
// density curve, a histogram or bars of category shares.
#include "prelude.hpp"
#include "quorvel/data/exploration/eda1d_docs.hpp"
#include "quorvel/data/exploration/steps.hpp"
#include "runtime/keyword_calls.hpp"

namespace quorvel::data::exploration::eda1d {

namespace {

// Draws the distribution of one column and returns the rendered chart wrapped in a result. `run`
// resolves the column name to a position, reads the split, chooses the rows, and lets the column's
// declared type pick `numerical_chart` or `categorical_chart`; `finish` then applies the settings
// both charts share, and rendering comes last. The data set is read from the object, so `__init__`
// must have stored it first. This string serves both as the signature of `run` and as the source
// of the argument names collected into the result's inputs, which keeps the two in step.
const char* const kParams =
    "self, feature: str, dataset: str = 'main', plot_type: str = 'density', bins: int = 10, "
    "sample_size: int = None, random_state: int = 0";

std::string title_of(const char* head, py::handle feature) { return head + py::str(feature).cast<std::string>(); }

// The chart of a numerical column: a density curve or a histogram.
py::object numerical_chart(qv::Args& a, py::handle values) {
    // The chosen rows may come from a table of mixed objects, so the column is cast to floats
    // before a builder sees it; a value that cannot be read as a number raises here.
    py::object x = values.attr("astype")("float64");
    py::object figure;
    if (qv::equals(a["plot_type"], "density")) {
        figure = steps::builder("vistrel.plot.charts.kdeplot", "kdeplot")("x"_a = x, "common_norm"_a = false,
                                                                          "fill_area"_a = true);
        figure.attr("set_yaxis")("axis_name"_a = "Density");
        figure.attr("set_title")(title_of("Density of ", a["feature"]));
    } else if (qv::equals(a["plot_type"], "histogram")) {
        figure = steps::builder("vistrel.plot.charts.histogramplot", "histplot")("x"_a = x, "bins"_a = a["bins"],
                                                                                 "show_label"_a = py::none());
        figure.attr("set_yaxis")("axis_name"_a = "Counts");
        figure.attr("set_title")(title_of("Histogram of ", a["feature"]));
    } else {
        // Reached only for a numerical column, because the categorical branch of `run` does not
        // look at plot_type.
        qv::raise(PyExc_ValueError, "plot_type " + steps::quoted(a["plot_type"]) +
                                        " draws no chart of a numerical column; use \"density\" or \"histogram\".");
    }
    return figure;
}

// Bars of the share of rows holding each category, categories in
// ascending order of their values, shown as text.
py::object categorical_chart(qv::Args& a, py::handle values) {
    py::handle np = qv::import("numpy");
    // `unique` returns the distinct values sorted, with counts in the same order, so the two
    // arrays can be plotted against each other. For b, a, b it gives categories a, b and counts 1,
    // 2, hence shares 1/3 and 2/3.
    py::tuple found = np.attr("unique")(values, "return_counts"_a = true);
    py::object categories = found[0].cast<py::object>();
    py::object counts = found[1].cast<py::object>();
    py::object shares = counts / counts.attr("sum")();
    // The text conversion waits until after the sort: numeric categories 2 and 10 keep that order,
    // while sorting their texts would put "10" first.
    py::object figure = steps::builder("vistrel.plot.charts.barplot", "barplot")(
        "x"_a = categories.attr("astype")("str"), "y"_a = shares, "orient"_a = "vertical");
    figure.attr("set_yaxis")("axis_name"_a = "Percentage");
    figure.attr("set_title")(title_of("Histogram of ", a["feature"]));
    return figure;
}

void finish(py::handle figure, py::handle feature) {
    figure.attr("set_tooltip")("precision"_a = 4);
    steps::hide_line(py::list(figure.attr("yAxis"))[0]);
    figure.attr("set_xaxis")("axis_name"_a = feature, "axis_label_rotate"_a = 20);
}

py::object run(qv::Args& a, const std::vector<std::string>& names) {
    py::object self = a.self(), ds = self.attr("dataset");
    py::dict inputs = qv::keyword_calls::keywords(a, names);
    // The name is resolved before the split is fetched, so an unknown column fails before any rows
    // are read.
    const std::size_t position = steps::column_of(ds, a["feature"], "feature");
    py::object values = steps::fetch_split(ds, a["dataset"]);
    // This chart has no sample_method parameter, so None is passed in its place.
    values = steps::choose_rows(values, a["sample_size"], a["random_state"], py::none());
    py::object chosen = steps::column(values, position);
    py::object type = steps::type_at(ds, position);
    py::object figure;
    if (qv::equals(type, "numerical"))
        figure = numerical_chart(a, chosen);
    else if (qv::equals(type, "categorical"))
        figure = categorical_chart(a, chosen);
    else
        qv::raise(PyExc_ValueError, py::str(a["feature"]).cast<std::string>() + " is of type " +
                                        py::str(type).cast<std::string>() +
                                        ", which cannot be visualized using eda_1d.");
    finish(figure, a["feature"]);
    return steps::result(self, ds, inputs, figure.attr("render")());
}

void build_eda1d(qv::Module& m) {
    auto cls = m.cls("EDA1D", py::tuple(), "The distribution of one column of a data set; see `run`.");
    cls.method("__init__", "self, dataset", [](qv::Args& a) {
        py::object self = a.self();
        self.attr("dataset") = a["dataset"];
        self.attr("key") = py::str("data_eda_1d");
    });
    // The names are parsed from the signature once, when the class is built, and the lambda keeps
    // its own copy for later calls.
    cls.method(
        "run", kParams, [names = qv::keyword_calls::parameter_names(kParams)](qv::Args& a) { return run(a, names); },
        kRunDoc);
    cls.build(m);
}

}  // namespace

QV_MODULE("quorvel.data.exploration.eda1d") { build_eda1d(m); }

}  // namespace quorvel::data::exploration::eda1d
