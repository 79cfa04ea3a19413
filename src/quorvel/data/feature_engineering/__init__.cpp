// The feature-engineering package; its transformers live in the orvik subpackage.
#include "prelude.hpp"

namespace quorvel::data::feature_engineering {

QV_PACKAGE("quorvel.data.feature_engineering") {
    m.doc("Feature engineering of data sets: the orvik transformers and the steps that wrap them.");
}

}  // namespace quorvel::data::feature_engineering
