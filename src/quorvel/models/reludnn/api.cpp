// QvReLUDNNRegressor and QvReLUDNNClassifier: the ReLU network engine bound
// to a per-row loss for its task (squared error; cross-entropy on the logit
// of the second class), with the prediction hooks the model bases call.
#include "prelude.hpp"
#include "quorvel/models/labels.hpp"
#include "quorvel/models/network_api.hpp"
#include "runtime/imports.hpp"

namespace quorvel::models::reludnn::api {

// Turns the ReLU network engine into a regressor and a two-class classifier in the scikit-learn
// manner. Both share one constructor routine, to which they give a different torch loss.
// Predictions run from checked X through the engine's get_raw_output to a flat host array; the
// classifier reads that array as logits and derives its probabilities from it. The module binds
// the engine and the base classes before it builds the estimators, because their bases are looked
// up in this module's own namespace.
constexpr qv::ThisModule self_module{"quorvel.models.reludnn.api"};

namespace {


const char* const kParams =
    "self, name: str = None, hidden_layer_sizes=(40, 40), max_epochs: int = 1000, learning_rate: float = 0.001, "
    "batch_size: int = 500, l1_reg: float = 1e-05, val_ratio: float = 0.2, n_epoch_no_change: int = 20, "
    "device: str = None, n_jobs: int = 10, verbose: bool = False, random_state: int = 0";

// Passed on under the same names. A new engine parameter must be added here as well as to kParams,
// or the caller's value does not reach the engine.
const char* const kEngineParams[] = {"hidden_layer_sizes", "max_epochs", "learning_rate", "batch_size",
                                     "l1_reg",             "val_ratio",  "n_epoch_no_change", "verbose",
                                     "device",             "n_jobs",     "random_state"};

const char* const kParamsDoc =
    "Parameters\n"
    "----------\n"
    "name : str, default=None\n"
    "    The model name; None reads as the class name.\n"
    "hidden_layer_sizes : tuple of int, default=(40, 40)\n"
    "max_epochs : int, default=1000\n"
    "learning_rate : float, default=0.001\n"
    "batch_size : int, default=500\n"
    "l1_reg : float, default=1e-05\n"
    "val_ratio : float, default=0.2\n"
    "n_epoch_no_change : int, default=20\n"
    "device : str, default=None\n"
    "    None picks \"mps\", \"cuda\" or \"cpu\", the first available.\n"
    "n_jobs : int, default=10\n"
    "    Stored only.\n"
    "verbose : bool, default=False\n"
    "random_state : int, default=0";

// The twelve constructor parameters: the name through the model base's
// property, the rest to the engine with a new per-row loss.
void init_estimator(qv::Args& a, const char* loss) {
    py::object self = a.self();
    self.attr("name") = a["name"];
    py::dict kw;
    kw["hidden_layer_sizes"] = a["hidden_layer_sizes"];
    // The engine multiplies the loss by the row weights before it averages, so the loss must stay
    // per row. Losses 1 and 3 with weights 1 and 0 give (1 + 0) / 2 = 0.5; a loss already averaged
    // to 2 would give 1.
    kw["loss_fn"] = qv::import("torch").attr("nn").attr(loss)("reduction"_a = "none");
    for (const char* name : kEngineParams) kw[name] = a[name];
    qv::module_attr(self_module, "ReLUDNN").attr("__init__")(self, **kw);
}

// The raw output of checked X, flat, as a float32 host array.
py::object flat_output(py::handle self, py::handle X) {
    py::object checked = qv::module_attr(self_module, "check_array")(X);
    // The engine returns an (n, 1) tensor on its device; NumPy needs it detached and on the host,
    // and ravel makes it (n,).
    return self.attr("get_raw_output")(checked).attr("detach")().attr("cpu")().attr("numpy")().attr("ravel")();
}

py::object decision_function(py::handle self, py::handle X) {
    py::object checked = qv::module_attr(self_module, "check_array")(X);
    // Comes before the network is read, so an unfitted model gets scikit-learn's own error and not
    // a missing net_ attribute.
    qv::module_attr(self_module, "check_is_fitted")(self);
    return flat_output(self, checked);
}

py::object probabilities(py::handle self, py::handle X) {
    // Goes through the instance, so a subclass that overrides _decision_function changes the
    // probabilities too. A logit of 0 gives (0.5, 0.5).
    return labels::two_class_probabilities(self.attr("_decision_function")(X));
}

void build_regressor(qv::Module& m) {
    std::string doc = std::string("A ReLU network regressor (squared-error loss).\n\n") + kParamsDoc;
    auto cls = m.cls("QvReLUDNNRegressor", network_api::estimator_bases(self_module, "ReLUDNN", false), doc.c_str());
    cls.method("__init__", kParams, [](qv::Args& a) { init_estimator(a, "MSELoss"); });
    cls.method(
        "_predict", "self, X", [](qv::Args& a) { return flat_output(a.self(), a["X"]); },
        "The network output per row, a flat float32 array.");
    cls.build(m);
}

void build_classifier(qv::Module& m) {
    std::string doc = std::string(
                          "A ReLU network classifier of two classes: the network's output is the logit of the "
                          "second class of classes_ (cross-entropy on logits).\n\n") +
                      kParamsDoc;
    // The engine stands before the model base in the bases, so a method that both define is taken
    // from the engine.
    auto cls = m.cls("QvReLUDNNClassifier", network_api::estimator_bases(self_module, "ReLUDNN", true), doc.c_str());
    cls.method("__init__", kParams, [](qv::Args& a) { init_estimator(a, "BCEWithLogitsLoss"); });
    cls.method("__sklearn_tags__", "self", [](qv::Args& a) { return labels::binary_tags(a); },
               labels::kBinaryTagsDoc);
    cls.method(
        "_decision_function", "self, X", [](qv::Args& a) { return decision_function(a.self(), a["X"]); },
        "The logit of the second class per row, a flat float32 array; refuses an unfitted model.");
    cls.method(
        "_predict_proba", "self, X", [](qv::Args& a) { return probabilities(a.self(), a["X"]); },
        "The (n, 2) float32 class probabilities (1 - logistic(z), logistic(z)) of the logits z.");
    cls.build(m);
}

}  // namespace

QV_MODULE(self_module.name) {
    network_api::bind_estimator_names(m, "quorvel.models.reludnn.base", "ReLUDNN");
    build_regressor(m);
    build_classifier(m);
}

}  // namespace quorvel::models::reludnn::api
