"""Segment trees over data frames: the proxy, correlation, skew and concept-drift trees grown to depth 5
over 1M rows and 20 features, against the time to sort every column once.

    PYTHONPATH=build/dev/stage python bench/bench_frame_trees.py [rows]

The reference is `numpy.argsort` of all 20 columns, in the same run: growing a tree cuts every column
of every node at up to 99 quantiles, so a tree costs at least that one sort; the goal is a growth time
within 10x of it. Each tree is also grown through its per-candidate hooks (a subclass whose
`score_split` calls the built-in one) on a sample of the rows, and both must pick the same splits.
"""
import math
import os
import sys
import tempfile
import time

os.environ.setdefault("KIRV_DSN", "sqlite:///" + os.path.join(tempfile.mkdtemp(), "bench.db"))

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from kirv.algorithms import (KirvConceptDriftDecisionTree, KirvCorrelationDecisionTree,  # noqa: E402
                             KirvProxyDecisionTree, KirvSkewDecisionTree)
from kirv.biasparams import BiasParams  # noqa: E402


def make_frame(n, seed):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({f"num{i}": np.round(rng.normal(0, 1, n), 3) for i in range(13)})
    frame["age"] = rng.integers(18, 90, n).astype(float)
    frame.loc[rng.random(n) < 0.02, "num0"] = np.nan
    for i, labels in enumerate([["a", "b", "c"], ["x", "y"], ["car", "home", "business", "study"],
                                ["own", "rent", "free"], ["web", "branch", "phone", "mail", "agent"]]):
        frame[f"cat{i}"] = np.array(labels, dtype=object)[rng.integers(0, len(labels), n)]
    frame["gender"] = np.array(["male", "female"], dtype=object)[rng.integers(0, 2, n)]
    frame["num1"] += (frame["gender"] == "male") * (frame["cat2"] == "business") * 0.8
    logit = 0.8 * (frame["age"] > 60) + 0.5 * (frame["cat2"] == "business") - 0.3 * frame["num2"]
    target = (rng.random(n) < 1 / (1 + np.exp(-logit))).astype(int)
    return frame, pd.Series(target, name="t")


CATEGORICAL = ["cat0", "cat1", "cat2", "cat3", "cat4", "gender"]
PARAMS = BiasParams(protected="gender", privileged="male", unprivileged="female", positive_outcome_label=1,
                    negative_outcome_label=0)


def trees(frame, target, comparison):
    base = frame.assign(t=target)
    return [
        ("proxy", KirvProxyDecisionTree,
         dict(x=frame, y=frame[["gender"]], score_feature="num1", bias_params=PARAMS)),
        ("correlation", KirvCorrelationDecisionTree,
         dict(x=frame, y=target.to_frame(), score_feature="num2", bias_params=PARAMS)),
        ("skew", KirvSkewDecisionTree, dict(x=frame, y=target.to_frame(), score_feature="num3", bias_params=PARAMS)),
        ("concept drift", KirvConceptDriftDecisionTree,
         dict(x=base, y=comparison, score_feature="cat2", target_feature="t")),
    ]


def grown(cls, settings):
    tree = cls(categorical=CATEGORICAL, threshold=1e9, max_depth=5, **settings)
    start = time.perf_counter()
    tree.build_decision_tree()
    return time.perf_counter() - start, tree


def same_nodes(a, b):
    def key(n):
        s = n.score
        return n.segment_name, n.number_of_samples, "nan" if isinstance(s, float) and math.isnan(s) else s
    return [key(n) for n in a.nodes] == [key(n) for n in b.nodes]


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    frame, target = make_frame(n, 5)
    other, other_target = make_frame(n, 6)
    comparison = other.assign(t=np.where(other["cat2"] == "home", 1 - other_target, other_target))
    columns = [frame[c].to_numpy() for c in frame.columns]
    start = time.perf_counter()
    for c in columns:
        np.argsort(c)
    sort_time = time.perf_counter() - start
    print(f"rows: {n:,}; features: {len(frame.columns)}; depth 5; threads: {os.cpu_count()}")
    print(f"reference: numpy.argsort of all {len(columns)} columns: {sort_time:.2f} s")
    print(f"{'tree':15} {'nodes':>5} {'growth s':>9} {'x sort':>7}  same splits per candidate")
    worst = 0.0
    sample = slice(0, min(n, 20_000))
    for name, cls, settings in trees(frame, target, comparison):
        seconds, tree = grown(cls, settings)

        class PerCandidate(cls):
            def score_split(self, *args, **kwargs):
                return super().score_split(*args, **kwargs)

        small = {k: (v.iloc[sample].reset_index(drop=True) if isinstance(v, pd.DataFrame) else v)
                 for k, v in settings.items()}
        agree = same_nodes(grown(cls, small)[1], grown(PerCandidate, small)[1])
        ratio = seconds / sort_time
        worst = max(worst, ratio)
        print(f"{name:15} {len(tree.nodes):5} {seconds:9.2f} {ratio:6.1f}x  {agree}")
        if not agree:
            sys.exit(1)
    print(f"largest ratio: {worst:.1f}x (goal: within 10x)")


if __name__ == "__main__":
    main()
