// The in-notebook report of a test suite's registered results,
// `ReportTemplate`: a heading with the suite's name, then one block per
// report entry with its name, data set, model, arguments, table(s) and
// charts, laid out as one card. The charts are drawn into output areas
// inside the card while it is built; nothing is written back to the store.
//
// Beyond one data frame and one level of figure names, a result whose table
// is a mapping of frames shows each frame in order, and a figure entry that
// groups documents one level deeper draws each grouped document, as the
// HTML report page does.
#include "prelude.hpp"
#include "runtime/imports.hpp"

#include <string>

namespace quorvel::dashboard::report_template {

constexpr qv::ThisModule self_module{"quorvel.dashboard.report_template"};

namespace {

using qv::contains;
using qv::truthy;

std::string text(py::handle value) { return py::str(value).cast<std::string>(); }

// The style of every label and value column.
constexpr const char* kValueStyle = "padding:0px; font-size:13px; font-family: Consolas,monospace;";
constexpr int kChartHeight = 400;

py::object vuetify(const char* widget) { return qv::module_attr(self_module, "v").attr(widget); }

py::list list_of(std::initializer_list<py::object> items) {
    py::list out;
    for (const auto& item : items) out.append(item);
    return out;
}

py::object html(const char* tag, py::list children, const char* style = nullptr, const char* css_class = nullptr) {
    py::dict kw;
    kw["tag"] = py::str(tag);
    kw["children"] = children;
    if (style) kw["style_"] = py::str(style);
    if (css_class) kw["class_"] = py::str(css_class);
    return qv::call_kw(vuetify("Html"), kw);
}

py::object row(py::list children) { return vuetify("Row")("children"_a = children); }
py::object centred_row(py::list children) {
    return vuetify("Row")("align"_a = "center", "class_"_a = "my-2", "children"_a = children);
}
py::object divider() { return vuetify("Divider")("class_"_a = "my-4"); }

// A row of a label column and a value column.
py::object labelled(const char* label, const std::string& value) {
    py::object col = vuetify("Col");
    // Widths as texts: the toolkit reads the number 1 as the flag true (a column that grows).
    return row(list_of({col("cols"_a = "1", "style_"_a = kValueStyle, "children"_a = list_of({py::str(label)})),
                        col("cols"_a = "11", "style_"_a = kValueStyle, "children"_a = list_of({py::str(value)}))}));
}

// ---- construction ----

bool hosted_notebook() { return contains(qv::import("sys").attr("modules"), "google.colab"); }

void construct(qv::Args& a) {
    py::object self = a.self();
    self.attr("ts") = a["ts"];
    self.attr("panel_height") = a["panel_height"];
    self.attr("overflow_y") = a["overflow_y"];
    self.attr("whole_panel") = py::none();
    if (hosted_notebook()) {
        qv::module_attr(self_module, "display")(html("span", py::list(), "display: none"));
        self.attr("flex_width") = py::int_(500);
    } else {
        self.attr("flex_width") = py::str("99%");
    }
}

// ---- one entry ----

struct Entry {
    py::object name;
    py::object result;
    bool table = true, plot = true;
};

// Names of three or more dash-separated pieces lose their last piece (the run's suffix).
std::string display_name(py::handle name) {
    py::list pieces = py::str(name).attr("split")("-");
    if (py::len(pieces) <= 2) return text(name);
    return text(py::str("-").attr("join")(pieces[py::slice(0, -1, 1)]));
}

Entry resolve(py::handle ts, py::handle item) {
    Entry entry;
    if (py::isinstance<py::dict>(item)) {
        entry.name = qv::item(item, "name");
        entry.table = truthy(qv::item(item, "display_table"));
        entry.plot = truthy(qv::item(item, "display_plot"));
        py::object run_id = item.attr("get")("run_id");
        entry.result = ts.attr("load_registered_test")("name"_a = entry.name, "run_id"_a = run_id);
    } else {
        entry.name = py::reinterpret_borrow<py::object>(item);
        entry.result = ts.attr("load_registered_test")("name"_a = entry.name);
    }
    if (entry.result.is_none())
        qv::raise(PyExc_ValueError, "No registered testsuite " + text(entry.name) +
                                        " (show_panel: list the registered names with list_registered_tests()).");
    return entry;
}

void append_heading(py::list& blocks, py::handle ts, const Entry& entry) {
    blocks.append(row(list_of({html("h3", list_of({py::str(display_name(entry.name))}))})));
    std::string data = text(qv::item(entry.result, "data"));
    py::object shown = py::str(data).attr("replace")("_md_" + text(ts.attr("name")), "_md");
    blocks.append(labelled("Data:", text(shown)));
    blocks.append(labelled("Model:", text(qv::item(entry.result, "model"))));
    blocks.append(labelled("Inputs:", text(qv::item(entry.result, "inputs"))));
}

// ---- tables ----

py::object header_cell(const std::string& label, long span) {
    py::dict kw;
    kw["tag"] = py::str("th");
    kw["class_"] = py::str("text-left");
    kw["children"] = list_of({py::str(label)});
    if (span > 1) kw["attributes"] = py::dict("colspan"_a = py::str(std::to_string(span)));
    return qv::call_kw(vuetify("Html"), kw);
}

// A frame whose columns have several levels: one header row per level, a
// label spanning the neighbouring columns that share it and every level
// above it (a two-level index of model and metric reads "GLM" over its
// metrics), then the index and the values as rows.
py::object leveled_table_of(py::handle frame) {
    py::object columns = frame.attr("columns");
    long levels = py::int_(columns.attr("nlevels")).cast<long>();
    py::list keys = columns.attr("tolist")();
    long count = static_cast<long>(py::len(keys));
    py::list header_rows;
    for (long level = 0; level < levels; ++level) {
        py::list cells;
        // The index column: its name on the last row, blank above it.
        std::string corner = level == levels - 1 ? (frame.attr("index").attr("name").is_none()
                                                        ? std::string("index")
                                                        : text(frame.attr("index").attr("name")))
                                                 : std::string();
        cells.append(header_cell(corner, 1));
        for (long c = 0; c < count;) {
            py::tuple key = keys[py::int_(c)];
            py::object prefix = key[py::slice(0, level + 1, 1)];
            long span = 1;
            while (c + span < count) {
                py::tuple next = keys[py::int_(c + span)];
                py::object next_prefix = next[py::slice(0, level + 1, 1)];
                if (!next_prefix.equal(prefix)) break;
                ++span;
            }
            cells.append(header_cell(text(key[py::int_(level)]), span));
            c += span;
        }
        header_rows.append(html("tr", cells));
    }
    py::list body_rows;
    py::list index = frame.attr("index").attr("tolist")();
    py::list values = frame.attr("values").attr("tolist")();
    for (std::size_t i = 0; i < py::len(values); ++i) {
        py::list cells;
        cells.append(html("td", list_of({py::str(index[i])})));
        for (py::handle value : values[i]) cells.append(html("td", list_of({py::str(value)})));
        body_rows.append(html("tr", cells));
    }
    py::list parts = list_of({html("thead", header_rows), html("tbody", body_rows)});
    return vuetify("SimpleTable")("dense"_a = true, "style_"_a = "width:100%;", "children"_a = parts);
}

// The frame with numeric columns rounded to 6 decimals (in place) and the
// index moved into a first column, as a simple table.
py::object table_of(py::handle frame) {
    py::object numeric = frame.attr("select_dtypes")("include"_a = "number").attr("columns");
    for (py::handle column : numeric) frame[column] = frame[column].attr("round")(6);
    if (py::int_(frame.attr("columns").attr("nlevels")).cast<long>() > 1) return leveled_table_of(frame);
    py::object reset = frame.attr("reset_index")();
    py::list headers = reset.attr("columns").attr("tolist")();
    py::list rows = reset.attr("values").attr("tolist")();
    if (py::len(headers) > 0 && qv::equals(headers[py::int_(0)], py::str("level_0"))) {
        headers = headers[py::slice(1, std::nullopt, 1)];
        py::list trimmed;
        for (py::handle r : rows) trimmed.append(r[py::slice(1, std::nullopt, 1)]);
        rows = trimmed;
    } else if (py::len(headers) > 0 && qv::equals(headers[py::int_(0)], py::make_tuple("index", ""))) {
        headers[py::int_(0)] = py::str("index");
    }
    return qv::module_attr(self_module, "QuorvelSimpleTable")("headers"_a = headers, "desserts"_a = rows,
                                                              "dense"_a = true, "style_"_a = "width:100%;");
}

void append_tables(py::list& blocks, const Entry& entry) {
    py::object table = qv::item(entry.result, "table");
    if (!entry.table || table.is_none()) return;
    if (!py::isinstance<py::dict>(table)) {
        blocks.append(centred_row(list_of({table_of(table)})));
        return;
    }
    for (auto member : py::reinterpret_borrow<py::dict>(table))
        blocks.append(centred_row(list_of({table_of(member.second)})));
}

// ---- charts ----

// The documents of one figure entry: the entry itself when it is a
// document (it holds "chart_id"), else each member that is one.
py::list documents_of(py::handle figure) {
    py::list documents;
    if (!py::isinstance<py::dict>(figure) || contains(figure, "chart_id")) {
        documents.append(figure);
        return documents;
    }
    for (auto member : py::reinterpret_borrow<py::dict>(figure))
        if (py::isinstance<py::dict>(member.second) && contains(member.second, "chart_id"))
            documents.append(member.second);
    return documents;
}

// A shown visual map is as long as the plot area of a 400-pixel chart.
void fit_visual_map(py::handle document) {
    py::object visual_map = document.attr("get")("visualMap");
    if (visual_map.is_none() || !py::isinstance<py::dict>(visual_map) || !truthy(visual_map.attr("get")("show")))
        return;
    bool in_3d = contains(document, "grid3D"), titled = in_3d || contains(document, "text");
    py::object top = qv::item(qv::item(document, in_3d ? "grid3D" : "grid"), "top");
    visual_map["itemHeight"] = qv::module_attr(self_module, "get_itemheight")(
        "height"_a = kChartHeight, "top"_a = top, "bottom"_a = "20%", "with_title"_a = titled);
}

py::object chart_column(py::handle self, py::handle document) {
    py::object out = qv::module_attr(self_module, "widgets").attr("Output")();
    qv::with_context(out, [&] {
        py::dict figsize;
        figsize["height"] = py::int_(kChartHeight);
        figsize["width"] = self.attr("flex_width");
        document["figsize"] = figsize;
        fit_visual_map(document);
        py::dict style;
        style["overflow"] = py::str("hidden");
        document["style"] = style;
        // A chart made for a dashboard panel may draw into an element of
        // that panel (its "link_id"), which the report does not have: here
        // each chart draws into its own box.
        if (contains(document, "link_id")) document["link_id"] = py::none();
        return qv::module_attr(self_module, "vistrel_plot")(document);
    });
    py::object area = html("div", list_of({out}), "width:100%");
    return vuetify("Col")("class_"_a = "d-flex py-0", "cols"_a = "12", "sm"_a = "6", "children"_a = list_of({area}));
}

void append_charts(py::list& blocks, py::handle self, const Entry& entry) {
    py::list columns;
    py::object options = qv::item(entry.result, "options");
    if (entry.plot && !options.is_none()) {
        if (contains(options, "chart_id")) {
            py::dict wrapped;
            wrapped["tmp"] = options;
            entry.result[py::str("options")] = wrapped;
            options = wrapped;
        }
        for (auto figure : py::reinterpret_borrow<py::dict>(options))
            for (py::handle document : documents_of(figure.second)) columns.append(chart_column(self, document));
    }
    blocks.append(centred_row(columns));
}

// ---- the report ----

py::object frame_of(py::handle ts, py::handle area) {
    std::string heading = "testsuite-generated Report: " + text(ts.attr("name"));
    return vuetify("Container")(
        "children"_a = list_of({row(list_of({html("h2", list_of({py::str(heading)}), "margin-bottom: 10px;")})),
                                row(list_of({divider()})), py::reinterpret_borrow<py::object>(area)}));
}

py::object card_of(py::handle self, py::handle frame) {
    long height = py::int_(self.attr("panel_height")).cast<long>();
    std::string card_style = "padding: 0px 20px;margin: 2px;max-height:" + std::to_string(height + 15) + "px";
    std::string scroll_style = "overflow-y: " + text(self.attr("overflow_y")) + "; padding-left:2px";
    std::string inner_style =
        "padding-top:0px; padding-bottom:0px; max-height:" + std::to_string(height + 4) + "px";
    py::object inner = vuetify("Container")("style_"_a = inner_style,
                                            "children"_a = list_of({py::reinterpret_borrow<py::object>(frame)}));
    py::object scroll = html("div", list_of({inner}), scroll_style.c_str(), "m-0 p-0");
    return vuetify("Card")("style_"_a = card_style, "children"_a = list_of({scroll}));
}

py::object show_panel(qv::Args& a) {
    py::object self = a.self(), ts = self.attr("ts"), entries = a["component_list"];
    if (!py::isinstance<py::list>(entries) && !py::isinstance<py::tuple>(entries))
        qv::raise(PyExc_TypeError, "show_panel: component_list takes a list of registered names or entry mappings, "
                                   "not " + qv::type_name(entries) + ".");
    py::object area = html("div", py::list());
    py::object frame = frame_of(ts, area);
    py::list blocks;
    for (py::handle item : entries) {
        Entry entry = resolve(ts, item);
        append_heading(blocks, ts, entry);
        append_tables(blocks, entry);
        append_charts(blocks, self, entry);
        blocks.append(divider());
    }
    area.attr("children") = blocks;
    self.attr("whole_panel") = card_of(self, frame);
    return self.attr("whole_panel");
}

// QuorvelSimpleTable comes from the widget library, resolved on every lookup.
py::object late_name(qv::Args& a) {
    if (qv::equals(a["name"], "QuorvelSimpleTable"))
        return qv::import_from("quorvel.dashboard.custom_widgets.table", "QuorvelSimpleTable");
    qv::raise(PyExc_AttributeError, "module '" + std::string(self_module.name) + "' has no attribute " +
                                        py::repr(a["name"]).cast<std::string>());
}

void define_report_template(qv::Module& m) {
    auto cls = m.cls("ReportTemplate", py::tuple(),
                     "The in-notebook report of a test suite's registered results, built as one card widget.\n"
                     "\n"
                     "Parameters\n"
                     "----------\n"
                     "ts : LocalTestSuite\n"
                     "    The suite whose registered results are shown.\n"
                     "panel_height : int, default 800\n"
                     "    Height budget in pixels (the card's maximum height is panel_height + 15).\n"
                     "overflow_y : str, default 'scroll'\n"
                     "    CSS overflow-y of the scrolling area.");
    cls.method("__init__", "self, ts, panel_height: int = 800, overflow_y: str = 'scroll'", construct);
    cls.method("show_panel", "self, component_list: list", show_panel,
               "Build the report of the entries in order and return it (also kept as `whole_panel`).\n"
               "\n"
               "An entry is a registered name (table and charts shown) or a mapping with \"name\", \"display_table\",\n"
               "\"display_plot\" and optionally \"run_id\". The charts are drawn while the report is built.\n"
               "\n"
               "Raises\n"
               "------\n"
               "ValueError\n"
               "    \"No registered testsuite <name>\" for an entry with no registered run.\n"
               "KeyError\n"
               "    A mapping entry lacking \"name\", \"display_table\" or \"display_plot\".");
    cls.build(m);
}

}  // namespace

QV_MODULE(self_module.name) {
    m.set("v", qv::import_owned("ipyvuetify"));
    m.set("widgets", qv::import_owned("ipywidgets"));
    m.bind_from("IPython.display", "display");
    m.bind_from("vistrel.render.utils", "vistrel_plot");
    m.bind_from("vistrel.plot.utils", "get_itemheight");
    m.def("__getattr__", "name", late_name);
    define_report_template(m);
}

}  // namespace quorvel::dashboard::report_template
