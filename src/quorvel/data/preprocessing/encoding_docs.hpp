// The help text of CategoricalEncoding.run, which the data set's
// encode_categorical shows as well. Included only by encoding.cpp.
#pragma once

namespace quorvel::data::preprocessing::encoding {

// Supplies the docstring that encoding.cpp passes when it registers run. The text has to stay in
// step with that code: check_method accepts the three methods named, fitted_encoder sets the -1
// for unseen categories and drops the first one-hot category, and inverse_transform raises for a
// target encoder. For categories a, b and c, ordinal codes are 0, 1 and 2, while one-hot gives two
// columns, for b and c. There a is 0, 0, and an unseen d gives the same row, so the two cannot be
// told apart afterwards. The namespace keeps this kRunDoc apart from the binning one.
inline constexpr const char* kRunDoc =
    R"doc(Encodes categorical features using either ordinal, one-hot, or target encoding methods.

Ordinal encoding converts each category to an integer (in sorted category
order); one-hot encoding converts a feature to binary columns, one per
category minus one reference category (the first); target encoding replaces
each category by the mean of the target over that category (smoothed, and
per class for a target with more than two classes). The fitted encoding is
applied to new data through `transform`.

Parameters
----------
features : str or tuple, default=None
    The features to encode. None encodes every categorical feature that
    carries no role (neither target, sample weight, prediction nor
    prediction probability), active or not. Names that are not columns of
    the data set are ignored.

dataset : {"main", "train", "test"}, default="main"
    The split on which the encoders are fitted. Once the data set is split,
    "main", "train" and "test" all fit on the training rows, so a category
    seen only in test rows is not learnt; the name of an extra split fits on
    its own rows.

method : {"ordinal", "onehot", "target"}, default="ordinal"
    The encoding method.

target : str, optional, default=None
    The target column of target encoding, required when the method is
    "target"; None takes the data set's target. Ignored by the other methods.

Returns
-------
ValidationResult
    - key: "data_preprocess_encoding"
    - data: Name of the dataset used
    - inputs: Input parameters
    - value: Dictionary containing, per encoded feature:

        - "fidx": the position of the feature among the columns
        - "encoder": the fitted encoder
        - "feature_names_out": the names of the columns that replace it

Notes
-----
Categories that are numbers (or numeric text) are learnt and coded as
floating-point numbers, so "1" and 1 are the same category. An unseen category encodes to -1 (ordinal), to all zeros (one-hot) or to
the overall target mean (target). Target encoding has no inverse, so a
target-encoding step cannot be undone.
)doc";

}  // namespace quorvel::data::preprocessing::encoding
