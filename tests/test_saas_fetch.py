"""Synchronisation reads from a dashboard on 127.0.0.1."""
import inspect
import time

import pytest

from dashboard_support import Answer, dashboard, logged_in, nested, refused_url, saas  # noqa: F401
from recording_support import recording_db  # noqa: F401

from kirv.saas.fetch import fetch_item


def test_signature():
    assert list(inspect.signature(fetch_item).parameters) == ["url", "key", "default", "args"]
    assert fetch_item.__doc__.startswith("Get an item from the server if logged in")


def test_logged_out_gives_the_default_itself_and_sends_nothing(saas, dashboard):
    default = []
    assert fetch_item("/api/sync/project", "projects", default) is default
    assert fetch_item("/api/sync/project", "projects") is None
    assert dashboard.received() == []


@pytest.mark.parametrize("url, args, body", [
    ("/api/sync/project", None, {"token": "secret-token"}),
    ("/api/sync/project", {}, {"token": "secret-token"}),
    ("/api/sync/snapshot", {"project": "p1"}, {"token": "secret-token", "project": "p1"}),
    ("/api/sync/snapshot", {"token": "other", "project": "p1"}, {"token": "other", "project": "p1"}),
])
def test_request(saas, logged_in, url, args, body):
    fetch_item(url, "anything", [], args)
    (request,) = logged_in.received()
    assert (request.method, request.path) == ("POST", url)
    assert request.json() == body and list(request.json()) == list(body)


PROJECTS = [{"id": "a", "name": "credit"}]


@pytest.mark.parametrize("answer, default, expected, reported", [
    (Answer(200, {"projects": PROJECTS, "other": 1}), [], PROJECTS, False),
    (Answer(200, {"projects": []}), ["default"], [], False),
    (Answer(200, {}), [], "default", False),
    (Answer(200, ["projects"]), [], "default", False),
    (Answer(201, {"projects": PROJECTS}), [], "default", False),
    (Answer(204), [], "default", False),
    (Answer(302, headers={"Location": "/api/sync/elsewhere"}), [], "default", False),
    (Answer(404, {"projects": PROJECTS}), [], "default", False),
    (Answer(500, raw=b"oops"), None, None, False),
    # A member that is not a list cannot be listed: the default (a list) instead.
    (Answer(200, {"projects": None}), [], "default", True),
    (Answer(200, {"projects": {"id": "a"}}), [], "default", True),
    (Answer(200, {"projects": None}), None, None, False),
    # Failed exchanges give the default too, reported.
    (Answer(200, raw=b"{not json"), [], "default", True),
    (Answer(200, raw=nested(200000)), [], "default", True),
    (Answer(200, raw=b'{"projects": ' + nested(200000) + b"}"), [], "default", True),
    (Answer(hang=True), [], "default", True),
])
def test_answers(saas, logged_in, capsys, answer, default, expected, reported):
    logged_in.answer("/api/sync/project", answer)
    started = time.monotonic()
    result = fetch_item("/api/sync/project", "projects", default)
    assert time.monotonic() - started < 5
    if expected == "default":
        assert result is default
    else:
        assert result == expected
    err = capsys.readouterr().err
    if reported:
        assert err.startswith("\nI couldn't read the projects of the dashboard at %s. The error was:\n\n    "
                              % logged_in.url)
        assert "Only the projects recorded on this machine are listed." in err
    else:
        assert err == ""
    assert [r.path for r in logged_in.received()] == ["/api/sync/project"]  # no redirect followed


def test_a_page_that_shows_the_token_does_not_put_it_on_standard_error(saas, logged_in, capsys):
    logged_in.answer("/api/sync/project", Answer(200, raw=b"<html>Signed in as secret-token</html>"))
    default = []
    assert fetch_item("/api/sync/project", "projects", default) is default
    err = capsys.readouterr().err
    assert "it begins b'<html>Signed in as ***</html>'" in err and "secret-token" not in err


def test_an_unreachable_dashboard_gives_the_default(saas, logged_in, capsys):
    saas.__current_config["server"] = refused_url()
    default = []
    assert fetch_item("/api/sync/snapshot", "snapshots", default, {"project": "p"}) is default
    assert "Connection refused" in capsys.readouterr().err


# ---------------------------------------------------------------------------------------------
# Listings of malformed items
# ---------------------------------------------------------------------------------------------

PROJECT = {"id": "remote-id", "name": "remote"}
SNAPSHOT = {"id": "remote-snapshot", "name": "x", "stage": 0, "status": 0, "significant_features": "a,b",
            "pipeline_id": None, "run_id": "r"}


def without(item, key):
    return {k: v for k, v in item.items() if k != key}


MALFORMED_PROJECTS = [
    ("not an object", "is not an object but str"),
    (None, "is not an object but null"),
    ([PROJECT], "is not an object but list"),
    (without(PROJECT, "id"), 'no "id"'),
    (dict(PROJECT, id=None), '"id" null'),
    (dict(PROJECT, id=5), '"id" of type int'),
    (dict(PROJECT, id=""), '"id" empty'),
    (dict(PROJECT, id={"nested": ["x"]}), '"id" of type dict'),
    (without(PROJECT, "name"), 'no "name"'),
    (dict(PROJECT, name=None), '"name" null'),
    (dict(PROJECT, name=["remote"]), '"name" of type list'),
]


@pytest.mark.parametrize("item, reason", MALFORMED_PROJECTS)
def test_malformed_projects_are_left_out_of_the_listing_with_a_warning(recording_db, logged_in, item, reason):
    from kirv import projects
    from kirv.db.models import Project

    local = projects.open("local")
    logged_in.answer("/api/sync/project", Answer(200, {"projects": [item, PROJECT]}), always=True)
    logged_in.requests.clear()
    with pytest.warns(UserWarning, match="^Left out 1 malformed projects of the dashboard's 2 .item 0 ") as caught:
        listed = projects.get_all_projects()
    assert reason in str(caught[0].message)
    assert [(p.name, p.id) for p in listed] == [("local", local.id), ("remote", "remote-id")]
    # Listing stored nothing and posted nothing.
    assert [r.id for r in recording_db.query(Project)] == [local.id]
    assert logged_in.received("/api/submit") == []


MALFORMED_SNAPSHOTS = [
    ("snapshot", "is not an object but str"),
    (dict(SNAPSHOT, id=None), '"id" null'),
    (dict(SNAPSHOT, id=7), '"id" of type int'),
    (without(SNAPSHOT, "stage"), 'no "stage"'),
    (without(SNAPSHOT, "run_id"), 'no "run_id"'),
    (dict(SNAPSHOT, name=3), '"name" of type int'),
    (dict(SNAPSHOT, significant_features=["a"]), '"significant_features" of type list'),
    (dict(SNAPSHOT, pipeline_id=1.5), '"pipeline_id" of type float'),
]


@pytest.mark.parametrize("item, reason", MALFORMED_SNAPSHOTS)
def test_malformed_snapshots_are_left_out_of_the_listing_with_a_warning(recording_db, logged_in, item, reason):
    from recording_support import bias_dataset
    from kirv import projects
    from kirv.db.models import Snapshot

    project = projects.open("snapshots")
    local = project.snapshots.create(name="local", dataset=bias_dataset(), model=None)
    stored = recording_db.query(Snapshot).count()
    logged_in.answer("/api/sync/snapshot", Answer(200, {"snapshots": [SNAPSHOT, item, item]}), always=True)
    logged_in.requests.clear()
    with pytest.warns(UserWarning, match="^Left out 2 malformed snapshots of the dashboard's 3 .item 1 ") as caught:
        listed = project.snapshots.get_all()
    assert reason in str(caught[0].message) and "; item 2 " in str(caught[0].message)
    assert [s.id for s in listed] == [local.id, "remote-snapshot"]
    assert listed[1].significant_features == ["a", "b"] and listed[1].run_id == "r"
    assert recording_db.query(Snapshot).count() == stored
    assert logged_in.received("/api/submit") == []


def test_well_formed_listings_raise_no_warning(recording_db, logged_in):
    import warnings

    from kirv import projects

    logged_in.answer("/api/sync/project", Answer(200, {"projects": [PROJECT, dict(PROJECT, extra=[1])]}),
                     always=True)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert [p.name for p in projects.get_all_projects()] == ["remote"]
