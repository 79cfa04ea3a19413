// The GLM tree families: single trees, boosted trees and neural trees, one module each.
#include "prelude.hpp"

namespace quorvel::models::glmtree {

QV_PACKAGE("quorvel.models.glmtree") {}

}  // namespace quorvel::models::glmtree
