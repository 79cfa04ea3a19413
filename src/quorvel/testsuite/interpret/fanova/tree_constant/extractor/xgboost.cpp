// InterpretXGBoot: the constant-leaf decomposer of XGBoost ensembles. The
// booster's tree table is read into per-tree node arrays; every tree with
// a split is walked into leaf records and the single-leaf trees are summed
// into the intercept.
#include "prelude.hpp"
#include "quorvel/testsuite/interpret/fanova/tree_constant/extractor/extractor.hpp"
#include "quorvel/testsuite/interpret/fanova/tree_constant/walk.hpp"

#include <cmath>
#include <string>
#include <unordered_map>
#include <vector>

namespace quorvel::testsuite::interpret::fanova::tree_constant::extractor::xgboost {

namespace {

// The XGBoost split rule is float32(x) < split, split a float32: bounds
// hold the split itself (its text in the table read back to float32), the
// lower bound is inclusive (RIGHT_INCLUDE false) and inputs are rounded to
// float32 before the lookup.
double split_value(double parsed) { return static_cast<double>(static_cast<float>(parsed)); }

// The booster's node table, one entry per row of trees_to_dataframe.
struct DumpTable {
    std::vector<long long> tree, node;
    std::vector<std::string> id, feature, yes, no;
    std::vector<double> split, gain;
    std::vector<bool> is_leaf;
};

std::vector<std::string> texts(py::handle values) {
    std::vector<std::string> out;
    for (auto v : values) out.push_back(py::isinstance<py::str>(v) ? v.cast<std::string>() : std::string());
    return out;
}

DumpTable read_dump(py::handle booster) {
    py::object frame = booster.attr("trees_to_dataframe")();
    DumpTable t;
    t.tree = column_list(frame, "Tree").cast<std::vector<long long>>();
    t.node = column_list(frame, "Node").cast<std::vector<long long>>();
    t.id = texts(column_list(frame, "ID"));
    t.feature = texts(column_list(frame, "Feature"));
    t.yes = texts(column_list(frame, "Yes"));
    t.no = texts(column_list(frame, "No"));
    t.split = column_list(frame, "Split").cast<std::vector<double>>();
    t.gain = column_list(frame, "Gain").cast<std::vector<double>>();
    for (auto v : frame[py::str("Yes")].attr("isna")().attr("tolist")()) t.is_leaf.push_back(v.cast<bool>());
    return t;
}

// The split feature's position: in the booster's feature names when it
// has them, else the number written after the first character ("f12").
std::vector<std::int64_t> feature_indices(const DumpTable& t, py::handle names) {
    std::unordered_map<std::string, std::int64_t> position;
    if (!names.is_none()) {
        std::int64_t i = 0;
        for (auto name : names) position.emplace(py::str(name).cast<std::string>(), i++);
    }
    std::vector<std::int64_t> out(t.id.size(), walk::kLeaf);
    for (std::size_t r = 0; r < out.size(); ++r) {
        if (t.is_leaf[r]) continue;
        if (names.is_none()) {
            out[r] = py::int_(py::str(t.feature[r].substr(1))).cast<std::int64_t>();
            continue;
        }
        auto found = position.find(t.feature[r]);
        if (found == position.end())
            qv::raise(PyExc_ValueError, "tree " + std::to_string(t.tree[r]) + " splits on '" + t.feature[r] +
                                            "', which is not among the booster's feature_names");
        out[r] = found->second;
    }
    return out;
}

std::size_t row_of(const std::unordered_map<std::string, std::size_t>& rows, const std::string& id) {
    auto found = rows.find(id);
    if (found == rows.end()) qv::raise(PyExc_KeyError, "node '" + id + "' is not in the booster's tree table");
    return found->second;
}

// The node arrays of one tree: its rows from `root` on, children as row offsets.
walk::NodeArrays tree_nodes(const DumpTable& t, const std::vector<std::int64_t>& features,
                            const std::unordered_map<std::string, std::size_t>& rows, std::size_t root) {
    walk::NodeArrays out;
    for (std::size_t r = root; r < t.tree.size() && t.tree[r] == t.tree[root]; ++r) {
        out.feature.push_back(features[r]);
        out.value.push_back(t.gain[r]);
        if (t.is_leaf[r]) {
            out.threshold.push_back(-2);
            out.left.push_back(walk::kLeaf);
            out.right.push_back(walk::kLeaf);
            continue;
        }
        out.threshold.push_back(split_value(t.split[r]));
        out.left.push_back(static_cast<std::int64_t>(row_of(rows, t.yes[r])) - static_cast<std::int64_t>(root));
        out.right.push_back(static_cast<std::int64_t>(row_of(rows, t.no[r])) - static_cast<std::int64_t>(root));
    }
    return out;
}

py::object leaf_flatting(qv::Args& a) {
    py::object booster = a.self().attr("model").attr("get_booster")();
    const DumpTable t = read_dump(booster);
    const std::vector<std::int64_t> features = feature_indices(t, booster.attr("feature_names"));
    std::unordered_map<std::string, std::size_t> rows;
    for (std::size_t r = 0; r < t.id.size(); ++r) rows.emplace(t.id[r], r);

    py::list leaf_nodes;
    double intercept = 0;
    std::vector<long long> walked;
    for (std::size_t r = 0; r < t.id.size(); ++r) {
        if (t.feature[r] != "Leaf") continue;
        if (t.node[r] == 0) {
            intercept += t.gain[r];
            continue;
        }
        if (!walked.empty() && walked.back() == t.tree[r]) continue;
        walked.push_back(t.tree[r]);
        const std::size_t root = row_of(rows, std::to_string(t.tree[r]) + "-0");
        walk::walk_tree(tree_nodes(t, features, rows, root), 0, py::dict(), 1.0, leaf_nodes);
    }
    return py::make_tuple(leaf_nodes, intercept);
}

constexpr const char* kDoc = R"(The constant-leaf decomposer of a fitted XGBoost model (depth at most 2).

A feature value v lies on the "yes" side of a split at s exactly when
float32(v) < s, as in the booster: the tables hold the float32 splits and
effects are evaluated on inputs rounded to float32. Trees that are a single
leaf add to the intercept.
)";

}  // namespace

QV_MODULE("quorvel.testsuite.interpret.fanova.tree_constant.extractor.xgboost") {
    auto cls = extractor_class(m, "InterpretXGBoot", py::make_tuple(constant_base()), kDoc, false);
    evaluate_in_single_precision(cls);
    cls.method("_leaf_flatting", "self", leaf_flatting, "The leaf records of every tree with a split, and the intercept.");
    cls.build(m);
}

}  // namespace quorvel::testsuite::interpret::fanova::tree_constant::extractor::xgboost
