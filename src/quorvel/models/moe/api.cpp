// QvMoERegressor and QvMoEClassifier: the mixture engine between the
// scikit-learn mixin and the model base, with the expert family chosen by
// name ("xgboost", "lightgbm", "catboost") and built from the extra
// arguments, and the prediction hooks the model bases call.
#include "prelude.hpp"
#include "quorvel/models/labels.hpp"
#include "runtime/imports.hpp"

#include <string>

namespace quorvel::models::moe::api {

constexpr qv::ThisModule self_module{"quorvel.models.moe.api"};

namespace {

using qv::np;

const char* const kParams =
    "self, name: str = None, n_clusters: int = 10, cluster_method: str = 'kmeans', centroids=None, "
    "calibration: bool = True, cv=3, feature_names: list = None, cluster_features: list = None, "
    "gating_features: list = None, ltc_baseline_n_estimators: int = 300, ltc_baseline_max_depth: int = 2, "
    "ltc_n_estimators: int = 100, ltc_max_depth: int = 5, expert: str = 'xgboost', *args, **kwargs";

const char* const kEngineParams[] = {"n_clusters",       "cluster_method",
                                     "centroids",        "calibration",
                                     "cv",               "feature_names",
                                     "cluster_features", "gating_features",
                                     "ltc_baseline_n_estimators", "ltc_baseline_max_depth",
                                     "ltc_n_estimators", "ltc_max_depth"};

const char* const kParamsDoc =
    "Parameters\n"
    "----------\n"
    "name : str, default=None\n"
    "n_clusters : int, default=10\n"
    "cluster_method : {\"kmeans\", \"ltc\"}, default=\"kmeans\"\n"
    "centroids : array-like, default=None\n"
    "calibration : bool, default=True\n"
    "cv : int or splitter, default=3\n"
    "feature_names, cluster_features, gating_features : list of str, default=None\n"
    "ltc_baseline_n_estimators, ltc_baseline_max_depth, ltc_n_estimators, ltc_max_depth : int\n"
    "    Settings of the \"ltc\" clustering (300, 2, 100, 5).\n"
    "expert : {\"xgboost\", \"lightgbm\", \"catboost\"}, default=\"xgboost\"\n"
    "    The expert family.\n"
    "*args, **kwargs\n"
    "    Passed to the expert wrapper's constructor (its first positional parameter is the\n"
    "    wrapper's name; keywords reach the library model).";

struct Family {
    const char* expert;
    const char* regressor;
    const char* classifier;
};

const Family kFamilies[] = {{"xgboost", "QvXGBRegressor", "QvXGBClassifier"},
                            {"lightgbm", "QvLGBMRegressor", "QvLGBMClassifier"},
                            {"catboost", "QvCatBoostRegressor", "QvCatBoostClassifier"}};

py::object expert_wrapper(py::handle expert, bool classifier, py::handle args, py::handle kwargs) {
    for (const Family& family : kFamilies)
        if (py::isinstance<py::str>(expert) && qv::equals(expert, family.expert))
            return qv::module_attr(self_module, classifier ? family.classifier : family.regressor)(
                *py::reinterpret_borrow<py::tuple>(args), **py::reinterpret_borrow<py::dict>(kwargs));
    qv::raise(PyExc_ValueError, "expert " + std::string(py::str(py::repr(expert))) +
                                    " is not a known expert family; pass expert=\"xgboost\", \"lightgbm\" or "
                                    "\"catboost\".");
}

void init_estimator(qv::Args& a, bool classifier) {
    py::object self = a.self();
    self.attr("name") = a["name"];
    self.attr("expert") = a["expert"];
    py::dict kw;
    kw["estimator"] = expert_wrapper(a["expert"], classifier, a["args"], a["kwargs"]);
    for (const char* name : kEngineParams) kw[name] = a[name];
    qv::module_attr(self_module, "MoE").attr("__init__")(self, **kw);
}

py::object raw(py::handle self, py::handle X) {
    py::object checked = qv::module_attr(self_module, "check_array")(X);
    qv::module_attr(self_module, "check_is_fitted")(self);
    return self.attr("get_raw_output")(checked);
}

// Rows (-d, d) / 2 through a row-wise softmax: (1 - logistic(d), logistic(d)).
py::object probabilities(py::handle self, py::handle X) {
    py::object d = self.attr("_decision_function")(X);
    py::object pairs = py::object(np().attr("vstack")(py::make_tuple(-d, d)).attr("T")) / py::int_(2);
    qv::module_attr(self_module, "softmax")(pairs, "copy"_a = false);
    return pairs;
}

void build_regressor(qv::Module& m) {
    std::string doc = std::string("A mixture of boosted-tree experts for regression.\n\n") + kParamsDoc;
    auto cls = m.cls("QvMoERegressor",
                     py::make_tuple(qv::module_attr(self_module, "RegressorMixin"), qv::module_attr(self_module, "MoE"),
                                    qv::module_attr(self_module, "ModelBaseRegressor")),
                     doc.c_str());
    cls.method("__init__", kParams, [](qv::Args& a) { init_estimator(a, false); });
    cls.method(
        "_predict", "self, X", [](qv::Args& a) { return raw(a.self(), a["X"]); },
        "The blended prediction per row (float64).");
    cls.build(m);
}

void build_classifier(qv::Module& m) {
    std::string doc = std::string("A mixture of boosted-tree experts for two classes.\n\n") + kParamsDoc;
    auto cls =
        m.cls("QvMoEClassifier",
              py::make_tuple(qv::module_attr(self_module, "ClassifierMixin"), qv::module_attr(self_module, "MoE"),
                             qv::module_attr(self_module, "ModelBaseClassifier")),
              doc.c_str());
    cls.method("__init__", kParams, [](qv::Args& a) { init_estimator(a, true); });
    cls.method("__sklearn_tags__", "self", [](qv::Args& a) { return labels::binary_tags(a); },
               labels::kBinaryTagsDoc);
    cls.method(
        "_decision_function", "self, X", [](qv::Args& a) { return raw(a.self(), a["X"]); },
        "The blended log-odds of the second class per row (float64).");
    cls.method(
        "_predict_proba", "self, X", [](qv::Args& a) { return probabilities(a.self(), a["X"]); },
        "The (n, 2) class probabilities (1 - logistic(d), logistic(d)) of the blended log-odds d.");
    cls.build(m);
}

}  // namespace

QV_MODULE(self_module.name) {
    m.set("np", qv::import_owned("numpy"));
    m.bind_from("sklearn.utils", "check_array");
    m.bind_from("sklearn.utils.extmath", "softmax");
    m.bind_from("sklearn.utils.validation", "check_is_fitted");
    m.bind_from("sklearn.base", "RegressorMixin");
    m.bind_from("sklearn.base", "ClassifierMixin");
    m.bind_from("quorvel.models.moe.base", "MoE");
    for (const char* wrapper : {"xgboost", "lightgbm", "catboost"}) {
        std::string module = std::string("quorvel.models.wrappers.builtin.") + wrapper;
        for (const Family& family : kFamilies)
            if (std::string(family.expert) == wrapper) {
                m.bind_from(module.c_str(), family.regressor);
                m.bind_from(module.c_str(), family.classifier);
            }
    }
    m.bind_from("quorvel.models.base", "ModelBaseRegressor");
    m.bind_from("quorvel.models.base", "ModelBaseClassifier");
    build_regressor(m);
    build_classifier(m);
}

}  // namespace quorvel::models::moe::api
