import json
import os
import subprocess
import sys
import threading

import pytest
import sqlalchemy as sa

from kirv.db.models import session as session_module


def run(code, tmp_path, dsn=None):
    """Runs `code` in a fresh interpreter with its own per-user data folder; returns its JSON output."""
    env = dict(os.environ, XDG_DATA_HOME=str(tmp_path / "xdg"))
    env.pop("KIRV_DSN")
    if dsn is not None:
        env["KIRV_DSN"] = dsn
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=120)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout.splitlines()[-1])


STATE = """
import json, os
from kirv.db.models import session as s
state = dict(dsn=s.get_dsn(), dir=s.USER_DATA_DIR, path=s.SQLITE_DB_PATH, dir_exists=os.path.isdir(s.USER_DATA_DIR))
try:
    s.get_session()
    state["error"] = None
except Exception as e:
    state["error"] = type(e).__name__ + ": " + str(e)
    state["notes"] = getattr(e, "__notes__", [])
print(json.dumps(state))
"""


def test_default_database_lives_in_the_user_data_folder(tmp_path):
    state = run(STATE, tmp_path)
    assert state["dir"] == str(tmp_path / "xdg" / "kirv") and state["dir_exists"]
    assert state["path"] == os.path.join(state["dir"], "kirvcore.db")
    assert state["dsn"] == "sqlite:///" + state["path"] and state["error"] is None
    assert os.path.isfile(state["path"])


def test_a_set_dsn_wins_and_creates_no_folder(tmp_path):
    dsn = "sqlite:///" + str(tmp_path / "mine.db")
    state = run(STATE, tmp_path, dsn)
    assert state["dsn"] == dsn and not state["dir_exists"] and state["error"] is None
    assert state["path"] == str(tmp_path / "xdg" / "kirv" / "kirvcore.db")
    assert os.path.isfile(tmp_path / "mine.db")


# Importing kirv makes the first session itself (its telemetry check), except in web-service mode:
# there the first session is the one the code makes.
WEB_SERVICE_STATE = "import sys, types\nsys.modules['kirv_web_api'] = types.ModuleType('kirv_web_api')\n" + STATE


def test_an_empty_dsn_fails_at_first_session(tmp_path):
    state = run(WEB_SERVICE_STATE, tmp_path, "")
    assert state["dsn"] == "" and state["dir_exists"]
    assert state["error"].startswith("ArgumentError")


def test_a_sqlite_directory_that_does_not_exist_fails_at_first_session(tmp_path):
    dsn = "sqlite:///" + str(tmp_path / "nowhere" / "x.db")
    state = run(WEB_SERVICE_STATE, tmp_path, dsn)
    assert state["error"].startswith("OperationalError")
    # The driver's error keeps its type; a note names the database, what is wrong with its path and
    # how to choose another.
    assert state["notes"] == [f"kirv cannot open the database {dsn} (KIRV_DSN): the folder {tmp_path / 'nowhere'} "
                              "does not exist. Set the environment variable "
                              "KIRV_DSN to the URL of the database to use, for example sqlite:////path/to/kirvcore.db "
                              "or postgresql+psycopg://user@host/dbname."]


@pytest.mark.parametrize("dsn, names, says", [
    ("postgresql+psycopg://kirv:hunter2@127.0.0.1:1/x", "the database postgresql+psycopg://kirv:***@127.0.0.1:1/x "
     "(KIRV_DSN): OperationalError", "Connection refused"),
    ("postgresql+psycopg://kirv@127.0.0.1:1/x?password=hunter2",
     "the database postgresql+psycopg://kirv@127.0.0.1:1/x?password=%2A%2A%2A (KIRV_DSN)",
     "Connection refused"),
    ("sqlite:///{tmp}/nowhere/x.db", "the database sqlite:///{tmp}/nowhere/x.db (KIRV_DSN): the folder "
     "{tmp}/nowhere does not exist.\nOperationalError", "unable to open database file"),
    # A path that names a folder, not a file.
    ("sqlite:///{tmp}", "the database sqlite:///{tmp} (KIRV_DSN): {tmp} is a folder, not a database file.\n"
     "OperationalError", "unable to open database file"),
    ("", "a database: KIRV_DSN is set but empty: ArgumentError", "Could not parse"),
    ("postgresql://kirv:hunter2@db.example:port/x y", "the database named by KIRV_DSN: its value is not a database URL",
     "Could not parse"),
])
def test_an_import_that_cannot_open_the_database_says_why(tmp_path, dsn, names, says):
    env = dict(os.environ, XDG_DATA_HOME=str(tmp_path / "xdg"), KIRV_DSN=dsn.format(tmp=tmp_path))
    out = subprocess.run([sys.executable, "-c", "import kirv"], capture_output=True, text=True, env=env, timeout=120)
    assert out.returncode != 0
    error = out.stderr[out.stderr.index("ImportError: "):]
    assert error.startswith("ImportError: kirv cannot open " + names.format(tmp=tmp_path))
    assert says in error and "Set the environment variable KIRV_DSN" in error
    assert "hunter2" not in out.stderr and "initialization failed" not in out.stderr


def test_the_dsn_never_reaches_an_error_message():
    with pytest.raises(sa.exc.ArgumentError) as err:
        session_module._make_engine("postgresql://kirv:hunter2@db.example:port/x y")
    assert "hunter2" not in str(err.value) and "KIRV_DSN" in str(err.value)


def test_first_session_on_each_backend_makes_a_ready_database(db_dsn, tmp_path):
    code = """
import json
import kirv
from kirv.db.models import get_session, Config, Migration, Base
import sqlalchemy as sa
s = get_session()
names = set(sa.inspect(s.get_bind()).get_table_names())
print(json.dumps(dict(tables=sorted(set(Base.metadata.tables) - names), uuid=Config.get(s, "uuid"),
                      migrations=[m.name for m in s.query(Migration)])))
"""
    first = run(code, tmp_path, db_dsn)
    assert first["tables"] == [] and first["uuid"] and first["migrations"]
    again = run(code, tmp_path, db_dsn)
    assert again == first


@pytest.mark.parametrize("dsn_prefix", ["sqlite:///", "sqlite+pysqlite:///"])
def test_sqlite_connections_offer_shortuuid_and_cross_threads(tmp_path, dsn_prefix):
    engine = session_module._make_engine(dsn_prefix + str(tmp_path / "u.db"))
    with engine.connect() as conn:
        a, b = (conn.execute(sa.text("SELECT shortuuid()")).scalar_one() for _ in range(2))
    assert isinstance(a, str) and len(a) == 22 and a != b
    conn = engine.connect()
    failures = []

    def use_elsewhere():
        try:
            conn.execute(sa.text("SELECT 1")).scalar_one()
        except Exception as e:  # a connection bound to its thread refuses
            failures.append(e)

    t = threading.Thread(target=use_elsewhere)
    t.start()
    t.join()
    conn.close()
    engine.dispose()
    assert failures == []


@pytest.fixture
def fresh_state(monkeypatch, tmp_path):
    """The session module as just loaded, over a database of its own."""
    monkeypatch.setattr(session_module, "_dsn", "sqlite:///" + str(tmp_path / "fresh.db"))
    monkeypatch.setattr(session_module, "_engine", None)
    monkeypatch.setattr(session_module, "_Session", None)
    monkeypatch.setattr(session_module, "__migrated", False)
    calls = []
    yield calls
    if session_module._engine is not None:
        session_module._engine.dispose()


def test_migration_runs_once_and_again_after_a_failure(fresh_state, monkeypatch):
    import kirv.db.migrate as migrate_module

    real = migrate_module.migrate
    outcomes = [RuntimeError("database locked"), None]

    def flaky(engine, registry):
        fresh_state.append((engine, registry))
        outcome = outcomes.pop(0)
        if outcome:
            raise outcome
        real(engine, registry)

    monkeypatch.setattr(migrate_module, "migrate", flaky)
    with pytest.raises(RuntimeError, match="database locked"):
        session_module.get_session()
    registry = session_module.get_session()
    assert session_module.get_session() is registry
    assert len(fresh_state) == 2 and fresh_state[1] == (session_module.get_engine(), registry)
    assert registry is session_module.get_session_factory()
    assert str(session_module.get_engine().url).endswith("fresh.db")


def test_concurrent_first_sessions_migrate_once(fresh_state, monkeypatch):
    import time

    import kirv.db.migrate as migrate_module

    def slow(engine, registry):
        fresh_state.append(1)
        time.sleep(0.2)

    monkeypatch.setattr(migrate_module, "migrate", slow)
    registries = []
    threads = [threading.Thread(target=lambda: registries.append(session_module.get_session())) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert fresh_state == [1] and len(registries) == 4 and len({id(r) for r in registries}) == 1


def test_close_session_as_the_first_call(fresh_state, monkeypatch):
    import kirv.db.migrate as migrate_module

    monkeypatch.setattr(migrate_module, "migrate", lambda engine, registry: fresh_state.append(1))
    session_module.close_session()
    assert fresh_state == [1] and session_module._Session is not None
