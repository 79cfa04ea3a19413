// Boosted GLM trees: the booster base BaseGLMTreeBooster (fit driver,
// ensemble output, interpretation) and the public QvGLMTreeBoostRegressor
// (residual boosting) and QvGLMTreeBoostClassifier (Newton steps on the
// logit scale). Every round is a QvGLMTreeRegressor fitted on the training
// part; the validation part only feeds early stopping.
#include "prelude.hpp"
#include "quorvel/models/glmtree/estimator_steps.hpp"
#include "quorvel/models/glmtree/interpretation.hpp"
#include "quorvel/models/labels.hpp"
#include "runtime/imports.hpp"

#include <chrono>
#include <cstdio>
#include <limits>
#include <string>

namespace quorvel::models::glmtree::glmtreeboost {

// Trains an additive ensemble of GLM trees and sums their scaled predictions for output. The
// shared fit validates the data, drops the state of an earlier fit, lays out the learning rates
// and the row split on the instance, then calls the subclass's _fit. That loop reads tr_idx_,
// val_idx_ and learning_rates_ and appends accepted rounds to estimators_. Prediction pairs
// estimators_ with learning_rates_ by position, so the two must keep the same order. The regressor
// returns the sum itself, while the classifier treats it as a logit and turns it into two
// probabilities.
constexpr qv::ThisModule self_module{"quorvel.models.glmtree.glmtreeboost"};

namespace {

using qv::item;
using qv::truthy;

constexpr double kInf = std::numeric_limits<double>::infinity();

using qv::np;

// Printing goes through Python's own print, so the text follows any redirection of sys.stdout. The
// flag is read at each call.
void say(py::handle self, const std::string& line) {
    if (truthy(self.attr("verbose"))) qv::import("builtins").attr("print")(py::str(line));
}

std::string iteration_line(long long indice, double loss) {
    char text[96];
    // The round is shown counting from 1: index 0 with loss 0.25 gives "Iteration 1 with
    // validation loss 0.25000". snprintf bounds the write, so a huge loss is cut off rather than
    // running past the buffer.
    std::snprintf(text, sizeof text, "Iteration %lld with validation loss %0.5f", indice + 1, loss);
    return text;
}

// Runs `body` with numpy's divide-by-zero and overflow warnings off.
template <class Body>
py::object quietly(Body&& body) {
    // C++ has no with statement, so the context manager is entered and left by hand. Only the
    // divide and overflow warnings are silenced; numpy's invalid-value warnings keep the caller's
    // setting.
    py::object scope = np().attr("errstate")("divide"_a = "ignore", "over"_a = "ignore");
    scope.attr("__enter__")();
    try {
        py::object out = body();
        scope.attr("__exit__")(py::none(), py::none(), py::none());
        return out;
    } catch (...) {
        // The caller's numpy error settings must come back on the failure path too, otherwise the
        // silenced warnings would stay silenced after the exception has left this function.
        scope.attr("__exit__")(py::none(), py::none(), py::none());
        throw;
    }
}

// Drives both constructors: each name here must be a parameter of the base __init__ and of the
// public ones, because the values are looked up by these names. The public classes handle name and
// simplified separately.
constexpr const char* kBoosterParameters[] = {
    "n_estimators", "learning_rate", "n_epoch_no_change", "max_depth",    "min_samples_leaf",
    "min_impurity_decrease", "split_custom", "n_screen_grid", "n_feature_search", "n_split_grid",
    "reg_lambda",   "clip_predict",  "verbose",           "val_ratio",    "random_state"};

// Each name must exist as an attribute of the booster and as a keyword of QvGLMTreeRegressor. The
// entry simplified is set only by init_public, so the base constructor alone does not give
// new_round all it needs.
constexpr const char* kRoundParameters[] = {"max_depth",        "min_samples_leaf", "min_impurity_decrease",
                                            "split_custom",     "n_screen_grid",    "n_feature_search",
                                            "n_split_grid",     "reg_lambda",       "clip_predict",
                                            "simplified",       "random_state"};

// Attributes that a new fit removes from the instance first. An attribute that depends on the
// fitted trees belongs in this list, or a refit could leave the old value beside the new ensemble.
const char* const kFittedState[] = {"estimators_", "learning_rates_", "tr_idx_", "val_idx_", "time_cost_",
                                    "is_fitted_", "quorvel_effects_", "quorvel_intercept_", "predict_effect"};

// One round's regressor, built from the booster's tree parameters.
py::object new_round(py::handle self) {
    py::dict kw;
    // Parameters are read afresh each round and copied by name. All rounds get the same
    // random_state, so they differ through the targets and weights they are fitted on, not through
    // the seed.
    for (const char* name : kRoundParameters) kw[name] = self.attr(name);
    return qv::call_kw(qv::import_from("quorvel.models.glmtree.glmtree", "QvGLMTreeRegressor"), kw);
}

// The early-stopping rule: returns true when the loop must end.
struct Stopping {
    // Starting at infinity makes any finite first loss an improvement.
    double best = kInf;
    long long count = 0;
    bool should_stop(py::handle self, double loss) {
        // The comparison is strict, so a loss equal to the best counts as no improvement. A NaN
        // loss also lands in the else branch, since comparisons with NaN are false, and so moves
        // the loop towards its end.
        if (best > loss) {
            best = loss;
            count = 0;
        } else {
            ++count;
        }
        // The count has to exceed the limit, not just reach it. With n_epoch_no_change = 5, a best
        // loss in round 3 and none better afterwards, round 8 brings the count to 5 and continues;
        // round 9 brings it to 6 and stops.
        return qv::greater(py::int_(count), self.attr("n_epoch_no_change"));
    }
};

py::object fit(qv::Args& a) {
    py::object self = a.self();
    const auto start = std::chrono::steady_clock::now();
    py::tuple validated = self.attr("_validate_fit_inputs")(a["X"], a["y"], a["sample_weight"]);
    // Clearing comes after validation, so inputs rejected there leave an earlier fit in place.
    // From here on is_fitted_ is gone until the last step, and a loop that throws does not leave
    // the old flag behind.
    py::dict own = qv::instance_dict(self);
    for (const char* name : kFittedState)
        if (own.contains(name)) PyDict_DelItemString(own.ptr(), name);
    self.attr("estimators_") = py::list();
    py::list first, rest;
    // The first round enters at full weight and only later ones are shrunk: n_estimators = 4 with
    // learning_rate = 0.1 gives [1, 0.1, 0.1, 0.1]. The list covers the planned rounds, so it is
    // longer than estimators_ after an early stop.
    first.append(py::int_(1));
    rest.append(self.attr("learning_rate"));
    py::object repeats = py::object(self.attr("n_estimators")) - py::int_(1);
    self.attr("learning_rates_") = first + rest * repeats;
    // Row positions are split rather than the data, so the same two index arrays can select from
    // X, y and the weights. With an integer random_state the split is repeatable.
    py::tuple parts = qv::module_attr(self_module, "train_test_split")(np().attr("arange")(py::len(validated[0])),
                                                                       "test_size"_a = self.attr("val_ratio"),
                                                                       "random_state"_a = self.attr("random_state"));
    self.attr("tr_idx_") = parts[0];
    self.attr("val_idx_") = parts[1];
    // Supplied by the regressor and classifier classes; it expects estimators_, learning_rates_
    // and both index arrays to be set already.
    self.attr("_fit")(validated[0], validated[1], validated[2]);
    self.attr("time_cost_") =
        py::float_(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    self.attr("is_fitted_") = py::bool_(true);
    return self;
}

py::object get_raw_output(qv::Args& a) {
    py::object self = a.self(), x = a["x"];
    py::object out = np().attr("zeros")(py::len(x));
    py::list rates = py::list(self.attr("learning_rates_"));
    std::size_t i = 0;
    // Walks the kept trees, not the rates, so surplus rates after an early stop are ignored. With
    // rates [1, 0.1] and tree predictions 8 and 1.5 a row gets 8.15. An ensemble without trees
    // gives zeros.
    for (auto tree : self.attr("estimators_")) out = out + py::object(rates[i++]) * tree.attr("predict")(x);
    return out;
}

constexpr interpretation::Reader kReader{"quorvel.testsuite.interpret.fanova.tree_linear.extractor.glmtreeboost",
                                        "InterpretBGLMTree"};

void build_base(qv::Module& m) {
    auto cls = m.cls("BaseGLMTreeBooster", py::make_tuple(qv::module_attr(self_module, "BaseEstimator")),
                     "Shared base of the boosted GLM trees: parameters, the fit driver (validation, learning-rate\n"
                     "factors, one shuffled training / validation split), the ensemble output and interpretation.");
    cls.method("__init__",
               "self, n_estimators=100, learning_rate=1.0, n_epoch_no_change=5, max_depth=1, min_samples_leaf=50, "
               "min_impurity_decrease=0, split_custom=None, n_screen_grid=1, n_feature_search=5, n_split_grid=20, "
               "reg_lambda=None, clip_predict=True, verbose=True, val_ratio=0.2, random_state=0",
               [](qv::Args& a) {
                   for (const char* name : kBoosterParameters) a.self().attr(name) = a[name];
               });
    cls.method("fit", "self, X, y, sample_weight=None", fit,
               "Validates the inputs, splits the rows once and runs the boosting loop. Returns self.");
    cls.method("get_raw_output", "self, x", get_raw_output,
               "The sum of learning_rates_[i] x estimators_[i].predict(x) (no intercept).");
    interpretation::add_hooks(cls, kReader, {{"is_boost", true}},
                              "Decomposes the ensemble into functional-ANOVA effects on X.");
    cls.build(m);
}

// ---- the boosting loops ----

// Early stopping averages the validation loss with the validation rows'
// weights, which is undefined when they all weigh 0.
void require_weighted_validation(py::handle self, py::handle w_val) {
    // np.average divides by the sum of the weights, so a zero sum has to be caught before the
    // first round's loss is computed.
    if (py::float_(np().attr("sum")(w_val)).cast<double>() > 0) return;
    qv::raise(PyExc_ValueError,
              "the validation rows (val_ratio=" + py::str(self.attr("val_ratio")).cast<std::string>() +
                  ") all have sample_weight 0, so early stopping has no loss to follow; give more rows a positive "
                  "weight, or change val_ratio or random_state");
}

// A binary classifier learns nothing from one class: the rows with a
// positive weight must hold both labels. (The validated weights sum to the
// number of rows, so some row always has a positive weight.)
void require_weighted_classes(py::handle y, py::handle weights) {
    // Rows of weight 0 are left out before the labels are counted, so a class present only in such
    // rows does not count.
    py::object labels = np().attr("unique")(item(y, qv::rich_compare(weights, py::int_(0), Py_GT)));
    if (py::len(labels) >= 2) return;
    qv::raise(PyExc_ValueError,
              "the rows with a positive sample_weight hold only one class (" +
                  py::str(labels[py::int_(0)]).cast<std::string>() +
                  "); a binary classifier needs both classes weighted: give rows of the other class a positive weight");
}

void residual_boosting(qv::Args& a) {
    py::object self = a.self(), X = a["X"], y = a["y"], weights = a["sample_weight"];
    py::object tr = self.attr("tr_idx_"), val = self.attr("val_idx_");
    py::list rates = py::list(self.attr("learning_rates_"));
    // This is the same Python list as the attribute, so appending to it below updates estimators_
    // directly.
    py::list kept = self.attr("estimators_");
    // One training array for every round: each round's x_ is this array.
    py::object x_train = item(X, tr), w_train = item(weights, tr), w_val = item(weights, val);
    require_weighted_validation(self, w_val);
    // The validation rows of z already hold target minus ensemble, so measuring them against zeros
    // gives the loss of the residuals.
    py::object zeros = np().attr("zeros")(py::len(val));
    // np.array makes a float64 copy, which keeps y untouched and lets integer targets carry
    // fractional residuals.
    py::object z = np().attr("array")(y, "dtype"_a = "float64");
    Stopping stopping;
    say(self, "#### QvGLMTreeBoost Training ####");
    const long long rounds = self.attr("n_estimators").cast<long long>();
    for (long long indice = 0; indice < rounds; ++indice) {
        py::object round = new_round(self);
        round.attr("fit")(x_train, item(z, tr), w_train);
        // Residuals are updated for all rows, although only the training rows were fitted; the
        // validation loss below depends on that. A target of 10 with a first prediction of 8 at
        // rate 1 leaves 2, and a second prediction of 1.5 at rate 0.1 leaves 1.85.
        z = z - py::object(rates[static_cast<std::size_t>(indice)]) * round.attr("predict")(X);
        const double loss = py::float_(round.attr("_get_loss")(item(z, val), zeros, w_val)).cast<double>();
        say(self, iteration_line(indice, loss));
        // Tested before the append, so the round that triggers the stop is not kept. Earlier
        // rounds that brought no improvement stay in the ensemble.
        if (stopping.should_stop(self, loss)) {
            say(self, "Training is terminated as validation loss stops decreasing.");
            return;
        }
        kept.append(round);
    }
    say(self, "Training is terminated as max_epoch is reached.");
}

py::object sigmoid_of_clipped(py::handle raw) {
    // Clipping the logit at 8 keeps the probability between about 0.000335 and 0.999665, so p(1 -
    // p) and the reciprocals taken in logit_boosting do not reach zero or infinity for finite
    // scores.
    py::object c = np().attr("clip")(np().attr("ravel")(raw), -8.0, 8.0);
    return py::float_(1.0) / (py::float_(1.0) + np().attr("exp")(-c));
}

void logit_boosting(qv::Args& a) {
    py::object self = a.self(), X = a["X"], y = a["y"], weights = a["sample_weight"];
    py::object tr = self.attr("tr_idx_"), val = self.attr("val_idx_");
    py::list rates = py::list(self.attr("learning_rates_"));
    py::list kept = self.attr("estimators_");
    py::object x_train = item(X, tr), x_val = item(X, val), y_train = item(y, tr);
    py::object y_val = np().attr("ravel")(item(y, val)), w_train = item(weights, tr), w_val = item(weights, val);
    require_weighted_classes(y, weights);
    require_weighted_validation(self, w_val);
    // This is the Newton response (y - p) / (p(1 - p)) at the starting score 0, where p = 0.5:
    // label 1 gives 0.5 / 0.25 = 2 and label 0 gives -2. It relies on labels coded 0 and 1.
    py::object z = py::float_(4.0) * np().attr("asarray")(y, "dtype"_a = "float64") - py::float_(2.0);
    // A copy, because the training entries are overwritten each round and the caller's weights
    // must survive for the next Newton step. The first round can use them as they are: p(1 - p) is
    // 0.25 for every row and changes no proportions.
    py::object adaptive = np().attr("array")(weights, "dtype"_a = "float64");
    // Running logits of the two parts. The scalars broadcast to arrays in the first round, and
    // adding one tree at a time avoids predicting again with all earlier trees.
    py::object pred_train = py::float_(0.0), pred_val = py::float_(0.0);
    const double floor = 2 * std::numeric_limits<double>::epsilon();
    Stopping stopping;
    const long long rounds = self.attr("n_estimators").cast<long long>();
    for (long long indice = 0; indice < rounds; ++indice) {
        py::object rate = rates[static_cast<std::size_t>(indice)];
        py::object round = new_round(self);
        round.attr("fit")(x_train, item(z, tr), item(adaptive, tr));
        pred_train = pred_train + rate * round.attr("predict")(x_train);
        py::object proba_train = sigmoid_of_clipped(pred_train);
        pred_val = pred_val + rate * round.attr("predict")(x_val);
        py::object proba_val = sigmoid_of_clipped(pred_val);
        const double loss = py::float_(self.attr("_get_loss")(y_val, proba_val, w_val)).cast<double>();
        say(self, iteration_line(indice, loss));
        // The check sits before the append and the target update, so the stopping round is dropped
        // and no further working response is built.
        if (stopping.should_stop(self, loss)) {
            say(self, "Early stop as validation loss does not decrease for certain iterations.");
            return;
        }
        kept.append(round);
        // Newton weights p(1 - p) times the caller's weights, normalised and floored.
        py::object w = proba_train * (py::float_(1.0) - proba_train) * w_train;
        // Scales the training weights to sum to 1. Two rows with caller weight 1 and p = 0.5 and
        // 0.9 start from 0.25 and 0.09 and become about 0.735 and 0.265.
        w = w / np().attr("sum")(w);
        // The floor lifts tiny or zero products to a small positive weight. Only training
        // positions are written; the validation loss uses w_val, which still holds the caller's
        // weights.
        adaptive[tr] = np().attr("maximum")(w, floor);
        py::object response = quietly([&] {
            // Short form of (y - p) / (p(1 - p)) for 0/1 labels: at p = 0.8 a positive row gets 1
            // / 0.8 = 1.25 and a negative one -1 / 0.2 = -5. np.where receives both branches
            // computed for all rows, whichever one is picked.
            return np().attr("where")(qv::rich_compare(y_train, py::int_(0), Py_NE),
                                      py::float_(1.0) / proba_train,
                                      py::float_(-1.0) / (py::float_(1.0) - proba_train));
        });
        // Bounds the target of badly predicted rows: a positive row at p = 0.01 would ask for 100
        // and gets 8. Validation entries of z keep their starting values, as no round reads them.
        z[tr] = np().attr("clip")(response, -8.0, 8.0);
    }
}

py::object regression_loss(qv::Args& a) {
    py::object error = a["label"] - a["pred"];
    // With sample_weight left at None np.average takes the plain mean. Errors 1 and 3 with weights
    // 3 and 1 give (3 + 9) / 4 = 3.
    return np().attr("average")(error * error, "axis"_a = 0, "weights"_a = a["sample_weight"]);
}

py::object classification_loss(qv::Args& a) {
    return quietly([&] {
        py::object label = np().attr("asarray")(a["label"]);
        // Keeps both logarithms finite: a row predicted with p = 0 but labelled 1 costs about 16.1
        // instead of infinity.
        py::object pred = np().attr("clip")(a["pred"], 1e-07, 1 - 1e-07);
        py::object one = py::float_(1.0);
        py::object terms = label * np().attr("log")(pred) + (one - label) * np().attr("log")(one - pred);
        return -np().attr("average")(terms, "axis"_a = 0, "weights"_a = a["sample_weight"]);
    });
}


void init_public(qv::Args& a) {
    py::object self = a.self();
    self.attr("name") = a["name"];
    py::dict kw;
    for (const char* name : kBoosterParameters) kw[name] = a[name];
    // Called on the class by name with every booster parameter passed, so the base's own defaults,
    // such as verbose=True or reg_lambda=None, do not apply to the public estimators.
    qv::module_attr(self_module, "BaseGLMTreeBooster").attr("__init__")(self, **kw);
    self.attr("simplified") = a["simplified"];
}

constexpr const char* kRegressorDoc = R"(Boosted GLM tree regressor: GLM-tree regressors fitted round by round on the
residuals of the training part, early stopping on the validation part's
weighted mean squared residual.

Parameters
----------
name=None, n_estimators=100, max_depth=1, learning_rate=1.0,
n_epoch_no_change=5, min_samples_leaf=50, min_impurity_decrease=0,
split_custom=None, n_screen_grid=1, n_feature_search=5, n_split_grid=20,
reg_lambda=0.1, clip_predict=False, simplified=True, verbose=False,
val_ratio=0.2, random_state=0
)";

constexpr const char* kClassifierDoc = R"(Boosted GLM tree classifier (binary): GLM-tree regressors fitted round by
round to the Newton working response on the logit scale, weighted by
p(1 - p) times the caller's weights; early stopping on the validation
part's weighted cross-entropy.

Parameters
----------
name=None, n_estimators=100, learning_rate=1.0, n_epoch_no_change=5,
max_depth=1, min_samples_leaf=50, min_impurity_decrease=0,
split_custom=None, n_screen_grid=1, n_feature_search=5, n_split_grid=20,
reg_lambda=0.1, clip_predict=False, simplified=True, verbose=False,
val_ratio=0.2, random_state=0
)";

void build_regressor(qv::Module& m) {
    // The order of the bases matters: Python looks in the booster before the model base, so the
    // booster's fit is the one used if both define it. The same order holds for the classifier.
    auto cls = m.cls("QvGLMTreeBoostRegressor",
                     py::make_tuple(qv::module_attr(self_module, "RegressorMixin"),
                                    qv::module_attr(self_module, "BaseGLMTreeBooster"),
                                    qv::module_attr(self_module, "ModelBaseRegressor")),
                     kRegressorDoc);
    cls.method("__init__",
               "self, name=None, n_estimators=100, max_depth=1, learning_rate=1.0, n_epoch_no_change=5, "
               "min_samples_leaf=50, min_impurity_decrease=0, split_custom=None, n_screen_grid=1, n_feature_search=5, "
               "n_split_grid=20, reg_lambda=0.1, clip_predict=False, simplified=True, verbose=False, val_ratio=0.2, "
               "random_state=0",
               init_public);
    cls.staticmethod("_get_loss", "label, pred, sample_weight=None", regression_loss, "Weighted mean squared error.");
    cls.method("_fit", "self, X, y, sample_weight", residual_boosting, "The residual boosting loop.");
    cls.method(
        "_predict", "self, X",
        [](qv::Args& a) { return estimator_steps::raw_of_checked(self_module, a.self(), a["X"]); }, "The raw output.");
    cls.build(m);
}

void build_classifier(qv::Module& m) {
    auto cls = m.cls("QvGLMTreeBoostClassifier",
                     py::make_tuple(qv::module_attr(self_module, "ClassifierMixin"),
                                    qv::module_attr(self_module, "BaseGLMTreeBooster"),
                                    qv::module_attr(self_module, "ModelBaseClassifier")),
                     kClassifierDoc);
    cls.method("__init__",
               "self, name=None, n_estimators=100, learning_rate=1.0, n_epoch_no_change=5, max_depth=1, "
               "min_samples_leaf=50, min_impurity_decrease=0, split_custom=None, n_screen_grid=1, n_feature_search=5, "
               "n_split_grid=20, reg_lambda=0.1, clip_predict=False, simplified=True, verbose=False, val_ratio=0.2, "
               "random_state=0",
               init_public);
    cls.method("__sklearn_tags__", "self", [](qv::Args& a) { return labels::binary_tags(a); },
               labels::kBinaryTagsDoc);
    cls.staticmethod("_get_loss", "label, pred, sample_weight=None", classification_loss,
                     "Weighted binary cross-entropy of the clipped class-1 probability.");
    cls.method("_fit", "self, X, y, sample_weight", logit_boosting, "The logit boosting loop.");
    cls.method(
        "_decision_function", "self, X",
        [](qv::Args& a) { return estimator_steps::raw_of_checked(self_module, a.self(), a["X"]); },
        "The raw class-1 score (logit scale).");
    cls.method(
        "_predict_proba", "self, X",
        [](qv::Args& a) {
            py::object z = a.self().attr("_decision_function")(a["X"]);
            // Softmax over (-z/2, z/2) equals the logistic function of z, because the two halves
            // differ by exactly z: z = 2 gives about 0.119 and 0.881. Column 1 is the class-1
            // probability. Unlike in training, the score is not clipped here.
            py::object scores = np().attr("stack")(py::make_tuple(-z, z), "axis"_a = 1) / py::float_(2.0);
            // softmax may overwrite its input here, which is fine because scores is a fresh array
            // that nothing else uses.
            return qv::module_attr(self_module, "softmax")(scores, "copy"_a = false);
        },
        "Class probabilities: the logistic function of the raw score and its complement.");
    cls.build(m);
}

}  // namespace

QV_MODULE(self_module.name) {
    // The names are bound before any class is built, since the builders fetch their base classes
    // from this module by name. The fit driver also takes train_test_split from here at call time.
    m.bind_from("sklearn.base", "BaseEstimator");
    m.bind_from("sklearn.base", "RegressorMixin");
    m.bind_from("sklearn.base", "ClassifierMixin");
    m.bind_from("sklearn.model_selection", "train_test_split");
    m.bind_from("sklearn.utils", "check_array");
    m.bind_from("sklearn.utils.validation", "check_is_fitted");
    m.bind_from("sklearn.utils.extmath", "softmax");
    m.bind_from("quorvel.models.base", "ModelBaseRegressor");
    m.bind_from("quorvel.models.base", "ModelBaseClassifier");
    // Has to come first: the two public classes look up BaseGLMTreeBooster in the module as one of
    // their bases.
    build_base(m);
    build_regressor(m);
    build_classifier(m);
}

}  // namespace quorvel::models::glmtree::glmtreeboost
