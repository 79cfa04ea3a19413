// InterpretLinearModel: the interpreter of the linear-model wrappers. It
// joins the functional-ANOVA interpretation of their main effects, the
// coefficient table and the one-sample local linear importance, and
// supplies the coefficient vector of one sample that the last one needs.
#include "prelude.hpp"
#include "quorvel/testsuite/interpret/fanova/steps.hpp"
#include "runtime/imports.hpp"

namespace quorvel::testsuite::interpret::linear_model::base {

namespace {

using qv::np;

// The coefficient that multiplies each feature's encoded value for this
// sample, one entry per main effect in dict order: a numerical feature's
// coefficient, or the coefficient of the sample's category. A category the
// model did not see gets 0: the encoder ignores it, so the model gives that
// feature nothing.
py::object extract_coefficients(qv::Args& a) {
    py::object self = a.self(), sample = a["feature_values"];
    py::object categorical = qv::import_from("quorvel.utils.constants", "CATEGORICAL");
    py::object main_effects = qv::item(self.attr("model").attr("quorvel_effects_"), "main_effect");
    py::list out;
    for (auto effect : main_effects.attr("values")()) {
        py::object coefs = qv::item(effect, "coefs");
        if (!qv::equals(qv::item(effect, "type"), categorical)) {
            out.append(qv::item(coefs, py::int_(0)));
            continue;
        }
        py::object value = qv::item(sample, qv::item(qv::item(effect, "fidx"), py::int_(0)));
        py::object coefficient = py::float_(0.0);
        py::list categories = qv::item(effect, "categories");
        for (std::size_t k = 0; k < py::len(categories); ++k)
            if (qv::equals(categories[k], value)) coefficient = qv::item(coefs, py::int_(static_cast<long>(k)));
        out.append(coefficient);
    }
    return np().attr("asarray")(out, "dtype"_a = "float64");
}

// (feature names, feature scores, coefficients, prediction) of one sample:
// the coefficients third, the prediction last.
py::object calculate_local_linear_fi(qv::Args& a) {
    py::object self = a.self(), X = a["X"];
    py::object local = self.attr("calculate_local_fi")("X"_a = X);
    py::tuple three = fanova::steps::unpack(local, 3);
    py::object coefficients = self.attr("_extract_coefficients")("feature_values"_a = X);
    return py::make_tuple(three[0], three[1], coefficients, three[2]);
}

py::tuple bases() {
    return py::make_tuple(
        qv::import_from("quorvel.testsuite.interpret.fanova.base", "InterpretFANOVA"),
        qv::import_from("quorvel.testsuite.interpret.linear_model.linear_coefs", "LinearCoefficients"),
        qv::import_from("quorvel.testsuite.interpret.fanova.local_linear_fi", "LocalLinearFeatureImportance"));
}

void build(qv::Module& m) {
    auto cls = m.cls("InterpretLinearModel", bases(),
                     "The interpreter of a fitted linear-model wrapper: the functional-ANOVA interpretation of its "
                     "main effects, its coefficients (run_coef) and the local linear importance of one sample "
                     "(run_local_linear_fi). The model's effects dictionary must be filled (its interpret does so).");
    cls.method("__init__", "self, dataset, model", [](qv::Args& a) {
        qv::import_from("quorvel.testsuite.interpret.fanova.base", "InterpretFANOVA")
            .attr("__init__")(a.self(), "dataset"_a = a["dataset"], "model"_a = a["model"]);
    });
    cls.method("calculate_local_linear_fi", "self, X", calculate_local_linear_fi,
               "Return (feature names, feature scores, coefficients, prediction) of one sample given as a vector "
               "of feature values: the scores are its main-effect outputs, the coefficients those multiplying each "
               "feature's encoded value for this sample, the prediction a one-element array (the class-1 "
               "probability for classification).");
    cls.method("_extract_coefficients", "self, feature_values", extract_coefficients,
               "The coefficient of each main effect for one sample, in the order of the effects dictionary: a "
               "numerical feature's coefficient, a categorical feature's coefficient of the sample's category "
               "(0 for a category the model did not see).");
    cls.build(m);
}

}  // namespace

QV_MODULE("quorvel.testsuite.interpret.linear_model.base") { build(m); }

}  // namespace quorvel::testsuite::interpret::linear_model::base
