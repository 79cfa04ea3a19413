/* The C interface of the native boosting library: binning, the packed data
 * set, random numbers and bags, link functions, pair interaction strength and
 * a Newton booster of additive terms. Every function has C linkage; arrays
 * are passed as the address of their first element and belong to the caller.
 * Functions that can fail return 0 on success or a negative error code;
 * measuring functions return a byte count or a negative error code. */
#ifndef QV_BOOSTLIB_H
#define QV_BOOSTLIB_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BL_EXPORT __attribute__((visibility("default")))

/* Zero is success and a negative value is a failure. Test against Error_None instead of listing
   codes: parse_objective also returns -11, -12 and -13, which have no name in the enum below. */
typedef int32_t ErrorEbm;
/* The message points into a string that log() borrows from its caller, so count on it just while
   the callback runs and copy the text to keep it. */
typedef void(*LogCallbackFunction)(int32_t trace_level, const char* message);

enum {
  Error_None = 0,
  Error_OutOfMemory = -1,
  Error_UnexpectedInternal = -2,
  Error_IllegalParamVal = -3,
  Error_UserParamVal = -4,
  Error_ThreadStartFailed = -5,
  Error_ObjectiveUnknown = -15,
  Error_ObjectiveParamMismatch = -14,
  Error_ObjectivePrivacy = -19,
  Error_ObjectiveIllegalTarget = -21,
};

/* The order of the values matters: a message goes out when its level is at least Trace_Error and
   at most the level set. With Trace_Warning set, levels 1 and 2 pass while 3 and 4 are dropped. */
enum {
  Trace_Off = 0,
  Trace_Error = 1,
  Trace_Warning = 2,
  Trace_Info = 3,
  Trace_Verbose = 4,
};

/* The BoostFlags values are single bits and combine with |. InteractionFlags_Pure has the same
   value as BoostFlags_DisableNewtonGain, so the two groups must not be mixed in one flags
   argument. */
enum {
  BoostFlags_DisableNewtonGain = 1,
  BoostFlags_DisableNewtonUpdate = 2,
  BoostFlags_GradientSums = 4,
  BoostFlags_RandomSplits = 8,
  InteractionFlags_Pure = 1,
};

/* Logging. */
BL_EXPORT void SetLogCallback(LogCallbackFunction callback);
BL_EXPORT void SetTraceLevel(int32_t trace_level);

/* Floats: -0 becomes 0 and subnormal values become 0, in place. */
BL_EXPORT void CleanFloats(int64_t count, double* values);

/* Random numbers: a xoshiro256** state of MeasureRNG() bytes. A null state
 * draws from the operating system's entropy instead. */
BL_EXPORT int64_t MeasureRNG(void);
/* The same seed gives the same sequence. The buffer needs MeasureRNG() bytes but no particular
   alignment, as the state is copied in and out bytewise. */
BL_EXPORT void InitRNG(int32_t seed, void* rng);
/* Afterwards both states yield the same numbers. Neither pointer may be null here, unlike the rng
   argument of the drawing functions. */
BL_EXPORT void CopyRNG(void* source, void* destination);
/* Unlike CopyRNG this advances the source, so a second branch from the same source starts from a
   new draw. */
BL_EXPORT void BranchRNG(void* source, void* destination);
BL_EXPORT ErrorEbm GenerateSeed(void* rng, int32_t* seed_out);
BL_EXPORT ErrorEbm GenerateGaussianRandom(void* rng, double stddev, int64_t count, double* out);

/* Binning. */
BL_EXPORT int64_t GetHistogramCutCount(int64_t count_samples, const double* values);
/* Returns the number of cuts written, which can be less than max_cuts; cuts needs room for
   max_cuts values. */
BL_EXPORT int64_t CutUniform(int64_t count_samples, const double* values, int64_t max_cuts,
                             double* cuts);
/* count_cuts goes in as the room in cuts and comes out as the number written, which can be
   smaller. */
BL_EXPORT ErrorEbm CutQuantile(int64_t count_samples, const double* values,
                               int64_t min_samples_bin, int32_t is_rounded, int64_t* count_cuts,
                               double* cuts);
BL_EXPORT ErrorEbm CutWinsorized(int64_t count_samples, const double* values,
                                 int64_t* count_cuts, double* cuts);
/* A min_value or max_value of NaN counts as unknown; the cuts then decide that bound, and with no
   cuts it comes back as NaN. */
BL_EXPORT ErrorEbm SuggestGraphBounds(int64_t count_cuts, double lowest_cut, double highest_cut,
                                      double min_value, double max_value, double* low_bound,
                                      double* high_bound);
/* Bin 0 is kept for NaN and the cuts split the other values into bins 1 to count_cuts + 1. A
   column that reaches the top bin therefore needs a count_bins of at least count_cuts + 2 when it
   is packed. */
BL_EXPORT ErrorEbm Discretize(int64_t count_samples, const double* values, int64_t count_cuts,
                              const double* cuts, int64_t* bin_indexes);

/* The packed data set: measured piece by piece, allocated once, filled in
 * the same order. */
BL_EXPORT int64_t MeasureDataSetHeader(int64_t count_features, int64_t count_weights,
                                       int64_t count_targets);
/* Checks the bin indexes as FillFeature does, so bad input shows up before the buffer is
   allocated. */
BL_EXPORT int64_t MeasureFeature(int64_t count_bins, int32_t is_missing, int32_t is_unknown,
                                 int32_t is_nominal, int64_t count_samples,
                                 const int64_t* bin_indexes);
BL_EXPORT int64_t MeasureWeight(int64_t count_samples, const double* weights);
BL_EXPORT int64_t MeasureClassificationTarget(int64_t count_classes, int64_t count_samples,
                                              const int64_t* targets);
BL_EXPORT int64_t MeasureRegressionTarget(int64_t count_samples, const double* targets);
/* count_bytes is the header's measured size plus that of every piece. The same total goes to each
   later Fill call, which refuses a different one. */
BL_EXPORT ErrorEbm FillDataSetHeader(int64_t count_features, int64_t count_weights,
                                     int64_t count_targets, int64_t count_bytes, void* dataset);
BL_EXPORT ErrorEbm FillFeature(int64_t count_bins, int32_t is_missing, int32_t is_unknown,
                               int32_t is_nominal, int64_t count_samples,
                               const int64_t* bin_indexes, int64_t count_bytes, void* dataset);
BL_EXPORT ErrorEbm FillWeight(int64_t count_samples, const double* weights, int64_t count_bytes,
                              void* dataset);
BL_EXPORT ErrorEbm FillClassificationTarget(int64_t count_classes, int64_t count_samples,
                                            const int64_t* targets, int64_t count_bytes,
                                            void* dataset);
BL_EXPORT ErrorEbm FillRegressionTarget(int64_t count_samples, const double* targets,
                                        int64_t count_bytes, void* dataset);
BL_EXPORT ErrorEbm CheckDataSet(int64_t count_bytes, const void* dataset);
/* Each output pointer may be null when that count is not wanted. */
BL_EXPORT ErrorEbm ExtractDataSetHeader(const void* dataset, int64_t* count_samples,
                                        int64_t* count_features, int64_t* count_weights,
                                        int64_t* count_targets);
BL_EXPORT ErrorEbm ExtractBinCounts(const void* dataset, int64_t count_features,
                                    int64_t* bin_counts);
/* A regression target is reported as -1 classes. */
BL_EXPORT ErrorEbm ExtractTargetClasses(const void* dataset, int64_t count_targets,
                                        int64_t* class_counts);

/* Bags: +1 training, -1 validation, exactly the counts asked for. */
BL_EXPORT ErrorEbm SampleWithoutReplacement(void* rng, int64_t count_training,
                                            int64_t count_validation, int8_t* bag);
/* targets must hold count_training + count_validation class indexes, each from 0 to count_classes
   - 1. Every class is divided in about the overall training share. */
BL_EXPORT ErrorEbm SampleWithoutReplacementStratified(void* rng, int64_t count_classes,
                                                      int64_t count_training,
                                                      int64_t count_validation,
                                                      const int64_t* targets, int8_t* bag);

/* Links: rmse and pseudo_huber "identity", log_loss "logit", poisson_deviance,
 * gamma_deviance and tweedie_deviance "log". */
BL_EXPORT ErrorEbm DetermineLinkFunction(int32_t is_private, const char* objective,
                                         void* link_out, void* link_param_out);
/* The returned text is a string literal and must not be freed; an unknown link gives null. */
BL_EXPORT const char* GetLinkFunctionStr(int32_t link);
BL_EXPORT const char* GetOutputTypeStr(const char* link);

/* Booster. */
BL_EXPORT ErrorEbm CreateBooster(void* rng, const void* dataset, const int8_t* bag,
                                 const double* init_scores, int64_t count_terms,
                                 const int64_t* dimension_counts, const int64_t* feature_indexes,
                                 int64_t count_inner_bags, int32_t is_private,
                                 const char* objective, const double* experimental_params,
                                 void** booster_out);
BL_EXPORT void FreeBooster(void* booster);
BL_EXPORT ErrorEbm GenerateTermUpdate(void* rng, void* booster, int64_t term_index,
                                      int32_t flags, double learning_rate,
                                      int64_t min_samples_leaf, const int64_t* max_leaves,
                                      double* avg_gain);
BL_EXPORT ErrorEbm GetTermUpdateSplits(void* booster, int64_t dimension_index,
                                       int64_t* count_splits, int64_t* splits);
BL_EXPORT ErrorEbm GetTermUpdate(void* booster, double* update);
BL_EXPORT ErrorEbm SetTermUpdate(void* booster, int64_t term_index, const double* update);
BL_EXPORT ErrorEbm ApplyTermUpdate(void* booster, double* avg_validation_metric);
BL_EXPORT ErrorEbm GetBestTermScores(void* booster, int64_t term_index, double* scores);
BL_EXPORT ErrorEbm GetCurrentTermScores(void* booster, int64_t term_index, double* scores);

/* Interaction detector. */
BL_EXPORT ErrorEbm CreateInteractionDetector(const void* dataset, const int8_t* bag,
                                             const double* init_scores, int32_t is_private,
                                             const char* objective,
                                             const double* experimental_params,
                                             void** detector_out);
BL_EXPORT void FreeInteractionDetector(void* detector);
BL_EXPORT ErrorEbm CalcInteractionStrength(void* detector, int64_t count_features,
                                           const int64_t* feature_indexes, int32_t flags,
                                           int64_t max_cardinality, int64_t min_samples_leaf,
                                           double* strength);

#ifdef __cplusplus
}
#endif

#endif
