"""How the two libraries load and serve the modules of both packages."""
import json

import pytest

LOADED_LIBRARIES = """
import json
def loaded():
    names = set()
    for line in open("/proc/self/maps"):
        path = line.split()[-1]
        for lib in ("quorvel", "vistrel"):
            if path.rsplit("/", 1)[-1].startswith(lib + ".cpython"):
                names.add(lib)
    return sorted(names)
"""


@pytest.mark.parametrize("first,second", [("quorvel", "vistrel"), ("vistrel", "quorvel")])
def test_first_library_serves_both_packages(fresh_python, first, second):
    out = fresh_python(
        LOADED_LIBRARIES
        + f"""
import {first}
import {second}
import importlib.machinery as m
print(json.dumps({{
    "loaded": loaded(),
    "first_loader": type({first}.__spec__.loader).__name__,
    "second_loader": type({second}.__spec__.loader).__name__,
}}))
"""
    )
    info = json.loads(out)
    assert info["loaded"] == [first]
    assert info["first_loader"] == "ExtensionFileLoader"
    assert info["second_loader"] == "EmbeddedModuleFinder"


def test_module_attributes_point_into_the_data_tree(fresh_python):
    out = fresh_python(
        """
import json, os, quorvel, quorvel.utils, quorvel._version, vistrel, vistrel.plot
root = os.path.dirname(os.path.realpath(quorvel.__spec__.origin))
def rel(p): return os.path.relpath(p, root)
mods = [quorvel, quorvel.utils, quorvel._version, vistrel, vistrel.plot]
print(json.dumps({
    "files": {m.__name__: rel(m.__file__) for m in mods},
    "paths": {m.__name__: [rel(p) for p in m.__path__] for m in mods if hasattr(m, "__path__")},
    "specs": {m.__name__: m.__spec__.name for m in mods},
    "loaders": sorted({type(m.__loader__).__name__ for m in mods[1:]}),
    "data_dir": os.path.isdir(os.path.join(os.path.dirname(vistrel.__file__), "render", "frontend", "dist", "js")),
}))
"""
    )
    info = json.loads(out)
    assert info["files"] == {
        "quorvel": "quorvel/__init__",
        "quorvel.utils": "quorvel/utils/__init__",
        "quorvel._version": "quorvel/_version",
        "vistrel": "vistrel/__init__",
        "vistrel.plot": "vistrel/plot/__init__",
    }
    assert info["paths"] == {
        "quorvel": ["quorvel"],
        "quorvel.utils": ["quorvel/utils"],
        "vistrel": ["vistrel"],
        "vistrel.plot": ["vistrel/plot"],
    }
    assert info["specs"] == {k: k for k in info["specs"]}
    assert info["loaders"] == ["EmbeddedModuleFinder"]
    # the chart libraries are found relative to a module's __file__
    assert info["data_dir"]


def test_submodule_import_runs_the_package_bodies_first(fresh_python):
    out = fresh_python(
        """
import sys, json
import quorvel._version
import vistrel.plot
print(json.dumps({
    "quorvel": "quorvel" in sys.modules and sys.modules["quorvel"].__version__,
    "vistrel": sys.modules["vistrel"].__version__,
    "child_bound": sys.modules["quorvel"]._version is sys.modules["quorvel._version"],
}))
"""
    )
    assert json.loads(out) == {"quorvel": "2.1.0", "vistrel": "0.1.1", "child_bound": True}


def test_failing_body_leaves_nothing_registered_and_reruns(fresh_python):
    out = fresh_python(
        """
import sys, json
import _qvtest
sys._qvtest_fail = True
try:
    import _qvtest.flaky
    failed = None
except RuntimeError as e:
    failed = str(e)
after_failure = {
    "in_modules": "_qvtest.flaky" in sys.modules,
    "bound_on_parent": hasattr(_qvtest, "flaky"),
}
sys._qvtest_fail = False
import _qvtest.flaky
print(json.dumps({"failed": failed, **after_failure, "runs": sys._qvtest_runs, "ready": _qvtest.flaky.ready}))
"""
    )
    assert json.loads(out) == {
        "failed": "flaky body failed",
        "in_modules": False,
        "bound_on_parent": False,
        "runs": 2,
        "ready": True,
    }


def test_failing_entry_package_body_is_not_kept(fresh_python):
    # Blocking `logging` makes the package body fail (the libraries its public
    # names import need it); the package must not stay half-initialised, and a
    # later import runs the body again. Modules that third-party imports left
    # behind in the failed run are dropped, as a fresh retry would have them.
    out = fresh_python(
        """
import sys, json, warnings
saved = sys.modules.pop("logging", None)
sys.modules["logging"] = None
import importlib.abc
class NoTorch(importlib.abc.MetaPathFinder):  # keeps torch, which needs logging, out of the failed run
    def find_spec(self, name, path, target=None):
        if name.split(".")[0] == "torch":
            raise ModuleNotFoundError("No module named 'torch'", name="torch")
blocker = NoTorch()
sys.meta_path.insert(0, blocker)
import numpy  # loaded once: numpy 2 cannot be imported twice in one process
before = set(sys.modules)
try:
    import quorvel
    error = None
except ImportError:
    error = "ImportError"
kept = "quorvel" in sys.modules
for name in set(sys.modules) - before:
    if not name.startswith(("quorvel", "vistrel")):
        del sys.modules[name]
del sys.modules["logging"]
sys.meta_path.remove(blocker)
if saved is not None:
    sys.modules["logging"] = saved
import logging
disabled_before = logging.root.manager.disable
import quorvel
print(json.dumps({"error": error, "kept": kept, "version": quorvel.__version__,
                  "disabled": [disabled_before, logging.root.manager.disable]}))
"""
    )
    assert json.loads(out) == {"error": "ImportError", "kept": False, "version": "2.1.0",
                               "disabled": [0, 2**63 - 1]}


def test_second_copy_of_a_library_refuses_to_load(fresh_python):
    out = fresh_python(
        """
import importlib.util, json, os
import quorvel
path = os.path.join(os.path.dirname(quorvel.__spec__.origin),
                    os.path.basename(quorvel.__spec__.origin).replace("quorvel", "vistrel"))
spec = importlib.util.spec_from_file_location("vistrel", path)
module = importlib.util.module_from_spec(spec)
try:
    spec.loader.exec_module(module)
    print(json.dumps(None))
except ImportError as e:
    print(json.dumps(str(e)))
"""
    )
    assert "already served by" in json.loads(out)


def test_unknown_modules_are_not_served(python_process):
    proc = python_process("import quorvel.no_such_module")
    assert proc.returncode != 0
    assert "ModuleNotFoundError: No module named 'quorvel.no_such_module'" in proc.stderr
