// The help texts of FeatureSelectRCIT; its run text is also shown by the
// data set's feature_select_rcit. Included only by rcit.cpp.
#pragma once

namespace quorvel::data::feature_selection::rcit {

// Holds the Python help texts of the RCIT feature selection as compile-time strings, so the code
// that registers the functions can name them instead of carrying the prose. The long text is a raw
// literal, so quotes, parentheses and line breaks stand in it unescaped. The short ones are
// adjacent literals that the compiler joins, so a piece that continues needs its own trailing
// space. Nothing here computes: a changed default, key or rule of the selection has to be carried
// into these texts by hand.
inline constexpr const char* kRunDoc = R"doc(Select features by randomised conditional-independence tests (FBEDk).

A feature is added while it stays dependent on the target given the
features already chosen (forward passes with early dropping, at most
`n_forwards` of them), then removed again when it is independent of the
target given the others (one backward pass). Each decision is one RCIT
test on random Fourier features; the marginal RIT test is used while
nothing is selected.

Parameters
----------
dataset : {"main", "train", "test"} or the name of an extra split, default="train"
    The split whose active rows are used.
threshold : float, default=1e-06
    A candidate stays while its p-value is at most `threshold`; a selected
    feature is removed when its p-value exceeds it.
n_fourier : int, default=25
    Random Fourier features of the conditioning set.
n_fourier2 : int, default=5
    Random Fourier features of the tested feature and of the target.
n_forwards : int, default=2
    The largest number of forward passes.
random_state : int, default=0
    The seed of every feature map.

Returns
-------
ValidationResult
    - key: "data_fs_rcit"
    - data: Name of the dataset used
    - inputs: Input parameters
    - value: Dictionary containing:

        - "step_logs": one record per added or removed feature, with the
          keys "selected", "p-value" and "statistic"
        - "selected": the selected feature names, in selection order

    - table: the status of every feature ("Selected", "Candidate",
      "Pruned") after every step; rows named "Names", columns "Steps"
    - options: the heatmap of those statuses (Selected -1, Candidate 0,
      Pruned 1)
)doc";

inline constexpr const char* kRcitDoc =
    "Randomised conditional-independence test of the one-column x and y given the columns of z; returns "
    "(p-value, statistic). With z None, or without a varying column, the marginal test `rit`.";
inline constexpr const char* kRitDoc =
    "Randomised independence test of the one-column x and y; returns (p-value, statistic), (1, 0) when x or y "
    "has no variance.";
// For example, a column 1, 3 has mean 2 and population deviation 1 and becomes -1, 1. A constant
// column 4, 4 becomes 0, 0, because taking its deviation as 1 avoids 0/0.
inline constexpr const char* kNormalizeDoc =
    "Columns centred and divided by their population standard deviation (a deviation of 0 taken as 1).";
// The order of the draws is part of the contract: W and b come from one generator, so drawing b
// first would give other features for the same seed.
inline constexpr const char* kFourierDoc =
    "sqrt(2) cos(x W^T + b): random Fourier features of a Gaussian kernel of width sigma (0 taken as 1); W "
    "standard normal / sigma and then b uniform on [0, 2 pi), both from numpy's default_rng(random_state).";
// Extending in place means the caller's own list changes; a caller that still needs the earlier
// selection has to copy it first.
inline constexpr const char* kForwardDoc =
    "One forward pass with early dropping; extends `selected` in place and returns (selected, step records).";
inline constexpr const char* kBackwardDoc =
    "One backward pass; removes from `selected` in place every feature independent of y given the others and "
    "returns (selected, step records).";
inline constexpr const char* kForwardKDoc =
    "Up to n_forwards forward passes, stopping after one that adds nothing; returns (selected, step records).";
inline constexpr const char* kFbedkDoc =
    "Forward-backward selection with early dropping: forward_k, then backward; returns (selected, step records).";

}  // namespace quorvel::data::feature_selection::rcit
