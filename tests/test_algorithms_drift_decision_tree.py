"""The drift segment tree over data frames: construction, what its measure is given, side and split
scores, and its split search held against an exhaustive evaluation of the same candidates."""
import inspect
import logging
import math
import operator
import os
import pickle
import signal
import threading

import numpy as np
import pandas as pd
import pytest

import kirv.drift_measures as dm
from kirv.algorithms import KirvDriftDecisionTreePandas
from kirv.algorithms.abstract_decision_tree import TreeNode, _split_at_most, _split_equal
from kirv.algorithms.drift_decision_tree import KirvDriftDecisionTree as Tree
from rca_support import candidates, combine
from scipy.stats import ks_2samp


def frames(n=400, seed=4):
    rng = np.random.default_rng(seed)
    base = pd.DataFrame({"s": rng.normal(0, 1, n), "g": rng.choice(["a", "b", "c"], n), "k": rng.integers(0, 10, n).astype(float),
                         "q": rng.choice(["u", "v"], n)})
    m = n + 50
    comparison = pd.DataFrame({"s": rng.normal(0, 1, m), "g": rng.choice(["a", "b", "c"], m, p=[0.2, 0.3, 0.5]),
                               "k": rng.integers(0, 10, m).astype(float), "q": rng.choice(["u", "v", "w"], m)})
    # The score feature moves only where g is c and k is large.
    moved = ((comparison["g"] == "c") & (comparison["k"] > 5)).to_numpy()
    comparison.loc[moved, "s"] += 1.5
    comparison.loc[comparison.index[::9], "q"] = None
    base.loc[base.index[::13], "k"] = np.nan
    return base, comparison


def whole(tree):
    return TreeNode(x_mask=np.ones(tree.number_of_samples, dtype=bool), y_mask=np.ones(len(tree.y), dtype=bool))


class Recorder:
    """A drift measure that keeps what it was given."""

    def __init__(self, value=0.3):
        self.__name__, self.value, self.calls = "recorder", value, []

    def __call__(self, a, b, **kwargs):
        self.calls.append((np.asarray(a), np.asarray(b), kwargs))
        return dm.DriftMeasure("recorder", self.value)


def test_declaration_and_defaults():
    base, comparison = frames()
    tree = Tree(base, comparison, "s")
    assert KirvDriftDecisionTreePandas is Tree and Tree.__name__ == "KirvDriftDecisionTree"
    assert list(inspect.signature(Tree).parameters) == [
        "x", "y", "score_feature", "measure", "continuous", "categorical", "maximize", "threshold", "min_samples",
        "max_depth", "find_most_granular", "kwargs"]
    assert (tree.measure, tree.maximize, tree.threshold, tree.min_samples, tree.max_depth, tree.disjoint_mask,
            tree.kwargs) == (dm.psi, True, 0.5, 2, -1, True, {})
    assert [c for c in base.columns if tree.is_split_feature(c)] == ["g", "k", "q"]
    assert Tree(base.rename(columns={"s": "Income"}), comparison.rename(columns={"s": "Income"}),
                "Income").get_title() == "Feature [Income] Drift RCA Decision Tree"


def test_measure_gets_base_then_comparison_and_every_option():
    base, comparison = frames(60)
    measure = Recorder()
    tree = Tree(base, comparison, "s", measure=measure, categorical=["g", "q"], continuous=["s", "k"], bins=7)
    assert tree.calculate_score(whole(tree)) == 0.3
    a, b, kwargs = measure.calls[-1]
    assert a.tolist() == base["s"].tolist() and b.tolist() == comparison["s"].tolist() and kwargs == {"bins": 7}
    tree.score_split(whole(tree), "g", _split_equal, "a", "==")
    (la, lb, lk), (ra, rb, _) = measure.calls[-2:]
    assert la.tolist() == base["s"][base["g"] == "a"].tolist() and lb.tolist() == comparison["s"][comparison["g"] == "a"].tolist()
    assert len(la) + len(ra) == len(base) and lk == {"bins": 7}


@pytest.mark.parametrize("min_samples, cut, scores, expected", [
    (5, 6.0, (0.1, 0.7), 0.1),    # 7 and 3 base rows: the left side alone
    (5, 2.0, (0.1, 0.7), 0.7),    # 3 and 7 base rows: the right side alone
    (5, 2.0, (0.1, None), None),  # ... even when it has no score
    (12, 4.0, (0.1, 0.7), 0.7),   # 5 and 5: both count alike, the larger
    (2, 4.0, (None, 0.3), 0.3),
    (2, 4.0, (None, None), None),
    (2, 0.0, (0.5, 0.5), None),   # one base row on the left: no score, whatever the measure
])
def test_split_score_follows_min_samples(min_samples, cut, scores, expected):
    base = pd.DataFrame({"s": np.arange(10, dtype=float), "v": np.arange(10, dtype=float)})
    comparison = pd.DataFrame({"s": np.arange(4, dtype=float), "v": np.arange(4, dtype=float)})
    values = iter(scores)

    def measure(a, b, **kwargs):
        return dm.DriftMeasure("m", next(values))

    tree = Tree(base, comparison, "s", measure=measure, continuous=["s", "v"], min_samples=min_samples)
    assert tree.score_split(whole(tree), "v", _split_at_most, cut, "<=") == expected


@pytest.mark.filterwarnings("ignore:One or more sample arguments is too small")
@pytest.mark.parametrize("measure, score_feature, options", [
    (dm.psi, "s", {"breakpoints": np.linspace(-4, 6, 25), "is_categorical": False}),
    (dm.jensen_shannon, "s", {"breakpoints": np.linspace(-4, 6, 25)}),
    (dm.psi, "g", {"is_categorical": True}),
    (dm.jensen_shannon, "q", {"is_categorical": True}),
    # Missing values are left out of the shares; values outside the edges stay in the sample's size.
    (dm.psi, "k", {"breakpoints": np.linspace(2, 8, 7), "is_categorical": False}),
    (dm.kolmogorov_smirnov, "s", {}),
])
def test_split_search_equals_exhaustive_evaluation(measure, score_feature, options):
    base, comparison = frames()
    categorical = ["g", "q"]
    tree = Tree(base, comparison, score_feature, measure=measure, categorical=categorical, continuous=["s", "k"],
                min_samples=20, **options)
    columns = [c for c in base.columns if c != score_feature]
    b, c = base[score_feature].to_numpy(), comparison[score_feature].to_numpy()
    scored = []
    for column, value, left in candidates(base, columns, categorical, 20):
        other = comparison[column].to_numpy()
        other_left = np.array([v == value for v in other]) if column in categorical else other.astype(float) <= value
        nl, nr = int(left.sum()), int((~left).sum())
        sides = [measure(b[m], c[o], **options).value for m, o in ((left, other_left), (~left, ~other_left))]
        s = combine(*sides, nl, nr, 20, True)
        if s is not None and not math.isnan(s):
            scored.append((s, column, value))
    best = max(s for s, _, _ in scored)
    column, value, score = tree.find_best_split(whole(tree))
    assert score == pytest.approx(best, rel=1e-9)
    assert any(abs(s - score) <= 1e-9 * max(1, abs(s)) and (c, v) == (column, value) for s, c, v in scored)


def test_root_score_is_the_measure_of_both_frames():
    base, comparison = frames()
    edges = np.linspace(-4, 6, 25)
    tree = Tree(base, comparison, "s", breakpoints=edges, categorical=["g", "q"], continuous=["s", "k"])
    assert tree.calculate_score(whole(tree)) == dm.psi(base["s"].to_numpy(), comparison["s"].to_numpy(),
                                                       breakpoints=edges).value


@pytest.mark.parametrize("measure", [dm.psi, dm.jensen_shannon])
@pytest.mark.parametrize("score_feature, options", [
    ("s", {"breakpoints": np.linspace(-4, 6, 25), "is_categorical": False}),
    ("g", {"is_categorical": True}),
])
def test_node_and_side_scores_are_the_measure_digit_for_digit(measure, score_feature, options):
    # Infinite values in bins of their own, categories in the order the measure lists them: the
    # native scores are the measure's own values, not just close to them.
    rng = np.random.default_rng(8)

    def frame(n, shift):
        return pd.DataFrame({"s": rng.normal(shift, 1, n), "g": rng.choice(["c", "a", "b"], n, p=[0.2, 0.3, 0.5]),
                             "w": rng.integers(0, 10, n).astype(float)})

    base, comparison = frame(400, 0.0), frame(450, 0.5)
    base.loc[[3, 50], "s"], comparison.loc[[7], "s"] = [-np.inf, np.inf], np.inf
    tree = Tree(base, comparison, score_feature, measure=measure, categorical=["g"], continuous=["s", "w"], **options)
    b, c = base[score_feature].to_numpy(), comparison[score_feature].to_numpy()
    assert tree.calculate_score(whole(tree)) == measure(b, c, **options).value
    sides = [measure(b[op(base["w"], 4).to_numpy()], c[op(comparison["w"], 4).to_numpy()], **options).value
             for op in (operator.le, operator.gt)]
    assert tree.score_split(whole(tree), "w", _split_at_most, 4.0, "<=") == max(sides)


def test_a_side_without_comparison_rows_is_scored_and_never_wins():
    base, comparison = frames(200)
    comparison = comparison[comparison["g"] != "a"].reset_index(drop=True)
    tree = Tree(base, comparison, "s", categorical=["g", "q"], continuous=["s", "k"], breakpoints=np.linspace(-4, 6, 11))
    # The left side holds base rows only: its drift is undefined, the right side's counts.
    right = dm.psi(base["s"][base["g"] != "a"].to_numpy(), comparison["s"].to_numpy(), breakpoints=np.linspace(-4, 6, 11))
    assert tree.score_split(whole(tree), "g", _split_equal, "a", "==") == pytest.approx(right.value)


def test_grown_tree_finds_the_moved_segment():
    base, comparison = frames(4000, seed=6)
    tree = Tree(base, comparison, "s", categorical=["g", "q"], continuous=["s", "k"], min_samples=300, threshold=0.3,
                breakpoints=np.linspace(-4, 6, 11))
    tree.build_decision_tree()
    found = tree.get_segments()
    top = max(found.values(), key=lambda summary: summary.score)
    rows = base[top.business_rule_or_mask]
    # The segment that drifts most lies where the comparison moved: g is c, or k is above 5.
    assert len(rows) >= 300 and ((rows["g"] == "c") | (rows["k"] > 5)).all()


class PerCandidate(Tree):
    def score_split(self, *args, **kwargs):
        return super().score_split(*args, **kwargs)


def test_debug_logging_grows_the_same_tree(caplog):
    base, comparison = frames(500)
    kw = dict(categorical=["g", "q"], continuous=["s", "k"], min_samples=20, threshold=9, max_depth=3,
              breakpoints=np.linspace(-4, 6, 11))
    quiet = Tree(base, comparison, "s", **kw)
    quiet.build_decision_tree()
    with caplog.at_level(logging.DEBUG, logger="PerCandidate"):  # the logger of the tree's class
        loud = PerCandidate(base, comparison, "s", **kw)
        loud.build_decision_tree()
    assert [(n.segment_name, n.score) for n in quiet.nodes] == [(n.segment_name, n.score) for n in loud.nodes]
    assert any(r.getMessage().startswith("Score for feature s where ") for r in caplog.records)


def test_very_many_bins_are_measured_per_side():
    # Records of 2 million numbers per cut point would not fit a sweep: each side is measured instead.
    base, comparison = frames(60)
    edges = np.linspace(-4, 6, 1_000_001)
    tree = Tree(base, comparison, "s", categorical=["g", "q"], continuous=["s", "k"], breakpoints=edges,
                min_samples=20, max_depth=1)
    tree.build_decision_tree()
    assert tree.nodes[0].score == dm.psi(base["s"].to_numpy(), comparison["s"].to_numpy(), breakpoints=edges).value
    assert len(tree.nodes) in (1, 3)


def test_rules_on_a_boolean_column_read_back_as_conditions():
    # True and False are written as 1 and 0, which the condition language reads.
    from kirv.datasets.pandas.base_pandas_dataset import query_eval
    rng = np.random.default_rng(0)
    base = pd.DataFrame({"s": rng.normal(0, 1, 300), "k": rng.random(300) > 0.5})
    comparison = base.copy()
    comparison.loc[comparison["k"], "s"] += 3
    tree = Tree(base, comparison, "s", max_depth=2, threshold=0.2, find_most_granular=True)
    tree.build_decision_tree()
    rules = [(seg.raw_business_rule, seg.number_of_samples) for seg in tree.get_segments().values()
             if seg.raw_business_rule]
    assert rules and any("`k`" in rule for rule, _ in rules)
    for rule, rows in rules:
        assert int(np.asarray(query_eval(base, rule)).sum()) == rows, rule


def ks_frames(n, m, seed, kind):
    """Base and comparison frames of n and m rows whose score column `s` holds ties, missing and
    infinite values (numbers), or texts with missing values; the comparison moves where g is c. In
    a frame of numbers only (g coded), the measure is handed numbers; otherwise objects."""
    rng = np.random.default_rng(seed)

    def frame(rows, moved):
        values = np.round(rng.normal(0, 1, rows), 1)
        g = rng.choice(["a", "b", "c"], rows)
        values[g == "c"] += moved
        k = rng.integers(0, 6, rows).astype(float)
        k[rng.random(rows) < 0.05] = np.nan
        frame = pd.DataFrame({"g": g if kind in ("text", "float with missing, mixed") else (g == "c") * 2.0, "k": k})
        if kind == "float":
            values[rng.random(rows) < 0.03] = np.inf
            values[rng.random(rows) < 0.03] = -np.inf
            frame["s"] = values
        elif kind.startswith("float with missing"):
            values[rng.random(rows) < 0.01] = np.nan
            frame["s"] = values
        elif kind == "integer":
            frame["s"] = (values * 10).astype(np.int64)
        else:
            text = np.array([f"t{int(v * 10):+04d}" for v in values], dtype=object)
            text[rng.random(rows) < 0.05] = None
            frame["s"] = text
        return frame

    return frame(n, 0.0), frame(m, 0.4)


def reference_ks(a, b):
    """SciPy's ks_2samp over the values present on each side (the measure leaves missing values out)."""
    a, b = a[~pd.isna(a)], b[~pd.isna(b)]
    return ks_2samp(a, b).pvalue if len(a) and len(b) else math.nan


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("n, m, kind", [
    (300, 340, "float"),                # exact p-values of unequal sides, ties, infinite values
    (120, 120, "integer"),              # equal sizes, SciPy's other exact sum
    (300, 340, "float with missing"),   # missing values left out, not a NaN side
    (300, 340, "float with missing, mixed"),  # objects: missing values left out
    (200, 260, "text"),
    (30, 9, "float"),                   # tiny, very unequal sides
    (12500, 11000, "float"),            # sides beyond the exact method
    (2500, 2300, "float"),              # exact sides large enough for the tighter bounds of the search below
])
@pytest.mark.parametrize("maximize", [True, False])
def test_ks_split_search_picks_scipys_first_best_candidate(n, m, kind, maximize):
    base, comparison = ks_frames(n, m, 17, kind)
    categorical, min_samples = ["g"], max(4, n // 15)
    tree = Tree(base, comparison, "s", measure=dm.kolmogorov_smirnov, categorical=categorical, continuous=["k"],
                min_samples=min_samples, maximize=maximize)
    # The values as the tree hands them to the measure: the column in the frame's common type.
    b, c = (frame.to_numpy()[:, frame.columns.get_loc("s")] for frame in (base, comparison))
    scored = []
    for column, value, left in candidates(base, ["g", "k"], categorical, min_samples):
        other = comparison[column].to_numpy()
        other_left = other == value if column in categorical else other <= value
        nl, nr = int(left.sum()), int((~left).sum())
        sides = [reference_ks(b[x], c[y]) for x, y in ((left, other_left), (~left, ~other_left))]
        s = combine(*sides, nl, nr, min_samples, maximize)
        if s is not None and not math.isnan(s):
            scored.append((s, column, value))
    best = (max if maximize else min)(s for s, _, _ in scored)
    first = next((column, value) for s, column, value in scored if s == best)
    column, value, score = tree.find_best_split(whole(tree))
    assert (column, value, score) == (*first, best)


class ScipyKs:
    """SciPy's test called on each side's values, as a measure of the user's own."""
    __name__ = "kolmogorov_smirnov"

    def __call__(self, a, b, **kwargs):
        return dm.DriftMeasure("kolmogorov_smirnov", reference_ks(np.asarray(a), np.asarray(b)))


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("kind", ["float", "float with missing, mixed", "text"])
@pytest.mark.parametrize("maximize", [True, False])
def test_ks_tree_grows_as_with_scipy_called_per_candidate(kind, maximize):
    base, comparison = ks_frames(700, 650, 3, kind)
    # A threshold no node reaches (as the default scan's upper one): the whole tree is grown.
    kw = dict(categorical=["g"], continuous=["k"], min_samples=40, maximize=maximize, threshold=1.0 if maximize else 0.0,
              max_depth=4)
    swept = Tree(base, comparison, "s", measure=dm.kolmogorov_smirnov, **kw)
    called = Tree(base, comparison, "s", measure=ScipyKs(), **kw)
    for tree in (swept, called):
        tree.build_decision_tree()
    assert len(swept.nodes) > 3
    assert [(n.segment_name, n.score) for n in swept.nodes] == [(n.segment_name, n.score) for n in called.nodes]


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
@pytest.mark.filterwarnings("ignore::RuntimeWarning", "ignore::DeprecationWarning")
def test_ks_tree_grows_in_a_forked_child():
    """The p-values of a node's candidates are worked out on threads kept between searches. A child
    forked after a search has none of them: it must grow the same tree, not wait for them."""
    base, comparison = ks_frames(700, 650, 3, "float")

    def grow():
        tree = Tree(base, comparison, "s", measure=dm.kolmogorov_smirnov, categorical=["g"], continuous=["k"],
                    min_samples=40, maximize=True, threshold=1.0, max_depth=3)
        tree.build_decision_tree()
        return [(n.segment_name, n.score) for n in tree.nodes]

    parent = grow()
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child: its answer, or nothing if it hangs past the alarm
        try:
            signal.alarm(120)
            os.write(write, pickle.dumps(grow()))
        finally:
            os._exit(0)
    os.close(write)
    with os.fdopen(read, "rb") as pipe:
        answer = pipe.read()
    os.waitpid(pid, 0)
    assert answer, "the forked child did not finish"
    assert pickle.loads(answer) == parent


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_ks_trees_grown_on_several_threads_at_once():
    """Searches on threads of the user's own share the threads that work out p-values: each grows
    the tree it grows alone."""
    frames_ = [ks_frames(500, 450, seed, "float") for seed in (3, 4, 5)]

    def grow(frames_pair):
        tree = Tree(*frames_pair, "s", measure=dm.kolmogorov_smirnov, categorical=["g"], continuous=["k"],
                    min_samples=30, maximize=True, threshold=1.0, max_depth=3)
        tree.build_decision_tree()
        return [(n.segment_name, n.score) for n in tree.nodes]

    alone = [grow(pair) for pair in frames_]
    together = [None] * 6

    def run(i):
        together[i] = grow(frames_[i % 3])

    # Daemon threads: a search that hangs fails the test instead of holding the run.
    threads = [threading.Thread(target=run, args=(i,), daemon=True) for i in range(6)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=120)
    assert together == alone * 2
