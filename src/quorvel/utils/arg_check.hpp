// The argument table of the data set's and the test suite's public methods:
// each method describes its arguments by kind (a split name, feature
// names, a count, a share, a choice, a random state, a label of the
// target, a group configuration, ...) and calls `check_arguments` before
// any work and any change of state. A refusal is a TypeError (a value of
// the wrong kind) or a ValueError (a wrong name, number or text) whose
// message names the method, the argument, the value and what the argument
// takes; where the system already has its own words for a refusal (a split
// that is no split: "<name> not found."), the message starts with them.
// The definitions are in quorvel/utils/arg_valid.cpp; the words they share
// with the chart builders' rules are in runtime/arg_words.hpp.
#pragma once

#include <vector>

#include "prelude.hpp"
#include "runtime/arg_words.hpp"

namespace quorvel::utils::arg_check {

using qv::words::kUnbounded;

// What one argument takes.
enum class Takes {
    Split,         // the name of a split of the data set: "main", "train", "test" or an extra split
    Feature,       // one feature name (see `among`)
    Features,      // one feature name, or a list or tuple of them (low..high names; nested
                   // one-name tuples too with `batches`)
    Count,         // a whole number from low to high
    Size,          // a whole number from 1 to high, or a share of the rows greater than 0 and below 1
    Number,        // a finite real number between low and high
    Numbers,       // a Number, or a non-empty list or tuple of them (with `only_list`: the list only)
    Interval,      // two finite numbers between low and high, the first below the second
    Choice,        // one of the texts in `choices`
    Texts,         // a text, or a non-empty list or tuple of texts (each one of `choices` when given)
    Flag,          // True or False
    Text,          // any text
    RandomState,   // None, a whole number from 0 to 2**32 - 1, or a numpy RandomState
    Label,         // a value that occurs in the target of the data set
    GroupConfig,   // group name -> {"feature", "protected", "reference"[, "by_weights"]}
    RowIndex,      // the position of one row of the split named by the argument `of`
    Bins,          // a whole number from low to high, or a mapping of feature names to bin edges
    CountOrShares, // a whole number from low to high, or a non-empty list of shares from 0 to 1
    Request,       // a feature request of validate_features (None, a name, a tuple of one or two names or
                   // of one-name tuples; a list reads as a tuple) over the names of `among`, refused with
                   // its InvalidArgument
    NumberOrChoice,  // a finite number between low and high, or one of the texts in `choices`
    Metric,        // a metric name of the data set's task (quorvel.utils.constants' lists)
    Selection,     // rows of a split: a list, tuple or 1-D array of positions or of True/False flags;
                   // empty selects no row
    Positions,     // row positions of the data set's table: a non-empty list, tuple or 1-D array of
                   // whole numbers from 0 to the number of rows - 1
};

// Which feature names a Feature or Features rule takes.
enum class Among {
    Inputs,     // the model inputs (feature_names)
    Columns,    // every column (all_feature_names)
    Protected,  // the protected columns (protected_feature_names)
    StepColumns,  // a column of the raw table or of the current one (a queued step's input)
};

// One argument's rule. Fields after `takes` are flags and bounds that apply
// to some kinds only; designated initialisers name the ones a rule sets.
struct Rule {
    const char* name;
    Takes takes;
    bool optional = false;  // None is accepted
    double low = -kUnbounded;
    double high = kUnbounded;
    bool low_open = false;  // the bound itself is excluded
    bool high_open = false;
    std::vector<const char*> choices = {};
    Among among = Among::Inputs;
    bool batches = false;     // Features: single-name tuples are entries of a batch
    bool only_list = false;   // Numbers: a list or tuple only
    bool no_list = false;     // Features, Numbers, Texts: a tuple, not a list (the value keys a memo)
    bool encoded = false;     // Split: the split's model inputs must hold no text (columns never encoded)
    const char* of = nullptr; // RowIndex: the argument naming the split; Bins: the method argument
                              // that must be "precompute" for a mapping; Feature, Features and Request
                              // among Columns: the method argument whose "auto-xgb1" narrows the names
                              // to the model inputs (that binning trains on the inputs only)
    const char* what = nullptr;         // what the argument takes, when the rule's own words do not say it
    const char* established = nullptr;  // the system's own words, the head of the message ("{}" is the value)
};

// ---- rule makers for the common kinds ----

constexpr const char* kNotFound = "{} not found.";
constexpr double kMaxTrees = 10000;   // trees, estimators and forests
constexpr double kMaxRepeats = 1000;  // repetitions of a whole analysis
constexpr double kMaxDepth = 64;

// A split argument, refused in the data set's own words ("<name> not found.").
inline Rule split_rule(const char* name = "dataset", bool encoded = false) {
    return {.name = name, .takes = Takes::Split, .encoded = encoded, .established = kNotFound};
}
inline Rule random_state_rule() { return {.name = "random_state", .takes = Takes::RandomState}; }
inline Rule count_rule(const char* name, double low, double high, bool optional = false) {
    return {.name = name, .takes = Takes::Count, .optional = optional, .low = low, .high = high};
}
// A share: open at both ends unless told otherwise.
inline Rule share_rule(const char* name, bool low_open = true, bool high_open = true) {
    return {.name = name, .takes = Takes::Number, .low = 0, .high = 1, .low_open = low_open, .high_open = high_open};
}
inline Rule number_rule(const char* name, double low = -kUnbounded, bool optional = false) {
    return {.name = name, .takes = Takes::Number, .optional = optional, .low = low};
}
inline Rule choice_rule(const char* name, std::vector<const char*> choices, const char* established = nullptr) {
    return {.name = name, .takes = Takes::Choice, .choices = std::move(choices), .established = established};
}
inline Rule flag_rule(const char* name) { return {.name = name, .takes = Takes::Flag}; }
inline Rule text_rule(const char* name, bool optional = false) {
    return {.name = name, .takes = Takes::Text, .optional = optional};
}
inline Rule column_rule(const char* name, bool optional = false, const char* established = nullptr) {
    return {.name = name, .takes = Takes::Feature, .optional = optional, .among = Among::Columns,
            .established = established};
}
inline Rule input_rule(const char* name, bool optional = false) {
    return {.name = name, .takes = Takes::Feature, .optional = optional};
}
// One or several model inputs, low..high plain names; `tuple_only` where the
// value keys a memo as it is (a list cannot).
inline Rule inputs_rule(const char* name, bool optional, double high = kUnbounded, bool tuple_only = false,
                        bool batches = false) {
    return {.name = name, .takes = Takes::Features, .optional = optional, .low = 1, .high = high,
            .batches = batches, .no_list = tuple_only};
}

// A method's rules: its name as a user calls it ("DataSet.scale_numerical")
// and the rules of its arguments, checked in table order.
struct Rules {
    const char* method;
    std::vector<Rule> rules;
};

// Checks every argument that has a rule against `dataset` (the data set the
// method works on) and raises as described above. Reads only; changes
// nothing. A data set that holds no table yet is not checked: every method
// then fails in the data set's own words ("holds no data yet").
void check_arguments(const Rules& table, const qv::Args& a, py::handle dataset);

// Checks the values of `values` (a mapping of names to values, such as an
// estimator's get_params(deep=False)) against the rules of `table` whose
// name it holds, `table.method` naming the owner ("QvXGBRegressor"). Only
// rules of plain values apply: Count, Size, Number, Numbers, Interval, Choice,
// NumberOrChoice, Texts, Flag, Text and RandomState (a rule of another kind
// is a programming error). Reads only; raises as check_arguments does.
void check_values(const Rules& table, py::handle values);

// check_values over the call's own arguments: the rules of `table` (plain
// kinds only, as for check_values) for methods that need no data set to
// check them (flags, versions, choices of a listing). Reads only.
inline void check_call_values(const Rules& table, const qv::Args& a) {
    py::dict values;
    for (const Rule& rule : table.rules) values[rule.name] = a[rule.name];
    check_values(table, values);
}

// The rows a selection picks from a split of `rows` rows, as an array of
// positions 0 .. rows - 1: flags (one per row) give the positions of the
// True ones, and a negative position counts from the end, as numpy's
// indexing does; empty picks no row. A position outside -rows .. rows - 1,
// or a number of flags other than `rows`, is a ValueError naming `method`,
// `argument` and the split's size; a value that is no selection, a
// TypeError or a ValueError as the Selection rule words it.
py::object selected_positions(const char* method, const char* argument, py::handle selection, py::ssize_t rows,
                              py::handle split);

// The rules of `method` in `tables` (nullptr when it has none).
template <std::size_t N>
const Rules* rules_of(const Rules (&tables)[N], const std::string& method) {
    for (const Rules& r : tables) {
        std::string name = r.method;
        const std::size_t dot = name.rfind('.');
        if (name.substr(dot == std::string::npos ? 0 : dot + 1) == method) return &r;
    }
    return nullptr;
}

// A NotFittedError naming the model unless scikit-learn's check_is_fitted
// passes for it; `method` says who refuses ("TestSuite.explain_pfi"). A
// model that has no fit (a score-column model) is taken as fitted.
void require_fitted(py::handle model, const char* method);

}  // namespace quorvel::utils::arg_check
