// The package of the model wrappers. It binds no names: each wrapper is
// imported from its own module.
#include "prelude.hpp"

namespace quorvel::models::wrappers {

QV_PACKAGE("quorvel.models.wrappers") {}

}  // namespace quorvel::models::wrappers
