// The documentation of GlobalEffects (the test suite's interpret_effects
// carries the text of run_effects).
#pragma once

namespace quorvel::testsuite::interpret::fanova::global_effects::docs {

// Holds the docstrings that build() hands to the GlobalEffects class builder. At run time
// run_effects obtains the importances once from calculate_ei, then calls _run per effect, which
// evaluates the model over a grid and passes the outputs to one of the two static chart methods.
inline constexpr const char* kClass =
    "Mixin giving a functional-ANOVA interpreter the global effects test run_effects; the host supplies dataset, "
    "model (with quorvel_effects_ and predict_effect) and calculate_ei.";

inline constexpr const char* kVisualizeMain =
    "The chart of one main effect: bars per category for a categorical feature, a line for a numerical one, titled "
    "with the effect's share of the effect importance; returns the rendered option document.";

// Giving either name list makes the chart ignore extent, which otherwise reads x min, x max, y
// min, y max.
inline constexpr const char* kVisualizeInteractions =
    "The heat map of one interaction: matrix row i on the i-th horizontal category (the first feature), column j "
    "on the j-th vertical one (the second), labelled from extent, or by row_names and col_names when given; "
    "returns the rendered option document.";

// The pair's name is joined in the order given and looked up in the effects dictionary, so
// reversed names can miss their entry. An effect not found there is drawn as zeros with importance
// 0.
inline constexpr const char* kRunOne =
    "The value dict, table and chart of one effect: features and features_idx name one feature (its main effect) "
    "or two in column order (their interaction).";

// With a at position 0 and b at 2, ("b", "a") draws "a & b", while (("b",), ("a",)) draws b, then
// a. Repeated elements are dropped first, so ("a", "a") draws one main effect. Two numerical
// features at the default size make a mesh of 40,000 rows.
inline constexpr const char* kRunEffects = R"(Visualize main effects and pairwise interactions over a grid.

Parameters
----------
features : str or tuple, default=None
    The effects to draw. None draws the main effect of every active
    feature; a name or a tuple of one name draws that main effect; a tuple
    of two names draws their interaction (ordered by column position); a
    tuple of one-name tuples draws those main effects, in the order given.
dataset : str, default="test"
    The split whose values span the grid: "main", "train", "test" or the
    name of an extra data set.
grid_size : int, default=200
    Number of grid points of a numerical feature (a categorical feature
    takes its distinct values in the split).

Returns
-------
ValidationResult
    key "interpret_effect". For one effect, value holds "Value" (the
    grid, or both grids of an interaction), "Effect" (the model's raw
    effect output over it) and "Details" (every effect of that order in
    the model); table holds the same curve or matrix; options hold a line,
    bar or heat-map chart titled with the effect's share of the total
    effect importance. For several main effects, value, table and options
    are dicts keyed by feature name.
)";

}  // namespace quorvel::testsuite::interpret::fanova::global_effects::docs
