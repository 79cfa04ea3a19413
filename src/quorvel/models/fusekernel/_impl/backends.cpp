// quorvel.models.fusekernel._impl.backends: the tree back ends behind one
// contract (fit, leaf-id matrix, parsed forest), the parsed-forest record,
// the registry of back ends with its factory and default parameters, and the
// XGBoost, LightGBM and CatBoost back ends. Each back end imports its library
// when it is built.
#include "prelude.hpp"

#include "xgb_defaults.hpp"
#include "runtime/imports.hpp"

#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorvel::models::fusekernel::_impl::backends {

namespace {

constexpr const char* kModule = "quorvel.models.fusekernel._impl.backends";
constexpr qv::ThisModule self_module{kModule};

using qv::np;

// A builder-made class turned into a dataclass: `fields` are (name,
// annotation) pairs; the generated __init__, __repr__ and __eq__ follow
// their order, and the class is importable by its qualified name.
py::object record_class(qv::Module& m, const char* name, const std::vector<std::pair<const char*, const char*>>& fields,
                        const char* doc) {
    py::dict annotations;
    for (const auto& [field, annotation] : fields) annotations[field] = annotation;
    py::object cls = m.cls(name, py::tuple(), doc).attr("__annotations__", annotations).build();
    cls = qv::import("dataclasses").attr("dataclass")(cls);
    m.set(name, cls);
    return cls;
}

[[noreturn]] void not_implemented() {
    PyErr_SetNone(PyExc_NotImplementedError);
    throw py::error_already_set();
}

// XGBoost and CatBoost take rows of any width without a word (CatBoost reads
// the leading columns of a wider matrix); a leaf id of the wrong columns
// would be silently wrong, so every back end checks the width first. An
// unfitted estimator is left to the library's own error.
void check_width(py::handle model, py::handle X) {
    py::object shape = np().attr("shape")(X);
    if (py::len(shape) != 2) return;  // the library's own error explains other shapes
    if (!py::hasattr(model, "n_features_in_")) return;
    py::object fitted = model.attr("n_features_in_");
    if (fitted.is_none()) return;
    py::object given = qv::item(shape, py::int_(1));
    if (!qv::equals(fitted, given))
        qv::raise(PyExc_ValueError, "X has " + py::str(given).cast<std::string>() +
                                        " columns but the back end was fitted on " +
                                        py::str(fitted).cast<std::string>() +
                                        "; pass rows with the fitted columns in their fitted order");
}

// ---------------------------------------------------------------- GBDTBackend

void define_base(qv::Module& m) {
    m.cls("GBDTBackend", py::tuple(),
          "Contract of a tree back end: fit, apply (the (n, T) leaf-id matrix), parse_forest,\n"
          "predict and n_trees.")
        .attr("name", py::str("base"))
        .method("fit", "self, X, y", [](qv::Args&) -> py::object { not_implemented(); })
        .method("apply", "self, X", [](qv::Args&) -> py::object { not_implemented(); },
                "(n, T) integer leaf-id matrix (native, exact).")
        .method("parse_forest", "self", [](qv::Args&) -> py::object { not_implemented(); })
        .method("predict", "self, X", [](qv::Args& a) { return a.self().attr("model").attr("predict")(a["X"]); },
                "The wrapped estimator's own prediction.")
        .property("n_trees", [](qv::Args& a) { return a.self().attr("_n_trees"); })  // set by the last fit
        .build(m);
}

// ---------------------------------------------------------------- parsed-forest lists

// The six lists every back end's walk fills, with its leaf and split
// counters; all trees of a forest share them.
struct ForestLists {
    py::list split_feat, split_thr, L_rows, L_cols, R_rows, R_cols;
    long long leaves = 0;
    long long splits = 0;

    // A new split testing `feature` at `threshold`; returns its index.
    long long add_split(py::object feature, double threshold) {
        split_feat.append(std::move(feature));
        split_thr.append(py::float_(threshold));
        return splits++;
    }

    // The next leaf, below the decisions of `path` (root first); returns its index.
    template <class Path>
    long long add_leaf(const Path& path) {
        const long long leaf = leaves++;
        for (const auto& [split, left] : path) {
            (left ? L_rows : R_rows).append(leaf);
            (left ? L_cols : R_cols).append(split);
        }
        return leaf;
    }

    py::object record(std::size_t trees) const {
        return self_module().attr("ParsedForest")(split_feat, split_thr, L_rows, L_cols, R_rows, R_cols,
                                                  py::int_(trees), py::int_(leaves));
    }
};

using Path = std::vector<std::pair<long long, bool>>;  // (split index, left side)

// The leaf-id matrix of the rows of X as (rows, trees) 64-bit integers,
// whatever the library returned: XGBoost and LightGBM hand back a flat array
// for a forest of one tree and for zero rows. `trees` -1 takes the count
// from the array (rows > 0, as in fit).
py::object leaf_ids(py::handle native, py::handle X, py::handle trees) {
    py::object rows = qv::item(np().attr("shape")(X), py::int_(0));
    py::object ids = np().attr("asarray")(native).attr("astype")(np().attr("int64"));
    return ids.attr("reshape")(rows, trees);
}

// The tree count recorded by fit, for apply's reshape; -1 before any fit
// (the library's own error then comes first).
py::object fitted_trees(py::handle backend) { return py::getattr(backend, "_n_trees", py::int_(-1)); }

// Column count of a leaf-id matrix, as the back end's tree count.
py::object column_count(py::handle leaves) { return py::int_(qv::item(np().attr("shape")(leaves), py::int_(1))); }

// ---------------------------------------------------------------- XGBoost forest walk

struct XgbNode {
    bool leaf = false;
    py::object feature;  // the tested feature's name
    double split = 0.0;
    std::string yes, no;
};

using NodeMap = std::unordered_map<std::string, XgbNode>;

// Index of a tested feature: its position among the booster's feature names
// when it has any (a model fitted on a named frame), else the number after
// XGBoost's own "f" prefix (f0, f1, ...).
py::object feature_index(py::handle name, py::handle names) {
    if (!names.is_none()) return names.attr("index")(name);
    return py::int_(py::str(name).attr("__getitem__")(py::slice(1, PY_SSIZE_T_MAX, 1)));
}

const XgbNode& node_at(const NodeMap& nodes, const std::string& id) {
    auto it = nodes.find(id);
    if (it == nodes.end()) {
        PyErr_SetObject(PyExc_KeyError, py::str(id).ptr());
        throw py::error_already_set();
    }
    return it->second;
}

// Pre-order walk: a node's split before its "Yes" (left) subtree, before
// its "No" (right) subtree; a leaf writes its path decisions root first.
void walk(const NodeMap& nodes, const std::string& id, const Path& path, py::handle names, ForestLists& out) {
    const XgbNode& node = node_at(nodes, id);
    if (node.leaf) {
        out.add_leaf(path);
        return;
    }
    const long long split = out.add_split(feature_index(node.feature, names), node.split);
    Path left = path, right = path;
    left.emplace_back(split, true);
    right.emplace_back(split, false);
    walk(nodes, node.yes, left, names, out);
    walk(nodes, node.no, right, names, out);
}

// The tree table's rows grouped by tree number, ascending.
std::map<long long, NodeMap> tree_nodes(py::handle table) {
    auto column = [&](const char* name) { return py::list(qv::item(table, name).attr("tolist")()); };
    py::list tree = column("Tree"), id = column("ID"), feature = column("Feature"), split = column("Split"),
             yes = column("Yes"), no = column("No");
    std::map<long long, NodeMap> trees;
    for (std::size_t r = 0; r < py::len(tree); ++r) {
        XgbNode node;
        node.feature = feature[r];
        node.leaf = qv::equals(node.feature, "Leaf");
        if (!node.leaf) {
            node.split = qv::as_float(split[r]).cast<double>();
            node.yes = py::str(yes[r]).cast<std::string>();
            node.no = py::str(no[r]).cast<std::string>();
        }
        trees[py::int_(tree[r]).cast<long long>()][py::str(id[r]).cast<std::string>()] = std::move(node);
    }
    return trees;
}

py::object xgb_parse_forest(qv::Args& a) {
    py::object booster = a.self().attr("model").attr("get_booster")();
    py::object names = py::getattr(booster, "feature_names", py::none());
    const std::map<long long, NodeMap> trees = tree_nodes(booster.attr("trees_to_dataframe")());
    ForestLists out;
    for (const auto& [number, nodes] : trees) walk(nodes, std::to_string(number) + "-0", {}, names, out);
    return out.record(trees.size());
}

// ---------------------------------------------------------------- the library back ends

// What sets one library's back end apart: its class, registry name,
// defaults and docstring; the library module with its classifier and
// regressor; a setting made False unless the parameters give it (or
// nullptr); the library's own per-tree leaf numbers of rows X; and its
// forest parser.
struct Library {
    const char* cls;
    const char* name;
    py::dict (*defaults)();
    const char* doc;
    const char* module;
    const char* classifier;
    const char* regressor;
    const char* off_unless_given;
    py::object (*raw_leaves)(py::handle model, py::handle X);
    py::object (*parse_forest)(qv::Args& a);
    const char* parse_doc;
};

// The library's estimator built with the given parameters.
void init_library_backend(qv::Args& a, const Library& lib) {
    py::dict params = lib.off_unless_given ? qv::dict_copy(a["params"]) : py::dict(a["params"]);
    if (lib.off_unless_given && !params.contains(lib.off_unless_given)) params[lib.off_unless_given] = false;
    py::object cls = qv::import_from(lib.module, qv::truthy(a["classification"]) ? lib.classifier : lib.regressor);
    a.self().attr("model") = cls(**params);
}

// Fits the estimator on (X, y) and records its tree count, the width of
// its leaf-id matrix on X.
py::object fit_library_backend(qv::Args& a, const Library& lib) {
    py::object self = a.self();
    py::object model = self.attr("model");
    model.attr("fit")(a["X"], a["y"]);
    self.attr("_n_trees") = column_count(leaf_ids(lib.raw_leaves(model, a["X"]), a["X"], py::int_(-1)));
    return self;
}

// Zero rows of a fitted back end give a (0, trees) matrix without asking
// the library (LightGBM 4.7's leaf prediction of no rows divides by zero).
py::object apply_library_backend(qv::Args& a, const Library& lib) {
    py::object model = a.self().attr("model");
    check_width(model, a["X"]);
    py::object trees = fitted_trees(a.self());
    const bool no_rows = qv::item(np().attr("shape")(a["X"]), py::int_(0)).cast<long long>() == 0;
    if (no_rows && trees.cast<long long>() >= 0)
        return np().attr("empty")(py::make_tuple(0, trees), "dtype"_a = np().attr("int64"));
    return leaf_ids(lib.raw_leaves(model, a["X"]), a["X"], trees);
}

// `lib` must live as long as the process: the methods read it at each call.
void define_library_backend(qv::Module& m, const Library& lib) {
    const Library* l = &lib;
    m.cls(lib.cls, py::make_tuple(m.obj().attr("GBDTBackend")), lib.doc)
        .attr("name", py::str(lib.name))
        .attr("DEFAULT", lib.defaults())
        .method("__init__", "self, params, classification=False", [l](qv::Args& a) { init_library_backend(a, *l); })
        .method(
            "fit", "self, X, y", [l](qv::Args& a) { return fit_library_backend(a, *l); },
            "Fits the estimator on (X, y) and records the tree count.")
        .method(
            "apply", "self, X", [l](qv::Args& a) { return apply_library_backend(a, *l); },
            "(n, T) integer leaf-id matrix (native, exact).")
        .method("parse_forest", "self", lib.parse_forest, lib.parse_doc)
        .build(m);
}

// ---------------------------------------------------------------- XGBBackend

py::object xgb_leaves(py::handle model, py::handle X) { return model.attr("apply")(X); }

constexpr Library kXgboost{
    "XGBBackend",
    "xgboost",
    xgb_defaults,
    "XGBoost back end: XGBClassifier or XGBRegressor built with the given parameters.",
    "xgboost",
    "XGBClassifier",
    "XGBRegressor",
    nullptr,
    xgb_leaves,
    xgb_parse_forest,
    "The forest from the booster's tree table: splits in pre-order, leaves depth first with\n"
    "the \"Yes\" side (x < threshold in float32) as the left side."};

// ---------------------------------------------------------------- LGBMBackend

// The booster's leaf prediction, LightGBM's own per-tree leaf numbers.
py::object lgbm_leaves(py::handle model, py::handle X) {
    return model.attr("booster_").attr("predict")(X, "pred_leaf"_a = true);
}

// Pre-order walk of one dumped node: a node without "split_feature" is a
// leaf; a split comes before its left subtree, before its right one.
void lgbm_walk(py::handle node, const Path& path, ForestLists& out) {
    if (!qv::contains(node, "split_feature")) {
        out.add_leaf(path);
        return;
    }
    // a categorical split's threshold is a text list of categories: float() refuses it
    const double threshold = qv::as_float(qv::item(node, "threshold")).cast<double>();
    const long long split = out.add_split(py::int_(qv::item(node, "split_feature")), threshold);
    Path left = path, right = path;
    left.emplace_back(split, true);
    right.emplace_back(split, false);
    lgbm_walk(qv::item(node, "left_child"), left, out);
    lgbm_walk(qv::item(node, "right_child"), right, out);
}

py::object lgbm_parse_forest(qv::Args& a) {
    py::object dump = a.self().attr("model").attr("booster_").attr("dump_model")();
    py::list trees(qv::item(dump, "tree_info"));
    ForestLists out;
    for (py::handle entry : trees) lgbm_walk(qv::item(entry, "tree_structure"), {}, out);
    return out.record(trees.size());
}

py::dict lgbm_default() {
    py::dict d;
    d["n_estimators"] = 400;
    d["num_leaves"] = 31;
    d["learning_rate"] = 0.05;
    d["subsample"] = 0.8;
    d["colsample_bytree"] = 0.8;
    d["random_state"] = 42;
    d["verbosity"] = -1;
    return d;
}

constexpr Library kLightgbm{
    "LGBMBackend",
    "lightgbm",
    lgbm_default,
    "LightGBM back end: LGBMClassifier or LGBMRegressor built with the given parameters.",
    "lightgbm",
    "LGBMClassifier",
    "LGBMRegressor",
    nullptr,
    lgbm_leaves,
    lgbm_parse_forest,
    "The forest from the booster's model dump: splits in pre-order, leaves left to right,\n"
    "the left child (x <= threshold in double) as the left side."};

// ---------------------------------------------------------------- CatBoostBackend

// Rows as CatBoost's data container: a dense numeric array, no labels, no
// categorical features.
py::object catboost_pool(py::handle X) {
    return qv::import_from("catboost", "Pool")(np().attr("asarray")(X, "dtype"_a = np().attr("float64")));
}

py::object catboost_leaves(py::handle model, py::handle X) {
    return model.attr("calc_leaf_indexes")(catboost_pool(X));
}

// Removes the file at `path` if it is still there.
void remove_if_present(py::handle path) {
    py::handle os = qv::import("os");
    if (qv::truthy(os.attr("path").attr("lexists")(path))) os.attr("remove")(path);
}

// The model's JSON export, through a new file of the platform's temporary
// folder (TMPDIR honoured) that mkstemp creates exclusively, readable by this
// user only, under a unique name; its descriptor is closed before the library
// writes to the path. The file is removed on every path; an error of writing
// or reading propagates once it is gone, and a failed removal then does not
// hide it.
py::object catboost_document(py::handle model) {
    py::tuple made(qv::import("tempfile").attr("mkstemp")("suffix"_a = ".json"));
    py::object path = made[1];
    qv::import("os").attr("close")(made[0]);
    py::object document;
    try {
        model.attr("save_model")(path, "format"_a = "json");
        document = qv::with_open(path, "r", py::dict("encoding"_a = "utf-8"),
                                 [](py::handle f) { return qv::import("json").attr("load")(f); });
    } catch (...) {
        try {
            remove_if_present(path);
        } catch (py::error_already_set& ignored) {
            ignored.discard_as_unraisable("removing the temporary CatBoost export");
        }
        throw;
    }
    remove_if_present(path);
    return document;
}

// feature_index (position among the model's numeric features) -> column of X.
py::dict float_feature_columns(py::handle document) {
    py::dict columns;
    for (py::handle feature : qv::item(qv::item(document, "features_info"), "float_features"))
        columns[qv::item(feature, "feature_index")] = qv::item(feature, "flat_feature_index");
    return columns;
}

// One symmetric tree: its d splits in list order, then its 2^d leaves in
// ascending local number, bit p of the number being split p's side (1: the
// value is above the border, "R"; 0: at or below it, "L").
void catboost_tree(py::handle tree, const py::dict& columns, ForestLists& out) {
    py::list splits(qv::item(tree, "splits"));
    std::vector<long long> index;
    for (py::handle split : splits)
        index.push_back(out.add_split(qv::item(columns, qv::item(split, "float_feature_index")),
                                      qv::as_float(qv::item(split, "border")).cast<double>()));
    const std::size_t depth = index.size();
    Path path(depth);
    for (unsigned long long local = 0; local < (1ULL << depth); ++local) {
        for (std::size_t p = 0; p < depth; ++p) path[p] = {index[p], ((local >> p) & 1ULL) == 0};
        out.add_leaf(path);
    }
}

py::object catboost_parse_forest(qv::Args& a) {
    py::object document = catboost_document(a.self().attr("model"));
    const py::dict columns = float_feature_columns(document);
    py::list trees(qv::item(document, "oblivious_trees"));
    ForestLists out;
    for (py::handle tree : trees) catboost_tree(tree, columns, out);
    return out.record(trees.size());
}

py::dict catboost_default() {
    py::dict d;
    d["iterations"] = 400;
    d["depth"] = 6;
    d["learning_rate"] = 0.05;
    d["random_seed"] = 42;
    d["verbose"] = 0;
    d["allow_writing_files"] = false;
    return d;
}

// The library writes no training files unless the parameters ask for them.
constexpr Library kCatboost{
    "CatBoostBackend",
    "catboost",
    catboost_default,
    "CatBoost back end of symmetric trees: CatBoostClassifier or CatBoostRegressor built with\n"
    "the given parameters (allow_writing_files False unless they say otherwise).",
    "catboost",
    "CatBoostClassifier",
    "CatBoostRegressor",
    "allow_writing_files",
    catboost_leaves,
    catboost_parse_forest,
    "The forest from the model's JSON export (a temporary file, removed on every path): per\n"
    "tree its splits in order, then its leaves, bit p of a leaf's number the side of split p\n"
    "(x <= border in float32 on the left)."};

// ---------------------------------------------------------------- registry

py::object make_backend(qv::Args& a) {
    py::object registry = self_module().attr("_REGISTRY");
    py::object name = a["name"];
    if (!qv::contains(registry, name))
        qv::raise(PyExc_ValueError, "backend must be one of " +
                                        py::repr(qv::import("builtins").attr("sorted")(registry)).cast<std::string>() +
                                        ", got " + py::repr(name).cast<std::string>());
    py::object cls = qv::item(registry, name);
    py::object params = a.is_none("params") ? py::object(qv::dict_copy(cls.attr("DEFAULT"))) : a["params"];
    return cls(params, "classification"_a = a["classification"]);
}

py::object default_params(qv::Args& a) {
    return qv::dict_copy(qv::item(self_module().attr("_REGISTRY"), a["name"]).attr("DEFAULT"));
}

}  // namespace

QV_MODULE(kModule) {
    m.doc("Tree back ends of the fused-kernel estimator: leaf-id matrices and parsed forests.");
    record_class(m, "ParsedForest",
                 {{"split_feat", "list"},
                  {"split_thr", "list"},
                  {"L_rows", "list"},
                  {"L_cols", "list"},
                  {"R_rows", "list"},
                  {"R_cols", "list"},
                  {"T", "int"},
                  {"Ltot", "int"}},
                 "A forest as one list of splits (feature, raw threshold) and each leaf's path decisions:\n"
                 "pair k of (L_rows, L_cols) puts leaf L_rows[k] on the left (below the threshold) of split\n"
                 "L_cols[k], the R lists the right side. Trees are contiguous in split and leaf indices.");
    define_base(m);
    for (const Library* lib : {&kXgboost, &kLightgbm, &kCatboost}) define_library_backend(m, *lib);
    py::dict registry;
    registry["xgboost"] = m.obj().attr("XGBBackend");
    registry["lightgbm"] = m.obj().attr("LGBMBackend");
    registry["catboost"] = m.obj().attr("CatBoostBackend");
    m.set("_REGISTRY", registry);
    m.def("make_backend", "name, params=None, classification=False", make_backend,
          "The back end registered under `name`, built with `params` as given (a copy of its DEFAULT\n"
          "when params is None) and the classification flag.");
    m.def("default_params", "name", default_params, "A fresh copy of the named back end's DEFAULT.");
}

}  // namespace quorvel::models::fusekernel::_impl::backends
