// The row-geometry steps FEDensity and FEBladeSpectrum, wrapping the orvik
// transformers CoordinationDensity and BladeSpectrum.
#include "prelude.hpp"
#include "quorvel/data/feature_engineering/step_adapter.hpp"
#include "quorvel/data/feature_engineering/step_docs.hpp"

namespace quorvel::data::feature_engineering::row_geometry {

namespace {

namespace sa = step_adapter;

// Describes two unsupervised steps as rows of one table, from which sa::define builds a Python
// class each. A run passes the parameters after features and dataset to the transformer by
// keyword, and the output names are the transformer's own.
constexpr const char* kTransformers = "quorvel.data.feature_engineering.orvik.row_geometry";

// The table must outlive the module's classes, because define captures references to its rows in
// the methods it binds; namespace scope provides that.
const sa::Kind kKinds[] = {
    {"FEDensity", "data_fe_density", kTransformers, "CoordinationDensity",
     "self, features: Union[str, Tuple] = None, dataset: str = 'main', "
     "bandwidth: Union[str, float] = 'median', n_reference: int = 500, log_density: bool = True",
     false, sa::transformer_names, nullptr, step_docs::kStepClass, step_docs::kDensity},
    {"FEBladeSpectrum", "data_fe_blade_spectrum", kTransformers, "BladeSpectrum",
     "self, features: Union[str, Tuple] = None, dataset: str = 'main', "
     "n_neighbors: int = 10",
     false, sa::transformer_names, nullptr, step_docs::kStepClass, step_docs::kBladeSpectrum},
};

}  // namespace

QV_MODULE("quorvel.data.feature_engineering.row_geometry") {
    m.bind_from("quorvel.utils.constants", "NUMERICAL");
    m.bind_from("quorvel.utils.results", "ValidationResult");
    sa::define(m, kKinds);
}

}  // namespace quorvel::data::feature_engineering::row_geometry
