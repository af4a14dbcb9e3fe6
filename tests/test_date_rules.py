"""Rules over a column of dates, zoned dates or durations that a search cuts at a threshold (a column
named continuous): in every tree family and every search over datasets, each rule reads back as
exactly its segment's rows, through the library's readers and through pandas comparisons of the
column with the instant or length the rule names. A threshold is a date or duration of the column's
unit and zone, written plainly: the data's dates fall on whole minutes, and so do the thresholds."""
import logging
import os
import re
import sys
import warnings

import numpy as np
import pandas as pd
import pytest
import scipy.stats

import kirv
import kirv.decisiontree as issue_trees
from kirv import projects
from kirv.algorithms import (KirvConceptDriftDecisionTree, KirvCorrelationDecisionTree, KirvDriftDecisionTreeDataset,
                             KirvDriftDecisionTreePandas, KirvMetricDecisionTreeDataset, KirvMetricDecisionTreePandas,
                             KirvProxyDecisionTree, KirvSkewDecisionTree)
from kirv.biasparams import BiasParams
from kirv.datasets import DatasetSegment
from kirv.datasets.pandas import SimplePandasDataset
from kirv.datasets.pandas.base_pandas_dataset import query_eval
from kirv.eda_decisiontree import KirvEDADecisionTree
from kirv.db.models import Scan, Segment as DbSegment
from kirv.model import DefaultRandomForestClassifier, Model
from kirv.pipelines import BiasEDAPipeline
from kirv.drift_measures import kolmogorov_smirnov, psi
from kirv.pipelines.eda_pipeline import hellinger_distance
from date_rules_support import clauses, pandas_rows
from recording_support import recording_db  # noqa: F401

sys.path.insert(0, os.path.join(os.path.dirname(__file__), os.pardir, "bench"))
from eda_recipe import walk  # noqa: E402

START = pd.Timestamp("2021-03-01")
# The column's kinds, made from naive dates over 60 days in whole minutes, some missing (NaT).
KINDS = {
    "dates": lambda when: when,
    "dates in seconds": lambda when: when.astype("datetime64[s]"),
    # Across the spring clock change of 2021-03-28: the rules carry both offsets.
    "zoned dates": lambda when: when.dt.tz_localize("Europe/Paris", nonexistent="shift_forward"),
    "durations": lambda when: when - START,
    "durations in milliseconds": lambda when: (when - START).astype("timedelta64[ms]"),
}
PARAMS = dict(protected="gender", privileged=["male"], unprivileged=["female"], positive_outcome_label=1,
              negative_outcome_label=0)


def frame(kind, seed, n=600, unit="min"):
    """`opened` of the kind, in whole minutes (or days); the target, the score and the gap between the
    groups lean on a week of dates (`in_week`)."""
    rng = np.random.default_rng(seed)
    steps = pd.Timedelta(days=60) // pd.Timedelta(1, unit)
    when = pd.Series(START + pd.to_timedelta(rng.integers(0, steps, n), unit)).where(rng.random(n) > 0.08)
    gender = rng.choice(["male", "female"], n).astype(object)
    x = pd.DataFrame({"gender": gender, "opened": KINDS[kind](when)})
    week = in_week(x.opened)
    x["score"] = rng.normal(size=n) + 1.5 * week
    t = ((week & (gender == "female")) | (rng.random(n) < 0.3)).astype(int)
    return x, pd.Series(t, name="t")


def in_week(opened):
    """Whether each date or duration falls in the week after 2021-03-20 (19 days after the start)."""
    if opened.dtype.kind == "m":
        low, high = pd.Timedelta(days=19), pd.Timedelta(days=26)
    else:
        tz = getattr(opened.dt, "tz", None)
        low, high = pd.Timestamp("2021-03-20", tz=tz), pd.Timestamp("2021-03-27", tz=tz)
    return ((opened > low) & (opened <= high)).to_numpy()


# ---------------------------------------------------------------------------------------------
# The searches: each grows its segments and gives back (rule, frame, rows) to read
# ---------------------------------------------------------------------------------------------

def issue_tree(cls, **kwargs):
    def grow(kind):
        x, t = frame(kind, 1)
        tree = cls(x, t.to_numpy(), protected="gender", privileged="male", unprivileged="female",
                   categorical=["gender"], continuous=["opened", "score"], min_samples=40, max_depth=4, **kwargs)
        return [(n.segment_name, x, n.mask) for n in walk(tree)[1:]]
    return grow


def frame_tree(make):
    def grow(kind):
        x, t = frame(kind, 1)
        later, later_t = frame(kind, 2)
        tree = make(x, t, later, later_t)
        tree.build_decision_tree()
        out = []
        for node in tree.nodes[1:]:
            out.append((node.segment_name, x, node.x_mask))
            if tree.disjoint_mask:
                out.append((node.segment_name, later, node.y_mask))
        # The listed segments, their rules simplified.
        for rule, (mask, *_) in tree.get_all_segments(simplify=True, include_segments_below_min=True).items():
            if rule != "all":
                out.append((rule, x, mask))
        return out
    return grow


BIAS = BiasParams(**{**PARAMS, "privileged": "male", "unprivileged": "female"})
COMMON = dict(categorical=["gender"], min_samples=40, max_depth=4)


def eda_tree(kind):
    x, t = frame(kind, 1)
    tree = KirvEDADecisionTree(x=x, y=np.where(t == 1, "yes", "no"), categorical=["gender"],
                               continuous=["opened", "score"], min_samples=20, max_depth=5,
                               distance_metric=hellinger_distance)
    out = [(n.segment_name, x, n.mask) for n in walk(tree)[1:]]
    summary = tree.get_demographic_summary()
    return out + list(zip(summary.segment, [x] * len(summary), summary.segment_mask))


def simple_dataset(x, t):
    return SimplePandasDataset(x_train=x, y_train=t, x_valid=x, y_valid=t, feature_names=list(x.columns),
                               categorical_features=["gender"], continuous_features=["opened", "score"],
                               target_name="t")


def guess(x):
    """Predictions that miss the positive outcomes of the week."""
    return np.where(in_week(x["opened"]), 0, x["score"].to_numpy() > 1.5).astype(int)


class Guess:
    def predict(self, x):
        return guess(x)


def dataset_tree(metric):
    def grow(kind):
        x, t = frame(kind, 1)
        base = simple_dataset(x, t)
        if metric:
            tree = KirvMetricDecisionTreeDataset(base, Model(model_fitted=Guess()), maximize=False, threshold=-1.0,
                                                 min_samples=40, max_depth=4)
            segment = DatasetSegment.VALIDATION
        else:
            tree = KirvDriftDecisionTreeDataset(base, simple_dataset(*frame(kind, 2)), "score", min_samples=40,
                                                max_depth=4, threshold=99.0, breakpoints=np.linspace(-4, 6, 11))
            segment = DatasetSegment.ALL
        tree.build_decision_tree()
        rows_of = base.features_validation if metric else base.features
        rows_of = rows_of.reset_index(drop=True)
        out = []
        for node in tree.nodes[1:]:
            # The dataset's condition, and the rule the node is named by.
            rows = np.asarray(base.get_eval(segment, node.x_mask), dtype=bool)
            assert rows.sum() == node.number_of_samples == base.filter_count(node.x_mask, dataset_segment=segment)
            out.append((node.segment_name, rows_of, rows))
        return out
    return grow


SEARCHES = {
    "skew issue tree": issue_tree(issue_trees.SkewIssueDecisionTree, threshold=0.99),
    "proxy issue tree": issue_tree(issue_trees.ProxyIssueDecisionTree, score_feature="score", threshold=0.99),
    "correlation issue tree": issue_tree(issue_trees.CorrelationIssueDecisionTree, score_feature="score",
                                         threshold=0.99),
    "proxy tree": frame_tree(lambda x, t, *_: KirvProxyDecisionTree(x, x[["gender"]], "score", BIAS, threshold=9.0,
                                                                    **COMMON)),
    "correlation tree": frame_tree(lambda x, t, *_: KirvCorrelationDecisionTree(x, t.to_frame(), "score", BIAS,
                                                                                threshold=9.0, **COMMON)),
    "skew tree": frame_tree(lambda x, t, *_: KirvSkewDecisionTree(x, t.to_frame(), "score", BIAS, threshold=9.0,
                                                                  **COMMON)),
    "drift tree": frame_tree(lambda x, t, later, _: KirvDriftDecisionTreePandas(
        x, later, "score", breakpoints=np.linspace(-4, 6, 11), threshold=99.0, **COMMON)),
    "concept drift tree": frame_tree(lambda x, t, later, later_t: KirvConceptDriftDecisionTree(
        x.assign(t=t), later.assign(t=later_t), "score", "t", threshold=99.0, **COMMON)),
    "metric tree": frame_tree(lambda x, t, *_: KirvMetricDecisionTreePandas(
        x, t.to_frame(), predictions=guess(x), maximize=False, threshold=-1.0, **COMMON)),
    "metric tree over a dataset": dataset_tree(metric=True),
    "drift tree over a dataset": dataset_tree(metric=False),
    "exploratory tree": eda_tree,
}


def thresholds(rule, x):
    """The dates and durations a rule compares `opened` with, as pandas reads them."""
    out = []
    for m in clauses(rule):
        if m["col"] == "opened" and m["op"] in ("<=", ">"):
            read = pd.Timedelta if x.opened.dtype.kind == "m" else pd.Timestamp
            out += [read(m["val"].strip('"'))] + ([read(m["low"])] if m["low"] is not None else [])
    return out


def read_back(search, kind):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # too few rows for a test of a small segment
        read = SEARCHES[search](kind)
    cut = 0
    for rule, x, rows in read:
        expected = np.asarray(rows, dtype=bool).tolist()
        assert pandas_rows(x, rule).tolist() == expected, rule
        assert np.asarray(query_eval(x, rule), dtype=bool).tolist() == expected, rule
        at = thresholds(rule, x)
        cut += len(at)
        if "zoned" in kind:
            assert all(v.tz is not None for v in at), rule
        if "dataset" not in search:  # the datasets' quantiles are cut where they fall
            assert all(v == v.floor("min") for v in at), rule
    assert cut >= 5


@pytest.mark.parametrize("kind", list(KINDS))
@pytest.mark.parametrize("search", list(SEARCHES))
def test_rules_over_dates_and_durations_read_back_as_their_rows(search, kind):
    read_back(search, kind)


@pytest.mark.parametrize("kind", list(KINDS))
@pytest.mark.parametrize("search", ["proxy tree", "correlation tree", "skew tree", "drift tree", "concept drift tree",
                                    "metric tree"])
def test_rules_over_dates_read_back_when_each_candidate_is_scored_alone(search, kind, caplog):
    # With debug lines recorded, the frame trees score each candidate through their hooks: the
    # column's values as the lookups give them (objects for zoned dates and units above nanoseconds).
    caplog.set_level(logging.DEBUG)
    read_back(search, kind)


def seconds(column):
    """Dates (since 1970-01-01 UTC) and durations in seconds, as pandas counts them."""
    origin = pd.Timedelta(0) if column.dtype.kind == "m" else pd.Timestamp(0, tz=getattr(column.dt, "tz", None))
    return (column - origin).dt.total_seconds()


def own_psi(base, comparison, **kwargs):
    """A measure of the caller's own, called on each side's values."""
    return psi(base, comparison, **kwargs)


@pytest.mark.parametrize("kind", list(KINDS))
def test_drift_of_dates_and_durations_is_measured_in_seconds(kind):
    # Bin edges in seconds, as the drift scans make them: the tree's measure reads the dates in seconds,
    # swept natively or called on each side.
    x, y = frame(kind, 1)[0], frame(kind, 2)[0]
    a, b = seconds(x.opened), seconds(y.opened)
    edges = np.linspace(min(a.min(), b.min()), max(a.max(), b.max()), 8)
    scores = []
    for measure in (psi, own_psi):
        tree = KirvDriftDecisionTreePandas(x, y, "opened", measure=measure, breakpoints=edges, is_categorical=False,
                                           threshold=99.0, **COMMON)
        tree.build_decision_tree()
        scores.append([(n.segment_name, n.score) for n in tree.nodes])
    assert scores[0] == scores[1] and len(scores[0]) > 1
    expected = psi(a.dropna().to_numpy(), b.dropna().to_numpy(), breakpoints=edges, is_categorical=False).value
    assert scores[0][0][1] == pytest.approx(expected, rel=1e-12) and expected > 0.01


def own_ks(base, comparison):
    """The Kolmogorov-Smirnov measure as a caller's own, called on each side's values."""
    return kolmogorov_smirnov(base, comparison)


@pytest.mark.parametrize("kind", list(KINDS))
def test_kolmogorov_smirnov_drift_of_dates_is_scipys_test_of_their_seconds(kind):
    # The built-in measure is swept natively over the dates' seconds; called on each side it reads
    # the seconds the tree hands it. Both give SciPy's p-values, node by node.
    x, y = frame(kind, 1)[0], frame(kind, 2)[0]
    scores = []
    for measure in (kolmogorov_smirnov, own_ks):
        tree = KirvDriftDecisionTreePandas(x, y, "opened", measure=measure, threshold=0.0, maximize=False, **COMMON)
        tree.build_decision_tree()
        scores.append([(n.segment_name, float(n.score)) for n in tree.nodes])
    assert scores[0] == scores[1] and len(scores[0]) > 1
    a, b = seconds(x.opened).dropna().to_numpy(), seconds(y.opened).dropna().to_numpy()
    assert scores[0][0][1] == scipy.stats.ks_2samp(a, b).pvalue


# ---------------------------------------------------------------------------------------------
# The searches over datasets: the bias-source scan and the exploratory pipeline
# ---------------------------------------------------------------------------------------------

def dataset(kind, named):
    """Dates named continuous, or dates of 60 days that the builder reads as categories."""
    x, t = frame(kind, 3, n=800, unit="min" if named else "D")
    data = x[["gender", "opened"]].assign(approved=t)
    kinds = dict(cont_col=["opened"]) if named else {}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # durations read as categories are read as their texts
        return kirv.BiasDatasetBuilder.dataset(data, label="approved", bias_params=BiasParams(**PARAMS),
                                               name="dated", **kinds)


@pytest.mark.parametrize("named", [True, False], ids=["named continuous", "the builder's choice"])
@pytest.mark.parametrize("kind", list(KINDS))
def test_bias_source_segments_over_dates_read_back_as_their_rows(recording_db, kind, named):
    ds = dataset(kind, named)
    assert ("opened" in ds.continuous_features) == named
    snapshot = projects.open("dated").snapshots.create(name="s", dataset=ds, model=None,
                                                       bias_params=BiasParams(**PARAMS))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        segments, _, _ = snapshot.scan_bias_sources(auto=True, minimum_segment_size=10)
    training = ds.features_training.reset_index(drop=True)
    dated = segments[segments.business_rule.str.contains("`opened`")]
    assert len(dated) >= 5
    for rule, mask, size in zip(dated.business_rule, dated["mask"], dated.number_of_samples):
        expected = np.asarray(mask, dtype=bool).tolist()
        assert ds.filter_count(rule, DatasetSegment.TRAINING) == size == sum(expected), rule
        assert np.asarray(ds.get_eval(DatasetSegment.TRAINING, rule), dtype=bool).tolist() == expected, rule
        assert pandas_rows(training, rule).tolist() == expected, rule
        assert all(v == v.floor("min") for v in thresholds(rule, training)), rule


@pytest.mark.parametrize("named", [True, False], ids=["named continuous", "the builder's choice"])
@pytest.mark.parametrize("kind", list(KINDS))
def test_exploratory_segments_over_dates_read_back_as_their_rows(kind, named):
    ds = dataset(kind, named)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        pipe = BiasEDAPipeline(dataset=ds, min_samples=20)
        pipe.run()
    summary = pipe.get_EDA_summary()
    features = ds.features.reset_index(drop=True)
    dated = [r for r in summary.segment if "`opened`" in r]
    assert len(dated) >= (3 if named else 1)
    if named:  # cut at thresholds
        assert any(re.search(r"`opened` (<=|>)", r) for r in dated)
    for rule, size, mask in zip(summary.segment, summary.sample_size, summary.segment_mask):
        assert ds.filter_count(rule) == size == mask.sum(), rule
        assert pandas_rows(features, rule).tolist() == mask.tolist(), rule
        assert all(v == v.floor("min") for v in thresholds(rule, features)), rule


# ---------------------------------------------------------------------------------------------
# The root-cause scans of a snapshot
# ---------------------------------------------------------------------------------------------

# Each scan with its arguments, the rows its segments are taken from and its model: the caller's
# own (which reads the dates as they are), or the default one fitted first.
CUT = dict(minimum_segment_size=20)
TINY = dict(thresholds={"psi": (0.0, 1e-12), "jensen_shannon": (0.0, 1e-12)})
ROOT_CAUSE = {
    "accuracy": ("scan_accuracy_metrics_rca", CUT, DatasetSegment.VALIDATION, "own"),
    "accuracy, default model": ("scan_accuracy_metrics_rca", CUT, DatasetSegment.VALIDATION, "default"),
    "bias": ("scan_bias_metrics_rca", dict(CUT, ignore_lower_threshold=False), DatasetSegment.VALIDATION, "own"),
    "drift": ("scan_drift_metrics_rca", dict(CUT, **TINY), DatasetSegment.ALL, "own"),
    "target drift": ("scan_target_drift_metrics_rca", dict(CUT, ignore_lower_threshold=False), DatasetSegment.ALL,
                     "own"),
    "concept drift": ("scan_concept_drift_metrics_rca", CUT, DatasetSegment.ALL, "own"),
}


def scanned_snapshot(kind, model):
    def made(seed, name):
        x, t = frame(kind, seed)
        return kirv.BiasDatasetBuilder.dataset(x.assign(approved=t), label="approved", bias_params=BiasParams(**PARAMS),
                                               name=name, cat_col=["gender"], cont_col=["opened", "score"])
    base = made(1, "dated")
    if model == "own":
        model = Model(model_fitted=Guess())
    else:
        model = DefaultRandomForestClassifier(random_state=0, n_estimators=10)
        model.fit(base.features_training, base.target_training)
    return projects.open("dated").snapshots.create(name="s", dataset=base, comparison_dataset=made(2, "later"),
                                                   model=model, bias_params=BiasParams(**PARAMS))


@pytest.mark.parametrize("kind", ["dates", "dates in seconds", "zoned dates", "durations"])
@pytest.mark.parametrize("scan", list(ROOT_CAUSE))
def test_root_cause_segments_over_dates_read_back_as_their_rows(recording_db, scan, kind):
    method, kwargs, part, model = ROOT_CAUSE[scan]
    snapshot = scanned_snapshot(kind, model)
    ds = snapshot.dataset
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        segments, issues, _ = getattr(snapshot, method)(**kwargs)
    [record] = recording_db.query(Scan).all()
    assert record.status.value == "completed"
    assert (sorted(s.business_rule for s in recording_db.query(DbSegment).filter_by(scan_id=record.id))
            == sorted(segments.business_rule))
    rows = (ds.features_validation if part == DatasetSegment.VALIDATION else ds.features).reset_index(drop=True)
    dated = segments[segments.business_rule.str.contains("`opened`")]
    assert len(dated) >= 2
    for rule, mask, size in zip(dated.business_rule, dated["mask"], dated.number_of_samples):
        expected = np.asarray(mask, dtype=bool).tolist()
        assert ds.filter_count(rule, part) == size == sum(expected), rule
        assert np.asarray(ds.get_eval(part, rule), dtype=bool).tolist() == expected, rule
        assert pandas_rows(rows, rule).tolist() == expected, rule
    if method == "scan_drift_metrics_rca":
        # The drift of the dates over all rows is the threshold scan's: both count them in seconds.
        _, whole, _ = snapshot.scan_drift_metrics(drift_measures=["psi", "jensen_shannon"], **TINY)
        at_all = issues[(issues.segment == 0) & (issues.feature == "opened")]
        found = {m.__name__: v for m, v in zip(at_all.measure, at_all.measure_value)}
        expected = {m.__name__: v for f, m, v in zip(whole.feature, whole.measure, whole.measure_value) if f == "opened"}
        assert found == pytest.approx(expected, rel=1e-12) and len(found) == 2
