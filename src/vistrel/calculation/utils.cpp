// Values that chart builders draw: jitter, histograms, density curves,
// smoothers, heatmap ordering and spanning-tree line joining.
#include "prelude.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "native/kde1d.hpp"
#include "runtime/imports.hpp"

namespace vistrel::calculation::utils {

namespace {

using qv::np;

py::object jitter(qv::Args& a) {
    py::object self = a.self(), data = a["data"];
    if (self.attr("width").is_none()) self.attr("width") = py::float_(0.2);
    py::object rng = np().attr("random").attr("default_rng")(self.attr("seed"));
    py::object noise = rng.attr("uniform")(-0.5, 0.5, py::len(data));
    py::object offsets = noise * data * self.attr("width");
    return data + offsets;
}

py::object cal_hist(qv::Args& a) {
    py::object numpy = np(), x = a["x"], bins = a["bins"], range = a["range"];
    if (range.is_none()) {
        // The range spans the numbers of x; with every value NaN there is none
        // to span (an empty x keeps numpy's error for a reduction of nothing).
        py::object values = numpy.attr("asarray")(x);
        const std::string kind = py::str(values.attr("dtype").attr("kind"));
        if ((kind == "f" || kind == "c") && py::int_(values.attr("size")).cast<long long>() > 0 &&
            numpy.attr("isnan")(values).attr("all")().cast<bool>())
            throw py::value_error(
                "cal_hist: every value of x is NaN, so there is no range to bin; pass range=[lower, upper] or x "
                "with at least one number.");
        py::list r;
        r.append(numpy.attr("nanmin")(x));
        r.append(numpy.attr("nanmax")(x));
        range = r;
    }
    py::object stat = a["stat"];
    if (stat.equal(py::str("count"))) return numpy.attr("histogram")(x, "bins"_a = bins, "range"_a = range);
    if (stat.equal(py::str("percent"))) {
        py::tuple h = numpy.attr("histogram")(x, "bins"_a = bins, "range"_a = range);
        py::object counts = h[0];
        py::object total = counts.attr("sum")();
        py::object err = numpy.attr("errstate")("divide"_a = "ignore", "invalid"_a = "ignore");
        err.attr("__enter__")();
        py::object pct = numpy.attr("true_divide")(counts, total) * py::int_(100);
        err.attr("__exit__")(py::none(), py::none(), py::none());
        return py::make_tuple(pct, h[1]);
    }
    if (stat.equal(py::str("density")))
        return numpy.attr("histogram")(x, "bins"_a = bins, "range"_a = range, "density"_a = true);
    throw py::value_error("stat must be 'count', 'percent' or 'density', got " + py::repr(stat).cast<std::string>());
}

using Doubles = py::array_t<double, py::array::c_style | py::array::forcecast>;

// A sample's non-missing values and their Scott bandwidth (the kernel
// standard deviation a default gaussian_kde fits); `fitted` is false when
// they cannot be fitted natively (fewer than two distinct values, or an
// infinity), which leaves the statistics library's behaviour to the caller.
struct Sample {
    std::shared_ptr<std::vector<double>> values;
    double h = 0.0;
    bool fitted = false;
};

Sample sample_of(py::handle x) {
    Doubles all = Doubles::ensure(np().attr("ravel")(np().attr("asarray")(x, "dtype"_a = "float64")));
    if (!all) throw py::error_already_set();
    Sample s{std::make_shared<std::vector<double>>()};
    s.values->reserve(all.size());
    bool finite = true;
    for (py::ssize_t j = 0; j < all.size(); ++j) {
        const double v = all.data()[j];
        if (std::isnan(v)) continue;
        finite = finite && std::isfinite(v);
        s.values->push_back(v);
    }
    const auto& v = *s.values;
    const bool spread = v.size() >= 2 && *std::min_element(v.begin(), v.end()) < *std::max_element(v.begin(), v.end());
    if (!finite || !spread) return s;
    s.h = qv::native::kde1d_scott_bandwidth(v.data(), v.size());
    s.fitted = std::isfinite(s.h) && s.h > 0.0;
    return s;
}

std::vector<double> density_at(const Sample& s, const double* t, std::size_t m) {
    std::vector<double> out(m);
    const double* x = s.values->data();
    const std::size_t n = s.values->size();
    const double h = s.h;
    py::gil_scoped_release released;
    qv::native::kde1d(x, n, h, t, m, out.data());
    return out;
}

// The fitted estimator as a callable: points (a number or an array) to
// their densities, as a one-dimensional array.
py::object estimator_of(const Sample& s) {
    return py::cpp_function([s](py::object points) {
        Doubles t = Doubles::ensure(np().attr("ravel")(np().attr("asarray")(points, "dtype"_a = "float64")));
        if (!t) throw py::error_already_set();
        const std::vector<double> d = density_at(s, t.data(), static_cast<std::size_t>(t.size()));
        return py::array_t<double>(static_cast<py::ssize_t>(d.size()), d.data());
    });
}

// The same curve through scipy's gaussian_kde: for samples the native
// kernel does not fit, so that the library's error (or its NaN curve for an
// infinite value) stays what the caller sees.
py::object scipy_density_curve(qv::Args& a) {
    py::object numpy = np(), x = a["x"], weight = a["weight"];
    py::object kde_cls = qv::import_from("scipy.stats", "gaussian_kde");
    py::object gaussian = kde_cls(x[numpy.attr("logical_not")(numpy.attr("isnan")(x))]);
    const double bw = 3.0 * std::sqrt(numpy.attr("squeeze")(gaussian.attr("covariance")).cast<double>());
    if (a["x_axis_type"].equal(py::str("value"))) {
        py::object lower = numpy.attr("nanmin")(x) - py::float_(bw);
        py::object upper = numpy.attr("nanmax")(x) + py::float_(bw);
        py::object grid = numpy.attr("linspace")(lower, upper, 100);
        py::object y = gaussian(grid);
        if (!weight.is_none()) y = y * weight;
        py::object pairs = numpy.attr("column_stack")(py::make_tuple(grid, y)).attr("astype")("float64");
        return py::make_tuple(pairs.attr("tolist")(), py::make_tuple(lower, upper), gaussian);
    }
    py::object grid = numpy.attr("unique")(x);
    py::object y = gaussian(grid);
    if (!weight.is_none()) y = y * weight;
    return py::make_tuple(y.attr("astype")("float64").attr("tolist")(), py::none(), gaussian);
}

// The density through the native kernel (kde1d.hpp: within 3e-17 / (h
// sqrt(2 pi)) of the exact Gaussian sum); a sample it cannot fit goes to
// scipy's gaussian_kde, whose error then propagates.
py::object calculate_density_curve(qv::Args& a) {
    py::object numpy = np(), x = a["x"], weight = a["weight"];
    const Sample s = sample_of(x);
    const bool weighted = !weight.is_none();
    if (!s.fitted || (weighted && numpy.attr("ndim")(weight).cast<int>() != 0)) return scipy_density_curve(a);
    const double w = weighted ? weight.cast<double>() : 1.0;
    if (a["x_axis_type"].equal(py::str("value"))) {
        const double bw = 3.0 * s.h;
        const auto [lo, hi] = std::minmax_element(s.values->begin(), s.values->end());
        const double lower = *lo - bw, upper = *hi + bw;
        Doubles grid = Doubles::ensure(numpy.attr("linspace")(lower, upper, 100));
        const std::vector<double> y = density_at(s, grid.data(), 100);
        py::list pairs(100);
        for (std::size_t k = 0; k < 100; ++k) {
            py::list pair(2);
            pair[0] = py::float_(grid.data()[k]);
            pair[1] = py::float_(weighted ? y[k] * w : y[k]);
            pairs[k] = pair;
        }
        return py::make_tuple(pairs, py::make_tuple(lower, upper), estimator_of(s));
    }
    Doubles grid = Doubles::ensure(numpy.attr("unique")(x));
    const std::vector<double> y = density_at(s, grid.data(), static_cast<std::size_t>(grid.size()));
    py::list values(y.size());
    for (std::size_t k = 0; k < y.size(); ++k) values[k] = py::float_(weighted ? y[k] * w : y[k]);
    return py::make_tuple(values, py::none(), estimator_of(s));
}

py::object smooth_fit(qv::Args& a) {
    py::object numpy = np(), x = a["x"], y = a["y"];
    numpy.attr("seterr")("divide"_a = "ignore", "invalid"_a = "ignore");
    py::object xs = numpy.attr("asarray")(x, "dtype"_a = "float64");
    // A polynomial of degree d needs d + 1 distinct x values: with fewer the
    // degree is lowered to the one they determine (a constant x gives the
    // mean of y), in place of the underdetermined fit that numpy warns about.
    py::object order = a["order"];
    const long long distinct = py::int_(numpy.attr("unique")(xs).attr("size")).cast<long long>();
    if (PyLong_Check(order.ptr()) && distinct > 0 && order.cast<long long>() >= distinct)
        order = py::int_(distinct - 1);
    py::object z = numpy.attr("polyfit")(xs, numpy.attr("asarray")(y, "dtype"_a = "float64"), order);
    py::object p = numpy.attr("poly1d")(z);
    py::object grid = numpy.attr("linspace")(x.attr("min")(), x.attr("max")(), 100);
    py::object data = numpy.attr("column_stack")(py::make_tuple(grid, p(grid)));
    return numpy.attr("unique")(data, "axis"_a = 0).attr("tolist")();
}

py::object hierarchical_heatmap(qv::Args& a) {
    py::object numpy = np();
    py::object d = qv::import_from("scipy.spatial.distance", "pdist")(a["data"]);
    py::object z = qv::import_from("scipy.cluster.hierarchy", "linkage")(d, "method"_a = "complete");
    py::object threshold = a["threshold"];
    if (threshold.is_none()) threshold = py::float_(0.5) * d.attr("max")();
    py::object labels =
        qv::import_from("scipy.cluster.hierarchy", "fcluster")(z, threshold, "criterion"_a = "distance");
    return numpy.attr("argsort")(labels);
}

// The spanning tree's edges in row-major order of their (i, j) positions,
// read from the sparse tree: no dense copy of it is made.
py::object shortest_path(qv::Args& a) {
    py::object numpy = np(), points = a["points"];
    py::object dist = qv::import_from("scipy.spatial", "distance_matrix")(points, points);
    py::object mst = qv::import_from("scipy.sparse.csgraph", "minimum_spanning_tree")(dist).attr("tocoo")();
    dist = py::none();
    py::object keep = mst.attr("data").attr("__gt__")(0);
    py::object rows = mst.attr("row")[keep], cols = mst.attr("col")[keep];
    py::object order = numpy.attr("lexsort")(py::make_tuple(cols, rows));
    auto ri = rows[order].attr("tolist")().cast<std::vector<long long>>();
    auto ci = cols[order].attr("tolist")().cast<std::vector<long long>>();
    py::list out;
    for (std::size_t k = 0; k < ri.size(); ++k)
        out.append(py::make_tuple(points[py::int_(ri[k])], points[py::int_(ci[k])]));
    return out;
}

struct Pt {
    double x, y;
    bool operator==(const Pt& o) const { return x == o.x && y == o.y; }
};

// Walks from every leaf of the segment graph to the next branch point or
// leaf. The walk is the depth-first search of a recursive scan (each step
// scans the remaining segments for one touching the current point), kept on
// an explicit stack so that long lines need no deep call chain.
py::object combine_line(qv::Args& a) {
    py::object numpy = np();
    py::list rows;
    for (py::handle pq : a["shortest_path_pairs"]) {
        py::object p = pq[py::int_(0)], q = pq[py::int_(1)];
        py::list r;
        r.append(p[py::int_(0)]);
        r.append(p[py::int_(1)]);
        r.append(q[py::int_(0)]);
        r.append(q[py::int_(1)]);
        rows.append(r);
    }
    py::dict line_groups;
    if (py::len(rows) == 0) return line_groups;
    py::object pairs = numpy.attr("unique")(numpy.attr("array")(rows), "axis"_a = 0);
    py::object ends = numpy.attr("concatenate")(
        py::make_tuple(pairs[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::slice(0, 2, 1))],
                       pairs[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::slice(2, 4, 1))]),
        "axis"_a = 1);
    py::object dup_points = ends.attr("reshape")(-1, 2);
    py::tuple uc = numpy.attr("unique")(dup_points, "axis"_a = 0, "return_counts"_a = true);

    py::list prow = pairs.attr("tolist")();
    const std::size_t m = py::len(prow);
    std::vector<std::array<double, 4>> seg(m);
    std::vector<std::array<py::object, 4>> segobj(m);
    for (std::size_t r = 0; r < m; ++r) {
        py::list row = prow[r];
        for (int c = 0; c < 4; ++c) {
            segobj[r][c] = row[c];
            seg[r][c] = row[c].cast<double>();
        }
    }
    auto pts = uc[0].attr("astype")("float64").attr("tolist")().cast<std::vector<std::vector<double>>>();
    auto cnt = uc[1].attr("tolist")().cast<std::vector<long long>>();
    std::vector<Pt> st_points, stop_points;
    for (std::size_t k = 0; k < pts.size(); ++k) {
        if (cnt[k] == 1) st_points.push_back({pts[k][0], pts[k][1]});
        if (cnt[k] > 2) stop_points.push_back({pts[k][0], pts[k][1]});
    }
    std::vector<long long> drop_st;
    std::vector<char> removed(m, 0);

    struct Frame {
        Pt point;
        std::size_t next;
        long long taken;  // row removed for the deeper step, -1 when none
    };
    for (std::size_t st_idx = 0; st_idx < st_points.size(); ++st_idx) {
        if (std::find(drop_st.begin(), drop_st.end(), (long long)st_idx) != drop_st.end()) continue;
        py::int_ key(st_idx);
        if (!line_groups.contains(key)) line_groups[key] = py::list();
        py::list group = line_groups[key];
        std::vector<Frame> stack{{st_points[st_idx], 0, -1}};
        while (!stack.empty()) {
            Frame& f = stack.back();
            if (f.taken >= 0) {  // the deeper step has returned
                removed[std::size_t(f.taken)] = 0;
                f.taken = -1;
            }
            bool finished = true;
            for (std::size_t r = f.next; r < m; ++r) {
                if (removed[r]) continue;
                const Pt first{seg[r][0], seg[r][1]}, second{seg[r][2], seg[r][3]};
                int far;
                if (first == f.point)
                    far = 2;
                else if (second == f.point)
                    far = 0;
                else
                    continue;
                const Pt np_{seg[r][std::size_t(far)], seg[r][std::size_t(far) + 1]};
                py::list item;
                item.append(segobj[r][std::size_t(far)]);
                item.append(segobj[r][std::size_t(far) + 1]);
                group.append(item);
                if (std::find(stop_points.begin(), stop_points.end(), np_) != stop_points.end()) break;
                auto leaf = std::find(st_points.begin(), st_points.end(), np_);
                if (leaf != st_points.end()) {
                    drop_st.push_back(leaf - st_points.begin());
                    break;
                }
                removed[r] = 1;
                f.taken = (long long)r;
                f.next = r + 1;
                finished = false;
                stack.push_back({np_, 0, -1});
                break;
            }
            if (finished) stack.pop_back();
        }
    }
    return line_groups;
}

}  // namespace

QV_MODULE("vistrel.calculation.utils") {
    auto jit = m.cls("Jitter", py::tuple(), "Random displacement along one or both axes to reduce overlap.");
    jit.method("__init__", "self, width=None, seed=None", [](qv::Args& a) {
        a.self().attr("width") = a["width"];
        a.self().attr("seed") = a["seed"];
    });
    jit.method("jitter", "self, data", jitter);
    jit.build(m);

    m.def("cal_hist", "x, stat='count', bins=10, range=None", cal_hist);
    m.def("calculate_density_curve", "x, x_axis_type, weight=None", calculate_density_curve);
    m.def("smooth_fit", "x, y, order=2", smooth_fit);
    m.def("hierarchical_heatmap", "data, threshold=None", hierarchical_heatmap);
    m.def("shortest_path", "points", shortest_path);
    m.def("combine_line", "shortest_path_pairs", combine_line);
}

}  // namespace vistrel::calculation::utils
