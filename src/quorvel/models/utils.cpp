// Torch helpers of the neural model families: the compute device, seeding
// of every generator, the guard that keeps a seeded fit from changing the
// caller's generators, and FastTensorDataLoader, which cuts mini-batches as
// one slice per tensor.
#include "prelude.hpp"
#include "runtime/imports.hpp"

namespace quorvel::models::utils {

// Gives neural model code its torch setup: a device choice, one call that seeds the random
// sources, a context manager that undoes that seeding, and an in-memory batch iterator. set_seed
// overwrites process-wide state, so a fit enters PreservedRandomState first; save_states keeps a
// snapshot on the guard object and restore_states writes it back on exit. FastTensorDataLoader
// checks lengths and counts batches in its constructor, start_pass shuffles and resets the
// position `i`, and next_batch moves it forward until the rows run out. torch, random and os are
// read from this module's globals, which the module body binds.
constexpr qv::ThisModule self_module{"quorvel.models.utils"};

namespace {

using qv::truthy;

py::object torch() { return qv::module_attr(self_module, "torch"); }

bool cuda_available() { return truthy(torch().attr("cuda").attr("is_available")()); }

const char* const kGuardDoc =
    "Keeps a seeded fit from changing the process's generators.\n"
    "\n"
    "On entry it saves the states of the ``random`` module, numpy's global\n"
    "generator and torch's default generator (and the CUDA generators when CUDA\n"
    "is available), torch's thread count, cudnn's ``deterministic`` and\n"
    "``benchmark`` flags and ``os.environ[\"PYTHONHASHSEED\"]`` (set or absent), all\n"
    "of which ``set_seed`` changes; on exit, errors included, it puts them back. A fit that seeds (``set_seed``, ``torch.manual_seed``) or sets\n"
    "threads (``torch.set_num_threads``) runs inside it, so its own draws stay\n"
    "the same for a seed while the caller's streams are left as they were::\n"
    "\n"
    "    with PreservedRandomState():\n"
    "        set_seed(self.random_state)\n"
    "        ...";

const char* const kLoaderDoc =
    "A mini-batch iterator over tensors held in memory.\n"
    "\n"
    "Each batch is a tuple with one slice per tensor (the same rows of each); with\n"
    "``shuffle`` every pass starts with a fresh permutation drawn from torch's\n"
    "default generator. The loader is its own iterator.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "*tensors : torch.Tensor\n"
    "    Tensors of equal first-dimension length.\n"
    "batch_size : int, default=32\n"
    "shuffle : bool, default=False";

// ---- the guard ----

const char* const kHashSeed = "PYTHONHASHSEED";

// Each value goes into an attribute of the guard, so one instance holds one snapshot: entering it
// again before leaving overwrites the first, and nested blocks need a guard each.
void save_states(py::handle guard) {
    guard.attr("_random_state") = qv::module_attr(self_module, "random").attr("getstate")();
    guard.attr("_numpy_state") = qv::np().attr("random").attr("get_state")();
    guard.attr("_torch_state") = torch().attr("get_rng_state")();
    // None records that CUDA was unavailable on entry; the restore step then leaves the CUDA
    // generators alone.
    guard.attr("_cuda_states") = cuda_available() ? torch().attr("cuda").attr("get_rng_state_all")() : py::none();
    guard.attr("_num_threads") = torch().attr("get_num_threads")();
    py::object cudnn = torch().attr("backends").attr("cudnn");
    // The order is deterministic, then benchmark, because restore_states reads the pair by
    // position.
    guard.attr("_cudnn_flags") = py::make_tuple(cudnn.attr("deterministic"), cudnn.attr("benchmark"));
    // None when the variable is absent: it is then removed again.
    guard.attr("_hash_seed") = qv::module_attr(self_module, "os").attr("environ").attr("get")(kHashSeed);
}

// os.environ accepts only strings, so an absent variable cannot be written back as None and has to
// be removed. The default given to pop avoids a KeyError when the guarded block never set the
// variable.
void restore_hash_seed(py::handle saved) {
    py::object environ = qv::module_attr(self_module, "os").attr("environ");
    if (saved.is_none())
        environ.attr("pop")(kHashSeed, py::none());
    else
        environ[py::str(kHashSeed)] = saved;
}

// Every state is put back even when one restore fails; the first failure is
// raised afterwards.
void restore_states(py::handle guard) {
    std::optional<py::error_already_set> first;
    // Runs one restore and holds back its Python error. The exception object has taken that error
    // from the interpreter, so the next restore starts with none pending; of several failures only
    // the first is kept.
    auto attempt = [&](auto&& restore) {
        try {
            restore();
        } catch (py::error_already_set& e) {
            if (!first) first.emplace(std::move(e));
        }
    };
    attempt([&] { qv::module_attr(self_module, "random").attr("setstate")(guard.attr("_random_state")); });
    attempt([&] { qv::np().attr("random").attr("set_state")(guard.attr("_numpy_state")); });
    attempt([&] { torch().attr("set_rng_state")(guard.attr("_torch_state")); });
    attempt([&] {
        py::object cuda = guard.attr("_cuda_states");
        if (!cuda.is_none()) torch().attr("cuda").attr("set_rng_state_all")(cuda);
    });
    attempt([&] { torch().attr("set_num_threads")(guard.attr("_num_threads")); });
    attempt([&] {
        py::tuple flags(guard.attr("_cudnn_flags"));
        py::object cudnn = torch().attr("backends").attr("cudnn");
        cudnn.attr("deterministic") = flags[0];
        cudnn.attr("benchmark") = flags[1];
    });
    attempt([&] { restore_hash_seed(guard.attr("_hash_seed")); });
    if (first) throw std::move(*first);
}

void build_guard(qv::Module& m) {
    auto cls = m.cls("PreservedRandomState", py::tuple(), kGuardDoc);
    cls.method("__enter__", "self", [](qv::Args& a) {
        save_states(a.self());
        return a.self();
    });
    // Runs on normal and failing exits alike. If a restore fails, its error leaves the with
    // statement in place of the block's own.
    cls.method("__exit__", "self, exc_type, exc_value, traceback", [](qv::Args& a) {
        restore_states(a.self());
        return false;  // errors of the guarded block propagate
    });
    cls.build(m);
}

// ---- the loader ----

py::object row_count(py::handle tensor) { return qv::item(tensor.attr("shape"), py::int_(0)); }

void init_loader(qv::Args& a) {
    py::object self = a.self();
    py::tuple tensors = a["tensors"];
    // Equal lengths, checked before anything is stored.
    if (tensors.size() > 0) {
        py::object first = row_count(tensors[0]);
        for (py::handle t : tensors)
            if (!qv::equals(row_count(t), first)) {
                // An AssertionError without text. It has to be set first, because
                // error_already_set picks up the pending Python error.
                PyErr_SetNone(PyExc_AssertionError);
                throw py::error_already_set();
            }
    }
    self.attr("tensors") = tensors;
    self.attr("dataset_len") = row_count(qv::item(tensors, py::int_(0)));
    self.attr("batch_size") = a["batch_size"];
    self.attr("shuffle") = a["shuffle"];
    // Rounds the batch count up in whole numbers: 100 rows in batches of 32 give quotient 3 and
    // remainder 4, hence 4 batches, while 96 rows give 3 and 0, hence 3. A batch size of 0 raises
    // ZeroDivisionError here.
    py::tuple quotient_remainder(
        qv::steal_checked(PyNumber_Divmod(self.attr("dataset_len").ptr(), self.attr("batch_size").ptr())));
    py::object n_batches = quotient_remainder[0];
    if (qv::greater(quotient_remainder[1], py::int_(0))) n_batches = n_batches + py::int_(1);
    self.attr("n_batches") = n_batches;
}

// Must run before next_batch, which reads the `i` set here; the constructor does not set it. Since
// the loader itself is returned, two loops over one loader share that position, and starting the
// second resets the first.
py::object start_pass(py::handle self) {
    if (truthy(self.attr("shuffle"))) {
        // One permutation indexes every tensor, so features and targets of a row stay together.
        py::object order = torch().attr("randperm")(self.attr("dataset_len"));
        py::list permuted;
        for (py::handle t : self.attr("tensors"))
            permuted.append(py::object(py::reinterpret_borrow<py::object>(t)[order]));
        // The shuffled copies replace the stored tensors and the next pass permutes them again, so
        // the loader does not keep the original order. Indexing by a permutation copies, which
        // leaves the caller's tensors unchanged but needs memory for a second set.
        self.attr("tensors") = permuted;
    }
    self.attr("i") = py::int_(0);
    return py::reinterpret_borrow<py::object>(self);
}

py::object next_batch(py::handle self) {
    py::object start = self.attr("i");
    // Tested before slicing, so a dataset of 0 rows ends at once instead of yielding an empty
    // batch.
    if (!qv::less(start, self.attr("dataset_len"))) {
        PyErr_SetNone(PyExc_StopIteration);
        throw py::error_already_set();
    }
    py::object stop = start + self.attr("batch_size");
    // The stop may pass the end, since slicing clips it: with 100 rows and batches of 32 the last
    // start is 96, and the slice 96 to 128 yields 4 rows.
    py::object rows = py::reinterpret_steal<py::object>(PySlice_New(start.ptr(), stop.ptr(), nullptr));
    py::list parts;
    for (py::handle t : self.attr("tensors")) parts.append(py::object(py::reinterpret_borrow<py::object>(t)[rows]));
    self.attr("i") = stop;
    return py::tuple(parts);
}

void build_loader(qv::Module& m) {
    auto cls = m.cls("FastTensorDataLoader", py::tuple(), kLoaderDoc);
    cls.method("__init__", "self, *tensors, batch_size=32, shuffle=False", [](qv::Args& a) { init_loader(a); });
    cls.method("__iter__", "self", [](qv::Args& a) { return start_pass(a.self()); });
    cls.method("__next__", "self", [](qv::Args& a) { return next_batch(a.self()); });
    // len() counts batches, not rows.
    cls.method("__len__", "self", [](qv::Args& a) { return a.self().attr("n_batches"); });
    cls.build(m);
}

}  // namespace

QV_MODULE(self_module.name) {
    m.set("os", qv::import_owned("os"));
    m.set("random", qv::import_owned("random"));
    m.set("np", qv::import_owned("numpy"));
    m.set("torch", qv::import_owned("torch"));

    m.def(
        "get_torch_device", "device",
        [](qv::Args& a) -> py::object {
            if (!a.is_none("device")) return a["device"];
            if (truthy(torch().attr("backends").attr("mps").attr("is_available")())) return py::str("mps");
            if (cuda_available()) return py::str("cuda");
            return py::str("cpu");
        },
        "The compute device: the given one unchanged, else \"mps\", \"cuda\" or \"cpu\", the first\n"
        "that torch reports available.");
    m.def(
        "set_seed", "seed",
        [](qv::Args& a) {
            py::object seed = a["seed"];
            qv::module_attr(self_module, "random").attr("seed")(seed);
            // numpy takes integer seeds from 0 to 2**32 - 1 only, so a seed of -1 raises here,
            // after the random module has already been seeded.
            qv::np().attr("random").attr("seed")(seed);
            torch().attr("manual_seed")(seed);
            if (cuda_available()) {
                torch().attr("cuda").attr("manual_seed")(seed);
                // The call above reaches the current CUDA device only; this one covers the others.
                torch().attr("cuda").attr("manual_seed_all")(seed);
            }
            py::object cudnn = torch().attr("backends").attr("cudnn");
            cudnn.attr("deterministic") = py::bool_(true);
            // Benchmark mode picks convolution algorithms by timing them, so the choice could
            // differ between runs with the same seed.
            cudnn.attr("benchmark") = py::bool_(false);
            // Environment values must be text: seed 42 is stored as "42".
            qv::module_attr(self_module, "os").attr("environ")[py::str("PYTHONHASHSEED")] = py::str(seed);
        },
        "Seed the random module, numpy's global generator and torch's generators (CUDA's too\n"
        "when available), make cudnn deterministic, and set PYTHONHASHSEED (which reaches only\n"
        "child processes). Run a seeded fit inside PreservedRandomState to leave the caller's\n"
        "generators as they were.");
    build_guard(m);
    build_loader(m);
}

}  // namespace quorvel::models::utils
