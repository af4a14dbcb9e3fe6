"""Opt-in usage telemetry, posted to a telemetry server on 127.0.0.1."""
import os
import subprocess
import sys
import textwrap
import time
import types

import pytest

from dashboard_support import Answer, dashboard, refused_url  # noqa: F401

import kirv
from kirv import telemetry as telemetry_module
from kirv.db import events
from kirv.db.events import Events

THANKS = "Thanks. Telemetry can be disabled with `kirv.disable_telemetry()`\n"
HINT = ("Help improve our product: Call `kirv.enable_telemetry()` to provide\n"
        "anonymous library usage statistics.\n        \n")
FIXED_KEYS = ["event_name", "time", "uuid", "sid", "interactive"]


@pytest.fixture
def telemetry(dashboard, monkeypatch):
    """The telemetry module posting to the test server; off again afterwards, as it was."""
    module = telemetry_module
    module.is_telemetry_enabled()
    attached = module.api_event_telemetry in events.GLOBAL_HANDLERS
    monkeypatch.setattr(module, "__enabled", module.__enabled)
    monkeypatch.setattr(module, "SERVER_ENDPOINT", dashboard.url + "/api/telemetry")
    monkeypatch.setattr(module, "TIMEOUT", 1)
    # Telemetry alone: the recording handlers, which would try to store the made-up event arguments
    # of these tests, are unhooked for the test and hooked again afterwards.
    from kirv.db import handlers

    for registered in events.EVENT_HANDLERS.values():
        for handler in list(registered):
            if getattr(handler, "__module__", None) == "kirv.db.handlers":
                registered.discard(handler)
    yield module
    handlers.register_db_handlers()
    module.disable_telemetry()
    if attached:
        events.add_global_handler(module.api_event_telemetry)


def posted(dashboard, count=1, timeout=10):
    return [r.json() for r in dashboard.wait_for("/api/telemetry", count, timeout)]


def only_after(dashboard, telemetry, marker="marker"):
    """Everything posted up to a marker event sent last (background posts may arrive in any order)."""
    was = telemetry.__enabled
    telemetry.__enabled = True
    telemetry.send_telemetry(marker)
    telemetry.__enabled = was
    deadline = time.monotonic() + 10
    while marker not in [b["event_name"] for b in posted(dashboard, 0)] and time.monotonic() < deadline:
        time.sleep(0.02)
    time.sleep(0.2)
    return [b["event_name"] for b in posted(dashboard, 0) if b["event_name"] != marker]


def test_public_names_and_settings():
    assert (kirv.is_telemetry_enabled, kirv.enable_telemetry, kirv.disable_telemetry) == (
        telemetry_module.is_telemetry_enabled, telemetry_module.enable_telemetry, telemetry_module.disable_telemetry)
    assert telemetry_module.__all__ == ["enable_telemetry", "disable_telemetry", "send_telemetry"]
    assert telemetry_module.SERVER_ENDPOINT == os.environ["KIRV_TELEMETRY_ENDPOINT"]
    assert isinstance(telemetry_module.SID, str) and len(telemetry_module.SID) == 22
    assert telemetry_module.is_telemetry_enabled.__doc__ == "Is telemetry enabled? Check the DB when we first load"


def test_off_by_default_and_nothing_is_posted(telemetry, dashboard):
    assert telemetry.is_telemetry_enabled() is False
    assert telemetry.api_event_telemetry in events.GLOBAL_HANDLERS
    events.handle_event(Events._TEST)
    telemetry.send_telemetry("anything")
    telemetry.send_telemetry("library-exit")
    assert only_after(dashboard, telemetry) == []


def test_enable_posts_the_versions_and_stores_the_choice(telemetry, dashboard, capsys):
    from kirv.db.models import Config, get_session

    before = time.time()
    telemetry.enable_telemetry()
    (body,) = posted(dashboard)
    assert list(body) == FIXED_KEYS + ["kirv_version", "python_version", "platform"]
    assert body["event_name"] == "telemetry-enabled"
    assert before - 1 <= body["time"] <= time.time() + 1  # the epoch time, whatever the local zone
    assert body["uuid"] == Config.get(get_session(), Config.UUID)
    assert body["sid"] == telemetry.SID and body["interactive"] is False
    assert body["kirv_version"] == "1.6.0b2"
    assert body["python_version"] == "%d.%d.%d" % sys.version_info[:3]
    assert body["platform"] == sys.platform
    assert telemetry.is_telemetry_enabled() is True
    assert Config.get(get_session(), Config.TELEMETRY_ENABLED) is True
    assert capsys.readouterr().out == ""


def test_interactive_sessions_are_thanked(telemetry, dashboard, capsys, monkeypatch):
    monkeypatch.setattr(sys, "ps1", ">>> ", raising=False)
    telemetry.enable_telemetry()
    assert capsys.readouterr().out == THANKS
    assert posted(dashboard)[0]["interactive"] is True


class Row:
    __tablename__ = "scan"
    id = "scan-1"


@pytest.mark.parametrize("event, args, name, value", [
    (Events.DB_RECORD_CREATED, (Row(),), "db-record-created", "scan"),
    (Events.DB_RECORD_CREATED, (), "db-record-created", None),
    (Events.SCAN_STARTED, (None, {"scan": Row()}, "ScanType_.BIAS_METRICS"), "start-scan-ScanType_.BIAS_METRICS",
     "scan-1"),
    (Events.SCAN_STARTED, (None, {}, "ScanType_.DRIFT_METRICS"), "start-scan-ScanType_.DRIFT_METRICS", None),
    (Events.SCAN_FINISHED, (None, Row(), [], "scan_bias_metrics"), "finish-scan", "scan-1"),
    (Events.SCAN_FINISHED, (None, None), "finish-scan", None),
    (Events.PROJECT_CREATED, (object(),), "project-created", None),
    (Events._TEST2, (), "test-event-2", None),
])
def test_events_are_reported_by_name_and_value(telemetry, dashboard, event, args, name, value):
    telemetry.enable_telemetry()
    events.handle_event(event, *args)
    bodies = {b["event_name"]: b for b in posted(dashboard, 2)}
    assert list(bodies[name]) == FIXED_KEYS + ["value"]
    assert bodies[name]["value"] == value


def test_scan_kinds_are_named_by_their_text_form(telemetry, dashboard):
    from kirv.db.models.scan import ScanType_

    telemetry.enable_telemetry()
    events.handle_event(Events.SCAN_STARTED, None, {}, ScanType_.ACCURACY_METRICS)
    names = [b["event_name"] for b in posted(dashboard, 2)]
    assert "start-scan-ScanType_.ACCURACY_METRICS" in names


@pytest.mark.parametrize("enabled", [False, True])
@pytest.mark.parametrize("event, args", [
    (Events.SCAN_STARTED, ()),
    (Events.SCAN_STARTED, (None, {"scan": object()})),
    (Events.DB_RECORD_CREATED, (object(),)),
    (Events.SCAN_FINISHED, (None, {"no": "id"}, [], "scan")),
])
def test_telemetry_never_raises_into_the_code_that_raised_the_event(telemetry, event, args, enabled):
    if enabled:
        telemetry.enable_telemetry()
    assert events.handle_event(event, *args) is None


def test_disable_and_enable_again(telemetry, dashboard):
    telemetry.enable_telemetry()
    posted(dashboard)
    telemetry.disable_telemetry()
    telemetry.disable_telemetry()  # a second call is no error
    assert telemetry.api_event_telemetry not in events.GLOBAL_HANDLERS
    events.handle_event(Events.PROJECT_CREATED, object())
    telemetry.send_telemetry("library-exit")
    assert only_after(dashboard, telemetry) == ["telemetry-enabled"]

    # On again in the same process: direct sends are posted, the event bus stays unreported.
    telemetry.enable_telemetry()
    assert telemetry.is_telemetry_enabled() is True
    assert telemetry.api_event_telemetry not in events.GLOBAL_HANDLERS
    events.handle_event(Events.PROJECT_CREATED, object())
    assert only_after(dashboard, telemetry) == ["telemetry-enabled", "telemetry-enabled"]


def test_keyword_arguments_join_the_object_and_may_replace_fixed_keys(telemetry, dashboard):
    telemetry.__enabled = True
    telemetry.send_telemetry("custom", time=5, extra=[1, 2], value="v")
    (body,) = posted(dashboard)
    assert list(body) == FIXED_KEYS + ["extra", "value"]
    assert body["time"] == 5 and body["extra"] == [1, 2] and body["value"] == "v"


@pytest.mark.parametrize("endpoint", ["hang", "refused", "unencodable"])
def test_a_failing_endpoint_never_holds_up_the_caller(telemetry, dashboard, monkeypatch, endpoint):
    telemetry.__enabled = True
    # A call that waited for the endpoint would take a post's whole time-out.
    monkeypatch.setattr(telemetry, "TIMEOUT", 4)
    kwargs = {}
    if endpoint == "hang":
        dashboard.answer("/api/telemetry", Answer(hang=True), always=True)
    elif endpoint == "refused":
        monkeypatch.setattr(telemetry, "SERVER_ENDPOINT", refused_url() + "/api/telemetry")
    else:
        kwargs = {"value": object()}
    slowest = 0.0
    for _ in range(20):
        started = time.monotonic()
        assert telemetry.send_telemetry("busy", **kwargs) is None
        events.handle_event(Events._TEST)
        slowest = max(slowest, time.monotonic() - started)
    # The posts run on threads of the same interpreter, so on a busy machine their work lengthens the
    # caller's calls somewhat (a tenth of a second on two loaded cores); never to a time-out.
    assert slowest < 1.0
    if endpoint == "hang":  # the posts reach the endpoint, which holds them unanswered
        assert len(dashboard.wait_for("/api/telemetry", 5, 10)) >= 5


def test_the_exit_event_reports_whole_seconds_and_waits_at_most_the_time_out(telemetry, dashboard, monkeypatch):
    telemetry.__enabled = True
    monkeypatch.setattr(telemetry, "START_TIME", time.time() - 59.9)
    telemetry.send_telemetry("library-exit", value="replaced")
    # Posted before returning.
    (body,) = [r.json() for r in dashboard.received("/api/telemetry") if r.json()["event_name"] == "library-exit"]
    assert body["event_name"] == "library-exit" and body["value"] == 59
    assert list(body) == FIXED_KEYS + ["value"]

    dashboard.answer("/api/telemetry", Answer(hang=True), always=True)
    started = time.monotonic()
    telemetry.send_telemetry("library-exit")
    assert 0.8 < time.monotonic() - started < 2.5


def test_a_slow_endpoint_is_left_at_the_dashboard_client_s_deadline(telemetry, dashboard, monkeypatch):
    from kirv import saas

    # An answer dripping one byte every 0.2 s: no read times out, the whole answer takes minutes.
    dashboard.answer("/api/telemetry", Answer(body={"ok": "x" * 500}, drip=0.2), always=True)
    monkeypatch.setattr(saas, "DEADLINE", 0.6)
    started = time.monotonic()
    telemetry._request({"event_name": "slow"})  # the post the background threads run
    assert time.monotonic() - started < 2.5
    # In the background: the worker is free again once the deadline has passed.
    telemetry.__enabled = True
    started = time.monotonic()
    telemetry.send_telemetry("slow")
    while telemetry.THREADPOOL._pending and time.monotonic() - started < 10:
        time.sleep(0.02)
    assert telemetry.THREADPOOL._pending == 0 and time.monotonic() - started < 2.5
    assert [r.json()["event_name"] for r in dashboard.received("/api/telemetry")] == ["slow", "slow"]


# ---------------------------------------------------------------------------------------------
# Start-up and exit of an interpreter
# ---------------------------------------------------------------------------------------------


def run_python(code, dsn, endpoint=None, **kwargs):
    env = dict(os.environ, KIRV_DSN=dsn)
    if endpoint:
        env["KIRV_TELEMETRY_ENDPOINT"] = endpoint
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=120,
                          **kwargs)


def test_start_up_hint_start_and_exit_events(dashboard, tmp_path):
    dsn = "sqlite:///" + str(tmp_path / "own.db")
    endpoint = dashboard.url + "/api/telemetry"
    interactive = "import sys; sys.ps1 = '>>> '; import kirv"

    # Telemetry off: the interactive hint, nothing posted.
    out = run_python(interactive, dsn, endpoint)
    assert (out.returncode, out.stdout, out.stderr) == (0, HINT, "")
    out = run_python("import kirv; kirv.enable_telemetry()", dsn, endpoint)
    assert (out.returncode, out.stdout, out.stderr) == (0, "", "")
    names = [b["event_name"] for b in posted(dashboard, 2)]
    assert sorted(names) == ["library-exit", "telemetry-enabled"]

    # Telemetry on: no hint; start and exit reported, with one session id.
    dashboard.requests.clear()
    out = run_python(interactive, dsn, endpoint)
    assert (out.returncode, out.stdout, out.stderr) == (0, "", "")
    bodies = {b["event_name"]: b for b in posted(dashboard, 2)}  # background posts: in any order
    assert sorted(bodies) == ["library-exit", "library-startup"]
    assert bodies["library-startup"]["sid"] == bodies["library-exit"]["sid"]
    assert bodies["library-startup"]["interactive"] is True
    assert isinstance(bodies["library-exit"]["value"], int)


def test_exit_is_held_up_at_most_the_time_out_by_a_silent_endpoint(dashboard, tmp_path):
    dashboard.answer("/api/telemetry", Answer(hang=True), always=True)
    # The first exit function registered runs last: it times the library's exit work alone.
    code = ("import atexit, sys, time\n"
            "atexit.register(lambda: print(time.time(), flush=True))\n"
            "import kirv\n"
            "from kirv import telemetry\n"
            "telemetry.SERVER_ENDPOINT = sys.argv[1]\n"
            "telemetry.TIMEOUT = 2\n"
            "kirv.enable_telemetry()\n"
            "for i in range(30): telemetry.send_telemetry('pending')\n"
            "print(time.time(), flush=True)\n")
    env = dict(os.environ, KIRV_DSN="sqlite:///" + str(tmp_path / "own.db"))
    out = subprocess.run([sys.executable, "-c", code, dashboard.url + "/api/telemetry"], capture_output=True,
                         text=True, env=env, timeout=120)
    assert out.returncode == 0, out.stderr
    exiting, done = map(float, out.stdout.split())
    assert 1.9 < done - exiting < 3, done - exiting
    assert "library-exit" in [r.json()["event_name"] for r in dashboard.received("/api/telemetry")]


def test_posts_still_under_way_when_the_interpreter_finalises_end_quietly(tmp_path):
    # The posts last until a second from now, well past the exit event's wait. An object freed
    # while the interpreter finalises then lets go of the interpreter lock until after that, so
    # the posts' threads wake up, and are ended, during finalisation. The stand-in post is made
    # outside the main module, which must not outlive the interpreter's clearing of it.
    code = textwrap.dedent("""
        import os, requests, time
        import kirv
        from kirv import telemetry
        due = time.monotonic() + 1
        namespace = {"time": time, "os": os, "due": due}
        exec("def post(*args, **kwargs):\\n"
             "    time.sleep(max(0, due - time.monotonic()))\\n"
             "    os.write(1, b'post returned\\\\n')\\n", namespace)
        requests.Session.post = namespace["post"]
        telemetry.TIMEOUT = 0.2
        kirv.enable_telemetry()
        for i in range(8):
            telemetry.send_telemetry("pending")

        class Late:
            def __del__(self, sleep=time.sleep, monotonic=time.monotonic, write=os.write):
                write(1, b"finalising\\n")
                sleep(max(0, due + 0.5 - monotonic()))

        late = Late()
        """)
    out = run_python(code, "sqlite:///" + str(tmp_path / "own.db"))
    assert (out.returncode, out.stdout, out.stderr) == (0, "finalising\n", "")


def test_web_service_mode_opens_no_database_through_telemetry(tmp_path):
    path = tmp_path / "web.db"
    code = ("import sys, types, os\n"
            "sys.modules['kirv_web_api'] = types.ModuleType('kirv_web_api')\n"
            "import kirv\n"
            "from kirv.db import events\n"
            "print(kirv.is_telemetry_enabled(), os.path.exists(sys.argv[1]),\n"
            "      kirv.telemetry.api_event_telemetry in events.GLOBAL_HANDLERS)\n")
    env = dict(os.environ, KIRV_DSN="sqlite:///" + str(path))
    out = subprocess.run([sys.executable, "-c", code, str(path)], capture_output=True, text=True, env=env,
                         timeout=120)
    assert (out.returncode, out.stdout, out.stderr) == (0, "False False False\n", "")


@pytest.mark.parametrize("dsn, error", [("", "ArgumentError"), ("missing-dir", "OperationalError")])
def test_an_unusable_database_fails_the_import_and_registers_no_exit_event(tmp_path, dsn, error):
    if dsn:
        dsn = "sqlite:///" + str(tmp_path / "missing" / "dir" / "x.db")
    out = run_python("import kirv", dsn)
    assert out.returncode != 0
    assert error in out.stderr
    assert "atexit" not in out.stderr
