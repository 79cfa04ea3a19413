// The public in-context mixture-of-experts estimators QvDirectRSICLRegressor
// and QvDirectRSICLClassifier, a fresh ICLMoECore per fit over a fitted
// DirectRS estimator's core, kept in `_icl_core`, and their interpretation
// mixin: each analysis of the core with its table and charts as one
// ValidationResult.
#include "prelude.hpp"

#include "quorvel/models/directrs/mixin_steps.hpp"
#include "quorvel/models/directrs/icl_moe_api_docs.hpp"
#include "runtime/imports.hpp"

#include <iterator>
#include <string>
#include <vector>

namespace quorvel::models::directrs::icl_moe_api {

constexpr qv::ThisModule self_module{"quorvel.models.directrs.icl_moe_api"};

namespace {

using qv::item;
using qv::truthy;

using qv::np;

py::object fitted_core(py::handle self) { return mixin_steps::fitted_core(self, "_icl_core"); }

// ---- the interpretation mixin ------------------------------------------------

using mixin_steps::Analysis;
using mixin_steps::frame;
using mixin_steps::importance_table;
using mixin_steps::local_table;

// prefix + the text of each entry: "n17" for training row 17.
py::list labelled(const char* prefix, py::handle entries) {
    py::list labels;
    for (py::handle entry : entries) labels.append(py::str(prefix) + py::str(entry));
    return labels;
}

// "leaf_0", "leaf_1", ...: positions in the tree's leaf list, not leaf ids.
py::list positions(const char* prefix, std::size_t count) {
    py::list labels;
    for (std::size_t i = 0; i < count; ++i) labels.append(py::str(prefix + std::to_string(i)));
    return labels;
}

py::object neighbor_table(py::handle r, qv::Args&) {
    py::dict c;
    c["Neighbor"] = labelled("n", item(r, "neighbor_indices"));
    c["Weight"] = item(r, "neighbor_weights");
    c["Target"] = item(r, "neighbor_y");
    return frame(c);
}

py::object leaf_gating_table(py::handle r, qv::Args&) {
    py::object weights = item(r, "leaf_weights");
    py::dict c;
    c["Leaf"] = positions("leaf_", py::len(weights));
    c["Weight"] = weights;
    c["Prediction"] = item(r, "leaf_predictions");
    c["Cover"] = item(r, "leaf_covers");
    return frame(c);
}

const std::vector<Analysis>& analyses() {
    static const std::vector<Analysis>* rows = new std::vector<Analysis>{
        {"explain_local", "self, X, feature_names=None, sample_index=0", "icl_moe_local", {"X", "feature_names"},
         {"sample_index", "feature_names"}, "viz_local_explanation", true, local_table, kLocalDoc},
        {"importance_global", "self, X, feature_names=None, mode='contrib_abs'", "icl_moe_importance",
         {"X", "feature_names", "mode"}, {"mode", "feature_names"}, "viz_importance_global", false, importance_table,
         kImportanceDoc},
        {"get_neighbor_analysis", "self, X, sample_index=0, feature_names=None", "icl_moe_neighbors",
         {"X", "sample_index", "feature_names"}, {"sample_index", "feature_names"}, "viz_neighbor_analysis", false,
         neighbor_table, kNeighborDoc},
        {"get_leaf_gating_analysis", "self, X, sample_index=0, tree_index=0, feature_names=None",
         "icl_moe_leaf_gating", {"X", "sample_index", "tree_index", "feature_names"},
         {"sample_index", "tree_index", "feature_names"}, "viz_leaf_gating", false, leaf_gating_table,
         kLeafGatingDoc},
    };
    return *rows;
}

py::object run_analysis(const Analysis& row, qv::Args& a) {
    return mixin_steps::run_analysis(row, a, fitted_core(a.self()), qv::module_attr(self_module, "iviz"));
}

py::object define_mixin(qv::Module& m) {
    return mixin_steps::mixin_class(m, "_ICLMoEInterpretMixin", kMixinDoc, analyses(), run_analysis).build(m);
}

// ---- the estimators ------------------------------------------------------------

// The settings the core takes besides the DirectRS core, by keyword.
constexpr const char* kCoreSettings[] = {"variant", "k", "tau", "ridge_lambda", "top_m"};

// The fitted DirectRSCore of `directrs_model`. None, or an object that is
// no DirectRS estimator, is an AttributeError saying what to pass. The
// classifier reads the DirectRS model's outputs as logits, so it refuses a
// model that is no classifier (a regressor's outputs are no logits).
py::object directrs_core(py::handle self, bool classification) {
    py::object model = self.attr("directrs_model");
    if (!py::hasattr(model, "_core"))
        qv::raise(PyExc_AttributeError,
                  "directrs_model is " + py::repr(model).cast<std::string>() +
                      ", which has no DirectRS core (_core); pass a QvDirectRSRegressor or QvDirectRSClassifier "
                      "fitted on the training data as directrs_model.");
    if (classification && !contract::is_classifier(model))
        qv::raise(PyExc_ValueError,
                  "directrs_model is a " + qv::type_name(model) + ", not a classifier: " + qv::type_name(self) +
                      " reads its DirectRS model's outputs as logits; pass a QvDirectRSClassifier fitted on the "
                      "training labels as directrs_model, or use QvDirectRSICLRegressor for a regression model.");
    py::object core = model.attr("_core");
    if (core.is_none())
        qv::raise(PyExc_ValueError,
                  "directrs_model must be fitted before creating ICL-MoE. Call directrs_model.fit() first.");
    return core;
}

// A refit drops the previous core first; the new core is kept only once its
// fit has succeeded, so a failed fit leaves the estimator unfitted. The
// core's module is looked up here, when a fit needs it.
py::object fit_estimator(qv::Args& a, bool classification) {
    py::object self = a.self();
    self.attr("_icl_core") = py::none();
    py::tuple checked = self.attr("_validate_fit_inputs")(a["X"], a["y"], a["sample_weight"]);
    py::object directrs = directrs_core(self, classification);
    py::dict settings;
    for (const char* name : kCoreSettings) settings[name] = self.attr(name);
    py::object core = qv::import_from("quorvel.models.directrs.icl_moe", "ICLMoECore")(directrs, **settings);
    core.attr("fit")(checked[0], checked[1], "verbose"_a = a["verbose"], "classification"_a = classification);
    self.attr("_icl_core") = core;
    return self;
}

// (1 - p, p) with p the logistic function of the core's logit.
py::object probabilities(py::handle self, py::handle X) {
    py::object p1 = qv::module_attr(self_module, "_sigmoid")(fitted_core(self).attr("predict")(X));
    py::object p0 = py::float_(1.0) - p1;
    return np().attr("column_stack")(py::make_tuple(p0, p1));
}

py::object core_output(py::handle self, py::handle X) { return fitted_core(self).attr("predict")(X); }

// A clone shares the fitted DirectRS model.
mixin_steps::Estimator estimator(bool classifier) {
    return {classifier ? "QvDirectRSICLClassifier" : "QvDirectRSICLRegressor",
            classifier ? kClassifierDoc : kRegressorDoc,
            classifier ? "ICL-MoE-Cls" : "ICL-MoE",
            "directrs_model",
            "_icl_core",
            "self, directrs_model=None, name=None, variant='hierarchical', k=50, tau=1.0, ridge_lambda=1.0, top_m=5",
            {std::begin(kCoreSettings), std::end(kCoreSettings)},
            "self, X, y, sample_weight=None, verbose=False",
            kFitDoc,
            fit_estimator,
            "A new unfitted estimator with the same parameters, sharing the fitted DirectRS model.",
            classifier ? probabilities : core_output,
            classifier ? mixin_steps::kProbabilitiesDoc
                       : "The core's prediction per row (float64), in the target's scale."};
}

}  // namespace

QV_MODULE(self_module.name) {
    m.doc(kModuleDoc);
    m.set("_sigmoid", qv::import_from("scipy.special", "expit"));
    m.set("iviz", qv::import_owned("quorvel.models.directrs.icl_moe_visualize"));
    py::object mixin = define_mixin(m);
    mixin_steps::define_estimator(m, mixin, false, estimator(false));
    mixin_steps::define_estimator(m, mixin, true, estimator(true));
}

}  // namespace quorvel::models::directrs::icl_moe_api
