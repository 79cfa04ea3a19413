// quorvel.models.gaminet.interaction_screening._rank_interactions: feature
// terms ranked by the interaction strength one native detector measures,
// strongest first, optionally only the strongest few.
#include "prelude.hpp"

namespace quorvel::models::gaminet::interaction_screening::_rank_interactions {

namespace {

constexpr qv::ThisModule self_module{"quorvel.models.gaminet.interaction_screening._rank_interactions"};

py::handle builtins() { return qv::import("builtins"); }

py::object none_if_null(py::handle h) {
    return h ? py::reinterpret_borrow<py::object>(h) : py::object(py::none());
}

// The strength items of the stream, one heap push (or push-and-pop) per
// term when bounded.
py::list measure_terms(py::handle open, qv::Args& a) {
    py::object exclude = a["exclude"];
    py::object limit = a["n_output_interactions"];
    const bool bounded = qv::greater(limit, py::int_(0));
    py::handle heapq = qv::import("heapq");
    py::list strengths;
    for (py::handle term : a["iter_term_features"]) {
        if (qv::contains(exclude, py::tuple(builtins().attr("sorted")(term)))) continue;
        py::object strength =
            open.attr("calc_interaction_strength")(term, a["interaction_flags"], a["max_cardinality"], a["min_samples_leaf"]);
        py::tuple item = py::make_tuple(strength, term);
        if (!bounded)
            strengths.append(item);
        else if (qv::less(py::int_(py::len(strengths)), limit))
            heapq.attr("heappush")(strengths, item);
        else
            heapq.attr("heappushpop")(strengths, item);  // drops the item or the smallest kept one
    }
    return strengths;
}

// `with InteractionDetector(...) as open:` around the stream: one detector,
// entered before the first term and left after the last, also on failure.
py::list rank(qv::Args& a) {
    py::object detector = self_module().attr("InteractionDetector")(a["dataset"], a["bag"], a["init_scores"],
                                                                    a["is_private"], a["objective"],
                                                                    a["experimental_params"]);
    py::object exit = detector.attr("__exit__");
    py::object open = detector.attr("__enter__")();
    py::list strengths;
    try {
        strengths = measure_terms(open, a);
    } catch (py::error_already_set& e) {
        if (!qv::truthy(exit(none_if_null(e.type()), none_if_null(e.value()), none_if_null(e.trace())))) throw;
        return strengths;
    }
    exit(py::none(), py::none(), py::none());
    return strengths;
}

// Errors come back as the result, the detector left first; interrupts and
// exit requests (not Exception subclasses) propagate.
py::object rank_interactions(qv::Args& a) {
    try {
        py::list strengths = rank(a);
        strengths.attr("sort")("reverse"_a = true);  // stable: equal items keep their order
        return strengths;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::object error = e.value();
        if (e.trace()) PyException_SetTraceback(error.ptr(), e.trace().ptr());
        return error;
    }
}

}  // namespace

QV_MODULE(self_module.name) {
    m.doc("Feature terms ranked by native interaction strength.");
    m.bind_from("quorvel.models.gaminet.interaction_screening._native", "InteractionDetector");
    m.def("rank_interactions",
          "dataset, bag, init_scores, iter_term_features, exclude, interaction_flags, max_cardinality, "
          "min_samples_leaf, is_private, objective, experimental_params=None, n_output_interactions=0",
          rank_interactions,
          "The (strength, term) items of every term not in exclude (sorted index tuples), measured by one\n"
          "InteractionDetector over dataset, sorted descending (ties by term descending). A positive\n"
          "n_output_interactions keeps only that many, in a bounded min-heap. An ordinary error is\n"
          "returned, not raised, after the detector was left.");
}

}  // namespace quorvel::models::gaminet::interaction_screening::_rank_interactions
