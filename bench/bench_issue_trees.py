"""Bias issue trees on 1M rows x 20 features, side by side with sorting every column once.

    PYTHONPATH=build/dev/stage python bench/bench_issue_trees.py [n]

A skew tree (target as y) and a proxy tree (protected values as y, one score feature) grow over a
frame of one protected column, 14 numeric and 5 categorical features, with the scan's settings:
`min_samples` 1 % of the rows, the proxy tree at most 5 deep. The reference is the least any split
search over these columns must do: sort every column once (NumPy's sort of the float64 values and
of the categorical codes), timed on one thread and on all cores. Prints the best of two runs of
each and the ratio tree time / reference time (the goal: at most 10).

Values are checked too: the root scores against a pandas groupby and SciPy, and the trees' split
search scoring all cut values at once against scoring them one at a time, on a sample.
"""
import os
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pandas as pd
from scipy import stats

# A benchmark has no business with the user's own records.
os.environ.setdefault("KIRV_DSN", "sqlite:///" + os.path.join(tempfile.mkdtemp(prefix="kirv-bench-"), "kirv.db"))
import kirv.decisiontree as dt  # noqa: E402

N = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
rng = np.random.default_rng(0)
group = rng.integers(0, 2, N)
features = {"group": group}
for i in range(14):
    values = rng.normal(size=N) if i % 2 == 0 else rng.integers(0, 1000, N).astype(float)
    features[f"num{i}"] = values
for i, k in enumerate([3, 5, 12, 40, 2000]):
    features[f"cat{i}"] = rng.integers(0, k, N).astype(str).astype(object)
x = pd.DataFrame(features)
# A planted skew: the unprivileged rows with high num0 are rarely positive.
target = ((rng.random(N) < 0.35) & ~((group == 0) & (x.num0.to_numpy() > 1.0))).astype(int)
# A planted proxy: num2 follows the protected column among the rows with cat0 == "1".
x["num2"] = np.where(x.cat0 == "1", group + 0.5 * rng.normal(size=N), x.num2)
categorical = [f"cat{i}" for i in range(5)]
continuous = [c for c in x.columns if c not in categorical]
common = dict(protected="group", categorical=categorical, continuous=continuous, min_samples=N // 100)


def best(fn, repeat=2):
    times, value = [], None
    for _ in range(repeat):
        t = time.perf_counter()
        value = fn()
        times.append(time.perf_counter() - t)
    return min(times), value


def skew_tree(frame=x, y=target, cls=dt.SkewIssueDecisionTree):
    return cls(frame, y, threshold=0.2, **common)


def proxy_tree(frame=x, cls=dt.ProxyIssueDecisionTree):
    return cls(frame, frame.group.to_numpy(), score_feature="num2", threshold=0.3, max_depth=5, **common)


columns = [x[c].to_numpy() if c in continuous else pd.factorize(x[c])[0] for c in x.columns]


def sort_one_thread():
    return [np.sort(c) for c in columns]


def sort_all_cores():
    with ThreadPoolExecutor(os.cpu_count()) as pool:
        return list(pool.map(np.sort, columns))


def one_at_a_time(cls):
    class OneAtATime(cls):
        def score_split_categorical(self, split_col_idx):
            return super().score_split_categorical(split_col_idx)

        def score_split_continuous(self, split_value, split_col_idx):
            return super().score_split_continuous(split_value, split_col_idx)

    return OneAtATime


def segments(tree):
    return {name: int(mask.sum()) for name, mask in tree.get_segments().items()}


def check(skew, proxy):
    rates = pd.Series(target == 1).groupby(group).mean()
    assert abs(skew.score - abs(rates[0] - rates[1])) < 1e-12, "skew root score differs from the groupby"
    r = stats.pointbiserialr(group, x.num2).statistic
    assert abs(proxy.score - abs(r)) < 1e-9, "proxy root score differs from SciPy"
    rows = np.sort(np.random.default_rng(1).choice(N, min(N, 50_000), replace=False))
    sample, y_sample = x.iloc[rows].reset_index(drop=True), target[rows]
    common["min_samples"] = 500
    try:
        for fast, slow in [(skew_tree(sample, y_sample), skew_tree(sample, y_sample, one_at_a_time(dt.SkewIssueDecisionTree))),
                           (proxy_tree(sample), proxy_tree(sample, one_at_a_time(dt.ProxyIssueDecisionTree)))]:
            assert segments(fast) == segments(slow), "all-at-once and one-at-a-time searches differ"
    finally:
        common["min_samples"] = N // 100


t_sort1, _ = best(sort_one_thread)
t_sortn, _ = best(sort_all_cores)
t_skew, skew = best(skew_tree)
t_proxy, proxy = best(proxy_tree)
check(skew, proxy)


def size(tree):
    count, depth, stack = 0, 0, [tree]
    while stack:
        node = stack.pop()
        count += 1
        depth = max(depth, node.depth)
        stack.extend(node.children)
    return count, depth


reference = min(t_sort1, t_sortn)
print(f"{N} rows x {x.shape[1] - 1} features (+ protected column), min_samples {N // 100}")
print(f"reference: sort every column once        one thread {t_sort1:8.3f} s   all cores {t_sortn:8.3f} s")
for name, t, tree in [("skew tree", t_skew, skew), ("proxy tree", t_proxy, proxy)]:
    nodes, depth = size(tree)
    print(f"{name:11s} {t:8.3f} s   {nodes:5d} nodes, depth {depth:3d}, {len(tree.get_segments()):3d} segments   "
          f"ratio to the fastest sort {t / reference:6.2f}   to the one-thread sort {t / t_sort1:6.2f}")
print("values agree: root scores with a pandas groupby and SciPy; all-at-once search with one-at-a-time")
