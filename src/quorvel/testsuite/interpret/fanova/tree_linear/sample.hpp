// The sample the linear-leaf purifications fit on: sample_size rows drawn
// column by column from a private RandomState(0). Included by the
// decomposer base and the neural-tree reader.
#pragma once

#include "prelude.hpp"

namespace quorvel::testsuite::interpret::fanova::tree_linear::sample {

// Uniform between min_ and max_ for a feature that is not categorical, with
// replacement from unique_ for a categorical one, in feature order: the same
// draws as seeding numpy's global generator with 0, whose stream is left alone.
inline py::object purification_sample(py::handle self) {
    py::object np = py::reinterpret_borrow<py::object>(qv::import("numpy"));
    py::object rs = np.attr("random").attr("RandomState")(0);
    py::object categorical = qv::import_from("quorvel.utils.constants", "CATEGORICAL");
    py::object size = self.attr("sample_size");
    py::list columns;
    const std::size_t p = self.attr("n_features_in_").cast<std::size_t>();
    for (std::size_t i = 0; i < p; ++i) {
        py::int_ j(i);
        if (!qv::equals(qv::item(self.attr("feature_types"), j), categorical))
            columns.append(rs.attr("uniform")(qv::item(self.attr("min_"), j), qv::item(self.attr("max_"), j), size));
        else
            columns.append(rs.attr("choice")(qv::item(self.attr("unique_"), j), size));
    }
    return np.attr("vstack")(columns).attr("T");
}

}  // namespace quorvel::testsuite::interpret::fanova::tree_linear::sample
