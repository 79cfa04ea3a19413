"""GramMixture: construction, frequency draws, cosine stacks, feature maps,
the fused Gram, bandwidths and parameter groups."""
import dill
import numpy as np
import pytest
import torch

from quorvel.models.fusekernel._impl._skm import gram, mixture
from quorvel.models.fusekernel._impl._skm.gram import GramMixture, _CosMLP
from quorvel.models.fusekernel._impl._skm.mixture import SpectralMixture

D64 = torch.float64


def head(d=3, H=2, d_phi=6, M=8, **kw):
    torch.manual_seed(0)
    banks = mixture.init_banks(d, 4, H, (0.05, 1.0), 0, "cpu", D64)
    return GramMixture(d, H, 4, d_phi, banks, D64, M=M, **kw)


@pytest.fixture
def rows():
    return torch.randn(11, 3, generator=torch.Generator().manual_seed(1), dtype=D64)


@pytest.mark.parametrize(
    "kw, stack_widths, omega_shape",
    [
        ({}, None, (6, 8)),
        ({"depth": 0}, None, (6, 8)),
        ({"depth": 2}, [(6, 8)], (8, 8)),
        ({"depth": 2, "hidden": 0}, [(6, 8)], (8, 8)),
        ({"depth": 3, "hidden": 5}, [(6, 5), (5, 5)], (5, 8)),
        ({"mix": False, "d_block": 3}, None, (9, 8)),
        ({"mix": False, "d_block": 3, "depth": 2, "hidden": 4}, [(9, 4)], (4, 8)),
    ],
)
def test_construction_shapes(kw, stack_widths, omega_shape):
    g = head(**kw)
    assert g.gram is True and g.kernel == "laplace" and g.M == 8
    if stack_widths is None:
        assert g.deep is None
    else:
        for stack in g.deep:
            assert [(lin.in_features, lin.out_features) for lin in stack.lins] == stack_widths
    assert [tuple(o.shape) for o in g.Omegas] == [omega_shape] * 2
    assert all((a == 0).all() and a.shape == (8,) for a in g.log_a)


def test_state_order_and_groups(rows):
    g = head(depth=3, hidden=4)
    keys = list(g.state_dict())
    base = list(SpectralMixture(3, 2, 4, 6, list(g.omegas), D64).state_dict())
    assert keys[: len(base)] == base
    tail = keys[len(base):]
    assert tail[:2] == ["deep.0.lins.0.weight", "deep.0.lins.0.bias"] and tail[-4:] == ["Omegas.0", "Omegas.1", "log_a.0", "log_a.1"]
    groups = [[g.log_s], g.freq_params(), [g.log_T, g.log_w, g.log_sig2], g.decay_params()]
    flat = [id(p) for grp in groups for p in grp]
    assert sorted(flat) == sorted(id(p) for p in g.parameters()) and len(set(flat)) == len(flat)
    assert g.freq_params()[-5] is g.omegas[1] and g.freq_params()[-4] is g.Omegas[0] and g.freq_params()[-1] is g.log_a[1]
    E = g.embed(rows)
    g.kmat(E, g.embed(rows[:3] + 0.2)).sum().backward()
    for p in list(g.Omegas) + list(g.log_a) + list(g.deep.parameters()) + [g.log_T, g.log_w, g.enc.weight]:
        assert p.grad is not None and p.grad.abs().sum() > 0


@pytest.mark.parametrize("kw", [{}, {"depth": 2, "tail": "gauss"}, {"mix": False}, {"mix": False, "depth": 3, "hidden": 4}])
def test_feature_maps_have_unit_rows_and_the_gram_unit_diagonal(rows, kw):
    g = head(**kw)
    with torch.no_grad():
        g.log_a[0].copy_(torch.linspace(-1, 1, 8))
    E = g.embed(rows)
    assert [e.shape for e in E] == [(11, 16)] * 2
    torch.testing.assert_close((E[0] ** 2).sum(1), torch.ones(11, dtype=D64))
    K = g.kmat(E, E)
    torch.testing.assert_close(K, K.T)
    torch.testing.assert_close(K.diagonal(), torch.ones(11, dtype=D64))
    fresh = head(**kw).embed(rows)[1]
    sa = torch.full((8,), 8 ** -0.5, dtype=D64)
    z = g.core_phi(rows, 1)
    proj = z @ g.Omegas[1] / g.T()[1]
    torch.testing.assert_close(fresh, torch.cat([proj.cos(), proj.sin()], 1) * torch.cat([sa, sa]))
    expected = sum(g.w()[h] * E[h] @ E[h].T for h in range(2))
    torch.testing.assert_close(K, expected)


def test_core_embedding_and_bandwidth(rows):
    g = head()
    torch.testing.assert_close(g.core_phi(rows, 0), SpectralMixture.phi_h(g, rows, 0))
    param = g.log_T
    g.init_bandwidth(rows)
    z = g.core_phi(rows, 0)
    base = torch.cdist(z, z).flatten().sort().values[(121 - 1) // 2].item()
    torch.testing.assert_close(g.T(), torch.full((2,), max(base, 0.01) + 1e-4, dtype=D64))
    assert g.log_T is param and g.log_T.grad_fn is None
    for few in (rows[:2], rows[:1].repeat(4, 1)):
        g.init_bandwidth(few)
        torch.testing.assert_close(g.T(), torch.full((2,), 0.0101, dtype=D64))


def test_frequency_draws():
    rng = np.random.default_rng(4)
    z = rng.standard_normal((5, 7))
    gauss = gram._init_freqs(5, 7, 3, "gauss", 2.0, 4, D64)
    torch.testing.assert_close(gauss[0], torch.as_tensor(z))
    assert torch.equal(gram._init_freqs(5, 7, 3, "gauss", 9.0, 4, D64)[0], gauss[0])
    t = gram._init_freqs(5, 7, 3, "t", 1.0, 4, D64)
    assert all(torch.equal(a, b) for a, b in zip(t, gram._init_freqs(5, 7, 3, "laplace", 1.0, 4, D64)))
    chi = rng.chisquare(1.0, size=(1, 7))
    torch.testing.assert_close(t[0], torch.as_tensor(z * np.sqrt(1.0 / chi)))
    assert torch.equal(gram._init_freqs(5, 7, 2, "t", 1.0, 4, D64)[1], t[1])
    with pytest.raises(ValueError):
        gram._init_freqs(5, 7, 1, "t", 0.0, 4, D64)
    state = torch.get_rng_state()
    gram._init_freqs(5, 7, 1, "t", 1.0, 4, D64)
    assert torch.equal(torch.get_rng_state(), state)


def test_cos_stack():
    torch.manual_seed(3)
    stack = _CosMLP(4, 6, 2, D64)
    z = torch.randn(2, 5, 4, dtype=D64)
    out = z
    for lin, ln in zip(stack.lins, stack.lns):
        out = torch.cos(ln(lin(out)))
    torch.testing.assert_close(stack(z), out)
    assert stack.out_dim == 6 and stack(z).shape == (2, 5, 6)
    empty = _CosMLP(4, 6, 0, D64)
    assert empty.out_dim == 4 and torch.equal(empty(z), z)


def test_kernel_argument_is_ignored_and_pickling_works(rows):
    g = head(kernel="gauss")
    assert g.kernel == "laplace" and g.as_measure().kernel == "laplace"
    copy = dill.loads(dill.dumps(g))
    torch.testing.assert_close(copy.kmat(copy.embed(rows), copy.embed(rows)), g.kmat(g.embed(rows), g.embed(rows)))
    with pytest.raises(TypeError):
        GramMixture(3, 2, 4, 6, list(g.omegas), D64, 8)
