// The phase-encoder step FEPhaseEncoder, wrapping the orvik transformer
// PhaseEncoder.
#include "prelude.hpp"
#include "quorvel/data/feature_engineering/step_adapter.hpp"
#include "quorvel/data/feature_engineering/step_docs.hpp"

namespace quorvel::data::feature_engineering::phase {

namespace {

namespace sa = step_adapter;

// With include_original the transformer puts the input columns before the
// phase columns but names only the latter: the copies are named "ph_" and
// the feature, so every output column has a name of its own.
py::list phase_names(const sa::Fit& fit) {
    py::list out;
    if (qv::truthy(qv::item(fit.kind_kwargs, "include_original")))
        for (py::handle n : fit.features) out.append(py::str("ph_") + py::str(n));
    for (py::handle n : fit.transformer.attr("get_feature_names")()) out.append(n);
    return out;
}

const sa::Kind kKinds[] = {
    {"FEPhaseEncoder", "data_fe_phase_encoder", "quorvel.data.feature_engineering.orvik.phase", "PhaseEncoder",
     "self, features: Union[str, Tuple] = None, dataset: str = 'main', "
     "n_thresholds: int = 5, include_original: bool = False",
     false, phase_names, nullptr, step_docs::kStepClass, step_docs::kPhaseEncoder},
};

}  // namespace

QV_MODULE("quorvel.data.feature_engineering.phase") {
    m.bind_from("quorvel.utils.constants", "NUMERICAL");
    m.bind_from("quorvel.utils.results", "ValidationResult");
    sa::define(m, kKinds);
}

}  // namespace quorvel::data::feature_engineering::phase
