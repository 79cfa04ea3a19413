// LocalDataSet, published as quorvel.DataSet: the data set core plus seven
// components (exploration, preprocessing, feature engineering, feature
// selection, outlier detection, subsampling, drift testing), the methods
// that run and replay the preparation queues on the data set's frames, and
// one forwarding method per analysis and queued step.
//
// Components and documentation sources come from tables naming a module
// and a class. A row is live when its module is in the build (the
// runtime's module table says so); the constructor builds the live
// components only, class creation copies the live documentation, and a
// method whose component is absent fails with that module's
// ModuleNotFoundError. Components that later parts of the package bring
// become live by landing; nothing here changes.
#include "prelude.hpp"
#include "quorvel/data/dataset_arguments.hpp"
#include "runtime/keyword_calls.hpp"
#include "quorvel/data/local_dataset_docs.hpp"
#include "quorvel/data/names.hpp"
#include "runtime/module_table.hpp"
#include "runtime/imports.hpp"

namespace quorvel::data::local_dataset {

namespace {

using qv::keyword_calls::keywords;
using qv::keyword_calls::parameter_names;
using qv::truthy;

// Builds the Python class LocalDataSet from tables: one names the components, the others name the
// methods that forward to them. The constructor creates the components whose modules are in the
// build and stores each under a mangled private attribute, which every later call uses to find its
// component. A forwarded call is checked against the argument rules, passed on by name, and
// answered with the component's result or, for a queued step, with None. The hooks run queued
// preprocessing and then feature engineering, first on the main frame and then on the extra
// splits. Help texts are copied in once the class exists.
constexpr qv::ThisModule self_module{"quorvel.data.local_dataset"};

// The values index both kComponents and Slots::attr, so a new component needs its entry at the
// same position in the enum and in the table. kSlots stays last because it serves as the count.
enum Slot { Explorer, Preprocessor, FeatureEngineer, FeatureSelector, OutlierDetector, Subsampler, DriftTest, kSlots };

// The module and class names are used twice: to import the class in the constructor, and to name
// the missing part when a method asks for a component that was not built.
struct Component {
    const char* attr;  // private attribute, before mangling
    const char* module;
    const char* cls;
};
// In construction order.
const Component kComponents[kSlots] = {
    {"__explorer", "quorvel.data.exploration.base", "DataExplorer"},
    {"__preprocessing", "quorvel.data.preprocessing.base", "Preprocessing"},
    {"__feature_engineering", "quorvel.data.feature_engineering.base", "FeatureEngineering"},
    {"__feature_selection", "quorvel.data.feature_selection.base", "FeatureSelection"},
    {"__outlier_detection", "quorvel.data.outlier_detection.base", "OutlierDetection"},
    {"__subsampling", "quorvel.data.subsampling.base", "SubSampling"},
    {"__data_testing", "quorvel.data.data_tests.data_drift", "DataDriftTest"},
};

// One forwarding method: its parameters, the component and method it
// calls, whether it only queues a step (and so returns None), and the
// analysis class whose `run` documentation it carries.
struct Forwarder {
    const char* name;
    // This text is both the method's Python signature and the source of the names passed on, so
    // each name must also be a parameter of the component's method. A default written as ? stands
    // for a value supplied at registration.
    const char* params;
    Slot slot;
    // Given only where the names differ, as for data_drift_test, which calls run on its component.
    const char* method;  // nullptr: the forwarder's own name
    bool queues;
    // The documentation source may be another class than the component itself. If its module is
    // not in the build, the method still works and merely goes without a help text.
    const char* doc_module;
    const char* doc_cls;
};

// The shared start of the feature-engineering signatures, joined to the rest by literal
// concatenation. It ends in a comma and a space, so a row has to add at least one more parameter
// after it.
#define QV_FE_HEAD "self, features: Union[str, Tuple] = None, dataset: str = 'main', "

const Forwarder kExploration[] = {
    {"summary", "self, dataset: str = 'main'", Explorer, nullptr, false, "quorvel.data.exploration.summary",
     "DataSummary"},
    {"eda_1d",
     "self, feature: str, dataset: str = 'main', plot_type: str = 'density', bins: int = 10, sample_size: int = None, "
     "random_state: int = 0",
     Explorer, nullptr, false, "quorvel.data.exploration.eda1d", "EDA1D"},
    {"eda_2d",
     "self, feature_x: str, feature_y: str, feature_color: str = None, dataset: str = 'main', sample_size: int = None, "
     "smoother_order: int = None, random_state: int = 0",
     Explorer, nullptr, false, "quorvel.data.exploration.eda2d", "EDA2D"},
    {"eda_3d",
     "self, feature_x: str, feature_y: str, feature_z: str, feature_color: str = None, dataset: str = 'main', "
     "sample_size: int = 1000, random_state: int = 0",
     Explorer, nullptr, false, "quorvel.data.exploration.eda3d", "EDA3D"},
    {"eda_correlation",
     "self, features: Union[Tuple, List] = None, dataset: str = 'main', method: str = 'pearson', "
     "sample_size: int = None, random_state: int = 0",
     Explorer, nullptr, false, "quorvel.data.exploration.eda_correlation", "EDACorrelation"},
    {"eda_pca",
     "self, features: Union[Tuple, List] = None, n_components: int = None, dataset: str = 'main', "
     "sample_size: int = None, categorical_encoding: str = 'ordinal', random_state: int = 0",
     Explorer, nullptr, false, "quorvel.data.exploration.eda_pca", "EDAPCA"},
    {"eda_umap",
     "self, features: Union[Tuple, List] = None, n_neighbors: int = 15, n_components: int = 2, "
     "metric: str = 'euclidean', dataset: str = 'main', sample_size: int = None, "
     "categorical_encoding: str = 'ordinal', random_state: int = 0",
     Explorer, nullptr, false, "quorvel.data.exploration.eda_umap", "EDAUMAP"},
};

// These rows return None: calling one only records a step, and the data set's frames change when
// preprocess runs. The ? in impute_missing is its NaN default, which has no literal form in
// Python.
const Forwarder kPreprocessingQueue[] = {
    {"impute_missing",
     "self, features: Union[str, Tuple] = None, dataset: str = 'main', method: str = 'mean', "
     "fill_value: Union[int, float, str] = None, missing_values: Union[int, float, str] = ?, "
     "special_values: Union[int, float, str, list, tuple] = None, add_indicators: bool = True",
     Preprocessor, nullptr, true, "quorvel.data.preprocessing.imputataion", "DataImputation"},
    {"scale_numerical",
     "self, features: Union[str, Tuple] = None, dataset: str = 'main', method: str = 'minmax', "
     "minmax_range: Optional[tuple] = (0, 1), n_quantiles: int = 1000",
     Preprocessor, nullptr, true, "quorvel.data.preprocessing.scaling", "NumericalScaling"},
    {"bin_numerical",
     "self, features: Union[str, Tuple] = None, dataset: str = 'main', method: str = 'uniform', "
     "bins: Union[int, Dict] = 10",
     Preprocessor, nullptr, true, "quorvel.data.preprocessing.binning", "NumericalBinning"},
    {"encode_categorical",
     "self, features: Union[str, Tuple] = None, dataset: str = 'main', method: str = 'ordinal', target: str = None",
     Preprocessor, nullptr, true, "quorvel.data.preprocessing.encoding", "CategoricalEncoding"},
};

// Queued like the preprocessing rows, but carried out by engineer_features. Every row needs an
// entry of the same name in the data set's argument rules, or creating the class fails.
const Forwarder kFeatureQueue[] = {
    {"fe_bivector", QV_FE_HEAD "max_features: int = 300, selection: str = 'variance'", FeatureEngineer, nullptr, true,
     "quorvel.data.feature_engineering.bivector", "FEBivector"},
    {"fe_wedge_bivector", QV_FE_HEAD "max_features: int = 300, selection: str = 'variance'", FeatureEngineer, nullptr,
     true, "quorvel.data.feature_engineering.bivector", "FEWedgeBivector"},
    {"fe_whitening", QV_FE_HEAD "regularization: float = 1e-08", FeatureEngineer, nullptr, true,
     "quorvel.data.feature_engineering.rotation", "FEWhitening"},
    {"fe_shear", QV_FE_HEAD "threshold: float = 0.0", FeatureEngineer, nullptr, true,
     "quorvel.data.feature_engineering.rotation", "FEShear"},
    {"fe_grade_ratio", QV_FE_HEAD "max_triplets: int = 50, regularization: float = 1e-08", FeatureEngineer, nullptr,
     true, "quorvel.data.feature_engineering.shape", "FEGradeRatio"},
    {"fe_multi_grade_shape", QV_FE_HEAD "grades: List[int] = None, n_bins: int = 5, regularization: float = 1e-08",
     FeatureEngineer, nullptr, true, "quorvel.data.feature_engineering.shape", "FEMultiGradeShape"},
    {"fe_density",
     QV_FE_HEAD "bandwidth: Union[str, float] = 'median', n_reference: int = 500, log_density: bool = True",
     FeatureEngineer, nullptr, true, "quorvel.data.feature_engineering.row_geometry", "FEDensity"},
    {"fe_blade_spectrum", QV_FE_HEAD "n_neighbors: int = 10", FeatureEngineer, nullptr, true,
     "quorvel.data.feature_engineering.row_geometry", "FEBladeSpectrum"},
    {"fe_rf_proximity", QV_FE_HEAD "n_estimators: int = 100, max_depth: int = 6, n_landmarks: int = 50",
     FeatureEngineer, nullptr, true, "quorvel.data.feature_engineering.tree_features", "FERFProximity"},
    {"fe_spectral_proximity", QV_FE_HEAD "n_estimators: int = 100, max_depth: int = 6, n_components: int = 10",
     FeatureEngineer, nullptr, true, "quorvel.data.feature_engineering.tree_features", "FESpectralProximity"},
    {"fe_direct_rs", QV_FE_HEAD "n_estimators: int = 50, max_depth: int = 4, regularization: float = 1e-08",
     FeatureEngineer, nullptr, true, "quorvel.data.feature_engineering.tree_features", "FEDirectRS"},
    {"fe_phase_encoder", QV_FE_HEAD "n_thresholds: int = 5, include_original: bool = False", FeatureEngineer, nullptr,
     true, "quorvel.data.feature_engineering.phase", "FEPhaseEncoder"},
    {"fe_kinematics", QV_FE_HEAD "n_timesteps: int = None, n_features_per_step: int = None", FeatureEngineer, nullptr,
     true, "quorvel.data.feature_engineering.kinematics", "FEKinematics"},
};

#undef QV_FE_HEAD

// These rows hand the component's result back to the caller, so their queues flag is false.
const Forwarder kAnalyses[] = {
    {"feature_select_corr",
     "self, dataset: str = 'train', method: str = 'pearson', threshold: float = 0.2, random_state: int = 0",
     FeatureSelector, nullptr, false, "quorvel.data.feature_selection.correlation", "FeatureSelectCORR"},
    {"feature_select_xgbpfi",
     "self, dataset: str = 'train', n_repeats: int = 10, threshold: float = 0.1, random_state: int = 0",
     FeatureSelector, nullptr, false, "quorvel.data.feature_selection.xgbpfi", "FeatureSelectXGBPFI"},
    {"feature_select_rcit",
     "self, dataset: str = 'train', threshold: float = 1e-06, n_fourier: int = 25, n_fourier2: int = 5, "
     "n_forwards: int = 2, random_state: int = 0",
     FeatureSelector, nullptr, false, "quorvel.data.feature_selection.rcit", "FeatureSelectRCIT"},
    {"detect_outlier_pca",
     "self, dataset: str = 'main', threshold: float = 0.99, cumulative_variance_threshold: float = 0.9, "
     "method: str = 'mahalanobis', sparse_pca: bool = False, alpha: float = 1.0, random_state: int = 0",
     OutlierDetector, nullptr, false, "quorvel.data.outlier_detection.pca", "ODPCA"},
    {"detect_outlier_isolation_forest", "self, dataset: str = 'main', threshold: float = 0.99, n_estimators: int = 100",
     OutlierDetector, nullptr, false, "quorvel.data.outlier_detection.isolation_forest", "ODIsolationForest"},
    {"detect_outlier_cblof",
     "self, dataset: str = 'main', threshold: float = 0.99, method: str = 'kmeans', n_clusters: int = 10, "
     "cluster_threshold: float = 0.1, use_weights: bool = False, random_state: int = 0",
     OutlierDetector, nullptr, false, "quorvel.data.outlier_detection.cblof", "ODCBLOF"},
    {"subsample_random",
     "self, dataset: str = 'main', sample_size: [int, float] = 0.2, shuffle: bool = True, stratify: str = None, "
     "random_state: int = 0",
     Subsampler, nullptr, false, "quorvel.data.subsampling.random", "SubsampleRandom"},
    {"data_drift_test",
     "self, dataset1: str = 'train', dataset2: str = 'test', sample_idx1: Union[Tuple[int], ndarray] = None, "
     "sample_idx2: Union[Tuple[int], ndarray] = None, name1: str = None, name2: str = None, "
     "distance_metric: str = 'PSI', psi_method: str = 'uniform', psi_bins: int = 10",
     DriftTest, "run", false, "quorvel.data.data_tests.data_drift", "DataDriftTest"},
};

// The private attribute of each component, mangled once.
struct Slots {
    // Indexed by Slot. The method lambdas hold their own copies of this struct, because the one
    // filled in build_local_dataset is gone when that function returns.
    std::string attr[kSlots];
};

// The component in slot `s`. One that was not built (its module is not in
// the build) fails with that module's ModuleNotFoundError.
py::object component(py::handle self, const Slots& slots, Slot s) {
    const Component& c = kComponents[s];
    return qv::built_row(self, slots.attr[s], c.module, c.cls, "This data set", "create the data set again");
}

// Defines the constructor and the two getters that give access to a component. The getters go
// through component(), so they fail in the same way as the forwarders when the module is absent.
void define_construction(qv::ClassBuilder& cls, const Slots& slots) {
    cls.method("__init__", "self, name: str = 'dataset', experiment_name: str = 'default'", [slots](qv::Args& a) {
        py::object self = a.self();
        py::object experiment = a["experiment_name"];
        // The type is tested first, so the length is asked only of a text. An experiment name of 5
        // gives a TypeError, an empty text a ValueError, and both are raised before the base class
        // has set anything up.
        if (!PyUnicode_Check(experiment.ptr()) || py::len(experiment) == 0)
            qv::raise(PyUnicode_Check(experiment.ptr()) ? PyExc_ValueError : PyExc_TypeError,
                      "DataSet: experiment_name is " + qv::words::kind_and_value(experiment) +
                          "; experiment_name takes the name of an experiment of the tracking store, a text that is "
                          "not empty (default 'default').");
        // The base constructor has to run before the loop below, since each component receives
        // this data set as its argument and should not meet a half-made one.
        a.super().attr("__init__")("name"_a = a["name"], "experiment_name"_a = a["experiment_name"]);
        // Read from the module at each construction rather than called directly, so a function put
        // in its place takes effect for the next data set.
        py::object module_in_build = qv::module_attr(self_module, "_module_in_build");
        for (int s = 0; s < kSlots; ++s) {
            const Component& c = kComponents[s];
            // An absent module leaves its attribute unset, and construction goes on. The error
            // comes only when a method needs that component.
            if (!truthy(module_in_build(c.module))) continue;
            self.attr(slots.attr[s].c_str()) = qv::import_from(c.module, c.cls)("dataset"_a = self);
        }
        self.attr("_init_mlflow_settings")();
        // Looked up on the instance, so a subclass with its own eda_1d gets that one as plot.
        self.attr("plot") = self.attr("eda_1d");
    });
    cls.method(
        "get_preprocessor", "self", [slots](qv::Args& a) { return component(a.self(), slots, Preprocessor); },
        docs::kGetPreprocessor);
    cls.method(
        "get_feature_engineer", "self", [slots](qv::Args& a) { return component(a.self(), slots, FeatureEngineer); },
        docs::kGetFeatureEngineer);
}

// Each forwarder checks its arguments (the data set's argument table) and
// then passes every parameter by name to its component's method.
template <std::size_t N>
void define_forwarders(qv::ClassBuilder& cls, const Slots& slots, const Forwarder (&rows)[N]) {
    // Fetched once for the whole table and shared by the rows that need it.
    py::object nan = qv::np().attr("nan");
    for (const Forwarder& row : rows) {
        // A row without rules stops the creation of the class, so a forwarder can't slip in with
        // unchecked arguments. The match is on the Python method name, not on the component's.
        const utils::arg_check::Rules* rules = utils::arg_check::rules_of(arguments::kDataSetRules, row.name);
        if (!rules) throw std::logic_error(std::string("no argument rules for DataSet.") + row.name);
        std::vector<std::string> names = parameter_names(row.params);
        const char* method = row.method ? row.method : row.name;
        std::vector<py::object> supplied;
        // Only signatures that contain a ? get the value, and they get exactly one NaN, however
        // many such marks they hold.
        if (std::string(row.params).find('?') != std::string::npos) supplied.push_back(nan);
        cls.method(
            row.name, row.params,
            [slots, row, method, names, rules](qv::Args& a) -> py::object {
                // Checking comes before the component is looked up, so a wrong argument is
                // reported as such even when the component's module is not in the build.
                utils::arg_check::check_arguments(*rules, a, a.self());
                py::object target = component(a.self(), slots, row.slot).attr(method);
                // Passing by name frees the component's method to order its parameters
                // differently.
                py::object result = qv::call_kw(target, keywords(a, names));
                // Whatever the component returns for a queued step is dropped here, so callers
                // can't come to depend on it.
                return row.queues ? py::none() : result;
            },
            nullptr, supplied);
    }
}

// Defines the methods that run, replay, undo, save and load the preprocessing. They share the
// small prep lambda, which looks the component up at each call instead of holding on to one.
void define_preprocessing_hooks(qv::ClassBuilder& cls, const Slots& slots) {
    auto prep = [slots](py::handle self) { return component(self, slots, Preprocessor); };
    cls.method(
        "preprocess", "self",
        [prep](qv::Args& a) {
            py::object self = a.self();
            // The steps are given the raw frame, not the current one, so a second call does not
            // feed them values that were already processed.
            prep(self).attr("preprocess")(self.attr("to_df")("raw_data"_a = true));
            // The extra splits come second because they are only transformed with what the run on
            // the main data has set up; the other order would use the state from before this run.
            self.attr("_preprocess_data")();
        },
        docs::kPreprocess);
    cls.method(
        "_preprocess_data", "self",
        [prep](qv::Args& a) {
            py::object self = a.self(), p = prep(self);
            // Reading the raw extra frames and writing through _set_extra_data keeps input and
            // output apart, so repeating this step starts from the raw values again.
            py::object raw_extra = self.attr("raw_extra_data");
            for (py::handle name : self.attr("get_extra_data_list")())
                self.attr("_set_extra_data")("name"_a = name,
                                             "data"_a = p.attr("transform")(py::object(raw_extra[name])));
        },
        docs::kPreprocessData);
    cls.method(
        "transform", "self, data", [prep](qv::Args& a) { return prep(a.self()).attr("transform")(a["data"]); },
        docs::kTransform);
    cls.method(
        "inverse_transform", "self, data",
        [prep](qv::Args& a) { return prep(a.self()).attr("inverse_transform")(a["data"]); }, docs::kInverseTransform);
    // The component is reset before the frames are set again. Both setters are called without a
    // frame here, while reset_feature_engineering passes a rebuilt main frame.
    cls.method(
        "reset_preprocess", "self",
        [prep](qv::Args& a) {
            py::object self = a.self();
            prep(self).attr("reset")();
            self.attr("_set_data")();
            self.attr("_set_extra_data")();
        },
        docs::kResetPreprocess);
    // The default file is "./<name>.pkl", so the name must not leave the
    // current folder; an explicit path is the caller's. ".pkl" is appended
    // even to a path that ends in it: registration names its artefact so.
    cls.method(
        "save_preprocessing", "self, path_or_buf: Union[str, Path], run_id: str",
        [prep](qv::Args& a) {
            py::object self = a.self();
            // The run id is checked before anything is saved, so a bad id leaves no file behind.
            names::check_run_id(a["run_id"], "DataSet.save_preprocessing",
                                "the id of the tracking-store run that receives the file, a text "
                                "(such as ds._get_mlflow_run_id_())",
                                false);
            std::string path;
            if (a.is_none("path_or_buf")) {
                // The name is turned into text first and then checked as a file name. A data set
                // called loans is saved as ./loans.pkl.
                py::object name = py::str(self.attr("name"));
                names::check_file_name(name, "data set name");
                path = "./" + name.cast<std::string>() + ".pkl";
            } else {
                // A path of out/prep gives out/prep.pkl, and prep.pkl gives prep.pkl.pkl.
                path = py::str(a["path_or_buf"]).cast<std::string>() + ".pkl";
            }
            // The file must be on disk before log_artifact can upload it. This method does not
            // delete it afterwards, so the local copy stays beside the one in the tracking store.
            prep(self).attr("save")(path);
            self.attr("mlflow_client").attr("log_artifact")(a["run_id"], path);
        },
        docs::kSavePreprocessing);
    // The path goes to the component as given, with nothing appended. After saving with the path
    // prep, the file to name here is prep.pkl.
    cls.method(
        "load_preprocessing", "self, path_or_buf: Union[str, Path]",
        [prep](qv::Args& a) { prep(a.self()).attr("load")(a["path_or_buf"]); }, docs::kLoadPreprocessing);
}

// The feature-engineering counterpart of the preprocessing hooks. It works on top of their output,
// so preprocess belongs before engineer_features.
void define_feature_engineering_hooks(qv::ClassBuilder& cls, const Slots& slots) {
    auto fe = [slots](py::handle self) { return component(self, slots, FeatureEngineer); };
    cls.method(
        "engineer_features", "self",
        [fe](qv::Args& a) {
            py::object self = a.self();
            // Taken without raw_data, unlike in preprocess, so that new features are built from
            // the preprocessed columns.
            fe(self).attr("engineer")(self.attr("to_df")());
            self.attr("_engineer_extra_data")();
        },
        docs::kEngineerFeatures);
    cls.method(
        "_engineer_extra_data", "self",
        [fe](qv::Args& a) {
            py::object self = a.self(), engineer = fe(self);
            // Reads extra_data and not raw_extra_data, for the same reason as the main frame: the
            // extra splits must have been through preprocessing when the engineered steps are
            // replayed on them.
            py::object extra = self.attr("extra_data");
            for (py::handle name : self.attr("get_extra_data_list")())
                self.attr("_set_extra_data")("name"_a = name,
                                             "data"_a = engineer.attr("transform")(py::object(extra[name])));
        },
        docs::kEngineerExtraData);
    cls.method(
        "transform_features", "self, data", [fe](qv::Args& a) { return fe(a.self()).attr("transform")(a["data"]); },
        docs::kTransformFeatures);
    // The feature-engineering reset hands back the meta info of the
    // preprocessed data, so the frames return to the preprocessed ones: main
    // is the raw frame with the executed preprocessing replayed, and the
    // extra splits are rebuilt the same way.
    cls.method(
        "reset_feature_engineering", "self",
        [fe](qv::Args& a) {
            py::object self = a.self();
            // The reset goes first, so the frames set below meet the meta info it has handed back.
            fe(self).attr("reset")();
            // The transform called here is the data set's own method, which replays preprocessing;
            // the feature-engineering one is transform_features. The rebuilt main frame therefore
            // has no engineered columns.
            self.attr("_set_data")("data"_a = self.attr("transform")(self.attr("to_df")("raw_data"_a = true)));
            self.attr("_preprocess_data")();
        },
        docs::kResetFeatureEngineering);
}

// Each forwarder whose documentation source is in the build takes that
// class's `run` documentation, through add_docs, as the class is created.
template <std::size_t N>
void copy_live_docs(py::handle cls, const Forwarder (&rows)[N]) {
    py::object add_docs = qv::module_attr(self_module, "add_docs"),
               module_in_build = qv::module_attr(self_module, "_module_in_build");
    // Taken from the class's own dictionary, which gives the method objects defined here and not
    // inherited ones. Each row of the table must therefore have been defined on the class before.
    py::object members = cls.attr("__dict__");
    for (const Forwarder& row : rows) {
        if (!truthy(module_in_build(row.doc_module))) continue;
        // This imports the documentation module while the class is being created, so an error in
        // importing it also stops the creation of LocalDataSet.
        py::object doc = qv::import_from(row.doc_module, row.doc_cls).attr("run").attr("__doc__");
        // The function returned by add_docs is applied as a decorator, but its result is not
        // stored back in the class, so the text has to be set on the method object itself.
        add_docs(doc)(py::object(members[py::str(row.name)]));
    }
}

void build_local_dataset(qv::Module& m) {
    auto cls = m.cls("LocalDataSet", py::make_tuple(qv::module_attr(self_module, "DataSetBase")));
    Slots slots;
    // The names must be mangled before any method is defined, because each definition copies the
    // struct. With Python's rule, __explorer becomes _LocalDataSet__explorer.
    for (int s = 0; s < kSlots; ++s) slots.attr[s] = cls.priv(kComponents[s].attr);
    define_construction(cls, slots);
    define_forwarders(cls, slots, kExploration);
    define_forwarders(cls, slots, kPreprocessingQueue);
    define_preprocessing_hooks(cls, slots);
    define_forwarders(cls, slots, kFeatureQueue);
    define_feature_engineering_hooks(cls, slots);
    define_forwarders(cls, slots, kAnalyses);
    // The help texts can be copied only after this, since they are attached through the finished
    // class's dictionary.
    py::object built = cls.build(m);
    copy_live_docs(built, kExploration);
    copy_live_docs(built, kPreprocessingQueue);
    copy_live_docs(built, kFeatureQueue);
    copy_live_docs(built, kAnalyses);
}

}  // namespace

// The names are bound before the class is built, because building it reads them back from this
// module: DataSetBase as the base class, then add_docs and _module_in_build for the help texts.
// Moving build_local_dataset up would make those lookups fail.
QV_MODULE("quorvel.data.local_dataset") {
    m.set("np", qv::import_owned("numpy"));
    m.bind_from("quorvel.data.base", "DataSetBase");
    m.bind_from("quorvel.utils.helper", "add_docs");
    // The components' rows ask through this function, so tests can stand in components.
    m.def(
        "_module_in_build", "name", [](qv::Args& a) { return qv::in_build(self_module(), a["name"]); },
        "Whether the module of that full name is compiled into this library.");
    build_local_dataset(m);
}

}  // namespace quorvel::data::local_dataset
