// LocalLinearFeatureImportance: the mixin that explains one sample by the
// local linear model the host supplies (calculate_local_linear_fi): one
// contribution per feature, drawn as bars with coefficient stems.
#include "prelude.hpp"
#include "quorvel/testsuite/interpret/fanova/steps.hpp"

#include <vector>

namespace quorvel::testsuite::interpret::fanova::local_linear_fi {

namespace {

using steps::np;

// Registers a mixin that turns the coefficients of a host's local linear model into one
// contribution per feature for a single row. The run fetches the coefficients, and importances
// multiplies them by how far the row lies from the split's average, with a separate path for
// splits that hold categories. The chart shows contributions as bars and coefficients as stems,
// and the stems are relabelled from row positions to feature names before rendering. The scores
// reported are those computed here from the coefficients.
constexpr const char* kRunDoc = R"(Calculate and visualize the local linear feature importance of one sample.

Parameters
----------
dataset : str, default="test"
    The split the sample is taken from: "main", "train", "test" or the
    name of an extra data set.
sample_index : int, default=0
    Position of the sample among the split's rows (0-based; a negative
    value counts from the end).
centered : bool, default=True
    Whether to measure each numerical feature against its mean over the
    chosen split (a category against the share of the split's rows that
    hold the sample's category).

Returns
-------
ValidationResult
    key "interpret_local_linear_fi"; value and table hold "Name",
    "Importance" (coefficient x (value - mean) for a numerical feature,
    coefficient x (1 - share) for a category; the mean and share left out
    when centered is False), "Values" and "Coefficients" in the data set's
    feature order; options hold a horizontal bar-stem chart with the
    importance as bars, the coefficients as stems and the feature names on
    the vertical axis, titled with the prediction and the actual target.
)";

// NumPy does not count bool_ as a subtype of number, so booleans need the second test. An object
// array fails both, even if it holds only numbers, and is then handled column by column in
// offsets.
bool holds_numbers(py::handle values) {
    return qv::truthy(np().attr("issubdtype")(values.attr("dtype"), np().attr("number"))) ||
           qv::truthy(np().attr("issubdtype")(values.attr("dtype"), np().attr("bool_")));
}

// Accepts ints, floats, bools and NumPy scalars. None is not a number here, so a single None in a
// column makes offsets read the whole column as categories.
bool is_number(py::handle v) { return PyNumber_Check(v.ptr()) && !PyUnicode_Check(v.ptr()); }

// What each feature's coefficient multiplies, for a split X of generic
// objects: value - centre x mean for a column of numbers, 1 - centre x the
// share of rows holding the sample's value for any other column (the
// one-hot reading of a category's coefficient).
py::object offsets(py::handle X, py::handle values, double centre) {
    // Transposing before tolist gives one Python list per feature, so each column can be tested
    // for its own kind of value even though the array has one generic dtype.
    py::list columns = X.attr("T").attr("tolist")();
    py::list sample = values.attr("tolist")();
    std::vector<double> out;
    for (std::size_t j = 0; j < py::len(columns); ++j) {
        py::list column = columns[j];
        py::object value = sample[j];
        bool numbers = true;
        // One entry that is not a number is enough to make the column categorical; the sample's
        // own value is tested as well before the numeric branch is taken.
        for (auto v : column) numbers = numbers && is_number(v);
        if (numbers && is_number(value)) {
            double sum = 0.0;
            for (auto v : column) sum += py::float_(py::reinterpret_borrow<py::object>(v)).cast<double>();
            const double mean = column.empty() ? 0.0 : sum / static_cast<double>(py::len(column));
            // For a column 1, 2, 6 the mean is 3, so a sample value of 5 gives 5 - 3 = 2 when
            // centred. With centre 0 the mean drops out and the result is 5.
            out.push_back(py::float_(value).cast<double>() - centre * mean);
        } else {
            std::size_t same = 0;
            for (auto v : column) same += qv::equals(v, value) ? 1 : 0;
            // For a column A, A, B, A and a sample holding A, the share is 3/4 and the offset 1 -
            // 0.75 = 0.25; a coefficient of 2 then contributes 0.5. Uncentred, the offset is 1 and
            // the contribution equals the coefficient.
            out.push_back(1.0 - centre * static_cast<double>(same) / static_cast<double>(py::len(column)));
        }
    }
    return np().attr("asarray")(py::cast(out));
}

py::object importances(py::handle X, py::handle values, py::handle coefficients, bool centered) {
    // Turning the flag into a factor of 1 or 0 lets both paths below use a single formula for
    // centred and uncentred scores.
    const double centre = centered ? 1.0 : 0.0;
    py::object coefs = np().attr("asarray")(coefficients);
    // A numeric array is handled in one vector expression. Other arrays take the slower loop in
    // offsets, which gives the same value minus mean for their numeric columns.
    if (holds_numbers(X))
        return coefs *
               (py::reinterpret_borrow<py::object>(values) - py::float_(centre) * np().attr("mean")(X, "axis"_a = 0));
    return coefs * offsets(X, values, centre);
}

py::object run(qv::Args& a) {
    py::object self = a.self(), split = a["dataset"], index = a["sample_index"], centered = a["centered"];
    py::dict inputs = steps::ordered_dict({{"dataset", split}, {"sample_index", index}, {"centered", centered}});
    py::tuple data = steps::split_data(self, split);
    py::object X = data[0];
    py::object target = qv::item(data[1], index), values = qv::item(X, index);
    py::tuple computed = steps::unpack(self.attr("calculate_local_linear_fi")("X"_a = values), 4);
    // Items 0, 2 and 3 of the four that unpack demands are read; the importance is worked out from
    // the coefficients in the next step.
    py::object names = computed[0], coefficients = computed[2], prediction = computed[3];
    py::object importance = importances(X, values, coefficients, qv::truthy(centered));
    py::dict value = steps::ordered_dict(
        {{"Name", names}, {"Importance", importance}, {"Values", values}, {"Coefficients", coefficients}});
    py::object options = self.attr("_visualize_local_linear_fi")("feature_names"_a = names, "feature_values"_a = values,
                                                                 "target"_a = target, "prediction"_a = prediction,
                                                                 "scores"_a = importance, "coefs"_a = coefficients);
    return steps::result(self, "interpret_local_linear_fi", inputs, value, steps::frame(value), options);
}

// The stems come from the builder with integer row positions; each gets
// the name of its row, read from the category list of the bars before it.
void name_stems(py::handle figure) {
    // Stays None until a bar series has been seen, so the bars must come before the stems in the
    // figure's series list.
    py::object categories = py::none();
    for (auto series : figure.attr("series")) {
        py::object kind = series.attr("type");
        if (qv::equals(kind, "bar")) {
            categories = series.attr("x_value");
        } else if (qv::equals(kind, "line")) {
            py::object points = series.attr("data");
            // A stem is a line with two end points, and both must name the same row.
            for (int k = 0; k < 2; ++k) {
                py::object point = qv::item(points, py::int_(k));
                // The row position is converted to a Python int because it serves as an index into
                // the category list.
                py::object row = qv::import("builtins").attr("int")(qv::item(point, py::int_(1)));
                // The point is changed in place, so the figure itself picks up the name. With
                // categories age, income, tenure, the point [0.7, 2] becomes [0.7, "tenure"].
                point[py::int_(1)] = qv::item(categories, row);
            }
        }
    }
}

py::object visualize(qv::Args& a) {
    // Scores [0.2, -0.9, 0.5] have sizes 0.2, 0.9, 0.5 and give the order [0, 2, 1]. Names,
    // scores, values and coefficients must all be taken in this one order, or a row would mix two
    // features.
    py::object order = steps::ascending_by_size(a["scores"]);
    py::object figure = steps::chart("barstemplot", "barstemplot")(
        "x"_a = steps::reordered(a["feature_names"], order), "y"_a = steps::reordered(a["scores"], order),
        "value"_a = steps::reordered(a["feature_values"], order), "stem_value"_a = steps::reordered(a["coefs"], order));
    // Has to run before render, since it edits the series that render turns into the option
    // document.
    name_stems(figure);
    figure.attr("set_title")(steps::prediction_title(a["prediction"], a["target"]));
    figure.attr("set_tooltip")("precision"_a = 4);
    return figure.attr("render")();
}

void build(qv::Module& m) {
    auto cls = m.cls("LocalLinearFeatureImportance", py::tuple(),
                     "Mixin giving an interpreter the one-sample local linear feature importance test "
                     "run_local_linear_fi; the host supplies calculate_local_linear_fi.");
    cls.method(
        "calculate_local_linear_fi", "self, X", [](qv::Args&) {},
        "Return (feature names, feature scores, coefficients, prediction) of the local linear model valid at "
        "one sample given as a vector of feature values; supplied by the host.");
    cls.staticmethod("_visualize_local_linear_fi", "feature_names, feature_values, target, prediction, scores, coefs",
                     visualize,
                     "The bar-stem chart of one sample's contributions (bars) and coefficients (stems); returns the "
                     "rendered option document.");
    cls.method("run_local_linear_fi", "self, dataset: str = 'test', sample_index: int = 0, centered: bool = True", run,
               kRunDoc);
    steps::mark_abstract(cls.build(m), {"calculate_local_linear_fi"});
}

}  // namespace

QV_MODULE("quorvel.testsuite.interpret.fanova.local_linear_fi") { build(m); }

}  // namespace quorvel::testsuite::interpret::fanova::local_linear_fi
