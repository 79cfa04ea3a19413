// Parser for the compact parameter lists that module files write for their
// functions and methods, e.g.
//
//     "self, X, y=None, *, verbose: 'bool' = True, **kwargs -> 'None'"
//
// The grammar is the parameter list of a Python `def` restricted to literal
// defaults: None, True, False, integers, floats, strings, and tuples, lists
// and dicts of those. A default written `?` is supplied by the caller as an
// object (the i-th `?` takes the i-th supplied object). Annotations are kept
// as text, as postponed annotations would keep them.
//
// This file has no Python dependency, so it is tested on its own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::sig {

struct Literal {
    enum class Kind { None, Bool, Int, Float, Str, Tuple, List, Dict, Placeholder };
    Kind kind = Kind::None;
    bool b = false;
    std::int64_t i = 0;
    double f = 0.0;
    std::string s;               // Str value, or the digits of an Int too big for int64
    std::vector<Literal> items;  // Tuple/List items; Dict keys and values alternate
    int placeholder = -1;        // index of the supplied object for `?`
    bool big_int = false;        // Int whose digits are kept in `s`
};

enum class ParamKind { PositionalOnly, PositionalOrKeyword, VarPositional, KeywordOnly, VarKeyword };

struct Param {
    std::string name;
    ParamKind kind = ParamKind::PositionalOrKeyword;
    std::optional<Literal> default_value;
    std::optional<std::string> annotation;
};

struct Spec {
    std::vector<Param> params;
    std::optional<std::string> return_annotation;
    int placeholders = 0;  // number of `?` defaults
};

class ParseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Parses a parameter list; throws ParseError naming the offending position.
Spec parse(std::string_view text);

}  // namespace qv::sig
