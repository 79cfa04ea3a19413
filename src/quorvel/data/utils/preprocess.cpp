// Numeric model inputs for data analyses: one-hot encoded categorical
// columns and standardised columns, and removal of rows holding missing or
// infinite values.
#include "prelude.hpp"
#include "runtime/imports.hpp"
#include "quorvel/utils/pandas_calls.hpp"

namespace quorvel::data::utils::preprocess {

namespace {

using qv::np;
using qv::pd;

py::object columns(py::handle X, py::handle idx) {
    return X[py::make_tuple(py::slice(py::none(), py::none(), py::none()), idx)];
}

// The matrix to be scaled: numerical columns, then the indicators of the
// categorical columns; X itself when no column is categorical.
py::object assemble(py::handle X, py::handle numerical_fidx, py::handle categorical_fidx, py::handle ohe) {
    if (py::len(categorical_fidx) == 0) return py::reinterpret_borrow<py::object>(X);
    py::object encoded = ohe.attr("transform")(columns(X, categorical_fidx)).attr("toarray")();
    return np().attr("hstack")(py::make_tuple(columns(X, numerical_fidx), encoded));
}

constexpr qv::ThisModule self_module{"quorvel.data.utils.preprocess"};

// The transform preprocess_data returns: a module-level class holding the
// fitted pieces, so a fitted transform (and whatever holds it, such as an
// outlier detector's scoring function) pickles by value.
void define_transform(qv::Module& m) {
    auto cls = m.cls("PreprocessTransform", py::tuple(),
                     "Applies the fitted encoding and scaling to rows with the same columns.");
    cls.attr("__name__", py::str("transform"));
    cls.method("__init__", "self, numerical_fidx, categorical_fidx, encoder, scaler", [](qv::Args& a) {
        py::object self = a.self();
        for (const char* k : {"numerical_fidx", "categorical_fidx", "encoder", "scaler"}) self.attr(k) = a[k];
    });
    cls.method("__call__", "self, X", [](qv::Args& a) -> py::object {
        py::object self = a.self();
        py::object Xn = np().attr("array")(a["X"]);
        return self.attr("scaler").attr("transform")(
            assemble(Xn, self.attr("numerical_fidx"), self.attr("categorical_fidx"), self.attr("encoder")));
    });
    cls.build(m);
}

}  // namespace

QV_MODULE(self_module.name) {
    define_transform(m);
    py::object numerical = qv::import_from("quorvel.utils.constants", "NUMERICAL");
    py::object categorical = qv::import_from("quorvel.utils.constants", "CATEGORICAL");

    m.def(
        "preprocess_data", "X, feature_types",
        [=](qv::Args& a) {
            py::object X = np().attr("array")(a["X"]);
            py::list num_idx, cat_idx;
            py::ssize_t i = 0;
            for (py::handle t : a["feature_types"]) {
                if (t.equal(numerical)) num_idx.append(py::int_(i));
                if (t.equal(categorical)) cat_idx.append(py::int_(i));
                ++i;
            }
            py::object ohe = py::none();
            if (py::len(cat_idx) > 0) {
                // A category first seen after fitting is encoded as all zeros.
                ohe = qv::import_from("sklearn.preprocessing", "OneHotEncoder")("drop"_a = "first",
                                                                                "handle_unknown"_a = "ignore");
                ohe.attr("fit")(columns(X, cat_idx));
            }
            py::object scaler = qv::import_from("sklearn.preprocessing", "StandardScaler")();
            py::object scaled = scaler.attr("fit_transform")(assemble(X, num_idx, cat_idx, ohe));
            py::object transform = self_module().attr("PreprocessTransform")(num_idx, cat_idx, ohe, scaler);
            return py::make_tuple(scaled, transform);
        },
        "One-hot encodes the categorical columns (first category dropped), standardises every column of the "
        "result, and returns it with a function that applies the same fitted steps to other rows.");

    m.def(
        "clean_nan_inf", "data, clean_features=None",
        [](qv::Args& a) {
            py::object df = pd().attr("DataFrame")(a["data"]);
            py::object inf = np().attr("inf");
            df = quorvel::utils::pandas_calls::replace_downcast(df, py::make_tuple(inf, -inf), np().attr("nan"));
            if (a.is_none("clean_features")) {
                df = df.attr("dropna")();
            } else {
                py::object labels = df.attr("columns")[np().attr("asarray")(a["clean_features"], "dtype"_a = "int64")];
                df = df.attr("dropna")("subset"_a = labels.attr("tolist")());
            }
            return df.attr("to_numpy")();
        },
        "The rows of `data` without a missing or infinite value in the inspected columns (all when "
        "`clean_features` is None); infinities come back as NaN.");
}

}  // namespace quorvel::data::utils::preprocess
