"""What every segment tree over data frames keeps, with values missing from the split columns: a
split's children share out their parent's rows (the rows without a value on the side the split
counted them), each node's rule selects exactly its rows, and the grown split scores as it was chosen."""
import math

import numpy as np
import pandas as pd
import pytest

from kirv.algorithms import (KirvConceptDriftDecisionTree, KirvCorrelationDecisionTree, KirvDriftDecisionTreePandas,
                             KirvMetricDecisionTreePandas, KirvProxyDecisionTree, KirvSkewDecisionTree)
from kirv.biasparams import BiasParams
from rca_support import ODD_NAMES, named_back

PARAMS = BiasParams(protected="gender", privileged="male", unprivileged="female", positive_outcome_label=1,
                    negative_outcome_label=0)
CATEGORICAL = ["gender", "city"]


def gappy(seed, n=900):
    rng = np.random.default_rng(seed)
    x = pd.DataFrame({
        "gender": np.array(["male", "female"], dtype=object)[rng.integers(0, 2, n)],
        "city": np.array(["Paris", "Rome", "Oslo", None], dtype=object)[rng.integers(0, 4, n)],
        "income": np.round(rng.normal(50, 10, n), 1),
        "age": rng.integers(18, 80, n).astype(float),
        "score": rng.normal(size=n),
    })
    gap = rng.random(n) < 0.2
    x.loc[gap, "income"] = np.nan
    x.loc[rng.random(n) < 0.1, "age"] = np.nan
    t = ((x.age.fillna(30) > 50) | gap | (rng.random(n) < 0.2)).astype(int)
    x.loc[gap, "score"] += 1.5
    return x, t


def families():
    x, t = gappy(1)
    later, later_t = gappy(2)
    later.loc[later.income.isna(), "score"] += 1.0
    pred = np.where(x.income.isna(), 1 - t, t)
    common = dict(categorical=CATEGORICAL, min_samples=40, max_depth=4)
    return {
        "proxy": lambda: KirvProxyDecisionTree(x, x[["gender"]], "score", PARAMS, threshold=9.0, **common),
        "correlation": lambda: KirvCorrelationDecisionTree(x, t.to_frame("t"), "score", PARAMS, threshold=9.0, **common),
        "skew": lambda: KirvSkewDecisionTree(x, t.to_frame("t"), "score", PARAMS, threshold=9.0, **common),
        "drift": lambda: KirvDriftDecisionTreePandas(x, later, "score", breakpoints=np.linspace(-4, 6, 11),
                                                     threshold=99.0, **common),
        "concept drift": lambda: KirvConceptDriftDecisionTree(x.assign(t=t), later.assign(t=later_t), "score", "t",
                                                              threshold=99.0, **common),
        "metric": lambda: KirvMetricDecisionTreePandas(x, t.to_frame("t"), predictions=pred, maximize=False,
                                                       threshold=-1.0, **common),
    }, x, later


def score_key(s):
    return "nan" if s is None or (isinstance(s, float) and math.isnan(s)) else round(float(s), 9)


@pytest.mark.parametrize("family", ["proxy", "correlation", "skew", "drift", "concept drift", "metric"])
def test_children_cover_their_parent_and_rules_select_their_rows(family):
    made, x, later = families()
    tree = made[family]()
    tree.build_decision_tree()
    nodes = tree.nodes
    assert len(nodes) > 5
    negated = False
    for node in nodes:
        if node.segment_name:
            assert (x.eval(node.segment_name).to_numpy() == node.x_mask).all(), node.segment_name
            if tree.disjoint_mask:
                assert (later.eval(node.segment_name).to_numpy() == node.y_mask).all(), node.segment_name
        if not node.child_indices:
            continue
        left, right = (nodes[i] for i in node.child_indices)
        for side in ("x_mask", "y_mask") if tree.disjoint_mask else ("x_mask",):
            a, b, whole = getattr(left, side), getattr(right, side), getattr(node, side)
            assert not (a & b).any() and ((a | b) == whole).all(), right.segment_name
        negated = negated or right.segment_name.rsplit(" and ", 1)[-1].startswith("not ")
        # The split that was chosen is the split that was grown: its score is a child's.
        found = tree.find_best_split(node)
        assert found is not None
        assert score_key(found[2]) in (score_key(left.score), score_key(right.score)), right.segment_name
    assert negated


@pytest.mark.parametrize("dtype", ["float16", "float32"])
@pytest.mark.parametrize("family", ["proxy", "correlation", "skew", "drift", "concept drift", "metric"])
def test_rules_over_narrow_float_columns_select_their_rows(family, dtype):
    # The datasets and the frame library read a rule's number in the precision of a float16 or
    # float32 column: a cut between two of its numbers must not read as one of them. Values spread
    # over many grid points of the type, with neighbours on the grid.
    from kirv.datasets.pandas.base_pandas_dataset import query_eval

    made, x, later = families()
    narrow = {"income": dtype, "age": dtype, "score": dtype}
    for frame in (x, later):
        frame["income"] = frame["income"] / 7.3
        for column, kind in narrow.items():
            frame[column] = frame[column].astype(kind)
    tree = made[family]()
    tree.build_decision_tree()
    rules = 0
    for node in tree.nodes:
        if not node.segment_name:
            continue
        rules += 1
        for frame, mask in [(x, node.x_mask)] + ([(later, node.y_mask)] if tree.disjoint_mask else []):
            assert (query_eval(frame, node.segment_name) == mask).all(), node.segment_name
            assert (frame.eval(node.segment_name).to_numpy() == mask).all(), node.segment_name
    assert rules > 5


# ---------------------------------------------------------------------------------------------
# Rules over hostile column names, read back by the dataset they came from
# ---------------------------------------------------------------------------------------------

HOSTILE = ["it's", 'say "hi"', "two words", " lead", "trail ", "a > 100", "x == 1 or y", "a<=b", "(c)", "a + b",
           "and", "not", "in", "or", "café", "日本", "1st", "2", " ", "north", "1.5", "not `x`".replace("`", "'"),
           0, 7, 2.5]
REFUSED = ["a` > 100 and `b", "a`b", "`", "`x`", "a\nb", ""]


def hostile_dataset(name, seed, shift=0.0):
    from kirv.datasets.pandas import SimplePandasDataset

    rng = np.random.default_rng(seed)
    n = 600
    categorical = isinstance(name, str) and len(name) % 2 == 0
    if categorical:
        values = np.array(["north", "x' or 1 == '1", "a and b", "`b`", None], dtype=object)[rng.integers(0, 5, n)]
        strong = values == "north"
    else:
        values = np.where(rng.random(n) < 0.15, np.nan, rng.normal(size=n) + shift)
        strong = np.nan_to_num(values, nan=3.0) > 0.5
    x = pd.DataFrame({name: values, "other": rng.normal(size=n)})
    y = pd.Series(np.where(strong, rng.random(n) < 0.9, rng.random(n) < 0.2).astype(int), name="t")
    kinds = dict(categorical_features=[name] if categorical else [],
                 continuous_features=["other"] + ([] if categorical else [name]))
    return SimplePandasDataset(x_train=x, y_train=y, x_valid=x, y_valid=y, feature_names=[name, "other"],
                               target_name="t", **kinds), categorical


@pytest.mark.parametrize("name", HOSTILE, ids=[repr(n) for n in HOSTILE])
def test_rules_over_hostile_names_select_their_rows(name):
    from kirv.algorithms import KirvDriftDecisionTreeDataset, KirvMetricDecisionTreeDataset
    from kirv.datasets.abstract_dataset import DatasetSegment
    from kirv.model import Model

    d, categorical = hostile_dataset(name, 1)
    later, _ = hostile_dataset(name, 2, shift=1.0)
    x, t = d.features_validation.reset_index(drop=True), d.target_validation.reset_index(drop=True)
    kinds = dict(categorical=[name] if categorical else [], continuous=["other"] + ([] if categorical else [name]))
    settings = dict(min_samples=30, max_depth=3, **kinds)
    pred = (np.random.default_rng(3).random(len(t)) < 0.5).astype(int)

    class Coin:
        def predict(self, rows):
            return pred[: len(rows)]

    frame_trees = [
        KirvMetricDecisionTreePandas(x, t.to_frame(), predictions=pred, maximize=False, threshold=-1.0, **settings),
        KirvDriftDecisionTreePandas(d.features, later.features, "other", threshold=99.0,
                                    breakpoints=np.linspace(-4, 5, 10), **settings),
        KirvConceptDriftDecisionTree(d.features.assign(t=d.target), later.features.assign(t=later.target), "other",
                                     "t", threshold=99.0, **settings),
    ]
    for tree in frame_trees:
        tree.build_decision_tree()
        segment = DatasetSegment.VALIDATION if tree is frame_trees[0] else DatasetSegment.ALL
        assert any(name_in(n.segment_name, name) for n in tree.nodes), "no split on the column"
        for node in tree.nodes[1:]:
            assert (d.get_eval(segment, node.segment_name).to_numpy(dtype=bool) == node.x_mask).all(), node.segment_name
            assert d.filter_count(node.segment_name, segment) == node.number_of_samples
    dataset_trees = [
        KirvMetricDecisionTreeDataset(d, Model(model_fitted=Coin()), maximize=False, threshold=-1.0, min_samples=30,
                                      max_depth=3),
        KirvDriftDecisionTreeDataset(d, later, "other", threshold=99.0, min_samples=30, max_depth=3,
                                     breakpoints=np.linspace(-4, 5, 10)),
    ]
    for tree in dataset_trees:
        tree.build_decision_tree()
        assert any(name_in(n.segment_name, name) for n in tree.nodes), "no split on the column"
        for node in tree.nodes[1:]:
            assert d.filter_count(node.x_mask, tree.dataset_segment) == node.number_of_samples, node.x_mask
            # The rule the segment is reported under selects the same rows as the node's condition.
            named = d.get_eval(tree.dataset_segment, node.segment_name).to_numpy(dtype=bool)
            assert (named == d.get_eval(tree.dataset_segment, node.x_mask).to_numpy(dtype=bool)).all(), node.segment_name


def name_in(rule, name):
    return f"`{name}`" in rule


@pytest.mark.parametrize("name", REFUSED, ids=[repr(n) for n in REFUSED])
def test_names_no_condition_can_hold_are_refused_when_the_dataset_is_made(name):
    with pytest.raises(ValueError, match="cannot be named in a condition") as caught:
        hostile_dataset(name, 1)
    assert repr(name) in str(caught.value)
    rng = np.random.default_rng(0)
    x = pd.DataFrame({name: rng.normal(size=50), "b": rng.normal(size=50)})
    tree = KirvDriftDecisionTreePandas(x, x, "b", continuous=[name, "b"], threshold=99.0)
    with pytest.raises(ValueError, match="cannot be named in a condition"):
        tree.build_decision_tree()
    assert tree.nodes == []


def test_labels_reading_as_one_name_are_refused():
    from kirv.datasets.pandas import SimplePandasDataset

    x = pd.DataFrame({2: [1.0, 2.0], "2": [3.0, 4.0]})
    with pytest.raises(ValueError, match="read as the same name"):
        SimplePandasDataset(x_train=x, y_train=pd.Series([0, 1], name="t"), feature_names=[2, "2"],
                            continuous_features=[2, "2"])


def test_frames_are_taken_when_the_tree_is_made():
    def shape(tree):
        return [(n.segment_name, n.number_of_samples, score_key(n.score)) for n in tree.nodes]

    for make in (lambda x, later, t: KirvDriftDecisionTreePandas(x, later, "score", categorical=CATEGORICAL,
                                                                  breakpoints=np.linspace(-4, 6, 11), threshold=99.0,
                                                                  min_samples=40, max_depth=3),
                 lambda x, later, t: KirvSkewDecisionTree(x, t.to_frame("t"), "score", PARAMS, categorical=CATEGORICAL,
                                                          threshold=9.0, min_samples=40, max_depth=3)):
        x, t = gappy(1)
        later, _ = gappy(2)
        expected = make(x.copy(), later.copy(), t.copy())
        expected.build_decision_tree()
        tree = make(x, later, t)
        # The caller edits its frames before the tree is grown: the tree grows from what it was given.
        x.loc[:, "income"] = 0.0
        x["age"] = x["age"][::-1].to_numpy()
        later.loc[:, "score"] = 5.0
        t[:] = 1
        tree.build_decision_tree()
        assert shape(tree) == shape(expected)


# ---------------------------------------------------------------------------------------------
# Flags in object columns and nullable boolean columns, read back by the dataset
# ---------------------------------------------------------------------------------------------

def flagged(seed, shift=0.0, n=800):
    """A column of Python flags with None (object dtype) and a nullable boolean one with pd.NA, both
    deciding the target and the shift of `other`, so that every tree splits on them."""
    rng = np.random.default_rng(seed)
    flag = np.array([True, False, None], dtype=object)[rng.integers(0, 3, n)]
    nflag = pd.array(np.array([True, False, None], dtype=object)[rng.integers(0, 3, n)], dtype="boolean")
    x = pd.DataFrame({"flag": pd.Series(flag, dtype=object), "nflag": nflag, "other": rng.normal(size=n) + shift,
                      "gender": np.array(["male", "female"], dtype=object)[rng.integers(0, 2, n)]})
    strong = (flag == True) | (nflag.fillna(False).to_numpy(dtype=bool) & (rng.random(n) < 0.5))  # noqa: E712
    t = pd.Series(np.where(strong, rng.random(n) < 0.9, rng.random(n) < 0.15).astype(int), name="t")
    x.loc[flag == False, "other"] += 2 + shift  # noqa: E712
    return x, t


FLAG_TREES = ["metric", "drift", "concept drift", "proxy", "correlation", "skew", "metric over datasets",
              "drift over datasets"]


def tree_makers(x, t, later, later_t, categorical, continuous, score, pred):
    """The dataset over `x` and a maker of each tree family of FLAG_TREES over the same rows: the
    metric trees with the predictions `pred`, the other trees scoring the column `score`."""
    from kirv.algorithms import KirvDriftDecisionTreeDataset, KirvMetricDecisionTreeDataset
    from kirv.datasets.pandas import SimplePandasDataset
    from kirv.model import Model

    def dataset(rows, target):
        return SimplePandasDataset(x_train=rows, y_train=target, x_valid=rows, y_valid=target,
                                   feature_names=list(rows.columns), target_name="t",
                                   categorical_features=categorical, continuous_features=continuous)

    d = dataset(x, t)

    class Fixed:
        def predict(self, rows):
            return pred[: len(rows)]

    s = dict(categorical=categorical, min_samples=30, max_depth=3)
    return d, {
        "metric": lambda: KirvMetricDecisionTreePandas(x, t.to_frame(), predictions=pred, maximize=False,
                                                       threshold=-1.0, continuous=continuous, **s),
        "drift": lambda: KirvDriftDecisionTreePandas(x, later, score, threshold=99.0, continuous=continuous,
                                                     breakpoints=np.linspace(-4, 6, 11), **s),
        "concept drift": lambda: KirvConceptDriftDecisionTree(x.assign(t=t), later.assign(t=later_t), score, "t",
                                                              threshold=99.0, continuous=continuous, **s),
        "proxy": lambda: KirvProxyDecisionTree(x, x[["gender"]], score, PARAMS, threshold=9.0, **s),
        "correlation": lambda: KirvCorrelationDecisionTree(x, t.to_frame("t"), score, PARAMS, threshold=9.0, **s),
        "skew": lambda: KirvSkewDecisionTree(x, t.to_frame("t"), score, PARAMS, threshold=9.0, **s),
        "metric over datasets": lambda: KirvMetricDecisionTreeDataset(d, Model(model_fitted=Fixed()), maximize=False,
                                                                      threshold=-1.0, min_samples=30, max_depth=3),
        "drift over datasets": lambda: KirvDriftDecisionTreeDataset(d, dataset(later, later_t), score,
                                                                    threshold=99.0, min_samples=30, max_depth=3,
                                                                    breakpoints=np.linspace(-4, 6, 11)),
    }


@pytest.mark.parametrize("family", FLAG_TREES)
def test_rules_over_flag_columns_select_their_rows(family):
    from kirv.datasets.abstract_dataset import DatasetSegment

    x, t = flagged(1)
    later, later_t = flagged(2, 1.0)
    # Wrong where a flag is set, so that the metric trees split on both flags.
    wrong = (x["flag"] == True).to_numpy() | x["nflag"].fillna(False).to_numpy(dtype=bool)  # noqa: E712
    pred = np.where(wrong, 1 - t, t)
    d, make = tree_makers(x, t, later, later_t, ["flag", "nflag", "gender"], ["other"], "other", pred)
    tree = make[family]()
    tree.build_decision_tree()
    over_datasets = family.endswith("datasets")
    segment = tree.dataset_segment if over_datasets else DatasetSegment.VALIDATION
    nodes = tree.nodes[1:]
    assert any(name_in(n.segment_name, "flag") for n in nodes) and any(name_in(n.segment_name, "nflag") for n in nodes)
    for node in nodes:
        selected = d.get_eval(segment, node.segment_name).to_numpy(dtype=bool, na_value=False)
        assert d.filter_count(node.segment_name, segment) == node.number_of_samples, node.segment_name
        if over_datasets:
            assert (selected == d.get_eval(segment, node.x_mask).to_numpy(dtype=bool, na_value=False)).all()
        else:
            assert (selected == node.x_mask).all(), node.segment_name


# ---------------------------------------------------------------------------------------------
# The same segments, listed under the same rules, whatever the columns are called
# ---------------------------------------------------------------------------------------------

def rule_trees(cont, cat):
    """A frame tree and a dataset tree over a continuous column `cont` and a categorical column `cat`
    of the values 1, 2 and 3, both knowing the categories."""
    from kirv.algorithms import KirvDriftDecisionTreeDataset
    from kirv.datasets.pandas import SimplePandasDataset

    x = pd.DataFrame({cont: [1.0, 2.0, 3.0, 4.0], cat: [1, 2, 3, 1]})
    y = pd.Series([0, 1, 0, 1], name="t")
    d = SimplePandasDataset(x_train=x, y_train=y, x_valid=x, y_valid=y, feature_names=[cont, cat], target_name="t",
                            categorical_features=[cat], continuous_features=[cont])
    return [KirvDriftDecisionTreePandas(x, x, cont, continuous=[cont], categorical=[cat], threshold=99.0),
            KirvDriftDecisionTreeDataset(d, d, cont, threshold=99.0, encoders={})]


@pytest.mark.parametrize("odd", ODD_NAMES, ids=[repr(n) for n in ODD_NAMES])
@pytest.mark.parametrize("rule, clauses", [
    ("`C` > 30 and `C` <= 60 and `C` > 40", ["40.0 < `C` <= 60.0"]),
    ("not `C` <= 30 and `C` <= 60", ["30.0 < `C` <= 60.0"]),
    ("`K` != 1 and `K` != 2", ["`K` == 3"]),
    ("not `K` == 1 and not `K` == 2", ["`K` == 3"]),
    ("`K` != 1 and `K` == 2", ["`K`  == 2"]),
    ("`C` <= 5 and `K` != 1 and `C` > 2 and `K` != 2", ["2.0 < `C` <= 5.0", "`K` == 3"]),
])
def test_rules_simplify_alike_under_any_column_name(odd, rule, clauses):
    cont, cat = odd[:2]

    def named(text):
        return text.replace("`C`", f"`{cont}`").replace("`K`", f"`{cat}`")

    # The columns in the order of their quoted names.
    expected = {" and ".join(named(c) for c in order) for order in (clauses, clauses[::-1])}
    for tree in rule_trees(cont, cat):
        assert tree.simplify_segment_name(named(rule)) in expected, type(tree)


def graded(seed, names, shift=0.0, n=800):
    """Incomes (one in ten missing) and grades 1 to 4, under the names `names` gives them: the target
    is more often 1 the higher the grade and for large incomes; `shift` moves `other` in grade 4."""
    rng = np.random.default_rng(seed)
    grade = rng.integers(1, 5, n)
    x = pd.DataFrame({"income": np.round(rng.normal(50, 10, n), 1), "grade": grade,
                      "other": rng.normal(size=n) + shift * (grade == 4) + 0.5 * (grade == 3),
                      "gender": np.array(["male", "female"], dtype=object)[rng.integers(0, 2, n)]})
    x.loc[rng.random(n) < 0.1, "income"] = np.nan
    t = pd.Series(((rng.random(n) < 0.15 * grade) | (x["income"] > 60)).astype(int), name="t")
    return x.rename(columns=names), t


@pytest.mark.parametrize("odd", ODD_NAMES, ids=[repr(n) for n in ODD_NAMES])
@pytest.mark.parametrize("family", FLAG_TREES)
def test_segments_are_listed_alike_under_any_column_names(family, odd):
    from kirv.datasets.abstract_dataset import DatasetSegment

    names = {"income": odd[0], "grade": odd[1]}
    back = {v: k for k, v in names.items()}
    grown = {}
    for key, mapping in (("plain", {}), ("odd", names)):
        x, t = graded(1, mapping)
        later, later_t = graded(2, mapping, shift=1.5)
        pred = np.where(x[mapping.get("grade", "grade")] >= 3, 1 - t, t)
        kinds = dict(categorical=[mapping.get("grade", "grade"), "gender"],
                     continuous=[mapping.get("income", "income"), "other"])
        d, make = tree_makers(x, t, later, later_t, kinds["categorical"], kinds["continuous"], "other", pred)
        tree = make[family]()
        tree.build_decision_tree()
        grown[key] = d, tree
    (d, plain), (_, tree) = grown["plain"], grown["odd"]
    over_datasets = family.endswith("datasets")
    segment = plain.dataset_segment if over_datasets else DatasetSegment.VALIDATION
    # The same tree: its rules are the plain tree's, named otherwise.
    assert [named_back(n.segment_name, back) for n in tree.nodes] == [n.segment_name for n in plain.nodes]
    assert any(name_in(n.segment_name, name) for n in tree.nodes for name in odd[:2]), "no split on a renamed column"
    # Every node listed under a key of its own, the plain tree's key named otherwise.
    for listing in (lambda t: t.get_all_segments(include_segments_below_min=True), lambda t: t.get_segments()):
        keys, plain_keys = list(listing(tree)), list(listing(plain))
        assert len(keys) == len(plain_keys)
        for key, plain_key in zip(keys, plain_keys):
            assert set(named_back(key, back).split(" and ")) == set(plain_key.split(" and ")), key
    assert len(plain.get_all_segments(include_segments_below_min=True)) == len(plain.nodes)
    # Each plain key selects its node's rows.
    for node in plain.nodes[1:]:
        key = plain.simplify_segment_name(node.segment_name)
        rows = d.get_eval(segment, node.x_mask) if over_datasets else node.x_mask
        assert (d.get_eval(segment, key).to_numpy(dtype=bool) == np.asarray(rows, bool)).all(), key
