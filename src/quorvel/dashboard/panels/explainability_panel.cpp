// ExplainabilityPanel: global and local explanations of one registered model
// of a workspace on one split of a registered data set.
//
// The Global tab shows the importance chart linked to the effect chart of
// the clicked feature (a decision tree's own chart alone); the Local tab two
// explanations of one sample. Either tab explains by the model's own
// interpretation or model-agnostically; a mixture of experts adds an expert
// index to both tabs. The charts come from an Explainability view over the
// panel's test suite. Register stores each tab's last result, the global one
// with the effect chart of the feature last clicked.
//
// Drawing goes through view_ops::inside, which leaves the area without
// relying on Output.__exit__, so an error the tab does not catch reaches the
// framework in a kernel as under pytest. The selector, tab and Register
// handlers hold the process's work lock, since they load the workspace's
// data set and models and run the suite that chart call-backs also use.
#include "prelude.hpp"
#include "quorvel/dashboard/panels/base.hpp"
#include "quorvel/dashboard/panels/view_ops.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace quorvel::dashboard::panels::explainability_panel {

constexpr qv::ThisModule self_module{"quorvel.dashboard.panels.explainability_panel"};

namespace {

using qv::contains;
using qv::equals;
using qv::item;
using view_ops::builtin;
using view_ops::locked;
using view_ops::one;
using view_ops::texts;
using view_ops::tab_entry;
using view_ops::setting;

constexpr const char* kInherent = "Inherent Interpretability";
constexpr const char* kPostHoc = "Post-hoc Explainability";

constexpr view_ops::Global global{self_module};
constexpr view_ops::Handler handler{self_module};
constexpr auto& v = view_ops::vuetify;  // the module binds no "v"
using view_ops::partial;
using view_ops::repr_text;


// Looked up when drawing, so that a replaced display is the one used.
void plot(py::handle document) { global("vistrel_plot")(document); }
void clear_output() { global("clear_output")(); }

template <class Work>
void inside(py::handle out, Work&& work) {
    view_ops::inside(out, [&]() -> py::object {
        work();
        return py::none();
    });
}
void draw(py::handle out, py::handle document) {
    inside(out, [&] {
        clear_output();
        plot(document);
    });
}
void clear(py::handle out) {
    inside(out, [] { clear_output(); });
}

py::object tab(py::handle self, const char* key) { return view_ops::tab_record(self, key); }
using view_ops::split;
using view_ops::main_area;
py::object card(py::handle self, const char* out) { return self.attr("display_card")(self.attr(out)); }
py::object wide_card(py::handle self, const char* out) {
    return self.attr("display_card")(self.attr(out), "lg"_a = 12);
}

std::string class_name(py::handle model) { return py::str(builtin("type")(model).attr("__name__")); }
bool is_tree(py::handle self) {
    std::string name = class_name(self.attr("model"));
    return name == "QvDecisionTreeRegressor" || name == "QvDecisionTreeClassifier";
}
bool is_moe(py::handle self) {
    std::string name = class_name(self.attr("model"));
    return name == "QvMoERegressor" || name == "QvMoEClassifier";
}

// ---- a tree chart's room ----

// A tree chart draws each node's text beside it: an inner node's on its left,
// a leaf's or a collapsed node's on its right. The builder keeps 15 % of the
// chart on either side and spreads the shown levels evenly between, which on
// a narrow output area puts the texts over each other and cuts them at the
// edges. The panel sizes the chart from its texts instead: each side keeps
// the widest text of the shown levels, each level that text's width, and the
// height holds the texts of the most crowded shown level; the chart is at
// least as wide as its card, and a card narrower than the chart scrolls.
// Each text's lines keep a line height of their own.
struct TextBox {
    std::size_t chars = 0, lines = 1;
};

// Pixels of the chart's node texts (font size 9, padding 2, a border).
constexpr double kCharWidth = 5.6;
constexpr double kLineHeight = 11;
constexpr long long kTextPadding = 8;

void measure(py::handle node, long depth, long shown, TextBox& box, std::vector<long>& per_level) {
    if (static_cast<long>(per_level.size()) <= depth) per_level.resize(depth + 1, 0);
    ++per_level[depth];
    std::string name = py::str(item(node, "name"));
    std::size_t lines = 1, line = 0;
    for (char c : name) {
        if (c == '\n') {
            ++lines;
            line = 0;
        } else if ((static_cast<unsigned char>(c) & 0xC0) == 0x80) {
            continue;  // a UTF-8 continuation byte: the same character
        } else if (++line > box.chars) {
            box.chars = line;
        }
    }
    box.lines = std::max(box.lines, lines);
    if (depth >= shown || !contains(node, "children")) return;
    for (py::handle child : item(node, "children")) measure(child, depth + 1, shown, box, per_level);
}

// Gives the tree chart `document` margins, a width and a height that hold its
// shown node texts; `size` is the card's {"width", "height"}.
void fit_tree(py::handle document, const py::dict& size) {
    TextBox box;
    long levels = 0, crowded = 1;
    for (py::handle series : item(document, "series")) {
        std::vector<long> per_level;
        long shown = item(series, "initialTreeDepth").cast<long>();
        for (py::handle root : item(series, "data")) measure(root, 0, shown, box, per_level);
        levels = std::max(levels, static_cast<long>(per_level.size()) - 1);
        for (long n : per_level) crowded = std::max(crowded, n);
    }
    const long long text_width = static_cast<long long>(std::ceil(box.chars * kCharWidth)) + kTextPadding;
    const long long text_height = static_cast<long long>(std::ceil(box.lines * kLineHeight)) + kTextPadding;
    const long long margin = text_width + 8;
    for (py::handle series : item(document, "series")) {
        series[py::str("left")] = margin;
        series[py::str("right")] = margin;
        // The lines of a text one below the other (the chart's own line
        // height for these small texts draws them over each other).
        for (py::handle label : {item(series, "label"), item(item(series, "leaves"), "label")})
            label[py::str("lineHeight")] = kLineHeight;
    }
    const long long width = 2 * margin + levels * (text_width + 16);
    // A single tree's band is 75 % of the chart's height.
    const long long height = std::max(size["height"].cast<long long>(),
                                      static_cast<long long>(std::ceil(crowded * (text_height + 4) / 0.75)));
    py::dict fitted;
    std::string card = py::str(size["width"]);
    if (card.find('%') == std::string::npos && card.find("px") == std::string::npos) card += "px";
    fitted["width"] = py::str("max(" + card + ", " + std::to_string(width) + "px)");
    fitted["height"] = height;
    document["figsize"] = fitted;
}

// Two cards to a row: (width, height), and the one-card {"width", "height"}.
py::tuple two_column(py::handle self) {
    return py::make_tuple(self.attr("flex_width")("cols"_a = 2), self.attr("flex_height")("cols"_a = 2));
}
py::dict one_column_size(py::handle self) {
    py::dict size;
    size["width"] = self.attr("flex_width")();
    size["height"] = self.attr("flex_height")();
    return size;
}

// The expert index of `tab_key`: its "model_idx" setting as an integer, 0
// when the tab has none (any model but a mixture of experts).
py::object expert_index(py::handle self, const char* tab_key) {
    py::object settings = item(self.attr("param_dict"), tab_key);
    if (!contains(settings, "model_idx")) return py::int_(0);
    return builtin("int")(setting(self, tab_key, "model_idx"));
}

// The Alert that replaces a tab's content row when the model's own
// interpretation fails.
py::object error_row(const std::string& message) {
    py::object alert = v("Alert")("children"_a = one(py::str(message)), "class_"_a = "mx-4 py-2", "type"_a = "error",
                                  "dense"_a = true, "dismissible"_a = true);
    return v("Col")("children"_a = one(alert), "class_"_a = "d-flex pt-2 pb-0", "cols"_a = "12", "sm"_a = "12");
}

// Runs request(); an ordinary error of it shows its message as the tab's
// only content and gives false.
template <class Request>
bool guarded(py::handle row, Request&& request) {
    try {
        request();
        return true;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        row.attr("children") = one(error_row(py::str(e.value())));
        return false;
    }
}

py::object latest_result(py::handle self, const char* key, py::dict inputs, py::handle first, py::handle second) {
    py::object suite = self.attr("explainability_obj").attr("ts");
    py::dict options;
    options["result1"] = first;
    options["result2"] = second;
    return qv::import_from("quorvel.utils.results", "ValidationResult")(
        "key"_a = key, "data"_a = suite.attr("get_dataset")().attr("name"),
        "model"_a = suite.attr("get_model")().attr("name"), "inputs"_a = inputs, "options"_a = options);
}

py::str time_text() { return py::str(qv::import("time").attr("time")()); }

// ---- global tab ----

// The highlighted bar: the last feature of the first series.
py::object default_feature(py::handle document) {
    py::object series = item(item(document, "series"), 0);
    py::object names = item(series, "x_value");
    return item(names, py::len(names) - 1);
}

// The element the effect chart is drawn into: an empty figure named
// `chart_id`, in 100-pixel units (a CSS width text stays as it is).
void show_placeholder(py::handle chart_id, const py::tuple& size) {
    py::object width = size[0], height = size[1];
    py::object units_width = py::isinstance<py::str>(width) ? width : width.attr("__truediv__")(100);
    global("Figure")("chart_id"_a = chart_id, "figsize"_a = py::make_tuple(units_width, height.attr("__truediv__")(100)))
        .attr("show")();
}

void draw_effect(py::handle self, py::handle chart_id, py::handle effect, const py::tuple& size) {
    inside(self.attr("global_out2"), [&] {
        clear_output();
        if (effect.is_none()) {
            global("display")(py::str("No llm for this feature"));
            return;
        }
        show_placeholder(chart_id, size);
        plot(effect);
    });
}

// The stored copies: the importance chart without its highlight, the effect
// chart unlinked; what is on the page keeps both.
void store_global(py::handle self, py::handle importance, py::handle effect, py::handle feature) {
    py::object stored = base::copy_result(importance);
    py::object data = item(item(stored, "series"), 0)["data"];
    py::object last = item(data, py::len(data) - 1);
    if (!py::isinstance<py::dict>(last))
        qv::raise(PyExc_TypeError, "The importance chart's last bar is " + repr_text(last) +
                                       "; it must be a dict item to carry the bar colour.");
    if (!contains(last, "itemStyle") || !py::isinstance<py::dict>(item(last, "itemStyle"))) last["itemStyle"] = py::dict();
    item(last, "itemStyle")["color"] = "#1f77b4";
    py::object stored_effect = base::copy_result(effect);
    if (!stored_effect.is_none()) {
        stored_effect["chart_id"] = py::none();
        stored_effect["link_id"] = py::none();
    }
    py::dict inputs;
    inputs["dataset"] = split(self);
    inputs["feature"] = feature;
    tab(self, "global")["latest_result"] = latest_result(self, "explain_global", inputs, stored, stored_effect);
}

void update_global(py::handle self) {
    py::object view = self.attr("explainability_obj"), dataset = split(self);
    py::object row = self.attr("global_output_widgets");
    py::tuple size = two_column(self);
    bool inherent = equals(setting(self, "global", "method"), kInherent);
    py::object importance, effect, chart_id, model_idx;
    if (inherent) {
        bool ok = guarded(row, [&] {
            model_idx = expert_index(self, "global");
            chart_id = py::str("interpret_effect") + time_text();
            importance = view.attr("interpret_global_fi")("link_id"_a = chart_id, "dataset"_a = dataset,
                                                          "model_idx"_a = model_idx,
                                                          "figsize"_a = py::make_tuple(size[1], size[1]))
                             .attr("options");
        });
        if (!ok) return;
        if (is_tree(self)) {
            fit_tree(importance, one_column_size(self));
            clear(self.attr("global_out2"));
            row.attr("children") = one(wide_card(self, "global_out"));
            draw(self.attr("global_out"), importance);
            // A tree chart has no event record: Register must not read the
            // record of an earlier model's chart.
            self.attr("event_id") = py::none();
            py::dict inputs;
            inputs["dataset"] = dataset;
            tab(self, "global")["latest_result"] =
                latest_result(self, "explain_global", inputs, base::copy_result(importance), py::none());
            return;
        }
        self.attr("event_id") = item(item(importance, "event"), "event_id");
        effect = view.attr("interpret_global_effect")("chart_id"_a = chart_id, "model_idx"_a = model_idx,
                                                      "dataset"_a = dataset,
                                                      "defalut_feature"_a = default_feature(importance),
                                                      "figsize"_a = size)
                     .attr("options");
    } else {
        chart_id = py::str("explain_effect") + time_text();
        importance = view.attr("explain_global_fi")("link_id"_a = chart_id, "dataset"_a = dataset, "figsize"_a = size)
                         .attr("options");
        self.attr("event_id") = item(item(importance, "event"), "event_id");
        effect = view.attr("explain_gloabl_effect")("default_feature"_a = default_feature(importance),
                                                    "chart_id"_a = chart_id, "dataset"_a = dataset, "figsize"_a = size)
                     .attr("options");
    }
    draw_effect(self, chart_id, effect, size);
    py::list cards = one(card(self, "global_out"));
    cards.append(card(self, "global_out2"));
    row.attr("children") = cards;
    draw(self.attr("global_out"), importance);
    store_global(self, importance, effect, default_feature(importance));
}

void global_panel(py::handle self) {
    py::object record = tab(self, "global");
    if (py::len(item(record, "output_area")) != 0) return;
    record["output_area"] = one(self.attr("global_output_widgets"));
    self.attr("_update_global")();
}

// ---- local tab ----

py::object parameter(py::handle self, const char* tab_key, const char* key);

// The Sample Index is a position among the chosen split's active rows, so
// its range is that split's own: the field's bound follows the split (the
// framework then refuses a value beyond it under the field's label), and a
// position outside it is refused here before any explanation runs.
void check_sample_index(py::handle self, py::handle dataset, py::handle sample_idx) {
    py::object rows_of = self.attr("ds").attr("get_X_y_data")("dataset"_a = dataset);
    long long rows = static_cast<long long>(py::len(item(rows_of, 0)));
    py::object spec = parameter(self, "local", "sample_idx");
    py::object info = item(spec, "info");
    if (py::isinstance<py::dict>(info)) info["max"] = py::int_(std::max(rows - 1, 0LL));
    py::object widgets = py::getattr(self, "param_widgets_dict", py::none());
    if (py::isinstance<py::dict>(widgets) && contains(widgets, "local") && contains(item(widgets, "local"), "sample_idx"))
        item(item(widgets, "local"), "sample_idx").attr("max") = py::int_(std::max(rows - 1, 0LL));
    long long position = sample_idx.cast<long long>();
    if (position >= 0 && position < rows) return;
    if (rows == 0)
        qv::raise(PyExc_ValueError, "Sample Index: the split " + repr_text(dataset) +
                                        " has no rows to explain; choose another data set.");
    qv::raise(PyExc_ValueError, "Sample Index: " + repr_text(sample_idx) + " is not taken; enter a whole number from 0 to " +
                                    std::to_string(rows - 1) + " (the split " + repr_text(dataset) + " has " +
                                    std::to_string(rows) + " rows) in the settings.");
}

void update_local(py::handle self) {
    py::object view = self.attr("explainability_obj"), dataset = split(self);
    py::object row = self.attr("local_output_widgets");
    py::tuple size = two_column(self);
    py::object sample_idx = setting(self, "local", "sample_idx");
    check_sample_index(self, dataset, sample_idx);
    py::object first, second;
    if (equals(setting(self, "local", "method"), kInherent)) {
        bool ok = guarded(row, [&] {
            py::object model_idx = expert_index(self, "local");
            first = view.attr("interpret_local_fi")("dataset"_a = dataset, "model_idx"_a = model_idx,
                                                    "sample_idx"_a = sample_idx, "figsize"_a = size)
                        .attr("options");
            py::object effect = view.attr("interpret_local_ei")("dataset"_a = dataset, "model_idx"_a = model_idx,
                                                                "sample_idx"_a = sample_idx, "figsize"_a = size);
            second = effect.is_none() ? py::object(py::none()) : py::object(effect.attr("options"));
        });
        if (!ok) return;
        if (is_tree(self)) {
            fit_tree(first, one_column_size(self));
            row.attr("children") = one(wide_card(self, "local_out"));
        } else {
            py::list cards = one(card(self, "local_out"));
            cards.append(card(self, "local_out2"));
            row.attr("children") = cards;
        }
    } else {
        first = view.attr("explain_local_lime")("dataset"_a = dataset, "sample_idx"_a = sample_idx, "figsize"_a = size)
                    .attr("options");
        second = view.attr("explain_local_shap")("dataset"_a = dataset, "sample_idx"_a = sample_idx, "figsize"_a = size)
                     .attr("options");
        py::list cards = one(card(self, "local_out"));
        cards.append(card(self, "local_out2"));
        row.attr("children") = cards;
    }
    draw(self.attr("local_out"), first);
    inside(self.attr("local_out2"), [&] {
        clear_output();
        if (!second.is_none()) plot(second);
    });
    py::dict inputs;
    inputs["dataset"] = dataset;
    inputs["sample_idx"] = sample_idx;
    tab(self, "local")["latest_result"] = latest_result(self, "explain_local", inputs, first, second);
}

void local_panel(py::handle self) {
    py::object record = tab(self, "local");
    if (py::len(item(record, "output_area")) != 0) return;
    record["output_area"] = one(self.attr("local_output_widgets"));
    self.attr("_update_local")();
}

// ---- expert index ----

py::object parameter(py::handle self, const char* tab_key, const char* key) {
    setting(self, tab_key, key);  // a missing setting or "output" names itself
    return item(item(self.attr("param_dict"), tab_key), key);
}

py::dict expert_entry(long experts, bool disabled) {
    py::list choices;
    for (long i = 0; i < experts; ++i) choices.append(py::str(std::to_string(i)));
    py::dict entry;
    entry["default"] = py::str("0");
    entry["type"] = builtin("int");
    entry["info"] = choices;
    entry["disabled"] = py::bool_(disabled);
    return entry;
}

long expert_count(py::handle model) {
    py::object params = model.attr("get_params")();
    if (!contains(params, "n_clusters"))
        qv::raise(PyExc_ValueError, "The mixture of experts " + repr_text(model.attr("name")) +
                                        " reports no \"n_clusters\" in get_params(); it cannot offer an expert index.");
    return item(params, "n_clusters").cast<long>();
}

// The current methods and sample index become the defaults, then a mixture
// of experts gets a fresh expert index (0) in both tabs and any other model
// loses it.
void moe_params_update(py::handle self) {
    py::object global_method = parameter(self, "global", "method");
    py::object local_method = parameter(self, "local", "method");
    py::object sample = parameter(self, "local", "sample_idx");
    global_method["default"] = item(global_method, "output");
    local_method["default"] = item(local_method, "output");
    sample["default"] = builtin("str")(item(sample, "output"));
    py::object catalogue = self.attr("param_dict");
    if (is_moe(self)) {
        long experts = expert_count(self.attr("model"));
        bool disabled = !equals(item(global_method, "output"), kInherent);
        item(catalogue, "global")["model_idx"] = expert_entry(experts, disabled);
        item(catalogue, "local")["model_idx"] = expert_entry(experts, disabled);
        self.attr("sort_out_param")();
        self.attr("refresh_setting_widgets")("global");
        self.attr("refresh_setting_widgets")("local");
        return;
    }
    for (const char* tab_key : {"global", "local"}) {
        py::object settings = item(catalogue, tab_key);
        if (!contains(settings, "model_idx")) continue;
        settings.attr("pop")("model_idx");
        self.attr("refresh_setting_widgets")(tab_key);
    }
}

// ---- handlers ----


// A loaded model's name without its trailing "-<version>".
void cut_version(py::handle model) {
    std::string name = py::str(model.attr("name"));
    std::size_t dash = name.rfind('-');
    if (dash != std::string::npos) model.attr("name") = py::str(name.substr(0, dash));
}

void connect_model(py::handle self, py::handle data) {
    if (!data.is_none()) {
        if (!py::isinstance<py::str>(data))
            qv::raise(PyExc_TypeError, "connect_model: data must be one registered model name (it is " +
                                           repr_text(data) + ").");
        py::object related = self.attr("related_models");
        if (!contains(related, data))
            qv::raise(PyExc_ValueError, "connect_model: " + repr_text(data) +
                                            " is not a model registered for this data set; choose one of " +
                                            repr_text(builtin("list")(related)) + ".");
        py::object model =
            self.attr("model_zoo").attr("load_registered_model")("name"_a = data, "version"_a = item(related, data));
        cut_version(model);
        self.attr("model") = model;
        self.attr("_moe_params_update")();
    }
    py::object alerts = self.attr("get_loading_error")("model_selected"_a = one(data));
    if (py::len(alerts) > 0) {
        main_area(self).attr("children") = alerts;
        return;
    }
    py::object model = self.attr("model");
    self.attr("ts") = global("TestSuite")(self.attr("ds"), "model"_a = model);
    self.attr("explainability_obj") = global("Explainability")(self.attr("ts"), "model_name"_a = class_name(model));
    // Nothing the previous model left may be registered for the new one.
    for (const char* key : {"global", "local"}) tab(self, key)["latest_result"] = py::none();
    self.attr("event_id") = py::none();
    self.attr("initialize_panel")();
}

py::object selected_model(py::handle self) { return self.attr("model_select").attr("v_model"); }

void connect_dataset(py::handle self, py::handle data) {
    py::object name = self.attr("get_registered_data_name")(data);
    if (!name.is_none()) self.attr("load_experiment_data")("name"_a = name);
    self.attr("sort_out_param")();
    // The drawer shows the values the settings returned to.
    for (const char* key : {"global", "local"}) self.attr("refresh_setting_widgets")(key);
    self.attr("get_model_select")("relate_data"_a = name, "multiple_select"_a = false);
    connect_model(self, selected_model(self));
}

// The global result with the effect chart of the feature last clicked in
// the importance chart (its event record holds it under "selected").
void refresh_global_result(py::handle self) {
    py::object record = tab(self, "global");
    py::object current = item(record, "latest_result");
    py::object event_id = self.attr("event_id");
    if (event_id.is_none() || current.is_none()) return;
    py::object renewed = base::copy_result(current);
    py::object state = global("get_resource")(event_id);
    py::object second = item(renewed.attr("options"), "result2");
    if (contains(state, "selected")) {
        py::object selected = item(state, "selected");
        py::object view = self.attr("explainability_obj");
        py::tuple size = two_column(self);
        if (equals(setting(self, "global", "method"), kPostHoc))
            second = view.attr("explain_gloabl_effect")("default_feature"_a = selected, "chart_id"_a = py::none(),
                                                        "dataset"_a = split(self), "figsize"_a = size)
                         .attr("options");
        else
            second = view.attr("interpret_global_effect")("chart_id"_a = py::none(), "dataset"_a = split(self),
                                                          "defalut_feature"_a = selected, "figsize"_a = size)
                         .attr("options");
        renewed.attr("inputs")["feature"] = selected;
    }
    py::dict options;
    options["result1"] = item(renewed.attr("options"), "result1");
    options["result2"] = second;
    renewed.attr("options") = options;
    record["latest_result"] = renewed;
}

void register_test(py::handle self) {
    refresh_global_result(self);
    self.attr("register_test_general")();
}

py::object show_panel(py::handle self) {
    py::object container = view_ops::register_container(global, self, handler("_register_test", self));
    py::list selectors = view_ops::widgets(self, {"dataset_select", "data_select", "model_select"});
    py::object nav = self.attr("navigator")("title"_a = "Model Explainability", "tab_area"_a = true,
                                            "select_list"_a = selectors, "custom_widgets"_a = one(container));
    self.attr("panel_template")(nav);
    self.attr("_moe_params_update")();
    self.attr("initialize_panel")();
    view_ops::on_change(handler, self,
                        {{"selected_item", "_switch_btn"}, {"dataset_select", "_connect_dataset"},
                         {"data_select", "_connect_data"}, {"model_select", "_connect_model"}});
    return self.attr("whole_panel");
}

// ---- construction ----

py::dict method_entry() {
    py::dict entry;
    entry["default"] = py::str(kInherent);
    entry["type"] = builtin("str");
    entry["info"] = texts({kInherent, kPostHoc});
    entry["label"] = py::str("Method");
    entry["control"] = py::dict("model_idx"_a = texts({kInherent}));
    return entry;
}

// A fresh table on every call: the framework writes "output" into the
// entries and the expert index comes and goes, per panel.
py::dict default_param_dict() {
    py::dict sample;
    sample["default"] = py::str("0");
    sample["type"] = builtin("int");
    sample["info"] = py::dict("step"_a = 1, "min"_a = 0, "max"_a = 10000);
    sample["label"] = py::str("Sample Index");
    py::dict global_tab, local_tab;
    global_tab["method"] = method_entry();
    local_tab["method"] = method_entry();
    local_tab["sample_idx"] = sample;
    return py::dict("global"_a = global_tab, "local"_a = local_tab);
}

void construct(qv::Args& a) {
    py::object self = a.self(), param_dict = a["param_dict"];
    if (!py::isinstance<py::bool_>(a["data_select_disable"]))
        qv::raise(PyExc_TypeError, "ExplainabilityPanel: data_select_disable takes True or False (it is " +
                                       repr_text(a["data_select_disable"]) + ").");
    if (!param_dict.is_none() && !py::isinstance<py::dict>(param_dict))
        qv::raise(PyExc_TypeError, "ExplainabilityPanel: param_dict takes a dict of tab settings or None (it is " +
                                       repr_text(param_dict) + ").");
    a.super().attr("__init__")("experiment"_a = a["experiment"], "data_select_disable"_a = a["data_select_disable"],
                               "param_dict"_a = param_dict);
    self.attr("get_dataset_select")("splitted"_a = true);
    self.attr("data_select") = self.attr("get_data_select")("default"_a = "test");
    py::list datasets = builtin("list")(self.attr("dataset_list"));
    py::object related = py::len(datasets) == 0 ? py::object(py::str("")) : py::object(datasets[0]);
    self.attr("get_model_select")("relate_data"_a = related, "multiple_select"_a = false);
    if (param_dict.is_none()) {
        self.attr("param_dict") = default_param_dict();
        self.attr("sort_out_param")();
    }
    py::dict tabs;
    tabs["global"] = tab_entry(self, "Global", "_global_panel", "_update_global", "mdi-table-column");
    tabs["local"] = tab_entry(self, "Local", "_local_panel", "_update_local", "mdi-table-row");
    self.attr("switch_dict") = tabs;
    py::object output = qv::import("ipywidgets").attr("Output");
    for (const char* name : {"global_out", "global_out2", "local_out", "local_out2"}) self.attr(name) = output();
    self.attr("global_output_widgets") = v("Row")("children"_a = py::list());
    self.attr("local_output_widgets") = v("Row")("children"_a = py::list());
    py::object model = self.attr("model");
    py::object suite = global("TestSuite")(self.attr("ds"), "model"_a = model);
    self.attr("explainability_obj") = global("Explainability")(suite, "model_name"_a = class_name(model));
    self.attr("event_id") = py::none();
}

template <void (*F)(py::handle)>
void method(qv::ClassBuilder& c, const char* name, const char* doc) {
    c.method(name, "self", [](qv::Args& a) { F(a.self()); }, doc);
}

void define_panel(qv::Module& m) {
    qv::ClassBuilder c = m.cls("ExplainabilityPanel",
                               py::make_tuple(qv::import_from("quorvel.dashboard.panels.base", "BasePanel")),
                               "Panel for explaining a model globally and for one sample");
    c.method("__init__", "self, experiment, data_select_disable: bool = False, param_dict: dict = None", construct);
    method<global_panel>(c, "_global_panel", "The Global tab: built once per initialisation.");
    method<local_panel>(c, "_local_panel", "The Local tab: built once per initialisation.");
    method<update_global>(c, "_update_global",
                          "Draws the importance chart and the default feature's effect chart (a tree chart alone).");
    method<update_local>(c, "_update_local", "Draws the two explanations of the chosen sample.");
    method<moe_params_update>(c, "_moe_params_update",
                              "Makes the current methods and sample index the defaults; gives a mixture of experts "
                              "an expert index in both tabs and removes it for any other model.");
    c.method("show_panel", "self", [](qv::Args& a) { return show_panel(a.self()); },
             "Get the whole explainability panel");
    c.build(m);
}

}  // namespace

QV_MODULE(self_module.name) {
    m.doc("ExplainabilityPanel, the dashboard panel that explains one model globally and for one sample.");
    m.bind_from("quorvel.dashboard.panels.component", "register_btn_popup");
    m.bind_from("quorvel.dashboard.panels.component", "custom_widgets_container");
    m.bind_from("quorvel.testsuite.local_testsuite", "LocalTestSuite", "TestSuite");
    m.bind_from("quorvel.dashboard.utils.explainability", "Explainability");
    m.bind_from("vistrel.render.local_server.utils", "get_resource");
    m.bind_from("vistrel", "vistrel_plot");
    m.bind_from("vistrel", "Figure");
    m.bind_from("IPython.display", "display");
    m.bind_from("IPython.display", "clear_output");
    m.def("_switch_btn", "panel, widget, event, data",
          [](qv::Args& a) { locked([&] { a["panel"].attr("switch_tab_general")(a["data"]); }); },
          "The tab list's handler: shows the chosen tab, built when it is not yet.");
    m.def("_connect_dataset", "panel, widget, event, data",
          [](qv::Args& a) { locked([&] { connect_dataset(a["panel"], a["data"]); }); },
          "The data-set selector's handler: loads the set, resets the settings and offers its models.");
    m.def("_connect_data", "panel, widget, event, data",
          [](qv::Args& a) { locked([&] { connect_model(a["panel"], selected_model(a["panel"])); }); },
          "The split selector's handler: reloads the model and rebuilds the tabs for the chosen split.");
    m.def("_connect_model", "panel, widget, event, data",
          [](qv::Args& a) { locked([&] { connect_model(a["panel"], a["data"]); }); },
          "The model selector's handler: loads the chosen model, rebuilds the suite and the tabs.");
    m.def("_register_test", "panel", [](qv::Args& a) { locked([&] { register_test(a["panel"]); }); },
          "The Register action: refreshes the global result's effect chart to the feature last clicked, then "
          "registers every tab's last result.");
    define_panel(m);
}

}  // namespace quorvel::dashboard::panels::explainability_panel
