// Docstrings of quorvel.models.glmtree.glmtree.
#pragma once

namespace quorvel::models::glmtree::glmtree::docs {

// Holds the help texts of the GLM tree classes and the marginal regression as raw string
// constants, so the line breaks and indentation stand in the text exactly as typed here. Nothing
// in them is evaluated: a default or rule quoted here is prose only, and has to be kept in step by
// hand with the signature and code it describes.
inline constexpr const char* kMarginal = R"(Linear regression by marginal slopes.

Every coefficient is the slope of a one-feature regression of the target on
that feature alone (its covariance with the target over its unbiased
variance); the intercept follows from the means. The slopes equal the
least-squares solution only when the features are uncorrelated.

Parameters
----------
fit_intercept : bool, default True
    Centre X and y on their (weighted) means and fit an intercept.
copy_X : bool, default True
    Kept for scikit-learn's interface; the input is never overwritten.
)";

// The numbering means child numbers cannot be computed as 2i and 2i + 1: when the root, node 1,
// splits, node 2 is its right child.
inline constexpr const char* kEngine = R"(Engine of the GLM trees: a shallow binary tree whose splits are scored by
marginal linear fits on both sides and whose leaves hold penalised linear
or logistic models.

Nodes are numbered from 1 in creation order, depth first, the right child
before the left one. Only the features kept by a screening pass over all
rows (or the keys of split_custom) are searched; a searched feature without
an admissible cut in a node is skipped there, and a node is a leaf when no
searched feature has one. fit seeds numpy's global generator with
random_state for its own draws and restores the caller's state afterwards.
)";

// The boosters build this regressor for each round and hand over their own reg_lambda unchanged,
// so the number-or-list rule applies to them too: 0.1 and [0.1] both mean a Lasso with alpha 0.1,
// while [0.1, 1.0] means LassoCV.
inline constexpr const char* kRegressor = R"(GLM tree regressor: penalised linear models in the leaves.

Parameters
----------
name : str, default None
max_depth : int, default 3
min_samples_leaf : int, default 50
min_impurity_decrease : float, default 0
split_custom : dict, default None
    Feature index to its candidate split values; only these features are searched.
n_screen_grid : int, default 1
n_feature_search : int, default 10
n_split_grid : int, default 20
clip_predict : bool, default False
reg_lambda : float or list, default 0.1
    A number (an integer or a one-element list counts as one) selects Lasso
    with that alpha, 0.0 an unpenalised linear regression, a list of several
    values LassoCV over them.
simplified : bool, default True
    Score candidate splits by running marginal regressions instead of refits.
random_state : int, default 0
)";

// C is an inverse strength, so reg_lambda 0.1 gives C = 10 and a larger reg_lambda a smaller C.
// Zero needs its own case because 1 / 0 has no value; C = 1e7 leaves almost no penalty.
inline constexpr const char* kClassifier = R"(GLM tree classifier: penalised logistic models in the leaves (binary targets).

Parameters
----------
name : str, default None
max_depth : int, default 3
min_samples_leaf : int, default 50
min_impurity_decrease : float, default 0
split_custom : dict, default None
n_screen_grid : int, default 1
n_feature_search : int, default 10
n_split_grid : int, default 20
clip_predict : bool, default False
reg_lambda : float or list, default 0.1
    A number (an integer or a one-element list counts as one) selects
    LogisticRegression with C = 1 / reg_lambda, 0.0 one with C = 1e7, a list
    of several values LogisticRegressionCV (L1, liblinear, ROC AUC) over them.
random_state : int, default 0
)";

}  // namespace quorvel::models::glmtree::glmtree::docs
