// Docstrings of quorvel.testsuite.utils.slicing_base; included by that module file only.
#pragma once

namespace quorvel::testsuite::utils::slicing_base::docs {

// Adjacent string literals are joined with nothing between them, so each visible line break in a
// docstring here comes from its own "\n"; leaving one out runs two lines together in the Python
// help.
inline constexpr const char* kModuleDoc =
    "SlicingTestBase, the base of the slicing tests.\n"
    "\n"
    "The class is made when it is first looked up, on the test base of\n"
    "quorvel.testsuite.base, which this module imports only then.";

// The record keys are a contract with code that spells them out again. slicing_tables.hpp drops
// "Sample_ID", "Sample_Dataset" and "Segment_Info" from the table and writes "Weak", while
// get_data_info in slicing_utils.cpp reads "Feature" or the "Feature1" and "Feature2" pair,
// together with the sample keys and "Weak". Renaming a key means changing those places as well as
// this text.
inline constexpr const char* kClass =
    "The base of the slicing tests: segments of one split along one feature or a pair,\n"
    "their scores, the weak ones among them, and the slicing charts.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "dataset : DataSet\n"
    "    The data set; its all_feature_names and all_feature_types locate and type the\n"
    "    sliced features.\n"
    "model : model or list of models\n"
    "    The model under test (the comparisons pass several).\n"
    "\n"
    "Segment records\n"
    "---------------\n"
    "One dict per segment, keys in this order: \"Feature\", \"Segment\" (the category, or the\n"
    "label \"[lo, hi)\", the last bin \"[lo, hi]\", edges with two decimals or, for dates, as\n"
    "calendar days), \"Size\", the metric name (the score; NaN for an empty segment),\n"
    "\"Sample_ID\" (ascending row positions in X), \"Sample_Dataset\", \"Segment_Info\" ({feature:\n"
    "category}, or {feature: {\"type\", \"lower\", \"upper\"}}), \"Threshold\" and \"Weak\". Two\n"
    "features give \"Feature1\", \"Segment1\", \"Feature2\", \"Segment2\" in place of the first two\n"
    "keys, the categories as text, and \"Segment_Info\" {feature: {\"type\": \"categorical\",\n"
    "\"value\": position}} for a categorical feature.\n";

// The row labels tie the sorted table back to res_value. With score_sign 1 and scores 0.9, 0.4,
// 0.6, the rows come out labelled 1, 2, 0, so label 1 leads to res_value[1] and the Sample_ID that
// the table leaves out.
inline constexpr const char* kRun =
    "Slice X along one feature or a pair, score every segment and flag the weak ones.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "X : 2-D array\n"
    "    The split's rows; column k holds the feature at position k of the data set's\n"
    "    all_feature_names.\n"
    "dataset : str\n"
    "    Name of the split, copied into every record.\n"
    "features : str or sequence of str\n"
    "    One or two feature names (repeats and None entries are dropped).\n"
    "bins_dict : dict\n"
    "    Feature name to bin edges or categories (get_slicing_bins).\n"
    "metric : str\n"
    "    The metric name: the record key of the scores and the sort column.\n"
    "threshold : float or None\n"
    "    Segments whose score times score_sign is at most threshold times score_sign are\n"
    "    weak; None marks every segment weak.\n"
    "score_sign : int\n"
    "    1 when a larger score is better, -1 when a smaller one is.\n"
    "score_func : callable\n"
    "    score_func(sample_idx, **score_func_kwargs) -> the score of those rows.\n"
    "**score_func_kwargs\n"
    "    Handed to every score_func call; a `name` among them titles the chart instead.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "res_value : list of dict\n"
    "    The segment records, in segment order (two features: row-major over the grid).\n"
    "res_table : pandas.DataFrame\n"
    "    The records less Sample_ID, Sample_Dataset and Segment_Info, worst first, each\n"
    "    row labelled with its record's position.\n"
    "options : dict\n"
    "    The chart's option document.\n"
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    For a feature the data set lacks, other than one or two features, a feature type\n"
    "    that cannot be sliced, or a feature whose bins give no segment.\n"
    "KeyError\n"
    "    When two features are sliced and a categorical column holds a value that its\n"
    "    categories lack.\n";

// Multiplying both sides by the sign lets one comparison serve both directions. With sign -1 and
// threshold 0.5, a score of 0.7 gives -0.7 <= -0.5 and is weak, while 0.3 gives -0.3 <= -0.5 and
// is not; a score equal to the threshold is weak either way. The NaN remark belongs to the
// comparison: with no threshold, flag_weak in slicing_tables.hpp marks every record.
inline constexpr const char* kIdentifySegment =
    "Add \"Weak\" to every record (in place) and return the result table.\n"
    "\n"
    "A record is weak when threshold is None, or when record[score_key] * score_sign <=\n"
    "threshold * score_sign (NaN is never weak). The table holds the records less the\n"
    "columns Sample_ID, Sample_Dataset and Segment_Info, sorted by score_key worst first\n"
    "(ascending for sign > 0, descending otherwise; NaN last; ties in record order), rows\n"
    "labelled with the records' positions.\n";

// Because an empty segment is answered here, score_func need not cope with an empty index. NaN is
// still a float, so such a score sorts last.
inline constexpr const char* kEvaluateSegment =
    "(count, score) of one segment: score_func(sample_idx, **score_func_kwargs), or NaN\n"
    "without calling it when the segment is empty.";

// features_idx holds column positions in X, not positions within features. The weak flag comes
// later, from the step kIdentifySegment describes.
inline constexpr const char* kEval1D =
    "Records (without \"Weak\") and chart of the segments of features[0], whose column in X\n"
    "is features_idx[0].";

// Keeping the empty cells makes a record's place computable: on a grid of 3 rows by 4 columns,
// cell (1, 2) is record 1 * 4 + 2 = 6.
inline constexpr const char* kEval2D =
    "Records (without \"Weak\") and heat map of the cells of features[0] (rows) by\n"
    "features[1] (columns), in row-major order; empty cells included.";

inline constexpr const char* kVisualize1D =
    "Option document of the segment scores of one feature above the segment sizes; a dashed\n"
    "red line marks the threshold when one is given.";

inline constexpr const char* kVisualize2D =
    "Option document of the heat map of two-feature segment scores, the segment sizes of the\n"
    "second feature to its left and of the first below it.";

// One set of sizes can stand for all the models only when their scores were taken over the same
// rows and the same bins.
inline constexpr const char* kVisualizeMulti =
    "Option document of the segment scores of several models (one series each, in the order\n"
    "of `scores`) above the shared segment sizes.";

}  // namespace quorvel::testsuite::utils::slicing_base::docs
