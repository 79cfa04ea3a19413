// The help text of SubsampleRandom.run, which the data set's
// subsample_random shows as well. Included only by random.cpp.
#pragma once

namespace quorvel::data::subsampling::random {

inline constexpr const char* kRunDoc = R"doc(Subsample data randomly.

Parameters
----------
dataset : {"main", "train", "test"} or the name of an extra split, default="main"
    The split to draw from. "main", "train" and "test" all draw from every
    row of the preprocessed data (active or not); an extra split draws from
    its own rows.

sample_size : int or float, default=0.2
    The size of the sample: a float is a fraction of the rows (rounded up to
    whole rows), an int a number of rows.

shuffle : bool, default=True
    Whether to draw the rows at random; False takes the last rows.

stratify : str, default=None
    The name of a column whose classes the sample keeps in proportion.
    None draws without stratification.

random_state : int, default=0
    The seed of the drawing.

Returns
-------
ValidationResult
    - key: "subsample_random"
    - data: Name of the dataset used
    - inputs: Input parameters
    - value: Dictionary containing:

        - "sample_idx": the drawn row positions (0-based), an integer array

Examples
--------
See the gallery of subsampling examples.
)doc";

}  // namespace quorvel::data::subsampling::random
