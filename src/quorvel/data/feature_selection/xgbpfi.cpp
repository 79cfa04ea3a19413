// FeatureSelectXGBPFI: features ranked by the permutation importance of a
// shallow boosted-tree model fitted on one split, as shares of the total,
// selected above a threshold.
#include "prelude.hpp"
#include "quorvel/data/feature_selection/importance.hpp"
#include "runtime/keyword_calls.hpp"
#include "quorvel/data/split_arrays.hpp"

namespace quorvel::data::feature_selection::xgbpfi {

namespace {

// Fits a shallow boosted-tree model on one split, measures how much shuffling each feature hurts
// it, and turns the means into shares of their sum. The run function drives this path: it takes
// the split's arrays, lets model_for choose the model, fits and measures, then hands the shares
// and the threshold to the common importance code, which makes the result. The class built at the
// end stores the data set in its constructor, and run reads it back from there.
const char* const kParams =
    "self, dataset: str = 'train', n_repeats: int = 10, threshold: float = 0.1, random_state: int = 0";

const char* const kRunDoc = R"doc(Select features by the permutation importance of a boosted-tree model.

A model of depth 2 with 500 trees (a regressor or a classifier by the data
set's task type, unseeded) is fitted on the split; each feature's mean
permutation importance over `n_repeats` shuffles of the same rows, clipped
below at 0, is divided by their sum. When every importance is 0, every
share is 0.

Parameters
----------
dataset : {"main", "train", "test"} or the name of an extra split, default="train"
    The split whose active rows fit the model and measure the importances.
n_repeats : int, default=10
    How many times each feature is permuted.
threshold : float, default=0.1
    A feature is selected when its share is strictly greater.
random_state : int, default=0
    The seed of the permutations.

Returns
-------
ValidationResult
    - key: "data_fs_xgbpfi"
    - data: Name of the dataset used
    - inputs: Input parameters
    - value: Dictionary containing:

        - "selected": the selected feature names, in feature order

    - table: "Name", "Importance", "Selected", largest share first, rows
      labelled by feature position
    - options: horizontal bar chart of the shares with the threshold
)doc";

constexpr const char* kXgbModule = "quorvel.models.wrappers.builtin.xgboost";

// The task type decides between regressor and classifier; any other value, an unset one included,
// ends in a ValueError before the wrapper module is imported.
py::object model_for(py::handle ds) {
    py::object task = ds.attr("task_type");
    const char* cls = qv::equals(task, "Regression")       ? "QvXGBRegressor"
                      : qv::equals(task, "Classification") ? "QvXGBClassifier"
                                                           : nullptr;
    if (!cls)
        qv::raise(PyExc_ValueError, "The data set's task type is " + py::repr(task).cast<std::string>() +
                                        ", so no model can be chosen; set it to 'Regression' or 'Classification' "
                                        "with ds.set_task_type(...).");
    return qv::import_from(kXgbModule, cls)("max_depth"_a = 2, "n_estimators"_a = 500);
}

py::object run(qv::Args& a, const std::vector<std::string>& names) {
    py::object self = a.self(), ds = self.attr("dataset");
    py::dict inputs = qv::keyword_calls::keywords(a, names);
    py::tuple arrays = split_arrays::split_arrays(ds, a["dataset"]);
    py::object y = split_arrays::split_target(arrays, "feature_select_xgbpfi");
    py::object model = model_for(ds);
    model.attr("fit")(arrays[0], y);
    py::object numpy = importance::np();
    // The importances are measured on the rows the model was just fitted on, so they tell what the
    // model relies on, not how well it generalises. The target is flattened to one dimension for
    // this call only.
    py::object measured = qv::import_from("sklearn.inspection", "permutation_importance")(
        "estimator"_a = model, "X"_a = arrays[0], "y"_a = numpy.attr("ravel")(y), "n_repeats"_a = a["n_repeats"],
        "random_state"_a = a["random_state"]);
    // A shuffle can improve the score by chance and give a negative mean, which would distort the
    // sum. Means of 0.3, 0.1 and -0.05 are clipped to 0.3, 0.1 and 0, so the total is 0.4 and the
    // shares are 0.75, 0.25 and 0.
    py::object raw = numpy.attr("maximum")(measured.attr("importances_mean"), 0.0);
    py::object total = raw.attr("sum")();
    // No importance at all gives shares of 0, not 0/0.
    py::object shares = qv::greater(total, py::int_(0)) ? raw / total : numpy.attr("zeros_like")(raw);
    return importance::result(self, ds, inputs, shares, a["threshold"], "Feature Selection (XGB-PFI)");
}

void build_selector(qv::Module& m) {
    auto cls = m.cls("FeatureSelectXGBPFI", py::tuple(),
                     "Feature selection by boosted-tree permutation importance; see `run`.");
    cls.method("__init__", "self, dataset", [](qv::Args& a) {
        py::object self = a.self();
        self.attr("dataset") = a["dataset"];
        self.attr("key") = py::str("data_fs_xgbpfi");
    });
    // The parameter names are read from the signature text once, at registration, and kept in the
    // lambda; using kParams for both keeps the recorded inputs in step with the signature.
    cls.method(
        "run", kParams, [names = qv::keyword_calls::parameter_names(kParams)](qv::Args& a) { return run(a, names); },
        kRunDoc);
    cls.build(m);
}

}  // namespace

QV_MODULE("quorvel.data.feature_selection.xgbpfi") { build_selector(m); }

}  // namespace quorvel::data::feature_selection::xgbpfi
