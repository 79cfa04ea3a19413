// ARFScorer: the geometry scorer over arfpy's adversarial random forest.
// Rows score by how thinly their leaves held the training rows.
#include "prelude.hpp"

#include "quorvel/utils/frames.hpp"
#include "quorvel/models/seeded_numpy.hpp"
#include "quorvel/testsuite/library_threads.hpp"
#include "quorvel/testsuite/utils/amif/leaf_tables.hpp"
#include "runtime/imports.hpp"

namespace quorvel::testsuite::utils::amif::arf_scorer {

namespace {

namespace tables = leaf_tables;

const char* const kParams =
    "self, num_trees=30, max_iters=10, delta=0, min_node_size=5, early_stop=True, verbose=False, random_state=0";
constexpr const char* kForwarded[] = {"num_trees", "max_iters", "delta", "min_node_size",
                                      "early_stop", "verbose", "random_state"};

using qv::pd;

py::object as_frame(py::handle df) {
    if (py::isinstance(df, pd().attr("DataFrame"))) return py::reinterpret_borrow<py::object>(df);
    return pd().attr("DataFrame")(df);
}

// The frame arfpy fits on: arfpy finds text columns by the object dtype
// alone, so a column of pandas' text dtypes (`str`, "string") reaches it as
// an object column of the same texts; a frame without one goes as it is.
py::object for_arfpy(py::handle frame) {
    py::dict as_objects;
    for (auto entry : py::dict(frame.attr("dtypes").attr("to_dict")()))
        if (quorvel::utils::frames::string_dtype(entry.second)) as_objects[entry.first] = py::str("object");
    if (as_objects.empty()) return py::reinterpret_borrow<py::object>(frame);
    return frame.attr("astype")(as_objects);
}

// arfpy prunes its trees with `np.in1d`, which numpy 2.4 removed. While its
// forest is trained, the `np` that arfpy's module reads is a view of numpy
// that answers every name as numpy does, and `in1d` as numpy 2.3 did
// (`isin` of the flattened values, flattened); numpy itself is never changed
// and arfpy's own `np` is put back on every exit, errors included. On a numpy
// that still has `in1d`, or an arfpy that reads no `np`, nothing is
// replaced. Runs with the GIL held.
const char* const kIn1dParams = "ar1, ar2, assume_unique=False, invert=False, *, kind=None";

py::object numpy_with_in1d() {
    py::object numpy = py::reinterpret_borrow<py::object>(qv::import("numpy"));
    py::object view = qv::import("types").attr("ModuleType")("numpy");
    view.attr("__getattr__") = qv::make_function(
        {"__getattr__", "__getattr__", "quorvel.testsuite.utils.amif.arf_scorer", "name", nullptr, {}},
        [numpy](qv::Args& call) -> py::object { return py::getattr(numpy, call["name"]); });
    view.attr("in1d") = qv::make_function(
        {"in1d", "in1d", "quorvel.testsuite.utils.amif.arf_scorer", kIn1dParams, nullptr, {}},
        [numpy](qv::Args& call) -> py::object {
            return numpy.attr("isin")(numpy.attr("ravel")(call["ar1"]), call["ar2"],
                                      "assume_unique"_a = call["assume_unique"], "invert"_a = call["invert"],
                                      "kind"_a = call["kind"])
                .attr("ravel")();
        });
    return view;
}

template <class Step>
py::object with_in1d(Step&& step) {
    if (py::hasattr(qv::import("numpy"), "in1d")) return step();
    // looked up at every fit, not through the import cache: the module
    // that the fit's `arf` comes from is the one that sys.modules holds now
    py::object arf_module = py::module_::import("arfpy.arf");
    if (!py::hasattr(arf_module, "np")) return step();
    py::object own = arf_module.attr("np");
    arf_module.attr("np") = numpy_with_in1d();
    try {
        py::object out = step();
        arf_module.attr("np") = own;
        return out;
    } catch (...) {
        arf_module.attr("np") = own;
        throw;
    }
}

// arfpy draws its marginals and leaf samples from numpy's global generator:
// the call runs with that generator seeded by random_state, and the caller's
// stream is put back afterwards, errors included. Its discriminator forests
// keep the library's n_jobs and are grown on every core (the same trees as on
// one; library_threads.hpp): they are nearly all of the fit's time.
py::object train_forest(py::handle self, py::handle frame) {
    py::object arf = qv::import_from("arfpy.arf", "arf");
    py::dict kw;
    kw["x"] = for_arfpy(frame);
    for (const char* name : kForwarded) kw[name] = self.attr(name);
    return quorvel::models::seeded_numpy::with_seeded_numpy(self.attr("random_state"), [&] {
        return quorvel::testsuite::library_threads::on_every_core(
            [&] { return with_in1d([&] { return qv::call_kw(arf, kw); }); });
    });
}

void compute_leaf_probs(qv::Args& a) {
    py::object self = a.self(), model = self.attr("model_");
    tables::compute(self.attr("leaf_probs_"), model.attr("clf").attr("estimators_"),
                    model.attr("x_real").attr("values"));
}

py::object fit(qv::Args& a) {
    py::object self = a.self();
    py::object fitted = train_forest(self, as_frame(a["df"]));
    self.attr("model_") = fitted;
    self.attr("_compute_leaf_probs")();
    return self;
}

// The trees see the numbers arfpy trained on: object columns become
// categories, categorical columns their codes over the levels seen in
// training (-1 for an unseen or missing value); numeric columns unchanged.
py::object encode_like_arf(qv::Args& a) {
    // The encoded columns are collected into a new frame (the caller's is
    // never written): an item assignment made from C++ looks chained to
    // pandas, which counts references, and warns.
    py::object model = a.self().attr("model_");
    py::object frame = a["df"];
    py::object object_cols = model.attr("object_cols"), factor_cols = model.attr("factor_cols");
    py::object levels = model.attr("levels");
    py::dict encoded;
    py::list order;
    for (py::handle col : py::list(frame.attr("columns"))) {
        py::object column = frame[col];
        order.append(col);
        if (qv::truthy(qv::item(object_cols, col))) column = column.attr("astype")("category");
        if (qv::truthy(qv::item(factor_cols, col))) {
            if (qv::contains(levels, col)) {
                // a value's position among the levels: -1 for an unseen or missing one
                column = pd().attr("Series")(qv::item(levels, col).attr("get_indexer")(column),
                                             "index"_a = frame.attr("index"));
            } else {
                if (!py::isinstance(column.attr("dtype"), pd().attr("CategoricalDtype")))
                    column = column.attr("astype")("category");
                column = column.attr("cat").attr("codes");
            }
        }
        encoded[col] = column;
    }
    return pd().attr("DataFrame")(encoded, "columns"_a = order, "index"_a = frame.attr("index")).attr("values");
}

py::object score_points(qv::Args& a) {
    py::object self = a.self(), X = a["X"];
    return tables::score(self.attr("leaf_probs_"), self.attr("model_").attr("clf").attr("estimators_"), X,
                         static_cast<py::ssize_t>(py::len(X)));
}

py::object score_dataframe(qv::Args& a) {
    py::object self = a.self();
    if (self.attr("model_").is_none() || !qv::truthy(self.attr("leaf_probs_")))
        qv::raise(PyExc_RuntimeError, "Fit ARFScorer before scoring.");
    py::object encoded = self.attr("_encode_like_arf")(as_frame(a["df"]));
    return self.attr("_score_points")(encoded);
}

void build_arf_scorer(qv::Module& m) {
    auto cls = m.cls("ARFScorer", py::tuple(),
                     "Geometry scorer over arfpy's adversarial random forest: a row scores the mean over the trees "
                     "of -ln(max(training share of its leaf, 1e-12)); higher is more unusual. fit(df) trains "
                     "(arfpy is imported then, and numpy's global generator is seeded with random_state for the "
                     "call and restored after it); score_dataframe(df) scores a frame of the training columns.");
    cls.method("__init__", kParams, [](qv::Args& a) {
        py::object self = a.self();
        for (const char* name : kForwarded) self.attr(name) = a[name];
        self.attr("model_") = py::none();
        self.attr("leaf_probs_") = py::dict();
    });
    cls.method("fit", "self, df", fit, "Train the forest on df (a frame, or anything pandas makes one of); returns self.");
    cls.method("score_dataframe", "self, df", score_dataframe,
               "One float64 score per row of df, in row order. Raises RuntimeError before fit.");
    cls.method("_compute_leaf_probs", "self", compute_leaf_probs);
    cls.method("_encode_like_arf", "self, df", encode_like_arf);
    cls.method("_score_points", "self, X", score_points);
    cls.build(m);
}

}  // namespace

QV_MODULE("quorvel.testsuite.utils.amif.arf_scorer") {
    m.doc("The geometry scorer over arfpy's adversarial random forest.");
    build_arf_scorer(m);
}

}  // namespace quorvel::testsuite::utils::amif::arf_scorer
