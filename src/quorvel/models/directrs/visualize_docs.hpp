// Docstrings of quorvel.models.directrs.visualize.
#pragma once

namespace quorvel::models::directrs::visualize {

// Since errors pass through, a record without "G", for example, fails the whole stretch analysis
// and no partial dict is returned.
inline constexpr const char* kModuleDoc = R"(Charts of the geometric post-processor's analyses.

Each function takes the record one analysis of the post-processor returned
and gives rendered chart option documents: one document, or a dict from
figure name to document. Nothing is checked or caught: a missing key or a
builder's error reaches the caller.
)";

// With 4 components the loadings chart has 4 columns, with 30 it has 10.
inline constexpr const char* kStretchDoc = R"(The stretch analysis as four charts.

Returns {"eigenvalue_spectrum", "feature_activity", "feature_loadings",
"g_matrix"}: the eigenvalues of S' (PC1 first), the diagonal of S' largest
first, the loadings of the first ten components at most, and G.
)";

// Ordering by absolute size puts a contribution of -0.5 ahead of one of 0.3, while its bar keeps
// the negative sign.
inline constexpr const char* kLocalDoc = R"(The local explanation of row `sample_index` as a signed bar chart.

Features in descending order of absolute contribution; the title gives
the row and its prediction to three decimals.
)";

// This order is the reverse of the main-effect chart's, which starts with the largest.
inline constexpr const char* kImportanceDoc = R"(Global importance as horizontal bars, least important first.)";

// Drawing negatives at 0 affects the bars only; the shares in the title come from the record as
// they are.
inline constexpr const char* kMainInteractionDoc = R"(Main-effect and excess importance side by side.

Features in descending order of main importance; negative excess values
are drawn at 0. With "eta2_main" in the record the title gives the main
and interaction shares and the cross-term correlation.
)";

// The spectrum holds 2K points, K for each of its two lines.
inline constexpr const char* kTracesDoc = R"(The interaction traces as three charts.

Returns {"spectrum", "adjacency", "cumulative_coupling"}: the traces and
Frobenius energies over the orders 1 to K, the interaction adjacency and
the cumulative coupling map.
)";

// The list is not sorted again, so the caller decides which coupling comes first.
inline constexpr const char* kOffDiagonalDoc = R"(The strongest couplings as horizontal bars, in the list's order.

Returns None for an empty (or None) list; signs are kept.
)";

}  // namespace quorvel::models::directrs::visualize
