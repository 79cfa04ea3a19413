// quorvel.models.kernel_xgb.api: QvGBDTKernelRegressor and
// QvGBDTKernelClassifier, thin estimators over a LeafKernelCore built anew at
// every fit, and _LeafKernelInterpretMixin, their interpretation surface
// (six analyses returned as ValidationResults, and the in-context prediction
// that answers queries from a caller's context rows).
#include "prelude.hpp"

#include "quorvel/models/contract.hpp"
#include "quorvel/models/labels.hpp"
#include "quorvel/models/kernel_xgb/api_docs.hpp"
#include "runtime/imports.hpp"

#include <string>

namespace quorvel::models::kernel_xgb::api {

// Shared classes and functions such as LeafKernelCore, ValidationResult, check_array and _sigmoid
// are read through this handle by name with module_attr. Each name used that way needs a matching
// bind in the QV_MODULE block at the end of the file; a missing one shows up only when the lookup
// runs, not at compile time.
constexpr qv::ThisModule self_module{"quorvel.models.kernel_xgb.api"};

namespace {

using qv::truthy;

using qv::np;
using qv::pd;

// The chart functions come from the package's chart module, looked up in
// sys.modules at each call (not through the runtime's import cache), so a
// module put in its place is the one called.
py::object viz(const char* name) { return qv::import_from("quorvel.models.kernel_xgb.visualize", name); }

// One signature serves both constructors, so the two estimators take the same parameters and
// defaults. Only base_model has no default. A parameter added here must also go into
// kStoredParams, and into kCoreParams if the core takes it.
const char* const kParams =
    "self, base_model, name=None, kernel_topk=200, kernel_rho=1.0, ridge_lambda=1.0, n_clusters=8, "
    "gate_mode='defensive', nystrom_landmarks=300, residual_gamma_max=1.5, gate_tmin=1.96, shrink_tau=20.0, "
    "random_state=0";

// Read by fit, which copies each of these attributes from the estimator into the keyword arguments
// of LeafKernelCore. They are passed by name, so the order here has no effect, but each entry must
// also be in kStoredParams or the attribute would not exist at fit time.
const char* const kCoreParams[] = {"kernel_topk", "kernel_rho", "ridge_lambda", "n_clusters", "nystrom_landmarks",
                                   "residual_gamma_max", "gate_mode", "gate_tmin", "shrink_tau", "random_state"};
// The kCoreParams names plus base_model, which fit passes separately. name is left out because
// init_estimator may replace it with a default before storing it.
const char* const kStoredParams[] = {"base_model", "kernel_topk", "kernel_rho", "ridge_lambda", "n_clusters",
                                     "gate_mode", "nystrom_landmarks", "residual_gamma_max", "gate_tmin",
                                     "shrink_tau", "random_state"};
// Keys of the core's explain_local ledger that evidence_diagnostics summarises, one table row per
// key and in this order.
const char* const kDiagnostics[] = {"neff", "delta_y", "delta_q", "G_q", "delta_K", "C_cal"};
// The core attributes that together form its training memory. They describe the same rows position
// by position, so predict_with_context replaces and restores the four as a set; changing only some
// would pair leaf ids with the wrong targets.
const char* const kMemory[] = {"_X_train", "_y_train", "_leaf_idx_train", "_fhat_train"};

// The result is None until a fit finishes, and again while a refit runs. Callers therefore need a
// fitted estimator; core_predict checks this before it gets here.
py::object core_of(py::handle self) { return self.attr("_core"); }

// Common envelope of the six analyses. value carries the core's raw record, table the readable
// view of it and options the chart; table is a dict of frames where an analysis has two of them.
py::object result(py::handle self, const char* key, py::handle inputs, py::handle value, py::handle table,
                  py::handle options) {
    return qv::module_attr(self_module, "ValidationResult")("key"_a = key, "model"_a = self.attr("name"),
                                                            "inputs"_a = inputs, "value"_a = value, "table"_a = table,
                                                            "options"_a = options);
}

// Names given by the caller win over those recorded by fit. They apply to this one call and are
// not stored on the estimator.
py::object resolved_names(py::handle self, py::handle feature_names) {
    if (!feature_names.is_none()) return py::reinterpret_borrow<py::object>(feature_names);
    return self.attr("feature_names_");
}

// Missing values go last in either direction, so an undefined score never heads the table. The
// index is rebuilt after sorting, which makes row 0 the top entry.
py::object sorted_table(py::dict columns, const char* by, bool ascending) {
    py::object frame = pd().attr("DataFrame")(columns);
    return frame.attr("sort_values")(by, "ascending"_a = ascending, "na_position"_a = "last")
        .attr("reset_index")("drop"_a = true);
}

// The neighbour table of the given neighbours: "n<row>", weight, kernel value,
// target and exact output, in decreasing weight.
py::object neighbour_table(py::handle idx, py::handle w, py::handle K, py::handle y, py::handle f) {
    // Row ids pass through Python's int before they become text, so an id held as 7.0 reads "n7".
    // With rows 4, 9, 2 and weights 0.1, 0.6, 0.3, the finished table lists n9, n2, n4.
    py::list labels;
    for (py::handle row : np().attr("asarray")(idx).attr("tolist")())
        labels.append(py::str("n" + std::string(py::str(qv::import("builtins").attr("int")(row)))));
    py::dict columns;
    columns["Neighbor"] = labels;
    columns["Weight"] = np().attr("asarray")(w);
    columns["K(x,x_i)"] = np().attr("asarray")(K);
    columns["y_i"] = np().attr("asarray")(y);
    columns["f_M(x_i)"] = np().attr("asarray")(f);
    return sorted_table(columns, "Weight", false);
}

// ---- the analyses ----

py::object explain_local(qv::Args& a) {
    // The core explains every row of X at once; sample_index only picks the row shown in the table
    // and chart. The whole ledger is still returned as the value, so other rows can be read from
    // it without a second call.
    py::object self = a.self();
    py::object names = resolved_names(self, a["feature_names"]);
    py::dict ledger = core_of(self).attr("explain_local")(a["X"], "feature_names"_a = names);
    py::object s = qv::import("builtins").attr("int")(a["sample_index"]);
    auto row = [&](const char* key) { return qv::item(qv::item(ledger, key), s); };
    py::object weights = row("topk_weights");
    // Sorting the negated weights gives decreasing order, and the stable sort keeps tied
    // neighbours in the core's order, which decides who gets in when a tie falls on the cut at 20.
    py::object order = np().attr("argsort")(-weights, "kind"_a = "stable");
    // A slice up to 20 also works with fewer neighbours: with kernel_topk=5 it keeps what is there
    // and raises nothing.
    py::object selected = qv::item(order, py::slice(py::none(), py::int_(20), py::none()));
    // Applies the same selection to each column, so ids, weights, kernel values, targets and
    // outputs stay aligned in the table.
    auto cut = [&](const char* key) { return qv::item(row(key), selected); };
    py::object table = neighbour_table(cut("topk_idx"), cut("topk_weights"), cut("topk_K"), cut("topk_y"),
                                       cut("topk_fhat"));
    py::object options = viz("viz_local_evidence")(ledger, "sample_index"_a = s);
    py::dict inputs;
    inputs["sample_index"] = s;
    inputs["feature_names"] = names;
    return result(self, "gbdt_kernel_local", inputs, ledger, table, options);
}

py::object evidence_diagnostics(qv::Args& a) {
    py::object self = a.self();
    // No feature names are resolved here, because the table holds only the per-row diagnostics and
    // no feature columns.
    py::dict ledger = core_of(self).attr("explain_local")(a["X"], "feature_names"_a = py::none());
    py::list names, means, medians, p10, p90;
    for (const char* name : kDiagnostics) {
        // The statistics run over the whole array, without an axis, so each diagnostic gives one
        // number per column. For the values 0, 1, ..., 10 the row would read mean 5, median 5, p10
        // 1 and p90 9.
        py::object values = np().attr("asarray")(qv::item(ledger, name), "dtype"_a = "float64");
        names.append(py::str(name));
        means.append(py::float_(np().attr("mean")(values)));
        medians.append(py::float_(np().attr("median")(values)));
        p10.append(py::float_(np().attr("percentile")(values, 10)));
        p90.append(py::float_(np().attr("percentile")(values, 90)));
    }
    py::dict columns;
    columns["Diagnostic"] = names;
    columns["Mean"] = means;
    columns["Median"] = medians;
    columns["p10"] = p10;
    columns["p90"] = p90;
    py::object table = pd().attr("DataFrame")(columns);
    py::object options = viz("viz_evidence_diagnostics")(ledger);
    return result(self, "gbdt_kernel_evidence_diagnostics", py::none(), ledger, table, options);
}

py::object importance_global(qv::Args& a) {
    py::object self = a.self();
    py::object names = resolved_names(self, a["feature_names"]);
    // The names go into the core and the table reads them back from its record, so names and
    // importances come from the same place and keep the same order before sorting.
    py::object imp = core_of(self).attr("importance_global")(a["X"], "feature_names"_a = names);
    py::dict columns;
    columns["Name"] = qv::item(imp, "feature_names");
    columns["Importance"] = qv::item(imp, "importance");
    py::object table = sorted_table(columns, "Importance", false);
    py::object options = viz("viz_importance_global")(imp);
    py::dict inputs;
    inputs["feature_names"] = names;
    return result(self, "gbdt_kernel_importance", inputs, imp, table, options);
}

py::object neighbor_analysis(qv::Args& a) {
    py::object self = a.self();
    // Unlike explain_local, this asks the core for a single row, so the record holds that row's
    // neighbours only. All of them reach the table, with no cut at 20.
    py::object na = core_of(self).attr("get_neighbor_analysis")(a["X"], "sample_index"_a = a["sample_index"]);
    py::object table = neighbour_table(qv::item(na, "neighbor_idx"), qv::item(na, "neighbor_weights"),
                                       qv::item(na, "neighbor_K"), qv::item(na, "neighbor_y"),
                                       qv::item(na, "neighbor_fhat"));
    py::object options = viz("viz_neighbor_analysis")(na);
    py::dict inputs;
    inputs["sample_index"] = a["sample_index"];
    return result(self, "gbdt_kernel_neighbors", inputs, na, table, options);
}

py::object nominate_head(qv::Args& a) {
    py::object self = a.self();
    py::object diag = core_of(self).attr("nominate_head")(a["X_val"], a["y_val"]);
    py::object errors = qv::item(diag, "head_errors");
    // keys and values are read from the same unmodified mapping, so head and error match by
    // position. The ascending sort then puts the head with the lowest validation error first.
    py::dict head_columns;
    head_columns["Head"] = py::list(errors.attr("keys")());
    head_columns["Val error"] = py::list(errors.attr("values")());
    py::dict diagnostics_columns;
    // Each scalar is wrapped in a one-element tuple because pandas refuses to build a frame from
    // bare scalars without an index. The result is a single row with one column per diagnostic.
    diagnostics_columns["B_R (region bias)"] = py::make_tuple(qv::item(diag, "B_R"));
    diagnostics_columns["V_R (region variance)"] = py::make_tuple(qv::item(diag, "V_R"));
    diagnostics_columns["df(lambda) (KRR DoF)"] = py::make_tuple(qv::item(diag, "df_lambda"));
    diagnostics_columns["C(10) (spectral conc.)"] = py::make_tuple(qv::item(diag, "C_m"));
    diagnostics_columns["Recommended head"] = py::make_tuple(qv::item(diag, "recommended_head"));
    py::dict tables;
    tables["errors"] = sorted_table(head_columns, "Val error", true);
    tables["diagnostics"] = pd().attr("DataFrame")(diagnostics_columns);
    py::object options = viz("viz_head_diagnostics")(diag);
    return result(self, "gbdt_kernel_head_nomination", py::none(), diag, tables, options);
}

py::object diagnose_weakness(qv::Args& a) {
    py::object self = a.self();
    py::object diag = core_of(self).attr("diagnose_weakness")("top_features"_a = a["top_features"],
                                                              "n_bins"_a = a["n_bins"]);
    py::object names = self.attr("feature_names_");
    // assign gives a labelled copy; the record's own table keeps its columns.
    py::object table = qv::item(diag, "js_table");
    py::object index = qv::item(table, "feature_index");
    py::object labels;
    if (names.is_none()) {
        labels = index.attr("copy")();
    } else {
        py::list named;
        py::object to_int = qv::import("builtins").attr("int");
        // Turns feature positions into names. With fitted names x0, x1, x2 and positions 2, 0, the
        // labels become x2, x0. A plain list is assigned by position, so the table's own index
        // plays no part in the matching.
        for (py::handle position : index.attr("tolist")()) named.append(qv::item(names, to_int(position)));
        labels = named;
    }
    py::object js = table.attr("assign")("feature"_a = labels);
    // The labelled table must go into the record before the chart is built, because viz_weakness
    // receives the record and not the table. The value, the chart and the "js" table then show the
    // same names.
    diag[py::str("js_table")] = js;
    py::object options = viz("viz_weakness")(diag);
    py::dict inputs;
    inputs["n_bins"] = a["n_bins"];
    inputs["top_features"] = a["top_features"];
    py::dict tables;
    tables["clusters"] = qv::item(diag, "cluster_table");
    tables["js"] = js;
    return result(self, "gbdt_kernel_weakness", inputs, diag, tables, options);
}

// ---- in-context prediction ----

// Runs the neighbour head on the context rows in place of the core's
// training memory, which is put back whatever happens.
py::tuple predict_with_context(qv::Args& a) {
    py::object self = a.self(), head = a["head"];
    // The other heads are refused before anything on the core is touched. The two accepted ones
    // need only neighbour weights and a value per context row, which is what the context supplies.
    if (!qv::equals(head, "gnw_label") && !qv::equals(head, "gnw_leaf"))
        qv::raise(PyExc_ValueError, "ICL context only supports neighbor heads ('gnw_label' or 'gnw_leaf').");
    py::object X_query = np().attr("asarray")(a["X_query"], "dtype"_a = "float64");
    py::object context_X = np().attr("asarray")(a["context_X"], "dtype"_a = "float64");
    // Targets are converted to numbers as given, without the label encoding that fit applies. For
    // a classifier, the context labels should therefore already be in the 0/1 coding.
    py::object context_y = np().attr("ravel")(np().attr("asarray")(a["context_y"], "dtype"_a = "float64"));
    py::object core = core_of(self);
    // Holds references to the current arrays, so the training memory itself is not copied. This
    // must come before the first assignment to the core below.
    py::list saved;
    for (const char* name : kMemory) saved.append(core.attr(name));
    // Pairs saved values with names by position in kMemory, which is why saving and restoring loop
    // over the same array. It runs on the normal path before returning and on the error path
    // before rethrowing.
    auto restore = [&] {
        for (std::size_t i = 0; i < std::size(kMemory); ++i) py::setattr(core, kMemory[i], saved[i]);
    };
    try {
        // The context's leaf ids come through the exact head's width check first.
        py::object fhat = core.attr("_predict_exact_gbdt")(context_X);
        // The reshape below keeps leaves as a matrix with one row per context row, even if the ids
        // arrive as a flat array. Five context rows and 100 trees give a 5 by 100 matrix.
        py::object leaves = np().attr("asarray")(core.attr("_xgb").attr("apply")(context_X), "dtype"_a = "int64");
        core.attr("_X_train") = context_X;
        core.attr("_y_train") = context_y;
        core.attr("_leaf_idx_train") = leaves.attr("reshape")(py::len(context_X), -1);
        core.attr("_fhat_train") = fhat;
        // Reads the memory swapped in just above, so idx counts context rows, not training rows.
        // The call has to stay between the swap and restore().
        py::tuple found = core.attr("_normalized_weights")(X_query);
        py::object idx = found[0], w = found[1];
        // The heads share their weights and differ only in what is averaged: the caller's targets
        // for gnw_label, the ensemble's own outputs on the context rows for gnw_leaf. A query with
        // weights 0.75 and 0.25 on targets 1 and 0 gets 0.75 from gnw_label.
        py::object values = qv::equals(head, "gnw_label") ? context_y : fhat;
        py::object predictions = (w * qv::item(values, idx)).attr("sum")("axis"_a = 1);
        restore();
        return py::make_tuple(predictions, w, idx);
    } catch (...) {
        restore();
        throw;
    }
}

void define_mixin(qv::Module& m) {
    // Holds no state of its own: the methods rely on _core, feature_names_ and name, which the
    // estimators set. A class that uses this mixin has to provide those three.
    m.cls("_LeafKernelInterpretMixin", py::tuple(), docs::kMixin)
        .method("explain_local", "self, X, sample_index=0, feature_names=None", explain_local, docs::kExplainLocal)
        .method("get_evidence_diagnostics", "self, X", evidence_diagnostics, docs::kEvidence)
        .method("importance_global", "self, X, feature_names=None", importance_global, docs::kImportance)
        .method("get_neighbor_analysis", "self, X, sample_index=0", neighbor_analysis, docs::kNeighbors)
        .method("nominate_head", "self, X_val, y_val", nominate_head, docs::kNominate)
        .method("diagnose_weakness", "self, top_features=8, n_bins=10", diagnose_weakness, docs::kWeakness)
        .method("predict_with_context", "self, X_query, context_X, context_y, head='gnw_label'",
                predict_with_context, docs::kContext)
        .build(m);
}

// ---- the estimators ----

void init_estimator(qv::Args& a, const char* default_name) {
    py::object self = a.self();
    // Parameters are stored exactly as given, with no conversion or check, as scikit-learn expects
    // from a constructor. They are read again at fit, so a value changed in between takes effect
    // at the next fit.
    for (const char* name : kStoredParams) py::setattr(self, name, a[name]);
    // An empty name counts as missing, just like None, and gets the default.
    self.attr("name") = truthy(a["name"]) ? a["name"] : py::str(default_name);
    // No fitted attribute (a name ending in "_") here: check_is_fitted must
    // refuse the new estimator.
    self.attr("_core") = py::none();
}

// X_val checked as fit checked X (a float64 matrix of the fitted width);
// y_val flattened, and for a classifier encoded by the fitted label
// binarizer as y was, so the correction compares like with like.
py::tuple validation_inputs(py::handle self, py::handle X_val, py::handle y_val, bool classifier) {
    // Validation data is optional. Without a complete pair, nothing is checked here and both
    // values go on to the core as they came.
    if (X_val.is_none() || y_val.is_none())
        return py::make_tuple(py::reinterpret_borrow<py::object>(X_val), py::reinterpret_borrow<py::object>(y_val));
    py::object checked = qv::module_attr(self_module, "check_array")(X_val, "dtype"_a = "float64");
    // n_features_in_ and, for a classifier, label_binarizer_ must belong to the current fit, so
    // fit calls _validate_fit_inputs before this function.
    py::object width = self.attr("n_features_in_");
    py::object got = py::tuple(checked.attr("shape"))[1];
    if (!qv::equals(got, width))
        qv::raise(PyExc_ValueError, "X_val has " + std::string(py::str(got)) + " columns but X has " +
                                        std::string(py::str(width)) + "; pass validation rows with the same columns");
    py::object labels = np().attr("ravel")(np().attr("asarray")(y_val));
    // The count is taken after flattening, so a 50 by 1 column passes for 50 rows, while a 50 by 2
    // matrix becomes 100 values and is refused.
    if (py::len(labels) != py::len(checked))
        qv::raise(PyExc_ValueError, "y_val has " + std::to_string(py::len(labels)) + " values for " +
                                        std::to_string(py::len(checked)) + " rows of X_val; pass one target per row");
    // Multiplying by 1.0 turns the binarizer's integer codes into floats. A label column of two
    // classes comes out as 0.0 and 1.0.
    if (classifier)
        labels = np().attr("ravel")(self.attr("label_binarizer_").attr("transform")(labels)) * py::float_(1.0);
    return py::make_tuple(checked, labels);
}

// Shared by both estimators; classifier sets the core's classification flag and the encoding of
// y_val. Inputs are checked first, then a new core is built and fitted, and only a finished core
// is stored on the estimator.
py::object fit(qv::Args& a, bool classifier) {
    py::object self = a.self();
    // A refit drops the previous fit first: a failure leaves no old core behind.
    self.attr("_core") = py::none();
    self.attr("feature_names_") = py::none();
    py::tuple checked = self.attr("_validate_fit_inputs")(a["X"], a["y"], a["sample_weight"]);
    py::object X = checked[0], y = checked[1];
    py::tuple validation = validation_inputs(self, a["X_val"], a["y_val"], classifier);
    py::list names;
    if (!a["feature_names"].is_none()) {
        names = py::list(a["feature_names"]);
    } else {
        // Default names follow the column position: three columns become x0, x1, x2.
        const std::size_t d = py::tuple(X.attr("shape"))[1].cast<std::size_t>();
        for (std::size_t j = 0; j < d; ++j) names.append(py::str("x" + std::to_string(j)));
    }
    py::dict kw;
    kw["base_model"] = self.attr("base_model");
    kw["classification"] = py::bool_(classifier);
    // Read from the estimator's attributes at each fit, so changes made through set_params reach
    // the new core.
    for (const char* name : kCoreParams) kw[name] = self.attr(name);
    py::object core = qv::call_kw(qv::module_attr(self_module, "LeafKernelCore"), kw);
    core.attr("fit")(X, y, "X_val"_a = validation[0], "y_val"_a = validation[1], "verbose"_a = a["verbose"]);
    // Both assignments wait until the core's fit has returned. If it raises, _core is still None
    // and is_fitted stays false; moving the _core line above the call would let a half-fitted core
    // pass as finished.
    self.attr("feature_names_") = names;
    self.attr("_core") = core;
    return self;
}

// A clone keeps the fitted ensemble itself: cloning it as a parameter would
// give an untrained one.
py::object sklearn_clone(py::handle self) { return contract::clone_keeping(self, "base_model"); }

// Fitted means a core that finished its fit: a refit that failed leaves
// none, whatever the validation of its inputs recorded.
bool is_fitted(py::handle self) { return !py::getattr(self, "_core", py::none()).is_none(); }

// Every prediction is checked first (fitted, the fitted width).
py::object core_predict(py::handle self, py::handle X, py::handle head) {
    contract::require_prediction_input(self, X);
    return core_of(self).attr("predict")(X, "head"_a = head);
}

// The shared steps of both estimators: the fitted test, the clone and the
// default name of an unnamed model.
qv::ClassBuilder& define_shared(qv::ClassBuilder& cls, const char* default_name) {
    return cls
        .method("__sklearn_clone__", "self", [](qv::Args& a) { return sklearn_clone(a.self()); },
                "A new unfitted estimator of the same parameters, holding the same fitted ensemble.")
        .method("__sklearn_is_fitted__", "self", [](qv::Args& a) { return is_fitted(a.self()); },
                "Whether a fit finished (scikit-learn's check_is_fitted asks this).")
        .attr("_default_name", py::str(default_name));
}

py::object probabilities(py::handle self, py::handle X, py::handle head) {
    py::object raw = core_predict(self, X, head);
    // gnw_label yields a weighted share of 0/1 labels, already on the probability scale, so it is
    // only clipped to the range 0 to 1. Other heads yield margins and go through the sigmoid: a
    // margin of 0 gives 0.5, and 2.0 gives about 0.88.
    py::object p = qv::equals(head, "gnw_label") ? np().attr("clip")(raw, 0.0, 1.0)
                                                 : qv::module_attr(self_module, "_sigmoid")(raw);
    // The columns follow the order of classes_, with the second class on the right. A share of 0.7
    // becomes the row 0.3, 0.7.
    return np().attr("column_stack")(py::make_tuple(py::float_(1.0) - p, p));
}

void define_regressor(qv::Module& m) {
    // The order of the bases sets the method lookup: the interpretation mixin comes first, then
    // scikit-learn's mixin, then the model base. A method defined in two of them is taken from the
    // earlier one.
    auto cls = m.cls("QvGBDTKernelRegressor",
                     py::make_tuple(qv::module_attr(self_module, "_LeafKernelInterpretMixin"),
                                    qv::module_attr(self_module, "RegressorMixin"),
                                    qv::module_attr(self_module, "ModelBaseRegressor")),
                     docs::kRegressor);
    define_shared(cls, "GBDTKernel")
        .method("__init__", kParams, [](qv::Args& a) { init_estimator(a, "GBDTKernel"); })
        .method("fit",
                "self, X, y, sample_weight=None, X_val=None, y_val=None, feature_names=None, verbose=False",
                [](qv::Args& a) { return fit(a, false); }, docs::kFit)
        .method("predict", "self, X, head='exact_gbdt'",
                [](qv::Args& a) { return core_predict(a.self(), a["X"], a["head"]); },
                "The core's prediction of X with the head (target values).")
        .method("_predict", "self, X",
                [](qv::Args& a) { return core_predict(a.self(), a["X"], py::str("exact_gbdt")); },
                "The exact ensemble's prediction: the model base's hook.")
        .build(m);
}

// The classifier's predictions apply no calibrator: `calibration` is taken,
// as every classifier of the package takes it, and changes nothing.
void define_classifier(qv::Module& m) {
    auto cls = m.cls("QvGBDTKernelClassifier",
                     py::make_tuple(qv::module_attr(self_module, "_LeafKernelInterpretMixin"),
                                    qv::module_attr(self_module, "ClassifierMixin"),
                                    qv::module_attr(self_module, "ModelBaseClassifier")),
                     docs::kClassifier);
    define_shared(cls, "GBDTKernel-Cls")
        .method("__init__", kParams, [](qv::Args& a) { init_estimator(a, "GBDTKernel-Cls"); })
        .method("__sklearn_tags__", "self", [](qv::Args& a) { return labels::binary_tags(a); },
                labels::kBinaryTagsDoc)
        .method("fit",
                "self, X, y, sample_weight=None, X_val=None, y_val=None, feature_names=None, verbose=False",
                [](qv::Args& a) { return fit(a, true); }, docs::kFit)
        .method("calibrate_proba", "self, X, y, sample_weight=None, method='sigmoid'",
                [](qv::Args& a) {
                    // The base's method runs first and its result is handed back unchanged. If it
                    // raises, the warning is not given.
                    py::object out = a.super().attr("calibrate_proba")(
                        a["X"], a["y"], "sample_weight"_a = a["sample_weight"], "method"_a = a["method"]);
                    contract::warn_calibration_unused(a.self());
                    return out;
                },
                "The model base's calibrate_proba, with a UserWarning: this model's predictions do not\n"
                "apply the calibrator it fits.")
        .method("decision_function", "self, X, head='exact_gbdt', calibration: bool = True",
                [](qv::Args& a) { return core_predict(a.self(), a["X"], a["head"]); },
                "The core's output of X with the head: margins, label shares for \"gnw_label\".")
        .method("predict_proba", "self, X, head='exact_gbdt', calibration: bool = True",
                [](qv::Args& a) { return probabilities(a.self(), a["X"], a["head"]); }, docs::kProba)
        .method("predict", "self, X, head='exact_gbdt', calibration: bool = True",
                [](qv::Args& a) {
                    py::object self = a.self();
                    py::object proba = probabilities(self, a["X"], a["head"]);
                    py::object second = qv::item(proba, py::make_tuple(py::slice(py::none(), py::none(), py::none()),
                                                                       py::int_(1)));
                    // The comparison is strict, so a probability of exactly 0.5 goes to the first
                    // class. With classes_ of "no" and "yes", 0.5 gives "no" and 0.51 gives "yes":
                    // the true/false values become positions 0 and 1 into classes_.
                    py::object positions = qv::rich_compare(second, py::float_(0.5), Py_GT).attr("astype")("int64");
                    return qv::item(np().attr("asarray")(self.attr("classes_")), positions);
                },
                "The entry of classes_ per row: the second class where its probability is above 0.5.")
        .method("_predict_proba", "self, X",
                [](qv::Args& a) { return probabilities(a.self(), a["X"], py::str("exact_gbdt")); },
                "The exact head's probabilities: the model base's hook.")
        .build(m);
}

}  // namespace

// The binds come before the class definitions because those look up their base classes in this
// module while they are being built.
QV_MODULE(self_module.name) {
    m.doc(docs::kModuleDoc);
    m.set("np", qv::import_owned("numpy"));
    m.set("pd", qv::import_owned("pandas"));
    // Binds SciPy's expit under the name _sigmoid, which is the name probabilities looks up.
    m.bind_from("scipy.special", "expit", "_sigmoid");
    m.bind_from("sklearn.base", "RegressorMixin");
    m.bind_from("sklearn.base", "ClassifierMixin");
    m.bind_from("sklearn.base", "clone");
    m.bind_from("sklearn.utils", "check_array");
    m.bind_from("quorvel.models.base", "ModelBaseRegressor");
    m.bind_from("quorvel.models.base", "ModelBaseClassifier");
    m.bind_from("quorvel.utils.results", "ValidationResult");
    m.bind_from("quorvel.models.kernel_xgb.core", "LeafKernelCore");
    m.bind_from("quorvel.models.kernel_xgb.core", "_VALID_HEADS");
    // Must run before the two estimators, since both fetch _LeafKernelInterpretMixin from the
    // module as their first base.
    define_mixin(m);
    define_regressor(m);
    define_classifier(m);
}

}  // namespace quorvel::models::kernel_xgb::api
