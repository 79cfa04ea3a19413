// quorvel.models.gaminet.interaction_screening._seed: keeping seeds inside
// the signed 32-bit range that the native random generator accepts.
#include "prelude.hpp"

namespace quorvel::models::gaminet::interaction_screening::_seed {

namespace {

constexpr const char* kModule = "quorvel.models.gaminet.interaction_screening._seed";
constexpr long long kTop = 2147483647LL;      // 2^31 - 1
constexpr long long kBottom = -2147483648LL;  // -2^31

// int(round(seed - floor(seed / divisor) * divisor)) with Python's numbers:
// true division, an integer floor and round-half-even, so integer seeds
// of any size stay exact up to the quotient's rounding.
py::object fold(py::handle seed, long long divisor) {
    py::object d = py::int_(divisor);
    py::object quotient = py::reinterpret_borrow<py::object>(seed) / d;
    py::object whole = qv::import("math").attr("floor")(quotient);
    py::object rest = py::reinterpret_borrow<py::object>(seed) - whole * d;
    return py::int_(qv::import("builtins").attr("round")(rest));
}

// Folds a seed of any size into the range; the upper fold adds 1 after the
// remainder, the lower one does not. An in-range seed comes back as is.
py::object normalize_initial_seed(qv::Args& a) {
    py::object seed = a["seed"];
    if (seed.is_none()) return seed;
    if (qv::greater(seed, py::int_(kTop))) return fold(seed, kTop) + py::int_(1);
    if (qv::less(seed, py::int_(kBottom))) return fold(seed, kBottom);
    return seed;
}

// The next seed, wrapping from the top of the range to its bottom.
py::object increment_seed(qv::Args& a) {
    py::object seed = a["seed"];
    if (seed.is_none()) return seed;
    if (qv::equals(seed, py::int_(kTop))) return py::int_(kBottom);
    return seed + py::int_(1);
}

}  // namespace

QV_MODULE(kModule) {
    m.doc("Seeds kept inside the signed 32-bit range of the native random generator.");
    m.def("normalize_initial_seed", "seed", normalize_initial_seed,
          "None, the seed itself when it lies in [-2**31, 2**31 - 1], or an int folded into that\n"
          "range: seed % (2**31 - 1) + 1 above it, the remainder by -2**31 below it.");
    m.def("increment_seed", "seed", increment_seed,
          "None, or the next seed: 2**31 - 1 wraps to -2**31, any other seed grows by one.");
}

}  // namespace quorvel::models::gaminet::interaction_screening::_seed
