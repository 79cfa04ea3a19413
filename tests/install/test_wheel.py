"""`pip install .` builds a wheel that installs and imports on its own. The
wheel is built as a new user builds it: from an sdist of a clean copy of
the checkout (its tracked and new files, so neither the chart libraries
that `make web` copies nor web/node_modules), with no npm on the PATH."""
import json
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import tarfile
import tomllib
import zipfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
JS = "vistrel/render/frontend/dist/js"
# The chart libraries and the file of each package that `npm ci` installs
# in web/node_modules.
LIBRARIES = {
    "echarts.min.js": "echarts/dist/echarts.min.js",
    "echarts-gl.min.js": "echarts-gl/dist/echarts-gl.min.js",
    "dat.gui.min.js": "dat.gui/build/dat.gui.min.js",
    "echarts-wordcloud.min.js": "echarts-wordcloud/dist/echarts-wordcloud.min.js",
}
# The wheel is built in a folder of fixed path, made afresh each session, so
# that the compiler cache serves the next session's build.
BUILD_FOLDER = ROOT / "build" / "install-test"
NPM = {"npm", "npx", "node", "nodejs", "corepack"}


def run(*cmd, timeout=1800, **kw):
    proc = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, **kw)
    assert proc.returncode == 0, f"{cmd}\n{proc.stdout}\n{proc.stderr}"
    return proc.stdout


def node_modules_copy(name):
    return (ROOT / "web" / "node_modules" / LIBRARIES[name]).read_bytes()


@pytest.fixture(scope="module")
def build_env(tmp_path_factory):
    """The environment of a build on a machine without npm: a PATH of links
    to every program of this one's PATH but npm and node."""
    bin_dir = tmp_path_factory.mktemp("path") / "bin"
    bin_dir.mkdir()
    for folder in os.environ["PATH"].split(os.pathsep):
        if not Path(folder).is_dir():
            continue
        for program in Path(folder).iterdir():
            target = bin_dir / program.name
            if program.name not in NPM and not os.path.lexists(target) and os.access(program, os.X_OK):
                target.symlink_to(program)
    env = {k: v for k, v in os.environ.items() if not k.lower().startswith("npm_") and k != "QV_NPM_REGISTRY"}
    env["PATH"] = str(bin_dir)
    # the compiler by its own path, the same in every session, for the cache
    env.setdefault("CXX", os.path.realpath(shutil.which("c++")))
    assert shutil.which("npm", path=env["PATH"]) is None and shutil.which("cmake", path=env["PATH"])
    return env


@pytest.fixture(scope="module")
def clean_checkout(tmp_path_factory):
    """The checkout's tracked and new (not ignored) files, copied."""
    copy = tmp_path_factory.mktemp("checkout") / "quorvel"
    names = run("git", "ls-files", "-z", "-c", "-o", "--exclude-standard", cwd=ROOT).split("\0")
    for name in filter(None, names):
        source = ROOT / name
        if source.is_file():  # a tracked file deleted in the working tree is left out
            (copy / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(source, copy / name)
    assert not (copy / "web" / "node_modules").exists()
    assert not list((copy / "data" / JS).glob("*.min.js"))
    return copy


def build_sdist(source, out, env):
    run(sys.executable, "-c", "import sys; from scikit_build_core.build import build_sdist; "
                              "print(build_sdist(sys.argv[1]))", str(out), cwd=source, env=env)
    (path,) = Path(out).glob("quorvel-*.tar.gz")
    return path


@pytest.fixture(scope="module")
def sdist(clean_checkout, build_env, tmp_path_factory):
    return build_sdist(clean_checkout, tmp_path_factory.mktemp("sdist"), build_env)


@pytest.fixture(scope="module")
def wheel(sdist, build_env, tmp_path_factory):
    """The wheel that pip builds from the clean checkout's sdist."""
    shutil.rmtree(BUILD_FOLDER, ignore_errors=True)
    BUILD_FOLDER.mkdir(parents=True)
    with tarfile.open(sdist) as archive:
        archive.extractall(BUILD_FOLDER, filter="data")
    (source,) = BUILD_FOLDER.iterdir()
    out = tmp_path_factory.mktemp("wheel")
    run(sys.executable, "-m", "pip", "wheel", "--no-build-isolation", "--no-deps", "-q", "-w", str(out),
        str(source), env=build_env, timeout=5400)
    (path,) = out.glob("quorvel-*.whl")
    return path


@pytest.fixture(scope="module")
def installed(wheel, tmp_path_factory):
    """A fresh environment holding only the wheel; the dependencies come
    from this environment's site-packages, added after its own."""
    env = tmp_path_factory.mktemp("env") / "venv"
    run(sys.executable, "-m", "venv", str(env))
    python = env / "bin" / "python"
    site = run(str(python), "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])").strip()
    Path(site, "deps.pth").write_text(sysconfig.get_paths()["purelib"] + "\n")
    run(str(python), "-m", "pip", "install", "-q", "--no-deps", "--no-index", str(wheel))
    return python, Path(site)


# No network: requests, which the pages' network test uses, and urllib go
# through a proxy that refuses every connection.
OFFLINE = {"HTTPS_PROXY": "http://127.0.0.1:9", "HTTP_PROXY": "http://127.0.0.1:9", "NO_PROXY": "",
           "https_proxy": "http://127.0.0.1:9", "http_proxy": "http://127.0.0.1:9", "no_proxy": ""}


def run_offline(python, script):
    return run(str(python), "-c", script, cwd="/", env={**os.environ, **OFFLINE})


def test_the_sdist_of_a_clean_checkout_carries_the_lock_and_no_library(sdist):
    names = {n.split("/", 1)[1] for n in tarfile.open(sdist).getnames() if "/" in n}
    assert {"web/package-lock.json", "tools/chart_libraries.py", "CMakeLists.txt"} <= names
    assert not any(n.startswith("web/node_modules") or n.endswith(".min.js") for n in names)


def test_an_sdist_made_after_make_web_carries_the_libraries(build_env, tmp_path):
    """An sdist of the checkout `make web` filled carries the four files and
    their record, so that its wheel builds without a network."""
    with tarfile.open(build_sdist(ROOT, tmp_path, build_env)) as archive:
        members = {m.name.split("/", 1)[1]: m for m in archive.getmembers() if "/" in m.name}
        for name in LIBRARIES:
            assert archive.extractfile(members[f"data/{JS}/{name}"]).read() == node_modules_copy(name)
        record = json.load(archive.extractfile(members[f"data/{JS}/.chart-libraries.json"]))
    lock = json.loads((ROOT / "web" / "package-lock.json").read_text())["packages"]
    assert {name: (r["package"], r["integrity"]) for name, r in record.items()} == {
        name: (path.split("/")[0], lock["node_modules/" + path.split("/")[0]]["integrity"])
        for name, path in LIBRARIES.items()}


def test_wheel_contents(wheel):
    names = zipfile.ZipFile(wheel).namelist()
    libs = sorted(n for n in names if n.endswith(".so"))
    # the two extension modules, and the screening's own boosting library
    # beside its binding
    assert [re.sub(r"\.cpython.*", "", n) for n in libs] == [
        "quorvel", "quorvel/models/gaminet/interaction_screening/lib/libebm_linux_x64.so", "vistrel"]
    # the chart libraries, byte for byte what npm installs from the lock,
    # beside the page scripts and without the build's record
    with zipfile.ZipFile(wheel) as archive:
        for name in LIBRARIES:
            assert archive.read(f"{JS}/{name}") == node_modules_copy(name), name
    assert sorted(n.rsplit("/", 1)[1] for n in names if n.startswith(JS + "/")) == sorted(
        [*LIBRARIES, "echarts_general_plugin.js", "echarts_inner_plugin.js", "echarts_plugin.js", "page_loader.js",
         "utils.js"])
    assert not any(n.startswith("_qvtest") for n in names)


def test_metadata_declares_the_dependencies(installed):
    python, _ = installed
    declared = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["dependencies"]
    out = run(str(python), "-c",
              "import importlib.metadata as md, json; print(json.dumps([md.version('Quorvel'), md.requires('Quorvel')]))")
    version, requires = json.loads(out)
    assert version == "2.1.0"
    from packaging.requirements import Requirement

    def norm(text):
        r = Requirement(text)
        return r.name.lower(), str(r.specifier), str(r.marker)

    assert sorted(map(norm, requires)) == sorted(map(norm, declared))


@pytest.mark.parametrize("first", ["quorvel", "vistrel"])
def test_both_packages_import_from_the_installed_wheel(installed, first):
    python, site = installed
    second = {"quorvel": "vistrel", "vistrel": "quorvel"}[first]
    out = run(str(python), "-c", f"import {first}, {second}, os; print({first}.__version__, {second}.__version__); "
                                 f"print(os.path.dirname({second}.__file__))", cwd="/")
    versions, folder = out.strip().splitlines()
    assert sorted(versions.split()) == ["0.1.1", "2.1.0"]
    assert Path(folder) == site / second


def test_each_library_exports_only_its_entry(installed):
    _, site = installed
    for lib in ("quorvel", "vistrel"):
        (path,) = site.glob(f"{lib}.cpython*.so")
        symbols = run("nm", "-D", "--defined-only", str(path)).split()
        exported = [s for s in symbols if not re.fullmatch(r"[0-9a-f]+|[A-Za-z]", s)]
        assert exported == [f"PyInit_{lib}"]


def test_check_dependencies_reads_the_installed_metadata(installed):
    python, _ = installed
    out = run(str(python), "-c", "import quorvel; print(quorvel.check_dependencies())", cwd="/")
    lines = out.splitlines()
    assert lines[0] == "Quorvel dependency check (Quorvel 2.1.0)"
    assert "All dependencies satisfied." in lines
    assert lines[-1] == "True"
    declared = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["dependencies"]
    rows = [line for line in lines if line.startswith("  [")]
    assert len(rows) == len(declared) and all(row.startswith("  [  ok ] ") for row in rows)


def test_the_screening_binding_opens_the_library_the_wheel_ships(installed):
    python, site = installed
    out = run(str(python), "-c",
              "from quorvel.models.gaminet.interaction_screening._native import Native; "
              "native = Native.get_native_singleton(); print(Native._get_ebm_lib_path()); "
              "print(native.get_count_scores_c(3))", cwd="/")
    path, count = out.strip().splitlines()[-2:]
    assert Path(path) == site / "quorvel/models/gaminet/interaction_screening/lib/libebm_linux_x64.so"
    assert count == "3"


def test_a_chart_drawn_offline_carries_the_installed_libraries(installed):
    """Offline, a chart's page and a report page carry the libraries that
    the wheel installed."""
    python, site = installed
    out = run_offline(python, """
import json, vistrel
from vistrel.render.frontend import html_template
from quorvel.dashboard.utils.report import create_html_reprt
page = vistrel.vistrel_plot(vistrel.barplot(x=["a", "b"], y=[1, 2]).render(), return_html=True, silent=True)
print(json.dumps([html_template.network_available, page, create_html_reprt("suite", [])]))
""")
    online, page, report = json.loads(out)
    assert online is False
    for name in LIBRARIES:
        text = (site / JS / name).read_text(encoding="utf-8")
        assert text.replace("\r", "").replace("\n", "") in page, name
    # the report carries echarts (escaped for a template literal) beside its
    # own few kilobytes
    assert len(report) > (site / JS / "echarts.min.js").stat().st_size


def test_the_pages_name_the_locked_versions(installed):
    """The content-delivery copies that online chart pages load are the
    versions of web/package-lock.json, whose files the wheel ships for
    offline pages. dat.gui is the exception the pages were written for:
    online they load its 0.7.9 build, offline the 0.6.5 copy. (The report
    page, not a chart page, loads ECharts 5.5.1 online by design.)"""
    python, site = installed
    out = run_offline(python, """
import vistrel
from vistrel.render.frontend import html_template
html_template.network_available = True
print(vistrel.vistrel_plot(vistrel.barplot(x=["a"], y=[1]).render(), return_html=True, silent=True))
""")
    urls = re.findall(r'https://[^"\s]+\.js', out)
    named = {}
    for url in urls:
        m = re.search(r"/(echarts|echarts-gl|dat-gui|echarts-wordcloud)[/@](\d+\.\d+\.\d+)/", url)
        assert m, url
        named.setdefault(m[1], set()).add(m[2])
    lock = json.loads((ROOT / "web" / "package-lock.json").read_text())["packages"]
    locked = {name: lock[f"node_modules/{name}"]["version"] for name in ("echarts", "echarts-gl", "echarts-wordcloud")}
    assert named == {**{name: {v} for name, v in locked.items()}, "dat-gui": {"0.7.9"}}
    assert lock["node_modules/dat.gui"]["version"] == "0.6.5"
    # and the shipped echarts (the one with a version mark) is the page's
    (page_echarts,) = named["echarts"]
    assert f'version="{page_echarts}"' in (site / JS / "echarts.min.js").read_text(encoding="utf-8")


@pytest.mark.parametrize("method", ["pam", "alternate"])
def test_residual_clustering_by_k_medoids_runs_without_scikit_learn_extra(installed, method):
    """The "rf" residual clustering from the installed wheel, with
    scikit-learn-extra made unimportable: the system's own k-medoids."""
    python, _ = installed
    out = run(str(python), "-c", f"""
import sys
sys.modules["sklearn_extra"] = None
import json
import numpy as np, quorvel
from sklearn.linear_model import LogisticRegression
from quorvel.models.wrappers.sklearn import QvSKLearnClassifier
ds = quorvel.DataSet("TaiwanCredit")
ds.load("TaiwanCredit")
ds.set_target("default payment next month")
ds.preprocess()
ds.set_random_split(test_ratio=0.1, random_state=0)
X, y, _ = ds.get_X_y_data("main")
model = QvSKLearnClassifier(LogisticRegression(max_iter=300), name="logit").fit(X, np.ravel(y))
result = quorvel.TestSuite(ds, model, name="install").diagnose_residual_cluster(
    cluster_method="rf", kmedoids_method="{method}", n_clusters=3, sample_size=300, n_estimators=20)
labels = np.asarray(result.value["cluster_labels"])
print(json.dumps([len(ds.test_idx), len(labels), sorted(set(labels.tolist())), sys.modules["sklearn_extra"]]))
""", cwd="/")
    n_test, n_labels, clusters, blocked = json.loads(out.strip().splitlines()[-1])
    assert (n_labels, clusters, blocked) == (n_test, [0, 1, 2], None)
