// LLMProfile: the interpreter's "llm_profile" result, one feature's
// centred contribution inside each leading region (upper panel) and the
// distribution of its values there (lower panel).
#include "prelude.hpp"
#include "quorvel/testsuite/interpret/fanova/steps.hpp"
#include "runtime/imports.hpp"

namespace quorvel::testsuite::interpret::tessaly::llm_profile {

namespace steps = fanova::steps;

namespace {

using qv::np;

// Follows one feature through the first regions and charts its centred contribution beside the
// density of its values. run turns the feature name into a column index, gathers the region
// statistics and importance, caps the number of regions and strips the bias column before calling
// visualize through self. visualize collects the points region by region into parallel lists,
// joins them, and feeds both panels from the same joined values and labels. title supplies the
// heading. The column index has to mean the same feature in the data, the weights, the names and
// the importance.
const char* const kRunDoc = R"(Profile one feature across the leading local linear models (LLMs).

The upper panel draws, for each of the first `nllms` regions whose
samples spread the feature's values, the feature's centred contribution
(coefficient x value, minus its mean) against the value; the lower panel
the density of the feature's values in each of those regions.

Parameters
----------
feature : str
    The feature to profile, one of the data set's feature names.
dataset : {"main", "train", "test"}, default="test"
    The split whose rows are drawn (or the name of an extra data set).
nllms : int, default=30
    How many of the first regions to draw at most.

Returns
-------
ValidationResult
    key "llm_profile"; `value` holds "feature", "sample_idx_by_llms" (the
    rows of every region), "feature_names" and "feature_importance";
    `options` is the two-panel chart, or None when no region is drawn.
)";

// "LLM Feature Importance of <name>: <share x 100, 2 decimals>%".
py::object title(py::handle names, py::handle importance, py::handle fidx) {
    // The share is a fraction. Rounding drops trailing zeros, so 0.125 is shown as 12.5% and not
    // 12.50%.
    py::object share = py::float_(py::float_(qv::item(importance, fidx)).cast<double>() * 100.0);
    py::object rounded = qv::import("builtins").attr("round")(share, 2);
    return py::str("LLM Feature Importance of ") + py::str(qv::item(names, fidx)) + py::str(": ") +
           py::str(rounded) + py::str("%");
}

py::object visualize(qv::Args& a) {
    py::object X = np().attr("asarray")(a["X"]);
    py::object fidx = a["fidx"];
    py::object weights = np().attr("asarray")(a["all_weights"]);
    py::list samples = a["sample_idx_by_llms"];
    const long walked = a["nllms"].cast<long>();
    py::object column = X[py::make_tuple(py::slice(py::none(), py::none(), py::none()), fidx)];
    py::list xs, ys, labels;
    // The caller must keep nllms within the number of regions, since k indexes both samples and
    // weights; run does so. A count of 0 or less draws nothing and ends in None.
    for (long k = 0; k < walked; ++k) {
        // samples[k] selects the rows of region k, so xx holds only that region's values of the
        // feature.
        py::object xx = column[samples[static_cast<std::size_t>(k)]];
        // A region without rows of the split adds nothing (and has no mean to take).
        if (py::len(xx) == 0 || np().attr("std")(xx).cast<double>() < 1e-05) continue;
        // The weights come without the bias, so fidx needs no shift here, unlike a matrix that
        // still carries the bias in column 0.
        py::object yy = xx * py::object(weights[py::make_tuple(py::int_(k), fidx)]);
        // Centring removes the region's own level: values 1 and 3 with coefficient 2 give 2 and 6,
        // mean 4, so -2 and 2 are drawn.
        yy = yy - np().attr("mean")(yy);
        // Sorting both lists by the feature value makes the line run from left to right instead of
        // jumping back in row order.
        py::object order = np().attr("argsort")(xx);
        xs.append(py::object(xx[order]));
        ys.append(py::object(yy[order]));
        // One label per point keeps labels as long as the joined x and y. The label is the region
        // number k itself, so skipped regions leave gaps: with region 1 left out the labels are 0,
        // 2, 3.
        for (std::size_t i = 0; i < py::len(xx); ++i) labels.append(py::int_(k));
    }
    // Every region may have been skipped, and concatenate would raise on an empty list.
    if (py::len(xs) == 0) return py::none();
    py::object x_all = np().attr("concatenate")(xs), y_all = np().attr("concatenate")(ys);
    py::object label_array = np().attr("asarray")(labels);
    py::object lines = steps::chart("lineplot", "lineplot")(x_all, y_all, "label"_a = label_array, "symbol"_a = "circle");
    py::object density = steps::chart("kdeplot", "kdeplot")("x"_a = x_all, "label"_a = label_array,
                                                            "common_norm"_a = false);
    // Both panels get the same limits, taken over all drawn regions, so a feature value can be
    // compared between them.
    py::tuple limits = py::make_tuple(np().attr("min")(x_all), np().attr("max")(x_all));
    for (py::handle panel : {lines, density}) panel.attr("set_xaxis")("lim"_a = limits, "axis_type"_a = "value");
    py::list panels;
    panels.append(lines);
    panels.append(density);
    py::object grid = py::make_tuple(1, 10);
    py::list positions;
    // The first panel spans 0 to 7 of the ten grid steps and the second 8 to 10, which leaves one
    // step between them. The positions follow the order of the panels list.
    positions.append(py::make_tuple(py::make_tuple(0, 1), py::make_tuple(0, 7)));
    positions.append(py::make_tuple(py::make_tuple(0, 1), py::make_tuple(8, 10)));
    py::object combined = qv::import_from("vistrel.plot.container", "SubPlots")(
        panels, "subplots_grid"_a = py::list(grid), "subplots_position"_a = positions);
    combined.attr("set_title")(title(a["feature_names"], a["feature_importance"], fidx), "fontsize"_a = 15);
    return combined.attr("render")();
}

py::object run(qv::Args& a) {
    py::object self = a.self(), feature = a["feature"], split = a["dataset"], wanted = a["nllms"];
    py::dict inputs = steps::ordered_dict({{"feature", feature}, {"dataset", split}, {"nllms", wanted}});
    py::tuple data = steps::split_data(self, split);
    // list.index raises ValueError for a name the data set lacks, before any statistics are
    // computed; a repeated name resolves to its first column.
    py::object fidx = py::list(self.attr("dataset").attr("feature_names")).attr("index")(feature);
    py::tuple stats = steps::unpack(self.attr("get_llm_statistics")(data[0], data[1]), 6);
    py::tuple importance = steps::unpack(self.attr("calculate_fi")(data[0]), 2);
    py::dict value = steps::ordered_dict({{"feature", feature},
                                          {"sample_idx_by_llms", stats[2]},
                                          {"feature_names", importance[0]},
                                          {"feature_importance", importance[1]}});
    // The smaller of the request and stats[0] is walked: 30 wanted with 12 there gives 12. The
    // recorded inputs keep the 30 as asked.
    py::object walked = qv::less(wanted, stats[0]) ? wanted : py::object(stats[0]);
    // Dropping column 0, the bias, lines the coefficient columns up with the feature index.
    py::object weights = stats[1][py::make_tuple(py::slice(py::none(), py::none(), py::none()),
                                                 py::slice(py::int_(1), py::none(), py::none()))];
    py::object options = self.attr("_visualize_llm_profile")(
        "X"_a = data[0], "fidx"_a = fidx, "feature_names"_a = importance[0], "sample_idx_by_llms"_a = stats[2],
        "all_weights"_a = weights, "feature_importance"_a = importance[1], "nllms"_a = walked);
    return steps::result(self, "llm_profile", inputs, value, py::none(), options);
}

}  // namespace

QV_MODULE("quorvel.testsuite.interpret.tessaly.llm_profile") {
    auto cls = m.cls("LLMProfile", py::tuple(),
                     "Mixin giving the ReLU-network interpreter its one-feature profile across the LLMs "
                     "(run_llm_profile).");
    cls.method("run_llm_profile", "self, feature: str, dataset: str = 'test', nllms: int = 30", run, kRunDoc);
    cls.staticmethod("_visualize_llm_profile",
                     "X, fidx, feature_names, sample_idx_by_llms, all_weights, feature_importance, nllms", visualize,
                     "The rendered two-panel profile chart of column `fidx` over the first `nllms` regions; "
                     "regions whose values spread less than 1e-05 (population deviation) are left out; None "
                     "when none is left.");
    cls.build(m);
}

}  // namespace quorvel::testsuite::interpret::tessaly::llm_profile
