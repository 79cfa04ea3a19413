"""The decision-tree interpreter: the export's labels paired with their
nodes, the whole-tree and path diagrams and the two results."""
import re

import numpy as np
import pytest
from sklearn.tree import DecisionTreeRegressor

from quorvel.models.wrappers.builtin.decision_tree import QvDecisionTreeClassifier, QvDecisionTreeRegressor
from quorvel.testsuite.interpret.decision_tree import InterpretDecisionTree

extract = InterpretDecisionTree._extract_tree_diagram


def nodes(diagram):
    """Every diagram node, depth first."""
    for node in diagram:
        yield node
        yield from nodes(node.get("children", []))


def samples(node):
    return int(re.search(r"samples = (\d+)", node["name"]).group(1))


@pytest.fixture
def table(rng):
    X = rng.randn(80, 3)
    y = (X[:, 0] + X[:, 1] ** 2 - X[:, 2] > 0.3).astype(int)
    return X, y


@pytest.mark.parametrize("grow", [dict(max_depth=3), dict(max_leaf_nodes=6)], ids=["depth-first", "best-first"])
def test_the_whole_tree_one_node_per_tree_node_each_with_its_own_label(table, grow):
    X, y = table
    model = QvDecisionTreeClassifier(random_state=0, **grow).fit(X, y)
    tree = model.estimator.tree_
    [root] = extract(model.estimator, feature_names=["a", "b", "c"])
    drawn = list(nodes([root]))
    assert sorted(int(n["id"]) for n in drawn) == list(range(tree.node_count)) and root["id"] == "0"
    for node in drawn:
        k = int(node["id"])
        assert samples(node) == tree.n_node_samples[k]  # the label is that node's own
        assert "\n" in node["name"] and "\\n" not in node["name"] and "lineStyle" not in node
        children = [int(c["id"]) for c in node.get("children", [])]
        expected = [c for c in (tree.children_left[k], tree.children_right[k]) if c != -1]
        assert children == expected  # left child first
    if "max_leaf_nodes" in grow:  # best-first numbering differs from the export's order
        assert [int(n["id"]) for n in drawn] != list(range(tree.node_count))


def test_feature_names_beyond_ascii_come_through(table):
    X, y = table
    names = ["größe", "温度", "naïve"]
    model = QvDecisionTreeRegressor(max_depth=2, random_state=0).fit(X, y)
    labels = " ".join(n["name"] for n in nodes(extract(model.estimator, feature_names=names)))
    used = {names[f] for f in model.estimator.tree_.feature if f >= 0}
    assert used and all(name in labels for name in used)


def test_the_path_view_marks_exactly_the_path(table):
    X, y = table
    model = QvDecisionTreeClassifier(max_depth=3, random_state=0).fit(X, y)
    path = model.decision_path(X[[5]].astype(np.float32)).indices
    [root] = extract(model.estimator, display_nodes=path, highlight_color="red")
    drawn = list(nodes([root]))
    assert {int(n["id"]) for n in drawn if "lineStyle" in n} == set(path.tolist())
    for node in drawn:
        if int(node["id"]) in path:
            assert node["lineStyle"] == {"color": "red"}
        else:
            assert set(node) == {"name", "id"}  # a stub beside the path
    leaf = next(n for n in drawn if int(n["id"]) == path[-1])
    assert "children" not in leaf and model.estimator.tree_.children_left[path[-1]] == -1


@pytest.mark.parametrize("display_nodes, expected", [
    (None, {"name", "id"}),
    (np.array([0]), {"name", "id", "lineStyle"}),
    ([1, 2], {"name", "id"}),  # the root not shown: its stub alone
])
def test_a_single_leaf_or_a_path_without_the_root(display_nodes, expected, table):
    X, _ = table
    leaf = DecisionTreeRegressor().fit(X, np.ones(len(X)))
    [root] = extract(leaf, display_nodes=display_nodes)
    assert set(root) == expected and root["id"] == "0"


def test_a_list_of_trees_with_one_path_each(table):
    X, y = table
    first = DecisionTreeRegressor(max_depth=1).fit(X, y)
    second = DecisionTreeRegressor(max_depth=2).fit(X, X[:, 1])
    right = int(second.tree_.children_right[0])
    roots = extract([first, second], display_nodes=[[0, 1], [0, right]])
    assert [sorted(int(n["id"]) for n in nodes([r]) if "lineStyle" in n) for r in roots] == [[0, 1], [0, right]]
    assert len(list(nodes([roots[1]]))) == 3 + 2  # root, its two children, the right child's two


@pytest.fixture
def interpreter(table, make_data):
    X, y = table
    data = make_data({"test": (X[:20], y[:20], None), "train": (X[20:], y[20:], None)}, ["a", "b", "c"])
    model = QvDecisionTreeClassifier(name="dt", max_depth=3, random_state=0).fit(X[20:], y[20:])
    return model.interpret(data)


def test_the_two_results(interpreter):
    whole = interpreter.run_global_tree()
    assert (whole.key, whole.data, whole.model, whole.inputs) == ("interpret_tree_global", "toy", "dt", {})
    assert whole.get_figure_names() == [None] and whole.value is None and whole.table is None
    [series] = whole.options["series"]
    assert series["type"] == "tree" and len(list(nodes(series["data"]))) == interpreter.model.estimator.tree_.node_count
    path = interpreter.run_local_tree()
    assert (path.key, path.data, path.model, path.inputs) == \
        ("interpret_tree_local", None, None, {"dataset": "test", "sample_index": 0})
    last = interpreter.run_local_tree("train", -1)
    expected = interpreter.model.decision_path(interpreter.dataset.train_x[[-1]].astype(np.float32)).indices
    marked = [int(n["id"]) for n in nodes(last.options["series"][0]["data"]) if "lineStyle" in n]
    assert sorted(marked) == sorted(expected.tolist())


@pytest.mark.parametrize("split, index, error", [("valid", 0, TypeError), ("test", 20, IndexError)])
def test_a_bad_split_or_row_fails_with_its_own_error(interpreter, split, index, error):
    with pytest.raises(error):
        interpreter.run_local_tree(split, index)
