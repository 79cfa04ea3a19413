"""The GAMI-Net training engine, driven through the test-only estimators of conftest."""

import copy
import os
import random

import dill
import numpy as np
import pytest
import torch

WIDTH_MESSAGE = "The number of features in predict is\n                     different from the number of features in fit"


def initialised(engine, X=None, y=None, **settings):
    if X is None:
        X, y = engine.data()
    model = engine.Regressor(**settings)
    model._init_fit(X, y)
    return model


def constant_loss(model, values):
    """Replace the validation loss by the given sequence (its last value repeats)."""
    seen = []

    def fake(main_effect=True, interaction=True):
        seen.append((main_effect, interaction))
        return np.float32(values[min(len(seen) - 1, len(values) - 1)])

    model._evaluate = fake
    return seen


# ---------------------------------------------------------------- fit initialisation


def test_activation_outside_the_list_is_refused_after_the_records_reset(engine):
    X, y = engine.data()
    model = engine.Regressor(activation_func="relu")
    with pytest.raises(ValueError) as caught:
        model._init_fit(X, y)
    assert str(caught.value) == (
        "The activation 'relu' is not supported. Supported activations are ['ReLU', 'Sigmoid', 'Tanh']."
    )
    assert model.err_train_main_effect_training_ == [] and set(model.time_cost_.values()) == {0}
    assert not hasattr(model, "net_")


@pytest.mark.parametrize(
    "settings, clarity, monotonicity",
    [
        (dict(reg_clarity=0.0), False, False),
        (dict(reg_clarity=-1.0), False, False),
        (dict(reg_clarity=0.1), True, False),
        (dict(mono_decreasing_list=["X1"], reg_mono=0.0), True, False),
        (dict(reg_mono=0.1), True, False),
        (dict(mono_increasing_list=["X0"], reg_mono=0.1), True, True),
    ],
)
def test_penalty_switches(engine, settings, clarity, monotonicity):
    model = initialised(engine, **settings)
    assert (model.clarity_, model.monotonicity_) == (clarity, monotonicity)


def test_init_fit_resets_the_records_and_drops_what_described_the_last_network(engine):
    X, y = engine.data(p=4)
    model = initialised(engine, X, y)
    assert model.n_main_effects_ == 4 and model.main_effect_list_ == [0, 1, 2, 3]
    assert model.n_interactions_ == 0 and model.interaction_list_ == [] and model.is_fitted_ is False
    assert list(model.time_cost_) == [
        "warm_start_main_effect", "fit_main_effect", "prune_main_effect", "get_interaction_list",
        "add_interaction", "warm_start_interaction", "fit_interaction", "prune_interaction", "fine_tune_all",
    ]
    model.quorvel_effects_, model.interaction_norm_, model.warm_init_interaction_data_ = {}, [1.0], {}
    model.reg_mono_ = 50.0
    model._init_fit(X, y)
    for name in ("quorvel_effects_", "interaction_norm_", "warm_init_interaction_data_"):
        assert not hasattr(model, name)
    assert model.reg_mono_ == model.reg_mono == 0.1


def test_device_is_resolved_once_at_construction(engine, monkeypatch):
    assert engine.Regressor(device=None).device == "cpu"
    assert engine.Regressor(device="cuda:1").device == "cuda:1"
    monkeypatch.setattr(torch.backends.mps, "is_available", lambda: True)
    assert engine.Regressor(device=None).device == "mps"


def test_n_jobs_below_one_means_every_available_processor(engine):
    initialised(engine, n_jobs=-1)
    assert torch.get_num_threads() == len(os.sched_getaffinity(0))


# ---------------------------------------------------------------- data preparation


@pytest.mark.parametrize("codes, classes", [([0, 2, 0, 2], 3), ([0, 2.5, 1, 0], 4), ([1, 3, 2, 3], 4)])
def test_categorical_levels_run_from_zero_to_the_largest_code(engine, codes, classes):
    X = np.column_stack([np.linspace(0, 1, 20), np.resize(codes, 20)])
    model = initialised(engine, X, X[:, 0], feature_types=["numerical", "categorical"], feature_names=["a", "b"])
    assert model.num_classes_list_ == [classes] and model.cfeature_index_list_ == [1]
    np.testing.assert_array_equal(model.dummy_values_["b"], np.arange(classes))
    np.testing.assert_allclose(model.mu_list_.numpy(), [np.mean(X[:, 0]), 0.0], rtol=1e-6)
    np.testing.assert_allclose(model.std_list_.numpy(), [np.std(X[:, 0]), 1.0], rtol=1e-6)


@pytest.mark.parametrize(
    "settings, fragment",
    [
        (dict(feature_types=["numerical", "categorical"]), "codes are 0, 1, 2"),
        (dict(feature_names=["a"]), "feature_names has 1 entries but X has 2 columns"),
        (dict(feature_types=["numerical"] * 3), "feature_types has 3 entries"),
        (dict(feature_types=["numerical", "ordinal"]), "must be 'numerical' or 'categorical'"),
        (dict(mono_increasing_list=["Z"]), "mono_increasing_list names 'Z', which is not a feature"),
        (dict(include_interaction_list=[("X0", "X1", "X0")]), "must be a pair of two feature names"),
    ],
)
def test_catalogue_errors_name_the_setting(engine, settings, fragment):
    X = np.column_stack([np.linspace(0, 1, 20), np.resize([-1, 0, 1], 20)])
    with pytest.raises(ValueError, match=fragment.replace("(", r"\(")):
        initialised(engine, X, X[:, 0], **settings)


@pytest.mark.parametrize("rows, validation", [(10, 2), (4, 1)])
def test_validation_rows_are_a_floored_share_but_at_least_one(engine, rows, validation):
    X, y = engine.data(n=rows)
    model = initialised(engine, X, y, batch_size=3)
    assert model.validation_generator_.dataset_len == validation
    assert model.training_generator_.dataset_len == rows - validation
    assert model.training_generator_.batch_size == 3 and model.training_generator_.shuffle
    assert model.validation_generator_.batch_size == 10000 and not model.validation_generator_.shuffle


def test_a_single_row_cannot_be_split(engine):
    X, y = engine.data(n=1)
    with pytest.raises(ValueError):
        initialised(engine, X, y)


def test_statistics_come_from_every_row_and_a_constant_column_keeps_unit_scale(engine):
    X = np.column_stack([[1.0, 2.0, 3.0, 4.0] * 5, np.full(20, 7.0)])
    model = initialised(engine, X, X[:, 0])
    np.testing.assert_allclose(model.mu_list_.numpy(), [2.5, 7.0])
    np.testing.assert_allclose(model.std_list_.numpy(), [np.sqrt(1.25), 1.0], rtol=1e-6)
    np.testing.assert_array_equal(model.min_value_.numpy(), [1.0, 7.0])
    assert np.isfinite(model.get_raw_output(X).numpy()).all()
    unscaled = initialised(engine, X, X[:, 0], normalize=False)
    np.testing.assert_array_equal(unscaled.mu_list_.numpy(), [0, 0])
    np.testing.assert_array_equal(unscaled.std_list_.numpy(), [1, 1])


def test_forced_pairs_are_kept_once_in_column_order(engine):
    X, y = engine.data(p=4)
    model = initialised(engine, X, y, include_interaction_list=[("X3", "X1"), ("X1", "X3"), ("X0", "X2"), ("X2", "X2")])
    assert model.include_interaction_list_index_ == [(1, 3), (0, 2), (2, 2)]
    assert model.mono_increasing_list_index_ == [] and model.mono_decreasing_list_index_ == []


# ---------------------------------------------------------------- inference, penalties, certificate


def test_batched_inference_equals_one_pass_and_keeps_row_order(engine):
    X, y = engine.data(n=120)
    model = initialised(engine, X, y)
    whole = model.get_raw_output(X).numpy()
    model.batch_size_inference = 7
    # float32 products of another batch size may round a few last places
    # otherwise; a row out of order would be off by its whole value
    np.testing.assert_allclose(model.get_raw_output(X).numpy(), whole, rtol=1e-5, atol=1e-7)
    np.testing.assert_allclose(model.predict_main_effect(X).sum(axis=1, keepdims=True)
                               + model.net_.output_bias.item(), whole, rtol=1e-5, atol=1e-6)
    as_tensor = torch.tensor(X, dtype=torch.float32)
    np.testing.assert_allclose(model.predict_main_effect(as_tensor), model.predict_main_effect(X), rtol=1e-6)
    assert model.predict_main_effect(X).dtype == np.float32


def test_inference_refuses_another_width_and_empty_input(engine):
    model = initialised(engine)
    X = np.zeros((5, 4))
    for operation in (model.get_raw_output, model.predict_main_effect, model.predict_interaction):
        with pytest.raises(ValueError) as caught:
            operation(X)
        assert str(caught.value) == WIDTH_MESSAGE
    with pytest.raises(ZeroDivisionError):
        model.get_raw_output(np.zeros((0, 3)))
    assert model.predict_interaction(np.zeros((0, 3))).shape == (0, 0)
    model.net_.train()
    assert model.predict_interaction(np.zeros((5, 3))).shape == (5, 0)
    assert model.net_.training


def test_validation_loss_is_the_weighted_sum_over_the_row_count(engine):
    model = initialised(engine)
    x = torch.zeros((2, 3))
    bias = model.net_.output_bias.item()
    switched_off = torch.zeros_like(model.net_.main_effect_switcher)
    model.net_.main_effect_switcher.data = switched_off
    targets = torch.tensor([bias + 1.0, bias + np.sqrt(3.0)], dtype=torch.float32)
    model.validation_generator_.tensors = (x, targets, torch.tensor([2.0, 0.0]))
    assert model._evaluate() == pytest.approx(1.0, rel=1e-5)
    model.validation_generator_.tensors = (x, torch.full((2,), bias), torch.ones(2))
    assert model._evaluate() == 0.0


def test_penalties_average_batches_by_rows(engine):
    X, y = engine.data(n=100)
    model = initialised(engine, X, y, mono_increasing_list=["X0"])
    model.net_.mono_decreasing_list = [0]  # both signs of the X0 slope are penalised now
    whole = model.get_mono_loss(X[:25])
    model.batch_size_inference = 10
    parts = [model.get_mono_loss(X[i:i + 10]) for i in (0, 10)] + [model.get_mono_loss(X[20:25])]
    assert whole > 0
    assert model.get_mono_loss(X[:25]) == pytest.approx((10 * parts[0] + 10 * parts[1] + 5 * parts[2]) / 25, rel=1e-5)
    assert model.get_clarity_loss(X) == 0.0
    assert model.certify_mono() is False and model.certify_mono() is False
    free = initialised(engine, X, y)
    assert free.get_mono_loss(X) == 0.0 and free.certify_mono() is True
    assert not free.net_.training


# ---------------------------------------------------------------- ranking and centring


@pytest.mark.parametrize(
    "norms, scales, order",
    [
        ([4, 1, 0, 3], [0.5, 0.125, 0, 0.375], [0, 3, 1, 2]),
        ([1, 2, 1], [0.25, 0.5, 0.25], [1, 2, 0]),
        ([0, 0, 0], [0, 0, 0], [2, 1, 0]),
        ([1, np.nan, 2], [0, 0, 0], [2, 1, 0]),
    ],
)
def test_main_effect_ranking(engine, norms, scales, order):
    model = engine.Regressor()
    model.main_effect_norm_, model.n_interactions_ = np.array(norms, dtype=float), 0
    sorted_index, component_scales = model._get_main_effect_rank()
    np.testing.assert_allclose(component_scales, scales)
    assert list(sorted_index) == order
    assert list(model._get_all_active_rank()[0]) == order
    assert model._get_interaction_rank() == ([], [])


def test_ranking_over_all_effects_puts_interactions_after_main_effects(engine):
    model = engine.Regressor()
    model.main_effect_norm_, model.interaction_norm_, model.n_interactions_ = np.array([2.0, 2.0]), np.array([4.0]), 1
    sorted_index, scales = model._get_all_active_rank()
    np.testing.assert_allclose(scales, [0.25, 0.25, 0.5])
    assert list(sorted_index) == [2, 1, 0]


def test_centring_moves_means_into_the_output_bias(engine):
    X = np.column_stack([np.linspace(-1, 1, 60), np.resize([0, 1, 2], 60), np.linspace(2, 3, 60) ** 2])
    model = initialised(engine, X, X[:, 0], feature_types=["numerical", "categorical", "numerical"])
    with torch.no_grad():
        model.net_.main_effect_blocks.csubnets.class_bias[0].copy_(torch.tensor([[1.0], [2.0], [4.0]]))
        model.net_.main_effect_weights[2] = 0.5
    x = model.training_generator_.tensors[0]
    before, effects = model.get_raw_output(x).numpy(), model.predict_main_effect(x)
    means = effects.mean(axis=0)
    model._center_main_effects(means)
    after = model.predict_main_effect(x).mean(axis=0)
    np.testing.assert_allclose(model.get_raw_output(x).numpy(), before, atol=1e-5)
    np.testing.assert_allclose(after[:2], 0, atol=1e-5)
    np.testing.assert_allclose(after[2], means[2] / 2, rtol=1e-4)
    with pytest.raises(IndexError):
        model._center_main_effects(means[:2])


def test_interaction_centring_includes_switched_off_pairs(engine):
    X, y = engine.data(p=3)
    model = initialised(engine, X, y)
    model.interaction_list_, model.n_interactions_ = [(0, 1), (1, 2)], 2
    model.net_.init_interaction_blocks(model.interaction_list_)
    with torch.no_grad():
        model.net_.interaction_blocks.subnets.all_biases[-1].fill_(0.3)
        model.net_.interaction_switcher[1] = 0.0
    x = model.training_generator_.tensors[0]
    before = model.get_raw_output(x).numpy()
    means = model.predict_interaction(x).mean(axis=0)
    model._center_interactions(means)
    np.testing.assert_allclose(model.get_raw_output(x).numpy(), before, atol=1e-5)
    np.testing.assert_allclose(model.predict_interaction(x).mean(axis=0), 0, atol=1e-5)
    assert model.net_.interaction_blocks.subnets.all_biases[-1][1].item() == pytest.approx(0.3)


# ---------------------------------------------------------------- pruning


@pytest.mark.parametrize(
    "losses, threshold, kept",
    [
        ([1.0, 0.5, 0.402, 0.4, 0.41], 0.01, 2),
        ([1.0, 0.5, 0.402, 0.4, 0.41], 0.0, 3),
        ([0.5, 0.5, 0.5, 0.5, 0.5], 0.01, 0),
        ([0.2, 0.0, 0.0, 0.1, 0.3], 0.5, 1),
        ([0.3, 0.31, 0.2, np.nan, 0.2], -1.0, 2),
    ],
)
def test_main_effect_pruning_keeps_the_fewest_within_the_tolerance(engine, losses, threshold, kept):
    X, y = engine.data(p=4)
    model = initialised(engine, X, y, loss_threshold=threshold)
    model.main_effect_norm_ = np.array([1.0, 4.0, 2.0, 3.0])  # rank 1, 3, 2, 0
    seen = constant_loss(model, losses)
    model._prune_main_effect()
    assert seen == [(True, False)] * 5
    assert list(model.active_main_effect_index_) == [1, 3, 2, 0][:kept]
    np.testing.assert_array_equal(model.main_effect_val_loss_, np.float32(losses))
    mask = model.net_.main_effect_switcher
    assert not mask.requires_grad and mask.dtype == torch.float32
    assert sorted(np.flatnonzero(mask.detach().numpy())) == sorted([1, 3, 2, 0][:kept])


@pytest.mark.parametrize("threshold, kept", [(0.0, 2), (0.1, 1), (0.01, 2)])
def test_interaction_pruning(engine, threshold, kept):
    X, y = engine.data(p=3)
    model = initialised(engine, X, y, loss_threshold=threshold)
    model.interaction_list_, model.n_interactions_ = [(0, 1), (0, 2), (1, 2)], 3
    model.net_.init_interaction_blocks(model.interaction_list_)
    switcher = model.net_.interaction_switcher
    model.interaction_norm_ = np.array([1.0, 3.0, 2.0])
    seen = constant_loss(model, [0.50, 0.40, 0.38, 0.39])
    model._prune_interaction()
    assert seen == [(True, True)] * 4 and model.net_.interaction_switcher is switcher
    assert list(model.active_interaction_index_) == [1, 2][:kept]
    assert switcher.detach().numpy().ravel().tolist() == [0.0, 1.0, 1.0 if kept == 2 else 0.0]


def test_pruning_without_interactions_changes_nothing(engine):
    model = initialised(engine)
    model._prune_interaction()
    assert model.interaction_val_loss_ == [] and model.time_cost_["prune_interaction"] == 0


# ---------------------------------------------------------------- screening and blocks


def screened_model(engine, active, p=5, **settings):
    X, y = engine.data(p=p)
    model = initialised(engine, X, y, **settings)
    model.active_main_effect_index_ = np.array(active, dtype=int)
    return model


def test_heredity_limits_candidates_to_pairs_touching_an_active_effect(engine, screener):
    model = screened_model(engine, [2], interact_num=2)
    screener.strengths = {(2, 4): 3.0, (0, 2): 2.0, (1, 2): 2.0}
    model._add_interaction()
    call = screener.calls[0]
    assert call["interactions"] == [(0, 2), (1, 2), (2, 3), (2, 4)]
    assert call["objective"] == "rmse" and call["feature_types"] == ["continuous"] * 5
    assert call["X"].shape == (200, 5) and call["X"].dtype == np.float32 and call["y"].dtype == np.float64
    assert call["init_score"].shape == (200, 1)
    assert model.interaction_list_ == [(2, 4), (0, 2)] and model.n_interactions_ == 2
    assert model.net_.n_interactions == 2 and len(model.interaction_norm_) == 2


@pytest.mark.parametrize(
    "forced, interact_num, strengths, expected",
    [
        # the cap is p(p - 1) / 2: ten pairs of five features
        ([], 20, {}, 10),
        # a forced pair among the screened ones is taken once and the next screened pair tops up
        ([("X1", "X3")], 2, {(1, 3): 5.0, (0, 1): 4.0, (0, 2): 3.0}, [(1, 3), (0, 1), (0, 2)]),
        # a forced pair given reversed is the screened pair
        ([("X3", "X1")], 1, {(1, 3): 5.0, (0, 1): 4.0}, [(1, 3), (0, 1)]),
        # a repeated forced pair: one fewer screened pair, the top-up adds it back
        ([("X0", "X4"), ("X0", "X4")], 2, {(0, 1): 4.0, (0, 2): 3.0, (0, 3): 2.0}, [(0, 4), (0, 1), (0, 2)]),
        # no screened pair wanted and a repeated forced one: k would be -1
        ([("X0", "X4"), ("X0", "X4")], 0, {(0, 1): 4.0}, [(0, 4)]),
    ],
)
def test_interaction_list_takes_forced_pairs_then_screened_ones_up_to_the_cap(
    engine, screener, forced, interact_num, strengths, expected
):
    model = screened_model(engine, [0, 1, 2, 3, 4], include_interaction_list=forced, interact_num=interact_num)
    screener.strengths = strengths
    model._add_interaction()
    if isinstance(expected, int):
        assert len(model.interaction_list_) == expected == len(set(model.interaction_list_))
    else:
        assert model.interaction_list_ == expected


def test_no_active_main_effect_skips_screening(engine, screener):
    model = screened_model(engine, [], include_interaction_list=[("X1", "X0")])
    model._add_interaction()
    assert screener.calls == [] and model.time_cost_["get_interaction_list"] == 0
    assert model.interaction_list_ == [(0, 1)]
    empty = screened_model(engine, [], interact_num=0)
    empty._add_interaction()
    assert empty.interaction_list_ == [] and not empty.net_.interaction_status
    assert not hasattr(empty, "interaction_norm_")


def test_classifier_screens_with_log_loss_and_categorical_types(engine, screener):
    X, y = engine.data(p=3)
    X[:, 2] = np.resize([0, 1], len(X))
    model = engine.Classifier(feature_types=["numerical", "numerical", "categorical"], heredity=False)
    model._init_fit(X, (y > 0).astype(int), stratified=True)
    model._add_interaction()
    call = screener.calls[0]
    assert call["objective"] == "log_loss" and call["feature_types"] == ["continuous", "continuous", "nominal"]
    assert call["interactions"] == [(0, 1), (0, 2), (1, 2)]
    assert set(np.unique(call["y"])) == {0.0, 1.0}


# ---------------------------------------------------------------- the training stages


@pytest.mark.parametrize(
    "stage, patience, settings, epochs_run",
    [
        # the first epoch improves, the fifth is the fourth flat one in a row
        ("_fit_main_effect", 3, dict(batch_size=64), 5),
        # 800 training rows in 8 batches: 5000 * 2 / (8 * 100) = 12.5 -> 12
        ("_fit_main_effect", "auto", dict(batch_size=100), 14),
        # one batch of 800, but the formula takes the setting: 5000 * 2 / 1000 = 10
        ("_fine_tune_all", "auto", dict(batch_size=1000), 12),
        # the batch cap enters the formula: 5000 * 2 / (4 * 100) = 25
        ("_fit_main_effect", "auto", dict(batch_size=100, max_iter_per_epoch=4), 27),
    ],
)
def test_stages_stop_once_the_flat_epochs_exceed_the_patience(engine, stage, patience, settings, epochs_run):
    X, y = engine.data(n=1000, p=2)
    index = {"_fit_main_effect": 0, "_fine_tune_all": 2}[stage]
    thresholds, epochs = ["auto"] * 3, [0, 0, 0]
    thresholds[index], epochs[index] = patience, 60
    model = initialised(engine, X, y, early_stop_thres=tuple(thresholds), max_epochs=tuple(epochs), **settings)
    constant_loss(model, [1.0])
    getattr(model, stage)()
    train, val = {0: ("err_train_main_effect_training_", "err_val_main_effect_training_"),
                  2: ("err_train_tuning_", "err_val_tuning_")}[index]
    assert len(getattr(model, val)) == len(getattr(model, train)) == epochs_run


def test_a_stage_with_no_epochs_returns_at_once(engine, capsys):
    model = initialised(engine, max_epochs=(0, 0, 0), verbose=True)
    norms, bias = model.main_effect_norm_.copy(), model.net_.output_bias.item()
    model._fit_main_effect()
    model._fine_tune_all()
    model._fit_interaction()
    assert capsys.readouterr().out == ""
    assert model.err_train_main_effect_training_ == [] and model.err_val_tuning_ == []
    np.testing.assert_array_equal(model.main_effect_norm_, norms)
    assert model.net_.output_bias.item() == bias and set(model.time_cost_.values()) == {0}


def test_a_failing_certificate_raises_the_running_strength_only(engine, capsys):
    model = initialised(engine, mono_increasing_list=["X0"], early_stop_thres=(1, 1, 1), max_epochs=(5, 0, 0),
                        verbose=True)
    constant_loss(model, [1.0])
    model.certify_mono = lambda n_samples=10000: False
    model._fit_main_effect()
    assert model.reg_mono_ == pytest.approx(0.1 * 1.2 ** 3) and model.reg_mono == 0.1
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == "#### QvGAMINet Training Stage 1: Main Effect Training ####"
    assert lines[1].startswith("Epoch 0: Train loss ") and ", Monotonicity loss " in lines[1]
    assert lines.count("Main effect training is terminated as validation loss stops decreasing.") == 3
    assert lines[-1] == "Main effect training is terminated as max_epoch is reached."
    model.reg_mono_ = 90000.0
    model._fit_main_effect()
    assert model.reg_mono_ == 100000.0


def test_monotonicity_draws_differ_between_epochs_for_seed_zero(engine, monkeypatch):
    model = initialised(engine, mono_increasing_list=["X0"], max_epochs=(2, 0, 0), early_stop_thres=(50, 50, 50))
    constant_loss(model, [1.0])
    drawn = []
    real = np.random.default_rng

    def recording(seed=None):
        generator = real(seed)
        drawn.append(generator.bit_generator.state["state"]["state"])
        return generator

    monkeypatch.setattr(np.random, "default_rng", recording)
    model._fit_main_effect()
    assert len(drawn) == 2 * len(model.training_generator_) and len(set(drawn)) == len(drawn)


def main_parameters(net):
    tensors = list(net.main_effect_blocks.parameters()) + [net.main_effect_weights]
    return [t.detach().clone() for t in tensors]


def with_pairs(engine, pairs=((0, 1), (1, 2)), **settings):
    X, y = engine.data(p=3)
    model = initialised(engine, X, y, **settings)
    model._fit_main_effect()
    model.interaction_list_, model.n_interactions_ = list(pairs), len(pairs)
    model.net_.init_interaction_blocks(model.interaction_list_)
    return model


def test_interaction_training_leaves_the_main_effects_as_they_were(engine):
    model = with_pairs(engine)
    before = main_parameters(model.net_)
    x = model.training_generator_.tensors[0]
    model._fit_interaction()
    for old, new in zip(before, main_parameters(model.net_)):
        torch.testing.assert_close(old, new, rtol=0, atol=0)
    assert len(model.err_val_interaction_training_) == 2
    np.testing.assert_allclose(model.interaction_norm_, model.predict_interaction(x).var(axis=0), rtol=1e-4)


def test_fine_tuning_moves_main_effects_as_without_the_clarity_term(engine):
    model = with_pairs(engine, max_epochs=(2, 0, 1), reg_clarity=5.0, max_iter_per_epoch=1)
    twin = copy.deepcopy(model)
    twin.reg_clarity, twin.clarity_ = 0.0, False
    runs = []
    for m in (model, twin):
        torch.manual_seed(3)
        m._fine_tune_all()
        runs.append((main_parameters(m.net_), [p.detach().clone() for p in m.net_.interaction_blocks.parameters()]))
    for a, b in zip(runs[0][0], runs[1][0]):
        torch.testing.assert_close(a, b, rtol=0, atol=0)
    assert any(not torch.equal(a, b) for a, b in zip(runs[0][1], runs[1][1]))


# ---------------------------------------------------------------- warm starts


def test_distillation_moves_only_its_own_subnetwork(engine, monkeypatch):
    import quorvel.models.utils as utils

    model = initialised(engine, engine.data(p=3)[0], engine.data(p=3)[1])
    layer = model.net_.main_effect_blocks.nsubnets
    before = [w.detach().clone() for w in layer.all_weights]
    batch_sizes = []

    class Recording(utils.FastTensorDataLoader):
        def __init__(self, *tensors, batch_size=32, shuffle=False):
            batch_sizes.append(batch_size)
            super().__init__(*tensors, batch_size=batch_size, shuffle=shuffle)

    monkeypatch.setattr(utils, "FastTensorDataLoader", Recording)
    for rows in (1000, 999):
        x = np.linspace(-1, 1, rows).reshape(-1, 1)
        model._fit_individual_subnet(x, 3 * x.ravel(), layer, 1, torch.nn.MSELoss(reduction="none"), max_epochs=2)
    assert batch_sizes == [200, 199]
    for old, new in zip(before, layer.all_weights):
        torch.testing.assert_close(old[[0, 2]], new.detach()[[0, 2]], rtol=0, atol=0)
        assert not torch.equal(old[1], new.detach()[1])
    with pytest.raises(ZeroDivisionError):
        model._fit_individual_subnet(np.zeros((4, 1)), np.zeros(4), layer, 0, torch.nn.MSELoss(reduction="none"))


def test_main_effect_warm_start(engine, capsys):
    X = np.column_stack([np.linspace(-1, 1, 100), np.resize([1, 2, 3], 100)])
    model = initialised(engine, X, X[:, 0], feature_types=["numerical", "categorical"], warm_start=True,
                        verbose=True, mlp_sample_size=100)
    model.main_intercept = 0.75
    model._build_teacher_main_effect = lambda: ([lambda x: np.sin(x[:, 0]), lambda x: 10.0 * x[:, 1]], 0.75)
    model._warm_start_main_effect()
    assert capsys.readouterr().out == "###############Run Warm Initialization for Main Effect###############\n"
    categorical = model.warm_init_main_effect_data_[1]
    np.testing.assert_array_equal(categorical["x"], [0, 1, 2, 3])
    np.testing.assert_array_equal(categorical["gam"], [0, 10, 20, 30])
    class_bias = model.net_.main_effect_blocks.csubnets.class_bias[0].detach().numpy().ravel()
    np.testing.assert_array_equal(class_bias, [0, 10, 20, 30])
    curve = model.warm_init_main_effect_data_[0]
    assert curve["x"][0] == -1 and curve["x"][-1] == 1 and len(curve["gaminet"]) == 100
    x = model.training_generator_.tensors[0]
    np.testing.assert_allclose(model.predict_main_effect(x).mean(axis=0), 0, atol=1e-4)
    np.testing.assert_allclose(model.main_effect_norm_, model.predict_main_effect(x).var(axis=0), rtol=1e-4)
    assert model.time_cost_["warm_start_main_effect"] >= 0


def test_interaction_warm_start_records_each_pair_on_its_grid(engine):
    X = np.column_stack([np.linspace(-1, 1, 100), np.linspace(0, 2, 100), np.resize([1, 2, 3], 100)])
    model = initialised(engine, X, X[:, 0], feature_types=["numerical", "numerical", "categorical"], warm_start=True)
    model.interaction_list_, model.n_interactions_ = [(0, 1), (2, 0)], 2
    model.net_.init_interaction_blocks(model.interaction_list_)
    bias = model.net_.output_bias.item()
    model._warm_start_interaction()
    numerical, mixed = model.warm_init_interaction_data_[0], model.warm_init_interaction_data_[1]
    assert numerical["x"].shape == (400, 2) and numerical["gaminet"].shape == (400,)
    np.testing.assert_allclose(numerical["x"][[0, 19, 20, 399]], [[-1, 0], [1, 0], [-1, 2 / 19], [1, 2]])
    assert mixed["x"].shape == (80, 2)
    np.testing.assert_array_equal(mixed["x"][:4, 0], [0, 1, 2, 3])
    x = model.training_generator_.tensors[0]
    np.testing.assert_allclose(model.predict_interaction(x).mean(axis=0), 0, atol=1e-4)
    assert model.net_.output_bias.item() != bias


def test_warm_starts_do_nothing_when_switched_off(engine):
    model = initialised(engine)
    before = model.net_.output_bias.item()
    model._warm_start_main_effect()
    model._warm_start_interaction()
    assert not hasattr(model, "warm_init_main_effect_data_") and model.net_.output_bias.item() == before


# ---------------------------------------------------------------- driver and effects


@pytest.fixture
def fitted(engine, screener):
    X, y = engine.data(p=3)
    screener.strengths = {(1, 2): 1.0}
    model = engine.Regressor(warm_start=True, n_jobs=2, heredity=False)
    return model.fit(X, y), X, y


def test_a_fit_runs_every_step_and_sorts_the_step_times(fitted):
    model, X, _ = fitted
    assert model.is_fitted_ is True
    assert [key for key, _ in model.time_cost_] and len(model.time_cost_) == 9
    seconds = [value for _, value in model.time_cost_]
    assert seconds == sorted(seconds, reverse=True)
    assert len(model.err_val_tuning_) == 2 and model.n_interactions_ >= 1
    with pytest.raises(TypeError):
        model._fit()


def test_effects_add_up_to_the_raw_output(fitted):
    model, X, _ = fitted
    model.extract_model_info(["a", "b", "c"])
    effects = model.quorvel_effects_
    assert list(effects["main_effect"]) == ["a", "b", "c"]
    assert effects["main_effect"]["b"] == {"fidx": (1,)}
    total = np.full(len(X), model.quorvel_intercept_[0], dtype=np.float64)
    for group in ("main_effect", "interaction"):
        for item in effects[group].values():
            total += model.predict_effect(fidx=item["fidx"], X=X)
    np.testing.assert_allclose(total, model.get_raw_output(X).numpy().ravel(), rtol=1e-5, atol=1e-5)
    for form in (1, [1], (1,)):
        np.testing.assert_array_equal(model.predict_effect(form, X), model.predict_main_effect(X)[:, 1])
    first = model.interaction_list_[0]
    assert effects["interaction"]["abc"[first[0]] + " & " + "abc"[first[1]]]["interaction_idx"] == 0
    np.testing.assert_array_equal(model.predict_effect(first[::-1], X), np.zeros(len(X)))


def test_a_fit_leaves_the_callers_generators_and_threads_alone(engine, screener):
    X, y = engine.data(p=3)
    torch.set_num_threads(1)
    random.seed(5)
    np.random.seed(5)
    torch.manual_seed(5)
    states = (random.getstate(), np.random.get_state()[1].copy(), torch.get_rng_state())
    engine.Regressor(warm_start=True, n_jobs=2).fit(X, y)
    assert random.getstate() == states[0]
    np.testing.assert_array_equal(np.random.get_state()[1], states[1])
    assert torch.equal(torch.get_rng_state(), states[2]) and torch.get_num_threads() == 1


def test_stages_after_a_warm_start_run_on_n_jobs_threads(engine, screener, monkeypatch):
    X, y = engine.data(p=3)
    model = engine.Regressor(warm_start=True, n_jobs=2)
    seen = []
    monkeypatch.setattr(type(model), "_fine_tune_all", lambda self: seen.append(torch.get_num_threads()))
    model.fit(X, y)
    assert seen == [2]


def test_refits_repeat_and_a_dill_copy_predicts_the_same(fitted, engine, screener):
    model, X, y = fitted
    first = model.get_raw_output(X).numpy()
    model.extract_model_info(["a", "b", "c"])
    copy_ = dill.loads(dill.dumps(model))
    np.testing.assert_array_equal(copy_.get_raw_output(X).numpy(), first)
    model.fit(X, y)
    assert not hasattr(model, "quorvel_effects_")
    np.testing.assert_array_equal(model.get_raw_output(X).numpy(), first)


def test_classifier_fit_end_to_end(engine, screener):
    X, y = engine.data(p=3)
    model = engine.Classifier(warm_start=True).fit(X, (y > 0).astype(int))
    assert list(model.classes_) == [0, 1] and model.is_fitted_
    assert model.training_generator_.tensors[1].dtype == torch.float32
    assert np.isfinite(model.get_raw_output(X).numpy()).all()


def test_interpret_hands_the_named_effects_to_the_interpreter(fitted, monkeypatch):
    import quorvel.testsuite.interpret.fanova.base as fanova

    model, _, _ = fitted
    made = []
    monkeypatch.setattr(fanova, "InterpretFANOVA", lambda **kw: made.append(kw) or "interpreter")

    class DataSet:
        feature_names = ["u", "v", "w"]

    dataset = DataSet()
    assert model.interpret(dataset) == "interpreter"
    assert made == [dict(model=model, dataset=dataset)]
    assert list(model.quorvel_effects_["main_effect"]) == ["u", "v", "w"]


def test_the_screener_finds_a_planted_pair(engine):
    rng = np.random.RandomState(1)
    X = rng.uniform(-1, 1, size=(400, 4))
    y = X[:, 0] + 0.5 * X[:, 1] + 3.0 * X[:, 2] * X[:, 3]
    model = engine.Regressor(heredity=False, interact_num=1).fit(X, y)
    assert model.interaction_list_ == [(2, 3)] and model.n_interactions_ == 1
