"""Kernel-ridge solvers of the spectral kernel layer, in one run.

Matrix-free road: krr_solve_matfree on n = 10,000 rows (d = 8, H = 2,
d_phi = 64), 3 right-hand sides, 40 Lanczos steps, the columns advancing in
lockstep through the native tiled kernel product, against the plain
reference: one Lanczos run per column over kernel_matvec, torch kmat calls
on blocks of 4096 rows.

Dense road: krr_solve (Lanczos on the dense Gram, rank 40) on the same
n = 10,000 Gram, against torch.linalg.solve and scikit-learn's
KernelRidge(kernel="precomputed"), both exact.

Printed: seconds, time ratios and the largest coefficient difference of each
pair. The process is pinned to two processors (torch and the native kernel
then both run two threads). torch's cdist expands |a - b|^2 through a matrix
product, which leaves ~1e-7 of rounding on the kernel's diagonal; the native
product recomputes such pairs from the differences, so the matrix-free
difference to the torch roads is that rounding, not the solver's. Pass a
smaller n as the first argument for a quick look."""
import os
import sys
import time

os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:2])

import numpy as np
import torch
from sklearn.kernel_ridge import KernelRidge

from quorvel.models.fusekernel._impl._skm import linalg, mixture
from quorvel.models.fusekernel._impl._skm.mixture import SpectralMixture

from _size import size

N = int(sys.argv[1]) if len(sys.argv) > 1 else size(10_000, 500)
D, H, D_PHI, C, RANK, BLOCK, LAM = 8, 2, 64, 3, 40, 4096, 0.1
D64 = torch.float64


def timed(fn):
    t = time.perf_counter()
    out = fn()
    return time.perf_counter() - t, out


def per_column_reference(E, kmat, Y):
    mv = linalg.kernel_matvec(E, kmat, BLOCK)
    cols = []
    for c in range(Y.shape[1]):
        Q, al, be, nb = linalg.lanczos(mv, Y[:, c].contiguous(), RANK, "cpu", D64)
        theta, U = torch.linalg.eigh(torch.diag(al) + torch.diag(be, 1) + torch.diag(be, -1))
        cols.append(Q @ (nb * (U @ (U[0] / (theta + LAM)))))
    return torch.stack(cols, 1)


def largest(a, b):
    return float(np.max(np.abs(np.asarray(a) - np.asarray(b))))


def main():
    torch.set_num_threads(len(os.sched_getaffinity(0)))
    torch.manual_seed(0)
    rng = np.random.default_rng(0)
    X = torch.as_tensor(rng.standard_normal((N, D)))
    Y = torch.as_tensor(rng.standard_normal((N, C)))
    banks = mixture.init_banks(D, 16, H, (0.005, 1.0), 0, "cpu", D64)
    smix = SpectralMixture(D, H, 16, D_PHI, banks, D64)
    with torch.no_grad():
        smix.init_bandwidth(X[:2000])
        E = smix.embed(X)
        print(f"n = {N}, d = {D}, H = {H}, d_phi = {D_PHI}, {C} right-hand sides, rank {RANK}, threads {torch.get_num_threads()}")

        t_native, a_native = timed(lambda: linalg.krr_solve_matfree(E, smix.kmat, Y, LAM, RANK, BLOCK, "cpu", D64))
        t_loop, a_loop = timed(lambda: per_column_reference(E, smix.kmat, Y))
        print(f"matrix-free  native lockstep {t_native:8.2f} s   per-column torch loop {t_loop:8.2f} s   "
              f"ratio {t_loop / t_native:5.1f}x   largest coefficient difference {largest(a_native, a_loop):.2e}")

        t_gram, K = timed(lambda: smix.kmat(E, E))
        t_lanczos, a_lanczos = timed(lambda: linalg.krr_solve(K, Y, LAM, RANK, "cpu", D64))
        t_solve, a_solve = timed(lambda: torch.linalg.solve(K + LAM * torch.eye(N, dtype=D64), Y))
    Kn = K.numpy()
    del K
    t_sk, a_sk = timed(lambda: KernelRidge(alpha=LAM, kernel="precomputed").fit(Kn, Y.numpy()).dual_coef_)
    print(f"dense Gram {t_gram:.2f} s; krr_solve (rank {RANK}) {t_lanczos:.2f} s   torch.linalg.solve {t_solve:.2f} s "
          f"({t_solve / t_lanczos:.1f}x)   KernelRidge {t_sk:.2f} s ({t_sk / t_lanczos:.1f}x)")
    print(f"largest coefficient difference: krr_solve vs solve {largest(a_lanczos, a_solve):.2e}, "
          f"KernelRidge vs solve {largest(a_sk, a_solve):.2e}, matrix-free vs solve {largest(a_native, a_solve):.2e}")


if __name__ == "__main__":
    main()
