// The whitening and shear steps FEWhitening and FEShear, wrapping the orvik
// transformers RotorWhitening and PairwiseShear; their columns are named
// after the input features.
#include "prelude.hpp"
#include "quorvel/data/feature_engineering/step_adapter.hpp"
#include "quorvel/data/feature_engineering/step_docs.hpp"

namespace quorvel::data::feature_engineering::rotation {

namespace {

namespace sa = step_adapter;

constexpr char kWhiteningPrefix[] = "wh_";
constexpr char kShearPrefix[] = "sh_";

const sa::Kind kKinds[] = {
    {"FEWhitening", "data_fe_whitening", "quorvel.data.feature_engineering.orvik.rotation", "RotorWhitening",
     "self, features: Union[str, Tuple] = None, dataset: str = 'main', "
     "regularization: float = 1e-08",
     false, sa::prefixed_input_names<kWhiteningPrefix>, nullptr, step_docs::kStepClass, step_docs::kWhitening},
    {"FEShear", "data_fe_shear", "quorvel.data.feature_engineering.orvik.shear", "PairwiseShear",
     "self, features: Union[str, Tuple] = None, dataset: str = 'main', "
     "threshold: float = 0.0",
     false, sa::prefixed_input_names<kShearPrefix>, nullptr, step_docs::kStepClass, step_docs::kShear},
};

}  // namespace

QV_MODULE("quorvel.data.feature_engineering.rotation") {
    m.bind_from("quorvel.utils.constants", "NUMERICAL");
    m.bind_from("quorvel.utils.results", "ValidationResult");
    sa::define(m, kKinds);
}

}  // namespace quorvel::data::feature_engineering::rotation
