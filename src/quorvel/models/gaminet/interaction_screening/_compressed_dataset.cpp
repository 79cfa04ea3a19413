// quorvel.models.gaminet.interaction_screening._compressed_dataset: the
// packed binned data set that the native interaction detector reads, sized
// in one pass over the cleaned columns and filled in a second.
#include "prelude.hpp"
#include "quorvel/models/gaminet/interaction_screening/refusal.hpp"
#include "runtime/imports.hpp"

namespace quorvel::models::gaminet::interaction_screening::_compressed_dataset {

namespace {

constexpr qv::ThisModule self_module{"quorvel.models.gaminet.interaction_screening._compressed_dataset"};

using qv::np;
// Module names read at call time, so a test can put a recording binding or
// cleaner in their place.
py::object native_binding() { return qv::module_attr(self_module, "Native").attr("get_native_singleton")(); }

// What one feature block holds, in the order the native calls take it.
struct FeatureBlock {
    py::object n_bins;
    bool is_missing;
    bool is_unknown;
    bool is_nominal;
    py::object bin_indexes;

    py::object measure(py::handle native) const {
        return native.attr("measure_feature")(n_bins, is_missing, is_unknown, is_nominal, bin_indexes);
    }
    void fill(py::handle native, py::handle dataset) const {
        native.attr("fill_feature")(n_bins, is_missing, is_unknown, is_nominal, bin_indexes, dataset);
    }
};

// The bin-index column of one feature: a categorical column already holds
// its indexes (0 missing, -1 a category the mapping lacks); a continuous one
// is discretised against its cuts. Every unusable value then moves to the
// unknown bin, n_bins - 1, wherever cleaning placed it.
FeatureBlock encode_feature(py::handle native, py::handle bins, py::object column, py::handle bad, bool is_nominal,
                            py::ssize_t n_samples) {
    if (py::len(column) != static_cast<std::size_t>(n_samples))
        refuse_logged(self_module, "The columns of X are mismatched in the number of of samples");
    if (!qv::truthy(column.attr("flags")["C_CONTIGUOUS"])) column = np().attr("ascontiguousarray")(column);
    py::object n_bins;
    if (PyDict_Check(bins.ptr())) {
        n_bins = py::len(bins) == 0 ? py::int_(2)
                                    : py::object(qv::import("builtins").attr("max")(bins.attr("values")()) + py::int_(2));
    } else {
        column = native.attr("discretize")(column, bins);
        n_bins = py::int_(py::len(bins) + 3);
    }
    if (!bad.is_none()) {
        py::object unusable = qv::rich_compare(bad, qv::module_attr(self_module, "_none_ndarray"), Py_NE);
        column[unusable] = n_bins - py::int_(1);
    }
    const bool is_missing = np().attr("count_nonzero")(column).cast<std::size_t>() != py::len(column);
    return FeatureBlock{n_bins, is_missing, !bad.is_none(), is_nominal, column};
}

// One cleaning pass over the requested columns: `use` receives each
// feature's block, in response order, and keeps nothing of it.
template <class Use>
void each_feature(py::handle native, const py::list& responses, const py::list& requests, py::handle X,
                  py::handle feature_names_in, py::handle feature_types_in, py::ssize_t n_samples, Use&& use) {
    py::object columns = qv::module_attr(self_module, "unify_columns")(X, requests, feature_names_in, feature_types_in,
                                                                       py::none(), false);
    py::object zipped = qv::import("builtins").attr("zip")(responses, columns);
    for (py::handle pair : zipped) {
        py::tuple response = py::reinterpret_borrow<py::tuple>(pair[py::int_(0)]);
        py::tuple typed = py::reinterpret_borrow<py::tuple>(pair[py::int_(1)]);
        py::object feature_idx = response[0], bins = response[1];
        py::object column = typed[1], bad = typed[3];
        const bool is_nominal = qv::equals(feature_types_in[feature_idx], "nominal");
        use(encode_feature(native, bins, column, bad, is_nominal, n_samples));
    }
}

py::object bin_native(py::object n_classes, py::object feature_idxs, py::object bins_iter, py::object X, py::object y,
                      py::object sample_weight, py::object feature_names_in, py::object feature_types_in) {
    qv::module_attr(self_module, "_log").attr("info")("Creating native dataset");
    const py::ssize_t n_samples = static_cast<py::ssize_t>(py::len(y));
    py::object native = native_binding();

    // Requests carry a learned mapping, so that categories come back as its
    // indexes; a continuous feature asks for raw floats.
    py::list responses, requests;
    for (py::handle pair : qv::import("builtins").attr("zip")(feature_idxs, bins_iter)) {
        py::object feature_idx = pair[py::int_(0)], bins = pair[py::int_(1)];
        responses.append(py::make_tuple(feature_idx, bins));
        requests.append(py::make_tuple(feature_idx, PyDict_Check(bins.ptr()) ? bins : py::none()));
    }
    const py::ssize_t n_features = static_cast<py::ssize_t>(py::len(requests));
    const int n_weights = sample_weight.is_none() ? 0 : 1;
    const bool is_classification = !qv::less(n_classes, py::int_(0));

    // Sizing pass: the buffer is allocated once, at its final size.
    py::object n_bytes = native.attr("measure_dataset_header")(n_features, n_weights, 1);
    each_feature(native, responses, requests, X, feature_names_in, feature_types_in, n_samples,
                 [&](const FeatureBlock& block) { n_bytes = n_bytes + block.measure(native); });
    if (n_weights == 1) n_bytes = n_bytes + native.attr("measure_weight")(sample_weight);
    n_bytes = n_bytes + (is_classification ? native.attr("measure_classification_target")(n_classes, y)
                                           : native.attr("measure_regression_target")(y));

    // Filling pass: the columns are cleaned again, so at most one is alive
    // beside the buffer.
    py::object dataset = np().attr("empty")(n_bytes, np().attr("uint8"));
    native.attr("fill_dataset_header")(n_features, n_weights, 1, dataset);
    each_feature(native, responses, requests, X, feature_names_in, feature_types_in, n_samples,
                 [&](const FeatureBlock& block) { block.fill(native, dataset); });
    if (n_weights == 1) native.attr("fill_weight")(sample_weight, dataset);
    if (is_classification)
        native.attr("fill_classification_target")(n_classes, y, dataset);
    else
        native.attr("fill_regression_target")(y, dataset);
    return dataset;
}

// Each feature's level for terms of n_dimensions features: level
// n_dimensions (from 1) when it has that many, else its last.
py::object bin_native_by_dimension(qv::Args& a) {
    py::object bins = a["bins"];
    const py::ssize_t n_dimensions = a["n_dimensions"].cast<py::ssize_t>();
    const py::ssize_t n_features = static_cast<py::ssize_t>(py::len(a["feature_names_in"]));
    py::list feature_idxs, bins_iter;
    for (py::ssize_t i = 0; i < n_features; ++i) {
        py::object levels = bins[py::int_(i)];
        const py::ssize_t level = std::min(static_cast<py::ssize_t>(py::len(levels)), n_dimensions) - 1;
        feature_idxs.append(i);
        bins_iter.append(levels[py::int_(level)]);
    }
    return bin_native(a["n_classes"], feature_idxs, bins_iter, a["X"], a["y"], a["sample_weight"], a["feature_names_in"],
                      a["feature_types_in"]);
}

}  // namespace

QV_MODULE(self_module.name) {
    m.doc("The packed binned data set of the native interaction detector.");
    m.set("_log", qv::import("logging").attr("getLogger")(m.name()));
    m.set("_none_ndarray", np().attr("array")(py::none(), np().attr("object_")));
    m.bind_from("quorvel.models.gaminet.interaction_screening._native", "Native");
    m.bind_from("quorvel.models.gaminet.interaction_screening._clean_x", "unify_columns");
    m.def(
        "bin_native", "n_classes, feature_idxs, bins_iter, X, y, sample_weight, feature_names_in, feature_types_in",
        [](qv::Args& a) {
            return bin_native(a["n_classes"], a["feature_idxs"], a["bins_iter"], a["X"], a["y"], a["sample_weight"],
                              a["feature_names_in"], a["feature_types_in"]);
        },
        "The packed data set (a uint8 array) of the features feature_idxs, each binned by its entry of\n"
        "bins_iter (cut points, or a category mapping counting from 1), with the optional weights and\n"
        "the targets: int64 class indexes when n_classes >= 0, float64 values otherwise. Index 0 is\n"
        "the missing bin and n_bins - 1 the unknown one, which takes every unusable value. Columns are\n"
        "cleaned twice, once to size the buffer and once to fill it.");
    m.def(
        "bin_native_by_dimension",
        "n_classes, n_dimensions, bins, X, y, sample_weight, feature_names_in, feature_types_in", bin_native_by_dimension,
        "bin_native over every feature, each binned by its level n_dimensions of bins (a list of levels\n"
        "per feature, counting from 1), or by its last level when it has fewer.");
}

}  // namespace quorvel::models::gaminet::interaction_screening::_compressed_dataset
