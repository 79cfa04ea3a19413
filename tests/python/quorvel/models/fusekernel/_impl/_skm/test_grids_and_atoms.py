"""Starting frequency grids, starting densities and Gauss-Hermite atoms."""
import math

import numpy as np
import pytest
import torch

from quorvel.models.fusekernel._impl._skm import features, measure, mixture

RANGE = (0.005, 1.0)


def inv_softplus(v):
    return math.log(math.expm1(v))


@pytest.mark.parametrize(
    "H, bands",
    [
        (2, [(0.00384615, 0.0919239), (0.0543928, 1.3)]),
        (3, [(0.00384615, 0.0380122), (0.0224924, 0.222297), (0.131537, 1.3)]),
    ],
)
def test_several_banks_cover_widened_log_bands(H, bands):
    banks = mixture.init_banks(40, 50, H, RANGE, 3, "cpu", torch.float64)
    assert len(banks) == H
    for bank, (lo, hi) in zip(banks, bands):
        assert bank.shape == (40, 50) and bank.dtype == torch.float64
        # 2000 log-uniform draws come within 2% of both band ends.
        assert lo * 0.99999 <= bank.min().item() < lo * 1.02
        assert hi * 0.98 < bank.max().item() < hi
    assert (banks[-1] > 1.0).any()


def test_one_bank_is_the_torch_grid_in_single_precision():
    [bank] = mixture.init_banks(6, 9, 1, RANGE, 11, "cpu", torch.float64)
    assert torch.equal(bank, features.init_omega(6, 9, RANGE, 11, "cpu", torch.float64))
    assert torch.equal(bank, bank.float().double())
    assert RANGE[0] <= bank.min().item() and bank.max().item() < RANGE[1]
    two = mixture.init_banks(6, 9, 2, RANGE, 11, "cpu", torch.float64)
    assert not torch.equal(two[0], bank)


def test_draws_are_private_and_follow_the_seed():
    torch_state, np_state = torch.get_rng_state(), np.random.get_state()
    a = mixture.init_banks(3, 4, 2, RANGE, 5, "cpu", torch.float64)
    b = mixture.init_banks(3, 4, 2, RANGE, 5, "cpu", torch.float64)
    c = mixture.init_banks(3, 4, 2, RANGE, 6, "cpu", torch.float64)
    one = features.init_omega(3, 4, RANGE, 5, "cpu", torch.float32)
    dens = mixture.init_density(3, 2, 2, RANGE, 5)
    assert all(torch.equal(x, y) for x, y in zip(a, b))
    assert not torch.equal(a[0], c[0])
    assert one.dtype == torch.float32
    assert torch.equal(torch.get_rng_state(), torch_state)
    assert np.array_equal(np.random.get_state()[1], np_state[1])
    assert mixture.init_density(3, 2, 2, RANGE, 5)[0][1].tolist() == dens[0][1].tolist()


def test_density_worked_example_and_floor():
    mus, log_gammas = mixture.init_density(4, 1, 2, RANGE, 0)
    assert log_gammas[0].dtype == np.float64 and log_gammas[0].shape == (4, 2)
    np.testing.assert_allclose(log_gammas[0], [[-1.24319, -0.992706]] * 4, atol=1e-5)
    cent = np.array([0.018803, 0.265915])
    z = np.random.default_rng(0).standard_normal((4, 2))
    np.testing.assert_allclose(mus[0], np.abs(cent * (1 + 0.05 * z)), rtol=1e-4)
    assert len({tuple(r) for r in mus[0]}) == 4
    _, narrow = mixture.init_density(2, 1, 2, (0.0001, 0.0002), 0)
    np.testing.assert_allclose(narrow[0], inv_softplus(0.001))
    assert narrow[0][0, 0] == pytest.approx(-6.90726, abs=1e-5)


@pytest.mark.parametrize("bad, error", [((0.1,), ValueError), ((0.1, 0.2, 0.3), ValueError), ((0, 1.0), ZeroDivisionError)])
def test_malformed_ranges_fail_as_unpacking_and_division_do(bad, error):
    with pytest.raises(error):
        mixture.init_banks(2, 2, 2, bad, 0, "cpu", torch.float64)


GH = np.polynomial.hermite.hermgauss(5)


def rule(G):
    x, w = np.polynomial.hermite.hermgauss(G)
    return torch.tensor(x), torch.tensor(w / np.sqrt(np.pi))


@pytest.mark.parametrize(
    "mu, log_gamma, logits, G",
    [
        ([[0.3]], [[0.0]], [[5.0]], 4),  # one component
        ([[0.3, -0.3]], [[0.2, 0.2]], [[0.0, 0.0]], 1),  # one node: atoms at |mu|
        ([[0.0, 1.0]], [[-40.0, 1.0]], [[60.0, -60.0]], 5),  # odd G at mean 0, saturated weights
        ([[[0.5, 2.0], [1.0, 0.1]]], [[[0.1, 0.4], [0.0, -1.0]]], [[[1.0, 0.0], [0.0, 2.0]]], 3),  # leading axes
    ],
)
def test_atoms_against_the_formula(mu, log_gamma, logits, G):
    mu, log_gamma, logits = (torch.tensor(v, dtype=torch.float64) for v in (mu, log_gamma, logits))
    nodes, wts = rule(G)
    omega, amp = measure.density_to_atoms(mu, log_gamma, logits, nodes, wts)
    Q = mu.shape[-1]
    assert omega.shape == amp.shape == mu.shape[:-1] + (Q * G,)
    gamma = torch.nn.functional.softplus(log_gamma) + 1e-4
    pi = torch.softmax(logits, -1)
    for q in range(Q):
        for g in range(G):
            at = q * G + g
            torch.testing.assert_close(omega[..., at], (mu[..., q] + math.sqrt(2) * gamma[..., q] * nodes[g]).abs())
            torch.testing.assert_close(amp[..., at] ** 2, pi[..., q] * wts[g])
    torch.testing.assert_close((amp**2).sum(-1), torch.ones(mu.shape[:-1], dtype=torch.float64))


def test_atoms_pass_gradients_and_fold_negative_means():
    mu = torch.tensor([-0.7, 0.7], dtype=torch.float64, requires_grad=True)
    lg = torch.zeros(2, dtype=torch.float64, requires_grad=True)
    pl = torch.tensor([0.3, -0.2], dtype=torch.float64, requires_grad=True)
    nodes, wts = rule(4)
    omega, amp = measure.density_to_atoms(mu, lg, pl, nodes, wts)
    assert omega.shape == (8,)
    torch.testing.assert_close(omega[:4].sort().values, omega[4:].sort().values)
    (omega.sum() + (amp * torch.arange(8.0, dtype=torch.float64)).sum()).backward()
    assert all(t.grad is not None and t.grad.abs().sum() > 0 for t in (mu, lg, pl))
