// The boosting library's C interface: binning, generator and bags, the packed
// data set (and its refusal of malformed buffers), links, interaction
// strength against a direct computation, and the booster's term cycle.
#include "boostlib/boostlib.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

// Calls the library with plain arrays and caller-owned buffers, and compares what comes back with
// values worked out by hand or by a slow direct computation. The byte buffer that pack builds is
// the common input of the data set, interaction and booster tests. Detectors and boosters come
// back as opaque handles, which the tests release with the matching free function. Bin 0 is the
// place for missing values, so the randomly drawn features use bins from 1 up and declare one bin
// more than they have values. The random engines have fixed seeds, so each run sees the same data.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// A packed data set of binned features, optional weights and one target.
std::vector<uint8_t> pack(const std::vector<std::vector<int64_t>>& bins, const std::vector<int64_t>& n_bins,
                          int64_t n_classes, const std::vector<int64_t>& classes,
                          const std::vector<double>& values, const std::vector<double>* weights = nullptr) {
  // A negative n_classes selects a regression target read from values; zero or more selects a
  // classification target read from classes. The other vector is then ignored and may be empty.
  const int64_t n_features = int64_t(bins.size()), n_weights = weights ? 1 : 0;
  // The buffer is built in two passes: the measuring calls add up the exact byte count, then the
  // filling calls write the same pieces. Both passes must use the same arguments, or the pieces
  // will not match the allocated size.
  int64_t total = MeasureDataSetHeader(n_features, n_weights, 1);
  for (size_t f = 0; f < bins.size(); ++f) {
    total += MeasureFeature(n_bins[f], 1, 0, 0, int64_t(bins[f].size()), bins[f].data());
  }
  if (weights) total += MeasureWeight(int64_t(weights->size()), weights->data());
  total += n_classes >= 0 ? MeasureClassificationTarget(n_classes, int64_t(classes.size()), classes.data())
                          : MeasureRegressionTarget(int64_t(values.size()), values.data());
  std::vector<uint8_t> data(static_cast<size_t>(total));
  // These checks are EXPECT and not ASSERT because a fatal assertion needs a function that returns
  // void. After a failure here the buffer is still returned, and the calling test goes on with it.
  EXPECT_EQ(FillDataSetHeader(n_features, n_weights, 1, total, data.data()), 0);
  // Filling follows a fixed order: header, features, weights, target. FillWeight is refused while
  // a feature is still due, as the data set test shows.
  for (size_t f = 0; f < bins.size(); ++f) {
    EXPECT_EQ(FillFeature(n_bins[f], 1, 0, 0, int64_t(bins[f].size()), bins[f].data(), total, data.data()), 0);
  }
  if (weights) EXPECT_EQ(FillWeight(int64_t(weights->size()), weights->data(), total, data.data()), 0);
  EXPECT_EQ(n_classes >= 0
                ? FillClassificationTarget(n_classes, int64_t(classes.size()), classes.data(), total, data.data())
                : FillRegressionTarget(int64_t(values.size()), values.data(), total, data.data()),
            0);
  return data;
}

// The bin of a present value is one plus the number of cuts at or below it. With cuts -1, 0 and
// 2.5, the value -1 has one such cut and gets bin 2, while 2.4 has two and gets bin 3. Three cuts
// therefore give five bins, 0 to 4, counting the one for missing values.
TEST(Binning, DiscretizePutsMissingInBinZeroAndCountsCutsAtOrBelow) {
  const std::vector<double> cuts{-1.0, 0.0, 2.5};
  const std::vector<double> x{kNaN, -5, -1, -0.5, 0, 2.4, 2.5, 100};
  std::vector<int64_t> bins(x.size());
  ASSERT_EQ(Discretize(int64_t(x.size()), x.data(), 3, cuts.data(), bins.data()), 0);
  EXPECT_EQ(bins, (std::vector<int64_t>{0, 1, 2, 2, 3, 3, 4, 4}));
  const std::vector<double> unordered{1.0, 0.5};
  EXPECT_EQ(Discretize(int64_t(x.size()), x.data(), 2, unordered.data(), bins.data()), Error_IllegalParamVal);
}

TEST(Binning, QuantileCutsFallBetweenTieRunsAndKeepBinsFull) {
  std::mt19937_64 gen(3);
  std::vector<double> x;
  // Values are multiples of 0.25 from 0 to 9.75, exact in binary, so ties are true ties. With 40
  // possible values in 500 draws, a value occurs about 12 times on average, and a bin of at least
  // 20 usually has to join neighbouring values.
  for (int i = 0; i < 500; ++i) x.push_back(double(gen() % 40) / 4.0);  // many ties
  x.push_back(kNaN);
  for (int rounded = 0; rounded < 2; ++rounded) {
    // On entry count is the room for cuts, on return the number written, so it is set again for
    // each pass and cuts is shrunk to it afterwards.
    int64_t count = 9;
    std::vector<double> cuts(9);
    ASSERT_EQ(CutQuantile(int64_t(x.size()), x.data(), 20, rounded, &count, cuts.data()), 0);
    ASSERT_GT(count, 3);
    ASSERT_LE(count, 9);
    cuts.resize(size_t(count));
    EXPECT_TRUE(std::is_sorted(cuts.begin(), cuts.end()));
    std::vector<int64_t> bins(x.size());
    ASSERT_EQ(Discretize(int64_t(x.size()), x.data(), count, cuts.data(), bins.data()), 0);
    std::vector<int64_t> per_bin(size_t(count + 2), 0);
    for (size_t i = 0; i < x.size(); ++i) {
      ++per_bin[size_t(bins[i])];
      // The missing value passes this check too, because NaN compares unequal to any number.
      for (double c : cuts) EXPECT_NE(x[i], c) << "a cut sits on a value";
    }
    // Starts at bin 1 because bin 0 holds just the single NaN, far below the minimum of 20. The
    // last regular bin is count + 1.
    for (int64_t b = 1; b <= count + 1; ++b) EXPECT_GE(per_bin[size_t(b)], 20);
  }
  int64_t one = 1;
  double rounded_cut = 0;
  const std::vector<double> pair{1.0, 1.0, 1.2376, 1.2376};
  ASSERT_EQ(CutQuantile(4, pair.data(), 1, 1, &one, &rounded_cut), 0);
  EXPECT_EQ(one, 1);
  // 1.2 is as short as 1.1 and also lies between the two values, so this exact comparison pins
  // which of the two is chosen.
  EXPECT_EQ(rounded_cut, 1.1);  // the shortest number between the two values
}

TEST(Binning, UniformWinsorizedAndHistogramCounts) {
  std::vector<double> x;
  for (int i = 0; i <= 100; ++i) x.push_back(i);
  std::vector<double> cuts(4);
  // CutUniform returns the number of cuts, not an error code. Four cuts over 0 to 100 make five
  // equal steps of 20; a constant column has no width to divide and yields 0 cuts.
  ASSERT_EQ(CutUniform(int64_t(x.size()), x.data(), 4, cuts.data()), 4);
  EXPECT_EQ(cuts, (std::vector<double>{20, 40, 60, 80}));
  int64_t count = 3;
  ASSERT_EQ(CutWinsorized(int64_t(x.size()), x.data(), &count, cuts.data()), 0);
  ASSERT_EQ(count, 3);
  EXPECT_DOUBLE_EQ(cuts[0], 5);
  EXPECT_DOUBLE_EQ(cuts[1], 50);
  EXPECT_DOUBLE_EQ(cuts[2], 95);
  EXPECT_EQ(GetHistogramCutCount(int64_t(x.size()), x.data()), 7);  // ceil(log2 101)
  const std::vector<double> flat(10, 3.0);
  EXPECT_EQ(CutUniform(10, flat.data(), 4, cuts.data()), 0);
}

TEST(Random, SeededDrawsRepeatCopiesFollowAndBranchesDiffer) {
  ASSERT_EQ(MeasureRNG(), 32);
  std::vector<uint8_t> a(32), b(32), copy(32), branch(32);
  InitRNG(7, a.data());
  InitRNG(7, b.data());
  // The copy has to be taken before the first draw, since drawing advances the state in the
  // buffer. Taken later, it would continue the sequence instead of repeating it.
  CopyRNG(a.data(), copy.data());
  std::vector<double> da(5), db(5), dc(5), dbr(5);
  ASSERT_EQ(GenerateGaussianRandom(a.data(), 2.0, 5, da.data()), 0);
  ASSERT_EQ(GenerateGaussianRandom(b.data(), 2.0, 5, db.data()), 0);
  ASSERT_EQ(GenerateGaussianRandom(copy.data(), 2.0, 5, dc.data()), 0);
  EXPECT_EQ(da, db);
  EXPECT_EQ(da, dc);
  BranchRNG(a.data(), branch.data());
  ASSERT_EQ(GenerateGaussianRandom(branch.data(), 2.0, 5, dbr.data()), 0);
  // This overwrites da with the next five draws of a, so the comparison below sets the branch
  // against the continuation of its parent, not against the parent's first draws.
  ASSERT_EQ(GenerateGaussianRandom(a.data(), 2.0, 5, da.data()), 0);
  EXPECT_NE(da, dbr);
  EXPECT_EQ(GenerateGaussianRandom(a.data(), -1.0, 5, da.data()), Error_IllegalParamVal);
}

TEST(Random, BagsHoldExactCountsAndStratifyByClass) {
  std::vector<uint8_t> rng(32);
  InitRNG(1, rng.data());
  std::vector<int8_t> bag(10);
  ASSERT_EQ(SampleWithoutReplacement(rng.data(), 7, 3, bag.data()), 0);
  EXPECT_EQ(std::count(bag.begin(), bag.end(), 1), 7);
  EXPECT_EQ(std::count(bag.begin(), bag.end(), -1), 3);
  std::vector<int64_t> targets{0, 0, 0, 0, 0, 0, 1, 1, 1, 1};
  // Five of ten rows are asked for, so each class gives half: 3 of the six rows of class 0 and 2
  // of the four of class 1. The targets are sorted by class, which lets the two counts below split
  // the bag at position 6.
  ASSERT_EQ(SampleWithoutReplacementStratified(rng.data(), 2, 5, 5, targets.data(), bag.data()), 0);
  EXPECT_EQ(std::count(bag.begin(), bag.begin() + 6, 1), 3);
  EXPECT_EQ(std::count(bag.begin() + 6, bag.end(), 1), 2);
  // Only classes 0 and 1 exist here, so a target of 5 must be refused.
  targets[0] = 5;
  EXPECT_EQ(SampleWithoutReplacementStratified(rng.data(), 2, 5, 5, targets.data(), bag.data()),
            Error_IllegalParamVal);
}

TEST(Links, ObjectivesMapToLinksAndOutputTypes) {
  struct Case { const char* objective; const char* link; const char* output; };
  for (const Case c : {Case{"rmse", "identity", "regression"}, Case{"pseudo_huber", "identity", "regression"},
                       Case{"log_loss", "logit", "classification"}, Case{"poisson_deviance", "log", "regression"},
                       Case{"tweedie_deviance:variance_power=1.3", "log", "regression"}}) {
    int32_t link = 0;
    double param = kNaN;
    ASSERT_EQ(DetermineLinkFunction(0, c.objective, &link, &param), 0) << c.objective;
    EXPECT_STREQ(GetLinkFunctionStr(link), c.link);
    EXPECT_STREQ(GetOutputTypeStr(c.link), c.output);
  }
  int32_t link = 0;
  double param = kNaN;
  EXPECT_EQ(DetermineLinkFunction(0, "nonsense", &link, &param), Error_ObjectiveUnknown);
  // The objective is known and 1.3 was accepted above; here only the parameter's value is at
  // fault.
  EXPECT_EQ(DetermineLinkFunction(0, "tweedie_deviance:variance_power=3", &link, &param), -13);
  EXPECT_EQ(GetOutputTypeStr("probit"), nullptr);
}

TEST(DataSet, RoundTripsAndRefusesMalformedBuffers) {
  const std::vector<double> w{1, 2, 3};
  auto data = pack({{0, 1, 2}, {1, 1, 3}}, {3, 4}, 2, {0, 1, 1}, {}, &w);
  const int64_t size = int64_t(data.size());
  ASSERT_EQ(CheckDataSet(size, data.data()), 0);
  int64_t n = -1, f = -1, nw = -1, nt = -1;
  ASSERT_EQ(ExtractDataSetHeader(data.data(), &n, &f, &nw, &nt), 0);
  EXPECT_EQ(std::vector<int64_t>({n, f, nw, nt}), std::vector<int64_t>({3, 2, 1, 1}));
  std::vector<int64_t> bins(2), classes(1);
  ASSERT_EQ(ExtractBinCounts(data.data(), 2, bins.data()), 0);
  EXPECT_EQ(bins, (std::vector<int64_t>{3, 4}));
  ASSERT_EQ(ExtractTargetClasses(data.data(), 1, classes.data()), 0);
  EXPECT_EQ(classes[0], 2);

  // The bytes are unchanged and only the stated size is 8 less, so the check has to compare the
  // size with what the buffer itself records.
  EXPECT_NE(CheckDataSet(size - 8, data.data()), 0);  // truncated
  auto zeroed = data;
  std::fill(zeroed.begin(), zeroed.end(), 0);
  EXPECT_NE(CheckDataSet(size, zeroed.data()), 0);
  EXPECT_NE(ExtractDataSetHeader(zeroed.data(), &n, &f, &nw, &nt), 0);
  // A bin index past its feature's bin count, written over the buffer.
  auto bad = data;
  // MeasureFeature refuses such an index, so pack cannot produce this buffer and the value is
  // patched in afterwards. 99 is out of range for both features, which have 3 and 4 bins. The
  // offset depends on the packed layout and must follow any change to it.
  const int64_t past = 99;
  std::memcpy(bad.data() + 64 + 40, &past, sizeof past);
  EXPECT_NE(CheckDataSet(size, bad.data()), 0);
  // Measuring refuses out-of-range indexes up front.
  const std::vector<int64_t> over{0, 5};
  // The result is a byte count when it succeeds, so an error shows as a negative number and not
  // merely as nonzero.
  EXPECT_LT(MeasureFeature(3, 0, 0, 0, 2, over.data()), 0);
  // A piece of the wrong length, or more pieces than the header holds.
  std::vector<uint8_t> buffer(static_cast<size_t>(size));
  ASSERT_EQ(FillDataSetHeader(2, 1, 1, size, buffer.data()), 0);
  const std::vector<int64_t> four{0, 1, 2, 0};
  EXPECT_NE(FillWeight(3, w.data(), size, buffer.data()), 0);  // a feature comes first
  // Succeeds right after the refused weight, so a refusal leaves the buffer fit for the correct
  // next piece. Three indexes are read, which fixes the sample count; the next call offers four,
  // all valid bins, and fails on length alone.
  ASSERT_EQ(FillFeature(3, 1, 0, 0, 3, four.data(), size, buffer.data()), 0);
  EXPECT_NE(FillFeature(3, 1, 0, 0, 4, four.data(), size, buffer.data()), 0);
}

// The best four-quadrant gain of a pair, computed directly from the rows.
double direct_strength(const std::vector<int64_t>& a, const std::vector<int64_t>& b, int64_t na, int64_t nb,
                       const std::vector<double>& g, const std::vector<double>& h, bool pure, int64_t min_leaf) {
  // Tries each pair of cuts and keeps the best gain; the result stays 0 when no pair leaves enough
  // rows in all four quadrants. Cuts at 1 split off the missing bin, so they are skipped when no
  // row is missing.
  double best = 0;
  for (int64_t i = 1; i < na; ++i) {
    for (int64_t j = 1; j < nb; ++j) {
      double G[4] = {0, 0, 0, 0}, H[4] = {0, 0, 0, 0}, C[4] = {0, 0, 0, 0};
      for (size_t r = 0; r < a.size(); ++r) {
        // Bit 1 of the quadrant number is the side of a, bit 0 the side of b: 0 is low-low, 1
        // low-high, 2 high-low and 3 high-high.
        const int q = (a[r] >= i ? 2 : 0) + (b[r] >= j ? 1 : 0);
        G[q] += g[r], H[q] += h[r], C[q] += 1;
      }
      // The floor of one row applies even when min_leaf is 0, so that an empty quadrant never
      // leads to a division by a zero H.
      if (*std::min_element(C, C + 4) < double(std::max<int64_t>(min_leaf, 1))) continue;
      double total = 0;
      if (pure) {
        // With -G/H as a quadrant's update, this is update 0 minus 1 minus 2 plus 3, which cancels
        // purely additive effects: updates 0, 1, 1, 2 give 0. Updates 1, -1, -1, 1 with each H at
        // 10 give a contrast of 4 and a gain of 16 / 0.4 = 40.
        const double contrast = -G[0] / H[0] + G[1] / H[1] + G[2] / H[2] - G[3] / H[3];
        total = contrast * contrast / (1 / H[0] + 1 / H[1] + 1 / H[2] + 1 / H[3]);
      } else {
        // The gain of the undivided rows is not subtracted, so main effects and a common offset
        // count here as well.
        for (int q = 0; q < 4; ++q) total += G[q] * G[q] / H[q];
      }
      best = std::max(best, total);
    }
  }
  return best;
}

TEST(Interaction, StrengthMatchesDirectComputationAndRanksProductPairs) {
  std::mt19937_64 gen(11);
  const int n = 400;
  std::vector<int64_t> f0(n), f1(n), f2(n);
  std::vector<double> y(n), scores(n);
  for (int r = 0; r < n; ++r) {
    f0[r] = 1 + int64_t(gen() % 5), f1[r] = 1 + int64_t(gen() % 5), f2[r] = 1 + int64_t(gen() % 5);
    // Features 0 and 1 act only through their centred product, a true interaction, while feature 2
    // is additive. The last term is small noise of at most 0.06.
    y[r] = double(f0[r] - 3) * double(f1[r] - 3) + 0.5 * double(f2[r]) + 0.01 * double(gen() % 7);
    scores[r] = 0.1 * double(r % 3);
  }
  auto data = pack({f0, f1, f2}, {6, 6, 6}, -1, {}, y);
  void* detector = nullptr;
  ASSERT_EQ(CreateInteractionDetector(data.data(), nullptr, scores.data(), 0, "rmse", nullptr, &detector), 0);
  std::vector<double> g(n), h(n, 1.0);
  // For squared error the gradient is score minus target and the hessian is 1, so the direct
  // computation needs the same starting scores as the detector.
  for (int r = 0; r < n; ++r) g[r] = scores[r] - y[r];
  for (const bool pure : {false, true}) {
    const int32_t flags = pure ? InteractionFlags_Pure : 0;
    for (const auto& [pair, a, b] : {std::tuple{std::vector<int64_t>{0, 1}, &f0, &f1},
                                     std::tuple{std::vector<int64_t>{0, 2}, &f0, &f2}}) {
      double strength = -1;
      ASSERT_EQ(CalcInteractionStrength(detector, 2, pair.data(), flags, 1 << 20, 5, &strength), 0);
      EXPECT_NEAR(strength, direct_strength(*a, *b, 6, 6, g, h, pure, 5), 1e-9 * (1 + strength));
    }
    double product = 0, additive = 0;
    const std::vector<int64_t> p01{0, 1}, p02{0, 2};
    CalcInteractionStrength(detector, 2, p01.data(), InteractionFlags_Pure, 1 << 20, 5, &product);
    CalcInteractionStrength(detector, 2, p02.data(), InteractionFlags_Pure, 1 << 20, 5, &additive);
    EXPECT_GT(product, 10 * additive);
  }
  double capped = -1;
  const std::vector<int64_t> p01{0, 1};
  ASSERT_EQ(CalcInteractionStrength(detector, 2, p01.data(), 0, 35, 5, &capped), 0);
  EXPECT_EQ(capped, 0.0);  // 36 cells exceed the cap
  const std::vector<int64_t> three{0, 1, 2};
  EXPECT_EQ(CalcInteractionStrength(detector, 3, three.data(), 0, 1 << 20, 5, &capped), Error_UserParamVal);
  FreeInteractionDetector(detector);
}

TEST(Booster, ValidationMetricFallsAndScoresKeepTheTermShape) {
  std::mt19937_64 gen(5);
  for (const int64_t n_classes : {2, 3}) {
    const int n = 300;
    std::vector<int64_t> f0(n), f1(n), classes(n);
    for (int r = 0; r < n; ++r) {
      f0[r] = 1 + int64_t(gen() % 4), f1[r] = 1 + int64_t(gen() % 3);
      classes[r] = (f0[r] + (gen() % 3 == 0 ? 1 : 0)) % n_classes;
    }
    auto data = pack({f0, f1}, {5, 4}, n_classes, classes, {});
    std::vector<uint8_t> rng(32);
    InitRNG(2, rng.data());
    std::vector<int8_t> bag(n);
    ASSERT_EQ(SampleWithoutReplacement(rng.data(), 200, 100, bag.data()), 0);
    // Features of all terms lie end to end and dims tells how many belong to each: term 0 uses
    // feature 0, term 1 uses features 0 and 1.
    const std::vector<int64_t> dims{1, 2}, features{0, 0, 1};
    void* booster = nullptr;
    ASSERT_EQ(CreateBooster(rng.data(), data.data(), bag.data(), nullptr, 2, dims.data(), features.data(), 0, 0,
                            "log_loss", nullptr, &booster),
              0);
    // Two classes need a single score per cell, while three or more need one per class.
    const int64_t scores = n_classes == 2 ? 1 : n_classes;
    double first = 0, last = 0;
    for (int step = 0; step < 30; ++step) {
      const int64_t term = step % 2;
      // static_cast, not size_t(...): "size_t(dims[size_t(term)])" can parse as a
      // parameter declaration (GCC 12 does so with -fsanitize=undefined).
      const std::vector<int64_t> leaves(static_cast<size_t>(dims[static_cast<size_t>(term)]), 3);
      double gain = -1, metric = 0;
      // An update is first generated and held in the booster, where its splits can be read, and
      // then applied. Applying uses it up, which is why the extra ApplyTermUpdate after the loop
      // is refused.
      ASSERT_EQ(GenerateTermUpdate(rng.data(), booster, term, 0, 0.3, 2, leaves.data(), &gain), 0);
      EXPECT_GE(gain, 0);
      int64_t count = 4;
      // Four places suffice because feature 0 has 5 bins and so at most 4 cuts.
      std::vector<int64_t> splits(4);
      ASSERT_EQ(GetTermUpdateSplits(booster, 0, &count, splits.data()), 0);
      EXPECT_LE(count, 2);  // at most three leaves a dimension
      ASSERT_EQ(ApplyTermUpdate(booster, &metric), 0);
      if (step == 0) first = metric;
      last = metric;
    }
    EXPECT_LT(last, first);
    // Sized generously for either term: term 1 needs 5 * 4 cells and term 0 needs 5, each times
    // the number of scores.
    std::vector<double> cells(size_t(5 * 5 * 4 * scores));
    ASSERT_EQ(GetBestTermScores(booster, 1, cells.data()), 0);
    ASSERT_EQ(GetCurrentTermScores(booster, 0, cells.data()), 0);
    double metric = 0;
    EXPECT_EQ(ApplyTermUpdate(booster, &metric), Error_IllegalParamVal);  // nothing pending
    FreeBooster(booster);
  }
}

// Sizes formed from huge counts are refused with an error code before they
// are formed or allocated: no wrapped product reaches a buffer, and no C++
// exception (a length or allocation error) escapes the C interface.
TEST(Booster, HugeBinAndClassCountsAreRefusedWithAnErrorCode) {
  const int64_t n = 40;
  std::vector<int64_t> f0(n), f1(n), classes(n), zeros(n, 0);
  for (int64_t r = 0; r < n; ++r) f0[r] = r % 3, f1[r] = r % 2, classes[r] = r % 2;
  const std::vector<int64_t> pair_dims{2}, pair_features{0, 1};
  const int64_t huge_bins = int64_t(1) << 62;
  struct Case {
    const char* what;
    std::vector<int64_t> n_bins;
    int64_t n_classes;
  };
  // Unchecked 64-bit sizes would wrap to harmless-looking values: 2^62 times 2^62 is 0 modulo
  // 2^64, and so is 2^61 times the 8 bytes of a double. The rows' own bins and classes are valid
  // in each case, so only the declared counts are at fault.
  const std::vector<Case> cases{
      {"pair of 2^62-bin features", {huge_bins, huge_bins}, 2},
      {"2^62 x 2 cells", {huge_bins, 2}, 2},
      {"2^61 classes", {3, 2}, int64_t(1) << 61},
      {"2^62 classes", {3, 2}, int64_t(1) << 62},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto data = pack({f0, f1}, c.n_bins, c.n_classes, classes, {});
    // The buffer itself passes as well formed, so the refusal has to come from the functions that
    // size their own storage by these counts.
    ASSERT_EQ(CheckDataSet(int64_t(data.size()), data.data()), 0);
    // A non-null start value, never dereferenced, proves that a failed create call sets the handle
    // to null instead of leaving it untouched.
    void* booster = reinterpret_cast<void*>(1);
    const ErrorEbm made = CreateBooster(nullptr, data.data(), nullptr, nullptr, 1, pair_dims.data(),
                                        pair_features.data(), 0, 0, "log_loss", nullptr, &booster);
    EXPECT_LT(made, 0);
    EXPECT_EQ(booster, nullptr);
    void* detector = reinterpret_cast<void*>(1);
    const ErrorEbm opened = CreateInteractionDetector(data.data(), nullptr, nullptr, 0, "log_loss", nullptr, &detector);
    if (opened == Error_None) {
      // Only the bin counts are huge: the strength of the pair is refused or zero.
      double strength = -1;
      // The cap is 2^62 cells, so a wrapped product of 0 would slip under it. Strength starts at
      // -1, so a success that writes nothing fails the check below.
      const ErrorEbm measured = CalcInteractionStrength(detector, 2, pair_features.data(), 0, huge_bins, 1, &strength);
      EXPECT_TRUE(measured < 0 || strength == 0.0) << measured << " " << strength;
      FreeInteractionDetector(detector);
    } else {
      EXPECT_LT(opened, 0);
      EXPECT_EQ(detector, nullptr);
    }
  }
  std::vector<uint8_t> rng(32);
  InitRNG(1, rng.data());
  std::vector<int8_t> bag(n);
  // All targets are class 0 and 30 + 10 matches the 40 rows, so the class count alone causes the
  // refusal.
  EXPECT_EQ(SampleWithoutReplacementStratified(rng.data(), int64_t(1) << 62, 30, 10, zeros.data(), bag.data()),
            Error_OutOfMemory);
  const int64_t most = std::numeric_limits<int64_t>::max();
  // The two counts add up to one more than int64_t can hold. The bag has room for 40 entries, so
  // the call must refuse before it writes.
  EXPECT_EQ(SampleWithoutReplacement(rng.data(), most, 1, bag.data()), Error_IllegalParamVal);
  EXPECT_EQ(SampleWithoutReplacementStratified(rng.data(), 2, most, 1, zeros.data(), bag.data()),
            Error_IllegalParamVal);
}

}  // namespace
