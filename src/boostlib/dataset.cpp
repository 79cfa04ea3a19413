// The packed data set: measuring, filling, checking and reading back.
#include "boostlib/internal.hpp"

#include <limits>

using namespace boostlib;

namespace {

constexpr int64_t kHeaderBytes = int64_t(sizeof(DataSetHeader));
constexpr int64_t kPieceBytes = int64_t(sizeof(PieceHeader));

// The size of a piece: its header plus 8 bytes per sample, whether the values are int64_t or
// double. The limit is divided instead of multiplying the count, so the check itself cannot
// overflow. Callers must test for a negative result, which is an error code and not a size.
int64_t piece_bytes(int64_t count_samples) {
  if (count_samples < 0 || count_samples > (std::numeric_limits<int64_t>::max() - kPieceBytes) / 8) {
    return Error_IllegalParamVal;
  }
  return kPieceBytes + 8 * count_samples;
}

// Pieces in the order they must come: features, weights, targets.
int64_t piece_position_kind(const DataSetHeader& h, int64_t index) {
  // With 3 features and 1 weight, indexes 0 to 2 are features, 3 is the weight and 4 onwards are
  // targets.
  if (index < h.count_features) return kFeature;
  if (index < h.count_features + h.count_weights) return kWeight;
  return -1;  // a target, of either kind
}

// Accepts a null array when there are no samples. A count_bins of 0 passes just in that case,
// since no index is below 0 and valid.
bool valid_feature(int64_t count_bins, int64_t count_samples, const int64_t* bins) {
  if (count_bins < 0 || count_samples < 0) return false;
  if (count_samples > 0 && bins == nullptr) return false;
  for (int64_t i = 0; i < count_samples; ++i) {
    if (bins[i] < 0 || bins[i] >= count_bins) return false;
  }
  return true;
}

// The same rule for class indexes, which must run from 0 to count_classes - 1. gradients() and
// loss() rely on it when they use the class to pick a score.
bool valid_classes(int64_t count_classes, int64_t count_samples, const int64_t* targets) {
  if (count_classes < 0 || count_samples < 0) return false;
  if (count_samples > 0 && targets == nullptr) return false;
  for (int64_t i = 0; i < count_samples; ++i) {
    if (targets[i] < 0 || targets[i] >= count_classes) return false;
  }
  return true;
}

// Appends one piece after checking that it is the expected one and fits.
ErrorEbm append_piece(int64_t kind, int64_t count_samples, int64_t bins_or_classes, int32_t missing,
                      int32_t unknown, int32_t nominal, const void* values, int64_t count_bytes,
                      void* dataset) {
  if (dataset == nullptr || count_bytes < kHeaderBytes) return Error_IllegalParamVal;
  DataSetHeader h;
  // The header is changed in this local copy and stored at the very end. All checks come before
  // the first write, so a refused piece leaves the data set as it was and the caller can retry.
  std::memcpy(&h, dataset, sizeof h);
  // The magic value shows that FillDataSetHeader has run. The byte count must equal the one given
  // then, so all Fill calls agree on the buffer's size.
  if (h.magic != kDataSetMagic || h.count_bytes != count_bytes) return Error_IllegalParamVal;
  const int64_t total_pieces = h.count_features + h.count_weights + h.count_targets;
  if (h.filled_pieces >= total_pieces) return Error_IllegalParamVal;
  const int64_t expected = piece_position_kind(h, h.filled_pieces);
  const bool is_target = kind == kClassTarget || kind == kRegressionTarget;
  // An expected kind of -1 stands for a target slot, which takes a class or a regression target;
  // other slots need an exact match.
  if (expected == -1 ? !is_target : expected != kind) return Error_IllegalParamVal;
  // The header starts with a sample count of -1, so the first piece sets it and every later piece
  // must have the same.
  if (h.count_samples >= 0 && h.count_samples != count_samples) return Error_IllegalParamVal;
  const int64_t size = piece_bytes(count_samples);
  // Compares by subtraction because cursor + size could overflow for a huge count.
  if (size < 0 || h.cursor > count_bytes - size) return Error_IllegalParamVal;
  // The flags are stored as 0 or 1 whatever non-zero value the caller passed.
  PieceHeader piece{kind, count_samples, bins_or_classes, missing != 0, unknown != 0, nominal != 0, 0};
  char* base = static_cast<char*>(dataset) + h.cursor;
  std::memcpy(base, &piece, sizeof piece);
  // values may be null when there are no samples, and memcpy must not be given a null pointer even
  // for zero bytes.
  if (count_samples > 0) std::memcpy(base + kPieceBytes, values, size_t(8 * count_samples));
  h.count_samples = count_samples;
  h.cursor += size;
  ++h.filled_pieces;
  std::memcpy(dataset, &h, sizeof h);
  return Error_None;
}

}  // namespace

namespace boostlib {

// Validates a finished data set and fills view with pointers into it. Nothing is copied, so the
// buffer must outlive the view and stay unchanged. On an error the view may be partly filled and
// must not be used.
ErrorEbm read_dataset(const void* dataset, DataSetView& view) {
  if (dataset == nullptr) return Error_IllegalParamVal;
  DataSetHeader h;
  std::memcpy(&h, dataset, sizeof h);
  if (h.magic != kDataSetMagic || h.count_bytes < kHeaderBytes) return Error_IllegalParamVal;
  const int64_t total_pieces = h.count_features + h.count_weights + h.count_targets;
  // A data set is readable once all announced pieces are in and the cursor has reached the end
  // exactly. A buffer measured too large is refused just like an unfinished one.
  if (h.count_features < 0 || h.count_weights < 0 || h.count_targets < 0 ||
      h.filled_pieces != total_pieces || h.cursor != h.count_bytes) {
    return Error_IllegalParamVal;
  }
  view = DataSetView{};
  // The count is still -1 when the data set has no pieces; the view then reports 0 samples.
  view.count_samples = h.count_samples < 0 ? 0 : h.count_samples;
  const char* base = static_cast<const char*>(dataset);
  int64_t offset = kHeaderBytes;
  for (int64_t index = 0; index < total_pieces; ++index) {
    if (offset > h.count_bytes - kPieceBytes) return Error_IllegalParamVal;
    PieceHeader piece;
    std::memcpy(&piece, base + offset, sizeof piece);
    const int64_t size = piece_bytes(piece.count_samples);
    // The piece must fit in what is left of the buffer and have the header's sample count. This
    // comes before its values are touched, since valid_feature and valid_classes read all of them.
    if (size < 0 || offset > h.count_bytes - size || piece.count_samples != view.count_samples) {
      return Error_IllegalParamVal;
    }
    // Headers are copied out, but the values are read in place, so the buffer needs the alignment
    // of int64_t and double here.
    const void* values = base + offset + kPieceBytes;
    const int64_t expected = piece_position_kind(h, index);
    if (piece.kind == kFeature && expected == kFeature) {
      const auto* bins = static_cast<const int64_t*>(values);
      if (!valid_feature(piece.count_bins_or_classes, piece.count_samples, bins)) return Error_IllegalParamVal;
      view.features.push_back({piece.count_bins_or_classes, bins});
    } else if (piece.kind == kWeight && expected == kWeight) {
      // With several weight pieces the last one stands. If there is none, collect_samples takes
      // each weight as 1.
      view.weights = static_cast<const double*>(values);
    } else if (piece.kind == kClassTarget && expected == -1) {
      const auto* targets = static_cast<const int64_t*>(values);
      if (!valid_classes(piece.count_bins_or_classes, piece.count_samples, targets)) return Error_IllegalParamVal;
      view.count_classes = piece.count_bins_or_classes;
      view.class_targets = targets;
    } else if (piece.kind == kRegressionTarget && expected == -1) {
      // A class count of -1 marks regression: check_targets tests for it, and score_count turns it
      // into a single score.
      view.count_classes = -1;
      view.regression_targets = static_cast<const double*>(values);
    } else {
      return Error_IllegalParamVal;
    }
    offset += size;
  }
  return Error_None;
}

}  // namespace boostlib

// Every entry point runs its body through guarded(): no C++ exception
// crosses the C boundary; each failure is an error code.
extern "C" {

int64_t MeasureDataSetHeader(int64_t count_features, int64_t count_weights, int64_t count_targets) {
  return guarded("MeasureDataSetHeader", [&]() -> int64_t {
    if (count_features < 0 || count_weights < 0 || count_targets < 0) return Error_IllegalParamVal;
    // The counts are stored in fixed fields, so the header's size doesn't depend on them.
    return kHeaderBytes;
  });
}

// The three flags are unnamed because they don't affect the size; FillFeature stores them in the
// piece header.
int64_t MeasureFeature(int64_t count_bins, int32_t, int32_t, int32_t, int64_t count_samples,
                       const int64_t* bin_indexes) {
  return guarded("MeasureFeature", [&]() -> int64_t {
    if (!valid_feature(count_bins, count_samples, bin_indexes)) return Error_IllegalParamVal;
    return piece_bytes(count_samples);
  });
}

int64_t MeasureWeight(int64_t count_samples, const double* weights) {
  return guarded("MeasureWeight", [&]() -> int64_t {
    // Only the array's presence is checked. The weights themselves are judged in collect_samples,
    // which refuses negative and non-finite ones.
    if (count_samples < 0 || (count_samples > 0 && weights == nullptr)) return Error_IllegalParamVal;
    return piece_bytes(count_samples);
  });
}

int64_t MeasureClassificationTarget(int64_t count_classes, int64_t count_samples, const int64_t* targets) {
  return guarded("MeasureClassificationTarget", [&]() -> int64_t {
    if (!valid_classes(count_classes, count_samples, targets)) return Error_IllegalParamVal;
    return piece_bytes(count_samples);
  });
}

int64_t MeasureRegressionTarget(int64_t count_samples, const double* targets) {
  return guarded("MeasureRegressionTarget", [&]() -> int64_t {
    if (count_samples < 0 || (count_samples > 0 && targets == nullptr)) return Error_IllegalParamVal;
    return piece_bytes(count_samples);
  });
}

ErrorEbm FillDataSetHeader(int64_t count_features, int64_t count_weights, int64_t count_targets,
                           int64_t count_bytes, void* dataset) {
  return guarded("FillDataSetHeader", [&]() -> ErrorEbm {
    if (dataset == nullptr || count_bytes < kHeaderBytes || count_features < 0 || count_weights < 0 ||
        count_targets < 0) {
      return Error_IllegalParamVal;
    }
    // The starting state for append_piece: no sample count yet (-1), no pieces filled, and the
    // cursor just behind the header. Calling this again on the same buffer starts the filling
    // over.
    const DataSetHeader h{kDataSetMagic, count_bytes, count_features, count_weights, count_targets,
                          -1, 0, kHeaderBytes};
    std::memcpy(dataset, &h, sizeof h);
    return Error_None;
  });
}

ErrorEbm FillFeature(int64_t count_bins, int32_t is_missing, int32_t is_unknown, int32_t is_nominal,
                     int64_t count_samples, const int64_t* bin_indexes, int64_t count_bytes,
                     void* dataset) {
  return guarded("FillFeature", [&]() -> ErrorEbm {
    // append_piece copies the values without looking at them, so the bin range has to be checked
    // first.
    if (!valid_feature(count_bins, count_samples, bin_indexes)) return Error_IllegalParamVal;
    return append_piece(kFeature, count_samples, count_bins, is_missing, is_unknown, is_nominal,
                        bin_indexes, count_bytes, dataset);
  });
}

ErrorEbm FillWeight(int64_t count_samples, const double* weights, int64_t count_bytes, void* dataset) {
  return guarded("FillWeight", [&]() -> ErrorEbm {
    // A negative sample count passes this test but is refused in append_piece, where piece_bytes
    // returns an error for it.
    if (count_samples > 0 && weights == nullptr) return Error_IllegalParamVal;
    return append_piece(kWeight, count_samples, 0, 0, 0, 0, weights, count_bytes, dataset);
  });
}

ErrorEbm FillClassificationTarget(int64_t count_classes, int64_t count_samples, const int64_t* targets,
                                  int64_t count_bytes, void* dataset) {
  return guarded("FillClassificationTarget", [&]() -> ErrorEbm {
    if (!valid_classes(count_classes, count_samples, targets)) return Error_IllegalParamVal;
    // The class count travels in the piece header, in the field that holds the bin count for a
    // feature.
    return append_piece(kClassTarget, count_samples, count_classes, 0, 0, 0, targets, count_bytes, dataset);
  });
}

ErrorEbm FillRegressionTarget(int64_t count_samples, const double* targets, int64_t count_bytes,
                              void* dataset) {
  return guarded("FillRegressionTarget", [&]() -> ErrorEbm {
    if (count_samples > 0 && targets == nullptr) return Error_IllegalParamVal;
    // The -1 fills the class-count field. Which target values are legal depends on the objective,
    // so that is left to check_targets.
    return append_piece(kRegressionTarget, count_samples, -1, 0, 0, 0, targets, count_bytes, dataset);
  });
}

ErrorEbm CheckDataSet(int64_t count_bytes, const void* dataset) {
  return guarded("CheckDataSet", [&]() -> ErrorEbm {
    if (dataset == nullptr || count_bytes < kHeaderBytes) return Error_IllegalParamVal;
    DataSetHeader h;
    std::memcpy(&h, dataset, sizeof h);
    // read_dataset goes by the length stored in the header. Comparing it with the caller's count
    // first ensures the walk over the pieces stays within the bytes the caller says are there.
    if (h.magic != kDataSetMagic || h.count_bytes != count_bytes) return Error_IllegalParamVal;
    DataSetView view;
    return read_dataset(dataset, view);
  });
}

ErrorEbm ExtractDataSetHeader(const void* dataset, int64_t* count_samples, int64_t* count_features,
                              int64_t* count_weights, int64_t* count_targets) {
  return guarded("ExtractDataSetHeader", [&]() -> ErrorEbm {
    DataSetView view;
    // Reading the counts runs the full validation, so the cost grows with the size of the data,
    // not just with the number of pieces.
    const ErrorEbm error = read_dataset(dataset, view);
    if (error != Error_None) return error;
    // The view doesn't carry the numbers of weight and target pieces, so they come from the
    // header. The sample count comes from the view, where -1 has already become 0.
    DataSetHeader h;
    std::memcpy(&h, dataset, sizeof h);
    if (count_samples) *count_samples = view.count_samples;
    if (count_features) *count_features = h.count_features;
    if (count_weights) *count_weights = h.count_weights;
    if (count_targets) *count_targets = h.count_targets;
    return Error_None;
  });
}

ErrorEbm ExtractBinCounts(const void* dataset, int64_t count_features, int64_t* bin_counts) {
  return guarded("ExtractBinCounts", [&]() -> ErrorEbm {
    DataSetView view;
    const ErrorEbm error = read_dataset(dataset, view);
    if (error != Error_None) return error;
    // The caller must pass the exact number of features, as ExtractDataSetHeader reports it; a
    // smaller number is refused and doesn't give a partial answer.
    if (count_features != int64_t(view.features.size()) || (count_features > 0 && bin_counts == nullptr)) {
      return Error_IllegalParamVal;
    }
    for (int64_t i = 0; i < count_features; ++i) bin_counts[i] = view.features[size_t(i)].count_bins;
    return Error_None;
  });
}

ErrorEbm ExtractTargetClasses(const void* dataset, int64_t count_targets, int64_t* class_counts) {
  return guarded("ExtractTargetClasses", [&]() -> ErrorEbm {
    DataSetView view;
    const ErrorEbm error = read_dataset(dataset, view);
    if (error != Error_None) return error;
    DataSetHeader h;
    std::memcpy(&h, dataset, sizeof h);
    // As with the bin counts, the number of targets must match exactly, and a null array is
    // accepted when it is 0.
    if (count_targets != h.count_targets || (count_targets > 0 && class_counts == nullptr)) {
      return Error_IllegalParamVal;
    }
    // Only one target piece is kept in a view; every target piece reports it.
    for (int64_t i = 0; i < count_targets; ++i) class_counts[i] = view.count_classes;
    return Error_None;
  });
}

}  // extern "C"
