// InterpretLinearTreeBase: the decomposer of trees whose leaves hold linear
// models into piecewise-linear main effects and piecewise-planar pairwise
// interactions. Each interaction is purified by a ridge fit of two degree-1
// B-spline curves on a seeded sample; the centred curves move into the main
// effects, whose grid means then move into the intercept.
#include "prelude.hpp"
#include "quorvel/models/contract.hpp"
#include "quorvel/testsuite/interpret/fanova/steps.hpp"
#include "quorvel/testsuite/interpret/fanova/tree_kernels.hpp"
#include "quorvel/testsuite/interpret/fanova/tree_linear/sample.hpp"
#include "quorvel/testsuite/interpret/fanova/tree_linear/splines.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace quorvel::testsuite::interpret::fanova::tree_linear::base {

namespace {

using tree_kernels::F64;
using tree_kernels::np;

// Turns a tree model into effects held in effects_ plus an intercept_, and evaluates them on new
// rows. fit records the column ranges, calls the subclass hooks for leaf records and effects, then
// purifies if asked. Purification moves amounts between interactions, main effects and intercept_,
// so the sum returned by _predict_raw_effects stays the same up to rounding. Methods reach one
// another through attributes on self, so min_, max_, n_features_in_ and effects_ must be set
// before purification runs.
constexpr double kInf = std::numeric_limits<double>::infinity();

py::object all_rows() { return py::slice(py::none(), py::none(), py::none()); }

void init(qv::Args& a) {
    py::object self = a.self();
    for (const char* name : {"model", "feature_names", "feature_types", "purification", "sample_size"})
        self.attr(name) = a[name];
}

// Attributes that fit sets, cleared at its start. An attribute newly assigned in fit belongs here
// too, or its old value would outlive a refit that raises or returns early.
constexpr const char* kFitted[] = {"min_", "max_", "n_features_in_", "unique_", "effects_", "leaf_nodes_", "intercept_"};

void fit(qv::Args& a) {
    py::object self = a.self();
    F64 X = tree_kernels::rows_of(a["X"], "X");
    // Names are looked up in the instance's own dict first, so a first fit, where none exist yet,
    // passes without an error. X has been checked by now, so a wrongly shaped input leaves the
    // earlier fit in place.
    py::dict own = qv::instance_dict(self);
    for (const char* name : kFitted)
        if (own.contains(name)) PyDict_DelItemString(own.ptr(), name);
    const std::size_t n = static_cast<std::size_t>(X.shape(0)), p = static_cast<std::size_t>(X.shape(1));
    py::array_t<double> lo(static_cast<py::ssize_t>(p)), hi(static_cast<py::ssize_t>(p));
    for (std::size_t j = 0; j < p; ++j) {
        // NaN stands for "nothing seen yet", so the first real value is taken and missing ones are
        // skipped. The column 3, NaN, 1 gives 1 and 3; a column without a real value keeps NaN at
        // both ends.
        double mn = std::nan(""), mx = std::nan("");
        for (std::size_t r = 0; r < n; ++r) {
            const double v = X.data()[r * p + j];
            if (std::isnan(v)) continue;
            if (std::isnan(mn) || v < mn) mn = v;
            if (std::isnan(mx) || v > mx) mx = v;
        }
        lo.mutable_data()[j] = mn;
        hi.mutable_data()[j] = mx;
    }
    self.attr("min_") = lo;
    self.attr("max_") = hi;
    self.attr("n_features_in_") = py::int_(p);
    py::object categorical = qv::import_from("quorvel.utils.constants", "CATEGORICAL");
    py::dict unique;
    for (std::size_t j = 0; j < p; ++j)
        if (qv::equals(qv::item(self.attr("feature_types"), py::int_(j)), categorical))
            unique[py::int_(j)] = np().attr("unique")(X[py::make_tuple(all_rows(), j)], "axis"_a = 0);
    self.attr("unique_") = unique;
    // Set before the hooks run, because the rearrangement stores its results in this dict.
    self.attr("effects_") = py::dict();
    py::tuple flat = py::tuple(self.attr("_leaf_flatting")());
    if (py::len(flat) != 2)
        qv::raise(PyExc_ValueError, "_leaf_flatting must return (leaf records, intercept), got " +
                                        std::to_string(py::len(flat)) + " values");
    self.attr("leaf_nodes_") = flat[0];
    self.attr("intercept_") = flat[1];
    // Without leaf records there is nothing to rearrange or purify, and the object predicts
    // intercept_ for every row.
    if (py::len(flat[0]) == 0) return;
    self.attr("_leaf_rearrangement")();
    if (qv::truthy(self.attr("purification"))) self.attr("_effects_purification")();
}

py::object pred_1d(const F64& X, py::handle fidx, py::handle splits, py::handle coef, py::handle intercept) {
    const std::size_t column = tree_kernels::column_of(X, qv::item(fidx, py::int_(0)));
    std::vector<double> inner = tree_kernels::inner_of(splits);
    F64 c = tree_kernels::floats(coef), b = tree_kernels::floats(intercept);
    // The kernel gets bare pointers and no table lengths, so short tables must be refused here.
    // Edges -inf, 1, 3, inf leave 2 inner knots and need 3 slopes and 3 constants.
    if (static_cast<std::size_t>(c.size()) < inner.size() + 1 || static_cast<std::size_t>(b.size()) < inner.size() + 1)
        qv::raise(PyExc_IndexError, "a main effect with " + std::to_string(inner.size() + 1) +
                                        " segments needs as many slopes and constants");
    const std::size_t n = static_cast<std::size_t>(X.shape(0));
    py::array_t<double> out(static_cast<py::ssize_t>(n));
    // Points at the feature's value in the first row; the row width then serves as stride, which
    // works because F64 is C-ordered. The pointers are taken before the GIL is released, as the
    // kernel runs without it.
    const double* x = X.data() + column;
    double* o = out.mutable_data();
    py::gil_scoped_release released;
    qv::native::piecewise_linear_1d(x, X.shape(1), n, inner.data(), inner.size(), c.data(), b.data(), o, false);
    return out;
}

py::object pred_2d(const F64& X, py::handle fidx, py::handle s1, py::handle s2, py::handle coef1, py::handle coef2,
                   py::handle intercept) {
    const std::size_t ca = tree_kernels::column_of(X, qv::item(fidx, py::int_(0)));
    const std::size_t cb = tree_kernels::column_of(X, qv::item(fidx, py::int_(1)));
    std::vector<double> inner1 = tree_kernels::inner_of(s1), inner2 = tree_kernels::inner_of(s2);
    F64 c1 = tree_kernels::floats(coef1), c2 = tree_kernels::floats(coef2), b = tree_kernels::floats(intercept);
    // The three tables share one layout, rows for the first feature's segments and columns for the
    // second's. With 2 and 1 inner knots each must be exactly 3 x 2; a 3 x 1 table is refused even
    // though numpy could broadcast it.
    for (const F64* table : {&c1, &c2, &b})
        if (table->ndim() != 2 || static_cast<std::size_t>(table->shape(0)) != inner1.size() + 1 ||
            static_cast<std::size_t>(table->shape(1)) != inner2.size() + 1)
            qv::raise(PyExc_IndexError, "an interaction's tables must be " + std::to_string(inner1.size() + 1) + " x " +
                                            std::to_string(inner2.size() + 1) + " (segments of its two knot arrays)");
    const std::size_t n = static_cast<std::size_t>(X.shape(0));
    py::array_t<double> out(static_cast<py::ssize_t>(n));
    const double *xa = X.data() + ca, *xb = X.data() + cb;
    double* o = out.mutable_data();
    py::gil_scoped_release released;
    qv::native::piecewise_linear_2d(xa, xb, X.shape(1), n, inner1.data(), inner1.size(), inner2.data(), inner2.size(),
                                    c1.data(), c2.data(), b.data(), o, false);
    return out;
}

py::object pred_func_1d(qv::Args& a) {
    return pred_1d(tree_kernels::rows_of(a["inputs"], "inputs"), a["fidx"], a["splits"], a["coef"], a["intercept"]);
}

py::object pred_func_2d(qv::Args& a) {
    return pred_2d(tree_kernels::rows_of(a["inputs"], "inputs"), a["fidx"], a["splits_v1"], a["splits_v2"], a["coef1"],
                   a["coef2"], a["intercept"]);
}

// One item at the rows of X (None for an item of another order).
std::optional<py::object> item_output(const F64& X, py::handle item) {
    py::object fidx = qv::item(item, "fidx");
    const std::size_t order = py::len(fidx);
    if (order == 1)
        return pred_1d(X, fidx, qv::item(item, "splits"), qv::item(item, "coef"), qv::item(item, "intercept"));
    if (order == 2)
        return pred_2d(X, fidx, qv::item(item, "splits1"), qv::item(item, "splits2"), qv::item(item, "coef1"),
                       qv::item(item, "coef2"), qv::item(item, "intercept"));
    // Having no value lets the callers differ: _predict_effect answers with zeros,
    // _predict_raw_effects leaves the item out of its sum.
    return std::nullopt;
}

// Finds the item by its fidx, not its name, and stops at the first match. The order of indices
// counts: a stored [0, 1] is found by (0, 1) but not by (1, 0). An effect that isn't stored gives
// zeros, not an error.
py::object predict_effect(qv::Args& a) {
    F64 X = tree_kernels::rows_of(a["X"], "X");
    py::tuple wanted = tree_kernels::requested_fidx(a["fidx"]);
    for (auto kind : a.self().attr("effects_").attr("values")())
        for (auto item : kind.attr("values")())
            if (qv::equals(py::tuple(qv::item(item, "fidx")), wanted)) {
                std::optional<py::object> out = item_output(X, item);
                return out ? *out : py::object(tree_kernels::zeros(static_cast<std::size_t>(X.shape(0))));
            }
    return tree_kernels::zeros(static_cast<std::size_t>(X.shape(0)));
}

py::object predict_raw_effects(qv::Args& a) {
    py::object self = a.self();
    F64 X = tree_kernels::rows_of(a["X"], "X");
    // Multiplying by ones spreads the intercept over the rows, so there is one value per row even
    // when effects_ is empty.
    py::object out = py::object(self.attr("intercept_")) * np().attr("ones")(X.shape(0));
    for (auto kind : self.attr("effects_").attr("values")())
        for (auto item : kind.attr("values")())
            if (std::optional<py::object> part = item_output(X, item)) out = out + *part;
    return np().attr("asarray")(out, "dtype"_a = "float64");
}

py::object calculate_prediction_diff(qv::Args& a) {
    py::object self = a.self(), X = a["X"], model = self.attr("model");
    py::object output;
    // an object without estimator tags is neither (scikit-learn itself raises on one)
    if (quorvel::models::contract::is_regressor(model)) {
        output = np().attr("asarray")(model.attr("predict")(X), "dtype"_a = "float64");
    } else if (quorvel::models::contract::is_classifier(model)) {
        py::object p = np().attr("asarray")(model.attr("predict_proba")(X), "dtype"_a = "float64");
        // Classifiers are compared on the log-odds scale, from the second probability column.
        // Clipping keeps the logarithm finite: a probability of 1 becomes 0.9999999 and gives
        // about 16.1, while 0.5 gives 0.
        p = np().attr("clip")(p[py::make_tuple(all_rows(), 1)], 1e-07, 0.9999999);
        output = np().attr("log")(p / (py::float_(1.0) - p));
    } else {
        qv::raise(PyExc_TypeError, "the model " + qv::type_name(model) +
                                       " is neither a regressor nor a classifier (scikit-learn's is_regressor and "
                                       "is_classifier); wrap it in a Qv regressor or classifier");
    }
    return output - self.attr("_predict_raw_effects")(X);
}

// Centres each main effect on its mean over an even grid from min_ to max_, not over the data.
// With slope 2 and constant 1 on [0, 4] the mean is 5, so the constant becomes -4 and intercept_
// grows by 5.
void main_effect_purification(qv::Args& a) {
    py::object self = a.self();
    const long long size = self.attr("sample_size").cast<long long>();
    for (auto item : qv::item(self.attr("effects_"), steps::effect_kind(1)).attr("values")()) {
        py::object fidx = qv::item(item, "fidx");
        py::object f = qv::item(fidx, py::int_(0));
        py::object grid = np().attr("zeros")(py::make_tuple(size, self.attr("n_features_in_")));
        grid[py::make_tuple(all_rows(), f)] =
            np().attr("linspace")(qv::item(self.attr("min_"), f), qv::item(self.attr("max_"), f), "num"_a = size);
        py::object bias = np().attr("mean")(self.attr("_predict_effect")(fidx, grid));
        py::object intercept = qv::item(item, "intercept");
        // Works in place, so the array held by the item changes without being stored again. It
        // must therefore be a floating-point array that no other item shares.
        np().attr("subtract")(intercept, bias, "out"_a = intercept);
        self.attr("intercept_") = py::object(self.attr("intercept_")) + bias;
    }
}

// The segment of a merged grid that a main effect (or curve) with these inner knots covers.
std::vector<std::size_t> segments_on(const std::vector<double>& merged, const std::vector<double>& own) {
    // Each merged segment is identified by its right end, and the count of own knots below that
    // end is the own segment it lies in. Own knots 1, 3 on merged knots 1, 2, 3 give 0, 1, 1 and,
    // for the open last segment, 2.
    std::vector<std::size_t> out;
    for (double end : merged) out.push_back(std::lower_bound(own.begin(), own.end(), end) - own.begin());
    out.push_back(own.size());
    return out;
}

py::array_t<double> as_array(const std::vector<double>& v) {
    return py::array_t<double>(static_cast<py::ssize_t>(v.size()), v.data());
}

// Adds the centred curve (slopes, constants on the segments of `splits`)
// into the main effect of feature f: a new item, or the existing one on the
// merged knots (both are one line on every merged segment).
void add_curve(py::handle main_effects, py::handle name, long long f, py::handle splits, const splines::Lines& curve) {
    // The first curve of a feature becomes its main effect as it is, sharing the interaction's
    // edge array. The merging path below builds new arrays, so the shared edges stay unchanged.
    if (!qv::contains(main_effects, name)) {
        py::dict item;
        py::list fidx;
        fidx.append(py::int_(f));
        item["fidx"] = fidx;
        item["splits"] = splits;
        item["coef"] = curve.slopes;
        item["intercept"] = curve.constants;
        main_effects[name] = item;
        return;
    }
    py::object old = qv::item(main_effects, name);
    std::vector<double> own = tree_kernels::inner_of(qv::item(old, "splits")), theirs = tree_kernels::inner_of(splits);
    // The union is sorted for the binary search in segments_on, and duplicates go because a
    // repeated knot would add an empty segment. Knots 1, 3 and 2, 3 merge into 1, 2, 3, which
    // makes four segments.
    std::vector<double> merged = own;
    merged.insert(merged.end(), theirs.begin(), theirs.end());
    std::sort(merged.begin(), merged.end());
    merged.erase(std::unique(merged.begin(), merged.end()), merged.end());
    const std::vector<std::size_t> at_old = segments_on(merged, own), at_curve = segments_on(merged, theirs);
    F64 old_coef = tree_kernels::floats(qv::item(old, "coef")), old_const = tree_kernels::floats(qv::item(old, "intercept"));
    std::vector<double> coef(merged.size() + 1), constant(merged.size() + 1);
    for (std::size_t i = 0; i <= merged.size(); ++i) {
        coef[i] = old_coef.data()[at_old[i]] + curve.slopes.data()[at_curve[i]];
        constant[i] = old_const.data()[at_old[i]] + curve.constants.data()[at_curve[i]];
    }
    // Stored edges carry two outer entries that inner_of drops on reading; without them the first
    // and last real knots would be lost.
    std::vector<double> edges{-kInf};
    edges.insert(edges.end(), merged.begin(), merged.end());
    edges.push_back(kInf);
    py::dict item;
    py::list fidx;
    fidx.append(py::int_(f));
    item["fidx"] = fidx;
    item["splits"] = as_array(edges);
    item["coef"] = as_array(coef);
    item["intercept"] = as_array(constant);
    main_effects[name] = item;
}

// A centred curve with the mean taken out of it, which the caller has to put back elsewhere to
// keep the total.
struct Curve {
    splines::Lines lines;
    double mean;
};

// The centred curve of one feature: the share of the ridge weights on its
// basis, minus its sample mean, as lines on the interaction's segments.
Curve centred_curve(const py::array_t<double>& basis, py::handle weights, py::handle splits, double minx, double maxx) {
    // Basis times weights is the curve at each sample row, without the ridge intercept. Its mean m
    // is passed on as the constant -m and also returned for purify_pair to hand over.
    py::object mean = np().attr("mean")(np().attr("dot")(basis, weights));
    const double m = mean.cast<double>();
    std::vector<double> inner = tree_kernels::inner_of(splits);
    return {splines::segment_lines(tree_kernels::floats(weights), -m, F64(as_array(inner)), minx, maxx, true), m};
}

// Purifies one interaction item and returns the constant it hands to the intercept.
double purify_pair(py::handle self, py::handle interactions, py::handle key, py::handle sample) {
    // Whatever is subtracted from this item is added, in the same amount, to a main effect or to
    // the returned constant. The total is thus kept however well or badly the ridge fit matches
    // the interaction.
    py::object item = qv::item(interactions, key);
    py::object fidx = qv::item(item, "fidx");
    const long long fa = py::int_(qv::item(fidx, py::int_(0))).cast<long long>();
    const long long fb = py::int_(qv::item(fidx, py::int_(1))).cast<long long>();
    py::object splits1 = qv::item(item, "splits1"), splits2 = qv::item(item, "splits2");
    const double min_a = qv::item(self.attr("min_"), py::int_(fa)).cast<double>();
    const double max_a = qv::item(self.attr("max_"), py::int_(fa)).cast<double>();
    const double min_b = qv::item(self.attr("min_"), py::int_(fb)).cast<double>();
    const double max_b = qv::item(self.attr("max_"), py::int_(fb)).cast<double>();

    py::object XX = np().attr("zeros_like")(sample);
    for (long long f : {fa, fb}) XX[py::make_tuple(all_rows(), f)] = sample[py::make_tuple(all_rows(), f)];
    auto knot_vector = [](double lo, py::handle splits, double hi) {
        // Degree 1 needs each boundary knot twice. A range of 0 to 5 with inner knots 1 and 3
        // gives 0, 0, 1, 3, 5, 5, which by the usual B-spline count makes 6 - 1 - 1 = 4 basis
        // functions.
        std::vector<double> v{lo, lo};
        std::vector<double> inner = tree_kernels::inner_of(splits);
        v.insert(v.end(), inner.begin(), inner.end());
        v.push_back(hi);
        v.push_back(hi);
        return F64(as_array(v));
    };
    auto column = [&](long long f) { return tree_kernels::floats(sample[py::make_tuple(all_rows(), py::slice(f, f + 1, 1))]); };
    py::array_t<double> basis1 = splines::basis(column(fa), 1, knot_vector(min_a, splits1, max_a));
    py::array_t<double> basis2 = splines::basis(column(fb), 1, knot_vector(min_b, splits2, max_b));
    py::object response = self.attr("_pred_func_2d")("inputs"_a = XX, "fidx"_a = fidx, "splits_v1"_a = splits1,
                                                     "splits_v2"_a = splits2, "coef1"_a = qv::item(item, "coef1"),
                                                     "coef2"_a = qv::item(item, "coef2"),
                                                     "intercept"_a = qv::item(item, "intercept"));
    // RidgeCV fits an intercept of its own besides the weights. The weights alone make up the two
    // curves, so this intercept has to be carried separately into the shared constant.
    py::object ridge = qv::import_from("sklearn.linear_model", "RidgeCV")();
    ridge.attr("fit")(np().attr("hstack")(py::make_tuple(basis1, basis2)), response);
    const double ridge_intercept = py::float_(ridge.attr("intercept_")).cast<double>();
    py::object weights = ridge.attr("coef_");
    // Weights follow the column order of the hstack above: the first k1 belong to the first
    // feature, the rest to the second.
    const py::ssize_t k1 = basis1.shape(1);
    Curve g1 = centred_curve(basis1, py::object(weights[py::slice(0, k1, 1)]), splits1, min_a, max_a);
    Curve g2 = centred_curve(basis2, py::object(weights[py::slice(k1, static_cast<py::ssize_t>(py::len(weights)), 1)]), splits2, min_b, max_b);

    py::object main_effects = qv::item(self.attr("effects_"), steps::effect_kind(1));
    py::object names = self.attr("feature_names");
    add_curve(main_effects, qv::item(names, py::int_(fa)), fa, splits1, g1.lines);
    add_curve(main_effects, qv::item(names, py::int_(fb)), fb, splits2, g2.lines);

    // With a ridge intercept of 0.5 and curve means of 1.0 and -0.25 this is 1.25: the item loses
    // 1.25 here and effects_purification adds the same 1.25 to intercept_.
    py::object shared = py::float_(ridge_intercept + g1.mean + g2.mean);
    py::dict purified;
    purified["fidx"] = fidx;
    purified["splits1"] = splits1;
    purified["splits2"] = splits2;
    // The first curve varies along the rows, so its slopes are shaped as a column and apply across
    // every column of the table; the second curve's are shaped as a row. The constants below
    // follow the same pattern.
    purified["coef1"] = qv::item(item, "coef1") - np().attr("reshape")(g1.lines.slopes, py::make_tuple(-1, 1));
    purified["coef2"] = qv::item(item, "coef2") - np().attr("reshape")(g2.lines.slopes, py::make_tuple(1, -1));
    purified["intercept"] = qv::item(item, "intercept") -
                            np().attr("reshape")(g1.lines.constants, py::make_tuple(-1, 1)) -
                            np().attr("reshape")(g2.lines.constants, py::make_tuple(1, -1)) - shared;
    interactions[key] = purified;
    return ridge_intercept + g1.mean + g2.mean;
}

void effects_purification(qv::Args& a) {
    py::object self = a.self();
    py::object sample = tree_linear::sample::purification_sample(self);
    py::object interactions = qv::item(self.attr("effects_"), steps::effect_kind(2));
    double running = 0;
    // Iterates over a copy of the keys, as purify_pair stores a new item under its key during the
    // loop. The returned constants are summed and added to intercept_ once.
    for (auto key : py::list(interactions)) running += purify_pair(self, interactions, key, sample);
    self.attr("intercept_") = py::object(self.attr("intercept_")) + py::float_(running);
    // Has to come last: the curves just added are centred on the sample, not on the even grid, so
    // centring before the loop would leave their grid means in the main effects.
    self.attr("_main_effect_purification")();
}

// Stands in for both hooks. With _leaf_flatting left at this default, fit fails on turning None
// into a tuple.
py::object abstract_step(qv::Args&) { return py::none(); }

}  // namespace

QV_MODULE("quorvel.testsuite.interpret.fanova.tree_linear.base") {
    // The underscored names registered below are the ones the C++ code looks up on self, so
    // renaming one means changing those lookups and the subclasses' overrides as well.
    auto cls = m.cls("InterpretLinearTreeBase", py::tuple(),
                     "The decomposer of linear-leaf trees into piecewise-linear effects.\n\n"
                     "Extractors supply _leaf_flatting and _leaf_rearrangement.");
    cls.method("__init__", "self, model, feature_names, feature_types, purification=True, sample_size=10000", init);
    cls.method("_leaf_flatting", "self", abstract_step, "The leaf records and the intercept (abstract).");
    cls.method("_leaf_rearrangement", "self", abstract_step, "Fills effects_ from leaf_nodes_ (abstract).");
    cls.method("_pred_func_1d", "self, inputs, fidx, splits, coef, intercept", pred_func_1d,
               "A piecewise-linear main effect at every row (a value on a knot takes the segment on its left).");
    cls.method("_pred_func_2d", "self, inputs, fidx, splits_v1, splits_v2, coef1, coef2, intercept", pred_func_2d,
               "A piecewise-planar interaction at every row.");
    cls.method("_predict_effect", "self, fidx, X", predict_effect, "Get the raw prediction of given feature idx.");
    cls.method("_predict_raw_effects", "self, X", predict_raw_effects,
               "Get the raw prediction using the unwrapped model.");
    cls.method("_calculate_prediction_diff", "self, X", calculate_prediction_diff,
               "Calculate difference between original model prediction and unwrapped model prediction.");
    cls.method("_effects_purification", "self", effects_purification,
               "Moves each interaction's B-spline ridge curves into the main effects and its constants into the "
               "intercept, then centres the main effects.");
    cls.method("_main_effect_purification", "self", main_effect_purification,
               "Purify main effects to intercept (used in _effects_purification function)");
    cls.method("fit", "self, X", fit, "Fit the duvirorez.");
    // The class object has to exist before its hooks can be marked, so this follows the
    // registrations.
    py::object built = cls.build(m);
    steps::mark_abstract(built, {"_leaf_flatting", "_leaf_rearrangement"});
}

}  // namespace quorvel::testsuite::interpret::fanova::tree_linear::base
