// InterpretCATBoost: the constant-leaf decomposer of CatBoost models. Every
// tree is symmetric (one split per level); leaf j goes to the high side of
// level k when bit k of j is set. Split points are snapped to the model's
// borders; leaves whose box is empty are dropped and trees without a split
// add to the intercept.
#include "prelude.hpp"
#include "quorvel/testsuite/interpret/fanova/tree_constant/extractor/extractor.hpp"
#include "quorvel/testsuite/interpret/fanova/tree_constant/walk.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace quorvel::testsuite::interpret::fanova::tree_constant::extractor::catboost {

namespace {

struct Split {
    std::int64_t feature;
    double point;
};

// "<feature index>, bin=<number>"; any other form is refused naming the tree.
Split parse_split(const std::string& text, std::size_t tree) {
    const std::string separator = ", bin=";
    const std::size_t at = text.find(separator);
    if (at == std::string::npos)
        qv::raise(PyExc_ValueError, "tree " + std::to_string(tree) + " has the split '" + text +
                                        "', not '<feature>, bin=<border>': only numeric border splits decompose "
                                        "(encode categorical features numerically before fitting)");
    Split s;
    s.feature = py::int_(py::str(text.substr(0, at))).cast<std::int64_t>();
    s.point = qv::as_float(py::str(text.substr(at + separator.size()))).cast<double>();
    return s;
}

// The border of the feature nearest to the point (the first on a tie).
double snapped(py::handle borders, const Split& s) {
    std::vector<double> values = py::list(qv::item(borders, py::int_(s.feature))).cast<std::vector<double>>();
    if (values.empty())
        qv::raise(PyExc_ValueError, "feature " + std::to_string(s.feature) + " has no borders in the model");
    double best = values[0];
    for (double v : values)
        if (std::abs(s.point - v) < std::abs(s.point - best)) best = v;
    return best;
}

// The split descriptions of tree i, one per level ("<feature>, bin=<border>").
// CatBoost's public calls give none of them (only a whole-model file export
// holds the splits); they are read here only, from the model's
// _get_tree_splits, which CatBoost 1.2 keeps.
py::object tree_splits(py::handle model, std::size_t i) {
    py::object read = py::getattr(model, "_get_tree_splits", py::none());
    if (read.is_none()) {
        py::object version = py::getattr(qv::import("catboost"), "__version__", py::str("unknown"));
        qv::raise(PyExc_TypeError,
                  "InterpretCATBoost reads each tree's split descriptions through the model's _get_tree_splits, "
                  "which CatBoost 1.2 keeps (1.2.10 is tested); the model " +
                      py::str(py::repr(py::type::handle_of(model))).cast<std::string>() +
                      " has none under catboost " + py::str(version).cast<std::string>() +
                      ". Install a release that has it: pip install 'catboost>=1.2.10,<1.3'.");
    }
    return read(i, py::none());
}

py::object leaf_flatting(qv::Args& a) {
    py::object model = a.self().attr("model");
    std::vector<double> leaf_values = py::list(model.attr("get_leaf_values")()).cast<std::vector<double>>();
    py::object counts = model.attr("get_tree_leaf_counts")();
    const std::size_t trees = model.attr("tree_count_").cast<std::size_t>();
    py::object borders = model.attr("get_borders")();
    constexpr double inf = std::numeric_limits<double>::infinity();
    py::list leaf_nodes;
    double intercept = 0;
    std::size_t loc = 0;
    for (std::size_t i = 0; i < trees; ++i) {
        const std::size_t c = py::int_(counts[py::int_(i)]).cast<std::size_t>();
        std::vector<Split> splits;
        for (auto text : tree_splits(model, i))
            splits.push_back(parse_split(py::str(text).cast<std::string>(), i));
        for (Split& s : splits) s.point = snapped(borders, s);
        for (std::size_t j = 0; j < c; ++j) {
            const double value = leaf_values.at(loc + j);
            walk::Rule rule;
            bool invalid = false;
            for (std::size_t k = 0; k < splits.size(); ++k) {
                const std::string key = "f" + std::to_string(splits[k].feature);
                walk::Bound* b = walk::find(rule, key);
                if (!b) {
                    rule.push_back({key, -inf, inf, true});
                    b = &rule.back();
                }
                if (((j >> k) & 1u) == 0)
                    b->upper = std::min(splits[k].point, b->upper);
                else
                    b->lower = std::max(splits[k].point, b->lower);
                invalid = invalid || b->upper < b->lower;
            }
            if (invalid) continue;
            if (rule.empty()) {
                intercept += value;
                continue;
            }
            py::dict record;
            record["splits"] = walk::rule_dict(rule);
            record["values"] = value;
            leaf_nodes.append(record);
        }
        loc += c;
    }
    return py::make_tuple(leaf_nodes, intercept);
}

constexpr const char* kDoc = R"(The constant-leaf decomposer of a fitted CatBoost model (depth at most 2).

A feature value equal to a border lies on its low side; effects are
evaluated on inputs rounded to float32, as the model compares them. Leaves whose box is
empty (low at a larger border, high at a smaller one) are dropped; trees
without a split add to the intercept.
)";

}  // namespace

QV_MODULE("quorvel.testsuite.interpret.fanova.tree_constant.extractor.catboost") {
    auto cls = extractor_class(m, "InterpretCATBoost", py::make_tuple(constant_base()), kDoc, true);
    evaluate_in_single_precision(cls);
    cls.method("_leaf_flatting", "self", leaf_flatting, "The leaf records of every tree with a split, and the intercept.");
    cls.build(m);
}

}  // namespace quorvel::testsuite::interpret::fanova::tree_constant::extractor::catboost
