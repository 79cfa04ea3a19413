// FeatureSelectRCIT: feature selection by randomised conditional-
// independence tests (RIT, RCIT) driven by forward-backward selection with
// early dropping and repeated forward passes (FBEDk), with its step log,
// status table and heatmap.
//
// The tests' numeric work runs in native/rcit without the GIL; numpy's
// default_rng supplies every draw, and momentchi2's lpb4 (hbe when lpb4
// raises) turns the weights into a p-value, both read from this module's
// namespace when called. The drivers call the tests and passes through the
// class, so a replaced FeatureSelectRCIT.rcit is what they use.
#include "prelude.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>

#include "native/rcit.hpp"
#include "quorvel/data/feature_selection/rcit_docs.hpp"
#include "runtime/keyword_calls.hpp"
#include "quorvel/data/split_arrays.hpp"
#include "runtime/imports.hpp"

namespace quorvel::data::feature_selection::rcit {

namespace {

namespace nr = qv::native::rcit;

// Names are looked up in the module at the time of the call, so the bindings made at the bottom of
// the file must keep these exact names.
constexpr qv::ThisModule self_module{"quorvel.data.feature_selection.rcit"};
using qv::np;
py::object selector() { return qv::module_attr(self_module, "FeatureSelectRCIT"); }

using F64 = py::array_t<double, py::array::c_style | py::array::forcecast>;
// Marks a feature that was not tested in a step. Every comparison with NaN is false, so `p <=
// limit` leaves such entries out without a separate check.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

const char* const kRunParams =
    "self, dataset: str = 'train', threshold: float = 1e-06, n_fourier: int = 25, n_fourier2: int = 5, "
    "n_forwards: int = 2, random_state: int = 0";
// The passes and drivers default to a threshold of 0.01 when called directly, while `run` hands
// over its own, 1e-06 by default.
const char* const kPassParams =
    "x, y, selected, n_fourier=25, n_fourier2=5, threshold=0.01, random_state=0";
const char* const kDriverParams =
    "x, y, n_forwards=2, n_fourier=25, n_fourier2=5, threshold=0.01, random_state=0";

// ---- the tests ----------------------------------------------------------

F64 contiguous(py::handle v) { return F64::ensure(v); }

// A variable as an n x 1 float column.
py::object as_column(py::handle v) {
    // A two-dimensional input is flattened, not refused: a 10 x 2 y becomes 20 rows, which the row
    // check then reports against an x of 10.
    return np().attr("asarray")(v, "dtype"_a = "float64").attr("reshape")(-1, 1);
}

// Called while the GIL is released, so it may read only the array's buffer pointer and size and
// must create no Python object.
nr::Matrix column_matrix(const F64& v) { return Eigen::Map<const Eigen::VectorXd>(v.data(), v.size()); }

// A count of random features: a whole number of at least 1.
std::ptrdiff_t feature_count(py::handle v, const char* name) {
    std::ptrdiff_t count = 0;
    try {
        // PyNumber_Index takes Python and numpy integers but refuses 5.0, so a fractional count
        // raises an error instead of being cut to a whole number.
        count = qv::steal_checked(PyNumber_Index(v.ptr())).cast<std::ptrdiff_t>();
    } catch (py::error_already_set& e) {
        qv::raise_from(e, PyExc_TypeError,
                       std::string(name) + " must be a whole number of random features, got " +
                           py::repr(v).cast<std::string>() + "; pass e.g. " + name + "=5.");
    }
    if (count < 1)
        qv::raise(PyExc_ValueError, std::string(name) + " must be at least 1 (it counts random features), got " +
                                        std::to_string(count) + ".");
    return count;
}

// The draws of one feature map: standard normal (features x columns), then
// uniform (features), from a fresh default_rng(random_state).
struct Draws {
    // view() hands out bare pointers into these arrays, so the Draws object must outlive every use
    // of its view.
    F64 normal, uniform;
    nr::MapDraws view() const { return {normal.data(), uniform.data(), uniform.size()}; }
};
Draws draw(py::handle random_state, std::ptrdiff_t features, std::ptrdiff_t columns) {
    // A new generator for each map makes the draws depend on the seed and the shape alone. With an
    // integer seed, every candidate of a forward step gets the same draws, which lets their tests
    // share one conditioning side.
    py::object rng = np().attr("random").attr("default_rng")(random_state);
    Draws d;
    d.normal = contiguous(rng.attr("standard_normal")(py::make_tuple(features, columns)));
    d.uniform = contiguous(rng.attr("random")(features));
    return d;
}

// Asking for greater than 0 also turns away a NaN variance, so an empty variable, or one with a
// NaN in it, counts as not varying.
bool positive_variance(py::handle v) { return qv::greater(np().attr("var")(v), py::int_(0)); }

void require_rows(py::ssize_t rows, py::ssize_t expected, const char* what) {
    if (rows != expected)
        qv::raise(PyExc_ValueError, std::string(what) + " has " + std::to_string(rows) + " rows and x has " +
                                        std::to_string(expected) + "; pass one row per sample to every variable.");
}

// p = 1 with statistic 0 stands for no evidence of dependence. With a limit below 1, a constant
// column is thus dropped by the forward pass and removed by the backward pass.
py::tuple untested() { return py::make_tuple(1.0, 0.0); }

// p = 1 - lpb4(weights, stat), 1 - hbe(weights, stat) when lpb4 raises an
// Exception; clipped below at 0 (a NaN passes through).
py::tuple p_value(const nr::Outcome& outcome) {
    py::object weights = np().attr("array")(py::cast(outcome.weights), "dtype"_a = "float64");
    py::float_ stat(outcome.statistic);
    py::object cdf;
    try {
        cdf = qv::module_attr(self_module, "lpb4")(weights, stat);
    } catch (py::error_already_set& e) {
        // KeyboardInterrupt and SystemExit do not derive from Exception; they go on to the caller
        // instead of starting the second approximation.
        if (!e.matches(PyExc_Exception)) throw;
        cdf = qv::module_attr(self_module, "hbe")(weights, stat);
    }
    py::object pval = py::float_(1.0) - cdf;
    // Rounding in the approximation can give a distribution value slightly above 1: 1.0000001
    // would make p about -1e-7, which becomes 0.
    if (qv::less(pval, py::int_(0))) pval = py::float_(0.0);
    return py::make_tuple(pval, stat);
}

// The marginal test of x against y. rcit also ends up here when nothing is left to condition on,
// so its first forward step with an empty selection runs through this function.
py::tuple rit(qv::Args& a) {
    py::object x = as_column(a["x"]), y = as_column(a["y"]);
    const std::ptrdiff_t q = feature_count(a["n_fourier2"], "n_fourier2");
    require_rows(py::len(y), py::len(x), "y");
    if (!(positive_variance(x) && positive_variance(y))) return untested();
    F64 xs = contiguous(x), ys = contiguous(y);
    // Both variables have one column, so their maps share one set of draws.
    Draws d = draw(a["random_state"], q, 1);
    // Declared outside the block because the GIL must be held again before p_value calls into
    // Python.
    nr::Outcome outcome;
    {
        py::gil_scoped_release nogil;
        outcome = nr::marginal(column_matrix(xs), column_matrix(ys), d.view(), d.view());
    }
    return p_value(outcome);
}

// One conditioning side is kept: the y and z of consecutive tests within a
// forward iteration are the same, so only the first of them prepares it.
// Keyed by the exact bytes of y, z and the draws; plain C++ data only.
struct ConditioningCache {
    // Guards the key and the value together, since a reader must not see the key of one side with
    // the matrices of another. Both are compared and filled with the GIL released, which is why no
    // Python object may be kept here.
    std::mutex lock;
    std::vector<double> key;
    // Shared ownership lets a test go on using its side while another thread replaces or drops the
    // cached one.
    std::shared_ptr<const nr::Conditioning> value;
};
ConditioningCache& conditioning_cache() {
    static ConditioningCache cache;
    return cache;
}

// Drops the kept side (it holds a few n x n_fourier matrices): each pass
// lets it go when it ends, so a finished search holds no memory.
void release_conditioning() {
    ConditioningCache& cache = conditioning_cache();
    std::lock_guard<std::mutex> guard(cache.lock);
    // Assigning a new vector gives the buffer back; clear() would keep its capacity allocated.
    cache.key = std::vector<double>();
    cache.value.reset();
}

void append(std::vector<double>& key, const F64& v) { key.insert(key.end(), v.data(), v.data() + v.size()); }

// The four sizes lead the key so that arrays of different lengths cannot run together into equal
// bytes; the lengths of the normal draws follow from them. With n = 100, two columns in z, m = 25
// and q = 5, the key holds 4 + 100 + 200 + 50 + 25 + 15 + 5 = 399 values.
std::shared_ptr<const nr::Conditioning> conditioning(const F64& y, const F64& z, const Draws& dz, const Draws& dy) {
    std::vector<double> key{static_cast<double>(y.size()), static_cast<double>(z.size()),
                            static_cast<double>(dz.uniform.size()), static_cast<double>(dy.uniform.size())};
    for (const F64* part : {&y, &z, &dz.normal, &dz.uniform, &dy.normal, &dy.uniform}) append(key, *part);
    ConditioningCache& cache = conditioning_cache();
    // Released before the lock is taken, and both guards are declared later, so the lock is given
    // up before the GIL is taken back. In the other order this thread could wait for the GIL while
    // holding the lock, and release_conditioning waits for the lock while holding the GIL.
    py::gil_scoped_release nogil;
    {
        std::lock_guard<std::mutex> guard(cache.lock);
        // The sizes are compared first so that memcmp stays inside both buffers. A comparison of
        // bytes lets NaN match itself; 0.0 and -0.0 differ, which costs no more than a rebuild.
        if (cache.value && cache.key.size() == key.size() &&
            std::memcmp(cache.key.data(), key.data(), key.size() * sizeof(double)) == 0)
            return cache.value;
    }
    // rcit returns early for variables without variance, and an empty y is one of them, so n is at
    // least 1 and the division below is defined.
    const std::ptrdiff_t n = y.size();
    // Built without holding the lock, so other threads are not held up by the computation. Two
    // threads may build the same side at once; the later one stays in the cache, and each returns
    // its own.
    auto built = std::make_shared<const nr::Conditioning>(
        nr::condition(column_matrix(y), nr::RowMajorMap(z.data(), n, z.size() / n), dz.view(), dy.view()));
    std::lock_guard<std::mutex> guard(cache.lock);
    cache.key = std::move(key);
    cache.value = built;
    return built;
}

// Tests x against y given z. Columns of z that do not vary are removed first, and if none is left
// the marginal test takes over. The part that depends on y and z alone comes from conditioning(),
// so a run of tests with changing x repeats only the last step.
py::object rcit(qv::Args& a) {
    py::object x = as_column(a["x"]), y = as_column(a["y"]);
    py::object marginal = selector().attr("rit");
    if (a.is_none("z")) return marginal(x, y, "n_fourier2"_a = a["n_fourier2"], "random_state"_a = a["random_state"]);
    py::object z = np().attr("asarray")(a["z"], "dtype"_a = "float64");
    // A one-dimensional z is a single conditioning variable, so it becomes one column and not one
    // row.
    if (z.attr("ndim").cast<int>() == 1) z = z.attr("reshape")(-1, 1);
    require_rows(py::len(z), py::len(x), "z");
    // A constant column says nothing to condition on. The comparison is false for a NaN deviation
    // too, so a column containing NaN is left out as well.
    py::object varying = qv::rich_compare(np().attr("std")(z, "axis"_a = 0), py::int_(0), Py_GT);
    z = z[py::make_tuple(py::slice(py::none(), py::none(), py::none()), varying)];
    // An n x 0 z, as the passes send for an empty selection, arrives here with k = 0.
    const std::ptrdiff_t k = py::tuple(z.attr("shape"))[1].cast<std::ptrdiff_t>();
    // A caller's n_fourier2 reaches the marginal test here too.
    if (k == 0) return marginal(x, y, "n_fourier2"_a = a["n_fourier2"], "random_state"_a = a["random_state"]);
    const std::ptrdiff_t m = feature_count(a["n_fourier"], "n_fourier");
    const std::ptrdiff_t q = feature_count(a["n_fourier2"], "n_fourier2");
    require_rows(py::len(y), py::len(x), "y");
    if (!(positive_variance(x) && positive_variance(y))) return untested();
    F64 xs = contiguous(x), ys = contiguous(y), zs = contiguous(z);
    // The shapes follow what each map reads: m features of the k columns of z, q features of x,
    // and q features of y joined with z, hence 1 + k columns. With k = 2 and q = 5, the normal
    // draws of dy are 5 x 3.
    Draws dz = draw(a["random_state"], m, k), dx = draw(a["random_state"], q, 1),
          dy = draw(a["random_state"], q, 1 + k);
    // x is not among the arguments; that is what allows the candidates of one forward step to
    // reuse the result.
    std::shared_ptr<const nr::Conditioning> side = conditioning(ys, zs, dz, dy);
    nr::Outcome outcome;
    {
        py::gil_scoped_release nogil;
        outcome = nr::conditional(column_matrix(xs), *side, dx.view());
    }
    return p_value(outcome);
}

py::object normalize(qv::Args& a) {
    py::object numpy = np(), x = numpy.attr("asarray")(a["x"]);
    py::object deviation = numpy.attr("std")(x, "axis"_a = 0);
    // A constant column gets the divisor 1, so it becomes zeros instead of 0 / 0.
    deviation = numpy.attr("where")(deviation.attr("__eq__")(0), 1, deviation);
    return (x - numpy.attr("mean")(x, "axis"_a = 0)) / deviation;
}

py::object random_fourier_features(qv::Args& a) {
    py::object numpy = np(), x = numpy.attr("asarray")(a["x"]);
    py::object sigma = a["sigma"];
    // The width divides the weights below, so 0 is replaced by 1.
    if (qv::equals(sigma, py::int_(0))) sigma = py::int_(1);
    py::tuple shape = x.attr("shape");
    if (py::len(shape) != 2)
        qv::raise(PyExc_ValueError, "x must be a two-dimensional array (rows by columns), got shape " +
                                        py::repr(shape).cast<std::string>() + "; pass e.g. x.reshape(-1, 1).");
    py::object rng = numpy.attr("random").attr("default_rng")(a["random_state"]);
    // One row of weights for each random feature: for a 100 x 3 x and 25 features, w is 25 x 3 and
    // the phase 100 x 25. The weights are drawn before the shifts from the same generator, so
    // swapping the two calls would change the result for a given seed.
    py::object w = rng.attr("standard_normal")(py::make_tuple(a["n_fourier"], shape[1])) *
                   (py::float_(1.0) / sigma);
    py::object b = rng.attr("random")(a["n_fourier"]) * (py::float_(2.0) * numpy.attr("pi"));
    py::object phase = numpy.attr("dot")(x, w.attr("T")) + b;
    // With the factor sqrt(2), the product of two rows' features, averaged over the features,
    // approximates the Gaussian kernel exp(-|d|^2 / (2 sigma^2)) of their difference d.
    return numpy.attr("sqrt")(2) * numpy.attr("cos")(phase);
}

// ---- the passes and drivers ---------------------------------------------

py::object index_array(const std::vector<py::ssize_t>& idx) {
    // The type is given for the sake of an empty list, which numpy would otherwise make a float
    // array, and take() refuses floats as indices.
    return np().attr("asarray")(py::cast(idx), "dtype"_a = np().attr("intp"));
}

py::object columns(py::handle x, const std::vector<py::ssize_t>& idx) {
    return np().attr("take")(x, index_array(idx), "axis"_a = 1);
}

// The caller's objects are kept as given so that they reach the test unchanged; `limit` is the
// threshold as a double for the comparisons made here, and `p` is the number of columns of x.
struct PassSettings {
    py::object x, y, n_fourier, n_fourier2, threshold, random_state;
    double limit;
    py::ssize_t p;
};

PassSettings pass_settings(qv::Args& a) {
    PassSettings s;
    s.x = np().attr("asarray")(a["x"]);
    if (s.x.attr("ndim").cast<int>() != 2)
        qv::raise(PyExc_ValueError, "x must be a two-dimensional array (samples by features); got " +
                                        std::to_string(s.x.attr("ndim").cast<int>()) + " dimensions.");
    s.y = a["y"];
    s.n_fourier = a["n_fourier"];
    s.n_fourier2 = a["n_fourier2"];
    s.threshold = a["threshold"];
    s.random_state = a["random_state"];
    s.limit = s.threshold.cast<double>();
    s.p = py::tuple(s.x.attr("shape"))[1].cast<py::ssize_t>();
    return s;
}

// The list itself is returned, not a copy, so the caller sees the changes. A tuple is refused
// because converting it would put the changes into a list the caller never gets.
py::list selected_list(qv::Args& a) {
    if (!py::isinstance<py::list>(a["selected"]))
        qv::raise(PyExc_TypeError, "selected must be a list of feature positions (it is changed in place), got " +
                                       std::string(py::str(py::type::handle_of(a["selected"]).attr("__name__"))) + ".");
    return py::reinterpret_borrow<py::list>(a["selected"]);
}

std::vector<py::ssize_t> positions(const py::list& selected) {
    std::vector<py::ssize_t> out;
    for (py::handle s : selected) out.push_back(s.cast<py::ssize_t>());
    return out;
}

// (p-value, statistic) of one test of column f given the columns `given`.
std::pair<double, double> test(const PassSettings& s, py::ssize_t f, const std::vector<py::ssize_t>& given) {
    // `given` may be empty; z then has no columns and rcit falls back to the marginal test.
    py::object result = selector().attr("rcit")(
        "x"_a = columns(s.x, {f}), "y"_a = s.y, "z"_a = columns(s.x, given), "n_fourier"_a = s.n_fourier,
        "n_fourier2"_a = s.n_fourier2, "random_state"_a = s.random_state);
    return {py::float_(result[py::int_(0)]).cast<double>(), py::float_(result[py::int_(1)]).cast<double>()};
}

py::dict record(const py::list& selected, const std::vector<double>& pvalues, const std::vector<double>& stats) {
    py::dict r;
    // A copy is needed because the pass goes on changing `selected`; without it every log entry
    // would show the final list.
    r["selected"] = py::list(qv::steal_checked(PySequence_List(selected.ptr())));
    r["p-value"] = np().attr("array")(py::cast(pvalues), "dtype"_a = "float64");
    r["statistic"] = np().attr("array")(py::cast(stats), "dtype"_a = "float64");
    return r;
}

// Each round tests the remaining candidates given the current selection, adds the one with the
// largest statistic among those at or below the limit, and drops the failures for the rest of the
// pass. The candidates shrink by at least one each round, so the loop ends. A feature dropped
// early gets another chance only in a later pass of forward_k.
py::tuple forward(qv::Args& a) {
    PassSettings s = pass_settings(a);
    py::list selected = selected_list(a);
    std::vector<py::ssize_t> candidates;
    for (py::ssize_t f = 0; f < s.p; ++f)
        if (!selected.contains(py::int_(f))) candidates.push_back(f);
    py::list log;
    while (!candidates.empty()) {
        std::vector<double> pvalues(s.p, kNaN), stats(s.p, kNaN);
        std::vector<py::ssize_t> given = positions(selected);
        // The columns of z meet the random weights by position, so sorting makes a test depend on
        // which features are selected and not on the order in which they were added.
        std::sort(given.begin(), given.end());
        for (py::ssize_t f : candidates) std::tie(pvalues[f], stats[f]) = test(s, f, given);
        // Kept rows in index order, a stable ascending sort on the statistic
        // read backwards: equal statistics put the larger index first.
        std::vector<py::ssize_t> kept;
        for (py::ssize_t f = 0; f < s.p; ++f)
            if (pvalues[f] <= s.limit) kept.push_back(f);
        if (kept.empty()) break;
        // With statistics 2, 5 and 5 for features 0, 1 and 3, the sort gives 0, 1, 3 and the
        // reversal 3, 1, 0: feature 3 is added, and 1 and 0 stay candidates.
        std::stable_sort(kept.begin(), kept.end(), [&](py::ssize_t l, py::ssize_t r) { return stats[l] < stats[r]; });
        std::reverse(kept.begin(), kept.end());
        selected.append(py::int_(kept.front()));
        log.append(record(selected, pvalues, stats));
        // The first entry has just been selected; the others passed this round and are tested
        // again with it in the conditioning set.
        candidates.assign(kept.begin() + 1, kept.end());
    }
    release_conditioning();
    return py::make_tuple(selected, log);
}

// Retests each selected feature given the others, the most recently added first, and removes it
// when its p-value is above the limit.
py::tuple backward(qv::Args& a) {
    PassSettings s = pass_settings(a);
    py::list selected = selected_list(a);
    // The order is fixed beforehand because `selected` loses entries while the loop runs.
    std::vector<py::ssize_t> visit = positions(selected);
    py::list log;
    for (auto it = visit.rbegin(); it != visit.rend(); ++it) {
        const py::ssize_t f = *it;
        std::vector<py::ssize_t> given;
        // Read from the current selection, so a removal counts at once: with [4, 1, 7], feature 7
        // is tested given 1 and 4, and if it goes, 1 is tested given 4 alone.
        for (py::ssize_t g : positions(selected))
            if (g != f) given.push_back(g);
        std::sort(given.begin(), given.end());
        auto [pvalue, stat] = test(s, f, given);
        // Written as a negation so that a NaN p-value leaves the feature selected; a feature that
        // stays adds no log entry.
        if (!(pvalue > s.limit)) continue;
        std::vector<double> pvalues(s.p, kNaN), stats(s.p, kNaN);
        pvalues[f] = pvalue;
        stats[f] = stat;
        selected.attr("remove")(py::int_(f));
        log.append(record(selected, pvalues, stats));
    }
    release_conditioning();
    return py::make_tuple(selected, log);
}

py::ssize_t pass_count(py::handle n_forwards) {
    try {
        // Zero and negative counts are accepted: forward_k then runs no pass and returns an empty
        // selection and log.
        return qv::steal_checked(PyNumber_Index(n_forwards.ptr())).cast<py::ssize_t>();
    } catch (py::error_already_set& e) {
        qv::raise_from(e, PyExc_TypeError,
                       "n_forwards counts forward passes and must be a whole number, got " +
                           py::repr(n_forwards).cast<std::string>() + "; pass e.g. n_forwards=2.");
    }
}

py::dict pass_keywords(qv::Args& a) {
    py::dict kw;
    for (const char* k : {"n_fourier", "n_fourier2", "threshold", "random_state"}) kw[k] = a[k];
    return kw;
}

py::tuple forward_k(qv::Args& a) {
    const py::ssize_t passes = pass_count(a["n_forwards"]);
    py::list selected, log;
    for (py::ssize_t i = 0; i < passes; ++i) {
        py::dict kw = pass_keywords(a);
        kw["x"] = a["x"];
        kw["y"] = a["y"];
        // forward changes its list in place, so it gets a copy; otherwise the length comparison
        // below would compare the list with itself and stop after the first pass.
        kw["selected"] = py::list(qv::steal_checked(PySequence_List(selected.ptr())));
        py::tuple outcome = qv::call_kw(selector().attr("forward"), kw);
        for (py::handle r : outcome[1]) log.append(r);
        // A pass that adds nothing ends the search early, since the next one would start from the
        // same selection.
        if (py::len(outcome[0]) == py::len(selected)) break;
        selected = py::list(py::object(outcome[0]));
    }
    return py::make_tuple(selected, log);
}

py::tuple fbedk(qv::Args& a) {
    py::dict kw = pass_keywords(a);
    kw["x"] = a["x"];
    kw["y"] = a["y"];
    kw["n_forwards"] = a["n_forwards"];
    py::tuple found = qv::call_kw(selector().attr("forward_k"), kw);
    // Started afresh because backward takes `selected` and has no n_forwards parameter.
    kw = pass_keywords(a);
    kw["x"] = a["x"];
    kw["y"] = a["y"];
    kw["selected"] = found[0];
    py::tuple pruned = qv::call_kw(selector().attr("backward"), kw);
    // The forward records come before the backward ones, so the log's positions are the steps in
    // the order they happened, and `run` uses them as the table's columns.
    py::list log;
    for (py::handle r : found[1]) log.append(r);
    for (py::handle r : pruned[1]) log.append(r);
    return py::make_tuple(pruned[0], log);
}

// ---- the result ---------------------------------------------------------

const char* status(py::handle entry, py::ssize_t f, double limit) {
    if (py::list(entry["selected"]).contains(py::int_(f))) return "Selected";
    const double pvalue = py::list(entry["p-value"].attr("tolist")())[f].cast<double>();
    return pvalue <= limit ? "Candidate" : "Pruned";
}

// Only the first letter is read, so the status words must keep different initials; -1, 0 and 1 are
// the values drawn in the heatmap.
int code(const char* s) { return s[0] == 'S' ? -1 : (s[0] == 'C' ? 0 : 1); }

py::object float_array(py::handle v, const char* what) {
    try {
        return np().attr("asarray")(v, "dtype"_a = "float64");
    } catch (py::error_already_set& e) {
        // Only failed conversions get the advice about encoding; other exceptions pass through
        // unchanged.
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        qv::raise_from(e, PyExc_ValueError,
                       std::string("The RCIT selection needs numbers, and the ") + what +
                           " of this split holds values that are not; encode the categorical columns first "
                           "(ds.encode_categorical) or make those columns inactive.");
    }
}

py::object run(qv::Args& a, const std::vector<std::string>& names) {
    py::object self = a.self(), ds = self.attr("dataset");
    py::dict inputs = qv::keyword_calls::keywords(a, names);
    py::tuple arrays = split_arrays::split_arrays(ds, a["dataset"]);
    py::object X = float_array(arrays[0], "features");
    py::object y = float_array(split_arrays::split_target(arrays, "feature_select_rcit"), "target");
    // X and y go by position and the settings by name, so a replaced fbedk has to keep these
    // parameter names.
    py::tuple found = selector().attr("fbedk")(X, y, "threshold"_a = a["threshold"], "n_fourier"_a = a["n_fourier"],
                                               "n_fourier2"_a = a["n_fourier2"], "n_forwards"_a = a["n_forwards"],
                                               "random_state"_a = a["random_state"]);
    py::list feature_names = ds.attr("feature_names");
    py::list logs = found[1];
    py::list chosen;
    // The names follow the order of selection, not the order of the features: positions [3, 0]
    // give the fourth name and then the first.
    for (py::handle f : found[0]) chosen.append(feature_names[f.cast<py::ssize_t>()]);
    py::dict value;
    value["step_logs"] = logs;
    value["selected"] = chosen;

    const double limit = a["threshold"].cast<double>();
    const py::ssize_t p = py::len(feature_names), steps = py::len(logs);
    py::list rows, codes;  // rows: feature by step; codes: step by feature
    for (py::ssize_t i = 0; i < steps; ++i) codes.append(py::list());
    for (py::ssize_t f = 0; f < p; ++f) {
        py::list row;
        for (py::ssize_t i = 0; i < steps; ++i) {
            const char* s = status(logs[i], f, limit);
            row.append(py::str(s));
            // py::list on an object that is already a list refers to that same list, so the append
            // reaches the entry stored in `codes`.
            py::list(codes[i]).append(py::int_(code(s)));
        }
        rows.append(row);
    }
    py::object pd = py::reinterpret_borrow<py::object>(qv::import("pandas"));
    py::object table = pd.attr("DataFrame")(rows, "index"_a = pd.attr("Index")(feature_names, "name"_a = "Names"),
                                            "columns"_a = pd.attr("RangeIndex")(steps, "name"_a = "Steps"),
                                            "dtype"_a = "object");

    // The reshape matters for a run without a step, where the empty array would otherwise have one
    // dimension; it becomes 0 x p.
    py::object matrix = np().attr("array")(codes, "dtype"_a = "float64").attr("reshape")(steps, p);
    // The heatmap builder draws at least one cell: a run without a step gets
    // the same axes, tooltip and title on a figure without series.
    py::object figure = steps == 0 ? qv::import_from("vistrel.plot.container", "Figure")()
                                   : qv::import_from("vistrel.plot.charts.heatmapplot", "heatmap")(matrix);
    figure.attr("set_yaxis")("data"_a = feature_names);
    figure.attr("set_xaxis")("axis_name"_a = "Steps");
    figure.attr("set_tooltip")("precision"_a = 4);
    figure.attr("set_title")("Feature Selection (RCIT)");
    return qv::module_attr(self_module, "ValidationResult")("key"_a = self.attr("key"), "data"_a = ds.attr("name"),
                                                            "inputs"_a = inputs, "table"_a = table, "value"_a = value,
                                                            "options"_a = figure.attr("render")());
}

void build_selector(qv::Module& m) {
    auto cls = m.cls("FeatureSelectRCIT", py::tuple(),
                     "Feature selection by randomised conditional-independence tests; see `run`.");
    cls.method("__init__", "self, dataset", [](qv::Args& a) {
        py::object self = a.self();
        self.attr("dataset") = a["dataset"];
        self.attr("key") = py::str("data_fs_rcit");
    });
    // Static methods, so the tests and passes can be called without a data set, and the drivers
    // reach them through the class.
    cls.staticmethod("normalize", "x", normalize, kNormalizeDoc);
    cls.staticmethod("random_fourier_features", "x, n_fourier=25, sigma=1, random_state=None",
                     random_fourier_features, kFourierDoc);
    cls.staticmethod("rit", "x, y, n_fourier2=5, random_state=0", rit, kRitDoc);
    cls.staticmethod("rcit", "x, y, z=None, n_fourier=25, n_fourier2=5, random_state=0", rcit, kRcitDoc);
    cls.staticmethod("forward", kPassParams, forward, kForwardDoc);
    cls.staticmethod("forward_k", kDriverParams, forward_k, kForwardKDoc);
    cls.staticmethod("backward", kPassParams, backward, kBackwardDoc);
    cls.staticmethod("fbedk", kDriverParams, fbedk, kFbedkDoc);
    cls.method(
        "run", kRunParams,
        [names = qv::keyword_calls::parameter_names(kRunParams)](qv::Args& a) { return run(a, names); },
        kRunDoc);
    cls.build(m);
}

}  // namespace

QV_MODULE("quorvel.data.feature_selection.rcit") {
    // p_value looks up lpb4 and hbe, and `run` looks up ValidationResult, as attributes of this
    // module; without these binds the lookups would fail.
    m.bind_from("momentchi2", "lpb4");
    m.bind_from("momentchi2", "hbe");
    m.bind_from("quorvel.utils.results", "ValidationResult");
    build_selector(m);
}

}  // namespace quorvel::data::feature_selection::rcit
