// The prediction of a fitted histogram gradient-boosting regressor (one
// tree per iteration) from its trees' node tables, as the library's own
// predict computes it, on several threads.
#pragma once

#include <cstddef>
#include <vector>

namespace qv::native {

// Where a node's fields lie in the library's node record (byte offsets
// into a record of `size` bytes): value and num_threshold doubles,
// feature_idx a 64-bit integer, left and right 32-bit unsigned node numbers,
// missing_go_to_left and is_leaf one byte each.
struct HistNodeLayout {
    std::size_t size, value, feature, threshold, missing_left, left, right, leaf;
};

// out[r] = baseline + leaf value of tree 0 + leaf value of tree 1 + ...,
// added in that order (the library's sum, so the same doubles), for the
// rows r of the C-ordered rows x cols table x. A row goes down a tree from
// node 0: NaN to the side missing_go_to_left names, else left when
// x <= num_threshold (an infinity compares as itself). The trees must hold
// numerical splits only, with features below cols and node numbers within
// their table (not checked here). Rows run in blocks on up to `threads`
// threads (0: every processor the process may use); the result does not
// depend on their number.
void histgb_predict(const std::vector<const unsigned char*>& trees, const HistNodeLayout& layout, double baseline,
                    const double* x, std::size_t rows, std::size_t cols, double* out, unsigned threads = 0);

}  // namespace qv::native
