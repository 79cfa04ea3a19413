// InterpretBGLMTree: the linear-leaf decomposer of GLM trees and boosted
// GLM trees. The leaves of every member tree (scaled by the member's
// learning rate) are binned by the one feature that bounds them; each such
// binned model is spread over the pairs of its feature with every other
// feature (its own slope and intercept divided among them), so the pairs add
// up to the model. Leaves of split-less trees become one-bin main effects;
// with a single input feature the binned models are main effects.
#include "prelude.hpp"
#include "quorvel/testsuite/interpret/fanova/steps.hpp"
#include "quorvel/testsuite/interpret/fanova/tree_kernels.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace quorvel::testsuite::interpret::fanova::tree_linear::extractor::glmtreeboost {

namespace {

using qv::item;
using qv::truthy;
using tree_kernels::F64;
using tree_kernels::np;

// Supplies the two hooks that the base class's fit calls. leaf_flatting turns each member tree
// into a node table and collects the leaves that search_nodes_glmtree returns; fit keeps them in
// leaf_nodes_, where leaf_rearrangement picks them up. That step groups leaves by bounding
// feature, sums each group into one Binned model, writes the models as pairs or main effects and
// merges parts on the same features. effects_ is written only at the end, so a refused leaf leaves
// it untouched.
constexpr double kInf = std::numeric_limits<double>::infinity();

// is_boost is kept here and not forwarded, since the base constructor has no such parameter; the
// other five arguments go on by keyword.
void init(qv::Args& a) {
    a.self().attr("is_boost") = a["is_boost"];
    py::dict kw;
    for (const char* name : {"model", "feature_names", "feature_types", "purification", "sample_size"}) kw[name] = a[name];
    qv::call_kw(a.super().attr("__init__"), kw);
}

py::list ints(std::initializer_list<long long> values) {
    py::list out;
    for (long long v : values) out.append(py::int_(v));
    return out;
}

// The leaf's slopes and intercept: its model's, or for a leaf without a
// model (a constant classifier leaf) zero slopes and its predictor's intercept.
std::pair<py::object, py::object> leaf_model_of(py::handle record, py::ssize_t width) {
    // Both branches return flat arrays, so a leaf without a model still fills a row of the same
    // width in the node table and counts as a constant.
    py::object estimator = item(record, "estimator");
    if (estimator.is_none())
        return {np().attr("zeros")(width),
                np().attr("ravel")(np().attr("asarray")(item(item(record, "predict_func"), "intercept"), "dtype"_a = "float64"))};
    return {np().attr("ravel")(estimator.attr("coef_")), np().attr("ravel")(np().attr("asarray")(estimator.attr("intercept_")))};
}

// The node table of one member tree, node id k at position k - 1.
py::dict node_table(py::handle member, py::ssize_t width) {
    // Rows are appended in the iteration order of tree_, not placed by id. The child positions
    // computed below are right only if tree_ lists its ids as 1, 2, 3 and so on.
    py::list coefs, intercepts, thresholds, features, lefts, rights;
    for (auto entry : py::reinterpret_borrow<py::dict>(member.attr("tree_"))) {
        py::handle record = entry.second;
        if (truthy(item(record, "is_leaf"))) {
            auto [coef, intercept] = leaf_model_of(record, width);
            coefs.append(coef);
            intercepts.append(intercept);
            // A leaf has no threshold, feature or children, so all four lists get -2, a value that
            // can't be a position. This keeps them the same length as the coefficient rows.
            for (py::list* l : {&thresholds, &features, &lefts, &rights}) l->append(py::int_(-2));
        } else {
            // Inner nodes get zero rows so that vstack sees equal widths and row k still belongs
            // to node k.
            coefs.append(np().attr("zeros")(width));
            intercepts.append(np().attr("zeros")(1));
            thresholds.append(item(record, "threshold"));
            features.append(item(record, "feature"));
            // Ids start at 1 and positions at 0: a root with children 2 and 3 points at positions
            // 1 and 2.
            lefts.append(py::int_(item(record, "left_child_id").cast<long long>() - 1));
            rights.append(py::int_(item(record, "right_child_id").cast<long long>() - 1));
        }
    }
    py::dict table;
    table["coef"] = np().attr("vstack")(coefs);
    table["intercept"] = np().attr("vstack")(intercepts);
    table["threshold"] = thresholds;
    table["feature"] = features;
    table["children_left"] = lefts;
    table["children_right"] = rights;
    return table;
}

py::object leaf_flatting(qv::Args& a) {
    py::object self = a.self(), model = self.attr("model");
    py::list members, factors;
    if (truthy(self.attr("is_boost"))) {
        members = py::list(model.attr("estimators_"));
        factors = py::list(model.attr("learning_rates_"));
    } else {
        members.append(model);
        factors.append(py::int_(1));
    }
    // Factors are paired with trees by position, so a shorter list would be read past its end.
    // Extra learning rates are accepted and not used.
    if (py::len(factors) < py::len(members))
        qv::raise(PyExc_ValueError, "the model holds " + std::to_string(py::len(members)) + " trees but only " +
                                        std::to_string(py::len(factors)) + " learning rates");
    const auto width = self.attr("n_features_in_").cast<py::ssize_t>();
    py::object walk = qv::import_from("quorvel.testsuite.interpret.fanova.tree_linear.utils", "search_nodes_glmtree");
    py::list leaves;
    for (std::size_t k = 0; k < py::len(members); ++k)
        for (auto record : walk("tree"_a = node_table(members[k], width), "node_id"_a = 0, "rule"_a = py::dict(),
                                "lr"_a = factors[k]))
            leaves.append(record);
    // The intercept starts at 0 because the constants are still inside the leaf records;
    // purification, if switched on, moves them out later.
    return py::make_tuple(leaves, py::int_(0));
}

// ---- rearrangement ----

// The leaves bounded on one feature, binned over that feature's edges.
struct Binned {
    long long feature;
    std::vector<double> edges;               // K + 1, from -inf to +inf
    std::vector<std::vector<double>> coef;   // K rows of n slopes
    std::vector<double> intercept;           // K
};

double first_value(py::handle values) { return F64(np().attr("ravel")(tree_kernels::floats(values))).data()[0]; }

// The length is checked here because callers index the result up to the number of input features.
std::vector<double> slopes_of(py::handle record, std::size_t n) {
    F64 c = F64(np().attr("ravel")(tree_kernels::floats(item(record, "coef"))));
    if (static_cast<std::size_t>(c.size()) != n)
        qv::raise(PyExc_ValueError, "a leaf holds " + std::to_string(c.size()) + " slopes for " + std::to_string(n) +
                                        " input features");
    return std::vector<double>(c.data(), c.data() + c.size());
}

Binned binned_model(const py::list& leaves, const std::vector<std::size_t>& members, const std::string& key,
                    std::size_t n) {
    // The key is one letter followed by the feature index, so "f12" gives 12. Starting the edges
    // with both infinities makes the bins cover the whole line, even where no leaf reaches.
    Binned model{py::int_(py::str(key.substr(1))).cast<long long>(), {-kInf, kInf}, {}, {}};
    std::vector<std::pair<double, double>> bounds;
    for (std::size_t m : members) {
        py::object entry = item(item(leaves[m], "splits"), py::str(key));
        bounds.emplace_back(py::float_(item(entry, "lower")).cast<double>(), py::float_(item(entry, "upper")).cast<double>());
        model.edges.push_back(bounds.back().first);
        model.edges.push_back(bounds.back().second);
    }
    // Leaves of different trees overlap, so their bounds are pooled into one grid. Splits at 2 and
    // at 5 give the edges -inf, 2, 5, inf and thus three bins.
    std::sort(model.edges.begin(), model.edges.end());
    model.edges.erase(std::unique(model.edges.begin(), model.edges.end()), model.edges.end());
    const std::size_t bins = model.edges.size() - 1;
    model.coef.assign(bins, std::vector<double>(n, 0.0));
    model.intercept.assign(bins, 0.0);
    for (std::size_t k = 0; k < members.size(); ++k) {
        std::vector<double> slopes = slopes_of(leaves[members[k]], n);
        const double constant = first_value(item(leaves[members[k]], "intercept"));
        auto at = [&](double v) {
            return static_cast<std::size_t>(std::lower_bound(model.edges.begin(), model.edges.end(), v) - model.edges.begin());
        };
        // Every bound is itself an edge, so the search hits it exactly. With edges -inf, 2, 5, inf
        // a leaf from -inf to 5 runs from index 0 up to 2 and is added to bins 0 and 1.
        for (std::size_t b = at(bounds[k].first); b < at(bounds[k].second); ++b) {
            for (std::size_t j = 0; j < n; ++j) model.coef[b][j] += slopes[j];
            model.intercept[b] += constant;
        }
    }
    return model;
}

// Fills the array row by row; rows times cols must equal the number of values, as the copy doesn't
// check it.
py::array_t<double> array_of(const std::vector<double>& values, py::ssize_t rows, py::ssize_t cols) {
    py::array_t<double> out({rows, cols});
    std::copy(values.begin(), values.end(), out.mutable_data());
    return out;
}

py::array_t<double> vector_of(const std::vector<double>& values) {
    return py::array_t<double>(static_cast<py::ssize_t>(values.size()), values.data());
}

// The slope of feature j in each bin, divided by the divisor; a divisor of 1 leaves it whole.
std::vector<double> column_of(const Binned& model, std::size_t j, double divisor) {
    std::vector<double> out;
    for (const auto& row : model.coef) out.push_back(row[j] / divisor);
    return out;
}

py::dict main_item(long long feature, const std::vector<double>& edges, const std::vector<double>& coef,
                   const std::vector<double>& intercept) {
    py::dict out;
    out["fidx"] = ints({feature});
    out["splits"] = vector_of(edges);
    out["coef"] = vector_of(coef);
    out["intercept"] = vector_of(intercept);
    return out;
}

// The sum of two one-feature items over the union of their edges.
void merge_main(py::dict& stored, const py::dict& added) {
    // All six arrays are read before anything is written, since the result replaces the entries of
    // `stored` itself.
    F64 e1 = tree_kernels::floats(item(stored, "splits")), e2 = tree_kernels::floats(item(added, "splits"));
    F64 c1 = tree_kernels::floats(item(stored, "coef")), c2 = tree_kernels::floats(item(added, "coef"));
    F64 b1 = tree_kernels::floats(item(stored, "intercept")), b2 = tree_kernels::floats(item(added, "intercept"));
    std::vector<double> edges(e1.data(), e1.data() + e1.size());
    edges.insert(edges.end(), e2.data(), e2.data() + e2.size());
    std::sort(edges.begin(), edges.end());
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
    // A new bin lies within one old bin: the one below the old inner edges not under its upper edge.
    auto bin_of = [](const F64& e, double upper) {
        // Counts the old inner edges below the new bin's upper edge. With old edges -inf, 1, 3,
        // inf an upper edge of 2 or 3 gives bin 1, and an upper edge of inf gives bin 2.
        std::size_t k = 0;
        for (py::ssize_t i = 1; i + 1 < e.size(); ++i) k += e.data()[i] < upper;
        return k;
    };
    std::vector<double> coef, intercept;
    for (std::size_t k = 0; k + 1 < edges.size(); ++k) {
        const std::size_t i1 = bin_of(e1, edges[k + 1]), i2 = bin_of(e2, edges[k + 1]);
        coef.push_back(c1.data()[i1] + c2.data()[i2]);
        intercept.push_back(b1.data()[i1] + b2.data()[i2]);
    }
    stored["splits"] = vector_of(edges);
    stored["coef"] = vector_of(coef);
    stored["intercept"] = vector_of(intercept);
}

void add_main(py::dict& mains, py::handle name, const py::dict& added) {
    if (!mains.contains(name)) {
        mains[name] = added;
        return;
    }
    // `stored` refers to the dict held in mains, not to a copy, so merge_main updates the main
    // effect without storing it again.
    py::dict stored = mains[name];
    merge_main(stored, added);
}

// The pair (p, j) of a binned model of p: j's slope whole, p's slope and the
// intercept divided over the n - 1 pairs of p.
py::dict pair_part(const Binned& model, std::size_t j, std::size_t n) {
    const std::size_t p = static_cast<std::size_t>(model.feature);
    // Needs n of at least 2, which leaf_rearrangement ensures by handling a single feature apart.
    // With n = 3, a slope of 6 and an intercept of 4, each of the two pairs gets 3 and 2, and
    // together they restore 6 and 4.
    const double share = static_cast<double>(n - 1);
    const auto bins = static_cast<py::ssize_t>(model.intercept.size());
    std::vector<double> own = column_of(model, p, share), other = column_of(model, j, 1.0), constant;
    for (double b : model.intercept) constant.push_back(b / share);
    py::list whole;
    whole.append(-kInf);
    whole.append(kInf);
    py::dict out;
    // The lower feature index takes the first axis. The model of p and the model of j thus
    // describe their pair with the same fidx and the same name, which lets their parts be merged.
    const bool lower = p < j;
    out["fidx"] = lower ? ints({static_cast<long long>(p), static_cast<long long>(j)})
                        : ints({static_cast<long long>(j), static_cast<long long>(p)});
    out["splits1"] = lower ? py::object(vector_of(model.edges)) : np().attr("array")(whole);
    out["splits2"] = lower ? np().attr("array")(whole) : py::object(vector_of(model.edges));
    // The bins lie along the axis of p, while j has a single segment over the whole line. That
    // makes the tables bins x 1 or 1 x bins.
    const py::ssize_t rows = lower ? bins : 1, cols = lower ? 1 : bins;
    out["coef1"] = array_of(lower ? own : other, rows, cols);
    out["coef2"] = array_of(lower ? other : own, rows, cols);
    out["intercept"] = array_of(constant, rows, cols);
    return out;
}

// Works by broadcasting: a 3 x 1 part binned on one feature plus a 1 x 2 part binned on the other
// gives 3 x 2 tables, matching the united edges. It holds only for parts binned on different axes;
// two parts binned on the same axis would need re-binning as in merge_main.
void merge_pair(py::dict& stored, const py::dict& added) {
    for (const char* axis : {"splits1", "splits2"}) stored[axis] = np().attr("union1d")(item(stored, axis), item(added, axis));
    for (const char* table : {"coef1", "coef2", "intercept"}) stored[table] = item(stored, table) + item(added, table);
}

// Leaf signatures: the feature keys of each leaf; split-less leaves apart.
// A leaf bounded on two or more features is refused before anything is written.
void group_leaves(const py::list& leaves, std::map<std::string, std::vector<std::size_t>>& groups,
                  std::vector<std::size_t>& splitless) {
    for (std::size_t i = 0; i < py::len(leaves); ++i) {
        std::vector<std::string> keys;
        for (auto key : item(leaves[i], "splits")) keys.push_back(py::str(key));
        // A tree without a split bounds no feature, so its leaf can't join a group and is kept for
        // the main effects.
        if (keys.empty()) {
            splitless.push_back(i);
            continue;
        }
        if (keys.size() > 1) {
            std::string listed;
            for (const auto& k : keys) listed += (listed.empty() ? "" : ", ") + k;
            qv::raise(PyExc_ValueError, "leaf " + std::to_string(i) + " of the model is bounded on " +
                                            std::to_string(keys.size()) + " features (" + listed +
                                            "); the GLM-tree decomposition takes leaves bounded on one feature: "
                                            "fit the trees with max_depth=1");
        }
        groups[keys[0]].push_back(i);
    }
}

void leaf_rearrangement(qv::Args& a) {
    py::object self = a.self();
    py::list leaves = py::list(self.attr("leaf_nodes_"));
    if (py::len(leaves) == 0) return;
    const std::size_t n = self.attr("n_features_in_").cast<std::size_t>();
    py::object names = self.attr("feature_names");
    std::map<std::string, std::vector<std::size_t>> groups;  // text order of the keys: "f0", "f1", "f10", "f2"
    std::vector<std::size_t> splitless;
    group_leaves(leaves, groups, splitless);
    // One model for each bounding feature, so a pair receives at most two parts, one from each of
    // its features, as merge_pair requires.
    std::vector<Binned> models;
    for (const auto& [key, members] : groups) models.push_back(binned_model(leaves, members, key, n));

    py::dict mains, pairs;
    for (const Binned& model : models) {
        py::object name = item(names, py::int_(model.feature));
        // With one input feature there is no partner to form a pair and n - 1 would be 0, so the
        // model goes whole into the main effect.
        if (n == 1) {
            add_main(mains, name, main_item(model.feature, model.edges, column_of(model, 0, 1.0), model.intercept));
            continue;
        }
        for (std::size_t j = 0; j < n; ++j) {
            if (j == static_cast<std::size_t>(model.feature)) continue;
            py::dict part = pair_part(model, j, n);
            py::list fidx = item(part, "fidx");
            // The name follows the order of fidx, so the lower feature index comes first whichever
            // model made the part.
            py::str pair_name(std::string(py::str(item(names, fidx[0]))) + " & " + std::string(py::str(item(names, fidx[1]))));
            if (!pairs.contains(pair_name)) {
                pairs[pair_name] = part;
            } else {
                py::dict stored = pairs[pair_name];
                merge_pair(stored, part);
            }
        }
    }
    // Split-less trees: each slope a one-bin main effect, the constant spread evenly.
    if (!splitless.empty()) {
        // Slopes and constants are first summed over the split-less leaves, then written once per
        // feature. A summed constant of 6 over 3 features gives 2 to each main effect.
        std::vector<double> slopes(n, 0.0);
        double constant = 0;
        for (std::size_t i : splitless) {
            std::vector<double> s = slopes_of(leaves[i], n);
            for (std::size_t j = 0; j < n; ++j) slopes[j] += s[j];
            constant += first_value(item(leaves[i], "intercept"));
        }
        // With one input feature the binned models may already hold this name in mains, and
        // add_main then merges the one-bin item into them.
        for (std::size_t j = 0; j < n; ++j)
            add_main(mains, item(names, py::int_(j)),
                     main_item(static_cast<long long>(j), {-kInf, kInf}, {slopes[j]}, {constant / static_cast<double>(n)}));
    }
    // This is the dict that fit created, filled in place. Both kinds are stored even when empty,
    // because the purification looks up each of them.
    py::object effects = self.attr("effects_");
    effects[steps::effect_kind(1)] = mains;
    effects[steps::effect_kind(2)] = pairs;
}

constexpr const char* kDoc = R"(The linear-leaf decomposer of GLM trees and boosted GLM trees.

Every leaf model, scaled by its tree's learning rate, is binned by the one
feature that bounds it; the binned model of feature p is written as the
pairs (p, j) over every other feature j, each carrying j's slope and
1 / (n - 1) of p's slope and of the intercept, so the pairs add up to the
model. Leaves of split-less trees become one-bin main effects (their
constant spread evenly); with one input feature the binned models are main
effects. Leaves bounded on two or more features are refused (fit the trees
with max_depth=1). With is_boost False the model is one tree of factor 1.
)";

}  // namespace

QV_MODULE("quorvel.testsuite.interpret.fanova.tree_linear.extractor.glmtreeboost") {
    // The base class is fetched when this module is set up, so its module must be importable by
    // then.
    py::object base = qv::import_from("quorvel.testsuite.interpret.fanova.tree_linear.base", "InterpretLinearTreeBase");
    auto cls = m.cls("InterpretBGLMTree", py::make_tuple(base), kDoc);
    // The default sample size is 1000 here against 10000 in the base class; init passes the value
    // on explicitly, so this default is the one that applies.
    cls.method("__init__", "self, model, feature_names, feature_types, purification=True, sample_size=1000, is_boost=True",
               init);
    cls.method("_leaf_flatting", "self", leaf_flatting, "The leaf records of every member tree, and the intercept 0.");
    cls.method("_leaf_rearrangement", "self", leaf_rearrangement, "The main effects and interactions of the leaves.");
    cls.build(m);
}

}  // namespace quorvel::testsuite::interpret::fanova::tree_linear::extractor::glmtreeboost
