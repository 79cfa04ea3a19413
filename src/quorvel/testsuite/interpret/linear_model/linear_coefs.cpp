// LinearCoefficients: the mixin giving a linear-model interpreter its test
// run_coef, the fitted coefficient of every encoded input column as a table
// and as a horizontal bar chart sorted by absolute value.
#include "prelude.hpp"
#include "runtime/imports.hpp"

#include <string>

namespace quorvel::testsuite::interpret::linear_model::linear_coefs {

namespace {

using qv::np;

// Turns the main-effect entries of a fitted linear model into a coefficient table and a bar chart.
// run_coef reads the model's effects dictionary, selected_columns gathers the name and coefficient
// arrays of the chosen features, and the joined arrays go both into the returned value and table
// and to the chart method. The chart is reached through self, so a subclass can replace it.
// Sorting happens in the chart alone; value and table stay in dictionary order.
constexpr const char* kRunDoc = R"(List and chart the model's coefficients, one per encoded input column.

Parameters
----------
features : str or tuple of str, default=None
    The features whose coefficients are shown: one feature name, or a
    tuple of names; None shows every feature. Names that are no main
    effect of the model are ignored; the rows always follow the model's
    feature order.

Returns
-------
ValidationResult
    key "interpret_glm_coef"; inputs holds "features" as given; value and
    table hold "Name" (the encoded column names: a numerical feature's
    own name, one column per category of a categorical feature) and
    "Coefficients", in the model's feature order; options is the option
    document of a horizontal bar chart (a single figure) titled "Model
    Coefficients", the bars sorted by absolute value, the largest last.

Raises
------
ValueError
    When the selection names no main effect of the model.
)";

// The selected main effects' (names, coefficients), in dict order.
std::pair<py::list, py::list> selected_columns(py::handle main_effects, py::handle features) {
    py::list names, coefficients;
    // The loop runs over the model's dictionary rather than over the selection, so the output
    // follows the model's order and a name given twice is still listed once.
    for (auto [name, effect] : py::reinterpret_borrow<py::dict>(main_effects)) {
        // The selection has to be a collection of names here: a bare string would turn membership
        // into a substring test, which is why run_coef wraps one in a list first.
        if (!features.is_none() && !qv::contains(features, name)) continue;
        // Names and coefficients are appended in pairs, so both lists stay aligned feature by
        // feature.
        names.append(qv::item(effect, "feature_names_out"));
        coefficients.append(qv::item(effect, "coefs"));
    }
    return {names, coefficients};
}

// A selection that matches nothing has nothing to list: refused with a
// ValueError naming it and the features there are.
[[noreturn]] void refuse_selection(py::handle given, py::handle main_effects) {
    py::list available;
    for (auto name : main_effects) available.append(name);
    // The message shows the argument as the caller gave it, not the wrapped list, next to the
    // names that would have matched.
    qv::raise(PyExc_ValueError, "run_coef: features=" + py::repr(given).cast<std::string>() +
                                    " selects no main effect of the model; name one or more of " +
                                    py::repr(available).cast<std::string>() + ", or pass None for all of them.");
}

py::object run_coef(qv::Args& a) {
    py::object self = a.self(), features = a["features"];
    py::dict inputs;
    inputs["features"] = features;
    // The wrapped form is kept apart from features, so inputs and the error message still hold the
    // original argument.
    py::object selection = features;
    if (py::isinstance<py::str>(features)) {
        py::list single;
        single.append(features);
        selection = single;
    }
    py::object main_effects = qv::item(self.attr("model").attr("quorvel_effects_"), "main_effect");
    auto [names, coefficients] = selected_columns(main_effects, selection);
    // This must come before the joins, because NumPy's concatenate raises its own, less helpful
    // error on an empty list. An empty tuple ends here too, as does None on a model without main
    // effects.
    if (py::len(names) == 0) refuse_selection(features, main_effects);
    py::dict value;
    // Joining flattens one array per feature into one row per encoded column: a numerical feature
    // with one name and a categorical one with three give four rows.
    value["Name"] = np().attr("concatenate")(names);
    value["Coefficients"] = np().attr("concatenate")(coefficients);
    py::object table = qv::import("pandas").attr("DataFrame")(value);
    py::object options = self.attr("_visualize_coef")("feature_names"_a = value["Name"],
                                                      "coefficients"_a = value["Coefficients"]);
    return qv::import_from("quorvel.utils.results", "ValidationResult")(
        "key"_a = "interpret_glm_coef", "data"_a = self.attr("dataset").attr("name"),
        "model"_a = self.attr("model").attr("name"), "inputs"_a = inputs, "value"_a = value, "table"_a = table,
        "options"_a = options);
}

// Bars sorted by absolute coefficient, ascending: the largest comes last.
py::object visualize_coef(qv::Args& a) {
    py::object names = np().attr("asarray")(a["feature_names"]), coefficients = np().attr("asarray")(a["coefficients"]);
    // Sorting positions instead of values lets one order rearrange names and coefficients together
    // and keeps the signs. Coefficients 0.5, -2 and 1 give the order 0, 2, 1, so the bars read
    // 0.5, 1, -2.
    py::object order = np().attr("argsort")(np().attr("abs")(coefficients));
    py::object figure = qv::import("vistrel").attr("barplot")("x"_a = names[order], "y"_a = coefficients[order],
                                                               "orient"_a = "horizontal");
    figure.attr("set_title")("Model Coefficients");
    figure.attr("set_tooltip")("precision"_a = 4);
    figure.attr("set_xaxis")("axis_type"_a = "value");
    return figure.attr("render")();
}

void build(qv::Module& m) {
    auto cls = m.cls("LinearCoefficients", py::tuple(),
                     "Mixin giving a linear-model interpreter the coefficient test run_coef; the host holds the "
                     "data set (dataset) and the fitted model (model) with its effects dictionary.");
    cls.method("run_coef", "self, features: Union[str, Tuple[str]] = None", run_coef, kRunDoc);
    // run_coef looks this method up on self by this exact name and passes both arguments by
    // keyword, so the name and the parameters must change together with that call.
    cls.staticmethod("_visualize_coef", "feature_names, coefficients", visualize_coef,
                     "The horizontal bar chart of the coefficients, sorted by absolute value; returns the rendered "
                     "option document.");
    cls.build(m);
}

}  // namespace

QV_MODULE("quorvel.testsuite.interpret.linear_model.linear_coefs") { build(m); }

}  // namespace quorvel::testsuite::interpret::linear_model::linear_coefs
