"""Every root-cause scan of a snapshot with its default arguments, against the same scan with its
cheapest measure or metric, through the user API.

    PYTHONPATH=build/dev/stage python bench/bench_rca_defaults.py [rows ...] [--repeats R] [--scans a,b]

Credit-like data: 20 numeric and 5 categorical features, the protected attribute `gender` and the
binary target `approved`; a base and a comparison dataset of `rows` rows each (the comparison moves
three numeric features, one categorical feature and the target's odds, and misses 2 % of one
numeric feature). The snapshot's model
predicts from two features. Each scan runs `repeats` times (default 3) and its best time counts:

- scan_drift_metrics_rca: every drift measure (psi, jensen_shannon, kolmogorov_smirnov, each on the
  side where it signals drift) against psi and jensen_shannon, the measures without the p-value;
- scan_target_drift_metrics_rca: the same measures, for the target;
- scan_concept_drift_metrics_rca: every concept drift measure (earth mover's, Jensen-Shannon, Kullback-
  Leibler) against kl_divergence alone;
- scan_bias_metrics_rca: every bias metric (the four rates and individual fairness) against
  demographic_parity alone;
- scan_accuracy_metrics_rca: every accuracy metric against accuracy alone.

The reference of each default scan is the same scan with its cheapest measure (the drift scans: with
the binned measures; goal: the default within 3x of it). The values agree when the default scan's
issues of the cheapest measure are the cheapest scan's issues (same segments, same values), and the
first issues of every other measure
have the value that SciPy (`ks_2samp`, `jensenshannon`, `wasserstein_distance`, `entropy` of the
conditional target shares), scikit-learn (`recall_score` of each class for the true positive and
negative rates) or the library's metric (individual fairness) gives on the segment's rows.
"""
import argparse
import json
import math
import os
import re
import tempfile
import warnings

os.environ.setdefault("KIRV_DSN", "sqlite:///" + os.path.join(tempfile.mkdtemp(), "bench.db"))

import logging  # noqa: E402

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
from scipy.spatial.distance import jensenshannon  # noqa: E402
from scipy.stats import entropy, ks_2samp, wasserstein_distance  # noqa: E402
from sklearn.metrics import recall_score  # noqa: E402

import kirv  # noqa: E402
import kirv.metrics as metrics  # noqa: E402
from kirv.biasparams import BiasParams  # noqa: E402
from kirv.datasets.pandas import BiasPandasDataset  # noqa: E402
from kirv.model import Model  # noqa: E402
from recipes import best  # noqa: E402

CATEGORIES = {"purpose": ["car", "home", "business", "study"], "housing": ["own", "rent", "free"],
              "channel": ["web", "branch", "phone", "mail", "agent"], "employment": ["full", "part", "self", "none"],
              "region": ["north", "south", "east", "west", "centre", "islands"]}
PARAMS = BiasParams("gender", ["male"], ["female"], 1, 0)


def make_frame(n, seed, shift=0.0):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({f"num{i}": np.round(rng.normal(shift if i < 3 else 0, 1, n), 3) for i in range(18)})
    frame["age"] = rng.integers(18, 90, n).astype(float)
    frame["income"] = np.round(rng.lognormal(10, 0.6, n), 2)
    if shift:  # missing values in the comparison rows (the metric scans read the base rows)
        frame.loc[rng.random(n) < 0.02, "num0"] = np.nan
    for name, labels in CATEGORIES.items():
        p = [0.2, 0.2, 0.4, 0.2] if shift and name == "purpose" else None
        # Category codes: every default model and metric reads them as numbers.
        frame[name] = rng.choice(len(labels), n, p=p)
    frame["gender"] = np.array(["male", "female"], dtype=object)[rng.integers(0, 2, n)]
    logit = 0.8 * (frame["age"] > 60) + 0.5 * (frame["purpose"] == 2) - 0.3 * frame["num2"]
    logit -= 0.9 * (frame["gender"] == "female") * (frame["purpose"] == 2)
    if shift:
        logit += 1.2 * (frame["housing"] == 1)
    frame["approved"] = (rng.random(n) < 1 / (1 + np.exp(-logit))).astype(int)
    return frame


class TwoFeatureModel:
    """A fitted classifier: approves young applicants with a low num2."""

    def predict(self, x):
        return ((x["num2"].to_numpy() < 0.3) & (x["age"].to_numpy() < 60)).astype(int)


HELD_OUT = 100  # the training rows; the validation rows are the others


def dataset(frame, name):
    """The drift scans read every row; the metric scans the validation rows (all but the first 100)."""
    x, y, protected = frame.drop(columns=["approved", "gender"]), frame["approved"], frame["gender"]
    columns = list(x.columns)
    col = {"features_col": columns, "cat_col": list(CATEGORIES), "cont_col": [c for c in columns if c not in CATEGORIES]}
    train, valid = slice(0, HELD_OUT), slice(HELD_OUT, None)
    return BiasPandasDataset(x_train=x.iloc[train], y_train=y.iloc[train], protected_train=protected.iloc[train],
                             x_valid=x.iloc[valid], y_valid=y.iloc[valid], protected_valid=protected.iloc[valid],
                             col=col, target_name="approved", protected_name="gender", name=name)


def rows_of(frame, rule):
    """The rows of a raw segment rule, read with NumPy: its clauses joined by "and" (a clause "not ..."
    holds every row where the clause is not true, missing values included)."""
    rows = np.ones(len(frame), bool)
    for clause in filter(None, rule.split(" and ")):
        negated, column, op, value = re.fullmatch(r"(not )?`(.+)` (<=|>|==|!=) (.+)", clause).groups()
        values = frame[column].to_numpy()
        value = json.loads(value) if value.startswith('"') else float(value)
        hit = {"<=": lambda: values <= value, ">": lambda: values > value, "==": lambda: values == value,
               "!=": lambda: ~(values == value)}[op]()
        rows &= ~hit if negated else hit
    return rows


def drift_value(measure, base, comparison, feature):
    """A drift measure of two samples as SciPy gives it, missing values left out as the measure leaves
    them out (psi: the library's own, tested elsewhere)."""
    if measure == "kolmogorov_smirnov":
        return ks_2samp(base[~pd.isna(base)], comparison[~pd.isna(comparison)]).pvalue
    return None


def concept_value(measure, base, comparison, feature, pooled, bins=10):
    """The largest measure between the base and comparison target shares within a class of the feature
    (quantile bins of the feature's values in both datasets, `pooled`, when it is continuous)."""
    if feature in CATEGORIES:
        def code(frame):
            return frame[feature].to_numpy()
    else:
        edges = np.quantile(pooled[~np.isnan(pooled)], np.arange(bins) / bins)

        def code(frame):
            v = frame[feature].to_numpy()
            return np.where(np.isnan(v), -1, np.digitize(v, edges))
    targets = sorted(set(base["approved"]) | set(comparison["approved"]))
    best, first = 0.0, True
    fb, fc = code(base), code(comparison)
    for c in sorted(set(fb[fb >= 0]) | set(fc[fc >= 0])):
        tb, tc = base["approved"].to_numpy()[fb == c], comparison["approved"].to_numpy()[fc == c]
        if len(tb) and len(tc):
            p = [np.mean(tb == t) for t in targets]
            q = [np.mean(tc == t) for t in targets]
            d = {"kl_divergence": lambda: entropy(p, q), "jensen_shannon_distance": lambda: jensenshannon(p, q),
                 "earth_mover_distance": lambda: wasserstein_distance(range(len(p)), range(len(q)), p, q)}[measure]()
            if first or not best > d:
                best = d
        first = False
    return best


# The accuracy metrics besides accuracy as scikit-learn gives them: a rate is the recall of its class.
ACCURACY_REFERENCE = {"true_pos_rate": lambda y, pred: recall_score(y, pred, pos_label=1),
                      "true_neg_rate": lambda y, pred: recall_score(y, pred, pos_label=0)}


def issue_key(issues, segments, name):
    """The issues of one measure by the rows of their segment (a segment that another tree of the same
    scan grew first with the same rows keeps that tree's rule, so rows, not rule texts, are compared)."""
    rules = {seg: np.flatnonzero(np.asarray(mask)).tobytes() for seg, mask in zip(segments["name"], segments["mask"])}
    out = []
    for row in issues.itertuples():
        who = row.measure if row.measure is not None else row.metric
        if who.__name__ != name:
            continue
        value = row.measure_value if row.measure is not None else row.metric_value
        out.append((row.name, row.feature, rules[row.segment], round(float(value), 12)))
    return sorted(out, key=str)


def check(scan, default, cheapest, cheapest_name, base, comparison, sample=3):
    segments, issues, _ = default
    agree = issue_key(issues, segments, cheapest_name) == issue_key(cheapest[1], cheapest[0], cheapest_name)
    rules = dict(zip(segments["name"], segments["raw_business_rule"]))
    checked = 0
    for name in sorted({(r.measure or r.metric).__name__ for r in issues.itertuples()} - {cheapest_name}):
        rows = [r for r in issues.itertuples() if (r.measure or r.metric).__name__ == name][:sample]
        for r in rows:
            rule = rules[r.segment]
            b, c = base[rows_of(base, rule)], comparison[rows_of(comparison, rule)]
            expected = None
            if scan == "scan_drift_metrics_rca":
                expected = drift_value(name, b[r.feature].to_numpy(), c[r.feature].to_numpy(), r.feature)
            elif scan == "scan_target_drift_metrics_rca":
                expected = drift_value(name, b["approved"].to_numpy(), c["approved"].to_numpy(), "approved")
            elif scan == "scan_concept_drift_metrics_rca":
                pooled = np.concatenate([base[r.feature].to_numpy(), comparison[r.feature].to_numpy()])
                expected = concept_value(name, b, c, r.feature, pooled)
            elif scan == "scan_accuracy_metrics_rca":
                v = base.iloc[HELD_OUT:].reset_index(drop=True)
                v = v[rows_of(v, rule)]
                pred = TwoFeatureModel().predict(v.drop(columns=["approved", "gender"]))
                expected = ACCURACY_REFERENCE[name](v["approved"].to_numpy(), pred)
            elif name == "individual_fairness":
                b = base.iloc[HELD_OUT:].reset_index(drop=True)
                b = b[rows_of(b, rule)]
                features = b.drop(columns=["approved", "gender"])
                pred = TwoFeatureModel().predict(features)
                expected = metrics.metric_diff(metric=metrics.individual_fairness, pred=pred,
                                               label=b["approved"].to_numpy(), protected=b["gender"].to_numpy(),
                                               data=features.to_numpy(), privileged=["male"], unprivileged=["female"],
                                               positive_outcome_label=1, negative_outcome_label=0)[name]
            if expected is None:
                continue
            value = r.measure_value if r.measure is not None else r.metric_value
            checked += 1
            same = (math.isnan(expected) and math.isnan(value)) or math.isclose(expected, value, rel_tol=1e-9,
                                                                                  abs_tol=1e-12)
            agree = agree and same
    return agree, checked


SCANS = [
    ("scan_drift_metrics_rca", {}, {"drift_measures": ["psi", "jensen_shannon"]}, "psi"),
    ("scan_target_drift_metrics_rca", {}, {"drift_measures": ["psi", "jensen_shannon"]}, "psi"),
    ("scan_concept_drift_metrics_rca", {}, {"concept_drift_measures": ["kl_divergence"]}, "kl_divergence"),
    ("scan_bias_metrics_rca", {}, {"metric_filter": ["demographic_parity"]}, "demographic_parity"),
    ("scan_accuracy_metrics_rca", {}, {"metric_filter": ["accuracy"]}, "accuracy"),
]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("rows", nargs="*", type=int, default=[100_000])
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--scans", default=",".join(s[0] for s in SCANS))
    args = parser.parse_args()
    logging.disable(logging.INFO)
    warnings.simplefilter("ignore")
    wanted = args.scans.split(",")
    project = kirv.projects.open("bench-rca-defaults")
    print(f"threads: {os.cpu_count()}; best of {args.repeats}")
    print(f"{'rows':>9} {'scan':32} {'default s':>10} {'cheapest s':>10} {'ratio':>6} {'issues':>7}  values agree (checked)")
    failed = False
    for n in args.rows:
        base, comparison = make_frame(n, 1), make_frame(n, 2, shift=0.5)
        snapshot = project.snapshots.create(name=f"rows {n}", dataset=dataset(base, f"base {n}"),
                                            comparison_dataset=dataset(comparison, f"comparison {n}"),
                                            model=Model(model_fitted=TwoFeatureModel()), bias_params=PARAMS)
        for scan, default_kw, cheapest_kw, cheapest_name in SCANS:
            if scan not in wanted:
                continue
            method = getattr(snapshot, scan)
            default_s, default = best(lambda: method(**default_kw), args.repeats)
            cheapest_s, cheapest = best(lambda: method(**cheapest_kw), args.repeats)
            agree, checked = check(scan, default, cheapest, cheapest_name, base, comparison)
            failed = failed or not agree
            print(f"{n:9,} {scan:32} {default_s:10.2f} {cheapest_s:10.2f} {default_s / cheapest_s:5.1f}x "
                  f"{len(default[1]):7}  {agree} ({checked})", flush=True)
    if failed:
        raise SystemExit(1)


if __name__ == "__main__":
    main()
