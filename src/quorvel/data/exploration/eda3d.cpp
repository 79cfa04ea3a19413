// EDA3D: a 3-D scatter chart of three columns of a data set split,
// optionally coloured by a fourth.
#include "prelude.hpp"
#include "quorvel/data/exploration/eda3d_docs.hpp"
#include "quorvel/data/exploration/steps.hpp"
#include "runtime/keyword_calls.hpp"

namespace quorvel::data::exploration::eda3d {

namespace {

// Plots three columns of a split as points in space, with an optional fourth column as colour.
// `run` turns the column names into positions, samples rows, drops the incomplete ones and passes
// the remaining columns to `scatter`, which picks the colouring from the colour column's type;
// `finish` then names the axes and sizes the box before rendering. One list of positions drives
// both the cleaning and the extraction of the axes, so its order matters. The data set comes from
// the object, where `__init__` stored it.
const char* const kParams =
    "self, feature_x: str, feature_y: str, feature_z: str, feature_color: str = None, dataset: str = 'main', "
    "sample_method: str = 'random', sample_size: int = 1000, random_state: int = 0";

// The 3-D figure of the points, coloured by the colour column when given.
// The builder is looked up when called: it fails with its module's
// ModuleNotFoundError until the 3-D scatter builder is in the build.
py::object scatter(qv::Args& a, py::handle x, py::handle y, py::handle z, py::handle color, py::handle color_type) {
    py::object scatter3d = steps::builder("vistrel.plot.charts.scatter3Dplot", "scatter3Dplot");
    if (color.is_none()) return scatter3d("x"_a = x, "y"_a = y, "z"_a = z);
    if (qv::equals(color_type, "numerical")) {
        // The same float array feeds the points, the ends of the colour scale and its rounding, so
        // the scale spans exactly the values drawn.
        py::object numbers = color.attr("astype")("float64");
        py::object figure = scatter3d("x"_a = x, "y"_a = y, "z"_a = z, "samples_color"_a = numbers);
        py::object precision = qv::import_from("vistrel.plot.utils", "auto_round_num")(numbers);
        figure.attr("set_visualmap")("map_min"_a = numbers.attr("min")(), "map_max"_a = numbers.attr("max")(),
                                     "calculable"_a = true, "title"_a = a["feature_color"], "precision"_a = precision);
        return figure;
    }
    if (qv::equals(color_type, "categorical")) {
        py::object figure = scatter3d("x"_a = x, "y"_a = y, "z"_a = z, "label"_a = color);
        figure.attr("set_legend")("title"_a = a["feature_color"]);
        return figure;
    }
    // Any other colour type, such as date, ends here. The check runs after sampling and cleaning,
    // so those errors come first.
    qv::raise(PyExc_ValueError,
              "Unsupported feature_type for coloring variable " + py::str(a["feature_color"]).cast<std::string>());
}

void finish(qv::Args& a, py::handle figure) {
    figure.attr("set_xaxis")("axis_name"_a = a["feature_x"], "lim"_a = py::none());
    figure.attr("set_yaxis")("axis_name"_a = a["feature_y"], "lim"_a = py::none());
    figure.attr("set_zaxis")("axis_name"_a = a["feature_z"], "lim"_a = py::none());
    py::object grid = figure.attr("grid");
    // Equal sides make the plotting box a cube, so no axis is stretched against the others.
    for (const char* side : {"boxWidth", "boxHeight", "boxDepth"}) grid.attr(side) = 120;
    figure.attr("set_tooltip")("precision"_a = 4);
}

py::object run(qv::Args& a, const std::vector<std::string>& names) {
    py::object self = a.self(), ds = self.attr("dataset");
    py::dict inputs = qv::keyword_calls::keywords(a, names);
    // Entries 0, 1 and 2 are the x, y and z columns, and a colour column, if given, is entry 3.
    // `axis_values` below relies on this order. With columns a, b, c, d and axes c, a, d, the list
    // is 2, 0, 3.
    py::list positions;
    for (const char* axis : {"feature_x", "feature_y", "feature_z"})
        positions.append(steps::column_of(ds, a[axis], axis));
    py::object values = steps::fetch_split(ds, a["dataset"]);
    // Sampling comes before cleaning, so fewer than sample_size points may be drawn.
    values = steps::choose_rows(values, a["sample_size"], a["random_state"], a["sample_method"]);
    std::size_t pc = 0;
    if (!a.is_none("feature_color")) {
        pc = steps::column_of(ds, a["feature_color"], "feature_color");
        positions.append(pc);
    }
    // The colour position must already be in the list: a row without a colour value is then
    // dropped as a whole, and the colours stay aligned with the points.
    values = steps::clean(values, positions);
    py::object color = py::none(), color_type = py::none();
    if (!a.is_none("feature_color")) {
        color = steps::column(values, pc);
        color_type = steps::type_at(ds, pc);
    }
    // Reads `values` by reference, so it has to be used after the cleaning above for the axes to
    // match the colour column row by row.
    auto axis_values = [&](std::size_t i) { return steps::column(values, positions[i].cast<std::size_t>()); };
    py::object figure = scatter(a, axis_values(0), axis_values(1), axis_values(2), color, color_type);
    finish(a, figure);
    return steps::result(self, ds, inputs, figure.attr("render")());
}

void build_eda3d(qv::Module& m) {
    auto cls = m.cls("EDA3D", py::tuple(), "A 3-D scatter chart of three columns of a data set; see `run`.");
    cls.method("__init__", "self, dataset", [](qv::Args& a) {
        py::object self = a.self();
        self.attr("dataset") = a["dataset"];
        self.attr("key") = py::str("data_eda_3d");
    });
    cls.method(
        "run", kParams, [names = qv::keyword_calls::parameter_names(kParams)](qv::Args& a) { return run(a, names); },
        kRunDoc);
    cls.build(m);
}

}  // namespace

QV_MODULE("quorvel.data.exploration.eda3d") { build_eda3d(m); }

}  // namespace quorvel::data::exploration::eda3d
