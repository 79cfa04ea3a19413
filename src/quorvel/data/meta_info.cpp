// Meta-information of a data set: one Feature record per column, the
// columns holding the four roles, the task type, the split indices, and the
// JSON form written when a data set is registered.
#include "prelude.hpp"

#include <array>

namespace quorvel::data::meta_info {

namespace {

using qv::truthy;

// This one list gives the private field names (with two underscores in front), the keys of to_dict
// and the column heads of the HTML table. Its order must match both the parameters of Feature's
// __init__ and the field index enum in build_feature. For example "active" is entry 3, the fourth
// parameter after self, and ACTIVE is 3.
const char* const kFeatureKeys[] = {"id",     "name",          "type",       "active",
                                    "target", "sample_weight", "prediction", "prediction_proba"};

// Converts the object to text first, because html.escape works on strings while the cells may hold
// None, numbers or dictionaries. None is therefore shown as the word None.
std::string html_escape(py::handle obj) {
    py::object escape = qv::import_from("html", "escape");
    return escape(py::str(obj)).cast<std::string>();
}

// Assembles the Python class for one column's record. The closures copy the field names and type
// constants they need, because they run long after this function's locals are gone.
void build_feature(qv::Module& m, py::object numerical, py::object categorical, py::object mixed, py::object date) {
    auto cls = m.cls("Feature");
    std::vector<std::string> field;
    for (const char* k : kFeatureKeys) field.push_back(cls.priv(std::string("__") + k));
    // field indices
    enum { ID, NAME, TYPE, ACTIVE, TARGET, SAMPLE_WEIGHT, PREDICTION, PREDICTION_PROBA };

    // Values are copied by position: argument 0 is self, so field i comes from argument i + 1.
    // Nothing is checked here, so a type outside the four constants is accepted by the
    // constructor, while set_type refuses it.
    cls.method("__init__",
               "self, id: int, name: str, type: str, active: bool = True, target: bool = False, "
               "sample_weight: bool = False, prediction: bool = False, prediction_proba: bool = False",
               [field](qv::Args& a) {
                   for (std::size_t i = 0; i < field.size(); ++i) py::setattr(a.self(), field[i].c_str(), a[i + 1]);
               });
    cls.property("id", [f = field[ID]](qv::Args& a) { return py::getattr(a.self(), f.c_str()); });
    cls.property("name", [f = field[NAME]](qv::Args& a) { return py::getattr(a.self(), f.c_str()); });
    cls.property("type", [f = field[TYPE]](qv::Args& a) { return py::getattr(a.self(), f.c_str()); });

    // The readers return the stored flag as it is, without turning it into a bool. Callers in this
    // file pass the answer through truthy, so a flag given as 1 works like True.
    const std::pair<const char*, int> readers[] = {{"is_active", ACTIVE},
                                                   {"is_target", TARGET},
                                                   {"is_sample_weight", SAMPLE_WEIGHT},
                                                   {"is_prediction", PREDICTION},
                                                   {"is_prediction_proba", PREDICTION_PROBA}};
    for (auto [name, idx] : readers)
        cls.method(name, "self", [f = qv::interned(field[idx])](qv::Args& a) { return py::getattr(a.self(), f); });

    // Each question is asked of the record itself, so a patched or
    // subclassed answer counts; the names are interned once, as every
    // column list asks them of every record.
    cls.method(
        "is_feature", "self",
        [active = qv::interned("is_active"),
         roles = std::array{qv::interned("is_target"), qv::interned("is_prediction_proba"),
                            qv::interned("is_prediction"), qv::interned("is_sample_weight")}](qv::Args& a) {
            py::object self = a.self();
            // An inactive column is refused before its roles are asked. An active column with
            // sample_weight set passes this line, then fails in the loop, so it is not a model
            // input.
            if (!truthy(qv::call_method(self, active))) return false;
            for (const py::str& role : roles)
                if (truthy(qv::call_method(self, role))) return false;
            return true;
        },
        "True when the column is active and holds no role: a model input.");
    // Types are compared with Python equality against the constants. A date column answers False
    // to all three questions, so it can appear in feature_names and still be absent from the
    // numerical, categorical and mixed lists.
    const std::pair<const char*, py::object> kinds[] = {
        {"is_numerical", numerical}, {"is_categorical", categorical}, {"is_mixed", mixed}};
    for (const auto& [name, value] : kinds)
        cls.method(name, "self",
                   [f = field[TYPE], value](qv::Args& a) { return py::getattr(a.self(), f.c_str()).equal(value); });

    cls.method(
        "to_dict", "self, light=True",
        [field](qv::Args& a) {
            py::dict d;
            // The keys equal the constructor's parameter names, so the result can be unpacked
            // straight back into Feature. _init_from_dict relies on this, and _repr_html_ reads
            // the same eight keys.
            for (std::size_t i = 0; i < field.size(); ++i) d[kFeatureKeys[i]] = py::getattr(a.self(), field[i].c_str());
            return d;
        },
        "The Feature record: the eight fields under their parameter names.");

    // These methods change the record alone. DataMetaInfo also keeps the name of the column
    // holding each role, so a role should be changed through its role setters, which update the
    // flag and the name together.
    const std::tuple<const char*, int, bool> flag_ops[] = {
        {"set_as_target", TARGET, true},
        {"set_as_sample_weight", SAMPLE_WEIGHT, true},
        {"set_as_prediction", PREDICTION, true},
        {"set_as_prediction_proba", PREDICTION_PROBA, true},
        {"remove_as_target", TARGET, false},
        {"remove_as_sample_weight", SAMPLE_WEIGHT, false},
        {"remove_as_prediction", PREDICTION, false},
        {"remove_as_prediction_proba", PREDICTION_PROBA, false},
    };
    for (auto [name, idx, on] : flag_ops) {
        // The init-capture of on is needed because C++17 lambdas cannot capture a structured
        // binding by its plain name.
        cls.method(name, "self", [active = field[ACTIVE], f = field[idx], on = on](qv::Args& a) {
            // Taking a role also makes the column active. Giving one up clears just that role's
            // flag, so a former target that stays active and has no other role becomes a model
            // input again.
            if (on) py::setattr(a.self(), active.c_str(), py::bool_(true));
            py::setattr(a.self(), f.c_str(), py::bool_(on));
        });
    }
    // Clears the four role flags and leaves the active flag and the type alone. The role names
    // held by a DataMetaInfo are not touched from here.
    cls.method("remove_all_tags", "self", [field](qv::Args& a) {
        for (int idx : {TARGET, SAMPLE_WEIGHT, PREDICTION, PREDICTION_PROBA})
            py::setattr(a.self(), field[idx].c_str(), py::bool_(false));
    });
    // Activity and roles are independent flags: a deactivated column keeps its role flags, and
    // activating a column that holds a role does not make it a model input.
    cls.method("activate", "self",
               [f = field[ACTIVE]](qv::Args& a) { py::setattr(a.self(), f.c_str(), py::bool_(true)); });
    cls.method("deactivate", "self",
               [f = field[ACTIVE]](qv::Args& a) { py::setattr(a.self(), f.c_str(), py::bool_(false)); });
    cls.method(
        "set_type", "self, type_value",
        [f = field[TYPE], numerical, categorical, mixed, date](qv::Args& a) {
            py::object v = a["type_value"];
            // The first constant equal to the given value settles the matter, and the caller's
            // value is stored. If none matches, the loop runs out and ValueError is raised with
            // the old type still in place.
            for (const py::object& t : {numerical, categorical, mixed, date}) {
                if (v.equal(t)) {
                    py::setattr(a.self(), f.c_str(), v);
                    return;
                }
            }
            qv::raise(PyExc_ValueError, "Invalid feature type, must be numerical, categorical, mixed, or date");
        },
        "Sets the feature type to one of numerical, categorical, mixed or date.");
    cls.build(m);
}

// What differs between the four role setters.
struct Role {
    const char* setter;
    const char* field;  // unmangled private field
    // Called on the record that held the role before, if there was one.
    const char* remove_op;
    // Called on the new holder once all the checks have passed.
    const char* set_op;
    const char* doc;
    // Asked of the candidate record in this order; the first predicate that is true raises its
    // message as a ValueError. A setter's own role is not listed, so setting the current holder
    // again is allowed.
    std::vector<std::pair<const char*, const char*>> checks;  // predicate, message
};

// Each row checks the three other roles, which keeps a column from taking two roles through the
// setters. A new role needs its own row, a check in each existing row, matching methods on
// Feature, and an entry in kRoleFields.
std::vector<Role> roles() {
    return {
        {"set_target_feature",
         "__target_feature",
         "remove_as_target",
         "set_as_target",
         "Remove previous target feature and set new target feature\n\nA `None` feature removes the target role.",
         {{"is_prediction",
           "This feature is already assigned to be prediction.Please reset prediction to be None or "
           "another feature before setting it as target feature."},
          {"is_prediction_proba",
           "This feature is already assigned to be prediction_proba.Please reset "
           "prediction_proba to be None or another feature before setting it as target "
           "feature."},
          {"is_sample_weight",
           "This feature is already assigned to be sample_weight.Please reset sample_weight to be "
           "None or another feature before setting it as target feature."}}},
        {"set_sample_weight",
         "__sample_weight_feature",
         "remove_as_sample_weight",
         "set_as_sample_weight",
         "Remove previous sample_weight feature and set new sample_weight feature\n\nA `None` feature removes the "
         "sample-weight role.",
         {{"is_prediction",
           "This feature is already assigned to be prediction.Please reset prediction to be None or "
           "another feature before setting it as sample_weight feature."},
          {"is_prediction_proba",
           "This feature is already assigned to be prediction_proba.Please reset "
           "prediction_proba to be None or another feature before setting it as sample_weight "
           "feature."},
          {"is_target",
           "This feature is already assigned to be target.Please reset target to be None or another "
           "feature before setting it as sample_weight feature."}}},
        {"set_prediction",
         "__prediction_feature",
         "remove_as_prediction",
         "set_as_prediction",
         "Remove previous prediction feature and set new prediction feature.\n\nA `None` feature removes the "
         "prediction role.",
         {{"is_sample_weight",
           "This feature is already assigned to be sample_weight.Please reset prediction to be "
           "None or another feature before setting it as prediction feature."},
          {"is_prediction_proba",
           "This feature is already assigned to be prediction_proba.Please reset "
           "prediction_proba to be None or another feature before setting it as prediction "
           "feature."},
          {"is_target",
           "This feature is already assigned to be target.Please reset target to be None or another "
           "feature before setting it as prediction feature."}}},
        {"set_prediction_proba",
         "__prediction_proba_feature",
         "remove_as_prediction_proba",
         "set_as_prediction_proba",
         "Remove previous prediction probability feature and set new prediction probability feature.\n\nA `None` "
         "feature removes the prediction-probability role.",
         {{"is_prediction",
           "This feature is already assigned to be prediction.Please reset prediction to be None or "
           "another feature before setting it as prediction_proba feature."},
          {"is_sample_weight",
           "This feature is already assigned to be sample_weight.Please reset prediction_proba to "
           "be None or another feature before setting it as prediction_proba feature."},
          {"is_target",
           "This feature is already assigned to be target.Please reset target to be None or another "
           "feature before setting it as prediction_proba feature."}}},
    };
}

// Public parameter names, paired by index with kScalarFields: "train_idx" at 4 is stored in
// "__raw_train_idx" at 4. Both lists must have the same length and order, since __init__ and
// to_dict walk them with one index.
const char* const kScalarParams[] = {"name",
                                     "description",
                                     "tags",
                                     "version",
                                     "train_idx",
                                     "test_idx",
                                     "inactive_sample_idx",
                                     "inactive_sample_idx_train",
                                     "inactive_sample_idx_test",
                                     "task_type"};
// The first four entries are written before the column data in to_dict and the rest after it, so
// inserting an entry near the front moves that boundary.
const char* const kScalarFields[] = {"__name",
                                     "__description",
                                     "__tags",
                                     "__version",
                                     "__raw_train_idx",
                                     "__raw_test_idx",
                                     "__inactive_sample_idx",
                                     "__inactive_sample_idx_train",
                                     "__inactive_sample_idx_test",
                                     "__task_type"};
// The positions are used as slot numbers elsewhere: 0 target, 1 sample weight, 2 prediction, 3
// prediction probability. Reordering this list means changing the slot tables in _init_from_dict
// and define_queries too.
const char* const kRoleFields[] = {"__target_feature", "__sample_weight_feature", "__prediction_feature",
                                   "__prediction_proba_feature"};

// The private (name-mangled) attribute names of a DataMetaInfo's fields
// that its methods read and write.
struct MetaFields {
    std::string features, target, sample_weight, task;
    std::vector<std::string> scalars;  // in the order of kScalarFields
    std::vector<std::string> roles;    // in the order of kRoleFields

    // Takes the class builder because the private names are obtained from it, so the builder must
    // exist before this object does.
    explicit MetaFields(const qv::ClassBuilder& cls)
        : features(cls.priv("__features")),
          target(cls.priv("__target_feature")),
          sample_weight(cls.priv("__sample_weight_feature")),
          task(cls.priv("__task_type")) {
        for (const char* f : kScalarFields) scalars.push_back(cls.priv(f));
        for (const char* f : kRoleFields) roles.push_back(cls.priv(f));
    }
};

// __init__ and the two ways it fills the records: from names and types, or
// from the dictionary form.
void define_construction(qv::ClassBuilder& cls, const MetaFields& fields) {
    const std::string& features_f = fields.features;
    const std::vector<std::string> &scalar_f = fields.scalars, &role_f = fields.roles;
    cls.method("__init__",
               "self, name: str = None, description: str = None, features: dict = None, feature_names: list = None, "
               "feature_types: list = None, tags: dict = None, train_idx=None, test_idx=None, "
               "inactive_sample_idx=None, inactive_sample_idx_train=None, inactive_sample_idx_test=None, "
               "task_type: str = None, version: int = 1",
               [scalar_f](qv::Args& a) {
                   py::object self = a.self();
                   // The scalars must be stored before the records are filled. _init_from_scratch
                   // ends by setting the target, which may write the task type; storing the
                   // scalars afterwards would replace that result with the task_type argument,
                   // which is None by default.
                   for (std::size_t i = 0; i < scalar_f.size(); ++i)
                       py::setattr(self, scalar_f[i].c_str(), a[kScalarParams[i]]);
                   py::object mapping = qv::import_from("collections.abc", "Mapping");
                   // A mapping selects the dictionary form, and feature_names and feature_types
                   // are then ignored. Anything else, including the default None, leads to
                   // building from names and types.
                   if (py::isinstance(a["features"], mapping))
                       self.attr("_init_from_dict")(a["features"]);
                   else
                       self.attr("_init_from_scratch")(a["feature_names"], a["feature_types"]);
               });

    cls.method("_init_from_scratch", "self, feature_names, feature_types", [features_f, role_f](qv::Args& a) {
        py::object self = a.self();
        py::dict features;
        // The empty dictionary is attached first and filled below. Both handles refer to the same
        // Python object, so the records added in the loop are visible through self.
        py::setattr(self, features_f.c_str(), features);
        // The role fields must exist before set_target_feature runs, because it reads the current
        // holder first and takes None to mean there is none.
        for (const auto& f : role_f) py::setattr(self, f.c_str(), py::none());
        py::object feature_cls = qv::import_from("quorvel.data.meta_info", "Feature");
        py::object pairs = qv::import("builtins").attr("zip")(a["feature_names"], a["feature_types"]);
        long i = 0;
        // zip stops at the shorter input. With three names and two types, two records are made,
        // and the third name, taken as the target below, then fails with "Invalid feature name".
        for (py::handle pair : pairs) {
            py::tuple t = py::reinterpret_borrow<py::tuple>(pair);
            // The id is the position in the input, counted from 0. The key keeps the original name
            // object while the record stores its text, so a column named 5 has key 5 and name "5".
            // For a repeated name the later record wins: with a, b, a the key a stays first but
            // its id is 2.
            features[t[0]] = feature_cls(py::int_(i++), py::str(t[0]), py::str(t[1]));
        }
        // The last column becomes the target by default, and an empty list fails here with
        // IndexError. With names age, sex, y where y is numerical, y becomes the target and the
        // task type becomes regression, whatever task_type was passed in.
        py::object last = a["feature_names"][py::int_(-1)];
        self.attr("set_target_feature")(last);
    });

    // Restores saved records without running the role setters. The flags come from the records
    // themselves, and the task type stays the one that __init__ stored.
    cls.method("_init_from_dict", "self, features", [features_f, role_f](qv::Args& a) {
        py::object self = a.self();
        py::dict features;
        py::setattr(self, features_f.c_str(), features);
        for (const auto& f : role_f) py::setattr(self, f.c_str(), py::none());
        py::object feature_cls = qv::import_from("quorvel.data.meta_info", "Feature");
        // Flags in the order sample weight, target, prediction, prediction probability.
        const std::pair<const char*, std::size_t> flags[] = {
            {"sample_weight", 1}, {"target", 0}, {"prediction", 2}, {"prediction_proba", 3}};
        for (py::handle item : a["features"].attr("items")()) {
            py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
            py::object k = kv[0], r = kv[1];
            for (auto [flag, slot] : flags)
                if (truthy(py::object(r[py::str(flag)]))) py::setattr(self, role_f[slot].c_str(), k);
            // The record is unpacked into keyword arguments, so its keys must be the parameter
            // names of Feature, as written by to_dict.
            features[k] = feature_cls(**py::dict(r));
        }
    });
}

// The JSON and dictionary forms and the notebook display.
void define_serialisation(qv::ClassBuilder& cls, const MetaFields& fields) {
    const std::string& features_f = fields.features;
    const std::vector<std::string>& scalar_f = fields.scalars;
    cls.staticmethod(
        "from_json", "path",
        [](qv::Args& a) {
            py::object doc = qv::with_open(a["path"], "r", py::dict("encoding"_a = "utf-8"),
                                           [](py::handle f) { return qv::import("json").attr("load")(f); });
            // The document is unpacked into keyword arguments below, which needs a dictionary. A
            // file holding a JSON array is refused here with a message ending in "got list."
            if (!py::isinstance<py::dict>(doc))
                qv::raise(PyExc_TypeError,
                          "The meta-information JSON document must be an object whose members are the "
                          "DataMetaInfo parameters; got " +
                              py::str(py::type::of(doc).attr("__name__")).cast<std::string>() + ".");
            // The class is looked up in its module when the call is made, because this function
            // runs while that class is still being built.
            py::object meta_cls = qv::import_from("quorvel.data.meta_info", "DataMetaInfo");
            return meta_cls(**py::reinterpret_borrow<py::dict>(doc));
        },
        "Reads a meta-information record from the JSON file written from its dictionary form.");

    cls.method(
        "to_dict", "self",
        [scalar_f](qv::Args& a) {
            py::object self = a.self();
            py::dict d;
            // Name, description, tags and version come first, then the column data, then the index
            // fields and the task type. Python dictionaries keep this order, so it is also the
            // order of the rows in the notebook display.
            for (std::size_t i = 0; i < 4; ++i) d[kScalarParams[i]] = py::getattr(self, scalar_f[i].c_str());
            // Together with the scalars, these three entries cover all of the constructor's
            // parameters, so the result can be passed back to it. The constructor then takes the
            // features mapping and does not use the two lists.
            d["features"] = self.attr("features_to_dict")();
            d["feature_names"] = self.attr("all_feature_names");
            d["feature_types"] = self.attr("all_feature_types");
            for (std::size_t i = 4; i < scalar_f.size(); ++i)
                d[kScalarParams[i]] = py::getattr(self, scalar_f[i].c_str());
            return d;
        },
        "The dictionary form: the constructor's parameters with the per-column Feature records.");

    cls.method(
        "features_to_dict", "self",
        [features_f](qv::Args& a) {
            py::dict out;
            // Each record is turned into a new dictionary by its own to_dict, so setting a key in
            // the result leaves the record as it was. The columns keep their stored order.
            for (auto kv : py::reinterpret_borrow<py::dict>(py::getattr(a.self(), features_f.c_str())))
                out[kv.first] = kv.second.attr("to_dict")();
            return out;
        },
        "A new mapping from column name to Feature record.");

    // Builds two tables from to_dict: one row per scalar, then one row per column. The values go
    // through html_escape because names, descriptions and tags may contain markup characters.
    cls.method("_repr_html_", "self", [](qv::Args& a) {
        py::dict d = a.self().attr("to_dict")();
        std::string html = "<div class=\"quorvel-meta-info\"><table><tbody>";
        for (auto kv : d) {
            const std::string key = kv.first.cast<std::string>();
            // These three hold the column data, which the second table shows in full, so they are
            // left out of the scalar rows.
            if (key == "features" || key == "feature_names" || key == "feature_types") continue;
            html += "<tr><th style=\"text-align:left\">" + html_escape(kv.first) + "</th><td>" +
                    html_escape(kv.second) + "</td></tr>";
        }
        html += "</tbody></table><table><thead><tr>";
        for (const char* k : kFeatureKeys) html += std::string("<th>") + k + "</th>";
        html += "</tr></thead><tbody>";
        for (auto kv : py::reinterpret_borrow<py::dict>(d["features"])) {
            html += "<tr>";
            py::dict rec = py::reinterpret_borrow<py::dict>(kv.second);
            for (const char* k : kFeatureKeys) html += "<td>" + html_escape(rec[k]) + "</td>";
            html += "</tr>";
        }
        return html + "</tbody></table></div>";
    });
}

// Defines the plain readers and writers from two tables. The role names and the features mapping
// have a reader but no plain writer, since a bare assignment would leave the flags in the records
// out of step.
void define_field_accessors(qv::ClassBuilder& cls, const MetaFields& fields) {
    const std::string &task_f = fields.task, &features_f = fields.features;
    const std::string &target_f = fields.target, &sw_f = fields.sample_weight;
    // Read-only accessors of the fields.
    const std::pair<const char*, std::string> props[] = {
        {"name", cls.priv("__name")},
        {"description", cls.priv("__description")},
        {"tags", cls.priv("__tags")},
        {"version", cls.priv("__version")},
        {"task_type", task_f},
        {"features", features_f},
        {"raw_train_idx", cls.priv("__raw_train_idx")},
        {"raw_test_idx", cls.priv("__raw_test_idx")},
        {"inactive_sample_idx", cls.priv("__inactive_sample_idx")},
        {"inactive_sample_idx_train", cls.priv("__inactive_sample_idx_train")},
        {"inactive_sample_idx_test", cls.priv("__inactive_sample_idx_test")},
        {"target_feature_name", target_f},
        {"sample_weight_name", sw_f},
        {"prediction_name", cls.priv("__prediction_feature")},
        {"prediction_proba_name", cls.priv("__prediction_proba_feature")},
    };
    // A reader returns the stored object and makes no copy. For features this is the live mapping,
    // so a change made to a record reached through it affects the whole data set's column lists.
    for (const auto& [name, f] : props)
        cls.property(name, [f = f](qv::Args& a) { return py::getattr(a.self(), f.c_str()); });

    // These setters store the value without checking it. A task type set here is replaced when
    // set_target_feature later picks a numerical or categorical column, so an explicit choice has
    // to come after the target is set.
    const std::tuple<const char*, const char*, std::string> setters[] = {
        {"set_name", "self, name: str", cls.priv("__name")},
        {"set_version", "self, version: int", cls.priv("__version")},
        {"set_description", "self, description: str", cls.priv("__description")},
        {"set_tags", "self, tags: dict", cls.priv("__tags")},
        {"set_train_idx", "self, train_idx", cls.priv("__raw_train_idx")},
        {"set_test_idx", "self, test_idx", cls.priv("__raw_test_idx")},
        {"set_inactive_sample_idx", "self, inactive_sample_idx", cls.priv("__inactive_sample_idx")},
        {"set_inactive_sample_idx_train", "self, inactive_sample_idx_train", cls.priv("__inactive_sample_idx_train")},
        {"set_inactive_sample_idx_test", "self, inactive_sample_idx_test", cls.priv("__inactive_sample_idx_test")},
        {"set_task_type", "self, task: str", task_f},
    };
    // The new value is read by position, as the first argument after self, because its parameter
    // name differs from row to row.
    for (const auto& [name, params, f] : setters)
        cls.method(name, params, [f = f](qv::Args& a) { py::setattr(a.self(), f.c_str(), a[1]); });
}

void define_column_lists(qv::ClassBuilder& cls, const MetaFields& fields) {
    const std::string &target_f = fields.target, &sw_f = fields.sample_weight;
    // Column lists: one pass over the records at every read.
    auto features_of = [features_f = fields.features](py::handle self) {
        return py::reinterpret_borrow<py::dict>(py::getattr(self, features_f.c_str()));
    };
    enum class Pick { Name, Type, Id };
    // Makes the getter for one list property. A record must pass both predicates, and a null
    // predicate means no filter. The returned closure copies what it captures because it outlives
    // this function.
    auto column_list = [features_of](const char* pred, const char* type_pred, Pick pick) {
        // A null text gives an empty handle, which tests false in the loop below and so skips that
        // filter. The names are interned here, when the class is built, and not at each read.
        auto name_of = [](const char* text) { return text ? py::object(qv::interned(text)) : py::object(); };
        return [=, pred = name_of(pred), type_pred = name_of(type_pred),
                field = name_of(pick == Pick::Type ? "type" : "id")](qv::Args& a) {
            py::list out;
            // The records are visited in their stored order, so lists made with the same filters
            // match by position. With age, sex and the target y, feature_names is age, sex and
            // feature_indices is 0, 1. After age is deactivated they are sex and 1, as ids are not
            // renumbered.
            for (auto kv : features_of(a.self())) {
                if (pred && !truthy(qv::call_method(kv.second, pred))) continue;
                if (type_pred && !truthy(qv::call_method(kv.second, type_pred))) continue;
                if (pick == Pick::Name)
                    out.append(kv.first);
                else
                    out.append(py::getattr(kv.second, field));
            }
            return out;
        };
    };
    // The unfiltered lists include inactive columns and those holding a role. to_dict writes them
    // and _validate_feature_name_ checks names against them.
    cls.property("all_feature_names", column_list(nullptr, nullptr, Pick::Name));
    cls.property("all_feature_types", column_list(nullptr, nullptr, Pick::Type));
    cls.property("feature_names", column_list("is_feature", nullptr, Pick::Name));
    cls.property("feature_types", column_list("is_feature", nullptr, Pick::Type));
    cls.property("feature_indices", column_list("is_feature", nullptr, Pick::Id));
    cls.property("feature_names_numerical", column_list("is_feature", "is_numerical", Pick::Name));
    cls.property("feature_names_categorical", column_list("is_feature", "is_categorical", Pick::Name));
    cls.property("feature_names_mixed", column_list("is_feature", "is_mixed", Pick::Name));
    // The target must be set before this or target_feature_type is read. With no target the lookup
    // is made with None, which get_feature rejects as an invalid feature name.
    cls.property("target_feature_index", [target_f](qv::Args& a) {
        return a.self().attr("get_feature")(py::getattr(a.self(), target_f.c_str())).attr("id");
    });
    cls.property("target_feature_type", [target_f](qv::Args& a) {
        return a.self().attr("get_feature")(py::getattr(a.self(), target_f.c_str())).attr("type");
    });
    // Unlike the target index, this answers None when the role is empty. The return type is
    // spelled out because the two return statements yield different C++ types, which a lambda
    // cannot deduce.
    cls.property("sample_weight_index", [sw_f](qv::Args& a) -> py::object {
        if (!truthy(a.self().attr("has_sample_weight")())) return py::none();
        return a.self().attr("get_feature")(py::getattr(a.self(), sw_f.c_str())).attr("id");
    });
}

// Feature lookup and the task and role questions.
void define_queries(qv::ClassBuilder& cls, const MetaFields& fields, py::object regression, py::object classification) {
    const std::string &features_f = fields.features, &task_f = fields.task;
    const std::vector<std::string>& role_f = fields.roles;
    cls.method("_validate_feature_name_", "self, feature_name: str", [](qv::Args& a) {
        // The check uses all columns, so inactive ones and those with a role are valid names too.
        py::list names = a.self().attr("all_feature_names");
        if (!names.contains(a["feature_name"])) qv::raise(PyExc_ValueError, "Invalid feature name");
    });
    // Validates first, so an unknown name gives ValueError and not the KeyError of a plain lookup.
    // The result is the live record, which is how the role and activity setters change its flags.
    cls.method("get_feature", "self, name: str", [features_f](qv::Args& a) {
        a.self().attr("_validate_feature_name_")(a["name"]);
        // The conversion to py::object performs the lookup at once, while the temporary handle to
        // the mapping still exists. Without it a pybind11 accessor that refers to that temporary
        // would be returned.
        return py::object(py::getattr(a.self(), features_f.c_str())[a["name"]]);
    });
    // A task type that equals neither constant, such as None, makes both this and
    // is_classification answer False.
    cls.method("is_regression", "self",
               [task_f, regression](qv::Args& a) { return py::getattr(a.self(), task_f.c_str()).equal(regression); });
    cls.method("is_classification", "self", [task_f, classification](qv::Args& a) {
        return py::getattr(a.self(), task_f.c_str()).equal(classification);
    });
    // Counts the model inputs, not the columns: a data set whose one active column is the target
    // has no features.
    cls.method("has_features", "self", [](qv::Args& a) { return py::len(a.self().attr("feature_indices")) > 0; });
    // The number is the slot in kRoleFields. The answer comes from the remembered column name,
    // where None means that no column holds the role, and the records are not scanned.
    const std::pair<const char*, std::size_t> has[] = {
        {"has_target", 0}, {"has_sample_weight", 1}, {"has_prediction", 2}, {"has_prediction_proba", 3}};
    for (auto [name, slot] : has)
        cls.method(name, "self",
                   [f = role_f[slot]](qv::Args& a) { return !py::getattr(a.self(), f.c_str()).is_none(); });
}

// The role setters; setting the target also sets the task type from its feature type.
void define_role_setters(qv::ClassBuilder& cls, const MetaFields& fields, py::object numerical, py::object categorical,
                         py::object regression, py::object classification) {
    const std::string &features_f = fields.features, &task_f = fields.task;
    // Each closure copies its Role row, because the vector returned by roles() lives no longer
    // than this loop.
    for (const Role& r : roles()) {
        // The target setter is the one that also derives the task type, and it is recognised by
        // its name, so renaming it in the table means changing this text as well.
        const bool is_target = std::string(r.setter) == "set_target_feature";
        cls.method(
            r.setter, "self, feature: str",
            [r, f = cls.priv(r.field), is_target, features_f, task_f, numerical, categorical, regression,
             classification](qv::Args& a) {
                py::object self = a.self();
                py::object holder = py::getattr(self, f.c_str());
                // The previous holder loses its flag and the remembered name is cleared; otherwise
                // two records could carry the same role. Moving the target from y to z leaves y
                // active with no role, so y joins feature_names.
                if (!holder.is_none()) {
                    self.attr("get_feature")(holder).attr(r.remove_op)();
                    py::setattr(self, f.c_str(), py::none());
                }
                py::object feature = a["feature"];
                // Passing None ends the work here with the role empty. The task type keeps its
                // last value, even for the target setter.
                if (feature.is_none()) return;
                // get_feature raises ValueError for an unknown name, so neither the flag nor the
                // remembered name is set for a column that does not exist.
                for (auto [pred, message] : r.checks)
                    if (truthy(self.attr("get_feature")(feature).attr(pred)())) qv::raise(PyExc_ValueError, message);
                // The role is recorded in two places, as a flag on the record and as a name on the
                // data set. is_feature reads the flag and has_target and its siblings read the
                // name, so both must change together.
                self.attr("get_feature")(feature).attr(r.set_op)();
                py::setattr(self, f.c_str(), feature);
                if (is_target) {
                    // A numerical target means regression and a categorical one classification. A
                    // mixed or date target matches neither branch and leaves the task type as it
                    // was.
                    py::object type = py::getattr(self, features_f.c_str())[feature].attr("type");
                    if (type.equal(numerical))
                        py::setattr(self, task_f.c_str(), regression);
                    else if (type.equal(categorical))
                        py::setattr(self, task_f.c_str(), classification);
                }
            },
            r.doc);
    }
}

// Defines the methods that switch columns on and off and change their types. They work through the
// records' own methods, so the column lists reflect the result at the next read.
void define_activity(qv::ClassBuilder& cls, const MetaFields& fields) {
    const std::string &target_f = fields.target, &sw_f = fields.sample_weight;
    auto features_of = [features_f = fields.features](py::handle self) {
        return py::reinterpret_borrow<py::dict>(py::getattr(self, features_f.c_str()));
    };
    cls.method(
        "set_active_features", "self, features: list",
        [features_of](qv::Args& a) {
            py::object self = a.self();
            py::object wanted = a["features"];
            // The loop runs over the records and not over the given list, so a listed name that is
            // not a column is ignored. An empty list deactivates all columns.
            for (auto kv : features_of(self)) {
                py::object rec = self.attr("get_feature")(kv.first);
                rec.attr(wanted.contains(kv.first) ? "activate" : "deactivate")();
            }
        },
        "Set active features, and features not in the list will be set as inactive features");
    cls.method(
        "set_inactive_features", "self, features: list",
        [features_of, target_f, sw_f](qv::Args& a) {
            py::object self = a.self();
            py::object unwanted = a["features"];
            // Both checks come before the loop, so a refused call changes no record. If a role is
            // empty its field is None, which a list of column names does not contain, so the check
            // passes.
            if (unwanted.contains(py::getattr(self, target_f.c_str())))
                qv::raise(PyExc_RuntimeError, "Cannot set target feature as inactive features");
            if (unwanted.contains(py::getattr(self, sw_f.c_str())))
                qv::raise(PyExc_RuntimeError, "Cannot set sample_weight feature as inactive features");
            for (auto kv : features_of(self)) {
                py::object rec = self.attr("get_feature")(kv.first);
                // The list replaces the earlier selection and does not add to it. After excluding
                // a and then, in a second call, excluding just b, column a is active again.
                rec.attr(unwanted.contains(kv.first) ? "deactivate" : "activate")();
            }
        },
        "Exclude features, marked as inactive features");
    // get_feature checks the name and set_type checks the type, each raising ValueError. The
    // stored task type is not changed here, even if the column is the target.
    cls.method("set_feature_type", "self, feature: str, feature_type: str",
               [](qv::Args& a) { a.self().attr("get_feature")(a["feature"]).attr("set_type")(a["feature_type"]); });
}

// Receives no mixed or date constant because the task type depends on the numerical and
// categorical ones alone. MetaFields is made first, as all the define functions take it, and
// cls.build comes after the last of them.
void build_meta_info(qv::Module& m, py::object numerical, py::object categorical, py::object regression,
                     py::object classification) {
    auto cls = m.cls("DataMetaInfo");
    const MetaFields fields(cls);
    define_construction(cls, fields);
    define_serialisation(cls, fields);
    define_field_accessors(cls, fields);
    define_column_lists(cls, fields);
    define_queries(cls, fields, regression, classification);
    define_role_setters(cls, fields, numerical, categorical, regression, classification);
    define_activity(cls, fields);
    cls.build(m);
}

}  // namespace

// The constants are read once, when the module is set up, and the method closures keep references
// to those objects. Rebinding a name in the constants module later has no effect on the classes
// built here.
QV_MODULE("quorvel.data.meta_info") {
    const char* c = "quorvel.utils.constants";
    py::object numerical = qv::import_from(c, "NUMERICAL"), categorical = qv::import_from(c, "CATEGORICAL"),
               mixed = qv::import_from(c, "MIXED"), date = qv::import_from(c, "DATE"),
               regression = qv::import_from(c, "REGRESSION"), classification = qv::import_from(c, "CLASSIFICATION");
    build_feature(m, numerical, categorical, mixed, date);
    build_meta_info(m, numerical, categorical, regression, classification);
}

}  // namespace quorvel::data::meta_info
