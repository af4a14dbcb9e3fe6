"""Concept drift over a feature of very many categories: the concept-drift pipeline (conditional
target probabilities of both datasets, then the largest earth mover's distance, Jensen-Shannon
distance and Kullback-Leibler divergence over the feature's classes) against the fastest way a
pandas and SciPy user gets the same values: the matrices by `pd.factorize(sort=True)` and one
`np.bincount` per dataset, the three measures over all classes at once (`jensenshannon` and
`entropy` with `axis`, the earth mover's distance by cumulative shares), `np.nanmax`. At the
smaller size the per-class SciPy calls (one call per class and measure) are timed too.

    PYTHONPATH=build/dev/stage python bench/bench_concept_drift.py [rows categories ...]
"""
import logging
import os
import sys
import tempfile
import warnings

# The benchmark never opens the user's own database.
os.environ.setdefault("KIRV_DSN", "sqlite:///" + os.path.join(tempfile.mkdtemp(), "bench.db"))

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
from scipy.spatial.distance import jensenshannon  # noqa: E402
from scipy.stats import entropy, wasserstein_distance  # noqa: E402

import kirv  # noqa: E402
from kirv.pipelines import IdentifyConceptDriftPipeline  # noqa: E402
from recipes import conditional_numpy, timed  # noqa: E402

MEASURES = ("earth_mover_distance", "jensen_shannon_distance", "kl_divergence")


def frame(rng, rows, categories):
    names = np.array([f"city-{i:06d}" for i in range(categories)], dtype=object)
    return pd.DataFrame({"city": names[rng.integers(0, categories, rows)], "amount": rng.gamma(2.0, 50.0, rows),
                         "approved": rng.integers(0, 2, rows)})


def largest(values):
    values = np.asarray(values, dtype=float)
    return values[0] if np.isnan(values).all() else np.nanmax(values)


def vectorised(base, comparison):
    """The matrices with NumPy, then each measure over every class at once."""
    out = {}
    for name, (b, c) in conditional_numpy(base, comparison).items():
        bt, ct = np.ascontiguousarray(b.T), np.ascontiguousarray(c.T)
        whole = ~(np.isnan(bt).any(axis=1) | np.isnan(ct).any(axis=1))
        kl = np.full(len(bt), np.nan)
        kl[whole] = entropy(bt[whole], ct[whole], axis=1)
        cb, cc = np.cumsum(bt, axis=1), np.cumsum(ct, axis=1)
        emd = np.abs(cb / cb[:, -1:] - cc / cc[:, -1:])[:, :-1].sum(axis=1)
        out[name] = {"earth_mover_distance": largest(emd), "jensen_shannon_distance": largest(jensenshannon(bt, ct, axis=1)),
                     "kl_divergence": largest(kl)}
    return out


def per_class(base, comparison):
    """The matrices with NumPy, then one SciPy call per class and measure."""
    out = {}
    for name, (b, c) in conditional_numpy(base, comparison).items():
        positions = np.arange(b.shape[0])

        def emd(u, v):
            return np.nan if np.isnan(u).any() or np.isnan(v).any() else wasserstein_distance(positions, positions, u, v)

        out[name] = {"earth_mover_distance": largest([emd(b[:, i], c[:, i]) for i in range(b.shape[1])]),
                     "jensen_shannon_distance": largest([jensenshannon(b[:, i], c[:, i]) for i in range(b.shape[1])]),
                     "kl_divergence": largest([entropy(b[:, i], c[:, i]) for i in range(b.shape[1])])}
    return out


def native(base, comparison):
    pipeline = IdentifyConceptDriftPipeline(datasets=[base, comparison])
    pipeline.run()
    return pipeline.store.concept_drift_measure_values


def agree(ours, reference):
    return ours.keys() == reference.keys() and all(
        np.isclose(ours[f][m], reference[f][m], rtol=1e-9, atol=1e-12, equal_nan=True) for f in reference for m in MEASURES)


def run(rows, categories):
    rng = np.random.default_rng(5)
    build = kirv.SimpleDatasetBuilder.dataset
    kw = dict(label="approved", cat_col=["city"], register_creation=False)
    base, comparison = build(frame(rng, rows, categories), **kw), build(frame(rng, rows, categories), **kw)
    print(f"datasets: {rows:,} rows each; feature 'city' with {categories:,} categories (text), one binned number; "
          "binary target")
    ours, t_ours = min((timed(native, base, comparison) for _ in range(3)), key=lambda r: r[1])
    reference, t_reference = min((timed(vectorised, base, comparison) for _ in range(3)), key=lambda r: r[1])
    same = agree(ours, reference)
    print(f"kirv concept-drift pipeline                  : {t_ours:9.3f} s")
    print(f"factorize + bincount + SciPy over all classes: {t_reference:9.3f} s   ratio {t_reference / t_ours:6.1f}x   "
          f"agree: {same}")
    if categories <= 20_000:
        slow, t_slow = timed(per_class, base, comparison)
        print(f"... with one SciPy call per class            : {t_slow:9.3f} s   ratio {t_slow / t_ours:6.1f}x   "
              f"agree: {agree(ours, slow)}")
        same = same and agree(ours, slow)
    print()
    return same


def main():
    logging.disable(logging.INFO)
    warnings.simplefilter("ignore", RuntimeWarning)
    args = [int(a) for a in sys.argv[1:]]
    sizes = list(zip(args[::2], args[1::2])) or [(100_000, 10_000), (1_000_000, 100_000)]
    if not all([run(rows, categories) for rows, categories in sizes]):
        sys.exit(1)


if __name__ == "__main__":
    main()
