// quorvel.models.gaminet.interaction_screening._link: the link functions
// that turn a fitted model's predictions into link-scale scores and back.
#include "prelude.hpp"
#include "runtime/imports.hpp"

namespace quorvel::models::gaminet::interaction_screening::_link {

namespace {

constexpr const char* kModule = "quorvel.models.gaminet.interaction_screening._link";

using qv::np;

// `with np.errstate(divide="ignore", invalid="ignore"):` for the object's
// lifetime. A zero probability is a legal input whose score is infinite, so
// the logarithms and the softmax run without floating-point warnings.
class QuietFloatErrors {
public:
    QuietFloatErrors() : state_(np().attr("errstate")("divide"_a = "ignore", "invalid"_a = "ignore")) {
        state_.attr("__enter__")();
    }
    ~QuietFloatErrors() {
        try {
            state_.attr("__exit__")(py::none(), py::none(), py::none());
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable("leaving numpy.errstate");
        }
    }
    QuietFloatErrors(const QuietFloatErrors&) = delete;
    QuietFloatErrors& operator=(const QuietFloatErrors&) = delete;

private:
    py::object state_;
};

[[noreturn]] void unsupported(py::handle name) {
    qv::raise(PyExc_ValueError, "Unsupported link function: " + py::str(name).cast<std::string>());
}

// ln(p / row maximum); two columns become the log-odds of class 1. A 1-D
// input has no row axis and fails in numpy's maximum.
py::object logit(py::handle predictions) {
    py::object row_max = np().attr("max")(predictions, "axis"_a = 1, "keepdims"_a = true);
    py::object scores = np().attr("log")(py::reinterpret_borrow<py::object>(predictions) / row_max);
    py::tuple shape = scores.attr("shape");
    if (shape.size() == 2 && shape[1].cast<long long>() == 2) {
        py::object at = qv::import("builtins").attr("slice")(py::none());
        return qv::item(scores, py::make_tuple(at, 1)) - qv::item(scores, py::make_tuple(at, 0));
    }
    return scores;
}

py::object link(qv::Args& a) {
    py::object name = a["link_function"], predictions = a["predictions"];
    if (qv::equals(name, "logit")) {
        QuietFloatErrors quiet;
        return logit(predictions);
    }
    if (qv::equals(name, "identity")) return predictions;
    if (qv::equals(name, "log")) {
        QuietFloatErrors quiet;
        return np().attr("log")(predictions);
    }
    unsupported(name);
}

// Row-wise softmax of the class scores; 1-D scores are two-class log-odds
// whose class 0 sits at 0. One class has probability 1 whatever the scores.
py::object inv_logit(py::handle scores, py::handle n_classes) {
    py::object np = qv::np();
    if (qv::equals(n_classes, py::int_(1)))
        return np.attr("ones")(py::make_tuple(py::len(scores), 1), "dtype"_a = np.attr("float64"));
    py::object matrix = py::reinterpret_borrow<py::object>(scores);
    if (matrix.attr("ndim").cast<long long>() == 1)
        matrix = np.attr("column_stack")(py::make_tuple(np.attr("zeros")(py::len(scores)), matrix));
    return qv::import("sklearn.utils.extmath").attr("softmax")(matrix);
}

py::object inv_link(qv::Args& a) {
    py::object name = a["link_function"], scores = a["scores"];
    if (qv::equals(name, "logit")) {
        QuietFloatErrors quiet;
        return inv_logit(scores, a["n_classes"]);
    }
    if (qv::equals(name, "identity")) return scores;
    if (qv::equals(name, "log")) return np().attr("exp")(scores);
    unsupported(name);
}

}  // namespace

QV_MODULE(kModule) {
    m.doc("Link functions between a model's predictions and link-scale scores.");
    m.def("link", "link_function, link_param, predictions", link,
          "Scores of predictions: \"logit\" takes (n, k) probabilities to ln(p / row maximum), two\n"
          "columns to the 1-D log-odds of class 1; \"identity\" returns the input itself; \"log\" takes\n"
          "logarithms. Zero probabilities give infinite scores; nothing is clipped. link_param is unused.\n"
          "Raises ValueError for any other link name.");
    m.def("inv_link", "link_function, link_param, scores, n_classes", inv_link,
          "Predictions of scores: \"logit\" gives row-wise softmax probabilities (1-D scores are\n"
          "two-class log-odds; n_classes 1 gives a column of ones); \"identity\" returns the input\n"
          "itself; \"log\" exponentiates. Raises ValueError for any other link name.");
}

}  // namespace quorvel::models::gaminet::interaction_screening::_link
