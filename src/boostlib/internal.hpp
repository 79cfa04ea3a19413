// Shared internals of the native boosting library: logging, the generator,
// the packed data set's layout and the objectives.
#pragma once

#include "boostlib/boostlib.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace boostlib {

// ---- logging ---------------------------------------------------------------

void log(int32_t level, const std::string& message);

// ---- sizes and the C boundary -------------------------------------------------

// a * b of two counts into `out`; false when either is negative or the
// product does not fit int64 (then `out` is unspecified). Every size formed
// from caller-given counts goes through here before it is used.
inline bool multiply_counts(int64_t a, int64_t b, int64_t& out) {
  if (a < 0 || b < 0) return false;
  return !__builtin_mul_overflow(a, b, &out);
}
inline bool add_counts(int64_t a, int64_t b, int64_t& out) {
  if (a < 0 || b < 0) return false;
  return !__builtin_add_overflow(a, b, &out);
}

// Logs that `where` failed, swallowing any failure of the logging itself.
inline void log_failure(const char* where, const char* what) noexcept {
  try {
    log(Trace_Error, std::string(where) + ": " + what);
  } catch (...) {
  }
}

// Runs the body of the C entry point `where`, so that no C++ exception
// crosses the C boundary: a failed allocation (bad_alloc, or a size past a
// container's maximum) returns Error_OutOfMemory, any other exception
// Error_UnexpectedInternal; a function returning a pointer returns null and
// one returning nothing just returns. The failure is logged.
template <class Body>
auto guarded(const char* where, Body&& body) noexcept -> decltype(body()) {
  using Result = decltype(body());
  auto fail = [](ErrorEbm code) -> Result {
    if constexpr (std::is_void_v<Result>) {
      (void)code;
      return;
    } else if constexpr (std::is_pointer_v<Result>) {
      (void)code;
      return nullptr;
    } else {
      return Result(code);
    }
  };
  try {
    return body();
  } catch (const std::bad_alloc&) {
    log_failure(where, "out of memory");
    return fail(Error_OutOfMemory);
  } catch (const std::length_error&) {
    log_failure(where, "a size past what memory can hold");
    return fail(Error_OutOfMemory);
  } catch (...) {
    log_failure(where, "unexpected internal error");
    return fail(Error_UnexpectedInternal);
  }
}

// ---- generator ---------------------------------------------------------------

// xoshiro256** over four 64-bit words; a null state draws from entropy.
struct Rng {
  uint64_t s[4];
};

void seed_rng(Rng& rng, uint64_t seed);
uint64_t next_u64(void* rng);
// Uniform integer in [0, n), n > 0, without modulo bias.
uint64_t next_below(void* rng, uint64_t n);
double next_unit(void* rng);  // in (0, 1)

// ---- packed data set -----------------------------------------------------------

constexpr uint64_t kDataSetMagic = 0x3154455344514251ULL;  // "QBQDSET1"

enum PieceKind : int64_t { kFeature = 1, kWeight = 2, kClassTarget = 3, kRegressionTarget = 4 };

// The data set opens with this header; pieces follow one after another.
struct DataSetHeader {
  uint64_t magic;
  int64_t count_bytes;     // the size measured for the whole buffer
  int64_t count_features;
  int64_t count_weights;
  int64_t count_targets;
  int64_t count_samples;   // -1 until the first piece
  int64_t filled_pieces;
  int64_t cursor;          // offset of the next piece
};

// Each piece: this record, then count_samples int64 or double values.
struct PieceHeader {
  int64_t kind;
  int64_t count_samples;
  int64_t count_bins_or_classes;  // bins of a feature, classes of a target
  int32_t is_missing;
  int32_t is_unknown;
  int32_t is_nominal;
  int32_t padding;
};

struct FeatureView {
  int64_t count_bins;
  const int64_t* bins;
};

// A finished data set, read back: pointers into the caller's buffer.
struct DataSetView {
  int64_t count_samples = 0;
  std::vector<FeatureView> features;
  const double* weights = nullptr;
  int64_t count_classes = -1;  // negative: regression
  const int64_t* class_targets = nullptr;
  const double* regression_targets = nullptr;
};

// Reads a data set whose header recorded its size; checks layout, bounds and
// indexes. Returns Error_None or Error_IllegalParamVal.
ErrorEbm read_dataset(const void* dataset, DataSetView& view);

// ---- objectives ----------------------------------------------------------------

enum Link : int32_t { kLinkIdentity = 1, kLinkLogit = 2, kLinkLog = 3 };

enum class Objective { kRmse, kPseudoHuber, kLogLoss, kPoisson, kGamma, kTweedie };

struct ObjectiveSpec {
  Objective kind;
  double parameter;  // pseudo-Huber delta, Tweedie power; NaN otherwise
};

// Parses "name" or "name:param=value"; returns an error code on failure.
ErrorEbm parse_objective(const char* text, ObjectiveSpec& spec);
Link link_of(Objective kind);
int64_t score_count(int64_t count_classes);

// Gradient and hessian of one sample's loss at its scores (score_count of
// them, target y or class c), and the loss itself.
void gradients(const ObjectiveSpec& spec, int64_t n_scores, const double* scores, double y,
               int64_t c, double* grad, double* hess);
double loss(const ObjectiveSpec& spec, int64_t n_scores, const double* scores, double y,
            int64_t c);
// Whether the targets suit the objective (regression objectives need a
// regression target, log_loss a class target; poisson y >= 0, gamma y > 0).
ErrorEbm check_targets(const ObjectiveSpec& spec, const DataSetView& view);

// The bag's training rows, their gradients and hessians at the initial
// scores, as the booster and the detector start from them.
struct SampleSet {
  int64_t n_scores = 0;
  std::vector<int64_t> rows;      // data-set rows of bagged samples
  std::vector<int8_t> side;       // +1 training, -1 validation, per bagged row
  std::vector<double> weights;    // per bagged row
  std::vector<double> scores;     // bagged rows x n_scores
};

ErrorEbm collect_samples(const DataSetView& view, const int8_t* bag, const double* init_scores,
                         int64_t n_scores, SampleSet& samples);

}  // namespace boostlib
