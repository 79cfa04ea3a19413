// SlicingFairness: a fairness metric inside the segments of one or two
// features, per protected/reference group, with weak segments flagged
// against each group's threshold (by default its whole-split metric); one
// feature at a time over many features in batch mode.
#include "prelude.hpp"
#include "runtime/keyword_calls.hpp"
#include "quorvel/testsuite/diagnose/fairness_steps.hpp"
#include "quorvel/testsuite/diagnose/run_steps.hpp"
#include "quorvel/testsuite/diagnose/slicing_steps.hpp"
#include "runtime/imports.hpp"

namespace quorvel::testsuite::diagnose::slicing_fairness {

namespace {

namespace steps = run_steps;
namespace fsteps = fairness_steps;
namespace frame = slicing_steps;
namespace keyword_calls = qv::keyword_calls;

// Measures a fairness metric in every segment for each protected/reference group and gathers
// records, tables and chart options. run settles the metric, checks features and task, reads the
// split and predicts on it, then fills one Inputs that every group shares, so all groups are cut
// at the same bins. write_thresholds must store each group's threshold in the copied config before
// slice_group reads it back. From there single_mode slices the given features together, while
// batch_mode takes them one by one and stacks each group's records. Slicing and scoring go through
// attributes of self (_run, _evaluate_segment, _get_score_func), so a subclass can replace them.
constexpr const char* kModule = "quorvel.testsuite.diagnose.slicing_fairness";

// Used twice at registration: as the signature of run and as the source of the parameter names
// that run hands to keyword_calls::keywords. Keeping one string keeps the two in step.
const char* const kRunParams =
    "self, group_config, features: Union[str, Tuple] = None, favorable_label: int = 1, dataset: str = 'test', "
    "metric: str = None, method: str = 'uniform', bins: Union[int, Dict] = 10, n_estimators: int = 1000, "
    "threshold: Union[float, int] = None";

using qv::np;
using qv::pd;

// ======================================================================
// The score function of one segment.

py::object get_score_func(qv::Args& a) {
    // Held by value in the lambda below, so the returned function keeps both objects alive after
    // this call ends.
    py::object score_func = a["score_func"], metric = a["metric"];
    return qv::make_function(
        {"_score_func", "SlicingFairness._get_score_func.<locals>._score_func", kModule,
         "sample_idx, y, prediction, protected, reference, favorable_label=1",
         "The fairness metric on the rows sample_idx of the four row-aligned vectors.", {}},
        [score_func, metric](qv::Args& s) {
            py::object idx = s["sample_idx"];
            // asarray comes first so that the index is positional: a pandas Series would look up
            // sample_idx by label instead. With sample_idx [0, 2] and y [5, 6, 7] the score
            // function gets [5, 7]. The same idx is applied to all four vectors, which keeps them
            // aligned row by row.
            auto rows = [&](const char* name) { return np().attr("asarray")(s[name])[idx]; };
            return score_func("metric"_a = metric, "y"_a = rows("y"), "prediction"_a = rows("prediction"),
                              "protected"_a = rows("protected"), "reference"_a = rows("reference"),
                              "favorable_label"_a = s["favorable_label"]);
        });
}

// ======================================================================
// run, as steps.

// Distinct entries in first-seen order: None is every active feature in
// batch mode (one-element tuples), a name the list holding it, a tuple its
// entries.
py::list normalised_features(py::handle features, py::handle ds) {
    py::list entries;
    if (features.is_none()) {
        // Wrapping each name in a tuple is what makes is_batch choose batch mode for None; bare
        // names would be read as one joint slicing.
        for (py::handle name : ds.attr("feature_names")) entries.append(py::make_tuple(name));
    } else if (py::isinstance<py::str>(features)) {
        // A string has to be caught before the general case, because turning it into a list would
        // split 'x1' into 'x' and '1'.
        entries.append(features);
    } else {
        entries = py::list(py::reinterpret_borrow<py::object>(features));
    }
    py::list distinct;
    // Membership is tested by equality, so ('x1', 'x1') becomes ['x1'] and is sliced as one
    // feature. In batch mode a repeated tuple would otherwise add its segments to the group tables
    // twice.
    for (py::handle e : entries)
        if (!qv::contains(distinct, e)) distinct.append(e);
    return distinct;
}

// 'single' (feature names), 'batch' (one-element tuples) or an
// InvalidArgument naming the entries.
bool is_batch(const py::list& features, py::handle all_names) {
    // Both flags start true and each entry can only clear them. An empty list leaves single true
    // and batch false, so it counts as single mode. A mix such as ('x1', ('x2',)) clears both and
    // ends in the error.
    bool single = true, batch = py::len(features) > 0;
    for (py::handle f : features) {
        single = single && qv::contains(all_names, f);
        // The tests run left to right: the type and length checks guard the f[0] lookup, which is
        // not valid for every kind of entry.
        batch = batch && py::isinstance<py::tuple>(f) && py::len(f) == 1 && qv::contains(all_names, f[py::int_(0)]);
    }
    if (single) return false;
    if (batch) return true;
    qv::raise(qv::import_from("quorvel.exceptions", "InvalidArgument"),
              "features " + steps::quoted(features) +
                  " fits neither mode; give one or two feature names, e.g. ('x1', 'x2'), or one-element tuples of "
                  "names, e.g. (('x1',), ('x2',)).");
}

// What run works out once and every group's slicing reads. The row vectors and the data table must
// describe the same rows in the same order, since segments found in data are scored by row index
// in y and prediction. Each entry of groups maps a group to a record with "protected" and
// "reference" vectors.
struct Inputs {
    py::object data, y, weights, prediction, bins_dict, score_func;
    py::dict groups;
    py::object metric, favorable;
    py::object split;
    // 1 when low metric values are the weak side, -1 when high ones are. It has no default, so run
    // must set it before any slicing.
    int sign;
};

// The bins of the features asked for (`names`), from their columns of the
// split's table; "auto-xgb1" learns them with every active feature, whose
// one boosted model sees them all.
py::object bins_of(py::handle ds, qv::Args& a, const steps::SplitArrays& arrays, py::handle data,
                   py::handle residuals, const py::list& names) {
    // Decides which matrix is binned: the active features the model was fed, or just the requested
    // columns of the full table.
    const bool xgb = qv::equals(a["method"], "auto-xgb1");
    py::object get_slicing_bins = qv::import_from("quorvel.testsuite.utils.slicing_utils", "get_slicing_bins");
    py::object X = py::reinterpret_borrow<py::object>(arrays.X), feature_names = ds.attr("feature_names"),
               feature_types = ds.attr("feature_types");
    if (!xgb) {
        py::list all = py::list(ds.attr("all_feature_names")), all_types = py::list(ds.attr("all_feature_types"));
        py::list positions, types;
        for (py::handle name : names) {
            // data holds inactive features too, so positions are looked up in all_feature_names.
            // With all names ['a', 'b', 'c'] and names ['c', 'a'], positions becomes [2, 0] and
            // types follows in that same order.
            positions.append(all.attr("index")(name));
            types.append(all_types[positions[py::len(positions) - 1]]);
        }
        // Indexing with a list of positions keeps the result two-dimensional even for a single
        // name.
        X = np().attr("asarray")(data)[py::make_tuple(py::slice(py::none(), py::none(), py::none()), positions)];
        feature_names = names;
        feature_types = types;
    }
    py::tuple found(get_slicing_bins("X"_a = X, "residuals"_a = residuals, "sample_weight"_a = arrays.w,
                                     "feature_names"_a = feature_names, "feature_types"_a = feature_types,
                                     "method"_a = a["method"], "bins"_a = a["bins"],
                                     "n_estimators"_a = a["n_estimators"]));
    // Only the first item, the bins, is needed here; run passes it on as bins_dict.
    return found[0];
}

// The group's threshold: the argument, or its metric over every row.
void write_thresholds(py::handle self, py::handle config, const Inputs& in, py::handle threshold) {
    // Taking every row index as the segment makes _evaluate_segment return the metric of the whole
    // split, computed by the same path as the segments it will be compared with.
    py::object all_rows = np().attr("arange")(py::len(in.y));
    for (auto entry : in.groups) {
        py::object value = py::reinterpret_borrow<py::object>(threshold);
        // Only None asks for the group's own metric. A given threshold, 0 included, is written
        // unchanged for every group.
        if (threshold.is_none())
            value = py::tuple(self.attr("_evaluate_segment")(
                "score_func"_a = in.score_func, "sample_idx"_a = all_rows, "y"_a = in.y, "prediction"_a = in.prediction,
                "protected"_a = entry.second["protected"], "reference"_a = entry.second["reference"],
                "favorable_label"_a = in.favorable))[1];
        config[entry.first][py::str("Threshold")] = value;
    }
}

// Runs one slicing for one group and returns what _run gives; the callers read item 0 as the
// records, 1 as the table and 2 as the chart options. The group's threshold must already be in
// config. The group name is added to the title so that charts of different groups can be told
// apart.
py::tuple slice_group(py::handle self, py::handle config, const Inputs& in, py::handle group, py::handle record,
                      py::handle features) {
    const std::string title = py::str(self.attr("name")).cast<std::string>() + " (" + py::str(group).cast<std::string>() + ")";
    return self.attr("_run")("X"_a = in.data, "dataset"_a = in.split, "features"_a = features,
                             "bins_dict"_a = in.bins_dict, "metric"_a = in.metric,
                             "threshold"_a = config[group][py::str("Threshold")], "score_sign"_a = in.sign,
                             "score_func"_a = in.score_func, "favorable_label"_a = in.favorable, "y"_a = in.y,
                             "prediction"_a = in.prediction, "protected"_a = record["protected"],
                             "reference"_a = record["reference"], "name"_a = title);
}

// The metric's own name heads the score column, so the list depends on the resolved metric and
// must not be built while that is still None.
py::list table_columns(py::handle metric) {
    py::list columns;
    for (const char* c : {"Feature", "Segment", "Size"}) columns.append(c);
    columns.append(metric);
    columns.append("Threshold");
    columns.append("Weak");
    return columns;
}

// Hands the whole feature list to each slicing, so two names give one joint 2-D slicing per group
// rather than two 1-D ones.
void single_mode(py::handle self, py::handle config, const Inputs& in, const py::list& features, py::dict& value,
                 py::dict& table, py::dict& options) {
    for (auto entry : in.groups) {
        py::tuple out = slice_group(self, config, in, entry.first, entry.second, features);
        value[entry.first] = out[0];
        table[entry.first] = out[1];
        options[entry.first] = out[2];
    }
}

// Loops over features outside and groups inside, because value and options are keyed by feature
// first while the tables are keyed by group. pieces bridges the two by collecting each group's
// frames across features.
void batch_mode(py::handle self, py::handle config, const Inputs& in, const py::list& features, py::dict& value,
                py::dict& table, py::dict& options) {
    py::list columns = table_columns(in.metric);
    py::dict pieces;
    for (auto entry : in.groups) pieces[entry.first] = py::list();
    for (py::handle f : features) {
        py::object name = f[py::int_(0)];
        py::list one;
        one.append(name);
        py::dict records, charts;
        for (auto entry : in.groups) {
            py::tuple out = slice_group(self, config, in, entry.first, entry.second, one);
            records[entry.first] = out[0];
            charts[entry.first] = out[2];
            // The table is rebuilt from the records and the per-feature one in out[1] is left
            // aside, as rows of all features have to be sorted together afterwards.
            pieces[entry.first].attr("append")(pd().attr("DataFrame")(out[0])[columns]);
        }
        value[name] = records;
        options[name] = charts;
    }
    for (auto entry : in.groups) {
        // concat raises on an empty list; is_batch accepts batch mode only for at least one
        // feature, so each group has a frame here.
        py::object stacked = pd().attr("concat")(pieces[entry.first])[columns];
        // Puts the weakest segments first. With sign 1, values 0.9, 0.6, NaN come out as 0.6, 0.9,
        // NaN; with sign -1 as 0.9, 0.6, NaN. The index is reset because every piece brought its
        // own numbering from 0.
        table[entry.first] = stacked.attr("sort_values")(in.metric, "ascending"_a = in.sign > 0, "na_position"_a = "last")
                                 .attr("reset_index")("drop"_a = true);
    }
}

py::object run(qv::Args& a, const std::vector<std::string>& names) {
    py::object self = a.self(), ds = self.attr("dataset"), model = self.attr("model");
    py::object config = fsteps::plain_copy(a["group_config"]);
    py::dict inputs = keyword_calls::keywords(a, names);
    // The same object as config, not a second copy, so thresholds written further down still show
    // up in the reported inputs.
    inputs["group_config"] = config;
    Inputs in;
    in.metric = a["metric"];
    // The metric is settled first because the score function, the sign and the table columns all
    // depend on it. For any other task it can stay None, which the task check below deals with
    // before data is read.
    if (in.metric.is_none() && steps::is_regression(ds)) in.metric = py::str("SMD");
    if (in.metric.is_none() && steps::is_classification(ds)) in.metric = py::str("AIR");
    in.favorable = a["favorable_label"];
    in.split = a["dataset"];
    const bool xgb = qv::equals(a["method"], "auto-xgb1");
    // "auto-xgb1" learns its bins from the active features alone, so only those names are valid
    // for it; the other methods can bin any feature of the dataset.
    qv::import_from("quorvel.utils.arg_valid", "validate_features")(
        "features"_a = a["features"], "feature_names"_a = ds.attr(xgb ? "feature_names" : "all_feature_names"));
    py::list features = normalised_features(a["features"], ds);
    const bool batch = is_batch(features, ds.attr("all_feature_names"));
    if (!steps::is_regression(ds) && !steps::is_classification(ds)) steps::unsupported_task(ds, "The slicing fairness test");
    // Inactive features are kept so that column positions match all_feature_names, as bins_of
    // expects. The model gets arrays.X instead.
    in.data = ds.attr("get_data")("dataset"_a = in.split, "active_sample"_a = true, "active_feature"_a = false);
    steps::SplitArrays arrays = steps::read_split(ds, in.split, "dataset");
    in.y = arrays.y;
    in.prediction = model.attr("predict")(arrays.X);
    // Only the "auto-xgb1" bins read residuals: y minus the prediction (the
    // probability of class 1 for a classifier), the regression's one
    // prediction serving both.
    py::object residuals = py::none();
    if (xgb) {
        py::object fitted = steps::is_regression(ds) ? in.prediction
                                                     : fsteps::class_one(model.attr("predict_proba")(arrays.X));
        // ravel flattens a prediction of shape (n, 1); subtracting that from a 1-D y would
        // broadcast to an n by n matrix. For a classifier, y = 1 with a class 1 probability of 0.8
        // leaves a residual of 0.2.
        residuals = arrays.y - np().attr("ravel")(fitted);
    }
    in.bins_dict = bins_of(ds, a, arrays, in.data, residuals, frame::asked_names(py::tuple(features)));
    // Parsed from the copy, before write_thresholds, which walks these groups and writes into
    // their config entries.
    in.groups = fsteps::parse_groups(ds, in.split, config);
    in.score_func = self.attr("_get_score_func")(fsteps::calculate_metric(), in.metric);
    // Tested on the resolved metric, so a regression that fell back to "SMD" with favorable_label
    // 0 gets -1 as well.
    in.sign = (qv::equals(in.metric, "SMD") && qv::equals(in.favorable, py::int_(0))) ? -1 : 1;
    write_thresholds(self, config, in, a["threshold"]);
    py::dict value, table, options;
    if (batch)
        batch_mode(self, config, in, features, value, table, options);
    else
        single_mode(self, config, in, features, value, table, options);
    return steps::result(self, inputs, value, table, options);
}

const char* const kClassDoc =
    "Weak segments of fairness: a fairness metric inside the segments of one or two\n"
    "features, per protected/reference group.\n";

const char* const kRunDoc =
    "Run the slicing fairness test.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "group_config : mapping\n"
    "    The groups (see parse_group_config). The run works on a copy, into which each\n"
    "    group's \"Threshold\" and filled-in bounds are written; inputs[\"group_config\"] is\n"
    "    that copy, the mapping given is left as it is.\n"
    "features : str or tuple, default=None\n"
    "    A name or a pair of names (one 1-D or 2-D slicing); a tuple of one-element tuples,\n"
    "    or None for every active feature (batch mode, 1-D per feature).\n"
    "favorable_label : int, default=1\n"
    "    With \"SMD\", 0 makes larger values the weak side.\n"
    "dataset : str, default=\"test\"\n"
    "metric : {\"AIR\", \"PR\", \"RR\", \"SMD\"}, default=None\n"
    "    None: \"SMD\" for regression, \"AIR\" for classification. Computed on the\n"
    "    predictions (labels for a classifier); sample weights shape the bins only.\n"
    "method : {\"uniform\", \"quantile\", \"auto-xgb1\", \"precompute\"}, default=\"uniform\"\n"
    "bins : int or dict, default=10\n"
    "n_estimators : int, default=1000\n"
    "threshold : float, default=None\n"
    "    None: each group's metric over the whole split. A segment is weak when its metric\n"
    "    is at most the threshold (at least it, for \"SMD\" with favorable_label 0).\n"
    "\n"
    "Returns\n"
    "-------\n"
    "ValidationResult\n"
    "    Single mode: value, table and options keyed by group; batch mode: value and\n"
    "    options keyed by feature, then group, and one table per group over all features.\n"
    "\n"
    "Raises\n"
    "------\n"
    "InvalidArgument\n"
    "    Features that validate_features refuses or that fit neither mode.\n"
    "ValueError\n"
    "    A task type other than regression and classification, or another method.\n";

void build_slicing_fairness(qv::Module& m) {
    auto cls = m.cls("SlicingFairness", py::make_tuple(frame::slicing_test_base()), kClassDoc);
    frame::define_constructor(cls, "diagnose_slicing_fairness", "Slicing Fairness Test");
    cls.staticmethod("_get_score_func", "score_func, metric", get_score_func,
                     "A score function of (sample_idx, y, prediction, protected, reference, favorable_label=1)\n"
                     "that calls score_func(metric=metric, ...) on the rows sample_idx.");
    // The names are parsed once at registration and kept in the lambda, so calls to run do not
    // parse the signature again.
    cls.method(
        "run", kRunParams, [names = keyword_calls::parameter_names(kRunParams)](qv::Args& a) { return run(a, names); },
        kRunDoc);
    cls.build(m);
}

}  // namespace

QV_MODULE(kModule) { build_slicing_fairness(m); }

}  // namespace quorvel::testsuite::diagnose::slicing_fairness
