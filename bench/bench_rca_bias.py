"""The bias root-cause scan of a snapshot with its default arguments (every bias metric: the four
rates and individual fairness) against the same scan with the four rate metrics only, through the
user API.

    PYTHONPATH=build/dev/stage python bench/bench_rca_bias.py [rows ...] [--repeats R]
    PYTHONPATH=build/dev/stage python bench/bench_rca_bias.py --quickstart [--repeats R]

Credit-like data (default sizes 2,000 and 10,000 rows; 100k and 1M rows can be asked for, but the
default scan then runs for hours, its neighbour searches growing with the square of the rows): 20
numeric features, 5 integer-coded categorical ones, the protected attribute `gender` and the binary target `approved`; the model
predicts from two features. The first 100 rows train, the others are the validation rows the scan
reads. Each scan runs `repeats` times (default 1) and its best time counts; the goal is the default
scan within 3x of the four rates.

The values agree when the default scan's issues of the four rates are exactly the four-rate scan's
issues, and the value of every individual fairness issue is what scikit-learn gives on the segment's
rows: for each group, `StandardScaler` then `NearestNeighbors(n_neighbors=10,
algorithm="ball_tree")` over the group's features, each row's prediction against the mean of its
first five neighbours, one minus the mean of those deviations rounded to 2 places; privileged minus
unprivileged (NaN for a group under 10 rows or an unprivileged score of 0).

`--quickstart` times the same two scans on the README quick start's snapshot instead: the sample
data's first half (2,000 rows, text categories and missing values among the features; 400 validation
rows) with the default random forest fitted on its training rows. Its values agree when the default
scan's issues of the four rates are exactly the four-rate scan's issues.
"""
import argparse
import math
import os
import tempfile
import warnings

os.environ.setdefault("KIRV_DSN", "sqlite:///" + os.path.join(tempfile.mkdtemp(), "bench.db"))

import logging  # noqa: E402

import numpy as np  # noqa: E402
from sklearn.neighbors import NearestNeighbors  # noqa: E402
from sklearn.preprocessing import StandardScaler  # noqa: E402

import kirv  # noqa: E402
from kirv.biasparams import BiasParams  # noqa: E402
from kirv.model import DefaultRandomForestClassifier, Model  # noqa: E402
from bench_rca_defaults import HELD_OUT, PARAMS, TwoFeatureModel, dataset, make_frame, rows_of  # noqa: E402
from recipes import best  # noqa: E402

RATES = ["demographic_parity", "equal_odds_tpr", "equal_odds_tnr", "equal_opportunity"]


def fairness(features, pred):
    """Individual fairness of one group's rows, by scikit-learn."""
    if len(features) < 10:
        return math.nan
    scaled = StandardScaler().fit_transform(features)
    indices = NearestNeighbors(n_neighbors=10, algorithm="ball_tree").fit(scaled).kneighbors(scaled)[1]
    consistency = np.abs(pred - pred[indices[:, :5]].mean(axis=1))
    return round(1 - consistency.mean(), 2)


def expected_fairness(validation, rule):
    rows = validation[rows_of(validation, rule)]
    features = rows.drop(columns=["approved", "gender"])
    pred = TwoFeatureModel().predict(features).astype(float)
    male = rows["gender"].to_numpy() == "male"
    values = features.to_numpy(dtype=float)
    priv, unpriv = fairness(values[male], pred[male]), fairness(values[~male], pred[~male])
    return math.nan if unpriv == 0 else priv - unpriv


def issues_of(result, names):
    segments, issues, _ = result
    rules = dict(zip(segments["name"], segments["raw_business_rule"]))
    return sorted((r.metric.__name__, r.name, rules[r.segment], float(r.metric_value))
                  for r in issues.itertuples() if r.metric.__name__ in names)


def same(a, b):
    return (math.isnan(a) and math.isnan(b)) or math.isclose(a, b, rel_tol=1e-9, abs_tol=1e-12)


def quickstart_snapshot(project):
    """The README quick start's snapshot, its default random forest fitted on the training rows."""
    data = kirv.load_sample("credit_decisions")
    params = BiasParams(protected="gender", privileged="male", unprivileged="female", positive_outcome_label=1,
                        negative_outcome_label=0)

    def dataset_of(rows, name):
        return kirv.BiasDatasetBuilder.dataset(rows, label="approved", bias_params=params, name=name,
                                               cat_col=["employment_type", "purpose", "region", "housing"],
                                               id_col=["applicant_id"], date_col=["application_date"])

    first = dataset_of(data.iloc[:2000], "credit-first-half")
    model = DefaultRandomForestClassifier()
    model.fit(first.features_training, first.target_training)
    return project.snapshots.create(name="quick start", dataset=first, model=model, bias_params=params,
                                    comparison_dataset=dataset_of(data.iloc[2000:], "credit-second-half"))


def time_quickstart(project, repeats):
    snapshot = quickstart_snapshot(project)
    rows = len(snapshot.dataset.features_validation)
    default_s, default = best(lambda: snapshot.scan_bias_metrics_rca(), repeats)
    rates_s, rates = best(lambda: snapshot.scan_bias_metrics_rca(metric_filter=RATES), repeats)
    agree = issues_of(default, RATES) == issues_of(rates, RATES)
    print(f"{'quick start':>12} {rows:6} {default_s:10.2f} {rates_s:8.3f} {default_s / rates_s:6.0f}x "
          f"{len(default[1]):7}  {agree}", flush=True)
    return agree


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("rows", nargs="*", type=int, default=[2_000, 10_000])
    parser.add_argument("--repeats", type=int, default=1)
    parser.add_argument("--quickstart", action="store_true",
                        help="time the README quick start's snapshot instead of the generated data")
    args = parser.parse_args()
    logging.disable(logging.INFO)
    warnings.simplefilter("ignore")
    project = kirv.projects.open("bench-rca-bias")
    print(f"threads: {os.cpu_count()}; best of {args.repeats}; reference: the same scan with the four rate metrics")
    if args.quickstart:
        print(f"{'snapshot':>12} {'rows':>6} {'default s':>10} {'rates s':>8} {'ratio':>7} {'issues':>7}  values agree")
        if not time_quickstart(project, args.repeats):
            raise SystemExit(1)
        return
    print(f"{'rows':>10} {'default s':>10} {'rates s':>8} {'ratio':>6} {'issues':>7} {'fairness':>9}  values agree")
    failed = False
    for n in args.rows:
        frame = make_frame(n, 1)
        snapshot = project.snapshots.create(name=f"rows {n}", dataset=dataset(frame, f"bias {n}"),
                                            model=Model(model_fitted=TwoFeatureModel()), bias_params=PARAMS)
        default_s, default = best(lambda: snapshot.scan_bias_metrics_rca(), args.repeats)
        rates_s, rates = best(lambda: snapshot.scan_bias_metrics_rca(metric_filter=RATES), args.repeats)
        agree = issues_of(default, RATES) == issues_of(rates, RATES)
        validation = frame.iloc[HELD_OUT:].reset_index(drop=True)
        fair = issues_of(default, ["individual_fairness"])
        for _, _, rule, value in fair:
            agree = agree and same(expected_fairness(validation, rule), value)
        failed = failed or not agree
        print(f"{n:10,} {default_s:10.2f} {rates_s:8.2f} {default_s / rates_s:5.1f}x {len(default[1]):7} "
              f"{len(fair):9}  {agree}", flush=True)
    if failed:
        raise SystemExit(1)


if __name__ == "__main__":
    main()
