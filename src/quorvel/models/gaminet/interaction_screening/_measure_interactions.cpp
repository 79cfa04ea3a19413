// quorvel.models.gaminet.interaction_screening._measure_interactions: the
// entry of the pairwise interaction screening. Cleans the inputs, settles the
// task (classification or regression) and the objective, bins the features,
// packs the native data set and ranks the candidate terms.
#include "prelude.hpp"
#include "quorvel/models/contract.hpp"
#include "quorvel/models/gaminet/interaction_screening/refusal.hpp"
#include "runtime/imports.hpp"

namespace quorvel::models::gaminet::interaction_screening::_measure_interactions {

namespace {

// The steps find their Python helpers through this name, by module_attr at the moment of use. A
// helper added to a step therefore also needs a bind_from line in QV_MODULE at the end, under
// exactly the name the step asks for.
constexpr qv::ThisModule self_module{"quorvel.models.gaminet.interaction_screening._measure_interactions"};

// Fixed values of every screening call.
constexpr long long kMaxCardinality = 1048576;  // 2^20
constexpr int kDimensions = 2;                  // the data set serves pairs

using qv::np;
// Module names read at call time, so that tests can record the steps.
std::string text(py::handle v) { return py::str(v).cast<std::string>(); }
int ndim(py::handle array) { return array.attr("ndim").cast<int>(); }
// A C-contiguous float64 array, copied only when the input is not one.
py::object contiguous_float64(py::handle v) { return np().attr("ascontiguousarray")(v, "dtype"_a = np().attr("float64")); }

// The message goes out as ValueError without a log line. Checks that must also reach the log use
// refuse_logged with self_module instead, as those on y and the unknown objective do.
[[noreturn]] void refuse(const std::string& message) { qv::raise(PyExc_ValueError, message); }

// What one call settles before binning; unset values are None.
struct Task {
    // None means that nothing has fixed the task yet. The objective, the fitted model and the
    // score shape may each fix it in that order, and the target is consulted only while it is
    // still None.
    py::object is_classification = py::none();  // None, True or False
    py::object classes = py::none();
    py::object link = py::none();
    py::object link_param = py::none();
    py::object objective = py::none();
    py::object init_scores = py::none();
    // X and y are replaced as the call proceeds: y starts as the cleaned 1-D target and ends as
    // int64 class positions or float64 values. n_classes is -1 for regression and otherwise the
    // number of classes.
    py::object X, y, n_classes;

    bool unset() const { return is_classification.is_none(); }
    // While the task is unset both is(true) and is(false) give false, so is(false) is not the
    // negation of is(true). The conflict checks rely on this: with no objective given, t.is(false)
    // cannot trigger a refusal.
    bool is(bool value) const { return !unset() && qv::truthy(is_classification) == value; }
    void set(bool value) { is_classification = py::bool_(value); }
};

// None, or a non-empty text of white space only.
bool blank(py::handle objective) {
    if (objective.is_none()) return true;
    return PyUnicode_Check(objective.ptr()) && py::len(objective) > 0 && qv::truthy(objective.attr("isspace")());
}

// The native library maps the objective text to a link, and the link to an output type that fixes
// the task. A blank objective leaves the whole Task untouched, so t.objective stays None until
// encode_target fills in "log_loss" or "rmse".
void settle_objective(Task& t, py::handle native, py::handle objective) {
    if (blank(objective)) return;
    // The first argument is is_private, false here as in the ranking call. The result is the pair
    // (link name, link parameter).
    py::tuple link = native.attr("determine_link")(false, objective);
    t.objective = py::reinterpret_borrow<py::object>(objective);
    t.link = link[0];
    t.link_param = link[1];
    py::object output = native.attr("get_output_type")(t.link);
    if (qv::equals(output, "classification"))
        t.set(true);
    else if (qv::equals(output, "regression"))
        t.set(false);
    else
        refuse_logged(self_module, "Unknown objective " + text(objective));
}

// A fitted model as init_score fixes the task, and the link when no
// objective did.
void settle_model(Task& t, py::handle native, py::handle init_score) {
    // An init_score that is neither a classifier nor a regressor, such as an array of scores,
    // changes nothing here; clean_table deals with it next.
    if (models::contract::is_classifier(init_score)) {
        // The model's own class order is kept because its score columns follow it. encode_target
        // later numbers the labels by this order instead of sorting them afresh.
        t.classes = init_score.attr("classes_");
        if (t.is(false)) refuse("objective is for regresion but the init_score is a classification model");
        t.set(true);
        // clean_init_score_and_X is handed the link, so one must be known before clean_table runs.
        // Only the name is taken from the pair; link_param remains None unless an objective
        // supplied it.
        if (t.link.is_none()) t.link = native.attr("determine_link")(false, "log_loss")[py::int_(0)];
    } else if (models::contract::is_regressor(init_score)) {
        if (t.is(true)) refuse("objective is for classification but the init_score is a regression model");
        t.set(false);
        if (t.link.is_none()) t.link = native.attr("determine_link")(false, "rmse")[py::int_(0)];
    }
}

// Cleans X against the row count of y and, when there is an init_score, turns it into scores in
// the same step. Must run after settle_model, whose link goes into that conversion, and before
// encode_target, which needs to know the task.
void clean_table(Task& t, py::handle X, py::handle init_score, py::handle feature_names, py::handle feature_types) {
    py::int_ n_y(py::len(t.y));
    if (init_score.is_none()) {
        py::tuple cleaned = qv::module_attr(self_module, "preclean_X")(X, feature_names, feature_types, n_y);
        t.X = cleaned[0];
        return;
    }
    py::tuple cleaned = qv::module_attr(self_module, "clean_init_score_and_X")(t.link, t.link_param, init_score, X,
                                                                               feature_names, feature_types, n_y);
    t.init_scores = cleaned[0];
    t.X = cleaned[1];
    // A score column per class only makes sense for classification, and the shape is known only
    // now that the scores exist. Setting the task here also keeps settle_from_target from treating
    // the target as regression values.
    if (ndim(t.init_scores) == 2) {
        if (t.is(false)) refuse("objective is for regresion but the init_score is for a multiclass model");
        t.set(true);
    }
}

// The task from the target alone, as scikit-learn names its type.
void settle_from_target(Task& t) {
    // Numbers are tried first, so text labels such as "1" and "2" are judged as 1.0 and 2.0, while
    // "cat" fails the conversion and the labels are judged as text. The converted copy serves only
    // this decision; t.y itself is not changed.
    py::object values;
    try {
        values = t.y.attr("astype")(np().attr("float64"), "copy"_a = false);
    } catch (py::error_already_set& e) {
        // Only the two errors that a failed conversion to float raises lead to the text fallback;
        // others carry on to the caller.
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
        values = t.y.attr("astype")(np().attr("str_"), "copy"_a = false);
    }
    // For example, [0.5, 1.2, 3.0] is "continuous", [0, 1, 1] is "binary" and [1, 2, 3] is
    // "multiclass".
    py::object kind = qv::import_from("sklearn.utils.multiclass", "type_of_target")(values);
    if (qv::equals(kind, "continuous"))
        t.set(false);
    else if (qv::equals(kind, "binary"))
        t.set(true);
    else if (qv::equals(kind, "multiclass"))
        t.set(t.init_scores.is_none());  // integral targets with scores are values
    else
        refuse("unrecognized target type in y");
}

// Class labels to int64 positions among the classes (the model's order, or
// the sorted labels); regression targets to float64.
void encode_target(Task& t) {
    if (!qv::truthy(t.is_classification)) {
        t.y = contiguous_float64(t.y);
        // -1 marks regression for check_score_shape and for the packed data set, where a class
        // count would otherwise stand.
        t.n_classes = py::int_(-1);
        if (t.objective.is_none()) t.objective = py::str("rmse");
        return;
    }
    py::object labels = qv::module_attr(self_module, "typify_classification")(t.y);
    if (t.classes.is_none()) {
        // The distinct labels come back sorted, with the position of each row's label among them:
        // ["b", "a", "b"] gives classes ["a", "b"] and y [1, 0, 1].
        py::tuple found = np().attr("unique")(labels, "return_inverse"_a = true);
        t.classes = found[0];
        t.y = np().attr("ascontiguousarray")(found[1], "dtype"_a = np().attr("int64"));
    } else {
        // With a model's classes ["no", "yes"], the labels ["yes", "no"] become [1, 0]. A class
        // that is missing from y still keeps its number, so the codes go on matching the model's
        // score columns.
        py::dict position;
        py::ssize_t k = 0;
        for (py::handle label : t.classes) position[label] = py::int_(k++);
        py::list encoded;
        for (py::handle label : labels) encoded.append(position[label]);  // KeyError names an unknown label
        t.y = np().attr("array")(encoded, np().attr("int64"));
    }
    // Counted from the classes, not from y: a three-class model gives 3 even when y holds only two
    // of the labels, which is what its three score columns require.
    t.n_classes = py::int_(py::len(t.classes));
    if (t.objective.is_none()) t.objective = py::str("log_loss");
}

// Scores must match the class count: one per row for two classes or
// regression, one column per class for three or more; one class drops them.
void check_score_shape(Task& t) {
    if (t.init_scores.is_none()) return;
    const long long n_classes = t.n_classes.cast<long long>();
    const int dims = ndim(t.init_scores);
    const char* mismatch = "diagreement between the number of classes in y and in the init_score shape";
    if (n_classes == 2 || n_classes == -1) {
        // Two classes need one score per row, the log-odds of class 1, so even an (n, 2) array is
        // refused here.
        if (dims != 1) refuse(mismatch);
    } else if (n_classes >= 3) {
        if (dims != 2 || py::tuple(t.init_scores.attr("shape"))[1].cast<long long>() != n_classes) refuse(mismatch);
    } else {
        // Although the scores are about to be dropped, two or more columns contradict a single
        // class and are still refused. One-dimensional scores or a single column pass and are then
        // replaced by None.
        if (dims == 2 && py::tuple(t.init_scores.attr("shape"))[1].cast<long long>() >= 2) refuse(mismatch);
        t.init_scores = py::none();
        return;
    }
    // Scores that are kept take the dtype and memory layout that the native side demands of its
    // arrays.
    t.init_scores = contiguous_float64(t.init_scores);
}

// Absent weights stay None all the way into binning and packing. Given weights must be
// one-dimensional and as long as y; they are never broadcast or cut to fit.
py::object clean_weights(py::handle sample_weight, py::handle y) {
    if (sample_weight.is_none()) return py::none();
    py::object w = qv::module_attr(self_module, "clean_dimensions")(sample_weight, "sample_weight");
    if (ndim(w) != 1) refuse("sample_weight must be 1 dimensional");
    if (py::len(w) != py::len(y))
        refuse("y has " + std::to_string(py::len(y)) + " samples and sample_weight has " + std::to_string(py::len(w)) +
               " samples");
    return contiguous_float64(w);
}

// An integer k: the k strongest of all pairs; None: all pairs; anything
// else: the caller's own terms, in its order. Pairs are made lazily.
std::pair<py::object, py::object> candidates(py::handle interactions, py::ssize_t n_features) {
    // With 4 features this yields (0, 1), (0, 2), (0, 3), (1, 2), (1, 3) and (2, 3). It is an
    // iterator, so it can be walked only once.
    py::object all_pairs = qv::import("itertools").attr("combinations")(qv::import("builtins").attr("range")(n_features), 2);
    // numpy integers are not Python ints and need their own test. A bool is a Python int, so True
    // counts as k = 1.
    const bool integral = PyLong_Check(interactions.ptr()) || py::isinstance(interactions, np().attr("integer"));
    if (integral) return {py::int_(py::reinterpret_borrow<py::object>(interactions)), all_pairs};
    // 0 as the output count means no limit, so the full ranking comes back; the caller's own terms
    // below use it in the same way.
    if (interactions.is_none()) return {py::int_(0), all_pairs};
    return {py::int_(0), py::reinterpret_borrow<py::object>(interactions)};
}

// The steps run in a fixed order because they share one Task: objective, model and score shape get
// their say before the target is examined, encoding needs the settled task, and the score check
// needs the class count that encoding finds.
py::object measure_interactions(qv::Args& a) {
    Task t;
    // y is cleaned and checked before anything else, since the row count handed to the cleaning of
    // X comes from it.
    t.y = qv::module_attr(self_module, "clean_dimensions")(a["y"], "y");
    if (ndim(t.y) != 1) refuse_logged(self_module, "y must be 1 dimensional");
    if (py::len(t.y) == 0) refuse_logged(self_module, "y cannot have 0 samples");
    py::object native = qv::module_attr(self_module, "Native").attr("get_native_singleton")();

    py::object init_score = a["init_score"];
    settle_objective(t, native, a["objective"]);
    settle_model(t, native, init_score);
    clean_table(t, a["X"], init_score, a["feature_names"], a["feature_types"]);
    // The last resort: an objective, a fitted model or two-dimensional scores have precedence over
    // what the target looks like.
    if (t.unset()) settle_from_target(t);
    encode_target(t);
    check_score_shape(t);
    py::object sample_weight = clean_weights(a["sample_weight"], t.y);

    // construct_bins takes a list of bin limits by level. One entry gives a single level, which
    // serves the pairs.
    py::list levels;
    levels.append(a["max_interaction_bins"]);
    // The three parts used below are the feature names at index 0, the feature types at 1 and the
    // bins at 2. The names and types passed on to the packing are these results, not the caller's
    // arguments.
    py::tuple binned = qv::module_attr(self_module, "construct_bins")(
        "X"_a = t.X, "y"_a = t.y, "sample_weight"_a = sample_weight, "feature_names_given"_a = a["feature_names"],
        "feature_types_given"_a = a["feature_types"], "max_bins_leveled"_a = levels, "binning"_a = "quantile",
        "min_samples_bin"_a = 1, "min_unique_continuous"_a = 0);
    py::object bins = binned[2];
    py::object dataset = qv::module_attr(self_module, "bin_native_by_dimension")(
        "n_classes"_a = t.n_classes, "n_dimensions"_a = kDimensions, "bins"_a = bins, "X"_a = t.X, "y"_a = t.y,
        "sample_weight"_a = sample_weight, "feature_names_in"_a = binned[0], "feature_types_in"_a = binned[1]);

    // There is one bins entry per feature, so its length sets the range of indexes from which the
    // pairs are drawn.
    auto [n_output, terms] = candidates(a["interactions"], static_cast<py::ssize_t>(py::len(bins)));
    py::object ranked = qv::module_attr(self_module, "rank_interactions")(
        "dataset"_a = dataset, "bag"_a = py::none(), "init_scores"_a = t.init_scores, "iter_term_features"_a = terms,
        "exclude"_a = py::set(), "interaction_flags"_a = native.attr("InteractionFlags_Pure"),
        "max_cardinality"_a = kMaxCardinality, "min_samples_leaf"_a = a["min_samples_leaf"], "is_private"_a = false,
        "objective"_a = t.objective, "experimental_params"_a = py::none(), "n_output_interactions"_a = n_output);
    // rank_interactions can hand back an exception as its value. It has to be raised here, before
    // the loop below would try to iterate over it.
    if (py::isinstance(ranked, py::reinterpret_borrow<py::object>(PyExc_Exception))) qv::raise_exception(ranked);

    py::list result;
    // The ranking holds (strength, term) and callers get (term, strength), so the two are swapped
    // while the order is kept.
    for (py::handle item : ranked) result.append(py::make_tuple(item[py::int_(1)], item[py::int_(0)]));
    return result;
}

}  // namespace

// The helpers are bound as attributes of this module, which is where module_attr finds them at
// call time. Replacing one of these attributes therefore changes the step that uses it.
QV_MODULE(self_module.name) {
    m.doc("Pairwise interaction strength measurement on binned data.");
    m.set("_log", qv::import("logging").attr("getLogger")(m.name()));
    m.bind_from("quorvel.models.gaminet.interaction_screening._native", "Native");
    m.bind_from("quorvel.models.gaminet.interaction_screening._clean_simple", "clean_dimensions");
    m.bind_from("quorvel.models.gaminet.interaction_screening._clean_simple", "typify_classification");
    m.bind_from("quorvel.models.gaminet.interaction_screening._clean_simple", "clean_init_score_and_X");
    m.bind_from("quorvel.models.gaminet.interaction_screening._clean_x", "preclean_X");
    m.bind_from("quorvel.models.gaminet.interaction_screening._preprocessor", "construct_bins");
    m.bind_from("quorvel.models.gaminet.interaction_screening._compressed_dataset", "bin_native_by_dimension");
    m.bind_from("quorvel.models.gaminet.interaction_screening._rank_interactions", "rank_interactions");
    m.def("measure_interactions",
          "X, y, interactions=None, init_score=None, sample_weight=None, feature_names=None, feature_types=None, "
          "max_interaction_bins=32, min_samples_leaf=2, objective=None",
          measure_interactions,
          "The interaction list [(term, strength), ...] of the candidate terms, strongest first (ties by\n"
          "term descending). interactions: an int k for the k strongest of all feature pairs (k <= 0:\n"
          "all), None for all pairs, or the terms themselves, kept as given. init_score: starting scores\n"
          "(one per row, or one column per class) or a fitted scikit-learn model whose outputs give them.\n"
          "objective: None (\"rmse\" or \"log_loss\" as the target calls for) or a native objective text.\n"
          "Features are binned into max_interaction_bins bins; splits keep min_samples_leaf samples.");
}

}  // namespace quorvel::models::gaminet::interaction_screening::_measure_interactions
