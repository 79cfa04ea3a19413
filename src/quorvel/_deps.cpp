// Checks the running interpreter against the dependencies that the installed
// distribution declares, importing each one that is present and in range;
// reports, never installs.
#include <optional>

#include "prelude.hpp"

namespace quorvel::_deps {

namespace {

// The same name is passed to QV_MODULE at the end, so self_module() looks names up in the module
// that the definitions fill.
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
    "version of each declared dependency, import each one that is present and in\n"
    "range, and report what is missing, out of range or does not import, with the\n"
    "``pip install`` line that would close the gap.\n"
    "\n"
    "A distribution's import names are its top-level modules as\n"
    "``importlib.metadata.packages_distributions()`` gives them (read from the\n"
    "distribution's ``top_level.txt`` or ``RECORD``): the one that is the\n"
    "distribution's own name (``-`` and ``.`` read as ``_``, case ignored) when there\n"
    "is one, else every name that does not start with ``_``. A distribution with no\n"
    "known top-level module is not imported.\n";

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
    "Every dependency that is present and compatible is also imported (importing\n"
    "large libraries takes a while); one whose import raises is reported as\n"
    "``NO_IMPORT``, with the error's type and first line, as a\n"
    "``DepImportFailure`` record whose ``error`` holds that text.\n"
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
    "    A dependency that does not import counts as a problem.\n"
    "\n"
    "Examples\n"
    "--------\n"
    ">>> import quorvel\n"
    ">>> quorvel.check_dependencies()\n";

const char* const kImportFailureDoc =
    "A declared dependency that is present and compatible but does not import:\n"
    "a ``DepStatus`` whose status is ``NO_IMPORT`` and whose ``error`` holds the\n"
    "import's error, its type name and the first line of its message.";

// Raises `type(message)` with `context` as its __context__, as a raise
// inside an except block would. Kept as documented: the missing-metadata
// error carries the lookup's error as its context only, not as its cause.
[[noreturn]] void raise_with_context(const py::object& type, const std::string& message,
                                     py::error_already_set& context) {
    // A C++ catch block does not make the caught error Python's currently handled exception, so
    // the context a Python raise would attach by itself is set by hand here.
    py::object exc = type(message);
    // PyException_SetContext steals a reference to the context, hence the inc_ref: `context` still
    // owns its own reference.
    PyException_SetContext(exc.ptr(), context.value().inc_ref().ptr());
    // PyErr_Restore steals its arguments too: the type is borrowed from the caller and needs an
    // extra reference, while the new exception gives up the only one held here.
    PyErr_Restore(type.inc_ref().ptr(), exc.release().ptr(), nullptr);
    // The default constructor of error_already_set takes over Python's current error, so the error
    // must have been set before this throw.
    throw py::error_already_set();
}

// The status strings and the typing names the signatures use.
void define_names(qv::Module& m) {
    m.doc(kModuleDoc);
    m.bind_from("__future__", "annotations");
    // requires, version, packages_distributions and PackageNotFoundError are all reached through
    // `_md`, so replacing this one attribute redirects every metadata lookup, including the
    // exception type the handlers compare with.
    m.set("_md", py::reinterpret_borrow<py::object>(qv::import("importlib.metadata")));
    for (const char* n : {"List", "NamedTuple", "Optional", "Sequence"}) m.bind_from("typing", n);
    m.set("_DIST_NAME", py::str("Quorvel"));
    m.set("OK", py::str("ok"));
    m.set("MISSING", py::str("missing"));
    m.set("MISMATCH", py::str("mismatch"));
    m.set("UNKNOWN", py::str("unknown"));
    // status_of never gives this value; collect_dependency_status assigns it after a version that
    // passed fails to import.
    m.set("NO_IMPORT", py::str("no import"));
    m.set("_import_module", qv::import("importlib").attr("import_module"));
}

// DepStatus.pip_target: the name with its specifier, or the bare name.
py::object pip_target(qv::Args& a) {
    // A name "numpy" with required ">=1.24" gives "numpy>=1.24"; with no specifier text the result
    // is "numpy", which pip reads as any version.
    py::object self = a.self();
    py::object required = self.attr("required");
    if (py::len(required) > 0) return py::object(self.attr("name")) + required;
    return self.attr("name");
}

// DepStatus, a NamedTuple with an `ok` property.
void define_dep_status(qv::Module& m) {
    auto status =
        m.cls("DepStatus", py::make_tuple(global("NamedTuple")), "Result of checking one declared dependency.");
    // The insertion order of this dict becomes the field order of the tuple, and
    // collect_dependency_status passes its values by position, so a reordering here must be
    // repeated there.
    py::dict fields;
    fields["name"] = "str";
    fields["required"] = "str";
    fields["installed"] = "Optional[str]";
    fields["status"] = "str";
    status.attr("__annotations__", fields);
    // Only OK counts as ok, so UNKNOWN is a problem just like MISSING, MISMATCH and NO_IMPORT. The
    // constant is read on each access, not when the class is made.
    py::object ok_getter = qv::make_function(
        {"ok", "DepStatus.ok", m.name(), "self -> bool", nullptr, {}},
        [](qv::Args& a) -> py::object { return py::bool_(py::object(a.self().attr("status")).equal(global("OK"))); });
    status.attr("ok", qv::import("builtins").attr("property")(ok_getter));
    status.method("pip_target", "self -> str", pip_target,
                  "The argument to ``pip install`` that would satisfy this requirement.");
    status.build(m);
    // The base is fetched from the module by name, so DepStatus has to be built before this line.
    auto failure = m.cls("DepImportFailure", py::make_tuple(global("DepStatus")), kImportFailureDoc);
    // `error` is a plain attribute, not a fifth tuple field: unpacking and tuple equality still
    // see the four fields of DepStatus. None is the class-wide default until an instance sets its
    // own.
    failure.attr("error", py::none());
    failure.build(m);
}

// The declared requirements of the installed distribution whose markers hold.
py::object required_distributions(qv::Args&) {
    // packaging is imported when the function runs, so defining this module does not require it.
    py::object Requirement = qv::import_from("packaging.requirements", "Requirement");
    py::object dist = global("_DIST_NAME");
    py::object raw;
    try {
        raw = metadata("requires")(dist);
    } catch (py::error_already_set& e) {
        py::object not_found = metadata("PackageNotFoundError");
        // Only a missing distribution gets the longer message; other errors pass through
        // unchanged. The replacement has the same type, so callers that catch PackageNotFoundError
        // still catch it.
        if (!e.matches(not_found)) throw;
        raise_with_context(not_found,
                           py::repr(dist).cast<std::string>() +
                               " distribution metadata not found. check_dependencies() reads the installed "
                               "wheel's metadata; it cannot run against an uninstalled source tree.",
                           e);
    }
    py::list kept;
    // importlib.metadata gives None when a distribution declares no requirements. The empty list
    // then makes check_dependencies return True.
    if (!py::bool_(raw)) return kept;
    for (py::handle text : raw) {
        py::object req = Requirement(text);
        py::object marker = req.attr("marker");
        // No marker means the requirement always applies. Otherwise evaluate() tests the running
        // interpreter's environment: a requirement marked sys_platform == "win32" is dropped on
        // Linux and never reported as missing.
        if (marker.is_none() || py::bool_(marker.attr("evaluate")())) kept.append(req);
    }
    return kept;
}

// The installed version of a requirement's distribution, None when it is missing.
py::object installed_version(py::handle req) {
    try {
        return metadata("version")(req.attr("name"));
    } catch (py::error_already_set& e) {
        // Only "not installed" becomes None, which status_of turns into MISSING; a different
        // failure while reading metadata must not pass for an absent package.
        if (!e.matches(metadata("PackageNotFoundError"))) throw;
        return py::none();
    }
}

// OK, MISSING, MISMATCH or UNKNOWN (a version that packaging cannot read).
py::object status_of(const py::object& specifier, const py::object& installed) {
    // The order of these tests matters: None cannot be parsed as a version, and a requirement
    // without a specifier accepts whatever is installed, so even a version that packaging cannot
    // read is OK there.
    if (installed.is_none()) return global("MISSING");
    if (!py::bool_(specifier)) return global("OK");
    py::object InvalidVersion = qv::import_from("packaging.version", "InvalidVersion");
    try {
        py::object version = qv::import_from("packaging.version", "Version")(installed);
        // Without prereleases=True, packaging may reject a pre-release because it is one: 2.1rc1
        // would fail ">=2.0". With it only the ordering decides, so 2.1rc1 passes, while 2.0rc1
        // still fails because it sorts before 2.0.
        return py::bool_(specifier.attr("contains")(version, "prereleases"_a = true)) ? global("OK")
                                                                                      : global("MISMATCH");
    } catch (py::error_already_set& e) {
        if (!e.matches(InvalidVersion)) throw;
        return global("UNKNOWN");
    }
}

// The top-level modules of every distribution, keyed by its canonical name.
py::dict top_level_modules() {
    // importlib.metadata maps each module to its distributions; this inverts the map. For example
    // {"yaml": ["PyYAML"]} becomes {"pyyaml": ["yaml"]}. Canonical keys let a requirement match
    // whatever its case and its use of "-", "_" or ".".
    py::object canonical = qv::import_from("packaging.utils", "canonicalize_name");
    py::dict by_distribution;
    for (auto entry : py::dict(metadata("packages_distributions")())) {
        for (py::handle dist : entry.second) {
            py::object key = canonical(dist);
            if (!by_distribution.contains(key)) by_distribution[key] = py::list();
            // `names` refers to the list stored in the dict, not to a copy, so the append below
            // changes the stored entry.
            py::list names = by_distribution[key];
            // Two entries under one module can reduce to the same key, so this test keeps each
            // module name once.
            if (!names.contains(entry.first)) names.append(entry.first);
        }
    }
    return by_distribution;
}

// The modules that stand for the distribution `name`: the one named like it,
// else every public top-level module, sorted; none when none is known.
py::list import_names(py::handle name, const py::dict& modules) {
    py::object key = qv::import_from("packaging.utils", "canonicalize_name")(name);
    py::list out;
    // The empty list makes import_error return None, so a distribution whose modules are unknown
    // keeps the status its version earned.
    if (!modules.contains(key)) return out;
    py::list names = modules[key];
    // A canonical name uses "-", which a module name cannot contain. "typing-extensions" becomes
    // "typing_extensions" and matches its module, which is then returned alone; "scikit-learn"
    // becomes "scikit_learn", does not match "sklearn", and goes on to the public names below.
    py::str own = py::str(key).attr("replace")("-", "_");
    for (py::handle module : names)
        if (py::str(module).attr("lower")().equal(own)) {
            out.append(module);
            return out;
        }
    // Sorting fixes which failure is reported first, whatever order the metadata lists the modules
    // in. Of "_yaml" and "yaml" only "yaml" is kept.
    for (py::handle module : qv::import("builtins").attr("sorted")(names))
        if (!py::bool_(py::str(module).attr("startswith")("_"))) out.append(module);
    return out;
}

// The error the first failing import of `names` raised, as its type name and
// the first line of its message; None when every one imports. Only errors
// derived from Exception are caught.
py::object import_error(const py::list& names) {
    // The loop stops at the first failure, so later modules of the same distribution are not
    // tried.
    for (py::handle module : names) {
        try {
            global("_import_module")(module);
        } catch (py::error_already_set& e) {
            // KeyboardInterrupt and SystemExit do not derive from Exception, so an interrupt
            // during a slow import ends the check instead of being recorded as a broken
            // dependency.
            if (!e.matches(PyExc_Exception)) throw;
            py::object error = e.value();
            std::string text = py::str(py::type::handle_of(error).attr("__name__")).cast<std::string>();
            py::list lines = py::str(error).attr("splitlines")();
            // ImportError("bad ABI\ndetails") gives "ImportError: bad ABI". An error with no
            // message, or with a blank first line, gives the type name alone, without a trailing
            // colon.
            if (py::len(lines) > 0 && py::len(lines[0]) > 0) text += ": " + lines[0].cast<std::string>();
            return py::str(text);
        }
    }
    return py::none();
}

// Produces exactly one record per active requirement, in declared order. The version is judged
// first and the import is tried second; the helpers kept as module attributes are called through
// the module, so a replacement there takes effect.
py::object collect_dependency_status(qv::Args&) {
    py::object DepStatus = global("DepStatus");
    py::list out;
    std::optional<py::dict> modules;  // read once, when the first dependency is imported
    for (py::handle req : global("_required_distributions")()) {
        py::object specifier = req.attr("specifier");
        py::object installed = installed_version(req);
        py::object status = status_of(specifier, installed);
        // Importing is tried only for an acceptable version; the other statuses already name the
        // problem and go straight to the plain record below.
        if (status.equal(global("OK"))) {
            if (!modules) modules = top_level_modules();
            py::object error = import_error(import_names(req.attr("name"), *modules));
            if (!error.is_none()) {
                py::object failure =
                    global("DepImportFailure")(req.attr("name"), py::str(specifier), installed, global("NO_IMPORT"));
                // The constructor takes just the four tuple fields, so the error text is attached
                // afterwards. The installed version stays in the record and the report can still
                // show it.
                failure.attr("error") = error;
                out.append(failure);
                // Skips the plain append below, which would otherwise add a second record, marked
                // ok, for the same dependency.
                continue;
            }
        }
        out.append(DepStatus(req.attr("name"), py::str(specifier), installed, status));
    }
    return out;
}

// Collects the statuses, filters out those that are not ok and returns whether none were left.
// `verbose` decides only whether the report is printed, never the result.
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
    // Every status a record can carry needs an entry, since a missing key raises KeyError in the
    // loop below. All markers are five characters wide, which keeps the columns aligned.
    py::dict markers;
    markers[global("OK")] = "  ok ";
    markers[global("MISSING")] = "MISS ";
    markers[global("MISMATCH")] = "VER! ";
    markers[global("UNKNOWN")] = "  ?  ";
    markers[global("NO_IMPORT")] = "IMP! ";
    // The nested {} takes the column width from the argument right after the name, so format()
    // must receive marker, name, width, have, need in that order.
    py::str row("  [{}] {:<{}}  have {:<12} need {}");
    for (py::handle s : statuses) {
        py::object installed = s.attr("installed"), required = s.attr("required");
        py::object have = (installed.is_none() || !py::bool_(installed)) ? py::object(py::str("-")) : installed;
        py::object need = py::bool_(required) ? required : py::object(py::str("any"));
        print(row.format(markers[s.attr("status")], s.attr("name"), width, have, need));
        // Plain DepStatus records have no `error` attribute, so the default keeps them to a single
        // line.
        py::object error = py::getattr(s, "error", py::none());
        if (!error.is_none()) print(py::str("          does not import: ") + py::str(error));
    }
}

// The way out the report ends with: one pip command for the missing and
// mismatched dependencies, another that reinstalls those that do not import.
void print_fix(py::handle problems) {
    print(py::str("\n{} dependency issue(s) found. To fix:\n").format(py::len(problems)));
    py::list targets, broken;
    for (py::handle p : problems) {
        // The quotes keep a shell from reading ">" in a target such as 'numpy>=1.24' as a
        // redirection. NO_IMPORT targets go to `broken`, while missing, mismatched and unreadable
        // versions go to `targets`.
        py::object target = py::str("'{}'").format(p.attr("pip_target")());
        (py::object(p.attr("status")).equal(global("NO_IMPORT")) ? broken : targets).append(target);
    }
    if (py::len(targets)) print(py::str("    pip install ") + py::str(" ").attr("join")(targets));
    // The version of these already satisfies pip, so a plain install would leave them alone;
    // --force-reinstall replaces them, and --no-cache-dir keeps pip from reusing a cached copy of
    // the same build.
    if (py::len(broken))
        print(py::str("    pip install --force-reinstall --no-cache-dir ") + py::str(" ").attr("join")(broken));
    if (py::len(targets))
        print(py::str("\n(Normally `pip install quorvel` pulls these in automatically; a gap here usually means a "
                      "dependency was removed or a version was pinned elsewhere in the environment.)"));
    if (py::len(broken))
        print(py::str("\n(A package that is installed but does not import was usually built for another Python or "
                      "numpy, or is damaged; if a fresh copy fails too, build it from source with --no-binary or "
                      "install a version made for this environment.)"));
}

py::object print_report(qv::Args& a) {
    py::object statuses = a["statuses"], problems = a["problems"];
    std::size_t width = 0;
    bool any = false;
    for (py::handle s : statuses) {
        // The longest name sets the padding of the name column and, with 32 more, the length of
        // the dashed rule: a longest name of 12 characters gives 44 dashes.
        width = std::max(width, py::len(s.attr("name")));
        any = true;
    }
    // With no rows to measure, a width of 4 still gives a rule of 36 dashes.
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
        // "unknown" lets the heading be printed for a distribution that is not installed, where
        // required_distributions raises instead.
        if (!e.matches(metadata("PackageNotFoundError"))) throw;
        return py::str("unknown");
    }
}

// The functions above find one another through these attribute names, so a rename here must also
// be made in the matching global(...) calls.
void define_functions(qv::Module& m) {
    m.def("_required_distributions", "-> list", required_distributions, kRequiredDoc);
    m.def("collect_dependency_status", "-> List[DepStatus]", collect_dependency_status,
          "Return the status of every active declared dependency (no printing).");
    // The leading `*` makes verbose keyword-only.
    m.def("check_dependencies", "*, verbose: bool = True -> bool", check_dependencies, kCheckDoc);
    m.def("_print_report", "statuses: Sequence[DepStatus], problems: Sequence[DepStatus] -> None", print_report);
    m.def("_installed_self", "-> str", installed_self);
}

}  // namespace

QV_MODULE(self_module.name) {
    // The names come first because define_dep_status reads NamedTuple from the module while
    // building its class; the functions look up their globals only when called.
    define_names(m);
    define_dep_status(m);
    define_functions(m);
}

}  // namespace quorvel::_deps
