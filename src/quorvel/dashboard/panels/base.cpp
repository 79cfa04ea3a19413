// BasePanel: the body every dashboard panel shares. A drawer (logo, data
// selectors, tab list, the selected tab's settings generated from the
// panel's parameter catalogue, the panel's extra widgets) beside an output
// area that shows the selected tab behind a running indicator; selectors of
// the experiment's registered data sets and models; dismissible alerts for
// missing inputs; sizing of cards and charts to the browser screen; and the
// registration of each tab's latest result in the experiment's test suite.
//
// The widget tree has fixed positions that the operations address: the
// drawer is child 0 of `whole_panel`, the output container child 0 of its
// child 1, the settings container the drawer child at `param_loc` (7 with a
// tab list, 5 without), and the registration notice sits at a fixed path
// through the drawer's last entry.
//
// A tab switch that fails puts back what the output container showed before
// and re-raises, so no error leaves the running indicator up for good. A
// settings change that fails (a value that cannot be read, or one the tab's
// update refuses) shows its error in an alert in place of the tab's output
// and goes no further: the panel is where the user sees it.
#include "prelude.hpp"
#include "quorvel/dashboard/panels/view_ops.hpp"

#include <cctype>
#include <cmath>
#include <string>
#include <vector>

namespace quorvel::dashboard::panels::base {

// Builds a Python class whose whole state lives in attributes of the Python object, so the
// functions below are free functions that take `self` and meet only through those attributes. The
// constructor completes `param_dict`; the selectors and `switch_dict` must then exist before
// `navigator` builds the drawer list, and `panel_template` wraps that list into `whole_panel`.
// `initialize_panel` comes after both, because it runs the tabs and writes into the output
// container. A later settings change travels from a widget handler to `update_panel`, into the
// parameter record's "output", and through the tab record's `update_func` back to the container.
constexpr qv::ThisModule self_module{"quorvel.dashboard.panels.base"};

namespace {

using qv::contains;
using qv::equals;
using qv::item;
using qv::truthy;

// Names are looked up by their text in this module, so a name used here must be bound by
// `bind_imports` or `define_handlers`; a misspelt one shows only when the line runs.
constexpr view_ops::Global global{self_module};
constexpr view_ops::Component v{self_module};
py::object builtin(const char* name) { return qv::import("builtins").attr(name); }
std::string text(py::handle o) { return py::str(o); }
using view_ops::repr_text;

// Makes a new list on each call, so a caller may append to the result without touching another
// widget's children.
py::list one(py::handle x) {
    py::list out;
    out.append(x);
    return out;
}
// Copies the keys in the mapping's own order. For `switch_dict` the position in this list is the
// tab index, so reordering that dict renumbers the tabs; the copy also lets a loop change the
// mapping while it walks the keys.
py::list keys_of(py::handle mapping) { return builtin("list")(mapping); }
// Tells the hosted notebook by a module already loaded in the process and imports nothing itself.
bool in_hosted_notebook() { return contains(global("sys").attr("modules"), "google.colab"); }

// ---- the widget tree ----

py::object drawer_children(py::handle self) {
    // Relies on the drawer being the first child that `panel_template` puts into `whole_panel`.
    // Before that call `whole_panel` is None and this lookup fails.
    return item(self.attr("whole_panel").attr("children"), 0).attr("children");
}
py::object output_container(py::handle self) {
    py::object main_area = item(self.attr("whole_panel").attr("children"), 1);
    return item(main_area.attr("children"), 0);
}
void show_in_output(py::handle self, py::handle children) {
    // Assigns a new list instead of changing the old one in place, because the widget library
    // sends an update to the browser when the attribute is assigned.
    output_container(self).attr("children") = builtin("list")(children);
}

py::object error_alert(py::handle message) {
    return v("Alert")("children"_a = one(message), "type"_a = "error", "dense"_a = true, "dismissible"_a = true);
}

// ---- settings parameters ----

py::object switch_dict(py::handle self, const char* where) {
    // The constructor leaves this attribute at None, so the check turns a panel that skipped its
    // tab table into a message naming the operation, instead of an error about None further on.
    py::object tabs = self.attr("switch_dict");
    if (tabs.is_none())
        qv::raise(PyExc_TypeError, std::string(where) +
                                       ": switch_dict is None; a panel sets its tab table switch_dict (tab key to "
                                       "tab record) after the base constructor and before showing itself.");
    return tabs;
}

py::object render_param(py::handle value, py::handle type) {
    // Lists are handled first and come back as tuples, so a stored setting cannot be changed in
    // place: [1, 2] becomes (1, 2).
    if (equals(type, builtin("list"))) return builtin("tuple")(builtin("list")(value));
    // Both texts mean "no value" whatever type is declared, so they must be caught before the
    // conversion; int("None") would otherwise fail and str("None") would pass on a plain text.
    if (py::isinstance<py::str>(value) && (equals(value, "All Features") || equals(value, "None"))) return py::none();
    try {
        return type(value);
    } catch (py::error_already_set& e) {
        // Only the two errors a conversion normally gives are reworded, each keeping its class:
        // int("abc") stays a ValueError and int(None) a TypeError. Anything else goes on
        // unchanged.
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        qv::raise_from(e, e.matches(PyExc_ValueError) ? PyExc_ValueError : PyExc_TypeError,
                       "render_param: the value " + repr_text(value) + " cannot be read as " +
                           text(py::getattr(type, "__name__", py::str(repr_text(type)))) +
                           " (param_type); enter a value of that type.");
    }
}

// spec[key], a missing key naming the tab and parameter.
py::object spec_entry(py::handle spec, const char* key, py::handle tab, py::handle param) {
    if (!contains(spec, key))
        qv::raise(PyExc_KeyError, "param_dict[" + repr_text(tab) + "][" + repr_text(param) + "] has no " + repr_text(py::str(key)) +
                                      "; a parameter record holds 'default', 'type' and 'info' (and "
                                      "optionally 'label', 'control', 'hide', 'disabled').");
    return item(spec, key);
}

// Walks each tab's records and fills in what the other methods read: "output", the current
// converted value, and "label". It must run again when a panel replaces `param_dict`, since
// `get_param_widgets` and the error messages need "label" to be present.
void sort_out_param(py::handle self) {
    py::dict labels;
    self.attr("label_match") = labels;
    py::object catalogue = self.attr("param_dict");
    for (py::handle tab : keys_of(catalogue)) {
        py::object params = item(catalogue, tab);
        for (py::handle key : keys_of(params)) {
            py::object spec = item(params, key);
            // The value is derived from "default" each time, so a second run puts every setting
            // back to its default: a record with default "3" and type int has output 3 again,
            // whatever the user had entered.
            spec["output"] = render_param(spec_entry(spec, "default", tab, key), spec_entry(spec, "type", tab, key));
            if (!contains(spec, "label")) spec["label"] = key;
            // The map goes from label to key across all tabs, so when two tabs use the same label
            // the later one wins. The change handlers therefore carry the key itself and do not
            // use this map.
            labels[item(spec, "label")] = key;
        }
    }
}

py::object tab_widgets(py::handle self, py::handle tab_key) {
    py::object all = self.attr("param_widgets_dict");
    if (!contains(all, tab_key))
        qv::raise(PyExc_KeyError, "param_widgets_dict has no tab " + repr_text(tab_key) +
                                      "; every key of param_dict must be a tab key of switch_dict, and the "
                                      "navigator must have run.");
    return item(all, tab_key);
}

// Creates new widgets for one tab and stores them under their parameter keys, replacing earlier
// ones. They start from "default", not from the current "output", and have no change handler until
// `add_param_widgets_event` runs.
void get_param_widgets(py::handle self, py::handle tab_key) {
    py::object params = item(self.attr("param_dict"), tab_key);
    py::object widgets = tab_widgets(self, tab_key);
    for (py::handle key : keys_of(params)) {
        py::object spec = item(params, key);
        py::object widget = global("get_param_widget")(
            "label"_a = spec_entry(spec, "label", tab_key, key), "default"_a = spec_entry(spec, "default", tab_key, key),
            "type"_a = spec_entry(spec, "type", tab_key, key), "info"_a = spec_entry(spec, "info", tab_key, key),
            "class_"_a = "mb-3", "hide_details"_a = true);
        // "disabled" and "hide" are optional in a record, so presence is tested before the value.
        // A hidden widget is still stored and still belongs to the tab's widget list.
        if (contains(spec, "disabled") && truthy(item(spec, "disabled"))) widget.attr("disabled") = true;
        if (contains(spec, "hide") && truthy(item(spec, "hide"))) widget.attr("hide")();
        widgets[key] = widget;
    }
}

// Connects each widget of the tab to its handler and drops widgets whose key is no longer
// declared, as happens when a panel replaces the tab's parameters after the widgets were built.
void add_param_widgets_event(py::handle self, py::handle tab_key) {
    py::object params = item(self.attr("param_dict"), tab_key);
    py::object widgets = tab_widgets(self, tab_key);
    py::list stale;
    py::object partial = qv::import("functools").attr("partial");
    for (py::handle key : keys_of(widgets)) {
        if (!contains(params, key)) {
            stale.append(key);
            continue;
        }
        py::object spec = item(params, key);
        // A setting with "control" also switches other widgets on or off, and its handler needs
        // the tab key to find them. The partial fixes the leading arguments; the widget, the event
        // and the new value are supplied when the event fires.
        py::object handler = contains(spec, "control") ? partial(global("_update_result_control"), self, tab_key, key)
                                                       : partial(global("_update_result"), self, key);
        item(widgets, key).attr("on_event")("change", handler);
    }
    // The undeclared widgets are removed after the loop, and before `refresh_setting_widgets`
    // takes its list, so they do not reach the drawer.
    for (py::handle key : stale) widgets.attr("pop")(key);
}

// The order matters: build the widgets, attach handlers and drop undeclared ones, then cache the
// remaining list. A list cached earlier could still hold the dropped widgets.
void refresh_setting_widgets(py::handle self, py::handle tab) {
    get_param_widgets(self, tab);
    add_param_widgets_event(self, tab);
    py::object record = item(switch_dict(self, "refresh_setting_widgets"), tab);
    record["setting_widgets"] = builtin("list")(tab_widgets(self, tab).attr("values")());
}

void switch_param_widgets(py::handle self, py::handle tab) {
    py::object catalogue = self.attr("param_dict");
    // A tab without settings still needs an entry in `param_dict`, an empty one, once the panel
    // has any parameters at all; a tab missing from it is an error here.
    if (!contains(catalogue, tab))
        qv::raise(PyExc_ValueError, "Unsupported item " + repr_text(tab) + ": it is not a tab key of param_dict (" +
                                        repr_text(keys_of(catalogue)) + ").");
    py::object children = drawer_children(self);
    long loc = self.attr("param_loc").cast<long>();
    // The three settings entries lie next to each other: divider, heading, settings container.
    // With a tab list the drawer holds item, divider, selectors, divider and tab list at 0 to 4,
    // so these are 5, 6 and 7; without one they are 3, 4 and 5.
    py::object divider = item(children, loc - 2), heading = item(children, loc - 1), settings = item(children, loc);
    // A tab without settings hides or empties the three entries but does not remove them. Taking
    // them out would shift what follows and break the positions used on the next switch.
    if (py::len(item(catalogue, tab)) == 0) {
        divider.attr("hide")();
        heading.attr("children") = py::list();
        settings.attr("hide")();
        return;
    }
    divider.attr("show")();
    heading.attr("children") = one(py::str("Settings"));
    py::object record = item(switch_dict(self, "_switch_param_widgets"), tab);
    // The widgets are built on the first visit only and then reused from the tab record, so a
    // value the user entered is still in its field when the tab is opened again.
    // `refresh_setting_widgets` is the way to force new ones.
    if (!contains(record, "setting_widgets")) refresh_setting_widgets(self, tab);
    settings.attr("children") = builtin("list")(item(record, "setting_widgets"));
    settings.attr("show")();
}

// ---- tab switching ----

py::object loading_errors(py::handle self, py::handle model_selected, bool require_protected) {
    py::list alerts;
    // A selector that is None means the panel does not use that input, so an empty list is
    // reported only when the selector was built. The same holds for the models below.
    if (!self.attr("dataset_select").is_none() && py::len(self.attr("dataset_list")) == 0)
        alerts.append(error_alert(self.attr("dataset_error_sign")));
    if (!self.attr("model_select").is_none()) {
        if (py::len(self.attr("model_list")) == 0) alerts.append(error_alert(py::str("No related model is registered")));
        // None means the caller does not ask about a selection; an empty list means it asked and
        // nothing is chosen. Only the second gives an alert.
        if (!model_selected.is_none() && py::len(model_selected) == 0)
            alerts.append(error_alert(py::str("No model is selected")));
    }
    if (require_protected && self.attr("ds").attr("protected_data").is_none())
        alerts.append(error_alert(py::str("No related protected dataset is registered")));
    return alerts;
}
// Calls the method through the Python object, so a panel that overrides `get_loading_error` with
// further checks has them applied to tab switches and settings changes as well.
bool has_loading_errors(py::handle self) { return py::len(self.attr("get_loading_error")()) > 0; }

// Turns a tab index into the key at that position of `switch_dict`. Negative indices are refused,
// although a Python list would take them: with four tabs, 0 to 3 pass and -1 and 4 raise
// IndexError.
py::object tab_key_at(py::handle self, py::handle index, const char* where) {
    py::list keys = keys_of(switch_dict(self, where));
    if (!py::isinstance<py::int_>(index))
        qv::raise(PyExc_TypeError, std::string(where) + ": tab_idx must be a tab index, a whole number (tab_idx is " +
                                       repr_text(index) + ").");
    long long i = index.cast<long long>(), n = static_cast<long long>(py::len(keys));
    if (i < 0 || i >= n)
        qv::raise(PyExc_IndexError, std::string(where) + ": tab_idx " + std::to_string(i) +
                                        " is not a tab of this panel (it has " + std::to_string(n) +
                                        " tabs, indices 0 to " + std::to_string(n - 1) + ").");
    return keys[static_cast<std::size_t>(i)];
}

void show_running(py::handle self, py::handle key) {
    py::object indicator = self.attr("circular_progress");
    // The text is the last child of the indicator because `panel_template` appends it after the
    // circle. It is set before the card goes up, so the card does not appear with the previous
    // tab's name.
    py::object running_text = item(indicator.attr("children"), -1);
    running_text.attr("children") = one(py::str("Running: " + text(key) + "..."));
    show_in_output(self, one(v("Card")("color"_a = "#F4F4F4", "children"_a = one(indicator))));
}

// What a tab shows: the alert of its last failed settings change while it
// has one (show_setting_error), else its output area.
py::object tab_output(py::handle record) {
    // The alert is kept apart from "output_area", so showing it leaves the tab's last output in
    // the record untouched.
    if (contains(record, "setting_error")) return one(item(record, "setting_error"));
    return item(record, "output_area");
}

bool is_running_card(py::handle self, py::handle widget) {
    if (!py::isinstance(widget, v("Card"))) return false;
    py::list children = builtin("list")(widget.attr("children"));
    // Compares by identity with the panel's own indicator, since a tab's output may also be a card
    // with a single child; type and shape alone would take that for the running card.
    return py::len(children) == 1 && py::object(children[0]).is(py::object(self.attr("circular_progress")));
}

// Runs `work` behind the running card. If it fails, the output container
// shows again what it showed before (without a running card left there by
// a silent switch; the error's text in an alert when nothing else is left)
// and the error goes on.
template <class Work>
void behind_running_card(py::handle self, py::handle key, Work&& work) {
    // What is on screen is collected before `show_running` replaces the container's children;
    // afterwards it could no longer be read from there. The list keeps the widgets alive while the
    // running card is up.
    py::list before;
    for (py::handle w : output_container(self).attr("children"))
        if (!is_running_card(self, w)) before.append(w);
    show_running(self, key);
    try {
        work();
    } catch (py::error_already_set& e) {
        // Without this an error during the first run would leave an empty container, because
        // nothing was shown before and the running card was filtered out.
        if (py::len(before) == 0) before.append(error_alert(py::str(e.value())));
        show_in_output(self, before);
        throw;
    }
}

// Runs the tab's `panel_func` on every switch, also for a tab computed earlier. With loading
// errors it does nothing, so the alerts put up by `initialize_panel` stay in place.
void switch_tab(py::handle self, py::object tab_idx, bool silent) {
    if (has_loading_errors(self)) return;
    // An empty dict is taken as "nothing selected" and mapped to tab 0. This has to come before
    // `tab_key_at`, which accepts only whole numbers.
    if (equals(tab_idx, py::dict())) tab_idx = py::int_(0);
    py::object key = tab_key_at(self, tab_idx, "switch_tab_general");
    py::object record = item(self.attr("switch_dict"), key);
    behind_running_card(self, key, [&] {
        item(record, "panel_func")();
        // A silent run ends with the running card still in the container and the drawer unchanged.
        // The caller must follow it with a switch that is not silent, as `initialize_panel` does;
        // `behind_running_card` ignores such a leftover card when it saves the view.
        if (silent) return;
        // With an empty `param_dict` the navigator adds no settings entries, so the positions
        // around `param_loc` would point at other widgets or past the end.
        if (py::len(self.attr("param_dict")) > 0) switch_param_widgets(self, key);
    });
    // The output is looked up only after `panel_func` has finished, so a list that the function
    // put in place of the old "output_area" is the one displayed.
    if (!silent) show_in_output(self, tab_output(record));
}

// Gives the tab list's current value, or 0 for a panel without a tab list or with nothing
// selected. The value is not checked here: `tab_list` starts it as the text "selected", which
// `tab_key_at` refuses until `initialize_panel` has set a number.
py::object selected_tab_index(py::handle self) {
    py::object group = self.attr("selected_item");
    if (group.is_none()) return py::int_(0);
    py::object value = group.attr("v_model");
    if (equals(value, py::dict())) return py::int_(0);
    return value;
}

// A changed setting's value as its declared type; a value that cannot be
// read (a cleared field, letters) names the setting by its label.
py::object setting_value(py::handle spec, py::handle value) {
    py::object type = item(spec, "type");
    try {
        return render_param(value, type);
    } catch (py::error_already_set& e) {
        // Unlike `render_param`, both error classes end as a ValueError that begins with the
        // field's label. `name_refused_setting` recognises the panel's own messages by that
        // beginning.
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        std::string wanted = "a value of type " + text(py::getattr(type, "__name__", type));
        // The general wording names the type; for the two number types it is replaced by words a
        // user knows, so a setting labelled "Depth" of type int asks for "a whole number".
        if (equals(type, builtin("int"))) wanted = "a whole number";
        if (equals(type, builtin("float"))) wanted = "a number";
        qv::raise_from(e, PyExc_ValueError,
                       text(item(spec, "label")) + ": " + repr_text(value) + " is not " + wanted + "; enter " + wanted +
                           " in the settings.");
    }
}

// A number setting's value outside its field's range (the record's info
// "min" and "max", the ends included unless info "exclusive" is true): the
// text that names the field by its label and says what it takes; none for
// a value in range or any other setting.
std::optional<std::string> out_of_range(py::handle spec) {
    // Reads the stored "output", not a value passed in, so the new value must be written to the
    // record before this is called.
    py::object type = item(spec, "type"), info = item(spec, "info"), value = item(spec, "output");
    bool whole = equals(type, builtin("int"));
    if (!whole && !equals(type, builtin("float"))) return std::nullopt;
    if (!py::isinstance<py::dict>(info) || !contains(info, "min") || !contains(info, "max")) return std::nullopt;
    // A setting may hold None, for example after the text "None", and None cannot be compared with
    // the bounds. It counts as in range, and the tab's update decides about it.
    if (!py::isinstance<py::int_>(value) && !py::isinstance<py::float_>(value)) return std::nullopt;
    py::object low = item(info, "min"), high = item(info, "max");
    const bool open = contains(info, "exclusive") && truthy(item(info, "exclusive"));
    // With min 1 and max 10 the ends pass, so 10 is taken and 11 refused. With "exclusive" and the
    // bounds 0 and 1 the ends are refused too, so only values strictly between them pass.
    const bool outside = open ? !qv::greater(value, low) || !qv::less(value, high)
                              : qv::less(value, low) || qv::greater(value, high);
    if (!outside) return std::nullopt;
    std::string range = open ? " above " + repr_text(low) + " and below " + repr_text(high)
                             : " from " + repr_text(low) + " to " + repr_text(high);
    return text(item(spec, "label")) + ": " + repr_text(value) + " is not taken; enter " +
           (whole ? "a whole number" : "a number") + range + " in the settings.";
}

// Whether `said` holds `word` as a whole word (no letter, digit or
// underscore on either side).
bool names_word(const std::string& said, const std::string& word) {
    // An empty search text is found at every position, so without this line an empty key could
    // count as named in any message.
    if (word.empty()) return false;
    // The cast is needed because `isalnum` is undefined for negative values, which a plain char
    // can have for bytes of non-English text.
    auto part_of_word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    // A hit inside a longer word does not end the search, which goes on one character further. For
    // "depth", the text "max_depth is wrong" gives false because of the underscore, while
    // "max_depth or depth=3" gives true at the second hit.
    for (std::size_t at = said.find(word); at != std::string::npos; at = said.find(word, at + 1)) {
        const bool open = at == 0 || !part_of_word(said[at - 1]);
        const std::size_t end = at + word.size();
        if (open && (end == said.size() || !part_of_word(said[end]))) return true;
    }
    return false;
}

// The tab's update refused its settings (`refusal`, a ValueError or
// TypeError of the test it runs, which names the test's own arguments): when
// the changed setting, or another that the refusal names by its key, lies
// outside its field's range (the changed one first, then the tab's others
// in order) the refusal becomes a ValueError naming that field, with the
// test's error as its cause; otherwise (a refusal of something else, which
// an earlier value out of range must not hide), or when the refusal already
// names a field by its label (the panel's own checks), it stands as it is.
void name_refused_setting(py::handle params, py::handle changed, py::error_already_set& refusal) {
    // Returns normally when the refusal should stand, and the caller then rethrows it; otherwise
    // it leaves by raising the reworded error. It relies on "label" being set for each parameter
    // of the tab.
    std::string said = text(refusal.value());
    py::list order = one(changed);
    for (py::handle key : keys_of(params)) {
        std::string label = text(item(item(params, key), "label"));
        // A match at position 0 means the message begins with a field's label. All labels are
        // checked before any range is, so a message already written for the user is never
        // replaced.
        if (!label.empty() && said.rfind(label, 0) == 0) return;
        if (!equals(key, changed)) order.append(key);
    }
    for (py::handle key : order) {
        // The changed setting is checked even when the message does not name it, since it is the
        // likeliest cause. Another setting must be named by its key as a whole word, or its old
        // value would be blamed for an unrelated refusal.
        if (!equals(key, changed) && !names_word(said, text(key))) continue;
        if (std::optional<std::string> message = out_of_range(item(params, key)))
            qv::raise_from(refusal, PyExc_ValueError, *message);
    }
}

// A settings change the tab could not run with: its error in an alert takes
// the place of the tab's output, so no chart of an earlier value stays up as
// if the new one had worked; the tab shows the alert again when it is
// selected again, until a change runs or the panel computes its tabs anew.
// The error is shown here and goes no further.
void show_setting_error(py::handle self, py::handle record, const py::error_already_set& e) {
    py::object alert = error_alert(py::str(e.value()));
    // Stored in the tab record, where `tab_output` finds it on the next visit. A change that runs
    // and `initialize_panel` both remove it.
    record["setting_error"] = alert;
    show_in_output(self, one(alert));
}

// Converts and stores the value, checks its range, runs the tab's `update_func`, then shows the
// output. A wrong tab index or an undeclared parameter is raised before the try block and does
// reach the caller; only failures of the change itself become an alert.
void update_panel(py::handle self, py::handle param_key, py::handle param_val) {
    if (has_loading_errors(self)) return;
    py::object key = tab_key_at(self, selected_tab_index(self), "_update_panel_general");
    py::object record = item(self.attr("switch_dict"), key);
    py::object params = item(self.attr("param_dict"), key);
    if (!contains(params, param_key))
        qv::raise(PyExc_KeyError, "_update_panel_general: the selected tab " + repr_text(key) +
                                      " declares no parameter " + repr_text(param_key) + " (it declares " +
                                      repr_text(keys_of(params)) + ").");
    py::object spec = item(params, param_key);
    try {
        behind_running_card(self, key, [&] {
            // A value that cannot be converted leaves the old "output" in place. One that converts
            // is stored before the range check and the update, and stays there when either refuses
            // it, which is how a later refusal can be traced to an earlier setting.
            spec["output"] = setting_value(spec, param_val);
            // every bound a field states is enforced, also where the test itself would take the value
            if (std::optional<std::string> message = out_of_range(spec)) qv::raise(PyExc_ValueError, *message);
            py::object update = item(record, "update_func");
            // A tab with `update_func` None only records the value; the code after the block then
            // shows its existing output again.
            if (update.is_none()) return;
            try {
                update();
            } catch (py::error_already_set& e) {
                // Only these two classes are examined as a possible refusal of a setting. Other
                // errors skip the rewording but still end in the alert through the outer handler.
                if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
                name_refused_setting(params, param_key, e);
                throw;
            }
        });
    } catch (py::error_already_set& e) {
        // A keyboard interrupt is not an Exception in Python, so it passes through instead of
        // being shown as a failed setting. `behind_running_card` has already put the earlier view
        // back by then.
        if (!e.matches(PyExc_Exception)) throw;
        show_setting_error(self, record, e);
        return;
    }
    // The alert is removed only after the change has run, so a failed attempt keeps an alert in
    // the record and a good one brings the charts back.
    if (contains(record, "setting_error")) record.attr("pop")("setting_error");
    show_in_output(self, item(record, "output_area"));
}

py::object current_tab_index(py::handle self, py::handle initial_tab_idx) {
    if (!initial_tab_idx.is_none()) return py::int_(0);
    py::object group = self.attr("selected_item");
    // The type test leaves out the starting text "selected" and an empty dict, neither of which is
    // an index; both fall through to tab 0.
    if (!group.is_none() && py::isinstance<py::int_>(group.attr("v_model"))) return group.attr("v_model");
    return py::int_(0);
}

// The return to the tab selected before; when it fails, tab 0 stays shown
// and selected, with the error's text in an alert above it.
void return_to_tab(py::handle self, py::handle current) {
    py::object group = self.attr("selected_item");
    try {
        self.attr("switch_tab_general")(current);
        // The tab list is moved only after the switch has worked, so the highlighted tab agrees
        // with the output on screen.
        if (!group.is_none()) group.attr("v_model") = current;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        if (!group.is_none()) group.attr("v_model") = 0;
        py::object first = item(self.attr("switch_dict"), item(keys_of(self.attr("switch_dict")), 0));
        py::list children = one(error_alert(py::str(e.value())));
        // The alert and tab 0's widgets go into a new list. Adding the alert to "output_area"
        // itself would make it part of the tab's stored output and show it on later visits.
        for (py::handle w : item(first, "output_area")) children.append(w);
        show_in_output(self, children);
    }
}

// Tab 0 and the former tab are computed last because silent runs leave the running card up. With
// four tabs and tab 2 selected before, the order is 1, 3, 0, 2.
void initialize_panel(py::handle self, py::handle initial_tab_idx) {
    py::object tabs = switch_dict(self, "initialize_panel");
    for (py::handle key : keys_of(tabs)) {
        py::object record = item(tabs, key);
        // Each record gets its own empty list before anything is checked, so with missing inputs
        // no tab keeps output from earlier data.
        record["output_area"] = py::list();
        if (contains(record, "setting_error")) record.attr("pop")("setting_error");  // every tab runs anew
    }
    py::object alerts = self.attr("get_loading_error")();
    if (py::len(alerts) > 0) {
        show_in_output(self, alerts);
        return;
    }
    // The former selection must be read here, because the tab list is set to 0 further down and
    // the old index would then be lost.
    py::object current = current_tab_index(self, initial_tab_idx);
    long long n = static_cast<long long>(py::len(tabs));
    for (long long i = 1; i < n; ++i) {
        if (equals(py::int_(i), current)) continue;
        try {
            self.attr("switch_tab_general")(i, "silent"_a = true);
        } catch (py::error_already_set& e) {
            // An error in a tab that is not on screen must not stop the others. It is not lost to
            // the user, since selecting that tab runs its `panel_func` again. Tab 0, run below,
            // lets its error go on to the caller.
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    py::object group = self.attr("selected_item");
    if (!group.is_none()) group.attr("v_model") = 0;
    self.attr("switch_tab_general")(0);
    if (!equals(current, py::int_(0))) return_to_tab(self, current);
}

// ---- display sizing ----

// The least height in pixels flex_height gives a chart.
constexpr long long kReadableHeight = 300;

double number(py::handle self, const char* name) { return self.attr(name).cast<double>(); }
// Cuts towards zero as Python's int() does, so 2.7 gives 2 and -2.7 gives -2, where rounding down
// would give -3.
long long trunc(double x) { return static_cast<long long>(std::trunc(x)); }

// Estimates a chart's height from the screen width and gives half of what is left of the drawer's
// height. For a width of 1920 and a fixed height of 800, one column gives 564 and a padding of
// 118; two columns give 480 and 160. A chart taller than the drawer gets 0.
long long padding_y(py::handle self, py::handle cols) {
    double width = number(self, "screen_width");
    double w = 0, r = 0;
    if (equals(cols, py::int_(1))) {
        w = width * 0.6 * 0.7;
        r = 0.7;
    } else {
        w = width * 0.25;
        r = 1;
    }
    long long h = trunc(w * r);
    return std::max(0LL, trunc((number(self, "fixed_height") - static_cast<double>(h)) / 2));
}

// Starts from a share of the screen height, grows to fill the drawer's height, then takes off the
// padding above and below. On a screen 1000 high with ratio 0.5, fixed height 600, one row and
// padding 100 the result is 600 - 200 = 400; with two rows each share is 300, so the height stays
// 500.
long long flex_height(py::handle self, py::handle cols, py::handle rows, double ratio, bool with_padding) {
    double screen_height = number(self, "screen_height");
    long long height = trunc(screen_height * ratio);
    long long p = 0;
    bool one_row = equals(rows, py::int_(1));
    if (with_padding) {
        // Here nothing is subtracted, and any value of cols is accepted because the padding of a
        // particular layout is not needed. `display_card` asks for this height to decide how much
        // padding to add.
        p = 0;
    } else if (equals(cols, py::int_(2))) {
        // Padding is taken off only for a single row; with more rows the charts share the height
        // and are not centred one by one. The padding attributes exist only once `navigator` has
        // run.
        p = one_row ? self.attr("padding_y_cols2").cast<long long>() : 0;
    } else if (equals(cols, py::int_(1))) {
        p = one_row ? self.attr("padding_y_cols1").cast<long long>() : 0;
    } else {
        qv::raise(PyExc_ValueError, "flex_height: cols must be 1 or 2 when with_padding is False (cols is " +
                                        repr_text(cols) + "); no padding is defined for other layouts.");
    }
    // Must stand before the division below, where a zero would give an infinite value that cannot
    // be turned into a whole number.
    if (rows.cast<double>() == 0) qv::raise(PyExc_ValueError, "flex_height: rows must be 1 or more (rows is 0).");
    long long remain = trunc(number(self, "fixed_height") / rows.cast<double>());
    // The drawer's share can only raise the height. The limit of 80 % of the screen is the same
    // share `panel_template` uses for the output container's greatest height.
    if (remain > height) height = std::min(remain, trunc(screen_height * 0.8));
    // On a short screen a chart keeps a height a reader can use; the output
    // area, at most 80 % of the screen high, scrolls instead.
    return std::max(height - 2 * p, kReadableHeight);
}

// In the hosted notebook the width is worked out in pixels: for a screen 1920 wide, two columns
// give 768 - 100 = 668 and one column gives 1019. Elsewhere the percentage leaves the width to the
// browser.
py::object flex_width(py::handle self, py::handle cols) {
    if (!in_hosted_notebook()) return py::str("99%");
    double width = number(self, "screen_width");
    if (equals(cols, py::int_(2))) return py::int_(trunc(width * 0.8 / 2) - 100);
    if (equals(cols, py::int_(1))) return py::int_(trunc((width - 100) * 0.8 * 0.7));
    return py::none();
}

long long whole_number(py::handle lg) {
    try {
        // Python's int() does the reading, so both 6 and "6" give 6. The number is used only to
        // choose the padding; the column itself gets the text of the original value.
        return builtin("int")(lg).cast<long long>();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        qv::raise_from(e, PyExc_ValueError,
                       "display_card: lg must be a column width in twelfths, a whole number or its text (lg is " +
                           repr_text(lg) + ").");
    }
}

// On a column of 1000 pixels this gives min(150, 290) = 150 a side. On 500 pixels it gives min(75,
// 40) = 40, which leaves exactly 420. Below 420 the second term turns negative and the outer max
// makes it 0.
constexpr const char* kSidePadding = "max(0px, min(15%, (100% - 420px) / 2))";

py::object display_card(py::handle self, py::handle output, py::handle lg, bool padding_x, bool padding_y) {
    long long columns = whole_number(lg);
    std::string style = "width:100%;";
    // The side padding is 15 % of the card's column, but never narrows the
    // card below 420 pixels: on a narrow output area (a 1000x600 screen with
    // the notebook's side bar and the drawer beside it) the chart keeps the
    // column's whole width.
    if (padding_x) style += std::string("padding-left: ") + kSidePadding + "; padding-right: " + kSidePadding + ";";
    if (padding_y) {
        // Called through the Python object, so an overriding `flex_height` counts here. The
        // remaining arguments take their defaults: one column, one row and ratio 0.35.
        long long h = self.attr("flex_height")("with_padding"_a = true).cast<long long>();
        double width = number(self, "screen_width");
        long long p = 0;
        // Six twelfths is the two-column layout; each other width is treated as one column.
        // Padding is added only when the available height exceeds the chart's estimated height:
        // for a screen 1920 wide that means above 576 for two columns and above 564 for one.
        if (columns == 6) {
            p = h > trunc(width * 0.3) ? self.attr("padding_y_cols2").cast<long long>() : 0;
        } else {
            p = h > trunc(width * 0.6 * 0.7 * 0.7) ? self.attr("padding_y_cols1").cast<long long>() : 0;
        }
        style += "padding-top: " + std::to_string(p) + "px; padding-bottom: " + std::to_string(p) + "px !important;";
    }
    py::object holder = v("Html")("tag"_a = "div", "style_"_a = "width:100%;", "children"_a = one(output));
    py::object card = v("Card")("class_"_a = "p-0 pb-2", "style_"_a = style, "children"_a = one(holder));
    // On small and medium screens the column takes all twelve twelfths, so cards stack; `lg`
    // applies only to large screens.
    return v("Col")("class_"_a = "d-flex py-0 pl-2 pr-0 mb-1", "cols"_a = "12", "sm"_a = "12", "md"_a = "12",
                    "lg"_a = text(lg), "children"_a = one(card));
}

// ---- data-set and model selectors ----

py::object experiment_tags(py::handle self) { return self.attr("experiment").attr("get_mlflow_experiment")().attr("tags"); }
// A missing tag reads as an empty text, so callers can split or compare the result without a test
// for None.
py::object tag(py::handle tags, const char* key) { return tags.attr("get")(key, ""); }

// The raw set, then the pieces of "md_datasets".
py::list linked_datasets(py::handle tags) {
    // For the raw set "a" and the tag "b,c" the list is a, b, c. Splitting an empty tag gives one
    // empty piece, so the list may hold empty texts, which callers compare as names or skip.
    py::list linked = one(tag(tags, "raw_dataset"));
    for (py::handle piece : tag(tags, "md_datasets").attr("split")(",")) linked.append(piece);
    return linked;
}

// `work()` inside a private, never displayed output area, whose own exit
// would swallow an error under IPython: the error is carried past it.
template <class Work>
py::object in_private_output(Work&& work) {
    py::object out = global("widgets").attr("Output")();
    // Enter and exit are called by hand so that the exit can be told "no error" on both paths.
    // Each path must reach its exit, or later output would still go to the hidden area.
    out.attr("__enter__")();
    py::object result;
    try {
        result = work();
    } catch (py::error_already_set&) {
        out.attr("__exit__")(py::none(), py::none(), py::none());
        throw;
    }
    out.attr("__exit__")(py::none(), py::none(), py::none());
    return result;
}

// Returns a new dict per call, because the callers add their own label, items and value to it.
py::dict selector_settings() {
    return py::dict("outlined"_a = true, "dense"_a = true, "required"_a = true, "hide_details"_a = true,
                    "class_"_a = "my-2");
}

void load_experiment_data(py::handle self, py::handle name) {
    py::object ds = self.attr("ds");
    // Loading is skipped when the name matches, so a data set already in `ds` is kept as it
    // stands, together with whatever was done to it since.
    if (equals(ds.attr("name"), name)) return;
    ds.attr("load_registered_data")(name);
}

py::object data_select(py::handle self, py::handle default_, py::handle title, py::handle exclude) {
    py::object ds = self.attr("ds");
    // With no data loaded there are no splits to ask for, so "main" is offered as the only choice
    // and the selector can still be built.
    py::list choices = ds.attr("data").is_none() ? one(py::str("main")) : py::list(builtin("list")(ds.attr("get_data_list")()));
    if (!exclude.is_none()) {
        py::list kept;
        for (py::handle c : choices)
            if (!contains(exclude, c)) kept.append(c);
        choices = kept;
    }
    // Without a default the first remaining choice is selected, or None when `exclude` removed all
    // of them. A given default is used as it is and not compared with the choices.
    py::object initial = default_.is_none() ? (py::len(choices) > 0 ? py::object(choices[0]) : py::object(py::none()))
                                            : py::reinterpret_borrow<py::object>(default_);
    py::dict kw = selector_settings();
    kw["label"] = title;
    kw["items"] = choices;
    kw["v_model"] = initial;
    return qv::call_kw(v("Select"), kw);
}

// Decides on the tags of the first row listed for the data set. With `splitted` the tag must be
// present and "True"; with the selector disabled it must be absent or "False"; otherwise each
// linked set is offered.
bool offered(py::handle self, py::handle name, py::handle linked, bool splitted) {
    if (!contains(linked, name)) return false;
    py::object versions = self.attr("ds").attr("list_registered_data")(name);
    py::object tags = versions.attr("__getitem__")("Tags").attr("iloc")[py::int_(0)];
    bool has_split = contains(tags, "splitted");
    // The tag is compared as text, "True" or "False", not as a boolean; a truth test would count
    // the text "False" as true.
    if (splitted) return has_split && equals(item(tags, "splitted"), "True");
    if (truthy(self.attr("data_select_disable"))) return !has_split || equals(item(tags, "splitted"), "False");
    return true;
}

py::list offered_datasets(py::handle self, bool splitted) {
    // The stable sort keeps sets with the same update time in the order they were listed, so the
    // first entry, which `dataset_select` loads, does not vary between calls.
    py::object ds = self.attr("ds");
    py::object listing = ds.attr("list_registered_data")().attr("sort_values")("Updated Time", "ascending"_a = false,
                                                                                     "kind"_a = "stable");
    py::list names = builtin("list")(listing.attr("__getitem__")("Name"));
    // In the experiment that bears this special name, all registered sets count as linked, and its
    // tags are not read.
    py::list linked = equals(self.attr("experiment").attr("name"), global("QUORVEL_DATASET_TAG"))
                          ? names
                          : linked_datasets(experiment_tags(self));
    py::list chosen;
    for (py::handle name : names) {
        if (offered(self, name, linked, splitted)) chosen.append(name);
        // Set inside the loop, so the text about split data appears only when at least one set is
        // registered. With none at all, the general text that `dataset_select` wrote beforehand
        // remains.
        self.attr("dataset_error_sign") = py::str(splitted ? "No splitted data is registered" : "No data is registered");
    }
    return chosen;
}

// "Raw" for the raw set, "Processed" for a processed one (its registered
// name when several are offered, so that each can be told apart); a name
// that is neither gets no label.
py::list dataset_labels(py::handle tags, py::handle names) {
    py::object raw = tag(tags, "raw_dataset");
    py::list pieces = tag(tags, "md_datasets").attr("split")(",");
    // The count is taken over all names first, because one label depends on the total. The raw set
    // with one processed set gives "Raw", "Processed"; with two processed sets each of those shows
    // its registered name.
    long processed = 0;
    for (py::handle name : names)
        if (!equals(name, raw) && contains(pieces, name)) ++processed;
    py::list labels;
    for (py::handle name : names) {
        if (equals(name, raw)) {
            labels.append(py::str("Raw"));
        } else if (contains(pieces, name)) {
            labels.append(processed > 1 ? py::reinterpret_borrow<py::object>(name) : py::object(py::str("Processed")));
        }
    }
    return labels;
}

// Prepares the list of names, the alert text, the offered sets and finally the selector. The
// selector is assigned even when no set is offered, since `loading_errors` reports an empty list
// only when `dataset_select` is not None.
void dataset_select(py::handle self, bool splitted) {
    py::object ds = self.attr("ds");
    // Keeps all registered names, also those not linked to the experiment; `registered_data_name`
    // needs them to recognise the short name of a processed set.
    self.attr("all_dataset_list") = builtin("list")(ds.attr("list_registered_data")().attr("__getitem__")("Name"));
    self.attr("dataset_error_sign") = py::str("No data is registered");
    py::list chosen = in_private_output([&] { return py::object(offered_datasets(self, splitted)); });
    self.attr("dataset_list") = chosen;
    py::list labels;
    py::object initial = py::none();
    py::object tags = experiment_tags(self);
    if (py::len(chosen) > 0) {
        // Goes through the Python object, so a panel that overrides the loading takes part here.
        // The first entry is the set updated last.
        self.attr("load_experiment_data")(chosen[0]);
        labels = dataset_labels(tags, chosen);
        if (py::len(labels) > 0) initial = labels[0];
    }
    py::dict kw = selector_settings();
    kw["disabled"] = self.attr("data_select_disable");
    kw["label"] = py::str("DataSet: " + text(tag(tags, "raw_dataset")));
    kw["items"] = labels;
    kw["v_model"] = initial;
    self.attr("dataset_select") = qv::call_kw(v("Select"), kw);
}

// Undoes the labels that `dataset_labels` gives. "Raw" becomes the raw set's name and "Processed"
// the first piece of the tag that is not empty, or stays "Processed" when there is none; other
// values come back unchanged unless the rule for short names applies.
py::object registered_data_name(py::handle self, py::handle data) {
    if (data.is_none()) return py::none();
    if (equals(data, "Raw")) return tag(experiment_tags(self), "raw_dataset");
    if (equals(data, "Processed")) {
        for (py::handle piece : tag(experiment_tags(self), "md_datasets").attr("split")(","))
            if (py::len(piece) > 0) return py::reinterpret_borrow<py::object>(piece);
        return py::str("Processed");
    }
    if (py::isinstance<py::str>(data)) {
        std::string name = py::str(data);
        // The length test must come first, because the subtraction on an unsigned size would wrap
        // round for a shorter name. With "sales" registered and an experiment "E", the name
        // "sales_md" becomes "sales_md_E".
        if (name.size() >= 3 && name.compare(name.size() - 3, 3, "_md") == 0 &&
            contains(self.attr("all_dataset_list"), py::str(name.substr(0, name.size() - 3))))
            return py::str(name + "_" + text(self.attr("experiment").attr("name")));
    }
    return py::reinterpret_borrow<py::object>(data);
}

// Each model's first version trained on `relate_data`, when that set is
// linked to the experiment.
py::dict related_models(py::handle zoo, py::handle relate_data, py::handle linked) {
    // Maps each model name to a version number. `load_model` later reads the version from this
    // map, so only models found here can be loaded.
    py::dict related;
    for (py::handle name : builtin("list")(zoo.attr("list_registered_models")().attr("__getitem__")("Name"))) {
        py::object versions = zoo.attr("list_registered_models")(name);
        py::object tag_column = builtin("list")(versions.attr("__getitem__")("Tags"));
        py::object version_column = builtin("list")(versions.attr("__getitem__")("Version"));
        for (std::size_t row = 0; row < py::len(tag_column); ++row) {
            py::object tags = item(tag_column, static_cast<long>(row));
            if (!contains(tags, "dataset")) continue;
            py::object dataset = item(tags, "dataset");
            if (equals(dataset, relate_data) && contains(linked, dataset)) {
                // The version is turned into an int for the load call, and the break keeps the
                // first matching row; later rows of the same model are not looked at.
                related[name] = builtin("int")(item(version_column, static_cast<long>(row)));
                break;
            }
        }
    }
    return related;
}

// The loaded model named by its registered name (the zoo adds "-" and the version).
py::object load_model(py::handle self, py::handle name) {
    py::object model = self.attr("model_zoo").attr("load_registered_model")(
        "name"_a = name, "version"_a = item(self.attr("related_models"), name));
    // Only the last piece is removed, so hyphens in the model's own name survive: "my-model-3"
    // becomes "my-model".
    py::list pieces = py::str(model.attr("name")).attr("split")("-");
    pieces.attr("pop")();
    model.attr("name") = py::str("-").attr("join")(pieces);
    return model;
}

// Finds the models that belong to the data, then creates the selector or refills the existing one.
// On a refresh the same widget object is kept, so a drawer that already holds it shows the new
// items.
void model_select(py::handle self, py::handle relate_data, bool multiple) {
    in_private_output([&] {
        py::object ds = self.attr("ds");
        // Joins data set and experiment name with a colon, so the same experiment name under two
        // data sets gives two different zoo names.
        py::str experiment_name(text(ds.attr("name")) + ":" + text(self.attr("experiment").attr("name")));
        self.attr("model_zoo") = global("ModelZoo")(ds, "experiment_name"_a = experiment_name);
        py::dict related = related_models(self.attr("model_zoo"), relate_data, linked_datasets(experiment_tags(self)));
        self.attr("model_list") = builtin("list")(related);
        self.attr("related_models") = related;
        return py::object(py::none());
    });
    py::list items = builtin("list")(self.attr("model_list"));
    py::object select = self.attr("model_select");
    if (multiple) {
        // At most three models are preselected; with fewer registered the slice is simply shorter,
        // and with none it is empty.
        py::list initial = items[py::slice(0, 3, 1)];
        if (select.is_none()) {
            py::dict kw = selector_settings();
            kw["multiple"] = true;
            kw["max_display"] = 1;
            kw["label"] = "Select Model";
            kw["items"] = items;
            kw["v_models"] = initial;
            self.attr("model_select") = qv::call_kw(global("QuorvelMultiSelect"), kw);
        } else {
            // The selection is cleared before the items change and set afterwards, so the widget
            // never holds a selected name that is missing from its list. The single selector below
            // follows the same order.
            select.attr("v_models") = py::none();
            select.attr("items") = items;
            select.attr("v_models") = initial;
        }
        py::list models;
        // The names are read back from the selector, so the loaded models follow its selection and
        // order.
        for (py::handle name : builtin("list")(self.attr("model_select").attr("v_models"))) models.append(load_model(self, name));
        self.attr("models") = models;
        return;
    }
    py::object initial = py::len(items) > 0 ? py::object(items[0]) : py::object(py::none());
    if (select.is_none()) {
        py::dict kw = selector_settings();
        kw["label"] = "Select Model";
        kw["items"] = items;
        kw["v_model"] = initial;
        self.attr("model_select") = qv::call_kw(v("Select"), kw);
    } else {
        select.attr("v_model") = py::none();
        select.attr("items") = items;
        select.attr("v_model") = initial;
    }
    py::object chosen = self.attr("model_select").attr("v_model");
    // Without a related model nothing is loaded and `model` keeps the value it had; the empty
    // `model_list` is what makes `loading_errors` report the problem.
    if (!chosen.is_none()) self.attr("model") = load_model(self, chosen);
}

// ---- registration of results ----

bool is_version_name(const std::string& name, const std::string& first) {
    // Accepts exactly the names `free_version_name` can produce: for "T-Result" it takes
    // "T-Result-v2" and "T-Result-v10", and refuses "-v", "-v1" and "-v02". The length test
    // guarantees at least one character after the prefix.
    std::string prefix = first + "-v";
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return false;
    std::string digits = name.substr(prefix.size());
    if (digits.find_first_not_of("0123456789") != std::string::npos || digits[0] == '0') return false;
    return digits.size() > 1 || digits[0] >= '2';
}

// Whether the first listed test of this tab holds the same model, data and inputs.
bool already_stored(py::handle listing, const std::string& first, py::handle result) {
    // Compares only the first listed row that bears this name or one of its versions and returns
    // at once. The texts of model, data and inputs must all agree, as the registered tags are
    // compared as strings.
    py::list names = builtin("list")(listing.attr("__getitem__")("Name"));
    py::list tag_column = builtin("list")(listing.attr("__getitem__")("Tags"));
    for (std::size_t row = 0; row < py::len(names); ++row) {
        std::string name = py::str(names[row]);
        if (name != first && !is_version_name(name, first)) continue;
        py::object tags = tag_column[row];
        return equals(item(tags, "model"), py::str(result.attr("model"))) &&
               equals(item(tags, "dataset"), py::str(result.attr("data"))) &&
               equals(item(tags, "inputs"), py::str(result.attr("inputs")));
    }
    return false;
}

// The first of first + "-v2", "-v3", ... not registered yet.
std::string free_version_name(py::handle names, const std::string& first) {
    // Counting starts at 2 because the plain name stands for the first result. A free number left
    // between used ones is taken first: with v2 and v4 registered the answer is v3.
    for (long k = 2;; ++k) {
        std::string candidate = first + "-v" + std::to_string(k);
        if (!contains(names, py::str(candidate))) return candidate;
    }
}

py::object registration_notice(py::handle self) {
    py::object node = item(self.attr("whole_panel").attr("children"), 0);
    // Negative positions count from the end, so the path starts at the drawer's last entry.
    // `navigator` puts the custom widgets last, and the final one must therefore contain the
    // notice at this depth.
    for (long position : {-1L, 0L, 0L, 0L, -1L, -1L}) node = item(node.attr("children"), position);
    return node;
}

// Goes through the tabs in order and skips those without a result. A result equal to the stored
// one is not registered again; a different one gets the next free version name, so earlier entries
// are not replaced.
void register_tests(py::handle self) {
    py::object tabs = switch_dict(self, "register_test_general");
    py::object suite = self.attr("experiment").attr("fs");
    for (py::handle key : keys_of(tabs)) {
        py::object record = item(tabs, key);
        py::object result = item(record, "latest_result");
        if (result.is_none()) continue;
        std::string first = text(item(record, "display_name")) + "-Result";
        // The list is fetched again for each tab, so a name registered a moment ago is seen when
        // two tabs share a display name.
        py::object listing = suite.attr("list_registered_tests")();
        py::object names = builtin("list")(listing.attr("__getitem__")("Name"));
        std::string name = first;
        if (contains(names, py::str(first))) {
            if (already_stored(listing, first, result)) continue;
            name = free_version_name(names, first);
        }
        self.attr("experiment").attr("register_testsuite")("name"_a = name, "test_result"_a = result);
    }
    // The notice opens once the loop is through, also when nothing new had to be registered. An
    // error in the loop leaves it closed.
    registration_notice(self).attr("v_model") = true;
}

// ---- the skeleton ----

void check_construction(py::handle experiment, py::handle panel_height, py::handle param_dict) {
    // All arguments are checked before the first attribute is set, so a refused call leaves no
    // half-built panel.
    if (!py::hasattr(experiment, "ds"))
        qv::raise(PyExc_TypeError, "BasePanel: experiment must be an Experiment workspace with a data set `ds` "
                                   "(experiment is " +
                                       qv::type_name(experiment) + ").");
    // In Python True and False are ints too, so they are excluded by name; otherwise True would
    // pass as a height of one pixel.
    if (!panel_height.is_none() && (!py::isinstance<py::int_>(panel_height) || py::isinstance<py::bool_>(panel_height)))
        qv::raise(PyExc_TypeError, "BasePanel: panel_height must be a whole number of pixels or None (panel_height is " +
                                       repr_text(panel_height) + ").");
    if (!param_dict.is_none() && !py::isinstance<py::dict>(param_dict))
        qv::raise(PyExc_TypeError, "BasePanel: param_dict must be a dict of tab key to parameter records, or "
                                   "None (param_dict is " +
                                       qv::type_name(param_dict) + ").");
}

void construct(qv::Args& a) {
    py::object self = a.self(), experiment = a["experiment"];
    check_construction(experiment, a["panel_height"], a["param_dict"]);
    self.attr("experiment") = experiment;
    self.attr("ds") = experiment.attr("ds");
    self.attr("data_select_disable") = a["data_select_disable"];
    // Must be set before `sort_out_param` runs, which reads it. Without a catalogue the panel gets
    // a new empty dict of its own; a given one is completed in place.
    self.attr("param_dict") = a["param_dict"].is_none() ? py::object(py::dict()) : a["param_dict"];
    self.attr("switch_dict") = py::none();
    self.attr("sort_out_param")();
    // The map sort_out_param just built is kept (not reset to None): a panel
    // that passes its catalogue here and does not sort it out again still
    // resolves its labels.
    self.attr("whole_panel") = py::none();
    self.attr("dataset_list") = py::list();
    self.attr("model_list") = py::list();
    for (const char* name : {"related_models", "data_select", "dataset_select", "model_select", "selected_item"})
        self.attr(name) = py::none();
    self.attr("overflow_y") = a["overflow_y"];
    for (const char* name : {"param_loc", "dataset_error_sign", "circular_progress"}) self.attr(name) = py::none();
    self.attr("param_widgets_dict") = py::dict();
    for (const char* name : {"model_zoo", "models", "model"}) self.attr(name) = py::none();
    self.attr("all_dataset_list") = py::list();
    // One probe of the screen gives both sizes (each probe is one more
    // notebook output and may wait for the page's answer).
    py::object screen = global("get_screen_size")();
    self.attr("screen_height") = item(screen, "height");
    self.attr("screen_width") = item(screen, "width");
    // This is the starting height; `navigator` adds 44 for each selector, 40 for each tab item
    // plus 16, and 50 per settings row up to 200. One selector, three tabs and at most two
    // settings give 136 + 44 + 136 + 150 = 466.
    self.attr("fixed_height") = 136;
    self.attr("panel_height") = a["panel_height"];
    if (in_hosted_notebook())
        global("display")(global("ipyvue").attr("Html")("tag"_a = "span", "style_"_a = "display: none"));
    global("apply_css")();
}

// Returns exactly three entries, and `param_loc` counts on that. An entry added here shifts the
// settings container, so both values of `param_loc` would have to change with it.
py::list drawer_header(py::handle title, py::handle select_list) {
    py::object logo = item(global("load_icons")(), "logo");
    py::object avatar = v("ListItemAvatar")("class_"_a = "mr-1", "children"_a = one(logo));
    py::object content = v("ListItemContent")("children"_a = one(v("ListItemTitle")("children"_a = one(title))));
    py::list row_children = one(avatar);
    row_children.append(content);
    py::list header = one(v("ListItem")("children"_a = row_children));
    header.append(v("Divider")());
    header.append(v("Container")("class_"_a = "py-0", "children"_a = select_list));
    return header;
}

py::object tab_item(py::handle icon, py::handle name) {
    py::list children = one(v("ListItemIcon")("children"_a = one(v("Icon")("children"_a = one(icon)))));
    children.append(v("ListItemContent")("children"_a = one(v("ListItemTitle")("children"_a = one(name)))));
    return v("ListItem")("children"_a = children);
}

// One tab item per distinct display name (the later icon, the first position).
py::list tab_list(py::handle self) {
    py::dict icons;
    py::object tabs = switch_dict(self, "navigator");
    for (py::handle key : keys_of(tabs)) {
        py::object record = item(tabs, key);
        icons[item(record, "display_name")] = item(record, "icon");
    }
    py::list items;
    for (auto entry : icons) items.append(tab_item(entry.second, entry.first));
    // The starting value is a text, not an index; `initialize_panel` replaces it with 0.
    py::object group = v("ListItemGroup")("v_model"_a = "selected", "color"_a = "primary", "mandatory"_a = true,
                                          "children"_a = items);
    self.attr("selected_item") = group;
    self.attr("param_loc") = 7;
    self.attr("fixed_height") = py::object(self.attr("fixed_height")) + py::int_(40 * static_cast<long>(py::len(items)) + 16);
    py::list block = one(v("Divider")());
    block.append(v("List")("dense"_a = true, "children"_a = one(group)));
    return block;
}

py::list settings_block(py::handle self) {
    py::object catalogue = self.attr("param_dict");
    // A panel without parameters gets no settings entries at all, and `switch_tab` then leaves the
    // drawer alone.
    if (py::len(catalogue) == 0) return py::list();
    py::object first = item(keys_of(catalogue), 0);
    // Only the first tab's widgets are built here, to fill the container, and they have no
    // handlers yet. The first visit to the tab replaces them with connected ones through
    // `refresh_setting_widgets`.
    get_param_widgets(self, first);
    py::list block = one(v("Divider")());
    py::object heading = v("Html")("tag"_a = "h3", "children"_a = one(py::str("Settings:")));
    block.append(v("Container")("class_"_a = "my-0 py-1", "children"_a = one(heading)));
    block.append(v("Container")("class_"_a = "mb-0", "align"_a = "center", "style_"_a = "max-height: 160px; overflow-y: auto",
                                "children"_a = builtin("list")(tab_widgets(self, first).attr("values")())));
    long largest = 0;
    // The height is reserved for the tab with the most settings, so changing tabs does not change
    // it. One row is added for the heading, and the total stops at four rows, since the container
    // scrolls.
    for (py::handle tab : keys_of(catalogue)) largest = std::max<long>(largest, py::len(item(catalogue, tab)));
    self.attr("fixed_height") = py::object(self.attr("fixed_height")) + py::int_(50 * std::min<long>(4, largest + 1));
    return block;
}

// Adds to `fixed_height` as it builds, so each call raises it further; `panel_template` reads the
// sum as the panel's least height.
py::list navigator(qv::Args& a) {
    py::object self = a.self(), select_list = a["select_list"];
    if (select_list.is_none()) select_list = one(self.attr("dataset_select"));
    for (py::handle w : select_list)
        if (w.is_none())
            qv::raise(PyExc_ValueError, "navigator: the selector list holds None; build the selectors first "
                                        "(get_dataset_select) or pass select_list with the widgets to show.");
    self.attr("fixed_height") = py::object(self.attr("fixed_height")) + py::int_(44 * static_cast<long>(py::len(select_list)));
    py::list nav = drawer_header(a["title"], select_list);
    py::object tabs = switch_dict(self, "navigator");
    if (truthy(a["tab_area"])) {
        for (py::handle w : tab_list(self)) nav.append(w);
    } else {
        self.attr("param_loc") = 5;
    }
    py::object widgets = self.attr("param_widgets_dict");
    // Each tab needs its empty dict before `settings_block` runs, because `tab_widgets` raises for
    // a tab it does not find. A repeated call also discards the widgets stored there before.
    for (py::handle key : keys_of(tabs)) widgets[key] = py::dict();
    py::list settings = settings_block(self);
    for (py::handle w : settings) nav.append(w);
    // Copied into a new list, so the caller's list, or the shared default one, is not changed.
    // These entries must stay at the end of the drawer, where `registration_notice` looks.
    py::list extras = builtin("list")(a["custom_widgets"]);
    if (py::len(extras) > 0 && py::len(settings) > 0) nav.append(v("Divider")());
    for (py::handle w : extras) nav.append(w);
    // Both paddings depend on `fixed_height` and can only be worked out after the selectors, tabs
    // and settings have added their parts.
    self.attr("padding_y_cols1") = self.attr("get_padding_y")("cols"_a = 1);
    self.attr("padding_y_cols2") = self.attr("get_padding_y")("cols"_a = 2);
    return nav;
}

// Used for the drawer's least width and for the main area's left margin, which must agree or the
// two would overlap or leave a gap. In a panel 1000 pixels wide a fifth is 200, so 264 applies; at
// 2000 it is 400.
constexpr const char* kDrawerMinWidth = "264px";

void panel_template(py::handle self, py::handle navigator_list) {
    // A height given to the constructor takes the place of the computed one here, but
    // `fixed_height` keeps its own value for the chart sizes.
    py::object minimum = self.attr("panel_height").is_none() ? self.attr("fixed_height") : self.attr("panel_height");
    std::string min_px = text(minimum);
    py::object running_text = v("Html")("tag"_a = "div", "children"_a = one(py::str("Running: ...")),
                                        "style_"_a = "align-items:center; justify-content:center; position: absolute");
    py::object circle = v("ProgressCircular")("width"_a = 5, "size"_a = 200, "color"_a = "blue",
                                              "style_"_a = "background-color:#F4F4F4", "indeterminate"_a = true);
    py::list indicator_children = one(circle);
    // The text must remain the last child, because `show_running` finds it by that position.
    indicator_children.append(running_text);
    self.attr("circular_progress") = v("Col")(
        "style_"_a = "width:100%; height:" + min_px +
                     "px; overflow:hidden; align-items:center; justify-content:center; display:flex",
        "children"_a = indicator_children);
    // When the least height is larger than this, CSS lets the least height win: on a screen 500
    // high the limit is 400, and a panel with a least height of 466 is still 466 high.
    long long max_height = trunc(number(self, "screen_height") * 0.8);
    py::object container = v("Container")("style_"_a = "padding:0px; max-height:" + std::to_string(max_height) +
                                                        "px; min-height:" + min_px +
                                                        "px; overflow-y: auto; overflow-x: hidden",
                                          "children"_a = py::list());
    // The drawer takes a fifth of the panel, but never less than its labels
    // need (a tab's icon and name, a selector's label or choice, the longest
    // being "Select Comparison Models" and "Inherent Interpretability"): on a
    // narrow output area (a 1000-pixel screen beside the notebook's side bar)
    // a fifth left "R" of "Reliability". The main area starts where the
    // drawer ends.
    py::object drawer = v("NavigationDrawer")("permanent"_a = true, "left"_a = true, "absolute"_a = true,
                                              "class_"_a = "my-0",
                                              "style_"_a = std::string("width: 20%; min-width: ") + kDrawerMinWidth +
                                                           "; height:100%",
                                              "children"_a = builtin("list")(navigator_list));
    py::object main_area = v("Html")(
        "tag"_a = "div", "class_"_a = "m-0 p-0",
        "style_"_a = std::string("margin-left: max(20%, ") + kDrawerMinWidth + "); overflow-y: " +
                     text(self.attr("overflow_y")) +
                     "; padding:5px; background-color: #F4F4F4",
        "children"_a = one(container));
    // Drawer first, main area second: `drawer_children` and `output_container` address them by
    // these positions.
    py::list panel_children = one(drawer);
    panel_children.append(main_area);
    self.attr("whole_panel") = v("Card")("style_"_a = "margin: 1px;", "children"_a = panel_children);
}

void define_skeleton(qv::ClassBuilder& c) {
    c.method("__init__",
             "self, experiment, panel_height=None, overflow_y='visible', data_select_disable=False, param_dict=None",
             [](qv::Args& a) { construct(a); });
    c.staticmethod("render_param", "param_value, param_type",
                   [](qv::Args& a) { return render_param(a["param_value"], a["param_type"]); },
                   "The value converted to the declared type: a tuple for list, None for the texts 'All Features' "
                   "and 'None', else param_type(param_value).");
    c.method("get_padding_y", "self, cols=1", [](qv::Args& a) { return padding_y(a.self(), a["cols"]); },
             "The vertical padding in pixels that centres a chart of one (cols 1) or two columns in the card.");
    c.method("display_card", "self, output, lg=6, padding_x=False, padding_y=True",
             [](qv::Args& a) {
                 return display_card(a.self(), a["output"], a["lg"], truthy(a["padding_x"]), truthy(a["padding_y"]));
             },
             "A grid column (lg twelfths wide on large screens) holding a card that holds `output`.");
    c.method("flex_height", "self, cols=1, rows=1, ratio=0.35, with_padding=False",
             [](qv::Args& a) {
                 return flex_height(a.self(), a["cols"], a["rows"], a["ratio"].cast<double>(),
                                    truthy(a["with_padding"]));
             },
             "A chart height in pixels for the screen and the drawer's height, 300 at least.");
    c.method("flex_width", "self, cols=1", [](qv::Args& a) { return flex_width(a.self(), a["cols"]); },
             "A chart width: '99%' outside the hosted notebook service, else pixels (None for cols other than 1, 2).");
}

void define_selectors(qv::ClassBuilder& c) {
    c.method("load_experiment_data", "self, name=None", [](qv::Args& a) { load_experiment_data(a.self(), a["name"]); },
             "Loads the registered data set `name` (latest version) into ds, unless it is loaded already.");
    c.method("get_data_select", "self, default=None, title='Data Selection', exclude=None",
             [](qv::Args& a) { return data_select(a.self(), a["default"], a["title"], a["exclude"]); },
             "A new Select of the loaded data set's splits, without those in `exclude`.");
    c.method("get_dataset_select", "self, splitted=False",
             [](qv::Args& a) { dataset_select(a.self(), truthy(a["splitted"])); },
             "Builds dataset_select over the experiment's registered data sets (newest first) and loads the newest.");
    c.method("get_model_select", "self, relate_data, multiple_select=True",
             [](qv::Args& a) { model_select(a.self(), a["relate_data"], truthy(a["multiple_select"])); },
             "Builds or refreshes model_select over the models registered on `relate_data` and loads the chosen.");
    c.method("get_registered_data_name", "self, data",
             [](qv::Args& a) { return registered_data_name(a.self(), a["data"]); },
             "The registered name behind a selector label or a processed set's short name.");
}

void define_tabs(qv::ClassBuilder& c) {
    c.method("initialize_panel", "self, initial_tab_idx=None",
             [](qv::Args& a) { initialize_panel(a.self(), a["initial_tab_idx"]); },
             "Empties every tab's output, then shows the loading errors or computes every tab, showing tab 0 and "
             "then the tab selected before.");
    c.method("sort_out_param", "self", [](qv::Args& a) { sort_out_param(a.self()); },
             "Completes param_dict ('output', default 'label') and rebuilds label_match.");
    c.method("switch_tab_general", "self, tab_idx, silent=False",
             [](qv::Args& a) { switch_tab(a.self(), a["tab_idx"], truthy(a["silent"])); },
             "Runs tab `tab_idx` behind the running card and, unless silent, shows its settings and output.");
    c.method("register_test_general", "self", [](qv::Args& a) { register_tests(a.self()); },
             "Registers every tab's latest result in the experiment's test suite and opens the notice.");
    c.method("navigator", "self, title, tab_area=False, custom_widgets=?, select_list=None",
             [](qv::Args& a) { return navigator(a); }, "The drawer's content list.", {py::list()});
    c.method("get_loading_error", "self, model_selected=None, require_protected=False",
             [](qv::Args& a) { return loading_errors(a.self(), a["model_selected"], truthy(a["require_protected"])); },
             "The error alerts for missing inputs; empty when nothing is missing.");
    c.method("panel_template", "self, navigator_list",
             [](qv::Args& a) { panel_template(a.self(), a["navigator_list"]); },
             "Builds whole_panel (drawer and output area) and the running indicator.");
    c.method("refresh_setting_widgets", "self, item", [](qv::Args& a) { refresh_setting_widgets(a.self(), a["item"]); },
             "Rebuilds tab `item`'s settings widgets with their events and caches them in its tab record.");
    c.method("_get_param_widgets", "self, tab_key", [](qv::Args& a) { get_param_widgets(a.self(), a["tab_key"]); });
    c.method("_add_param_widgets_event", "self, tab_key",
             [](qv::Args& a) { add_param_widgets_event(a.self(), a["tab_key"]); });
    c.method("_switch_param_widgets", "self, item", [](qv::Args& a) { switch_param_widgets(a.self(), a["item"]); });
    c.method("_update_panel_general", "self, param_key, param_val",
             [](qv::Args& a) { update_panel(a.self(), a["param_key"], a["param_val"]); },
             "Stores a changed setting of the selected tab and refreshes the tab; an error of either step shows "
             "in an alert in place of the tab's output instead of propagating.");
}

void define_base_panel(qv::Module& m) {
    qv::ClassBuilder c = m.cls("BasePanel", py::tuple(), "The body every dashboard panel shares.");
    define_skeleton(c);
    define_selectors(c);
    define_tabs(c);
    c.build(m);
}

// The change handlers of settings widgets: partials over these, bound to
// the panel and the parameter key (the handler knows its parameter, so a
// label shared by two tabs cannot send a change to the other tab's key).
void define_handlers(qv::Module& m) {
    m.def(
        "_update_result", "panel, param_key, widget, event, data",
        [](qv::Args& a) {
            // The call goes through the panel object, so a subclass that overrides
            // `_update_panel_general` receives the changes of its settings widgets.
            a["panel"].attr("_update_panel_general")("param_key"_a = a["param_key"], "param_val"_a = a["data"]);
        },
        "A settings widget's change handler: hands the new value to the panel.");
    m.def(
        "_update_result_control", "panel, tab_key, param_key, widget, event, data",
        [](qv::Args& a) {
            py::object panel = a["panel"], tab = a["tab_key"], data = a["data"];
            py::object spec = item(item(panel.attr("param_dict"), tab), a["param_key"]);
            py::object widgets = item(panel.attr("param_widgets_dict"), tab);
            py::object control = item(spec, "control");
            // "control" maps a controlled parameter to the values for which it is enabled. With
            // {"degree": ["poly"]}, choosing "poly" enables the degree field and any other choice
            // disables it.
            for (py::handle controlled : keys_of(control)) {
                // A controlled parameter may have no widget in this tab; it is skipped, so the
                // change itself still goes through.
                if (!contains(widgets, controlled)) continue;
                item(widgets, controlled).attr("disabled") = py::bool_(!contains(item(control, controlled), data));
            }
            // Runs after the widgets are switched, so the fields already fit the new choice while
            // the tab is being recalculated, and also when that ends in an alert.
            panel.attr("_update_panel_general")("param_key"_a = a["param_key"], "param_val"_a = data);
        },
        "A controlling settings widget's change handler: enables or disables the widgets it controls, then "
        "hands the new value to the panel.");
}

void bind_imports(qv::Module& m) {
    for (const char* name : {"IPython", "ipyvue", "sys", "numpy", "ipywidgets"})
        m.set(name, py::reinterpret_borrow<py::object>(qv::import(name)));
    m.set("v", py::reinterpret_borrow<py::object>(qv::import("ipyvuetify")));
    m.set("np", py::reinterpret_borrow<py::object>(qv::import("numpy")));
    m.set("widgets", py::reinterpret_borrow<py::object>(qv::import("ipywidgets")));
    m.bind_from("typing", "Optional");
    m.bind_from("IPython.display", "display");
    m.bind_from("quorvel.dashboard.panels.css", "apply_css");
    m.bind_from("quorvel.dashboard.panels.utils", "get_screen_size");
    m.bind_from("quorvel.dashboard.panels.component", "load_icons");
    m.bind_from("quorvel.dashboard.panels.component", "get_param_widget");
    m.bind_from("quorvel.dashboard.custom_widgets", "QuorvelMultiSelect");
    m.bind_from("quorvel.utils.constants", "QUORVEL_DATASET_TAG");
    // The local class is bound under the shorter name that `model_select` looks up, so another zoo
    // class could be put in here without a change there.
    m.bind_from("quorvel.models.local_model_zoo", "LocalModelZoo", "ModelZoo");
}

}  // namespace

QV_MODULE(self_module.name) {
    m.doc("BasePanel, the panel base of every dashboard panel.");
    bind_imports(m);
    define_handlers(m);
    define_base_panel(m);
}

}  // namespace quorvel::dashboard::panels::base
