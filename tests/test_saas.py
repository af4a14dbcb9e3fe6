"""Dashboard login and record submission against a real HTTP server on 127.0.0.1."""
import base64
import inspect
import json
import re
import time
import warnings

import numpy as np
import pytest

from dashboard_support import (DASHBOARD_UUID, Answer, dashboard, large_json, logged_in, login_quietly,  # noqa: F401
                               nested, refused_url, saas)
from recording_support import bias_dataset, recording_db  # noqa: F401

SUCCESS = "Connection successful. Projects and pipelines will be displayed in the dashboard. \U0001F600"


def local_uuid():
    from kirv.db.models import Config, get_session

    return Config.get(get_session(), Config.UUID)


@pytest.fixture
def project_record():
    """A committed project of the default user, in the test database."""
    from kirv.db.models import Project, User, get_session

    session = get_session()
    record = Project(name="credit", owner=User.get_current_user(session))
    session.add(record)
    session.commit()
    return record


# ---------------------------------------------------------------------------------------------
# Login
# ---------------------------------------------------------------------------------------------


def test_public_interface():
    import kirv
    from kirv import saas as module

    assert (kirv.login, kirv.logout, kirv.login_using_token) == (module.login, module.logout,
                                                                module.login_using_token)
    assert module.__doc__ == "Define methods for communicating with a remote dashboard."
    assert list(inspect.signature(module.login).parameters) == ["server", "token"]
    assert module.login.__doc__.startswith("Set login details so we start submitting pipeline details\n")
    assert module.LoginError.__bases__ == (Exception,)
    assert module.LoginError.__doc__ == "We failed to log in for some reason"


def test_every_exchange_has_a_total_deadline_by_default():
    from kirv import saas as module

    assert module.DEADLINE == 30.0 and module.TIMEOUT == (5.0, 30.0)


def test_starts_logged_out_and_logout_always_succeeds(saas):
    assert saas.is_logged_in() is False
    assert saas.get_server_config() == (None, None)
    assert saas.logout() is None
    assert saas.get_server_config() == (None, None)


@pytest.mark.parametrize("suffix, written_scheme, prefix", [
    ("", "http", ""),
    ("/", "HTTP", ""),
    # A dashboard served under a path is reached there; parameters, query and fragment are dropped.
    ("/some/path;params?query=1#fragment", "http", "/some/path"),
    ("/kirv/", "http", "/kirv"),
])
def test_login_checks_the_token_at_the_base_url_and_keeps_only_that(saas, dashboard, suffix, written_scheme, prefix):
    dashboard.answer(prefix + "/api/test-token", Answer(200, {"uuid": DASHBOARD_UUID}))
    server = written_scheme + dashboard.url[len("http"):] + suffix
    assert login_quietly(saas, server, "tok") == SUCCESS
    (request,) = dashboard.received()
    assert (request.method, request.path) == ("POST", prefix + "/api/test-token")
    assert request.json() == {"token": "tok"}
    assert request.headers["Content-Type"] == "application/json"
    assert saas.is_logged_in() is True
    assert saas.get_server_config() == (dashboard.url + prefix, "tok")


ROOT_CHECK = "/api/test-token"


PAGE = Answer(200, raw=b"<!doctype html><html><head><title>Dashboard</title></head><body></body></html>")
NOT_FOUND = "; no dashboard answered the token check under {tried}: give the address the dashboard is served at"


@pytest.mark.parametrize("suffix, answers, others, asked, kept, refused", [
    # A page of a dashboard at the root, copied from the browser: the path knows no token check.
    ("/projects/3?tab=scans#top", {}, None, ["/projects/3", "/projects", ""], "", None),
    ("/projects/3/", {}, None, ["/projects/3", "/projects", ""], "", None),
    # The page's path refuses the method, or answers with the page itself (a single-page dashboard
    # answers every path with its page), or with a proxy's error page.
    ("/projects/3", {"/projects/3" + ROOT_CHECK: Answer(405)}, None, ["/projects/3", "/projects", ""], "", None),
    ("/projects/3", {}, PAGE, ["/projects/3", "/projects", ""], "", None),
    ("/projects/3", {"/projects/3" + ROOT_CHECK: Answer(502, raw=b"<html>Bad Gateway</html>")}, None,
     ["/projects/3", "/projects", ""], "", None),
    # A dashboard under a prefix answers there, although one at the root would too.
    ("/kirv?tab=scans", {"/kirv" + ROOT_CHECK: Answer(200, {"uuid": DASHBOARD_UUID})}, None, ["/kirv"], "/kirv",
     None),
    # A page below the prefix reaches the dashboard under the prefix, the longest path first.
    ("/dash/projects/3", {"/dash" + ROOT_CHECK: Answer(200, {"uuid": DASHBOARD_UUID})}, PAGE,
     ["/dash/projects/3", "/dash/projects", "/dash"], "/dash", None),
    ("/dash//projects/3/", {"/dash" + ROOT_CHECK: Answer(200, {"uuid": DASHBOARD_UUID})}, None,
     ["/dash//projects/3", "/dash//projects", "/dash"], "/dash", None),
    # A refusal under the path is the answer: the root is not asked.
    ("/kirv", {"/kirv" + ROOT_CHECK: Answer(401, {})}, None, ["/kirv"], None, "Invalid authentication token: 401"),
    ("/projects/3", {"/projects/3" + ROOT_CHECK: Answer(403, raw=b"<html>Forbidden</html>")}, PAGE, ["/projects/3"],
     None, "Invalid authentication token: 403"),
    # So is an error of a token check that answers in JSON.
    ("/dash/projects", {"/dash/projects" + ROOT_CHECK: Answer(500, {"error": "database down"})}, PAGE,
     ["/dash/projects"], None, "Invalid authentication token: 500"),
    # Neither the path nor the root knows the token check.
    ("/projects/3", {ROOT_CHECK: Answer(404, {})}, None, ["/projects/3", "/projects", ""], None,
     "Invalid authentication token: 404" + NOT_FOUND.format(tried="{url}/projects/3, {url}/projects or {url}")),
    ("/a/b", {ROOT_CHECK: PAGE}, PAGE, ["/a/b", "/a", ""], None,
     "Invalid response from the dashboard: the answer is not JSON (Expecting value: line 1 column 1 (char 0)); it "
     "begins " + repr(PAGE.raw[:60]) + NOT_FOUND.format(tried="{url}/a/b, {url}/a or {url}")),
], ids=["page at the root", "page with a slash", "405 at the page", "single-page dashboard", "proxy page",
        "prefix", "page below a prefix", "page below a prefix with empty segments", "refused under the path",
        "forbidden at the page", "error of a token check", "no check anywhere", "pages everywhere"])
def test_an_address_with_a_path_reaches_the_dashboard_under_it_or_at_the_root(saas, dashboard, caplog, capsys, suffix,
                                                                              answers, others, asked, kept, refused):
    token = "tok-3f9c1e"
    for path, answer in answers.items():
        dashboard.answer(path, answer)
    dashboard.others = others
    caplog.set_level("DEBUG")
    message = ""
    if refused:
        with pytest.raises(saas.LoginError) as err:
            login_quietly(saas, dashboard.url + suffix, token)
        message = str(err.value)
        assert message == refused.format(url=dashboard.url) and saas.get_server_config() == (None, None)
    else:
        assert login_quietly(saas, dashboard.url + suffix, token) == SUCCESS
        assert saas.get_server_config() == (dashboard.url + kept, token)
    assert [(r.path, r.json()) for r in dashboard.received()] == [(path + ROOT_CHECK, {"token": token})
                                                                  for path in asked]
    out, err = capsys.readouterr()
    assert token not in caplog.text + out + err + message


def test_a_page_that_shows_the_token_does_not_put_it_in_the_message(saas, dashboard):
    token = "tok-3f9c1e"
    dashboard.others = Answer(200, raw=b"<html><body>Sign in with tok-3f9c1e</body></html>")
    dashboard.answer(ROOT_CHECK, dashboard.others)
    with pytest.raises(saas.LoginError) as err:
        login_quietly(saas, dashboard.url + "/page", token)
    assert "it begins b'<html><body>Sign in with ***</body></html>'" in str(err.value)


@pytest.mark.parametrize("suffix", ["", "/dash/projects/3?tab=1"])
def test_a_refused_connection_names_the_host_not_the_page(saas, suffix):
    url = refused_url()
    with pytest.raises(saas.LoginError) as err:
        login_quietly(saas, url + suffix)
    assert str(err.value).startswith("Failed to connect to %s: " % url)


def test_a_dashboard_under_a_path_gets_every_request_there(recording_db, saas, dashboard):
    from kirv import projects

    for path in ("/api/test-token", "/api/submit", "/api/sync/project", "/api/sync/snapshot"):
        status, body = {"/api/test-token": (200, {"uuid": DASHBOARD_UUID})}.get(path, (200, {}))
        dashboard.answer("/kirv" + path, Answer(status, body), always=True)
    login_quietly(saas, dashboard.url + "/kirv")
    project = projects.open("credit")
    project.snapshots.get_all()
    assert {r.path for r in dashboard.received()} == {"/kirv/api/test-token", "/kirv/api/sync/project",
                                                      "/kirv/api/submit", "/kirv/api/sync/snapshot"}


def test_empty_token_is_sent_as_is(saas, dashboard):
    login_quietly(saas, dashboard.url, "")
    assert dashboard.received()[0].json() == {"token": ""}
    assert saas.get_server_config() == (dashboard.url, "")


def test_a_number_as_dashboard_identity_never_equals_the_local_one(saas, dashboard):
    dashboard.answer("/api/test-token", Answer(200, {"uuid": 12}))
    assert login_quietly(saas, dashboard.url) == SUCCESS


@pytest.mark.parametrize("answer, message", [
    (Answer(401, {"error": "no"}), "Invalid authentication token: 401"),
    (Answer(201, {"uuid": "x"}), "Invalid authentication token: 201"),
    (Answer(204), "Invalid authentication token: 204"),
    (Answer(500, raw=b"<html>oops</html>"), "Invalid authentication token: 500"),
    # A redirect is not followed: the token is never carried to another address.
    (Answer(307, headers={"Location": "http://127.0.0.1:9/steal"}), "Invalid authentication token: 307"),
    (Answer(302, headers={"Location": "/api/other"}), "Invalid authentication token: 302"),
    (Answer(200, {}), "Invalid response from the dashboard"),
    (Answer(200, {"id": 1}), "Invalid response from the dashboard"),
    (Answer(200, ["uuid"]), "Invalid response from the dashboard"),
    (Answer(200, "uuid"), "Invalid response from the dashboard"),
    ("local", "Cannot login to the same database!"),
])
def test_refused_logins_keep_the_earlier_login(saas, dashboard, answer, message):
    login_quietly(saas, dashboard.url, "first")
    if answer == "local":
        answer = Answer(200, {"uuid": local_uuid()})
    dashboard.answer("/api/test-token", answer)
    with pytest.raises(saas.LoginError) as err:
        login_quietly(saas, dashboard.url + "/", "second")
    assert str(err.value) == message
    assert saas.get_server_config() == (dashboard.url, "first")
    assert [r.path for r in dashboard.received()] == ["/api/test-token"] * 2


@pytest.mark.parametrize("raw", [
    b"<html><head><title>502 Bad Gateway</title></head></html>",  # a proxy's page
    b'{"uuid": "other-data',                                       # cut short
    b"",
    b"\xff\xfe{}",                                                 # not text
])
def test_an_answer_that_is_not_json_is_an_invalid_response(saas, dashboard, raw):
    login_quietly(saas, dashboard.url, "first")
    dashboard.answer("/api/test-token", Answer(200, raw=raw))
    with pytest.raises(saas.LoginError) as err:
        login_quietly(saas, dashboard.url, "second")
    message = str(err.value)
    assert message.startswith("Invalid response from the dashboard: the answer is not JSON (")
    assert message.endswith("; it begins " + repr(raw[:60])) and "\n" not in message
    assert saas.get_server_config() == (dashboard.url, "first")


@pytest.mark.parametrize("announce", [True, False], ids=["with length", "without length"])
@pytest.mark.parametrize("operation", ["login", "submit", "fetch"])
def test_an_answer_too_large_to_hold_is_refused_unread(saas, dashboard, capsys, operation, announce):
    import tracemalloc
    from kirv.saas.fetch import fetch_item

    if operation != "login":
        login_quietly(saas, dashboard.url)
    path = {"login": "/api/test-token", "submit": "/api/submit", "fetch": "/api/sync/project"}[operation]
    # A valid JSON answer of 48 MiB, written piece by piece by the server.
    dashboard.answer(path, Answer(200, large=large_json(48, uuid="other", projects=[]), announce=announce))
    capsys.readouterr()
    tracemalloc.start()
    started = time.monotonic()
    try:
        if operation == "login":
            with pytest.raises(saas.LoginError) as err:
                login_quietly(saas, dashboard.url)
            assert str(err.value) == ("Invalid response from the dashboard: the answer is larger than 4 MiB, more "
                                      "than any answer of the dashboard holds: it was not read")
        elif operation == "submit":
            # The record was taken (status 200): the body is not used, and not read past the limit.
            assert saas.submit_data_to_server(dashboard.url + "/api/submit", {"record": {}}) is None
            assert capsys.readouterr().err == ""
        else:
            default = []
            assert fetch_item("/api/sync/project", "projects", default) is default
            assert "the answer is larger than 4 MiB" in capsys.readouterr().err
        elapsed = time.monotonic() - started
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 16 * 2 ** 20, peak
    assert elapsed < saas.DEADLINE  # no wait for the deadline: the client stops reading


@pytest.mark.parametrize("server, shown, given", [
    ("not a url", "://", "'not a url'"),
    ("localhost:8000", "://", "'localhost:8000'"),
    ("dashboard.example", "://", "'dashboard.example'"),
    ("ftp://127.0.0.1:1", "ftp://127.0.0.1:1", "'ftp://127.0.0.1:1'"),
    ("http://", "http://", "'http://'"),
    ("ftp://bob:hunter2@127.0.0.1:1", "ftp://bob@127.0.0.1:1", "'ftp://bob:***@127.0.0.1:1'"),
])
def test_addresses_that_cannot_be_reached_fail_to_connect(saas, server, shown, given):
    # An address with no host draws no warning about plain HTTP: there is nothing to reach.
    with warnings.catch_warnings(), pytest.raises(saas.LoginError) as err:
        warnings.simplefilter("error")
        saas.login(server, "tok")
    message = str(err.value)
    assert message.startswith("Failed to connect to " + shown + ": ")
    # The address as written, and what it lacks.
    assert message.endswith("; the server was given as " + given + ", which is no web address: give its scheme "
                            "and host, such as http://host:port or https://host")
    assert "hunter2" not in message
    assert saas.is_logged_in() is False


def test_a_silent_server_fails_after_the_time_out(saas, dashboard):
    dashboard.answer("/api/test-token", Answer(hang=True))
    started = time.monotonic()
    with pytest.raises(saas.LoginError) as err:
        login_quietly(saas, dashboard.url)
    assert time.monotonic() - started < 5
    assert str(err.value).startswith("Failed to connect to %s: " % dashboard.url)
    assert "timed out" in str(err.value)


@pytest.mark.parametrize("drip_body", [False, True], ids=["whole answer", "body"])
@pytest.mark.parametrize("operation", ["login", "submit", "fetch"])
def test_a_dripping_server_is_left_at_the_deadline(saas, dashboard, capsys, operation, drip_body):
    from kirv.saas.fetch import fetch_item

    # One byte every 0.2 s: no read waits long enough for the read time-out (0.5 s).
    answer = Answer(200, {"uuid": "other", "projects": []}, drip=0.2, drip_body=drip_body)
    if operation != "login":
        login_quietly(saas, dashboard.url)
    path = {"login": "/api/test-token", "submit": "/api/submit", "fetch": "/api/sync/project"}[operation]
    dashboard.answer(path, answer, always=True)
    started = time.monotonic()
    if operation == "login":
        with pytest.raises(saas.LoginError) as err:
            login_quietly(saas, dashboard.url)
        message = str(err.value)
        assert message == ("Failed to connect to %s: timed out: the server sent no complete answer within 1 "
                           "seconds" % dashboard.url)
        assert saas.is_logged_in() is False
    elif operation == "submit":
        assert saas.submit_data_to_server(dashboard.url + "/api/submit", {"record": {}}) is None
        message = capsys.readouterr().err
        assert message == saas.FAILED_TO_SUBMIT_MESSAGE.format(
            url=dashboard.url, error="timed out: the server sent no complete answer within 1 seconds") + "\n"
    else:
        default = []
        assert fetch_item("/api/sync/project", "projects", default) is default
        message = capsys.readouterr().err
        assert "timed out: the server sent no complete answer within 1 seconds" in message
    assert time.monotonic() - started < 4  # the whole answer would take well over 20 s


def test_a_dripping_proxy_is_left_at_the_deadline(saas, dashboard, monkeypatch):
    for name in ("NO_PROXY", "no_proxy", "ALL_PROXY", "all_proxy"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("HTTP_PROXY", dashboard.url)
    dashboard.answer("http://dashboard.invalid/api/test-token", Answer(200, {"uuid": "other"}, drip=0.2),
                     always=True)
    started = time.monotonic()
    with pytest.raises(saas.LoginError, match="timed out: the server sent no complete answer within 1 seconds"):
        login_quietly(saas, "http://dashboard.invalid")
    assert time.monotonic() - started < 4
    assert [r.path for r in dashboard.received()] == ["http://dashboard.invalid/api/test-token"]


@pytest.mark.parametrize("deadline", [0, -1.0, float("nan"), float("inf"), "30", True, None])
def test_a_deadline_that_is_not_a_positive_number_is_refused_before_anything_is_sent(saas, dashboard, monkeypatch,
                                                                                     deadline):
    monkeypatch.setattr(saas, "DEADLINE", deadline)
    with pytest.raises(ValueError, match="^kirv.saas.DEADLINE must be a positive number of seconds, not "):
        login_quietly(saas, dashboard.url)
    assert dashboard.received() == []


def test_an_answer_nested_too_deep_is_an_invalid_response(saas, dashboard):
    dashboard.answer("/api/test-token", Answer(200, raw=nested(200000)))
    with pytest.raises(saas.LoginError, match="^Invalid response from the dashboard$"):
        login_quietly(saas, dashboard.url)
    assert saas.is_logged_in() is False


def test_missing_local_identity_is_reported_after_the_token_check(saas, dashboard):
    from kirv.db.models import Config, get_session

    session = get_session()
    stored = Config.get(session, Config.UUID)
    session.delete(session.get(Config, Config.UUID))
    session.commit()
    try:
        dashboard.answer("/api/test-token", Answer(401))
        with pytest.raises(saas.LoginError, match="Invalid authentication token: 401"):
            login_quietly(saas, dashboard.url)
        with pytest.raises(ValueError, match="^UUID must be a string$"):
            login_quietly(saas, dashboard.url)
        assert saas.is_logged_in() is False
    finally:
        Config.set(session, Config.UUID, stored)


@pytest.mark.parametrize("suffix", ["", "/projects/3"])
def test_plain_http_is_warned_about(saas, dashboard, suffix):
    with pytest.warns(UserWarning) as warned:
        saas.login(dashboard.url + suffix, "tok")
    (warning,) = warned
    assert str(warning.message) == ("The dashboard at %s is reached over plain HTTP: the token and every record "
                                    "travel unencrypted. Use an https:// address unless the server runs on this "
                                    "machine." % dashboard.url)


def test_https_is_not_warned_about(saas, dashboard):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(saas.LoginError):  # the test server speaks no TLS
            saas.login("https" + dashboard.url[4:], "tok")


def test_a_password_in_the_address_is_sent_as_credentials_but_never_kept_or_shown(saas, dashboard, capsys):
    host = dashboard.url[len("http://"):]
    login_quietly(saas, "http://alice:pa%40ss-w0rd@" + host, "tok")
    assert saas.get_server_config() == ("http://alice@" + host, "tok")
    expected = "Basic " + base64.b64encode(b"alice:pa@ss-w0rd").decode()
    assert dashboard.received()[0].headers["Authorization"] == expected

    # Submissions carry the credentials; failures name the address without the password.
    saas.submit_data_to_server(dashboard.url + "/api/submit", {"record": {}})
    assert dashboard.received()[-1].headers["Authorization"] == expected
    dashboard.answer("/api/submit", Answer(hang=True))
    saas.submit_data_to_server("http://alice@" + host + "/api/submit", {"record": {}})
    err = capsys.readouterr().err
    assert "at http://alice@%s. The error was" % host in err
    assert "pa%40ss" not in err and "pa@ss" not in err

    refused = refused_url()[len("http://"):]
    with pytest.raises(saas.LoginError) as failed:
        login_quietly(saas, "http://bob:hunter2@" + refused, "tok")
    assert str(failed.value).startswith("Failed to connect to http://bob@%s: " % refused)
    assert "hunter2" not in str(failed.value)


@pytest.mark.filterwarnings("ignore:The dashboard at")
def test_scoped_login(saas, dashboard):
    with saas.login_using_token(dashboard.url, "tok") as message:
        assert message == SUCCESS
        assert saas.get_server_config() == (dashboard.url, "tok")
    assert saas.is_logged_in() is False

    with pytest.raises(KeyError):
        with saas.login_using_token(dashboard.url, "tok"):
            raise KeyError("in the block")
    assert saas.is_logged_in() is False


@pytest.mark.filterwarnings("ignore:The dashboard at")
def test_failed_scoped_login_skips_the_block_and_clears_an_earlier_login(saas, dashboard):
    login_quietly(saas, dashboard.url, "earlier")
    dashboard.answer("/api/test-token", Answer(403))
    ran = []
    with pytest.raises(saas.LoginError, match="Invalid authentication token: 403"):
        with saas.login_using_token(dashboard.url, "tok"):
            ran.append(True)
    assert ran == []
    assert saas.is_logged_in() is False


# ---------------------------------------------------------------------------------------------
# Record submission
# ---------------------------------------------------------------------------------------------


def test_not_logged_in_nothing_is_built_or_sent(saas, monkeypatch, project_record):
    from kirv.db import models
    from kirv.saas import serialize

    def forbidden(*args, **kwargs):
        raise AssertionError("must not be called")

    monkeypatch.setattr(models, "get_session", forbidden)
    monkeypatch.setattr(serialize, "create_object_tree", forbidden)
    monkeypatch.setattr("requests.post", forbidden)
    assert saas.submit_record_to_dashboard(project_record) is None


def test_logged_in_the_record_tree_and_token_are_posted(saas, logged_in, project_record, capsys):
    assert saas.submit_record_to_dashboard(project_record) is None
    (request,) = logged_in.received()
    assert (request.method, request.path) == ("POST", "/api/submit")
    body = request.json()
    assert list(body) == ["record", "token"]
    assert body["token"] == "secret-token"
    record = body["record"]
    assert list(record) == ["project"]  # the owner is a user record: left out
    entry = record["project"][project_record.id]
    assert entry["name"] == "credit" and "owner" not in entry and "snapshots" not in entry
    assert capsys.readouterr().err == ""


@pytest.mark.parametrize("status, reported", [
    (200, False), (201, False), (204, False), (299, False),
    (302, True), (399, True), (404, True), (500, True),
])
def test_only_2xx_counts_as_submitted(saas, logged_in, capsys, status, reported):
    logged_in.answer("/api/submit", Answer(status, headers={"Location": logged_in.url + "/api/elsewhere"}))
    saas.submit_data_to_server(logged_in.url + "/api/submit", {"record": {}, "token": "t"})
    err = capsys.readouterr().err
    if reported:
        assert err == saas.FAILED_HTTP_ERROR_MESSAGE.format(url=logged_in.url, error_code=status) + "\n"
    else:
        assert err == ""
    assert [r.path for r in logged_in.received()] == ["/api/submit"]  # no redirect followed


def test_failure_messages_say_what_happened():
    from kirv import saas

    for template in (saas.FAILED_TO_SUBMIT_MESSAGE, saas.FAILED_HTTP_ERROR_MESSAGE):
        assert template.startswith("\nI couldn't submit new data to the dashboard at {url}.")
        assert template.endswith("\n\nConsider logging out with kirv.logout() if you're no longer using a dashboard.")
        assert "keep trying" not in template and "was not sent" in template
    assert "\n\n    {error}\n\n" in saas.FAILED_TO_SUBMIT_MESSAGE
    assert "\n\nThe server replied with error code {error_code}\n\n" in saas.FAILED_HTTP_ERROR_MESSAGE


def test_a_repeated_failure_is_written_once(saas, logged_in, capsys):
    for status in (500, 500, 503, 500):
        logged_in.answer("/api/submit", Answer(status))
        saas.submit_data_to_server(logged_in.url + "/api/submit", {})
    def message(**values):
        return saas.FAILED_HTTP_ERROR_MESSAGE.format(**values) + "\n"

    assert capsys.readouterr().err == (message(url=logged_in.url, error_code=500)
                                       + message(url=logged_in.url, error_code=503)
                                       + message(url=logged_in.url, error_code=500))
    # Logging in again does not forget the last message.
    login_quietly(saas, logged_in.url)
    logged_in.answer("/api/submit", Answer(500))
    saas.submit_data_to_server(logged_in.url + "/api/submit", {})
    assert capsys.readouterr().err == ""


@pytest.mark.parametrize("how", ["hang", "refused"])
def test_an_unreachable_dashboard_is_reported_without_stopping_the_caller(saas, logged_in, project_record, capsys,
                                                                          how):
    if how == "hang":
        logged_in.answer("/api/submit", Answer(hang=True), Answer(hang=True))
    else:
        saas.__current_config["server"] = refused_url()
    server = saas.get_server_config()[0]
    started = time.monotonic()
    assert saas.submit_record_to_dashboard(project_record) is None
    assert saas.submit_record_to_dashboard(project_record) is None  # the next record is still tried
    assert time.monotonic() - started < 5
    err = capsys.readouterr().err
    head = saas.FAILED_TO_SUBMIT_MESSAGE.split("{error}")[0].format(url=server)
    assert err.startswith(head) and err.count(head) == 1
    assert ("timed out" if how == "hang" else "Connection refused") in err
    if how == "hang":
        assert len(logged_in.received("/api/submit")) == 2


def test_non_finite_and_numpy_values_anywhere_in_the_tree_are_sent_as_json(saas, logged_in, project_record, capsys):
    from kirv.db.models import Snapshot, get_session

    snapshot = Snapshot(name="s", project=project_record,
                        meta={"auc": float("nan"), "bounds": [float("-inf"), np.float32("inf")],
                              "count": np.int64(3), "nested": {"x": np.float64("nan"), "ok": 0.5}})
    session = get_session()
    session.add(snapshot)
    session.commit()
    saas.submit_record_to_dashboard(snapshot)
    assert capsys.readouterr().err == ""

    def refuse(constant):
        raise AssertionError("not strict JSON: " + constant)

    body = json.loads(logged_in.received("/api/submit")[0].body, parse_constant=refuse)
    meta = body["record"]["snapshot"][snapshot.id]["meta"]
    assert meta == {"auc": "nan", "bounds": ["-inf", "inf"], "count": 3, "nested": {"x": "nan", "ok": 0.5}}
    assert list(body["record"]) == ["snapshot", "project"]


def test_a_record_that_cannot_be_serialised_is_reported_not_raised(saas, logged_in, project_record, monkeypatch,
                                                                   capsys):
    from kirv.saas import serialize

    def broken(record, exclude=None):
        raise RuntimeError("cannot read the record")

    monkeypatch.setattr(serialize, "create_object_tree", broken)
    assert saas.submit_record_to_dashboard(project_record) is None
    err = capsys.readouterr().err
    assert err == saas.FAILED_TO_SUBMIT_MESSAGE.format(url=logged_in.url, error="cannot read the record") + "\n"
    assert logged_in.received() == []


@pytest.mark.parametrize("messages, written", [
    (["x", "x"], "x\n"),
    (["x", "y", "x"], "x\ny\nx\n"),
    # Each message ends its line, once.
    (["a\n", "a\n", "b", "b", "a\n"], "a\nb\na\n"),
])
def test_write_error_skips_only_a_repeat_of_the_last_message(saas, capsys, messages, written):
    for message in messages:
        assert saas.write_error(message) is None
    assert capsys.readouterr().err == written



# ---------------------------------------------------------------------------------------------
# A dashboard that fails to answer
# ---------------------------------------------------------------------------------------------


def test_a_call_does_not_ask_again_a_dashboard_that_failed_to_answer(recording_db, saas, logged_in, capsys):
    from kirv import projects
    from kirv.db.models import DataFeatureProfile, Snapshot

    project = projects.open("unanswered")
    dataset = bias_dataset()
    logged_in.requests.clear()
    capsys.readouterr()
    logged_in.answer("/api/submit", Answer(hang=True), always=True)
    # One call that records the snapshot, its summaries and a profile of each column.
    snapshot = project.snapshots.create(name="s", dataset=dataset, model=None, generate_data_profiles=True)
    assert recording_db.get(Snapshot, snapshot.id) is not None
    assert recording_db.query(DataFeatureProfile).count() >= 5  # stored all the same
    assert len(logged_in.received("/api/submit")) == 1
    err = capsys.readouterr().err
    failed = saas.FAILED_TO_SUBMIT_MESSAGE.split("{error}")[0].format(url=logged_in.url)
    assert err.startswith(failed) and err.count(failed) == 1 and "timed out" in err
    assert err.endswith(saas.NOT_ASKED_AGAIN_MESSAGE.format(url=logged_in.url) + "\n")
    # The next call asks again.
    projects.open("next")
    assert len(logged_in.received("/api/submit")) == 2


def test_a_listing_without_answer_lists_the_local_records_and_its_call_asks_no_more(recording_db, saas, logged_in,
                                                                                   capsys):
    from kirv import projects

    logged_in.answer("/api/sync/project", Answer(hang=True), always=True)
    project = projects.open("fresh")  # the listing gets no answer: a new project, not posted
    assert project.id is not None
    assert [r.path for r in logged_in.received()] == ["/api/sync/project"]
    err = capsys.readouterr().err
    assert "I couldn't read the projects of the dashboard" in err and "timed out" in err
    assert err.endswith(saas.NOT_ASKED_AGAIN_MESSAGE.format(url=logged_in.url) + "\n")
    assert [p.name for p in projects.get_all_projects()] == ["fresh"]
    assert [r.path for r in logged_in.received()] == ["/api/sync/project"] * 2


PROGRAM = """
import logging, sys, warnings
sys.path.insert(0, {tests!r})
import kirv
from kirv import projects
from dashboard_support import DashboardServer
from recording_support import bias_dataset

server = DashboardServer()
with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    kirv.login(server.url, "tok-5e1f0a")
project = projects.open("p")
server.close()  # the dashboard goes away: its address now refuses connections
log = logging.getLogger("demo")
for i in range(3):
    project.snapshots.create(name="s%d" % i, dataset=bias_dataset(), model=None)
    log.warning("snapshot %d made", i)
projects.open("q")
log.warning("listed")
print(server.url)
"""


def test_an_unreachable_dashboard_is_reported_once_per_error_on_lines_of_its_own(tmp_path):
    import os
    import subprocess
    import sys

    from kirv import saas

    env = dict(os.environ, KIRV_DSN="sqlite:///" + str(tmp_path / "program.db"))
    done = subprocess.run([sys.executable, "-u", "-c", PROGRAM.format(tests=os.path.dirname(__file__))], env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=120)
    out = done.stdout
    assert done.returncode == 0, out
    url = out.splitlines()[-1]
    failed = saas.FAILED_TO_SUBMIT_MESSAGE.split("{error}")[0].format(url=url)
    listing = "I couldn't read the projects of the dashboard at %s. The error was:" % url
    assert (out.count(failed), out.count(saas.NOT_ASKED_AGAIN_MESSAGE.format(url=url)), out.count(listing)) == (1, 1, 1)
    # Every message ends its line: each log line starts one of its own.
    logged = re.findall(r"^WARNING:demo:.*$", out, re.M)
    assert logged == ["WARNING:demo:snapshot 0 made", "WARNING:demo:snapshot 1 made",
                      "WARNING:demo:snapshot 2 made", "WARNING:demo:listed"]
    assert out.count("dashboard.\n") == out.count("Consider logging out with kirv.logout()") == 3
    assert "tok-5e1f0a" not in out
