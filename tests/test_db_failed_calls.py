"""What a failed database call leaves behind: a lost PostgreSQL connection, a session whose flush
failed, a scan whose failed status cannot be written at once, a database that may only be read, and
texts that no database of kirv can store."""
import json
import os
import sqlite3
import subprocess
import sys
import time

import pytest
import sqlalchemy as sa
from sklearn.linear_model import LogisticRegression
from sqlalchemy.pool import NullPool

import kirv
from kirv import projects
from kirv.db import handlers
from kirv.db.events import Events, handle_event
from kirv.db.models import Config, Data, Model, Project as ProjectRecord, Snapshot as SnapshotRecord
from kirv.db.models import session as session_module
from kirv.db.models.scan import ScanType_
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
# A scan whose failed status cannot be written at once
# ---------------------------------------------------------------------------------------------

def stored_scans(dsn):
    """(status, has an end time, log, configurations stored) of each scan, read past the library."""
    engine = sa.create_engine(dsn, poolclass=NullPool)
    with engine.connect() as conn:
        rows = conn.execute(sa.text("SELECT scan.status, scan.end_time IS NOT NULL, scan.log, "
                                    "(SELECT count(*) FROM scanconfig WHERE scanconfig.scan_id = scan.id) "
                                    "FROM scan")).all()
    engine.dispose()
    return [tuple(row) for row in rows]


def writes_scan(statement):
    return statement.startswith(("UPDATE scan ", "INSERT INTO scanconfig "))


class Outage:
    """The database stops answering the writes of a scan from its results write on, until `release`:
    "ended twice" ends the connection of the results write and that of the next write of the scan
    record (the server up); "refused" ends every connection and refuses new ones (a server
    restarting); "locked" has another writer hold a SQLite file's lock."""

    def __init__(self, how, dsn, engine):
        self.how, self.dsn, self.engine, self.hits, self.holder = how, dsn, engine, 0, None
        self.admin = sa.create_engine(dsn, poolclass=NullPool, isolation_level="AUTOCOMMIT")
        self.server = sa.create_engine(sa.engine.make_url(dsn).set(database="postgres"), poolclass=NullPool,
                                       isolation_level="AUTOCOMMIT") if how == "refused" else None
        sa.event.listen(engine, "before_cursor_execute", self.on_statement)
        if how == "locked":  # a short wait for the lock keeps the test short
            sa.event.listen(engine, "checkout", self.short_wait)

    @staticmethod
    def short_wait(dbapi_connection, *_):
        dbapi_connection.execute("PRAGMA busy_timeout = 100")

    def on_statement(self, conn, cursor, statement, *_):
        if not writes_scan(statement):
            return
        self.hits += 1
        if self.how == "ended twice" and self.hits <= 2:
            pid = conn.connection.dbapi_connection.info.backend_pid
            with self.admin.connect() as admin:  # the backend is gone when this returns
                admin.execute(sa.text("SELECT pg_terminate_backend(:pid, 5000)"), {"pid": pid})
        elif self.how == "refused" and self.hits == 1:
            name = sa.engine.make_url(self.dsn).database
            with self.server.connect() as server:
                server.exec_driver_sql(f'ALTER DATABASE "{name}" WITH ALLOW_CONNECTIONS false')
                server.execute(sa.text("SELECT count(pg_terminate_backend(pid, 5000)) FROM pg_stat_activity "
                                       "WHERE datname = :name"), {"name": name})
        elif self.how == "locked" and self.hits == 1:
            self.holder = sqlite3.connect(sa.engine.make_url(self.dsn).database, isolation_level=None)
            self.holder.execute("BEGIN IMMEDIATE")

    def release(self):
        sa.event.remove(self.engine, "before_cursor_execute", self.on_statement)
        if self.how == "locked":
            sa.event.remove(self.engine, "checkout", self.short_wait)
        if self.holder is not None:
            self.holder.rollback()
            self.holder.close()
        if self.server is not None:
            with self.server.connect() as server:
                server.exec_driver_sql(f'ALTER DATABASE "{sa.engine.make_url(self.dsn).database}" '
                                       'WITH ALLOW_CONNECTIONS true')
            self.server.dispose()
        self.admin.dispose()


def ended(dsn, within=60.0):
    """The stored scans once none of them is started any more, or as they are after `within` seconds."""
    give_up = time.monotonic() + within
    while True:
        scans = stored_scans(dsn)
        if all(status != "STARTED" for status, *_ in scans) or time.monotonic() > give_up:
            return scans
        time.sleep(0.1)


@pytest.mark.parametrize("db_dsn, how, at_once", [
    ("postgresql", "ended twice", True),
    ("postgresql", "refused", False),
    ("sqlite", "locked", False),
], indirect=["db_dsn"])
def test_a_scan_whose_results_and_failed_status_cannot_be_written_ends_failed_once_the_database_answers(
        recording_db, db_dsn, how, at_once):
    snapshot = projects.open("credit").snapshots.create(name="first", dataset=simple_dataset(), model=None)
    outage = Outage(how, db_dsn, session_module._engine)
    try:
        with pytest.raises(sa.exc.OperationalError):
            snapshot.scan_data_issues()
        if at_once:
            assert [s[:2] for s in stored_scans(db_dsn)] == [("FAILED", True)]
    finally:
        outage.release()
    ((status, has_end, log, configs),) = ended(db_dsn)
    assert (status, has_end, log.startswith("OperationalError: "), configs) == ("FAILED", True, True, 1)
    # Nothing of the results was stored, and the next scan is recorded as ever.
    assert len(snapshot.scan_data_issues()) == 3
    assert sorted(s[0] for s in stored_scans(db_dsn)) == ["COMPLETED", "FAILED"]


def test_a_failed_status_never_overwrites_an_end_recorded_meanwhile(recording_db, db_dsn):
    snapshot = projects.open("credit").snapshots.create(name="first", dataset=simple_dataset(), model=None)
    ref = {}
    handle_event(Events.SCAN_STARTED, snapshot, ref, ScanType_.DATA_ISSUES)
    other = sa.create_engine(db_dsn, poolclass=NullPool)
    finished = []

    def finish_meanwhile(conn, cursor, statement, *_):
        # Another process records the scan's end between the status read and the status write.
        if writes_scan(statement) and not finished:
            finished.append(statement)
            with other.begin() as c:
                c.execute(sa.text("UPDATE scan SET status = 'COMPLETED', end_time = start_time"))

    sa.event.listen(session_module._engine, "before_cursor_execute", finish_meanwhile)
    try:
        handlers.scan_failed(ref["scan"], "scan_data_issues", "ValueError: too late")
    finally:
        sa.event.remove(session_module._engine, "before_cursor_execute", finish_meanwhile)
        other.dispose()
    assert finished
    assert stored_scans(db_dsn) == [("COMPLETED", True, None, 0)]
    assert ref["scan"].status.name == "COMPLETED"


EXITS_AS_THE_LOCK_GOES = """
import atexit, sqlite3, sys
import pandas as pd
import sqlalchemy as sa
from kirv import SimpleDatasetBuilder, projects
from kirv.db.models import session as session_module

frame = pd.DataFrame({"a": range(40), "y": [0, 1] * 20})
dataset = SimpleDatasetBuilder.dataset(frame, label="y")
snapshot = projects.open("credit").snapshots.create(name="first", dataset=dataset, model=None)
engine, path, holder = session_module._engine, sys.argv[1], []


def short_wait(dbapi_connection, *_):
    dbapi_connection.execute("PRAGMA busy_timeout = 100")


def lock(conn, cursor, statement, *_):
    # Another writer takes the file's lock as the scan writes its results, and keeps it.
    if statement.startswith(("UPDATE scan ", "INSERT INTO scanconfig ")) and not holder:
        holder.append(sqlite3.connect(path, isolation_level=None))
        holder[0].execute("BEGIN IMMEDIATE")


sa.event.listen(engine, "checkout", short_wait)
sa.event.listen(engine, "before_cursor_execute", lock)
try:
    snapshot.scan_data_issues()
except sa.exc.OperationalError:
    pass
# The other writer lets go as this process exits (exit hooks run newest first).
atexit.register(holder[0].rollback)
"""


def test_a_failed_status_kept_for_the_database_is_written_at_the_exit(tmp_path):
    path = tmp_path / "kirv.db"
    dsn = f"sqlite:///{path}"
    env = dict(os.environ, KIRV_DSN=dsn, XDG_DATA_HOME=str(tmp_path / "xdg"))
    out = subprocess.run([sys.executable, "-c", EXITS_AS_THE_LOCK_GOES, str(path)], capture_output=True,
                         text=True, env=env, timeout=120)
    assert out.returncode == 0, out.stderr
    ((status, has_end, log, configs),) = stored_scans(dsn)
    assert (status, has_end, log.startswith("OperationalError: "), configs) == ("FAILED", True, True, 1)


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
