"""The feature and target drift scans: their constructors, the measures they compute per feature
(Scott's edges over both datasets, one binning shared by the binned measures) and what they find on
the sample data's planted shift."""
import logging
import math
import sys

import numpy as np
import pandas as pd
import pytest
from scipy.spatial.distance import jensenshannon
from scipy.stats import ks_2samp

import kirv
import kirv.calculation_handlers as ch
import kirv.drift_measures as dm
import kirv.pipelines.identify_drift_pipeline as drift
from _pandas_datasets import make_dataset
from kirv.biasparams import BiasParams
from kirv.datasets.builders import BiasDatasetBuilder
from kirv.pipeline import Pipeline, PipelineState
from kirv.pipelines import IdentifyFeatureDriftPipeline, IdentifyTargetDriftPipeline
from kirv.store import Store

RNG = np.random.default_rng(11)


def dataset(frame, target=None, categorical=(), **kwargs):
    cont = [c for c in frame.columns if c not in categorical]
    y = None if target is None else pd.Series(target, name="y")
    return make_dataset(frame, y, categorical_features=list(categorical), continuous_features=cont, target_name="y",
                        **kwargs)


class Recorder:
    """A measure that keeps what it was given."""

    def __init__(self, name="rec", value=0.0):
        self.__name__, self.value, self.calls = name, value, []

    def __call__(self, a, b, **kwargs):
        self.calls.append((a, b, kwargs))
        return self.__name__, self.value


def equal_steps(amin, amax, std, rows):
    """Scott's edges: a real number of bins of Scott's width, m (the whole numbers below it plus 1,
    less 1) equal steps from amin to amax, edge k = amin + (amax - amin) * k / m."""
    bins = (amax - amin) / (3.49 * std / rows ** 0.3333333333333333)
    m = len(np.arange(0, bins + 1)) - 1
    return amin + (amax - amin) * np.arange(m + 1) / m


def scott_edges(a, b, rows):
    """Scott's edges of two samples written with NumPy and pandas."""
    both = pd.concat([a, b])
    return equal_steps(min(np.min(a), np.min(b)), max(np.max(a), np.max(b)), np.std(both), rows)


@pytest.fixture
def pair():
    base = pd.DataFrame({"x": RNG.normal(0, 1, 400), "k": RNG.integers(0, 20, 400), "c": RNG.choice(list("abc"), 400)})
    comparison = pd.DataFrame({"x": RNG.normal(0.5, 1.2, 300), "k": RNG.integers(5, 25, 300),
                               "c": RNG.choice(list("abcd"), 300)})
    return (dataset(base, RNG.integers(0, 2, 400), categorical=["c"]),
            dataset(comparison, RNG.integers(0, 2, 300), categorical=["c"]))


# ---------------------------------------------------------------------------------------------
# Constructors
# ---------------------------------------------------------------------------------------------


@pytest.mark.parametrize("cls, message", [
    (IdentifyFeatureDriftPipeline, "An IdentifyFeatureDriftPipeline object needs a pair of Dataset objects from which "
                                   "to read data."),
    (IdentifyTargetDriftPipeline, "An IdentifyTargetDriftPipeline object needs a pair of Dataset objects  from which "
                                  "to read data."),
])
def test_constructor_checks(cls, message, pair):
    d = pair[0]
    for datasets in (None, []):
        with pytest.raises(ValueError) as e:
            cls(datasets=datasets, ignore_lower=True, ignore_upper=True)
        assert str(e.value) == message
    with pytest.raises(ValueError, match="^Both thresholds cannot be ignored.$"):
        cls(datasets=[d, d], ignore_lower=True, ignore_upper=True)
    with pytest.raises(ValueError, match="too many values to unpack"):
        cls(datasets=[d, d, d])
    with pytest.raises(ValueError, match="not enough values to unpack"):
        cls(datasets=[d])


def test_constructor_defaults_and_store(pair):
    for cls in (IdentifyFeatureDriftPipeline, IdentifyTargetDriftPipeline):
        # The snapshot scans' defaults: each measure on its own side (a drift above 0.2 is an issue).
        default = cls(datasets=pair)
        assert (default.threshold_interval, default.ignore_lower, default.ignore_upper) == ((0.0, 0.2), None, None)
    p = IdentifyFeatureDriftPipeline(datasets=pair, drift_measures=[], ignore_lower=1)
    assert p.drift_measures is drift.REGISTERED_DRIFT_MEASURES is dm.DRIFT_MEASURES
    assert p.features == pair[0].feature_names and p.threshold_interval == (0.0, 0.2)
    assert p.ignore_lower == 1 and p.number_of_bins == 10 and p.store.drift_measures == {}
    assert p.dataset1 is pair[0] and p.dataset2 is pair[1] and p.steps == []
    parent = Pipeline(name="parent", steps=[object()])
    store = Store()
    store.drift_measures = "kept"
    child = IdentifyTargetDriftPipeline(pipeline=parent, datasets=pair, store=store)
    assert child.parent_id == parent.id and child.store is store and store.drift_measures == "kept"
    with pytest.raises(TypeError):
        IdentifyFeatureDriftPipeline(datasets=pair, unknown=1)


def test_target_pipeline_base_keywords_reach_the_pipeline(pair):
    rec = Recorder()
    p = IdentifyTargetDriftPipeline(datasets=pair, drift_measures=[rec], name="mine", issue_storage_limit=5,
                                    record_to_db=False, extra="to the measures")
    assert (p.name, p.issue_storage_limit, p.record_to_db, p.kwargs) == ("mine", 5, False,
                                                                        {"extra": "to the measures"})
    p.run()
    assert rec.calls[0][2]["extra"] == "to the measures" and "name" not in rec.calls[0][2]


def test_steps_built_once_from_the_attributes_of_the_first_run(pair):
    p = IdentifyFeatureDriftPipeline(datasets=pair, drift_measures=[Recorder()])
    p.features = ["x"]
    p.run()
    calc, test = p.steps
    assert calc.features == ["x"] and calc.kwargs == {"number_of_bins": 10}
    p.features = ["k"]
    p.run()
    assert p.steps[0] is calc and p.steps[1] is test and list(p.store.drift_measures) == ["x"]


@pytest.mark.parametrize("features, expected, message", [
    (None, ["k", "c"], None),
    (["c", "zz"], ["c"], None),
    (["zz"], None, "Cannot run feature drift as the datasets  have no features in common present in  specified "
                   "feature list. features names no feature that both datasets hold: 'zz'; the features both "
                   "datasets hold are 'k', 'c'. Give features among them, or leave features out (None) to scan every "
                   "one of them."),
    (["kk"], None, "Cannot run feature drift as the datasets  have no features in common present in  specified "
                   "feature list. features names no feature that both datasets hold: 'kk' (did you mean 'k'?); "),
    ([], None, "Cannot run feature drift as the datasets  have no features in common present in  specified "
               "feature list. features is empty: the features both datasets hold are 'k', 'c'."),
])
def test_features_in_the_base_datasets_order(features, expected, message):
    base = dataset(pd.DataFrame({"a": [1.0], "k": [2.0], "c": ["u"]}), [0], categorical=["c"])
    comparison = dataset(pd.DataFrame({"c": ["u"], "k": [1.0], "d": [3.0]}), [0], categorical=["c"])
    if message:
        with pytest.raises(ValueError) as e:
            drift.CalculateDriftMetricsStep(datasets=[base, comparison], drift_measures=[], features=features)
        # The fixed text first, then what was wrong with the list and what to give instead.
        assert str(e.value).startswith(message)
        return
    step = drift.CalculateDriftMetricsStep(datasets=[base, comparison], drift_measures=[], features=features)
    assert step.features == expected
    lone = dataset(pd.DataFrame({"z": [1.0]}), [0])
    with pytest.raises(ValueError, match="^Cannot run feature drift as the datasets  have no features in common.$"):
        drift.CalculateDriftMetricsStep(datasets=[base, lone], drift_measures=[])


# ---------------------------------------------------------------------------------------------
# Feature drift values
# ---------------------------------------------------------------------------------------------


def textbook_psi(e, a):
    e, a = np.where(e == 0, 0.0001, e), np.where(a == 0, 0.0001, a)
    return np.sum((e - a) * np.log(e / a))


def test_values_agree_with_the_direct_computation(pair, caplog):
    base, comparison = pair
    rec = Recorder()
    measures = [dm.psi, dm.jensen_shannon, dm.kolmogorov_smirnov, rec]
    p = IdentifyFeatureDriftPipeline(datasets=pair, drift_measures=measures, threshold_lower=0.0,
                                     threshold_upper=0.2)
    with caplog.at_level(logging.INFO):
        p.run()
    values = p.store.drift_measures
    assert list(values) == ["x", "k", "c"]
    rows = base.number_of_samples + comparison.number_of_samples
    for (a, b, kw), name in zip(rec.calls, ["x", "k", "c"]):
        s1, s2 = base.feature(name), comparison.feature(name)
        assert a is s1 and b is s2 and kw["number_of_bins"] == 10
        if name == "c":
            assert kw["is_categorical"] is True and kw["breakpoints"] is None
            shares = ch.default_histogram_handler(s1, s2, is_categorical=True)
        else:
            expected, edges = scott_edges(s1, s2, rows), kw["breakpoints"]
            assert kw["is_categorical"] is False and np.array_equal(edges[:-1], expected[:-1])
            # The top edge is the maximum itself, so that the largest value is binned too.
            assert edges[-1] == max(s1.max(), s2.max())
            assert all(np.histogram(s, bins=edges)[0].sum() == len(s) for s in (s1, s2))
            # Scott's rule as NumPy has it, up to the rule's constant (3.49 against 3.4908...).
            numpy_edges = np.histogram_bin_edges(pd.concat([s1, s2]), "scott")
            assert len(numpy_edges) == len(expected) and np.allclose(numpy_edges, expected, rtol=0, atol=0.02)
            shares = [np.histogram(s, bins=edges)[0] / len(s) for s in (s1, s2)]
        assert values[name]["psi"] == pytest.approx(textbook_psi(*map(np.asarray, shares)), rel=1e-12)
        assert values[name]["jensen_shannon"] == pytest.approx(jensenshannon(*shares), rel=1e-12)
        if name == "c":  # categories have no order: the rank test is left out
            assert "kolmogorov_smirnov" not in values[name]
        else:
            assert values[name]["kolmogorov_smirnov"] == ks_2samp(s1, s2).pvalue
    logged = [r.getMessage() for r in caplog.records]
    assert logged.count("Calculated breakpoints for x") == 1 and "Calculated breakpoints for c" not in logged
    assert "Calculated drift measures." in logged
    (whole,) = p.get_segments()
    assert whole.is_global and whole.number_of_samples == base.number_of_samples


def test_binned_measures_share_one_binning(pair):
    calls = []

    def calculator(e, n, **kwargs):
        calls.append(kwargs["breakpoints"])
        return ch.default_histogram_handler(e, n, **kwargs)

    ch.register_histogram_handler(pd.Series, calculator)
    try:
        p = IdentifyFeatureDriftPipeline(datasets=pair, drift_measures=[dm.psi, dm.jensen_shannon])
        p.run()
    finally:
        ch.HISTOGRAM_CALCULATION_HANDLERS.pop(pd.Series)
    assert len(calls) == 3  # one per feature, not one per feature and measure
    assert p.store.drift_measures["x"]["psi"] == dm.psi(*[pair[i].feature("x") for i in (0, 1)],
                                                        breakpoints=calls[0], is_categorical=False,
                                                        number_of_bins=10).value


@pytest.mark.parametrize("base_values, comparison_values, edges, psi", [
    ([3.0, 3.0, 3.0], [3.0, 3.0], [3.0, 3.0], 0.0),                       # one value throughout
    # A side of missing values only holds no value to share out: no drift can be measured.
    ([np.nan, np.nan], [np.nan], [0.0, 0.0], np.nan),                     # no values at all
    ([np.nan, 2.0], [np.nan, np.nan], [2.0, 2.0], np.nan),
])
def test_column_without_spread_takes_one_bin(base_values, comparison_values, edges, psi, caplog):
    base = dataset(pd.DataFrame({"v": base_values}), [0] * len(base_values))
    comparison = dataset(pd.DataFrame({"v": comparison_values}), [0] * len(comparison_values))
    rec = Recorder()
    p = IdentifyFeatureDriftPipeline(datasets=[base, comparison], drift_measures=[rec, dm.psi])
    with caplog.at_level(logging.WARNING):
        p.run()
    assert p.state == PipelineState.COMPLETE
    assert np.array_equal(rec.calls[0][2]["breakpoints"], edges)
    assert p.store.drift_measures["v"]["psi"] == pytest.approx(psi, nan_ok=True)
    assert "No spread in v" in caplog.text


@pytest.mark.parametrize("values", [[-1e308, 1e308, 0.0], [1e200, 2e200, 3e200]])
def test_values_whose_spread_overflows_get_scotts_edges_not_one_bin(values, caplog):
    # Their range or their squares overflow: the edges are those of the values scaled by a power of
    # two that brings them near 1, scaled back.
    pair = [dataset(pd.DataFrame({"v": values}), [0] * 3) for _ in range(2)]
    rec = Recorder()
    p = IdentifyFeatureDriftPipeline(datasets=pair, drift_measures=[rec, dm.psi])
    p.run()
    k = np.frexp(np.max(np.abs(values)))[1]
    small = pd.Series(np.ldexp(values, -k))
    want = np.ldexp(scott_edges(small, small, 6), k)
    assert list(rec.calls[0][2]["breakpoints"]) == pytest.approx(list(want), rel=1e-12)
    assert p.store.drift_measures["v"]["psi"] == 0.0 and "No spread" not in caplog.text


SAMPLE_CATEGORICAL = ["employment_type", "purpose", "region", "housing"]


def sample_halves(df):
    """The two halves of the sample data as datasets."""
    kw = dict(label="approved", cat_col=SAMPLE_CATEGORICAL, id_col=["applicant_id"], date_col=["application_date"],
              bias_params=BiasParams("gender", ["male"], ["female"], 1, 0), register_creation=False)
    halves = [df.iloc[:2000].reset_index(drop=True), df.iloc[2000:].reset_index(drop=True)]
    return [BiasDatasetBuilder.dataset(h.drop(columns="approved"), h[["approved"]], **kw) for h in halves]


def test_sample_data_shift_is_found():
    d1, d2 = sample_halves(kirv.load_sample("credit_decisions"))
    p = IdentifyFeatureDriftPipeline(datasets=[d1, d2], drift_measures=[dm.kolmogorov_smirnov],
                                     ignore_lower=False)
    p.run()
    assert list(p.store.drift_measures) == list(d1.feature_names)
    flagged = [i.feature for i in p.get_issues_output()]
    assert flagged == ["income", "loan_amount"]
    assert {i.name for i in p.get_issues_output()} == {"feature_drift_below_threshold"}
    # The feature with missing values is tested on the values it holds; the categorical features
    # are not tested by a rank test at all.
    months = p.store.drift_measures["credit_history_months"]["kolmogorov_smirnov"]
    assert months == ks_2samp(d1.feature("credit_history_months").dropna(),
                              d2.feature("credit_history_months").dropna()).pvalue
    assert all(p.store.drift_measures[c] == {} for c in SAMPLE_CATEGORICAL)
    numeric = len(d1.feature_names) - len(SAMPLE_CATEGORICAL)
    # The upper side left to the measure: a p-value signals drift below its interval only.
    assert [(a.name, a.total_issues_tested) for a in p.get_aggregate_issues()] == [
        ("feature_drift_below_threshold", numeric)]


@pytest.mark.parametrize("row, value", [(2500, np.inf), (10, np.inf), (2500, -np.inf)])
def test_sample_data_shift_is_still_found_with_an_infinite_income(row, value, caplog):
    # Income divided by zero somewhere: the edges span the finite incomes, the infinity counts on its
    # own side, and the planted income shift keeps its size.
    df = kirv.load_sample("credit_decisions")
    plain = IdentifyFeatureDriftPipeline(datasets=sample_halves(df), drift_measures=[dm.psi], features=["income"])
    plain.run()
    df.loc[row, "income"] = value
    p = IdentifyFeatureDriftPipeline(datasets=sample_halves(df), drift_measures=[dm.psi, dm.jensen_shannon],
                                     threshold_lookup={"psi": (0.0, 0.1), "jensen_shannon": (0.0, 0.1)})
    with caplog.at_level(logging.WARNING):
        p.run()
    income = p.store.drift_measures["income"]
    assert income["psi"] == pytest.approx(plain.store.drift_measures["income"]["psi"], rel=0.05)
    assert 0.15 < income["psi"] < 0.25 and income["jensen_shannon"] > 0.1
    assert {(i.feature, i.measure.__name__) for i in p.get_issues_output()} >= {("income", "psi"),
                                                                                ("income", "jensen_shannon")}
    assert "No spread" not in caplog.text


@pytest.mark.parametrize("dtype", ["float64", "float32", "Float64"])
@pytest.mark.parametrize("measure", [dm.psi, dm.jensen_shannon])
def test_a_two_sigma_shift_with_one_infinite_value_is_flagged(measure, dtype, caplog):
    base = pd.DataFrame({"ratio": pd.array(RNG.normal(0, 1, 1000), dtype=dtype)})
    moved = pd.DataFrame({"ratio": pd.array(RNG.normal(2, 1, 1000), dtype=dtype)})
    moved.loc[3, "ratio"], base.loc[8, "ratio"] = np.inf, -np.inf
    target = dict(target=[0] * 1000, target_categorical=False)
    p = IdentifyFeatureDriftPipeline(datasets=[dataset(base, **target), dataset(moved, **target)],
                                     drift_measures=[measure], threshold_lower=0.0, threshold_upper=0.2)
    with caplog.at_level(logging.WARNING):
        p.run()
    assert p.store.drift_measures["ratio"][measure.__name__] > 0.5
    assert [i.feature for i in p.get_issues_output()] == ["ratio"]
    assert "No spread" not in caplog.text


def test_continuous_target_with_an_infinite_value_keeps_its_shift(caplog):
    frame = pd.DataFrame({"x": np.zeros(800)})
    base, moved = RNG.normal(0, 1, 800), RNG.normal(2, 1, 800)
    moved[5], base[9] = np.inf, -np.inf
    pair = [dataset(frame, base, target_categorical=False), dataset(frame, moved, target_categorical=False)]
    p = IdentifyTargetDriftPipeline(datasets=pair, drift_measures=[dm.psi, dm.jensen_shannon])
    with caplog.at_level(logging.WARNING):
        p.run()
    # Scott's edges over the finite values, -inf in a bin before them and +inf in one after them.
    edges = scott_edges(pd.Series(base[np.isfinite(base)]), pd.Series(moved[np.isfinite(moved)]), 1600)
    shares = [np.concatenate([[np.isneginf(v).sum()], np.histogram(v[np.isfinite(v)], edges)[0], [np.isposinf(v).sum()]])
              / len(v) for v in (base, moved)]
    assert p.store.target_drift_measure_values["jensen_shannon"] == pytest.approx(jensenshannon(*shares), rel=1e-9)
    assert p.store.target_drift_measure_values["psi"] > 1.0 and "No spread" not in caplog.text


def test_large_samples_agree_with_scipy():
    n = 12000
    base = pd.DataFrame({"f": RNG.normal(0, 1, n), "r": np.round(RNG.normal(0, 1, n), 1),
                         "i": RNG.integers(0, 40, n), "t": RNG.choice(["p", "q", "r"], n)})
    comparison = pd.DataFrame({"f": RNG.normal(0.03, 1, n + 5), "r": np.round(RNG.normal(0.02, 1, n + 5), 1),
                               "i": RNG.integers(0, 41, n + 5), "t": RNG.choice(["p", "q", "r", "s"], n + 5)})
    comparison.loc[3, "r"] = np.nan
    d1, d2 = dataset(base, [0] * n, categorical=["t"]), dataset(comparison, [0] * (n + 5), categorical=["t"])
    p = IdentifyFeatureDriftPipeline(datasets=[d1, d2], drift_measures=[dm.kolmogorov_smirnov])
    p.run()
    for name in ["f", "r", "i"]:  # missing values left out; the categorical "t" is not ranked
        ours = p.store.drift_measures[name]["kolmogorov_smirnov"]
        assert ours == ks_2samp(d1.feature(name).dropna(), d2.feature(name).dropna()).pvalue, name
    assert p.store.drift_measures["t"] == {}


# ---------------------------------------------------------------------------------------------
# Target drift
# ---------------------------------------------------------------------------------------------


def test_target_drift_categorical_and_continuous(pair, caplog):
    rec = Recorder()
    p = IdentifyTargetDriftPipeline(datasets=pair, drift_measures=[rec, dm.psi, dm.kolmogorov_smirnov])
    with caplog.at_level(logging.INFO):
        p.run()
    a, b, kw = rec.calls[0]
    assert a is pair[0].target and kw["is_categorical"] is True and kw["breakpoints"] is None
    assert list(p.store.target_drift_measure_values) == ["rec", "psi"]  # no rank test of classes
    assert "Calculated breakpoints for y" not in caplog.text

    base = dataset(pd.DataFrame({"x": [0.0] * 4}), [1.0, 2.0, 3.0, 4.0], target_categorical=False)
    comparison = dataset(pd.DataFrame({"x": [0.0] * 4}), [2.0, 4.0, 6.0, 8.0], target_categorical=False)
    rec = Recorder()
    caplog.clear()
    p = IdentifyTargetDriftPipeline(datasets=[base, comparison], drift_measures=[rec, Recorder("two")])
    with caplog.at_level(logging.INFO):
        p.run()
    assert np.array_equal(rec.calls[0][2]["breakpoints"], [1.0, 4.5, 8.0])
    assert rec.calls[0][2]["is_categorical"] is False
    assert [r.getMessage() for r in caplog.records].count("Calculated breakpoints for y") == 2
    (whole,) = p.get_segments()
    assert whole.is_global and whole.number_of_samples == 4


def test_target_drift_without_measures(pair, caplog):
    p = IdentifyTargetDriftPipeline(datasets=pair)
    p.drift_measures = []  # read when the steps are built; the constructor takes [] for the registry
    with caplog.at_level(logging.INFO):
        p.run()
    assert p.store.target_drift_measure_values == {} and p.store.segment_business_rules == {"all": "all"}
    assert p.get_aggregate_issues() == [] and "Calculated breakpoints" not in caplog.text
    assert "Calculated target drift measures." in caplog.text


def test_defaults_flag_a_moderate_drift_and_never_its_absence():
    rng = np.random.default_rng(21)
    n = 4000
    base = pd.DataFrame({"same": rng.normal(size=n), "moved": rng.normal(size=n)})
    comparison = pd.DataFrame({"same": rng.normal(size=n), "moved": rng.normal(0.6, 1, n)})
    pair = [dataset(base, rng.integers(0, 2, n)), dataset(comparison, rng.integers(0, 2, n))]
    p = IdentifyFeatureDriftPipeline(datasets=pair, drift_measures=[dm.psi, dm.kolmogorov_smirnov])
    p.run()
    psi = p.store.drift_measures["moved"]["psi"]
    assert 0.2 < psi < 0.5 and p.store.drift_measures["same"]["psi"] < 0.2
    # The moved feature above the default 0.2 and its p-value below 0.05; the feature that stayed never an issue.
    assert ks_2samp(base["moved"], comparison["moved"]).pvalue < 1e-50 < ks_2samp(base["same"], comparison["same"]).pvalue
    assert sorted((i.feature, i.measure.__name__) for i in p.get_issues_output()) == [
        ("moved", "kolmogorov_smirnov"), ("moved", "psi")]
    ks = [a for a in p.get_aggregate_issues() if a.measure is dm.kolmogorov_smirnov]
    assert [(a.name, a.threshold, a.total_issues_tested, a.issues_found) for a in ks] == [
        ("feature_drift_below_threshold", (0.05, 1.0), 2, 1)]


def test_a_feature_without_values_in_the_comparison_data_is_reported():
    base = dataset(pd.DataFrame({"v": RNG.normal(size=50), "w": RNG.normal(size=50)}), [0] * 50)
    comparison = dataset(pd.DataFrame({"v": [np.nan] * 40, "w": RNG.normal(size=40)}), [0] * 40)
    p = IdentifyFeatureDriftPipeline(datasets=[base, comparison], drift_measures=[dm.psi, dm.kolmogorov_smirnov])
    p.run()
    flagged = {i.measure.__name__ for i in p.get_issues_output() if i.feature == "v"}
    assert flagged == {"psi", "kolmogorov_smirnov"}  # untestable, never a pass


# ---------------------------------------------------------------------------------------------
# Dates and durations among the continuous features
# ---------------------------------------------------------------------------------------------


def timed(seconds, kind):
    """Seconds since 1970 (or of a duration) as the column type `kind`."""
    if kind == "duration":
        return pd.to_timedelta(seconds, unit="s")
    times = pd.to_datetime(seconds, unit="s")
    if kind == "datetime in seconds":
        return times.astype("datetime64[s]")
    if kind == "zoned datetime":  # the same instants, written in another zone
        return times.tz_localize("UTC").tz_convert("America/New_York")
    return times


@pytest.mark.parametrize("kind", ["datetime", "datetime in seconds", "zoned datetime", "duration"])
def test_dates_and_durations_are_measured_as_the_seconds_they_count(kind):
    from kirv.pipelines import IdentifyConceptDriftPipeline

    rng = np.random.default_rng(5)
    seconds = [rng.integers(0, 300, n) * 86400 + rng.integers(0, 86400, n) + shift for n, shift in ((400, 0),
                                                                                                    (300, 40 * 86400))]
    seconds[1][::9] = -1  # missing in the comparison rows
    targets = [rng.integers(0, 2, len(s)) for s in seconds]

    def pair(column):
        frames = [pd.DataFrame({"x": rng.normal(0, 1, len(s)), "t": column(s)}) for s in seconds]
        for f, s in zip(frames, seconds):
            f.loc[s < 0, "t"] = None
        return [dataset(f, y) for f, y in zip(frames, targets)]

    rng = np.random.default_rng(6)
    as_times = pair(lambda s: timed(s.astype(float), kind))
    rng = np.random.default_rng(6)
    as_numbers = pair(lambda s: s.astype(float))

    def measured(datasets):
        values = {}
        for cls in (IdentifyFeatureDriftPipeline, IdentifyConceptDriftPipeline):
            p = cls(datasets=datasets, ignore_lower=False, ignore_upper=False)
            p.run()
            values.update({(cls.__name__, i.measure.__name__): i.measure_value
                           for i in p.get_issues_output() if i.feature == "t"})
        return values

    got, expected = measured(as_times), measured(as_numbers)
    assert len(got) >= 5 and got == pytest.approx(expected, rel=1e-12)
    present = [s[s >= 0] for s in seconds]
    assert got[("IdentifyFeatureDriftPipeline", "kolmogorov_smirnov")] == pytest.approx(ks_2samp(*present).pvalue)



def credit_months():
    """Loan durations in whole months, 4 to 72, most below 30: Scott's rule cuts their range into 17
    bins of 4 months, so every inner edge falls on a value the column holds."""
    values = np.clip(np.round(np.random.default_rng(0).gamma(3, 7, 1000)), 4, 72)
    values[:2] = 4, 72
    return values


def sample_column(name):
    return lambda: kirv.load_sample("credit_decisions")[name].to_numpy(float)


# Each column with the edges it gets where they are whole numbers.
ORDER_FREE_COLUMNS = {
    "whole months": (credit_months, np.arange(4.0, 73.0, 4.0)),
    "credit history months, some missing": (sample_column("credit_history_months"), None),
    "incomes with two decimals": (sample_column("income"), None),
    "floats": (lambda: np.random.default_rng(4).normal(50, 9, 1500), None),
}


def exact_std(values):
    """The population deviation with both sums rounded once (the standard library's exact sum)."""
    mean = math.fsum(values) / len(values)
    return math.sqrt(math.fsum((mean - values) ** 2) / len(values))


@pytest.mark.parametrize("dtype", ["float64", "Float64"])
@pytest.mark.parametrize("column, whole_edges", ORDER_FREE_COLUMNS.values(), ids=ORDER_FREE_COLUMNS.keys())
def test_drift_values_do_not_depend_on_the_order_of_the_rows(column, whole_edges, dtype):
    # The builder's seed only shuffles the rows into their splits: every seed gives the same values
    # in another order, and the same edges, PSI and Jensen-Shannon distance to the last digit.
    from kirv.datasets.builders import SimpleDatasetBuilder

    values = column()
    rows = np.random.default_rng(1).permutation(len(values))
    base, comparison = values[rows[: len(values) // 2]], values[rows[len(values) // 2:]]
    found = []
    for seed in range(8):
        datasets = [SimpleDatasetBuilder.dataset(pd.DataFrame({"v": pd.array(v, dtype=dtype)}),
                                                 pd.DataFrame({"y": np.arange(len(v)) % 2}),
                                                 label="y", random_seed=seed, register_creation=False)
                    for v in (base, comparison)]
        rec = Recorder()
        p = IdentifyFeatureDriftPipeline(datasets=datasets, drift_measures=[rec, dm.psi, dm.jensen_shannon])
        p.run()
        values_of_v = p.store.drift_measures["v"]
        found.append((rec.calls[0][2]["breakpoints"].tolist(), values_of_v["psi"], values_of_v["jensen_shannon"]))
    assert all(f == found[0] for f in found[1:])
    edges = np.array(found[0][0])
    # The edges NumPy gives the rows in their own order, base rows first, whose deviation may differ
    # from the exactly rounded one in its last digit: the same edges.
    assert np.array_equal(edges[:-1], scott_edges(pd.Series(base), pd.Series(comparison), len(values))[:-1])
    present = values[~np.isnan(values)]
    assert np.array_equal(edges[:-1], equal_steps(present.min(), present.max(), exact_std(present), len(values))[:-1])
    assert edges[-1] == present.max()
    if whole_edges is not None:  # each month on an edge counts in the bin above it
        assert np.array_equal(edges, whole_edges)
    shares = [np.histogram(v, bins=edges)[0] / len(v) for v in (base[~np.isnan(base)], comparison[~np.isnan(comparison)])]
    assert found[0][1] == pytest.approx(textbook_psi(*shares), rel=1e-12)
    assert found[0][2] == pytest.approx(jensenshannon(*shares), rel=1e-12)


def test_each_kolmogorov_smirnov_p_value_is_worked_out_once():
    # Samples above SciPy's exact range that hardly drift: SciPy's asymptotic distribution answers,
    # through its `sf`, once per numeric feature (the scan works the p-values out together and the
    # measure takes them up), for columns with missing values and of nullable types alike.
    rng = np.random.default_rng(0)
    n = 12000

    def frame(shift):
        b = rng.normal(0, 1, n).round(2)
        return pd.DataFrame({"a": rng.normal(shift, 1, n), "b": pd.array(np.where(rng.random(n) < 0.1, np.nan, b),
                                                                           dtype="Float64"),
                             "k": pd.array(rng.integers(0, 400, n), dtype="Int64"), "c": rng.choice(list("xyz"), n)})

    pair = [dataset(frame(shift), rng.integers(0, 2, n), categorical=["c"]) for shift in (0.0, 0.01)]
    calls = []

    def profile(frame, event, arg):
        code = frame.f_code
        if event == "call" and code.co_name == "sf" and "_distn_infrastructure" in code.co_filename:
            calls.append(code)

    p = IdentifyFeatureDriftPipeline(datasets=pair)
    sys.setprofile(profile)
    try:
        p.run()
    finally:
        sys.setprofile(None)
    assert len(calls) == 3
    for name in ("a", "b", "k"):
        a, b = (d.feature(name).dropna().to_numpy(float) for d in pair)
        assert p.store.drift_measures[name]["kolmogorov_smirnov"] == ks_2samp(a, b).pvalue
    assert "kolmogorov_smirnov" not in p.store.drift_measures["c"]
