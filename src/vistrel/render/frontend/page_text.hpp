// Escaping of text for the places where it lands in a chart page. All
// text is UTF-8.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace vistrel::render::frontend::page_text {

// One replacement of an escape: text starting with `from` is written as `to`.
struct Rule {
    std::string_view from, to;
};

// `s` with each occurrence of a rule's `from` replaced by its `to`, scanning
// left to right; at each place the first rule that matches applies.
inline std::string escape(std::string_view s, std::initializer_list<Rule> rules) {
    std::string out;
    out.reserve(s.size() + s.size() / 16);
    for (std::size_t i = 0; i < s.size();) {
        const Rule* hit = nullptr;
        for (const Rule& r : rules)
            if (s.substr(i, r.from.size()) == r.from) {
                hit = &r;
                break;
            }
        if (hit) {
            out += hit->to;
            i += hit->from.size();
        } else {
            out += s[i++];
        }
    }
    return out;
}

// The two line separators (U+2028, U+2029) that older script engines reject
// inside strings.
constexpr std::string_view kLineSeparator = "\xE2\x80\xA8", kParagraphSeparator = "\xE2\x80\xA9";

// JSON placed in a <script> element: nothing in it can end the element or
// open an HTML comment there, and the two line separators are escaped. JSON
// has "<", "/" and the separators only inside strings, where the escapes
// keep their value.
inline std::string script_json(std::string_view s) {
    return escape(
        s, {{"</", "<\\/"}, {"<!--", "<\\u0021--"}, {kLineSeparator, "\\u2028"}, {kParagraphSeparator, "\\u2029"}});
}

// Text in an HTML attribute value (quoted) or element content.
inline std::string html(std::string_view s) {
    return escape(s, {{"&", "&amp;"}, {"<", "&lt;"}, {">", "&gt;"}, {"\"", "&quot;"}, {"'", "&#39;"}});
}

// The inside of a quoted string of the page language ('...' or "...")
// within a <script> element.
inline std::string js_string(std::string_view s) {
    return escape(s, {{"\\", "\\\\"},
                      {"'", "\\'"},
                      {"\"", "\\\""},
                      {"\n", "\\n"},
                      {"\r", "\\r"},
                      {"<", "\\x3C"},
                      {">", "\\x3E"},
                      {kLineSeparator, "\\u2028"},
                      {kParagraphSeparator, "\\u2029"}});
}

// The inside of a template literal (`...`) within a <script> element: the
// literal's value is exactly `s`.
inline std::string template_literal(std::string_view s) {
    return escape(s, {{"\\", "\\\\"}, {"`", "\\`"}, {"${", "\\${"}, {"</", "<\\/"}, {"<!--", "<\\!--"}});
}

}  // namespace vistrel::render::frontend::page_text
