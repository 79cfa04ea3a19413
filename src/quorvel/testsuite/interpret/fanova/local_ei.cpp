// LocalEffectImportance: the mixin that gives an interpreter its one-sample
// effect importance test, run_local_ei, over the host's calculate_local_ei.
#include "prelude.hpp"
#include "quorvel/testsuite/interpret/fanova/local_importance.hpp"

namespace quorvel::testsuite::interpret::fanova::local_ei {

namespace {

// Registers a mixin whose run_local_ei explains one row of a data split by the effect scores its
// host computes. The run reads the split, hands the row to calculate_local_ei, and files names,
// scores and value labels in one ordered dict that becomes both the result's value and its table.
// The same arrays go through the class's static chart method, which sorts them for drawing only,
// so the table keeps the host's order.
constexpr const char* kRunDoc = R"(Calculate and visualize local effect importance for a specific data sample.

Parameters
----------
dataset : str, default="test"
    The split the sample is taken from: "main", "train", "test" or the
    name of an extra data set.
sample_index : int, default=0
    Position of the sample among the split's rows (0-based; a negative
    value counts from the end).

Returns
-------
ValidationResult
    key "interpret_local_ei"; value and table hold "Name" (the intercept,
    every feature's main effect, every pairwise interaction), "Importance"
    (each effect's output at the sample) and "Values" (the sample's values
    as text), in that order; options hold a horizontal bar-stem chart with
    the importance on the horizontal axis and the effect names on the
    vertical axis, titled with the prediction and the actual target.
)";

py::object run(qv::Args& a) {
    py::object self = a.self(), split = a["dataset"], index = a["sample_index"];
    py::dict inputs = steps::ordered_dict({{"dataset", split}, {"sample_index", index}});
    py::tuple data = steps::split_data(self, split);
    // Indexing with a one-element list keeps the sample two-dimensional: index 3 of a split with 5
    // columns gives shape (1, 5), where a bare 3 would give shape (5,).
    py::list rows;
    rows.append(index);
    py::object sample = data[0][rows];
    // The host returns value labels before scores, while the dict below files scores second. A
    // host that keeps the empty body returns None, and unpack turns that into a TypeError.
    py::tuple computed = steps::unpack(self.attr("calculate_local_ei")(sample), 4);
    py::object names = computed[0], values = computed[1], scores = computed[2], prediction = computed[3];
    py::dict value = steps::ordered_dict({{"Name", names}, {"Importance", scores}, {"Values", values}});
    // The chart method is looked up by name on the host, so a subclass that overrides it changes
    // the drawing without touching this run.
    py::object options = local_importance::chart_of(self, "_visualize_local_ei", names, values, scores,
                                                    qv::item(data[1], index), prediction);
    return steps::result(self, "interpret_local_ei", inputs, value, steps::frame(value), options);
}

void build(qv::Module& m) {
    auto cls = m.cls("LocalEffectImportance", py::tuple(),
                     "Mixin giving an interpreter the one-sample effect importance test run_local_ei; the host "
                     "supplies calculate_local_ei.");
    cls.method(
        "calculate_local_ei", "self, X", [](qv::Args&) {},
        "Return (effect names, value labels, effect scores, prediction) for one sample given as a one-row "
        "array; supplied by the host.");
    cls.staticmethod("_visualize_local_ei", local_importance::kVisualizeParams, local_importance::visualize,
                     "The bar-stem chart of one sample's effect scores; returns the rendered option document.");
    cls.method("run_local_ei", "self, dataset: str = 'test', sample_index: int = 0", run, kRunDoc);
    steps::mark_abstract(cls.build(m), {"calculate_local_ei"});
}

}  // namespace

QV_MODULE("quorvel.testsuite.interpret.fanova.local_ei") { build(m); }

}  // namespace quorvel::testsuite::interpret::fanova::local_ei
