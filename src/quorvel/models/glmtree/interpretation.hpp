// The interpretation hooks of the GLM-tree family (the GLM tree, the
// boosted GLM trees and the neural trees): the model decomposed by its
// reader with its effects published on it, and the functional-ANOVA
// interpreter over a data set's training inputs. Included by the three
// model modules.
#pragma once

#include "prelude.hpp"

#include <vector>

namespace quorvel::models::glmtree::interpretation {

// A reader class named by module and class; resolved when a model is decomposed.
struct Reader {
    const char* module;
    const char* name;
};

// extract_model_info(self, X, feature_names, feature_types): the reader is
// made with the model itself, the names and types, purification on and the
// `extra` keywords, and fitted on X; its effects_, intercept_ and bound
// _predict_effect become the model's quorvel_effects_, quorvel_intercept_
// and predict_effect. Errors of the reader propagate.
// A keyword of the reader's own with a boolean value (is_boost of the GLM-tree reader).
struct Flag {
    const char* name;
    bool value;
};

inline void extract_model_info(qv::Args& a, const Reader& reader, const std::vector<Flag>& extra) {
    py::object self = a.self();
    py::dict kw;
    kw["model"] = self;
    kw["feature_names"] = a["feature_names"];
    kw["feature_types"] = a["feature_types"];
    kw["purification"] = py::bool_(true);
    for (const Flag& flag : extra) kw[flag.name] = py::bool_(flag.value);
    py::object decomposer = qv::call_kw(qv::import_from(reader.module, reader.name), kw);
    decomposer.attr("fit")(a["X"]);
    self.attr("quorvel_effects_") = decomposer.attr("effects_");
    self.attr("quorvel_intercept_") = decomposer.attr("intercept_");
    self.attr("predict_effect") = decomposer.attr("_predict_effect");
}

// interpret(self, dataset): decomposes on the data set's training inputs
// (through the model's own extract_model_info) and returns InterpretFANOVA.
inline py::object interpret(qv::Args& a) {
    py::object self = a.self(), dataset = a["dataset"];
    self.attr("extract_model_info")("X"_a = dataset.attr("train_x"), "feature_names"_a = dataset.attr("feature_names"),
                                    "feature_types"_a = dataset.attr("feature_types"));
    return qv::import_from("quorvel.testsuite.interpret.fanova.base", "InterpretFANOVA")("model"_a = self,
                                                                                          "dataset"_a = dataset);
}

// The two hooks as methods of a model class.
inline void add_hooks(qv::ClassBuilder& cls, const Reader& reader, std::vector<Flag> extra, const char* extract_doc) {
    cls.method("extract_model_info", "self, X, feature_names, feature_types",
               [reader, extra](qv::Args& a) { extract_model_info(a, reader, extra); }, extract_doc);
    cls.method("interpret", "self, dataset", interpret,
               "Decomposes on the data set's training inputs; an InterpretFANOVA.");
}

}  // namespace quorvel::models::glmtree::interpretation
