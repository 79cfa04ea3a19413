"""Torch helpers: device choice, seeding, the generator guard and the tensor loader."""
import os
import random

import numpy as np
import pytest
import torch

from quorvel.models.utils import FastTensorDataLoader, PreservedRandomState, get_torch_device, set_seed


@pytest.mark.parametrize("rows, batch, sizes", [
    (100, 32, [32, 32, 32, 4]),
    (96, 32, [32, 32, 32]),
    (0, 32, []),
    (5, 32, [5]),
])
def test_batches(rows, batch, sizes):
    x, y = torch.arange(rows * 2).reshape(rows, 2), torch.arange(rows)
    loader = FastTensorDataLoader(x, y, batch_size=batch)
    assert len(loader) == len(sizes) and loader.tensors == (x, y) and loader.dataset_len == rows
    batches = list(loader)
    assert [b[0].shape[0] for b in batches] == sizes
    assert all(len(b) == 2 and torch.equal(b[0][:, 0] // 2, b[1]) for b in batches)
    if rows:
        assert torch.equal(torch.cat([b[1] for b in batches]), y)  # row order kept without shuffling
        assert batches[0][0].data_ptr() == x.data_ptr()  # slices are views
    with pytest.raises(StopIteration):
        next(loader)
    assert loader.tensors[0] is x


def test_one_tensor_and_restarts():
    loader = FastTensorDataLoader(torch.arange(10), batch_size=4)
    it = iter(loader)
    assert it is loader
    first = next(it)
    assert isinstance(first, tuple) and len(first) == 1
    next(it)
    iter(loader)  # a new pass restarts at row 0
    assert torch.equal(next(loader)[0], torch.arange(4))


def test_shuffled_passes_keep_rows_aligned():
    x = torch.arange(50).reshape(25, 2)
    y = torch.arange(25)
    loader = FastTensorDataLoader(x, y, batch_size=7, shuffle=True)
    set_seed(3)
    first = torch.cat([b[1] for b in loader])
    assert isinstance(loader.tensors, list) and len(loader) == 4
    assert sorted(first.tolist()) == list(range(25)) and first.tolist() != list(range(25))
    for bx, by in loader:
        assert torch.equal(bx[:, 0] // 2, by)
    set_seed(3)
    again = FastTensorDataLoader(x, y, batch_size=7, shuffle=True)
    assert torch.equal(torch.cat([b[1] for b in again]), first)


@pytest.mark.parametrize("tensors, kw, error", [
    ((torch.zeros(3), torch.zeros(4)), {}, AssertionError),
    ((), {}, IndexError),
    ((torch.zeros(3),), {"batch_size": 0}, ZeroDivisionError),
])
def test_loader_refusals(tensors, kw, error):
    with pytest.raises(error):
        FastTensorDataLoader(*tensors, **kw)
    with pytest.raises(AttributeError):
        next(FastTensorDataLoader(torch.zeros(3)))  # never iterated: no cursor


@pytest.mark.parametrize("mps, cuda, device", [(True, True, "mps"), (False, True, "cuda"), (False, False, "cpu")])
def test_device_choice(monkeypatch, mps, cuda, device):
    asked = []
    monkeypatch.setattr(torch.backends.mps, "is_available", lambda: asked.append("mps") or mps)
    monkeypatch.setattr(torch.cuda, "is_available", lambda: asked.append("cuda") or cuda)
    assert get_torch_device(None) == device
    assert asked == (["mps"] if mps else ["mps", "cuda"])
    assert get_torch_device("cuda:1") == "cuda:1" and get_torch_device(3) == 3


def test_set_seed(monkeypatch):
    monkeypatch.setenv("PYTHONHASHSEED", "0")
    monkeypatch.setattr(torch.backends.cudnn, "deterministic", False)
    monkeypatch.setattr(torch.backends.cudnn, "benchmark", True)
    with PreservedRandomState():
        set_seed(7)
        draws = (random.random(), np.random.rand(), torch.rand(1).item())
        set_seed(7)
        assert (random.random(), np.random.rand(), torch.rand(1).item()) == draws
        assert os.environ["PYTHONHASHSEED"] == "7"
        assert torch.backends.cudnn.deterministic is True and torch.backends.cudnn.benchmark is False
    # The guard puts back what set_seed changed: the variable and cudnn's flags.
    assert os.environ["PYTHONHASHSEED"] == "0"
    assert torch.backends.cudnn.deterministic is False and torch.backends.cudnn.benchmark is True
    monkeypatch.delenv("PYTHONHASHSEED")
    with PreservedRandomState():
        set_seed(3)
    assert "PYTHONHASHSEED" not in os.environ  # absent before, absent after


def test_set_seed_with_cuda(monkeypatch):
    seeded = []
    monkeypatch.setattr(torch.cuda, "is_available", lambda: True)
    monkeypatch.setattr(torch.cuda, "manual_seed", lambda s: seeded.append(("one", s)))
    monkeypatch.setattr(torch.cuda, "manual_seed_all", lambda s: seeded.append(("all", s)))
    monkeypatch.setattr(torch.cuda, "get_rng_state_all", lambda: ["state"])
    monkeypatch.setattr(torch.cuda, "set_rng_state_all", lambda states: seeded.append(("restored", states)))
    with PreservedRandomState():
        set_seed(5)
    # torch.manual_seed itself seeds every CUDA device first
    assert seeded[-3:] == [("one", 5), ("all", 5), ("restored", ["state"])]


def test_guard_restores_generators_and_threads_after_errors():
    random.seed(1)
    np.random.seed(1)
    torch.manual_seed(1)
    threads = torch.get_num_threads()
    expected = (random.random(), np.random.rand(), torch.rand(1).item())
    random.seed(1)
    np.random.seed(1)
    torch.manual_seed(1)
    with pytest.raises(RuntimeError, match="inside"):
        with PreservedRandomState() as guard:
            assert isinstance(guard, PreservedRandomState)
            set_seed(99)
            torch.set_num_threads(1)
            random.random(), np.random.rand(), torch.rand(3)
            raise RuntimeError("inside")
    assert torch.get_num_threads() == threads
    assert (random.random(), np.random.rand(), torch.rand(1).item()) == expected
