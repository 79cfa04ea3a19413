// The Newton booster of additive terms and the pair interaction detector.
#include "boostlib/internal.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <new>

using namespace boostlib;

namespace {

// Tag held in a Booster's first field, which as_booster compares before a handle is used. The
// detector's tag differs, so the entry points of one kind turn down a live handle of the other.
constexpr uint64_t kBoosterMagic = 0x52545342514BULL;
constexpr uint64_t kDetectorMagic = 0x54434554514BULL;
// Limit on the cells of a term and on the bins of a detector pair. A term of 1024 x 1024 bins just
// reaches it and is accepted; with 1024 x 1025 CreateBooster returns an error, while
// CalcInteractionStrength reports strength 0.
constexpr int64_t kMaxCells = int64_t(1) << 20;

// What the booster and the detector share: the data set read back, the
// objective and the bagged samples with their current scores.
struct Model {
  // Holds pointers into the caller's buffer, not copies, so the data set must stay in place and
  // unchanged for as long as the booster or detector is used.
  DataSetView view;
  ObjectiveSpec objective{};
  // In a booster the scores move with each ApplyTermUpdate; in a detector they stay at the initial
  // scores.
  SampleSet samples;
};

// Stops at the first failure, and the order matters: check_targets needs both the view and the
// parsed objective, and the number of scores comes from the class count that read_dataset found. A
// nonzero is_private is refused only after the objective has parsed, so a malformed objective is
// reported first.
ErrorEbm open_model(const void* dataset, const int8_t* bag, const double* init_scores,
                    int32_t is_private, const char* objective, Model& model) {
  ErrorEbm error = read_dataset(dataset, model.view);
  if (error != Error_None) return error;
  error = parse_objective(objective, model.objective);
  if (error != Error_None) return error;
  if (is_private != 0) return Error_ObjectivePrivacy;
  error = check_targets(model.objective, model.view);
  if (error != Error_None) return error;
  return collect_samples(model.view, bag, init_scores, score_count(model.view.count_classes),
                         model.samples);
}

// Gradients and loss take both a value and a class; the target the data set lacks is passed as 0
// here and in target_class.
double target_value(const DataSetView& view, int64_t row) {
  return view.regression_targets != nullptr ? view.regression_targets[row] : 0.0;
}
int64_t target_class(const DataSetView& view, int64_t row) {
  return view.class_targets != nullptr ? view.class_targets[row] : 0;
}

// Score tensors are laid out cell by cell, with n_scores consecutive values each, so score k of a
// cell sits at cell * n_scores + k. Cells are numbered as cell_of computes them, with the last
// feature varying fastest.
struct Term {
  std::vector<int64_t> features;
  std::vector<int64_t> bins;  // per feature
  // Starting at 1 gives a term without features a single cell, which makes it an intercept.
  int64_t cells = 1;          // product of bins
  // The first accumulates every applied update; the second is a copy taken when the whole model
  // last reached its best metric.
  std::vector<double> current, best;  // cells x n_scores
};

// Boosting goes in rounds: GenerateTermUpdate or SetTermUpdate fills update and splits and marks
// the term pending, then ApplyTermUpdate consumes it.
struct Booster {
  uint64_t magic = kBoosterMagic;
  Model model;
  std::vector<Term> terms;
  std::vector<double> best_metric_scores;
  // Starting at infinity lets the first finite validation metric become the best.
  double best_metric = std::numeric_limits<double>::infinity();
  // Index of the term whose update waits to be applied, or -1 for none. The getters for update and
  // splits refuse to answer while it is negative.
  int64_t pending = -1;
  std::vector<double> update;                 // cells x n_scores of the pending term
  // Ascending bin indexes at which a new run starts; bin 0 is not listed, so k entries mean k + 1
  // runs.
  std::vector<std::vector<int64_t>> splits;   // per dimension of the pending term
};

struct Detector {
  uint64_t magic = kDetectorMagic;
  Model model;
  // Already multiplied by the sample weights. Entry i of train_rows owns the n_scores values from
  // i * n_scores on, so these arrays must grow together.
  std::vector<double> grad, hess;  // training rows x n_scores
  std::vector<int64_t> train_rows;
  std::vector<double> train_weights;
};

Booster* as_booster(void* handle) {
  auto* b = static_cast<Booster*>(handle);
  return b != nullptr && b->magic == kBoosterMagic ? b : nullptr;
}
Detector* as_detector(void* handle) {
  auto* d = static_cast<Detector*>(handle);
  return d != nullptr && d->magic == kDetectorMagic ? d : nullptr;
}

// Mixed-radix index, built feature by feature. With bins {3, 4}, a row in bins 2 and 1 lands in 2
// * 4 + 1 = 9. A term without features gives cell 0 for every row.
int64_t cell_of(const Term& term, const DataSetView& view, int64_t row) {
  int64_t cell = 0;
  for (size_t d = 0; d < term.features.size(); ++d) {
    cell = cell * term.bins[d] + view.features[size_t(term.features[d])].bins[row];
  }
  return cell;
}

// Weighted mean over the rows with a negative side, at their current scores. Without any
// validation weight it returns 0 rather than divide by zero.
double mean_validation_loss(const Booster& b) {
  const SampleSet& s = b.model.samples;
  double total = 0, weight = 0;
  for (size_t i = 0; i < s.rows.size(); ++i) {
    if (s.side[i] >= 0) continue;
    const int64_t row = s.rows[i];
    total += s.weights[i] * loss(b.model.objective, s.n_scores, &s.scores[i * size_t(s.n_scores)],
                                 target_value(b.model.view, row), target_class(b.model.view, row));
    weight += s.weights[i];
  }
  return weight > 0 ? total / weight : 0.0;
}

// Gain of a leaf with gradient sum g, hessian sum h and count c.
double leaf_gain(double g, double h, double c, int32_t flags) {
  // With g = -6, h = 4 and c = 12 the gain is 36 / 4 = 9, or 36 / 12 = 3 when the flag selects the
  // row count. An empty leaf, or one without positive curvature, gains nothing.
  const double denominator = (flags & BoostFlags_DisableNewtonGain) ? c : h;
  return denominator > 0 ? g * g / denominator : 0.0;
}

// Splits the bins 0..n-1 of one dimension into at most max_leaves runs by
// repeated best binary splits of the marginal sums (per score, summed gain).
std::vector<int64_t> split_dimension(const std::vector<double>& g, const std::vector<double>& h,
                                     const std::vector<double>& c, int64_t n, int64_t n_scores,
                                     int64_t max_leaves, int64_t min_samples_leaf, int32_t flags) {
  std::vector<int64_t> cuts;  // bin indexes where a new run starts
  // Each score is squared and divided on its own before adding, so opposite gradients of different
  // scores do not cancel out.
  auto gain_of = [&](int64_t from, int64_t to) {  // bins [from, to)
    double total = 0;
    for (int64_t k = 0; k < n_scores; ++k) {
      double gs = 0, hs = 0, cs = 0;
      for (int64_t b = from; b < to; ++b) gs += g[size_t(b * n_scores + k)], hs += h[size_t(b * n_scores + k)];
      for (int64_t b = from; b < to; ++b) cs += c[size_t(b)];
      total += leaf_gain(gs, hs, cs, flags);
    }
    return total;
  };
  auto count_of = [&](int64_t from, int64_t to) {
    double total = 0;
    for (int64_t b = from; b < to; ++b) total += c[size_t(b)];
    return total;
  };
  // k cuts make k + 1 runs, so max_leaves = 1 returns no cuts at all.
  while (int64_t(cuts.size()) + 1 < max_leaves) {
    // Adding 0 and n closes the outer runs: cuts {2, 5} with n = 8 give [0, 2), [2, 5) and [5, 8).
    std::vector<int64_t> edges{0};
    edges.insert(edges.end(), cuts.begin(), cuts.end());
    edges.push_back(n);
    double best_gain = 0;
    int64_t best_cut = -1;
    for (size_t r = 0; r + 1 < edges.size(); ++r) {
      const double whole = gain_of(edges[r], edges[r + 1]);
      // Starting one past the left edge leaves at least one bin on both sides; a run of a single
      // bin offers no candidate.
      for (int64_t cut = edges[r] + 1; cut < edges[r + 1]; ++cut) {
        // Counts are rows, not weights. With a minimum of 0 a side without rows passes here, but
        // such a cut adds no gain and fails the test below.
        if (count_of(edges[r], cut) < double(min_samples_leaf) ||
            count_of(cut, edges[r + 1]) < double(min_samples_leaf)) {
          continue;
        }
        // Two bins with gradients -4 and 4 and hessians 2 each gain 8 + 8 - 0 = 16 when parted,
        // because their sum cancels in the whole run.
        const double gain = gain_of(edges[r], cut) + gain_of(cut, edges[r + 1]) - whole;
        // The small margin keeps rounding noise from counting as a gain, and among equal
        // candidates the earliest cut stays.
        if (gain > best_gain + 1e-12) best_gain = gain, best_cut = cut;
      }
    }
    // The search is greedy: it ends once no single cut helps, even if two cuts together would.
    if (best_cut < 0) break;
    // Inserting in place keeps the cuts ascending, which the binary search in run_of depends on.
    cuts.insert(std::upper_bound(cuts.begin(), cuts.end(), best_cut), best_cut);
  }
  return cuts;
}

// The run number is the count of cuts at or below the bin: with cuts {2, 5}, bin 1 is in run 0,
// bin 2 in run 1 and bin 5 in run 2.
int64_t run_of(const std::vector<int64_t>& cuts, int64_t bin) {
  return std::upper_bound(cuts.begin(), cuts.end(), bin) - cuts.begin();
}

}  // namespace

// Every entry point runs its body through guarded(): no C++ exception
// crosses the C boundary; each failure is an error code.
extern "C" {

ErrorEbm CreateBooster(void*, const void* dataset, const int8_t* bag, const double* init_scores,
                       int64_t count_terms, const int64_t* dimension_counts,
                       const int64_t* feature_indexes, int64_t count_inner_bags, int32_t is_private,
                       const char* objective, const double*, void** booster_out) {
  return guarded("CreateBooster", [&]() -> ErrorEbm {
    if (booster_out == nullptr || count_terms < 0 || count_inner_bags < 0) return Error_IllegalParamVal;
    *booster_out = nullptr;
    if (count_terms > 0 && dimension_counts == nullptr) return Error_IllegalParamVal;
    auto b = std::make_unique<Booster>();
    // The data set has to be read first, since the terms below are checked against its features
    // and take their bin counts from it.
    ErrorEbm error = open_model(dataset, bag, init_scores, is_private, objective, b->model);
    if (error != Error_None) return error;
    const int64_t n_scores = b->model.samples.n_scores;
    // Runs on across terms, because feature_indexes is one flat list: dimension_counts {1, 2}
    // gives entry 0 to the first term and entries 1 and 2 to the second.
    int64_t next = 0;
    for (int64_t t = 0; t < count_terms; ++t) {
      Term term;
      if (dimension_counts[t] < 0) return Error_IllegalParamVal;
      if (dimension_counts[t] > 0 && feature_indexes == nullptr) return Error_IllegalParamVal;
      for (int64_t d = 0; d < dimension_counts[t]; ++d) {
        const int64_t f = feature_indexes[next++];
        if (f < 0 || f >= int64_t(b->model.view.features.size())) return Error_IllegalParamVal;
        term.features.push_back(f);
        term.bins.push_back(b->model.view.features[size_t(f)].count_bins);
        // Checked before it is formed: a pair of huge bin counts must not wrap.
        if (!multiply_counts(term.cells, term.bins.back(), term.cells) || term.cells > kMaxCells) {
          return Error_IllegalParamVal;
        }
      }
      int64_t values = 0;
      if (!multiply_counts(term.cells, n_scores, values)) return Error_IllegalParamVal;
      term.current.assign(size_t(values), 0.0);
      term.best = term.current;
      b->terms.push_back(std::move(term));
    }
    // Building the message can throw, so ownership passes to the caller only afterwards; until
    // then the unique_ptr frees the booster and the caller's pointer stays null.
    log(Trace_Info, "CreateBooster: booster made with " + std::to_string(count_terms) + " terms");
    *booster_out = b.release();
    return Error_None;
  });
}

void FreeBooster(void* booster) {
  return guarded("FreeBooster", [&]() -> void {
    Booster* b = as_booster(booster);
    if (b == nullptr) return;
    b->magic = 0;
    delete b;
  });
}

ErrorEbm GenerateTermUpdate(void*, void* booster, int64_t term_index, int32_t flags,
                            double learning_rate, int64_t min_samples_leaf, const int64_t* max_leaves,
                            double* avg_gain) {
  return guarded("GenerateTermUpdate", [&]() -> ErrorEbm {
    Booster* b = as_booster(booster);
    if (b == nullptr) return Error_IllegalParamVal;
    // Dropped before the other arguments are checked, so a failed call leaves nothing to apply. It
    // is set again only when update and splits are both complete.
    b->pending = -1;
    if (term_index < 0 || term_index >= int64_t(b->terms.size()) || avg_gain == nullptr ||
        max_leaves == nullptr || !std::isfinite(learning_rate)) {
      return Error_IllegalParamVal;
    }
    const Term& term = b->terms[size_t(term_index)];
    const SampleSet& s = b->model.samples;
    const int64_t n_scores = s.n_scores;
    // Gradient and hessian sums per cell over the training rows.
    std::vector<double> g(size_t(term.cells * n_scores), 0.0), h(g.size(), 0.0), count(size_t(term.cells), 0.0);
    std::vector<double> grad(size_t(std::max<int64_t>(n_scores, 1))), hess(grad.size());
    double total_weight = 0;
    for (size_t i = 0; i < s.rows.size(); ++i) {
      // Validation rows must not influence the fit; they count only in the metric.
      if (s.side[i] <= 0 || n_scores == 0) continue;
      const int64_t row = s.rows[i];
      // Computed afresh at the current scores, so each call builds on all updates applied before
      // it.
      gradients(b->model.objective, n_scores, &s.scores[i * size_t(n_scores)], target_value(b->model.view, row),
                target_class(b->model.view, row), grad.data(), hess.data());
      const int64_t cell = cell_of(term, b->model.view, row);
      for (int64_t k = 0; k < n_scores; ++k) {
        g[size_t(cell * n_scores + k)] += s.weights[i] * grad[size_t(k)];
        h[size_t(cell * n_scores + k)] += s.weights[i] * hess[size_t(k)];
      }
      // Counts rows regardless of weight, so min_samples_leaf is a number of rows.
      count[size_t(cell)] += 1;
      total_weight += s.weights[i];
    }
    // Runs of each dimension from its marginal sums.
    const size_t dims = term.features.size();
    b->splits.assign(dims, {});
    for (size_t d = 0; d < dims; ++d) {
      int64_t stride = 1;
      // The number of cells that one step in dimension d skips. With bins {3, 4} the strides are 4
      // and 1, so cell 9 is in bin 9 / 4 % 3 = 2 and bin 9 % 4 = 1.
      for (size_t e = d + 1; e < dims; ++e) stride *= term.bins[e];
      const int64_t n = term.bins[d];
      // Sums over all the other dimensions. Each dimension is therefore cut without regard to the
      // others, and an effect that cancels in the marginals yields no cuts.
      std::vector<double> mg(size_t(n * n_scores), 0.0), mh(mg.size(), 0.0), mc(size_t(n), 0.0);
      for (int64_t cell = 0; cell < term.cells; ++cell) {
        const int64_t bin = (cell / stride) % n;
        for (int64_t k = 0; k < n_scores; ++k) {
          mg[size_t(bin * n_scores + k)] += g[size_t(cell * n_scores + k)];
          mh[size_t(bin * n_scores + k)] += h[size_t(cell * n_scores + k)];
        }
        mc[size_t(bin)] += count[size_t(cell)];
      }
      // max_leaves needs one entry per dimension; zero or negative entries act as 1, which leaves
      // that dimension whole, and a negative minimum acts as 0.
      b->splits[d] = split_dimension(mg, mh, mc, n, n_scores, std::max<int64_t>(max_leaves[d], 1),
                                     std::max<int64_t>(min_samples_leaf, 0), flags);
    }
    // One leaf per product of runs; its Newton step fills every cell it covers.
    std::vector<int64_t> leaf_of(size_t(term.cells));
    int64_t leaves = 1;
    std::vector<int64_t> runs(dims);
    for (size_t d = 0; d < dims; ++d) runs[d] = int64_t(b->splits[d].size()) + 1, leaves *= runs[d];
    for (int64_t cell = 0; cell < term.cells; ++cell) {
      int64_t rest = cell, leaf = 0, scale = 1;
      // Undoes cell_of, so it must go from the last dimension to the first. With bins {3, 4} and
      // cuts {2} and {1, 3}, cell 9 has bin 1 in run 1 and bin 2 in run 1, giving leaf 1 + 1 * 3 =
      // 4.
      for (size_t d = dims; d-- > 0;) {
        const int64_t bin = rest % term.bins[d];
        rest /= term.bins[d];
        leaf += run_of(b->splits[d], bin) * scale;
        scale *= runs[d];
      }
      leaf_of[size_t(cell)] = leaf;
    }
    // The row minimum was tested on the marginals only, so a leaf formed by crossing runs can hold
    // fewer rows, or none.
    std::vector<double> lg(size_t(leaves * n_scores), 0.0), lh(lg.size(), 0.0), lc(size_t(leaves), 0.0);
    for (int64_t cell = 0; cell < term.cells; ++cell) {
      const int64_t leaf = leaf_of[size_t(cell)];
      for (int64_t k = 0; k < n_scores; ++k) {
        lg[size_t(leaf * n_scores + k)] += g[size_t(cell * n_scores + k)];
        lh[size_t(leaf * n_scores + k)] += h[size_t(cell * n_scores + k)];
      }
      lc[size_t(leaf)] += count[size_t(cell)];
    }
    double gain = 0;
    std::vector<double> step(lg.size(), 0.0);
    for (int64_t leaf = 0; leaf < leaves; ++leaf) {
      for (int64_t k = 0; k < n_scores; ++k) {
        const size_t at = size_t(leaf * n_scores + k);
        // Adds up the leaves' own gains without subtracting that of the unsplit term, so a term
        // left whole can still report a positive gain.
        gain += leaf_gain(lg[at], lh[at], lc[size_t(leaf)], flags);
        // With g = -6, h = 4 and a rate of 0.1 the step is 0.6 / 4 = 0.15. BoostFlags_GradientSums
        // overrides both other denominators and gives 0.6. A denominator that is not positive
        // leaves the leaf at 0.
        double denominator = (flags & BoostFlags_DisableNewtonUpdate) ? lc[size_t(leaf)] : lh[at];
        if (flags & BoostFlags_GradientSums) denominator = 1.0;
        step[at] = denominator > 0 ? -learning_rate * lg[at] / denominator : 0.0;
      }
    }
    b->update.assign(size_t(term.cells * n_scores), 0.0);
    for (int64_t cell = 0; cell < term.cells; ++cell) {
      for (int64_t k = 0; k < n_scores; ++k) {
        // Spreading leaf values over the cells gives the update the same layout as the term's
        // scores, so ApplyTermUpdate can add them index by index.
        b->update[size_t(cell * n_scores + k)] = step[size_t(leaf_of[size_t(cell)] * n_scores + k)];
      }
    }
    *avg_gain = total_weight > 0 ? gain / total_weight : 0.0;
    b->pending = term_index;
    return Error_None;
  });
}

ErrorEbm GetTermUpdateSplits(void* booster, int64_t dimension_index, int64_t* count_splits,
                             int64_t* splits) {
  return guarded("GetTermUpdateSplits", [&]() -> ErrorEbm {
    Booster* b = as_booster(booster);
    // For a term without features splits is empty, so every dimension index is refused.
    if (b == nullptr || b->pending < 0 || count_splits == nullptr || dimension_index < 0 ||
        dimension_index >= int64_t(b->splits.size())) {
      return Error_IllegalParamVal;
    }
    const auto& cuts = b->splits[size_t(dimension_index)];
    // On entry this holds the room in the caller's array, on success the number of cuts written.
    // If the room is too small, neither is changed.
    if (*count_splits < int64_t(cuts.size())) return Error_IllegalParamVal;
    std::copy(cuts.begin(), cuts.end(), splits);
    *count_splits = int64_t(cuts.size());
    return Error_None;
  });
}

ErrorEbm GetTermUpdate(void* booster, double* update) {
  return guarded("GetTermUpdate", [&]() -> ErrorEbm {
    Booster* b = as_booster(booster);
    if (b == nullptr || b->pending < 0 || update == nullptr) return Error_IllegalParamVal;
    // The caller's array must hold cells x n_scores values of the pending term; its size cannot be
    // checked here. The update stays pending.
    std::copy(b->update.begin(), b->update.end(), update);
    return Error_None;
  });
}

ErrorEbm SetTermUpdate(void* booster, int64_t term_index, const double* update) {
  return guarded("SetTermUpdate", [&]() -> ErrorEbm {
    Booster* b = as_booster(booster);
    if (b == nullptr) return Error_IllegalParamVal;
    // As in GenerateTermUpdate, the earlier update is given up even if this call then fails.
    b->pending = -1;
    if (term_index < 0 || term_index >= int64_t(b->terms.size()) || update == nullptr) {
      return Error_IllegalParamVal;
    }
    const Term& term = b->terms[size_t(term_index)];
    const size_t size = size_t(term.cells * b->model.samples.n_scores);
    // One NaN or infinity would spread into the term and the sample scores, so the whole array is
    // checked before it is taken over.
    for (size_t i = 0; i < size; ++i) {
      if (!std::isfinite(update[i])) return Error_IllegalParamVal;
    }
    b->update.assign(update, update + size);
    // A given update counts every bin as its own leaf.
    b->splits.assign(term.features.size(), {});
    for (size_t d = 0; d < term.features.size(); ++d) {
      for (int64_t bin = 1; bin < term.bins[d]; ++bin) b->splits[d].push_back(bin);
    }
    b->pending = term_index;
    return Error_None;
  });
}

ErrorEbm ApplyTermUpdate(void* booster, double* avg_validation_metric) {
  return guarded("ApplyTermUpdate", [&]() -> ErrorEbm {
    Booster* b = as_booster(booster);
    if (b == nullptr || avg_validation_metric == nullptr || b->pending < 0) return Error_IllegalParamVal;
    Term& term = b->terms[size_t(b->pending)];
    // An update can be applied only once; the term is looked up first because its index is lost
    // here.
    b->pending = -1;
    SampleSet& s = b->model.samples;
    const int64_t n_scores = s.n_scores;
    for (size_t i = 0; i < term.current.size(); ++i) term.current[i] += b->update[i];
    // Moves training and validation rows alike: the former feed the next gradients, the latter the
    // metric below.
    for (size_t i = 0; i < s.rows.size(); ++i) {
      const int64_t cell = cell_of(term, b->model.view, s.rows[i]);
      for (int64_t k = 0; k < n_scores; ++k) s.scores[i * size_t(n_scores) + size_t(k)] += b->update[size_t(cell * n_scores + k)];
    }
    const double metric = mean_validation_loss(*b);
    // Without validation rows every step counts as the best so far.
    const bool has_validation = std::any_of(s.side.begin(), s.side.end(), [](int8_t v) { return v < 0; });
    // A tie goes to the later model. A NaN metric compares false, so with validation rows it
    // leaves the best model as it was.
    if (!has_validation || metric <= b->best_metric) {
      b->best_metric = metric;
      // The metric belongs to the model as a whole, so all terms are copied together, not just the
      // one updated.
      for (Term& each : b->terms) each.best = each.current;
    }
    *avg_validation_metric = metric;
    return Error_None;
  });
}

ErrorEbm GetBestTermScores(void* booster, int64_t term_index, double* scores) {
  return guarded("GetBestTermScores", [&]() -> ErrorEbm {
    Booster* b = as_booster(booster);
    if (b == nullptr || term_index < 0 || term_index >= int64_t(b->terms.size()) || scores == nullptr) {
      return Error_IllegalParamVal;
    }
    // All zeros until an ApplyTermUpdate first counts as the best.
    const auto& values = b->terms[size_t(term_index)].best;
    std::copy(values.begin(), values.end(), scores);
    return Error_None;
  });
}

ErrorEbm GetCurrentTermScores(void* booster, int64_t term_index, double* scores) {
  return guarded("GetCurrentTermScores", [&]() -> ErrorEbm {
    Booster* b = as_booster(booster);
    if (b == nullptr || term_index < 0 || term_index >= int64_t(b->terms.size()) || scores == nullptr) {
      return Error_IllegalParamVal;
    }
    const auto& values = b->terms[size_t(term_index)].current;
    std::copy(values.begin(), values.end(), scores);
    return Error_None;
  });
}

ErrorEbm CreateInteractionDetector(const void* dataset, const int8_t* bag, const double* init_scores,
                                   int32_t is_private, const char* objective, const double*,
                                   void** detector_out) {
  return guarded("CreateInteractionDetector", [&]() -> ErrorEbm {
    if (detector_out == nullptr) return Error_IllegalParamVal;
    *detector_out = nullptr;
    auto d = std::make_unique<Detector>();
    ErrorEbm error = open_model(dataset, bag, init_scores, is_private, objective, d->model);
    if (error != Error_None) return error;
    const SampleSet& s = d->model.samples;
    const int64_t n_scores = s.n_scores;
    // Gradients are taken once, at the initial scores, and reused for every pair measured later.
    for (size_t i = 0; i < s.rows.size(); ++i) {
      if (s.side[i] <= 0 || n_scores == 0) continue;
      const int64_t row = s.rows[i];
      // An offset rather than a pointer, since the resizes below may move the arrays.
      const size_t at = d->grad.size();
      d->grad.resize(at + size_t(n_scores));
      d->hess.resize(at + size_t(n_scores));
      gradients(d->model.objective, n_scores, &s.scores[i * size_t(n_scores)], target_value(d->model.view, row),
                target_class(d->model.view, row), &d->grad[at], &d->hess[at]);
      // Weighting here lets CalcInteractionStrength add plain sums without looking at weights
      // again.
      for (int64_t k = 0; k < n_scores; ++k) d->grad[at + size_t(k)] *= s.weights[i], d->hess[at + size_t(k)] *= s.weights[i];
      d->train_rows.push_back(row);
    }
    log(Trace_Info, "CreateInteractionDetector: detector made over " +
                        std::to_string(d->train_rows.size()) + " training rows");
    *detector_out = d.release();
    return Error_None;
  });
}

void FreeInteractionDetector(void* detector) {
  return guarded("FreeInteractionDetector", [&]() -> void {
    Detector* d = as_detector(detector);
    if (d == nullptr) return;
    d->magic = 0;
    delete d;
  });
}

ErrorEbm CalcInteractionStrength(void* detector, int64_t count_features, const int64_t* feature_indexes,
                                 int32_t flags, int64_t max_cardinality, int64_t min_samples_leaf,
                                 double* strength) {
  return guarded("CalcInteractionStrength", [&]() -> ErrorEbm {
    Detector* d = as_detector(detector);
    if (d == nullptr || strength == nullptr || feature_indexes == nullptr) return Error_IllegalParamVal;
    if (count_features != 2) {
      log(Trace_Error, "CalcInteractionStrength: only pairs of features are measured");
      return Error_UserParamVal;
    }
    const auto& features = d->model.view.features;
    const int64_t f1 = feature_indexes[0], f2 = feature_indexes[1];
    if (f1 < 0 || f2 < 0 || f1 >= int64_t(features.size()) || f2 >= int64_t(features.size())) {
      return Error_IllegalParamVal;
    }
    *strength = 0.0;
    const int64_t n_scores = d->model.samples.n_scores;
    const int64_t b1 = features[size_t(f1)].count_bins, b2 = features[size_t(f2)].count_bins;
    // A feature with a single bin cannot be cut, so the pair has strength 0 and the call still
    // succeeds.
    if (n_scores == 0 || b1 < 2 || b2 < 2) return Error_None;
    // Dividing avoids a product that could overflow. With a limit of 100 and b2 = 8 the quotient
    // is 12: 12 bins pass (96 cells), 13 do not (104). A limit of zero or less gives every pair
    // strength 0.
    if (b1 > std::min(max_cardinality, kMaxCells) / b2) return Error_None;
    // Inclusive prefix sums over the (b1 + 1) x (b2 + 1) grid of the histogram.
    const int64_t w = b2 + 1;
    int64_t grid = 0, grid_values = 0;
    if (!multiply_counts(b1 + 1, w, grid) || !multiply_counts(grid, n_scores, grid_values)) {
      return Error_IllegalParamVal;
    }
    std::vector<double> G(size_t(grid_values), 0.0), H(G.size(), 0.0), C(size_t(grid), 0.0);
    for (size_t i = 0; i < d->train_rows.size(); ++i) {
      const int64_t row = d->train_rows[i];
      // Shifting both bins by one keeps row 0 and column 0 at zero, so the sums need no special
      // case at the border. With b2 = 4, bins 2 and 1 go to 3 * 5 + 2 = 17.
      const int64_t cell = (features[size_t(f1)].bins[row] + 1) * w + features[size_t(f2)].bins[row] + 1;
      for (int64_t k = 0; k < n_scores; ++k) {
        G[size_t(cell * n_scores + k)] += d->grad[i * size_t(n_scores) + size_t(k)];
        H[size_t(cell * n_scores + k)] += d->hess[i * size_t(n_scores) + size_t(k)];
      }
      C[size_t(cell)] += 1;
    }
    // Ascending order matters: the cells above, to the left and at the corner must already hold
    // finished prefix sums. The corner is part of both neighbours, so it is taken off once.
    for (int64_t r = 1; r <= b1; ++r) {
      for (int64_t c = 1; c <= b2; ++c) {
        const int64_t at = r * w + c, up = (r - 1) * w + c, left = r * w + c - 1, corner = (r - 1) * w + c - 1;
        for (int64_t k = 0; k < n_scores; ++k) {
          G[size_t(at * n_scores + k)] += G[size_t(up * n_scores + k)] + G[size_t(left * n_scores + k)] - G[size_t(corner * n_scores + k)];
          H[size_t(at * n_scores + k)] += H[size_t(up * n_scores + k)] + H[size_t(left * n_scores + k)] - H[size_t(corner * n_scores + k)];
        }
        C[size_t(at)] += C[size_t(up)] + C[size_t(left)] - C[size_t(corner)];
      }
    }
    // Sum over bins rows [r0, r1) x columns [c0, c1).
    auto box = [&](const std::vector<double>& P, int64_t k, int64_t r0, int64_t r1, int64_t c0, int64_t c1, int64_t per) {
      // per is the number of values at each grid point: n_scores for G and H, 1 for C.
      auto at = [&](int64_t r, int64_t c) { return P[size_t((r * w + c) * per + k)]; };
      // Four lookups whatever the size of the box; the corner at (r0, c0) is subtracted twice and
      // so added back.
      return at(r1, c1) - at(r0, c1) - at(r1, c0) + at(r0, c0);
    };
    const double min_leaf = double(std::max<int64_t>(min_samples_leaf, 0));
    double best = 0;
    bool found = false;
    // Tries every pair of cuts; starting both at 1 gives each of the four quadrants at least one
    // bin.
    for (int64_t i = 1; i < b1; ++i) {
      for (int64_t j = 1; j < b2; ++j) {
        const int64_t rows[3] = {0, i, b1}, cols[3] = {0, j, b2};
        bool enough = true;
        for (int q = 0; q < 4 && enough; ++q) {
          // q / 2 picks the row half and q % 2 the column half, so q = 2 is rows [i, b1) by
          // columns [0, j). Requiring at least one row rules out empty quadrants even when the
          // minimum is 0.
          enough = box(C, 0, rows[q / 2], rows[q / 2 + 1], cols[q % 2], cols[q % 2 + 1], 1) >= std::max(min_leaf, 1.0);
        }
        if (!enough) continue;
        double total = 0;
        for (int64_t k = 0; k < n_scores; ++k) {
          double g[4], h[4];
          for (int q = 0; q < 4; ++q) {
            g[q] = box(G, k, rows[q / 2], rows[q / 2 + 1], cols[q % 2], cols[q % 2 + 1], n_scores);
            h[q] = box(H, k, rows[q / 2], rows[q / 2 + 1], cols[q % 2], cols[q % 2 + 1], n_scores);
          }
          if (flags & InteractionFlags_Pure) {
            // What the 2 x 2 table gains beyond its best additive (row plus
            // column) fit, both weighted by the hessians: the additive fit's
            // weighted residual sum of squares of the Newton targets -g/h.
            bool positive = h[0] > 0 && h[1] > 0 && h[2] > 0 && h[3] > 0;
            // Skips only this score, not the pair of cuts; the divisions below need four positive
            // hessians.
            if (!positive) continue;
            // For a 2 x 2 table the additive residual is e (+1, -1, -1, +1)
            // with e = (t00 - t01 - t10 + t11) / (1/h00 + 1/h01 + 1/h10 + 1/h11).
            const double contrast = -g[0] / h[0] + g[1] / h[1] + g[2] / h[2] - g[3] / h[3];
            const double resistance = 1 / h[0] + 1 / h[1] + 1 / h[2] + 1 / h[3];
            total += contrast * contrast / resistance;
          } else {
            // Main effects count here too: the additive pattern {-1, -1, 1, 1} with hessians 1
            // scores 4.
            for (int q = 0; q < 4; ++q) total += h[q] > 0 ? g[q] * g[q] / h[q] : 0.0;
          }
        }
        if (!found || total > best) best = total, found = true;
      }
    }
    *strength = found ? best : 0.0;
    return Error_None;
  });
}

}  // extern "C"
