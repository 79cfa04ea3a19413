// Exact SHAP values of a tree model of a supported library (XGBoost,
// LightGBM, CatBoost oblivious trees, scikit-learn decision trees, random
// and extra trees, gradient boosting): its trees read into one flat node
// table and explained by the native interventional walk
// (native/tree_shap). A model the readers do not know, or whose table does
// not reproduce the model's own prediction function on the rows explained,
// gets no values here (the caller keeps Kernel SHAP). Included by
// quorvel.testsuite.explain.shap.
#pragma once

#include "prelude.hpp"
#include "native/tree_shap.hpp"
#include "runtime/imports.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace quorvel::testsuite::explain::tree_shap {

using qv::native::ShapLink;

// The logistic link enumerates coalitions; past this many features the
// exact values cost more than Kernel SHAP's sampling, which is kept.
constexpr std::size_t kLogisticFeatureLimit = 16;

// The largest gap allowed between the table's output and the model's own
// prediction on any explained or background row.
constexpr double kReproductionTolerance = 1e-5;

using qv::np;

// The nodes of every tree, how they compare, and the link and margin of
// the output explained.
struct FlatTrees {
    std::vector<std::int64_t> feature, left, right, roots;
    std::vector<double> threshold, value;
    std::vector<std::uint8_t> missing;
    bool less_equal = true;
    bool single_precision = false;  // the library compares float32 inputs
    ShapLink link = ShapLink::identity;
    // (estimator, X) -> the raw margin; empty: the output is the trees' sum
    // itself. It holds no Python object, so kept trees keep no model alive.
    std::function<py::object(py::handle, py::handle)> margin;

    std::int64_t leaf(double v) { return node(-1, 0.0, 0, v); }
    std::int64_t node(std::int64_t f, double t, std::uint8_t miss, double v = 0.0) {
        feature.push_back(f);
        threshold.push_back(t);
        left.push_back(-1);
        right.push_back(-1);
        missing.push_back(miss);
        value.push_back(v);
        return static_cast<std::int64_t>(feature.size()) - 1;
    }
    qv::native::TreeEnsemble view() const {
        return {feature.data(), threshold.data(), left.data(), right.data(), missing.data(),
                value.data(),   roots.data(),     roots.size(), feature.size(), less_equal};
    }
};

inline std::string module_of(py::handle obj) { return py::str(py::type::handle_of(obj).attr("__module__")); }
inline bool starts(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// The library estimator inside the system's wrappers (their `estimator`,
// one level); the wrappers pass attribute reads through, so the test is
// the wrapper's own module.
inline py::object library_estimator(py::handle model) {
    if (starts(module_of(model), "quorvel") && py::hasattr(model, "estimator")) return model.attr("estimator");
    return py::reinterpret_borrow<py::object>(model);
}

// ---- which reader takes a model: the one of the library class it is an
// instance of, so a user's subclass is read as its library class (one whose
// prediction differs from the trees' is caught by the reproduction check
// below). A library that is not imported has no instances, so its classes
// are looked up in sys.modules alone: nothing is imported here.
enum class Reader {
    none,
    xgboost,
    lightgbm,
    catboost_regressor,
    catboost_classifier,
    sklearn_tree,
    sklearn_forest,
    sklearn_boosting
};

struct ReaderClass {
    const char* module;  // a module that holds the class
    const char* name;
    Reader reader;
};

// No class here derives from another of a different reader (the extra
// trees derive from the decision trees, read alike), so order is free.
constexpr ReaderClass kReaderClasses[] = {
    {"xgboost", "XGBModel", Reader::xgboost},
    {"lightgbm", "LGBMModel", Reader::lightgbm},
    {"catboost", "CatBoostRegressor", Reader::catboost_regressor},
    {"catboost", "CatBoostClassifier", Reader::catboost_classifier},
    {"sklearn.tree", "DecisionTreeRegressor", Reader::sklearn_tree},
    {"sklearn.tree", "DecisionTreeClassifier", Reader::sklearn_tree},
    {"sklearn.ensemble", "RandomForestRegressor", Reader::sklearn_forest},
    {"sklearn.ensemble", "RandomForestClassifier", Reader::sklearn_forest},
    {"sklearn.ensemble", "ExtraTreesRegressor", Reader::sklearn_forest},
    {"sklearn.ensemble", "ExtraTreesClassifier", Reader::sklearn_forest},
    {"sklearn.ensemble", "GradientBoostingRegressor", Reader::sklearn_boosting},
    {"sklearn.ensemble", "GradientBoostingClassifier", Reader::sklearn_boosting},
};

inline Reader reader_of(py::handle est) {
    py::object modules = qv::import("sys").attr("modules");
    for (const ReaderClass& c : kReaderClasses) {
        py::object module = modules.attr("get")(c.module);
        if (module.is_none()) continue;
        py::object cls = py::getattr(module, c.name, py::none());
        if (!cls.is_none() && py::isinstance(est, cls)) return c.reader;
    }
    return Reader::none;
}

// ---- XGBoost: the booster's JSON model (per tree: children, split
// feature, split value or leaf value, default side); x < split goes left.
// Numbers are float32 printed in decimal; rounding back recovers them.
template <class T>
py::array_t<T> array_of(py::handle values, const char* dtype) {
    return np().attr("ascontiguousarray")(values, "dtype"_a = dtype).template cast<py::array_t<T>>();
}

inline std::optional<FlatTrees> read_xgboost(py::handle est, bool regression) {
    py::object booster = est.attr("get_booster")();
    const std::string objective = py::str(est.attr("get_xgb_params")()["objective"]);
    FlatTrees t;
    if (regression && (starts(objective, "reg:squared") || objective == "reg:absoluteerror" ||
                       objective == "reg:pseudohubererror"))
        t.link = ShapLink::identity;
    else if (!regression && objective == "binary:logistic")
        t.link = ShapLink::logistic;
    else
        return std::nullopt;
    t.less_equal = false;
    t.single_precision = true;
    t.margin = [](py::handle model, py::handle X) { return model.attr("predict")(X, "output_margin"_a = true); };
    py::object model = qv::import("json").attr("loads")(booster.attr("save_raw")("raw_format"_a = "json"));
    py::object gbm = model["learner"]["gradient_booster"];
    if (std::string(py::str(gbm["name"])) != "gbtree") return std::nullopt;
    for (py::handle tree : gbm["model"]["trees"]) {
        auto left = array_of<std::int64_t>(tree["left_children"], "int64");
        auto right = array_of<std::int64_t>(tree["right_children"], "int64");
        auto feature = array_of<std::int64_t>(tree["split_indices"], "int64");
        auto split = array_of<float>(tree["split_conditions"], "float32");
        auto default_left = array_of<std::uint8_t>(tree["default_left"], "uint8");
        auto kind = array_of<std::int64_t>(tree["split_type"], "int64");
        const auto offset = static_cast<std::int64_t>(t.feature.size());
        for (py::ssize_t k = 0; k < left.size(); ++k) {
            if (left.data()[k] < 0) {
                t.leaf(split.data()[k]);  // a leaf keeps its value in the split slot
                continue;
            }
            if (kind.size() > k && kind.data()[k] != 0) return std::nullopt;  // categorical split
            t.node(feature.data()[k], split.data()[k], default_left.data()[k] ? 1 : 0);
            t.left.back() = offset + left.data()[k];
            t.right.back() = offset + right.data()[k];
        }
        t.roots.push_back(offset);
    }
    return t;
}

// ---- LightGBM: the model dump; x <= threshold goes left.
inline std::int64_t lightgbm_node(py::handle node, FlatTrees& t, bool& ok) {
    if (qv::contains(node, "leaf_value")) return t.leaf(py::float_(node["leaf_value"]).cast<double>());
    const std::string decision = py::str(node["decision_type"]), missing = py::str(node["missing_type"]);
    if (decision != "<=" || missing == "Zero") ok = false;
    const std::uint8_t rule = missing == "None" ? 2 : (py::bool_(node["default_left"]) ? 1 : 0);
    const std::int64_t k = t.node(py::int_(node["split_feature"]).cast<std::int64_t>(),
                                  py::float_(node["threshold"]).cast<double>(), rule);
    const std::int64_t l = lightgbm_node(node["left_child"], t, ok), r = lightgbm_node(node["right_child"], t, ok);
    t.left[static_cast<std::size_t>(k)] = l;
    t.right[static_cast<std::size_t>(k)] = r;
    return k;
}

inline std::optional<FlatTrees> read_lightgbm(py::handle est, bool regression) {
    py::object dump = est.attr("booster_").attr("dump_model")();
    const std::string objective = py::str(dump["objective"]);
    FlatTrees t;
    if (regression && starts(objective, "regression"))
        t.link = ShapLink::identity;
    else if (!regression && objective == "binary sigmoid:1")
        t.link = ShapLink::logistic;
    else
        return std::nullopt;
    if (py::int_(dump["num_tree_per_iteration"]).cast<long>() != 1) return std::nullopt;
    t.margin = [](py::handle model, py::handle X) { return model.attr("predict")(X, "raw_score"_a = true); };
    bool ok = true;
    for (py::handle info : dump["tree_info"]) t.roots.push_back(lightgbm_node(info["tree_structure"], t, ok));
    if (!ok) return std::nullopt;
    return t;
}

// ---- scikit-learn: the fitted tree_ arrays, scaled per tree.

// The arrays of a fitted `tree_` that the reader takes (go_left None before
// scikit-learn had missing values); the fit's digest takes the same.
struct SklearnTree {
    py::object left, right, feature, threshold, value, go_left;
};

inline SklearnTree sklearn_tree(py::handle tree) {
    return {tree.attr("children_left"),
            tree.attr("children_right"),
            tree.attr("feature"),
            tree.attr("threshold"),
            tree.attr("value"),
            py::getattr(tree, "missing_go_to_left", py::none())};
}

// The trees a model sums, each times `scale` (a forest's mean, a boosting's
// learning rate); of a boosting, the first column of its stages (the only
// one the reader takes).
struct SklearnMembers {
    std::vector<py::object> trees;
    double scale = 1.0;
};

inline SklearnMembers sklearn_members(py::handle est, Reader reader) {
    SklearnMembers members;
    if (reader == Reader::sklearn_tree) {
        members.trees.push_back(est.attr("tree_"));
    } else if (reader == Reader::sklearn_forest) {
        for (py::handle m : est.attr("estimators_")) members.trees.push_back(m.attr("tree_"));
        if (!members.trees.empty()) members.scale = 1.0 / static_cast<double>(members.trees.size());
    } else {
        py::object all = py::reinterpret_steal<py::object>(PySlice_New(nullptr, nullptr, nullptr));
        py::object first_column = est.attr("estimators_")[py::make_tuple(all, 0)];
        for (py::handle stage : first_column) members.trees.push_back(stage.attr("tree_"));
        members.scale = est.attr("learning_rate").cast<double>();
    }
    return members;
}

inline void add_sklearn_tree(const SklearnTree& tree, double scale, bool classifier, FlatTrees& t) {
    py::object np = qv::np();
    auto ints = [&](py::handle values) {
        return np.attr("ascontiguousarray")(values, "dtype"_a = "int64").cast<py::array_t<std::int64_t>>();
    };
    auto left = ints(tree.left), right = ints(tree.right), feature = ints(tree.feature);
    auto threshold = np.attr("ascontiguousarray")(tree.threshold, "dtype"_a = "float64").cast<py::array_t<double>>();
    py::object values = np.attr("asarray")(tree.value, "dtype"_a = "float64");
    py::object all = py::reinterpret_steal<py::object>(PySlice_New(nullptr, nullptr, nullptr));
    py::object leaf_values =
        classifier ? py::object(values[py::make_tuple(all, 0, 1)]) /
                         py::object(values[py::make_tuple(all, 0, all)].attr("sum")("axis"_a = 1))
                   : py::object(values[py::make_tuple(all, 0, 0)]);
    auto leaf = np.attr("ascontiguousarray")(leaf_values, "dtype"_a = "float64").cast<py::array_t<double>>();
    std::vector<std::uint8_t> miss(static_cast<std::size_t>(left.size()), 0);
    if (!tree.go_left.is_none()) {
        auto m = np.attr("ascontiguousarray")(tree.go_left, "dtype"_a = "uint8").cast<py::array_t<std::uint8_t>>();
        for (py::ssize_t k = 0; k < m.size(); ++k) miss[static_cast<std::size_t>(k)] = m.data()[k];
    }
    const auto offset = static_cast<std::int64_t>(t.feature.size());
    for (py::ssize_t k = 0; k < left.size(); ++k) {
        if (left.data()[k] < 0) {
            t.leaf(scale * leaf.data()[k]);
        } else {
            t.node(feature.data()[k], threshold.data()[k], miss[static_cast<std::size_t>(k)]);
            t.left.back() = offset + left.data()[k];
            t.right.back() = offset + right.data()[k];
        }
    }
    t.roots.push_back(offset);
}

inline std::optional<FlatTrees> read_sklearn(py::handle est, Reader reader, bool regression) {
    FlatTrees t;
    t.single_precision = true;
    const bool classifier = !regression;
    if (classifier && py::len(est.attr("classes_")) != 2) return std::nullopt;
    if (reader == Reader::sklearn_boosting) {
        if (py::int_(est.attr("estimators_").attr("shape")[py::int_(1)]).cast<long>() != 1) return std::nullopt;
        if (classifier && std::string(py::str(est.attr("loss"))) != "log_loss") return std::nullopt;
        t.link = classifier ? ShapLink::logistic : ShapLink::identity;
        t.margin = [classifier](py::handle model, py::handle X) {
            return model.attr(classifier ? "decision_function" : "predict")(X);
        };
    }
    // A boosting's leaves hold margins; a classifier's tree or forest leaves
    // hold class counts or fractions, of which class 1's fraction is taken.
    const bool fractions = classifier && reader != Reader::sklearn_boosting;
    const SklearnMembers members = sklearn_members(est, reader);
    for (const py::object& tree : members.trees) add_sklearn_tree(sklearn_tree(tree), members.scale, fractions, t);
    return t;
}

// ---- CatBoost: oblivious trees from the JSON document; bit k of a leaf's
// index is x > border_k, so x <= border goes left.
inline py::object catboost_document(py::handle est) {
    py::handle os = qv::import("os");
    py::object handle = qv::import("tempfile").attr("mkstemp")("suffix"_a = ".json");
    os.attr("close")(handle[py::int_(0)]);
    py::object path = handle[py::int_(1)];
    try {
        est.attr("save_model")(path, "format"_a = "json");
        py::object file = qv::import("builtins").attr("open")(path);
        py::object document = qv::import("json").attr("load")(file);
        file.attr("close")();
        os.attr("remove")(path);
        return document;
    } catch (...) {
        os.attr("remove")(path);
        throw;
    }
}

inline std::optional<FlatTrees> read_catboost(py::handle est, Reader reader, bool regression) {
    FlatTrees t;
    t.single_precision = true;
    if (reader == Reader::catboost_regressor && regression) {
        t.link = ShapLink::identity;
    } else if (reader == Reader::catboost_classifier && !regression) {
        t.link = ShapLink::logistic;
    } else {
        return std::nullopt;
    }
    t.margin = [](py::handle model, py::handle X) {
        return model.attr("predict")(X, "prediction_type"_a = "RawFormulaVal");
    };
    py::object doc = catboost_document(est);
    if (!qv::contains(doc, "oblivious_trees")) return std::nullopt;
    double scale = 1.0;
    if (qv::contains(doc, "scale_and_bias")) scale = py::float_(doc["scale_and_bias"][py::int_(0)]).cast<double>();
    std::unordered_map<long, std::pair<std::int64_t, std::uint8_t>> float_features;  // index -> (column, nan rule)
    for (py::handle f : doc["features_info"].attr("get")("float_features", py::list())) {
        const std::string nan = py::str(f.attr("get")("nan_value_treatment", "AsIs"));
        float_features[py::int_(f["feature_index"]).cast<long>()] = {
            py::int_(f["flat_feature_index"]).cast<std::int64_t>(), static_cast<std::uint8_t>(nan == "AsTrue" ? 0 : 1)};
    }
    for (py::handle tree : doc["oblivious_trees"]) {
        py::list splits(tree.attr("get")("splits", py::list())), leaves(tree["leaf_values"]);
        const std::size_t depth = py::len(splits);
        if (py::len(leaves) != (std::size_t{1} << depth)) return std::nullopt;
        std::vector<std::int64_t> column(depth);
        std::vector<double> border(depth);
        std::vector<std::uint8_t> nan(depth);
        for (std::size_t k = 0; k < depth; ++k) {
            py::handle s = splits[k];
            if (std::string(py::str(s.attr("get")("split_type", ""))) != "FloatFeature") return std::nullopt;
            auto it = float_features.find(py::int_(s["float_feature_index"]).cast<long>());
            if (it == float_features.end()) return std::nullopt;
            column[k] = it->second.first;
            nan[k] = it->second.second;
            border[k] = py::float_(s["border"]).cast<double>();
        }
        // Level k splits on splits[depth - 1 - k] when grown from the root, so
        // the leaf index collects bit (depth - 1 - k) at level k.
        std::function<std::int64_t(std::size_t, std::size_t)> grow = [&](std::size_t level, std::size_t index) {
            if (level == depth) return t.leaf(scale * py::float_(leaves[index]).cast<double>());
            const std::size_t k = depth - 1 - level;
            const std::int64_t at = t.node(column[k], border[k], nan[k]);
            const std::int64_t l = grow(level + 1, index), r = grow(level + 1, index | (std::size_t{1} << k));
            t.left[static_cast<std::size_t>(at)] = l;
            t.right[static_cast<std::size_t>(at)] = r;
            return at;
        };
        t.roots.push_back(grow(0, 0));
    }
    return t;
}

inline std::optional<FlatTrees> read_trees(py::handle est, Reader reader, bool regression) {
    switch (reader) {
        case Reader::xgboost:
            return read_xgboost(est, regression);
        case Reader::lightgbm:
            return read_lightgbm(est, regression);
        case Reader::catboost_regressor:
        case Reader::catboost_classifier:
            return read_catboost(est, reader, regression);
        case Reader::sklearn_tree:
        case Reader::sklearn_forest:
        case Reader::sklearn_boosting:
            return read_sklearn(est, reader, regression);
        case Reader::none:
            break;
    }
    return std::nullopt;
}

// ---- what the explanations keep between calls
//
// The values kept between calls live in the runtime's state, each list
// under a key of its own, so they are freed with the interpreter. A
// list is a C++ value (trees, doubles) owned by a capsule there; the
// models, estimators and calibrators it refers to are held by weak
// reference, so a kept entry never keeps a model alive: the reference's
// call-back drops the entry when its object goes, and a lookup skips and
// drops any entry whose object is gone. An object that cannot be weakly
// referenced is not kept: its values are computed at each call.
namespace kept {

// The list of type T kept under `key` (a fixed text, also the capsule's
// name); null when there is none yet.
template <class T>
T* find(const char* key) {
    py::dict state = qv::runtime_state();
    PyObject* held = PyDict_GetItemString(state.ptr(), key);  // borrowed
    if (!held || !PyCapsule_IsValid(held, key)) return nullptr;
    return static_cast<T*>(PyCapsule_GetPointer(held, key));
}

// The list of type T kept under `key`, made on first use.
template <class T>
T& in_state(const char* key) {
    if (T* held = find<T>(key)) return *held;
    auto made = std::make_unique<T>();
    py::capsule capsule(made.get(), key, [](void* p) { delete static_cast<T*>(p); });
    T* list = made.release();
    qv::runtime_state()[key] = capsule;
    return *list;
}

// A weak reference to `obj` whose death calls `drop_dead` (which looks
// its list up by key, so the call-back holds nothing); nullopt for an
// object that cannot be weakly referenced.
inline std::optional<py::object> weak(py::handle obj, void (*drop_dead)()) {
    py::cpp_function on_death([drop_dead](py::handle) {
        try {
            drop_dead();
        } catch (py::error_already_set&) {
            // A call-back has no caller to report to (it may run while the
            // interpreter shuts down); an entry it missed is dropped at the
            // next lookup.
        }
    });
    PyObject* ref = PyWeakref_NewRef(obj.ptr(), on_death.ptr());
    if (ref) return py::reinterpret_steal<py::object>(ref);
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();  // a type without weak references
    return std::nullopt;
}

// The object a weak reference of `weak` refers to (None once it is gone).
inline py::object referent(py::handle ref) { return py::reinterpret_borrow<py::object>(ref)(); }
inline bool alive(py::handle ref) { return !referent(ref).is_none(); }

// The few most recently used entries, the newest first. Entries are shared
// so that a caller keeps its entry while Python code runs, which may drop
// entries (a call-back); entries leave the list before they are released,
// so a release that runs a call-back finds the list whole.
template <class E>
class Recent {
public:
    using Entry = std::shared_ptr<E>;

    // A copy of the list, to search while Python code may change it.
    std::vector<Entry> entries() const { return entries_; }

    void to_front(const Entry& entry) {
        auto at = std::find(entries_.begin(), entries_.end(), entry);
        if (at != entries_.end()) std::rotate(entries_.begin(), at, at + 1);
    }

    // Drops the entries for which `gone(entry)` holds.
    template <class Gone>
    void drop(Gone gone) {
        std::vector<bool> going;
        for (const Entry& entry : entries_) going.push_back(gone(*entry));
        std::vector<Entry> staying, dropped;
        for (std::size_t k = 0; k < entries_.size(); ++k)
            (going[k] ? dropped : staying).push_back(std::move(entries_[k]));
        entries_.swap(staying);
    }  // the dropped entries are released here, the list already whole

    // Puts `entry` first, after dropping those `replaced` names; keeps at
    // most `most` entries.
    template <class Replaced>
    void keep(Entry entry, std::size_t most, Replaced replaced) {
        drop(replaced);
        entries_.insert(entries_.begin(), std::move(entry));
        std::vector<Entry> evicted;
        while (entries_.size() > most) {
            evicted.push_back(std::move(entries_.back()));
            entries_.pop_back();
        }
    }

private:
    std::vector<Entry> entries_;
};

}  // namespace kept

// ---- the trees of a fit, read once

// A digest of the values a reader takes, mixed in order: each step is a
// bijection of the state for a fixed value and of the value for a fixed
// state, so a change of any one value always moves the digest, and several
// changes cancel out only by chance (one in 2^64). It tells a changed fit
// from the one read before; it is no defence against a forged one.
class Digest {
public:
    void add(std::uint64_t word) { state_ = mix(state_, word); }
    void add(double value) {
        std::uint64_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        add(bits);
    }
    void add_hash(py::handle value) { add(static_cast<std::uint64_t>(py::hash(value))); }

    // Arrays' shapes, item sizes and items, read in place through their
    // strides. Arrays of one dimension and one length are read together,
    // item k of each in turn: scikit-learn's node arrays are strided views
    // of one table of nodes, which is then read once. Items of more than 8
    // bytes are refused (TypeError): no reader takes them.
    void add_arrays(std::initializer_list<py::handle> values) {
        std::vector<py::array> arrays;
        arrays.reserve(values.size());
        for (py::handle v : values) arrays.push_back(as_items(v));
        bool columns = true;
        for (const py::array& a : arrays) columns = columns && a.ndim() == 1 && a.shape(0) == arrays[0].shape(0);
        if (!columns) {
            for (const py::array& a : arrays) add_array(a);
            return;
        }
        struct Column {
            const char* at;
            py::ssize_t stride;
            std::size_t size;
        };
        std::vector<Column> cs;
        cs.reserve(arrays.size());
        for (const py::array& a : arrays) {
            add_header(a);
            cs.push_back({static_cast<const char*>(a.data()), a.strides(0), static_cast<std::size_t>(a.itemsize())});
        }
        std::uint64_t lanes[4] = {state_, ~state_, state_ >> 1, ~state_ >> 1};
        const py::ssize_t count = arrays[0].shape(0);
        for (py::ssize_t k = 0; k < count; ++k)
            for (std::size_t c = 0; c < cs.size(); ++c)
                lanes[c % 4] = mix(lanes[c % 4], item(cs[c].at + k * cs[c].stride, cs[c].size));
        for (std::uint64_t lane : lanes) add(lane);
    }
    void add_array(py::handle values) {
        const py::array array = as_items(values);
        add_header(array);
        // The axes in C order, each run of axes laid out as one merged into it.
        std::array<py::ssize_t, 64> shape{}, strides{};  // numpy's most dimensions
        std::size_t axes = 0;
        for (py::ssize_t d = 0; d < array.ndim(); ++d) {
            if (axes > 0 && strides[axes - 1] == array.strides(d) * array.shape(d)) {
                shape[axes - 1] *= array.shape(d);
                strides[axes - 1] = array.strides(d);
            } else {
                shape[axes] = array.shape(d);
                strides[axes++] = array.strides(d);
            }
        }
        if (axes == 0) shape[axes++] = 1;  // a zero-dimensional array holds one item
        add_items(static_cast<const char*>(array.data()), shape.data(), strides.data(), axes,
                  static_cast<std::size_t>(array.itemsize()));
    }
    std::uint64_t value() const { return state_; }

private:
    static std::uint64_t mix(std::uint64_t state, std::uint64_t word) {
        state = (state ^ word) * 0x9E3779B97F4A7C15ull;
        return state ^ (state >> 32);
    }
    static py::array as_items(py::handle values) {
        py::array array = py::array::ensure(values);
        if (!array) throw py::error_already_set();
        if (array.itemsize() > 8) throw py::type_error("a fit's digest takes items of at most 8 bytes");
        return array;
    }
    void add_header(const py::array& array) {
        add(static_cast<std::uint64_t>(array.ndim()));
        add(static_cast<std::uint64_t>(array.itemsize()));
        for (py::ssize_t d = 0; d < array.ndim(); ++d) add(static_cast<std::uint64_t>(array.shape(d)));
    }
    // The item at `at` of `size` bytes (1 to 8), as a word; the usual sizes
    // are copied by fixed-size loads.
    static std::uint64_t item(const char* at, std::size_t size) {
        std::uint64_t word = 0;
        switch (size) {
            case 8:
                std::memcpy(&word, at, 8);
                break;
            case 4:
                std::memcpy(&word, at, 4);
                break;
            case 1:
                std::memcpy(&word, at, 1);
                break;
            default:
                std::memcpy(&word, at, size);
        }
        return word;
    }
    void add_items(const char* at, const py::ssize_t* shape, const py::ssize_t* strides, std::size_t axes,
                   std::size_t size) {
        if (axes > 1) {
            for (py::ssize_t k = 0; k < shape[0]; ++k)
                add_items(at + k * strides[0], shape + 1, strides + 1, axes - 1, size);
            return;
        }
        // The innermost run in four lanes, whose mixing chains overlap.
        std::uint64_t lanes[4] = {state_, ~state_, state_ >> 1, ~state_ >> 1};
        py::ssize_t k = 0;
        for (; k + 4 <= shape[0]; k += 4)
            for (int lane = 0; lane < 4; ++lane)
                lanes[lane] = mix(lanes[lane], item(at + (k + lane) * strides[0], size));
        for (; k < shape[0]; ++k) lanes[0] = mix(lanes[0], item(at + k * strides[0], size));
        for (std::uint64_t lane : lanes) add(lane);
    }
    std::uint64_t state_ = 0x243F6A8885A308D3ull;
};

// Which fit of `est` the trees were read from: the object the fit made,
// which a refit replaces (the booster of XGBoost and LightGBM, the tree or
// the list or array of trees of scikit-learn; None for CatBoost, which
// keeps its model inside the estimator), and a digest of what the reader
// takes, which a change in place moves (a warm start's added trees, trees
// cut from `estimators_`, a leaf value written into `tree_.value`, an
// XGBoost booster's `update`). The digest is taken at every call, so it
// holds what is cheap to read:
// - scikit-learn: each tree's arrays, as the reader takes them, their count
//   and scale, the class count and a boosting's loss (about 4 us a tree and
//   20 ns a node: some 0.4 ms for 100 trees of depth 5, against the 4 to
//   14 ms a call of such a model takes, 4 ms for 100 trees of 1,900 nodes,
//   against 26 ms);
// - XGBoost: the booster's boosted rounds and the estimator's objective;
// - LightGBM: the booster's iteration and tree counts;
// - CatBoost: the tree count, the leaf values and their scale.
// Not a booster's own bytes: XGBoost's `save_raw` costs about 6 us a tree
// and LightGBM's model text 17 (at 100 trees 0.6 and 1.7 ms, against some
// 4 ms a call). A change in place these miss (a model loaded into the same
// booster) shows at the check of the explained row, which then reads the
// model again (exact_values); one the row does not reach (a LightGBM leaf
// only background rows reach, set by `set_leaf_output`) is not seen.
struct FitToken {
    py::object made = py::none();
    std::uint64_t digest = 0;
    bool known = false;  // false: a fit these readers cannot tell, of which nothing is kept
    bool same(const FitToken& other) const {
        return known && other.known && made.is(other.made) && digest == other.digest;
    }
};

inline FitToken sklearn_fit(py::handle est, Reader reader) {
    FitToken fit;
    fit.made = reader == Reader::sklearn_tree ? est.attr("tree_") : est.attr("estimators_");
    Digest digest;
    digest.add(static_cast<std::uint64_t>(reader));
    if (py::hasattr(est, "classes_")) digest.add(static_cast<std::uint64_t>(py::len(est.attr("classes_"))));
    if (reader == Reader::sklearn_boosting) digest.add_hash(py::str(est.attr("loss")));
    const SklearnMembers members = sklearn_members(est, reader);
    digest.add(static_cast<std::uint64_t>(members.trees.size()));
    digest.add(members.scale);
    for (const py::object& tree : members.trees) {
        const SklearnTree arrays = sklearn_tree(tree);
        if (arrays.go_left.is_none())
            digest.add_arrays({arrays.left, arrays.right, arrays.feature, arrays.threshold});
        else
            digest.add_arrays({arrays.left, arrays.right, arrays.feature, arrays.threshold, arrays.go_left});
        digest.add_array(arrays.value);
    }
    fit.digest = digest.value();
    fit.known = true;
    return fit;
}

// Raises what reading the estimator raises (not fitted, a shape the readers
// do not know).
inline FitToken fit_token(py::handle est, Reader reader) {
    FitToken fit;
    Digest digest;
    switch (reader) {
        case Reader::xgboost:
            fit.made = est.attr("get_booster")();
            digest.add(fit.made.attr("num_boosted_rounds")().cast<std::uint64_t>());
            digest.add_hash(py::getattr(est, "objective", py::none()));
            break;
        case Reader::lightgbm:
            fit.made = est.attr("booster_");
            digest.add(fit.made.attr("current_iteration")().cast<std::uint64_t>());
            digest.add(fit.made.attr("num_trees")().cast<std::uint64_t>());
            break;
        case Reader::catboost_regressor:
        case Reader::catboost_classifier:
            digest.add(est.attr("tree_count_").cast<std::uint64_t>());
            digest.add_array(est.attr("get_leaf_values")());
            digest.add(est.attr("get_scale_and_bias")()[py::int_(0)].cast<double>());
            break;
        case Reader::sklearn_tree:
        case Reader::sklearn_forest:
        case Reader::sklearn_boosting:
            return sklearn_fit(est, reader);
        case Reader::none:
            return fit;
    }
    fit.digest = digest.value();
    fit.known = true;
    return fit;
}

// The fit of `est`, or an unknown one where reading it fails: such a model
// is read and asked at every call.
inline FitToken fit_of(py::handle est, Reader reader) {
    try {
        return fit_token(est, reader);
    } catch (py::error_already_set&) {
        return FitToken{};
    }
}

// The trees of the model's current fit: read from the model the first time
// a fit is explained and kept for its next explanations, since reading a
// model (an XGBoost booster's JSON, a CatBoost document) costs more than
// explaining a row; a refit or a change in place (a new fit token) is read
// again. The few most recently explained fits are kept, the newest first,
// in the runtime's state ("kept" above): the estimator by weak reference,
// with its fit's token and its trees, so an entry goes with its estimator.
// A model whose fit cannot be told, or that cannot be weakly referenced, is
// read at every call.
struct ReadFit {
    py::object estimator;  // a weak reference
    FitToken fit;
    bool regression;
    std::optional<FlatTrees> trees;
};
using KeptFits = kept::Recent<ReadFit>;
constexpr const char* kKeptFitsKey = "quorvel.explain.tree_shap.read_fits";
constexpr std::size_t kKeptFits = 4;

inline void drop_dead_fits() {
    if (auto* fits = kept::find<KeptFits>(kKeptFitsKey))
        fits->drop([](const ReadFit& entry) { return !kept::alive(entry.estimator); });
}

// The trees of `est` and whether they are the kept ones; `afresh` reads
// them (and keeps what is read) whatever is kept.
struct FitTrees {
    std::optional<FlatTrees> trees;
    bool kept = false;
};

inline FitTrees trees_of_fit(py::handle est, Reader reader, const FitToken& fit, bool regression, bool afresh) {
    if (!fit.known) return {read_trees(est, reader, regression), false};
    for (const KeptFits::Entry& entry : kept::in_state<KeptFits>(kKeptFitsKey).entries()) {
        if (afresh || !kept::referent(entry->estimator).is(est) || entry->regression != regression ||
            !entry->fit.same(fit))
            continue;
        kept::in_state<KeptFits>(kKeptFitsKey).to_front(entry);
        return {entry->trees, true};
    }
    FitTrees read{read_trees(est, reader, regression), false};
    std::optional<py::object> ref = kept::weak(est, drop_dead_fits);
    if (!ref) return read;
    // One entry per estimator: a refit replaces its earlier fit.
    kept::in_state<KeptFits>(kKeptFitsKey)
        .keep(std::make_shared<ReadFit>(ReadFit{*ref, fit, regression, read.trees}), kKeptFits,
              [&](const ReadFit& entry) {
                  py::object held = kept::referent(entry.estimator);
                  return held.is_none() || held.is(est);
              });
    return read;
}

inline py::array_t<double> as_table(py::handle X, bool single_precision) {
    py::object np = qv::np();
    py::object table = np.attr("asarray")(X, "dtype"_a = single_precision ? "float32" : "float64");
    return np.attr("ascontiguousarray")(table, "dtype"_a = "float64").cast<py::array_t<double>>();
}

inline py::array_t<double> as_vector(py::handle values) {
    return np().attr("ravel")(np().attr("asarray")(values, "dtype"_a = "float64")).cast<py::array_t<double>>();
}

// The trees' sum at the rows [first, last) of `rows`.
inline std::vector<double> tree_sums(const FlatTrees& t, const py::array_t<double>& rows, std::size_t first,
                                     std::size_t last) {
    const auto view = t.view();
    const auto p = static_cast<std::size_t>(rows.shape(1));
    std::vector<double> sums;
    for (auto r = first; r < last; ++r) sums.push_back(qv::native::ensemble_sum(view, rows.data() + r * p));
    return sums;
}

// The margin constant: the median of the margin gaps of the rows (the
// libraries keep it apart from the trees).
inline double margin_constant(std::vector<double> gaps) {
    std::nth_element(gaps.begin(), gaps.begin() + static_cast<std::ptrdiff_t>(gaps.size() / 2), gaps.end());
    return gaps[gaps.size() / 2];
}

// ---- the model's outputs on a background, asked once
//
// The check below compares the table with the model's own output on every
// row used, the background's too; a loop over rows explains each against
// the same background, so the model's outputs on it (the margin and the
// explained output, each row's) are kept for the few most recent
// backgrounds and asked again only for a new background (by content), a
// refit or a change in place (the fit token of the library's estimator,
// the same token as the kept trees'), another model object or another
// calibrator of it. The explained row is predicted at every call, so a
// change of the prediction function the key misses still shows there (and
// the call then asks the model afresh, exact_values). Outputs are kept only
// once the trees have given them: a prediction the trees miss (a patched
// one, say) leaves nothing a later call would check against. The table's
// side of the check, which depends on nothing else, is kept with them: each
// background row's sum of the trees, from which every call takes the
// margin gaps and checks each background row again at the call's margin
// constant.
// They are kept in the runtime's state as the fits are ("kept" above): the
// model, its library estimator and its calibrator by weak reference, so an
// entry goes with any of them; a model, estimator or calibrator that
// cannot be weakly referenced is asked for the background at every call.
struct BackgroundOutputs {
    py::object model, estimator, calibrator;  // weak references; calibrator None for a model without one
    FitToken fit;
    bool regression;
    std::vector<double> rows, margin, expected;
    std::vector<double> sums;  // the trees' sum at each background row, as the table reads it

    bool gone() const {
        return !kept::alive(model) || !kept::alive(estimator) || (!calibrator.is_none() && !kept::alive(calibrator));
    }
    bool of(py::handle m, py::handle est, py::handle cal) const {
        if (!kept::referent(model).is(m) || !kept::referent(estimator).is(est)) return false;
        return calibrator.is_none() ? cal.is_none() : kept::referent(calibrator).is(cal);
    }
};
using KeptBackgrounds = kept::Recent<BackgroundOutputs>;
constexpr const char* kKeptBackgroundsKey = "quorvel.explain.tree_shap.background_outputs";
constexpr std::size_t kKeptBackgrounds = 4;

inline void drop_dead_backgrounds() {
    if (auto* kept = kept::find<KeptBackgrounds>(kKeptBackgroundsKey))
        kept->drop([](const BackgroundOutputs& entry) { return entry.gone(); });
}

// Whether two tables hold the same values bit for bit: a missing value (a
// NaN) equals itself, where the floating == would ask a background with
// missing values afresh at every call.
inline bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// The kept outputs of `background_rows` for this model, estimator,
// calibrator and fit, moved first; null when none are kept.
inline KeptBackgrounds::Entry kept_outputs(py::handle model, py::handle estimator, py::handle calibrator,
                                           const FitToken& fit, bool regression,
                                           const std::vector<double>& background_rows) {
    KeptBackgrounds& kept = kept::in_state<KeptBackgrounds>(kKeptBackgroundsKey);
    for (const KeptBackgrounds::Entry& entry : kept.entries()) {
        if (!entry->of(model, estimator, calibrator) || !entry->fit.same(fit) || entry->regression != regression ||
            !same_bits(entry->rows, background_rows))
            continue;
        kept.to_front(entry);
        return entry;
    }
    return nullptr;
}

// Keeps `outputs`, the model's outputs on a new background, first; null
// (nothing kept) when the model, estimator or calibrator cannot be weakly
// referenced.
inline KeptBackgrounds::Entry keep_outputs(BackgroundOutputs outputs, py::handle model, py::handle estimator,
                                           py::handle calibrator) {
    std::optional<py::object> m = kept::weak(model, drop_dead_backgrounds);
    std::optional<py::object> est = kept::weak(estimator, drop_dead_backgrounds);
    std::optional<py::object> cal = py::object(py::none());
    if (!calibrator.is_none()) cal = kept::weak(calibrator, drop_dead_backgrounds);
    if (!m || !est || !cal) return nullptr;
    outputs.model = *m;
    outputs.estimator = *est;
    outputs.calibrator = *cal;
    auto entry = std::make_shared<BackgroundOutputs>(std::move(outputs));
    // One entry per model and background: a later fit's outputs replace an
    // earlier one's.
    kept::in_state<KeptBackgrounds>(kKeptBackgroundsKey)
        .keep(entry, kKeptBackgrounds, [&](const BackgroundOutputs& b) {
            return b.gone() || (b.of(model, estimator, calibrator) && b.regression == entry->regression &&
                                same_bits(b.rows, entry->rows));
        });
    return entry;
}

// ---- one call

// The explained row over its background, as the trees and the model read them.
struct CallRows {
    py::object x, both;  // the row as a table of one, and over the background
    py::array_t<double> table;  // `both` as the trees read it
    std::vector<double> background;  // the background as the model reads it (in double, before any float32 rounding)
    std::size_t n = 0, p = 0;
};

inline CallRows call_rows(py::handle row, py::handle background, bool single_precision) {
    py::object np = qv::np();
    CallRows c;
    c.x = np.attr("asarray")(row).attr("reshape")(1, -1);
    py::object bg = np.attr("asarray")(background).attr("astype")(c.x.attr("dtype"), "copy"_a = false);
    c.both = np.attr("concatenate")(py::make_tuple(c.x, bg));
    c.table = as_table(c.both, single_precision);
    c.n = static_cast<std::size_t>(c.table.shape(0));
    c.p = static_cast<std::size_t>(c.table.shape(1));
    const py::array_t<double> as_read = single_precision ? as_table(c.both, false) : c.table;
    c.background.assign(as_read.data() + c.p, as_read.data() + c.n * c.p);
    return c;
}

// The model's margin and explained output at every row of a call and the
// trees' sums there, the explained row first.
struct CallOutputs {
    std::vector<double> margin, expected, sums;
};

// The margin constant of `out` (0 for an output that is the trees' sum
// itself) when the trees give the model's output at every row; nullopt
// when they do not.
inline std::optional<double> reproduced_base(const FlatTrees& trees, const CallOutputs& out) {
    const std::size_t n = out.sums.size();
    double base = 0.0;
    if (trees.margin) {
        std::vector<double> gaps(n);
        for (std::size_t r = 0; r < n; ++r) gaps[r] = out.margin[r] - out.sums[r];
        base = margin_constant(std::move(gaps));
    }
    for (std::size_t r = 0; r < n; ++r) {
        const double mine = qv::native::linked_output(base + out.sums[r], trees.link);
        if (!(std::abs(mine - out.expected[r]) <= kReproductionTolerance * (1.0 + std::abs(out.expected[r]))))
            return std::nullopt;
    }
    return base;
}

// What one try at the exact values came to: the values, or none, with
// whether the trees failed the check and whether the trees or the
// background's outputs were kept ones.
struct Attempt {
    std::optional<py::object> values;
    bool refuted = false;
    bool kept = false;
};

// One try, from the kept trees and background outputs where they are
// kept and `afresh` is false, else from the model read and asked now. The
// background's outputs are kept only once the check has passed, so what is
// kept never sends a later call to Kernel SHAP.
inline Attempt exact_attempt(py::handle model, py::handle estimator, py::handle predict, py::handle row,
                             py::handle background, bool regression, Reader reader, const FitToken& fit,
                             bool afresh) {
    Attempt attempt;
    FitTrees read;
    try {
        read = trees_of_fit(estimator, reader, fit, regression, afresh);
    } catch (py::error_already_set&) {
        return attempt;  // a shape of model the readers do not know
    }
    if (!read.trees || read.trees->roots.empty()) return attempt;
    const FlatTrees& trees = *read.trees;
    const CallRows c = call_rows(row, background, trees.single_precision);
    if (trees.link == ShapLink::logistic && c.p > kLogisticFeatureLimit) return attempt;
    for (std::int64_t f : trees.feature)
        if (f >= static_cast<std::int64_t>(c.p)) return attempt;
    py::array_t<double> phi(static_cast<py::ssize_t>(c.p));
    auto explain = [&](double base) {
        const auto view = trees.view();
        py::gil_scoped_release released;
        qv::native::interventional_shap(view, c.table.data(), 1, c.p, c.table.data() + c.p, c.n - 1, base,
                                        trees.link, phi.mutable_data());
    };
    // The identity link's values do not depend on the margin constant, so
    // they are worked out before the model is asked: a library's predict,
    // even of one row, may wake its thread team, whose threads then spin on
    // the processors for some milliseconds and would slow the kernel's own.
    const bool explained_first = trees.link == ShapLink::identity;
    if (explained_first) explain(0.0);
    py::object np = qv::np();
    // The model's margin and explained output on `table`'s rows, as doubles.
    auto margin_of = [&](py::handle table) {
        if (!trees.margin) return std::vector<double>(py::len(table), 0.0);
        py::array_t<double> m = as_vector(trees.margin(estimator, table));
        return std::vector<double>(m.data(), m.data() + m.size());
    };
    auto explained_of = [&](py::handle table) {
        py::object out = predict(table);
        py::array_t<double> e = as_vector(regression ? out : np.attr("asarray")(out)[py::make_tuple(
                                                                 py::reinterpret_steal<py::object>(
                                                                     PySlice_New(nullptr, nullptr, nullptr)),
                                                                 1)]);
        return std::vector<double>(e.data(), e.data() + e.size());
    };
    py::object calibrator = py::getattr(model, "calibrator_", py::none());
    // the kept entry of this background, if any: held here, so Python code
    // run below that drops it from the list leaves it whole for this call
    KeptBackgrounds::Entry outputs = !fit.known || afresh ? nullptr
                                                          : kept_outputs(model, estimator, calibrator, fit,
                                                                         regression, c.background);
    attempt.kept = read.kept || outputs;
    CallOutputs out;
    if (outputs) {
        out = {margin_of(c.x), explained_of(c.x), tree_sums(trees, c.table, 0, 1)};
        if (out.margin.size() != 1 || out.expected.size() != 1) return attempt;
        out.margin.insert(out.margin.end(), outputs->margin.begin(), outputs->margin.end());
        out.expected.insert(out.expected.end(), outputs->expected.begin(), outputs->expected.end());
        out.sums.insert(out.sums.end(), outputs->sums.begin(), outputs->sums.end());
    } else {
        out = {margin_of(c.both), explained_of(c.both), tree_sums(trees, c.table, 0, c.n)};
        if (out.margin.size() != c.n || out.expected.size() != c.n) return attempt;
    }
    const std::optional<double> base = reproduced_base(trees, out);
    attempt.refuted = !base;
    if (!base) return attempt;
    if (!outputs && fit.known)
        keep_outputs(BackgroundOutputs{py::none(), py::none(), py::none(), fit, regression, c.background,
                                       std::vector<double>(out.margin.begin() + 1, out.margin.end()),
                                       std::vector<double>(out.expected.begin() + 1, out.expected.end()),
                                       std::vector<double>(out.sums.begin() + 1, out.sums.end())},
                     model, estimator, calibrator);
    if (!explained_first) explain(*base);
    attempt.values = py::object(phi);
    return attempt;
}

// The explained output (predict, or predict_proba's class 1) of a tree
// model at `row` against `background`, exact; nullopt for a model this
// does not cover (the caller keeps Kernel SHAP). `predict` is the function
// Kernel SHAP would call.
// A check that fails on kept trees or kept outputs may come from a change
// in place that the fit's token misses (a model loaded into the same
// XGBoost booster, a LightGBM leaf set by `set_leaf_output`): the model is
// then read and asked afresh once, and what that finds replaces what was
// kept, so Kernel SHAP is kept only while the model itself differs from
// its trees.
inline std::optional<py::object> exact_values(py::handle model, py::handle predict, py::handle row,
                                              py::handle background, bool regression) {
    py::object estimator = library_estimator(model);
    Reader reader = Reader::none;
    try {
        reader = reader_of(estimator);
    } catch (py::error_already_set&) {
        return std::nullopt;  // a class whose instance check fails
    }
    if (reader == Reader::none) return std::nullopt;
    const FitToken fit = fit_of(estimator, reader);
    Attempt first = exact_attempt(model, estimator, predict, row, background, regression, reader, fit, false);
    if (first.values || !first.refuted || !first.kept) return first.values;
    return exact_attempt(model, estimator, predict, row, background, regression, reader, fit, true).values;
}

}  // namespace quorvel::testsuite::explain::tree_shap
