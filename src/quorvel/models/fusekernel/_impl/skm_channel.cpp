// quorvel.models.fusekernel._impl.spectral: SpectralKernel, the learned
// spectral channel of the fused kernel. It fits one spectral kernel machine
// on the support rows and exposes only its learned kernel (the bank-weighted
// mixture, unit diagonal) as a constant float32 block between raw row sets.
// The file is named for the channel it holds, the kernel machine's channel;
// its namespace follows the file.
#include "prelude.hpp"

#include "_skm/torch_steps.hpp"

namespace quorvel::models::fusekernel::_impl::skm_channel {

namespace {

using namespace quorvel::models::fusekernel::skm_steps;

constexpr const char* kModule = "quorvel.models.fusekernel._impl.spectral";
constexpr const char* kMachineModule = "quorvel.models.fusekernel._impl._skm.model";

py::dict channel_defaults() {
    py::dict d;
    d["kernel"] = "laplace";
    d["H"] = 4;
    d["K"] = 8;
    d["solver"] = "nystrom";
    return d;
}

void init(qv::Args& a) {
    py::object self = a.self();
    self.attr("params") = a.is_none("params") ? py::dict() : qv::dict_copy(a["params"]);
    self.attr("task") = a["task"];
    self.attr("seed") = a["seed"];
    self.attr("device") = a["device"];
}

// The machine's keywords: the four base entries, then the channel's
// DEFAULTS, then the caller's settings, a later key replacing an earlier one.
py::dict machine_keywords(py::handle self) {
    py::dict kw;
    kw["task"] = self.attr("task");
    kw["seed"] = self.attr("seed");
    kw["device"] = self.attr("device");
    kw["verbose"] = false;
    kw.attr("update")(self.attr("DEFAULTS"));
    kw.attr("update")(self.attr("params"));
    return kw;
}

// The machine would read half a validation fold in its own way (an X_val
// without targets fails deep in its scoring, a y_val without rows is
// dropped for a split of its own), so half a fold is refused here.
void check_fold(qv::Args& a) {
    const bool rows = !a.is_none("X_val"), targets = !a.is_none("y_val");
    if (rows == targets) return;
    qv::raise(PyExc_ValueError, std::string("a validation fold needs both X_val and y_val, got ") +
                                    (rows ? "X_val without y_val" : "y_val without X_val") +
                                    ": pass both, or neither to let the machine hold out part of the support rows");
}

py::object as_array_or_none(qv::Args& a, const char* name) {
    return a.is_none(name) ? py::object(py::none()) : qv::np().attr("asarray")(a[name]);
}

py::object fit(qv::Args& a) {
    check_fold(a);
    py::object self = a.self();
    py::object machine = qv::call_kw(qv::import_from(kMachineModule, "MSSKM"), machine_keywords(self));
    // The channel reads the kernel only: the machine's own readout waits for
    // a caller of its predictions (the spectral interpretation).
    machine.attr("_readout_on_first_use") = py::bool_(true);
    self.attr("m") =
        machine.attr("fit")(qv::np().attr("asarray")(a["X_sup"]), qv::np().attr("asarray")(a["y_sup"]),
                            "X_val"_a = as_array_or_none(a, "X_val"), "y_val"_a = as_array_or_none(a, "y_val"));
    return self;
}

py::object embeddings(qv::Args& a) {
    py::object machine = a.self().attr("m");
    py::object rows = qv::np().attr("asarray")(a["X"], "dtype"_a = qv::np().attr("float64"));
    py::object standard = machine.attr("_t")(machine.attr("scaler_").attr("transform")(rows));
    return machine.attr("smix_").attr("embed")(standard);
}

// The machine's kernel, computed in its precision without gradient
// tracking, then one conversion to float32: a constant block for the fusion.
py::object gram(qv::Args& a) {
    py::object self = a.self();
    py::object machine = self.attr("m");
    py::object out;
    {
        NoGrad scope;
        py::object K = machine.attr("smix_").attr("kmat")(self.attr("_emb")(a["A"]), self.attr("_emb")(a["B"]));
        out = K.attr("detach")().attr("to")(torch().attr("float32"));
    }
    if (!a.is_none("device")) out = out.attr("to")(a["device"]);
    return out;
}

void define_channel(qv::Module& m) {
    m.cls("SpectralKernel", py::tuple(),
          "Learned spectral kernel channel: a spectral kernel machine fitted on the support rows,\n"
          "of which only the kernel is used (gram), never the predictions. `params` are machine\n"
          "keywords over DEFAULTS; the block is a constant for the fusion (no gradient).")
        .attr("DEFAULTS", channel_defaults())
        .method("__init__", "self, params=None, task='regression', seed=0, device=None", init)
        .method("fit", "self, X_sup, y_sup, X_val=None, y_val=None", fit,
                "Fits the machine on the support rows (validating on X_val, y_val when both are given)\n"
                "and returns the channel.")
        .method("_emb", "self, X", embeddings,
                "Per-bank embeddings of raw inputs under the learned ZO-DIZ front-end.")
        .method("gram", "self, A, B, device=None", gram,
                "Learned spectral kernel matrix between raw input sets A and B -> torch.float32.")
        .build(m);
}

}  // namespace

QV_MODULE(kModule) {
    m.doc("The learned spectral kernel channel of the fused kernel.");
    define_channel(m);
}

}  // namespace quorvel::models::fusekernel::_impl::skm_channel
