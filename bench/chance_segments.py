"""What a segment flagged by the drift root-cause search is worth when nothing drifted: the segments
`scan_drift_metrics_rca` flags, with its defaults, between two random halves of the sample data.

    PYTHONPATH=build/dev/stage python bench/chance_segments.py [--splits 5] [--sizes none,100,200,400]
    PYTHONPATH=build/dev/stage python bench/chance_segments.py --bias-sources [--sizes none,160]

The sample data (4,000 loan decisions) holds a planted shift between its row halves (rows 2001-4000
differ), so the halves compared here are random splits of all rows into two sets of 2,000: whatever
the search flags is chance. For each minimum segment size (none: the scan's default, 2 % of the
rows) the table gives, per split on average, the distinct segments flagged (with the smallest and
largest number over the splits), those of them the Kolmogorov-Smirnov measure flags, the issues (a
segment flagged by two measures counts twice) and the share of the issues that the
Kolmogorov-Smirnov measure raises.

`--bias-sources` counts instead the correlation gaps of 0.2 or more between men and women that
`scan_bias_sources(auto=True)` reports on the demonstration's first half (its training rows, its
random forest), for each minimum segment size (none: the scan's default, 2 % of the rows), and how
many of them the demonstration's test tells from chance (at 95% for all the pairs tested together).
"""
import argparse
import logging
import os
import pathlib
import sys
import tempfile
import warnings

os.environ.setdefault("KIRV_DSN", "sqlite:///" + os.path.join(tempfile.mkdtemp(), "chance.db"))

import numpy as np  # noqa: E402

import kirv  # noqa: E402
from kirv.model import DefaultRandomForestClassifier  # noqa: E402

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "examples"))
import demo  # noqa: E402

CATEGORICAL = ["employment_type", "purpose", "region", "housing", "gender"]


def halves(data, seed):
    order = np.random.default_rng(seed).permutation(len(data))
    half = len(data) // 2
    return [data.iloc[np.sort(part)].reset_index(drop=True) for part in (order[:half], order[half:])]


def bias_source_gaps(sizes):
    """The correlation gaps of the bias-source scan on the demonstration's first half, told from chance
    as the demonstration tells them."""
    data = kirv.load_sample("credit_decisions")
    first = demo.dataset(data.iloc[:2000], "credit-first-half", cat_col=demo.CATEGORICAL)
    second = demo.dataset(data.iloc[2000:], "credit-second-half", cat_col=demo.CATEGORICAL)
    snapshot = kirv.projects.open("chance-segments").snapshots.create(
        name="first vs second half", dataset=first, comparison_dataset=second, model=DefaultRandomForestClassifier(),
        bias_params=demo.PARAMS)
    target, gender = first.target_training.to_numpy(), first.protected_training.to_numpy()
    rows = len(target)
    print(f"the demonstration's first half: {rows:,} training rows; correlation gaps of 0.2 or more between men "
          f"and women")
    print(f"{'minimum segment':>22} {'segments':>9} {'pairs':>6} {'gaps':>6} {'beyond chance':>14}")
    for size in sizes:
        segments, issues, aggregates = snapshot.scan_bias_sources(auto=True, minimum_segment_size=size)
        masks = dict(zip(segments["name"], segments["mask"]))
        pairs = int(aggregates.loc[aggregates["name"] == "correlation_issue", "total_issues_tested"].sum())
        gaps = issues[issues["name"] == "correlation_issue"]
        beyond = sum(demo.chance_of_gap(first.features_training[feature].to_numpy(), target, gender,
                                        np.asarray(masks[segment], dtype=bool), feature in demo.CATEGORICAL)
                     < 0.05 / pairs for feature, segment in zip(gaps["feature"], gaps["segment"]))
        label = f"default ({int(np.ceil(rows * 0.02))} rows, 2 %)" if size is None else f"{size} ({size / rows:.0%})"
        print(f"{label:>22} {len(segments):9} {pairs:6} {len(gaps):6} {beyond:14}", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--splits", type=int, default=5)
    parser.add_argument("--sizes", default=None, help="minimum segment sizes, none for the default "
                        "(none,100,200,400; with --bias-sources none,160)")
    parser.add_argument("--bias-sources", action="store_true",
                        help="the bias-source scan's correlation gaps on the demonstration's first half")
    args = parser.parse_args()
    logging.disable(logging.WARNING)
    warnings.simplefilter("ignore")
    sizes = [None if s == "none" else int(s)
             for s in (args.sizes or ("none,160" if args.bias_sources else "none,100,200,400")).split(",")]
    if args.bias_sources:
        bias_source_gaps(sizes)
        return
    data = kirv.load_sample("credit_decisions")
    build = kirv.SimpleDatasetBuilder.dataset
    kw = dict(label="approved", cat_col=CATEGORICAL, id_col=["applicant_id"], date_col=["application_date"])
    project = kirv.projects.open("chance-segments")
    found = {size: [] for size in sizes}
    for seed in range(args.splits):
        first, second = halves(data, seed)
        snapshot = project.snapshots.create(name=f"split {seed}", dataset=build(first, name=f"first {seed}", **kw),
                                            comparison_dataset=build(second, name=f"second {seed}", **kw), model=None)
        for size in sizes:
            _, issues, _ = snapshot.scan_drift_metrics_rca(minimum_segment_size=size)
            by_ks = [m.__name__ == "kolmogorov_smirnov" for m in issues["measure"]] if len(issues) else []
            ks_segments = issues["segment"][by_ks].nunique() if len(issues) else 0
            found[size].append((issues["segment"].nunique() if len(issues) else 0, ks_segments, len(issues),
                                sum(by_ks)))
    rows = len(data) // 2
    print(f"{args.splits} random splits of the sample data into halves of {rows:,} rows (nothing drifted)")
    print(f"{'minimum segment':>22} {'segments':>9} {'(min-max)':>10} {'by KS':>6} {'issues':>7} {'KS share':>9}")
    for size in sizes:
        runs = np.array(found[size], dtype=float)
        segments, ks_segments, issues, ks = runs.mean(axis=0)
        label = f"default ({int(np.ceil(rows * 0.02))} rows, 2 %)" if size is None else f"{size} ({size / rows:.0%})"
        share = ks / issues if issues else 0.0
        print(f"{label:>22} {segments:9.1f} {f'{int(runs[:, 0].min())}-{int(runs[:, 0].max())}':>10} "
              f"{ks_segments:6.1f} {issues:7.1f} {share:9.0%}", flush=True)


if __name__ == "__main__":
    main()
