// The spectral kernel layer's package entry: nine names from five of its
// modules, each row bound once its module is in the build.
#include "prelude.hpp"

#include "../../live_rows.hpp"

namespace quorvel::models::fusekernel::_impl::_skm {

QV_PACKAGE("quorvel.models.fusekernel._impl._skm") {
    m.doc(
        "Multi-scale spectral kernel layer: the spectral kernel machine with its two front ends\n"
        "(SpectralMixture, GramMixture), the variational estimator and the interpretation tools.\n"
        "Grids, measures, readouts and solvers are reached through their modules.");
    static const std::vector<LiveRow>* rows = new std::vector<LiveRow>{
        {"model", "model", {"MSSKM"}},
        {"mixture", "mixture", {"SpectralMixture", "init_banks"}},
        {"gram", "gram", {"GramMixture"}},
        {"variational", "variational", {"VariationalMSSKM"}},
        {"interpret", "interpret", {"SpectralInterpreter", "FanovaResult", "feature_importance", "fanova"}},
    };
    bind_live_rows(m, *rows);
    m.set_all({"MSSKM", "SpectralMixture", "GramMixture", "init_banks", "VariationalMSSKM", "SpectralInterpreter",
               "FanovaResult", "feature_importance", "fanova"});
}

}  // namespace quorvel::models::fusekernel::_impl::_skm
