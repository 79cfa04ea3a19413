"""Provides the chart libraries that chart pages load offline: one file out
of each of four npm packages, at the versions and with the integrity
hashes of web/package-lock.json, the one place that names them.

    python tools/chart_libraries.py OUT [--from DIR]... [--lock FILE] [--node-modules DIR]

Writes echarts.min.js, echarts-gl.min.js, dat.gui.min.js and
echarts-wordcloud.min.js into OUT, with a record (RECORD) of the locked
package each one came from. Each file comes from the first of these that
holds it at the locked version:

1. OUT itself, or a --from folder (the package data folder after
   `make web`, an sdist's copy): a folder written by this tool, whose
   record names the locked tarball and whose file has the recorded hash;
2. web/node_modules/<package>, when its package.json names the locked
   version (`npm ci` checked the tarball against the lock);
3. the package's tarball from the npm registry (the lock's "resolved" URL,
   else the registry's usual tarball path; QV_NPM_REGISTRY names another
   registry), read only once its sha512 matches the lock's "integrity".

Nothing but the Python standard library, so the build's interpreter runs
it. When a file cannot be had it writes nothing, names what is missing
and how to mend it on standard error, and exits with status 1. The CMake
configure step runs it for the build tree; `make web` for the package
data folder."""
import argparse
import base64
import hashlib
import io
import json
import os
import sys
import tarfile
import urllib.error
import urllib.request
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
RECORD = ".chart-libraries.json"
DEFAULT_REGISTRY = "https://registry.npmjs.org"

# The file that the pages load, per package, as a path inside the package.
FILES = {
    "echarts": "dist/echarts.min.js",
    "echarts-gl": "dist/echarts-gl.min.js",
    "dat.gui": "build/dat.gui.min.js",
    "echarts-wordcloud": "dist/echarts-wordcloud.min.js",
}


class Missing(Exception):
    """A library that no source could give; the text says why."""


def locked_packages(lock_path):
    """{package: its entry of the lock} for the four packages; a lock that
    lacks one, or an entry without version or sha512 integrity, is refused."""
    try:
        entries = json.loads(Path(lock_path).read_text(encoding="utf-8"))["packages"]
    except (OSError, ValueError, KeyError) as e:
        raise Missing(f"the lock {lock_path} cannot be read as an npm lock file ({e})") from e
    out = {}
    for name in FILES:
        entry = entries.get(f"node_modules/{name}")
        if not entry or "version" not in entry or "sha512-" not in entry.get("integrity", ""):
            raise Missing(f"the lock {lock_path} names no version with a sha512 integrity for the package "
                          f"{name!r}; run `npm install` in its folder to write it")
        out[name] = entry
    return out


def file_name(name):
    return FILES[name].rsplit("/", 1)[1]


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def read_record(folder):
    try:
        return json.loads((Path(folder) / RECORD).read_text(encoding="utf-8"))
    except (OSError, ValueError):
        return {}


def from_record(folder, name, entry):
    """The file's bytes from a folder this tool wrote, or None when the
    folder holds no file of the locked tarball with its recorded hash."""
    noted = read_record(folder).get(file_name(name), {})
    if noted.get("package") != name or noted.get("integrity") != entry["integrity"]:
        return None
    try:
        data = (Path(folder) / file_name(name)).read_bytes()
    except OSError:
        return None
    return data if sha256(data) == noted.get("sha256") else None


def from_node_modules(node_modules, name, entry):
    """The file's bytes from an npm install of the locked version, or None."""
    package = Path(node_modules) / name
    try:
        version = json.loads((package / "package.json").read_text(encoding="utf-8")).get("version")
        return (package / FILES[name]).read_bytes() if version == entry["version"] else None
    except (OSError, ValueError):
        return None


def tarball_url(name, entry):
    if "resolved" in entry:
        return entry["resolved"]
    registry = os.environ.get("QV_NPM_REGISTRY", DEFAULT_REGISTRY).rstrip("/")
    return f"{registry}/{name}/-/{name.rsplit('/', 1)[-1]}-{entry['version']}.tgz"


def check_integrity(name, entry, url, tarball):
    """Refuses a tarball whose sha512 is not the lock's."""
    expected = next(h for h in entry["integrity"].split() if h.startswith("sha512-"))
    received = "sha512-" + base64.b64encode(hashlib.sha512(tarball).digest()).decode("ascii")
    if received != expected:
        raise Missing(f"the tarball {url} of {name} {entry['version']} is not the one web/package-lock.json "
                      f"locks: its hash is {received}, the lock's {expected}; nothing of it was used")


def from_registry(name, entry):
    """The file's bytes out of the package's tarball, fetched and checked."""
    url = tarball_url(name, entry)
    try:
        with urllib.request.urlopen(url, timeout=60) as answer:
            tarball = answer.read()
    except (urllib.error.URLError, OSError, ValueError) as e:
        raise Missing(f"{name} {entry['version']} could not be fetched from {url} ({e})") from e
    check_integrity(name, entry, url, tarball)
    with tarfile.open(fileobj=io.BytesIO(tarball), mode="r:gz") as archive:
        # npm packs a package under one top folder, most often "package/"
        for member in archive.getmembers():
            if member.isfile() and member.name.split("/", 1)[-1] == FILES[name]:
                return archive.extractfile(member).read()
    raise Missing(f"the tarball {url} of {name} {entry['version']} holds no {FILES[name]}")


def provide(out, sources, node_modules, lock):
    """{file name: (bytes, record entry)} for the four libraries; raises
    Missing naming every library that no source gave."""
    found, failures = {}, []
    for name, entry in locked_packages(lock).items():
        data = next((d for d in (from_record(folder, name, entry) for folder in [out, *sources]) if d is not None),
                    None)
        if data is None:
            data = from_node_modules(node_modules, name, entry)
        if data is None:
            try:
                data = from_registry(name, entry)
            except Missing as e:
                failures.append(f"{file_name(name)}: {e}")
                continue
        found[file_name(name)] = data, {"package": name, "version": entry["version"],
                                        "integrity": entry["integrity"], "sha256": sha256(data)}
    if failures:
        searched = ", ".join(str(p) for p in [out, *sources, node_modules])
        raise Missing("the chart libraries cannot be provided. Not found at the version of "
                      f"{lock} in {searched}, and:\n  " + "\n  ".join(failures) +
                      "\nTo mend it, run `make web` in the source checkout (it installs the locked packages with "
                      "npm), or build where the npm registry can be reached (QV_NPM_REGISTRY names another "
                      "registry).")
    return found


def write(out, found):
    """Writes the files that differ, then the record; each file is written
    whole under a temporary name first."""
    out = Path(out)
    out.mkdir(parents=True, exist_ok=True)
    for name, (data, _) in found.items():
        target = out / name
        if target.exists() and target.read_bytes() == data:
            continue
        part = target.with_name(name + ".part")
        part.write_bytes(data)
        os.replace(part, target)
    record = json.dumps({name: noted for name, (_, noted) in found.items()}, indent=1, sort_keys=True) + "\n"
    if read_record(out) != json.loads(record):
        (out / RECORD).write_text(record, encoding="utf-8")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("out", help="the folder the four files are written into")
    parser.add_argument("--from", dest="sources", action="append", default=[], metavar="DIR",
                        help="a folder written by this tool before, tried before npm and the registry")
    parser.add_argument("--lock", default=ROOT / "web" / "package-lock.json")
    parser.add_argument("--node-modules", default=ROOT / "web" / "node_modules")
    args = parser.parse_args(argv)
    try:
        write(args.out, provide(args.out, args.sources, args.node_modules, args.lock))
    except Missing as e:
        print(f"chart libraries: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
