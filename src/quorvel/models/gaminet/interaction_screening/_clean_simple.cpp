// Cleaning of the per-sample inputs of the interaction screening: targets,
// sample weights and initial scores lose their axes of length one and are
// refused when absent, missing, ragged or nested too deep; class labels get
// one dtype; initial scores given as a fitted model become link-scale scores.
#include "cleaning_module.hpp"
#include "quorvel/models/contract.hpp"

namespace quorvel::models::gaminet::interaction_screening::_clean_simple {

namespace {

constexpr CleaningModule self{{"quorvel.models.gaminet.interaction_screening._clean_simple"}};

// ---- clean_dimensions ----------------------------------------------------

// The array without its axes of length one; an array with no axes or an
// empty axis becomes an empty vector of its dtype, one of a single element
// the shape (1,).
py::object remove_extra_dimensions(py::handle arr) {
    py::tuple shape = arr.attr("shape");
    py::list kept;
    for (py::handle extent : shape) {
        if (extent.cast<py::ssize_t>() == 0) return empty_1d(arr.attr("dtype"));
        if (extent.cast<py::ssize_t>() != 1) kept.append(extent);
    }
    if (shape.empty()) return empty_1d(arr.attr("dtype"));
    if (kept.empty()) kept.append(py::int_(1));
    return arr.attr("reshape")(py::tuple(kept));
}

// The error of one refusal: the parameter's name and a fixed suffix.
[[noreturn]] void refuse_input(PyObject* type, py::handle param_name, const char* suffix) {
    self.refuse(type, text(param_name) + suffix);
}

// The working array of one input (the conversion table), or, for a string or
// a value that cannot be iterated, the finished one-element result; the
// flag says which.
struct Converted {
    py::object array;
    bool finished = false;
};

Converted convert(py::object data, py::handle param_name) {
    if (is_masked_array(data)) {
        py::object mask = data.attr("mask");
        if (!mask.is(no_mask()) && qv::truthy(mask.attr("any")()))
            refuse_input(PyExc_ValueError, param_name, " cannot contain missing values");
        return {data.attr("data")};
    }
    if (is_ndarray(data)) return {data};
    if (self.is_series(data)) {
        if (qv::truthy(data.attr("hasnans"))) refuse_input(PyExc_ValueError, param_name, " cannot contain missing values");
        return {data.attr("values")};
    }
    if (self.is_dataframe(data)) {
        py::tuple shape = data.attr("shape");
        if (shape[1].cast<py::ssize_t>() != 1) return {astype(data, np_type("object_")).attr("values")};
        py::object column = data.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), 0)];
        if (qv::truthy(column.attr("hasnans")))
            refuse_input(PyExc_ValueError, param_name, " cannot contain missing values");
        return {column.attr("values")};
    }
    if (self.is_sparse(data)) return {data.attr("toarray")()};
    if (is_list_or_tuple(data)) return {np().attr("array")(data, np_type("object_"))};
    if (has_array_method(data)) return {data.attr("__array__")()};
    if (py::isinstance<py::str>(data)) return {one_object(data), true};
    py::object items;
    try {
        items = new_list(data);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) throw;
        return {one_object(data), true};
    }
    return {np().attr("array")(items, np_type("object_"))};
}

// list(v), or nothing when v cannot be iterated (TypeError); other errors pass.
std::optional<py::list> as_list(py::handle v) {
    try {
        return new_list(v);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) throw;
        return std::nullopt;
    }
}

// Raises the missing-value refusal when any element of the object array is
// missing: pandas' isna, or without pandas None or a value unequal to itself.
void refuse_missing_objects(py::handle arr, py::handle param_name) {
    bool missing;
    if (self.pandas_installed()) {
        missing = qv::truthy(self.pd().attr("isna")(arr).attr("any")());
    } else {
        missing = qv::truthy(qv::rich_compare(arr, self.global("_none_ndarray"), Py_EQ).attr("any")()) ||
                  qv::truthy(qv::rich_compare(arr, arr, Py_NE).attr("any")());
    }
    if (missing) refuse_input(PyExc_ValueError, param_name, " cannot contain missing values");
}

// One row of an object input, its entries unwrapped where they are
// one-element sequences; a nested sequence of another length is refused.
void normalise_row_entries(py::list& row, py::handle param_name) {
    py::ssize_t n_items = py::len(row);
    for (py::ssize_t sub_idx = 0; sub_idx < n_items;) {
        py::object entry = row[sub_idx];
        if (py::isinstance<py::str>(entry)) {
            ++sub_idx;
            continue;
        }
        std::optional<py::list> nested = as_list(entry);
        if (!nested) {
            ++sub_idx;
            continue;
        }
        if (py::len(*nested) != 1) refuse_input(PyExc_TypeError, param_name, " cannot have 3rd dimension");
        row[sub_idx] = (*nested)[0];
    }
}

// The rows of an object array: each a string, a scalar or a sequence of one
// agreed length, one-element sequences unwrapped. The caller's array is never
// written: the first sequence row turns the rows into a list of their own.
py::object normalise_object_rows(py::object ret, py::handle param_name) {
    std::optional<py::ssize_t> n_second_dim;
    auto length_rule = [&](py::ssize_t length) {
        if (n_second_dim && *n_second_dim != length)
            refuse_input(PyExc_TypeError, param_name, " is not consistent in length for the second dimension");
        n_second_dim = length;
    };
    bool copied = false;
    py::ssize_t n = py::len(ret);
    for (py::ssize_t idx = 0; idx < n;) {
        py::object item = ret[py::int_(idx)];
        if (py::isinstance<py::str>(item)) {
            length_rule(1);
            ++idx;
            continue;
        }
        std::optional<py::list> row = as_list(item);
        if (!row) {
            length_rule(1);
            ++idx;
            continue;
        }
        if (!copied) {
            ret = new_list(ret);
            copied = true;
        }
        if (py::len(*row) == 1) {
            ret[py::int_(idx)] = (*row)[0];
            continue;
        }
        length_rule(py::len(*row));
        normalise_row_entries(*row, param_name);
        ret[py::int_(idx)] = *row;
        ++idx;
    }
    if (n_second_dim == 0) return empty_1d(np_type("object_"));
    py::object arr = np().attr("asarray")(ret, np_type("object_"));
    refuse_missing_objects(arr, param_name);
    return arr;
}

py::object clean_dimensions(py::object data, py::handle param_name) {
    if (data.is_none()) refuse_input(PyExc_ValueError, param_name, " cannot be None");
    for (;;) {
        Converted converted = convert(data, param_name);
        if (converted.finished) {
            // Mended: a lone value is tested for missing values too, so a
            // one-sample target of NaN or None is refused like any other.
            refuse_missing_objects(converted.array, param_name);
            return converted.array;
        }
        py::object ret = remove_extra_dimensions(converted.array);
        if (py::tuple(ret.attr("shape"))[0].cast<py::ssize_t>() == 0) return ret;
        py::object type = scalar_type(ret);
        if (!type.is(np_type("object_"))) {
            if (ret.attr("ndim").cast<int>() >= 3) refuse_input(PyExc_TypeError, param_name, " cannot have 3rd dimension");
            if (derives_from_np(type, "floating") && qv::truthy(np().attr("isnan")(ret).attr("any")()))
                refuse_input(PyExc_ValueError, param_name, " cannot contain missing values");
            return ret;
        }
        if (py::tuple(ret.attr("shape"))[0].cast<py::ssize_t>() != 1) return normalise_object_rows(ret, param_name);
        data = ret[py::int_(0)];
    }
}

// ---- typify_classification -------------------------------------------------

// Every member of the set passes `test` (true for an empty set).
template <class Test>
bool all_types(const py::set& types, Test&& test) {
    for (py::handle t : types)
        if (!test(t)) return false;
    return true;
}

py::object typify_classification(py::handle vec) {
    py::object type = scalar_type(vec);
    const char* dtype = "str_";
    if (derives_from_np(type, "integer")) {
        dtype = "int64";
    } else if (derives_from_np(type, "bool_")) {
        dtype = "bool_";
    } else if (derives_from_np(type, "object_")) {
        py::set types;
        for (py::handle item : vec) types.add(py::type::handle_of(item));
        auto builtin = [](const char* name) -> py::object { return qv::import("builtins").attr(name); };
        if (all_types(types, [&](py::handle t) { return t.is(builtin("int")) || derives_from_np(t, "integer"); }))
            dtype = "int64";
        else if (all_types(types, [&](py::handle t) { return t.is(builtin("bool")) || derives_from_np(t, "bool_"); }))
            dtype = "bool_";
    }
    return astype(vec, np_type(dtype));
}

// ---- clean_init_score_and_X ------------------------------------------------

struct Call {
    py::object link_function, link_param, init_score, X, feature_names, feature_types, n_samples, sample_source;
};

py::object float64(py::handle arr) { return astype(arr, np_type("float64")); }
py::object empty_scores(py::ssize_t rows) {
    return np().attr("empty")(py::make_tuple(rows, 0), np_type("float64"));
}
py::object one_row(py::handle arr) { return arr.attr("reshape")(py::make_tuple(1, py::len(arr))); }
int ndim(py::handle arr) { return arr.attr("ndim").cast<int>(); }
py::ssize_t first_extent(py::handle arr) { return py::tuple(arr.attr("shape"))[0].cast<py::ssize_t>(); }

py::object cleaned(py::handle outputs) { return clean_dimensions(py::reinterpret_borrow<py::object>(outputs), py::str("init_score")); }

// preclean_X on the call's matrix; X and n_samples take its results.
void preclean(Call& c) {
    py::object preclean_X = qv::import("quorvel.models.gaminet.interaction_screening._clean_x").attr("preclean_X");
    py::tuple result = preclean_X(c.X, c.feature_names, c.feature_types, c.n_samples, c.sample_source);
    c.X = result[0];
    c.n_samples = result[1];
}

py::ssize_t samples(const Call& c) { return c.n_samples.cast<py::ssize_t>(); }

py::object link(const Call& c, py::handle values) {
    py::object f = qv::import_from("quorvel.models.gaminet.interaction_screening._link", "link");
    return f(c.link_function, c.link_param, values);
}

py::tuple result(py::handle scores, const Call& c) { return py::make_tuple(scores, c.X, c.n_samples); }

py::tuple probability_scores(Call& c) {
    py::object probs = cleaned(c.init_score.attr("predict_proba")(c.X));
    preclean(c);
    if (samples(c) == 1) {
        if (ndim(probs) != 1)
            self.refuse(PyExc_ValueError, "init_score.predict_proba(X) returned inconsistent number of dimensions");
        if (first_extent(probs) <= 1) return result(empty_scores(1), c);
        probs = one_row(probs);
    } else {
        if (first_extent(probs) == 0) return result(empty_scores(samples(c)), c);
        if (first_extent(probs) != samples(c))
            self.refuse(PyExc_ValueError,
                        "init_score.predict_proba(X) returned inconsistent number of samples compared to X");
        if (ndim(probs) == 1) return result(empty_scores(samples(c)), c);
    }
    return result(link(c, float64(probs)), c);
}

py::tuple decision_scores(Call& c) {
    py::object scores = cleaned(c.init_score.attr("decision_function")(c.X));
    preclean(c);
    if (samples(c) == 1) {
        if (ndim(scores) != 1)
            self.refuse(PyExc_ValueError,
                        "init_score.decision_function(X) returned inconsistent number of dimensions");
        if (py::len(scores) != 1) scores = one_row(scores);
    } else {
        if (first_extent(scores) == 0) return result(empty_scores(samples(c)), c);
        if (first_extent(scores) != samples(c))
            self.refuse(PyExc_ValueError,
                        "init_score.decision_function(X) returned inconsistent number of samples compared to X");
    }
    return result(float64(scores), c);
}

py::tuple regression_scores(Call& c) {
    py::object preds = cleaned(c.init_score.attr("predict")(c.X));
    preclean(c);
    if (ndim(preds) != 1) self.refuse(PyExc_ValueError, "init_score.predict(X) must have only 1 dimension");
    if (first_extent(preds) != samples(c))
        self.refuse(PyExc_ValueError, "init_score.predict(X) returned inconsistent number of samples compared to X");
    return result(link(c, float64(preds)), c);
}

py::tuple given_scores(Call& c) {
    const char* mismatch = "init_score has an inconsistent number of samples compared to X";
    py::object scores = cleaned(c.init_score);
    preclean(c);
    if (samples(c) == 1) {
        if (ndim(scores) != 1) self.refuse(PyExc_ValueError, mismatch);
        if (py::len(scores) != 1) scores = one_row(scores);
    } else {
        if (first_extent(scores) == 0) return result(empty_scores(samples(c)), c);
        if (first_extent(scores) != samples(c)) self.refuse(PyExc_ValueError, mismatch);
    }
    return result(float64(scores), c);
}

py::tuple clean_init_score_and_X(Call c) {
    // A fitted model is asked for its kind; scores (an array, a list) are
    // no estimator and go to given_scores as they are.
    if (models::contract::is_classifier(c.init_score)) {
        // A classifier without predict_proba (any AttributeError of the
        // probability steps) is scored by its decision function, on the X
        // and sample count current when the error came.
        try {
            return probability_scores(c);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_AttributeError)) throw;
        }
        return decision_scores(c);
    }
    if (models::contract::is_regressor(c.init_score)) return regression_scores(c);
    return given_scores(c);
}

}  // namespace

QV_MODULE("quorvel.models.gaminet.interaction_screening._clean_simple") {
    set_cleaning_values(m);
    m.def("_remove_extra_dimensions", "arr", [](qv::Args& a) { return remove_extra_dimensions(a["arr"]); });
    m.def(
        "clean_dimensions", "data, param_name", [](qv::Args& a) { return clean_dimensions(a["data"], a["param_name"]); },
        "Return the per-sample input as a numpy array without axes of length one. Raises ValueError for\n"
        "None or a missing value, TypeError for rows of unequal length or a third dimension.");
    m.def(
        "typify_classification", "vec", [](qv::Args& a) { return typify_classification(a["vec"]); },
        "Return the class labels as int64, bool_ or text (no copy when already of that dtype).");
    m.def(
        "clean_init_score_and_X",
        "link_function, link_param, init_score, X, feature_names, feature_types, n_samples=None, "
        "sample_source=\"y\"",
        [](qv::Args& a) {
            return clean_init_score_and_X({a["link_function"], a["link_param"], a["init_score"], a["X"],
                                           a["feature_names"], a["feature_types"], a["n_samples"],
                                           a["sample_source"]});
        },
        "Return (scores, X, n_samples): float64 scores (a fitted model's probabilities or predictions\n"
        "mapped through the link, its decision values, or the given scores) and the pre-cleaned X.");
}

}  // namespace quorvel::models::gaminet::interaction_screening::_clean_simple
