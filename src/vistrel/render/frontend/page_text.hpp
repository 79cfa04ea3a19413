// Escaping of text for the places where it lands in a chart page. All
// text is UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace vistrel::render::frontend::page_text {

inline bool starts(std::string_view s, std::size_t i, std::string_view with) { return s.substr(i, with.size()) == with; }

// JSON placed in a <script> element: nothing in it can end the element or
// open an HTML comment there, and the two line separators that older
// script engines reject inside strings are escaped. JSON has "<", "/" and
// the separators only inside strings, where the escapes keep their value.
inline std::string script_json(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (starts(s, i, "</")) {
            out += "<\\/";
            ++i;
        } else if (starts(s, i, "<!--")) {
            out += "<\\u0021--";
            i += 3;
        } else if (starts(s, i, "\xE2\x80\xA8")) {
            out += "\\u2028";
            i += 2;
        } else if (starts(s, i, "\xE2\x80\xA9")) {
            out += "\\u2029";
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Text in an HTML attribute value (quoted) or element content.
inline std::string html(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

// The inside of a quoted string of the page language ('...' or "...")
// within a <script> element.
inline std::string js_string(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\'': out += "\\'"; break;
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '<': out += "\\x3C"; break;
            case '>': out += "\\x3E"; break;
            default:
                if (starts(s, i, "\xE2\x80\xA8")) {
                    out += "\\u2028";
                    i += 2;
                } else if (starts(s, i, "\xE2\x80\xA9")) {
                    out += "\\u2029";
                    i += 2;
                } else {
                    out += c;
                }
        }
    }
    return out;
}

// The inside of a template literal (`...`) within a <script> element: the
// literal's value is exactly `s`.
inline std::string template_literal(std::string_view s) {
    std::string out;
    out.reserve(s.size() + s.size() / 16);
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '`') {
            out += "\\`";
        } else if (starts(s, i, "${")) {
            out += "\\${";
            ++i;
        } else if (starts(s, i, "</")) {
            out += "<\\/";
            ++i;
        } else if (starts(s, i, "<!--")) {
            out += "<\\!--";
            i += 3;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace vistrel::render::frontend::page_text
