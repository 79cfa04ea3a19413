// The fused-kernel library package: the estimator, its configuration, the
// spectral channel, diagnostics, experts, explanations and interpretation,
// and three names of the spectral kernel layer, each row bound once its
// module is in the build.
#include "prelude.hpp"

#include "../live_rows.hpp"

namespace quorvel::models::fusekernel::_impl {

QV_PACKAGE("quorvel.models.fusekernel._impl") {
    m.doc("The fused kernel-ridge estimator and its kernel channels, diagnostics and explanations.");
    static const std::vector<LiveRow>* rows = new std::vector<LiveRow>{
        {"config", "config", {"FuseConfig"}},
        {"model", "model", {"FuseKernelModel"}},
        {"spectral", "spectral", {"SpectralKernel"}},
        {"diagnostics", "diagnostics", {"spectral_diagnose", "DiagnosticsResult", "SpectralEmbedder"}},
        {"moe", "moe", {"SpectralMoE", "CalibratedGMMGate"}},
        {"explain", "explain", {"FuseExplainer", "FuseExplanation"}},
        {"interpret", "interpret", {"channel_contributions", "feature_importance", "fanova", "spectral_interpreter"}},
        {"_skm.interpret", "_skm", {"SpectralInterpreter", "FanovaResult"}},
        {"_skm.variational", "_skm", {"VariationalMSSKM"}},
    };
    bind_live_rows(m, *rows);
    m.set_all({"FuseConfig", "FuseKernelModel", "SpectralKernel", "spectral_diagnose", "DiagnosticsResult",
               "SpectralEmbedder", "SpectralMoE", "CalibratedGMMGate", "FuseExplainer", "FuseExplanation",
               "channel_contributions", "feature_importance", "fanova", "spectral_interpreter", "SpectralInterpreter",
               "FanovaResult", "VariationalMSSKM"});
}

}  // namespace quorvel::models::fusekernel::_impl
