// LearningTrajectoryCluster: rows clustered by how a gradient-boosting model
// learns them. Each row's output after every boosting stage (its learning
// trajectory) is weighted by stage, optionally reduced with PCA, and
// clustered with k-means; predict sends new rows the same way.
#include "prelude.hpp"
#include "runtime/imports.hpp"

namespace quorvel::testsuite::utils::ltc {

namespace {

using qv::truthy;

using qv::np;

const char* const kClassDoc = R"doc(Clusters rows by their learning trajectories under a gradient-boosting
model: the model's output for the row after each boosting stage.

Parameters
----------
n_clusters : int, default 3
    The clusters asked for. A fit on few rows uses fewer (about five rows
    per cluster, at least two), warns, and writes the count it used back
    here; a later fit starts again from the count asked for, unless
    n_clusters was set anew in between.
n_estimators : int, default 80
    Boosting stages.
learning_rate : float, default 0.05
max_depth : int, default 3
random_state : int, default 42
    Seed of the booster, the PCA and k-means.
task : str, default "Regression"
    "Regression" or "Classification" (exactly).
traj_weighting : None, "linear", "quadratic" or callable, default "linear"
    Stage weights (a callable takes the 0-based stage index); any other
    value weighs the stages equally. The weights have unit length.
traj_pca : int, default None
    PCA components kept from the weighted trajectories (no reduction when
    None or not below the number of stages).)doc";

// The booster of the task; refused before anything changes.
py::object make_booster(py::handle self) {
    py::object task = self.attr("task");
    const char* cls = nullptr;
    if (py::isinstance<py::str>(task) && qv::equals(task, "Regression")) cls = "GradientBoostingRegressor";
    if (py::isinstance<py::str>(task) && qv::equals(task, "Classification")) cls = "GradientBoostingClassifier";
    if (!cls)
        qv::raise(PyExc_ValueError, "Invalid task " + py::str(task).cast<std::string>() +
                                        " (task must be \"Regression\" or \"Classification\")");
    return qv::import_from("sklearn.ensemble", cls)(
        "n_estimators"_a = self.attr("n_estimators"), "learning_rate"_a = self.attr("learning_rate"),
        "max_depth"_a = self.attr("max_depth"), "random_state"_a = self.attr("random_state"));
}

// Stages as columns: one row per input row.
py::object stages_as_columns(const py::list& stages) { return np().attr("vstack")(stages).attr("T"); }

// One column of every stage output: the second when there are two or more.
py::object chosen_column(const py::list& stages) {
    py::object first = stages[0];
    if (py::int_(first.attr("ndim")).cast<int>() == 1) return stages_as_columns(stages);
    int pos = py::int_(py::tuple(first.attr("shape"))[1]).cast<long>() > 1 ? 1 : 0;
    py::object column = py::make_tuple(py::slice(0, PY_SSIZE_T_MAX, 1), pos);
    py::list picked;
    for (py::handle stage : stages) picked.append(stage[column]);
    return stages_as_columns(picked);
}

py::object extract_trajectories_of(py::handle self, py::handle model, py::handle X) {
    if (qv::equals(self.attr("task"), "Regression")) {
        py::list stages(model.attr("staged_predict")(X));
        if (stages.empty())
            return np().attr("zeros")(py::make_tuple(py::len(np().attr("asarray")(X)), self.attr("n_estimators")));
        return stages_as_columns(stages);
    }
    const char* staged = py::hasattr(model, "staged_decision_function") ? "staged_decision_function"
                                                                         : "staged_predict_proba";
    return chosen_column(py::list(model.attr(staged)(X)));
}

py::object extract_trajectories(qv::Args& a) {
    py::object self = a.self();
    return extract_trajectories_of(self, self.attr("model_"), a["X"]);
}

py::object weights(qv::Args& a) {
    py::object self = a.self(), weighting = self.attr("traj_weighting"), T = a["T"];
    py::object raw;
    if (weighting.is_none()) {
        raw = np().attr("ones")(T);
    } else if (PyCallable_Check(weighting.ptr())) {
        py::list values;
        for (py::handle t : qv::import_owned("builtins").attr("range")(T)) values.append(weighting(t));
        raw = np().attr("asarray")(values, "dtype"_a = "float64");
    } else if (py::isinstance<py::str>(weighting) && qv::equals(weighting, "linear")) {
        raw = np().attr("linspace")(1.0, 2.0, T);
    } else if (py::isinstance<py::str>(weighting) && qv::equals(weighting, "quadratic")) {
        raw = np().attr("linspace")(1.0, 2.0, T).attr("__pow__")(2);
    } else {
        raw = np().attr("ones")(T);
    }
    return raw / (np().attr("linalg").attr("norm")(raw) + py::float_(1e-12));
}

// Weighted, and PCA-reduced where traj_pca is below the number of stages:
// `fit` fits the PCA and returns it (None when none applies); otherwise the
// fitted pca_ transforms, so fit and predict share one space.
std::pair<py::object, py::object> weigh_and_reduce(py::handle self, py::object traj, bool fit) {
    if (py::int_(traj.attr("ndim")).cast<int>() != 2)
        traj = traj.attr("reshape")(py::make_tuple(py::tuple(traj.attr("shape"))[0], -1));
    py::object T = py::tuple(traj.attr("shape"))[1];
    py::object w = self.attr("_weights")(T);
    py::object weighted = traj * w;
    if (!fit) {
        py::object pca = self.attr("pca_");
        return {pca.is_none() ? weighted : pca.attr("transform")(weighted), pca};
    }
    py::object components = self.attr("traj_pca");
    if (components.is_none() || !qv::less(components, T)) return {weighted, py::none()};
    py::object pca = qv::import_from("sklearn.decomposition", "PCA")("n_components"_a = components,
                                                                    "random_state"_a = self.attr("random_state"));
    return {pca.attr("fit_transform")(weighted), pca};
}

py::object weight_and_pca(qv::Args& a) { return weigh_and_reduce(a.self(), a["traj"], false).first; }

// The cluster count for n rows: about five rows per cluster above ten rows,
// at least two, never more than asked.
long cluster_count(long asked, long n) { return std::min(asked, std::max(2L, n > 10 ? n / 5 : n)); }

void warn(const std::string& text) { qv::import_owned("warnings").attr("warn")(text, py::handle(PyExc_UserWarning)); }

// Every fitted attribute is set at the end, together: a fit that fails
// leaves the previous fit (or the fresh state) whole.
py::object fit(qv::Args& a) {
    py::object self = a.self(), X = a["X"];
    py::object model = make_booster(self);
    model.attr("fit")(X, a["y"], "sample_weight"_a = a["sample_weight"]);
    py::object importances = model.attr("feature_importances_");
    py::object raw = extract_trajectories_of(self, model, X);
    // The PCA step reads the weights only; pca_ is written below.
    auto [traj, pca] = weigh_and_reduce(self, raw, true);
    // The count asked for: n_clusters, unless it still holds what the last
    // fit wrote back, in which case the count asked for before that fit.
    py::object current = self.attr("n_clusters"), used = self.attr("n_clusters_");
    py::object asked = !used.is_none() && qv::equals(current, used) ? self.attr("_n_clusters_asked") : current;
    long n = py::len(traj);
    long k = cluster_count(py::int_(asked).cast<long>(), n);
    if (!qv::equals(asked, py::int_(k)))
        warn("Reducing n_clusters from " + py::str(asked).cast<std::string>() + " to " + std::to_string(k) +
             " due to sample size.");
    py::object kmeans = qv::import_from("sklearn.cluster", "KMeans")("n_clusters"_a = k,
                                                                      "random_state"_a = self.attr("random_state"));
    kmeans.attr("fit")(traj);
    self.attr("model_") = model;
    self.attr("feature_importances_") = importances;
    self.attr("trajectories_") = traj;
    self.attr("pca_") = pca;
    self.attr("kmeans_") = kmeans;
    self.attr("_n_clusters_asked") = asked;
    self.attr("n_clusters") = py::int_(k);
    self.attr("n_clusters_") = py::int_(k);
    return self;
}

py::object predict(qv::Args& a) {
    py::object self = a.self();
    if (self.attr("trajectories_").is_none() || self.attr("kmeans_").is_none())
        qv::raise(PyExc_ValueError, "Call fit() before predict().");
    py::object traj = extract_trajectories_of(self, self.attr("model_"), a["X"]);
    return self.attr("kmeans_").attr("predict")(weigh_and_reduce(self, traj, false).first);
}

void build_ltc(qv::Module& m) {
    auto cls = m.cls("LearningTrajectoryCluster", py::tuple(), kClassDoc);
    cls.method("__init__",
               "self, n_clusters=3, n_estimators=80, learning_rate=0.05, max_depth=3, random_state=42, "
               "task='Regression', traj_weighting='linear', traj_pca=None",
               [](qv::Args& a) {
                   py::object self = a.self();
                   for (const char* name : {"n_clusters", "n_estimators", "learning_rate", "max_depth",
                                            "random_state", "task", "traj_weighting", "traj_pca"})
                       py::setattr(self, name, a[name]);
                   for (const char* name : {"model_", "trajectories_", "kmeans_", "pca_", "n_clusters_"})
                       py::setattr(self, name, py::none());
                   self.attr("_n_clusters_asked") = a["n_clusters"];
               });
    cls.method("fit", "self, X, y, sample_weight=None", fit,
               "Fits the booster on (X, y, sample_weight), the rows' trajectories and k-means on them; returns self.");
    cls.method("predict", "self, X", predict,
               "The cluster label (0 ... k - 1) of every row of X, which has the fit columns.");
    cls.method("_extract_trajectories", "self, X", extract_trajectories,
               "The rows' outputs after every stage of the fitted booster: one row per row of X, one column per "
               "stage (regression: the prediction; classification: the decision score, or the probability, of "
               "the second class when there are several columns).");
    cls.method("_weights", "self, T", weights, "The T stage weights, of unit Euclidean length (+1e-12).");
    cls.method("_weight_and_pca", "self, traj", weight_and_pca,
               "The trajectories weighted by stage and, after a fit that reduced them, in the fitted PCA's space.");
    cls.build(m);
}

}  // namespace

QV_MODULE("quorvel.testsuite.utils.ltc") { build_ltc(m); }

}  // namespace quorvel::testsuite::utils::ltc
