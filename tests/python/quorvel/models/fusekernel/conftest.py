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


@pytest.fixture(scope="session")
def classic_fit():
    """classic_fit(X, y, **settings) of _impl/test_model.py: a classic-path regression model whose
    fitted state is filled step by step from real components, for the analyses built on a fit."""
    import importlib.util
    import pathlib

    path = pathlib.Path(__file__).parent / "_impl" / "test_model.py"
    found = importlib.util.spec_from_file_location("_fusekernel_classic_fit", path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module.classic_fit
