// CategoricalEncoding: the preparation step that turns categorical columns
// into numeric ones by ordinal codes, one-hot columns or target statistics,
// with one fitted scikit-learn encoder per column.
#include "prelude.hpp"
#include "quorvel/data/preprocessing/encoding_docs.hpp"
#include "quorvel/data/preprocessing/step_inputs.hpp"
#include "runtime/imports.hpp"

namespace quorvel::data::preprocessing::encoding {

namespace {

using qv::contains;
using qv::equals;
using qv::item;
using step_inputs::chosen_features;
using step_inputs::fitting_data;
using step_inputs::laid_out;
using step_inputs::role_free_columns;

constexpr qv::ThisModule self_module{"quorvel.data.preprocessing.encoding"};

std::string quoted(py::handle v) { return py::repr(v).cast<std::string>(); }

py::object all_rows() { return py::reinterpret_steal<py::object>(PySlice_New(nullptr, nullptr, nullptr)); }

// Column `i` of `values` as an n x 1 array in floating point, or unconverted
// when the conversion fails (text categories stay text).
py::object column_as_float(py::handle values, std::size_t i) {
    py::list at;
    at.append(py::int_(i));
    py::object column = values[py::make_tuple(all_rows(), at)];
    try {
        return column.attr("astype")("float64");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return column;
    }
}

void check_method(py::handle method) {
    for (const char* known : {"ordinal", "onehot", "target"})
        if (equals(method, known)) return;
    qv::raise(PyExc_ValueError,
              "method " + quoted(method) + " is not an encoding method; use \"ordinal\", \"onehot\" or \"target\".");
}

// The position of the target column of target encoding, after the checks
// in this order: overlap with the features, a target at all, a column of
// the data set.
std::size_t target_position(py::handle ds, py::handle target, py::handle chosen, const py::list& names) {
    py::object name =
        target.is_none() ? py::object(ds.attr("target_feature_name")) : py::reinterpret_borrow<py::object>(target);
    if (contains(chosen, name)) qv::raise(PyExc_ValueError, "target feature overlap with features.");
    if (name.is_none()) qv::raise(PyExc_ValueError, "target feature not specified.");
    for (std::size_t i = 0; i < names.size(); ++i)
        if (equals(names[i], name)) return i;
    qv::raise(PyExc_ValueError, "target " + quoted(name) +
                                    " is not a column of the data set; name one of ds.all_feature_names, or None for "
                                    "the data set's target.");
}

// The one-column frame an encoder codes: a column fitted as numbers (its
// learnt categories are floats) is converted the way the fit converted it,
// so numeric text ("1", "2") codes as the numbers it was learnt as, and an
// entry that is no number counts as missing; other columns go as they stand.
py::object encoder_input(py::handle frame, py::handle name, py::handle encoder) {
    py::list label;
    label.append(name);
    py::object column = frame[label];
    py::object categories = py::object(encoder.attr("categories_"))[py::int_(0)];
    std::string kind = py::str(categories.attr("dtype").attr("kind")).cast<std::string>();
    if (kind != "f") return column;
    return column.attr("apply")(qv::pd().attr("to_numeric"), "errors"_a = "coerce").attr("astype")("float64");
}

py::object fitted_encoder(py::handle method, py::handle frame, const std::optional<py::object>& target) {
    py::object sk = py::reinterpret_borrow<py::object>(qv::import("sklearn.preprocessing"));
    if (equals(method, "ordinal"))
        return sk.attr("OrdinalEncoder")("handle_unknown"_a = "use_encoded_value", "unknown_value"_a = -1)
            .attr("fit")(frame);
    if (equals(method, "onehot"))
        return sk.attr("OneHotEncoder")("drop"_a = "first", "handle_unknown"_a = "ignore").attr("fit")(frame);
    // target encoding: the statistics are learnt from every fitting row at once (fit, not fit_transform)
    return sk.attr("TargetEncoder")().attr("fit")(frame, target->attr("ravel")());
}

void build_categorical_encoding(qv::Module& m) {
    auto cls =
        m.cls("CategoricalEncoding", py::tuple(), "Preparation step that encodes categorical columns; see `run`.");
    cls.method("__init__", "self, dataset", [](qv::Args& a) {
        py::object self = a.self();
        self.attr("dataset") = a["dataset"];
        self.attr("key") = py::str("data_preprocess_encoding");
        self.attr("config") = py::none();
        self.attr("fitted_") = py::bool_(false);
    });

    // The new fit is built aside and installed only at the end, so a failed
    // run leaves the previous fit (or the unfitted step) as it was.
    cls.method(
        "run", "self, features=None, dataset='main', method='ordinal', target=None",
        [](qv::Args& a) {
            py::object self = a.self(), ds = self.attr("dataset"), method = a["method"];
            py::dict inputs;
            for (const char* k : {"features", "dataset", "method", "target"}) inputs[k] = a[k];
            check_method(method);
            py::object chosen =
                chosen_features(a["features"], role_free_columns(ds, qv::module_attr(self_module, "CATEGORICAL")));
            py::list names = ds.attr("all_feature_names");
            std::optional<std::size_t> target_at;
            if (equals(method, "target")) target_at = target_position(ds, a["target"], chosen, names);

            py::object values = fitting_data(ds, a["dataset"]);
            std::optional<py::object> target;
            if (target_at) target = column_as_float(values, *target_at);
            py::dict config;
            py::list names_out;
            for (std::size_t i = 0; i < names.size(); ++i) {
                py::object name = names[i];
                if (!contains(chosen, name)) {
                    names_out.append(name);
                    continue;
                }
                py::list label;
                label.append(name);
                py::object frame = qv::pd().attr("DataFrame")(column_as_float(values, i), "columns"_a = label);
                py::object encoder = fitted_encoder(method, frame, target);
                py::list out = encoder.attr("get_feature_names_out")().attr("tolist")();
                for (py::handle n : out) names_out.append(n);
                py::dict entry;
                entry["fidx"] = py::int_(i);
                entry["encoder"] = encoder;
                entry["feature_names_out"] = out;
                config[name] = entry;
            }
            return step_inputs::install_fit(self, inputs, config, names, names_out,
                                            qv::module_attr(self_module, "ValidationResult"));
        },
        kRunDoc);

    cls.method(
        "transform", "self, data",
        [](qv::Args& a) {
            py::object self = a.self();
            py::object frame = laid_out(a["data"], self.attr("all_feature_names_in_"));
            py::object issparse = qv::import_from("scipy.sparse", "issparse");
            py::dict out;
            for (auto kv : py::reinterpret_borrow<py::dict>(self.attr("config"))) {
                py::object entry = py::reinterpret_borrow<py::object>(kv.second);
                py::object encoder = item(entry, "encoder");
                py::object coded = encoder.attr("transform")(encoder_input(frame, kv.first, encoder));
                if (qv::truthy(issparse(coded))) coded = coded.attr("toarray")();
                out[kv.first] = qv::pd().attr("DataFrame")(coded, "columns"_a = item(entry, "feature_names_out"));
            }
            return out;
        },
        "The encoded columns of every encoded feature of `data` (a frame or an array with the columns\n"
        "`all_feature_names_in_`): a dict from feature name to a frame of its output columns.");

    cls.method(
        "inverse_transform", "self, transformed_data",
        [](qv::Args& a) {
            py::object self = a.self();
            py::object frame = laid_out(a["transformed_data"], self.attr("all_feature_names_out_"));
            py::object target_encoder = qv::import_from("sklearn.preprocessing", "TargetEncoder");
            py::dict out;
            for (auto kv : py::reinterpret_borrow<py::dict>(self.attr("config"))) {
                py::object entry = py::reinterpret_borrow<py::object>(kv.second);
                py::object encoder = item(entry, "encoder");
                if (py::isinstance(encoder, target_encoder))
                    qv::raise(PyExc_AttributeError,
                              "Feature " + quoted(kv.first) +
                                  " was target-encoded, and target encoding keeps no inverse: this step cannot be "
                                  "undone. Keep the raw frame (ds.raw_data) to recover the categories.");
                py::object decoded =
                    encoder.attr("inverse_transform")(py::object(frame[item(entry, "feature_names_out")]));
                py::list label;
                label.append(kv.first);
                // The categories keep the encoder's dtype: an unseen code stays the
                // encoder's None, also where pandas would infer its `str` dtype.
                out[kv.first] =
                    qv::pd().attr("DataFrame")(decoded, "columns"_a = label, "dtype"_a = decoded.attr("dtype"));
            }
            return out;
        },
        "The decoded categories of every encoded feature of `transformed_data` (columns\n"
        "`all_feature_names_out_`): a dict from feature name to a one-column frame.");
    cls.build(m);
}

}  // namespace

QV_MODULE("quorvel.data.preprocessing.encoding") {
    m.set("pd", qv::import_owned("pandas"));
    m.bind_from("quorvel.utils.constants", "CATEGORICAL");
    m.bind_from("quorvel.utils.results", "ValidationResult");
    build_categorical_encoding(m);
}

}  // namespace quorvel::data::preprocessing::encoding
