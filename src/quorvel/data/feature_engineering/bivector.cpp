// The pairwise-product steps FEBivector and FEWedgeBivector, wrapping the
// orvik transformers BivectorFeatures and WedgeBivector.
#include "prelude.hpp"
#include "quorvel/data/feature_engineering/step_adapter.hpp"
#include "quorvel/data/feature_engineering/step_docs.hpp"

namespace quorvel::data::feature_engineering::bivector {

namespace {

namespace sa = step_adapter;

// The prefixes are template arguments of prefixed_transformer_names, which a string literal cannot
// be, so each is an array with static storage.
constexpr char kBivectorPrefix[] = "bv_";
constexpr char kWedgePrefix[] = "wbv_";
constexpr const char* kTransformers = "quorvel.data.feature_engineering.orvik.bivector";

// With max_features=300 the transformer keeps all 300 pairs of 25 columns and first has to choose
// at 26 columns, which give 325. The transformers' own default is None, which keeps every pair.
// The nullptr sits where FEKinematics passes its layout check; these two steps pass none.
const sa::Kind kKinds[] = {
    {"FEBivector", "data_fe_bivector", kTransformers, "BivectorFeatures",
     "self, features: Union[str, Tuple] = None, dataset: str = 'main', "
     "max_features: int = 300, selection: str = 'variance'",
     false, sa::prefixed_transformer_names<kBivectorPrefix>, nullptr, step_docs::kStepClass, step_docs::kBivector},
    {"FEWedgeBivector", "data_fe_wedge_bivector", kTransformers, "WedgeBivector",
     "self, features: Union[str, Tuple] = None, dataset: str = 'main', "
     "max_features: int = 300, selection: str = 'variance'",
     false, sa::prefixed_transformer_names<kWedgePrefix>, nullptr, step_docs::kStepClass, step_docs::kWedgeBivector},
};

}  // namespace

QV_MODULE("quorvel.data.feature_engineering.bivector") {
    m.bind_from("quorvel.utils.constants", "NUMERICAL");
    m.bind_from("quorvel.utils.results", "ValidationResult");
    // Both classes come from the table, so their signatures and defaults are changed in kKinds,
    // not here.
    sa::define(m, kKinds);
}

}  // namespace quorvel::data::feature_engineering::bivector
