// LIMEExplainer: a local surrogate of one prediction, fitted by the lime
// library's tabular explainer on the split's rows: per-feature coefficients
// (the surrogate's weights over the explainer's scale), contributions
// (coefficient times the centred value) and a bar-and-stem chart.
#include "prelude.hpp"
#include "runtime/keyword_calls.hpp"
#include "quorvel/testsuite/explain/explain_steps.hpp"

namespace quorvel::testsuite::explain::lime {

namespace {

namespace steps = explain_steps;
namespace keyword_calls = qv::keyword_calls;

using steps::np;

// The bound signature and the names that `run` passes to `keyword_calls::keywords` both come from
// this one string, so a parameter renamed here must also change in the `a[...]` lookups of `run`.
const char* const kRunParams =
    "self, dataset: str = 'test', sample_index: int = 0, centered: bool = True, random_state: int = 0";

const char* const kClassDoc =
    "A LIME explanation of one prediction of a model on one data set; see `run`.\n\n"
    "Parameters\n----------\n"
    "dataset : DataSet\n    The data set whose split holds the row.\n"
    "model : model\n    The fitted model.";

const char* const kRunDoc = R"doc(Explain one prediction with a LIME local surrogate.

The lime library's tabular explainer is built on every row of the split
(continuous features not discretised) and fits its surrogate around the
row. A feature's coefficient is the surrogate's weight divided by the
explainer's scale of that feature (0 for a feature the explanation leaves
out); its contribution is the coefficient times its centred value: the
row's value minus the mean for a numerical feature, and for any other
feature 1 minus the share of rows holding the row's value.

Parameters
----------
dataset : str, default "test"
    The split holding the row and the data the explainer is built on.
sample_index : int, default 0
    The row's position in the split; a negative one counts from the end.
centered : bool, default True
    Whether the values the coefficients multiply are centred; False
    takes a numerical feature's own value and 1 for any other feature.
random_state : int, default 0
    The seed of the explainer's sampling.

Returns
-------
ValidationResult
    key "explain_lime"; `value` {"Name", "Value" (the row, not centred),
    "Contribution", "Coefficient"} in the data set's feature order;
    `table` the same as a data frame; `options` the bar-and-stem chart by
    ascending absolute contribution, the stems naming their features.

Raises
------
ValueError
    For a split the data set does not have.
IndexError
    For a sample_index outside the split.)doc";

// The coefficients: weight / scale_ at each position the explanation's
// label-1 list names, 0 elsewhere.
py::object coefficients(py::handle explanation, py::handle scale, std::size_t n) {
    // `run` calls `explain_instance` without a feature count, and lime then keeps at most ten
    // features; on a wider table the positions it drops are missing from the list and stay 0.
    py::object coef = np().attr("zeros")(n);
    // lime keys `local_exp` by label. For a classifier, 1 is the second column of `predict_proba`;
    // in regression mode lime stores the surrogate's weights under 1 and their negation under 0,
    // so 1 carries the right sign in both modes.
    py::object weights = py::object(explanation.attr("local_exp"))[py::int_(1)];
    for (py::handle pair : weights) {
        py::object position = pair[py::int_(0)];
        // The surrogate is fitted on scaled inputs, so dividing turns a weight per scaled unit
        // into one per unit of the feature: weight 0.6 with scale 2 gives 0.3. lime sets the scale
        // of categorical columns to 1, which leaves their weight unchanged.
        coef[position] = pair[py::int_(1)] / py::reinterpret_borrow<py::object>(scale)[position];
    }
    return coef;
}

// The values the coefficients multiply, as real numbers.
py::object lime_values(py::handle ds, py::handle X, py::handle row, py::handle mean, bool centered) {
    // `np.array` copies, so the writes below leave `row` intact for the chart and the "Value"
    // column, and float64 keeps fractions that an integer array would cut off.
    py::object values = np().attr("array")(row, "dtype"_a = "float64");
    py::object numerical = steps::constant("NUMERICAL");
    // One index serves the types, the row, the means and the columns of X, so all of them must be
    // in the same feature order.
    py::list types = ds.attr("feature_types");
    py::object all_rows = py::reinterpret_steal<py::object>(PySlice_New(nullptr, nullptr, nullptr));
    for (std::size_t i = 0; i < types.size(); ++i) {
        py::object v = py::reinterpret_borrow<py::object>(row)[py::int_(i)];
        if (qv::equals(types[i], numerical)) {
            values[py::int_(i)] = centered ? v - py::reinterpret_borrow<py::object>(mean)[py::int_(i)] : v;
            continue;
        }
        if (!centered) {
            values[py::int_(i)] = 1.0;
            continue;
        }
        py::object column = py::reinterpret_borrow<py::object>(X)[py::make_tuple(all_rows, i)];
        // The row's own indicator of holding `v` is 1, and centring subtracts the share of rows
        // that hold it: with 3 of 4 rows equal the result is 0.25. A column with a single value
        // gives 0 and so contributes nothing.
        py::object share = np().attr("mean")(np().attr("equal")(column - v, 0));
        values[py::int_(i)] = py::float_(1.0) - share;
    }
    return values;
}

// Each stem's two points carry its category position; they get its
// feature name instead, from the label list of the bar series before it.
void name_the_stems(py::handle figure) {
    py::object labels = py::none();
    // Order matters here: a line series takes its labels from the latest bar series before it, and
    // until one has been seen `labels` is None and cannot be indexed.
    for (py::handle series : figure.attr("series")) {
        py::object kind = series.attr("type");
        if (qv::equals(kind, "bar")) labels = py::list(series.attr("x_value"));
        if (!qv::equals(kind, "line")) continue;
        py::object data = series.attr("data");
        for (int point : {0, 1}) {
            py::object at = data[py::int_(point)];
            // The point is edited in place, so the figure itself changes: with labels [a, b, c],
            // the point [0.3, 2] becomes [0.3, c]. A second pass over the same figure would try to
            // convert the name to an integer, so this runs once per figure.
            at[py::int_(1)] = labels[py::int_(py::object(at[py::int_(1)]))];
        }
    }
}

py::object chart(py::handle names, py::handle contribution, py::handle row, py::handle coef) {
    // Ascending by magnitude: contributions [0.2, -0.5, 0.1] give the order [2, 0, 1]. All four
    // series are indexed by this same order, which keeps each bar with its own stem, value and
    // name.
    py::object order = np().attr("argsort")(np().attr("abs")(contribution));
    auto in_order = [&](py::handle values) { return py::reinterpret_borrow<py::object>(values)[order]; };
    py::object figure = steps::builder("barstemplot")("x"_a = in_order(names), "y"_a = in_order(contribution),
                                                      "value"_a = in_order(row), "stem_value"_a = in_order(coef));
    name_the_stems(figure);
    return steps::finish(figure, nullptr);
}

py::object run(qv::Args& a, const std::vector<std::string>& names) {
    py::object self = a.self(), ds = self.attr("dataset"), model = self.attr("model");
    py::dict inputs = keyword_calls::keywords(a, names);
    py::object X = steps::read_split(ds, a["dataset"]).X;
    // This flag picks both the prediction function and lime's mode, and the two must agree:
    // classification mode expects a column of probabilities per class, regression mode one number
    // per row.
    const bool regression = steps::is_regression(ds);
    py::object predict = model.attr(regression ? "predict" : "predict_proba");
    // The row is copied out of the split read: the result holds it, and only it.
    py::object row = py::object(X[a["sample_index"]]).attr("copy")();
    py::list categorical, types = ds.attr("feature_types");
    for (std::size_t i = 0; i < types.size(); ++i)
        if (qv::equals(types[i], steps::constant("CATEGORICAL"))) categorical.append(i);
    // Without discretisation each weight belongs to a column rather than to a bin of it, which is
    // what lets `coefficients` and `lime_values` combine the weights with the scaler's per-column
    // scale and mean.
    py::object explainer = qv::import_from("lime.lime_tabular", "LimeTabularExplainer")(
        X, "mode"_a = regression ? "regression" : "classification", "feature_names"_a = ds.attr("feature_names"),
        "discretize_continuous"_a = false, "categorical_features"_a = categorical,
        "random_state"_a = a["random_state"], "verbose"_a = false);
    py::object explanation = explainer.attr("explain_instance")(row, predict);
    py::object scaler = explainer.attr("scaler");
    const std::size_t n = types.size();
    py::object coef = coefficients(explanation, scaler.attr("scale_"), n);
    py::object values = lime_values(ds, X, row, scaler.attr("mean_"), qv::truthy(a["centered"]));
    py::object contribution = coef * values;
    // An array rather than a list, because `chart` reorders the names by indexing with an array of
    // positions.
    py::object feature_names = np().attr("array")(ds.attr("feature_names"));
    py::object options = chart(feature_names, contribution, row, coef);
    // Insertion order becomes the column order of the data frame. "Value" is the raw row, so with
    // centring on, "Coefficient" times "Value" does not in general reproduce "Contribution".
    py::dict value;
    value["Name"] = feature_names;
    value["Value"] = row;
    value["Contribution"] = contribution;
    value["Coefficient"] = coef;
    return steps::result(self, inputs, value, steps::pd().attr("DataFrame")(value), options);
}

void build_lime_explainer(qv::Module& m) {
    auto cls = m.cls("LIMEExplainer", py::make_tuple(steps::test_base()), kClassDoc);
    steps::define_constructor(cls, "explain_lime");
    cls.method(
        "run", kRunParams, [names = keyword_calls::parameter_names(kRunParams)](qv::Args& a) { return run(a, names); },
        kRunDoc);
    cls.build(m);
}

}  // namespace

QV_MODULE("quorvel.testsuite.explain.lime") { build_lime_explainer(m); }

}  // namespace quorvel::testsuite::explain::lime
