"""The dependency diagnostic, on fabricated distribution metadata (and a
recording import, or modules written for the test, where imports matter)."""
from __future__ import annotations

import importlib
import inspect
import sys
import types
from typing import NamedTuple, Optional

import pytest

import quorvel
import quorvel._deps as D


class FakeMetadata:
    """Stands in for importlib.metadata: declared requirements, installed versions
    and the top-level modules of the distributions (none unless given)."""

    PackageNotFoundError = D._md.PackageNotFoundError

    def __init__(self, requires, installed, own="2.1.0", modules=None):
        self._requires, self._installed, self._own = requires, installed, own
        self._modules = modules or {}

    def packages_distributions(self):
        return {module: list(dists) for module, dists in self._modules.items()}

    def requires(self, dist):
        if self._requires is False:
            raise self.PackageNotFoundError(dist)
        return self._requires

    def version(self, dist):
        if dist == "Quorvel" and self._own is not None:
            return self._own
        if dist not in self._installed:
            raise self.PackageNotFoundError(dist)
        return self._installed[dist]


@pytest.fixture
def fake(monkeypatch):
    def install(requires, installed=None, own="2.1.0", modules=None):
        monkeypatch.setattr(D, "_md", FakeMetadata(requires, installed or {}, own, modules))

    return install


class RecordingImport:
    """Stands in for importlib.import_module: records the names and raises the
    error given for a name."""

    def __init__(self, errors=None):
        self.names, self.errors = [], errors or {}

    def __call__(self, name):
        self.names.append(name)
        if name in self.errors:
            raise self.errors[name]
        return types.ModuleType(name)


@pytest.fixture
def imports(monkeypatch):
    def install(errors=None):
        recorder = RecordingImport(errors)
        monkeypatch.setattr(D, "_import_module", recorder)
        return recorder

    return install


def test_module_shape():
    assert D.__doc__.splitlines()[0] == "Runtime dependency diagnostic for Quorvel."
    assert D._md.__name__ == "importlib.metadata"
    assert (D._DIST_NAME, D.OK, D.MISSING, D.MISMATCH, D.UNKNOWN) == ("Quorvel", "ok", "missing", "mismatch", "unknown")
    assert quorvel.check_dependencies is D.check_dependencies
    assert "check_dependencies" in quorvel.__all__
    sig = inspect.signature(D.check_dependencies)
    assert str(sig) == "(*, verbose: 'bool' = True) -> 'bool'"
    with pytest.raises(TypeError):
        D.check_dependencies(False)
    assert D.check_dependencies.__doc__.startswith("Diagnose Quorvel's installed dependencies against its declared")
    assert "``True`` if every declared dependency is present and compatible." in D.check_dependencies.__doc__
    assert D._required_distributions.__doc__.startswith(
        "Parse the package's ``Requires-Dist`` metadata into Requirement objects.")
    assert D.collect_dependency_status.__doc__ == (
        "Return the status of every active declared dependency (no printing).")


def test_dep_status_is_a_named_tuple_like_the_class_statement():
    class Reference(NamedTuple):
        name: str
        required: str
        installed: Optional[str]
        status: str

    s = D.DepStatus("numpy", ">=1.24", "1.26.4", "ok")
    assert isinstance(s, tuple) and s._fields == Reference._fields
    assert D.DepStatus.__annotations__ == Reference.__annotations__
    assert D.DepStatus.__doc__ == "Result of checking one declared dependency."
    assert s == ("numpy", ">=1.24", "1.26.4", "ok") and s.ok is True
    assert D.DepStatus(name="x", required="", installed=None, status="missing").ok is False
    assert s.pip_target() == "numpy>=1.24"
    assert D.DepStatus("x", "", "1", "ok").pip_target() == "x"
    assert D.DepStatus.pip_target.__doc__ == "The argument to ``pip install`` that would satisfy this requirement."
    assert repr(s) == "DepStatus(name='numpy', required='>=1.24', installed='1.26.4', status='ok')"


def test_classification(fake):
    fake(
        [
            "alpha>=1.0", "beta", "gamma>=2,<3", "delta>=1", "eps>=1.0", "zeta", "theta[extra]>=1",
            "win; sys_platform == 'win32'", "opt; extra == 'dev'", "here; python_version >= '3'", "beta>0",
        ],
        {"alpha": "1.2", "beta": "not-a-version", "gamma": "3.1", "delta": "weird!", "eps": "2.0rc1",
         "theta": "1.5", "win": "1.0", "opt": "1.0", "here": "0.1"},
    )
    got = D.collect_dependency_status()
    assert all(isinstance(s, D.DepStatus) for s in got)
    assert [tuple(s) for s in got] == [
        ("alpha", ">=1.0", "1.2", "ok"),
        ("beta", "", "not-a-version", "ok"),  # no specifier: not parsed
        ("gamma", "<3,>=2", "3.1", "mismatch"),
        ("delta", ">=1", "weird!", "unknown"),
        ("eps", ">=1.0", "2.0rc1", "ok"),  # a pre-release is judged by the specifiers alone
        ("zeta", "", None, "missing"),
        ("theta", ">=1", "1.5", "ok"),
        ("here", "", "0.1", "ok"),
        ("beta", ">0", "not-a-version", "unknown"),  # named twice, two records
    ]


def test_no_metadata_raises_before_any_output(fake, capsys):
    fake(False)
    with pytest.raises(D._md.PackageNotFoundError) as info:
        D.check_dependencies()
    assert info.value.args == ("'Quorvel' distribution metadata not found. check_dependencies() reads the installed "
                               "wheel's metadata; it cannot run against an uninstalled source tree.",)
    assert isinstance(info.value.__context__, D._md.PackageNotFoundError)
    assert info.value.__cause__ is None
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("requires", [None, []])
def test_nothing_declared(fake, capsys, requires):
    fake(requires)
    assert D.collect_dependency_status() == []
    assert D.check_dependencies() is True
    assert capsys.readouterr().out == (
        "Quorvel dependency check (Quorvel 2.1.0)\n" + "-" * 36 + "\n\nAll dependencies satisfied.\n")


def test_report_all_satisfied(fake, capsys):
    fake(["abc", "longername>=1"], {"abc": "0.1", "longername": "1.0.0.0.0.0.0.1"}, own=None)
    assert D.check_dependencies() is True
    assert capsys.readouterr().out.splitlines() == [
        "Quorvel dependency check (Quorvel unknown)",
        "-" * 42,
        "  [  ok ] abc         have 0.1          need any",
        "  [  ok ] longername  have 1.0.0.0.0.0.0.1 need >=1",  # a long version is printed whole
        "",
        "All dependencies satisfied.",
    ]


def test_report_with_problems(fake, capsys):
    fake(["abc>=2", "de", "fgh>=1"], {"abc": "1.0", "fgh": "x y"})
    assert D.check_dependencies(verbose=False) is False
    assert capsys.readouterr().out == ""
    assert D.check_dependencies() is False
    assert capsys.readouterr().out.splitlines() == [
        "Quorvel dependency check (Quorvel 2.1.0)",
        "-" * 35,
        "  [VER! ] abc  have 1.0          need >=2",
        "  [MISS ] de   have -            need any",
        "  [  ?  ] fgh  have x y          need >=1",
        "",
        "3 dependency issue(s) found. To fix:",
        "",
        "    pip install 'abc>=2' 'de' 'fgh>=1'",
        "",
        "(Normally `pip install quorvel` pulls these in automatically; a gap here usually means a dependency was "
        "removed or a version was pinned elsewhere in the environment.)",
    ]


def test_print_report_directly(capsys):
    rows = [D.DepStatus("ab", "", "", "ok"), D.DepStatus("cd", "==1", None, "missing")]
    assert D._print_report(rows, rows[1:]) is None
    out = capsys.readouterr().out.splitlines()
    assert out[1] == "-" * 34
    assert out[2] == "  [  ok ] ab  have -            need any"  # an empty version shows as "-"
    assert out[5] == "1 dependency issue(s) found. To fix:" and out[7] == "    pip install 'cd==1'"
    with pytest.raises(KeyError):
        D._print_report([D.DepStatus("x", "", "1", "odd")], [])


def test_the_import_check_names():
    assert D.NO_IMPORT == "no import"
    assert D._import_module is importlib.import_module
    assert issubclass(D.DepImportFailure, D.DepStatus)
    record = D.DepImportFailure("x", "", "1", D.NO_IMPORT)
    assert record == ("x", "", "1", "no import") and record.ok is False and record.error is None
    assert D.DepImportFailure.__doc__.startswith("A declared dependency that is present and compatible but does not")


def test_a_dependency_that_does_not_import(fake, imports, capsys):
    fake(["numpyish>=1", "extra-kit>=0.3,<1", "gone>=1", "old>=2"],
         {"numpyish": "2.0", "extra-kit": "0.3.0", "old": "1.0"},
         modules={"numpyish": ["numpyish"], "extra_kit": ["extra-kit"], "old": ["old"], "gone": ["gone"]})
    recorder = imports({"extra_kit": ValueError("numpy.dtype size changed, may indicate binary incompatibility. "
                                                "Expected 96 from C header, got 88 from PyObject\nmore detail")})
    got = D.collect_dependency_status()
    assert [tuple(s) for s in got] == [
        ("numpyish", ">=1", "2.0", "ok"),
        ("extra-kit", "<1,>=0.3", "0.3.0", "no import"),
        ("gone", ">=1", None, "missing"),
        ("old", ">=2", "1.0", "mismatch"),
    ]
    assert recorder.names == ["numpyish", "extra_kit"]  # only what is present and in range is imported
    failure = got[1]
    assert isinstance(failure, D.DepImportFailure) and failure.ok is False
    assert failure.error == ("ValueError: numpy.dtype size changed, may indicate binary incompatibility. Expected 96 "
                             "from C header, got 88 from PyObject")
    assert [type(s) for s in got] == [D.DepStatus, D.DepImportFailure, D.DepStatus, D.DepStatus]
    recorder.names.clear()
    assert D.check_dependencies() is False
    assert capsys.readouterr().out.splitlines() == [
        "Quorvel dependency check (Quorvel 2.1.0)",
        "-" * 41,
        "  [  ok ] numpyish   have 2.0          need >=1",
        "  [IMP! ] extra-kit  have 0.3.0        need <1,>=0.3",
        "          does not import: ValueError: numpy.dtype size changed, may indicate binary incompatibility. "
        "Expected 96 from C header, got 88 from PyObject",
        "  [MISS ] gone       have -            need >=1",
        "  [VER! ] old        have 1.0          need >=2",
        "",
        "3 dependency issue(s) found. To fix:",
        "",
        "    pip install 'gone>=1' 'old>=2'",
        "    pip install --force-reinstall --no-cache-dir 'extra-kit<1,>=0.3'",
        "",
        "(Normally `pip install quorvel` pulls these in automatically; a gap here usually means a dependency was "
        "removed or a version was pinned elsewhere in the environment.)",
        "",
        "(A package that is installed but does not import was usually built for another Python or numpy, or is "
        "damaged; if a fresh copy fails too, build it from source with --no-binary or install a version made for "
        "this environment.)",
    ]
    assert recorder.names == ["numpyish", "extra_kit"]


@pytest.mark.parametrize("name, modules, imported", [
    ("scikit-learn", {"sklearn": ["scikit-learn"]}, ["sklearn"]),
    ("torch", {"functorch": ["torch"], "torch": ["torch"], "torchgen": ["torch"]}, ["torch"]),  # its own name
    ("ipython", {"IPython": ["ipython"]}, ["IPython"]),  # case ignored
    ("webdriver-manager", {"webdriver_manager": ["webdriver_manager"]}, ["webdriver_manager"]),  # name normalised
    ("Pillow", {"PIL": ["Pillow"], "_imaging": ["pillow"]}, ["PIL"]),  # private modules left out
    ("two-parts", {"b": ["two_parts"], "a": ["Two.Parts"], "_c": ["two-parts"], "x": ["other"]}, ["a", "b"]),
    ("metadata-only", {"x": ["other"]}, []),  # no known module: not imported
])
def test_the_modules_imported_for_a_distribution(fake, imports, name, modules, imported):
    fake([name], {name: "1.0"}, modules=modules)
    recorder = imports()
    assert [tuple(s) for s in D.collect_dependency_status()] == [(name, "", "1.0", "ok")]
    assert recorder.names == imported


def test_only_exceptions_are_caught(fake, imports):
    fake(["halts"], {"halts": "1.0"}, modules={"halts": ["halts"]})
    imports({"halts": KeyboardInterrupt()})
    with pytest.raises(KeyboardInterrupt):
        D.collect_dependency_status()


def test_a_real_module_that_raises_on_import(fake, tmp_path, monkeypatch, capsys):
    (tmp_path / "qv_broken_ext").mkdir()
    (tmp_path / "qv_broken_ext" / "__init__.py").write_text(
        "raise ImportError('numpy.core.multiarray failed to import')\n")
    (tmp_path / "qv_fine_ext.py").write_text("VALUE = 1\n")
    (tmp_path / "qv_empty_error.py").write_text("raise RuntimeError()\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    for name in ("qv_broken_ext", "qv_fine_ext", "qv_empty_error"):
        monkeypatch.delitem(sys.modules, name, raising=False)
    fake(["qv-broken-ext", "qv-fine-ext", "qv-empty-error"],
         {"qv-broken-ext": "0.3.0", "qv-fine-ext": "1.0", "qv-empty-error": "2.0"},
         modules={"qv_broken_ext": ["qv-broken-ext"], "qv_fine_ext": ["qv_fine_ext"],
                  "qv_empty_error": ["qv-empty-error"]})
    got = D.collect_dependency_status()
    assert [(s.status, getattr(s, "error", None)) for s in got] == [
        ("no import", "ImportError: numpy.core.multiarray failed to import"), ("ok", None),
        ("no import", "RuntimeError")]
    assert sys.modules["qv_fine_ext"].VALUE == 1 and "qv_broken_ext" not in sys.modules
    assert D.check_dependencies() is False
    assert capsys.readouterr().out.splitlines()[-7:] == [
        "          does not import: RuntimeError",
        "",
        "2 dependency issue(s) found. To fix:",
        "",
        "    pip install --force-reinstall --no-cache-dir 'qv-broken-ext' 'qv-empty-error'",
        "",
        "(A package that is installed but does not import was usually built for another Python or numpy, or is "
        "damaged; if a fresh copy fails too, build it from source with --no-binary or install a version made for "
        "this environment.)",
    ]
