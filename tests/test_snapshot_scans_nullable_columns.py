"""Columns of pandas' nullable types (Int64, Float64, boolean, string) and of Arrow-backed types
holding missing values: every scan, the snapshot's summaries and profiles, and the measures, trees
and dataset comparisons used directly give what the same data in NumPy types (float64 with NaN,
objects with None) gives."""
import math
import warnings

import numpy as np
import pandas as pd
import pytest

import kirv
import kirv.drift_measures as dm
import kirv.measures as ms
from kirv import projects
from kirv.algorithms import KirvConceptDriftDecisionTree, KirvDriftDecisionTreePandas
from kirv.biasparams import BiasParams
from kirv.model import Model
from recording_support import PARAMS

ROWS = 240
CATEGORICAL, CONTINUOUS = ["flag", "purpose"], ["age", "income"]
NULLABLE = {"age": "Int64", "income": "Float64", "flag": "boolean", "purpose": "string"}
ARROW = {"age": "int64[pyarrow]", "income": "double[pyarrow]", "flag": "bool[pyarrow]", "purpose": "string[pyarrow]"}
BIAS = ["demographic_parity", "equal_odds_tpr", "equal_odds_tnr", "equal_opportunity"]


def plain_frame(seed=0, shift=0.0):
    """The reference: float64 with NaN, objects with None."""
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({
        "age": rng.integers(18, 70, ROWS).astype(float),
        "income": rng.normal(50.0 + shift, 10.0, ROWS),
        "flag": pd.Series(rng.random(ROWS) < 0.4 + shift / 20, dtype=object),
        "purpose": pd.Series(rng.choice(["car", "home", "business"], ROWS), dtype=object),
        "gender": rng.choice(["male", "female"], ROWS),
        "approved": rng.integers(0, 2, ROWS),
    })
    for column in CONTINUOUS:
        frame.loc[rng.random(ROWS) < 0.1, column] = np.nan
    for column in CATEGORICAL:
        frame.loc[rng.random(ROWS) < 0.1, column] = None
    return frame


def typed(frame, kind):
    if kind == "plain":
        return frame
    if kind == "arrow":
        pytest.importorskip("pyarrow")
    return frame.astype(NULLABLE if kind == "nullable" else ARROW)


class Cut:
    """A model of the caller's own that reads one column, whatever its type."""

    def fit(self, x, y):
        self.cut = float(np.nanmedian(x["income"].to_numpy(dtype=float, na_value=np.nan)))
        return self

    def predict(self, x):
        return (np.nan_to_num(x["income"].to_numpy(dtype=float, na_value=np.nan)) > self.cut).astype(int)


def snapshots_of(kind, name):
    def dataset(frame, part):
        return kirv.BiasDatasetBuilder.dataset(frame, label="approved", bias_params=BiasParams(**PARAMS),
                                               name=f"{name}-{part}", cat_col=CATEGORICAL, cont_col=CONTINUOUS)

    project = projects.open(f"nullable-{name}")
    base, later = typed(plain_frame(), kind), typed(plain_frame(seed=1, shift=5.0), kind)
    model = Model(model_architecture=Cut())
    model.fit(dataset(base, "fit").features_training, dataset(base, "fit").target_training)
    pair = project.snapshots.create(name="pair", dataset=dataset(base, "base"),
                                    comparison_dataset=dataset(later, "later"), model=model,
                                    bias_params=BiasParams(**PARAMS), generate_data_profiles=True)
    one = project.snapshots.create(name="one", dataset=dataset(base, "solo"), model=model,
                                   bias_params=BiasParams(**PARAMS))
    return pair, one


SCANS = {
    "accuracy": lambda s, o: s.scan_accuracy_metrics({}),
    "bias": lambda s, o: s.scan_bias_metrics({}, metric_filter=BIAS),
    "drift": lambda s, o: s.scan_drift_metrics(),
    "target drift": lambda s, o: s.scan_target_drift_metrics({}),
    "concept drift": lambda s, o: s.scan_concept_drift_metrics({}),
    "accuracy rca": lambda s, o: s.scan_accuracy_metrics_rca(),
    "bias rca": lambda s, o: s.scan_bias_metrics_rca(metric_filter=BIAS),
    "drift rca": lambda s, o: s.scan_drift_metrics_rca(),
    "target drift rca": lambda s, o: s.scan_target_drift_metrics_rca(),
    "concept drift rca": lambda s, o: s.scan_concept_drift_metrics_rca(),
    "bias sources": lambda s, o: s.scan_bias_sources(auto=True),
    "bias sources by clusters": lambda s, o: s.scan_bias_sources(auto=False, nr_groups=4),
    "leakage": lambda s, o: s.scan_leakage(),
    "target leakage": lambda s, o: s.scan_target_leakage(),
    "demographic leakage": lambda s, o: s.scan_demographic_leakage(),
    "data issues": lambda s, o: s.scan_data_issues(),
    "data issues of one dataset": lambda s, o: o.scan_data_issues(),
}


def comparable(table):
    """A result table with its cells as text: sets sorted, functions by name, masks left out."""
    def cell(v):
        if isinstance(v, (set, frozenset)):
            return repr(sorted(v, key=repr))
        if callable(v):
            return getattr(v, "__name__", repr(v))
        if isinstance(v, tuple):  # a record's values, as the frame gives them
            return repr(tuple(None if pd.isna(x) else x for x in v))
        return repr(v)

    return table.drop(columns=[c for c in ("mask",) if c in table.columns]).apply(lambda c: c.map(cell))


@pytest.fixture(scope="module")
def plain_results():
    pair, one = snapshots_of("plain", "plain")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return {name: scan(pair, one) for name, scan in SCANS.items()}


@pytest.mark.parametrize("kind", ["nullable", "arrow"])
def test_every_scan_gives_what_the_same_data_in_numpy_types_gives(plain_results, kind):
    pair, one = snapshots_of(kind, kind)
    for name, scan in SCANS.items():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            got = scan(pair, one)
        for want_table, got_table, part in zip(plain_results[name], got, ("segments", "issues", "aggregates")):
            pd.testing.assert_frame_equal(comparable(got_table), comparable(want_table), obj=f"{name}: {part}")
    # Not a vacuous comparison: the scans found something in this data.
    assert len(plain_results["drift rca"][1]) > 0 and len(plain_results["data issues of one dataset"][1]) > 0


@pytest.mark.parametrize("kind", ["nullable", "arrow"])
def test_a_dataset_holds_the_same_data_summaries_and_profile(kind):
    def build(frame):
        return kirv.BiasDatasetBuilder.dataset(frame, label="approved", bias_params=BiasParams(**PARAMS),
                                               register_creation=False)

    want, got = build(plain_frame()), build(typed(plain_frame(), kind))
    pd.testing.assert_frame_equal(got.features_training, want.features_training)
    assert got.checksum == want.checksum
    for column in CONTINUOUS + CATEGORICAL + ["gender"]:
        assert got.histogram(column) == want.histogram(column)
    assert repr(got.generate_data_profile()) == repr(want.generate_data_profile())  # NaN bounds alike
    # The kinds are guessed from the values, as for the NumPy-typed frame.
    assert (sorted(got.categorical_features), sorted(got.continuous_features)) == (
        sorted(want.categorical_features), sorted(want.continuous_features))


@pytest.mark.parametrize("values, dtype", [
    ([2**60, None, 3], "Int64"),  # beyond what a float holds exactly: kept exact, as objects
    ([2**60, 3], "Int64"),
])
def test_large_whole_numbers_are_not_rounded(values, dtype):
    frame = pd.DataFrame({"n": pd.array(values, dtype=dtype), "y": [0, 1, 0][:len(values)]})
    dataset = kirv.SimpleDatasetBuilder.dataset(frame, label="y", cat_col=["n"], register_creation=False)
    held = [v for v in dataset.features["n"].tolist() if not pd.isna(v)]
    assert sorted(held) == sorted(v for v in values if v is not None)


# ---------------------------------------------------------------------------------------------
# Measures, trees and comparisons used directly
# ---------------------------------------------------------------------------------------------

def columns(kind, seed=0, shift=0):
    rng = np.random.default_rng(seed)
    missing = rng.random(300) < 0.15
    numbers = rng.normal(shift, 1.0, 300)
    flags = rng.random(300) < 0.4 + shift / 10
    plain = {"number": np.where(missing, np.nan, numbers),
             "flag": np.where(missing, np.nan, flags.astype(float)),
             "text": np.where(missing, None, rng.choice(["a", "b", "c"], 300)).astype(object)}
    if kind == "plain":
        return {k: pd.Series(v) for k, v in plain.items()}
    types = {"nullable": ("Float64", "boolean", "string"), "arrow": ("double[pyarrow]", "bool[pyarrow]",
                                                                      "string[pyarrow]")}[kind]
    if kind == "arrow":
        pytest.importorskip("pyarrow")
    flag = pd.array([None if m else bool(f) for m, f in zip(missing, flags)], dtype=types[1])
    return {"number": pd.Series(plain["number"]).astype(types[0]), "flag": pd.Series(flag),
            "text": pd.Series(plain["text"]).astype(types[2])}


def same(a, b):
    return (isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b)) or a == pytest.approx(b)


@pytest.mark.parametrize("kind", ["nullable", "arrow"])
def test_measures_read_na_as_nan(kind):
    want, got = columns("plain"), columns(kind)
    want_later, got_later = columns("plain", 1, 1), columns(kind, 1, 1)
    score = pd.Series(np.random.default_rng(5).normal(size=300))
    for column in ("number", "flag"):
        for measure in dm.DRIFT_MEASURES:
            assert same(measure(got[column], got_later[column]).value, measure(want[column], want_later[column]).value)
        for measure in (ms.pearsons, ms.spearmans, ms.pointbiserial):
            assert same(measure(got[column], score).value, measure(want[column], score).value), measure.__name__
    for measure in (ms.cramersv, ms.rankbiserial, ms.epsilonSquare):
        for column in ("flag", "text"):
            assert same(measure(got[column], score.round()).value if measure is ms.cramersv
                        else measure(got[column], score).value,
                        measure(want[column], score.round()).value if measure is ms.cramersv
                        else measure(want[column], score).value), measure.__name__


@pytest.mark.parametrize("kind", ["nullable", "arrow"])
def test_trees_over_frames_read_na_as_nan(kind):
    def frames(kind):
        a, b = columns(kind), columns(kind, 1, 1)
        target = pd.Series(np.random.default_rng(7).integers(0, 2, 300))
        return (pd.DataFrame({"number": a["number"], "text": a["text"], "t": target}),
                pd.DataFrame({"number": b["number"], "text": b["text"], "t": target}))

    def segments(tree):
        tree.build_decision_tree()
        return [(n.segment_name, n.number_of_samples) for n in tree.nodes]

    settings = dict(continuous=["number"], categorical=["text", "t"], threshold=0.05, max_depth=2, min_samples=20,
                    find_most_granular=True)
    for make in (lambda x, y: KirvConceptDriftDecisionTree(x, y, score_feature="number", target_feature="t", **settings),
                 lambda x, y: KirvDriftDecisionTreePandas(x, y, score_feature="number", measure=dm.psi,
                                                          breakpoints=np.linspace(-4, 5, 8), **settings)):
        want, got = segments(make(*frames("plain"))), segments(make(*frames(kind)))
        assert got == want and len(want) > 1


@pytest.mark.parametrize("kind", ["nullable", "arrow"])
def test_datasets_made_directly_compare_and_measure_as_with_nan(kind):
    from kirv.datasets.pandas.simple_pandas_dataset import SimplePandasDataset

    def dataset(kind):
        c = columns(kind)
        x = pd.DataFrame({"number": c["number"], "flag": c["flag"], "text": c["text"]})
        return SimplePandasDataset(x_train=x, y_train=pd.Series(np.arange(300) % 2, name="y"),
                                   feature_names=["number", "flag", "text"], categorical_features=["flag", "text"],
                                   continuous_features=["number"], target_name="y")

    want, got = dataset("plain"), dataset(kind)
    for column in ("number", "flag", "text"):
        # A missing value equals nothing, as NaN: a column holding one is never identical, and no error.
        assert got.compare_feature(dataset(kind), column) is False
    assert got.compare_feature(dataset(kind), "y") is True
    assert same(got.mean("number"), want.mean("number")) and same(got.median("number"), want.median("number"))
