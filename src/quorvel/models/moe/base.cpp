// MoE: the engine of the mixture of boosted-tree experts. A fit clusters the
// training rows (learning-trajectory clusters of a baseline's error, k-means
// on standardised cluster columns, or given centroids), then fits per
// cluster a one-versus-rest gate and an expert weighted by the gate, on a
// thread pool; prediction blends the experts by the gates' probabilities.
#include "prelude.hpp"
#include "runtime/imports.hpp"

#include "quorvel/utils/learning_trajectory.hpp"

#include <string>
#include <vector>

namespace quorvel::models::moe::base {

constexpr qv::ThisModule self_module{"quorvel.models.moe.base"};

namespace {

namespace lt = quorvel::utils::learning_trajectory;

using qv::truthy;

using qv::np;
py::slice all() { return py::slice(py::none(), py::none(), py::none()); }
py::object columns(py::handle X, py::handle positions) { return qv::item(X, py::make_tuple(all(), positions)); }
py::object last_column(py::handle proba) {
    return qv::item(proba, py::make_tuple(all(), py::int_(-1)));
}

const char* const kConstructorParams[] = {"estimator",
                                          "n_clusters",
                                          "cluster_method",
                                          "centroids",
                                          "calibration",
                                          "feature_names",
                                          "cluster_features",
                                          "gating_features",
                                          "cv",
                                          "n_jobs",
                                          "ltc_baseline_n_estimators",
                                          "ltc_baseline_max_depth",
                                          "ltc_n_estimators",
                                          "ltc_max_depth"};

// The engine's parameters in the parameter protocol: the eight that name the
// model and its clusters, then the clustering settings, so that a clone and
// set_params keep them on the engine instead of handing them to the expert.
const char* const kProtocolParams[] = {"name",
                                       "n_clusters",
                                       "centroids",
                                       "calibration",
                                       "cv",
                                       "expert",
                                       "feature_names",
                                       "cluster_features",
                                       "cluster_method",
                                       "gating_features",
                                       "ltc_baseline_n_estimators",
                                       "ltc_baseline_max_depth",
                                       "ltc_n_estimators",
                                       "ltc_max_depth"};

// What a fit learns; a refit drops all of it first.
const char* const kFittedState[] = {"feature_names_",  "cluster_features_index_", "gating_features_index_",
                                    "n_cluster_features_", "scaler_",           "cluster_labels_",
                                    "centroids_scaled_", "centroids_",           "estimators_",
                                    "pr_estimators_",  "unique_labels_",         "is_fitted_"};

const char* const kEngineDoc =
    "The mixture of boosted-tree experts: clusters, one gate and one weighted expert per cluster.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "estimator : estimator\n"
    "    The expert; each cluster fits a clone of it.\n"
    "n_clusters : int, default=10\n"
    "cluster_method : {\"ltc\", \"kmeans\"}, default=\"ltc\"\n"
    "    Not read when centroids are given.\n"
    "centroids : array-like, default=None\n"
    "    Fixed centroids in the raw units of the cluster columns, n_clusters rows.\n"
    "calibration : bool, default=True\n"
    "    Wrap each gate in sigmoid calibration (a gate whose calibrated fit fails is fitted plain).\n"
    "cv : int or splitter, default=3\n"
    "feature_names, cluster_features, gating_features : list of str, default=None\n"
    "    Column names, the columns clustered and the columns the gates read (None: all).\n"
    "n_jobs : int, default=-1\n"
    "    Threads of the per-cluster fits (-1: one per processor).\n"
    "ltc_baseline_n_estimators, ltc_baseline_max_depth, ltc_n_estimators, ltc_max_depth : int\n"
    "    The baseline booster and the trajectory clusterer of \"ltc\" (300, 2, 100, 5).";

// ---- parameter protocol ----

py::dict get_params(py::handle self) {
    py::dict params;
    for (const char* name : kProtocolParams)
        params[name] = py::hasattr(self, name) ? py::getattr(self, name) : py::none();
    py::object expert_params = self.attr("estimator").attr("get_params")();
    if (PyDict_Update(params.ptr(), expert_params.ptr()) < 0) throw py::error_already_set();
    return params;
}

bool protocol_param(const std::string& name) {
    for (const char* own : kProtocolParams)
        if (name == own) return true;
    return false;
}

py::object set_params(py::handle self, const py::dict& params) {
    for (auto item : params) {
        std::string name = py::str(item.first);
        if (protocol_param(name)) {
            py::setattr(self, name.c_str(), item.second);
        } else {
            py::dict one;
            one[item.first] = item.second;
            qv::call_kw(self.attr("estimator").attr("set_params"), one);
        }
    }
    return py::reinterpret_borrow<py::object>(self);
}

// ---- fit ----

void drop_fitted_state(py::handle self) {
    py::object state = self.attr("__dict__");
    for (const char* name : kFittedState)
        if (qv::contains(state, name)) state.attr("pop")(name);
}

py::list positions_of(py::handle names, py::handle wanted, long width) {
    py::list out;
    if (wanted.is_none()) {
        for (long j = 0; j < width; ++j) out.append(py::int_(j));
        return out;
    }
    for (py::handle name : wanted) out.append(names.attr("index")(name));
    return out;
}

void set_columns(py::handle self, long width) {
    py::object names = self.attr("feature_names");
    py::list fitted;
    if (names.is_none())
        for (long j = 0; j < width; ++j) fitted.append(py::str("X" + std::to_string(j)));
    else
        fitted = py::list(qv::module_attr(self_module, "copy").attr("deepcopy")(names));
    self.attr("feature_names_") = fitted;
    self.attr("cluster_features_index_") = positions_of(fitted, self.attr("cluster_features"), width);
    self.attr("gating_features_index_") = positions_of(fitted, self.attr("gating_features"), width);
    self.attr("n_cluster_features_") = py::int_(py::len(self.attr("cluster_features_index_")));
}

py::object ltc_labels(py::handle self, py::handle X, py::handle y, py::handle w) {
    py::object flat_y = np().attr("ravel")(y);
    py::object response;
    if (truthy(qv::module_attr(self_module, "is_regressor")(self))) {
        py::object baseline = qv::module_attr(self_module, "QvXGBRegressor")(
            "max_depth"_a = self.attr("ltc_baseline_max_depth"),
            "n_estimators"_a = self.attr("ltc_baseline_n_estimators"), "random_state"_a = 0);
        baseline.attr("fit")(X, y, "sample_weight"_a = w);
        response = np().attr("abs")(np().attr("ravel")(baseline.attr("predict")(X)) - flat_y);
    } else {
        py::object baseline = qv::module_attr(self_module, "QvXGBClassifier")(
            "max_depth"_a = self.attr("ltc_baseline_max_depth"),
            "n_estimators"_a = self.attr("ltc_baseline_n_estimators"), "random_state"_a = 0);
        baseline.attr("fit")(X, y, "sample_weight"_a = w);
        py::object p = qv::item(baseline.attr("predict_proba")(X), py::make_tuple(all(), py::int_(1)));
        response = np().attr("abs")(np().attr("ravel")(p) - flat_y);
    }
    // The rows clustered by how a booster learns the baseline's error.
    lt::Settings settings{self.attr("n_clusters"), self.attr("ltc_n_estimators"), py::float_(0.05),
                          self.attr("ltc_max_depth"), py::int_(0), py::str("Regression"), py::str("linear"),
                          py::none()};
    lt::Weights weights = lt::own_weights(settings);
    lt::Fitted clusters = lt::fit(settings, settings.n_clusters, X, response, w, weights);
    return lt::predict(settings, clusters, X, weights);
}

py::object kmeans_labels(py::handle self, py::handle scaled, py::handle w) {
    py::object kmeans =
        qv::module_attr(self_module, "KMeans")("n_clusters"_a = self.attr("n_clusters"), "random_state"_a = 0);
    kmeans.attr("fit")(scaled, "sample_weight"_a = w);
    py::object labels = kmeans.attr("predict")(scaled);
    self.attr("centroids_scaled_") = kmeans.attr("cluster_centers_");
    self.attr("centroids_") = self.attr("scaler_").attr("inverse_transform")(kmeans.attr("cluster_centers_"));
    return labels;
}

py::object centroid_labels(py::handle self, py::handle scaled) {
    py::object given = np().attr("asarray")(self.attr("centroids"));
    py::object n_clusters = self.attr("n_clusters"), width = self.attr("n_cluster_features_");
    if (!qv::equals(given.attr("size"), n_clusters * width))
        qv::raise(PyExc_ValueError, "The shape of centroids does not match with n_clusters * self.n_cluster_features_.");
    py::object centroids = given.attr("reshape")(n_clusters, width);
    self.attr("centroids_") = centroids;
    self.attr("centroids_scaled_") = self.attr("scaler_").attr("transform")(centroids);
    py::object distances = qv::module_attr(self_module, "pairwise_distances")(scaled, self.attr("centroids_scaled_"),
                                                                              "metric"_a = "euclidean");
    return np().attr("argmin")(distances, "axis"_a = 1);
}

py::object cluster_labels(py::handle self, py::handle X, py::handle y, py::handle w, py::handle scaled) {
    if (!self.attr("centroids").is_none()) return centroid_labels(self, scaled);
    py::object method = self.attr("cluster_method");
    if (qv::equals(method, "ltc")) return ltc_labels(self, X, y, w);
    if (qv::equals(method, "kmeans")) return kmeans_labels(self, scaled, w);
    qv::raise(PyExc_ValueError, "cluster_method " + std::string(py::str(py::repr(method))) +
                                    " is not known; pass cluster_method=\"ltc\" or \"kmeans\", or give centroids.");
}

py::object fit(qv::Args& a) {
    py::object self = a.self();
    drop_fitted_state(self);
    py::tuple checked = self.attr("_validate_fit_inputs")(a["X"], a["y"], a["sample_weight"]);
    py::object X = checked[0], y = checked[1], w = checked[2];
    set_columns(self, self.attr("n_features_in_").cast<long>());
    py::object X_cluster = columns(X, self.attr("cluster_features_index_"));
    py::object scaler = qv::module_attr(self_module, "StandardScaler")();
    scaler.attr("fit")(X_cluster);
    self.attr("scaler_") = scaler;
    py::object scaled = scaler.attr("transform")(X_cluster);
    self.attr("cluster_labels_") = cluster_labels(self, X, y, w, scaled);
    py::dict experts, gates;
    self.attr("estimators_") = experts;
    self.attr("pr_estimators_") = gates;
    self.attr("unique_labels_") = np().attr("unique")(self.attr("cluster_labels_"));
    py::object delayed = qv::module_attr(self_module, "delayed"), job = self.attr("fit_cluster");
    py::list jobs;
    py::dict extra = a["kwargs"];
    for (py::handle label : self.attr("unique_labels_")) {
        py::dict kw = qv::dict_copy(extra);
        kw["cluster_id"] = label;
        kw["cluster_labels"] = self.attr("cluster_labels_");
        kw["X"] = X;
        kw["y"] = y;
        kw["sample_weight"] = w;
        jobs.append(qv::call_kw(delayed(job), kw));
    }
    py::object pool =
        qv::module_attr(self_module, "Parallel")("n_jobs"_a = self.attr("n_jobs"), "backend"_a = "threading");
    for (py::handle triple : pool(jobs)) {
        py::tuple parts = py::reinterpret_borrow<py::tuple>(triple);
        experts[parts[0]] = parts[1];
        gates[parts[0]] = parts[2];
    }
    self.attr("is_fitted_") = py::bool_(true);
    return self;
}

py::object plain_gate() {
    return qv::module_attr(self_module, "QvXGBClassifier")("max_depth"_a = 1, "random_state"_a = 0);
}

// The calibrated gate, or the plain one when building or fitting it raised.
py::object fit_gate(py::handle self, py::handle X_gating, py::handle membership, py::handle w) {
    if (truthy(self.attr("calibration"))) {
        try {
            py::object gate = qv::module_attr(self_module, "CalibratedClassifierCV")(
                plain_gate(), "method"_a = "sigmoid", "cv"_a = self.attr("cv"));
            gate.attr("fit")(X_gating, membership, "sample_weight"_a = py::object(w.attr("astype")("float32")));
            return gate;
        } catch (py::error_already_set&) {
            // any failure of the calibrated gate: the plain gate of the same settings below
        }
    }
    py::object gate = plain_gate();
    gate.attr("fit")(X_gating, membership, "sample_weight"_a = w);
    return gate;
}

py::tuple fit_cluster(qv::Args& a) {
    py::object self = a.self(), X = a["X"], y = a["y"], w = a["sample_weight"];
    py::object membership = qv::rich_compare(a["cluster_labels"], a["cluster_id"], Py_EQ).attr("astype")("int64");
    py::object X_gating = columns(X, self.attr("gating_features_index_"));
    py::object gate;
    if (np().attr("mean")(membership).cast<double>() < 1.0) {
        gate = fit_gate(self, X_gating, membership, w);
    } else {
        gate = qv::module_attr(self_module, "DummyClassifier")("strategy"_a = "most_frequent");
        gate.attr("fit")(X_gating, membership, "sample_weight"_a = w);
    }
    py::object expert = qv::module_attr(self_module, "clone")(self.attr("estimator"));
    py::dict kw = qv::dict_copy(a["kwargs"]);
    kw["sample_weight"] = w * last_column(gate.attr("predict_proba")(X_gating));
    expert.attr("fit")(X, y, **kw);
    return py::make_tuple(py::str(py::int_(a["cluster_id"])), expert, gate);
}

// ---- prediction ----

// The blend sum_k p_k f_k / sum_k p_k over the clusters in label order; a
// row whose gates all give 0 takes the experts' plain mean (equal weights)
// instead of the NaN of 0 / 0.
py::object raw_output(py::handle self, py::handle X) {
    py::object X_gating = columns(X, self.attr("gating_features_index_"));
    const bool regressor = truthy(qv::module_attr(self_module, "is_regressor")(self));
    const bool classifier = !regressor && truthy(qv::module_attr(self_module, "is_classifier")(self));
    const auto n = py::len(X);
    py::object pred = np().attr("zeros")(n, "dtype"_a = "float64");
    py::object plain = np().attr("zeros")(n, "dtype"_a = "float64");
    py::object denominator = np().attr("zeros")(n, "dtype"_a = "float64");
    py::object gates = self.attr("pr_estimators_"), experts = self.attr("estimators_");
    long count = 0;
    for (py::handle label : self.attr("unique_labels_")) {
        py::str key(py::int_(py::reinterpret_borrow<py::object>(label)));
        py::object pr = last_column(gates[key].attr("predict_proba")(X_gating));
        if (regressor || classifier) {
            py::object output = np().attr("asarray")(
                experts[key].attr(regressor ? "predict" : "decision_function")(X), "dtype"_a = "float64");
            output = np().attr("ravel")(output);
            pred = pred + pr * output;
            plain = plain + output;
        }
        denominator = denominator + pr;
        ++count;
    }
    py::object unclaimed = qv::rich_compare(denominator, py::int_(0), Py_EQ);
    py::object safe = np().attr("where")(unclaimed, py::int_(1), denominator);
    py::object blended = pred / safe;
    return np().attr("where")(unclaimed, plain / py::int_(count ? count : 1), blended);
}

py::tuple pr_weight(py::handle self, py::handle X) {
    py::object X_gating = columns(X, self.attr("gating_features_index_"));
    py::dict gates = self.attr("pr_estimators_");
    py::list names;
    py::object weight = np().attr("zeros")(py::make_tuple(py::len(gates), 1), "dtype"_a = "float64");
    long i = 0;
    for (auto entry : gates) {
        names.append(entry.first);
        // Row i takes the gate's column for the one row: more rows fail to broadcast.
        weight[py::int_(i)] = last_column(entry.second.attr("predict_proba")(X_gating));
        ++i;
    }
    py::object total = weight.attr("sum")();
    if (total.cast<double>() > 0) weight = weight / total;
    return py::make_tuple(weight, np().attr("array")(names));
}

void build_engine(qv::Module& m) {
    auto cls = m.cls("MoE", py::make_tuple(qv::module_attr(self_module, "BaseEstimator")), kEngineDoc);
    cls.method("__init__",
               "self, estimator, n_clusters: int = 10, cluster_method: str = 'ltc', centroids=None, "
               "calibration: bool = True, cv=3, feature_names: list = None, cluster_features: list = None, "
               "gating_features: list = None, n_jobs=-1, ltc_baseline_n_estimators: int = 300, "
               "ltc_baseline_max_depth: int = 2, ltc_n_estimators: int = 100, ltc_max_depth: int = 5",
               [](qv::Args& a) {
                   for (const char* name : kConstructorParams) py::setattr(a.self(), name, a[name]);
               });
    cls.method(
        "__sklearn_is_fitted__", "self",
        [](qv::Args& a) {
            py::object self = a.self();
            return py::bool_(py::hasattr(self, "is_fitted_") && truthy(self.attr("is_fitted_")));
        },
        "Whether fit has completed.");
    cls.method(
        "set_params", "self, **params", [](qv::Args& a) { return set_params(a.self(), a["params"]); },
        "Set the engine's own parameters (the name, the cluster settings, the expert family) on the\n"
        "engine and hand every other one to the expert; returns the engine.");
    cls.method(
        "get_params", "self, deep=True", [](qv::Args& a) { return get_params(a.self()); },
        "The engine's own parameters (the name, n_clusters, centroids, calibration, cv, expert,\n"
        "feature_names, cluster_features, cluster_method, gating_features and the four ltc\n"
        "settings; None when absent) updated with the expert's parameters.");
    cls.method("fit_cluster", "self, cluster_id, cluster_labels, X, y, sample_weight, **kwargs", fit_cluster,
               "Fit one cluster's gate and expert; returns (cluster key, expert, gate).");
    cls.method("fit", "self, X, y, sample_weight=None, **kwargs", fit,
               "Cluster the rows and fit a gate and an expert per cluster; extra keywords reach every\n"
               "expert's fit. Returns the engine.");
    cls.method(
        "get_raw_output", "self, X", [](qv::Args& a) { return raw_output(a.self(), a["X"]); },
        "The experts' outputs (predictions, or log-odds for a classifier) blended by the gates'\n"
        "probabilities; a row that every gate gives 0 takes the experts' plain mean.");
    cls.method(
        "get_pr_weight", "self, X", [](qv::Args& a) { return pr_weight(a.self(), a["X"]); },
        "(weights, expert names) of one row: each gate's probability, normalised when their sum is\n"
        "above 0, as a (number of experts, 1) array, and the experts' keys.");
    cls.method(
        "interpret", "self, dataset",
        [](qv::Args& a) {
            return qv::import_from("quorvel.testsuite.interpret.moe", "InterpretMoeFANOVA")("model"_a = a.self(),
                                                                                             "dataset"_a = a["dataset"]);
        },
        "The mixture's interpreter over the data set.");
    cls.build(m);
}

}  // namespace

QV_MODULE(self_module.name) {
    m.set("np", qv::import_owned("numpy"));
    m.set("copy", qv::import_owned("copy"));
    m.bind_from("sklearn.base", "BaseEstimator");
    m.bind_from("sklearn.base", "clone");
    m.bind_from("sklearn.base", "is_regressor");
    m.bind_from("sklearn.base", "is_classifier");
    m.bind_from("sklearn.preprocessing", "StandardScaler");
    m.bind_from("sklearn.cluster", "KMeans");
    m.bind_from("sklearn.metrics", "pairwise_distances");
    m.bind_from("sklearn.calibration", "CalibratedClassifierCV");
    m.bind_from("sklearn.dummy", "DummyClassifier");
    m.bind_from("joblib", "Parallel");
    m.bind_from("joblib", "delayed");
    m.bind_from("quorvel.models.wrappers.builtin.xgboost", "QvXGBRegressor");
    m.bind_from("quorvel.models.wrappers.builtin.xgboost", "QvXGBClassifier");
    build_engine(m);
}

}  // namespace quorvel::models::moe::base
