"""The metric segment tree over data frames: construction, predictions made once on the frame, side and
split scores, and its split search held against an exhaustive evaluation of the same candidates."""
import inspect
import logging
import math

import numpy as np
import pandas as pd
import pytest

import kirv.metrics as metrics
from kirv import custom_metric
from kirv.algorithms import KirvMetricDecisionTreePandas
from kirv.algorithms.abstract_decision_tree import TreeNode, _split_at_most, _split_equal
from kirv.algorithms.metric_decision_tree import KirvMetricDecisionTree as Tree
from kirv.model import Model
from rca_support import best_splits

RNG = np.random.default_rng(21)


def table(n=300, seed=3):
    rng = np.random.default_rng(seed)
    x = pd.DataFrame({"a": np.round(rng.normal(size=n), 2), "c": rng.choice(["p", "q", "it's"], n),
                      "k": rng.integers(0, 12, n).astype(float)})
    x.loc[rng.random(n) < 0.05, "k"] = np.nan
    label = (x["a"] + rng.normal(0, 0.8, n) > 0).astype(int)
    pred = (x["a"] > 0).astype(int).to_numpy()
    flip = ((x["c"] == "q") & (x["k"] > 6)).to_numpy()
    pred[flip] = 1 - pred[flip]
    prot = rng.choice(["m", "f"], n)
    return x, label.to_frame("t"), pred, prot


def root(tree):
    return TreeNode(x_mask=np.ones(tree.number_of_samples, dtype=bool))


class Recording:
    """A model that keeps what it was asked to predict."""

    def __init__(self):
        self.calls = []

    def predict(self, x):
        self.calls.append(x)
        return (x["a"] > 0).astype(int).to_numpy()


def test_declaration_and_defaults():
    x, y, pred, _ = table()
    tree = Tree(x, y, predictions=pred)
    assert KirvMetricDecisionTreePandas is Tree and Tree.__name__ == "KirvMetricDecisionTree"
    assert list(inspect.signature(Tree).parameters) == [
        "x", "y", "metric", "model", "predictions", "protected", "continuous", "categorical", "maximize", "threshold",
        "min_samples", "max_depth", "use_metric_diff", "find_most_granular", "kwargs"]
    assert (tree.metric, tree.maximize, tree.threshold, tree.min_samples, tree.max_depth, tree.use_metric_diff,
            tree.find_most_granular, tree.protected) == (metrics.accuracy, True, 0.5, 2, -1, False, False, None)
    assert tree.get_title() == "accuracy metric RCA Decision Tree"
    assert tree.logger.name == "KirvMetricDecisionTree"
    with pytest.raises(ValueError, match="^No model or model predictions provided in the config.$"):
        Tree(x, y)


def test_model_predicts_once_on_the_frame_unless_predictions_are_given():
    x, y, pred, _ = table()
    model = Model(model_fitted=Recording())
    tree = Tree(x, y, model=model, categorical=["c"], continuous=["a", "k"], min_samples=10, max_depth=2)
    tree.build_decision_tree()
    calls = model.model_fitted.calls
    assert len(calls) == 1 and isinstance(calls[0], pd.DataFrame) and list(calls[0].columns) == ["a", "c", "k"]
    given = Tree(x, y, model=model, predictions=list(pred))
    assert len(calls) == 1
    # Predictions given as a list select the same rows as the equal array.
    node = root(given)
    assert given.get_predictions(node).tolist() == pred.tolist()
    unfitted = Model(model_architecture=object())
    with pytest.raises(ValueError, match="the model gave no predictions"):
        Tree(x, y, model=unfitted)


@pytest.mark.parametrize("min_samples, left_rows, expected", [
    (2, 5, "better"),      # both sides count: the larger score
    (10, 12, "left"),      # only the left side has min_samples rows
    (10, 4, "right"),      # only the right side has them
    (200, 5, "better"),    # neither side: both count alike
])
def test_split_score_follows_min_samples(min_samples, left_rows, expected):
    n = 20
    x = pd.DataFrame({"v": np.arange(n, dtype=float)})
    y = pd.DataFrame({"t": [1] * n})
    pred = np.array([1] * 3 + [0] * (n - 3))  # left rows mostly wrong, right rows mostly right
    tree = Tree(x, y, predictions=pred, continuous=["v"], min_samples=min_samples)
    node = root(tree)
    cut = left_rows - 1.0
    left = metrics.accuracy(pred=pred[:left_rows], label=[1] * left_rows)["accuracy"]
    right = metrics.accuracy(pred=pred[left_rows:], label=[1] * (n - left_rows))["accuracy"]
    score = tree.score_split(node, split_feature="v", split_function=_split_at_most, split_value=cut, split_symbol="<=")
    assert score == {"better": max(left, right), "left": left, "right": right}[expected]


def test_a_side_of_one_row_has_no_score_whatever_min_samples():
    x = pd.DataFrame({"v": np.arange(6, dtype=float)})
    tree = Tree(x, pd.DataFrame({"t": [1, 0, 1, 0, 1, 0]}), predictions=[1] * 6, continuous=["v"], min_samples=1)
    for cut in (0.0, 4.0):
        assert tree.score_split(root(tree), "v", _split_at_most, cut, "<=") is None


@pytest.mark.parametrize("case", ["accuracy", "tpr_gap", "user_metric"])
def test_split_search_equals_exhaustive_evaluation(case):
    x, y, pred, prot = table()
    labels = y["t"].to_numpy()
    settings = dict(categorical=["c"], continuous=["a", "k"], min_samples=10)
    if case == "accuracy":
        tree = Tree(x, y, predictions=pred, maximize=False, **settings)

        def side(mask):
            return metrics.accuracy(pred=pred[mask], label=labels[mask])["accuracy"]
    elif case == "tpr_gap":
        tree = Tree(x, y, metric=metrics.true_pos_rate, predictions=pred, protected=list(prot), use_metric_diff=True,
                    privileged=["m"], unprivileged=["f"], positive_outcome_label=1, **settings)

        def side(mask):
            return metrics.metric_diff(metric=metrics.true_pos_rate, pred=pred[mask], label=labels[mask],
                                       protected=prot[mask], privileged=["m"], unprivileged=["f"],
                                       positive_outcome_label=1)["true_pos_rate"]
    else:
        @custom_metric
        def error_count(pred, label, **kwargs):
            return float(np.sum(np.asarray(pred) != np.asarray(label)))

        tree = Tree(x, y, metric=error_count, predictions=pred, **settings)

        def side(mask):
            return float(np.sum(pred[mask] != labels[mask]))
    best, winners = best_splits(x, ["a", "c", "k"], ["c"], 10, tree.maximize, side)
    column, value, score = tree.find_best_split(root(tree))
    assert score == pytest.approx(best, rel=1e-12)
    assert (column, value) in winners


def grown(tree):
    """Each node of a grown tree: its segment, rows and score (NaN and none alike)."""
    return [(n.segment_name, n.number_of_samples, None if n.score is None or math.isnan(n.score) else
             round(n.score, 12)) for n in tree.nodes]


class PerCandidate(Tree):
    """The same tree scored through its interpreter hooks, one candidate at a time."""

    def _score_masked_segment(self, anode, masked_segment=None):
        return super()._score_masked_segment(anode, masked_segment)


@pytest.mark.parametrize("metric, diff", [(metrics.accuracy, False), (metrics.true_neg_rate, False),
                                          (metrics.demographic_parity, True), (metrics.equal_odds_tnr, True)])
def test_grown_trees_agree_with_their_hooks(metric, diff):
    x, y, pred, prot = table(400, seed=8)
    kw = dict(metric=metric, predictions=pred, protected=prot, use_metric_diff=diff, categorical=["c"],
              continuous=["a", "k"], min_samples=15, max_depth=4, maximize=diff, threshold=0.9 if diff else 0.1,
              privileged=["m"], unprivileged=["f"], positive_outcome_label=1, negative_outcome_label=0)
    native, hooks = Tree(x, y, **kw), PerCandidate(x, y, **kw)
    native.build_decision_tree()
    hooks.build_decision_tree()
    assert grown(native) == grown(hooks)
    assert len(native.nodes) > 3


def test_metric_receives_only_the_configured_group_values():
    seen = []

    @custom_metric
    def spy(**kwargs):
        seen.append(set(kwargs))
        return 0.5

    x, y, pred, prot = table(50)
    tree = Tree(x, y, metric=spy, predictions=pred, privileged=["m"])
    tree.calculate_score(root(tree))
    assert seen[-1] == {"data", "pred", "label", "privileged"}
    Tree(x, y, metric=spy, predictions=pred, protected=prot).calculate_score(root(tree))
    assert "protected" in seen[-1]


def test_nan_side_scores_never_win_and_depth_is_limited():
    x, y, pred, _ = table(200)
    # A metric that cannot be computed on some sides (no positive label there).
    tree = Tree(x, y, metric=metrics.true_pos_rate, predictions=pred, positive_outcome_label=1, categorical=["c"],
                continuous=["a", "k"], min_samples=5, max_depth=2, maximize=False, threshold=-1)
    tree.build_decision_tree()
    assert max(n.depth for n in tree.nodes) == 2
    # Every split chosen has a side with a score: a side without one never wins.
    for node in tree.nodes:
        if node.child_indices:
            scores = [tree.nodes[i].score for i in node.child_indices]
            assert any(s is not None and not math.isnan(s) for s in scores)
    column, value, score = tree.find_best_split(root(tree))
    assert not math.isnan(score)


def test_selections_are_remembered_for_32_nodes():
    x, y, pred, _ = table(40)
    calls = []

    class Counting(Tree):
        def get_y_masked(self, anode):
            calls.append(anode)
            return super().get_y_masked(anode)

    tree = Counting(x, y, predictions=pred)
    nodes = [root(tree) for _ in range(33)]
    for node in nodes:
        tree.get_target(node)
    tree.get_target(nodes[-1])
    assert len(calls) == 33
    tree.get_target(nodes[0])  # evicted by the 33rd
    assert len(calls) == 34


def test_debug_lines_name_both_sides(caplog):
    x, y, pred, _ = table(60)
    tree = Tree(x, y, predictions=pred, continuous=["a", "k"], categorical=["c"])
    with caplog.at_level(logging.DEBUG, logger="KirvMetricDecisionTree"):
        tree.score_split(root(tree), "c", _split_equal, "q", "==")
    lines = [r.getMessage() for r in caplog.records]
    assert lines[0].startswith("c == q = ") and " members not c == q = " in lines[0]
    assert lines[1].startswith("Score where c == q is ") and lines[2].startswith("Score where not (c == q is ")


def test_a_side_without_a_score_gives_way_to_the_other():
    # The rows of category z hold no positive label: their true positive rate is undefined.
    x = pd.DataFrame({"c": ["z"] * 6 + ["w"] * 10})
    y = pd.DataFrame({"t": [0] * 6 + [1, 1, 1, 1, 1, 0, 0, 0, 0, 0]})
    pred = np.array([0] * 6 + [1, 1, 0, 0, 0, 0, 0, 0, 0, 0])
    for maximize in (True, False):
        tree = Tree(x, y, metric=metrics.true_pos_rate, predictions=pred, positive_outcome_label=1, categorical=["c"],
                    maximize=maximize)
        assert tree.score_split(root(tree), "c", _split_equal, "z", "==") == pytest.approx(0.4)
        assert tree.find_best_split(root(tree))[2] == pytest.approx(0.4)


def fairness_table(n, seed, kind, grid=False):
    """Rows with duplicates (exact neighbour ties): numbers only, or with a text category and missing values.
    On a grid, distinct rows also lie at equal distances, which only the same digits order alike."""
    rng = np.random.default_rng(seed)
    x = pd.DataFrame({"a": rng.normal(size=n), "b": rng.normal(size=n)})
    if grid:
        x = pd.DataFrame({"a": np.round(x["a"], 1), "b": rng.integers(0, 4, n).astype(float)})
    if kind == "one column":
        x = x[["a"]]
    if kind == "texts and gaps":
        x["c"] = rng.choice(["p", "q", "r"], n)
        x.loc[rng.random(n) < 0.1, "a"] = np.nan
    x = pd.concat([x, x.iloc[: n // 4]], ignore_index=True)  # whole rows repeated
    pred = ((x["a"].fillna(0) + rng.normal(0, 0.5, len(x))) > 0).astype(int).to_numpy()
    prot = rng.choice(["m", "f"], len(x))
    label = pd.DataFrame({"t": rng.integers(0, 2, len(x))})
    return x, label, pred, prot


def recipe_fairness(x, pred):
    """Individual fairness of one group's rows by scikit-learn and SciPy: text categories as indicator
    columns, a missing number as the mean of the rows with a flag column, standardised; neighbours by
    exact squared distance, lower row first at equal distance."""
    from scipy.spatial.distance import cdist
    from sklearn.preprocessing import StandardScaler
    if len(x) < 10:
        return math.nan
    parts = []
    for name, column in x.items():
        if column.dtype == object:
            parts.append(pd.get_dummies(column).to_numpy(float))
        else:
            parts.append(column.fillna(column.mean()).to_numpy(float)[:, None])
            if column.isna().any():
                parts.append(column.isna().to_numpy(float)[:, None])
    scaled = StandardScaler().fit_transform(np.hstack(parts))
    distances = cdist(scaled, scaled, "sqeuclidean")
    rows = np.arange(len(x))
    nearest = np.array([np.lexsort((rows, d))[:5] for d in distances])
    pred = pred.astype(float)
    return round(1 - np.mean(np.abs(pred - pred[nearest].mean(axis=1))), 2)


FAIRNESS_KINDS = ["numbers", "one column", "texts and gaps"]


@pytest.mark.parametrize("kind", FAIRNESS_KINDS)
def test_individual_fairness_segments_match_scikit_learn(kind):
    x, y, pred, prot = fairness_table(240, 4, kind)
    tree = Tree(x, y, metric=metrics.individual_fairness, predictions=pred, protected=prot, use_metric_diff=True,
                categorical=["c"] if "c" in x else [], continuous=[c for c in x if c != "c"], min_samples=30,
                maximize=True, threshold=0.9, privileged=["m"], unprivileged=["f"])
    tree.build_decision_tree()
    assert len(tree.nodes) > 3
    for node in tree.nodes:
        rows = np.asarray(node.x_int_mask)
        part, p, g = x.iloc[rows].reset_index(drop=True), pred[rows], prot[rows]
        expected = recipe_fairness(part[g == "m"], p[g == "m"]) - recipe_fairness(part[g == "f"], p[g == "f"])
        assert (math.isnan(expected) and math.isnan(node.score)) or node.score == pytest.approx(expected, abs=1e-12)


@pytest.mark.parametrize("kind", FAIRNESS_KINDS)
@pytest.mark.parametrize("maximize", [True, False])
def test_individual_fairness_tree_agrees_with_its_hooks(kind, maximize):
    # The search over plain numbers scores every candidate natively; the hooks call the metric.
    x, y, pred, prot = fairness_table(300, 9, kind, grid=True)
    kw = dict(metric=metrics.individual_fairness, predictions=pred, protected=prot, use_metric_diff=True,
              categorical=["c"] if "c" in x else [], continuous=[c for c in x if c != "c"], min_samples=25,
              maximize=maximize, threshold=0.9 if maximize else -0.9, privileged=["m"], unprivileged=["f"])
    native, hooks = Tree(x, y, **kw), PerCandidate(x, y, **kw)
    native.build_decision_tree()
    hooks.build_decision_tree()
    assert grown(native) == grown(hooks)
    assert len(native.nodes) > 3


@pytest.mark.parametrize("classes", [
    lambda p: np.where(p == 1, "yes", "no").astype(object),
    lambda p: np.where(p == 1, "no", "yes"),                                         # the other class coded 1
    lambda p: pd.Series(np.where(p == 1, "yes", "no"), dtype="category").to_numpy(),
])
def test_individual_fairness_tree_of_two_predicted_classes_is_the_tree_of_the_classes_coded_0_1(classes):
    x, y, pred, prot = fairness_table(300, 9, "numbers", grid=True)
    kw = dict(metric=metrics.individual_fairness, protected=prot, use_metric_diff=True, categorical=[],
              continuous=list(x), min_samples=25, maximize=True, threshold=0.9, privileged=["m"], unprivileged=["f"])
    coded = Tree(x, y, predictions=pred, **kw)
    named = Tree(x, y, predictions=classes(pred), **kw)
    hooks = PerCandidate(x, y, predictions=classes(pred), **kw)
    for tree in (coded, named, hooks):
        tree.build_decision_tree()
    assert grown(named) == grown(coded) == grown(hooks)
    assert len(coded.nodes) > 3
    # A third class is no pair coded 0/1: scored through the metric, the search still agrees with its hooks.
    three = np.where(pred == 1, "yes", np.where(np.arange(len(pred)) % 7 == 0, "maybe", "no"))
    native, hooks = Tree(x, y, predictions=three, **kw), PerCandidate(x, y, predictions=three, **kw)
    native.build_decision_tree()
    hooks.build_decision_tree()
    assert grown(native) == grown(hooks)
