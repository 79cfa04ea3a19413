// InterpretConstantTreeBase: the decomposer of a tree ensemble with
// constant leaves. The extractor's leaf records (box and value per leaf)
// are gathered into one dense table per set of split features, purified
// from the highest order down, and the intercept is settled so that the
// decomposition's mean output equals the model's.
#include "prelude.hpp"
#include "quorvel/models/contract.hpp"
#include "quorvel/testsuite/interpret/fanova/steps.hpp"
#include "quorvel/testsuite/interpret/fanova/tree_kernels.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace quorvel::testsuite::interpret::fanova::tree_constant::base {

namespace {

using tree_kernels::F64;
using tree_kernels::np;

// Breaks a fitted tree ensemble into an intercept plus one lookup table per feature set, so that
// summing the tables at a row approximates the model's raw output. Fitting asks the subclass for
// leaf records, gathers them into tables, optionally moves mass from interactions down to main
// effects and then into the intercept, and finally corrects the intercept on the training rows.
// The steps share state on the Python object: effects_ maps a kind to labelled tables, which later
// steps edit in place. They call each other through the object, so a subclass can replace any of
// them.
py::object kind_name(long order) { return steps::effect_kind(static_cast<int>(order)); }

// Stores the arguments unchecked. Shape and sample_size are checked when fit runs, so attributes
// changed between construction and fit are checked as well.
void init(qv::Args& a) {
    py::object self = a.self();
    for (const char* name : {"model", "feature_names", "feature_types", "purification", "tolerance", "sample_size"})
        self.attr(name) = a[name];
}

// Must name every attribute the fitting steps write. max_order_ shows why: it is written only when
// there are leaves, so a refit without leaves would otherwise keep the old value.
constexpr const char* kFitted[] = {"min_", "max_", "n_features_in_", "unique_", "effects_",
                                   "leaf_nodes_", "intercept_", "max_order_"};

// A refit starts from nothing, so a failed one leaves no mix of two fits.
void drop_fitted(py::handle self) {
    py::dict own = qv::instance_dict(self);
    // Deleting a missing key would set a Python error, hence the contains test. Only the
    // instance's own dictionary is touched; class attributes stay.
    for (const char* name : kFitted)
        if (own.contains(name)) PyDict_DelItemString(own.ptr(), name);
}

// Column minima and maxima over the values that are numbers (NaN for a
// column without any).
void set_ranges(py::handle self, const F64& X) {
    // The values are read as one row-major block, so row r and column j lie at r * p + j.
    const std::size_t n = static_cast<std::size_t>(X.shape(0)), p = static_cast<std::size_t>(X.shape(1));
    py::array_t<double> lo(static_cast<py::ssize_t>(p)), hi(static_cast<py::ssize_t>(p));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (std::size_t j = 0; j < p; ++j) {
        double mn = nan, mx = nan;
        for (std::size_t r = 0; r < n; ++r) {
            const double v = X.data()[r * p + j];
            if (std::isnan(v)) continue;
            // NaN compares false with everything, so the isnan test is what lets the first number
            // in. A column NaN, 3, 1 sets both ends to 3, then lowers the minimum to 1.
            if (std::isnan(mn) || v < mn) mn = v;
            if (std::isnan(mx) || v > mx) mx = v;
        }
        lo.mutable_data()[j] = mn;
        hi.mutable_data()[j] = mx;
    }
    self.attr("min_") = lo;
    self.attr("max_") = hi;
}

void set_categories(py::handle self, const F64& X) {
    py::object categorical = qv::import_from("quorvel.utils.constants", "CATEGORICAL");
    py::object types = self.attr("feature_types");
    py::dict unique;
    // The distinct values are stored sorted, under the column index rather than the feature name;
    // columns of other types get no entry.
    for (py::ssize_t j = 0; j < X.shape(1); ++j)
        if (qv::equals(qv::item(types, py::int_(j)), categorical))
            unique[py::int_(j)] = np().attr("unique")(X[py::make_tuple(py::slice(py::none(), py::none(), py::none()), j)]);
    self.attr("unique_") = unique;
}

void check_fit_input(py::handle self, const F64& X) {
    const std::size_t names = py::len(self.attr("feature_names"));
    if (static_cast<std::size_t>(X.shape(1)) != names)
        qv::raise(PyExc_ValueError, "X has " + std::to_string(X.shape(1)) + " columns but feature_names holds " +
                                        std::to_string(names) + " names; pass the columns the model was fitted on");
    // sample_size matters only for centring main effects, so it is left unchecked when
    // purification is off. A NumPy integer is not a Python int and is refused here.
    if (qv::truthy(self.attr("purification"))) {
        py::object size = self.attr("sample_size");
        if (!py::isinstance<py::int_>(size) || size.cast<long long>() < 1)
            qv::raise(PyExc_ValueError, "sample_size must be a positive integer (the grid points over which each "
                                        "main effect is centred), got " + py::repr(size).cast<std::string>());
    }
}

void fit(qv::Args& a) {
    py::object self = a.self(), X = a["X"];
    // Conversion and checks come before drop_fitted, so input that is refused here leaves an
    // earlier fit intact.
    F64 data = tree_kernels::rows_of(X, "X");
    check_fit_input(self, data);
    drop_fitted(self);
    // The ranges and the column count must be in place before purification, which builds its grids
    // from them.
    set_ranges(self, data);
    self.attr("n_features_in_") = py::int_(data.shape(1));
    set_categories(self, data);
    // Set to an empty dict first so that, for a model without leaf records, the prediction step
    // below still finds something to iterate over.
    self.attr("effects_") = py::dict();
    py::tuple flat = py::tuple(self.attr("_leaf_flatting")());
    if (py::len(flat) != 2)
        qv::raise(PyExc_ValueError, "_leaf_flatting must return (leaf records, intercept), got " +
                                        std::to_string(py::len(flat)) + " values");
    self.attr("leaf_nodes_") = flat[0];
    self.attr("intercept_") = flat[1];
    // With no leaf records there are no tables, and the final correction alone makes the intercept
    // the mean of the model's raw output.
    if (py::len(flat[0]) > 0) {
        self.attr("_leaf_rearrangement")();
        if (qv::truthy(self.attr("purification"))) self.attr("_effects_purification")();
    }
    // Runs last because it measures what the finished tables leave over. If the model averages 3.2
    // on X and the decomposition 3.0, the mean difference 0.2 goes into the intercept, and the two
    // averages then agree.
    py::object diff = self.attr("_calculate_prediction_diff")(X);
    self.attr("intercept_") = py::object(self.attr("intercept_")) + np().attr("mean")(diff);
}

// One leaf: its feature keys as the record gives them and its value.
struct Leaf {
    std::vector<std::string> keys;
    double value;
};

std::vector<Leaf> read_leaves(py::handle leaf_nodes) {
    std::vector<Leaf> leaves;
    for (auto record : leaf_nodes) {
        Leaf leaf;
        // Iterating the "splits" mapping yields its keys; the bounds stay in the record and are
        // read later by group_table.
        for (auto key : qv::item(record, "splits")) leaf.keys.push_back(py::str(key).cast<std::string>());
        leaf.value = py::float_(qv::item(record, "values")).cast<double>();
        leaves.push_back(std::move(leaf));
    }
    return leaves;
}

// The group of a leaf: its keys sorted as text and padded with "none"
// (every key starting with "f" sorts before it). Groups are visited in
// ascending text order of these rows.
std::vector<std::string> text_row(const Leaf& leaf, std::size_t order) {
    std::vector<std::string> row = leaf.keys;
    // Padding gives every row the same length, so a leaf without splits becomes a row of "none"
    // only. With order 3, keys f2 and f10 in either order give (f10, f2, none), so both leaves
    // land in one group.
    row.resize(order, "none");
    std::sort(row.begin(), row.end());
    return row;
}

long long key_index(const std::string& key) {
    // Drops the first character and parses the rest as an integer, so "f10" gives 10. Text that is
    // not a number raises a Python error, and the min keeps substr in range for an empty key.
    return py::int_(py::str(key.substr(std::min<std::size_t>(1, key.size())))).cast<long long>();
}

// The axes of a group: its keys ordered by feature index, so a pair of
// features 10 and 2 is (2, 10) and named "x2 & x10".
std::vector<std::pair<long long, std::string>> axes_of(const std::vector<std::string>& row) {
    std::vector<std::pair<long long, std::string>> axes;
    for (const std::string& key : row)
        if (key != "none") axes.emplace_back(key_index(key), key);
    std::sort(axes.begin(), axes.end());
    return axes;
}

// The label is also the dictionary key under which a table is filed and later found by sub_effect,
// so it relies on distinct feature names and on the same ascending index order everywhere.
std::string effect_label(py::handle names, const std::vector<long long>& fidx) {
    std::string label;
    for (std::size_t i = 0; i < fidx.size(); ++i) {
        if (i) label += " & ";
        label += py::str(qv::item(names, py::int_(fidx[i]))).cast<std::string>();
    }
    return label;
}

py::tuple fidx_tuple(const std::vector<long long>& fidx) {
    py::tuple t(fidx.size());
    for (std::size_t i = 0; i < fidx.size(); ++i) t[i] = py::int_(fidx[i]);
    return t;
}

// The table of one group: edges per axis from every bound of its members,
// then each member's value added over its box.
py::dict group_table(const py::list& leaf_nodes, const std::vector<std::size_t>& members,
                     const std::vector<std::pair<long long, std::string>>& axes, bool float32, py::handle right) {
    const std::size_t k = axes.size(), count = members.size();
    constexpr double inf = std::numeric_limits<double>::infinity();
    // Both arrays hold one row per leaf and one column per axis, so leaf m on axis j is at m * k +
    // j.
    std::vector<std::int64_t> lo(count * k), hi(count * k);
    std::vector<double> values(count);
    std::vector<std::size_t> shape(k);
    py::list splits;
    for (std::size_t j = 0; j < k; ++j) {
        std::vector<double> bounds;
        for (std::size_t m = 0; m < count; ++m) {
            py::object entry = qv::item(qv::item(leaf_nodes[members[m]], "splits"), py::str(axes[j].second));
            for (const char* side : {"lower", "upper"}) {
                double v = py::float_(qv::item(entry, side)).cast<double>();
                // Rounding happens before the edges are collected, so two bounds that are equal in
                // single precision fall on one edge instead of enclosing a sliver between them.
                if (float32) v = static_cast<double>(static_cast<float>(v));
                // Each leaf pushes its lower then its upper bound, so leaf m owns positions 2m and
                // 2m + 1; the index lookups below depend on that layout.
                bounds.push_back(v);
            }
        }
        std::vector<double> edges = bounds;
        // The infinite edges make the table cover the whole axis even if no leaf of the group
        // reaches that far, and expand relies on them being the first and last edge.
        edges.push_back(-inf);
        edges.push_back(inf);
        std::sort(edges.begin(), edges.end());
        edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
        for (std::size_t m = 0; m < count; ++m) {
            // Every bound is itself among the edges, so the search finds an exact match. Leaves
            // (-inf, 2) and (2, inf) give edges -inf, 2, inf; the first leaf gets positions 0 and
            // 1, the second 1 and 2, and the axis has 2 cells.
            lo[m * k + j] = std::lower_bound(edges.begin(), edges.end(), bounds[2 * m]) - edges.begin();
            hi[m * k + j] = std::lower_bound(edges.begin(), edges.end(), bounds[2 * m + 1]) - edges.begin();
        }
        shape[j] = edges.size() - 1;
        splits.append(py::array_t<double>(static_cast<py::ssize_t>(edges.size()), edges.data()));
    }
    for (std::size_t m = 0; m < count; ++m)
        values[m] = py::float_(qv::item(leaf_nodes[members[m]], "values")).cast<double>();
    py::array_t<double> table(std::vector<py::ssize_t>(shape.begin(), shape.end()));
    // A new array has arbitrary contents, and the leaf values are added to it, so it has to start
    // at zero.
    std::fill(table.mutable_data(), table.mutable_data() + table.size(), 0.0);
    qv::native::block_add(table.mutable_data(), shape.data(), k, count, lo.data(), hi.data(), values.data());
    py::dict item;
    item["values"] = table;
    item["splits"] = splits;
    item["right_inclusive"] = py::bool_(qv::truthy(right));
    return item;
}

void leaf_rearrangement(qv::Args& a) {
    py::object self = a.self();
    py::list leaf_nodes = py::list(self.attr("leaf_nodes_"));
    const std::vector<Leaf> leaves = read_leaves(leaf_nodes);
    // Returns before max_order_ and effects_ are written; fit also skips this step when there are
    // no records.
    if (leaves.empty()) return;
    std::size_t order = 0;
    for (const Leaf& leaf : leaves) order = std::max(order, leaf.keys.size());
    self.attr("max_order_") = py::int_(order);

    std::map<std::vector<std::string>, std::vector<std::size_t>> groups;
    for (std::size_t i = 0; i < leaves.size(); ++i) groups[text_row(leaves[i], order)].push_back(i);

    py::dict kinds;
    // Every order up to the highest gets a dict, even an empty one. If leaves use only three
    // features at a time, the pair dict still has to exist for purification to pass mass into.
    for (std::size_t k = 1; k <= order; ++k) kinds[kind_name(static_cast<long>(k))] = py::dict();
    const bool float32 = qv::truthy(self.attr("FLOAT32"));
    py::object right = self.attr("RIGHT_INCLUDE"), names = self.attr("feature_names");
    double splitless = 0;
    for (const auto& [row, members] : groups) {
        const auto axes = axes_of(row);
        if (axes.empty()) {
            // A leaf without splits, such as a tree that is a single leaf, adds the same amount at
            // every row, so its value belongs in the intercept and not in a table.
            for (std::size_t m : members) splitless += leaves[m].value;
            continue;
        }
        std::vector<long long> fidx;
        for (const auto& axis : axes) fidx.push_back(axis.first);
        py::dict table = group_table(leaf_nodes, members, axes, float32, right);
        py::dict item;
        item["fidx"] = fidx_tuple(fidx);
        item["values"] = table["values"];
        item["splits"] = table["splits"];
        item["right_inclusive"] = table["right_inclusive"];
        qv::item(kinds, kind_name(static_cast<long>(axes.size())))[py::str(effect_label(names, fidx))] = item;
    }
    self.attr("effects_") = kinds;
    // Added to the intercept the extractor supplied, which must already be set when this runs.
    self.attr("intercept_") = py::object(self.attr("intercept_")) + py::float_(splitless);
}

py::object pred_func_table(qv::Args& a) {
    F64 X = tree_kernels::rows_of(a["inputs"], "inputs");
    py::array_t<double> out(X.shape(0));
    // The final false makes the lookup write its result instead of adding to it, which is needed
    // because out is not initialised.
    tree_kernels::lookup_into(X, a["fidx"], a["splits"], a["value_table"], qv::truthy(a["right_inclusive"]),
                              out.mutable_data(), false);
    return out;
}

void add_item(const F64& X, py::handle item, double* out) {
    // The final true makes the lookup add to out, so callers must fill it first, with zeros or
    // with the intercept.
    tree_kernels::lookup_into(X, qv::item(item, "fidx"), qv::item(item, "splits"), qv::item(item, "values"),
                              qv::truthy(qv::item(item, "right_inclusive")), out, true);
}

py::object predict_effect(qv::Args& a) {
    py::object self = a.self();
    F64 X = tree_kernels::rows_of(a["X"], "X");
    py::array_t<double> out = tree_kernels::zeros(static_cast<std::size_t>(X.shape(0)));
    py::tuple wanted = tree_kernels::requested_fidx(a["fidx"]);
    for (auto kind : self.attr("effects_").attr("values")())
        for (auto item : kind.attr("values")())
            if (qv::equals(py::tuple(qv::item(item, "fidx")), wanted)) {
                add_item(X, item, out.mutable_data());
                return out;
            }
    return out;
}

py::object predict_raw_effects(qv::Args& a) {
    py::object self = a.self();
    F64 X = tree_kernels::rows_of(a["X"], "X");
    // Accepts a plain number or an array of one element; item raises an error on a larger array.
    const double intercept = py::float_(np().attr("asarray")(self.attr("intercept_"), "dtype"_a = "float64").attr("item")()).cast<double>();
    py::array_t<double> out(X.shape(0));
    std::fill(out.mutable_data(), out.mutable_data() + out.size(), intercept);
    for (auto kind : self.attr("effects_").attr("values")())
        for (auto item : kind.attr("values")()) add_item(X, item, out.mutable_data());
    return out;
}

// The model's raw output (prediction, or clipped log-odds of class 1) minus the decomposition's.
py::object calculate_prediction_diff(qv::Args& a) {
    py::object self = a.self(), X = a["X"], model = self.attr("model");
    py::object output;
    // an object without estimator tags is neither (scikit-learn itself raises on one)
    if (quorvel::models::contract::is_regressor(model)) {
        output = np().attr("asarray")(model.attr("predict")(X), "dtype"_a = "float64");
    } else if (quorvel::models::contract::is_classifier(model)) {
        py::object p = np().attr("asarray")(model.attr("predict_proba")(X), "dtype"_a = "float64");
        // Keeps the log-odds finite: a probability of 1 becomes 0.9999999 and gives about 16.1,
        // and 0 gives about -16.1. One infinite value would make the mean difference, and with it
        // the intercept, infinite.
        p = np().attr("clip")(p[py::make_tuple(py::slice(py::none(), py::none(), py::none()), 1)], 1e-07, 0.9999999);
        output = np().attr("log")(p / (py::float_(1.0) - p));
    } else {
        qv::raise(PyExc_TypeError, "the model " + qv::type_name(model) +
                                       " is neither a regressor nor a classifier (scikit-learn's is_regressor and "
                                       "is_classifier); wrap it in a Qv regressor or classifier");
    }
    // The decomposition works on the raw scale, so a classifier's probabilities have to be
    // log-odds before the subtraction.
    return output - self.attr("_predict_raw_effects")(X);
}

// The sub-effect of an item without axis k: its feature tuple, name and edge list.
struct SubEffect {
    py::tuple fidx;
    py::str name;
    // The edge arrays of the remaining axes, in the same order as fidx.
    py::list splits;
};

SubEffect sub_effect(py::handle names, py::handle item, std::size_t k) {
    py::tuple fidx = py::tuple(qv::item(item, "fidx"));
    py::list splits = py::list(qv::item(item, "splits"));
    std::vector<long long> rest;
    SubEffect sub{py::tuple(), py::str(), py::list()};
    for (std::size_t j = 0; j < py::len(fidx); ++j) {
        // For features (2, 5, 7) and k = 1 this leaves (2, 7) with the first and third edge lists.
        // The ascending order is kept, so the name matches the one leaf_rearrangement gave the
        // same pair.
        if (j == k) continue;
        rest.push_back(fidx[j].cast<long long>());
        sub.splits.append(splits[j]);
    }
    sub.fidx = fidx_tuple(rest);
    sub.name = py::str(effect_label(names, rest));
    return sub;
}

// Repeats the cells of `table` along `axis` so that they cover the refined
// edges (each refined cell takes the old cell holding it).
py::object expand(py::object table, py::handle old_edges, py::handle refined, std::size_t axis) {
    // The slice drops the two infinite end edges, leaving only the cuts between cells.
    py::object inner = refined[py::slice(1, -1, 1)];
    py::object positions = np().attr("digitize")(old_edges[py::slice(1, -1, 1)], inner);
    // With old edges -inf, 2, inf and refined edges -inf, 1, 2, inf, digitize places the cut 2 at
    // position 2 and cuts becomes 0, 2, 3. The differences 2 and 1 repeat the first old cell twice
    // and the second once, giving the 3 refined cells. The refined edges must contain every old
    // edge.
    py::object cuts = np().attr("hstack")(py::make_tuple(py::int_(0), positions, py::int_(py::len(inner) + 1)));
    return np().attr("repeat")(table, np().attr("diff")(cuts), "axis"_a = axis);
}

void merge_into(py::handle lower, py::handle marginal, py::list splits) {
    // Axis j must mean the same feature in both tables, which holds because both list their
    // features in ascending order.
    py::list lower_splits = py::list(qv::item(lower, "splits"));
    py::object lower_values = qv::item(lower, "values");
    py::object values = py::reinterpret_borrow<py::object>(marginal);
    py::list refined_all;
    for (std::size_t j = 0; j < py::len(splits); ++j) {
        // unique sorts the joined edges and removes duplicates, giving the coarsest grid on which
        // both tables are constant within each cell.
        py::object refined = np().attr("unique")(np().attr("hstack")(py::make_tuple(splits[j], lower_splits[j])));
        lower_values = expand(lower_values, lower_splits[j], refined, j);
        values = expand(values, splits[j], refined, j);
        refined_all.append(refined);
    }
    lower["splits"] = refined_all;
    // Lower edges -inf, 1, inf with values 5, 7 and marginal edges -inf, 2, inf with values 1, 3
    // expand to 5, 7, 7 and 1, 1, 3 and add up to 6, 8, 10. Edges and values are replaced together
    // because their sizes must match.
    lower["values"] = lower_values + values;
}

void interaction_purification(qv::Args& a) {
    py::object self = a.self(), high = a["high_effects"], low = a["low_effects"];
    py::object purify = qv::import_from("quorvel.testsuite.interpret.fanova.tree_constant.utils", "purify_repeated");
    py::list items = py::list(high.attr("values")());
    std::vector<py::tuple> purified;
    // Each result holds the marginals, one per axis, followed by the purified table. tolerance is
    // passed on unchanged.
    for (auto item : items) purified.push_back(py::tuple(purify(qv::item(item, "values"), "tolerance"_a = self.attr("tolerance"))));
    py::object names = self.attr("feature_names"), right = self.attr("RIGHT_INCLUDE");
    for (std::size_t p = 0; p < py::len(items); ++p) {
        py::object item = items[p];
        py::list marginals = py::list(purified[p][0]);
        // item is the same dict that effects_ holds, so this assignment changes the stored effect.
        item["values"] = purified[p][1];
        const std::size_t d = py::len(qv::item(item, "fidx"));
        for (std::size_t k = 0; k < d; ++k) {
            // Marginal k belongs to the features left after removing axis k: the pair (2, 5) hands
            // marginal 0 to feature 5 and marginal 1 to feature 2.
            SubEffect sub = sub_effect(names, item, k);
            // Several interactions can share a sub-effect. Pairs (2, 5) and (2, 7) both feed
            // feature 2, so the first may create its table and the next has to merge into it.
            if (qv::contains(low, sub.name)) {
                merge_into(qv::item(low, sub.name), marginals[k], sub.splits);
                continue;
            }
            py::dict created;
            created["fidx"] = sub.fidx;
            created["values"] = marginals[k];
            created["splits"] = sub.splits;
            created["right_inclusive"] = right;
            low[sub.name] = created;
        }
    }
}

void main_effect_purification(qv::Args& a) {
    py::object self = a.self();
    const long long size = self.attr("sample_size").cast<long long>();
    py::object lo = self.attr("min_"), hi = self.attr("max_"), effects = self.attr("effects_");
    // Leaves that all lack a split leave no kind at all: nothing to centre.
    if (!qv::contains(effects, kind_name(1))) return;
    for (auto item : qv::item(effects, kind_name(1)).attr("values")()) {
        py::object f = qv::item(qv::item(item, "fidx"), py::int_(0));
        // Only column f is varied. The zeros elsewhere have no influence, because _predict_effect
        // looks up the table of feature f alone.
        py::object grid = np().attr("zeros")(py::make_tuple(size, self.attr("n_features_in_")));
        grid[py::make_tuple(py::slice(py::none(), py::none(), py::none()), f)] =
            np().attr("linspace")(qv::item(lo, f), qv::item(hi, f), "num"_a = size);
        // With range 0 to 10, an edge at 5, cell values 1 and 3 and 4 grid points, the lookups
        // give 1, 1, 3, 3 and the mean is 2. Cells are thus weighted by their share of the range,
        // not by how many training rows they hold.
        py::object bias = np().attr("mean")(self.attr("_predict_effect")(f, grid));
        py::object values = qv::item(item, "values");
        // Writes into the stored array itself, so no assignment back to the item is needed.
        np().attr("subtract")(values, bias, "out"_a = values);
        // Adding the amount just subtracted keeps the raw prediction unchanged: cells 1, 3 become
        // -1, 1 and the intercept rises by 2.
        self.attr("intercept_") = py::object(self.attr("intercept_")) + bias;
    }
}

void effects_purification(qv::Args& a) {
    py::object self = a.self(), effects = self.attr("effects_");
    // Going downwards matters because purifying one order adds mass to the next lower one, which
    // must be complete before its own turn. With a highest order of 3, triples feed pairs, then
    // pairs feed main effects.
    for (long order = self.attr("max_order_").cast<long>(); order > 1; --order)
        self.attr("_interaction_purification")(qv::item(effects, kind_name(order)),
                                               qv::item(effects, kind_name(order - 1)));
    // Comes last, when the main effects have received everything from the interactions; centring
    // them earlier would leave their means off zero again.
    self.attr("_main_effect_purification")();
}

// fit cannot turn this None into a tuple, so a subclass that does not override the method gets a
// TypeError, after its previous fit has already been dropped.
py::object leaf_flatting(qv::Args&) { return py::none(); }

}  // namespace

QV_MODULE("quorvel.testsuite.interpret.fanova.tree_constant.base") {
    // Both flags are read from the object while leaves are gathered, so a subclass needs them as
    // attributes before fit is called.
    auto cls = m.cls("InterpretConstantTreeBase", py::tuple(),
                     "The decomposer of a tree ensemble with constant leaves into purified effect tables.\n\n"
                     "Extractors supply _leaf_flatting and the class flags RIGHT_INCLUDE (a value equal to a\n"
                     "bound belongs below it) and FLOAT32 (bounds rounded to single precision).");
    cls.method("__init__",
               "self, model, feature_names, feature_types, purification=True, tolerance=0.001, sample_size=1000",
               init);
    cls.method("_leaf_flatting", "self", leaf_flatting, "The leaf records and the intercept of the model (abstract).");
    cls.method("_pred_func_table", "self, inputs, fidx, splits, value_table, right_inclusive", pred_func_table,
               "One table looked up at every row of inputs.");
    cls.method("_predict_effect", "self, fidx, X", predict_effect,
               "The effect of the features fidx (an index, list or tuple) at every row; zeros without one.");
    cls.method("_predict_raw_effects", "self, X", predict_raw_effects,
               "The intercept plus every effect at every row: the model's raw output as decomposed.");
    cls.method("_calculate_prediction_diff", "self, X", calculate_prediction_diff,
               "The model's raw output (prediction, or log-odds of class 1) minus the decomposition's.");
    cls.method("_leaf_rearrangement", "self", leaf_rearrangement,
               "Gathers the leaf records into one table per set of split features.");
    cls.method("_interaction_purification", "self, high_effects, low_effects", interaction_purification,
               "Purifies every table of one order and hands the removed mass to the order below.");
    cls.method("_main_effect_purification", "self", main_effect_purification,
               "Moves the mean of every main effect over an even grid of its range into the intercept.");
    cls.method("_effects_purification", "self", effects_purification,
               "Purifies the hierarchy from the highest order down, then centres the main effects.");
    cls.method("fit", "self, X", fit, "Decomposes the model's trees on the training inputs X.");
    // The class must be built first, since mark_abstract looks the method up in the finished
    // class's __dict__.
    py::object built = cls.build(m);
    steps::mark_abstract(built, {"_leaf_flatting"});
}

}  // namespace quorvel::testsuite::interpret::fanova::tree_constant::base
