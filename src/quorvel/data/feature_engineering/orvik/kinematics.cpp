// KinematicsTransformer: rows read as time series of T steps of d values,
// summarised by last velocity, last acceleration, mean speed, energy and
// mean directional persistence.
#include "prelude.hpp"

#include "quorvel/data/feature_engineering/orvik/common.hpp"

namespace quorvel::data::feature_engineering::orvik::kinematics {

namespace {

using qv::truthy;

// Turns each row into a short vector of motion statistics. Fit settles how the columns split into
// T steps of d values and stores just those two numbers; it learns nothing from the values
// themselves. Transform reshapes to (rows, T, d), takes differences along the time axis, appends a
// block for each enabled flag and stacks the blocks side by side. The flags are read afresh from
// the Python object on each call, so transform and feature_names have to walk them in the same
// order for names and columns to agree.
struct Flags {
    bool velocity, acceleration, speed, energy, persistence;
};

// The braces fill Flags by position, so the order here must stay that of the struct's fields.
Flags flags_of(py::handle self) {
    return {truthy(self.attr("include_velocity")), truthy(self.attr("include_acceleration")),
            truthy(self.attr("include_speed")), truthy(self.attr("include_energy")),
            truthy(self.attr("include_persistence"))};
}

// Turns a zero divisor into a message that names the parameter; fit calls it just before a
// dimension has to be inferred by division.
void divide_check(py::handle by, const char* name) {
    if (by.cast<long>() == 0)
        qv::raise(
            PyExc_ZeroDivisionError,
            std::string(name) + " is 0, so the other dimension cannot be inferred; give a positive " + name + ".");
}

void fit(py::handle self, py::handle X_in) {
    py::object X = float32(X_in);
    const int ndim = X.attr("ndim").cast<int>();
    py::object shape = X.attr("shape");
    py::object T, d;
    if (ndim == 3) {
        T = shape[py::int_(1)];
        d = shape[py::int_(2)];
    } else {
        if (ndim != 2)
            qv::raise(PyExc_ValueError, "X must be a matrix (rows x T*d columns) or an array (rows, T, d); got shape " +
                                            shape_text(X) + ".");
        py::object width = shape[py::int_(1)];
        py::object nt = self.attr("n_timesteps"), nf = self.attr("n_features_per_step");
        // With both parameters set the width is not consulted, so T * d must equal the column
        // count by the time transform reshapes.
        if (!nt.is_none() && !nf.is_none()) {
            T = nt;
            d = nf;
        } else if (!nt.is_none()) {
            divide_check(nt, "n_timesteps");
            T = nt;
            // The division rounds down, so the width should be a multiple of n_timesteps: 12
            // columns with n_timesteps=4 give d=3, which fills the row exactly.
            d = qv::floor_divide(width, nt);
        } else if (!nf.is_none()) {
            divide_check(nf, "n_features_per_step");
            d = nf;
            T = qv::floor_divide(width, nf);
        } else {
            // With neither parameter set, each column is one step of a scalar series: 12 columns
            // give T=12 and d=1.
            T = width;
            d = py::int_(1);
        }
    }
    self.attr("n_timesteps_") = T;
    self.attr("n_features_per_step_") = d;
}

// Adds a trailing axis, so a per-row result of shape (n,) becomes (n, 1) and can be stacked beside
// the wider blocks.
py::object column(py::handle v) { return v[py::make_tuple(py::ellipsis(), py::none())]; }
// Euclidean length over the last axis: velocities of shape (n, T-1, d) become step lengths of
// shape (n, T-1).
py::object norm_last(py::handle v) { return np().attr("sqrt")(np().attr("sum")(v * v, "axis"_a = -1)); }

py::object transform(py::handle self, py::handle X_in) {
    require_fitted(self, "n_timesteps_");
    Flags f = flags_of(self);
    py::object X = float32(X_in);
    const std::size_t n = py::len(X);
    const long T = self.attr("n_timesteps_").cast<long>(), d = self.attr("n_features_per_step_").cast<long>();
    // The reshape is row-major, so column t*d + j becomes value j of step t; with d=3, column 7 is
    // value 1 of step 2.
    py::object S = X.attr("ndim").cast<int>() == 3 ? X : X.attr("reshape")(n, T, d);
    py::list blocks;
    auto zeros = [&](long width) { return np().attr("zeros")(py::make_tuple(n, width), "dtype"_a = "float32"); };
    // A single step has no differences. Zero blocks of the usual widths keep the output as wide as
    // feature_names says.
    if (T < 2) {
        if (f.velocity) blocks.append(zeros(d));
        if (f.acceleration) blocks.append(zeros(d));
        for (bool on : {f.speed, f.energy, f.persistence})
            if (on) blocks.append(zeros(1));
    } else {
        // Step t of V is S[t+1] - S[t], so T steps give T-1 velocities, in units of one step.
        py::object V = np().attr("diff")(S, "axis"_a = 1);
        py::object all = py::slice(py::none(), py::none(), py::none());
        if (f.velocity) blocks.append(V[py::make_tuple(all, -1, all)]);
        if (f.acceleration) {
            // A second difference needs three steps. With T=2 there is one velocity, its
            // difference is empty and index -1 would fail, so zeros are used.
            if (T >= 3)
                blocks.append(np().attr("diff")(V, "axis"_a = 1)[py::make_tuple(all, -1, all)]);
            else
                blocks.append(zeros(d));
        }
        // Shared by speed and energy. For scalar positions 0, 1, 3 the step lengths are 1 and 2,
        // giving mean speed 1.5 and energy 1 + 4 = 5.
        py::object speed = norm_last(V);
        if (f.speed) blocks.append(column(speed.attr("mean")("axis"_a = 1)));
        if (f.energy) blocks.append(column((speed * speed).attr("sum")("axis"_a = 1)));
        if (f.persistence) {
            // Persistence compares consecutive velocities, so it needs at least two of them, that
            // is T of 3 or more.
            if (V.attr("shape")[py::int_(1)].cast<long>() >= 2) {
                // P drops the last velocity and Q the first, so position t pairs velocity t with
                // velocity t+1.
                py::object P = V[py::make_tuple(all, py::slice(std::nullopt, -1, std::nullopt), all)];
                py::object Q = V[py::make_tuple(all, py::slice(1, std::nullopt, std::nullopt), all)];
                // The small constant keeps the quotient finite when a velocity is zero; such a
                // pair counts as cosine 0 in the mean.
                py::object cosines =
                    np().attr("sum")(P * Q, "axis"_a = -1) / (norm_last(P) * norm_last(Q) + py::float_(1e-10));
                blocks.append(column(cosines.attr("mean")("axis"_a = 1)));
            } else {
                blocks.append(zeros(1));
            }
        }
    }
    // hstack refuses an empty list, so with all flags off the result is built directly as n rows
    // of no columns.
    if (!py::len(blocks)) return np().attr("zeros")(py::make_tuple(n, 0), "dtype"_a = "float32");
    py::list typed;
    for (py::handle b : blocks) typed.append(b.attr("astype")("float32"));
    return np().attr("hstack")(typed);
}

py::list feature_names(py::handle self) {
    Flags f = flags_of(self);
    py::list names;
    if (f.velocity || f.acceleration) require_fitted(self, "n_features_per_step_");
    // Only the velocity and acceleration names depend on d, so with both switched off the names
    // are available before fit.
    const long d = f.velocity || f.acceleration ? self.attr("n_features_per_step_").cast<long>() : 0;
    if (f.velocity)
        for (long i = 0; i < d; ++i) names.append(py::str("kin_vel_" + std::to_string(i)));
    if (f.acceleration)
        for (long i = 0; i < d; ++i) names.append(py::str("kin_acc_" + std::to_string(i)));
    if (f.speed) names.append(py::str("kin_mean_speed"));
    if (f.energy) names.append(py::str("kin_energy"));
    if (f.persistence) names.append(py::str("kin_persistence"));
    return names;
}

void define_transformer(qv::Module& m) {
    auto cls = m.cls("KinematicsTransformer", estimator_bases(),
                     "Rows as time series of n_timesteps steps of n_features_per_step values (row-major), summarised\n"
                     "by the last velocity and acceleration, the mean speed, the energy and the mean persistence.");
    cls.method("__init__",
               "self, n_timesteps=None, n_features_per_step=None, include_velocity=True, include_acceleration=True, "
               "include_speed=True, include_energy=True, include_persistence=True",
               [](qv::Args& a) {
                   store(a,
                         {"n_timesteps", "n_features_per_step", "include_velocity", "include_acceleration",
                          "include_speed", "include_energy", "include_persistence"},
                         {"n_timesteps_", "n_features_per_step_"});
               });
    cls.method(
        "fit", "self, X, y=None",
        [](qv::Args& a) {
            fit(a.self(), a["X"]);
            return a.self();
        },
        "Learn T and d from the shape of X and the parameters; y is ignored.");
    cls.method(
        "transform", "self, X", [](qv::Args& a) { return transform(a.self(), a["X"]); },
        "The kinematic summary columns, float32, in the order of get_feature_names.");
    add_fit_transform(cls);
    cls.method(
        "get_feature_names", "self", [](qv::Args& a) { return feature_names(a.self()); },
        "One name per output column.");
    cls.build(m);
}

}  // namespace

QV_MODULE("quorvel.data.feature_engineering.orvik.kinematics") { define_transformer(m); }

}  // namespace quorvel::data::feature_engineering::orvik::kinematics
