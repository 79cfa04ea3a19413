// quorvel.models.fusekernel._impl._skm.interpret: SpectralInterpreter, the
// reader of a fitted spectral kernel machine's learned kernel (ARD
// importance, metric interaction, partial dependence, the per-bank split,
// the generalized functional ANOVA, figures), FanovaResult, and the module
// conveniences feature_importance and fanova.
#include "prelude.hpp"

#include "interpret_docs.hpp"
#include "interpret_fanova.hpp"
#include "torch_steps.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

namespace quorvel::models::fusekernel::_impl::_skm::interpret {

namespace {

using skm_steps::NoGrad;
using skm_steps::np;
using skm_steps::torch;

// Used to find this module's Python classes by name when a call needs them, which keeps the C++
// code free of stored class objects.
constexpr qv::ThisModule self_module{"quorvel.models.fusekernel._impl._skm.interpret"};

using F64 = py::array_t<double, py::array::c_style | py::array::forcecast>;

py::handle builtins() { return qv::import("builtins"); }
py::object float64() { return qv::np().attr("float64"); }

// np.asarray(x, dtype=float64)
py::object as_f64(py::handle x) { return qv::np().attr("asarray")(x, "dtype"_a = float64()); }

// A C-contiguous float64 array of x (a copy only when x is not one).
F64 contiguous(py::handle x) { return qv::np().attr("ascontiguousarray")(x, "dtype"_a = float64()).cast<F64>(); }

// An integer argument through operator.index (a TypeError for floats and text).
long long whole(py::handle v) { return qv::import("operator").attr("index")(v).cast<long long>(); }

// A host copy of a tensor.
py::object host(py::handle tensor) {
    // For a CPU tensor, numpy() shares the tensor's memory, so the outer np.array is what makes
    // the copy. Without it, later in-place updates of a parameter would show through in the stored
    // array.
    return qv::np().attr("array")(tensor.attr("detach")().attr("cpu")().attr("numpy")());
}

py::object getattr_or_none(py::handle obj, const char* name) {
    // With a default given, Python's getattr swallows AttributeError alone; another error raised
    // inside a property still reaches the caller.
    return builtins().attr("getattr")(obj, name, py::none());
}

// float(seq[i])
double item_float(py::handle seq, long long i) { return qv::as_float(qv::item(seq, py::int_(i))).cast<double>(); }

// A model without the is_clf_ attribute counts as a regressor.
bool is_classifier(py::handle model) { return qv::truthy(builtins().attr("getattr")(model, "is_clf_", false)); }

// The slice `:` (every index of an axis).
py::object every() { return builtins().attr("slice")(py::none()); }

// seq[start:stop] with Python's slice rules (stop None keeps everything).
py::object head(py::handle seq, py::handle stop) {
    // Used for the `top` and `limit` arguments, which therefore follow slice rules: None keeps
    // everything, a stop beyond the end is harmless, and -1 on three entries keeps the first two.
    return qv::item(seq, builtins().attr("slice")(py::none(), stop));
}

// format(value, pattern)
std::string fmt(py::handle value, const std::string& pattern) {
    return builtins().attr("format")(value, pattern).cast<std::string>();
}
std::string fmt(double value, const std::string& pattern) { return fmt(py::float_(value), pattern); }
// Pads on the left and never cuts, so text longer than width pushes its row out of line. Callers
// first widen the column to the longest label.
std::string right(py::handle text, long long width) { return fmt(py::str(text), ">" + std::to_string(width)); }
long long text_length(py::handle v) { return static_cast<long long>(py::len(py::str(v))); }

std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
    return out;
}

// Feature positions by descending value: the reverse of a stable ascending
// sort, so among equal values the higher position comes first (NaN, which
// numpy sorts last, comes first).
std::vector<long long> descending_order(const F64& values) {
    const double* v = values.data();
    std::vector<long long> order(values.size());
    std::iota(order.begin(), order.end(), 0LL);
    // NaN is ordered above every number and level with another NaN, which gives stable_sort the
    // consistent ordering it requires. For values 0.2, NaN, 0.5, 0.2 the ascending order is 0, 3,
    // 2, 1, and the reversal below returns 1, 2, 3, 0.
    std::stable_sort(order.begin(), order.end(), [v](long long a, long long b) {
        if (std::isnan(v[b])) return !std::isnan(v[a]);
        return v[a] < v[b];
    });
    std::reverse(order.begin(), order.end());
    return order;
}

// A column position in 0 .. d - 1 (negative positions count from the end),
// or numpy's IndexError for one outside the columns.
long long column(py::handle feature, long long d) {
    long long j = whole(feature);
    // The range is checked before the shift, so the result can index raw row memory directly. With
    // d = 5, -1 becomes 4 and -5 becomes 0, while 5 and -6 raise.
    if (j < -d || j >= d)
        qv::raise(PyExc_IndexError,
                  "index " + std::to_string(j) + " is out of bounds for axis 1 with size " + std::to_string(d));
    return j < 0 ? j + d : j;
}

// ---------------------------------------------------------------- names and construction

py::list settle_feature_names(py::handle model, long long d, py::handle given) {
    // Names passed by the caller win over stored ones, keep their own type, and must match d
    // exactly. A mismatch is an error here because the caller asked for these names.
    if (!given.is_none()) {
        py::list names;
        for (py::handle n : given) names.append(n);
        if (static_cast<long long>(names.size()) != d)
            qv::raise(PyExc_ValueError, "feature_names has " + std::to_string(names.size()) + " entries, expected " +
                                            std::to_string(d));
        return names;
    }
    // Stored names are looked for on the model first and on its scaler second.
    py::object candidate = getattr_or_none(model, "feature_names_in_");
    if (candidate.is_none()) {
        py::object scaler = getattr_or_none(model, "scaler_");
        if (!scaler.is_none()) candidate = getattr_or_none(scaler, "feature_names_in_");
    }
    py::list names;
    // Stored names of the wrong length are passed over without an error, and the columns are then
    // called x0, x1 and so on. Accepted ones are turned into text.
    if (!candidate.is_none() && static_cast<long long>(py::len(candidate)) == d) {
        for (py::handle n : candidate) names.append(py::str(n));
        return names;
    }
    for (long long j = 0; j < d; ++j) names.append(py::str("x" + std::to_string(j)));
    return names;
}

py::object feature_names_fn(qv::Args& a) { return settle_feature_names(a["model"], whole(a["d"]), a["feature_names"]); }

// The frequency half of every bank's spectrum, stacked (H, d, K): the
// `omegas` themselves in free mode, the quadrature atoms in density mode.
py::object stacked_frequencies(py::handle smix) {
    NoGrad no_grad;
    const long long H = whole(smix.attr("H"));
    py::list banks;
    for (long long h = 0; h < H; ++h) {
        // The first entry of the bank's spectrum is its frequencies; the rest of the tuple is not
        // used here.
        py::tuple bank = smix.attr("_bank_spectrum")(py::int_(h));
        banks.append(host(bank[0]));
    }
    // np.stack needs at least one bank and equal shapes across the banks.
    return qv::np().attr("stack")(banks);
}

void init(qv::Args& a) {
    py::object self = a.self();
    py::object model = a["model"];
    // Tested before anything is stored, so a model without this front-end gets an explanation
    // instead of a bare AttributeError from a later step.
    py::object smix = getattr_or_none(model, "smix_");
    if (smix.is_none())
        qv::raise(PyExc_TypeError, qv::type_name(model) +
                                       " has no ARD front-end. ARD interpretation is available for MSSKM and "
                                       "VariationalMSSKM; the additive GAMs expose shape_function(j) instead.");
    self.attr("model") = model;
    self.attr("smix") = smix;
    const long long d = whole(smix.attr("d"));
    self.attr("d") = py::int_(d);
    self.attr("feature_names") = settle_feature_names(model, d, a["feature_names"]);
    // Relevance, amplitudes, frequencies and bank weights are gathered once here and serve
    // importance and energy. Responses, the interaction matrix and the bank split go to the model
    // or smix at each call, so build a new interpreter after refitting.
    self.attr("relevance_") = smix.attr("ard")();
    self.attr("_a") = smix.attr("spectrum")();
    self.attr("_omega") = stacked_frequencies(smix);
    self.attr("_w") = host(smix.attr("w")());
    py::object a2 = py::object(self.attr("_a")) * self.attr("_a");
    // Sums w_h * a^2 over banks and frequencies, leaving one number per feature. With two banks
    // weighted 0.7 and 0.3, K = 1 and amplitudes 1 and 2, a feature has energy 0.7 * 1 + 0.3 * 4 =
    // 1.9.
    self.attr("energy_") = qv::np().attr("einsum")("h,hdk->d", self.attr("_w"), a2);
}

py::str repr(qv::Args& a) {
    py::object self = a.self();
    py::object smix = self.attr("smix");
    return py::str("SpectralInterpreter(d=" + py::str(self.attr("d")).cast<std::string>() +
                   ", H=" + py::str(smix.attr("H")).cast<std::string>() +
                   ", K=" + py::str(smix.attr("K")).cast<std::string>() + ")");
}

// ---------------------------------------------------------------- importance and interaction

py::object importance_of(py::handle self, bool normalize) {
    py::object np = qv::np();
    py::object a = self.attr("_a"), omega = self.attr("_omega"), s = self.attr("relevance_");
    // Squared relevance times the bank-weighted sum of a^2 * omega^2, so a feature counts more
    // when its amplitudes sit at high frequencies. With one bank of weight 1, s = 2, a = 1 and
    // omega = 0.5 the result is 4 * 0.25 = 1.
    py::object raw = s * s * np.attr("einsum")("h,hdk,hdk->d", self.attr("_w"), a * a, omega * omega);
    if (!normalize) return raw;
    py::object total = raw.attr("sum")();
    // A total of zero, or a NaN total, fails the comparison and returns the raw values, which
    // avoids a division by zero.
    return qv::greater(total, py::int_(0)) ? raw / total : raw;
}

py::object feature_importance(qv::Args& a) { return importance_of(a.self(), qv::truthy(a["normalize"])); }

py::list ranking(qv::Args& a) {
    py::object self = a.self();
    // Goes through the Python method, so a subclass that overrides feature_importance also changes
    // the ranking.
    F64 imp = contiguous(self.attr("feature_importance")("normalize"_a = a["normalize"]));
    py::list names = self.attr("feature_names");
    py::list out;
    for (long long j : descending_order(imp)) out.append(py::make_tuple(names[j], py::float_(imp.data()[j])));
    return out;
}

py::object interaction_matrix(qv::Args& a) {
    py::object self = a.self();
    py::object np = qv::np();
    py::object smix = self.attr("smix");
    py::object d = self.attr("d");
    py::object twoK = py::int_(2 * whole(smix.attr("K")));
    py::object inter;
    if (qv::truthy(builtins().attr("getattr")(smix, "mix", true))) {
        py::object W = host(smix.attr("enc").attr("weight"));
        // Each feature owns 2K consecutive columns of the encoder weight, and the reshape relies
        // on that layout. With d = 3 and K = 2, W has 12 columns and the 12 by 12 product becomes
        // (3, 4, 3, 4).
        py::object M = np.attr("matmul")(W.attr("T"), W).attr("reshape")(d, twoK, d, twoK);
        // Summing the squares over axes 1 and 3 collapses each 2K by 2K block to its Frobenius
        // norm, leaving a (d, d) matrix.
        inter = np.attr("sqrt")((M * M).attr("sum")("axis"_a = py::make_tuple(1, 3)));
    } else {
        py::object Wb = host(smix.attr("Wb"));
        // In block mode each feature has a weight matrix of its own and no product joins two
        // features, so the result is a diagonal matrix of Frobenius norms.
        py::object B = np.attr("einsum")("dki,dli->dkl", Wb, Wb);
        inter = np.attr("diag")(np.attr("sqrt")((B * B).attr("sum")("axis"_a = py::make_tuple(1, 2))));
    }
    // np.array makes a fresh float64 copy, which the in-place diagonal fill below can write to.
    inter = np.attr("array")(inter, "dtype"_a = float64());
    // The diagonal is cleared before scaling, so the largest remaining entry sets the scale. With
    // 4 on the diagonal and 2 beside it, the off-diagonal entry becomes 1 when the diagonal is
    // cleared and 0.5 when it is kept.
    if (qv::truthy(a["zero_diagonal"])) np.attr("fill_diagonal")(inter, 0.0);
    if (qv::truthy(a["normalize"])) {
        py::object largest = inter.attr("max")();
        // An all-zero matrix, such as a block-mode one with its diagonal cleared, is returned
        // unscaled.
        if (qv::greater(largest, py::int_(0))) inter = inter / largest;
    }
    return inter;
}

std::string summary_line(py::handle name, long long width, double imp, double rel, double energy) {
    // The number widths 10, 9 and 8 match the dash runs and headings in summary, so change them
    // together.
    return right(name, width) + "  " + fmt(imp, "10.4f") + "  " + fmt(rel, "9.4f") + "  " + fmt(energy, "8.4f");
}

py::str summary(qv::Args& a) {
    py::object self = a.self();
    F64 imp = contiguous(self.attr("feature_importance")("normalize"_a = true));
    F64 rel = contiguous(self.attr("relevance_"));
    F64 energy = contiguous(self.attr("energy_"));
    py::list names = self.attr("feature_names");
    py::list order;
    for (long long j : descending_order(imp)) order.append(py::int_(j));
    py::list kept = head(order, a["top"]);
    // Seven is the length of the heading "feature". Only the rows kept by `top` can widen the
    // column, so a long name that was cut off does not affect the layout.
    long long width = 7;
    for (py::handle j : kept) width = std::max(width, text_length(names[j.cast<long long>()]));
    std::vector<std::string> lines{right(py::str("feature"), width) + "  importance  relevance    energy",
                                   std::string(width, '-') + "  ----------  ---------  --------"};
    for (py::handle jh : kept) {
        const long long j = jh.cast<long long>();
        lines.push_back(summary_line(names[j], width, imp.data()[j], rel.data()[j], energy.data()[j]));
    }
    return py::str(join_lines(lines));
}

// ---------------------------------------------------------------- responses

py::object check_ref(qv::Args& a) {
    py::object X = as_f64(a["X_ref"]);
    const long long d = whole(a.self().attr("d"));
    const py::tuple shape = X.attr("shape");
    // Rejecting other shapes here lets the sweeps treat each row as exactly d consecutive doubles.
    if (shape.size() != 2 || shape[1].cast<long long>() != d)
        qv::raise(PyExc_ValueError, "X_ref must be (R, " + std::to_string(d) + "); got " +
                                        py::repr(shape).cast<std::string>());
    return X;
}

py::object resolve(qv::Args& a) {
    py::object feature = a["feature"];
    // Python's bool is a subclass of int, so True is excluded on purpose and falls through to the
    // name lookup instead of meaning column 1. Integer positions are returned without a range
    // check, which column performs later.
    if ((py::isinstance<py::int_>(feature) && !py::isinstance<py::bool_>(feature)) ||
        py::isinstance(feature, qv::np().attr("integer")))
        return feature;
    // list.index raises ValueError for an unknown name and returns the first position when a name
    // occurs twice.
    return a.self().attr("feature_names").attr("index")(feature);
}

py::object response(qv::Args& a) {
    py::object self = a.self();
    py::object Z = as_f64(a["Z"]);
    py::object model = self.attr("model");
    // For a classifier the response is the probability in column 1, so effects and variances are
    // on the probability scale, not in log-odds.
    if (is_classifier(model))
        return qv::item(qv::np().attr("asarray")(model.attr("predict_proba")(Z)), py::make_tuple(every(), 1));
    return model.attr("predict")(Z);
}

long long checked_batch(py::handle batch) {
    const long long rows = whole(batch);
    // The loop in batched advances by this count, so a zero would keep it at the same row forever.
    if (rows < 1)
        qv::raise(PyExc_ValueError, "batch must be a positive number of rows, got " + std::to_string(rows) +
                                        "; pass batch=4096 (the default) or another positive count");
    return rows;
}

// Rows [start, start + count) of a query matrix that may exist only in
// chunks, as an array the model can take.
using RowSource = std::function<py::object(long long start, long long count)>;

// The response of n rows, asked `batch` rows at a time through the
// interpreter's `_response`, into one float64 array.
py::object batched(py::handle self, long long n, long long batch, const RowSource& rows) {
    // The array starts uninitialised and the loop covers each row once. With n = 10000 and batch =
    // 4096 the chunks are 4096, 4096 and 1808 rows; with n = 0 the model is not called at all.
    py::object out = qv::np().attr("empty")(n, "dtype"_a = float64());
    py::object respond = self.attr("_response");
    for (long long s = 0; s < n; s += batch) {
        const long long len = std::min(batch, n - s);
        // The answer must fit a slice of len values, so `_response` has to return one number per
        // row it was given.
        out.attr("__setitem__")(py::slice(s, s + len, 1), respond(rows(s, len)));
    }
    return out;
}

py::object response_batched(qv::Args& a) {
    // The batch size is checked before the input is converted, so a bad value fails early.
    const long long batch = checked_batch(a["batch"]);
    py::object Z = as_f64(a["Z"]);
    const long long n = py::len(Z);
    return batched(a.self(), n, batch,
                   [&Z](long long s, long long len) { return qv::item(Z, py::slice(s, s + len, 1)); });
}

// Swept reference rows: row g * R + r of the virtual matrix is reference
// row r with the swept columns set from grid point g. `set` writes them.
py::object swept_rows(const F64& X, long long start, long long count,
                      const std::function<void(long long g, double* row)>& set) {
    const long long R = X.shape(0), d = X.shape(1);
    F64 chunk(std::vector<py::ssize_t>{count, d});
    double* out = chunk.mutable_data();
    const double* x = X.data();
    for (long long i = 0; i < count; ++i) {
        // Reference rows vary fastest. With R = 100, virtual row 250 is reference row 50 at grid
        // point 2. An empty X makes the total zero, so batched requests no chunk and the modulo by
        // R is not reached.
        const long long row = start + i;
        // The full reference row is copied into the chunk before the swept columns are
        // overwritten, so X itself stays unchanged.
        std::memcpy(out + i * d, x + (row % R) * d, sizeof(double) * d);
        set(row / R, out + i * d);
    }
    return chunk;
}

py::object group_means(py::handle values, py::handle shape) {
    // Averages over the last axis, which must be the reference rows because swept_rows makes them
    // vary fastest.
    return values.attr("reshape")(shape).attr("mean")("axis"_a = -1);
}

py::object pd1d(qv::Args& a) {
    const F64 X = contiguous(a["X_ref"]);
    const F64 grid = contiguous(qv::np().attr("ravel")(a["grid"]));
    const long long R = X.shape(0), G = grid.size();
    const long long j = column(a["j"], X.shape(1));
    const double* g = grid.data();
    // Asks for G * R model rows but builds them chunk by chunk, so the input held at once is at
    // most batch rows. The lambdas capture by reference, which works because batched finishes
    // before this function returns.
    py::object resp = batched(a.self(), G * R, checked_batch(a["batch"]), [&](long long s, long long len) {
        return swept_rows(X, s, len, [&](long long gi, double* row) { row[j] = g[gi]; });
    });
    return group_means(resp, py::make_tuple(G, R));
}

py::object pd2d(qv::Args& a) {
    const F64 X = contiguous(a["X_ref"]);
    const F64 gj = contiguous(qv::np().attr("ravel")(a["gj"]));
    const F64 gk = contiguous(qv::np().attr("ravel")(a["gk"]));
    const long long R = X.shape(0), Gj = gj.size(), Gk = gk.size();
    const long long j = column(a["j"], X.shape(1)), k = column(a["k"], X.shape(1));
    const double *vj = gj.data(), *vk = gk.data();
    // The cost grows with the product of both grids: 20 by 20 points over 1000 reference rows
    // means 400000 model rows.
    py::object resp = batched(a.self(), Gj * Gk * R, checked_batch(a["batch"]), [&](long long s, long long len) {
        return swept_rows(X, s, len, [&](long long cell, double* row) {
            // The k grid varies faster within a cell number. With Gk = 5, cell 7 takes value 1 of
            // gj and value 2 of gk, which matches the (Gj, Gk, R) reshape below.
            row[j] = vj[cell / Gk];
            row[k] = vk[cell % Gk];
        });
    });
    return group_means(resp, py::make_tuple(Gj, Gk, R));
}

py::object grid(qv::Args& a) {
    py::object np = qv::np();
    py::object col = a["col"];
    // Stopping at the 2% and 98% quantiles keeps a few extreme rows from stretching the axis. A
    // constant column yields n equal values, a case bracket handles through its zero span.
    return np.attr("linspace")(np.attr("quantile")(col, 0.02), np.attr("quantile")(col, 0.98), whole(a["n"]));
}

// The bracketing cell of a query along one ascending axis: its lower index,
// the upper index and the weight of the upper one.
struct Bracket {
    long long lo, hi;
    double t;
};

Bracket bracket(const double* g, long long n, double p) {
    const long long s = std::lower_bound(g, g + n, p) - g;  // values strictly below p
    Bracket b;
    // The inner max keeps the clamp bounds in order when the axis has one value. For g = 0, 1, 3
    // and p = 2, s is 2, so lo = 1, hi = 2 and t = 0.5. For p = 9, s is 3, lo is held at 1 and t
    // is clipped to 1, giving the end value.
    b.lo = std::clamp(s - 1, 0LL, std::max(n - 2, 0LL));
    b.hi = std::min(b.lo + 1, n - 1);
    const double span = g[b.hi] - g[b.lo];
    // Equal bracketing values (a repeated end, a one-value axis): the lower
    // value, except beyond the end, where the clipped ratio would be 1.
    b.t = span != 0.0 ? std::clamp((p - g[b.lo]) / span, 0.0, 1.0) : (p > g[b.lo] ? 1.0 : 0.0);
    return b;
}

py::object bilinear(qv::Args& a) {
    const F64 gx = contiguous(qv::np().attr("ravel")(a["gx"]));
    const F64 gy = contiguous(qv::np().attr("ravel")(a["gy"]));
    const long long nx = gx.size(), ny = gy.size();
    // An empty axis must stop here, since bracket would otherwise read before the start of the
    // array.
    if (nx == 0 || ny == 0) qv::raise(PyExc_ValueError, "_bilinear needs at least one value in gx and in gy");
    const F64 Z = contiguous(a["Z"]);
    // The surface is read below through flat row-major offsets, so a shape mismatch would pick
    // wrong cells or run past the buffer.
    if (Z.ndim() != 2 || Z.shape(0) != nx || Z.shape(1) != ny)
        qv::raise(PyExc_ValueError, "Z must be (len(gx), len(gy)) = (" + std::to_string(nx) + ", " +
                                        std::to_string(ny) + "); got " + py::str(Z.attr("shape")).cast<std::string>());
    // The two coordinate inputs may have different shapes as long as they broadcast, and the
    // result takes their common shape.
    py::tuple points = qv::np().attr("broadcast_arrays")(as_f64(a["px"]), as_f64(a["py"]));
    py::object shape = points[0].attr("shape");
    const F64 px = contiguous(qv::np().attr("ravel")(points[0]));
    const F64 py_ = contiguous(qv::np().attr("ravel")(points[1]));
    F64 out(px.size());
    double* o = out.mutable_data();
    const double* z = Z.data();
    for (py::ssize_t i = 0; i < px.size(); ++i) {
        const Bracket bx = bracket(gx.data(), nx, px.data()[i]);
        const Bracket by = bracket(gy.data(), ny, py_.data()[i]);
        // The four corner weights sum to 1. With bx.t = 0.25 and by.t = 0.5 they are 0.375, 0.125,
        // 0.375 and 0.125 in the order written. A NaN corner makes the result NaN even where its
        // weight is zero.
        o[i] = z[bx.lo * ny + by.lo] * (1 - bx.t) * (1 - by.t) + z[bx.hi * ny + by.lo] * bx.t * (1 - by.t) +
               z[bx.lo * ny + by.hi] * (1 - bx.t) * by.t + z[bx.hi * ny + by.hi] * bx.t * by.t;
    }
    return out.attr("reshape")(shape);
}

py::object column_of(py::handle X, long long j) { return qv::item(X, py::make_tuple(every(), j)); }

py::tuple main_effect(qv::Args& a) {
    py::object self = a.self();
    py::object np = qv::np();
    py::object j = self.attr("_resolve")(a["feature"]);
    py::object X = self.attr("_check_ref")(a["X_ref"]);
    const long long col = column(j, whole(self.attr("d")));
    // The default grid comes from the reference column's quantiles; a caller's grid is used as
    // passed. It should be ascending when centring is on, because np.interp assumes that.
    py::object g = a.is_none("grid") ? self.attr("_grid")(column_of(X, col), a["n_grid"]) : as_f64(a["grid"]);
    py::object effect = self.attr("_pd1d")(j, g, X, a["batch"]);
    // Centring removes the mean over the reference rows, not over the grid points, so dense
    // regions count more. For grid 0, 1 with effect 0, 10 and rows at 0, 0, 1, the mean is 10/3
    // and the curve becomes -3.33, 6.67. Rows outside the grid take the end values.
    if (qv::truthy(a["center"])) effect = effect - np.attr("mean")(np.attr("interp")(column_of(X, col), g, effect));
    return py::make_tuple(g, effect);
}

py::tuple interaction_effect(qv::Args& a) {
    py::object self = a.self();
    py::object np = qv::np();
    py::object j = self.attr("_resolve")(a["feat_j"]);
    py::object k = self.attr("_resolve")(a["feat_k"]);
    py::object X = self.attr("_check_ref")(a["X_ref"]);
    const long long d = whole(self.attr("d"));
    py::object gj, gk;
    if (a.is_none("grids")) {
        gj = self.attr("_grid")(column_of(X, column(j, d)), a["n_grid"]);
        gk = self.attr("_grid")(column_of(X, column(k, d)), a["n_grid"]);
    } else {
        // The pair must be in the order of feat_j and feat_k.
        auto [first, second] = skm_steps::unpack2(a["grids"]);
        gj = as_f64(first);
        gk = as_f64(second);
    }
    py::object batch = a["batch"];
    // The overall mean response, subtracted from the surface once before the two main effects.
    py::object f0 = np.attr("mean")(self.attr("_response_batched")(X, batch));
    // Both main effects are evaluated on the surface's own grids so they subtract point by point.
    // They are centred whatever the `center` argument says, because f0 already carries the mean;
    // uncentred curves would remove it more than once.
    py::object fj = self.attr("main_effect")(j, X, "grid"_a = gj, "center"_a = true, "batch"_a = batch)[py::int_(1)];
    py::object fk = self.attr("main_effect")(k, X, "grid"_a = gk, "center"_a = true, "batch"_a = batch)[py::int_(1)];
    py::object surface = self.attr("_pd2d")(j, k, gj, gk, X, batch);
    surface = surface - f0;
    // fj becomes a column and fk, on the next line, a row, so each broadcasts along the other
    // feature's axis of the (Gj, Gk) surface.
    surface = surface - qv::item(fj, py::make_tuple(every(), py::none()));
    surface = surface - qv::item(fk, py::make_tuple(py::none(), every()));
    if (qv::truthy(a["center"])) {
        // Interpolates the surface at the reference rows and removes the mean found there, the
        // same data-weighted centring that main_effect uses in one dimension.
        py::object at_data = self.attr("_bilinear")(gj, gk, surface, column_of(X, column(j, d)), column_of(X, column(k, d)));
        surface = surface - np.attr("mean")(at_data);
    }
    return py::make_tuple(gj, gk, surface);
}

// ---------------------------------------------------------------- per-bank split

constexpr long long kBankRows = 4096;

py::tuple bank_decomposition(qv::Args& a) {
    py::object self = a.self();
    py::object model = self.attr("model");
    // The split needs stored kernel coefficients and training embeddings, so a model without them
    // is turned away before any work.
    if (!py::hasattr(model, "coef_") || !py::hasattr(model, "emb_tr_"))
        qv::raise(PyExc_TypeError, "bank_decomposition needs the KRR decode of MSSKM; VariationalMSSKM uses inducing "
                                   "points, not stored coefficients.");
    py::object smix = self.attr("smix");
    py::object np = qv::np();
    // Query rows go through the model's fitted scaler before embedding, so X is given in original
    // units.
    py::object Xt = model.attr("_t")(model.attr("scaler_").attr("transform")(as_f64(a["X"])));
    // Decides whether distances are squared before the exponential; kernels other than "gauss" use
    // the plain distance.
    const bool squared = qv::equals(smix.attr("kernel"), "gauss");
    const long long H = whole(smix.attr("H"));
    const long long N = whole(qv::item(Xt.attr("shape"), py::int_(0)));
    py::object coef = model.attr("coef_");
    py::object emb_tr = model.attr("emb_tr_");
    const long long C = whole(qv::item(coef.attr("shape"), py::int_(1)));
    py::object comps = np.attr("empty")(py::make_tuple(H, N, C), "dtype"_a = float64());
    {
        NoGrad no_grad;
        py::object T = smix.attr("T")(), w = smix.attr("w")();
        // Working in blocks of rows limits each distance matrix to kBankRows by the number of
        // stored training embeddings.
        for (long long s = 0; s < N; s += kBankRows) {
            const long long len = std::min(kBankRows, N - s);
            py::object rows = py::slice(s, s + len, 1);
            py::list emb_q = skm_steps::as_list(smix.attr("embed")(qv::item(Xt, rows)));
            for (long long h = 0; h < H; ++h) {
                py::object dist = torch().attr("cdist")(emb_q[h], skm_steps::at(emb_tr, h));
                if (squared) dist = dist * dist;
                // With distance 2 and T = 4, the plain form gives exp(-0.5), about 0.607, and the
                // squared form exp(-1), about 0.368.
                py::object kh = torch().attr("exp")(-dist / skm_steps::at(T, h));
                // One bank's share of the kernel expansion: its fusion weight times its kernel
                // matrix times the coefficients shared by the banks.
                py::object part = skm_steps::at(w, h) * skm_steps::matmul(kh, coef);
                comps.attr("__setitem__")(py::make_tuple(h, rows), host(part));
            }
        }
    }
    // A classifier's parts are returned as (banks, rows, outputs) with no rescaling, and None
    // stands in the offset's place.
    if (is_classifier(model)) return py::make_tuple(comps, py::none());
    // Takes the single target column and scales it back by the target's deviation. The target mean
    // belongs to no bank, so it is returned separately and must be added after summing the banks.
    py::object reg = qv::item(comps, py::make_tuple(every(), every(), 0)) * model.attr("y_std_");
    return py::make_tuple(reg, qv::as_float(model.attr("y_mean_")));
}

// ---------------------------------------------------------------- functional ANOVA

// The reference sample: every row, or ref_size distinct rows drawn by a
// private RandomState(seed), in ascending row order.
py::object reference_sample(py::handle X, py::handle ref_size, py::handle seed) {
    const long long R = py::len(X);
    // Returning early here also guarantees that the draw below asks for fewer rows than exist, as
    // sampling without replacement requires.
    if (ref_size.is_none() || R <= whole(ref_size)) return py::reinterpret_borrow<py::object>(X);
    py::object rng = qv::np().attr("random").attr("RandomState")(seed);
    py::object idx = qv::np().attr("sort")(rng.attr("choice")(R, ref_size, "replace"_a = false));
    return qv::item(X, idx);
}

std::vector<double> vector_of(py::handle values) {
    F64 v = contiguous(values);
    return std::vector<double>(v.data(), v.data() + v.size());
}

py::object array_of(const std::vector<double>& v) {
    F64 out(static_cast<py::ssize_t>(v.size()));
    std::copy(v.begin(), v.end(), out.mutable_data());
    return out;
}

// pool = feats by descending ARD importance (stable), cut as seq[:limit].
std::vector<long long> interaction_pool(py::handle self, const std::vector<long long>& feats, py::handle limit) {
    // Unnormalised values are enough, since a common positive divisor would not change the order.
    F64 imp = contiguous(self.attr("feature_importance")("normalize"_a = false));
    const double* v = imp.data();
    std::vector<long long> pool = feats;
    // Ties keep the order in which the features were requested, unlike descending_order, which
    // puts the higher position first.
    std::stable_sort(pool.begin(), pool.end(), [v](long long a, long long b) { return v[a] > v[b]; });
    py::list as_py;
    for (long long j : pool) as_py.append(py::int_(j));
    std::vector<long long> cut;
    for (py::handle j : head(as_py, limit)) cut.push_back(j.cast<long long>());
    return cut;
}

FeatureBins bins_of(py::handle X, long long j, long long n_bins) {
    py::object np = qv::np();
    py::object col = column_of(X, j);
    py::object levels = np.attr("linspace")(0.0, 1.0, n_bins + 1);
    // Equal-frequency edges, with repeats merged, so a column with many ties gets fewer bins than
    // requested. For values 0, 0, 0, 0, 8 and four bins the quantiles are 0, 0, 0, 0, 8, which
    // leaves the edges 0 and 8.
    std::vector<double> edges = vector_of(np.attr("unique")(np.attr("quantile")(col, levels)));
    return bin_column(vector_of(col), std::move(edges));
}

// The requested features in the order given (all d when None).
std::vector<long long> requested_features(py::handle self, py::handle features, long long d) {
    // Names, positions and negative positions are all reduced to column numbers in 0 .. d - 1.
    // Order and repeats survive here; tables_of sorts and merges them for fitting.
    std::vector<long long> feats;
    if (features.is_none())
        for (long long j = 0; j < d; ++j) feats.push_back(j);
    else
        for (py::handle f : features) feats.push_back(column(self.attr("_resolve")(f), d));
    return feats;
}

// Every pair of the ARD pool, the more important feature first.
std::vector<std::pair<long long, long long>> pool_pairs(py::handle self, const std::vector<long long>& feats,
                                                        py::handle limit) {
    const std::vector<long long> pool = interaction_pool(self, feats, limit);
    std::vector<std::pair<long long, long long>> pairs;
    // A pool of six features gives 15 pairs. The order inside a pair matters later, as it fixes
    // the result's key and which feature runs along the surface's first axis.
    for (std::size_t p = 0; p < pool.size(); ++p)
        for (std::size_t q = p + 1; q < pool.size(); ++q) pairs.emplace_back(pool[p], pool[q]);
    return pairs;
}

FanovaSettings settings_of(qv::Args& a, double total_var) {
    FanovaSettings s;
    s.smooth_main = qv::as_float(a["smooth_main"]).cast<double>();
    s.smooth_pair = qv::as_float(a["smooth_pair"]).cast<double>();
    s.tol = qv::as_float(a["tol"]).cast<double>();
    s.backfit_iters = whole(a["backfit_iters"]);
    s.purify_iters = whole(a["purify_iters"]);
    // Scales with the response variance, and the small constant keeps it positive when the
    // response is constant. For a variance of 4 it is about 4e-9.
    s.eps = 1e-9 * total_var + 1e-12;
    return s;
}

// The fitted features (the set of the requested ones, ascending), their
// bins and pair cells, and the position of a feature among them.
struct FanovaTables {
    std::vector<long long> fitted;
    std::vector<FeatureBins> bins;
    std::vector<PairCells> cells;
    // A binary search, so fitted must be sorted and must contain j; a missing j is not detected.
    // With fitted = 1, 4, 7, slot(4) is 1.
    std::size_t slot(long long j) const { return std::lower_bound(fitted.begin(), fitted.end(), j) - fitted.begin(); }
    const FeatureBins& of(long long j) const { return bins[slot(j)]; }
};

FanovaTables tables_of(py::handle X, const std::vector<long long>& feats,
                       const std::vector<std::pair<long long, long long>>& pairs, long long n_bins,
                       const FanovaSettings& s) {
    FanovaTables t;
    t.fitted = feats;
    std::sort(t.fitted.begin(), t.fitted.end());
    t.fitted.erase(std::unique(t.fitted.begin(), t.fitted.end()), t.fitted.end());
    for (long long j : t.fitted) {
        t.bins.push_back(bins_of(X, j, n_bins));
        // Works on the copy held in the table, so the prepared state is what later lookups through
        // `of` see.
        prepare_feature(t.bins.back(), s);
    }
    // Runs after all bins are prepared, because a pair refers to two of them by slot. cells[q]
    // belongs to pairs[q], an alignment that fanova_result depends on.
    for (auto [j, k] : pairs) t.cells.push_back(prepare_pair(t.bins, t.slot(j), t.slot(k), s));
    return t;
}

// The FanovaResult of fitted components: per-component variances under the
// empirical measure, covariance = explained - their sum, remainder = total -
// explained, so the attribution balances.
py::object fanova_result(py::handle self, const FanovaTables& t, const std::vector<long long>& feats,
                         const std::vector<std::pair<long long, long long>>& pairs, const Components& c,
                         double total_var) {
    // The reconstruction has one value per reference row, so its length is the divisor for the
    // variances.
    const double N = static_cast<double>(c.recon.size());
    py::dict mains, inters;
    for (long long j : feats) {
        const std::vector<double>& g = c.main[t.slot(j)];
        // The entry is (centres, effect, variance). Readers use positions, with the variance at
        // index 2 here and at index 3 for pairs, so a changed layout must be followed in
        // component_shares and the plots.
        mains[py::int_(j)] = py::make_tuple(array_of(t.of(j).center), array_of(g), weighted_square(g, t.of(j).count, N));
    }
    for (std::size_t q = 0; q < pairs.size(); ++q) {
        const auto [j, k] = pairs[q];
        // Pair values are stored flat with the second feature varying fastest, which is the layout
        // this reshape expects.
        py::object surface = array_of(c.pair[q]).attr("reshape")(t.of(j).nb, t.of(k).nb);
        inters[py::make_tuple(j, k)] = py::make_tuple(array_of(t.of(j).center), array_of(t.of(k).center), surface,
                                                      weighted_square(c.pair[q], t.cells[q].count, N));
    }
    double comp_var = 0.0;
    // Summing over the dicts instead of the request lists counts a feature that was requested
    // twice once.
    for (py::handle entry : mains.attr("values")()) comp_var += item_float(entry, 2);
    for (py::handle entry : inters.attr("values")()) comp_var += item_float(entry, 3);
    const double explained = qv::np().attr("var")(array_of(c.recon)).cast<double>();
    // With total variance 10, reconstruction variance 9 and component variances adding to 7, the
    // covariance is 2 and the remainder 1, and 7 + 2 + 1 gives back 10. The covariance can be
    // negative when components offset each other.
    return self_module().attr("FanovaResult")(self.attr("feature_names"), c.f0, total_var, mains, inters,
                                              explained - comp_var, total_var - explained);
}

py::object fanova(qv::Args& a) {
    py::object self = a.self();
    // Validation comes before sampling, and the sample then serves as both the model's input and
    // the data the bins are built from.
    py::object X = reference_sample(self.attr("_check_ref")(a["X_ref"]), a["ref_size"], a["seed"]);
    py::object y_arr = as_f64(self.attr("_response_batched")(X, a["batch"]));
    // Checked before the mean and variance, which would turn into NaN on an empty sample.
    if (py::len(y_arr) == 0) qv::raise(PyExc_ValueError, "fanova needs at least one reference row; X_ref has none");
    const double f0 = qv::np().attr("mean")(y_arr).cast<double>();
    const double total_var = qv::np().attr("var")(y_arr).cast<double>();
    const std::vector<long long> feats = requested_features(self, a["features"], whole(self.attr("d")));
    // Left empty when interactions are switched off, in which case no pair cells are built and the
    // fit has main effects alone.
    std::vector<std::pair<long long, long long>> pairs;
    if (qv::truthy(a["interactions"])) pairs = pool_pairs(self, feats, a["max_interaction_features"]);
    const FanovaSettings s = settings_of(a, total_var);
    const FanovaTables t = tables_of(X, feats, pairs, whole(a["n_bins"]), s);
    // The backfit returns components in slot order for mains and in pair order for interactions,
    // so the same tables must be handed on to fanova_result.
    const Components c = backfit(t.bins, t.cells, vector_of(y_arr), f0, s);
    return fanova_result(self, t, feats, pairs, c, total_var);
}

// ---------------------------------------------------------------- figures

py::handle pyplot() { return qv::import("matplotlib.pyplot"); }

// The axes to draw into: `ax`, or the single axes of a new figure.
py::object axes_or_new(py::handle ax, double width, double height) {
    // Axes supplied by the caller are drawn into directly, and pyplot is imported only when a new
    // figure has to be made.
    if (!ax.is_none()) return py::reinterpret_borrow<py::object>(ax);
    py::tuple made = pyplot().attr("subplots")("figsize"_a = py::make_tuple(width, height));
    return made[1];
}

void colour_bar(py::handle ax, py::handle mappable) {
    ax.attr("figure").attr("colorbar")(mappable, "ax"_a = ax, "fraction"_a = 0.046);
}

// Symmetric colour limit: the largest magnitude of the surface, 1.0 when zero.
double symmetric_limit(py::handle surface) {
    const double lim = qv::np().attr("max")(qv::np().attr("abs")(surface)).cast<double>();
    // Limits of -lim and lim put zero at the centre of the colour map. A surface of zeros would
    // make both limits equal, so 1.0 is used instead.
    return lim == 0.0 ? 1.0 : lim;
}

void zero_line(py::handle ax) {
    ax.attr("axhline")(0.0, "color"_a = "0.7", "linewidth"_a = 0.8, "zorder"_a = 0);
}

py::object plot_importance(qv::Args& a) {
    py::object self = a.self();
    F64 imp = contiguous(self.attr("feature_importance")("normalize"_a = true));
    py::list order;
    for (long long j : descending_order(imp)) order.append(py::int_(j));
    py::list kept = head(order, a["top"]);
    // barh places the first entry at the bottom, so the list is reversed to bring the most
    // important feature to the top.
    kept.attr("reverse")();
    py::list names = self.attr("feature_names"), labels, lengths;
    for (py::handle j : kept) {
        labels.append(names[j.cast<long long>()]);
        lengths.append(py::float_(imp.data()[j.cast<long long>()]));
    }
    // Height grows by 0.32 per bar with a floor of 2.0: 20 bars give 6.4, while 5 bars would give
    // 1.6 and get 2.0.
    py::object ax = axes_or_new(a["ax"], 6.0, std::max(2.0, 0.32 * static_cast<double>(kept.size())));
    ax.attr("barh")(labels, lengths, "color"_a = a["color"]);
    ax.attr("set_xlabel")("ARD importance (normalized)");
    ax.attr("set_title")("Feature importance");
    return ax;
}

py::object plot_interactions(qv::Args& a) {
    py::object self = a.self();
    py::object M = self.attr("interaction_matrix")("normalize"_a = true, "zero_diagonal"_a = a["zero_diagonal"]);
    py::object ax = axes_or_new(a["ax"], 5.2, 4.6);
    py::object image = ax.attr("imshow")(M, "cmap"_a = a["cmap"]);
    py::object ticks = builtins().attr("range")(self.attr("d"));
    py::object names = self.attr("feature_names");
    ax.attr("set_xticks")(ticks);
    ax.attr("set_xticklabels")(names, "rotation"_a = 90, "fontsize"_a = 8);
    ax.attr("set_yticks")(ticks);
    ax.attr("set_yticklabels")(names, "fontsize"_a = 8);
    ax.attr("set_title")("Metric interaction $\\|M_{jj'}\\|_F$");
    colour_bar(ax, image);
    return ax;
}

py::object plot_main_effect(qv::Args& a) {
    py::object self = a.self();
    py::object j = self.attr("_resolve")(a["feature"]);
    py::dict kw = a["kw"];
    // Extra keywords go on to main_effect, so options such as grid, center and batch can be set
    // from the plot call.
    py::tuple curve = self.attr("main_effect")(j, a["X_ref"], "n_grid"_a = a["n_grid"], **kw);
    py::object ax = axes_or_new(a["ax"], 5.2, 3.4);
    ax.attr("plot")(curve[0], curve[1], "color"_a = a["color"], "linewidth"_a = 2);
    zero_line(ax);
    // Goes through column so that a negative position finds its name by the same rule as the
    // computation.
    py::object name = py::list(self.attr("feature_names"))[column(j, whole(self.attr("d")))];
    ax.attr("set_xlabel")(name);
    ax.attr("set_ylabel")(is_classifier(self.attr("model")) ? "effect on $P(y{=}1)$" : "effect on $\\hat y$");
    ax.attr("set_title")(py::str("Main effect: ") + py::str(name));
    return ax;
}

py::object plot_interaction(qv::Args& a) {
    py::object self = a.self();
    py::object j = self.attr("_resolve")(a["feat_j"]);
    py::object k = self.attr("_resolve")(a["feat_k"]);
    py::dict kw = a["kw"];
    py::tuple res = self.attr("interaction_effect")(j, k, a["X_ref"], "n_grid"_a = a["n_grid"], **kw);
    py::object ax = axes_or_new(a["ax"], 5.0, 4.2);
    const double lim = symmetric_limit(res[2]);
    // Matplotlib wants rows along y, whereas the surface has feature j, drawn on x, along its
    // first axis; hence the transpose.
    py::object contours = ax.attr("contourf")(res[0], res[1], res[2].attr("T"), "levels"_a = 14, "cmap"_a = a["cmap"],
                                              "vmin"_a = -lim, "vmax"_a = lim);
    const long long d = whole(self.attr("d"));
    py::list names = self.attr("feature_names");
    py::object nj = names[column(j, d)], nk = names[column(k, d)];
    ax.attr("set_xlabel")(nj);
    ax.attr("set_ylabel")(nk);
    ax.attr("set_title")(py::str("Interaction: ") + py::str(nj) + py::str(" $\\times$ ") + py::str(nk));
    colour_bar(ax, contours);
    return ax;
}

// ---------------------------------------------------------------- FanovaResult

void result_init(qv::Args& a) {
    py::object self = a.self();
    py::object names = a["names"];
    self.attr("_names") = names;
    for (const char* field : {"f0", "total_var", "covariance", "remainder"}) self.attr(field) = a[field];
    // Recovers the explained variance from the balance total = explained + remainder, so it is not
    // passed in separately.
    self.attr("explained_var") = a["total_var"] - a["remainder"];
    py::dict main, interaction;
    for (py::handle item : a["mains"].attr("items")()) {
        py::tuple kv(py::reinterpret_borrow<py::object>(item));
        // Components arrive keyed by column position and are stored under feature names, so names
        // must be distinct for each to keep its own entry.
        main[qv::item(names, kv[0])] = kv[1];
    }
    for (py::handle item : a["inters"].attr("items")()) {
        py::tuple kv(py::reinterpret_borrow<py::object>(item));
        py::tuple key(kv[0]);
        // The pair keeps its order, which says which feature runs along the surface's first axis.
        interaction[py::make_tuple(qv::item(names, key[0]), qv::item(names, key[1]))] = kv[1];
    }
    self.attr("main") = main;
    self.attr("interaction") = interaction;
}

// One row of the importance table: a main effect's own name or a joined pair label, with its
// variance or variance share.
struct Share {
    py::object label;
    double value;
};

std::vector<Share> component_shares(py::handle self, bool normalize) {
    std::vector<Share> shares;
    for (auto [name, entry] : py::dict(self.attr("main"))) shares.push_back({py::reinterpret_borrow<py::object>(name),
                                                                             item_float(entry, 2)});
    for (auto [key, entry] : py::dict(self.attr("interaction"))) {
        py::tuple pair(py::reinterpret_borrow<py::object>(key));
        shares.push_back({py::str(pair[0]) + py::str(" x ") + py::str(pair[1]), item_float(entry, 3)});
    }
    const double total = qv::as_float(self.attr("total_var")).cast<double>();
    // With a total of zero the raw variances are returned, which avoids dividing by zero.
    const double denom = normalize && total > 0 ? total : 1.0;
    for (Share& s : shares) s.value /= denom;
    // The sort is stable and mains were added first, so equal values keep mains ahead of pairs.
    std::stable_sort(shares.begin(), shares.end(), [](const Share& x, const Share& y) { return x.value > y.value; });
    return shares;
}

py::list result_importance(qv::Args& a) {
    py::list out;
    for (const Share& s : component_shares(a.self(), qv::truthy(a["normalize"])))
        out.append(py::make_tuple(s.label, py::float_(s.value)));
    return out;
}

std::string general4(py::handle v) { return fmt(v, ".4g"); }

py::str result_summary(qv::Args& a) {
    py::object self = a.self();
    py::list rows = head(self.attr("importance")("normalize"_a = true), a["top"]);
    const double total = qv::as_float(self.attr("total_var")).cast<double>();
    const double denom = total != 0.0 ? total : 1.0;
    // Eleven is the length of "correlation", the longest of the fixed labels, so the footer rows
    // line up even when the component names are short.
    long long width = 11;
    for (py::handle row : rows) width = std::max(width, text_length(qv::item(row, py::int_(0))));
    const std::string rule = std::string(width, '-') + "  ---------";
    auto line = [width](py::handle label, double value) { return right(label, width) + "  " + fmt(value, "9.4f"); };
    std::vector<std::string> lines{right(py::str("component"), width) + "  " + right(py::str("var share"), 9), rule};
    for (py::handle row : rows) lines.push_back(line(qv::item(row, py::int_(0)), item_float(row, 1)));
    lines.push_back(rule);
    // Reads the stored covariance. With `top` at None, the component shares, this line and the
    // remainder add up to 1 apart from rounding, for example 0.7 + 0.2 + 0.1.
    lines.push_back(line(py::str("correlation"), qv::as_float(self.attr("covariance")).cast<double>() / denom));
    lines.push_back(line(py::str("remainder"), qv::as_float(self.attr("remainder")).cast<double>() / denom));
    // f0 is a response level, not a variance, so it is printed without dividing by the total.
    lines.push_back(line(py::str("f0"), qv::as_float(self.attr("f0")).cast<double>()) + "   total_var=" +
                    general4(self.attr("total_var")));
    return py::str(join_lines(lines));
}

py::str result_repr(qv::Args& a) {
    py::object self = a.self();
    const double total = qv::as_float(self.attr("total_var")).cast<double>();
    // A total of zero divides by 1 instead, so a constant response prints a finite percentage.
    const double explained = qv::as_float(self.attr("explained_var")).cast<double>() / (total != 0.0 ? total : 1.0);
    return py::str("FanovaResult(f0=" + general4(self.attr("f0")) + ", total_var=" + general4(self.attr("total_var")) +
                   ", explained=" + fmt(explained * 100.0, ".1f") + "%, " +
                   std::to_string(py::len(self.attr("main"))) + " main, " +
                   std::to_string(py::len(self.attr("interaction"))) + " pairwise)");
}

py::object plot_main(qv::Args& a) {
    py::object self = a.self();
    py::object feature = a["feature"];
    // The argument is used directly as the dictionary key, so it must be a feature name as stored;
    // column positions are not translated here.
    py::tuple entry = qv::item(self.attr("main"), feature);
    py::object ax = axes_or_new(a["ax"], 5.2, 3.4);
    ax.attr("plot")(entry[0], entry[1], "color"_a = a["color"], "linewidth"_a = 2, "marker"_a = "o",
                    "markersize"_a = 3);
    zero_line(ax);
    ax.attr("set_xlabel")(feature);
    ax.attr("set_ylabel")("effect");
    ax.attr("set_title")(py::str("Main effect: ") + py::str(feature));
    return ax;
}

py::object plot_pair(qv::Args& a) {
    py::object self = a.self();
    py::object interaction = self.attr("interaction");
    py::tuple key = py::make_tuple(a["feat_j"], a["feat_k"]);
    // Only one order of each pair is stored. When the arguments come reversed, the stored key
    // takes over and the axis labels follow it, so the plot stays consistent with its data.
    if (!qv::contains(interaction, key)) key = py::make_tuple(a["feat_k"], a["feat_j"]);
    py::tuple entry = qv::item(interaction, key);
    py::object ax = axes_or_new(a["ax"], 5.0, 4.2);
    const double lim = symmetric_limit(entry[2]);
    // The transpose puts the first feature on x. The coordinates are bin centres, as many as the
    // surface has cells, and the "auto" shading lets matplotlib place the cell borders around
    // them.
    py::object mesh = ax.attr("pcolormesh")(entry[0], entry[1], entry[2].attr("T"), "cmap"_a = a["cmap"],
                                            "vmin"_a = -lim, "vmax"_a = lim, "shading"_a = "auto");
    ax.attr("set_xlabel")(key[0]);
    ax.attr("set_ylabel")(key[1]);
    ax.attr("set_title")(py::str("Interaction: ") + py::str(key[0]) + py::str(" $\\times$ ") + py::str(key[1]));
    colour_bar(ax, mesh);
    return ax;
}

// ---------------------------------------------------------------- module conveniences

py::object interpreter(py::handle model, py::handle feature_names) {
    return self_module().attr("SpectralInterpreter")(model, "feature_names"_a = feature_names);
}

py::tuple module_feature_importance(qv::Args& a) {
    py::object interp = interpreter(a["model"], a["feature_names"]);
    // Returns the names as settled by the interpreter, so the caller can match them to the values
    // even when none were passed.
    return py::make_tuple(interp.attr("feature_names"), interp.attr("feature_importance")("normalize"_a = a["normalize"]));
}

py::object module_fanova(qv::Args& a) {
    py::dict kw = a["kw"];
    return interpreter(a["model"], a["feature_names"]).attr("fanova")(a["X_ref"], **kw);
}

void define_interpreter(qv::Module& m) {
    auto cls = m.cls("SpectralInterpreter", py::tuple(), kInterpreterDoc);
    // Each signature string sets the Python argument names and defaults, and the C++ functions
    // read arguments by those names, so renaming one means changing both sides.
    cls.method("__init__", "self, model, feature_names=None", init);
    cls.method("feature_importance", "self, normalize=True", feature_importance, kImportanceDoc);
    cls.method("ranking", "self, normalize=True", ranking, "(name, importance) pairs, most important first.");
    cls.method("interaction_matrix", "self, normalize=True, zero_diagonal=False", interaction_matrix, kInteractionDoc);
    cls.method("bank_decomposition", "self, X", bank_decomposition, kBankDoc);
    cls.method("_resolve", "self, feature", resolve, "Column position of a feature name or an integer position.");
    cls.method("_check_ref", "self, X_ref", check_ref, "Reference rows as a float64 (R, d) array.");
    cls.method("_response", "self, Z", response,
               "One response per row: predict(Z), or column 1 of predict_proba(Z) for a classifier.");
    cls.method("_response_batched", "self, Z, batch", response_batched, kBatchedDoc);
    cls.method("_pd1d", "self, j, grid, X_ref, batch", pd1d, "Partial dependence of feature j at each grid value.");
    cls.method("_pd2d", "self, j, k, gj, gk, X_ref, batch", pd2d,
               "Joint partial dependence of features j and k on the mesh gj x gk, (len(gj), len(gk)).");
    // Static, so the signature has no self and the function must not ask for one; calls through an
    // instance still work.
    cls.staticmethod("_grid", "col, n", grid, "n values evenly spaced from the 2% to the 98% quantile of col.");
    cls.staticmethod("_bilinear", "gx, gy, Z, px, py", bilinear, kBilinearDoc);
    cls.method("main_effect", "self, feature, X_ref, grid=None, n_grid=50, center=True, batch=4096", main_effect,
               kMainEffectDoc);
    cls.method("interaction_effect", "self, feat_j, feat_k, X_ref, grids=None, n_grid=20, center=True, batch=4096",
               interaction_effect, kInteractionEffectDoc);
    cls.method("fanova",
               "self, X_ref, features=None, interactions=True, max_interaction_features=6, n_bins=16, "
               "ref_size=4000, batch=4096, seed=0, smooth_main=1.0, smooth_pair=4.0, backfit_iters=25, "
               "purify_iters=40, tol=1e-10",
               fanova, kFanovaDoc);
    cls.method("summary", "self, top=None", summary, "Fixed-width table of normalised importance, relevance, energy.");
    cls.method("__repr__", "self", repr);
    cls.method("plot_importance", "self, ax=None, top=None, color='#3b7ea1'", plot_importance,
               "Horizontal bars of normalised ARD importance, the most important on top; returns the axes.");
    cls.method("plot_interactions", "self, ax=None, zero_diagonal=True, cmap='magma'", plot_interactions,
               "Heat map of the normalised metric-interaction matrix; returns the axes.");
    cls.method("plot_main_effect", "self, feature, X_ref, ax=None, n_grid=50, color='#3b7ea1', **kw",
               plot_main_effect, "The interventional main-effect curve; returns the axes.");
    cls.method("plot_interaction", "self, feat_j, feat_k, X_ref, ax=None, n_grid=20, cmap='RdBu_r', **kw",
               plot_interaction, "Filled contours of the interventional interaction surface; returns the axes.");
    cls.build(m);
}

void define_result(qv::Module& m) {
    auto cls = m.cls("FanovaResult", py::tuple(), kResultDoc);
    cls.method("__init__", "self, names, f0, total_var, mains, inters, covariance, remainder", result_init);
    cls.method("importance", "self, normalize=True", result_importance,
               "(label, variance share) per component, largest first; mains before pairs at equal values.");
    cls.method("summary", "self, top=None", result_summary, "Fixed-width table of the variance attribution.");
    cls.method("__repr__", "self", result_repr);
    cls.method("plot_main", "self, feature, ax=None, color='#3b7ea1'", plot_main,
               "A purified main effect over its bin centres; returns the axes.");
    cls.method("plot_interaction", "self, feat_j, feat_k, ax=None, cmap='RdBu_r'", plot_pair,
               "A purified interaction surface as a cell mesh (either order of the pair); returns the axes.");
    cls.build(m);
}

}  // namespace

QV_MODULE(self_module.name) {
    m.doc(kModuleDoc);
    m.set("np", qv::np());
    m.def("_feature_names", "model, d, feature_names", feature_names_fn, kFeatureNamesDoc);
    define_interpreter(m);
    define_result(m);
    m.def("feature_importance", "model, feature_names=None, normalize=True", module_feature_importance,
          "(feature_names, feature_importance(normalize)) of SpectralInterpreter(model, feature_names).");
    m.def("fanova", "model, X_ref, feature_names=None, **kw", module_fanova,
          "SpectralInterpreter(model, feature_names).fanova(X_ref, **kw).");
}

}  // namespace quorvel::models::fusekernel::_impl::_skm::interpret
