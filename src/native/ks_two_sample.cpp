// The radix sort of doubles and the two-sample Kolmogorov-Smirnov statistic
// declared in ks_two_sample.hpp.
#include "native/ks_two_sample.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <stdexcept>

namespace qv::native {

namespace {

constexpr int kDigitBits = 11;
constexpr int kDigits = 6;  // 6 x 11 bits cover the 64 of a key
constexpr std::size_t kBuckets = std::size_t{1} << kDigitBits;
constexpr std::size_t kRadixFrom = 4096;  // fewer values: std::sort

// A key whose unsigned order is the order of the doubles: negative values
// have every bit flipped, the others only the sign bit.
std::uint64_t key_of(double v) {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(v);
    return (bits >> 63) ? ~bits : bits | (std::uint64_t{1} << 63);
}

double value_of(std::uint64_t key) {
    return std::bit_cast<double>((key >> 63) ? key & ~(std::uint64_t{1} << 63) : ~key);
}

unsigned digit(std::uint64_t key, int d) {
    return static_cast<unsigned>((key >> (d * kDigitBits)) & (kBuckets - 1));
}

}  // namespace

void sort_doubles(std::vector<double>& values) {
    const std::size_t n = values.size();
    if (n < kRadixFrom) {
        std::sort(values.begin(), values.end());
        return;
    }
    std::vector<std::uint64_t> keys(n), other(n);
    std::vector<std::array<std::size_t, kBuckets>> counts(kDigits);
    for (auto& c : counts) c.fill(0);
    for (std::size_t j = 0; j < n; ++j) {
        const std::uint64_t k = key_of(values[j]);
        keys[j] = k;
        for (int d = 0; d < kDigits; ++d) ++counts[d][digit(k, d)];
    }
    for (int d = 0; d < kDigits; ++d) {
        auto& c = counts[d];
        // a digit that every key shares leaves the order as it is
        if (c[digit(keys[0], d)] == n) continue;
        std::size_t start = 0;
        for (std::size_t b = 0; b < kBuckets; ++b) {
            const std::size_t here = c[b];
            c[b] = start;
            start += here;
        }
        for (std::size_t j = 0; j < n; ++j) other[c[digit(keys[j], d)]++] = keys[j];
        keys.swap(other);
    }
    for (std::size_t j = 0; j < n; ++j) values[j] = value_of(keys[j]);
}

double ks_statistic(std::span<const double> x, std::span<const double> y) {
    if (x.empty() || y.empty()) throw std::invalid_argument("ks_statistic needs at least one value in each sample");
    std::vector<double> a(x.begin(), x.end()), b(y.begin(), y.end());
    sort_doubles(a);
    sort_doubles(b);
    const double na = static_cast<double>(a.size()), nb = static_cast<double>(b.size());
    double largest = 0.0, smallest = 0.0;  // both functions are 0 below every value
    std::size_t i = 0, j = 0;
    while (i < a.size() || j < b.size()) {
        // the next pooled value, and every value of either sample up to it
        const double v = i == a.size() ? b[j] : j == b.size() ? a[i] : std::min(a[i], b[j]);
        while (i < a.size() && a[i] <= v) ++i;
        while (j < b.size() && b[j] <= v) ++j;
        const double d = static_cast<double>(i) / na - static_cast<double>(j) / nb;
        largest = std::max(largest, d);
        smallest = std::min(smallest, d);
    }
    // the larger one; on a tie the largest difference, never a -0.0
    const double below = std::clamp(-smallest, 0.0, 1.0);
    return below > largest ? below : largest;
}

double ks_reported_statistic(double d, std::size_t nx, std::size_t ny) {
    constexpr std::size_t kExactUpTo = 10000;
    constexpr double kInt32Max = 2147483647.0;
    if (std::max(nx, ny) > kExactUpTo || nx == 0 || ny == 0) return d;
    const std::size_t g = std::gcd(nx, ny), nxg = nx / g, nyg = ny / g;
    if (static_cast<double>(nxg) >= kInt32Max / static_cast<double>(nyg)) return d;
    const double lcm = static_cast<double>(nxg * ny);
    return std::nearbyint(d * lcm) / lcm;  // the default rounding mode rounds ties to even
}

}  // namespace qv::native
