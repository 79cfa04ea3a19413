// LocalFeatureImportance: the mixin that gives an interpreter its one-sample
// feature importance test, run_local_fi, over the host's calculate_local_fi
// and, for centring, predict_main_effect.
#include "prelude.hpp"
#include "quorvel/testsuite/interpret/fanova/local_importance.hpp"

namespace quorvel::testsuite::interpret::fanova::local_fi {

namespace {

// Registers a mixin whose run_local_fi scores each feature's contribution to the prediction of one
// row. The run reads a split, passes the row to the host's calculate_local_fi, and optionally
// shifts the scores by mean main effects taken over the entire split. The resulting scores feed
// the value dict, the table and the chart alike, so all three agree on whether centring was
// applied. Centring needs the host's predict_main_effect as well; without centring that method is
// not called.
constexpr const char* kRunDoc = R"(Calculates and visualizes feature importance scores for a single sample.

Parameters
----------
dataset : str, default="test"
    The split the sample is taken from: "main", "train", "test" or the
    name of an extra data set.
sample_index : int, default=0
    Position of the sample among the split's rows (0-based; a negative
    value counts from the end).
centered : bool, default=True
    Whether to subtract from each feature's score the mean of that
    feature's main effect over the chosen split.

Returns
-------
ValidationResult
    key "interpret_fi_local"; value and table hold "Name", "Importance"
    (each feature's contribution: its main effect plus half of each of its
    pairwise interactions, centred when asked) and "Values" (the sample's
    feature values) in the data set's feature order; options hold a
    horizontal bar-stem chart with the importance on the horizontal axis
    and the feature names on the vertical axis, titled with the prediction
    and the actual target.
)";

// The scores less each feature's mean main effect over the whole split.
py::object centred(py::handle self, py::handle X, py::handle scores) {
    // Runs on all rows of the split, not just the sample, because the means are taken over rows;
    // the cost of centring therefore grows with the split.
    py::object main_effects = self.attr("predict_main_effect")(X);
    // The mixin's own predict_main_effect has an empty body and returns None. Catching it here
    // gives a message that names the remedy, instead of an error from inside np.mean.
    if (main_effects.is_none())
        qv::raise(PyExc_TypeError,
                  "centered=True subtracts the split's mean main effects, and the interpreter's predict_main_effect "
                  "returned None; give the interpreter a predict_main_effect(X), or pass centered=False.");
    py::handle np = steps::np();
    // Axis 0 averages over rows and leaves one mean per feature, in column order, so the scores
    // must follow that order too. Scores [0.5, -0.2] with means [0.1, 0.3] become [0.4, -0.5].
    return np.attr("asarray")(scores) - np.attr("mean")(main_effects, "axis"_a = 0);
}

py::object run(qv::Args& a) {
    py::object self = a.self(), split = a["dataset"], index = a["sample_index"], centered = a["centered"];
    py::dict inputs = steps::ordered_dict({{"dataset", split}, {"sample_index", index}, {"centered", centered}});
    py::tuple data = steps::split_data(self, split);
    py::object X = data[0];
    // A plain index gives the row as a vector, the shape calculate_local_fi is declared to take,
    // and the same vector fills the "Values" column.
    py::object values = qv::item(X, index);
    py::tuple computed = steps::unpack(self.attr("calculate_local_fi")("X"_a = values), 3);
    py::object names = computed[0], scores = computed[1], prediction = computed[2];
    // Centring has to come before the value dict and the chart are built, since both take whatever
    // scores holds at that point.
    if (qv::truthy(centered)) scores = centred(self, X, scores);
    py::dict value = steps::ordered_dict({{"Name", names}, {"Importance", scores}, {"Values", values}});
    py::object options = local_importance::chart_of(self, "_visualize_local_fi", names, values, scores,
                                                    qv::item(data[1], index), prediction);
    return steps::result(self, "interpret_fi_local", inputs, value, steps::frame(value), options);
}

void build(qv::Module& m) {
    auto cls = m.cls("LocalFeatureImportance", py::tuple(),
                     "Mixin giving an interpreter the one-sample feature importance test run_local_fi; the host "
                     "supplies calculate_local_fi and predict_main_effect.");
    cls.method(
        "calculate_local_fi", "self, X", [](qv::Args&) {},
        "Return (feature names, feature scores, prediction) for one sample given as a vector of feature "
        "values; supplied by the host.");
    cls.method(
        "predict_main_effect", "self, X", [](qv::Args&) {},
        "Return the main-effect output of every feature for every row of X (rows x features); supplied by "
        "the host.");
    cls.staticmethod("_visualize_local_fi", local_importance::kVisualizeParams, local_importance::visualize,
                     "The bar-stem chart of one sample's feature scores; returns the rendered option document.");
    cls.method("run_local_fi", "self, dataset: str = 'test', sample_index: int = 0, centered: bool = True", run,
               kRunDoc);
    // The marking reads the methods from the class's __dict__, so it has to follow cls.build.
    steps::mark_abstract(cls.build(m), {"calculate_local_fi", "predict_main_effect"});
}

}  // namespace

QV_MODULE("quorvel.testsuite.interpret.fanova.local_fi") { build(m); }

}  // namespace quorvel::testsuite::interpret::fanova::local_fi
