// The package of the built-in estimator wrappers. It binds no names and
// imports none of its modules: each wrapper is imported by its full path.
#include "prelude.hpp"

namespace quorvel::models::wrappers::builtin {

QV_PACKAGE("quorvel.models.wrappers.builtin") {}

}  // namespace quorvel::models::wrappers::builtin
