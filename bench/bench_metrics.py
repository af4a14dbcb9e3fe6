"""Benchmark of the metrics: individual fairness on 100k rows and a group comparison on 1M rows.

Each figure is measured side by side with the reference it is compared with, in one run:
  * individual fairness against scikit-learn's StandardScaler + NearestNeighbors(ball_tree, k=10)
    followed by the consistency formula (vectorised with NumPy, so the reference is not slowed by
    a Python loop);
  * metric_diff of true_pos_rate against NumPy's masks and comparisons per group.

Two data sets for individual fairness: a census-like table (integer, ordinal, binary and skewed
continuous columns: the usual input of the bias scans) and, with --gaussian, isotropic Gaussian
features, the hard case for any exact neighbour search.

    PYTHONPATH=build/dev/stage python bench/bench_metrics.py [--gaussian] [rows]
"""
import sys
import time

import numpy as np
from sklearn.neighbors import NearestNeighbors
from sklearn.preprocessing import StandardScaler

from kirv import metrics


def timed(fn, repeat=1):
    best, result = float("inf"), None
    for _ in range(repeat):
        t = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - t)
    return best, result


_last_table = {}


def reference_fairness(data, pred):
    scaled = StandardScaler().fit(data).transform(data)
    idx = NearestNeighbors(n_neighbors=10, algorithm="ball_tree").fit(scaled).kneighbors(scaled)[1]
    _last_table["idx"] = idx
    return fairness_from_table(idx, pred)


def fairness_from_table(idx, pred):
    consistency = np.abs(pred - pred[idx[:, :5]].mean(axis=1))
    return round(1 - np.mean(consistency), 2)


def reference_fairness_cached(data, pred):
    # the second check needs no second (slow) reference search: the rows are the same
    return fairness_from_table(_last_table["idx"], pred)


def reference_tpr_diff(pred, label, prot, priv, unpriv, pos):
    def tpr(mask):
        p, lab = pred[mask], label[mask]
        return np.sum((p == lab) & (lab == pos)) / np.sum(lab == pos)
    return tpr(np.isin(prot, priv)) - tpr(np.isin(prot, unpriv))


def census_like(rng, rows):
    return np.column_stack([
        rng.integers(18, 91, rows),                       # age
        rng.integers(1, 100, rows),                       # hours per week
        np.round(rng.lognormal(10, 1, rows), 2),          # income
        rng.integers(0, 16, rows),                        # education level
        rng.integers(0, 2, (rows, 4)),                    # yes/no answers
        np.where(rng.random(rows) < 0.9, 0, rng.integers(1, 10 ** 5, rows)),  # capital gain, mostly 0
        rng.integers(0, 7, rows),                         # occupation code
    ]).astype(float)


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    gaussian = "--gaussian" in sys.argv
    rows = int(args[0]) if args else 100_000
    rng = np.random.default_rng(0)
    if gaussian:
        data = rng.normal(size=(rows, 10)) * rng.uniform(0.5, 20, 10)
    else:
        data = census_like(rng, rows)
    cols = data.shape[1]
    # Predictions that follow the features, so the score depends on who is whose neighbour.
    score = data[:, 0] / data[:, 0].std() + data[:, 3] / data[:, 3].std()
    pred = (score + rng.normal(size=rows) > np.median(score)).astype(int)
    pred2 = (score + rng.normal(size=rows) * 3 > np.median(score)).astype(int)

    kind = "Gaussian" if gaussian else "census-like"
    print(f"individual fairness, {rows} rows x {cols} {kind} features")
    t_ref, ref = timed(lambda: reference_fairness(data, pred))
    t_cold, got = timed(lambda: metrics.individual_fairness(data=data, pred=pred)["individual_fairness"])
    t_warm, got2 = timed(lambda: metrics.individual_fairness(data=data, pred=pred2)["individual_fairness"], repeat=3)
    assert got == ref, (got, ref)
    assert got2 == reference_fairness_cached(data, pred2)
    print(f"  reference (scikit-learn ball tree): {t_ref:8.3f} s  -> {ref}")
    print(f"  kirv, first call on these rows:     {t_cold:8.3f} s  -> {got}   ratio {t_ref / t_cold:6.1f}x")
    print(f"  kirv, same rows, new predictions:   {t_warm:8.3f} s  -> {got2}   ratio {t_ref / t_warm:6.1f}x")

    n = 1_000_000
    label = rng.integers(0, 2, n)
    predn = rng.integers(0, 2, n)
    prot = rng.choice(np.array(["f", "m", "x"]), n)
    print(f"metric_diff(true_pos_rate), {n} rows, groups by protected value")
    t_np, want = timed(lambda: reference_tpr_diff(predn, label, prot, "m", "f", 1), repeat=3)
    t_k, res = timed(lambda: metrics.metric_diff(metrics.true_pos_rate, pred=predn, label=label, protected=prot,
                                                 privileged="m", unprivileged="f", positive_outcome_label=1), repeat=3)
    assert abs(res["true_pos_rate"] - want) < 1e-12
    print(f"  reference (NumPy masks per group):  {t_np:8.3f} s")
    print(f"  kirv, one pass for both groups:     {t_k:8.3f} s   ratio {t_np / t_k:6.1f}x")


if __name__ == "__main__":
    main()
