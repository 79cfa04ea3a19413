// Fairness groups and metrics: the group configuration parsed into one pair
// of per-row weight vectors (protected, reference) per group, and the four
// disparity metrics (AIR, PR, RR, SMD) computed from such a pair.
#include <cmath>

#include "prelude.hpp"
#include "runtime/imports.hpp"

namespace quorvel::testsuite::utils::fairness_utils {

namespace {

// Turns group definitions into per-row weight vectors, and computes ratios or differences of
// weighted group figures from a prediction and one such pair of vectors. Parsing and metric
// dispatch both look up their helper functions as attributes of the Python module, by the names
// registered at the end. A metric call converts its arguments to flat double vectors, checks that
// their lengths agree, turns the outcome when label 0 is favourable, and yields NaN when a group
// or the reference value is missing. A separate function walks the same conditions to put the
// cause of a NaN into words. No state is kept between calls, but parsing can write range bounds
// into the caller's configuration.
constexpr qv::ThisModule self_module{"quorvel.testsuite.utils.fairness_utils"};

// Offset of a filled-in range bound beyond the column's extreme value.
constexpr double kBoundOffset = 1e-07;

using Doubles = py::array_t<double, py::array::c_style | py::array::forcecast>;

using qv::np;

std::string repr_text(py::handle v) { return py::repr(v).cast<std::string>(); }

// ======================================================================
// Group configuration.

// A text or a real number (int, bool, float and numpy's scalar types).
bool is_category(py::handle member) {
    // numpy registers its integer and floating scalars with the numbers classes, so a value such
    // as np.int64(3) taken from a column counts as a category just like a Python 3.
    return py::isinstance<py::str>(member) || py::isinstance(member, qv::import_from("numbers", "Real"));
}

// 1.0 where `mask` holds, else 0.0, as a plain array.
py::object as_weights(py::handle mask) { return py::object(mask.attr("astype")("float64")).attr("to_numpy")(); }

// Fills a missing bound of a range member from the column, writing it into
// the member mapping itself.
void fill_bounds(py::handle config, py::handle column) {
    // The offset lets the minimum row pass the default strict comparison: with a minimum of 18 the
    // bound becomes 17.9999999, and 18 > 17.9999999 holds. Because the bound is stored in the
    // mapping, a later call with the same mapping finds the key present and reuses this value,
    // even for other data.
    if (!qv::contains(config, "lower"))
        config[py::str("lower")] = py::float_(py::float_(column.attr("min")()).cast<double>() - kBoundOffset);
    // The mirror case: a maximum of 65 gives 65.0000001, so the row holding 65 stays inside the
    // strict upper comparison.
    if (!qv::contains(config, "upper"))
        config[py::str("upper")] = py::float_(py::float_(column.attr("max")()).cast<double>() + kBoundOffset);
}

// An absent key counts as false, which is what makes both bounds exclusive by default.
bool flag(py::handle config, const char* key) { return qv::contains(config, key) && qv::truthy(qv::item(config, key)); }

// Takes a scalar member as an equality test and anything else as a range mapping. Either way the
// boolean result becomes float64 zeros and ones, the form in which the metrics use weights.
py::object create_grouping_variable(qv::Args& a) {
    py::object data = a["data"], config = a["config"], feature = a["feature_name"];
    // This test has to come before the bound checks: a number supports no `in`, and on a text `in`
    // would search for a substring. A NaN category equals nothing, so it gives a weight of 0 to
    // every row.
    if (is_category(config)) return as_weights(qv::item(data, feature).attr("__eq__")(config));
    // A None member has no `in`: TypeError. A list holding neither key gets
    // the same message as a mapping without bounds.
    if (!qv::contains(config, "lower") && !qv::contains(config, "upper"))
        qv::raise(PyExc_ValueError, "group_config is not properly specified regarding lower and upper bounds of features.");
    py::object column = qv::item(data, feature);
    // Filling must precede the two lookups below, which expect both keys to be there. At least one
    // bound was given at this point, so at most one is derived from the column.
    fill_bounds(config, column);
    py::object lower = qv::item(config, "lower"), upper = qv::item(config, "upper");
    // A key that is present with the value None is not treated as missing by fill_bounds, so it
    // arrives here and raises the TypeError, as does a number written as text.
    for (py::handle bound : {lower, upper})
        if (!py::isinstance(bound, qv::import("numbers").attr("Real")))
            qv::raise(PyExc_TypeError, "group_config bounds must be numbers, got " + repr_text(bound) +
                                           " in the member " + repr_text(config) + "; give \"lower\"/\"upper\" as "
                                           "numbers.");
    // With lower 18, a row of exactly 18 is inside only when lower_inclusive is true. Comparisons
    // with NaN are false, so a row whose float value is NaN falls outside the range.
    py::object above = flag(config, "lower_inclusive") ? column.attr("__ge__")(lower) : column.attr("__gt__")(lower);
    py::object below = flag(config, "upper_inclusive") ? column.attr("__le__")(upper) : column.attr("__lt__")(upper);
    return as_weights(above.attr("__and__")(below));
}

// Builds one named table and derives each group's two vectors from it. With by_weights the member
// names a column whose values are taken as they are; otherwise the member is a category or range
// tested against the group's feature column.
py::object parse_group_config(qv::Args& a) {
    py::object table = qv::import("pandas").attr("DataFrame")(a["data"], "columns"_a = a["feature_names"]);
    py::object group_config = a["group_config"];
    // Fetched from the module at call time, so parsing uses whatever function currently stands
    // under that name.
    py::object make_member = self_module().attr("create_grouping_variable");
    py::dict result;
    for (py::handle entry : group_config.attr("items")()) {
        py::tuple name_spec(py::reinterpret_borrow<py::object>(entry));
        py::object spec = name_spec[1];
        // Both members are read before the kind of group is known, so a missing one fails for
        // weight columns and for categories or ranges alike.
        py::object protected_member = qv::item(spec, "protected"), reference_member = qv::item(spec, "reference");
        // `get` returns None for an absent flag; that None is falsy, selects the feature branch
        // and is also what the record stores.
        py::object by_weights = spec.attr("get")("by_weights");
        py::dict record;
        record["by_weights"] = by_weights;
        if (qv::truthy(by_weights)) {
            record["protected"] = qv::item(table, protected_member).attr("to_numpy")();
            record["reference"] = qv::item(table, reference_member).attr("to_numpy")();
        } else {
            // An absent feature becomes None here and is passed on, so the error for it comes from
            // the column lookup in create_grouping_variable.
            py::object feature = spec.attr("get")("feature");
            record["protected"] = make_member("data"_a = table, "config"_a = protected_member, "feature_name"_a = feature);
            record["reference"] = make_member("data"_a = table, "config"_a = reference_member, "feature_name"_a = feature);
        }
        result[name_spec[0]] = record;
    }
    return result;
}

// ======================================================================
// Metrics. Every vector is read as doubles of one common length.

Doubles doubles(py::handle v, const char* argument) {
    try {
        // Flattening lets a column of shape (n, 1) stand for n values. A table of shape (n, 2)
        // becomes 2n values, which same_length then refuses against vectors of n.
        return Doubles::ensure(np().attr("ravel")(np().attr("asarray")(v, "dtype"_a = "float64")));
    } catch (py::error_already_set& e) {
        // The conversion error is handed to raise_from along with the new message, so the
        // ValueError names the argument while the original error stays attached.
        qv::raise_from(e, PyExc_ValueError,
                       std::string(argument) + " must hold numbers; convert it to a numeric array first.");
    }
}

// The loops below take their bound from one vector and index the others with it, so this check is
// what keeps those reads inside the arrays.
void same_length(const Doubles& a, const Doubles& b, const char* name_a, const char* name_b) {
    if (a.size() != b.size())
        qv::raise(PyExc_ValueError, std::string(name_a) + " has " + std::to_string(a.size()) + " entries and " +
                                        name_b + " " + std::to_string(b.size()) +
                                        "; pass one value per row in both.");
}

// Under Python equality 0, 0.0 and False all select label 0. Any value that does not equal 0
// leaves the outcome as it is; it is not compared with 1.
bool favours_zero(py::handle favorable_label) { return qv::equals(favorable_label, py::int_(0)); }

double sum_of(const Doubles& w) {
    double s = 0;
    for (py::ssize_t i = 0; i < w.size(); ++i) s += w.data()[i];
    return s;
}

// The group's weighted mean of v, NaN when the group's weights sum to 0 or
// less (the group is absent).
double weighted_mean(const Doubles& v, const Doubles& w) {
    // For values 1, 0, 1 with weights 1, 1, 0 the total is 2 and the weighted sum is 1, so the
    // mean is 0.5; the third row does not count.
    const double total = sum_of(w);
    // The negated comparison also catches a NaN total, which `total <= 0` would let through.
    if (!(total > 0)) return NAN;
    double s = 0;
    for (py::ssize_t i = 0; i < v.size(); ++i) s += v.data()[i] * w.data()[i];
    return s / total;
}

double ratio(double protected_value, double reference_value) {
    // A reference of 0 gives NaN instead of an infinite ratio, and a NaN reference takes the same
    // exit. A NaN protected value passes through the division as NaN, while a protected value of 0
    // gives an ordinary 0.
    if (!(reference_value > 0)) return NAN;
    return protected_value / reference_value;
}

// prediction, protected and reference of one metric call, checked.
struct GroupInputs {
    Doubles prediction, protected_w, reference_w;
};

GroupInputs group_inputs(qv::Args& a) {
    // Braced initialisers run from left to right, so an unreadable prediction is reported before
    // an unreadable weight vector.
    GroupInputs g{doubles(a["prediction"], "prediction"), doubles(a["protected"], "protected"),
                  doubles(a["reference"], "reference")};
    // Both weight vectors are compared with the prediction, which makes them equal in length to
    // each other as well.
    same_length(g.prediction, g.protected_w, "prediction", "protected");
    same_length(g.prediction, g.reference_w, "prediction", "reference");
    return g;
}

// Every value is 0 or 1, else a ValueError naming the argument.
void require_labels(const Doubles& v, const char* argument) {
    for (py::ssize_t i = 0; i < v.size(); ++i) {
        const double x = v.data()[i];
        // NaN differs from both 0 and 1, so it is rejected here too. An empty vector passes.
        if (x != 0.0 && x != 1.0)
            qv::raise(PyExc_ValueError, std::string(argument) + " holds " + py::repr(py::float_(x)).cast<std::string>() +
                                            " at position " + std::to_string(i) +
                                            "; precision and recall ratios take class labels 0 and 1 only (pass "
                                            "predicted labels, not probabilities).");
    }
}

void flip_labels(Doubles& v) {
    double* p = v.mutable_data();
    for (py::ssize_t i = 0; i < v.size(); ++i) p[i] = 1.0 - p[i];
}

double calculate_air(qv::Args& a) {
    GroupInputs g = group_inputs(a);
    // The values need not be labels: a probability of 0.2 for class 1 becomes 0.8 for class 0.
    // np.subtract returns a new array, which replaces the prediction in g.
    if (favours_zero(a["favorable_label"])) g.prediction = Doubles(py::array(np().attr("subtract")(1.0, g.prediction)));
    // A protected mean of 0.4 against a reference mean of 0.5 gives 0.8.
    return ratio(weighted_mean(g.prediction, g.protected_w), weighted_mean(g.prediction, g.reference_w));
}

// The weights of one group's rows where `given` is 1 (prediction for
// precision, y for recall) and of those where y and prediction are both 1.
struct ClassOneCounts {
    // A row counted in hit is also counted in base, whichever vector is `given`, so with
    // non-negative weights hit never exceeds base.
    double base = 0, hit = 0;
};

// For y 1, 0, 1, 0, predictions 1, 1, 0, 0 and weights 2, 1, 3, 1, the hit weight is 2. Given the
// prediction, base is 2 + 1 = 3 and precision is 2/3; given y, base is 2 + 3 = 5 and recall is
// 2/5.
ClassOneCounts class_one_counts(const Doubles& y, const Doubles& p, const Doubles& w, bool given_is_prediction) {
    ClassOneCounts c;
    for (py::ssize_t i = 0; i < y.size(); ++i) {
        const bool yi = y.data()[i] == 1.0, pi = p.data()[i] == 1.0;
        if (given_is_prediction ? pi : yi) c.base += w.data()[i];
        if (yi && pi) c.hit += w.data()[i];
    }
    return c;
}

// The weighted share of rows with y 1 and prediction 1 among the rows
// where `given` is 1; 0.0 when no such row has weight, NaN for an absent
// group.
double class_one_share(const Doubles& y, const Doubles& p, const Doubles& w, bool given_is_prediction) {
    // An absent group has to be told apart from a present group without matching rows: the first
    // makes the ratio NaN, while the second has a share of 0.
    if (!(sum_of(w) > 0)) return NAN;
    const ClassOneCounts c = class_one_counts(y, p, w, given_is_prediction);
    // A share of 0 has different effects on the two sides of the ratio: for the protected group
    // the metric becomes 0, for the reference group NaN.
    return c.base == 0 ? 0.0 : c.hit / c.base;
}

// The labels and predictions of a precision or recall ratio, checked and
// turned so that 1 is the favourable outcome.
struct LabelInputs {
    GroupInputs g;
    Doubles y;
};

LabelInputs label_inputs(qv::Args& a) {
    LabelInputs in{group_inputs(a), doubles(a["y"], "y")};
    same_length(in.y, in.g.prediction, "y", "prediction");
    if (favours_zero(a["favorable_label"])) {
        flip_labels(in.y);
        flip_labels(in.g.prediction);
    }
    // Past these two checks both vectors hold nothing but 0 and 1, so the comparisons with 1.0 in
    // class_one_counts split the rows into exactly two classes.
    require_labels(in.y, "y");
    require_labels(in.g.prediction, "prediction");
    return in;
}

// Both shares use the same labels and predictions and differ only in the weights. The flag picks
// the condition: true restricts base to rows predicted 1, false to rows labelled 1.
double label_ratio(qv::Args& a, bool precision) {
    LabelInputs in = label_inputs(a);
    return ratio(class_one_share(in.y, in.g.prediction, in.g.protected_w, precision),
                 class_one_share(in.y, in.g.prediction, in.g.reference_w, precision));
}

double calculate_precision_ratio(qv::Args& a) { return label_ratio(a, true); }
double calculate_recall_ratio(qv::Args& a) { return label_ratio(a, false); }

// Sample standard deviation (divisor n - 1); NaN below two rows.
double sample_std(const Doubles& v) {
    const py::ssize_t n = v.size();
    // Leaves before the divisions by n and n - 1, either of which could be zero here.
    if (n < 2) return NAN;
    double mean = 0;
    for (py::ssize_t i = 0; i < n; ++i) mean += v.data()[i];
    mean /= static_cast<double>(n);
    double ss = 0;
    for (py::ssize_t i = 0; i < n; ++i) ss += (v.data()[i] - mean) * (v.data()[i] - mean);
    return std::sqrt(ss / static_cast<double>(n - 1));
}

double calculate_smd(qv::Args& a) {
    GroupInputs g = group_inputs(a);
    // Negating turns the sign of the difference and leaves the spread unchanged. It suits values
    // on any scale, where 1 - x would assume a range of 0 to 1.
    if (favours_zero(a["favorable_label"])) g.prediction = Doubles(py::array(np().attr("negative")(g.prediction)));
    // The spread is taken over every row without weights, including rows that belong to neither
    // group.
    const double spread = sample_std(g.prediction);
    const double difference = weighted_mean(g.prediction, g.protected_w) - weighted_mean(g.prediction, g.reference_w);
    if (!(spread > 0)) return NAN;
    // Group means of 0.4 and 0.5 with a spread of 0.25 give 100 * -0.1 / 0.25 = -40; with label 0
    // favourable the same data give +40.
    return 100.0 * difference / spread;
}

// Why a metric of two groups has no value, in a few words for a chart;
// None when it has one. It walks the same steps as the metric itself.
// The metric's name, one of the four; else a ValueError that lists them.
std::string metric_name(py::handle metric) {
    // The type test comes before the cast, so None or a number also ends in the ValueError that
    // lists the valid names.
    if (py::isinstance<py::str>(metric)) {
        std::string name = metric.cast<std::string>();
        if (name == "AIR" || name == "PR" || name == "RR" || name == "SMD") return name;
    }
    qv::raise(PyExc_ValueError, "metric " + repr_text(metric) +
                                    " is not a fairness metric; use one of \"AIR\", \"PR\", \"RR\" or \"SMD\" "
                                    "(names are case-sensitive).");
}

// Returns the first condition that fails, so with both groups absent only the protected one is
// named. The conditions are written out here separately from the metric functions: a changed guard
// in one of those needs the same change here.
py::object undefined_reason(qv::Args& a) {
    const std::string metric = metric_name(a["metric"]);
    GroupInputs g = group_inputs(a);
    auto reason = [](const char* text) -> py::object { return py::str(text); };
    if (!(sum_of(g.protected_w) > 0)) return reason("the protected group holds no row");
    if (!(sum_of(g.reference_w) > 0)) return reason("the reference group holds no row");
    if (metric == "SMD") {
        if (!(sample_std(g.prediction) > 0)) return reason("the predictions do not vary");
        return py::none();
    }
    if (metric == "AIR") {
        if (favours_zero(a["favorable_label"]))
            g.prediction = Doubles(py::array(np().attr("subtract")(1.0, g.prediction)));
        // This is the test that ratio applies to the reference value. The protected mean needs no
        // test, since 0 there still gives a value.
        if (!(weighted_mean(g.prediction, g.reference_w) > 0))
            return reason("the model predicts no favourable outcome in the reference group");
        return py::none();
    }
    const bool precision = metric == "PR";
    // Reads the arguments again to get labels that are checked and turned; g served only for the
    // tests of absent groups.
    LabelInputs in = label_inputs(a);
    const ClassOneCounts c = class_one_counts(in.y, in.g.prediction, in.g.reference_w, precision);
    // Either base or hit at 0 gives a reference share of 0 and thus a NaN ratio. They are tested
    // apart, base first, only because they call for different wording.
    if (c.base == 0)
        return reason(precision ? "the model predicts no favourable outcome in the reference group"
                                : "the reference group holds no favourable label");
    if (c.hit == 0)
        return reason(precision ? "no favourable prediction in the reference group is right"
                                : "the model finds no favourable label of the reference group");
    return py::none();
}

py::object calculate_metric(qv::Args& a) {
    py::object metric = a["metric"];
    py::object module = self_module();
    // Forwards by keyword. y is added only for the precision and recall functions, as the AIR and
    // SMD functions have no such parameter.
    auto pass = [&](const char* fn, bool with_y) {
        py::dict kw;
        if (with_y) kw["y"] = a["y"];
        kw["prediction"] = a["prediction"];
        kw["protected"] = a["protected"];
        kw["reference"] = a["reference"];
        kw["favorable_label"] = a["favorable_label"];
        return qv::call_kw(module.attr(fn), kw);
    };
    // The name is checked before anything is forwarded, so a wrong metric is reported ahead of any
    // fault in the vectors.
    const std::string name = metric_name(metric);
    if (name == "AIR") return pass("calculate_air", false);
    if (name == "SMD") return pass("calculate_smd", false);
    if (name == "PR") return pass("calculate_precision_ratio", true);
    // Only "RR" can reach this line, because metric_name has refused everything outside the four
    // names.
    return pass("calculate_recall_ratio", true);
}

const char* const kParseDoc =
    "The weight vectors of every group of a group configuration.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "data : array of shape (n_samples, n_protected)\n"
    "    The protected columns of one split.\n"
    "feature_names : list of str\n"
    "    Their names, in column order.\n"
    "group_config : mapping\n"
    "    Group name to {\"protected\": member, \"reference\": member, \"feature\": column,\n"
    "    \"by_weights\": flag}. A member is a category value (str, int, float), a range\n"
    "    {\"lower\", \"upper\", \"lower_inclusive\", \"upper_inclusive\"} (bounds exclusive unless\n"
    "    flagged), or, with \"by_weights\" true, the name of a column of weights. A missing\n"
    "    range bound is filled with the column's minimum - 1e-07 or maximum + 1e-07 and\n"
    "    written into the member mapping given.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "dict\n"
    "    Group name to {\"by_weights\": flag or None, \"protected\": weights, \"reference\":\n"
    "    weights}, one weight per row, in configuration order.\n"
    "\n"
    "Raises\n"
    "------\n"
    "KeyError\n"
    "    A missing \"protected\"/\"reference\" or a column that is not protected.\n"
    "ValueError\n"
    "    A range member with neither bound.\n"
    "TypeError\n"
    "    A member of another kind, or a bound that is not a number.\n";

const char* const kGroupingDoc =
    "The 0/1 weights of one category or range member on the column feature_name of the\n"
    "named table data; a missing bound is filled in and written into config.\n";

const char* const kMetricDoc =
    "The value of one fairness metric for a protected and a reference group.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "metric : {\"AIR\", \"PR\", \"RR\", \"SMD\"}\n"
    "    Adverse impact ratio, precision ratio, recall ratio or standardised mean\n"
    "    difference (percent of the prediction spread).\n"
    "y : array\n"
    "    True 0/1 labels (read by \"PR\" and \"RR\" only).\n"
    "prediction : array\n"
    "    Labels or class-1 probabilities (AIR), labels (PR, RR) or values (SMD).\n"
    "protected, reference : array\n"
    "    Per-row weights of the two groups.\n"
    "favorable_label : int, default=1\n"
    "    0 makes label 0 (or smaller values, for SMD) the favourable outcome.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "float\n"
    "    NaN where the metric is undefined (an empty group, a zero reference value, no\n"
    "    spread).\n"
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    Another metric name, vectors of different lengths, or labels other than 0/1\n"
    "    for \"PR\"/\"RR\".\n";

}  // namespace

// The names registered here are also looked up at run time by parse_group_config and
// calculate_metric, so renaming one without its lookup compiles and then fails when called.
QV_MODULE(self_module.name) {
    m.doc("Fairness groups parsed into weight vectors, and the fairness metrics.");
    m.def("parse_group_config", "data, feature_names, group_config", parse_group_config, kParseDoc);
    m.def("create_grouping_variable", "data, config, feature_name", create_grouping_variable, kGroupingDoc);
    m.def("calculate_metric", "metric, y, prediction, protected, reference, favorable_label=1", calculate_metric,
          kMetricDoc);
    // Takes the same parameters as calculate_metric, so a caller that got NaN can repeat the call
    // here with unchanged arguments.
    m.def("undefined_reason", "metric, y, prediction, protected, reference, favorable_label=1", undefined_reason,
          "Why `calculate_metric` of the same arguments has no value (an empty group, a zero\n"
          "reference value, no spread), in a few words; None when it has one.");
    m.def("calculate_air", "prediction, protected, reference, favorable_label=1", calculate_air,
          "Adverse impact ratio: the protected group's weighted mean prediction over the reference group's.");
    m.def("calculate_precision_ratio", "y, prediction, protected, reference, favorable_label=1",
          calculate_precision_ratio,
          "Precision ratio: the protected group's weighted precision of class 1 over the reference group's.");
    m.def("calculate_recall_ratio", "y, prediction, protected, reference, favorable_label=1", calculate_recall_ratio,
          "Recall ratio: the protected group's weighted recall of class 1 over the reference group's.");
    m.def("calculate_smd", "prediction, protected, reference, favorable_label=1", calculate_smd,
          "Standardised mean difference: 100 x (protected mean - reference mean) / sample std of all predictions.");
}

}  // namespace quorvel::testsuite::utils::fairness_utils
