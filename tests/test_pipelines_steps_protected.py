"""The protected-group statistics step and the target and demographic leakage steps, run through
small pipelines of their own."""
import datetime
import inspect
import json
import logging
import math

import numpy as np
import pandas as pd
import pytest
from scipy import stats
from scipy.stats.contingency import association

from kirv.biasparams import BiasParams
from kirv.measures import Measure, cramersv, pearsons, pointbiserial, rankbiserial
from kirv.metrics import equal_opportunity
from kirv.pipeline import Pipeline, PipelineState
from kirv.pipelines.steps import DemographicLeakageStep, ProtectedStatsStep, TargetLeakageStep
from kirv.store import Store

from protected_support import BIAS, bias_dataset, fixed, masks_of, pipeline_for, records, run

NAN = float("nan")
AGGREGATES = ["missing_sample", "low_unpriv_sample", "low_priv_sample", "skewed_priv_sample", "skewed_unpriv_sample",
              "low_volume_group", "limited_features_issue"]
OUTPUTS = ["nr_issues_tested", "sampling_dataframe_clean", "sampling_json", "proxy_dataframe_clean", "proxy_json",
           "corr_dataframe_clean", "corr_json", "issues_dataframe_final", "issues_json", "issues_summary",
           "issues_summary_json"]


def same(a, b):
    return (isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b)) or a == b


def random_frame(n=300, seed=0, levels=2):
    rng = np.random.default_rng(seed)
    s = rng.integers(0, levels, n)
    x = pd.DataFrame({"a": rng.normal(size=n) + 0.8 * s, "c": rng.integers(0, 3, n)})
    y = (x["a"] + rng.normal(size=n) > 0.4).astype(int).to_numpy()
    return x, y, s


# ---------------------------------------------------------------------------------------------
# Constructors
# ---------------------------------------------------------------------------------------------


@pytest.mark.parametrize("cls, defaults", [
    (ProtectedStatsStep, dict(low_priv_sample_threshold=0.8, low_unpriv_sample_threshold=0.8, priv_skew_threshold=0.2,
                              unpriv_skew_threshold=0.2, limited_features_threshold=0.2, correlation_threshold=0.2,
                              proxy_threshold=0.5, group_threshold=1000, continuous_continuous_measure=pearsons,
                              categorical_categorical_measure=cramersv, binary_continuous_measure=pointbiserial,
                              categorical_continuous_measure=rankbiserial)),
    (TargetLeakageStep, dict(issue_metric=np.corrcoef, issue_threshold=0.9, group_threshold=1000)),
    (DemographicLeakageStep, dict(issue_metric=np.corrcoef, issue_threshold=0.9, group_threshold=1000)),
])
def test_constructors_store_their_settings_in_order(cls, defaults):
    assert vars(cls()) == defaults and list(vars(cls())) == list(defaults)
    assert list(inspect.signature(cls.__init__).parameters)[1:] == list(defaults)
    assert vars(cls(*range(len(defaults)))) == dict(zip(defaults, range(len(defaults))))
    assert str(inspect.signature(cls.execute)) == "(self, log, pipeline)"
    with pytest.raises(TypeError):
        cls().execute(logging.getLogger("t"), Pipeline(), extra=1)


# ---------------------------------------------------------------------------------------------
# The summary tables of a planted fixture: 3 segments, 2 features
# ---------------------------------------------------------------------------------------------


def planted(x="x", k="k"):
    """Segment 0 (40 rows): positive rates 0.75 / 0.25 (skewed against the unprivileged), x follows
    the target among the privileged only (a correlation gap), bias difference 0.5. Segment 1 (10
    rows, below the threshold of 20): no unprivileged negative. Segment 2 (30 rows): positive rates
    0.2 / 0.6 (skewed against the privileged), x equals the protected value (a proxy). The
    categorical k is independent of group and outcome everywhere. The two features are labelled
    `x` and `k`."""
    rows = []  # (segment, s, y, x, k)
    spread = [0, 0.5, 1, 1, 1.25]
    rows += [(0, 1, 1, 1.0, int(i < 3)) for i in range(15)] + [(0, 1, 0, 0.0, int(i < 1)) for i in range(5)]
    rows += [(0, 0, 1, spread[i], int(i < 1)) for i in range(5)] + [(0, 0, 0, spread[i % 5], int(i < 3)) for i in range(15)]
    rows += [(1, 1, 1, 1.0, 0)] * 3 + [(1, 1, 0, 1.0, 0)] * 2 + [(1, 0, 1, 1.0, 0)] * 5
    rows += [(2, 1, 1, 1.0, i % 2) for i in range(2)] + [(2, 1, 0, 1.0, i % 2) for i in range(8)]
    rows += [(2, 0, 1, 0.0, i % 2) for i in range(12)] + [(2, 0, 0, 0.0, i % 2) for i in range(8)]
    t = pd.DataFrame(rows, columns=["segment", "s", "y", "x", "k"])
    features = t[["x", "k"]].set_axis(pd.Index([x, k], dtype=object), axis=1)
    d = bias_dataset(features, t["y"], t["s"], cat=[k])
    return d, masks_of(t["segment"])


def test_planted_issues_table_summary_and_issue_order():
    d, masks = planted()
    p = run([ProtectedStatsStep(group_threshold=20)], d, masks, bias_metrics={0: 0.5, 1: 0.1, 2: 0.1})
    s = p.store
    assert records(s.sampling_dataframe_clean)[0] == dict(
        segment=0, vol_priv_pos=15, vol_priv_neg=5, vol_unpriv_pos=5, vol_unpriv_neg=15, sample_issue1="no_issue",
        sample_issue2="no_issue", sample_issue3="skewed_unpriv_sample", group_volume=40)
    table = [(r["segment"], r["issue"], r["features"]) for r in records(s.issues_dataframe_final)]
    assert table == [(0, "correlation_issue", ["x"]), (0, "limited_features_issue", None), (0, "no_volume_issue", None),
                     (0, "skewed_unpriv_sample", None), (0, None, None),
                     (1, "low_volume_group", None), (1, "missing_sample", None),
                     (2, "no_volume_issue", None), (2, "proxy_issue", ["x"]), (2, "skewed_priv_sample", None),
                     (2, None, None)]
    assert json.loads(s.issues_summary_json) == records(s.issues_summary) == [
        dict(issue="correlation_issue", features="x", segments=[0]),
        dict(issue="limited_features_issue", features="N/A", segments=[0]),
        dict(issue="proxy_issue", features="x", segments=[2]),
        dict(issue="skewed_priv_sample", features="N/A", segments=[2]),
        dict(issue="skewed_unpriv_sample", features="N/A", segments=[0]),
        dict(issue="low_volume_group", features=None, segments=[1]),
        dict(issue="missing_sample", features=None, segments=[1])]
    # Issues reach the pipeline phase by phase; every one names its segment as the masks do.
    assert [(i.name, i.segment, i.feature) for i in p.issues] == [
        ("low_volume_group", 1, None), ("skewed_unpriv_sample", 0, None), ("missing_sample", 1, None),
        ("skewed_priv_sample", 2, None), ("proxy_issue", 2, "x"), ("correlation_issue", 0, "x"),
        ("limited_features_issue", 0, None)]
    assert all(type(i.segment) is int for i in p.issues)
    limited = p.issues[-1]
    assert (limited.metric, limited.metric_value, limited.threshold) == (equal_opportunity, 0.5, (0.0, 0.2))
    # The skew found for segment 2 counts as found: the summary and the aggregate agree.
    found = {a.name: a.issues_found for a in p.aggregate_issues[:7]}
    assert found == dict(missing_sample=1, low_unpriv_sample=0, low_priv_sample=0, skewed_priv_sample=1,
                         skewed_unpriv_sample=1, low_volume_group=1, limited_features_issue=1)
    assert s.nr_issues_tested == 6
    # The clean tables and their texts leave segment 1 out and keep the labels the rows had.
    proxy = json.loads(s.proxy_json)
    assert proxy["columns"] == ["segment", "feature_name", "correlation", "proxy_issue", "group_volume", "rank_proxy"]
    assert [r[0] for r in proxy["data"]] == [0, 0, 2, 2] and proxy["index"] == list(s.proxy_dataframe_clean.index)
    assert sorted(proxy["index"]) == [0, 1, 4, 5]
    corr = json.loads(s.corr_json)
    assert [r[0] for r in corr["data"]] == [0, 0, 2, 2]


@pytest.mark.parametrize("x, k", [
    (pd.Timestamp("2020-01-01"), pd.Period("2020-01", "M")),
    (pd.Timestamp("2020-01-01", tz="Europe/Berlin"), pd.Timedelta(5, "s")),
    (datetime.date(2021, 3, 4), 7),
], ids=["Timestamp and Period", "zoned Timestamp and Timedelta", "date and number"])
def test_the_json_texts_name_features_labelled_by_dates_durations_and_periods_by_their_text(x, k):
    d, masks = planted(x, k)
    s = run([ProtectedStatsStep(group_threshold=20)], d, masks, bias_metrics={0: 0.5, 1: 0.1, 2: 0.1}).store

    def texts(values):
        return [None if v is None or v != v else [str(f) for f in v] if isinstance(v, list) else str(v)
                for v in values]

    # The tables keep the labels as they are; their texts name each column as Python writes it.
    for table, text in ((s.proxy_dataframe_clean, s.proxy_json), (s.corr_dataframe_clean, s.corr_json)):
        written = json.loads(text)
        names = [row[written["columns"].index("feature_name")] for row in written["data"]]
        assert set(table["feature_name"]) == {x, k} and names == texts(table["feature_name"])
    written = json.loads(s.issues_json)
    assert [row[2] for row in written["data"]] == texts(s.issues_dataframe_final["features"])
    assert [str(x)] in [row[2] for row in written["data"]]
    summary = {(r["issue"], r["features"]) for r in json.loads(s.issues_summary_json)}
    assert {("correlation_issue", str(x)), ("proxy_issue", str(x))} <= summary


# ---------------------------------------------------------------------------------------------
# Set-up: threshold rows, aggregates, segments, low-volume groups
# ---------------------------------------------------------------------------------------------


def test_threshold_rows_aggregates_and_segments():
    x, y, s = random_frame(60)
    masks = {7: np.arange(60) < 30, 3: np.arange(60) >= 30, 5: np.arange(60) < 29}
    parent = Store()
    parent.thresholds = [("Other", "x", 1)]
    step = ProtectedStatsStep(group_threshold=30)
    p = run([step], bias_dataset(x, y, s), masks, store=Store(parent_store=parent))
    rows = parent.thresholds
    assert rows[0] == ("Other", "x", 1) and [r[1] for r in rows[1:]] == [
        "group_threshold", "low_priv_sample_threshold", "low_unpriv_sample_threshold", "priv_skew_threshold",
        "unpriv_skew_threshold", "correlation_threshold", "limited_features_threshold", "proxy_threshold"]
    assert all(r[0] == "ProtectedStatsStep" for r in rows[1:]) and p.store.thresholds is rows
    assert [a.name for a in p.aggregate_issues[:7]] == AGGREGATES
    assert [a.threshold for a in p.aggregate_issues[:7]] == [(0.0, 0.0), (0.0, 0.8), (0.0, 0.8), (0.0, 0.2), (0.0, 0.2),
                                                             (30, math.inf), (0.0, 0.2)]
    assert [g.name for g in p.segments] == [7, 3, 5] and [g.number_of_samples for g in p.segments] == [30, 30, 29]
    low = [i for i in p.issues if i.name == "low_volume_group"]
    assert [(i.segment, i.threshold) for i in low] == [(5, (30, math.inf))]
    assert p.aggregate_issues[5].total_issues_tested == 3
    step.group_threshold = 10
    p.run()
    assert len(parent.thresholds) == 17 and parent.thresholds[9] == ("ProtectedStatsStep", "group_threshold", 10)
    assert not [i for i in p.issues if i.name == "low_volume_group"]


def test_a_segment_with_the_business_rule_of_another_is_recorded_once_and_still_tested():
    x, y, s = random_frame(40)
    masks = {0: np.arange(40) < 20, 1: np.arange(40) < 5}
    p = run([ProtectedStatsStep(group_threshold=10)], bias_dataset(x, y, s), masks,
            segment_business_rules={0: "a > 1", 1: "a > 1"})
    assert [g.name for g in p.segments] == [0]
    assert [i.segment for i in p.issues if i.name == "low_volume_group"] == [1]


def test_no_segments_finish_with_empty_outputs():
    x, y, s = random_frame(20)
    p = run([ProtectedStatsStep()], bias_dataset(x, y, s), {}, bias_metrics={})
    assert p.state is PipelineState.COMPLETE and not p.issues and not p.segments
    assert [(a.name, a.total_issues_tested) for a in p.aggregate_issues] == [(n, 0) for n in AGGREGATES]
    for name in OUTPUTS:
        assert hasattr(p.store, name), name
    assert p.store.issues_dataframe_final.empty and list(p.store.issues_summary.columns) == ["issue", "features",
                                                                                             "segments"]
    assert json.loads(p.store.issues_summary_json) == []
    assert list(p.store.proxy_dataframe_clean.columns)[-1] == "rank_proxy"


@pytest.mark.parametrize("entry", ["dataset", "segment_masks", "segment_business_rules", "bias_params",
                                   "segment_bias_metrics"])
def test_a_missing_store_entry_fails_the_run_before_any_output(entry):
    x, y, s = random_frame(30)
    p = pipeline_for([ProtectedStatsStep(group_threshold=5)], bias_dataset(x, y, s), {0: np.ones(30, bool)},
                     without=[entry])
    with pytest.raises(AttributeError, match=entry):
        p.run()
    assert p.state is PipelineState.FAILED and len(p.store.thresholds) == 8
    assert not any(hasattr(p.store, name) for name in OUTPUTS)


@pytest.mark.parametrize("mask, error", [(np.ones(29, bool), IndexError), (np.ones(30), TypeError)])
def test_masks_that_do_not_fit_the_split_fail(mask, error):
    x, y, s = random_frame(30)
    with pytest.raises(error):
        run([ProtectedStatsStep()], bias_dataset(x, y, s), {0: mask})


# ---------------------------------------------------------------------------------------------
# Measure choice
# ---------------------------------------------------------------------------------------------


class OnlyListed:
    """A dataset whose continuous features are "a" alone: "o" is in neither list."""

    def __init__(self, dataset):
        self.dataset = dataset

    def __getattr__(self, name):
        return getattr(self.dataset, name)

    continuous_features = ["a"]


def chosen(step_kwargs=None, levels=2, target=None, target_categorical=True, validation=False, **entries):
    """The proxy and correlation measure names of the continuous feature "a", the categorical "c"
    and the feature "o" of neither list."""
    x, y, s = random_frame(60, levels=levels)
    x["o"] = x["a"]
    y = y if target is None else target
    d = OnlyListed(bias_dataset(x, y, s, cat=["c"], validation=validation, target_categorical=target_categorical))
    names = {n: fixed(0.0, n) for n in ("cc", "kk", "bc", "kc")}
    kwargs = dict(continuous_continuous_measure=names["cc"], categorical_categorical_measure=names["kk"],
                  binary_continuous_measure=names["bc"], categorical_continuous_measure=names["kc"])
    kwargs.update(step_kwargs or {})
    p = run([ProtectedStatsStep(group_threshold=1, **kwargs)], d, {0: np.ones(60, bool)}, **entries)
    kinds = {}
    for a in p.aggregate_issues[7:]:
        kinds.setdefault(a.name, []).append(a.measure.__name__)
    return kinds["proxy_issue"], kinds["correlation_issue"]


@pytest.mark.parametrize("levels, validation, proxy", [
    (2, False, ["bc", "kk"]),   # a and o continuous-or-other, c categorical
    (3, False, ["kc", "kk"]),
    (3, True, ["bc", "kk"]),    # no training rows: no distinct protected values counted, so at most two
])
def test_proxy_measure_by_feature_kind_and_protected_values(levels, validation, proxy):
    assert chosen(levels=levels, validation=validation)[0] == proxy


@pytest.mark.parametrize("target, categorical, correlation", [
    (None, True, ["bc", "kk"]),                         # two target values: a and o binary, c categorical
    (np.zeros(60, int), True, ["kc", "kk"]),           # one value is not two
    (np.arange(60) % 3, True, ["kc", "kk"]),
    (None, False, ["cc", "kc"]),                        # a continuous; c and o by category
])
def test_correlation_measure_by_feature_and_target_kind(target, categorical, correlation):
    assert chosen(target=target, target_categorical=categorical)[1] == correlation


def test_measures_chosen_by_the_segment_trees_win():
    special = fixed(0.0, "special")
    kinds = chosen(measure_dict={"proxy": {"c": special}, "correlation": {"a": special, "zzz": special}})
    assert kinds == (["bc", "special", "kk"], ["special", "kk", "bc"])
    with pytest.raises(KeyError):
        chosen(measure_dict={"correlation": {}})


# ---------------------------------------------------------------------------------------------
# Sampling verdicts
# ---------------------------------------------------------------------------------------------


def cells(priv_pos, priv_neg, unpriv_pos, unpriv_neg):
    """Rows of one segment with the given cells, plus rows that fall into no cell."""
    s = [1] * (priv_pos + priv_neg) + [0] * (unpriv_pos + unpriv_neg) + [5, 1]
    y = [1] * priv_pos + [0] * priv_neg + [1] * unpriv_pos + [0] * unpriv_neg + [1, 7]
    return pd.DataFrame({"a": np.arange(len(s), dtype=float)}), y, s


@pytest.mark.parametrize("volumes, kwargs, verdicts, counts", [
    ((0, 5, 4, 4), {}, ("missing_sample",) * 3, dict(missing_sample=(1, 1))),
    ((40, 40, 10, 10), {}, ("no_issue",) * 3, dict(missing_sample=(1, 0), low_unpriv_sample=(1, 0),
                                                   low_priv_sample=(1, 0), skewed_priv_sample=(1, 0),
                                                   skewed_unpriv_sample=(1, 0))),
    ((41, 40, 9, 10), {}, ("no_issue", "low_unpriv_sample", "no_issue"),
     dict(missing_sample=(1, 0), low_unpriv_sample=(1, 1), low_priv_sample=(1, 0))),
    ((10, 9, 41, 40), {}, ("no_issue", "low_priv_sample", "no_issue"),
     dict(low_unpriv_sample=(1, 0), low_priv_sample=(1, 1))),
    ((5, 5, 5, 5), dict(low_priv_sample_threshold=0.4, low_unpriv_sample_threshold=0.4),
     ("no_issue", "low_unpriv_sample", "no_issue"), dict(low_unpriv_sample=(1, 1), low_priv_sample=(1, 0))),
    ((5, 5, 15, 5), {}, ("no_issue", "no_issue", "skewed_priv_sample"),
     dict(skewed_priv_sample=(1, 1), skewed_unpriv_sample=(0, 0))),
    ((5, 5, 15, 5), dict(priv_skew_threshold=0.25), ("no_issue",) * 3,
     dict(skewed_priv_sample=(1, 0), skewed_unpriv_sample=(1, 0))),
    ((15, 5, 5, 5), {}, ("no_issue", "no_issue", "skewed_unpriv_sample"),
     dict(skewed_priv_sample=(0, 0), skewed_unpriv_sample=(1, 1))),
])
def test_sampling_verdicts_and_counts(volumes, kwargs, verdicts, counts):
    x, y, s = cells(*volumes)
    p = run([ProtectedStatsStep(group_threshold=1, **kwargs)], bias_dataset(x, y, s), {4: np.ones(len(s), bool)})
    row = records(p.store.sampling_dataframe_clean)[0]
    assert (row["vol_priv_pos"], row["vol_priv_neg"], row["vol_unpriv_pos"], row["vol_unpriv_neg"]) == volumes
    assert row["group_volume"] == sum(volumes) + 2
    assert (row["sample_issue1"], row["sample_issue2"], row["sample_issue3"]) == verdicts
    aggregates = {a.name: (a.total_issues_tested, a.issues_found) for a in p.aggregate_issues[:5]}
    for name, expected in counts.items():
        assert aggregates[name] == expected, name
    raised = [i for i in p.issues if i.name in verdicts and i.name != "no_issue"]
    assert all(i.segment == 4 and i.feature is None and math.isnan(i.measure_value) for i in raised)


def test_cells_agree_with_crosstab_for_text_groups_and_several_privileged_values():
    rng = np.random.default_rng(3)
    n = 500
    s = rng.choice(["a", "b", "c", "d"], n)
    y = rng.choice(["yes", "no", "maybe"], n)
    seg = rng.integers(0, 4, n)
    bias = BiasParams("s", ["a", "b"], "c", "yes", "no")
    p = run([ProtectedStatsStep(group_threshold=1)], bias_dataset({"f": rng.normal(size=n)}, y, s), masks_of(seg),
            bias=bias)
    table = p.store.sampling_dataframe_clean.set_index("segment")
    for label in range(4):
        m = seg == label
        group = np.where(np.isin(s[m], ["a", "b"]), "priv", np.where(s[m] == "c", "unpriv", "none"))
        counts = pd.crosstab(group, y[m])
        for cell, (g, outcome) in dict(vol_priv_pos=("priv", "yes"), vol_priv_neg=("priv", "no"),
                                       vol_unpriv_pos=("unpriv", "yes"), vol_unpriv_neg=("unpriv", "no")).items():
            assert table.loc[label, cell] == counts.loc[g, outcome]
        assert table.loc[label, "group_volume"] == m.sum()


# ---------------------------------------------------------------------------------------------
# Proxy and correlation measures
# ---------------------------------------------------------------------------------------------


def rank_biserial(groups, values):
    """The pair of categories (in order of appearance) with the largest |2U / (n1 n2) - 1|."""
    order = list(pd.unique(groups))
    best = NAN
    for i in range(len(order)):
        for j in range(i + 1, len(order)):
            a, b = values[groups == order[i]], values[groups == order[j]]
            r = 2 * stats.mannwhitneyu(a, b).statistic / (len(a) * len(b)) - 1
            best = r if math.isnan(best) or abs(r) > abs(best) else best
    return best


def cramer(a, b):
    return association(pd.crosstab(a, b).to_numpy(), method="cramer", correction=False)


@pytest.mark.parametrize("levels, categorical_target", [(2, True), (3, True), (2, False)])
def test_measure_values_agree_with_scipy(levels, categorical_target):
    x, y, s = random_frame(400, seed=levels, levels=levels)
    seg = np.random.default_rng(1).integers(0, 2, 400)
    d = bias_dataset(x, y, s, cat=["c"], target_categorical=categorical_target)
    p = run([ProtectedStatsStep(group_threshold=1, proxy_threshold=2, correlation_threshold=3)], d, masks_of(seg),
            bias=BiasParams("s", 1, 0, 1, 0))
    proxy = p.store.proxy_dataframe_clean.set_index(["segment", "feature_name"])
    corr = p.store.corr_dataframe_clean.set_index(["segment", "feature_name"])
    for label in (0, 1):
        m = seg == label
        a, c, t, g = x["a"].to_numpy()[m], x["c"].to_numpy()[m], y[m], s[m]
        expected_proxy = stats.pointbiserialr(g, a).statistic if levels == 2 else rank_biserial(g, a)
        assert proxy.loc[(label, "a"), "correlation"] == pytest.approx(expected_proxy, abs=1e-12)
        assert proxy.loc[(label, "c"), "correlation"] == pytest.approx(cramer(c, g), abs=1e-12)
        for group, column in ((g == 1, "corr_privileged"), (g == 0, "corr_unprivileged")):
            expected = (stats.pointbiserialr(t[group], a[group]).statistic if categorical_target
                        else stats.pearsonr(t[group], a[group]).statistic)
            assert corr.loc[(label, "a"), column] == pytest.approx(expected, abs=1e-12)
            expected_c = cramer(c[group], t[group]) if categorical_target else rank_biserial(c[group], t[group])
            assert corr.loc[(label, "c"), column] == pytest.approx(expected_c, abs=1e-12)
        row = corr.loc[(label, "a")]
        assert row["correlation_difference"] == pytest.approx(abs(row["corr_unprivileged"] - row["corr_privileged"]))


def test_argument_order_follows_the_feature_kind():
    calls = []

    def recorder(first, second):
        calls.append((float(np.max(first)), float(np.max(second))))
        return Measure("recorder", 0.0)

    x = pd.DataFrame({"cat": [10.0, 11, 12, 13], "num": [20.0, 21, 22, 23]})
    d = bias_dataset(x, [1, 0, 1, 0], [1, 1, 0, 0], cat=["cat"])
    run([ProtectedStatsStep(group_threshold=1, categorical_categorical_measure=recorder,
                            binary_continuous_measure=recorder)], d, {0: np.ones(4, bool)})
    # Proxies: (cat, protected), then (protected, num); correlations per group: (cat, target),
    # then (target, num).
    assert calls == [(13.0, 1.0), (1.0, 23.0), (11.0, 1.0), (13.0, 1.0), (1.0, 21.0), (1.0, 23.0)]


@pytest.mark.parametrize("value, verdict", [(-0.6, "proxy_issue"), (0.5, "no_issue"), (-0.5, "no_issue"),
                                            (NAN, "untested")])  # no association measured: no pass
def test_proxy_threshold(value, verdict):
    x, y, s = random_frame(30)
    p = run([ProtectedStatsStep(group_threshold=1, binary_continuous_measure=fixed(value),
                                categorical_categorical_measure=fixed(value))], bias_dataset(x, y, s),
            {0: np.ones(30, bool)})
    assert {r["proxy_issue"] for r in records(p.store.proxy_dataframe_clean)} == {verdict}
    aggregate = p.aggregate_issues[7]
    assert (aggregate.name, aggregate.total_issues_tested) == ("proxy_issue", 0 if verdict == "untested" else 2)
    issues = [i for i in p.issues if i.name == "proxy_issue"]
    assert len(issues) == aggregate.issues_found == (2 if verdict == "proxy_issue" else 0)
    assert all(i.measure_value == value and i.threshold == (0.0, 0.5) for i in issues)


def by_group(priv, unpriv):
    """A measure that answers `priv` on the privileged rows (feature values of 100 and more) and
    `unpriv` on the others."""
    def measure(first, second):
        return Measure("by_group", priv if np.min(second) >= 100 else unpriv)
    return measure


@pytest.mark.parametrize("priv, unpriv, verdict, difference", [
    (0.25, 0.5, "correlation_issue", 0.25),
    (0.5, 0.25, "correlation_issue", 0.25),
    (0.26, 0.5, "no_issue", 0.24),
    (NAN, 0.5, "untested", NAN),     # undefined in one group: nothing decided, no pass
])
def test_correlation_threshold(priv, unpriv, verdict, difference):
    x = pd.DataFrame({"a": [100.0, 101, 102, 103, 1, 2, 3, 4]})
    d = bias_dataset(x, [1, 0, 1, 0, 1, 0, 1, 0], [1, 1, 1, 1, 0, 0, 0, 0])
    p = run([ProtectedStatsStep(group_threshold=1, correlation_threshold=0.25, binary_continuous_measure=by_group(
        priv, unpriv))], d, {0: np.ones(8, bool)})
    row = p.store.corr_dataframe_clean.iloc[0]
    assert row["correlation_issue"] == verdict
    assert same(row["correlation_difference"], difference) or row["correlation_difference"] == pytest.approx(difference)
    issues = [i for i in p.issues if i.name == "correlation_issue"]
    assert len(issues) == (verdict == "correlation_issue")
    assert p.aggregate_issues[-1].total_issues_tested == (verdict != "untested")


def test_ranks_by_strength_and_sort_orders():
    # The measure answers the feature's value on the first row it is given: the proxy is the value
    # of row 0 (privileged), the correlation of each group the value of its first row.
    def carried(first, second):
        return Measure("carried", float(second[0]))

    # Proxies 0.7, -0.9, 0.2, 0.7; correlation differences 0, 1.0, 0.3, 0.6.
    x = pd.DataFrame({"f1": [0.7, 0.7] * 2, "f2": [-0.9, 0.1] * 2, "f3": [0.2, 0.5] * 2, "f4": [0.7, 0.1] * 2})
    d = bias_dataset(x, [1, 0, 1, 0], [1, 0, 1, 0])
    masks = {"B": np.array([1, 1, 1, 1], bool), "A": np.array([1, 1, 1, 1], bool)}
    p = run([ProtectedStatsStep(group_threshold=1, binary_continuous_measure=carried)], d, masks)
    proxy = p.store.proxy_dataframe_clean
    assert list(proxy["segment"]) == ["A"] * 4 + ["B"] * 4
    a = proxy[proxy.segment == "A"]
    # By strength: -0.9 first, then the two 0.7 (tied, in feature order), 0.2 last; the sign stays.
    assert list(a["feature_name"]) == ["f2", "f1", "f4", "f3"] and list(a["rank_proxy"]) == [1, 2.5, 2.5, 4]
    assert list(a["correlation"]) == pytest.approx([-0.9, 0.7, 0.7, 0.2])
    assert list(a.index) == [5, 4, 7, 6]
    corr = p.store.corr_dataframe_clean
    assert list(corr["segment"]) == ["A"] * 4 + ["B"] * 4
    a = corr[corr.segment == "A"]
    assert list(a["feature_name"]) == ["f2", "f4", "f3", "f1"] and list(a["rank_corr_diff"]) == [1, 2, 3, 4]
    assert list(a["correlation_difference"]) == pytest.approx([1.0, 0.6, 0.3, 0.0])


@pytest.mark.parametrize("categorical", [False, True])
def test_the_protected_attribute_kept_among_the_features_is_no_candidate(categorical):
    x, y, s = random_frame(200)
    x["s"] = s  # the protected attribute's own column, kept as a feature
    d = bias_dataset(x, y, s, cat=["c", "s"] if categorical else ["c"])
    p = run([ProtectedStatsStep(group_threshold=1, proxy_threshold=0.1, correlation_threshold=0.0)], d,
            masks_of(np.arange(200) % 2))
    for table in (p.store.proxy_dataframe_clean, p.store.corr_dataframe_clean):
        assert set(table["feature_name"]) == {"a", "c"}
    assert all(i.feature != "s" for i in p.issues)
    # The other features are still tested: "a" follows the protected attribute.
    assert ("proxy_issue", "a") in {(i.name, i.feature) for i in p.issues}
    tested = {a.name: 0 for a in p.aggregate_issues[7:]}
    for a in p.aggregate_issues[7:]:
        tested[a.name] += a.total_issues_tested
    assert tested == {"proxy_issue": 4, "correlation_issue": 4}


# ---------------------------------------------------------------------------------------------
# Columns that are not numbers
# ---------------------------------------------------------------------------------------------


def test_text_bool_and_nullable_columns_are_measured_and_others_reported_untested(caplog):
    rng = np.random.default_rng(5)
    n = 200
    s = rng.integers(0, 2, n)
    y = (rng.normal(size=n) + s > 0.5).astype(int)
    numeric = pd.DataFrame({"a": rng.normal(size=n) + s, "flag": (rng.normal(size=n) > 0),
                            "kind": rng.integers(0, 3, n)})
    nullable = pd.array(rng.integers(0, 9, n), dtype="Int64")
    nullable[::7] = pd.NA
    numeric["count"] = nullable
    text = numeric.copy()
    text["flag"] = np.where(numeric["flag"], "T", "F")
    text["kind"] = np.array(["p", "q", "r"])[numeric["kind"]]
    text["words"] = rng.choice(["one", "two", "three"], n)
    seg = masks_of(rng.integers(0, 2, n))
    bias_text = BiasParams("s", "M", "F", "yes", "no")
    with caplog.at_level(logging.WARNING):
        p_text = run([ProtectedStatsStep(group_threshold=1)],
                     bias_dataset(text, np.where(y == 1, "yes", "no"), np.where(s == 1, "M", "F"), cat=["kind"]),
                     seg, bias=bias_text)
    numeric["flag"] = numeric["flag"].astype(float)
    numeric["count"] = numeric["count"].astype(float)
    p_num = run([ProtectedStatsStep(group_threshold=1)], bias_dataset(numeric, y, s, cat=["kind"]), seg)
    assert p_text.state is PipelineState.COMPLETE
    assert "words" in caplog.text
    for table in ("proxy_dataframe_clean", "corr_dataframe_clean"):
        t = getattr(p_text.store, table).set_index(["segment", "feature_name"]).sort_index()
        u = getattr(p_num.store, table).set_index(["segment", "feature_name"]).sort_index()
        untested = t.xs("words", level="feature_name")
        assert (untested.iloc[:, 1 if table == "proxy_dataframe_clean" else 3] == "untested").all()
        t = t.drop("words", level="feature_name")
        # "M" sorts after "F" and "yes" after "no": the text codes equal the numbers.
        pd.testing.assert_frame_equal(t.select_dtypes("number"), u.select_dtypes("number"))
    nullable_rows = p_num.store.proxy_dataframe_clean.query("feature_name == 'count'")
    assert nullable_rows["correlation"].notna().all()
    # No issue counts for the untested column, and no issue kind "untested" in the summary.
    assert sum(a.total_issues_tested for a in p_text.aggregate_issues[7:]) == 2 * 4 * 2
    assert "untested" not in set(p_text.store.issues_dataframe_final["issue"].dropna())


def sparse_column(n):
    """A column of one finite value: no association can be measured on it."""
    column = np.full(n, np.inf)
    column[0], column[1] = 1.0, np.nan
    return column


def test_proxies_and_correlation_differences_are_measured_past_an_infinity_or_left_untested(caplog):
    n = 300
    x, y, s = random_frame(n)
    rng = np.random.default_rng(11)
    x["proxy"] = s + rng.normal(scale=0.1, size=n)
    x.loc[3, "proxy"] = np.inf
    x["sparse"] = sparse_column(n)
    with caplog.at_level(logging.WARNING):
        p = run([ProtectedStatsStep(group_threshold=1)], bias_dataset(x, y, s, cat=["c"]), {0: np.ones(n, bool)})
    finite = np.isfinite(x["proxy"].to_numpy())
    proxy = p.store.proxy_dataframe_clean.set_index("feature_name")
    assert proxy.loc["proxy", "correlation"] == pytest.approx(stats.pearsonr(s[finite], x["proxy"][finite])[0])
    assert proxy.loc["proxy", "proxy_issue"] == "proxy_issue"
    assert ("proxy_issue", "proxy") in {(i.name, i.feature) for i in p.issues}
    corr = p.store.corr_dataframe_clean.set_index("feature_name")
    by_group = [stats.pearsonr(y[finite & (s == g)], x["proxy"][finite & (s == g)])[0] for g in (1, 0)]
    assert corr.loc["proxy", "corr_privileged"] == pytest.approx(by_group[0])
    assert corr.loc["proxy", "corr_unprivileged"] == pytest.approx(by_group[1])
    assert corr.loc["proxy", "correlation_issue"] in ("correlation_issue", "no_issue")
    # One finite value: nothing measured, nothing decided, and said so.
    assert np.isnan(proxy.loc["sparse", "correlation"]) and proxy.loc["sparse", "proxy_issue"] == "untested"
    assert corr.loc["sparse", "correlation_issue"] == "untested"
    assert all(i.feature != "sparse" for i in p.issues)
    tested = {a.name: 0 for a in p.aggregate_issues[7:]}
    for a in p.aggregate_issues[7:]:
        tested[a.name] += a.total_issues_tested
    assert tested == {"proxy_issue": 3, "correlation_issue": 3}
    assert ("ProtectedStatsStep: the proxy association of 'sparse' with the protected attribute could not be "
            "measured in the segments [0]") in caplog.text
    assert "the correlation difference of 'sparse' with the target between the groups could not be" in caplog.text


# ---------------------------------------------------------------------------------------------
# Limited features and the summary's edge cases
# ---------------------------------------------------------------------------------------------


@pytest.mark.parametrize("difference, verdict", [(0.2, "no_issue"), (0.2000001, "limited_features_issue"),
                                                 (NAN, "untested"), (None, "untested")])
def test_limited_features_threshold(difference, verdict, caplog):
    # Segment 4 has no difference at all (the fitting step could not measure it).
    x, y, s = random_frame(40)
    p = run([ProtectedStatsStep(group_threshold=1)], bias_dataset(x, y, s),
            {3: np.ones(40, bool), 4: np.arange(40) < 20}, bias_metrics={3: difference})
    limited = p.aggregate_issues[6]
    # A difference that cannot be computed is neither a pass nor an issue, and is not counted as tested.
    assert (limited.total_issues_tested, limited.issues_found) == (
        int(verdict != "untested"), int(verdict == "limited_features_issue"))
    if verdict != "untested":
        assert limited.metric is equal_opportunity
    issues = [r["issue"] for r in records(p.store.issues_dataframe_final)]
    assert issues.count("limited_features_issue") == (verdict == "limited_features_issue") and "untested" not in issues
    assert "untested" not in [r["issue"] for r in records(p.store.issues_summary)]
    unmeasured = [3, 4] if verdict == "untested" else [4]
    assert (f"ProtectedStatsStep: the equal-opportunity difference between the groups could not be computed in the "
            f"segments {unmeasured}") in caplog.text


def test_a_segment_known_only_to_the_bias_metrics_enters_through_its_issue():
    x, y, s = random_frame(40)
    p = run([ProtectedStatsStep(group_threshold=1)], bias_dataset(x, y, s), {0: np.ones(40, bool)},
            bias_metrics={0: 0.0, 9: 0.7})
    assert ("limited_features_issue", "N/A", [9]) in [(r["issue"], r["features"], r["segments"])
                                                     for r in records(p.store.issues_summary)]


# ---------------------------------------------------------------------------------------------
# Target and demographic leakage
# ---------------------------------------------------------------------------------------------


def leakage_run(x, y, s, masks, validation=False, **kwargs):
    d = bias_dataset(x, y, s, validation=validation)
    return run([TargetLeakageStep(**kwargs), DemographicLeakageStep(**kwargs)], d, masks)


def test_leakage_values_agree_with_corrcoef_and_rows_are_stored():
    x, y, s = random_frame(300)
    x["leak"] = y + np.random.default_rng(2).normal(scale=0.05, size=300)
    seg = np.random.default_rng(4).integers(0, 3, 300)
    p = leakage_run(x, y, s, masks_of(seg), group_threshold=50)
    data = p.store.target_leakage_data
    assert [(r[0], r[1]) for r in data] == [(k, f) for k in masks_of(seg) for f in ("a", "c", "leak")]
    for label, feature, value, verdict, volume, volume_mark in data:
        m = seg == label
        assert value == pytest.approx(np.corrcoef(x[feature][m], y[m])[0][1], abs=1e-12)
        assert verdict == ("target_leakage_issue" if feature == "leak" else "no_issue")
        assert (volume, volume_mark) == (m.sum(), "no_issue")
    for label, feature, value, *_ in p.store.demographic_leakage_data:
        m = seg == label
        assert value == pytest.approx(np.corrcoef(x[feature][m], s[m])[0][1], abs=1e-12)
    assert p.store.target_leakage_issues == [r for r in data if r[1] == "leak"]
    assert p.store.issues_summary == p.store.target_leakage_issues + p.store.demographic_leakage_issues
    target_aggregate, demographic_aggregate = p.aggregate_issues
    assert (target_aggregate.name, target_aggregate.total_issues_tested, target_aggregate.issues_found,
            target_aggregate.threshold, target_aggregate.measure) == ("target_leakage_issue", 9, 3, (0, 0.9),
                                                                      np.corrcoef)
    assert demographic_aggregate.name == "demographic_leakage_issue" and demographic_aggregate.total_issues_tested == 9
    issue = p.issues[0]
    assert (issue.name, issue.feature, issue.threshold, issue.measure) == ("target_leakage_issue", "leak", (0.0, 0.9),
                                                                           np.corrcoef)
    assert p.store.tags == ["Identify Data Leakage - Target leakage", "Identify Data Leakage - Demographic leakage"]
    assert [r[:2] for r in p.store.thresholds] == [
        ("TargetLeakageStep", "group_threshold"), ("TargetLeakageStep", "issue_threshold"),
        ("TargetLeakageStep", "issue_metric"), ("DemographicLeakageStep", "group_threshold"),
        ("DemographicLeakageStep", "issue_threshold"), ("DemographicLeakageStep", "issue_metric")]


def association_of(value):
    def metric(a, b):
        return np.array([[1.0, value], [value, 1.0]])
    return metric


@pytest.mark.parametrize("value, rows, threshold, verdict, volume_mark, raised", [
    (0.9, 11, 10, "no_issue", "no_issue", False),                         # equal to the threshold: no leak
    (-0.95, 11, 10, "target_leakage_issue", "no_issue", True),            # signed value, absolute test
    (-0.95, 10, 10, "target_leakage_issue", "low_volume_group", True),    # the threshold's rows: low, raised
    (-0.95, 9, 10, "target_leakage_issue", "low_volume_group", False),    # too few rows: row only
    (NAN, 11, 10, "untested", "no_issue", False),                         # no association: no pass
])
def test_leakage_thresholds_and_group_volume(value, rows, threshold, verdict, volume_mark, raised):
    x, y, s = random_frame(rows)
    p = run([TargetLeakageStep(association_of(value), group_threshold=threshold)], bias_dataset(x[["a"]], y, s),
            {0: np.ones(rows, bool)})
    (row,) = p.store.target_leakage_data
    assert same(row[2], value) and row[3:] == (verdict, rows, volume_mark)
    assert p.store.target_leakage_issues == ([row] if verdict == "target_leakage_issue" else [])
    assert len(p.issues) == raised and p.aggregate_issues[0].issues_found == raised
    assert p.aggregate_issues[0].total_issues_tested == (verdict != "untested")
    if raised:
        assert p.issues[0].measure_value == value


def test_leakage_of_text_and_nullable_columns_on_validation_rows(caplog):
    rng = np.random.default_rng(8)
    n = 60
    s = rng.integers(0, 2, n)
    y = rng.integers(0, 2, n)
    count = pd.array(rng.integers(0, 5, n), dtype="Int64")
    count[:3] = pd.NA
    x = pd.DataFrame({"yn": np.where(y == 1, "yes", "no"), "count": count, "words": rng.choice(["a", "b", "c"], n),
                      "flag": s == 1})
    with caplog.at_level(logging.WARNING):
        p = leakage_run(x, y, np.where(s == 1, "M", "F"), {0: np.ones(n, bool), 1: np.zeros(n, bool)},
                        validation=True, group_threshold=1)
    target = {(r[0], r[1]): r for r in p.store.target_leakage_data}
    assert target[(0, "yn")][2:4] == (pytest.approx(1.0), "target_leakage_issue")
    complete = ~pd.isna(count)
    assert target[(0, "count")][2] == pytest.approx(np.corrcoef(count[complete].astype(float), y[complete])[0][1])
    assert math.isnan(target[(0, "words")][2]) and target[(0, "words")][3] == "untested"
    demographic = {(r[0], r[1]): r for r in p.store.demographic_leakage_data}
    assert demographic[(0, "flag")][2] == pytest.approx(1.0)
    # The empty segment has no association to measure: its rows are untested, with a warning.
    assert all(math.isnan(r[2]) and r[3:] == ("untested", 0, "low_volume_group")
               for r in p.store.target_leakage_data if r[0] == 1)
    assert p.aggregate_issues[0].total_issues_tested == 3 and "words" in caplog.text
    assert "association of 'count' with the target could not be measured in the segments [1]" in caplog.text


def test_leakage_without_segments_keeps_the_target_rows_as_summary():
    x, y, s = random_frame(20)
    store = Store()
    p = run([TargetLeakageStep()], bias_dataset(x, y, s), {}, store=store)
    store.target_leakage_issues = [("kept",)]
    run([DemographicLeakageStep()], bias_dataset(x, y, s), {}, store=store)
    assert store.issues_summary == [("kept",)] and store.demographic_leakage_data == []
    assert p.aggregate_issues[0].total_issues_tested == 0


def test_the_demographic_step_needs_the_target_rows():
    x, y, s = random_frame(20)
    with pytest.raises(AttributeError, match="target_leakage_issues"):
        run([DemographicLeakageStep()], bias_dataset(x, y, s), {0: np.ones(20, bool)})


def test_a_protected_attribute_of_many_texts_leaves_the_demographic_pairs_untested(caplog):
    x, y, s = random_frame(30)
    groups = np.array(["a", "b", "c"])[np.arange(30) % 3]
    with caplog.at_level(logging.WARNING):
        p = leakage_run(x, y, groups, {0: np.ones(30, bool)}, group_threshold=1)
    assert [r[3] for r in p.store.demographic_leakage_data] == ["untested", "untested"]
    assert [r[3] for r in p.store.target_leakage_data] == ["no_issue", "no_issue"]
    assert p.aggregate_issues[1].total_issues_tested == 0 and "protected_training" in caplog.text


def test_a_measure_that_changes_its_arrays_changes_no_data_and_no_other_pair():
    # A segment of every row: the step reads the dataset's columns themselves, but a measure gets
    # arrays of its own.
    x, y, s = random_frame(200)
    x["leak"] = y + np.random.default_rng(3).normal(scale=0.05, size=200)
    dataset = bias_dataset(x, y, s)
    before = dataset.features_training.copy()

    def clobbering(a, b):
        r = np.corrcoef(a, b)
        a[:] = 0.0
        b[:] = 0.0
        return r

    p = run([TargetLeakageStep(clobbering), DemographicLeakageStep(clobbering)], dataset, {0: np.ones(200, bool)})
    pd.testing.assert_frame_equal(dataset.features_training, before)
    np.testing.assert_array_equal(dataset.target_training, y)
    for _, feature, value, *_ in p.store.target_leakage_data:
        assert value == pytest.approx(np.corrcoef(x[feature], y)[0][1], abs=1e-12)
    for _, feature, value, *_ in p.store.demographic_leakage_data:
        assert value == pytest.approx(np.corrcoef(x[feature], s)[0][1], abs=1e-12)


def correlation(a, b):
    """An association function of the caller's own."""
    with np.errstate(all="ignore"):
        return np.corrcoef(a, b)


@pytest.mark.parametrize("metric", [np.corrcoef, correlation], ids=["corrcoef", "own function"])
def test_leaks_are_measured_past_an_infinity_and_unmeasurable_associations_left_untested(metric, caplog):
    n = 200
    x, y, s = random_frame(n)
    rng = np.random.default_rng(12)
    x["leak"] = y + rng.normal(scale=0.05, size=n)
    x["proxy"] = s + rng.normal(scale=0.05, size=n)
    x.loc[3, "leak"] = x.loc[4, "proxy"] = np.inf
    x.loc[5, "leak"] = -np.inf
    x["sparse"] = sparse_column(n)
    x["const"] = 2.0
    with caplog.at_level(logging.WARNING):
        p = leakage_run(x, y, s, {0: np.ones(n, bool)}, issue_metric=metric, group_threshold=1)
    for stem, compared, leak in (("target", y, "leak"), ("demographic", s, "proxy")):
        rows = {r[1]: r for r in getattr(p.store, stem + "_leakage_data")}
        finite = np.isfinite(x[leak].to_numpy())
        assert rows[leak][2] == pytest.approx(np.corrcoef(x[leak][finite], compared[finite])[0][1])
        assert rows[leak][3] == stem + "_leakage_issue"
        for feature in ("sparse", "const"):
            assert math.isnan(rows[feature][2]) and rows[feature][3] == "untested"
            other = "the target" if stem == "target" else "the protected attribute"
            assert ("the association of %r with %s could not be measured in the segments [0]" % (feature, other)
                    in caplog.text)
    assert {(i.name, i.feature) for i in p.issues} == {("target_leakage_issue", "leak"),
                                                       ("demographic_leakage_issue", "proxy")}
    # Of the six features, four are measured by each step.
    assert [a.total_issues_tested for a in p.aggregate_issues] == [4, 4]
