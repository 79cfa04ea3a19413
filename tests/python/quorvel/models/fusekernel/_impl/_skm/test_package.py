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


def test_rows_go_live_when_their_module_lands(monkeypatch, stand_in):
    """A recording double of a later module is bound, in its place, once the package hears it is built."""
    pkg = importlib.import_module(SKM)
    marker = type("VariationalMSSKM", (), {})
    stand_in(f"{SKM}.variational", VariationalMSSKM=marker)
    real = pkg._module_in_build
    monkeypatch.setattr(pkg, "_module_in_build", lambda n: n == f"{SKM}.variational" or real(n))
    try:
        importlib.reload(pkg)
        assert pkg.VariationalMSSKM is marker
        assert pkg.__all__.index("VariationalMSSKM") == pkg.__all__.index("init_banks") + 1
    finally:
        monkeypatch.undo()
        del pkg.VariationalMSSKM
        importlib.reload(pkg)
    assert "VariationalMSSKM" not in pkg.__all__


@pytest.mark.parametrize("parent", ["quorvel.models.fusekernel", "quorvel.models.fusekernel._impl"])
def test_parents_import_and_list_only_what_exists(parent):
    pkg = importlib.import_module(parent)
    assert all(hasattr(pkg, n) for n in pkg.__all__)
    assert callable(pkg._module_in_build)
