// The binding to the native boosting library: `Native` (locating and opening
// the library with ctypes, its function table, array and error-code
// marshalling, binning, links, the packed data set, generators and bags) and
// the scoped handles `InteractionDetector` and `Booster`. ctypes releases the
// GIL around every native call and takes it back in the log callback.
#include "prelude.hpp"
#include "runtime/imports.hpp"

namespace quorvel::models::gaminet::interaction_screening::_native {

namespace {

// The helpers below fetch _log, Native and _native_log_function from the Python module when they
// need them, so QV_MODULE at the end must set them under these names. The ptr helper does not keep
// its array alive: the array must be held by a variable or an attribute until the native call
// returns.
constexpr qv::ThisModule self_module{"quorvel.models.gaminet.interaction_screening._native"};

using qv::np;
py::handle ctypes() { return qv::import("ctypes"); }
py::object log_() { return self_module().attr("_log"); }
py::object native_class() { return self_module().attr("Native"); }
// Goes through the Python class, so the first use in the process opens the library and later uses
// share the same object.
py::object singleton() { return native_class().attr("get_native_singleton")(); }
// _unsafe is the ctypes library object. Its functions check neither sizes nor result codes, so
// callers pair fn with ptr for the arrays and check_code for the result.
py::object fn(py::handle native, const char* name) { return native.attr("_unsafe").attr(name); }

[[noreturn]] void fail(PyObject* type, const std::string& message) { qv::raise(type, message); }
// Raises a plain Exception, not a ValueError, after logging the same text.
[[noreturn]] void fail_logged(const std::string& message) {
    log_().attr("error")(message);
    fail(PyExc_Exception, message);
}
// _get_native_exception only builds the exception object. It is raised under its own type, so a
// change of class there carries through to here.
[[noreturn]] void raise_native(int64_t code, const char* function) {
    py::object error = native_class().attr("_get_native_exception")(code, function);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}
// Zero is success and other codes become exceptions. It is meant for functions whose result is
// only a code; those that return a size in the same number go through checked_size.
void check_code(py::handle result, const char* function) {
    const int64_t code = result.cast<int64_t>();
    if (code != 0) raise_native(code, function);
}

// ctypes out-values: a typed variable, passed by reference, read back.
py::object c_var(const char* type, py::object value) { return ctypes().attr(type)(value); }
py::object ref(py::handle var) { return ctypes().attr("byref")(var); }
py::object value_of(py::handle var) { return var.attr("value"); }

// The result is a bare address, or None for a null pointer when null_ok is set. The checks on
// type, layout and dimension sit in _make_pointer.
py::object ptr(py::handle array, const char* dtype, int ndim = 1, bool null_ok = false) {
    return native_class().attr("_make_pointer")(array, np().attr(dtype), ndim, null_ok);
}
// The memory is not initialised. Contents mean something only after a native call has filled them,
// so results are returned after check_code or cut to the count that the library reports.
py::object empty(py::object shape, const char* dtype) { return np().attr("empty")(shape, np().attr(dtype)); }
int64_t length(py::handle obj) { return static_cast<int64_t>(py::len(obj)); }
std::string text(py::handle obj) { return py::str(obj).cast<std::string>(); }
// Text with characters outside ASCII raises UnicodeEncodeError here, before the library is called.
py::bytes ascii(py::handle s) { return s.attr("encode")("ascii"); }

// Absent, or a non-empty text of white space only.
bool blank(py::handle s) {
    if (s.is_none()) return true;
    return py::isinstance<py::str>(s) && py::len(s) > 0 && qv::truthy(s.attr("isspace")());
}

// ---- the function table ------------------------------------------------------

// Parameter and result codes: i int32, l int64, d float64, p pointer, s text,
// I/L/D/P pointer to int32/int64/float64/pointer, c log callback, v none.
struct Entry {
    // One native function: its exported name, one letter per parameter in call order, and one
    // letter for the result. ctypes converts arguments by these letters, so a wrong one corrupts
    // the call instead of failing to build.
    const char* name;
    const char* params;
    char result;
};
// The letters must match both the library's signature and the order of arguments at the call
// below. CutQuantile's "lpliLp", for instance, is row count, column address, minimum samples,
// rounding flag, pointer to the cut count and address of the cuts.
constexpr Entry kTable[] = {
    {"SetLogCallback", "c", 'v'},
    {"SetTraceLevel", "i", 'v'},
    {"CleanFloats", "lp", 'v'},
    {"MeasureRNG", "", 'l'},
    {"InitRNG", "ip", 'v'},
    {"CopyRNG", "pp", 'v'},
    {"BranchRNG", "pp", 'v'},
    {"GenerateSeed", "pI", 'i'},
    {"GenerateGaussianRandom", "pdlp", 'i'},
    {"GetHistogramCutCount", "lp", 'l'},
    {"CutUniform", "lplp", 'l'},
    {"CutQuantile", "lpliLp", 'i'},
    {"CutWinsorized", "lpLp", 'i'},
    {"SuggestGraphBounds", "lddddDD", 'i'},
    {"Discretize", "lplpp", 'i'},
    {"MeasureDataSetHeader", "lll", 'l'},
    {"MeasureFeature", "liiilp", 'l'},
    {"MeasureWeight", "lp", 'l'},
    {"MeasureClassificationTarget", "llp", 'l'},
    {"MeasureRegressionTarget", "lp", 'l'},
    {"FillDataSetHeader", "llllp", 'i'},
    {"FillFeature", "liiilplp", 'i'},
    {"FillWeight", "lplp", 'i'},
    {"FillClassificationTarget", "llplp", 'i'},
    {"FillRegressionTarget", "lplp", 'i'},
    {"CheckDataSet", "lp", 'i'},
    {"ExtractDataSetHeader", "pLLLL", 'i'},
    {"ExtractBinCounts", "plp", 'i'},
    {"ExtractTargetClasses", "plp", 'i'},
    {"SampleWithoutReplacement", "pllp", 'i'},
    {"SampleWithoutReplacementStratified", "plllpp", 'i'},
    {"DetermineLinkFunction", "ispp", 'i'},
    {"GetLinkFunctionStr", "i", 's'},
    {"GetOutputTypeStr", "s", 's'},
    {"CreateBooster", "pppplpplispP", 'i'},
    {"FreeBooster", "p", 'v'},
    {"GenerateTermUpdate", "pplidlpD", 'i'},
    {"GetTermUpdateSplits", "plLp", 'i'},
    {"GetTermUpdate", "pp", 'i'},
    {"SetTermUpdate", "plp", 'i'},
    {"ApplyTermUpdate", "pD", 'i'},
    {"GetBestTermScores", "plp", 'i'},
    {"GetCurrentTermScores", "plp", 'i'},
    {"CreateInteractionDetector", "pppispP", 'i'},
    {"FreeInteractionDetector", "p", 'v'},
    {"CalcInteractionStrength", "plpillD", 'i'},
};

// Lower-case i, l and d pass by value, while their capitals are typed pointers that take a byref.
// Plain p is c_void_p, which accepts an integer address from ptr as well as None for null.
py::object c_type(char code, py::handle callback_type) {
    py::handle c = ctypes();
    switch (code) {
        case 'i': return c.attr("c_int32");
        case 'l': return c.attr("c_int64");
        case 'd': return c.attr("c_double");
        case 'p': return c.attr("c_void_p");
        case 's': return c.attr("c_char_p");
        case 'I': return c.attr("POINTER")(c.attr("c_int32"));
        case 'L': return c.attr("POINTER")(c.attr("c_int64"));
        case 'D': return c.attr("POINTER")(c.attr("c_double"));
        case 'P': return c.attr("POINTER")(c.attr("c_void_p"));
        case 'c': return py::reinterpret_borrow<py::object>(callback_type);
        // 'v' ends here: None as restype tells ctypes that the function returns nothing.
        default: return py::none();
    }
}


// ---- Native: location, opening, singleton, logging -----------------------------

py::object ebm_lib_path(bool debug) {
    // Looks on the system's own search path first, then for the file in the lib folder beside this
    // module. A system without a known search name goes straight to the table, where it will not
    // match and is refused.
    py::handle platform = qv::import("platform");
    const std::string system = platform.attr("system")().cast<std::string>();
    const char* search = system == "Windows" ? "libebm.dll"
                         : system == "Linux" ? "libebm.so"
                         : system == "Darwin" ? "libebm.dylib"
                                              : nullptr;
    if (search != nullptr) {
        // A hit here is returned at once, so debug selects a file only when the bundled library is
        // used.
        py::object hit = qv::import_from("ctypes.util", "find_library")(search);
        if (!hit.is_none()) return hit;
    }
    // The pointer size tells how wide the running process is, which can differ from the machine: a
    // 32-bit Python on a 64-bit system gives 4 * 8 = 32 and is refused below.
    const int64_t bitsize = ctypes().attr("sizeof")(ctypes().attr("c_void_p")).cast<int64_t>() * 8;
    py::handle os_path = qv::import("os.path");
    py::object folder = os_path.attr("dirname")(os_path.attr("abspath")(self_module().attr("__file__")));
    const std::string suffix = debug ? "_debug" : "";
    log_().attr("info")(py::str("Loading native on {0} | debug = {1}").attr("format")(system, debug));
    const std::string machine = platform.attr("machine")().cast<std::string>();
    struct Row { const char* system; const char* machine; const char* file; };
    const Row rows[] = {{"Linux", "x86_64", "libebm_linux_x64"}, {"Windows", "AMD64", "libebm_win_x64"},
                        {"Darwin", "x86_64", "libebm_mac_x64"}, {"Darwin", "arm64", "libebm_mac_arm"}};
    // Read with the same index as rows, so a new row needs its extension at the same position.
    const char* extensions[] = {".so", ".dll", ".dylib", ".dylib"};
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        // Linux on x86_64 gives lib/libebm_linux_x64.so, or lib/libebm_linux_x64_debug.so with
        // debug. System, machine and 64-bit width must all match.
        if (system == rows[i].system && machine == rows[i].machine && bitsize == 64)
            return os_path.attr("join")(folder, "lib", std::string(rows[i].file) + suffix + extensions[i]);
    }
    fail_logged("System " + system + ", platform " + machine + ", bitsize " + std::to_string(bitsize) +
                " not supported for EBM");
}

// Opens the library and declares the signatures of the table's functions before publishing it as
// _unsafe. A failure on the way leaves _unsafe unset, and the singleton is not stored either.
void initialize(py::object self, py::object is_debug) {
    self.attr("is_debug") = is_debug;
    // None records that no log callback has been installed yet; set_logging tests it.
    self.attr("_log_callback_func") = py::none();
    py::object path = native_class().attr("_get_ebm_lib_path")(py::arg("debug") = is_debug);
    py::object lib = ctypes().attr("CDLL")(path);
    py::object callback_type = native_class().attr("_LogCallbackType");
    for (const Entry& e : kTable) {
        py::object f = lib.attr(e.name);  // a missing name fails the opening here
        py::list types;
        for (const char* p = e.params; *p; ++p) types.append(c_type(*p, callback_type));
        f.attr("argtypes") = types;
        // Without a declared result ctypes assumes a C int, which would cut the 64-bit sizes of
        // the Measure functions down to 32 bits.
        f.attr("restype") = c_type(e.result, callback_type);
    }
    self.attr("_unsafe") = lib;
}

// One object per process, kept on the class. is_debug has an effect only on the call that opens
// the library; later calls get the same object whatever they pass.
py::object get_native_singleton(qv::Args& a) {
    py::object cls = py::reinterpret_borrow<py::object>(a.owner());
    if (cls.attr("_native").is_none()) {
        log_().attr("info")("EBM lib loading.");
        py::object native = cls();
        native.attr("_initialize")(a["is_debug"]);
        // Stored only after _initialize has succeeded, so a failed opening leaves None and the
        // next call tries again.
        cls.attr("_native") = native;
    }
    return cls.attr("_native");
}

// The library's log line on `_log`; never fails towards the library.
void native_log(qv::Args& a) {
    try {
        const int64_t level = a["trace_level"].cast<int64_t>();
        py::object message = a["message"].attr("decode")("ascii");
        // These numbers are the _Trace_ constants of Native. Level 0 and unknown levels have no
        // method, and their messages are ignored.
        const char* method = level == 1 ? "error" : level == 2 ? "warning" : level == 3 ? "info" : level == 4 ? "debug" : nullptr;
        // The message is passed as an argument to "%s", so percent signs inside it are not read as
        // format codes.
        if (method != nullptr) log_().attr(method)("%s", message);
    } catch (py::error_already_set&) {
    }
}

// Accepts a level as a logging number or as its name, translates it to the library's trace level,
// and installs the callback the first time that messages are wanted.
void set_logging(qv::Args& a) {
    py::object self = a.self();
    py::object level = a["level"];
    py::handle logging = qv::import("logging");
    // With no level given, the effective level of the "interpret" logger decides, which includes a
    // level inherited from its parents.
    if (level.is_none()) level = logging.attr("getLogger")("interpret").attr("getEffectiveLevel")();
    py::dict table;
    const std::pair<const char*, int> rows[] = {{"DEBUG", 4}, {"INFO", 3}, {"WARNING", 2},
                                                {"ERROR", 1}, {"CRITICAL", 1}, {"NOTSET", 0}};
    // Both spellings go into the table: logging.INFO and "INFO" lead to 3. ERROR and CRITICAL
    // share 1, and NOTSET turns the trace off. A custom number between the standard levels has no
    // entry.
    for (const auto& [name, trace] : rows) {
        table[logging.attr(name)] = trace;
        table[py::str(name)] = trace;
    }
    py::object trace = table[level];  // an unknown level raises KeyError
    // Turning the trace off does not install a callback, and an installed one is kept when the
    // level changes later.
    if (self.attr("_log_callback_func").is_none() && trace.cast<int>() != 0) {
        py::object callback = native_class().attr("_LogCallbackType")(self_module().attr("_native_log_function"));
        // ctypes does not keep a callback object alive for the library. Without this reference it
        // could be collected, and the next log line would call freed memory.
        self.attr("_log_callback_func") = callback;
        fn(self, "SetLogCallback")(callback);
    }
    fn(self, "SetTraceLevel")(trace);
}

// ---- marshalling ---------------------------------------------------------------

py::object make_pointer(qv::Args& a) {
    // The gate before raw addresses: the library sees only a pointer, so type, layout and
    // dimension count must be settled here. The length is not checked and remains the business of
    // the calling method.
    py::object array = a["array"];
    if (array.is_none()) {
        if (qv::truthy(a["is_null_allowed"])) return py::none();
        fail(PyExc_ValueError, "array cannot be None");
    }
    if (!py::isinstance(array, np().attr("ndarray"))) fail(PyExc_ValueError, "array should be an ndarray");
    py::object dtype = a["dtype"];
    // Compared by identity of the scalar type, with no conversion: a float32 array is refused
    // where float64 is expected, since its bytes would be read as other numbers.
    if (!py::object(array.attr("dtype").attr("type")).is(dtype))
        fail(PyExc_ValueError, "array should be an ndarray of type " + text(dtype));
    // The library walks the elements one after another without strides. A view such as x[::2] has
    // gaps between them and must be copied by the caller first.
    if (!qv::truthy(array.attr("flags")["C_CONTIGUOUS"])) fail(PyExc_ValueError, "array should be a contiguous ndarray");
    if (!py::object(array.attr("ndim")).equal(a["ndim"]))
        fail(PyExc_ValueError, "array should have " + text(a["ndim"]) + " dimensions");
    // The first item of "data" is the address of the first element. It holds no reference to the
    // array, which has to outlive the use of the address.
    return array.attr("__array_interface__")["data"][py::int_(0)];
}

// Returns the exception and leaves the raising to raise_native. Code -1 from CreateBooster reads
// "Out of memory in CreateBooster"; the objective codes from -11 to -21 describe the user's text
// and omit the function name.
py::object native_exception(qv::Args& a) {
    const int64_t code = a["error_code"].cast<int64_t>();
    const std::string name = text(a["native_function"]);
    struct Row { int64_t code; const char* message; bool named; };
    static constexpr Row rows[] = {
        {-1, "Out of memory in ", true}, {-2, "Unexpected internal error in ", true},
        {-3, "Illegal native parameter value in ", true}, {-4, "User native parameter value error in ", true},
        {-5, "Thread start failed in ", true}, {-10, "Objective constructor exception in ", true},
        {-11, "Objective parameter unknown", false}, {-12, "Objective parameter value malformed", false},
        {-13, "Objective parameter value out of range", false}, {-14, "Objective parameter mismatch", false},
        {-15, "Unrecognized objective type", false}, {-16, "Illegal objective registration name", false},
        {-17, "Illegal objective parameter name", false}, {-18, "Duplicate objective parameter name", false},
        {-19, "Differential Privacy not supported by the objective", false},
        {-20, "Differential Privacy not supported by an objective parameter value", false},
        {-21, "Illegal value in y for the objective", false}};
    for (const Row& r : rows) {
        if (r.code == code) return py::reinterpret_borrow<py::object>(PyExc_Exception)(std::string(r.message) + (r.named ? name : ""));
    }
    // A code without a row still yields an exception that names the number and the function, so a
    // failure is not lost when the library returns a code this table lacks.
    return py::reinterpret_borrow<py::object>(PyExc_Exception)("Unrecognized native return code " + std::to_string(code) + " in " + name);
}

// Scores the model keeps per sample: a negative count (regression) and 2 classes need 1, three or
// more need one per class, and 0 or 1 class needs none. So -1 gives 1, 2 gives 1, 5 gives 5 and 1
// gives 0.
int64_t count_scores(int64_t n) { return n < 0 ? 1 : n == 2 ? 1 : n > 2 ? n : 0; }

// A generator state must be exactly MeasureRNG bytes: the library reads that many.
void check_rng(py::handle native, py::handle rng) {
    // None is a legal generator and goes to the library as a null pointer, except in create, copy
    // and branch, which return None themselves.
    if (rng.is_none()) return;
    const int64_t expected = fn(native, "MeasureRNG")().cast<int64_t>();
    // Only a one-dimensional array of the wrong length is refused here. Other unsuitable values,
    // such as a list or a 2-D array, are left to the checks in _make_pointer, which run when the
    // pointer is made.
    if (py::isinstance(rng, np().attr("ndarray")) && length(rng) != expected && rng.attr("ndim").cast<int>() == 1)
        fail(PyExc_ValueError, "rng should be a generator state of " + std::to_string(expected) + " bytes (made by "
                               "Native.create_rng, copy_rng or branch_rng), got " + std::to_string(length(rng)));
}

// ---- binning ---------------------------------------------------------------------

void check_max_cuts(py::handle max_cuts) {
    // max_cuts sizes the output buffer, so it is checked before the allocation. Zero is allowed
    // and gives an empty buffer.
    if (max_cuts.cast<int64_t>() < 0) fail(PyExc_Exception, "max_cuts can't be negative: " + text(max_cuts) + ".");
}

py::object cut_quantile(qv::Args& a) {
    check_max_cuts(a["max_cuts"]);
    py::object col = a["X_col"];
    py::object cuts = empty(a["max_cuts"], "float64");
    // The count works in both directions: the library reads the capacity of the buffer from it and
    // leaves the number of cuts written.
    py::object count = c_var("c_int64", a["max_cuts"]);
    check_code(fn(a.self(), "CutQuantile")(length(col), ptr(col, "float64"), a["min_samples_bin"],
                                            py::int_(qv::truthy(a["is_rounded"]) ? 1 : 0), ref(count), ptr(cuts, "float64")),
               "CutQuantile");
    // The cuts that were asked for but not found are trimmed off: with max_cuts 10 and 4 cuts
    // written, the result holds the first 4. It is a view that keeps the whole buffer alive.
    return cuts[py::slice(py::none(), value_of(count), py::none())];
}

py::object cut_uniform(qv::Args& a) {
    check_max_cuts(a["max_cuts"]);
    py::object col = a["X_col"];
    py::object cuts = empty(a["max_cuts"], "float64");
    // Unlike the other two cutters this function returns the count itself, with no error code, so
    // there is nothing for check_code to test.
    py::object written = fn(a.self(), "CutUniform")(length(col), ptr(col, "float64"), a["max_cuts"], ptr(cuts, "float64"));
    // Never past the buffer, whatever the library reports.
    const int64_t count = std::clamp<int64_t>(written.cast<int64_t>(), 0, a["max_cuts"].cast<int64_t>());
    return cuts[py::slice(py::none(), py::int_(count), py::none())];
}

py::object cut_winsorized(qv::Args& a) {
    check_max_cuts(a["max_cuts"]);
    py::object col = a["X_col"];
    py::object cuts = empty(a["max_cuts"], "float64");
    // As in cut_quantile, the capacity goes in and the number of cuts written comes out through
    // the same variable.
    py::object count = c_var("c_int64", a["max_cuts"]);
    check_code(fn(a.self(), "CutWinsorized")(length(col), ptr(col, "float64"), ref(count), ptr(cuts, "float64")),
               "CutWinsorized");
    return cuts[py::slice(py::none(), value_of(count), py::none())];
}

py::object discretize(qv::Args& a) {
    py::object col = a["X_col"], cuts = a["cuts"];
    const int64_t n = col.attr("shape")[py::int_(0)].cast<int64_t>();
    py::object bins = empty(py::int_(n), "int64");
    // All pointers are made before the call because C++ leaves the order of evaluating call
    // arguments open. This way a bad X_col is reported before bad cuts.
    py::object pc = ptr(col, "float64"), pk = ptr(cuts, "float64"), pb = ptr(bins, "int64");
    check_code(fn(a.self(), "Discretize")(n, pc, cuts.attr("shape")[py::int_(0)], pk, pb), "Discretize");
    return bins;
}

py::object histogram_cut_count(qv::Args& a) {
    py::object col = a["X_col"];
    // The native result is handed back as it is; it is a count and not an error code.
    return fn(a.self(), "GetHistogramCutCount")(length(col), ptr(col, "float64"));
}

py::object suggest_graph_bounds(qv::Args& a) {
    py::object cuts = a["cuts"];
    const double nan = std::numeric_limits<double>::quiet_NaN();
    py::object low = c_var("c_double", py::float_(nan)), high = c_var("c_double", py::float_(nan));
    const int64_t n = length(cuts);
    // Only the two ends of cuts reach the library: [1.5, 2.0, 7.0] sends 1.5 and 7.0 with a count
    // of 3. Without cuts both ends are NaN and the count is 0, since there is no element to index.
    py::object first = n > 0 ? cuts[py::int_(0)] : py::float_(nan);
    py::object last = n > 0 ? cuts[py::int_(-1)] : py::float_(nan);
    check_code(fn(a.self(), "SuggestGraphBounds")(n, first, last, a["min_feature_val"], a["max_feature_val"], ref(low),
                                                   ref(high)),
               "SuggestGraphBounds");
    return py::make_tuple(value_of(low), value_of(high));
}

py::object clean_float(qv::Args& a) {
    // CleanFloats works in place on an array, so the single value is wrapped in a one-element
    // float64 array and read back from it afterwards.
    py::object values = np().attr("array")(py::make_tuple(a["val"]), np().attr("float64"));
    fn(a.self(), "CleanFloats")(1, ptr(values, "float64"));
    return values[py::int_(0)];
}

// ---- links -----------------------------------------------------------------------

py::object determine_link(qv::Args& a) {
    // Maps an objective text to its link name and parameter in two native calls: the first yields
    // a numeric link code, the second the name for that code.
    py::object objective = a["objective"];
    if (blank(objective)) fail_logged("objective must be specified");
    py::object code = c_var("c_int32", py::int_(0));
    // Starts as NaN, so a link for which the library writes no parameter is reported as NaN.
    py::object param = c_var("c_double", py::float_(std::numeric_limits<double>::quiet_NaN()));
    py::bytes encoded = ascii(objective);
    // addressof gives plain integers for parameters declared as 'p'. They do not keep their
    // variables alive, which is why code and param are locals that last beyond the call.
    check_code(fn(a.self(), "DetermineLinkFunction")(py::int_(qv::truthy(a["is_private"]) ? 1 : 0), encoded,
                                                      ctypes().attr("addressof")(code), ctypes().attr("addressof")(param)),
               "DetermineLinkFunction");
    py::object name = fn(a.self(), "GetLinkFunctionStr")(value_of(code));
    // A null C string arrives as None. Together with an empty one it means that the library has no
    // name for its own code, which is reported as an internal error and not as the user's.
    if (name.is_none() || py::len(name) == 0) fail_logged("internal error in call to DetermineLinkFunction");
    return py::make_tuple(name.attr("decode")("ascii"), value_of(param));
}

py::object get_output_type(qv::Args& a) {
    py::object link = a["link"];
    if (blank(link)) fail_logged("link must be set to a value");
    // This function returns text and no error code, so an unknown link shows up only as a null or
    // empty result.
    py::object out = fn(a.self(), "GetOutputTypeStr")(ascii(link));
    if (out.is_none() || py::len(out) == 0) fail_logged("unrecognized link function type: " + text(link));
    return out.attr("decode")("ascii");
}

// ---- the packed data set -----------------------------------------------------------

py::object checked_size(py::handle result, const char* function) {
    // The Measure functions use one number for both outcomes: zero or more is a size, below zero
    // an error code. The value is therefore tested before it is passed on as a size.
    if (result.cast<int64_t>() < 0) raise_native(result.cast<int64_t>(), function);
    return py::reinterpret_borrow<py::object>(result);
}

// The data set is a one-dimensional array of ubyte, so its length is also its size in bytes.
py::object dataset_size(py::handle dataset) { return py::int_(length(dataset)); }

// Operations that hand the library the data set's address alone first check
// it whole (magic, recorded against real size, bounds, indexes).
void check_whole(py::handle native, py::handle dataset) { native.attr("check_dataset")(dataset); }

// The measure_ methods report how much room a part takes, the fill_ methods write it into a buffer
// the caller has allocated, and the extract_ methods read it back. The fill_ methods pass the
// buffer's length along, and the extract_ methods run check_dataset first.
void define_dataset(qv::ClassBuilder& cls) {
    cls.method("measure_dataset_header", "self, n_features, n_weights, n_targets", [](qv::Args& a) {
        return checked_size(fn(a.self(), "MeasureDataSetHeader")(a["n_features"], a["n_weights"], a["n_targets"]),
                            "MeasureDataSetHeader");
    });
    cls.method("measure_feature", "self, n_bins, is_missing, is_unknown, is_nominal, bin_indexes", [](qv::Args& a) {
        py::object bins = a["bin_indexes"];
        return checked_size(fn(a.self(), "MeasureFeature")(a["n_bins"], a["is_missing"], a["is_unknown"], a["is_nominal"],
                                                           length(bins), ptr(bins, "int64")),
                            "MeasureFeature");
    });
    cls.method("measure_weight", "self, weights", [](qv::Args& a) {
        py::object w = a["weights"];
        return checked_size(fn(a.self(), "MeasureWeight")(length(w), ptr(w, "float64")), "MeasureWeight");
    });
    cls.method("measure_classification_target", "self, n_classes, targets", [](qv::Args& a) {
        py::object t = a["targets"];
        return checked_size(fn(a.self(), "MeasureClassificationTarget")(a["n_classes"], length(t), ptr(t, "int64")),
                            "MeasureClassificationTarget");
    });
    cls.method("measure_regression_target", "self, targets", [](qv::Args& a) {
        py::object t = a["targets"];
        return checked_size(fn(a.self(), "MeasureRegressionTarget")(length(t), ptr(t, "float64")),
                            "MeasureRegressionTarget");
    });
    cls.method("fill_dataset_header", "self, n_features, n_weights, n_targets, dataset", [](qv::Args& a) {
        py::object d = a["dataset"];
        check_code(fn(a.self(), "FillDataSetHeader")(a["n_features"], a["n_weights"], a["n_targets"], dataset_size(d),
                                                      ptr(d, "ubyte")),
                   "FillDataSetHeader");
    });
    cls.method("fill_feature", "self, n_bins, is_missing, is_unknown, is_nominal, bin_indexes, dataset", [](qv::Args& a) {
        py::object bins = a["bin_indexes"], d = a["dataset"];
        // Made ahead of the call, so an unsuitable bin_indexes array is reported before an
        // unsuitable data set; the order of evaluation inside the call itself is not fixed. The
        // other fill_ methods with an input array do the same.
        py::object pb = ptr(bins, "int64");
        check_code(fn(a.self(), "FillFeature")(a["n_bins"], a["is_missing"], a["is_unknown"], a["is_nominal"],
                                                length(bins), pb, dataset_size(d), ptr(d, "ubyte")),
                   "FillFeature");
    });
    cls.method("fill_weight", "self, weights, dataset", [](qv::Args& a) {
        py::object w = a["weights"], d = a["dataset"];
        py::object pw = ptr(w, "float64");
        check_code(fn(a.self(), "FillWeight")(length(w), pw, dataset_size(d), ptr(d, "ubyte")), "FillWeight");
    });
    cls.method("fill_classification_target", "self, n_classes, targets, dataset", [](qv::Args& a) {
        py::object t = a["targets"], d = a["dataset"];
        py::object pt = ptr(t, "int64");
        check_code(fn(a.self(), "FillClassificationTarget")(a["n_classes"], length(t), pt, dataset_size(d), ptr(d, "ubyte")),
                   "FillClassificationTarget");
    });
    cls.method("fill_regression_target", "self, targets, dataset", [](qv::Args& a) {
        py::object t = a["targets"], d = a["dataset"];
        py::object pt = ptr(t, "float64");
        check_code(fn(a.self(), "FillRegressionTarget")(length(t), pt, dataset_size(d), ptr(d, "ubyte")),
                   "FillRegressionTarget");
    });
    cls.method("check_dataset", "self, dataset", [](qv::Args& a) {
        py::object d = a["dataset"];
        py::object pd = ptr(d, "ubyte");
        check_code(fn(a.self(), "CheckDataSet")(dataset_size(d), pd), "CheckDataSet");
    });
    cls.method("extract_dataset_header", "self, dataset", [](qv::Args& a) {
        py::object d = a["dataset"];
        // The pointer is made first, so a wrong type or layout is refused with its own message
        // before the contents are checked.
        py::object pd = ptr(d, "ubyte");
        check_whole(a.self(), d);
        py::object v[4];
        for (auto& each : v) each = c_var("c_int64", py::int_(-1));
        check_code(fn(a.self(), "ExtractDataSetHeader")(pd, ref(v[0]), ref(v[1]), ref(v[2]), ref(v[3])),
                   "ExtractDataSetHeader");
        // In order: samples, features, weights and targets, which is how read_shape takes them
        // apart.
        return py::make_tuple(value_of(v[0]), value_of(v[1]), value_of(v[2]), value_of(v[3]));
    });
    cls.method("extract_bin_counts", "self, dataset, n_features", [](qv::Args& a) {
        py::object d = a["dataset"];
        // The caller's n_features sets both the buffer size and the count told to the library, so
        // the two cannot disagree.
        py::object counts = empty(a["n_features"], "int64");
        py::object pd = ptr(d, "ubyte");
        check_whole(a.self(), d);
        check_code(fn(a.self(), "ExtractBinCounts")(pd, a["n_features"], ptr(counts, "int64")), "ExtractBinCounts");
        return counts;
    });
    cls.method("extract_target_classes", "self, dataset, n_targets", [](qv::Args& a) {
        py::object d = a["dataset"];
        py::object counts = empty(a["n_targets"], "int64");
        py::object pd = ptr(d, "ubyte");
        check_whole(a.self(), d);
        check_code(fn(a.self(), "ExtractTargetClasses")(pd, a["n_targets"], ptr(counts, "int64")),
                   "ExtractTargetClasses");
        return counts;
    });
}

// ---- generators and bags -----------------------------------------------------------

py::object new_state(py::handle native) {
    // The size of a generator state is the library's to decide, so it is asked for and not written
    // down here. check_rng compares against the same number.
    return empty(fn(native, "MeasureRNG")(), "ubyte");
}

void define_random(qv::ClassBuilder& cls) {
    cls.method("create_rng", "self, random_state", [](qv::Args& a) -> py::object {
        py::object seed = a["random_state"];
        if (seed.is_none()) return py::none();
        const py::int_ value(seed);
        // ctypes cuts an integer down to 32 bits without an error: 2147483648 would silently
        // become the seed -2147483648. The range is tested on Python integers, which do not
        // overflow.
        if (value < py::int_(-2147483648LL) || value > py::int_(2147483647LL))
            fail_logged("random_state of \"" + text(seed) + "\" must be cleaned to be a 32-bit signed integer before calling create_rng");
        py::object state = new_state(a.self());
        fn(a.self(), "InitRNG")(value, ptr(state, "ubyte"));
        return state;
    });
    // Both methods take a source state and fill a newly allocated one, and differ only in the
    // native function. The lambda copies the pointer to its name, which is a string literal and
    // outlives the loop.
    for (const char* name : {"copy_rng", "branch_rng"}) {
        const char* native = std::string(name) == "copy_rng" ? "CopyRNG" : "BranchRNG";
        cls.method(name, "self, rng", [native](qv::Args& a) -> py::object {
            py::object rng = a["rng"];
            if (rng.is_none()) return py::none();
            check_rng(a.self(), rng);
            py::object state = new_state(a.self());
            fn(a.self(), native)(ptr(rng, "ubyte"), ptr(state, "ubyte"));
            return state;
        });
    }
    cls.method("generate_seed", "self, rng", [](qv::Args& a) {
        check_rng(a.self(), a["rng"]);
        py::object seed = c_var("c_int32", py::int_(0));
        // The rng may be None, which reaches the library as null; otherwise its state is passed by
        // address, not as a copy.
        check_code(fn(a.self(), "GenerateSeed")(ptr(a["rng"], "ubyte", 1, true), ref(seed)), "GenerateSeed");
        return value_of(seed);
    });
    cls.method("generate_gaussian_random", "self, rng, stddev, count", [](qv::Args& a) {
        check_rng(a.self(), a["rng"]);
        py::object out = empty(a["count"], "float64");
        check_code(fn(a.self(), "GenerateGaussianRandom")(ptr(a["rng"], "ubyte", 1, true), a["stddev"], a["count"],
                                                           ptr(out, "float64")),
                   "GenerateGaussianRandom");
        return out;
    });
    cls.method("sample_without_replacement", "self, rng, count_training_samples, count_validation_samples",
               [](qv::Args& a) {
                   check_rng(a.self(), a["rng"]);
                   // One int8 entry per sample, training and validation together: counts of 80 and
                   // 20 give a bag of 100.
                   py::object bag = empty(a["count_training_samples"] + a["count_validation_samples"], "int8");
                   check_code(fn(a.self(), "SampleWithoutReplacement")(ptr(a["rng"], "ubyte", 1, true),
                                                                        a["count_training_samples"],
                                                                        a["count_validation_samples"], ptr(bag, "int8")),
                              "SampleWithoutReplacement");
                   return bag;
               });
    cls.method("sample_without_replacement_stratified",
               "self, rng, n_classes, count_training_samples, count_validation_samples, targets", [](qv::Args& a) {
                   py::object total = a["count_training_samples"] + a["count_validation_samples"];
                   // The library gets the targets as an address without a length and infers their
                   // number from the two counts. Counts of 3 and 2 with only 4 targets would make
                   // it read past the end.
                   if (!total.equal(py::int_(length(a["targets"]))))
                       fail(PyExc_ValueError, "count_training_samples + count_validation_samples should be equal to len(targets)");
                   check_rng(a.self(), a["rng"]);
                   py::object bag = empty(total, "int8");
                   check_code(fn(a.self(), "SampleWithoutReplacementStratified")(
                                  ptr(a["rng"], "ubyte", 1, true), a["n_classes"], a["count_training_samples"],
                                  a["count_validation_samples"], ptr(a["targets"], "int64"), ptr(bag, "int8")),
                              "SampleWithoutReplacementStratified");
                   return bag;
               });
}

// ---- the scoped handles ------------------------------------------------------------

struct DataSetShape {
    // n_scores is the number of scores per sample as count_scores gives it, 0 for a single class.
    // n_bagged is the number of samples with a non-zero bag entry, or n_samples when there is no
    // bag.
    int64_t n_samples, n_features, n_scores, n_bagged;
};

// The checks both handles make on entering: header, scores, bag, init scores.
DataSetShape read_shape(py::handle native, py::handle self) {
    // extract_dataset_header checks the whole packed buffer before reading it, so the native
    // constructors that follow get a data set that has passed check_dataset.
    py::tuple header = native.attr("extract_dataset_header")(self.attr("dataset"));
    DataSetShape s{header[0].cast<int64_t>(), header[1].cast<int64_t>(), 0, 0};
    const int64_t n_weights = header[2].cast<int64_t>(), n_targets = header[3].cast<int64_t>();
    if (n_weights != 0 && n_weights != 1) fail(PyExc_ValueError, "n_weights must be 0 or 1");
    if (n_targets != 1) fail(PyExc_ValueError, "n_targets must be 1");
    py::object classes = native.attr("extract_target_classes")(self.attr("dataset"), n_targets);
    // The data set has exactly one target at this point, so the sum is that target's score count.
    for (py::handle c : classes) s.n_scores += count_scores(c.cast<int64_t>());
    s.n_bagged = s.n_samples;
    py::object bag = self.attr("bag");
    if (!bag.is_none()) {
        if (bag.attr("shape")[py::int_(0)].cast<int64_t>() != s.n_samples) fail(PyExc_ValueError, "bag should be len(n_samples)");
        // Counts entries and not their values: the bag [1, -1, 0, 2] covers 3 samples, so
        // init_scores must then have 3 rows.
        s.n_bagged = np().attr("count_nonzero")(bag).cast<int64_t>();
    }
    py::object init = self.attr("init_scores");
    if (!init.is_none()) {
        py::tuple shape = init.attr("shape");
        if (shape[0].cast<int64_t>() != s.n_bagged)
            fail(PyExc_ValueError, "init_scores should have the same length as the number of non-zero bag entries");
        // With one score per sample the second dimension is not examined here; the dimension count
        // is enforced when the pointer is made. With 3 classes the scores must be (n_bagged, 3).
        if (s.n_scores != 1 && (shape.size() < 2 || shape[1].cast<int64_t>() != s.n_scores))
            fail(PyExc_ValueError, "init_scores should have " + std::to_string(s.n_scores) + " scores");
    }
    return s;
}

py::object handle_of(py::handle self, const char* attr) {
    // The constructors do not create the handle attribute, so an object that was never entered has
    // none. This reads the same as a closed one, whose attribute is None.
    return py::hasattr(self, attr) ? py::object(self.attr(attr)) : py::object(py::none());
}

// Guards the methods that pass the handle on: None would reach the library as a null pointer.
void require_open(py::handle self, const char* attr, const char* what) {
    if (handle_of(self, attr).is_none())
        fail(PyExc_RuntimeError, std::string(what) + " is not open: use it inside its `with` block");
}

// Entering twice would overwrite the only copy of the first handle, and its native object could
// then never be freed.
void refuse_reopen(py::handle self, const char* attr, const char* what) {
    if (!handle_of(self, attr).is_none())
        fail(PyExc_RuntimeError, std::string(what) + " is already open: close it before entering it again");
}

// Frees the native object if there is one and does nothing but log otherwise. Closing twice, or
// without having entered, is therefore harmless.
void close_handle(py::handle self, const char* attr, const char* free_name, const char* start, const char* end) {
    log_().attr("info")(start);
    py::object handle = handle_of(self, attr);
    if (!handle.is_none()) {
        py::object native = singleton();
        // Cleared before the native call, so that the object no longer offers a handle that is
        // about to become invalid and a second close cannot free it again.
        self.attr(attr) = py::none();
        fn(native, free_name)(handle);
    }
    log_().attr("info")(end);
}

void define_detector(qv::Module& m, py::object base) {
    auto cls = m.cls("InteractionDetector", py::make_tuple(base),
                     "A native interaction detector over a packed data set, open inside a `with` block.");
    cls.method("__init__", "self, dataset, bag, init_scores, is_private, objective, experimental_params", [](qv::Args& a) {
        // Only stores the arguments. Nothing is checked or allocated until __enter__, and the
        // arrays are held here for as long as the object lives.
        for (const char* name : {"dataset", "bag", "init_scores", "is_private", "objective", "experimental_params"})
            a.self().attr(name) = a[name];
    });
    cls.method("__enter__", "self", [](qv::Args& a) {
        py::object self = a.self();
        log_().attr("info")("Allocation interaction start");
        // The cheap checks on the Python side come before the singleton is requested, so a blank
        // objective is refused without opening the library.
        if (blank(self.attr("objective"))) fail_logged("objective must be specified");
        refuse_reopen(self, "_interaction_handle", "InteractionDetector");
        py::object native = singleton();
        const DataSetShape s = read_shape(native, self);
        py::object handle = ctypes().attr("c_void_p")(py::none());
        // The elements of a braced list are evaluated from left to right, so a bad argument is
        // reported in a fixed order. The array also keeps the encoded objective alive during the
        // native call.
        py::object args[] = {ptr(self.attr("dataset"), "ubyte"), ptr(self.attr("bag"), "int8", 1, true),
                             ptr(self.attr("init_scores"), "float64", s.n_scores > 1 ? 2 : 1, true),
                             py::int_(qv::truthy(self.attr("is_private")) ? 1 : 0), ascii(self.attr("objective")),
                             ptr(self.attr("experimental_params"), "float64", 1, true)};
        check_code(fn(native, "CreateInteractionDetector")(args[0], args[1], args[2], args[3], args[4], args[5], ref(handle)),
                   "CreateInteractionDetector");
        // Stored as a plain integer and only after creation has succeeded. A failed __enter__
        // leaves the object closed, and it can be entered again.
        self.attr("_interaction_handle") = value_of(handle);
        log_().attr("info")("Allocation interaction end");
        return self;
    });
    cls.method("__exit__", "self, *args", [](qv::Args& a) { a.self().attr("close")(); });
    cls.method("close", "self", [](qv::Args& a) {
        close_handle(a.self(), "_interaction_handle", "FreeInteractionDetector", "Deallocation interaction start",
                     "Deallocation interaction end");
    });
    cls.method("calc_interaction_strength", "self, feature_idxs, interaction_flags, max_cardinality, min_samples_leaf",
               [](qv::Args& a) {
                   log_().attr("info")("Fast interaction strength start");
                   require_open(a.self(), "_interaction_handle", "InteractionDetector");
                   py::object native = singleton();
                   // Converting to int64 accepts a tuple such as (0, 3) and gives the native call
                   // the contiguous array it needs. The local variable keeps it alive while its
                   // address is in use.
                   py::object idxs = np().attr("array")(a["feature_idxs"], np().attr("int64"));
                   py::object strength = c_var("c_double", py::float_(0.0));
                   check_code(fn(native, "CalcInteractionStrength")(a.self().attr("_interaction_handle"), length(idxs),
                                                                     ptr(idxs, "int64"), a["interaction_flags"],
                                                                     a["max_cardinality"], a["min_samples_leaf"], ref(strength)),
                              "CalcInteractionStrength");
                   log_().attr("info")("Fast interaction strength end");
                   return value_of(strength);
               });
    cls.build(m);
}

py::object term_shape(py::handle booster, py::handle term_idx) {
    // A plain tuple such as (4, 3), built by term_shapes when the booster was entered.
    return booster.attr("_term_shapes")[term_idx];
}

// Shared by the readers of the best and the current scores, which differ only in the native
// function. It allocates an array in the term's shape and lets the library fill it.
py::object read_term_scores(qv::Args& a, const char* native_name) {
    py::object self = a.self();
    // Without scores per sample there is no tensor to read, so the answer is None and the library
    // is not asked.
    if (self.attr("_term_shapes").is_none()) return py::none();
    require_open(self, "_booster_handle", "Booster");
    py::object shape = term_shape(self, a["term_idx"]);
    py::object native = singleton();
    py::object scores = empty(shape, "float64");
    check_code(fn(native, native_name)(self.attr("_booster_handle"), a["term_idx"],
                                       ptr(scores, "float64", static_cast<int>(py::len(shape)))),
               native_name);
    return scores;
}

// The shape of every term's score tensor (its features' bin counts, then the
// score count when there are several), or None when the data set holds no scores.
py::object term_shapes(py::handle native, py::handle self, const DataSetShape& s) {
    // A single class has nothing to learn. None is the sign of this for the methods that read or
    // set updates, which then skip their native calls.
    if (s.n_scores <= 0) return py::none();
    py::object bins = native.attr("extract_bin_counts")(self.attr("dataset"), s.n_features);
    py::list shapes;
    for (py::handle term : self.attr("term_features")) {
        py::list shape;
        // With bin counts [4, 7, 3] the term (0, 2) gets the shape (4, 3), and with three classes
        // (4, 3, 3).
        for (py::handle f : term) shape.append(bins[f]);
        if (s.n_scores > 1) shape.append(s.n_scores);
        shapes.append(py::tuple(shape));
    }
    return shapes;
}

// Booster.__enter__: checks the objective and the generator, then creates the
// native booster over the packed data set and keeps its handle.
py::object booster_enter(qv::Args& a) {
    py::object self = a.self();
    log_().attr("info")("Booster allocation start");
    if (blank(self.attr("objective"))) fail_logged("objective must be specified");
    refuse_reopen(self, "_booster_handle", "Booster");
    py::list dims, features;
    // The terms are flattened into two arrays for the library: [(0,), (1, 2)] becomes the lengths
    // [1, 2] and the features [0, 1, 2]. The lengths tell it where one term ends and the next
    // begins.
    for (py::handle term : self.attr("term_features")) {
        dims.append(py::len(term));
        for (py::handle f : term) features.append(f);
    }
    py::object dimension_counts = np().attr("array")(dims, np().attr("int64"));
    py::object feature_indexes = np().attr("array")(features, np().attr("int64"));
    py::object native = singleton();
    // The library gets the state only as an address, so its length is checked before it is used.
    check_rng(native, self.attr("rng"));
    self.attr("_term_idx") = -1;  // a fresh start, also after a close
    const DataSetShape s = read_shape(native, self);
    self.attr("_term_shapes") = py::none();  // stays None when reading the bin counts fails
    self.attr("_term_shapes") = term_shapes(native, self, s);
    py::object handle = ctypes().attr("c_void_p")(py::none());
    // Evaluated from left to right as a braced list, with the argument checks in that order. The
    // entries follow CreateBooster's letters in kTable; the handle is the twelfth and last
    // argument.
    py::object args[] = {ptr(self.attr("rng"), "ubyte", 1, true), ptr(self.attr("dataset"), "ubyte"),
                         ptr(self.attr("bag"), "int8", 1, true),
                         ptr(self.attr("init_scores"), "float64", s.n_scores > 1 ? 2 : 1, true),
                         py::int_(length(dimension_counts)), ptr(dimension_counts, "int64"),
                         ptr(feature_indexes, "int64"), self.attr("n_inner_bags"),
                         py::int_(qv::truthy(self.attr("is_private")) ? 1 : 0), ascii(self.attr("objective")),
                         ptr(self.attr("experimental_params"), "float64", 1, true)};
    check_code(fn(native, "CreateBooster")(args[0], args[1], args[2], args[3], args[4], args[5], args[6], args[7],
                                           args[8], args[9], args[10], ref(handle)),
               "CreateBooster");
    // As with the detector, the handle is stored only on success, so a failed __enter__ leaves
    // nothing to free.
    self.attr("_booster_handle") = value_of(handle);
    log_().attr("info")("Booster allocation end");
    return self;
}

void define_booster(qv::Module& m, py::object base) {
    auto cls = m.cls("Booster", py::make_tuple(base),
                     "A native booster of additive terms over a packed data set, open inside a `with` block.");
    cls.method("__init__", "self, dataset, bag, init_scores, term_features, n_inner_bags, rng, is_private, objective, "
                           "experimental_params",
               [](qv::Args& a) {
                   for (const char* name : {"dataset", "bag", "init_scores", "term_features", "n_inner_bags", "rng",
                                            "is_private", "objective", "experimental_params"})
                       a.self().attr(name) = a[name];
                   // _term_idx names the term whose update is pending in the native booster, and
                   // -1 means none. The methods that read an update depend on it.
                   a.self().attr("_term_idx") = -1;
               });
    cls.method("__enter__", "self", booster_enter);
    cls.method("__exit__", "self, *args", [](qv::Args& a) { a.self().attr("close")(); });
    cls.method("close", "self", [](qv::Args& a) {
        close_handle(a.self(), "_booster_handle", "FreeBooster", "Deallocation boosting start", "Deallocation boosting end");
    });
    cls.method("generate_term_update", "self, rng, term_idx, boost_flags, learning_rate, min_samples_leaf, max_leaves",
               [](qv::Args& a) {
                   py::object self = a.self();
                   // Forgotten first and set again only after success. If anything below fails,
                   // get_term_update refuses instead of handing out an update that may be stale.
                   self.attr("_term_idx") = -1;
                   require_open(self, "_booster_handle", "Booster");
                   py::object native = singleton();
                   check_rng(native, a["rng"]);
                   py::object gain = c_var("c_double", py::float_(0.0));
                   py::object term = self.attr("term_features")[a["term_idx"]];
                   // One limit per dimension of the term, all the same: a pair with max_leaves 3
                   // gives [3, 3].
                   py::object leaves = np().attr("full")(py::len(term), a["max_leaves"], np().attr("int64"));
                   check_code(fn(native, "GenerateTermUpdate")(ptr(a["rng"], "ubyte", 1, true), self.attr("_booster_handle"),
                                                                a["term_idx"], a["boost_flags"], a["learning_rate"],
                                                                a["min_samples_leaf"], ptr(leaves, "int64"), ref(gain)),
                              "GenerateTermUpdate");
                   // From here on get_term_update and get_term_update_splits may be called for
                   // this term, until an update is applied or another one is started.
                   self.attr("_term_idx") = a["term_idx"];
                   return value_of(gain);
               });
    cls.method("apply_term_update", "self", [](qv::Args& a) {
        py::object self = a.self();
        // Applying uses up the pending update. An update has to be generated or set again before
        // the readers will answer.
        self.attr("_term_idx") = -1;
        require_open(self, "_booster_handle", "Booster");
        py::object native = singleton();
        py::object metric = c_var("c_double", py::float_(std::numeric_limits<double>::infinity()));
        check_code(fn(native, "ApplyTermUpdate")(self.attr("_booster_handle"), ref(metric)), "ApplyTermUpdate");
        return value_of(metric);
    });
    cls.method("get_term_update", "self", [](qv::Args& a) -> py::object {
        py::object self = a.self();
        // There must be a pending update from generate_term_update or set_term_update. The check
        // comes first, so it also holds when there are no scores and the answer would be None.
        if (self.attr("_term_idx").cast<int64_t>() < 0) fail(PyExc_RuntimeError, "invalid internal self._term_idx");
        if (self.attr("_term_shapes").is_none()) return py::none();
        require_open(self, "_booster_handle", "Booster");
        py::object native = singleton();
        // The array has the shape of the pending term, not of one that the caller names.
        py::object shape = term_shape(self, self.attr("_term_idx"));
        py::object update = empty(shape, "float64");
        check_code(fn(native, "GetTermUpdate")(self.attr("_booster_handle"),
                                               ptr(update, "float64", static_cast<int>(py::len(shape)))),
                   "GetTermUpdate");
        return update;
    });
    cls.method("set_term_update", "self, term_idx, update_scores", [](qv::Args& a) {
        py::object self = a.self();
        self.attr("_term_idx") = -1;
        py::object update = a["update_scores"];
        if (self.attr("_term_shapes").is_none()) {
            // With no scores the only acceptable update is None. The term is still recorded as
            // pending, so that the methods that read an update behave as they do after a real one.
            if (!update.is_none())
                fail(PyExc_ValueError, "a tensor with 1 class or less would be empty since the predictions would always be the same");
            self.attr("_term_idx") = a["term_idx"];
            return;
        }
        py::object shape = term_shape(self, a["term_idx"]);
        // The library receives no sizes for the tensor and would read as many values as the term
        // has. The shape must therefore match exactly; a (3, 4) array for a (4, 3) term is refused
        // although it holds the same number of values.
        if (!py::tuple(update.attr("shape")).equal(shape))
            fail(PyExc_ValueError, "incorrect tensor shape in call to set_term_update");
        require_open(self, "_booster_handle", "Booster");
        py::object native = singleton();
        check_code(fn(native, "SetTermUpdate")(self.attr("_booster_handle"), a["term_idx"],
                                               ptr(update, "float64", static_cast<int>(py::len(shape)))),
                   "SetTermUpdate");
        self.attr("_term_idx") = a["term_idx"];
    });
    cls.method("get_term_update_splits", "self", [](qv::Args& a) {
        py::object self = a.self();
        if (self.attr("_term_idx").cast<int64_t>() < 0) fail(PyExc_RuntimeError, "invalid internal self._term_idx");
        py::list out;
        // Counts the features of the term and not the axes of its tensor, so the axis for several
        // scores gets no list of splits.
        const auto dims = py::len(self.attr("term_features")[self.attr("_term_idx")]);
        for (std::size_t d = 0; d < dims; ++d) out.append(self.attr("_get_term_update_splits_dimension")(d));
        return out;
    });
    cls.method("_get_term_update_splits_dimension", "self, dimension_index", [](qv::Args& a) {
        py::object self = a.self();
        // Without scores there are no splits, and an empty array keeps the result's form: one
        // array per dimension.
        if (self.attr("_term_shapes").is_none()) return empty(py::int_(0), "int64");
        require_open(self, "_booster_handle", "Booster");
        py::object native = singleton();
        py::object n_bins = term_shape(self, self.attr("_term_idx"))[a["dimension_index"]];
        // Splits lie between neighbouring bins, so 5 bins allow at most 4. The number goes in as
        // the capacity and comes back as the count of splits actually made.
        py::object capacity = n_bins - py::int_(1);
        py::object splits = empty(capacity, "int64");
        py::object count = c_var("c_int64", capacity);
        check_code(fn(native, "GetTermUpdateSplits")(self.attr("_booster_handle"), a["dimension_index"], ref(count),
                                                     ptr(splits, "int64")),
                   "GetTermUpdateSplits");
        return py::object(splits[py::slice(py::none(), value_of(count), py::none())]);
    });
    cls.method("_get_best_term_scores", "self, term_idx", [](qv::Args& a) { return read_term_scores(a, "GetBestTermScores"); });
    cls.method("_get_current_term_scores", "self, term_idx",
               [](qv::Args& a) { return read_term_scores(a, "GetCurrentTermScores"); });
    for (const char* name : {"get_best_model", "get_current_model"}) {
        const char* reader = std::string(name) == "get_best_model" ? "_get_best_term_scores" : "_get_current_term_scores";
        cls.method(name, "self", [reader](qv::Args& a) {
            py::list out;
            const auto terms = py::len(a.self().attr("term_features"));
            // One entry per term in the order of term_features; an entry is None when there are no
            // scores. The reader is called through the object, so a replaced method takes effect.
            for (std::size_t t = 0; t < terms; ++t) out.append(a.self().attr(reader)(t));
            return out;
        });
    }
    cls.build(m);
}

void define_native(qv::Module& m) {
    py::handle c = ctypes();
    auto cls = m.cls("Native", py::tuple(), "The process's one door to the native boosting library.");
    // The boost flags are separate bits and can be combined: 1 and 4 together are passed as 5. The
    // _Trace_ values are the levels that native_log and set_logging use as literal numbers, so a
    // change must be made in all three places.
    const std::pair<const char*, int> constants[] = {
        {"BoostFlags_Default", 0}, {"BoostFlags_DisableNewtonGain", 1}, {"BoostFlags_DisableNewtonUpdate", 2},
        {"BoostFlags_GradientSums", 4}, {"BoostFlags_RandomSplits", 8}, {"InteractionFlags_Default", 0},
        {"InteractionFlags_Pure", 1}, {"_Trace_Off", 0}, {"_Trace_Error", 1}, {"_Trace_Warning", 2},
        {"_Trace_Info", 3}, {"_Trace_Verbose", 4}};
    for (const auto& [name, value] : constants) cls.attr(name, py::int_(value));
    cls.attr("_native", py::none());
    // Describes a callback that takes an int32 and a C string and returns nothing, matching the
    // two parameters of _native_log_function. It has to be set before the library is opened,
    // because the signature of SetLogCallback refers to it.
    cls.attr("_LogCallbackType", c.attr("CFUNCTYPE")(py::none(), c.attr("c_int32"), c.attr("c_char_p")));
    cls.staticmethod("get_native_singleton", "is_debug=False", get_native_singleton);
    cls.staticmethod("_get_ebm_lib_path", "debug=False", [](qv::Args& a) { return ebm_lib_path(qv::truthy(a["debug"])); });
    cls.method("_initialize", "self, is_debug", [](qv::Args& a) { initialize(a.self(), a["is_debug"]); });
    cls.method("set_logging", "self, level=None", set_logging);
    cls.staticmethod("_make_pointer", "array, dtype, ndim=1, is_null_allowed=False", make_pointer);
    cls.staticmethod("_get_native_exception", "error_code, native_function", native_exception);
    cls.staticmethod("get_count_scores_c", "n_classes", [](qv::Args& a) { return count_scores(a["n_classes"].cast<int64_t>()); });
    cls.method("get_histogram_cut_count", "self, X_col", histogram_cut_count);
    cls.method("cut_uniform", "self, X_col, max_cuts", cut_uniform);
    cls.method("cut_quantile", "self, X_col, min_samples_bin, is_rounded, max_cuts", cut_quantile);
    cls.method("cut_winsorized", "self, X_col, max_cuts", cut_winsorized);
    cls.method("discretize", "self, X_col, cuts", discretize);
    // The two defaults marked with ? are supplied as objects in the list below, because NaN has no
    // literal form in the signature text. They mean that the bounds of the feature are unknown.
    cls.method("suggest_graph_bounds", "self, cuts, min_feature_val=?, max_feature_val=?", suggest_graph_bounds, nullptr,
               {py::float_(std::numeric_limits<double>::quiet_NaN()), py::float_(std::numeric_limits<double>::quiet_NaN())});
    cls.method("clean_float", "self, val", clean_float);
    cls.method("determine_link", "self, is_private, objective", determine_link);
    cls.method("get_output_type", "self, link", get_output_type);
    define_dataset(cls);
    define_random(cls);
    cls.build(m);
}

}  // namespace

QV_MODULE(self_module.name) {
    py::object logger = qv::import("logging").attr("getLogger")(m.name());
    // The module's own start and end messages are info lines, so they stay silent until someone
    // lowers this level. The library's messages come through the same logger.
    logger.attr("setLevel")(qv::import("logging").attr("WARNING"));
    m.set("_log", logger);
    // set_logging looks this function up by name on the module when it builds the callback, so the
    // two names must stay the same.
    m.def("_native_log_function", "trace_level, message", native_log);
    define_native(m);
    // Both handle classes derive from this base and replace its __enter__ and __exit__ with
    // methods that create and free the native object.
    py::object base = qv::import_from("contextlib", "AbstractContextManager");
    define_detector(m, base);
    define_booster(m, base);
}

}  // namespace quorvel::models::gaminet::interaction_screening::_native
