// PhaseEncoder: each column as the cosines of its phase distance to q
// thresholds at evenly spaced percentiles of the fitting data.
#include "prelude.hpp"

#include "quorvel/data/feature_engineering/orvik/common.hpp"

namespace quorvel::data::feature_engineering::orvik::phase {

namespace {

// Encodes each value by how far it lies, as an angle, from a set of percentiles of its own column.
// Fit stores the percentiles with each column's minimum and range; transform turns both the data
// and the stored thresholds into angles with that same minimum and range, takes the cosine of each
// difference and flattens the result to one row per input row. Fit has to run first, and again
// after n_thresholds changes, because the thresholds are stored while the parameter is read at
// each call.
void fit(py::handle self, py::handle X_in) {
    py::object X = matrix32(X_in);
    self.attr("n_features_in_") = py::int_(columns(X));
    // Five thresholds give the levels 0, 25, 50, 75 and 100, so the first and last are the
    // column's minimum and maximum.
    py::object levels = np().attr("linspace")(0, 100, self.attr("n_thresholds"));
    // percentile returns one row per level; the transpose makes it one row per column, the (d, q)
    // layout that transform broadcasts against.
    py::object thresholds = np().attr("percentile")(X, levels, "axis"_a = 0).attr("T").attr("astype")("float32");
    py::object vmin = X.attr("min")("axis"_a = 0).attr("astype")("float32");
    // The floor keeps a constant column, whose range is 0, from causing a division by zero in
    // transform.
    py::object vrange = np().attr("maximum")(X.attr("max")("axis"_a = 0) - vmin, 1e-08).attr("astype")("float32");
    self.attr("thresholds_") = thresholds;
    self.attr("vmin_") = vmin;
    self.attr("vrange_") = vrange;
}

// cos(theta(x_i) - theta(t_ij)), theta = pi (x - vmin) / vrange, all float32.
py::object transform(py::handle self, py::handle X_in) {
    require_fitted(self, "thresholds_");
    py::object X = matrix32(X_in);
    const std::size_t n = rows(X);
    py::object q = self.attr("n_thresholds");
    py::object pi = np().attr("float32")(M_PI);
    py::object vmin = self.attr("vmin_"), vrange = self.attr("vrange_"), thresholds = self.attr("thresholds_");
    // Nothing is clipped: with a fitted range of 0 to 10, x=5 maps to pi/2 and an unseen x=15 to
    // 1.5 pi, beyond the fitted half turn.
    py::object theta = pi * (X - vmin) / vrange;
    py::object column = py::make_tuple(py::ellipsis(), py::none());
    py::object theta_t = pi * (thresholds - py::object(vmin[column])) / py::object(vrange[column]);
    // Shapes (n, d, 1) and (1, d, q) broadcast to (n, d, q). For a range of 0 to 10 and x=10,
    // thresholds 0, 5 and 10 give differences pi, pi/2 and 0, hence cosines -1, 0 and 1.
    py::object diff = py::object(theta[column]) - py::object(theta_t[py::make_tuple(py::none(), py::ellipsis())]);
    // get_feature_names counts with the current parameter, so a stale threshold table would give a
    // different number of columns than names.
    if (columns(thresholds) != q.cast<std::size_t>())
        qv::raise(PyExc_ValueError, "cannot encode: the encoder holds " + std::to_string(columns(thresholds)) +
                                        " thresholds per column but n_thresholds is now " +
                                        py::repr(q).cast<std::string>() + "; fit again after changing n_thresholds.");
    // The flattening is row-major: threshold j of column i lands at i*q + j, the order in which
    // get_feature_names nests its loops.
    py::object encoded =
        np().attr("cos")(diff).attr("astype")("float32").attr("reshape")(n, columns(X) * columns(thresholds));
    if (qv::truthy(self.attr("include_original"))) return np().attr("hstack")(py::make_tuple(X, encoded));
    return encoded;
}

void define_encoder(qv::Module& m) {
    auto cls = m.cls("PhaseEncoder", estimator_bases(),
                     "Encodes each column by cos(phase(x) - phase(threshold)) for n_thresholds thresholds at evenly\n"
                     "spaced percentiles; the phase maps the fitted range onto [0, pi].");
    cls.method("__init__", "self, n_thresholds=5, include_original=False", [](qv::Args& a) {
        store(a, {"n_thresholds", "include_original"}, {"thresholds_", "vmin_", "vrange_", "n_features_in_"});
    });
    cls.method(
        "fit", "self, X, y=None",
        [](qv::Args& a) {
            fit(a.self(), a["X"]);
            return a.self();
        },
        "Learn thresholds_, vmin_ and vrange_ per column; y is ignored.");
    cls.method(
        "transform", "self, X", [](qv::Args& a) { return transform(a.self(), a["X"]); },
        "The d * n_thresholds encoded columns (after X itself when include_original), float32.");
    add_fit_transform(cls);
    cls.method(
        "get_feature_names", "self, input_features=None",
        [](qv::Args& a) {
            py::object self = a.self();
            require_fitted(self, "n_features_in_");
            const long d = self.attr("n_features_in_").cast<long>(), q = self.attr("n_thresholds").cast<long>();
            py::list names;
            for (long i = 0; i < d; ++i)
                for (long j = 0; j < q; ++j)
                    names.append(py::str("ph_f" + std::to_string(i) + "_q" + std::to_string(j)));
            return names;
        },
        "ph_f<i>_q<j> for each encoded column (the encoded block only).");
    cls.build(m);
}

}  // namespace

QV_MODULE("quorvel.data.feature_engineering.orvik.phase") { define_encoder(m); }

}  // namespace quorvel::data::feature_engineering::orvik::phase
