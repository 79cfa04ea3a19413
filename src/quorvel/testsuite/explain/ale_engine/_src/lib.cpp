// The support library of the accumulated local effects engine: quantiles
// by the inverse empirical distribution, the half-width of a mean's
// confidence interval, classical multidimensional scaling, the empirical
// distribution function and the order of a categorical feature's categories.
#include <cmath>
#include <stdexcept>

#include "native/ale.hpp"
#include "prelude.hpp"
#include "quorvel/testsuite/explain/ale_engine/_src/ale_steps.hpp"

namespace quorvel::testsuite::explain::ale_engine::_src::lib {

namespace {

namespace steps = ale_steps;
using steps::F64;
using steps::np;
using steps::pd;

constexpr const char* kModule = "quorvel.testsuite.explain.ale_engine._src.lib";

py::object quantile_ied(qv::Args& a) {
    const F64 x = steps::doubles(a["x_vec"]);
    py::object q = np().attr("asarray")(a["q"], "dtype"_a = "float64").attr("ravel")();
    const F64 probabilities = F64::ensure(q);
    py::array_t<double> values(probabilities.size());
    double* out = values.mutable_data();
    try {
        py::gil_scoped_release released;
        qv::native::ale::quantile_ied(x.data(), x.size(), probabilities.data(), probabilities.size(), out);
    } catch (const std::out_of_range&) {
        qv::raise(PyExc_IndexError, "quantile_ied: a probability of q lies outside [0, 1] (or x_vec is empty); "
                                    "pass probabilities between 0 and 1 for a non-empty x_vec.");
    }
    return pd().attr("Series")(values, "index"_a = a["q"]);
}

// Student-t half-width of the mean: the spread of the present values over
// the root of the count of all values.
py::object ci_estimate(qv::Args& a) {
    py::object x = pd().attr("Series")(a["x_vec"]).attr("astype")("float64");
    const double C = py::float_(qv::as_float(a["C"])).cast<double>();
    const double alpha = 1 - C, critical = 1 - alpha / 2;
    const auto n = static_cast<double>(py::len(x));
    const double stand_err = py::float_(x.attr("std")()).cast<double>() / std::sqrt(n);
    py::object t = qv::import_from("scipy.stats", "t");
    return py::float_(stand_err * py::float_(t.attr("ppf")(critical, n - 1)).cast<double>());
}

// Classical scaling: the first k eigenvectors of the double-centred squared
// distances, scaled by the roots of their eigenvalues. Each eigenvector's
// sign is fixed (its largest-magnitude entry positive), so the coordinates
// are the same on every machine.
py::object cmds(qv::Args& a) {
    py::object D = np().attr("asarray")(a["D"]);
    py::tuple shape = D.attr("shape");
    if (shape.size() != 2 || !shape[0].equal(shape[1])) qv::raise(PyExc_Exception, "The matrix D should be squared");
    py::object n = shape[0];
    if (qv::greater(a["k"], n - py::int_(1))) qv::raise(PyExc_Exception, "k should be an integer <= D.shape[0] - 1");
    py::object squared = np().attr("square")(D).attr("astype")("float64");
    py::object centre = np().attr("eye")(n) - np().attr("ones")(py::make_tuple(n, n)) / n;
    py::object B = centre.attr("__matmul__")(squared).attr("__matmul__")(centre) * py::float_(-0.5);
    py::tuple decomposition = np().attr("linalg").attr("eigh")(B);
    py::object order = np().attr("argsort")(decomposition[0], "kind"_a = "stable")[py::slice(py::none(), py::none(), py::int_(-1))];
    py::object eigenvalues = decomposition[0][order];
    py::object vectors = decomposition[1][py::make_tuple(py::slice(py::none(), py::none(), py::none()), order)];
    py::slice first_k(py::none(), a["k"], py::none());
    vectors = vectors[py::make_tuple(py::slice(py::none(), py::none(), py::none()), first_k)];
    py::object largest = np().attr("argmax")(np().attr("abs")(vectors), "axis"_a = 0);
    py::object leading = np().attr("take_along_axis")(vectors, largest.attr("__getitem__")(py::make_tuple(py::none(), py::ellipsis())), "axis"_a = 0);
    py::object signs = np().attr("where")(qv::rich_compare(leading, py::int_(0), Py_LT), -1.0, 1.0);
    py::object errstate = np().attr("errstate")("invalid"_a = "ignore");
    errstate.attr("__enter__")();
    py::object roots = np().attr("sqrt")(eigenvalues[first_k]);
    errstate.attr("__exit__")(py::none(), py::none(), py::none());
    return vectors * signs * roots;
}

// The distinct present values, their cumulative and survival proportions,
// the numbers at risk and the counts; proportions count missing values in
// the sample size.
py::object ecdf_uncensored(qv::Args& a) {
    py::object sample = np().attr("asarray")(a["sample"], "dtype"_a = "float64").attr("ravel")();
    const py::object n = py::int_(py::len(sample));
    py::object present = sample[np().attr("invert")(np().attr("isnan")(sample))];
    py::tuple unique = np().attr("unique")(present, "return_counts"_a = true);
    py::object events = np().attr("cumsum")(unique[1]);
    py::object cdf = events / n;
    py::object at_risk = n - np().attr("concatenate")(py::make_tuple(np().attr("zeros")(1, "dtype"_a = "int64"),
                                                                     events[py::slice(py::none(), py::int_(-1), py::none())]));
    return py::make_tuple(unique[0], cdf, py::float_(1.0) - cdf, at_risk, unique[1]);
}

py::object get_ecdf_func(qv::Args& a, py::handle uncensored) {
    py::tuple table = uncensored(a["sample"]);
    const double inf = INFINITY;
    py::object nodes = np().attr("concatenate")(py::make_tuple(py::make_tuple(-inf), table[0], py::make_tuple(inf)));
    py::object values = np().attr("concatenate")(py::make_tuple(py::make_tuple(0.0), table[1], py::make_tuple(1.0)));
    return qv::import_from("scipy.interpolate", "interp1d")(nodes, values, "kind"_a = "previous",
                                                             "assume_sorted"_a = true);
}

// How a column other than the feature compares the categories: by level
// shares when its dtype is "category", or when it has at most 10 distinct
// values (missing counted) and is not a float column.
bool compares_by_levels(py::handle column) {
    const std::string dtype = py::str(column.attr("dtype").attr("name"));
    if (dtype == "category") return true;
    const long distinct = py::int_(column.attr("nunique")("dropna"_a = false)).cast<long>();
    return distinct <= 10 && dtype.find("float") == std::string::npos;
}

// Keeps the arrays a similarity column points into alive.
struct ColumnData {
    py::array_t<std::int64_t> codes;
    F64 values, points;
};

qv::native::ale::SimilarityColumn similarity_column(py::handle column, ColumnData& data) {
    qv::native::ale::SimilarityColumn out;
    if (compares_by_levels(column)) {
        py::tuple factorized = pd().attr("factorize")(column, "sort"_a = true);
        data.codes = steps::I64::ensure(np().attr("asarray")(factorized[0], "dtype"_a = "int64"));
        out.categorical = true;
        out.codes = data.codes.data();
        out.levels = py::len(factorized[1]);
        return out;
    }
    py::list levels;
    for (int k = 0; k < 100; ++k) levels.append(py::float_(k * 0.01));
    data.points = steps::doubles(column.attr("quantile")(levels));
    data.values = steps::doubles(column);
    out.values = data.values.data();
    out.points = data.points.data();
    out.n_points = data.points.size();
    return out;
}

// Categories in first-appearance order, ordered by their one-dimensional
// scaling over the summed distances of every other column's distribution
// (columns in X's order; stable sort for equal coordinates).
py::object order_groups(qv::Args& a) {
    py::object X = a["X"], feature = a["feature"];
    py::tuple factorized = pd().attr("factorize")(X[feature]);
    const steps::I64 group = steps::I64::ensure(np().attr("asarray")(factorized[0], "dtype"_a = "int64"));
    for (py::ssize_t r = 0; r < group.size(); ++r)
        if (group.data()[r] < 0)
            qv::raise(PyExc_KeyError, "order_groups: the column " + std::string(py::repr(feature)) +
                                          " holds a missing value, which is no category; fill or drop it first.");
    py::object groups = factorized[1];
    const std::size_t k = py::len(groups);
    std::vector<ColumnData> data;
    std::vector<qv::native::ale::SimilarityColumn> columns;
    py::list names = X.attr("columns").attr("tolist")();
    data.reserve(py::len(names));
    for (py::handle name : names) {
        if (qv::equals(name, feature)) continue;
        data.emplace_back();
        columns.push_back(similarity_column(X[name], data.back()));
    }
    std::vector<double> total;
    {
        py::gil_scoped_release released;
        total = qv::native::ale::category_distances(group.data(), static_cast<std::size_t>(group.size()), k, columns, 0);
    }
    py::object D = steps::to_array(total).attr("reshape")(k, k);
    py::object cmds_func = qv::import_from(kModule, "cmds");
    py::object coordinates = np().attr("ravel")(cmds_func(D, 1));
    py::object order = np().attr("argsort")(coordinates, "kind"_a = "stable");
    py::object ordered = pd().attr("Index")(groups)[order];
    return pd().attr("Series")(np().attr("arange")(k), "index"_a = ordered);
}

}  // namespace

QV_MODULE(kModule) {
    m.doc("Numerical routines of the accumulated local effects engine.");
    m.def("quantile_ied", "x_vec, q", quantile_ied,
          "Quantiles of x_vec at the probabilities q by the inverse empirical distribution: the values sorted with "
          "missing ones last, position t = (N - 1) p, the value just below t when t is whole, else the one at it; "
          "0 and 1 give the minimum and maximum. Returns a Series indexed by q.");
    m.def("CI_estimate", "x_vec, C=0.95", ci_estimate,
          "Half-width of the Student-t confidence interval at level C of the mean of x_vec (n counts missing "
          "values; NaN for one value).");
    m.def("cmds", "D, k=2", cmds,
          "Classical multidimensional scaling of the square distance matrix D into k dimensions; each "
          "eigenvector's largest-magnitude entry is made positive.");
    py::object uncensored =
        qv::make_function({"_ecdf_uncensored", "get_ecdf_func.<locals>._ecdf_uncensored", kModule, "sample", nullptr, {}},
                          ecdf_uncensored);
    m.def(
        "get_ecdf_func", "sample", [uncensored](qv::Args& a) { return get_ecdf_func(a, uncensored); },
        "The empirical distribution function of sample as a step interpolator (0 below the smallest value; "
        "missing values count in the sample size).");
    m.def("order_groups", "X, feature", order_groups,
          "The categories of X[feature] ordered by similarity of the other columns' distributions: a Series "
          "indexed by the ordered categories with values 0..K-1.");
}

}  // namespace quorvel::testsuite::explain::ale_engine::_src::lib
