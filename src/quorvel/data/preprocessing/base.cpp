// Preprocessing: a data set's queue of preparation steps (imputation,
// scaling, binning, encoding). Queue methods record steps; `preprocess`
// runs them on the data set and writes each step's frame and a matching
// meta info back; `transform` replays the executed steps on new data,
// `inverse_transform` undoes them; the status saves and loads with dill.
#include "prelude.hpp"
#include "quorvel/data/step_queue.hpp"
#include "quorvel/data/working_frame.hpp"
#include "runtime/imports.hpp"

namespace quorvel::data::preprocessing::base {

namespace {

using qv::contains;
using qv::item;
using qv::truthy;

// Keeps two lists of step records, pending and executed, and moves records from the first to the
// second as they run. `preprocess` takes the oldest pending step, applies it through
// `preprocess_one_step` and feeds the resulting frame to the next. `transform` sends new data
// through the same function, and `inverse_transform` walks the executed list backwards. Order is
// therefore part of the state: a step expects the columns that the steps before it left. Queueing,
// reset and status handling come from the shared step_queue helpers.
constexpr qv::ThisModule self_module{"quorvel.data.preprocessing.base"};

using step_queue::Fields;

py::list column_names(py::handle frame) { return frame.attr("columns").attr("tolist")(); }

// One queue method: the step name its records carry and the step class,
// resolved by dotted name when a step is queued (the imputation and scaling
// steps come with a later part of the package).
struct QueueMethod {
    const char* name;
    const char* params;
    const char* step_name;
    const char* module;
    const char* cls;
};
// A '?' in a parameter list stands for a default that cannot be written as text; define_queue
// supplies the object for it. The step name stored in the records may differ from the method name,
// as with bin_numerical and numerical_binning.
const QueueMethod kQueueMethods[] = {
    {"impute_missing",
     "self, features=None, dataset='main', method='mean', fill_value=None, missing_values=?, special_values=None, "
     "add_indicators=True",
     "impute_missing", "quorvel.data.preprocessing.imputataion", "DataImputation"},
    {"scale_numerical", "self, features=None, dataset='main', method='minmax', minmax_range=(0, 1), n_quantiles=1000",
     "scale_numerical", "quorvel.data.preprocessing.scaling", "NumericalScaling"},
    {"bin_numerical", "self, features=None, dataset='main', method='uniform', bins=10", "numerical_binning",
     "quorvel.data.preprocessing.binning", "NumericalBinning"},
    {"encode_categorical", "self, features=None, dataset='main', method='ordinal', target=None", "categorical_encoding",
     "quorvel.data.preprocessing.encoding", "CategoricalEncoding"},
};

// The preparation queue's frames go in through the shared installer.
void install(py::handle ds, py::handle frame) { working_frame::install(ds, frame, self_module); }

// Called only when steps have been executed, since the replay selects columns by name, which a
// plain array cannot offer.
void check_frame(py::handle data, const char* op) {
    if (!py::isinstance(data, qv::pd().attr("DataFrame")))
        qv::raise(PyExc_TypeError, std::string(op) + " takes a pandas DataFrame once steps have run; got " +
                                       qv::type_name(data) +
                                       ". Wrap an array first, e.g. pd.DataFrame(values, "
                                       "columns=ds.raw_data.columns).");
}

// Joins the pieces side by side, each re-indexed 0..n-1.
py::object joined(const py::list& pieces) {
    // pandas aligns on the index when it concatenates along columns, so pieces with different row
    // labels would be mismatched or padded with NaN. Resetting pairs them by position, at the
    // price of the caller's labels: rows 5 and 9 come back as 0 and 1. At least one piece is
    // needed, as concat raises on an empty list.
    py::list reset;
    for (py::handle p : pieces) reset.append(p.attr("reset_index")("drop"_a = true));
    return qv::pd().attr("concat")(reset, "axis"_a = 1);
}

void define_queue(qv::ClassBuilder& cls, const Fields& f) {
    step_queue::define_init(cls, f);
    step_queue::define_reset(
        cls, f, "Empty the queue and hand the meta info recorded before the first run back to the data set.");
    py::object nan = qv::np().attr("nan");
    for (const QueueMethod& q : kQueueMethods) {
        std::string doc = std::string("Queue a step of ") + q.cls + " (" + q.module +
                          "); it runs at the next preprocess, with these arguments.";
        // Exactly one object is passed for a list containing '?', which fits the single '?' in
        // impute_missing. A second one in the same list would need a second default here.
        step_queue::define_queue_method(cls, f, q.name, q.params, q.step_name, q.module, q.cls, doc.c_str(),
                                        std::string(q.params).find('?') != std::string::npos
                                            ? std::vector<py::object>{nan}
                                            : std::vector<py::object>{});
    }
}

void define_runner(qv::ClassBuilder& cls, const Fields& f) {
    cls.staticmethod(
        "preprocess_one_step", "data, step",
        [](qv::Args& a) {
            py::object data = a["data"], step = a["step"];
            py::object obj = item(step, "test_obj");
            // A step that is already fitted is not run again, which lets `transform` replay
            // executed steps on new data without refitting them. `run` receives the recorded
            // keyword arguments and not `data`.
            if (!truthy(obj.attr("fitted_"))) qv::call_kw_copy(obj.attr("run"), item(step, "kwargs"));
            py::object replacements = obj.attr("transform")(data);
            py::list pieces;
            // Walking the frame's own columns keeps their order: with columns a, b, c and a
            // replacement of b by b_1 and b_2, the result is a, b_1, b_2, c. Selecting with a
            // one-element list keeps an untouched column as a named one-column frame.
            for (py::handle col : column_names(data))
                pieces.append(contains(replacements, col) ? item(replacements, col)
                                                          : py::object(data[py::list(py::make_tuple(col))]));
            return joined(pieces);
        },
        "Apply one step record to a frame: fit the step first when it is not fitted, then put its\n"
        "replacement columns in place of the columns it configured. The result is indexed 0..n-1.");
    // With executed steps standing, the given (raw) frame first gets them
    // replayed, so the new steps fit on the output of every earlier step and
    // main keeps what the extra splits keep; the meta info recorded before
    // the first run stays the one `reset` hands back.
    cls.method(
        "preprocess", "self, data",
        [f](qv::Args& a) {
            py::object self = a.self(), ds = self.attr(f.dataset.c_str());
            // py::list shares an object that is already a list but copies any other sequence, so
            // both attributes must be real lists for the pops and appends below to reach the
            // component.
            py::list pending = self.attr(f.pending.c_str()), executed = self.attr(f.executed.c_str());
            py::object frame = a["data"];
            if (executed.empty()) {
                // Taken only while nothing has been executed, because later installs write new
                // meta info to the data set. A deep copy keeps nested entries from changing along
                // with it.
                self.attr(f.raw_meta_info.c_str()) = qv::module_attr(self_module, "deepcopy")(ds.attr("meta_info"));
            } else {
                // `data` must be the raw frame here. Passing a prepared one would apply the
                // executed steps a second time.
                frame = self.attr("transform")(frame);
                install(ds, frame);
            }
            while (py::len(pending) > 0) {
                py::object step = pending.attr("pop")(0);
                py::object next = self.attr("preprocess_one_step")("data"_a = frame, "step"_a = step);
                executed.append(step);
                // Installed after every step and not just at the end, so the data set holds this
                // step's output before the next step is fitted.
                install(ds, next);
                frame = next;
            }
        },
        "Run the pending steps, oldest first, on `data` (the raw frame, with the executed steps\n"
        "replayed first), writing each step's frame and meta info to the data set.");
    cls.method(
        "transform", "self, data",
        [f](qv::Args& a) -> py::object {
            py::object self = a.self(), frame = a["data"];
            py::list executed = self.attr(f.executed.c_str());
            // With nothing executed, the caller's own object is returned, not a copy, and its type
            // is not checked, so an array passes through.
            if (executed.empty()) return frame;
            check_frame(frame, "transform");
            for (py::handle step : executed)
                frame = self.attr("preprocess_one_step")("data"_a = frame, "step"_a = step);
            return frame;
        },
        "Replay the executed steps, in order, on a raw frame; with none executed, return it unchanged.");
    cls.method(
        "inverse_transform", "self, data",
        [f](qv::Args& a) -> py::object {
            py::object self = a.self(), frame = a["data"];
            py::list executed = self.attr(f.executed.c_str());
            if (executed.empty()) return frame;
            check_frame(frame, "inverse_transform");
            // The test reads k before the decrement, so three steps are visited as 2, 1, 0 and the
            // loop then stops. A condition of k >= 0 would always hold for an unsigned index.
            for (std::size_t k = executed.size(); k-- > 0;) {
                py::object obj = item(executed[k], "test_obj");
                py::object restored = obj.attr("inverse_transform")(frame);
                py::list pieces;
                // The list of names the step saw on input decides both the columns and their
                // order. Going back from a, b_1, b_2, c with the names a, b, c takes b from the
                // restored columns and drops b_1 and b_2. A name that was not restored must still
                // be in the frame, or pandas raises.
                for (py::handle name : py::list(obj.attr("all_feature_names_in_")))
                    pieces.append(contains(restored, name) ? item(restored, name)
                                                           : py::object(frame[py::list(py::make_tuple(name))]));
                frame = joined(pieces);
            }
            return frame;
        },
        "Undo the executed steps, newest first, on a prepared frame; imputation is not undone.");
}

void define_status(qv::ClassBuilder& cls, const Fields& f) {
    step_queue::define_status(
        cls, f, self_module,
        {"Write the preprocessing status to a file with dill.",
         "Replace the queue with a status written by `save` (read with dill: load only trusted files).\n"
         "Nothing is run, and the data set is left as it is.",
         "The queue state: the component's own raw meta info and step lists (not copies)."});
}

void build_preprocessing(qv::Module& m) {
    auto cls = m.cls("Preprocessing", py::tuple(),
                     "The preprocessing queue of a data set: queued steps, run by `preprocess`, replayed\n"
                     "by `transform`, undone by `inverse_transform`, saved and loaded as a status.");
    // The method lambdas capture these field names by value, because they run long after this
    // local has gone. build comes last, once all methods have been added.
    const Fields f = step_queue::fields_of(cls);
    define_queue(cls, f);
    define_runner(cls, f);
    define_status(cls, f);
    cls.build(m);
}

}  // namespace

QV_MODULE("quorvel.data.preprocessing.base") {
    m.set("np", qv::import_owned("numpy"));
    step_queue::bind_queue_names(m);
    build_preprocessing(m);
}

}  // namespace quorvel::data::preprocessing::base
