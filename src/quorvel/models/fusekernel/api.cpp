// quorvel.models.fusekernel.api: QvFuseKernelRegressor and
// QvFuseKernelClassifier over a FuseKernelModel trained anew at every fit,
// _FuseKernelInterpretMixin (the configuration, the inherent
// functional-ANOVA contract, the channel-contribution and weak-cluster
// results) and _FusedEffectAdapter.
#include "prelude.hpp"

#include "quorvel/models/contract.hpp"
#include "quorvel/models/labels.hpp"
#include "quorvel/models/fusekernel/api_docs.hpp"
#include "runtime/imports.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace quorvel::models::fusekernel::api {

// Wraps a fused-kernel model in two scikit-learn style estimators and derives feature effects,
// channel shares and weak-cluster reports from it. A constructor just stores its settings; fit
// turns them into a configuration, trains a new model and keeps it in estimator_, which the
// prediction and diagnostic paths then read. Interpretation presents that model through an
// adapter, tabulates curves and pair surfaces on reference rows and leaves them on the wrapper, so
// interpret must run before the effect predictions, and again after each fit. The heavy model
// classes are looked up in this module by name and imported at their first use.
constexpr qv::ThisModule self_module{"quorvel.models.fusekernel.api"};

namespace {

using qv::truthy;

using qv::np;
using qv::pd;
py::handle builtins() { return qv::import("builtins"); }
// asarray hands back the same object when x is already a float64 array, so the result may share
// memory with the caller's data and must not be written to in place.
py::object as_f64(py::handle x) { return np().attr("asarray")(x, "dtype"_a = "float64"); }
// Python's three-argument getattr: just an AttributeError gives the fallback, while an error of
// another kind raised inside a property still reaches the caller.
py::object getattr_or(py::handle obj, const char* name, py::handle fallback) {
    return builtins().attr("getattr")(obj, name, fallback);
}
// Goes through operator.index, so Python and numpy integers pass and a float raises TypeError
// instead of being cut: 6 is accepted, 6.0 is refused.
long long whole(py::handle v) { return qv::import("operator").attr("index")(v).cast<long long>(); }
py::object every() { return builtins().attr("slice")(py::none()); }
// X[:, j] in numpy terms. For an array this is a view, and the usual index rules hold: a negative
// j counts from the end, one past the width raises IndexError.
py::object column(py::handle X, long long j) { return qv::item(X, py::make_tuple(every(), j)); }

constexpr const char* kNoSpectral =
    "inherent FANOVA interpretation needs a spectral channel; construct the model with use_spectral=True.";
constexpr const char* kUnfitted = "fit the model before calling this method.";

// The constructor parameters in order; the classifier has no residual_nw.
constexpr const char* kRegressorParams =
    "self, name=None, use_xgb=True, use_rbf=False, use_spectral=True, tree_depths=None, spectral_params=None, "
    "fit_method='grid', solver='nystrom', backend='xgboost', gbdt_params=None, residual_nw=False, "
    "max_interaction_features=6, max_interactions=10, interpret_n_grid=30, interpret_ref_size=1000, random_state=0";
constexpr const char* kClassifierParams =
    "self, name=None, use_xgb=True, use_rbf=False, use_spectral=True, tree_depths=None, spectral_params=None, "
    "fit_method='grid', solver='nystrom', backend='xgboost', gbdt_params=None, max_interaction_features=6, "
    "max_interactions=10, interpret_n_grid=30, interpret_ref_size=1000, random_state=0";
// The settings init_estimator copies from the arguments to attributes of the same name.
// scikit-learn's get_params and clone read a constructor's parameters back by name, so a new
// parameter must be added both to the signature strings above and to this list. The parameter name
// is stored apart because it has a default per class, and residual_nw is listed although the
// classifier does not take it.
constexpr const char* kStored[] = {"use_xgb",        "use_rbf",          "use_spectral",     "tree_depths",
                                   "spectral_params", "fit_method",      "solver",           "backend",
                                   "gbdt_params",     "residual_nw",     "max_interaction_features",
                                   "max_interactions", "interpret_n_grid", "interpret_ref_size", "random_state"};
// What interpret leaves on the wrapper, dropped by every fit.
constexpr const char* kInterpretation[] = {"_interp_si_", "_eff_main_", "_eff_inter_", "quorvel_effects_",
                                           "quorvel_intercept_"};

// The fused model's names, imported on their first lookup through the
// module's __getattr__ and kept in its namespace: the fused-kernel library
// loads torch, and the model catalogue imports this module with the package.
struct LazyName {
    // The attribute as this module offers it, which is what lookup compares with the requested
    // name.
    const char* name;
    const char* module;
    // The attribute as the source module calls it. It differs from name in the last table row,
    // where channel_contributions is offered under an underscored name and so stays distinct from
    // the mixin method.
    const char* source;
};
constexpr LazyName kLazyNames[] = {
    {"FuseKernelModel", "quorvel.models.fusekernel._impl", "FuseKernelModel"},
    {"FuseConfig", "quorvel.models.fusekernel._impl", "FuseConfig"},
    {"SpectralInterpreter", "quorvel.models.fusekernel._impl", "SpectralInterpreter"},
    {"_fuse_channel_contributions", "quorvel.models.fusekernel._impl.interpret", "channel_contributions"},
};

// Python calls a module's __getattr__ after the normal namespace lookup has failed, so a name
// stored here once is found directly from then on and this function is not entered for it again.
py::object lookup(qv::Args& a) {
    py::object name = a["name"];
    for (const LazyName& lazy : kLazyNames) {
        if (!qv::equals(name, lazy.name)) continue;
        py::object value = qv::import_from(lazy.module, lazy.source);
        // setdefault semantics: if the import itself, or another thread, has already stored the
        // name, that earlier object is kept and returned, so callers share one object. The
        // returned reference is borrowed, hence the reinterpret_borrow below, and null means a
        // Python error is pending.
        PyObject* kept = PyDict_SetDefault(self_module().attr("__dict__").ptr(), name.ptr(), value.ptr());
        if (!kept) throw py::error_already_set();
        return py::reinterpret_borrow<py::object>(kept);
    }
    // The type matters: hasattr and getattr with a default rely on AttributeError to recognise a
    // missing name.
    qv::raise(PyExc_AttributeError, "module '" + std::string(self_module.name) + "' has no attribute " +
                                        py::repr(name).cast<std::string>());
}

// ---------------------------------------------------------------- adapter

void adapter_init(qv::Args& a) {
    // Takes the learned mixture smix_ from the first channel named "spectral", while predictions
    // still come from the whole fused model. The interpreter thus sees the spectral front end
    // together with the response of all fused channels.
    py::object self = a.self();
    py::object fk = a["fk_model"];
    self.attr("_fk") = fk;
    py::object smix = py::none();
    // A model without channels_, or with channels that carry no name, yields no match here and
    // ends in the ValueError below rather than in an AttributeError.
    for (py::handle channel : getattr_or(fk, "channels_", py::tuple())) {
        if (!qv::equals(getattr_or(channel, "name", py::none()), "spectral")) continue;
        smix = channel.attr("sk").attr("m").attr("smix_");
        break;
    }
    if (smix.is_none()) qv::raise(PyExc_ValueError, kNoSpectral);
    self.attr("smix_") = smix;
    self.attr("is_clf_") = fk.attr("is_clf_");
    self.attr("feature_names_in_") = py::none();
    self.attr("scaler_") = py::none();
}

// ---------------------------------------------------------------- configuration

py::object build_config(qv::Args& a) {
    // Called by fit and not by the constructor, so a bad setting is reported when training starts.
    // It reads the attributes at that moment, which means values changed after construction count.
    py::object self = a.self();
    py::object solver = self.attr("solver");
    py::object solvers = self.attr("_SOLVERS");
    // None means that no solver is imposed. The check covers the wrapper's own solver setting; a
    // "solver" entry inside spectral_params is passed on as given.
    if (!solver.is_none() && !qv::contains(solvers, solver))
        qv::raise(PyExc_ValueError, "solver must be one of " + py::repr(solvers).cast<std::string>() + ", got " +
                                        py::repr(solver).cast<std::string>());
    py::object given = self.attr("spectral_params");
    // A copy, because the solver may be added below. Writing into the caller's dictionary would
    // change a constructor parameter, and a later clone or refit would carry the added key.
    py::dict spectral = truthy(given) ? py::dict(builtins().attr("dict")(given)) : py::dict();
    // The more specific setting wins: solver='nystrom' with spectral_params={'solver': 'lanczos'}
    // configures lanczos, while with spectral_params=None it gives {'solver': 'nystrom'}.
    if (!solver.is_none() && !spectral.contains("solver")) spectral["solver"] = solver;
    py::dict kw;
    kw["task"] = a["task"];
    for (const char* name : {"backend", "gbdt_params", "use_xgb", "use_rbf", "use_spectral", "tree_depths"})
        kw[name] = self.attr(name);
    // An empty dictionary becomes None, so spectral_params={} and spectral_params=None lead to the
    // same configuration when solver is None too.
    kw["spectral_params"] = spectral.empty() ? py::object(py::none()) : py::object(spectral);
    kw["fit_method"] = self.attr("fit_method");
    kw["residual_nw"] = self.attr("residual_nw");
    kw["seed"] = self.attr("random_state");
    return qv::call_kw(qv::module_attr(self_module, "FuseConfig"), kw);
}

// ---------------------------------------------------------------- interpretation

void require_fitted(py::handle self);

// Rows of the train split, at most `size` of them by a private seeded draw,
// kept in their order.
py::object reference_rows(py::handle X, py::handle size, py::handle seed) {
    const long long n = py::len(X), cap = whole(size);
    // A small split is returned as it is, without a copy or a draw, so the seed matters only for
    // more than `size` rows.
    if (n <= cap) return py::reinterpret_borrow<py::object>(X);
    py::object rng = np().attr("random").attr("RandomState")(seed);
    // Drawn without replacement, so no row counts twice. choice returns the positions in random
    // order, and sorting them restores the order of the split.
    return qv::item(X, np().attr("sort")(rng.attr("choice")(n, cap, "replace"_a = false)));
}

// Feature indices by descending ARD importance (the reverse of a stable
// ascending sort), cut to the pool size.
std::vector<long long> ranked_pool(py::handle interp, py::handle pool_size) {
    py::object imp = interp.attr("feature_importance")("normalize"_a = false);
    // Example: importances [0.2, 0.5, 0.2] sort to [0, 2, 1] and reverse to [1, 2, 0]. Equal
    // importances therefore put the higher index first, and the stable sort makes that order
    // repeatable.
    py::object order = np().attr("argsort")(imp, "kind"_a = "stable");
    std::vector<long long> ranked;
    for (py::handle j : order.attr("tolist")()) ranked.push_back(j.cast<long long>());
    std::reverse(ranked.begin(), ranked.end());
    // A negative pool size counts as 0, which gives an empty pool and hence no pairs.
    const long long cap = std::max(0LL, whole(pool_size));
    if (static_cast<long long>(ranked.size()) > cap) ranked.resize(cap);
    return ranked;
}

// Walks the pool in rank order, so pairs with the strongest feature come first. With a pool of 6
// and a limit of 10, 15 pairs are possible: five with the first feature, four more with the second
// and one of the third with the fourth are kept, and the rest are dropped.
std::vector<std::pair<long long, long long>> selected_pairs(const std::vector<long long>& pool, py::handle limit) {
    std::vector<std::pair<long long, long long>> pairs;
    // Clamped before the cast, since a negative limit turned into size_t would become a huge
    // number and admit every pair.
    const std::size_t cap = static_cast<std::size_t>(std::max(0LL, whole(limit)));
    for (std::size_t a = 0; a < pool.size(); ++a)
        for (std::size_t b = a + 1; b < pool.size(); ++b)
            if (pairs.size() < cap) pairs.emplace_back(pool[a], pool[b]);
    return pairs;
}

// One centred curve per feature into `_eff_main_` (set first, so a failure
// leaves the curves computed so far).
void main_effect_tables(py::handle self, py::handle interp, py::handle X_ref, long long d) {
    py::dict eff_main;
    self.attr("_eff_main_") = eff_main;
    py::object n_grid = self.attr("interpret_n_grid");
    for (long long j = 0; j < d; ++j) eff_main[py::int_(j)] = interp.attr("main_effect")(j, X_ref, "n_grid"_a = n_grid);
}

// The surfaces of the selected pairs into `_eff_inter_`; returns the
// "interaction" entries of the effects dictionary. Pair effects are keyed
// by their features in index order, whatever order the ranking gave them.
py::dict pair_tables(py::handle self, py::handle interp, py::handle X_ref, const py::list& names) {
    const auto pairs = selected_pairs(ranked_pool(interp, self.attr("max_interaction_features")),
                                      self.attr("max_interactions"));
    // Half the curve resolution per axis, because a surface needs the square of its grid size in
    // points, but at least 8: interpret_n_grid=30 gives 15, and 10 gives 8 rather than 5.
    const long long ngi = std::max(8LL, whole(self.attr("interpret_n_grid")) / 2);
    py::dict eff_inter, interaction;
    self.attr("_eff_inter_") = eff_inter;
    for (std::size_t idx = 0; idx < pairs.size(); ++idx) {
        // The ranking may yield (4, 1); it is stored as (1, 4). Pool indices are distinct, so j <
        // k holds for each stored pair.
        const long long j = std::min(pairs[idx].first, pairs[idx].second);
        const long long k = std::max(pairs[idx].first, pairs[idx].second);
        py::tuple surface = interp.attr("interaction_effect")(j, k, X_ref, "n_grid"_a = ngi);
        // predict_interaction unpacks this tuple by position: two feature indices, then the three
        // parts of the surface in the order _bilinear takes them. Change both places together.
        eff_inter[py::int_(idx)] = py::make_tuple(j, k, surface[0], surface[1], surface[2]);
        py::dict item;
        item["fidx"] = py::make_tuple(j, k);
        // The position doubles as the key in _eff_inter_ and as the column in
        // predict_interaction's matrix; predict_effect relies on this number to pick the right
        // column.
        item["interaction_idx"] = py::int_(idx);
        const std::string key = py::str(names[j]).cast<std::string>() + " & " + py::str(names[k]).cast<std::string>();
        // Keyed by the joined feature names, for example "age & income", so feature names must be
        // distinct for each pair to keep an entry of its own.
        interaction[py::str(key)] = item;
    }
    return interaction;
}

// Builds a nested index and no numbers: {"main_effect": {name: {"fidx": (j,)}}, "interaction": {"a
// & b": {"fidx": (j, k), "interaction_idx": i}}}. The fidx tuples are what predict_effect accepts,
// and the values themselves stay in the curve and surface tables.
py::dict effects_dictionary(const py::list& names, const py::dict& interaction) {
    py::dict main_items;
    for (std::size_t j = 0; j < names.size(); ++j) {
        py::dict item;
        item["fidx"] = py::make_tuple(j);
        main_items[names[j]] = item;
    }
    py::dict effects;
    effects["main_effect"] = main_items;
    effects["interaction"] = interaction;
    return effects;
}

// Fills the wrapper step by step: interpreter, curves, surfaces, effects index, intercept. The
// result object is built last because it is handed self, which by then holds the complete set. A
// failure on the way leaves the parts finished so far on the wrapper.
py::object interpret(qv::Args& a) {
    py::object self = a.self();
    py::object dataset = a["dataset"];
    py::list names;
    for (py::handle n : dataset.attr("feature_names")) names.append(n);
    py::object X_train = qv::item(dataset.attr("get_X_y_data")("dataset"_a = "train"), py::int_(0));
    // One set of reference rows serves the curves, the surfaces and the intercept, so they all
    // describe the same sample. With an integer random_state, repeated calls on the same data draw
    // the same rows.
    py::object X_ref = reference_rows(as_f64(X_train), self.attr("interpret_ref_size"), self.attr("random_state"));
    // An unfitted wrapper says so, rather than that its (absent) model lacks a spectral channel.
    require_fitted(self);
    py::object adapter = qv::module_attr(self_module, "_FusedEffectAdapter")(self.attr("estimator_"));
    py::object interp = qv::module_attr(self_module, "SpectralInterpreter")(adapter, "feature_names"_a = names);
    self.attr("_interp_si_") = interp;
    main_effect_tables(self, interp, X_ref, static_cast<long long>(names.size()));
    py::dict interaction = pair_tables(self, interp, X_ref, names);
    self.attr("quorvel_effects_") = effects_dictionary(names, interaction);
    // The mean response over the reference rows, kept as a plain float: the constant that goes
    // with effects measured on those same rows.
    self.attr("quorvel_intercept_") = qv::as_float(np().attr("mean")(interp.attr("_response_batched")(X_ref, 4096)));
    // The interpretation layer is reached when an interpretation runs.
    return qv::import_from("quorvel.testsuite.interpret.fanova.base", "InterpretFANOVA")("model"_a = self,
                                                                                         "dataset"_a = dataset);
}

// Reads the curves stored by interpret and does not call the model. A row's value is interpolated
// linearly between grid points, and outside the grid np.interp holds the end value: with grid [0,
// 1] and values [-1, 1], x = 0.25 gives -0.5 and x = 3 gives 1.
py::object predict_main_effect(qv::Args& a) {
    py::object self = a.self();
    py::object X = as_f64(a["X"]);
    py::dict curves = self.attr("_eff_main_");
    // One column per stored curve. Curves are stored for features 0, 1, 2 and so on, so the keys
    // also fit as column numbers when the table stopped early.
    py::object out = np().attr("zeros")(py::make_tuple(py::len(X), py::len(curves)));
    for (auto [j, curve] : curves) {
        py::tuple gv = py::reinterpret_borrow<py::object>(curve);
        out.attr("__setitem__")(py::make_tuple(every(), j),
                                np().attr("interp")(column(X, j.cast<long long>()), gv[0], gv[1]));
    }
    return out;
}

// The pair counterpart of predict_main_effect: each stored surface is read at the two feature
// columns of X by the interpreter's own bilinear routine. With no stored pairs the result has n
// rows and 0 columns.
py::object predict_interaction(qv::Args& a) {
    py::object self = a.self();
    py::object X = as_f64(a["X"]);
    py::dict surfaces = self.attr("_eff_inter_");
    py::object bilinear = qv::module_attr(self_module, "SpectralInterpreter").attr("_bilinear");
    py::object out = np().attr("zeros")(py::make_tuple(py::len(X), py::len(surfaces)));
    for (auto [idx, entry] : surfaces) {
        py::tuple e = py::reinterpret_borrow<py::object>(entry);
        py::object values = bilinear(e[2], e[3], e[4], column(X, e[0].cast<long long>()), column(X, e[1].cast<long long>()));
        out.attr("__setitem__")(py::make_tuple(every(), idx), values);
    }
    return out;
}

// fidx as a list of indices: an integer becomes the one-element list.
std::vector<long long> indices_of(py::handle fidx) {
    std::vector<long long> out;
    // numpy integers are not subclasses of Python's int and need the second test; without it
    // np.int64(3) would fall through to the loop, which cannot iterate over it.
    if (py::isinstance<py::int_>(fidx) || py::isinstance(fidx, np().attr("integer"))) {
        out.push_back(whole(fidx));
        return out;
    }
    for (py::handle i : fidx) out.push_back(builtins().attr("int")(i).cast<long long>());
    return out;
}

// One index selects a main-effect column, two select a stored surface in either order. Both
// branches evaluate the full effect matrix and then take one column, so asking for many effects
// one by one repeats that work.
py::object predict_effect(qv::Args& a) {
    py::object self = a.self();
    const std::vector<long long> idx = indices_of(a["fidx"]);
    if (idx.size() == 1) return column(self.attr("predict_main_effect")(a["X"]), idx[0]);
    if (idx.size() == 2) {
        py::object pairs = self.attr("quorvel_effects_").attr("get")("interaction", py::dict());
        for (py::handle item : pairs.attr("values")()) {
            std::vector<long long> stored;
            for (py::handle i : qv::item(item, "fidx")) stored.push_back(builtins().attr("int")(i).cast<long long>());
            // A stored pair asked for in the other order is the same effect.
            const bool same = stored == idx || (stored.size() == 2 && stored[0] == idx[1] && stored[1] == idx[0]);
            // Example: with (1, 4) stored as interaction 0, fidx (4, 1) gives stored[0] == idx[1]
            // and stored[1] == idx[0], so column 0 is returned.
            if (same)
                return column(self.attr("predict_interaction")(a["X"]), whole(qv::item(item, "interaction_idx")));
        }
    }
    // A pair that was not selected, a feature paired with itself or a longer index list has no
    // stored table and reads as zero for every row. A zero here therefore does not show that the
    // model has no such interaction.
    return np().attr("zeros")(py::len(as_f64(a["X"])), "dtype"_a = "float64");
}

// ---------------------------------------------------------------- results

py::object result(py::handle self, const char* key, py::handle inputs, py::handle value, py::handle table,
                  py::handle options) {
    // The common envelope of the two reports below: `table` holds the figures as a data frame,
    // `value` the raw pieces and `options` the rendered chart.
    return qv::module_attr(self_module, "ValidationResult")("key"_a = key, "model"_a = self.attr("name"),
                                                            "inputs"_a = inputs, "value"_a = value, "table"_a = table,
                                                            "options"_a = options);
}

// Splits the fused prediction into one array per channel plus an intercept, then ranks the
// channels by mean absolute size.
py::object channel_contributions(qv::Args& a) {
    py::object self = a.self();
    py::handle vistrel = qv::import("vistrel");
    py::tuple split = qv::module_attr(self_module, "_fuse_channel_contributions")(
        getattr_or(self, "estimator_", py::none()), as_f64(a["X"]));
    py::dict contribs = split[0];
    py::list names, mean_abs;
    for (auto [name, values] : contribs) {
        names.append(name);
        // Absolute values are taken before the mean, so that opposite signs do not cancel:
        // contributions [-2, 2] score 2, not 0.
        mean_abs.append(qv::as_float(np().attr("mean")(np().attr("abs")(values))));
    }
    py::dict columns;
    columns["Channel"] = names;
    columns["MeanAbsContribution"] = mean_abs;
    // Largest channel first, ties in the order the split gave them, with the index renumbered so
    // that row 0 is the largest. The chart uses the unsorted lists, so its bars keep the order of
    // the split.
    py::object table = pd().attr("DataFrame")(columns)
                           .attr("sort_values")("MeanAbsContribution", "ascending"_a = false, "kind"_a = "stable")
                           .attr("reset_index")("drop"_a = true);
    py::object figure = vistrel.attr("barplot")("x"_a = names, "y"_a = mean_abs, "orient"_a = "horizontal");
    figure.attr("set_title")("fuseKernel channel contributions");
    figure.attr("set_xaxis")("axis_name"_a = "Mean |contribution|");
    figure.attr("set_tooltip")("precision"_a = 4);
    py::dict value;
    value["contributions"] = contribs;
    value["intercept"] = split[1];
    return result(self, "fusekernel_channel_contributions", py::none(), value, table, figure.attr("render")());
}

// An absent estimator_ and one set to None both count as unfitted, the same test is_fitted makes.
// interpret and diagnose_weak_clusters call this; predictions go through query_rows instead.
void require_fitted(py::handle self) {
    if (getattr_or(self, "estimator_", py::none()).is_none()) qv::raise(PyExc_RuntimeError, kUnfitted);
}

// One data split ready for the diagnosis: X as a float64 matrix, y flattened to one dimension with
// its own dtype, so class labels that are strings survive.
struct Split {
    py::object X, y;
};

Split split_of(py::handle dataset, const char* name) {
    py::object xyw = dataset.attr("get_X_y_data")("dataset"_a = name);
    return {as_f64(qv::item(xyw, py::int_(0))),
            np().attr("ravel")(np().attr("asarray")(qv::item(xyw, py::int_(1))))};
}

// The chart's score per cluster: a float, NaN where the metric is not finite.
py::list chart_scores(py::handle values) {
    py::list out;
    for (py::handle v : values) {
        const double x = qv::as_float(v).cast<double>();
        out.append(py::float_(std::isfinite(x) ? x : std::nan("")));
    }
    return out;
}

// Lets the fused model cluster and score the train and test splits, then profiles the single worst
// cluster by comparing its feature means on the train rows with those of all train rows.
py::object diagnose_weak_clusters(qv::Args& a) {
    py::object self = a.self();
    py::handle vistrel = qv::import("vistrel");
    py::object primary = qv::import_from("quorvel.models.fusekernel._impl.diagnostics", "_primary");
    require_fitted(self);
    py::object dataset = a["dataset"];
    const Split train = split_of(dataset, "train");
    const Split test = split_of(dataset, "test");
    py::object n_clusters = a["n_clusters"];
    // Extra keywords go to the model's diagnose unchanged. n_clusters is a named parameter of this
    // method, so it cannot turn up in kw a second time.
    py::dict kw = a["kw"];
    py::object res = self.attr("estimator_").attr("diagnose")(train.X, train.y, test.X, test.y,
                                                              "n_clusters"_a = n_clusters, **kw);
    py::object prim = qv::item(primary(res.attr("task")), py::int_(0));
    py::object table = res.attr("table");
    // Drops the summary row labelled "ALL", so that the chart shows real clusters only; the table
    // in the result keeps that row.
    py::object per = qv::item(table, qv::rich_compare(qv::item(table, "cluster"), py::str("ALL"), Py_NE));
    // The chart prefers the test score and falls back to the train score when the table has no
    // such test column.
    std::string metric_col = "test_" + prim.cast<std::string>();
    if (!qv::contains(per.attr("columns"), metric_col.c_str())) metric_col = "train_" + prim.cast<std::string>();
    py::list clusters;
    for (py::handle c : qv::item(per, "cluster")) clusters.append(py::str(c));
    py::list scores = chart_scores(qv::item(per, metric_col.c_str()));

    const long long p = whole(qv::item(train.X.attr("shape"), py::int_(1)));
    // Without names from the dataset the columns are called 0 to p - 1.
    py::object feature_names = builtins().attr("list")(builtins().attr("range")(p));
    if (py::hasattr(dataset, "feature_names")) feature_names = builtins().attr("list")(dataset.attr("feature_names"));
    py::object prof = pd().attr("DataFrame")(train.X, "columns"_a = feature_names);
    // The train labels join the frame as a column named "cluster", so that name must be free among
    // the features.
    prof.attr("__setitem__")("cluster", res.attr("labels_train"));
    py::object means = prof.attr("groupby")("cluster").attr("mean")();
    // iloc takes the first row by position, whatever index label it kept from the full table. The
    // id is converted to int because it is used below to look up a row of the means.
    py::object weak = builtins().attr("int")(
        qv::item(qv::item(res.attr("worst_clusters")("k"_a = 1), "cluster").attr("iloc"), py::int_(0)));
    // The mean over all train rows, those of the weak cluster included. The label column is
    // dropped first; otherwise the subtraction below, which aligns on column names, would gain a
    // meaningless "cluster" entry.
    py::object overall = prof.attr("drop")("columns"_a = "cluster").attr("mean")();
    // A feature averaging 5 in the weak cluster and 2 overall gets 3. The sort is ascending, so
    // features far below the overall mean stand at the top and those far above it at the bottom.
    py::object signature = (py::object(means.attr("loc")[weak]) - overall).attr("sort_values")().attr("to_frame")(
        "weak_minus_overall");

    py::object figure = vistrel.attr("barplot")("x"_a = clusters, "y"_a = scores, "orient"_a = "vertical");
    figure.attr("set_title")("FuseKernel per-cluster " + metric_col);
    figure.attr("set_xaxis")("axis_name"_a = "cluster");
    figure.attr("set_yaxis")("axis_name"_a = prim);
    figure.attr("set_tooltip")("precision"_a = 4);

    py::dict inputs;
    inputs["n_clusters"] = n_clusters;
    inputs["metric"] = prim;
    py::dict value;
    for (const char* field : {"labels_train", "labels_test", "embedding_train", "embedding_test"})
        value[field] = res.attr(field);
    // Asks for no more clusters than were requested: n_clusters=2 gives k=2, and from 3 upwards k
    // stays 3.
    value["worst_clusters"] = res.attr("worst_clusters")("k"_a = builtins().attr("min")(3, n_clusters));
    value["weak_cluster_id"] = weak;
    value["cluster_feature_means"] = means;
    value["weak_cluster_signature"] = signature;
    return result(self, "fusekernel_diagnose_weak_clusters", inputs, value, table, figure.attr("render")());
}

void define_mixin(qv::Module& m) {
    m.cls("_FuseKernelInterpretMixin", py::tuple(), docs::kMixin)
        .method("interpret", "self, dataset", interpret, docs::kInterpret)
        .method("predict_main_effect", "self, X", predict_main_effect,
                "The stored main-effect curves read at the rows of X, (n, d).")
        .method("predict_interaction", "self, X", predict_interaction,
                "The stored interaction surfaces read at the rows of X, one column per interaction.")
        .method("predict_effect", "self, fidx, X", predict_effect, docs::kPredictEffect)
        .method("channel_contributions", "self, X", channel_contributions, docs::kContributions)
        .method("_require_fitted", "self", [](qv::Args& a) { require_fitted(a.self()); },
                "RuntimeError unless the wrapper holds a fitted estimator.")
        .method("diagnose_weak_clusters", "self, dataset, n_clusters=5, **kw", diagnose_weak_clusters,
                docs::kWeakClusters)
        .attr("_SOLVERS", py::make_tuple("auto", "lanczos", "matfree", "nystrom"))
        .method("_build_config", "self, task", build_config, docs::kBuildConfig)
        .build(m);
}

// ---------------------------------------------------------------- the estimators

void init_estimator(qv::Args& a, const char* default_name, bool classifier) {
    // Stores and does not validate; values are checked when fit builds the configuration. This
    // lets scikit-learn set parameters one at a time without tripping over a passing combination.
    py::object self = a.self();
    // An empty string counts as no name, just like None, and gives the default of the class.
    self.attr("name") = truthy(a["name"]) ? a["name"] : py::str(default_name);
    for (const char* name : kStored) {
        // The classifier's signature has no residual_nw, so reading it from the arguments is
        // avoided. It is still stored as False because the shared build_config reads it for both
        // estimators.
        const bool fixed = classifier && std::string(name) == "residual_nw";
        py::setattr(self, name, fixed ? py::object(py::bool_(false)) : a[name]);
    }
    // No fitted attribute (a name ending in "_") here: check_is_fitted must
    // refuse the new estimator.
}

// A refit starts from an unfitted wrapper: the previous model and the
// interpretation tables go first, so a failed refit leaves no mix of two fits.
void drop_fitted_state(py::handle self) {
    // Looks in the instance's own dictionary, so an attribute of the same name defined on a class
    // is neither seen nor deleted.
    py::dict state = qv::instance_dict(self);
    for (const char* name : {"estimator_", "feature_names_"})
        if (state.contains(name)) state.attr("pop")(name);
    for (const char* name : kInterpretation)
        if (py::hasattr(self, name)) py::delattr(self, name);
}

// Fitted means a fused model that finished its fit.
bool is_fitted(py::handle self) { return !getattr_or(self, "estimator_", py::none()).is_none(); }

// Given names are taken over as they are, in their order; without them a matrix of three columns
// gets x0, x1 and x2.
py::list names_for(py::handle given, py::handle X) {
    py::list names;
    if (!given.is_none()) {
        for (py::handle n : given) names.append(n);
        return names;
    }
    const long long d = whole(qv::item(X.attr("shape"), py::int_(1)));
    for (long long j = 0; j < d; ++j) names.append(py::str("x" + std::to_string(j)));
    return names;
}

// Trains a fresh model each time, so nothing carries over from an earlier fit. The old state is
// dropped before the inputs are checked, which means that even a call refused for bad input leaves
// the wrapper unfitted.
py::object fit(qv::Args& a, bool classifier) {
    py::object self = a.self();
    drop_fitted_state(self);
    py::object raw_labels = np().attr("ravel")(np().attr("asarray")(a["y"]));
    py::tuple checked = self.attr("_validate_fit_inputs")(a["X"], a["y"], a["sample_weight"]);
    py::object X = checked[0];
    // The regressor trains on the validated target. The classifier takes the flattened labels as
    // the caller gave them, so that its predictions come back in the same kind of label.
    py::object y = classifier ? raw_labels : py::object(checked[1]);
    self.attr("feature_names_") = names_for(a["feature_names"], X);
    py::object cfg = self.attr("_build_config")(classifier ? "classification" : "regression");
    py::object model = qv::module_attr(self_module, "FuseKernelModel")(cfg);
    model.attr("fit")(X, y);
    // Assigned only after training has returned. If the model's fit raises, estimator_ stays
    // absent and is_fitted remains false, although feature_names_ is already set.
    self.attr("estimator_") = model;
    return self;
}

// A plain attribute read. ask_fused calls it after query_rows, whose check reports an unfitted
// wrapper with a clearer error than the AttributeError this would raise.
py::object fused(py::handle self) { return self.attr("estimator_"); }

// X as float64 rows to predict on, checked first: fitted, the fitted width,
// and finite entries (the fit refuses missing values, and the kernels would
// turn one into a NaN prediction without a word).
py::object query_rows(py::handle self, py::handle X) {
    contract::require_prediction_input(self, X);
    return contract::finite_rows(X, "the fused-kernel model");
}

// The fused model's `method` on X, the rows checked first (before the
// fitted model is read, so an unfitted estimator reports NotFittedError).
py::object ask_fused(py::handle self, const char* method, py::handle X) {
    py::object rows = query_rows(self, X);
    return fused(self).attr(method)(rows);
}

py::object interval(qv::Args& a) {
    py::object self = a.self();
    // 0.1 applies until calibrate_interval has recorded another level. drop_fitted_state does not
    // remove a recorded level.
    py::object alpha = getattr_or(self, "_gp_alpha_", py::float_(0.1));
    py::tuple dist = ask_fused(self, "predict_dist", a["X"]);
    py::object mean = dist[0];
    py::object z = qv::as_float(qv::import("scipy.stats").attr("norm").attr("ppf")(py::float_(1.0) - alpha / py::int_(2)));
    py::object half = z * np().attr("sqrt")(dist[1]);
    // Stacking gives shape (2, n); the transpose makes it one row per query row, lower bound
    // first.
    return np().attr("stack")(py::make_tuple(mean - half, mean + half)).attr("T");
}

void calibrate_interval(qv::Args& a) {
    py::object self = a.self();
    // Converted before anything is stored, so a value that is not a number raises and leaves the
    // previous level in place.
    py::object level = qv::as_float(a["alpha"]);
    self.attr("_gp_alpha_") = level;
    self.attr("calibration_qval_") = py::float_(0.0);
}

void define_regressor(qv::Module& m) {
    // The interpretation mixin comes first among the bases, so its methods win over methods of the
    // same name further along. Only the _predict hook is supplied here; a public predict has to
    // come from the bases.
    m.cls("QvFuseKernelRegressor",
          py::make_tuple(qv::module_attr(self_module, "_FuseKernelInterpretMixin"),
                         qv::module_attr(self_module, "RegressorMixin"),
                         qv::module_attr(self_module, "ModelBaseRegressor")),
          docs::kRegressor)
        .method("__init__", kRegressorParams, [](qv::Args& a) { init_estimator(a, "FuseKernel", false); })
        .method(
            "__sklearn_is_fitted__", "self", [](qv::Args& a) { return is_fitted(a.self()); },
            "Whether a fit finished (scikit-learn's check_is_fitted asks this).")
        .attr("_default_name", py::str("FuseKernel"))
        .method(
            "fit", "self, X, y, sample_weight=None, feature_names=None", [](qv::Args& a) { return fit(a, false); },
            "Train a new FuseKernelModel on the validated X and y; returns self.")
        .method(
            "_predict", "self, X", [](qv::Args& a) { return ask_fused(a.self(), "predict", a["X"]); },
            "The fused model's predictions in target units.")
        .method("calibrate_interval", "self, X, y, alpha=0.1, max_depth=5", calibrate_interval,
                "Record the interval level alpha (X, y and max_depth are not used; nothing is fitted).")
        .method("predict_interval", "self, X", interval, docs::kInterval)
        .method(
            "predict_dist", "self, X", [](qv::Args& a) { return ask_fused(a.self(), "predict_dist", a["X"]); },
            "(mean, variance) of the fused model's Gaussian-process prediction, in target units.")
        .build(m);
}

py::object probabilities(py::handle self, py::handle X) {
    return ask_fused(self, "predict_proba", X);
}

void define_classifier(qv::Module& m) {
    // Unlike the regressor, this class defines the public predict and predict_proba itself, and
    // its underscored hooks call them. The public methods must therefore keep going straight to
    // ask_fused: routed through the hooks, they would call each other without end.
    m.cls("QvFuseKernelClassifier",
          py::make_tuple(qv::module_attr(self_module, "_FuseKernelInterpretMixin"),
                         qv::module_attr(self_module, "ClassifierMixin"),
                         qv::module_attr(self_module, "ModelBaseClassifier")),
          docs::kClassifier)
        .method("__init__", kClassifierParams, [](qv::Args& a) { init_estimator(a, "FuseKernel-Cls", true); })
        .method("__sklearn_tags__", "self", [](qv::Args& a) { return labels::binary_tags(a); },
                labels::kBinaryTagsDoc)
        .method(
            "__sklearn_is_fitted__", "self", [](qv::Args& a) { return is_fitted(a.self()); },
            "Whether a fit finished (scikit-learn's check_is_fitted asks this).")
        .attr("_default_name", py::str("FuseKernel-Cls"))
        .method(
            "fit", "self, X, y, sample_weight=None, feature_names=None", [](qv::Args& a) { return fit(a, true); },
            "Train a new FuseKernelModel on the validated X and the raw labels; returns self.")
        .method(
            "calibrate_proba", "self, X, y, sample_weight=None, method='sigmoid'",
            [](qv::Args& a) {
                // The base's calibration runs first, so a call that fails raises its own error and
                // the warning appears only after one that succeeded.
                py::object out = a.super().attr("calibrate_proba")(a["X"], a["y"], "sample_weight"_a = a["sample_weight"],
                                                                   "method"_a = a["method"]);
                contract::warn_calibration_unused(a.self());
                return out;
            },
            "The model base's calibrate_proba, with a UserWarning: this model's predictions do not\n"
            "apply the calibrator it fits.")
        .method(
            "predict_proba", "self, X, calibration: bool = True",
            [](qv::Args& a) { return probabilities(a.self(), a["X"]); },
            "The fused model's class probabilities, columns in the order of classes_. No calibrator is\n"
            "applied: `calibration` is accepted, as by every classifier, and changes nothing.")
        .method(
            "_predict_proba", "self, X", [](qv::Args& a) { return a.self().attr("predict_proba")(a["X"]); },
            "predict_proba(X): the model base's hook.")
        .method(
            "predict", "self, X, calibration: bool = True",
            [](qv::Args& a) { return ask_fused(a.self(), "predict", a["X"]); },
            "The fused model's labels, of the kind of the training labels (`calibration` changes nothing).")
        .method(
            "_predict", "self, X", [](qv::Args& a) { return a.self().attr("predict")(a["X"]); },
            "predict(X): the model base's hook.")
        .method(
            "decision_function", "self, X, calibration: bool = True",
            [](qv::Args& a) {
                // Calls the method through the object, so a subclass that overrides predict_proba
                // changes this score as well.
                py::object proba = a.self().attr("predict_proba")(a["X"]);
                if (qv::item(proba.attr("shape"), py::int_(1)).cast<long long>() != 2) return proba;
                return column(proba, 1);
            },
            "The probability of the second class (two classes), else the probability matrix.\n"
            "\n"
            "Unlike the model base's log-odds, this is P(classes_[1]) in [0, 1], as this family\n"
            "specifies: its threshold is 0.5, not 0 (`decision_function(X) > 0` holds for every\n"
            "row). `calibration` is accepted and changes nothing.")
        .build(m);
}

}  // namespace

QV_MODULE(self_module.name) {
    m.doc(docs::kModuleDoc);
    m.set("np", qv::import_owned("numpy"));
    m.set("pd", qv::import_owned("pandas"));
    // The base classes are bound before the define calls below because define_regressor and
    // define_classifier look them up in this module while creating their classes. The fused
    // model's own names are left to __getattr__.
    m.bind_from("sklearn.base", "RegressorMixin");
    m.bind_from("sklearn.base", "ClassifierMixin");
    m.bind_from("quorvel.models.base", "ModelBaseRegressor");
    m.bind_from("quorvel.models.base", "ModelBaseClassifier");
    m.bind_from("quorvel.utils.results", "ValidationResult");
    m.def("__getattr__", "name", lookup,
          "The fused model's names (FuseKernelModel, FuseConfig, SpectralInterpreter and the fuse-level\n"
          "channel split as _fuse_channel_contributions), imported and kept on their first lookup.");
    m.cls("_FusedEffectAdapter", py::tuple(),
          "A fitted FuseKernelModel presented to SpectralInterpreter: its spectral channel's front end\n"
          "with the fused model's own predictions.")
        .method("__init__", "self, fk_model", adapter_init)
        .method("predict", "self, X",
                [](qv::Args& a) { return as_f64(a.self().attr("_fk").attr("predict")(a["X"])); },
                "The fused model's predictions of X as a float64 array.")
        .method("predict_proba", "self, X",
                [](qv::Args& a) { return as_f64(a.self().attr("_fk").attr("predict_proba")(a["X"])); },
                "The fused model's class probabilities of X as a float64 array.")
        .build(m);
    // The mixin has to exist before the two estimators, which fetch it from this module as their
    // first base class.
    define_mixin(m);
    define_regressor(m);
    define_classifier(m);
}

}  // namespace quorvel::models::fusekernel::api
