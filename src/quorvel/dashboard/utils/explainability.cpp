// Explainability: the chart provider of the explainability panel. For one
// test suite and one model it runs an explanation (permutation importance,
// partial dependence, LIME, SHAP) or the model's own interpretation, chosen
// by the model's class name, and sizes and marks the result's chart for the
// panel. The importance charts are clickable: a click on a bar runs the
// effect of that feature on the chart server's thread (`plot_explain`,
// `plot_interpret`) from the event record stored with the chart.
//
// The views edit the option document of the suite's cached result in place
// (every edit overwrites, so a repeated call is harmless; a title suffix is
// added only once) and return a deep copy of the result whose `options` is
// that same document. Test-suite work holds the process's work lock
// (LocalServer.work_lock), the one re-entrant lock that chart call-backs and
// the weakness slicing runner hold too; waiting for it releases the GIL, and
// no one holds it while waiting on the chart server.
#include "prelude.hpp"
#include "quorvel/dashboard/panels/base.hpp"
#include "quorvel/dashboard/panels/view_ops.hpp"
#include "quorvel/dashboard/utils/click_input.hpp"

#include <string>

namespace quorvel::dashboard::utils::explainability {

// Drives chart views in two stages. When a view is drawn, it checks its arguments, takes the lock
// through `locked`, asks the suite in `self.ts` for a result and edits that result's `options`.
// The importance views also call `register_click`, which stores a record and a callback made by
// `bound`. When a bar is clicked, `plot_explain` or `plot_interpret` checks the posted name, reads
// suite, size and link id back from that record, computes the effect under the same lock and
// returns HTML. The two stages meet in the record's keys and the callback's keyword names, so both
// sides must change together.
constexpr qv::ThisModule self_module{"quorvel.dashboard.utils.explainability"};

namespace {

using qv::contains;
using qv::equals;
using qv::item;

constexpr const char* kHighlight = "#ff7f0e";

using panels::view_ops::repr_text;
using panels::base::copy_result;
using panels::view_ops::locked;
py::object vistrel_plot() { return qv::import_from("vistrel", "vistrel_plot"); }

// ---- model families ----

enum class Family { tree, moe, relu, linear, other };

// The match is on the exact class name: "QvElasticNet" gives `Family::linear`, while a subclass
// with another name gives `Family::other`. A new model class needs a row here before it gets its
// family's calls.
Family family_of(py::handle model_name) {
    static const std::pair<const char*, Family> kNames[] = {
        {"QvDecisionTreeRegressor", Family::tree}, {"QvDecisionTreeClassifier", Family::tree},
        {"QvMoERegressor", Family::moe},           {"QvMoEClassifier", Family::moe},
        {"QvReLUDNNRegressor", Family::relu},      {"QvReLUDNNClassifier", Family::relu},
        {"QvElasticNet", Family::linear},          {"QvLogisticRegression", Family::linear},
    };
    for (const auto& [name, family] : kNames)
        if (equals(model_name, name)) return family;
    // An unlisted name is no error. It takes the general route: `interpret_fi`,
    // `interpret_effects`, `interpret_local_fi` and `interpret_local_ei`, with no narrowing to an
    // expert.
    return Family::other;
}

// The name is read on each call and not kept as a family, so assigning a new `model_name` changes
// the route of later views. `plot_interpret` also asks again at click time, through the explainer
// bound to the callback.
Family family(py::handle self) { return family_of(self.attr("model_name")); }

// ---- argument checks ----

void check_split(py::handle dataset, const char* op) {
    // Checks the type alone. A text that names no split passes here and goes unchanged to the
    // suite call.
    if (!py::isinstance<py::str>(dataset))
        qv::raise(PyExc_TypeError, std::string(op) + ": dataset takes the name of a data split, e.g. \"test\" (it is " +
                                       repr_text(dataset) + ").");
}

void check_figsize(py::handle figsize, const char* op) {
    // A Python text is itself a sequence, so "400" has to be excluded by name. The length is asked
    // last because an object that is no sequence may have none. More than two entries pass, and
    // `pixel_size` reads the first two: (400, 300, 9) gives width 400 and height 300. The entries'
    // own types are not checked.
    if (!py::isinstance<py::sequence>(figsize) || py::isinstance<py::str>(figsize) || py::len(figsize) < 2)
        qv::raise(PyExc_TypeError, std::string(op) + ": figsize takes a pair (width, height) in pixels (it is " +
                                       repr_text(figsize) + ").");
}

void check_index(py::handle idx, const char* arg, const char* op) {
    // Python's bool is a subclass of int, so without the second test True would be taken as index
    // 1. No range is checked: negative or too large numbers pass on to the suite or to
    // `expert_entry`. A numpy integer is no Python int and is refused.
    if (!py::isinstance<py::int_>(idx) || py::isinstance<py::bool_>(idx))
        qv::raise(PyExc_TypeError, std::string(op) + ": " + arg + " takes a whole number (it is " + repr_text(idx) +
                                       ").");
}

void check_feature(py::handle self, py::handle feature, const char* arg, const char* op) {
    if (!py::isinstance<py::str>(feature))
        qv::raise(PyExc_TypeError, std::string(op) + ": " + arg + " takes a feature name (it is " + repr_text(feature) +
                                       ").");
    py::object ds = self.attr("ts").attr("get_dataset")();
    if (ds.is_none()) return;  // the suite's own error names the missing data set
    py::list names = qv::import("builtins").attr("list")(ds.attr("feature_names"));
    if (!contains(names, feature))
        qv::raise(PyExc_ValueError, std::string(op) + ": " + arg + " " + repr_text(feature) +
                                        " is not an active feature of the data set; choose one of " +
                                        repr_text(names) + ".");
}

// ---- document edits ----

py::dict pixel_size(py::handle figsize) {
    // Builds a new dict on each call, so documents never share one size entry: (400, 300) becomes
    // {"width": 400, "height": 300}. Callers run `check_figsize` first, or take a size that was
    // checked when the chart was drawn.
    return py::dict("width"_a = item(figsize, 0), "height"_a = item(figsize, 1));
}

// Colours by position and not by comparing values, so it relies on the result listing its most
// important bar last. With ten bars it marks index 9. The first series must hold at least one bar,
// and its last entry must be a mapping that takes new keys.
void mark_last_bar(py::handle options) {
    py::object data = item(item(item(options, "series"), 0), "data");
    py::object last = item(data, py::len(data) - 1);
    // An existing style mapping is kept, so its other settings survive and the colour alone is
    // overwritten. A new one is made just when the entry is absent or None.
    if (!contains(last, "itemStyle") || item(last, "itemStyle").is_none()) last["itemStyle"] = py::dict();
    item(last, "itemStyle")["color"] = kHighlight;
}

void left_margin(py::handle options) { item(options, "grid")["left"] = "5%"; }

// Appends `suffix` to the title once: a repeated call edits the same cached
// document.
void add_suffix(py::handle options, const char* suffix) {
    // A document without a title is left as it is; no title is made up to carry the suffix.
    if (!contains(options, "title") || item(options, "title").is_none()) return;
    py::object title = item(options, "title");
    std::string text = py::str(item(title, "text"));
    std::string tail = suffix;
    // The length test must come first, since the unsigned subtraction would wrap for a title
    // shorter than the suffix. With " (FI)", "Importance" becomes "Importance (FI)"; on the next
    // call the last five bytes already match and nothing is added.
    if (text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0) return;
    title["text"] = py::str(text + tail);
}

// The deep copy of `result` whose options is `options` itself.
py::object returned(py::handle result, py::handle options) {
    // `options` is put back after copying, so the copy shares the live document while its other
    // fields stand apart. While the suite keeps serving the same cached result, a later call with
    // another `figsize` therefore also changes the chart held from an earlier call.
    py::object copy = copy_result(result);
    copy.attr("options") = options;
    return copy;
}

// Stores the event record {ts, figsize, link_id, func} under a new event id
// (made by the figure model) and writes the document's event entry.
void register_click(py::handle self, py::handle options, py::handle link_id, py::handle figsize, py::handle func) {
    // These keys are what `plot_explain` and `plot_interpret` read from `py_input`; a rename here
    // must be made there too. `figsize` is stored as the caller's pair, because the callbacks
    // convert it with `pixel_size` themselves.
    py::dict info;
    info["ts"] = self.attr("ts");
    info["figsize"] = figsize;
    info["link_id"] = link_id;
    // This figure is never drawn. It serves to register the event and to supply the id, which can
    // be read after `set_event` has run.
    py::object figure = qv::import_from("vistrel.plot.container", "Figure")();
    figure.attr("set_event")("type_"_a = "click", "event_id"_a = py::none(), "link_id"_a = link_id, "func"_a = func,
                             "additional_info"_a = info);
    py::object event_id = figure.attr("event").attr("event_id");
    py::dict event;
    // The document gets the ids and the kind of event, not the function or the suite, which stay
    // with the stored record. Drawing again overwrites this entry, so a shared document then
    // points to the newest event id.
    event["type_"] = "click";
    event["event_id"] = event_id;
    event["link_id"] = link_id;
    event["task"] = "singleselect";
    options["event"] = event;
}

// A callback bound to the call's arguments; the chart server calls it with
// (js_input, py_input).
py::object bound(const char* name, py::handle self, py::handle dataset, py::handle model_idx) {
    // The callback is found by its name in this module, so `name` must be one registered in
    // QV_MODULE below.
    py::object fn = self_module().attr(name);
    // None selects the keyword set of `plot_explain`, which takes the data split and no explainer.
    // Index 0 is not None, so the default expert still gets the full set that `plot_interpret`
    // needs. The keywords must equal the parameter names registered for the two functions.
    if (model_idx.is_none())
        return qv::import("functools").attr("partial")(fn, "dataset"_a = dataset);
    return qv::import("functools").attr("partial")(fn, "explainer"_a = self, "dataset"_a = dataset,
                                                   "model_idx"_a = model_idx);
}

// ---- model-agnostic views ----

py::object explain_global_fi(qv::Args& a) {
    py::object self = a.self(), dataset = a["dataset"], figsize = a["figsize"], link_id = a["link_id"];
    check_split(dataset, "explain_global_fi");
    check_figsize(figsize, "explain_global_fi");
    // The arguments are checked before this point, so a call with a wrong type fails without
    // waiting for the lock. Computing, editing and registering then form one locked step, and no
    // other holder of the lock meets a half-edited document.
    return locked([&] {
        py::object result = self.attr("ts").attr("explain_pfi")("dataset"_a = dataset);
        py::object options = result.attr("options");
        mark_last_bar(options);
        left_margin(options);
        options["figsize"] = pixel_size(figsize);
        register_click(self, options, link_id, figsize, bound("plot_explain", self, dataset, py::none()));
        return returned(result, options);
    });
}

// The active features of the suite's data set: the bars of its importance
// chart.
py::list suite_features(py::handle ts, const char* op) {
    // The names are read at click time, not when the chart was drawn. If the suite's data set has
    // changed in between, the click is judged by the present features.
    py::object ds = ts.attr("get_dataset")();
    if (ds.is_none())
        qv::raise(PyExc_RuntimeError, std::string(op) + ": the chart's test suite holds no data set any more; draw "
                                                        "the chart again.");
    return qv::import("builtins").attr("list")(ds.attr("feature_names"));
}

// The click reads only the clicked feature; the suite, size and link id come
// from the record stored when the chart was drawn.
py::object plot_explain(py::handle js_input, py::handle py_input, py::handle dataset) {
    // The click is checked before any entry of the record is read, so a post that carries its own
    // "ts" or "figsize" is refused before such an entry could be used.
    py::object feature = click_input::selected_text(js_input, "plot_explain");
    py::object ts = item(py_input, "ts"), figsize = item(py_input, "figsize"), link_id = item(py_input, "link_id");
    click_input::require_bar(feature, suite_features(ts, "plot_explain"), "plot_explain");
    // Returning the document from the lambda ends the lock before the HTML is made, so other suite
    // work does not wait for the drawing.
    py::object options = locked([&] {
        py::object doc = ts.attr("explain_pdp")("features"_a = feature, "dataset"_a = dataset).attr("options");
        doc["figsize"] = pixel_size(figsize);
        doc["link_id"] = link_id;
        doc["auto_size"] = false;
        return doc;
    });
    return vistrel_plot()(options, "return_html"_a = true, "silent"_a = true);
}

// Printed output of the partial dependence goes to a hidden area; an error
// reaches the caller itself, in a kernel as outside.
py::object explain_global_effect(qv::Args& a) {
    // The operation name in the messages is spelled as the method is registered in `define_class`,
    // so an error names the call its user typed.
    py::object self = a.self(), dataset = a["dataset"], figsize = a["figsize"], chart_id = a["chart_id"];
    check_split(dataset, "explain_gloabl_effect");
    check_figsize(figsize, "explain_gloabl_effect");
    check_feature(self, a["default_feature"], "default_feature", "explain_gloabl_effect");
    py::object mute_out = qv::import("ipywidgets").attr("Output")();
    py::object result = locked([&] {
        // The lock is taken outside and the output area entered inside it, so output is redirected
        // just while the computation runs and not while waiting for the lock.
        return panels::view_ops::inside(mute_out, [&] {
            return self.attr("ts").attr("explain_pdp")("features"_a = a["default_feature"], "dataset"_a = dataset);
        });
    });
    py::object options = result.attr("options");
    options["auto_size"] = false;
    options["link_id"] = chart_id;
    options["chart_id"] = chart_id;
    options["figsize"] = pixel_size(figsize);
    return returned(result, options);
}

// One body serves both local explanations. `shap` picks the suite method and adds the baseline
// size, a keyword that the LIME call is not given.
py::object local_view(qv::Args& a, const char* op, const char* title, bool shap) {
    py::object self = a.self(), dataset = a["dataset"], figsize = a["figsize"];
    check_split(dataset, op);
    check_figsize(figsize, op);
    check_index(a["sample_idx"], "sample_idx", op);
    return locked([&] {
        py::dict kw;
        kw["dataset"] = dataset;
        kw["sample_index"] = a["sample_idx"];
        if (shap) kw["baseline_sample_size"] = 100;
        py::object result = qv::call_kw(self.attr("ts").attr(shap ? "explain_shap" : "explain_lime"), kw);
        py::object options = result.attr("options");
        // The whole title is replaced, not extended, so repeated calls give the same text without
        // the check that `add_suffix` needs.
        options["title"] = py::dict("text"_a = title, "textStyle"_a = py::dict("fontSize"_a = 15), "left"_a = "center");
        left_margin(options);
        options["figsize"] = pixel_size(figsize);
        return returned(result, options);
    });
}

// ---- inherent interpretations ----

py::str expert_key(py::handle model_idx) { return py::str(model_idx); }

// Experts are keyed by text, so index 0 looks up "0". An index of -1 looks up "-1" and does not
// count from the end; a key that is not there raises KeyError with the list of experts.
py::object expert_entry(py::handle record, py::handle model_idx, const char* op) {
    py::str key = expert_key(model_idx);
    if (!contains(record, key))
        qv::raise(PyExc_KeyError, std::string(op) + ": model_idx " + repr_text(model_idx) +
                                      " names no expert; the experts are " +
                                      repr_text(qv::import("builtins").attr("list")(record)) + ".");
    return item(record, key);
}

// The mixture's result narrowed to one expert: key, model and inputs of
// the result, value, table and options of the expert.
py::object expert_result(py::handle result, py::handle model_idx, const char* op) {
    // Each of the three fields must be a mapping keyed by expert. The entries are handed over
    // without copying, so later edits of the new result's `options` reach the document the
    // mixture's result holds for that expert, and leave the other experts' documents alone.
    return qv::import_from("quorvel.utils.results", "ValidationResult")(
        "key"_a = result.attr("key"), "model"_a = result.attr("model"), "inputs"_a = result.attr("inputs"),
        "value"_a = expert_entry(result.attr("value"), model_idx, op),
        "table"_a = expert_entry(result.attr("table"), model_idx, op),
        "options"_a = expert_entry(result.attr("options"), model_idx, op));
}

// The effect result of one feature for the family (llm profile for ReLU).
py::object effect_result(py::handle ts, Family fam, py::handle feature, py::handle dataset) {
    // The two suite calls name their argument differently, `feature` here and `features` below, so
    // they cannot share one keyword set.
    if (fam == Family::relu) return ts.attr("interpret_llm_profile")("feature"_a = feature, "dataset"_a = dataset);
    return ts.attr("interpret_effects")("features"_a = feature, "dataset"_a = dataset);
}

py::object interpret_global_fi(qv::Args& a) {
    py::object self = a.self(), dataset = a["dataset"], figsize = a["figsize"], model_idx = a["model_idx"];
    Family fam = family(self);
    // A tree leaves before the argument checks: `dataset`, `figsize`, `model_idx` and `link_id`
    // have no effect on it, and no click is registered.
    if (fam == Family::tree) return locked([&] { return self.attr("ts").attr("interpret_global_tree")(); });
    check_split(dataset, "interpret_global_fi");
    check_figsize(figsize, "interpret_global_fi");
    check_index(model_idx, "model_idx", "interpret_global_fi");
    return locked([&] {
        py::object result = self.attr("ts").attr("interpret_fi")("dataset"_a = dataset);
        // Narrowing must come before `options` is read. A mixture's `options` maps experts to
        // documents and has no series of its own for `mark_last_bar` to colour.
        if (fam == Family::moe) result = expert_result(result, model_idx, "interpret_global_fi");
        py::object options = result.attr("options");
        mark_last_bar(options);
        left_margin(options);
        options["auto_size"] = false;
        options["figsize"] = pixel_size(figsize);
        // The expert index is bound into the callback, so a click on a bar of expert 2 opens the
        // effect from expert 2, whatever is drawn later.
        register_click(self, options, a["link_id"], figsize, bound("plot_interpret", self, dataset, model_idx));
        return result;
    });
}

// The effect of a clicked bar. The bars of an interpretation's importance
// chart are the names its effects take (features, or pairs for some
// models), so the suite's own argument check judges the name: its refusal
// (InvalidArgument) becomes the click's, naming "selected".
py::object clicked_effect(py::handle ts, Family fam, py::handle feature, py::handle dataset) {
    try {
        return effect_result(ts, fam, feature, dataset);
    } catch (py::error_already_set& e) {
        // Any other error is a failure of the computation and not of the clicked name, so it goes
        // on unchanged with its own type.
        if (!e.matches(qv::import_from("quorvel.exceptions", "InvalidArgument"))) throw;
        // Just the first line of the refusal is quoted, then cut to 300 characters, which keeps
        // the answer on one line. The full error stays attached as the cause.
        py::object reason = py::str(e.value()).attr("split")("\n").attr("__getitem__")(0);
        qv::raise_from(e, PyExc_ValueError,
                       "plot_interpret: the click's \"selected\" " + click_input::shown(feature) +
                           " names no effect of this model: " + click_input::cut(reason, 300));
    }
}

py::object plot_interpret(py::handle js_input, py::handle py_input, py::handle self, py::handle dataset,
                          py::handle model_idx) {
    py::object feature = click_input::selected_text(js_input, "plot_interpret");
    py::object ts = item(py_input, "ts"), figsize = item(py_input, "figsize"), link_id = item(py_input, "link_id");
    // The suite comes from the record but the family from the explainer, so the two must belong to
    // the same model.
    Family fam = family(self);
    py::object options = locked([&] {
        py::object doc = clicked_effect(ts, fam, feature, dataset).attr("options");
        // None is tested twice because it can appear at two levels: the whole result may have no
        // document, which cannot be searched for an expert, and the chosen expert's entry may
        // itself be None.
        if (fam == Family::moe && !doc.is_none()) doc = expert_entry(doc, model_idx, "plot_interpret");
        if (doc.is_none()) return doc;
        doc["auto_size"] = false;
        doc["figsize"] = pixel_size(figsize);
        doc["link_id"] = link_id;
        return doc;
    });
    // With no document there is nothing to draw, so the click returns this plain text in place of
    // HTML.
    if (options.is_none()) return py::str("No llm for this feature");
    return vistrel_plot()(options, "return_html"_a = true, "silent"_a = true);
}

py::object interpret_global_effect(qv::Args& a) {
    py::object self = a.self(), dataset = a["dataset"], figsize = a["figsize"], feature = a["defalut_feature"];
    check_split(dataset, "interpret_global_effect");
    check_figsize(figsize, "interpret_global_effect");
    check_index(a["model_idx"], "model_idx", "interpret_global_effect");
    check_feature(self, feature, "defalut_feature", "interpret_global_effect");
    Family fam = family(self);
    return locked([&] {
        py::object result = effect_result(self.attr("ts"), fam, feature, dataset);
        if (fam == Family::moe) result = expert_result(result, a["model_idx"], "interpret_global_effect");
        py::object options = result.attr("options");
        py::object copy = copy_result(result);
        // The profile may have no document, and None takes no entries. The copy then goes back
        // with `options` still None, which is why this view does not end in `returned`.
        if (options.is_none()) return copy;
        options["auto_size"] = false;
        options["figsize"] = pixel_size(figsize);
        options["link_id"] = a["chart_id"];
        copy.attr("options") = options;
        return copy;
    });
}

py::object interpret_local(qv::Args& a, bool effects) {
    const char* op = effects ? "interpret_local_ei" : "interpret_local_fi";
    py::object self = a.self(), dataset = a["dataset"], figsize = a["figsize"];
    Family fam = family(self);
    // This comes before the checks, so for these families a wrong `sample_idx` or `figsize` is not
    // reported; the answer is None either way.
    if (effects && (fam == Family::tree || fam == Family::linear || fam == Family::relu)) return py::none();
    check_split(dataset, op);
    check_figsize(figsize, op);
    check_index(a["sample_idx"], "sample_idx", op);
    check_index(a["model_idx"], "model_idx", op);
    return locked([&] {
        py::object ts = self.attr("ts");
        py::dict kw;
        kw["sample_index"] = a["sample_idx"];
        kw["dataset"] = dataset;
        // With `effects` set, just mixtures and unlisted models get this far. Otherwise the family
        // decides: a ReLU network or linear model takes `interpret_local_linear_fi`, a tree its
        // decision path, and the rest `interpret_local_fi`.
        const char* call = effects ? "interpret_local_ei"
                           : fam == Family::tree ? "interpret_local_tree"
                           : (fam == Family::linear || fam == Family::relu) ? "interpret_local_linear_fi"
                                                                            : "interpret_local_fi";
        py::object result = qv::call_kw(ts.attr(call), kw);
        py::object options = result.attr("options");
        // Just the document is narrowed to the expert. The returned copy's other fields still come
        // from the whole mixture, unlike those of `expert_result`.
        if (fam == Family::moe) options = expert_entry(options, a["model_idx"], op);
        if (fam != Family::tree) add_suffix(options, effects ? " (EI)" : " (FI)");
        left_margin(options);
        options["figsize"] = pixel_size(figsize);
        return returned(result, options);
    });
}

// ---- the class ----

void define_class(qv::Module& m) {
    // The signature texts set the Python names and defaults, and the functions above read the
    // arguments by those same names. A parameter renamed in one place, `defalut_feature` for
    // example, must be renamed in the other.
    qv::ClassBuilder c = m.cls("Explainability", py::tuple(),
                               "Explanation and interpretation charts of one test suite's model for the dashboard.");
    c.method("__init__", "self, ts, model_name=''", [](qv::Args& a) {
        // Both values are stored unchecked and read again by each view, so a wrong suite shows up
        // at the first view and not here.
        a.self().attr("ts") = a["ts"];
        a.self().attr("model_name") = a["model_name"];
    }, "Keeps the test suite `ts` and the model's class name `model_name`, which chooses the interpretation.");
    c.method("explain_global_fi", "self, link_id, dataset='test', figsize=(400, 400)",
             [](qv::Args& a) { return explain_global_fi(a); },
             "Permutation importance of `dataset`, the most important bar orange; a click on a bar draws that "
             "feature's partial dependence (on the same split, `figsize` pixels) into the page element `link_id`.");
    c.method("explain_gloabl_effect", "self, default_feature, chart_id, dataset='test', figsize=(400, 400)",
             [](qv::Args& a) { return explain_global_effect(a); },
             "Partial dependence of `default_feature` on `dataset`, its chart and link id `chart_id`; printed output "
             "of the computation is muted.");
    c.method("explain_local_lime", "self, dataset='test', sample_idx=0, figsize=(400, 400)",
             [](qv::Args& a) { return local_view(a, "explain_local_lime", "LIME", false); },
             "LIME explanation of sample `sample_idx` of `dataset`, titled \"LIME\".");
    c.method("explain_local_shap", "self, dataset='test', sample_idx=0, figsize=(400, 400)",
             [](qv::Args& a) { return local_view(a, "explain_local_shap", "SHAP", true); },
             "SHAP explanation of sample `sample_idx` of `dataset` against 100 baseline samples, titled \"SHAP\".");
    c.method("interpret_global_fi", "self, link_id, dataset='test', model_idx=0, figsize=(400, 400)",
             [](qv::Args& a) { return interpret_global_fi(a); },
             "The model's own feature importance (of expert `model_idx` for a mixture), clickable into `link_id`; "
             "a decision tree gives its whole tree chart as it comes.");
    c.method("interpret_global_effect", "self, chart_id, defalut_feature, dataset='test', model_idx=0, "
             "figsize=(400, 400)",
             [](qv::Args& a) { return interpret_global_effect(a); },
             "The model's own effect of `defalut_feature` (local linear profile for a ReLU network), linked to "
             "`chart_id`; `options` is None when the profile has nothing to draw.");
    c.method("interpret_local_fi", "self, dataset='test', sample_idx=0, model_idx=0, figsize=(400, 400)",
             [](qv::Args& a) { return interpret_local(a, false); },
             "The model's own importance for sample `sample_idx` (decision path for a tree), title suffix \" (FI)\".");
    c.method("interpret_local_ei", "self, dataset='test', sample_idx=0, model_idx=0, figsize=(400, 400)",
             [](qv::Args& a) { return interpret_local(a, true); },
             "The model's own effect importance for sample `sample_idx`, title suffix \" (EI)\"; None for trees, "
             "linear models and ReLU networks.");
    c.build(m);
}

}  // namespace

QV_MODULE(self_module.name) {
    m.doc("Explainability chart views of one test suite and one model.");
    // `plot_explain` and `plot_interpret` are module functions, not methods, because `bound`
    // fetches them from the module. `js_input` and `py_input` stand first for the chart server to
    // fill; the remaining parameters arrive as the keywords bound when the chart was drawn.
    m.def("plot_explain", "js_input, py_input, dataset",
          [](qv::Args& a) { return plot_explain(a["js_input"], a["py_input"], a["dataset"]); },
          "Click callback of the importance chart: the clicked feature's partial dependence on `dataset`, as HTML.");
    m.def("plot_interpret", "js_input, py_input, explainer, dataset, model_idx",
          [](qv::Args& a) {
              return plot_interpret(a["js_input"], a["py_input"], a["explainer"], a["dataset"], a["model_idx"]);
          },
          "Click callback of the interpretation importance chart: the clicked feature's effect, as HTML, or "
          "\"No llm for this feature\".");
    define_class(m);
}

}  // namespace quorvel::dashboard::utils::explainability
