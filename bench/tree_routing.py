"""Routing 100,000 rows through 500 trees of 16 leaves: the tree parser's
dense id tables (one lookup per row and tree, native, GIL released)
against the per-leaf equality masks in numpy (one mask over all rows per
leaf and tree). The library's own leaf prediction is left out: a stand-in
estimator hands both the same leaf-id matrix."""
import types

import numpy as np

from quorvel.models.directrs.tree_parsers import LGBMTreeParser
from _timing import best_of
from _size import size


def balanced_tree(ids, depth=4):
    """A full tree of 2**depth leaves whose raw ids are `ids`, left to right."""
    def node(level, first):
        if level == depth:
            return {"leaf_index": int(ids[first]), "leaf_value": 0.0}
        half = 2 ** (depth - level - 1)
        return {"split_feature": 0, "left_child": node(level + 1, first), "right_child": node(level + 1, first + half)}

    return node(0, 0)


def main():
    rng = np.random.default_rng(0)
    n_rows, n_trees, n_leaves = size(100_000, 2_000), size(500, 20), 16
    raw_ids = [rng.permutation(n_leaves) for _ in range(n_trees)]
    dump = {"max_feature_idx": 0, "tree_info": [{"tree_structure": balanced_tree(ids)} for ids in raw_ids]}
    leaf_ids = rng.integers(0, n_leaves, size=(n_rows, n_trees))
    model = types.SimpleNamespace(booster_=types.SimpleNamespace(dump_model=lambda: dump),
                                  predict=lambda X, pred_leaf: leaf_ids)
    X = np.zeros((n_rows, 1))
    parser = LGBMTreeParser()
    id_maps = parser.parse(model)["leaf_id_maps"]

    def masks():
        out = np.zeros((n_rows, n_trees), dtype=np.int64)
        for t in range(n_trees):
            column = leaf_ids[:, t]
            for raw, seq in id_maps[t].items():
                out[column == raw, t] = seq
        return out

    table_s, table = best_of(lambda: parser.extract_regions(model, X, n_trees), 3)
    mask_s, reference = best_of(masks, 1)
    assert np.array_equal(table, reference)
    print(f"{'case':>26} {'tables s':>9} {'masks s':>8} {'masks/tables':>13}")
    print(f"{f'{n_rows} rows x {n_trees} trees':>26} {table_s:9.3f} {mask_s:8.3f} {mask_s / table_s:13.1f}")


if __name__ == "__main__":
    main()
