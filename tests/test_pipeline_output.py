import dataclasses
import inspect
import math
import pickle

import numpy as np
import pandas as pd
import pytest

from kirv.pipeline_output import (
    Issue,
    IssueAggregate,
    IssueBuilder,
    Segment,
    SegmentBuilder,
    find_segment_parent,
)

NAME_ERROR = "The issue must have an non-empty name."
THRESHOLD_ERROR = "The issue must have a threshold."
ORDER_ERROR = "The lower threshold cannot be greater than the upper threshold."


def metric(**kwargs):
    return 0.5


def measure(a, b):
    return 0.1


# ---------------------------------------------------------------------------------------------
# Issue
# ---------------------------------------------------------------------------------------------


def test_issue_is_a_frozen_data_class_with_defaults():
    issue = Issue("drift", "age", "all", threshold=(0.0, 0.3))
    assert dataclasses.is_dataclass(issue)
    assert [f.name for f in dataclasses.fields(Issue)] == [
        "name", "feature", "segment", "measure", "measure_value", "metric", "metric_value", "threshold", "value",
        "record"]
    assert issue.measure is None and issue.metric is None
    assert math.isnan(issue.measure_value) and math.isnan(issue.metric_value)
    assert issue.value is None and issue.record is None
    with pytest.raises(dataclasses.FrozenInstanceError):
        issue.name = "other"
    assert issue.name == "drift"
    restored = pickle.loads(pickle.dumps(issue))
    assert type(restored) is Issue and repr(restored) == repr(issue)
    assert hash(issue) == hash(Issue("drift", "age", "all", threshold=(0.0, 0.3)))


@pytest.mark.parametrize(
    "name, threshold, message",
    [
        ("", (0.0, 1.0), NAME_ERROR),
        (None, (0.0, 1.0), NAME_ERROR),
        ("", None, NAME_ERROR),  # the name is tested first
        ("x", None, THRESHOLD_ERROR),
        ("x", (), THRESHOLD_ERROR),
        ("x", (0.8, 0.2), ORDER_ERROR),
    ],
)
def test_issue_validation(name, threshold, message):
    with pytest.raises(ValueError) as error:
        Issue(name, None, None, threshold=threshold)
    assert str(error.value) == message


@pytest.mark.parametrize("threshold", [(0.5, 0.5), (float("nan"), 0.1), [0.1, 0.2]])
def test_issue_accepts_equal_nan_and_list_bounds(threshold):
    assert Issue("x", None, None, threshold=threshold).threshold is threshold


# ---------------------------------------------------------------------------------------------
# IssueAggregate
# ---------------------------------------------------------------------------------------------


def test_new_aggregates_have_sets_of_their_own():
    a, b = IssueAggregate("x"), IssueAggregate("x")
    assert (a.features, a.segments, a.total_issues_tested, a.issues_found, a.threshold) == (set(), set(), 0, 0,
                                                                                             (0.0, 1.0))
    assert a.features is not b.features and a.segments is not a.features
    a.total_issues_tested = 7  # fields stay assignable
    assert a != b and hash(a) == hash(b) == hash("x")
    assert {a: 1}[a] == 1


def test_add_issue_found_counts_matching_issues_only():
    aggregate = IssueAggregate("drift", measure=measure)
    before = dataclasses.asdict(aggregate)
    aggregate.add_issue_found(Issue("other", "age", "s1", threshold=(0, 1)))
    assert dataclasses.asdict(aggregate) == before

    aggregate.add_issue_found(Issue("drift", "age", "s1", metric=metric, threshold=(0, 1)))
    aggregate.add_issue_found(Issue("drift", "age", "s2", metric=metric, threshold=(0, 1)))
    aggregate.add_issue_found(Issue("drift", None, None, threshold=(0, 1)))
    aggregate.add_issue_tested()
    assert (aggregate.issues_found, aggregate.total_issues_tested) == (3, 4)
    assert aggregate.features == {"age"} and aggregate.segments == {"s1", "s2"}
    # The last found issue's metric and measure stand, none included.
    assert aggregate.metric is None and aggregate.measure is None


# ---------------------------------------------------------------------------------------------
# IssueBuilder
# ---------------------------------------------------------------------------------------------


def test_issue_builder_defaults_and_chaining():
    builder = IssueBuilder()
    with pytest.raises(ValueError, match=NAME_ERROR):
        builder.build()
    issue = builder.add_issue_name("x").build()
    assert (issue.feature, issue.segment, issue.threshold) == (None, None, (0.0, 1.0))
    assert builder.add_feature_name(issue_name="age") is builder
    assert builder.feature_name == "age" and builder.issue_name == "x"
    first, second = builder.build(), builder.build()
    assert first == second and first is not second
    assert list(inspect.signature(IssueBuilder.add_feature_name).parameters) == ["self", "issue_name"]


@pytest.mark.parametrize(
    "calls, expected",
    [
        ([("add_upper_threshold", 0.3)], (0.0, 0.3)),
        ([("add_lower_threshold", 0.3)], (0.3, 1.0)),
        ([("add_threshold", (0.2, 0.4)), ("add_lower_threshold", 0.1)], (0.1, 0.4)),
        ([("add_threshold", (0.2, 0.4)), ("add_upper_threshold", 0.9)], (0.2, 0.9)),
    ],
)
def test_issue_builder_thresholds(calls, expected):
    builder = IssueBuilder().add_issue_name("x")
    for name, value in calls:
        getattr(builder, name)(value)
    assert builder.build().threshold == expected


def test_issue_builder_errors_keep_its_fields():
    builder = IssueBuilder().add_issue_name("x").add_upper_threshold(-1.0)
    with pytest.raises(ValueError, match=ORDER_ERROR):
        builder.build()
    assert builder.threshold == (0.0, -1.0)
    with pytest.raises(TypeError):
        IssueBuilder().add_threshold(None).add_upper_threshold(0.5)


def test_from_issue_copies_all_but_value_and_record():
    issue = Issue("x", "age", "s", measure, 0.2, metric, 0.7, (0.1, 0.9), value=3, record={"r": 1})
    builder = IssueBuilder.from_issue(issue)
    assert isinstance(builder, IssueBuilder)
    copy = builder.build()
    assert copy == dataclasses.replace(issue, value=None, record=None)


# ---------------------------------------------------------------------------------------------
# Segment and SegmentBuilder
# ---------------------------------------------------------------------------------------------


def segment(mask, is_global=False, samples=0, total=0):
    return Segment("s", "a > 1", mask, set(), is_global, samples, total)


@pytest.mark.parametrize(
    "mask, is_global, samples, total, volume, share",
    [
        ([True, False, True, True], False, 99, 100, 3, 0.75),
        (np.array([True, False, True, True]), False, 99, 100, 3, 0.75),
        (np.array([True, False, True, True, False, False])[::-2], False, 0, 0, 1, 1 / 3),  # strided view
        ([], False, 5, 10, 0, 0.0),
        (np.zeros(0, dtype=bool), False, 5, 10, 0, 0.0),
        ([True, False, True, False], True, 10, 40, 10, 1.0),
        ("a > 1", False, 25, 100, 25, 0.25),
        (None, True, 25, 100, 25, 0.25),
    ],
)
def test_volume_and_share(mask, is_global, samples, total, volume, share):
    s = segment(mask, is_global, samples, total)
    assert s.volume == volume and type(s.volume) is int
    assert s.volume_percent_total == pytest.approx(share)


@pytest.mark.parametrize("mask", ["a > 1", None])
def test_share_of_no_rows_is_nan(mask):
    assert math.isnan(segment(mask, samples=0, total=0).volume_percent_total)


def test_segments_with_array_masks_compare_by_value():
    a = segment(np.array([True, False]))
    assert a == segment(np.array([True, False]))
    assert a != segment(np.array([True, True]))
    assert a != segment(np.array([True, False, False]))
    assert a == segment([True, False])
    assert (a == "s") is False


def test_segment_builder_mask_and_counts():
    builder = SegmentBuilder()
    assert builder.add_mask([True, True, False]).number_of_samples == 2
    assert builder.add_number_of_samples(5).number_of_samples == 5
    assert builder.add_mask(None).number_of_samples == 5 and builder.mask is None
    assert builder.add_mask("a > 1").number_of_samples == 5  # a rule text has no rows to count
    mask = np.array([True, False, True])
    builder.add_mask(mask)
    assert builder.number_of_samples == 2 and type(builder.number_of_samples) is int
    assert builder.build().mask is mask
    with pytest.raises(TypeError):
        SegmentBuilder().add_mask([{}, {}])


def test_segment_builder_build_and_reset():
    builder = SegmentBuilder()
    empty = builder.build()
    assert empty.volume == 0 and empty.volume_percent_total == 0.0
    assert (empty.raw_business_rule, empty.parent_segment_business_rule) == (None, None)
    builder.add_tag({"a"}).add_tag({"b"})
    built = (builder.add_name("n").add_business_rule("r").add_raw_business_rule("raw").add_parent_business_rule("p")
             .add_global_tag(True).add_total_number_of_samples(10).build())
    assert (built.name, built.business_rule, built.raw_business_rule, built.parent_segment_business_rule) == (
        "n", "r", "raw", "p")
    assert built.tags == {"b"} and built.is_global and built.total_number_of_samples == 10
    tags = built.tags
    builder.reset()
    assert builder.tags is not tags and builder.mask == [] and builder.name is None


def test_segments_give_a_data_frame_column_per_field():
    segments = [segment(np.array([True, False])), Segment("t", "b < 2", "b < 2", {"m"}, False, 4, 8)]
    frame = pd.DataFrame(segments)
    assert list(frame.columns) == [f.name for f in dataclasses.fields(Segment)]
    assert list(frame["name"]) == ["s", "t"]


def test_find_segment_parent():
    def raw(rule, parent=None):
        return Segment(rule, rule, [], set(), raw_business_rule=rule, parent_segment_business_rule=parent)

    first, second = raw("a"), raw("a")
    child = raw("a & b", parent="a")
    assert find_segment_parent(child, [raw("x"), first, second]) is first
    assert find_segment_parent(child, []) is None
    assert find_segment_parent(child, [raw("b")]) is None
    orphan = raw(None)
    assert find_segment_parent(orphan, [raw(None)]) is None
