// The shape steps FEGradeRatio and FEMultiGradeShape, wrapping the orvik
// transformers GradeRatioShape and MultiGradeShape (the latter fitted on
// the data set's target).
#include "prelude.hpp"
#include "quorvel/data/feature_engineering/step_adapter.hpp"
#include "quorvel/data/feature_engineering/step_docs.hpp"

namespace quorvel::data::feature_engineering::shape {

namespace {

namespace sa = step_adapter;

constexpr const char* kTransformers = "quorvel.data.feature_engineering.orvik.shape";

// grades=None means the Mahalanobis grade alone; any other value is the
// transformer's to judge.
void default_grades(const sa::Kind&, py::dict& kw, std::size_t) {
    if (!qv::item(kw, "grades").is_none()) return;
    py::list grades;
    grades.append(py::int_(2));
    kw["grades"] = grades;
}

// A target without any context (a constant that is not a whole number
// has no quantile bin) would give a step with no column whose transform
// fails; it is refused when fitted.
py::list context_names(const sa::Fit& fit) {
    py::object labels = fit.transformer.attr("context_labels_");
    if (!labels.is_none() && py::len(labels) == 0)
        qv::raise(PyExc_ValueError,
                  "FEMultiGradeShape.run: the target of the fitting rows gives no context (a constant target that is "
                  "not a whole number has no quantile bin), so the step would make no column; fit it on rows whose "
                  "target varies, or leave this step out.");
    return sa::transformer_names(fit);
}

const sa::Kind kKinds[] = {
    {"FEGradeRatio", "data_fe_grade_ratio", kTransformers, "GradeRatioShape",
     "self, features: Union[str, Tuple] = None, dataset: str = 'main', "
     "max_triplets: int = 50, regularization: float = 1e-08",
     false, sa::transformer_names, nullptr, step_docs::kStepClass, step_docs::kGradeRatio},
    {"FEMultiGradeShape", "data_fe_multi_grade_shape", kTransformers, "MultiGradeShape",
     "self, features: Union[str, Tuple] = None, dataset: str = 'main', "
     "grades: List[int] = None, n_bins: int = 5, regularization: float = 1e-08",
     true, context_names, default_grades, step_docs::kStepClass, step_docs::kMultiGradeShape},
};

}  // namespace

QV_MODULE("quorvel.data.feature_engineering.shape") {
    m.bind_from("quorvel.utils.constants", "NUMERICAL");
    m.bind_from("quorvel.utils.results", "ValidationResult");
    sa::define(m, kKinds);
}

}  // namespace quorvel::data::feature_engineering::shape
