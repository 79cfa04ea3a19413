// The tree walk into leaf rules shared by the constant-leaf extractors: a
// tree as per-node arrays, walked depth first (left before right) into one
// leaf record per leaf, {"splits": rule record, "values": lr * value}.
// Included by tree_constant.utils and the extractor modules.
#pragma once

#include "prelude.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace quorvel::testsuite::interpret::fanova::tree_constant::walk {

constexpr std::int64_t kLeaf = -2;

// One tree: per node its split feature (kLeaf at a leaf), threshold,
// children (row offsets from the root) and the leaf value.
struct NodeArrays {
    std::vector<std::int64_t> feature;
    std::vector<double> threshold;
    std::vector<std::int64_t> left, right;
    std::vector<double> value;
};

// One bounds entry of a rule record; `upper_first` keeps the key order a
// left descent ("upper", "lower") or a right one ("lower", "upper") gives.
struct Bound {
    std::string key;
    double lower, upper;
    bool upper_first;
};
using Rule = std::vector<Bound>;

inline py::dict rule_dict(const Rule& rule) {
    py::dict out;
    for (const Bound& b : rule) {
        py::dict entry;
        if (b.upper_first) {
            entry["upper"] = b.upper;
            entry["lower"] = b.lower;
        } else {
            entry["lower"] = b.lower;
            entry["upper"] = b.upper;
        }
        out[py::str(b.key)] = entry;
    }
    return out;
}

inline Bound* find(Rule& rule, const std::string& key) {
    for (Bound& b : rule)
        if (b.key == key) return &b;
    return nullptr;
}

inline void check_node(const NodeArrays& t, std::int64_t node) {
    if (node < 0 || static_cast<std::size_t>(node) >= t.feature.size())
        qv::raise(PyExc_IndexError, "node " + std::to_string(node) + " is outside the tree's " +
                                        std::to_string(t.feature.size()) + " nodes");
}

inline py::dict leaf_record(py::object splits, double lr, double value) {
    py::dict record;
    record["splits"] = std::move(splits);
    record["values"] = lr * value;
    return record;
}

// Appends the leaf records below `node` (whose path gave `rule`) to out.
inline void walk_below(const NodeArrays& t, std::int64_t node, const Rule& rule, double lr, py::list& out) {
    check_node(t, node);
    const std::int64_t feature = t.feature[node];
    if (feature == kLeaf) {
        out.append(leaf_record(rule_dict(rule), lr, t.value[node]));
        return;
    }
    const std::string key = "f" + std::to_string(feature);
    const double threshold = t.threshold[node];
    constexpr double inf = std::numeric_limits<double>::infinity();

    Rule left = rule;
    if (Bound* b = find(left, key))
        b->upper = std::min(threshold, b->upper);
    else
        left.push_back({key, -inf, threshold, true});
    walk_below(t, t.left[node], left, lr, out);

    Rule right = rule;
    if (Bound* b = find(right, key))
        b->lower = std::max(threshold, b->lower);
    else
        right.push_back({key, threshold, inf, false});
    walk_below(t, t.right[node], right, lr, out);
}

// Appends every leaf record of the tree, walked from `node` with the rule
// record `rule` (a mapping of bounds entries). A start node that is a leaf
// yields the caller's own mapping as its "splits".
inline void walk_tree(const NodeArrays& t, std::int64_t node, py::handle rule, double lr, py::list& out) {
    check_node(t, node);
    if (t.feature[node] == kLeaf) {
        out.append(leaf_record(py::reinterpret_borrow<py::object>(rule), lr, t.value[node]));
        return;
    }
    Rule start;
    for (auto kv : py::reinterpret_borrow<py::dict>(rule)) {
        py::object entry = py::reinterpret_borrow<py::object>(kv.second);
        py::list keys = py::list(entry);
        const bool upper_first = py::len(keys) > 0 && qv::equals(keys[0], "upper");
        start.push_back({py::str(kv.first).cast<std::string>(), py::float_(qv::item(entry, "lower")).cast<double>(),
                         py::float_(qv::item(entry, "upper")).cast<double>(), upper_first});
    }
    walk_below(t, node, start, lr, out);
}

// The first element of every node's value (a number or an array per node).
inline std::vector<double> first_values(py::handle values) {
    py::object np = py::reinterpret_borrow<py::object>(qv::import("numpy"));
    py::object array = np.attr("asarray")(values, "dtype"_a = "float64");
    py::object flat = array.attr("reshape")(py::len(array), -1);
    py::array_t<double, py::array::c_style | py::array::forcecast> firsts(
        py::object(flat[py::make_tuple(py::slice(py::none(), py::none(), py::none()), 0)]));
    return {firsts.data(), firsts.data() + firsts.size()};
}

template <class T>
std::vector<T> vector_of(py::handle values) {
    py::object np = py::reinterpret_borrow<py::object>(qv::import("numpy"));
    py::array_t<T, py::array::c_style | py::array::forcecast> a(np.attr("asarray")(values).attr("ravel")());
    return {a.data(), a.data() + a.size()};
}

// A node table read from a mapping with the keys "feature", "threshold",
// "children_left", "children_right" and "value" (scikit-learn's tree_
// arrays, or arrays built alike).
inline NodeArrays node_arrays(py::handle tree) {
    NodeArrays t;
    t.feature = vector_of<std::int64_t>(qv::item(tree, "feature"));
    t.threshold = vector_of<double>(qv::item(tree, "threshold"));
    t.left = vector_of<std::int64_t>(qv::item(tree, "children_left"));
    t.right = vector_of<std::int64_t>(qv::item(tree, "children_right"));
    t.value = first_values(qv::item(tree, "value"));
    const std::size_t n = t.feature.size();
    if (t.threshold.size() != n || t.left.size() != n || t.right.size() != n || t.value.size() != n)
        qv::raise(PyExc_ValueError, "the node table's arrays differ in length: feature " + std::to_string(n) +
                                        ", threshold " + std::to_string(t.threshold.size()) + ", children_left " +
                                        std::to_string(t.left.size()) + ", children_right " +
                                        std::to_string(t.right.size()) + ", value " + std::to_string(t.value.size()) +
                                        "; give one element per node in each");
    return t;
}

// The node table of a scikit-learn tree, with per-node `value` as given.
inline NodeArrays sklearn_tree(py::handle estimator, py::handle value) {
    py::object tree = estimator.attr("tree_");
    py::dict table;
    table["value"] = value;
    table["feature"] = tree.attr("feature");
    table["threshold"] = tree.attr("threshold");
    table["children_left"] = tree.attr("children_left");
    table["children_right"] = tree.attr("children_right");
    return node_arrays(table);
}

}  // namespace quorvel::testsuite::interpret::fanova::tree_constant::walk
