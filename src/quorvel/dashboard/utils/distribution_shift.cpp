// DistributionShift: the bar chart of the ten features whose distributions
// differ most between two samples of a test result ("Worst" against
// "Base"), linked to the density chart of a clicked feature.
//
// Each chart stores a click record under its own event id in the chart
// server's record store: the caller's `additional_info` (with the drift
// test's option documents under "options"), the click function and the
// link id. A click later reads only that record, so an earlier chart keeps
// opening its own density documents after the object drew a newer one.
#include "prelude.hpp"
#include "quorvel/dashboard/utils/click_input.hpp"
#include "runtime/imports.hpp"

#include <string>

namespace quorvel::dashboard::utils::distribution_shift {

constexpr qv::ThisModule self_module{"quorvel.dashboard.utils.distribution_shift"};

namespace {

constexpr int kShownBars = 10;

using qv::np;
py::object builtin(const char* name) { return qv::import("builtins").attr(name); }
py::object figure_builder(const char* name) { return qv::import_from("vistrel.plot.charts", name); }

// The density chart needs the record's "figsize", so a chart whose clicks
// could only fail is refused before anything runs.
void check_additional_info(py::handle info) {
    if (!py::isinstance<py::dict>(info))
        qv::raise(PyExc_ValueError,
                  "distribution_shift: additional_info must be a dict holding \"figsize\", the (width, height) of the "
                  "density chart a click draws (it is " +
                      std::string(py::repr(info)) + "); pass e.g. additional_info={\"figsize\": (800, 600)}.");
    if (!qv::contains(info, "figsize"))
        qv::raise(PyExc_ValueError,
                  "distribution_shift: additional_info has no \"figsize\" (its keys are " +
                      std::string(py::repr(builtin("list")(info))) +
                      "); add the (width, height) of the density chart a click draws.");
}

void check_data_info(py::handle info) {
    if (!py::isinstance<py::dict>(info))
        qv::raise(PyExc_TypeError, "distribution_shift: data_info must be the dict data_info of a test result (it is " +
                                       qv::type_name(info) + ").");
}

// The drift test of the suite's data set on a copy of `data_info` whose
// two samples are named "Worst" and "Base".
py::object drift_result(py::handle self, py::handle data_info, py::handle metric) {
    // A record that holds its own metric keeps it: a different argument is
    // a conflict, not a silent replacement.
    if (qv::contains(data_info, "distance_metric")) {
        py::object held = qv::item(data_info, "distance_metric");
        if (!held.is_none() && !held.equal(metric))
            qv::raise(PyExc_ValueError, "distribution_shift: distance_metric is " + py::repr(metric).cast<std::string>() +
                                            " but data_info holds distance_metric " + py::repr(held).cast<std::string>() +
                                            "; pass distance_metric=" + py::repr(held).cast<std::string>() +
                                            " or a data_info without that entry.");
    }
    py::dict kwargs = qv::import("copy").attr("deepcopy")(data_info);
    kwargs["name1"] = py::str("Worst");
    kwargs["name2"] = py::str("Base");
    kwargs["distance_metric"] = metric;
    py::object ds = self.attr("ts").attr("get_dataset")();
    py::object errstate = np().attr("errstate")("divide"_a = "ignore", "invalid"_a = "ignore");
    return qv::with_context(errstate, [&] { return qv::call_kw(ds.attr("data_drift_test"), kwargs); });
}

py::object first_entries(py::handle list) { return py::reinterpret_borrow<py::object>(list)[py::slice(0, kShownBars, 1)]; }

// The click function: the clicked feature's density document, relabelled
// and sized from the record (in place, so every holder of the options sees
// it), as standalone HTML for the element "link_id". The click reads only
// the clicked feature, one of the features that have a density document.
py::object plot_dist_shift(py::handle js_input, py::handle py_input) {
    py::object feature = click_input::selected_text(js_input, "plot_dist_shift");
    py::object options = qv::item(py_input, "options");
    py::object figsize = qv::item(py_input, "figsize");
    py::object link_id = qv::item(py_input, "link_id");
    py::object densities = qv::item(options, "density");
    click_input::require_bar(feature, builtin("list")(densities), "plot_dist_shift");
    py::object document = qv::item(densities, feature);
    py::list legend;
    legend.append(py::str("Worst"));
    legend.append(py::str("Base"));
    qv::item(document, "legend")["data"] = legend;
    py::dict size;
    size["width"] = qv::item(figsize, 0);
    size["height"] = qv::item(figsize, 1);
    document["figsize"] = size;
    document["link_id"] = link_id;
    document["auto_size"] = py::bool_(false);
    return qv::import_from("vistrel", "vistrel_plot")(document, "return_html"_a = true, "silent"_a = true);
}

py::object click_function() {
    return py::cpp_function([](py::object js_input, py::object py_input) { return plot_dist_shift(js_input, py_input); },
                            py::name("plot_dist_shift"), py::arg("js_input"), py::arg("py_input"));
}

py::object distribution_shift(qv::Args& a) {
    py::object self = a.self();
    py::object metric = a["distance_metric"], figsize = a["figsize"], info = a["additional_info"];
    check_data_info(a["data_info"]);
    check_additional_info(info);
    py::object drift = drift_result(self, a["data_info"], metric);
    py::object options = drift.attr("options");
    py::object scores = qv::item(drift.attr("value"), "Distance_Scores");
    // The drift test scores the target too; the chart is of the features,
    // the columns the models read, in the test's order.
    py::object features = builtin("set")(self.attr("ts").attr("get_dataset")().attr("feature_names"));
    py::dict bars;
    py::list names, values;
    for (py::handle pair : scores.attr("items")()) {
        py::tuple entry = py::reinterpret_borrow<py::tuple>(pair);
        if (!qv::contains(features, entry[0])) continue;
        names.append(entry[0]);
        values.append(entry[1]);
    }
    bars["features"] = names;
    bars["value"] = values;

    py::object figure = figure_builder("barplot")("x"_a = first_entries(bars["features"]),
                                                  "y"_a = first_entries(bars["value"]));
    figure.attr("set_title")(py::str(metric) + py::str(" (Worst vs. Base)"));
    figure.attr("set_yaxis")("axis_name"_a = metric);
    figure.attr("set_xaxis")("axis_label_rotate"_a = 90);
    py::object data = qv::item(figure.attr("series"), 0).attr("data");
    if (py::len(data) > 0) {
        py::object top = qv::item(data, 0);
        if (!qv::contains(top, "itemStyle") || qv::item(top, "itemStyle").is_none()) top["itemStyle"] = py::dict();
        qv::item(top, "itemStyle")["color"] = py::str("#ff7f0e");
    }
    figure.attr("set_figsize")("figsize"_a = py::make_tuple(qv::item(figsize, 0), qv::item(figsize, 1)));
    figure.attr("set_tooltip")("precision"_a = 4);
    py::object on_click = click_function();
    info["options"] = options;
    self.attr("options_all") = options;
    figure.attr("set_event")("type_"_a = "click", "event_id"_a = py::none(), "func"_a = on_click,
                             "link_id"_a = a["link_id"], "additional_info"_a = info);
    return qv::import_from("quorvel.utils.results", "ValidationResult")("key"_a = "", "value"_a = bars,
                                                                        "options"_a = figure.attr("render")());
}

constexpr const char* kDistributionShiftDoc = R"doc(Bar chart of the ten features that differ most between two samples.

Runs the data-drift test of the suite's data set on a copy of `data_info`
whose first sample is named "Worst" and second "Base" (numpy's divide and
invalid warnings off for that run only), and draws the first ten distances
of the data set's features (largest first, the largest bar orange; the
target, which the drift test scores too, is left out). A click on a bar draws that
feature's density chart into the page element `link_id`.

Parameters
----------
data_info : dict
    The data_info of a test result ("dataset1", "dataset2", "sample_idx1",
    "sample_idx2", "name1", "name2"); every entry is passed to the drift
    test. Not changed.
distance_metric : str
    "PSI", "WD1" or "KS"; also the y-axis name and the start of the title.
figsize : pair
    (width, height) of the bar chart in units of 100 pixels (or texts).
link_id : str
    Id of the page element a click draws into.
additional_info : dict
    Must hold "figsize", the (width, height) of the density chart in
    pixels. Gains "options", the drift test's option documents; stored
    with the click record.

Returns
-------
ValidationResult
    key ""; value {"features": all feature names by descending distance,
    "value": their distances}; options the bar chart's option document,
    whose "event" carries the click's "event_id".

Raises
------
ValueError
    When additional_info is not a dict with "figsize" (checked before the
    drift test runs).)doc";

void define_class(qv::Module& m) {
    qv::ClassBuilder c = m.cls("DistributionShift", py::tuple(),
                               "The distance chart of two samples of a test result and its linked density charts.");
    c.method("__init__", "self, ts", [](qv::Args& a) {
        a.self().attr("ts") = a["ts"];
    }, "Keeps the test suite `ts`, whose data set the drift test runs on.");
    c.method("distribution_shift",
             "self, data_info, distance_metric='PSI', figsize=(8, 6), link_id=None, additional_info=None",
             [](qv::Args& a) { return distribution_shift(a); }, kDistributionShiftDoc);
    c.build(m);
}

}  // namespace

QV_MODULE(self_module.name) {
    m.doc("The distribution-shift chart of the model test panel: distances of two samples and their densities.");
    define_class(m);
}

}  // namespace quorvel::dashboard::utils::distribution_shift
