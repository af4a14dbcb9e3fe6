"""What a failed database call leaves behind: a lost PostgreSQL connection, a session whose flush
failed, a database that may only be read, and texts that no database of kirv can store."""
import json
import os
import subprocess
import sys

import pytest
import sqlalchemy as sa
from sklearn.linear_model import LogisticRegression
from sqlalchemy.pool import NullPool

import kirv
from kirv import projects
from kirv.db.models import Config, Data, Model, Project as ProjectRecord, Snapshot as SnapshotRecord
from kirv.model import Model as UserModel
from recording_support import bias_dataset, frame, recording_db, simple_dataset  # noqa: F401

postgresql = pytest.mark.parametrize("db_dsn", ["postgresql"], indirect=True)


def end_other_connections(dsn):
    """Ends every other connection to the test database on the server, as a restart does."""
    admin = sa.create_engine(dsn, poolclass=NullPool)
    with admin.connect() as conn:
        ended = conn.execute(sa.text("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
                                     "WHERE datname = current_database() AND pid <> pg_backend_pid()")).scalar()
    admin.dispose()
    return ended


def kpis_update(project, snapshot):
    project.update_kpis(nr_issues_found=1)
    return projects.open("credit").kpis["nr_issues_found"] == project.kpis["nr_issues_found"] > 0


# Each call after the connection was lost (given the project and its snapshot), and what it answers.
CALLS = {
    "list projects": (lambda p, s: [x.name for x in projects.get_all_projects()], ["credit"]),
    "open a project": (lambda p, s: projects.open("credit").id == p.id, True),
    "make a project": (lambda p, s: projects.open("new").name, "new"),
    "list snapshots": (lambda p, s: [x.name for x in p.snapshots.get_all()], ["first"]),
    "snapshot by name": (lambda p, s: p.snapshots.get_by_name("first").id == s.id, True),
    "snapshot by id": (lambda p, s: p.snapshots.get_by_id(s.id).name, "first"),
    "make a snapshot": (lambda p, s: p.snapshots.create(name="second", dataset=simple_dataset(), model=None).name,
                        "second"),
    "scan": (lambda p, s: len(s.scan_data_issues()), 3),
    "update KPIs": (kpis_update, True),
}


@postgresql
@pytest.mark.parametrize("call", list(CALLS))
def test_the_call_after_a_lost_connection_answers(recording_db, db_dsn, call):
    project = projects.open("credit")
    snapshot = project.snapshots.create(name="first", dataset=simple_dataset(), model=None)
    project.snapshots.get_all()  # a read last
    assert end_other_connections(db_dsn) >= 1
    do, answer = CALLS[call]
    assert do(project, snapshot) == answer
    assert do(project, snapshot) == answer  # and the one after


@postgresql
def test_a_lost_connection_under_an_open_transaction_reruns_a_read_never_a_write(recording_db, db_dsn):
    project = projects.open("credit")
    session = recording_db()
    # A transaction left open by someone else's read (the connection stays checked out).
    session.execute(sa.text("SELECT 1"))
    end_other_connections(db_dsn)
    assert [p.name for p in projects.get_all_projects()] == ["credit"]
    session.execute(sa.text("SELECT 1"))
    end_other_connections(db_dsn)
    # A write that loses its connection fails, and is not run again behind the caller's back; the
    # project keeps what is stored.
    with pytest.raises(sa.exc.OperationalError):
        project.update_kpis(nr_issues_found=1)
    assert projects.open("credit").kpis["nr_issues_found"] == project.kpis["nr_issues_found"] == 0
    project.update_kpis(nr_issues_found=1)
    assert projects.open("credit").kpis["nr_issues_found"] == 1


def test_a_session_left_after_a_failed_flush_is_rolled_back_by_the_next_call(recording_db):
    projects.open("credit")
    session = recording_db()
    session.add(Config(key="twice", value="1"))
    session.flush()
    session.expunge_all()
    session.add(Config(key="twice", value="2"))  # a key the table holds already
    with pytest.raises(sa.exc.IntegrityError):
        session.flush()
    assert [p.name for p in projects.get_all_projects()] == ["credit"]
    assert projects.open("second").id is not None


# ---------------------------------------------------------------------------------------------
# A database that may only be read
# ---------------------------------------------------------------------------------------------

def run(code, dsn, tmp_path):
    """Runs `code` in a fresh interpreter with `dsn` as KIRV_DSN; returns its JSON output."""
    env = dict(os.environ, KIRV_DSN=dsn, XDG_DATA_HOME=str(tmp_path / "xdg"))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=120)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout.splitlines()[-1])


READ_ONLY_USE = """
import json
import kirv
from kirv import projects
seen = {"listed": [p.name for p in projects.get_all_projects()]}
for name, call in [("open", lambda: projects.open("second")), ("telemetry", kirv.disable_telemetry),
                   ("kpis", lambda: projects.open("first").update_kpis(nr_issues_found=1))]:
    try:
        call()
        seen[name] = None
    except Exception as e:
        seen[name] = [type(e).__name__, str(e)]
    seen[name + " then listed"] = [p.name for p in projects.get_all_projects()]
print(json.dumps(seen))
"""


def read_only_sqlite(how, path):
    if how == "mode=ro":
        return "sqlite:///file:" + str(path) + "?mode=ro&uri=true"
    if os.geteuid() == 0:
        pytest.skip("file permissions do not stop root from writing (the mode=ro case stands for it)")
    os.chmod(path, 0o444)
    return "sqlite:///" + str(path)


@pytest.mark.parametrize("how, cause", [
    ("mode=ro", "its URL opens the file {path} read-only (mode=ro). Leave mode=ro out of the URL"),
    ("file mode", "the file {path} is read-only. Make it writable"),
])
def test_a_read_only_sqlite_file_lists_and_refuses_writes_in_kirvs_words(tmp_path, how, cause):
    path = tmp_path / "records.db"
    run("import kirv, json; kirv.projects.open('first'); print(json.dumps(1))", "sqlite:///" + str(path), tmp_path)
    dsn = read_only_sqlite(how, path)
    seen = run(READ_ONLY_USE, dsn, tmp_path)
    refusal = ["PermissionError", f"kirv cannot write to the database {dsn} (KIRV_DSN): " + cause.format(path=path) +
               ", or set the environment variable KIRV_DSN to the URL of a database kirv may write to."]
    assert seen == {"listed": ["first"], "open": refusal, "open then listed": ["first"],
                    "telemetry": refusal, "telemetry then listed": ["first"],
                    "kpis": refusal, "kpis then listed": ["first"]}


def test_a_read_only_sqlite_file_that_needs_its_tables_fails_the_import_once_in_kirvs_words(tmp_path):
    path = tmp_path / "empty.db"
    sa.create_engine("sqlite:///" + str(path)).connect().close()
    dsn = "sqlite:///file:" + str(path) + "?mode=ro&uri=true"
    env = dict(os.environ, KIRV_DSN=dsn, XDG_DATA_HOME=str(tmp_path / "xdg"))
    out = subprocess.run([sys.executable, "-c", "import kirv"], capture_output=True, text=True, env=env, timeout=120)
    assert out.returncode != 0
    error = out.stderr[out.stderr.index("ImportError: "):]
    assert error == (f"ImportError: kirv cannot write to the database {dsn} (KIRV_DSN): its URL opens the file {path} "
                     "read-only (mode=ro). Leave mode=ro out of the URL, or set the environment variable KIRV_DSN to "
                     "the URL of a database kirv may write to.\n")


@postgresql
def test_a_postgresql_connection_that_may_only_read_refuses_writes_in_kirvs_words(db_dsn, tmp_path):
    run("import kirv, json; kirv.projects.open('first'); print(json.dumps(1))", db_dsn, tmp_path)
    dsn = db_dsn + "?options=-c%20default_transaction_read_only%3Don"
    seen = run(READ_ONLY_USE, dsn, tmp_path)
    shown = sa.engine.make_url(dsn).render_as_string(hide_password=True)
    assert seen["listed"] == seen["open then listed"] == seen["kpis then listed"] == ["first"]
    assert seen["open"] == ["PermissionError", f"kirv cannot write to the database {shown} (KIRV_DSN): the server "
                            "lets this connection only read (cannot execute INSERT in a read-only transaction). Set the "
                            "environment variable KIRV_DSN to the URL of a database kirv may write to."]


# ---------------------------------------------------------------------------------------------
# Texts no database of kirv can store
# ---------------------------------------------------------------------------------------------

def counts(session):
    return [session.query(r).count() for r in (ProjectRecord, SnapshotRecord, Data, Model)]


NUL_TEXTS = {
    "project name": (lambda p: projects.open("cre\x00dit"), "the project name 'cre\\x00dit'"),
    "project renamed": (lambda p: setattr(p, "name", "x\x00"), "the project name 'x\\x00'"),
    "selection criteria": (lambda p: setattr(p, "selection_criteria", "\x00"), "the selection criteria '\\x00'"),
    "snapshot name": (lambda p: p.snapshots.create(name="q\x003", dataset=simple_dataset(), model=None),
                      "the snapshot name 'q\\x003'"),
    "pipeline id": (lambda p: p.snapshots.create(name="q3", dataset=simple_dataset(), model=None,
                                                 pipeline_id="p\x00"), "the snapshot's pipeline_id 'p\\x00'"),
    "dataset name": (lambda p: simple_dataset(name="d\x00"), "the dataset name 'd\\x00'"),
    "bias dataset name": (lambda p: bias_dataset(name="d\x00"), "the dataset name 'd\\x00'"),
    "column name": (lambda p: simple_dataset(frame().rename(columns={"income": "in\x00come"})),
                    "the feature name 'in\\x00come'"),
    "model label": (lambda p: p.snapshots.create(name="q3", dataset=simple_dataset(), model=UserModel(
        model_architecture=LogisticRegression(), model_label="lr\x00")), "the model_label 'lr\\x00'"),
}


@pytest.mark.parametrize("case", list(NUL_TEXTS))
def test_a_nul_character_in_a_recorded_text_is_refused_before_anything_is_written(recording_db, case):
    project = projects.open("credit")
    dataset = simple_dataset()  # its record exists already, so a refused creation adds none
    before = counts(recording_db)
    do, named = NUL_TEXTS[case]
    with pytest.raises(ValueError) as err:
        do(project)
    assert str(err.value).startswith(named + " holds a NUL character ('\\x00') at position ")
    assert "kirv cannot record" in str(err.value)
    recording_db.rollback()
    assert counts(recording_db) == before
    assert [p.name for p in projects.get_all_projects()] == ["credit"]
    assert project.name == "credit" and project.selection_criteria is None
    assert project.snapshots.create(name="q3", dataset=dataset, model=None).id is not None
