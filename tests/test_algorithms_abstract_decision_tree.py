"""Segment trees over data frames: nodes, the threshold tree's settings, split search, growth, listing,
simplification and DOT text."""
import gc
import logging
import math
import weakref

import numpy as np
import pandas as pd
import pytest

from kirv.algorithms.abstract_decision_tree import BaseDecisionTree, KirvBaseDecisionTree, TreeNode


class MeanTree(KirvBaseDecisionTree):
    """Scores a node by the mean of the first column of `y`, a split by its larger side mean."""

    def calculate_score(self, anode):
        t = self.get_y_masked_feature(anode)
        return float(np.mean(t)) if len(t) else None

    def score_split(self, anode, split_feature, split_function, split_value, split_symbol):
        ids = split_function(self.get_x_masked_feature(anode, split_feature), split_value)
        t = self.get_y_masked_feature(anode)
        left, right = t[ids], t[~ids]
        if len(left) < 1 or len(right) < 1:
            return None
        return max(float(np.mean(left)), float(np.mean(right)))


class Scripted(MeanTree):
    """Candidate scores from a table keyed by (feature, value); the calls are recorded."""

    def __init__(self, x, y, scores=None, **kwargs):
        super().__init__(x, y, **kwargs)
        self.scores, self.calls = scores or {}, []

    def score_split(self, anode, split_feature, split_function, split_value, split_symbol):
        self.calls.append((split_feature, split_value, split_symbol))
        return self.scores.get((split_feature, split_value), 0.1)


def frame(**columns):
    return pd.DataFrame(columns)


@pytest.fixture
def small():
    x = frame(a=[1.0, 2.0, 3.0, 4.0, 5.0], b=["u", "v", "u", "v", "u"], c=[0, 1, 0, 1, 1])
    return x, frame(t=[0, 1, 0, 1, 1])


# ---------------------------------------------------------------------------------------------
# Nodes and the base tree
# ---------------------------------------------------------------------------------------------

def test_nodes_from_masks():
    empty = TreeNode()
    assert empty.x_mask == [] and empty.y_mask is empty.x_mask
    assert list(empty.x_int_mask) == [] and empty.number_of_samples == 0
    assert (empty.depth, empty.segment_name, empty.parent_index, empty.score, empty.isleaf()) == (0, "", -1, None, True)
    one = TreeNode(x_mask=[True, False, True], colour="ignored")
    assert list(one.x_int_mask) == list(one.y_int_mask) == [0, 2] and one.number_of_samples == 2
    assert one.y_mask is one.x_mask
    two = TreeNode(x_mask=[True, True], y_mask=[False, False, True])
    assert two.number_of_samples == 2 and list(two.y_int_mask) == [2]
    mixed = TreeNode(x_mask=[1, 0, None, "yes"])
    assert list(mixed.x_int_mask) == [0, 3]
    two.child_indices.append(1)
    assert not two.isleaf() and one.isleaf()


def test_base_tree_fields(small):
    x, y = small
    tree = MeanTree(x, y, continuous=["a"], colour="ignored")
    assert (tree.number_of_samples, tree.number_of_features, tree.nodes) == (5, 3, [])
    assert (tree.min_samples, tree.max_depth, tree.disjoint_mask) == (2, -1, False)
    assert tree.x_columns == ["a", "b", "c"] and tree.y_columns == ["t"]
    assert tree.x.shape == (5, 3) and tree.x.dtype == object
    assert tree.logger.name == "MeanTree"
    with pytest.raises(AttributeError):
        MeanTree(x, y["t"])
    for cls in (BaseDecisionTree, KirvBaseDecisionTree):
        with pytest.raises(TypeError):
            cls(x, y)


def test_lookups_are_cached_per_tree(small):
    x, y = small
    tree, other = MeanTree(x, y), MeanTree(x, y)
    node = TreeNode(x_mask=np.array([True, False, True, False, True]))
    first = tree.get_x_masked_feature(node)
    assert first.tolist() == [1.0, 3.0, 5.0]
    assert tree.get_x_masked_feature(node, "b").tolist() == ["u", "u", "u"]
    assert tree.get_x_masked_feature(node) is first and other.get_x_masked_feature(node) is not first
    assert tree.get_y_masked_feature(node).tolist() == [0, 0, 1]
    assert tree.get_x_masked(node).shape == (3, 3) and tree.get_y_masked(node).shape == (3, 1)
    with pytest.raises(ValueError):
        tree.get_x_masked_feature(node, "nope")
    nodes = [TreeNode(x_mask=[True] * 5) for _ in range(33)]
    kept = tree.get_x_masked_feature(nodes[0])
    for n in nodes[1:]:
        tree.get_x_masked_feature(n)
    assert tree.get_x_masked_feature(nodes[0]) is not kept  # the 33rd lookup dropped the first
    assert tree.get_x_masked(TreeNode(x_mask=[False] * 5)).shape == (0, 3)
    # The caches belong to their tree: nothing keeps a tree, its nodes or its frames alive.
    watch = weakref.ref(tree)
    del tree
    gc.collect()
    assert watch() is None


# ---------------------------------------------------------------------------------------------
# The threshold tree's settings
# ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("continuous, categorical, expected_cat, expected_cont", [
    (["a"], None, {"b", "c"}, {"a"}),
    (None, ["a"], {"a"}, {"b", "c"}),
    (["a", "zz"], ["a", "b"], {"a", "b"}, {"a", "zz"}),
])
def test_column_kinds(small, continuous, categorical, expected_cat, expected_cont):
    x, y = small
    tree = MeanTree(x, y, continuous=continuous, categorical=categorical)
    assert set(tree.categorical) == expected_cat and set(tree.continuous) == expected_cont
    assert set(tree.cat_sets) == expected_cat & set(x.columns)
    if continuous is not None and categorical is not None:
        assert tree.continuous is continuous and tree.categorical is categorical
    assert tree.is_categorical("a") == ("a" in expected_cat) and tree.is_continuous("zz") == ("zz" in expected_cont)


@pytest.mark.parametrize("categorical", [[], [0], [""]])
def test_lists_naming_no_column_are_guessed(categorical):
    x = pd.DataFrame({0: list(range(3000)), 1: ["a", "b", "c"] * 1000})
    tree = MeanTree(x, pd.DataFrame({"t": [0] * 3000}), categorical=categorical)
    # The guesser names the columns as texts.
    assert [str(c) for c in tree.categorical] == ["1"] and [str(c) for c in tree.continuous] == ["0"]


class Encoder:
    def inverse_transform(self, codes):
        return [["no", "yes"][int(c)] for c in codes]


def test_category_sets_and_display_names():
    x = frame(c=[0.0, 1.0, 1.0], g=["x", np.nan, "y"], n=[1, 2, 3], s=["it's", 'a "b"', "c\\d"])
    tree = MeanTree(x, frame(t=[0, 1, 0]), categorical=["c", "g", "s"], encoders={"c": Encoder()}, disjoint_mask=True)
    assert tree.cat_sets["c"] == {"no", "yes"}
    assert tree.cat_sets["g"] == {"x", "y"}  # a missing value is no category
    assert tree.disjoint_mask is True and tree.num_dtypes == ["c", "n"]
    assert tree.get_real_name("c", 1.0) == '"yes"'
    assert tree.get_real_name("n", 3) == "3" and tree.get_real_name("n", 2.5) == "2.5"
    assert tree.get_real_name("s", 'a "b"') == '"a \\x22b\\x22"'
    assert tree.get_real_name("s", "c\\d") == '"c\\\\d"'
    plain = MeanTree(x, frame(t=[0, 1, 0]), categorical=["c", "g", "s"], encoders={})
    assert plain.get_real_name("c", 1.0) == "1.0" and plain.cat_sets["c"] == {0.0, 1.0}
    assert BaseDecisionTree.get_real_name(plain, "s", 3) == "3"


def test_clause_splitters(small):
    tree = MeanTree(*small)
    assert tree.and_splitter.split('`a` <= 1 and `brand` == "x and y"') == ["`a` <= 1", '`brand` == "x and y"']
    assert tree.whitespace_splitter.split('`two words` == "a b"') == ["`two words`", "==", '"a b"']
    # A double quote in a name is no quote of a value, and an escaped quote in a value ends nothing.
    assert tree.and_splitter.split('`q"t` <= 1 and `"` == "a \\x22 and b" and `x\\` > 2') == [
        '`q"t` <= 1', '`"` == "a \\x22 and b"', "`x\\` > 2"]
    assert tree.whitespace_splitter.split('`a "b` == "c \\" d"') == ['`a "b`', "==", '"c \\" d"']


# ---------------------------------------------------------------------------------------------
# Split search
# ---------------------------------------------------------------------------------------------

def root_of(tree):
    return TreeNode(x_mask=np.ones(tree.number_of_samples, dtype=bool))


@pytest.mark.parametrize("values, min_samples, cuts", [
    (list(range(1, 101)), 2, None),
    ([1, 1, 1, 5], 3, [1.0]),
    ([1, 5, 5, 5], 3, [4.0]),
    ([0] * 9 + [1], 2, [0.0]),
    ([1.0, np.nan, 2.0, np.nan, 3.0, 4.0], 2, [1.0 + 3 * 1 / 3, 1.0 + 3 * 2 / 3]),
])
def test_cut_points(values, min_samples, cuts):
    x = frame(v=[float(v) for v in values])
    tree = Scripted(x, frame(t=[0] * len(values)), continuous=["v"], min_samples=min_samples)
    tree.find_best_split(root_of(tree))
    got = [c[1] for c in tree.calls]
    expected = cuts or list(np.unique(np.quantile(values, [i * 0.02 for i in range(1, 50)])))
    assert got == expected and all(type(v) is np.float64 for v in got)
    if cuts is None:
        assert got[0] == 2.98


def test_missing_values_split_from_the_rest():
    x = frame(v=[5.0, 5.0, np.nan, np.nan], s=["a", np.nan, None, "a"], one=[2.0] * 4)
    tree = Scripted(x, frame(t=[0, 1, 0, 1]), continuous=["v", "one"], categorical=["s"])
    tree.find_best_split(root_of(tree))
    # The rows without a category are a candidate of their own, after the categories.
    assert tree.calls == [("v", 5.0, "<="), ("s", "a", "=="), ("s", None, "isna")]


def test_search_order_ties_and_missing_scores(caplog):
    x = frame(a=["x", "y", "z"], b=["u", "v", "u"])
    scores = {("a", "x"): 0.3, ("a", "y"): 0.5, ("a", "z"): 0.5, ("b", "u"): None, ("b", "v"): math.nan}
    tree = Scripted(x, frame(t=[0, 1, 0]), scores=scores, categorical=["a", "b"])
    assert tree.find_best_split(root_of(tree)) == ("a", "y", 0.5)
    low = Scripted(x, frame(t=[0, 1, 0]), scores={("a", "x"): 0.3, ("a", "y"): 0.1, ("a", "z"): 0.1},
                   categorical=["a", "b"], maximize=False)
    assert low.find_best_split(root_of(low))[:2] == ("a", "y")
    nothing = Scripted(x, frame(t=[0, 1, 0]), scores={k: None for k in scores}, categorical=["a", "b"])
    nothing.scores.update({("a", "x"): math.nan, ("a", "y"): None, ("a", "z"): None})
    assert nothing.find_best_split(root_of(nothing)) is None

    class Picky(Scripted):
        def is_split_feature(self, acolumn):
            return acolumn == "a"

    picky = Picky(x, frame(t=[0, 1, 0]), scores=scores, categorical=["a", "b"])
    with caplog.at_level(logging.DEBUG, logger="Picky"):
        picky.find_best_split(root_of(picky))
    assert caplog.messages[:3] == ['Testing split on categorical colummn "a"', "\"a\" split values =  ['x', 'y', 'z']",
                                   "Split Score = 0.3"]
    assert not any("b" in m.split("split")[0] for m in caplog.messages[:2])
    assert caplog.messages[-1] == "Best Split \"('a', 'y', 0.5)\""


@pytest.mark.parametrize("candidate, best, maximize, wins", [
    (None, 0.2, True, False), (None, None, True, False), (0.2, None, True, True), (0.3, 0.2, True, True),
    (0.2, 0.2, True, False), (0.1, 0.2, False, True), (math.nan, None, True, False), (0.2, math.nan, True, False),
])
def test_better_split_score(small, candidate, best, maximize, wins):
    assert MeanTree(*small, maximize=maximize).better_split_score(candidate, best) is wins


# ---------------------------------------------------------------------------------------------
# Growth and stopping
# ---------------------------------------------------------------------------------------------

def test_growth_structure_and_complementary_children():
    rng = np.random.default_rng(1)
    n = 400
    x = frame(v=np.where(rng.random(n) < 0.1, np.nan, rng.normal(size=n)),
              c=np.where(rng.random(n) < 0.1, None, rng.choice(["p", "q", "r"], n)))
    y = frame(t=(rng.random(n) < 0.2 + 0.3 * (x.c == "q")).astype(int))
    tree = MeanTree(x, y, categorical=["c"], threshold=2.0, max_depth=3)
    nodes = tree.nodes
    tree.build_decision_tree()
    assert tree.nodes is nodes and len(nodes) > 5 and nodes[0].segment_name == ""
    for i, node in enumerate(nodes):
        assert len(node.child_indices) in (0, 2)
        if not node.child_indices:
            continue
        left, right = (nodes[j] for j in node.child_indices)
        assert node.child_indices[1] == node.child_indices[0] + 1
        assert left.parent_index == right.parent_index == i and left.depth == node.depth + 1
        # The children share the parent's rows out, missing values on the right as the split was
        # scored; each child's rows are exactly the rows its rule selects.
        assert not (left.x_mask & right.x_mask).any()
        assert ((left.x_mask | right.x_mask) == node.x_mask).all()
        assert left.number_of_samples + right.number_of_samples == node.number_of_samples
        for child in (left, right):
            assert (child.x_mask == x.eval(child.segment_name).to_numpy()).all()
            # The simplified rule, as segments are listed, still means the same rows.
            assert (child.x_mask == x.eval(tree.simplify_segment_name(child.segment_name)).to_numpy()).all()
        assert left.y_mask is left.x_mask
        assert right.segment_name.startswith(node.segment_name)
        # A right child that holds rows without a value is written as the negated left clause.
        column = right.segment_name.rsplit(" and ", 1)[-1].split("`")[1]
        negated = right.segment_name.rsplit(" and ", 1)[-1].startswith("not ")
        if right.segment_name.endswith(".notna()"):
            # The rows without a category split from those with one.
            assert left.segment_name.endswith(f"`{column}`.isna()") and not negated
            assert x[column][left.x_mask].isna().all() and x[column][right.x_mask].notna().all()
            continue
        assert negated == bool(x[column][node.x_mask].isna().any())
    assert nodes[0].child_indices == [1, 2]
    assert any("not `v` <=" in n.segment_name and x.v[n.x_mask].isna().any() for n in nodes)
    assert any("`v` >" in n.segment_name and x.v[n.x_mask].notna().all() for n in nodes)
    assert any("not `c` ==" in n.segment_name for n in nodes)
    before = [(n.segment_name, n.number_of_samples) for n in nodes]
    tree.build_decision_tree()
    assert [(n.segment_name, n.number_of_samples) for n in nodes] == before


@pytest.mark.parametrize("settings, score, rows, depth, stops", [
    ({}, None, 10, 0, True),
    ({"min_samples": 2}, 0.1, 1, 0, True),
    ({"min_samples": 2}, 0.1, 2, 0, False),
    ({"min_samples": 0}, 0.1, 0, 0, False),
    ({"max_depth": 1}, 0.1, 10, 1, True),
    ({"max_depth": 0}, 0.1, 10, 9, False),
    ({}, math.inf, 10, 0, True),
    ({"maximize": False}, math.inf, 10, 0, True),
    ({}, math.nan, 10, 0, True),
    ({}, 0.5, 10, 0, False),
    ({}, 0.7, 10, 0, True),
    ({"find_most_granular": True}, 0.7, 10, 0, False),
    ({"maximize": False}, 0.3, 10, 0, True),
])
def test_stop_rule(small, settings, score, rows, depth, stops):
    tree = MeanTree(*small, **settings)
    node = TreeNode(x_mask=[True] * rows, depth=depth)
    node.score = score
    assert tree.stop_split(node) is stops


def test_threshold_tests(small):
    tree = MeanTree(*small, min_samples=2)
    nodes = [TreeNode(x_mask=[True] * k) for k in (5, 4, 1, 3, 2)]
    for node, s in zip(nodes, (0.1, 0.2, 0.9, 0.3, 0.6)):
        node.score = s
    nodes[0].child_indices[:] = [1, 2]
    nodes[1].child_indices[:] = [3, 4]
    tree.nodes[:] = nodes
    assert [tree.exceeds_threshold(n) for n in nodes] == [False, False, False, False, True]
    assert tree.has_valid_children(nodes[0]) and not tree.has_valid_children(nodes[4])
    assert BaseDecisionTree.stop_split(tree, nodes[4]) is False and BaseDecisionTree.stop_split(tree, nodes[2]) is True
    nodes[4].score = None
    assert not tree.exceeds_threshold(nodes[4]) and not tree.has_valid_children(nodes[0])


def test_growth_stops_at_root_and_logs(small, caplog):
    x, y = small
    with caplog.at_level(logging.DEBUG, logger="MeanTree"):
        single = MeanTree(x.iloc[:1], y.iloc[:1])
        single.build_decision_tree()
        assert len(single.nodes) == 1 and single.nodes[0].score == 0.0 and not caplog.messages
        tree = MeanTree(x, y, categorical=["b"], threshold=2.0, max_depth=1)
        tree.build_decision_tree()
    growth = [m for m in caplog.messages if m.startswith(("Expanding", "Best split is", "Creating split"))]
    assert growth[0] == "Expanding node root with 5 samples and score = 0.6"
    assert [m.split()[0] for m in growth] == ["Expanding", "Best", "Creating", "Creating"]


def test_disjoint_masks_follow_the_comparison_frame():
    x = frame(v=[1.0, 2.0, 3.0, 4.0], t=[0, 1, 0, 1])
    y = frame(v=[4.0, 1.0, 2.5], t=[1, 1, 0])
    tree = Scripted(x, y, continuous=["v"], categorical=["t"], threshold=100.0, max_depth=1, disjoint_mask=True)
    tree.build_decision_tree()
    root, left, right = tree.nodes
    assert len(root.y_mask) == 3 and root.y_mask is not root.x_mask
    cut = float(left.segment_name.split()[-1])
    assert left.y_mask.tolist() == [v <= cut for v in y.v] and right.y_mask.tolist() == [v > cut for v in y.v]


# ---------------------------------------------------------------------------------------------
# Reading a grown tree
# ---------------------------------------------------------------------------------------------

def shaped(x, y, shape, **kwargs):
    tree = MeanTree(x, y, **kwargs)
    nodes = []
    for name, rows, score, children in shape:
        node = TreeNode(x_mask=[True] * rows + [False] * (x.shape[0] - rows), segment_name=name)
        node.score = score
        node.child_indices[:] = children
        nodes.append(node)
    for i, node in enumerate(nodes):
        for j in node.child_indices:
            nodes[j].parent_index = i
    tree.nodes[:] = nodes
    return tree


def test_segment_listing():
    x = frame(age=[float(i) for i in range(10)])
    y = frame(t=[0] * 10)
    shape = [("", 10, 0.3, [1, 2]), ("`age` <= 4.5", 6, 0.2, [3, 4]), ("`age` > 4.5", 4, 0.7, [5, 6]),
             ("`age` <= 4.5 and `age` <= 2.0", 3, 0.1, []), ("`age` <= 4.5 and `age` > 2.0", 3, 0.6, []),
             ("`age` > 4.5 and `age` <= 7.0", 2, 0.8, []), ("`age` > 4.5 and `age` > 7.0", 2, 0.9, [])]
    tree = shaped(x, y, shape, continuous=["age"], min_samples=2)
    every = tree.get_all_segments(include_segments_below_min=True)
    assert list(every) == ["all", "`age` > 4.5", "`age` > 7.0", "4.5 < `age` <= 7.0", "`age` <= 4.5",
                           "2.0 < `age` <= 4.5", "`age` <= 2.0"]
    root, child = every["all"], every["`age` > 7.0"]
    assert root.parent_business_rule is None and root.raw_business_rule == "" and root.business_rule_or_mask is tree.nodes[0].x_mask
    assert child.parent_business_rule == "`age` > 4.5" and child.raw_business_rule == "`age` > 4.5 and `age` > 7.0"
    assert every["`age` > 4.5"].parent_business_rule == "" and {s.total_number_of_samples for s in every.values()} == {10}
    assert list(tree.get_all_segments()) == ["all", "`age` > 4.5", "`age` <= 4.5", "2.0 < `age` <= 4.5", "`age` <= 2.0"]
    assert list(tree.get_segments()) == ["`age` > 4.5", "`age` > 7.0", "4.5 < `age` <= 7.0", "2.0 < `age` <= 4.5"]
    assert list(tree.get_segments(simplify=False))[1] == "`age` > 4.5 and `age` > 7.0"
    tree.min_samples = 10
    assert tree.get_all_segments() == {}
    assert MeanTree(x, y).get_segments() == {}


def test_simplification_of_frame_rules():
    x = frame(age=[1.0, 2.0], sex=["m", "f"], grade=[1, 2])
    tree = MeanTree(x, frame(t=[0, 1]), categorical=["sex", "grade"], continuous=["age"])
    tree.cat_sets["grade"] = {1, 2, 3, 4, 5}
    rule = '`age` > 30 and `sex` != "m" and `age` <= 60 and `age` > 40'
    assert tree.simplify_segment_name(rule) == '40.0 < `age` <= 60.0 and `sex` != "m"'
    assert tree.simplify_segment_name("`grade` != 1 and `grade` != 2 and `grade` != 3") == "`grade` in [4, 5]"
    assert tree.simplify_segment_name("`grade` != 1 and `grade` != 2") == "not `grade` in [1, 2]"
    # Negated clauses hold the missing values too, until a plain bound leaves them out.
    for negated, simplified in [("not `age` <= 30", "not `age` <= 30.0"),
                                ("not `age` <= 30 and not `age` <= 40", "not `age` <= 40.0"),
                                ("not `age` <= 30 and `age` <= 60", "30.0 < `age` <= 60.0"),
                                ("`age` > 50 and not `age` <= 30", "`age` > 50.0"),
                                ('not `sex` == "m"', 'not `sex` == "m"'),
                                ('not `sex` == "m" and `sex` != "f"', 'not `sex` in ["f", "m"]'),
                                ('not `sex` == "m" and `sex` == "f"', '`sex`  == "f"')]:
        assert tree.simplify_segment_name(negated) == simplified
    assert BaseDecisionTree.simplify_segment_name(tree, rule) == rule


def test_dot_text():
    x = frame(age=[float(i) for i in range(10)])
    tree = shaped(x, frame(t=[0] * 10), [("", 10, 0.5, [1, 2]), ('`city` == "a\\\\b"', 1, None, []),
                                         ('`city` != "a\\\\b"', 9, 0.75, [])], min_samples=2)
    assert tree.as_dot() == (
        'digraph {\n labelloc="t"\n label="Abstract Decision Tree"\n'
        '0 [label = "score = 0.5000\nsize = 10", color=blue, shape=circle]\n'
        '0 -> 1 [label = "`city` == \\"a\\\\\\\\b\\""]\n0 -> 2 [label = "`city` != \\"a\\\\\\\\b\\""]\n'
        '2 [label = "score = 0.7500\nsize = 9", color=red, shape=circle]\n'
        '1 [label = "score = None\n size = 1", color = blue,shape=square]\n\n}')
    assert MeanTree(x, frame(t=[0] * 10)).as_dot() == 'digraph {\n labelloc="t"\n label="Abstract Decision Tree"\n\n}'
