"""Scans of two datasets made by separate builder calls: a feature that only one of them holds, a
target under another name, predictions in one only, a column without any value held as categories
in one. Every scan either completes its record or is refused before it writes one, in kirv's words
naming the column; none fails after its record with a library's message."""
import warnings

import numpy as np
import pandas as pd
import pytest

import kirv
from kirv import projects
from kirv.db.models import Scan, ScanStatus
from kirv.db.models.session import get_session
from recording_support import recording_db  # noqa: F401

ROWS = 60

# Every scan of two datasets, with the thresholds the threshold scans require.
TWO_DATASET_SCANS = {
    "drift": "scan_drift_metrics",
    "target drift": "scan_target_drift_metrics",
    "concept drift": "scan_concept_drift_metrics",
    "drift rca": "scan_drift_metrics_rca",
    "target drift rca": "scan_target_drift_metrics_rca",
    "concept drift rca": "scan_concept_drift_metrics_rca",
    "data issues": "scan_data_issues",
}


def statuses(snapshot):
    session = get_session()
    session.expire_all()
    return [scan.status for scan in session.query(Scan).filter(Scan.snapshot_id == snapshot.id)]


def frame(seed, target_values=None, **columns):
    rng = np.random.default_rng(seed)
    data = pd.DataFrame({"a": rng.normal(size=ROWS), "b": rng.choice(["x", "y", "z"], ROWS)})
    for name, values in columns.items():
        data[name] = values(rng) if callable(values) else values
    data["y"] = target_values(rng) if target_values else rng.integers(0, 2, ROWS)
    return data


def snapshot_of(name, base, comparison, base_kwargs=None, comparison_kwargs=None):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        build = kirv.SimpleDatasetBuilder.dataset
        base_kwargs = {"label": "y", **(base_kwargs or {})}
        comparison_kwargs = {"label": "y", **(comparison_kwargs or {})}
        return projects.open("two datasets").snapshots.create(
            name=name, dataset=build(base, name=f"{name}-base", **base_kwargs),
            comparison_dataset=build(comparison, name=f"{name}-later", **comparison_kwargs), model=None)


def run(snapshot, scan, said=None):
    """What a scan did: ("returned", None) with one completed record, or ("refused", error) with none;
    the texts of its warnings are added to `said`."""
    before = statuses(snapshot)
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            getattr(snapshot, TWO_DATASET_SCANS[scan])(**({"thresholds": {}} if scan != "data issues" else {}))
    except Exception as error:  # noqa: BLE001 - what a scan raises is what the test reads
        assert statuses(snapshot) == before, f"{scan} failed after its record: {error!r}"
        return "refused", str(error)
    finally:
        if said is not None:
            said.extend(str(w.message) for w in caught)
    assert statuses(snapshot) == before + [ScanStatus.COMPLETED]
    return "returned", None


THREE_CLASSES = lambda rng: rng.integers(0, 3, ROWS)  # noqa: E731 - a target read as continuous numbers

# name: (base frame, comparison frame, the builder arguments of each), and what the concept and
# root-cause drift scans say of the features only one dataset holds (None: they hold the same ones).
CASES = {
    "feature only in the base": (frame(0, c=lambda rng: rng.normal(size=ROWS)), frame(1), {}, {},
                                 "only the base dataset holds 'c'"),
    "feature only in the comparison": (frame(0), frame(1, d=lambda rng: rng.normal(size=ROWS)), {}, {},
                                       "only the comparison dataset holds 'd'"),
    "features of both kinds only in one": (frame(0, c=lambda rng: rng.normal(size=ROWS)),
                                           frame(1, d=lambda rng: rng.choice(["p", "q"], ROWS)), {}, {},
                                           "only the base dataset holds 'c'; only the comparison dataset holds 'd'"),
    "target under another name": (frame(0, target_values=THREE_CLASSES),
                                  frame(1, target_values=THREE_CLASSES).rename(columns={"y": "outcome"}),
                                  {}, {"label": "outcome"}, None),
    "predictions in the base only": (frame(0, p=lambda rng: rng.integers(0, 2, ROWS)), frame(1),
                                     {"prediction": "p"}, {}, None),
    "predictions in the comparison only": (frame(0), frame(1, p=lambda rng: rng.integers(0, 2, ROWS)),
                                           {}, {"prediction": "p"}, None),
}


@pytest.mark.parametrize("case", CASES)
def test_two_dataset_scans_complete_or_refuse_before_their_record(recording_db, case):
    base, comparison, base_kwargs, comparison_kwargs, only = CASES[case]
    snapshot = snapshot_of(case, base, comparison, base_kwargs, comparison_kwargs)
    said = {scan: [] for scan in TWO_DATASET_SCANS}
    outcomes = {scan: run(snapshot, scan, said[scan]) for scan in TWO_DATASET_SCANS}
    # The threshold scan of features compares those both datasets hold and names the others; the
    # target drift scans compare the targets whatever each dataset calls its own; the data-issue scan
    # reports what is missing.
    for scan in ("drift", "target drift", "data issues"):
        assert outcomes[scan][0] == "returned", (scan, outcomes[scan])
    untested = [text for text in said["drift"] if "not compared" in text]
    if only is None:
        assert untested == []
    else:
        assert untested == [f"scan_drift_metrics: the features that only one dataset holds are not compared: {only}. "
                            "The scan compares the features both hold, 'a', 'b'."]
    # The concept drift scan reads every feature of the base dataset in the comparison dataset, and the
    # root-cause scans cut both by the same columns: features only one holds are refused by name.
    for scan in ("concept drift", "drift rca", "target drift rca", "concept drift rca"):
        if only is None:
            assert outcomes[scan][0] == "returned", (scan, outcomes[scan])
        else:
            assert outcomes[scan] == ("refused", f"{TWO_DATASET_SCANS[scan]}: the base and comparison datasets must "
                                                 f"hold the same features; {only}")


def test_target_drift_of_a_target_under_another_name_cuts_both_targets_alike(recording_db):
    # The target is continuous (three whole numbers): both scans bin it on the same edges, so the
    # segment of all rows of the root-cause search has the threshold scan's values.
    base = frame(0, target_values=THREE_CLASSES)
    comparison = frame(1, target_values=lambda rng: rng.integers(1, 4, ROWS)).rename(columns={"y": "outcome"})
    snapshot = snapshot_of("renamed target", base, comparison, comparison_kwargs={"label": "outcome"})
    assert not snapshot.dataset.target_categorical
    same = snapshot_of("same target", base, comparison.rename(columns={"outcome": "y"}))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        _, issues, aggregates = snapshot.scan_target_drift_metrics({}, drift_measures=["psi"])
        _, same_issues, _ = same.scan_target_drift_metrics({}, drift_measures=["psi"])
        segments, rca_issues, _ = snapshot.scan_target_drift_metrics_rca(drift_measures=["psi"])
    assert list(aggregates["total_issues_tested"]) == [1]
    assert list(issues["measure_value"]) == list(same_issues["measure_value"])
    assert len(issues) == 1  # the targets moved by one: far beyond a PSI of 0.2
    everything = segments.loc[segments["business_rule"] == "all", "name"].tolist()
    root = rca_issues[rca_issues["segment"].isin(everything)]
    assert list(root["measure_value"]) == list(issues["measure_value"])


NO_VALUE = lambda rng: pd.Categorical([np.nan] * ROWS)  # noqa: E731 - categories without any value
PARTNERS = {
    "numbers": lambda rng: rng.normal(size=ROWS),
    "whole numbers": lambda rng: rng.integers(0, 5, ROWS),
    "nullable whole numbers": lambda rng: pd.array([None, *rng.integers(0, 5, ROWS - 1)], dtype="Int64"),
    "text": lambda rng: rng.choice(["p", "q"], ROWS),
    "categories": lambda rng: pd.Categorical(rng.choice(["p", "q"], ROWS)),
    "dates": lambda rng: pd.date_range("2020-01-01", periods=ROWS, freq="D"),
    "durations": lambda rng: pd.to_timedelta(rng.integers(0, 100, ROWS), unit="s"),
}


@pytest.mark.parametrize("without_value", ["comparison", "base"])
@pytest.mark.parametrize("partner", PARTNERS)
def test_a_column_of_categories_without_a_value_beside_any_column(recording_db, partner, without_value):
    # A column whose values are all missing, held as categories (its NumPy values are of the
    # categories' type, numbers here), beside a column of another kind in the other dataset.
    columns = [{"c": PARTNERS[partner]}, {"c": NO_VALUE}]
    if without_value == "base":
        columns.reverse()
    name = f"{partner} beside no value in the {without_value}"
    try:
        snapshot = snapshot_of(name, frame(0, **columns[0]), frame(1, **columns[1]))
    except ValueError as refused:
        # Only a reading two ways is refused, naming the column, before anything is recorded.
        assert "read a column two ways" in str(refused) and "the column 'c'" in str(refused)
        return
    outcomes = {scan: run(snapshot, scan) for scan in TWO_DATASET_SCANS}
    for scan in ("drift", "target drift", "concept drift", "data issues"):
        assert outcomes[scan][0] == "returned", (scan, outcomes[scan])
