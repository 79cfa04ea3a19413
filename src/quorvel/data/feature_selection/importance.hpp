// What the two importance selectors (correlation, permutation importance)
// share: the selected names, the score table and its horizontal bar chart.
// Included by correlation.cpp and xgbpfi.cpp only.
#pragma once

#include "prelude.hpp"
#include "runtime/imports.hpp"

namespace quorvel::data::feature_selection::importance {

using qv::np;

// The result of a run that scored every feature of `ds` by `importances`
// (one float per feature, in feature order; NaN allowed): "selected" holds
// the names whose importance is strictly above `threshold`, in feature
// order; the table ("Name", "Importance", "Selected") is sorted by
// importance, largest first and NaN last, each row keeping its feature
// position as label; the chart draws the bars from the smallest to the
// largest with a dashed red line at the threshold.
inline py::object result(py::handle self, py::handle ds, const py::dict& inputs, py::object importances,
                         py::handle threshold, const char* title) {
    py::object numpy = np();
    py::list names = ds.attr("feature_names");
    importances = numpy.attr("asarray")(importances, "dtype"_a = "float64");
    py::object above = qv::rich_compare(importances, threshold, Py_GT);
    py::list chosen;
    py::list flags = above.attr("tolist")();
    for (std::size_t i = 0; i < names.size(); ++i)
        if (qv::truthy(flags[i])) chosen.append(names[i]);
    py::dict value;
    value["selected"] = chosen;

    py::dict columns;
    columns["Name"] = names;
    columns["Importance"] = importances;
    columns["Selected"] = above;
    py::object table = qv::import_from("pandas", "DataFrame")(columns).attr("sort_values")(
        "Importance", "ascending"_a = false, "kind"_a = "stable");

    py::slice backwards(py::none(), py::none(), py::int_(-1));
    py::object figure = qv::import_from("vistrel.plot.charts.barplot", "barplot")(
        "x"_a = table["Name"].attr("to_numpy")()[backwards],
        "y"_a = table["Importance"].attr("to_numpy")()[backwards], "orient"_a = "horizontal");
    figure.attr("add_vline")(threshold, "line_type"_a = "dashed", "color"_a = "red");
    figure.attr("set_tooltip")("precision"_a = 4);
    figure.attr("set_title")(title);
    return qv::import_from("quorvel.utils.results", "ValidationResult")(
        "key"_a = self.attr("key"), "data"_a = ds.attr("name"), "inputs"_a = inputs, "value"_a = value,
        "table"_a = table, "options"_a = figure.attr("render")());
}

}  // namespace quorvel::data::feature_selection::importance
