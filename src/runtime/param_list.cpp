// Parser of the compact parameter lists of native functions (param_list.hpp).
#include "runtime/param_list.hpp"

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <set>

namespace qv::sig {
namespace {

// Recursive-descent parser that turns a parameter list into a `Spec`, reading left to right
// through one shared cursor, `pos_`. `run` drives it: for each entry it reads a name, then an
// optional annotation, then an optional default, and after the entries an optional return
// annotation. Defaults go through `literal`, which calls itself for the items of tuples, lists and
// dicts. Helpers leave the cursor just past what they consumed, so the order of calls is the
// grammar. Errors are thrown as `ParseError`, and no partial `Spec` is returned.
class Parser {
public:
    explicit Parser(std::string_view text) : t_(text) {}

    Spec run() {
        Spec spec;
        bool seen_slash = false, seen_star = false, seen_varkw = false, seen_default = false;
        bool bare_star_pending = false;
        std::set<std::string> names;
        skip_ws();
        // Testing for "->" here lets a list with no parameters, such as "-> int", go straight to
        // the return annotation, and also allows a trailing comma before the arrow.
        while (!at_end() && !starts_with("->")) {
            if (seen_varkw) fail("nothing may follow **kwargs");
            if (eat('/')) {
                if (seen_slash || seen_star || spec.params.empty()) fail("misplaced '/'");
                // The slash acts backwards: in "a, b, /, c" the entries a and b were stored as
                // PositionalOrKeyword and are changed here, while c, read later, keeps that kind.
                for (auto& p : spec.params) p.kind = ParamKind::PositionalOnly;
                seen_slash = true;
            } else if (starts_with("**")) {
                pos_ += 2;
                // Braced initialisation evaluates its elements left to right, so the name is
                // consumed before the annotation. Parentheses would not guarantee that order.
                Param p{ident(), ParamKind::VarKeyword, std::nullopt, annotation()};
                add(spec, names, std::move(p));
                seen_varkw = true;
                bare_star_pending = false;
            } else if (eat('*')) {
                if (seen_star) fail("only one '*' is allowed");
                seen_star = true;
                skip_ws();
                // A star followed by a comma or the end is the bare separator and adds no
                // parameter; otherwise a name must follow, as in "*args".
                if (peek() == ',' || at_end()) {
                    bare_star_pending = true;
                } else {
                    Param p{ident(), ParamKind::VarPositional, std::nullopt, annotation()};
                    add(spec, names, std::move(p));
                }
            } else {
                Param p;
                p.name = ident();
                p.kind = seen_star ? ParamKind::KeywordOnly : ParamKind::PositionalOrKeyword;
                p.annotation = annotation();
                skip_ws();
                if (eat('=')) {
                    p.default_value = literal(spec);
                    // The rule that defaults must run to the end covers positional parameters
                    // alone: "a=1, b" fails below, but "a=1, *, b" is accepted because b is
                    // keyword-only.
                    if (!seen_star) seen_default = true;
                } else if (!seen_star && seen_default) {
                    fail("parameter without a default follows a parameter with a default");
                }
                add(spec, names, std::move(p));
                bare_star_pending = false;
            }
            skip_ws();
            // Without a comma the list is over. Whatever is left must be a return annotation or
            // nothing, so "a b" stops here and ends as unexpected text.
            if (!eat(',')) break;
            skip_ws();
        }
        if (bare_star_pending) fail("named arguments must follow a bare '*'");
        skip_ws();
        if (starts_with("->")) {
            pos_ += 2;
            // With no stop characters the scan ends only at the end of the text or at another
            // top-level "->", which the final check then rejects.
            std::string ann = trimmed(take_until_top_level(""));
            if (ann.empty()) fail("empty return annotation");
            spec.return_annotation = std::move(ann);
        }
        skip_ws();
        if (!at_end()) fail("unexpected text");
        return spec;
    }

private:
    std::string_view t_;
    std::size_t pos_ = 0;

    [[noreturn]] void fail(const std::string& what) const {
        throw ParseError("bad parameter list \"" + std::string(t_) + "\" at offset " + std::to_string(pos_) + ": " +
                         what);
    }
    // Uses >= because a backslash that ends an unclosed quoted annotation moves the cursor one
    // past the size.
    bool at_end() const { return pos_ >= t_.size(); }
    // The '\0' returned at the end matches none of the characters tested for, so callers can
    // compare without a bounds check first.
    char peek() const { return at_end() ? '\0' : t_[pos_]; }
    bool starts_with(std::string_view s) const { return t_.substr(pos_).substr(0, s.size()) == s; }
    void skip_ws() {
        while (!at_end() && std::isspace(static_cast<unsigned char>(t_[pos_]))) ++pos_;
    }
    // Leading whitespace is consumed even when the character does not match, so a failed call can
    // still move the cursor.
    bool eat(char c) {
        skip_ws();
        if (peek() == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    static std::string trimmed(std::string_view s) {
        std::size_t a = 0, b = s.size();
        while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
        while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
        return std::string(s.substr(a, b - a));
    }

    static void add(Spec& spec, std::set<std::string>& names, Param p) {
        // The name is copied into the set before `p` is moved into the list; moving first would
        // leave an unspecified name to check.
        if (!names.insert(p.name).second) throw ParseError("duplicate parameter name '" + p.name + "'");
        spec.params.push_back(std::move(p));
    }

    std::string ident() {
        skip_ws();
        std::size_t start = pos_;
        if (at_end() || !(std::isalpha(static_cast<unsigned char>(peek())) || peek() == '_'))
            fail("expected a parameter name");
        while (!at_end() && (std::isalnum(static_cast<unsigned char>(peek())) || peek() == '_')) ++pos_;
        return std::string(t_.substr(start, pos_ - start));
    }

    // Text up to the next top-level character of `stops` (or to "->" / the end).
    std::string_view take_until_top_level(std::string_view stops) {
        // In "dict[str, int] = None" the comma sits at depth 1 and is kept, and the scan stops at
        // the "=". The stop character is left for the caller to consume.
        std::size_t start = pos_;
        int depth = 0;
        char quote = 0;
        while (!at_end()) {
            char c = peek();
            if (quote) {
                // Steps over the backslash here and the escaped character at the bottom of the
                // loop, so an escaped quote does not close the string.
                if (c == '\\')
                    ++pos_;
                else if (c == quote)
                    quote = 0;
            } else if (c == '\'' || c == '"') {
                quote = c;
            } else if (c == '[' || c == '(' || c == '{') {
                ++depth;
            } else if (c == ']' || c == ')' || c == '}') {
                --depth;
            } else if (depth == 0 && (stops.find(c) != std::string_view::npos || starts_with("->"))) {
                break;
            }
            ++pos_;
        }
        if (quote || depth != 0) fail("unbalanced annotation");
        return t_.substr(start, pos_ - start);
    }

    std::optional<std::string> annotation() {
        skip_ws();
        if (!eat(':')) return std::nullopt;
        // Quotes are part of the stored text: ": 'bool' = True" yields 'bool' with its quotes, not
        // the bare word.
        std::string ann = trimmed(take_until_top_level(",="));
        if (ann.empty()) fail("empty annotation");
        return ann;
    }

    Literal literal(Spec& spec) {
        skip_ws();
        Literal lit;
        char c = peek();
        if (c == '?') {
            ++pos_;
            lit.kind = Literal::Kind::Placeholder;
            // Numbered in reading order across the whole list, nested ones included: "a=?, b=(1,
            // ?)" gives indexes 0 and 1 and leaves the count at 2.
            lit.placeholder = spec.placeholders++;
        } else if (c == '\'' || c == '"') {
            lit.kind = Literal::Kind::Str;
            lit.s = string_body();
        } else if (c == '(' || c == '[') {
            ++pos_;
            char close = c == '(' ? ')' : ']';
            lit.kind = c == '(' ? Literal::Kind::Tuple : Literal::Kind::List;
            bool trailing_comma = false;
            // Trying the closer first accepts both an empty "()" and a comma before the closer.
            // For "(1,)" `trailing_comma` stays true and a tuple results; for "(1)" it is false
            // and the item itself is returned.
            while (!eat(close)) {
                lit.items.push_back(literal(spec));
                trailing_comma = eat(',');
                if (!trailing_comma) {
                    if (!eat(close)) fail(std::string("expected '") + close + "'");
                    break;
                }
            }
            // "(x)" is a parenthesised value, "(x,)" a one-item tuple
            if (lit.kind == Literal::Kind::Tuple && lit.items.size() == 1 && !trailing_comma)
                return std::move(lit.items.front());
        } else if (c == '{') {
            ++pos_;
            lit.kind = Literal::Kind::Dict;
            while (!eat('}')) {
                // Key and value are pushed in turn, so {'a': 1} stores two items and a completed
                // dict has an even number of them.
                lit.items.push_back(literal(spec));
                if (!eat(':')) fail("expected ':' in a dict");
                lit.items.push_back(literal(spec));
                if (!eat(',')) {
                    if (!eat('}')) fail("expected '}'");
                    break;
                }
            }
        } else if (starts_with("None")) {
            pos_ += 4;
            lit.kind = Literal::Kind::None;
        } else if (starts_with("True")) {
            pos_ += 4;
            lit.kind = Literal::Kind::Bool;
            lit.b = true;
        } else if (starts_with("False")) {
            pos_ += 5;
            lit.kind = Literal::Kind::Bool;
            lit.b = false;
        } else if (c == '-' || c == '+' || c == '.' || std::isdigit(static_cast<unsigned char>(c))) {
            number(lit);
        } else {
            fail(
                "expected a literal default (None, True, False, a number, a string, a tuple, "
                "a list, a dict) or '?' for a supplied object");
        }
        skip_ws();
        // The keyword tests match prefixes only, so this is what rejects "Nonesuch" after its
        // first four characters, and likewise "1x" after the digit.
        if (!at_end() && std::isalnum(static_cast<unsigned char>(peek()))) fail("unexpected text after a literal");
        return lit;
    }

    std::string string_body() {
        char quote = peek();
        ++pos_;
        std::string out;
        while (true) {
            if (at_end()) fail("unterminated string");
            char c = t_[pos_++];
            if (c == quote) break;
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (at_end()) fail("unterminated string");
            char e = t_[pos_++];
            switch (e) {
                case 'n':
                    out.push_back('\n');
                    break;
                case 't':
                    out.push_back('\t');
                    break;
                case 'r':
                    out.push_back('\r');
                    break;
                case '0':
                    out.push_back('\0');
                    break;
                case '\\':
                case '\'':
                case '"':
                    out.push_back(e);
                    break;
                default:
                    // An unrecognised escape keeps its backslash, so \d stays two characters, as
                    // in a Python string.
                    out.push_back('\\');
                    out.push_back(e);
                    break;
            }
        }
        return out;
    }

    void number(Literal& lit) {
        std::size_t start = pos_;
        if (peek() == '-' || peek() == '+') ++pos_;
        bool is_float = false;
        while (!at_end()) {
            char c = peek();
            // Underscores are accepted while scanning and dropped below, so 1_000 is converted as
            // 1000.
            if (std::isdigit(static_cast<unsigned char>(c)) || c == '_') {
                ++pos_;
            } else if (c == '.') {
                is_float = true;
                ++pos_;
            } else if (c == 'e' || c == 'E') {
                is_float = true;
                ++pos_;
                if (peek() == '-' || peek() == '+') ++pos_;
            } else {
                break;
            }
        }
        std::string digits;
        for (char c : t_.substr(start, pos_ - start))
            if (c != '_') digits.push_back(c);
        if (digits.empty() || digits == "-" || digits == "+") fail("bad number");
        if (is_float) {
            char* end = nullptr;
            lit.kind = Literal::Kind::Float;
            lit.f = std::strtod(digits.c_str(), &end);
            // The scan is loose about dots and exponents, so strtod must consume every character:
            // "1.2.3" and "1e" stop early and fail here.
            if (end != digits.c_str() + digits.size()) fail("bad float");
            return;
        }
        lit.kind = Literal::Kind::Int;
        // `from_chars` accepts a leading minus but not a plus, so the plus is skipped.
        const char* first = digits.c_str() + (digits[0] == '+' ? 1 : 0);
        auto [ptr, ec] = std::from_chars(first, digits.c_str() + digits.size(), lit.i);
        // 9223372036854775808 is one above the int64 maximum: `i` keeps its 0 and the digits go to
        // `s`, with any minus sign but without a plus or underscores.
        if (ec == std::errc::result_out_of_range) {
            lit.big_int = true;
            lit.s = std::string(first);
        } else if (ec != std::errc() || ptr != digits.c_str() + digits.size()) {
            fail("bad integer");
        }
    }
};

}  // namespace

// The parser only views `text`, but names, annotations and strings are copied into the result, so
// the `Spec` may outlive the text.
Spec parse(std::string_view text) { return Parser(text).run(); }

}  // namespace qv::sig
