"""`pip install .` builds a wheel that installs and imports on its own."""
import json
import re
import subprocess
import sys
import sysconfig
import tomllib
import zipfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


def run(*cmd, **kw):
    proc = subprocess.run(cmd, capture_output=True, text=True, timeout=1800, **kw)
    assert proc.returncode == 0, f"{cmd}\n{proc.stdout}\n{proc.stderr}"
    return proc.stdout


@pytest.fixture(scope="module")
def wheel(tmp_path_factory):
    out = tmp_path_factory.mktemp("wheel")
    run(sys.executable, "-m", "pip", "wheel", "--no-build-isolation", "--no-deps", "-q", "-w", str(out), str(ROOT))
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


def test_wheel_contents(wheel):
    names = zipfile.ZipFile(wheel).namelist()
    libs = sorted(n for n in names if n.endswith(".so"))
    # the two extension modules, and the screening's own boosting library
    # beside its binding
    assert [re.sub(r"\.cpython.*", "", n) for n in libs] == [
        "quorvel", "quorvel/models/gaminet/interaction_screening/lib/libebm_linux_x64.so", "vistrel"]
    for js in ("echarts.min.js", "echarts-gl.min.js", "dat.gui.min.js", "echarts-wordcloud.min.js"):
        assert f"vistrel/render/frontend/dist/js/{js}" in names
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
