"""Texts that differ only after a NUL character ("a", "a\\x00b", "a\\x00", and "\\x00" beside "") are
distinct values everywhere: in a dataset's categories, histograms and profiles, in the drift searches,
the exploratory tree, the data issues and every scan, whatever the column's type (objects, pandas'
text type, a categorical, Arrow texts). The references count and select values by the interpreter's
own equality (`collections.Counter`, `==` value by value), which no table of the frame library enters:
pandas' own `unique`, `factorize`, group-bys and even its text type's `==` end a text at a NUL."""
import collections
import logging
import math
import warnings

import numpy as np
import pandas as pd
import pytest

import kirv
import kirv.eda_decisiontree as eda
from kirv import projects
from kirv.biasparams import BiasParams
from kirv.datasets.abstract_dataset import DatasetSegment
from kirv.datasets.pandas.base_pandas_dataset import query_eval
from kirv.drift_measures import kolmogorov_smirnov
from kirv.model import DefaultRandomForestClassifier, PrecalculatedModel
from kirv.pipelines import BiasEDAPipeline, DataPipeline, DebiasPipeline, IdentifyBiasSourcesAuto, RepairResamplePipeline
from kirv.pipelines.eda_pipeline import calculate_hellinger_distance

VALUES = ["a", "a\x00b", "\x00", "a\x00", ""]
KINDS = ["object", "string", "category", "arrow"]


def column(values, kind):
    values = pd.Series(list(values), dtype=object)
    if kind == "category":
        # Categories named one by one: pandas' own inference of them merges the texts.
        return pd.Series(pd.Categorical(values, categories=sorted(set(values))))
    if kind == "string":
        return values.astype("string")
    if kind == "arrow":
        pytest.importorskip("pyarrow")
        return values.astype("string[pyarrow]")
    return values


def equal_to(values, value):
    return np.array([v == value for v in values], dtype=bool)


def spread(counts, seed=0):
    """Each value of VALUES as often as `counts` says, shuffled."""
    rows = [v for v, k in zip(VALUES, counts) for _ in range(k)]
    return list(np.random.default_rng(seed).permutation(np.array(rows, dtype=object)))


def simple(frame, name="d", **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return kirv.SimpleDatasetBuilder.dataset(frame, label="y", name=name, **kwargs)


@pytest.mark.parametrize("kind", KINDS)
def test_a_dataset_lists_counts_and_profiles_each_text_whole(kind):
    values = spread([10, 20, 30, 40, 50])
    data = pd.DataFrame({"c": column(values, kind), "x": np.arange(len(values), dtype=float), "y": [0, 1] * 75})
    ds = simple(data, cat_col=["c"])
    counts = collections.Counter(values)
    assert ds.get_feature_categories("c") == tuple(sorted(counts))
    labels, numbers = ds.histogram("c")
    assert dict(zip(labels, numbers)) == counts
    (profile,) = [p for p in ds.generate_data_profile().feature_profiles if p.feature == "c"]
    assert profile.distinct_values == len(counts)


def test_rows_that_differ_after_a_nul_are_no_duplicates():
    data = pd.DataFrame({"c": VALUES * 2, "x": [1.0] * 5 + [2.0] * 5, "y": [0] * 10})
    ds = simple(data, cat_col=["c"])
    assert list(ds.check_duplicate_row_violations(["c", "x"])) == []
    twice = pd.concat([data, data.iloc[[1]]], ignore_index=True)  # "a\x00b" with x 1.0 twice
    violations = list(simple(twice, cat_col=["c"]).check_duplicate_row_violations(["c", "x"]))
    assert len(violations) == 2


@pytest.mark.parametrize("kind", KINDS)
def test_the_exploratory_tree_splits_off_each_text(kind):
    # The target follows the column exactly: each value is a segment of its own, "a" apart from "a\x00b".
    values = spread([40, 40, 40, 40, 40], seed=1)
    x = pd.DataFrame({"c": column(values, kind)})
    y = np.array([VALUES.index(v) for v in values], dtype=float)
    tree = eda.KirvEDADecisionTree(x=x, y=y, categorical=["c"], min_samples=5)
    masks = [np.asarray(m, bool) for m in tree.get_demographic_summary(False).segment_mask]
    for value in VALUES:
        assert any((m == equal_to(values, value)).all() for m in masks), repr(value)


@pytest.mark.parametrize("kind", KINDS)
def test_the_exploratory_pipeline_writes_rules_that_read_back_each_text(kind):
    values = spread([60, 60, 60, 60, 60], seed=2)
    data = pd.DataFrame({"c": column(values, kind), "y": [int(v == "a\x00b") for v in values]})
    ds = simple(data, cat_col=["c"])
    pipe = BiasEDAPipeline(dataset=ds, min_samples=20)
    pipe.run()
    summary = pipe.get_EDA_summary()
    frame = ds.features.reset_index(drop=True)
    held = list(frame["c"])
    want = equal_to(held, "a\x00b")
    assert any((np.asarray(m, bool) == want).all() for m in summary.segment_mask)
    for rule, mask in zip(summary.segment, summary.segment_mask):
        assert (np.asarray(ds.get_eval(DatasetSegment.ALL, rule), bool) == np.asarray(mask, bool)).all(), rule


def psi(before, after):
    p, q = collections.Counter(before), collections.Counter(after)
    return sum((p[k] / len(before) - q[k] / len(after)) * math.log((p[k] / len(before)) / (q[k] / len(after)))
               for k in set(p) | set(q))


@pytest.mark.parametrize("kind", KINDS)
def test_the_drift_search_reports_the_drift_of_texts_that_differ_after_a_nul(kind):
    before = ["a"] * 180 + ["a\x00b"] * 20
    after = ["a"] * 20 + ["a\x00b"] * 180
    rng = np.random.default_rng(3)

    def data(values):
        return pd.DataFrame({"c": column(values, kind), "x": rng.normal(size=len(values)), "y": [0, 1] * 100})

    snapshot = projects.open("nul texts").snapshots.create(
        name="drift", dataset=simple(data(before), "before", cat_col=["c"]),
        comparison_dataset=simple(data(after), "after", cat_col=["c"]), model=None)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        _, found, _ = snapshot.scan_drift_metrics({"psi": (0.0, 0.1)}, drift_measures=["psi"])
        segments, issues, _ = snapshot.scan_drift_metrics_rca({"psi": (0.0, 0.1)}, drift_measures=["psi"])
    expected = psi(before, after)  # 3.5155...
    (threshold_value,) = found[found.feature == "c"].measure_value
    assert threshold_value == pytest.approx(expected, rel=1e-9)
    at_all = issues.merge(segments, left_on="segment", right_on="name")
    at_all = at_all[(at_all.feature == "c") & (at_all.business_rule == "all")]
    assert list(at_all.measure_value) == [threshold_value]


@pytest.mark.parametrize("kind", KINDS)
def test_data_issues_name_each_new_and_missing_text(kind):
    base = ["a"] * 50 + ["a\x00"] * 50
    comparison = ["a"] * 40 + ["a\x00b"] * 30 + ["\x00"] * 30
    snapshot = projects.open("nul texts").snapshots.create(
        name="issues", model=None,
        dataset=simple(pd.DataFrame({"c": column(base, kind), "y": [0, 1] * 50}), "base", cat_col=["c"]),
        comparison_dataset=simple(pd.DataFrame({"c": column(comparison, kind), "y": [0, 1] * 50}), "later",
                                  cat_col=["c"]))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        _, issues, _ = snapshot.scan_data_issues()
    of_c = issues[issues.feature == "c"]
    assert sorted(of_c[of_c.name == "unrecognized_category"].value) == ["\x00", "a\x00b"]
    assert list(of_c[of_c.name == "missing_category"].value) == ["a\x00"]


@pytest.mark.parametrize("kind", KINDS)
def test_a_precalculated_model_finds_the_row_of_each_text(kind):
    stored = pd.DataFrame({"c": column(VALUES, kind), "x": [1] * 5, "p": [0, 1, 2, 3, 4]})
    asked = ["\x00", "a\x00b", "a", "", "a\x00", "a"]
    predictions = PrecalculatedModel(stored, "p").predict(pd.DataFrame({"c": column(asked, kind), "x": [1] * 6}))
    assert list(predictions) == [VALUES.index(v) for v in asked]


@pytest.mark.parametrize("measure", [kolmogorov_smirnov, calculate_hellinger_distance])
def test_a_measure_given_lists_keeps_the_nul_that_ends_a_text(measure):
    # A list is no fixed-width NumPy array: "a\x00" in it is a value of its own, as in an array of objects.
    before, after = ["a"] * 50 + ["a\x00"] * 50, ["a"] * 90 + ["a\x00"] * 10
    objects = measure(np.array(before, dtype=object), np.array(after, dtype=object))
    assert measure(before, after) == objects
    assert measure(before, after) != measure(["a"] * 100, ["a"] * 100)


def test_a_message_quotes_a_name_holding_a_nul_whole():
    ds = simple(pd.DataFrame({"x": [1.0, 2.0], "y": [0, 1]}))
    with pytest.raises(ValueError, match="target x\x00y in dataset"):
        ds.histogram("x\x00y")


# ---------------------------------------------------------------------------------------------
# Every scan: its results on data holding NULs equal its results on the same data with each NUL
# written "\x01" instead (a character that sorts where the NUL sorts among these texts and that the
# frame library's tables keep), and every rule it writes reads back as its segment's rows.
# ---------------------------------------------------------------------------------------------

def loans(seed, shift, nul):
    rng = np.random.default_rng(seed)
    n = 400
    # Drawn from arrays of objects: NumPy's fixed-width texts would drop the NULs that end a text.
    purpose = rng.choice(np.array(["a", "a\x00b", "\x00", "a\x00"], dtype=object), n,
                         p=[0.4 - shift, 0.3 + shift, 0.2, 0.1])
    gender = rng.choice(np.array(["m", "m\x00"], dtype=object), n)
    income = rng.normal(size=n).round(3)
    approved = (purpose == "a\x00b") | ((gender == "m\x00") & (income > 0.5))
    data = pd.DataFrame({"id": [f"r\x00{k}" for k in range(n)], "purpose": purpose, "gender": gender, "income": income,
                         "approved": [("y\x00" if a else "y") for a in approved]})
    if not nul:
        for name in ["id", "purpose", "gender", "approved"]:
            data[name] = data[name].str.replace("\x00", "\x01")
    return data


def snapshot_of(nul):
    text = (lambda v: v) if nul else (lambda v: v.replace("\x00", "\x01"))
    params = BiasParams(protected="gender", privileged=text("m"), unprivileged=text("m\x00"),
                        positive_outcome_label=text("y\x00"), negative_outcome_label=text("y"))

    def dataset(data, name):
        return kirv.BiasDatasetBuilder.dataset(data, label="approved", bias_params=params, name=name,
                                               id_col=["id"], cat_col=["purpose"])

    base = dataset(loans(0, 0.0, nul), "base")
    model = DefaultRandomForestClassifier().fit(base.features_training, base.target_training)
    return projects.open("nul twins").snapshots.create(
        name="nul" if nul else "twin", dataset=base, comparison_dataset=dataset(loans(1, 0.25, nul), "later"),
        model=model, bias_params=params)


@pytest.fixture(scope="module")
def twins():
    logging.getLogger().setLevel(logging.WARNING)
    return snapshot_of(True), snapshot_of(False)


# The scans whose segments are rules over the features (the leakage scans name clusters of rows), and
# whether some rule of theirs names a text holding a NUL on these data.
RULES = {"accuracy root causes": True, "bias root causes": True, "bias sources": False, "drift root causes": True,
         "target drift root causes": False, "concept drift root causes": False}
SCANS = {
    "accuracy": lambda s: s.scan_accuracy_metrics({}),
    "bias": lambda s: s.scan_bias_metrics({}),
    "accuracy root causes": lambda s: s.scan_accuracy_metrics_rca(),
    "bias root causes": lambda s: s.scan_bias_metrics_rca(),
    "bias sources": lambda s: s.scan_bias_sources(auto=True),
    "bias sources by clusters and levels": lambda s: s.scan_bias_sources(auto=False, nr_groups=3),
    "drift root causes": lambda s: s.scan_drift_metrics_rca(),
    "target drift root causes": lambda s: s.scan_target_drift_metrics_rca(),
    "concept drift root causes": lambda s: s.scan_concept_drift_metrics_rca(),
    "leakage": lambda s: s.scan_leakage(),
    "target leakage": lambda s: s.scan_target_leakage(),
    "demographic leakage": lambda s: s.scan_demographic_leakage(),
    "data issues": lambda s: s.scan_data_issues(),
    "repair": lambda s: repair(s),
}


def repair(snapshot):
    """The repair of the training rows over a baseline: its sampling summary, its KPIs, the repaired rows."""
    params = snapshot.bias_params
    baseline = DataPipeline(dataset=snapshot.dataset, model=DefaultRandomForestClassifier(), bias_params=params)
    baseline.run()
    debias = DebiasPipeline(baseline, identify_pipeline=IdentifyBiasSourcesAuto(min_cluster_size=40),
                            repair_pipeline=RepairResamplePipeline(), random_seed=0)
    debias.run()
    repaired = debias.get_repaired_dataset()
    kpis = pd.DataFrame([debias.get_kpis()])
    rows = pd.concat([repaired.features_training.reset_index(drop=True),
                      pd.Series(repaired.target_training, name="target").reset_index(drop=True)], axis=1)
    return debias.get_sampling_summary(), kpis, rows


def plain(value):
    """A cell of a result, NULs and their escapes written as the twin writes them."""
    if isinstance(value, str):
        return value.replace("\\x00", "\\x01").replace("\x00", "\x01")
    if isinstance(value, (list, tuple, np.ndarray)):
        return [plain(v) for v in value]
    if isinstance(value, dict):
        return {plain(k): plain(v) for k, v in value.items()}
    if callable(value):
        return getattr(value, "__name__", None)
    if isinstance(value, float) and math.isnan(value):
        return "nan"
    return value


@pytest.mark.parametrize("name", SCANS)
def test_every_scan_answers_as_on_the_same_data_without_nul(twins, name):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ours = SCANS[name](twins[0])
        theirs = SCANS[name](twins[1])
    for mine, twin in zip(ours, theirs):
        assert list(mine.columns) == list(twin.columns)
        assert [plain(list(r)) for r in mine.itertuples(index=False)] == \
               [plain(list(r)) for r in twin.itertuples(index=False)]
    segments = ours[0]
    if name not in RULES:
        return
    assert any("\\x00" in rule for rule in segments.business_rule) or not RULES[name]
    dataset = twins[0].dataset
    frames = [dataset.features_validation, dataset.features_training, dataset.features]
    for rule, mask in zip(segments.business_rule, segments["mask"]):
        if rule == "all":
            continue
        (frame,) = [f for f in frames if len(f) == len(mask)]
        assert (np.asarray(query_eval(frame.reset_index(drop=True), rule), bool) == np.asarray(mask, bool)).all(), rule
