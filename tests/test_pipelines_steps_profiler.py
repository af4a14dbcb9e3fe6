"""The profiler step: every segment's features against all rows, run through small pipelines."""
import datetime
import inspect
import json
import math

import numpy as np
import pandas as pd
import pytest

from kirv.pipeline import PipelineState
from kirv.pipelines.steps import ProfilerStep
from kirv.store import Store

from protected_support import bias_dataset, masks_of, pipeline_for, records, run

COLUMNS = ["segment", "feature_name", "feature_all_statistic", "feature_segment_statistic", "feature_segment_index",
           "feature_index_ranking", "comparison_with_average", "group_volume", "rank_index", "equal_opp_diff",
           "limited_features_issue"]
VISIBLE = ["segment", "feature_name", "feature_segment_statistic", "feature_segment_index", "comparison_with_average",
           "group_volume"]


def first(values):
    """A statistic that is the first value: tests choose both statistics through the rows' order."""
    return values[0]


def profile(x, masks, bias_metrics=None, **kwargs):
    kwargs.setdefault("group_threshold", 1)
    x = pd.DataFrame(x)
    p = run([ProfilerStep(**kwargs)], bias_dataset(x, np.zeros(len(x), int), np.zeros(len(x), int)), masks,
            bias_metrics=bias_metrics)
    return p.store


def test_constructor_and_threshold_rows():
    assert vars(ProfilerStep()) == dict(descriptive_metric=np.mean, index_threshold=20, limited_features_threshold=0.2,
                                        group_threshold=1000)
    assert str(inspect.signature(ProfilerStep.execute)) == "(self, log, pipeline)"
    parent = Store()
    parent.thresholds = [("Other", "x", 1)]
    p = run([ProfilerStep(first, 5, 0.1, 7)], bias_dataset(pd.DataFrame({"a": [1.0]}), [0], [0]),
            {0: np.ones(1, bool)}, store=Store(parent_store=parent))
    assert parent.thresholds == [("Other", "x", 1), ("ProfilerStep", "descriptive_metric", first),
                                 ("ProfilerStep", "index_threshold", 5), ("ProfilerStep", "limited_features_threshold",
                                                                         0.1), ("ProfilerStep", "group_threshold", 7)]
    assert p.store.thresholds is parent.thresholds


@pytest.mark.parametrize("segment, whole, index, band", [
    (1.2, 1.0, 120, "within_avg_interval"),     # the band's ends are inside it
    (0.8, 1.0, 80, "within_avg_interval"),
    (1.2099, 1.0, 120, "within_avg_interval"),  # truncated toward zero
    (1.21, 1.0, 121, "above_average"),
    (0.799, 1.0, 79, "below_average"),
    (-0.507, 1.0, -50, "below_average"),
    (-0.5, -1.0, 150, "above_average"),         # against a negative whole: closer to zero is above
    (-2.0, -1.0, 0, "below_average"),
    (0.05, 0.0, 150, "above_average"),          # against a whole of 0 the difference is divided by 0.1
    (0.0, 0.0, 100, "within_avg_interval"),
    (-0.05, 0.0, 50, "below_average"),
])
def test_index_and_band(segment, whole, index, band):
    # Row 0 holds the whole's statistic, row 1 the segment's (the segment is row 1 alone).
    s = profile({"a": [whole, segment]}, {0: np.array([False, True])}, descriptive_metric=first)
    row = records(s.profiler_dataframe_clean)[0]
    assert (row["feature_segment_index"], row["comparison_with_average"]) == (index, band)
    assert row["feature_index_ranking"] == (None if index is None else abs(index - 100))


def test_statistics_leave_missing_values_out_and_agree_with_pandas():
    rng = np.random.default_rng(0)
    n = 400
    x = pd.DataFrame({"a": rng.normal(3, 1, n), "b": rng.exponential(2, n), "c": rng.integers(-5, 5, n)})
    x.loc[::9, "b"] = np.nan
    seg = rng.integers(0, 3, n)
    s = profile(x, masks_of(seg), index_threshold=10)
    table = s.profiler_dataframe_clean.set_index(["segment", "feature_name"])
    means = x.groupby(seg).mean()
    for label in range(3):
        for f in x.columns:
            row = table.loc[(label, f)]
            assert row["feature_all_statistic"] == pytest.approx(x[f].mean())
            assert row["feature_segment_statistic"] == pytest.approx(means.loc[label, f])
            a, v = x[f].mean(), means.loc[label, f]
            assert row["feature_segment_index"] == math.trunc(100 * (1 + (v - a) / abs(a)))
            assert row["group_volume"] == (seg == label).sum()
    assert list(s.profiler_dataframe_clean.columns) == COLUMNS


def test_means_and_indexes_of_values_near_the_largest_double():
    # Their sums overflow, and so does the difference of a segment's mean and the whole's: pandas'
    # means of the values over 16, times 16, and the index from those.
    x = pd.DataFrame({"a": [1.7e308, 1.6e308, 1.0, 1.5e308, -1.6e308, -1.5e308]})
    seg = np.array([0, 0, 1, 0, 1, 1])
    s = profile(x, masks_of(seg), index_threshold=10)
    table = s.profiler_dataframe_clean.set_index(["segment", "feature_name"])
    small = (x["a"] / 16).groupby(seg).mean()
    whole = (x["a"] / 16).mean()
    for label in (0, 1):
        row = table.loc[(label, "a")]
        assert (row["feature_all_statistic"], row["feature_segment_statistic"]) == pytest.approx(
            (whole * 16, small[label] * 16), rel=1e-15)
        assert row["feature_segment_index"] == math.trunc(100 * (1 + (small[label] - whole) / abs(whole)))
        assert row["comparison_with_average"] == ("above_average" if label == 0 else "below_average")


def test_a_segment_without_values_has_no_statistic():
    s = profile({"a": [1.0, 2.0, np.nan]}, {0: np.array([False, False, True]), 1: np.zeros(3, bool)}, group_threshold=0)
    rows = records(s.profiler_dataframe_clean.sort_values("segment"))
    assert [(r["feature_segment_statistic"], r["feature_segment_index"], r["comparison_with_average"], r["group_volume"])
            for r in rows] == [(None, None, "not_comparable", 1), (None, None, "not_comparable", 0)]
    assert rows[0]["feature_all_statistic"] == 1.5


def test_ranks_sorting_top_five_and_json():
    # Segment 0: seven features at distances 0, 10, ..., 60 from 100 (two tied at 60); segment 1:
    # three features. The whole's statistic is row 0, each segment's its first row.
    whole = {f"f{i}": 1.0 for i in range(7)}
    seg0 = {f"f{i}": 1.0 + 0.1 * i for i in range(7)}
    seg0["f5"] = 1.6
    seg1 = {f"f{i}": 0.95 for i in range(7)}
    x = pd.DataFrame([whole, seg0, seg1])
    masks = {0: np.array([False, True, False]), 1: np.array([False, False, True])}
    s = profile(x, masks, descriptive_metric=first, bias_metrics={0: 0.3, 1: 0.2, 5: 0.9})
    clean = s.profiler_dataframe_clean
    assert list(clean["segment"]) == [1] * 7 + [0] * 7          # segments descending
    seg0_rows = clean[clean.segment == 0]
    assert list(seg0_rows["rank_index"]) == [7, 6, 5, 4, 3, 1.5, 1.5]
    assert list(seg0_rows["feature_name"]) == ["f0", "f1", "f2", "f3", "f4", "f5", "f6"]
    assert set(clean["limited_features_issue"][clean.segment == 0]) == {"limited_features_issue"}
    assert set(clean["limited_features_issue"][clean.segment == 1]) == {"no_issue"}   # equal to the threshold
    assert 5 not in set(clean["segment"])                        # known only to the bias metrics
    top = s.profiler_dataframe_top5
    assert list(top.columns) == VISIBLE
    assert list(top["feature_name"][top.segment == 0]) == ["f5", "f6", "f4", "f3", "f2"]
    assert len(top[top.segment == 1]) == 5
    split = json.loads(s.profiler_json)
    assert split["columns"] == COLUMNS and split["index"] == list(clean.index)
    top_json = json.loads(s.profiler_json_top5)
    assert list(top_json[0]) == COLUMNS and [r["feature_name"] for r in top_json] == list(top["feature_name"])


@pytest.mark.parametrize("labels", [
    [pd.Timestamp("2020-01-01"), pd.Timestamp("2020-01-01", tz="Europe/Berlin"), "f"],
    [pd.Timedelta(5, "s"), pd.Period("2020-01", "M"), datetime.date(2021, 3, 4)],
], ids=["Timestamp, zoned Timestamp and text", "Timedelta, Period and date"])
def test_the_json_texts_name_features_labelled_by_dates_durations_and_periods_by_their_text(labels):
    rng = np.random.default_rng(0)
    x = pd.DataFrame(rng.normal(size=(40, 3)), columns=pd.Index(labels, dtype=object))
    s = profile(x, {0: np.arange(40) < 20, 1: np.arange(40) >= 25})
    clean, top = s.profiler_dataframe_clean, s.profiler_dataframe_top5
    assert set(clean["feature_name"]) == set(labels)
    split = json.loads(s.profiler_json)
    at = split["columns"].index("feature_name")
    assert [row[at] for row in split["data"]] == [str(label) for label in clean["feature_name"]]
    assert [r["feature_name"] for r in json.loads(s.profiler_json_top5)] == [str(label) for label in top["feature_name"]]


def test_group_threshold_filters_both_tables():
    x = pd.DataFrame({"a": np.arange(10, dtype=float)})
    masks = {0: np.arange(10) < 4, 1: np.arange(10) >= 7}
    s = profile(x, masks, group_threshold=4)
    assert set(s.profiler_dataframe_clean["segment"]) == set(s.profiler_dataframe_top5["segment"]) == {0}
    assert [r[0] for r in json.loads(s.profiler_json)["data"]] == [0]


def test_entropy_failures_are_listed():
    # The text column's entropy cannot be computed; numbers always can.
    x = pd.DataFrame({"words": ["a", "b", "c", "d"], "a": [1.0, 2, 3, 4], "more": ["x", "y", "z", "w"]})
    masks = {0: np.array([1, 1, 0, 0], bool), 1: np.array([0, 0, 1, 1], bool)}
    s = profile(x, masks)
    assert s.entropy_segment_failed == [(0, "words"), (0, "more"), (1, "words"), (1, "more")]
    # Before the first success nothing can be related; after it only the text columns' whole fails.
    assert s.relative_entropy_segment_failed == [(0, "words"), (0, "more"), (1, "words"), (1, "more")]
    rows = records(s.profiler_dataframe_clean)
    assert {r["feature_name"]: r["comparison_with_average"] for r in rows if r["segment"] == 0} == {
        "words": "not_comparable", "a": "below_average", "more": "not_comparable"}
    numbers = profile({"a": [1.0, 2.0]}, {0: np.ones(2, bool)})
    assert not hasattr(numbers, "entropy_segment_failed") and not hasattr(numbers, "relative_entropy_segment_failed")


UNTESTED = "ProfilerStep: the column 'kind' cannot be read as numbers and is left untested"


@pytest.mark.parametrize("kind, categorical, warned", [
    (["red", "blue", "red", "green", "blue", "red"], True, False),   # labels the caller declared categorical
    (["red", "blue", "red", "green", "blue", "red"], False, True),   # labels declared continuous
    ([2, 0, 2, 1, 0, 2], True, False),                               # codes of a declared category: profiled
    ([2, 0, 2, 1, 0, 2], False, False),
])
def test_only_a_column_that_is_truly_untestable_is_warned_of(caplog, kind, categorical, warned):
    x = pd.DataFrame({"a": [1.0, 2, 3, 4, 5, 6], "kind": kind})
    masks = {0: np.array([1, 1, 1, 0, 0, 0], bool), 1: np.array([0, 0, 0, 1, 1, 1], bool)}
    dataset = bias_dataset(x, np.zeros(6, int), np.zeros(6, int), cat=["kind"] if categorical else [])
    s = run([ProfilerStep(group_threshold=1)], dataset, masks).store
    assert (UNTESTED in caplog.text) is warned
    rows = s.profiler_dataframe_clean.set_index(["segment", "feature_name"])
    numbers = pd.to_numeric(x["kind"], errors="coerce")
    for label, mask in masks.items():
        expected = numbers[mask].mean()
        if math.isnan(expected):
            assert rows.loc[(label, "kind"), "comparison_with_average"] == "not_comparable"
        else:
            assert rows.loc[(label, "kind"), "feature_segment_statistic"] == pytest.approx(expected)


def test_a_difference_that_cannot_be_computed_marks_no_segment_as_a_pass():
    # Segment 0's difference is NaN, segment 2 has none (the fitting step could not measure it).
    masks = masks_of([0, 1, 2, 2])
    s = profile({"a": [1.0, 2.0, 3.0, 4.0]}, masks, bias_metrics={0: np.nan, 1: 0.5})
    marks = s.profiler_dataframe_clean.groupby("segment")["limited_features_issue"].agg(set).to_dict()
    assert marks == {0: {"untested"}, 1: {"limited_features_issue"}, 2: {"untested"}}


def test_no_segments_finish_with_empty_tables():
    s = profile({"a": [1.0, 2.0]}, {}, bias_metrics={})
    assert s.profiler_dataframe_clean.empty and list(s.profiler_dataframe_clean.columns) == COLUMNS
    assert s.profiler_dataframe_top5.empty and json.loads(s.profiler_json_top5) == []


@pytest.mark.parametrize("entry", ["dataset", "segment_masks", "segment_bias_metrics"])
def test_a_missing_store_entry_fails_after_the_threshold_rows(entry):
    p = pipeline_for([ProfilerStep()], bias_dataset(pd.DataFrame({"a": [1.0]}), [0], [0]), {0: np.ones(1, bool)},
                     without=[entry])
    with pytest.raises(AttributeError, match=entry):
        p.run()
    assert p.state is PipelineState.FAILED and len(p.store.thresholds) == 4
    assert not hasattr(p.store, "profiler_dataframe_clean")
