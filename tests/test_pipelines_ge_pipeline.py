"""The expectation pipeline, running real Great Expectations suites and checkpoints."""
import ctypes
import inspect
import logging
import math
from types import SimpleNamespace

import pandas as pd
import pytest

import kirv.expectations as ex
from kirv.datasets.pandas import SimplePandasDataset
from kirv.pipelines import GEPipeline
from kirv.pipelines.ge_pipeline import GEStep
from ge_support import Run, outcome, run_two_suites

NO_SOURCE = "Scan requires either a validator, context and suite name or checkpoint results"


@pytest.fixture
def dataset():
    x = pd.DataFrame({"a": [1.0, 2.0, 3.0, 4.0, 5.0], "b": ["u", "v", "u", None, "u"]})
    return SimplePandasDataset(x_train=x, y_train=pd.Series([0, 1, 0, 1, 1], name="y"), feature_names=["a", "b"],
                               categorical_features=["b"], continuous_features=["a"], target_name="y")


@pytest.fixture
def validator(dataset):
    v = ex.get_validator(dataset)
    v.expect_column_values_to_be_between("a", max_value=4)          # fails on one row
    v.expect_column_values_to_not_be_null("b")                       # fails on one row
    v.expect_table_row_count_to_equal(5)                              # passes
    return v


def summary(p):
    aggregates = [(a.name, a.features, a.segments, a.total_issues_tested, a.issues_found) for a in p.aggregate_issues]
    issues = [(i.name, i.feature, i.segment, tuple("nan" if isinstance(t, float) and math.isnan(t) else t
                                                   for t in i.threshold)) for i in p.issues]
    return aggregates, issues


EXPECTED = (
    [("expect_column_values_to_be_between", {"a"}, {"all"}, 1, 1),
     ("expect_column_values_to_not_be_null", {"b"}, {"all"}, 1, 1),
     ("expect_table_row_count_to_equal", {None}, set(), 1, 0)],
    [("expect_column_values_to_be_between", "a", "all", ("nan", 4)),
     ("expect_column_values_to_not_be_null", "b", "all", ("nan", "nan"))],
)


def test_signatures_and_type():
    params = inspect.signature(GEPipeline).parameters
    assert list(params) == ["dataset", "validator", "context", "suite_name", "results"]
    assert all(p.kind is inspect.Parameter.KEYWORD_ONLY for p in params.values())
    assert params["dataset"].default is inspect.Parameter.empty and params["results"].default is None
    assert all(p.default is inspect.Parameter.empty for p in inspect.signature(GEStep).parameters.values())
    assert list(inspect.signature(GEStep.execute).parameters) == ["self", "log", "pipeline"]
    assert GEPipeline.TYPE == "data" and GEPipeline.__doc__ == "Pipeline for running GE expectations against the dataset"


def test_suite_of_a_validator(dataset, validator, caplog):
    p = GEPipeline(dataset=dataset, validator=validator, context=object(), suite_name="unused")
    assert p.name.startswith("DataPipeline") and len(p.steps) == 1
    with caplog.at_level(logging.INFO):
        p.run()
    assert "Running Great Expectation scans" in caplog.text
    assert summary(p) == EXPECTED
    [segment] = p.segments
    assert (segment.name, segment.is_global, segment.number_of_samples) == ("all", True, 5)
    # The checkpoint lives only while it runs; the suite was saved with the expectations.
    assert validator.data_context.list_checkpoints() == []
    assert len(validator.data_context.get_expectation_suite(ex.EXPECTATION_SUITE_NAME).expectations) == 3
    p.run()
    assert summary(p) == EXPECTED


def test_suite_of_a_context(dataset, validator):
    validator.save_expectation_suite()
    context = validator.data_context
    p = GEPipeline(dataset=dataset, context=context, suite_name=ex.EXPECTATION_SUITE_NAME)
    p.run()
    assert summary(p) == EXPECTED and context.list_checkpoints() == []


def test_results_given_are_read_as_they_are(dataset, validator, caplog):
    validator.save_expectation_suite()
    checkpoint = validator.data_context.add_or_update_checkpoint(
        name="mine", validator=validator, expectation_suite_name=ex.EXPECTATION_SUITE_NAME)
    results = checkpoint.run()
    unused = SimpleNamespace(data_context=None, save_expectation_suite=None)  # would fail if used
    p = GEPipeline(dataset=dataset, validator=unused, results=results)
    with caplog.at_level(logging.INFO):
        p.run()
    assert summary(p) == EXPECTED and "Running Great Expectation scans" not in caplog.text
    assert validator.data_context.list_checkpoints() == ["mine"]


def test_failure_in_a_later_validation_is_reported(dataset):
    run = run_two_suites(dataset)
    p = GEPipeline(dataset=dataset, results=run)
    p.run()
    assert [(a.total_issues_tested, a.issues_found) for a in p.aggregate_issues] == [(1, 0), (1, 1)]
    assert [i.threshold for i in p.issues] == [(0, 2)]


@pytest.mark.parametrize("kwargs, expected", [
    ({"min_value": None, "max_value": 3}, ("nan", 3)),
    ({"min_value": "2020-01-01", "max_value": "2021-01-01"}, ("nan", "nan")),
    ({"min_value": True, "max_value": 5.5}, ("nan", 5.5)),
    ({"min_value": 2, "max_value": None}, (2, "nan")),
    ({"column": "a"}, ("nan", "nan")),
    ({"min_value": 5, "max_value": 1}, ("nan", "nan")),  # reversed: no range an issue can hold
])
def test_open_or_non_numeric_bounds_become_nan(dataset, kwargs, expected):
    p = GEPipeline(dataset=dataset, results=Run([outcome(False, kwargs=dict(kwargs, column="a"))]))
    p.run()
    assert summary(p)[1] == [("expect_x", "a", "all", expected)]


def test_an_expectation_with_reversed_bounds_is_reported_beside_the_others(dataset, validator):
    validator.expect_column_mean_to_be_between("a", min_value=5, max_value=1)  # no mean can meet it
    p = GEPipeline(dataset=dataset, validator=validator)
    p.run()
    aggregates, issues = summary(p)
    reversed_bounds = ("expect_column_mean_to_be_between", {"a"}, {"all"}, 1, 1)
    assert sorted(aggregates, key=str) == sorted(EXPECTED[0] + [reversed_bounds], key=str)
    assert sorted(issues) == sorted(EXPECTED[1] + [("expect_column_mean_to_be_between", "a", "all", ("nan", "nan"))])


def test_results_without_entries_and_unknown_success(dataset):
    p = GEPipeline(dataset=dataset, results=Run())
    p.run()
    assert (p.aggregate_issues, p.issues, [s.number_of_samples for s in p.segments]) == ([], [], [5])
    p = GEPipeline(dataset=dataset, results=Run([outcome(None), outcome(False, "expect_table", {})]))
    p.run()
    assert [(i.name, i.feature) for i in p.issues] == [("expect_x", "a"), ("expect_table", None)]
    assert p.aggregate_issues[1].features == {None}
    # Results that test false are still results when a validator is given: they are read, not run.
    p = GEPipeline(dataset=dataset, validator=object(), results=Run([outcome(True)], truth=False))
    p.run()
    assert [(a.total_issues_tested, a.issues_found) for a in p.aggregate_issues] == [(1, 0)]


@pytest.mark.parametrize("kwargs", [
    {},
    {"context": object()},
    {"suite_name": "s"},
    {"context": object(), "suite_name": ""},
    {"results": Run(truth=False)},
    {"validator": None, "results": None},
])
def test_a_source_of_results_is_required(dataset, kwargs):
    with pytest.raises(ctypes.ArgumentError, match=NO_SOURCE):
        GEPipeline(dataset=dataset, **kwargs)


def test_sources_emptied_after_construction(dataset):
    p = GEPipeline(dataset=dataset, results=Run())
    p.steps[0].results = None
    with pytest.raises(ctypes.ArgumentError, match=NO_SOURCE):
        p.run()
    assert p.state.name == "FAILED"


def test_checkpoint_removed_when_its_run_fails(dataset):
    deleted = []

    class Checkpoint:
        def run(self):
            raise RuntimeError("suite broke")

    context = SimpleNamespace(
        add_or_update_checkpoint=lambda **kwargs: Checkpoint(),
        checkpoint_store=SimpleNamespace(delete_checkpoint=deleted.append))
    validator = SimpleNamespace(save_expectation_suite=lambda: None, data_context=context)
    p = GEPipeline(dataset=dataset, validator=validator)
    with pytest.raises(RuntimeError, match="suite broke"):
        p.run()
    assert deleted == [p.name + " checkpoint"] and p.segments == []
