// Kernels of the tree-ensemble decompositions (see tree_tables.hpp).
#include "native/tree_tables.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "native/parallel.hpp"

namespace qv::native {

namespace {

// Turns feature values into cell numbers, reads tables and piecewise linear models at those cells,
// adds blocks into tables, centres tables along one axis and evaluates B-spline bases. The lookup
// and piecewise kernels share cell_of, so they agree on boundaries and NaN. line_means and
// line_subtract share AxisLayout, so the means of one can be passed straight to the other. The
// threaded kernels split rows or lines into disjoint ranges, and each row or line writes only its
// own outputs.
constexpr std::size_t kRowsPerBlock = 1 << 14;
// Counted in lines, not cells, so the work in a block grows with the length of the axis.
constexpr std::size_t kLinesPerBlock = 1 << 12;

// Row-major layout of a table around one axis: `outer` lines blocks of
// `length` cells, each cell `inner` elements apart.
struct AxisLayout {
    std::size_t outer = 1, length = 1, inner = 1;
    AxisLayout(const std::size_t* shape, std::size_t k, std::size_t axis) {
        for (std::size_t j = 0; j < axis; ++j) outer *= shape[j];
        length = shape[axis];
        for (std::size_t j = axis + 1; j < k; ++j) inner *= shape[j];
    }
    std::size_t lines() const { return outer * inner; }
    // First cell of line `line` (numbered as line_means lays the means out).
    std::size_t first(std::size_t line) const { return (line / inner) * length * inner + line % inner; }
};

void lookup_rows(const LookupAxis* axes, std::size_t k, std::size_t begin, std::size_t end, const double* table,
                 bool right, double* out, bool accumulate) {
    for (std::size_t r = begin; r < end; ++r) {
        std::ptrdiff_t at = 0;
        for (std::size_t j = 0; j < k; ++j) {
            const LookupAxis& a = axes[j];
            // The offset is summed in signed arithmetic, so a negative stride or step works too.
            // An axis has n_thresholds + 1 cells, one more than its thresholds.
            at += cell_of(a.values[static_cast<std::ptrdiff_t>(r) * a.stride], a.thresholds, a.n_thresholds, right) *
                  a.table_step;
        }
        out[r] = accumulate ? out[r] + table[at] : table[at];
    }
}

}  // namespace

// Thresholds must be ascending. The result, 0 to m, counts the thresholds below x, or those not
// above it when `right` is false: with thresholds {1, 3}, x = 3 falls in cell 1 with `right` and
// in cell 2 without.
std::int64_t cell_of(double x, const double* thresholds, std::size_t m, bool right) {
    // Comparisons with NaN are false, so the searches below would give cell 0 with `right` and
    // cell m without; this puts NaN in the last cell either way.
    if (std::isnan(x)) return static_cast<std::int64_t>(m);
    const double* end = thresholds + m;
    const double* at = right ? std::lower_bound(thresholds, end, x) : std::upper_bound(thresholds, end, x);
    return at - thresholds;
}

void table_lookup(const LookupAxis* axes, std::size_t k, std::size_t n, const double* table, bool right, double* out,
                  bool accumulate, unsigned threads) {
    parallel_for(n, threads, kRowsPerBlock, [&](std::size_t begin, std::size_t end) {
        lookup_rows(axes, k, begin, end, table, right, out, accumulate);
    });
}

// Counts thresholds by a full scan in place of the binary search, with NaN counting every one to
// reach the same last cell as cell_of.
void table_lookup_naive(const LookupAxis* axes, std::size_t k, std::size_t n, const double* table, bool right,
                        double* out, bool accumulate) {
    for (std::size_t r = 0; r < n; ++r) {
        std::ptrdiff_t at = 0;
        for (std::size_t j = 0; j < k; ++j) {
            const LookupAxis& a = axes[j];
            const double x = a.values[static_cast<std::ptrdiff_t>(r) * a.stride];
            std::int64_t cell = 0;
            for (std::size_t t = 0; t < a.n_thresholds; ++t)
                if (std::isnan(x) || (right ? a.thresholds[t] < x : a.thresholds[t] <= x)) ++cell;
            at += cell * a.table_step;
        }
        out[r] = accumulate ? out[r] + table[at] : table[at];
    }
}

// Each block covers lo <= index < hi on every axis and must lie within the shape, as no bound is
// checked. Overlapping blocks add up.
void block_add(double* table, const std::size_t* shape, std::size_t k, std::size_t blocks, const std::int64_t* lo,
               const std::int64_t* hi, const double* values) {
    std::vector<std::size_t> step(k, 1);
    // Shape {2, 3, 4} gives steps {12, 4, 1}.
    for (std::size_t j = k; j-- > 1;) step[j - 1] = step[j] * shape[j];
    std::vector<std::int64_t> index(k);
    for (std::size_t b = 0; b < blocks; ++b) {
        const std::int64_t* l = lo + b * k;
        const std::int64_t* h = hi + b * k;
        bool empty = false;
        // One empty axis empties the whole block. It has to be skipped here because the odometer
        // writes a cell before it tests any bound.
        for (std::size_t j = 0; j < k; ++j) empty = empty || l[j] >= h[j];
        if (empty) continue;
        if (k == 0) {
            table[0] += values[b];
            continue;
        }
        std::copy(l, l + k, index.begin());
        // Odometer over the block, last axis fastest.
        while (true) {
            std::size_t at = 0;
            for (std::size_t j = 0; j < k; ++j) at += static_cast<std::size_t>(index[j]) * step[j];
            table[at] += values[b];
            std::size_t j = k;
            // An axis that reaches its end goes back to its start and carries to the one before:
            // lo {0, 1} and hi {2, 3} visit (0,1), (0,2), (1,1), (1,2).
            while (j-- > 0) {
                if (++index[j] < h[j]) break;
                index[j] = l[j];
            }
            // The index wraps below zero only when the first axis has carried too, which means the
            // block is done.
            if (j == static_cast<std::size_t>(-1)) break;
        }
    }
}

void line_means(const double* table, const double* weights, const std::size_t* shape, std::size_t k,
                std::size_t axis, double* means, unsigned threads) {
    const AxisLayout layout(shape, k, axis);
    parallel_for(layout.lines(), threads, kLinesPerBlock, [&](std::size_t begin, std::size_t end) {
        for (std::size_t line = begin; line < end; ++line) {
            const std::size_t first = layout.first(line);
            double sum = 0, weighted = 0, total_weight = 0;
            for (std::size_t c = 0; c < layout.length; ++c) {
                const std::size_t at = first + c * layout.inner;
                const double w = weights ? weights[at] : 1.0;
                sum += table[at];
                weighted += w * table[at];
                total_weight += w;
            }
            // A line without positive total weight takes its plain mean instead of dividing by
            // zero: values 2 and 4 give 3.5 under weights 1 and 3, but 3 under weights 0 and 0.
            means[line] = total_weight > 0 ? weighted / total_weight : sum / static_cast<double>(layout.length);
        }
    });
}

// The means must be numbered for the same shape and axis. Subtracting the output of line_means
// leaves each line with a mean of zero under the same weights, up to rounding.
void line_subtract(double* table, const std::size_t* shape, std::size_t k, std::size_t axis, const double* means,
                   unsigned threads) {
    const AxisLayout layout(shape, k, axis);
    parallel_for(layout.lines(), threads, kLinesPerBlock, [&](std::size_t begin, std::size_t end) {
        for (std::size_t line = begin; line < end; ++line) {
            const std::size_t first = layout.first(line);
            for (std::size_t c = 0; c < layout.length; ++c) table[first + c * layout.inner] -= means[line];
        }
    });
}

void piecewise_linear_1d(const double* x, std::ptrdiff_t stride, std::size_t n, const double* inner,
                         std::size_t n_inner, const double* coef, const double* intercept, double* out,
                         bool accumulate, unsigned threads) {
    parallel_for(n, threads, kRowsPerBlock, [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) {
            const double v = x[static_cast<std::ptrdiff_t>(r) * stride];
            // Segments are closed on the right, so a value equal to inner[i] uses segment i; coef
            // and intercept need n_inner + 1 entries.
            const std::int64_t s = cell_of(v, inner, n_inner, true);
            const double y = v * coef[s] + intercept[s];
            out[r] = accumulate ? out[r] + y : y;
        }
    });
}

void piecewise_linear_2d(const double* xa, const double* xb, std::ptrdiff_t stride, std::size_t n,
                         const double* inner1, std::size_t n_inner1, const double* inner2, std::size_t n_inner2,
                         const double* coef1, const double* coef2, const double* intercept, double* out,
                         bool accumulate, unsigned threads) {
    // Cells are row-major with the second feature fastest: two inner2 breakpoints make 3 columns,
    // so cell (1, 2) is entry 5.
    const std::int64_t columns = static_cast<std::int64_t>(n_inner2) + 1;
    parallel_for(n, threads, kRowsPerBlock, [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) {
            const double a = xa[static_cast<std::ptrdiff_t>(r) * stride];
            const double b = xb[static_cast<std::ptrdiff_t>(r) * stride];
            const std::int64_t at = cell_of(a, inner1, n_inner1, true) * columns + cell_of(b, inner2, n_inner2, true);
            const double y = (a * coef1[at] + b * coef2[at]) + intercept[at];
            out[r] = accumulate ? out[r] + y : y;
        }
    });
}

}  // namespace qv::native

namespace qv::native {

namespace {

// Cox-de Boor recursion: degree p is blended from degree p - 1, which has one more column, down to
// interval indicators at degree 0. Knots must be non-decreasing and number more than p + 1, or the
// unsigned column count fails.
void basis_order(const double* x, std::size_t n, std::size_t p, const double* t, std::size_t knots,
                 std::vector<double>& out) {
    const std::size_t m = knots - 1, cols = m - p;
    out.assign(n * cols, 0.0);
    if (p == 0) {
        for (std::size_t r = 0; r < n; ++r)
            for (std::size_t i = 0; i < cols; ++i) out[r * cols + i] = (t[i] <= x[r] && x[r] < t[i + 1]) ? 1.0 : 0.0;
    } else {
        std::vector<double> lower;
        basis_order(x, n, p - 1, t, knots, lower);
        const std::size_t lower_cols = cols + 1;
        for (std::size_t r = 0; r < n; ++r)
            for (std::size_t i = 0; i < cols; ++i) {
                // Repeated knots give a zero width, whose term is dropped. Degree 1 on knots {0,
                // 0, 1, 1} at x = 0.25 has lower values {0, 1, 0} and yields 0.75 and 0.25.
                const double d1 = t[i + p] - t[i], d2 = t[i + p + 1] - t[i + 1];
                const double first = d1 != 0 ? (x[r] - t[i]) / d1 : 0.0;
                const double second = d2 != 0 ? (t[i + p + 1] - x[r]) / d2 : 0.0;
                out[r * cols + i] = first * lower[r * lower_cols + i] + second * lower[r * lower_cols + i + 1];
            }
    }
    // The degree 0 intervals are open on the right, so the last knot lies in none of them; setting
    // the last column at every degree keeps the basis from vanishing there.
    for (std::size_t r = 0; r < n; ++r)
        if (x[r] == t[m]) out[r * cols + cols - 1] = 1.0;
}

}  // namespace

void bspline_basis(const double* x, std::size_t n, std::size_t p, const double* t, std::size_t m_plus_1, double* out) {
    const std::size_t m = m_plus_1 - 1;
    std::vector<double> clamped(x, x + n);
    // Values outside the spline's domain take the basis at its nearer end, so a fitted curve stays
    // constant beyond it.
    for (double& v : clamped) v = std::min(std::max(v, t[p]), t[m - p]);
    std::vector<double> basis;
    basis_order(clamped.data(), n, p, t, m_plus_1, basis);
    std::copy(basis.begin(), basis.end(), out);
}

}  // namespace qv::native
