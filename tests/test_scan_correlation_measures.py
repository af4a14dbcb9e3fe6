"""Every correlation measure may be named for each of the four measure parameters of the bias-source
and leakage scans. Each combination runs: the leakage steps and the protected-group statistics
measure the columns by their numeric coding (categories by the codes of their sorted values), and
the scans agree with the same pipelines built directly. The automatic bias-source search hands its
measures the features' values as they are, so there a built-in measure that cannot read a column
(a measure of numbers and a column of texts) is refused before the scan starts, naming the column."""
import re
import warnings

import numpy as np
import pandas as pd
import pytest
import scipy.stats as st
from scipy.stats.contingency import association

import kirv
import kirv.measures as km
from kirv import projects
from kirv.biasparams import BiasParams
from kirv.db.models import Scan
from kirv.metrics import accuracy, equal_opportunity
from kirv.model import Model
from kirv.pipelines import (DataPipeline, DebiasPipeline, IdentifyBiasSources, IdentifyBiasSourcesAuto,
                            IdentifyDemographicLeakagePipeline, IdentifyTargetLeakagePipeline)
from recording_support import finished, recording_db  # noqa: F401

MEASURES = ["pearsons", "spearmans", "cramersv", "pointbiserial", "rankbiserial", "epsilonSquare"]
PARAMETERS = ["continuous_continuous_measure", "categorical_categorical_measure", "categorical_continuous_measure",
              "binary_continuous_measure"]
SHORT = {"continuous_continuous_measure": "cont/cont", "categorical_categorical_measure": "cat/cat",
         "categorical_continuous_measure": "cat/cont", "binary_continuous_measure": "binary/cont"}
TRAINING = 160  # the builder's training share of 200 rows
GENDER = dict(protected="gender", privileged="male", unprivileged="female", positive_outcome_label=1,
              negative_outcome_label=0)
AGE = dict(protected="age", positive_outcome_label=1, negative_outcome_label=0)  # groups below


class Fixed:
    def predict(self, x):
        return (np.arange(len(x)) % 2).astype(int)


def frame(groups=("male", "female"), seed=0, rows=200):
    rng = np.random.default_rng(seed)
    income = rng.normal(50, 10, rows)
    purpose = rng.choice(["car", "home", "business"], rows)
    member = rng.choice(["yes", "no"], rows)
    return pd.DataFrame({
        "age": rng.integers(18, 70, rows), "income": income, "purpose": purpose, "member": member,
        "gender": rng.choice(list(groups), rows),
        "approved": ((income - 50) / 10 + (purpose == "home") + rng.normal(size=rows) > 0).astype(int),
        "score": income / 10 + (member == "yes") + rng.normal(size=rows)})


# The datasets, with the bias parameters of their snapshots: a target of two classes, a continuous
# target (no protected attribute), three protected groups, and a protected attribute of numbers.
DATASETS = {
    "two classes": lambda: (kirv.BiasDatasetBuilder.dataset(frame().drop(columns=["score"]), label="approved",
                                                            bias_params=BiasParams(**GENDER), name="two"), GENDER),
    "continuous target": lambda: (kirv.SimpleDatasetBuilder.dataset(
        frame().drop(columns=["approved", "gender"]), label="score", name="scores"), None),
    "three groups": lambda: (kirv.BiasDatasetBuilder.dataset(
        frame(groups=("male", "female", "other")).drop(columns=["score"]), label="approved",
        bias_params=BiasParams(**GENDER), name="three"), GENDER),
    "ages": lambda: (kirv.BiasDatasetBuilder.dataset(frame().drop(columns=["score"]), label="approved",
                                                     bias_params=BiasParams(**AGE), name="ages"), AGE),
}
AGES = sorted(set(frame()["age"]))
AGE.update(privileged=[a for a in AGES if a >= 40], unprivileged=[a for a in AGES if a < 40])

# Which features each parameter's measure is given, worked out by hand from the kinds of the feature
# and of the column it is measured against, and whether the feature's values come first:
# (dataset, [(feature, feature first)]). The bias-source entries are those of the proxy table.
MEASURED = {
    ("scan_target_leakage", "continuous_continuous_measure"): ("continuous target", [("age", False), ("income", False)]),
    ("scan_target_leakage", "categorical_continuous_measure"): ("continuous target", [("purpose", True)]),
    ("scan_target_leakage", "binary_continuous_measure"): ("continuous target", [("member", True)]),
    ("scan_target_leakage", "categorical_categorical_measure"): ("two classes", [("purpose", True), ("member", True)]),
    ("scan_demographic_leakage", "continuous_continuous_measure"): ("ages", [("income", False)]),
    ("scan_demographic_leakage", "categorical_continuous_measure"): ("ages", [("purpose", True)]),
    ("scan_demographic_leakage", "binary_continuous_measure"): ("ages", [("member", True), ("gender", True)]),
    ("scan_demographic_leakage", "categorical_categorical_measure"): ("two classes",
                                                                      [("purpose", True), ("member", True)]),
    ("scan_bias_sources", "continuous_continuous_measure"): ("two classes", []),  # the proxies take none
    ("scan_bias_sources", "categorical_continuous_measure"): ("three groups", [("age", False), ("income", False)]),
    ("scan_bias_sources", "binary_continuous_measure"): ("two classes", [("age", False), ("income", False)]),
    ("scan_bias_sources", "categorical_categorical_measure"): ("two classes", [("purpose", True), ("member", True)]),
}


# ---------------------------------------------------------------------------------------------
# References: SciPy's statistics on the coded columns
# ---------------------------------------------------------------------------------------------

def coded(values):
    """Numbers as they are; anything else by the codes of its sorted distinct values."""
    values = pd.Series(values)
    if pd.api.types.is_numeric_dtype(values):
        return values.to_numpy(dtype=float)
    return pd.factorize(values, sort=True)[0].astype(float)


def rank_biserial(x, y):
    """The pair of categories of x (in order of first appearance) whose rank-biserial correlation is
    largest in magnitude, signed positive when the first category's values are larger."""
    categories, best = list(pd.unique(x)), 0.0
    for i, first in enumerate(categories):
        for second in categories[i + 1:]:
            a, b = y[x == first], y[x == second]
            r = 2 * st.mannwhitneyu(a, b).statistic / (len(a) * len(b)) - 1
            best = r if abs(r) > abs(best) else best
    return best


def reference(name, x, y):
    if name in ("pearsons", "pointbiserial"):
        return st.pearsonr(x, y).statistic
    if name == "spearmans":
        return st.spearmanr(x, y).statistic
    if name == "cramersv":
        return association(pd.crosstab(x, y).to_numpy(), method="cramer")
    if name == "rankbiserial":
        return rank_biserial(x, y)
    n = len(y)
    return st.kruskal(*[y[x == c] for c in pd.unique(x)]).statistic * (n + 1) / (n * n - 1)


def meaningful(name, x):
    # The categories of a column of many distinct numbers give the rank-biserial correlation a pair
    # of one-row groups for every two values: no meaning, and thousands of tests to reproduce it.
    return name != "rankbiserial" or len(np.unique(x)) <= 12


# ---------------------------------------------------------------------------------------------
# Scans and pipelines
# ---------------------------------------------------------------------------------------------

def snapshot_of(data, params, name="s"):
    return projects.open("measures").snapshots.create(
        name=name, dataset=data, model=Model(model_fitted=Fixed()) if params else None,
        bias_params=BiasParams(**params) if params else None)


def scans(session):
    return session.query(Scan).all()


def leakage_rows(pipeline):
    store = pipeline.store
    rows = store.target_leakage_data if hasattr(store, "target_leakage_data") else store.demographic_leakage_data
    return [tuple(row) for row in rows]


def direct_leakage(method, data, params, measure):
    cls = IdentifyTargetLeakagePipeline if method == "scan_target_leakage" else IdentifyDemographicLeakagePipeline
    pipeline = cls(nr_groups=1, group_def=["unsupervised"], group_threshold=0.02 * TRAINING,
                   **{SHORT_KEYWORD[p]: measure.get(p, getattr(km, DEFAULTS[p])) for p in PARAMETERS})
    pipeline.store.dataset = data
    if params:
        pipeline.store.bias_params = BiasParams(**params)
    pipeline.run()
    return pipeline


SHORT_KEYWORD = {"continuous_continuous_measure": "cont_cont_measure", "categorical_categorical_measure": "cat_cat_measure",
                 "categorical_continuous_measure": "cat_cont_measure", "binary_continuous_measure": "binary_cont_measure"}
DEFAULTS = {"continuous_continuous_measure": "pearsons", "categorical_categorical_measure": "cramersv",
            "categorical_continuous_measure": "rankbiserial", "binary_continuous_measure": "pointbiserial"}


def direct_bias_sources(data, params, measure):
    metrics = [accuracy, equal_opportunity]
    baseline = DataPipeline(dataset=data, model=Model(model_fitted=Fixed()), bias_params=BiasParams(**params),
                            metrics=metrics)
    baseline.run()
    identify = IdentifyBiasSources(nr_groups=3, train_model_segment=False, group_def=["unsupervised"],
                                   fit_metrics=metrics, min_cluster_size=0.02 * TRAINING, **measure)
    debias = DebiasPipeline(data_pipeline=baseline, metrics=metrics, identify_pipeline=identify)
    debias.run()
    return debias


@pytest.mark.parametrize("name", MEASURES)
@pytest.mark.parametrize("parameter", PARAMETERS, ids=SHORT.get)
@pytest.mark.parametrize("method", ["scan_bias_sources", "scan_target_leakage", "scan_demographic_leakage"])
def test_every_measure_runs_for_every_parameter_on_the_coded_columns(recording_db, finished, method, parameter, name):
    key, features = MEASURED[(method, parameter)]
    data, params = DATASETS[key]()
    kwargs = {parameter: name}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        if method == "scan_bias_sources":
            snapshot_of(data, params).scan_bias_sources(nr_groups=3, **kwargs)
        else:
            getattr(snapshot_of(data, params), method)(**kwargs)
        assert [scan.status.value for scan in scans(recording_db)] == ["completed"]
        (_, _, pipelines, _) = finished[-1]
        measure = {parameter: getattr(km, name)}
        if method == "scan_bias_sources":
            debias = pipelines[2]
            direct = direct_bias_sources(data, params, measure)
            for table in ("get_proxy_summary", "get_corr_summary"):
                pd.testing.assert_frame_equal(getattr(debias, table)(), getattr(direct, table)())
            store = debias.store
            proxies = debias.get_proxy_summary()
            measured = [(np.asarray(store.segment_masks[row.segment], dtype=bool), row.feature_name, row.correlation)
                        for row in proxies.itertuples()]
            compared = data.protected_training
        else:
            (pipeline,) = pipelines
            direct = direct_leakage(method, data, params, measure)
            ours, theirs = leakage_rows(pipeline), leakage_rows(direct)
            assert [r[:2] + r[3:] for r in ours] == [r[:2] + r[3:] for r in theirs]
            np.testing.assert_array_equal([r[2] for r in ours], [r[2] for r in theirs])
            ((segment, mask),) = pipeline.store.segment_masks.items()
            mask = np.asarray(mask, dtype=bool)
            assert mask.all() and len(mask) == TRAINING
            measured = [(mask, row[1], row[2]) for row in ours]
            compared = data.target_training if method == "scan_target_leakage" else data.protected_training
    checked = 0
    feature_first = dict(features)
    for mask, feature, value in measured:
        if feature not in feature_first:
            continue
        x, other = coded(data.features_training[feature])[mask], coded(compared)[mask]
        first, second = (x, other) if feature_first[feature] else (other, x)
        if not meaningful(name, first):
            continue
        expected = reference(name, first, second)
        assert value == pytest.approx(expected, rel=1e-9, abs=1e-12, nan_ok=True), (feature, name)
        checked += 1
    assert checked or not features or name == "rankbiserial"


# ---------------------------------------------------------------------------------------------
# The automatic bias-source search: refused only where a measure cannot read its columns
# ---------------------------------------------------------------------------------------------

def with_missing_purpose():
    data = frame().drop(columns=["score"])
    data.loc[::7, "purpose"] = None
    return data


def coded_frame():
    data = frame().drop(columns=["score"])
    data["purpose"] = data["purpose"].map({"business": 0, "car": 1, "home": 2})
    data["member"] = (data["member"] == "yes").astype(int)
    data["gender"] = (data["gender"] == "male").astype(int)
    return data


CODED = dict(GENDER, privileged=1, unprivileged=0)
READ_BY = "'spearmans', 'cramersv', 'rankbiserial'"


TEXTS = "'purpose' measures 'purpose' against the protected attribute 'gender' with it, and "
ALSO_MEMBER = " The same holds for 'member'."


@pytest.mark.parametrize("name, make, unread, reads, readers", [
    ("pearsons", lambda: frame().drop(columns=["score"]), TEXTS + "'purpose' holds values such as", "reads numbers",
     ALSO_MEMBER + " Measures that read every column categorical_categorical_measure is given here: " + READ_BY),
    ("pointbiserial", lambda: frame().drop(columns=["score"]), TEXTS + "'purpose' holds values such as",
     "reads numbers", ALSO_MEMBER),
    ("epsilonSquare", lambda: frame().drop(columns=["score"]),
     TEXTS + "the protected attribute 'gender' holds values such as", "reads its second column as numbers",
     ALSO_MEMBER + " Measures that read every column categorical_categorical_measure is given here: " + READ_BY),
    ("spearmans", with_missing_purpose, TEXTS + "'purpose' holds values such as",
     "ranks numbers, or values that sort together",
     " Measures that read every column categorical_categorical_measure is given here: 'cramersv', 'rankbiserial' "),
])
def test_the_automatic_search_refuses_a_measure_that_cannot_read_its_columns_before_it_starts(
        recording_db, name, make, unread, reads, readers):
    data = kirv.BiasDatasetBuilder.dataset(make(), label="approved", bias_params=BiasParams(**GENDER), name="texts")
    snapshot = snapshot_of(data, GENDER)
    with pytest.raises(ValueError, match=re.escape(
            f"scan_bias_sources: categorical_categorical_measure is '{name}', which cannot read a column the "
            "bias-source issue trees would give it: the proxy tree of ")) as refused:
        snapshot.scan_bias_sources(auto=True, categorical_categorical_measure=name)
    message = str(refused.value)
    assert unread in message and f"while '{name}' {reads}.{readers}" in message
    assert message.endswith("With auto=False the groups are clusters, whose statistics measure categories by their "
                            "codes.")
    assert scans(recording_db) == []
    # The same search built directly refuses it in the same words, before any tree grows.
    baseline = DataPipeline(dataset=data, model=Model(model_fitted=Fixed()), bias_params=BiasParams(**GENDER))
    baseline.run()
    identify = IdentifyBiasSourcesAuto(min_cluster_size=4, categorical_categorical_measure=getattr(km, name))
    with pytest.raises(ValueError, match=re.escape(f"GetTreeSegmentLabelStep: categorical_categorical_measure is "
                                                   f"'{name}', which cannot read")):
        DebiasPipeline(baseline, identify_pipeline=identify).run()
    assert "segment_masks" not in identify.store._db


REFUSED_OVER_TEXTS = {("categorical_categorical_measure", n) for n in ("pearsons", "pointbiserial", "epsilonSquare")}


@pytest.mark.parametrize("coded_columns", [False, True], ids=["texts", "numbers"])
@pytest.mark.parametrize("name", MEASURES)
@pytest.mark.parametrize("parameter", PARAMETERS, ids=SHORT.get)
def test_the_automatic_search_runs_every_measure_that_reads_its_columns(recording_db, parameter, name, coded_columns):
    if ((parameter, name) in REFUSED_OVER_TEXTS) != coded_columns:
        pytest.skip("refused over texts; the others read texts and numbers alike")
    data = kirv.BiasDatasetBuilder.dataset(coded_frame() if coded_columns else frame().drop(columns=["score"]),
                                           label="approved", bias_params=BiasParams(**(CODED if coded_columns else GENDER)),
                                           name="auto", cat_col=["purpose", "member"])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        snapshot_of(data, CODED if coded_columns else GENDER).scan_bias_sources(
            auto=True, minimum_segment_size=8, **{parameter: name})
    assert [scan.status.value for scan in scans(recording_db)] == ["completed"]


@pytest.mark.parametrize("method", ["scan_bias_sources", "scan_target_leakage", "scan_demographic_leakage"])
@pytest.mark.parametrize("given, text", [
    (km.pearsons, "Unable to find continuous/continuous correlation"),  # a measure is named, not given
    ("Spearmans", "Unable to find continuous/continuous correlation"),
])
def test_a_measure_is_still_named_by_its_registered_name(recording_db, method, given, text):
    data, params = DATASETS["two classes"]()
    with pytest.raises(ValueError, match=re.escape(text)):
        getattr(snapshot_of(data, params), method)(continuous_continuous_measure=given)
    assert scans(recording_db) == []
