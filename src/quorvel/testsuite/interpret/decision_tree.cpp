// InterpretDecisionTree: the interpreter of the decision-tree models. It
// draws the fitted tree as an interactive tree chart, whole or along the
// path one row of a split takes from the root to its leaf.
#include "prelude.hpp"
#include "runtime/imports.hpp"

#include <string>
#include <unordered_map>
#include <vector>

namespace quorvel::testsuite::interpret::decision_tree {

namespace {

using qv::np;

constexpr const char* kRunGlobalDoc = R"(Draw the whole fitted decision tree as an interactive tree chart.

Returns
-------
ValidationResult
    key "interpret_tree_global"; data and model name the data set and the
    model; inputs is an empty mapping; options is the option document of
    the tree chart (a single figure): one node per tree node, labelled with
    its split rule (or leaf) and statistics, the left child first.
)";

constexpr const char* kRunLocalDoc = R"(Draw the path one sample takes through the fitted decision tree.

Parameters
----------
dataset : str, default="test"
    The split the sample is taken from: "main", "train", "test" or the
    name of an extra data set.
sample_index : int, default=0
    Position of the sample among the split's rows (0-based; a negative
    value counts from the end).

Returns
-------
ValidationResult
    key "interpret_tree_local"; inputs holds "dataset" and "sample_index";
    options is the option document of the tree chart (a single figure):
    the nodes on the sample's path from the root to its leaf are expanded
    and drawn in the highlight colour, every other child of a path node is
    shown unexpanded.
)";

// One estimator's node labels by node number, and its child links.
struct Tree {
    // Keyed by node number, not by position in the export, so a label can be looked up with the
    // same number that indexes left and right.
    std::unordered_map<long, py::object> labels;
    // Both are indexed by node number and hold the child's number, or -1 where there is no child;
    // a leaf has -1 in both.
    std::vector<long> left, right;
};

// The node number that begins an export line ("12 [label=...").
long node_number(const std::string& line) { return std::stol(line.substr(0, line.find(' '))); }

// Only the export's escape sequences become characters: characters beyond
// Latin-1 are escaped first, so unicode_escape gives every character back.
py::object unescaped(const std::string& text) {
    return py::str(text).attr("encode")("latin-1", "backslashreplace").attr("decode")("unicode_escape");
}

// The labels of the node lines of the Graphviz export, keyed by the node
// number each line begins with: a tree grown best-first numbers its nodes in
// another order than the depth-first export writes them.
std::unordered_map<long, py::object> node_labels(py::handle estimator, py::handle feature_names) {
    py::object export_graphviz = qv::import_from("sklearn.tree", "export_graphviz");
    // No output file is given, so export_graphviz returns the whole graph as one string.
    std::string text = export_graphviz(estimator, "feature_names"_a = feature_names).cast<std::string>();
    std::unordered_map<long, py::object> labels;
    const std::string open = "label=\"", close = "\"] ;";
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // A last line without a newline runs to the end of the text; start then lies past the end
        // and the loop stops.
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        // Node lines carry the node's value statistic. The header has no leading number, so
        // std::stol would throw on it, and an edge line such as "0 -> 1" would overwrite the label
        // of node 0; both are skipped here.
        if (line.find("value") == std::string::npos) continue;
        std::size_t from = line.find(open) + open.size();
        // For 0 [label="x <= 0.5\nvalue = [2, 2]"] ; the label ends at the quote before the last
        // bracket. The bracket inside the value list does not end it, because the full closing
        // sequence is searched for.
        labels[node_number(line)] = unescaped(line.substr(from, line.find(close, from) - from));
    }
    return labels;
}

std::vector<long> links(py::handle tree, const char* name) { return tree.attr(name).cast<std::vector<long>>(); }

// The estimator must be fitted, since tree_ exists only after fitting. The labels and both link
// arrays come from the same estimator, so their node numbers agree.
Tree read_tree(py::handle estimator, py::handle feature_names) {
    py::object fitted = estimator.attr("tree_");
    return {node_labels(estimator, feature_names), links(fitted, "children_left"), links(fitted, "children_right")};
}

// The diagram node of `node` and, unless display_nodes leaves it out, its
// subtree; display_nodes given marks every expanded node's line.
py::dict traversal(const Tree& tree, long node, py::handle display_nodes, py::handle highlight_color) {
    py::dict out;
    // at() throws for a node the export gave no label, rather than adding an empty one.
    out["name"] = tree.labels.at(node);
    out["id"] = py::str(std::to_string(node));
    const bool limited = !display_nodes.is_none();
    // A node outside display_nodes keeps its name and id but gets no children, so the recursion
    // ends there. With display_nodes 0, 4, 6 and root children 1 and 4, node 1 appears closed and
    // node 4 is followed further.
    if (limited && !qv::contains(display_nodes, py::int_(node))) return out;
    py::list children;
    for (long child : {tree.left[node], tree.right[node]})
        if (child != -1) children.append(traversal(tree, child, display_nodes, highlight_color));
    // A leaf has no "children" key at all, not an empty list.
    if (py::len(children) > 0) out["children"] = children;
    if (limited) {
        py::dict style;
        style["color"] = highlight_color;
        out["lineStyle"] = style;
    }
    return out;
}

py::list extract_tree_diagram(qv::Args& a) {
    py::object estimator = a["estimator"], feature_names = a["feature_names"], display_nodes = a["display_nodes"];
    py::object color = a["highlight_color"];
    py::list diagram;
    // Only a Python list counts as several estimators; anything else, a tuple included, is read as
    // one estimator.
    if (!py::isinstance<py::list>(estimator)) {
        diagram.append(traversal(read_tree(estimator, feature_names), 0, display_nodes, color));
        return diagram;
    }
    py::list estimators = estimator;
    for (std::size_t idx = 0; idx < py::len(estimators); ++idx) {
        // With a list, display_nodes is looked up by the estimator's position, so entry idx must
        // hold the node numbers of tree idx. None expands every tree in full.
        py::object shown = display_nodes.is_none() ? py::none() : qv::item(display_nodes, py::int_(idx));
        diagram.append(traversal(read_tree(estimators[idx], feature_names), 0, shown, color));
    }
    return diagram;
}

// The tree chart of a diagram with the builder's defaults, rendered.
py::object tree_chart(py::handle diagram) {
    return qv::import("vistrel").attr("treeplot")("tree_diagram"_a = diagram).attr("render")();
}

py::object visualize_global_tree(qv::Args& a) {
    // The helper is looked up on the class at each call, so its declared defaults apply: without
    // display_nodes the whole tree is expanded and no line is coloured.
    py::object extract = qv::import_from("quorvel.testsuite.interpret.decision_tree", "InterpretDecisionTree")
                             .attr("_extract_tree_diagram");
    return tree_chart(extract("estimator"_a = a["model"].attr("estimator"), "feature_names"_a = a["feature_names"]));
}

py::object visualize_local_tree(qv::Args& a) {
    py::object extract = qv::import_from("quorvel.testsuite.interpret.decision_tree", "InterpretDecisionTree")
                             .attr("_extract_tree_diagram");
    // The highlight colour is left to the default declared with _extract_tree_diagram.
    return tree_chart(extract("estimator"_a = a["model"].attr("estimator"), "feature_names"_a = a["feature_names"],
                              "display_nodes"_a = a["display_nodes"]));
}

py::object validation_result() { return qv::import_from("quorvel.utils.results", "ValidationResult"); }

py::object run_global_tree(qv::Args& a) {
    py::object self = a.self(), dataset = self.attr("dataset"), model = self.attr("model");
    // Called through self, so a subclass can replace the drawing step.
    py::object options =
        self.attr("_visualize_global_tree")("model"_a = model, "feature_names"_a = dataset.attr("feature_names"));
    return validation_result()("key"_a = "interpret_tree_global", "data"_a = dataset.attr("name"),
                               "model"_a = model.attr("name"), "inputs"_a = py::dict(), "options"_a = options);
}

// The numbers of the nodes the row passes, root to leaf.
py::object path_nodes(py::handle model, py::handle row) {
    py::object indicator = model.attr("decision_path")(row);
    py::object indptr = indicator.attr("indptr");
    // The indicator is a sparse row matrix in which row i owns indices[indptr[i]:indptr[i+1]]. One
    // sample passing nodes 0, 4 and 6 gives indptr [0, 3] and indices [0, 4, 6]. Only the first
    // row is read, so the caller must pass exactly one.
    py::object from = qv::item(indptr, py::int_(0)), to = qv::item(indptr, py::int_(1));
    return qv::item(indicator.attr("indices"), py::slice(from, to, py::none()));
}

py::object run_local_tree(qv::Args& a) {
    py::object self = a.self(), split = a["dataset"], index = a["sample_index"];
    py::dict inputs;
    // The arguments are recorded as passed: a sample_index of -1 stays -1 in the result.
    inputs["dataset"] = split;
    inputs["sample_index"] = index;
    py::object dataset = self.attr("dataset"), model = self.attr("model");
    py::object data = dataset.attr("get_X_y_data")("dataset"_a = split);
    py::object X = qv::item(data, py::int_(0));
    py::list position;
    // Indexing with a one-element list keeps the row two-dimensional, with shape (1, features), as
    // decision_path expects; a plain integer would drop that dimension.
    position.append(index);
    // scikit-learn trees compare features as float32, so the row is cast before it is routed. Text
    // that is not numeric makes the cast raise.
    py::object row = qv::item(X, position).attr("astype")(np().attr("float32"));
    // The path comes from the model and the labels from model.estimator, so both must number the
    // nodes of the same tree.
    py::object options =
        self.attr("_visualize_local_tree")("model"_a = model, "feature_names"_a = dataset.attr("feature_names"),
                                           "display_nodes"_a = path_nodes(model, row));
    return validation_result()("key"_a = "interpret_tree_local", "inputs"_a = inputs, "options"_a = options);
}

void build(qv::Module& m) {
    auto cls = m.cls("InterpretDecisionTree", py::tuple(),
                     "The interpreter of a fitted decision-tree model: the whole tree and one sample's path as "
                     "interactive tree charts.");
    // Only stores the two objects; the run methods read them again at each call.
    cls.method("__init__", "self, dataset, model", [](qv::Args& a) {
        py::object self = a.self();
        self.attr("dataset") = a["dataset"];
        self.attr("model") = a["model"];
    });
    cls.method("run_global_tree", "self", run_global_tree, kRunGlobalDoc);
    cls.method("run_local_tree", "self, dataset: str = 'test', sample_index: int = 0", run_local_tree, kRunLocalDoc);
    // Static because the two drawing helpers call it on the class, without an instance, and by
    // this exact name.
    cls.staticmethod("_extract_tree_diagram",
                     "estimator, feature_names=None, display_nodes=None, highlight_color: str = 'yellow'",
                     extract_tree_diagram,
                     "The tree diagram of one fitted decision tree, or of a list of them (one root each): a list of "
                     "nested node mappings (name, id, children left first; lineStyle on the nodes display_nodes "
                     "holds, which alone are expanded when display_nodes is given).");
    cls.staticmethod("_visualize_global_tree", "model, feature_names", visualize_global_tree,
                     "The rendered tree chart of the model's whole tree.");
    cls.staticmethod("_visualize_local_tree", "model, feature_names, display_nodes", visualize_local_tree,
                     "The rendered tree chart expanding and highlighting only the display_nodes.");
    cls.build(m);
}

}  // namespace

// The drawing helpers import the class by this module name, so the strings must change together.
QV_MODULE("quorvel.testsuite.interpret.decision_tree") { build(m); }

}  // namespace quorvel::testsuite::interpret::decision_tree
