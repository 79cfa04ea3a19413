// FANOVATreeInterpretBase: the mixin that gives a fitted tree-ensemble model
// the functional-ANOVA model protocol (effects dictionary, intercept and
// effect predictor attached to the model) and its interpreter.
#include "prelude.hpp"

namespace quorvel::models::wrappers::builtin::fanova_base {

namespace {

// The decomposition and the interpreter belong to the interpretation layer;
// they are looked up when an interpretation runs.
py::object interpretation(const char* module, const char* name) { return qv::import_from(module, name); }

}  // namespace

// Defines one mixin without a base of its own; build_ensemble_wrappers places it after the
// scikit-learn wrapper base. Its interpret method runs extract_model_info on the training rows,
// which stores the decomposition on the model, and only then hands that model to the interpreter.
QV_MODULE("quorvel.models.wrappers.builtin.fanova_base") {
    auto cls = m.cls("FANOVATreeInterpretBase", py::tuple(), "Interpret function for ensemble tree models.");
    cls.method(
        "extract_model_info", "self, X, feature_names, feature_types",
        [](qv::Args& a) {
            py::object self = a.self();
            // The decomposer receives the model object itself, with purification fixed on, so
            // callers choose only the names and types.
            py::object decomposer =
                interpretation("quorvel.testsuite.interpret.fanova.tree_ensemble", "InterpretEnsembleTree")(
                    self, "purification"_a = true, "feature_names"_a = a["feature_names"],
                    "feature_types"_a = a["feature_types"]);
            // The fit has to come before the reads below, which take its results. If it throws,
            // none of the three attributes is assigned.
            decomposer.attr("fit")(a["X"]);
            self.attr("quorvel_effects_") = decomposer.attr("effects_");
            self.attr("quorvel_intercept_") = decomposer.attr("intercept_");
            // Set on the instance, since this mixin defines no method of that name; a model gets
            // it here from its first extraction.
            self.attr("predict_effect") = decomposer.attr("_predict_effect");
        },
        "Decompose the fitted trees into main effects and pairwise interactions.\n"
        "\n"
        "Sets quorvel_effects_, quorvel_intercept_ and predict_effect on the model.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "X : np.ndarray of shape (n_samples, n_features)\n"
        "    The rows the decomposition is fitted on.\n"
        "feature_names : list of str\n"
        "feature_types : list of str");
    cls.method(
        "interpret", "self, dataset",
        [](qv::Args& a) {
            py::object self = a.self(), dataset = a["dataset"];
            // Called through the model's attribute, so a subclass's override is used. Each
            // interpret call repeats the decomposition and replaces the stored results.
            self.attr("extract_model_info")("X"_a = dataset.attr("train_x"),
                                            "feature_names"_a = dataset.attr("feature_names"),
                                            "feature_types"_a = dataset.attr("feature_types"));
            return interpretation("quorvel.testsuite.interpret.fanova.base", "InterpretFANOVA")("model"_a = self,
                                                                                                "dataset"_a = dataset);
        },
        "Decompose the model on the data set's training rows and return its functional-ANOVA interpreter.");
    cls.build(m);
}

}  // namespace quorvel::models::wrappers::builtin::fanova_base
