// ModelTunePanel: tunes one model family on one split data set of the
// workspace. Its one tab ("Training") is a search-space editor: tuned rows
// (a range with scaling and count, or a set of choices) and fixed rows (one
// value each). "Tune" turns the rows into a search space, holds out 20 % of
// the training rows, runs a grid or random search, draws the candidates on
// parallel axes and lists them best first; a row's register icon trains
// that candidate and registers it as a model of the workspace.
//
// The editor's rows are a positional contract with the run: a numeric tuned
// row has six columns (parameter, scaling, min, max, count, remove), a
// categorical one three (parameter, choices, remove), a fixed row three
// (parameter, value, remove); each column holds its widget as child 0.
//
// A click reports every error as an alert in the result area, hides the
// progress bar and keeps the previous run's results: the new results are
// only stored once the whole run has succeeded. The editor's widgets live
// on the panel as `tune_editor` (a namespace) between two builds.
#include "prelude.hpp"
#include "quorvel/dashboard/panels/view_ops.hpp"

#include <cmath>
#include <string>
#include <vector>

namespace quorvel::dashboard::panels::model_tune_panel {

// The name under which the module is defined at the end of the file; the lookups below go through
// the same constant, so both sides stay in step.
constexpr qv::ThisModule self_module{"quorvel.dashboard.panels.model_tune_panel"};

namespace {

using qv::contains;
using qv::equals;
using qv::item;
using view_ops::builtin;
using view_ops::one;

// Looks names up in this module at the time of the call. Handlers and bound library names are
// therefore found by string: renaming one in the module definition means renaming it at each
// lookup too.
constexpr view_ops::Global global{self_module};
constexpr view_ops::Component v{self_module};
using view_ops::repr_text;

// Builds a fresh dict on each call, so a caller can add its own label, items and value without
// changing the settings of another select.
py::dict select_settings() {
    return py::dict("class_"_a = "my-2", "required"_a = true, "dense"_a = true, "outlined"_a = true,
                    "hide_details"_a = true);
}

// Gathers the objects into a Python list in the order given, which is the order the widgets take
// on screen.
py::list list_of(std::initializer_list<py::object> items) {
    py::list out;
    for (const auto& i : items) out.append(i);
    return out;
}

using view_ops::partial;

// ---- the search-space conversion ----

[[noreturn]] void refuse(const std::string& message) { qv::raise(PyExc_ValueError, message); }

// Number of candidates for a continuous row whose count is empty outside grid search. A random
// search draws only a few of them, so a fine spacing stands in for a continuous range.
constexpr long long kUnboundedRandomCount = 10000;
// Upper limit on one row's candidates, tested before the list is built, so a mistyped count is
// refused instead of filling memory.
constexpr long long kMostCandidates = 1000000;

// Decimal places of a step: the exponent of its shortest text (repr) less
// its digits after the point, as a count.
long long decimal_places(double step) {
    // repr gives the shortest text that reads back as the same double, so 0.1 yields "0.1" and not
    // its long binary expansion. Small steps come in exponent form, which is why the exponent is
    // split off next.
    std::string text = py::repr(py::float_(step));
    long long exponent = 0;
    std::string mantissa = text;
    std::size_t e = text.find('e');
    if (e != std::string::npos) {
        mantissa = text.substr(0, e);
        // The text after 'e' carries its sign, and stoll accepts it: "1e-05" gives mantissa "1"
        // and exponent -5.
        exponent = std::stoll(text.substr(e + 1));
    }
    std::size_t point = mantissa.find('.');
    long long digits = point == std::string::npos ? 0 : static_cast<long long>(mantissa.size() - point - 1);
    // Worked through: 0.25 has exponent 0 and two digits, |0 - 2| = 2 places; 2.5e-05 has exponent
    // -5 and one digit, |-5 - 1| = 6 places, as in 0.000025.
    return std::llabs(exponent - digits);
}

// Turns the count argument into a number or refuses it. None is accepted only for a continuous row
// outside grid search; an integer row is refused first, whatever the method. The range of the
// number is left to the caller.
long long candidate_count(py::handle grid, py::handle method, bool integer) {
    if (grid.is_none()) {
        if (integer) refuse("n_grid cannot be None when type is integer");
        if (equals(method, "Grid")) refuse("n_grid cannot be None when method is grid");
        return kUnboundedRandomCount;
    }
    // Python's bool is a subclass of int, so True would otherwise pass as a count of 1.
    if (py::isinstance<py::bool_>(grid) || !py::isinstance<py::int_>(grid))
        qv::raise(PyExc_TypeError, "_get_search_space: grid_ must be a whole number or None (grid_ is " +
                                       repr_text(grid) + ").");
    return grid.cast<long long>();
}

// Reads one end of a range as a double. Only ValueError and TypeError are turned into a message
// naming the field, chained to the original error; other Python errors pass through unchanged.
double bound(py::handle value, const char* name) {
    double x = 0;
    try {
        x = qv::as_float(value).cast<double>();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        qv::raise_from(e, PyExc_ValueError,
                       std::string(name) + " must be a number (it is " + repr_text(value) + "); enter a number.");
    }
    // NaN has to be stopped here: each comparison with it is false, so it would slip past the
    // min-greater-than-max test and spread through every candidate.
    if (!std::isfinite(x))
        refuse(std::string(name) + " must be a finite number (it is " + repr_text(value) + "); enter a number.");
    return x;
}

// Makes the candidates of one numeric row in three stages: check the count, check the bounds, then
// space the values evenly on the chosen scale and map them back. The checks run from cheap to
// dear, and nothing is built until all that apply to the scale have passed.
py::list search_space(qv::Args& a) {
    py::object min_ = a["min_"], method = a["method"], transform = a["transform"];
    bool integer = qv::truthy(a["integer"]);
    long long grid = candidate_count(a["grid_"], method, integer);
    // A single candidate is min_ just as it was passed, neither converted nor rounded, and max_ is
    // not looked at. Returning here also keeps the divisor grid - 1 below from being zero.
    if (grid == 1) return one(min_);
    if (grid < 1) refuse("n_grid must larger than 0");
    if (grid > kMostCandidates)
        refuse("n_grid must be at most " + std::to_string(kMostCandidates) + " (it is " + std::to_string(grid) + ").");
    double lo = bound(min_, "Min"), hi = bound(a["max_"], "Max");
    if (lo > hi) refuse("Min value cannot be larger than max value");
    std::vector<double> values;
    py::object round = builtin("round");
    // The number of gaps between the candidates, one less than their count: 5 values have 4 gaps.
    // It is at least 1 here, because counts of 1 and below have already left.
    auto n = static_cast<double>(grid - 1);
    py::list raw;
    if (equals(transform, "Linear")) {
        // For 0 to 1 with 5 values the step is 1 / 4 = 0.25, giving 0, 0.25, 0.5, 0.75 and 1.
        double step = (hi - lo) / n;
        if (integer) {
            // Whole steps keep integer candidates evenly spaced, at the price that max may not be
            // reached: 1 to 10 with 5 values has step 2.25, floored to 2, and gives 1, 3, 5, 7, 9.
            step = std::floor(step);
            // A floored step of 0 would repeat min for the whole list. From 1 to 3 with 5 values
            // the step is 0.5, floored to 0, and the row is refused.
            if (step == 0) refuse("n_grid of integer should be less than (max-min)");
        }
        // Rounding to the step's own number of places removes binary noise such as
        // 0.30000000000000004 for three steps of 0.1, so the candidates read cleanly in the table
        // and on the chart.
        long long places = decimal_places(step);
        for (long long i = 0; i < grid; ++i) raw.append(round(py::float_(lo + static_cast<double>(i) * step), places));
    } else if (equals(transform, "Logarithmic")) {
        if (lo < 0) refuse("Logarithm scale only allows value larger than 0");
        // The logarithm of 0 is minus infinity, so a bound of 0 is lifted to 1e-16 first. From
        // 0.01 to 1 with 3 values the exponents are -2, -1 and 0, and the candidates 0.01, 0.1 and
        // 1.
        double new_min = std::log10(std::max(lo, 1e-16)), new_max = std::log10(std::max(hi, 1e-16));
        double step = (new_max - new_min) / n;
        for (long long i = 0; i < grid; ++i) raw.append(py::float_(std::pow(10.0, new_min + static_cast<double>(i) * step)));
    } else if (equals(transform, "Exponential")) {
        if (hi >= 10 || lo < 0) refuse("Exponential scale only allows range [0,10)");
        // The reverse of the logarithmic scale: even steps between the powers of ten, then the
        // logarithm. From 0 to 1 with 4 values the powers are 1, 4, 7, 10 and the candidates about
        // 0, 0.602, 0.845, 1, so they crowd towards max.
        double new_min = std::pow(10.0, lo), new_max = std::pow(10.0, hi);
        double step = (new_max - new_min) / n;
        for (long long i = 0; i < grid; ++i) raw.append(py::float_(std::log10(new_min + static_cast<double>(i) * step)));
    } else {
        refuse("Scaling (transform) must be 'Linear', 'Logarithmic' or 'Exponential' (it is " + repr_text(transform) +
               ").");
    }
    // Continuous rows are done. Integer rows still hold floats at this point, even on the linear
    // scale.
    if (!integer) return raw;
    py::list whole;
    // round with one argument returns a Python int, which integer parameters need. Neighbours can
    // meet: 1 to 3 with 5 values on the logarithmic scale gives 1, 1.32, 1.73, 2.28, 3 and so 1,
    // 1, 2, 2, 3.
    for (py::handle x : raw) whole.append(round(x));
    return whole;
}

// ---- construction ----

py::object task_metrics(py::handle task_type) {
    return builtin("list")(global(equals(task_type, "Regression") ? "REGRESSION_METRICS" : "CLASSIFICATION_METRICS"));
}

using view_ops::family_of;
py::object class_name_for(py::handle family, py::handle task_type) {
    return view_ops::family_class(global("MODEL_NAME_DICT"), family, task_type);
}

// Creates the widgets that outlive a rebuild of the tab: the selects, the iterations field and the
// result table. The tab's own editor is made later, in tune_panel, and reads what is set here.
void construct(qv::Args& a) {
    py::object self = a.self();
    view_ops::open_zoo_panel(a, global);
    py::dict kw = select_settings();
    kw["label"] = "Model Type";
    kw["items"] = builtin("list")(global("MODEL_NAME_GENERAL").attr("values")());
    // The starting family is spelled out three times in this method: as this selection, in the
    // lookup of model_type and as model_name. The three have to be changed together.
    kw["v_model"] = "XGBoost";
    self.attr("model_type_select") = qv::call_kw(v("Select"), kw);
    self.attr("result_table") =
        global("QuorvelRegisterDataTable")("items"_a = py::list(), "headers"_a = py::list(), "style_"_a = "width: 100%");
    py::object info = self.attr("experiment").attr("get_dataset_info")();
    py::object task_type = item(info, "task_type");
    self.attr("model_type") = family_of(self, py::str("XGBoost"));
    // The class depends on both the family and the task, so it is worked out again whenever either
    // changes, in change_model_type and connect_data.
    self.attr("model_obj") = class_name_for(self.attr("model_type"), task_type);
    self.attr("model_name") = py::str("XGBoost");
    py::dict method = select_settings();
    method["label"] = "Search Method";
    method["items"] = list_of({py::str("Grid"), py::str("Random")});
    method["v_model"] = "Grid";
    self.attr("method_select") = qv::call_kw(v("Select"), method);
    py::object metrics = task_metrics(task_type);
    py::dict metric = select_settings();
    metric["label"] = "Search Metrics";
    metric["items"] = metrics;
    // A select with multiple choice holds a list as its value, hence the wrapping. The first
    // chosen metric later decides how the leaderboard is sorted.
    metric["v_model"] = one(item(metrics, 0));
    metric["multiple"] = true;
    self.attr("metric_select") = qv::call_kw(v("Select"), metric);
    py::dict iterations = select_settings();
    iterations["label"] = "Search Iterations";
    iterations["type"] = "number";
    iterations["v_model"] = 5;
    self.attr("grid_select") = qv::call_kw(v("TextField"), iterations);
    // Starts hidden to match the initial method "Grid", which has no use for an iteration count;
    // _iter_show shows it when the method changes.
    self.attr("grid_select").attr("hide")();
    view_ops::one_training_tab(self, a["param_dict"], "tune", "_tune_panel");
    view_ops::model_catalogue(global, self, item(info, "feature_names"));
    // Adds to the height already on the panel instead of setting one, so it has to run after that
    // attribute exists.
    self.attr("fixed_height") = py::object(self.attr("fixed_height")) + py::int_(150);
}

// ---- the editor ----

using view_ops::catalogue_entry;

// The word shown after "Parameter: " in a row's label. It is more than display text:
// read_tuned_rows takes "Integer" back out of the label to decide whether the candidates must be
// whole, so changing that word here means changing it there.
std::string kind_of(py::handle type) {
    if (equals(type, builtin("str"))) return "Categorical";
    if (equals(type, builtin("int"))) return "Integer";
    if (equals(type, builtin("float"))) return "Continuous";
    return py::str(py::getattr(type, "__name__", py::str(repr_text(type))));
}

// Wraps a widget as the only child of a column. cell() relies on this when the run reads the rows,
// so a second wrapper around the widget would break that reading.
py::object column(py::handle widget, const char* sm) {
    return v("Col")("class_"_a = "d-flex py-0", "cols"_a = "14", "sm"_a = sm, "children"_a = one(widget));
}

py::object remove_button() {
    py::object icon = v("Icon")("children"_a = one(py::str("mdi-window-close")));
    return v("Btn")("color"_a = "primary", "outlined"_a = true, "icon"_a = true, "children"_a = one(icon));
}

// The select that names a row's parameter. Its value is the key the run uses and its label carries
// the kind, so both change handlers must renew the label along with the value widgets.
py::object parameter_select(py::handle keys, py::handle key, py::handle spec) {
    py::dict kw("outlined"_a = true, "required"_a = true, "dense"_a = true, "hide_details"_a = true);
    kw["items"] = builtin("list")(keys);
    kw["v_model"] = key;
    kw["label"] = py::str("Parameter: " + kind_of(item(spec, "type")));
    return qv::call_kw(v("Select"), kw);
}

// The middle columns of a tuned row for `spec`: scaling, min, max and
// count of a number, or the choices of a text.
py::list tuned_columns(py::handle self, py::handle spec) {
    // The helper answers in one of two shapes: a sequence of widgets for a number, a single widget
    // for a choice. The shape decides the number of columns, by which read_tuned_rows later tells
    // the two kinds of row apart.
    py::object made = global("get_param_tune_widget")("param_value"_a = item(spec, "default"),
                                                      "param_type"_a = item(spec, "type"),
                                                      "param_widget_info"_a = item(spec, "info"));
    py::list columns;
    if (!py::isinstance<py::tuple>(made) && !py::isinstance<py::list>(made)) {
        columns.append(column(made, "8"));
        return columns;
    }
    py::list widgets = builtin("list")(made);
    // Under random search a continuous row starts with an empty count, which later becomes None
    // and then 10000 candidates. Integer rows keep their count because None is refused for them.
    // The method is read only when columns are built, so switching it leaves existing rows as they
    // are.
    if (equals(self.attr("method_select").attr("v_model"), "Random") && equals(item(spec, "type"), builtin("float")))
        item(widgets, -1).attr("v_model") = py::str("");
    for (py::handle w : widgets) columns.append(column(w, "2"));  // width_dict {4: [2, 2, 2, 2]}
    return columns;
}

// Appends a row that starts on the first tunable parameter. Two clicks thus give two rows for the
// same parameter; nothing is compared here, as the rows are only read when "Tune" is clicked.
void add_tuned_row(py::handle self, py::handle editor) {
    py::object available = editor.attr("available_tuning_param");
    if (py::len(available) == 0)
        qv::raise(PyExc_ValueError, "The class " + repr_text(self.attr("model_obj")) + " has no parameter to tune.");
    py::object key = item(builtin("list")(available), 0);
    py::object spec = item(available, key);
    py::object minus = remove_button();
    py::object select = parameter_select(available, key, spec);
    py::list children = one(column(select, "3"));
    for (py::handle c : tuned_columns(self, spec)) children.append(c);
    children.append(column(minus, "1"));
    // The row has to exist before the two handlers are attached, because each of them is bound to
    // it.
    py::object row = v("Row")("class_"_a = "py-2", "align"_a = "center", "children"_a = children);
    select.attr("on_event")("change", partial(global("_related_wid"), self, available, row));
    py::object area = editor.attr("area");
    minus.attr("on_event")("click", partial(global("_remove_tuned_row"), area, row));
    // A new list is assigned instead of appending in place: the widget only notices a change, and
    // sends it to the browser, when the attribute itself is set.
    area.attr("children") = builtin("list")(area.attr("children")) + one(row);
}

// Swaps the middle columns of a row for those of the newly chosen parameter. The columns are built
// before the row is touched, so an unknown key or a failing widget leaves the row as it was.
void change_tuned_row(py::handle self, py::handle available, py::handle row, py::handle select, py::handle key) {
    if (!contains(available, key))
        qv::raise(PyExc_KeyError, "Parameter " + repr_text(key) + " is not tunable here (tunable: " +
                                      repr_text(builtin("list")(available)) + ").");
    py::object spec = item(available, key);
    py::list old = builtin("list")(row.attr("children"));
    // The first column holds the select that fired this event and the last the remove button. Both
    // are carried over as they are, so their handlers stay attached while the row goes, say, from
    // six columns to three.
    py::list children = one(old[0]);
    for (py::handle c : tuned_columns(self, spec)) children.append(c);
    children.append(old[py::len(old) - 1]);
    select.attr("label") = py::str("Parameter: " + kind_of(item(spec, "type")));
    row.attr("children") = children;
}

py::object fixed_value_column(py::handle spec) {
    py::object widget = global("get_param_widget")("label"_a = item(spec, "label"), "default"_a = item(spec, "default"),
                                                   "type"_a = item(spec, "type"), "info"_a = item(spec, "info"),
                                                   "hide_details"_a = true);
    return column(widget, "4");
}

// Works like add_tuned_row on the second area, but offers more: each parameter of the catalogue
// entry except those of type list, so random_state can be fixed although it cannot be tuned.
void add_fixed_row(py::handle self, py::handle editor) {
    py::object entry = catalogue_entry(self);
    py::list fixed;
    for (py::handle key : builtin("list")(entry))
        if (!equals(item(item(entry, key), "type"), builtin("list"))) fixed.append(key);
    if (py::len(fixed) == 0)
        qv::raise(PyExc_ValueError, "The class " + repr_text(self.attr("model_obj")) + " has no parameter to fix.");
    py::object key = fixed[0];
    py::object spec = item(entry, key);
    py::object minus = remove_button();
    py::object select = parameter_select(fixed, key, spec);
    py::list children = one(column(select, "3"));
    children.append(fixed_value_column(spec));
    children.append(column(minus, "1"));
    py::object row = v("Row")("class_"_a = "py-2", "align"_a = "center", "children"_a = children);
    select.attr("on_event")("change", partial(global("_related_wid2"), self, row));
    py::object area = editor.attr("area2");
    minus.attr("on_event")("click", partial(global("_remove_fixed_row"), area, row));
    area.attr("children") = builtin("list")(area.attr("children")) + one(row);
}

// Replaces only the value column, the middle one of three, and leaves the select and the remove
// button with their handlers. The key is checked against the whole catalogue entry.
void change_fixed_row(py::handle self, py::handle row, py::handle select, py::handle key) {
    py::object entry = catalogue_entry(self);
    if (!contains(entry, key))
        qv::raise(PyExc_KeyError, "Parameter " + repr_text(key) + " is not a parameter of " +
                                      repr_text(self.attr("model_obj")) + ".");
    py::object spec = item(entry, key);
    select.attr("label") = py::str("Parameter: " + kind_of(item(spec, "type")));
    py::list children = builtin("list")(row.attr("children"));
    children[1] = fixed_value_column(spec);
    row.attr("children") = children;
}

// A row emptied and dropped from its area.
void remove_row(py::handle area, py::handle row) {
    // Emptying the row marks it for the filter below, which keeps rows by their number of children
    // and so needs no comparison of widgets. The run skips empty rows for the same reason.
    row.attr("children") = py::list();
    py::list kept;
    for (py::handle r : area.attr("children"))
        if (py::len(r.attr("children")) > 0) kept.append(r);
    area.attr("children") = kept;
}

py::object text_div(const char* text, const char* style = nullptr) {
    py::dict kw("tag"_a = "div", "class_"_a = "text-subtitle1", "children"_a = one(py::str(text)));
    if (style) kw["style_"] = style;
    return qv::call_kw(v("Html"), kw);
}

py::object grid_row(py::handle child, const char* class_ = nullptr) {
    py::dict kw("align"_a = "center", "children"_a = one(child));
    if (class_) kw["class_"] = class_;
    return qv::call_kw(v("Row"), kw);
}

py::object add_button() {
    return v("Btn")("class_"_a = "py-2", "color"_a = "primary", "outlined"_a = true, "children"_a = one(py::str("ADD")));
}

// Picks the parameters a tuned row may offer: those of type str, float or int. The type is
// compared for equality, so bool is not taken for int. random_state is left out because a seed is
// not something to optimise.
py::dict tunable(py::handle entry) {
    py::dict available;
    for (py::handle key : builtin("list")(entry)) {
        py::object spec = item(entry, key);
        py::object type = item(spec, "type");
        bool offered = equals(type, builtin("str")) || equals(type, builtin("float")) || equals(type, builtin("int"));
        if (offered && !equals(key, "random_state")) available[key] = spec;
    }
    return available;
}

// The editor's widgets and handlers, kept as `tune_editor` (a namespace).
py::object make_editor(py::handle self_handle) {
    py::object self = py::reinterpret_borrow<py::object>(self_handle);
    py::object editor = qv::import("types").attr("SimpleNamespace")();
    // Receives what training prints. It is not placed in the tab, so that output stays out of the
    // result area; tune_out is the one that is shown.
    editor.attr("mute_train") = global("widgets").attr("Output")();
    editor.attr("tune_out") = global("widgets").attr("Output")();
    py::object progress = v("ProgressLinear")("indeterminate"_a = true, "style_"_a = "width: 80%; margin: 20px");
    progress.attr("hide")();
    editor.attr("model_train_progress") = progress;
    for (const char* area : {"area", "area2"})
        editor.attr(area) = v("Col")("class_"_a = "pb-0", "align"_a = "center", "children"_a = py::list());
    // Taken once per build. Rows added later share this dict, and their change handlers look the
    // chosen parameter up in it.
    editor.attr("available_tuning_param") = tunable(catalogue_entry(self));
    py::dict name_kw("label"_a = "Model Name", "required"_a = true, "hide_details"_a = true, "dense"_a = true,
                     "outlined"_a = true, "disabled"_a = true);
    // For the family "XGBoost" the name is "XGBoost-Tuned". The field stays disabled until a run
    // has succeeded, since there is nothing to register before.
    name_kw["v_model"] = py::str(std::string(py::str(self.attr("model_name"))) + "-Tuned");
    editor.attr("new_model_name") = qv::call_kw(v("TextField"), name_kw);
    editor.attr("add_but") = add_button();
    editor.attr("add_but").attr("on_event")("click", partial(global("_add_one_line"), self, editor));
    editor.attr("second_add_but") = add_button();
    editor.attr("second_add_but").attr("on_event")("click", partial(global("_add_one_line2"), self, editor));
    editor.attr("tune_btn") =
        v("Btn")("color"_a = "primary", "style_"_a = "width: 100%", "children"_a = one(py::str("Tune")));
    editor.attr("tune_btn").attr("on_event")("click", partial(global("_tune_model"), self, editor));
    // One search-method handler per panel: every build's copy would do the same.
    if (!py::hasattr(self, "_iter_show")) {
        self.attr("_iter_show") = partial(global("_iter_show"), self);
        self.attr("method_select").attr("on_event")("change", self.attr("_iter_show"));
    }
    // The table also outlives the editor. Binding the new one here lets registration read the name
    // field and move the progress bar that are now on screen.
    self.attr("result_table").attr("on_click")(partial(global("_register_model"), self, editor));
    return editor;
}

// The hidden "Tuning Leaderboard" card around the result table.
py::object leaderboard_card(py::handle self) {
    py::list children = one(text_div("Tuning Leaderboard", "font-size: 20px"));
    children.append(grid_row(self.attr("result_table")));
    py::object card = v("Card")("class_"_a = "mb-2 px-4 pt-4 mt-2", "children"_a = children);
    // Stays hidden until tune_click shows it, so an empty table is not on view before the first
    // run.
    card.attr("hide")();
    return card;
}

// The tab's content: parameter card, action row, result card, leaderboard card.
py::list tab_content(py::handle self, py::handle editor) {
    py::list rows;
    rows.append(grid_row(text_div("Tuning Parameters")));
    rows.append(grid_row(editor.attr("area"), "pb-0"));
    rows.append(grid_row(editor.attr("add_but"), "pb-2 pt-0 px-4"));
    rows.append(grid_row(v("Divider")(), "py-2"));
    rows.append(grid_row(text_div("Fixed Parameters")));
    rows.append(grid_row(editor.attr("area2"), "pb-0"));
    rows.append(grid_row(editor.attr("second_add_but"), "pb-2 pt-0 px-4"));
    // The progress bar sits at the foot of the parameter card, outside the output area, so
    // clearing that area at the start of a run does not remove it.
    rows.append(grid_row(editor.attr("model_train_progress")));
    py::object parameter_card = v("Card")("class_"_a = "px-4 py-4 mb-4", "children"_a = rows);
    auto action = [](py::handle w) {
        return v("Col")("class_"_a = "d-flex py-0", "cols"_a = "12", "sm"_a = "3", "children"_a = one(w));
    };
    py::object action_row =
        v("Row")("class_"_a = "mb-2 pb-2 pt-0 px-4", "align"_a = "center",
                 "children"_a = list_of({action(editor.attr("tune_btn")), action(editor.attr("new_model_name"))}));
    py::object holder = v("Html")("tag"_a = "div", "align"_a = "center", "children"_a = one(editor.attr("tune_out")));
    py::object result_card = v("Card")("class_"_a = "my-2", "children"_a = one(holder));
    return list_of({parameter_card, action_row, result_card, self.attr("register_card")});
}

// The order matters: tab_content reads register_card from the panel and the widgets from the
// editor, so both must exist before it is called.
void tune_panel(py::handle self) {
    self.attr("register_card") = leaderboard_card(self);
    py::object editor = make_editor(self);
    self.attr("tune_editor") = editor;
    item(self.attr("switch_dict"), "tune")["output_area"] = tab_content(self, editor);
}

// ---- the run ----

// An error alert (dense, dismissible) with `message`.
py::object alert(py::handle message, const char* class_) {
    return v("Alert")("children"_a = one(message), "class_"_a = class_, "type"_a = "error", "dense"_a = true,
                      "dismissible"_a = true);
}

// Shown in the result area; ends the click.
struct Refusal {
    py::object message;
    // Points to a string literal at each throw in this code, so there is nothing to free.
    const char* class_;
};

// The widget in column i of a row: row, then column i, then that column's first child. The index
// is a position, so adding a column to a row shifts the reads that follow it.
py::object cell(py::handle row, long i) { return item(item(row.attr("children"), i).attr("children"), 0); }

// "<what> of the row '<key>'", the subject of a refusal.
std::string of_row(const char* what, py::handle key) { return std::string(what) + " of the row " + repr_text(key); }

// reader(text); a text it cannot read ends the click naming `subject`.
py::object read_number(py::handle text, const std::string& subject, py::handle reader) {
    try {
        return reader(text);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        throw Refusal{py::str(subject + " must be " + (reader.is(builtin("int")) ? "a whole number" : "a number") +
                              " (it is " + repr_text(text) + ")."),
                      "mx-4 my-2"};
    }
}

// What the run needs from the editor. params maps each parameter to its list of candidates;
// categorical repeats the entries that came from choices, because the chart has to treat those
// axes differently.
struct Space {
    py::dict params, categorical;
};

// Reads the tuned rows from top to bottom and tells their kind by the number of columns. It stops
// at the first fault by throwing, so a later row's fault only shows once the earlier one is
// corrected.
void read_tuned_rows(py::handle self, py::handle editor, Space& space) {
    for (py::handle row : editor.attr("area").attr("children")) {
        long n = static_cast<long>(py::len(row.attr("children")));
        if (n == 0) continue;
        py::object key = cell(row, 0).attr("v_model");
        if (n == 3) {
            py::object chosen = cell(row, 1).attr("v_model");
            // Stored twice on purpose: params goes to the search, categorical to the chart.
            space.categorical[key] = chosen;
            space.params[key] = chosen;
            continue;
        }
        if (n != 6) continue;
        py::object label = cell(row, 0).attr("label");
        // Splits once from the right and takes the last part, so "Parameter: Integer" gives
        // "Integer". The label is the only place where the row keeps its kind.
        bool integer = equals(item(py::str(label).attr("rsplit")(": ", 1), -1), "Integer");
        py::object grid_text = cell(row, 4).attr("v_model");
        py::object grid = py::none();
        // An empty count is passed on as None and not refused here, because whether it is allowed
        // depends on the method and the kind, which candidate_count decides.
        if (!(grid_text.is_none() || equals(grid_text, "")))
            grid = read_number(grid_text, of_row("n_grid", key), builtin("int"));
        py::object values;
        try {
            // Goes through the Python method rather than calling search_space directly, so a
            // subclass that overrides it is honoured and the argument defaults and names stay
            // those of the public signature.
            values = self.attr("_get_search_space")(
                "min_"_a = read_number(cell(row, 2).attr("v_model"), of_row("Min", key), builtin("float")),
                "max_"_a = read_number(cell(row, 3).attr("v_model"), of_row("Max", key), builtin("float")), "grid_"_a = grid,
                "method"_a = self.attr("method_select").attr("v_model"), "integer"_a = integer,
                "transform"_a = cell(row, 1).attr("v_model"));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
            // Only the error's own message is shown, without its type or traceback, as these texts
            // are written for the user of the editor.
            throw Refusal{py::str(e.value()), "mx-4 my-2"};
        }
        // Here an earlier row already holds this parameter; going on would silently replace its
        // candidates.
        if (contains(space.params, key))
            throw Refusal{py::str("Repeated tuning parameters are not allowed"), "mx-4 my-2"};
        space.params[key] = values;
    }
}

// Must run after read_tuned_rows, because the clash between a tuned and a fixed parameter is found
// by looking into the params filled there.
void read_fixed_rows(py::handle self, py::handle editor, Space& space) {
    py::object entry = catalogue_entry(self);
    for (py::handle row : editor.attr("area2").attr("children")) {
        if (py::len(row.attr("children")) == 0) continue;
        py::object key = cell(row, 0).attr("v_model");
        // Fixed rows enter the same dict, so this test also ends the click when one parameter is
        // fixed twice.
        if (contains(space.params, key))
            throw Refusal{py::str("Same parameter cannot be tuned and fixed at the same time"), "mx-4 my-2"};
        py::object type = item(item(entry, key), "type");
        // The value is converted with the parameter's declared type and wrapped in a list of one.
        // To the search a fixed parameter is simply one with a single candidate: 6 becomes [6] and
        // does not multiply the grid.
        space.params[key] = one(read_number(cell(row, 1).attr("v_model"), of_row("The fixed value", key), type));
    }
}

py::object figure_size(py::handle self) {
    // The width can be text, which is passed on unchanged, as dividing it would raise. A number is
    // divided by 100 like the height, so 800 becomes 8.
    py::object width = self.attr("flex_width")("cols"_a = 2);
    if (!py::isinstance<py::str>(width)) width = width / py::int_(100);
    return py::make_tuple(width, self.attr("flex_height")() / py::int_(100));
}

// The leaderboard's contents, gathered before the widget is touched, so a failure while computing
// them leaves the old table whole.
struct Table {
    py::list items, headers;
    py::object sort_metric;
    bool ascending;
};

// Turns the search table into rows and headers for the widget. It relies on the table arriving
// ordered best first, and on the chosen metrics being among the columns that are kept.
Table result_rows(py::handle search_result, py::handle metrics) {
    py::object table = search_result.attr("table");
    // The last columns, one per metric and one more, are cut off by position. With 2 metrics and
    // 10 columns, 3 are dropped and the first 7 remain. The count must follow any change to the
    // table's layout.
    long drop = static_cast<long>(py::len(metrics)) + 1;
    long keep = static_cast<long>(py::len(table.attr("columns"))) - drop;
    py::object tmp = table.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::slice(0, keep, 1))]
                         .attr("copy")();
    // The table's own index is saved as a column before the next line discards it. That column
    // travels with the row to the browser and back, and register_steps uses it to find the
    // candidate's parameters.
    tmp.attr("insert")(0, "index", table.attr("index").attr("to_numpy")());
    tmp = tmp.attr("reset_index")("drop"_a = true);
    Table out;
    // Rounds to four places for display, 0.123456 to 0.1235. The copy above keeps the stored
    // search result at full precision.
    for (py::handle m : metrics) tmp[m] = tmp[m].attr("round")(4);
    py::object first = item(metrics, 0);
    py::object column = tmp[first];
    py::object best = column.attr("iloc")[py::int_(0)], worst = column.attr("iloc")[py::int_(-1)];
    // The direction is read off the data: first row against last, on the first chosen metric. With
    // 0.95 first and 0.80 last the flag is true; with an error of 0.1 first and 0.4 last it is
    // false, as it is when the rounded values are equal.
    out.ascending = qv::greater(best, worst);
    out.sort_metric = first;
    for (py::handle c : tmp.attr("columns")) out.headers.append(py::dict("text"_a = c, "value"_a = c));
    // No data column has this key; the header only makes room for the register icon.
    out.headers.append(py::dict("text"_a = "Register", "value"_a = "register"));
    out.items = view_ops::records(tmp);
    return out;
}

// Draws the hold-out split, then hands the same parameter dict to one of two tuners. Anything
// other than "Random" runs as a grid search.
py::object run_search(py::handle self, py::handle editor, py::handle model, const Space& space) {
    // The split is made on row positions and not on the data, so only indices are copied. With
    // 1000 rows, 800 positions go to fitting and 200 to scoring.
    py::object n = item(self.attr("ds").attr("train_x").attr("shape"), 0);
    py::object split = qv::import_from("sklearn.model_selection", "train_test_split")(
        qv::import("numpy").attr("arange")(n), "test_size"_a = 0.2);
    // One pair of fitting and scoring positions, in the form scikit-learn accepts for cv: each
    // candidate is fitted once, and all candidates of a run are compared on the same rows. No seed
    // is given, so another click draws another split.
    py::list cv = one(py::make_tuple(item(split, 0), item(split, 1)));
    py::object metrics = self.attr("metric_select").attr("v_model");
    py::object ds = self.attr("ds");
    return qv::with_context(editor.attr("mute_train"), [&]() -> py::object {
        if (equals(self.attr("method_select").attr("v_model"), "Random")) {
            // Read only in this branch, so a bad iteration count does not stop a grid search that
            // has no use for it.
            py::object count =
                read_number(self.attr("grid_select").attr("v_model"), "Search Iterations", builtin("int"));
            py::object tuner = qv::import_from("quorvel.models.tune.randomsearch", "ModelTuneRandomSearch")(ds, model);
            return tuner.attr("run")("param_distributions"_a = space.params, "n_iter"_a = count, "metric"_a = metrics,
                                     "cv"_a = cv);
        }
        py::object tuner = qv::import_from("quorvel.models.tune.gridsearch", "ModelTuneGridSearch")(ds, model);
        return tuner.attr("run")("param_grid"_a = space.params, "cv"_a = cv, "metric"_a = metrics);
    });
}

// Builds the chart's options from the search value and adjusts them before they are drawn. The
// same object is later kept as the latest result, so the adjustments are in both.
py::object parallel_chart(py::handle self, py::handle search_value, const Space& space) {
    py::object options = qv::import_from("quorvel.models.tune.utils", "visualize_parallel_plot")(
        "search_result"_a = search_value, "categorical_params_dict"_a = space.categorical, "index"_a = true,
        "metric_list"_a = self.attr("metric_select").attr("v_model"), "figsize"_a = figure_size(self));
    py::object entry = catalogue_entry(self);
    for (py::handle axis : item(options, "parallelAxis")) {
        py::object name = item(axis, "name");
        // An axis can also stand for something that is not in the catalogue, such as a metric, so
        // membership is tested before the type is read. Integer parameters then lose their preset
        // axis limits.
        if (contains(entry, name) && equals(item(item(entry, name), "type"), builtin("int"))) {
            axis["min"] = py::none();
            axis["max"] = py::none();
        }
    }
    item(options, "style")["overflow"] = "hidden";
    return options;
}

// The click after the editor has been read; stores nothing until it has all.
void tune_click(py::handle self, py::handle editor) {
    py::object model = item(global("MODEL_DICT"), self.attr("model_obj"))();
    // Replaced at once, before the rows are read. Registration only clones it and then sets the
    // parameters of the chosen candidate, so it serves as a blank of the right class.
    self.attr("model") = model;
    Space space;
    read_tuned_rows(self, editor, space);
    read_fixed_rows(self, editor, space);
    // With no rows there is nothing to search. The leaderboard card is shown all the same, and the
    // rest of the panel's results stay as they were.
    if (py::len(space.params) == 0) {
        global("display")(alert(py::str("No parameter is set"), "mx-4 py-2"));
        editor.attr("model_train_progress").attr("hide")();
        self.attr("register_card").attr("show")();
        return;
    }
    // From here to the table everything works on local variables; an error in the search, the
    // chart or the table leaves the results of the last good run in place, ready to be registered
    // from.
    py::object search_result = run_search(self, editor, model, space);
    py::object search_value = search_result.attr("value");
    py::object options = parallel_chart(self, search_value, space);
    Table table = result_rows(search_result, self.attr("metric_select").attr("v_model"));
    global("vistrel_plot")(options);
    // Kept together with new_search_result, whose list of parameters the register icon reads; the
    // rows put into the table below must come from this same run.
    self.attr("search_result") = search_result;
    self.attr("new_search_result") = search_value;
    item(self.attr("switch_dict"), "tune")["latest_result"] =
        global("ValidationResult")("key"_a = "tune", "data"_a = self.attr("ds").attr("name"),
                                   "model"_a = model.attr("name"), "options"_a = options);
    // There is a candidate to register now, so the name can be edited.
    editor.attr("new_model_name").attr("disabled") = false;
    py::object widget = self.attr("result_table");
    widget.attr("items") = table.items;
    widget.attr("headers") = table.headers;
    widget.attr("sort_metric") = table.sort_metric;
    widget.attr("sort_asc") = table.ascending;
    editor.attr("model_train_progress").attr("hide")();
    self.attr("register_card").attr("show")();
}

// Wraps one click: progress bar on, output directed to the result area, and each error shown there
// as an alert. A successful run hides the bar itself, in tune_click.
void tune_model(py::handle self, py::handle editor) {
    py::object progress = editor.attr("model_train_progress");
    progress.attr("show")();
    qv::with_context(editor.attr("tune_out"), [&]() -> py::object {
        try {
            // Runs inside the output context, so it empties the result area, removing the last
            // chart and any alert before new ones are drawn.
            global("clear_output")();
            tune_click(self, editor);
        } catch (Refusal& r) {
            global("display")(alert(r.message, r.class_));
            progress.attr("hide")();
        } catch (py::error_already_set& e) {
            // KeyboardInterrupt and SystemExit do not derive from Exception and are passed on, so
            // stopping the kernel is not swallowed as an alert.
            if (!e.matches(PyExc_Exception)) throw;
            global("display")(alert(py::str(view_ops::error_text(e)), "mx-4 my-2"));
            progress.attr("hide")();
        }
        return py::none();
    });
}

// ---- registration ----

bool has_white_space(py::handle name) {
    for (py::handle ch : py::str(name))
        if (qv::truthy(ch.attr("isspace")())) return true;
    return false;
}

// Rebuilds the chosen candidate as a fresh model, trains it and then registers it. Registration
// comes last, so a failed training never reaches the workspace.
void register_steps(py::handle self, py::handle editor, py::handle data, py::handle name) {
    // The index saved by result_rows, not the row's place on screen, so sorting the table does not
    // change which candidate is meant. It is converted because it comes back from the browser.
    py::object index = builtin("int")(item(data, "index"));
    py::object params = item(item(self.attr("new_search_result"), "params"), index);
    // clone gives an unfitted copy with the same settings, so the panel's model is not altered and
    // further rows can be registered after this one.
    py::object model = qv::import_from("sklearn.base", "clone")(self.attr("model"));
    qv::call_kw(model.attr("set_params"), py::dict(params));
    py::object zoo = self.attr("model_zoo");
    // With replace, registering a second candidate under the same name takes the place of the
    // first in the zoo.
    zoo.attr("add_model")(model, "name"_a = name, "replace"_a = true);
    qv::with_context(editor.attr("mute_train"), [&]() -> py::object { return zoo.attr("train")(name); });
    editor.attr("model_train_progress").attr("hide")();
    self.attr("experiment").attr("register_model")(name, "modelzoo"_a = zoo);
    // Opens the "Model Registered" notice that show_panel created.
    self.attr("snackbar").attr("v_model") = true;
}

// Handles a click on a row's register icon. The icons are disabled while it runs, so a second
// click cannot start another training meanwhile, and enabled again after success or a reported
// error.
void register_model(py::handle self, py::handle editor, py::handle data) {
    py::object table = self.attr("result_table"), progress = editor.attr("model_train_progress");
    table.attr("disable_btn") = true;
    progress.attr("show")();
    py::object name = editor.attr("new_model_name").attr("v_model");
    // Adds the alert to the result area without clearing it, so the chart of the last run stays
    // visible above the message.
    auto report = [&](py::handle message) {
        qv::with_context(editor.attr("tune_out"), [&]() -> py::object {
            global("display")(alert(message, "my-0"));
            return py::none();
        });
    };
    try {
        if (has_white_space(name)) {
            progress.attr("hide")();
            report(py::str("There can not be space in model name"));
        } else {
            register_steps(self, editor, data, name);
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        progress.attr("hide")();
        report(py::str(view_ops::error_text(e)));
    }
    table.attr("disable_btn") = false;
}

// ---- showing and the drawer's handlers ----

void connect_data(py::handle self, py::handle data) {
    py::object name = self.attr("get_registered_data_name")(data);
    // A choice without a registered name loads nothing, and the steps below then work with the
    // data set already in place.
    if (!name.is_none()) self.attr("load_experiment_data")("name"_a = name);
    self.attr("model_zoo") = view_ops::workspace_zoo(global("ModelZoo"), self);
    self.attr("model") = py::none();
    py::object task_type = self.attr("ds").attr("task_type");
    self.attr("model_obj") = class_name_for(self.attr("model_type"), task_type);
    py::object metrics = task_metrics(task_type);
    py::object select = self.attr("metric_select");
    // Metrics are reset only when the list really differs, that is when the task type has changed.
    // Going from one regression set to another keeps the user's choice.
    if (!equals(builtin("list")(select.attr("items")), metrics)) {
        select.attr("items") = metrics;
        select.attr("v_model") = one(item(metrics, 0));
    }
    self.attr("initialize_panel")();
}

// Switches the family on the same data, so zoo and metrics are left alone. The displayed name is
// stored as well, because the next editor derives its "-Tuned" name from it. Dropping the model
// leaves it to the next "Tune" to create one of the new class.
void change_model_type(py::handle self, py::handle data) {
    self.attr("model") = py::none();
    self.attr("model_type") = family_of(self, data);
    self.attr("model_obj") = class_name_for(self.attr("model_type"), self.attr("ds").attr("task_type"));
    self.attr("model_name") = data;
    self.attr("initialize_panel")();
}

// Assembles the drawer and the panel, then attaches the drawer's handlers. They come last, so
// nothing set up before them can trigger a reload of data or a change of family.
py::object show_panel(py::handle self_handle) {
    py::object self = py::reinterpret_borrow<py::object>(self_handle);
    py::object container = v("Container")(
        "class_"_a = "mb-0", "align"_a = "center",
        "children"_a = list_of({self.attr("method_select"), self.attr("metric_select"), self.attr("grid_select")}));
    py::object drawer = self.attr("navigator")(
        "title"_a = "Model Tuning", "select_list"_a = list_of({self.attr("dataset_select"), self.attr("model_type_select")}),
        "custom_widgets"_a = one(container));
    self.attr("panel_template")(drawer);
    self.attr("initialize_panel")();
    self.attr("snackbar") = global("custom_snackbar")("text"_a = "Model Registered");
    py::object first = item(self.attr("whole_panel").attr("children"), 0);
    // The children are converted to a list before the snackbar is added, since a widget hands them
    // out as a tuple and Python does not join a tuple and a list.
    first.attr("children") = builtin("list")(first.attr("children")) + one(self.attr("snackbar"));
    self.attr("dataset_select").attr("on_event")("change", partial(global("_connect_data"), self));
    self.attr("model_type_select").attr("on_event")("change", partial(global("_change_model_type"), self));
    return self.attr("whole_panel");
}

// Publishes the class. Only the methods that Python code or the base class can call by name are
// listed; the rest of the logic stays in free functions.
void define_panel(qv::Module& m) {
    py::object base = qv::import_from("quorvel.dashboard.panels.base", "BasePanel");
    qv::ClassBuilder c = m.cls("ModelTunePanel", py::make_tuple(base), "Panel for tuning and registering models");
    c.method("__init__", "self, experiment, data_select_disable=False, param_dict=None",
             [](qv::Args& a) { construct(a); });
    c.method("_tune_panel", "self", [](qv::Args& a) { tune_panel(a.self()); },
             "Builds the Training tab anew: the empty editor of tuned and fixed rows, the Tune button, the model "
             "name field, the result area and the hidden Tuning Leaderboard card.");
    c.method("_get_search_space", "self, min_, max_, grid_=5, method='Grid', integer=False, transform='Linear'",
             [](qv::Args& a) { return search_space(a); },
             "The candidate values of one numeric row: grid_ values from min_ to max_ spaced on the Linear, "
             "Logarithmic or Exponential scale (integers when integer is true; [min_] when grid_ is 1; 10000 "
             "values under 'Random' when grid_ is None). A row it cannot convert raises ValueError with the "
             "row's fault.");
    c.method("show_panel", "self", [](qv::Args& a) { return show_panel(a.self()); }, "Get whole model panel");
    c.build(m);
}

// The event handlers as module functions. The leading parameters are the ones bound with partial,
// and ipyvuetify supplies widget, event and data by position, so the order in each signature must
// match both.
void define_handlers(qv::Module& m) {
    m.def("_add_one_line", "panel, editor, widget, event, data",
          [](qv::Args& a) { add_tuned_row(a["panel"], a["editor"]); }, "'ADD' of the tuned rows: adds a row.");
    m.def("_related_wid", "panel, available, row, widget, event, data",
          [](qv::Args& a) { change_tuned_row(a["panel"], a["available"], a["row"], a["widget"], a["data"]); },
          "A tuned row's parameter changed: fresh value widgets for it.");
    m.def("_remove_tuned_row", "area, row, widget, event, data", [](qv::Args& a) { remove_row(a["area"], a["row"]); },
          "A tuned row's remove button.");
    m.def("_add_one_line2", "panel, editor, widget, event, data",
          [](qv::Args& a) { add_fixed_row(a["panel"], a["editor"]); }, "'ADD' of the fixed rows: adds a row.");
    m.def("_related_wid2", "panel, row, widget, event, data",
          [](qv::Args& a) { change_fixed_row(a["panel"], a["row"], a["widget"], a["data"]); },
          "A fixed row's parameter changed: a fresh value widget for it.");
    m.def("_remove_fixed_row", "area, row, widget, event, data", [](qv::Args& a) { remove_row(a["area"], a["row"]); },
          "A fixed row's remove button.");
    m.def("_iter_show", "panel, widget, event, data",
          [](qv::Args& a) {
              // Two separate tests, so a value that is neither method leaves the field as it is.
              py::object field = a["panel"].attr("grid_select");
              if (equals(a["data"], "Grid")) field.attr("hide")();
              if (equals(a["data"], "Random")) field.attr("show")();
          },
          "The search method changed: 'Search Iterations' shows under 'Random' only.");
    m.def("_tune_model", "panel, editor, widget, event, data",
          [](qv::Args& a) { tune_model(a["panel"], a["editor"]); }, "'Tune': one search over the editor's rows.");
    // Takes only data after the bound arguments: the result table's click callback passes the row
    // alone, unlike the widget events above.
    m.def("_register_model", "panel, editor, data",
          [](qv::Args& a) { register_model(a["panel"], a["editor"], a["data"]); },
          "A result row's register icon: trains that candidate and registers it under the typed name.");
    m.def("_connect_data", "panel, widget, event, data", [](qv::Args& a) { connect_data(a["panel"], a["data"]); },
          "The data-set selector's change handler.");
    m.def("_change_model_type", "panel, widget, event, data",
          [](qv::Args& a) { change_model_type(a["panel"], a["data"]); }, "The model-family selector's change handler.");
}

}  // namespace

QV_MODULE(self_module.name) {
    m.doc("The model tuning panel: search-space editor, grid or random search, ranking and registration.");
    // Binds the names that the lookups in this file expect, such as v and widgets, before the
    // handlers and the class are defined.
    m.set("v", py::reinterpret_borrow<py::object>(qv::import("ipyvuetify")));
    m.set("widgets", py::reinterpret_borrow<py::object>(qv::import("ipywidgets")));
    m.bind_from("IPython.display", "display");
    m.bind_from("IPython.display", "clear_output");
    for (const char* name : {"MODEL_DICT", "MODEL_PARAM_DICT", "MODEL_NAME_DICT", "MODEL_NAME_GENERAL"})
        m.bind_from("quorvel.dashboard.panels.config", name);
    for (const char* name : {"get_param_widget", "custom_snackbar", "get_param_tune_widget"})
        m.bind_from("quorvel.dashboard.panels.component", name);
    m.bind_from("quorvel.dashboard.custom_widgets", "QuorvelRegisterDataTable");
    // Bound under a second name: LocalModelZoo is what connect_data finds as ModelZoo.
    m.bind_from("quorvel.models.local_model_zoo", "LocalModelZoo", "ModelZoo");
    m.bind_from("quorvel.utils.constants", "REGRESSION_METRICS");
    m.bind_from("quorvel.utils.constants", "CLASSIFICATION_METRICS");
    m.bind_from("quorvel.utils.results", "ValidationResult");
    m.bind_from("vistrel.render.utils", "vistrel_plot");
    define_handlers(m);
    define_panel(m);
}

}  // namespace quorvel::dashboard::panels::model_tune_panel
