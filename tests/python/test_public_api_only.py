"""Other libraries through their public API only: no module file under
src/ names pandas' internals (its block manager and blocks, its private
constructors, option tables and modules), CPython's private API (any
name that starts with "_Py") or CPython's object internals. Those change
between pandas (2.2, 2.3, 3.x) and Python versions without notice; the
public calls keep their meaning.

The same holds for the other libraries the code calls (scikit-learn,
scipy, numpy, CatBoost, XGBoost, LightGBM, torch, MLflow, ipykernel,
asyncio, ...): no private module of theirs (for MLflow, none of its
mlflow.store modules either) and none of the private attributes of theirs
listed below, except the few in ALLOWED, each read in
the one file named there because the library has no public form of it.

The code is read with its comments blanked; string literals stay, since a
private module or attribute is reached by its name in a literal
(qv::import_from("pandas._libs.lib", ...), attr("_mgr")).

Run as a script (python tests/python/test_public_api_only.py [SRC]) it
prints every place a tree names one of them.
"""
import importlib.util
import pathlib
import re
import sys
import textwrap

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
SRC = REPO / "src"

# name: (pattern, what to use instead)
FORBIDDEN = {
    # pandas' block manager and its blocks
    "_mgr": (r"\b_mgr\b", "the frame's public calls (.dtypes, .iloc, .to_numpy())"),
    "blknos / blklocs": (r"\bblk(?:nos|locs)\b|_rebuild_blknos_and_blklocs", "frame.iloc[:, cols].to_numpy()"),
    "BlockManager": (r"\bBlockManager\b", "pd.DataFrame(...)"),
    "NumpyBlock": (r"\bNumpyBlock\b", "pd.DataFrame(...)"),
    "BlockPlacement": (r"\bBlockPlacement\b", "pd.DataFrame(...) or pd.concat(...)"),
    "mgr_locs": (r"\bmgr_locs\b", "the frame's columns"),
    # pandas' private constructors and helpers
    "_from_mgr": (r"\b_from_mgr\b", "pd.DataFrame(...)"),
    "_from_arrays": (r"\b_from_arrays\b", "pd.DataFrame(dict or records, columns=...)"),
    "Index._simple_new": (r"\b_simple_new\b", "pd.Index(...)"),
    "_get_column_array": (r"\b_get_column_array\b", "frame.iloc[:, j].to_numpy()"),
    "_consolidate_inplace": (r"\b_consolidate_inplace\b|\bis_consolidated\b", "nothing: pandas lays its blocks out"),
    "maybe_infer_to_datetimelike": (r"\bmaybe_infer_to_datetimelike\b", "pd.DataFrame(...), which infers dtypes"),
    "maybe_box_native": (r"\bmaybe_box_native\b", "frame.to_dict('records')"),
    "maybe_convert_objects": (r"\bmaybe_convert_objects\b", "pd.DataFrame(...) or .infer_objects()"),
    # pandas' private option tables
    "pandas._config": (r"\bpandas\._config\b", "pd.get_option, pd.option_context"),
    "_global_config": (r"\b_global_config\b", "pd.get_option"),
    "using_pyarrow_string_dtype": (r"\busing_pyarrow_string_dtype\b", "pd.get_option"),
    "using_copy_on_write": (r"\busing_copy_on_write\b", "pd.get_option"),
    # pandas' private modules
    "pandas.core": (r"\bpandas\.core\b", "pandas, pandas.api.types, pandas.errors, pandas.tseries.api"),
    "pandas._libs": (r"\bpandas\._libs\b", "pandas, pandas.api.types, pandas.errors, pandas.tseries.api"),
    # CPython's object internals
    "ob_item": (r"\bob_item\b", "PyList_GET_ITEM, PyTuple_GET_ITEM"),
    # every _Py name is CPython's own: it may change or go in any release
    "CPython private name (_Py...)": (
        r"\b_Py[A-Za-z_]\w*",
        "the public C API: PyObject_GetAttr on the object or its type, clearing an AttributeError (for "
        "_PyType_Lookup, _PyObject_LookupAttr); PyObject_GenericGetDict, qv::instance_dict (for "
        "_PyObject_GetDictPtr); Py_IsInitialized and PyGILState_Check, or Py_IsFinalizing from 3.13 (for "
        "_Py_IsFinalizing)"),
    "tp_version_tag": (r"\btp_version_tag\b", "nothing: ask the object each time"),
    "type slots read": (r"->\s*tp_(?:getattro|setattro|dictoffset|dict)\b", "PyObject_GetAttr / PyObject_SetAttr"),
}


# The libraries whose private modules (a dotted name with a part that
# starts with "_", as "sklearn.model_selection._search") no file may name.
LIBRARIES = (
    "sklearn", "scipy", "numpy", "catboost", "xgboost", "lightgbm", "torch", "mlflow", "ipykernel", "IPython",
    "ipywidgets", "ipyvuetify", "traitlets", "asyncio", "shap", "optuna", "pyswarms", "arfpy", "sklearn_extra",
    "interpret", "statsmodels", "umap", "joblib", "threadpoolctl", "matplotlib", "fastapi", "starlette", "uvicorn",
    "pyspark", "py4j", "lime",
)

# rule: (pattern, what to use instead). A private attribute is matched as a
# whole word, in code or in a literal (attr("_predictors")).
LIBRARY_PRIVATE = {
    "private module of another library": (
        r"\b(?:" + "|".join(LIBRARIES) + r")(?:\.[A-Za-z]\w*)*\._[A-Za-z]\w*(?:\.\w+)*",
        "the library's public module (sklearn.model_selection, scipy.stats, ...)"),
    "numpy.core": (r"\bnumpy\.core\b", "numpy's public namespace (numpy.core is private from numpy 2.0 on)"),
    "scikit-learn HistGradientBoosting trees": (r"\b_predictors\b|\b_baseline_prediction\b|\b_bin_mapper\b",
                                                "the model's predict"),
    "scikit-learn scorer sign": (r'"_sign"', "nothing public: read it through the tuners' one accessor"),
    "scikit-learn private helpers": (r"\b_safe_indexing\b|\b_check_sample_weight\b|\b_get_column_indices\b",
                                     "sklearn.utils' public helpers"),
    "scipy frozen-distribution classes": (r"\brv_(?:continuous|discrete|generic)_frozen\b|\brv_frozen\b",
                                          "isinstance(d.dist, scipy.stats.rv_continuous / rv_discrete)"),
    "CatBoost model internals": (r"attr\(\"_object\"\)|\b_get_tree_leaf_counts\b|\b_get_tree_splits\b|"
                                 r"\b_get_tree_leaf_values\b|\b_get_tree_node_to_leaf\b",
                                 "the model's get_tree_leaf_counts(), get_leaf_values(), get_borders()"),
    "XGBoost / LightGBM booster internals": (r"\b_Booster\b|attr\(\"_handle\"\)",
                                             "get_booster() (XGBoost), booster_ (LightGBM)"),
    "ipykernel parent request": (r"\b_parent_ident\b|\b_parent_header\b|\b_parents\b",
                                 "the kernel's get_parent() and set_parent()"),
    "asyncio coroutine marker": (r"\b_is_coroutine\b|\b_get_running_loop\b",
                                 "inspect.markcoroutinefunction (Python 3.12), asyncio.get_running_loop()"),
    # MLflow's stores, artefact repositories and schema migrations are no
    # public module: their classes and defaults change between releases.
    "MLflow store internals": (r"\bmlflow\.store(?:\.\w+)*|\bDEFAULT_LOCAL_FILE_AND_ARTIFACT_PATH\b|\bdb_migrations\b",
                               "mlflow.MlflowClient (create_experiment(name, artifact_location=...), "
                               "search_experiments) and a run's info.artifact_uri"),
}

# (file under src/, the name as it stands there): why it stays. Each is a
# name the library keeps private and offers no public form of, read in that
# one file, which refuses a library that lacks it with the releases that
# have it.
ALLOWED = {
    ("quorvel/models/tune/sklearn_private.hpp", "sklearn.model_selection._search"):
        "BaseSearchCV, the search base the optuna and swarm searches extend, is exported by no public module",
    ("quorvel/models/tune/sklearn_private.hpp", '"_sign"'):
        "a make_scorer scorer's sign, which the tuners' tables and chart multiply by, has no public attribute",
    ("quorvel/testsuite/diagnose/reliability.cpp", "_predictors"):
        "the quantile regressors' trees for the native walk; where missing, the model's predict serves",
    ("quorvel/testsuite/diagnose/reliability.cpp", "_baseline_prediction"):
        "the quantile regressors' baseline for the native walk; where missing, the model's predict serves",
    ("quorvel/testsuite/interpret/fanova/tree_constant/extractor/catboost.cpp", "_get_tree_splits"):
        "a CatBoost tree's split descriptions: no public call gives them (only a whole-model file export)",
    ("quorvel/dashboard/custom_widgets/file_inputs.cpp", "_parent_ident"):
        "the running request's identity, which set_parent needs back after nested messages: get_parent gives "
        "only the header",
    ("quorvel/utils/tracking_store.hpp", "db_migrations"):
        "the installed schema's newest revision, which tells a half-made tracking database from a whole one, has "
        "no public call: alembic's public ScriptDirectory reads it from the migration scripts MLflow ships",
    ("vistrel/render/local_server/async_handler.hpp", "_is_coroutine"):
        "Python 3.11 has no public mark of a coroutine function that is not an async def (3.12 has "
        "inspect.markcoroutinefunction, used first)",
}


def package_order():
    """The package-order test, loaded from its file (test files are no
    package): its pattern of C++ comments and literals and its list of
    source files serve this test too."""
    path = pathlib.Path(__file__).with_name("test_package_order.py")
    spec = importlib.util.spec_from_file_location("package_order_reading", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


READING = package_order()
TOKEN = READING.TOKEN
sources = READING.sources


def code_of(text):
    """`text` with its comments blanked (newlines kept, so line numbers
    stay); every literal as it is."""
    return TOKEN.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)) if m.group(0)[0] == "/" else m.group(0), text)


def places(src):
    """Every use of a forbidden name: (file under src/, line, name)."""
    found = []
    for path in sources(src):
        code = code_of(path.read_text(errors="replace"))
        for name, (pattern, _) in FORBIDDEN.items():
            for m in re.finditer(pattern, code):
                found.append((path.relative_to(src).as_posix(), code.count("\n", 0, m.start()) + 1, name))
    return found


def library_places(src):
    """Every use of another library's private name: (file under src/, line,
    rule, the name as it stands)."""
    found = []
    for path in sources(src):
        code = code_of(path.read_text(errors="replace"))
        for rule, (pattern, _) in LIBRARY_PRIVATE.items():
            for m in re.finditer(pattern, code):
                name = m.group(0)
                if name.startswith('attr("'):
                    name = name[len('attr("'):-len('")')]
                found.append((path.relative_to(src).as_posix(), code.count("\n", 0, m.start()) + 1, rule, name))
    return found


needs_tree = pytest.mark.skipif(not (SRC / "quorvel").is_dir(),
                                reason="the source tree is not beside this test (an installed copy of the tests)")


@pytest.fixture(scope="module")
def found():
    return places(SRC)


@needs_tree
@pytest.mark.parametrize("name", list(FORBIDDEN))
def test_no_module_file_names_a_private_pandas_or_cpython_name(found, name):
    at = [f"  {file}:{line}" for file, line, n in found if n == name]
    assert not at, f"{name} is private; use {FORBIDDEN[name][1]} instead:\n" + "\n".join(at)


@pytest.fixture(scope="module")
def library_found():
    return library_places(SRC)


@needs_tree
@pytest.mark.parametrize("rule", list(LIBRARY_PRIVATE))
def test_no_module_file_names_another_librarys_private_name(library_found, rule):
    at = [f"  {file}:{line}: {name}" for file, line, r, name in library_found
          if r == rule and (file, name) not in ALLOWED]
    assert not at, (f"{rule}: private; use {LIBRARY_PRIVATE[rule][1]} instead, or, where the library has no "
                    "public form, read it in one place and list that place in ALLOWED with its reason:\n"
                    + "\n".join(at))


@needs_tree
def test_every_allowed_private_name_is_still_read_where_listed(library_found):
    seen = {(file, name) for file, _, _, name in library_found}
    stale = [f"  {file}: {name}" for file, name in ALLOWED if (file, name) not in seen]
    assert not stale, "ALLOWED lists places that no longer read the name; drop them:\n" + "\n".join(stale)


def test_the_library_scan_finds_private_modules_and_attributes(tmp_path):
    (tmp_path / "quorvel").mkdir()
    (tmp_path / "quorvel" / "a.cpp").write_text(textwrap.dedent("""\
        // a comment may name sklearn.model_selection._search and _parent_header
        py::object base = qv::import_from("sklearn.model_selection._search", "BaseSearchCV");
        const char* infra = "scipy.stats._distn_infrastructure";
        py::object counts = model.attr("_object").attr("_get_tree_leaf_counts")();
        py::object header = kernel.attr("_parent_header");
        f.attr("_is_coroutine") = coroutines.attr("_is_coroutine");
        py::object b = model.attr("_Booster"); py::object c = qv::import("torch._C");
        py::object own = qv::import("quorvel.models.fusekernel._impl"); auto s = sklearn_private::scorer_sign(x);
        py::object frozen = qv::import_from("scipy.stats.distributions", "rv_frozen");
        py::object store = qv::import_from("mlflow.store.tracking.sqlalchemy_store", "SqlAlchemyStore");
        qv::import("mlflow.store.tracking").attr("DEFAULT_LOCAL_FILE_AND_ARTIFACT_PATH") = root;
        py::object client = qv::import_from("mlflow", "MlflowClient"), entities = qv::import("mlflow.entities");
        """))
    assert sorted((line, rule, name) for _, line, rule, name in library_places(tmp_path)) == sorted([
        (2, "private module of another library", "sklearn.model_selection._search"),
        (3, "private module of another library", "scipy.stats._distn_infrastructure"),
        (4, "CatBoost model internals", "_object"),
        (4, "CatBoost model internals", "_get_tree_leaf_counts"),
        (5, "ipykernel parent request", "_parent_header"),
        (6, "asyncio coroutine marker", "_is_coroutine"),
        (6, "asyncio coroutine marker", "_is_coroutine"),
        (7, "XGBoost / LightGBM booster internals", "_Booster"),
        (7, "private module of another library", "torch._C"),
        (9, "scipy frozen-distribution classes", "rv_frozen"),
        (10, "MLflow store internals", "mlflow.store.tracking.sqlalchemy_store"),
        (11, "MLflow store internals", "mlflow.store.tracking"),
        (11, "MLflow store internals", "DEFAULT_LOCAL_FILE_AND_ARTIFACT_PATH"),
    ])


def test_the_scan_reads_code_and_literals_not_comments(tmp_path):
    files = {
        "quorvel/a.cpp": """\
            // a comment may say _mgr or ob_item
            /* and so may a block comment: pandas.core.internals */
            py::object m = frame.attr("_mgr");
            """,
        "quorvel/b.hpp": 'auto f = qv::import_from("pandas._libs.lib", "maybe_convert_objects");\n'
                         "PyObject* t = Py_TYPE(o)->tp_dict; int has_columns = 1;\n"
                         "// _Py_IsFinalizing is named in a comment only\n"
                         "bool done = _Py_IsFinalizing() || !Py_IsInitialized(); PyObject* d = _PyType_Lookup(t, n);\n",
        "vistrel/c.cpp": 'const char* doc = "a frame\'s _mgrs and blknos_x are other words";\n',
        "vistrel/d.h": 'frame.attr("_mgr");\n',  # a C header is read too
        "vistrel/e.py": 'frame._mgr\n',  # not a source of ours: only C++ and C files are read
    }
    for rel, body in files.items():
        path = tmp_path / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(body))
    assert sorted(places(tmp_path)) == [("quorvel/a.cpp", 3, "_mgr"), ("quorvel/b.hpp", 1, "maybe_convert_objects"),
                                        ("quorvel/b.hpp", 1, "pandas._libs"), ("quorvel/b.hpp", 2, "type slots read"),
                                        ("quorvel/b.hpp", 4, "CPython private name (_Py...)"),
                                        ("quorvel/b.hpp", 4, "CPython private name (_Py...)"),
                                        ("vistrel/d.h", 1, "_mgr")]


if __name__ == "__main__":
    tree = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else SRC
    hits = places(tree)
    for file, line, name in hits:
        print(f"{file}:{line}: {name}")
    print(f"{len(hits)} use(s) of private pandas or CPython names in {tree}")
    others = library_places(tree)
    for file, line, rule, name in others:
        print(f"{file}:{line}: {rule}: {name}" + ("  (allowed)" if (file, name) in ALLOWED else ""))
    print(f"{len(others)} use(s) of other libraries' private names in {tree}, "
          f"{sum((f, n) not in ALLOWED for f, _, _, n in others)} not allowed")
