"""The accuracy and bias metric scans: constructors, the steps they build, the metric values
(checked against scikit-learn) and what a default scan reports."""
import logging
import math

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LogisticRegression
from sklearn.metrics import accuracy_score, recall_score

import kirv.calculation_handlers as ch
import kirv.metrics as metrics
import kirv.pipelines.identify_metric_issues_pipeline as mod
from kirv.biasparams import BiasParams
from kirv.datasets.pandas import BiasPandasDataset
from kirv.model import Model
from kirv.pipeline import PipelineState
from kirv.pipelines import AccuracyMetricsScanPipeline, BiasMetricsScanPipeline
from kirv.pipelines.steps import FitModelStep
from kirv.store import Store

BIAS = BiasParams("s", [1], [0], 1, 0)
CLASSES = [AccuracyMetricsScanPipeline, BiasMetricsScanPipeline]


def frames(n, seed):
    rng = np.random.default_rng(seed)
    x = pd.DataFrame({"a": rng.normal(size=n), "b": rng.normal(size=n)})
    s = pd.Series(rng.integers(0, 2, n), name="s")
    y = pd.Series((x["a"] + 0.5 * s + rng.normal(0, 0.7, n) > 0).astype(int), name="y")
    return x, y, s


def dataset(predictions=None, valid=None, n=300, keep_protected=False):
    x, y, s = frames(n, 1)
    xv, yv, sv = valid or frames(n // 2, 2)
    if keep_protected:
        x, xv = x.assign(s=s), xv.assign(s=sv)
    extra = {} if predictions is None else {"prediction_valid": pd.Series(predictions, name="p")}
    return BiasPandasDataset(x_train=x, y_train=y, protected_train=s, x_valid=xv, y_valid=yv, protected_valid=sv,
                             col={"features_col": list(x.columns), "cat_col": [], "cont_col": list(x.columns)},
                             target_name="y", protected_name="s", prediction_name="p" if extra else None, **extra)


@pytest.mark.parametrize("cls, message", [
    (AccuracyMetricsScanPipeline, "Both the upper and lower threshold cannot be ignored."),
    (BiasMetricsScanPipeline, "A BiasMetricsScanPipeline object needs a Dataset object to read data from."),
])
def test_constructor_checks_in_order(cls, message):
    with pytest.raises(ValueError) as e:
        cls(ignore_lower_threshold=True, ignore_upper_threshold=True)
    assert str(e.value) == message

    class Mine(cls):
        pass

    with pytest.raises(ValueError, match="^A Mine object needs a Dataset object to read data from.$"):
        Mine(bias_params=BIAS)
    with pytest.raises(TypeError):
        cls(dataset=dataset(), bias_params=BIAS, store=Store())
    with pytest.raises(AttributeError):
        cls(dataset=dataset())


@pytest.mark.parametrize("cls, tag, type_, interval, sides", [
    # Accuracy metrics are issues below 0.5; bias differences above 0.1 (parity, 0.0, never is).
    (AccuracyMetricsScanPipeline, "scan accuracy metrics pipeline", "accuracy-metrics-issue", (0.5, 1.0), (False, True)),
    (BiasMetricsScanPipeline, "scan bias metrics pipeline", "bias-metrics-issue", (0.0, 0.1), (True, False)),
])
def test_defaults_and_store(cls, tag, type_, interval, sides):
    d = dataset()
    default = cls(dataset=d, bias_params=BIAS)
    assert (default.threshold_interval, default.ignore_lower_threshold, default.ignore_upper_threshold) == (
        interval, *sides)
    p = cls(dataset=d, bias_params=BIAS, threshold_lower=0.2, threshold_upper=0.8, name="mine")
    assert (p.TYPE, p.name, p.threshold_interval, p.ignore_lower_threshold, p.ignore_upper_threshold) == (
        type_, "mine", (0.2, 0.8), *sides)
    assert (p.refit, p.metric_filter, p.threshold_lookup, p.model, p.steps) == (False, None, None, None, None)
    assert p.store.dataset is d and p.store.bias_params is BIAS and p.store.model is None and p.store.tags == [tag]


@pytest.mark.parametrize("cls", CLASSES)
def test_construction_warnings(cls, caplog):
    model = Model(LogisticRegression())
    model.model_fitted = object()
    with caplog.at_level(logging.WARNING):
        cls(dataset=dataset(), bias_params=BIAS, model=model)
    texts = [r.getMessage() for r in caplog.records]
    assert texts[0].startswith("Warning: potential data leak. You are evaluating a fitted model.")
    assert texts[1].startswith("Kirv removed the column encoding the protected attribute values") and len(texts) == 2
    caplog.clear()
    with caplog.at_level(logging.WARNING):
        cls(dataset=dataset(keep_protected=True), bias_params=BIAS)
    assert caplog.records == []


@pytest.mark.parametrize("cls", CLASSES)
@pytest.mark.parametrize("with_model, with_predictions, fits", [(False, False, False), (True, True, False),
                                                                (True, False, True)])
def test_steps(cls, with_model, with_predictions, fits):
    d = dataset(predictions=[1, 0] * 75 if with_predictions else None)
    p = cls(dataset=d, bias_params=BIAS, model=Model(LogisticRegression()) if with_model else None, refit=True)
    p.init_steps()
    names = [type(s).__name__ for s in p.steps]
    calc = "CalculateAccuracyMetrics" if cls is AccuracyMetricsScanPipeline else "CalculateBiasMetrics"
    assert names == (["FitModelStep"] if fits else []) + [calc, "TestMetricIssue"]
    if fits:
        assert p.steps[0].x.equals(d.features_training) and p.steps[0].refit is True
    test = p.steps[-1]
    registry = metrics.ACCURACY_METRICS if cls is AccuracyMetricsScanPipeline else metrics.BIAS_METRICS
    assert test.metrics_list is registry and test.threshold_lookup == {}
    steps = p.steps
    p.init_steps()
    assert p.steps is steps


def test_accuracy_values_agree_with_scikit_learn():
    d = dataset()
    p = AccuracyMetricsScanPipeline(dataset=d, bias_params=BIAS, model=Model(LogisticRegression()))
    p.run()
    pred = p.model.predict(d.features_validation)
    y = d.target_validation
    assert p.store.metrics == pytest.approx({"accuracy": round(accuracy_score(y, pred), 2),  # kept to 2 places
                                             "true_pos_rate": recall_score(y, pred),
                                             "true_neg_rate": recall_score(y, pred, pos_label=0)}, rel=1e-12)
    assert list(p.store.metrics) == ["accuracy", "true_pos_rate", "true_neg_rate"]
    (whole,) = p.get_segments()
    assert whole.is_global and whole.number_of_samples == len(y)  # the rows the metrics describe
    assert list(p.get_issues_summary().columns) == ["issue", "feature", "metric", "segment"]
    assert p.get_model() is p.model and p.get_model_fit() is p.model.model_fitted


def test_bias_values_are_absolute_group_differences():
    d = dataset()
    p = BiasMetricsScanPipeline(dataset=d, bias_params=BIAS, model=Model(LogisticRegression()),
                                metric_filter=["equal_opportunity", "demographic_parity", "unknown"])
    p.run()
    pred = pd.Series(p.model.predict(d.features_validation))
    y, s = d.target_validation, d.protected_validation
    tpr = [recall_score(y[s == g], pred[s == g]) for g in (1, 0)]
    rate = [pred[s == g].mean() for g in (1, 0)]
    assert list(p.store.metrics) == ["demographic_parity", "equal_opportunity"]  # registry order
    assert p.store.metrics["equal_opportunity"] == pytest.approx(abs(tpr[0] - tpr[1]), rel=1e-12)
    assert p.store.metrics["demographic_parity"] == pytest.approx(abs(rate[0] - rate[1]), rel=1e-12)
    assert len(p.get_aggregate_issues()) == 2  # only the metrics with a value are tested


def test_rate_over_an_absent_class_is_reported_as_untestable():
    x, y, s = frames(150, 2)
    y[:] = 1  # no negatives among the validation rows: the true negative rate is NaN
    p = AccuracyMetricsScanPipeline(dataset=dataset(predictions=[1] * 150, valid=(x, y, s)), bias_params=BIAS)
    p.run()
    assert p.state == PipelineState.COMPLETE and math.isnan(p.store.metrics["true_neg_rate"])
    tnr = next(a for a in p.get_aggregate_issues() if a.name == "true_neg_rate_below_threshold")
    assert (tnr.total_issues_tested, tnr.issues_found) == (1, 1)
    (issue,) = p.get_issues_output()
    assert issue.name == "true_neg_rate_below_threshold" and math.isnan(issue.metric_value)


def test_given_predictions_and_a_predictions_handler():
    d = dataset(predictions=[0] * 150)
    p = AccuracyMetricsScanPipeline(dataset=d, bias_params=BIAS, ignore_lower_threshold=False,
                                    metric_filter=["true_pos_rate"])
    p.run()
    assert p.store.metrics["true_pos_rate"] == 0.0
    assert [i.name for i in p.get_issues_output()] == ["true_pos_rate_below_threshold"]
    assert p.get_issues_summary().to_dict("records")[0]["metric"] == "true_pos_rate"

    class Table(pd.DataFrame):
        pass

    seen = {}

    def handler(model, x, prediction_label, target_label, exclude_labels):
        seen.update(model=model, label=prediction_label, excluded=exclude_labels)
        return x.iloc[:4], pd.Series([1, 1, 0, 0])

    ch.proxy_calculation_for_type("predictions", Table)(handler)
    try:
        step = mod.CalculateAccuracyMetrics(x=Table(d.features_validation), label=d.target_validation[:4],
                                            bias_params=BIAS)
        pipeline = mod.AccuracyMetricsScanPipeline(dataset=d, bias_params=BIAS, steps=[step])
        pipeline.run()
    finally:
        ch.GENERIC_CALCULATION_HANDLERS["predictions"].pop(Table)
    assert seen["label"].startswith("predictions_") and len(seen["label"]) == 48 and seen["excluded"] == []
    assert step.pred.tolist() == [1, 1, 0, 0] and len(step.x) == 4


@pytest.mark.parametrize("step, features, labels", [
    (mod.CalculateAccuracyMetrics, "Input feature(s) need to be specified in order to calculate accuracy metrics.",
     "Output labels/values need to be specified in order to  calculate accuracy metrics."),
    (mod.CalculateBiasMetrics, "Input feature(s) need to be specified in order to calculate bias metrics.",
     "Output labels/values need to be specified in order to calculate bias metrics."),
])
def test_calculation_step_checks(step, features, labels):
    with pytest.raises(ValueError) as e:
        step()
    assert str(e.value) == features
    with pytest.raises(ValueError) as e:
        step(x=pd.DataFrame())
    assert str(e.value) == labels
    a, b = step(x=1, label=2), step(x=1, label=2)
    assert a.exclude_features == [] and a.exclude_features is not b.exclude_features
    with pytest.raises(ValueError, match="no model"):
        mod.AccuracyMetricsScanPipeline(dataset=dataset(), bias_params=BIAS, steps=[step(x=1, label=2)]).run()


@pytest.mark.parametrize("decisions, parity_metrics", [
    ("s", []),                               # every privileged row approved, no unprivileged one
    (1, ["demographic_parity", "equal_odds_tpr", "equal_odds_tnr", "equal_opportunity"]),  # everyone approved
])
def test_default_bias_interval_flags_a_gap_and_never_parity(decisions, parity_metrics):
    d = dataset()
    predictions = d.protected_validation.to_numpy() if decisions == "s" else np.ones(len(d.target_validation), int)
    p = BiasMetricsScanPipeline(dataset=dataset(predictions=predictions), bias_params=BIAS,
                                metric_filter=["demographic_parity", "equal_odds_tpr", "equal_odds_tnr",
                                               "equal_opportunity"])
    p.run()
    found = {i.metric.__name__ for i in p.get_issues_output()}
    if parity_metrics:
        assert all(p.store.metrics[m] == 0.0 for m in parity_metrics) and found == set()
        # Testing the lower side too never makes parity an issue.
        both = BiasMetricsScanPipeline(dataset=dataset(predictions=predictions), bias_params=BIAS,
                                       ignore_lower_threshold=False, metric_filter=parity_metrics)
        both.run()
        assert both.get_issues_output() == []
        assert all(a.total_issues_tested == 1 for a in both.get_aggregate_issues())
    else:
        assert p.store.metrics["demographic_parity"] == 1.0 and "demographic_parity" in found
        agg = next(a for a in p.get_aggregate_issues() if a.name == "demographic_parity_above_threshold")
        assert (agg.total_issues_tested, agg.issues_found, agg.threshold) == (1, 1, (0.0, 0.1))


def test_default_accuracy_interval_flags_a_poor_model():
    d = dataset()
    wrong = 1 - d.target_validation.to_numpy()
    p = AccuracyMetricsScanPipeline(dataset=dataset(predictions=wrong), bias_params=BIAS, metric_filter=["accuracy"])
    p.run()
    assert [i.name for i in p.get_issues_output()] == ["accuracy_below_threshold"]


@pytest.mark.parametrize("cls", CLASSES)
def test_a_rerun_measures_the_model_as_it_is_now(cls):
    d = dataset()
    model = Model(LogisticRegression())
    p = cls(dataset=d, bias_params=BIAS, model=model, metric_filter=["accuracy", "demographic_parity"])
    p.run()
    first = dict(p.store.metrics)
    # The model refitted on other labels predicts otherwise: a re-run must see it.
    model.fit(d.features_training, (d.features_training["b"] > 0.8).astype(int))
    p.run()
    pred = model.predict(d.features_validation)
    if cls is AccuracyMetricsScanPipeline:
        assert p.store.metrics["accuracy"] == round(accuracy_score(d.target_validation, pred), 2) != first["accuracy"]
    else:
        s = d.protected_validation.to_numpy()
        gap = abs(pred[s == 1].mean() - pred[s == 0].mean())
        assert p.store.metrics["demographic_parity"] == pytest.approx(gap, rel=1e-12) != first["demographic_parity"]


def test_equal_opportunity_without_a_positive_unprivileged_label_is_reported(caplog):
    x, y, s = frames(150, 2)
    y[s == 0] = 0  # no positive label among the unprivileged rows: their true positive rate is NaN
    p = BiasMetricsScanPipeline(dataset=dataset(predictions=y.to_numpy(), valid=(x, y, s)), bias_params=BIAS,
                                metric_filter=["equal_opportunity", "demographic_parity"])
    with caplog.at_level(logging.WARNING):
        p.run()
    assert math.isnan(p.store.metrics["equal_opportunity"])
    (issue,) = [i for i in p.get_issues_output() if i.metric.__name__ == "equal_opportunity"]
    assert issue.name == "equal_opportunity_above_threshold" and math.isnan(issue.metric_value)
    assert "The metric 'equal_opportunity' has no value (NaN)" in caplog.text
