import logging
import time
import types
import uuid

import pytest
import sqlalchemy as sa

from kirv.db import migrate as m
from kirv.db import models


def write(folder, files):
    folder.mkdir(exist_ok=True)
    for name, sql in files.items():
        (folder / name).write_text(sql)
    return folder


def recorded(registry):
    registry.remove()
    return [row.name for row in registry.query(models.Migration).order_by(models.Migration.date, models.Migration.name)]


def tables(engine):
    return set(sa.inspect(engine).get_table_names())


@pytest.fixture
def web_mode(monkeypatch):
    monkeypatch.setitem(__import__("sys").modules, "kirv_web_api", types.ModuleType("kirv_web_api"))


def test_listing_orders_by_version_then_kind(tmp_path):
    folder = write(tmp_path / "mig", {n: "" for n in
                                      ["10_x.sql", "9_y.sql", "007_a.sql", "v2_fix_11.sql", "2_b.webapi.sql",
                                       "2_b.sql", "notes.sql", "readme.txt"]})
    listed = m.get_available_migrations(folder)
    assert [(x.name, x.version, x.webapi) for x in listed] == [
        ("2_b.sql", 2, False), ("v2_fix_11.sql", 2, False), ("2_b.webapi.sql", 2, True),
        ("007_a.sql", 7, False), ("9_y.sql", 9, False), ("10_x.sql", 10, False),
    ]
    assert listed[1] == m.Migration(name="v2_fix_11.sql", version=2, webapi=False)
    with pytest.raises(Exception):
        listed[0].name = "other"
    assert m.get_available_migrations(tmp_path / "missing") == []


def test_new_database_records_files_without_running_them(db_engine, db_registry, tmp_path, caplog):
    # Running these files would fail: on a new database they are only recorded.
    folder = write(tmp_path / "mig", {"1_a.sql": "broken sql;", "2_b.sql": "broken;", "2_b.webapi.sql": "broken;"})
    with caplog.at_level(logging.INFO, logger="kirv.db.migrate"):
        m.migrate(db_engine, db_registry, migration_path=folder)
    assert recorded(db_registry) == ["1_a.sql", "2_b.sql"]
    assert caplog.records == []
    identity = models.Config.get(db_registry, "uuid")
    assert uuid.UUID(identity).version == 4

    # Opened again after a new file shipped: only that one runs, then it is recorded.
    write(folder, {"3_c.sql": "CREATE TABLE extra_c (x INTEGER);"})
    m.migrate(db_engine, db_registry, migration_path=folder)
    assert recorded(db_registry) == ["1_a.sql", "2_b.sql", "3_c.sql"] and "extra_c" in tables(db_engine)
    assert models.Config.get(db_registry, "uuid") == identity
    assert caplog.records == []

    # Up to date: nothing runs, nothing is added.
    m.migrate(db_engine, db_registry, migration_path=folder)
    assert len(recorded(db_registry)) == 3


def test_web_service_mode_runs_and_logs_the_web_files(db_engine, db_registry, tmp_path, caplog, web_mode):
    folder = write(tmp_path / "mig", {"1_a.sql": "broken;"})
    m.migrate(db_engine, db_registry, migration_path=folder)
    write(folder, {"2_b.webapi.sql": "CREATE TABLE extra_w (x INTEGER);", "3_c.sql": "CREATE TABLE extra_c (x INTEGER);"})
    with caplog.at_level(logging.INFO, logger="kirv.db.migrate"):
        m.migrate(db_engine, db_registry, migration_path=folder)
    assert [r.getMessage() for r in caplog.records] == ["Applying 2_b.webapi.sql", "Applying 3_c.sql"]
    assert recorded(db_registry) == ["1_a.sql", "2_b.webapi.sql", "3_c.sql"]
    assert {"extra_w", "extra_c"} <= tables(db_engine)


def test_web_files_on_a_new_database_in_web_mode_are_recorded(db_engine, db_registry, tmp_path, web_mode):
    folder = write(tmp_path / "mig", {"1_a.sql": "broken;", "2_b.sql": "broken;", "2_b.webapi.sql": "broken;"})
    m.migrate(db_engine, db_registry, migration_path=folder)
    assert recorded(db_registry) == ["1_a.sql", "2_b.sql", "2_b.webapi.sql"]


def old_database(engine, version=None):
    """A database made by an older release: some tables, possibly a numbered schema, no migrations."""
    with engine.begin() as conn:
        conn.execute(sa.text("CREATE TABLE schema_version (version INTEGER PRIMARY KEY)"))
        conn.execute(sa.text("CREATE TABLE config (key VARCHAR PRIMARY KEY, value JSON)"))
        if version is not None:
            conn.execute(sa.text("INSERT INTO schema_version (version) VALUES (:v)"), {"v": version})


@pytest.mark.parametrize(
    "version, files, executed, recorded_names",
    [
        # Numbered schema 3: version1..3 count as applied and stay unrecorded; the rest run.
        (3, ["version1.sql", "version2.sql", "version3.sql", "version4.sql", "5_new.sql"],
         ["version4", "5_new"], ["version4.sql", "5_new.sql"]),
        # An older database whose files are not named "version...": nothing counts as applied, and
        # since the database is not new every file runs.
        (3, ["1_a.sql", "2_b.sql"], ["1_a", "2_b"], ["1_a.sql", "2_b.sql"]),
        (None, ["1_a.sql"], ["1_a"], ["1_a.sql"]),
    ],
)
def test_older_database_runs_what_it_lacks(db_engine, db_registry, tmp_path, version, files, executed, recorded_names):
    old_database(db_engine, version)
    stem = lambda name: name[: -len(".sql")]  # noqa: E731
    folder = write(tmp_path / "mig", {f: f"CREATE TABLE t_{stem(f)} (x INTEGER);" for f in files})
    m.migrate(db_engine, db_registry, migration_path=folder)
    made = {t[2:] for t in tables(db_engine) if t.startswith("t_")}
    assert made == set(executed)
    assert sorted(recorded(db_registry)) == sorted(recorded_names)


def test_partly_migrated_database_runs_only_the_missing_files(db_engine, db_registry, tmp_path):
    folder = write(tmp_path / "mig", {"1_a.sql": "CREATE TABLE t_a (x INTEGER);"})
    m.migrate(db_engine, db_registry, migration_path=folder)  # new: recorded, not run
    write(folder, {"2_b.sql": "CREATE TABLE t_b (x INTEGER);\n\n;\nINSERT INTO t_b (x) VALUES (1);",
                   "3_c.sql": "INSERT INTO t_b (x) VALUES (2);"})
    m.migrate(db_engine, db_registry, migration_path=folder)
    assert "t_a" not in tables(db_engine)
    with db_engine.connect() as conn:
        assert conn.execute(sa.text("SELECT x FROM t_b ORDER BY x")).scalars().all() == [1, 2]
    assert recorded(db_registry) == ["1_a.sql", "2_b.sql", "3_c.sql"]


def test_failing_statement_keeps_earlier_files_and_reruns_later(db_engine, db_registry, tmp_path):
    folder = write(tmp_path / "mig", {"0_base.sql": "broken;"})
    m.migrate(db_engine, db_registry, migration_path=folder)
    write(folder, {"1_a.sql": "CREATE TABLE t_a (x INTEGER);",
                   "2_b.sql": "INSERT INTO t_a (x) VALUES (1); INSERT INTO no_such_table VALUES (1);",
                   "3_c.sql": "CREATE TABLE t_c (x INTEGER);"})
    with pytest.raises(sa.exc.DBAPIError):
        m.migrate(db_engine, db_registry, migration_path=folder)
    assert recorded(db_registry) == ["0_base.sql", "1_a.sql"]
    assert "t_c" not in tables(db_engine)
    with db_engine.connect() as conn:
        assert conn.execute(sa.text("SELECT count(*) FROM t_a")).scalar_one() == 0  # rolled back
    write(folder, {"2_b.sql": "INSERT INTO t_a (x) VALUES (1);"})
    m.migrate(db_engine, db_registry, migration_path=folder)
    assert recorded(db_registry) == ["0_base.sql", "1_a.sql", "2_b.sql", "3_c.sql"]


def test_recorded_names_without_files_count_as_applied(db):
    db.add(models.Migration(name="gone.sql"))
    db.commit()
    assert m.get_applied_migrations(db, [], False) == {"gone.sql"}


def test_missing_folder_still_gives_an_identity(db_engine, db_registry, tmp_path):
    m.migrate(db_engine, db_registry, migration_path=tmp_path / "missing")
    assert recorded(db_registry) == []
    assert models.Config.get(db_registry, "uuid")


def test_shipped_migrations_apply_on_both_backends(db_engine, db_registry):
    old_database(db_engine)
    with db_engine.begin() as conn:
        conn.execute(sa.text("CREATE TABLE data (id INTEGER PRIMARY KEY, name VARCHAR, hash VARCHAR)"))
    m.migrate(db_engine, db_registry)
    shipped = [x.name for x in m.get_available_migrations(m._get_sample_data_path("db/migrations"))]
    assert shipped and recorded(db_registry) == shipped
    assert "ix_data_hash" in {ix["name"] for ix in sa.inspect(db_engine).get_indexes("data")}


# ---------------------------------------------------------------------------------------------
# Several processes opening one new database at once
# ---------------------------------------------------------------------------------------------

_FIRST_USE = """
import json, os, sys, time
from kirv.db.models import session
ready, go = sys.argv[1:3]
open(os.path.join(ready, str(os.getpid())), "w").close()
while not os.path.exists(go):
    time.sleep(0.001)
registry = session.get_session()
from kirv.db import models
print(json.dumps(models.Config.get(registry, "uuid")))
"""


def test_processes_opening_a_new_database_at_once_migrate_it_once(db_dsn, tmp_path):
    import json
    import os
    import subprocess
    import sys

    ready, go = tmp_path / "ready", tmp_path / "go"
    ready.mkdir()
    env = dict(os.environ, KIRV_DSN=db_dsn, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    workers = [subprocess.Popen([sys.executable, "-c", _FIRST_USE, str(ready), str(go)], env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for _ in range(4)]
    # Every process imports the package first; then they open the database together.
    deadline = time.monotonic() + 60
    while len(list(ready.iterdir())) < len(workers) and time.monotonic() < deadline:
        if any(w.poll() is not None for w in workers):
            break
        time.sleep(0.01)
    go.touch()
    results = [w.communicate(timeout=120) for w in workers]
    assert [w.returncode for w in workers] == [0] * 4, [err for _, err in results]
    identities = {json.loads(out) for out, _ in results}
    assert len(identities) == 1 and None not in identities
    engine = sa.create_engine(db_dsn)
    with engine.connect() as conn:
        names = conn.execute(sa.text("SELECT name FROM migration")).scalars().all()
        keys = conn.execute(sa.text("SELECT key FROM config")).scalars().all()
    engine.dispose()
    shipped = [x.name for x in m.get_available_migrations(m._get_sample_data_path("db/migrations"))]
    assert sorted(names) == sorted(shipped) and keys == ["uuid"]


# ---------------------------------------------------------------------------------------------
# Databases this release does not know how to migrate
# ---------------------------------------------------------------------------------------------


def snapshot(engine):
    """Every table with its rows, to show that a refused database was left as it was."""
    with engine.connect() as conn:
        return {t: sorted(map(tuple, conn.execute(sa.text(f'SELECT * FROM "{t}"')).all()), key=repr)
                for t in sorted(tables(engine))}


def test_database_of_a_newer_release_is_refused_untouched(db_engine, db_registry, tmp_path):
    folder = write(tmp_path / "mig", {"1_a.sql": "CREATE TABLE t_a (x INTEGER);"})
    m.migrate(db_engine, db_registry, migration_path=folder)
    # A newer release recorded its own migration and replaced a table.
    with db_engine.begin() as conn:
        conn.execute(sa.text("INSERT INTO migration (name) VALUES ('7_settings_v2.sql')"))
        conn.execute(sa.text("DROP TABLE config"))
        conn.execute(sa.text("CREATE TABLE settings_v2 (key VARCHAR PRIMARY KEY)"))
    before = snapshot(db_engine)
    db_registry.remove()
    with pytest.raises(m.SchemaError) as err:
        m.migrate(db_engine, db_registry, migration_path=folder)
    message = str(err.value)
    assert "newer release" in message and "schema version 7 (migration 7_settings_v2.sql)" in message
    assert "up to 1" in message and "Nothing was changed" in message
    assert snapshot(db_engine) == before and "config" not in tables(db_engine)


@pytest.mark.parametrize(
    "tables_sql, problems",
    [
        (['CREATE TABLE data (id INTEGER PRIMARY KEY, title VARCHAR)'],
         ["table data lacks the columns name, hash"]),
        (['CREATE TABLE users (id INTEGER PRIMARY KEY, username VARCHAR, password VARCHAR, full_name VARCHAR, '
          'is_active BOOLEAN, roles VARCHAR, created TIMESTAMP, modified TIMESTAMP, email VARCHAR NOT NULL)'],
         ["table users requires the unknown column email"]),
        (['CREATE TABLE project (id VARCHAR PRIMARY KEY)', 'CREATE TABLE config (key VARCHAR PRIMARY KEY)'],
         ["table config lacks the column value", "table project lacks the columns"]),
    ],
    ids=["shipped-file-fails-on-it", "required-unknown-column", "several-tables"],
)
def test_database_of_an_unknown_schema_is_refused_untouched(db_engine, db_registry, tables_sql, problems):
    with db_engine.begin() as conn:
        for statement in tables_sql:
            conn.execute(sa.text(statement))
        conn.execute(sa.text("CREATE TABLE other_app (x INTEGER)"))
    before = snapshot(db_engine)
    with pytest.raises(m.SchemaError) as err:
        m.migrate(db_engine, db_registry)
    message = str(err.value)
    assert "cannot migrate" in message and "no recorded schema version" in message
    shipped = max(x.version for x in m.get_available_migrations(m._get_sample_data_path("db/migrations")))
    assert f"this release: schema version {shipped}" in message and "Nothing was changed" in message
    for problem in problems:
        assert problem in message
    assert snapshot(db_engine) == before


def test_extra_optional_columns_of_a_known_table_are_accepted(db_engine, db_registry, tmp_path):
    with db_engine.begin() as conn:
        conn.execute(sa.text("CREATE TABLE data (id INTEGER PRIMARY KEY, name VARCHAR, hash VARCHAR, note VARCHAR)"))
    m.migrate(db_engine, db_registry, migration_path=tmp_path / "none")
    assert models.Config.get(db_registry, "uuid") and "note" in {c["name"] for c in sa.inspect(db_engine).get_columns("data")}


def test_refusal_reaches_the_first_session_and_names_no_password(monkeypatch, tmp_path):
    from kirv.db.models import session as session_module

    dsn = "sqlite:///" + str(tmp_path / "foreign.db")
    engine = sa.create_engine(dsn)
    with engine.begin() as conn:
        conn.execute(sa.text("CREATE TABLE data (id INTEGER PRIMARY KEY, title VARCHAR)"))
    engine.dispose()
    monkeypatch.setattr(session_module, "_dsn", dsn)
    monkeypatch.setattr(session_module, "_engine", None)
    monkeypatch.setattr(session_module, "_Session", None)
    monkeypatch.setattr(session_module, "__migrated", False)
    try:
        for _ in range(2):  # refused again at the next request: nothing was marked done
            with pytest.raises(m.SchemaError, match="foreign.db has a schema"):
                session_module.get_session()
    finally:
        session_module._engine.dispose()
    assert tables(sa.create_engine(dsn)) == {"data"}


def test_refusal_names_the_database_without_its_password(db_dsn):
    url = sa.engine.make_url(db_dsn)
    if url.get_backend_name() != "postgresql":
        pytest.skip("a password is part of server URLs")
    engine = sa.create_engine(url.set(password="s3cret-word"))  # the test server trusts its users
    with engine.begin() as conn:
        conn.execute(sa.text("CREATE TABLE data (id INTEGER PRIMARY KEY, title VARCHAR)"))
    from sqlalchemy.orm import scoped_session, sessionmaker

    with pytest.raises(m.SchemaError) as err:
        m.migrate(engine, scoped_session(sessionmaker(bind=engine)))
    engine.dispose()
    assert "s3cret-word" not in str(err.value) and "***" in str(err.value)
