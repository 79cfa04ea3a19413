"""The package order, read from the source tree: no module file reaches a
module of a higher package by name unless docs/architecture.md lists that
upward call, and no module reaches itself again through others.

Every module of ours is C++, so the compiler sees only the include edges;
the edges between Python modules are the names the module files pass to
qv::import (and its siblings), py::module_::import, Module::bind_from and
qv::bind_lazy, plus the dotted module names kept in constants and tables
that are looked up when called. The order of the packages and the list of
allowed upward calls are the two tables under "Package order" in
docs/architecture.md: this test reads them from there, so the page and the
check cannot disagree.

Run as a script (python tests/python/test_package_order.py [SRC [PAGE]]) it
prints the counts of edges, climbing edges and circles of a tree.
"""
import collections
import functools
import pathlib
import re
import sys
import textwrap

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
SRC = REPO / "src"
DOC = REPO / "docs" / "architecture.md"

OURS = ("quorvel", "vistrel")

# ---- reading C++ ----


# Comments, raw string literals (R"(...)", R"x(...)x", with an encoding
# prefix), ordinary string literals and character literals, in the order
# C++ reads them. A quote after a letter or digit is a digit separator
# (1'000), not a character literal.
TOKEN = re.compile(
    r'//[^\n]*'
    r'|/\*.*?\*/'
    r'|(?<![A-Za-z0-9_])(?:u8|u|U|L)?R"([^()\\ \n]{0,16})\(.*?\)\1"'
    r'|"(?:\\.|[^"\\\n])*"'
    r"|(?<![A-Za-z0-9_])'(?:\\.|[^'\\\n])*'",
    re.S)


@functools.lru_cache(maxsize=None)
def code_of(text):
    """`text` with its comments and raw string literals blanked (newlines
    kept, so offsets and line numbers stay), ordinary string and character
    literals as they are."""
    def keep_or_blank(m):
        s = m.group(0)
        return s if s[0] in "\"'" else re.sub(r"[^\n]", " ", s)
    return TOKEN.sub(keep_or_blank, text)


# A dotted name of ours passed to one of the import forms. bind_lazy takes
# the attribute name first and the module second.
CALL = re.compile(r'(?:\bqv::import\w*|\bpy::module_::import|\bbind_from)\s*\(\s*"([^"\\]*)"')
LAZY = re.compile(r'\bbind_lazy\s*\([^,()]*,\s*"[^"\\]*"\s*,\s*"([^"\\]*)"')
# Any literal that is exactly the dotted name of a module of ours below the
# package bodies (a constant or a table row that a lookup reads later); the
# bare package names are left out, as texts use them for other ends (a
# prefix test of __module__, a message).
NAME = re.compile(r'"((?:quorvel|vistrel)(?:\.[A-Za-z_]\w*)+)"')
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
# A macro that stands for the start of dotted names (#define QV_DIAGNOSE
# "quorvel.testsuite.diagnose"), and its uses glued to a literal.
PREFIX_MACRO = re.compile(r'^\s*#\s*define\s+(\w+)\s+"((?:quorvel|vistrel)[\w.]*)"', re.M)

Edge = collections.namedtuple("Edge", "file line target how")


def dotted_of(rel):
    """The dotted name of a file under src/: quorvel/data/base.cpp is
    quorvel.data.base, a package's __init__.cpp its package, a header the
    name its path spells (runtime/pyops.hpp is runtime.pyops)."""
    name = rel.rsplit(".", 1)[0].replace("/", ".")
    return name[: -len(".__init__")] if name.endswith(".__init__") else name


def sources(src):
    return sorted(p for p in src.rglob("*") if p.suffix in (".cpp", ".hpp", ".h") and p.is_file())


def modules_of(src):
    """The dotted names of our Python modules: one .cpp each."""
    return {dotted_of(p.relative_to(src).as_posix()) for p in sources(src)
            if p.suffix == ".cpp" and p.relative_to(src).parts[0] in OURS}


def edges_of(src):
    """Every edge of the tree: (file under src/, line, target module, how),
    `how` "call" for an import form, "name" for a module name kept as data.
    A module naming itself is no edge."""
    modules = modules_of(src)
    found = []
    for path in sources(src):
        rel = path.relative_to(src).as_posix()
        own = dotted_of(rel)
        code = code_of(path.read_text(errors="replace"))
        called = set()
        for pattern in (CALL, LAZY):
            for m in pattern.finditer(code):
                target = m.group(1)
                called.add(m.start(1))
                if target.split(".")[0] in OURS and target != own:
                    found.append(Edge(rel, code.count("\n", 0, m.start()) + 1, target, "call"))
        for m in NAME.finditer(code):
            target = m.group(1)
            if m.start(1) in called or target == own or target not in modules:
                continue
            found.append(Edge(rel, code.count("\n", 0, m.start()) + 1, target, "name"))
        for macro, prefix in PREFIX_MACRO.findall(code):
            for m in re.finditer(r"\b" + macro + r'\s*"([\w.]*)"', code):
                target = prefix + m.group(1)
                if target != own and target in modules:
                    found.append(Edge(rel, code.count("\n", 0, m.start()) + 1, target, "name"))
    return found


# ---- the tables of the architecture page ----


def table_after(doc_text, heading):
    """The rows (lists of cells) of the first table after `heading`."""
    lines = doc_text.splitlines()
    try:
        start = next(i for i, line in enumerate(lines) if line.strip() == heading)
    except StopIteration:
        raise AssertionError(f"docs/architecture.md has no heading {heading!r}") from None
    rows, inside = [], False
    for line in lines[start + 1:]:
        if line.startswith("|"):
            inside = True
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            if not all(set(c) <= set("-: ") for c in cells):
                rows.append(cells)
        elif inside or line.startswith("#"):
            break
    return rows[1:]  # the header row goes


def read_order(doc_text):
    """Level by package pattern: `x.*` stands for x and every module below
    it, a bare `x` for that module only."""
    order = {}
    for cells in table_after(doc_text, "### Package order"):
        for pattern in re.findall(r"`([^`]+)`", cells[1]):
            order[pattern] = int(cells[0])
    return order


def read_allowed(doc_text):
    """The upward calls the page lists: (file under src/, target module)."""
    allowed = set()
    for cells in table_after(doc_text, "### Upward calls"):
        files, targets = re.findall(r"`([^`]+)`", cells[0]), re.findall(r"`([^`]+)`", cells[1])
        allowed.update((f.removeprefix("src/"), t) for f in files for t in targets)
    return allowed


def read_circles(doc_text):
    """The module circles the page lists, each as a sorted list."""
    return sorted(sorted(re.findall(r"`([^`]+)`", cells[0])) for cells in table_after(doc_text, "### Module circles"))


def level_of(order, dotted):
    """(level, pattern) of the package holding `dotted`, the most specific
    pattern winning; None when no row of the order holds it."""
    best = None
    for pattern, level in order.items():
        base = pattern.removesuffix(".*")
        hit = dotted == base or (pattern.endswith(".*") and dotted.startswith(base + "."))
        if hit and (best is None or len(base) > len(best[1].removesuffix(".*"))):
            best = (level, pattern)
    return best


# ---- the checks ----


def placement_faults(edges, order):
    """Files and targets that no row of the order holds."""
    faults = set()
    for e in edges:
        if level_of(order, dotted_of(e.file)) is None:
            faults.add(f"{e.file}: its package is in no row of the package order")
        if level_of(order, e.target) is None:
            faults.add(f"{e.file}:{e.line}: target {e.target} is in no row of the package order")
    return sorted(faults)


def climbing(edges, order):
    """The edges whose target's package stands above the file's."""
    up = []
    for e in edges:
        source, target = level_of(order, dotted_of(e.file)), level_of(order, e.target)
        if source and target and target[0] > source[0]:
            up.append(e)
    return up


def unlisted(edges, order, allowed):
    return [e for e in climbing(edges, order) if (e.file, e.target) not in allowed]


def stale(edges, order, allowed):
    """Listed upward calls the code no longer makes."""
    made = {(e.file, e.target) for e in climbing(edges, order)}
    return sorted(allowed - made)


def included_by(src):
    """For each module file, the headers of ours it includes, directly or
    through other headers."""
    direct = {}
    for path in sources(src):
        rel = path.relative_to(src).as_posix()
        text = code_of(path.read_text(errors="replace"))
        direct[rel] = [h for h in INCLUDE.findall(text) if (src / h).is_file() and h.split("/")[0] in OURS]
    closure = {}
    for rel in direct:
        if not rel.endswith(".cpp"):
            continue
        seen, todo = set(), list(direct[rel])
        while todo:
            h = todo.pop()
            if h not in seen:
                seen.add(h)
                todo.extend(direct.get(h, []))
        closure[rel] = seen
    return closure


def climbing_includes(src, order):
    """Includes of a header of a higher package: none may exist, since a
    header is code the includer runs, not a lookup by name."""
    up = []
    for path in sources(src):
        rel = path.relative_to(src).as_posix()
        source = level_of(order, dotted_of(rel))
        code = code_of(path.read_text(errors="replace"))
        for m in INCLUDE.finditer(code):
            header = m.group(1)
            if header.split("/")[0] not in OURS + ("runtime",) or not (src / header).is_file():
                continue
            target = level_of(order, dotted_of(header))
            if source and target and target[0] > source[0]:
                up.append(Edge(rel, code.count("\n", 0, m.start()) + 1, header, "include"))
    return up


def circles(src, edges):
    """The groups of modules that reach one another by name (strongly
    connected components of more than one module). A header's edges count
    for every module file that includes it."""
    modules = modules_of(src)
    by_file = collections.defaultdict(set)
    for e in edges:
        by_file[e.file].add(e.target)
    graph = collections.defaultdict(set)
    for cpp, headers in included_by(src).items():
        own = dotted_of(cpp)
        if own not in modules:
            continue
        for f in [cpp, *headers]:
            graph[own].update(t for t in by_file.get(f, ()) if t in modules and t != own)
    # Tarjan's algorithm, iterative.
    index, low, on_stack, stack, groups, counter = {}, {}, set(), [], [], [0]
    for root in sorted(graph):
        if root in index:
            continue
        work = [(root, iter(sorted(graph[root])))]
        index[root] = low[root] = counter[0]
        counter[0] += 1
        stack.append(root)
        on_stack.add(root)
        while work:
            node, children = work[-1]
            child = next(children, None)
            if child is None:
                work.pop()
                if work:
                    low[work[-1][0]] = min(low[work[-1][0]], low[node])
                if low[node] == index[node]:
                    group = []
                    while True:
                        m = stack.pop()
                        on_stack.discard(m)
                        group.append(m)
                        if m == node:
                            break
                    if len(group) > 1:
                        groups.append(sorted(group))
            elif child not in index:
                index[child] = low[child] = counter[0]
                counter[0] += 1
                stack.append(child)
                on_stack.add(child)
                work.append((child, iter(sorted(graph.get(child, ())))))
            elif child in on_stack:
                low[node] = min(low[node], index[child])
    return sorted(groups)


def show(edges):
    return "\n".join(f"  {e.file}:{e.line} -> {e.target} ({e.how})" for e in edges)


# ---- the tests of this tree ----

needs_tree = pytest.mark.skipif(not (SRC / "quorvel").is_dir() or not DOC.is_file(),
                                reason="the source tree and docs/architecture.md are not beside this test "
                                       "(an installed copy of the tests): nothing to read")


@pytest.fixture(scope="module")
def tree():
    doc = DOC.read_text()
    return edges_of(SRC), read_order(doc), read_allowed(doc), read_circles(doc)


@needs_tree
def test_every_file_and_target_has_a_place_in_the_order(tree):
    edges, order, _, _ = tree
    assert placement_faults(edges, order) == []


@needs_tree
def test_no_edge_climbs_unless_the_page_lists_it(tree):
    edges, order, allowed, _ = tree
    found = unlisted(edges, order, allowed)
    assert not found, ("these module files reach a higher package by name; call lower code through a C++ "
                       "header, or list a documented upward call under 'Upward calls' in docs/architecture.md:\n"
                       + show(found))


@needs_tree
def test_no_include_climbs(tree):
    _, order, _, _ = tree
    assert climbing_includes(SRC, order) == []


@needs_tree
def test_every_listed_upward_call_is_made(tree):
    edges, order, allowed, _ = tree
    assert stale(edges, order, allowed) == [], "listed under 'Upward calls' but no longer in the code"


@needs_tree
def test_the_module_circles_are_the_listed_ones(tree):
    edges, _, _, listed = tree
    assert circles(SRC, edges) == listed, "break the new circle, or list a circle the behaviour needs under " \
                                          "'Module circles' in docs/architecture.md (and drop a listed one that is gone)"


# ---- the checker on a small tree ----

FIXTURE_DOC = """\
# Architecture

### Package order

| level | packages | holds |
|---|---|---|
| 1 | `vistrel.*` | charts |
| 2 | `quorvel.data.*` | data |
| 3 | `quorvel.models.*` | models |
| 4 | `quorvel.testsuite.*` | tests |
| 5 | `quorvel` | the package body |

### Upward calls

| from | to | why |
|---|---|---|
| `src/quorvel/models/base.cpp` | `quorvel.testsuite.interpret` | a model's interpret() |

### Module circles

| modules | why |
|---|---|
| `quorvel.testsuite.interpret`, `quorvel.models.base` | the model and its interpreter |

## Next
"""

FIXTURE_FILES = {
    "quorvel/__init__.cpp": 'm.bind_from("quorvel.data.local_dataset", "LocalDataSet");',
    "quorvel/data/local_dataset.cpp": 'auto np = qv::import("numpy");',
    "quorvel/models/base.cpp": 'qv::import_from("quorvel.testsuite.interpret", "Interpret");',
    "quorvel/testsuite/interpret.cpp": 'qv::import_from("quorvel.models.base", "Base");',
    "vistrel/plot.cpp": "",
}


def make_tree(root, extra):
    for rel, body in {**FIXTURE_FILES, **extra}.items():
        path = root / "src" / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(body) + "\n")
    (root / "architecture.md").write_text(FIXTURE_DOC)
    return root / "src"


@pytest.mark.parametrize("extra, climbing_found", [
    ({}, []),
    # each import form, and a name kept in a table, is an edge
    ({"quorvel/data/a.cpp": 'qv::import_from("quorvel.models.base", "X");'}, ["quorvel.models.base"]),
    ({"quorvel/data/a.cpp": 'py::module_::import("quorvel.testsuite.interpret").attr("f");'},
     ["quorvel.testsuite.interpret"]),
    ({"quorvel/data/a.cpp": 'qv::import_current(\n    "quorvel.models.base");'}, ["quorvel.models.base"]),
    ({"quorvel/data/a.hpp": 'constexpr const char* kModel = "quorvel.models.base";'}, ["quorvel.models.base"]),
    ({"vistrel/b.cpp": 'qv::bind_lazy(m, "Data", "quorvel.data.local_dataset", "LocalDataSet");'},
     ["quorvel.data.local_dataset"]),
    ({"quorvel/testsuite/a.cpp": 'qv::import_from("quorvel", "DataSet");'}, ["quorvel"]),
    ({"quorvel/data/a.cpp": '#define QV_TESTS "quorvel.testsuite"\n{"Interpret", QV_TESTS ".interpret"}'},
     ["quorvel.testsuite.interpret"]),
    # downward, sideways, commented out, in a raw docstring, not a module: no edge that climbs
    ({"quorvel/testsuite/a.cpp": 'qv::import("quorvel.data.local_dataset"); qv::import("vistrel.plot");'}, []),
    ({"quorvel/data/a.cpp": '// qv::import("quorvel.models.base")\n/* "quorvel.models.base" */'}, []),
    ({"quorvel/data/a.cpp": 'const char* kDoc = R"(see qv::import("quorvel.models.base"))";'}, []),
    ({"quorvel/data/a.cpp": 'const char* kTag = "quorvel.models.registration"; char q = \'"\';'}, []),
])
def test_the_checker_finds_exactly_the_climbing_edges(tmp_path, extra, climbing_found):
    src = make_tree(tmp_path, extra)
    doc = (tmp_path / "architecture.md").read_text()
    found = unlisted(edges_of(src), read_order(doc), read_allowed(doc))
    assert [e.target for e in found] == climbing_found


def test_the_checker_reports_unplaced_packages_stale_entries_and_circles(tmp_path):
    src = make_tree(tmp_path, {"quorvel/automation/run.cpp": 'qv::import("quorvel.data.local_dataset");'})
    doc = (tmp_path / "architecture.md").read_text()
    edges, order, allowed = edges_of(src), read_order(doc), read_allowed(doc)
    assert read_circles(doc) == [["quorvel.models.base", "quorvel.testsuite.interpret"]]
    assert placement_faults(edges, order) == [
        "quorvel/automation/run.cpp: its package is in no row of the package order"]
    # the listed upward call is made, so nothing is stale; the model and its
    # interpreter reach each other
    assert stale(edges, order, allowed) == []
    assert circles(src, edges) == [["quorvel.models.base", "quorvel.testsuite.interpret"]]
    (src / "quorvel/models/base.cpp").write_text("")
    assert stale(edges_of(src), order, allowed) == [("quorvel/models/base.cpp", "quorvel.testsuite.interpret")]
    assert circles(src, edges_of(src)) == []


def test_an_include_of_a_higher_package_is_found(tmp_path):
    src = make_tree(tmp_path, {
        "quorvel/testsuite/steps.hpp": "",
        "quorvel/data/a.cpp": '#include "quorvel/testsuite/steps.hpp"\n#include "vistrel/plot.cpp"',
    })
    order = read_order((tmp_path / "architecture.md").read_text())
    assert [(e.file, e.target) for e in climbing_includes(src, order)] == [
        ("quorvel/data/a.cpp", "quorvel/testsuite/steps.hpp")]


def test_a_header_counts_for_the_modules_that_include_it(tmp_path):
    src = make_tree(tmp_path, {
        "vistrel/server/base.cpp": '#include "vistrel/server/key.hpp"\nqv::import("vistrel.server.js");',
        "vistrel/server/key.hpp": 'qv::import_from("vistrel.server.base", "key");',
        "vistrel/server/js.cpp": '#include "vistrel/server/key.hpp"',
    })
    server = ["vistrel.server.base", "vistrel.server.js"]
    assert server in circles(src, edges_of(src))
    (src / "vistrel/server/js.cpp").write_text("")  # js no longer reads the key header
    assert server not in circles(src, edges_of(src))


# ---- as a script: the figures of a tree ----

def main(argv):
    src = pathlib.Path(argv[1]) if len(argv) > 1 else SRC
    doc = pathlib.Path(argv[2] if len(argv) > 2 else DOC).read_text()
    order, allowed = read_order(doc), read_allowed(doc)
    edges = edges_of(src)
    up = climbing(edges, order)
    for how in ("call", "name"):
        print(f"{how}: {sum(e.how == how for e in edges)} edges, {sum(e.how == how for e in up)} climbing")
    print(f"climbing and not listed: {len(unlisted(edges, order, allowed))}; listed: {len(allowed)}; "
          f"stale: {len(stale(edges, order, allowed))}")
    print(show(up))
    for faults in placement_faults(edges, order):
        print(faults)
    listed = read_circles(doc)
    for group in circles(src, edges):
        print("circle:", " <-> ".join(group), "(listed)" if group in listed else "(not listed)")


if __name__ == "__main__":
    main(sys.argv)
