// The refusals of the analyses that work only on a model fitted on the
// classic two-channel path, shared by the model's entry points and the
// classes they build (which refuse a general-path model built over directly).
#pragma once

namespace quorvel::models::fusekernel::_impl {

inline constexpr const char* kClassicOnlyMoe =
    "mixture_of_experts() currently supports the classic two-channel path (use_xgb/use_rbf, grid/adam). The "
    "general path (spectral / multi-depth / gcv / sure) supports fit/predict/score/diagnose; MoE over its fused "
    "kernel is not wired in yet.";

inline constexpr const char* kClassicOnlyExplain =
    "explain() currently supports the classic two-channel path (use_xgb/use_rbf, grid/adam). The general path "
    "(spectral / multi-depth / gcv / sure) supports fit/predict/score/diagnose; local explanations over its fused "
    "kernel are not wired in yet.";

}  // namespace quorvel::models::fusekernel::_impl
