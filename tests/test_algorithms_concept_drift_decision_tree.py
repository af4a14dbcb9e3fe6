"""The concept-drift segment tree, its value counting and conditional distributions."""
import inspect
import math
import warnings
from collections import Counter

import numpy as np
import pandas as pd
import pytest
from scipy.stats import entropy, wasserstein_distance

from kirv.algorithms.abstract_decision_tree import TreeNode, _split_at_most, _split_equal
from kirv.algorithms.concept_drift_decision_tree import KirvConceptDriftDecisionTree as Tree
from kirv import drift_measures
from kirv.drift_measures import DriftMeasure, kl_divergence


def example():
    base = pd.DataFrame({"f": ["a", "a", "b", "b", "b"], "t": [0, 1, 0, 0, 1], "z": [1.0, 2.0, 3.0, 4.0, 5.0]})
    comparison = pd.DataFrame({"f": ["a", "a", "a", "a", "b", "b", "b"], "t": [0, 1, 1, 1, 0, 1, 1],
                               "z": [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0]})
    return base, comparison


def whole(tree):
    return TreeNode(x_mask=np.ones(tree.number_of_samples, dtype=bool), y_mask=np.ones(len(tree.y), dtype=bool))


def test_declaration_and_defaults():
    base, comparison = example()
    tree = Tree(base, comparison, "f", "t")
    assert (tree.measure, tree.maximize, tree.threshold, tree.min_samples, tree.max_depth, tree.find_most_granular,
            tree.number_of_bins, tree.disjoint_mask) == (kl_divergence, True, 0.5, 2, -1, False, 10, True)
    assert list(inspect.signature(Tree).parameters) == [
        "x", "y", "score_feature", "target_feature", "measure", "continuous", "categorical", "maximize", "threshold",
        "min_samples", "max_depth", "find_most_granular", "number_of_bins", "kwargs"]
    assert Tree.calculate_score.__doc__ == "Returns a score for this node."
    assert tree.get_title() == "Concept Drift for feature f RCA Decision Tree"
    assert [c for c in base.columns if tree.is_split_feature(c)] == ["z"]
    assert tree._feature_values_all.tolist() == base.f.tolist() + comparison.f.tolist()
    assert tree.logger.name == "KirvConceptDriftDecisionTree"
    with pytest.raises(TypeError):
        Tree(base, comparison, "f")
    with pytest.raises(ValueError):
        Tree(base, comparison, "nope", "t")
    for bins, error in [(0, ValueError), (-1, ValueError), (2.5, TypeError)]:
        with pytest.raises(error, match="number_of_bins"):
            Tree(base, comparison, "f", "t", number_of_bins=bins)


def test_worked_example_score():
    base, comparison = example()
    tree = Tree(base, comparison, "f", "t", categorical=["f", "t"], continuous=["z"])
    node = whole(tree)
    expected = max(entropy([0.5, 0.5], [0.25, 0.75]), entropy([2 / 3, 1 / 3], [1 / 3, 2 / 3]))
    assert tree.calculate_score(node) == pytest.approx(expected, abs=1e-12)
    assert tree._score_masked_segment(node) == pytest.approx(0.2310, abs=1e-4)


class ByHooks(Tree):
    """The same tree scored through its interpreter hooks (counting, conditionals, measure)."""

    def get_counter_values(self, values, all_values, is_categorical=True):
        return super().get_counter_values(values, all_values, is_categorical)


@pytest.mark.parametrize("cls", [Tree, ByHooks])
def test_scores_pair_classes_not_positions(cls):
    """A class without base rows is left out; the classes after it keep their partners."""
    base = pd.DataFrame({"f": ["b", "b", "c", "c"], "t": [0, 1, 0, 0]})
    comparison = pd.DataFrame({"f": ["a", "b", "b", "c", "c"], "t": [1, 0, 0, 0, 1]})
    tree = cls(base, comparison, "f", "t", categorical=["f", "t"])
    expected = max(entropy([0.5, 0.5], [1.0, 0.0]), entropy([1.0, 0.0], [0.5, 0.5]))
    assert tree.calculate_score(whole(tree)) == pytest.approx(expected)


@pytest.mark.parametrize("cls", [Tree, ByHooks])
def test_continuous_score_feature_bins_are_shared(cls):
    rng = np.random.default_rng(2)
    n = 300
    base = pd.DataFrame({"v": rng.normal(size=n), "t": rng.choice(["no", "yes"], n)})
    comparison = pd.DataFrame({"v": rng.normal(0.5, 1, n), "t": rng.choice(["no", "yes"], n)})
    base.loc[::10, "v"] = np.nan
    comparison.loc[::7, "t"] = None
    tree = cls(base, comparison, "v", "t", categorical=["t"], continuous=["v"], number_of_bins=4)
    edges = np.quantile(pd.concat([base.v, comparison.v]).dropna(), [0, 0.25, 0.5, 0.75])
    best = 0.0
    for b in range(1, 5):
        sides = []
        for frame in (base, comparison):
            rows = frame.dropna()
            rows = rows[np.digitize(rows.v, edges) == b]
            sides.append([(rows.t == c).mean() for c in ("no", "yes")])
        best = max(best, entropy(*sides))
    assert tree.calculate_score(whole(tree)) == pytest.approx(best, abs=1e-12)


@pytest.mark.parametrize("cls", [Tree, ByHooks])
def test_target_declared_continuous_is_counted_in_shared_bins(cls):
    """The bins that the values of both frames occupy are the target's classes, in order (an empty bin
    is no class: the earth mover's distance sets the classes side by side)."""
    rng = np.random.default_rng(6)

    def frame(n, shift):
        t = np.round(rng.normal(shift, 2, n))
        t[rng.random(n) < 0.05] = np.nan
        return pd.DataFrame({"f": rng.choice(["a", "b"], n), "t": t})

    base, comparison = frame(300, 0.0), frame(250, 0.3)
    tree = cls(base, comparison, "f", "t", categorical=["f"], continuous=["t"], number_of_bins=20,
               measure=drift_measures.earth_mover_distance)
    both = pd.concat([base.t, comparison.t]).dropna()
    edges = np.quantile(both, np.arange(20) / 20)
    occupied = np.unique(np.digitize(both, edges))
    best = 0.0
    for c in ("a", "b"):
        shares = []
        for side in (base, comparison):
            rows = side[(side.f == c) & side.t.notna()]
            shares.append(pd.Series(np.digitize(rows.t, edges)).value_counts(normalize=True).reindex(occupied).fillna(0))
        best = max(best, wasserstein_distance(np.arange(len(occupied)), np.arange(len(occupied)), *shares))
    assert len(occupied) < 20  # rounded values leave some bins empty
    assert tree.calculate_score(whole(tree)) == pytest.approx(best, abs=1e-12)


@pytest.mark.parametrize("cls", [Tree, ByHooks])
def test_empty_sides_and_identical_rows(cls):
    base, comparison = example()
    tree = cls(base, comparison, "f", "t", categorical=["f", "t"], continuous=["z"])
    only_base = TreeNode(x_mask=[True] * 5, y_mask=[False] * 7)
    assert tree.calculate_score(only_base) is None
    same = cls(base, base, "f", "t", categorical=["f", "t"], continuous=["z"])
    node = whole(same)
    node.score = same.calculate_score(node)
    assert node.score == 0.0 and same.stop_split(node)


@pytest.mark.parametrize("cls", [Tree, ByHooks])
@pytest.mark.parametrize("base_t, comparison_t, expected", [
    # Target 0 is in the comparison's class "b", not in its class "a": the concept of "a" changed.
    ([0, 1, 0], [1, 1, 0], math.inf),
    # No comparison row holds target 0: every class the base has it in is infinite through that alone,
    # which measures no concept; the divergence is untestable.
    ([0, 1, 0], [1, 1, 1], math.nan),
    ([0, 1, 1], [1, 1, 1], math.nan),
    # Untestable in "a" beside a change of concept in "b" (target 2 is in the comparison's "a").
    ([0, 2, 2], [2, 1, 1], math.inf),
    # Untestable beside a finite value: the largest value is unknown.
    ([2, 0, 2], [2, 1, 2], math.nan),
])
def test_infinite_divergences(cls, base_t, comparison_t, expected):
    base = pd.DataFrame({"f": ["a", "a", "b"], "t": base_t})
    comparison = pd.DataFrame({"f": ["a", "a", "b"], "t": comparison_t})
    tree = cls(base, comparison, "f", "t", categorical=["f", "t"])
    got = tree.calculate_score(whole(tree))
    assert got == expected or (math.isnan(got) and math.isnan(expected))


@pytest.mark.parametrize("cls", [Tree, ByHooks])
def test_equal_distributions_counted_differently_do_not_drift(cls):
    # 1/3 of 3 rows and 2/6 of 10 differ in the last digit: a Jensen-Shannon distance of 0, not NaN.
    base = pd.DataFrame({"f": list("aaa"), "t": [0, 1, 1]})
    comparison = pd.DataFrame({"f": list("aaaaaabbbb"), "t": [0, 0, 1, 1, 1, 1, 0, 0, 0, 0]})
    tree = cls(base, comparison, "f", "t", categorical=["f", "t"], measure=drift_measures.jensen_shannon_distance)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert tree.calculate_score(whole(tree)) == 0.0


@pytest.mark.parametrize("maximize, sides, expected", [
    (True, ((10, 0.1), (3, 0.9)), 0.1),
    (True, ((3, 0.1), (4, 0.9)), 0.9),
    (False, ((3, 0.1), (4, 0.9)), 0.1),
    (True, ((6, 0.1), (7, 0.9)), 0.9),
    (False, ((6, 0.1), (7, 0.9)), 0.1),
])
def test_split_score_combination(maximize, sides, expected):
    (nl, sl), (nr, sr) = sides

    class Fixed(Tree):
        def _score_masked_segment(self, anode, masked_segments=None):
            if masked_segments is None:
                return 0.5
            return sl if np.count_nonzero(masked_segments[0]) == nl else sr

    n = nl + nr
    base = pd.DataFrame({"f": ["a"] * n, "t": [0] * n, "z": [0.0] * nl + [1.0] * nr})
    comparison = pd.DataFrame({"f": ["a"], "t": [0], "z": [5.0]})  # one comparison row: only base rows count
    tree = Fixed(base, comparison, "f", "t", categorical=["f", "t"], continuous=["z"], min_samples=5, maximize=maximize)
    assert tree.score_split(whole(tree), split_feature="z", split_function=_split_at_most, split_value=0.0,
                            split_symbol="<=") == expected


def test_counting_and_conditionals():
    tree = Tree(*example(), "f", "t")
    counter, values = tree.get_counter_values(["a", "a", "b"], ["a", "b", "c", "a"])
    assert counter == Counter({"a": 2, "b": 1, "c": 0}) and values == ["a", "a", "b"]
    tree.number_of_bins = 4
    counter, bins = tree.get_counter_values([1.0, 2.75, 8.0, 0.0], [float(v) for v in range(1, 9)], False)
    assert bins == [1, 2, 4, 0] and counter[3] == 0
    tree.number_of_bins = 1
    assert tree.get_counter_values([5.0, np.nan], [1.0, 9.0], False)[1] == [1, None]
    m = Tree.calculate_conditionals(Counter({0: 2, 1: 2}), Counter({"a": 1, "b": 3}), [0, 0, 1, 1], ["a", "b", "b", "b"])
    assert np.allclose(m, [[1.0, 1 / 3], [0.0, 2 / 3]])
    gap = Tree.calculate_conditionals(Counter({0: 1}), Counter({"a": 1, "z": 0}), [0, None], ["a", "a"])
    assert gap[0][0] == 1.0 and math.isnan(gap[0][1])


@pytest.mark.parametrize("measure", ["kl_divergence", "jensen_shannon_distance", "earth_mover_distance"])
@pytest.mark.parametrize("score_feature", ["f", "z"])
def test_sweep_and_per_candidate_searches_agree(score_feature, measure):
    """Every built-in measure: the sweep grows the tree the interpreter hooks grow, with the same scores
    to the last digit (the conditional tables and SciPy's measures), missing values included."""
    rng = np.random.default_rng(9)
    n = 800

    def make(shift):
        frame = pd.DataFrame({"f": rng.choice(["a", "b", "c", "d"], n), "z": np.round(rng.normal(shift, 1, n), 2),
                              "w": rng.integers(0, 50, n).astype(float), "g": rng.choice(["u", "v"], n)})
        frame["t"] = ((frame.z + (frame.f == "b") * shift + rng.normal(0, 1, n)) > 0.5).astype(int)
        frame.loc[rng.random(n) < 0.05, "z"] = np.nan
        frame.loc[rng.random(n) < 0.05, "f"] = None
        frame.loc[rng.random(n) < 0.15, "t"] = 2  # a third target class
        return frame

    base, comparison = make(0.0), make(0.8)

    class PerCandidate(Tree):
        def score_split(self, *args, **kwargs):
            return super().score_split(*args, **kwargs)

    kw = dict(categorical=["f", "g", "t"], continuous=["z", "w"], threshold=50.0, max_depth=3,
              measure=getattr(drift_measures, measure))
    swept, one_by_one = Tree(base, comparison, score_feature, "t", **kw), PerCandidate(base, comparison, score_feature, "t", **kw)
    hooks = ByHooks(base, comparison, score_feature, "t", **kw)
    for tree in (swept, one_by_one, hooks):
        tree.build_decision_tree()
    keys = [[(n.segment_name, n.number_of_samples) for n in t.nodes] for t in (swept, one_by_one, hooks)]
    assert len(keys[0]) >= 5 and keys[0] == keys[1] == keys[2]
    assert [n.score for n in swept.nodes] == [n.score for n in hooks.nodes]


def test_missing_values_do_not_stop_the_tree():
    base = pd.DataFrame({"f": ["a", None, "b", "a", "b", "a"], "t": [0, 1, np.nan, 1, 0, 0], "z": [1.0, 2, 3, 4, 5, 6]})
    comparison = pd.DataFrame({"f": ["a", "b", "b", np.nan, "a", "b", "a"], "t": [1, 1, 0, 0, 0, 1, np.nan],
                               "z": [1.0, 2, 3, 4, 5, 6, 7]})
    tree = Tree(base, comparison, "f", "t", categorical=["f", "t"], continuous=["z"], min_samples=1, threshold=50.0)
    tree.build_decision_tree()
    assert len(tree.nodes) >= 3 and tree.nodes[0].score is not None


def test_a_measure_of_ones_own():
    calls = []

    def difference(expected, new):
        calls.append((list(expected), list(new)))
        return DriftMeasure("difference", float(abs(expected[0] - new[0])))

    tree = Tree(*example(), "f", "t", measure=difference, categorical=["f", "t"], continuous=["z"])
    assert tree.calculate_score(whole(tree)) == pytest.approx(1 / 3)
    assert calls[0] == ([0.5, 0.5], [0.25, 0.75])
