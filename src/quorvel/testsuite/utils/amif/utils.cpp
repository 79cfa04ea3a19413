// Column utilities the weakness-region scorers share: which columns count
// as categorical, the split of a frame's columns, frames from arrays, and
// equal-frequency bins of a score vector.
#include "prelude.hpp"
#include "quorvel/utils/frames.hpp"
#include "runtime/imports.hpp"

namespace quorvel::testsuite::utils::amif::utils {

namespace {

using qv::np;
using qv::pd;

// Categorical type, the generic object type, pandas' text dtypes (`str`,
// "string"), or an integer type (nullable ones included) with at most
// `max_unique` distinct non-missing values.
bool is_categorical_column(py::handle series, py::handle max_unique) {
    py::object dtype = series.attr("dtype");
    if (quorvel::utils::frames::text_dtype(dtype)) return true;
    py::object types = qv::import_owned("pandas.api.types");
    if (!qv::truthy(types.attr("is_integer_dtype")(dtype))) return false;
    return !qv::greater(series.attr("nunique")("dropna"_a = true), max_unique);
}

py::tuple split_columns(qv::Args& a) {
    py::object df = a["df"];
    py::list cats, conts;
    for (py::handle label : df.attr("columns")) {
        py::object column = df[label];
        (is_categorical_column(column, a["max_cat_unique"]) ? cats : conts).append(label);
    }
    return py::make_tuple(cats, conts);
}

// A frame is copied whole; anything else becomes an array without a forced
// type or a copy (so the frame may share the caller's values), with columns
// "x0", "x1", ... unless named.
py::object ensure_dataframe(qv::Args& a) {
    py::object X = a["X"];
    if (py::isinstance(X, pd().attr("DataFrame"))) return X.attr("copy")("deep"_a = true);
    py::object array = np().attr("asarray")(X);
    py::object columns = a["columns"];
    if (columns.is_none()) {
        py::list names;
        const py::ssize_t width = py::tuple(array.attr("shape"))[1].cast<py::ssize_t>();
        for (py::ssize_t j = 0; j < width; ++j) names.append(py::str("x" + std::to_string(j)));
        columns = names;
    }
    return pd().attr("DataFrame")(array, "columns"_a = columns);
}

// Fewer distinct values than bins: bins by rank (a stable sort, so equal
// values keep their input order), step max(1, n / q). Otherwise: bin = the
// number of the q-1 inner quantile edges strictly below the value, so a
// value on an edge belongs to the lower bin; repeated edges leave empty
// bins. NaN sorts last on both paths (the last bin).
py::object quantile_bins(qv::Args& a) {
    py::object v = np().attr("asarray")(a["values"], "dtype"_a = "float64").attr("ravel")();
    const long q = a["q"].cast<long>();
    const py::ssize_t n = py::len(v);
    py::object bins;
    if (static_cast<long>(py::len(np().attr("unique")(v))) < q) {
        py::object order = np().attr("argsort")(v, "kind"_a = "stable");
        py::object ranks = np().attr("empty")(n, "dtype"_a = "int64");
        ranks[order] = np().attr("arange")(n);
        const double step = std::max(1.0, static_cast<double>(n) / static_cast<double>(q));
        bins = np().attr("floor")(ranks / py::float_(step)).attr("astype")("int64");
    } else {
        py::object levels = np().attr("linspace")(0.0, 1.0, q + 1);
        py::object edges = np().attr("quantile")(v, levels)[py::slice(1, -1, 1)];
        bins = np().attr("searchsorted")(edges, v, "side"_a = "left").attr("astype")("int64");
    }
    return np().attr("clip")(bins, 0, q - 1);
}

}  // namespace

QV_MODULE("quorvel.testsuite.utils.amif.utils") {
    m.doc("Column utilities shared by the weakness-region scorers.");
    m.def(
        "is_categorical", "series, max_unique=50",
        [](qv::Args& a) { return is_categorical_column(a["series"], a["max_unique"]); },
        "Whether a column is treated as categorical: a categorical, object or text column, or an integer column "
        "with at most max_unique distinct non-missing values.");
    m.def("split_columns", "df, max_cat_unique=50", split_columns,
          "Split a frame's column labels into (categorical, continuous), each in column order.");
    m.def("ensure_dataframe", "X, columns=None", ensure_dataframe,
          "A full copy of a data frame, or a new frame over anything numpy turns into a 2-D array (columns x0, "
          "x1, ... unless named; the values may be shared with X).");
    m.def("quantile_bins", "values, q=10", quantile_bins,
          "Equal-frequency bin index (0 to q-1, int64) of every value: by quantile edges, a value on an edge in "
          "the lower bin; by rank when there are fewer distinct values than bins.");
}

}  // namespace quorvel::testsuite::utils::amif::utils
