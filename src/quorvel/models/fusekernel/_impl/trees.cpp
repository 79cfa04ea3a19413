// quorvel.models.fusekernel._impl.trees: the tree channel of the fused
// kernel. _LeafVocab turns leaf-id matrices into sparse one-hot membership
// rows (one column block per tree); _HardTree gives the exact co-membership
// block Za Zb^T / T through the native counting kernel; _SoftTree
// (soft_tree.hpp) its differentiable form over a parsed forest; TreeKernel
// is the facade that builds the hard or the soft form of one fitted ensemble.
#include "prelude.hpp"

#include "native/leaf_comembership.hpp"
#include "soft_tree.hpp"
#include "runtime/imports.hpp"

#include <cstdint>

namespace quorvel::models::fusekernel::_impl::trees {

namespace {

constexpr const char* kModule = "quorvel.models.fusekernel._impl.trees";

using I64Array = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;

using qv::np;
py::handle torch() { return qv::import("torch"); }

// ---------------------------------------------------------------- _LeafVocab

// Per tree the distinct leaf ids in ascending order, each mapped to its
// position; the tree's columns start at _off[t].
void vocab_init(qv::Args& a) {
    py::object self = a.self();
    py::object leaves = np().attr("asarray")(a["leaves"]);
    py::tuple shape(leaves.attr("shape"));
    const py::ssize_t T = shape[1].cast<py::ssize_t>();
    self.attr("T") = py::int_(T);
    py::list maps;
    py::list offsets;
    long long total = 0;
    offsets.append(total);
    py::object all = py::slice(py::none(), py::none(), py::none());
    for (py::ssize_t t = 0; t < T; ++t) {
        py::list uniq = np().attr("unique")(qv::item(leaves, py::make_tuple(all, py::int_(t)))).attr("tolist")();
        py::dict map;
        long long position = 0;
        for (py::handle id : uniq) map[py::int_(py::reinterpret_borrow<py::object>(id))] = py::int_(position++);
        maps.append(map);
        total += position;
        offsets.append(total);
    }
    self.attr("_maps") = maps;
    self.attr("_off") = np().attr("asarray")(offsets, "dtype"_a = np().attr("int64"));
    self.attr("d_total") = py::int_(total);
}

// Column of every (row, tree) entry, tree-major, -1 where the tree's leaf id
// was never seen. The maps send ascending ids to their positions, so one
// sorted search per tree finds the same local index as a map probe.
py::object columns_of(py::handle self, py::handle leaves, py::ssize_t n, py::ssize_t T) {
    py::object cols = np().attr("empty")(py::int_(n * T), "dtype"_a = np().attr("int64"));
    py::list maps = self.attr("_maps");
    py::object off = self.attr("_off");
    py::object all = py::slice(py::none(), py::none(), py::none());
    for (py::ssize_t t = 0; t < T; ++t) {
        py::object keys = np().attr("asarray")(py::list(maps[t]), "dtype"_a = np().attr("int64"));
        py::object ids = qv::item(leaves, py::make_tuple(all, py::int_(t)));
        py::object pos = np().attr("searchsorted")(keys, ids);
        py::object found = np().attr("zeros")(py::int_(n), "dtype"_a = "bool");
        if (py::len(keys) > 0) {
            py::object probe = qv::item(keys, np().attr("minimum")(pos, py::int_(py::len(keys) - 1)));
            found = qv::rich_compare(probe, ids, Py_EQ);
        }
        py::object col = np().attr("where")(found, pos + qv::item(off, py::int_(t)), -1);
        cols.attr("__setitem__")(py::slice(t * n, (t + 1) * n, 1), col);
    }
    return cols;
}

py::object vocab_transform(qv::Args& a) {
    py::object self = a.self();
    py::object leaves = np().attr("asarray")(a["leaves"]).attr("astype")(np().attr("int64"));
    py::tuple shape(leaves.attr("shape"));
    const py::ssize_t n = shape[0].cast<py::ssize_t>(), T = shape[1].cast<py::ssize_t>();
    if (!qv::equals(py::int_(T), self.attr("T"))) qv::raise(PyExc_AssertionError, "tree-count mismatch");
    py::object rows = np().attr("tile")(np().attr("arange")(py::int_(n), "dtype"_a = np().attr("int64")), py::int_(T));
    py::object cols = columns_of(self, leaves, n, T);
    py::object valid = qv::rich_compare(cols, py::int_(0), Py_GE);
    py::object values = np().attr("ones")(np().attr("count_nonzero")(valid), "dtype"_a = np().attr("float64"));
    py::object coords = py::make_tuple(qv::item(rows, valid), qv::item(cols, valid));
    return qv::import("scipy.sparse")
        .attr("csr_matrix")(py::make_tuple(values, coords), "shape"_a = py::make_tuple(py::int_(n), self.attr("d_total")));
}

void define_vocab(qv::Module& m) {
    m.cls("_LeafVocab", py::tuple(),
          "Leaf vocabulary of a fitted ensemble: per tree the distinct fit-time leaf ids (ascending)\n"
          "and the column block [_off[t], _off[t + 1]) they take in the membership matrix.")
        .method("__init__", "self, leaves", vocab_init)
        .method("transform", "self, leaves", vocab_transform,
                "CSR (n, d_total) float64 one-hot membership of a leaf-id matrix; a leaf id not seen at\n"
                "construction gets no column. A different tree count fails with \"tree-count mismatch\".")
        .build(m);
}

// ---------------------------------------------------------------- _HardTree

void hard_init(qv::Args& a) {
    py::object self = a.self();
    py::object backend = a["backend"];
    self.attr("backend") = backend;
    self.attr("T") = backend.attr("n_trees");
    self.attr("vocab") = qv::ThisModule{kModule}().attr("_LeafVocab")(backend.attr("apply")(a["X_fit_raw"]));
}

py::object hard_transform(qv::Args& a) {
    py::object self = a.self();
    return self.attr("vocab").attr("transform")(self.attr("backend").attr("apply")(a["X_raw"]));
}

struct Csr {
    py::ssize_t rows = 0, columns = 0;
    I64Array ptr, idx;
};

Csr csr_of(py::handle Z) {
    py::object csr = Z.attr("tocsr")();
    py::tuple shape(csr.attr("shape"));
    return {shape[0].cast<py::ssize_t>(), shape[1].cast<py::ssize_t>(), I64Array::ensure(csr.attr("indptr")),
            I64Array::ensure(csr.attr("indices"))};
}

// Counts of shared seen leaves, straight into float32 count / T (divided in
// double): bit-equal to (Za @ Zb.T).toarray() / T cast to float32, without
// a sparse product or a float64 block.
py::object hard_comemb(qv::Args& a) {
    const Csr A = csr_of(a["Za"]), B = csr_of(a["Zb"]);
    if (A.columns != B.columns)
        qv::raise(PyExc_ValueError, "Za has " + std::to_string(A.columns) + " leaf columns and Zb " +
                                        std::to_string(B.columns) +
                                        ": pass membership matrices of the same vocabulary (transform of this tree)");
    const double trees = qv::as_float(a.self().attr("T")).cast<double>();
    py::array_t<float> out({A.rows, B.rows});
    if (A.rows > 0 && B.rows > 0) {
        const std::int64_t *ap = A.ptr.data(), *ai = A.idx.data(), *bp = B.ptr.data(), *bi = B.idx.data();
        float* dest = out.mutable_data();
        py::gil_scoped_release unlocked;
        qv::native::leaf_comembership(ap, ai, static_cast<std::size_t>(A.rows), bp, bi, static_cast<std::size_t>(B.rows),
                                      static_cast<std::size_t>(A.columns), trees, dest);
    }
    return torch().attr("from_numpy")(out).attr("to")(a["device"]);
}

void define_hard(qv::Module& m) {
    m.cls("_HardTree", py::tuple(),
          "Exact leaf co-membership on raw rows over a fitted back end: transform gives the sparse\n"
          "membership rows, comemb the block Za Zb^T / T.")
        .method("__init__", "self, backend, X_fit_raw", hard_init)
        .method("transform", "self, X_raw", hard_transform, "Membership matrix of raw rows: vocab.transform(apply).")
        .method("comemb", "self, Za, Zb, device", hard_comemb,
                "float32 tensor (rows of Za, rows of Zb) on `device`: the share of the T trees in which\n"
                "the two rows reach the same seen leaf. Counts are made natively (threads, no GIL).")
        .build(m);
}

// ---------------------------------------------------------------- TreeKernel

// The soft form is looked up in this module when a soft facade is built, so
// the hard path works whether or not the soft tree is compiled in.
void facade_init(qv::Args& a) {
    py::object self = a.self();
    py::object mode = a["mode"];
    self.attr("mode") = mode;
    self.attr("device") = a["device"];
    py::object impl;
    if (qv::equals(mode, "hard")) {
        impl = qv::ThisModule{kModule}().attr("_HardTree")(a["backend"], a["X_fit_raw"]);
    } else if (qv::equals(mode, "soft")) {
        impl = qv::ThisModule{kModule}().attr("_SoftTree")(
            a["backend"].attr("parse_forest")(), a["xs"], a["device"], "tau"_a = a["tau"], "gate"_a = a["gate"],
            "train_tau"_a = a["train_tau"], "train_thresholds"_a = a["train_thresholds"],
            "train_directions"_a = a["train_directions"]);
    } else {
        // The message opens with the mode itself; the hint says what the argument takes.
        qv::raise(PyExc_ValueError, py::str(mode).cast<std::string>() + " (TreeKernel: mode is " +
                                        py::repr(mode).cast<std::string>() + "; it takes 'hard' or 'soft')");
    }
    self.attr("impl") = impl;
    self.attr("T") = impl.attr("T");
}

py::object facade_trainable_params(qv::Args& a) {
    py::object self = a.self();
    if (qv::equals(self.attr("mode"), "soft")) return self.attr("impl").attr("trainable_params")();
    return py::list();
}

void define_facade(qv::Module& m) {
    m.cls("TreeKernel", py::tuple(),
          "The tree channel of one fitted ensemble: mode \"hard\" builds the exact co-membership over\n"
          "the back end's leaf ids of the raw rows X_fit_raw; mode \"soft\" the differentiable soft tree\n"
          "over backend.parse_forest(), standardised through xs, with the temperature, gate and\n"
          "training flags given. Callers reach transform/code and comemb through `impl`; T is its\n"
          "tree count. Any other mode fails with a ValueError whose message is the mode itself.")
        .method("__init__",
                "self, backend, xs, X_fit_raw, mode='hard', device='cpu', tau=200.0, gate='sigmoid', "
                "train_tau=False, train_thresholds=False, train_directions=False",
                facade_init)
        .method("trainable_params", "self", facade_trainable_params,
                "The soft tree's trainable tensors (in its order); a new empty list in hard mode.")
        .build(m);
}

}  // namespace

QV_MODULE(kModule) {
    m.doc("The tree channel of the fused kernel: leaf vocabulary, exact co-membership and the facade.");
    define_vocab(m);
    define_hard(m);
    soft::define(m);
    define_facade(m);
}

}  // namespace quorvel::models::fusekernel::_impl::trees
