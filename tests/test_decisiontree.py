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

import kirv.decisiontree as dt
import kirv.measures as ms
from kirv.datasets.pandas.base_pandas_dataset import query_eval

pytestmark = pytest.mark.filterwarnings("ignore::scipy.stats.ConstantInputWarning")

SKEW, PROXY, CORR = dt.SkewIssueDecisionTree, dt.ProxyIssueDecisionTree, dt.CorrelationIssueDecisionTree


def frame(n=1200, seed=0):
    rng = np.random.default_rng(seed)
    x = pd.DataFrame({
        "gender": rng.integers(0, 2, n),
        "age": rng.normal(40, 12, n).round(1),
        "income": rng.integers(0, 60, n).astype(float),
        "city": rng.choice(["north", "south", "east"], n),
    })
    y = (((x.age > 45) & (x.gender == 0)) | (rng.random(n) < 0.25)).astype(int).to_numpy()
    return x, y


X, Y = frame()
KINDS = {"categorical": ["city"], "continuous": ["gender", "age", "income"]}


def segments(tree):
    return {name: int(mask.sum()) for name, mask in tree.get_segments().items()}


def nodes(tree):
    out, stack = [], [tree]
    while stack:
        node = stack.pop()
        out.append(node)
        stack.extend(reversed(node.children))
    return out


# ---------------------------------------------------------------------------------------------
# References: the rules written out with pandas, NumPy and SciPy
# ---------------------------------------------------------------------------------------------


def skew_reference(x, y, rows, protected="gender", privileged=1, unprivileged=0, positive=1):
    """Positive rates per group with a pandas groupby; NaN when a group has no row."""
    part = pd.DataFrame({"group": x[protected].to_numpy()[rows], "positive": np.asarray(y)[rows] == positive})
    rates = part.groupby("group")["positive"].mean()
    if privileged not in rates.index or unprivileged not in rates.index:
        return math.nan
    return abs(rates[unprivileged] - rates[privileged])


def branch_split_score(scores):
    return max([s for s in scores if not math.isnan(s)], default=0.0)


def best_split_reference(node, branch_score):
    """The split search on the node's rows with NumPy's quantiles; cuts leaving a side empty are no split."""
    xm, m = node.x[node.mask], node.number_of_samples
    best = (-math.inf, None, [])
    for col, name in enumerate(node.x.columns):
        if name in (node.protected, node.score_feature):
            continue
        values = xm[name]
        if name in node.categorical:
            items = list(pd.unique(values))
            if len(items) < 2:
                continue
            score = branch_split_score([branch_score(node, (node.x[name] == v).to_numpy() & node.mask) for v in items])
            if score > best[0]:
                best = (score, col, items)
        elif name in node.continuous:
            if len(pd.unique(values)) < 2:
                continue
            step = max(node.min_samples / m, 0.01)
            levels = [k * step for k in range(1, int(np.floor(1 / step)))]
            cuts = np.unique(np.quantile(values, levels)) if levels else [np.median(values)]
            for cut in cuts:
                le = (node.x[name] <= cut).to_numpy() & node.mask
                gt = (node.x[name] > cut).to_numpy() & node.mask
                if le.sum() == 0 or gt.sum() == 0:
                    continue
                score = branch_split_score([branch_score(node, le), branch_score(node, gt)])
                if score > best[0]:
                    best = (score, col, [cut])
    return best


def skew_branch(node, rows):
    return skew_reference(node.x, node.y, rows, node.protected, node.privileged, node.unprivileged, node.positive_class)


# ---------------------------------------------------------------------------------------------
# Classes and interface
# ---------------------------------------------------------------------------------------------


def test_module_classes_and_bases():
    assert dt.KirvBaseDecisionTree.__bases__ == (dt.BaseDecisionTree,)
    for cls in (PROXY, CORR, SKEW):
        assert cls.__bases__ == (dt.KirvBaseDecisionTree,) and cls.__module__ == "kirv.decisiontree"
    assert type(dt.BaseDecisionTree).__name__ == "ABCMeta"
    assert dt.BaseDecisionTree.__doc__ == "Abstract decision tree"
    assert dt.CorrelationIssueDecisionTree.__doc__ == "Correlation Difference Decision Tree"
    assert dt.guess_cont_cat_col.__module__ == "kirv.utils" and dt.pearsons is ms.pearsons and dt.Measure is ms.Measure
    with pytest.raises(TypeError):
        dt.BaseDecisionTree(X, Y)
    with pytest.raises(TypeError):
        dt.KirvBaseDecisionTree(X, Y)


def test_signatures_and_positional_arguments():
    base = str(inspect.signature(SKEW.__init__))
    assert base.startswith("(self, x, y, mask=array([], dtype=float64), depth=0, min_samples=2, max_depth=-1, build=True,")
    assert "segment_name='', target_continuous=False, **kwargs)" in str(inspect.signature(CORR.__init__))
    assert str(inspect.signature(CORR.score_split_continuous)) == "(self, row_value: float, split_col_idx: int) -> float"
    assert str(inspect.signature(SKEW.score_segment)) == "(self, _: int, segment: List[bool]) -> float"
    mask = np.ones(len(X), bool)
    tree = CORR(X, Y, mask, 0, 2, -1, False, "", True, score_feature="age", protected="gender", **KINDS)
    assert tree.target_continuous is True and "target_continuous" not in tree.config
    with pytest.raises(TypeError):
        SKEW(X, Y, mask, 0, 2, -1, False, "", True)


def test_a_subclass_with_the_four_scores_needs_no_measure():
    class Constant(dt.KirvBaseDecisionTree):
        def calculate_score(self):
            return 0.25

        def score_split_categorical(self, split_col_idx):
            return 0.0

        def score_split_continuous(self, split_value, split_col_idx):
            return 0.0

        def score_segment(self, acol, segment):
            return 0.0

    tree = Constant(X, Y, protected="gender", score_feature="age", **KINDS)
    assert tree.score == 0.25 and tree.score_measure is None and tree.children == []
    assert SKEW(X, Y, build=False).get_measure(2) is None


def test_default_mask_is_shared_and_never_written():
    default = SKEW.__init__.__signature__.parameters["mask"].default
    a, b = SKEW(X, Y, build=False), SKEW(X, Y, build=False)
    assert default.size == 0 and a.number_of_samples == b.number_of_samples == len(X) and a.mask.all()


def test_unknown_keywords_reach_every_node():
    tree = SKEW(X, Y, protected="gender", threshold=0.3, min_samples=40, note="kept", **KINDS)
    assert len(nodes(tree)) > 1
    assert all(type(n) is SKEW and n.config["note"] == "kept" for n in nodes(tree))


# ---------------------------------------------------------------------------------------------
# Configuration
# ---------------------------------------------------------------------------------------------


def test_configuration_defaults():
    tree = PROXY(X, X.gender.to_numpy(), score_feature="income", build=False)
    c = tree.config
    assert (tree.cont_cont_measure, tree.cat_cat_measure, tree.cat_cont_measure, tree.binary_cont_measure) == (
        ms.pearsons, ms.cramersv, ms.rankbiserial, ms.pointbiserial)
    assert tree.threshold == 0.5 and tree.protected == "gender" == c["protected"]
    # Kinds are guessed, kept in column order with the frame's own labels.
    assert tree.categorical == ["city"] and tree.continuous == ["gender", "age", "income"]
    assert (tree.unprivileged, tree.privileged, tree.negative_class, tree.positive_class) == (0, 1, 0, 1)
    for key in ("continuous", "categorical", "threshold", "score_feature", "privileged", "positive_class"):
        assert key in c
    assert tree.score_feature_idx == 2 and tree.score_measure is ms.pointbiserial


@pytest.mark.parametrize("given, categorical, continuous", [
    ({"categorical": ["city"]}, ["city"], ["gender", "age", "income"]),
    ({"continuous": ["age"]}, ["gender", "income", "city"], ["age"]),
    ({"categorical": [0]}, ["city"], ["gender", "age", "income"]),
    ({"categorical": ["city"], "continuous": ["nowhere"]}, ["city"], ["nowhere"]),
])
def test_kind_lists(given, categorical, continuous):
    tree = SKEW(X, Y, build=False, **given)
    assert list(tree.categorical) == categorical and list(tree.continuous) == continuous


def test_integer_column_labels_are_kept_as_labels():
    x = X.copy()
    x.columns = [0, 1, 2, 3]
    tree = SKEW(x, Y, protected=0, threshold=0.3, min_samples=40)
    assert tree.categorical == [3] and tree.continuous == [0, 1, 2]
    assert tree.children and all("`" in name for name in segments(tree))


@pytest.mark.parametrize("given, expected", [
    ({"privileged": 1, "unprivileged": 0}, (1, 0)),
    ({"privileged": 0, "unprivileged": 1}, (0, 1)),
    ({"privileged": 0}, (0, 1)),
    ({"unprivileged": 0}, (1, 0)),
    ({}, (1, 0)),
])
def test_group_values_given_as_zero_are_kept(given, expected):
    tree = SKEW(X, Y, protected="gender", build=False, **given)
    assert (tree.privileged, tree.unprivileged) == expected


def test_group_values_are_picked_from_sorted_values_without_missing_ones():
    x = X.assign(sex=np.where(X.gender == 1, "m", "f"))
    x.loc[3, "sex"] = None
    tree = SKEW(x, np.where(Y == 1, "yes", "no"), protected="sex", build=False)
    assert (tree.unprivileged, tree.privileged, tree.negative_class, tree.positive_class) == ("f", "m", "no", "yes")


@pytest.mark.parametrize("kwargs", [{"privileged": 1, "protected": "one"}, {"protected": "one"}])
def test_too_few_group_values(kwargs):
    with pytest.raises(KeyError):
        SKEW(X.assign(one=1), Y, build=False, **kwargs)


def test_frames_without_columns_and_misaligned_y_are_refused():
    with pytest.raises(IndexError):
        SKEW(pd.DataFrame(index=range(3)), np.zeros(3), build=False)
    with pytest.raises(ValueError, match="one value per row"):
        SKEW(X, Y[:-1], build=False)
    with pytest.raises(TypeError, match="boolean"):
        SKEW(X, Y, mask=np.ones(len(X), int), build=False)
    with pytest.raises(KeyError, match="score_feature"):
        PROXY(X, X.gender.to_numpy(), score_feature="nowhere", build=False)


def test_skew_tree_with_a_score_feature_builds():
    tree = SKEW(X, Y, score_feature="age", build=False)
    assert tree.score_measure is None and tree.score_feature_idx == 1


# ---------------------------------------------------------------------------------------------
# Nodes, stop rules, growth and names
# ---------------------------------------------------------------------------------------------


def test_leaf_validity_and_stop_rules():
    tree = SKEW(X, Y, build=False, threshold=0.99, min_samples=len(X))
    assert not tree.isleaf() and not tree.is_valid_segment() and tree.children == []
    tree.min_samples = len(X) + 1
    assert tree.isleaf() and tree.stop_split()
    tree.min_samples, tree.max_depth, tree.depth = 0, 1, 1
    assert tree.stop_split()
    tree.max_depth, tree.score = -1, math.inf
    assert tree.stop_split()
    tree.score = -math.inf
    assert not tree.stop_split()
    tree.score = tree.threshold
    assert not tree.isleaf() and not tree.is_valid_segment()


def test_children_names_masks_and_order():
    tree = SKEW(X, Y, protected="gender", threshold=0.3, min_samples=40, max_depth=2, **KINDS)
    assert tree.split_column is not None and 1 <= len(tree.children)
    for node in nodes(tree)[1:]:
        parent = next(p for p in nodes(tree) if any(c is node for c in p.children))
        assert not (node.mask & ~parent.mask).any()
        assert node.depth == parent.depth + 1 and node.number_of_samples == node.mask.sum()
        assert node.segment_name.startswith(parent.segment_name)
    if len(tree.split_items) == 1:
        le, gt = tree.children
        assert " <= " in le.segment_name and " > " in gt.segment_name and not (le.mask & gt.mask).any()
    assert all(n.depth <= 2 for n in nodes(tree))


@pytest.mark.parametrize("values, encoders, names", [
    (["Female", "Male"], None, ['`sex` == "Female"', '`sex` == "Male"']),
    ([12, 3], None, ["`sex` == 12", "`sex` == 3"]),
    # Numbers stay numbers and texts stay texts, so that each rule reads back as its rows.
    ([-1.0, 1.5], None, ["`sex` == -1.0", "`sex` == 1.5"]),
    (["12", "3"], None, ['`sex` == "12"', '`sex` == "3"']),
    ([0, 1], {"sex": "codes"}, ['`sex` == "F"', '`sex` == "M"']),
    (['say "hi"', "a\\b"], None, ['`sex` == "say \\"hi\\""', '`sex` == "a\\\\b"']),
])
def test_equality_names(values, encoders, names):
    from sklearn.preprocessing import LabelEncoder

    n = 40
    x = pd.DataFrame({"g": np.tile([0, 1], n // 2), "sex": np.repeat(values, n // 2)})
    y = np.tile([0, 1, 1, 0], n // 4)
    config = {}
    if encoders:
        config["encoders"] = {"sex": LabelEncoder().fit(["F", "M"])}

    class Split(SKEW):
        def find_best_split(self):
            return 1.0, 1, list(pd.unique(self.x_mask["sex"]))

    tree = Split(x, y, protected="g", threshold=2.0, min_samples=n, categorical=["sex"], continuous=["g"], **config)
    assert [c.segment_name for c in tree.children] == names
    assert [c.number_of_samples for c in tree.children] == [n // 2, n // 2]
    if not encoders:
        assert all((query_eval(x, c.segment_name) == c.mask).all() for c in tree.children)


def test_threshold_names_are_unquoted_and_join_with_and():
    x = pd.DataFrame({"g": np.tile([0, 1], 20), "age": np.arange(40.0), "k": np.tile(["a", "a", "b", "b"], 10)})

    class Split(SKEW):
        def find_best_split(self):
            if self.depth == 0:
                return 1.0, 1, [19.5]
            return 1.0, 2, ["a", "b"]

    tree = Split(x, np.tile([0, 1, 1, 0], 10), protected="g", threshold=2.0, min_samples=2, max_depth=2,
                 categorical=["k"], continuous=["age"])
    assert [c.segment_name for c in tree.children] == ["`age` <= 19.5", "`age` > 19.5"]
    assert [g.segment_name for g in tree.children[0].children] == ['`age` <= 19.5 and `k` == "a"',
                                                                   '`age` <= 19.5 and `k` == "b"']
    assert [g.number_of_samples for g in tree.children[0].children] == [10, 10]


def test_cut_at_every_value_does_not_grow_forever():
    # A two-valued column whose upper quantiles equal its largest value.
    n = 400
    x = pd.DataFrame({"g": np.tile([0, 1], n // 2), "flag": (np.arange(n) % 50 != 0).astype(float)})
    y = np.tile([0, 1, 1, 1], n // 4)
    tree = SKEW(x, y, protected="g", threshold=0.9, min_samples=2, continuous=["flag"], categorical=["none"])
    for node in nodes(tree):
        assert all(c.number_of_samples < node.number_of_samples for c in node.children)


def test_growth_that_never_ends_by_itself_is_bounded():
    # A split that leaves every row in one branch is no split: the node keeps the split it found,
    # as a stopped node does, and gets no children; with several values, so too.
    class Same(SKEW):
        def find_best_split(self):
            return 1.0, 1, [1e9]

    tree = Same(X, Y, protected="gender", threshold=2.0, **KINDS)
    assert tree.children == [] and (tree.split_column, tree.split_items) == (1, [1e9])

    class Listed(SKEW):
        def find_best_split(self):
            return 1.0, 2, [X.city.dropna().iloc[0], "nowhere"] if self.depth == 0 else [1.0, 2, []]

    one_city = X[X.city == X.city.dropna().iloc[0]].reset_index(drop=True)
    tree = Listed(one_city, Y[: len(one_city)], protected="gender", threshold=2.0, **KINDS)
    assert tree.children == [] and tree.split_column == 2

    class Peel(SKEW):
        # Peels one row off per level: the tree grows as deep as its rows allow, with no recursion
        # and no depth limit of its own.
        def find_best_split(self):
            return 1.0, 1, [np.sort(self.x_mask["age"].unique())[-2]]

    x = X.assign(age=np.arange(len(X), dtype=float))
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(200)
    try:
        deep = Peel(x, Y, protected="gender", threshold=2.0, **KINDS)
        segments = deep.get_all_segments()
    finally:
        sys.setrecursionlimit(limit)
    grown = nodes(deep)
    assert max(n.depth for n in grown) == len(X) - 1 and len(grown) == 2 * len(X) - 1 and len(segments) > len(X) // 2


def test_growth_log_is_depth_first(caplog):
    caplog.set_level(logging.DEBUG)
    SKEW(X, Y, protected="gender", threshold=0.25, min_samples=200, max_depth=2, **KINDS)
    lines = [r.getMessage() for r in caplog.records]
    assert lines[0].startswith("Expanding root with 1200 samples and score = ")
    created = [i for i, line in enumerate(lines) if line.startswith("Creating split ")]
    assert created and any(line.startswith("Best split is for feature ") for line in lines)
    first_child = lines[created[0]][len("Creating split "):]
    follow = lines[created[0] + 1]
    assert follow.startswith("Expanding node for " + first_child) or follow.startswith("Creating split ")
    assert "Testing split on continuous colummn age" in lines and "Testing split on categorical colummn city" in lines


# ---------------------------------------------------------------------------------------------
# Listing and print-out
# ---------------------------------------------------------------------------------------------


def test_segment_listing():
    tree = SKEW(X, Y, protected="gender", threshold=0.3, min_samples=40, **KINDS)
    valid = [n for n in nodes(tree) if n.is_valid_segment()]
    found = tree.get_segments()
    assert list(found) == [n.segment_name or "all" for n in valid]
    assert all(found[n.segment_name] is n.mask for n in valid)
    leaves = tree.get_all_segments()
    assert list(leaves) == [n.segment_name or "all" for n in nodes(tree) if not n.children]
    root = SKEW(X, Y, protected="gender", threshold=0.0, min_samples=2)
    assert list(root.get_segments()) == ["all"] and root.get_segments()["all"].all()
    assert SKEW(X, Y, protected="gender", threshold=1.0, build=False).get_segments() == {}


def test_tree_traversal_prints_nodes_and_leaves(capsys):
    SKEW(X, Y, build=False, threshold=0.0).tree_traversal(2)
    out = capsys.readouterr().out
    counts = pd.Series(Y).value_counts()
    assert out == (f"\t\t Leaf  with score = {SKEW(X, Y, build=False).score} and 1200 samples - decision set "
                   f"Counter({{0: {counts[0]}, 1: {counts[1]}}})\n")
    tree = SKEW(X, Y, protected="gender", threshold=0.25, min_samples=300, max_depth=2, **KINDS)
    tree.tree_traversal()
    lines = capsys.readouterr().out.splitlines()
    assert lines[0].startswith(" Node with split at feature ") and lines[1].startswith("\t ")


def test_issue_segments_by_feature():
    tree = SKEW(X, Y, protected="gender", threshold=0.3, min_samples=40, **KINDS)
    by_feature = tree.get_issue_segments_by_feature()
    names = list(tree.get_segments())
    assert set(by_feature) == set(X.columns) and all(v == names for v in by_feature.values())
    empty = SKEW(X, Y, protected="gender", threshold=1.0, build=False).get_issue_segments_by_feature()
    assert dict(empty) == {} and empty["age"] == []


# ---------------------------------------------------------------------------------------------
# Skew tree
# ---------------------------------------------------------------------------------------------


def test_skew_scores_agree_with_a_groupby():
    tree = SKEW(X, Y, protected="gender", threshold=0.3, min_samples=40, **KINDS)
    for node in nodes(tree):
        expected = skew_reference(X, Y, node.mask)
        assert (math.isnan(node.score) and math.isnan(expected)) or node.score == pytest.approx(expected, abs=1e-15)
        assert node.score_segment(3, node.mask) == node.score or math.isnan(node.score)


def test_skew_of_a_branch_without_a_group_is_undefined():
    tree = SKEW(X, Y, protected="gender", build=False, **KINDS)
    only_privileged = (X.gender == 1).to_numpy()
    assert math.isnan(tree.score_segment(0, only_privileged))
    assert math.isnan(tree._score_masked_segment(np.zeros(len(X), bool)))
    # Splitting on the protected column gives branches with one group each: they do not count.
    assert tree.score_split_continuous(0.5, 0) == 0.0


def test_skew_split_search_matches_the_reference_at_every_node():
    tree = SKEW(X, Y, protected="gender", threshold=0.3, min_samples=40, **KINDS)
    for node in nodes(tree):
        if node.isleaf():
            continue
        score, col, items = node.find_best_split()
        ref = best_split_reference(node, skew_branch)
        assert (col, score) == (ref[1], pytest.approx(ref[0], abs=1e-12))
        assert [float(v) for v in items] == pytest.approx([float(v) for v in ref[2]]) if col != 3 else items == ref[2]


@pytest.mark.parametrize("kind", [SKEW, PROXY, CORR])
def test_all_candidates_at_once_equal_one_at_a_time(kind):
    # Columns of every numeric storage, float16 and float32 included.
    class OneAtATime(kind):
        def score_split_categorical(self, split_col_idx):
            return super().score_split_categorical(split_col_idx)

        def score_split_continuous(self, split_value, split_col_idx):
            return super().score_split_continuous(split_value, split_col_idx)

    x = X.assign(income=X.income.where(np.arange(len(X)) % 37 != 0), half=X.age.astype(np.float16),
                 single=(X.income / 7).astype(np.float32), small=X.income.astype(np.int8), flag=X.age > 50)
    y = x.gender.to_numpy() if kind is PROXY else Y
    kinds = {"categorical": ["city"], "continuous": ["gender", "age", "income", "half", "single", "small", "flag"]}
    args = dict(protected="gender", score_feature="age", threshold=0.15, min_samples=30, max_depth=3, **kinds)
    fast, slow = kind(x, y, **args), OneAtATime(x, y, **args)
    assert segments(fast) == segments(slow)
    for a, b in zip(nodes(fast), nodes(slow)):
        assert a.split_column == b.split_column and a.split_items == b.split_items


def test_split_search_edge_cases(caplog):
    x = pd.DataFrame({"g": np.tile([0, 1], 5), "const": 1.0, "both": np.arange(10.0), "gone": np.nan})
    y = np.tile([0, 1], 5)
    tree = SKEW(x, y, protected="g", build=False, categorical=["both"], continuous=["const", "both", "gone"],
                min_samples=2)
    caplog.set_level(logging.DEBUG)
    score, col, items = tree.find_best_split()
    lines = [r.getMessage() for r in caplog.records]
    assert "Testing split on categorical colummn both" in lines and lines.count("No split") == 2
    assert col == 2 and items == list(np.arange(10.0))
    none = SKEW(x, y, protected="g", build=False, categorical=["g"], continuous=["x"])
    assert none.find_best_split() == (-math.inf, None, [])


def test_small_nodes_are_cut_at_their_median():
    x = pd.DataFrame({"g": [0, 1, 0], "v": [1.0, 2.0, 4.0]})
    tree = SKEW(x, np.array([1, 0, 0]), protected="g", build=False, continuous=["v"], categorical=["none"])
    assert tree.find_best_split()[1:] == (1, [np.float64(2.0)])


# ---------------------------------------------------------------------------------------------
# Proxy and correlation trees
# ---------------------------------------------------------------------------------------------


@pytest.mark.parametrize("score_feature, kinds, y, measure", [
    ("age", KINDS, X.gender.to_numpy(), "binary_cont_measure"),
    ("age", KINDS, np.arange(len(X)) % 3, "cat_cont_measure"),
    ("city", KINDS, X.gender.to_numpy(), "cat_cat_measure"),
    ("age", {"categorical": ["city"], "continuous": ["income"]}, X.gender.to_numpy(), "cont_cont_measure"),
    ("age", {"categorical": ["age"], "continuous": ["age"]}, X.gender.to_numpy(), "binary_cont_measure"),
])
def test_proxy_measure_choice(score_feature, kinds, y, measure):
    tree = PROXY(X, y, protected="gender", score_feature=score_feature, build=False, **kinds)
    assert tree.score_measure is getattr(tree, measure)


@pytest.mark.parametrize("score_feature, kinds, y, target_continuous, measure", [
    ("age", KINDS, Y, True, "cont_cont_measure"),
    ("city", KINDS, Y, False, "cat_cat_measure"),
    ("city", KINDS, Y, True, "cat_cont_measure"),
    ("age", KINDS, Y, False, "binary_cont_measure"),
    ("age", KINDS, np.arange(len(X)) % 3, False, "cat_cont_measure"),
    ("age", {"categorical": ["city"], "continuous": ["income"]}, Y, True, "cat_cont_measure"),
])
def test_correlation_measure_choice(score_feature, kinds, y, target_continuous, measure):
    tree = CORR(X, y, protected="gender", score_feature=score_feature, target_continuous=target_continuous,
                build=False, **kinds)
    assert tree.score_measure is getattr(tree, measure)


def recording(order):
    def measure(a, b):
        order.append((getattr(a, "name", None), getattr(b, "name", None)))
        return ms.Measure("recording", 0.0)

    return measure


@pytest.mark.parametrize("kind, score_feature, first", [
    (PROXY, "age", None), (PROXY, "city", "city"), (CORR, "age", None), (CORR, "city", "city")])
def test_measure_argument_order(kind, score_feature, first):
    calls = []
    measure = recording(calls)
    kind(X, X.gender.to_numpy() if kind is PROXY else Y, protected="gender", score_feature=score_feature,
         cont_cont_measure=measure, cat_cat_measure=measure, cat_cont_measure=measure, binary_cont_measure=measure,
         build=False, **KINDS)
    assert calls and calls[0][0] == first


def test_proxy_scores_agree_with_scipy():
    y = X.gender.to_numpy()
    tree = PROXY(X, y, protected="gender", score_feature="age", threshold=0.12, min_samples=40, max_depth=3, **KINDS)
    for node in nodes(tree):
        rows = node.mask
        expected = abs(stats.pointbiserialr(y[rows], X.age[rows]).statistic)
        assert node.score == pytest.approx(expected, rel=1e-9)
    cat = PROXY(X, y, protected="gender", score_feature="city", build=False, **KINDS)
    table = pd.crosstab(X.city, y).to_numpy()
    assert cat.score == pytest.approx(stats.contingency.association(table, method="cramer", correction=False))


def test_a_protected_attribute_given_as_labels_is_measured_as_an_indicator():
    # The labels sort as female < male: "male" is 1, as gender 1 is in the numeric tree.
    labels = np.where(X.gender.to_numpy() == 1, "male", "female")
    kwargs = dict(protected="gender", score_feature="age", threshold=0.12, min_samples=40, max_depth=3, **KINDS)
    by_label, by_number = PROXY(X, labels, **kwargs), PROXY(X, X.gender.to_numpy(), **kwargs)
    assert [n.score for n in nodes(by_label)] == pytest.approx([n.score for n in nodes(by_number)], rel=1e-12)
    assert segments(by_label) == segments(by_number)


def test_proxy_split_rules():
    y = X.gender.to_numpy()
    counts = X.city.value_counts()
    for min_samples in (counts.min(), counts.max() - 1, counts.max()):
        tree = PROXY(X, y, protected="gender", score_feature="age", build=False, min_samples=min_samples, **KINDS)
        # A value's rows count when there are more of them than min_samples.
        expected = max([abs(stats.pointbiserialr(y[X.city == c], X.age[X.city == c]).statistic)
                        for c in counts.index if counts[c] > min_samples], default=0.0)
        assert tree.score_split_categorical(3) == pytest.approx(expected, rel=1e-9)
    # A cut leaving fewer than two rows on a side scores 0, whatever the other side holds.
    assert tree.score_split_continuous(float(X.income.min()) - 1, 2) == 0.0
    assert tree.score_split_continuous(float(X.age.sort_values().iloc[0]), 1) == 0.0
    big = PROXY(X, y, protected="gender", score_feature="age", build=False, min_samples=2, **KINDS)
    left = (X.income <= 20).to_numpy()
    expected = max(abs(stats.pointbiserialr(y[m], X.age[m]).statistic) for m in (left, ~left))
    assert big.score_split_continuous(20.0, 2) == pytest.approx(expected, rel=1e-9)


def test_correlation_scores_agree_with_scipy():
    tree = CORR(X, Y, protected="gender", score_feature="age", threshold=0.3, min_samples=40, max_depth=3, **KINDS)
    for node in nodes(tree):
        p, u = node.mask & (X.gender == 1).to_numpy(), node.mask & (X.gender == 0).to_numpy()
        r = [stats.pearsonr(Y[m], X.age[m]).statistic if m.sum() > 1 and len(set(Y[m])) > 1 else math.nan
             for m in (p, u)]
        expected = abs(r[0] - r[1])
        assert (math.isnan(expected) and math.isnan(node.score)) or node.score == pytest.approx(expected, rel=1e-9)


def test_correlation_flag_reaches_the_children():
    tree = CORR(X, X.age.to_numpy(), protected="gender", score_feature="income", target_continuous=True,
                threshold=0.3, min_samples=60, max_depth=2, **KINDS)
    assert len(nodes(tree)) > 1
    assert all(n.target_continuous and n.score_measure is ms.pearsons for n in nodes(tree))


def test_user_measures_are_called_with_the_rows():
    def absolute_pearson(a, b):
        return ms.Measure("mine", float(np.corrcoef(np.asarray(a, float), np.asarray(b, float))[0, 1]))

    y = X.gender.to_numpy()
    args = dict(protected="gender", score_feature="age", threshold=0.12, min_samples=40, max_depth=2, **KINDS)
    mine = PROXY(X, y, binary_cont_measure=absolute_pearson, **args)
    builtin = PROXY(X, y, **args)
    assert segments(mine) == segments(builtin)
    assert [n.score for n in nodes(mine)] == pytest.approx([n.score for n in nodes(builtin)], rel=1e-9)


# ---------------------------------------------------------------------------------------------
# Data the trees meet
# ---------------------------------------------------------------------------------------------


def test_masks_are_read_when_asked_and_labels_play_no_part():
    x = X.set_index(np.arange(len(X))[::-1] * 7)
    series = pd.Series(x.age.to_numpy() > 40, index=x.index[::-1])
    node = SKEW(x, pd.Series(Y, index=x.index), mask=series, protected="gender", build=False)
    assert node.number_of_samples == (X.age > 40).sum()
    assert node.x_mask.equals(x.iloc[(X.age > 40).to_numpy()]) and node.y_mask.tolist() == Y[X.age > 40].tolist()


def test_categorical_fan_out_keeps_rows_not_masks():
    n = 20000
    rng = np.random.default_rng(5)
    x = pd.DataFrame({"g": rng.integers(0, 2, n), "id": rng.integers(0, 4000, n).astype(str)})
    y = rng.integers(0, 2, n)
    tree = SKEW(x, y, protected="g", threshold=0.99, min_samples=n, max_depth=2, categorical=["id"],
                continuous=["g"])
    tree.find_best_split()

    class Split(SKEW):
        def find_best_split(self):
            return 1.0, 1, list(pd.unique(self.x["id"]))

    grown = Split(x, y, protected="g", threshold=0.99, min_samples=n, categorical=["id"], continuous=["g"])
    assert len(grown.children) == x.id.nunique()
    assert all("_mask" not in vars(c) for c in grown.children)
    assert sum(c.number_of_samples for c in grown.children) == n


def test_float32_columns_compare_in_their_precision():
    x = pd.DataFrame({"g": np.tile([0, 1], 4), "v": np.array([0.1, 0.2, 0.3, 0.4] * 2, dtype=np.float32)})

    class Cut(SKEW):
        def find_best_split(self):
            return 1.0, 1, [0.1]

    tree = Cut(x, np.tile([1, 0, 0, 1], 2), protected="g", threshold=2.0, min_samples=8, continuous=["v"],
               categorical=["none"])
    # The frame library compares float32 values with the cut rounded to float32.
    assert [c.number_of_samples for c in tree.children] == [(x.v <= 0.1).sum(), (x.v > 0.1).sum()] == [2, 6]


def test_same_segments_in_separate_processes():
    script = (
        "import numpy as np, pandas as pd, kirv.decisiontree as dt\n"
        "rng = np.random.default_rng(2)\n"
        "n = 1500\n"
        "x = pd.DataFrame({'sex': rng.choice(['female', 'male', 'other'], n), 'age': rng.normal(40, 9, n).round(),\n"
        "                  'town': rng.choice(['a', 'b', 'c', 'd'], n)})\n"
        "y = np.where((x.age > 44) & (x.sex == 'female') | (rng.random(n) < .3), 'hired', 'declined')\n"
        "t = dt.SkewIssueDecisionTree(x, y, protected='sex', threshold=0.2, min_samples=50)\n"
        "print(t.privileged, t.unprivileged, t.positive_class, sorted((k, int(v.sum())) for k, v in t.get_segments().items()))\n"
    )
    outs = set()
    for seed in ("1", "2", "3"):
        env = dict(os.environ, PYTHONHASHSEED=seed)
        outs.add(subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True,
                                check=True).stdout)
    assert len(outs) == 1 and outs.pop().startswith("male female hired")


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork on this platform")
def test_a_forked_process_grows_trees_too():
    script = (
        "import os, numpy as np, pandas as pd, kirv.decisiontree as dt\n"
        "rng = np.random.default_rng(0)\n"
        "n = 100000\n"
        "x = pd.DataFrame({'g': rng.integers(0, 2, n), 'a': rng.normal(size=n), 'b': rng.normal(size=n)})\n"
        "y = rng.integers(0, 2, n)\n"
        "grow = lambda: list(dt.SkewIssueDecisionTree(x, y, protected='g', threshold=0.3, min_samples=5000).get_all_segments())\n"
        "before = grow()\n"
        "pid = os.fork()\n"
        "if pid == 0:\n"
        "    os._exit(0 if grow() == before else 3)\n"
        "print(os.waitpid(pid, 0)[1])\n"
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120, check=True)
    assert done.stdout.strip() == "0"


# ---------------------------------------------------------------------------------------------
# Rows without a value
# ---------------------------------------------------------------------------------------------


def gappy(n=2000, seed=3):
    """Incomes missing in one row of seven, cities in one of ten; among the rows without an income
    the privileged group is approved far more often, elsewhere both groups alike."""
    rng = np.random.default_rng(seed)
    x = pd.DataFrame({"gender": rng.integers(0, 2, n), "income": rng.normal(50, 10, n).round(1),
                      "city": rng.choice(["north", "south", "east"], n).astype(object)})
    gap = rng.random(n) < 1 / 7
    x.loc[gap, "income"] = np.nan
    x.loc[rng.random(n) < 0.1, "city"] = None
    y = (rng.random(n) < 0.4).astype(int)
    y[gap] = (x.gender[gap] == 1).astype(int)
    return x, y, gap


def test_rows_without_a_value_keep_their_place_and_are_found():
    x, y, gap = gappy()
    tree = SKEW(x, y, protected="gender", threshold=0.5, min_samples=60, categorical=["city"], continuous=["income"])
    every = nodes(tree)
    assert len(every) > 3
    for node in every:
        if node.segment_name:
            assert (query_eval(x, node.segment_name) == node.mask).all(), node.segment_name
        if node.children:
            # The children share out every row of their parent, missing values included.
            total = np.zeros(len(x), dtype=int)
            for child in node.children:
                total += child.mask
            assert (total == node.mask).all(), node.segment_name
    found = [m for m in tree.get_segments().values()]
    assert any((m & gap).sum() == gap.sum() and (m & gap).sum() >= 0.5 * m.sum() for m in found)
    # A split of the cities makes a child of the rows without one.
    cities = SKEW(x[["gender", "city"]], y, protected="gender", threshold=2.0, min_samples=60, max_depth=1,
                  categorical=["city"], continuous=["gender"])
    names = [c.segment_name for c in cities.children]
    assert names[-1].count("not `city` ==") == 3 and sum(c.number_of_samples for c in cities.children) == len(x)


def test_one_missing_value_keeps_a_column_among_the_candidates():
    rng = np.random.default_rng(7)
    n = 2000
    x = pd.DataFrame({"gender": rng.integers(0, 2, n), "income": rng.normal(50, 10, n).round(2),
                      "age": rng.integers(18, 80, n).astype(float)})
    low = (x.income < 40).to_numpy()
    y = np.where(low, x.gender == 1, rng.random(n) < 0.4).astype(int)

    def on_income(frame):
        tree = SKEW(frame, y, protected="gender", threshold=0.3, min_samples=20, categorical=[],
                    continuous=["income", "age"])
        return sum("`income`" in n.segment_name for n in nodes(tree))

    blanked = x.copy()
    blanked.loc[5, "income"] = np.nan
    assert on_income(blanked) >= on_income(x) - 2 > 0
