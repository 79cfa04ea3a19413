// Association between features of mixed types: Pearson, Spearman, Kendall
// and xi for two numerical features, the symmetric uncertainty coefficient
// for two categorical ones, and the correlation ratio for a categorical and
// a numerical one; and the association matrix over a list of features.
#include "prelude.hpp"

#include <cmath>
#include <cstdint>
#include <thread>

#include "native/association.hpp"
#include "runtime/imports.hpp"

namespace quorvel::data::utils::correlation {

namespace {

namespace as = qv::native::association;

constexpr double kPrecision = 1e-13;

using qv::np;
using qv::pd;

using F64 = py::array_t<double, py::array::c_style | py::array::forcecast>;

// The input's own conversion to float (arrays and series; a list has none).
F64 as_float(py::handle v) {
    py::object f = v.attr("astype")(qv::import("builtins").attr("float"));
    return F64::ensure(np().attr("ravel")(f));
}

F64 flat_float(py::handle v) { return F64::ensure(np().attr("ravel")(np().attr("asarray")(v, "dtype"_a = "float64"))); }

std::string repr(double v) { return py::repr(py::float_(v)).cast<std::string>(); }

void warn(const std::string& text) {
    py::object warnings = py::reinterpret_borrow<py::object>(qv::import("warnings"));
    warnings.attr("warn")(text, py::handle(PyExc_RuntimeWarning));
}

void require_same_length(const F64& x, const F64& y) {
    if (x.size() != y.size())
        qv::raise(PyExc_ValueError, "x and y must have the same length, got " + std::to_string(x.size()) + " and " +
                                        std::to_string(y.size()) + " values.");
}

double conditional_entropy(const F64& x, const F64& y, double log_base) {
    require_same_length(x, y);
    py::gil_scoped_release nogil;
    return as::conditional_entropy(x.data(), y.data(), static_cast<std::size_t>(x.size()), log_base);
}

double entropy(const F64& x) {
    py::gil_scoped_release nogil;
    return as::entropy(x.data(), static_cast<std::size_t>(x.size()));
}

double theils_u(const F64& x, const F64& y) {
    const double s_xy = conditional_entropy(x, y, std::exp(1.0));
    const double s_x = entropy(x);
    if (s_x == 0.0) return 1.0;
    const double u = (s_x - s_xy) / s_x;
    if ((-kPrecision <= u && u < 0.0) || (1.0 < u && u <= 1.0 + kPrecision)) {
        const double snapped = u < 0.0 ? 0.0 : 1.0;
        warn("Rounded U = " + repr(u) + " to " + repr(snapped) +
             ". This is probably due to floating point precision issues.");
        return snapped;
    }
    return u;
}

double symmetric_theil_u(const F64& x, const F64& y) {
    const double s_x = entropy(x), s_y = entropy(y);
    const double u_xy = theils_u(x, y);
    const double u_yx = theils_u(y, x);
    return (s_x * u_xy + s_y * u_yx) / (s_x + s_y);
}

py::object convert(py::handle data, const std::string& to, bool copy) {
    py::object ndarray = np().attr("ndarray"), series = pd().attr("Series"), frame = pd().attr("DataFrame");
    auto type_error = [&]() -> py::object {
        qv::raise(PyExc_TypeError, "cannot handle data conversion of type: " +
                                       py::str(py::type::of(data)).cast<std::string>() + " to " + to);
    };
    if (to == "array") {
        if (py::isinstance(data, ndarray)) return copy ? data.attr("copy")() : py::reinterpret_borrow<py::object>(data);
        if (py::isinstance(data, series)) return data.attr("values");
        if (py::isinstance<py::list>(data)) return np().attr("array")(data);
        if (py::isinstance(data, frame)) return data.attr("values");
        return type_error();
    }
    if (to == "list") {
        if (py::isinstance<py::list>(data))
            return copy ? data.attr("copy")() : py::reinterpret_borrow<py::object>(data);
        if (py::isinstance(data, series)) return data.attr("values").attr("tolist")();
        if (py::isinstance(data, ndarray)) return data.attr("tolist")();
        return type_error();
    }
    if (to == "dataframe") {
        if (py::isinstance(data, frame))
            return copy ? data.attr("copy")("deep"_a = true) : py::reinterpret_borrow<py::object>(data);
        if (py::isinstance(data, ndarray)) return frame(data);
        return type_error();
    }
    qv::raise(PyExc_ValueError, "Unknown data conversion: " + to);
}

// The measurements enter by value: eta is the share of their spread that
// lies between the groups of the categories.
double correlation_ratio(py::handle categories, py::handle measurements) {
    py::object c = convert(categories, "array", true), mv = convert(measurements, "array", true);
    py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> codes =
        py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(
            pd().attr("factorize")(np().attr("ravel")(c))[py::int_(0)]);
    F64 values = flat_float(mv);
    if (codes.size() == 0)
        qv::raise(PyExc_ValueError, "correlation_ratio needs at least one value; got empty sequences.");
    if (values.size() != codes.size())
        qv::raise(PyExc_ValueError, "categories and measurements must have the same length, got " +
                                        std::to_string(codes.size()) + " and " + std::to_string(values.size()) +
                                        " values.");
    double eta;
    {
        py::gil_scoped_release nogil;
        eta = as::correlation_ratio(codes.data(), values.data(), static_cast<std::size_t>(codes.size()));
    }
    if (1.0 < eta && eta <= 1.0 + kPrecision) {
        warn("Rounded eta = " + repr(eta) + " to 1. This is probably due to floating point precision issues.");
        eta = 1.0;
    }
    return eta;
}

as::Method method_of(py::handle method) {
    if (py::isinstance<py::str>(method)) {
        const std::string m = method.cast<std::string>();
        if (m == "pearson") return as::Method::Pearson;
        if (m == "spearman") return as::Method::Spearman;
        if (m == "kendall") return as::Method::Kendall;
        if (m == "xicor") return as::Method::Xi;
    }
    qv::raise(PyExc_ValueError, "Unknown correlation method " + py::repr(method).cast<std::string>() +
                                    "; use one of 'pearson', 'spearman', 'kendall' or 'xicor'.");
}

double num_num(const F64& x, const F64& y, as::Method method) {
    require_same_length(x, y);
    const auto n = static_cast<std::size_t>(x.size());
    py::gil_scoped_release nogil;
    switch (method) {
        case as::Method::Pearson:
            return as::pearson(x.data(), y.data(), n);
        case as::Method::Spearman:
            return as::spearman(x.data(), y.data(), n);
        case as::Method::Kendall:
            return as::kendall_tau_b(x.data(), y.data(), n);
        case as::Method::Xi:
            return as::xi(x.data(), y.data(), n);
    }
    return std::nan("");
}

// A categorical column as floats for the entropy measures; a column of text
// labels is replaced by its factor codes (a missing label becomes NaN).
F64 categories_as_float(py::handle column) {
    try {
        return as_float(column);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
    }
    py::object codes = pd().attr("factorize")(column)[py::int_(0)];
    py::object f = codes.attr("astype")("float64");
    f[codes.attr("__lt__")(0)] = np().attr("nan");
    return F64::ensure(f);
}

// Columns of `data` (given by position) as doubles for the native kernel:
// read in place when `data` is a 2-D array of aligned float64, else one
// float64 copy of just those columns, whose conversion fails on a value that
// is not a number as the cast of each column would.
struct FloatColumns {
    py::array values;  // keeps what `columns` points into alive
    as::Columns columns;
};

bool holds_aligned_doubles(const py::object& data) {
    if (!py::isinstance<py::array_t<double>>(data)) return false;
    const auto a = py::reinterpret_borrow<py::array>(data);
    constexpr auto size = py::ssize_t(sizeof(double));
    return a.ndim() == 2 && a.strides(0) % size == 0 && a.strides(1) % size == 0 &&
           reinterpret_cast<std::uintptr_t>(a.data()) % alignof(double) == 0;
}

FloatColumns float_columns(const py::object& data, std::vector<std::size_t> positions) {
    py::array values;
    if (holds_aligned_doubles(data)) {
        values = py::reinterpret_borrow<py::array>(data);
    } else {
        py::list index;
        for (std::size_t p : positions) index.append(p);
        values = np().attr("asarray")(data[py::make_tuple(py::slice(py::none(), py::none(), py::none()), index)],
                                      "dtype"_a = "float64");
        for (std::size_t c = 0; c < positions.size(); ++c) positions[c] = c;
    }
    const auto* base = static_cast<const double*>(values.data());
    const py::ssize_t row_step = values.strides(0) / py::ssize_t(sizeof(double));
    const py::ssize_t col_step = values.strides(1) / py::ssize_t(sizeof(double));
    as::Columns columns{{}, static_cast<std::size_t>(values.shape(0)), row_step};
    for (std::size_t p : positions) columns.start.push_back(base + py::ssize_t(p) * col_step);
    return {values, columns};
}

py::object calculate_corr(py::handle data_in, py::handle feature_names, py::handle feature_types,
                          py::handle features_in, py::handle method_in, py::object numerical, py::object categorical) {
    py::object data = np().attr("asarray")(data_in);
    py::list names(py::reinterpret_borrow<py::object>(feature_names)),
        types(py::reinterpret_borrow<py::object>(feature_types)),
        features(py::reinterpret_borrow<py::object>(features_in));
    const std::size_t n = py::len(features);
    std::vector<std::size_t> pos(n);
    for (std::size_t i = 0; i < n; ++i) {
        py::object name = features[i];
        if (!names.contains(name))
            qv::raise(PyExc_ValueError, "Feature " + py::repr(name).cast<std::string>() +
                                            " is not in feature_names; request only names of the columns of data.");
        pos[i] = names.attr("index")(name).cast<std::size_t>();
    }
    enum Kind { Other, Num, Cat };
    std::vector<Kind> kind(n);
    for (std::size_t i = 0; i < n; ++i) {
        py::object t = types[pos[i]];
        kind[i] = t.equal(numerical) ? Num : t.equal(categorical) ? Cat : Other;
    }
    auto column = [&](std::size_t i) {
        return py::object(data[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(pos[i]))]);
    };

    std::vector<double> values(n * n, 1.0);
    auto put = [&](std::size_t i, std::size_t j, double v) { values[i * n + j] = values[j * n + i] = v; };

    // Numerical pairs: all at once in the native kernel, off the GIL.
    std::vector<std::pair<std::size_t, std::size_t>> num_pairs;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j)
            if (kind[i] == Num && kind[j] == Num) num_pairs.emplace_back(i, j);
    if (!num_pairs.empty()) {
        const as::Method method = method_of(method_in);
        std::vector<std::size_t> slot(n, SIZE_MAX), cols;
        for (auto [i, j] : num_pairs)
            for (std::size_t k : {i, j})
                if (slot[k] == SIZE_MAX) slot[k] = cols.size(), cols.push_back(k);
        std::vector<std::size_t> at;
        for (std::size_t c : cols) at.push_back(pos[c]);
        const FloatColumns table = float_columns(data, at);
        std::vector<std::pair<std::size_t, std::size_t>> pairs;
        for (auto [i, j] : num_pairs) pairs.emplace_back(slot[i], slot[j]);
        std::vector<double> out;
        {
            py::gil_scoped_release nogil;
            out = as::pairwise(table.columns, pairs, method, 0);
        }
        for (std::size_t p = 0; p < num_pairs.size(); ++p) put(num_pairs[p].first, num_pairs[p].second, out[p]);
    }

    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = i + 1; j < n; ++j) {
            if (kind[i] == Cat && kind[j] == Cat) {
                put(i, j, symmetric_theil_u(categories_as_float(column(i)), categories_as_float(column(j))));
            } else if (kind[i] == Cat && kind[j] == Num) {
                put(i, j, correlation_ratio(column(i), column(j)));
            } else if (kind[i] == Num && kind[j] == Cat) {
                put(i, j, correlation_ratio(column(j), column(i)));
            }
        }
    }
    py::array_t<double> arr({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(n)});
    std::copy(values.begin(), values.end(), arr.mutable_data());
    return pd().attr("DataFrame")(arr, "index"_a = features, "columns"_a = features);
}

}  // namespace

QV_MODULE("quorvel.data.utils.correlation") {
    py::object numerical = qv::import_from("quorvel.utils.constants", "NUMERICAL");
    py::object categorical = qv::import_from("quorvel.utils.constants", "CATEGORICAL");
    m.set("_PRECISION", py::float_(kPrecision));

    m.def(
        "convert", "data, to: str, copy: bool = True",
        [](qv::Args& a) { return convert(a["data"], py::str(a["to"]).cast<std::string>(), a.get<bool>("copy")); },
        "The data in the container named by `to`: \"array\", \"list\" or \"dataframe\".");
    m.def(
        "xicor", "x, y",
        [](qv::Args& a) {
            F64 x = flat_float(a["x"]), y = flat_float(a["y"]);
            return num_num(x, y, as::Method::Xi);
        },
        "Chatterjee's xi correlation of y on x.");
    m.def(
        "num_num_correlation", "x, y, method",
        [](qv::Args& a) {
            const as::Method method = method_of(a["method"]);
            F64 x = flat_float(a["x"]), y = flat_float(a["y"]);
            return num_num(x, y, method);
        },
        "Association of two numerical features: 'pearson', 'spearman', 'kendall' (tau-b) or 'xicor'.");
    m.def(
        "conditional_entropy", "x, y, log_base=?",
        [](qv::Args& a) { return conditional_entropy(as_float(a["x"]), as_float(a["y"]), a.get<double>("log_base")); },
        "The conditional entropy S(x|y) of two categorical sequences.", {py::float_(std::exp(1.0))});
    m.def(
        "symmetric_theil_u", "x, y", [](qv::Args& a) { return symmetric_theil_u(as_float(a["x"]), as_float(a["y"])); },
        "The entropy-weighted mean of Theil's U(x|y) and U(y|x), in [0, 1].");
    m.def(
        "theils_u", "x, y", [](qv::Args& a) { return theils_u(as_float(a["x"]), as_float(a["y"])); },
        "Theil's uncertainty coefficient U(x|y): 0 when y tells nothing about x, 1 when y determines x.");
    m.def(
        "correlation_ratio", "categories, measurements",
        [](qv::Args& a) { return correlation_ratio(a["categories"], a["measurements"]); },
        "The correlation ratio eta of the measurements over the groups of the categories, in [0, 1].");
    m.def(
        "calculate_corr", "data, feature_names, feature_types, features, method='pearson'",
        [numerical, categorical](qv::Args& a) {
            return calculate_corr(a["data"], a["feature_names"], a["feature_types"], a["features"], a["method"],
                                  numerical, categorical);
        },
        "The association matrix of the requested features: `method` for two numerical features, the symmetric "
        "Theil's U for two categorical ones and the correlation ratio for a categorical and a numerical one.");
}

}  // namespace quorvel::data::utils::correlation
