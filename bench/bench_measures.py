"""Drift and correlation measures on 1M values, side by side with calling SciPy directly.

    PYTHONPATH=build/dev/stage python bench/bench_measures.py [n]

Prints, per measure, the best of three runs of kirv and of the reference, and their ratio
(reference time / kirv time: above 1 means kirv is faster).
"""
import sys
import time

import numpy as np
import pandas as pd
from scipy import stats
from scipy.spatial.distance import jensenshannon
from scipy.stats.contingency import association

import kirv.drift_measures as dm
import kirv.measures as ms

N = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
rng = np.random.default_rng(0)
base, comparison = rng.normal(size=N), rng.normal(0.1, 1.1, size=N)
p = rng.random(N)
p /= p.sum()
q = rng.random(N)
q /= q.sum()
cats = rng.choice(np.array(["a", "b", "c", "d", "e"]), N)
cats2 = rng.choice(np.array(["u", "v", "w"]), N)
binary = rng.integers(0, 2, N)
cont = rng.normal(size=N) + (cats == "a")


def best(fn, repeat=3):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        value = fn()
        times.append(time.perf_counter() - t)
    return min(times), value


def binned(e, a):
    k = max(10, round(1 + 3.322 * np.log10(len(e) + len(a))))
    both = np.concatenate([e, a])
    edges = np.linspace(both.min(), both.max(), k + 1)
    return np.histogram(e, edges)[0] / len(e), np.histogram(a, edges)[0] / len(a)


def psi_reference():
    e, a = binned(base, comparison)
    e, a = np.where(e == 0, 0.0001, e), np.where(a == 0, 0.0001, a)
    return np.sum((e - a) * np.log(e / a))


def rank_biserial_reference(x, y):
    levels = list(pd.unique(x))
    rs = []
    for i, a in enumerate(levels):
        for b in levels[i + 1:]:
            ya, yb = y[x == a], y[x == b]
            rs.append(2 * stats.mannwhitneyu(ya, yb).statistic / (len(ya) * len(yb)) - 1)
    return max(rs, key=abs)


def epsilon_reference(x, y):
    h = stats.kruskal(*[y[x == c] for c in pd.unique(x)]).statistic
    return h * (len(y) + 1) / (len(y) ** 2 - 1)


CASES = [
    ("psi", lambda: dm.psi(base, comparison, is_categorical=False, breakpoints=None).value, psi_reference,
     "numpy.histogram + sum"),
    ("jensen_shannon", lambda: dm.jensen_shannon(base, comparison, is_categorical=False, breakpoints=None).value,
     lambda: jensenshannon(*binned(base, comparison)), "numpy.histogram + jensenshannon"),
    ("kolmogorov_smirnov", lambda: dm.kolmogorov_smirnov(base, comparison).value,
     lambda: stats.ks_2samp(base, comparison)[1], "ks_2samp"),
    ("earth_mover_distance", lambda: dm.earth_mover_distance(p, q).value,
     lambda: stats.wasserstein_distance(np.arange(N), np.arange(N), p, q), "wasserstein_distance"),
    ("jensen_shannon_distance", lambda: dm.jensen_shannon_distance(p, q).value, lambda: jensenshannon(p, q),
     "jensenshannon"),
    ("kl_divergence", lambda: dm.kl_divergence(p, q).value, lambda: stats.entropy(p, q), "entropy"),
    ("pearsons", lambda: ms.pearsons(base, cont).value, lambda: stats.pearsonr(base, cont).statistic, "pearsonr"),
    ("spearmans", lambda: ms.spearmans(base, cont).value, lambda: stats.spearmanr(base, cont).statistic,
     "spearmanr"),
    ("pointbiserial", lambda: ms.pointbiserial(binary, cont).value,
     lambda: stats.pointbiserialr(binary, cont).statistic, "pointbiserialr"),
    ("cramersv", lambda: ms.cramersv(cats, cats2).value,
     lambda: association(pd.crosstab(cats, cats2).to_numpy(), method="cramer", correction=False),
     "crosstab + association"),
    ("rankbiserial", lambda: ms.rankbiserial(cats, cont).value, lambda: rank_biserial_reference(cats, cont),
     "mannwhitneyu per pair"),
    ("epsilonSquare", lambda: ms.epsilonSquare(cats, cont).value, lambda: epsilon_reference(cats, cont),
     "kruskal"),
]

print(f"{N:,} values per sample, best of 3")
print(f"{'measure':<24}{'kirv s':>10}{'ref s':>10}{'ratio':>8}  {'value diff':>11}  reference")
for name, ours, ref, label in CASES:
    t_ours, v_ours = best(ours)
    t_ref, v_ref = best(ref)
    print(f"{name:<24}{t_ours:>10.4f}{t_ref:>10.4f}{t_ref / t_ours:>8.2f}  {abs(v_ours - v_ref):>11.2e}  {label}")
