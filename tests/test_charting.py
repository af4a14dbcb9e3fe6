"""Histogram summaries and feature profiles: what is stored, once per dataset content."""
import logging

import numpy as np
import pandas as pd
import pytest

import kirv
from kirv import charting, projects
from kirv.db.models import ChartSubmission, DataFeatureProfile
from recording_support import bias_dataset, frame, recording_db, seen, simple_dataset  # noqa: F401


def dataset_of(data, **kwargs):
    return kirv.SimpleDatasetBuilder.dataset(data, label="approved", name="charted", **kwargs)


def test_summary_members_and_histograms(recording_db, seen):
    data = frame(40).assign(applicant=range(40), when=pd.date_range("2024-01-01", periods=40), guess=0)
    dataset = dataset_of(data, id_col=["applicant"], date_col=["when"], prediction="guess")
    summary = charting.generate_summary_histograms(dataset)
    assert list(summary) == ["age", "income", "purpose", "gender", "approved", "guess"]
    for name in summary:
        assert summary[name] == dataset.histogram(name, 15)
    assert [kind for kind, _ in seen if kind != "record"] == ["summary"]


@pytest.mark.parametrize("values, pairs", [
    (["a", "b", "a"], [("a", 2), ("b", 1)]),
    ([0, 1, 1], [("0", 1), ("1", 2)]),
])
def test_column_histograms(recording_db, values, pairs):
    data = pd.DataFrame({"x": values, "approved": [0, 1, 0]})
    labels, counts = charting.generate_summary_histograms(dataset_of(data))["x"]
    assert sorted(zip(labels, counts)) == pairs


def test_a_dataset_with_its_own_histograms_is_asked_column_by_column(recording_db, monkeypatch):
    dataset = dataset_of(frame(20))
    asked = []
    monkeypatch.setattr(type(dataset), "histogram", lambda self, name, bins: asked.append((name, bins)) or [[], []])
    charting.generate_summary_histograms(dataset, bins=7)
    assert asked == [(name, 7) for name in ["age", "income", "purpose", "gender", "approved"]]


def test_a_second_summary_of_the_same_content_is_the_stored_one(recording_db, seen, caplog):
    first = dataset_of(frame(50))
    summary = charting.generate_summary_histograms(first)
    with caplog.at_level(logging.INFO, logger="kirv.charting"):
        again = charting.generate_summary_histograms(dataset_of(frame(50)))
    assert again == summary and recording_db.query(ChartSubmission).count() == 1
    assert "Histogram summary already created for this data." in caplog.messages
    assert [kind for kind, _ in seen if kind != "record"] == ["summary", "summary"]


def test_duplicate_summary_rows_do_not_stop_later_snapshots(recording_db):
    dataset = dataset_of(frame(30))
    for marker in ("first", "second"):
        recording_db.add(ChartSubmission(hash=dataset.overall_checksum, summary={"marker": marker}))
    recording_db.commit()
    assert charting.generate_summary_histograms(dataset) == {"marker": "first"}
    projects.open("dupes").snapshots.create(name="s", dataset=dataset, model=None)


def test_profiles_once_per_content(recording_db, seen, caplog):
    data = frame(30).assign(applicant=range(30))
    dataset = bias_dataset(data, id_col=["applicant"])
    charting.generate_data_profile(dataset)
    stored = recording_db.query(DataFeatureProfile).all()
    assert {p.feature: p.type for p in stored}["applicant"] == 3 and {p.hash for p in stored} == {dataset.overall_checksum}
    assert [r for kind, r in seen if kind == "profile"] == stored
    with caplog.at_level(logging.INFO, logger="kirv.charting"):
        charting.generate_data_profile(bias_dataset(data, id_col=["applicant"]))
    assert "Data Profile already created for dataset" in caplog.messages
    assert recording_db.query(DataFeatureProfile).count() == len(stored)


def test_snapshots_record_summaries_and_profiles_of_both_datasets(recording_db, caplog):
    base, later = bias_dataset(frame(60)), bias_dataset(frame(60, seed=5), name="later")
    project = projects.open("charted")
    with caplog.at_level(logging.INFO, logger="kirv.db.handlers"):
        project.snapshots.create(name="s", dataset=base, comparison_dataset=later, model=None,
                                 generate_data_profiles=True)
    assert caplog.messages.count("Generating profile for comparison dataset") == 1
    hashes = {base.overall_checksum, later.overall_checksum}
    assert {s.hash for s in recording_db.query(ChartSubmission).all()} == hashes
    assert {p.hash for p in recording_db.query(DataFeatureProfile).all()} == hashes
    project.snapshots.create(name="t", dataset=base, comparison_dataset=later, model=None, generate_data_profiles=True)
    assert recording_db.query(ChartSubmission).count() == 2


@pytest.mark.parametrize("index, use_int, label", [
    (pd.Interval(0, 5), True, "2"), (pd.Interval(0.123, 0.456), False, "0.12"), (7, False, "7")])
def test_bin_labels(index, use_int, label):
    assert charting.str_index(index, use_int) == label


def test_a_snapshot_of_data_with_infinite_values_is_summarised_and_profiled(recording_db):
    data = frame(60)
    data["income"] = data["income"].astype(float)
    data.loc[[3, 4], "income"] = [np.inf, -np.inf]
    dataset = dataset_of(data)
    snapshot = projects.open("infinite").snapshots.create(name="s", dataset=dataset, model=None,
                                                          generate_data_profiles=True)
    assert snapshot.id is not None
    labels, counts = recording_db.query(ChartSubmission).one().summary["income"]
    assert (labels[0], counts[0], labels[-1], counts[-1], sum(counts)) == ("-inf", 1, "inf", 1, 60)
    profile = recording_db.query(DataFeatureProfile).filter_by(feature="income").one()
    assert (profile.minimum_value, profile.maximum_value) == (-np.inf, np.inf)
