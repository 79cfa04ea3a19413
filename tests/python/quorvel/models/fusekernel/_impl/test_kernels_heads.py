import math

import pytest
import torch

from quorvel.models.fusekernel._impl.heads import krr_solve, nw_smooth, nw_weights
from quorvel.models.fusekernel._impl.kernels import median_log_beta, mix, mix_n, rbf, sqd

LN_1E6 = 13.815510557964274


def t(values, dtype=torch.float64):
    return torch.tensor(values, dtype=dtype)


# ---------------------------------------------------------------- kernel algebra

def test_sqd_against_differences():
    g = torch.Generator().manual_seed(0)
    A, B = torch.randn(7, 3, generator=g), torch.randn(5, 3, generator=g)
    D = sqd(A, B)
    assert D.dtype == torch.float32 and D.shape == (7, 5)
    assert torch.allclose(D, ((A[:, None] - B[None]) ** 2).sum(-1), atol=1e-5)
    S = sqd(A * 1e3, A * 1e3)
    assert (S >= 0).all() and torch.allclose(S, S.T, rtol=1e-5)
    assert sqd(A[:1], A[:1]).shape == (1, 1)


def three_rows_block(a, b, c):
    return t([[0, a, b], [a, 0, c], [b, c, 0]])


@pytest.mark.parametrize("D, expected", [
    (torch.zeros(4, 4), LN_1E6),
    (t([[0.0, 9.0], [9.0, 0.0]]), LN_1E6),         # lower median of 0, 0, 9, 9 is 0
    (three_rows_block(0.5, 2.0, 3.0), -math.log(0.5)),
    (three_rows_block(1e-8, 2.0, 3.0), LN_1E6),
])
def test_median_log_beta(D, expected):
    got = median_log_beta(D)
    assert type(got) is float and got == pytest.approx(expected, rel=1e-12)


def test_median_log_beta_nan():
    assert math.isnan(median_log_beta(t([[0.0, float("nan")], [1.0, 0.0]])))


def test_rbf_and_gradient():
    D = t([[0.0, 1.0], [2.0, 0.5]])
    assert torch.equal(rbf(D, t(0.0)), torch.exp(-D))
    lb = t(0.7).requires_grad_()
    K = rbf(D, lb)
    assert torch.allclose(K, torch.exp(-math.exp(0.7) * D)) and K[0, 0] == 1  # zero distance
    K.sum().backward()
    assert lb.grad is not None and lb.grad < 0


def test_mix_short_cuts_and_mixture():
    Kx, Kr = t([[1.0, 0.2], [0.2, 1.0]]), t([[1.0, 0.6], [0.6, 1.0]])
    nan = t(float("nan"))
    assert mix(Kx, Kr, nan, True, False) is Kx
    assert mix(Kx, Kr, nan, use_xgb=False) is Kr
    assert torch.equal(mix(Kx, Kr, t(0.0)), 0.5 * (Kx + Kr))
    assert torch.equal(mix(Kx, Kr, t(1.3), False, False), mix(Kx, Kr, t(1.3)))
    rho = t(0.4).requires_grad_()
    mix(Kx, Kr, rho).sum().backward()
    assert rho.grad is not None and rho.grad != 0


def test_mix_n():
    K1, K2 = t([[1.0, 0.1], [0.1, 1.0]]), t([[1.0, 0.5], [0.5, 1.0]])
    one = mix_n([K1], t([1.0]))
    assert torch.equal(one, K1) and one is not K1
    w = t([0.3, 0.7]).requires_grad_()
    K = mix_n([K1, K2], w)
    assert torch.allclose(K.diagonal(), t([1.0, 1.0]))
    K.sum().backward()
    assert torch.allclose(w.grad, t([K1.sum().item(), K2.sum().item()]))
    assert torch.equal(mix_n([K1, K2], t([0.5, 0.5, 0.7])), 0.5 * K1 + 0.5 * K2)
    with pytest.raises(IndexError):
        mix_n([], t([1.0]))
    with pytest.raises(IndexError):
        mix_n([K1, K2], t([1.0]))


# ---------------------------------------------------------------- prediction heads

def test_krr_solve_regularises_with_jitter():
    K_ss = t([[1.0, 1.0], [1.0, 1.0]])  # singular: only the jitter makes it solvable
    I = torch.eye(2, dtype=torch.float64)
    K_xs = t([[1.0, 0.0]])
    y = t([1.0, 3.0])
    expected = K_xs @ torch.linalg.solve(K_ss + 1e-6 * I, y)
    assert torch.allclose(krr_solve(K_ss, K_xs, y, t(0.0), I), expected)
    Y = torch.stack([y, -y], dim=1)
    got = krr_solve(K_ss, K_xs, Y, t(0.5), I)
    assert got.shape == (1, 2) and torch.allclose(got, K_xs @ torch.linalg.solve(K_ss + 0.500001 * I, Y))
    lam = t(0.2).requires_grad_()
    krr_solve(K_ss, K_xs, y, lam, I).sum().backward()
    assert lam.grad is not None


K_QA = [[0.9, 0.9, 0.1, 0.3], [0.0, 0.0, 0.0, 0.0], [0.2, -0.4, 0.8, 0.4]]


@pytest.mark.parametrize("rho, topk, expected", [
    (1.0, None, [[0.9 / 2.2, 0.9 / 2.2, 0.1 / 2.2, 0.3 / 2.2], [0, 0, 0, 0], [0.2 / 1.0, -0.4, 0.8, 0.4]]),
    (1.0, 4, [[0.9 / 2.2, 0.9 / 2.2, 0.1 / 2.2, 0.3 / 2.2], [0, 0, 0, 0], [0.2, -0.4, 0.8, 0.4]]),
    (1.0, 1, [[0.5, 0.5, 0, 0], [0, 0, 0, 0], [0, 0, 1.0, 0]]),                      # ties with the k-th survive
    (1.0, 2, [[0.5, 0.5, 0, 0], [0, 0, 0, 0], [0, 0, 2 / 3, 1 / 3]]),
    (2.0, None, [[0.81 / 1.72, 0.81 / 1.72, 0.01 / 1.72, 0.09 / 1.72], [0, 0, 0, 0],
                 [0.04 / 0.84, 0.0, 0.64 / 0.84, 0.16 / 0.84]]),                     # negative clamped first
])
def test_nw_weights(rho, topk, expected):
    W = nw_weights(t(K_QA), rho, topk)
    assert torch.allclose(W, t(expected), atol=1e-12)


def test_nw_smooth_zero_row_and_columns():
    r = t([1.0, 2.0, 3.0, 4.0])
    out = nw_smooth(t(K_QA), r, topk=1)
    assert torch.allclose(out, t([1.5, 0.0, 3.0]))
    R = torch.stack([r, 10 * r], dim=1)
    assert nw_smooth(t(K_QA), R, rho=2.0).shape == (3, 2)
