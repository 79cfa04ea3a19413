// Docstrings of quorvel.models.directrs.icl_moe_visualize.
#pragma once

namespace quorvel::models::directrs::icl_moe_visualize {

// For example, viz_neighbor_analysis builds both charts before it returns, so an error in the
// scatter loses the finished weight bars too.
inline constexpr const char* kModuleDoc = R"(Charts of the in-context mixture of experts.

Each function takes the mapping one analysis of ICLMoECore returned and
gives rendered chart option documents: one document, or a dict from figure
name to document. Nothing is checked or caught: a missing key, a row outside
the record or a builder's error reaches the caller, and a failure part-way
returns no chart at all.
)";

// This chart needs sample_index because its record covers all rows of X; the neighbour and leaf
// gating records already hold a single row.
inline constexpr const char* kLocalDoc = R"(The local explanation of row `sample_index` as a signed bar chart.

Features in descending order of absolute contribution; the title gives
the row and its prediction to three decimals.
)";

inline constexpr const char* kImportanceDoc = R"(Global importance as horizontal bars, least important first.)";

// With k = 50 the bars stop at 20 while the scatter draws all 50. The query is stacked as the
// first row, so it shapes the centre and axes before being sliced off.
inline constexpr const char* kNeighborDoc = R"(The neighbour gating of one query as two charts.

Returns {"weight_bar", "neighbor_scatter"}. The weight bars show the 20
heaviest neighbours at most, heaviest first, each labelled "n" and its
position in the record's neighbour arrays (n0 is the nearest). The scatter
places the neighbours on the first two principal axes of the query and the
neighbours together, coloured by target (the query itself is not drawn);
with a one-column embedding it plots the coordinate against the target,
coloured by weight.
)";

// Weights 0, 0, 1 put "leaf_2" first: sorting moves the bars, not their labels.
inline constexpr const char* kLeafGatingDoc = R"(The gating weights of one tree's leaves as horizontal bars, heaviest first.

Each bar is labelled "leaf_" and the leaf's position in the tree's list;
the title gives the tree and the routed leaf's prediction.
)";

}  // namespace quorvel::models::directrs::icl_moe_visualize
