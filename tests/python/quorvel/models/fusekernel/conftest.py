import pytest
import torch


@pytest.fixture(autouse=True)
def one_torch_thread():
    """The tensors here are tiny: one thread avoids oversubscribing a shared machine."""
    before = torch.get_num_threads()
    torch.set_num_threads(1)
    yield
    torch.set_num_threads(before)


@pytest.fixture(autouse=True)
def one_blas_thread():
    """numpy's BLAS threads spin on a loaded machine; the tests' matrices are small."""
    from threadpoolctl import threadpool_limits

    with threadpool_limits(limits=1, user_api="blas"):
        yield
