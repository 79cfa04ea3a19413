"""The spectral kernel layer's package entry and its parents: rows go live
with their modules, and __all__ lists the bound names in order."""
import importlib
import pytest

SKM = "quorvel.models.fusekernel._impl._skm"
ALL = ["MSSKM", "SpectralMixture", "GramMixture", "init_banks", "VariationalMSSKM", "SpectralInterpreter",
       "FanovaResult", "feature_importance", "fanova"]


def test_bound_names_are_the_modules_own_objects():
    pkg = importlib.import_module(SKM)
    from quorvel.models.fusekernel._impl._skm import gram, mixture

    built = [n for n in ALL if pkg._module_in_build(f"{SKM}.{ALL_SOURCES[n]}")]
    assert pkg.__all__ == built
    assert {"SpectralMixture", "GramMixture", "init_banks"} <= set(built)
    assert pkg.init_banks is mixture.init_banks and pkg.GramMixture is gram.GramMixture
    namespace = {}
    exec(f"from {SKM} import *", namespace)
    assert sorted(k for k in namespace if not k.startswith("__")) == sorted(built)
    assert not hasattr(pkg, "init_omega") and not hasattr(pkg, "init_density")


ALL_SOURCES = {"MSSKM": "model", "SpectralMixture": "mixture", "GramMixture": "gram", "init_banks": "mixture",
               "VariationalMSSKM": "variational", "SpectralInterpreter": "interpret", "FanovaResult": "interpret",
               "feature_importance": "interpret", "fanova": "interpret"}


@pytest.mark.parametrize(
    "package, module, names, after",
    [
        (SKM, "interpret", ["SpectralInterpreter", "FanovaResult", "feature_importance", "fanova"],
         "VariationalMSSKM"),
        ("quorvel.models.fusekernel._impl", "interpret",
         ["channel_contributions", "feature_importance", "fanova", "spectral_interpreter"], "FuseExplanation"),
        ("quorvel.models.fusekernel", "api", ["QvFuseKernelRegressor", "QvFuseKernelClassifier"], None),
    ],
)
def test_rows_go_live_when_their_module_lands(monkeypatch, stand_in, package, module, names, after):
    """Recording doubles of a later module are bound, in their place, once the package hears it is built."""
    pkg = importlib.import_module(package)
    before = list(pkg.__all__)
    assert not set(names) & set(before)
    doubles = {n: type(n, (), {}) for n in names}
    stand_in(f"{package}.{module}", **doubles)
    real = pkg._module_in_build
    monkeypatch.setattr(pkg, "_module_in_build", lambda n: n == f"{package}.{module}" or real(n))
    try:
        importlib.reload(pkg)
        assert all(getattr(pkg, n) is doubles[n] for n in names)
        start = pkg.__all__.index(names[0])
        assert pkg.__all__[start:start + len(names)] == names
        assert after is None or pkg.__all__.index(after) < start
    finally:
        monkeypatch.undo()
        for n in names:
            delattr(pkg, n)
        importlib.reload(pkg)
    assert pkg.__all__ == before
