"""pandas and CPython through their public API only: no module file under
src/ names pandas' internals (its block manager and blocks, its private
constructors, option tables and modules) or reads CPython's object
internals. Those change between pandas (2.2, 2.3, 3.x) and Python
versions without notice; the public calls keep their meaning.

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
    "_PyType_Lookup": (r"\b_PyType_Lookup\b", "PyObject_GetAttr on the object or its type"),
    "_PyObject_GetDictPtr": (r"\b_PyObject_GetDictPtr\b", "PyObject_GenericGetDict (qv::instance_dict)"),
    "tp_version_tag": (r"\btp_version_tag\b", "nothing: ask the object each time"),
    "_PyObject_LookupAttr": (r"\b_PyObject_LookupAttr\b", "PyObject_GetAttr, clearing an AttributeError"),
    "type slots read": (r"->\s*tp_(?:getattro|setattro|dictoffset|dict)\b", "PyObject_GetAttr / PyObject_SetAttr"),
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


def test_the_scan_reads_code_and_literals_not_comments(tmp_path):
    files = {
        "quorvel/a.cpp": """\
            // a comment may say _mgr or ob_item
            /* and so may a block comment: pandas.core.internals */
            py::object m = frame.attr("_mgr");
            """,
        "quorvel/b.hpp": 'auto f = qv::import_from("pandas._libs.lib", "maybe_convert_objects");\n'
                         "PyObject* t = Py_TYPE(o)->tp_dict; int has_columns = 1;\n",
        "vistrel/c.cpp": 'const char* doc = "a frame\'s _mgrs and blknos_x are other words";\n',
        "vistrel/d.h": 'frame.attr("_mgr");\n',  # a C header is read too
        "vistrel/e.py": 'frame._mgr\n',  # not a source of ours: only C++ and C files are read
    }
    for rel, body in files.items():
        path = tmp_path / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(body))
    assert places(tmp_path) == [("quorvel/a.cpp", 3, "_mgr"), ("quorvel/b.hpp", 1, "maybe_convert_objects"),
                                ("quorvel/b.hpp", 1, "pandas._libs"), ("quorvel/b.hpp", 2, "type slots read"),
                                ("vistrel/d.h", 1, "_mgr")]


if __name__ == "__main__":
    tree = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else SRC
    hits = places(tree)
    for file, line, name in hits:
        print(f"{file}:{line}: {name}")
    print(f"{len(hits)} use(s) of private pandas or CPython names in {tree}")
