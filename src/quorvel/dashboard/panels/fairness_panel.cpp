// FairnessPanel: protected and reference groups over the protected columns
// of a workspace's data set, and for the selected models the disparity
// metrics per group, fairness per feature segment, two-sample tests of the
// model outputs, and bias mitigation by probability cut-off and by binning.
//
// The group rows of the Settings tab are the only store of the groups:
// get_group_config reads them back on every call. A tab stores the
// configuration it ran after its test returned, so a failed run is tried
// again at the next visit, and a visit reruns the test only when the groups
// changed since. Drawing into an output area goes through qv::with_context,
// so an error of a test or a display reaches the framework in a kernel as
// under pytest. The selector and tab handlers hold the process's work lock.
#include "prelude.hpp"
#include "quorvel/dashboard/panels/base.hpp"
#include "quorvel/dashboard/panels/view_ops.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace quorvel::dashboard::panels::fairness_panel {

constexpr qv::ThisModule self_module{"quorvel.dashboard.panels.fairness_panel"};

namespace {

using qv::contains;
using qv::equals;
using qv::item;

constexpr view_ops::Global global{self_module};
constexpr view_ops::Handler handler{self_module};
constexpr auto& v = view_ops::vuetify;  // the module binds no "v"
using view_ops::builtin;
using view_ops::locked;
using view_ops::one;
using view_ops::texts;
using view_ops::tab_entry;
using view_ops::setting;
using view_ops::partial;
using view_ops::repr_text;


// Looked up when drawing, so that a replaced display is the one used.
void plot(py::handle document) { global("vistrel_plot")(document); }
void clear_output() { global("clear_output")(); }

py::object tab(py::handle self, const char* key) { return view_ops::tab_record(self, key); }
using view_ops::split;
using view_ops::main_area;
// {"height", "width"} in that order, as the charts record their size.
py::dict figsize(py::handle self, int cols) {
    py::dict size;
    size["height"] = self.attr("flex_height")("cols"_a = cols);
    size["width"] = self.attr("flex_width")("cols"_a = cols);
    return size;
}
py::dict one_column_size(py::handle self) {
    py::dict size;
    size["height"] = self.attr("flex_height")();
    size["width"] = self.attr("flex_width")();
    return size;
}

// work() with `out` as the current output; an error goes on to the caller.
template <class Work>
void inside(py::handle out, Work&& work) {
    qv::with_context(out, [&]() -> py::object {
        work();
        return py::none();
    });
}

// ---- metric lists and settings ----

struct Metrics {
    py::list disparity;
    py::list performance;
};

Metrics metrics_for(py::handle task_type) {
    bool classification = equals(task_type, "Classification");
    Metrics m;
    m.disparity = classification ? texts({"AIR", "PR", "RR"}) : texts({"SMD"});
    m.performance = builtin("list")(global(classification ? "CLASSIFICATION_METRICS" : "REGRESSION_METRICS"));
    return m;
}

py::dict spec(py::handle default_, py::handle type, py::handle info, const char* label) {
    return py::dict("default"_a = default_, "type"_a = type, "info"_a = info, "label"_a = label);
}
py::dict bins_info() { return py::dict("step"_a = 1, "min"_a = 1, "max"_a = 30); }
py::list with_ks(const py::list& disparity) {
    py::list out = builtin("list")(disparity);
    out.append(py::str("KS"));
    return out;
}

py::dict default_param_dict(const Metrics& m) {
    py::object text = builtin("str"), integer = builtin("int");
    py::object first_disparity = m.disparity[0], first_performance = m.performance[0];
    py::dict metrics, diagnose, thresholding, binning;
    metrics["metric"] = spec(first_disparity, text, with_ks(m.disparity), "Metric");
    diagnose["metric"] = spec(first_disparity, text, builtin("list")(m.disparity), "Metric");
    diagnose["binning_method"] =
        spec(py::str("Auto-XGB1"), text, texts({"Auto-XGB1", "Uniform", "Quantile"}), "Binning Method");
    diagnose["bins"] = spec(py::str("5"), integer, bins_info(), "Num of Bins");
    for (py::dict* mitigation : {&thresholding, &binning}) {
        (*mitigation)["favorable_label"] = spec(py::str("1"), integer, texts({"0", "1"}), "Favorable Label");
        (*mitigation)["performance_metric"] =
            spec(first_performance, text, builtin("list")(m.performance), "Performance Metric");
        (*mitigation)["metric"] = spec(first_disparity, text, builtin("list")(m.disparity), "Metric");
    }
    binning["binning_method"] =
        spec(py::str("Auto-XGB1"), text, texts({"Auto-XGB1", "Uniform", "Quantile"}), "Binning Method");
    binning["bins"] = spec(py::str("10"), integer, bins_info(), "Num of Bins");
    return py::dict("settings"_a = py::dict(), "metrics"_a = metrics, "diagnose"_a = diagnose,
                    "two_sample_test"_a = py::dict(), "thresholding"_a = thresholding, "binning"_a = binning);
}

// A data-set change: new choices and defaults of the six metric settings,
// written into the existing records.
void renew_metric_settings(py::handle self, const Metrics& m) {
    py::object catalogue = self.attr("param_dict");
    auto renew = [&](const char* tab_key, const char* key, py::list choices, py::handle default_) {
        if (!contains(catalogue, tab_key) || !contains(item(catalogue, tab_key), key)) return;
        py::object record = item(item(catalogue, tab_key), key);
        record["info"] = choices;
        record["default"] = default_;
    };
    renew("metrics", "metric", with_ks(m.disparity), m.disparity[0]);
    renew("diagnose", "metric", builtin("list")(m.disparity), m.disparity[0]);
    renew("thresholding", "performance_metric", builtin("list")(m.performance), m.performance[0]);
    renew("binning", "performance_metric", builtin("list")(m.performance), m.performance[0]);
    renew("thresholding", "metric", builtin("list")(m.disparity), m.disparity[0]);
    renew("binning", "metric", builtin("list")(m.disparity), m.disparity[0]);
}

py::dict switch_table(py::handle self) {
    py::dict tabs;
    tabs["settings"] = tab_entry(self, "Settings", "_settings_panel", nullptr, "mdi-alpha-s-box");
    tabs["metrics"] =
        tab_entry(self, "Disparity Metrics", "_metrics_panel", "_update_metrics", "mdi-sticker-check-outline");
    tabs["diagnose"] = tab_entry(self, "Diagnose", "_diagnose_panel", "_update_diagnose", "mdi-file-search-outline");
    tabs["two_sample_test"] = tab_entry(self, "Two Sample Test", "_two_sample_test_panel", "_update_two_sample_test",
                                        "mdi-clipboard-list-outline");
    tabs["thresholding"] = tab_entry(self, "Bias Mitigation-Thresholding", "_thresholding_panel",
                                     "_update_thresholding", "mdi-chart-multiline");
    tabs["binning"] = tab_entry(self, "Bias Mitigation-Binning", "_binning_panel", "_update_binning", "mdi-chart-bar");
    return tabs;
}

// ---- suite and tab enabling ----

void build_suite(py::handle self) {
    py::list models = builtin("list")(self.attr("models"));
    bool single = py::len(models) == 1;
    py::object suite = global("TestSuite");
    py::object ds = self.attr("ds");
    self.attr("ts") = single ? suite(ds, "model"_a = models[0]) : suite(ds, "models"_a = models);
    self.attr("single_model") = py::bool_(single);
}

// Positions 2 to 5 open only for a single model; Settings and Disparity
// Metrics always.
void enable_tabs(py::handle self) {
    py::list items = builtin("list")(self.attr("selected_item").attr("children"));
    bool single = qv::truthy(self.attr("single_model"));
    for (long position = 5; position >= 2; --position)
        if (position < static_cast<long>(py::len(items))) items[position].attr("disabled") = py::bool_(!single);
}

// A loaded model's name without its trailing "-<version>".
void cut_versions(py::handle models) {
    for (py::handle model : models) {
        std::string name = py::str(model.attr("name"));
        std::size_t dash = name.rfind('-');
        if (dash != std::string::npos) model.attr("name") = py::str(name.substr(0, dash));
    }
}

// ---- group rows (the Settings tab) ----

py::object protected_column(py::handle self, py::handle feature) {
    py::object data = self.attr("ds").attr("protected_data");
    py::list names = builtin("list")(data.attr("columns"));
    if (!contains(names, feature))
        qv::raise(PyExc_ValueError, "Feature " + repr_text(feature) +
                                        " is not a protected column of the data set; choose one of " +
                                        repr_text(names) + ".");
    py::list columns = one(feature);
    return data.attr("__getitem__")(columns);
}

// "numerical" columns take the range sliders; every other kind (categorical,
// mixed, date) is offered by its distinct values.
bool is_range_kind(py::handle kind) { return equals(kind, "numerical"); }

py::object column_kind(py::handle self, py::handle feature) {
    return item(item(global("check_type")(protected_column(self, feature)), 0), 0);
}

// A numpy scalar as its plain Python value; other values unchanged.
py::object plain(py::handle value) {
    if (py::isinstance(value, qv::import("numpy").attr("generic"))) return value.attr("item")();
    return py::reinterpret_borrow<py::object>(value);
}

py::list distinct_values(py::handle column) {
    py::list out;
    for (py::handle value : column.attr("drop_duplicates")().attr("tolist")()) out.append(plain(value));
    return out;
}

// "[lower, upper]" with both bounds as floats, which reads back with
// ast.literal_eval.
std::string range_text(py::handle values) {
    py::list bounds = builtin("list")(values);
    if (py::len(bounds) != 2)
        qv::raise(PyExc_ValueError, "A range slider holds " + repr_text(values) + "; it must hold [lower, upper].");
    py::list floats;
    for (py::handle bound : bounds) floats.append(qv::as_float(bound));
    return py::repr(floats);
}

py::object html(const char* tag, py::list children, const char* style) {
    return v("Html")("tag"_a = tag, "children"_a = children, "style_"_a = style);
}
py::object col(py::handle child, const char* sm) {
    return v("Col")("children"_a = one(child), "class_"_a = "d-flex pt-2 pb-0", "cols"_a = "12", "sm"_a = sm);
}

void category_change(py::handle self, py::handle data) {
    py::object frame = protected_column(self, data);
    py::object column = item(frame, data);
    py::object kind = column_kind(self, data);
    self.attr("tmp_type") = kind;
    py::object value_line = self.attr("_value_line");
    py::list columns = builtin("list")(value_line.attr("children"));
    if (!is_range_kind(kind)) {
        py::object first = plain(py::object(column.attr("loc")[py::int_(0)]));
        self.attr("category_type")[data] = builtin("type")(first);
        py::object protected_select = self.attr("select_protected_category");
        py::object reference_select = self.attr("select_reference_category");
        protected_select.attr("v_model") = py::none();
        reference_select.attr("v_model") = py::none();
        py::list categories = distinct_values(column);
        protected_select.attr("items") = categories;
        reference_select.attr("items") = builtin("list")(categories);
        if (py::len(categories) > 0) {
            protected_select.attr("v_model") = categories[0];
            // A single category fills both selects.
            reference_select.attr("v_model") = categories[py::len(categories) > 1 ? 1 : 0];
        }
        columns[0].attr("children") = one(protected_select);
        columns[1].attr("children") = one(reference_select);
        return;
    }
    double low = qv::as_float(column.attr("min")()).cast<double>();
    double high = qv::as_float(column.attr("max")()).cast<double>();
    double median = qv::as_float(column.attr("median")()).cast<double>();
    // A hundred stops over the column's range, whatever its scale.
    double step = high > low ? (high - low) / 100.0 : 0.1;
    py::object protected_slider = self.attr("select_protected_range");
    py::object reference_slider = self.attr("select_reference_range");
    for (py::handle slider : {protected_slider, reference_slider}) {
        slider.attr("min") = low;
        slider.attr("max") = high;
        slider.attr("step") = step;
    }
    py::list lower_half, upper_half;
    lower_half.append(low), lower_half.append(median);
    upper_half.append(median), upper_half.append(high);
    protected_slider.attr("v_model") = lower_half;
    reference_slider.attr("v_model") = upper_half;
    columns[0].attr("children") = one(protected_slider);
    columns[1].attr("children") = one(reference_slider);
}

void delete_row(py::handle row, py::handle divider) {
    row.attr("children") = py::list();
    divider.attr("hide")();
}

std::string value_text(py::handle self, const char* category_select, const char* range_slider) {
    if (is_range_kind(self.attr("tmp_type"))) return range_text(self.attr(range_slider).attr("v_model"));
    return py::str(self.attr(category_select).attr("v_model"));
}

void add_one_line(py::handle self) {
    std::string protected_info =
        "Protected: " + value_text(self, "select_protected_category", "select_protected_range");
    std::string reference_info =
        "Reference: " + value_text(self, "select_reference_category", "select_reference_range");
    py::object button = v("Btn")("children"_a = one(v("Icon")("children"_a = texts({"mdi-delete-forever"}))),
                                 "color"_a = "primary", "outlined"_a = true, "icon"_a = true);
    py::list cells;
    cells.append(col(html("div", one(py::str(self.attr("select_feature").attr("v_model"))), "font-size:15px"), "2"));
    cells.append(col(html("div", one(py::str(protected_info)), "font-size:15px"), "4"));
    cells.append(col(html("div", one(py::str(reference_info)), "font-size:15px"), "4"));
    cells.append(col(button, "1"));
    py::object row = v("Row")("children"_a = cells);
    py::object divider = v("Divider")();
    py::object area = self.attr("_group_area");
    py::list children = builtin("list")(area.attr("children"));
    children.append(row);
    children.append(divider);
    area.attr("children") = children;
    button.attr("on_event")("click", partial(global("_delete_row"), row, divider));
    for (const char* key : {"metrics", "two_sample_test", "thresholding", "binning"})
        tab(self, key)["output_area"] = py::list();
}

py::list tab_template(py::handle self) {
    py::object add_button = v("Btn")("children"_a = texts({"ADD"}), "class_"_a = "py-2 my-2", "color"_a = "primary",
                                     "outlined"_a = true);
    py::list features = builtin("list")(self.attr("ds").attr("protected_data").attr("columns"));
    if (py::len(features) == 0)
        qv::raise(PyExc_ValueError, "The data set's protected data has no column; set protected data with at least "
                                    "one column (set_protected_data).");
    self.attr("category_type") = py::dict();
    auto select = [&](const char* label) {
        return v("Select")("label"_a = label, "items"_a = builtin("list")(features), "v_model"_a = features[0],
                           "required"_a = true, "dense"_a = true, "outlined"_a = true);
    };
    auto slider = [&](const char* label) {
        return v("RangeSlider")("label"_a = label, "v_model"_a = builtin("list")(py::make_tuple(0, 1)),
                                "min"_a = 0, "max"_a = 1, "step"_a = 0.1, "thumb_label"_a = "always", "dense"_a = true,
                                "hide_details"_a = true, "outlined"_a = true, "class_"_a = "pt-8 px-4 pb-2",
                                "thumb_size"_a = 25);
    };
    self.attr("select_feature") = select("Feature");
    self.attr("select_protected_category") = select("Protected Category");
    self.attr("select_reference_category") = select("Reference Category");
    self.attr("select_protected_range") = slider("Protected Range");
    self.attr("select_reference_range") = slider("Reference Range");
    self.attr("add_but") = add_button;
    py::list value_columns;
    value_columns.append(col(self.attr("select_protected_category"), "4"));
    value_columns.append(col(self.attr("select_reference_category"), "4"));
    self.attr("_value_line") = v("Row")("children"_a = value_columns, "class_"_a = "pb-0", "align"_a = "center");
    py::list form;
    form.append(html("h3", texts({"Fairness Settings"}), ""));
    form.append(v("Row")("children"_a = one(col(self.attr("select_feature"), "4")), "class_"_a = "pb-0",
                         "align"_a = "center"));
    form.append(self.attr("_value_line"));
    form.append(add_button);
    py::object row_widget = v("Container")("children"_a = form, "class_"_a = "m-0");
    self.attr("select_feature").attr("on_event")("change", partial(global("_category_change"), self));
    category_change(self, self.attr("select_feature").attr("v_model"));
    py::object area = v("Container")("children"_a = py::list(), "class_"_a = "pb-0", "align"_a = "center");
    self.attr("_group_area") = area;
    add_button.attr("on_event")("click", partial(global("_add_one_line"), self));
    py::list content = one(row_widget);
    content.append(area);
    return content;
}

void settings_panel(py::handle self) {
    py::object record = tab(self, "settings");
    if (py::len(item(record, "output_area")) > 0) return;
    // Without protected data there is nothing to set: the opening check
    // shows its alert in the main area instead.
    if (self.attr("ds").attr("protected_data").is_none()) return;
    py::list content = self.attr("_tab_template")();
    py::object div = html("div", content, "width:100%;");
    record["output_area"] = one(v("Card")("children"_a = one(div), "class_"_a = "px-2 py-2"));
}

// The text a row's cell shows after its own "Protected: "/"Reference: ".
std::string cell_text(py::handle row, int position) {
    py::object div = item(item(row.attr("children"), position).attr("children"), 0);
    return py::str(item(div.attr("children"), 0));
}
std::string after_prefix(const std::string& text) {
    std::size_t at = text.find(": ");
    return at == std::string::npos ? text : text.substr(at + 2);
}

// A category's row text back as the column's value: by the recorded type
// for text, integer and floating-point categories, otherwise the distinct
// value whose text it is.
py::object category_value(py::handle self, py::handle feature, const std::string& text) {
    py::object types = self.attr("category_type");
    py::str value_text(text);
    if (contains(types, feature)) {
        py::object type = item(types, feature);
        for (const char* plain_type : {"str", "int", "float"})
            if (type.is(builtin(plain_type))) return type(value_text);
    }
    for (py::handle value : distinct_values(item(protected_column(self, feature), feature)))
        if (equals(py::str(value), value_text)) return py::reinterpret_borrow<py::object>(value);
    qv::raise(PyExc_ValueError, "The group row on " + repr_text(feature) + " names the category " + text +
                                    ", which the column no longer holds; delete the row and add it again.");
}

py::object range_of(const std::string& text) { return qv::import("ast").attr("literal_eval")(py::str(text)); }

// Closed at both ends, except that a lower end equal to the other range's
// upper end is open, so a shared value stays with the lower-lying group.
py::dict bounds(py::handle range, py::handle other) {
    py::object lower = qv::as_float(item(range, 0)), upper = qv::as_float(item(range, 1));
    py::dict out;
    out["lower"] = lower;
    out["upper"] = upper;
    out["lower_inclusive"] = py::bool_(!equals(lower, qv::as_float(item(other, 1))));
    out["upper_inclusive"] = py::bool_(true);
    return out;
}

py::dict group_config(py::handle self) {
    py::dict config;
    py::object area_list = item(tab(self, "settings"), "output_area");
    if (py::len(area_list) == 0) return config;
    py::object div = item(item(area_list, -1).attr("children"), 0);
    py::list live;
    for (py::handle child : item(div.attr("children"), 1).attr("children"))
        if (py::len(child.attr("children")) > 0) live.append(child);
    py::dict count;
    for (py::handle row : live) {
        py::str feature(cell_text(row, 0));
        count[feature] = py::int_(count.attr("get")(feature, 0)) + py::int_(1);
    }
    for (py::handle row : live) {
        py::str feature(cell_text(row, 0));
        std::string protected_text = after_prefix(cell_text(row, 1)), reference_text = after_prefix(cell_text(row, 2));
        std::string name = feature;
        if (!equals(item(count, feature), py::int_(1)))
            name += "(Ref:" + reference_text + " Pro:" + protected_text + ")";
        py::dict group;
        group["feature"] = feature;
        if (!is_range_kind(column_kind(self, feature))) {
            group["protected"] = category_value(self, feature, protected_text);
            group["reference"] = category_value(self, feature, reference_text);
        } else {
            py::object protected_range = range_of(protected_text), reference_range = range_of(reference_text);
            group["protected"] = bounds(protected_range, reference_range);
            group["reference"] = bounds(reference_range, protected_range);
        }
        config[py::str(name)] = group;
    }
    return config;
}

py::object fresh_config(py::handle self) { return self.attr("get_group_config")(); }

// The groups changed since the tab's last completed run.
bool groups_changed(py::handle self, py::handle record) {
    return contains(record, "group_config") && !equals(item(record, "group_config"), fresh_config(self));
}

// ---- Disparity Metrics ----

py::object ks_chart(py::handle result) {
    py::list names, distances;
    py::object value = result.attr("value");
    for (py::handle name : builtin("list")(value)) {
        names.append(name);
        distances.append(item(item(value, name), "distance"));
    }
    py::object figure = global("barplot")(names, distances);
    figure.attr("set_yaxis")("axis_name"_a = "KS");
    figure.attr("set_tooltip")("precision"_a = 4);
    return figure.attr("render")();
}

void update_metrics(py::handle self) {
    py::object config = fresh_config(self);
    if (py::len(config) == 0) return;
    py::object record = tab(self, "metrics");
    py::object choice = setting(self, "metrics", "metric");
    bool ks = equals(choice, "KS");
    bool single = qv::truthy(self.attr("single_model"));
    py::object run = self.attr("ts").attr(single ? "diagnose_fairness" : "compare_fairness");
    py::object result = run("group_config"_a = config, "dataset"_a = split(self),
                            "metric"_a = ks ? py::object(py::none()) : choice);
    record["group_config"] = config;
    py::object document =
        ks && single ? ks_chart(result) : item(result.attr("options"), ks ? "distance" : "fairness");
    py::object kept = base::copy_result(result);
    kept.attr("options") = document;
    record["latest_result"] = kept;
    inside(self.attr("metric_out"), [&] {
        clear_output();
        document["figsize"] = one_column_size(self);
        plot(document);
    });
}

void metrics_panel(py::handle self) {
    py::object record = tab(self, "metrics");
    if (py::len(item(record, "output_area")) == 0) {
        py::object card = self.attr("display_card")(self.attr("metric_out"));
        record["output_area"] = one(v("Row")("children"_a = one(card)));
        self.attr("_update_metrics")();
    } else if (groups_changed(self, record)) {
        self.attr("_update_metrics")();
    }
}

// ---- chart cards, two to a row ----

py::list chart_cards(py::handle self, const std::vector<py::object>& documents) {
    py::list cards;
    for (const py::object& document : documents) {
        py::object out = qv::import("ipywidgets").attr("Output")();
        inside(out, [&] {
            document["figsize"] = figsize(self, 2);
            plot(document);
        });
        cards.append(self.attr("display_card")(out));
    }
    return cards;
}

std::vector<py::object> documents_of(py::handle options, const char* except) {
    std::vector<py::object> out;
    for (py::handle key : builtin("list")(options))
        if (except == nullptr || !equals(key, except)) out.push_back(item(options, key));
    return out;
}

// ---- Two Sample Test ----

void update_two_sample_test(py::handle self) {
    py::object config = fresh_config(self);
    if (py::len(config) == 0) return;
    py::object record = tab(self, "two_sample_test");
    py::object result = self.attr("ts").attr("diagnose_fairness")("group_config"_a = config, "dataset"_a = split(self));
    record["group_config"] = config;
    record["latest_result"] = result;
    py::list cards = chart_cards(self, documents_of(result.attr("options"), "fairness"));
    self.attr("two_sample_test_output_widgets").attr("children") = cards;
}

void two_sample_test_panel(py::handle self) {
    py::object record = tab(self, "two_sample_test");
    if (py::len(item(record, "output_area")) == 0) {
        record["output_area"] = one(self.attr("two_sample_test_output_widgets"));
        self.attr("_update_two_sample_test")();
    } else if (groups_changed(self, record)) {
        self.attr("_update_two_sample_test")();
    }
}

// ---- Diagnose ----

py::object ranked_segments(py::handle result, py::handle metric) {
    py::object pd = py::reinterpret_borrow<py::object>(qv::import("pandas"));
    py::object np = py::reinterpret_borrow<py::object>(qv::import("numpy"));
    py::object tables = result.attr("table");
    py::list frames;
    for (py::handle name : builtin("list")(tables)) {
        py::object frame = item(tables, name);
        frame["Group"] = name;
        frames.append(frame);
    }
    if (py::len(frames) == 0)
        qv::raise(PyExc_ValueError, "The slicing fairness test returned no segment table; check the group settings.");
    py::object joined = pd.attr("concat")(frames, "ignore_index"_a = true);
    if (!contains(joined.attr("columns"), metric))
        qv::raise(PyExc_KeyError, "The segment tables have no column " + repr_text(metric) + " (they have " +
                                      repr_text(builtin("list")(joined.attr("columns"))) + ").");
    bool smd = equals(metric, "SMD");
    py::object key = item(joined, metric).attr("fillna")(smd ? 0 : 100).attr("abs")().attr("to_numpy")();
    py::object order = np.attr("argsort")(key, "kind"_a = "stable");
    if (smd) order = item(order, builtin("slice")(py::none(), py::none(), -1));
    return joined.attr("iloc")[order];
}

void show_related(py::handle self, py::handle result, py::handle ranked, py::handle data) {
    long rows = std::min<long>(10, static_cast<long>(py::len(ranked)));
    if (!py::isinstance<py::int_>(data) || py::isinstance<py::bool_>(data) || data.cast<long>() < 0 ||
        data.cast<long>() >= rows)
        qv::raise(PyExc_ValueError, "show_related: data must be the position of a shown row, 0 to " +
                                        std::to_string(rows - 1) + " (it is " + repr_text(data) + ").");
    self.attr("data_grid").attr("selected_idx") = data;
    py::object row = ranked.attr("iloc")[data];
    py::object feature = item(row, "Feature"), group = item(row, "Group");
    py::object document = item(item(result.attr("options"), feature), group);
    py::object ds = self.attr("ds");
    py::list names = builtin("list")(ds.attr("feature_names"));
    if (contains(names, feature) &&
        equals(item(ds.attr("feature_types"), names.attr("index")(feature)), "numerical")) {
        py::object label = item(item(document, "xAxis"), 1)["axisLabel"];
        label["formatter_func"] =
            py::dict("arguments"_a = "value,index", "body"_a = "return value.split(',')[0].slice(1);");
        label["rotate"] = 0;
    }
    for (int grid = 0; grid < 2; ++grid) {
        py::object g = item(item(document, "grid"), py::int_(grid));
        g["left"] = "15%";
        g["containLabel"] = false;
    }
    document["figsize"] = figsize(self, 2);
    py::object kept = base::copy_result(result);
    kept.attr("options") = document;
    tab(self, "diagnose")["latest_result"] = kept;
    inside(self.attr("diagnose_out2"), [&] {
        clear_output();
        plot(document);
    });
}

void show_grid(py::handle self) {
    inside(self.attr("diagnose_out"), [&] {
        clear_output();
        global("display")(self.attr("data_grid"));
    });
}

bool update_diagnose(py::handle self) {
    py::object config = fresh_config(self);
    if (py::len(config) == 0) return false;
    py::object record = tab(self, "diagnose");
    py::list features;
    for (py::handle name : self.attr("ds").attr("feature_names")) features.append(py::make_tuple(name));
    py::object metric = setting(self, "diagnose", "metric");
    py::object result = self.attr("ts").attr("diagnose_slicing_fairness")(
        "group_config"_a = config, "dataset"_a = split(self), "features"_a = builtin("tuple")(features),
        "method"_a = py::str(setting(self, "diagnose", "binning_method")).attr("lower")(),
        "bins"_a = setting(self, "diagnose", "bins"), "metric"_a = metric);
    record["group_config"] = config;
    py::object ranked = ranked_segments(result, metric);
    py::object shown = ranked.attr("round")(4).attr("head")(10).attr("reset_index")("drop"_a = true);
    py::object grid = global("QuorvelRowSelectableTable")(
        "desserts"_a = shown.attr("values").attr("tolist")(), "headers"_a = builtin("list")(ranked.attr("columns")),
        "selected_idx"_a = 0);
    self.attr("data_grid") = grid;
    py::object click = partial(global("_show_related"), self, result, ranked);
    grid.attr("on_click")(click);
    show_grid(self);
    click(0);
    return true;
}

void diagnose_panel(py::handle self) {
    py::object record = tab(self, "diagnose");
    if (py::len(item(record, "output_area")) == 0) {
        py::list cards = one(self.attr("display_card")(self.attr("diagnose_out")));
        cards.append(self.attr("display_card")(self.attr("diagnose_out2")));
        py::object row = v("Row")("children"_a = cards);
        if (!qv::truthy(self.attr("_update_diagnose")())) return;
        record["output_area"] = one(row);
    } else if (groups_changed(self, record)) {
        if (!qv::truthy(self.attr("_update_diagnose")())) return;
    }
    if (py::hasattr(self, "data_grid")) show_grid(self);
}

// ---- Bias Mitigation ----

void update_thresholding(py::handle self) {
    py::object config = fresh_config(self);
    if (py::len(config) == 0) return;
    py::object row = self.attr("thresholding_output_widgets");
    if (!equals(self.attr("ds").attr("task_type"), "Classification")) {
        py::object alert = v("Alert")("children"_a = texts({"Not support for regression task"}), "type"_a = "error",
                                      "dense"_a = true, "dismissible"_a = true);
        row.attr("children") = one(alert);
        return;
    }
    py::object record = tab(self, "thresholding");
    py::object result = self.attr("ts").attr("diagnose_mitigate_unfair_thresholding")(
        "group_config"_a = config, "dataset"_a = split(self),
        "favorable_label"_a = setting(self, "thresholding", "favorable_label"),
        "metric"_a = setting(self, "thresholding", "metric"),
        "performance_metric"_a = setting(self, "thresholding", "performance_metric"), "proba_cutoff"_a = 30);
    record["group_config"] = config;
    record["latest_result"] = result;
    row.attr("children") = chart_cards(self, documents_of(result.attr("options"), nullptr));
}

void thresholding_panel(py::handle self) {
    py::object record = tab(self, "thresholding");
    if (py::len(item(record, "output_area")) == 0) {
        record["output_area"] = one(self.attr("thresholding_output_widgets"));
        self.attr("_update_thresholding")();
    } else if (groups_changed(self, record)) {
        self.attr("_update_thresholding")();
    }
}

// The result with `table` narrowed to its "Fairness" table, as a shallow
// copy: the suite's cached result keeps both tables, so an equal later call
// narrows alike.
py::object narrowed(py::handle result) {
    py::object kept = qv::import("copy").attr("copy")(result);
    py::object tables = result.attr("table");
    if (!py::isinstance<py::dict>(tables) || !contains(tables, "Fairness"))
        qv::raise(PyExc_ValueError, "The binning mitigation result has no \"Fairness\" table (its table is " +
                                        qv::type_name(tables) + ").");
    kept.attr("table") = item(tables, "Fairness");
    return kept;
}

void update_binning(py::handle self) {
    py::object config = fresh_config(self);
    if (py::len(config) == 0) return;
    py::object record = tab(self, "binning");
    py::object result = self.attr("ts").attr("diagnose_mitigate_unfair_binning")(
        "group_config"_a = config, "dataset"_a = split(self),
        "favorable_label"_a = setting(self, "binning", "favorable_label"),
        "metric"_a = setting(self, "binning", "metric"),
        "performance_metric"_a = setting(self, "binning", "performance_metric"),
        "binning_method"_a = py::str(setting(self, "binning", "binning_method")).attr("lower")(),
        "bins"_a = setting(self, "binning", "bins"));
    record["group_config"] = config;
    py::object kept = narrowed(result);
    record["latest_result"] = kept;
    self.attr("binning_output_widgets").attr("children") =
        chart_cards(self, documents_of(kept.attr("options"), nullptr));
}

void binning_panel(py::handle self) {
    py::object record = tab(self, "binning");
    if (py::len(item(record, "output_area")) == 0) {
        self.attr("_update_binning")();
        record["output_area"] = one(self.attr("binning_output_widgets"));
    } else if (groups_changed(self, record)) {
        self.attr("_update_binning")();
    }
}

// ---- handlers ----

// The selector and tab handlers run under the work lock (view_ops::locked).

void switch_btn(py::handle self, py::handle data) {
    py::object position = equals(data, py::dict()) ? py::object(py::int_(0)) : py::reinterpret_borrow<py::object>(data);
    if (py::len(fresh_config(self)) == 0 && !equals(position, py::int_(0))) {
        py::object alert = v("Alert")("children"_a = texts({"Please set protected feature first"}), "type"_a = "error",
                                      "dense"_a = true, "dismissible"_a = true);
        main_area(self).attr("children") = one(alert);
        return;
    }
    self.attr("switch_tab_general")(position);
}

void connect_model(py::handle self, py::handle data) {
    if (!py::isinstance<py::list>(data) && !py::isinstance<py::tuple>(data))
        qv::raise(PyExc_TypeError, "connect_model: data must be the list of selected model names (it is " +
                                       repr_text(data) + ").");
    py::object related = self.attr("related_models");
    py::list models;
    for (py::handle name : data) {
        if (!contains(related, name))
            qv::raise(PyExc_ValueError, "connect_model: " + repr_text(name) +
                                            " is not a model registered for this data set; choose one of " +
                                            repr_text(builtin("list")(related)) + ".");
        models.append(self.attr("model_zoo").attr("load_registered_model")("name"_a = name,
                                                                            "version"_a = item(related, name)));
    }
    self.attr("models") = models;
    cut_versions(models);
    py::list selected(py::reinterpret_borrow<py::object>(data));
    py::object alerts = self.attr("get_loading_error")("model_selected"_a = selected);
    if (py::len(alerts) > 0) {
        main_area(self).attr("children") = alerts;
        return;
    }
    build_suite(self);
    enable_tabs(self);
    self.attr("initialize_panel")("initial_tab_idx"_a = 0);
}

py::object selected_names(py::handle self) { return builtin("list")(self.attr("model_select").attr("v_models")); }

void connect_dataset(py::handle self, py::handle data) {
    py::object name = self.attr("get_registered_data_name")(data);
    if (!name.is_none()) self.attr("load_experiment_data")("name"_a = name);
    renew_metric_settings(self, metrics_for(self.attr("ds").attr("task_type")));
    self.attr("sort_out_param")();
    for (const char* key : {"metrics", "diagnose", "thresholding", "binning"})
        if (contains(self.attr("param_dict"), key)) self.attr("refresh_setting_widgets")(key);
    self.attr("get_model_select")("relate_data"_a = name);
    connect_model(self, selected_names(self));
}

py::object show_panel(py::handle self) {
    py::object container = view_ops::register_container(global, self, self.attr("register_test_general"));
    py::list selectors = view_ops::widgets(self, {"dataset_select", "data_select", "model_select"});
    py::object nav = self.attr("navigator")("title"_a = "Model Fairness", "tab_area"_a = true,
                                            "select_list"_a = selectors, "custom_widgets"_a = one(container));
    self.attr("panel_template")(nav);
    enable_tabs(self);
    self.attr("initialize_panel")();
    py::object alerts =
        self.attr("get_loading_error")("model_selected"_a = selected_names(self), "require_protected"_a = true);
    if (py::len(alerts) > 0) main_area(self).attr("children") = alerts;
    view_ops::on_change(handler, self,
                        {{"selected_item", "_switch_btn"}, {"dataset_select", "_connect_dataset"},
                         {"data_select", "_connect_data"}, {"model_select", "_connect_model"}});
    return self.attr("whole_panel");
}

// ---- construction ----

void construct(qv::Args& a) {
    py::object self = a.self(), param_dict = a["param_dict"];
    if (!py::isinstance<py::bool_>(a["data_select_disable"]))
        qv::raise(PyExc_TypeError, "FairnessPanel: data_select_disable takes True or False (it is " +
                                       repr_text(a["data_select_disable"]) + ").");
    if (!param_dict.is_none() && !py::isinstance<py::dict>(param_dict))
        qv::raise(PyExc_TypeError, "FairnessPanel: param_dict takes a dict of tab settings or None (it is " +
                                       repr_text(param_dict) + ").");
    a.super().attr("__init__")("experiment"_a = a["experiment"], "data_select_disable"_a = a["data_select_disable"],
                               "param_dict"_a = param_dict);
    self.attr("get_dataset_select")("splitted"_a = true);
    self.attr("data_select") = self.attr("get_data_select")("default"_a = "test");
    py::list datasets = builtin("list")(self.attr("dataset_list"));
    py::object related = py::len(datasets) == 0 ? py::object(py::str("")) : py::object(datasets[0]);
    self.attr("get_model_select")("relate_data"_a = related);
    build_suite(self);
    if (param_dict.is_none()) {
        py::object task = item(self.attr("experiment").attr("get_dataset_info")(), "task_type");
        self.attr("param_dict") = default_param_dict(metrics_for(task));
        self.attr("sort_out_param")();
    }
    self.attr("switch_dict") = switch_table(self);
    py::object row = v("Row");
    self.attr("two_sample_test_output_widgets") = row("children"_a = py::list());
    self.attr("thresholding_output_widgets") = row("children"_a = py::list());
    self.attr("binning_output_widgets") = row("children"_a = py::list());
    py::object output = qv::import("ipywidgets").attr("Output");
    self.attr("diagnose_out") = output();
    self.attr("diagnose_out2") = output();
    self.attr("metric_out") = output();
}

template <void (*F)(py::handle)>
void method(qv::ClassBuilder& c, const char* name, const char* doc) {
    c.method(name, "self", [](qv::Args& a) { F(a.self()); }, doc);
}

void define_panel(qv::Module& m) {
    qv::ClassBuilder c = m.cls("FairnessPanel",
                               py::make_tuple(qv::import_from("quorvel.dashboard.panels.base", "BasePanel")),
                               "Panel for tesing fairness of model");
    c.method("__init__", "self, experiment, data_select_disable: bool = False, param_dict: dict = None", construct);
    c.method("show_panel", "self", [](qv::Args& a) { return show_panel(a.self()); }, "Get the whole fairness panel");
    method<settings_panel>(c, "_settings_panel",
                           "The Settings tab: the group form and rows, built once per initialisation.");
    c.method("_tab_template", "self", [](qv::Args& a) -> py::object { return tab_template(a.self()); },
             "Builds the group form and the empty row area, wired; returns [form, row area].");
    c.method("get_group_config", "self", [](qv::Args& a) -> py::object { return group_config(a.self()); },
             "The group configuration read from the live group rows, in row order; {} when there is none.");
    method<metrics_panel>(c, "_metrics_panel", "The Disparity Metrics tab: built once, rerun when the groups changed.");
    method<update_metrics>(c, "_update_metrics", "Runs the disparity test for the groups and draws its chart.");
    method<diagnose_panel>(c, "_diagnose_panel", "The Diagnose tab: built once, rerun when the groups changed.");
    c.method("_update_diagnose", "self", [](qv::Args& a) { return py::bool_(update_diagnose(a.self())); },
             "Runs the slicing fairness test, shows the ranked segments and the top row's chart; False when no "
             "group is defined.");
    method<two_sample_test_panel>(c, "_two_sample_test_panel",
                                  "The Two Sample Test tab: built once, rerun when the groups changed.");
    method<update_two_sample_test>(c, "_update_two_sample_test",
                                   "Runs the fairness test and shows one distribution chart per group.");
    method<thresholding_panel>(c, "_thresholding_panel",
                               "The thresholding tab: built once, rerun when the groups changed.");
    method<update_thresholding>(c, "_update_thresholding",
                                "Runs the mitigation by probability cut-off (30 cut-offs) and charts each group.");
    method<binning_panel>(c, "_binning_panel", "The binning tab: built once it ran, rerun when the groups changed.");
    method<update_binning>(c, "_update_binning", "Runs the mitigation by binning and charts each group.");
    c.build(m);
}

}  // namespace

QV_MODULE(self_module.name) {
    m.doc("FairnessPanel, the dashboard panel that compares how models treat protected groups of a data set.");
    m.bind_from("quorvel.dashboard.panels.component", "register_btn_popup");
    m.bind_from("quorvel.dashboard.panels.component", "custom_widgets_container");
    m.bind_from("quorvel.dashboard.custom_widgets", "QuorvelRowSelectableTable");
    m.bind_from("quorvel.testsuite.local_testsuite", "LocalTestSuite", "TestSuite");
    m.bind_from("quorvel.utils.constants", "REGRESSION_METRICS");
    m.bind_from("quorvel.utils.constants", "CLASSIFICATION_METRICS");
    m.bind_from("quorvel.data.utils.checks", "check_type");
    m.bind_from("vistrel", "vistrel_plot");
    m.bind_from("vistrel", "barplot");
    m.bind_from("IPython.display", "display");
    m.bind_from("IPython.display", "clear_output");
    m.def("_switch_btn", "panel, widget, event, data",
          [](qv::Args& a) { locked([&] { switch_btn(a["panel"], a["data"]); }); },
          "The tab list's handler: opens the chosen tab once a group is defined (Settings always).");
    m.def("_connect_dataset", "panel, widget, event, data",
          [](qv::Args& a) { locked([&] { connect_dataset(a["panel"], a["data"]); }); },
          "The data-set selector's handler: loads the set, renews the metric settings and the models.");
    m.def("_connect_data", "panel, widget, event, data",
          [](qv::Args& a) { locked([&] { connect_model(a["panel"], selected_names(a["panel"])); }); },
          "The split selector's handler: rebuilds the suite and the tabs for the chosen split.");
    m.def("_connect_model", "panel, widget, event, data",
          [](qv::Args& a) { locked([&] { connect_model(a["panel"], a["data"]); }); },
          "The model selector's handler: loads the selected models, rebuilds the suite and the tabs.");
    m.def("_category_change", "panel, widget, event, data",
          [](qv::Args& a) { category_change(a["panel"], a["data"]); },
          "The Feature select's handler: category selects or range sliders for the chosen protected column.");
    m.def("_add_one_line", "panel, widget, event, data", [](qv::Args& a) { add_one_line(a["panel"]); },
          "The ADD button's handler: appends a group row and marks the group tabs for a rerun.");
    m.def("_delete_row", "row, divider, widget, event, data", [](qv::Args& a) { delete_row(a["row"], a["divider"]); },
          "A row's delete handler: empties the row and hides its divider.");
    m.def("_show_related", "panel, result, ranked, data",
          [](qv::Args& a) { show_related(a["panel"], a["result"], a["ranked"], a["data"]); },
          "The segment table's row click: charts that row's feature and group.");
    define_panel(m);
}

}  // namespace quorvel::dashboard::panels::fairness_panel
