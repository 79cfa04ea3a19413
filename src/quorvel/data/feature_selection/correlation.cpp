// FeatureSelectCORR: features scored by the strength of their association
// with the target on one split (calculate_corr picks the measure from the
// two types), selected above a threshold.
#include "prelude.hpp"
#include "quorvel/data/feature_selection/importance.hpp"
#include "runtime/keyword_calls.hpp"
#include "quorvel/data/split_arrays.hpp"

namespace quorvel::data::feature_selection::correlation {

namespace {

// One string serves as the signature and as the source of the names recorded in `inputs`, so a
// parameter added here appears in both.
const char* const kParams =
    "self, dataset: str = 'train', method: str = 'pearson', threshold: float = 0.2, random_state: int = 0";

const char* const kRunDoc = R"doc(Select features by their association with the target.

The measure follows the types of the feature and of the target:
`method` for two numerical columns, Theil's U for a numerical and a
categorical one, the correlation ratio for two categorical ones; a "mixed"
or "date" column scores 1.0, so it is kept rather than dropped unmeasured.
Only the absolute value counts.

Parameters
----------
dataset : {"main", "train", "test"} or the name of an extra split, default="train"
    The split whose active rows are used.
method : {"pearson", "spearman", "kendall", "xicor"}, default="pearson"
    The coefficient for a numerical feature against a numerical target.
threshold : float, default=0.2
    A feature is selected when its importance is strictly greater.
random_state : int, default=0
    Recorded in `inputs`; nothing here is random.

Returns
-------
ValidationResult
    - key: "data_fs_corr"
    - data: Name of the dataset used
    - inputs: Input parameters
    - value: Dictionary containing:

        - "selected": the selected feature names, in feature order

    - table: "Name", "Importance", "Selected", largest importance first,
      rows labelled by feature position
    - options: horizontal bar chart of the importances with the threshold
)doc";

// Scores one feature at a time against the target and leaves the selection, table and chart to
// importance::result. The scores are appended in feature order because that function matches them
// to names by position.
py::object run(qv::Args& a, const std::vector<std::string>& names) {
    py::object self = a.self(), ds = self.attr("dataset");
    py::dict inputs = qv::keyword_calls::keywords(a, names);
    py::tuple arrays = split_arrays::split_arrays(ds, a["dataset"]);
    py::object y = split_arrays::split_target(arrays, "feature_select_corr");
    py::object numpy = importance::np();
    // The target becomes the last column, which is why its name and type are appended at the end
    // of the two lists below: with three features, column 3 is the target.
    py::object data = numpy.attr("column_stack")(py::make_tuple(arrays[0], y));

    py::object target = ds.attr("target_feature_name");
    py::list all_types = ds.attr("all_feature_types");
    py::list column_names = ds.attr("feature_names"), column_types = ds.attr("feature_types");
    column_names.append(target);
    // The target's type comes from the list covering all columns, looked up by the target's own
    // index, since it has to be added to the feature types.
    column_types.append(all_types[ds.attr("target_feature_index").cast<py::ssize_t>()]);
    py::object calculate_corr = qv::import_from("quorvel.data.utils.correlation", "calculate_corr");
    py::list importances;
    for (py::handle feature : py::list(ds.attr("feature_names"))) {
        // The pair is passed as (feature, target), so row 0, column 1 of the returned table is the
        // feature against the target.
        py::object table = calculate_corr("data"_a = data, "features"_a = py::make_tuple(feature, target),
                                          "feature_names"_a = column_names, "feature_types"_a = column_types,
                                          "method"_a = a["method"]);
        // The sign is dropped before the threshold is applied: a coefficient of -0.6 scores 0.6
        // and passes 0.2. A NaN score is greater than nothing, so that feature stays unselected
        // and sorts last.
        importances.append(qv::absolute(py::object(table.attr("iloc")[py::make_tuple(0, 1)])));
    }
    return importance::result(self, ds, inputs, importances, a["threshold"], "Feature Selection (Correlation)");
}

void build_selector(qv::Module& m) {
    auto cls = m.cls("FeatureSelectCORR", py::tuple(),
                     "Feature selection by association with the target; see `run`.");
    // The key is stored on the instance because importance::result reads it back from there for
    // the result.
    cls.method("__init__", "self, dataset", [](qv::Args& a) {
        py::object self = a.self();
        self.attr("dataset") = a["dataset"];
        self.attr("key") = py::str("data_fs_corr");
    });
    // The parameter names are worked out once, when the class is built, and kept in the lambda for
    // every later call.
    cls.method(
        "run", kParams, [names = qv::keyword_calls::parameter_names(kParams)](qv::Args& a) { return run(a, names); },
        kRunDoc);
    cls.build(m);
}

}  // namespace

QV_MODULE("quorvel.data.feature_selection.correlation") { build_selector(m); }

}  // namespace quorvel::data::feature_selection::correlation
