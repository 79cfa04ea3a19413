// The tuners: the package imports the particle-swarm module first (its
// import tidies what the swarm library does to logging), then the sampler,
// grid and random tuners, and binds one class from each. A row is live when
// its module is in the build.
#include "prelude.hpp"
#include "runtime/module_table.hpp"

namespace quorvel::models::tune {

namespace {

struct TunerRow {
    const char* module;  // relative to the package
    const char* name;
};

constexpr TunerRow kTuners[] = {{"pso", "ModelTunePSO"},
                                {"optuna", "ModelTuneOptuna"},
                                {"gridsearch", "ModelTuneGridSearch"},
                                {"randomsearch", "ModelTuneRandomSearch"}};

}  // namespace

QV_PACKAGE("quorvel.models.tune") {
    for (const TunerRow& row : kTuners) {
        std::string dotted = m.name() + "." + row.module;
        if (qv::in_build(m.obj(), py::str(dotted))) m.bind_from(dotted.c_str(), row.name);
    }
    m.set_all({"ModelTunePSO", "ModelTuneOptuna", "ModelTuneGridSearch", "ModelTuneRandomSearch"});
}

}  // namespace quorvel::models::tune
