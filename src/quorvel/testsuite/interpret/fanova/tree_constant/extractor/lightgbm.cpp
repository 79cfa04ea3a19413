// InterpretLGBM: the constant-leaf decomposer of LightGBM ensembles. The
// booster's tree table is read into per-tree node arrays (a tree's root is
// its first row); trees with a split are walked into leaf records, and a
// tree without one (LightGBM writes such trees as a lone leaf) adds its
// value to the intercept once.
#include "prelude.hpp"
#include "quorvel/testsuite/interpret/fanova/tree_constant/extractor/extractor.hpp"
#include "quorvel/testsuite/interpret/fanova/tree_constant/walk.hpp"

#include <string>
#include <unordered_map>
#include <vector>

namespace quorvel::testsuite::interpret::fanova::tree_constant::extractor::lightgbm {

namespace {

// Parallel columns of the tree table: index r means the same node in every vector, so each reader
// must yield exactly one entry per row, even where the cell is missing.
struct DumpTable {
    std::vector<long long> tree;
    std::vector<std::string> node, left, right, feature, decision;
    std::vector<double> threshold, value;
    std::vector<bool> is_leaf, has_parent;
};

// A cell that is not a string, such as the missing child of a leaf, becomes an empty string
// instead of being skipped, which keeps later rows aligned.
std::vector<std::string> texts(py::handle values) {
    std::vector<std::string> out;
    for (auto v : values) out.push_back(py::isinstance<py::str>(v) ? v.cast<std::string>() : std::string());
    return out;
}

std::vector<bool> flags(py::handle series) {
    std::vector<bool> out;
    for (auto v : series.attr("tolist")()) out.push_back(v.cast<bool>());
    return out;
}

DumpTable read_dump(py::handle booster) {
    py::object frame = booster.attr("trees_to_dataframe")();
    DumpTable t;
    t.tree = column_list(frame, "tree_index").cast<std::vector<long long>>();
    t.node = texts(column_list(frame, "node_index"));
    t.left = texts(column_list(frame, "left_child"));
    t.right = texts(column_list(frame, "right_child"));
    t.feature = texts(column_list(frame, "split_feature"));
    t.decision = texts(column_list(frame, "decision_type"));
    t.value = column_list(frame, "value").cast<std::vector<double>>();
    // Structure is read from missing cells: a row without a left child is a leaf, and a row
    // without a parent is a root. A row that is both is a whole tree.
    t.is_leaf = flags(frame[py::str("left_child")].attr("isna")());
    t.has_parent = flags(frame[py::str("parent_index")].attr("notna")());
    // Text and None become 0.0 to hold the row's place, while NaN is a float and passes through.
    // Neither reaches a split, because tree_nodes reads the threshold only after ruling out leaves
    // and decision types other than "<=".
    for (auto v : frame[py::str("threshold")].attr("tolist")())
        t.threshold.push_back(py::isinstance<py::float_>(v) || py::isinstance<py::int_>(v) ? v.cast<double>() : 0.0);
    return t;
}

// Fails with a KeyError on an unknown id, so a broken child link cannot turn into a wrong row
// number.
std::size_t row_of(const std::unordered_map<std::string, std::size_t>& rows, const std::string& id) {
    auto found = rows.find(id);
    if (found == rows.end()) qv::raise(PyExc_KeyError, "node '" + id + "' is not in the booster's tree table");
    return found->second;
}

// The node arrays of the tree whose first row is `root`. Only numeric
// threshold splits ("<=") can be read as boxes; a category split is refused.
walk::NodeArrays tree_nodes(const DumpTable& t, const std::unordered_map<std::string, std::int64_t>& position,
                            const std::unordered_map<std::string, std::size_t>& rows, std::size_t root) {
    walk::NodeArrays out;
    // Relies on the rows of a tree being contiguous: the loop stops at the first row with another
    // tree index. Each pass pushes one entry to all five arrays, leaves included, so a node's
    // local index is its row minus root.
    for (std::size_t r = root; r < t.tree.size() && t.tree[r] == t.tree[root]; ++r) {
        out.value.push_back(t.value[r]);
        if (t.is_leaf[r]) {
            out.feature.push_back(walk::kLeaf);
            out.threshold.push_back(-2);
            out.left.push_back(walk::kLeaf);
            out.right.push_back(walk::kLeaf);
            continue;
        }
        if (t.decision[r] != "<=")
            qv::raise(PyExc_ValueError, "tree " + std::to_string(t.tree[r]) + " splits feature '" + t.feature[r] +
                                            "' by category (decision type '" + t.decision[r] +
                                            "'); only numeric threshold splits decompose into effect tables: fit the "
                                            "model with that feature numerically encoded");
        // Names are turned into column positions here, as the node arrays identify features by
        // number.
        auto found = position.find(t.feature[r]);
        if (found == position.end())
            qv::raise(PyExc_ValueError, "tree " + std::to_string(t.tree[r]) + " splits on '" + t.feature[r] +
                                            "', which is not among the model's feature_name_");
        out.feature.push_back(found->second);
        out.threshold.push_back(t.threshold[r]);
        // Child ids resolve to rows of the whole table and are shifted to local indices: with root
        // at row 7, a child at row 9 becomes 2. Both operands are cast to signed first, so the
        // difference is not taken in unsigned arithmetic.
        out.left.push_back(static_cast<std::int64_t>(row_of(rows, t.left[r])) - static_cast<std::int64_t>(root));
        out.right.push_back(static_cast<std::int64_t>(row_of(rows, t.right[r])) - static_cast<std::int64_t>(root));
    }
    return out;
}

py::object leaf_flatting(qv::Args& a) {
    py::object model = a.self().attr("model");
    const DumpTable t = read_dump(model.attr("booster_"));
    std::unordered_map<std::string, std::int64_t> position;
    std::int64_t i = 0;
    // The position is the feature's place in feature_name_. On a repeated name emplace keeps the
    // first position, though the counter still advances.
    for (auto name : model.attr("feature_name_")) position.emplace(py::str(name).cast<std::string>(), i++);
    std::unordered_map<std::string, std::size_t> rows;
    // One index serves all trees, so it is built once before the walk and passed to every
    // tree_nodes call.
    for (std::size_t r = 0; r < t.node.size(); ++r) rows.emplace(t.node[r], r);

    py::list leaf_nodes;
    double intercept = 0;
    for (std::size_t r = 0; r < t.tree.size(); ++r) {
        // A lone leaf of value 0.3 adds 0.3 here and yields no record. Leaves with a parent are
        // skipped, since the walk from their root covers them.
        if (t.is_leaf[r] && !t.has_parent[r]) intercept += t.value[r];
        // Testing r == 0 first keeps t.tree[r - 1] from reading before the start.
        const bool first_row = r == 0 || t.tree[r - 1] != t.tree[r];
        // The weight is 1.0 because LightGBM's stored leaf values already include the learning
        // rate, unlike those of scikit-learn's trees.
        if (first_row && !t.is_leaf[r]) walk::walk_tree(tree_nodes(t, position, rows, r), 0, py::dict(), 1.0, leaf_nodes);
    }
    return py::make_tuple(leaf_nodes, intercept);
}

constexpr const char* kDoc = R"(The constant-leaf decomposer of a fitted LightGBM model with constant leaves.

A feature value v lies on the left side of a split at threshold t exactly
when v <= t; trees without a split add their value to the intercept.
Category splits are refused with a ValueError naming the tree.
)";

}  // namespace

QV_MODULE("quorvel.testsuite.interpret.fanova.tree_constant.extractor.lightgbm") {
    // The final true sets RIGHT_INCLUDE, matching the "<=" test that tree_nodes insists on. Inputs
    // are not rounded to single precision here, as LightGBM compares in double precision.
    auto cls = extractor_class(m, "InterpretLGBM", py::make_tuple(constant_base()), kDoc, true);
    cls.method("_leaf_flatting", "self", leaf_flatting, "The leaf records of every tree with a split, and the intercept.");
    cls.build(m);
}

}  // namespace quorvel::testsuite::interpret::fanova::tree_constant::extractor::lightgbm
