// `ale`, the entry of the accumulated local effects engine: checks its
// arguments, tells a continuous, discrete or categorical feature apart and
// hands the work to the matching computation.
#include <string>

#include "prelude.hpp"

// The module's name begins with an underscore and a capital, which C++
// reserves for identifiers; its namespace drops the underscore.
namespace quorvel::testsuite::explain::ale_engine::ALE_generic {

namespace {

// Validation runs first and in full, so a computation starts with a real DataFrame and one or two
// existing column names. One name goes through one_feature, which settles the feature kind, makes
// the checks peculiar to that kind and calls one of three computations; two names go straight to
// the two-dimensional one. The computations and the logger are read as attributes of this module
// when they are needed, so the module body must have set them before ale is called. Argument
// failures leave through fail, whose message is the whole report.
constexpr qv::ThisModule self_module{"quorvel.testsuite.explain.ale_engine._ALE_generic"};
constexpr const char* kOneD = "quorvel.testsuite.explain.ale_engine._src.ALE_1D";
constexpr const char* kTwoD = "quorvel.testsuite.explain.ale_engine._src.ALE_2D";

const char* const kParams =
    "X, predict_func, feature, feature_type='auto', grid_size=20, include_CI=True, C=0.95, encode_fun=None, "
    "predictors=None, plot=True, contour=False, fig=None, ax=None";

const char* const kDoc =
    "Accumulated local effects of one feature (continuous, discrete or categorical, with a confidence band when "
    "include_CI) or of two continuous features.\n\n"
    "Parameters\n----------\n"
    "X : pandas.DataFrame\n    The rows to explain.\n"
    "predict_func : callable\n    Takes a two-dimensional value array, returns one prediction per row.\n"
    "feature : list of one or two str\n    The feature or the two features.\n"
    "feature_type : {'auto', 'numerical', 'discrete', 'categorical'}, default='auto'\n"
    "    One feature only; 'auto': a numeric column with at most 10 distinct values, or at most 0.2% of the "
    "rows, is discrete, any other numeric one numerical, every other kind categorical.\n"
    "grid_size : int, default=20\n    Quantile steps of a continuous feature, and of each of two features.\n"
    "include_CI : bool, default=True\n    Whether the band is computed (one feature).\n"
    "C : float, default=0.95\n    Confidence level of the band, in [0, 1].\n"
    "encode_fun : callable, default=None\n    Encodes the categorical feature's column; needed for it.\n"
    "predictors : list of str, default=None\n    The model's input columns in order; needed for a categorical "
    "feature.\n"
    "plot, contour, fig, ax :\n    Accepted and unused: nothing is drawn.\n\n"
    "Returns\n-------\npandas.DataFrame\n    One feature: indexed by the grid points, columns 'eff', 'size' and "
    "the band; two features: the effect grid.\n\n"
    "Argument errors are raised as Exception with fixed messages.";

// Marked noreturn, so callers can put it in a bare if and carry on as though the condition held.
// It raises plain Exception, so a caller who catches ValueError or TypeError will not catch these
// errors.
[[noreturn]] void fail(const std::string& message) { qv::raise(PyExc_Exception, message); }

py::object logger() { return self_module().attr("logger"); }

// The order of the checks matters: the columns are read only once X is known to be a DataFrame,
// and the names are looked up only once feature is known to be a list of strings.
void check_arguments(qv::Args& a) {
    py::object X = a["X"], feature = a["feature"], feature_type = a["feature_type"];
    if (!py::isinstance(X, qv::import_from("pandas", "DataFrame")))
        fail("The arguemnt 'X' must be a pandas DataFrame");
    // The list test comes first and short-circuits, so the length is not asked of an object that
    // may have none. A bare string such as 'age' fails here instead of being walked letter by
    // letter, and an empty list fails as well.
    bool names_ok = py::isinstance<py::list>(feature) && py::len(feature) >= 1 && py::len(feature) <= 2;
    if (names_ok)
        for (py::handle name : feature) names_ok = names_ok && py::isinstance<py::str>(name);
    if (!names_ok) fail("The arguemnt 'feature' must be a list of at most two feature names (strings)");
    // Missing names are gathered before failing, so one message reports both when neither of two
    // names is a column.
    py::list missing;
    py::object columns = X.attr("columns");
    for (py::handle name : feature)
        if (!qv::contains(columns, name)) missing.append(name);
    if (py::len(missing))
        fail("Feature(s) " + std::string(py::str(missing)) + " was(were) not found in the column names of X");
    bool known = false;
    for (const char* kind : {"auto", "numerical", "discrete", "categorical"}) known = known || qv::equals(feature_type, kind);
    if (!known) {
        // The rejected value is printed because the fixed message below does not contain it.
        qv::import("builtins").attr("print")(feature_type);
        fail("The argument 'feature_type' should be 'auto', 'numerical', 'discrete', or 'categorical'");
    }
}

// 'auto': numbers are discrete with at most 10 distinct values or at most
// 0.2 % of the rows distinct, numerical otherwise; every other kind is
// categorical.
std::string detected_kind(py::handle column, long distinct, py::ssize_t rows) {
    logger().attr("debug")("Detecteing feature type ....");
    const std::string kind = py::str(column.attr("dtype").attr("kind"));
    if (kind == "i" || kind == "u" || kind == "f") {
        // With 10,000 rows, 20 distinct values give 0.002 and count as discrete, while 21 give
        // 0.0021 and count as numerical. An empty column has zero distinct values, so the first
        // test decides and the division by zero rows is not reached.
        const bool few = distinct <= 10 || static_cast<double>(distinct) / static_cast<double>(rows) <= 0.002;
        logger().attr("info")(few ? "Discrete feature detected." : "numerical feature detected.");
        return few ? "discrete" : "numerical";
    }
    // Booleans land here too: NumPy gives them the kind 'b', which is not among the three numeric
    // kinds tested above.
    logger().attr("info")("categorical feature detected.");
    return "categorical";
}

py::object one_feature(qv::Args& a) {
    py::object X = a["X"], name = a["feature"][py::int_(0)];
    // The confidence level is examined only when a band is wanted, so an out-of-range C passes
    // unnoticed with include_CI off. The two-feature path does not look at C either.
    if (py::bool_(a["include_CI"])) {
        py::object C = a["C"];
        if (!(qv::compare(C, py::int_(0), Py_GE) && qv::compare(C, py::int_(1), Py_LE)))
            fail("The argument 'C' (confidence level) should be a value between 0 and 1");
    }
    // An explicit kind skips detection and is obeyed whatever the column's dtype, so a numeric
    // column can be treated as categorical.
    std::string kind = py::str(a["feature_type"]);
    // the distinct values (missing counted once) decide only the detected kind
    if (kind == "auto")
        kind = detected_kind(X[name], py::int_(X[name].attr("nunique")("dropna"_a = false)).cast<long>(), py::len(X));
    py::module_ self = self_module();
    // The computation is looked up on the module object rather than bound in C++, so replacing the
    // module attribute from Python changes what runs here.
    if (kind == "numerical")
        return self.attr("aleplot_1D_continuous")("X"_a = X, "predict_func"_a = a["predict_func"], "feature"_a = name,
                                                  "grid_size"_a = a["grid_size"], "include_CI"_a = a["include_CI"],
                                                  "C"_a = a["C"]);
    if (kind == "discrete")
        return self.attr("aleplot_1D_discrete")("X"_a = X, "predict_func"_a = a["predict_func"], "feature"_a = name,
                                                "include_CI"_a = a["include_CI"], "C"_a = a["C"]);
    // This point is reached for a categorical feature alone, given or detected, so the two extra
    // arguments stay optional for the other kinds. Both are tested before the model is called.
    if (a.is_none("encode_fun"))
        fail("Argument 'encode_fun' not given. With categorical/string features, an encoding function should be "
             "provided.");
    if (a.is_none("predictors"))
        fail("Argument 'predictors' not given. With categorical/string features, a list of predictors (column "
             "names) should be provided.");
    return self.attr("aleplot_1D_categorical")("X"_a = X, "predict_func"_a = a["predict_func"], "feature"_a = name,
                                               "encode_fun"_a = a["encode_fun"], "predictors"_a = a["predictors"],
                                               "include_CI"_a = a["include_CI"], "C"_a = a["C"]);
}

// After check_arguments the list holds one or two names, so anything that is not one feature is a
// pair. For a pair, feature_type is still validated but then ignored, as are include_CI, C,
// encode_fun and predictors.
py::object ale(qv::Args& a) {
    check_arguments(a);
    if (py::len(a["feature"]) == 1) return one_feature(a);
    return self_module().attr("aleplot_2D_continuous")("X"_a = a["X"], "predict_func"_a = a["predict_func"],
                                                       "features"_a = a["feature"], "grid_size"_a = a["grid_size"]);
}

// The module's own logger at the informational level, with its own output
// in the line format "name:LEVEL: message"; the root logger is left alone,
// so a caller's later logging.basicConfig still takes effect.
py::object make_logger() {
    py::object logging = py::reinterpret_borrow<py::object>(qv::import("logging"));
    py::object log = logging.attr("getLogger")(self_module.name);
    log.attr("setLevel")(logging.attr("INFO"));
    // logging.getLogger returns the same object for the same name, so a second run of the module
    // body would find the handler from the first. Without this test each message would then be
    // written twice.
    if (!py::len(log.attr("handlers"))) {
        py::object handler = logging.attr("StreamHandler")();
        handler.attr("setFormatter")(logging.attr("Formatter")("%(name)s:%(levelname)s: %(message)s"));
        log.attr("addHandler")(handler);
    }
    // With propagation on, a handler on the root logger would repeat each message that this
    // logger's own handler has already written.
    log.attr("propagate") = py::bool_(false);
    return log;
}

}  // namespace

QV_MODULE(self_module.name) {
    m.doc("The entry of the accumulated local effects engine.");
    // These attributes are what one_feature and ale look up by name, so renaming one here breaks
    // the dispatch at call time rather than at compile time.
    for (const char* name : {"aleplot_1D_continuous", "aleplot_1D_discrete", "aleplot_1D_categorical"})
        m.set(name, qv::import_from(kOneD, name));
    m.set("aleplot_2D_continuous", qv::import_from(kTwoD, "aleplot_2D_continuous"));
    m.set("logger", make_logger());
    m.def("ale", kParams, ale, kDoc);
}

}  // namespace quorvel::testsuite::explain::ale_engine::ALE_generic
