// QvElasticNet and QvLogisticRegression: scikit-learn's linear estimators as
// models that take categorical features directly. The mixin
// QvLinearModelBase one-hot encodes the categorical columns before the
// wrapped estimator sees them and presents the fitted coefficients as
// functional-ANOVA main effects; wrapper_func is the encoding as a function.
#include "prelude.hpp"
#include "quorvel/models/labels.hpp"
#include "quorvel/models/param_rules.hpp"
#include "quorvel/models/wrappers/builtin/linear_model_docs.hpp"
#include "runtime/imports.hpp"

namespace quorvel::models::wrappers::builtin::linear_model {

constexpr qv::ThisModule self_module{"quorvel.models.wrappers.builtin.linear_model"};

namespace {

using qv::contains;
using qv::equals;
using qv::item;

using qv::np;
using qv::pd;

// What a fit learns and an extraction adds; a refit drops all of it first,
// so a failed refit leaves no mix of two fits.
const char* const kFittedState[] = {
    "n_features_in_",     "feature_names_", "feature_types_", "encoders_",         "feature_names_out_list_",
    "categories_list_",   "coef_",          "intercept_",     "main_effect_mean_", "quorvel_effects_",
    "quorvel_intercept_",
};

void drop_fitted_state(py::handle self) {
    py::object state = self.attr("__dict__");
    for (const char* name : kFittedState)
        if (contains(state, name)) state.attr("pop")(name);
}

py::slice all_rows() { return py::slice(py::none(), py::none(), py::none()); }

// data[:, columns]: `columns` a position (one column) or a list (a block).
py::object columns_of(py::handle data, py::handle columns) { return item(data, py::make_tuple(all_rows(), columns)); }

// The raw matrix as an array. A data frame becomes its values, so it is
// encoded by position like the array it holds.
py::object as_array(py::handle X) { return np().attr("asarray")(X); }

py::object n_columns(py::handle X) { return py::tuple(X.attr("shape"))[1]; }

// ---- encoding ----

// The encoded table of `data` under the encoder records: one block per
// record, in record order, rows in their order with a default index.
py::object encode(py::handle records, py::handle data) {
    py::list blocks;
    for (auto entry : py::reinterpret_borrow<py::dict>(records)) {
        py::object record = py::reinterpret_borrow<py::object>(entry.second);
        py::list position;
        position.append(item(record, "fidx"));
        py::object block = columns_of(data, position);
        py::object encoder = item(record, "encoder");
        if (!encoder.is_none()) {
            // the column under the name the encoder was fitted with, as in learn_encoding
            py::dict column;
            column[py::object(encoder.attr("feature_names_in_"))[py::int_(0)]] = columns_of(data, item(record, "fidx"));
            block = encoder.attr("transform")(pd().attr("DataFrame")(column)).attr("toarray")();
            // The first category's column is held at zero: it is the reference level.
            block[py::make_tuple(all_rows(), 0)] = py::float_(0.0);
        }
        blocks.append(pd().attr("DataFrame")(block, "columns"_a = item(record, "feature_names_out")));
    }
    return pd().attr("concat")(blocks, "axis"_a = 1);
}

// The learnt encoding of X: (records, output names per feature, categories
// per feature). Sets feature_names_ and feature_types_ first.
py::tuple learn_encoding(py::handle self, py::handle X) {
    py::object copy = qv::module_attr(self_module, "copy").attr("deepcopy");
    long width = n_columns(X).cast<long>();
    py::object names = self.attr("feature_names"), types = self.attr("feature_types");
    py::list feature_names, feature_types;
    if (names.is_none())
        for (long j = 0; j < width; ++j) feature_names.append(py::str("X" + std::to_string(j)));
    else
        feature_names = py::list(copy(names));
    if (types.is_none())
        for (long j = 0; j < width; ++j) feature_types.append(qv::module_attr(self_module, "NUMERICAL"));
    else
        feature_types = py::list(copy(types));
    self.attr("feature_names_") = feature_names;
    self.attr("feature_types_") = feature_types;

    py::dict records;
    py::list names_out, categories;
    py::object categorical = qv::module_attr(self_module, "CATEGORICAL");
    std::size_t n = std::min(py::len(feature_names), py::len(feature_types));
    for (std::size_t fidx = 0; fidx < n; ++fidx) {
        py::object name = feature_names[fidx];
        py::object encoder = py::none(), outputs, learnt = py::none();
        if (equals(feature_types[fidx], categorical)) {
            encoder = qv::module_attr(self_module, "OneHotEncoder")("handle_unknown"_a = "ignore");
            py::dict column;
            column[name] = columns_of(X, py::int_(fidx));
            encoder.attr("fit")(pd().attr("DataFrame")(column));
            outputs = encoder.attr("get_feature_names_out")().attr("tolist")();
            learnt = py::list(encoder.attr("categories_"))[0].attr("tolist")();
        } else {
            py::list single;
            single.append(name);
            outputs = single;
        }
        py::dict record;
        record["fidx"] = py::int_(fidx);
        record["encoder"] = encoder;
        record["feature_names_out"] = outputs;
        records[name] = record;
        categories.append(learnt);
        names_out.append(outputs);
    }
    return py::make_tuple(records, names_out, categories);
}

// ---- fitting and effects ----

void fit_linear(py::handle self, py::handle X_given, py::handle y, py::handle sample_weight) {
    drop_fitted_state(self);
    py::object X = as_array(X_given);
    self.attr("n_features_in_") = n_columns(X);
    py::tuple learnt(self.attr("_encode_categorical")(X));
    py::object estimator = self.attr("estimator");
    estimator.attr("fit")(encode(learnt[0], X), y, sample_weight);
    // An intercept held as a plain number (no intercept fitted) becomes a
    // one-element array like a fitted one.
    py::object coef = np().attr("ravel")(estimator.attr("coef_"));
    py::object intercept = np().attr("ravel")(np().attr("asarray")(estimator.attr("intercept_")));
    self.attr("encoders_") = learnt[0];
    self.attr("feature_names_out_list_") = learnt[1];
    self.attr("categories_list_") = learnt[2];
    self.attr("coef_") = coef;
    self.attr("intercept_") = intercept;
}

py::object encoded_input(py::handle self, py::handle X) { return encode(self.attr("encoders_"), as_array(X)); }

// The positions `fidx` names (one position, a list or an array of them)
// as a list of ints.
py::list positions_of(py::handle fidx) { return np().attr("ravel")(fidx).attr("tolist")(); }

// The term of the linear score of the features at `fidx`: only their
// columns are encoded and multiplied by their coefficients. The other
// columns give nothing and are never read, so a matrix whose other columns
// hold anything (an effect grid of floats beside a text category) works.
py::object predict_effect(py::handle self, py::handle fidx, py::handle X_given) {
    py::object X = as_array(X_given);
    py::list wanted = positions_of(fidx);
    py::object coef = self.attr("coef_");
    py::object term = np().attr("zeros")(py::tuple(X.attr("shape"))[0], "dtype"_a = "float64");
    py::ssize_t start = 0;
    for (auto entry : py::reinterpret_borrow<py::dict>(self.attr("encoders_"))) {
        py::object record = py::reinterpret_borrow<py::object>(entry.second);
        const auto width = static_cast<py::ssize_t>(py::len(item(record, "feature_names_out")));
        if (contains(wanted, item(record, "fidx"))) {
            py::dict one;
            one[entry.first] = record;
            py::object encoded = np().attr("asarray")(encode(one, X), "dtype"_a = "float64");
            term = term + np().attr("dot")(encoded, item(coef, py::slice(start, start + width, 1)));
        }
        start += width;
    }
    return term;
}

void extract_model_info(py::handle self, py::handle X_given) {
    py::object X = as_array(X_given);
    py::list names = self.attr("feature_names_"), types = self.attr("feature_types_");
    py::list names_out = self.attr("feature_names_out_list_"), categories = self.attr("categories_list_");
    py::object coef = self.attr("coef_");
    py::object means = np().attr("zeros")(n_columns(X));
    py::dict main_effects;
    std::size_t start = 0;
    for (std::size_t fidx = 0; fidx < py::len(names); ++fidx) {
        std::size_t n = py::len(names_out[fidx]);
        py::list position;
        position.append(py::int_(fidx));
        py::dict effect;
        effect["fidx"] = position;
        effect["type"] = types[fidx];
        effect["categories"] = categories[fidx];
        auto from = static_cast<py::ssize_t>(start), to = static_cast<py::ssize_t>(start + n);
        effect["coefs"] = item(coef, py::slice(from, to, 1));
        effect["feature_names_out"] = names_out[fidx];
        main_effects[names[fidx]] = effect;
        start += n;
        py::object term = self.attr("predict_effect")(py::int_(fidx), X);
        means[py::int_(fidx)] = np().attr("mean")(term);
    }
    py::dict effects;
    effects["main_effect"] = main_effects;
    self.attr("main_effect_mean_") = means;
    self.attr("quorvel_effects_") = effects;
    // The intercept plus the terms of a row is the row's linear score.
    self.attr("quorvel_intercept_") = py::float_(item(self.attr("intercept_"), py::int_(0)));
}

// ---- classes ----

py::object build_mixin(qv::Module& m) {
    auto cls = m.cls("QvLinearModelBase", py::tuple(), docs::kLinearModelBase);
    cls.method("__init__", "self, feature_names=None, feature_types=None", [](qv::Args& a) {
        py::object self = a.self();
        self.attr("feature_names") = a["feature_names"];
        self.attr("feature_types") = a["feature_types"];
    });
    cls.method(
        "_encode_categorical", "self, X", [](qv::Args& a) { return learn_encoding(a.self(), a["X"]); },
        docs::kEncodeCategorical);
    cls.method(
        "predict_effect", "self, fidx, X", [](qv::Args& a) { return predict_effect(a.self(), a["fidx"], a["X"]); },
        docs::kPredictEffect);
    cls.method(
        "extract_model_info", "self, X", [](qv::Args& a) { extract_model_info(a.self(), a["X"]); },
        docs::kExtractModelInfo);
    cls.method(
        "interpret", "self, dataset",
        [](qv::Args& a) {
            py::object self = a.self(), dataset = a["dataset"];
            self.attr("extract_model_info")("X"_a = dataset.attr("train_x"));
            // The interpreter belongs to the interpretation layer, looked up when called.
            py::object interpreter =
                qv::import_from("quorvel.testsuite.interpret.linear_model.base", "InterpretLinearModel");
            return interpreter("model"_a = self, "dataset"_a = dataset);
        },
        docs::kInterpret);
    return cls.build(m);
}

// The constructor, parameters and fit both public classes share.
void define_common(qv::ClassBuilder& cls, py::object estimator_class, bool classifier) {
    cls.method("__init__", "self, name: str = None, feature_names=None, feature_types=None, *args, **kwargs",
               [estimator_class](qv::Args& a) {
                   py::object self = a.self();
                   qv::module_attr(self_module, "QvLinearModelBase")
                       .attr("__init__")(self, "feature_names"_a = a["feature_names"],
                                         "feature_types"_a = a["feature_types"]);
                   py::object estimator = estimator_class(*py::reinterpret_borrow<py::tuple>(a["args"]),
                                                          **py::reinterpret_borrow<py::dict>(a["kwargs"]));
                   a.super().attr("__init__")("name"_a = a["name"], "estimator"_a = estimator);
               });
    cls.method(
        "get_params", "self, deep=True",
        [](qv::Args& a) {
            py::object self = a.self();
            py::dict params;
            if (PyDict_Update(params.ptr(), self.attr("estimator").attr("get_params")("deep"_a = a["deep"]).ptr()) < 0)
                throw py::error_already_set();
            params["feature_names"] = self.attr("feature_names");
            params["feature_types"] = self.attr("feature_types");
            return params;
        },
        docs::kGetParams);
    cls.method(
        "set_params", "self, **params",
        [](qv::Args& a) {
            py::object self = a.self();
            py::dict params = a["params"];
            for (const char* own : {"feature_names", "feature_types"})
                if (contains(params, own)) self.attr(own) = params.attr("pop")(own);
            return qv::call_kw(a.super().attr("set_params"), params);
        },
        docs::kSetParams);
    cls.method(
        "fit", "self, X, y, sample_weight=None",
        [classifier](qv::Args& a) {
            if (classifier) labels::refuse_more_than_two_labels(a["y"]);
            param_rules::check_params(a.self());
            fit_linear(a.self(), a["X"], a["y"], a["sample_weight"]);
            return a.self();
        },
        docs::kFit);
}

void build_elastic_net(qv::Module& m, py::handle mixin) {
    auto cls = m.cls("QvElasticNet", py::make_tuple(qv::module_attr(self_module, "QvSKLearnRegressor"), mixin),
                     docs::kElasticNet);
    define_common(cls, qv::module_attr(self_module, "ElasticNet"), false);
    cls.method(
        "_predict", "self, X",
        [](qv::Args& a) { return a.self().attr("estimator").attr("predict")(encoded_input(a.self(), a["X"])); },
        "The estimator's predict of the encoded X.");
    cls.build(m);
}

void build_logistic_regression(qv::Module& m, py::handle mixin) {
    auto cls = m.cls("QvLogisticRegression", py::make_tuple(qv::module_attr(self_module, "QvSKLearnClassifier"), mixin),
                     docs::kLogisticRegression);
    define_common(cls, qv::module_attr(self_module, "LogisticRegression"), true);
    cls.method(
        "_decision_function", "self, X",
        [](qv::Args& a) {
            return a.self().attr("estimator").attr("decision_function")(encoded_input(a.self(), a["X"]));
        },
        "The estimator's decision_function of the encoded X.");
    cls.method(
        "_predict_proba", "self, X",
        [](qv::Args& a) { return a.self().attr("estimator").attr("predict_proba")(encoded_input(a.self(), a["X"])); },
        "The estimator's predict_proba of the encoded X.");
    cls.build(m);
}

}  // namespace

QV_MODULE(self_module.name) {
    m.set("np", qv::import_owned("numpy"));
    m.set("pd", qv::import_owned("pandas"));
    m.set("copy", qv::import_owned("copy"));
    m.bind_from("sklearn.linear_model", "LogisticRegression");
    m.bind_from("sklearn.linear_model", "ElasticNet");
    m.bind_from("sklearn.preprocessing", "OneHotEncoder");
    m.bind_from("quorvel.models.wrappers.sklearn", "QvSKLearnRegressor");
    m.bind_from("quorvel.models.wrappers.sklearn", "QvSKLearnClassifier");
    m.bind_from("quorvel.utils.constants", "NUMERICAL");
    m.bind_from("quorvel.utils.constants", "CATEGORICAL");
    m.def(
        "wrapper_func", "encoders",
        [](qv::Args& a) {
            py::object records = a["encoders"];
            qv::FunctionSpec spec{"transform", "wrapper_func.<locals>.transform", self_module.name, "data", nullptr,
                                  {}};
            return qv::make_function(std::move(spec),
                                     qv::to_body([records](qv::Args& b) { return encode(records, b["data"]); }));
        },
        docs::kWrapperFunc);
    py::object mixin = build_mixin(m);
    build_elastic_net(m, mixin);
    build_logistic_regression(m, mixin);
}

}  // namespace quorvel::models::wrappers::builtin::linear_model
