// quorvel.models.fusekernel._impl.interpret: the fuse-level readings of a
// FuseKernelModel fitted on the general N-channel road: the spectral
// channel's ARD readings, the functional ANOVA of the whole fused predictor
// (through _FusedAdapter) and the exact split of the base prediction over
// the kernel channels.
#include "prelude.hpp"

#include "_skm/torch_steps.hpp"

#include <string>

namespace quorvel::models::fusekernel::_impl::interpret {

namespace {

using skm_steps::NoGrad;
using skm_steps::np;
using skm_steps::torch;

// Reads a fitted general-road model from two sides. Three functions look up its spectral channel
// and hand SpectralInterpreter either that channel's fitted machine or an adapter that predicts
// with the whole model; a fourth solves the support system itself and splits the prediction
// channel by channel. Each of them passes the _require_general check before it reads a channel,
// directly or through _spectral_msskm, and reaches these helpers through the module's attributes
// at call time.
constexpr qv::ThisModule self_module{"quorvel.models.fusekernel._impl.interpret"};
constexpr const char* kSpectralInterpret = "quorvel.models.fusekernel._impl._skm.interpret";

constexpr const char* kNotGeneral =
    "fuse-level interpretability targets the general N-channel path (use_spectral / tree_depths / nlml / gcv / "
    "sure). The classic two-channel model exposes report() and explain() instead.";
constexpr const char* kNoSpectral = "no spectral channel: ARD importance and fANOVA need use_spectral=True";
constexpr const char* kRegressionOnly =
    "channel_contributions currently supports regression; for classification use feature_importance / fanova / "
    "interpret_*";

py::handle builtins() { return qv::import("builtins"); }
py::object as_f64(py::handle x) { return qv::np().attr("asarray")(x, "dtype"_a = qv::np().attr("float64")); }
// A missing attribute counts as false, so a model that was never fitted, or whose state a failed
// refit dropped, gets the NotImplementedError of require_general and not an AttributeError.
bool flag(py::handle obj, const char* name) { return qv::truthy(builtins().attr("getattr")(obj, name, false)); }

void require_general(py::handle model) {
    if (!flag(model, "_general")) qv::raise(PyExc_NotImplementedError, kNotGeneral);
}

py::object spectral_msskm(py::handle model) {
    self_module().attr("_require_general")(model);
    // The search goes by name and stops at the first match; a channel without a name attribute is
    // passed over. The check above has to come first, because channels_ belongs to the general
    // road.
    for (py::handle channel : model.attr("channels_"))
        if (qv::equals(builtins().attr("getattr")(channel, "name", py::none()), "spectral"))
            return channel.attr("sk").attr("m");
    qv::raise(PyExc_ValueError, kNoSpectral);
}

py::object interpreter_class() { return qv::import_from(kSpectralInterpret, "SpectralInterpreter"); }

py::object spectral_interpreter(qv::Args& a) {
    // The class is imported before the model is looked at, so a failing import shows up ahead of
    // any complaint about the model.
    py::object cls = interpreter_class();
    py::object m = self_module().attr("_spectral_msskm")(a["model"]);
    return cls(m, "feature_names"_a = a["feature_names"]);
}

py::tuple feature_importance(qv::Args& a) {
    py::object cls = interpreter_class();
    py::object m = self_module().attr("_spectral_msskm")(a["model"]);
    py::object interp = cls(m, "feature_names"_a = a["feature_names"]);
    // The names are read back from the interpreter and not from the argument, so a caller who
    // passed None still gets the names that go with the importances.
    return py::make_tuple(interp.attr("feature_names"), interp.attr("feature_importance")("normalize"_a = a["normalize"]));
}

py::object fanova(qv::Args& a) {
    py::object cls = interpreter_class();
    py::object model = a["model"];
    py::object m = self_module().attr("_spectral_msskm")(model);
    // The adapter joins two sources in one object: smix_ comes from the spectral channel alone,
    // while predictions come from the fused model with its other channels included.
    py::object adapter = self_module().attr("_FusedAdapter")(model, m.attr("smix_"));
    py::dict kw = a["kw"];
    return cls(adapter, "feature_names"_a = a["feature_names"]).attr("fanova")(a["X_ref"], **kw);
}

// ---------------------------------------------------------------- adapter

void adapter_init(qv::Args& a) {
    py::object self = a.self();
    py::object model = a["model"];
    self.attr("_model") = model;
    self.attr("smix_") = a["smix"];
    self.attr("is_clf_") = py::bool_(flag(model, "is_clf_"));
    self.attr("feature_names_in_") = builtins().attr("getattr")(model, "feature_names_in_", py::none());
    // The model takes unscaled rows and standardises them itself where a channel needs it, so no
    // scaler is presented here.
    self.attr("scaler_") = py::none();
}

py::object adapter_predict(qv::Args& a) { return a.self().attr("_model").attr("predict")(as_f64(a["X"])); }
py::object adapter_predict_proba(qv::Args& a) {
    return a.self().attr("_model").attr("predict_proba")(as_f64(a["X"]));
}

// ---------------------------------------------------------------- channel split

py::object host(py::handle tensor) { return tensor.attr("detach")().attr("cpu")().attr("numpy")(); }

// The split works because the fused kernel is a weighted sum: K alpha = sum_c w_c K_c alpha, so a
// single alpha serves each channel. With weights 0.75 and 0.25 and K_c alpha of 0.4 and 0.8 for a
// row, the terms are 0.3 and 0.2 and the standardised prediction is 0.5.
py::tuple channel_contributions(qv::Args& a) {
    py::object model = a["model"];
    self_module().attr("_require_general")(model);
    if (flag(model, "is_clf_")) qv::raise(PyExc_NotImplementedError, kRegressionOnly);
    // This is the 1e-6 that the model's own support solve adds; with another value the terms would
    // no longer add up to the base prediction.
    py::object ridge = py::object(model.attr("lam_")) + py::float_(1e-06);
    py::object A = py::object(model.attr("K_ss_")) + ridge * model.attr("I_ss");
    py::object alpha = torch().attr("linalg").attr("solve")(A, model.attr("y_s"));
    py::object ys = model.attr("ys");
    // The solve runs on standardised targets. The scale brings each term back to target units, and
    // the mean is returned apart because it belongs to no single channel.
    py::object scale = qv::as_float(qv::item(ys.attr("scale_"), py::int_(0)));
    py::object X = as_f64(a["X"]);
    py::object support = model.attr("Xs_raw");
    py::dict contribs;
    {
        NoGrad no_grad;
        // The pairing is by position, so gen_w_ must keep the order of channels_; zip would stop
        // silently at the shorter of the two.
        py::object zipped = builtins().attr("zip")(model.attr("channels_"), model.attr("gen_w_"));
        for (py::handle pair : zipped) {
            py::object channel = qv::item(pair, py::int_(0));
            py::object w = qv::as_float(qv::item(pair, py::int_(1)));
            // One block of X rows by support rows is alive per pass; the term kept from it is a
            // host array with one value per row.
            py::object K_c = channel.attr("block")(X, support);
            py::object term = host((w * skm_steps::matmul(K_c, alpha)).attr("reshape")(-1)) * scale;
            py::object name = channel.attr("name");
            // Channels sharing a name (a repeated tree depth) add up under it,
            // so the entries plus the intercept still give the base prediction.
            contribs[name] = qv::contains(contribs, name) ? py::object(py::object(contribs[name]) + term) : term;
        }
    }
    return py::make_tuple(contribs, qv::as_float(qv::item(ys.attr("mean_"), py::int_(0))));
}

constexpr const char* kAdapterDoc =
    "A fitted FuseKernelModel presented to SpectralInterpreter: the spectral channel's front end as\n"
    "smix_, the model's own is_clf_, predict and predict_proba of the fused model on float64 rows,\n"
    "no scaler_. Lives for one fanova call.";

constexpr const char* kContributionsDoc =
    "(contribs, intercept): per channel (in channel order, under its name) its additive term of the\n"
    "base kernel-ridge prediction in target units, float32 arrays of one value per row of X, and\n"
    "the target mean. The terms plus the intercept give predict(X) without the residual correction.\n"
    "One dense support solve per call; each channel's block spans all rows of X. Channels that share\n"
    "a name are summed under it. Regression only.";

}  // namespace

QV_MODULE(self_module.name) {
    m.doc("Fuse-level readings of a general-road FuseKernelModel: ARD importance and functional ANOVA\n"
          "through its spectral channel, and the split of its prediction over the kernel channels.");
    // The functions above look up this name and the next one on the module when they run, so a
    // rename here would fail at the first call and not at import.
    m.def("_require_general", "model", [](qv::Args& a) { require_general(a["model"]); },
          "Raises NotImplementedError unless the model was fitted on the general N-channel road.");
    m.def("_spectral_msskm", "model", [](qv::Args& a) { return spectral_msskm(a["model"]); },
          "The spectral channel's fitted MSSKM (ValueError without a spectral channel).");
    auto cls = m.cls("_FusedAdapter", py::tuple(), kAdapterDoc);
    cls.method("__init__", "self, model, smix", adapter_init);
    cls.method("predict", "self, X", adapter_predict, "The fused model's predict of X as float64 rows.");
    cls.method("predict_proba", "self, X", adapter_predict_proba,
               "The fused model's class probabilities of X as float64 rows.");
    cls.build(m);
    m.def("spectral_interpreter", "model, feature_names=None", spectral_interpreter,
          "SpectralInterpreter of the spectral channel's own kernel machine.");
    m.def("feature_importance", "model, feature_names=None, normalize=True", feature_importance,
          "(feature_names, ARD importance) of the spectral channel.");
    m.def("fanova", "model, X_ref, *, feature_names=None, **kw", fanova,
          "Functional ANOVA of the whole fused predictor, its interaction candidates ranked by the spectral\n"
          "channel's ARD importance; keywords go to SpectralInterpreter.fanova.");
    m.def("channel_contributions", "model, X", channel_contributions, kContributionsDoc);
}

}  // namespace quorvel::models::fusekernel::_impl::interpret
