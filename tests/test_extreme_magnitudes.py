"""Finite values of every magnitude: beyond the square root of the largest double (whose squares
overflow), near the largest double itself (whose differences overflow), tiny ones (whose squares
vanish), mixed with tiny values and with NaN and infinities among them. The drift measures, the
drift scans (threshold and root-cause), the datasets' statistics and histograms, snapshot creation
with its summaries and data profiles, and the correlation measures give what NumPy, SciPy and pandas
give for the same values multiplied by a power of two (scaled back). Values a few units of their last
digit apart, which fifteen equal-width bins cannot tell apart, are binned with the edges that exist,
and every scan runs on them."""
import math
import warnings

import numpy as np
import pandas as pd
import pytest
from scipy.spatial.distance import jensenshannon

import kirv.drift_measures as dm
import kirv.measures as ms
import kirv.utils as utils
from _pandas_datasets import make_dataset
from kirv import projects
from kirv.biasparams import BiasParams
from kirv.datasets.pandas.base_pandas_dataset import query_eval
from kirv.db.models import ChartSubmission, Data, DataFeatureProfile, Snapshot as SnapshotRecord
from kirv.model import Model as UserModel
from kirv.pipeline import Pipeline, PipelineState
from kirv.pipelines import IdentifyFeatureDriftPipeline, IdentifyTargetDriftPipeline
from kirv.pipelines.identify_rca_drift_pipeline import RCAFeatureDriftSegmentsStep, RCATargetDriftSegmentsStep
from recording_support import PARAMS, SNAPSHOT_SCANS, ByIncome, bias_dataset, frame, recording_db  # noqa: F401

ROWS = 240


def spanning(x):
    """Values across the whole range of doubles, both ends reached."""
    v = np.clip(x / 3, -1, 1) * 1.7e308
    v[:2] = [-1.7e308, 1.7e308]
    return v


def mixed_with_tiny(x):
    v = x * 1e200
    v[::7] = x[::7] * 1e-300
    return v


def with_nan_and_inf(x):
    v = x * 1e300
    v[[3, 50]] = np.nan
    v[10], v[20] = np.inf, -np.inf
    return v


MAGNITUDES = {
    "1e150": lambda x: x * 1e150,
    "1e154": lambda x: x * 1e154,   # squares of the larger values overflow
    "1e200": lambda x: x * 1e200,
    "1e300": lambda x: x * 1e300,
    "±1.7e308": spanning,           # the range itself overflows
    "tiny": lambda x: x * 1e-200,   # squares vanish
    "mixed with tiny": mixed_with_tiny,
    "nan and inf": with_nan_and_inf,
}


def column(case, seed, shift=0.0, rows=ROWS):
    return MAGNITUDES[case](np.random.default_rng(seed).normal(shift, 1.0, rows))


def scaled(values):
    """The values times the power of two that brings their largest finite magnitude into [0.5, 1)
    (exact), and its exponent."""
    v = np.asarray(values, float)
    k = int(np.frexp(np.abs(v[np.isfinite(v)]).max())[1])
    return np.ldexp(v, -k), k


def textbook_psi(e, a):
    e = np.where(np.asarray(e, float) == 0, 0.0001, e)
    a = np.where(np.asarray(a, float) == 0, 0.0001, a)
    return float(np.sum((e - a) * np.log(e / a)))


def shares(sample, edges, k, below, above):
    """Shares of a sample in the bins of `edges` (scaled by 2^-k), NaN left out, -inf and +inf in bins
    of their own before and after them."""
    s = np.asarray(sample, float)
    s = s[~np.isnan(s)]
    counts = np.histogram(np.ldexp(s[np.isfinite(s)], -k), edges)[0].tolist()
    if below:
        counts.insert(0, int(np.sum(s == -np.inf)))
    if above:
        counts.append(int(np.sum(s == np.inf)))
    return np.array(counts) / len(s)


def reference_measures(a, b, edges, k):
    both = np.concatenate([a, b])
    below, above = bool(np.any(both == -np.inf)), bool(np.any(both == np.inf))
    e, n = shares(a, edges, k, below, above), shares(b, edges, k, below, above)
    return {"psi": textbook_psi(e, n), "jensen_shannon": float(jensenshannon(e, n))}


def equal_width_edges(lo, hi, bins):
    grid = np.arange(0, bins + 1) / bins * 100
    edges = grid * ((hi - lo) / grid.max()) + lo
    edges[-1] = hi
    return edges


def scott_reference(a, b):
    """Scott's edges over both samples (rows: every value, missing ones included), worked out by
    NumPy and pandas on the values scaled by a power of two; the edges in those scaled units."""
    both, k = scaled(np.concatenate([a, b]))
    finite = both[np.isfinite(both)]
    std = pd.Series(finite).std(ddof=0)
    lo, hi = finite.min(), finite.max()
    bins = (hi - lo) / (3.49 * std / len(both) ** 0.3333333333333333)  # a real number of bins
    return equal_width_edges(lo, hi, bins), k


class Recorder:
    """A measure that keeps the keywords it was given."""

    __name__ = "rec"

    def __init__(self):
        self.calls = []

    def __call__(self, a, b, **kwargs):
        self.calls.append(kwargs)
        return "rec", 0.0


def pair(case, target=False, dtype="float64"):
    """A base and a shifted comparison dataset holding the case's values in column "v" (or as the
    target)."""
    def make(seed, shift, rows):
        values = pd.array(column(case, seed, shift, rows), dtype=dtype)
        other = np.random.default_rng(seed + 100).normal(0, 1, rows)
        if target:
            return make_dataset(pd.DataFrame({"w": other}), pd.Series(values, name="y"), target_name="y",
                                target_categorical=False)
        return make_dataset(pd.DataFrame({"v": values}), pd.Series(other > 0, name="y").astype(int), target_name="y")

    return make(1, 0.0, ROWS), make(2, 0.6, ROWS - 40)


def samples(case):
    return column(case, 1), column(case, 2, shift=0.6, rows=ROWS - 40)


# ---------------------------------------------------------------------------------------------
# The measures alone
# ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("case", MAGNITUDES)
@pytest.mark.parametrize("bucket_type", ["bins", "quantiles"])
def test_binned_measures_alone_bin_every_finite_magnitude(case, bucket_type):
    a, b = samples(case)
    both, k = scaled(np.concatenate([a, b]))
    finite = both[np.isfinite(both)]
    bins = max(10, round(1 + 3.322 * math.log10(np.sum(~np.isnan(both)))))
    if bucket_type == "bins":
        edges = equal_width_edges(finite.min(), finite.max(), bins)
    else:
        # Quantiles need no scaling (and tiny values would vanish in it): NumPy's of the values.
        k = 0
        values = np.concatenate([a, b])
        edges = np.percentile(values[np.isfinite(values)], np.arange(0, bins + 1) / bins * 100)
    want = reference_measures(a, b, edges, k)
    got_e, got_n = dm.created_expected_new_histogram(a, b, bucket_type=bucket_type)
    below, above = bool(np.any(both == -np.inf)), bool(np.any(both == np.inf))
    np.testing.assert_allclose(got_e, shares(a, edges, k, below, above), rtol=1e-12)
    np.testing.assert_allclose(got_n, shares(b, edges, k, below, above), rtol=1e-12)
    assert dm.psi(a, b, bucket_type=bucket_type).value == pytest.approx(want["psi"], rel=1e-9)
    assert dm.jensen_shannon(a, b, bucket_type=bucket_type).value == pytest.approx(want["jensen_shannon"], rel=1e-9)
    assert want["psi"] > 0.1  # the shift is seen


def test_quantile_bins_between_the_two_ends_of_the_doubles():
    # Half the values at each end: the middle quantile lies between them, at 0, not at an overflow.
    a = np.array([-1.7e308] * 5 + [1.7e308] * 5)
    b = np.array([-1.7e308] * 2 + [1.7e308] * 8)
    e, n = dm.created_expected_new_histogram(a, b, bucket_type="quantiles", number_of_bins=2)
    # Edges -1.7e308, 0, 1.7e308 (NumPy's on the halves, doubled).
    assert np.percentile(np.concatenate([a, b]) / 2, [0, 50, 100]).tolist() == [-8.5e307, 8.5e307, 8.5e307]
    assert list(e) == [0.5, 0.5] and list(n) == [0.2, 0.8]


# ---------------------------------------------------------------------------------------------
# Drift scans: threshold and root-cause
# ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("case", MAGNITUDES)
@pytest.mark.parametrize("dtype", ["float64", "Float64"])  # the second through the datasets' statistics
def test_threshold_drift_scan_bins_every_finite_magnitude_by_scotts_rule(case, dtype):
    d1, d2 = pair(case, dtype=dtype)
    rec = Recorder()
    p = IdentifyFeatureDriftPipeline(datasets=[d1, d2], drift_measures=[rec, dm.psi, dm.jensen_shannon])
    p.run()
    assert p.state == PipelineState.COMPLETE
    a, b = samples(case)
    edges, k = scott_reference(a, b)
    got = np.asarray(rec.calls[0]["breakpoints"])
    assert len(got) == len(edges) and np.all(np.isfinite(got))
    np.testing.assert_allclose(np.ldexp(got, -k), edges, rtol=1e-12, atol=1e-300)
    want = reference_measures(a, b, edges, k)
    for measure in ("psi", "jensen_shannon"):
        assert p.store.drift_measures["v"][measure] == pytest.approx(want[measure], rel=1e-9)


@pytest.mark.parametrize("case", MAGNITUDES)
def test_threshold_target_drift_scan_bins_every_finite_magnitude(case):
    d1, d2 = pair(case, target=True)
    p = IdentifyTargetDriftPipeline(datasets=[d1, d2], drift_measures=[dm.psi])
    p.run()
    a, b = samples(case)
    edges, k = scott_reference(a, b)
    assert p.store.target_drift_measure_values["psi"] == pytest.approx(reference_measures(a, b, edges, k)["psi"],
                                                                         rel=1e-9)


def all_rows_value(pipeline, feature):
    """The measure value of the segment of all rows."""
    every = next(s for s in pipeline.get_segments() if s.business_rule == "all")
    found = [i.measure_value for i in pipeline.get_issues_output() if i.segment == every.name and i.feature == feature]
    assert len(found) == 1
    return found[0]


@pytest.mark.parametrize("case", MAGNITUDES)
@pytest.mark.parametrize("target", [False, True], ids=["feature", "target"])
def test_root_cause_drift_scans_bin_every_finite_magnitude_by_scotts_rule(case, target):
    d1, d2 = pair(case, target=target)
    common = dict(drift_measures_list=[dm.psi], threshold_lower=0.0, threshold_upper=1e-9, ignore_lower=True,
                  min_segment_size=60, max_tree_depth=1)
    step = RCATargetDriftSegmentsStep(d1, d2, **common) if target else RCAFeatureDriftSegmentsStep(d1, d2, **common)
    pipeline = Pipeline(steps=[step])
    pipeline.run()
    assert pipeline.state == PipelineState.COMPLETE
    a, b = samples(case)
    edges, k = scott_reference(a, b)
    want = reference_measures(a, b, edges, k)["psi"]
    assert all_rows_value(pipeline, "y" if target else "v") == pytest.approx(want, rel=1e-9)


# ---------------------------------------------------------------------------------------------
# Snapshots: histogram summaries and data profiles
# ---------------------------------------------------------------------------------------------

def reference_histogram(values, bins=15):
    """pandas' equal-width bins of the finite values ([labels, counts], infinities apart), repeated
    edges dropped; a range wider than the largest double is cut as pandas cuts its halves, edge for
    edge doubled."""
    v = pd.Series(values, dtype=float)
    finite = v[np.isfinite(v)]
    lo, hi = float(finite.min()), float(finite.max())
    if math.isfinite(hi - lo):
        counts = pd.cut(finite, bins, include_lowest=True, duplicates="drop").value_counts(sort=False)
        labels = [repr(round(i.left, 2)) for i in counts.index]
        return labels, counts.tolist()
    edges = np.linspace(lo / 2, hi / 2, bins + 1)
    edges[0] -= (hi / 2 - lo / 2) * 0.001
    # Right-closed bins, the lowest holding its lower edge, as pandas' cut makes them.
    at = np.searchsorted(edges, finite / 2, side="left")
    counts = np.bincount(np.maximum(at, 1) - 1, minlength=bins).tolist()
    return [repr(round(float(2 * e), 2)) for e in edges[:-1]], counts


@pytest.mark.parametrize("case", MAGNITUDES)
def test_snapshot_creation_summarises_and_profiles_every_finite_magnitude(recording_db, case):
    def dataset(seed, shift, name):
        data = frame(ROWS, seed=seed)
        data["big"] = column(case, seed, shift)
        return bias_dataset(data, name=name, cont_col=["big", "income"])

    base, later = dataset(1, 0.0, "base"), dataset(2, 0.6, "later")
    snapshot = projects.open("magnitudes").snapshots.create(name="s", dataset=base, comparison_dataset=later,
                                                            model=None, generate_data_profiles=True)
    assert recording_db.get(SnapshotRecord, snapshot.id) is not None
    for ds in (base, later):
        values = ds.feature("big").to_numpy()
        summary = recording_db.query(ChartSubmission).filter(ChartSubmission.hash == ds.overall_checksum).one().summary
        labels, counts = reference_histogram(values)
        inf_before = [["-inf", int(np.sum(values == -np.inf))]] if np.any(values == -np.inf) else []
        inf_after = [["inf", int(np.sum(values == np.inf))]] if np.any(values == np.inf) else []
        assert [list(p) for p in zip(*summary["big"])] == inf_before + [list(p) for p in zip(labels, counts)] + inf_after
        profile = recording_db.query(DataFeatureProfile).filter(DataFeatureProfile.hash == ds.overall_checksum,
                                                                DataFeatureProfile.feature == "big").one()
        assert (profile.minimum_value, profile.maximum_value) == (np.nanmin(values), np.nanmax(values))


# Values a few units of their last digit apart: fifteen equal-width bins of their range have fewer
# distinct edges (pandas' own `value_counts(bins=15)` refuses them), yet NumPy's histogram bins them.
LAST_DIGITS = {
    "0.3 beside 0.1 + 0.2": lambda rng, n: np.where(rng.random(n) < 0.5, 0.3, 0.1 + 0.2),
    "1e15 + k/8": lambda rng, n: 1e15 + rng.integers(0, 8, n) / 8,
    "1 + k units": lambda rng, n: 1.0 + rng.integers(0, 6, n) * 2.0 ** -52,
    "subnormal": lambda rng, n: np.where(rng.random(n) < 0.5, 5e-324, 1e-323),
    "float32": lambda rng, n: (1 + rng.integers(0, 3, n) * np.finfo(np.float32).eps).astype(np.float32),
    "float16": lambda rng, n: (1 + rng.integers(0, 3, n) * np.finfo(np.float16).eps).astype(np.float16),
}


def last_digits(rows, seed, shift):
    """A frame of every case of LAST_DIGITS, its values drawn with `shift` more weight on the upper ones."""
    rng = np.random.default_rng(seed)
    data = frame(rows, seed=seed)
    for name, values in LAST_DIGITS.items():
        low, high = values(np.random.default_rng(seed), rows), values(np.random.default_rng(seed + 10), rows)
        data[name] = np.where(rng.random(rows) < shift, np.maximum(low, high), low).astype(low.dtype)
    return data


def last_digits_dataset(seed, shift, name):
    return bias_dataset(last_digits(ROWS, seed, shift), name=name, cont_col=[*LAST_DIGITS, "income"])


@pytest.mark.parametrize("case", LAST_DIGITS)
def test_snapshot_creation_bins_values_a_few_units_of_their_last_digit_apart(recording_db, case):
    base, later = last_digits_dataset(1, 0.0, "base"), last_digits_dataset(2, 0.5, "later")
    snapshot = projects.open("last digits").snapshots.create(name="s", dataset=base, comparison_dataset=later,
                                                             model=None, generate_data_profiles=True)
    assert recording_db.get(SnapshotRecord, snapshot.id) is not None
    for ds in (base, later):
        values = ds.feature(case).to_numpy().astype(float)
        summary = recording_db.query(ChartSubmission).filter(ChartSubmission.hash == ds.overall_checksum).one().summary
        # The equal-width edges, each once, the lowest moved down by 0.1% of the range; right-closed
        # bins, the lowest holding its lower edge.
        edges = np.linspace(values.min(), values.max(), 16)
        edges[0] -= (values.max() - values.min()) * 0.001
        edges = np.unique(edges)
        at = np.maximum(np.searchsorted(edges, values, side="left"), 1) - 1
        assert summary[case][1] == np.bincount(at, minlength=len(edges) - 1).tolist()
        if case != "subnormal":  # pandas cannot round edges that small into its labels
            assert summary[case] == list(reference_histogram(values))
        profile = recording_db.query(DataFeatureProfile).filter(DataFeatureProfile.hash == ds.overall_checksum,
                                                                DataFeatureProfile.feature == case).one()
        assert (profile.minimum_value, profile.maximum_value) == (np.min(values), np.max(values))


@pytest.fixture(scope="module")
def last_digits_snapshot():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return projects.open("last digits, every scan").snapshots.create(
            name="s", dataset=last_digits_dataset(1, 0.0, "base"), comparison_dataset=last_digits_dataset(2, 0.5, "later"),
            model=UserModel(model_fitted=ByIncome()), bias_params=BiasParams(**PARAMS))


@pytest.mark.parametrize("scan", SNAPSHOT_SCANS)
def test_every_scan_runs_on_values_a_few_units_of_their_last_digit_apart(last_digits_snapshot, scan):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        segments, issues, aggregates = SNAPSHOT_SCANS[scan](last_digits_snapshot)
    assert len(segments) >= 1
    if "raw_business_rule" not in segments.columns:
        return
    # Every rule a tree writes, cuts between neighbouring doubles included, reads back to its rows.
    features = last_digits_snapshot.dataset.features
    if scan.startswith("accuracy"):
        features = last_digits_snapshot.dataset.features_validation
    features = features.reset_index(drop=True)
    for rule, mask in zip(segments["raw_business_rule"], segments["mask"]):
        if rule and len(mask) == len(features):
            assert features[np.asarray(mask, bool)].equals(features[query_eval(features, rule)]), rule


# ---------------------------------------------------------------------------------------------
# The datasets' statistics and the correlation measures
# ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("case", [c for c in MAGNITUDES if c != "nan and inf"])
@pytest.mark.parametrize("dtype", ["float64", "Float64"])
def test_dataset_statistics_of_every_finite_magnitude(case, dtype):
    a, b = samples(case)
    d1, d2 = pair(case, dtype=dtype)
    both, k = scaled(np.concatenate([a, b]))
    sa, ka = scaled(a)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no overflow on the way
        std = d1.feature_combined_std(d2, "v")
        mean, median = d1.mean("v"), d1.median("v")
    assert std == pytest.approx(np.ldexp(np.std(both), k), rel=1e-12)
    assert mean == pytest.approx(np.ldexp(np.mean(sa), ka), rel=1e-12)
    assert median == pytest.approx(np.ldexp(np.median(sa), ka), rel=1e-12)


@pytest.mark.parametrize("dtype", ["float64", "Float64"])
def test_dataset_median_mean_and_quantiles_near_the_largest_double(dtype):
    # The two middle values' sum, the sum of all and the gap between the middle values overflow:
    # NumPy's on the halves, doubled.
    values = np.array([-1.7e308, 1.7e308, 1.6e308, -1.7e308])
    ends = make_dataset(pd.DataFrame({"v": pd.array(values, dtype=dtype)}))
    assert (ends.median("v"), ends.mean("v")) == (np.median(values / 2) * 2, np.mean(values / 2) * 2)
    assert list(ends.quantiles("v", [0.5, 0.4])) == list(np.quantile(values / 2, [0.5, 0.4]) * 2)


@pytest.mark.parametrize("case", [c for c in MAGNITUDES if c != "nan and inf"])
def test_pearson_correlation_of_every_finite_magnitude(case):
    x = column(case, 3)
    y = column(case, 4) / 2 + x / 2  # halves: no overflow
    want = np.corrcoef(scaled(x)[0], scaled(y)[0])[0, 1]
    assert abs(want) > 0.3
    assert ms.pearsons(x, y).value == pytest.approx(want, rel=1e-12)
    assert ms.pearsons(pd.Series(x), pd.Series(-y)).value == pytest.approx(-want, rel=1e-12)
    assert utils.safecorrcoef(x, y) == pytest.approx(want, rel=1e-12)


@pytest.mark.parametrize("power", [0, 600, 1000, -700])
def test_correlation_trees_score_values_of_every_magnitude(power):
    # The same incomes times 2^power: SciPy's coefficients of the incomes themselves (they are
    # unchanged by the factor), and the same tree.
    from scipy import stats

    from kirv.algorithms.bias_decision_trees import KirvCorrelationDecisionTree, KirvProxyDecisionTree
    from kirv.biasparams import BiasParams

    rng = np.random.default_rng(4)
    n = 400
    x = pd.DataFrame({"gender": np.array(["male", "female"], dtype=object)[rng.integers(0, 2, n)],
                      "city": np.array(["Paris", "Rome"], dtype=object)[rng.integers(0, 2, n)],
                      "income": rng.normal(50, 10, n)})
    x["income"] += 6 * (x.gender == "male") * (x.city == "Paris")
    age = pd.Series(rng.normal(40, 10, n) + 0.3 * x["income"], name="age")
    params = BiasParams(protected="gender", privileged="male", unprivileged="female", positive_outcome_label=1,
                        negative_outcome_label=0)
    priv, unpriv = (x.gender == "male").to_numpy(), (x.gender == "female").to_numpy()
    expected = abs(stats.pearsonr(x.income[priv], age[priv])[0] - stats.pearsonr(x.income[unpriv], age[unpriv])[0])

    big = x.assign(income=np.ldexp(x["income"].to_numpy(), power))
    trees = [KirvCorrelationDecisionTree(frame_, age.to_frame("t"), "income", params, categorical=["gender", "city"],
                                         target_continuous=True, max_depth=2, threshold=2.0) for frame_ in (x, big)]
    for tree in trees:
        tree.build_decision_tree()
    assert trees[1].calculate_score(trees[1].nodes[0]) == pytest.approx(expected, abs=1e-12)
    assert [(n.number_of_samples, n.score) for n in trees[1].nodes] == pytest.approx(
        [(n.number_of_samples, n.score) for n in trees[0].nodes], abs=1e-12)
    proxy = KirvProxyDecisionTree(big, big[["gender"]], "income", params, categorical=["gender", "city"])
    want = abs(stats.pointbiserialr((x.gender == "male").astype(float), x.income)[0])
    assert proxy.calculate_score(proxy.nodes[0] if proxy.nodes else _root(proxy)) == pytest.approx(want, abs=1e-12)


def _root(tree):
    from kirv.algorithms.abstract_decision_tree import TreeNode

    return TreeNode(x_mask=np.ones(tree.number_of_samples, dtype=bool))
