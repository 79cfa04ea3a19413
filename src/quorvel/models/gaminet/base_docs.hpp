// Docstrings of quorvel.models.gaminet.base (GAMINet and its operations).
#pragma once

namespace quorvel::models::gaminet::base::docs {

// The raw literal keeps its line breaks as text, and closing it on its own line leaves a trailing
// newline in the docstring. On the growth of the penalty strength: a reg_mono of 0.1 gives 0.12,
// then 0.144, and would need 76 increases to reach the cap of 100000. Because reg_mono itself
// stays as set, a refit starts again from 0.1.
inline constexpr const char* kClass = R"(The training engine of the additive interaction network (GAMI-Net).

The public estimators derive from a scikit-learn mixin, this class and the
model base, in that order; they supply ``_validate_fit_inputs`` (from the
model base) and the two teacher builders ``_build_teacher_main_effect`` and
``_build_teacher_interaction``, and fit through ``_guarded_fit``.

A fit prepares the data (a seeded validation split, float32 tensors on the
device), builds the network with one subnetwork per feature and trains it in
three stages: main effects (after a warm start from the additive teacher,
then pruned by validation loss), pairwise interactions (screened by
interaction strength on what the main effects leave, warm-started from the
pairwise teacher, trained with the main effects frozen under the clarity
penalty, then pruned), and fine-tuning of all kept effects. With monotonic
features the monotonicity penalty is added and its running strength
``reg_mono_`` (``reg_mono`` at the start of every fit) grows by 1.2, at most
to 100000, while the constraints cannot be certified; ``reg_mono`` itself is
never written. Each stage keeps the parameters of its last epoch.

Fitted state ends in an underscore and is replaced by every fit; a refit
also drops the effects dictionary, the intercept, ``interaction_norm_`` and
the warm-start records of the previous fit. ``time_cost_`` is, after
``_fit``, the list of (step, seconds) pairs, longest first.

The effects interface (``extract_model_info``, ``predict_effect``,
``interpret``) serves the functional-ANOVA interpreter.
)";

// Worked patience: 10 features with 8 batches of 1000 rows give 50000 / 8000 = 6.25, cut to 6.
// With 20 such batches the quotient 2.5 becomes 2 and the floor lifts it to 5.
inline constexpr const char* kInit = R"(Store the 31 settings as given; ``device`` None becomes "mps", "cuda" or
"cpu", the first that torch reports available. Nothing is checked here.

loss_fn is the per-row loss (reduction "none"). The per-stage settings
max_epochs, learning_rates and early_stop_thres hold one entry each for the
main-effect stage, the interaction stage and fine-tuning; a patience "auto"
is max(5, min(100, trunc(5000 * features / (batches per epoch *
batch_size)))). n_jobs below 1 means every processor the process may use.)";

// Dividing by the row count makes the result depend on the scale of the weights: losses 1 and 3
// with weights 1 and 3 give (1 + 9) / 2 = 5, where the weight sum would give 2.5.
inline constexpr const char* kEvaluate =
    "The validation loss: the mean over the validation rows of loss_fn x row weight (divided by\n"
    "the row count, not the weight sum), as a float32 number.";

// Variances 2, 1, 1 give the shares 0.5, 0.25, 0.25 and the order 0, 2, 1. When all shares are 0,
// the tie rule alone decides and the order is simply the indices reversed.
inline constexpr const char* kRank =
    "(sorted_index, component_scales): each effect's share of the summed absolute variances (all\n"
    "0 when that sum is 0 or not a number) and the indices from the largest share down, equal\n"
    "shares larger index first.";

// An effect with mean 0.3 has its own bias lowered by 0.3 while the network's bias rises by 0.3,
// so the sum is kept up to float32 rounding.
inline constexpr const char* kCenter =
    "Move the given mean contribution of every effect from its subnetwork's output bias into the\n"
    "network's output bias (float32, in place, without gradients): predictions stay the same.";

// With a val_ratio of 0.2, 1000 rows leave 200 for validation, and 3 rows leave 1, since
// floor(0.6) is 0 and the minimum applies. The scale 1 keeps a constant column from being divided
// by zero.
inline constexpr const char* kPrepare = R"(The feature catalogue, per-column statistics (from every row), index
lists of the monotonic features and forced pairs, and the training and
validation loaders (a seeded split of max(floor(n * val_ratio), 1) rows,
stratified by y when asked).

Raises ValueError when feature_names or feature_types do not have one entry
per column, a type is neither "numerical" nor "categorical", a categorical
column holds a negative code, or a monotonic or forced feature name is not a
feature. A constant numerical column gets the scale 1. Forced pairs are kept
in ascending column order, each once.)";

inline constexpr const char* kBuildNet =
    "Build net_ (main-effect subnetworks only, float32) and main_effect_norm_, the population\n"
    "variance of each main effect over the training rows.";

// Seeding has to come before the data split and the network build, as both draw random numbers; a
// later seed would make them differ between runs.
inline constexpr const char* kInitFit = R"(Reset the fit's records, check the activation, validate the inputs,
decide the penalties, seed every generator with random_state, set torch's
thread count, prepare the data and build the network. Run it (with _fit)
through _guarded_fit to leave the caller's generators and thread count as
they were.)";

inline constexpr const char* kGuardedFit =
    "_init_fit then _fit inside PreservedRandomState: the seeded draws are the fit's own, and the\n"
    "random, numpy and torch generators and torch's thread count are restored afterwards, errors\n"
    "included. Returns the estimator.";

// The batch is 200 for 1000 rows and a batch_size of 300, but 0 for 4 rows, hence the error. An
// epoch that only equals the best loss counts towards the patience.
inline constexpr const char* kDistil = R"(Distil targets y of inputs x into subnetwork idx of subnet: Adam (lr 0.01)
over all of subnet's parameters on shuffled batches of min(batch_size,
rows // 5) rows, until the epochs since the last strict fall of the
training loss exceed early_stop_thres. The other subnetworks stay exactly
as they were. Fewer than 5 rows raise the loader's ZeroDivisionError.)";

// Centring comes last because the distilled curves and class biases may carry a nonzero mean,
// which then moves into the output bias beside the teacher's intercept.
inline constexpr const char* kWarmMain = R"(With warm_start: add the main-effect teacher's intercept to the output
bias, distil each numerical feature's teacher curve into its subnetwork
(mlp_sample_size uniform points of its range, standardised under
normalize), set each categorical feature's class biases to the teacher's
effect at codes 0 ... K-1, record the curves in
warm_init_main_effect_data_, then measure and centre the main effects.)";

// Grid sizes follow the member types: 20 x 20 = 400 points for two numerical members, 20 x 3 = 60
// for a numerical one with a three-class categorical one.
inline constexpr const char* kWarmInteraction = R"(With interaction blocks and warm_start: add the pairwise teacher's
intercept to the output bias, distil each pair's teacher surface into its
subnetwork (mlp_sample_size simulated rows; a categorical member drawn as
codes and one-hot encoded), record the surfaces on a grid (20 points per
numerical member, codes 0 ... K-1 per categorical one) in
warm_init_interaction_data_, then measure and centre the interactions.)";

// With 4 features and only feature 0 active, heredity leaves (0, 1), (0, 2) and (0, 3) of the 6
// possible pairs.
inline constexpr const char* kScreening = R"(The candidate pairs (i < j, touching an active main effect under
heredity), measured by measure_interactions with scores as starting
scores and the objective of the estimator kind ("log_loss" or "rmse"),
strongest first. No active main effect: [] without screening.)";

// With 4 features, interact_num 10 and 2 forced pairs, the limit is min(12, 6) = 6. A forced pair
// that also ranks high in the screening takes one place, so the next screened pair can move up.
inline constexpr const char* kAddInteraction = R"(Screen pairs on all prepared rows with the main effects' output as
starting score, then take the forced pairs and screened ones up to
min(interact_num + forced pairs, p(p - 1) / 2) (forced first, then by
strength, each pair once), and install them as interaction blocks.)";

inline constexpr const char* kStageMain =
    "Stage 1: train the main effects (interactions off), then measure and centre them.";
inline constexpr const char* kStageInteraction =
    "Stage 2: train the interactions with the main effects frozen, under the clarity penalty,\n"
    "then measure and centre them. Nothing happens without interaction blocks.";
inline constexpr const char* kStageTuning =
    "Stage 3: train every kept effect; the clarity penalty moves the interactions only. Then\n"
    "measure and centre all effects.";

// Losses 1.0, 0.505, 0.50, 0.52 for the top 0 to 3 effects and a threshold of 0.02 put the limit
// at 0.51, so one effect is kept. The count can be 0.
inline constexpr const char* kPruneMain =
    "Switch the main effects on in rank order, record the validation loss of the top 0 ... p, and\n"
    "keep the fewest whose loss is within loss_threshold (relative) of the lowest.";
inline constexpr const char* kPruneInteraction =
    "The same for the interactions (nothing without interaction blocks).";

// Sorting by duration loses the running order, so the list can't be read as the sequence of steps.
inline constexpr const char* kFit =
    "Run the eight training steps in order, turn time_cost_ into the (step, seconds) list,\n"
    "longest first, and mark the estimator fitted. Returns the estimator.";

// Batches of 1000 and 500 rows with penalties 0.2 and 0.8 give (200 + 400) / 1500 = 0.4, not the
// plain mean 0.5.
inline constexpr const char* kClarity =
    "The clarity penalty of the network on the rows of x (row-count-weighted over batches).";
inline constexpr const char* kMono =
    "The monotonicity penalty of the network on the rows of x (row-count-weighted over batches).";
// The answer covers the sampled points only. The fresh generator repeats the same points for the
// same random_state and n_samples, and draws nothing from the global generators.
inline constexpr const char* kCertify =
    "True when the monotonicity penalty on n_samples uniform points of the training range\n"
    "(a fresh generator seeded with random_state) is at most 0.";
inline constexpr const char* kRaw =
    "The raw output (rows, 1) as a tensor, without gradients, in batches of batch_size_inference\n"
    "rows. x must have n_features_in_ columns.";
// Centred contributions leave their means in the output bias, so the columns need that bias added
// before they sum to a prediction.
inline constexpr const char* kPredictMain =
    "Each main effect's contribution (rows, n_features_in_), float32 on the host.";
inline constexpr const char* kPredictInteraction =
    "Each interaction's contribution (rows, n_interactions_), float32 on the host.";
// Pairs are stored in ascending column order, so asking for (2, 1) does not match (1, 2) and
// yields zeros, which look the same as a flat effect.
inline constexpr const char* kPredictEffect =
    "The effect whose fidx (an index, or a list or tuple of one or two indices, as stored) is\n"
    "given, on the rows of X; zeros when no effect has that fidx.";
inline constexpr const char* kExtract =
    "Write quorvel_effects_ (every feature and interaction block under its name) and\n"
    "quorvel_intercept_ (the output bias).";
inline constexpr const char* kInterpret =
    "Fill the effects with the data set's feature names and return an InterpretFANOVA.";

}  // namespace quorvel::models::gaminet::base::docs
