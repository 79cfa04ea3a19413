// Leaf tables of a fitted forest and the geometry score read from them,
// shared by the two geometry scorers (arf_scorer and carf), which include
// this header only.
//
// A leaf table maps, for the tree at position b, each leaf id that a tabled
// row reached to the share of the tabled rows that reached it. A row scores
// the mean over the trees of -ln(max(share of its leaf, 1e-12)); a leaf the
// table lacks counts as share 0 (-ln 1e-12 = 27.631021115928547), and a
// non-finite term (a stored NaN) becomes ln(K + 1 + 1e-12), K the table's
// size.
#pragma once

#include "prelude.hpp"
#include "runtime/imports.hpp"

#include <cmath>

namespace quorvel::testsuite::utils::amif::leaf_tables {

constexpr double kFloor = 1e-12;

using qv::np;

// Empties `tables` in place, then stores one table per tree of `estimators`
// over the rows of X (ids ascending, shares as floats). A failing tree
// leaves the tables of the trees before it.
inline void compute(py::dict tables, py::handle estimators, py::handle X) {
    tables.attr("clear")();
    std::size_t b = 0;
    for (py::handle tree : estimators) {
        py::tuple unique(np().attr("unique")(tree.attr("apply")(X), "return_counts"_a = true));
        py::list ids = unique[0].attr("tolist")();
        py::object counts = unique[1];
        py::list shares = (counts / counts.attr("sum")()).attr("tolist")();
        py::dict table;
        for (std::size_t k = 0; k < py::len(ids); ++k) table[py::int_(ids[k])] = py::float_(shares[k]);
        tables[py::int_(b++)] = table;
    }
}

// The term of each distinct leaf, looked up once per leaf.
inline py::object leaf_terms(py::handle table, py::list ids) {
    const double fallback = std::log(static_cast<double>(py::len(table)) + 1.0 + kFloor);
    py::list terms;
    for (py::handle id : ids) {
        py::object key = py::int_(py::reinterpret_borrow<py::object>(id));
        double p = qv::contains(table, key) ? qv::as_float(qv::item(table, key)).cast<double>() : kFloor;
        if (kFloor > p) p = kFloor;  // a NaN share passes the floor, as no comparison with it holds
        double term = -std::log(p);
        if (!std::isfinite(term)) term = fallback;
        terms.append(term);
    }
    return np().attr("asarray")(terms, "dtype"_a = "float64");
}

// The score of every row of X: each tree looks up all rows in one apply,
// the terms come once per distinct leaf and reach the rows through the
// inverse index. The caller checks that the scorer is fitted.
inline py::object score(py::handle tables, py::handle estimators, py::handle X, py::ssize_t n_rows) {
    py::object scores = np().attr("zeros")(n_rows, "dtype"_a = "float64");
    py::ssize_t n_trees = 0;
    py::dict empty;
    for (py::handle tree : estimators) {
        py::object key = py::int_(n_trees++);
        py::object table = qv::contains(tables, key) ? qv::item(tables, key) : py::object(empty);
        py::tuple unique(np().attr("unique")(tree.attr("apply")(X), "return_inverse"_a = true));
        py::object terms = leaf_terms(table, unique[0].attr("tolist")());
        scores.attr("__iadd__")(terms[unique[1].attr("ravel")()]);
    }
    return scores / py::float_(static_cast<double>(std::max<py::ssize_t>(1, n_trees)));
}

}  // namespace quorvel::testsuite::utils::amif::leaf_tables
