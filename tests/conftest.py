"""Test set-up: every test process uses a database and data folder of its own, never the user's."""
import functools
import os
import tempfile

import pytest

_TMP = tempfile.mkdtemp(prefix="kirv-tests-")
# Read once when kirv is imported: set before any test module imports it.
os.environ["KIRV_DSN"] = os.environ.get("KIRV_TEST_DSN") or "sqlite:///" + os.path.join(_TMP, "kirvcore.db")
os.environ["XDG_DATA_HOME"] = os.path.join(_TMP, "xdg-data")
os.environ.setdefault("MPLBACKEND", "Agg")
# Telemetry of test processes (and of the interpreters they start) never leaves this machine:
# port 9 on the loopback refuses connections. Tests that look at telemetry point it at their server.
os.environ["KIRV_TELEMETRY_ENDPOINT"] = "http://127.0.0.1:9/api/telemetry"

_BACKENDS = ["sqlite", "postgresql"]


@functools.cache
def _process_database(dsn):
    """The PostgreSQL database of this test process. Tests empty the database they use, so processes
    that run side by side (pytest -n) each get one of their own on the server, named after the worker;
    a lone process uses the database of the URL."""
    worker = os.environ.get("PYTEST_XDIST_WORKER")
    if not worker:
        return dsn
    from sqlalchemy import create_engine, text
    from sqlalchemy.engine import make_url

    url = make_url(dsn)
    name = f"{url.database}_{worker}"
    admin = create_engine(url, isolation_level="AUTOCOMMIT")
    with admin.connect() as conn:
        if conn.execute(text("SELECT 1 FROM pg_database WHERE datname = :name"), {"name": name}).scalar() is None:
            conn.exec_driver_sql('CREATE DATABASE "%s"' % name.replace('"', '""'))
    admin.dispose()
    return url.set(database=name).render_as_string(hide_password=False)


@pytest.fixture(params=_BACKENDS)
def db_dsn(request, tmp_path):
    """A database URL of an empty database, on SQLite and on the test PostgreSQL server."""
    if request.param == "sqlite":
        yield "sqlite:///" + str(tmp_path / "records.db")
        return
    dsn = os.environ.get("KIRV_TEST_PG_DSN")
    if not dsn:
        pytest.skip("KIRV_TEST_PG_DSN is not set: no PostgreSQL server for this run")
    dsn = _process_database(dsn)
    from sqlalchemy import create_engine, text

    admin = create_engine(dsn)
    with admin.begin() as conn:
        # Fail rather than wait on a connection that an earlier test left open.
        conn.execute(text("SET LOCAL lock_timeout = '20s'"))
        conn.execute(text("DROP SCHEMA IF EXISTS public CASCADE"))
        conn.execute(text("CREATE SCHEMA public"))
    admin.dispose()
    yield dsn


@pytest.fixture
def db_engine(db_dsn):
    """A fresh engine made as the package makes its own (serializer, connect hook)."""
    from kirv.db.models import session as db_session_module

    engine = db_session_module._make_engine(db_dsn)
    yield engine
    engine.dispose()


@pytest.fixture
def db_registry(db_engine):
    """A thread-scoped session registry over `db_engine`, not yet migrated."""
    from sqlalchemy.orm import scoped_session, sessionmaker

    registry = scoped_session(sessionmaker(bind=db_engine))
    yield registry
    registry.remove()


@pytest.fixture
def db(db_engine, db_registry, tmp_path):
    """The registry of a migrated database (no migration files), used as the session."""
    from kirv.db.migrate import migrate

    empty = tmp_path / "no-migrations"
    empty.mkdir()
    migrate(db_engine, db_registry, migration_path=empty)
    return db_registry
