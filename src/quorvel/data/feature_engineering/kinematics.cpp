// The kinematics step FEKinematics, wrapping the orvik transformer
// KinematicsTransformer: each row's chosen columns read as a series of
// n_timesteps steps of n_features_per_step values.
#include "prelude.hpp"
#include "quorvel/data/feature_engineering/step_adapter.hpp"
#include "quorvel/data/feature_engineering/step_docs.hpp"

namespace quorvel::data::feature_engineering::kinematics {

namespace {

namespace sa = step_adapter;

// The transformer settles T and d without testing T * d against the
// number of features, and its transform then fails on the reshape; the
// step refuses such a layout when it is fitted. A parameter given as 0
// with the other None is left to the transformer's division error.
void check_layout(const sa::Kind& kind, py::dict& kw, std::size_t n_features) {
    py::object nt = qv::item(kw, "n_timesteps"), nf = qv::item(kw, "n_features_per_step");
    if (nt.is_none() && nf.is_none()) return;
    const long long k = static_cast<long long>(n_features);
    long long steps = 0, per_step = 0;
    if (!nt.is_none() && !nf.is_none()) {
        steps = py::int_(nt).cast<long long>();
        per_step = py::int_(nf).cast<long long>();
    } else {
        const long long given = py::int_(nt.is_none() ? nf : nt).cast<long long>();
        if (given == 0) return;
        steps = nt.is_none() ? k / given : given;
        per_step = nt.is_none() ? given : k / given;
    }
    if (steps * per_step == k) return;
    qv::raise(PyExc_ValueError, std::string(kind.cls) + ".run: n_timesteps=" + sa::shown(nt) +
                                    " and n_features_per_step=" + sa::shown(nf) + " read the " + std::to_string(k) +
                                    " features as " + std::to_string(steps) + " steps of " + std::to_string(per_step) +
                                    " values, which does not cover them; choose values "
                                    "whose product is " +
                                    std::to_string(k) + " (the number of features), or leave both None.");
}

const sa::Kind kKinds[] = {
    {"FEKinematics", "data_fe_kinematics", "quorvel.data.feature_engineering.orvik.kinematics", "KinematicsTransformer",
     "self, features: Union[str, Tuple] = None, dataset: str = 'main', "
     "n_timesteps: int = None, n_features_per_step: int = None",
     false, sa::transformer_names, check_layout, step_docs::kStepClass, step_docs::kKinematics},
};

}  // namespace

QV_MODULE("quorvel.data.feature_engineering.kinematics") {
    m.bind_from("quorvel.utils.constants", "NUMERICAL");
    m.bind_from("quorvel.utils.results", "ValidationResult");
    sa::define(m, kKinds);
}

}  // namespace quorvel::data::feature_engineering::kinematics
