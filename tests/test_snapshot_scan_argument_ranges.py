"""The ranges of the scans' sizes, counts and options: a size of 0 or less sets no minimum, an issue
limit of 0 or less keeps no issue, a whole number written as a float is a size, the drift searches
take what their measures take, arguments a case ignores are not checked in that case, a bin count is
bounded only where it makes bin edges, and NumPy's flags are refused as counts as the interpreter's
are. Beside each value taken, the nearby value still refused before the scan starts (no record)."""
import re
import warnings

import numpy as np
import pandas as pd
import pytest

import kirv
import kirv.calculation_handlers as handlers
from kirv import projects
from kirv.algorithms import (KirvConceptDriftDecisionTree, KirvCorrelationDecisionTree, KirvDriftDecisionTreeDataset,
                             KirvDriftDecisionTreePandas, KirvMetricDecisionTreeDataset, KirvMetricDecisionTreePandas,
                             KirvProxyDecisionTree, KirvSkewDecisionTree)
from kirv.biasparams import BiasParams
from kirv.db.models import Scan
from kirv.decisiontree import ProxyIssueDecisionTree
from kirv.drift_measures import CONCEPT_DRIFT_MEASURES, DRIFT_MEASURES, psi
from kirv.eda_decisiontree import KirvEDADecisionTree
from kirv.model import Model
from kirv.pipeline import Pipeline
from kirv.pipelines import (DataPipeline, DebiasPipeline, IdentifyBiasSources, IdentifyConceptDriftIssuesRCA,
                            IdentifyFeatureDriftIssuesRCA, IdentifyTargetDriftIssuesRCA)
from recording_support import (PARAMS, Alternating, bias_dataset, recording_db,  # noqa: F401
                               two_dataset_snapshot)

NAN = float("nan")


@pytest.fixture
def snapshot(recording_db):
    return two_dataset_snapshot("ranges")


@pytest.fixture
def solo(recording_db):
    return projects.open("ranges").snapshots.create(name="solo", dataset=bias_dataset(), model=Model(model_fitted=Alternating()),
                                                    bias_params=BiasParams(**PARAMS))


def statuses(session):
    return [scan.status.value for scan in session.query(Scan).all()]


def quiet(call):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return call()


def found(frames):
    """What a scan found, without the identities of its pipeline: each segment's rule and size, and
    each issue's name, feature, segment and value."""
    segments, issues, _ = frames
    def value(row):
        for key in ("measure_value", "metric_value", "value"):
            v = row.get(key)
            if isinstance(v, float) and not np.isnan(v):
                return round(v, 12)
        return None
    return ([(r["business_rule"], r["number_of_samples"]) for r in segments.to_dict("records")],
            [(r["name"], r["feature"], r["segment"], value(r)) for r in issues.to_dict("records")])


def refused(session, call, error, message):
    before = len(statuses(session))
    with pytest.raises(error, match=re.escape(message)):
        quiet(call)
    assert len(statuses(session)) == before


# The scans that take a smallest segment size, with what each needs besides.
SIZED = {"scan_accuracy_metrics_rca": {}, "scan_bias_metrics_rca": {}, "scan_drift_metrics_rca": {},
         "scan_target_drift_metrics_rca": {}, "scan_concept_drift_metrics_rca": {},
         "scan_bias_sources": {"auto": True}, "scan_target_leakage": {"leakage_threshold": 0.1},
         "scan_demographic_leakage": {"leakage_threshold": 0.1}}
ROOT_CAUSE = [m for m in SIZED if m.endswith("_rca")]


# ---------------------------------------------------------------------------------------------
# Sizes
# ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("method", list(SIZED))
def test_a_size_of_zero_or_less_sets_no_minimum(recording_db, snapshot, method):
    def scan(size):
        return found(quiet(lambda: getattr(snapshot, method)(minimum_segment_size=size, **SIZED[method])))

    none_set = scan(0)
    assert none_set[0], "the scan finds segments"
    assert scan(-1) == scan(-10**30) == none_set
    assert statuses(recording_db) == ["completed"] * 3


@pytest.mark.parametrize("method", ROOT_CAUSE)
def test_a_whole_number_written_as_a_float_is_a_size(recording_db, snapshot, method):
    def scan(size):
        return found(quiet(lambda: getattr(snapshot, method)(minimum_segment_size=size)))

    assert scan(10.0) == scan(np.float64(10.0)) == scan(10)
    assert statuses(recording_db) == ["completed"] * 3


@pytest.mark.parametrize("method, size, error, message", [
    *[(method, 10.5, TypeError, "`minimum_segment_size` must be a whole number of rows, not 10.5 (float)")
      for method in ROOT_CAUSE],
    *[(method, size, TypeError, f"`minimum_segment_size` must be a {rows}number of rows, not {kind}")
      for method in SIZED for rows in ["whole " if method in ROOT_CAUSE else ""]
      for size, kind in [("10", "str"), (True, "bool"), (np.True_, "numpy.bool_")]],
    *[(method, NAN, ValueError, "`minimum_segment_size` is NaN") for method in SIZED],
])
def test_sizes_that_are_no_number_of_rows_are_still_refused(recording_db, snapshot, method, size, error, message):
    refused(recording_db, lambda: getattr(snapshot, method)(minimum_segment_size=size, **SIZED[method]), error, message)


@pytest.mark.parametrize("cls", [IdentifyFeatureDriftIssuesRCA, IdentifyTargetDriftIssuesRCA,
                                 IdentifyConceptDriftIssuesRCA])
def test_root_cause_drift_pipelines_take_a_negative_size_as_no_minimum(snapshot, cls):
    registry = CONCEPT_DRIFT_MEASURES if cls is IdentifyConceptDriftIssuesRCA else DRIFT_MEASURES

    def run(size):
        p = cls(base_dataset=snapshot.dataset, comparison_dataset=snapshot.comparison_dataset, min_segment_size=size,
                drift_measures=list(registry), ignore_lower_threshold=False, ignore_upper_threshold=True, threshold_lower=1.0, threshold_upper=2.0)
        assert p.min_segment_size == size and p.steps[0].group_threshold == size
        quiet(p.run)
        return sorted(s.business_rule for s in p.get_segments())

    assert run(-1) == run(-10**400) == run(0)
    with pytest.raises(TypeError, match="`min_segment_size` must be a number of rows, not numpy.bool_"):
        cls(base_dataset=snapshot.dataset, comparison_dataset=snapshot.comparison_dataset, min_segment_size=np.True_)


def tree_rows(rows=240, seed=0):
    rng = np.random.default_rng(seed)
    x = pd.DataFrame({"a": rng.normal(size=rows), "b": rng.normal(size=rows),
                      "g": rng.choice(["male", "female"], rows), "t": rng.integers(0, 2, rows)})
    x["t"] = ((x["a"] > 0.3) ^ (rng.random(rows) < 0.2)).astype(int)
    return x


def dataset_of(x, name="tree rows"):
    return kirv.SimpleDatasetBuilder.dataset(x.drop(columns="g"), label="t", name=name)


TREE_PARAMS = BiasParams(protected="g", privileged="male", unprivileged="female", positive_outcome_label=1,
                         negative_outcome_label=0)


class Guess:
    def predict(self, rows):
        return (np.asarray(rows["b"]) > 0).astype(int)


# A tree of every family: drift and concept drift over frames and datasets, metric trees over frames
# and datasets, the bias-source trees, the issue tree and the exploratory tree.
TREES = {
    "drift": lambda x, **kw: KirvDriftDecisionTreePandas(x, tree_rows(len(x), 1), score_feature="a", **kw),
    "concept drift": lambda x, **kw: KirvConceptDriftDecisionTree(x, tree_rows(len(x), 1), score_feature="a",
                                                                  target_feature="t", **kw),
    "dataset drift": lambda x, **kw: KirvDriftDecisionTreeDataset(dataset_of(x), dataset_of(tree_rows(len(x), 1), "l"),
                                                                  score_feature="a", **kw),
    "metric": lambda x, **kw: KirvMetricDecisionTreePandas(x[["a", "b"]], x[["t"]], predictions=Guess().predict(x),
                                                           maximize=False, threshold=0.1, **kw),
    "dataset metric": lambda x, **kw: KirvMetricDecisionTreeDataset(dataset_of(x), Model(model_fitted=Guess()),
                                                                    maximize=False, threshold=0.1, **kw),
    "proxy": lambda x, **kw: KirvProxyDecisionTree(x, x[["g"]], "a", TREE_PARAMS, threshold=9.0, categorical=["g"], **kw),
    "correlation": lambda x, **kw: KirvCorrelationDecisionTree(x, x[["t"]], "a", TREE_PARAMS, threshold=9.0,
                                                               categorical=["g"], **kw),
    "skew": lambda x, **kw: KirvSkewDecisionTree(x, x[["t"]], "a", TREE_PARAMS, threshold=9.0, categorical=["g"], **kw),
    "issue": lambda x, **kw: ProxyIssueDecisionTree(x[["a", "b"]], x["t"], score_feature="a", **kw),
    "exploratory": lambda x, **kw: KirvEDADecisionTree(x[["a", "b"]], x["t"], **kw),
}


def grown(tree):
    """Every node of a grown tree: its rule, its rows and its score."""
    def score(s):
        return None if s is None or (isinstance(s, float) and np.isnan(s)) else round(float(s), 12)
    if hasattr(tree, "nodes"):
        return [(n.segment_name, n.number_of_samples, score(n.score)) for n in tree.nodes]
    out, todo = [], [tree]
    while todo:
        node = todo.pop()
        out.append((node.segment_name, node.number_of_samples, score(node.score)))
        todo.extend(node.children or [])
    return out


@pytest.mark.parametrize("family", list(TREES))
def test_every_tree_family_takes_a_size_of_zero_or_less_as_no_minimum(family):
    def grow(min_samples):
        # The dataset trees ask the dataset for every candidate segment: two levels show the rule.
        tree = TREES[family](tree_rows(), min_samples=min_samples, max_depth=2 if "dataset" in family else 3)
        tree.build_decision_tree()
        return grown(tree)

    none_set = grow(0)
    assert len(none_set) > 1  # the tree splits
    assert grow(-1) == grow(-2.5) == grow(-10**400) == none_set
    for value, error, message in [(NAN, ValueError, "min_samples must be a number of rows (0 or a negative number "
                                                    "sets no limit), got nan"),
                                  ("2", TypeError, "min_samples must be a number of rows, not str"),
                                  (True, TypeError, "min_samples must be a number of rows, not bool"),
                                  (np.True_, TypeError, "min_samples must be a number of rows, not numpy.bool_")]:
        with pytest.raises(error, match=re.escape(message)):
            TREES[family](tree_rows(), min_samples=value)
    with pytest.raises(TypeError, match=re.escape("max_depth must be a whole number of levels (0 or a negative depth "
                                                  "sets no limit), not True (numpy.bool_)")):
        TREES[family](tree_rows(), max_depth=np.True_)


# ---------------------------------------------------------------------------------------------
# Issue limits
# ---------------------------------------------------------------------------------------------

LIMITED = {"scan_bias_metrics": {"thresholds": {}}, "scan_drift_metrics": {}, "scan_target_drift_metrics": {"thresholds": {"psi": (-1.0, -0.5)}},
           "scan_concept_drift_metrics": {"thresholds": {}}, "scan_drift_metrics_rca": {},
           "scan_bias_sources": {"auto": True}, "scan_leakage": {"leakage_threshold": 0.05},
           "scan_target_leakage": {"leakage_threshold": 0.05}, "scan_data_issues": {}}


@pytest.mark.parametrize("method", list(LIMITED))
def test_an_issue_limit_below_zero_keeps_no_issue(recording_db, snapshot, method):
    _, kept, _ = quiet(lambda: getattr(snapshot, method)(**LIMITED[method]))
    _, none_kept, aggregates = quiet(lambda: getattr(snapshot, method)(issue_storage_limit=-1, **LIMITED[method]))
    assert len(kept) > 0 and len(none_kept) == 0
    assert statuses(recording_db) == ["completed"] * 2
    for limit, message in [(2.5, "not float"), ("5", "not str"), (None, "not NoneType"), (np.True_, "not numpy.bool_")]:
        refused(recording_db, lambda: getattr(snapshot, method)(issue_storage_limit=limit, **LIMITED[method]),
                TypeError, "`issue_storage_limit` must be an integer (the most issues to keep; 0 or a negative number "
                           "keeps none), " + message)


def test_pipelines_take_an_issue_limit_below_zero(snapshot):
    baseline = DataPipeline(dataset=snapshot.dataset, model=snapshot.model, bias_params=snapshot.bias_params,
                            issue_storage_limit=-1)
    identify = IdentifyBiasSources(nr_groups=3, issue_storage_limit=-5)
    debias = DebiasPipeline(data_pipeline=baseline, identify_pipeline=identify, issue_storage_limit=-1)
    assert (baseline.issue_storage_limit, identify.issue_storage_limit, debias.issue_storage_limit) == (-1, -5, -1)
    quiet(baseline.run)
    quiet(debias.run)
    assert identify.get_issues_output() == [] and len(identify.get_aggregate_issues()) > 0
    with pytest.raises(TypeError, match="issue_storage_limit"):
        Pipeline(issue_storage_limit=np.True_)


# ---------------------------------------------------------------------------------------------
# Options of the drift measures
# ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("method, kwargs", [
    ("scan_drift_metrics_rca", dict(drift_measures=["psi"], number_of_bins=5)),
    ("scan_drift_metrics_rca", dict(drift_measures=["psi"], bucket_type="quantiles")),
    ("scan_drift_metrics_rca", dict(drift_measures=["jensen_shannon", "kolmogorov_smirnov"], number_of_bins=5)),
    ("scan_target_drift_metrics", dict(thresholds={}, number_of_bins=5)),
    ("scan_target_drift_metrics", dict(thresholds={}, drift_measures=["psi"], bucket_type="quantiles")),
])
def test_drift_searches_take_the_options_of_their_measures(recording_db, snapshot, method, kwargs):
    quiet(lambda: getattr(snapshot, method)(**kwargs))
    assert statuses(recording_db) == ["completed"]


@pytest.mark.parametrize("method, kwargs, message", [
    # The Kolmogorov-Smirnov test bins nothing: no part of the search takes a bin count.
    ("scan_drift_metrics_rca", dict(drift_measures=["kolmogorov_smirnov"], number_of_bins=5),
     "Snapshot.scan_drift_metrics_rca() got an unexpected keyword argument 'number_of_bins': no part of the scan "
     "takes it"),
    ("scan_drift_metrics_rca", dict(number_of_bin=5), "unexpected keyword argument 'number_of_bin' (did you mean "
                                                      "'number_of_bins'?)"),
    ("scan_target_drift_metrics", dict(thresholds={}, drift_measures=["kolmogorov_smirnov"], bucket_type="bins"),
     "unexpected keyword argument 'bucket_type': no part of the scan takes it"),
    ("scan_target_drift_metrics", dict(thresholds={}, buckettype="bins"), "(did you mean 'bucket_type'?)"),
    ("scan_target_drift_metrics", dict(thresholds={}, breakpoints=[0, 1]),
     "scan_target_drift_metrics() got the keyword argument 'breakpoints', which the scan sets itself on every measure "
     "call"),
    # The feature drift scan hands its measures the bin count alone.
    ("scan_drift_metrics", dict(bucket_type="quantiles"), "unexpected keyword argument 'bucket_type'"),
])
def test_options_no_measure_takes_are_still_refused_by_name(recording_db, snapshot, method, kwargs, message):
    refused(recording_db, lambda: getattr(snapshot, method)(**kwargs), TypeError, message)


def test_the_target_drift_scan_hands_its_options_to_every_measure_call(recording_db, snapshot, monkeypatch):
    seen = []

    def spy(expected, new, number_of_bins=None, bucket_type="bins", is_categorical=False, breakpoints=None):
        seen.append(dict(number_of_bins=number_of_bins, bucket_type=bucket_type))
        return handlers.default_histogram_handler(expected, new, number_of_bins, bucket_type, is_categorical, breakpoints)

    monkeypatch.setitem(handlers.HISTOGRAM_CALCULATION_HANDLERS, type(snapshot.dataset.target), spy)
    quiet(lambda: snapshot.scan_target_drift_metrics({}, drift_measures=["psi", "jensen_shannon"], number_of_bins=5,
                                                     bucket_type="quantiles"))
    assert seen and all((k["number_of_bins"], k["bucket_type"]) == (5, "quantiles") for k in seen)


@pytest.fixture
def options_calculator(monkeypatch):
    """A histogram calculator of the caller's that takes further options, for every sample type the
    drift searches hand their measures; the options of each call it gets."""
    calls = []

    def my_hist(expected, new, **options):
        calls.append(options)
        return handlers.default_histogram_handler(expected, new, options.get("number_of_bins"), "bins",
                                                  options["is_categorical"], options["breakpoints"])

    for sample_type in (pd.Series, np.ndarray):
        monkeypatch.setitem(handlers.HISTOGRAM_CALCULATION_HANDLERS, sample_type, my_hist)
    return calls


@pytest.mark.parametrize("method, kwargs, options", [
    ("scan_target_drift_metrics", dict(thresholds={}, drift_measures=["psi"]), dict(number_of_bins=5)),
    ("scan_target_drift_metrics", dict(thresholds={}), dict(number_of_bins=5, smoothing=0.5)),
    ("scan_drift_metrics_rca", dict(drift_measures=["psi"]), dict(smoothing=0.5)),
    # The feature drift scan hands its measures the bin count, through its pipeline.
    ("scan_drift_metrics", dict(drift_measures=["psi"]), dict(number_of_bins=5)),
])
def test_a_calculator_that_takes_further_options_gets_every_further_keyword(recording_db, snapshot,
                                                                            options_calculator, method, kwargs,
                                                                            options):
    quiet(lambda: getattr(snapshot, method)(**kwargs, **options))
    assert statuses(recording_db) == ["completed"]
    assert options_calculator
    assert all({k: call.get(k) for k in options} == options for call in options_calculator)


@pytest.mark.parametrize("method, kwargs, message", [
    # Only a measure that bins its samples calls the calculator.
    ("scan_target_drift_metrics", dict(thresholds={}, drift_measures=["kolmogorov_smirnov"], number_of_bins=5),
     "unexpected keyword argument 'number_of_bins': no part of the scan takes it"),
    ("scan_drift_metrics_rca", dict(drift_measures=["kolmogorov_smirnov"], smoothing=0.5),
     "unexpected keyword argument 'smoothing': no part of the scan takes it"),
    ("scan_target_drift_metrics", dict(thresholds={}, breakpoints=[0, 1]),
     "scan_target_drift_metrics() got the keyword argument 'breakpoints', which the scan sets itself on every measure "
     "call"),
    ("scan_drift_metrics_rca", dict(drift_measures=["psi"], is_categorical=True),
     "scan_drift_metrics_rca() got the keyword argument 'is_categorical', which the scan sets itself"),
    # The feature drift scan hands its further keywords to its pipeline, which takes no such option.
    ("scan_drift_metrics", dict(drift_measures=["psi"], smoothing=0.5), "unexpected keyword argument 'smoothing'"),
])
def test_beside_such_a_calculator_keywords_no_part_takes_are_still_refused(recording_db, snapshot,
                                                                           options_calculator, method, kwargs,
                                                                           message):
    refused(recording_db, lambda: getattr(snapshot, method)(**kwargs), TypeError, message)
    assert options_calculator == []


# ---------------------------------------------------------------------------------------------
# Arguments a case ignores
# ---------------------------------------------------------------------------------------------

def test_the_automatic_bias_source_search_ignores_nr_groups(recording_db, snapshot):
    for groups in (0, -3, "many"):
        quiet(lambda: snapshot.scan_bias_sources(auto=True, nr_groups=groups))
    assert statuses(recording_db) == ["completed"] * 3
    refused(recording_db, lambda: snapshot.scan_bias_sources(auto=False, nr_groups=0), ValueError,
            "scan_bias_sources: nr_groups must be a number of clusters of at least 1, got 0")


def test_the_checks_of_one_dataset_ignore_the_search_switches(recording_db, snapshot, solo):
    quiet(lambda: solo.scan_data_issues(search_for_missing_features=None, search_for_unknown_features="no"))
    assert statuses(recording_db) == ["completed"]
    refused(recording_db, lambda: snapshot.scan_data_issues(search_for_missing_features=None), TypeError,
            "scan_data_issues: search_for_missing_features must be True or False, not None")


# ---------------------------------------------------------------------------------------------
# Bin counts
# ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("method, kwargs", [
    ("scan_drift_metrics", {}),
    ("scan_target_drift_metrics", {"thresholds": {}}),
    ("scan_drift_metrics_rca", {"drift_measures": ["psi"]}),
])
def test_a_bin_count_handed_to_measures_that_bin_on_the_scans_edges_has_no_bound(recording_db, snapshot, method,
                                                                                   kwargs):
    def scan(bins):
        return found(quiet(lambda: getattr(snapshot, method)(number_of_bins=bins, **kwargs)))

    assert scan(2_000_000) == scan(10**30) == scan(10)
    assert statuses(recording_db) == ["completed"] * 3


def test_a_bin_count_that_makes_edges_is_bounded_to_guard_memory(recording_db, snapshot):
    rng = np.random.default_rng(0)
    a, b = rng.normal(size=50), rng.normal(size=50)
    assert np.isfinite(psi(a, b, number_of_bins=1_000_000).value)
    bound = ("`number_of_bins` is 1000001, more than the 1000000 bins a histogram may have: every bin takes memory "
             "for its edge and its counts")
    with pytest.raises(ValueError, match=re.escape(bound)):
        psi(a, b, number_of_bins=1_000_001)
    refused(recording_db, lambda: snapshot.scan_concept_drift_metrics({}, number_of_bins=1_000_001), ValueError, bound)
    refused(recording_db, lambda: snapshot.scan_concept_drift_metrics_rca(number_of_bins=1_000_001), ValueError, bound)


# ---------------------------------------------------------------------------------------------
# Flags given for counts
# ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("flag", [True, np.True_, np.False_], ids=["bool", "numpy true", "numpy false"])
@pytest.mark.parametrize("method, kwargs, message", [
    ("scan_drift_metrics_rca", lambda f: dict(max_tree_depth=f), "max_tree_depth must be a whole number of levels"),
    ("scan_concept_drift_metrics_rca", lambda f: dict(max_depth=f), "max_depth must be a whole number of levels"),
    ("scan_concept_drift_metrics", lambda f: dict(thresholds={}, number_of_bins=f), "`number_of_bins` must be an integer"),
    ("scan_drift_metrics", lambda f: dict(number_of_bins=f), "`number_of_bins` must be an integer"),
    ("scan_target_drift_metrics", lambda f: dict(thresholds={}, number_of_bins=f), "`number_of_bins` must be an integer"),
    ("scan_drift_metrics_rca", lambda f: dict(drift_measures=["psi"], number_of_bins=f),
     "`number_of_bins` must be an integer"),
    ("scan_accuracy_metrics_rca", lambda f: dict(minimum_segment_size=f), "`minimum_segment_size` must be a whole number"),
    ("scan_target_leakage", lambda f: dict(minimum_segment_size=f), "`minimum_segment_size` must be a number of rows"),
    ("scan_bias_sources", lambda f: dict(nr_groups=f), "nr_groups must be a number of clusters"),
    ("scan_leakage", lambda f: dict(issue_storage_limit=f), "`issue_storage_limit` must be an integer"),
])
def test_flags_are_no_counts(recording_db, snapshot, flag, method, kwargs, message):
    refused(recording_db, lambda: getattr(snapshot, method)(**kwargs(flag)), TypeError, message)


@pytest.mark.parametrize("flag", [True, np.True_], ids=["bool", "numpy true"])
def test_flags_are_no_bin_counts_of_a_histogram(flag):
    rng = np.random.default_rng(0)
    a, b = rng.normal(size=50), rng.normal(size=50)
    with pytest.raises(TypeError, match="`number_of_bins` must be an integer, not"):
        psi(a, b, number_of_bins=flag)
    with pytest.raises(TypeError, match="`bins` must be an integer, not"):
        bias_dataset().histogram("income", bins=flag)


# ---------------------------------------------------------------------------------------------
# Expectation suites
# ---------------------------------------------------------------------------------------------

def test_a_suite_name_is_text_beside_a_validator_too(recording_db, solo):
    validator = solo.get_validator()
    validator.expect_column_values_to_not_be_null("income")
    refused(recording_db, lambda: solo.scan_expectations(validator=validator, suite_name=5), TypeError,
            "suite_name must be the name (str) of an expectation suite, not int")
    quiet(lambda: solo.scan_expectations(validator=validator, suite_name="my suite"))
    assert statuses(recording_db) == ["completed"]
