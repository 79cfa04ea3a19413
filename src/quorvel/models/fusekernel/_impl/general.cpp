// quorvel.models.fusekernel._impl.general: the general fusion road of the
// fused-kernel model: the kernel channels and their construction, the
// convex weight candidates, the weight-and-ridge selectors and the softmax
// temperature. Torch and numpy calls (their LAPACK does the factorisations);
// the tree blocks come from the native co-membership kernel of `trees`.
#include "prelude.hpp"

#include "_skm/torch_steps.hpp"
#include "general_docs.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::models::fusekernel::_impl::general {

namespace {

using namespace quorvel::models::fusekernel::skm_steps;

constexpr const char* kModule = "quorvel.models.fusekernel._impl.general";
constexpr qv::ThisModule self_module{kModule};
constexpr double kInf = std::numeric_limits<double>::infinity();

py::object kernel_op(const char* name) { return qv::import("quorvel.models.fusekernel._impl.kernels").attr(name); }
py::object head_op(const char* name) { return qv::import("quorvel.models.fusekernel._impl.heads").attr(name); }
py::object float32() { return torch().attr("float32"); }
py::object float64() { return torch().attr("float64"); }

// operator.index(v): whole numbers only, a float is a TypeError.
long long whole(py::handle v) { return qv::steal_checked(PyNumber_Index(v.ptr())).cast<long long>(); }

// ---------------------------------------------------------------- weight candidates

// Compositions of `total` into `parts` parts in ascending lexicographic
// order. The successor of c: the rightmost j < parts - 1 whose tail c[j+1..]
// is not empty takes one more unit, and the rest of that tail moves to the
// last part.
class Compositions {
public:
    Compositions(long long total, long long parts) : c_(static_cast<std::size_t>(parts), 0) { c_.back() = total; }

    std::optional<std::vector<long long>> next() {
        if (done_) return std::nullopt;
        std::vector<long long> current = c_;
        advance();
        return current;
    }

private:
    void advance() {
        long long tail = 0;
        for (std::size_t j = c_.size() - 1; j-- > 0;) {
            tail += c_[j + 1];
            if (tail == 0) continue;
            c_[j] += 1;
            for (std::size_t k = j + 1; k + 1 < c_.size(); ++k) c_[k] = 0;
            c_.back() = tail - 1;
            return;
        }
        done_ = true;
    }

    std::vector<long long> c_;
    bool done_ = false;
};

std::shared_ptr<Compositions> compositions_of(long long total, long long parts) {
    if (parts < 1)
        qv::raise(PyExc_ValueError, "parts must be at least 1, got " + std::to_string(parts) +
                                        ": a composition needs one part or more");
    if (total < 0)
        qv::raise(PyExc_ValueError, "total must be at least 0, got " + std::to_string(total) +
                                        ": only non-negative totals have compositions");
    return std::make_shared<Compositions>(total, parts);
}

py::tuple as_tuple(const std::vector<long long>& c) {
    py::tuple out(c.size());
    for (std::size_t i = 0; i < c.size(); ++i) out[i] = py::int_(c[i]);
    return out;
}

py::array_t<double> grid_point(const std::vector<long long>& c, long long res) {
    py::array_t<double> point(static_cast<py::ssize_t>(c.size()));
    double* p = point.mutable_data();
    for (std::size_t i = 0; i < c.size(); ++i) p[i] = static_cast<double>(c[i]) / static_cast<double>(res);
    return point;
}

py::object compositions(qv::Args& a) {
    auto walk = compositions_of(whole(a["total"]), whole(a["parts"]));
    return qv::make_generator("_compositions", [walk](py::handle) -> std::optional<py::object> {
        std::optional<std::vector<long long>> c = walk->next();
        if (!c) return std::nullopt;
        return py::object(as_tuple(*c));
    });
}

long long checked_resolution(py::handle res) {
    const long long r = whole(res);
    if (r < 1) qv::raise(PyExc_ValueError, "res must be at least 1, got " + std::to_string(r) + ": the grid steps by 1/res");
    return r;
}

py::object simplex_grid(qv::Args& a) {
    const long long res = checked_resolution(a["res"]);
    auto walk = compositions_of(res, whole(a["C"]));
    return qv::make_generator("_simplex_grid", [walk, res](py::handle) -> std::optional<py::object> {
        std::optional<std::vector<long long>> c = walk->next();
        if (!c) return std::nullopt;
        return py::object(grid_point(*c, res));
    });
}

long long grid_res(long long C, py::handle cap) {
    if (C < 2)
        qv::raise(PyExc_ValueError, "C must be at least 2, got " + std::to_string(C) +
                                        ": one channel has a one-point grid at every resolution");
    py::object comb = qv::import("math").attr("comb");
    long long res = 1;
    while (!qv::greater(comb(py::int_(res + C), py::int_(C - 1)), cap)) ++res;
    return std::max(res, 2LL);
}

py::list weight_candidates(long long C, py::handle fusion_cap) {
    if (C < 1) qv::raise(PyExc_ValueError, "C must be at least 1, got " + std::to_string(C) + ": pass the channel count");
    py::list cands;
    if (C == 1) {
        cands.append(grid_point({1}, 1));
        return cands;
    }
    if (C == 2) {
        py::array_t<double> ts = numpy().attr("linspace")(0.0, 1.0, 21);
        for (py::ssize_t i = 0; i < ts.size(); ++i) {
            py::array_t<double> w(2);
            w.mutable_data()[0] = 1.0 - ts.at(i);
            w.mutable_data()[1] = ts.at(i);
            cands.append(w);
        }
        return cands;
    }
    const long long res = grid_res(C, fusion_cap);
    Compositions walk(res, C);
    while (std::optional<std::vector<long long>> c = walk.next()) cands.append(grid_point(*c, res));
    py::object eye = numpy().attr("eye")(py::int_(C), "dtype"_a = numpy().attr("float64"));
    for (long long c = 0; c < C; ++c) cands.append(at(eye, c));
    cands.append(numpy().attr("full")(py::int_(C), 1.0 / static_cast<double>(C)));
    return cands;
}

// The float64 unit vector of channel 0: the fall-back weights of every grid selector.
py::object first_channel(long long C) {
    return at(numpy().attr("eye")(py::int_(C), "dtype"_a = numpy().attr("float64")), 0);
}

}  // namespace

QV_MODULE(kModule) {
    m.doc(docs::kModule);
    m.def("_compositions", "total, parts", compositions, docs::kCompositions);
    m.def("_simplex_grid", "C, res", simplex_grid, docs::kSimplexGrid);
    m.def("_grid_res", "C, cap", [](qv::Args& a) { return grid_res(whole(a["C"]), a["cap"]); }, docs::kGridRes);
    m.def("_weight_candidates", "C, fusion_cap",
          [](qv::Args& a) { return weight_candidates(whole(a["C"]), a["fusion_cap"]); }, docs::kWeightCandidates);
}

}  // namespace quorvel::models::fusekernel::_impl::general
