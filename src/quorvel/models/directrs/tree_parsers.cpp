// The tree parsers of the geometric post-processor: fitted XGBoost, LightGBM
// and CatBoost ensembles read into one library-neutral parsed-tree
// structure, and sample rows routed to the sequential index of the leaf they
// reach in each tree.
#include "prelude.hpp"
#include "native/leaf_routing.hpp"
#include "quorvel/models/directrs/tree_parsers_docs.hpp"
#include "runtime/imports.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <map>
#include <string>
#include <vector>

namespace quorvel::models::directrs::tree_parsers {

namespace {

using qv::contains;
using qv::item;

// Gives the module its registered name at the end of the code and lets get_parser look the parser
// classes up on the module object when it is called.
constexpr qv::ThisModule self_module{"quorvel.models.directrs.tree_parsers"};

using qv::np;

// hasattr where only an AttributeError means "absent"; any other error of
// the lookup propagates.
bool has_attribute(py::handle obj, const char* name) {
    // The lookup runs property getters, so a getter that fails with something other than
    // AttributeError reaches the caller here instead of passing for a missing attribute.
    try {
        py::getattr(obj, name);  // eager: an accessor would look nothing up
        return true;
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_AttributeError)) return false;
        throw;
    }
}

// The library estimator: the model's `estimator` when it has one (the
// system's wrappers), else the model itself. One level only.
py::object unwrapped(py::handle model) {
    // The parse, extract and selection functions take the model as the caller holds it and unwrap
    // it themselves, so a wrapper and its bare estimator lead to the same trees. A wrapper inside
    // a wrapper yields the inner wrapper.
    if (has_attribute(model, "estimator")) return model.attr("estimator");
    return py::reinterpret_borrow<py::object>(model);
}

// mapping.get(key, fallback)
py::object get_or(py::handle mapping, const char* key, py::object fallback) {
    return mapping.attr("get")(key, fallback);
}

// The Python error has to be set before error_already_set is constructed, because that constructor
// takes over the pending exception.
[[noreturn]] void raise_not_implemented() {
    PyErr_SetNone(PyExc_NotImplementedError);
    throw py::error_already_set();
}

// One split on the way to a leaf. The parsers fill the same three keys from different sources:
// CatBoost paths carry a gain of 0.0 and the leaf's own weight as cover, while the other two carry
// the split's own figures.
py::dict path_step(py::object feature, double gain, double cover) {
    py::dict step;
    step["feature"] = feature;
    step["gain"] = gain;
    step["cover"] = cover;
    return step;
}

// The path runs from the root down to the leaf. seq_idx is the leaf's place in its tree, the same
// number that extract_regions returns for rows landing there.
py::dict leaf_record(py::list path, double value, double cover, std::int64_t seq_idx) {
    py::dict leaf;
    leaf["path"] = path;
    leaf["value"] = value;
    leaf["cover"] = cover;
    leaf["seq_idx"] = seq_idx;
    return leaf;
}

// One tree as it is being read: its leaves in sequential order.
struct TreeParts {
    // Keyed by the library's own leaf id, as is id_map; values is indexed by sequential index
    // instead. The three describe the same leaves and grow together only through add.
    py::dict leaves;
    py::dict id_map;
    std::vector<double> values;

    // The order of calls decides the numbering: the first leaf added gets 0, the next 1. Each raw
    // id must be added once per tree, since a repeat would replace its dictionary entries while
    // values still grew, and the leaf count would no longer match.
    void add(py::object raw_id, py::list path, double value, double cover) {
        // Taken before the push below, so the index is the position the value is about to occupy.
        const auto seq = static_cast<std::int64_t>(values.size());
        leaves[raw_id] = leaf_record(path, value, cover, seq);
        id_map[raw_id] = seq;
        values.push_back(value);
    }
};

// The parsed-tree structure, filled tree by tree.
struct Parsed {
    // Four parallel lists: position t in each describes tree t. Routing pairs that position with
    // column t of the library's leaf prediction, so trees must be added in boosting order.
    py::list trees, id_maps, n_leaves, leaf_values;

    void add(const TreeParts& tree) {
        py::dict record;
        record["leaves"] = tree.leaves;
        trees.append(record);
        id_maps.append(tree.id_map);
        n_leaves.append(static_cast<std::int64_t>(tree.values.size()));
        // This constructor copies the values into a new numpy array, so the array outlives the
        // TreeParts it came from.
        leaf_values.append(py::array_t<double>(static_cast<py::ssize_t>(tree.values.size()), tree.values.data()));
    }

    // The dictionary holds the lists themselves, not copies, so a tree added after this call would
    // still show up in the result.
    py::dict result(double bias, py::object n_features) const {
        py::dict out;
        out["trees"] = trees;
        out["bias"] = bias;
        out["n_features"] = n_features;
        out["leaf_id_maps"] = id_maps;
        out["tree_n_leaves"] = n_leaves;
        out["leaf_values"] = leaf_values;
        return out;
    }
};

// ---- routing shared by the parsers -------------------------------------

std::size_t requested_trees(py::handle n_trees) {
    // Goes through Python's int(), so a numpy integer is accepted and 2.7 becomes 2.
    const auto count = py::int_(py::reinterpret_borrow<py::object>(n_trees)).cast<long long>();
    // The sign is checked before the cast to an unsigned size, which would turn -1 into a huge
    // tree count.
    if (count < 0)
        qv::raise(PyExc_ValueError,
                  "n_trees must be 0 or more, got " + std::to_string(count) + "; pass the number of leading trees to route");
    return static_cast<std::size_t>(count);
}

// The library's leaf prediction as a C-ordered int64 matrix, one column per tree.
py::array_t<std::int64_t> leaf_matrix(py::handle prediction) {
    // Leaf ids may arrive as floats; converting them to int64 here lets them be compared with the
    // ids in the parsed maps.
    py::object ids = np().attr("asarray")(prediction, "dtype"_a = np().attr("int64"));
    // A one-dimensional prediction is read as one tree's ids for all rows, so shape (5,) becomes
    // (5, 1).
    if (py::int_(ids.attr("ndim")).cast<int>() == 1) ids = ids.attr("reshape")(-1, 1);
    return py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(ids);
}

// Reads shape[0], so X must expose a shape, as numpy arrays and data frames do.
std::size_t row_count(py::handle X) { return py::int_(item(X.attr("shape"), py::int_(0))).cast<std::size_t>(); }

// Asking for exactly the available number is allowed. Callers run this before indexing by tree, so
// a count that is too large ends in an IndexError and not in a read past the last column.
void check_tree_count(std::size_t n_trees, std::size_t available, const char* where) {
    if (n_trees > available)
        qv::raise(PyExc_IndexError, "n_trees=" + std::to_string(n_trees) + " asks for more trees than the " +
                                        std::to_string(available) + " of " + where +
                                        "; pass at most that many");
}

// Routes rows through raw-id maps (XGBoost node numbers, LightGBM leaf
// indices): one dense table per tree, a single lookup per row and tree.
// An id outside its tree's map is refused, naming tree and id.
py::array_t<std::int64_t> route_by_maps(py::handle prediction, py::handle id_maps, std::size_t n_trees,
                                        std::size_t rows) {
    // Held in a local for the whole call, because the routing step below works on a bare pointer
    // into this array.
    py::array_t<std::int64_t> ids = leaf_matrix(prediction);
    py::array_t<std::int64_t> out({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(n_trees)});
    std::fill(out.mutable_data(), out.mutable_data() + rows * n_trees, 0);
    // An empty request returns an array of shape (0, n_trees) or (rows, 0) before any check on
    // trees or columns, so n_trees is not compared with the model when X has no rows.
    if (rows == 0 || n_trees == 0) return out;
    check_tree_count(n_trees, py::len(id_maps), "the parsed model");
    const auto id_cols = static_cast<std::size_t>(ids.shape(1));
    // The parsed model and the prediction are checked separately, since the loop below indexes the
    // maps and the routing indexes the columns.
    check_tree_count(n_trees, id_cols, "the library's leaf prediction");
    if (static_cast<std::size_t>(ids.shape(0)) != rows)
        qv::raise(PyExc_ValueError, "the leaf prediction has " + std::to_string(ids.shape(0)) + " rows for " +
                                        std::to_string(rows) + " rows of X");

    std::vector<qv::native::LeafTable> tables;
    // Only the leading n_trees maps are turned into tables; the remaining columns of the
    // prediction are passed over. With a map {1: 0, 3: 1, 4: 2}, raw is [1, 3, 4] and seq is [0,
    // 1, 2], so a row reported in node 3 comes out as 1.
    for (std::size_t t = 0; t < n_trees; ++t) {
        py::dict map = py::reinterpret_borrow<py::dict>(item(id_maps, py::int_(t)));
        std::vector<std::int64_t> raw, seq;
        for (auto [id, index] : map) {
            raw.push_back(py::int_(py::reinterpret_borrow<py::object>(id)).cast<std::int64_t>());
            seq.push_back(py::int_(py::reinterpret_borrow<py::object>(index)).cast<std::int64_t>());
        }
        tables.push_back(qv::native::leaf_table(raw, seq));
    }
    qv::native::RoutingFault fault;
    {
        // No Python object may be touched in this scope. The tables are plain C++ data and the
        // arrays are reached through pointers taken from arrays this function keeps alive, which
        // is what permits releasing the lock.
        py::gil_scoped_release released;
        fault = qv::native::route_leaves(ids.data(), rows, id_cols, tables, n_trees, out.mutable_data(), 0);
    }
    // The fault is carried out of the scope above and raised here, because raising a Python error
    // needs the interpreter lock held again.
    if (fault.found)
        qv::raise(PyExc_ValueError, "tree " + std::to_string(fault.tree) + " reported leaf id " +
                                        std::to_string(fault.id) + " (row " + std::to_string(fault.row) +
                                        "), which is not a leaf of that tree in the parsed model; route with the "
                                        "model that was parsed");
    return out;
}

// XGBoost accepts any width silently: the columns are counted first.
void check_width(py::handle X, py::handle n_features) {
    // The shape is read from X as passed, before any conversion, so X needs a shape attribute; a
    // plain list fails at this lookup.
    py::object shape = X.attr("shape");
    if (py::len(shape) != 2)
        qv::raise(PyExc_ValueError, "X must be two-dimensional (rows x features), got shape " +
                                        py::str(shape).cast<std::string>());
    if (!qv::equals(item(shape, py::int_(1)), n_features))
        qv::raise(PyExc_ValueError, "X has " + py::str(item(shape, py::int_(1))).cast<std::string>() +
                                        " columns but the model was fitted on " +
                                        py::str(n_features).cast<std::string>() +
                                        " features; pass the columns the model was fitted on");
}

// ---- base class ----------------------------------------------------------

py::object parse(qv::Args& a) {
    // The first successful parse is kept on the parser object, and later calls return that same
    // dictionary without reading their model argument, so a parser belongs to one model. If
    // _parse_impl raises, the cache stays None and the next call tries again. The call goes
    // through the Python attribute, which is how a subclass's own _parse_impl is reached.
    py::object self = a.self();
    if (self.attr("_cached_parsed").is_none()) self.attr("_cached_parsed") = self.attr("_parse_impl")(a["model"]);
    return self.attr("_cached_parsed");
}

py::object define_base(qv::Module& m) {
    auto cls = m.cls("BaseTreeParser", py::tuple(), kBaseDoc);
    // parse reads this attribute before anything else sets it, so a subclass with its own __init__
    // must call this one.
    cls.method("__init__", "self", [](qv::Args& a) { a.self().attr("_cached_parsed") = py::none(); });
    cls.method("parse", "self, model", parse, kParseDoc);
    cls.method("_parse_impl", "self, model", [](qv::Args&) -> py::object { raise_not_implemented(); },
               "Read the model's trees into the parsed-tree structure (each parser's own).");
    cls.method("extract_regions", "self, model, X, n_trees",
               [](qv::Args&) -> py::object { raise_not_implemented(); }, kExtractDoc);
    return cls.build(m);
}

// ---- XGBoost -------------------------------------------------------------

// The configured base score: "learner" / "learner_model_param" /
// "base_score" of the saved configuration, brackets stripped ("[5E-1]").
double configured_base_score(py::handle booster) {
    // Each level that is absent falls back to an empty mapping, and a missing score to 0.5. The
    // result is in the form the configuration stores it; margin_constant decides whether it can
    // serve as the bias.
    py::object config = qv::import("json").attr("loads")(booster.attr("save_config")());
    py::object learner = get_or(config, "learner", py::dict());
    py::object param = get_or(learner, "learner_model_param", py::dict());
    py::object text = py::str(get_or(param, "base_score", py::str("0.5"))).attr("strip")("[]");
    return qv::as_float(text).cast<double>();
}

// For a leaf, value is the leaf's output and feature, yes and no stay unset. For a split, value
// merely repeats gain and is not read.
struct XgbNode {
    bool is_leaf = false;
    py::object feature;
    double value = 0, gain = 0, cover = 0;
    std::optional<long long> yes, no;
};

// The node table's columns, read once.
struct XgbFrame {
    // All columns have one entry per node of the whole ensemble, and index r means the same table
    // row in each of them.
    std::vector<long long> tree, node;
    py::list feature, yes, no, yes_missing, no_missing;
    std::vector<double> gain, cover;
};

// Converting each column to a list once avoids a pandas lookup per node later.
XgbFrame read_frame(py::handle booster) {
    py::object frame = booster.attr("trees_to_dataframe")();
    auto column = [&](const char* name) { return frame[py::str(name)]; };
    XgbFrame f;
    f.tree = column("Tree").attr("tolist")().cast<std::vector<long long>>();
    f.node = column("Node").attr("tolist")().cast<std::vector<long long>>();
    f.feature = column("Feature").attr("tolist")();
    f.yes = column("Yes").attr("tolist")();
    f.no = column("No").attr("tolist")();
    // Leaves have no children, so their Yes and No cells are missing values. The flags are taken
    // from pandas because the text of a missing value could not be parsed as a node number.
    f.yes_missing = column("Yes").attr("isna")().attr("tolist")();
    f.no_missing = column("No").attr("isna")().attr("tolist")();
    // XGBoost's node table puts a leaf's output value in the Gain column, which is why no separate
    // value column is read.
    f.gain = column("Gain").attr("astype")("float64").attr("tolist")().cast<std::vector<double>>();
    f.cover = column("Cover").attr("astype")("float64").attr("tolist")().cast<std::vector<double>>();
    return f;
}

// The split's column: its position among the booster's feature names when
// the booster has names (a model fitted on a data frame), else the number
// after the leading "f" ("f12" gives 12), or the value itself when it is
// not text of that form.
py::object feature_index(py::handle feature, py::handle names, long long tree) {
    // With names present, only they are consulted: a column named "f3" standing first gives 0, not
    // 3. A feature that matches none of them raises an error.
    if (!names.is_none()) {
        std::size_t position = 0;
        for (py::handle name : names) {
            if (qv::equals(name, feature)) return py::int_(position);
            ++position;
        }
        qv::raise(PyExc_ValueError, "tree " + std::to_string(tree) + " splits on " +
                                        py::repr(feature).cast<std::string>() +
                                        ", which is not among the booster's feature_names");
    }
    if (py::isinstance<py::str>(feature)) {
        std::string text = feature.cast<std::string>();
        // Text left after the "f" must be a whole number, otherwise Python's int() raises
        // ValueError.
        if (!text.empty() && text[0] == 'f') return py::int_(py::str(text.substr(1)));
        return py::int_(py::str(text));
    }
    return py::int_(py::reinterpret_borrow<py::object>(feature));
}

// "3-7" gives node 7: the number after the last hyphen.
std::optional<long long> child_node(py::handle value, py::handle missing) {
    if (qv::truthy(missing)) return std::nullopt;
    std::string text = py::str(value).cast<std::string>();
    // Text without a hyphen also works: rfind returns npos, adding 1 wraps to 0, and the whole
    // text is parsed.
    return py::int_(py::str(text.substr(text.rfind('-') + 1))).cast<long long>();
}

// Turns the table rows of one tree into nodes keyed by node number. Children are stored as numbers
// and not links, so the rows may come in any order; xgb_tree connects them afterwards.
std::map<long long, XgbNode> node_table(const XgbFrame& f, const std::vector<std::size_t>& rows, py::handle names) {
    std::map<long long, XgbNode> nodes;
    for (std::size_t r : rows) {
        XgbNode n;
        py::object feature = f.feature[r];
        n.is_leaf = qv::equals(feature, "Leaf");
        // Both fields take the same cell, since its meaning depends on whether the row is a leaf;
        // xgb_tree reads value for leaves and gain for splits.
        n.value = n.gain = f.gain[r];
        n.cover = f.cover[r];
        if (!n.is_leaf) {
            n.feature = feature_index(feature, names, f.tree[r]);
            n.yes = child_node(f.yes[r], f.yes_missing[r]);
            n.no = child_node(f.no[r], f.no_missing[r]);
        }
        nodes[f.node[r]] = n;
    }
    return nodes;
}

// Leaves in ascending node number, each path root first.
TreeParts xgb_tree(const std::map<long long, XgbNode>& nodes) {
    // The table names children only, so this first pass inverts the links. The root is nobody's
    // child and has no entry, which is what ends the climb below.
    std::map<long long, long long> parent;
    for (const auto& [number, n] : nodes) {
        if (n.is_leaf) continue;
        if (n.yes) parent[*n.yes] = number;
        if (n.no) parent[*n.no] = number;
    }
    TreeParts tree;
    for (const auto& [number, n] : nodes) {
        if (!n.is_leaf) continue;
        std::vector<py::dict> steps;
        // Starts at the leaf's parent and climbs to the root, so steps fills with the deepest
        // split first; for leaf 3 above it holds split 2, then split 0. The reverse loop
        // afterwards puts the root first.
        for (auto up = parent.find(number); up != parent.end(); up = parent.find(up->second)) {
            // at cannot miss here, because the numbers stored in parent are keys of nodes.
            const XgbNode& split = nodes.at(up->second);
            steps.push_back(path_step(split.feature, split.gain, split.cover));
        }
        py::list path;
        for (auto s = steps.rbegin(); s != steps.rend(); ++s) path.append(*s);
        tree.add(py::int_(number), path, n.value, n.cover);
    }
    return tree;
}

// Feature names the booster routes by, for rows that carry none (arrays).
py::object dmatrix_of(py::handle X, py::handle booster) {
    // Imported at call time, so the module loads without xgboost and needs it only for an XGBoost
    // model.
    py::object DMatrix = qv::import_from("xgboost", "DMatrix");
    py::object names = booster.attr("feature_names");
    // A data frame brings its own column names and is passed as it is. A bare array given to a
    // booster with names needs them attached, since XGBoost compares feature names when
    // predicting.
    if (names.is_none() || has_attribute(X, "columns")) return DMatrix(X);
    return DMatrix(X, "feature_names"_a = names);
}

// The margin constant: the booster's raw margin of one row of zeros minus
// the leaf values that row reaches. XGBoost stores its base score in output
// space (a probability under a logistic objective), while the parsed
// structure's consumers add "bias" to summed leaf values; the configured
// value is kept where both agree to float32 rounding (identity links).
double margin_constant(py::handle booster, py::handle n_features, double configured, const Parsed& parsed) {
    // Any row would do, since the constant is the same for every input; the zeros only have to
    // match the fitted width.
    py::object probe = np().attr("zeros")(py::make_tuple(1, n_features));
    py::object dm = dmatrix_of(probe, booster);
    const double margin =
        np().attr("asarray")(booster.attr("predict")(dm, "output_margin"_a = true), "dtype"_a = "float64")
            .attr("ravel")()[py::int_(0)]
            .cast<double>();
    py::array_t<std::int64_t> leaves = leaf_matrix(booster.attr("predict")(dm, "pred_leaf"_a = true));
    // size adds up absolute values, so that leaves cancelling each other in summed still widen the
    // tolerance by the rounding their magnitudes can cause.
    double summed = 0, size = std::abs(margin);
    const std::size_t trees = std::min<std::size_t>(static_cast<std::size_t>(leaves.shape(1)), py::len(parsed.trees));
    for (std::size_t t = 0; t < trees; ++t) {
        py::object record = parsed.trees[t];
        // The predicted leaf is a raw XGBoost node number, which is how the leaves dictionary is
        // keyed, so no id map is needed.
        py::object leaf = item(item(record, "leaves"), py::int_(leaves.at(0, static_cast<py::ssize_t>(t))));
        const double value = item(leaf, "value").cast<double>();
        summed += value;
        size += std::abs(value);
    }
    const double constant = margin - summed;
    // Scales with the numbers involved: margin 0.8, leaves summing to 0.3 and a configured 0.5
    // give 4 * 1.19e-7 * 2.6, about 1.2e-6. The 1 keeps the tolerance above zero when everything
    // else is zero.
    const double tolerance = 4 * FLT_EPSILON * (1 + size + std::abs(configured));
    return std::abs(constant - configured) <= tolerance ? configured : constant;
}

py::object xgb_parse_impl(qv::Args& a) {
    py::object estimator = unwrapped(a["model"]);
    py::object booster = estimator.attr("get_booster")();
    const double configured = configured_base_score(booster);
    py::object n_features = estimator.attr("n_features_in_");
    const XgbFrame frame = read_frame(booster);
    py::object names = booster.attr("feature_names");

    // An ordered map, so trees are added by ascending tree number and line up with the columns of
    // the leaf prediction, whatever the order of the table's rows.
    std::map<long long, std::vector<std::size_t>> rows_of_tree;
    for (std::size_t r = 0; r < frame.tree.size(); ++r) rows_of_tree[frame.tree[r]].push_back(r);
    Parsed parsed;
    for (const auto& [tree, rows] : rows_of_tree) parsed.add(xgb_tree(node_table(frame, rows, names)));
    // The constant is computed last because it looks up leaf values in the trees added just above.
    return parsed.result(margin_constant(booster, n_features, configured, parsed), n_features);
}

py::object xgb_extract_regions(qv::Args& a) {
    py::object model = a["model"], X = a["X"];
    const std::size_t n_trees = requested_trees(a["n_trees"]);
    // Comes before the prediction because the width check and the routing both need the parsed
    // structure; after the first call it is served from the cache.
    py::object parsed = a.self().attr("parse")(model);
    check_width(X, item(parsed, "n_features"));
    py::object booster = unwrapped(model).attr("get_booster")();
    // Predicts with every tree of the booster, even when n_trees is smaller; route_by_maps then
    // uses the leading columns only.
    py::object leaves = booster.attr("predict")(dmatrix_of(X, booster), "pred_leaf"_a = true);
    return route_by_maps(leaves, item(parsed, "leaf_id_maps"), n_trees, row_count(X));
}

// ---- LightGBM ------------------------------------------------------------

// Depth first, left subtree before right; one step record per split, shared
// by the paths of every leaf below it, each leaf with a list of its own.
void lgbm_walk(py::handle node, const py::list& path, TreeParts& tree) {
    if (contains(node, "leaf_index")) {
        const double value = qv::as_float(item(node, "leaf_value")).cast<double>();
        const double cover = qv::as_float(get_or(node, "leaf_count", py::int_(1))).cast<double>();
        // A row count missing from the dump gives a cover of 1, as it does for splits. The copied
        // path keeps later changes to one leaf's list away from the others.
        tree.add(item(node, "leaf_index"), py::list(path.attr("copy")()), value, cover);
        return;
    }
    // This one dictionary ends up in the paths of all leaves below the split, so editing a step
    // through one leaf changes it for the others.
    py::dict step = path_step(item(node, "split_feature"), qv::as_float(get_or(node, "split_gain", py::float_(0.0))).cast<double>(),
                              qv::as_float(get_or(node, "internal_count", py::int_(1))).cast<double>());
    py::object left = item(node, "left_child"), right = item(node, "right_child");
    for (py::handle child : {left, right}) {
        // Each child extends a copy; appending to path itself would leave this split in the list
        // twice by the time the right subtree is walked.
        py::list extended(path.attr("copy")());
        extended.append(step);
        lgbm_walk(child, extended, tree);
    }
}

py::object lgbm_parse_impl(qv::Args& a) {
    py::object dump = unwrapped(a["model"]).attr("booster_").attr("dump_model")();
    // The dump gives the highest zero-based column index, so 9 means 10 features.
    py::object n_features = get_or(dump, "max_feature_idx", py::int_(0)) + py::int_(1);
    Parsed parsed;
    for (py::handle entry : item(dump, "tree_info")) {
        py::object root = item(entry, "tree_structure");
        TreeParts tree;
        lgbm_walk(root, py::list(), tree);
        parsed.add(tree);
    }
    return parsed.result(0.0, n_features);
}

// LightGBM's predict reports leaf_index values, the keys lgbm_walk stored, so the maps translate
// them straight into walk order.
py::object lgbm_extract_regions(qv::Args& a) {
    py::object model = a["model"], X = a["X"];
    const std::size_t n_trees = requested_trees(a["n_trees"]);
    py::object parsed = a.self().attr("parse")(model);
    check_width(X, item(parsed, "n_features"));
    py::object leaves = unwrapped(model).attr("predict")(X, "pred_leaf"_a = true);
    return route_by_maps(leaves, item(parsed, "leaf_id_maps"), n_trees, row_count(X));
}

// ---- CatBoost ------------------------------------------------------------

// The model's JSON document, through a temporary file that is removed on
// every path; an error of writing or reading propagates after the removal.
py::object catboost_document(py::handle estimator) {
    // delete=False keeps the file on disk once the handle is closed, and closing it first lets
    // CatBoost open the same path by name on Windows too. Removal is therefore up to this
    // function.
    py::object handle = qv::import("tempfile").attr("NamedTemporaryFile")("suffix"_a = ".json", "mode"_a = "w",
                                                                          "delete"_a = false);
    py::object path = handle.attr("name");
    handle.attr("close")();
    auto remove = [&] { qv::import("os").attr("remove")(path); };
    py::object document;
    try {
        estimator.attr("save_model")(path, "format"_a = "json");
        py::object text = qv::import("pathlib").attr("Path")(path).attr("read_text")();
        document = qv::import("json").attr("loads")(text);
    } catch (py::error_already_set& e) {
        try {
            remove();
        } catch (py::error_already_set& ignored) {
            // the file may never have been written; the first error is the one to report
        }
        // Rethrows the saving or reading error, since the inner handler has already finished by
        // this point.
        throw;
    }
    remove();
    return document;
}

// The bias is the second entry, either a number or a list whose first element is taken: [1, 0.25]
// and [1, [0.25]] both give 0.25. Without the key it is 0.0.
double catboost_bias(py::handle document) {
    py::object scale_and_bias = get_or(document, "scale_and_bias", py::none());
    if (scale_and_bias.is_none()) return 0.0;
    py::object second = item(scale_and_bias, py::int_(1));
    if (py::isinstance<py::list>(second)) return qv::as_float(item(second, py::int_(0))).cast<double>();
    return qv::as_float(second).cast<double>();
}

// Only float splits are read: a split of another kind (one-hot or counter
// statistics of categorical columns) names no input column and is refused.
void check_float_split(py::handle split, std::size_t tree) {
    py::object kind = get_or(split, "split_type", py::none());
    // A split with no type recorded is read as a float split.
    if (kind.is_none() || qv::equals(kind, "FloatFeature")) return;
    qv::raise(PyExc_ValueError, "tree " + std::to_string(tree) + " has a split of type " +
                                    py::str(kind).cast<std::string>() +
                                    "; only float-feature splits are supported: encode categorical columns "
                                    "numerically before fitting the model");
}

// Leaf values thinned to one per leaf when the list is longer than 2^depth.
py::list thinned(py::list values, std::size_t n_leaves) {
    if (py::len(values) <= n_leaves) return values;
    // Keeps the first value of each equal group: 12 values for 4 leaves give a stride of 3 and the
    // entries 0, 3, 6 and 9. The early return above ensures a stride of at least 1, so the loop
    // advances.
    const std::size_t stride = py::len(values) / n_leaves;
    py::list out;
    for (std::size_t k = 0; k < py::len(values); k += stride) out.append(values[k]);
    return out;
}

// An oblivious tree asks the same question at every node of a level, so all leaves share one
// feature sequence and the tree is full: 2 splits give 4 leaves, and none gives a single leaf with
// an empty path.
TreeParts catboost_tree(py::handle tree_in, py::handle feature_map, std::size_t tree_number) {
    py::list splits(get_or(tree_in, "splits", py::list()));
    py::list weights(get_or(tree_in, "leaf_weights", py::list()));
    const std::size_t depth = py::len(splits);
    const std::size_t n_leaves = std::size_t{1} << depth;
    py::list values = thinned(py::list(get_or(tree_in, "leaf_values", py::list())), n_leaves);
    std::vector<py::object> features;
    for (py::handle split : splits) {
        check_float_split(split, tree_number);
        py::object position = get_or(split, "float_feature_index", py::int_(0));
        // Splits name a position among the float features; the map turns it into the column of X,
        // and a position it lacks is used unchanged.
        features.push_back(feature_map.attr("get")(position, position));
    }
    TreeParts tree;
    for (std::size_t leaf = 0; leaf < n_leaves; ++leaf) {
        // Short or absent lists are padded, with weight 1.0 and value 0.0, so the tree still has
        // its 2^depth leaves.
        const double cover = leaf < py::len(weights) ? qv::as_float(weights[leaf]).cast<double>() : 1.0;
        const double value = leaf < py::len(values) ? qv::as_float(values[leaf]).cast<double>() : 0.0;
        py::list path;
        for (const py::object& feature : features) path.append(path_step(feature, 0.0, cover));
        // Leaves are added in index order, so the raw id equals the sequential index.
        // catboost_extract_regions depends on this when it returns library indices untranslated.
        tree.add(py::int_(leaf), path, value, cover);
    }
    return tree;
}

py::object catboost_parse_impl(qv::Args& a) {
    py::object estimator = unwrapped(a["model"]);
    py::object document = catboost_document(estimator);
    const double bias = catboost_bias(document);
    py::list float_features(get_or(get_or(document, "features_info", py::dict()), "float_features", py::list()));
    py::object n_features = py::int_(py::len(float_features));
    // When the document lists no float features, the estimator's own count is used, or 0 if it has
    // none.
    if (py::len(float_features) == 0)
        n_features = has_attribute(estimator, "feature_count_") ? estimator.attr("feature_count_") : py::int_(0);
    py::dict feature_map;
    // The position in the float list and the column in X can differ: if column 0 is not a float
    // feature, position 0 may map to column 1.
    for (std::size_t i = 0; i < py::len(float_features); ++i)
        feature_map[py::int_(i)] = get_or(float_features[i], "flat_feature_index", py::int_(i));
    Parsed parsed;
    std::size_t number = 0;
    for (py::handle tree_in : get_or(document, "oblivious_trees", py::list()))
        parsed.add(catboost_tree(tree_in, feature_map, number++));
    return parsed.result(bias, n_features);
}

// The library's leaf index is the sequential index: columns are copied.
py::object catboost_extract_regions(qv::Args& a) {
    // Unlike the other two parsers, this one never calls parse, so extraction neither needs nor
    // fills the cache.
    const std::size_t n_trees = requested_trees(a["n_trees"]);
    py::object X = a["X"];
    py::array_t<std::int64_t> ids = leaf_matrix(unwrapped(a["model"]).attr("calc_leaf_indexes")(X));
    const std::size_t rows = row_count(X);
    py::array_t<std::int64_t> out({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(n_trees)});
    std::fill(out.mutable_data(), out.mutable_data() + rows * n_trees, 0);
    if (rows == 0 || n_trees == 0) return out;
    // Bounds the copy below, whose unchecked accessors do no range checks of their own.
    check_tree_count(n_trees, static_cast<std::size_t>(ids.shape(1)), "the model's leaf indices");
    auto source = ids.unchecked<2>();
    auto target = out.mutable_unchecked<2>();
    for (py::ssize_t i = 0; i < static_cast<py::ssize_t>(rows); ++i)
        for (py::ssize_t t = 0; t < static_cast<py::ssize_t>(n_trees); ++t) target(i, t) = source(i, t);
    return out;
}

// ---- selection -----------------------------------------------------------

py::object get_parser(qv::Args& a) {
    py::object estimator = unwrapped(a["model"]);
    py::module_ here = self_module();
    // Models are recognised by the attributes they offer, so no boosting library is imported to
    // choose a parser. Each call returns a new parser with an empty cache, to be used with the
    // model it was chosen for.
    if (has_attribute(estimator, "get_booster")) return here.attr("XGBTreeParser")();
    if (has_attribute(estimator, "booster_")) return here.attr("LGBMTreeParser")();
    if (has_attribute(estimator, "calc_leaf_indexes")) return here.attr("CatBoostTreeParser")();
    qv::raise(PyExc_ValueError, "Unsupported model type: " + py::str(py::type::handle_of(estimator)).cast<std::string>() +
                                    ". DirectRS supports XGBoost, LightGBM, and CatBoost.");
}

// The subclass inherits __init__ and parse from the base and replaces the two methods that raise
// NotImplementedError there, so the inherited parse caches whatever parse_impl returns.
template <class Parse, class Extract>
void define_parser(qv::Module& m, const char* name, py::object base, const char* doc, Parse parse_impl,
                   Extract extract) {
    auto cls = m.cls(name, py::make_tuple(base), doc);
    cls.method("_parse_impl", "self, model", parse_impl, "Read the model's trees into the parsed-tree structure.");
    cls.method("extract_regions", "self, model, X, n_trees", extract, kExtractDoc);
    cls.build(m);
}

}  // namespace

QV_MODULE(self_module.name) {
    m.doc(kModuleDoc);
    // The base class must be built first, as the three parsers take it as their Python base. Their
    // names must match the ones get_parser looks up on the module.
    py::object base = define_base(m);
    define_parser(m, "XGBTreeParser", base, kXgbDoc, xgb_parse_impl, xgb_extract_regions);
    define_parser(m, "LGBMTreeParser", base, kLgbmDoc, lgbm_parse_impl, lgbm_extract_regions);
    define_parser(m, "CatBoostTreeParser", base, kCatBoostDoc, catboost_parse_impl, catboost_extract_regions);
    m.def("_get_parser", "model", get_parser, kGetParserDoc);
}

}  // namespace quorvel::models::directrs::tree_parsers
