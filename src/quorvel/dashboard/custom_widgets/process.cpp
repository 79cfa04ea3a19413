// The template widgets of the data processing panel: the four feature option
// menus (imputation, binning, encoding, scaling) that sit in the header cells
// of the feature table, the split-and-sample dialog that starts a run, and
// the data processing form `DataProcessWidget` that holds them.
//
// None of them holds data-set logic. A menu's Set turns its choice into one
// setting text per target feature ("-" for no operation, a method name, or a
// method, ": " and its parameter) and hands its whole `settings` mapping to
// `parent_set_func`; the dialog hands its texts, unconverted, to
// `parent_split_func`; the form forwards its events to the handler
// attributes the panel binds after construction. Handler attributes are
// plain class attributes (None until bound), not traits.
#include "prelude.hpp"
#include "quorvel/dashboard/custom_widgets/kit.hpp"
#include "quorvel/dashboard/custom_widgets/process_templates.hpp"

#include <functional>
#include <string>
#include <vector>

namespace quorvel::dashboard::custom_widgets::process {

// Defines the widgets that collect preprocessing choices in the browser and pass them to callbacks
// owned by a panel. Menu events keep a menu's target choices consistent; Set then resolves the
// targets, writes one text per feature into the settings mapping, calls the owner and resets the
// menu. The form works the same way: an event updates traits, refreshes the table through a
// callback and rebuilds a settings mapping. Callbacks start as None and must be bound on the
// instance before their events arrive, since calling None raises. Lists and mappings meant for the
// browser are replaced rather than edited, because traitlets notices assignment and not a change
// in place.
constexpr qv::ThisModule self_module{"quorvel.dashboard.custom_widgets.process"};

namespace {

using qv::equals;
using qv::item;
using qv::truthy;

py::tuple template_base() { return py::make_tuple(kit::vuetify_template()); }
// Looks the name up on the module at the moment of the call, so the function must already have
// been defined in the module body.
py::object module_fn(const char* name) { return self_module().attr(name); }

// ---- traits ----

py::object texts(std::initializer_list<const char*> values) {
    // These are the choices a menu offers. The inner Unicode trait makes traitlets refuse a list
    // that holds anything but text.
    py::list defaults;
    for (const char* value : values) defaults.append(py::str(value));
    return kit::synced("List", py::make_tuple(kit::traitlets().attr("Unicode")()),
                       py::dict("default_value"_a = defaults));
}
// Starts empty and accepts text items alone, so feature names placed in a picked list have to be
// strings.
py::object text_list() { return kit::synced("List", py::make_tuple(kit::traitlets().attr("Unicode")())); }
// Starts false but also accepts None. The handlers read these boxes through truthy, so None counts
// as off.
py::object nullable_flag() { return kit::flag(false, true); }
py::object nullable_text(const char* value) { return kit::text_or_none(py::str(value)); }
py::object nullable_dict() {
    return kit::synced("Dict", py::tuple(), py::dict("allow_none"_a = true));
}
// Feature rows may carry numpy numbers or NaN: they travel through json_safe.
py::object safe_list() { return kit::with_to_json(kit::list(), module_fn("_json_safe")); }
// The value is a child widget or None. Widget serialization sends the child as a model reference,
// since a widget object has no JSON form of its own.
py::object widget_slot() {
    return kit::widget_ref(kit::synced("Any", py::make_tuple(py::none()), py::dict("allow_none"_a = true)));
}

// ---- the option menus ----

enum class Menu { imputation, binning, scaling, encoding };

// Trait and operation names that differ between menus, kept together so the shared handlers can
// work on whichever menu they are given. The pointers refer to string literals, so copies of the
// struct stay valid.
struct MenuNames {
    const char* picked;      // the picked-list trait
    const char* method;      // the method trait
    const char* ops_type;    // the hand-over's first argument
};

// The first two names must match traits declared in define_menus, because they are used for
// attribute access by text. Imputation has its own picked list name, while the other three menus
// share selected_features.
MenuNames names_of(Menu menu) {
    switch (menu) {
        case Menu::imputation: return {"impute_features", "impute_method", "imputation"};
        case Menu::binning: return {"selected_features", "binning_method", "binning"};
        case Menu::scaling: return {"selected_features", "scaling_method", "scaling"};
        case Menu::encoding: return {"selected_features", "encoding_method", "encoding"};
    }
    // Reached just for a value outside the enum, as the switch covers its four members.
    return {"", "", ""};
}

// Each assignment is a separate trait change and is synced to the browser, which is how the boxes
// there become unticked.
void set_flags(py::handle self, std::initializer_list<const char*> flags) {
    for (const char* flag : flags) self.attr(flag) = false;
}
// Assigns a new list instead of clearing the old one, so that traitlets sees a change and syncs
// it.
void empty_picked(py::handle self, Menu menu) { self.attr(names_of(menu).picked) = py::list(); }

// The setting text of the current method (exact comparison of the method text).
std::string setting_text(py::handle self, Menu menu) {
    // Converting through str also covers a method trait holding None: impute_method allows it, and
    // its text "None" then takes the same path as the "None" choice and yields "-".
    std::string method = py::str(self.attr(names_of(menu).method));
    switch (menu) {
        case Menu::imputation:
            // The constant is inserted as typed, without conversion: const_val "0" gives
            // "Constant: 0".
            if (method == "Constant") return "Constant: " + std::string(py::str(self.attr("const_val")));
            if (method == "None") return "-";
            return method;
        case Menu::binning:
            if (method == "None") return "-";
            // number_bins is text and is not checked here. Quantile with "10" gives "Quantile:
            // 10".
            return method + ": " + std::string(py::str(self.attr("number_bins")));
        case Menu::scaling:
            if (method == "None") return "-";
            // The bounds come from integer traits, so the defaults 0 and 1 give "Minmax: [0, 1]".
            // Their order is not compared here.
            if (method == "Minmax")
                return "Minmax: [" + std::string(py::str(self.attr("scale_min"))) + ", " +
                       std::string(py::str(self.attr("scale_max"))) + "]";
            return method;
        case Menu::encoding:
            if (method == "None") return "-";
            return method;
    }
    return "-";
}

// Collects names in row order. A null type means no filter, and the test for it comes first so
// that the row's type is not read in that case.
py::list names_of_type(py::handle features, const char* type) {
    py::list out;
    for (py::handle row : features)
        if (type == nullptr || equals(item(row, "type"), type)) out.append(item(row, "name"));
    return out;
}

// The first target choice that is set: "all", then "numerical_only", then
// "categorical_only", then the picked names as they stand.
py::list targets_of(py::handle self, Menu menu) {
    py::object features = self.attr("features");
    // "All" means all features the operation applies to. With age numerical and city categorical,
    // binning yields age, encoding yields city, and imputation and scaling yield both.
    if (truthy(self.attr("all"))) {
        if (menu == Menu::binning) return names_of_type(features, "numerical");
        if (menu == Menu::encoding) return names_of_type(features, "categorical");
        return names_of_type(features, nullptr);
    }
    // The menu is tested before the trait is read because binning and encoding declare no
    // numerical_only, and reading it there would raise. The same holds below for categorical_only,
    // which belongs to imputation alone.
    if ((menu == Menu::imputation || menu == Menu::scaling) && truthy(self.attr("numerical_only")))
        return names_of_type(features, "numerical");
    if (menu == Menu::imputation && truthy(self.attr("categorical_only")))
        return names_of_type(features, "categorical");
    // Names are copied into a new list without being checked against features, so a picked name
    // whose row has since gone is still returned.
    py::list picked;
    for (py::handle name : self.attr(names_of(menu).picked)) picked.append(name);
    return picked;
}

// Clearing show closes the card. The chosen method stays, as do the bin count and the scaling
// bounds, so the next opening starts from them.
void reset_after_set(py::handle self, Menu menu) {
    if (menu == Menu::imputation) {
        set_flags(self, {"all", "numerical_only", "categorical_only", "show"});
        empty_picked(self, menu);
        // Imputation alone has a constant to forget, which is one reason it has its own branch.
        self.attr("const_val") = py::none();
        return;
    }
    // Binning and encoding take this path too.
    set_flags(self, {"all", "show"});  // the scaling menu keeps numerical_only
    empty_picked(self, menu);
}

// Set: write the text under every target into `settings` in place (the
// browser's copy is not resent), hand the whole mapping over, then reset the
// target choices. A failing hand-over leaves the written entries and the
// open card as they are.
void set(py::handle self, Menu menu) {
    // The text is worked out once, before anything is written, so every target of one Set gets the
    // same setting.
    py::object text = py::str(setting_text(self, menu));
    // The trait allows None, but writing an entry needs a mapping, so the panel must have assigned
    // one before Set is used with targets.
    py::object settings = self.attr("settings");
    // Entries of features that are not targeted stay as earlier Sets left them, and a name listed
    // twice is simply written twice. Quantile with 10 bins on age adds "age": "Quantile: 10"
    // beside whatever is already there.
    for (py::handle name : targets_of(self, menu)) settings[name] = text;
    // Called even when no feature was targeted, with the mapping as it stands. The owner receives
    // the same mapping object that the trait holds, not a copy.
    self.attr("parent_set_func")(py::str(names_of(menu).ops_type), settings);
    reset_after_set(self, menu);
}

void add_common_traits_head(qv::ClassBuilder& c) { c.attr("features", safe_list()); }

// Registers the browser events that keep the target choices from contradicting each other.
// Imputation has three boxes and its own event names, so it is handled apart from the three
// simpler menus.
void define_target_handlers(qv::ClassBuilder& c, Menu menu) {
    // Each handler clears the other target choices of its menu, whatever the
    // state of its own box.
    if (menu == Menu::imputation) {
        // A vue_ method is called by the template under the rest of its name, so renaming one
        // means changing the template as well.
        c.method("vue_select_impute_method", "self, method",
                 [](qv::Args& a) {
                     set_flags(a.self(), {"all", "numerical_only", "categorical_only"});
                     empty_picked(a.self(), Menu::imputation);
                 },
                 "A method change: clears every target box and the picked list.");
        // The box that was clicked is left alone: its new state reaches the kernel through its own
        // trait, and writing it here would undo the click.
        c.method("vue_select_all_features", "self, all",
                 [](qv::Args& a) {
                     set_flags(a.self(), {"numerical_only", "categorical_only"});
                     empty_picked(a.self(), Menu::imputation);
                 },
                 "'Apply to all features' changed: clears the other boxes and the picked list.");
        c.method("vue_select_numerical_features", "self, all",
                 [](qv::Args& a) {
                     set_flags(a.self(), {"all", "categorical_only"});
                     empty_picked(a.self(), Menu::imputation);
                 },
                 "'Apply to all numerical features' changed: clears the other boxes and the picked list.");
        c.method("vue_select_categorical_features", "self, all",
                 [](qv::Args& a) {
                     set_flags(a.self(), {"numerical_only", "all"});
                     empty_picked(a.self(), Menu::imputation);
                 },
                 "'Apply to all categorical features' changed: clears the other boxes and the picked list.");
        // The picked list is not emptied here, as it is the choice just made.
        c.method("vue_select_impute_features", "self, fs",
                 [](qv::Args& a) { set_flags(a.self(), {"all", "numerical_only", "categorical_only"}); },
                 "Features picked: clears every target box.");
        // Leaves before the shared handlers below, which would otherwise register
        // vue_select_all_features a second time with different behaviour.
        return;
    }
    // The lambdas capture menu by value because they run long after this function has returned.
    c.method("vue_select_method", "self, method",
             [menu](qv::Args& a) {
                 set_flags(a.self(), {"all"});
                 empty_picked(a.self(), menu);
             },
             "A method change: clears 'all' and the picked list.");
    c.method("vue_select_all_features", "self, all",
             [menu](qv::Args& a) {
                 empty_picked(a.self(), menu);
                 // Guarded because binning and encoding have no such trait: assigning it there
                 // would just create a stray attribute on the instance.
                 if (menu == Menu::scaling) set_flags(a.self(), {"numerical_only"});
             },
             "The 'apply to all' box changed: empties the picked list.");
    // Mirror image of the handler above: each of scaling's two boxes switches the other off, so at
    // most one stays ticked after a click.
    if (menu == Menu::scaling)
        c.method("vue_select_all_numerical_features", "self, all",
                 [](qv::Args& a) {
                     empty_picked(a.self(), Menu::scaling);
                     set_flags(a.self(), {"all"});
                 },
                 "'Apply to all numerical features' changed: empties the picked list and clears 'all'.");
    c.method("vue_select_features", "self, fs", [](qv::Args& a) { set_flags(a.self(), {"all"}); },
             "Features picked: clears 'all'.");
}

// Shared recipe for the four menus. The traits callback declares what differs between them; the
// callback slot, template, Set handler and target handlers follow, and build comes last because it
// creates the class from what was collected.
void define_menu(qv::Module& m, Menu menu, const char* name, const char* doc, const MenuTemplate& look,
                 const std::function<void(qv::ClassBuilder&)>& traits) {
    qv::ClassBuilder c = m.cls(name, template_base(), doc);
    traits(c);
    // A plain attribute, so it is not synced. Bound on an instance it is called without the widget
    // as first argument, which is why set passes just the operation type and the mapping.
    c.attr("parent_set_func", py::none());
    kit::add_template(c, self_module, menu_template(look));
    // The browser's event argument is accepted and dropped; Set reads what it needs from the
    // traits.
    c.method("vue_set", "self, data=None", [menu](qv::Args& a) { set(a.self(), menu); },
             "Set: writes the setting text under every target feature into `settings` and hands the whole "
             "mapping to parent_set_func(ops_type, settings).");
    define_target_handlers(c, menu);
    c.build(m);
}

// The method texts offered here are the ones setting_text compares against, exactly and with case.
// Renaming "Minmax" in the list alone, for example, would make the setting lose its bounds without
// any error.
void define_menus(qv::Module& m) {
    define_menu(m, Menu::imputation, "ImputationWidget",
                "The imputation option menu: Mean, Median, Most frequent, Constant (with its value) or None.",
                imputation_look(), [](qv::ClassBuilder& c) {
                    add_common_traits_head(c);
                    c.attr("impute_methods", texts({"Mean", "Median", "Most frequent", "Constant", "None"}))
                        .attr("impute_method", nullable_text("Mean"))
                        .attr("const_val", nullable_text(""))
                        .attr("impute_features", text_list())
                        .attr("show", nullable_flag())
                        .attr("all", nullable_flag())
                        .attr("numerical_only", nullable_flag())
                        .attr("categorical_only", nullable_flag())
                        .attr("disabled", nullable_flag())
                        .attr("settings", nullable_dict());
                });
    // number_bins is a text trait, so whoever reads the finished setting has to parse the number.
    define_menu(m, Menu::binning, "BinningWidget",
                "The binning option menu: Uniform or Quantile with a number of bins (held as text), or None.",
                binning_look(), [](qv::ClassBuilder& c) {
                    add_common_traits_head(c);
                    c.attr("binning_methods", texts({"Uniform", "Quantile", "None"}))
                        .attr("selected_features", text_list())
                        .attr("binning_method", kit::text("Uniform"))
                        .attr("number_bins", kit::text("10"))
                        .attr("show", nullable_flag())
                        .attr("all", nullable_flag())
                        .attr("disabled", nullable_flag())
                        .attr("settings", nullable_dict());
                });
    // The bounds are Int traits, so traitlets refuses text or a fraction before it can reach the
    // setting.
    define_menu(m, Menu::scaling, "ScalingWidget",
                "The scaling option menu: Standardize, Minmax with integer bounds, or None.", scaling_look(),
                [](qv::ClassBuilder& c) {
                    add_common_traits_head(c);
                    c.attr("scaling_methods", texts({"Standardize", "Minmax", "None"}))
                        .attr("selected_features", text_list())
                        .attr("scaling_method", kit::text("Standardize"))
                        .attr("scale_min", kit::integer(0))
                        .attr("scale_max", kit::integer(1))
                        .attr("show", nullable_flag())
                        .attr("all", nullable_flag())
                        .attr("disabled", nullable_flag())
                        .attr("numerical_only", nullable_flag())
                        .attr("settings", nullable_dict());
                });
    define_menu(m, Menu::encoding, "EncodingWidget", "The encoding option menu: Ordinal, Onehot or None.",
                encoding_look(), [](qv::ClassBuilder& c) {
                    add_common_traits_head(c);
                    c.attr("encoding_methods", texts({"Ordinal", "Onehot", "None"}))
                        .attr("encoding_method", kit::text("Ordinal"))
                        .attr("selected_features", text_list())
                        .attr("show", nullable_flag())
                        .attr("all", nullable_flag())
                        .attr("disabled", nullable_flag())
                        .attr("settings", nullable_dict());
                });
}

// ---- the split-and-sample dialog ----

// The settings as typed: "split" and "sample" while switched on, "register" always.
py::dict split_settings(py::handle self) {
    // A missing key means the step is switched off, so the receiver tests for presence. With the
    // default traits the result is {"split": {"ratio": "0.2", "random_state": "0"}, "register":
    // {"name": ""}}, with no "sample" entry. Ratios and seeds remain text.
    py::dict settings;
    if (truthy(self.attr("split")))
        settings["split"] = py::dict("ratio"_a = self.attr("split_ratio"), "random_state"_a = self.attr("split_random_state"));
    if (truthy(self.attr("sample")))
        settings["sample"] = py::dict("method"_a = self.attr("sample_method"), "ratio"_a = self.attr("sample_ratio"),
                                      "random_state"_a = self.attr("sample_random_state"));
    settings["register"] = py::dict("name"_a = self.attr("register_name"));
    return settings;
}

void define_split_dialog(qv::Module& m) {
    qv::ClassBuilder c = m.cls("SplitAndSampleWidget", template_base(),
                               "The 'Process and register' button and its dialog of subsampling, train-test split "
                               "and register settings; the values travel as the texts typed.");
    // The widget starts disabled and with the split switched on. No handler of this class enables
    // it, so that is left to the owner.
    c.attr("dialog", kit::flag(false, true))
        .attr("disabled", kit::flag(true, true))
        .attr("sample", kit::flag(false, true))
        .attr("sample_methods", texts({"Random"}))
        .attr("sample_method", nullable_text("Random"))
        .attr("sample_ratio", nullable_text("0.2"))
        .attr("sample_random_state", nullable_text("0"))
        .attr("split", kit::flag(true, true))
        .attr("split_ratio", nullable_text("0.2"))
        .attr("split_random_state", nullable_text("0"))
        .attr("register_name", nullable_text(""));
    c.attr("parent_process_func", py::none()).attr("parent_split_func", py::none());
    kit::add_template(c, self_module, split_dialog_template());
    // The callback gets no arguments, so it must already know which panel it serves.
    c.method("vue_process", "self, data=None", [](qv::Args& a) { a.self().attr("parent_process_func")(); },
             "The dialog opened: calls parent_process_func().");
    c.method("vue_split_func", "self, data=None",
             [](qv::Args& a) {
                 py::object self = a.self();
                 // The callback runs to its end before the next line. If it raises, the dialog
                 // stays open with the typed values still in their traits.
                 self.attr("parent_split_func")(split_settings(self));
                 self.attr("dialog") = false;
             },
             "Run: hands the settings to parent_split_func and closes the dialog once it returned.");
    c.build(m);
}

// ---- the data processing form ----

py::dict task_settings(py::handle self) {
    // Makes a new mapping on each call, so that assigning it to the settings trait can be seen as
    // a change.
    return py::dict("target_feature"_a = self.attr("target_feature"), "task_type"_a = self.attr("task_type"),
                    "sample_weight"_a = self.attr("sample_weight"));
}

// The order matters: the target is stored first, the table is refreshed, the task type is read
// from the refreshed rows, and settings is rebuilt last so that it includes that type.
void set_target(py::handle self, py::handle feature) {
    self.attr("target_feature") = feature;
    py::list weights;
    // The target cannot serve as its own weight. With target_features ["age", "income"] and income
    // chosen, sample_weights becomes ["age"].
    for (py::handle name : self.attr("target_features"))
        if (!equals(name, feature)) weights.append(name);
    self.attr("sample_weights") = weights;
    // Runs before rows is read below, so rows replaced by this callback are the ones searched.
    self.attr("update_table_func")();
    // If no row matches, as when the target was cleared to None, task_type keeps its earlier
    // value. If several rows share the name, the last one decides. A type other than "numerical"
    // gives Classification.
    for (py::handle row : self.attr("rows"))  // every row, no early exit
        if (equals(item(row, "name"), feature))
            self.attr("task_type") = equals(item(row, "type"), "numerical") ? "Regression" : "Classification";
    self.attr("settings") = task_settings(self);
}

void set_sample_weight(py::handle self, py::object feature) {
    // sample_weight accepts text or None, so an empty mapping would be refused by the trait if it
    // were passed on.
    if (py::isinstance<py::dict>(feature) && py::len(feature) == 0) feature = py::none();  // a cleared select
    self.attr("sample_weight") = feature;
    self.attr("update_table_func")();
    // Rebuilt after the refresh, so a change the callback makes to the task traits is included.
    self.attr("settings") = task_settings(self);
}

// "<n> of <m> features selected": the selected rows of the table's rows
// (used_rows), the target's row not counted, since it is the target.
void update_selection_note(py::handle self, py::handle selection) {
    // None means "use the current selected trait", which lets other code refresh the note after
    // the table has changed without knowing the selection.
    py::object rows = selection.is_none() ? py::object(self.attr("selected"))
                                          : py::reinterpret_borrow<py::object>(selection);
    py::object target = self.attr("target_feature");
    // Sets of names, so rows that repeat a name count once in either number.
    py::set listed;
    for (py::handle row : self.attr("used_rows"))
        if (!equals(item(row, "name"), target)) listed.add(item(row, "name"));
    py::set chosen;
    for (py::handle row : rows.is_none() ? py::list() : py::list(rows)) {
        py::object name = item(row, "name");
        // Selected rows that are no longer in the table, and the target's own row, are left out
        // here. With age, city and income in used_rows, income as target, and age and income
        // selected, the note reads "1 of 2 features selected".
        if (qv::contains(listed, name)) chosen.add(name);
    }
    self.attr("selection_note") = py::str(std::to_string(py::len(chosen)) + " of " + std::to_string(py::len(listed)) +
                                          " features selected");
}

// A new row selection: the note, then the panel's handler with the whole selection.
void hand_over_selection(py::handle self, py::handle selection) {
    // None from the browser means nothing is selected, but update_selection_note would read it as
    // "use the selected trait". Turning it into an empty list keeps the note at 0.
    update_selection_note(self, selection.is_none() ? py::object(py::list())
                                                    : py::reinterpret_borrow<py::object>(selection));
    // The handler gets the selection as it arrived, so it must cope with None as well as a list.
    // The target's row is not filtered out of it.
    self.attr("handle_select_feature_func")(selection);
}

// The header box: every row of the table, on every page, or none.
void select_all(py::handle self, py::handle checked) {
    // Starts empty, so an unticked box needs no branch of its own: the empty list clears the
    // selection.
    py::list chosen;
    if (truthy(checked))
        for (py::handle row : self.attr("used_rows")) chosen.append(row);
    // Set from the kernel so that the row boxes in the browser follow the header box. The handler
    // is then called directly with the same list.
    self.attr("selected") = chosen;
    hand_over_selection(self, chosen);
}

// Two row lists play different parts: rows is searched for the target's type, while used_rows
// supplies the table's count and the select-all choice. Those and selected hold feature rows,
// hence the JSON-safe form; the name lists travel as they are.
void define_form_traits(qv::ClassBuilder& c) {
    c.attr("status", kit::text("init"))
        .attr("msg", kit::text_or_none(py::none()))
        .attr("headers", kit::list())
        .attr("rows", safe_list())
        .attr("used_rows", safe_list())
        .attr("selected", safe_list())
        .attr("target_features", kit::list())
        .attr("target_feature", kit::text_or_none(py::none()))
        .attr("task_types", texts({"Regression", "Classification"}))
        .attr("task_type", kit::text_or_none(py::none()))
        .attr("sample_weights", kit::list())
        .attr("sample_weight", kit::text_or_none(py::none()))
        .attr("settings", nullable_dict())
        .attr("selection_note", kit::text(""));
    // One slot per child widget, empty until the owner puts a widget there.
    for (const char* slot : {"impute_widget", "binning_widget", "encoding_widget", "scaling_widget",
                             "other_setting_widget"})
        c.attr(slot, widget_slot());
}

void define_form(qv::Module& m) {
    qv::ClassBuilder c = m.cls("DataProcessWidget", template_base(),
                               "The data processing form: task settings, the feature table with its option menus "
                               "and type menus, the split-and-sample dialog and the run's status.");
    define_form_traits(c);
    // update_table_func is needed by both the target and the weight event, so it has to be bound
    // before either can fire.
    c.attr("handle_select_feature_func", py::none())
        .attr("handle_change_feature_type", py::none())
        .attr("update_table_func", py::none());
    kit::add_template(c, self_module, form_template());
    c.method("vue_set_target", "self, feature=None", [](qv::Args& a) { set_target(a.self(), a["feature"]); },
             "The target changed: sets target_feature and sample_weights, refreshes the table through "
             "update_table_func, takes the task type from the target row's type and rebuilds settings.");
    c.method("vue_set_sample_weight", "self, feature=None",
             [](qv::Args& a) { set_sample_weight(a.self(), a["feature"]); },
             "The sample weight changed (an empty mapping or None when cleared): refreshes the table and "
             "rebuilds settings.");
    c.method("vue_select_features", "self, features=None",
             [](qv::Args& a) { hand_over_selection(a.self(), a["features"]); },
             "The row selection changed: updates selection_note and hands the whole selection to "
             "handle_select_feature_func.");
    c.method("vue_select_all", "self, data=None", [](qv::Args& a) { select_all(a.self(), a["data"]); },
             "The table's header box: a true `data` selects every row of used_rows, on every page, a false one "
             "none; then as vue_select_features.");
    // Has no vue_ prefix, so a template event cannot reach it; it is meant to be called from
    // Python, for instance after used_rows has been replaced.
    c.method("update_selection_note", "self, selection=None",
             [](qv::Args& a) { update_selection_note(a.self(), a["selection"]); },
             "Sets selection_note, '<n> of <m> features selected', from `selection` (None: `selected`) and the "
             "table's rows; the target's row is not counted.");
    // The row is not changed here. The handler receives the feature and the new type and is
    // responsible for updating the rows.
    c.method("vue_change_to_numerical", "self, feature",
             [](qv::Args& a) { a.self().attr("handle_change_feature_type")(a["feature"], "numerical"); },
             "A row's type menu chose 'numerical'.");
    c.method("vue_change_to_categorical", "self, feature",
             [](qv::Args& a) { a.self().attr("handle_change_feature_type")(a["feature"], "categorical"); },
             "A row's type menu chose 'categorical'.");
    c.build(m);
}

}  // namespace

QV_MODULE(self_module.name) {
    m.doc("The data processing form, its feature option menus and its split-and-sample dialog.");
    m.set("traitlets", py::reinterpret_borrow<py::object>(qv::import("traitlets")));
    m.set("v", py::reinterpret_borrow<py::object>(qv::import("ipyvuetify")));
    // Must come before the define_ calls: safe_list fetches this function by name while the
    // classes are being declared, and the lookup would fail if it did not exist yet. The widget
    // parameter is there because ipywidgets passes it, and it goes unused.
    m.def(
        "_json_safe", "value, widget=None", [](qv::Args& a) { return kit::json_safe(a["value"]); },
        "The JSON form of feature rows: NaN and infinite numbers as None, numpy numbers as plain ones.");
    define_menus(m);
    define_split_dialog(m);
    define_form(m);
}

}  // namespace quorvel::dashboard::custom_widgets::process
