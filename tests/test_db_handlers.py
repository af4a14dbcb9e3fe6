"""Recording handlers: what projects, datasets, snapshots and scans leave in the local database."""
import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LogisticRegression
from sqlalchemy import inspect as sa_inspect, text

from kirv import projects
from kirv.config import kirv_config
from kirv.db import handlers
from kirv.db.events import EVENT_HANDLERS, Events, handle_event
from kirv.db.models import (Contributor, ProjectKpis, Data, DataConfig, Issue as IssueRecord, Metric, Model, Project as ProjectRecord,
                            Scan, ScanStatus, ScanType, Segment as SegmentRecord, Snapshot as SnapshotRecord, User)
from kirv.datasets.pandas.base_pandas_dataset import query_eval
from kirv.db.models.scan import ScanType_
from kirv.model import Model as UserModel
from kirv.pipeline import PipelineState
from recording_support import (FakePipeline, aggregate, bias_dataset, issue, read_back, recording_db,  # noqa: F401
                               seen, segment, simple_dataset)


# ---------------------------------------------------------------------------------------------
# Registration and look-up
# ---------------------------------------------------------------------------------------------

REGISTRATIONS = [
    (Events.PROJECT_CREATED, {"store_created_project"}),
    (Events.PROJECT_UPDATED, {"store_updated_project"}),
    (Events.PROJECT_KPIS_UPDATED, {"store_updated_kpis"}),
    (Events.DB_RECORD_CREATED, {"push_content_to_dashboard"}),
    (Events.VALIDATE_PERMISSIONS_TO_RUN_PIPELINE, {"validate_permissions_to_run_pipeline"}),
    (Events.SNAPSHOT_CREATED, {"store_created_snapshot", "record_distributions", "record_dataprofile"}),
    (Events.SCAN_STARTED, {"scan_started"}),
    (Events.SCAN_FINISHED, {"scan_finished"}),
    (Events.SUMMARY_CREATED, {"push_content_to_dashboard"}),
    (Events.DATA_PROFILE_CREATED, {"push_content_to_dashboard"}),
    (Events.DATASET_CREATED, {"store_created_dataset"}),
]


@pytest.mark.parametrize("event, names", REGISTRATIONS)
def test_each_event_holds_its_handlers_once_registered_twice(event, names):
    handlers.register_db_handlers()
    ours = [h for h in EVENT_HANDLERS[event] if getattr(h, "__module__", None) == "kirv.db.handlers"]
    assert sorted(h.__name__ for h in ours) == sorted(names)
    assert handlers.__all__ == ["register_db_handlers"]


def test_get_or_create_adds_a_new_record_at_once_so_the_same_keys_find_it(recording_db):
    made = handlers.get_or_create(recording_db, Data, name="d", hash="c")
    assert made in recording_db and made.id is None
    assert handlers.get_or_create(recording_db, Data, name="d", hash="c") is made
    recording_db.commit()
    assert recording_db.query(Data).count() == 1
    assert handlers.get_record(recording_db, Data, name="d", hash="c") is made
    assert handlers.get_record(recording_db, Data, name="other", hash="c") is None


# ---------------------------------------------------------------------------------------------
# Projects and datasets
# ---------------------------------------------------------------------------------------------

def test_new_and_renamed_projects(recording_db, seen):
    project = projects.Project("p")
    record = recording_db.get(ProjectRecord, project.id)
    assert record.name == "p" and record.owner.username == "demo"
    assert recording_db.get(ProjectKpis, project.id).kpis == project.kpis
    assert [r for kind, r in seen] == [record]
    project.name = "q"
    assert recording_db.get(ProjectRecord, project.id).name == "q" and record.modified is not None
    assert recording_db.query(ProjectRecord).count() == 1
    projects.Project("p")
    assert recording_db.query(ProjectRecord).count() == 2


def test_kpis_are_stored_without_nan_and_read_back_when_opened(recording_db):
    project = projects.open("kpi-project")
    project.update_kpis(nr_pipelines_run=np.int64(2), data_pipeline_kpis={
        "percentage_fn_privileged": 0.25, "percentage_fn_unprivileged": float("nan"),
        "diff_priv_unpriv_due_mislabel": np.float64(0.5), "additional_good_customers_potential_gain": 3})
    recording_db.expire_all()
    stored = recording_db.get(ProjectKpis, project.id).kpis
    assert stored["nr_pipelines_run"] == 2 and stored["percentage_fn_unprivileged"] is None
    reopened = projects.open("kpi-project")
    assert reopened.kpis["diff_priv_unpriv_due_mislabel"] == 0.5
    assert reopened.kpis["data_pipeline_kpis"][0]["percentage_fn_privileged"] == 0.25


def test_builder_datasets_are_recorded_with_their_configuration(recording_db):
    first = simple_dataset(name="d")
    again = simple_dataset(name="d")
    data = recording_db.query(Data).all()
    assert len(data) == 1 and data[0].hash == first.overall_checksum == again.overall_checksum
    configs = recording_db.query(DataConfig).all()
    assert len(configs) == 2 and [c.data_id for c in configs].count(None) == 1
    assert data[0].config.config_details["dataset"]["label"] == "approved"
    unnamed = [simple_dataset(name=""), simple_dataset(name="")]
    names = {d.name for d in recording_db.query(Data).all()}
    assert {u.id for u in unnamed} <= names


def test_a_dataset_raised_outside_any_configuration_stores_none(recording_db):
    dataset = simple_dataset(name="plain")
    handle_event(Events.DATASET_CREATED, dataset)
    record = recording_db.query(Data).filter_by(name="plain").one()
    assert record.config.config_details is None


@pytest.mark.parametrize("owner, contributor, expected", [
    (True, None, True), (False, False, True), (False, True, False), (False, None, False)])
def test_rights_check(recording_db, owner, contributor, expected):
    project = projects.Project("rights")
    record = recording_db.get(ProjectRecord, project.id)
    if not owner:
        other = User(username="someone")
        recording_db.add(other)
        recording_db.flush()
        record.owner_id = other.id
    if contributor is not None:
        user = User.get_current_user(recording_db)
        recording_db.add(Contributor(user_id=user.id, project_id=project.id, read_only=contributor))
    recording_db.commit()
    handle_event(Events.VALIDATE_PERMISSIONS_TO_RUN_PIPELINE, project)
    assert project.run_validated is expected


def test_rights_check_leaves_a_project_without_identifier_alone():
    project = projects.Project.__new__(projects.Project)
    project.id, project.run_validated = None, "untouched"
    handlers.validate_permissions_to_run_pipeline(project)
    assert project.run_validated == "untouched"


# ---------------------------------------------------------------------------------------------
# Snapshots
# ---------------------------------------------------------------------------------------------

def test_snapshot_records_share_data_and_model_records(recording_db, seen):
    project = projects.open("snaps")
    dataset = bias_dataset(name="d")
    model = UserModel(model_architecture=LogisticRegression(), model_label="m")
    first = project.snapshots.create(name="a", dataset=dataset, model=model, significant_features=["x", "y"])
    second = project.snapshots.create(name="b", dataset=dataset, model=UserModel(model_architecture=LogisticRegression(), model_label="m"))
    a, b = recording_db.get(SnapshotRecord, first.id), recording_db.get(SnapshotRecord, second.id)
    assert a.data_id == b.data_id == recording_db.query(Data).filter_by(name="d").one().id
    assert a.comparison_data_id is None and a.model_id == b.model_id
    assert recording_db.query(Model).count() == 1
    assert (a.significant_features, b.significant_features) == ("x,y", "")
    assert ("record", a) in seen


def test_a_comparison_dataset_with_the_base_key_shares_its_record(recording_db):
    base = bias_dataset(name="twin")
    twin = bias_dataset(name="twin")
    recording_db.query(DataConfig).delete()
    recording_db.query(Data).delete()
    recording_db.commit()
    snapshot = projects.open("twins").snapshots.create(name="t", dataset=base, comparison_dataset=twin, model=None)
    record = recording_db.get(SnapshotRecord, snapshot.id)
    assert record.data_id == record.comparison_data_id
    assert recording_db.query(Data).count() == 1


def test_a_snapshot_of_a_dashboard_only_project_stores_the_project_first(recording_db):
    remote = projects.Project(name="remote", _id="dash-1")
    snapshot = remote.snapshots.create(name="s", dataset=bias_dataset(name="r"), model=None)
    assert recording_db.get(ProjectRecord, "dash-1").name == "remote"
    assert recording_db.get(SnapshotRecord, snapshot.id).project_id == "dash-1"


def test_a_snapshot_without_dataset_stores_nothing(recording_db):
    project = projects.open("empty")
    with pytest.raises(ValueError, match="no base dataset") as refused:
        project.snapshots.create(name="none", dataset=None, model=None)
    # The message names the snapshot and what to pass instead.
    assert str(refused.value).startswith("Snapshot has no base dataset: the snapshot 'none' was given dataset=None")
    assert "BiasDatasetBuilder.dataset(" in str(refused.value) and "SimpleDatasetBuilder.dataset(" in str(refused.value)
    assert recording_db.query(SnapshotRecord).count() == 0


# ---------------------------------------------------------------------------------------------
# Scans
# ---------------------------------------------------------------------------------------------

@pytest.fixture
def snapshot(recording_db):
    return projects.open("scans").snapshots.create(name="s", dataset=bias_dataset(name="scanned"), model=None)


def start(snapshot, scan_type=ScanType_.BIAS_METRICS):
    ref = {}
    handle_event(Events.SCAN_STARTED, snapshot, ref, scan_type)
    return ref["scan"]


def test_scans_are_numbered_per_snapshot_and_share_their_type(recording_db, snapshot):
    other = snapshot.project.snapshots.create(name="o", dataset=snapshot.dataset, model=None)
    names = [start(snapshot).name, start(snapshot, ScanType_.DRIFT_METRICS).name, start(other).name, start(snapshot).name]
    assert names == ["Scan 1", "Scan 2", "Scan 1", "Scan 3"]
    assert sorted(t.name for t in recording_db.query(ScanType).all()) == ["BIAS METRICS", "DRIFT METRICS"]
    scan = recording_db.query(Scan).first()
    assert scan.status == ScanStatus.STARTED and scan.end_time is None and scan.start_time is not None


def test_a_finished_scan_stores_its_results_linked(recording_db, snapshot, tmp_path):
    scan = start(snapshot)
    first = FakePipeline(segments=[segment("all", "all"), segment("young", "age < 30", parent="all"),
                                   segment("orphan", "x > 1", parent="nowhere")],
                         issues=[issue(segment_name="young"), issue(segment_name="missing")],
                         aggregates=[aggregate()], metrics={"accuracy": 0.8, "count": np.int64(3), "n": 2})
    second = FakePipeline(segments=[segment("all", "all", tags=()), segment("sub", "y", parent="age < 30")],
                          issues=[issue(segment_name="all")])
    second.store.computed_metrics = {"FakePipeline": [{"accuracy": 1}]}
    second.store.protected_metrics = {"FakePipeline": [{"accuracy": ("privileged", 0.7, "unprivileged", 0.6)}]}
    for p in (first, second):
        p.run()
    config = tmp_path / "config.json"
    config.write_text('{"scan_bias_metrics": {"thresholds": {}}}')
    with kirv_config(str(config)):
        handle_event(Events.SCAN_FINISHED, snapshot, scan, [first, second], None)
    recording_db.expire_all()
    stored = recording_db.get(Scan, scan.id)
    assert stored.status == ScanStatus.COMPLETED and stored.end_time is not None
    assert len(stored.segments) == 5
    segments = {(s.name, s.metric_tag): s for s in stored.segments}
    assert segments[("young", ":t:")].parent is segments[("all", ":t:")]
    assert segments[("orphan", ":t:")].parent is None
    assert segments[("sub", ":t:")].parent is None  # its parent rule is only in the other pipeline
    assert segments[("all", "::")].parent is None
    links = sorted((i.segment.name if i.segment else "", i.segment.scan_id if i.segment else "")
                   for i in stored.issues)
    assert links == [("", ""), ("all", scan.id), ("young", scan.id)]
    first_all = [s for s in stored.segments if s.name == "all" and s.metric_tag == ":t:"][0]
    assert [i.segment for i in stored.issues if i.segment and i.segment.name == "all"] == [first_all]
    metrics = sorted(((m.name, m.value, m.privileged, m.unprivileged) for m in stored.metrics), key=repr)
    assert metrics == sorted([("accuracy", 0.8, None, None), ("accuracy", 1.0, None, None),
                              ("accuracy", None, 0.7, 0.6), ("count", 3.0, None, None), ("n", 2.0, None, None)], key=repr)
    agg = stored.issuesaggregate[0]
    assert (agg.feature_count, agg.segment_count, agg.issues_tested_count, agg.issues_found_count) == (1, 1, 3, 1)
    assert stored.config.config == {"scan_bias_metrics": {"thresholds": {}}}


def test_texts_holding_a_nul_are_recorded_escaped_and_the_others_as_they_are(recording_db, snapshot):
    # Data values (a category, a label, an id) reach the texts of the results; PostgreSQL stores no NUL.
    from kirv.pipeline_output import Issue

    def found(segment_name, value, record):
        return Issue(name="unrecognized_category", feature="purpose", segment=segment_name, measure=None,
                     measure_value=None, metric=None, metric_value=None, threshold=(0.0, 1.0), value=value,
                     record=record)

    scan = start(snapshot)
    pipeline = FakePipeline(segments=[segment("c\x00ar", "`purpose` == 'c\x00ar'", tags=("t\x00",)),
                                      segment("back\\slash", "`a` == 'x\\\\y'")],
                            issues=[found("c\x00ar", "bo\x00at", "id a\x00\\1"), found("back\\slash", "a\\b", None)],
                            aggregates=[aggregate("kind\x00")], metrics={"m\x00": 0.5})
    pipeline.run()
    handle_event(Events.SCAN_FINISHED, snapshot, scan, [pipeline], None)
    recording_db.expire_all()
    stored = recording_db.get(Scan, scan.id)
    assert stored.status == ScanStatus.COMPLETED
    segments = {s.name: s for s in stored.segments}
    assert set(segments) == {"c\\x00ar", "back\\slash"}
    nul = segments["c\\x00ar"]
    assert (nul.business_rule, nul.metric_tag) == ("`purpose` == 'c\\x00ar'", ":t\\x00:")
    assert segments["back\\slash"].business_rule == "`a` == 'x\\\\y'"  # no NUL: as it was
    issues = {i.value: i for i in stored.issues}
    assert set(issues) == {"bo\\x00at", "a\\b"}
    assert issues["bo\\x00at"].record == "id a\\x00\\\\1" and issues["bo\\x00at"].segment is nul
    assert issues["a\\b"].segment is segments["back\\slash"]
    assert [a.issue_name for a in stored.issuesaggregate] == ["kind\\x00"]
    assert [m.name for m in stored.metrics] == ["m\\x00"]
    # A failed scan's log: the error may quote a data value.
    failed = start(snapshot)
    handlers.scan_failed(failed, None, "ValueError: no row holds 'c\x00ar'")
    recording_db.expire_all()
    assert recording_db.get(Scan, failed.id).log == "ValueError: no row holds 'c\\x00ar'"


# Data values a recorded text may stand for: a NUL, the four characters of its escape, backslashes
# before either, and backslashes that start no escape.
TEXTS = ["boat", "bo\x00at", "bo\\x00at", "bo\\\\x00at", "bo\\\x00at", "a\\b", "a\\", "\\\\", "\\x0", "\x00\\x00",
         "ü\x00€"]


def test_a_recorded_text_reads_back_as_its_value_and_no_two_values_share_one():
    recorded = [handlers.create_issue_record([], issue(value=text)).value for text in TEXTS]
    assert [read_back(r) for r in recorded] == TEXTS
    assert not any("\x00" in r for r in recorded)
    assert len(set(recorded)) == len(TEXTS)
    # What a reader takes as it is stays as it was.
    assert [r for r, text in zip(recorded, TEXTS) if r == text] == ["boat", "a\\b", "a\\", "\\x0"]


def test_an_issue_is_linked_to_the_segment_of_its_own_name_when_a_name_is_the_escape_of_another():
    segments = [handlers.create_segment_record(segment(name, "all")) for name in ["bo\x00at", "bo\\x00at"]]
    linked = [handlers.create_issue_record(segments, issue(segment_name=name)).segment
              for name in ["bo\\x00at", "bo\x00at"]]
    assert linked == segments[::-1]


@pytest.mark.parametrize("rule, value", [
    ('`a` == "p\\"q\x00"', 'p"q\x00'),     # an escaped quote before the NUL
    ('`a` == "c\\\\\x00"', "c\\\x00"),     # an escaped backslash before it
    ('`a` == "c\\\x00"', "c\\\x00"),       # a backslash that escapes nothing before it
    ("`a` == 'x\\\\y'", "x\\y"),           # no NUL: recorded as it is
])
def test_a_recorded_rule_selects_the_rows_its_rule_selects(rule, value):
    frame = pd.DataFrame({"a": [value, "x", 'p"q', "c\\x00", "c\\\\\x00"]})
    recorded = handlers.create_segment_record(segment("s", rule)).business_rule
    assert "\x00" not in recorded
    assert list(query_eval(frame, recorded)) == list(frame["a"] == value)


@pytest.mark.parametrize("states, status", [
    ([PipelineState.COMPLETE], ScanStatus.COMPLETED), ([], ScanStatus.COMPLETED),
    ([PipelineState.FAILED, PipelineState.COMPLETE], ScanStatus.FAILED),
    ([PipelineState.COMPLETE, PipelineState.RUNNING], ScanStatus.FAILED)])
def test_status_is_failed_unless_every_pipeline_completed(recording_db, snapshot, states, status):
    scan = start(snapshot)
    pipelines = []
    for state in states:
        p = FakePipeline()
        p.state = state
        pipelines.append(p)
    handle_event(Events.SCAN_FINISHED, snapshot, scan, pipelines, "scan_bias_metrics")
    assert recording_db.get(Scan, scan.id).status == status


def test_a_failing_finish_writes_nothing_and_leaves_the_session_usable(recording_db, snapshot):
    scan = start(snapshot)
    bad = FakePipeline(segments=[segment("all", "all")], issues=[issue()], metrics={"accuracy": "high"})
    bad.store.computed_metrics = {"FakePipeline": [{"accuracy": "high"}]}
    bad.run()
    with pytest.raises(ValueError, match="Metric accuracy has unknown value: 'high'"):
        handle_event(Events.SCAN_FINISHED, snapshot, scan, [bad], "scan_bias_metrics")
    projects.Project("after")  # an unrelated handler commits in the same session
    recording_db.expire_all()
    stored = recording_db.get(Scan, scan.id)
    assert stored.status == ScanStatus.STARTED and stored.end_time is None
    assert recording_db.query(SegmentRecord).count() == recording_db.query(IssueRecord).count() == 0
    assert recording_db.query(Metric).count() == 0
    assert recording_db.query(ProjectRecord).filter_by(name="after").count() == 1


def test_scan_failed_completes_a_started_scan_only(recording_db, snapshot):
    scan = start(snapshot)
    handlers.scan_failed(scan)
    assert (scan.status, scan.end_time is not None) == (ScanStatus.FAILED, True)
    done = start(snapshot)
    handle_event(Events.SCAN_FINISHED, snapshot, done, [], "scan_bias_metrics")
    handlers.scan_failed(done)
    assert done.status == ScanStatus.COMPLETED


@pytest.mark.parametrize("metric, fields", [
    ({"accuracy": 0.8}, (0.8, None, None)),
    ({"accuracy": 1}, (1.0, None, None)),
    ({"accuracy": np.int64(2)}, (2.0, None, None)),
    ({"accuracy": np.float32(0.5)}, (0.5, None, None)),
    ({"accuracy": float("nan")}, ("nan", None, None)),
    ({"accuracy": ("privileged", 0.7, "unprivileged", 0.6)}, (None, 0.7, 0.6)),
    ({"accuracy": 0.1, "other": 0.2}, (0.1, None, None)),
])
def test_metric_records(metric, fields):
    record = handlers.create_metric_record(metric)
    value = "nan" if isinstance(record.value, float) and np.isnan(record.value) else record.value
    assert record.name == "accuracy" and (value, record.privileged, record.unprivileged) == fields
    assert value is None or type(record.value) is float


@pytest.mark.parametrize("metric, message", [
    ({}, "Empty Metric: {}"),
    ({"accuracy": (1, 2)}, "Metric accuracy has unknown value: (1, 2) (expected float or tuple)"),
    ({"accuracy": "a"}, "Metric accuracy has unknown value: 'a' (expected float or tuple)")])
def test_metric_records_refused(metric, message):
    with pytest.raises(ValueError) as raised:
        handlers.create_metric_record(metric)
    assert str(raised.value) == message


def test_issue_records_store_texts_for_absent_fields():
    from kirv.pipeline_output import Issue

    absent = Issue(name="n", feature=None, segment="s", measure=None, measure_value=None, metric=None, metric_value=None,
                   threshold=(0.0, 1.0), value=None, record=None)
    record = handlers.create_issue_record([], absent)
    assert (record.feature, record.metric, record.measure, record.value, record.record, record.segment) == (
        "", "", "", "", "", None)
    zero = handlers.create_issue_record([], issue(value=0.0))
    assert zero.value == "0.0"


def test_metrics_of_a_pipeline_by_kind():
    p = FakePipeline()
    p.store.diff_metrics = {"FakePipeline": [{"a": 0.1}], "other": [{"b": 0.2}]}
    assert handlers.get_metric_from_pipeline(None, "diff") == []
    assert handlers.get_metric_from_pipeline(p, "diff") == [{"a": 0.1}]
    assert handlers.get_metric_from_pipeline(p, "computed") == []


# ---------------------------------------------------------------------------------------------
# Upgrading a database of the previous release
# ---------------------------------------------------------------------------------------------

def test_a_previous_release_database_gains_the_kpi_table_and_keeps_its_rows(db_engine, db_registry, monkeypatch):
    from kirv.db.migrate import migrate
    from kirv.db.models import Base
    from kirv.db.models import session as module

    previous = [t for name, t in Base.metadata.tables.items() if name != "projectkpis"]
    Base.metadata.create_all(db_engine, tables=previous)
    with db_engine.begin() as conn:
        conn.execute(text("INSERT INTO migration (name) VALUES ('0001_data_hash_index.sql')"))
        conn.execute(text("INSERT INTO project (id, name, deleted) VALUES ('old', 'kept', false)"))
    migrate(db_engine, db_registry)
    assert "projectkpis" in sa_inspect(db_engine).get_table_names()
    session = db_registry()
    names = [r[0] for r in session.execute(text("SELECT name FROM migration ORDER BY name"))]
    assert names == ["0001_data_hash_index.sql", "0002_project_kpis.sql"]
    monkeypatch.setattr(module, "_Session", db_registry)
    monkeypatch.setattr(module, "__migrated", True)
    kept = projects.open("kept")
    assert kept.id == "old" and kept.kpis["nr_issues_found"] == 0
    kept.update_kpis(nr_issues_found=4)
    assert projects.open("kept").kpis["nr_issues_found"] == 4
