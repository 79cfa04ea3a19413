// The supervised forest steps FERFProximity, FESpectralProximity and
// FEDirectRS, wrapping the forest transformers of orvik.tree_ops; each
// trains its forest on the data set's target.
#include "prelude.hpp"
#include "quorvel/data/feature_engineering/step_adapter.hpp"
#include "quorvel/data/feature_engineering/step_docs.hpp"

namespace quorvel::data::feature_engineering::tree_features {

namespace {

namespace sa = step_adapter;

// Shared by the three rows below; the transformer class in each row is named relative to this
// module.
constexpr const char* kTransformers = "quorvel.data.feature_engineering.orvik.tree_ops";

// The initialisers are positional, so their order must follow the fields of sa::Kind. In each row
// the result key has to equal the key inside its help text, and the signature's defaults have to
// agree with the parameter text: FEDirectRS states 50 trees and depth 4 in both places.
const sa::Kind kKinds[] = {
    {"FERFProximity", "data_fe_rf_proximity", kTransformers, "RFProximityTransformer",
     "self, features: Union[str, Tuple] = None, dataset: str = 'main', "
     "n_estimators: int = 100, max_depth: int = 6, n_landmarks: int = 50",
     true, sa::transformer_names, nullptr, step_docs::kStepClass, step_docs::kRFProximity},
    {"FESpectralProximity", "data_fe_spectral_proximity", kTransformers, "SpectralProximityTransformer",
     "self, features: Union[str, Tuple] = None, dataset: str = 'main', "
     "n_estimators: int = 100, max_depth: int = 6, n_components: int = 10",
     true, sa::transformer_names, nullptr, step_docs::kStepClass, step_docs::kSpectralProximity},
    {"FEDirectRS", "data_fe_direct_rs", kTransformers, "DirectRSTransformer",
     "self, features: Union[str, Tuple] = None, dataset: str = 'main', "
     "n_estimators: int = 50, max_depth: int = 4, regularization: float = 1e-08",
     true, sa::transformer_names, nullptr, step_docs::kStepClass, step_docs::kDirectRS},
};

}  // namespace

QV_MODULE("quorvel.data.feature_engineering.tree_features") {
    // These names are not used by the code in this namespace; they are bound so that the module
    // itself offers them.
    m.bind_from("quorvel.utils.constants", "NUMERICAL");
    m.bind_from("quorvel.utils.results", "ValidationResult");
    // The classes come from the table alone, so a changed row needs no change here.
    sa::define(m, kKinds);
}

}  // namespace quorvel::data::feature_engineering::tree_features
