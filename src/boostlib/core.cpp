// Logging, the random generator, bags, binning, float cleaning and the
// objectives with their links.
#include "boostlib/internal.hpp"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <numeric>
#include <random>

namespace boostlib {

namespace {
// Both settings are atomic because they can be changed while other threads are logging.
std::atomic<LogCallbackFunction> g_callback{nullptr};
std::atomic<int32_t> g_trace_level{Trace_Off};
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
}  // namespace

// The callback is loaded once, so the null check and the call see the same pointer even if
// SetLogCallback swaps it in between. Levels below Trace_Error are dropped whatever level is set.
void log(int32_t level, const std::string& message) {
  LogCallbackFunction callback = g_callback.load();
  if (callback != nullptr && level >= Trace_Error && level <= g_trace_level.load()) {
    callback(level, message.c_str());
  }
}

// ---- generator ---------------------------------------------------------------

namespace {
// Advances x by a fixed step and returns a scrambled copy of it, so repeated calls on one variable
// give a sequence of words.
uint64_t splitmix64(uint64_t& x) {
  uint64_t z = (x += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}
// k must lie between 1 and 63; with 0 the right shift would be by 64 bits, which is undefined.
uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
}  // namespace

// seed is a by-value copy that splitmix64 advances for each word. The mixing maps different inputs
// to different outputs, so the words cannot all be zero, a state that xoshiro would never leave.
void seed_rng(Rng& rng, uint64_t seed) {
  for (auto& word : rng.s) word = splitmix64(seed);
}

uint64_t next_u64(void* state) {
  if (state == nullptr) {
    // One device per thread avoids sharing it without a lock. Each call yields 32 bits, so two
    // fill the 64-bit result.
    static thread_local std::random_device device;
    return (uint64_t(device()) << 32) ^ uint64_t(device());
  }
  Rng rng;
  std::memcpy(&rng, state, sizeof rng);  // the caller's buffer may be unaligned
  uint64_t* s = rng.s;
  // The result comes from the state before it is advanced, and t must be saved before s[1]
  // changes. The updates below build on one another, so their order is part of the generator:
  // moving one changes every later number.
  const uint64_t result = rotl(s[1] * 5, 7) * 9;
  const uint64_t t = s[1] << 17;
  s[2] ^= s[0];
  s[3] ^= s[1];
  s[1] ^= s[2];
  s[0] ^= s[3];
  s[2] ^= t;
  s[3] = rotl(s[3], 45);
  // Without this write-back the next call would return the same number again.
  std::memcpy(state, &rng, sizeof rng);
  return result;
}

// Draws uniformly from 0 to n - 1; n must not be 0. limit is the largest multiple of n that fits,
// and draws at or above it are thrown away because they would favour small remainders. For n = 10
// the maximum ends in 5, so its top six values are redrawn.
uint64_t next_below(void* rng, uint64_t n) {
  const uint64_t limit = std::numeric_limits<uint64_t>::max() - std::numeric_limits<uint64_t>::max() % n;
  uint64_t x;
  do {
    x = next_u64(rng);
  } while (x >= limit);
  return x % n;
}

// Keeps the top 53 bits, the precision of a double, and scales them by 2^-53. The added half makes
// the smallest result 2^-54 instead of 0, so GenerateGaussianRandom can take its logarithm.
double next_unit(void* rng) {
  return (double(next_u64(rng) >> 11) + 0.5) * (1.0 / 9007199254740992.0);
}

// ---- objectives ----------------------------------------------------------------

ErrorEbm parse_objective(const char* text, ObjectiveSpec& spec) {
  if (text == nullptr) return Error_IllegalParamVal;
  std::string whole(text);
  // The text is a name, optionally followed by a colon and one key=value pair:
  // "tweedie_deviance:variance_power=1.7" splits into "tweedie_deviance" and "variance_power=1.7".
  // Matching is exact, so case and spaces count.
  std::string name = whole.substr(0, whole.find(':'));
  std::string params = whole.find(':') == std::string::npos ? "" : whole.substr(whole.find(':') + 1);
  // NaN stays in place for objectives that take no parameter; the two that do get their default in
  // the chain below.
  spec.parameter = kNaN;
  if (name == "rmse") spec.kind = Objective::kRmse;
  else if (name == "pseudo_huber") spec.kind = Objective::kPseudoHuber, spec.parameter = 1.0;
  else if (name == "log_loss") spec.kind = Objective::kLogLoss;
  else if (name == "poisson_deviance") spec.kind = Objective::kPoisson;
  else if (name == "gamma_deviance") spec.kind = Objective::kGamma;
  else if (name == "tweedie_deviance") spec.kind = Objective::kTweedie, spec.parameter = 1.5;
  else return Error_ObjectiveUnknown;
  // A name with a bare trailing colon also ends here and keeps the default.
  if (params.empty()) return Error_None;
  // One numeric parameter: delta of pseudo_huber, variance_power of tweedie.
  const auto eq = params.find('=');
  if (eq == std::string::npos) return -12;  // malformed
  const std::string key = params.substr(0, eq);
  const bool known = (spec.kind == Objective::kPseudoHuber && key == "delta") ||
                     (spec.kind == Objective::kTweedie && key == "variance_power");
  if (!known) return -11;  // parameter unknown
  char* end = nullptr;
  const double value = std::strtod(params.c_str() + eq + 1, &end);
  // The number must be present and must run to the end of the text, so "delta=" and "delta=1,x=2"
  // are both refused.
  if (end == params.c_str() + eq + 1 || *end != '\0') return -12;
  // Written as a negated comparison so that NaN, which strtod accepts, is refused too.
  if (spec.kind == Objective::kPseudoHuber && !(value > 0)) return -13;
  // Both ends are excluded because loss() divides by 1 - p and by 2 - p.
  if (spec.kind == Objective::kTweedie && !(value > 1 && value < 2)) return -13;
  spec.parameter = value;
  return Error_None;
}

// The default branch serves the Poisson, gamma and Tweedie objectives. A new objective with
// another link needs its own case, or it silently gets the log link.
Link link_of(Objective kind) {
  switch (kind) {
    case Objective::kRmse:
    case Objective::kPseudoHuber: return kLinkIdentity;
    case Objective::kLogLoss: return kLinkLogit;
    default: return kLinkLog;
  }
}

// Scores kept per sample: one for regression, which is marked by a negative class count, one logit
// for two classes, and one per class from three up. With 0 or 1 classes there is nothing to
// predict and the result is 0.
int64_t score_count(int64_t count_classes) {
  if (count_classes < 0) return 1;
  if (count_classes == 2) return 1;
  if (count_classes > 2) return count_classes;
  return 0;
}

// Writes the first derivative of one sample's loss by each score to g and the second to h,
// unweighted; both need room for n_scores values. Scores are on the link scale, so the log-link
// cases apply exp first. Regression reads y and ignores c; log loss does the reverse.
void gradients(const ObjectiveSpec& spec, int64_t n_scores, const double* s, double y, int64_t c,
               double* g, double* h) {
  switch (spec.kind) {
    // Both derivatives are half of those of the squared error in loss(). The factor cancels in a
    // Newton step -g/h: with s = 3 and y = 1, g = 2 and h = 1, and the step of -2 lands on y.
    case Objective::kRmse: g[0] = s[0] - y; h[0] = 1.0; return;
    // The gradient levels off at delta for large residuals, so outliers pull with limited force.
    // With delta 1 and a residual of 3, q = 10, g is about 0.95 and h about 0.03.
    case Objective::kPseudoHuber: {
      const double r = (s[0] - y) / spec.parameter;
      const double q = 1.0 + r * r;
      g[0] = (s[0] - y) / std::sqrt(q);
      h[0] = 1.0 / (q * std::sqrt(q));
      return;
    }
    case Objective::kPoisson: { const double mu = std::exp(s[0]); g[0] = mu - y; h[0] = mu; return; }
    case Objective::kGamma: { const double e = y * std::exp(-s[0]); g[0] = 1.0 - e; h[0] = e; return; }
    // With p between 1 and 2 and y not negative, both terms of h are non-negative. For p = 1.5, s
    // = 0 and y = 3: a = 3, b = 1, g = -2 and h = 1.5 + 0.5 = 2.
    case Objective::kTweedie: {
      const double p = spec.parameter;
      const double a = y * std::exp((1 - p) * s[0]), b = std::exp((2 - p) * s[0]);
      g[0] = -a + b;
      h[0] = -(1 - p) * a + (2 - p) * b;
      return;
    }
    case Objective::kLogLoss:
      // A single score is the logit of class 1. At score 0, p is 0.5, so a sample of class 1 gets
      // g = -0.5 and h = 0.25.
      if (n_scores == 1) {
        const double p = 1.0 / (1.0 + std::exp(-s[0]));
        g[0] = p - double(c);
        h[0] = p * (1.0 - p);
        return;
      } else {
        // Subtracting the largest score leaves the probabilities unchanged but keeps every
        // exponent at or below 0. exp cannot overflow, and total is at least 1, so the division is
        // well defined.
        const double top = *std::max_element(s, s + n_scores);
        double total = 0;
        for (int64_t k = 0; k < n_scores; ++k) total += std::exp(s[k] - top);
        for (int64_t k = 0; k < n_scores; ++k) {
          const double p = std::exp(s[k] - top) / total;
          g[k] = p - (k == c ? 1.0 : 0.0);
          // Just the diagonal of the second derivatives is kept; the cross terms between classes
          // are left out.
          h[k] = p * (1.0 - p);
        }
        return;
      }
  }
}

// Loss of one sample, unweighted. The Poisson, gamma and Tweedie forms leave out terms that don't
// depend on the score, so their values can be negative and serve to compare scores on the same
// targets.
double loss(const ObjectiveSpec& spec, int64_t n_scores, const double* s, double y, int64_t c) {
  switch (spec.kind) {
    case Objective::kRmse: return (s[0] - y) * (s[0] - y);
    case Objective::kPseudoHuber: {
      const double d = spec.parameter, r = (s[0] - y) / d;
      return d * d * (std::sqrt(1 + r * r) - 1);
    }
    case Objective::kPoisson: return std::exp(s[0]) - y * s[0];
    case Objective::kGamma: return y * std::exp(-s[0]) + s[0];
    case Objective::kTweedie: {
      const double p = spec.parameter;
      return -y * std::exp((1 - p) * s[0]) / (1 - p) + std::exp((2 - p) * s[0]) / (2 - p);
    }
    case Objective::kLogLoss:
      if (n_scores == 1) {
        // log(1 + e^{-z}) for the positive class, log(1 + e^{z}) otherwise, stably.
        const double z = c == 1 ? s[0] : -s[0];
        // The branch keeps the argument of exp at or below 0. For z = -1000 the second form gives
        // 1000, where exp(1000) would overflow to infinity.
        return z > 0 ? std::log1p(std::exp(-z)) : -z + std::log1p(std::exp(z));
      } else {
        const double top = *std::max_element(s, s + n_scores);
        double total = 0;
        for (int64_t k = 0; k < n_scores; ++k) total += std::exp(s[k] - top);
        // Adding top back undoes the shift, so log(total) + top is the logarithm of the summed
        // exponentials of the original scores.
        return std::log(total) + top - s[c];
      }
  }
  return kNaN;
}

ErrorEbm check_targets(const ObjectiveSpec& spec, const DataSetView& view) {
  const bool classification = view.count_classes >= 0;
  // Log loss requires class targets and every other objective requires regression targets. Class
  // indexes get no further test here, as read_dataset has already checked their range.
  if (classification != (spec.kind == Objective::kLogLoss)) return Error_ObjectiveParamMismatch;
  if (classification) return Error_None;
  for (int64_t i = 0; i < view.count_samples; ++i) {
    const double y = view.regression_targets[i];
    if (!std::isfinite(y)) return Error_ObjectiveIllegalTarget;
    if (spec.kind == Objective::kPoisson && y < 0) return Error_ObjectiveIllegalTarget;
    if (spec.kind == Objective::kTweedie && y < 0) return Error_ObjectiveIllegalTarget;
    // Zero is legal for Poisson and Tweedie but not for gamma, where it would make the second
    // derivative zero.
    if (spec.kind == Objective::kGamma && !(y > 0)) return Error_ObjectiveIllegalTarget;
  }
  return Error_None;
}

// Gathers the rows a bag keeps into parallel arrays: entry k of rows, side and weights describes
// the same sample. The arrays are appended to, so samples must arrive empty.
ErrorEbm collect_samples(const DataSetView& view, const int8_t* bag, const double* init_scores,
                         int64_t n_scores, SampleSet& samples) {
  samples.n_scores = n_scores;
  for (int64_t i = 0; i < view.count_samples; ++i) {
    // Without a bag every row is a training row. Otherwise 0 leaves a row out and just the sign of
    // other values counts, so 3 trains once, like 1.
    const int8_t side = bag == nullptr ? int8_t(1) : bag[i];
    if (side == 0) continue;
    samples.rows.push_back(i);
    samples.side.push_back(side > 0 ? 1 : -1);
    samples.weights.push_back(view.weights == nullptr ? 1.0 : view.weights[i]);
  }
  // Rows times scores, checked before it is formed (a class count near 2^62
  // must be refused, not wrap).
  int64_t values = 0;
  if (!multiply_counts(int64_t(samples.rows.size()), n_scores, values)) return Error_IllegalParamVal;
  samples.scores.assign(size_t(values), 0.0);
  // init_scores is laid out over the kept rows, not over the whole data set. With bag {1, 0, -1,
  // 1, 0} and 3 scores it must hold 9 values.
  if (init_scores != nullptr) std::copy(init_scores, init_scores + values, samples.scores.begin());
  for (double w : samples.weights) {
    if (!std::isfinite(w) || w < 0) return Error_UserParamVal;
  }
  return Error_None;
}

}  // namespace boostlib

using namespace boostlib;

namespace {
// Finite values of a column, sorted.
std::vector<double> sorted_finite(int64_t n, const double* values) {
  // Leaving NaN out is required as well as useful: it has no place in the ordering std::sort
  // relies on.
  std::vector<double> out;
  out.reserve(size_t(std::max<int64_t>(n, 0)));
  for (int64_t i = 0; i < n; ++i) {
    if (std::isfinite(values[i])) out.push_back(values[i]);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The midpoint of two neighbouring distinct values, kept in (low, high].
double midway(double low, double high) {
  const double mid = low + 0.5 * (high - low);
  // Discretize puts a value equal to a cut into the upper bin. A cut must therefore exceed low,
  // but may equal high, to separate the two; this matters for adjacent doubles, whose midpoint can
  // round down to low.
  return mid > low ? mid : high;
}

// The number with the fewest significant digits strictly between low and
// high, found by rounding their midpoint; the midpoint when none is shorter.
double shortest_between(double low, double high) {
  char text[64];
  // Between 0.12 and 0.37 the midpoint is 0.245, and one digit already gives 0.2, which lies
  // inside. The loop stops at 17 digits because that many identify a double exactly.
  for (int digits = 1; digits <= 17; ++digits) {
    std::snprintf(text, sizeof text, "%.*e", digits - 1, 0.5 * (low + high));
    const double value = std::strtod(text, nullptr);
    if (value > low && value < high) return value;
  }
  return midway(low, high);
}

double percentile(const std::vector<double>& sorted, double q) {
  // sorted must not be empty, as size() - 1 would wrap. The result is interpolated between
  // neighbours: for 11 values and q = 0.05 the position is 0.5, halfway between the first two.
  const double position = q * double(sorted.size() - 1);
  const size_t below = size_t(std::floor(position));
  const size_t above = std::min(below + 1, sorted.size() - 1);
  return sorted[below] + (position - double(below)) * (sorted[above] - sorted[below]);
}
}  // namespace

// Every entry point runs its body through guarded(): no C++ exception
// crosses the C boundary; each failure is an error code.
extern "C" {

void SetLogCallback(LogCallbackFunction callback) {
  return guarded("SetLogCallback", [&]() -> void { g_callback.store(callback); });
}
void SetTraceLevel(int32_t level) {
  return guarded("SetTraceLevel", [&]() -> void { g_trace_level.store(level); });
}

void CleanFloats(int64_t count, double* values) {
  return guarded("CleanFloats", [&]() -> void {
    for (int64_t i = 0; i < count; ++i) {
      // -0.0 compares equal to 0.0, so the assignment also clears its sign. DBL_MIN is the
      // smallest normal double; NaN and infinities stay as they are.
      if (values[i] == 0.0 || (std::isfinite(values[i]) && std::fabs(values[i]) < DBL_MIN)) values[i] = 0.0;
    }
  });
}

int64_t MeasureRNG(void) {
  return guarded("MeasureRNG", [&]() -> int64_t { return int64_t(sizeof(Rng)); });
}

void InitRNG(int32_t seed, void* rng) {
  return guarded("InitRNG", [&]() -> void {
    Rng state;
    seed_rng(state, uint64_t(int64_t(seed)));
    std::memcpy(rng, &state, sizeof state);
  });
}

void CopyRNG(void* source, void* destination) {
  return guarded("CopyRNG", [&]() -> void { std::memcpy(destination, source, sizeof(Rng)); });
}

void BranchRNG(void* source, void* destination) {
  return guarded("BranchRNG", [&]() -> void {
    // The branch is seeded by a draw of the source, which moves on.
    Rng state;
    // The XOR makes the branch's seed differ from the number the source has just drawn.
    seed_rng(state, next_u64(source) ^ 0xD1B54A32D192ED03ULL);
    std::memcpy(destination, &state, sizeof state);
  });
}

ErrorEbm GenerateSeed(void* rng, int32_t* seed_out) {
  return guarded("GenerateSeed", [&]() -> ErrorEbm {
    if (seed_out == nullptr) return Error_IllegalParamVal;
    *seed_out = int32_t(uint32_t(next_u64(rng) >> 32));
    return Error_None;
  });
}

ErrorEbm GenerateGaussianRandom(void* rng, double stddev, int64_t count, double* out) {
  return guarded("GenerateGaussianRandom", [&]() -> ErrorEbm {
    if (count < 0 || !(stddev >= 0) || !std::isfinite(stddev)) return Error_IllegalParamVal;
    if (count > 0 && out == nullptr) return Error_IllegalParamVal;
    // An odd count still uses both draws of its last pair and drops the sine value: 3 outputs take
    // 4 draws. Changing that would shift every later number from the same state.
    for (int64_t i = 0; i < count; i += 2) {  // Box-Muller, two draws a pair
      const double radius = std::sqrt(-2.0 * std::log(next_unit(rng)));
      const double angle = 2.0 * M_PI * next_unit(rng);
      out[i] = stddev * radius * std::cos(angle);
      if (i + 1 < count) out[i + 1] = stddev * radius * std::sin(angle);
    }
    return Error_None;
  });
}

int64_t GetHistogramCutCount(int64_t count_samples, const double* values) {
  return guarded("GetHistogramCutCount", [&]() -> int64_t {
    int64_t finite = 0;
    for (int64_t i = 0; i < count_samples; ++i) finite += std::isfinite(values[i]) ? 1 : 0;
    if (finite <= 1) return 0;
    // The count grows with the logarithm of the sample size: 100 finite values give log2 of about
    // 6.64, hence 7 cuts.
    return std::min<int64_t>(255, int64_t(std::ceil(std::log2(double(finite)))));
  });
}

int64_t CutUniform(int64_t count_samples, const double* values, int64_t max_cuts, double* cuts) {
  return guarded("CutUniform", [&]() -> int64_t {
    if (max_cuts <= 0 || count_samples <= 0) return 0;
    // Starting from reversed infinities lets the first finite value set both ends. If there is
    // none, or all are equal, low < high fails and no cut is made.
    double low = std::numeric_limits<double>::infinity(), high = -low;
    for (int64_t i = 0; i < count_samples; ++i) {
      if (std::isfinite(values[i])) low = std::min(low, values[i]), high = std::max(high, values[i]);
    }
    if (!(low < high)) return 0;
    int64_t written = 0;
    for (int64_t k = 1; k <= max_cuts; ++k) {
      // The cuts lie strictly inside the range and make equal steps: from 0 to 10 with max_cuts =
      // 4 they are 2, 4, 6 and 8. On a very narrow range rounding can make neighbours coincide;
      // the test below drops those, as Discretize requires increasing cuts.
      const double cut = low + double(k) * (high - low) / double(max_cuts + 1);
      if (cut > low && (written == 0 || cut > cuts[written - 1])) cuts[written++] = cut;
    }
    return written;
  });
}

ErrorEbm CutQuantile(int64_t count_samples, const double* values, int64_t min_samples_bin,
                     int32_t is_rounded, int64_t* count_cuts, double* cuts) {
  return guarded("CutQuantile", [&]() -> ErrorEbm {
    if (count_cuts == nullptr || *count_cuts < 0 || count_samples < 0) return Error_IllegalParamVal;
    const int64_t max_cuts = *count_cuts;
    *count_cuts = 0;
    const std::vector<double> sorted = sorted_finite(count_samples, values);
    const int64_t n = int64_t(sorted.size());
    const int64_t min_bin = std::max<int64_t>(min_samples_bin, 1);
    // Runs of equal values; a cut only ever falls between two runs.
    std::vector<double> run_value;
    std::vector<int64_t> run_end;  // cumulative count at the end of each run
    for (int64_t i = 0; i < n; ++i) {
      if (run_value.empty() || sorted[size_t(i)] != run_value.back()) {
        run_value.push_back(sorted[size_t(i)]);
        run_end.push_back(0);
      }
      // Overwritten for each member, so it ends as the run's cumulative count. Values {1, 1, 2, 5}
      // give runs 1, 2, 5 with ends 2, 3, 4.
      run_end.back() = i + 1;
    }
    int64_t written = 0, bin_start = 0;
    for (size_t r = 0; r + 1 < run_value.size() && written < max_cuts; ++r) {
      // Aim at equal shares of what remains over the bins still to make.
      const double target = double(n - bin_start) / double(max_cuts - written + 1);
      const int64_t in_bin = run_end[r] - bin_start, rest = n - run_end[r];
      // The test on rest keeps the last bin from falling below the minimum. A run that fails just
      // joins the current bin.
      if (in_bin < min_bin || rest < min_bin || double(in_bin) < target) continue;
      const double cut = is_rounded != 0 ? shortest_between(run_value[r], run_value[r + 1])
                                         : midway(run_value[r], run_value[r + 1]);
      cuts[written++] = cut;
      bin_start = run_end[r];
    }
    *count_cuts = written;
    return Error_None;
  });
}

ErrorEbm CutWinsorized(int64_t count_samples, const double* values, int64_t* count_cuts,
                       double* cuts) {
  return guarded("CutWinsorized", [&]() -> ErrorEbm {
    if (count_cuts == nullptr || *count_cuts < 0 || count_samples < 0) return Error_IllegalParamVal;
    const int64_t max_cuts = *count_cuts;
    *count_cuts = 0;
    const std::vector<double> sorted = sorted_finite(count_samples, values);
    if (sorted.size() < 2 || max_cuts == 0) return Error_None;
    const double low = percentile(sorted, 0.05), high = percentile(sorted, 0.95);
    int64_t written = 0;
    // The percentiles coincide when nearly all values are equal. One cut then still separates the
    // extremes: 99 zeros and a single 50 are cut at 25.
    if (!(low < high)) {
      if (sorted.front() < sorted.back()) cuts[written++] = midway(sorted.front(), sorted.back());
      *count_cuts = written;
      return Error_None;
    }
    for (int64_t k = 0; k < max_cuts; ++k) {
      // These cuts include both percentiles, unlike CutUniform's: 0 to 10 with 3 cuts gives 0, 5
      // and 10. A single cut goes to the middle, which also avoids dividing by zero.
      const double cut = max_cuts == 1 ? 0.5 * (low + high)
                                       : low + double(k) * (high - low) / double(max_cuts - 1);
      if (written == 0 || cut > cuts[written - 1]) cuts[written++] = cut;
    }
    *count_cuts = written;
    return Error_None;
  });
}

ErrorEbm SuggestGraphBounds(int64_t count_cuts, double lowest_cut, double highest_cut,
                            double min_value, double max_value, double* low_bound,
                            double* high_bound) {
  return guarded("SuggestGraphBounds", [&]() -> ErrorEbm {
    if (low_bound == nullptr || high_bound == nullptr || count_cuts < 0) return Error_IllegalParamVal;
    if (min_value > max_value) return Error_IllegalParamVal;
    // The negated comparison also refuses NaN cuts, while the range test above lets NaN through as
    // an unknown end.
    if (count_cuts > 0 && !(lowest_cut <= highest_cut)) return Error_IllegalParamVal;
    // The bounds cover the feature's range and every cut.
    double low = std::isfinite(min_value) ? min_value : kNaN;
    double high = std::isfinite(max_value) ? max_value : kNaN;
    if (count_cuts > 0) {
      low = std::isnan(low) ? lowest_cut : std::min(low, lowest_cut);
      high = std::isnan(high) ? highest_cut : std::max(high, highest_cut);
    }
    *low_bound = low;
    *high_bound = high;
    return Error_None;
  });
}

ErrorEbm Discretize(int64_t count_samples, const double* values, int64_t count_cuts,
                    const double* cuts, int64_t* bin_indexes) {
  return guarded("Discretize", [&]() -> ErrorEbm {
    if (count_samples < 0 || count_cuts < 0) return Error_IllegalParamVal;
    // All cuts are checked before the first bin is written, because upper_bound needs them sorted.
    for (int64_t k = 0; k < count_cuts; ++k) {
      if (std::isnan(cuts[k]) || (k > 0 && !(cuts[k - 1] < cuts[k]))) {
        log(Trace_Error, "Discretize: cuts must be increasing and not NaN");
        return Error_IllegalParamVal;
      }
    }
    for (int64_t i = 0; i < count_samples; ++i) {
      const double v = values[i];
      // upper_bound finds the first cut greater than v, so a value equal to a cut belongs to the
      // bin above it. With cuts {1, 3}, 0.5 goes to bin 1, 1 to bin 2, 3 to bin 3 and NaN to bin
      // 0.
      bin_indexes[i] = std::isnan(v) ? 0 : 1 + (std::upper_bound(cuts, cuts + count_cuts, v) - cuts);
    }
    return Error_None;
  });
}

ErrorEbm SampleWithoutReplacement(void* rng, int64_t count_training, int64_t count_validation,
                                  int8_t* bag) {
  return guarded("SampleWithoutReplacement", [&]() -> ErrorEbm {
    int64_t n = 0;
    if (!add_counts(count_training, count_validation, n) || bag == nullptr) return Error_IllegalParamVal;
    for (int64_t i = 0; i < n; ++i) bag[i] = i < count_training ? 1 : -1;
    // A Fisher-Yates shuffle: each place swaps with one at or below it, itself included, which
    // makes all orders equally likely. Swapping leaves the counts exact.
    for (int64_t i = n - 1; i > 0; --i) std::swap(bag[i], bag[next_below(rng, uint64_t(i + 1))]);
    return Error_None;
  });
}

ErrorEbm SampleWithoutReplacementStratified(void* rng, int64_t count_classes,
                                            int64_t count_training, int64_t count_validation,
                                            const int64_t* targets, int8_t* bag) {
  return guarded("SampleWithoutReplacementStratified", [&]() -> ErrorEbm {
    if (count_training < 0 || count_validation < 0 || count_classes <= 0 || bag == nullptr) {
      return Error_IllegalParamVal;
    }
    int64_t n = 0;
    if (!add_counts(count_training, count_validation, n)) return Error_IllegalParamVal;
    std::vector<std::vector<int64_t>> members(static_cast<size_t>(count_classes));
    for (int64_t i = 0; i < n; ++i) {
      if (targets[i] < 0 || targets[i] >= count_classes) return Error_IllegalParamVal;
      members[size_t(targets[i])].push_back(i);
    }
    // Has to come before the shares, which divide by n.
    if (n == 0) return Error_None;
    // Training places per class: the floor of each share, then the largest
    // remainders, so the total is exact.
    std::vector<int64_t> places(static_cast<size_t>(count_classes));
    std::vector<std::pair<double, int64_t>> remainders;
    int64_t given = 0;
    for (int64_t c = 0; c < count_classes; ++c) {
      // With classes of 7 and 3 rows and 5 training places, the shares are 3.5 and 1.5. The floors
      // give 3 and 1, and the one place left goes to the first class, for 4 and 1.
      const double share = double(members[size_t(c)].size()) * double(count_training) / double(n);
      places[size_t(c)] = int64_t(std::floor(share));
      given += places[size_t(c)];
      remainders.emplace_back(share - std::floor(share), c);
    }
    // The stable sort settles equal remainders in favour of the lower class index, so the split
    // sizes don't depend on the random state.
    std::stable_sort(remainders.begin(), remainders.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    for (size_t k = 0; given < count_training && k < remainders.size(); ++k, ++given) {
      ++places[size_t(remainders[k].second)];
    }
    for (int64_t c = 0; c < count_classes; ++c) {
      auto& rows = members[size_t(c)];
      for (int64_t i = int64_t(rows.size()) - 1; i > 0; --i) {
        std::swap(rows[size_t(i)], rows[size_t(next_below(rng, uint64_t(i + 1)))]);
      }
      // The rows of the class are now in random order, so taking the first places of them is a
      // random choice.
      for (size_t k = 0; k < rows.size(); ++k) bag[rows[k]] = int64_t(k) < places[size_t(c)] ? 1 : -1;
    }
    return Error_None;
  });
}

ErrorEbm DetermineLinkFunction(int32_t is_private, const char* objective, void* link_out,
                               void* link_param_out) {
  return guarded("DetermineLinkFunction", [&]() -> ErrorEbm {
    if (link_out == nullptr || link_param_out == nullptr) return Error_IllegalParamVal;
    ObjectiveSpec spec{};
    const ErrorEbm error = parse_objective(objective, spec);
    if (error != Error_None) {
      log(Trace_Error, std::string("DetermineLinkFunction: objective not recognised: ") +
                           (objective == nullptr ? "(null)" : objective));
      return error;
    }
    // Private training is limited to the rmse and log_loss objectives.
    if (is_private != 0 && spec.kind != Objective::kRmse && spec.kind != Objective::kLogLoss) {
      return Error_ObjectivePrivacy;
    }
    const int32_t link = link_of(spec.kind);
    std::memcpy(link_out, &link, sizeof link);
    // The link parameter is written for Tweedie alone. For other objectives the caller's memory
    // stays untouched, so it should be set beforehand.
    if (spec.kind == Objective::kTweedie) std::memcpy(link_param_out, &spec.parameter, sizeof(double));
    return Error_None;
  });
}

const char* GetLinkFunctionStr(int32_t link) {
  return guarded("GetLinkFunctionStr", [&]() -> const char* {
    switch (link) {
      case kLinkIdentity: return "identity";
      case kLinkLogit: return "logit";
      case kLinkLog: return "log";
      default: return nullptr;
    }
  });
}

const char* GetOutputTypeStr(const char* link) {
  return guarded("GetOutputTypeStr", [&]() -> const char* {
    if (link == nullptr) return nullptr;
    const std::string name(link);
    if (name == "logit") return "classification";
    if (name == "identity" || name == "log") return "regression";
    return nullptr;
  });
}

}  // extern "C"
