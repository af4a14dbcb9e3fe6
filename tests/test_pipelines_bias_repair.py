"""The bias-repair pipelines: the baseline data pipeline, the debias pipeline with its threshold table
and segment lookups, the evaluation of a debias run, the resample repair pipeline and the inference
of a protected attribute."""
import inspect
import json
import logging
import re

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LogisticRegression
from sklearn.preprocessing import LabelEncoder

import kirv.pipelines as pipelines
import kirv.pipelines.steps as steps
from kirv.biasparams import BiasParams
from kirv.datasets.pandas import BiasPandasDataset
from kirv.metrics import accuracy, true_pos_rate
from kirv.model import DefaultRandomForestClassifier, Model
from kirv.pipeline import Pipeline, PipelineState, Step
from kirv.pipelines import (DataPipeline, DebiasPipeline, EvaluateDebiasPipeline, EvaluateSourcesBiasStep,
                            IdentifyBiasSources, IdentifyFeatureLeakPipelineAuto, IdentifyLeakagePipeline,
                            InferProtectedDataPipeline, RepairResamplePipeline)
from kirv.pipelines.infer_protected_pipeline import ProtectedInferenceStep
from kirv.store import Store

BIAS = BiasParams("s", [1], [0], 1, 0)
LEAK = "Warning: potential data leak"
REMOVED = "Kirv removed the column encoding the protected attribute values"


def make_dataset(n=400, seed=0, name=None, keep_protected=False):
    rng = np.random.default_rng(seed)
    x = pd.DataFrame({"a": rng.normal(size=n), "b": rng.integers(0, 3, n)})
    s = rng.integers(0, 2, n)
    if keep_protected:
        x["s"] = s
    y = ((x["a"] + 0.6 * s + rng.normal(size=n)) > 0).astype(int).to_numpy()
    k = n * 3 // 4
    part = lambda lo, hi: dict(x=x.iloc[lo:hi].reset_index(drop=True), y=pd.Series(y[lo:hi], name="y"),
                               s=pd.Series(s[lo:hi], name="s"))
    t, v = part(0, k), part(k, n)
    return BiasPandasDataset(x_train=t["x"], y_train=t["y"], protected_train=t["s"], x_valid=v["x"],
                             y_valid=v["y"], protected_valid=v["s"],
                             col={"features_col": list(x.columns), "cat_col": ["b", "s"] if keep_protected else ["b"],
                                  "cont_col": ["a"]},
                             target_name="y", protected_name="s", name=name)


def model():
    return Model(LogisticRegression())


class Tables(Step):
    """Stands in for the profiler and protected-statistics steps: their tables and threshold rows."""

    ENTRIES = ["profiler_dataframe_clean", "profiler_dataframe_top5", "sampling_dataframe_clean",
               "proxy_dataframe_clean", "corr_dataframe_clean", "issues_dataframe_final", "issues_summary"]

    def execute(self, log, pipeline, **kwargs):
        store = pipeline.store
        for entry in self.ENTRIES:
            setattr(store, entry, pd.DataFrame({"segments": [list(store.segment_masks)]}))
        store.nr_issues_tested = 2
        store.set_default("thresholds", [])
        store.thresholds.extend([("ProfilerStep", "group_threshold", 10), ("ProtectedStatsStep", "group_threshold", 10),
                                 ("ProtectedStatsStep", "proxy_threshold", 0.5)])
        pipeline.segments.append(len(store.dataset.features_training))  # what this run found


class Identify(Pipeline):
    TYPE = "identify"

    def __init__(self, **kwargs):
        self.random_seed = 4
        super().__init__(steps=[steps.GetGroupLabelStep(nr_groups=3, group_def=["unsupervised"]),
                                steps.FitSegmentStep(model()), steps.RankBiasedSegmentsStep(cutoff=0.5), Tables()],
                         **kwargs)


@pytest.fixture
def baseline():
    data = DataPipeline(dataset=make_dataset(), bias_params=BIAS, model=model())
    data.run()
    return data


# ---------------------------------------------------------------------------------------------
# Baseline data pipeline
# ---------------------------------------------------------------------------------------------


@pytest.mark.parametrize("kwargs, message", [
    (dict(bias_params=BIAS), "A DataPipeline object needs a Dataset object to read data from"),
    (dict(dataset="d"), "A DataPipeline object needs bias parameters passed in the bias_params variable"),
    (dict(dataset=None, bias_params=None), "needs a Dataset object"),
])
def test_data_pipeline_refuses_missing_inputs_before_touching_the_store(kwargs, message):
    store = Store()
    with pytest.raises(ValueError, match=message):
        DataPipeline(store=store, **kwargs)
    assert store._db == {}


def test_data_pipeline_defaults_and_warnings(caplog):
    dataset = make_dataset()
    data = DataPipeline(dataset, None, BIAS, metrics=[])
    assert isinstance(data.model, DefaultRandomForestClassifier) and data.store.model is None
    assert data.metrics == [true_pos_rate] and data.refit is False and data.steps is None
    assert data.name.startswith("DataPipeline") and data.TYPE == "data"
    assert data.store.tags == ["data pipeline"] and data.get_debias_params_all() is BIAS
    assert data.get_model_fit() is None and data.get_model_architecture() is data.model.model_architecture
    assert data.get_debias_params_by_key("k") is None and data.auto_debias() is None
    assert REMOVED in caplog.text and LEAK not in caplog.text
    fitted = model().fit(dataset.features_training, dataset.target_training)
    caplog.clear()
    DataPipeline(make_dataset(keep_protected=True), None, BIAS, fitted, record_to_db=False, issue_storage_limit=3)
    assert LEAK in caplog.text and REMOVED not in caplog.text
    with pytest.raises(TypeError):
        DataPipeline(dataset, None, BIAS, unknown=1)


def leakage_over(dataset, params):
    leak = pipelines.IdentifyDemographicLeakagePipeline(nr_groups=1, group_def=["unsupervised"], group_threshold=10)
    leak.store.dataset, leak.store.bias_params = dataset, params
    return leak


def identify_over(dataset, params):
    identify = IdentifyBiasSources(nr_groups=2, group_def=["unsupervised"], identify_model=model(), min_cluster_size=10)
    identify.store.dataset, identify.store.bias_params = dataset, params
    return identify


@pytest.mark.parametrize("build, who", [
    (lambda d, p: DataPipeline(dataset=d, bias_params=p, model=model()), "DataPipeline"),
    (lambda d, p: pipelines.BiasMetricsScanPipeline(dataset=d, bias_params=p), "BiasMetricsScanPipeline"),
    (lambda d, p: pipelines.IdentifyBiasMetricIssuesRCA(dataset=d, bias_params=p, model=model()),
     "IdentifyBiasMetricIssuesRCA"),
    (lambda d, p: leakage_over(d, p).run(), "IdentifyDemographicLeakagePipeline"),
    (lambda d, p: identify_over(d, p).run(), "IdentifyBiasSources"),
], ids=["data", "bias metrics", "bias metrics search", "demographic leakage", "identify"])
def test_bias_parameters_naming_another_column_than_the_protected_attribute_are_refused(build, who):
    dataset = make_dataset()
    # 'a' is a feature, not the protected attribute 's' whose values the groups would be read from.
    with pytest.raises(ValueError, match=rf"^{who}: the bias parameters name the protected attribute 'a', but the "
                                         rf"dataset's protected attribute is 's', and 'a' is one of its other columns"):
        build(dataset, BiasParams("a", [1], [0], 1, 0))
    # An attribute of a name the dataset holds no column of (inferred into its protected values) is
    # read from the protected values.
    built = build(dataset, BiasParams("inferred", [1], [0], 1, 0))
    if isinstance(built, Pipeline):
        assert built.store.dataset is dataset


def test_a_given_store_keeps_its_results_and_gains_the_inputs():
    store = Store()
    kept = {"repaired_datasets": ["r"], "kpis": {"k": 1}, "computed_metrics": {"m": 1}}
    for name, value in kept.items():
        setattr(store, name, value)
    m = model()
    DataPipeline(make_dataset(), "enc", BIAS, m, store=store)
    DataPipeline(make_dataset(), "enc", BIAS, m, store=store)
    assert store.repaired_datasets == ["r"] and store.kpis == {"k": 1} and store.model is m
    assert store.encoder == "enc" and store.diff_metrics == {} and store.tags == ["data pipeline", "data pipeline"]
    assert DataPipeline(make_dataset(), None, BIAS).store is not DataPipeline(make_dataset(), None, BIAS).store


def test_data_pipeline_run_fits_measures_and_bins(baseline):
    store = baseline.store
    assert [type(s).__name__ for s in baseline.steps] == ["FitModelStep", "CalculateMetricsStep",
                                                          "DataPipelineKPIsStep", "BinningStep"]
    assert baseline.state is PipelineState.COMPLETE and baseline.get_model_fit() is not None
    assert list(store.computed_metrics) == [baseline.name] and "percentage_fn_privileged" in store.kpis
    assert set(store.binned_dataset.features_training["a"].unique()) <= set(range(11))
    steps_before = baseline.steps
    baseline.run()
    assert baseline.steps is steps_before


@pytest.mark.parametrize("fitted, refit", [(True, False), (True, True), (False, False)])
def test_data_pipeline_measures_the_model_on_the_validation_rows(fitted, refit):
    # The model fitted on the training rows (unless it came fitted and is not refitted) and measured
    # on the validation rows, as scikit-learn measures it; the dataset's own rows stay as they were.
    dataset = make_dataset()
    given = LogisticRegression().fit(make_dataset(seed=3).features_training, make_dataset(seed=3).target_training)
    data = DataPipeline(dataset=dataset, bias_params=BIAS, metrics=[accuracy], refit=refit,
                        model=Model(LogisticRegression(), model_fitted=given) if fitted else model())
    before = dataset.features_training.copy(), dataset.features_validation.copy()
    data.run()
    measured = given if fitted and not refit else LogisticRegression().fit(before[0], dataset.target_training)
    want = np.mean(measured.predict(before[1]) == dataset.target_validation.to_numpy())
    assert data.store.computed_metrics[data.name][0]["accuracy"] == pytest.approx(want)
    assert data.steps[0].x.equals(before[0])
    pd.testing.assert_frame_equal(dataset.features_training, before[0])
    pd.testing.assert_frame_equal(dataset.features_validation, before[1])


class ColumnWritingModel:
    """A fitted model of the user's own that works on its input frame: adds a column, replaces one."""

    def __init__(self, fitted):
        self.fitted = fitted

    def predict(self, x):
        x["extra"] = 1.0
        x[x.columns[0]] = 0.0
        return self.fitted.predict(x.drop(columns="extra"))


def test_data_pipeline_model_writing_its_input_leaves_the_dataset_alone():
    dataset = make_dataset()
    given = LogisticRegression().fit(dataset.features_training, dataset.target_training)
    before = dataset.features_training.copy(), dataset.features_validation.copy()
    DataPipeline(dataset=dataset, bias_params=BIAS, metrics=[accuracy],
                 model=Model(LogisticRegression(), model_fitted=ColumnWritingModel(given))).run()
    pd.testing.assert_frame_equal(dataset.features_training, before[0])
    pd.testing.assert_frame_equal(dataset.features_validation, before[1])


def test_data_pipeline_steps_read_the_store_at_run_time():
    data = DataPipeline(make_dataset(seed=1), None, BIAS, model())
    later = BiasParams("s", [0], [1], 1, 0)
    data.store.bias_params = later
    data.run()
    assert data.steps[1].bias_params is later
    given = [steps.BinningStep()]
    data = DataPipeline(make_dataset(), None, BIAS, model(), steps=given)
    data.run()
    assert data.steps is given and not data.store.computed_metrics


# ---------------------------------------------------------------------------------------------
# Debias pipeline
# ---------------------------------------------------------------------------------------------


@pytest.mark.parametrize("identify, repair, given, names", [
    (True, False, None, ["Identify", "FitModelStep", "CalculateMetricsStep", "DebiasPipelineKPIsStep"]),
    (True, True, [Step], ["Identify", "RepairResamplePipeline", "FitRepairedModelStep",
                          "CalculateRepairedMetricsStep", "CalculatePipelineChangeStatsStep", "DebiasPipelineKPIsStep"]),
    (False, True, None, ["RepairResamplePipeline", "FitRepairedModelStep", "CalculateRepairedMetricsStep",
                         "CalculatePipelineChangeStatsStep"]),
    (False, False, ["given"], None),
])
def test_debias_step_lists(baseline, identify, repair, given, names):
    debias = DebiasPipeline(baseline, identify_pipeline=Identify() if identify else None,
                            repair_pipeline=RepairResamplePipeline() if repair else None, steps=given)
    if names is None:
        assert debias.steps is given
        return
    assert [type(s).__name__ for s in debias.steps] == names
    if identify and not repair:
        metrics = debias.steps[2]
        assert metrics.pred is None and metrics.bias_params is BIAS and metrics.metrics is debias.metrics
        assert metrics.protected is baseline.store.dataset.protected_validation
    if repair:
        changes = [s for s in debias.steps if isinstance(s, steps.CalculatePipelineChangeStatsStep)]
        assert changes[0].baseline_pipeline is baseline


WANT_IDENTIFY = ("the identify_pipeline must search the baseline's rows for segments, as the bias-source searches "
                 "IdentifyBiasSources() and IdentifyBiasSourcesAuto() and the leakage searches")
WANT_REPAIR = "the repair_pipeline must make repaired datasets, as RepairResamplePipeline() does"


@pytest.mark.parametrize("make, message", [
    (lambda b: DebiasPipeline(b, identify_pipeline=RepairResamplePipeline()),
     f"identify_pipeline is a pipeline of the kind 'repair' (RepairResamplePipeline), not 'identify': {WANT_IDENTIFY}"),
    (lambda b: DebiasPipeline(b, identify_pipeline=DataPipeline(dataset=make_dataset(), bias_params=BIAS)),
     f"identify_pipeline is a pipeline of the kind 'data' (DataPipeline), not 'identify': {WANT_IDENTIFY}"),
    (lambda b: DebiasPipeline(b, identify_pipeline=pipelines.IdentifyFeatureDriftPipeline(
         datasets=[make_dataset(), make_dataset(seed=1)])),
     "identify_pipeline is a pipeline of the kind 'identify-feature-drift' (IdentifyFeatureDriftPipeline), not "
     "'identify'"),
    (lambda b: DebiasPipeline(b, identify_pipeline=Identify(), repair_pipeline=IdentifyBiasSources()),
     f"repair_pipeline is a pipeline of the kind 'identify' (IdentifyBiasSources), not 'repair': {WANT_REPAIR}"),
    (lambda b: DebiasPipeline(b, identify_pipeline=Identify(), repair_pipeline=IdentifyLeakagePipeline()),
     "repair_pipeline is a pipeline of the kind 'identify-feature-leak' (IdentifyLeakagePipeline), not 'repair'"),
    (lambda b: DebiasPipeline(b, identify_pipeline=IdentifyBiasSources),
     "DebiasPipeline: identify_pipeline must be a pipeline, not the class IdentifyBiasSources: call it, as in "
     "identify_pipeline=IdentifyBiasSources()"),
    (lambda b: EvaluateDebiasPipeline(debias_pipeline=DebiasPipeline(b, identify_pipeline=Identify()),
                                      identify_pipeline=RepairResamplePipeline()),
     "EvaluateDebiasPipeline: identify_pipeline is a pipeline of the kind 'repair'"),
], ids=["repair as identify", "data as identify", "drift search as identify", "identify as repair",
        "leakage as repair", "a class", "evaluation"])
def test_a_nested_pipeline_of_another_kind_is_refused_when_the_debias_pipeline_is_built(baseline, make, message):
    tags = list(baseline.store.tags)
    with pytest.raises(TypeError, match=re.escape(message).replace(re.escape(".*"), ".*")):
        make(baseline)
    assert baseline.store.tags[:len(tags)] == tags and "segment_masks" not in baseline.store._db


LEAKAGE_SEARCHES = {
    "leakage": lambda: IdentifyLeakagePipeline(nr_groups=2, group_def=["unsupervised"], group_threshold=10,
                                               issue_threshold=0.05),
    "automatic leakage": lambda: IdentifyFeatureLeakPipelineAuto(),
    "target leakage": lambda: pipelines.IdentifyTargetLeakagePipeline(nr_groups=2, group_def=["unsupervised"],
                                                                      group_threshold=10, leak_threshold=0.05),
    "demographic leakage": lambda: pipelines.IdentifyDemographicLeakagePipeline(
        nr_groups=2, group_def=["unsupervised"], group_threshold=10, issue_threshold=0.05),
}


def leakage_rows(store):
    return [row for entry in ("target_leakage_data", "demographic_leakage_data") for row in store.get(entry, [])]


@pytest.mark.parametrize("make", LEAKAGE_SEARCHES.values(), ids=LEAKAGE_SEARCHES.keys())
def test_a_leakage_search_is_the_identify_pipeline_of_a_debias_run(baseline, make):
    identify = make()
    debias = DebiasPipeline(baseline, identify_pipeline=identify)
    assert [type(s).__name__ for s in debias.steps] == [type(identify).__name__, "FitModelStep",
                                                        "CalculateMetricsStep", "DebiasPipelineKPIsStep"]
    debias.run()
    assert debias.state is PipelineState.COMPLETE and identify.state is PipelineState.COMPLETE
    assert identify.parent_id == debias.id and debias.name in debias.store.computed_metrics
    # Each leak of a feature in a segment is an issue found; each pair measured, one tested.
    rows = leakage_rows(debias.store)
    assert rows and all(len(np.asarray(m)) == 300 for m in debias.store.segment_masks.values())
    kpis = debias.get_kpis()
    assert kpis["nr_issues_found"] == sum(row[3] not in ("no_issue", "untested") for row in rows)
    assert kpis["nr_issues_tested"] == sum(row[3] != "untested" for row in rows)


def test_a_leakage_search_evaluates_a_repaired_dataset(debiased):
    evaluation = EvaluateDebiasPipeline(debias_pipeline=debiased, identify_pipeline=LEAKAGE_SEARCHES["leakage"]())
    evaluation.run()
    assert evaluation.state is PipelineState.COMPLETE
    repaired = debiased.get_repaired_dataset()
    masks = evaluation.get_identify_segment_labels()
    assert masks and all(len(np.asarray(m)) == repaired.number_of_training_samples for m in masks.values())
    # The leaks found on the repaired rows; the tables of a bias-source search stay empty.
    summary = evaluation.get_issues_summary_after_repair()
    assert summary and all(row[3].endswith("leakage_issue") for row in summary)
    assert {row[0] for row in summary} <= set(masks)
    assert evaluation.get_proxy_summary_after_repair() == []


def no_ranking_identify():
    return Pipeline(name="groups only", steps=[steps.GetGroupLabelStep(nr_groups=3, group_def=["unsupervised"])])


@pytest.mark.parametrize("identify", [LEAKAGE_SEARCHES["leakage"], LEAKAGE_SEARCHES["automatic leakage"],
                                      no_ranking_identify], ids=["leakage", "automatic leakage", "groups only"])
@pytest.mark.parametrize("repair, reads", [
    (RepairResamplePipeline,
     "resamples every segment the identify run did not rank biased (its ResampleUnbiasedSegmentsStep)"),
    (lambda: Pipeline(name="own repair", steps=[steps.ResampleBiasedSegmentsStep()]),
     "resamples the segments the identify run ranked biased (its ResampleBiasedSegmentsStep)"),
], ids=["unbiased segments", "biased segments"])
def test_a_repair_of_ranked_segments_is_refused_beside_a_search_that_ranks_none(baseline, identify, repair, reads):
    tags = list(baseline.store.tags)
    identify = identify()
    with pytest.raises(ValueError, match=re.escape(
            f"DebiasPipeline: the repair_pipeline ({type(repair()).__name__}) {reads}, but the identify_pipeline "
            f"({type(identify).__name__}) ranks no segment")):
        DebiasPipeline(baseline, identify_pipeline=identify, repair_pipeline=repair())
    assert baseline.store.tags == tags and "segment_masks" not in baseline.store._db


def test_a_repair_of_its_own_segments_runs_beside_a_leakage_search(baseline):
    half = np.arange(300) % 2 == 0
    debias = DebiasPipeline(baseline, identify_pipeline=LEAKAGE_SEARCHES["leakage"](),
                            repair_pipeline=RepairResamplePipeline(
                                steps=[steps.ResampleCustomSegmentsStep(segment_masks={"even rows": half})]))
    debias.run()
    assert debias.state is PipelineState.COMPLETE
    assert debias.get_repaired_dataset().number_of_training_samples >= 300
    assert debias.get_kpis()["nr_issues_tested"] == sum(row[3] != "untested" for row in leakage_rows(debias.store))


def own_identify():
    """The caller's own identify pipeline: the library's plain Pipeline of the library's steps."""
    return Pipeline(name="own identify", steps=[
        steps.GetGroupLabelStep(nr_groups=3, group_def=["unsupervised"]), steps.FitSegmentStep(model()),
        steps.RankBiasedSegmentsStep(), steps.ProfilerStep(group_threshold=10),
        steps.ProtectedStatsStep(group_threshold=10)])


@pytest.mark.parametrize("identify, repair", [
    (own_identify, None),
    (own_identify, RepairResamplePipeline),
    (own_identify, lambda: Pipeline(name="own repair", steps=[steps.ResampleUnbiasedSegmentsStep()])),
    (Identify, lambda: Pipeline(name="own repair", steps=[steps.ResampleUnbiasedSegmentsStep()])),
], ids=["own identify", "own identify, library repair", "both own", "own repair"])
def test_a_pipeline_of_the_callers_own_steps_runs_in_a_debias_pipeline(baseline, identify, repair):
    identify, repair = identify(), repair() if repair else None
    debias = DebiasPipeline(baseline, identify_pipeline=identify, repair_pipeline=repair)
    debias.run()
    assert debias.state is PipelineState.COMPLETE and identify.parent_id == debias.id
    # The segments partition the training rows, as counted by NumPy.
    masks = np.array([np.asarray(m, dtype=bool) for m in debias.store.segment_masks.values()])
    assert len(masks) == 3 and (masks.sum(axis=0) == 1).all()
    assert masks.shape[1] == len(baseline.store.dataset.features_training)
    assert "nr_issues_found" in debias.get_kpis()
    if type(identify) is Pipeline:
        assert isinstance(debias.get_issues_summary(), pd.DataFrame)
        assert not hasattr(identify, "random_seed")  # the debias pipeline's seed, lent for the run
    if repair is not None:
        rows = debias.get_repaired_dataset()
        reference = LogisticRegression().fit(rows.features_training, rows.target_training)
        np.testing.assert_allclose(debias.get_model_fit().coef_, reference.coef_)
        evaluation = EvaluateDebiasPipeline(debias_pipeline=debias, identify_pipeline=identify)
        evaluation.run()
        assert evaluation.state is PipelineState.COMPLETE and evaluation.store.dataset is rows


class RefusesSeed(Pipeline):
    """A repair pipeline of the caller's own that has no seed and takes none."""

    @property
    def random_seed(self):
        raise AttributeError("random_seed")

    @random_seed.setter
    def random_seed(self, value):
        raise RuntimeError("this pipeline takes no seed")


def test_a_seed_lent_to_a_nested_pipeline_is_taken_back_when_lending_fails(baseline):
    identify = own_identify()
    debias = DebiasPipeline(baseline, identify_pipeline=identify,
                            repair_pipeline=RefusesSeed(name="own repair", steps=[]))
    with pytest.raises(RuntimeError, match="this pipeline takes no seed"):
        debias.run()
    assert not hasattr(identify, "random_seed")


def test_debias_store_layers_over_the_baseline(baseline, caplog):
    identify = Identify()
    debias = DebiasPipeline(baseline, metrics=[], identify_pipeline=identify)
    store = debias.store
    assert store._parent_store is baseline.store and store.thresholds == [] and "thresholds" not in baseline.store._db
    assert store.repaired_datasets is baseline.store.repaired_datasets and store.compared_pred_metrics == {}
    assert baseline.store.tags == ["data pipeline", "debias pipeline"]
    assert debias.metrics == [true_pos_rate] and debias.random_seed == 4 and debias.TYPE == "debias"
    assert debias.parent_id == baseline.id and identify.parent_id == debias.id
    assert debias.get_dataset() is baseline.store.dataset and debias.get_debias_params_all() is BIAS
    assert caplog.text.count(LEAK) == 1
    with pytest.raises(ValueError, match="The DebiasPipeline needs a DataPipeline object"):
        DebiasPipeline()
    with pytest.raises(AttributeError, match="issues_summary"):
        debias.get_issues_summary()


def test_debias_runs_on_a_copy_of_the_baseline_model(baseline):
    baseline_model, baseline_fit = baseline.model, baseline.model.model_fitted
    before = baseline_model.predict(baseline.store.dataset.features_validation)
    debias = DebiasPipeline(baseline, identify_pipeline=Identify(), repair_pipeline=RepairResamplePipeline())
    debias.run()
    assert debias.state is PipelineState.COMPLETE
    assert baseline.model is baseline_model and baseline_model.model_fitted is baseline_fit
    np.testing.assert_array_equal(baseline_model.predict(baseline.store.dataset.features_validation), before)
    assert debias.get_model() is not baseline_model and debias.get_model_fit() is not baseline_fit
    assert debias.get_repaired_dataset() is debias.store.repaired_datasets[-1]
    changes = debias.store.compared_pred_metrics
    repaired = debias.get_model().predict(baseline.store.dataset.features_validation)
    assert changes["all_outcome_changed"] == int((repaired != before).sum())
    refit = DebiasPipeline(baseline, identify_pipeline=Identify(), refit=True)
    refit.run()
    assert baseline_model.model_fitted is baseline_fit and refit.get_model_fit() is not baseline_fit


def test_each_debias_run_measures_its_own_repair(baseline):
    runs = []
    for seed in (4, 5):
        debias = DebiasPipeline(baseline, identify_pipeline=Identify(),
                                repair_pipeline=RepairResamplePipeline(random_seed=seed))
        debias.run()
        runs.append(debias)
    first, second = runs
    assert [len(d.store.repaired_datasets) for d in runs] == [1, 1] and baseline.store.repaired_datasets == []
    assert first.get_repaired_dataset() is first.store.repaired_datasets[0]
    assert second.get_repaired_dataset() is second.store.repaired_datasets[0]
    assert second.get_repaired_dataset() is not first.get_repaired_dataset()
    # Each refit is the model fitted on that run's own repaired rows.
    for debias in runs:
        rows = debias.get_repaired_dataset()
        reference = LogisticRegression().fit(rows.features_training, rows.target_training)
        np.testing.assert_allclose(debias.get_model_fit().coef_, reference.coef_)
    # A run whose repair makes nothing fails: nothing of the earlier runs stands in for it.
    empty = DebiasPipeline(baseline, identify_pipeline=Identify(),
                           repair_pipeline=RepairResamplePipeline(steps=[steps.ResampleCustomSegmentsStep(
                               segment_masks={})]))
    with pytest.raises(ValueError, match="RepairResamplePipeline: its steps made no repaired dataset"):
        empty.run()
    assert empty.state is PipelineState.FAILED and empty.store.repaired_datasets == []
    with pytest.raises(IndexError, match=r"^The DebiasPipeline '%s' has no repaired dataset: its last run failed "
                                         r"before a repair made one" % re.escape(empty.name)):
        empty.get_repaired_dataset()
    assert "kpis" not in empty.store._db and empty.name not in baseline.store.computed_metrics


def test_a_debias_run_over_a_repair_of_no_biased_segment_fails(baseline):
    # No segment ranked biased: the repair of the biased segments has nothing to resample.
    debias = DebiasPipeline(baseline, identify_pipeline=Identify(), repair_pipeline=RepairResamplePipeline(
        steps=[steps.ResampleBiasedSegmentsStep()]))
    debias.identify_pipeline.steps[2].cutoff = 0.0  # no share of the segments is flagged
    with pytest.raises(ValueError, match="no segment was ranked biased"):
        debias.run()
    assert debias.state is PipelineState.FAILED and debias.store.repaired_datasets == []


@pytest.mark.parametrize("build", [
    lambda data: DebiasPipeline(data, identify_pipeline=Identify(), repair_pipeline=RepairResamplePipeline()),
    lambda data: DebiasPipeline(data, identify_pipeline=Identify()),
    lambda data: RepairResamplePipeline(data),
], ids=["debias", "identify only", "repair"])
def test_a_protected_attribute_of_one_group_is_refused_before_the_run_works(build):
    one_group = make_dataset()
    for split in (one_group._protected_train, one_group._protected_valid):
        split[:] = 1
    data = DataPipeline(dataset=one_group, bias_params=BIAS, model=model())
    pipeline = build(data)
    with pytest.raises(ValueError, match=r": the protected attribute 's' holds no row of the unprivileged group \[0\] "
                                         r"among the training rows \(the values there: \[1\]\)"):
        pipeline.run()
    assert pipeline.state is PipelineState.FAILED and pipeline.store.get("segment_masks", None) is None
    assert data.store.repaired_datasets == []


def test_a_debias_pipeline_without_steps_fails_its_run(baseline):
    debias = DebiasPipeline(baseline)
    with pytest.raises(TypeError, match="nothing to run: give it an identify_pipeline, a repair_pipeline or a list"):
        debias.run()
    assert debias.state is PipelineState.FAILED
    empty = DebiasPipeline(baseline, steps=[])
    empty.run()
    assert empty.state is PipelineState.COMPLETE


@pytest.mark.parametrize("rows, expected", [
    ([], []),
    ([("RankBiasedSegmentsStep", "cutoff", 0.4), ("ProfilerStep", "descriptive_metric", np.mean)], []),
    ([("ProfilerStep", "group_threshold", 10), ("ProtectedStatsStep", "group_threshold", 10),
      ("ProtectedStatsStep", "proxy_threshold", 0.5)], [("group_threshold", 10), ("proxy_threshold", 0.5)]),
    ([("ProfilerStep", "group_threshold", 10), ("ProtectedStatsStep", "group_threshold", 20)],
     [("group_threshold", 10), ("group_threshold", 20)]),
])
def test_threshold_table(baseline, rows, expected):
    debias = DebiasPipeline(baseline)
    debias.store.thresholds.extend(rows)
    pd.set_option("max_colwidth", 50)
    table = debias.get_thresholds()
    assert list(table.columns) == ["threshold", "value", "definition"]
    assert list(zip(table["threshold"], table["value"])) == expected
    assert all(table["definition"].str.len() > 40) and pd.get_option("max_colwidth") == 200
    text = json.loads(debias.get_thresholds_json())
    assert text["columns"] == ["threshold", "value", "definition"] and len(text["data"]) == len(expected)
    pd.reset_option("max_colwidth")


def test_threshold_rows_must_be_triples(baseline):
    debias = DebiasPipeline(baseline)
    debias.store.thresholds.append(("ProfilerStep", "group_threshold"))
    with pytest.raises(ValueError):
        debias.get_thresholds()


def test_segment_lookups(baseline):
    debias = DebiasPipeline(baseline, identify_pipeline=Identify())
    with pytest.raises(AttributeError, match="^there is no mask available for the segment$"):
        debias.get_identify_segment_all_labels()
    with pytest.raises(AttributeError, match="all_segment_labels"):
        debias.get_identify_segment_by_label(0)
    debias.run()
    labels = debias.get_identify_segment_all_labels()
    assert labels is debias.store.all_segment_labels and labels == [0, 1, 2]
    mask = debias.store.segment_masks[1]
    x, y, s = debias.get_identify_segment_by_label(1)
    dataset = baseline.store.dataset
    pd.testing.assert_frame_equal(x, dataset.features_training[mask])
    pd.testing.assert_series_equal(s, dataset.protected_training[mask])
    with pytest.raises(ValueError) as error:
        debias.get_identify_segment_by_label(7)
    assert error.value.args == ("7", " not in the segments definedby the identify method")
    labels.append(9)
    with pytest.raises(KeyError):
        debias.get_identify_segment_by_label(9)
    doc = DebiasPipeline.get_identify_segment_by_label.__doc__
    assert "flagged by an identify\n        method from the training dataset" in doc


# ---------------------------------------------------------------------------------------------
# Evaluation of a debias run
# ---------------------------------------------------------------------------------------------


@pytest.fixture
def debiased(baseline):
    debias = DebiasPipeline(baseline, identify_pipeline=Identify(), repair_pipeline=RepairResamplePipeline())
    debias.run()
    return debias


def test_evaluate_pipeline_construction(debiased):
    with pytest.raises(ValueError, match="The debias_pipeline parameter cannot be None"):
        EvaluateDebiasPipeline(data_pipeline=debiased.data_pipeline)
    evaluation = EvaluateDebiasPipeline(debias_pipeline=debiased, steps=[])
    assert evaluation.data_pipeline is debiased.data_pipeline and evaluation.identify_pipeline is debiased.identify_pipeline
    assert [type(s) for s in evaluation.steps] == [EvaluateSourcesBiasStep] and evaluation.random_seed == 4
    assert evaluation.parent_id == debiased.id and evaluation.name.startswith("EvaluateDebiasPipeline")
    assert evaluation.get_profiler_after_repair() == [] and evaluation.get_identify_segment_labels() == []
    assert evaluation.store.segment_masks is not evaluation.store.segment_business_rules
    assert evaluation.get_identify_segment_all_labels() == [] and evaluation.get_metrics_for_pipeline() == {}
    assert evaluation.get_profiler_before_repair() is debiased.get_profiler()
    with pytest.raises(AttributeError):
        evaluation.store.random_seed
    store = Store()
    store.segment_masks = {"kept": 1}
    assert EvaluateDebiasPipeline(None, debiased, store=store).store.segment_masks == {"kept": 1}
    with pytest.raises(TypeError):
        EvaluateDebiasPipeline(debias_pipeline=debiased, parent_pipeline=debiased)
    assert EvaluateDebiasPipeline.get_identify_segment_all_labels.__doc__.startswith(" Return all segment labels")


def test_evaluation_identifies_again_on_the_repaired_dataset(debiased):
    identify = debiased.identify_pipeline
    found_before = list(identify.segments)
    # Another debias run over the same baseline adds a later repaired dataset to the shared list.
    other = DebiasPipeline(debiased.data_pipeline, identify_pipeline=Identify(),
                           repair_pipeline=RepairResamplePipeline(steps=[steps.ResampleBiasedSegmentsStep()]))
    other.run()
    evaluation = EvaluateDebiasPipeline(debias_pipeline=other)
    evaluation.run()
    own = evaluation.store
    repaired = other.get_repaired_dataset()
    assert repaired is other.store.repaired_datasets[0] and repaired is not debiased.get_repaired_dataset()
    assert own.dataset is repaired and own.bias_params is BIAS
    assert len(own.segment_masks[0]) == repaired.number_of_training_samples
    assert own.all_segment_labels == [0, 1, 2] and own.repaired_datasets == []
    for table in (own.computed_metrics, own.diff_metrics, own.protected_metrics):
        assert evaluation.name in table and not any(k.startswith("DebiasPipeline") for k in table)
    assert own.segment_business_rules == [] and own.compared_pred_metrics == {}
    # The identify pipeline keeps what it found before the repair.
    assert identify.segments == found_before
    x, y, s = evaluation.get_identify_segment_by_label(0)
    assert len(x) == own.segment_masks[0].sum()
    assert evaluation.get_issues_list_after_repair() is own.issues_dataframe_final
    assert evaluation.get_issues_list_before_repair() is other.get_issues_list()


def test_evaluation_needs_a_repaired_dataset(baseline):
    debias = DebiasPipeline(baseline, identify_pipeline=Identify())
    with pytest.raises(IndexError, match="has no repaired dataset: it has not run yet: run"):
        debias.get_repaired_dataset()
    debias.run()
    made_none = "^The DebiasPipeline '%s' has no repaired dataset: its last run made none" % re.escape(debias.name)
    with pytest.raises(IndexError, match=made_none):
        debias.get_repaired_dataset()
    evaluation = EvaluateDebiasPipeline(debias_pipeline=debias)
    with pytest.raises(IndexError, match=made_none):
        evaluation.run()
    assert evaluation.state is PipelineState.FAILED


# ---------------------------------------------------------------------------------------------
# Resample repair pipeline
# ---------------------------------------------------------------------------------------------


def test_repair_pipeline_construction(baseline):
    repair = RepairResamplePipeline(baseline)
    assert repair.store._parent_store is baseline.store and repair.parent_id == baseline.id
    assert [type(s).__name__ for s in repair.steps] == ["ResampleUnbiasedSegmentsStep"]
    assert repair.steps[0].ratio_resample == 1 and repair.random_seed == 4 and repair.debias_metrics is None
    assert repair.get_dataset() is baseline.store.dataset
    assert repair.get_debias_params_all() == [] and repair.get_debias_params_all() is not repair.get_debias_params_all()
    assert repair.get_debias_params_by_key(1) is None and repair.auto_debias() is None
    assert "computed_metrics" not in repair.store._db  # the parent has it
    alone = RepairResamplePipeline()
    assert alone.store._parent_store is None and alone.store.computed_metrics == {} and alone.name.startswith("Repair")
    with pytest.raises(TypeError):
        RepairResamplePipeline(baseline, parent_pipeline=baseline)


def test_repair_pipeline_alone_draws_with_its_seed(baseline):
    identify = Identify(store=Store(baseline.store))
    identify.run()
    results = []
    for seed in (4, 4, 5):
        repair = RepairResamplePipeline(identify, random_seed=seed)
        repair.run()
        results.append(repair.store.resampling_indx)
    same = lambda a, b: all(np.array_equal(x, y) for k in a for x, y in zip(a[k], b[k]))
    assert same(results[0], results[1]) and not same(results[0], results[2])
    assert len(baseline.store.repaired_datasets) == 3


# ---------------------------------------------------------------------------------------------
# Protected-attribute inference
# ---------------------------------------------------------------------------------------------


def inference_dataset(n=240, seed=0, keys=40):
    rng = np.random.default_rng(seed)
    x = pd.DataFrame({"a": rng.normal(size=n), "name": rng.integers(0, 5, n), "key": rng.integers(0, keys, n)})
    y = (x["a"] + rng.normal(size=n) > 0).astype(int).to_numpy()
    s = rng.choice(["m", "f"], n)
    cut = [0, n // 2, n * 3 // 4, n]
    parts = {}
    for split, lo, hi in zip(("train", "valid", "test"), cut[:-1], cut[1:]):
        parts.update({f"x_{split}": x.iloc[lo:hi].reset_index(drop=True), f"y_{split}": pd.Series(y[lo:hi]),
                      f"protected_{split}": pd.Series(s[lo:hi], name="s")})
    return BiasPandasDataset(**parts, col={"features_col": ["a", "name", "key"], "cat_col": ["name", "key"],
                                           "cont_col": ["a"]}, target_name="y", protected_name="s")


TABLE = {0: (0.9, 0.1), 1: (0.2, 0.8), 2: (0.5, 0.5), 3: (0.3, 0.6), 4: (0.45, 0.55)}


def infer(dataset, step, encoder=None, params=BIAS):
    pipeline = Pipeline("infer", steps=[step])
    pipeline.store.dataset, pipeline.store.encoder, pipeline.store.bias_params = dataset, encoder, params
    pipeline.run()
    return pipeline


def numpy_classes(keys, linked, table, priors=(0.5, 0.5)):
    """The classes written out with NumPy: log priors plus per-group sums of log likelihoods."""
    uniques, groups = np.unique(keys, return_inverse=True)
    scores = []
    for c in (0, 1):
        ll = np.log(np.array([table[v][c] for v in linked], dtype=float))
        scores.append(np.log(priors[c]) + np.bincount(groups, weights=ll, minlength=len(uniques)))
    return np.where(scores[0] >= scores[1], 0, 1)[groups]


@pytest.mark.parametrize("keyed", [False, True])
@pytest.mark.parametrize("priors", [(0.5, 0.5), (0.9, 0.1), (0.1, 0.9), (0.3, 0.7)])
def test_inferred_classes_equal_numpy(keyed, priors):
    dataset = inference_dataset()
    step = ProtectedInferenceStep("g", "name", TABLE, "key" if keyed else None, *priors)
    pipeline = infer(dataset, step)
    keys = dataset.feature("key").to_numpy() if keyed else np.arange(240)
    want = numpy_classes(keys, dataset.feature("name").to_numpy(), TABLE, priors)
    got = np.concatenate([pipeline.store.dataset.protected_training, pipeline.store.dataset.protected_validation,
                          pipeline.store.dataset.protected_testing])
    np.testing.assert_array_equal(got, want)
    if keyed:  # one class per key across the splits
        frame = pd.DataFrame({"k": keys, "c": got})
        assert (frame.groupby("k")["c"].nunique() == 1).all()


def test_inference_leaves_the_callers_dataset_and_bias_parameters_alone(caplog):
    caplog.set_level(logging.INFO)
    dataset = inference_dataset()
    before = [dataset.protected_training.copy(), dataset.protected_testing.copy()]
    pipeline = infer(dataset, ProtectedInferenceStep("g", "name", TABLE, privileged_class=2))
    pd.testing.assert_series_equal(dataset.protected_training, before[0])
    new = pipeline.store.dataset
    assert new is not dataset and new.protected_name == "s" and len(new.history) == len(dataset.history) + 1
    pd.testing.assert_frame_equal(new.features_training, dataset.features_training)
    assert pipeline.store.bias_params == BiasParams("g", 2, 0, 1, 0) and BIAS == BiasParams("s", [1], [0], 1, 0)
    assert 'Infering protected feature "g" using feature "name"' in caplog.text
    assert "range(180, 240)" in caplog.text


@pytest.mark.parametrize("privileged, unprivileged", [(0, 1), (1, 0), (2, 0)])
def test_unprivileged_class(privileged, unprivileged):
    assert ProtectedInferenceStep(privileged_class=privileged).unprivileged_class == unprivileged


def test_decoded_values_are_looked_up_and_ties_go_to_class_zero():
    dataset = inference_dataset()
    encoder = LabelEncoder().fit([str(v) for v in range(5)])
    table = {str(k): (1.0, 1.0) for k in range(5)}
    pipeline = infer(dataset, ProtectedInferenceStep("g", "name", table), encoder={"name": encoder})
    assert set(pipeline.store.dataset.protected_training) == {0}
    with pytest.raises(KeyError):
        infer(dataset, ProtectedInferenceStep("g", "name", table), encoder={"other": encoder})


@pytest.mark.parametrize("table, error", [
    ({**TABLE, 2: (np.nan, 0.5)}, ValueError), ({**TABLE, 2: (-0.1, 0.5)}, ValueError),
    ({k: v for k, v in TABLE.items() if k != 3}, KeyError)])
def test_unusable_likelihoods_are_errors(table, error):
    dataset = inference_dataset()
    pipeline = Pipeline("infer", steps=[ProtectedInferenceStep("g", "name", table)])
    pipeline.store.dataset, pipeline.store.encoder, pipeline.store.bias_params = dataset, None, BIAS
    with pytest.raises(error):
        pipeline.run()
    assert pipeline.store.dataset is dataset and pipeline.store.bias_params is BIAS


def test_a_zero_likelihood_rules_a_class_out():
    dataset = inference_dataset()
    table = {k: (0.0, 0.01) for k in range(5)}
    pipeline = infer(dataset, ProtectedInferenceStep("g", "name", table, class0_prior=0.99, class1_prior=0.01))
    assert set(pipeline.store.dataset.protected_validation) == {1}


def test_inference_pipeline(caplog):
    dataset = inference_dataset()
    with pytest.raises(ValueError, match="^infer_feature must be specified.$"):
        InferProtectedDataPipeline(dataset, bias_params=BIAS)
    with pytest.raises(ValueError, match="linked_likelihoods|feature_prob_lookup"):
        InferProtectedDataPipeline(dataset, bias_params=BIAS, infer_feature="g", linked_feature="name")
    params = list(inspect.signature(InferProtectedDataPipeline.__init__).parameters)
    assert params[1:13] == ["dataset", "encoder", "bias_params", "model", "metrics", "store", "steps",
                            "infer_feature", "linked_feature", "data_key_column", "feature_prob_lookup",
                            "privileged_class"]
    pipeline = InferProtectedDataPipeline(dataset, None, BIAS, model(), [accuracy], infer_feature="g",
                                          linked_feature="name", data_key_column="key", feature_prob_lookup=TABLE,
                                          privileged_class=1)
    assert pipeline.store.feature_lookup_probs is TABLE and pipeline.TYPE == "infer-protected"
    pipeline.run()
    assert [type(s).__name__ for s in pipeline.steps] == ["ProtectedInferenceStep", "FitModelStep",
                                                          "CalculateMetricsStep", "DataPipelineKPIsStep", "BinningStep"]
    store = pipeline.store
    assert store.bias_params == BiasParams("g", 1, 0, 1, 0)
    # The metrics measure the inferred groups with the new bias parameters.
    new = store.dataset
    assert pipeline.steps[2].protected is new.protected_validation and pipeline.steps[2].bias_params is store.bias_params
    pred = pipeline.model.predict(new.features_validation)
    inferred, y = new.protected_validation.to_numpy(), new.target_validation.to_numpy()
    groups = store.protected_metrics[pipeline.name][0]["accuracy"]
    assert groups[1] == round((pred == y)[inferred == 1].mean(), 2)
    assert groups[3] == round((pred == y)[inferred == 0].mean(), 2)
    given = [steps.BinningStep()]
    plain = InferProtectedDataPipeline(dataset, None, BIAS, infer_feature="g", linked_feature="name",
                                       feature_prob_lookup=TABLE, steps=given)
    plain.run()
    assert plain.steps is given and plain.store.dataset is dataset


# ---------------------------------------------------------------------------------------------
# Repairs of the builders' datasets, and what a repair says of itself
# ---------------------------------------------------------------------------------------------


def built_dataset(n=240, seed=0, convert_dates=False):
    """A builder's dataset with an id and a date column, as the quick start makes them."""
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({"key": [f"K{i:04d}" for i in range(n)],
                          "day": pd.date_range("2023-01-01", periods=n, freq="D").strftime("%Y-%m-%d"),
                          "a": rng.normal(size=n), "b": rng.choice(["x", "y", "z"], n),
                          "s": rng.choice(["m", "f"], n)})
    frame["y"] = ((frame["a"] + 0.8 * (frame["s"] == "m") + rng.normal(size=n)) > 0.4).astype(int)
    params = BiasParams(protected="s", privileged="m", unprivileged="f", positive_outcome_label=1,
                        negative_outcome_label=0)
    from kirv import BiasDatasetBuilder
    dataset = BiasDatasetBuilder.dataset(frame, label="y", bias_params=params, cat_col=["b"], id_col=["key"],
                                         date_col=["day"], convert_date_cols=convert_dates)
    return frame, params, dataset


@pytest.mark.parametrize("identify", [pipelines.IdentifyBiasSources, pipelines.IdentifyBiasSourcesAuto])
def test_a_repair_keeps_the_id_and_date_columns_with_their_rows(identify):
    frame, params, dataset = built_dataset()
    data = DataPipeline(dataset=dataset, bias_params=params, model=DefaultRandomForestClassifier())
    data.run()
    debias = DebiasPipeline(data, identify_pipeline=identify(), repair_pipeline=RepairResamplePipeline())
    debias.run()
    repaired = debias.get_repaired_dataset()
    assert repaired.id_feature_names == ("key",) and repaired.date_feature_names == ("day",)
    assert repaired.feature_names == dataset.feature_names  # ids and dates are never features
    # Every repaired training row is a training row of the dataset, its id and date with it.
    source = frame.set_index("key")
    ids = repaired.id_features_training["key"]
    assert ids.isin(dataset.id_features_training["key"]).all()
    np.testing.assert_array_equal(repaired.features_training["a"], source.loc[ids, "a"])
    np.testing.assert_array_equal(repaired.date_features_training["day"], source.loc[ids, "day"])
    np.testing.assert_array_equal(repaired.target_training, source.loc[ids, "y"])
    pd.testing.assert_frame_equal(repaired.id_features_validation, dataset.id_features_validation)
    pd.testing.assert_frame_equal(repaired.date_features_validation, dataset.date_features_validation)


def test_make_repaired_dataset_carries_ids_and_dates_or_leaves_them_out_when_not_given():
    _, _, dataset = built_dataset(n=60, convert_dates=True)
    common = dict(parent_dataset=dataset, y_train_r=dataset.target_training,
                  protected_train_r=dataset.protected_training, y_valid_r=dataset.target_validation,
                  protected_valid_r=dataset.protected_validation, x_test_r=None, protected_test_r=None, y_test_r=None,
                  col=dataset.col, name="r")
    whole = lambda split: pd.concat([getattr(dataset, f"{kind}_{split}") for kind in
                                     ("id_features", "date_features", "features")], axis=1)
    carried = steps.make_repaired_dataset(x_train_r=whole("training"), x_valid_r=whole("validation"), **common)
    assert carried.id_feature_names == ("key",) and carried.date_feature_names == ("day",)
    assert carried.date_features_training["day"].dtype.kind == "M"
    bare = steps.make_repaired_dataset(x_train_r=dataset.features_training, x_valid_r=dataset.features_validation,
                                       **common)
    assert bare.id_feature_names == () and bare.all_feature_names == dataset.feature_names
    assert dataset.col["features_col"][:2] == ["key", "day"]  # the parent's description is left alone
    with pytest.raises(ValueError, match="the column 'key' of the parent dataset is in some of the repaired frames"):
        steps.make_repaired_dataset(x_train_r=whole("training"), x_valid_r=dataset.features_validation, **common)
