"""Segment tree over a dataset: a depth-4 tree with a simple score (the positive-target rate of a
segment, counted through the dataset's conditions) grown over 200k rows and 10 features, against the
same growth with every condition evaluated by DataFrame.eval.

    PYTHONPATH=build/dev/stage python bench/bench_dataset_tree.py [rows]

The reference is the same tree over the same dataset class whose condition masks come from
DataFrame.eval (with the same mask cache); the rest of the growth is identical. It prints both times,
their ratio, and checks that both trees hold the same nodes with the same scores.
"""
import os
import sys
import tempfile
import time

os.environ.setdefault("KIRV_DSN", "sqlite:///" + os.path.join(tempfile.mkdtemp(), "bench.db"))

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

from _pandas_datasets import FrameDataset  # noqa: E402
from kirv.algorithms.abstract_dataset_decision_tree import KirvBaseDecisionTree  # noqa: E402
from kirv.datasets import DatasetSegment  # noqa: E402
from kirv.datasets.pandas.base_pandas_dataset import _write_clause  # noqa: E402


class EvalDataset(FrameDataset):
    """The same dataset, every condition mask computed by DataFrame.eval."""

    def get_eval(self, segment, condition):
        cache = self._eval_cache[segment]
        if condition in cache:
            return cache[condition]
        frame = {DatasetSegment.ALL: self._all_data, DatasetSegment.TRAINING: self._x_train,
                 DatasetSegment.VALIDATION: self._x_valid, DatasetSegment.TESTING: self._x_test}[segment]
        mask = frame.eval(condition)
        cache[condition] = mask
        return mask


class RateTree(KirvBaseDecisionTree):
    """A segment's score: the share of its rows whose target is 1. Like the metric trees over
    datasets, a candidate split counts its left side by its condition and scores each side by its
    own condition (the right side: the node's condition and "not" the left clause)."""

    def positive_rate(self, condition, rows):
        positive = self.x.filter_count((condition + " and " if condition else "") + "`t` == 1")
        return positive / rows if rows else None

    def calculate_score(self, anode):
        return self.positive_rate(anode.x_mask, anode.number_of_samples)

    def score_split(self, anode, split_value, split_feature, split_symbol):
        clause = _write_clause(split_feature, split_symbol, split_value)
        prefix = anode.x_mask + " and " if anode.x_mask else ""
        left, right = prefix + clause, prefix + "not " + clause
        nl = self.x.filter_count(left)
        nr = anode.number_of_samples - nl
        if nl < 2 or nr < 2:
            return (nl, nr), None, (None, None), None
        ls, rs = self.positive_rate(left, nl), self.positive_rate(right, nr)
        return (nl, nr), None, (ls, rs), max(ls, rs)


def make_frame(n):
    rng = np.random.default_rng(11)
    frame = pd.DataFrame({
        "age": rng.integers(18, 90, n),
        "income": np.round(rng.normal(50_000, 15_000, n), 2),
        "debt": rng.gamma(2.0, 2.0, n),
        "months": rng.integers(0, 240, n),
        "ratio": rng.random(n),
        "score": rng.normal(0, 1, n),
    })
    # Text columns as a CSV reader makes them: each distinct text one object, shared by its rows.
    for name, labels in {"city": ["Paris", "O'Brien", "Rome", "Oslo", "New York"],
                         "purpose": ["car", "home", "business", "study"],
                         "housing": ["own", "rent", "free"], "channel": ["web", "branch", "phone"]}.items():
        frame[name] = np.array(labels, dtype=object)[rng.integers(0, len(labels), n)]
    logit = (frame.age > 60) * 1.2 + (frame.purpose == "business") * 0.8 - frame.ratio
    target = pd.Series((rng.random(n) < 1 / (1 + np.exp(-logit))).astype(int), name="t")
    return frame, target


def grow(dataset_cls, frame, target):
    ds = dataset_cls(x_train=frame, y_train=target, feature_names=list(frame.columns),
                     categorical_features=["city", "purpose", "housing", "channel"],
                     continuous_features=["age", "income", "debt", "months", "ratio", "score"])
    tree = RateTree(ds, threshold=2.0, max_depth=4, min_samples=2000)
    start = time.perf_counter()
    tree.build_decision_tree()
    return time.perf_counter() - start, tree


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
    frame, target = make_frame(n)
    kirv_time, tree = grow(FrameDataset, frame, target)
    eval_time, reference = grow(EvalDataset, frame, target)
    same = [(a.x_mask, a.number_of_samples, a.score) for a in tree.nodes] == \
           [(b.x_mask, b.number_of_samples, b.score) for b in reference.nodes]
    print(f"rows: {n:,}; features: 10; depth 4; nodes: {len(tree.nodes)}")
    print(f"kirv (native conditions, parent rows reused): {kirv_time:8.2f} s")
    print(f"reference (DataFrame.eval per condition):     {eval_time:8.2f} s")
    print(f"ratio: {eval_time / kirv_time:.1f}x   same nodes: {same}")
    if not same:
        sys.exit(1)


if __name__ == "__main__":
    main()
