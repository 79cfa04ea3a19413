"""SpectralMixture: configuration, parameter groups, embeddings, the fused
kernel, bandwidths, and the measure that reproduces it."""
import math

import dill
import numpy as np
import pytest
import torch

from quorvel.models.fusekernel._impl._skm import measure, mixture
from quorvel.models.fusekernel._impl._skm.mixture import SpectralMixture

D64 = torch.float64
CONFIGS = [("free", True), ("free", False), ("density", True), ("density", False)]


def build(spectral, mix, d=3, H=2, K=4, d_phi=8, kernel="laplace", **kw):
    torch.manual_seed(0)
    banks = mixture.init_banks(d, K, H, (0.05, 1.0), 1, "cpu", D64)
    return SpectralMixture(d, H, K, d_phi, banks, D64, kernel=kernel, mix=mix, spectral=spectral, Q=2, n_quad=3, **kw)


@pytest.fixture
def rows():
    return torch.randn(9, 3, generator=torch.Generator().manual_seed(4), dtype=D64)


def test_fresh_scales():
    m = build("free", True, H=3)
    torch.testing.assert_close(m.T(), torch.full((3,), 0.6932471805599453, dtype=D64), rtol=0, atol=1e-15)
    assert m.sig2().item() == pytest.approx(0.100001, abs=1e-15) and m.sig2().dim() == 0
    np.testing.assert_allclose(m.ard(), math.log(2), rtol=0, atol=1e-15)
    assert isinstance(m.ard(), np.ndarray)
    torch.testing.assert_close(m.w(), torch.full((3,), 1 / 3, dtype=D64))
    np.testing.assert_allclose(m.spectrum(), math.log(2))
    assert m.spectrum().shape == (3, 3, 4)


# torch's order: the module's own parameters, its buffers, then each
# submodule (parameter lists, the encoder) in order of assignment.
@pytest.mark.parametrize(
    "spectral, mix, keys",
    [
        ("free", False, ["log_s", "Wb", "bb", "log_T", "log_w", "log_sig2", "omegas.0", "omegas.1", "logas.0", "logas.1"]),
        ("free", True, ["log_s", "log_T", "log_w", "log_sig2", "omegas.0", "omegas.1", "logas.0", "logas.1", "enc.weight",
                        "enc.bias"]),
        ("density", False, ["log_s", "Wb", "bb", "log_T", "log_w", "log_sig2", "gh_nodes", "gh_wts", "mus.0", "mus.1",
                            "log_gammas.0", "log_gammas.1", "pi_logits.0", "pi_logits.1"]),
    ],
)
def test_state_keys_in_registration_order(spectral, mix, keys):
    m = build(spectral, mix)
    assert list(m.state_dict()) == keys
    absent = {"free": ["Q", "n_quad", "gh_nodes", "mus"], "density": ["omegas", "logas"]}[spectral]
    absent += ["d_block", "Wb", "bb"] if mix else ["enc"]
    assert not any(hasattr(m, name) for name in absent)


@pytest.mark.parametrize("spectral, mix", CONFIGS)
def test_four_groups_partition_and_gradients_reach_each(spectral, mix, rows):
    m = build(spectral, mix)
    groups = [[m.log_s], m.freq_params(), [m.log_T, m.log_w, m.log_sig2], m.decay_params()]
    flat = [id(p) for g in groups for p in g]
    assert sorted(flat) == sorted(id(p) for p in m.parameters()) and len(set(flat)) == len(flat)
    H = m.H
    assert len(m.freq_params()) == (H if spectral == "free" else 3 * H)
    assert len(m.decay_params()) == (2 + H if spectral == "free" else 2)
    E = m.embed(rows)
    K = m.kmat(E, m.embed(rows[:4] * 1.3))
    K.sum().backward()
    # The encoder bias cancels in every distance, so only rounding reaches it.
    biases = {id(m.enc.bias) if mix else id(m.bb)}
    for g in groups[:2] + [groups[2][:2]] + [groups[3]]:
        for p in g:
            if id(p) in biases:
                assert p.grad.abs().max() < 1e-10
            else:
                assert p.grad is not None and p.grad.abs().sum() > 1e-6, "no gradient"
    assert m.log_sig2.grad is None
    if spectral == "density":
        assert m.gh_nodes.grad is None and torch.isclose(m.gh_wts.sum(), torch.tensor(1.0, dtype=D64))
        assert m.K == 6


@pytest.mark.parametrize("spectral, mix", CONFIGS)
@pytest.mark.parametrize("kernel", ["laplace", "gauss"])
def test_kernel_is_a_blockable_unit_diagonal_symmetric_fusion(spectral, mix, kernel, rows):
    m = build(spectral, mix, kernel=kernel)
    with torch.no_grad():
        m.log_w.copy_(torch.tensor([0.4, -0.2]))
        m.log_T.copy_(torch.tensor([0.3, 1.5]))
    E = m.embed(rows)
    K = m.kmat(E, E)
    torch.testing.assert_close(K, K.T)
    torch.testing.assert_close(K.diagonal(), torch.ones(9, dtype=D64))
    assert ((K > 0) & (K <= 1 + 1e-12)).all()
    blocks = torch.cat([m.kmat([e[i:i + 4] for e in E], E) for i in range(0, 9, 4)])
    torch.testing.assert_close(blocks, K)
    expected = sum(
        m.w()[h] * torch.exp(-(torch.cdist(E[h], E[h]) ** (2 if kernel == "gauss" else 1)) / m.T()[h]) for h in range(2)
    )
    torch.testing.assert_close(K, expected)


def test_biases_change_embeddings_but_not_the_kernel(rows):
    for mix, bias in ((True, "enc.bias"), (False, "bb")):
        m = build("free", mix)
        m.init_bandwidth(rows)
        T0 = m.T().clone()
        E0 = m.embed(rows)
        K0 = m.kmat(E0, E0)
        with torch.no_grad():
            m.get_parameter(bias).add_(0.7)
        E1 = m.embed(rows)
        assert not torch.allclose(E0[0], E1[0])
        torch.testing.assert_close(m.kmat(E1, E1), K0)
        m.init_bandwidth(rows)
        torch.testing.assert_close(m.T(), T0)


def test_block_mode_widths_and_locality():
    assert build("free", False, d=10, d_phi=64).d_block == 6
    wide = build("free", False, d=100, d_phi=64)
    assert wide.d_block == 1 and wide.phi_h(torch.zeros(2, 100, dtype=D64), 0).shape == (2, 100)
    assert build("free", False, d_block=3).d_block == 3
    m = build("free", False, d=10, d_phi=64, K=16)
    assert m.Wb.std().item() == pytest.approx(1 / math.sqrt(32), rel=0.05)
    x = torch.randn(5, 10, dtype=D64)
    y = x.clone()
    y[:, 4] += 0.3
    changed = (m.phi_h(x, 1) - m.phi_h(y, 1)).abs().amax(0) > 0
    assert changed.nonzero().flatten().tolist() == list(range(24, 30))
    mixed = build("free", True, d=5, K=16, d_phi=128, d_block=4)
    assert mixed.enc.weight.shape == (128, 160) and not hasattr(mixed, "d_block")


@pytest.mark.parametrize("kernel", ["laplace", "gauss"])
def test_bandwidth_from_the_lower_median_with_its_floor(kernel, rows):
    m = build("free", True, kernel=kernel)
    param = m.log_T
    m.init_bandwidth(rows)
    E = m.phi_h(rows, 0)
    dd = torch.cdist(E, E) ** (2 if kernel == "gauss" else 1)
    base = dd.flatten().sort().values[(81 - 1) // 2].item()
    torch.testing.assert_close(m.T(), torch.full((2,), max(base, 0.01) + 1e-4, dtype=D64))
    assert m.log_T is param and not m.log_T.grad_fn
    for few in (rows[:1], rows[:2], rows[:1].repeat(3, 1)):
        m.init_bandwidth(few)
        assert m.log_T.tolist() == pytest.approx([-4.600166] * 2, abs=1e-6)
        torch.testing.assert_close(m.T(), torch.full((2,), 0.0101, dtype=D64))


def test_density_spectrum_has_unit_mass_and_ignores_grids():
    m = SpectralMixture(3, 2, 99, 8, [], D64, spectral="density")
    assert m.K == 12
    np.testing.assert_allclose((m.spectrum() ** 2).sum(-1), 1.0)
    assert all((p == 0).all() for p in m.pi_logits)


def test_grids_are_copied_and_bad_modes_refused():
    banks = mixture.init_banks(2, 3, 2, (0.1, 1.0), 0, "cpu", D64)
    m = SpectralMixture(2, 2, 3, 4, banks, D64)
    banks[0].add_(1.0)
    assert not torch.equal(m.omegas[0], banks[0])
    with pytest.raises(ValueError, match=r"^spectral must be 'free' or 'density', got 'gram'$"):
        SpectralMixture(2, 2, 3, 4, banks, D64, spectral="gram")


@pytest.mark.parametrize("spectral, mix", CONFIGS)
def test_measure_reproduces_the_module_kernel_fresh_and_trained(spectral, mix, rows):
    m = build(spectral, mix, kernel="gauss" if mix else "laplace")
    opt = torch.optim.Adam(m.parameters(), lr=0.05)
    for step in range(4):
        mea = m.as_measure()
        assert mea.omega.shape[0] == 1 and mea.sigma2 is None and mea.kernel == m.kernel
        want = m.kmat(m.embed(rows), m.embed(rows))
        got = measure.gram(mea, rows[None], rows[None])[0]
        torch.testing.assert_close(got, want.detach())
        opt.zero_grad()
        (-(want * torch.arange(81.0, dtype=D64).reshape(9, 9)).sum()).backward()
        opt.step()


def test_dill_round_trip_keeps_the_kernel(rows):
    m = build("density", False)
    copy = dill.loads(dill.dumps(m))
    assert type(copy) is SpectralMixture
    torch.testing.assert_close(copy.kmat(copy.embed(rows), copy.embed(rows)), m.kmat(m.embed(rows), m.embed(rows)))
    fresh = build("density", False)
    fresh.load_state_dict(copy.state_dict(), strict=True)
    assert fresh.to(torch.float32).log_s.dtype == torch.float32


@pytest.mark.parametrize("kernel, rows_a, rows_b", [("laplace", 40, 30), ("gauss", 40, 30), ("laplace", 5, 3)])
def test_kernel_without_gradient_tracking_is_the_tracked_kernel(kernel, rows_a, rows_b):
    """The untracked kernel works in place on each bank's block: the same values bit for bit, and
    the tracked one still carries gradients to the module."""
    m = build("free", True, H=3, kernel=kernel)
    gen = torch.Generator().manual_seed(5)
    A = m.embed(torch.randn(rows_a, 3, generator=gen, dtype=D64))
    B = m.embed(torch.randn(rows_b, 3, generator=gen, dtype=D64))
    tracked = m.kmat(A, B)
    with torch.no_grad():
        untracked = m.kmat(A, B)
    assert tracked.requires_grad and not untracked.requires_grad
    assert torch.equal(tracked.detach(), untracked)
    tracked.sum().backward()
    assert m.log_T.grad is not None and m.log_w.grad is not None
