// EFFECT_NAME: the effect kind under which an effects dictionary files the
// effects of each order (the number of features an effect involves).
#include "prelude.hpp"

namespace quorvel::testsuite::interpret::fanova::constants {

QV_MODULE("quorvel.testsuite.interpret.fanova.constants") {
    py::dict effect_name;
    effect_name[py::int_(1)] = "main_effect";
    effect_name[py::int_(2)] = "interaction";
    effect_name[py::int_(3)] = "3_way_interaction";
    effect_name[py::int_(4)] = "4_way_interaction";
    effect_name[py::int_(5)] = "5_way_interaction";
    m.set("EFFECT_NAME", effect_name);
}

}  // namespace quorvel::testsuite::interpret::fanova::constants
