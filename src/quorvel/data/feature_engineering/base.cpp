// FeatureEngineering: a data set's queue of feature-engineering steps.
// Queue methods record steps; `engineer` runs them, appending each step's
// columns to the working table and writing table and meta info to the data
// set after every step; `transform` replays the executed steps on new
// tables; the status saves and loads with dill.
#include "prelude.hpp"
#include "quorvel/data/step_queue.hpp"
#include "quorvel/data/working_frame.hpp"
#include "runtime/imports.hpp"

namespace quorvel::data::feature_engineering::base {

namespace {

using qv::item;
using qv::truthy;

constexpr qv::ThisModule self_module{"quorvel.data.feature_engineering.base"};

using step_queue::Fields;

// One queue method and the step class it queues, resolved by dotted name
// when a step is queued.
struct QueueMethod {
    // Serves as both the Python method name and the name recorded with the queued step, which
    // check_rows quotes in its error.
    const char* name;
    const char* params;  // after self, features=None, dataset='main'
    const char* module;
    const char* cls;
};
// One entry makes one public method. The class it names must offer run, transform and fitted_,
// because engineer_one_step relies on all three.
const QueueMethod kQueueMethods[] = {
    {"fe_bivector", "max_features=300, selection='variance'", "quorvel.data.feature_engineering.bivector",
     "FEBivector"},
    {"fe_wedge_bivector", "max_features=300, selection='variance'", "quorvel.data.feature_engineering.bivector",
     "FEWedgeBivector"},
    {"fe_whitening", "regularization=1e-08", "quorvel.data.feature_engineering.rotation", "FEWhitening"},
    {"fe_shear", "threshold=0.0", "quorvel.data.feature_engineering.rotation", "FEShear"},
    {"fe_grade_ratio", "max_triplets=50, regularization=1e-08", "quorvel.data.feature_engineering.shape",
     "FEGradeRatio"},
    {"fe_multi_grade_shape", "grades=None, n_bins=5, regularization=1e-08", "quorvel.data.feature_engineering.shape",
     "FEMultiGradeShape"},
    {"fe_density", "bandwidth='median', n_reference=500, log_density=True",
     "quorvel.data.feature_engineering.row_geometry", "FEDensity"},
    {"fe_blade_spectrum", "n_neighbors=10", "quorvel.data.feature_engineering.row_geometry", "FEBladeSpectrum"},
    {"fe_rf_proximity", "n_estimators=100, max_depth=6, n_landmarks=50",
     "quorvel.data.feature_engineering.tree_features", "FERFProximity"},
    {"fe_spectral_proximity", "n_estimators=100, max_depth=6, n_components=10",
     "quorvel.data.feature_engineering.tree_features", "FESpectralProximity"},
    {"fe_direct_rs", "n_estimators=50, max_depth=4, regularization=1e-08",
     "quorvel.data.feature_engineering.tree_features", "FEDirectRS"},
    {"fe_phase_encoder", "n_thresholds=5, include_original=False", "quorvel.data.feature_engineering.phase",
     "FEPhaseEncoder"},
    {"fe_kinematics", "n_timesteps=None, n_features_per_step=None", "quorvel.data.feature_engineering.kinematics",
     "FEKinematics"},
};

py::list column_names(py::handle frame) { return frame.attr("columns").attr("tolist")(); }

// The names the new columns join under: a name the table already has, or
// one given earlier in the same output, becomes name + "_2", "_3", ...
// (the first that is free). Applied at the join, so engineering and replay
// name alike.
py::list free_names(py::handle table, py::handle added) {
    // With a table holding a and b and a step giving a, a, c, the first a becomes a_2, the second
    // finds a and a_2 taken and becomes a_3, and c stays.
    py::set taken;
    for (py::handle n : column_names(table)) taken.add(n);
    py::list out;
    for (py::handle n : column_names(added)) {
        py::object name = py::reinterpret_borrow<py::object>(n);
        // The suffix is added to the original name n, not to the last attempt, so a third a is a_3
        // and not a_2_3.
        for (int k = 2; taken.contains(name); ++k) name = py::str(n) + py::str("_" + std::to_string(k));
        taken.add(name);
        out.append(name);
    }
    return out;
}

// A step must give one row per row of the table; anything else is refused
// before the columns are joined.
void check_rows(py::handle step, py::handle data, py::handle added) {
    // Without this check the column-wise concat would not fail on a shorter output; it would fill
    // the missing rows with NaN.
    const std::size_t rows = py::len(data), got = py::len(added);
    if (rows == got) return;
    qv::raise(PyExc_ValueError, "Feature-engineering step " + py::repr(item(step, "name")).cast<std::string>() + " (" +
                                    qv::type_name(item(step, "test_obj")) + ") returned " + std::to_string(got) +
                                    " rows for a table of " + std::to_string(rows) +
                                    " rows; a step must return one row per row of the table it transforms. Nothing "
                                    "was joined or written.");
}

// Shared by engineer and transform, so first runs and replays join columns in the same way. The
// frame passed in is left unchanged; a new one is returned.
py::object engineer_one_step(py::handle data, py::handle step) {
    py::object obj = item(step, "test_obj");
    // The fit takes its input from the step's recorded kwargs, while `data` goes only to
    // transform. A step already fitted is not fitted again, which is what lets a replay on new
    // rows use what was learned before.
    if (!truthy(obj.attr("fitted_"))) qv::call_kw_copy(obj.attr("run"), item(step, "kwargs"));
    py::object added = obj.attr("transform")(data);
    check_rows(step, data, added);
    // concat along axis 1 matches rows by index label, not position. A filtered table indexed 0,
    // 2, 5 beside an output indexed 0, 1, 2 would give four rows, so both sides are renumbered
    // from 0; drop=True keeps the old index from becoming a column.
    py::object table = data.attr("reset_index")("drop"_a = true);
    // A step without columns adds none: nothing is joined (pandas 2.2 warns
    // when an empty table takes part in the labels' dtype).
    if (py::len(added.attr("columns")) == 0) return table;
    added = added.attr("reset_index")("drop"_a = true);
    // Renaming comes before the join, while the two sets of names can still be told apart.
    added = added.attr("set_axis")(free_names(table, added), "axis"_a = 1);
    // The table goes first, so existing columns keep their positions and the new ones follow on
    // the right.
    return qv::pd().attr("concat")(py::make_tuple(table, added), "axis"_a = 1);
}

void define_queue(qv::ClassBuilder& cls, const Fields& f) {
    step_queue::define_init(cls, f);
    for (const QueueMethod& q : kQueueMethods) {
        // Each queue method starts with the same features and dataset arguments; the table entry
        // supplies only what follows them.
        std::string params = std::string("self, features=None, dataset='main', ") + q.params;
        std::string doc = std::string("Queue a step of ") + q.cls + " (" + q.module +
                          "); it runs at the next engineer, with these arguments.";
        step_queue::define_queue_method(cls, f, q.name, params.c_str(), q.name, q.module, q.cls, doc.c_str());
    }
    step_queue::define_reset(
        cls, f,
        "Empty both step lists (as new lists) and hand the meta info recorded at the start of the\n"
        "latest engineer back to the data set; its tables are the caller's to restore.");
}

void define_runner(qv::ClassBuilder& cls, const Fields& f) {
    cls.staticmethod(
        "engineer_one_step", "data, step", [](qv::Args& a) { return engineer_one_step(a["data"], a["step"]); },
        "Apply one step record to a frame: fit the step first when it is not fitted, then join its\n"
        "new columns to the right of the frame (a name already taken gets \"_2\", \"_3\", ...).\n"
        "The result is indexed 0..n-1.");
    cls.method(
        "engineer", "self, data",
        [f](qv::Args& a) {
            // The lambda holds its own copy of the field names, as it outlives this function's
            // reference to them.
            py::object self = a.self(), ds = self.attr(f.dataset.c_str());
            // When the attributes are lists, these are references to the same lists, so the pop
            // and append below change the instance's state directly.
            py::list pending = self.attr(f.pending.c_str()), executed = self.attr(f.executed.c_str());
            // Must come before the loop, because each install replaces the meta info. It is taken
            // on every call, even with nothing pending, so after a second engineer it already
            // describes the columns added by the first. The name deepcopy is looked up on this
            // module at call time and must be bound there by then.
            self.attr(f.raw_meta_info.c_str()) = qv::module_attr(self_module, "deepcopy")(ds.attr("meta_info"));
            py::object frame = a["data"];
            while (py::len(pending) > 0) {
                // The step leaves the pending list before it runs; if it raises, it is in neither
                // list, while the steps before it stay executed.
                py::object step = pending.attr("pop")(0);
                // Called through the instance, so a subclass's override is used. Each step
                // receives the frame grown by the ones before it.
                frame = self.attr("engineer_one_step")("data"_a = frame, "step"_a = step);
                executed.append(step);
                // Written after each step and not once at the end, so when a later step fails the
                // data set holds the table of the last completed one. With nothing pending,
                // nothing is written.
                working_frame::install(ds, frame, self_module);
            }
        },
        "Run the pending steps, oldest first, on `data` (the working table), writing the grown table\n"
        "and a meta info describing it to the data set after every step.");
    cls.method(
        "transform", "self, data",
        [f](qv::Args& a) -> py::object {
            py::object self = a.self(), frame = a["data"];
            py::list executed = self.attr(f.executed.c_str());
            // Comes before the type check, so with no executed steps an array or other object is
            // handed back unchanged.
            if (executed.empty()) return frame;
            if (!py::isinstance(frame, qv::pd().attr("DataFrame")))
                qv::raise(PyExc_TypeError, "transform takes a pandas DataFrame once steps have run; got " +
                                               qv::type_name(frame) +
                                               ". Wrap an array first, e.g. pd.DataFrame(values, "
                                               "columns=ds.all_feature_names).");
            // The order matters: a step may read columns added earlier, and free_names picks
            // suffixes from the columns present so far.
            for (py::handle step : executed) frame = self.attr("engineer_one_step")(frame, step);
            return frame;
        },
        "Replay the executed steps, in order, on a frame and return the grown frame; with none\n"
        "executed, the frame itself. Nothing is stored.");
}

void define_status(qv::ClassBuilder& cls, const Fields& f) {
    // Only the field names, the module and the docstrings are given here; the methods themselves
    // come from step_queue.
    step_queue::define_status(
        cls, f, self_module,
        {"Write the status (raw meta info and both step lists, with every step and the data set it\n"
         "holds) to the file at `path_or_buf` with dill.",
         "Replace the status with one written by `save`. The file is read with dill, which runs what\n"
         "it holds: load only files you trust as you would code. Nothing is run and the data set is\n"
         "left as it is; the loaded steps keep the data set saved with them.",
         "The status: the raw meta info and the two step lists themselves (not copies)."});
}

void build_feature_engineering(qv::Module& m) {
    auto cls = m.cls("FeatureEngineering", py::tuple(),
                     "The feature-engineering queue of a data set: queued steps, run by `engineer`, replayed\n"
                     "by `transform`, saved and loaded as a status.");
    // Resolved once and passed to all three definers, so the queue, the runner and the status
    // methods work on the same attributes.
    const Fields f = step_queue::fields_of(cls);
    define_queue(cls, f);
    define_runner(cls, f);
    define_status(cls, f);
    cls.build(m);
}

}  // namespace

QV_MODULE("quorvel.data.feature_engineering.base") {
    step_queue::bind_queue_names(m);
    build_feature_engineering(m);
}

}  // namespace quorvel::data::feature_engineering::base
