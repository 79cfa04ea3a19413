// Checks the running interpreter against the dependencies that the installed
// distribution declares; reports, never installs.
#include "prelude.hpp"

namespace quorvel::_deps {

namespace {

constexpr qv::ThisModule self_module{"quorvel._deps"};
// The module's global `n`, read at call time (tests replace them).
py::object global(const char* n) { return self_module().attr(n); }
// `n` of importlib.metadata, through the module's `_md`.
py::object metadata(const char* n) { return global("_md").attr(n); }

const char* const kModuleDoc =
    "Runtime dependency diagnostic for Quorvel.\n"
    "\n"
    "This module only diagnoses; it never installs, upgrades or removes a package\n"
    "and writes no file. Installing packages at import or run time breaks in\n"
    "air-gapped or locked-down environments, needs network access and write\n"
    "permissions, and fights the user's own resolver. Dependency resolution\n"
    "belongs at install time (``pip install quorvel`` resolves every declared\n"
    "dependency), so the job here is to make a broken environment legible: read\n"
    "the installed distribution's ``Requires-Dist`` metadata, look up the installed\n"
    "version of each declared dependency and report what is missing or out of\n"
    "range, with the ``pip install`` line that would close the gap.\n";

const char* const kRequiredDoc =
    "Parse the package's ``Requires-Dist`` metadata into Requirement objects.\n"
    "\n"
    "Only requirements active in the current environment are returned: a\n"
    "dependency whose environment marker is false (an OS-gated one, say) is\n"
    "skipped. The package ships one full install with no optional-extra groups,\n"
    "so every remaining requirement is one that pip installed.\n";

const char* const kCheckDoc =
    "Diagnose Quorvel's installed dependencies against its declared metadata.\n"
    "\n"
    "Reads the wheel's ``Requires-Dist`` metadata (the same list that ``pip`` used\n"
    "to install the package) and reports, for each dependency, whether it is\n"
    "present and version-compatible. Nothing is installed or modified.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "verbose : bool, default True\n"
    "    Print a human-readable report to standard output. When False, only the\n"
    "    boolean result is given; use ``collect_dependency_status`` for the details.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "bool\n"
    "    ``True`` if every declared dependency is present and compatible.\n"
    "\n"
    "Examples\n"
    "--------\n"
    ">>> import quorvel\n"
    ">>> quorvel.check_dependencies()\n";

// Raises `type(message)` with `context` as its __context__, as a raise
// inside an except block would. Kept as documented: the missing-metadata
// error carries the lookup's error as its context only, not as its cause.
[[noreturn]] void raise_with_context(const py::object& type, const std::string& message,
                                     py::error_already_set& context) {
    py::object exc = type(message);
    PyException_SetContext(exc.ptr(), context.value().inc_ref().ptr());
    PyErr_Restore(type.inc_ref().ptr(), exc.release().ptr(), nullptr);
    throw py::error_already_set();
}

// The status strings and the typing names the signatures use.
void define_names(qv::Module& m) {
    m.doc(kModuleDoc);
    m.bind_from("__future__", "annotations");
    m.set("_md", py::reinterpret_borrow<py::object>(qv::import("importlib.metadata")));
    for (const char* n : {"List", "NamedTuple", "Optional", "Sequence"}) m.bind_from("typing", n);
    m.set("_DIST_NAME", py::str("Quorvel"));
    m.set("OK", py::str("ok"));
    m.set("MISSING", py::str("missing"));
    m.set("MISMATCH", py::str("mismatch"));
    m.set("UNKNOWN", py::str("unknown"));
}

// DepStatus.pip_target: the name with its specifier, or the bare name.
py::object pip_target(qv::Args& a) {
    py::object self = a.self();
    py::object required = self.attr("required");
    if (py::len(required) > 0) return py::object(self.attr("name")) + required;
    return self.attr("name");
}

// DepStatus, a NamedTuple with an `ok` property.
void define_dep_status(qv::Module& m) {
    auto status =
        m.cls("DepStatus", py::make_tuple(global("NamedTuple")), "Result of checking one declared dependency.");
    py::dict fields;
    fields["name"] = "str";
    fields["required"] = "str";
    fields["installed"] = "Optional[str]";
    fields["status"] = "str";
    status.attr("__annotations__", fields);
    py::object ok_getter = qv::make_function(
        {"ok", "DepStatus.ok", m.name(), "self -> bool", nullptr, {}},
        [](qv::Args& a) -> py::object { return py::bool_(py::object(a.self().attr("status")).equal(global("OK"))); });
    status.attr("ok", qv::import("builtins").attr("property")(ok_getter));
    status.method("pip_target", "self -> str", pip_target,
                  "The argument to ``pip install`` that would satisfy this requirement.");
    status.build(m);
}

// The declared requirements of the installed distribution whose markers hold.
py::object required_distributions(qv::Args&) {
    py::object Requirement = qv::import_from("packaging.requirements", "Requirement");
    py::object dist = global("_DIST_NAME");
    py::object raw;
    try {
        raw = metadata("requires")(dist);
    } catch (py::error_already_set& e) {
        py::object not_found = metadata("PackageNotFoundError");
        if (!e.matches(not_found)) throw;
        raise_with_context(not_found,
                           py::repr(dist).cast<std::string>() +
                               " distribution metadata not found. check_dependencies() reads the installed "
                               "wheel's metadata; it cannot run against an uninstalled source tree.",
                           e);
    }
    py::list kept;
    if (!py::bool_(raw)) return kept;
    for (py::handle text : raw) {
        py::object req = Requirement(text);
        py::object marker = req.attr("marker");
        if (marker.is_none() || py::bool_(marker.attr("evaluate")())) kept.append(req);
    }
    return kept;
}

// The installed version of a requirement's distribution, None when it is missing.
py::object installed_version(py::handle req) {
    try {
        return metadata("version")(req.attr("name"));
    } catch (py::error_already_set& e) {
        if (!e.matches(metadata("PackageNotFoundError"))) throw;
        return py::none();
    }
}

// OK, MISSING, MISMATCH or UNKNOWN (a version that packaging cannot read).
py::object status_of(const py::object& specifier, const py::object& installed) {
    if (installed.is_none()) return global("MISSING");
    if (!py::bool_(specifier)) return global("OK");
    py::object InvalidVersion = qv::import_from("packaging.version", "InvalidVersion");
    try {
        py::object version = qv::import_from("packaging.version", "Version")(installed);
        return py::bool_(specifier.attr("contains")(version, "prereleases"_a = true)) ? global("OK")
                                                                                      : global("MISMATCH");
    } catch (py::error_already_set& e) {
        if (!e.matches(InvalidVersion)) throw;
        return global("UNKNOWN");
    }
}

py::object collect_dependency_status(qv::Args&) {
    py::object DepStatus = global("DepStatus");
    py::list out;
    for (py::handle req : global("_required_distributions")()) {
        py::object specifier = req.attr("specifier");
        py::object installed = installed_version(req);
        out.append(DepStatus(req.attr("name"), py::str(specifier), installed, status_of(specifier, installed)));
    }
    return out;
}

py::object check_dependencies(qv::Args& a) {
    py::object statuses = global("collect_dependency_status")();
    py::list problems;
    for (py::handle s : statuses)
        if (!py::bool_(s.attr("ok"))) problems.append(s);
    if (py::bool_(a["verbose"])) global("_print_report")(statuses, problems);
    return py::bool_(py::len(problems) == 0);
}

// The report's rows: a marker per status, the names padded to the longest.
void print_status_rows(py::handle statuses, std::size_t width) {
    py::dict markers;
    markers[global("OK")] = "  ok ";
    markers[global("MISSING")] = "MISS ";
    markers[global("MISMATCH")] = "VER! ";
    markers[global("UNKNOWN")] = "  ?  ";
    py::str row("  [{}] {:<{}}  have {:<12} need {}");
    for (py::handle s : statuses) {
        py::object installed = s.attr("installed"), required = s.attr("required");
        py::object have = (installed.is_none() || !py::bool_(installed)) ? py::object(py::str("-")) : installed;
        py::object need = py::bool_(required) ? required : py::object(py::str("any"));
        print(row.format(markers[s.attr("status")], s.attr("name"), width, have, need));
    }
}

// The way out the report ends with: one pip command for every problem.
void print_fix(py::handle problems) {
    print(py::str("\n{} dependency issue(s) found. To fix:\n").format(py::len(problems)));
    py::list targets;
    for (py::handle p : problems) targets.append(py::str("'{}'").format(p.attr("pip_target")()));
    print(py::str("    pip install ") + py::str(" ").attr("join")(targets));
    print(
        py::str("\n(Normally `pip install quorvel` pulls these in automatically; a gap here usually means a "
                "dependency was removed or a version was pinned elsewhere in the environment.)"));
}

py::object print_report(qv::Args& a) {
    py::object statuses = a["statuses"], problems = a["problems"];
    std::size_t width = 0;
    bool any = false;
    for (py::handle s : statuses) {
        width = std::max(width, py::len(s.attr("name")));
        any = true;
    }
    if (!any) width = 4;
    print(py::str("Quorvel dependency check ({} {})").format(global("_DIST_NAME"), global("_installed_self")()));
    print(py::str(std::string(width + 32, '-')));
    print_status_rows(statuses, width);
    if (py::len(problems) == 0)
        print(py::str("\nAll dependencies satisfied."));
    else
        print_fix(problems);
    return py::none();
}

py::object installed_self(qv::Args&) {
    try {
        return metadata("version")(global("_DIST_NAME"));
    } catch (py::error_already_set& e) {
        if (!e.matches(metadata("PackageNotFoundError"))) throw;
        return py::str("unknown");
    }
}

void define_functions(qv::Module& m) {
    m.def("_required_distributions", "-> list", required_distributions, kRequiredDoc);
    m.def("collect_dependency_status", "-> List[DepStatus]", collect_dependency_status,
          "Return the status of every active declared dependency (no printing).");
    m.def("check_dependencies", "*, verbose: bool = True -> bool", check_dependencies, kCheckDoc);
    m.def("_print_report", "statuses: Sequence[DepStatus], problems: Sequence[DepStatus] -> None", print_report);
    m.def("_installed_self", "-> str", installed_self);
}

}  // namespace

QV_MODULE(self_module.name) {
    define_names(m);
    define_dep_status(m);
    define_functions(m);
}

}  // namespace quorvel::_deps
