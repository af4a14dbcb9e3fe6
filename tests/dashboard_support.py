"""A dashboard and telemetry server on 127.0.0.1, run in a thread of the test process, that records
every request and answers as each test asks; and the fixtures of the dashboard tests."""
import json
import socket
import threading
import time
import warnings
from collections import defaultdict, deque
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

DASHBOARD_UUID = "dashboard-database-uuid"

DEFAULT_ANSWERS = {
    "/api/test-token": (200, {"uuid": DASHBOARD_UUID}),
    "/api/submit": (200, {}),
    "/api/sync/project": (200, {"projects": []}),
    "/api/sync/snapshot": (200, {"snapshots": []}),
    "/api/telemetry": (200, {}),
}


class Request:
    def __init__(self, method, path, headers, body):
        self.method, self.path, self.headers, self.body = method, path, headers, body

    def json(self):
        return json.loads(self.body)


class Answer:
    """What the server does with one request: a status with a body (JSON value, or raw bytes),
    optional headers, or `hang`: keep the connection open without a word. With `drip` (seconds) the
    answer is sent one byte at a time, one every `drip` seconds: all of it, or with `drip_body` only
    the body, after headers sent at once. With `large` (prefix, filler, count, suffix) the body is
    the prefix, `count` times the filler and the suffix, written piece by piece without ever being
    held whole, with its length announced or, with `announce=False`, without a Content-Length (the
    body then ends where the connection closes)."""

    def __init__(self, status=200, body=None, raw=None, headers=None, hang=False, drip=None, drip_body=False,
                 large=None, announce=True):
        self.status, self.headers, self.hang = status, headers or {}, hang
        self.drip, self.drip_body = drip, drip_body
        self.large, self.announce = large, announce
        self.raw = raw if raw is not None else (b"" if body is None else json.dumps(body).encode())

    def pieces(self):
        prefix, filler, count, suffix = self.large
        yield prefix
        for _ in range(count):
            yield filler
        yield suffix


def large_json(mebibytes, **members):
    """The `large` pieces of a JSON object of `members` and a text member "pad" that makes it
    `mebibytes` MiB long."""
    filler = b"x" * 65536
    prefix = json.dumps(members).encode()[:-1] + (b', "pad": "' if members else b'{"pad": "')
    return prefix, filler, mebibytes * 16, b'"}'


def nested(depth):
    """A JSON text of `depth` arrays, each inside the last."""
    return b"[" * depth + b"]" * depth


class DashboardServer:
    def __init__(self):
        self.requests = []
        self._queued = defaultdict(deque)
        self._fixed = {}
        self.others = None  # the answer to a path that has none of its own (else 404)
        self._released = threading.Event()
        self._arrived = threading.Condition()
        server = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def _serve(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                path = self.path.split("?")[0]
                with server._arrived:
                    server.requests.append(Request(self.command, path, dict(self.headers), body))
                    server._arrived.notify_all()
                answer = server._next_answer(path)
                if answer.hang:
                    server._released.wait(30)
                    self.close_connection = True
                    return
                head = ("HTTP/1.0 %d Answer\r\n" % answer.status).encode()
                if answer.large is not None:
                    self.close_connection = True
                    headers = dict(answer.headers, **{"Content-Type": "application/json"})
                    if answer.announce:
                        headers["Content-Length"] = str(sum(len(p) for p in answer.pieces()))
                    head += b"".join(("%s: %s\r\n" % item).encode() for item in headers.items()) + b"\r\n"
                    try:
                        self.wfile.write(head)
                        for piece in answer.pieces():
                            self.wfile.write(piece)
                    except OSError:  # the client stopped reading
                        pass
                    return
                headers = dict(answer.headers, **{"Content-Type": "application/json",
                                                  "Content-Length": str(len(answer.raw))})
                head += b"".join(("%s: %s\r\n" % item).encode() for item in headers.items()) + b"\r\n"
                if answer.drip is None:
                    self.wfile.write(head + answer.raw)
                    return
                self.close_connection = True
                if answer.drip_body:
                    self.wfile.write(head)
                    self.wfile.flush()
                for i, byte in enumerate(answer.raw if answer.drip_body else head + answer.raw):
                    if server._released.wait(answer.drip):
                        return
                    try:
                        self.wfile.write(bytes([byte]))
                        self.wfile.flush()
                    except OSError:  # the client left
                        return

            do_POST = do_GET = do_PUT = _serve

        self._server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.05},
                                        daemon=True)
        self._thread.start()
        self.url = "http://127.0.0.1:%d" % self._server.server_address[1]

    def _next_answer(self, path):
        if self._queued[path]:
            return self._queued[path].popleft()
        if path in self._fixed:
            return self._fixed[path]
        if path not in DEFAULT_ANSWERS and self.others is not None:
            return self.others
        status, body = DEFAULT_ANSWERS.get(path, (404, {}))
        return Answer(status, body)

    def answer(self, path, *answers, always=False):
        """Queue answers for the next requests to `path` (or, with `always`, answer every one so)."""
        if always:
            (self._fixed[path],) = answers
        else:
            self._queued[path].extend(answers)

    def received(self, path=None):
        return [r for r in self.requests if path is None or r.path == path]

    def wait_for(self, path, count=1, timeout=10):
        """The requests to `path` once at least `count` have arrived (background senders)."""
        deadline = time.monotonic() + timeout
        with self._arrived:
            while len(self.received(path)) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self._arrived.wait(left)
        return self.received(path)

    def close(self):
        self._released.set()
        self._server.shutdown()
        self._server.server_close()


def refused_url():
    """An address on 127.0.0.1 where nothing listens."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    return "http://127.0.0.1:%d" % port


@pytest.fixture
def dashboard():
    server = DashboardServer()
    yield server
    server.close()


@pytest.fixture
def saas(monkeypatch):
    """The client module, logged out, with short time-outs and deadline and no earlier error
    remembered."""
    from kirv import saas as module

    module.logout()
    monkeypatch.setattr(module, "TIMEOUT", (2, 0.5))
    monkeypatch.setattr(module, "DEADLINE", 1.0)
    monkeypatch.setattr(module, "__last_error", None)
    yield module
    module.logout()


def login_quietly(saas, url, token="secret-token"):
    """Logs in to a plain-HTTP test server (whose warning is tested on its own)."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return saas.login(url, token)


@pytest.fixture
def logged_in(saas, dashboard):
    # The login is the setting, not what is tested: it gets the library's own time-outs, so that a
    # busy machine does not fail the set-up; the test then runs with the short ones.
    short = saas.TIMEOUT, saas.DEADLINE
    saas.TIMEOUT, saas.DEADLINE = (5.0, 30.0), 30.0
    try:
        login_quietly(saas, dashboard.url)
    finally:
        saas.TIMEOUT, saas.DEADLINE = short
    dashboard.requests.clear()
    return dashboard
