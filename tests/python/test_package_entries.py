"""The package bodies of quorvel and vistrel: process-wide effects and public names."""
import json


def test_quorvel_import_silences_warnings_and_logging(fresh_python):
    out = fresh_python(
        """
import json, logging, sys, warnings, io
stream = io.StringIO()
logging.basicConfig(stream=stream, level=logging.DEBUG)
before = list(warnings.filters)
import quorvel
# logging is dropped from the end of the body on; what dependencies log while
# they are imported comes before that
stream.seek(0)
stream.truncate()
catch_all = ("ignore", None, Warning, None, 0)
buf = io.StringIO()
old = sys.stderr
sys.stderr = buf
warnings.warn("shown?", UserWarning)
warnings.warn("deprecated?", DeprecationWarning)
sys.stderr = old
logging.getLogger("any.logger").critical("dropped?")
print(json.dumps({
    # torch, imported by the body, puts filters of its own in front later
    "catch_all": warnings.filters.count(catch_all),
    "before_old_filters": warnings.filters.index(catch_all) < len(warnings.filters) - len(before),
    "warnings_shown": buf.getvalue(),
    "logged": stream.getvalue(),
    "disabled_level": logging.root.manager.disable,
    "bound": [quorvel.warnings is warnings, quorvel.sys is sys, quorvel.logging is logging],
}))
"""
    )
    info = json.loads(out)
    assert info["catch_all"] == 1
    assert info["before_old_filters"] is True
    assert info["warnings_shown"] == ""
    assert info["logged"] == ""
    assert info["disabled_level"] == 2**63 - 1
    assert info["bound"] == [True, True, True]


def test_submodule_import_has_the_same_process_wide_effects(fresh_python):
    out = fresh_python(
        """
import json, logging, warnings
import quorvel._version
print(json.dumps([("ignore", None, Warning, None, 0) in warnings.filters, logging.root.manager.disable]))
"""
    )
    assert json.loads(out) == [True, 2**63 - 1]


def test_second_import_does_not_rerun_the_body(fresh_python):
    out = fresh_python(
        """
import json, logging, warnings, importlib
import quorvel
calls = []
real_filter, real_disable = warnings.filterwarnings, logging.disable
warnings.filterwarnings = lambda *a, **k: calls.append("filter")
logging.disable = lambda *a, **k: calls.append("disable")
import quorvel
importlib.import_module("quorvel")
warnings.filterwarnings, logging.disable = real_filter, real_disable
print(json.dumps(calls))
"""
    )
    assert json.loads(out) == []


def test_user_code_may_change_the_settings_afterwards(fresh_python):
    out = fresh_python(
        """
import json, logging, io, warnings
import quorvel
logging.disable(logging.NOTSET)
stream = io.StringIO()
logger = logging.getLogger("mine")
logger.addHandler(logging.StreamHandler(stream))
logger.error("kept")
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    warnings.warn("visible")
print(json.dumps([stream.getvalue().strip(), [str(w.message) for w in caught]]))
"""
    )
    assert json.loads(out) == ["kept", ["visible"]]


def test_quorvel_names_and_version(fresh_python):
    out = fresh_python(
        """
import json, torch
import quorvel, quorvel._version
ns = {}
exec("from quorvel import *", ns)
print(json.dumps({
    "version": quorvel.__version__,
    "module_version": quorvel._version.__version__,
    "version_doc": quorvel._version.__doc__.splitlines()[0],
    "date": quorvel.__date__,
    "doc": quorvel.__doc__,
    "torch": quorvel._torch is torch,
    "star": sorted(k for k in ns if k != "__builtins__"),
    "all": quorvel.__all__,
}))
"""
    )
    info = json.loads(out)
    assert info["version"] == info["module_version"] == "2.1.0"
    assert info["version_doc"] == "Single source of truth for the Quorvel version."
    assert info["date"] == "2025.09"
    assert info["doc"] is None
    assert info["torch"] is True
    assert isinstance(info["all"], list)
    assert set(info["all"]) <= {"DataSet", "ModelZoo", "TestSuite", "check_dependencies"}
    # a star import binds exactly __all__
    assert info["star"] == sorted(info["all"])


def test_quorvel_without_torch(fresh_python):
    out = fresh_python(
        """
import json, sys
import importlib.abc
class NoTorch(importlib.abc.MetaPathFinder):  # the import of torch raises ImportError
    def find_spec(self, name, path, target=None):
        if name.split(".")[0] == "torch":
            raise ModuleNotFoundError("No module named 'torch'", name="torch")
sys.meta_path.insert(0, NoTorch())
import quorvel
print(json.dumps(hasattr(quorvel, "_torch")))
"""
    )
    assert json.loads(out) is False


def test_quorvel_torch_failure_outside_exception_family_propagates(python_process):
    proc = python_process(
        """
import sys, types, importlib.abc
class Interrupting(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path, target=None):
        if name == "torch":
            raise KeyboardInterrupt
sys.meta_path.insert(0, Interrupting())
import quorvel
print("imported")
quorvel._torch
"""
    )
    assert proc.returncode != 0
    assert proc.stdout.strip() == "imported"
    assert "KeyboardInterrupt" in proc.stderr


def test_import_loads_neither_torch_nor_mlflow_until_first_use(fresh_python):
    out = fresh_python(
        """
import json, os, sys, importlib.abc
seen = {}
class Watch(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path, target=None):
        if name == "torch":
            seen["mps_fallback"] = os.environ.get("PYTORCH_ENABLE_MPS_FALLBACK")
        return None
sys.meta_path.insert(0, Watch())
import quorvel, vistrel
import quorvel.data.base, quorvel.models.local_model_zoo, quorvel.testsuite.local_testsuite
import quorvel.utils.mlflow
after_import = sorted(m for m in ("torch", "mlflow") if m in sys.modules)
listed = "_torch" in dir(quorvel) and "MlflowClient" in dir(quorvel.data.base)
torch_first = quorvel._torch
import torch, mlflow, mlflow.exceptions
print(json.dumps({
    "after_import": after_import,
    "listed": listed,
    "torch": torch_first is torch and quorvel.__dict__["_torch"] is torch,
    "mps_fallback": seen.get("mps_fallback"),
    "mlflow": [quorvel.data.base.mlflow is mlflow,
               quorvel.data.base.MlflowClient is mlflow.MlflowClient,
               quorvel.models.local_model_zoo.MlflowException is mlflow.exceptions.MlflowException,
               quorvel.testsuite.local_testsuite.MlflowClient is mlflow.MlflowClient,
               quorvel.utils.mlflow.mlflow is mlflow],
}))
"""
    )
    info = json.loads(out)
    assert info["after_import"] == []
    assert info["listed"] is True
    assert info["torch"] is True
    # the models package's environment setting is made before torch loads
    assert info["mps_fallback"] == "1"
    assert info["mlflow"] == [True] * 5


def test_unknown_module_attribute_is_still_an_attribute_error(fresh_python):
    out = fresh_python(
        """
import json
import quorvel, quorvel.data.base
try:
    quorvel.data.base.no_such_name
except AttributeError as e:
    print(json.dumps(str(e)))
"""
    )
    assert json.loads(out) == "module 'quorvel.data.base' has no attribute 'no_such_name'"


def test_vistrel_names_and_version(fresh_python):
    out = fresh_python(
        """
import json, sys
import vistrel
ns = {}
exec("from vistrel import *", ns)
print(json.dumps({
    "version": vistrel.__version__,
    "doc": vistrel.__doc__,
    "star": sorted(k for k in ns if k != "__builtins__"),
    "all": vistrel.__all__,
    "threads": __import__("threading").active_count(),
    "plot_names": sorted(k for k in vars(__import__("vistrel.plot").plot) if not k.startswith("__")),
    "plot_submodules": sorted(k.rsplit(".", 1)[1] for k in sys.modules if k.startswith("vistrel.plot.")
                              and k.count(".") == 2),
    "figure": vistrel.Figure is sys.modules["vistrel.plot.container"].Figure,
}))
"""
    )
    info = json.loads(out)
    assert info["version"] == "0.1.1"
    assert info["doc"] is None
    assert info["star"] == sorted(info["all"])
    assert "__version__" not in info["star"]
    assert info["threads"] == 1  # importing starts no server
    # vistrel.plot binds nothing beyond the sub-modules imported so far
    assert info["plot_names"] == info["plot_submodules"]
    assert info["figure"] is True


def test_ipython_catboost_and_lightgbm_load_on_first_use(fresh_python):
    out = fresh_python(
        """
import json, sys
import quorvel, vistrel
import quorvel.utils.results as results
import quorvel.models.wrappers.builtin.catboost as wrappers
import quorvel.models.wrappers.builtin.lightgbm as lgbm_wrappers
import vistrel.render.renderer as renderer
after_import = sorted(m for m in ("IPython", "catboost", "lightgbm") if m in sys.modules)
listed = ["HTML" in dir(results), "ipy_display" in dir(results), "display" in dir(renderer),
          "CatBoostRegressor" in dir(wrappers), "CatBoostClassifier" in dir(wrappers),
          "LGBMRegressor" in dir(lgbm_wrappers), "LGBMClassifier" in dir(lgbm_wrappers)]
# building a wrapper is what loads catboost, before any of its names is read
built = wrappers.QvCatBoostRegressor(iterations=2, depth=2, verbose=False)
lgbm_built = lgbm_wrappers.QvLGBMClassifier(n_estimators=2)
import catboost, lightgbm
import IPython.display
real = [type(lgbm_built.estimator) is lightgbm.LGBMClassifier,
        lgbm_wrappers.LGBMRegressor is lightgbm.LGBMRegressor,
        type(lgbm_wrappers.QvLGBMRegressor(n_estimators=2).estimator) is lightgbm.LGBMRegressor,
        type(built.estimator) is catboost.CatBoostRegressor,
        type(wrappers.QvCatBoostClassifier(iterations=2).estimator) is catboost.CatBoostClassifier,
        wrappers.CatBoostRegressor is catboost.CatBoostRegressor,
        wrappers.CatBoostClassifier is catboost.CatBoostClassifier,
        wrappers.__dict__["CatBoostRegressor"] is catboost.CatBoostRegressor,
        results.HTML is IPython.display.HTML,
        results.ipy_display is IPython.display.display,
        renderer.display is IPython.display]
# the wrapper reads the module's name when it builds, so a replacement there is what it builds
class Recording(catboost.CatBoostRegressor):
    pass
wrappers.CatBoostRegressor = Recording
patched = type(wrappers.QvCatBoostRegressor(iterations=2).estimator) is Recording
print(json.dumps({"after_import": after_import, "listed": listed, "real": real, "patched": patched}))
"""
    )
    info = json.loads(out)
    assert info["after_import"] == []
    assert info["listed"] == [True] * 7
    assert info["real"] == [True] * 11
    assert info["patched"] is True
