// InterpretLGBMLinear: the linear-leaf decomposer of LightGBM models with
// linear trees. Every leaf of the model dump feeds the effect named by the
// features its path splits on (one: a main effect, two: an interaction keyed
// in ascending feature order); a tree without a split adds its constant to
// the intercept.
#include "prelude.hpp"
#include "quorvel/testsuite/interpret/fanova/steps.hpp"
#include "quorvel/testsuite/interpret/fanova/tree_kernels.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace quorvel::testsuite::interpret::fanova::tree_linear::extractor::lightgbm {

namespace {

using tree_kernels::np;

// Passes all five arguments to the base constructor by keyword, so the names in this list have to
// match both the signature string registered below and the parameters the base accepts.
void init(qv::Args& a) {
    py::dict kw;
    for (const char* name : {"model", "feature_names", "feature_types", "purification", "sample_size"}) kw[name] = a[name];
    qv::call_kw(a.super().attr("__init__"), kw);
}

// Returns the pair (leaves, intercept). Records with an empty "splits" mapping are folded into the
// scalar here, so leaf_rearrangement can count on at least one split key in each record it groups.
py::object leaf_flatting(qv::Args& a) {
    py::object self = a.self();
    // Each tree is walked from its root with an empty rule and with its own shrinkage as lr. The
    // later steps add slopes and constants as the records hold them, without any further scaling.
    py::object walk = qv::import_from("quorvel.testsuite.interpret.fanova.tree_linear.utils", "search_nodes_lgbm");
    py::object dump = self.attr("model").attr("booster_").attr("dump_model")();
    py::list leaves;
    double intercept = 0;
    for (auto tree : qv::item(dump, "tree_info"))
        for (auto record : walk(qv::item(tree, "tree_structure"), "rule"_a = py::dict(),
                                "lr"_a = qv::item(tree, "shrinkage"), "n_features"_a = self.attr("n_features_in_"))) {
            // No split key means the path bounded no feature, so the leaf covers the whole input
            // space and its constant holds for every row.
            if (py::len(qv::item(record, "splits")) == 0)
                intercept += py::float_(qv::item(qv::item(record, "intercept"), py::int_(0))).cast<double>();
            else
                leaves.append(record);
        }
    return py::make_tuple(leaves, intercept);
}

// Split keys are one prefix character followed by the feature index, so "f12" gives 12. Comparing
// these numbers, and not the text, is what puts feature 2 before feature 10.
long long index_of(const std::string& key) { return py::int_(py::str(key.substr(1))).cast<long long>(); }

// The cell edges of one feature over a group: every bound, and the infinities.
std::vector<double> edges_of(const py::list& leaves, const std::vector<std::size_t>& members, const std::string& key) {
    // Seeding with both infinities guarantees two distinct edges, hence at least one cell, and
    // makes the cells cover the whole axis even if no leaf of the group is unbounded on a side.
    std::vector<double> edges{-std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
    for (std::size_t m : members) {
        py::object entry = qv::item(qv::item(leaves[m], "splits"), py::str(key));
        edges.push_back(py::float_(qv::item(entry, "lower")).cast<double>());
        edges.push_back(py::float_(qv::item(entry, "upper")).cast<double>());
    }
    // Sorting must come first, since unique only drops neighbouring duplicates. Leaves (-inf, 2),
    // (2, inf), (-inf, 5) and (5, inf) reduce to the edges -inf, 2, 5, inf, which is three cells.
    std::sort(edges.begin(), edges.end());
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
    return edges;
}

// Returns the half-open range of cells a leaf covers. With edges -inf, 2, 5, inf, a leaf bounded
// by -inf and 5 gives {0, 2}, so it fills cells 0 and 1.
std::pair<std::size_t, std::size_t> cells_of(py::handle record, const std::string& key, const std::vector<double>& edges) {
    py::object entry = qv::item(qv::item(record, "splits"), py::str(key));
    auto at = [&](const char* side) {
        // The search lands exactly on the bound because edges_of took its values from these same
        // entries. Rounding the edges in one place and not in the other would shift leaves into
        // the wrong cells.
        return static_cast<std::size_t>(std::lower_bound(edges.begin(), edges.end(),
                                                         py::float_(qv::item(entry, side)).cast<double>()) -
                                        edges.begin());
    };
    return {at("lower"), at("upper")};
}

py::array_t<double> zeros(std::size_t rows, std::size_t cols) {
    py::array_t<double> out({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols)});
    // A freshly sized array_t holds indeterminate values. The cells are accumulated with +=, and a
    // cell that no leaf covers has to read as zero.
    std::fill(out.mutable_data(), out.mutable_data() + out.size(), 0.0);
    return out;
}

// Merges all one-feature leaves of a feature into a single piecewise linear function: edges.size()
// - 1 cells, each with the summed slope and constant of the leaves covering it.
py::dict main_item(const py::list& leaves, const std::vector<std::size_t>& members, const std::string& key) {
    const long long f = index_of(key);
    std::vector<double> edges = edges_of(leaves, members, key);
    // Both vectors start at zero by value initialisation, which the additions below depend on.
    std::vector<double> coef(edges.size() - 1), constant(edges.size() - 1);
    for (std::size_t m : members) {
        py::handle record = leaves[m];
        const double slope = qv::item(qv::item(record, "coef"), py::int_(f)).cast<double>();
        const double c = py::float_(qv::item(qv::item(record, "intercept"), py::int_(0))).cast<double>();
        auto [lo, hi] = cells_of(record, key, edges);
        // A leaf wider than one cell is repeated over each cell it spans. If two trees split at 2
        // and 5, the cell between them receives the right leaf of the first and the left leaf of
        // the second.
        for (std::size_t i = lo; i < hi; ++i) {
            coef[i] += slope;
            constant[i] += c;
        }
    }
    py::dict item;
    py::list fidx;
    fidx.append(py::int_(f));
    item["fidx"] = fidx;
    item["splits"] = py::array_t<double>(static_cast<py::ssize_t>(edges.size()), edges.data());
    item["coef"] = py::array_t<double>(static_cast<py::ssize_t>(coef.size()), coef.data());
    item["intercept"] = py::array_t<double>(static_cast<py::ssize_t>(constant.size()), constant.data());
    return item;
}

// A pair's axes follow the feature index (fidx ascending), whatever the text order of the keys.
py::dict pair_item(const py::list& leaves, const std::vector<std::size_t>& members, std::string key_a, std::string key_b) {
    // The signature is sorted as text, so features 2 and 10 arrive as "f10", "f2". Swapping here,
    // before anything is derived from the keys, keeps fidx, splits1, splits2 and both slope tables
    // on the same axis order, here [2, 10].
    if (index_of(key_b) < index_of(key_a)) std::swap(key_a, key_b);
    const long long fa = index_of(key_a), fb = index_of(key_b);
    std::vector<double> e1 = edges_of(leaves, members, key_a), e2 = edges_of(leaves, members, key_b);
    const std::size_t n1 = e1.size() - 1, n2 = e2.size() - 1;
    // Three n1 by n2 tables hold, for each rectangle, the slope on the first feature, the slope on
    // the second and the constant.
    py::array_t<double> coef1 = zeros(n1, n2), coef2 = zeros(n1, n2), constant = zeros(n1, n2);
    for (std::size_t m : members) {
        py::handle record = leaves[m];
        const double s1 = qv::item(qv::item(record, "coef"), py::int_(fa)).cast<double>();
        const double s2 = qv::item(qv::item(record, "coef"), py::int_(fb)).cast<double>();
        const double c = py::float_(qv::item(qv::item(record, "intercept"), py::int_(0))).cast<double>();
        auto [lo1, hi1] = cells_of(record, key_a, e1);
        auto [lo2, hi2] = cells_of(record, key_b, e2);
        for (std::size_t i = lo1; i < hi1; ++i)
            for (std::size_t j = lo2; j < hi2; ++j) {
                // The tables are addressed as flat row-major buffers, with the first feature on
                // the rows: with n2 = 3, cell (1, 2) is element 5.
                coef1.mutable_data()[i * n2 + j] += s1;
                coef2.mutable_data()[i * n2 + j] += s2;
                constant.mutable_data()[i * n2 + j] += c;
            }
    }
    py::dict item;
    py::list fidx;
    fidx.append(py::int_(fa));
    fidx.append(py::int_(fb));
    item["fidx"] = fidx;
    item["splits1"] = py::array_t<double>(static_cast<py::ssize_t>(e1.size()), e1.data());
    item["splits2"] = py::array_t<double>(static_cast<py::ssize_t>(e2.size()), e2.data());
    item["coef1"] = coef1;
    item["coef2"] = coef2;
    item["intercept"] = constant;
    return item;
}

// Turns leaf_nodes_ into the main-effect and interaction dictionaries, so leaf_flatting's records
// must already be stored on self. With no leaves it returns before touching effects_.
void leaf_rearrangement(qv::Args& a) {
    py::object self = a.self();
    py::list leaves = py::list(self.attr("leaf_nodes_"));
    if (py::len(leaves) == 0) return;
    // Groups in ascending text order of their signatures (keys sorted as text, padded with "none").
    std::map<std::vector<std::string>, std::vector<std::size_t>> groups;
    for (std::size_t i = 0; i < py::len(leaves); ++i) {
        std::vector<std::string> row;
        for (auto key : qv::item(leaves[i], "splits")) row.push_back(py::str(key).cast<std::string>());
        if (row.size() > 2)
            qv::raise(PyExc_ValueError, "leaf " + std::to_string(i) + " splits on " + std::to_string(row.size()) +
                                            " features; linear-tree decompositions take trees of depth at most 2");
        // Padding gives one- and two-feature leaves the same key length. "none" sorts after the
        // "f" keys, so a single split feature stays in row[0] and row[1] tells the two cases
        // apart.
        row.resize(2, "none");
        std::sort(row.begin(), row.end());
        groups[row].push_back(i);
    }
    py::object names = self.attr("feature_names");
    py::dict mains, pairs;
    for (const auto& [row, members] : groups) {
        if (row[1] == "none") {
            mains[qv::item(names, py::int_(index_of(row[0])))] = main_item(leaves, members, row[0]);
            continue;
        }
        py::dict item = pair_item(leaves, members, row[0], row[1]);
        py::object fidx = qv::item(item, "fidx");
        // The label is built from the item's fidx and not from the row, so it follows the numeric
        // feature order even where the text order differs.
        py::str name(py::str(qv::item(names, qv::item(fidx, py::int_(0)))).cast<std::string>() + " & " +
                     py::str(qv::item(names, qv::item(fidx, py::int_(1)))).cast<std::string>());
        pairs[name] = item;
    }
    py::object effects = self.attr("effects_");
    effects[steps::effect_kind(1)] = mains;
    effects[steps::effect_kind(2)] = pairs;
}

constexpr const char* kDoc = R"(The linear-leaf decomposer of a fitted LightGBM model with linear trees.

A leaf whose path splits on one feature feeds that feature's main effect,
one that splits on two their interaction (fidx in ascending feature order);
a leaf's slopes on other features are not carried. Trees without a split add
their constant to the intercept.
)";

}  // namespace

QV_MODULE("quorvel.testsuite.interpret.fanova.tree_linear.extractor.lightgbm") {
    py::object base = qv::import_from("quorvel.testsuite.interpret.fanova.tree_linear.base", "InterpretLinearTreeBase");
    auto cls = m.cls("InterpretLGBMLinear", py::make_tuple(base), kDoc);
    // Argument names in this string are the ones init reads through a[...], so renaming one means
    // changing both places.
    cls.method("__init__", "self, model, feature_names, feature_types, purification=True, sample_size=1000", init);
    cls.method("_leaf_flatting", "self", leaf_flatting, "The leaf records of every tree, and the intercept.");
    cls.method("_leaf_rearrangement", "self", leaf_rearrangement, "The main effects and interactions of the leaves.");
    cls.build(m);
}

}  // namespace quorvel::testsuite::interpret::fanova::tree_linear::extractor::lightgbm
