// InterpretNeuralTree: the functional-ANOVA decomposer of neural trees. The
// fine-tuned network's leaves (shaped by the stage-1 depth-1 trees, valued
// by the network) are grouped by split feature; each group is shared over
// the pairs of its feature with every other feature as soft-split terms;
// each pair is then purified by a ridge fit of two degree-1 B-spline bases
// on a seeded sample (the native pair kernel, pairs on threads), the
// centred curves becoming main-effect terms and the constants the intercept.
#include "prelude.hpp"
#include "native/soft_split_pairs.hpp"
#include "quorvel/testsuite/interpret/fanova/steps.hpp"
#include "quorvel/testsuite/interpret/fanova/tree_kernels.hpp"
#include "quorvel/testsuite/interpret/fanova/tree_linear/sample.hpp"
#include "quorvel/testsuite/interpret/fanova/tree_linear/splines.hpp"

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace quorvel::testsuite::interpret::fanova::tree_linear::extractor::neural_tree {

namespace {

namespace ss = qv::native::soft_split;
using qv::item;
using qv::truthy;
using tree_kernels::F64;
using tree_kernels::np;

// Forwards the constructor arguments by keyword. The names must agree with the registered
// signature and with the base constructor's parameters.
void init(qv::Args& a) {
    py::dict kw;
    for (const char* name : {"model", "feature_names", "feature_types", "purification", "sample_size"}) kw[name] = a[name];
    qv::call_kw(a.super().attr("__init__"), kw);
}

py::list ints(std::initializer_list<long long> values) {
    py::list out;
    for (long long v : values) out.append(py::int_(v));
    return out;
}

// Goes through Python's int(), so NumPy integers and other number-like values are accepted as well
// as plain ints. A negative result is passed through, and callers that index with it do their own
// range check.
long long as_index(py::handle v) { return py::int_(py::reinterpret_borrow<py::object>(v)).cast<long long>(); }

// ---- flattening ----

// A tensor of the network as a float64 host array, detached from gradients.
F64 host(py::handle tensor) {
    // The tensor is detached and moved to the CPU before numpy(), because PyTorch refuses that
    // conversion for a tensor that requires gradients or lives on another device.
    return tree_kernels::floats(tensor.attr("detach")().attr("cpu")().attr("numpy")());
}

// The child lists of one member's node table. A member whose stage-1 tree
// did not split (one leaf record) is still a soft split in the network, so
// it gets the layout of a split member: root, right leaf, left leaf.
std::pair<py::list, py::list> children_of(py::handle member, std::size_t k) {
    // Row order in the returned lists is the order of tree_'s values, and -2 marks a leaf's
    // missing child.
    py::list records = py::list(member.attr("tree_").attr("values")());
    // Left child 2 and right child 1 agree with the rows leaf_flatting fills: row 1 takes the
    // network's column 2k and row 2 takes column 2k + 1. Swapping the two numbers would attach
    // each leaf's model to the wrong side of the threshold.
    if (py::len(records) == 1 && truthy(item(records[0], "is_leaf"))) return {ints({2, -2, -2}), ints({1, -2, -2})};
    if (py::len(records) != 3)
        qv::raise(PyExc_ValueError, "member " + std::to_string(k) + " of the stage-1 booster has " +
                                        std::to_string(py::len(records)) +
                                        " nodes; a neural tree is read from depth-1 trees (max_depth=1)");
    py::list left, right;
    // Child ids count from 1 while table rows count from 0, hence the subtraction: a root with
    // left_child_id 3 and right_child_id 2 yields left = [2, -2, -2] and right = [1, -2, -2].
    for (auto record : records) left.append(truthy(item(record, "is_leaf")) ? py::int_(-2) : py::int_(as_index(item(record, "left_child_id")) - 1));
    for (auto record : records) right.append(truthy(item(record, "is_leaf")) ? py::int_(-2) : py::int_(as_index(item(record, "right_child_id")) - 1));
    return {left, right};
}

// Builds member k's 3 by n slope table, one row per node. The root has no linear model and gets
// zeros. For k = 2 the leaf rows come from columns 4 and 5 of w, transposed so that each row runs
// over the features.
py::array_t<double> column_pair(const F64& w, std::size_t n, std::size_t k) {
    py::array_t<double> out({py::ssize_t(3), static_cast<py::ssize_t>(n)});
    double* o = out.mutable_data();
    const std::size_t cols = static_cast<std::size_t>(w.shape(1));
    for (std::size_t j = 0; j < n; ++j) {
        o[j] = 0.0;
        o[n + j] = w.data()[j * cols + 2 * k];
        o[2 * n + j] = w.data()[j * cols + 2 * k + 1];
    }
    return out;
}

// Only a minimum is enforced, so arrays longer than the members need are accepted. The lengths
// have to be checked up front because the values are later read through raw pointers without
// bounds checks.
void require_length(const char* what, py::ssize_t got, std::size_t needed) {
    if (got < static_cast<py::ssize_t>(needed))
        qv::raise(PyExc_ValueError, std::string("the network's ") + what + " holds " + std::to_string(got) +
                                        " values, fewer than the " + std::to_string(needed) +
                                        " its stage-1 members need; refit the neural tree");
}

// Writes each member as a three-row node table filled from the network and lets the tree walk turn
// it into leaf records. The stage-1 booster supplies only the child layout and the split features;
// thresholds, slopes, constants and output weights come from net_.
py::object leaf_flatting(qv::Args& a) {
    py::object self = a.self(), model = self.attr("model"), net = model.attr("net_");
    const F64 weights = F64(np().attr("ravel")(host(net.attr("output_layer").attr("weight"))));
    const F64 w = host(net.attr("w"));
    const F64 b = F64(np().attr("ravel")(host(net.attr("b"))));
    const F64 t = F64(np().attr("ravel")(host(net.attr("split_threshold"))));
    py::list split_features = py::list(model.attr("split_feature_indice_list_"));
    py::list members = py::list(model.attr("estimator_").attr("estimators_"));
    const std::size_t n = self.attr("n_features_in_").cast<std::size_t>(), m = py::len(members);
    // w has one row per input feature. A mismatch has to stop here, since column_pair reads n rows
    // from the buffer and would run past its end if n were larger.
    if (w.ndim() != 2 || static_cast<std::size_t>(w.shape(0)) != n)
        qv::raise(PyExc_ValueError, "X has " + std::to_string(n) + " columns but the network was built for " +
                                        std::to_string(w.ndim() == 2 ? w.shape(0) : 0) +
                                        " input features; decompose on the columns the neural tree was fitted on");
    // Each member owns two consecutive columns of w and two consecutive entries of b, but one
    // threshold, one output weight and one split feature. With 5 members that is 10, 10, 5, 5 and
    // 5.
    require_length("leaf coefficient matrix w (columns)", w.shape(1), 2 * m);
    require_length("leaf intercepts b", b.size(), 2 * m);
    require_length("split thresholds", t.size(), m);
    require_length("output weights", weights.size(), m);
    require_length("split feature list", static_cast<py::ssize_t>(py::len(split_features)), m);

    // Every member's node table first, then the walks.
    std::vector<py::dict> tables;
    for (std::size_t k = 0; k < m; ++k) {
        auto [left, right] = children_of(members[k], k);
        py::dict table;
        table["coef"] = column_pair(w, n, k);
        // The array is uninitialised, so all three entries are set: zero for the root, then the
        // leaf constants in the same 2k, 2k + 1 order as the slopes in column_pair.
        py::array_t<double> intercept(3);
        intercept.mutable_data()[0] = 0.0;
        intercept.mutable_data()[1] = b.data()[2 * k];
        intercept.mutable_data()[2] = b.data()[2 * k + 1];
        table["intercept"] = intercept;
        py::list threshold, feature;
        threshold.append(py::float_(t.data()[k]));
        feature.append(py::int_(as_index(split_features[k])));
        // Only the root splits. The two leaf rows are padded with -2 so that threshold, feature
        // and both child lists have one entry per node.
        for (py::list* l : {&threshold, &feature}) {
            l->append(py::int_(-2));
            l->append(py::int_(-2));
        }
        table["threshold"] = threshold;
        table["feature"] = feature;
        table["children_left"] = left;
        table["children_right"] = right;
        tables.push_back(table);
    }
    // The walks start after the loop above has built all the tables, so a member with an
    // unexpected shape raises before a single record is collected.
    py::object walk = qv::import_from("quorvel.testsuite.interpret.fanova.tree_linear.utils", "search_nodes_glmtree");
    py::list leaves;
    // The member's output weight is handed to the walk as lr, the position shrinkage takes in a
    // boosted tree. The grouping steps that follow apply no weight of their own.
    for (std::size_t k = 0; k < m; ++k)
        for (auto record : walk("tree"_a = tables[k], "node_id"_a = 0, "rule"_a = py::dict(),
                                "lr"_a = py::float_(weights.data()[k])))
            leaves.append(record);
    // The intercept is 0 because the constants stay in the leaf records and are spread over the
    // interactions. effects_purification later writes the real value to intercept_.
    return py::make_tuple(leaves, py::int_(0));
}

// ---- raw pairwise interactions ----

// The tables of one split feature's leaves, rows in leaf order.
struct SplitGroup {
    long long feature;
    py::object split_all, coef_all, intercept_all;
};

// Stacks the group's leaves into three aligned tables: bounds (L x 2), slopes (L x n) and
// constants (L x 1). Row r describes leaf at[r] in each of them.
SplitGroup group_tables(const py::list& leaves, const std::string& key, const std::vector<std::size_t>& at, std::size_t n) {
    const auto L = static_cast<py::ssize_t>(at.size());
    py::array_t<double> bounds({L, py::ssize_t(2)}), coef({L, static_cast<py::ssize_t>(n)}), intercept({L, py::ssize_t(1)});
    for (py::ssize_t r = 0; r < L; ++r) {
        py::handle leaf = leaves[at[static_cast<std::size_t>(r)]];
        py::object entry = item(item(leaf, "splits"), key.c_str());
        bounds.mutable_data()[2 * r] = py::float_(item(entry, "lower")).cast<double>();
        bounds.mutable_data()[2 * r + 1] = py::float_(item(entry, "upper")).cast<double>();
        const F64 slopes = F64(np().attr("ravel")(tree_kernels::floats(item(leaf, "coef"))));
        // The copy below takes exactly n values from the leaf, so any other length must be refused
        // first.
        if (static_cast<std::size_t>(slopes.size()) != n)
            qv::raise(PyExc_ValueError, "a leaf holds " + std::to_string(slopes.size()) + " slopes for " +
                                            std::to_string(n) + " input features");
        std::copy(slopes.data(), slopes.data() + n, coef.mutable_data() + r * static_cast<py::ssize_t>(n));
        intercept.mutable_data()[r] = F64(np().attr("ravel")(tree_kernels::floats(item(leaf, "intercept")))).data()[0];
    }
    // The key is a prefix character and the feature index, so "f12" becomes feature 12.
    return {py::int_(py::str(key.substr(1))).cast<long long>(), bounds, coef, intercept};
}

// Spreads each split feature's leaves over its n - 1 partners. No main effects come out of this
// step; they appear only when effects_purification runs on the interactions stored here.
void leaf_rearrangement(qv::Args& a) {
    py::object self = a.self();
    py::list leaves = py::list(self.attr("leaf_nodes_"));
    if (py::len(leaves) == 0) return;
    const std::size_t n = self.attr("n_features_in_").cast<std::size_t>();
    // With one feature the loop below would find no partner and the share denominator n - 1 would
    // be zero.
    if (n < 2)
        qv::raise(PyExc_ValueError, "the neural tree has " + std::to_string(n) +
                                        " input feature; its trees are decomposed into pairwise interactions, so "
                                        "one feature would leave their output in no effect: decompose a neural "
                                        "tree fitted on two or more features");
    // Leaf groups by split key, in text order of the keys ("f10" before "f2").
    std::map<std::string, std::vector<std::size_t>> groups;
    for (std::size_t i = 0; i < py::len(leaves); ++i) {
        py::list keys = py::list(item(leaves[i], "splits"));
        // Exactly one key is required since the group, and later the soft split, is defined by a
        // single feature. The check also protects keys[0] from an empty mapping.
        if (py::len(keys) != 1)
            qv::raise(PyExc_ValueError, "leaf " + std::to_string(i) + " is bounded on " + std::to_string(py::len(keys)) +
                                            " features; a neural tree's leaves are bounded on their tree's one "
                                            "split feature");
        groups[py::str(keys[0]).cast<std::string>()].push_back(i);
    }
    py::object temperature = self.attr("model").attr("nn_temperature");
    py::object names = self.attr("feature_names");
    py::dict interactions;
    for (const auto& [key, at] : groups) {
        // The tables are built once per split feature, and all n - 1 terms made from them
        // reference the same Python arrays. pair_work recognises shared groups by that object
        // identity, so copying the tables for each term would make it build the same group
        // repeatedly.
        const SplitGroup g = group_tables(leaves, key, at, n);
        for (std::size_t i = 0; i < n; ++i) {
            const long long s = g.feature, j = static_cast<long long>(i);
            if (j == s) continue;
            // The entries divide, in order, the slope of the pair's first feature, the slope of
            // its second and the constant. Starting all at n - 1 means that the split feature's
            // slope and the constant add up to one whole over its n - 1 pairs.
            py::list denominators = ints({static_cast<long long>(n) - 1, static_cast<long long>(n) - 1,
                                          static_cast<long long>(n) - 1});
            // The pair is always stored in ascending order, so splits on s with partner j and
            // splits on j with partner s meet under one name.
            py::list pair = s < j ? ints({s, j}) : ints({j, s});
            // The partner's slope is counted in this one pair only, so its divisor is 1. With n =
            // 4 and s = 2, partner 0 gives pair [0, 2] with divisors [1, 3, 3], and partner 3
            // gives pair [2, 3] with [3, 1, 3].
            denominators[static_cast<std::size_t>(s < j ? 1 : 0)] = py::int_(1);
            py::str name(py::str(item(names, pair[0])).cast<std::string>() + " & " +
                         py::str(item(names, pair[1])).cast<std::string>());
            py::dict term;
            // These keys are passed back as keyword arguments of _pred_func_neural_tree, so they
            // must equal its parameter names apart from inputs.
            term["fidx"] = pair;
            term["split_fidx"] = py::int_(s);
            term["split_all"] = g.split_all;
            term["coef_all"] = g.coef_all;
            term["intercept_all"] = g.intercept_all;
            term["temperature"] = temperature;
            term["denominator_list"] = denominators;
            // An interaction holds at most two terms, one for each of its features that is split
            // on. The first creates the entry and the second is appended, and evaluation adds them
            // up.
            if (!interactions.contains(name)) {
                py::dict entry;
                entry["fidx"] = pair;
                py::list terms;
                terms.append(term);
                entry["func_kwargs_list"] = terms;
                interactions[name] = entry;
            } else {
                item(py::object(interactions[name]), "func_kwargs_list").attr("append")(term);
            }
        }
    }
    py::object effects = self.attr("effects_");
    // The empty dictionary is needed even though nothing is put in it here: effects_purification
    // looks it up and add_main_term fills it in place.
    effects[steps::effect_kind(1)] = py::dict();
    effects[steps::effect_kind(2)] = interactions;
}

// ---- evaluation ----

// A soft-split term's tables as the kernel's group, checked for shape.
ss::Group group_of(py::handle split_fidx, py::handle split_all, py::handle coef_all, py::handle intercept_all,
                   py::handle temperature) {
    const F64 bounds = tree_kernels::floats(split_all), coef = tree_kernels::floats(coef_all);
    const F64 constants = F64(np().attr("ravel")(tree_kernels::floats(intercept_all)));
    const py::ssize_t L = constants.size();
    // The number of constants sets the leaf count L, and the other two tables must have L rows.
    // The loop below reads 2 * L bounds through a raw pointer and relies on this.
    if (bounds.ndim() != 2 || bounds.shape(1) != 2 || bounds.shape(0) != L || coef.ndim() != 2 || coef.shape(0) != L)
        qv::raise(PyExc_ValueError, "a soft-split term needs split_all (leaves x 2: lower, upper), coef_all "
                                    "(leaves x features) and intercept_all (one per leaf) over the same " +
                                        std::to_string(L) + " leaves");
    const long long s = as_index(split_fidx);
    if (s < 0) qv::raise(PyExc_IndexError, "split_fidx " + std::to_string(s) + " is not a column");
    ss::Group g;
    g.feature = static_cast<std::size_t>(s);
    g.width = static_cast<std::size_t>(coef.shape(1));
    g.temperature = py::float_(py::reinterpret_borrow<py::object>(temperature)).cast<double>();
    for (py::ssize_t r = 0; r < L; ++r) {
        // Bounds are stored row by row as lower, upper, so leaf r sits at positions 2r and 2r + 1.
        g.lower.push_back(bounds.data()[2 * r]);
        g.upper.push_back(bounds.data()[2 * r + 1]);
    }
    g.coef.assign(coef.data(), coef.data() + coef.size());
    g.intercept.assign(constants.data(), constants.data() + L);
    return g;
}

// Evaluates one soft-split term at the given rows. fidx chooses the pair's two columns, while
// split_fidx names the column that drives the split and the divisors set how much of each part
// counts.
py::object pred_func_neural_tree(qv::Args& a) {
    const F64 X = tree_kernels::rows_of(a["inputs"], "inputs");
    py::object fidx = a["fidx"];
    const std::size_t ca = tree_kernels::column_of(X, item(fidx, py::int_(0)));
    const std::size_t cb = tree_kernels::column_of(X, item(fidx, py::int_(1)));
    ss::Group g = group_of(a["split_fidx"], a["split_all"], a["coef_all"], a["intercept_all"], a["temperature"]);
    // The returned column is dropped. The call matters only for the error it can raise before the
    // kernel indexes rows with g.feature.
    tree_kernels::column_of(X, py::int_(g.feature));
    const F64 d = tree_kernels::floats(a["denominator_list"]);
    if (d.size() != 3) qv::raise(PyExc_ValueError, "denominator_list must hold three numbers, got " + std::to_string(d.size()));
    const double denominators[3] = {d.data()[0], d.data()[1], d.data()[2]};
    const std::size_t rows = static_cast<std::size_t>(X.shape(0)), stride = static_cast<std::size_t>(X.shape(1));
    py::array_t<double> out(static_cast<py::ssize_t>(rows));
    double* o = out.mutable_data();
    {
        // The kernel works on buffers kept alive by X and out, and the group holds its own
        // vectors, so no Python object is needed while the lock is released. The inner scope takes
        // the lock back before the result is returned.
        py::gil_scoped_release released;
        ss::term_values(g, X.data(), stride, rows, ca, cb, denominators, o, false);
    }
    return out;
}

// Column f of X as an (n, 1) array.
py::object column(const F64& X, py::handle f) {
    // Slicing j to j + 1, instead of indexing with j, keeps the second axis, which gives the (n,
    // 1) shape.
    const auto j = static_cast<py::ssize_t>(tree_kernels::column_of(X, f));
    return py::reinterpret_borrow<py::object>(X)[py::make_tuple(py::slice(py::none(), py::none(), py::none()),
                                                                 py::slice(j, j + 1, 1))];
}

py::array_t<double> basis_at(const F64& X, py::handle f, py::handle degree, py::handle knot_vector) {
    return splines::basis(tree_kernels::floats(column(X, f)), degree.cast<std::size_t>(), tree_kernels::floats(knot_vector));
}

// The stored mean is subtracted from the spline curve, which centres the main effect on the
// purification sample. The same mean is added to intercept_ in effects_purification, so the total
// is unchanged.
py::object predict_func_1d_gam(qv::Args& a) {
    const F64 X = tree_kernels::rows_of(a["inputs"], "inputs");
    py::array_t<double> B = basis_at(X, a["fidx"], a["degree"], a["knot_vector"]);
    return np().attr("asarray")(np().attr("dot")(B, tree_kernels::floats(a["coef"])) - a["mean"], "dtype"_a = "float64");
}

// Calls an evaluator of self with the rows as `inputs` and a stored keyword set.
py::object evaluate(py::handle self, const char* evaluator, py::handle X, py::handle stored) {
    // Stored keys become keyword arguments as they are, so a key added to a term needs a matching
    // parameter in the evaluator's registered signature. A stored "inputs" key would replace the
    // rows set here.
    py::dict kw;
    kw["inputs"] = X;
    for (auto entry : py::reinterpret_borrow<py::dict>(stored)) kw[entry.first] = entry.second;
    return qv::call_kw(self.attr(evaluator), kw);
}

// Computes the residual interaction: the raw soft-split terms minus the fitted additive surface.
// The surface uses uncentred curves plus the fit's intercept, so the means are removed here and
// returned through the main effects and intercept_.
py::object predict_func_2d_gam(qv::Args& a) {
    py::object self = a.self(), inputs = a["inputs"];
    const F64 X = tree_kernels::rows_of(inputs, "inputs");
    // Starting from a scalar lets the first addition produce an array of the right length, and an
    // empty term list still broadcasts against the surface.
    py::object raw = py::float_(0.0);
    for (auto term : a["func_kwargs_neural_tree"]) raw = raw + evaluate(self, "_pred_func_neural_tree", X, term);
    py::object fidx = a["fidx"];
    py::array_t<double> B1 = basis_at(X, item(fidx, py::int_(0)), a["degree"], a["knot_vector1"]);
    py::array_t<double> B2 = basis_at(X, item(fidx, py::int_(1)), a["degree"], a["knot_vector2"]);
    // The coefficients must follow the column order of the stacked bases, first feature then
    // second. That is the layout effects_purification splits at m1.
    py::object additive = np().attr("dot")(np().attr("hstack")(py::make_tuple(B1, B2)), tree_kernels::floats(a["coef"])) +
                          a["intercept"];
    return np().attr("asarray")(raw - additive, "dtype"_a = "float64");
}

// One item at the rows of X, read by its form: a purified interaction
// ("func_kwargs"), a purified main effect (one index, spline terms) or a
// raw interaction (two indices, soft-split terms); None for another form.
std::optional<py::object> item_output(py::handle self, const F64& X, py::handle entry) {
    // This test comes first because a purified interaction also has two indices in fidx, but no
    // "func_kwargs_list" for the branch below to read.
    if (qv::contains(entry, "func_kwargs"))
        return evaluate(self, "_predict_func_2d_gam", X, item(entry, "func_kwargs"));
    const std::size_t order = py::len(item(entry, "fidx"));
    if (order != 1 && order != 2) return std::nullopt;
    // Raw interactions and purified main effects share the "func_kwargs_list" layout, so only the
    // number of indices decides which evaluator can read the terms.
    const char* evaluator = order == 1 ? "_predict_func_1d_gam" : "_pred_func_neural_tree";
    py::object out = tree_kernels::zeros(static_cast<std::size_t>(X.shape(0)));
    for (auto term : item(entry, "func_kwargs_list")) out = out + evaluate(self, evaluator, X, term);
    return out;
}

// Scans the effects of all orders for an entry whose fidx equals the requested tuple and returns
// the first match. A feature set without an entry, or an entry of a form item_output does not
// read, yields zeros and no error.
py::object predict_effect(qv::Args& a) {
    py::object self = a.self();
    const F64 X = tree_kernels::rows_of(a["X"], "X");
    const py::tuple wanted = tree_kernels::requested_fidx(a["fidx"]);
    for (auto kind : self.attr("effects_").attr("values")())
        for (auto entry : kind.attr("values")())
            if (qv::equals(py::tuple(item(entry, "fidx")), wanted)) {
                std::optional<py::object> out = item_output(self, X, entry);
                return out ? *out : py::object(tree_kernels::zeros(static_cast<std::size_t>(X.shape(0))));
            }
    return tree_kernels::zeros(static_cast<std::size_t>(X.shape(0)));
}

py::object predict_raw_effects(qv::Args& a) {
    py::object self = a.self();
    const F64 X = tree_kernels::rows_of(a["X"], "X");
    // Multiplying by ones gives one value per row from the start, so the result has the right
    // length even when effects_ holds no entries.
    py::object out = py::object(self.attr("intercept_")) * np().attr("ones")(X.shape(0));
    for (auto kind : self.attr("effects_").attr("values")())
        for (auto entry : kind.attr("values")())
            if (std::optional<py::object> part = item_output(self, X, entry)) out = out + *part;
    return np().attr("asarray")(out, "dtype"_a = "float64");
}

// ---- purification ----

constexpr std::size_t kDegree = 1, kPoints = 22;

// The clamped knot vector of feature f: its minimum and maximum degree + 1
// times around the inner points of kPoints evenly spaced ones.
std::vector<double> knot_vector_of(py::handle self, std::size_t f) {
    py::object lo = item(self.attr("min_"), py::int_(f)), hi = item(self.attr("max_"), py::int_(f));
    // linspace includes both ends, so only its inner points are copied below. The ends are added
    // separately with their repeats.
    const F64 points = tree_kernels::floats(np().attr("linspace")(lo, hi, kPoints));
    const double a = lo.cast<double>(), b = hi.cast<double>();
    // For degree 1 this gives two copies of the minimum, 20 inner points and two copies of the
    // maximum: 24 knots. A B-spline basis has knots - degree - 1 columns, here 24 - 1 - 1 = 22.
    std::vector<double> v(kDegree + 1, a);
    v.insert(v.end(), points.data() + 1, points.data() + kPoints - 1);
    v.insert(v.end(), kDegree + 1, b);
    return v;
}

py::array_t<double> array_of(const double* begin, std::size_t count) {
    return py::array_t<double>(static_cast<py::ssize_t>(count), begin);
}

// The split groups behind the terms (one per distinct set of tables) and each pair's terms.
struct PairWork {
    std::vector<ss::Group> groups;
    std::vector<ss::Pair> pairs;
};

// Translates the raw interaction entries into the kernel's input. Pairs keep the order of items,
// which effects_purification needs to match fits with names, and terms refer to their group by
// position in work.groups.
PairWork pair_work(const py::list& items, std::size_t n) {
    PairWork work;
    // Keys are object addresses. They stay unique during the loop because the terms in items keep
    // their tables alive, so no address can be reused. Temperature is not part of the key: terms
    // sharing tables take the temperature of the first one, which holds for leaf_rearrangement's
    // terms as they share one value.
    std::map<std::tuple<PyObject*, PyObject*, PyObject*, long long>, std::size_t> seen;
    for (auto entry : items) {
        py::object fidx = item(entry, "fidx");
        const long long fa = as_index(item(fidx, py::int_(0))), fb = as_index(item(fidx, py::int_(1)));
        // Both indices are later used to index the knots vector of size n, so they are checked
        // here, before the conversion to unsigned.
        if (fa < 0 || fb < 0 || fa >= static_cast<long long>(n) || fb >= static_cast<long long>(n))
            qv::raise(PyExc_IndexError, "an interaction names features outside the " + std::to_string(n) + " inputs");
        ss::Pair pair{static_cast<std::size_t>(fa), static_cast<std::size_t>(fb), {}};
        for (auto term : item(entry, "func_kwargs_list")) {
            py::object split_all = item(term, "split_all"), coef_all = item(term, "coef_all"),
                       intercept_all = item(term, "intercept_all"), split_fidx = item(term, "split_fidx");
            const auto key = std::make_tuple(split_all.ptr(), coef_all.ptr(), intercept_all.ptr(), as_index(split_fidx));
            auto found = seen.find(key);
            if (found == seen.end()) {
                // With n = 10 features, a split feature's tables appear in 9 terms but are
                // converted once; the other 8 terms reuse the index.
                work.groups.push_back(group_of(split_fidx, split_all, coef_all, intercept_all, item(term, "temperature")));
                found = seen.emplace(key, work.groups.size() - 1).first;
            }
            const F64 d = tree_kernels::floats(item(term, "denominator_list"));
            if (d.size() != 3) qv::raise(PyExc_ValueError, "denominator_list must hold three numbers");
            pair.terms.push_back({found->second, {d.data()[0], d.data()[1], d.data()[2]}});
        }
        work.pairs.push_back(std::move(pair));
    }
    return work;
}

// The keys match the parameters of _predict_func_1d_gam, which evaluate calls with this
// dictionary.
py::dict spline_term(long long f, const py::array_t<double>& knots, const py::array_t<double>& coef, double mean) {
    py::dict term;
    term["fidx"] = py::int_(f);
    term["degree"] = py::int_(kDegree);
    term["knot_vector"] = knots;
    term["coef"] = coef;
    term["mean"] = py::float_(mean);
    return term;
}

void add_main_term(py::handle mains, py::handle name, long long f, const py::dict& term) {
    // A feature takes part in several interactions, and each adds its own curve to the same entry.
    // Overwriting the entry would lose the curves of the earlier pairs, and the effects would no
    // longer add up to the network's output.
    if (qv::contains(mains, name)) {
        item(item(mains, name), "func_kwargs_list").attr("append")(term);
        return;
    }
    py::dict entry;
    entry["fidx"] = ints({f});
    py::list terms;
    terms.append(term);
    entry["func_kwargs_list"] = terms;
    mains[name] = entry;
}

// Splits each raw interaction into two centred curves, a residual and a constant, updating
// effects_ in place. It reads "func_kwargs_list" from each interaction, which purified entries no
// longer have, so it must follow a fresh leaf_rearrangement and run once.
void effects_purification(qv::Args& a) {
    py::object self = a.self();
    const F64 sample = tree_kernels::floats(tree_linear::sample::purification_sample(self));
    py::object effects = self.attr("effects_");
    py::object interactions = item(effects, steps::effect_kind(2)), mains = item(effects, steps::effect_kind(1));
    // Names and entries are copied into lists before the dictionary is changed. names[p],
    // items[p], work.pairs[p] and fits[p] all describe the same interaction, so none of them may
    // be reordered.
    py::list names = py::list(interactions), items = py::list(interactions.attr("values")());
    const std::size_t n = self.attr("n_features_in_").cast<std::size_t>();
    const std::size_t rows = static_cast<std::size_t>(sample.shape(0));
    if (py::len(items) == 0) {
        self.attr("intercept_") = py::float_(0.0);
        return;
    }
    // Leave-one-out needs at least one row left after removing one. The check comes after the
    // empty case, which needs no fit at all.
    if (rows < 2)
        qv::raise(PyExc_ValueError, "sample_size=" + std::to_string(rows) +
                                        " leaves no rows to choose the ridge penalty by leave-one-out; give "
                                        "sample_size of 2 or more (10000 by default)");
    PairWork work = pair_work(items, n);
    std::vector<ss::Knots> knots(n);
    std::vector<py::array_t<double>> knot_arrays(n);
    // Knots are built only for features that occur in a pair, and once per feature; an empty
    // vector marks one not yet built. This has to finish before the lock is released, since
    // knot_vector_of calls into Python.
    for (const ss::Pair& p : work.pairs)
        for (std::size_t f : {p.a, p.b})
            if (knots[f].vector.empty()) {
                knots[f] = {knot_vector_of(self, f), kDegree};
                knot_arrays[f] = array_of(knots[f].vector.data(), knots[f].vector.size());
            }
    const std::vector<double> alphas{0.1, 1.0, 10.0};  // the ridge's usual candidates
    std::vector<ss::PairFit> fits;
    {
        // The kernel receives only C++ vectors and the sample's buffer, which sample keeps alive,
        // so Python objects are not touched until the block ends.
        py::gil_scoped_release released;
        fits = ss::purify_pairs(sample.data(), rows, n, work.groups, knots, work.pairs, alphas, 0);
    }

    py::object feature_names = self.attr("feature_names");
    double running = 0;
    for (std::size_t p = 0; p < work.pairs.size(); ++p) {
        const ss::Pair& pair = work.pairs[p];
        const ss::PairFit& fit = fits[p];
        // The fit returns one coefficient vector for both bases. The first m1 entries belong to
        // pair.a and the rest to pair.b: with 22 columns each, 0 to 21 and 22 to 43.
        const std::size_t m1 = knots[pair.a].columns(), m = fit.coef.size();
        py::array_t<double> coef = array_of(fit.coef.data(), m);
        add_main_term(mains, item(feature_names, py::int_(pair.a)), static_cast<long long>(pair.a),
                      spline_term(static_cast<long long>(pair.a), knot_arrays[pair.a], array_of(fit.coef.data(), m1),
                                  fit.mean_a));
        add_main_term(mains, item(feature_names, py::int_(pair.b)), static_cast<long long>(pair.b),
                      spline_term(static_cast<long long>(pair.b), knot_arrays[pair.b],
                                  array_of(fit.coef.data() + m1, m - m1), fit.mean_b));
        py::object raw = py::object(items[p]);
        py::dict arguments;
        // The raw terms are kept inside the purified entry because the residual has no closed form
        // of its own; predict_func_2d_gam evaluates them again and subtracts the curves.
        arguments["func_kwargs_neural_tree"] = item(raw, "func_kwargs_list");
        arguments["fidx"] = item(raw, "fidx");
        arguments["degree"] = py::int_(kDegree);
        arguments["knot_vector1"] = knot_arrays[pair.a];
        arguments["knot_vector2"] = knot_arrays[pair.b];
        // The whole coefficient vector is stored here, matching the stacked bases, while the two
        // main-effect terms hold its halves.
        arguments["coef"] = coef;
        arguments["intercept"] = py::float_(fit.intercept);
        py::dict purified;
        purified["fidx"] = item(raw, "fidx");
        purified["func_kwargs"] = arguments;
        // Assigning to an existing key replaces the raw entry and keeps its place in the
        // dictionary.
        interactions[py::object(names[p])] = purified;
        // Gathers what the parts gave up. If a row has raw value 5, curves 2 and 1, fit intercept
        // 0.5 and means 1.5 and 0.5, the residual is 1.5, the centred curves are 0.5 each and the
        // constant is 2.5, which add up to 5 again.
        running += (fit.intercept + fit.mean_a) + fit.mean_b;
    }
    // The value is assigned and not added, which fits the 0 that leaf_flatting returned.
    self.attr("intercept_") = py::float_(running);
}

constexpr const char* kDoc = R"(The functional-ANOVA decomposer of neural trees.

The decomposition runs in three steps. The leaves of every member tree are
collected with their fine-tuned linear models, thresholds and output
weights (the trees' shapes come from the stage-1 booster, their numbers from
the network), and the network's temperature joins them. The leaves of the
trees that split one feature are aggregated into pairwise interactions of
that feature with every other one: the partner's blended slope in full, an
equal share 1 / (n - 1) of the split feature's own slope and of the
intercept. Finally each raw interaction is purified into main effects and a
residual interaction by fitting a GAM as the surrogate of its two features:
a ridge regression on two degree-1 B-spline bases (22 columns each) over a
seeded uniform sample of sample_size rows, the penalty chosen among 0.1, 1
and 10 by exact leave-one-out error. The fitted curves, centred on the
sample, are main-effect terms (each main effect adds up the terms of every
interaction it takes part in), the residual is the purified interaction and
the constants go to intercept_. Only the sum is exact; the split between
main effects and interactions is the ridge fit's.

Items are evaluated by their form, so a decomposition fitted with
purification on or off evaluates as it was fitted. A neural tree on one
input feature is refused: its trees' output would fall in no pairwise
effect.
)";

}  // namespace

QV_MODULE("quorvel.testsuite.interpret.fanova.tree_linear.extractor.neural_tree") {
    py::object base = qv::import_from("quorvel.testsuite.interpret.fanova.tree_linear.base", "InterpretLinearTreeBase");
    auto cls = m.cls("InterpretNeuralTree", py::make_tuple(base), kDoc);
    cls.method("__init__", "self, model, feature_names, feature_types, purification=True, sample_size=10000", init);
    // evaluate finds the three evaluators on self by these exact strings, so renaming one here
    // also means changing item_output and predict_func_2d_gam.
    cls.method("_pred_func_neural_tree",
               "self, inputs, fidx, split_fidx, split_all, coef_all, intercept_all, temperature, denominator_list",
               pred_func_neural_tree, "Internal function for calculating the raw interaction outputs before purification.");
    cls.method("_predict_func_1d_gam", "self, inputs, fidx, degree, knot_vector, coef, mean", predict_func_1d_gam,
               "Internal function for calculating the 1d main effect outputs after purification.");
    cls.method("_predict_func_2d_gam",
               "self, inputs, func_kwargs_neural_tree, fidx, degree, knot_vector1, knot_vector2, coef, intercept",
               predict_func_2d_gam, "Internal function for calculating the 2d interaction outputs after purification.");
    cls.method("_predict_effect", "self, fidx, X", predict_effect, "Get the raw prediction of given feature idx.");
    cls.method("_predict_raw_effects", "self, X", predict_raw_effects,
               "Get the raw prediction using the unwrapped model.");
    cls.method("_leaf_flatting", "self", leaf_flatting,
               "The leaf records of every member tree (the network's values), and the intercept 0.");
    cls.method("_leaf_rearrangement", "self", leaf_rearrangement,
               "The raw pairwise interactions of the leaves, grouped by split feature.");
    cls.method("_effects_purification", "self", effects_purification,
               "Purifies every raw interaction into main-effect spline terms, a residual interaction and the "
               "intercept.");
    cls.build(m);
}

}  // namespace quorvel::testsuite::interpret::fanova::tree_linear::extractor::neural_tree
