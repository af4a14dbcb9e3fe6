"""Synchronisation reads from a dashboard on 127.0.0.1."""
import inspect
import time

import pytest

from dashboard_support import Answer, dashboard, logged_in, refused_url, saas  # noqa: F401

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


def test_an_unreachable_dashboard_gives_the_default(saas, logged_in, capsys):
    saas.__current_config["server"] = refused_url()
    default = []
    assert fetch_item("/api/sync/snapshot", "snapshots", default, {"project": "p"}) is default
    assert "Connection refused" in capsys.readouterr().err
