// The refusals of the analyses that read the classic two-channel fit
// (rho_, log_beta_, _Zs_final): one text per analysis, shared by the
// estimator's entry points and the analyses' own constructors, so a model
// fitted on the general path is refused in the same words either way.
#pragma once

namespace quorvel::models::fusekernel::classic_only {

constexpr const char* kMixtureOfExperts =
    "mixture_of_experts() currently supports the classic two-channel path (use_xgb/use_rbf, grid/adam). The "
    "general path (spectral / multi-depth / gcv / sure) supports fit/predict/score/diagnose; MoE over its fused "
    "kernel is not wired in yet.";
constexpr const char* kExplain =
    "explain() currently supports the classic two-channel path (use_xgb/use_rbf, grid/adam). The general path "
    "(spectral / multi-depth / gcv / sure) supports fit/predict/score/diagnose; local explanations over its fused "
    "kernel are not wired in yet.";

}  // namespace quorvel::models::fusekernel::classic_only
