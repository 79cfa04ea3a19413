// Docstrings of quorvel.models.fusekernel._impl.general (included by
// general.cpp only).
#pragma once

namespace quorvel::models::fusekernel::_impl::general::docs {

inline constexpr const char* kModule =
    "The general fusion road of the fused-kernel model: kernel channels over raw rows, convex weight\n"
    "candidates, the weight-and-ridge selectors (query fold, marginal likelihood, exact leave-one-out,\n"
    "GCV and SURE) and the softmax temperature of a classifier.";

inline constexpr const char* kCompositions =
    "Every composition of `total` into `parts` non-negative integer parts, as tuples, lazily and in\n"
    "ascending lexicographic order (first entry slowest): (0, ..., 0, total) first, (total, 0, ..., 0)\n"
    "last. `parts` must be at least 1 and `total` at least 0.";

inline constexpr const char* kSimplexGrid =
    "The points of the simplex grid of resolution `res` over C channels, lazily: each composition of\n"
    "`res` into C parts (in `_compositions` order) as a float64 array divided by `res`.";

inline constexpr const char* kGridRes =
    "The largest resolution r whose simplex grid over C channels, comb(r + C - 1, C - 1) points, does\n"
    "not exceed `cap`, but never less than 2 (exact integer arithmetic). C must be at least 2.";

inline constexpr const char* kWeightCandidates =
    "The ordered convex weight candidates for C channels (float64 arrays of length C, not\n"
    "de-duplicated): [1.0] for one channel; [1 - t, t] for t in linspace(0, 1, 21) for two; for three\n"
    "or more the simplex grid of resolution _grid_res(C, fusion_cap), then the C vertices in channel\n"
    "order, then the uniform vector.";

}  // namespace quorvel::models::fusekernel::_impl::general::docs
