// ModelBase and the regressor and classifier bases: the model name and
// version, the shared check of fit inputs, whole-object model files, and the
// public prediction, probability-calibration and conformal operations built
// on a family's _predict / _predict_proba hooks.
#include "prelude.hpp"
#include "quorvel/models/base_docs.hpp"
#include "quorvel/models/contract.hpp"
#include "quorvel/models/labels.hpp"
#include "quorvel/models/param_rules.hpp"
#include "quorvel/utils/dill_files.hpp"
#include "runtime/imports.hpp"

#include <cmath>
#include <tuple>

namespace quorvel::models::base {

// The module object: bodies read its names at call time, as Python globals,
// so tests can replace them.
constexpr qv::ThisModule self_module{"quorvel.models.base"};

namespace {

using labels::refuse_more_than_two_labels;
using labels::some_labels;
using qv::truthy;

using qv::np;

// Builds three Python classes when the module loads: a common base, and a regressor and a
// classifier base derived from it. A public prediction first checks that the model is fitted and
// the width of X agrees, then calls the family's hook; a classifier may pass column 1 of the
// result through a calibrator on the way back. Calibration state lives in attributes of the Python
// instance, where None counts the same as absent. calibrate_interval must run before
// predict_interval, and a classifier's calibrate_proba belongs before calibrate_interval, because
// the conformal threshold is computed from the probabilities in force at that moment.
std::string text(py::handle obj) { return py::str(obj).cast<std::string>(); }

// The colon of m[:, j]: a slice whose start, stop and step are all None. PySlice_New returns a new
// reference, so it is stolen; borrowing it would leak one slice per call.
py::object all_rows() { return py::reinterpret_steal<py::object>(PySlice_New(nullptr, nullptr, nullptr)); }
// Column j of a two-dimensional array-like, as an array.
py::object column(py::handle matrix, long j) {
    // asarray comes first so that a list of lists or a data frame can be indexed by position too.
    // The integer index drops its axis, which leaves a one-dimensional result.
    return np().attr("asarray")(matrix)[py::make_tuple(all_rows(), py::int_(j))];
}

// The reliability test, looked up when a conformal operation runs.
py::object reliability_test() { return qv::import_from("quorvel.testsuite.diagnose.reliability", "ReliabilityTest"); }

// Shared by predict_interval of both the regressor and the classifier.
const char* const kNotCalibrated = "Run fit_conformal first to fit the conformal prediction model.";

// Python's getattr(obj, name, None) is not None.
bool holds(py::handle obj, const char* name) { return py::hasattr(obj, name) && !py::getattr(obj, name).is_none(); }
// Writes None instead of deleting, which holds() reads as not set. An attribute that is absent is
// not created.
void clear_if_present(py::handle obj, const char* name) {
    if (py::hasattr(obj, name)) py::setattr(obj, name, py::none());
}

// ---- fit-input validation ----

// scikit-learn's estimator validator, validate_data (public from 1.6 on),
// looked up when called: it checks X and y and records n_features_in_ (and
// feature_names_in_ for a frame of text labels).
py::tuple run_validator(py::handle self, py::handle X, py::handle y, bool y_numeric) {
    // Sent for regressors only: it makes scikit-learn convert a target of object dtype to float64.
    // Class labels may be text and must not go through that.
    py::dict kw;
    if (y_numeric) kw["y_numeric"] = py::bool_(true);
    py::object validate = qv::import_from("sklearn.utils.validation", "validate_data");
    return py::tuple(validate(self, X, y, **kw));
}

// The weights as a flat float array and their sum, refused when the sum
// cannot rescale them.
std::pair<py::object, py::object> flat_weights(py::handle sample_weight) {
    // ravel lets a column of weights of shape (n, 1) pass as n values.
    py::object w = np().attr("asarray")(sample_weight, "dtype"_a = "float64").attr("ravel")();
    py::object total = w.attr("sum")();
    double sum = total.cast<double>();
    // Testing the sum is enough to find a bad entry: one NaN or infinity makes the sum NaN or
    // infinite, and +inf with -inf gives NaN. Zero also covers an empty vector and weights that
    // cancel, such as 1 and -1.
    if (sum == 0.0 || !std::isfinite(sum))
        qv::raise(PyExc_ValueError,
                  "sample_weight sums to " + text(total) +
                      "; the weights are rescaled to sum to the number of rows, which needs a finite, non-zero sum "
                      "(no NaN or infinite weight). Pass such weights, or sample_weight=None for equal weights.");
    return {w, total};
}

// Checks run from cheap to costly: parameters, then the sum of the weights, then X and y. The
// weight count is compared only after validation, when X is the checked matrix. An estimator that
// scikit-learn takes for neither a classifier nor a regressor keeps X and y as given, apart from
// the final flattening of y.
py::tuple validate_fit_inputs(py::handle self, py::object X, py::object y, py::handle sample_weight) {
    param_rules::check_params(self);  // before any work on the data
    py::object weights, total;
    // Without weights both objects stay null, so the code below tests sample_weight before it
    // touches either.
    if (!sample_weight.is_none()) std::tie(weights, total) = flat_weights(sample_weight);

    if (truthy(qv::module_attr(self_module, "is_classifier")(self))) {
        py::tuple checked = run_validator(self, X, y, false);
        X = checked[0];
        y = checked[1];
        // Must come before the binarizer: for three labels LabelBinarizer gives an n by 3
        // indicator matrix, which the final ravel would turn into 3n targets.
        refuse_more_than_two_labels(y);
        py::object binarizer = qv::module_attr(self_module, "LabelBinarizer")();
        py::setattr(self, "label_binarizer_", binarizer);
        binarizer.attr("fit")(y);
        py::setattr(self, "classes_", binarizer.attr("classes_"));
        // transform gives an integer column of shape (n, 1), and the product makes it float. With
        // the labels no and yes, classes_ is [no, yes], so no becomes 0.0 and yes 1.0. A target
        // with a single label becomes all 0.0.
        y = binarizer.attr("transform")(y) * py::float_(1.0);
    } else if (truthy(qv::module_attr(self_module, "is_regressor")(self))) {
        py::tuple checked = run_validator(self, X, y, true);
        X = checked[0];
        y = checked[1];
    }

    py::object rows = py::int_(py::len(X));
    // The weights are counted after flattening, so a 2 by 3 array counts as six.
    if (!sample_weight.is_none() && py::len(weights) != py::len(X))
        qv::raise(PyExc_ValueError, "sample_weight has " + std::to_string(py::len(weights)) + " values for " +
                                        std::to_string(py::len(X)) +
                                        " rows of X; pass one weight per row, or sample_weight=None for equal "
                                        "weights.");
    // Both branches give weights that sum to the number of rows, and rescaling keeps their ratios:
    // 1, 1, 2 on three rows sum to 4 and become 0.75, 0.75, 1.5, which sum to 3.
    if (sample_weight.is_none())
        weights = np().attr("ones")(rows);
    else
        weights = rows * weights / total;
    return py::make_tuple(X, np().attr("ravel")(y), weights);
}

// ---- files ----

void save_model(py::handle self, py::handle file_name) {
    quorvel::utils::dill_files::dump(self_module, self, file_name);
}

py::object load_model(py::handle file_name) {
    return quorvel::utils::dill_files::load(self_module, file_name);
}

// ---- classes ----

// A family whose constructor names an unnamed model (`_default_name` on the
// class, "DirectRS" for example) gets that name for None here too, so
// set_params(name=None) names the model as its constructor does.
py::object given_or_default_name(py::handle self, py::handle value) {
    // The handle does not own its object, so the result takes a reference of its own.
    if (!value.is_none()) return py::reinterpret_borrow<py::object>(value);
    // Read from the type, so an instance's attribute fall-through cannot supply it. Without a
    // family default the result is None, and the name getter then answers with the class name.
    return py::getattr(py::type::handle_of(self), "_default_name", py::none());
}

// Deriving from BaseEstimator gives every model get_params and set_params, which read the
// parameter names from the concrete class's constructor. The finished class is returned because
// both derived bases need it as their parent.
py::object build_model_base(qv::Module& m) {
    auto cls = m.cls("ModelBase", py::make_tuple(qv::module_attr(self_module, "BaseEstimator")), docs::kModelBase);
    cls.property(
        "name",
        [](qv::Args& a) -> py::object {
            py::object self = a.self();
            // The instance's own entry: a wrapper's attribute fall-through
            // must not answer for the name.
            py::object own = py::getattr(self, "__dict__").attr("get")("_name");
            if (!own.is_none()) return own;
            return py::type::handle_of(self).attr("__name__");
        },
        [](qv::Args& a) { py::setattr(a.self(), "_name", given_or_default_name(a.self(), a["value"])); },
        "The model name: the name given, else the class name (or the family's default name).\n"
        "Writing None restores that default.");
    cls.property(
        "version", [](qv::Args&) { return py::int_(1); }, "The model version, always 1.");
    cls.method(
        "_validate_fit_inputs", "self, X, y, sample_weight",
        [](qv::Args& a) { return validate_fit_inputs(a.self(), a["X"], a["y"], a["sample_weight"]); },
        docs::kValidateFitInputs);
    cls.method(
        "save", "self, file_name: str", [](qv::Args& a) { save_model(a.self(), a["file_name"]); }, docs::kSave);
    cls.method(
        "load", "self, file_name: str", [](qv::Args& a) { return load_model(a["file_name"]); }, docs::kLoad);
    return cls.build(m);
}

// interval_state names the attribute that the class's predict_interval tests. The lambda keeps the
// bare pointer for as long as the class lives, so pass a string literal. For a regressor model_qr_
// stays in place after a reset, but it is not read while calibration_qval_ is None.
void add_resets(qv::ClassBuilder& cls, const char* interval_state) {
    cls.method(
        "reset_calibrate_interval", "self",
        [interval_state](qv::Args& a) { clear_if_present(a.self(), interval_state); }, docs::kResetInterval);
    cls.method(
        "reset_calibrate_proba", "self", [](qv::Args& a) { clear_if_present(a.self(), "calibrator_"); },
        docs::kResetProba);
}

void build_regressor(qv::Module& m, py::handle model_base) {
    auto cls = m.cls("ModelBaseRegressor", py::make_tuple(model_base), docs::kRegressor);
    add_resets(cls, "calibration_qval_");
    cls.method(
        "calibrate_interval", "self, X, y, alpha=0.1, max_depth: int = 5",
        [](qv::Args& a) {
            py::object self = a.self(), X = a["X"], y = a["y"];
            // Goes through the public method, so the input checks run and a subclass that
            // overrides predict is calibrated on its own output.
            py::object prediction = self.attr("predict")(X);
            py::tuple fitted = reliability_test().attr("_run_regressor")(
                X, y, prediction, "alpha"_a = a["alpha"], "max_depth"_a = a["max_depth"], "random_state"_a = 0);
            // Both attributes are written after the fit has returned, so a failing calibration
            // keeps the earlier pair. The two belong together: the correction was computed for
            // this quantile model.
            py::setattr(self, "model_qr_", fitted[0]);
            py::setattr(self, "calibration_qval_", fitted[1]);
        },
        docs::kRegressorCalibrateInterval);
    cls.method(
        "predict_interval", "self, X",
        [](qv::Args& a) {
            py::object self = a.self(), X = a["X"];
            if (!holds(self, "calibration_qval_")) qv::raise(PyExc_ValueError, kNotCalibrated);
            // Flattened because a prediction of shape (n, 1) would broadcast against the
            // one-dimensional bands into an n by n matrix.
            py::object prediction = np().attr("ravel")(self.attr("predict")(X));
            py::object bands = reliability_test().attr("predict_interval_regressor")(self.attr("model_qr_"), X);
            py::object correction = self.attr("calibration_qval_");
            // The bands are quantiles of the residual, so they are added to the prediction, and
            // the correction moves both ends outwards. A prediction of 10 with a band of -2 to 3
            // and a correction of 0.5 gives 7.5 to 13.5; a negative correction would narrow the
            // interval.
            py::object low = prediction + np().attr("ravel")(bands[py::int_(0)]) - correction;
            py::object high = prediction + np().attr("ravel")(bands[py::int_(1)]) + correction;
            return np().attr("column_stack")(py::make_tuple(low, high));
        },
        docs::kRegressorPredictInterval);
    cls.method(
        "predict", "self, X",
        [](qv::Args& a) {
            contract::require_prediction_input(a.self(), a["X"]);
            return a.self().attr("_predict")(a["X"]);
        },
        docs::kRegressorPredict);
    cls.build(m);
}

// The positive-class probability through the calibrator.
py::object calibrated(py::handle calibrator, py::handle p) {
    // LogisticRegression takes a matrix, hence the reshape to one column, and answers with one
    // column per label. IsotonicRegression takes and returns a flat vector.
    if (py::isinstance(calibrator, qv::module_attr(self_module, "LogisticRegression")))
        return column(calibrator.attr("predict_proba")(p.attr("reshape")(-1, 1)), 1);
    if (py::isinstance(calibrator, qv::module_attr(self_module, "IsotonicRegression")))
        return calibrator.attr("transform")(p);
    qv::raise(PyExc_ValueError, "Calibration method not set properly.");
}

// Checked first (fitted, fitted width), so every prediction of a family
// built on the hook refuses such input before any work.
py::object predict_proba(py::handle self, py::handle X, bool calibration) {
    contract::require_prediction_input(self, X);
    py::object raw = self.attr("_predict_proba")(X);
    // Without calibration the hook's result goes back untouched, whatever its number of columns.
    if (!calibration || !holds(self, "calibrator_")) return raw;
    py::object c = calibrated(self.attr("calibrator_"), column(raw, 1));
    py::object one = py::float_(1.0);
    // Rebuilt from c alone, so each row sums to one: c = 0.8 gives the row 0.2, 0.8.
    return np().attr("column_stack")(py::make_tuple(one - c, c));
}

// A new calibrator fitted on the raw positive-class probability; it replaces
// the model's only once its fit has succeeded.
py::object fit_calibrator(py::handle self, py::handle X, py::handle y, py::handle sample_weight, py::handle method) {
    // The type is tested first, so None or a number ends in the ValueError below, before any
    // prediction is made.
    bool sigmoid = py::isinstance<py::str>(method) && qv::equals(method, "sigmoid");
    bool isotonic = py::isinstance<py::str>(method) && qv::equals(method, "isotonic");
    if (!sigmoid && !isotonic) qv::raise(PyExc_ValueError, "Invalid method. Choose either 'sigmoid' or 'isotonic'.");
    // Calibration is switched off here so that a second calibrate_proba fits on the raw
    // probabilities and not on the output of the first calibrator.
    py::object p = column(predict_proba(self, X, false), 1);
    py::object labels = np().attr("ravel")(y);
    if (sigmoid) {
        py::object calibrator = qv::module_attr(self_module, "LogisticRegression")();
        calibrator.attr("fit")(p.attr("reshape")(-1, 1), labels, "sample_weight"_a = sample_weight);
        return calibrator;
    }
    // By default the isotonic model returns NaN outside the range it was fitted on. With clip, a
    // model fitted on 0.2 to 0.7 treats 0.9 as 0.7.
    py::object calibrator = qv::module_attr(self_module, "IsotonicRegression")("out_of_bounds"_a = "clip");
    calibrator.attr("fit")(np().attr("ravel")(p), labels, "sample_weight"_a = sample_weight);
    return calibrator;
}

// clip(p, 1e-07, 0.9999999): the bounds keep the log-odds within about ±16.118.
py::object clipped(py::handle p) { return np().attr("clip")(p, 1e-07, 0.9999999); }

// The probabilities come first: an unfitted model then reports through its own
// prediction's not-fitted message rather than a missing classes_.
py::object decision_function(py::handle self, py::handle X, bool calibration) {
    py::object proba = predict_proba(self, X, calibration);
    py::object classes = self.attr("classes_");
    std::size_t k = py::len(classes);
    if (k == 2) {
        py::object p = clipped(column(proba, 1));
        py::object one = py::float_(1.0);
        // p = 0.5 scores 0 and p = 0.8 scores log(4), about 1.386. The clipping keeps the divisor
        // above zero and the logarithm finite for p of exactly 0 or 1.
        return np().attr("log")(p / (one - p));
    }
    if (k > 2) {
        py::object L = np().attr("log")(clipped(proba));
        // keepdims leaves the mean as a column, so it is subtracted row by row and each row then
        // sums to zero: 0.7, 0.2, 0.1 gives about 1.066, -0.186, -0.880.
        return L - L.attr("mean")("axis"_a = 1, "keepdims"_a = true);
    }
    // Reached when classes_ holds one label or none, where there is no second class to compare
    // with.
    qv::raise(PyExc_ValueError, "decision_function needs a model fitted on two classes, but classes_ holds " +
                                    std::to_string(k) + " label(s) " + some_labels(classes) +
                                    ". Fit the model on a target with two labels.");
}

void build_classifier(qv::Module& m, py::handle model_base) {
    auto cls = m.cls("ModelBaseClassifier", py::make_tuple(model_base), docs::kClassifier);
    add_resets(cls, "quantile_");
    cls.method(
        "calibrate_interval", "self, X, y, alpha=0.1",
        [](qv::Args& a) {
            py::object self = a.self();
            py::object p = column(self.attr("predict_proba")(a["X"]), 1);
            py::object q =
                reliability_test().attr("_run_classifier")("y"_a = a["y"], "prediction"_a = p, "alpha"_a = a["alpha"]);
            py::setattr(self, "quantile_", q);
        },
        docs::kClassifierCalibrateInterval);
    cls.method(
        "predict_interval", "self, X",
        [](qv::Args& a) {
            py::object self = a.self();
            if (!holds(self, "quantile_")) qv::raise(PyExc_ValueError, kNotCalibrated);
            // Takes the same route as calibrate_interval, so p is on the scale quantile_ was
            // computed on as long as the calibrator has not changed in between.
            py::object p = column(self.attr("predict_proba")(a["X"]), 1);
            py::object sets = reliability_test().attr("predict_interval_classifier")(self.attr("quantile_"), p);
            // An object array of sets, filled element by element: numpy would
            // read a list of equal-sized sequences as a matrix.
            std::size_t n = py::len(sets);
            py::object out = np().attr("empty")(n, "dtype"_a = "object");
            std::size_t i = 0;
            for (py::handle s : sets) out[py::int_(i++)] = s;
            return out;
        },
        docs::kClassifierPredictInterval);
    cls.method(
        "calibrate_proba", "self, X, y, sample_weight=None, method='sigmoid'",
        [](qv::Args& a) {
            py::object self = a.self();
            py::object calibrator = fit_calibrator(self, a["X"], a["y"], a["sample_weight"], a["method"]);
            // quantile_ is left alone, so it still reflects the earlier probabilities until
            // calibrate_interval runs again.
            py::setattr(self, "calibrator_", calibrator);
            return self;
        },
        docs::kCalibrateProba);
    cls.method(
        "predict_proba", "self, X, calibration: bool = True",
        [](qv::Args& a) { return predict_proba(a.self(), a["X"], truthy(a["calibration"])); }, docs::kPredictProba);
    cls.method(
        "predict", "self, X, calibration: bool = True",
        [](qv::Args& a) {
            py::object self = a.self();
            // Called through the instance, so a family that overrides predict_proba changes its
            // labels as well.
            py::object proba = self.attr("predict_proba")(a["X"], "calibration"_a = a["calibration"]);
            py::object winners = np().attr("argmax")(proba, "axis"_a = 1);
            // winners holds column numbers, which index classes_ to give labels: with [no, yes]
            // the row 0.3, 0.7 has winner 1 and yields yes. asarray allows this indexing when
            // classes_ is a plain list.
            return py::object(np().attr("asarray")(self.attr("classes_"))[winners]);
        },
        docs::kPredict);
    cls.method(
        "decision_function", "self, X, calibration: bool = True",
        [](qv::Args& a) { return decision_function(a.self(), a["X"], truthy(a["calibration"])); },
        docs::kDecisionFunction);
    cls.build(m);
}

}  // namespace

// The names are bound before the classes are built, since build_model_base reads BaseEstimator
// from the module straight away. The others are looked up when a method runs.
QV_MODULE(self_module.name) {
    m.set("np", qv::import_owned("numpy"));
    m.set("dill", qv::import_owned("dill"));
    m.bind_from("sklearn.base", "BaseEstimator");
    m.bind_from("sklearn.base", "is_classifier");
    m.bind_from("sklearn.base", "is_regressor");
    m.bind_from("sklearn.preprocessing", "LabelBinarizer");
    m.bind_from("sklearn.linear_model", "LogisticRegression");
    m.bind_from("sklearn.isotonic", "IsotonicRegression");
    py::object model_base = build_model_base(m);
    build_regressor(m, model_base);
    build_classifier(m, model_base);
}

}  // namespace quorvel::models::base
