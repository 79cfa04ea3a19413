// Summary statistics behind the data summary: one record for the whole
// table and one per feature, by feature type.
#include "prelude.hpp"
#include "runtime/imports.hpp"
#include "quorvel/utils/pandas_calls.hpp"

namespace quorvel::data::utils::statistics {

namespace {

using qv::np;
using qv::pd;
py::object checks(const char* name) { return qv::import_from("quorvel.data.utils.checks", name); }

// Flattening puts the flags in the same element order as the ravelled data, which lets callers use
// them directly as a mask on it.
py::object flat_flags(const char* check, py::handle data) { return checks(check)(data).attr("ravel")(); }

// Summing booleans counts the true ones. This works for a numpy array and for the pandas Series
// that analyze_date passes.
py::ssize_t count(py::handle flags) { return flags.attr("sum")().cast<py::ssize_t>(); }

// Mean, population deviation, five quantiles and distinct count of `valid`
// (a float array), written into `out` under the summary keys.
void numeric_stats(py::dict& out, py::object valid, bool with_unique_first) {
    // An empty input is legal, for instance a column with nothing but missing values. It yields a
    // distinct count of 0 and NaN for every other statistic, and the n tests keep numpy's quantile
    // from being called on an empty array, where it would raise.
    const py::ssize_t n = py::len(valid);
    const double nan = std::nan("");
    // Written before the mean because a dict keeps insertion order, so the distinct count leads
    // the statistics in the summary.
    if (with_unique_first) out["unique"] = py::int_(n ? py::len(np().attr("unique")(valid)) : 0);
    out["mean"] = n ? py::float_(valid.attr("mean")().cast<double>()) : py::float_(nan);
    out["std"] = n ? py::float_(valid.attr("std")().cast<double>()) : py::float_(nan);
    const char* keys[] = {"min", "25%", "median", "75%", "max"};
    // One call returns all five values in the order of `keys`, interpolating linearly between
    // neighbours: 1, 2, 3, 4 gives 1, 1.75, 2.5, 3.25, 4.
    py::object q = n ? np().attr("quantile")(valid, py::make_tuple(0.0, 0.25, 0.5, 0.75, 1.0)) : py::none();
    for (int k = 0; k < 5; ++k) out[keys[k]] = n ? py::float_(q[py::int_(k)].cast<double>()) : py::float_(nan);
}

py::object float_array(py::handle values) { return np().attr("asarray")(values, "dtype"_a = "float64"); }

}  // namespace

// The four type constants are read once, when the module is initialised, and captured by value in
// the functions below. The check functions are instead looked up at each use.
QV_MODULE("quorvel.data.utils.statistics") {
    const char* c = "quorvel.utils.constants";
    py::object numerical = qv::import_from(c, "NUMERICAL"), categorical = qv::import_from(c, "CATEGORICAL"),
               mixed = qv::import_from(c, "MIXED"), date = qv::import_from(c, "DATE");

    m.def(
        "analyze_overview", "data, feature_types=None",
        [=](qv::Args& a) {
            py::object data = a["data"];
            py::object shape = np().attr("shape")(data);
            if (py::len(shape) != 2)
                qv::raise(PyExc_ValueError,
                          "analyze_overview needs a two-dimensional table (rows are samples, "
                          "columns features); got " +
                              std::to_string(py::len(shape)) + " dimension(s).");
            py::object types = a["feature_types"];
            // Types supplied by the caller are used as given; inference through a data frame
            // happens only when they are None.
            if (types.is_none()) types = checks("check_type")(pd().attr("DataFrame")(data))[py::int_(0)];
            py::object nan = checks("check_nan")(data), inf = checks("check_inf")(data);
            py::object dup = checks("check_duplicate")(data);
            const auto rows = shape[py::int_(0)].cast<py::ssize_t>(), cols = shape[py::int_(1)].cast<py::ssize_t>();
            // Held as double so that the divisions below are not integer divisions. The two (%)
            // entries are fractions: 3 missing cells in a 10 by 20 table give 0.015. A table
            // without cells gives NaN, not an exception.
            const double cells = static_cast<double>(rows) * static_cast<double>(cols);
            py::dict out;
            out["samples"] = py::int_(rows);
            out["features"] = py::int_(cols);
            for (const auto& [key, value] : {std::pair{"numerical", numerical}, std::pair{"categorical", categorical},
                                             std::pair{"mixed", mixed}, std::pair{"date", date}}) {
                // `types` is walked once per kind, so it must be a sequence that can be iterated
                // repeatedly, not a generator. A type equal to none of the four constants is
                // counted nowhere, and the four counts then add up to less than the number of
                // features.
                py::ssize_t k = 0;
                for (py::handle t : types) k += t.equal(value) ? 1 : 0;
                out[key] = py::int_(k);
            }
            out["duplicated"] = py::int_(py::len(dup));
            const py::ssize_t missing = count(nan), infinite = count(inf);
            out["missing cells"] = py::int_(missing);
            out["missing cells (%)"] = py::float_(static_cast<double>(missing) / cells);
            out["infinite cells"] = py::int_(infinite);
            out["infinite cells (%)"] = py::float_(static_cast<double>(infinite) / cells);
            return out;
        },
        "Counts over the whole table: samples, features by type, duplicated rows, missing and infinite cells.");

    m.def(
        "analyze_numerical", "name, data",
        [numerical](qv::Args& a) {
            py::object data = a["data"];
            py::object inf = flat_flags("check_inf", data), nan = flat_flags("check_nan", data);
            // The flags must be boolean for the inversion to act as a mask. For 1, NaN, inf, 4 it
            // keeps 1 and 4, with one missing and one infinite value reported.
            py::object keep = (inf.attr("__or__")(nan)).attr("__invert__")();
            // Masking comes before the float conversion, so only the values kept have to be
            // convertible.
            py::object valid = float_array(np().attr("ravel")(np().attr("asarray")(data))[keep]);
            py::dict out;
            out["type"] = numerical;
            out["name"] = a["name"];
            out["missing"] = py::int_(count(nan));
            out["inf"] = py::int_(count(inf));
            numeric_stats(out, valid, true);
            return out;
        },
        "Summary of a numerical feature over its values that are neither missing nor infinite.");

    m.def(
        "analyze_categorical", "name, data",
        [categorical](qv::Args& a) {
            py::object data = a["data"];
            py::object nan = flat_flags("check_nan", data);
            // Missing values are dropped first because numpy's unique sorts its input, and None
            // cannot be ordered against strings in an object array.
            py::object values = np().attr("ravel")(np().attr("asarray")(data))[nan.attr("__invert__")()];
            py::tuple uc = np().attr("unique")(values, "return_counts"_a = true);
            py::object cats = uc[0], counts = uc[1];
            py::dict out;
            out["type"] = categorical;
            out["name"] = a["name"];
            out["missing"] = py::int_(count(nan));
            out["unique"] = py::int_(py::len(cats));
            out["categories"] = cats;
            out["counts"] = counts;
            // Shares of the non-missing values, as fractions in the order of `categories`: counts
            // 3 and 1 give 0.75 and 0.25.
            out["percentage"] = counts / counts.attr("sum")();
            // A stable ascending sort, then reversed, so among equal counts the later category
            // ranks first: counts 2, 5, 2 sort to positions 0, 2, 1 and rank as 1, 2, 0.
            py::object rank =
                np().attr("argsort")(counts, "kind"_a = "stable")[py::slice(py::none(), py::none(), py::int_(-1))];
            const py::ssize_t k = py::len(cats);
            // With fewer than three categories only the existing ranks get keys, so readers can't
            // rely on top2 or top3 being present.
            for (py::ssize_t r = 0; r < std::min<py::ssize_t>(3, k); ++r) {
                py::object idx = rank[py::int_(r)];
                const std::string top = "top" + std::to_string(r + 1);
                out[py::str(top)] = cats[idx];
                out[py::str(top + "-counts")] = counts[idx];
            }
            return out;
        },
        "Summary of a categorical feature: categories in ascending order with counts and the three most frequent.");

    m.def(
        "analyze_mixed", "name, data",
        [mixed](qv::Args& a) {
            py::object data = a["data"];
            py::list label;
            label.append(a["name"]);
            // `data` must offer numpy's reshape. The single-column frame gives the checks a table
            // to work on, and its flattened values line up with the flags.
            py::object frame = pd().attr("DataFrame")(data.attr("reshape")(-1, 1), "columns"_a = label);
            py::object inf = flat_flags("check_inf", frame), nan = flat_flags("check_nan", frame);
            py::object keep = (inf.attr("__or__")(nan)).attr("__invert__")();
            py::object present = frame.attr("to_numpy")().attr("ravel")()[keep];
            py::object is_numeric = checks("is_numeric");
            py::list numbers, texts;
            // Each remaining value goes to exactly one list, so the numeric statistics and the
            // text counts never overlap.
            for (py::handle v : present) (is_numeric(v).cast<bool>() ? numbers : texts).append(v);
            py::dict out;
            out["type"] = mixed;
            out["name"] = a["name"];
            out["missing"] = py::int_(count(nan));
            out["inf"] = py::int_(count(inf));
            numeric_stats(out, float_array(numbers), true);
            // The object dtype keeps the texts as Python objects instead of converting them to a
            // fixed-width string array.
            py::tuple uc =
                np().attr("unique")(np().attr("array")(texts, "dtype"_a = "object"), "return_counts"_a = true);
            py::object counts = uc[1];
            out["categories"] = uc[0];
            out["counts"] = counts;
            // The denominator is the number of texts, not of all values: 5, 7, a, a, b gives about
            // 0.67 for a and 0.33 for b. Without texts all three arrays are empty.
            out["percentage"] = counts / counts.attr("sum")();
            return out;
        },
        "Summary of a mixed feature: statistics of its numbers and counts of its texts.");

    m.def(
        "analyze_date", "name, data",
        [date](qv::Args& a) {
            py::object data = a["data"];
            py::object series = data;
            if (!py::isinstance(data, pd().attr("Series")))
                series = pd().attr("Series")(np().attr("ravel")(np().attr("asarray")(data)), "name"_a = a["name"]);
            // With "coerce", a value that cannot be parsed becomes NaT instead of raising, so it
            // is included in the missing count below.
            py::object dates = quorvel::utils::pandas_calls::to_datetime(series, "coerce");
            py::object valid = dates.attr("dropna")();
            py::dict out;
            out["type"] = date;
            out["name"] = a["name"];
            out["missing"] = py::int_(count(dates.attr("isna")()));
            // Returning here keeps the same keys as the normal path and avoids taking a day count
            // from the NaT that min and max of an empty series give.
            if (py::len(valid) == 0) {
                out["unique"] = py::int_(0);
                out["min"] = py::none();
                out["max"] = py::none();
                out["range_days"] = py::none();
                return out;
            }
            out["unique"] = py::int_(valid.attr("nunique")().cast<py::ssize_t>());
            py::object lo = valid.attr("min")(), hi = valid.attr("max")();
            out["min"] = lo;
            out["max"] = hi;
            // The difference is never negative, so `days` simply drops the partial day: 1 January
            // 18:00 to 3 January 06:00 is 36 hours and gives 1.
            out["range_days"] = py::int_(py::object(hi - lo).attr("days").cast<py::ssize_t>());
            return out;
        },
        "Summary of a date feature: earliest and latest date-time and the whole days between them.");
}

}  // namespace quorvel::data::utils::statistics
