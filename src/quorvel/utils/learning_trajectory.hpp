// The learning-trajectory clustering: rows clustered by how a gradient-
// boosting model learns them. Each row's output after every boosting stage
// (its learning trajectory) is weighted by stage, optionally reduced with
// PCA, and clustered with k-means; new rows go the same way. Below the
// models and the test suite, so both call it in C++: the mixture of experts'
// "ltc" clustering runs it directly, and quorvel.testsuite.utils.ltc binds
// it as LearningTrajectoryCluster.
#pragma once

#include "prelude.hpp"
#include "runtime/imports.hpp"

#include <algorithm>
#include <functional>
#include <string>
#include <utility>

namespace quorvel::utils::learning_trajectory {

// The clusterer's settings, as LearningTrajectoryCluster's constructor
// takes them.
struct Settings {
    py::object n_clusters, n_estimators, learning_rate, max_depth, random_state, task, traj_weighting, traj_pca;
};

// The stage weights for T stages: the settings' own, or a class method a
// subclass may have replaced.
using Weights = std::function<py::object(py::object T)>;

// What a fit leaves: the booster, its importances, the rows' weighted (and
// reduced) trajectories, the PCA (None when none applies), k-means and the
// cluster count it used.
struct Fitted {
    py::object model, importances, trajectories, pca, kmeans;
    long n_clusters = 0;
};

// The booster of the task; refused before anything changes.
inline py::object make_booster(const Settings& s) {
    const char* cls = nullptr;
    if (py::isinstance<py::str>(s.task) && qv::equals(s.task, "Regression")) cls = "GradientBoostingRegressor";
    if (py::isinstance<py::str>(s.task) && qv::equals(s.task, "Classification")) cls = "GradientBoostingClassifier";
    if (!cls)
        qv::raise(PyExc_ValueError, "Invalid task " + py::str(s.task).cast<std::string>() +
                                        " (task must be \"Regression\" or \"Classification\")");
    return qv::import_from("sklearn.ensemble", cls)("n_estimators"_a = s.n_estimators,
                                                    "learning_rate"_a = s.learning_rate, "max_depth"_a = s.max_depth,
                                                    "random_state"_a = s.random_state);
}

// Stages as columns: one row per input row.
inline py::object stages_as_columns(const py::list& stages) { return qv::np().attr("vstack")(stages).attr("T"); }

// One column of every stage output: the second when there are two or more.
inline py::object chosen_column(const py::list& stages) {
    py::object first = stages[0];
    if (py::int_(first.attr("ndim")).cast<int>() == 1) return stages_as_columns(stages);
    int pos = py::int_(py::tuple(first.attr("shape"))[1]).cast<long>() > 1 ? 1 : 0;
    py::object column = py::make_tuple(py::slice(0, PY_SSIZE_T_MAX, 1), pos);
    py::list picked;
    for (py::handle stage : stages) picked.append(stage[column]);
    return stages_as_columns(picked);
}

// The rows' outputs after every stage of `model`: the prediction for a
// regression, else the decision score (or probability) of one class.
inline py::object trajectories(const Settings& s, py::handle model, py::handle X) {
    if (qv::equals(s.task, "Regression")) {
        py::list stages(model.attr("staged_predict")(X));
        if (stages.empty())
            return qv::np().attr("zeros")(py::make_tuple(py::len(qv::np().attr("asarray")(X)), s.n_estimators));
        return stages_as_columns(stages);
    }
    const char* staged = py::hasattr(model, "staged_decision_function") ? "staged_decision_function"
                                                                         : "staged_predict_proba";
    return chosen_column(py::list(model.attr(staged)(X)));
}

// The T stage weights of traj_weighting, of unit Euclidean length (+1e-12):
// None or an unknown value weighs the stages equally.
inline py::object stage_weights(const Settings& s, py::object T) {
    py::object weighting = s.traj_weighting, np = qv::np();
    py::object raw;
    if (weighting.is_none()) {
        raw = np.attr("ones")(T);
    } else if (PyCallable_Check(weighting.ptr())) {
        py::list values;
        for (py::handle t : qv::import_owned("builtins").attr("range")(T)) values.append(weighting(t));
        raw = np.attr("asarray")(values, "dtype"_a = "float64");
    } else if (py::isinstance<py::str>(weighting) && qv::equals(weighting, "linear")) {
        raw = np.attr("linspace")(1.0, 2.0, T);
    } else if (py::isinstance<py::str>(weighting) && qv::equals(weighting, "quadratic")) {
        raw = np.attr("linspace")(1.0, 2.0, T).attr("__pow__")(2);
    } else {
        raw = np.attr("ones")(T);
    }
    return raw / (np.attr("linalg").attr("norm")(raw) + py::float_(1e-12));
}

// Trajectories as rows of stages, weighted.
inline py::object weighted(py::object traj, const Weights& weights) {
    if (py::int_(traj.attr("ndim")).cast<int>() != 2)
        traj = traj.attr("reshape")(py::make_tuple(py::tuple(traj.attr("shape"))[0], -1));
    return traj * weights(py::tuple(traj.attr("shape"))[1]);
}

// Weighted, and in the space of `pca` when a fit reduced them.
inline py::object weighted_in_space(py::object traj, py::handle pca, const Weights& weights) {
    py::object w = weighted(std::move(traj), weights);
    return pca.is_none() ? w : pca.attr("transform")(w);
}

// The cluster count for n rows: about five rows per cluster above ten rows,
// at least two, never more than asked.
inline long cluster_count(long asked, long n) { return std::min(asked, std::max(2L, n > 10 ? n / 5 : n)); }

// Fits the booster on (X, y, sample_weight), the rows' trajectories, the PCA
// where traj_pca is below the number of stages, and k-means with the count
// `asked` allows for the rows (warning when it uses fewer). Nothing is
// written anywhere: the caller keeps what it returns.
inline Fitted fit(const Settings& s, py::object asked, py::handle X, py::handle y, py::handle sample_weight,
                  const Weights& weights) {
    Fitted f;
    f.model = make_booster(s);
    f.model.attr("fit")(X, y, "sample_weight"_a = sample_weight);
    f.importances = f.model.attr("feature_importances_");
    py::object traj = weighted(trajectories(s, f.model, X), weights);
    py::object T = py::tuple(traj.attr("shape"))[1];
    f.pca = py::none();
    if (!s.traj_pca.is_none() && qv::less(s.traj_pca, T)) {
        f.pca = qv::import_from("sklearn.decomposition", "PCA")("n_components"_a = s.traj_pca,
                                                                "random_state"_a = s.random_state);
        traj = f.pca.attr("fit_transform")(traj);
    }
    f.trajectories = traj;
    long n = py::len(traj);
    f.n_clusters = cluster_count(py::int_(asked).cast<long>(), n);
    if (!qv::equals(asked, py::int_(f.n_clusters)))
        qv::import_owned("warnings")
            .attr("warn")("Reducing n_clusters from " + py::str(asked).cast<std::string>() + " to " +
                              std::to_string(f.n_clusters) + " due to sample size.",
                          py::handle(PyExc_UserWarning));
    f.kmeans = qv::import_from("sklearn.cluster", "KMeans")("n_clusters"_a = f.n_clusters,
                                                            "random_state"_a = s.random_state);
    f.kmeans.attr("fit")(traj);
    return f;
}

// The cluster label (0 ... k - 1) of every row of X, which has the fit's
// columns.
inline py::object predict(const Settings& s, const Fitted& f, py::handle X, const Weights& weights) {
    return f.kmeans.attr("predict")(weighted_in_space(trajectories(s, f.model, X), f.pca, weights));
}

// The settings' own stage weights.
inline Weights own_weights(const Settings& s) {
    return [s](py::object T) { return stage_weights(s, std::move(T)); };
}

}  // namespace quorvel::utils::learning_trajectory
