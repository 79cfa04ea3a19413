// Lanes of doubles for the kernels' inner loops: one source compiled for
// the baseline processor (two lanes) and for AVX2 with FMA (four lanes),
// chosen when the kernel runs.
//
// A kernel writes its loop once as an always-inline template over the lane
// type V, instantiates it in a plain function with f64x2 and in a function
// marked QV_WIDE_LANES with lanes::Wide, and calls the second when
// use_wide_lanes(choice) says so. Only those marked functions hold AVX code:
// the templates they inline, and whatever out-of-line code they call
// (std::vector, std::sort), are compiled for the baseline, so no AVX
// instruction reaches a function another file may share.
//
// Lane values only pass between always-inline functions, so the ABI GCC
// warns about (-Wpsabi) for four-lane values in baseline code never applies;
// GCC reports it where a template is used, so a file that instantiates lane
// code silences it at its top.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <numbers>

namespace qv::native {

// Which build of a kernel's lane code runs. Callers leave the default;
// tests pass Baseline to check the two-lane build on any machine.
enum class Lanes { Widest, Baseline };

// True when the four-lane build may run: x86-64 with AVX2 and FMA, and the
// caller did not ask for the baseline.
inline bool use_wide_lanes(Lanes choice) {
#if defined(__x86_64__) && defined(__GNUC__)
    static const bool capable = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return choice == Lanes::Widest && capable;
#else
    (void)choice;
    return false;
#endif
}

namespace lanes {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

typedef double f64x2 __attribute__((vector_size(16)));
typedef std::int64_t i64x2 __attribute__((vector_size(16)));
typedef double f64x4 __attribute__((vector_size(32)));
typedef std::int64_t i64x4 __attribute__((vector_size(32)));

// The integer lanes of the same width, for masks and exponent bits.
template <class V>
struct IntsOf;
template <>
struct IntsOf<f64x2> {
    using type = i64x2;
};
template <>
struct IntsOf<f64x4> {
    using type = i64x4;
};
template <class V>
using Ints = typename IntsOf<V>::type;

template <class V>
constexpr std::size_t kWidth = sizeof(V) / sizeof(double);

// The lanes of the wide build, and the mark of the functions that hold it.
#if defined(__x86_64__) && defined(__GNUC__)
using Wide = f64x4;
#define QV_WIDE_LANES [[gnu::target("avx2,fma")]]
#else
using Wide = f64x2;
#define QV_WIDE_LANES
#endif

// The widest lane count: padding a buffer to a multiple of it suits both builds.
constexpr std::size_t kMaxWidth = 4;

template <class V>
[[gnu::always_inline]] inline V load(const double* p) {
    V v;
    std::memcpy(&v, p, sizeof(V));
    return v;
}

template <class V>
[[gnu::always_inline]] inline void store(double* p, const V& v) {
    std::memcpy(p, &v, sizeof(V));
}

template <class V>
[[gnu::always_inline]] inline V splat(double a) {
    return V{} + a;
}

// v where mask is set, 0 elsewhere (mask from a lane comparison).
template <class V>
[[gnu::always_inline]] inline V select(const Ints<V>& mask, const V& v) {
    return (V)((Ints<V>)v & mask);
}

template <class V>
[[gnu::always_inline]] inline double sum(const V& v) {
    double s = 0.0;
    for (std::size_t l = 0; l < kWidth<V>; ++l) s += v[l];
    return s;
}

// The lowest argument exp_in_range takes; exp(kExpFloor) is 8e-304.
constexpr double kExpFloor = -698.0;

// exp(a) in every lane for a in [kExpFloor, 700], within 1e-14 relative:
// Cody-Waite reduction to r in [-ln 2 / 2, ln 2 / 2], the Taylor polynomial
// of degree 11 (truncation below 6.3e-15 relative), and the power of two
// built in the exponent bits. Lanes outside that range hold arbitrary bits,
// for the caller to mask.
template <class V>
[[gnu::always_inline]] inline V exp_in_range(const V& a) {
    const V shifter = splat<V>(0x1.8p52);  // adding it rounds to an integer, kept in the low bits
    const V t = a * std::numbers::log2e + shifter;
    const V k = t - shifter;
    // ln 2 in two parts, the first short enough that k times it is exact.
    const V r = (a - k * 6.93147180369123816490e-01) - k * 1.90821492927058770002e-10;
    V p = 1.0 / 39916800.0 * r + 1.0 / 3628800.0;
    p = p * r + 1.0 / 362880.0;
    p = p * r + 1.0 / 40320.0;
    p = p * r + 1.0 / 5040.0;
    p = p * r + 1.0 / 720.0;
    p = p * r + 1.0 / 120.0;
    p = p * r + 1.0 / 24.0;
    p = p * r + 1.0 / 6.0;
    p = p * r + 0.5;
    p = p * r + 1.0;
    p = p * r + 1.0;
    const Ints<V> biased = ((Ints<V>)t - (Ints<V>)shifter) + 1023;
    return p * (V)(biased << 52);
}

// exp(a) for a up to 700, and 0 in lanes with a < kExpFloor (NaN included).
template <class V>
[[gnu::always_inline]] inline V exp(const V& a) {
    const Ints<V> keep = a >= kExpFloor;
    const V clamped = (V)(((Ints<V>)a & keep) | ((Ints<V>)splat<V>(kExpFloor) & ~keep));
    return select<V>(keep, exp_in_range(clamped));
}

#pragma GCC diagnostic pop

}  // namespace lanes

}  // namespace qv::native
