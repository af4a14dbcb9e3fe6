"""Drift and correlation measures at 1M and 10M values, side by side with the strongest fair reference
and, for the drift measures, the peer library users would otherwise pick (Evidently).

References (the fastest way a competent user gets the same values):
  * psi, jensen_shannon: NumPy's equal-width histogram (`bins=k, range=(lo, hi)`, its fast path) of
    both samples over their combined range, with the same bin-count rule, then the formula (PSI)
    or SciPy's `jensenshannon`;
  * kolmogorov_smirnov: SciPy's `ks_2samp` (its p-value);
  * pearsons, pointbiserial: `np.corrcoef`;
  * spearmans: SciPy's `spearmanr`;
  * cramersv: `pd.factorize` of both columns, one `np.bincount` of the code pairs, SciPy's
    `association` (Cramer's V, no correction);
  * rankbiserial: `mannwhitneyu` for every pair of categories; epsilonSquare: `kruskal`;
  * the concept-drift measures take two short probability vectors; kirv calls SciPy for them,
    shown at the same sizes for completeness.
Evidently: its PSI, Jensen-Shannon and Kolmogorov-Smirnov tests on two pandas series. It bins by
Sturges' rule rounded up, which gives the same equal-width bins as this library's rule at 1M values
but one bin more at 10M, and floors empty bins differently; agreement is checked to 1e-9, and a
disagreement names which of the two differences causes it.

    PYTHONPATH=build/dev/stage python bench/bench_measures.py [--rows 1000000,10000000]

Prints, per measure, the best of several runs of kirv and of each reference, the ratio (reference
time / kirv time: above 1 means kirv is faster) and whether the values agree.
"""
import argparse
import os
import sys
import warnings

import numpy as np
import pandas as pd
from scipy import stats
from scipy.spatial.distance import jensenshannon
from scipy.stats.contingency import association

import kirv.drift_measures as dm
import kirv.measures as ms

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from recipes import best  # noqa: E402

warnings.filterwarnings("ignore")


def bins_for(n):
    return max(10, round(1 + 3.322 * np.log10(n)))


def shares(e, a):
    k = bins_for(len(e) + len(a))
    lo, hi = min(e.min(), a.min()), max(e.max(), a.max())
    return (np.histogram(e, bins=k, range=(lo, hi))[0] / len(e),
            np.histogram(a, bins=k, range=(lo, hi))[0] / len(a))


def psi_reference(e, a):
    pe, pa = shares(e, a)
    pe, pa = np.where(pe == 0, 0.0001, pe), np.where(pa == 0, 0.0001, pa)
    return np.sum((pe - pa) * np.log(pe / pa))


def cramers_reference(x, y):
    cx, ux = pd.factorize(x)
    cy, uy = pd.factorize(y)
    table = np.bincount(cx * len(uy) + cy, minlength=len(ux) * len(uy)).reshape(len(ux), len(uy))
    return association(table, method="cramer", correction=False)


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


def evidently_tests():
    try:
        from evidently.legacy.calculations.stattests import (jensenshannon_stat_test, ks_stat_test,
                                                             psi_stat_test)
        from evidently.legacy.core import ColumnType
    except ImportError:
        return None
    numeric = ColumnType.Numerical
    return {
        "psi": lambda e, a: psi_stat_test.func(e, a, numeric, 0.1)[0],
        "jensen_shannon": lambda e, a: jensenshannon_stat_test.func(e, a, numeric, 0.1)[0],
        "kolmogorov_smirnov": lambda e, a: ks_stat_test.func(e, a, numeric, 0.05)[0],
    }


def empty_bins(e, a):
    pe, pa = shares(e, a)
    return bool(np.any(pe == 0) or np.any(pa == 0))


def close(a, b, tol):
    return abs(a - b) <= tol * max(1.0, abs(b)) or (np.isnan(a) and np.isnan(b))


def run(n, repeat):
    rng = np.random.default_rng(0)
    base, comparison = rng.normal(size=n), rng.normal(0.01, 1.02, size=n)
    same, shifted = rng.normal(size=n), rng.normal(0.1, 1.0, size=n)
    k = 100
    p, q = rng.random(k), rng.random(k)
    p, q = p / p.sum(), q / q.sum()
    words = np.array(["a", "b", "c", "d", "e"], dtype=object)
    cats = words[rng.integers(0, 5, n)]  # one object per distinct text, as a file reader makes them
    cats2 = np.array(["u", "v", "w"], dtype=object)[rng.integers(0, 3, n)]
    binary = rng.integers(0, 2, n)
    cont = rng.normal(size=n) + (cats == "a")
    drift_kw = dict(is_categorical=False, breakpoints=None)
    cases = [
        ("psi", lambda: dm.psi(base, comparison, **drift_kw).value, lambda: psi_reference(base, comparison),
         "np.histogram (uniform) + formula", 1e-12),
        ("jensen_shannon", lambda: dm.jensen_shannon(base, comparison, **drift_kw).value,
         lambda: jensenshannon(*shares(base, comparison)), "np.histogram (uniform) + jensenshannon", 1e-12),
        ("kolmogorov_smirnov", lambda: dm.kolmogorov_smirnov(base, comparison).value,
         lambda: stats.ks_2samp(base, comparison)[1], "ks_2samp, mild drift (p from smirnov)", 0.0),
        ("kolmogorov_smirnov", lambda: dm.kolmogorov_smirnov(base, same).value,
         lambda: stats.ks_2samp(base, same)[1], "ks_2samp, no drift", 0.0),
        ("kolmogorov_smirnov", lambda: dm.kolmogorov_smirnov(base, shifted).value,
         lambda: stats.ks_2samp(base, shifted)[1], "ks_2samp, strong drift", 0.0),
        ("earth_mover_distance", lambda: dm.earth_mover_distance(p, q).value,
         lambda: stats.wasserstein_distance(np.arange(k), np.arange(k), p, q), f"wasserstein_distance ({k} classes)",
         1e-12),
        ("jensen_shannon_distance", lambda: dm.jensen_shannon_distance(p, q).value, lambda: jensenshannon(p, q),
         f"jensenshannon ({k} classes)", 0.0),
        ("kl_divergence", lambda: dm.kl_divergence(p, q).value, lambda: stats.entropy(p, q), f"entropy ({k} classes)",
         0.0),
        ("pearsons", lambda: ms.pearsons(base, cont).value, lambda: np.corrcoef(base, cont)[0, 1], "np.corrcoef",
         1e-12),
        ("pointbiserial", lambda: ms.pointbiserial(binary, cont).value, lambda: np.corrcoef(binary, cont)[0, 1],
         "np.corrcoef", 1e-12),
        ("spearmans", lambda: ms.spearmans(base, cont).value, lambda: stats.spearmanr(base, cont).statistic,
         "spearmanr", 0.0),
        ("cramersv", lambda: ms.cramersv(cats, cats2).value, lambda: cramers_reference(cats, cats2),
         "factorize + bincount + association", 1e-12),
        ("rankbiserial", lambda: ms.rankbiserial(cats, cont).value, lambda: rank_biserial_reference(cats, cont),
         "mannwhitneyu per pair", 1e-12),
        ("epsilonSquare", lambda: ms.epsilonSquare(cats, cont).value, lambda: epsilon_reference(cats, cont),
         "kruskal", 1e-12),
    ]
    print(f"\n{n:,} values per sample, best of {repeat}")
    print(f"{'measure':<26}{'kirv s':>10}{'ref s':>10}{'ratio':>8}  {'agree':>5}  reference")
    for name, ours, ref, label, tol in cases:
        t_ours, v_ours = best(ours, repeat)
        t_ref, v_ref = best(ref, repeat)
        agree = "yes" if close(v_ours, v_ref, tol) else f"NO ({abs(v_ours - v_ref):.1e})"
        print(f"{name:<26}{t_ours:>10.4f}{t_ref:>10.4f}{t_ref / t_ours:>8.2f}  {agree:>5}  {label}")
    peers = evidently_tests()
    if peers is None:
        print("Evidently: not installed, skipped")
        return
    e, a = pd.Series(base), pd.Series(comparison)
    print(f"{'Evidently test':<26}{'kirv s':>10}{'peer s':>10}{'ratio':>8}  {'agree':>5}")
    for name, test in peers.items():
        ours = getattr(dm, name)
        t_ours, v_ours = best(lambda: (ours(base, comparison, **drift_kw) if name != "kolmogorov_smirnov"
                                       else ours(base, comparison)).value, repeat)
        t_peer, v_peer = best(lambda: test(e, a), max(1, repeat - 2))
        agree = "yes" if close(v_ours, v_peer, 1e-9) else f"NO ({abs(v_ours - v_peer):.1e})"
        note = ""
        ours_k = bins_for(2 * n)
        sturges = len(np.histogram_bin_edges(np.concatenate([base, comparison]), bins="sturges")) - 1
        if name != "kolmogorov_smirnov" and agree != "yes":
            if sturges != ours_k:
                note = f"bins differ: {ours_k} here (rounded rule), {sturges} there (Sturges, rounded up)"
            elif empty_bins(base, comparison):
                note = "same bins; an empty bin is floored at 0.0001 here, at the least share / 10^6 there"
        print(f"{name:<26}{t_ours:>10.4f}{t_peer:>10.4f}{t_peer / t_ours:>8.2f}  {agree:>5}  {note}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", default="1000000,10000000")
    args = parser.parse_args()
    for n in (int(v) for v in args.rows.split(",")):
        run(n, 5 if n <= 1_000_000 else 3)


if __name__ == "__main__":
    main()
