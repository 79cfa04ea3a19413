// quorvel.testsuite.utils.distance_utils: the distances between the
// distributions of two samples (quorvel/utils/data_distance.hpp) under
// their names here. The dispatcher's PSI step and get_data_distance's
// per-column step are read through this module's globals when called, so
// a replaced _calculate_psi or _calculate_distance_metric is the one run.
#include "prelude.hpp"
#include "quorvel/testsuite/utils/distance_utils_docs.hpp"
#include "quorvel/utils/data_distance.hpp"

namespace quorvel::testsuite::utils::distance_utils {

namespace {

constexpr qv::ThisModule self_module{"quorvel.testsuite.utils.distance_utils"};

namespace dd = quorvel::utils::data_distance;

py::object ecdf(qv::Args& a) { return dd::ecdf(a["a"]); }

double energy_dist(qv::Args& a) { return dd::energy_dist(a["X"], a["Y"]); }

py::object calculate_psi(qv::Args& a) {
    return dd::calculate_psi(a["expected"], a["actual"], a["buckettype"], a["buckets"], a["axis"]);
}

// This module's _calculate_psi, looked up when the dispatcher reaches it.
py::object module_psi(py::handle expected, py::handle actual, py::handle buckettype, py::handle buckets) {
    return self_module().attr("_calculate_psi")("expected"_a = expected, "actual"_a = actual,
                                                "buckettype"_a = buckettype, "buckets"_a = buckets);
}

py::object calculate_distance_metric(qv::Args& a) {
    return dd::calculate_distance_metric(a["X"], a["Y"], a["distance_metric"], a["psi_method"], a["psi_bins"],
                                         module_psi);
}

py::object get_data_distance(qv::Args& a) {
    const dd::Request request{a["X"],          a["Y"],          a["x_name"],          a["y_name"],
                              a["feature_names"], a["feature_types"], a["distance_metric"], a["psi_method"],
                              a["psi_bins"],   a["top_n"]};
    // this module's _calculate_distance_metric, read once per call
    py::object distance = self_module().attr("_calculate_distance_metric");
    return dd::get_data_distance(
        request, [&distance](py::handle x, py::handle y, py::handle metric, py::handle method, py::handle bins) {
            return distance("X"_a = x, "Y"_a = y, "distance_metric"_a = metric, "psi_method"_a = method,
                            "psi_bins"_a = bins);
        });
}

}  // namespace

QV_MODULE(self_module.name) {
    m.doc("Distances between the distributions of two samples.");
    m.def("ecdf", "a", ecdf, docs::kEcdf);
    m.def("energy_dist", "X, Y", energy_dist, docs::kEnergyDist);
    m.def("_calculate_psi", "expected, actual, buckettype='uniform', buckets=10, axis=0", calculate_psi, docs::kPsi);
    m.def("_calculate_distance_metric", "X, Y, distance_metric='PSI', psi_method='uniform', psi_bins=10",
          calculate_distance_metric, docs::kDistanceMetric);
    m.def("get_data_distance",
          "X, Y, x_name='Sample-X', y_name='Sample-Y', feature_names=None, feature_types=None, "
          "distance_metric='PSI', psi_method='uniform', psi_bins=10, top_n=30",
          get_data_distance, docs::kGetDataDistance);
}

}  // namespace quorvel::testsuite::utils::distance_utils
