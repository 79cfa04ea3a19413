"""Readouts and the jittered Cholesky."""
import pytest
import torch

from quorvel.models.fusekernel._impl._skm import decoders

D64 = torch.float64


def spd(n, seed=0, shift=0.5):
    g = torch.Generator().manual_seed(seed)
    A = torch.randn(n, n, generator=g, dtype=D64)
    return A @ A.T / n + shift * torch.eye(n, dtype=D64)


def with_smallest_eigenvalue(value, n=5):
    Q, _ = torch.linalg.qr(torch.randn(n, n, generator=torch.Generator().manual_seed(1), dtype=D64))
    return Q @ torch.diag(torch.tensor([value] + [2.0] * (n - 1), dtype=D64)) @ Q.T


class CountingCholesky:
    def __init__(self, monkeypatch):
        self.jitters = []
        real = torch.linalg.cholesky

        def spy(M):
            self.jitters.append(M)
            return real(M)

        monkeypatch.setattr(torch.linalg, "cholesky", spy)


@pytest.mark.parametrize(
    "A, tries, jitters, fails",
    [
        (torch.zeros(4, 4, dtype=D64), 8, [1e-6], False),
        (with_smallest_eigenvalue(-0.5), 8, [10.0**e for e in range(-6, 1)], False),
        (with_smallest_eigenvalue(-500.0), 8, [10.0**e for e in range(-6, 3)], True),
        (with_smallest_eigenvalue(-0.5), 0, [1e-6], True),
    ],
)
def test_jitter_ladder(monkeypatch, A, tries, jitters, fails):
    spy = CountingCholesky(monkeypatch)
    if fails:
        with pytest.raises(torch.linalg.LinAlgError):
            decoders.robust_cholesky(A, tries=tries)
    else:
        L = decoders.robust_cholesky(A, tries=tries)
        torch.testing.assert_close(L @ L.T, A + jitters[-1] * torch.eye(len(A), dtype=D64))
    assert len(spy.jitters) == len(jitters)
    for M, jit in zip(spy.jitters, jitters):
        torch.testing.assert_close(M - A, jit * torch.eye(len(A), dtype=D64), rtol=0, atol=1e-9 * max(1, jit))


def test_zero_matrix_and_asymmetric_input():
    torch.testing.assert_close(decoders.robust_cholesky(torch.zeros(3, 3, dtype=D64)), 1e-3 * torch.eye(3, dtype=D64))
    A = spd(4)
    skew = torch.triu(torch.ones(4, 4, dtype=D64), 1)
    L = decoders.robust_cholesky(A + skew - skew.T)
    torch.testing.assert_close(L @ L.T, A + 1e-6 * torch.eye(4, dtype=D64))


def test_a_dtype_mistake_is_not_retried(monkeypatch):
    spy = CountingCholesky(monkeypatch)
    with pytest.raises(RuntimeError) as info:
        decoders.robust_cholesky(2 * torch.eye(3, dtype=torch.float16))
    assert not isinstance(info.value, torch.linalg.LinAlgError)
    assert len(spy.jitters) <= 1


def test_nadaraya_watson_masks_and_floors():
    g = torch.Generator().manual_seed(2)
    K = torch.rand(2, 3, 5, generator=g, dtype=D64)
    y = torch.randn(2, 5, 2, generator=g, dtype=D64)
    torch.testing.assert_close(decoders.nw_predict(K, y), K / K.sum(-1, keepdim=True) @ y)
    torch.testing.assert_close(decoders.nw_predict(K, y, torch.ones(2, 5, dtype=D64)), decoders.nw_predict(K, y))
    mask = torch.tensor([[1, 1, 0, 1, 0], [0, 0, 0, 0, 0]], dtype=D64)
    noisy = K.clone()
    noisy[0, :, 2] = 9.0
    got = decoders.nw_predict(noisy, y, mask)
    keep = [0, 1, 3]
    torch.testing.assert_close(got[0], K[0][:, keep] / K[0][:, keep].sum(-1, keepdim=True) @ y[0][keep])
    assert (got[1] == 0).all()
    K[0, 1] = 0
    assert (decoders.nw_predict(K, y)[0, 1] == 0).all()


def test_dense_ridge_solves_with_the_jitter():
    K, Y = spd(6), torch.randn(6, 2, dtype=D64)
    torch.testing.assert_close(
        decoders.krr_solve_chol(K, Y, 0), torch.linalg.solve(K + 1e-6 * torch.eye(6, dtype=D64), Y)
    )


@pytest.mark.parametrize("sigma2", [0.3, torch.tensor(0.3), torch.tensor([0.3]), torch.tensor([0.1, 0.3, 2.0])])
def test_in_context_ridge_per_task_noise_and_padding(sigma2):
    B, Nc, Nq = 3, 5, 2
    K_cc = torch.stack([spd(Nc, seed=b) for b in range(B)])
    K_qc = torch.rand(B, Nq, Nc, dtype=D64)
    y = torch.randn(B, Nc, 1, dtype=D64)
    s2 = torch.as_tensor(sigma2, dtype=D64).reshape(-1)
    s2 = s2.expand(B) if s2.numel() == 1 else s2
    expected = torch.stack(
        [K_qc[b] @ torch.linalg.solve(K_cc[b] + (s2[b] + 1e-6) * torch.eye(Nc, dtype=D64), y[b]) for b in range(B)]
    )
    torch.testing.assert_close(decoders.krr_incontext(K_cc, K_qc, y, sigma2), expected)
    torch.testing.assert_close(decoders.krr_incontext(K_cc, K_qc, y, sigma2, torch.ones(B, Nc, dtype=D64)), expected)
    mask = torch.ones(B, Nc, dtype=D64)
    mask[0, 3:] = 0
    mask[2] = 0
    got = decoders.krr_incontext(K_cc, K_qc, y, sigma2, mask)
    real = K_qc[0][:, :3] @ torch.linalg.solve(K_cc[0][:3, :3] + (s2[0] + 1e-6) * torch.eye(3, dtype=D64), y[0][:3])
    torch.testing.assert_close(got[0], real)
    assert (got[2] == 0).all()
