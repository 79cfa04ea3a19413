// HStatistics: the squared pairwise H statistic, in its grid form, of every
// pair of a list of features, from the one-feature and two-feature partial
// dependences of the model over one row sample of a split, as a symmetric
// table and a heat map.
//
// The one-feature dependences come from scikit-learn's partial_dependence.
// The pair dependences, pairs x grid^2 x rows predictions, are the heavy
// part: each pair is averaged on the grids of the one-feature calls (the
// grids the routine gives a pair) from batched response calls over
// stacked copies of the rows, a chunk of grid cells at a time, instead of
// one model call per cell.
#include "prelude.hpp"
#include "runtime/keyword_calls.hpp"
#include "quorvel/testsuite/explain/explain_steps.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace quorvel::testsuite::explain::hstatistic {

namespace {

namespace steps = explain_steps;
namespace keyword_calls = qv::keyword_calls;

using steps::np;
using steps::quoted;

const char* const kRunParams =
    "self, features: Union[Tuple, List] = None, dataset: str = 'test', sample_size: int = 5000, "
    "percentiles: Tuple = (0, 1), grid_resolution: int = 10, response_method: str = 'auto', random_state: int = 0";

const char* const kClassDoc =
    "Pairwise interaction strength (H statistic) of a model's features on one data set; see `run`.\n\n"
    "Parameters\n----------\n"
    "dataset : DataSet\n    The data set whose split is explained.\n"
    "model : model\n    The fitted model.";

const char* const kRunDoc = R"doc(Calculate H-statistics for all feature pairs to measure feature interactions.

For a pair (a, b) with centred partial dependences c_a, c_b and centred
joint dependence c_ab, the statistic is
sum((c_ab - c_a - c_b)^2) / sum(c_ab^2): 0 for a pair that does not
interact, possibly above 1. Centring subtracts the mean of the response
the dependences average (predict; for a classifier the positive-class
probability, or decision_function on that path).

This is the grid form of the squared H statistic: the sums run over the
cells of the partial-dependence grid (`grid_resolution` equally spaced
values per feature between its `percentiles`, with the default (0, 1)
from its minimum to its maximum; its distinct values when it has fewer),
each cell counting once however many rows lie near it. Friedman's H sums
over the data points instead; where the rows are unevenly spread the two
can differ widely (one pair of a sample table reads 0.31 here against
0.07 at the data points). No square root is taken.

The one-feature and the pair dependences are computed several at a time on threads: as many as the cores
allow (every core, or the n_jobs of an active joblib.parallel_config)
shared out by the threads the model predicts on by itself (a booster
on every core is called one call at a time); the result is the same
for any count.

Parameters
----------
features : tuple or list of str, default None
    The features to pair, in the order of the table; None takes every
    active feature.
dataset : str, default "test"
    The split to explain: "main", "train", "test" or an extra split.
sample_size : int or None, default 5000
    The largest number of rows used. A larger split gives
    np.random.RandomState(random_state).choice(n, sample_size,
    replace=False) in draw order (numpy's global generator is left alone);
    None, or a split no larger, uses every row in order.
percentiles : tuple, default (0, 1)
    The lower and upper percentile bounding a numerical feature's grid.
grid_resolution : int, default 10
    The grid points of a numerical feature (a categorical feature's grid
    holds its categories).
response_method : str, default "auto"
    For a classifier, "auto", "predict_proba" or "decision_function".
random_state : int, default 0
    The seed of the row sample.

Returns
-------
ValidationResult
    key "explain_hstatistic"; `table` the symmetric feature-by-feature
    frame in the order given, NaN on the diagonal; `value` the same as
    {column: {row: statistic}}; `options` the heat map.

Raises
------
ValueError
    For a feature that is not active, an empty feature list, a split the
    data set does not have, or a response_method the model cannot give.)doc";

// The stacked rows of the pair dependences' response calls, in bytes.
constexpr std::size_t kChunkBytes = std::size_t{64} << 20;

const char* const kJointDoc =
    "The partial dependence of the pair of columns `features_idx` (i, j) on the grids (grid_i, grid_j): the mean "
    "over the rows of X of response(X with column i at grid_i[g] and column j at grid_j[h]), as a "
    "len(grid_i) x len(grid_j) matrix. The cells are evaluated in batched calls of `response` on stacked copies of "
    "X, as many cells per call as fit `chunk_bytes` (8 bytes a value; at least one cell per call).";

// X stacked once per cell of [begin, end), column i at the cell's value of
// grid_i and column j at that of grid_j, cells in row-major order.
py::object stacked_rows(py::handle X, long i, long j, py::handle grid_i, py::handle grid_j, std::size_t begin,
                        std::size_t end) {
    const std::size_t n = py::len(X), columns_of_j = py::len(grid_j);
    py::object cells = np().attr("arange")(begin, end);
    py::object block = np().attr("tile")(X, py::make_tuple(end - begin, 1));
    py::object all_rows = py::reinterpret_steal<py::object>(PySlice_New(nullptr, nullptr, nullptr));
    py::object g = qv::floor_divide(cells, py::int_(columns_of_j)), h = qv::remainder(cells, py::int_(columns_of_j));
    block[py::make_tuple(all_rows, i)] = np().attr("repeat")(py::reinterpret_borrow<py::object>(grid_i)[g], n);
    block[py::make_tuple(all_rows, j)] = np().attr("repeat")(py::reinterpret_borrow<py::object>(grid_j)[h], n);
    return block;
}

py::object joint_dependence(qv::Args& a) {
    py::object X = a["X"], response = a["response"];
    py::list idx(a["features_idx"]), grids(a["grids"]);
    const long i = idx[0].cast<long>(), j = idx[1].cast<long>();
    const std::size_t n = py::len(X), cells = py::len(grids[0]) * py::len(grids[1]);
    const std::size_t width = std::max<std::size_t>(1, py::object(X.attr("shape"))[py::int_(1)].cast<std::size_t>());
    const std::size_t budget = a["chunk_bytes"].cast<std::size_t>();
    const std::size_t per_call = std::max<std::size_t>(1, budget / (8 * width * std::max<std::size_t>(n, 1)));
    py::list averages;
    for (std::size_t begin = 0; begin < cells; begin += per_call) {
        const std::size_t end = std::min(cells, begin + per_call);
        py::object block = stacked_rows(X, i, j, grids[0], grids[1], begin, end);
        py::object predicted = np().attr("asarray")(response(block), "dtype"_a = "float64").attr("reshape")(end - begin, n);
        averages.append(np().attr("mean")(predicted, "axis"_a = 1));
    }
    return np().attr("concatenate")(averages).attr("reshape")(py::len(grids[0]), py::len(grids[1]));
}

py::list feature_list(py::handle ds, py::handle features) {
    py::list chosen;
    for (py::handle name : features.is_none() ? py::object(ds.attr("feature_names"))
                                              : py::reinterpret_borrow<py::object>(features))
        chosen.append(name);
    if (chosen.empty())
        qv::raise(PyExc_ValueError,
                  "features is empty: there is no pair to measure; pass at least one feature name, or None for every "
                  "active feature.");
    return chosen;
}

// sum(residual^2) / sum(joint^2) of one pair: its centred joint dependence
// against the centred one-feature dependences of its two features.
py::object statistic(py::handle joint, py::handle first, py::handle second) {
    py::object residual = py::reinterpret_borrow<py::object>(joint) - first.attr("reshape")(-1, 1) -
                          second.attr("reshape")(1, -1);
    py::object sq = np().attr("sum")(residual * residual);
    py::object total = np().attr("sum")(py::reinterpret_borrow<py::object>(joint) * joint);
    // 0/0 and x/0 give NaN and infinity, as floating point does.
    py::object errstate = np().attr("errstate")("divide"_a = "ignore", "invalid"_a = "ignore");
    errstate.attr("__enter__")();
    py::object value;
    try {
        value = np().attr("float64")(sq) / np().attr("float64")(total);
    } catch (...) {
        errstate.attr("__exit__")(py::none(), py::none(), py::none());
        throw;
    }
    errstate.attr("__exit__")(py::none(), py::none(), py::none());
    return value;
}

py::object chart(py::handle matrix, const py::list& features) {
    py::object figure = steps::builder("heatmap")("data"_a = matrix);
    figure.attr("set_xaxis")("data"_a = features);
    figure.attr("set_yaxis")("data"_a = features);
    return steps::finish(figure, "H-statistic");
}

py::object run(qv::Args& a, const std::vector<std::string>& names) {
    py::object self = a.self(), ds = self.attr("dataset"), model = self.attr("model");
    py::dict inputs = keyword_calls::keywords(a, names);
    py::list features = feature_list(ds, a["features"]);
    py::list positions;
    for (py::handle name : features) positions.append(steps::feature_position(ds, name, "features"));
    auto [split, rows] = steps::sampled_split(ds, a["dataset"], a["sample_size"], a["random_state"]);
    py::object X = steps::dependence_table(ds, rows, positions);  // the pairs walk it too
    steps::give_classes(ds, model, split.y);
    py::object response = steps::averaged_response(ds, model, a["response_method"]);
    py::object prediction_mu = np().attr("mean")(np().attr("asarray")(response(X), "dtype"_a = "float64"));

    // the one-feature and the pair dependences are independent model calls:
    // `workers` of them at a time, each pair's stacked rows cut to a share of
    // the budget so that the memory in use stays that of one call
    const long workers = steps::call_workers(model);
    const std::size_t n = features.size();
    py::list singles = steps::map_calls(workers, n, [&](std::size_t k) -> py::object {
        py::list one;
        one.append(positions[k]);
        steps::Dependence dep = steps::partial_dependence(ds, model, X, one, a["percentiles"], a["grid_resolution"],
                                                          a["response_method"]);
        return py::make_tuple(dep.grids[0], dep.average - prediction_mu);
    });
    py::list grids, centred;
    for (py::handle single : singles) {
        grids.append(single[py::int_(0)]);
        centred.append(single[py::int_(1)]);
    }
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j) pairs.emplace_back(i, j);
    py::object joint_of = self.attr("_joint_partial_dependence");
    const py::int_ chunk_bytes(kChunkBytes / static_cast<std::size_t>(std::min<long>(workers, 64)));
    py::list joints = steps::map_calls(workers, pairs.size(), [&](std::size_t k) -> py::object {
        auto [i, j] = pairs[k];
        py::list idx, pair_grids;
        idx.append(positions[i]);
        idx.append(positions[j]);
        pair_grids.append(grids[i]);
        pair_grids.append(grids[j]);
        return joint_of(response, X, idx, pair_grids, "chunk_bytes"_a = chunk_bytes) - prediction_mu;
    });
    py::object matrix = np().attr("full")(py::make_tuple(n, n), np().attr("nan"));
    for (std::size_t k = 0; k < pairs.size(); ++k) {
        auto [i, j] = pairs[k];
        py::object h = statistic(joints[k], centred[i], centred[j]);
        matrix[py::make_tuple(i, j)] = h;
        matrix[py::make_tuple(j, i)] = h;
    }
    py::object options = chart(matrix, features);
    py::object table = steps::pd().attr("DataFrame")(matrix, "index"_a = features, "columns"_a = features);
    return steps::result(self, inputs, table.attr("to_dict")(), table, options);
}

void build_hstatistics(qv::Module& m) {
    auto cls = m.cls("HStatistics", py::make_tuple(steps::test_base()), kClassDoc);
    steps::define_constructor(cls, "explain_hstatistic");
    cls.method(
        "run", kRunParams, [names = keyword_calls::parameter_names(kRunParams)](qv::Args& a) { return run(a, names); },
        kRunDoc);
    // kChunkBytes (64 MiB) of stacked rows per response call by default
    cls.staticmethod("_joint_partial_dependence", "response, X, features_idx, grids, chunk_bytes: int = 67108864",
                     joint_dependence, kJointDoc);
    cls.build(m);
}

}  // namespace

QV_MODULE("quorvel.testsuite.explain.hstatistic") { build_hstatistics(m); }

}  // namespace quorvel::testsuite::explain::hstatistic
