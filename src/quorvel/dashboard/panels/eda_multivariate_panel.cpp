// EDAMultivariatePanel: the multivariate exploration panel. Three tabs over
// one registered data set: a correlation heatmap, a principal-component
// view (loadings beside a 3-D scatter of three components) and a UMAP view
// (a 3-D scatter of three embedding components).
//
// The PCA and UMAP fits are cached on the panel with what they were made
// from: the component count (and for UMAP the neighbour count), the split
// name, the data set's name and its table object itself. The data set is
// reloaded in place when another one is chosen, so the object never tells
// a change; its table (compared by identity) and name do. Only a changed
// key refits; every other setting only redraws from the cache.
//
// The UMAP view defers its first fit: the framework's silent first build
// of the tab only raises `umap_sign`; the next showing computes.
#include "prelude.hpp"
#include "quorvel/dashboard/panels/view_ops.hpp"

#include <string>

namespace quorvel::dashboard::panels::eda_multivariate_panel {

// The module name shared by `global`, `v`, `handler` and QV_MODULE. All of them must point to this
// module, because the panel finds its workers, plot functions and handlers by name in it.
constexpr qv::ThisModule self_module{"quorvel.dashboard.panels.eda_multivariate_panel"};

namespace {

using qv::contains;
using qv::equals;
using qv::item;
using view_ops::builtin;
using view_ops::one;
using view_ops::tab_entry;
using view_ops::setting;
using view_ops::tab_record;

constexpr view_ops::Global global{self_module};
constexpr view_ops::Component v{self_module};

// ---- the settings catalogue ----

py::dict spec(py::object default_, py::object type, py::object info, const char* label) {
    // The arguments are taken by value and moved into the dictionary, which avoids extra reference
    // counting. `info` is not copied: it is either a list of choices or the step, min and max from
    // number_info.
    py::dict s;
    s["default"] = std::move(default_);
    s["type"] = std::move(type);
    s["info"] = std::move(info);
    s["label"] = py::str(label);
    return s;
}

// The bounds are doubles, so they reach Python as floats even for whole-number settings:
// number_info(1, 1, 20) gives step 1.0, min 1.0 and max 20.0. The integer type is carried by the
// setting's own `type` entry.
py::dict number_info(double step, double min, double max) {
    return py::dict("step"_a = step, "min"_a = min, "max"_a = max);
}

// Returns a new list on each call with the text "None" in front, so for features a and b the
// choices are None, a, b. Used both for the first catalogue and when another data set is loaded.
py::list colour_choices(py::handle feature_names) {
    py::list choices = one(py::str("None"));
    for (py::handle name : feature_names) choices.append(name);
    return choices;
}

// Counts from 1, so "PC" gives PC1 to PC5. component_index undoes this numbering when a scatter is
// drawn, so the two must keep the same form of prefix followed by number. The five names match the
// default component count in scatter_tab.
py::list component_names(const char* prefix) {
    py::list names;
    for (int i = 1; i <= 5; ++i) names.append(py::str(std::string(prefix) + std::to_string(i)));
    return names;
}

// The seven settings of a scatter tab; `prefix` names the components.
py::dict scatter_tab(const char* prefix, py::handle feature_names) {
    // The deep copies give a tab its own nested lists and dictionaries, so a later change to one
    // tab's entry cannot reach another. Python's deepcopy returns type objects such as str and int
    // unchanged, so the `type` entries still compare equal.
    py::object deepcopy = qv::import("copy").attr("deepcopy");
    py::object str = builtin("str");
    py::list methods = one(py::str("Random"));
    methods.append(py::str("None"));
    py::dict sample_method = spec(py::str("Random"), str, methods, "Sampling Method");
    sample_method["control"] = py::dict("sample_size"_a = one(py::str("Random")));
    py::dict sample_size = spec(py::str("0.01"), builtin("float"), number_info(0.01, 0, 1), "Sampling Proportion");
    py::dict n_components = spec(py::str("5"), builtin("int"), number_info(1, 1, 20), "Num of Components");
    std::string p = prefix;
    py::dict tab;
    // The three axes start on the first three components, for example PC1, PC2 and PC3, which
    // needs a fit of at least three. The default count of 5 covers them.
    tab["feature_x"] = spec(py::str(p + "1"), str, component_names(prefix), "Coordinate-X");
    tab["feature_y"] = spec(py::str(p + "2"), str, component_names(prefix), "Coordinate-Y");
    tab["feature_z"] = spec(py::str(p + "3"), str, component_names(prefix), "Coordinate-Z");
    tab["feature_color"] = spec(py::str("None"), str, colour_choices(feature_names), "Color");
    tab["sample_method"] = deepcopy(sample_method);
    tab["sample_size"] = deepcopy(sample_size);
    tab["n_components"] = deepcopy(n_components);
    return tab;
}

// Correlation has an empty entry because it has no settings of its own. UMAP gets the same seven
// settings as PCA, with C as prefix, and the neighbour count as an eighth that is marked hidden.
py::dict catalogue(py::handle feature_names) {
    py::dict tabs;
    tabs["corr"] = py::dict();
    tabs["pca"] = scatter_tab("PC", feature_names);
    py::dict umap = scatter_tab("C", feature_names);
    py::dict neighbours = spec(py::str("10"), builtin("int"), number_info(1, 1, 50), "Num of Neighbors");
    neighbours["hide"] = true;
    umap["n_neighbors"] = neighbours;
    tabs["umap"] = umap;
    return tabs;
}

// Reads the names from the experiment's data set information, so after another data set has been
// chosen it must be called only once loading is done.
py::object feature_names_of(py::handle self) {
    return item(self.attr("experiment").attr("get_dataset_info")(), "all_feature_names");
}

// Sets up the state the tabs share: the settings catalogue, one output widget per chart, and the
// fit caches. The split selector has to exist before any tab draws, since its value is part of
// every cache key.
void construct(qv::Args& a) {
    py::object self = a.self();
    a.super().attr("__init__")("experiment"_a = a["experiment"], "data_select_disable"_a = a["data_select_disable"],
                               "param_dict"_a = a["param_dict"]);
    self.attr("get_dataset_select")();
    self.attr("data_select") = self.attr("get_data_select")();
    // A param_dict given by the caller is kept as it is and may lack tabs or settings, which is
    // why the data-set handler tests for them before it touches them.
    if (a["param_dict"].is_none()) {
        self.attr("param_dict") = catalogue(feature_names_of(self));
        self.attr("sort_out_param")();
    }
    py::dict tabs;
    tabs["corr"] = tab_entry(self, "Correlation", "_corr_panel", "_update_corr", "mdi-grid");
    tabs["pca"] = tab_entry(self, "PCA", "_pca_panel", "_update_pca", "mdi-alpha-p-box-outline");
    tabs["umap"] = tab_entry(self, "UMAP", "_umap_panel", "_update_umap", "mdi-alpha-u-box-outline");
    self.attr("switch_dict") = tabs;
    for (const char* area : {"right_out", "left_out", "umap_out", "corr_out"})
        self.attr(area) = global("widgets").attr("Output")();
    self.attr("umap_sign") = 0;
    self.attr("umap_params") = py::dict("n_components"_a = py::none(), "n_neighbors"_a = py::none());
    self.attr("pca_params") = py::dict("n_components"_a = py::none());
    // With the sources at None, same_source answers false, so the first update of PCA or UMAP fits
    // in any case. Each worker is kept beside its result because the scatter is drawn by a method
    // of the worker.
    for (const char* slot : {"pca_obj", "pca_result", "umap_obj", "umap_result", "_pca_source", "_umap_source"})
        self.attr(slot) = py::none();
}

// ---- what a cached fit was made from ----

// (split, data set name, table object) of the panel now.
py::tuple source_now(py::handle self) {
    // The tuple holds a reference to the table, so a kept source keeps its table alive. A newly
    // loaded table can therefore never take over the old one's identity and pass for it.
    py::object ds = self.attr("ds");
    return py::make_tuple(self.attr("data_select").attr("v_model"), ds.attr("name"), ds.attr("data"));
}

// The table is compared by identity, which costs nothing however large it is and avoids an
// element-by-element comparison. The other side of this is that a change made inside the same
// table object does not count as a new source.
bool same_source(py::handle kept, const py::tuple& now) {
    if (kept.is_none()) return false;
    return equals(item(kept, 0), now[0]) && equals(item(kept, 1), now[1]) && item(kept, 2).is(now[2]);
}

// The index of a component setting: the number after the last `prefix`, less one.
py::object component_index(py::handle name, const char* prefix) {
    // Splits at the last prefix only, then turns the number into a zero-based column. "PC3" splits
    // into an empty text and "3" and gives 2; "C10" gives 9. A name without the prefix comes back
    // whole, so "x" reaches int() and fails there.
    py::object tail = item(py::str(name).attr("rsplit")(prefix, 1), -1);
    try {
        return builtin("int")(tail) - py::int_(1);
    } catch (py::error_already_set& e) {
        // Only a failed number conversion gets the clearer message, with the original error
        // chained to it. Other Python errors pass through unchanged.
        if (!e.matches(PyExc_ValueError)) throw;
        qv::raise_from(e, PyExc_ValueError,
                       "A coordinate setting must name a component as " + std::string(prefix) +
                           " followed by its number (it is " + std::string(py::repr(name)) + ").");
    }
}

// The scatter of three cached components of `tab`, drawn by `worker`'s
// `method`; returns its option document after setting its size.
py::object scatter(py::handle self, const char* tab, const char* prefix, py::handle worker, py::handle result,
                   const char* method, const py::dict& size_kw) {
    // Both callers run this inside draw_in, so a bad sampling setting or component name is handled
    // like a failed plot. The row count given for sampling is that of the whole data set and not
    // of the chosen split.
    auto [how, size] = view_ops::sample_arguments(setting(self, tab, "sample_method"),
                                                  setting(self, tab, "sample_size"),
                                                  item(self.attr("ds").attr("shape"), 0));
    // The whole table of cached components goes to the worker, and the three indexes pick the
    // columns to show. Choosing other axes therefore needs no new fit.
    py::object values = result.attr("table").attr("to_numpy")();
    py::object drawn = worker.attr(method)(
        values, component_index(setting(self, tab, "feature_x"), prefix),
        component_index(setting(self, tab, "feature_y"), prefix), component_index(setting(self, tab, "feature_z"), prefix),
        "feature_color"_a = setting(self, tab, "feature_color"), "sample_method"_a = how, "sample_size"_a = size);
    py::object document = drawn.attr("options");
    // The size goes into the document before it is plotted. The PCA tab passes two columns in
    // `size_kw` because its scatter shares the row with the loadings; UMAP passes an empty
    // dictionary.
    document["figsize"] = view_ops::figsize(self, size_kw);
    global("vistrel_plot")(document);
    return document;
}

// A deep copy of the cached result holding `options` and its first 15 rows.
py::object latest_of(py::handle result, py::handle options) {
    // The copy protects the cache: cutting the cached table itself to 15 rows would leave later
    // redraws with only those rows. The options are set after copying, so the copy refers to the
    // very documents that were drawn. A table with fewer than 15 rows is kept whole.
    py::object copy = qv::import("copy").attr("deepcopy")(result);
    copy.attr("options") = options;
    copy.attr("table") = copy.attr("table").attr("iloc")[py::slice(0, 15, 1)];
    return copy;
}

// ---- the Correlation tab ----

void update_corr(py::handle self) {
    // Correlation has no cache, so each call computes it again. The computation and sizing run
    // outside draw_in, so their errors reach the caller, while a plotting error stays in the chart
    // area.
    py::object record = tab_record(self, "corr");
    py::object result = self.attr("ds").attr("eda_correlation")("dataset"_a = self.attr("data_select").attr("v_model"));
    // Recorded before the document is sized and drawn. The changes below are made to the result's
    // own options, so the recorded result shows them too, and it stays recorded when the plot
    // fails.
    record["latest_result"] = result;
    py::object document = result.attr("options");
    py::object height = self.attr("flex_height")();
    item(document, "visualMap")["itemHeight"] =
        global("get_itemheight")("height"_a = height, "top"_a = item(item(document, "grid"), "top"), "bottom"_a = "20%");
    document["figsize"] = view_ops::figsize(self, py::dict());
    view_ops::draw_in(self.attr("corr_out"), [&] {
        global("vistrel_plot")(document);
        return py::object(document);
    });
}

// The row is stored only after the update has returned. If computing the correlation raises,
// output_area stays empty and the next showing of the tab tries again.
void corr_panel(py::handle self) {
    py::object record = tab_record(self, "corr");
    if (py::len(item(record, "output_area")) > 0) return;
    py::object card = self.attr("display_card")(self.attr("corr_out"), "lg"_a = 12, "padding_x"_a = true);
    py::object row = v("Row")("children"_a = one(card));
    self.attr("_update_corr")();
    record["output_area"] = one(row);
}

// ---- the PCA tab ----

void fit_pca(py::handle self, const py::tuple& now) {
    // Compares the component count and the source with those of the last fit. Going from 5 to 8
    // components or to another split refits, while a new axis, colour or sample size does not.
    py::object n = setting(self, "pca", "n_components");
    if (equals(n, item(self.attr("pca_params"), "n_components")) && same_source(self.attr("_pca_source"), now)) return;
    py::object worker = global("EDAPCA")(self.attr("ds"));
    py::object result = worker.attr("run")("n_components"_a = n, "dataset"_a = now[0]);
    // The cache is written only after the run has succeeded, so a failed fit leaves the earlier
    // worker, result and key together. These four attributes must change as a set, or a redraw
    // could pair a worker with another fit's result.
    self.attr("pca_obj") = worker;
    self.attr("pca_result") = result;
    self.attr("pca_params") = py::dict("n_components"_a = n);
    self.attr("_pca_source") = now;
}

// The fit runs outside draw_in, so its errors reach the caller. The two charts are then drawn
// independently: if the loadings fail, the scatter is still tried. The latest result changes only
// when both were drawn, so it never mixes charts from two updates.
void update_pca(py::handle self) {
    fit_pca(self, source_now(self));
    py::object result = self.attr("pca_result");
    py::dict two("cols"_a = 2);
    py::object loading = result.attr("options");
    // Hides the colour scale of the loadings. This edits the cached document, so the setting is
    // still there at the next redraw and writing it again changes nothing.
    item(loading, "visualMap")["show"] = false;
    loading["figsize"] = view_ops::figsize(self, two);
    py::object drawn_loading = view_ops::draw_in(self.attr("left_out"), [&] {
        global("vistrel_plot")(loading);
        return py::object(loading);
    });
    py::object drawn_scatter = view_ops::draw_in(self.attr("right_out"), [&] {
        return scatter(self, "pca", "PC", self.attr("pca_obj"), result, "visualize_pca_scatter", two);
    });
    if (drawn_loading.is_none() || drawn_scatter.is_none()) return;
    py::dict options;
    options["loading"] = drawn_loading;
    options["scatter"] = drawn_scatter;
    tab_record(self, "pca")["latest_result"] = latest_of(result, options);
}

// Puts the loadings card first and the scatter card second. As in the Correlation tab, the row is
// stored after the update, so a fit that raises leaves the tab unbuilt.
void pca_panel(py::handle self) {
    py::object record = tab_record(self, "pca");
    if (py::len(item(record, "output_area")) > 0) return;
    py::list cards = one(self.attr("display_card")(self.attr("left_out")));
    cards.append(self.attr("display_card")(self.attr("right_out")));
    py::object row = v("Row")("children"_a = cards);
    self.attr("_update_pca")();
    record["output_area"] = one(row);
}

// ---- the UMAP tab ----

void fit_umap(py::handle self, const py::tuple& now, py::handle worker_class) {
    // Works like fit_pca with the neighbour count as a further part of the key: going from 10 to
    // 15 neighbours refits even when the component count and the source are the same.
    py::object n = setting(self, "umap", "n_components"), k = setting(self, "umap", "n_neighbors");
    py::object kept = self.attr("umap_params");
    if (equals(n, item(kept, "n_components")) && equals(k, item(kept, "n_neighbors")) &&
        same_source(self.attr("_umap_source"), now))
        return;
    py::object worker = worker_class(self.attr("ds"));
    py::object result = worker.attr("run")("n_components"_a = n, "dataset"_a = now[0], "n_neighbors"_a = k);
    self.attr("umap_obj") = worker;
    self.attr("umap_result") = result;
    // `kept` is the panel's own umap_params dictionary, so writing into it updates the key in
    // place. This happens after the run, so a failed fit does not mark the new counts as done.
    kept["n_components"] = n;
    kept["n_neighbors"] = k;
    self.attr("_umap_source") = now;
}

// Draws from the cached embedding, which fit_umap renews first if its key has changed. If drawing
// fails, the embedding stays cached and only the latest result is left as it was, so a corrected
// setting can be drawn without another fit.
void update_umap(py::handle self) {
    // The worker's module (and numba under it) loads only when the view computes.
    py::object worker_class = qv::import_from("quorvel.data.exploration.eda_umap", "EDAUMAP");
    fit_umap(self, source_now(self), worker_class);
    py::object result = self.attr("umap_result");
    py::object drawn = view_ops::draw_in(self.attr("umap_out"), [&] {
        return scatter(self, "umap", "C", self.attr("umap_obj"), result, "visualize_umap_scatter", py::dict());
    });
    if (drawn.is_none()) return;
    tab_record(self, "umap")["latest_result"] = latest_of(result, drawn);
}

void umap_panel(py::handle self) {
    // The sign moves from 0 to 1 on the first call and then stays there. That first call only
    // builds the card around an empty output; the second and later calls compute or redraw, even
    // though the card already exists.
    if (equals(self.attr("umap_sign"), py::int_(1))) {
        self.attr("_update_umap")();
    } else {
        self.attr("umap_sign") = py::object(self.attr("umap_sign")) + py::int_(1);
    }
    py::object record = tab_record(self, "umap");
    if (py::len(item(record, "output_area")) > 0) return;
    py::object card = self.attr("display_card")(self.attr("umap_out"), "lg"_a = 12, "padding_x"_a = true);
    record["output_area"] = one(v("Row")("children"_a = one(card)));
}

// ---- showing and the handlers ----

py::object register_widgets(py::handle self) {
    // Called when the panel is first shown and again for each newly chosen data set, so the extra
    // widgets are made from the data set loaded at that moment.
    return view_ops::register_container(global, self, self.attr("register_test_general"));
}

// The row of the drawer that holds the extra widgets.
py::object extras_row(py::handle self) {
    // Walks from the first child of whole_panel to the drawer's last entry and that entry's first
    // child. This works only once panel_template has filled whole_panel, and it depends on the
    // custom widgets coming last in the drawer.
    py::object drawer = item(self.attr("whole_panel").attr("children"), 0);
    return item(item(drawer.attr("children"), -1).attr("children"), 0);
}

// The colour choices of the scatter tabs follow the loaded data set.
void renew_colour_choices(py::handle self) {
    // Only the colour setting names features. The coordinates name components such as PC1 and so
    // stay valid for any data set. Going back to "None" drops a colour feature that the new set
    // may not have, and each tab receives its own copy of the list.
    py::list choices = colour_choices(feature_names_of(self));
    py::object catalogue = self.attr("param_dict");
    for (const char* tab : {"pca", "umap"}) {
        // Skips tabs or colour settings that are absent, which can happen with a param_dict given
        // by the caller.
        if (!contains(catalogue, tab) || !contains(item(catalogue, tab), "feature_color")) continue;
        py::object colour = item(item(catalogue, tab), "feature_color");
        colour["default"] = py::str("None");
        colour["info"] = builtin("list")(choices);
    }
}

void connect_dataset(py::handle self, py::handle data) {
    // Lowered before initialize_panel runs below, so the first call of the UMAP tab after a change
    // of data set builds the view without starting a fit.
    self.attr("umap_sign") = 0;
    py::object name = self.attr("get_registered_data_name")(data);
    // Loading comes before the splits and feature names are read. The PCA and UMAP caches need no
    // clearing here, because the new name or table makes same_source answer false at the next
    // update.
    if (!name.is_none()) self.attr("load_experiment_data")("name"_a = name);
    py::object splits = self.attr("data_select");
    splits.attr("items") = self.attr("ds").attr("get_data_list")();
    splits.attr("v_model") = item(self.attr("ds").attr("get_data_list")(), 0);
    py::object container = register_widgets(self);
    // Takes the widgets from inside the new container and places them in the existing row, so the
    // drawer already on display is kept.
    extras_row(self).attr("children") = item(container.attr("children"), 0).attr("children");
    renew_colour_choices(self);
    self.attr("sort_out_param")();
    py::object catalogue = self.attr("param_dict");
    // Runs after the colour choices and sort_out_param, so the widgets are rebuilt from the
    // renewed settings. Correlation is left out because it has none.
    for (const char* tab : {"pca", "umap"})
        if (contains(catalogue, tab) && py::len(item(catalogue, tab)) > 0) self.attr("refresh_setting_widgets")(tab);
    self.attr("initialize_panel")();
}

constexpr view_ops::Handler handler{self_module};

// Builds the extra widgets and selectors first, since the drawer takes them as arguments, then
// fills the template and starts the panel. The change handlers are attached last, so they cannot
// fire during the setup.
py::object show_panel(py::handle self) {
    py::object container = register_widgets(self);
    py::list selects = view_ops::widgets(self, {"dataset_select", "data_select"});
    py::object drawer = self.attr("navigator")("title"_a = "EDA Multivariate", "select_list"_a = selects,
                                               "tab_area"_a = true, "custom_widgets"_a = one(container));
    self.attr("panel_template")(drawer);
    self.attr("initialize_panel")();
    // Each pair joins a widget attribute of the panel to the name of a module function, so
    // renaming a function in define_handlers means changing its text here as well.
    view_ops::on_change(handler, self,
                        {{"selected_item", "_switch_btn"}, {"dataset_select", "_connect_dataset"},
                         {"data_select", "_connect_data"}});
    return self.attr("whole_panel");
}

// The base class is imported here by name when the module is set up. The tabs and handlers call
// these methods through the panel's attributes, so a subclass that overrides one of them is
// respected.
void define_panel(qv::Module& m) {
    py::object base = qv::import_from("quorvel.dashboard.panels.base", "BasePanel");
    qv::ClassBuilder c = m.cls("EDAMultivariatePanel", py::make_tuple(base), "Panel for multivariate EDA");
    c.method("__init__", "self, experiment, data_select_disable=False, param_dict=None",
             [](qv::Args& a) { construct(a); });
    c.method("_corr_panel", "self", [](qv::Args& a) { corr_panel(a.self()); },
             "Builds the Correlation tab (a full-width card of corr_out) and draws it, unless it is built.");
    c.method("_pca_panel", "self", [](qv::Args& a) { pca_panel(a.self()); },
             "Builds the PCA tab (loadings card beside the scatter card) and draws it, unless it is built.");
    c.method("_umap_panel", "self", [](qv::Args& a) { umap_panel(a.self()); },
             "At its first call raises umap_sign and computes nothing; later calls refresh the UMAP view. "
             "Builds the tab's card when it is not built.");
    c.method("_update_corr", "self", [](qv::Args& a) { update_corr(a.self()); },
             "Computes the correlation heatmap of the selected split, sizes it to the panel and draws it.");
    c.method("_update_pca", "self", [](qv::Args& a) { update_pca(a.self()); },
             "Fits the principal components when the component count, split or data set changed, then draws "
             "the loadings and the scatter; the latest result holds both documents and 15 score rows.");
    c.method("_update_umap", "self", [](qv::Args& a) { update_umap(a.self()); },
             "Fits the UMAP embedding when the component or neighbour count, split or data set changed, then "
             "draws the scatter; the latest result holds its document and 15 embedding rows.");
    c.method("show_panel", "self", [](qv::Args& a) { return show_panel(a.self()); },
             "Get whole EDA multivariate visualization panel");
    c.build(m);
}

// These functions receive the panel as their first argument instead of being methods, and
// show_panel connects them by name.
void define_handlers(qv::Module& m) {
    m.def("_switch_btn", "panel, widget, event, data",
          [](qv::Args& a) { a["panel"].attr("switch_tab_general")(a["data"]); },
          "The tab list's change handler: runs and shows the chosen tab.");
    m.def("_connect_data", "panel, widget, event, data",
          [](qv::Args& a) {
              // Updates all three views whichever tab is open, since the split is part of each of
              // them. It calls _update_umap directly and so does not consult umap_sign: a change
              // of split computes the embedding even before the UMAP tab has been shown. An error
              // in one update stops those after it.
              py::object panel = a["panel"];
              for (const char* update : {"_update_corr", "_update_pca", "_update_umap"}) panel.attr(update)();
          },
          "The split selector's change handler: recomputes the three views on the chosen split.");
    m.def("_connect_dataset", "panel, widget, event, data",
          [](qv::Args& a) { connect_dataset(a["panel"], a["data"]); },
          "The data-set selector's change handler: loads the chosen set, resets the split and the settings "
          "(the colour choices follow the new features) and runs the tabs again.");
}

}  // namespace

// Binds the names that the code above looks up at run time. The PCA worker is bound at import,
// while the UMAP worker is left out because update_umap imports it on use. The handlers and the
// class can be defined before any panel exists, since their lookups happen only when they are
// called.
QV_MODULE(self_module.name) {
    m.doc("The multivariate exploration panel: correlation, principal components and UMAP of one data set.");
    m.set("v", py::reinterpret_borrow<py::object>(qv::import("ipyvuetify")));
    m.set("widgets", py::reinterpret_borrow<py::object>(qv::import("ipywidgets")));
    m.bind_from("quorvel.data.exploration.eda_pca", "EDAPCA");
    m.bind_from("vistrel.render.utils", "vistrel_plot");
    m.bind_from("vistrel.plot.utils", "get_itemheight");
    m.bind_from("quorvel.dashboard.panels.component", "register_btn_popup");
    m.bind_from("quorvel.dashboard.panels.component", "custom_widgets_container");
    define_handlers(m);
    define_panel(m);
}

}  // namespace quorvel::dashboard::panels::eda_multivariate_panel
