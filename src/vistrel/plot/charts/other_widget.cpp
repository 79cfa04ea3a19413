// Coloured text: an HTML view of a text whose tokens are highlighted on a
// white-to-dark-red scale by their scores.
#include "prelude.hpp"

#include <string>
#include <utility>
#include <vector>

#include "vistrel/plot/charts/builders.hpp"

namespace vistrel::plot::charts::other_widget {

namespace {

namespace b = vistrel::plot::charts::builders;
using b::np;

constexpr const char* kDoc = R"(Show a text with its tokens highlighted by their scores.

Each score picks a background colour of matplotlib's "Reds" map: the
scale [color_bar_range[0], color_bar_range[1]] is cut into as many bins as
the map has colours, and a token whose bin is base_color_position stays
plain. When more than top_n_colored tokens would be coloured, only the
strongest keep their colour (ties at the threshold included).

The text and the tokens are HTML-escaped, so the text shows as written
and cannot inject markup. A token matches literally and case-insensitively,
as a whole word at each end that is a word character; the n-th
occurrence of a token in the token list marks its n-th match in the text
(matches inside inserted markup do not count). A token that does not
occur that often leaves the text as it is.

Parameters
----------
doc : str
    The text.
tokens : list
    Its tokens, in the order they occur in the text.
color_value : np.ndarray
    One score per token (flattened row-major).
color_bar_range : list, default [-1, 1]
    Low and high end of the colour scale.
base_color_position : int, default 128
    The colour index that stands for no highlight.
top_n_colored : int, default 30
    How many of the highest colour indexes survive the thinning.
silent : bool, default False
    When false the HTML is also shown in the notebook.

Returns
-------
str
    A style block with one colour class per scale step, then the marked text.
)";

// The colour map's entries as "#rrggbb" texts, entry k at position k.
std::vector<std::string> colour_table() {
    py::object cmap = qv::import("matplotlib").attr("colormaps")[py::str("Reds")];
    py::object rgb2hex = qv::import_from("matplotlib.colors", "rgb2hex");
    const long n = py::cast<long>(cmap.attr("N"));
    std::vector<std::string> colours;
    colours.reserve(std::size_t(n));
    for (long i = 0; i < n; ++i) colours.push_back(py::cast<std::string>(rgb2hex(cmap(py::int_(i)))));
    return colours;
}

// One class per colour: span_color-k has colour k - 1 (k = 1 .. N); there
// is no class for index 0.
std::string style_block(const std::vector<std::string>& colours) {
    std::string css = "<style>";
    for (std::size_t k = 0; k < colours.size(); ++k)
        css += "\n        .span_color-" + std::to_string(k + 1) + " {\n          background-color: " + colours[k] +
               " ! important;\n        }\n        ";
    return css + "</style>";
}

// The colour index of every score: numpy's digitize over N edges spread
// evenly over the range (0 below the first edge, N at or above the last).
py::object colour_indexes(py::handle color_value, py::handle range, std::size_t bins) {
    if (!py::hasattr(color_value, "ravel"))
        qv::raise(PyExc_AttributeError, "colored_text: color_value is a " + qv::type_name(color_value) +
                                            ", which has no ravel; pass the scores as a numpy array "
                                            "(np.asarray(scores)), one per token.");
    py::object edges = np().attr("linspace")(range[py::int_(0)], range[py::int_(1)], bins);
    return np().attr("digitize")(color_value.attr("ravel")(), edges);
}

// When more than top_n indexes differ from the base, the indexes strictly
// closer to the base than the top_n-th highest one become the base. The
// threshold element sits at -top_n of the sorted indexes (position 0 for a
// top_n of 0).
void thin_out(py::object& inds, py::handle base, py::handle top_n) {
    py::object differing = qv::rich_compare(inds, base, Py_NE).attr("sum")();
    if (!qv::greater(differing, top_n)) return;
    py::object at_threshold = np().attr("sort")(inds)[py::int_(-py::cast<long>(top_n))];
    py::object threshold = at_threshold - base;
    py::object inner =
        qv::rich_compare(inds, base - threshold, Py_GT) & qv::rich_compare(inds, base + threshold, Py_LT);
    inds[inner] = base;
}

// The spans of markup in the marked text: the inserted tags and the
// character references (every "<" and "&" there was put in by escaping or
// marking, since the text itself is escaped).
std::vector<std::pair<long, long>> markup_spans(py::handle text, py::handle markup) {
    std::vector<std::pair<long, long>> spans;
    for (py::handle m : markup.attr("finditer")(text))
        spans.emplace_back(py::cast<long>(m.attr("start")()), py::cast<long>(m.attr("end")()));
    return spans;
}

bool inside(long offset, const std::vector<std::pair<long, long>>& spans) {
    for (const auto& [start, end] : spans)
        if (start < offset && offset < end) return true;
    return false;
}

// The token as a literal pattern; a word boundary only at an end whose
// character is a word character (a boundary beside "(" would skip the
// token's own place).
py::object token_pattern(py::handle re, const std::string& token) {
    py::object word = re.attr("compile")(R"(\w)");
    py::str t(token);
    auto is_word = [&](long at) { return !word.attr("match")(t[py::int_(at)]).is_none(); };
    std::string pattern = py::cast<std::string>(re.attr("escape")(t));
    if (is_word(0)) pattern = R"(\b)" + pattern;
    if (is_word(-1)) pattern += R"(\b)";
    return re.attr("compile")(pattern, re.attr("IGNORECASE"));
}

struct Marker {
    py::object re, markup, escape;
    py::object base;  // the colour index that stays plain
};

// Wraps the n-th match of `token` outside markup in the span of colour
// index `colour`; a text with fewer matches stays as it is.
py::str mark_nth(const Marker& mk, py::str text, const std::string& token, long n, py::handle colour) {
    if (token.empty() || b::equals(colour, mk.base)) return text;
    const auto spans = markup_spans(text, mk.markup);
    long seen = 0;
    for (py::handle m : token_pattern(mk.re, token).attr("finditer")(text)) {
        const long start = py::cast<long>(m.attr("start")()), end = py::cast<long>(m.attr("end")());
        if (inside(start, spans) || inside(end, spans)) continue;
        if (++seen < n) continue;
        std::string wrapped = "<span class='span_color-" + std::string(py::str(colour)) + "'>" +
                              py::cast<std::string>(m.attr("group")()) + "</span>";
        py::object before = text[py::slice(0, start, 1)], after = text[py::slice(end, PY_SSIZE_T_MAX, 1)];
        return py::str(before + py::str(wrapped) + after);
    }
    return text;
}

py::str marked_text(qv::Args& a, py::handle inds) {
    Marker mk{py::reinterpret_borrow<py::object>(qv::import("re")), py::none(), qv::import_from("html", "escape"),
              a["base_color_position"]};
    mk.markup = mk.re.attr("compile")(R"(<[^>]*>|&(?:#[0-9]+|#[xX][0-9a-fA-F]+|[A-Za-z][A-Za-z0-9]*);)");
    py::str text = mk.escape(a["doc"]);
    py::list tokens = py::list(a["tokens"]);
    const py::ssize_t scores = b::length(inds);
    if (static_cast<py::ssize_t>(py::len(tokens)) > scores)
        qv::raise(PyExc_IndexError, "colored_text: " + std::to_string(py::len(tokens)) +
                                        " tokens but color_value has " + std::to_string(scores) +
                                        " scores; pass one score per token.");
    py::dict count;  // occurrences so far, by the exact token text
    for (py::ssize_t i = 0; i < static_cast<py::ssize_t>(py::len(tokens)); ++i) {
        py::object token = tokens[i];
        const long earlier = b::contains(count, token) ? py::cast<long>(count[token]) : 0;
        count[token] = earlier + 1;
        const std::string escaped = py::cast<std::string>(mk.escape(py::str(token)));
        text = mark_nth(mk, text, escaped, earlier + 1, inds[py::int_(i)]);
    }
    return text;
}

py::object colored_text(qv::Args& a) {
    const std::vector<std::string> colours = colour_table();
    py::object inds = colour_indexes(a["color_value"], a["color_bar_range"], colours.size());
    thin_out(inds, a["base_color_position"], a["top_n_colored"]);
    py::str html_show = py::str(style_block(colours)) + marked_text(a, inds);
    if (!b::truthy(a["silent"])) {
        py::object display = py::reinterpret_borrow<py::object>(qv::import("IPython.display"));
        display.attr("display")(display.attr("HTML")(html_show));
    }
    return html_show;
}

}  // namespace

QV_MODULE("vistrel.plot.charts.other_widget") {
    m.def("colored_text",
          "doc: str, tokens: list, color_value: np.ndarray, color_bar_range: list = [-1, 1], "
          "base_color_position: int = 128, top_n_colored: int = 30, silent: bool = False -> str",
          colored_text, kDoc);
}

}  // namespace vistrel::plot::charts::other_widget
