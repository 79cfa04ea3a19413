// quorvel.models.fusekernel._impl.config: FuseConfig, the record of every
// setting of the fused-kernel estimator, validated once when built, with
// the path choice and the tree back end's resolved native parameters.
#include "prelude.hpp"

#include "xgb_defaults.hpp"

#include <string>
#include <vector>

namespace quorvel::models::fusekernel::_impl::config {

namespace {

// Builds the Python dataclass FuseConfig from one table of names, annotations and defaults, and
// checks a new record as soon as its fields are set. The module function _default_xgb_params is
// registered first, since the class takes it as the factory of xgb_params. The generated __init__
// then calls __post_init__, which tests the single text settings before their combinations. The
// same test that picks the fitting path inside those checks is exposed as a method, so both give
// one answer. The tree back end's parameters are resolved later, on request, from whatever the
// fields hold at that moment.
constexpr const char* kModule = "quorvel.models.fusekernel._impl.config";
constexpr qv::ThisModule self_module{kModule};

using qv::truthy;


// Goes through a list because the tuple is built from Python floats; an immutable result can be
// shared as a class default by the records.
py::tuple reals(std::initializer_list<double> values) {
    py::list out;
    for (double v : values) out.append(py::float_(v));
    return py::tuple(out);
}

// One row of the settings table; the name and annotation become a class annotation, and the value
// becomes the class attribute that dataclass reads as the default.
struct Field {
    const char* name;
    const char* annotation;
    py::object value;  // default; None for xgb_params, whose default is a fresh map per record
};

// The order of the rows is the order of the constructor's positional parameters, so inserting or
// moving a row changes what positional callers pass. The defaults (hard tree, grid, no spectral
// channel, no tree_depths) select the classic path.
std::vector<Field> fields() {
    py::object none = py::none();
    return {
        {"task", "str", py::str("auto")},
        {"backend", "str", py::str("xgboost")},
        {"gbdt_params", "Optional[dict]", none},
        {"tree", "str", py::str("hard")},
        {"use_xgb", "bool", py::bool_(true)},
        {"use_rbf", "bool", py::bool_(true)},
        {"residual_nw", "bool", py::bool_(false)},
        {"use_spectral", "bool", py::bool_(false)},
        {"spectral_params", "Optional[dict]", none},
        {"tree_depths", "Optional[tuple]", none},
        {"fit_method", "str", py::str("grid")},
        {"sigma2", "Optional[float]", none},
        {"train_tau", "bool", py::bool_(false)},
        {"train_thresholds", "bool", py::bool_(false)},
        {"train_directions", "bool", py::bool_(false)},
        {"tau", "float", py::float_(200.0)},
        {"gate", "str", py::str("sigmoid")},
        {"lam_grid", "tuple", reals({0.003, 0.01, 0.03, 0.1, 0.3, 1.0})},
        {"alpha_grid", "tuple", reals({0.0, 0.25, 0.5, 0.75, 0.9, 1.0})},
        {"beta_mult_grid", "tuple", reals({0.25, 0.5, 1.0, 2.0, 4.0})},
        {"adam_steps", "int", py::int_(200)},
        {"adam_lr", "float", py::float_(0.05)},
        {"alpha_init", "float", py::float_(0.9)},
        {"lam_init", "float", py::float_(0.1)},
        {"nw_rho", "float", py::float_(1.0)},
        {"nw_topk", "Optional[int]", py::int_(200)},
        {"gamma_max", "float", py::float_(1.0)},
        {"support_cap", "int", py::int_(6000)},
        {"query_frac", "float", py::float_(0.2)},
        {"oof_folds", "int", py::int_(5)},
        {"seed", "int", py::int_(0)},
        {"select_cap", "int", py::int_(2000)},
        {"fusion_cap", "int", py::int_(60)},
        {"xgb_params", "dict", none},
    };
}

// Matching is by Python equality with the exact words, so "Grid" does not match "grid".
bool one_of(py::handle value, std::initializer_list<const char*> allowed) {
    for (const char* text : allowed)
        if (qv::equals(value, text)) return true;
    return false;
}

[[noreturn]] void invalid(const std::string& message) { qv::raise(PyExc_ValueError, message); }

std::string printed(py::handle value) { return py::repr(value).cast<std::string>(); }

// tree_depths counts here only when it is neither None nor empty: (3, 6) selects the general path,
// while () leaves the choice to the other two tests. Of the fit methods, grid and adam are the two
// that stay on the classic path.
bool uses_general_path(py::handle self) {
    if (truthy(self.attr("use_spectral"))) return true;
    py::object depths = self.attr("tree_depths");
    if (!depths.is_none() && truthy(depths)) return true;
    return one_of(self.attr("fit_method"), {"oof", "nlml", "gcv", "sure"});
}

void check_texts(py::handle self) {
    if (!one_of(self.attr("task"), {"auto", "regression", "classification"}))
        invalid("task must be auto|regression|classification, got " + printed(self.attr("task")));
    if (!one_of(self.attr("backend"), {"xgboost", "lightgbm", "catboost"}))
        invalid("backend must be xgboost|lightgbm|catboost, got " + printed(self.attr("backend")));
    if (!one_of(self.attr("tree"), {"hard", "soft"}))
        invalid("tree must be 'hard' or 'soft', got " + printed(self.attr("tree")));
    if (!one_of(self.attr("gate"), {"sigmoid", "sparsemax"}))
        invalid("gate must be 'sigmoid' or 'sparsemax', got " + printed(self.attr("gate")));
    if (!one_of(self.attr("fit_method"), {"oof", "nlml", "grid", "adam", "gcv", "sure"}))
        invalid("fit_method must be oof|nlml|grid|adam|gcv|sure, got " + printed(self.attr("fit_method")));
}

// Assumes check_texts has passed, so tree and fit_method hold known words.
void check_combinations(py::handle self) {
    const bool soft = qv::equals(self.attr("tree"), "soft");
    if (!truthy(self.attr("use_xgb")) && !truthy(self.attr("use_rbf")) && !truthy(self.attr("use_spectral")))
        invalid("at least one of use_xgb / use_rbf / use_spectral must be True");
    const bool training = truthy(self.attr("train_tau")) || truthy(self.attr("train_thresholds")) ||
                          truthy(self.attr("train_directions"));
    if (training && !(soft && qv::equals(self.attr("fit_method"), "adam")))
        invalid("soft-tree training flags require tree='soft' and fit_method='adam'");
    // This test is on None, not on emptiness: tree_depths=() with tree='soft' is refused here
    // although it would not select the general path.
    if (!self.attr("tree_depths").is_none() && soft)
        invalid("tree_depths fuses hard co-membership kernels; set tree='hard'");
    // Reached with a soft tree when use_spectral or a support-scored fit_method selected the
    // general path. With use_xgb off there is no tree channel to conflict, so the same settings
    // pass.
    if (uses_general_path(self) && truthy(self.attr("use_xgb")) && soft)
        invalid(
            "the general path (spectral / multi-depth / gcv / sure) uses hard co-membership; set tree='hard', "
            "or drop those options to use the classic two-channel path with soft trees");
}

// Runs after the generated __init__: the first failing check raises.
void post_init(qv::Args& a) {
    check_texts(a.self());
    check_combinations(a.self());
}

// The first source that applies wins, and the sources are not merged. An empty gbdt_params is not
// None, so it yields an empty map instead of the defaults.
py::object resolved_gbdt_params(qv::Args& a) {
    py::object self = a.self();
    if (!self.attr("gbdt_params").is_none()) return qv::dict_copy(self.attr("gbdt_params"));
    if (qv::equals(self.attr("backend"), "xgboost")) return qv::dict_copy(self.attr("xgb_params"));
    return qv::import("quorvel.models.fusekernel._impl.backends").attr("default_params")(self.attr("backend"));
}

void define_config(qv::Module& m) {
    py::handle dataclasses = qv::import("dataclasses");
    qv::ClassBuilder cls = m.cls("FuseConfig", py::tuple(),
                                 "Every setting of the fused-kernel estimator; validated once at construction\n"
                                 "(reassigned fields are not checked again).");
    py::dict annotations;
    // dataclass takes its fields, and their order, from this map; a default without an annotation
    // would stay a plain class attribute.
    for (const Field& f : fields()) annotations[f.name] = f.annotation;
    cls.attr("__annotations__", annotations);
    for (const Field& f : fields()) {
        // dataclass rejects a plain dict as a default, because the records would share it; the
        // factory gives each record its own map.
        if (std::string(f.name) == "xgb_params")
            cls.attr(f.name, dataclasses.attr("field")("default_factory"_a = m.obj().attr("_default_xgb_params")));
        else
            cls.attr(f.name, f.value);
    }
    cls.method("__post_init__", "self", post_init)
        .method("uses_general_path", "self", [](qv::Args& a) { return py::bool_(uses_general_path(a.self())); },
                "Whether the general N-channel path fits this configuration: a spectral channel,\n"
                "non-empty tree_depths, or a support-scored fit_method (oof, nlml, gcv, sure).")
        .method("resolved_gbdt_params", "self", resolved_gbdt_params,
                "A new map of the back end's native parameters: gbdt_params when given, else xgb_params\n"
                "for xgboost, else the back end's defaults.");
    // The decorator runs after the class is built because dataclass looks for __post_init__ while
    // it generates __init__; a method added later would not be called.
    m.set("FuseConfig", dataclasses.attr("dataclass")(cls.build()));
}

}  // namespace

QV_MODULE(kModule) {
    m.doc("The configuration record of the fused-kernel estimator.");
    // Must precede define_config, which reads this function from the module object.
    m.def("_default_xgb_params", "", [](qv::Args&) { return xgb_defaults(); },
          "A new map of the XGBoost defaults of the tree channel.");
    define_config(m);
}

}  // namespace quorvel::models::fusekernel::_impl::config
