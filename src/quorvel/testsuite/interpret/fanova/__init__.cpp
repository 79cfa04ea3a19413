// The package quorvel.testsuite.interpret.fanova: the functional-ANOVA
// interpreter, its test mixins and the tree-ensemble dispatcher. It binds
// no names of its own; importers name the module of the class.
#include "prelude.hpp"

namespace quorvel::testsuite::interpret::fanova {

QV_PACKAGE("quorvel.testsuite.interpret.fanova") {}

}  // namespace quorvel::testsuite::interpret::fanova
