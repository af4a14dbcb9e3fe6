"""A scan stopped at any moment, by an interrupt (Ctrl-C, a notebook's "interrupt kernel") or an
error, from the write of its record on: the record ends failed (completed when its results were
being committed), no connection is left holding the database's write lock, and the next scan of the
process is recorded as ever; on SQLite and on PostgreSQL. Likewise a snapshot's failed creation,
interrupted as it removes its records."""
import _thread
import json
import os
import signal
import sqlite3
import subprocess
import sys

import numpy as np
import pytest
import sqlalchemy as sa
from sqlalchemy.orm import Session
from sqlalchemy.pool import NullPool

import kirv
from kirv.biasparams import BiasParams
from kirv.db.events import Events, add_global_handler, remove_global_handler
from kirv.db.models import session as session_module
from kirv.model import Model
from recording_support import PARAMS, bias_dataset, frame, recording_db  # noqa: F401


def stored_scans(dsn):
    """(status, has an end time) of each scan, oldest first, read past the library."""
    engine = sa.create_engine(dsn, poolclass=NullPool)
    with engine.connect() as conn:
        rows = conn.execute(sa.text("SELECT status, end_time IS NOT NULL FROM scan ORDER BY start_time")).all()
    engine.dispose()
    return [tuple(row) for row in rows]


def others_can_write(dsn):
    """Whether another connection can write at once: on SQLite it takes the file's lock without
    waiting (no other connection writes or reads); on PostgreSQL no other client's connection to the
    database is inside a transaction (which any lock, row or advisory, needs)."""
    url = sa.engine.make_url(dsn)
    if url.get_backend_name() == "sqlite":
        other = sqlite3.connect(url.database, timeout=0, isolation_level=None)
        try:
            other.execute("BEGIN EXCLUSIVE")
            other.execute("ROLLBACK")
            return True
        except sqlite3.OperationalError:
            return False
        finally:
            other.close()
    engine = sa.create_engine(dsn, poolclass=NullPool)
    with engine.connect() as conn:
        open_elsewhere = conn.execute(sa.text(
            "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
            "AND backend_type = 'client backend' AND pid <> pg_backend_pid() AND xact_start IS NOT NULL")).scalar()
    engine.dispose()
    return open_elsewhere == 0


@pytest.fixture
def interrupts():
    """Ctrl-C raises KeyboardInterrupt in the main thread, as in a plain interpreter, during the test."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


class Alternating:
    """A fitted model that predicts 0 and 1 by turns; `then`, when set, is called as it predicts."""

    then = None

    def predict(self, x):
        if self.then is not None:
            self.then()
        return np.arange(len(x)) % 2


def interrupt():
    """What Ctrl-C does: KeyboardInterrupt at the interpreter's next check, wherever it is then."""
    _thread.interrupt_main()


def fail():
    raise RuntimeError("the disk is full")


class Moment:
    """Something comes once, at one moment of a scan: `what` is called (it interrupts or raises)."""

    def __init__(self, engine, model):
        self.engine, self.model, self.done, self.listening = engine, model, False, []

    def listen(self, target, name, fn):
        sa.event.listen(target, name, fn)
        self.listening.append((target, name, fn))

    def once(self, what):
        if not self.done:
            self.done = True
            what()

    def at_statement(self, prefix, what, then_rollback=None):
        """After the statement that starts with `prefix` is run; `then_rollback`, when given, at the
        rollback that follows."""
        followed = []

        def after(conn, cursor, statement, *_):
            if statement.startswith(prefix):
                self.once(what)

        def rolling_back(conn):
            if self.done and not followed:
                followed.append(conn)
                then_rollback()

        self.listen(self.engine, "after_cursor_execute", after)
        if then_rollback is not None:
            self.listen(self.engine, "rollback", rolling_back)

    def at_record_commit(self, what):
        """Once the record of the scan is committed."""
        inserted = []

        def after(conn, cursor, statement, *_):
            if statement.startswith("INSERT INTO scan "):
                inserted.append(statement)

        def committed(session):
            if inserted:
                self.once(what)

        self.listen(self.engine, "after_cursor_execute", after)
        self.listen(Session, "after_commit", committed)

    def at_start_handler(self, what=None, reads_record=False):
        """In a handler of the scan's start that runs after the record is written; when it reads the
        record (which the commit expired), `what` comes after the read's statement."""
        def handler(event, *args):
            if event is Events.SCAN_STARTED:
                if reads_record:
                    self.read = args[1]["scan"].id
                else:
                    self.once(what)

        if reads_record:
            self.at_statement("SELECT scan.", what)

        add_global_handler(handler)
        self.listening.append((None, None, handler))

    def in_pipeline(self, what, then_statement=None):
        """As the model predicts; then, when given, after the statement that starts with its first
        member, its second is called."""
        self.model.then = lambda: self.once(what)
        if then_statement is not None:
            prefix, then = then_statement
            followed = []

            def after(conn, cursor, statement, *_):
                if self.done and not followed and statement.startswith(prefix):
                    followed.append(statement)
                    then()

            self.listen(self.engine, "after_cursor_execute", after)

    def close(self):
        self.model.then = None
        for target, name, fn in self.listening:
            if target is None:
                remove_global_handler(fn)
            else:
                sa.event.remove(target, name, fn)


# Each moment: where it comes, what the scan raises, and the status its record ends with.
MOMENTS = {
    "interrupt with the write lock taken": (
        lambda m: m.at_statement("SELECT count(*)", interrupt), KeyboardInterrupt, "FAILED"),
    "interrupt as the record is committed": (
        lambda m: m.at_record_commit(interrupt), KeyboardInterrupt, "FAILED"),
    "error in another handler of the start": (
        lambda m: m.at_start_handler(fail), RuntimeError, "FAILED"),
    "interrupt as another handler of the start reads the record": (
        lambda m: m.at_start_handler(interrupt, reads_record=True), KeyboardInterrupt, "FAILED"),
    "interrupt in the pipeline": (
        lambda m: m.in_pipeline(interrupt), KeyboardInterrupt, "FAILED"),
    "interrupt as the results are written": (
        lambda m: m.at_statement("INSERT INTO metric ", interrupt), KeyboardInterrupt, "COMPLETED"),
    "interrupt as the failed status is written": (
        lambda m: m.in_pipeline(fail, ("UPDATE scan ", interrupt)), KeyboardInterrupt, "FAILED"),
    "interrupt in the rollback of a failed write": (
        lambda m: m.at_statement("SELECT segment.", fail, then_rollback=interrupt), KeyboardInterrupt, "FAILED"),
}


@pytest.mark.parametrize("moment", list(MOMENTS))
def test_a_scan_stopped_at_any_moment_ends_its_record_and_leaves_the_database_usable(
        recording_db, db_dsn, interrupts, moment):
    model = Alternating()
    snapshot = kirv.projects.open("credit").snapshots.create(
        name="s", dataset=bias_dataset(frame(400)), model=Model(model_fitted=model), bias_params=BiasParams(**PARAMS))
    arm, raised, status = MOMENTS[moment]
    at = Moment(session_module.get_engine(), model)
    arm(at)
    try:
        # What the scan raised is kept (in `caught`) while the database is looked at and scanned
        # again, as a notebook keeps the last error, and with it whatever its frames hold.
        with pytest.raises(raised) as caught:
            snapshot.scan_bias_metrics({})
        assert at.done
        assert stored_scans(db_dsn) == [(status, True)]
        assert others_can_write(db_dsn)
    finally:
        at.close()
    snapshot.scan_bias_metrics({})
    assert stored_scans(db_dsn) == [(status, True), ("COMPLETED", True)]
    assert others_can_write(db_dsn)


def stored_snapshots(dsn):
    engine = sa.create_engine(dsn, poolclass=NullPool)
    with engine.connect() as conn:
        count = conn.execute(sa.text("SELECT count(*) FROM snapshot")).scalar()
    engine.dispose()
    return count


def test_an_interrupt_while_a_failed_creation_removes_its_records_waits_until_they_are_gone(
        recording_db, db_dsn, interrupts):
    project = kirv.projects.open("credit")
    interrupted = []

    def refuse(event, *args):
        if event is Events.SNAPSHOT_CREATED:
            fail()

    def at_removal(conn, cursor, statement, *_):
        if statement.startswith("DELETE FROM snapshot") and not interrupted:
            interrupted.append(statement)
            interrupt()

    engine = session_module.get_engine()
    add_global_handler(refuse)
    sa.event.listen(engine, "after_cursor_execute", at_removal)
    try:
        with pytest.raises(KeyboardInterrupt):
            project.snapshots.create(name="s", dataset=bias_dataset(frame(400)), model=None)
        assert interrupted
        assert stored_snapshots(db_dsn) == 0 and others_can_write(db_dsn)
    finally:
        remove_global_handler(refuse)
        sa.event.remove(engine, "after_cursor_execute", at_removal)
    assert project.snapshots.create(name="s", dataset=bias_dataset(frame(400)), model=None).id is not None
    assert stored_snapshots(db_dsn) == 1


# ---------------------------------------------------------------------------------------------
# Interrupts at random moments
# ---------------------------------------------------------------------------------------------

# Scans interrupted after a random pause, as a user pressing Ctrl-C at any time would, then a plain
# scan in the same process; prints what the database holds and whether another connection can write.
LOOP = '''
import _thread, json, logging, os, random, sys, threading
sys.path.insert(0, sys.argv[1])
logging.disable(logging.WARNING)
import sqlalchemy as sa
from sqlalchemy.pool import NullPool
import kirv
from kirv.biasparams import BiasParams
from kirv.model import Model
from recording_support import PARAMS, Alternating, bias_dataset, frame
from test_interrupted_scans import others_can_write

snapshot = kirv.projects.open("credit").snapshots.create(
    name="s", dataset=bias_dataset(frame(400)), model=Model(model_fitted=Alternating()),
    bias_params=BiasParams(**PARAMS))
interrupted = 0
for _ in range(int(sys.argv[2])):
    timer = threading.Timer(random.uniform(0, 0.03), _thread.interrupt_main)
    try:
        timer.start()
        snapshot.scan_accuracy_metrics_rca(minimum_segment_size=0)
        snapshot.scan_bias_metrics({})
        timer.join()
    except KeyboardInterrupt:
        interrupted += 1
    finally:
        timer.cancel()
        timer.join()
snapshot.scan_bias_metrics({})
dsn = os.environ["KIRV_DSN"]
engine = sa.create_engine(dsn, poolclass=NullPool)
with engine.connect() as conn:
    rows = conn.execute(sa.text("SELECT status, end_time IS NOT NULL, count(*) FROM scan "
                                "GROUP BY status, end_time IS NOT NULL")).all()
    last = conn.execute(sa.text("SELECT status FROM scan ORDER BY start_time DESC")).first()[0]
engine.dispose()
print(json.dumps({"interrupted": interrupted, "scans": {f"{s} {bool(e)}": n for s, e, n in rows},
                  "last": last, "others can write": others_can_write(dsn)}))
'''


def test_scans_interrupted_at_random_leave_no_record_started_and_the_next_scan_works(db_dsn, tmp_path):
    env = dict(os.environ, KIRV_DSN=db_dsn, XDG_DATA_HOME=str(tmp_path / "xdg"))
    tests = os.path.dirname(os.path.abspath(__file__))
    try:
        done = subprocess.run([sys.executable, "-c", LOOP, tests, "60"], capture_output=True, text=True, env=env,
                              timeout=120)
    except subprocess.TimeoutExpired as hung:
        said = hung.stderr.decode(errors="replace") if isinstance(hung.stderr, bytes) else hung.stderr or ""
        pytest.fail("the scans did not end within two minutes: " + said[-2000:])
    assert done.returncode == 0, done.stderr[-3000:]
    seen = json.loads(done.stdout.splitlines()[-1])
    assert seen["interrupted"] > 30
    assert set(seen["scans"]) <= {"FAILED True", "COMPLETED True"}, seen
    assert seen["last"] == "COMPLETED" and seen["others can write"]
