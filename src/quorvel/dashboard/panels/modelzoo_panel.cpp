// ModelZooPanel: trains models of the catalogued families on one split data
// set of the workspace, lists them best first, registers them and deletes
// registered ones. Its one tab ("Training") holds, in this order: the
// parameter card (the family's form), the name row (name field and Train),
// the progress row, the trained-models card, the registered-models card and
// an empty closing row. A family change finds the form's Row by that
// position: main area, output container, parameter card, its second child.
//
// The form is read back by position: field i belongs to the i-th key of the
// family's catalogue entry, and the monotone lists are the entry's last two.
//
// Handlers hold the process's work lock (they load the data sets and
// models chart call-backs use). A failing Train or register click shows its
// error as an alert in the drawer, hides the bar or enables the buttons
// again, and still raises.
#include "prelude.hpp"
#include "quorvel/dashboard/panels/registered_ops.hpp"
#include "quorvel/dashboard/panels/view_ops.hpp"

#include <string>
#include <vector>

namespace quorvel::dashboard::panels::modelzoo_panel {

constexpr qv::ThisModule self_module{"quorvel.dashboard.panels.modelzoo_panel"};

namespace {

using qv::contains;
using qv::equals;
using qv::item;
using view_ops::builtin;
using view_ops::locked;
using view_ops::one;

// The names asked of global in this file are those the module body at the end binds, so a new name
// used here needs a binding there as well.
constexpr view_ops::Global global{self_module};
constexpr view_ops::Component v{self_module};
using view_ops::repr_text;

py::list list_of(std::initializer_list<py::object> items) {
    py::list out;
    for (const auto& i : items) out.append(i);
    return out;
}

bool one_of(py::handle name, std::initializer_list<const char*> names) {
    for (const char* n : names)
        if (equals(name, n)) return true;
    return false;
}

// ---- families ----

py::object class_name_for(py::handle family, py::handle task_type) {
    // The class follows from both the family and the task type, so it has to be worked out again
    // whenever either changes; connect_data and change_model_type both do so.
    return view_ops::family_class(global("MODEL_NAME_DICT"), family, task_type);
}
using view_ops::family_of;

// ---- construction ----

void construct(qv::Args& a) {
    py::object self = a.self();
    view_ops::open_zoo_panel(a, global);
    self.attr("model_type_select") =
        v("Select")("class_"_a = "my-2", "required"_a = true, "dense"_a = true, "outlined"_a = true,
                    "hide_details"_a = true, "label"_a = "Model Type",
                    "items"_a = builtin("list")(global("MODEL_NAME_GENERAL").attr("values")()), "v_model"_a = "XGBoost");
    py::object info = self.attr("experiment").attr("get_dataset_info")();
    // These three lines build on each other: the family comes from the selector's text, the class
    // from that family and the data set's task type, and the display name from the family again.
    // The selector must therefore exist before them.
    self.attr("model_type") = family_of(self, self.attr("model_type_select").attr("v_model"));
    self.attr("model_obj") = class_name_for(self.attr("model_type"), item(info, "task_type"));
    self.attr("model_name") = item(global("MODEL_NAME_GENERAL"), self.attr("model_type"));
    view_ops::one_training_tab(self, a["param_dict"], "train", "_train_panel");
    view_ops::model_catalogue(global, self, item(info, "feature_names"));
    // The name field starts with the family's display name. The user may type over it, but
    // change_model_type puts the new family's name back in.
    self.attr("name_wid") = v("TextField")("label"_a = "Model Name", "class_"_a = "ml-3 mr-3",
                                           "v_model"_a = self.attr("model_name"), "required"_a = true,
                                           "hide_details"_a = true, "dense"_a = true, "outlined"_a = true);
    // The registered table is made here and not in train_panel, which only places it in a card.
    // refresh_registered later refills this same object, so the delete handler wired below is
    // attached once.
    self.attr("leaderboard_out") = global("QuorvelRegisteredTable")("style_"_a = "width: 100%", "desserts"_a = py::list(),
                                                                   "headers"_a = py::list());
    self.attr("leaderboard_out").attr("on_click")(self.attr("delete_model"));
    // Maps a typed name to the last "_vN" number given to it; unique_name reads and updates it.
    self.attr("repeated_model_dict") = py::dict();
}

// ---- the parameter form ----

// The monotone lists of every class offer the loaded data set's features
// (as the workspace reports them: none for an empty workspace).
void refresh_monotone_choices(py::handle self) {
    py::object names =
        builtin("list")(item(self.attr("experiment").attr("get_dataset_info")(), "feature_names"));
    py::object catalogue = self.attr("model_param_dict");
    for (py::handle cls : builtin("list")(catalogue)) {
        py::object entry = item(catalogue, cls);
        // Each key gets its own copy of the feature list, so a change made to one list's choices
        // can't show up in the other or in another class. Classes without these keys are skipped.
        for (const char* key : {"mono_increasing_list", "mono_decreasing_list"})
            if (contains(entry, key)) item(entry, key)["info"] = builtin("list")(names);
    }
}

using view_ops::catalogue_entry;

// Builds one field per catalogue entry and replaces initial_params as a whole. The returned
// columns wrap the very same field objects, so what the user enters is what render_params reads
// later. A caller must therefore put these columns on screen, or the form shown and the fields
// read will differ.
py::list update_model_params(py::handle self) {
    refresh_monotone_choices(self);
    py::object entry = catalogue_entry(self);
    py::list fields, columns;
    for (py::handle key : builtin("list")(entry)) {
        py::object spec = item(entry, key);
        py::object field = global("get_param_widget")("label"_a = item(spec, "label"), "default"_a = item(spec, "default"),
                                                      "type"_a = item(spec, "type"), "info"_a = item(spec, "info"),
                                                      "hide_details"_a = true, "class_"_a = "my-2");
        fields.append(field);
        // The grid is twelve units wide, so a width of 4 puts three fields side by side, and 12
        // gives each its own line on the narrowest screens.
        columns.append(v("Col")("class_"_a = "d-flex py-0", "cols"_a = "12", "sm"_a = "4", "children"_a = one(field)));
    }
    self.attr("initial_params") = fields;
    return columns;
}

// The field's value as the declared type; a whole number must be one
// (2.5 is refused, not cut to 2).
py::object convert(py::handle value, py::handle type, py::handle key, py::handle label) {
    py::object converted;
    try {
        // Python's int(2.5) would quietly give 2, so a float with a fraction is turned away before
        // the conversion. A float such as 3.0 passes and becomes 3, while the text "2.5" is
        // refused by int itself.
        if (equals(type, builtin("int")) && py::isinstance<py::float_>(value) &&
            !qv::truthy(value.attr("is_integer")()))
            qv::raise(PyExc_ValueError, "not a whole number");
        converted = type(value);
    } catch (py::error_already_set& e) {
        // Only the two errors a failed conversion normally gives are reworded for the user;
        // anything else goes on unchanged.
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        std::string kind = equals(type, builtin("int")) ? "a whole number" : "a value of type " + std::string(py::str(type.attr("__name__")));
        std::string field = std::string(py::str(key));
        // The message names the field as the form shows it, with the parameter's key in brackets.
        // With label "Depth" and key "max_depth" it begins "Depth (max_depth) must be a whole
        // number"; when both are the same, the key stands alone.
        if (!equals(label, key)) field = std::string(py::str(label)) + " (" + field + ")";
        qv::raise_from(e, PyExc_ValueError,
                       field + " must be " + kind + " (it is " + repr_text(value) +
                           "); enter one in the Model Parameters form.");
    }
    return converted;
}

// For these classes render_params folds the list-typed parameters into one monotone_constraints
// argument. For other classes a list parameter is passed on under its own key.
const std::vector<const char*> kMonotoneClasses = {"QvXGBRegressor",  "QvXGBClassifier", "QvLGBMRegressor",
                                                            "QvLGBMClassifier", "QvMoERegressor",  "QvMoEClassifier"};

// Turns the two monotone lists into one sign per feature, in the order of the data set's
// feature_names. With features a, b, c, increasing [a] and decreasing [c], the result is (1, 0,
// -1). A feature found in both lists counts as increasing, because that list is looked up first.
py::tuple monotone_constraints(py::handle self, py::handle fields) {
    long n = static_cast<long>(py::len(fields));
    // The lists are taken from the end of the form at n - 2 and n - 1. With fewer than two fields
    // the first of these would be negative and would not point at a monotone list.
    if (n < 2) qv::raise(PyExc_ValueError, "The form of " + repr_text(self.attr("model_obj")) + " lacks its monotone lists.");
    py::object increasing = builtin("list")(item(fields, n - 2).attr("v_model"));
    py::object decreasing = builtin("list")(item(fields, n - 1).attr("v_model"));
    py::list signs;
    for (py::handle name : self.attr("ds").attr("feature_names"))
        signs.append(py::int_(contains(increasing, name) ? 1 : (contains(decreasing, name) ? -1 : 0)));
    return builtin("tuple")(signs);
}

// Pairs the catalogue's keys with the form's fields by position and converts each value to its
// declared type. The result goes straight to the class as keyword arguments in train_steps, so
// each key added here must be one the class accepts.
py::dict render_params(py::handle self) {
    py::dict changed;
    py::object cls = self.attr("model_obj");
    py::object entry = catalogue_entry(self);
    py::object keys = builtin("list")(qv::import("copy").attr("deepcopy")(entry));
    py::object fields = self.attr("initial_params");
    // Since pairing is by position, a differing count would hand values to the wrong parameters or
    // run past the end, so it is refused before anything is read.
    if (py::len(fields) != py::len(keys))
        qv::raise(PyExc_ValueError, "The form holds " + std::to_string(py::len(fields)) + " fields but " + repr_text(cls) +
                                        " has " + std::to_string(py::len(keys)) +
                                        " parameters; rebuild the form (_update_model_params) after a family change.");
    py::object ds = self.attr("ds");
    // These classes also take the feature names and types, which have no field in the form and
    // come from the loaded data set.
    if (one_of(cls, {"QvElasticNet", "QvLogisticRegression", "QvGAMINetRegressor", "QvGAMINetClassifier"})) {
        changed["feature_names"] = ds.attr("feature_names");
        changed["feature_types"] = ds.attr("feature_types");
    }
    bool monotone = false;
    for (const char* name : kMonotoneClasses) monotone = monotone || equals(cls, name);
    long i = 0;
    for (py::handle key : keys) {
        py::object spec = item(entry, key);
        py::object type = item(spec, "type");
        // The index moves on for every key, whichever branch follows. Advancing it inside only
        // some branches would shift all later values onto the wrong parameters.
        py::object value = item(fields, i++).attr("v_model");
        // For a monotone class the tuple is built from the whole form and not from this one field,
        // so each list key writes the same result under the same name. Elsewhere an unset list
        // becomes an empty one.
        if (equals(type, builtin("list"))) {
            if (monotone)
                changed["monotone_constraints"] = monotone_constraints(self, fields);
            else
                changed[key] = builtin("list")(value.is_none() ? py::list() : value);
        } else if (equals(value, "None")) {
            // The text "None" in a field means Python's None. It is tested before the conversion
            // because, for example, int("None") would fail.
            changed[key] = py::none();
        } else {
            changed[key] = convert(value, type, key, item(spec, "label"));
        }
    }
    // These settings keep the two libraries from printing while they train. They are set after the
    // loop, so they win over a form field of the same name.
    if (equals(self.attr("model_type"), "catboost")) changed["silent"] = true;
    if (equals(self.attr("model_type"), "lgbm")) changed["verbose"] = -1;
    return changed;
}

// ---- parameter tables ----

py::dict trained_model_params(py::handle self) {
    // Goes through a snapshot of the zoo's model names and keeps one parameter record per name.
    // fill_trained_table hands the result to the trained table as item_to_edit.
    py::dict map;
    py::object zoo = self.attr("model_zoo");
    for (py::handle name : builtin("list")(zoo.attr("models")))
        map[name] = registered_ops::parameter_record(self, zoo.attr("get_model")(name));
    return map;
}

// ---- the Training tab ----

py::object title(const char* text) {
    return v("Html")("tag"_a = "div", "class_"_a = "text-subtitle1", "style_"_a = "font-size: 20px",
                     "children"_a = one(py::str(text)));
}

py::object card(const char* class_, const char* heading, py::handle row_children) {
    // The Row has to stay the card's second child, after the heading: shown_form_row fetches it by
    // index 1 when the family changes.
    py::object row = v("Row")("align"_a = "center", "children"_a = builtin("list")(row_children));
    return v("Card")("class_"_a = class_, "children"_a = list_of({title(heading), row}));
}

// The rows of a frame as lists of plain values, in column order.
py::list cell_rows(py::handle frame) {
    // Cells carry no column names, so the headers given to a table must follow the same order as
    // the frame's columns. An empty frame gives an empty list, which train_panel and delete_model
    // take as the sign to hide the registered card.
    py::list rows;
    for (py::handle record : frame.attr("values").attr("tolist")()) {
        py::list row;
        for (py::handle x : record) row.append(view_ops::plain(x));
        rows.append(row);
    }
    return rows;
}

void refresh_registered(py::handle self) {
    py::object frame = self.attr("_get_registered_leaderboard")();
    py::object table = self.attr("leaderboard_out");
    // Rounding is for display and works on a new frame; 0.123456 is shown as 0.1235, while text
    // columns stay as they are.
    table.attr("desserts") = cell_rows(frame.attr("round")(4));
    table.attr("headers") = builtin("list")(frame.attr("columns"));
    table.attr("item_to_edit") = self.attr("_get_registered_model_params")();
}

void train_panel(py::handle self_handle) {
    py::object self = py::reinterpret_borrow<py::object>(self_handle);
    py::object record = item(self.attr("switch_dict"), "train");
    // A filled output_area means the tab is already built. Building again would replace the
    // widgets the handlers reach through self, and with them the entered values and the trained
    // table.
    if (py::len(item(record, "output_area")) > 0) return;
    py::object progress = v("ProgressLinear")("indeterminate"_a = true, "style_"_a = "width: 80%; margin: 20px");
    progress.attr("hide")();
    py::object train_btn = v("Btn")("color"_a = "primary", "class_"_a = "my-6 ml-3 mr-3", "style_"_a = "width: 100%",
                                    "children"_a = one(py::str("Train")));
    // This call also sets initial_params, so the fields read back on Train are the ones placed in
    // the parameter card below.
    py::list columns = update_model_params(self);
    py::object table_out =
        global("QuorvelRegisterTable")("style_"_a = "width: 100%", "headers"_a = py::list(), "desserts"_a = py::list());
    table_out.attr("on_click")(self.attr("register_model"));
    py::object parameter_card = card("my-1 px-4 pt-4", "Model Parameters", columns);
    py::object trained_card = card("my-2 px-4 pt-4", "Trained Model Leaderboard", one(table_out));
    py::object register_card = card("mb-2 px-4 pt-4 mt-4", "Registered Model Leaderboard", one(self.attr("leaderboard_out")));
    // The handlers find these widgets through self: train_steps uses the bar, the trained card and
    // its table, while register_model and delete_model use the registered card.
    self.attr("register_card") = register_card;
    self.attr("table_out") = table_out;
    self.attr("trained_card") = trained_card;
    self.attr("model_train_progress") = progress;
    auto name_col = [](py::handle w) {
        return v("Col")("class_"_a = "d-flex pt-2 pb-0", "cols"_a = "12", "sm"_a = "3", "children"_a = one(w));
    };
    py::object name_row =
        v("Row")("align"_a = "center", "children"_a = list_of({name_col(self.attr("name_wid")), name_col(train_btn)}));
    // The parameter card must come first, because shown_form_row compares the first element shown
    // in the main area with the first element of this list.
    py::list content = list_of({parameter_card, name_row, v("Row")("align"_a = "center", "children"_a = one(progress)),
                                trained_card, register_card, v("Row")("align"_a = "center", "children"_a = py::list())});
    // Stays hidden until train_steps has trained a model and filled the table.
    trained_card.attr("hide")();
    refresh_registered(self);
    if (py::len(self.attr("leaderboard_out").attr("desserts")) == 0)
        register_card.attr("hide")();
    else
        register_card.attr("show")();
    train_btn.attr("on_event")("click", self.attr("train_model"));
    // Stored last, so if a step above raises, output_area stays empty and the next call builds the
    // tab from the start.
    record["output_area"] = content;
}

// The drawer's second-to-last element, where notices and alerts go.
py::object drawer_slot(py::handle self) {
    py::object drawer = item(self.attr("whole_panel").attr("children"), 0);
    py::object children = drawer.attr("children");
    // Index -2 counts from the end: of three children the middle one is taken. A drawer with fewer
    // than two children serves as the slot itself.
    return py::len(children) >= 2 ? item(children, -2) : drawer;
}

void add_to_drawer(py::handle self, py::handle widget) {
    py::object slot = drawer_slot(self);
    // A new list is assigned instead of appending in place, because the widget notices an
    // assignment to children but not a change inside the old list.
    slot.attr("children") = builtin("list")(slot.attr("children")) + one(widget);
}

bool is_error_alert(py::handle widget) {
    return qv::type_name(widget) == "Alert" && equals(widget.attr("type"), "error");
}

// An error alert goes before the earlier ones, so the newest shows first.
void drawer_alert(py::handle self, py::handle text) {
    py::object alert = v("Alert")("class_"_a = "my-0", "type"_a = "error", "dense"_a = true, "dismissible"_a = true,
                                  "children"_a = one(text));
    py::object slot = drawer_slot(self);
    py::list children = builtin("list")(slot.attr("children"));
    // The position starts at the end and moves to the first error alert if there is one. A slot
    // holding [snackbar] becomes [snackbar, first], and the next error makes it [snackbar, second,
    // first], so other notices keep their place.
    std::size_t at = py::len(children);
    for (std::size_t i = 0; i < py::len(children); ++i)
        if (is_error_alert(children[i])) {
            at = i;
            break;
        }
    children.attr("insert")(at, alert);
    slot.attr("children") = children;
}

// A step that succeeds clears the error alerts of the earlier ones.
void clear_drawer_alerts(py::handle self) {
    py::object slot = drawer_slot(self);
    py::list kept;
    for (py::handle w : slot.attr("children"))
        if (!is_error_alert(w)) kept.append(w);
    // The children are assigned only when an alert was dropped, which spares the browser an update
    // after a step that had nothing to clear.
    if (py::len(kept) != py::len(slot.attr("children"))) slot.attr("children") = kept;
}

bool has_white_space(py::handle name) {
    for (py::handle ch : py::str(name))
        if (qv::truthy(ch.attr("isspace")())) return true;
    return false;
}

// The typed name, or when the zoo holds it, the name with the first free
// "_vN" counting up from the last one given to it.
py::object unique_name(py::handle self, py::handle typed) {
    // With "XGBoost" already in the zoo, the first repeat becomes "XGBoost_v2" and the next
    // "XGBoost_v3". If someone typed "XGBoost_v2" by hand, the loop steps over it. The number is
    // noted before training starts, so a run that fails still uses it up.
    py::object taken = self.attr("model_zoo").attr("list_model_names")();
    if (!contains(taken, typed)) return py::reinterpret_borrow<py::object>(typed);
    py::object counts = self.attr("repeated_model_dict");
    long n = contains(counts, typed) ? item(counts, typed).cast<long>() + 1 : 2;
    std::string base = py::str(typed);
    while (contains(taken, py::str(base + "_v" + std::to_string(n)))) ++n;
    counts[typed] = py::int_(n);
    return py::str(base + "_v" + std::to_string(n));
}

// Describes one leaderboard table. Headers are matched to columns by position, so both lists need
// the same length and order. The rounded names and the sort column must be among the columns,
// since they are looked up in the frame after the others are dropped.
struct Layout {
    std::vector<const char*> columns, rounded, headers;
    const char* sort;
    bool ascending;
};

const Layout kRegression{{"index", "start_time", "Duration", "train MSE", "test MSE", "train MAE", "test MAE"},
                         {"Duration", "train MSE", "test MSE", "train MAE", "test MAE"},
                         {"Model", "Start Time", "Duration", "train MSE", "test MSE", "train MAE", "test MAE"},
                         "test MSE",
                         true};
const Layout kClassification{{"index", "start_time", "Duration", "train AUC", "test AUC", "train ACC", "test ACC"},
                             {"Duration", "train AUC", "test AUC", "train ACC", "test ACC"},
                             {"Model", "Start Time", "Duration", "train AUC", "test AUC", "train ACC", "test ACC"},
                             "test AUC",
                             false};

py::list texts(const std::vector<const char*>& items) {
    py::list out;
    for (const char* s : items) out.append(py::str(s));
    return out;
}

void fill_trained_table(py::handle self) {
    py::object board = self.attr("model_zoo").attr("leaderboard")();
    py::object frame = board.attr("copy")();
    // The row lists drop the frame's index, so it is copied into a first column. That cell is
    // shown under "Model" and is the name register_model receives when a row is clicked. The
    // insert works on a copy, which leaves the zoo's own board as it was.
    frame.attr("insert")(0, "index", board.attr("index").attr("to_numpy")());
    py::object columns = frame.attr("columns");
    // The task is read from the board's columns: a test MSE means regression, otherwise a test AUC
    // means classification.
    const Layout* layout = contains(columns, "test MSE") ? &kRegression
                           : contains(columns, "test AUC") ? &kClassification
                                                           : nullptr;
    if (layout == nullptr)
        qv::raise(PyExc_ValueError, "The zoo's leaderboard has neither 'test MSE' nor 'test AUC' (its columns are " +
                                        repr_text(builtin("list")(columns)) + ").");
    py::object kept = frame[texts(layout->columns)].attr("copy")();
    // Rounding comes before sorting, so 0.12341 and 0.12344 both count as 0.1234, and the stable
    // sort then leaves them in the board's order.
    for (const char* c : layout->rounded) kept[py::str(c)] = kept[py::str(c)].attr("astype")(builtin("float")).attr("round")(4);
    kept = kept.attr("sort_values")(layout->sort, "ascending"_a = layout->ascending, "kind"_a = "stable");
    py::object table = self.attr("table_out");
    table.attr("desserts") = cell_rows(kept);
    table.attr("headers") = texts(layout->headers);
    table.attr("item_to_edit") = self.attr("_get_trained_model_params")();
}

void train_steps(py::handle self) {
    // The form is read and the model built before the zoo is touched, so a bad parameter value
    // raises without leaving an entry behind.
    py::dict params = self.attr("_render_params")();
    py::object model = qv::call_kw(item(global("MODEL_DICT"), self.attr("model_obj")), params);
    self.attr("model") = model;
    py::object progress = self.attr("model_train_progress");
    py::object typed = self.attr("name_wid").attr("v_model");
    // A name with white space is refused by an alert and a plain return, not an exception. The bar
    // has to be hidden here because train_model hides it only when something raises.
    if (has_white_space(typed)) {
        drawer_alert(self, py::str("There can not be space in model name"));
        progress.attr("hide")();
        return;
    }
    py::object name = unique_name(self, typed);
    py::object zoo = self.attr("model_zoo");
    zoo.attr("add_model")(model, "name"_a = name);
    try {
        zoo.attr("train")(name);
    } catch (py::error_already_set&) {
        // A model that failed to train leaves the zoo: its name stays free.
        zoo.attr("models").attr("pop")(name, py::none());
        zoo.attr("run_logs").attr("pop")(name, py::none());
        throw;
    }
    progress.attr("hide")();
    fill_trained_table(self);
    self.attr("trained_card").attr("show")();
    clear_drawer_alerts(self);
}

void train_model(py::handle self) {
    py::object progress = self.attr("model_train_progress");
    progress.attr("show")();
    try {
        train_steps(self);
    } catch (py::error_already_set& e) {
        progress.attr("hide")();
        // Interrupts such as KeyboardInterrupt don't derive from Exception, so they are passed on
        // without an alert; the bar is hidden for them too.
        if (e.matches(PyExc_Exception)) drawer_alert(self, py::str(view_ops::error_text(e)));
        throw;
    }
}

py::object row_name(py::handle data, const char* where) {
    // A bare string is refused as well: its first item would be a single letter, which would then
    // be used as the model name.
    if (!(py::isinstance<py::list>(data) || py::isinstance<py::tuple>(data)) || py::len(data) == 0)
        qv::raise(PyExc_ValueError, std::string(where) + ": data must be the clicked row as a non-empty list of its "
                                                         "cells, the model name first (data is " + repr_text(data) + ").");
    return item(data, 0);
}

void register_model(py::handle self, py::handle data) {
    py::object table = self.attr("table_out");
    // Clicks are blocked while the registration runs, so a second click can't start another. Both
    // the failing and the normal way out must switch them on again, or the table would stay dead.
    table.attr("disable_click") = true;
    try {
        py::object name = row_name(data, "register_model");
        self.attr("register_card").attr("show")();
        self.attr("experiment").attr("register_model")("name"_a = name, "modelzoo"_a = self.attr("model_zoo"));
        refresh_registered(self);
        self.attr("snackbar").attr("v_model") = true;
        clear_drawer_alerts(self);
    } catch (py::error_already_set& e) {
        table.attr("disable_click") = false;
        if (e.matches(PyExc_Exception)) drawer_alert(self, py::str(view_ops::error_text(e)));
        throw;
    }
    table.attr("disable_click") = false;
}

// ---- the drawer's handlers ----

void connect_data(py::handle self, py::handle data) {
    py::object name = self.attr("get_registered_data_name")(data);
    // When the selection gives no registered name, the loaded data stays. The lines below still
    // run, so the panel gets a new zoo either way.
    if (!name.is_none()) self.attr("load_experiment_data")("name"_a = name);
    self.attr("model_zoo") = view_ops::workspace_zoo(global("ModelZoo"), self);
    self.attr("model") = py::none();
    // The family stays, but the new data may have another task type, so the class is chosen again
    // before the panel is rebuilt with its form.
    self.attr("model_obj") = class_name_for(self.attr("model_type"), self.attr("ds").attr("task_type"));
    self.attr("initialize_panel")();
}

// The Row of the parameter card the main area shows; None while the main
// area shows something else (the loading alert).
py::object shown_form_row(py::handle self) {
    py::object content = item(item(self.attr("switch_dict"), "train"), "output_area");
    if (py::len(content) == 0) return py::none();
    py::object main = item(self.attr("whole_panel").attr("children"), 1);
    py::object container = item(main.attr("children"), 0);
    py::object shown = container.attr("children");
    // The test is for the same object, not an equal one: only when the first element shown is this
    // tab's own parameter card does its second child hold the form.
    if (py::len(shown) == 0 || !item(shown, 0).is(item(content, 0))) return py::none();
    return item(item(shown, 0).attr("children"), 1);
}

void change_model_type(py::handle self, py::handle data) {
    self.attr("model") = py::none();
    self.attr("model_type") = family_of(self, data);
    // The task as the workspace reports it, which an empty workspace answers
    // too (a data set holding no data has no task type).
    py::object task = item(self.attr("experiment").attr("get_dataset_info")(), "task_type");
    // The class must be set before update_model_params runs, since the form is built for the class
    // then chosen.
    self.attr("model_obj") = class_name_for(self.attr("model_type"), task);
    self.attr("model_name") = item(global("MODEL_NAME_GENERAL"), self.attr("model_type"));
    py::list columns = update_model_params(self);
    py::object row = shown_form_row(self);
    // Only the Row's children are swapped, so the trained table, the registered table and the rest
    // of the tab stay as they are.
    if (!row.is_none()) row.attr("children") = columns;
    self.attr("name_wid").attr("v_model") = self.attr("model_name");
}

void delete_model(py::handle self, py::handle data) {
    py::object name = row_name(data, "delete_model");
    self.attr("experiment").attr("delete_model")("name"_a = name, "dataset"_a = self.attr("ds").attr("name"));
    refresh_registered(self);
    // register_card is first set when the Training tab is built, while this handler is wired in
    // the constructor, hence the check that it exists.
    if (py::len(self.attr("leaderboard_out").attr("desserts")) == 0 && py::hasattr(self, "register_card"))
        self.attr("register_card").attr("hide")();
}

py::object show_panel(py::handle self) {
    py::object drawer = self.attr("navigator")(
        "title"_a = "Model Training", "select_list"_a = list_of({self.attr("dataset_select"), self.attr("model_type_select")}));
    self.attr("panel_template")(drawer);
    // The lock is taken here only for building the panel, because the handlers wired below take it
    // themselves on each event.
    locked([&] { self.attr("initialize_panel")(); });
    self.attr("snackbar") = global("custom_snackbar")("text"_a = "Model Registered");
    // The slot is looked up through whole_panel, so this can come only after the template has set
    // up the panel.
    add_to_drawer(self, self.attr("snackbar"));
    self.attr("dataset_select").attr("on_event")("change", self.attr("connect_data"));
    self.attr("model_type_select").attr("on_event")("change", self.attr("change_model_type"));
    return self.attr("whole_panel");
}

void define_handlers(qv::ClassBuilder& c) {
    // Widget events call their handler with widget, event and data, whereas the two table handlers
    // get just the clicked row; the signatures differ for that reason. Each handler runs its whole
    // body under the lock.
    c.method("connect_data", "self, widget=None, event=None, data=None",
             [](qv::Args& a) { locked([&] { connect_data(a.self(), a["data"]); }); },
             "The data-set selector's change: loads the chosen set, starts a new zoo and rebuilds the tab.");
    c.method("change_model_type", "self, widget=None, event=None, data=None",
             [](qv::Args& a) { locked([&] { change_model_type(a.self(), a["data"]); }); },
             "The family selector's change: the family's class, a fresh form and its name in the name field.");
    c.method("delete_model", "self, data", [](qv::Args& a) { locked([&] { delete_model(a.self(), a["data"]); }); },
             "A registered row's delete button: removes the model of the loaded data set and refreshes the table.");
    c.method("train_model", "self, widget=None, event=None, data=None",
             [](qv::Args& a) { locked([&] { train_model(a.self()); }); },
             "Train: builds the form's model, adds it to the zoo under a free name, trains it and lists the zoo.");
    c.method("register_model", "self, data", [](qv::Args& a) { locked([&] { register_model(a.self(), a["data"]); }); },
             "A trained row's register button: registers that model in the workspace and refreshes the "
             "registered table.");
}

void define_panel(qv::Module& m) {
    py::object base = qv::import_from("quorvel.dashboard.panels.base", "BasePanel");
    qv::ClassBuilder c = m.cls("ModelZooPanel", py::make_tuple(base), "Panel for training and registering models");
    c.method("__init__", "self, experiment, data_select_disable=False, param_dict=None",
             [](qv::Args& a) { construct(a); });
    // The functions above call several of these methods by name through self, such as
    // _render_params and _get_registered_leaderboard, so a renamed method must be changed there
    // too. Going through self also lets a Python subclass override them.
    c.method("_train_panel", "self", [](qv::Args& a) { train_panel(a.self()); },
             "Builds the Training tab unless it is built: form, name and Train, bar, trained and registered cards.");
    c.method("_update_model_params", "self", [](qv::Args& a) { return update_model_params(a.self()); },
             "The form columns of the chosen class's parameters (fields kept in initial_params, in catalogue order).");
    c.method("_render_params", "self", [](qv::Args& a) { return render_params(a.self()); },
             "The form read back as the class's keyword arguments; a value its type cannot take raises ValueError.");
    c.method("_get_leaderboard", "self, model_list",
             [](qv::Args& a) { return registered_ops::leaderboard(a.self(), a["model_list"], global("TestSuite")); },
             "The models of model_list compared on 'train' and 'test' (MSE, MAE, AUC, ACC as the task has them), "
             "by test MSE ascending or test AUC descending.");
    c.method("_get_registered_leaderboard", "self",
             [](qv::Args& a) { return registered_ops::registered_leaderboard(a.self()); },
             "The leaderboard of the zoo's models registered on the loaded data set; an empty frame without one.");
    c.method("_get_trained_model_params", "self", [](qv::Args& a) { return trained_model_params(a.self()); },
             "{zoo model name: {'desserts': [[parameter, value text], ...], 'headers': ['Parameter', 'Value']}}.");
    c.method("_get_registered_model_params", "self",
             [](qv::Args& a) { return registered_ops::registered_model_params(a.self()); },
             "The parameter records of the zoo's registered models: a ranked one's from the version ranked, any "
             "other's from its latest.");
    define_handlers(c);
    c.method("show_panel", "self", [](qv::Args& a) { return show_panel(a.self()); }, "Get whole model panel");
    c.build(m);
}

}  // namespace

QV_MODULE(self_module.name) {
    m.doc("The model zoo panel: parameter forms, training, the trained and registered leaderboards.");
    m.set("v", py::reinterpret_borrow<py::object>(qv::import("ipyvuetify")));
    m.set("pd", py::reinterpret_borrow<py::object>(qv::import("pandas")));
    for (const char* name : {"MODEL_DICT", "MODEL_PARAM_DICT", "MODEL_NAME_DICT", "MODEL_NAME_GENERAL"})
        m.bind_from("quorvel.dashboard.panels.config", name);
    for (const char* name : {"get_param_widget", "custom_snackbar"}) m.bind_from("quorvel.dashboard.panels.component", name);
    for (const char* name : {"QuorvelRegisterTable", "QuorvelRegisteredTable"})
        m.bind_from("quorvel.dashboard.custom_widgets", name);
    // The zoo and the test suite are bound under shorter names, and those are the ones
    // connect_data and _get_leaderboard ask for.
    m.bind_from("quorvel.models.local_model_zoo", "LocalModelZoo", "ModelZoo");
    m.bind_from("quorvel.testsuite.local_testsuite", "LocalTestSuite", "TestSuite");
    define_panel(m);
}

}  // namespace quorvel::dashboard::panels::modelzoo_panel
