// The automation package: it binds nothing; user code imports its modules
// (the step pipeline) by their full names.
#include "prelude.hpp"

namespace quorvel::automation {

QV_PACKAGE("quorvel.automation") {}

}  // namespace quorvel::automation
