"""Segment trees over dataset objects: nodes, hooks, split search, growth, threshold rules, DOT,
segment listing and rule simplification."""
import inspect
import logging
import math

import numpy as np
import pandas as pd
import pytest

from _pandas_datasets import make_dataset
from kirv.algorithms.abstract_dataset_decision_tree import (BaseDecisionTree, KirvBaseDecisionTree, SplitMode,
                                                            TreeNode)
from kirv.algorithms.segment_types import SegmentSummary
from kirv.datasets import DatasetSegment
from kirv.datasets.pandas.base_pandas_dataset import _write_clause

ALL = DatasetSegment.ALL


def target_of(ds, segment):
    return {DatasetSegment.ALL: ds.target, DatasetSegment.TRAINING: ds.target_training,
            DatasetSegment.VALIDATION: ds.target_validation, DatasetSegment.TESTING: ds.target_testing}[segment]


class RateTree(KirvBaseDecisionTree):
    """Scores a segment by the share of positive targets among its rows, through the dataset's conditions."""

    def rate(self, condition):
        t = target_of(self.x, self.dataset_segment).to_numpy()
        if condition:
            t = t[self.x.get_eval(self.dataset_segment, condition).to_numpy(dtype=bool)]
        return float(t.mean()) if len(t) else None

    def calculate_score(self, anode):
        return self.rate(anode.x_mask)

    def score_split(self, anode, split_value, split_feature, split_symbol):
        clause = _write_clause(split_feature, split_symbol, split_value)
        prefix = anode.x_mask + " and " if anode.x_mask else ""
        left, right = prefix + clause, prefix + "not " + clause
        nl = self.x.filter_count(left, self.dataset_segment)
        nr = anode.number_of_samples - nl
        if nl == 0 or nr == 0:
            return (nl, nr), None, (None, None), None
        ls, rs = self.rate(left), self.rate(right)
        return (nl, nr), None, (ls, rs), max(ls, rs)


class ScriptedTree(KirvBaseDecisionTree):
    """Scores every candidate from a table keyed by (feature, value); records the calls."""

    def __init__(self, x, scores=None, **kwargs):
        super().__init__(x, **kwargs)
        self.scores = scores or {}
        self.calls = []

    def calculate_score(self, anode):
        return 0.0

    def score_split(self, anode, split_value, split_feature, split_symbol):
        self.calls.append((split_feature, split_value, split_symbol))
        score = self.scores.get((split_feature, split_value), 0.1)
        sizes = self.scores.get(("sizes", split_feature, split_value), (1, 1))
        return sizes, None, (score, score), score


class FakeDataset:
    """Answers the split search's questions for one node from fixed values, recording every call."""

    def __init__(self, **columns):
        self.kinds = {name: kind for name, (kind, _) in columns.items()}
        self.values = {name: list(values) for name, (_, values) in columns.items()}
        self.calls = []
        self.number_of_samples = len(next(iter(self.values.values()))) if self.values else 0

    feature_names = property(lambda self: tuple(self.values))
    all_feature_names = feature_names
    categorical_features = property(lambda self: tuple(n for n, k in self.kinds.items() if k == "cat"))
    continuous_features = property(lambda self: tuple(n for n, k in self.kinds.items() if k == "cont"))

    def is_numerical(self, name):
        return all(isinstance(v, (int, float, np.number)) for v in self.values[name])

    def is_categorical_feature(self, name):
        return self.kinds[name] == "cat"

    def is_continuous_feature(self, name):
        return self.kinds[name] == "cont"

    def filter_count(self, condition, dataset_segment=ALL):
        self.calls.append(("filter_count", condition))
        return self.number_of_samples

    def get_feature_categories(self, name, dataset_segment=ALL, mask=""):
        self.calls.append(("categories", name))
        vals = self.values[name]
        present = sorted({v for v in vals if not (isinstance(v, float) and math.isnan(v))})
        return tuple(present + ([float("nan")] if len(present) < len(set(map(str, vals))) else []))

    def all_identical(self, name, dataset_segment=ALL, mask=""):
        self.calls.append(("all_identical", name))
        return len(set(self.values[name])) == 1

    def quantiles(self, name, quantile_vals, dataset_segment=ALL, mask=""):
        self.calls.append(("quantiles", name, list(quantile_vals)))
        return list(np.quantile(self.values[name], quantile_vals)) if quantile_vals else []

    def median(self, name, dataset_segment=ALL, mask=""):
        self.calls.append(("median", name))
        return float(np.median(self.values[name]))

    def mean(self, name, dataset_segment=ALL, mask=""):
        self.calls.append(("mean", name))
        return float(np.mean(self.values[name]))

    def feature_max(self, name, dataset_segment=ALL, mask=""):
        self.calls.append(("feature_max", name))
        return max(self.values[name])


def node_of(ds, n=None):
    return TreeNode(x_dataset=ds, number_of_samples=ds.number_of_samples if n is None else n)


@pytest.fixture
def people():
    rng = np.random.default_rng(3)
    n = 300
    df = pd.DataFrame({
        "age": rng.integers(18, 80, n),
        "city": rng.choice(["Paris", "O'Brien", "Rome"], n),
        "score": rng.random(n),
    })
    target = pd.Series(((df.age > 50) & (df.city == "O'Brien")).astype(int), name="t")
    return make_dataset(df, target, categorical_features=["city"], continuous_features=["age", "score"])


# ---------------------------------------------------------------------------------------------
# Classes, nodes and hooks
# ---------------------------------------------------------------------------------------------

def test_abstract_classes_and_defaults(people):
    for cls in (BaseDecisionTree, KirvBaseDecisionTree):
        with pytest.raises(TypeError):
            cls(people)

    class OnlyScore(KirvBaseDecisionTree):
        def calculate_score(self, anode):
            return 1.0

    with pytest.raises(TypeError):
        OnlyScore(people)
    tree = ScriptedTree(people)
    assert tree.get_title() == "Abstract Decision Tree"
    assert tree.is_split_feature("anything") is True
    assert (tree.min_samples, tree.max_depth, tree.disjoint_mask, tree.threshold, tree.maximize) == (2, -1, False, 0.5, True)
    assert tree.continuous_split_mode is SplitMode.PERCENTILES
    assert (SplitMode.PERCENTILES.value, SplitMode.MEDIAN.value) == (0, 1)
    assert tree.logger.name == "ScriptedTree"
    assert BaseDecisionTree.__doc__ == "Abstract decision tree"
    assert list(inspect.signature(KirvBaseDecisionTree.__init__).parameters) == [
        "self", "x", "y", "threshold", "stop_min_threshold", "stop_max_threshold", "min_samples", "max_depth",
        "maximize", "find_most_granular", "dataset_segment", "cont_split_mode", "kwargs"]


def test_base_default_bodies(people):
    tree = ScriptedTree(people)
    node = node_of(people, 2)
    assert BaseDecisionTree.stop_split(tree, node) is True
    node.number_of_samples = 3
    assert BaseDecisionTree.stop_split(tree, node) is False
    assert BaseDecisionTree.better_split_score(tree, 2, 1, (0, 9), (5, 5)) is True
    assert BaseDecisionTree.better_split_score(tree, 1, 1) is False
    assert BaseDecisionTree.get_real_name(tree, "f", 3) == "3"
    assert BaseDecisionTree.is_node_segment_valid(tree, node) is True
    assert BaseDecisionTree.exceeds_threshold(tree, node) is True
    assert BaseDecisionTree.simplify_segment_name(tree, "`a` <= 1 and `a` <= 2") == "`a` <= 1 and `a` <= 2"


def test_tree_node_counts_once(people):
    fake = FakeDataset(a=("cont", [1, 2, 3]))
    node = TreeNode(x_dataset=fake)
    assert (node.x_mask, node.y_dataset, node.y_mask, node.depth, node.segment_name) == ("", None, None, 0, "")
    assert (node.parent_index, node.child_indices, node.score, node.number_of_samples) == (-1, [], None, 3)
    assert fake.calls == [("filter_count", "")]
    given = TreeNode(x_dataset=fake, x_mask="`a` > 99", number_of_samples=7)
    assert given.number_of_samples == 7 and len(fake.calls) == 1
    given.child_indices.append(1)
    assert node.child_indices == [] and not given.isleaf() and node.isleaf()
    assert not hasattr(node, "dataset_segment")


def test_constructor_settings(people):
    with pytest.raises(ValueError, match="Unknown segment 2"):
        ScriptedTree(people, dataset_segment=2)
    tree = ScriptedTree(people, disjoint_mask=True, colour="red")
    assert tree.config == {"disjoint_mask": True, "colour": "red"}
    assert tree.disjoint_mask is True and tree.cat_sets == {}
    valid = ScriptedTree(make_dataset(pd.DataFrame({"a": [1.0, 2.0]}), x_valid=pd.DataFrame({"a": [3.0, 4.0, 5.0]})),
                         dataset_segment=DatasetSegment.VALIDATION)
    assert valid.number_of_samples == 3
    assert tree.num_dtypes == ["age", "score"]


class CodeEncoder:
    def __init__(self, labels):
        self.labels = labels

    def inverse_transform(self, codes):
        return [self.labels[int(c)] for c in codes]


def test_category_sets_with_encoders():
    df = pd.DataFrame({"c": [0, 1, 1, 0], "f": [0.5, 0.7, 0.5, np.nan], "g": ["x", "y", "x", "y"], "v": [1.0, 2, 3, 4]})
    ds = make_dataset(df, categorical_features=["c", "f", "g"], continuous_features=["v"])
    tree = ScriptedTree(ds, encoders={"c": CodeEncoder(["no", "yes"])})
    # Encoded features get their labels; others keep their own values (0.5 and 0.7 stay apart).
    assert tree.cat_sets == {"c": {"no", "yes"}, "f": {0.5, 0.7}, "g": {"x", "y"}}
    assert tree.get_real_name("c", 1.0) == '"yes"'
    with pytest.raises(TypeError):
        ScriptedTree(ds, encoders=None)


@pytest.mark.parametrize("feature, value, shown", [
    ("age", 3, "3"),
    ("score", 2.5, "2.5"),
    ("city", "Paris", '"Paris"'),
    ("city", 'say "hi" \\ `now`', '"say \\x22hi\\x22 \\\\ \\x60now\\x60"'),
])
def test_display_names(people, feature, value, shown):
    assert ScriptedTree(people).get_real_name(feature, value) == shown


# ---------------------------------------------------------------------------------------------
# Threshold rules
# ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("settings, score, rows, depth, stops", [
    ({}, None, 10, 0, True),
    ({"stop_max_threshold": 1.0}, 1.0, 10, 0, True),
    ({"stop_max_threshold": 1.0}, 0.4, 10, 0, False),
    ({"stop_min_threshold": 0.1}, 0.1, 10, 0, True),
    ({"min_samples": 2}, 0.4, 1, 0, True),
    ({"min_samples": 2}, 0.4, 2, 0, False),
    ({"min_samples": 0}, 0.4, 0, 0, False),
    ({"max_depth": 3}, 0.4, 10, 3, True),
    ({"max_depth": 3}, 0.4, 10, 2, False),
    ({}, math.inf, 10, 0, True),
    ({"maximize": False}, math.inf, 10, 0, True),
    ({}, -math.inf, 10, 0, False),
    ({"maximize": False}, -math.inf, 10, 0, True),
    ({}, math.nan, 10, 0, True),
    ({}, 0.5, 10, 0, False),
    ({}, 0.6, 10, 0, True),
    ({"find_most_granular": True}, 0.6, 10, 0, False),
])
def test_stop_rule(people, settings, score, rows, depth, stops):
    tree = ScriptedTree(people, **settings)
    node = TreeNode(x_dataset=people, number_of_samples=rows, depth=depth)
    node.score = score
    assert bool(tree.stop_split(node)) is stops


@pytest.mark.parametrize("candidate, best, sizes, best_sizes, maximize, wins", [
    (None, 0.3, None, None, True, False),
    (0.3, None, None, None, True, True),
    (None, None, None, None, True, False),
    (math.nan, None, (1, 1), None, True, False),
    (0.4, 0.3, (1, 1), (1, 1), True, True),
    (0.2, 0.3, (1, 1), (1, 1), False, True),
    (0.5, 0.5, (10, 30), (20, 20), True, False),
    (0.5, 0.5, (25, 15), (10, 30), True, True),
    (0.5, 0.5, (10, 30), (30, 10), True, False),
    (0.5, 0.5, (10, 30), None, True, False),
])
def test_better_split_score(people, candidate, best, sizes, best_sizes, maximize, wins):
    tree = ScriptedTree(people, maximize=maximize)
    assert bool(tree.better_split_score(candidate, best, sizes, best_sizes)) is wins


def test_exceeds_threshold_and_valid_children(people):
    tree = ScriptedTree(people, min_samples=2)
    nodes = [TreeNode(x_dataset=people, number_of_samples=n) for n in (10, 6, 4, 2, 1)]
    for node, score in zip(nodes, (0.1, 0.2, 0.3, 0.9, 0.9)):
        node.score = score
    nodes[0].child_indices[:] = [1, 2]
    nodes[1].child_indices[:] = [3, 4]
    tree.nodes[:] = nodes
    assert [tree.exceeds_threshold(n) for n in nodes] == [False, False, False, True, False]
    assert tree.is_node_segment_valid(nodes[3]) and not tree.is_node_segment_valid(nodes[4])
    assert tree.has_valid_children(nodes[0]) and tree.has_valid_children(nodes[1])
    assert not tree.has_valid_children(nodes[3])  # a leaf, even one that crosses the threshold
    nodes[0].score = None
    assert tree.exceeds_threshold(nodes[0]) is False


# ---------------------------------------------------------------------------------------------
# Split search
# ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("rows, probabilities", [(200, 99), (150, 74), (100, 49), (50, 24), (30, 14), (7, 2), (4, 1), (3, 0)])
def test_percentile_probabilities(rows, probabilities):
    fake = FakeDataset(a=("cont", list(range(rows))))
    tree = ScriptedTree(fake, min_samples=2)
    tree.find_best_split(node_of(fake))
    asked = [c for c in fake.calls if c[0] == "quantiles"]
    assert len(asked) == 1 and len(asked[0][2]) == probabilities
    step = max(2 / rows, 0.01)
    assert asked[0][2] == [i * step for i in range(1, probabilities + 1)]
    if probabilities == 0:  # the median is the only cut point
        assert [c[1] for c in tree.calls] == [1.0]


def test_median_mode_and_mean_fallback(caplog):
    fake = FakeDataset(a=("cont", [1, 5, 5]))
    for mode in (SplitMode.MEDIAN, 0):
        tree = ScriptedTree(fake, cont_split_mode=mode)
        with caplog.at_level(logging.DEBUG, logger="ScriptedTree"):
            tree.find_best_split(node_of(fake))
        assert [c[1] for c in tree.calls] == [pytest.approx(11 / 3)]
        assert "Quantiles = [0.5]" in caplog.messages
        caplog.clear()
    assert not [c for c in fake.calls if c[0] == "quantiles"]


def test_categories_and_repeated_quantiles():
    fake = FakeDataset(one=("cat", ["a", "a"] * 5), two=("cat", ["a", "b"] * 5), flat=("cont", [3] * 10),
                       low=("cont", [0] * 9 + [1]))
    tree = ScriptedTree(fake)
    tree.find_best_split(node_of(fake))
    assert tree.calls == [("two", "a", "=="), ("two", "b", "=="), ("low", 0.0, "<=")]
    assert ("quantiles", "flat") not in [c[:2] for c in fake.calls]


def test_missing_and_numpy_categories():
    fake = FakeDataset(c=("cat", ["a", float("nan"), "a"]), b=("cat", [np.True_, np.False_, np.True_]))
    tree = ScriptedTree(fake)
    tree.find_best_split(node_of(fake))
    # A missing value is no category to test by equality: the one present category splits it from the
    # missing rows, and so does the test for the rows without a value, tried after the categories.
    assert tree.calls[:2] == [("c", "a", "=="), ("c", None, "isna")]
    values = [c[1] for c in tree.calls[2:]]
    assert values == [False, True] and all(type(v) is bool for v in values)


def test_best_split_record(people):
    fake = FakeDataset(a=("cat", ["x", "y", "z"]), b=("cat", ["u", "v"]))
    scores = {("a", "x"): 0.5, ("a", "y"): 0.5, ("a", "z"): None, ("b", "u"): 0.5, ("b", "v"): math.nan,
              ("sizes", "a", "x"): (1, 9), ("sizes", "a", "y"): (4, 6), ("sizes", "b", "u"): (5, 5)}
    tree = ScriptedTree(fake, scores=scores)
    best = tree.find_best_split(node_of(fake))
    assert best == ((5, 5), None, "b", "u", 0.5, (0.5, 0.5))
    assert isinstance(best[5], tuple)
    assert ScriptedTree(fake, scores={k: None for k in scores}).find_best_split(node_of(fake)) is None


@pytest.mark.parametrize("rows", [0, 1])
def test_tiny_nodes_are_never_split(rows):
    fake = FakeDataset(a=("cont", [1.0] * 3))
    tree = ScriptedTree(fake, min_samples=0)
    assert tree.find_best_split(node_of(fake, rows)) is None
    assert fake.calls == []


def test_split_result_must_have_four_parts():
    fake = FakeDataset(a=("cat", ["x", "y"]))

    class Bad(ScriptedTree):
        def score_split(self, anode, split_value, split_feature, split_symbol):
            return (1, 1), None, (1, 1), 1, "extra"

    with pytest.raises(ValueError, match=r"too many values to unpack \(expected 4\)"):
        Bad(fake).find_best_split(node_of(fake))


def test_search_log_lines(caplog):
    fake = FakeDataset(c=("cat", ["x", "y"]), skip=("cat", ["x", "y"]))

    class Picky(ScriptedTree):
        def is_split_feature(self, acolumn):
            return acolumn != "skip"

    tree = Picky(fake, scores={("c", "x"): 0.2, ("c", "y"): 0.4})
    with caplog.at_level(logging.DEBUG, logger="Picky"):
        tree.find_best_split(node_of(fake))
    assert caplog.messages == [
        'Testing split on categorical column "c"',
        "'c' split values = ('x', 'y')",
        "Split Score = 0.2",
        'Previous Best Split "None"',
        "Split Score = 0.4",
        "Previous Best Split \"((1, 1), None, 'c', 'x', 0.2, (0.2, 0.2))\"",
        "Best Split '((1, 1), None, 'c', 'y', 0.4, (0.4, 0.4))'",
    ]


# ---------------------------------------------------------------------------------------------
# Growth
# ---------------------------------------------------------------------------------------------

def test_growth_structure(people):
    tree = RateTree(people, threshold=0.9, max_depth=3)
    nodes = tree.nodes
    tree.build_decision_tree()
    assert tree.nodes is nodes and len(nodes) > 3
    root = nodes[0]
    assert (root.x_mask, root.segment_name, root.depth, root.parent_index, root.y_dataset) == ("", "", 0, -1, None)
    for i, node in enumerate(nodes):
        assert len(node.child_indices) in (0, 2)
        if node.child_indices:
            left, right = node.child_indices
            assert right == left + 1
            for j in (left, right):
                assert nodes[j].parent_index == i and nodes[j].depth == node.depth + 1
                assert nodes[j].x_mask.startswith(node.x_mask)
            # The two children hold the parent's rows.
            assert nodes[left].number_of_samples + nodes[right].number_of_samples == node.number_of_samples
    # Pre-order: the left subtree is grown first.
    assert nodes[0].child_indices == [1, 2] and nodes[1].child_indices == [3, 4]
    first = tree.nodes[1]
    assert first.x_mask.startswith("`") and first.score == tree.rate(first.x_mask)
    again = [(n.x_mask, n.score) for n in nodes]
    tree.build_decision_tree()
    assert tree.nodes is nodes and [(n.x_mask, n.score) for n in nodes] == again


def test_conditions_quote_and_escape(people):
    tree = RateTree(people)
    root = tree.nodes.append(TreeNode(x_dataset=people)) or tree.nodes[0]
    child = tree.create_split_node(root, "O'Brien", "==", "city")
    assert child.x_mask == "`city` == 'O\\'Brien'"
    assert child.segment_name == '`city` == "O\'Brien"'
    assert child.number_of_samples == int((people.all_features.city == "O'Brien").sum())
    # A crafted value selects only rows holding exactly that text.
    crafted = tree.create_split_node(root, "x' or `age` > '0", "==", "city")
    assert crafted.number_of_samples == 0
    deeper = tree.create_split_node(child, np.float64(42.5), "<=", "age")
    assert deeper.x_mask == "`city` == 'O\\'Brien' and `age` <= 42.5"
    assert deeper.segment_name == '`city` == "O\'Brien" and `age` <= 42.5' and deeper.depth == 2
    flag = make_dataset(pd.DataFrame({"f": [True, False, True]}), categorical_features=["f"])
    flag_tree = RateTree(flag)
    flagged = flag_tree.create_split_node(TreeNode(x_dataset=flag), np.True_, "==", "f")
    # A flag is named as the condition language reads it, 1 or 0, as in its row condition.
    assert flagged.number_of_samples == 2 and flagged.segment_name == "`f` == 1"
    with pytest.raises(ValueError):
        tree.create_split_node(root, math.nan, "==", "city")


def test_disjoint_mask_carries_second_dataset(people):
    tree = RateTree(people, y=people, disjoint_mask=True, max_depth=2)
    tree.build_decision_tree()
    assert tree.nodes[0].y_dataset is people and tree.nodes[0].y_mask is None
    assert all(n.y_mask == n.x_mask for n in tree.nodes[1:])
    plain = RateTree(people, y=people, max_depth=2)
    plain.build_decision_tree()
    assert plain.nodes[0].y_dataset is None
    assert all(n.y_dataset is people and n.y_mask is None for n in plain.nodes[1:])


def test_growth_log_lines(people, caplog):
    class Stub(ScriptedTree):
        def find_best_split(self, anode):
            return None

    tree = Stub(people)
    with caplog.at_level(logging.DEBUG, logger="Stub"):
        tree.build_decision_tree()
    assert caplog.messages == ["Expanding node root with 300 samples and score = 0.0"]
    assert len(tree.nodes) == 1 and tree.nodes[0].score == 0.0
    grown = RateTree(people, max_depth=1)
    with caplog.at_level(logging.DEBUG, logger="RateTree"):
        caplog.clear()
        grown.build_decision_tree()
    growth = [m for m in caplog.messages if m.startswith(("Expanding", "Best split is", "Creating split"))]
    assert [m.split(" ")[0] for m in growth] == ["Expanding", "Best", "Creating", "Creating"]


# ---------------------------------------------------------------------------------------------
# Reading a tree: DOT, segments, simplified rules
# ---------------------------------------------------------------------------------------------

def manual_tree(ds, shape):
    """A threshold tree whose nodes are given as (segment name, rows, score, children)."""
    tree = ScriptedTree(ds, min_samples=2)
    nodes = []
    for i, (name, rows, score, children) in enumerate(shape):
        node = TreeNode(x_dataset=ds, segment_name=name, number_of_samples=rows)
        node.score = score
        node.child_indices[:] = children
        nodes.append(node)
    for i, node in enumerate(nodes):
        for j in node.child_indices:
            nodes[j].parent_index = i
    tree.nodes[:] = nodes
    return tree


def test_dot_text(people):
    tree = manual_tree(people, [
        ("", 100, 0.3, [1, 2]), ("`age` <= 40.5", 60, 0.7, [3, 4]), ("`age` > 40.5", 40, 0.1, []),
        ("`age` <= 40.5 and `grade` == 2", 1, 0.9, []), ("`age` <= 40.5 and `grade` != 2", 59, 0.65, [])])
    assert tree.as_dot() == (
        'digraph {\n labelloc="t"\n label="Abstract Decision Tree"\n'
        '0 [label = "score = 0.3000\nsize = 100", color = blue, shape=circle]\n'
        '0 -> 1 [label = "`age` <= 40.5"]\n0 -> 2 [label = "`age` > 40.5"]\n'
        '2 [label = "score = 0.1000\nsize = 40", color = blue, shape=circle]\n'
        '1 [label = "score = 0.7000\nsize = 60", color = red, shape=circle]\n'
        '1 -> 3 [label = "`grade` == 2"]\n1 -> 4 [label = "`grade` != 2"]\n'
        '4 [label = "score = 0.6500\nsize = 59", color = red, shape=circle]\n'
        '3 [label = "score = 0.9000\nsize = 1", color = blue, shape=square]\n'
        '\n}')
    assert ScriptedTree(people).as_dot() == 'digraph {\n labelloc="t"\n label="Abstract Decision Tree"\n\n}'


def test_dot_escapes_quotes_and_backslashes(people):
    tree = manual_tree(people, [("", 10, None, [1, 2]), ('`city` == "a\\\\b"', 5, 0.2, []), ('`city` != "a\\\\b"', 5, 0.2, [])])
    text = tree.as_dot()
    assert '0 [label = "score = None\nsize = 10", color = blue, shape=circle]' in text
    assert '0 -> 1 [label = "`city` == \\"a\\\\\\\\b\\""]' in text


def test_segment_listing(people):
    valid = make_dataset(people.all_features.iloc[:50], x_valid=people.all_features.iloc[50:150],
                         categorical_features=["city"], continuous_features=["age", "score"])
    shape = [("", 100, 0.3, [1, 2]), ("`age` <= 42.5", 60, 0.7, [3, 4]), ("`age` > 42.5", 40, 0.1, []),
             ("`age` <= 42.5 and `age` <= 30.0", 25, 0.9, []), ("`age` <= 42.5 and `age` > 30.0", 35, 0.2, [])]
    tree = manual_tree(valid, shape)
    tree.dataset_segment, tree.number_of_samples = DatasetSegment.VALIDATION, 100
    segments = tree.get_all_segments()
    assert list(segments) == ["all", "`age` > 42.5", "`age` <= 42.5", "30.0 < `age` <= 42.5", "`age` <= 30.0"]
    assert segments["all"] == SegmentSummary(None, 0.3, 100, 100, "", None)
    assert segments["`age` > 42.5"].parent_business_rule == ""
    assert segments["`age` <= 30.0"].parent_business_rule == "`age` <= 42.5"
    # Shares are of the tree's own rows, so the root of a validation tree is all of it.
    assert {s.total_number_of_samples for s in segments.values()} == {100}
    assert list(tree.get_segments()) == ["`age` <= 42.5", "`age` <= 30.0"]
    assert list(tree.get_all_segments(simplify=False))[3] == "`age` <= 42.5 and `age` > 30.0"
    tree.nodes[0].number_of_samples = 2
    assert tree.get_all_segments() == {}
    assert len(tree.get_all_segments(include_segments_below_min=True)) == 5
    tree.nodes[3].segment_name = tree.nodes[4].segment_name = "`age` <= 30.0"
    dup = tree.get_all_segments(include_segments_below_min=True)
    assert list(dup).index("`age` <= 30.0") == 3 and dup["`age` <= 30.0"].score == 0.9
    assert ScriptedTree(people).get_segments() == {} == ScriptedTree(people).get_all_segments()


@pytest.fixture
def rules_tree():
    df = pd.DataFrame({"age": [1.0], "city": ["Paris"], "grade": [1], "ab_c": [1.0], "ab": [1.0], "Ab": [1.0]})
    ds = make_dataset(df, categorical_features=["city", "grade"], continuous_features=["age", "ab_c", "ab", "Ab"])
    tree = ScriptedTree(ds)
    tree.cat_sets = {"city": {"Paris", "Rome", "Oslo"}, "grade": {1, 2, 3, 4}}
    return tree


@pytest.mark.parametrize("rule, simplified", [
    ("`age` <= 42.5", "`age` <= 42.5"),
    ("`age` <= 30", "`age` <= 30.0"),
    ("`age` <= 42.5 and `age` > 30.0 and `age` <= 40.0", "30.0 < `age` <= 40.0"),
    ("`age` > 30 and `age` > 35.5", "`age` > 35.5"),
    ("`age` > 50 and `age` <= 40", "50.0 < `age` <= 40.0"),
    ("`age` <= 0.00001 and `age` > 1e16", "1e+16 < `age` <= 1e-05"),
    ('`city` == "Paris"', '`city`  == "Paris"'),
    ('`city` != "Paris"', '`city` != "Paris"'),
    ('`city` != "Paris" and `city` != "Rome"', 'not `city` in ["Paris", "Rome"]'),
    ('`city` != "Paris" and `city` == "Rome"', '`city`  == "Rome"'),
    ("`grade` != 1 and `grade` != 2 and `grade` != 3", "`grade` == 4"),
    ("`grade` != 2 and `grade` != 3", "not `grade` in [2, 3]"),
    ("`grade` != 1 and `grade` != 2 and `grade` != 3 and `grade` != 4", "`grade` in []"),
    ('`grade` != 1 and `age` <= 42.5 and `grade` != 2 and `age` <= 30.0 and `city` == "Oslo"',
     '`age` <= 30.0 and `city`  == "Oslo" and not `grade` in [1, 2]'),
    ("`ab` <= 1 and `ab_c` <= 2 and `Ab` <= 3", "`Ab` <= 3.0 and `ab_c` <= 2.0 and `ab` <= 1.0"),
    ("", ""),
    ("`unknown` <= 3", ""),
    ('`city` == "a and b"', '`city`  == "a and b"'),
    ("`age` <= 1 AND `age` <= 2", "`age` <= 1.0"),
    ("`age` < 1 and `age` <= 2 and `age` >= 0", "`age` <= 2.0"),
])
def test_simplified_rules(rules_tree, rule, simplified):
    assert rules_tree.simplify_segment_name(rule) == simplified
    assert rules_tree.simplify_segment_name(rule, quote_cat=True) == simplified


def test_simplification_failures_and_text_order(rules_tree):
    rules_tree.cat_sets["grade"] = {9, 10, 11, 12, 13}
    assert rules_tree.simplify_segment_name("`grade` != 10 and `grade` != 9") == "not `grade` in [10, 9]"
    with pytest.raises(ValueError):
        rules_tree.simplify_segment_name('`age` <= "x"')
    with pytest.raises(IndexError):
        rules_tree.simplify_segment_name("`grade` ==")


# ---------------------------------------------------------------------------------------------
# Every rule reads back as its node's rows
# ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("seed", range(4))
def test_simplified_rules_select_their_nodes(seed):
    rng = np.random.default_rng(seed)
    n = 400
    texts = np.array(["plain", "O'Brien", 'say "hi"', "a and b", "back\\slash", "tick`tock", "x' or 1 == '1"], dtype=object)
    df = pd.DataFrame({
        "label": texts[rng.integers(0, len(texts), n)],
        "grade": rng.integers(1, 5, n).astype(float),
        "ratio": np.round(rng.normal(0, 1, n), 2),
        "level with space": rng.integers(0, 30, n),
        "band": rng.integers(1, 6, n),
    })
    df.loc[rng.random(n) < 0.05, "grade"] = np.nan
    target = pd.Series((rng.random(n) < 0.2 + 0.5 * (df["label"] == "O'Brien")).astype(int), name="t")
    ds = make_dataset(df, target, categorical_features=["label", "grade", "band"],
                      continuous_features=["ratio", "level with space"])
    tree = RateTree(ds, threshold=2.0, max_depth=4, find_most_granular=True, encoders={})
    tree.build_decision_tree()
    assert len(tree.nodes) > 7
    # Chains of exclusions, which the complement rewrites.
    chains = []
    for feature in ("band", "grade", "label"):
        node = tree.nodes[0]
        for value in ds.get_feature_categories(feature)[:-1]:
            if isinstance(value, float) and np.isnan(value):
                continue
            node = tree.create_split_node(node, value, "!=", feature)
            chains.append(node)
    forms = set()
    for node in tree.nodes[1:] + chains:
        rule = tree.simplify_segment_name(node.segment_name)
        expected = ds.get_eval(ALL, node.x_mask).to_numpy(dtype=bool)
        got = ds.get_eval(ALL, rule).to_numpy(dtype=bool)
        assert (got == expected).all(), (rule, node.x_mask)
        assert ds.filter_count(rule) == node.number_of_samples
        plain = rule
        for negated in ("not `grade` in [", "not `band` in [", "not `grade` == ", "not `band` == "):
            plain = plain.replace(negated, "")
        forms.update(f for f in ("`band` == ", "`band` in [", "`grade` == ", "`grade` in [") if f in plain)
    # Without its missing values a category set is incomplete: no complement is written for `grade`.
    assert not forms & {"`grade` == ", "`grade` in ["}
    assert {"`band` == ", "`band` in ["} <= forms
