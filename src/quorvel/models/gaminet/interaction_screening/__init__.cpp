// The pairwise interaction screening and the cleaning of its inputs. The
// package binds nothing; each function is imported from its own module.
#include "prelude.hpp"

namespace quorvel::models::gaminet::interaction_screening {

QV_PACKAGE("quorvel.models.gaminet.interaction_screening") {}

}  // namespace quorvel::models::gaminet::interaction_screening
