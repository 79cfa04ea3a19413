// The model-agnostic explanations and their Explainer. The package binds
// nothing; each class is imported from its own module.
#include "prelude.hpp"

namespace quorvel::testsuite::explain {

QV_PACKAGE("quorvel.testsuite.explain") {}

}  // namespace quorvel::testsuite::explain
