"""The runtime's `from module import name` (qv::import_from), through the
test library's binding of it: a name, a submodule, and the errors Python's
own statement gives."""
import importlib
import sys

import pytest

from _qvtest import import_from


def python_import_error(statement):
    with pytest.raises(ImportError) as info:
        exec(statement, {})
    return info.value


def test_a_name_and_a_submodule_are_found():
    import json

    assert import_from("json", "dumps") is json.dumps
    assert import_from("json", "tool") is importlib.import_module("json.tool")  # a submodule not yet imported


@pytest.mark.parametrize("module, name", [
    ("json", "no_such_name"),  # a package
    ("json.decoder", "no_such_name"),  # a module of a file, no package
    ("sys", "no_such_name"),  # a built-in module, without a file
])
def test_a_missing_name_is_pythons_own_import_error(module, name):
    want = python_import_error(f"from {module} import {name}")
    with pytest.raises(ImportError) as info:
        import_from(module, name)
    got = info.value
    assert type(got) is ImportError  # not a ModuleNotFoundError naming a module that never existed
    assert str(got) == str(want)
    assert f"cannot import name '{name}' from '{module}'" in str(got)
    assert (got.name, got.path) == (want.name, want.path)
    assert isinstance(got.__cause__, ModuleNotFoundError)


def test_an_error_inside_an_existing_submodule_is_its_own(tmp_path, monkeypatch):
    package = tmp_path / "qv_probe_package"
    package.mkdir()
    (package / "__init__.py").write_text("")
    (package / "broken.py").write_text("import qv_probe_absent_module\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    monkeypatch.delitem(sys.modules, "qv_probe_package", raising=False)
    with pytest.raises(ModuleNotFoundError, match="^No module named 'qv_probe_absent_module'$"):
        import_from("qv_probe_package", "broken")


def test_a_missing_module_is_its_module_not_found_error():
    with pytest.raises(ModuleNotFoundError, match="^No module named 'qv_probe_no_module'$"):
        import_from("qv_probe_no_module", "x")


class _RaisingModule(type(sys)):
    """A module whose lookup of a public name fails with something else than
    a missing attribute (the import machinery's own names are missing)."""

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        raise KeyError(name)


def test_each_call_reads_the_module_sys_modules_holds_now(monkeypatch):
    first, second = type(sys)("qv_probe_swapped"), type(sys)("qv_probe_swapped")
    first.value, second.value = "first", "second"
    monkeypatch.setitem(sys.modules, "qv_probe_swapped", first)
    assert import_from("qv_probe_swapped", "value") == "first"
    monkeypatch.setitem(sys.modules, "qv_probe_swapped", second)
    assert import_from("qv_probe_swapped", "value") == "second"


@pytest.mark.parametrize("held, error", [
    (None, ModuleNotFoundError),  # set to None: the import is halted
    (_RaisingModule("qv_probe_raising"), KeyError),  # passed on, not read as a missing name
])
def test_what_sys_modules_holds_fails_as_the_statement_does(monkeypatch, held, error):
    monkeypatch.setitem(sys.modules, "qv_probe_raising", held)
    with pytest.raises(error) as want:
        exec("from qv_probe_raising import value", {})
    with pytest.raises(error) as got:
        import_from("qv_probe_raising", "value")
    assert str(got.value) == str(want.value)


def test_a_package_that_is_not_installed_fails_its_loaded_submodule(monkeypatch):
    import json.decoder  # noqa: F401  (loaded, as a library loads its parts)

    monkeypatch.setitem(sys.modules, "json", None)  # the package stands for one not installed
    with pytest.raises(ModuleNotFoundError) as want:
        exec("import json.decoder", {})
    with pytest.raises(ModuleNotFoundError) as got:
        import_from("json.decoder", "JSONDecoder")
    assert str(got.value) == str(want.value)
