// The per-sample scorers of the weakness region test. The package binds
// nothing; its modules (utils, rf_mi, arf_scorer, carf) are imported by
// their full names.
#include "prelude.hpp"

namespace quorvel::testsuite::utils::amif {

QV_PACKAGE("quorvel.testsuite.utils.amif") {}

}  // namespace quorvel::testsuite::utils::amif
