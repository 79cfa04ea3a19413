// What the binary classifiers of the package share about their labels: a
// short text form of some labels for messages, the refusal of a target with
// more than two labels, the estimator tags that say so, and the two class
// probabilities of a logit.
#pragma once

#include "prelude.hpp"

#include <string>

namespace quorvel::models::labels {

// Up to five labels in their text form, for messages.
inline std::string some_labels(py::handle labels) {
    py::list shown;
    std::size_t n = py::len(labels), i = 0;
    for (py::handle l : labels) {
        if (i++ == 5) break;
        shown.append(l);
    }
    std::string out = py::repr(shown).cast<std::string>();
    if (n > 5) out.insert(out.size() - 1, ", ...");
    return out;
}

// The classifiers of the package are binary: a target of more labels would
// binarise into one indicator column per label, which flattening mixes up.
// Raises ValueError naming the labels and the way out, in words that hold
// scikit-learn's own for a binary-only classifier.
inline void refuse_more_than_two_labels(py::handle y) {
    py::object labels = qv::import("numpy").attr("unique")(y);
    std::size_t n = py::len(labels);
    if (n <= 2) return;
    qv::raise(PyExc_ValueError,
              "The target holds " + std::to_string(n) + " distinct labels " + some_labels(labels.attr("tolist")()) +
                  "; the classifiers of this package are binary. Only binary classification is supported: map the "
                  "target onto two labels (for example one class against the rest) before fitting.");
}

// The estimator tags scikit-learn reads (1.6 on) of a binary classifier of
// the package: those the classes after the defining class in the MRO give
// (ClassifierMixin's among them, so `a` is a call of __sklearn_tags__ on a
// class listed before ClassifierMixin), with multi_class False, so the
// estimator checks leave out their multi-class cases and check the refusal
// of a third label instead. `poor_score` sets the tag by which the checks
// hold a classifier's scores on their data sets to no threshold.
inline py::object binary_tags(qv::Args& a, bool poor_score = false) {
    py::object tags = a.super().attr("__sklearn_tags__")();
    py::object classifier = tags.attr("classifier_tags");
    if (classifier.is_none())
        qv::raise(PyExc_TypeError, qv::type_name(a.self()) +
                                       " has no classifier tags: list scikit-learn's ClassifierMixin among its bases, "
                                       "after the class that defines __sklearn_tags__ and before BaseEstimator.");
    classifier.attr("multi_class") = false;
    if (poor_score) classifier.attr("poor_score") = true;
    return tags;
}

constexpr const char* kBinaryTagsDoc =
    "scikit-learn's estimator tags: those of the base classes, with classifier_tags.multi_class False\n"
    "(the classifiers of the package are binary).";

// Rows (-z, z) / 2 through scikit-learn's row-wise softmax: (1 - logistic(z),
// logistic(z)), the row maximum taken off first, so a logit of 1000 gives
// (0, 1) without an overflow warning.
inline py::object two_class_probabilities(py::handle z) {
    py::object pairs = py::object(qv::import("numpy").attr("vstack")(py::make_tuple(-z, z)).attr("T")) / py::int_(2);
    qv::import_from("sklearn.utils.extmath", "softmax")(pairs, "copy"_a = false);
    return pairs;
}

}  // namespace quorvel::models::labels
