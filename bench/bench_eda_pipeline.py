"""BiasEDAPipeline on 200k rows x 10 features, side by side with the step-by-step recipe on 5k rows
(extrapolated).

    PYTHONPATH=build/dev/stage python bench/bench_eda_pipeline.py [n] [recipe_n]

The data: 5 numeric and 5 categorical features (2 to 30 levels), a yes/no target with a planted
segment (high num1 and cat1 == "1" say yes far more often), so the pipeline uses the Hellinger test;
`min_samples` is 1 % of the rows.

The reference is the recipe of `eda_recipe.py`: the tree written out with pandas masks, one metric
call per candidate side, each Hellinger test shuffling a mask over all rows 1000 times. It cannot
finish on 5k rows in any reasonable time (about 1000 tests per node), so it is timed in two parts
on `recipe_n` rows: its whole growth with the distance alone (no permutations: the same tree, since
splits use the distance only), counting the tests it would run; and the permutation part of a test,
timed on a sample of nodes. Its time on `recipe_n` rows is the first plus the count times the
second; on `n` rows, the tests per node times kirv's node count times a test's cost scaled by the
pool size (linear in it).

Values are checked on `recipe_n` rows: every node's rule and distance equal the recipe's, and the
p-values of a sample of nodes agree with the recipe's own permutation test within its sampling error.
"""
import os
import sys
import tempfile
import time

import numpy as np
import pandas as pd

os.environ.setdefault("KIRV_DSN", "sqlite:///" + os.path.join(tempfile.mkdtemp(prefix="kirv-bench-"), "kirv.db"))
sys.path.insert(0, os.path.dirname(__file__))
from eda_recipe import RecipeTree, hellinger, subset_null, walk as nodes  # noqa: E402

from kirv import SimpleDatasetBuilder  # noqa: E402
from kirv.eda_decisiontree import KirvEDADecisionTree  # noqa: E402
from kirv.pipelines import BiasEDAPipeline  # noqa: E402
from kirv.pipelines.eda_pipeline import hellinger_distance  # noqa: E402

N = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
RECIPE_N = int(sys.argv[2]) if len(sys.argv) > 2 else 5_000
CATEGORICAL = [f"cat{i}" for i in range(5)]
CONTINUOUS = [f"num{i}" for i in range(5)]


def data(n, seed=0):
    rng = np.random.default_rng(seed)
    cols = {}
    for i in range(5):
        cols[f"num{i}"] = rng.normal(size=n).round(3) if i % 2 == 0 else rng.integers(18, 90, n).astype(float)
    for i, k in enumerate([2, 3, 5, 8, 30]):
        cols[f"cat{i}"] = rng.integers(0, k, n).astype(str).astype(object)
    x = pd.DataFrame(cols)
    y = np.where(((x.num1 > 60) & (x.cat1 == "1")) | (rng.random(n) < 0.3), "yes", "no")
    return x, y


def run_pipeline(n):
    x, y = data(n)
    frame = x.assign(y=y)
    ds = SimpleDatasetBuilder.from_dataframe(frame, target_feature="y", cat_features=CATEGORICAL,
                                             cont_features=CONTINUOUS).build()
    pipe = BiasEDAPipeline(dataset=ds, min_samples=max(1, n // 100))
    t = time.perf_counter()
    pipe.run()
    return time.perf_counter() - t, pipe.get_EDA_summary()


def main():
    print(f"kirv: BiasEDAPipeline, {N} rows x 10 features, min_samples {N // 100}")
    t_big, summary = run_pipeline(N)
    x, y = data(N)
    t = time.perf_counter()
    big_tree = KirvEDADecisionTree(x=x, y=y, min_samples=N // 100, categorical=CATEGORICAL, continuous=CONTINUOUS,
                                   distance_metric=hellinger_distance)
    t_tree = time.perf_counter() - t
    n_big = len(nodes(big_tree))
    print(f"  pipeline run {t_big:.2f} s ({t_tree:.2f} s of it the tree, {n_big} nodes); {len(summary)} segments, "
          f"first: {summary.segment[0] if len(summary) else '-'}")

    ms = max(1, RECIPE_N // 100)
    x, y = data(RECIPE_N)
    t = time.perf_counter()
    small = KirvEDADecisionTree(x=x, y=y, min_samples=ms, categorical=CATEGORICAL, continuous=CONTINUOUS,
                                distance_metric=hellinger_distance)
    small.get_demographic_summary()
    t_small = time.perf_counter() - t
    ours = nodes(small)

    calls = [0]
    t = time.perf_counter()
    dry = RecipeTree(x, y, min_samples=ms, categorical=CATEGORICAL, continuous=CONTINUOUS,
                     distance_metric=lambda a, b: (hellinger(a, b), 0.0), counter=calls)
    t_dry = time.perf_counter() - t
    theirs = list(dry.nodes())
    same_rules = [n.segment_name for n in ours] == [n.segment_name for n in theirs]
    same_distances = same_rules and np.allclose([n.score for n in ours], [n.score for n in theirs], rtol=0, atol=1e-12)

    rng = np.random.default_rng(1)
    sample = [ours[i] for i in rng.choice(len(ours), min(12, len(ours)), replace=False)]
    times, agree = [], True
    for node in sample:
        seg = y[np.asarray(node.mask)]
        t = time.perf_counter()
        null = subset_null(y, seg, hellinger, rng)
        times.append(time.perf_counter() - t)
        p = float(np.mean(null >= hellinger(y, seg)))
        tolerance = 5 * np.sqrt(max(p * (1 - p), 1e-3) / 1000) * np.sqrt(2) + 0.002
        agree &= abs(node.significance - p) <= tolerance
    per_test = float(np.mean(times))
    recipe_small = t_dry + calls[0] * per_test
    tests_per_node = calls[0] / len(theirs)
    recipe_big = tests_per_node * n_big * per_test * (N / RECIPE_N)

    print(f"recipe (eda_recipe.py): {RECIPE_N} rows, min_samples {ms}: {len(theirs)} nodes, {calls[0]} tests "
          f"({tests_per_node:.0f} per node), growth without permutations {t_dry:.1f} s, one test's permutations "
          f"{per_test * 1e3:.1f} ms")
    print(f"  {RECIPE_N} rows: kirv {t_small:.3f} s, recipe {recipe_small:.0f} s (estimated), "
          f"ratio {recipe_small / t_small:,.0f}")
    print(f"  {N} rows: kirv {t_big:.2f} s, recipe {recipe_big:,.0f} s (extrapolated), ratio {recipe_big / t_big:,.0f}")
    print(f"values agree: rules {same_rules}, distances {same_distances}, p-values of {len(sample)} nodes {agree}")
    if not (same_rules and same_distances and agree):
        sys.exit(1)


if __name__ == "__main__":
    main()
