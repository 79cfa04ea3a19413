"""The network families train the same inside a caller's torch.no_grad block:
their training steps record their own gradients."""
import numpy as np
import pytest
import torch

from quorvel.models import QvGAMINetRegressor, QvNeuralTreeRegressor, QvReLUDNNRegressor


def tiny_gaminet():
    return QvGAMINetRegressor(subnet_size_main_effect=(4,), subnet_size_interaction=(4, 4), max_epochs=(2, 2, 2),
                              batch_size=64, mlp_sample_size=50, mono_sample_size=20, warm_start=False, n_jobs=1,
                              device="cpu", random_state=0)


def tiny_neural_tree():
    return QvNeuralTreeRegressor(n_estimators=3, min_samples_leaf=20, device="cpu", nn_max_epochs=2,
                                 nn_batch_size=200)


def tiny_relu_network():
    return QvReLUDNNRegressor(hidden_layer_sizes=(5, 3), max_epochs=4, batch_size=16, random_state=3)


@pytest.mark.parametrize("make", [tiny_gaminet, tiny_neural_tree, tiny_relu_network],
                         ids=["gaminet", "neural tree", "relu network"])
def test_a_fit_under_no_grad_trains_as_outside(make):
    rng = np.random.default_rng(0)
    X = rng.uniform(-1, 1, size=(150, 3))
    y = X[:, 0] + np.sin(2 * X[:, 1]) + 0.05 * rng.normal(size=150)
    outside = make().fit(X, y).predict(X[:10])
    with torch.no_grad():
        inside = make().fit(X, y).predict(X[:10])
    np.testing.assert_array_equal(inside, outside)
