// DataSummaryPanel: the overall, numerical and categorical summary of one
// split of a workspace's data set, in three tabs ("Overall", "Numeric",
// "Categorical"). The two feature tabs show a row table above the chart of
// the selected feature (a histogram or density for a numerical feature, a
// bar chart of category shares for a categorical one). Every refresh stores
// a deep copy of the summary result as each tab's latest result; every chart
// replaces its tab's by a further copy carrying the chart and the feature.
//
// The tab list draws "Overall" when the front end reports its first
// selection (index 0); show_panel draws nothing itself. A chart that cannot
// be drawn shows its error in the chart area and leaves the latest result as
// it was (view_ops::draw_in).
#include "prelude.hpp"
#include "quorvel/dashboard/panels/base.hpp"
#include "quorvel/dashboard/panels/view_ops.hpp"
#include "runtime/imports.hpp"

#include <string>

namespace quorvel::dashboard::panels::data_summary_panel {

// The one place the module's name is written: global and handler are built on it, and QV_MODULE
// registers the module under it.
constexpr qv::ThisModule self_module{"quorvel.dashboard.panels.data_summary_panel"};

namespace {

using qv::contains;
using qv::equals;
using qv::item;
using qv::truthy;

using view_ops::builtin;
using view_ops::one;
using view_ops::texts;
using view_ops::tab_record;

// Every name this file asks global for is bound or defined in the QV_MODULE block at the bottom:
// the two table classes, the widget container, EDA1D and the row-click handlers. A new name needs
// a binding there too.
constexpr view_ops::Global global{self_module};
constexpr view_ops::Handler handler{self_module};
std::string text(py::handle o) { return py::str(o); }
using view_ops::repr_text;
using view_ops::partial;
py::object display(py::handle o) { return qv::import("IPython.display").attr("display")(o); }

// Empties `area`; shows `shown` in it when given.
void show_in(py::handle area, py::handle shown = py::handle()) {
    view_ops::draw_in(area, [&]() -> py::object {
        if (shown) display(shown);
        return py::none();
    });
}
// Picks the columns in the order given. The display functions then rename them by position, so
// their two lists must stay in step.
py::object frame_columns(py::handle frame, std::initializer_list<const char*> names) {
    return frame.attr("__getitem__")(texts(names));
}
// The rows as plain Python lists. The frame's index is not among the values, so anything to be
// shown must already be a column.
py::object rows_of(py::handle frame) { return frame.attr("values").attr("tolist")(); }

// ---- settings and tabs ----

py::dict default_param_dict() {
    // update_plot compares these two choices literally. A third one added here would end in its
    // ValueError until it gets a branch there.
    py::dict plot_type("default"_a = "Histogram", "type"_a = builtin("str"), "info"_a = texts({"Histogram", "Density"}),
                       "label"_a = "Plot Type", "control"_a = py::dict("bins"_a = texts({"Histogram"})));
    py::dict bins("default"_a = "10", "type"_a = builtin("int"), "info"_a = py::dict("step"_a = 1, "min"_a = 0, "max"_a = 100),
                  "label"_a = "n_bins");
    // The three keys are the tab keys of tab_registry; only "numerical" has settings, and
    // setting() reads just that group.
    return py::dict("numerical"_a = py::dict("plot_type"_a = plot_type, "bins"_a = bins), "categorical"_a = py::dict(),
                    "overall"_a = py::dict());
}

// The methods are looked up on self, so a subclass's override is the one stored. The empty
// output_area marks a tab that has not been laid out yet, and latest_result stays None until the
// first refresh.
py::dict tab_entry(py::handle self, const char* panel, const char* update, const char* icon, const char* name) {
    return py::dict("panel_func"_a = self.attr(panel), "update_func"_a = self.attr(update), "icon"_a = icon,
                    "display_name"_a = name, "output_area"_a = py::list(), "latest_result"_a = py::none());
}

// The feature keys double as keys of the summary's tables (store_latest_results looks them up
// there). change_type counts on Overall being tab 0 and Categorical tab 2, the order used here.
py::dict tab_registry(py::handle self) {
    return py::dict(
        "overall"_a = tab_entry(self, "_overall_panel", "_update_overall", "mdi-grid", "Overall"),
        "numerical"_a = tab_entry(self, "_numerical_panel", "_update_numerical", "mdi-alpha-n-box-outline", "Numeric"),
        "categorical"_a =
            tab_entry(self, "_categorical_panel", "_update_categorical", "mdi-alpha-c-box-outline", "Categorical"));
}

py::object setting(py::handle self, const char* key) { return view_ops::setting(self, "numerical", key); }

// The tab's layout row on its first showing (the table card, then the chart
// card for a feature tab), then its update in every case.
void lay_out_tab(py::handle self, const char* key, bool with_chart, const char* update) {
    py::object record = tab_record(self, key);
    // Filled once and then kept: later showings find a non-empty area and go straight to the
    // update.
    if (py::len(item(record, "output_area")) == 0) {
        // table_out and plot_out belong to the panel, not to a tab: the cards of all tabs wrap the
        // same two outputs.
        py::list cards = one(self.attr("display_card")(self.attr("table_out"), "lg"_a = 12));
        if (with_chart)
            cards.append(self.attr("display_card")(self.attr("plot_out"), "lg"_a = 12, "padding_x"_a = true,
                                                   "padding_y"_a = false));
        record["output_area"] = one(qv::import("ipyvuetify").attr("Row")("children"_a = cards));
    }
    // Needed on every showing, not just the first, because the shared outputs still hold whatever
    // the previously shown tab drew.
    self.attr(update)();
}

// ---- the tables ----

// "<value>: <count>" of one top-k column, or NaN where the category is missing.
py::object top_text(py::handle frame, int k) {
    std::string top = "top" + std::to_string(k);
    py::object nan = py::float_(std::nan(""));
    py::list out;
    // A frame may lack a top-k column altogether. One NaN per row keeps the list as long as the
    // frame, which the column assignment in add_top_texts requires.
    if (!contains(frame.attr("columns"), py::str(top))) {
        for (std::size_t i = 0; i < py::len(frame); ++i) out.append(nan);
        return out;
    }
    py::list values = frame.attr("__getitem__")(top).attr("tolist")();
    py::list counts = frame.attr("__getitem__")(top + "-counts").attr("tolist")();
    py::object isna = qv::pd().attr("isna");
    // Values and counts are parallel lists, paired by row position.
    for (std::size_t i = 0; i < py::len(values); ++i) {
        py::object value = values[i];
        // This has to come before the count is converted: int() raises on a NaN count, which a row
        // without a k-th category may well carry.
        if (value.is_none() || truthy(isna(value))) {
            out.append(nan);
            continue;
        }
        // pandas turns an integer column with gaps into floats, so a count can arrive as 12.0;
        // int() makes the text "A: 12" instead of "A: 12.0".
        out.append(py::str(text(value) + ": " + text(builtin("int")(counts[i]))));
    }
    return out;
}

// Gives the frame the new_top1 to new_top3 columns that categorical_display selects. A frame with
// rows gains them beside the original columns; an empty one has its top1 to top3 labels renamed
// instead.
void add_top_texts(py::handle frame) {
    if (py::len(frame) == 0) {
        // The frame is the panel's own table: its labels are set in place
        // (pandas deprecates rename's inplace keyword).
        py::list labels;
        for (py::handle label : frame.attr("columns")) {
            // The string check comes first because a column label can be any Python object; the
            // cast to std::string below is reached only for a matching string.
            bool top = py::isinstance<py::str>(label) && (qv::equals(label, py::str("top1")) ||
                                                         qv::equals(label, py::str("top2")) ||
                                                         qv::equals(label, py::str("top3")));
            labels.append(top ? py::str("new_" + label.cast<std::string>()) : py::reinterpret_borrow<py::object>(label));
        }
        // pandas wants exactly one label per column here, which is why the labels that do not
        // change are appended as well.
        frame.attr("columns") = labels;
        return;
    }
    for (int k = 1; k <= 3; ++k) {
        py::object texts_k = top_text(frame, k);
        frame.attr("__setitem__")("new_top" + std::to_string(k), texts_k);
    }
}

// Turns a table without rows into None, so a split with no features of one kind records no table
// for that tab. Otherwise reset_index returns a new frame and leaves the summary's own untouched.
py::object rows_or_none(py::handle frame) {
    if (py::len(frame) == 0) return py::none();
    return frame.attr("reset_index")();
}

// Runs on every refresh and overwrites each tab's record, so a chart that update_plot had stored
// there is gone until the next one is drawn.
void store_latest_results(py::handle self, py::handle summary) {
    py::object tables = summary.attr("table");
    py::object tabs = self.attr("switch_dict");
    for (py::handle key : builtin("list")(tabs)) {
        // One copy per tab, since each gets a different table. The tables are read from the
        // original summary, whose "table" still holds all of them for the next key.
        py::object copy = base::copy_result(summary);
        if (equals(key, "overall"))
            copy.attr("table") = item(tables, "summary").attr("T").attr("reset_index")();
        else
            copy.attr("table") = rows_or_none(item(tables, key));
        item(tabs, key)["latest_result"] = copy;
    }
}

// Turns the summary on its side. A summary of one row and 8 columns becomes 8 rows with one value
// column, and reset_index adds the attribute names as a second. Two labels fit only that shape: a
// summary of two rows would give three columns, and the assignment would raise.
py::object overall_table(py::handle tables) {
    py::object frame = item(tables, "summary").attr("T").attr("reset_index")();
    frame.attr("columns") = texts({"Attribute", "Count"});
    return global("QuorvelSimpleTable")("desserts"_a = rows_of(frame), "headers"_a = texts({"Attribute", "Count"}));
}

// A maximum, not a fixed height: a short table takes only the room it needs, a long one scrolls
// inside its card.
py::str row_table_style(py::handle self) {
    py::object height = self.attr("flex_height")("cols"_a = 2, "rows"_a = 2, "ratio"_a = 0.3);
    return py::str("max-height:" + text(height) + "px; overflow-y:auto");
}

// Builds the clickable table from a display frame; the parameter hides the helper function of the
// same name. Selection starts at row 0, so a feature tab has a row to chart before any click, and
// every refresh returns to that row because it builds new tables.
py::object row_table(py::handle self, py::handle display, const char* on_click) {
    py::object table = global("QuorvelRowSelectableTable")("desserts"_a = rows_of(display),
                                                            "headers"_a = builtin("list")(display.attr("columns")),
                                                            "selected_idx"_a = 0, "style_"_a = row_table_style(self));
    // The handlers take (panel, data). Binding the panel here leaves a callback that needs only
    // the clicked row.
    table.attr("on_click")(partial(global(on_click), self));
    return table;
}

py::object numerical_display(py::handle frame) {
    // Works on a copy, so the renaming and rounding below stay out of numerical_table_pd, where
    // feature_at still needs the "name" column.
    py::object display =
        frame_columns(frame, {"name", "missing", "min", "25%", "median", "mean", "75%", "max"}).attr("copy")();
    // Renamed by position: 25% becomes Q1, the median Q2 and 75% Q3.
    display.attr("columns") = texts({"Feature", "Missing", "Min", "Q1", "Q2", "Mean", "Q3", "Max"});
    py::list rounded = texts({"Mean", "Min", "Q1", "Q2", "Q3", "Max"});
    // Rounds for display only, for example 0.123456 to 0.1235; the panel's frame and the latest
    // result keep full precision. Missing is a count and is left out.
    display.attr("__setitem__")(rounded, display.attr("__getitem__")(rounded).attr("round")(4));
    return display;
}

// Needs the new_top columns, so add_top_texts must have run on the frame first; selecting a column
// that does not exist raises KeyError.
py::object categorical_display(py::handle frame) {
    py::object display =
        frame_columns(frame, {"name", "missing", "unique", "new_top1", "new_top2", "new_top3"}).attr("copy")();
    display.attr("columns") = texts({"Feature", "Missing", "Unique", "Top1", "Top2", "Top3"});
    return display;
}

// Rebuilds the data behind all tabs but redraws none of them: callers follow it with an update or
// initialize_panel. It needs switch_dict, plot_out and a chosen split to be in place already.
void refresh_tables(py::handle self) {
    py::object summary = self.attr("ds").attr("summary")(self.attr("data_select").attr("v_model"));
    py::object tables = summary.attr("table");
    store_latest_results(self, summary);
    self.attr("overall_table") = overall_table(tables);
    py::object plot_out = self.attr("plot_out");
    show_in(plot_out, self.attr("circular_progress"));
    // Declared outside the try so that the last table can be built after the busy indicator has
    // been cleared.
    py::object categorical;
    try {
        // reset_index numbers the rows from 0, so a row's label equals its position in the table
        // widget. feature_at relies on this when it looks up a clicked row.
        self.attr("numerical_table_pd") = item(tables, "numerical").attr("reset_index")();
        self.attr("categorical_table_pd") = item(tables, "categorical").attr("reset_index")();
        self.attr("numerical_table") =
            row_table(self, numerical_display(self.attr("numerical_table_pd")), "_click_numerical");
        // Changes the frame in place, which is fine because reset_index made it a separate one:
        // the stored latest results do not see the added columns.
        add_top_texts(self.attr("categorical_table_pd"));
        categorical = categorical_display(self.attr("categorical_table_pd"));
    } catch (...) {
        show_in(plot_out);  // no error leaves the busy indicator up
        throw;
    }
    show_in(plot_out);
    self.attr("categorical_table") = row_table(self, categorical, "_click_categorical");
}

void show_table(py::handle self, const char* table) { show_in(self.attr("table_out"), self.attr(table)); }

// ---- the charts ----

// One chart of the worker for `feature`, sized for the chart card and drawn
// into plot_out; None when it could not be drawn.
py::object plot_feature(py::handle self, py::handle feature, py::dict kw) {
    return view_ops::draw_in(self.attr("plot_out"), [&]() -> py::object {
        // Read at drawing time, so the chart follows the split now chosen in the selector.
        kw["dataset"] = self.attr("data_select").attr("v_model");
        py::object result = self.attr("eda_obj").attr("run")(feature, **kw);
        py::object options = result.attr("options");
        // Set on the result's own option document, which is also the one returned. The size and
        // style therefore end up in the tab's latest result too.
        options["figsize"] = py::dict("width"_a = self.attr("flex_width")(),
                                      "height"_a = self.attr("flex_height")("cols"_a = 2, "rows"_a = 2));
        item(options, "style")["overflow"] = "hidden";
        view_ops::vistrel_plot(options);
        return options;
    });
}

// Only the histogram reads the "bins" setting; the density ignores it.
py::object plot_hist(py::handle self, py::handle feature) {
    return plot_feature(self, feature, py::dict("plot_type"_a = "histogram", "bins"_a = setting(self, "bins")));
}
py::object plot_density(py::handle self, py::handle feature) {
    return plot_feature(self, feature, py::dict("plot_type"_a = "density"));
}
// Passes no plot_type, leaving the kind of chart to the worker.
py::object plot_bar(py::handle self, py::handle feature) { return plot_feature(self, feature, py::dict()); }

// Maps a row number to its feature name; `where` only names the calling method in the error text.
py::object feature_at(py::handle frame, py::handle feature_idx, const char* where) {
    py::object index = frame.attr("index");
    // Tests the row labels, so a negative number does not count from the end. With 3 rows, 0 to 2
    // are accepted, while 3 and -1 raise this IndexError instead of a bare KeyError from loc.
    if (!truthy(index.attr("__contains__")(feature_idx)))
        qv::raise(PyExc_IndexError, std::string(where) + ": feature_idx " + repr_text(feature_idx) +
                                        " is not a row of the table (it has " + std::to_string(py::len(frame)) +
                                        " rows, numbered from 0).");
    return frame.attr("loc").attr("__getitem__")(py::make_tuple(feature_idx, "name"));
}

// The chart of the row's feature; on success the tab's latest result becomes
// a copy carrying that chart and the feature's name.
void update_plot(py::handle self, py::handle feature_idx, bool numerical) {
    const char* key = numerical ? "numerical" : "categorical";
    py::object frame = self.attr(numerical ? "numerical_table_pd" : "categorical_table_pd");
    // A new table has row 0 selected even when it has no rows. Returning here keeps that index
    // away from feature_at, which would reject it, and clears any chart left by another tab.
    if (py::len(frame) == 0) {
        show_in(self.attr("plot_out"));
        return;
    }
    py::object feature = feature_at(frame, feature_idx, numerical ? "_update_numerical_plot" : "_update_categorical_plot");
    py::object options = py::none();
    // The charts are called through self rather than directly, so an overridden _plot method takes
    // effect.
    if (!numerical) {
        options = self.attr("_plot_bar")(feature);
    } else {
        py::object plot_type = setting(self, "plot_type");
        if (equals(plot_type, "Histogram")) options = self.attr("_plot_hist")(feature);
        else if (equals(plot_type, "Density")) options = self.attr("_plot_density")(feature);
        else
            qv::raise(PyExc_ValueError, "Plot Type takes 'Histogram' or 'Density' (it is " + repr_text(plot_type) + ").");
    }
    // None means the drawing failed and its error is already in the chart area; the record keeps
    // the last good chart.
    if (options.is_none()) return;
    py::object record = tab_record(self, key);
    // A copy, so that a result someone has already taken from the record does not change under
    // them. It builds on the one store_latest_results left, so a refresh must have come first.
    py::object result = base::copy_result(item(record, "latest_result"));
    result.attr("options") = options;
    result.attr("inputs")["feature"] = feature;
    record["latest_result"] = result;
}

// The row comes from the table widget, which remembers the last click: returning to a tab charts
// that row again, or row 0 if nothing was clicked since the refresh.
void update_feature_tab(py::handle self, bool numerical) {
    py::object table = self.attr(numerical ? "numerical_table" : "categorical_table");
    show_table(self, numerical ? "numerical_table" : "categorical_table");
    self.attr(numerical ? "_update_numerical_plot" : "_update_categorical_plot")(table.attr("selected_idx"));
}

void update_overall(py::handle self) {
    // This tab has no chart card, but the output is shared with the feature tabs and would
    // otherwise keep their last chart.
    show_in(self.attr("plot_out"));
    show_table(self, "overall_table");
}

// Stores the row before charting it, so a later update of the tab draws the same feature. The
// table itself is not redrawn.
void click_row(py::handle self, py::handle data, bool numerical) {
    self.attr(numerical ? "numerical_table" : "categorical_table").attr("selected_idx") = data;
    self.attr(numerical ? "_update_numerical_plot" : "_update_categorical_plot")(data);
}

// ---- handlers of show_panel ----

void change_type(py::handle self, py::handle widget, py::handle data) {
    self.attr("ds").attr("set_feature_type")(py::str(widget.attr("name")), py::str(data));
    // Must come before the redraw: a feature that changes type moves from one table to the other,
    // so both tables and their frames have to be rebuilt.
    self.attr("_refresh_table")();
    py::object selected = self.attr("selected_item").attr("v_model");
    // The selection is a tab index. An empty dict is treated like index 0, and every value other
    // than these, 1 included, goes to the Numeric tab.
    if (equals(selected, py::int_(2))) self.attr("_update_categorical")();
    else if (equals(selected, py::int_(0)) || equals(selected, py::dict())) self.attr("_update_overall")();
    else self.attr("_update_numerical")();
}

void connect_dataset(py::handle self, py::handle data) {
    // None means there is no registered name for the selection; the current data set then stays
    // and is simply shown again.
    py::object name = self.attr("get_registered_data_name")(data);
    if (!name.is_none()) self.attr("load_experiment_data")("name"_a = name);
    // Fetched only after the load, so that a data set put on self by it is the one used from here
    // on.
    py::object ds = self.attr("ds"), select = self.attr("data_select");
    select.attr("items") = ds.attr("get_data_list")();
    // Falls back to the first split of the list. It has to be set before the refresh below, which
    // reads the split from this selector.
    select.attr("v_model") = item(ds.attr("get_data_list")(), 0);
    // Walks the widget tree to the button container: first child of the whole panel, its last
    // child, then that one's first child. This depends on the layout made in show_panel, so moving
    // the container there means changing these indices.
    py::object drawer = item(self.attr("whole_panel").attr("children"), 0);
    py::object last = item(drawer.attr("children"), -1);
    item(last.attr("children"), 0).attr("children") = view_ops::register_and_type_buttons(global, self);
    self.attr("_refresh_table")();
    self.attr("initialize_panel")();
}

// The new split is not passed in: refresh_tables reads it from data_select itself.
void connect_data(py::handle self) {
    self.attr("_refresh_table")();
    self.attr("initialize_panel")();
}

py::object show_panel(py::handle self) {
    py::object container = global("custom_widgets_container")(view_ops::register_and_type_buttons(global, self));
    py::list selectors = view_ops::widgets(self, {"dataset_select", "data_select"});
    py::object nav = self.attr("navigator")("title"_a = "Data Summary", "select_list"_a = selectors,
                                            "tab_area"_a = true, "custom_widgets"_a = one(container));
    // Comes before whole_panel and the main area are used below, and before the change handlers
    // are attached.
    self.attr("panel_template")(nav);
    // With loading errors the constructor has built no tables and no worker, so the errors take
    // the place of the main area's content.
    if (py::len(self.attr("error_list")) > 0)
        view_ops::main_area(self).attr("children") = builtin("list")(self.attr("error_list"));
    // Each pair gives a widget attribute of the panel and the name of the module-level handler
    // that answers its changes; define_handlers registers those names.
    view_ops::on_change(handler, self,
                        {{"selected_item", "_switch_btn"}, {"dataset_select", "_connect_dataset"},
                         {"data_select", "_connect_data"}});
    return self.attr("whole_panel");
}

// ---- construction ----

void construct(qv::Args& a) {
    py::object self = a.self(), param_dict = a["param_dict"];
    // Accepts a real bool only, so 1, 0 or None is refused, and this happens before the base class
    // has set anything up.
    if (!py::isinstance<py::bool_>(a["data_select_disable"]))
        qv::raise(PyExc_TypeError, "DataSummaryPanel: data_select_disable takes True or False (it is " +
                                       repr_text(a["data_select_disable"]) + ").");
    a.super().attr("__init__")("experiment"_a = a["experiment"], "data_select_disable"_a = a["data_select_disable"],
                               "param_dict"_a = param_dict);
    self.attr("get_dataset_select")();
    self.attr("data_select") = self.attr("get_data_select")();
    // Defaults apply only when the caller gave none. A caller's own dict needs the "numerical"
    // group with "plot_type" and "bins", since the charts read both.
    if (param_dict.is_none()) {
        self.attr("param_dict") = default_param_dict();
        self.attr("sort_out_param")();
    }
    // The registry and both outputs must exist before the first refresh at the end: it stores
    // results in the one and draws its busy indicator in the other.
    self.attr("switch_dict") = tab_registry(self);
    py::handle widgets = qv::import("ipywidgets");
    self.attr("table_out") = widgets.attr("Output")();
    self.attr("plot_out") = widgets.attr("Output")();
    self.attr("error_list") = self.attr("get_loading_error")();
    // After a loading error the panel stays without tables and worker; show_panel checks the same
    // list.
    if (py::len(self.attr("error_list")) == 0) {
        self.attr("eda_obj") = global("EDA1D")("dataset"_a = self.attr("ds"));
        self.attr("_refresh_table")();
    }
}

// The names in each signature string are the keys the lambda reads from its arguments, so they
// change together. Many methods are also looked up by name through self, in tab_registry and the
// update functions, where the compiler will not notice a rename.
void define_methods(qv::ClassBuilder& c) {
    c.method("__init__", "self, experiment, data_select_disable: bool = False, param_dict: dict = None", construct);
    c.method("show_panel", "self", [](qv::Args& a) { return show_panel(a.self()); }, "Get whole data summary panel");
    c.method("_overall_panel", "self", [](qv::Args& a) { lay_out_tab(a.self(), "overall", false, "_update_overall"); },
             "The Overall tab: the table card.");
    c.method("_numerical_panel", "self",
             [](qv::Args& a) { lay_out_tab(a.self(), "numerical", true, "_update_numerical"); },
             "The Numeric tab: the table card above the chart card.");
    c.method("_categorical_panel", "self",
             [](qv::Args& a) { lay_out_tab(a.self(), "categorical", true, "_update_categorical"); },
             "The Categorical tab: the table card above the chart card.");
    c.method("_refresh_table", "self", [](qv::Args& a) { refresh_tables(a.self()); },
             "Recomputes the summary of the chosen split: latest results, the three tables and their frames.");
    c.method("_update_numerical", "self", [](qv::Args& a) { update_feature_tab(a.self(), true); },
             "Shows the numerical table and the chart of its selected row.");
    c.method("_update_categorical", "self", [](qv::Args& a) { update_feature_tab(a.self(), false); },
             "Shows the categorical table and the chart of its selected row.");
    c.method("_update_overall", "self", [](qv::Args& a) { update_overall(a.self()); },
             "Empties the chart area and shows the overall table.");
    c.method("_update_numerical_plot", "self, feature_idx",
             [](qv::Args& a) { update_plot(a.self(), a["feature_idx"], true); },
             "Charts the numerical feature of row feature_idx and records the chart in the tab's latest result.");
    c.method("_update_categorical_plot", "self, feature_idx",
             [](qv::Args& a) { update_plot(a.self(), a["feature_idx"], false); },
             "Charts the categorical feature of row feature_idx and records the chart in the tab's latest result.");
    c.method("_plot_hist", "self, chosen_feature", [](qv::Args& a) { return plot_hist(a.self(), a["chosen_feature"]); },
             "Draws the histogram of the feature; returns its option document, or None when it failed.");
    c.method("_plot_density", "self, chosen_feature",
             [](qv::Args& a) { return plot_density(a.self(), a["chosen_feature"]); },
             "Draws the density of the feature; returns its option document, or None when it failed.");
    c.method("_plot_bar", "self, chosen_feature", [](qv::Args& a) { return plot_bar(a.self(), a["chosen_feature"]); },
             "Draws the category shares of the feature; returns its option document, or None when it failed.");
}

// Two call shapes: the widget handlers take (panel, widget, event, data), while the row-click
// handlers take (panel, data), matching the callback that row_table builds.
void define_handlers(qv::Module& m) {
    m.def("_change_type", "panel, widget, event, data",
          [](qv::Args& a) { change_type(a["panel"], a["widget"], a["data"]); },
          "The type dialog's handler: retypes the feature and redraws the selected tab.");
    m.def("_switch_btn", "panel, widget, event, data",
          [](qv::Args& a) { a["panel"].attr("switch_tab_general")(a["data"]); }, "The tab list's handler.");
    m.def("_connect_dataset", "panel, widget, event, data",
          [](qv::Args& a) { connect_dataset(a["panel"], a["data"]); },
          "The data-set selector's handler: loads the data set and redraws everything.");
    m.def("_connect_data", "panel, widget, event, data", [](qv::Args& a) { connect_data(a["panel"]); },
          "The split selector's handler: redraws everything for the chosen split.");
    m.def("_click_numerical", "panel, data", [](qv::Args& a) { click_row(a["panel"], a["data"], true); },
          "A numerical row clicked: selects it and charts its feature.");
    m.def("_click_categorical", "panel, data", [](qv::Args& a) { click_row(a["panel"], a["data"], false); },
          "A categorical row clicked: selects it and charts its feature.");
}

}  // namespace

QV_MODULE(self_module.name) {
    m.doc("DataSummaryPanel, the dashboard panel of a data split's summary tables and feature charts.");
    m.bind_from("quorvel.dashboard.custom_widgets", "QuorvelSimpleTable");
    m.bind_from("quorvel.dashboard.custom_widgets", "QuorvelRowSelectableTable");
    // Not all of these are named in this file: register_and_type_buttons is handed global and can
    // look names up here.
    for (const char* name : {"type_change_radio", "register_btn_popup", "custom_widgets_container"})
        m.bind_from("quorvel.dashboard.panels.component", name);
    m.bind_from("quorvel.data.exploration.eda1d", "EDA1D");
    define_handlers(m);
    qv::ClassBuilder c = m.cls("DataSummaryPanel",
                               py::make_tuple(qv::import_from("quorvel.dashboard.panels.base", "BasePanel")),
                               "Panel for data summary");
    // The methods are added before build, which completes the class in the module.
    define_methods(c);
    c.build(m);
}

}  // namespace quorvel::dashboard::panels::data_summary_panel
