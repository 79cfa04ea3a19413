// The public post-processor estimators QvDirectRSRegressor and
// QvDirectRSClassifier, a fresh DirectRSCore per fit kept in `_core`, and
// their interpretation mixin: each analysis of the core with its table and
// charts as one ValidationResult.
#include "prelude.hpp"

#include "quorvel/models/directrs/mixin_steps.hpp"
#include "quorvel/models/directrs/api_docs.hpp"
#include "quorvel/models/contract.hpp"
#include "runtime/imports.hpp"

#include <string>
#include <vector>

namespace quorvel::models::directrs::api {

// Wraps one fitted core in two estimators that share a fit routine and differ in the
// classification option and in what prediction returns. A fit sends its input through the
// estimator's own check, builds a DirectRSCore from the stored parameters and trains it;
// prediction and the interpretation methods then read that core from `_core`. The analyses are
// rows of one table, so a new one needs a row, a table function and a docstring. The module body
// binds DirectRSCore here because the fit looks the class up in this module when it runs.
constexpr qv::ThisModule self_module{"quorvel.models.directrs.api"};

namespace {

using qv::item;

using qv::np;

// Names the attribute in one place: the analyses and prediction must read the same `_core` that
// fit_estimator writes.
py::object fitted_core(py::handle self) { return mixin_steps::fitted_core(self, "_core"); }

// ---- the interpretation mixin ------------------------------------------------

using mixin_steps::Analysis;
using mixin_steps::frame;
using mixin_steps::importance_table;
using mixin_steps::local_table;

// The keys read here are those of the dict that the core's get_global_stretch_analysis returns, so
// a key renamed there must be renamed here too.
py::object stretch_table(py::handle r, qv::Args&) {
    py::dict c;
    c["Feature"] = item(r, "feature_names");
    c["S'_jj"] = item(r, "diag");
    return frame(c);
}

// I_excess is a feature's mean squared contribution less its I_main, so it can be negative.
py::object main_interaction_table(py::handle r, qv::Args&) {
    py::dict c;
    c["Feature"] = item(r, "feature_names");
    c["I_main"] = item(r, "main");
    c["I_excess"] = item(r, "excess");
    return frame(c);
}

// Hop numbers start at 1 and follow the length of T: K=3 gives k = 1, 2, 3, and K=0 gives no rows.
py::object traces_table(py::handle r, qv::Args&) {
    py::list orders;
    for (std::size_t k = 1; k <= py::len(item(r, "T")); ++k) orders.append(py::int_(k));
    py::dict c;
    c["k"] = orders;
    c["T_k"] = item(r, "T");
    c["E_k"] = item(r, "E");
    return frame(c);
}

// Unlike the other analyses, r is a plain list of (name, name, value) tuples. Naming the columns
// keeps all three of them even when the list is empty, as with a single feature or top_k=0.
py::object off_diagonal_table(py::handle r, qv::Args&) {
    return qv::import_from("pandas", "DataFrame")(r, "columns"_a = py::make_tuple("Feature_i", "Feature_j", "Coupling"));
}

// In each row the first braced list holds the parameters of the core method of the same name. The
// second leaves X out, and for explain_local it adds sample_index, which the core method does not
// take. The vector is built on first use and never freed, so nothing destroys it at exit.
const std::vector<Analysis>& analyses() {
    static const std::vector<Analysis>* rows = new std::vector<Analysis>{
        {"get_global_stretch_analysis", "self, feature_names=None", "directrs_stretch_analysis", {"feature_names"},
         {"feature_names"}, "viz_stretch_analysis", false, stretch_table, kStretchDoc},
        {"explain_local", "self, X, feature_names=None, sample_index=0", "directrs_local", {"X", "feature_names"},
         {"sample_index", "feature_names"}, "viz_local_explanation", true, local_table, kLocalDoc},
        {"importance_global", "self, X=None, feature_names=None, mode='slope'", "directrs_importance",
         {"X", "feature_names", "mode"}, {"mode", "feature_names"}, "viz_importance_global", false, importance_table,
         kImportanceDoc},
        {"importance_main_interaction", "self, X, feature_names=None, n_bins=20", "directrs_main_interaction",
         {"X", "feature_names", "n_bins"}, {"n_bins", "feature_names"}, "viz_main_interaction", false,
         main_interaction_table, kMainInteractionDoc},
        {"geometric_interaction_traces", "self, feature_names=None, K=3, gamma=0.5", "directrs_interaction_traces",
         {"feature_names", "K", "gamma"}, {"K", "gamma", "feature_names"}, "viz_geometric_traces", false,
         traces_table, kTracesDoc},
        {"get_off_diagonal_analysis", "self, feature_names=None, top_k=10", "directrs_interactions",
         {"feature_names", "top_k"}, {"top_k", "feature_names"}, "viz_off_diagonal", false, off_diagonal_table,
         kOffDiagonalDoc},
    };
    return *rows;
}

// The chart module is imported when an analysis runs, so loading this module does not pull it in.
py::object run_analysis(const Analysis& row, qv::Args& a) {
    return mixin_steps::run_analysis(row, a, fitted_core(a.self()), qv::import("quorvel.models.directrs.visualize"));
}

py::object define_mixin(qv::Module& m) {
    auto cls = mixin_steps::mixin_class(m, "_DirectRSInterpretMixin", kMixinDoc, analyses(), run_analysis);
    // Kept out of the table because it hands back the core's plain dict, with no table or charts
    // around it.
    cls.method(
        "get_feature_importance", "self, feature_names=None",
        [](qv::Args& a) { return fitted_core(a.self()).attr("get_feature_importance")(a["feature_names"]); },
        kFeatureImportanceDoc);
    return cls.build(m);
}

// ---- the estimators ------------------------------------------------------------

// A refit drops the previous core first; a core whose fit fails is not kept.
py::object fit_estimator(qv::Args& a, bool classification) {
    py::object self = a.self();
    self.attr("_core") = py::none();
    // The weights go into this check and no further; the core is given just the first two results,
    // X and y.
    py::tuple checked = self.attr("_validate_fit_inputs")(a["X"], a["y"], a["sample_weight"]);
    py::object core = qv::module_attr(self_module, "DirectRSCore")(
        self.attr("base_model"), "construction"_a = self.attr("construction"),
        "ridge_alpha"_a = self.attr("ridge_alpha"), "n_passes"_a = self.attr("n_passes"),
        "n_trees_used"_a = self.attr("n_trees_used"));
    // Passed by keyword. For the regressor `classification` is left out, so the core's default of
    // False applies.
    py::dict options;
    options["X_val"] = a["X_val"];
    options["y_val"] = a["y_val"];
    options["verbose"] = a["verbose"];
    if (classification) options["classification"] = true;
    core.attr("fit")(checked[0], checked[1], **options);
    // Stored last, so an exception from the core's fit leaves `_core` at the None set above.
    self.attr("_core") = core;
    return self;
}

// The core's output for X. Its fit refuses missing values, and the ridge
// heads would turn one into a NaN prediction without a word, so a
// non-finite entry is refused here as well.
py::object core_output(py::handle self, py::handle X) {
    py::object core = fitted_core(self);
    return core.attr("predict")(contract::finite_rows(X, "the DirectRS model"));
}

// Column 0 is the negative class and column 1 the positive one. A logit of 0 gives (0.5, 0.5) and
// a logit of 2 gives about (0.119, 0.881); taking p0 as 1 - p1 makes the rows sum to one.
py::object probabilities(py::handle self, py::handle X) {
    py::object p1 = qv::import_from("scipy.special", "expit")(core_output(self, X));
    py::object p0 = py::float_(1.0) - p1;
    return np().attr("column_stack")(py::make_tuple(p0, p1)).attr("astype")("float64", "copy"_a = false);
}

// A clone keeps the fitted ensemble by reference: a clone of it would be
// unfitted and could not be read.
mixin_steps::Estimator estimator(bool classifier) {
    // The initializer is positional, so its entries must stay in the field order of
    // mixin_steps::Estimator. The signature's defaults are repeated by the core's constructor and
    // should move together with it.
    return {classifier ? "QvDirectRSClassifier" : "QvDirectRSRegressor",
            classifier ? kClassifierDoc : kRegressorDoc,
            classifier ? "DirectRS-Cls" : "DirectRS",
            "base_model",
            "_core",
            "self, base_model, name=None, construction='C', ridge_alpha=100.0, n_passes=1, n_trees_used=None",
            {"construction", "ridge_alpha", "n_passes", "n_trees_used"},
            "self, X, y, sample_weight=None, X_val=None, y_val=None, verbose=False",
            kFitDoc,
            fit_estimator,
            "A new unfitted estimator with the same parameters, sharing the fitted ensemble.",
            classifier ? probabilities : core_output,
            classifier ? mixin_steps::kProbabilitiesDoc
                       : "The core's prediction per row (float64)."};
}

}  // namespace

QV_MODULE(self_module.name) {
    m.doc(kModuleDoc);
    m.bind_from("quorvel.models.directrs.core", "DirectRSCore");
    // Built before the estimators because both calls below take it as an argument.
    py::object mixin = define_mixin(m);
    mixin_steps::define_estimator(m, mixin, false, estimator(false));
    mixin_steps::define_estimator(m, mixin, true, estimator(true));
}

}  // namespace quorvel::models::directrs::api
