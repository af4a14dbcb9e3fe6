import inspect
import logging
import math
import os
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest
from scipy import stats

import kirv.eda_decisiontree as eda
from kirv.pipelines.eda_pipeline import hellinger_distance

sys.path.insert(0, os.path.join(os.path.dirname(__file__), os.pardir, "bench"))
from eda_recipe import RecipeTree, walk as nodes  # noqa: E402

Tree = eda.KirvEDADecisionTree


def frame(n=400, seed=0, missing=True):
    rng = np.random.default_rng(seed)
    x = pd.DataFrame({
        "age": rng.integers(18, 80, n).astype(float),
        "color": rng.choice(["red", "blue", "green", "grey"], n).astype(object),
        "income": rng.normal(50, 10, n).round(1),
    })
    if missing:
        x.loc[x.index[::37], "age"] = np.nan
        x.loc[x.index[5::41], "color"] = np.nan
    y = ((x.age > 50) & (x.color == "red")).astype(float).to_numpy() + rng.normal(0, 0.2, n).round(1)
    return x, y


KINDS = dict(categorical=["color"], continuous=["age", "income"])


def shape(tree, score=True):
    return [(n.segment_name, n.number_of_samples, n.score if score else None, n.significance if score else None)
            for n in nodes(tree)]


@pytest.mark.parametrize("min_samples,max_depth", [(5, -1), (20, 3), (1, 4)])
def test_tree_equals_the_recipe_with_scipy_ks(min_samples, max_depth):
    x, y = frame()
    tree = Tree(x=x, y=y, min_samples=min_samples, max_depth=max_depth, **KINDS)
    recipe = RecipeTree(x, y, min_samples=min_samples, max_depth=max_depth, **KINDS)
    assert shape(tree) == [(n.segment_name, n.number_of_samples, n.score, n.significance) for n in recipe.nodes()]
    for merge in (False, True):
        ours = tree.get_demographic_summary(merge)
        theirs = recipe.summary(merge)
        pd.testing.assert_frame_equal(ours.drop(columns="segment_mask"), theirs, check_dtype=False)


def test_a_metric_through_the_interpreter_grows_the_same_tree():
    x, y = frame(300, seed=3)
    calls = []

    def wrapped(a, b):
        calls.append(len(b))
        return stats.ks_2samp(a, b)

    native = Tree(x=x, y=y, min_samples=10, **KINDS)
    generic = Tree(x=x, y=y, min_samples=10, distance_metric=wrapped, **KINDS)
    assert shape(generic) == shape(native)
    assert calls and min(calls) >= 1  # the metric is never asked about an empty set of rows


def test_node_scores_equal_scipy_in_exact_and_asymptotic_sizes():
    rng = np.random.default_rng(1)
    for n in (3000, 12000):
        x = pd.DataFrame({"a": rng.integers(0, 5, n).astype(float)})
        y = rng.integers(0, 40, n) / 4
        tree = Tree(x=x, y=y, build=False, continuous=["a"])
        for size in (2, 37, n // 3):
            mask = np.zeros(n, dtype=bool)
            mask[rng.choice(n, size, replace=False)] = True
            got = tree.score_segment(mask)
            want = stats.ks_2samp(y, y[mask])
            assert (got[0], got[1]) == (want.statistic, want.pvalue)


def _ks_target(kind, n, few, rng):
    """A numeric target leaning on `few`, of one kind."""
    shift = 0.8 * (few == "north")
    if kind == "floats":
        return (rng.normal(size=n) + shift).round(2)
    if kind == "series":
        return pd.Series((rng.normal(size=n) + shift).round(1), index=np.arange(n) * 3)
    if kind == "ints":
        return rng.integers(0, 30, n) + (few == "north") * 6
    if kind == "ties":
        return (rng.integers(0, 4, n) + (few == "north")) / 2
    if kind == "flags":
        return rng.random(n) < 0.3 + 0.3 * (few == "north")
    if kind == "float32":
        return (rng.normal(size=n) + shift).astype(np.float32)
    if kind == "with NaN":
        y = (rng.normal(size=n) + shift).round(2)
        y[7] = np.nan
        return y
    raise ValueError(kind)


def _ks(a, b):
    r = stats.ks_2samp(np.asarray(a), np.asarray(b))
    return r.statistic, r.pvalue


def _same(u, v):
    return u == v or (np.isnan(u) and np.isnan(v))


@pytest.mark.parametrize("target,column,n,min_samples,max_depth", [
    ("floats", "texts", 300, 1, -1),
    ("series", "categories", 260, 1, -1),
    ("ints", "numbers", 300, 1, -1),
    ("ties", "floats with NaN", 400, 2, -1),
    ("flags", "dates", 200, 1, -1),
    ("float32", "nullable ints", 240, 3, -1),
    ("ties", "texts", 300, 1, -1),
    ("with NaN", "texts", 120, 1, -1),
    ("floats", "numbers", 12000, 1000, 3),  # beyond the exact method's sizes
])
def test_every_node_and_summary_test_is_scipys(target, column, n, min_samples, max_depth, caplog):
    # SciPy's own test on each node's target values, and on each pair of segments one of which holds
    # the other: every node's distance and p-value, bit for bit, and the segments the summary keeps
    # (also when DEBUG lines name every test the summary makes, each with SciPy's values).
    from eda_cases import codes, column as make_column

    rng = np.random.default_rng(n + min_samples)
    few = rng.choice(["north", "south", "east"], n)
    spread = "pairs" if n > 1000 else "distinct"
    x = pd.DataFrame({"c": make_column(column, codes(n, spread, seed=3)), "few": few})
    y = _ks_target(target, n, few, rng)
    ordered = column in ("numbers", "floats with NaN", "nullable ints")
    tree = Tree(x=x, y=y, min_samples=min_samples, max_depth=max_depth,
                categorical=["few"] + ([] if ordered else ["c"]), continuous=["c"] if ordered else ["none"])
    values = np.asarray(y)
    merged = tree.get_demographic_summary()  # before any node's p-value is read
    full = tree.get_demographic_summary(False)
    every = nodes(tree)
    assert len(every) > 10
    for node in every:
        score, p = _ks(values, values[np.asarray(node.mask)])
        assert _same(node.score, score) and _same(node.significance, p), node.segment_name
        if target != "with NaN":
            assert type(node.significance) is (float if n > 10000 else np.float64)
    masks = [np.asarray(m) for m in full.segment_mask]
    dropped = {b for a in range(len(masks)) for b in range(len(masks))
               if a != b and np.array_equal(masks[a] & masks[b], masks[b])
               and _ks(values[masks[a]], values[masks[b]])[1] > 0.05}
    expected = full.drop(index=sorted(dropped)).reset_index(drop=True)
    assert len(full) > 1 or target == "with NaN"
    pd.testing.assert_frame_equal(merged.drop(columns="segment_mask"), expected.drop(columns="segment_mask"))
    if n > 1000:
        return
    with caplog.at_level(logging.DEBUG):
        logged = tree.get_demographic_summary()
    pd.testing.assert_frame_equal(logged.drop(columns="segment_mask"), expected.drop(columns="segment_mask"))
    by_name = dict(zip(full.segment, masks))
    tests = [r.getMessage() for r in caplog.records if r.getMessage().endswith(".") and "| is " in r.getMessage()]
    assert len(tests) >= len(dropped)
    for line in tests:
        inner, rest = line[1:].split("| is ", 1)
        distance, rest = rest.split(" away from |", 1)
        outer, significance = rest[:-1].split("| with significance ", 1)
        score, p = _ks(values[by_name[outer]], values[by_name[inner]])
        assert (distance, significance) == (str(score), str(p)), line


def test_a_nodes_significance_is_set_and_deleted_as_an_attribute():
    # A node's p-value may be worked out when first read; given or deleted first, it is what was given.
    x, y = frame(200, missing=False)
    tree = Tree(x=x, y=y, min_samples=5, **KINDS)
    node = tree.children[0]
    node.significance = 0.5
    assert node.significance == 0.5 and not node.is_valid_segment()
    del node.significance
    with pytest.raises(AttributeError, match="significance"):
        node.significance


def test_each_exact_p_value_is_summed_once():
    # The p-value depends on the two sample sizes and the statistic alone: SciPy's exact sum runs once
    # for each combination a tree and its summary meet, however many nodes and tests share it.
    code = """
import collections, sys
import numpy as np, pandas as pd
import scipy.stats._stats_py as sp
sys.path.insert(0, sys.argv[1])
from eda_cases import frame
seen = collections.Counter()
inner = sp._compute_outer_prob_inside_method
def counted(m, n, g, h):
    seen[(max(m, n), min(m, n), h)] += 1
    return inner(m, n, g, h)
sp._compute_outer_prob_inside_method = counted
from kirv.eda_decisiontree import KirvEDADecisionTree
x, _, y = frame("texts", 400)
tree = KirvEDADecisionTree(x=x, y=y, min_samples=1, categorical=["c", "few"], continuous=["none"])
tree.get_demographic_summary()
tree.get_demographic_summary(False)
stack = [tree]
while stack:
    node = stack.pop()
    node.significance
    stack.extend(node.children)
print(len(seen), max(seen.values()))
"""
    bench = os.path.join(os.path.dirname(__file__), os.pardir, "bench")
    out = subprocess.run([sys.executable, "-c", code, bench], capture_output=True, text=True, check=True).stdout
    distinct, most = map(int, out.split())
    assert distinct > 100 and most == 1


def test_hellinger_node_scores_follow_the_test():
    x, y = frame(300, seed=2)
    labels = np.where(y > 0.5, "high", np.where(y > 0.2, "mid", "low"))
    tree = Tree(x=x, y=labels, min_samples=30, max_depth=3, distance_metric=hellinger_distance, **KINDS)
    recipe_d = RecipeTree(x, labels, min_samples=30, max_depth=3, distance_metric=lambda a, b: (_h(a, b), 0.0),
                          **KINDS)
    ours, theirs = nodes(tree), list(recipe_d.nodes())
    assert [n.segment_name for n in ours] == [n.segment_name for n in theirs]
    assert np.allclose([n.score for n in ours], [n.score for n in theirs], rtol=0, atol=1e-12)
    for node in ours:
        assert node.significance * 1000 == pytest.approx(round(node.significance * 1000))
    assert tree.significance == 1.0  # the whole against itself


def _h(a, b):
    from eda_recipe import hellinger
    return hellinger(a, b)


# ---------------------------------------------------------------------------------------------
# Configuration
# ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("given,categorical,continuous", [
    (dict(categorical=["color"], continuous=["age"]), ["color"], ["age"]),
    (dict(continuous=["age"]), ["color", "income"], ["age"]),
    (dict(categorical=["color"]), ["color"], ["age", "income"]),
    (dict(categorical=[0], continuous=["age", "income"]), ["color"], ["age", "income"]),
    (dict(categorical=[""], continuous=[None]), ["color"], ["age", "income"]),
])
def test_column_kinds_are_completed(given, categorical, continuous):
    x, y = frame(2000, missing=False)
    tree = Tree(x=x, y=y, build=False, **given)
    assert list(tree.categorical) == categorical and list(tree.continuous) == continuous
    assert tree.config["threshold"] == 0.05 and tree.config["distance_metric"] is stats.ks_2samp
    assert set(tree.config["cat_sets"]) == set(categorical)


def test_guessed_kinds_keep_labels_that_are_not_text():
    x = pd.DataFrame({0: ["a", "b"] * 600, 1: np.arange(1200.0)})
    tree = Tree(x=x, y=np.arange(1200) % 3, build=False)
    assert tree.categorical == [0] and tree.continuous == [1]
    assert tree.config["cat_sets"] == {0: {"a", "b"}}


def test_given_category_sets_are_kept_and_encoders_decode():
    class Enc:
        def inverse_transform(self, values):
            return ["code%d" % v for v in values]

    x = pd.DataFrame({"c": [0, 1, 0, 1, 1, 0] * 5})
    y = np.array([0.0, 1.0] * 15) + np.arange(30) / 100
    tree = Tree(x=x, y=y, min_samples=2, max_depth=1, categorical=["c"], encoders={"c": Enc()})
    assert tree.config["cat_sets"] == {"c": {"code0", "code1"}}
    assert [c.segment_name for c in tree.children] == ['`c` == "code0"', '`c` != "code0"']
    given = Tree(x=x, y=y, build=False, categorical=["c"], cat_sets={"other": {1}})
    assert given.config["cat_sets"] == {"other": {1}}


# ---------------------------------------------------------------------------------------------
# Search, growth and the faults mended there
# ---------------------------------------------------------------------------------------------

def test_no_rows_or_single_values_give_no_split():
    x = pd.DataFrame({"a": [1.0, 1.0, 1.0], "c": ["u", "u", "u"]})
    tree = Tree(x=x, y=[0.0, 1.0, 2.0], categorical=["c"], continuous=["a"])
    assert tree.find_best_split() == (-math.inf, None, None) and tree.isleaf()
    empty = Tree(x=x, y=[0.0, 1.0, 2.0], mask=np.zeros(3, dtype=bool), categorical=["c"], continuous=["a"])
    assert (empty.score, empty.significance, empty.number_of_samples) == (0.0, 1.0, 0)


def test_a_split_without_rows_on_one_side_is_no_candidate():
    # The missing category comes first and every candidate scores 0.0: taking it would leave every
    # row on one side, and that side would be split the same way again without end.
    x = pd.DataFrame({"c": [np.nan, "a", "b"]})
    tree = Tree(x=x, y=[0.0, 1.0, 0.0], min_samples=2, categorical=["c"])
    assert tree.split_item == "a"
    assert [c.number_of_samples for c in tree.children] == [1, 2]


def test_a_split_leaving_a_side_without_rows_makes_no_children():
    # Such a side would repeat its parent: the node keeps the split it found and stays a leaf.
    class Beyond(Tree):
        def find_best_split(self):
            return 0.5, 0, 1e9  # a threshold above every value: the right side holds no row

    x = pd.DataFrame({"a": np.arange(10.0)})
    tree = Beyond(x=x, y=np.arange(10.0), min_samples=2, continuous=["a"])
    assert tree.children == [] and (tree.split_column, tree.split_item) == (0, 1e9)


def test_a_node_without_rows_is_scored_without_the_metric():
    def metric(a, b):
        assert len(b), "the metric was asked about no rows"
        return stats.ks_2samp(a, b)

    x = pd.DataFrame({"a": np.arange(10.0)})
    empty = Tree(x=x, y=np.arange(10.0), mask=np.zeros(10, dtype=bool), distance_metric=metric, continuous=["a"])
    assert (empty.number_of_samples, empty.score, empty.significance) == (0, 0.0, 1.0)


def test_deep_trees_grow_without_recursion():
    n = 1500
    x = pd.DataFrame({"a": np.arange(n, dtype=float)})
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(150)
    try:
        tree = Tree(x=x, y=np.arange(n, dtype=float), min_samples=1, continuous=["a"])
    finally:
        sys.setrecursionlimit(limit)
    assert max(node.depth for node in nodes(tree)) > 150
    assert sum(node.isleaf() for node in nodes(tree)) == n


def test_a_tree_made_while_another_grows_is_grown_whole():
    inner = []

    class Outer(Tree):
        def calculate_score(self):
            if self.depth == 1 and not inner:
                inner.append(Tree(x=pd.DataFrame({"a": np.arange(20.0)}), y=np.arange(20.0), min_samples=5,
                                  continuous=["a"]))
            return super().calculate_score()

    x, y = frame(200, missing=False)
    Outer(x=x, y=y, min_samples=50, max_depth=2, **KINDS)
    assert inner[0].children


def test_ties_go_to_the_first_candidate_and_both_lists_mean_categorical():
    x = pd.DataFrame({"b": ["u", "v"] * 4, "a": [1.0, 2.0] * 4})
    y = np.array([0.0, 1.0] * 4)
    tree = Tree(x=x, y=y, build=False, categorical=["b", "a"], continuous=["a"])
    score, column, value = tree.find_best_split()
    assert (column, value) == (0, "u")  # the two columns split alike: the first wins


def test_stop_rules_and_max_depth():
    x, y = frame(500, missing=False)
    tree = Tree(x=x, y=y, min_samples=5, max_depth=2, **KINDS)
    depth_two = [n for n in nodes(tree) if n.depth == 2 and n.number_of_samples >= 5]
    assert depth_two and all(n.isleaf() and n.split_column is not None for n in depth_two)
    small = Tree(x=x.iloc[:3], y=y[:3], min_samples=5, **KINDS)
    assert small.isleaf() and small.split_column is None and small.split_item is None


def test_rebuild_replaces_the_children():
    x, y = frame(200, missing=False)
    tree = Tree(x=x, y=y, min_samples=20, **KINDS)
    before = [c.segment_name for c in tree.children]
    old = tree.children
    tree.build_decision_tree()
    assert tree.children is not old and [c.segment_name for c in tree.children] == before


def test_debug_lines_follow_the_build(caplog):
    x, y = frame(60, missing=False)
    with caplog.at_level(logging.DEBUG):
        Tree(x=x, y=y, min_samples=30, max_depth=1, **KINDS)
    text = [r.getMessage() for r in caplog.records if r.name == "root"]
    assert text[0].startswith("Expanding root with 60 samples and score = ")
    assert "Testing split on categorical colummn color" in text
    assert any(t.startswith("Best split is for feature ") for t in text)
    assert any(t.startswith("Creating split ") for t in text)


# ---------------------------------------------------------------------------------------------
# Names, simplification, listing and print-out
# ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("name,expected", [
    ("age <= 50.0 and age > 30.0 and age <= 40.0", "30.0 < `age` <= 40.0"),
    ("age > 20.0 and age > 30.5", "`age` > 30.5"),
    ("age <= 35", "`age` <= 35.0"),
    ("age > 0.00001", "`age` > 1e-05"),
    ('color != "red" and color == "blue"', '`color` == "blue"'),
    ('color != "red" and color != "blue"', 'not `color` in ["red", "blue"]'),
    ('color != "red" and color != "blue" and color != "green"', '`color` == "grey"'),
    ('other != "x"', ""),
    ('color == "red" and age > 3.0', '`color` == "red" and `age` > 3.0'),
    # An exclusion holds the rows without a value unless they were split off, whatever its value reads.
    ('color.notna() and color != "red"', '`color`.notna() and `color` != "red"'),
    ('color.notna() and color != "p == q"', '`color`.notna() and `color` != "p == q"'),
    ('color.notna() and color != "red" and color != "blue" and color != "green"', '`color` == "grey"'),
    # The rules the tree writes: names between back quotes, texts quoted and escaped.
    ('`age` <= 50.0 and `age` > 30.0 and `color` != "red" and `color` != "blue"',
     '30.0 < `age` <= 50.0 and not `color` in ["red", "blue"]'),
    ('`color`.notna() and `color` != "a \\x22and\\x22 b" and not `age` <= 3.0',
     '`color`.notna() and `color` != "a \\x22and\\x22 b" and not `age` <= 3.0'),
])
def test_simplified_names(name, expected):
    x = pd.DataFrame({"age": [1.0, 2.0], "color": ["red", "blue"], "other": ["x", "y"]})
    tree = Tree(x=x, y=[0.0, 1.0], build=False, categorical=["color"], continuous=["age"],
                cat_sets={"color": {"red", "blue", "green", "grey"}})
    assert tree.simplify_segment_name(name) == expected


def test_category_lists_shrink_to_what_is_left():
    x = pd.DataFrame({"c": list("abcde")})
    tree = Tree(x=x, y=np.arange(5.0), build=False, categorical=["c"])
    assert tree.simplify_segment_name('c != "a" and c != "b" and c != "c"') == '`c` in ["d", "e"]'
    every = " and ".join(f'c != "{v}"' for v in "abcde")
    assert tree.simplify_segment_name(every) == "`c` in []"


def test_rules_of_awkward_values_and_labels_come_from_the_conditions():
    # A category holding a quote and " and ", a label with a blank and an integer label: the raw
    # names quote the labels and values and read back as their nodes' rows, and the simplified
    # rules are made from the recorded conditions.
    from kirv.datasets.pandas.base_pandas_dataset import query_eval

    odd = 'say "hi" and bye'
    x = pd.DataFrame({"my col": [odd, "plain"] * 20, 7: np.r_[np.zeros(20), np.ones(20)]})
    y = np.r_[np.zeros(20), np.ones(20)] + np.tile([0.0, 0.5], 20)
    tree = Tree(x=x, y=y, min_samples=4, max_depth=2, categorical=["my col"], continuous=[7])
    names = {n.segment_name for n in nodes(tree)}
    assert "`7` <= 0.0" in names
    for node in nodes(tree)[1:]:
        assert (query_eval(x, node.segment_name) == node.mask).all(), node.segment_name
    segments = tree.get_segments()
    assert any(k.startswith("`7` <= 0.0") or k.startswith("`7` > 0.0") for k in segments)
    deep = [n for n in nodes(tree) if n.depth == 2][0]
    simple = tree.simplify_segment_name(deep.segment_name)
    assert simple.startswith("`7` ") and ('`my col` == "say \\x22hi\\x22 and bye"' in simple
                                          or '`my col` == "plain"' in simple or '`my col` != ' in simple)
    # The text of a rule no node bears is read back as the condition it writes.
    assert tree.simplify_segment_name(deep.segment_name + " ") == simple


def eda_frame(kind, seed):
    """A frame of the kind named, with values missing from each of its columns, and a target that
    depends on every column: on the categories of numbers by their value, the rows without one like
    those of 3.0, so that splits peel the categories off one by one and leave those rows among the
    last."""
    rng = np.random.default_rng(seed)
    n = 700
    number = np.where(rng.random(n) < 0.1, np.nan, rng.random(n))
    coded = rng.choice([1.0, 2.0, 3.0, 4.0, 5.0, np.nan], n)
    text = rng.choice(["a", "b", "c", "d", None], n).astype(object)
    y = (np.where(np.isnan(coded), 3.0, coded) + 0.7 * (np.nan_to_num(number) > 0.5) + 0.5 * (text == "a")
         + rng.normal(0, 0.3, n))
    if kind == "integer labels":
        x = pd.DataFrame({7: number, 3: coded, 0: text})
    elif kind == "names with blanks and quotes":
        x = pd.DataFrame({"x v": number, "it's": coded, 'say "hi"': pd.Series(text).where(text != None, pd.NA)})  # noqa: E711
    elif kind == "nullable":
        x = pd.DataFrame({"x": pd.array(number, dtype="Float64"), "c": pd.Series(coded).astype("Int64"),
                          "t": pd.array(text, dtype="string")})
    else:
        x = pd.DataFrame({"x": number, "c": coded, "t": text})
    return x, y, dict(categorical=list(x.columns[1:]), continuous=[x.columns[0]])


def pandas_rows(x, rule):
    """The rows pandas selects by `rule`, over a copy of `x` whose columns it can name (c0, c1, ...)
    and whose missing values it tells apart from the values a rule compares: NaN for numbers, None for
    texts."""
    plain = pd.DataFrame(index=x.index)
    for i, label in enumerate(x.columns):
        column = x[label]
        if column.dtype == "Float64" or column.dtype == "Int64":
            column = column.astype("float64")
        elif column.dtype == object or column.dtype == "string":
            column = column.astype(object).where(column.notna(), None)
        plain[f"c{i}"] = column
        rule = rule.replace(f"`{label}`", f"`c{i}`")
    return np.ones(len(x), bool) if rule == "all" else plain.eval(rule).to_numpy(dtype=bool)


@pytest.mark.parametrize("kind", ["numbers and texts", "integer labels", "names with blanks and quotes", "nullable"])
def test_every_rule_of_the_tree_reads_back_as_its_segments_rows(kind):
    # Raw and simplified rules alike, over columns with missing values: the library's reader selects
    # exactly each segment's rows, and pandas counts them alike on a copy it can read. A list of
    # categories never holds the missing value: a segment holding the rows without a value keeps
    # its exclusion, or tests for them alone.
    from kirv.datasets.pandas.base_pandas_dataset import query_eval

    rules = 0
    for seed in range(2):
        x, y, kinds = eda_frame(kind, seed)
        tree = Tree(x=x, y=y, min_samples=5, max_depth=6, **kinds)
        for simplify in (False, True):
            for rule, (mask, _, _) in tree.get_segments(simplify).items():
                rules += 1
                assert query_eval(x, rule).tolist() == mask.tolist(), rule
                assert pandas_rows(x, rule).tolist() == mask.tolist(), rule
                assert "nan" not in rule.replace("isna", "").replace("notna", ""), rule
    assert rules > 30


def test_a_split_on_a_label_two_columns_share_reads_the_type_of_its_own_column():
    # The rows without a value go with the exclusion; a column of texts that marks them with pd.NA
    # has it written negated, which holds them, also where another column bears the same label.
    rng = np.random.default_rng(0)
    text = rng.choice(["a", "b", "c", None], 400).astype(object)
    x = pd.concat([pd.Series(pd.array(text, dtype="string"), name="t"), pd.Series(rng.random(400), name="t")], axis=1)
    y = (text == "a") * 2.0 + rng.normal(0, 0.2, 400)
    tree = Tree(x=x, y=y, min_samples=20, max_depth=1, categorical=["t"], continuous=[])
    assert [c.segment_name for c in tree.children] == ['`t` == "a"', 'not `t` == "a"']
    assert tree.children[1].mask.tolist() == (text != "a").tolist()


@pytest.mark.parametrize("label", ["a`b", "", "two\nlines"])
def test_labels_no_rule_can_name_are_refused_before_growth(label):
    x = pd.DataFrame({label: np.arange(40.0), "c": ["u", "v"] * 20, "o": np.arange(40.0) % 7})
    with pytest.raises(ValueError, match="cannot be named in a condition"):
        Tree(x=x, y=np.arange(40.0), min_samples=4, categorical=["c"], continuous=[label, "o"])
    assert Tree(x=x, y=np.arange(40.0), min_samples=4, categorical=["c"], continuous=["o"]).children  # not split on


def test_listing_keys_and_the_root():
    x, y = frame(300, missing=False)
    tree = Tree(x=x, y=y, min_samples=20, max_depth=2, **KINDS)
    raw = tree.get_segments(False)
    assert "all" not in raw and all(" and " in k or k.count(" ") == 2 for k in raw)
    assert set(raw) <= {n.segment_name for n in nodes(tree)}
    loose = Tree(x=x, y=y, min_samples=20, max_depth=1, threshold=1.5, **KINDS)
    assert list(loose.get_segments())[0] == "all"
    mask, score, significance = loose.get_segments()["all"]
    assert mask.all() and (score, significance) == (loose.score, loose.significance)


def test_print_out(capsys):
    x = pd.DataFrame({"a": [1.0, 2.0, 3.0]})
    Tree(x=x, y=[1.0, 1.0, 1.0], continuous=["a"], build=False).tree_traversal()
    assert capsys.readouterr().out == " Leaf  with score = 0.0, significance = 1.0 and 3 samples\n"
    x, y = frame(100, missing=False)
    Tree(x=x, y=y, min_samples=40, max_depth=1, **KINDS).tree_traversal()
    lines = capsys.readouterr().out.splitlines()
    assert lines[0].startswith(" Node with split at feature ") and lines[1].startswith("\t Leaf ")


def test_summary_shape_and_consolidation():
    x, y = frame(800, missing=False)
    tree = Tree(x=x, y=y, min_samples=40, **KINDS)
    full = tree.get_demographic_summary(False)
    merged = tree.get_demographic_summary()
    assert list(full.columns) == ["segment", "sample_size", "distance", "pvalue", "segment_mask"]
    assert list(merged.index) == list(range(len(merged))) and len(merged) < len(full)
    assert list(merged.distance) == sorted(merged.distance, reverse=True)
    assert all(m.sum() == s for m, s in zip(full.segment_mask, full.sample_size))
    none = Tree(x=x, y=y, build=False, **KINDS).get_demographic_summary()
    assert none.empty and list(none.columns) == list(full.columns)


def test_classes_and_signatures():
    assert inspect.isabstract(eda.BaseEDADecisionTree) and inspect.isabstract(eda.KirvBaseEDADecisionTree)
    assert not inspect.isabstract(Tree)
    params = list(inspect.signature(Tree).parameters)
    assert params == ["x", "y", "mask", "depth", "min_samples", "max_depth", "build", "segment_name", "kwargs"]
    assert eda.BaseEDADecisionTree.__doc__ == "Abstract decision tree"
