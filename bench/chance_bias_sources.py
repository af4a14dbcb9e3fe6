"""What the issues of `scan_bias_sources(auto=True)` are worth against chance: the issues the scan
reports on the sample data with its real protected column, and with that column shuffled at random,
where no proxy, skew or correlation gap between the groups can exist, at the default minimum segment
size and at larger ones.

    PYTHONPATH=build/dev/stage python bench/chance_bias_sources.py [--shuffles 5] [--sizes none,160,320]

The sample data (4,000 loan decisions, 3,200 training rows) plants one bias: business loans of women
are approved about 30 points less often than those of men with the same features. Shuffling `gender`
keeps the number of women and men and breaks every link of the column with the features and the
outcome, so whatever the scan reports on a shuffled column is chance. For each minimum segment size
(none: the scan's default, 2 % of the training rows) the table gives the issues of each kind with the
real column and, per shuffle on average (with the smallest and largest number over the shuffles),
with the shuffled one: proxies of the protected attribute ("proxy_issue"), skewed groups
("skewed_priv_sample", "skewed_unpriv_sample"), correlation gaps ("correlation_issue") and missing or
low groups ("missing_sample", "low_priv_sample", "low_unpriv_sample").
"""
import argparse
import logging
import os
import tempfile
import warnings

os.environ.setdefault("KIRV_DSN", "sqlite:///" + os.path.join(tempfile.mkdtemp(), "chance.db"))

import numpy as np  # noqa: E402

import kirv  # noqa: E402
from kirv.biasparams import BiasParams  # noqa: E402

KINDS = {"proxy": ("proxy_issue",), "skew": ("skewed_priv_sample", "skewed_unpriv_sample"),
         "correlation": ("correlation_issue",), "low group": ("missing_sample", "low_priv_sample", "low_unpriv_sample")}
PARAMS = BiasParams(protected="gender", privileged="male", unprivileged="female", positive_outcome_label=1,
                    negative_outcome_label=0)


def counts(snapshot, size):
    _, issues, _ = snapshot.scan_bias_sources(auto=True, minimum_segment_size=size)
    names = list(issues["name"]) if len(issues) else []
    return [sum(n in kinds for n in names) for kinds in KINDS.values()]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--shuffles", type=int, default=5)
    parser.add_argument("--sizes", default="none,160,320")
    args = parser.parse_args()
    logging.disable(logging.WARNING)
    warnings.simplefilter("ignore")
    sizes = [None if s == "none" else int(s) for s in args.sizes.split(",")]
    data = kirv.load_sample("credit_decisions")
    kw = dict(label="approved", bias_params=PARAMS, cat_col=["employment_type", "purpose", "region", "housing"],
              id_col=["applicant_id"], date_col=["application_date"])
    project = kirv.projects.open("chance-bias-sources")

    def snapshot(frame, name):
        return project.snapshots.create(name=name, dataset=kirv.BiasDatasetBuilder.dataset(frame, name=name, **kw),
                                        model=None, bias_params=PARAMS)

    real = snapshot(data, "real gender")
    training = real.dataset.number_of_training_samples
    found_real = {size: counts(real, size) for size in sizes}
    found_shuffled = {size: [] for size in sizes}
    for seed in range(args.shuffles):
        shuffled = data.copy()
        shuffled["gender"] = np.random.default_rng(seed).permutation(shuffled["gender"].to_numpy())
        snap = snapshot(shuffled, f"shuffled gender {seed}")
        for size in sizes:
            found_shuffled[size].append(counts(snap, size))

    print(f"scan_bias_sources(auto=True) on the sample data ({training:,} training rows): issues with the real "
          f"gender column, and with it shuffled at random (mean of {args.shuffles} shuffles, min-max)")
    header = f"{'minimum segment':>22}" + "".join(f" {kind + ' real':>16} {'shuffled':>14}" for kind in KINDS)
    print(header)
    for size in sizes:
        runs = np.array(found_shuffled[size], dtype=float)
        label = (f"default ({int(np.ceil(training * 0.02))} rows)" if size is None
                 else f"{size} ({size / training:.0%})")
        cells = ""
        for k in range(len(KINDS)):
            spread = f"{runs[:, k].mean():.1f} ({int(runs[:, k].min())}-{int(runs[:, k].max())})"
            cells += f" {found_real[size][k]:16d} {spread:>14}"
        print(f"{label:>22}{cells}", flush=True)


if __name__ == "__main__":
    main()
