// k-medoids clustering of a precomputed distance matrix by the "alternate"
// (Voronoi iteration) and "pam" (best single swap) methods, step for step
// as the k-medoids estimator this system has always used takes them, so
// the same medoids, labels and ties for the same matrix and first medoids.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qv::native {

enum class KMedoidsMethod { Alternate, Pam };

// What a fit leaves behind.
struct KMedoidsFit {
    // The k medoid rows, position p holding the medoid of cluster p: the
    // first medoids' order, each changed in place by the iterations.
    std::vector<std::int64_t> medoids;
    // For each of the m columns the position in `medoids` of its nearest
    // medoid (smallest D[medoid][column]), the first position on a tie.
    std::vector<std::int64_t> labels;
    // Iterations run, the last one (which moved nothing) included.
    std::size_t iterations = 0;
    // False when the last allowed iteration still moved a medoid.
    bool converged = true;
};

// Fits k medoids to the m x m row-major distance matrix D, starting from
// the k distinct rows `first` (the caller chooses them: the binding takes
// the k smallest row sums as numpy's argpartition orders them, the
// estimator's default start, which draws no random number), for at most
// max_iter iterations; each iteration:
//
// - alternate: every column is labelled with its nearest medoid (first on a
//   tie); then, cluster by cluster, the member b whose summed distances to
//   it, sum over members a of D[a][b] (added in numpy's pairwise order over
//   the members, ascending), are the smallest (the first on a tie) becomes
//   the medoid when that sum is strictly below the current medoid's (the
//   first member's sum stands for it when the medoid is not a member); an
//   empty cluster keeps its medoid;
// - pam: with one medoid, nothing (the swap needs a second; the first
//   medoid stays); else the swap of a medoid i for a non-medoid h that
//   lowers the summed distance to the nearest medoid most, by the classic
//   cost change summed over the non-medoids in ascending order (D[i][j]
//   equal to column j's smallest medoid distance marks i as j's medoid; a
//   row's and a column's distances read as the estimator reads them, so a
//   matrix that is not symmetric fits as it would there); h ascending, i
//   by position, the first strictly lowest change wins, and only a change
//   below zero is made.
//
// The fit stops when an iteration moves no medoid. Candidates are dealt out
// to up to `threads` threads (0: one per processor the process may run on)
// through parallel_for; each sum is formed by one thread in the fixed
// order above, so the fit does not depend on the thread count. A matrix
// that is not symmetric is copied once, transposed (m * m doubles more).
//
// Throws std::invalid_argument when k is 0 or above m, when a first medoid
// is out of range or repeated, or when D holds a NaN or an infinity; passes
// on std::bad_alloc and whatever else a worker threw, after every thread
// has stopped. Needs no Python.
KMedoidsFit kmedoids(const double* D, std::size_t m, const std::int64_t* first, std::size_t k, KMedoidsMethod method,
                     std::size_t max_iter = 300, unsigned threads = 0);

// The same fit by the plain loops, one candidate pair at a time on the
// caller's thread: the reference the kernel is tested against.
KMedoidsFit kmedoids_naive(const double* D, std::size_t m, const std::int64_t* first, std::size_t k,
                           KMedoidsMethod method, std::size_t max_iter = 300);

// The sum of n doubles `stride` apart as numpy adds a row along its
// contiguous axis: 0.0 plus the pairwise sum (fewer than 8 values left to
// right; up to 128 in eight interleaved partial sums, then the rest; more
// split in two at a multiple of 8 below the half). The alternate method's
// cluster sums are formed this way so that equal-looking costs tie or
// differ exactly as they do in numpy.
double numpy_pairwise_sum(const double* values, std::size_t n, std::size_t stride = 1);

}  // namespace qv::native
