"""The step library: module layout, the model fitting, metric, segment, ranking, prediction-change
and KPI steps run through small pipelines, and the constructors of the steps still to come."""
import importlib
import inspect
import logging
import math
import re
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LogisticRegression
from sklearn.metrics import accuracy_score, recall_score
from sklearn.model_selection import train_test_split

import kirv.pipelines
import kirv.pipelines.steps as steps
from kirv.biasparams import BiasParams
from kirv.datasets.pandas import BiasPandasDataset
from kirv.metrics import (accuracy, custom_metric, demographic_parity, equal_odds_tnr, equal_odds_tpr,
                          equal_opportunity, individual_fairness_cf, predictions_changed, true_neg_rate,
                          true_pos_rate)
from kirv.model import BaseModel, Model
from kirv.pipeline import Pipeline, PipelineState, Step
from kirv.store import Store

from kirv.pipelines.steps import (CalculateMetricsStep, CalculatePipelineChangeStatsStep,
                                  CalculateRepairedMetricsStep, DataPipelineKPIsStep, DebiasPipelineKPIsStep,
                                  FitModelStep, FitRepairedModelStep, FitSegmentStep, RankBiasedSegmentsStep)

BIAS = BiasParams("s", 1, 0, 1, 0)


# ---------------------------------------------------------------------------------------------
# Small pipelines, datasets and models
# ---------------------------------------------------------------------------------------------


class ModelPipeline(Pipeline):
    """A pipeline with a model, metrics and the lookups the steps ask of the concrete pipelines."""

    def __init__(self, model=None, steps=(), metrics=None, data_pipeline=None, labels=(), **kwargs):
        self.model = model
        self.metrics = list(metrics or [])
        self.data_pipeline = data_pipeline
        self.labels = list(labels)
        kwargs.setdefault("name", "p")
        super().__init__(steps=list(steps), **kwargs)

    def get_model(self):
        return self.model

    def get_identify_segment_all_labels(self):
        return self.labels


def baseline_store(store, dataset, **entries):
    """The entries a baseline data pipeline leaves in its store before its steps run."""
    for name, value in dict(dataset=dataset, bias_params=BIAS, computed_metrics={}, protected_metrics={},
                            diff_metrics={}, kpis={}, repaired_datasets=[], tags=["data pipeline"]).items():
        setattr(store, name, value)
    for name, value in entries.items():
        setattr(store, name, value)
    return store


def split(x, y, s):
    return x, pd.Series(y, name="y"), pd.Series(s, name="s")


def dataset(train=None, valid=None, name=None):
    """A bias dataset from (features, target, protected) of the training and validation rows."""
    parts = {}
    for prefix, rows in (("train", train), ("valid", valid)):
        if rows is not None:
            x, y, s = split(*rows)
            parts.update({f"x_{prefix}": x, f"y_{prefix}": y, f"protected_{prefix}": s})
    cols = list((train or valid)[0].columns)
    return BiasPandasDataset(**parts, col={"features_col": cols, "cat_col": [], "cont_col": cols},
                             target_name="y", protected_name="s", name=name)


def random_rows(n, seed, shift=0.0):
    rng = np.random.default_rng(seed)
    x = pd.DataFrame({"a": rng.normal(size=n) + shift, "b": rng.integers(0, 5, n).astype(float)})
    s = rng.integers(0, 2, n)
    y = (x["a"] + 0.4 * s + rng.normal(scale=0.7, size=n) > 0).astype(int).to_numpy()
    return x, y, s


def random_dataset(n=300, seed=0, shift=0.0, name=None):
    x, y, s = random_rows(n, seed, shift)
    k = n // 2
    return dataset((x.iloc[:k], y[:k], s[:k]), (x.iloc[k:].reset_index(drop=True), y[k:], s[k:]), name=name)


class Echo:
    """A fitted estimator that predicts the feature column "p" of the rows it is given."""

    def predict(self, x):
        return np.asarray(x["p"])


class Recorder(BaseModel):
    """A model wrapper recording its fits; fitted means holding the echo."""

    def __init__(self, fitted=False):
        super().__init__(model_fitted=Echo() if fitted else None)
        self.fits = []

    def fit(self, x, y):
        self.fits.append((x, y))
        self.model_fitted = Echo()
        return self


def kpi_rows(groups):
    """Validation rows with given predictions: `groups` maps a protected value to (predictions, targets)."""
    p, y, s = [], [], []
    for value, (pred, target) in groups.items():
        p += pred
        y += target
        s += [value] * len(pred)
    return pd.DataFrame({"p": p}), y, s


def messages(caplog, level=None):
    return [r.getMessage() for r in caplog.records if level is None or r.levelname == level]


@pytest.fixture
def caplog_info(caplog):
    caplog.set_level(logging.INFO)
    return caplog


# ---------------------------------------------------------------------------------------------
# The module
# ---------------------------------------------------------------------------------------------


DEFINED = ["FitModelStep", "CalculateMetricsStep", "GetGroupLabelStep", "generate_cluster_labels", "FitSegmentStep",
           "RankBiasedSegmentsStep", "ResampleBiasedSegmentsStep", "ResampleUnbiasedSegmentsStep", "resample_group",
           "make_repaired_dataset", "ResampleCustomSegmentsStep", "FitRepairedModelStep",
           "CalculateRepairedMetricsStep", "CalculatePipelineChangeStatsStep", "BinningStep", "make_binned_dataset",
           "NearestNeighborsStep", "ProfilerStep", "ProtectedStatsStep", "DataPipelineKPIsStep",
           "DebiasPipelineKPIsStep", "TargetLeakageStep", "DemographicLeakageStep", "GetTreeSegmentLabelStep"]


# Taken from scikit-learn and SciPy when first used: bound at the end of the namespace then, listed
# by dir() before.
DEFERRED = {"KMeans": ("sklearn.cluster", "KMeans"), "entropy": ("scipy.stats", "entropy"),
            "NearestNeighbors": ("sklearn.neighbors", "NearestNeighbors"),
            "StandardScaler": ("sklearn.preprocessing", "StandardScaler")}


def test_namespace_imports_then_definitions_in_order():
    names = [n for n in vars(steps) if not n.startswith("__") and n not in DEFERRED]
    assert names[-len(DEFINED):] == DEFINED
    imported = ["Logger", "Callable", "List", "Counter", "np", "pd", "accuracy", "metric_diff",
                "predictions_changed", "true_pos_rate", "metric_protected", "Measure", "cramersv", "pearsons",
                "pointbiserial", "rankbiserial", "Model", "Step", "BiasPandasDataset", "flag_biased_groups",
                "split_dataset"]
    assert names[:len(imported)] == imported and steps.Step is Step and steps.np is np and steps.Logger is logging.Logger
    assert set(DEFERRED) <= set(dir(steps))
    for name, (module, attr) in DEFERRED.items():
        assert getattr(steps, name) is getattr(importlib.import_module(module), attr)
    trees = ["SkewIssueDecisionTree", "ProxyIssueDecisionTree", "CorrelationIssueDecisionTree"]
    assert names[len(imported):len(imported) + 6] == trees + ["IssueAggregate", "IssueBuilder", "SegmentBuilder"]
    import kirv.decisiontree
    assert all(getattr(steps, t) is getattr(kirv.decisiontree, t) for t in trees)
    for name in DEFINED:
        obj = getattr(steps, name)
        assert obj.__module__ == "kirv.pipelines.steps"
        if inspect.isclass(obj):
            assert obj.__bases__ == (Step,) and set(vars(obj)) >= {"__init__", "execute"}
    exported = set(kirv.pipelines.__all__)
    assert exported >= set(DEFINED) - {"GetTreeSegmentLabelStep", "generate_cluster_labels"}
    assert not exported & {"GetTreeSegmentLabelStep", "generate_cluster_labels"}
    assert kirv.pipelines.FitModelStep is FitModelStep


@pytest.mark.parametrize("cls, init, execute, doc", [
    (FitModelStep, "(self, x, y, refit=True)", "(self, log, pipeline, **kwargs)", "Step for training the model"),
    (CalculateMetricsStep, "(self, x=None, pred=None, label=None, protected=None, bias_params=None, "
                           "metrics: List = [<function true_pos_rate>])", "(self, log, pipeline, **kwargs)", None),
    (FitSegmentStep, "(self, model: kirv.model.Model, fit_metrics: List[Callable] = None, "
                     "bias_metric=<function true_pos_rate>, train_model_segment=False)", "(self, log, pipeline)", None),
    (RankBiasedSegmentsStep, "(self, cutoff=0.4)", "(self, log, pipeline, **kwargs) -> None", None),
    (FitRepairedModelStep, "(self, repaired_dataset_index=None, repaired_dataset_id=None, refit=True)",
     "(self, log, pipeline, **kwargs)", "Fit the model to a repaired dataset in the pipeline store."),
    (CalculateRepairedMetricsStep, "(self, repaired_dataset_index=None, repaired_dataset_id=None, pred=None, "
                                   "step_metrics: List = None)", "(self, log: logging.Logger, pipeline, **kwargs)", None),
    (CalculatePipelineChangeStatsStep, "(self, baseline_pipeline=None, metrics: List = None)",
     "(self, log, pipeline, **kwargs)", "Summarize changes in predictions for the validation dataset between a "
                                        "baseline_pipeline and a pipeline with a repaired dataset."),
    (DataPipelineKPIsStep, "(self)", "(self, log, pipeline)", None),
    (DebiasPipelineKPIsStep, "(self)", "(self, log, pipeline)", None),
])
def test_signatures_and_help(cls, init, execute, doc):
    assert str(inspect.signature(cls.__init__)).replace(" -> None", "") == init
    assert str(inspect.signature(cls.execute)) == execute
    assert cls.__doc__ == doc


def test_constructors_store_their_parameters():
    step = FitModelStep("x", y="y")
    assert (step.x, step.y, step.refit) == ("x", "y", True)
    assert vars(CalculateMetricsStep(1, 2, 3, 4, 5, ["m"])) == dict(metrics=["m"], x=1, pred=2, label=3, protected=4,
                                                                    bias_params=5)
    assert list(vars(FitSegmentStep("m"))) == ["model", "fit_metrics", "bias_metric", "train_model_segment"]
    assert vars(FitRepairedModelStep(1, 2, False)) == dict(refit=False, repaired_dataset_index=1, repaired_dataset_id=2)
    assert vars(CalculateRepairedMetricsStep(1, 2, 3, 4)) == dict(step_metrics=4, pred=3, repaired_dataset_index=1,
                                                                  repaired_dataset_id=2)
    assert vars(RankBiasedSegmentsStep()) == {"cutoff": 0.4}
    assert DataPipelineKPIsStep().type == "data pipeline" and DebiasPipelineKPIsStep().type == "debias pipeline"
    given = [accuracy]
    assert FitSegmentStep("m", fit_metrics=given).fit_metrics is given
    with pytest.raises(TypeError):
        FitModelStep("x")
    with pytest.raises(TypeError):
        FitSegmentStep()


@pytest.mark.parametrize("make, attribute, replacement", [
    (lambda v: FitSegmentStep("m", fit_metrics=v), "fit_metrics", [accuracy]),
    (lambda v: CalculatePipelineChangeStatsStep(metrics=v), "metrics", [predictions_changed]),
    (lambda v: steps.BinningStep(binning_quantiles=v), "binning_quantiles",
     [0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9]),
])
def test_false_lists_become_a_new_default_list(make, attribute, replacement):
    first, second = getattr(make(None), attribute), getattr(make([]), attribute)
    assert first == second == replacement and first is not second


def test_steps_built_without_metrics_each_get_their_own_list():
    a, b = CalculateMetricsStep(), CalculateMetricsStep()
    assert a.metrics == b.metrics == [true_pos_rate] and a.metrics is not b.metrics
    a.metrics.append(accuracy)
    assert b.metrics == [true_pos_rate] and CalculateMetricsStep().metrics == [true_pos_rate]


@pytest.mark.parametrize("step", [DataPipelineKPIsStep(), DebiasPipelineKPIsStep(), FitSegmentStep("m")])
def test_steps_without_extra_keywords_refuse_them(step):
    with pytest.raises(TypeError):
        step.execute(logging.getLogger("t"), ModelPipeline(), extra=1)


# ---------------------------------------------------------------------------------------------
# Model fitting
# ---------------------------------------------------------------------------------------------


@pytest.mark.parametrize("fitted, refit, logged", [
    (False, False, ["Fitting model"]),
    (False, True, ["Fitting model"]),
    (True, True, ["Refitting model"]),
    (True, False, []),
])
def test_fit_model_step(caplog_info, fitted, refit, logged):
    model = Recorder(fitted)
    x, y = pd.DataFrame({"p": [1, 0]}), pd.Series([1, 0])
    pipeline = ModelPipeline(model, [FitModelStep(x, y, refit=refit)])
    pipeline.store.dataset = "replaced later"
    pipeline.run()
    assert [m for m in messages(caplog_info) if "model" in m] == logged
    assert [(fx is x, fy is y) for fx, fy in model.fits] == [(True, True)] * len(logged)
    FitModelStep(x, y, refit=False).execute(pipeline.log, pipeline, extra=1)  # now fitted: nothing happens
    assert len(model.fits) == len(logged)


def test_fit_model_step_errors_fail_the_pipeline():
    pipeline = Pipeline("plain", steps=[FitModelStep(1, 2)])
    with pytest.raises(AttributeError):
        pipeline.run()
    assert pipeline.state is PipelineState.FAILED


# ---------------------------------------------------------------------------------------------
# Metrics
# ---------------------------------------------------------------------------------------------


@custom_metric
def my_gap(pred, label, **kwargs):
    return float(np.mean(np.asarray(pred) != np.asarray(label)))


@pytest.mark.parametrize("metrics, expected", [
    ([true_pos_rate], (["true_pos_rate"], ["true_pos_rate"], [])),
    ([accuracy, true_neg_rate], (["accuracy", "true_neg_rate"], ["accuracy", "true_neg_rate"], [])),
    ([equal_opportunity, equal_odds_tpr, equal_odds_tnr],
     ([], ["equal_opportunity", "equal_odds_tpr", "equal_odds_tnr"], ["equal_opportunity", "equal_odds_tpr",
                                                                       "equal_odds_tnr"])),
    ([individual_fairness_cf], (["individual_fairness_cf"], [], [])),
    ([demographic_parity, my_gap], (["demographic_parity", "my_gap"], ["demographic_parity", "my_gap"],
                                    ["demographic_parity", "my_gap"])),
    ([], ([], [], [])),
])
def test_which_calculations_a_metric_gets(caplog_info, metrics, expected):
    d = random_dataset()
    model = Model(LogisticRegression())
    model.fit(d.features_training, d.target_training)
    step = CalculateMetricsStep(x=d.features_validation, label=d.target_validation, protected=d.protected_validation,
                                bias_params=BIAS, metrics=metrics)
    pipeline = ModelPipeline(model, [step], name="p")
    baseline_store(pipeline.store, d)
    pipeline.run()
    found = tuple([next(iter(r)) for r in getattr(pipeline.store, entry)["p"]]
                  for entry in ("computed_metrics", "protected_metrics", "diff_metrics"))
    assert found == expected
    assert "Computed metrics for the initial dataset" in messages(caplog_info)
    assert step.pred is None  # predictions the step made are not kept


def test_metric_values_agree_with_scikit_learn():
    d = random_dataset(seed=3)
    model = Model(LogisticRegression())
    model.fit(d.features_training, d.target_training)
    step = CalculateMetricsStep(x=d.features_validation, label=d.target_validation, protected=d.protected_validation,
                                bias_params=BIAS, metrics=[true_pos_rate, accuracy, demographic_parity])
    pipeline = ModelPipeline(model, [step])
    baseline_store(pipeline.store, d)
    pipeline.run()
    pred = model.predict(d.features_validation)
    y, s = d.target_validation.to_numpy(), d.protected_validation.to_numpy()
    tpr = {g: recall_score(y[s == g], pred[s == g]) for g in (0, 1)}
    rate = {g: float(np.mean(pred[s == g] == 1)) for g in (0, 1)}
    computed, protected, diff = (getattr(pipeline.store, e)["p"] for e in
                                 ("computed_metrics", "protected_metrics", "diff_metrics"))
    assert computed[0]["true_pos_rate"] == pytest.approx(recall_score(y, pred))
    assert computed[1]["accuracy"] == round(accuracy_score(y, pred), 2)
    assert protected[0]["true_pos_rate"] == pytest.approx(("privileged", tpr[1], "unprivileged", tpr[0]))
    assert diff == [{"demographic_parity": pytest.approx(rate[1] - rate[0])}]


def test_metrics_use_fresh_predictions_after_a_refit():
    x = pd.DataFrame({"p": [1, 1, 0, 0]})
    model = Recorder(fitted=True)
    step = CalculateMetricsStep(x=x, label=np.ones(4, int), protected=np.array([1, 1, 0, 0]), bias_params=BIAS,
                                metrics=[true_pos_rate])
    pipeline = ModelPipeline(model, [step])
    baseline_store(pipeline.store, None)
    pipeline.run()
    assert pipeline.store.computed_metrics["p"] == [{"true_pos_rate": 0.5}]

    class Refitted:
        def predict(self, x):
            return np.ones(len(x), dtype=int)

    model.model_fitted = Refitted()
    pipeline.run()
    assert pipeline.store.computed_metrics["p"] == [{"true_pos_rate": 1.0}]
    given = CalculateMetricsStep(x=x, pred=np.zeros(4, int), label=np.ones(4, int),
                                 protected=np.array([1, 1, 0, 0]), bias_params=BIAS)
    ModelPipeline(None, [given], store=pipeline.store).run()  # given predictions: the model is never asked
    assert pipeline.store.computed_metrics["p"] == [{"true_pos_rate": 0.0}]


@pytest.mark.parametrize("pred, label, said", [
    (np.array([1, 0, 1, 0]), np.array(["1", "0", "1", "0"], dtype=object), "The predictions hold 1, 0 and the labels "
                                                                            "hold '1', '0'."),
    (np.array(["yes", "no", "no", "no"], dtype=object), pd.Series([1, 0, 1, 0]), "The predictions hold 'yes', 'no' "
                                                                                 "and the labels hold 1, 0."),
    (np.full(4, 2), np.array([1, 0, 1, 0]), "The predictions hold 2 and the labels hold 1, 0."),
    (np.zeros(4, int), np.ones(4, int), None),  # wrong on every row, as a model of the same two classes can be
    (np.array([1.0, 0.0, 0.0, 0.0]), np.array([1, 0, 1, 0]), None),
    (np.array([True, False, False, False]), np.array([1, 0, 1, 0]), None),
    (np.array([np.nan, "1", "0", None], dtype=object), np.array(["1", "0", "1", "0"], dtype=object), None),
])
def test_metrics_of_predictions_sharing_no_class_with_the_labels_are_warned_of(pred, label, said):
    step = CalculateMetricsStep(x=pd.DataFrame({"p": [1, 1, 0, 0]}), pred=pred, label=label,
                                protected=np.array([1, 1, 0, 0]), bias_params=BIAS, metrics=[accuracy])
    pipeline = ModelPipeline(None, [step])
    baseline_store(pipeline.store, None)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        pipeline.run()
    found = [str(w.message) for w in caught if "share no class" in str(w.message)]
    assert found == ([] if said is None else [
        "CalculateMetricsStep: the predictions share no class with the labels of the dataset, so no prediction equals "
        "its label and the metrics that compare them count every prediction wrong. " + said])


def test_metrics_of_an_unfitted_model_are_refused():
    pipeline = ModelPipeline(Recorder(), [CalculateMetricsStep(x=pd.DataFrame({"p": [1]}), label=[1], protected=[1],
                                                               bias_params=BIAS)])
    baseline_store(pipeline.store, None)
    with pytest.raises(ValueError, match="CalculateMetricsStep: the model gave no predictions, it is not fitted"):
        pipeline.run()
    assert pipeline.store.computed_metrics == {}


def test_pipelines_sharing_a_store_keep_their_results_side_by_side():
    store = baseline_store(Store(), None)
    x = pd.DataFrame({"p": [1, 0]})
    for name, label in (("a", [1, 1]), ("b", [1, 0])):
        step = CalculateMetricsStep(x=x, label=np.array(label), protected=np.array([1, 0]), bias_params=BIAS,
                                    metrics=[accuracy])
        ModelPipeline(Recorder(True), [step], name=name, store=store).run()
    assert store.computed_metrics == {"a": [{"accuracy": 0.5}], "b": [{"accuracy": 1.0}]}


def test_a_failing_metric_leaves_the_store_as_it_was():
    @custom_metric
    def broken(**kwargs):
        raise RuntimeError("broken metric")

    step = CalculateMetricsStep(x=pd.DataFrame({"p": [1]}), label=np.ones(1), protected=np.ones(1),
                                bias_params=BIAS, metrics=[accuracy, broken, true_pos_rate])
    pipeline = ModelPipeline(Recorder(True), [step])
    baseline_store(pipeline.store, None, computed_metrics={"p": "before"})
    with pytest.raises(RuntimeError, match="broken metric"):
        pipeline.run()
    assert pipeline.state is PipelineState.FAILED and pipeline.store.computed_metrics == {"p": "before"}


# ---------------------------------------------------------------------------------------------
# Metrics after a repair
# ---------------------------------------------------------------------------------------------


def echo_dataset(pred, target, protected, name=None):
    x = pd.DataFrame({"p": pred})
    return dataset((x, target, protected), (x, target, protected), name=name)


def repaired_pipeline(datasets, metrics=(true_pos_rate,), model=None, **step_kwargs):
    step = CalculateRepairedMetricsStep(**step_kwargs)
    pipeline = ModelPipeline(model or Recorder(True), [step], metrics=list(metrics), name="d")
    baseline_store(pipeline.store, None, repaired_datasets=datasets)
    return pipeline, step


@pytest.mark.parametrize("store_entries", [{}, {"repaired_datasets": []}])
def test_repaired_metrics_without_a_repaired_dataset_log_and_go_on(caplog, store_entries):
    model = Recorder(True)
    pipeline = ModelPipeline(model, [CalculateRepairedMetricsStep()], metrics=[true_pos_rate])
    pipeline.store.computed_metrics = {}
    for name, value in store_entries.items():
        setattr(pipeline.store, name, value)
    pipeline.run()
    errors = [r for r in caplog.records if r.levelname == "ERROR"]
    assert [r.getMessage() for r in errors] == [" There is no repaired dataset available for CalculateRepairedMetricsStep"]
    assert errors[0].exc_info is not None and pipeline.state is PipelineState.COMPLETE
    assert pipeline.store.computed_metrics == {}


def test_repaired_metrics_use_the_newest_repaired_dataset_afresh_each_run():
    first = echo_dataset([0, 0], [1, 1], [1, 0])
    pipeline, step = repaired_pipeline([first, echo_dataset([1, 0], [1, 1], [1, 0])])
    pipeline.run()
    assert pipeline.store.computed_metrics["d"] == [{"true_pos_rate": 0.5}]
    assert pipeline.store.protected_metrics["d"] == [{"true_pos_rate": ("privileged", 1.0, "unprivileged", 0.0)}]
    assert pipeline.store.diff_metrics["d"] == [] and step.pred is None
    pipeline.store.repaired_datasets.append(echo_dataset([1, 1, 1], [1, 1, 1], [1, 0, 0]))  # a newer repair
    pipeline.run()
    assert pipeline.store.computed_metrics["d"] == [{"true_pos_rate": 1.0}]


@pytest.mark.parametrize("choice, expected", [
    (dict(repaired_dataset_index=0), 0.0),
    (dict(repaired_dataset_index=-2), 0.5),
    (dict(repaired_dataset_id="second"), 0.5),
    (dict(repaired_dataset_id="first", repaired_dataset_index=2), 0.0),  # the id decides
])
def test_repaired_dataset_chosen_by_id_or_position(choice, expected):
    datasets = [echo_dataset(p, [1, 1], [1, 0]) for p in ([0, 0], [1, 0], [1, 1])]
    ids = {"first": datasets[0].id, "second": datasets[1].id}
    if "repaired_dataset_id" in choice:
        choice = dict(choice, repaired_dataset_id=ids[choice["repaired_dataset_id"]])
    pipeline, _ = repaired_pipeline(datasets, **choice)
    pipeline.run()
    assert pipeline.store.computed_metrics["d"] == [{"true_pos_rate": expected}]


@pytest.mark.parametrize("choice, error", [
    (dict(repaired_dataset_index=3), IndexError),
    (dict(repaired_dataset_index="0"), TypeError),
    (dict(repaired_dataset_id="no such id"), ValueError),
])
def test_a_repaired_dataset_choice_that_names_none_fails(choice, error):
    pipeline, _ = repaired_pipeline([echo_dataset([0, 0], [1, 1], [1, 0])], **choice)
    with pytest.raises(error):
        pipeline.run()


@pytest.mark.parametrize("pipeline_metrics, step_metrics, computed", [
    ([true_pos_rate, true_pos_rate], None, ["true_pos_rate", "true_pos_rate"]),
    ([true_pos_rate], [accuracy], ["true_pos_rate", "accuracy"]),
    ([true_pos_rate, accuracy], [accuracy, true_pos_rate], ["true_pos_rate", "accuracy"]),
    ([true_pos_rate], [], ["true_pos_rate"]),
])
def test_repaired_metric_list(pipeline_metrics, step_metrics, computed):
    pipeline, _ = repaired_pipeline([echo_dataset([1, 0], [1, 1], [1, 0])], metrics=pipeline_metrics,
                                    step_metrics=step_metrics)
    pipeline.run()
    assert [next(iter(r)) for r in pipeline.store.computed_metrics["d"]] == computed


def test_repaired_metrics_need_bias_parameters():
    pipeline, step = repaired_pipeline([echo_dataset([1, 0], [1, 1], [1, 0])])
    del pipeline.store.bias_params
    with pytest.raises(AttributeError):
        pipeline.run()
    assert pipeline.store.computed_metrics == {}


# ---------------------------------------------------------------------------------------------
# Segment fitting
# ---------------------------------------------------------------------------------------------


def segment_pipeline(d, masks, model=None, **step_kwargs):
    model = model or Model(LogisticRegression())
    step = FitSegmentStep(model, **step_kwargs)
    pipeline = ModelPipeline(None, [step])
    baseline_store(pipeline.store, d, segment_masks=masks)
    return pipeline, step


@pytest.mark.parametrize("rows", [2, 3, 10, 11, 57])
def test_segment_split_positions_equal_scikit_learn(rows):
    d = random_dataset(n=400, seed=5)
    mask = np.zeros(200, bool)
    mask[np.random.default_rng(rows).choice(200, rows, replace=False)] = True
    pipeline, _ = segment_pipeline(d, {7: mask})
    pipeline.run()
    train, valid, pred = pipeline.store.segment_data[7]
    expected_train, expected_valid = train_test_split(range(rows), test_size=0.3, random_state=4)
    assert (list(train), list(valid)) == (expected_train, expected_valid)
    assert isinstance(train, tuple) and len(pred) == len(valid) == math.ceil(0.3 * rows)


def test_segment_metrics_agree_with_scikit_learn():
    d = random_dataset(n=600, seed=11)
    model = Model(LogisticRegression())
    masks = {"low": (d.features_training["b"] < 2).to_numpy(), "high": (d.features_training["b"] >= 2).to_numpy()}
    pipeline, _ = segment_pipeline(d, masks, model=model, fit_metrics=[accuracy, true_neg_rate])
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # one input form for fitting and predicting: no feature-name warnings
        pipeline.run()
    x, y, s = d.features_training, d.target_training.to_numpy(), d.protected_training.to_numpy()
    assert model.model_fitted is not None  # fitted on the whole training split first
    for label, mask in masks.items():
        rows = np.flatnonzero(mask)
        _, valid = train_test_split(range(len(rows)), test_size=0.3, random_state=4)
        picked = rows[valid]
        pred = model.predict(x.iloc[picked])
        yv, sv = y[picked], s[picked]
        assert list(pipeline.store.segment_data[label][2]) == list(pred)
        tpr = {g: recall_score(yv[sv == g], pred[sv == g], zero_division=np.nan) for g in (0, 1)}
        fit = pipeline.store.segment_fit_metrics[label]
        assert fit["accuracy"][0] == round(accuracy_score(yv, pred), 2)
        assert fit["true_neg_rate"][1][0] == "privileged" and list(fit) == ["accuracy", "true_neg_rate"]
        assert pipeline.store.segment_bias_metrics_segment[label] == pytest.approx(recall_score(yv, pred))
        assert pipeline.store.segment_bias_metrics_protected[label] == pytest.approx(
            ("privileged", tpr[1], "unprivileged", tpr[0]), nan_ok=True)
        assert pipeline.store.segment_bias_metrics[label] == pytest.approx(tpr[1] - tpr[0], nan_ok=True)
    assert list(pipeline.store.segment_bias_metrics) == ["low", "high"]


def test_segments_too_small_to_split_are_listed_as_failed(caplog):
    d = random_dataset(seed=2)
    one, none, four = np.zeros(150, bool), np.zeros(150, bool), np.zeros(150, bool)
    one[3] = True
    four[:4] = True
    pipeline, _ = segment_pipeline(d, {"one": one, "none": none, "four": four})
    pipeline.run()
    assert pipeline.store.failed_fit_segment_labels == ["one", "none"]
    assert list(pipeline.store.segment_data) == ["four"] and messages(caplog, "ERROR") == []


def test_segment_refits_fit_copies_and_leave_the_model_alone():
    d = random_dataset(n=400, seed=9)
    model = Model(LogisticRegression())
    model.fit(d.features_training, d.target_training)
    whole = model.model_fitted
    coefficients = whole.coef_.copy()
    masks = {0: (d.features_training["a"] > 0).to_numpy(), 1: (d.features_training["a"] <= 0).to_numpy()}
    pipeline, _ = segment_pipeline(d, masks, model=model, train_model_segment=True)
    pipeline.run()
    assert model.model_fitted is whole and np.array_equal(whole.coef_, coefficients)
    rows = np.flatnonzero(masks[0])
    train, valid = train_test_split(range(len(rows)), test_size=0.3, random_state=4)
    own = LogisticRegression().fit(d.features_training.iloc[rows[train]], d.target_training.iloc[rows[train]])
    assert list(pipeline.store.segment_data[0][2]) == list(own.predict(d.features_training.iloc[rows[valid]]))


def test_a_segment_whose_refit_fails_is_listed_once_and_not_measured(caplog):
    d = random_dataset(seed=4)
    all_ones = np.zeros(150, bool)
    all_ones[np.flatnonzero(d.target_training.to_numpy() == 1)[:20]] = True  # one class only: the fit fails
    pipeline, _ = segment_pipeline(d, {"one class": all_ones, "all": np.ones(150, bool)}, train_model_segment=True)
    pipeline.run()
    assert pipeline.store.failed_fit_segment_labels == ["one class"]
    assert list(pipeline.store.segment_data) == ["all"] and messages(caplog, "ERROR") == []


def test_a_metric_failing_on_one_segment_keeps_what_was_measured(caplog):
    @custom_metric
    def picky(pred, **kwargs):
        if len(pred) > 10:
            raise ValueError("too many rows")
        return 1.0

    d = random_dataset(seed=6)
    small, large = np.zeros(150, bool), np.zeros(150, bool)
    small[:20] = True
    large[20:120] = True
    pipeline, _ = segment_pipeline(d, {"small": small, "large": large}, fit_metrics=[accuracy, picky])
    pipeline.run()
    assert pipeline.state is PipelineState.COMPLETE
    assert pipeline.store.failed_fit_segment_labels == ["large"]
    assert messages(caplog, "ERROR") == ["Failed to calculate failed_fit_segment_labels"]
    assert caplog.records[-1].exc_info[0] is ValueError
    assert list(pipeline.store.segment_fit_metrics["large"]) == ["accuracy"] and "large" in pipeline.store.segment_data
    assert list(pipeline.store.segment_bias_metrics) == ["small"]


def test_segments_of_a_dataset_without_training_rows_are_validation_rows():
    x, y, s = random_rows(100, seed=8)
    empty = (x.iloc[:0], y[:0], s[:0])
    d = dataset(empty, (x, y, s))
    model = Model(LogisticRegression()).fit(x, pd.Series(y))
    mask = np.zeros(100, bool)
    mask[10:30] = True
    pipeline, _ = segment_pipeline(d, {0: mask}, model=model)
    pipeline.run()
    _, valid = train_test_split(range(20), test_size=0.3, random_state=4)
    assert list(pipeline.store.segment_data[0][2]) == list(model.predict(x.iloc[10 + np.array(valid)]))


def test_no_segments_fits_the_model_and_writes_nothing():
    d = random_dataset(seed=1)
    model = Model(LogisticRegression())
    pipeline, _ = segment_pipeline(d, {})
    pipeline.steps[0].model = model
    pipeline.store.failed_fit_segment_labels = ["earlier"]
    pipeline.run()
    assert model.model_fitted is not None and pipeline.store.failed_fit_segment_labels == ["earlier"]
    for entry in ("segment_data", "segment_fit_metrics", "segment_bias_metrics"):
        assert pipeline.store.get(entry, None) is None


@pytest.mark.parametrize("mask, error", [
    (np.ones(149, bool), IndexError),  # one row short
    (np.ones(150, int), TypeError),  # positions, not a row mask
])
def test_masks_that_do_not_fit_the_rows_fail_the_pipeline(mask, error):
    pipeline, _ = segment_pipeline(random_dataset(), {0: mask})
    with pytest.raises(error):
        pipeline.run()
    assert pipeline.state is PipelineState.FAILED and pipeline.store.get("segment_data", None) is None


def test_segment_rows_keep_their_column_types():
    rng = np.random.default_rng(0)
    n = 60
    x = pd.DataFrame({"n": rng.integers(0, 9, n).astype(np.int16), "f": rng.normal(size=n).astype(np.float32),
                      "c": pd.Categorical(rng.choice(["u", "v"], n)), "t": rng.choice(["x", "y"], n).astype(object),
                      "d": pd.date_range("2020-01-01", periods=n)})
    seen = []

    class Inspect:
        def predict(self, rows):
            seen.append(rows)
            return np.ones(len(rows), dtype=int)

    d = dataset((x, rng.integers(0, 2, n), rng.integers(0, 2, n)), (x, rng.integers(0, 2, n), rng.integers(0, 2, n)))
    mask = np.zeros(n, bool)
    mask[::3] = True
    pipeline, _ = segment_pipeline(d, {0: mask}, model=Model(model_fitted=Inspect()))
    pipeline.run()
    rows = np.flatnonzero(mask)
    _, valid = train_test_split(range(len(rows)), test_size=0.3, random_state=4)
    expected = x.iloc[rows[valid]].reset_index(drop=True)
    pd.testing.assert_frame_equal(seen[0], expected)


# ---------------------------------------------------------------------------------------------
# Biased-segment ranking
# ---------------------------------------------------------------------------------------------


@pytest.mark.parametrize("cutoff, differences, flagged", [
    (0.4, {"a": 5, "b": 3, "c": 2, "d": -1, "e": 4}, ["a", "e"]),
    (0.4, {"a": 5, "b": 3}, []),
    (1, {"a": 0.0, "b": -2.0}, []),
    (0.5, {"a": float("nan"), "b": 1.0, "c": float("nan"), "d": 2.0}, ["d"]),
    (0.5, {"a": 1.0, "b": 1.0, "c": 0.5, "d": 0.1}, ["a", "b"]),
    (0.25, {"a": 1.0, "b": 1.0, "c": 0.5, "d": 0.1}, ["a"]),
    (3, {"a": 1.0, "b": -1.0, "c": 0.5}, ["a", "c"]),
])
def test_rank_biased_segments(cutoff, differences, flagged):
    pipeline = ModelPipeline(steps=[RankBiasedSegmentsStep(cutoff)])
    pipeline.store.segment_bias_metrics = differences
    pipeline.run()
    assert pipeline.store.biased_segment_labels == flagged
    assert pipeline.store.thresholds == [("RankBiasedSegmentsStep", "cutoff", cutoff)]


def test_ranking_rows_accumulate_and_a_missing_entry_is_logged(caplog):
    parent = Store()
    parent.thresholds = [("ProfilerStep", "index_threshold", 20)]
    step = RankBiasedSegmentsStep(0.25)
    pipeline = ModelPipeline(steps=[step, step], store=Store(parent))
    pipeline.store.biased_segment_labels = ["earlier"]
    pipeline.run()
    assert parent.thresholds == [("ProfilerStep", "index_threshold", 20)] + [("RankBiasedSegmentsStep", "cutoff", 0.25)] * 2
    assert messages(caplog, "ERROR") == ["There is no segment_bias_metrics in pipeline.store during the execution "
                                         "of the RankBiasedSegmentsStep"] * 2
    assert pipeline.store.biased_segment_labels == ["earlier"] and pipeline.state is PipelineState.COMPLETE


# ---------------------------------------------------------------------------------------------
# Repaired-model fitting
# ---------------------------------------------------------------------------------------------


NO_REPAIRED_ENTRY = ("No repaired datasets are available in the" + " " * 16 +
                     "pipeline store for the FitRepairedModelStep")


@pytest.mark.parametrize("entries, logged", [
    ({}, NO_REPAIRED_ENTRY),
    ({"repaired_datasets": []}, "There were no repaired datasets available"),
])
def test_fit_repaired_model_without_repaired_datasets(caplog, entries, logged):
    model = Recorder(fitted=True)
    pipeline = ModelPipeline(model, [FitRepairedModelStep(refit=False)])
    for name, value in entries.items():
        setattr(pipeline.store, name, value)
    pipeline.run()
    assert messages(caplog, "ERROR") == [logged] and model.fits == [] and pipeline.model is model


@pytest.mark.parametrize("fitted, refit, logged", [
    (False, False, ["Fitting model"]),
    (True, True, ["Refitting model"]),
    (True, False, []),
])
def test_fit_repaired_model_fits_a_copy_on_the_newest_repaired_dataset(caplog_info, fitted, refit, logged):
    datasets = [random_dataset(seed=k, shift=k) for k in range(3)]
    baseline = Model(LogisticRegression())
    if fitted:
        baseline.fit(datasets[0].features_training, datasets[0].target_training)
    baseline_fit = baseline.model_fitted
    parent = baseline_store(Store(), datasets[0], repaired_datasets=datasets)
    pipeline = ModelPipeline(baseline, [FitRepairedModelStep(refit=refit)], store=Store(parent))
    pipeline.run()
    assert [m for m in messages(caplog_info) if "model" in m] == logged
    assert baseline.model_fitted is baseline_fit  # the baseline's wrapper keeps its fit
    if logged:
        repaired = pipeline.get_model()
        assert repaired is not baseline and type(repaired) is Model
        expected = LogisticRegression().fit(datasets[2].features_training, datasets[2].target_training)
        assert np.allclose(repaired.model_fitted.coef_, expected.coef_)
    else:
        assert pipeline.get_model() is baseline


# ---------------------------------------------------------------------------------------------
# Prediction changes
# ---------------------------------------------------------------------------------------------


def change_pipelines(initial, final, baseline_model=None, final_model=None, metrics=None):
    base = ModelPipeline(baseline_model or Recorder(True), name="base")
    base.store.dataset = echo_dataset(initial, [1] * len(initial), [1] * len(initial))
    step = CalculatePipelineChangeStatsStep(base, metrics)
    run = ModelPipeline(final_model or Recorder(True), [step], name="debias")
    baseline_store(run.store, None, repaired_datasets=[echo_dataset(final, [1] * len(final), [1] * len(final))])
    return base, run


def test_prediction_changes(caplog_info):
    _, run = change_pipelines([1, 1, 0, 0, 1, 1], [0, 0, 1, 0, 0, 2])
    run.run()
    expected = {"pos_outcome_changed": 3, "neg_outcome_changed": 1, "all_outcome_changed": 4,
                "count_all_pos_changed": -3, "count_all_neg_changed": 2}
    assert run.store.compared_pred_metrics == expected
    assert f"Compare pipeline predictions: {expected}" in messages(caplog_info)


def test_every_comparison_metric_is_logged_the_last_one_kept(caplog_info):
    def count(predi, predf, positive_outcome_label, negative_outcome_label):
        return len(predf)

    _, run = change_pipelines([1, 0], [0, 0], metrics=[predictions_changed, count])
    run.run()
    assert run.store.compared_pred_metrics == 2
    assert [m for m in messages(caplog_info) if m.startswith("Compare")][-1] == "Compare pipeline predictions: 2"


def test_prediction_changes_compare_the_baseline_model_with_a_repaired_copy(caplog_info):
    shared = Model(LogisticRegression())  # one wrapper, as a debias pipeline shares its baseline's
    base = ModelPipeline(shared, name="base")
    base.store.dataset = random_dataset(seed=1)
    repaired = random_dataset(seed=2, shift=1.5)
    run = ModelPipeline(shared, [CalculatePipelineChangeStatsStep(base)], name="debias")
    baseline_store(run.store, None, repaired_datasets=[repaired])
    run.run()
    assert "Fitting model on the repaired dataset" in messages(caplog_info)
    assert "Fitting model on the baseline pipeline dataset" in messages(caplog_info)
    assert run.model is not shared and base.model is shared
    on_base = LogisticRegression().fit(base.store.dataset.features_training, base.store.dataset.target_training)
    on_repair = LogisticRegression().fit(repaired.features_training, repaired.target_training)
    assert np.allclose(shared.model_fitted.coef_, on_base.coef_)
    assert run.store.compared_pred_metrics == predictions_changed(
        on_base.predict(base.store.dataset.features_validation), on_repair.predict(repaired.features_validation), 1, 0)


@pytest.mark.parametrize("change, logged", [
    (lambda base, run: setattr(run.steps[0], "baseline_pipeline", None),
     "There is no dataset available for the baseline pipeline"),
    (lambda base, run: setattr(base, "model", None), "There is no model available for the baseline pipeline"),
    (lambda base, run: setattr(run, "model", None), "The pipeline does not have an available model"),
    (lambda base, run: run.store.repaired_datasets.clear(),
     "There are no repaired datasets to compare to the initial dataset"),
])
def test_prediction_changes_without_what_they_compare(caplog, change, logged):
    base, run = change_pipelines([1, 0], [0, 0])
    change(base, run)
    run.run()
    assert messages(caplog, "ERROR") == [logged] and run.state is PipelineState.COMPLETE
    assert run.store.get("compared_pred_metrics", None) is None


def test_predictions_of_different_lengths_cannot_be_compared():
    _, run = change_pipelines([1, 0, 1], [0, 0])
    with pytest.raises(IndexError, match="^The length of the array with model predictions for the baseline"):
        run.run()
    with pytest.raises(AttributeError):  # no repaired datasets at all is no guarded case
        del run.store.repaired_datasets
        run.run()


# ---------------------------------------------------------------------------------------------
# KPIs
# ---------------------------------------------------------------------------------------------


def kpi_dataset(groups, privileged=1):
    x, y, s = kpi_rows(groups)
    return dataset((x, y, s), (x, y, s))


# (predicted negative among 4 actual positives) per group, and one actual negative per group.
def group(missed, positives=4):
    return ([0] * missed + [1] * (positives - missed) + [0], [1] * positives + [0])


@pytest.mark.parametrize("priv, unpriv, expected", [
    (group(1), group(2), dict(percentage_fn_privileged=25.0, percentage_fn_unprivileged=50.0,
                              diff_priv_unpriv_due_mislabel=25.0, nr_customers_mislabeled_due_bias=0.5,
                              additional_good_customers_potential_gain=12.5)),
    (group(2), group(1), dict(percentage_fn_privileged=50.0, percentage_fn_unprivileged=25.0,
                              diff_priv_unpriv_due_mislabel=0, nr_customers_mislabeled_due_bias=0,
                              additional_good_customers_potential_gain=0)),
    (group(1), group(0), dict(percentage_fn_privileged=25.0, percentage_fn_unprivileged=0.0,
                              diff_priv_unpriv_due_mislabel=0, nr_customers_mislabeled_due_bias=-0.0,
                              additional_good_customers_potential_gain=-0.0)),
    (group(1), group(0, positives=0), dict(percentage_fn_privileged=25.0, percentage_fn_unprivileged=math.nan,
                                           diff_priv_unpriv_due_mislabel=math.nan,
                                           nr_customers_mislabeled_due_bias=math.nan,
                                           additional_good_customers_potential_gain=math.nan)),
])
def test_baseline_kpis(priv, unpriv, expected):
    d = kpi_dataset({1: priv, 0: unpriv})
    pipeline = ModelPipeline(Recorder(True), [DataPipelineKPIsStep()])
    baseline_store(pipeline.store, d, tags=["data pipeline", "data pipeline"], kpis={"kept": 1})
    pipeline.run()
    kpis = pipeline.store.kpis
    assert list(kpis) == ["kept", "nr_pipelines_run", "types_pipeline_run", *expected,
                          "decrease_in_diff_priv_unpriv_due_mislabel", "decrease_in_nr_customers_mislabeled_due_bias",
                          "percentage_capture_additional_good_customers"]
    assert kpis["nr_pipelines_run"] == 1 and kpis["types_pipeline_run"] == ["data pipeline"]
    for key, value in expected.items():
        assert kpis[key] == pytest.approx(value, nan_ok=True) and type(kpis[key]) is type(value), key
    assert [kpis[k] for k in list(kpis)[-3:]] == [0, 0, 0]
    before = dict(kpis)
    pipeline.run()
    assert list(pipeline.store.kpis) == list(before) and kpis["nr_pipelines_run"] == 1


@pytest.mark.parametrize("labels", [
    dict(pos=1, neg=0, priv=[1, 2], unpriv=0, values=lambda v: v),  # a group of several values
    dict(pos=1, neg=0, priv=(1, 2), unpriv=[0, 7], values=lambda v: v),
    dict(pos="yes", neg="no", priv="m", unpriv="f", values=lambda v: {0: "no", 1: "yes", 2: "m", 1.5: "m"}[v]),
    dict(pos=1.0, neg=0.0, priv=1, unpriv=0, values=lambda v: float(v)),
])
def test_baseline_kpis_with_other_labels_and_groups(labels):
    convert = labels["values"]
    pred = [0, 1, 1, 1, 0, 0, 0, 1, 1, 1, 0]
    target = [1, 1, 1, 1, 0, 1, 1, 1, 1, 0, 0]
    protected = [1, 1, 2, 2, 1, 0, 0, 0, 0, 0, 1]
    if labels["pos"] == "yes":
        pred, target = [convert(v) for v in pred], [convert(v) for v in target]
        protected = ["m" if v else "f" for v in protected]
    elif isinstance(labels["pos"], float):
        pred, target = [float(v) for v in pred], [float(v) for v in target]
        protected = [float(min(v, 1)) for v in protected]
    d = dataset((pd.DataFrame({"p": pred}), target, protected), (pd.DataFrame({"p": pred}), target, protected))
    pipeline = ModelPipeline(Recorder(True), [DataPipelineKPIsStep()])
    baseline_store(pipeline.store, d, bias_params=BiasParams("s", labels["priv"], labels["unpriv"], labels["pos"],
                                                             labels["neg"]))
    pipeline.run()
    assert pipeline.store.kpis["percentage_fn_privileged"] == 25.0
    assert pipeline.store.kpis["percentage_fn_unprivileged"] == 50.0


def test_baseline_kpis_predictions_must_line_up_with_the_rows():
    class Short:
        def predict(self, x):
            return np.zeros((len(x), 1), dtype=int)  # one column per row is not one value per row

    d = kpi_dataset({1: group(1), 0: group(2)})
    pipeline = ModelPipeline(Model(model_fitted=Short()), [DataPipelineKPIsStep()])
    baseline_store(pipeline.store, d)
    with pytest.raises(ValueError, match=re.escape("DataPipelineKPIsStep: the model's predict(x) returned predictions "
                                                  "of shape (10, 1), not one prediction per row of x")):
        pipeline.run()


def test_baseline_kpis_fit_an_unfitted_model_and_guard_dataset_and_model(caplog_info):
    d = kpi_dataset({1: group(1), 0: group(2)})
    model = Recorder()
    pipeline = ModelPipeline(model, [DataPipelineKPIsStep()])
    baseline_store(pipeline.store, d)
    pipeline.run()
    assert "Fitting model on the baseline pipeline dataset" in messages(caplog_info)
    assert len(model.fits) == 1 and pipeline.store.kpis["percentage_fn_unprivileged"] == 50.0
    for change, logged in ((lambda p: delattr(p.store, "dataset"), "There is no dataset available for the baseline pipeline"),
                           (lambda p: setattr(p, "model", None), "There is no model available for the baseline pipeline")):
        caplog_info.clear()
        pipeline = ModelPipeline(Recorder(True), [DataPipelineKPIsStep()])
        baseline_store(pipeline.store, d)
        change(pipeline)
        pipeline.run()
        assert messages(caplog_info, "ERROR") == [logged]
        assert list(pipeline.store.kpis) == ["nr_pipelines_run", "types_pipeline_run"]


def debias_setup(baseline_groups, debiased_groups, repaired=True, summary=None):
    base = ModelPipeline(Recorder(True), [DataPipelineKPIsStep()], name="base")
    baseline_store(base.store, kpi_dataset(baseline_groups))
    base.run()
    debiased = kpi_dataset(debiased_groups)
    run = ModelPipeline(base.model, [DebiasPipelineKPIsStep()], data_pipeline=base, labels=[0, 1, 2, 3],
                        store=Store(base.store), name="debias")
    run.add_tag("debias pipeline")
    run.store.repaired_datasets = [debiased] if repaired else []
    if not repaired:
        base.store.dataset = debiased
    run.store.issues_summary = summary if summary is not None else pd.DataFrame({"segments": [[1, 2], [3], []]})
    run.store.nr_issues_tested = 6
    return base, run


@pytest.mark.parametrize("debiased, expected", [
    # baseline: gap 25.0, customers 0.5, gain 12.5
    ({1: group(2, 8), 0: group(3, 8)}, dict(percentage_fn_privileged=25.0, percentage_fn_unprivileged=37.5,
                                            diff_priv_unpriv_due_mislabel=12.5, nr_customers_mislabeled_due_bias=0.375,
                                            additional_good_customers_potential_gain=4.6875,
                                            decrease_in_diff_priv_unpriv_due_mislabel=50.0,
                                            decrease_in_nr_customers_mislabeled_due_bias=25.0,
                                            percentage_capture_additional_good_customers=62.5)),
    ({1: group(1), 0: group(1)}, dict(diff_priv_unpriv_due_mislabel=0.0, nr_customers_mislabeled_due_bias=0.0,
                                      additional_good_customers_potential_gain=0.0,
                                      decrease_in_diff_priv_unpriv_due_mislabel=100.0,
                                      decrease_in_nr_customers_mislabeled_due_bias=100.0,
                                      percentage_capture_additional_good_customers=100.0)),
    ({1: group(1), 0: group(3)}, dict(diff_priv_unpriv_due_mislabel=50.0, nr_customers_mislabeled_due_bias=1.5,
                                      additional_good_customers_potential_gain=37.5,
                                      decrease_in_diff_priv_unpriv_due_mislabel=-100.0,
                                      decrease_in_nr_customers_mislabeled_due_bias=-200.0,
                                      percentage_capture_additional_good_customers=-200.0)),
])
def test_debias_kpis_against_the_baseline(debiased, expected):
    base, run = debias_setup({1: group(1), 0: group(2)}, debiased)
    baseline_before = dict(base.store.kpis)
    run.run()
    kpis = run.get_model() and run.store.kpis
    assert kpis is not base.store.kpis and base.store.kpis == baseline_before  # the baseline keeps its figures
    assert kpis["nr_issues_found"] == 3 and kpis["nr_issues_tested"] == 24 and kpis["nr_pipelines_run"] == 0
    assert kpis["types_pipeline_run"] == ["data pipeline", "debias pipeline"]
    for key, value in expected.items():
        assert kpis[key] == pytest.approx(value), key
    first = dict(kpis)
    run.run()  # a second run compares with the same baseline
    assert run.store.kpis == first


@pytest.mark.parametrize("debiased, decrease", [
    ({1: group(1), 0: group(3)}, -math.inf),  # the gap grew from nothing: a worsening
    ({1: group(1), 0: group(1)}, 0),
])
def test_debias_kpis_from_a_baseline_without_a_gap(debiased, decrease):
    base, run = debias_setup({1: group(2), 0: group(1)}, debiased)
    assert base.store.kpis["diff_priv_unpriv_due_mislabel"] == 0
    run.run()
    assert run.store.kpis["decrease_in_diff_priv_unpriv_due_mislabel"] == decrease


def test_debias_kpis_an_unchanged_gap_is_no_decrease():
    # A gap of 33.3 before and after, counted from other rows (1 of 3 against 0 of 3 missed, then 3 of 3
    # against 2 of 3), whose rounding differs in the last bits.
    base, run = debias_setup({1: group(0, 3), 0: group(1, 3)}, {1: group(2, 3), 0: group(3, 3)})
    run.run()
    kpis = run.store.kpis
    assert kpis["diff_priv_unpriv_due_mislabel"] == pytest.approx(base.store.kpis["diff_priv_unpriv_due_mislabel"])
    assert kpis["decrease_in_diff_priv_unpriv_due_mislabel"] == 0
    assert kpis["decrease_in_nr_customers_mislabeled_due_bias"] == pytest.approx(-200.0)  # 1/3 customer, then 1


@pytest.mark.parametrize("debiased, warned", [
    ({1: group(2), 0: group(2)}, True),  # the privileged rate rose to the unprivileged one's: the gap closed
    ({1: group(1), 0: group(1)}, False),  # the unprivileged rate fell
])
def test_debias_kpis_say_when_the_gap_moved_through_the_privileged_group_alone(caplog, debiased, warned):
    base, run = debias_setup({1: group(1), 0: group(2)}, debiased)
    run.run()
    assert run.store.kpis["decrease_in_diff_priv_unpriv_due_mislabel"] == 100.0
    said = [m for m in messages(caplog, "WARNING") if m.startswith("DebiasPipelineKPIsStep")]
    assert said == ([
        "DebiasPipelineKPIsStep: the unprivileged group's false-negative rate is unchanged (50.00 %); the gap "
        "between the groups went from 25.00 to 0.00 through the privileged group's rate alone (25.00 % to 50.00 %), "
        "so the reported decrease of the gap (100.00 %) is no change for the unprivileged group"] if warned else [])


def test_debias_kpis_without_an_identify_stage_leave_everything_alone(caplog):
    base, run = debias_setup({1: group(1), 0: group(2)}, {1: group(1), 0: group(1)})
    del run.store.issues_summary
    before = dict(base.store.kpis)
    run.run()
    assert base.store.kpis == before and run.store.get("kpis", None) is base.store.kpis and caplog.records == []


def test_debias_kpis_without_a_repair_measure_the_dataset_itself():
    base, run = debias_setup({1: group(1), 0: group(2)}, {1: group(2, 8), 0: group(3, 8)}, repaired=False)
    run.run()
    assert run.store.kpis["percentage_fn_unprivileged"] == 37.5


def test_debias_kpis_without_a_model(caplog):
    base, run = debias_setup({1: group(1), 0: group(2)}, {1: group(1), 0: group(1)})
    run.model = None
    run.run()
    assert messages(caplog, "ERROR") == ["The pipeline does not have an available model"]
    assert list(run.store.kpis) == ["nr_issues_found", "nr_issues_tested", "nr_pipelines_run", "types_pipeline_run"]


def test_debias_kpis_refuse_extra_keywords_and_need_the_summary_column():
    base, run = debias_setup({1: group(1), 0: group(2)}, {1: group(1), 0: group(1)},
                             summary=pd.DataFrame({"other": [1]}))
    with pytest.raises(KeyError):
        run.run()
    assert "nr_issues_found" not in base.store.kpis


# ---------------------------------------------------------------------------------------------
# A baseline and a debias run end to end
# ---------------------------------------------------------------------------------------------


def test_baseline_then_debias_keep_the_baseline_model_and_figures():
    d = random_dataset(n=400, seed=21)
    repaired = random_dataset(n=400, seed=22, shift=0.8, name="repaired")
    model = Model(LogisticRegression())
    base = ModelPipeline(model, [
        FitModelStep(d.features_training, d.target_training),
        CalculateMetricsStep(x=d.features_validation, label=d.target_validation, protected=d.protected_validation,
                             bias_params=BIAS, metrics=[true_pos_rate, demographic_parity]),
        DataPipelineKPIsStep()], metrics=[true_pos_rate, demographic_parity], name="base")
    baseline_store(base.store, d)
    debias = ModelPipeline(model, [FitRepairedModelStep(), CalculateRepairedMetricsStep(),
                                   CalculatePipelineChangeStatsStep(base), DebiasPipelineKPIsStep()],
                           metrics=base.metrics, data_pipeline=base, labels=[0, 1], store=Store(base.store),
                           name="debias")
    debias.store.issues_summary = pd.DataFrame({"segments": [[0]]})
    debias.store.nr_issues_tested = 6
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        base.run()
        baseline_fit, baseline_kpis = model.model_fitted, dict(base.store.kpis)
        base.store.repaired_datasets.append(repaired)
        debias.run()
    assert debias.state is PipelineState.COMPLETE and model.model_fitted is baseline_fit
    assert base.store.kpis == baseline_kpis and debias.model is not model
    on_repair = LogisticRegression().fit(repaired.features_training, repaired.target_training)
    pred = on_repair.predict(repaired.features_validation)
    assert debias.store.computed_metrics["debias"][0]["true_pos_rate"] == pytest.approx(
        recall_score(repaired.target_validation, pred))
    assert list(debias.store.computed_metrics) == ["base", "debias"]
    assert debias.store.compared_pred_metrics == predictions_changed(
        baseline_fit.predict(d.features_validation), pred, 1, 0)
