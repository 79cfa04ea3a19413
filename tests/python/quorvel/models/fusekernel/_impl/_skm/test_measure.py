"""The batched spectral measure: its feature map, Gram, masks, encoder forms
and the block-encoder densification. (That a measure taken from a module
reproduces the module's kernel is in test_mixture.py.)"""
import math

import pytest
import torch

from quorvel.models.fusekernel._impl._skm import measure
from quorvel.models.fusekernel._impl._skm.measure import SpectralMeasure

D64 = torch.float64


@pytest.fixture
def mea():
    g = torch.Generator().manual_seed(0)
    B, H, d, K, d_phi = 2, 3, 4, 5, 6
    return SpectralMeasure(
        torch.rand(B, H, d, K, generator=g, dtype=D64) + 0.1,
        torch.rand(B, H, d, K, generator=g, dtype=D64),
        torch.rand(B, d, generator=g, dtype=D64) + 0.5,
        torch.rand(B, H, generator=g, dtype=D64) + 0.5,
        torch.randn(B, H, generator=g, dtype=D64),
        torch.randn(d_phi, 2 * d * K, generator=g, dtype=D64),
    )


def X(B, N, d=4, seed=1):
    return torch.randn(B, N, d, generator=torch.Generator().manual_seed(seed), dtype=D64)


def test_record_properties(mea):
    assert mea.kernel == "laplace" and mea.sigma2 is None
    assert mea.shape == {"B": 2, "H": 3, "d": 4, "K": 5, "d_phi": 6}
    assert list(mea.shape) == ["B", "H", "d", "K", "d_phi"]
    torch.testing.assert_close(mea.w.sum(-1), torch.ones(2, dtype=D64))
    per_set = SpectralMeasure(mea.omega, mea.amp, mea.scale, mea.band, mea.wlog, torch.zeros(2, 7, 40, dtype=D64))
    assert per_set.shape["d_phi"] == 7
    with pytest.raises(ValueError, match="unpack"):
        SpectralMeasure(mea.omega[0], mea.amp, mea.scale, mea.band, mea.wlog, mea.W).shape


def test_feature_layout_against_the_formula(mea):
    x = X(2, 3)
    psi = measure.feature_map(mea, x)
    assert psi.shape == (2, 3, 3, 40)
    b, h, n, j, k = 1, 2, 0, 3, 4
    arg = 2 * math.pi * mea.scale[b, j] * x[b, n, j] * mea.omega[b, h, j, k]
    torch.testing.assert_close(psi[b, h, n, j * 10 + k], mea.amp[b, h, j, k] * torch.cos(arg))
    torch.testing.assert_close(psi[b, h, n, j * 10 + 5 + k], mea.amp[b, h, j, k] * torch.sin(arg))


@pytest.mark.parametrize("kernel", ["laplace", "gauss"])
def test_gram_is_a_convex_unit_diagonal_fusion(mea, kernel):
    mea.kernel = kernel
    x = X(2, 6)
    K = measure.gram(mea, x, x)
    assert K.shape == (2, 6, 6)
    torch.testing.assert_close(K, K.transpose(1, 2))
    torch.testing.assert_close(K.diagonal(dim1=1, dim2=2), torch.ones(2, 6, dtype=D64))
    assert ((K >= 0) & (K <= 1 + 1e-12)).all()
    phi = measure._warp(measure.feature_map(mea, x), mea.W)
    dist = torch.cdist(phi, phi) ** (2 if kernel == "gauss" else 1)
    torch.testing.assert_close(K, (mea.w[:, :, None, None] * torch.exp(-dist / mea.band[:, :, None, None])).sum(1))


def test_shared_and_stacked_encoders_agree(mea):
    x1, x2 = X(2, 4), X(2, 3, seed=2)
    stacked = SpectralMeasure(mea.omega, mea.amp, mea.scale, mea.band, mea.wlog, mea.W.expand(2, -1, -1).clone())
    torch.testing.assert_close(measure.gram(stacked, x1, x2), measure.gram(mea, x1, x2))


def test_one_measure_broadcasts_over_data_sets_and_masks_each(mea):
    one = SpectralMeasure(*(t[:1] for t in (mea.omega, mea.amp, mea.scale, mea.band, mea.wlog)), mea.W)
    x = X(3, 5)
    K = measure.gram(one, x, x)
    assert K.shape == (3, 5, 5)
    torch.testing.assert_close(K[2], measure.gram(one, x[2:], x[2:])[0])
    mask = torch.ones(3, 4, dtype=D64)
    mask[0] = 0
    mask[1, 2] = 0
    masked = measure.gram(one, x, x, mask)
    assert (masked[0] == 1).all()
    moved = x.clone()
    moved[1, :, 2] += 5.0
    torch.testing.assert_close(measure.gram(one, moved, moved, mask)[1], masked[1])
    assert not torch.allclose(measure.gram(one, moved, moved)[1], K[1])


def test_zero_bandwidth_is_floored(mea):
    mea.band = torch.zeros(2, 3, dtype=D64)
    x = X(2, 4)
    K = measure.gram(mea, torch.cat([x, x[:, :1]], 1), torch.cat([x, x[:, :1]], 1))
    assert torch.isfinite(K).all()
    torch.testing.assert_close(K[:, 0, 4], torch.ones(2, dtype=D64))
    assert (K[:, 0, 1] < 1e-12).all()


def test_block_encoder_densification():
    Wb = torch.arange(24, dtype=D64).reshape(3, 4, 2)
    W = measure._densify_block_encoder(Wb)
    assert W.shape == (6, 12)
    torch.testing.assert_close(W[2:4, 4:8], Wb[1].T)
    assert (W[2:4, :4] == 0).all() and (W[2:4, 8:] == 0).all()
    with pytest.raises(ValueError, match="unpack"):
        measure._densify_block_encoder(Wb[0])
