// Utilities of the linear-leaf decompositions: the walks of GLM trees (node
// tables) and LightGBM trees (the nested model dump) into leaf records with
// linear models, the B-spline basis and the degree-1 spline turned back
// into one line per segment.
#include "prelude.hpp"
#include "quorvel/testsuite/interpret/fanova/tree_constant/walk.hpp"
#include "quorvel/testsuite/interpret/fanova/tree_kernels.hpp"
#include "quorvel/testsuite/interpret/fanova/tree_linear/splines.hpp"

#include <limits>
#include <string>

namespace quorvel::testsuite::interpret::fanova::tree_linear::utils {

namespace {

using tree_constant::walk::Bound;
using tree_constant::walk::Rule;
using tree_kernels::F64;
using tree_kernels::np;

// Stands for the open side of a feature that has been split in one direction only.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Turns the caller's mapping of feature key to lower and upper bounds into a Rule, keeping the
// mapping's order. The last field records whether "upper" is the entry's first key, so the key
// order survives the conversion. An empty mapping gives an empty Rule.
Rule rule_of(py::handle rule) {
    Rule out;
    for (auto kv : py::reinterpret_borrow<py::dict>(rule)) {
        py::object entry = py::reinterpret_borrow<py::object>(kv.second);
        py::list keys = py::list(entry);
        out.push_back({py::str(kv.first).cast<std::string>(), py::float_(qv::item(entry, "lower")).cast<double>(),
                       py::float_(qv::item(entry, "upper")).cast<double>(),
                       py::len(keys) > 0 && qv::equals(keys[0], "upper")});
    }
    return out;
}

// Works on a copy, so the parent's rule stays usable for the other child. Bounds only tighten:
// with f2 in [0, 5], a threshold of 3 gives [0, 3] on the left and [3, 5] on the right, while a
// left threshold of 7 leaves the upper bound at 5.
Rule narrowed(const Rule& rule, const std::string& key, double threshold, bool left) {
    Rule out = rule;
    if (Bound* b = tree_constant::walk::find(out, key)) {
        if (left)
            b->upper = std::min(threshold, b->upper);
        else
            b->lower = std::max(threshold, b->lower);
    } else if (left) {
        // First split on this feature: the side the threshold does not limit stays infinite, and
        // the flag marks the bound just set as the leading one.
        out.push_back({key, -kInf, threshold, true});
    } else {
        out.push_back({key, threshold, kInf, false});
    }
    return out;
}

// The rule as its record's "splits": the caller's own mapping at the start node.
py::object splits_of(const Rule* rule, py::handle given) {
    // A null rule means no split has been taken yet, so a tree that is a single leaf returns the
    // caller's object itself, not a rebuilt dict.
    return rule ? py::object(tree_constant::walk::rule_dict(*rule)) : py::reinterpret_borrow<py::object>(given);
}

// Depth-first walk, left subtree before right, which fixes the order of the records. The rule
// pointer refers to a local of the calling frame, so it is valid only during the call and must not
// be stored.
void glm_below(py::handle tree, py::object node, const Rule* rule, py::handle given, py::handle lr, py::list& out) {
    py::object feature = qv::item(qv::item(tree, "feature"), node);
    py::object threshold = qv::item(qv::item(tree, "threshold"), node);
    // A feature of -2 marks a leaf; the child entries are read only for other nodes.
    if (qv::equals(feature, py::int_(-2))) {
        py::dict record;
        record["splits"] = splits_of(rule, given);
        // Flattening makes the coefficients one-dimensional whatever shape the table stores per
        // node; lr then scales them, as it does the intercept below.
        record["coef"] = py::reinterpret_borrow<py::object>(lr) * np().attr("ravel")(qv::item(qv::item(tree, "coef"), node));
        record["intercept"] = py::reinterpret_borrow<py::object>(lr) * np().attr("ravel")(qv::item(qv::item(tree, "intercept"), node));
        out.append(record);
        return;
    }
    // Feature 3 becomes "f3". The caller's rule must spell its keys the same way, or narrowed adds
    // a second entry instead of tightening the first.
    const std::string key = "f" + py::str(py::int_(feature)).cast<std::string>();
    const Rule start = rule ? *rule : rule_of(given);
    const double t = py::float_(threshold).cast<double>();
    const Rule left = narrowed(start, key, t, true);
    glm_below(tree, qv::item(qv::item(tree, "children_left"), node), &left, given, lr, out);
    const Rule right = narrowed(start, key, t, false);
    glm_below(tree, qv::item(qv::item(tree, "children_right"), node), &right, given, lr, out);
}

py::object search_nodes_glmtree(qv::Args& a) {
    py::list out;
    glm_below(a["tree"], a["node_id"], nullptr, a["rule"], a["lr"], out);
    return out;
}

// An absent key and a stored None look the same to the callers.
py::object get_or_none(py::handle node, const char* key) {
    return qv::contains(node, key) ? qv::item(node, key) : py::none();
}

// The same walk as glm_below, but over nested dicts, where a child is a node itself and not an
// index into a table.
void lgbm_below(py::handle node, const Rule* rule, py::handle given, std::size_t n_features, py::list& out) {
    py::object feature = get_or_none(node, "split_feature");
    // A node without a split feature is a leaf.
    if (feature.is_none()) {
        py::array_t<double> coef = tree_kernels::zeros(n_features);
        py::object features = get_or_none(node, "leaf_features");
        py::object intercept;
        // A leaf with a linear model takes its intercept from leaf_const, even if its feature list
        // is empty; otherwise leaf_value is the whole prediction and no coefficient is written.
        if (!features.is_none()) {
            py::list coefficients = py::list(qv::item(node, "leaf_coeff"));
            py::list positions = py::list(features);
            for (std::size_t i = 0; i < py::len(positions); ++i) {
                // The write below goes through a raw pointer, so the index must be checked first;
                // a negative one raises and does not count from the end. Coefficients pair with
                // features by position, and a repeated feature keeps its last coefficient.
                const long long at = py::int_(positions[i]).cast<long long>();
                if (at < 0 || at >= static_cast<long long>(n_features))
                    qv::raise(PyExc_IndexError, "leaf feature " + std::to_string(at) + " is outside the " +
                                                    std::to_string(n_features) + " features");
                coef.mutable_data()[at] = py::float_(coefficients[i]).cast<double>();
            }
            // The one-element tuple makes the intercept an array of shape (1,), not a scalar.
            intercept = np().attr("array")(py::make_tuple(qv::item(node, "leaf_const")), "dtype"_a = "float64");
        } else {
            intercept = np().attr("array")(py::make_tuple(qv::item(node, "leaf_value")), "dtype"_a = "float64");
        }
        py::dict record;
        record["splits"] = splits_of(rule, given);
        record["intercept"] = intercept;
        record["coef"] = coef;
        out.append(record);
        return;
    }
    const std::string key = "f" + py::str(py::int_(feature)).cast<std::string>();
    const Rule start = rule ? *rule : rule_of(given);
    const double t = py::float_(qv::item(node, "threshold")).cast<double>();
    const Rule left = narrowed(start, key, t, true);
    lgbm_below(qv::item(node, "left_child"), &left, given, n_features, out);
    const Rule right = narrowed(start, key, t, false);
    lgbm_below(qv::item(node, "right_child"), &right, given, n_features, out);
}

py::object search_nodes_lgbm(qv::Args& a) {
    py::list out;
    lgbm_below(a["tree"], nullptr, a["rule"], a["n_features"].cast<std::size_t>(), out);
    return out;
}

// The result has len(knot_vector) - p - 1 columns: 5 knots with p = 1 give 3. Inputs that are not
// a single column, or fewer than p + 2 knots, raise ValueError.
py::object create_basis(qv::Args& a) {
    return splines::basis(tree_kernels::floats(a["inputs"]), a["p"].cast<std::size_t>(), tree_kernels::floats(a["knot_vector"]));
}

py::object get_params1d(qv::Args& a) {
    // The final false leaves zero-width segments as NaN, for instance when a knot equals minx.
    // Otherwise a segment's line passes through the curve at both ends: values 1 at x = 0 and 3 at
    // x = 1 give slope 2 and constant 3 - 1 * 2 = 1.
    splines::Lines lines = splines::segment_lines(tree_kernels::floats(a["coef"]), py::float_(a["intercept"]).cast<double>(),
                                                  tree_kernels::floats(a["knots"]), py::float_(a["minx"]).cast<double>(),
                                                  py::float_(a["maxx"]).cast<double>(), false);
    return py::make_tuple(lines.slopes, lines.constants);
}

}  // namespace

// The names in the signature strings are the ones the handlers look up in their arguments, so
// rename both together.
QV_MODULE("quorvel.testsuite.interpret.fanova.tree_linear.utils") {
    m.def("search_nodes_glmtree", "tree, node_id, rule, lr", search_nodes_glmtree,
          "The leaf records of a GLM tree's node table below node_id, each leaf's linear model times lr.");
    m.def("search_nodes_lgbm", "tree, rule, lr, n_features", search_nodes_lgbm,
          "The leaf records of one LightGBM tree of the model dump (lr is not applied).");
    m.def("create_basis", "inputs, p, knot_vector", create_basis,
          "method to create b-spline basis\n\ninputs : array-like of shape (n_samples, 1)\np : order of basis\n"
          "knot_vector : the list of knots");
    m.def("get_params1d", "coef, intercept, knots, minx, maxx", get_params1d,
          "The slope and constant of the degree-1 spline on each segment of [minx] + knots + [maxx].");
}

}  // namespace quorvel::testsuite::interpret::fanova::tree_linear::utils
