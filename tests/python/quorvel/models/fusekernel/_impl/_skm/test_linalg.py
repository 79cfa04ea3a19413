"""Lanczos, the Krylov ridge solvers (dense, sweep, matrix-free and its
native lockstep road) and Nystrom ridge, against torch.linalg.solve."""
import numpy as np
import pytest
import torch

from quorvel.models.fusekernel._impl._skm import linalg, mixture
from quorvel.models.fusekernel._impl._skm.gram import GramMixture
from quorvel.models.fusekernel._impl._skm.mixture import SpectralMixture

D64 = torch.float64


def exact(K, Y, lam):
    return torch.linalg.solve(K + lam * torch.eye(len(K), dtype=D64), Y)


def smix(d=3, H=2, kernel="laplace", seed=0, cls=SpectralMixture, **kw):
    torch.manual_seed(seed)
    banks = mixture.init_banks(d, 4, H, (0.05, 1.0), seed, "cpu", D64)
    m = cls(d, H, 4, 6, banks, D64, kernel=kernel, **kw)
    with torch.no_grad():
        m.log_T.copy_(torch.linspace(0.5, 2.0, H, dtype=D64))
        m.log_w.copy_(torch.linspace(-0.3, 0.3, H, dtype=D64))
    return m


@pytest.fixture
def problem():
    g = torch.Generator().manual_seed(7)
    X = torch.randn(37, 3, generator=g, dtype=D64)
    Y = torch.randn(37, 3, generator=g, dtype=D64)
    return X, Y


def test_lanczos_basis_and_tridiagonal(problem):
    X, Y = problem
    m = smix()
    with torch.no_grad():
        E = m.embed(X)
        K = m.kmat(E, E)
    Q, alpha, beta, nb = linalg.lanczos(lambda v: K @ v, Y[:, 0], 12, "cpu", D64)
    assert Q.shape == (37, 12) and alpha.shape == (12,) and beta.shape == (11,)
    torch.testing.assert_close(Q.T @ Q, torch.eye(12, dtype=D64))
    T = torch.diag(alpha) + torch.diag(beta, 1) + torch.diag(beta, -1)
    torch.testing.assert_close(Q.T @ K @ Q, T)
    torch.testing.assert_close(nb, Y[:, 0].norm())
    Q1, a1, b1, _ = linalg.lanczos(lambda v: K @ v, Y[:, 0], 1, "cpu", D64)
    assert b1.shape == (0,) and Q1.shape == (37, 1)
    b = Y[:, 0]
    torch.testing.assert_close(a1[0], b @ K @ b / b.norm() ** 2)
    torch.testing.assert_close(linalg.krr_solve(K, Y[:, :1], 0.3, 1, "cpu", D64)[:, 0], b / (a1[0] + 0.3))


def test_deflation_on_eigenvectors_and_the_identity():
    g = torch.Generator().manual_seed(3)
    V, _ = torch.linalg.qr(torch.randn(10, 10, generator=g, dtype=D64))
    mu = torch.linspace(0.5, 3.0, 10, dtype=D64)
    K = V @ torch.diag(mu) @ V.T
    # Column 0 an eigenvector (deflates at step 0), column 1 inside a 2-d invariant subspace.
    Y = torch.stack([V[:, 4], V[:, 1] + V[:, 7], torch.randn(10, generator=g, dtype=D64)], 1)
    Q, alpha, beta, _ = linalg.lanczos(lambda v: K @ v, Y[:, 0], 6, "cpu", D64)
    assert Q.shape == (10, 1) and alpha.shape == (1,) and beta.shape == (0,)
    Q, alpha, beta, _ = linalg.lanczos(lambda v: K @ v, Y[:, 1], 6, "cpu", D64)
    assert Q.shape == (10, 2) and beta.shape == (1,)
    got = linalg.krr_solve(K, Y, 0.2, 10, "cpu", D64)
    torch.testing.assert_close(got[:, 0], Y[:, 0] / (mu[4] + 0.2))
    torch.testing.assert_close(got, exact(K, Y, 0.2))
    torch.testing.assert_close(linalg.krr_solve(torch.eye(10, dtype=D64), Y, 0.5, 4, "cpu", D64), Y / 1.5)


def test_zero_columns_have_the_zero_solution(problem):
    X, Y = problem
    m = smix()
    Y = Y.clone()
    Y[:, 1] = 0
    with torch.no_grad():
        E = m.embed(X)
        K = m.kmat(E, E)
        dense = linalg.krr_solve(K, Y, 0.1, 37, "cpu", D64)
        free = linalg.krr_solve_matfree(E, m.kmat, Y, 0.1, 37, 8, "cpu", D64)
        preds, coefs = linalg.krr_solve_sweep(K, K[:5], Y, [0.1], "cpu", D64)
    for got in (dense, free, coefs[0]):
        assert torch.isfinite(got).all() and (got[:, 1] == 0).all()
        torch.testing.assert_close(got, exact(K, Y, 0.1))
    assert (preds[0][:, 1] == 0).all()


def test_sweep_matches_per_ridge_solves(problem):
    X, Y = problem
    m = smix(H=3)
    with torch.no_grad():
        E, Eq = m.embed(X), m.embed(X[:6] + 0.1)
        K, Kq = m.kmat(E, E), m.kmat(Eq, E)
    lambdas = [0.01, torch.tensor(0.5), 3.0]
    preds, coefs = linalg.krr_solve_sweep(K, Kq, Y, lambdas, "cpu", D64)
    assert isinstance(preds, list) and len(preds) == len(coefs) == 3
    for lam, pred, coef in zip(lambdas, preds, coefs):
        torch.testing.assert_close(coef, linalg.krr_solve(K, Y, lam, 37, "cpu", D64))
        torch.testing.assert_close(coef, exact(K, Y, float(lam)))
        torch.testing.assert_close(pred, Kq @ coef)
    assert linalg.krr_solve_sweep(K, Kq, Y, [], "cpu", D64) == ([], [])


@pytest.mark.parametrize("block", [1, 7, 37, 100])
def test_blocked_product_equals_the_whole(problem, block):
    X, Y = problem
    m = smix()
    calls = []

    def counted(A, B):
        calls.append(len(A[0]))
        return m.kmat(A, B)

    with torch.no_grad():
        E = m.embed(X)
        K = m.kmat(E, E)
        mv = linalg.kernel_matvec(E, counted, block)
        torch.testing.assert_close(mv(Y[:, 0]), K @ Y[:, 0])
        out = mv(Y.float().double())
    assert out.shape == (37, 3) and out.dtype == D64
    torch.testing.assert_close(out, K @ Y)
    assert len(calls) == 2 * -(-37 // block) and max(calls) == min(block, 37)


@pytest.mark.parametrize("block", [1, 7, 4096])
@pytest.mark.parametrize("kernel", ["laplace", "gauss"])
def test_matrix_free_equals_dense_and_the_per_column_loop(problem, block, kernel):
    X, Y = problem
    m = smix(kernel=kernel)
    with torch.no_grad():
        E = m.embed(X)
        K = m.kmat(E, E)
        got = linalg.krr_solve_matfree(E, m.kmat, Y, 0.05, 37, block, "cpu", D64)
        # The per-column loop over the blocked product, as the plain reference.
        mv = linalg.kernel_matvec(E, m.kmat, block)
        loop = torch.stack(
            [_column_solve(mv, Y[:, c].contiguous(), 0.05, 12) for c in range(3)], 1
        )
        native12 = linalg.krr_solve_matfree(E, m.kmat, Y, 0.05, 12, block, "cpu", D64)
    # torch's cdist expands |a - b|^2 for more than 25 rows, so the reference
    # kernel carries ~1e-8 of rounding on and near the diagonal.
    torch.testing.assert_close(got, exact(K, Y, 0.05), rtol=1e-6, atol=1e-7)
    torch.testing.assert_close(native12, loop, rtol=1e-6, atol=1e-7)
    torch.testing.assert_close(native12, linalg.krr_solve(K, Y, 0.05, 12, "cpu", D64), rtol=1e-6, atol=1e-7)


def _column_solve(mv, b, lam, rank):
    Q, al, be, nb = linalg.lanczos(mv, b, rank, "cpu", D64)
    theta, U = torch.linalg.eigh(torch.diag(al) + torch.diag(be, 1) + torch.diag(be, -1))
    return Q @ (nb * (U @ (U[0] / (theta + lam))))


class CdistCalls:
    """Counts torch.cdist calls: the native road makes none."""

    def __init__(self, monkeypatch):
        self.count = 0
        real = torch.cdist

        def spy(*args, **kw):
            self.count += 1
            return real(*args, **kw)

        monkeypatch.setattr(torch, "cdist", spy)


def test_native_road_only_for_a_plain_mixture_without_gradients(problem, monkeypatch):
    X, Y = problem
    m = smix()
    E = [e.detach() for e in m.embed(X)]
    real = SpectralMixture.kmat
    kmat_calls = []

    def overridden(self, A, B):
        kmat_calls.append(len(A[0]))
        return real(self, A, B)

    sub = smix(cls=type("Sub", (SpectralMixture,), {"kmat": overridden}))
    cdist = CdistCalls(monkeypatch)
    with torch.no_grad():
        native = linalg.krr_solve_matfree(E, m.kmat, Y, 0.1, 3, 16, "cpu", D64)
        assert cdist.count == 0
        # Lockstep: 3 steps of one pass over 3 row blocks each, for all 3 columns.
        blocked = linalg.krr_solve_matfree(E, sub.kmat, Y, 0.1, 3, 16, "cpu", D64)
        assert len(kmat_calls) == 3 * 3
        torch.testing.assert_close(native, blocked)
        # Any other callable takes the block road.
        linalg.krr_solve_matfree(E, lambda A, B: m.kmat(A, B), Y, 0.1, 3, 16, "cpu", D64)
        assert cdist.count > 0
    # With gradients tracked the native road is not taken: the block road runs.
    cdist.count = 0
    tracked = linalg.krr_solve_matfree(m.embed(X), m.kmat, Y, 0.1, 3, 16, "cpu", D64)
    assert cdist.count > 0 and tracked.requires_grad
    torch.testing.assert_close(tracked.detach(), native)


def test_gram_head_takes_the_block_road(problem):
    X, Y = problem
    g = smix(cls=GramMixture, M=16)
    with torch.no_grad():
        E = g.embed(X)
        K = g.kmat(E, E)
        got = linalg.krr_solve_matfree(E, g.kmat, Y, 0.2, 37, 9, "cpu", D64)
    torch.testing.assert_close(got, exact(K, Y, 0.2))


@pytest.mark.parametrize("bad, error", [(0, ValueError), (-3, ValueError), (None, TypeError), (2.5, TypeError)])
def test_block_must_be_a_positive_row_count(problem, bad, error):
    X, Y = problem
    m = smix()
    E = m.embed(X)
    for call in (
        lambda: linalg.kernel_matvec(E, m.kmat, bad),
        lambda: linalg.krr_solve_matfree(E, m.kmat, Y, 0.1, 3, bad, "cpu", D64),
        lambda: linalg.nystrom_solve(E, E, torch.eye(37, dtype=D64), m.kmat, Y, 0.1, bad, "cpu", D64),
    ):
        with pytest.raises(error, match="block"):
            call()


def test_nystrom_on_all_rows_is_exact_ridge(problem):
    X, Y = problem
    m = smix()
    with torch.no_grad():
        E, Eq = m.embed(X), m.embed(X[:5] * 0.7)
        K, Kq = m.kmat(E, E), m.kmat(Eq, E)
        P, evals = linalg.nystrom_factor(E, m.kmat, tol=1e-14)
        assert P.shape[1] == 37 and (evals[1:] >= evals[:-1]).all()
        Phi = linalg.nystrom_features(E, E, P, m.kmat)
        torch.testing.assert_close(Phi @ Phi.T, K, rtol=1e-6, atol=1e-8)
        beta = linalg.nystrom_solve(E, E, P, m.kmat, Y, 0.1, 8, "cpu", D64)
        for block in (None, 1, 4, 100):
            torch.testing.assert_close(linalg.nystrom_features(Eq, E, P, m.kmat, block), linalg.nystrom_features(Eq, E, P, m.kmat))
        torch.testing.assert_close(linalg.nystrom_solve(E, E, P, m.kmat, Y, 0.1, 100, "cpu", D64), beta)
        pred = linalg.nystrom_features(Eq, E, P, m.kmat, 2) @ beta
    torch.testing.assert_close(pred, Kq @ exact(K, Y, 0.1 + 1e-6), rtol=1e-5, atol=1e-7)


def test_nystrom_rank_cut_and_floor():
    def fixed(evals):
        Q, _ = torch.linalg.qr(torch.randn(6, 6, generator=torch.Generator().manual_seed(5), dtype=D64))
        K = Q @ torch.diag(torch.tensor(evals, dtype=D64)) @ Q.T
        return lambda A, B: K

    kmat = fixed([0.0, 1e-13, 9.5e-11, 0.2, 0.5, 0.9])
    P, evals = linalg.nystrom_factor([torch.zeros(6, 1)], kmat)
    torch.testing.assert_close(evals, torch.tensor([9.5e-11, 0.2, 0.5, 0.9], dtype=D64), rtol=1e-3, atol=0)
    # The kept 9.5e-11 lies above the cut (1e-10 * 0.9) but below tol: floored in P only.
    torch.testing.assert_close(P[:, 0].norm(), torch.tensor(1e-10 ** -0.5, dtype=D64), rtol=1e-6, atol=0)
    P2, top = linalg.nystrom_factor([torch.zeros(6, 1)], kmat, rank=2)
    torch.testing.assert_close(top, torch.tensor([0.9, 0.5], dtype=D64), rtol=1e-9, atol=0)
    assert P2.shape == (6, 2)
    P0, none = linalg.nystrom_factor([torch.zeros(6, 1)], kmat, rank=0)
    assert P0.shape == (6, 0) and none.numel() == 0
    Pz, _ = linalg.nystrom_factor([torch.zeros(6, 1)], lambda A, B: torch.zeros(6, 6, dtype=D64))
    assert Pz.shape == (6, 0)
    same, _ = linalg.nystrom_factor([torch.zeros(6, 1)], kmat, rank=9)
    torch.testing.assert_close(same, P)
