// The panels' shared widget builders: the settings widget of one parameter
// and the search-space editor of one tunable parameter, the dismissible
// notice, the registration dialog, the variable-type dialog, the drawer's
// widget container and the logo.
//
// The registration dialog's positions are a contract with the panel base:
// its card is the dialog's first child, the column the card's last child and
// the notice the column's last child, and panels pass the dialog first to
// custom_widgets_container.
#include "prelude.hpp"
#include "quorvel/dashboard/panels/view_ops.hpp"

#include <string>

namespace quorvel::dashboard::panels::component {

// Builds the small widgets and dialogs that panels place in their drawers and settings areas. A
// parameter's type and info decide which input it gets, with number bounds read through one
// checked lookup. The dialogs are assembled from the inside out, and their buttons call module
// functions with the needed widget or callback bound in front of the event arguments. Open and
// closed states are held in v_model: the registration notice's v_model is observed so that its
// closing also closes the dialog. Callbacks are checked when a dialog is built, not when it is
// used.
constexpr qv::ThisModule self_module{"quorvel.dashboard.panels.component"};

namespace {

using qv::equals;
using qv::truthy;

// Names looked up through this must exist on the module: they are either set in the QV_MODULE
// block at the end, such as widgets and QuorvelNumberField, or defined as functions, such as
// _close_notice.
constexpr view_ops::Global global{self_module};
constexpr view_ops::Component v{self_module};
py::object builtin(const char* name) { return qv::import("builtins").attr(name); }

// Returns a fresh list at each call, so callers may append further children to it, as
// register_popup does with its button and card contents.
py::list one(py::handle item) {
    py::list out;
    out.append(item);
    return out;
}
py::object icon_of(const char* name) { return v("Icon")("children"_a = one(py::str(name))); }

// info[key] for a number widget, turning a missing key or an info that is
// not a mapping into an error that names the call and what info must hold.
py::object bound(py::handle info, const char* key, const char* where) {
    try {
        return qv::item(info, key);
    } catch (py::error_already_set& e) {
        // A mapping without the key stays a KeyError, while an info that cannot be indexed by
        // text, such as None or a list, becomes a TypeError. Other exceptions pass through
        // unchanged.
        bool missing = e.matches(PyExc_KeyError);
        if (!missing && !e.matches(PyExc_TypeError) && !e.matches(PyExc_IndexError)) throw;
        std::string message = std::string(where) +
                              ": a number parameter's info must be a mapping with 'step', 'min' and 'max' (info is " +
                              std::string(py::repr(info)) + "); pass such a mapping, or a list of choices.";
        qv::raise_from(e, missing ? PyExc_KeyError : PyExc_TypeError, message);
    }
}

// The settings every parameter widget shares.
py::dict common_settings(py::handle label, py::handle class_, py::handle hide_details) {
    py::dict kw("class_"_a = class_, "hide_details"_a = hide_details, "outlined"_a = true, "dense"_a = true);
    // The library's number field holds its label as text; no caption is the empty text there.
    if (!label.is_none()) kw["label"] = label;
    return kw;
}

// The order of the tests decides the widget. A list of choices wins over the type, so a float
// parameter with a list gets a Select and needs no bounds. A tuple does not count as a list: with
// a number type and initial_wid false it reaches bound and raises TypeError.
py::object param_widget(qv::Args& a) {
    py::object default_ = a["default"], type = a["type"], info = a["info"];
    py::dict kw = common_settings(a["label"], a["class_"], a["hide_details"]);
    kw["v_model"] = default_;
    bool choices = py::isinstance<py::list>(info);
    if (choices && equals(type, builtin("list"))) {
        kw["multiple"] = true;
        kw["items"] = info;
        return qv::call_kw(v("Select"), kw);
    }
    if (choices) {
        kw["required"] = true;
        kw["items"] = info;
        return qv::call_kw(v("Select"), kw);
    }
    if (equals(type, builtin("str"))) return qv::call_kw(v("TextField"), kw);
    kw["type"] = "number";
    // This must come before the bounds are read, because the info of an initial widget need not
    // hold step, min or max.
    if (truthy(a["initial_wid"])) return qv::call_kw(v("TextField"), kw);
    kw["step"] = bound(info, "step", "get_param_widget");
    kw["min"] = bound(info, "min", "get_param_widget");
    kw["max"] = bound(info, "max", "get_param_widget");
    return qv::call_kw(global("QuorvelNumberField"), kw);
}

// Makes a new dict per call, so each widget can add its own label, value and items without
// changing those of another.
py::dict tune_settings() { return py::dict("outlined"_a = true, "dense"_a = true, "hide_details"_a = true); }

// A bound of the search range as a number field: its value the text form of info[key].
py::object range_field(const char* label, py::handle info, const char* key) {
    py::dict kw = tune_settings();
    kw["label"] = label;
    // The field's value is text while its step is passed as found: an info of min 0.1 and step 0.1
    // gives the value "0.1" and the step 0.1.
    kw["v_model"] = py::str(bound(info, key, "get_param_tune_widget"));
    kw["type"] = "number";
    kw["step"] = bound(info, "step", "get_param_tune_widget");
    return qv::call_kw(global("QuorvelNumberField"), kw);
}

py::object param_tune_widget(qv::Args& a) {
    py::object value = a["param_value"], type = a["param_type"], info = a["param_widget_info"];
    if (equals(type, builtin("str"))) {
        py::dict kw = tune_settings();
        kw["items"] = info;
        // The chip select holds a list of chosen entries, so the single default is wrapped: a
        // default of "a" starts as ["a"].
        kw["v_model"] = one(value);
        kw["required"] = true;
        return qv::call_kw(global("QuorvelChipSelect"), kw);
    }
    if (equals(type, builtin("list")))
        qv::raise(PyExc_ValueError, "Not supported param type (get_param_tune_widget: param_type is list); a search "
                                    "space is built for text, integer and real parameters only.");
    // Both bounds also read info's step, so a missing step, min or max raises here before the
    // remaining widgets are made.
    py::object minimum = range_field("Min", info, "min");
    py::object maximum = range_field("Max", info, "max");
    py::dict scaling_kw = tune_settings();
    scaling_kw["label"] = "Scaling";
    py::list scalings;
    for (const char* s : {"Linear", "Logarithmic", "Exponential"}) scalings.append(py::str(s));
    scaling_kw["items"] = scalings;
    scaling_kw["v_model"] = "Linear";
    scaling_kw["required"] = true;
    py::object scaling = qv::call_kw(v("Select"), scaling_kw);
    py::dict grid_kw = tune_settings();
    grid_kw["label"] = "n_grid";
    grid_kw["v_model"] = "5";
    grid_kw["type"] = "number";
    grid_kw["step"] = 1;
    py::object grid = qv::call_kw(global("QuorvelNumberField"), grid_kw);
    py::list group;
    // The list order is what callers receive: scaling, minimum, maximum, grid. The loop walks
    // borrowed pointers, which stay valid because the four local objects outlive it; append takes
    // its own reference.
    for (py::handle w : {scaling.ptr(), minimum.ptr(), maximum.ptr(), grid.ptr()}) group.append(w);
    return group;
}

// The close button of a notice; its click hides `notice`.
py::object close_button(py::handle notice) {
    py::object button = v("Btn")("color"_a = "white", "icon"_a = true, "children"_a = one(icon_of("mdi-window-close")));
    // The notice is bound as the first argument and the click supplies widget, event and data
    // after it, which is the parameter order of _close_notice.
    button.attr("on_event")("click", view_ops::partial(global("_close_notice"), notice));
    return button;
}

// Must be called after the notice exists, since the button refers to it. The children are copied,
// extended and assigned back because the front end is updated by an assignment to the trait, not
// by an append to the list in place.
void add_close_button(py::handle notice) {
    py::object children = builtin("list")(notice.attr("children"));
    children.attr("append")(close_button(notice));
    notice.attr("children") = children;
}

py::object snackbar(qv::Args& a) {
    // Starts closed; the caller shows it by setting v_model to true.
    py::object notice = v("Snackbar")("v_model"_a = false, "absolute"_a = a["absolute"], "left"_a = a["left"],
                                      "bottom"_a = a["bottom"], "color"_a = a["color"], "top"_a = a["top"],
                                      "timeout"_a = 4000, "children"_a = one(a["text"]));
    add_close_button(notice);
    return notice;
}

// The activator slot of a dialog: an icon button showing `icon_name`.
py::list activator(const char* icon_name) {
    // The "x" in "x.on" is the slot variable named in the dict below. The two must match, or the
    // button's click would not open the dialog.
    py::object button = v("Btn")("v_on"_a = "x.on", "color"_a = "info", "dark"_a = true, "icon"_a = true,
                                 "children"_a = one(icon_of(icon_name)));
    return one(py::dict("name"_a = "activator", "variable"_a = "x", "children"_a = button));
}

py::object dialog_title(const char* text) {
    return v("CardTitle")("class_"_a = "headline gray lighten-2", "primary_title"_a = true, "children"_a = one(py::str(text)));
}

// Called while a dialog is being built, so a wrong callback fails in the panel code that passed it
// instead of at a later click.
void require_callable(py::handle func, const char* where, const char* arg) {
    if (!PyCallable_Check(func.ptr()))
        qv::raise(PyExc_TypeError, std::string(where) + ": " + arg + " must be callable; got " + qv::type_name(func) +
                                       " " + std::string(py::repr(func)) + ".");
}

// The registration dialog's click: the reason of a failed registration is
// shown in the dialog (an error alert before the notice, which stays the
// column's last child), since an error leaving a widget's click handler
// reaches the front end's log only. The alert of an earlier failure goes
// first.
void register_clicked(py::handle register_func, py::handle column) {
    // Without a column there is no place for an alert, so the exception goes on to the caller.
    if (column.is_none()) {
        register_func();
        return;
    }
    py::list kept;
    for (py::handle child : column.attr("children"))
        if (!py::isinstance(child, v("Alert"))) kept.append(child);
    // Assigned before register_func runs, so the alert of an earlier failure is gone even if this
    // attempt succeeds.
    column.attr("children") = kept;
    try {
        register_func();
    } catch (py::error_already_set& e) {
        // KeyboardInterrupt and SystemExit do not derive from Exception and are passed on rather
        // than shown as a failed registration.
        if (!e.matches(PyExc_Exception)) throw;
        py::object alert = v("Alert")("type"_a = "error", "dense"_a = true, "class_"_a = "mt-3",
                                      "children"_a = one(py::str("The registration failed: ") + py::str(e.value())));
        py::list shown;
        // Copies everything but the last child. With field, button and notice in kept, indices 0
        // and 1 are copied, giving field, button, alert, notice. The column must hold at least one
        // child that is not an alert, or there is no last child to put back.
        for (py::ssize_t i = 0; i + 1 < static_cast<py::ssize_t>(py::len(kept)); ++i) shown.append(kept[i]);
        shown.append(alert);
        shown.append(kept[py::len(kept) - 1]);
        column.attr("children") = shown;
    }
}

py::object register_popup(qv::Args& a) {
    py::object experiment = a["experiment"], register_func = a["register_func"];
    require_callable(register_func, "register_btn_popup", "register_func (called without arguments by 'Register')");
    // The experiment is shown for information only: the field is disabled, and register_func is
    // called without its value.
    py::object field = v("Combobox")("label"_a = "Experiment", "v_model"_a = experiment, "items"_a = one(experiment),
                                     "required"_a = true, "dense"_a = true, "outlined"_a = true,
                                     "hide_details"_a = true, "disabled"_a = true);
    py::list button_children = one(icon_of("mdi-file-edit-outline"));
    button_children.append(py::str("Register"));
    py::object register_button = v("Btn")("class_"_a = "mt-4 py-2", "style_"_a = "font-color: white",
                                          "color"_a = "primary", "children"_a = button_children);
    // Nothing in this function opens the notice. Code outside reaches it by its position and sets
    // v_model, so it has to stay last in the column.
    py::object notice = v("Snackbar")("v_model"_a = false, "absolute"_a = false, "color"_a = "info",
                                      "children"_a = one(py::str("TestSuite Registered")));
    add_close_button(notice);
    py::list column_children;
    for (py::handle w : {field.ptr(), register_button.ptr(), notice.ptr()}) column_children.append(w);
    py::object column = v("Col")("style_"_a = "display: grid", "children"_a = column_children);
    // The column is bound along with the callback so that a failed click can put its alert into
    // this dialog.
    register_button.attr("on_event")("click", view_ops::partial(global("_register_test"), register_func, column));
    py::list card_children = one(dialog_title("testsuite Registry"));
    card_children.append(column);
    py::object card = v("Card")("children"_a = card_children);
    py::object dialog = v("Dialog")("width"_a = "400px", "v_model"_a = false,
                                    "v_slots"_a = activator("mdi-file-edit-outline"), "children"_a = one(card));
    // The notice opens once a registration has succeeded; when it closes
    // (its time-out, or its close button) the dialog closes with it.
    notice.attr("observe")(view_ops::partial(global("_close_with_notice"), dialog), "names"_a = "v_model");
    return dialog;
}

py::object centred_box(py::list children) {
    py::object layout = global("widgets").attr("Layout")("justify_content"_a = "center");
    return global("widgets").attr("HBox")("children"_a = children, "layout"_a = layout);
}

// Names and choices sit in two separate vertical boxes. The fixed height of 70px in both keeps
// each feature's name level with its radio buttons.
py::object feature_card(py::handle child) {
    return v("Card")("outlined"_a = true, "style_"_a = "height:70px; overflow-y:hidden", "children"_a = one(child));
}

// The type must be "categorical" or "numerical" to preselect a button; the label "Numeric" carries
// the value "numerical". The feature name is put on the group because the change handler receives
// the group and can tell from it which feature was changed.
py::object type_radio(py::handle name, py::handle type, py::handle handler) {
    py::list radios;
    radios.append(v("Radio")("label"_a = "Categorical", "value"_a = "categorical", "style_"_a = "width:150px; margin:0px"));
    radios.append(v("Radio")("label"_a = "Numeric", "value"_a = "numerical"));
    py::object group = v("RadioGroup")("style_"_a = "width:300px", "children"_a = radios);
    group.attr("v_model") = type;
    group.attr("name") = name;
    group.attr("on_event")("change", handler);
    return group;
}

// The settings area: one row per feature, names ascending, each keeping its own type.
py::object type_settings(py::handle ds, py::handle handler) {
    // With no data loaded the dialog gets an empty box, so it can still be built and opened.
    if (ds.attr("data").is_none()) return centred_box(py::list());
    py::list names = builtin("list")(ds.attr("all_feature_names"));
    py::list types = builtin("list")(ds.attr("all_feature_types"));
    if (py::len(names) != py::len(types))
        qv::raise(PyExc_ValueError, "type_change_radio: ds.all_feature_names has " + std::to_string(py::len(names)) +
                                        " entries but ds.all_feature_types has " + std::to_string(py::len(types)) +
                                        "; the two lists must be parallel.");
    // Sorts positions rather than names, so each type stays with its feature. Names b, a with
    // types numerical, categorical give the order 1, 0, and the rows read a categorical, then b
    // numerical. Equal names keep their original order, as the sort is stable.
    py::list order = builtin("sorted")(builtin("range")(py::len(names)), "key"_a = names.attr("__getitem__"));
    py::list name_cards, choice_cards;
    for (py::handle i : order) {
        py::object name = names[i], type = types[i];
        name_cards.append(feature_card(v("CardTitle")("children"_a = one(name))));
        choice_cards.append(feature_card(type_radio(name, type, handler)));
    }
    py::list columns;
    columns.append(global("widgets").attr("VBox")("children"_a = name_cards));
    columns.append(global("widgets").attr("VBox")("children"_a = choice_cards));
    return centred_box(columns);
}

py::object type_dialog(qv::Args& a) {
    require_callable(a["type_change_func"], "type_change_radio",
                     "type_change_func (called with the radio group, 'change' and the chosen type)");
    py::list card_children = one(dialog_title("Variable Type Settings"));
    // The rows are read from ds once, at this call; a dialog for another data set has to be built
    // anew.
    card_children.append(type_settings(a["ds"], a["type_change_func"]));
    py::object card = v("Card")("children"_a = card_children);
    return v("Dialog")("width"_a = "800px", "v_model"_a = false, "v_slots"_a = activator("mdi-cogs"),
                       "children"_a = one(card));
}

py::object widgets_container(qv::Args& a) {
    py::object widgets = a["widgets"];
    if (!py::isinstance<py::list>(widgets) && !py::isinstance<py::tuple>(widgets))
        qv::raise(PyExc_TypeError, "custom_widgets_container: widgets must be a list of widgets (widgets is " +
                                       qv::type_name(widgets) + "); wrap a single widget in a list.");
    // Copying into a list accepts a tuple as well and keeps the row's children separate from the
    // caller's own list.
    py::object row = v("Row")("children"_a = builtin("list")(widgets));
    return v("Col")("style_"_a = "display: grid", "children"_a = one(row));
}

py::object icons() {
    py::object path = global("os").attr("path");
    py::object folder = path.attr("dirname")(global("__file__"));
    // The path starts from this module's folder, not the working directory: a module in
    // dashboard/panels gives dashboard/images/logo.jpg once normpath has removed the "..". The
    // image is read at this call, so a missing file raises here.
    py::object logo = path.attr("normpath")(path.attr("join")(folder, "../images/logo.jpg"));
    py::dict out;
    out["logo"] = global("widgets").attr("Image").attr("from_file")(logo, "width"_a = "30px");
    return out;
}

void define_parameter_widgets(qv::Module& m) {
    m.def("get_param_widget",
          "default, type, info, label=None, initial_wid=False, class_='', hide_details=False",
          [](qv::Args& a) { return param_widget(a); },
          "One settings widget for a parameter, starting at `default` (outlined, dense).\n\n"
          "info a list and type list: a multiple Select; info a list: a required Select; type str: a TextField;\n"
          "initial_wid true: a number TextField without bounds; otherwise a QuorvelNumberField whose step, min\n"
          "and max are info['step'], info['min'] and info['max'].");
    m.def("get_param_tune_widget", "param_value, param_type, param_widget_info",
          [](qv::Args& a) { return param_tune_widget(a); },
          "The search-space editor of a tunable parameter: a QuorvelChipSelect of the choices for a text\n"
          "parameter (the default chosen), or [scaling Select, 'Min' field, 'Max' field, 'n_grid' field] for a\n"
          "number, the range starting at info's bounds. A list parameter raises ValueError.");
}

void define_notices_and_dialogs(qv::Module& m) {
    m.def(
        "_close_notice", "notice, widget=None, event=None, data=None",
        [](qv::Args& a) { a["notice"].attr("v_model") = false; }, "Hides `notice` (its close button's click).");
    m.def(
        "_close_with_notice", "dialog, change",
        [](qv::Args& a) {
            // The observer runs when the notice opens as well as when it closes. A true new value
            // leaves the dialog open so that the notice inside it can be seen.
            if (!truthy(qv::item(a["change"], "new"))) a["dialog"].attr("v_model") = false;
        },
        "Closes `dialog` when its registration notice closes (a traitlets change of the notice's v_model).");
    m.def(
        "_register_test", "register_func, column=None, widget=None, event=None, data=None",
        [](qv::Args& a) { register_clicked(a["register_func"], a["column"]); },
        "Calls register_func() (the 'Register' button's click). With the dialog's `column`, a registration that\n"
        "fails shows its reason in an error alert above the notice, and the next click takes the alert away.");
    m.def("custom_snackbar", "text, color='info', absolute=False, left=True, bottom=True, top=False",
          [](qv::Args& a) { return snackbar(a); },
          "A closed notice showing `text` with a close button; it hides itself 4000 ms after being shown.");
    m.def("register_btn_popup", "experiment, register_func", [](qv::Args& a) { return register_popup(a); },
          "The registration dialog: an icon button opens it; it shows the workspace name `experiment`, a\n"
          "'Register' button calling register_func() and the notice 'TestSuite Registered' (closed). The\n"
          "dialog closes when the notice, opened by a registration that succeeded, closes again.");
    m.def("type_change_radio", "ds, type_change_func", [](qv::Args& a) { return type_dialog(a); },
          "The 'Variable Type Settings' dialog: per feature of `ds`, names ascending, a choice between\n"
          "'Categorical' and 'Numeric' whose change calls type_change_func(group, 'change', value).");
    m.def("custom_widgets_container", "widgets", [](qv::Args& a) { return widgets_container(a); },
          "A Col (style 'display: grid') holding one Row of `widgets`, in order.");
    m.def(
        "load_icons", "", [](qv::Args&) { return icons(); },
        "{'logo': Image of the dashboard's logo, 30px wide}, read from the package's images folder.");
}

}  // namespace

QV_MODULE(self_module.name) {
    m.doc("Shared widget builders of the dashboard panels.");
    m.set("os", py::reinterpret_borrow<py::object>(qv::import("os")));
    m.set("v", py::reinterpret_borrow<py::object>(qv::import("ipyvuetify")));
    m.set("widgets", py::reinterpret_borrow<py::object>(qv::import("ipywidgets")));
    m.bind_from("quorvel.dashboard.custom_widgets", "QuorvelNumberField");
    m.bind_from("quorvel.dashboard.custom_widgets", "QuorvelChipSelect");
    define_parameter_widgets(m);
    define_notices_and_dialogs(m);
}

}  // namespace quorvel::dashboard::panels::component
