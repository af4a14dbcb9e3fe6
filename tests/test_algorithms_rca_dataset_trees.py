"""The metric and drift segment trees over datasets: construction and its checks, the conditions they
write, the side and split scores read through condition strings, and the same best split as an
exhaustive evaluation."""
import inspect
import logging

import numpy as np
import pandas as pd
import pytest

import kirv.drift_measures as dm
import kirv.metrics as metrics
from kirv.algorithms import KirvDriftDecisionTreeDataset as DriftTree, KirvMetricDecisionTreeDataset as MetricTree
from kirv.algorithms.abstract_dataset_decision_tree import DatasetSegment, TreeNode
from kirv.biasparams import BiasParams
from kirv.datasets.pandas import BiasPandasDataset, SimplePandasDataset
from kirv.model import Model
from rca_support import best_splits

PARAMS = BiasParams("s", ["m"], ["f"], 1, 0)


def frames(n, seed):
    rng = np.random.default_rng(seed)
    x = pd.DataFrame({"a": np.round(rng.normal(size=n), 2), "b": rng.choice(["p", "it's", "q\"r"], n)})
    s = pd.Series(rng.choice(["m", "f"], n), name="s")
    y = pd.Series((x["a"] + rng.normal(0, 0.8, n) > 0).astype(int), name="y")
    return x, y, s


def bias_dataset(n=300, valid=150, seed=1):
    x, y, s = frames(n, seed)
    xv, yv, sv = frames(valid, seed + 1) if valid else (x.iloc[:0], y.iloc[:0], s.iloc[:0])
    return BiasPandasDataset(x_train=x, y_train=y, protected_train=s, x_valid=xv, y_valid=yv, protected_valid=sv,
                             col={"features_col": ["a", "b"], "cat_col": ["b"], "cont_col": ["a"]}, target_name="y",
                             protected_name="s")


class Threshold:
    """A fitted classifier: positive above a cut, and wrong on one category."""

    def __init__(self):
        self.calls = 0

    def predict(self, x):
        self.calls += 1
        pred = (x["a"] > 0.2).astype(int).to_numpy()
        wrong = (x["b"] == "it's").to_numpy()
        pred[wrong] = 1 - pred[wrong]
        return pred


def model():
    return Model(model_fitted=Threshold())


# ---------------------------------------------------------------------------------------------
# Metric tree
# ---------------------------------------------------------------------------------------------

def test_metric_tree_defaults_checks_and_cache():
    d = bias_dataset()
    m = model()
    tree = MetricTree(d, m)
    assert list(inspect.signature(MetricTree).parameters) == [
        "x", "model", "metric", "maximize", "threshold", "min_samples", "max_depth", "use_metric_diff",
        "find_most_granular", "bias_params", "kwargs"]
    assert (tree.metric, tree.maximize, tree.threshold, tree.min_samples, tree.max_depth, tree.use_metric_diff,
            tree.privileged, tree.dataset_segment) == (metrics.accuracy, True, 0.5, 2, -1, False, None,
                                                       DatasetSegment.VALIDATION)
    assert tree.get_title() == "accuracy metric RCA Decision Tree" and m.model_fitted.calls == 1
    assert tree.pred_label.startswith("prediction_") and len(tree.pred_label) == len("prediction_") + 36
    pred = Threshold().predict(d.features_validation)
    expected = metrics.accuracy(pred=pred, label=d.target_validation.to_numpy())["accuracy"]
    assert tree.calculate_score(TreeNode(x_dataset=d, dataset_segment=DatasetSegment.VALIDATION)) == expected
    with pytest.raises(ValueError, match="^The dataset has no validation data.$"):
        MetricTree(bias_dataset(valid=0), m)
    with pytest.raises(TypeError, match="multiple values for keyword argument 'dataset_segment'"):
        MetricTree(d, m, dataset_segment=DatasetSegment.ALL)
    # A second tree over the dataset replaces the first one's table in the dataset's cache, but
    # each tree goes on scoring its own model's predictions.
    class Always:
        def predict(self, x):
            return np.ones(len(x), dtype=int)

    second = MetricTree(d, Model(model_fitted=Always()))
    assert d.get_predictions_cache().get_data().columns[-2] == second.pred_label
    root = TreeNode(x_dataset=d, dataset_segment=DatasetSegment.VALIDATION)
    ones = metrics.accuracy(pred=np.ones(len(pred), dtype=int), label=d.target_validation.to_numpy())["accuracy"]
    assert ones != expected
    assert (tree.calculate_score(root), second.calculate_score(root)) == (expected, ones)
    assert tree.score_condition("`b` == 'p'") == metrics.accuracy(
        pred=pred[(d.features_validation["b"] == "p").to_numpy()],
        label=d.target_validation[(d.features_validation["b"] == "p").to_numpy()].to_numpy())["accuracy"]


def test_metric_tree_refuses_a_model_that_is_not_fitted():
    # A model whose fit never ran (or failed) answers no predictions: the tree says so when it is
    # made instead of scoring every segment against predictions of None.
    from sklearn.linear_model import LogisticRegression

    d = bias_dataset()
    with pytest.raises(ValueError, match="the model gave no predictions, it is not fitted"):
        MetricTree(d, Model(model_architecture=LogisticRegression()))
    assert d.get_predictions_cache() is None


def test_metric_tree_conditions_quote_and_escape_values():
    d = bias_dataset()
    tree = MetricTree(d, model(), maximize=False, min_samples=2)
    node = TreeNode(x_dataset=d, dataset_segment=DatasetSegment.VALIDATION, number_of_samples=d.number_of_validation_samples)
    for value in ["it's", 'q"r']:
        (nl, nr), _, (left, right), score = tree.score_split(node, split_value=value, split_feature="b", split_symbol="==")
        rows = (d.features_validation["b"] == value).to_numpy()
        assert (nl, nr) == (rows.sum(), (~rows).sum())
        pred = Threshold().predict(d.features_validation)
        label = d.target_validation.to_numpy()
        assert left == metrics.accuracy(pred=pred[rows], label=label[rows])["accuracy"]
        assert right == metrics.accuracy(pred=pred[~rows], label=label[~rows])["accuracy"]
        assert score == min(left, right)


def test_metric_tree_split_search_equals_exhaustive_evaluation():
    d = bias_dataset(seed=5)
    tree = MetricTree(d, model(), metric=metrics.true_pos_rate, use_metric_diff=True, bias_params=PARAMS, min_samples=10)
    x = d.features_validation.reset_index(drop=True)
    pred, label, prot = Threshold().predict(x), d.target_validation.to_numpy(), d.protected_validation.to_numpy()

    def side(mask):
        return metrics.metric_diff(metric=metrics.true_pos_rate, pred=pred[mask], label=label[mask],
                                   protected=prot[mask], privileged=["m"], unprivileged=["f"],
                                   positive_outcome_label=1)["true_pos_rate"]

    best, winners = best_splits(x, ["a", "b"], ["b"], 10, True, side)
    found = tree.find_best_split(TreeNode(x_dataset=d, dataset_segment=DatasetSegment.VALIDATION))
    assert found[4] == pytest.approx(best, rel=1e-12) and (found[2], found[3]) in winners


def test_metric_tree_on_a_simple_dataset_gives_no_protected_values():
    x, y, _ = frames(100, 3)
    xv, yv, _ = frames(60, 4)
    d = SimplePandasDataset(x_train=x, y_train=y, x_valid=xv, y_valid=yv, feature_names=["a", "b"],
                            categorical_features=["b"], continuous_features=["a"], target_name="y")
    seen = []

    def spy(**kwargs):
        seen.append(kwargs["protected"])
        return {"spy": 0.5}

    spy.__name__ = "spy"
    tree = MetricTree(d, model(), metric=spy)
    tree.build_decision_tree()
    assert seen and all(p is None for p in seen)


# ---------------------------------------------------------------------------------------------
# Drift tree
# ---------------------------------------------------------------------------------------------

def test_drift_tree_defaults_and_checks():
    d1, d2 = bias_dataset(seed=1), bias_dataset(seed=9)
    tree = DriftTree(d1, d2, "a")
    assert list(inspect.signature(DriftTree).parameters) == [
        "base_dataset", "comparison_dataset", "score_feature", "measure", "maximize", "threshold",
        "stop_min_threshold", "stop_max_threshold", "min_samples", "max_depth", "find_most_granular", "kwargs"]
    assert (tree.drift_measure, tree.kwargs, tree.disjoint_mask, tree.dataset_segment, tree.number_of_samples) == (
        dm.psi, {}, True, DatasetSegment.ALL, d1.number_of_samples)
    assert tree.get_title() == "Feature [a] Drift RCA Decision Tree"
    assert [f for f in d1.feature_names if tree.is_split_feature(f)] == ["b"]
    empty = SimplePandasDataset(x_train=pd.DataFrame({"a": [], "b": []}), y_train=pd.Series([], name="y"),
                                feature_names=["a", "b"], categorical_features=["b"], continuous_features=["a"])
    with pytest.raises(ValueError, match="^The dataset has no data to use for drift calculation.$"):
        DriftTree(empty, d2, "a")
    with pytest.raises(TypeError, match="multiple values for keyword argument 'disjoint_mask'"):
        DriftTree(d1, d2, "a", disjoint_mask=False)


def test_drift_tree_scores_and_split_search():
    d1, d2 = bias_dataset(400, 100, seed=1), bias_dataset(500, 100, seed=9)
    edges = np.linspace(-4, 4, 9)
    tree = DriftTree(d1, d2, "a", min_samples=20, breakpoints=edges)
    base, comparison = d1.features.reset_index(drop=True), d2.features.reset_index(drop=True)
    root = TreeNode(x_dataset=d1)
    assert tree.calculate_score(root) == dm.psi(base["a"].to_numpy(), comparison["a"].to_numpy(), breakpoints=edges).value
    found = tree.find_best_split(root)
    # Every candidate of b, scored on both datasets' rows of each side.
    scores = {}
    for v in sorted(base["b"].unique()):
        sides = []
        for keep in (True, False):
            mb, mc = (base["b"] == v) == keep, (comparison["b"] == v) == keep
            sides.append(dm.psi(base["a"][mb].to_numpy(), comparison["a"][mc].to_numpy(), breakpoints=edges).value)
        scores[v] = max(sides)
    best = max(scores.values())
    assert found[4] == pytest.approx(best) and scores[found[3]] == pytest.approx(best)


def test_drift_tree_debug_lines_show_filters(caplog):
    d1, d2 = bias_dataset(seed=1), bias_dataset(seed=9)
    tree = DriftTree(d1, d2, "a", breakpoints=np.linspace(-4, 4, 9))
    with caplog.at_level(logging.DEBUG, logger="KirvDriftDecisionTree"):
        tree.score_split(TreeNode(x_dataset=d1), split_value="it's", split_feature="b", split_symbol="==")
    lines = [r.getMessage() for r in caplog.records]
    assert lines[1].startswith("Score where b == it's is ")
    assert lines[2] == "Filter = `b` == 'it\\'s'"
    assert lines[3].startswith("Score where not (b == it's) is ") and lines[4] == "Filter = not `b` == 'it\\'s'"


def test_package_exports_every_tree_under_its_public_name():
    import kirv.algorithms as algorithms
    from kirv.algorithms import drift_dataset_decision_tree, drift_decision_tree
    from kirv.algorithms import metric_dataset_decision_tree, metric_decision_tree

    assert algorithms.__all__ == [
        "KirvDriftDecisionTreeDataset", "KirvDriftDecisionTreePandas", "KirvMetricDecisionTreeDataset",
        "KirvMetricDecisionTreePandas", "KirvConceptDriftDecisionTree", "KirvCorrelationDecisionTree",
        "KirvProxyDecisionTree", "KirvSkewDecisionTree"]
    pairs = [(algorithms.KirvDriftDecisionTreePandas, drift_decision_tree.KirvDriftDecisionTree),
             (algorithms.KirvDriftDecisionTreeDataset, drift_dataset_decision_tree.KirvDriftDecisionTree),
             (algorithms.KirvMetricDecisionTreePandas, metric_decision_tree.KirvMetricDecisionTree),
             (algorithms.KirvMetricDecisionTreeDataset, metric_dataset_decision_tree.KirvMetricDecisionTree)]
    for exported, own in pairs:
        assert exported is own
    assert DriftTree is not algorithms.KirvDriftDecisionTreePandas and MetricTree.__name__ == "KirvMetricDecisionTree"
    scope = {}
    exec("from kirv.algorithms import *", scope)
    assert sorted(k for k in scope if not k.startswith("__")) == sorted(algorithms.__all__)


# ---------------------------------------------------------------------------------------------
# Rows without a value
# ---------------------------------------------------------------------------------------------

def gappy_dataset(n, seed, shift=0.0):
    """Missing values of `a` in one row of five, of `b` in one row of ten; the target follows `a`
    where it is given. `shift` moves the values of `c` in the rows without an `a`."""
    rng = np.random.default_rng(seed)
    x = pd.DataFrame({"a": np.round(rng.normal(size=n), 2), "b": rng.choice(["p", "q", "r"], n).astype(object),
                      "c": rng.normal(size=n)})
    gap = rng.random(n) < 0.2
    x.loc[gap, "a"] = np.nan
    x.loc[rng.random(n) < 0.1, "b"] = None
    x.loc[gap, "c"] += shift
    y = pd.Series((x["a"].fillna(0) > 0.2).astype(int), name="y")
    return SimplePandasDataset(x_train=x, y_train=y, x_valid=x, y_valid=y, feature_names=["a", "b", "c"],
                               categorical_features=["b"], continuous_features=["a", "c"], target_name="y")


class WrongWithoutA:
    def predict(self, x):
        pred = (x["a"] > 0.2).astype(int).to_numpy()
        gap = x["a"].isna().to_numpy()
        pred[gap] = (np.arange(len(x)) % 3 == 0)[gap]
        return pred


def covered(tree, dataset, segment):
    """Every split's children share out their parent's rows, and each node holds its rule's rows."""
    for node in tree.nodes:
        if node.x_mask:
            assert node.number_of_samples == dataset.filter_count(node.x_mask, dataset_segment=segment)
        if node.child_indices:
            left, right = (tree.nodes[i] for i in node.child_indices)
            assert left.number_of_samples + right.number_of_samples == node.number_of_samples, right.segment_name


def test_trees_keep_and_find_the_rows_without_a_value():
    d = gappy_dataset(1500, 3)
    gap = d.features_validation["a"].isna().to_numpy()
    tree = MetricTree(d, Model(model_fitted=WrongWithoutA()), maximize=False, threshold=0.8, min_samples=50)
    tree.build_decision_tree()
    covered(tree, d, DatasetSegment.VALIDATION)
    assert any("not `b` ==" in n.segment_name for n in tree.nodes)
    found = [d.get_eval(DatasetSegment.VALIDATION, n.x_mask).to_numpy() for n in tree.nodes[1:] if tree.exceeds_threshold(n)]
    assert any((m & gap).sum() == gap.sum() and (m & gap).mean() >= 2 * gap.mean() * m.mean() for m in found)

    base, later = gappy_dataset(1500, 4), gappy_dataset(1500, 5, shift=3.0)
    drift = DriftTree(base, later, "c", min_samples=50, threshold=1.0, breakpoints=np.linspace(-4, 7, 12))
    drift.build_decision_tree()
    covered(drift, base, DatasetSegment.ALL)
    gap = base.features["a"].isna().to_numpy()
    found = [base.get_eval(DatasetSegment.ALL, n.x_mask).to_numpy() for n in drift.nodes[1:] if drift.exceeds_threshold(n)]
    assert any((m & gap).sum() == gap.sum() and (m & gap).mean() >= 2 * gap.mean() * m.mean() for m in found)
