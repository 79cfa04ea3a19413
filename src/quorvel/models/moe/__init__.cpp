// The mixture of boosted-tree experts: base (the engine MoE) and api (the
// public estimators, bound by the models package). The package binds nothing.
#include "prelude.hpp"

namespace quorvel::models::moe {

QV_PACKAGE("quorvel.models.moe") {}

}  // namespace quorvel::models::moe
