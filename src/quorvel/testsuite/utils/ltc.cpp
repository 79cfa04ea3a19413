// LearningTrajectoryCluster: rows clustered by how a gradient-boosting model
// learns them. The clustering itself lives below the models and the test
// suite (quorvel/utils/learning_trajectory.hpp); this class binds it, holding
// the settings and the fitted state as attributes.
#include "prelude.hpp"

#include "quorvel/utils/learning_trajectory.hpp"

namespace quorvel::testsuite::utils::ltc {

namespace {

namespace lt = quorvel::utils::learning_trajectory;

// Exposes trajectory clustering as a Python class whose methods collect settings and fitted state
// from the instance's attributes, pass them to the learning_trajectory functions and store or
// return the result. The constructor sets the settings and empties the fitted state, fit fills
// that state, and predict needs it filled. Nothing is cached on the C++ side, so an attribute
// assigned between two calls is what the next call reads. Stage weights are obtained through the
// instance's own method, which lets a subclass change the weighting for fitting and prediction
// alike.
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

// The settings as the instance holds them now.
lt::Settings settings_of(py::handle self) {
    // The values are matched by position, so their order here must follow that of lt::Settings.
    return {self.attr("n_clusters"), self.attr("n_estimators"), self.attr("learning_rate"),
            self.attr("max_depth"),  self.attr("random_state"), self.attr("task"),
            self.attr("traj_weighting"), self.attr("traj_pca")};
}

// The stage weights through the instance's _weights, which a subclass may replace.
lt::Weights weights_of(py::handle self) {
    // The bound method is captured by value and holds a reference to the instance, so the returned
    // function stays usable after this call ends.
    py::object method = self.attr("_weights");
    return [method](py::object T) { return method(std::move(T)); };
}

py::object extract_trajectories(qv::Args& a) {
    py::object self = a.self();
    return lt::trajectories(settings_of(self), self.attr("model_"), a["X"]);
}

// The default behind _weights; fit, predict and _weight_and_pca reach it through weights_of unless
// the instance offers another.
py::object weights(qv::Args& a) { return lt::stage_weights(settings_of(a.self()), a["T"]); }

py::object weight_and_pca(qv::Args& a) {
    py::object self = a.self();
    return lt::weighted_in_space(a["traj"], self.attr("pca_"), weights_of(self));
}

// Every fitted attribute is set at the end, together: a fit that fails
// leaves the previous fit (or the fresh state) whole.
py::object fit(qv::Args& a) {
    py::object self = a.self();
    // The count asked for: n_clusters, unless it still holds what the last
    // fit wrote back, in which case the count asked for before that fit.
    py::object current = self.attr("n_clusters"), used = self.attr("n_clusters_");
    // If 10 clusters were asked for and the fit used 4, n_clusters and n_clusters_ both hold 4 and
    // _n_clusters_asked holds 10, so the next fit asks for 10 again. Setting n_clusters to 6
    // breaks the equality and 6 is asked for. Before the first fit n_clusters_ is None and the
    // current value is taken.
    py::object asked = !used.is_none() && qv::equals(current, used) ? self.attr("_n_clusters_asked") : current;
    // The asked count travels beside the settings, because their n_clusters may still be the
    // reduced count of the previous fit. An error thrown here leaves before the first assignment
    // below.
    lt::Fitted f = lt::fit(settings_of(self), asked, a["X"], a["y"], a["sample_weight"], weights_of(self));
    self.attr("model_") = f.model;
    self.attr("feature_importances_") = f.importances;
    self.attr("trajectories_") = f.trajectories;
    self.attr("pca_") = f.pca;
    self.attr("kmeans_") = f.kmeans;
    // Keeps the request apart from the count used, which is about to overwrite n_clusters.
    self.attr("_n_clusters_asked") = asked;
    // This and n_clusters_ must receive the same number: their equality is how the next fit
    // recognises a count written back by this one.
    self.attr("n_clusters") = py::int_(f.n_clusters);
    self.attr("n_clusters_") = py::int_(f.n_clusters);
    return self;
}

py::object predict(qv::Args& a) {
    py::object self = a.self();
    // Both attributes start as None in the constructor and are set by fit, so None in either means
    // there is no fit to predict from.
    if (self.attr("trajectories_").is_none() || self.attr("kmeans_").is_none())
        qv::raise(PyExc_ValueError, "Call fit() before predict().");
    // Only the model, the PCA and k-means are filled in; the remaining members of Fitted keep
    // their initial values.
    lt::Fitted f;
    f.model = self.attr("model_");
    f.pca = self.attr("pca_");
    f.kmeans = self.attr("kmeans_");
    return lt::predict(settings_of(self), f, a["X"], weights_of(self));
}

void build_ltc(qv::Module& m) {
    auto cls = m.cls("LearningTrajectoryCluster", py::tuple(), kClassDoc);
    cls.method("__init__",
               "self, n_clusters=3, n_estimators=80, learning_rate=0.05, max_depth=3, random_state=42, "
               "task='Regression', traj_weighting='linear', traj_pca=None",
               [](qv::Args& a) {
                   py::object self = a.self();
                   // The settings are stored as given, with no check or conversion at this point.
                   for (const char* name : {"n_clusters", "n_estimators", "learning_rate", "max_depth",
                                            "random_state", "task", "traj_weighting", "traj_pca"})
                       py::setattr(self, name, a[name]);
                   // These must exist before the first fit, since fit reads n_clusters_, predict
                   // tests trajectories_ and kmeans_, and _weight_and_pca reads pca_.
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
    // weights_of finds the method by this very name, so the two have to change together.
    cls.method("_weights", "self, T", weights, "The T stage weights, of unit Euclidean length (+1e-12).");
    cls.method("_weight_and_pca", "self, traj", weight_and_pca,
               "The trajectories weighted by stage and, after a fit that reduced them, in the fitted PCA's space.");
    cls.build(m);
}

}  // namespace

QV_MODULE("quorvel.testsuite.utils.ltc") { build_ltc(m); }

}  // namespace quorvel::testsuite::utils::ltc
