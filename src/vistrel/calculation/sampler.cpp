// Row subsampling of large point sets before a chart draws them.
#include "prelude.hpp"
#include "runtime/imports.hpp"

#include <cmath>

namespace vistrel::calculation::sampler {

namespace {

// Thins a large point set in one of two ways: a seeded uniform draw without replacement, or a
// stratified pick that cuts the rows into bins by one column and takes evenly spaced ranks of a
// second column in each. Sampler builds the matching delegate in its constructor and forwards
// sample to it. The delegate classes are looked up on the module object at call time, so the order
// in which the body builds them does not matter. RosenblattSubsampler keeps its chosen rows and
// reuses them for later arrays of the same shape.
constexpr qv::ThisModule self_module{"vistrel.calculation.sampler"};

using qv::np;

py::slice all_rows() { return py::slice(py::none(), py::none(), py::none()); }

long long trunc_ll(double v) { return static_cast<long long>(std::trunc(v)); }

std::vector<long long> to_vec(py::handle arr) {
    return np().attr("asarray")(arr, "dtype"_a = "int64").cast<std::vector<long long>>();
}

py::object random_sample(qv::Args& a) {
    py::object self = a.self(), data = a["data"];
    const long long n = py::cast<long long>(data.attr("shape")[py::int_(0)]);
    const double ratio = py::cast<double>(self.attr("sample_ratio"));
    // The ratio gives the size, capped by sample_max; sample_min then raises it, but not above n.
    // With n=1000, ratio 0.05 and the default limits, ceiling is 50 and floor 100, so 100 rows are
    // drawn; with n=60 and ratio 0.5 all 60 are, in shuffled order.
    const long long ceiling = std::min(py::cast<long long>(self.attr("sample_max")), trunc_ll(ratio * double(n)));
    const long long floor = std::min(py::cast<long long>(self.attr("sample_min")), n);
    const long long size = std::max({floor, ceiling, 1LL});
    // A private generator: the draw is the one numpy's legacy global generator
    // makes after seeding, without resetting the caller's own stream.
    py::object rng = np().attr("random").attr("RandomState")(self.attr("random_state"));
    py::list positions = np().attr("arange")(n).attr("tolist")();
    py::object idx = rng.attr("choice")(positions, size, "replace"_a = false);
    return data[py::make_tuple(idx, all_rows())];
}

py::object rosenblatt_sample(qv::Args& a) {
    py::object self = a.self(), data = a["data"];
    py::object numpy = np();
    if (!py::isinstance(data, numpy.attr("ndarray"))) return data;
    const long long n = py::cast<long long>(data.attr("shape")[py::int_(0)]);
    const long long sample_max = py::cast<long long>(self.attr("sample_max"));
    const long long bins = py::cast<long long>(self.attr("bins"));
    if (n <= sample_max || n <= bins) return data;

    py::object idx1 = a["idx1"], idx2 = a["idx2"];
    const bool one_dim = py::cast<long long>(data.attr("ndim")) == 1;
    if (one_dim) {
        data = data.attr("reshape")(n, 1);
        idx1 = idx2 = py::int_(0);
    }
    py::object shape = data.attr("shape");
    auto finish = [&](py::object rows) { return one_dim ? rows.attr("ravel")() : rows; };

    // The cached rows hold for one shape. A different shape drops them, while an equal shape
    // reuses them even if the values differ, so successive arrays of one shape are thinned to the
    // same rows. The shape compared is the reshaped one, (n, 1) for one-dimensional input.
    if (!self.attr("shape").is_none() && !py::object(self.attr("shape")).equal(shape)) {
        self.attr("sample_idx") = py::none();
        self.attr("shape") = py::none();
    }
    if (!self.attr("sample_idx").is_none()) return finish(data[py::make_tuple(self.attr("sample_idx"), all_rows())]);

    if (py::cast<long long>(shape[py::int_(1)]) == 1) idx2 = idx1;
    const double ratio = py::cast<double>(self.attr("sample_ratio"));
    py::list cols;
    cols.append(idx1);
    cols.append(idx2);
    py::object x = data[py::make_tuple(all_rows(), cols)];
    py::object order = numpy.attr("argsort")(x[py::make_tuple(all_rows(), 0)]);
    const std::vector<long long> ind = to_vec(order);
    py::object second = x[py::make_tuple(all_rows(), 1)][order];

    const long long bin_size = trunc_ll(double(n) / double(bins));
    // With n=5000, bins=20, ratio 0.1 and sample_max=2000, bin_size is 250 and each bin gives
    // min(500, 2000)/20 = 25 rows. The lower bound of 1 keeps each bin represented when the ratio
    // is tiny.
    const long long per_bin =
        std::max(trunc_ll(double(std::min(trunc_ll(double(n) * ratio), sample_max)) / double(bins)), 1LL);
    std::vector<long long> chosen;
    chosen.reserve(std::size_t(bins * per_bin));
    for (long long i = 0; i < bins; ++i) {
        // The last bin runs to n and takes the remainder of the division: with n=5010 and 20 bins
        // it holds 260 rows, the others 250.
        const long long start = i * bin_size, end = i == bins - 1 ? n : (i + 1) * bin_size;
        const std::vector<long long> ind2 = to_vec(numpy.attr("argsort")(second[py::slice(start, end, 1)]));
        const long long L = end - start;
        // Half the spacing between picks, so ranks fall in the middle of equal strata: L=250 and
        // per_bin=25 give interval 5 and ranks 5, 15, up to 245.
        const long long interval = trunc_ll(double(trunc_ll(double(L) / double(per_bin))) / 2.0);
        for (long long k = 0; k < per_bin; ++k) {
            const long long rank = (2 * k + 1) * interval;
            if (rank >= L)
                throw py::index_error("index " + std::to_string(rank) + " is out of bounds for a bin of " +
                                      std::to_string(L) + " rows");
            // The rank leads to a position in the bin, start moves it to a position in
            // first-column order, and ind turns that into a row of data.
            chosen.push_back(ind[std::size_t(start + ind2[std::size_t(rank)])]);
        }
    }
    py::object sample_idx = numpy.attr("asarray")(py::cast(chosen), "dtype"_a = "intp");
    self.attr("sample_idx") = sample_idx;
    self.attr("shape") = shape;
    return finish(data[py::make_tuple(sample_idx, all_rows())]);
}

}  // namespace

QV_MODULE(self_module.name) {
    auto sampler = m.cls("Sampler");
    sampler.method(
        "__init__",
        "self, sample_ratio, sample_min=100, sample_max=2000, bins=20, random_state=0, "
        "sample_method='random'",
        [](qv::Args& a) {
            py::object self = a.self();
            for (const char* k : {"sample_ratio", "sample_min", "sample_max", "bins", "random_state", "sample_method"})
                self.attr(k) = a[k];
            // An unknown sample_method passes here without _obj being set; the ValueError comes
            // from sample.
            py::object mod = self_module();
            py::str method = a["sample_method"];
            if (method.equal(py::str("random")))
                self.attr("_obj") =
                    mod.attr("RandomSampler")(a["sample_ratio"], a["sample_min"], a["sample_max"], a["random_state"]);
            else if (method.equal(py::str("rosenblatt")))
                self.attr("_obj") = mod.attr("RosenblattSubsampler")(a["sample_ratio"], a["sample_min"],
                                                                     a["sample_max"], a["bins"], a["random_state"]);
        });
    sampler.method("sample", "self, data, idx1=0, idx2=1", [](qv::Args& a) -> py::object {
        py::object self = a.self();
        py::object method = self.attr("sample_method");
        // The delegate was chosen in the constructor, so assigning sample_method later does not
        // switch it.
        if (method.equal(py::str("random"))) return self.attr("_obj").attr("sample")(a["data"]);
        if (method.equal(py::str("rosenblatt")))
            return self.attr("_obj").attr("sample")("data"_a = a["data"], "idx1"_a = a["idx1"], "idx2"_a = a["idx2"]);
        throw py::value_error("Unsupported sample_method");
    });
    sampler.build(m);

    auto random = m.cls("RandomSampler");
    random.method("__init__", "self, sample_ratio, sample_min=100, sample_max=2000, random_state=0", [](qv::Args& a) {
        for (const char* k : {"random_state", "sample_ratio", "sample_max", "sample_min"}) a.self().attr(k) = a[k];
    });
    random.method("sample", "self, data", random_sample);
    random.build(m);

    auto rosen = m.cls("RosenblattSubsampler");
    rosen.method("__init__", "self, sample_ratio, sample_min=100, sample_max=2000, bins=20, random_state=0",
                 [](qv::Args& a) {
                     for (const char* k : {"sample_ratio", "sample_max", "sample_min", "bins", "random_state"})
                         a.self().attr(k) = a[k];
                     a.self().attr("sample_idx") = py::none();
                     a.self().attr("shape") = py::none();
                 });
    rosen.method("sample", "self, data, idx1=0, idx2=1", rosenblatt_sample);
    rosen.build(m);
}

}  // namespace vistrel::calculation::sampler
