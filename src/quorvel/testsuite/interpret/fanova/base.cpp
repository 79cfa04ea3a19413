// InterpretFANOVA: the interpreter of a model that splits its output into
// an intercept, main effects and pairwise interactions (its effects
// dictionary). It predicts single effects, computes the global and local
// effect and feature importances, and takes its tests from five mixins.
#include "prelude.hpp"
#include "quorvel/testsuite/interpret/fanova/base_docs.hpp"
#include "quorvel/testsuite/interpret/fanova/steps.hpp"

#include <utility>
#include <vector>

namespace quorvel::testsuite::interpret::fanova::base {

namespace {

using steps::np;

py::object all_rows() { return py::slice(py::none(), py::none(), py::none()); }

py::object row_count(py::handle X) { return py::tuple(np().attr("shape")(X))[0]; }

py::list fidx_of(py::handle effects) {
    py::list out;
    for (auto item : effects.attr("values")()) out.append(qv::item(item, "fidx"));
    return out;
}

// Column j of the main-effect matrix holds the main effect of feature j,
// zero for a feature without one.
py::object predict_main_effect(qv::Args& a) {
    py::object self = a.self(), X = a["X"], model = self.attr("model");
    py::object out = np().attr("zeros")(py::make_tuple(row_count(X), self.attr("dataset").attr("n_features")));
    for (auto item : steps::effects_of(model, 1).attr("values")()) {
        py::object fidx = qv::item(item, "fidx");
        out[py::make_tuple(all_rows(), qv::item(fidx, py::int_(0)))] =
            model.attr("predict_effect")("fidx"_a = fidx, "X"_a = X);
    }
    return out;
}

// Column k holds the k-th interaction of the dict; no columns without one.
py::object predict_interaction(qv::Args& a) {
    py::object self = a.self(), X = a["X"], model = self.attr("model");
    py::list columns;
    columns.append(np().attr("empty")(py::make_tuple(row_count(X), 0)));
    for (auto item : steps::effects_of(model, 2).attr("values")()) {
        py::object output = model.attr("predict_effect")("fidx"_a = qv::item(item, "fidx"), "X"_a = X);
        columns.append(np().attr("reshape")(output, py::make_tuple(-1, 1)));
    }
    return np().attr("hstack")(columns);
}

// Shares of the summed variance; all zero when that sum is zero or not a
// number (an output that is not a number).
py::object variance_shares(py::handle columns) {
    py::object variance = np().attr("var")(columns, "axis"_a = 0);
    py::object total = variance.attr("sum")();
    if (qv::greater(total, py::int_(0))) return variance / total;
    return np().attr("zeros")(py::len(variance));
}

// Each feature's main effect plus half of every interaction it takes part
// in, for every row of M and I; M itself when the model has no interaction.
py::object feature_scores(py::handle M, py::handle I, const py::list& interaction_fidx) {
    if (py::len(interaction_fidx) == 0) return py::reinterpret_borrow<py::object>(M);
    py::object scores = np().attr("zeros")(M.attr("shape"), "dtype"_a = "float64");
    const long p = py::tuple(M.attr("shape"))[1].cast<long>();
    for (long j = 0; j < p; ++j) {
        py::list holding;
        for (std::size_t k = 0; k < py::len(interaction_fidx); ++k)
            if (qv::contains(interaction_fidx[k], py::int_(j))) holding.append(py::int_(k));
        py::object column = qv::item(M, py::make_tuple(all_rows(), py::int_(j)));
        if (py::len(holding) > 0)
            column =
                column + py::float_(0.5) * qv::item(I, py::make_tuple(all_rows(), holding)).attr("sum")("axis"_a = 1);
        scores[py::make_tuple(all_rows(), py::int_(j))] = column;
    }
    return scores;
}

py::object calculate_fi(qv::Args& a) {
    py::object self = a.self(), X = a["X"];
    py::object names = np().attr("asarray")(self.attr("dataset").attr("feature_names"));
    py::object M = self.attr("predict_main_effect")(X), I = self.attr("predict_interaction")(X);
    py::object scores = feature_scores(M, I, fidx_of(steps::effects_of(self.attr("model"), 2)));
    return py::make_tuple(names, variance_shares(scores));
}

py::object effect_names(py::handle self) {
    py::list names;  // a new list: py::list(a list) would share the data set's own
    for (auto name : self.attr("dataset").attr("feature_names")) names.append(name);
    for (auto name : steps::effects_of(self.attr("model"), 2)) names.append(name);
    return np().attr("array")(names);
}

py::object calculate_ei(qv::Args& a) {
    py::object self = a.self(), X = a["X"];
    py::object M = self.attr("predict_main_effect")(X), I = self.attr("predict_interaction")(X);
    return py::make_tuple(effect_names(self), variance_shares(np().attr("hstack")(py::make_tuple(M, I))));
}

// The class-1 probability for a classification data set, else the output.
py::object prediction_of(py::handle self, py::handle X) {
    py::object model = self.attr("model");
    py::object classification = qv::import_from("quorvel.utils.constants", "CLASSIFICATION");
    if (qv::equals(self.attr("dataset").attr("task_type"), classification))
        return qv::item(model.attr("predict_proba")(X), py::make_tuple(all_rows(), py::int_(1)));
    return model.attr("predict")(X);
}

// A sample value as the table shows it: a number rounded to four places in
// its shortest text ("2.0", "0.1235"), anything else (a text category) as
// its text.
py::object value_text(py::handle v) {
    py::handle builtins = qv::import("builtins");
    if (PyNumber_Check(v.ptr()) && !PyUnicode_Check(v.ptr())) return py::str(builtins.attr("round")(v, 4));
    return py::str(v);
}

// The intercept, then each row's main effects and interactions, all rows
// one after another; raw outputs, no link applied.
py::object local_effect_scores(py::handle self, py::handle X) {
    py::object intercept = np().attr("ravel")(self.attr("model").attr("quorvel_intercept_"));
    py::object M = self.attr("predict_main_effect")(X), I = self.attr("predict_interaction")(X);
    py::object first =
        np().attr("full")(py::make_tuple(row_count(X), 1), qv::item(intercept, py::int_(0)), "dtype"_a = "float64");
    return np().attr("hstack")(py::make_tuple(first, M, I)).attr("ravel")().attr("astype")("float64");
}

// (effect names, value labels) of the first row of X: "Intercept" with an
// empty label, each feature with its value, each interaction with its two.
std::pair<py::list, py::list> local_effect_labels(py::handle self, py::handle X) {
    py::list sample = qv::item(X, py::int_(0)).attr("tolist")();
    py::list names, values;
    names.append("Intercept");
    values.append("");
    py::list feature_names = self.attr("dataset").attr("feature_names");
    for (std::size_t j = 0; j < py::len(feature_names); ++j) {
        names.append(feature_names[j]);
        values.append(value_text(sample[j]));
    }
    for (auto [name, item] : py::dict(steps::effects_of(self.attr("model"), 2))) {
        py::object fidx = qv::item(item, "fidx");
        py::object left = value_text(qv::item(sample, qv::item(fidx, py::int_(0))));
        py::object right = value_text(qv::item(sample, qv::item(fidx, py::int_(1))));
        names.append(name);
        values.append(left + py::str(" & ") + right);
    }
    return {names, values};
}

py::object calculate_local_ei(qv::Args& a) {
    py::object self = a.self(), X = a["X"];
    py::object prediction = prediction_of(self, X);
    py::object scores = local_effect_scores(self, X);
    auto [names, values] = local_effect_labels(self, X);
    return py::make_tuple(np().attr("array")(names), np().attr("array")(values), scores, prediction);
}

py::object calculate_local_fi(qv::Args& a) {
    py::object self = a.self();
    py::object X = np().attr("reshape")(a["X"], py::make_tuple(1, -1));
    py::object prediction = prediction_of(self, X);
    py::object names = np().attr("asarray")(self.attr("dataset").attr("feature_names"));
    py::object M = self.attr("predict_main_effect")(X), I = self.attr("predict_interaction")(X);
    py::object scores = feature_scores(M, I, fidx_of(steps::effects_of(self.attr("model"), 2)));
    return py::make_tuple(names, qv::item(scores, py::int_(0)), prediction);
}

// The names of one kind, in dict order; empty when the kind is absent.
py::list names_of(py::handle self, int order) {
    py::object effects = self.attr("model").attr("quorvel_effects_");
    py::object kind = steps::effect_kind(order);
    if (!qv::contains(effects, kind)) return py::list();
    return py::list(qv::item(effects, kind));
}

py::tuple bases() {
    const char* const modules[][2] = {{"global_fi", "GlobalFeatureImportance"},
                                      {"local_fi", "LocalFeatureImportance"},
                                      {"global_ei", "GlobalEffectImportance"},
                                      {"local_ei", "LocalEffectImportance"},
                                      {"global_effects", "GlobalEffects"}};
    py::list out;
    for (const auto& [module, name] : modules)
        out.append(qv::import_from((std::string("quorvel.testsuite.interpret.fanova.") + module).c_str(), name));
    return py::tuple(out);
}

void build(qv::Module& m) {
    auto cls = m.cls("InterpretFANOVA", bases(), docs::kClass);
    cls.method("__init__", "self, dataset, model", [](qv::Args& a) {
        py::object self = a.self();
        self.attr("dataset") = a["dataset"];
        self.attr("model") = a["model"];
    });
    cls.method("predict_main_effect", "self, X", predict_main_effect, docs::kPredictMainEffect);
    cls.method("predict_interaction", "self, X", predict_interaction, docs::kPredictInteraction);
    cls.method("calculate_fi", "self, X", calculate_fi, docs::kCalculateFi);
    cls.method("calculate_ei", "self, X", calculate_ei, docs::kCalculateEi);
    cls.method("calculate_local_ei", "self, X", calculate_local_ei, docs::kCalculateLocalEi);
    cls.method("calculate_local_fi", "self, X", calculate_local_fi, docs::kCalculateLocalFi);
    cls.method(
        "get_main_effects", "self", [](qv::Args& a) { return names_of(a.self(), 1); }, docs::kGetMainEffects);
    cls.method(
        "get_interactions", "self", [](qv::Args& a) { return names_of(a.self(), 2); }, docs::kGetInteractions);
    cls.build(m);
}

}  // namespace

QV_MODULE("quorvel.testsuite.interpret.fanova.base") { build(m); }

}  // namespace quorvel::testsuite::interpret::fanova::base
