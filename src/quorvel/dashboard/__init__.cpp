// The dashboard package. It binds no name of its own yet: its modules are
// imported by their full names.
#include "prelude.hpp"

namespace quorvel::dashboard {

QV_PACKAGE("quorvel.dashboard") {}

}  // namespace quorvel::dashboard
