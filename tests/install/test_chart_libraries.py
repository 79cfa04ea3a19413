"""tools/chart_libraries.py, which the build runs to provide the chart
libraries: where it takes each file from, the integrity check of a
fetched tarball, and what it says when it cannot provide them. The npm
registry is a local stand-in serving made-up packages."""
import base64
import hashlib
import importlib.util
import io
import json
import tarfile
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
spec = importlib.util.spec_from_file_location("chart_libraries", ROOT / "tools" / "chart_libraries.py")
tool = importlib.util.module_from_spec(spec)
spec.loader.exec_module(tool)

# package: (locked version, the file inside it, the file's name)
PACKAGES = {
    "echarts": ("5.9.1", "dist/echarts.min.js", "echarts.min.js"),
    "echarts-gl": ("2.3.0", "dist/echarts-gl.min.js", "echarts-gl.min.js"),
    "dat.gui": ("0.6.5", "build/dat.gui.min.js", "dat.gui.min.js"),
    "echarts-wordcloud": ("2.1.0", "dist/echarts-wordcloud.min.js", "echarts-wordcloud.min.js"),
}


def content(package, version):
    return f"/* {package} {version} */ var lib = 1;\n".encode()


def tarball(package, version, top="package"):
    _, inner, _ = PACKAGES[package]
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:gz") as archive:
        for name, data in [("package.json", json.dumps({"name": package, "version": version}).encode()),
                           (inner, content(package, version)), ("README.md", b"readme")]:
            info = tarfile.TarInfo(f"{top}/{name}")
            info.size = len(data)
            archive.addfile(info, io.BytesIO(data))
    return out.getvalue()


def integrity(data):
    return "sha512-" + base64.b64encode(hashlib.sha512(data).digest()).decode()


class Registry:
    """Serves tarballs by path and notes every path asked for."""

    def __init__(self):
        self.files, self.asked = {}, []
        registry = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                registry.asked.append(self.path)
                data = registry.files.get(self.path)
                self.send_response(200 if data is not None else 404)
                self.end_headers()
                self.wfile.write(data or b"")

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()


@pytest.fixture
def registry(monkeypatch):
    """The stand-in registry holding the locked tarballs (the packages the
    "dat.gui" way: under one top folder that is not "package/")."""
    r = Registry()
    for package, (version, _, _) in PACKAGES.items():
        r.files[f"/{package}/-/{package}-{version}.tgz"] = tarball(
            package, version, top="dat.gui" if package == "dat.gui" else "package")
    for key in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"):
        monkeypatch.delenv(key, raising=False)
    monkeypatch.setenv("QV_NPM_REGISTRY", r.url)
    yield r
    r.server.shutdown()


@pytest.fixture
def lock(tmp_path, registry):
    entries = {"": {"name": "charts", "dependencies": {p: v for p, (v, _, _) in PACKAGES.items()}}}
    for package, (version, _, _) in PACKAGES.items():
        entries[f"node_modules/{package}"] = {
            "version": version, "integrity": integrity(registry.files[f"/{package}/-/{package}-{version}.tgz"])}
    path = tmp_path / "package-lock.json"
    path.write_text(json.dumps({"lockfileVersion": 3, "packages": entries}))
    return path


def node_modules(folder, versions):
    """An npm install of each package at the given version."""
    for package, version in versions.items():
        _, inner, _ = PACKAGES[package]
        (folder / package / inner).parent.mkdir(parents=True, exist_ok=True)
        (folder / package / "package.json").write_text(json.dumps({"name": package, "version": version}))
        (folder / package / inner).write_bytes(content(package, version))
    return folder


def provide(tmp_path, lock, *sources):
    return tool.main([str(tmp_path / "out"), "--lock", str(lock), "--node-modules", str(tmp_path / "node_modules"),
                      *[a for s in sources for a in ("--from", str(s))]])


def locked(package):
    return content(package, PACKAGES[package][0])


def written(tmp_path):
    out = tmp_path / "out"
    return {p.name: p.read_bytes() for p in out.iterdir()} if out.exists() else {}


def stale_copy(tmp_path, lock, change):
    """A folder the tool filled for the lock, then changed by `change`."""
    provide(tmp_path, lock)
    folder = tmp_path / "copy"
    (tmp_path / "out").rename(folder)
    change(folder)
    return folder


def older_record(folder):
    record = json.loads((folder / tool.RECORD).read_text())
    record["echarts.min.js"]["integrity"] = "sha512-older"
    (folder / tool.RECORD).write_text(json.dumps(record))


def edited_file(folder):
    (folder / "echarts.min.js").write_bytes(b"/* edited */")


LOCKED = {p: v for p, (v, _, _) in PACKAGES.items()}


# Each sets a machine up and returns the --from folders to name.
def nothing_here(tmp_path, lock):
    return []


def npm_installed_the_locked_versions(tmp_path, lock):
    node_modules(tmp_path / "node_modules", LOCKED)
    return []


def npm_installed_another_echarts(tmp_path, lock):
    node_modules(tmp_path / "node_modules", {**LOCKED, "echarts": "5.0.0"})
    return []


def a_copy_written_for_this_lock(tmp_path, lock):
    return [stale_copy(tmp_path, lock, lambda folder: None)]


def a_copy_recorded_for_another_echarts(tmp_path, lock):
    return [stale_copy(tmp_path, lock, older_record)]


def a_copy_whose_echarts_was_edited(tmp_path, lock):
    return [stale_copy(tmp_path, lock, edited_file)]


def the_output_folder_is_up_to_date(tmp_path, lock):
    provide(tmp_path, lock)
    return []


@pytest.mark.parametrize("machine, fetched", [
    (nothing_here, 4),
    (npm_installed_the_locked_versions, 0),
    (npm_installed_another_echarts, 1),
    (a_copy_written_for_this_lock, 0),
    (a_copy_recorded_for_another_echarts, 1),
    (a_copy_whose_echarts_was_edited, 1),
    (the_output_folder_is_up_to_date, 0),
], ids=lambda v: getattr(v, "__name__", str(v)))
def test_each_library_comes_at_the_locked_version(tmp_path, lock, registry, machine, fetched):
    sources = machine(tmp_path, lock)
    registry.asked.clear()
    assert provide(tmp_path, lock, *sources) == 0
    assert len(registry.asked) == fetched
    files = written(tmp_path)
    record = json.loads(files.pop(tool.RECORD))
    assert files == {name: locked(package) for package, (_, _, name) in PACKAGES.items()}
    assert {name: (r["package"], r["version"], r["sha256"]) for name, r in record.items()} == {
        name: (package, version, hashlib.sha256(locked(package)).hexdigest())
        for package, (version, _, name) in PACKAGES.items()}


def test_the_locks_resolved_url_is_fetched_when_it_names_one(tmp_path, lock, registry):
    entries = json.loads(lock.read_text())
    data = registry.files.pop("/echarts/-/echarts-5.9.1.tgz")
    registry.files["/mirror/echarts.tgz"] = data
    entries["packages"]["node_modules/echarts"]["resolved"] = registry.url + "/mirror/echarts.tgz"
    lock.write_text(json.dumps(entries))
    assert provide(tmp_path, lock) == 0
    assert "/mirror/echarts.tgz" in registry.asked
    assert written(tmp_path)["echarts.min.js"] == locked("echarts")


def test_a_tarball_that_is_not_the_locked_one_is_refused(tmp_path, lock, registry, capsys):
    registry.files["/echarts-gl/-/echarts-gl-2.3.0.tgz"] = tarball("echarts-gl", "6.6.6")
    assert provide(tmp_path, lock) == 1
    err = capsys.readouterr().err
    assert "echarts-gl.min.js: the tarball " + registry.url + "/echarts-gl/-/echarts-gl-2.3.0.tgz" in err
    assert "is not the one web/package-lock.json locks" in err
    assert written(tmp_path) == {}


@pytest.mark.parametrize("installed", [{}, {"echarts": "5.9.1", "dat.gui": "0.6.5"}])
def test_without_the_registry_the_build_stops_saying_what_is_missing(tmp_path, lock, registry, capsys,
                                                                     monkeypatch, installed):
    """Nothing is written, the message names every library not found, and
    says how to mend it."""
    node_modules(tmp_path / "node_modules", installed)
    monkeypatch.setenv("QV_NPM_REGISTRY", "http://127.0.0.1:9")
    assert provide(tmp_path, lock) == 1
    err = capsys.readouterr().err
    for package, (version, _, name) in PACKAGES.items():
        line = f"  {name}: {package} {version} could not be fetched from http://127.0.0.1:9/{package}/-/"
        assert (line in err) == (package not in installed), package
    assert "run `make web` in the source checkout" in err and "where the npm registry can be reached" in err
    assert written(tmp_path) == {}


def test_a_lock_without_a_library_is_refused(tmp_path, lock, capsys):
    entries = json.loads(lock.read_text())
    del entries["packages"]["node_modules/echarts-wordcloud"]
    lock.write_text(json.dumps(entries))
    assert provide(tmp_path, lock) == 1
    assert "names no version with a sha512 integrity for the package 'echarts-wordcloud'" in capsys.readouterr().err
