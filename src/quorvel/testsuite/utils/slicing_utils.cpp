// Feature binning for slices (get_slicing_bins, and fit_xgb1, the boosted
// model behind the "auto-xgb1" bins) and the sample-split records that set
// the rows of weak segments against the rest (get_data_info).
#include "prelude.hpp"

#include "quorvel/testsuite/utils/slicing_utils_docs.hpp"
#include "quorvel/utils/segments.hpp"
#include "quorvel/utils/slicing_bins.hpp"

namespace quorvel::testsuite::utils::slicing_utils {

namespace {

namespace sg = quorvel::utils::segments;

using qv::contains;
using qv::equals;
using qv::item;
using qv::truthy;

// Both the registration below and the run-time lookup of fit_xgb1 go through this one constant, so
// the two names cannot drift apart.
constexpr qv::ThisModule self_module{"quorvel.testsuite.utils.slicing_utils"};

// The boosted model of "auto-xgb1" lands with the model wrappers; it is
// looked up when a model is fitted, never at import.
constexpr const char* kXgbModule = "quorvel.models.wrappers.builtin.xgboost";

// The bins themselves live below the data set (quorvel/utils/slicing_bins.hpp);
// "auto-xgb1" fits its model through this module's fit_xgb1, read when
// called so that a replaced fit_xgb1 is the one used.
py::tuple get_slicing_bins(qv::Args& a) {
    namespace bins = quorvel::utils::slicing_bins;
    // The initialisers are matched by position, so their order must follow the fields of
    // bins::Inputs.
    bins::Inputs in{a["X"],      a["residuals"], a["sample_weight"], a["feature_names"], a["feature_types"],
                    a["method"], a["bins"],      a["n_estimators"]};
    return bins::get_slicing_bins(in, self_module().attr("fit_xgb1"));
}

// Fits an ensemble of one-split trees. Each tree can test a single feature only, so every split
// point found belongs to one feature.
py::object fit_xgb1(qv::Args& a) {
    py::dict settings = py::reinterpret_borrow<py::dict>(a["kwargs"]);
    // Checked before the merge because PyDict_Update overwrites existing keys: a caller's
    // max_depth would otherwise silently replace the 1 set below.
    if (settings.contains("max_depth"))
        qv::raise(PyExc_TypeError,
                  "fit_xgb1() got multiple values for keyword argument 'max_depth': the trees of "
                  "this model have one split each; leave max_depth out.");
    // A fresh dict, so the caller's settings are not changed.
    py::dict kw;
    kw["max_depth"] = py::int_(1);
    // The C call reports failure by -1 with a Python error pending, which has to be rethrown here
    // as a C++ exception.
    if (PyDict_Update(kw.ptr(), settings.ptr()) < 0) throw py::error_already_set();
    py::object model = qv::call_kw(qv::import_from(kXgbModule, "QvXGBRegressor"), kw);
    model.attr("fit")(a["X"], a["y"], a["sample_weight"]);
    // Runs on the fitted model, so it has to stay after fit.
    model.attr("extract_model_info")(a["X"], "feature_names"_a = a["feature_names"],
                                     "feature_types"_a = a["feature_types"]);
    return model;
}

// ---- rows per segment ----

sg::I64 int_codes(py::handle codes) {
    // Input of any shape becomes one flat int64 array; a fractional code is cut toward zero, 1.7
    // becoming 1.
    return sg::I64::ensure(sg::np().attr("ravel")(sg::np().attr("asarray")(codes, "dtype"_a = "int64")));
}

// The rows of every segment (or cell) from segment numbers, as the
// segment evaluation gathers them.
py::list segment_rows(qv::Args& a) {
    sg::I64 first = int_codes(a["codes"]);
    const std::size_t n_first = a["n_segments"].cast<std::size_t>();
    sg::Groups groups;
    std::size_t cells = n_first;
    if (a.is_none("codes2")) {
        groups = sg::group(first, n_first);
    } else {
        sg::I64 second = int_codes(a["codes2"]);
        // The two code arrays are paired row by row, so unequal lengths are refused before
        // grouping.
        if (second.size() != first.size())
            qv::raise(PyExc_ValueError, "codes and codes2 must hold one segment number per row each; got " +
                                            std::to_string(first.size()) + " and " + std::to_string(second.size()) +
                                            ".");
        // Read only when codes2 is given, so n_segments2 may stay None for one feature but must be
        // a count for two.
        const std::size_t n_second = a["n_segments2"].cast<std::size_t>();
        groups = sg::group(first, n_first, second, n_second);
        cells = n_first * n_second;
    }
    py::list rows;
    // Runs over every segment number, not just those that occur, so the list index is the segment
    // number; 2 by 3 segments give 6 entries.
    for (std::size_t s = 0; s < cells; ++s) rows.append(groups.rows_of(s));
    return rows;
}

// ---- sample-split records ----

// What get_data_info reads of one segment record.
struct SegmentRow {
    // feature_key is one name, or a tuple of two for a feature pair.
    py::object feature_key, split, sample_ids;
    bool weak;
};

// Looks before reading so that the error can name the record's position and the absent key.
py::object record_entry(py::handle record, std::size_t position, const char* key) {
    if (!contains(record, key))
        qv::raise(PyExc_KeyError, "segment record " + std::to_string(position) + " has no '" + key +
                                      "'; pass the value of a slicing result (its segment records).");
    return item(record, key);
}

// "Feature" decides the form: when it is present, "Feature1" and "Feature2" are not looked at.
SegmentRow segment_row(py::handle record, std::size_t position) {
    SegmentRow row;
    if (contains(record, "Feature")) {
        row.feature_key = item(record, "Feature");
    } else {
        if (!contains(record, "Feature1"))
            qv::raise(PyExc_KeyError, "segment record " + std::to_string(position) +
                                          " has neither 'Feature' (one feature) nor 'Feature1' and 'Feature2' (two "
                                          "features); pass the value of a slicing result (its segment records).");
        py::object first = record_entry(record, position, "Feature1");
        row.feature_key = py::make_tuple(first, record_entry(record, position, "Feature2"));
    }
    row.sample_ids = record_entry(record, position, "Sample_ID");
    row.split = record_entry(record, position, "Sample_Dataset");
    // A record that has not been flagged yet is refused, so flagging must come before this.
    row.weak = truthy(record_entry(record, position, "Weak"));
    return row;
}

// Yields a flat list of plain Python integers, whatever sequence or array the record holds.
py::list positions(py::handle sample_ids) {
    return sg::np().attr("asarray")(sample_ids, "dtype"_a = "int64").attr("ravel")().attr("tolist")();
}

// Reads all the records first, then builds one entry per feature or pair, with the weak rows
// against the others. Records [0, 3] weak, [1, 2] not weak and [4] weak give sample_idx1 [0, 3, 4]
// and sample_idx2 [1, 2].
py::dict get_data_info(qv::Args& a) {
    py::object res_value = a["res_value"];
    std::vector<SegmentRow> rows;
    std::size_t position = 0;
    for (py::handle record : res_value) rows.push_back(segment_row(record, position++));
    if (rows.empty())
        qv::raise(PyExc_ValueError, "res_value holds no segment record; pass the value of a slicing result.");

    py::object builtins = py::reinterpret_borrow<py::object>(qv::import("builtins"));
    py::list splits, keys;
    for (const SegmentRow& row : rows) {
        splits.append(row.split);
        keys.append(row.feature_key);
    }
    // A single split serves the whole result, the smallest name in text order: with "train" and
    // "test" present it is "test", and the "train" records are passed over below.
    py::object split = builtins.attr("min")(splits);
    // fromkeys drops repeated keys and needs them hashable, hence the tuples for pairs. Sorting a
    // mix of names and pairs raises a TypeError, as Python does not order the two.
    py::object ordered = builtins.attr("sorted")(builtins.attr("dict").attr("fromkeys")(keys));

    py::dict info;
    for (py::handle key : ordered) {
        // A key whose records all belong to another split still gets an entry, with both lists
        // empty.
        py::list weak, remaining;
        for (const SegmentRow& row : rows) {
            if (!equals(row.feature_key, key) || !equals(row.split, split)) continue;
            (row.weak ? weak : remaining).attr("extend")(positions(row.sample_ids));
        }
        py::dict record;
        record["dataset1"] = split;
        record["dataset2"] = split;
        record["sample_idx1"] = weak;
        record["sample_idx2"] = remaining;
        record["name1"] = py::str("Weak Segments");
        record["name2"] = py::str("Remaining");
        info[key] = record;
    }
    return info;
}

}  // namespace

QV_MODULE(self_module.name) {
    m.doc(docs::kModuleDoc);
    // The parameter names in these signature texts are the ones the functions look up in their
    // Args, so a rename must be made in both.
    m.def("get_slicing_bins",
          "X, residuals=None, sample_weight=None, feature_names=None, feature_types=None, method: str = 'uniform', "
          "bins=10, n_estimators: int = 1000",
          get_slicing_bins, docs::kGetSlicingBins);
    m.def("fit_xgb1", "X, y, sample_weight, feature_names, feature_types, **kwargs", fit_xgb1, docs::kFitXgb1);
    m.def("get_data_info", "res_value", get_data_info, docs::kGetDataInfo);
    // The None default of codes2 is what selects the one-feature branch.
    m.def("_segment_rows", "codes, n_segments, codes2=None, n_segments2=None", segment_rows, docs::kSegmentRows);
}

}  // namespace quorvel::testsuite::utils::slicing_utils
