// Docstrings of quorvel.models.directrs.tree_parsers.
#pragma once

namespace quorvel::models::directrs::tree_parsers {

inline constexpr const char* kModuleDoc = R"(Tree parsers of the geometric post-processor.

A parser reads a fitted XGBoost, LightGBM or CatBoost ensemble into one
parsed-tree structure, a dict with the keys "trees", "bias", "n_features",
"leaf_id_maps", "tree_n_leaves" and "leaf_values", and routes rows to the
sequential index of the leaf they reach in each tree (the region map).
"bias" plus the values of the leaves a row reaches is the model's raw
margin. None of the three libraries is imported with this module.
)";

// Because the cache ignores which model is passed, handing one parser a second model would give
// back the first model's trees.
inline constexpr const char* kBaseDoc = R"(Abstract tree parser with a per-instance parse cache.

Subclasses override `_parse_impl` and `extract_regions`. The cache is not
keyed by the model: a parser belongs to the one post-processor that made it.
)";

// Callers share one object, so a change made to the returned dict shows up in every later result.
inline constexpr const char* kParseDoc = R"(The parsed-tree structure of `model`, read on the first call.

Every later call returns the same object without touching any model; a
failing first parse caches nothing.
)";

// Column t belongs to tree t, so 5 rows and 3 trees give shape (5, 3).
inline constexpr const char* kExtractDoc = R"(The region map of `X`: an int64 array (n_rows, n_trees).

Entry [i, t] is the sequential index of the leaf that row i reaches in tree
t, for the first `n_trees` trees. A leaf id that the library reports and
the parsed tree does not hold raises ValueError naming tree and id; more
trees than the model has raise IndexError.
)";

// The probability case matters because a configured score of 0.5 under a logistic objective is a
// margin of log(0.5 / 0.5) = 0, not 0.5.
inline constexpr const char* kXgbDoc = R"(Parse XGBoost tree structure.

Leaves follow ascending node number. "bias" is the margin constant: the
booster's raw margin of a row of zeros minus the leaf values that row
reaches (the configured base score where both agree, as under identity
links; under a logistic objective the configured score is a probability).
Splits of a booster with feature names are read by their position in those
names, and arrays are routed under them. X must have the fitted width.
)";

// With the initial score already inside the leaves, a nonzero bias would count it twice.
inline constexpr const char* kLgbmDoc = R"(Parse LightGBM tree structure.

Leaves follow a depth-first walk, left before right; "bias" is 0.0 (the
library folds its initial score into the first tree's leaves).
)";

// In an oblivious tree all nodes of one level share a split, so a tree of depth 3 has 2 ** 3 = 8
// leaves.
inline constexpr const char* kCatBoostDoc = R"(Parse CatBoost tree structure (oblivious decision trees).

The model's JSON document is written to a temporary file, which is
removed on every path, failures included. Only float-feature splits are
read; a model with categorical splits is refused with ValueError.
)";

// Only one wrapper is opened: an estimator inside two nested wrappers is not reached.
inline constexpr const char* kGetParserDoc = R"(A new parser for `model` (or for its `estimator`, one level).

XGBoost estimators (`get_booster`) first, then LightGBM (`booster_`), then
CatBoost (`calc_leaf_indexes`); anything else raises ValueError.
)";

}  // namespace quorvel::models::directrs::tree_parsers
