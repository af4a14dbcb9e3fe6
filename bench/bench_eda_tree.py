"""The exploratory tree's growth in the rows, over a column whose every value is distinct, for every
column kind, beside a column of few categories.

    PYTHONPATH=build/dev/stage python bench/bench_eda_tree.py [largest] [numeric]

The frames are those of `eda_cases.py`: a column `c` of one kind (numbers, nullable ints, floats with
NaN, texts, categories, dates, zoned dates across two clock changes, durations, flags), every value
distinct, some missing; beside it `few`, three categories; a yes/no target leaning on `few`. Each runs
through `BiasEDAPipeline` with its default arguments (`min_samples` 1, the Hellinger test for the
yes/no target; the dataset builder decides the column kinds, so texts, categories, dates, durations
and flags are split by value, and numbers by threshold), at 1,000 rows and doubling up to `largest`
(default 32,000). The benchmark prints the seconds of each run (the dataset is built beforehand) and
the growth exponent between successive sizes: log(t2 / t1) / log(n2 / n1), 1 for linear growth, 2 for
growth with the square. Each node of a run of value-by-value splits costs the same small constant
(making its node object, its score and its p-value) however many rows the run has.

With `numeric`, the numeric target (SciPy's two-sample Kolmogorov-Smirnov test, the default) is timed
too, on the texts at 1,000 rows and doubling up to `largest` (at most 16,000), beside the seconds of
the build before this one (`PREVIOUS_REPORTED` as first reported, `PREVIOUS` measured by this `run`
on the machine of the README's figures; that build called SciPy's `ks_2samp` for every node and every
test of the summary). The statistics come from the target's codes; the p-value, which depends on the
two sizes and the statistic alone, is SciPy's own distribution, summed once for each combination a
tree meets, on as many threads as SciPy's exact sum (which lets go of the interpreter) can use. A
grown node works its p-value out when first read; the summary settles which nodes are valid segments,
and which segments its tests drop, from proven bounds of the p-value where they tell, so it sums few:
those of the segments it keeps and those the bounds leave open. The last column times the same tree
with every node's p-value read as well (the listing `get_segments` works them out together).

Values are checked against
- the reference: the step-by-step recipe of `eda_recipe.py`, the tree written out with pandas masks
  and one metric call per candidate side, the fastest way a user gets the same tree with pandas and
  NumPy. On 240 rows per kind every node's rule, rows and distance equal the recipe's (the recipe
  grown with the Hellinger distance alone: splits use no p-value), and the p-values of a sample of
  nodes agree with the recipe's own permutation test within its sampling error. The recipe's growth
  is timed at 120 and 240 rows (without its permutation tests, which would add 1,000 shuffles a node);
- for the numeric target, the same recipe with SciPy's `scipy.stats.ks_2samp` called for every node,
  candidate side and summary test (its default metric): on 240 rows of texts every node's rule, rows,
  distance and p-value, and both summaries, equal the recipe's, to the last digit;
- the trees the build before this one grew (tests/eda_tree_reference.json.gz, written by
  `eda_reference.py`): every node and summary of 132 trees and 18 pipeline runs over all kinds, with
  values all distinct, in pairs and few, equal, but for the thresholds of date and duration columns
  cut by threshold, which that build wrote as numbers its rules could not read back.
"""
import gzip
import json
import logging
import math
import os
import sys
import tempfile
import time
import warnings

import numpy as np

os.environ.setdefault("KIRV_DSN", "sqlite:///" + os.path.join(tempfile.mkdtemp(prefix="kirv-bench-"), "kirv.db"))
sys.path.insert(0, os.path.dirname(__file__))
from eda_cases import KINDS, frame  # noqa: E402
from eda_recipe import RecipeTree, hellinger, subset_null, walk  # noqa: E402

from kirv import SimpleDatasetBuilder  # noqa: E402
from kirv.eda_decisiontree import KirvEDADecisionTree  # noqa: E402
from kirv.pipelines import BiasEDAPipeline  # noqa: E402
from kirv.pipelines.eda_pipeline import hellinger_distance  # noqa: E402

LARGEST = int(sys.argv[1]) if len(sys.argv) > 1 else 32_000
NUMERIC = "numeric" in sys.argv[2:]
SIZES = [n for n in (1000 * 2 ** k for k in range(12)) if n <= LARGEST]
CONTINUOUS = ("numbers", "nullable ints", "floats with NaN")
REFERENCE = os.path.join(os.path.dirname(__file__), os.pardir, "tests", "eda_tree_reference.json.gz")
# Seconds of the build before this one (SciPy's `ks_2samp` for every node and summary test) with the
# numeric target over texts, by rows: as first reported, and measured by this benchmark's `run` on the
# same 8 shared cores as this build's figures in the README (load average 5 to 9).
PREVIOUS_REPORTED = {1000: 6.6, 2000: 27.0, 4000: 136.0}
PREVIOUS = {1000: 2.75, 2000: 13.55, 4000: 60.67, 8000: 349.61}


def run(kind, n, numeric=False):
    """Seconds of one run of the pipeline (the dataset built beforehand)."""
    x, yes_no, number = frame(kind, n)
    builder = SimpleDatasetBuilder.from_dataframe(x.assign(y=number if numeric else yes_no), target_feature="y")
    if numeric:
        builder = builder.set_continuous_target()
    pipe = BiasEDAPipeline(dataset=builder.build())
    t = time.perf_counter()
    pipe.run()
    return time.perf_counter() - t


def every_pvalue(n):
    """Seconds of the pipeline's tree over the same frame, its summary and every node's p-value read
    (a node works its p-value out when first read; the listing works out all of them together)."""
    x, _, number = frame("texts", n)
    t = time.perf_counter()
    tree = KirvEDADecisionTree(x=x, y=number, min_samples=1, categorical=["c", "few"], continuous=[])
    tree.get_demographic_summary()
    tree.get_segments()
    return time.perf_counter() - t


def exponents(times):
    return [math.log(b / a) / math.log(2) for a, b in zip(times, times[1:])]


def table(title, rows):
    print(title)
    print(f"  {'kind':<16}" + "".join(f"{n:>9,}" for n in SIZES) + "   exponents (each doubling)")
    for kind, times in rows:
        print(f"  {kind:<16}" + "".join(f"{t:>8.2f}s" for t in times) + "   "
              + " ".join(f"{e:.2f}" for e in exponents(times)))


def check_recipe(kind, n=240):
    """kirv's tree and the recipe's on n rows: rules, rows and distances equal; p-values of 8 nodes
    within the recipe's sampling error. Returns (agree, kirv seconds, recipe seconds at n / 2 and n)."""
    x, yes_no, _ = frame(kind, n)
    kinds = dict(categorical=["few"] + ([] if kind in CONTINUOUS else ["c"]),
                 continuous=["c"] if kind in CONTINUOUS else [])
    t = time.perf_counter()
    ours = KirvEDADecisionTree(x=x, y=yes_no, min_samples=1, distance_metric=hellinger_distance,
                               **{k: v or ["none"] for k, v in kinds.items()})
    t_ours = time.perf_counter() - t
    dry = lambda a, b: (hellinger(a, b), 0.0)  # noqa: E731
    recipe_times = []
    for m in (n // 2, n):
        xm, ym, _ = frame(kind, m)
        t = time.perf_counter()
        theirs = RecipeTree(xm, ym, min_samples=1, distance_metric=dry, **kinds)
        recipe_times.append(time.perf_counter() - t)
    a, b = walk(ours), walk(theirs)
    same = [(u.segment_name, u.number_of_samples) for u in a] == [(v.segment_name, v.number_of_samples) for v in b]
    same = same and np.allclose([u.score for u in a], [v.score for v in b], rtol=0, atol=1e-12)
    rng = np.random.default_rng(1)
    for node in [a[i] for i in rng.choice(len(a), min(8, len(a)), replace=False)]:
        seg = yes_no[np.asarray(node.mask)]
        if len(seg) == 0:
            continue
        p = float(np.mean(subset_null(yes_no, seg, hellinger, rng) >= hellinger(yes_no, seg)))
        same &= abs(node.significance - p) <= 5 * math.sqrt(max(p * (1 - p), 1e-3) / 1000) * math.sqrt(2) + 0.002
    return same, t_ours, recipe_times


def check_recipe_numeric(n=240):
    """kirv's tree with the numeric target and the default test against the recipe's with
    `scipy.stats.ks_2samp`: every node's rule, rows, distance and p-value, and both summaries, equal.
    Returns (agree, kirv seconds, recipe seconds)."""
    import pandas as pd

    x, _, number = frame("texts", n)
    t = time.perf_counter()
    ours = KirvEDADecisionTree(x=x, y=number, min_samples=1, categorical=["few", "c"], continuous=["none"])
    summaries = [ours.get_demographic_summary(merge).drop(columns="segment_mask") for merge in (False, True)]
    t_ours = time.perf_counter() - t
    t = time.perf_counter()
    theirs = RecipeTree(x, number, min_samples=1, categorical=["few", "c"])
    recipe_summaries = [theirs.summary(merge) for merge in (False, True)]
    t_theirs = time.perf_counter() - t
    same = ([(u.segment_name, u.number_of_samples, float(u.score), float(u.significance)) for u in walk(ours)]
            == [(v.segment_name, v.number_of_samples, float(v.score), float(v.significance)) for v in walk(theirs)])
    for a, b in zip(summaries, recipe_summaries):
        try:
            pd.testing.assert_frame_equal(a, b, check_dtype=False, check_exact=True)
        except AssertionError:
            same = False
    return same, t_ours, t_theirs


def check_previous_build():
    """The trees and summaries of the previous build's cases grown again: the number equal of all,
    the thresholds of dates and durations cut by threshold aside."""
    from eda_reference import grow, run_pipeline

    with gzip.open(REFERENCE, "rt") as f:
        reference = json.load(f)
    equal = total = 0
    for entry in reference["trees"]:
        case = entry["case"]
        if case["place"] == "continuous" and case["kind"] in ("dates", "zoned dates", "durations"):
            continue
        got = json.loads(json.dumps(grow(case)))
        total += 1
        equal += all(got[k] == entry[k] for k in ("nodes", "merged", "unmerged"))
    for entry in reference["pipelines"]:
        total += 1
        equal += json.loads(json.dumps(run_pipeline(entry["case"])))["summary"] == entry["summary"]
    return equal, total


def main():
    logging.disable(logging.INFO)
    warnings.simplefilter("ignore")
    rows = [(kind, [run(kind, n) for n in SIZES]) for kind in KINDS]
    table("kirv: BiasEDAPipeline with its default arguments, a yes/no target; seconds by rows", rows)
    agree = True
    if NUMERIC:
        sizes = [n for n in SIZES if n <= 16_000]
        times = [run("texts", n, numeric=True) for n in sizes]
        every = [every_pvalue(n) for n in sizes]
        print("kirv: the same over texts with a numeric target (SciPy's Kolmogorov-Smirnov test, the default); "
              "previous build as reported / as measured")
        print(f"  {'rows':>8} {'reported':>9} {'measured':>9} {'this build':>11} {'ratio':>14}"
              f" {'tree, summary and every node p-value':>38}")
        for n, t, all_p in zip(sizes, times, every):
            said, old = PREVIOUS_REPORTED.get(n), PREVIOUS.get(n)
            ratio = " / ".join(f"{v / t:.0f}x" if v else "-" for v in (said, old))
            print(f"  {n:>8,} " + (f"{said:>8.1f}s" if said else f"{'-':>9}") + " "
                  + (f"{old:>8.2f}s" if old else f"{'-':>9}") + f" {t:>10.2f}s {ratio:>14} {all_p:>37.2f}s")
        print("  exponents (each doubling) " + " ".join(f"{e:.2f}" for e in exponents(times)))
        same, t_ours, t_theirs = check_recipe_numeric()
        agree &= same
        print(f"reference: the recipe of eda_recipe.py with scipy.stats.ks_2samp, on 240 rows of texts {t_theirs:.2f} s, "
              f"kirv {t_ours:.3f} s; every node's rule, rows, distance and p-value and both summaries equal: {same}")

    print("reference: the recipe of eda_recipe.py (pandas masks, one metric call per candidate side), its "
          "growth without permutation tests")
    for kind in KINDS:
        same, t_ours, (t_half, t_full) = check_recipe(kind)
        agree &= same
        growth = math.log(t_full / t_half) / math.log(2) if t_half > 0 else float("nan")
        print(f"  {kind:<16} 120 rows {t_half:6.2f} s, 240 rows {t_full:6.2f} s (exponent {growth:.2f}); "
              f"kirv's tree on 240 rows {t_ours:.3f} s; rules, rows, distances and p-values agree: {same}")
    equal, total = check_previous_build()
    print(f"previous build (tests/eda_tree_reference.json.gz): {equal} of {total} trees and runs equal")
    if not agree or equal != total:
        sys.exit(1)


if __name__ == "__main__":
    main()
