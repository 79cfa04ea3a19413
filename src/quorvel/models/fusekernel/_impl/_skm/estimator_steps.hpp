// Steps the two spectral estimators (MSSKM and VariationalMSSKM) share:
// the device rule, the task rule of task "auto", the host conversions, the
// scope that keeps the caller's torch random stream across a fit, the
// split and scaling a fit starts from, the target encodings, the optimiser
// groups, the training run around the early stopping, and the score.
#pragma once

#include "torch_steps.hpp"
#include "runtime/imports.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

namespace quorvel::models::fusekernel::skm_estimator {

namespace py = pybind11;
using namespace quorvel::models::fusekernel::skm_steps;

inline std::string text(py::handle v) { return py::str(v).cast<std::string>(); }
inline std::string repr_text(py::handle v) { return py::repr(v).cast<std::string>(); }
inline long long as_int(py::handle v) { return py::int_(py::reinterpret_borrow<py::object>(v)).cast<long long>(); }
inline py::object builtins() { return qv::import_owned("builtins"); }
using qv::np;

// A constructor setting and the attribute it is stored under.
struct Setting {
    const char* arg;
    const char* stored;
};

// Each setting stored under its attribute, as passed.
template <std::size_t N>
void store_settings(py::handle self, qv::Args& a, const Setting (&settings)[N]) {
    for (const Setting& s : settings) self.attr(s.stored) = a[s.arg];
}

// Rows of a tensor's or array's first dimension.
inline long long rows_of(py::handle t) { return qv::item(t.attr("shape"), integer(0)).cast<long long>(); }

inline py::object float64_array(py::handle X) { return np().attr("asarray")(X, "dtype"_a = np().attr("float64")); }

// A tensor detached and moved to the host as a numpy array.
inline py::object host(py::handle t) { return t.attr("detach")().attr("cpu")().attr("numpy")(); }

// The given device when truthy; else "cuda" when torch reports it, else "cpu".
inline py::object resolve_device(py::handle device) {
    if (qv::truthy(device)) return torch().attr("device")(device);
    const bool cuda = qv::truthy(torch().attr("cuda").attr("is_available")());
    return torch().attr("device")(cuda ? "cuda" : "cpu");
}

// The device a fit and its tensors use (see resolve_device) and float64 as
// their dtype.
inline void place(py::handle self, py::handle device) {
    self.attr("dev") = resolve_device(device);
    self.attr("dt") = torch().attr("float64");
}

// print(*args) when the estimator's verbose is truthy.
inline void log_values(py::handle self, py::handle args) {
    if (!qv::truthy(self.attr("verbose"))) return;
    py::tuple values(py::reinterpret_borrow<py::object>(args));
    builtins().attr("print")(*values);
}

// Task "auto": integer, unsigned, object, byte, text and boolean targets
// classify, and so do targets with at most 20 distinct whole values; any
// other task text classifies only when it is "classification".
inline bool infer_classification(py::handle task, py::handle y) {
    if (!qv::equals(task, "auto")) return qv::equals(task, "classification");
    const std::string kind = text(y.attr("dtype").attr("kind"));
    if (kind.size() == 1 && std::string("iuOSUb").find(kind) != std::string::npos) return true;
    py::object uniq = np().attr("unique")(y);
    if (py::len(uniq) > 20) return false;
    // whole values: each close to its integer part, taken without a cast (a
    // missing or infinite value has none, and classifies nothing)
    if (!qv::truthy(np().attr("all")(np().attr("isfinite")(uniq)))) return false;
    return qv::truthy(np().attr("allclose")(uniq, np().attr("trunc")(uniq)));
}

// The population spread of a regression target; a constant target keeps
// unit spread, so the model predicts the constant instead of NaN.
inline double target_spread(py::handle y) {
    const double spread = qv::as_float(y.attr("std")()).cast<double>();
    return spread == 0.0 ? 1.0 : spread;
}

// 1 - ss_res / ss_tot, divided in C++ so a constant y gives -inf (or NaN)
// without a numpy warning.
inline py::object r2_score(py::handle y, py::handle p) {
    py::object yf = float64_array(y);
    py::object diff = yf - p;
    py::object dev = yf - np().attr("mean")(yf);
    const double ss_res = qv::as_float(np().attr("sum")(diff * diff)).cast<double>();
    const double ss_tot = qv::as_float(np().attr("sum")(dev * dev)).cast<double>();
    return py::float_(1.0 - ss_res / ss_tot);
}

// Accuracy of a classifier; R^2 of a regressor.
inline py::object accuracy_or_r2(qv::Args& a) {
    py::object self = a.self();
    py::object y = np().attr("asarray")(a["y"]);
    py::object p = self.attr("predict")(a["X"]);
    if (qv::truthy(self.attr("is_clf_"))) return py::float_(to_double(np().attr("mean")(qv::rich_compare(p, y, Py_EQ))));
    return r2_score(y, p);
}

// The classes a classifier knows: those of the training and validation
// labels, sorted, kept as classes_.
inline py::object fit_classes(py::handle self, py::handle y, py::handle y_val) {
    py::object classes = np().attr("unique")(np().attr("concatenate")(py::make_tuple(y, y_val)));
    self.attr("classes_") = classes;
    return classes;
}

// A classifier's outputs are not rescaled: mean 0, spread 1.
inline void keep_unit_scale(py::handle self) {
    self.attr("y_mean_") = num(0.0);
    self.attr("y_std_") = num(1.0);
}

// A regression target as float64, centred on its mean and divided by its
// spread (target_spread), both kept (y_mean_, y_std_) to map predictions back.
inline py::object standardized_target(py::handle self, py::handle y) {
    py::object yf = y.attr("astype")(np().attr("float64"));
    const double mean = to_double(yf.attr("mean")());
    const double spread = target_spread(yf);
    self.attr("y_mean_") = num(mean);
    self.attr("y_std_") = num(spread);
    return (yf - num(mean)) / num(spread);
}

// One parameter group of a torch optimiser: its own learning rate when `lr`
// is not None (else the optimiser's), and its weight decay.
inline py::dict param_group(py::object params, py::object lr, double weight_decay) {
    py::dict g;
    g["params"] = std::move(params);
    if (!lr.is_none()) g["lr"] = std::move(lr);
    g["weight_decay"] = num(weight_decay);
    return g;
}

// Saves torch's global generator state(s) and puts them back when the
// scope ends, on every path: the seeded draws of a fit leave the caller's
// stream as it was.
class TorchStreamScope {
public:
    explicit TorchStreamScope(py::handle dev) : cuda_(qv::equals(dev.attr("type"), "cuda")) {
        cpu_state_ = torch().attr("get_rng_state")();
        if (cuda_) cuda_states_ = torch().attr("cuda").attr("get_rng_state_all")();
    }
    ~TorchStreamScope() {
        try {
            torch().attr("set_rng_state")(cpu_state_);
            if (cuda_) torch().attr("cuda").attr("set_rng_state_all")(cuda_states_);
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable("restoring torch's generator state after a spectral estimator's fit");
        }
    }
    TorchStreamScope(const TorchStreamScope&) = delete;
    TorchStreamScope& operator=(const TorchStreamScope&) = delete;

private:
    bool cuda_;
    py::object cpu_state_, cuda_states_;
};

// Refuses a count of epochs below 1 before a fit writes anything.
inline void require_epochs(py::handle self, const char* estimator) {
    if (qv::less(self.attr("epochs"), integer(1)))
        qv::raise(PyExc_ValueError, std::string("epochs must be at least 1, got ") + repr_text(self.attr("epochs")) +
                                        "; set " + estimator + "(epochs=...) to a positive count");
}

// The error of a run in which no epoch gave a finite validation value.
[[noreturn]] inline void raise_no_improving_epoch(const char* estimator, long long epochs_run) {
    qv::raise(PyExc_RuntimeError, std::string(estimator) + ".fit: none of the " + std::to_string(epochs_run) +
                                      " epochs gave a finite validation value; check the inputs for non-finite "
                                      "values or lower lr");
}

// The start both fits share: the input's column names, X as float64, the
// task, a stratified (for a classifier) 80/20 split by `seed` when no
// validation rows are given, the seeded torch stream, and a scaler fitted
// on the training rows with both sides scaled to tensors. `name` looks a
// module-level name up (train_test_split, StandardScaler) in the caller's
// module, where tests can replace it.
struct ScaledInputs {
    py::object Xtr, Xva, y, y_val;
    long long n = 0, d = 0;
};

template <class Lookup>
ScaledInputs split_and_scale(py::handle self, Lookup name, py::object X, py::object y, py::object X_val,
                             py::object y_val) {
    self.attr("feature_names_in_") = py::hasattr(X, "columns") ? py::object(as_list(X.attr("columns"))) : py::none();
    X = float64_array(X);
    y = np().attr("asarray")(y);
    self.attr("is_clf_") = py::bool_(infer_classification(self.attr("task_arg"), y));
    if (X_val.is_none()) {
        py::object strat = qv::truthy(self.attr("is_clf_")) ? y : py::none();
        py::tuple parts(name("train_test_split")(X, y, "test_size"_a = 0.2, "random_state"_a = self.attr("seed"),
                                                 "stratify"_a = strat));
        X = parts[0];
        X_val = parts[1];
        y = parts[2];
        y_val = parts[3];
    }
    ScaledInputs s;
    s.y = y;
    s.y_val = np().attr("asarray")(y_val);
    torch().attr("manual_seed")(self.attr("seed"));
    py::object scaler = name("StandardScaler")();
    scaler.attr("fit")(X);
    self.attr("scaler_") = scaler;
    s.Xtr = self.attr("_t")(scaler.attr("transform")(X));
    s.Xva = self.attr("_t")(scaler.attr("transform")(float64_array(X_val)));
    s.n = rows_of(X);
    s.d = qv::item(X.attr("shape"), integer(1)).cast<long long>();
    return s;
}

// The names split_and_scale reads from the estimator's module (and numpy
// and torch beside them), set on that module.
inline void set_split_names(qv::Module& m) {
    m.set("np", qv::np());
    m.set("torch", py::reinterpret_borrow<py::object>(torch()));
    m.set("StandardScaler", qv::import_from("sklearn.preprocessing", "StandardScaler"));
    m.set("train_test_split", qv::import_from("sklearn.model_selection", "train_test_split"));
}

// The initial frequencies of the front end's banks for d columns, from the
// estimator's K, H, omega_range and seed, by the module's init_banks.
template <class Lookup>
py::object initial_banks(py::handle self, Lookup name, long long d) {
    return name("init_banks")(integer(d), self.attr("K"), self.attr("H"), self.attr("omega_range"), self.attr("seed"),
                              self.attr("dev"), self.attr("dt"));
}

// What a training run reports: its best validation value and the epochs run.
struct Trained {
    double best = std::numeric_limits<double>::infinity();
    long long epochs_run = 0;
};

// The early stopping both fits use: each epoch trains (`epoch`), then
// validates; a value lower than the best by more than 1e-06 becomes the best
// and its `snapshot` is kept; more than `patience` epochs without one stop
// the run. The best snapshot is `restore`d; a run where no epoch gave a
// finite value raises.
template <class Epoch, class Validate, class Snapshot, class Restore>
Trained train_with_patience(const char* estimator, long long epochs, long long patience, Epoch epoch, Validate validate,
                            Snapshot snapshot, Restore restore) {
    Trained t;
    py::object best_state = py::none();
    long long bad = 0, ep = 0;
    for (ep = 0; ep < epochs; ++ep) {
        epoch();
        const double vr = validate();
        if (vr < t.best - 1e-06) {
            t.best = vr;
            bad = 0;
            best_state = snapshot();
        } else {
            ++bad;
        }
        if (bad > patience) break;
    }
    t.epochs_run = std::min(ep + 1, epochs);
    if (best_state.is_none()) raise_no_improving_epoch(estimator, t.epochs_run);
    restore(best_state);
    return t;
}

// The training run of the spectral front end (smix_) both fits use: the
// estimator's epochs and patience, each epoch's `steps` in training mode
// with gradients on whatever the caller's mode (a fit run under no_grad
// trains too), the early stopping above, then evaluation mode.
template <class Steps, class Validate, class Snapshot, class Restore>
Trained train_front_end(py::handle self, const char* estimator, Steps steps, Validate validate, Snapshot snapshot,
                        Restore restore) {
    const long long epochs = as_int(self.attr("epochs"));
    const long long patience = as_int(self.attr("patience"));
    py::object smix = self.attr("smix_");
    Trained t = train_with_patience(
        estimator, epochs, patience,
        [&] {
            smix.attr("train")();
            qv::with_context(torch().attr("enable_grad")(), [&] {
                steps();
                return py::none();
            });
        },
        validate, snapshot, restore);
    smix.attr("eval")();
    return t;
}

}  // namespace quorvel::models::fusekernel::skm_estimator
