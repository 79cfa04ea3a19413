// EDAPCA: chosen columns of a data set encoded, standardised and reduced
// to principal components, with the loadings and explained-variance chart
// and the 3-D scatter view of three components.
#include "prelude.hpp"
#include "quorvel/data/exploration/reduction_steps.hpp"
#include "runtime/keyword_calls.hpp"

namespace quorvel::data::exploration::eda_pca {

namespace {

namespace prep = reduction_steps;
namespace keyword_calls = qv::keyword_calls;

// Reduces chosen columns to principal components and returns the component scores as a table,
// together with a chart of the loadings. `run` lets `prepare` encode and standardise the data,
// settles the number of components, fits scikit-learn's PCA and passes the fitted arrays to
// `visualize_loadings` through the Python class. It also leaves the analysed rows on the object as
// `original_data`. The 3-D view of the scores is a separate method that forwards to the shared
// `scatter_view`, with these labels supplying its wording.
const prep::ScatterLabels kScatterLabels{"PC", "PC Scatter Plot"};

const char* const kRunParams =
    "self, features: Union[list, tuple] = None, n_components: int = None, dataset: str = 'main', "
    "sample_size: int = None, categorical_encoding: str = 'ordinal', random_state: int = 0";

py::list component_labels(std::size_t k) {
    // Numbering starts at 1, so k = 3 gives PC1, PC2, PC3, and k = 0 gives an empty list.
    py::list labels;
    for (std::size_t i = 1; i <= k; ++i) labels.append(py::str("PC" + std::to_string(i)));
    return labels;
}

py::list pair_of(double a, double b) {
    py::list out;
    out.append(a);
    out.append(b);
    return out;
}

// The loadings heat map above the explained-variance bars (in percent).
py::object visualize_loadings(qv::Args& a) {
    // The count arrives as a Python object because this function is exposed as a static method. It
    // must equal the number of rows in `components` and the length of `explained_variance`, since
    // both charts are labelled from it.
    const std::size_t k = py::int_(a["n_components"]).cast<std::size_t>();
    py::object charts = py::reinterpret_borrow<py::object>(qv::import("vistrel.plot.charts"));
    // scikit-learn stores one component per row and one encoded column per column, which is why
    // the PC labels go on the rows.
    py::object heat = charts.attr("heatmap")(a["components"], "col_names"_a = a["feature_names"],
                                             "row_names"_a = component_labels(k));
    heat.attr("set_title")("PCA Loadings");
    heat.attr("set_tooltip")("precision"_a = 4);
    // The ratios are fractions of the total variance: 0.62 becomes 62. `asarray` lets a plain list
    // work as well, where multiplying the list itself by 100 would repeat it.
    py::object percent = prep::np().attr("asarray")(a["explained_variance"], "dtype"_a = "float64") * py::int_(100);
    py::object bars = charts.attr("barplot")("x"_a = component_labels(k), "y"_a = percent);
    bars.attr("set_xaxis")("axis_name"_a = "Components");
    bars.attr("set_yaxis")("axis_name"_a = "Explained Variance (%)");
    bars.attr("set_tooltip")("precision"_a = 4);
    py::list plots;
    // Plots and positions are matched by index, so the bars must be appended first to take `lower`
    // and the heat map second to take `upper`.
    plots.append(bars);
    plots.append(heat);
    py::list grid;
    grid.append(10);
    grid.append(10);
    py::list positions;
    py::list lower, upper;
    // Both charts share the span 1 to 10 in the first pair; the second pair separates them on the
    // 10 by 10 grid, with 0 to 6 for the heat map and 7 to 10 for the bars, so they do not
    // overlap.
    lower.append(pair_of(1, 10));
    lower.append(pair_of(7, 10));
    upper.append(pair_of(1, 10));
    upper.append(pair_of(0, 6));
    positions.append(lower);
    positions.append(upper);
    py::object figure = qv::import_from("vistrel.plot.container", "SubPlots")(
        "plots"_a = plots, "subplots_grid"_a = grid, "subplots_position"_a = positions);
    figure.attr("set_title")("PCA Loadings");
    py::list tools;
    tools.append("saveAsImage");
    figure.attr("set_toolbox")("tool_list"_a = tools);
    figure.attr("set_visualmap")("calculable"_a = true);
    return figure.attr("render")();
}

py::object run(qv::Args& a, const std::vector<std::string>& names) {
    py::object self = a.self(), ds = self.attr("dataset");
    py::dict inputs = keyword_calls::keywords(a, names);
    prep::Prepared p = prep::prepare(ds, a["features"], a["dataset"], a["sample_size"], a["random_state"],
                                     a["categorical_encoding"]);
    // Settled before the fit because PCA rejects a count above the smaller of rows and columns.
    // With 5 encoded columns and 3 rows, at most 3 components are possible.
    const std::size_t k = prep::component_count(a["n_components"], p);
    // The seed that chose the sample is reused here; it affects the fit only when scikit-learn
    // picks a solver that uses random numbers.
    py::object pca = qv::import_from("sklearn.decomposition", "PCA")("n_components"_a = k,
                                                                     "random_state"_a = a["random_state"]);
    // The fit has to come before `components_` and `explained_variance_ratio_` are read, as these
    // attributes exist only on a fitted PCA.
    py::object scores = pca.attr("fit_transform")(p.block);
    // Each run replaces the rows kept by the one before. A failure in the preparation or the fit
    // leaves the earlier rows in place, since the assignment comes after both.
    self.attr("original_data") = p.sample;
    // The call goes through the attribute on the object, so a Python subclass can override the
    // chart. The keywords must match the parameter names registered in `build`.
    py::object options = self.attr("_visualize_pca_loadings")(
        "components"_a = pca.attr("components_"), "feature_names"_a = p.names, "n_components"_a = k,
        "explained_variance"_a = pca.attr("explained_variance_ratio_"));
    return steps::result(self, ds, inputs, options, prep::score_table(scores, "PC"));
}

void build(qv::Module& m) {
    auto cls = m.cls("EDAPCA", py::tuple(), "Principal components of chosen columns of a data set; see `run`.");
    cls.method("__init__", "self, dataset", [](qv::Args& a) {
        py::object self = a.self();
        self.attr("dataset") = a["dataset"];
        self.attr("key") = py::str("data_eda_pca");
    });
    // A static method takes its data from the arguments alone, so the chart can be redrawn from
    // stored PCA arrays without a data set or a new fit.
    cls.staticmethod("_visualize_pca_loadings", "components, feature_names, n_components, explained_variance",
                     visualize_loadings,
                     "The loadings heat map (PC1.. by encoded column) above the explained variance of each "
                     "component in percent; returns the rendered option document.");
    // The signature, the argument names and the documentation all come from the shared reduction
    // steps; only the labels are specific to this class.
    cls.method(
        "visualize_pca_scatter", prep::kScatterParams,
        [names = keyword_calls::parameter_names(prep::kScatterParams)](qv::Args& a) {
            return prep::scatter_view(a, names, kScatterLabels);
        },
        prep::scatter_doc(kScatterLabels).c_str());
    cls.method(
        "run", kRunParams, [names = keyword_calls::parameter_names(kRunParams)](qv::Args& a) { return run(a, names); },
        "Encodes (ordinal or one-hot, drop first), standardises and reduces the numerical and categorical columns "
        "of `features` (None: every column) of a split.\n\n"
        "\"train\" and \"test\" read that split's active rows. A sample of sample_size rows is drawn with "
        "np.random.RandomState(random_state) (the global generator is left alone); rows with a missing value "
        "in an analysed column are dropped; mixed and date columns are not analysed. n_components None takes "
        "one per analysed column; the count is capped by the encoded columns and the rows.\n\n"
        "Returns\n-------\nValidationResult\n    key 'data_eda_pca'; table PC1..PCk; options the loadings chart. "
        "original_data keeps the analysed rows, every column.");
    cls.build(m);
}

}  // namespace

QV_MODULE("quorvel.data.exploration.eda_pca") { build(m); }

}  // namespace quorvel::data::exploration::eda_pca
