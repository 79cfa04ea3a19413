// QvScoredRegressor and QvScoredClassifier: a column of scores that an
// outside model wrote into a data set, taking part in validation as a
// model. A prediction finds the split of the data set whose feature array
// is exactly the input and returns the score column over that split's rows;
// any other input is refused. The model holds the data set by reference (it
// is saved and cloned with it) and is never trained.
#include "prelude.hpp"
#include "quorvel/models/labels.hpp"
#include "quorvel/utils/split_reads.hpp"
#include "runtime/imports.hpp"

namespace quorvel::models::wrappers::scored {

constexpr qv::ThisModule self_module{"quorvel.models.wrappers.scored"};

namespace {

using qv::truthy;

using qv::np;

std::string text(py::handle obj) { return py::str(obj).cast<std::string>(); }

const char* const kRegressorDoc =
    "A model made of a data set's prediction column.\n"
    "\n"
    "It answers predict(X) for an X that equals, cell for cell, the feature array of\n"
    "one split of the data set (\"main\", \"train\", \"test\" or an extra split, tried\n"
    "in that order) with the column's values over that split's active rows. Any other\n"
    "input (rows reordered, subsampled or perturbed, another element type) raises a\n"
    "ValueError, so tests that perturb or resample inputs do not apply to it.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "dataset : DataSet\n"
    "    The data set holding the scores; kept by reference and read at every call.\n"
    "prediction_name : str, default=None\n"
    "    The score column; None takes the data set's prediction column.\n"
    "name : str, default=None\n"
    "    The model name; None uses the class name.";

const char* const kClassifierDoc =
    "A binary classifier made of a data set's column of class-1 probabilities.\n"
    "\n"
    "It answers predict_proba(X) for an X that equals, cell for cell, the feature\n"
    "array of one split of the data set (\"main\", \"train\", \"test\" or an extra\n"
    "split, tried in that order) with the two columns 1 - p and p, p being the\n"
    "column's values over that split's active rows. Any other input (rows reordered,\n"
    "subsampled or perturbed, another element type) raises a ValueError, so tests that\n"
    "perturb or resample inputs do not apply to it. classes_ is [0, 1].\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "dataset : DataSet\n"
    "    The data set holding the scores; kept by reference and read at every call.\n"
    "prediction_proba_name : str, default=None\n"
    "    The probability column; None takes the data set's prediction-probability\n"
    "    column.\n"
    "name : str, default=None\n"
    "    The model name; None uses the class name.";

struct Kind {
    const char* class_name;
    const char* column_param;  // the constructor parameter and attribute naming the score column
    const char* tagged;        // the data set property of the tagged column
    const char* setter;        // the data set method that tags one
    const char* not_available;
};

const Kind kRegressor{"QvScoredRegressor", "prediction_name", "prediction_name", "set_prediction",
                      "Prediction for this X not available."};
const Kind kClassifier{"QvScoredClassifier", "prediction_proba_name", "prediction_proba_name", "set_prediction_proba",
                       "Prediction proba for this X not available."};

// The score column named by the caller, else the data set's tagged one.
py::object resolve_column(const Kind& kind, py::handle dataset, py::object given) {
    if (!given.is_none()) return given;
    py::object tagged = dataset.attr(kind.tagged);
    if (!tagged.is_none()) return tagged;
    qv::raise(PyExc_ValueError, std::string(kind.column_param) + " is not specified and dataset also does not set " +
                                    kind.tagged + ": pass " + kind.column_param +
                                    "=<column name>, or tag the column "
                                    "with dataset." +
                                    kind.setter + "(<column name>) before building the model.");
}

// The name of the first split whose feature array equals X exactly (shape,
// labels, column types, every cell, missing values in the same cells), or
// None. "main" goes before "train", "train" before "test", those before
// the extra splits.
py::object matching_split(py::handle dataset, py::handle X) {
    py::object frame = qv::pd().attr("DataFrame");
    py::object wanted = frame(X);
    for (py::handle name : dataset.attr("get_data_list")()) {
        // read only: the shared read, no copy of a kept split
        py::object split_X = quorvel::utils::split_reads::shared_triple(dataset, name)[0];
        if (truthy(wanted.attr("equals")(frame(split_X)))) return py::reinterpret_borrow<py::object>(name);
    }
    return py::none();
}

// The score column over the split's active rows, as float64. The table of a
// data set that mixes types is an array of objects; its numbers are taken
// as floats, so that logs and clipping of the scores work.
py::object score_column(py::handle dataset, py::handle split, py::handle column_name) {
    py::object table =
        dataset.attr("get_data")("dataset"_a = split, "active_sample"_a = true, "active_feature"_a = false);
    py::object position = py::list(dataset.attr("all_feature_names")).attr("index")(column_name);
    py::object column = table[py::make_tuple(py::slice(py::none(), py::none(), py::none()), position)];
    try {
        return np().attr("asarray")(column, "dtype"_a = "float64");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        py::raise_from(e, PyExc_ValueError,
                       ("The score column '" + text(column_name) +
                        "' holds values that are not numbers; name a column "
                        "of numeric scores.")
                           .c_str());
        throw py::error_already_set();
    }
}

py::object scores_for(const Kind& kind, py::handle self, py::handle X) {
    py::object dataset = self.attr("dataset");
    py::object split = matching_split(dataset, X);
    if (split.is_none()) qv::raise(PyExc_ValueError, kind.not_available);
    return score_column(dataset, split, self.attr(kind.column_param));
}

void build(qv::Module& m, const Kind& kind, py::tuple bases, const char* doc, bool classifier) {
    auto cls = m.cls(kind.class_name, std::move(bases), doc);
    std::string params = std::string("self, dataset, ") + kind.column_param + ": str = None, name: str = None";
    cls.method("__init__", params.c_str(), [&kind, classifier](qv::Args& a) {
        py::object self = a.self(), dataset = a["dataset"];
        self.attr("name") = a["name"];
        self.attr("dataset") = dataset;
        self.attr(kind.column_param) = resolve_column(kind, dataset, a[kind.column_param]);
        self.attr("is_fitted_") = py::bool_(true);
        // an array, as scikit-learn's classes_ always is (its inspection
        // steps compare it with the positive label)
        if (classifier) self.attr("classes_") = np().attr("array")(py::make_tuple(0, 1));
    });
    if (classifier) {
        cls.method("__sklearn_tags__", "self", [](qv::Args& a) { return labels::binary_tags(a); },
                   labels::kBinaryTagsDoc);
        cls.method(
            "_predict_proba", "self, X",
            [&kind](qv::Args& a) {
                py::object p = scores_for(kind, a.self(), a["X"]).attr("reshape")(-1, 1);
                py::list columns;
                columns.append(py::float_(1.0) - p);
                columns.append(p);
                return np().attr("hstack")(columns);
            },
            "The two columns 1 - p and p of the split X equals, p being the probability column.");
    } else
        cls.method(
            "_predict", "self, X", [&kind](qv::Args& a) { return scores_for(kind, a.self(), a["X"]); },
            "The prediction column over the rows of the split X equals.");
    cls.build(m);
}

}  // namespace

QV_MODULE(self_module.name) {
    m.set("np", qv::import_owned("numpy"));
    m.set("pd", qv::import_owned("pandas"));
    py::object regressor_mixin = m.bind_from("sklearn.base", "RegressorMixin");
    py::object classifier_mixin = m.bind_from("sklearn.base", "ClassifierMixin");
    py::object regressor_base = m.bind_from("quorvel.models.base", "ModelBaseRegressor");
    py::object classifier_base = m.bind_from("quorvel.models.base", "ModelBaseClassifier");
    build(m, kRegressor, py::make_tuple(regressor_mixin, regressor_base), kRegressorDoc, false);
    build(m, kClassifier, py::make_tuple(classifier_mixin, classifier_base), kClassifierDoc, true);
}

}  // namespace quorvel::models::wrappers::scored
