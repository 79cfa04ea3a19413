// LLMParallelCoordinate: the interpreter's "llm_pc" result, the local
// linear models' coefficients as lines across the features, most important
// feature first.
#include "prelude.hpp"
#include "quorvel/testsuite/interpret/fanova/steps.hpp"
#include "runtime/imports.hpp"

namespace quorvel::testsuite::interpret::tessaly::llm_pc {

namespace steps = fanova::steps;

namespace {

using qv::np;

// Reports each region's bias and coefficients and draws the coefficients as a line chart. The
// module entry publishes run as the method and visualize as a static method. run fetches the
// split's data, asks the interpreter for the region statistics and the feature importance, and
// passes parts of both to visualize through self. The result keeps those numbers in the order
// received; only the chart sorts features and drops regions.
const char* const kRunDoc = R"(Generate and visualize parallel coordinate plots for Local Linear Model (LLM) coefficients.

Parameters
----------
dataset : {"main", "train", "test"}, default="test"
    The split whose rows are looked up (or the name of an extra data set).

Returns
-------
ValidationResult
    key "llm_pc"; `value` holds "Names", "Bias & Weights" (one row per
    region: the bias, then the coefficients), "STD_DEV" (the response's
    standard deviation in each region) and "Importance"; `options` is a
    line chart with one line per region whose response varies, or None.
)";

// Regions whose response deviation is above 0 (NaN is not), as lines over
// the features sorted by descending importance; the k-th line is named k.
py::object visualize(qv::Args& a) {
    // Names and importance share one feature order, matrix rows and spreads one region order. The
    // indexes computed below are applied across them, so an input in another order would mislabel
    // the lines.
    py::object names = np().attr("asarray")(a["feature_names"]);
    py::object matrix = np().attr("asarray")(a["all_bias_weight"]);
    py::object importance = np().attr("asarray")(a["feature_importance"]);
    py::object spreads = np().attr("asarray")(a["ystd_llms"], "dtype"_a = "float64");
    py::object drawn = np().attr("flatnonzero")(qv::rich_compare(spreads, py::int_(0), Py_GT));
    // argsort ranks ascending and the step of -1 reverses it: importance [0.2, 0.5, 0.3] gives [0,
    // 2, 1], then [1, 2, 0].
    py::object order = np().attr("argsort")(importance)[py::slice(py::none(), py::none(), py::int_(-1))];
    const std::size_t lines = py::len(drawn), p = py::len(order);
    // This has to come before the joins below, because numpy's concatenate raises on an empty
    // list.
    if (lines == 0) return py::none();
    py::list xticks = names[order].attr("tolist")();
    py::list x, y_parts;
    // Matrix column 0 is the bias, so feature j sits in column j + 1: order [1, 2, 0] reads
    // columns [2, 3, 1].
    py::object columns = order + py::int_(1);
    for (py::handle region : drawn) {
        for (py::handle tick : xticks) x.append(tick);
        y_parts.append(py::object(matrix[py::make_tuple(region, columns)]));
    }
    // One label per point, p in a row for each line, in step with x and y. Labels count drawn
    // lines, not regions: with regions 0 and 3 drawn and p = 3 they are 0, 0, 0, 1, 1, 1.
    py::object labels = np().attr("repeat")(np().attr("arange")(lines), p);
    py::object figure = steps::chart("lineplot", "lineplot")(np().attr("asarray")(x), np().attr("concatenate")(y_parts),
                                                             "label"_a = labels);
    figure.attr("set_title")("Parallel Coordinate Plot of LLM Coefficients", "fontsize"_a = 15);
    return figure.attr("render")();
}

py::object run(qv::Args& a) {
    py::object self = a.self(), split = a["dataset"];
    py::dict inputs = steps::ordered_dict({{"dataset", split}});
    py::tuple data = steps::split_data(self, split);
    py::tuple stats = steps::unpack(self.attr("get_llm_statistics")(data[0], data[1]), 6);
    py::tuple importance = steps::unpack(self.attr("calculate_fi")(data[0]), 2);
    py::dict value = steps::ordered_dict(
        {{"Names", importance[0]}, {"Bias & Weights", stats[1]}, {"STD_DEV", stats[5]}, {"Importance", importance[1]}});
    // These keywords must match the parameter text of the static method registered below and the
    // keys visualize reads.
    py::object options = self.attr("_visualize_llm_pc")("feature_names"_a = importance[0], "all_bias_weight"_a = stats[1],
                                                        "feature_importance"_a = importance[1],
                                                        "ystd_llms"_a = stats[5]);
    return steps::result(self, "llm_pc", inputs, value, py::none(), options);
}

}  // namespace

QV_MODULE("quorvel.testsuite.interpret.tessaly.llm_pc") {
    auto cls = m.cls("LLMParallelCoordinate", py::tuple(),
                     "Mixin giving the ReLU-network interpreter its parallel-coordinate view of the LLM "
                     "coefficients (run_llm_pc).");
    cls.staticmethod("_visualize_llm_pc", "feature_names, all_bias_weight, feature_importance, ystd_llms", visualize,
                     "The rendered line chart of the coefficients of every region whose response deviation is "
                     "above 0, features in descending importance; None when there is no such region.");
    cls.method("run_llm_pc", "self, dataset: str = 'test'", run, kRunDoc);
    cls.build(m);
}

}  // namespace quorvel::testsuite::interpret::tessaly::llm_pc
