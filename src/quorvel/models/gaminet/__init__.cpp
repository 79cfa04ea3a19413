// The additive interaction network family. The package binds nothing; its
// classes and the interaction screening live in modules of their own.
#include "prelude.hpp"

namespace quorvel::models::gaminet {

QV_PACKAGE("quorvel.models.gaminet") {}

}  // namespace quorvel::models::gaminet
