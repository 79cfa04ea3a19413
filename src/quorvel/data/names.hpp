// What users name and tag that reaches the tracking store or a file path:
// the file-name rule (not empty, no path separator, no ".."), the one name
// check of everything registered (data sets, models, tests, extra splits:
// the file-name rule and a length that every file named by it can hold),
// and the check of the tags a registration stores. Used by the data set
// core, the facade, the model zoo and the test suite alike.
#pragma once

#include "prelude.hpp"

#include <cmath>

#include "runtime/arg_words.hpp"

namespace quorvel::data::names {

// A file name holds at most 255 bytes, and every file a registration writes
// is named by the registered name plus a suffix; the longest suffix is the
// data set's "-protected-extra-data.csv". One cap for every registered name
// keeps the rule the same for data sets, models, tests and extra splits.
constexpr std::size_t kFileNameBytes = 255;
constexpr std::size_t kLongestSuffix = sizeof("-protected-extra-data.csv") - 1;
constexpr std::size_t kStoreNameBytes = kFileNameBytes - kLongestSuffix;

// The store's limits: tag keys, and tag values of model versions and runs.
constexpr std::size_t kTagKeyChars = 250;
constexpr std::size_t kVersionTagChars = 5000;
constexpr std::size_t kRunTagChars = 8000;

// The UTF-8 bytes of a text, or a ValueError naming it when it holds what
// UTF-8 cannot write (a lone surrogate, as a mis-decoded file name gives).
// `kind` is what the text is, for the way out ("Pass a name made of ...").
inline std::string utf8_of(py::handle text, const char* what, const char* kind = "name") {
    Py_ssize_t size = 0;
    const char* bytes = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (bytes) return std::string(bytes, static_cast<std::size_t>(size));
    py::error_already_set cause;
    qv::raise_from(cause, PyExc_ValueError,
                   std::string("The ") + what + " " + py::repr(text).cast<std::string>() +
                       " cannot be used: it holds characters that UTF-8 cannot write (a lone surrogate). "
                       "Pass a " + kind + " made of ordinary characters.");
}

// Raises `non_text` when `value` is not a text: "The <what> <repr> (<type>)
// cannot be used: it must be a text (str)<or_none>. Pass a text such as
// <example>." (for bytes, with the way from them: "<var>.decode()").
inline void require_text(py::handle value, const char* what, PyObject* non_text, const char* or_none = "",
                         const char* example = "'my_data'", const char* var = "name") {
    if (py::isinstance<py::str>(value)) return;
    qv::raise(non_text, std::string("The ") + what + " " + py::repr(value).cast<std::string>() + " (" +
                            qv::type_name(value) + ") cannot be used: it must be a text (str)" + or_none +
                            ". Pass a text such as " + example +
                            (py::isinstance<py::bytes>(value) ? std::string(" (bytes: ") + var + ".decode())" : "") +
                            ".");
}

// Raises `non_text` (a TypeError, or a ValueError where a value of the wrong
// kind is the caller's mistake of content, as for split names) when `name` is
// not a text, and a ValueError when it could leave its folder; `what` names
// the argument in the message.
inline void check_file_name(py::handle name, const char* what, PyObject* non_text = PyExc_TypeError) {
    const std::string shown = py::repr(name).cast<std::string>();
    require_text(name, what, non_text);
    const std::string s = utf8_of(name, what);
    if (s.empty() || s.find('/') != std::string::npos || s.find('\\') != std::string::npos ||
        s.find("..") != std::string::npos || s.find('\0') != std::string::npos)
        qv::raise(PyExc_ValueError, std::string("The ") + what + " " + shown +
                                        " cannot be used: it must not be empty and must not contain a path "
                                        "separator ('/' or '\\') or '..'. Choose a plain name such as 'my_data'.");
}

// The one check of a name that the tracking store keeps or a registration
// names files by (register names, registered names that are loaded, listed
// or deleted, extra-split names): the file-name rule and at most
// kStoreNameBytes bytes of UTF-8. Quotes are allowed: every search quotes
// names through the registry's filter conditions.
inline void check_store_name(py::handle name, const char* what, PyObject* non_text = PyExc_TypeError) {
    check_file_name(name, what, non_text);
    const std::size_t bytes = utf8_of(name, what).size();
    if (bytes <= kStoreNameBytes) return;
    py::object head = py::reinterpret_borrow<py::object>(name)[py::slice(0, 40, 1)];
    qv::raise(PyExc_ValueError,
              std::string("The ") + what + " " + py::repr(head).cast<std::string>() + "... is " +
                  std::to_string(bytes) + " bytes long (UTF-8); at most " + std::to_string(kStoreNameBytes) +
                  " bytes fit, because every artefact file is named by it plus a suffix of up to " +
                  std::to_string(kLongestSuffix) + " characters and a file name holds at most " +
                  std::to_string(kFileNameBytes) + " bytes. Pass a shorter name.");
}

// A text the tracking store keeps as it is given (a registered version's
// description): None, or a text that UTF-8 can write, checked with the
// messages of the names above before anything is written.
inline void check_store_text(py::handle text, const char* what) {
    if (text.is_none()) return;
    require_text(text, what, PyExc_TypeError, " or None", "'trained on the 2024 rows'", "description");
    utf8_of(text, what, "text");
}

// The name of an experiment that a facade opens or creates in the store:
// a text that UTF-8 can write (the store refuses a lone surrogate only
// once it is asked).
inline void check_experiment_name(py::handle name) {
    if (py::isinstance<py::str>(name)) utf8_of(name, "experiment name");
}

// A tag key the store accepts: a text of at most kTagKeyChars characters
// made of letters, digits, '_', '-', '.', ' ', ':' and '/', that reads as a
// relative path to itself (no "..", no leading or doubled '/').
inline void check_tag_key(py::handle key) {
    const std::string shown = py::repr(key).cast<std::string>();
    const char* const rule =
        "tag keys are texts of at most 250 characters made of letters, digits, '_', '-', '.', ' ', ':' and '/' "
        "(no '..', no leading, trailing or doubled '/')";
    if (!py::isinstance<py::str>(key))
        qv::raise(PyExc_TypeError, "The tag key " + shown + " (" + qv::type_name(key) +
                                       ") cannot be stored: " + rule + ". Pass a text key such as 'owner'.");
    const bool allowed = !qv::import("re").attr("fullmatch")(R"([/\w.\- :]+)", key).is_none();
    py::object normal = qv::import("posixpath").attr("normpath")(key);
    const std::string k = utf8_of(key, "tag key");
    const bool plain = normal.equal(key) && k != "." && k.rfind("..", 0) != 0 && k.rfind('/', 0) != 0;
    if (!allowed || !plain || py::len(key) > kTagKeyChars)
        qv::raise(PyExc_ValueError, "The tag key " + shown + " cannot be stored: " + rule +
                                        ". Rename it, e.g. with '_' in place of other characters.");
}

// The length of a tag value as the store keeps it (its text form), or a
// ValueError naming the tag when it exceeds `limit` characters.
inline void check_tag_length(py::handle key, py::handle value, std::size_t limit) {
    const std::size_t chars = py::len(py::str(value));
    if (chars <= limit) return;
    qv::raise(PyExc_ValueError, "The tag " + py::repr(key).cast<std::string>() + " holds a value of " +
                                    std::to_string(chars) + " characters; the tracking store keeps at most " +
                                    std::to_string(limit) + ". Shorten it or keep it in a file of its own.");
}

// A registered version as a caller names it: None (the newest), a whole
// number from 1, or its text of digits (as the store's listings give
// versions). Anything else, a float such as 1.5 included (never rounded),
// is refused naming `method`, the value and `listing`, the call that lists
// the versions.
inline void check_version(py::handle version, const char* method, const char* listing) {
    if (version.is_none()) return;
    PyObject* v = version.ptr();
    const std::string shown = py::repr(version).cast<std::string>();
    const std::string takes = "; version takes None (the newest version) or a version number, a whole number from 1 (" +
                              std::string(listing) + " lists the versions).";
    const bool whole = !PyBool_Check(v) && (PyLong_Check(v) || py::isinstance(version, qv::import_from("numpy", "integer")));
    if (whole) {
        if (qv::less(version, py::int_(1)))
            qv::raise(PyExc_ValueError, std::string(method) + ": version is " + shown + takes);
        return;
    }
    if (PyUnicode_Check(v)) {
        const bool digits = py::len(version) > 0 && qv::truthy(version.attr("isdigit")()) &&
                            qv::truthy(version.attr("isascii")());
        if (digits && !qv::less(py::int_(py::reinterpret_borrow<py::object>(version)), py::int_(1))) return;
        qv::raise(PyExc_ValueError, std::string(method) + ": version is " + shown + takes);
    }
    qv::raise(PyExc_TypeError, std::string(method) + ": version is " + qv::type_name(version) + " (" + shown + ")" +
                                   takes);
}

// A run id given to a call that writes into the tracking store, checked
// before the store is asked: a text that is not empty, or None where
// `none_allowed` (the call then opens a run of its own). Refused naming
// `call`, the value and `takes`, what run_id takes and where ids are found.
inline void check_run_id(py::handle run_id, const std::string& call, const char* takes, bool none_allowed = true) {
    if (run_id.is_none() && none_allowed) return;
    const bool text = PyUnicode_Check(run_id.ptr());
    if (text && py::len(run_id) > 0) return;
    qv::raise(text ? PyExc_ValueError : PyExc_TypeError,
              call + ": run_id is " + (text ? std::string("''") : qv::words::kind_and_value(run_id)) +
                  "; run_id takes " + takes + ".");
}

// A file that a call writes (a report): a text or an os.PathLike, not
// empty, without NUL, whose name the file system can encode. `call` names
// the method ("TestSuite.export_report"); the argument is `path`.
inline void check_output_path(py::handle path, const std::string& call) {
    py::object os = py::reinterpret_borrow<py::object>(qv::import("os"));
    const std::string shown = py::repr(path).cast<std::string>();
    if (!py::isinstance<py::str>(path) && !py::isinstance(path, os.attr("PathLike")))
        qv::raise(PyExc_TypeError, call + ": path takes the file to write (a text or a path), not " +
                                       qv::type_name(path) + " (" + shown + ").");
    py::object text = os.attr("fspath")(path);
    if (!py::isinstance<py::str>(text))
        qv::raise(PyExc_TypeError, call + ": path takes the file to write (a text or a path), not " +
                                       qv::type_name(path) + " (" + shown + ") naming bytes; pass os.fsdecode(path).");
    if (py::len(text) == 0)
        qv::raise(PyExc_ValueError, call + ": path is empty; pass the file to write, such as 'report.html'.");
    if (qv::contains(text, py::str(std::string(1, '\0'))))
        qv::raise(PyExc_ValueError, call + ": path is " + shown +
                                        ", which holds a NUL character that no file name holds; pass the file to "
                                        "write, such as 'report.html'.");
    try {
        os.attr("fsencode")(text);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_UnicodeError)) throw;
        qv::raise_from(e, PyExc_ValueError,
                       call + ": path is " + shown + ", which holds a lone surrogate that the file system cannot " +
                           "encode; pass text that encodes as UTF-8 (a name of undecodable bytes: os.fsdecode(bytes)).");
    }
}

// What a tag value may be. Text: a text (a run's tags). Plain: a text, or a
// bool, an int, a finite float, None, or a list or a dict with text keys
// whose contents are all of these, however nested (the versions of
// registered data sets and models). A plain value reads back exactly from
// both places it is kept: the data set's meta-information JSON file holds
// the value itself, the store its text (Python's text form, which
// ast.literal_eval reads, as it reads the data set's own "data_splits").
enum class TagValues { Text, Plain };

constexpr int kTagDepth = 100;  // lists and dicts nested deeper are refused (a value that holds itself among them)
inline const char* const kPlainTagValues =
    "a tag value is a text, or a bool, an int, a finite float, None, or a list or a dict with text keys of these, "
    "stored as its text (such as \"[1, 2]\")";

// A value's type for a tag message: its name, led by its module when it is
// not a built-in ("numpy.int64", so that numpy's bool does not read as bool).
inline std::string tag_type(py::handle value) {
    py::handle type = py::type::handle_of(value);
    const std::string module = py::str(type.attr("__module__")), name = py::str(type.attr("__qualname__"));
    return module == "builtins" ? name : module + "." + name;
}

// What is wrong with a tag's value, for a message: the problem itself when
// it is the whole value, else the part at fault first, such as
// "tags['k']['a'][0] is {1} (set), and a tag takes no set" (or "tags['k']
// has the key 1 (int), and ..." for a key of a dict inside it).
inline std::string tag_fault(py::handle key, const std::string& where, py::handle part, bool is_key,
                             const std::string& problem) {
    if (where.empty() && !is_key) return problem;
    return "tags[" + qv::words::shown(key) + "]" + where + (is_key ? " has the key " : " is ") +
           qv::words::shown(part) + " (" + tag_type(part) + "), and " + problem;
}

// The one refusal of a tag value: names the tag, its value, the fault and
// what a tag value may be.
[[noreturn]] inline void refuse_tag_value(PyObject* error, py::handle key, py::handle value, const std::string& fault,
                                          const std::string& mend) {
    qv::raise(error, "The tag " + qv::words::shown(key) + " = " + qv::words::shown(value) + " (" +
                         tag_type(value) + ") cannot be registered: " + fault + "; " + kPlainTagValues + ". " +
                         mend);
}

// How a value of a kind no tag takes becomes one.
inline std::string tag_mend(py::handle part) {
    if (py::isinstance<py::tuple>(part) || py::isinstance<py::set>(part) || py::isinstance<py::frozenset>(part))
        return "Pass it as a list, e.g. list(value) or sorted(value).";
    if (py::isinstance<py::bytes>(part)) return "Pass its text, e.g. value.decode().";
    if (py::isinstance(part, qv::import_from("numpy", "generic")))
        return "numpy numbers convert with int(), float() or bool().";
    return "Pass its text, e.g. str(value), or leave the tag out.";
}

// A text (a value, or a key of a dict inside a tag) that UTF-8 can write,
// since the store refuses a lone surrogate; as an exact str.
inline py::object plain_text(py::handle key, py::handle value, const std::string& where, py::handle part,
                             bool is_key) {
    if (!PyUnicode_AsUTF8AndSize(part.ptr(), nullptr)) {
        PyErr_Clear();
        refuse_tag_value(PyExc_ValueError, key, value,
                         tag_fault(key, where, part, is_key, "a text with a lone surrogate cannot be stored"),
                         "Pass text that encodes as UTF-8 (undecodable bytes: os.fsdecode(bytes)).");
    }
    return qv::steal_checked(PyUnicode_FromObject(part.ptr()));
}

// The plain copy of `part` (at `where` in the tag `key` = `value`), or the
// refusal of its first part that no tag takes. Subclasses of bool, int,
// float, str, list and dict become the plain kind (numpy's float64 a float).
inline py::object plain_tag_part(py::handle key, py::handle value, const std::string& where, py::handle part,
                                 int depth) {
    PyObject* p = part.ptr();
    if (p == Py_None || PyBool_Check(p)) return py::reinterpret_borrow<py::object>(part);
    if (PyUnicode_Check(p)) return plain_text(key, value, where, part, false);
    if (PyLong_Check(p)) return qv::steal_checked(PyNumber_Long(p));
    if (PyFloat_Check(p)) {
        const double x = PyFloat_AsDouble(p);
        if (!std::isfinite(x))
            refuse_tag_value(PyExc_ValueError, key, value,
                             tag_fault(key, where, part, false, "NaN and infinities have no exact stored form"),
                             "Pass a text such as 'nan', or leave the tag out.");
        return py::float_(x);
    }
    const bool list = PyList_Check(p), dict = PyDict_Check(p);
    if (!list && !dict)
        refuse_tag_value(PyExc_TypeError, key, value,
                         tag_fault(key, where, part, false, "a tag takes no " + tag_type(part)), tag_mend(part));
    if (depth >= kTagDepth)
        refuse_tag_value(PyExc_ValueError, key, value,
                         "its lists and dicts nest more than " + std::to_string(kTagDepth) +
                             " levels deep (or hold themselves)",
                         "Pass a flatter value, or keep it in a file of its own.");
    if (list) {
        py::list copy;
        for (Py_ssize_t i = 0; i < PyList_Size(p); ++i) {
            py::object element = py::reinterpret_borrow<py::object>(PyList_GetItem(p, i));
            copy.append(plain_tag_part(key, value, where + "[" + std::to_string(i) + "]", element, depth + 1));
        }
        return copy;
    }
    py::dict copy;
    for (auto kv : py::reinterpret_borrow<py::dict>(part)) {
        if (!PyUnicode_Check(kv.first.ptr()))
            refuse_tag_value(PyExc_TypeError, key, value,
                             tag_fault(key, where, kv.first, true, "the keys of a dict inside a tag are texts"),
                             "Pass its keys as texts, e.g. {str(k): v for k, v in value.items()}.");
        py::object text_key = plain_text(key, value, where, kv.first, true);
        const std::string at = where + "[" + qv::words::shown(kv.first) + "]";
        copy[text_key] = plain_tag_part(key, value, at, kv.second, depth + 1);
    }
    return copy;
}

// The caller's tags as a new dict, checked before anything is stored: None
// gives an empty dict; otherwise a mapping whose keys the store accepts and
// whose values `values` allows, each of at most `limit` characters as
// stored. Plain values are copied as their plain kinds.
inline py::dict checked_tags(py::handle tags, TagValues values, std::size_t limit) {
    py::dict copy;
    if (tags.is_none()) return copy;
    const bool text_only = values == TagValues::Text;
    if (!py::isinstance(tags, qv::import_from("collections.abc", "Mapping")))
        qv::raise(PyExc_TypeError,
                  "The tags " + qv::words::shown(tags) + " (" + qv::type_name(tags) +
                      ") cannot be registered: tags are a dict " +
                      (text_only ? "from text keys to text values"
                                 : "from text keys to texts, bools, ints, finite floats, None, or lists or dicts of "
                                   "these") +
                      ", such as {'owner': 'me'}. Pass tags as such a dict.");
    for (py::handle item : tags.attr("items")()) {
        py::object key = item[py::int_(0)], value = item[py::int_(1)];
        check_tag_key(key);
        if (text_only && !py::isinstance<py::str>(value))
            qv::raise(PyExc_TypeError, "The tag " + py::repr(key).cast<std::string>() + " = " +
                                           py::repr(value).cast<std::string>() + " (" + qv::type_name(value) +
                                           ") cannot be stored: tag values are texts. Pass its text, e.g. {" +
                                           py::repr(key).cast<std::string>() + ": str(value)}.");
        py::object kept = text_only ? value : plain_tag_part(key, value, "", value, 0);
        check_tag_length(key, kept, limit);
        copy[key] = kept;
    }
    return copy;
}

// The tags as the store keeps them: a text as it is, any other value as its
// text (what the tracking library would make of it, made here so that the
// stored form is this package's own).
inline py::dict tag_texts(const py::dict& tags) {
    py::dict texts;
    for (auto kv : tags) texts[kv.first] = py::isinstance<py::str>(kv.second) ? kv.second : py::str(kv.second);
    return texts;
}

}  // namespace quorvel::data::names
