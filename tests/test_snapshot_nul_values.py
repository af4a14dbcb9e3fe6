"""Data values holding a NUL character (a category, a label, a protected value, an id) reach the texts
of a snapshot's records: the summaries, the issues' values and records, the segments' rules. Every
scan records them on SQLite and PostgreSQL (which stores no NUL in a text), the NUL written "\\x00"
and, in a text so escaped, each backslash doubled."""
import warnings

import numpy as np
import pandas as pd
import pytest

import kirv
from kirv import projects
from kirv.biasparams import BiasParams
from kirv.datasets.pandas.base_pandas_dataset import query_eval
from kirv.db.models import ChartSubmission, Scan, ScanStatus
from kirv.model import DefaultRandomForestClassifier
from recording_support import read_back, recording_db  # noqa: F401

PARAMS = dict(protected="gender", privileged="ma\x00le", unprivileged="female", positive_outcome_label="y\x00es",
              negative_outcome_label="no")


def applications(seed=0, rows=300, purposes=("c\x00ar", "home", "business")):
    rng = np.random.default_rng(seed)
    income = rng.uniform(20.0, 90.0, rows).round(1)
    data = pd.DataFrame({
        "applicant_id": [f"a\x00{k:03d}" for k in range(rows)],
        "income": income,
        "loan": (income * rng.uniform(1.5, 4.0, rows)).round(1),
        "purpose": rng.choice(list(purposes), rows),
        "gender": rng.choice(["ma\x00le", "female"], rows),
        "approved": np.where(rng.integers(0, 2, rows) == 1, "y\x00es", "no"),
    })
    data.loc[7, "loan"] = data.loc[7, "income"] - 1.0  # the one row whose loan is below its income
    return data


def dataset(data, name):
    return kirv.BiasDatasetBuilder.dataset(data, label="approved", bias_params=BiasParams(**PARAMS), name=name,
                                           id_col=["applicant_id"], cat_col=["purpose"])


def snapshot_of(comparison=None):
    base = dataset(applications(), "base")
    model = DefaultRandomForestClassifier().fit(base.features_training, base.target_training)
    return projects.open("nul").snapshots.create(name="s", dataset=base, comparison_dataset=comparison, model=model,
                                                 bias_params=BiasParams(**PARAMS), generate_data_profiles=True)


def only_scan(session):
    session.expire_all()
    (scan,) = session.query(Scan).all()
    assert scan.status == ScanStatus.COMPLETED
    return scan


def test_the_summaries_of_a_snapshot_keep_the_values_as_they_are(recording_db):
    snapshot_of()
    recording_db.expire_all()
    (summary,) = [row.summary for row in recording_db.query(ChartSubmission).all()]
    # JSON writes a NUL as "\u0000", which both databases store: the values read back as they were.
    assert summary["purpose"][0] == ["business", "c\x00ar", "home"]
    assert sorted(summary["approved"][0]) == ["no", "y\x00es"]


# Each case: whether the snapshot has a comparison dataset, the scan, what its record holds, and
# whether a rule holding the NUL reads back as its segment's training rows.
@pytest.mark.parametrize("comparison, scan, texts, nul_rule", [
    # A category only the comparison holds: the issue's value.
    (True, lambda s: s.scan_data_issues(), lambda scan: {i.value for i in scan.issues} >= {"bo\\x00at"}, False),
    # The order a row breaks: the issue's record names the row by its id.
    (False, lambda s: s.scan_data_issues(orderings=[("income", "loan")]),
     lambda scan: [i.record for i in scan.issues if i.issue == "order_violation"] == ["a\\x00007"], False),
    # The issue trees' rules write the NUL of a category as the other trees do.
    (False, lambda s: s.scan_bias_sources(auto=True),
     lambda scan: any('`purpose` == "c\\x00ar"' in segment.business_rule for segment in scan.segments), True),
    (True, lambda s: s.scan_drift_metrics_rca(),
     lambda scan: any('"c\\x00ar"' in segment.business_rule for segment in scan.segments), False),
], ids=["unrecognized category", "order violation", "bias-source issue trees", "drift root causes"])
def test_a_scan_records_data_values_holding_a_nul(recording_db, comparison, scan, texts, nul_rule):
    later = dataset(applications(seed=1, purposes=("c\x00ar", "home", "bo\x00at")), "later") if comparison else None
    snapshot = snapshot_of(later)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        segments, _, _ = scan(snapshot)
    recorded = only_scan(recording_db)
    assert texts(recorded)
    assert all("\x00" not in s.business_rule for s in recorded.segments)
    # Each recorded rule is the rule the scan gave, and reads back as its segment's rows.
    rules = dict(zip(segments["business_rule"], segments["mask"]))
    frame = snapshot.dataset.features_training
    read_back = 0
    for segment in recorded.segments:
        mask = rules[segment.business_rule]
        if segment.business_rule != "all" and len(mask) == len(frame):
            np.testing.assert_array_equal(query_eval(frame, segment.business_rule), np.asarray(mask, bool))
            read_back += "\\x00" in segment.business_rule
    assert read_back > 0 or not nul_rule


def test_categories_that_differ_by_a_nul_or_its_escape_are_recorded_as_two_values(recording_db):
    later = dataset(applications(seed=1, purposes=("c\x00ar", "bo\x00at", "bo\\x00at")), "later")
    snapshot = projects.open("nul").snapshots.create(name="s", dataset=dataset(applications(), "base"),
                                                     comparison_dataset=later, model=None,
                                                     bias_params=BiasParams(**PARAMS))
    snapshot.scan_data_issues()
    recorded = [i.value for i in only_scan(recording_db).issues if i.issue == "unrecognized_category"]
    assert sorted(map(read_back, recorded)) == ["bo\x00at", "bo\\x00at"]
