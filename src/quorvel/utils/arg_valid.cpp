// The shared check of the `features` argument of the feature-level analyses,
// and the argument table behind the public methods of the data set and the
// test suite (declared in arg_check.hpp).
#include "prelude.hpp"
#include "quorvel/utils/arg_check.hpp"
#include "quorvel/utils/split_reads.hpp"
#include "runtime/imports.hpp"

namespace quorvel::utils::arg_valid {

namespace {

// The exception class is imported at the moment of the raise. Since the function does not return,
// callers can use it as a plain statement and the code after a failed test needs no else.
[[noreturn]] void invalid(const std::string& message) {
    qv::raise(qv::import_from("quorvel.exceptions", "InvalidArgument"), message);
}

// A name must be one of feature_names, by the container's own membership test.
void check_name(py::handle name, py::handle feature_names) {
    // The test asks the container itself, so equality decides and a name differing in case or by a
    // trailing space is refused.
    if (!qv::contains(feature_names, name))
        invalid("Feature '" + py::str(name).cast<std::string>() + "' is not in the provided feature_names list.");
}

}  // namespace

QV_MODULE("quorvel.utils.arg_valid") {
    m.def(
        "validate_features", "features: Union[str, tuple], feature_names: list",
        [](qv::Args& a) {
            py::object features = a["features"];
            py::object names = a["feature_names"];
            // None is accepted before anything else is looked at, so feature_names is not
            // consulted at all for it.
            if (features.is_none()) return;
            if (py::isinstance<py::str>(features)) {
                check_name(features, names);
                return;
            }
            // A list is refused here even when its names are right. Callers that hold a list have
            // to turn it into a tuple first, as request() further down does.
            if (!py::isinstance<py::tuple>(features)) invalid("features must be a string, tuple, or None.");
            // Counts the plain strings and leaves out the single-name tuples, because the limit of
            // two applies to the plain form. ('a', 'b', 'c') ends with 3 and is refused, while
            // (('a',), ('b',), ('c',)) ends with 0 and passes as a batch.
            std::size_t counted = 0;
            for (py::handle elem : features) {
                if (py::isinstance<py::str>(elem)) {
                    check_name(elem, names);
                    ++counted;
                } else if (py::isinstance<py::tuple>(elem)) {
                    py::tuple t = py::reinterpret_borrow<py::tuple>(elem);
                    // The size test stands first so that t[0] is read from a one-element tuple and
                    // from no other. An empty inner tuple or a pair such as ('a', 'b') stops at
                    // the size and gets the message about its form.
                    if (t.size() != 1 || !py::isinstance<py::str>(t[0]))
                        invalid("Invalid element " + py::str(elem).cast<std::string>() +
                                " in features tuple. Elements must be strings or single-element string tuples.");
                    check_name(t[0], names);
                } else {
                    invalid("Invalid type " + py::type::handle_of(elem).attr("__name__").cast<std::string>() +
                            " in features tuple.");
                }
            }
            // The limit is tested after the loop, so a tuple with too many names of which one is
            // unknown is reported for the unknown name first.
            if (counted > 2) invalid("features tuple must contain 1 or 2 elements.");
        },
        "Validates the 'features' argument to ensure all specified features are present in 'feature_names'.\n"
        "\n"
        "Valid forms are:\n"
        "    None\n"
        "    'feature1'\n"
        "    ('feature1',)\n"
        "    (('feature1',),)\n"
        "    ('feature1', 'feature2')\n"
        "    (('feature1',), ('feature2',))\n"
        "\n"
        "Plain strings in a tuple name a one- or two-feature request (at most two);\n"
        "single-element tuples name a batch of one-feature requests of any length.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "features : str, tuple or None\n"
        "    The features argument to check.\n"
        "feature_names : list\n"
        "    The valid feature names.\n"
        "\n"
        "Raises\n"
        "------\n"
        "InvalidArgument\n"
        "    When the argument is malformed or names a feature not in feature_names.");
}

}  // namespace quorvel::utils::arg_valid

// ============================================================ argument table
namespace quorvel::utils::arg_check {

namespace {

using qv::words::a_type;
using qv::words::bounds_text;
using qv::words::choices_text;
using qv::words::kind_and_value;
using qv::words::number_text;
using qv::words::real_number;
using qv::words::shown;
using qv::words::whole_number;

using qv::np;

// A bound of a selection as a plain number: numpy's min and max give a
// numpy scalar, or the Python int itself for positions past 64 bits (an
// array of objects).
py::object plain(py::handle bound) {
    // A numpy scalar is unwrapped with item() so that the message shows an ordinary number and not
    // numpy's own way of printing it.
    if (py::hasattr(bound, "item")) return bound.attr("item")();
    return py::reinterpret_borrow<py::object>(bound);
}

// Subclasses of list and tuple count as well, so a named tuple is a run. A text and a numpy array
// are not, which is why selection() and positions() test for arrays separately.
bool is_run(py::handle v) { return PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()); }
// Goes by the abstract Mapping class, so mappings other than dict that are registered with it are
// accepted too.
bool is_mapping(py::handle v) { return py::isinstance(v, qv::import_from("collections.abc", "Mapping")); }

// "'a', 'b', 'c'" for at most eight names, then how many more.
std::string names_text(py::handle names) {
    std::string s;
    py::ssize_t i = 0, n = static_cast<py::ssize_t>(py::len(names));
    for (py::handle name : names) {
        // Reached when a ninth name exists, so the number left over is at least 1. With 11 names
        // the text holds eight of them and ends in " and 3 more".
        if (i == 8) {
            s += " and " + std::to_string(n - 8) + " more";
            break;
        }
        if (i > 0) s += ", ";
        s += shown(name);
        ++i;
    }
    // An empty collection gives the word none, so that a sentence such as "the names are ..."
    // still reads as one.
    return s.empty() ? "none" : s;
}

// This wording and the test in in_bounds read the same four fields of the rule. Keep the two in
// step, or a message would state limits other than those enforced.
std::string bounds(const Rule& r) { return bounds_text(r.low, r.high, r.low_open, r.high_open); }
bool in_bounds(const Rule& r, double d) { return qv::words::within(d, r.low, r.high, r.low_open, r.high_open); }

// What the argument takes, in words.
std::string takes_text(const Rule& r) {
    // A rule with its own wording skips everything below, including the closing ", or None", so
    // such a wording has to mention None itself where the rule is optional.
    if (r.what) return r.what;
    std::string s;
    const std::string b = bounds(r);
    // There is no default case, so a new kind of rule needs an entry here as well as in check_one,
    // and in check_values if it can be checked without a data set. Without one here the text would
    // come out empty.
    switch (r.takes) {
        case Takes::Split:
            s = "the name of a split of the data set (ds.get_data_list())";
            if (r.encoded) s += " whose model inputs are numbers";
            break;
        case Takes::Feature:
        case Takes::Features: {
            // The order of these tests matters: Columns together with `of` must come before plain
            // Columns, which would otherwise match first and drop the remark about 'auto-xgb1'.
            // What is left over at the end is the model inputs.
            const char* which = r.among == Among::Columns && r.of
                                    ? "a column of the data set (ds.all_feature_names; with 'auto-xgb1' binning "
                                      "a model input, ds.feature_names)"
                                : r.among == Among::Columns ? "a column of the data set (ds.all_feature_names)"
                                : r.among == Among::StepColumns
                                    ? "a column of the data set (ds.all_feature_names, or of its raw table)"
                                : r.among == Among::Protected ? "a protected column (ds.protected_feature_names)"
                                                              : "a model input of the data set (ds.feature_names)";
            s = std::string(r.takes == Takes::Feature ? "one name of "
                            : r.no_list                 ? "one name, or a tuple of names, of "
                                                        : "one name, or a list or tuple of names, of ") +
                which;
            // The number of names is stated when the rule has a finite upper limit. The lower end
            // is raised to at least 1, so limits of 0 and 2 are worded as 1 to 2 names.
            if (r.takes == Takes::Features && std::isfinite(r.high))
                s += " (" + number_text(std::max(r.low, 1.0)) + " to " + number_text(r.high) + " names)";
            break;
        }
        case Takes::Count:
            s = "a whole number " + b;
            break;
        case Takes::Size:
            s = "a whole number of rows " + b + ", or a share of the rows greater than 0 and less than 1";
            break;
        case Takes::Number:
            s = "a finite number" + (b.empty() ? "" : " " + b);
            break;
        case Takes::Numbers:
            s = std::string(r.only_list ? "a non-empty list or tuple of finite numbers"
                                        : "a finite number, or a non-empty list or tuple of them") +
                (b.empty() ? "" : ", each " + b);
            break;
        case Takes::Interval:
            s = "two finite numbers " + b + ", the first below the second";
            break;
        case Takes::Choice:
            s = choices_text(r.choices);
            break;
        case Takes::Texts:
            s = r.choices.empty() ? "a text, or a non-empty list or tuple of texts"
                                  : "one of " + choices_text(r.choices) + ", or a non-empty list or tuple of them";
            break;
        case Takes::Flag:
            s = "True or False";
            break;
        case Takes::Text:
            s = "a text";
            break;
        case Takes::RandomState:
            s = "None, a whole number from 0 to 4294967295 (2**32 - 1) or a numpy RandomState";
            break;
        case Takes::Label:
            s = "a label that occurs in the target";
            break;
        case Takes::GroupConfig:
            s = "a mapping of group names to {'feature': a protected column, 'protected': ..., 'reference': ...}, "
                "each member a category or a range {'lower': ..., 'upper': ...} (with 'by_weights': True, each "
                "member names a protected column of weights)";
            break;
        case Takes::RowIndex:
            // A rule of this kind must set `of`, since the pointer is appended to the text without
            // a test and row_index looks up the split's name through it.
            s = std::string("the position of a row of the split named by ") + r.of +
                ", from 0 (a negative one counts from the end)";
            break;
        case Takes::Bins:
            s = "a whole number " + b + ", or a mapping of feature names to bin edges";
            break;
        case Takes::CountOrShares:
            s = "a whole number " + b + ", or a non-empty list of shares from 0 to 1";
            break;
        case Takes::NumberOrChoice:
            s = choices_text(r.choices) + ", or a finite number" + (b.empty() ? "" : " " + b);
            break;
        case Takes::Metric:
            s = "a metric name of the task: 'MSE', 'MAE' or 'R2' (regression), 'AUC', 'ACC', 'F1', 'LogLoss', "
                "'Precision', 'Recall' or 'Brier' (classification)";
            break;
        case Takes::Selection:
            s = "a list, tuple or 1-D numpy array of row positions or of True/False flags";
            break;
        case Takes::Request:
            s = std::string(r.among == Among::Columns ? "a column's name (ds.all_feature_names; with 'auto-xgb1' "
                                                        "binning a model input's, ds.feature_names)"
                                                      : "a model input's name (ds.feature_names)") +
                ", a tuple of one or two names, or a tuple of one-name tuples (one request each)";
            break;
        case Takes::Positions:
            s = "row positions of the table: a non-empty list, tuple or 1-D numpy array of whole numbers from 0 to "
                "the number of rows - 1";
            break;
    }
    // The RandomState text already begins with None, so the suffix is left out there to avoid
    // naming it twice.
    if (r.optional && r.takes != Takes::RandomState) s += ", or None";
    return s;
}

// One rule being checked: raises with the method, the argument and what it takes.
struct Check {
    // Table and rule are held by reference and the data set as a borrowed handle, so a Check must
    // not outlive what it was built from. It is meant to live for the length of one check.
    const Rules& table;
    const Rule& rule;
    py::handle dataset;
    // Null when values are checked outside a method call, as in check_values and
    // selected_positions. Code that reads another argument through it has to test it first, as
    // among_of does.
    const qv::Args* args = nullptr;  // the call's arguments (a rule may read another one)

    // Builds a single sentence from the parts. With method m, argument n and the problem "is 0",
    // it gives "m: n is 0; n takes ...; way_out.", where the last part is dropped if empty. The
    // text ends in a full stop, which group_member relies on when it cuts that character off.
    std::string message(const std::string& problem, const std::string& way_out, py::handle value) const {
        std::string text = std::string(table.method) + ": " + rule.name + " " + problem + "; " + rule.name +
                           " takes " + takes_text(rule);
        if (!way_out.empty()) text += "; " + way_out;
        // A rule with an established message keeps those words at the front and puts the detailed
        // sentence in parentheses behind them. The first "{}" in them is replaced by the value, so
        // "bad size {}" with 7 starts as "bad size 7 (". Later pairs of braces stay as they are.
        if (rule.established) {
            std::string head = rule.established;
            const std::size_t at = head.find("{}");
            if (at != std::string::npos) head.replace(at, 2, py::str(value).cast<std::string>());
            text = head + " (" + text + ")";
        }
        return text + ".";
    }
    [[noreturn]] void fail(PyObject* type, py::handle v, const std::string& problem,
                           const std::string& way_out = "") const {
        qv::raise(type, message(problem, way_out, v));
    }
    // The refusal of a value of the wrong kind (a TypeError, or the
    // established error's ValueError).
    [[noreturn]] void fail_kind(py::handle v, const std::string& way_out = "") const {
        fail(rule.established ? PyExc_ValueError : PyExc_TypeError, v, "is " + kind_and_value(v), way_out);
    }
    // For a value of the right kind that lies outside what the rule allows, hence a ValueError, in
    // contrast to the TypeError that fail_kind normally raises.
    [[noreturn]] void fail_value(py::handle v, const std::string& way_out = "") const {
        fail(PyExc_ValueError, v, "is " + shown(v), way_out);
    }
};

// ---- names of the data set ----

py::object names_of(py::handle dataset, Among among) {
    switch (among) {
        case Among::Columns:
            return dataset.attr("all_feature_names");
        case Among::StepColumns: {
            py::list names = dataset.attr("all_feature_names");
            // Columns of the raw table are added to the preprocessed ones, so a name found in just
            // one of the two tables is accepted. The membership test keeps a column that both
            // tables have from being listed twice.
            py::object raw = dataset.attr("raw_data");
            if (!raw.is_none())
                for (py::handle name : raw.attr("columns"))
                    if (!qv::contains(names, name)) names.append(name);
            return names;
        }
        case Among::Protected:
            return dataset.attr("protected_feature_names");
        // Leaves the switch for the common return below, which also gives the function a result
        // for a value outside the listed cases.
        case Among::Inputs:
            break;
    }
    return dataset.attr("feature_names");
}

// The protected column names, or a refusal saying the data set has none.
py::object protected_names(const Check& c, py::handle v) {
    // Reading the attribute is itself the test for protected data. An AttributeError is turned
    // into a ValueError that tells the user which call to make, with the first error kept as its
    // cause, and other errors pass through unchanged.
    try {
        return c.dataset.attr("protected_feature_names");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        qv::raise_from(e, PyExc_ValueError,
                       c.message("names protected columns, but the data set has no protected data",
                                 "set them first with ds.set_protected_data(table)", v));
    }
}

// `v` is the name under test and `whole` the argument as the user passed it. If both are the same
// object the message says the argument "is" the value, otherwise that it "holds" or "names" it.
// For ('a', 'zz') with 'zz' unknown, the message says the argument names 'zz'.
void one_name(const Check& c, py::handle v, py::handle names, py::handle whole) {
    if (!PyUnicode_Check(v.ptr())) {
        if (v.ptr() == whole.ptr()) c.fail_kind(v);
        c.fail(PyExc_TypeError, whole, "holds " + kind_and_value(v) + ", not a name");
    }
    if (qv::contains(names, v)) return;
    const std::string which = v.ptr() == whole.ptr() ? "is " + shown(v) : "names " + shown(v);
    c.fail(PyExc_ValueError, whole, which + ", which is no such name", "the names are " + names_text(names));
}

// The names of the rule's `among`; columns narrow to the model inputs when
// the method argument `of` asks for "auto-xgb1" binning.
Among among_of(const Check& c) {
    // The null tests stand before the lookup because a rule may have no `of` and a Check may carry
    // no arguments. Without either, the rule's own choice of names stands.
    if (c.rule.among == Among::Columns && c.rule.of && c.args && qv::equals((*c.args)[c.rule.of], "auto-xgb1"))
        return Among::Inputs;
    return c.rule.among;
}

// The value is passed in for the sake of the error message, which protected_names needs if the
// data set has no protected columns.
py::object feature_names(const Check& c, py::handle v) {
    const Among among = among_of(c);
    return among == Among::Protected ? protected_names(c, v) : names_of(c.dataset, among);
}

void feature(const Check& c, py::handle v) { one_name(c, v, feature_names(c, v), v); }

// A list where a tuple must stand (the value keys a memo as it is).
void refuse_list(const Check& c, py::handle v) {
    // Has an effect for rules marked no_list alone. Lists are not hashable in Python, so one could
    // not serve as a key, and the message gives the conversion to write.
    if (c.rule.no_list && PyList_Check(v.ptr()))
        c.fail(PyExc_TypeError, v, "is a list (" + shown(v) + ")", "pass a tuple: tuple(" + std::string(c.rule.name) + ")");
}

void features(const Check& c, py::handle v) {
    // The names are fetched before the form of the argument is looked at. A rule over protected
    // columns therefore reports missing protected data ahead of a malformed value.
    py::object names = feature_names(c, v);
    if (PyUnicode_Check(v.ptr())) return one_name(c, v, names, v);
    if (!is_run(v)) c.fail_kind(v, "pass a name or a tuple of names");
    refuse_list(c, v);
    // As in validate_features, the names standing on their own are counted and one-name tuples are
    // not.
    py::ssize_t plain = 0, n = static_cast<py::ssize_t>(py::len(v));
    if (n == 0 && c.rule.low > 0) c.fail(PyExc_ValueError, v, "is empty", "pass at least one name, or None");
    for (py::handle e : v) {
        // Applies to rules that accept batches. Without `batches` a one-name tuple goes on to
        // one_name, which refuses it because it is not a text.
        if (c.rule.batches && PyTuple_Check(e.ptr()) && py::len(e) == 1) {
            one_name(c, py::reinterpret_borrow<py::tuple>(e)[0], names, v);
            continue;
        }
        one_name(c, e, names, v);
        ++plain;
    }
    // The limits are inclusive and bind plain names only. With limits 1 and 2, ('a', 'b', 'c') is
    // refused for its 3 names, while a batch of three one-name tuples has plain == 0 and skips the
    // test.
    if (plain > 0 && !qv::words::within(double(plain), c.rule.low, c.rule.high, false, false))
        c.fail(PyExc_ValueError, v, "holds " + std::to_string(plain) + " names");
}

// ---- splits ----

bool main_train_test(py::handle v) {
    // These three names share one table in split_table, and split() accepts them without asking
    // the data set's list of splits.
    return qv::equals(v, "main") || qv::equals(v, "train") || qv::equals(v, "test");
}

// The preprocessed table a split's rows come from.
py::object split_table(py::handle dataset, py::handle split) {
    if (main_train_test(split)) return dataset.attr("data");
    // Indexes extra_data directly, so the name must have been checked before. split() does that
    // ahead of its call to inputs_are_numbers.
    return py::object(dataset.attr("extra_data")[split]);
}

// The model inputs of a split that hold text: categorical columns never encoded.
void inputs_are_numbers(const Check& c, py::handle v) {
    py::object table = split_table(c.dataset, v);
    py::object str_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type));
    py::list texts;
    for (py::handle name : c.dataset.attr("feature_names")) {
        py::object column = table[name];
        // Columns whose dtype kind is not "O" are passed over, which keeps the cell-by-cell look
        // below to the columns that can hold Python texts.
        if (!qv::equals(column.attr("dtype").attr("kind"), "O")) continue;
        // Maps the cells to their types and asks whether one of them is str, so a single text is
        // enough. A column holding 'a', nan and 3 maps to str, float and int and is reported,
        // while an object column of plain numbers passes.
        if (qv::truthy(column.attr("map")(qv::import("builtins").attr("type")).attr("eq")(str_type).attr("any")()))
            texts.append(name);
    }
    if (py::len(texts) == 0) return;
    std::string list = names_text(texts);
    // Raised directly and not through fail(), because the fault lies in the columns of the data
    // set and not in the form of the argument. All affected columns are gathered first, so the
    // suggested call encodes them in one go.
    qv::raise(PyExc_ValueError,
              std::string(c.table.method) + ": the model inputs " + list + " of the split " + shown(v) +
                  " hold text (categorical columns that were never encoded), and this step trains a model on "
                  "numbers; encode them first: ds.encode_categorical(features=" +
                  py::repr(py::tuple(texts)).cast<std::string>() + ") and then ds.preprocess().");
}

void split(const Check& c, py::handle v) {
    if (!PyUnicode_Check(v.ptr())) c.fail_kind(v, "pass a split name such as 'main', 'train' or 'test'");
    py::object names = c.dataset.attr("get_data_list")();
    if (!main_train_test(v) && !qv::contains(names, v))
        c.fail_value(v, "the splits are " + names_text(names));
    // Must follow the name check, since the split's table is looked up by that name. It runs for
    // rules marked `encoded`, whose step trains on the inputs.
    if (c.rule.encoded) inputs_are_numbers(c, v);
}

// ---- numbers ----

void count(const Check& c, py::handle v) {
    // Whole numbers are tried first and compared with the bounds as a double. They either pass or
    // raise a ValueError here, so the code after this block deals with values that are not whole
    // numbers by type.
    if (whole_number(v)) {
        double d = 0;
        real_number(py::int_(py::reinterpret_borrow<py::object>(v)), d);
        if (!in_bounds(c.rule, d)) c.fail_value(v);
        return;
    }
    double d = 0;
    // Sorts out near misses to give a useful message. An infinite or nan value is a ValueError,
    // 5.5 is a TypeError, and 5.0 is a TypeError with the hint to pass int(...), since it would
    // convert without loss.
    if (real_number(v, d)) {
        if (!std::isfinite(d)) c.fail(PyExc_ValueError, v, "is " + shown(v) + ", not a finite whole number");
        c.fail(PyExc_TypeError, v, "is " + kind_and_value(v),
               d == std::floor(d) ? "pass int(" + std::string(c.rule.name) + ")" : "");
    }
    c.fail_kind(v);
}

// Serves a single number and the elements of a list alike: `whole` is the argument reported, and
// its identity with `v` chooses between "is" and "holds".
void number(const Check& c, py::handle v, py::handle whole) {
    double d = 0;
    if (!real_number(v, d)) {
        if (v.ptr() == whole.ptr()) c.fail_kind(v);
        c.fail(PyExc_TypeError, whole, "holds " + kind_and_value(v) + ", not a number");
    }
    const std::string which = v.ptr() == whole.ptr() ? "is " : "holds ";
    // Tested before the bounds so that nan and infinity get a message of their own and the
    // comparison below sees ordinary numbers.
    if (!std::isfinite(d)) c.fail(PyExc_ValueError, whole, which + shown(v) + ", not a finite number");
    if (!in_bounds(c.rule, d)) c.fail(PyExc_ValueError, whole, which + shown(v));
}

void numbers(const Check& c, py::handle v) {
    if (!is_run(v)) {
        // A single number is refused when the rule demands a list, and otherwise checked as if it
        // were the whole argument.
        if (c.rule.only_list) c.fail_kind(v);
        return number(c, v, v);
    }
    refuse_list(c, v);
    if (py::len(v) == 0) c.fail(PyExc_ValueError, v, "is empty");
    for (py::handle e : v) number(c, e, v);
}

void size(const Check& c, py::handle v) {
    double d = 0;
    // The type decides the meaning: a whole number is a count of rows, another real number a
    // share. So 1 is one row and 0.25 a quarter of the rows. The lower limit for a count is fixed
    // at 1 here, and the upper one comes from the rule.
    if (whole_number(v)) {
        real_number(py::int_(py::reinterpret_borrow<py::object>(v)), d);
        if (d < 1 || d > c.rule.high) c.fail_value(v);
        return;
    }
    if (!real_number(v, d)) c.fail_kind(v);
    if (!std::isfinite(d)) c.fail(PyExc_ValueError, v, "is " + shown(v) + ", not a finite number");
    // Both ends are excluded. 1.0 is refused as a share and gets the hint to pass int(...), which
    // would make it a count of one row, while 1.5 is refused without a hint.
    if (!(d > 0 && d < 1)) c.fail_value(v, d == std::floor(d) ? "pass int(" + std::string(c.rule.name) + ")" : "");
}

void interval(const Check& c, py::handle v) {
    if (!is_run(v)) c.fail_kind(v);
    refuse_list(c, v);
    if (py::len(v) != 2) c.fail(PyExc_ValueError, v, "has " + std::to_string(py::len(v)) + " values");
    // The length was tested just above, so both positions exist. number() then applies the rule's
    // bounds to both ends before they are compared with each other.
    py::handle first = py::reinterpret_borrow<py::sequence>(v)[0], second = py::reinterpret_borrow<py::sequence>(v)[1];
    number(c, first, v);
    number(c, second, v);
    double lo = 0, hi = 0;
    real_number(first, lo);
    real_number(second, hi);
    // Equal ends are refused too: (2, 2) fails and (2, 3) passes. Both values are known to be
    // finite by now, so nan cannot reach this comparison.
    if (!(lo < hi)) c.fail_value(v, "the first value must be below the second");
}

void count_or_shares(const Check& c, py::handle v) {
    if (!is_run(v)) return count(c, v);
    if (py::len(v) == 0) c.fail(PyExc_ValueError, v, "is empty");
    // The rule's limits apply to the count, so the elements of a list are checked against a copy
    // with the limits 0 and 1. The copy must be a named local because `each` keeps a reference to
    // it.
    Rule shares = c.rule;
    shares.low = 0;
    shares.high = 1;
    const Check each{c.table, shares, c.dataset, c.args};
    for (py::handle e : v) number(each, e, v);
}

void random_state(const Check& c, py::handle v) {
    if (v.is_none() || py::isinstance(v, np().attr("random").attr("RandomState"))) return;
    if (!whole_number(v)) c.fail_kind(v);
    py::int_ i(py::reinterpret_borrow<py::object>(v));
    // Compares as Python integers, not as a C++ type, so a number too large for 64 bits is refused
    // with the proper message and does not overflow in a conversion.
    if (qv::less(i, py::int_(0)) || qv::greater(i, py::int_(4294967295ULL))) c.fail_value(v);
}

// ---- texts ----

bool listed(const Rule& r, py::handle v) {
    // A value that is not a text is simply not listed and raises nothing, so callers test the type
    // first when they want a TypeError for it.
    if (!PyUnicode_Check(v.ptr())) return false;
    const std::string text = py::str(v);
    for (const char* choice : r.choices)
        if (text == choice) return true;
    return false;
}

void choice(const Check& c, py::handle v) {
    // The two tests give different classes of error: a wrong type is a TypeError, an unknown text
    // a ValueError.
    if (!PyUnicode_Check(v.ptr())) c.fail_kind(v);
    if (!listed(c.rule, v)) c.fail_value(v);
}

void texts(const Check& c, py::handle v) {
    // Checks one text, either the argument itself or an element of it, told apart by identity with
    // `v`. A rule without choices accepts whatever text it gets.
    auto one = [&](py::handle e) {
        if (!PyUnicode_Check(e.ptr())) {
            if (e.ptr() == v.ptr()) c.fail_kind(v);
            c.fail(PyExc_TypeError, v, "holds " + kind_and_value(e) + ", not a text");
        }
        if (!c.rule.choices.empty() && !listed(c.rule, e))
            c.fail(PyExc_ValueError, v, (e.ptr() == v.ptr() ? "is " : "holds ") + shown(e));
    };
    if (!is_run(v)) return one(v);
    refuse_list(c, v);
    if (py::len(v) == 0) c.fail(PyExc_ValueError, v, "is empty");
    for (py::handle e : v) one(e);
}

void flag(const Check& c, py::handle v) {
    // Takes Python's and numpy's booleans and nothing else, so 1 and 0 are refused even though
    // they compare equal to True and False.
    if (PyBool_Check(v.ptr()) || py::isinstance(v, np().attr("bool_"))) return;
    c.fail_kind(v);
}

// ---- labels, rows and groups ----

void label(const Check& c, py::handle v) {
    // Stays 0 for a text, because the test below stops before real_number runs. That is why the
    // regression branch refuses texts explicitly and does not go by d alone, which would let them
    // pass as 0.
    double d = 0;
    if (!PyUnicode_Check(v.ptr()) && !real_number(v, d) && !PyBool_Check(v.ptr())) c.fail_kind(v);
    const bool classification = qv::equals(c.dataset.attr("task_type"), "Classification");
    if (!classification) {
        // a regression target has no labels: 1 and 0 say which direction is favourable
        if (PyUnicode_Check(v.ptr()) || !(d == 0 || d == 1))
            c.fail_value(v, "for a regression target pass 1 (higher is favourable) or 0");
        return;
    }
    // The labels are taken from the target of the "main" split. Without a target there is nothing
    // to compare with and the label is accepted.
    py::object y = quorvel::utils::split_reads::shared_target(c.dataset, py::str("main"));
    if (y.is_none()) return;
    // The target is flattened to one dimension first, and tolist() turns numpy values into Python
    // ones, so that the membership test and the message work with plain labels in order of first
    // appearance.
    py::list labels = qv::import_from("pandas", "unique")(np().attr("asarray")(y).attr("ravel")()).attr("tolist")();
    if (!qv::contains(labels, v)) c.fail_value(v, "the labels of the target are " + names_text(labels));
}

void row_index(const Check& c, py::handle v, const qv::Args& a) {
    // 3.0 is refused with the hint to pass int(...), while 3.5, nan or a text gets the plain
    // refusal of its kind.
    if (!whole_number(v)) {
        double d = 0;
        if (real_number(v, d) && std::isfinite(d) && d == std::floor(d))
            c.fail(PyExc_TypeError, v, "is " + kind_and_value(v), "pass int(" + std::string(c.rule.name) + ")");
        c.fail_kind(v);
    }
    // The split's rows as the analysis will read them: the shared read, so
    // the check copies no cells and the analysis then finds them kept.
    py::object x = quorvel::utils::split_reads::shared_triple(c.dataset, a[c.rule.of])[0];
    if (x.is_none()) return;
    // a negative position counts from the end, as numpy indexing does
    py::int_ i(py::reinterpret_borrow<py::object>(v));
    const py::ssize_t rows = py::len(x);
    // With 3 rows, positions -3 to 2 pass, and both -4 and 3 are refused. The comparison is
    // between Python integers, so very large positions are handled too.
    if (qv::less(i, py::int_(-rows)) || !qv::less(i, py::int_(rows)))
        c.fail_value(v, "the split " + shown(a[c.rule.of]) + " has " + std::to_string(rows) + " rows");
}

void bins(const Check& c, py::handle v, const qv::Args& a) {
    if (is_mapping(v)) {
        // Explicit edges go with the value 'precompute' of the argument that `of` names. With
        // another value there the mapping is refused, and the message shows both arguments. A rule
        // without `of` accepts a mapping regardless.
        if (c.rule.of && !qv::equals(a[c.rule.of], "precompute"))
            c.fail(PyExc_TypeError, v, "is a mapping (" + shown(v) + ") but " + c.rule.of + " is " + shown(a[c.rule.of]),
                   std::string("bin edges are taken with ") + c.rule.of + "='precompute'");
        return;
    }
    double d = 0;
    // Numbers that are not whole are sent to count() as well, since it has the better messages for
    // them, such as the hint for 5.0.
    if (whole_number(v) || real_number(v, d)) return count(c, v);
    c.fail_kind(v);
}

void group_member(const Check& c, py::handle v, py::handle group, const char* key, py::handle member,
                  bool by_weights, py::handle names) {
    const std::string where = "group " + shown(group) + " has " + key + " = " + shown(member);
    // With weights a member must be the name of a protected column. Both ways out of this block
    // leave the function, so what follows deals with categories and ranges.
    if (by_weights) {
        if (PyUnicode_Check(member.ptr()) && qv::contains(names, member)) return;
        c.fail(PyExc_ValueError, v, where, std::string("with 'by_weights' each member names a protected column: ") +
                                               names_text(names));
    }
    double d = 0;
    if (PyUnicode_Check(member.ptr()) || PyBool_Check(member.ptr()) || real_number(member, d)) return;
    if (!is_mapping(member))
        c.fail(PyExc_TypeError, v, where, "a member is a category (a text or a number) or a range mapping");
    const bool lower = qv::contains(member, "lower"), upper = qv::contains(member, "upper");
    // One of the two bounds is enough: {'lower': 60} is a range open at the top. A mapping with
    // neither says nothing about the group and is refused.
    if (!lower && !upper) {
        std::string detail = c.message(where, "a range holds 'lower', 'upper' or both", v);
        detail.pop_back();  // the closing full stop goes after the parenthesis
        qv::raise(PyExc_ValueError,
                  "group_config is not properly specified regarding lower and upper bounds of features. (" + detail +
                      ").");
    }
    for (const char* bound : {"lower", "upper"}) {
        // A missing bound is skipped, and one that is present must be a finite number, so leaving
        // the key out is the way to express an open end, not an infinite value.
        if (!qv::contains(member, bound)) continue;
        py::object b = qv::item(member, bound);
        if (!real_number(b, d) || !std::isfinite(d))
            c.fail(PyExc_ValueError, v, where, std::string("its '") + bound + "' bound must be a finite number");
    }
}

void group_config(const Check& c, py::handle v) {
    if (!is_mapping(v)) c.fail_kind(v);
    if (py::len(v) == 0)
        c.fail(PyExc_ValueError, v, "is empty",
               "pass at least one group, such as {'group': {'feature': 'gender', 'protected': 'F', 'reference': 'M'}}");
    // Fetched once for all groups, and ahead of them, so a data set without protected data is
    // reported before the details of a group.
    py::object names = protected_names(c, v);
    for (py::handle entry : v.attr("items")()) {
        py::object group = entry[py::int_(0)], spec = entry[py::int_(1)];
        if (!is_mapping(spec))
            c.fail(PyExc_TypeError, v, "maps group " + shown(group) + " to " + kind_and_value(spec));
        // Both keys are confirmed here so that the later loop can read them with qv::item without
        // testing again. Keep the two loops in this order.
        for (const char* key : {"protected", "reference"})
            if (!qv::contains(spec, key))
                c.fail(PyExc_ValueError, v, "has no '" + std::string(key) + "' in group " + shown(group));
        const bool by_weights = qv::contains(spec, "by_weights") && qv::truthy(qv::item(spec, "by_weights"));
        // 'feature' is required when the members are categories or ranges of that column. With
        // weights the members name the columns themselves, so it is not looked at.
        if (!by_weights) {
            // A missing 'feature' becomes None, which fails the text test below and shows up as
            // None in the message, so absence needs no branch of its own.
            py::object f = qv::contains(spec, "feature") ? qv::item(spec, "feature") : py::object(py::none());
            if (!PyUnicode_Check(f.ptr()) || !qv::contains(names, f))
                c.fail(PyExc_ValueError, v, "has 'feature' = " + shown(f) + " in group " + shown(group),
                       "'feature' names a protected column: " + names_text(names));
        }
        for (const char* key : {"protected", "reference"})
            group_member(c, v, group, key, qv::item(spec, key), by_weights, names);
    }
}

void selection(const Check& c, py::handle v) {
    py::object numpy = np();
    const bool array = py::isinstance(v, numpy.attr("ndarray")) || py::isinstance(v, qv::import_from("pandas", "Series"));
    if (!is_run(v) && !array) c.fail_kind(v);
    // Converting first lets lists, tuples, arrays and series share the tests below. A nested list
    // becomes two-dimensional and is refused for its shape.
    py::object values = numpy.attr("asarray")(v);
    if (py::int_(values.attr("ndim")).cast<long>() != 1)
        c.fail(PyExc_ValueError, v, "has shape " + py::str(values.attr("shape")).cast<std::string>());
    if (py::len(values) == 0) {
        // Whether an empty selection is acceptable depends on the rule's lower limit. If it is,
        // there are no elements to check.
        if (c.rule.low > 0) c.fail(PyExc_ValueError, v, "is empty", "pass at least one row, or None for every row");
        return;
    }
    const std::string kind = py::str(values.attr("dtype").attr("kind"));
    if (kind == "b") return;
    // Integer and boolean arrays are settled by their dtype without visiting the elements. Others
    // are walked one by one: [0, 2**70] becomes an array of objects whose elements are whole
    // numbers and passes, while a text among them is refused.
    if (kind != "i" && kind != "u") {
        for (py::handle e : values.attr("tolist")())
            if (!whole_number(e) && !PyBool_Check(e.ptr()))
                c.fail(PyExc_TypeError, v, "holds " + kind_and_value(e) + ", not a row position or a flag");
    }
    // positions outside the split are checked where the split's size is
    // known, by selected_positions
}

void positions(const Check& c, py::handle v) {
    py::object numpy = np();
    // An Index is accepted here in addition to what selection() takes.
    const bool array = py::isinstance(v, numpy.attr("ndarray")) || py::isinstance(v, qv::import_from("pandas", "Series")) ||
                       py::isinstance(v, qv::import_from("pandas", "Index"));
    if (!is_run(v) && !array) c.fail_kind(v);
    py::object values = numpy.attr("asarray")(v);
    if (py::int_(values.attr("ndim")).cast<long>() != 1)
        c.fail(PyExc_ValueError, v, "has shape " + py::str(values.attr("shape")).cast<std::string>(),
               "pass one position per row");
    const py::ssize_t n = py::len(values);
    // Has to come before the minimum and maximum are taken, because numpy raises an error of its
    // own for those on an empty array.
    if (n == 0) c.fail(PyExc_ValueError, v, "is empty");
    const std::string kind = py::str(values.attr("dtype").attr("kind"));
    // Arrays of booleans land in this walk too, since their kind is "b". Unlike selection(), there
    // is no allowance for flags.
    if (kind != "i" && kind != "u") {
        for (py::handle e : values.attr("tolist")())
            if (!whole_number(e)) c.fail(PyExc_TypeError, v, "holds " + kind_and_value(e) + ", not a row position");
    }
    const py::ssize_t rows = py::int_(py::tuple(c.dataset.attr("shape"))[0]).cast<py::ssize_t>();
    py::object low = numpy.attr("min")(values), high = numpy.attr("max")(values);
    // Negative positions do not count from the end here. For a table of 10 rows, 0 to 9 pass. If
    // both ends are off, as in [-1, 12], the message names the low one, -1.
    if (qv::less(low, py::int_(0)) || !qv::less(high, py::int_(rows)))
        c.fail(PyExc_ValueError, v, "holds " + shown(plain(qv::less(low, py::int_(0)) ? low : high)),
               "the table has " + std::to_string(rows) + " rows");
}

// validate_features over the model inputs; its refusal keeps its class and
// its words, and says which method and argument it was.
void request(const Check& c, py::handle v) {
    refuse_list(c, v);
    // validate_features accepts tuples but not lists, so a list that the rule allows is converted
    // for the call. The message below still shows the value as it was passed.
    py::object features = PyList_Check(v.ptr()) ? py::object(py::tuple(py::reinterpret_borrow<py::list>(v)))
                                                 : py::reinterpret_borrow<py::object>(v);
    py::object invalid = qv::import_from("quorvel.exceptions", "InvalidArgument");
    try {
        qv::import_from("quorvel.utils.arg_valid", "validate_features")(features, feature_names(c, v));
    } catch (py::error_already_set& e) {
        if (!e.matches(invalid)) throw;
        std::string head = py::str(e.value());
        std::string text = head + " (" + c.table.method + ": " + c.rule.name + " is " + shown(v) + "; " +
                           c.rule.name + " takes " + takes_text(c.rule) + ").";
        qv::raise_from(e, invalid, text);
    }
}

// A metric of the data set's task; a data set of no known task is left to the test.
void metric(const Check& c, py::handle v) {
    if (!PyUnicode_Check(v.ptr())) c.fail_kind(v);
    py::object task = c.dataset.attr("task_type");
    const char* list = qv::equals(task, "Regression")       ? "REGRESSION_METRICS"
                       : qv::equals(task, "Classification") ? "CLASSIFICATION_METRICS"
                                                            : nullptr;
    if (!list) return;
    // The accepted names come from the constants, while takes_text spells out its own list. A
    // metric added to the constants passes here at once, but the wording there has to be extended
    // by hand.
    py::object names = qv::import_from("quorvel.utils.constants", list);
    if (!qv::contains(names, v)) c.fail_value(v, "the metrics of this " + py::str(task).cast<std::string>() +
                                                     " data set are " + names_text(names));
}

// Any text, one that encodes as UTF-8 (a lone surrogate does not: the
// text would fail later, in whatever reaches C++ or a file with it).
void any_text(const Check& c, py::handle v) {
    if (!PyUnicode_Check(v.ptr())) c.fail_kind(v);
    Py_ssize_t size = 0;
    if (PyUnicode_AsUTF8AndSize(v.ptr(), &size)) return;
    // The failed encoding leaves a Python error pending. It is cleared so that building the
    // message and raising the ValueError start from a clean state.
    PyErr_Clear();
    c.fail(PyExc_ValueError, v, "is " + shown(v) + ", which holds a lone surrogate",
           "pass text that encodes as UTF-8");
}

void check_one(const Check& c, py::handle v, const qv::Args& a) {
    const Rule& r = c.rule;
    // None is settled here for optional rules, so the checkers below need no test for it. A
    // RandomState rule accepts None even when it is not marked optional.
    if (v.is_none() && (r.optional || r.takes == Takes::RandomState)) return;
    switch (r.takes) {
        case Takes::Split: return split(c, v);
        case Takes::Feature: return feature(c, v);
        case Takes::Features: return features(c, v);
        case Takes::Count: return count(c, v);
        case Takes::Size: return size(c, v);
        case Takes::Number: return number(c, v, v);
        case Takes::Numbers: return numbers(c, v);
        case Takes::Interval: return interval(c, v);
        case Takes::Choice: return choice(c, v);
        case Takes::Texts: return texts(c, v);
        case Takes::Flag: return flag(c, v);
        case Takes::Text: return any_text(c, v);
        case Takes::RandomState: return random_state(c, v);
        case Takes::Label: return label(c, v);
        case Takes::GroupConfig: return group_config(c, v);
        case Takes::RowIndex: return row_index(c, v, a);
        case Takes::Bins: return bins(c, v, a);
        case Takes::NumberOrChoice:
            // The type picks the branch, so an unknown text is reported against the choices and
            // not as something that is no number.
            if (PyUnicode_Check(v.ptr())) return choice(c, v);
            return number(c, v, v);
        case Takes::Metric: return metric(c, v);
        case Takes::CountOrShares: return count_or_shares(c, v);
        case Takes::Positions: return positions(c, v);
        case Takes::Request: return request(c, v);
        case Takes::Selection: return selection(c, v);
    }
}

}  // namespace

// Whether the data set holds a table (a data set made without data, or a
// bare object, has none, or not even the field).
bool holds_data(py::handle dataset) {
    try {
        // A missing field and a field set to None both mean there is no table. Errors other than
        // AttributeError come from reading the data and are passed on.
        return !dataset.attr("raw_data").is_none();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        return false;
    }
}

void check_arguments(const Rules& table, const qv::Args& a, py::handle dataset) {
    // Without a table there are no names or rows to check against, so the whole check is skipped,
    // including rules that would not need the data.
    if (!holds_data(dataset)) return;
    // Rules run in table order and the first refusal ends the check. Order therefore decides which
    // problem is reported, and an argument that another rule reads through `of` should come before
    // it.
    for (const Rule& rule : table.rules) check_one(Check{table, rule, dataset, &a}, a[rule.name], a);
}

void check_values(const Rules& table, py::handle values) {
    for (const Rule& rule : table.rules) {
        // A value that is not given is skipped and not treated as None, so the mapping may hold
        // just some of the table's arguments.
        if (!qv::contains(values, rule.name)) continue;
        // No data set and no arguments are available here. The Check keeps a bare handle to None,
        // which stays valid after the temporary is gone because None lives as long as the
        // interpreter.
        const Check c{table, rule, py::none(), nullptr};
        py::object v = qv::item(values, rule.name);
        if (v.is_none() && (rule.optional || rule.takes == Takes::RandomState)) continue;
        switch (rule.takes) {
            case Takes::Count: count(c, v); break;
            case Takes::Size: size(c, v); break;
            case Takes::Number: number(c, v, v); break;
            case Takes::Numbers: numbers(c, v); break;
            case Takes::Interval: interval(c, v); break;
            case Takes::Choice: choice(c, v); break;
            case Takes::NumberOrChoice:
                if (PyUnicode_Check(v.ptr())) choice(c, v);
                else number(c, v, v);
                break;
            case Takes::Texts: texts(c, v); break;
            case Takes::Flag: flag(c, v); break;
            case Takes::Text: any_text(c, v); break;
            case Takes::RandomState: random_state(c, v); break;
            default:
                // A mistake in the table, not in the user's value, hence a C++ logic_error and no
                // TypeError or ValueError. The kinds listed above are those this function can
                // check from the value alone.
                throw std::logic_error(std::string(table.method) + ": the rule of " + rule.name +
                                       " needs a data set or the call's arguments");
        }
    }
}

py::object selected_positions(const char* method, const char* argument, py::handle chosen, py::ssize_t rows,
                              py::handle split) {
    // A table without rules and a rule made on the spot supply the method and argument names for
    // the messages, so selection() can be reused outside a method's own table.
    const Rules table{method, {}};
    const Rule rule{.name = argument, .takes = Takes::Selection};
    const Check c{table, rule, py::none()};
    selection(c, chosen);
    py::object numpy = np();
    py::object values = numpy.attr("asarray")(chosen);
    const py::ssize_t count = static_cast<py::ssize_t>(py::len(values));
    // Returned with an explicit integer type, because numpy turns an empty list into an array of
    // floats, which cannot be used as an index.
    if (count == 0) return numpy.attr("zeros")(0, "dtype"_a = numpy.attr("intp"));
    const std::string size = "the split " + shown(split) + " has " + std::to_string(rows) + " rows";
    if (py::str(values.attr("dtype").attr("kind")).cast<std::string>() == "b") {
        // Flags are matched to rows by place, so their number must equal the number of rows.
        // [True, False, True] on 3 rows then becomes the positions [0, 2].
        if (count != rows)
            c.fail(PyExc_ValueError, chosen, "holds " + std::to_string(count) + " flags",
                   size + ", and a selection by flags holds one flag per row");
        return numpy.attr("flatnonzero")(values);
    }
    py::object low = numpy.attr("min")(values), high = numpy.attr("max")(values);
    // With 4 rows the accepted positions are -4 to 3. The comparison is done on the values before
    // the conversion to intp below, so a position past 64 bits is refused here with a clear
    // message.
    const bool below = qv::less(low, py::int_(-rows)), above = !qv::less(high, py::int_(rows));
    if (below || above) {
        // Without rows the general wording would read "from 0 to -1", so that case has its own
        // text.
        const std::string range = rows == 0 ? "so no position selects a row"
                                            : "so a position runs from " + std::to_string(-rows) + " to " +
                                                  std::to_string(rows - 1);
        c.fail(PyExc_ValueError, chosen, "holds " + shown(plain(below ? low : high)),
               size + ", " + range);
    }
    py::object positions = values.attr("astype")(numpy.attr("intp"));
    // Negative positions have the number of rows added, so on 5 rows [-1, 2] becomes [4, 2]. Order
    // and repeats are kept, and the result holds no negative positions.
    return numpy.attr("where")(qv::rich_compare(positions, py::int_(0), Py_LT), positions + py::int_(rows), positions);
}

void require_fitted(py::handle model, const char* method) {
    // Models that do not derive from scikit-learn's base class are let through without a check.
    if (!py::isinstance(model, qv::import_from("sklearn.base", "BaseEstimator"))) return;
    // A model without fit is complete as made and never trained (the
    // score-column models); scikit-learn's check refuses it as no estimator.
    if (!py::hasattr(model, "fit")) return;
    try {
        qv::import_from("sklearn.utils.validation", "check_is_fitted")(model);
    } catch (py::error_already_set& e) {
        py::object not_fitted = qv::import_from("sklearn.exceptions", "NotFittedError");
        // Errors other than the one for an unfitted model are passed on. The refusal keeps
        // scikit-learn's class, so code that catches NotFittedError goes on working, with the
        // method and the model added to the text.
        if (!e.matches(not_fitted)) throw;
        // The model's own `name` is preferred for the message, and the type's name is used if that
        // attribute is missing or None.
        py::object name = py::getattr(model, "name", py::none());
        const std::string called = name.is_none() ? qv::type_name(model) : py::str(name).cast<std::string>();
        qv::raise_from(e, not_fitted,
                       std::string(method) + ": the model '" + called + "' (" + qv::type_name(model) +
                           ") is not fitted; fit it first (model.fit(X, y)) or pass a fitted model.");
    }
}

}  // namespace quorvel::utils::arg_check
