// The orvik package entry: the package version and the 21 transformer
// classes of its eight submodules, bound on the package in a fixed order.
#include "prelude.hpp"

#include "runtime/module_table.hpp"

#include <vector>

namespace quorvel::data::feature_engineering::orvik {

constexpr qv::ThisModule self_module{"quorvel.data.feature_engineering.orvik"};

namespace {

struct Row {
    const char* module;              // submodule of the package
    std::vector<const char*> names;  // classes bound on the package, in this order
};

// Importing any submodule runs this entry first, so the first import of
// one transformer loads all eight submodules.
const std::vector<Row>& rows() {
    static const std::vector<Row>* table = new std::vector<Row>{
        {"bivector", {"BivectorFeatures", "SymmetricBivector", "SelectiveBivector", "WedgeBivector"}},
        {"rotation", {"RotorWhitening"}},
        {"shear", {"PairwiseShear"}},
        {"shape", {"MultiGradeShape", "ContextShape", "TripletShape", "QuadrupletShape", "GradeRatioShape"}},
        {"phase", {"PhaseEncoder"}},
        {"kinematics", {"KinematicsTransformer"}},
        {"row_geometry", {"CoordinationDensity", "BladeSpectrum"}},
        {"tree_ops", {"DirectRSTransformer", "RFProximityTransformer", "SpectralProximityTransformer"}},
    };
    return *table;
}

// Bound after the others; an ImportError while binding them ends this block
// quietly, keeping the names bound before it.
const std::vector<Row>& guarded_rows() {
    static const std::vector<Row>* table = new std::vector<Row>{
        {"rotation", {"TreeRotor"}},
        {"shear", {"ContextualShear", "TreeShear"}},
    };
    return *table;
}

std::string dotted(const qv::Module& m, const char* module) { return m.name() + "." + module; }

// Rows whose module this build lacks stay unbound (the module table rule).
bool live(qv::Module& m, const std::string& module) {
    return qv::truthy(m.obj().attr("_module_in_build")(py::str(module)));
}

void bind_rows(qv::Module& m) {
    for (const Row& row : rows()) {
        std::string module = dotted(m, row.module);
        if (!live(m, module)) continue;
        for (const char* name : row.names) m.bind_from(module.c_str(), name);
    }
}

void bind_guarded_rows(qv::Module& m) {
    try {
        for (const Row& row : guarded_rows()) {
            std::string module = dotted(m, row.module);
            if (!live(m, module)) continue;
            for (const char* name : row.names) m.bind_from(module.c_str(), name);
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
    }
}

}  // namespace

QV_PACKAGE(self_module.name) {
    m.doc(
        "Geometric column transformers (scikit-learn compatible): pairwise and higher-order products, phase\n"
        "encoding, kinematics, whitening and rotations, shears, density and blade spectrum, shape distances and\n"
        "forest proximities.");
    m.set("__version__", py::str("0.2.0"));
    m.def(
        "_module_in_build", "name", [](qv::Args& a) { return qv::in_build(self_module(), a["name"]); },
        "Whether the submodule `name` (dotted) is compiled into this library.");
    bind_rows(m);
    bind_guarded_rows(m);
}

}  // namespace quorvel::data::feature_engineering::orvik
