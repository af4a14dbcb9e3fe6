"""The bias segment trees: proxy, correlation and skew."""
import inspect
import math

import numpy as np
import pandas as pd
import pytest
from scipy import stats
from scipy.stats.contingency import association

from kirv import measures
from kirv.algorithms.abstract_decision_tree import TreeNode
from kirv.algorithms.bias_decision_trees import (KirvCorrelationDecisionTree, KirvProxyDecisionTree,
                                                 KirvSkewDecisionTree)
from kirv.biasparams import BiasParams

PARAMS = BiasParams(protected="gender", privileged="male", unprivileged="female", positive_outcome_label=1,
                    negative_outcome_label=0)
CATEGORICAL = ["gender", "city", "grade", "flag"]


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(4)
    n = 600
    x = pd.DataFrame({
        "gender": np.array(["male", "female"], dtype=object)[rng.integers(0, 2, n)],
        "city": np.array(["Paris", "Rome", "Oslo"], dtype=object)[rng.integers(0, 3, n)],
        "grade": rng.integers(1, 5, n),
        "flag": rng.integers(0, 2, n),
        "income": np.round(rng.normal(50, 10, n), 2),
        "age": rng.integers(18, 80, n).astype(float),
    })
    x["income"] += 6 * (x.gender == "male") * (x.city == "Paris")
    target = ((x.age > 50) & (x.gender == "male") | (rng.random(n) < 0.25)).astype(int)
    return x, target


def root(tree):
    return tree.nodes[0] if tree.nodes else TreeNode(x_mask=np.ones(tree.number_of_samples, dtype=bool))


def proxy(data, feature="income", params=PARAMS, **kw):
    x, _ = data
    kw.setdefault("categorical", CATEGORICAL)
    return KirvProxyDecisionTree(x, x[[params.protected]], feature, params, **kw)


def correlation(data, feature="income", target=None, **kw):
    x, t = data
    kw.setdefault("categorical", CATEGORICAL)
    return KirvCorrelationDecisionTree(x, (t if target is None else target).to_frame("t"), feature, PARAMS, **kw)


def skew(data, feature="income", **kw):
    x, t = data
    kw.setdefault("categorical", CATEGORICAL)
    return KirvSkewDecisionTree(x, t.to_frame("t"), feature, PARAMS, **kw)


def test_defaults_titles_and_candidates(data):
    p, c, s = proxy(data), correlation(data), skew(data)
    for tree in (p, c, s):
        assert (tree.threshold, tree.min_samples, tree.max_depth, tree.maximize, tree.find_most_granular) == (0.5, 2, -1, True, False)
    assert (p.cont_cont_measure, p.cat_cat_measure, p.cat_cont_measure, p.binary_cont_measure) == (
        measures.pearsons, measures.cramersv, measures.rankbiserial, measures.pointbiserial)
    assert p.get_title() == "Proxy RCA Decision Tree gender/income"
    assert c.get_title() == "Correlation RCA Decision Tree income"
    assert s.get_title() == "Skew RCA Decision Tree income"
    assert [col for col in data[0].columns if p.is_split_feature(col)] == ["city", "grade", "flag", "age"]
    assert [col for col in data[0].columns if c.is_split_feature(col)] == ["gender", "city", "grade", "flag", "age"]
    # A split on the protected attribute leaves sides of one group, which have no skew.
    assert [col for col in data[0].columns if s.is_split_feature(col)] == ["city", "grade", "flag", "age"]
    assert list(inspect.signature(KirvCorrelationDecisionTree).parameters)[:9] == [
        "x", "y", "score_feature", "bias_params", "cont_cont_measure", "cat_cat_measure", "cat_cont_measure",
        "binary_cont_measure", "continuous"]


@pytest.mark.parametrize("make, feature, extra, expected", [
    (proxy, "income", {}, "pointbiserial"),
    (proxy, "city", {}, "cramersv"),
    (proxy, "flag", {"categorical": ["city", "grade", "flag"]}, "pointbiserial"),
    (proxy, "grade", {"categorical": ["city", "grade", "flag"]}, "rankbiserial"),
    (correlation, "city", {}, "cramersv"),
    (correlation, "city", {"target_continuous": True}, "rankbiserial"),
    (correlation, "flag", {"target_continuous": True}, "pointbiserial"),
    (correlation, "income", {}, "pointbiserial"),
    # A continuous feature against a continuous target: a correlation of two numbers.
    (correlation, "income", {"target_continuous": True}, "pearsons"),
])
def test_measure_choice(data, make, feature, extra, expected):
    assert make(data, feature, **extra).measure.__name__ == expected


def test_three_class_target_takes_the_rank_measure(data):
    x, t = data
    assert correlation(data, target=t + (x.age > 70)).measure.__name__ == "rankbiserial"


def binary(values):
    return (np.asarray(values) == "male").astype(float)


def test_scores_agree_with_scipy(data):
    x, t = data
    p = proxy(data)
    assert p.calculate_score(root(p)) == pytest.approx(abs(stats.pointbiserialr(binary(x.gender), x.income)[0]), abs=1e-12)
    v = association(pd.crosstab(x.city, x.gender).to_numpy(), method="cramer", correction=False)
    assert proxy(data, "city").calculate_score(root(p)) == pytest.approx(v, abs=1e-12)
    pr = KirvProxyDecisionTree(x, x[["city"]], "income", BiasParams("city", None, None, None, None), categorical=CATEGORICAL)
    assert pr.measure.__name__ == "rankbiserial"
    assert pr.calculate_score(root(pr)) == pytest.approx(abs(measures.rankbiserial(x.city, x.income).value), abs=1e-12)
    priv, unpriv = (x.gender == "male").to_numpy(), (x.gender == "female").to_numpy()
    c = correlation(data, target=x.age, target_continuous=True)
    expected = abs(stats.pearsonr(x.income[priv], x.age[priv])[0] - stats.pearsonr(x.income[unpriv], x.age[unpriv])[0])
    assert c.calculate_score(root(c)) == pytest.approx(expected, abs=1e-12)
    s = skew(data)
    rate = lambda m: t[m].mean()  # noqa: E731
    assert s.calculate_score(root(s)) == pytest.approx(abs(rate(unpriv) - rate(priv)), abs=1e-15)


def test_binary_text_variables_are_coded(data):
    """The point-biserial measure reads a binary text variable as 0/1, also when called on the values."""
    x, _ = data
    by_values = proxy(data, binary_cont_measure=lambda a, b: measures.pointbiserial(a, b))
    native = proxy(data)
    assert by_values.measure is by_values.binary_cont_measure
    assert by_values.calculate_score(root(by_values)) == pytest.approx(native.calculate_score(root(native)), abs=1e-12)


def test_the_categorical_variable_comes_first(data):
    seen = []

    def recording(a, b):
        seen.append((a[0], b[0]))
        return measures.Measure("recording", 0.25)

    x, _ = data
    proxy(data, "city", cat_cat_measure=recording).calculate_score(root(proxy(data)))
    proxy(data, "income", binary_cont_measure=recording).calculate_score(root(proxy(data)))
    assert seen == [(x.city[0], x.gender[0]), (float(x.gender[0] == "male"), x.income[0])]


def test_skew_needs_both_groups(data):
    x, t = data
    s = skew(data)
    males = TreeNode(x_mask=(x.gender == "male").to_numpy())
    assert s.calculate_score(males) is None
    assert s.skew_calculation(np.array([1, 0, 1]), np.array([True, True, True]), np.array([False] * 3)) is None
    assert s.skew_calculation(np.array([1, 0, 1, 1]), np.array([True, True, False, False]),
                              np.array([False, False, True, True])) == pytest.approx(0.5)


def test_split_scores(data):
    x, t = data
    s = skew(data, min_samples=5)
    node = root(s)
    from kirv.algorithms.abstract_decision_tree import _split_at_most, _split_equal
    left = (x.age <= 30).to_numpy()
    score = s.score_split(node, split_feature="age", split_function=_split_at_most, split_value=30.0, split_symbol="<=")
    sides = [s.calculate_score(TreeNode(x_mask=m)) for m in (left, ~left)]
    assert score == max(sides)
    lonely = x.age.min()
    if (x.age == lonely).sum() == 1:
        assert s.score_split(node, split_feature="age", split_function=_split_at_most, split_value=lonely,
                             split_symbol="<=") is None
    # A side of fewer than two rows gives no score.
    assert s.score_split(node, split_feature="city", split_function=_split_equal, split_value="nowhere",
                         split_symbol="==") is None


def test_swapping_the_groups_changes_no_score(data):
    x, t = data
    swapped = BiasParams("gender", "female", "male", 1, 0)
    a = correlation(data, max_depth=2, threshold=2.0)
    b = KirvCorrelationDecisionTree(x, t.to_frame("t"), "income", swapped, categorical=CATEGORICAL, max_depth=2, threshold=2.0)
    for tree in (a, b):
        tree.build_decision_tree()
    assert [n.score for n in a.nodes] == pytest.approx([n.score for n in b.nodes], nan_ok=True)


def node_keys(tree):
    return [(n.segment_name, n.number_of_samples, "nan" if isinstance(n.score, float) and math.isnan(n.score) else n.score)
            for n in tree.nodes]


@pytest.mark.parametrize("make, feature, extra", [
    (proxy, "income", {}), (proxy, "city", {}),
    (proxy, "grade", {"categorical": ["city", "grade", "gender"], "params": BiasParams("flag", 1, 0, 1, 0)}),
    (correlation, "income", {}), (correlation, "city", {}), (correlation, "income", {"target_continuous": True}),
    (skew, "income", {}),
])
def test_sweep_and_per_candidate_searches_agree(data, make, feature, extra):
    tree = make(data, feature, threshold=2.0, max_depth=3, **extra)

    class PerCandidate(type(tree)):
        def score_split(self, *args, **kwargs):
            return super().score_split(*args, **kwargs)

    x, t = data
    other = PerCandidate(x, tree._y_frame, tree.score_feature, tree.bias_params, threshold=2.0, max_depth=3,
                         categorical=tree.categorical, continuous=tree.continuous,
                         **({"target_continuous": extra["target_continuous"]} if "target_continuous" in extra else {}))
    assert getattr(tree, "measure", None) is getattr(other, "measure", None)
    tree.build_decision_tree()
    other.build_decision_tree()
    assert len(tree.nodes) > 7
    assert node_keys(tree) == node_keys(other)


def test_grown_tree_reports_segments(data):
    p = proxy(data, threshold=0.3, max_depth=3, min_samples=20)
    p.build_decision_tree()
    found = p.get_segments()
    assert found and all(s.score > 0.3 and s.number_of_samples >= 20 for s in found.values())
    assert all(isinstance(s.business_rule_or_mask, np.ndarray) for s in found.values())
    assert p.as_dot().startswith('digraph {\n labelloc="t"\n label="Proxy RCA Decision Tree gender/income"')
