"""The spectral kernel layer's package entry and its parents: rows go live
with their modules, and __all__ lists the bound names in order."""
import importlib
import pytest

SKM = "quorvel.models.fusekernel._impl._skm"
ALL = ["MSSKM", "SpectralMixture", "GramMixture", "init_banks", "VariationalMSSKM", "SpectralInterpreter",
       "FanovaResult", "feature_importance", "fanova"]


def test_bound_names_are_the_modules_own_objects():
    pkg = importlib.import_module(SKM)
    from quorvel.models.fusekernel._impl._skm import gram, interpret, mixture

    built = [n for n in ALL if pkg._module_in_build(f"{SKM}.{ALL_SOURCES[n]}")]
    assert pkg.__all__ == built
    assert {"SpectralMixture", "GramMixture", "init_banks"} <= set(built)
    assert pkg.init_banks is mixture.init_banks and pkg.GramMixture is gram.GramMixture
    assert pkg.fanova is interpret.fanova and pkg.SpectralInterpreter is interpret.SpectralInterpreter
    impl = importlib.import_module("quorvel.models.fusekernel._impl")
    assert impl.SpectralInterpreter is interpret.SpectralInterpreter and impl.FanovaResult is interpret.FanovaResult
    from quorvel.models.fusekernel._impl import interpret as fuse_interpret

    assert impl.fanova is fuse_interpret.fanova and impl.channel_contributions is fuse_interpret.channel_contributions
    fusekernel = importlib.import_module("quorvel.models.fusekernel")
    from quorvel.models.fusekernel import api

    assert fusekernel.__all__ == ["QvFuseKernelRegressor", "QvFuseKernelClassifier"]
    assert fusekernel.QvFuseKernelClassifier is api.QvFuseKernelClassifier
    models = importlib.import_module("quorvel.models")
    assert models.QvFuseKernelRegressor is api.QvFuseKernelRegressor and "QvFuseKernelRegressor" in models.__all__
    namespace = {}
    exec(f"from {SKM} import *", namespace)
    assert sorted(k for k in namespace if not k.startswith("__")) == sorted(built)
    assert not hasattr(pkg, "init_omega") and not hasattr(pkg, "init_density")


ALL_SOURCES = {"MSSKM": "model", "SpectralMixture": "mixture", "GramMixture": "gram", "init_banks": "mixture",
               "VariationalMSSKM": "variational", "SpectralInterpreter": "interpret", "FanovaResult": "interpret",
               "feature_importance": "interpret", "fanova": "interpret"}


@pytest.mark.parametrize(
    "package, module, names",
    [
        (SKM, "interpret", ["SpectralInterpreter", "FanovaResult", "feature_importance", "fanova"]),
        ("quorvel.models.fusekernel._impl", "interpret",
         ["channel_contributions", "feature_importance", "fanova", "spectral_interpreter"]),
        ("quorvel.models.fusekernel", "api", ["QvFuseKernelRegressor", "QvFuseKernelClassifier"]),
    ],
)
def test_a_row_stays_dormant_while_its_module_is_missing(monkeypatch, package, module, names):
    """Every row is live now; one whose module the package hears is missing binds nothing and lists nothing."""
    pkg = importlib.import_module(package)
    before = list(pkg.__all__)
    assert set(names) <= set(before)
    real = pkg._module_in_build
    monkeypatch.setattr(pkg, "_module_in_build", lambda n: n != f"{package}.{module}" and real(n))
    try:
        for n in names:
            delattr(pkg, n)
        importlib.reload(pkg)
        assert not any(hasattr(pkg, n) for n in names) and not set(names) & set(pkg.__all__)
    finally:
        monkeypatch.undo()
        importlib.reload(pkg)
    assert pkg.__all__ == before
