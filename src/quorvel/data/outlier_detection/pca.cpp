// ODPCA: outlier scores of a split from its principal components: the
// squared Mahalanobis distance in the leading components, or that of the
// residual of a boosted-tree reconstruction of every column from them.
#include "prelude.hpp"
#include "quorvel/data/outlier_detection/detector.hpp"

namespace quorvel::data::outlier_detection::pca {

namespace {

namespace d = detector;
using d::np;

// Decomposes a split into principal components and returns one of two callables that score raw
// rows. The shared detector run calls `fit`, which chooses the number k of leading components and
// builds either MahalanobisScores or ReconstructionScores; calling that instance leads to the
// scoring function of the same kind. Scoring must repeat the steps of fitting in the same order:
// transform, project, keep the first k columns and, for reconstruction, predict and subtract. The
// fitted pieces travel as attributes of the instance.
constexpr qv::ThisModule self_module{"quorvel.data.outlier_detection.pca"};

const char* const kParams =
    "self, dataset: str = 'main', threshold: float = 0.99, cumulative_variance_threshold: float = 0.9, "
    "method: str = 'mahalanobis', sparse_pca: bool = False, alpha: float = 1.0, random_state: int = 0";

const char* const kRunDoc = R"doc(Detect outliers from the principal components of a split.

The encoded and standardised split is decomposed (PCA, or sparse PCA);
k is the smallest number of leading components whose variance shares
reach `cumulative_variance_threshold`. "mahalanobis" scores a row by the
squared distance of its first k component scores, each divided by that
component's variance over the split; "reconst_error" fits a boosted-tree
model that rebuilds every column from the first k scores and scores a row
by the squared Mahalanobis distance of its residual in a PCA of the
split's residuals. Variances below 1e-12 of the largest are raised to it,
so a constant or perfectly rebuilt column gives finite scores. Samples
scoring strictly above the `threshold`-quantile are outliers.

Parameters
----------
dataset : {"main", "train", "test"} or the name of an extra split, default="main"
    The split that is fitted and scored.
threshold : float, default=0.99
    The quantile level of the cut, in [0, 1].
cumulative_variance_threshold : float, default=0.9
    The share of the variance the leading components must reach.
method : {"mahalanobis", "reconst_error"}, default="mahalanobis"
    The scoring method.
sparse_pca : bool, default=False
    Use sparse PCA instead of PCA.
alpha : float, default=1.0
    The sparsity penalty of sparse PCA.
random_state : int, default=0
    The seed of the decomposition.

Returns
-------
ValidationResult
    - key: "data_outlier_pca"
    - data: Name of the dataset used
    - inputs: Input parameters
    - table: {"outliers": DataFrame, "non-outliers": DataFrame}, the split's
      rows indexed by their position in the split
    - func: the scoring function of raw rows (decision_function)
    - options: histogram of the scores with the cut
)doc";

// Divides each squared component by its variance and sums along the row: components (3, 1) with
// variances (9, 1) give 1 + 1 = 2. The variances must have one entry for each column of
// `components`.
py::object squared_distance(py::handle components, py::handle variances) {
    return np().attr("sum")(np().attr("square")(components) / d::floored(variances), "axis"_a = 1);
}

// The model's prediction in the layout of `targets` (a one-column target
// is predicted as a vector).
py::object rebuilt(py::handle model, py::handle inputs, py::handle targets) {
    // Without the reshape, subtracting an (n, 1) target from an (n,) prediction would broadcast to
    // an n by n matrix instead of giving one residual per row.
    return np().attr("reshape")(model.attr("predict")(inputs), targets.attr("shape"));
}

py::object mahalanobis_scores(py::handle self, py::handle data) {
    py::object z = self.attr("model").attr("transform")(self.attr("transform")(data));
    // The k chosen at fit time cuts both the component scores and the variances, so the two stay
    // aligned column by column.
    py::object k = self.attr("n_selected_components");
    // The floor follows the largest variance of all components.
    py::object variances = d::floored(self.attr("explained_variance"))[py::slice(py::none(), k, py::none())];
    // squared_distance is not used here because it would take the floor from the k variances it is
    // given. Sparse PCA does not promise components in order of variance, so the largest may lie
    // beyond the first k.
    return np().attr("sum")(np().attr("square")(d::leading(z, k)) / variances, "axis"_a = 1);
}

py::object reconstruction_scores(py::handle self, py::handle data) {
    py::object rows = self.attr("transform")(data);
    py::object z = self.attr("model").attr("transform")(rows);
    py::object k = self.attr("n_selected_components");
    // The boosted model must see the same k leading columns it was trained on. The residual is
    // prediction minus row, the same sign as in `fit`, because the residual PCA subtracts the mean
    // it learned from residuals of that sign.
    py::object residual = rebuilt(self.attr("xgbmodel"), d::leading(z, k), rows) - rows;
    py::object recon = self.attr("model_recon");
    return squared_distance(recon.attr("transform")(residual), recon.attr("explained_variance_"));
}

// k: one plus the position of the first running share that reaches the level.
py::object leading_count(py::handle variances, py::handle level) {
    // Variances (4, 3, 1) give running shares 0.5, 0.875 and 1.0. A level of 0.8 is first reached
    // at position 1, so k is 2; a level of 0.9 needs all three. Shares never fall, so the first
    // hit is the smallest sufficient k, and a level of zero or less gives k = 1.
    py::object numpy = np();
    py::object shares = numpy.attr("cumsum")(py::reinterpret_borrow<py::object>(variances) / numpy.attr("sum")(variances));
    py::object reached = numpy.attr("flatnonzero")(qv::rich_compare(shares, level, Py_GE));
    // Empty when the level is above 1, and also when all variances are zero: the shares are then
    // 0/0, which is NaN, and NaN compares false with any level.
    if (py::len(reached) == 0)
        qv::raise(PyExc_ValueError,
                  "No number of leading components reaches cumulative_variance_threshold=" +
                      py::repr(level).cast<std::string>() + " (running shares " +
                      py::repr(shares.attr("tolist")()).cast<std::string>() +
                      "); pass a level of at most 1, or a split whose columns vary.");
    return py::int_(py::object(reached[py::int_(0)]).cast<py::ssize_t>() + 1);
}

// `fit` tests only for "mahalanobis" and treats anything else as reconstruction, so this check is
// what stops a misspelt method from selecting the reconstruction. It runs first, before any costly
// fitting.
void check_method(py::handle method) {
    if (!qv::equals(method, "mahalanobis") && !qv::equals(method, "reconst_error"))
        qv::raise(PyExc_ValueError, "method " + py::repr(method).cast<std::string>() +
                                        " is not a scoring method of the PCA detector; pass 'mahalanobis' or "
                                        "'reconst_error'.");
}

py::object fit(qv::Args& a, py::handle scaled, py::handle transform) {
    check_method(a["method"]);
    // random_state goes to the decomposition alone, and alpha is used only by the sparse variant.
    py::object decomposition =
        qv::truthy(a["sparse_pca"])
            ? qv::import_from("sklearn.decomposition", "SparsePCA")("alpha"_a = a["alpha"],
                                                                    "random_state"_a = a["random_state"])
            : qv::import_from("sklearn.decomposition", "PCA")("random_state"_a = a["random_state"]);
    py::object pca_data = decomposition.attr("fit_transform")(scaled);
    // Measured on the projected data because this works for both decompositions: SparsePCA has no
    // explained_variance_ attribute. NumPy's default divides by n here, whereas the
    // explained_variance_ of the residual PCA divides by n - 1.
    py::object variances = pca_data.attr("var")("axis"_a = 0);
    py::object k = leading_count(variances, a["cumulative_variance_threshold"]);
    py::object module = self_module();
    if (qv::equals(a["method"], "mahalanobis"))
        return module.attr("MahalanobisScores")(transform, decomposition, variances, k);
    py::object xgb = qv::import_from("quorvel.models.wrappers.builtin.xgboost", "QvXGBRegressor")(
        "max_depth"_a = 2, "n_estimators"_a = 500);
    // The inputs are the k leading columns and the target is the full scaled matrix, so one model
    // learns to rebuild every column at once.
    py::object inputs = d::leading(pca_data, k);
    xgb.attr("fit")(inputs, scaled);
    py::object residuals = rebuilt(xgb, inputs, scaled) - py::reinterpret_borrow<py::object>(scaled);
    // No component count is given, so the residuals are not cut to leading directions as the split
    // was; k applies only to the first decomposition.
    py::object recon = qv::import_from("sklearn.decomposition", "PCA")();
    recon.attr("fit")(residuals);
    return module.attr("ReconstructionScores")(transform, decomposition, xgb, recon, k);
}

}  // namespace

QV_MODULE(self_module.name) {
    // `explained_variance` holds the variances of all components, not just the first k, since
    // mahalanobis_scores takes its floor before slicing.
    d::define_scores(m, "MahalanobisScores", "self, transform, model, explained_variance, n_selected_components",
                     "Outlier scores of raw rows: squared Mahalanobis distance in the leading components.",
                     mahalanobis_scores);
    d::define_scores(m, "ReconstructionScores", "self, transform, model, xgbmodel, model_recon, n_selected_components",
                     "Outlier scores of raw rows: squared Mahalanobis distance of the reconstruction residual.",
                     reconstruction_scores);
    d::define_detector(
        m, "ODPCA", "data_outlier_pca", kParams, "Outlier detection from principal components; see `run`.", kRunDoc,
        fit, [](qv::ClassBuilder& cls) {
            // These two factories build the scoring objects from pieces that are already fitted.
            // They pass them by position, so their order must follow the parameter lists given to
            // define_scores above.
            cls.staticmethod("_wrapper_func_mahalanobis", "transform, model, explained_variance, n_selected_components",
                             [](qv::Args& a) {
                                 return self_module().attr("MahalanobisScores")(
                                     a["transform"], a["model"], a["explained_variance"], a["n_selected_components"]);
                             });
            cls.staticmethod("_wrapper_func_reconst", "transform, model, xgbmodel, model_recon, n_selected_components",
                             [](qv::Args& a) {
                                 return self_module().attr("ReconstructionScores")(
                                     a["transform"], a["model"], a["xgbmodel"], a["model_recon"],
                                     a["n_selected_components"]);
                             });
        });
}

}  // namespace quorvel::data::outlier_detection::pca
