import datetime

import pytest
import sqlalchemy as sa

import kirv.db.models as models
from kirv.db.models import (
    Base,
    ChartSubmission,
    Config,
    Contributor,
    Data,
    DataConfig,
    DataFeatureProfile,
    Issue,
    IssueAggregate,
    Metric,
    Migration,
    Model,
    Project,
    Scan,
    ScanConfig,
    ScanStatus,
    ScanType,
    SchemaVersion,
    Segment,
    Snapshot,
    User,
)
from kirv.db.models.scan import SCAN_TYPE_MAP, ScanType_
from kirv.snapshot_stage import SnapshotStage, SnapshotStatus

TABLES = {
    "chartsubmission", "datafeatureprofile", "config", "contributor", "data", "dataconfig", "model", "migration",
    "project", "scan", "scanconfig", "scantype", "issue", "metric", "segment", "issueaggregate", "schema_version",
    "snapshot", "users", "projectkpis",
}


def test_index_registers_every_table_and_offers_its_names():
    assert set(Base.metadata.tables) == TABLES
    assert len(models.__all__) == 25
    ns = {}
    exec("from kirv.db.models import *", ns)
    assert set(ns) - {"__builtins__"} == set(models.__all__)
    assert "ScanType_" not in models.__all__ and "ScanType_" not in ns
    assert models.session.get_session is models.get_session


@pytest.mark.parametrize(
    "record, table, columns",
    [
        (Config, "config", ["key", "value"]),
        (Contributor, "contributor", ["id", "user_id", "project_id", "read_only"]),
        (DataConfig, "dataconfig", ["id", "data_id", "config_details"]),
        (Data, "data", ["id", "name", "hash"]),
        (ChartSubmission, "chartsubmission", ["id", "hash", "created", "summary"]),
        (DataFeatureProfile, "datafeatureprofile",
         ["id", "hash", "created", "feature", "type", "distinct_values", "maximum_value", "minimum_value",
          "num_missing_values", "percentage_missing_values"]),
        (Migration, "migration", ["name", "date"]),
        (User, "users", ["id", "username", "password", "full_name", "is_active", "roles", "created", "modified"]),
        (Project, "project", ["id", "name", "deleted", "owner_id", "created", "modified", "selection_criteria"]),
        (Model, "model", ["id", "architecture", "label", "created"]),
        (Snapshot, "snapshot",
         ["id", "pipeline_id", "run_id", "created", "name", "project_id", "model_id", "data_id",
          "comparison_data_id", "stage", "status", "significant_features", "meta"]),
        (Scan, "scan",
         ["id", "scantype_id", "name", "created", "modified", "snapshot_id", "start_time", "end_time", "status",
          "log", "meta"]),
        (ScanConfig, "scanconfig", ["id", "scan_id", "config"]),
        (ScanType, "scantype", ["id", "name"]),
        (Issue, "issue",
         ["id", "scan_id", "segment_id", "issue", "feature", "metric", "metric_value", "measure", "measure_value",
          "lower_threshold", "upper_threshold", "value", "record"]),
        (IssueAggregate, "issueaggregate",
         ["id", "scan_id", "issue_name", "feature_count", "segment_count", "issues_tested_count",
          "issues_found_count", "metric", "measure", "lower_threshold", "upper_threshold"]),
        (Segment, "segment",
         ["id", "scan_id", "name", "business_rule", "volume", "volume_percent_total", "parent_id", "metric_tag"]),
        (Metric, "metric", ["id", "scan_id", "name", "value", "privileged", "unprivileged"]),
        (SchemaVersion, "schema_version", ["version"]),
    ],
)
def test_tables_and_columns_follow_the_wire_format(record, table, columns):
    assert record.__tablename__ == table
    assert [c.name for c in record.__table__.columns] == columns
    assert record.__module__.startswith("kirv.db.models.")


def test_sqlite_schema_keeps_the_declared_types_and_keys(tmp_path):
    engine = models.session._make_engine("sqlite:///" + str(tmp_path / "s.db"))
    Base.metadata.create_all(bind=engine)
    inspector = sa.inspect(engine)
    types = {c["name"]: str(c["type"]) for c in inspector.get_columns("dataconfig")}
    assert types["data_id"] == "VARCHAR"
    fks = inspector.get_foreign_keys("datafeatureprofile")
    assert [(f["constrained_columns"], f["referred_table"], f["referred_columns"]) for f in fks] == [
        (["hash"], "data", ["hash"])
    ]
    assert {c["name"]: str(c["type"]) for c in inspector.get_columns("scan")}["status"] == "VARCHAR(9)"
    snapshot_types = {c["name"]: str(c["type"]) for c in inspector.get_columns("snapshot")}
    assert (snapshot_types["stage"], snapshot_types["status"]) == ("VARCHAR(14)", "VARCHAR(7)")
    engine.dispose()


def test_foreign_keys_are_valid_on_every_backend(db, db_engine):
    inspector = sa.inspect(db_engine)
    data_id = {c["name"]: c["type"] for c in inspector.get_columns("dataconfig")}["data_id"]
    profile_fks = inspector.get_foreign_keys("datafeatureprofile")
    if db_engine.dialect.name == "sqlite":
        assert isinstance(data_id, sa.String) and len(profile_fks) == 1
    else:
        # Typed like the key it points to, and no foreign key onto the non-unique checksum.
        assert isinstance(data_id, sa.Integer) and profile_fks == []
    assert {(f["referred_table"], tuple(f["referred_columns"])) for f in inspector.get_foreign_keys("dataconfig")} == {
        ("data", ("id",))
    }


def test_every_record_round_trips_with_its_relations(db):
    user = User.get_current_user(db)
    other = User(username="ann", full_name="Ann", roles="admin,viewer")
    project = Project(name="credit", owner=user, selection_criteria="{}")
    db.add_all([other, project])
    db.add(Contributor(user=other, project=project))
    model = Model(architecture="RandomForest", label="rf")
    base_data = Data(name="train", hash="h1", config=DataConfig(config_details={"dataset": {"x": 1}}))
    comparison = Data(name="test", hash="h1")
    snapshot = Snapshot(
        name="s", pipeline_id="p", run_id="r", project=project, model=model, data=base_data,
        comparison_data=comparison, stage=SnapshotStage.PRODUCTION, status=SnapshotStatus.FINAL,
        significant_features="a,b", meta={"k": [1.5]},
    )
    db.add(snapshot)
    db.add_all([
        DataFeatureProfile(hash="h1", feature="age", type=2, distinct_values=3, maximum_value=9.0, minimum_value=1.0),
        DataFeatureProfile(hash="h1", feature="sex", type=1, distinct_values=2),
        ChartSubmission(hash="h1", summary={"age": [1, 2]}),
    ])
    scan = Scan(name="Scan 1", snapshot=snapshot, status=ScanStatus.STARTED,
                type=ScanType(name=ScanType_.BIAS_METRICS.value))
    db.add(scan)
    db.commit()
    root = Segment(name="all", business_rule="", volume=10, volume_percent_total=1.0)
    child = Segment(name="old", business_rule="age > 30", volume=4, volume_percent_total=0.4, parent=root)
    scan.segments = [root, child]
    scan.metrics = [Metric(name="acc", value=0.9)]
    scan.issues = [Issue(issue="feature_drift_above_threshold", feature="age", segment=child, metric_value=0.2)]
    scan.issuesaggregate = [IssueAggregate(issue_name="feature_drift_above_threshold", issues_found_count=3)]
    scan.config = ScanConfig(config={"scan_bias_metrics": {"threshold": 0.1}})
    scan.status = ScanStatus.COMPLETED
    db.commit()
    ids = dict(user=user.id, other=other.id, project=project.id, snapshot=snapshot.id, scan=scan.id,
               base=base_data.id, comparison=comparison.id, model=model.id, child=child.id, root=root.id)
    db.remove()

    # A new session reads everything back from the database.
    s = db()
    snap = s.get(Snapshot, ids["snapshot"])
    assert isinstance(snap.id, str) and snap.id and isinstance(snap.created, datetime.datetime)
    assert (snap.stage, snap.status) == (SnapshotStage.PRODUCTION, SnapshotStatus.FINAL)
    assert snap.meta == {"k": [1.5]}
    assert snap.project.id == ids["project"] and snap.model.id == ids["model"]
    assert (snap.data.id, snap.comparison_data.id) == (ids["base"], ids["comparison"])
    assert snap.data.config.config_details == {"dataset": {"x": 1}}
    assert snap.data.config.data is snap.data
    assert snap.comparison_data.config is None
    # Both data rows of checksum h1 list both of its profiles.
    assert sorted(p.feature for p in snap.data.feature_profiles) == ["age", "sex"]
    assert sorted(p.feature for p in snap.comparison_data.feature_profiles) == ["age", "sex"]
    profile = s.query(DataFeatureProfile).filter_by(feature="sex").one()
    assert (profile.num_missing_values, profile.percentage_missing_values) == (0, 0.0)
    assert isinstance(s.query(ChartSubmission).one().created, datetime.datetime)

    project_row = s.get(Project, ids["project"])
    assert project_row.owner.username == "demo" and project_row.deleted is False
    assert [x.id for x in project_row.snapshots] == [ids["snapshot"]]
    assert [c.user.username for c in project_row.contributors] == ["ann"]
    ann = s.get(User, ids["other"])
    assert [c.project.id for c in ann.users] == [ids["project"]] and ann.users[0].read_only is False
    assert ann.rolenames == ["admin", "viewer"] and ann.is_active is True

    scan_row = snap.scans[0]
    assert scan_row.id == ids["scan"] and scan_row.snapshot is snap
    assert scan_row.status is ScanStatus.COMPLETED and scan_row.modified is not None
    assert scan_row.type.name == "BIAS METRICS"
    assert scan_row.config.config == {"scan_bias_metrics": {"threshold": 0.1}}
    assert [m.name for m in scan_row.metrics] == ["acc"]
    assert scan_row.issuesaggregate[0].issues_found_count == 3.0
    issue = scan_row.issues[0]
    assert issue.segment.id == ids["child"] and issue.scan is scan_row
    segments = {x.id: x for x in scan_row.segments}
    assert segments[ids["child"]].parent_id == ids["root"]
    assert [c.id for c in segments[ids["root"]].children] == [ids["child"]]
    assert segments[ids["root"]].parent is None
    # Enumerations are stored by member name.
    stored = s.execute(sa.text("SELECT status FROM scan")).scalar_one()
    stage = s.execute(sa.text("SELECT stage FROM snapshot")).scalar_one()
    assert (stored, stage) == ("COMPLETED", "PRODUCTION")


def test_text_keys_and_stamps_are_set_at_insert(db):
    a, b, fixed = Model(), Model(), Model(id="mine")
    assert a.id is None and a.created is None
    db.add_all([a, b, fixed])
    db.commit()
    assert a.id and b.id and a.id != b.id and fixed.id == "mine"
    configs = [DataConfig(), DataConfig()]
    db.add_all(configs)
    db.commit()
    assert configs[0].id != configs[1].id
    project = Project(name="p")
    db.add(project)
    db.commit()
    created = project.created
    assert project.modified is None and project.deleted is False
    project.name = "q"
    db.commit()
    assert project.modified is not None and project.created == created
    stamp = datetime.datetime(2020, 1, 2, 3, 4, 5)
    db.add(ChartSubmission(hash="x", created=stamp))
    db.commit()
    assert db.query(ChartSubmission).filter_by(hash="x").one().created == stamp


def test_config_settings(db):
    assert Config.get(db, "missing") is None
    assert db.query(Config).filter_by(key="missing").count() == 0
    assert Config.get_current_project_id(db) is None
    Config.set(db, Config.CURRENT_PROJECT, "12")
    Config.set(db, "telemetry-enabled", True)
    Config.set(db, "telemetry-enabled", False)
    Config.set(db, "nothing", None)
    db.remove()
    assert Config.get_current_project_id(db) == "12"
    assert Config.get(db, "telemetry-enabled") is False and Config.get(db, "nothing") is None
    assert db.query(Config).filter_by(key="telemetry-enabled").count() == 1
    assert str(db.get(Config, "telemetry-enabled")) == "<KIRV:Config telemetry-enabled=False>"
    assert (Config.CURRENT_PROJECT, Config.UUID, Config.TELEMETRY_ENABLED) == (
        "current-project", "uuid", "telemetry-enabled")


def test_default_user_is_created_once(db):
    first = User.get_current_user(db)
    assert (first.username, first.is_active, first.password, first.full_name, first.roles, first.modified) == (
        "demo", True, None, None, None, None)
    assert first.created is not None
    assert User.get_current_user(db) is first
    assert db.query(User).count() == 1
    db.add(User(username="demo"))
    db.commit()
    with pytest.raises(sa.exc.MultipleResultsFound):
        User.get_current_user(db)


@pytest.mark.filterwarnings("ignore:Object of type <Project> not in session")
def test_project_to_db_uses_the_default_user(db):
    class UserProject:
        name = "credit"
        _selection_criteria = None

    record = Project.to_db(db, UserProject())
    assert record.owner.username == "demo" and record.id is None and record not in db
    Project.to_db(db, UserProject())
    assert db.query(User).count() == 1
    db.add(record)
    db.commit()
    assert record.owner_id == record.owner.id and record.selection_criteria is None


def test_passwords_are_stored_as_salted_hashes(db):
    alice = User(username="alice", password="s3cret")
    bob = User(username="bob", password="s3cret")
    db.add_all([alice, bob])
    db.commit()
    stored = db.execute(sa.text("SELECT password FROM users ORDER BY username")).scalars().all()
    assert all("s3cret" not in value and value.startswith("scrypt$") for value in stored)
    assert stored[0] != stored[1]  # salted
    assert alice.verify_password("s3cret") and not alice.verify_password("wrong")
    assert not User(username="nobody").verify_password("")


@pytest.mark.parametrize(
    "name, write",
    [
        ("carol", lambda db: db.query(User).filter_by(username="carol").update({"password": "s3cret"})),
        ("carol", lambda db: db.execute(sa.update(User).where(User.username == "carol").values(password="s3cret"))),
        ("dave", lambda db: db.execute(sa.insert(User).values(username="dave", password="s3cret"))),
        ("dave", lambda db: db.execute(sa.insert(User), [{"username": "dave", "password": "s3cret"}])),
    ],
    ids=["orm-update", "core-update", "core-insert", "bulk-insert"],
)
def test_passwords_written_in_bulk_are_hashed_too(db, name, write):
    db.add(User(username="carol"))
    db.commit()
    write(db)
    db.commit()
    db.expire_all()
    stored = db.execute(sa.text("SELECT password FROM users WHERE username = :n"), {"n": name}).scalar_one()
    assert stored.startswith("scrypt$") and "s3cret" not in stored
    # Hashed once: a hash is not hashed again on its way to the database.
    assert db.query(User).filter_by(username=name).one().verify_password("s3cret")


def _copy_hash(db, alice):
    bob = User(username="bob")
    bob.password = alice.password
    db.add(bob)
    return bob


def _merge_detached(db, alice):
    db.expunge(alice)
    alice.full_name = "Alice A."
    return db.merge(alice)


@pytest.mark.parametrize("reuse", [_copy_hash, _merge_detached], ids=["copied-hash", "merged-detached-user"])
def test_a_stored_hash_assigned_again_is_kept(db, reuse):
    alice = User(username="alice", password="s3cret")
    db.add(alice)
    db.commit()
    stored = alice.password
    user = reuse(db, alice)
    db.commit()
    db.expire_all()
    assert user.password == stored and user.verify_password("s3cret")


def test_user_lookups_use_the_thread_session():
    from kirv.db.models import get_session

    session = get_session()
    user = User.get_current_user(session)
    assert User.lookup("demo") is user
    assert User.identify(user.id) is user
    assert User.lookup("nobody") is None and User.identify(987654) is None


@pytest.mark.parametrize(
    "roles, names", [("a,b", ["a", "b"]), ("a, b", ["a", " b"]), ("", [""]), (None, [])]
)
def test_rolenames(roles, names):
    assert User(roles=roles).rolenames == names


def test_text_forms_and_field_lists():
    user = User(username="demo")
    assert repr(user) == '<User [None] demo "None">' and user.identity is None
    assert user.__json__() == ("id", "username", "full_name", "is_active", "roles")
    assert Project().__json__() == (
        "id", "name", "owner_id", "created", "modified", "owner", "selection_criteria", "deleted")
    assert Contributor().__json__() == ("id", "user_id", "project_id", "read_only")
    assert len(Snapshot().__json__()) == 13 and Snapshot().__json__()[-1] == "meta"
    assert repr(SchemaVersion(version=7)) == "<KIRV:Schema version 7>"
    assert repr(SchemaVersion()) == "<KIRV:Schema version None>"
    segment = Segment(id="abc", scan_id="s1", business_rule="age > 30", volume_percent_total=0.25)
    assert repr(segment) == "<Segment abc: s1 age > 30 0.25>"
    segment.volume_percent_total = None
    assert repr(segment).endswith("None>")
    assert Data.summary is None and Data().summary is None
    assert Data.__annotations__ == {"config": DataConfig}


@pytest.mark.parametrize(
    "start, end, seconds",
    [
        ((10, 0, 0, 0), (10, 1, 30, 500000), 90.5),
        ((10, 0, 2, 0), (10, 0, 0, 0), -2.0),
        (None, (10, 0, 0, 0), 0),
        ((10, 0, 0, 0), None, 0),
    ],
)
def test_scan_duration(start, end, seconds):
    def at(t):
        return None if t is None else datetime.datetime(2024, 1, 1, *t)

    assert Scan(start_time=at(start), end_time=at(end)).duration == seconds


def test_scan_enumerations():
    assert [m.value for m in ScanStatus] == ["started", "completed", "failed"]
    assert len(ScanType_) == 11 and ScanType_.DATA_ISSUES.value == "DATA ISSUES"
    assert SCAN_TYPE_MAP["DATA ISSUES"] == "Data" and "DATA_ISSUES" not in SCAN_TYPE_MAP
    assert sorted(set(SCAN_TYPE_MAP.values())) == ["Accuracy", "Bias", "Data", "Drift", "Leakage"]
    assert set(SCAN_TYPE_MAP) == {m.value for m in ScanType_}


def test_relations_update_both_sides_in_memory():
    scan, snapshot, parent = Scan(), Snapshot(), Segment()
    scan.snapshot = snapshot
    assert snapshot.scans == [scan]
    issue = Issue()
    scan.issues.append(issue)
    assert issue.scan is scan
    kids = [Segment(parent=parent) for _ in range(3)]
    assert parent.children == kids


def test_template_module_adds_its_table_only_when_imported(tmp_path):
    import subprocess
    import sys

    code = f"""
import kirv, sys
from kirv.db.models import Base, session
assert "template" not in Base.metadata.tables and "kirv.db.models.__template__" not in sys.modules
import kirv.db.models.__template__ as t
from kirv.db.models.__template__ import Template
assert "template" in Base.metadata.tables and t.Template is Template
assert t.__doc__.startswith("\\nBlank Template for new models")
from sqlalchemy.orm import Session
engine = session._make_engine("sqlite:///{tmp_path / 't.db'}")
Base.metadata.create_all(engine)
with Session(engine) as s:
    row = Template(name="a")
    s.add(row)
    s.commit()
    assert row.created is not None and row.modified is None
    row.name = "b"
    s.commit()
    assert row.modified is not None
print("ok")
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.stdout == "ok\n", out.stderr
