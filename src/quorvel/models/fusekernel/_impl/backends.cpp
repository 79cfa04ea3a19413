// quorvel.models.fusekernel._impl.backends: the tree back ends behind one
// contract (fit, leaf-id matrix, parsed forest), the parsed-forest record,
// the registry of back ends with its factory and default parameters, and the
// XGBoost back end. Each back end imports its library when it is built.
#include "prelude.hpp"

#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorvel::models::fusekernel::_impl::backends {

namespace {

constexpr const char* kModule = "quorvel.models.fusekernel._impl.backends";
constexpr qv::ThisModule self_module{kModule};

py::handle numpy() { return qv::import("numpy"); }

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

// XGBoost takes rows of any width without a word; a leaf id of the wrong
// columns would be silently wrong, so the width is checked first.
void check_width(py::handle model, py::handle X) {
    py::object shape = numpy().attr("shape")(X);
    if (py::len(shape) != 2) return;  // the library's own error explains other shapes
    if (!py::hasattr(model, "n_features_in_")) return;
    py::object fitted = model.attr("n_features_in_");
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

// ---------------------------------------------------------------- XGBoost forest walk

struct XgbNode {
    bool leaf = false;
    py::object feature;  // the tested feature's name
    double split = 0.0;
    std::string yes, no;
};

struct ForestLists {
    py::list split_feat, split_thr, L_rows, L_cols, R_rows, R_cols;
    long long leaves = 0;
    long long splits = 0;
};

using Path = std::vector<std::pair<long long, bool>>;  // (split index, left side)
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
        const long long leaf = out.leaves++;
        for (const auto& [split, left] : path) {
            (left ? out.L_rows : out.R_rows).append(leaf);
            (left ? out.L_cols : out.R_cols).append(split);
        }
        return;
    }
    const long long split = out.splits++;
    out.split_feat.append(feature_index(node.feature, names));
    out.split_thr.append(py::float_(node.split));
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
    return self_module().attr("ParsedForest")(out.split_feat, out.split_thr, out.L_rows, out.L_cols, out.R_rows,
                                              out.R_cols, py::int_(trees.size()), py::int_(out.leaves));
}

// ---------------------------------------------------------------- XGBBackend

void xgb_init(qv::Args& a) {
    const char* estimator = qv::truthy(a["classification"]) ? "XGBClassifier" : "XGBRegressor";
    py::object cls = qv::import_from("xgboost", estimator);
    a.self().attr("model") = cls(**py::dict(a["params"]));
}

py::object xgb_fit(qv::Args& a) {
    py::object self = a.self();
    py::object model = self.attr("model");
    model.attr("fit")(a["X"], a["y"]);
    py::object leaves = model.attr("apply")(a["X"]);
    self.attr("_n_trees") = py::int_(qv::item(numpy().attr("shape")(leaves), py::int_(1)));
    return self;
}

py::object xgb_apply(qv::Args& a) {
    py::object model = a.self().attr("model");
    check_width(model, a["X"]);
    return numpy().attr("asarray")(model.attr("apply")(a["X"])).attr("astype")(numpy().attr("int64"));
}

py::dict xgb_default() {
    py::dict d;
    d["n_estimators"] = 400;
    d["max_depth"] = 6;
    d["learning_rate"] = 0.05;
    d["subsample"] = 0.8;
    d["colsample_bytree"] = 0.8;
    d["random_state"] = 42;
    return d;
}

void define_xgboost(qv::Module& m) {
    m.cls("XGBBackend", py::make_tuple(m.obj().attr("GBDTBackend")),
          "XGBoost back end: XGBClassifier or XGBRegressor built with the given parameters.")
        .attr("name", py::str("xgboost"))
        .attr("DEFAULT", xgb_default())
        .method("__init__", "self, params, classification=False", xgb_init)
        .method("fit", "self, X, y", xgb_fit, "Fits the estimator on (X, y) and records the tree count.")
        .method("apply", "self, X", xgb_apply, "(n, T) integer leaf-id matrix (native, exact).")
        .method("parse_forest", "self", xgb_parse_forest,
                "The forest from the booster's tree table: splits in pre-order, leaves depth first with\n"
                "the \"Yes\" side (x < threshold in float32) as the left side.")
        .build(m);
}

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
    define_xgboost(m);
    py::dict registry;
    registry["xgboost"] = m.obj().attr("XGBBackend");
    m.set("_REGISTRY", registry);
    m.def("make_backend", "name, params=None, classification=False", make_backend,
          "The back end registered under `name`, built with `params` as given (a copy of its DEFAULT\n"
          "when params is None) and the classification flag.");
    m.def("default_params", "name", default_params, "A fresh copy of the named back end's DEFAULT.");
}

}  // namespace quorvel::models::fusekernel::_impl::backends
