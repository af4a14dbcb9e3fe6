"""Root-cause scans over 1M rows and 20 features (14 numeric, 6 categorical), against the time to sort
every column once.

    PYTHONPATH=build/dev/stage python bench/bench_rca_scans.py [rows]

Each scan is one pipeline run with the library's defaults (trees of depth 5, a minimum segment of 2 %
of the rows), after the model's predictions were computed once (the model returns them):

- IdentifyAccuracyMetricIssuesRCA: accuracy, true positive and true negative rate below 0.6;
- IdentifyBiasMetricIssuesRCA: the four rate bias metrics (the privileged minus the unprivileged group's
  value) above 0.1; individual fairness compares neighbouring rows, each candidate's neighbours afresh,
  and is left out;
- IdentifyFeatureDriftIssuesRCA: every feature by the population stability index and the
  Jensen-Shannon distance above 0.2 (the Kolmogorov-Smirnov measure ranks each candidate's values
  and is left out);
- IdentifyConceptDriftIssuesRCA: every feature by the Kullback-Leibler divergence above 0.2.

The reference is `numpy.argsort` of all 20 columns, in the same run: growing a tree cuts every column
of every node at up to 99 quantiles, so a scan of many trees costs at least that one sort; the goal is
each scan within 20x of it. The values agree when the scan found issues and every issue checked (the
first and the last three) has the score of the metric or measure computed on the segment's rows with
the library's metric and drift functions, or SciPy's `entropy` of the conditional target distributions
for concept drift (the comparison rows found by reading the segment's rule). The rules of the drift
segments are read here, apart from the library, in every form the searches write (bounds, negated
bounds, ranges, lists, exclusions, missing-value tests): the raw rule and the simplified one must hold
the same rows, in the base rows the segment's own.
"""
import ast
import math
import os
import re
import sys
import tempfile
import time

os.environ.setdefault("KIRV_DSN", "sqlite:///" + os.path.join(tempfile.mkdtemp(), "bench.db"))

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
from scipy.stats import entropy  # noqa: E402

import kirv.drift_measures as dm  # noqa: E402
import kirv.metrics as metrics  # noqa: E402
from kirv.biasparams import BiasParams  # noqa: E402
from kirv.datasets.pandas import BiasPandasDataset  # noqa: E402
from kirv.model import Model  # noqa: E402
from kirv.pipelines import (IdentifyAccuracyMetricIssuesRCA, IdentifyBiasMetricIssuesRCA,  # noqa: E402
                            IdentifyConceptDriftIssuesRCA, IdentifyFeatureDriftIssuesRCA)
from kirv.pipelines.identify_rca_drift_pipeline import calculate_breakpoints  # noqa: E402

CATEGORICAL = ["cat0", "cat1", "cat2", "cat3", "cat4", "gender"]
PARAMS = BiasParams("gender", ["male"], ["female"], 1, 0)


def make_frame(n, seed, shift=0.0):
    """The comparison rows (`shift`) move three numeric features and one categorical one, and the
    target's odds where cat0 is a."""
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({f"num{i}": np.round(rng.normal(shift if i < 3 else 0, 1, n), 3) for i in range(13)})
    frame["age"] = rng.integers(18, 90, n).astype(float)
    frame.loc[rng.random(n) < 0.02, "num0"] = np.nan
    for i, labels in enumerate([["a", "b", "c"], ["x", "y"], ["car", "home", "business", "study"],
                                ["own", "rent", "free"], ["web", "branch", "phone", "mail", "agent"]]):
        p = None if not shift or i != 2 else [0.2, 0.2, 0.4, 0.2]
        frame[f"cat{i}"] = np.array(labels, dtype=object)[rng.choice(len(labels), n, p=p)]
    frame["gender"] = np.array(["male", "female"], dtype=object)[rng.integers(0, 2, n)]
    logit = 0.8 * (frame["age"] > 60) + 0.5 * (frame["cat2"] == "business") - 0.3 * frame["num2"]
    logit -= 0.9 * (frame["gender"] == "female") * (frame["cat2"] == "business")
    if shift:
        logit += 1.2 * (frame["cat0"] == "a")  # the concept moves for cat0 == a
    target = (rng.random(n) < 1 / (1 + np.exp(-logit))).astype(int)
    frame.attrs["logit"] = logit.to_numpy()
    return frame, pd.Series(target, name="t")


class Stored:
    """A fitted classifier whose predictions were computed beforehand."""

    def __init__(self, predictions):
        self.predictions = predictions

    def predict(self, x):
        assert len(x) == len(self.predictions)
        return self.predictions


def dataset(frame, target, validation):
    columns = list(frame.columns)
    kw = dict(col={"features_col": columns, "cat_col": CATEGORICAL,
                   "cont_col": [c for c in columns if c not in CATEGORICAL]}, target_name="t", protected_name="gender")
    if validation:
        head = slice(0, 1000)
        return BiasPandasDataset(x_train=frame.iloc[head], y_train=target.iloc[head],
                                 protected_train=frame["gender"].iloc[head], x_valid=frame, y_valid=target,
                                 protected_valid=frame["gender"], **kw)
    return BiasPandasDataset(x_train=frame, y_train=target, protected_train=frame["gender"], **kw)


# One clause of a rule as the searches write it: a bound, an equality or an exclusion (`x` <= v,
# `x` > v, `c` == "a", `c` != "a"), a range (a < `x` <= b), a list (`c` in ["a", "b"]), a missing-value
# test (`x`.isna(), `x`.notna()), each possibly negated ("not ...").
CLAUSE = re.compile(r"""(?P<negated>not\s+)?(?:
      (?P<low>\S+)\s+(?P<low_op><=|<)\s+`(?P<range>[^`]+)`\s+(?P<high_op><=|<)\s+(?P<high>\S+)
    | `(?P<tested>[^`]+)`\.(?P<test>isna|notna)\(\)
    | `(?P<listed>[^`]+)`\s+in\s+(?P<values>\[.*\])
    | `(?P<column>[^`]+)`\s+(?P<op><=|<|>=|>|==|!=)\s+(?P<value>.+)
)""", re.X | re.S)
COMPARE = {"<=": np.less_equal, "<": np.less, ">=": np.greater_equal, ">": np.greater, "==": np.equal,
           "!=": np.not_equal}


def clauses_of(rule):
    """The clauses of a rule: its text cut at each " and " outside quoted values and lists."""
    out, start, quote, depth, i = [], 0, None, 0, 0
    while i < len(rule):
        c = rule[i]
        if quote:
            if c == "\\":
                i += 1
            elif c == quote:
                quote = None
        elif c in "'\"":
            quote = c
        elif c == "[":
            depth += 1
        elif c == "]":
            depth -= 1
        elif depth == 0 and rule.startswith(" and ", i):
            out.append(rule[start:i])
            start = i = i + 5
            continue
        i += 1
    out.append(rule[start:])
    return [c.strip() for c in out if c.strip()]


def compared(values, op, value):
    """The rows where `values op value` holds, as pandas' query reads it: a missing value meets no
    bound or equality (and so every "!=")."""
    if isinstance(value, str):
        hit = np.array([v == value for v in values], bool)
        return ~hit if op == "!=" else hit
    numbers = pd.to_numeric(pd.Series(values), errors="coerce").to_numpy(float)
    with np.errstate(invalid="ignore"):
        return COMPARE[op](numbers, float(value))


def rows_of(frame, rule):
    """The rows of a rule that a search wrote (its raw or its simplified form), read independently of
    the library: its clauses joined, each as pandas' query reads it, a negated clause holding every
    row the clause does not (missing values included)."""
    rows = np.ones(len(frame), bool)
    if rule == "all":  # the segment of all rows
        return rows
    for clause in clauses_of(rule):
        m = CLAUSE.fullmatch(clause)
        if m is None:
            raise ValueError(f"cannot read the clause {clause!r} of {rule!r}")
        if m["range"]:
            values = frame[m["range"]].to_numpy()
            hit = (compared(values, ">" if m["low_op"] == "<" else ">=", ast.literal_eval(m["low"]))
                   & compared(values, m["high_op"], ast.literal_eval(m["high"])))
        elif m["tested"]:
            hit = pd.isna(frame[m["tested"]]).to_numpy()
            hit = hit if m["test"] == "isna" else ~hit
        elif m["listed"]:
            values = frame[m["listed"]].to_numpy()
            hit = np.zeros(len(frame), bool)
            for v in ast.literal_eval(m["values"]):
                hit |= compared(values, "==", v)
        else:
            hit = compared(frame[m["column"]].to_numpy(), m["op"], ast.literal_eval(m["value"].strip()))
        rows &= ~hit if m["negated"] else hit
    return rows


def segment_rows(base, comparison, segment):
    """The rows of a drift segment in the base and in the comparison frame, read from its raw rule;
    None unless its simplified rule reads the same rows in both and the base rows are its mask."""
    rows = [rows_of(frame, segment.raw_business_rule) for frame in (base, comparison)]
    if not all(np.array_equal(r, rows_of(f, segment.business_rule)) for r, f in zip(rows, (base, comparison))):
        return None
    if not np.array_equal(rows[0], np.asarray(segment.mask)):
        return None
    return rows


def rules_read_back(pipeline, base, comparison, sample=40):
    """Whether the rules of segments spread over all the scan found (up to `sample`) read their rows."""
    segments = pipeline.get_segments()
    return all(segment_rows(base, comparison, s) is not None for s in segments[::max(1, len(segments) // sample)])


def check_metric_issues(pipeline, frame, target, predictions, sample=6):
    label, protected = target.to_numpy(), frame["gender"].to_numpy()
    segments = {s.name: s for s in pipeline.get_segments()}
    issues = pipeline.get_issues_output()
    for issue in issues[:sample // 2] + issues[-(sample // 2):]:
        rows = np.asarray(segments[issue.segment].mask)
        kw = dict(pred=predictions[rows], label=label[rows], positive_outcome_label=1, negative_outcome_label=0)
        if isinstance(pipeline, IdentifyBiasMetricIssuesRCA):
            value = metrics.metric_diff(metric=issue.metric, protected=protected[rows], privileged=["male"],
                                        unprivileged=["female"], **kw)[issue.metric.__name__]
        else:
            value = issue.metric(**kw)[issue.metric.__name__]
        if not math.isclose(value, issue.metric_value, rel_tol=1e-9, abs_tol=1e-12):
            return False
    return bool(issues)


def check_drift_issues(pipeline, base, comparison, d1, d2, sample=6):
    if not rules_read_back(pipeline, base, comparison):
        return False
    segments = {s.name: s for s in pipeline.get_segments()}
    edges = {}
    issues = pipeline.get_issues_output()
    # The issues of several features and segments: the first ones and the last ones.
    for issue in issues[:sample // 2] + issues[-(sample // 2):]:
        segment = segments[issue.segment]
        rows = segment_rows(base, comparison, segment)
        if rows is None:
            return False
        rows_b, rows_c = rows
        f = issue.feature
        if f in CATEGORICAL:
            options = dict(is_categorical=True)
        else:
            if f not in edges:
                edges[f] = calculate_breakpoints(base_dataset=d1, comparison_dataset=d2, name=f)
            options = dict(breakpoints=edges[f])
        value = issue.measure(base[f].to_numpy()[rows_b], comparison[f].to_numpy()[rows_c], **options).value
        if not math.isclose(value, issue.measure_value, rel_tol=1e-9, abs_tol=1e-12):
            return False
    return bool(issues)


def concept_score(base_feature, base_target, comparison_feature, comparison_target, all_feature, categorical,
                  bins=10):
    """The largest Kullback-Leibler divergence between the base and the comparison rows' target
    distributions within a class of the feature (quantile bins of all its values when continuous)."""
    if not categorical:
        present = all_feature[~np.isnan(all_feature)]
        edges = np.quantile(present, np.arange(bins) / bins)

        def classes(v):
            return np.where(np.isnan(v), -1, np.digitize(v, edges))
        base_feature, comparison_feature = classes(base_feature), classes(comparison_feature)
    targets = sorted(set(base_target) | set(comparison_target))
    best = 0.0
    for c in set(base_feature) & set(comparison_feature):
        if c == -1:
            continue
        b, o = base_target[base_feature == c], comparison_target[comparison_feature == c]
        p = [np.mean(b == t) for t in targets]
        q = [np.mean(o == t) for t in targets]
        best = max(best, float(entropy(p, q)))
    return best


def check_concept_issues(pipeline, base, comparison, target, other_target, sample=6):
    if not rules_read_back(pipeline, base, comparison):
        return False
    segments = {s.name: s for s in pipeline.get_segments()}
    issues = pipeline.get_issues_output()
    for issue in issues[:sample // 2] + issues[-(sample // 2):]:
        segment = segments[issue.segment]
        rows = segment_rows(base, comparison, segment)
        if rows is None:
            return False
        rows_b, rows_c = rows
        f = issue.feature
        values = np.concatenate([base[f].to_numpy(), comparison[f].to_numpy()])
        value = concept_score(base[f].to_numpy()[rows_b], target.to_numpy()[rows_b], comparison[f].to_numpy()[rows_c],
                              other_target.to_numpy()[rows_c], values if f not in CATEGORICAL else None,
                              f in CATEGORICAL)
        if not math.isclose(value, issue.measure_value, rel_tol=1e-9, abs_tol=1e-12):
            return False
    return bool(issues)


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    frame, target = make_frame(n, 5)
    other, other_target = make_frame(n, 6, shift=0.6)
    columns = [frame[c].to_numpy() for c in frame.columns]
    start = time.perf_counter()
    for c in columns:
        np.argsort(c)
    sort_time = time.perf_counter() - start
    print(f"rows: {n:,}; features: {len(frame.columns)} ({len(CATEGORICAL)} categorical); threads: {os.cpu_count()}")
    print(f"reference: numpy.argsort of all {len(columns)} columns: {sort_time:.2f} s")

    # The classifier that knows the odds of every row (its accuracy about 0.6).
    predictions = (frame.attrs.pop("logit") > 0).astype(int)
    other.attrs.pop("logit")
    validation = dataset(frame, target, True)
    base, comparison = dataset(frame, target, False), dataset(other, other_target, False)
    model = Model(model_fitted=Stored(predictions))
    scans = [
        ("IdentifyAccuracyMetricIssuesRCA", lambda: IdentifyAccuracyMetricIssuesRCA(
            model=model, dataset=validation, bias_params=PARAMS, threshold_lower=0.6),
         lambda p: check_metric_issues(p, frame, target, predictions)),
        ("IdentifyBiasMetricIssuesRCA", lambda: IdentifyBiasMetricIssuesRCA(
            model=model, dataset=validation, bias_params=PARAMS, ignore_lower_threshold=True,
            ignore_upper_threshold=False, threshold_lower=-0.1, threshold_upper=0.1,
            metric_filter=["demographic_parity", "equal_odds_tpr", "equal_odds_tnr", "equal_opportunity"]),
         lambda p: check_metric_issues(p, frame, target, predictions)),
        ("IdentifyFeatureDriftIssuesRCA", lambda: IdentifyFeatureDriftIssuesRCA(
            base_dataset=base, comparison_dataset=comparison, drift_measures=[dm.psi, dm.jensen_shannon],
            ignore_lower_threshold=True, ignore_upper_threshold=False, threshold_lower=0.0, threshold_upper=0.2),
         lambda p: check_drift_issues(p, frame, other, base, comparison)),
        ("IdentifyConceptDriftIssuesRCA", lambda: IdentifyConceptDriftIssuesRCA(
            base_dataset=base, comparison_dataset=comparison, drift_measures=[dm.kl_divergence],
            ignore_lower_threshold=True, ignore_upper_threshold=False, threshold_lower=0.0, threshold_upper=0.2),
         lambda p: check_concept_issues(p, frame, other, target, other_target)),
    ]
    print(f"{'scan':32} {'aggregates':>10} {'segments':>8} {'issues':>6} {'s':>7} {'x sort':>7}  values agree")
    worst = 0.0
    for name, make, check in scans:
        start = time.perf_counter()
        pipeline = make()
        pipeline.run()
        seconds = time.perf_counter() - start
        agree = check(pipeline)
        ratio = seconds / sort_time
        worst = max(worst, ratio)
        print(f"{name:32} {len(pipeline.get_aggregate_issues()):10} {len(pipeline.get_segments()):8} "
              f"{len(pipeline.get_issues_output()):6} {seconds:7.2f} {ratio:6.1f}x  {agree}")
        if agree is False:
            sys.exit(1)
    print(f"largest ratio: {worst:.1f}x (goal: within 20x)")


if __name__ == "__main__":
    main()
