// The dashboard client as other native modules call it. The Python names are the same, in
// `kirv.saas` (login, submission) and `kirv.saas.fetch` (synchronisation).
#pragma once

#include "interp/interp.hpp"

#include <string>
#include <utility>
#include <vector>

namespace kirv::saas {

namespace py = pybind11;

// Whether a dashboard login is held.
bool is_logged_in();
// The login as (server base URL, token), both None while logged out. The base URL never holds a
// password.
std::pair<py::object, py::object> server_config();

// Posts the object tree of `record` with the login token when logged in; does nothing otherwise.
// A failure of the dashboard or of the submission is reported on standard error, never raised,
// so the recording that called it carries on.
void submit_record_to_dashboard(py::handle record);

// Writes `message` to standard error, ending its line, unless it is the text written last.
void write_error(const std::string& message);

// Reports a failure of the dashboard on standard error, ending its line. `failure` names the
// failure (its server and error; null for a consequence of the failure reported last, such as a
// record not sent because the dashboard failed to answer earlier): each message is written once
// while the failure stays the same, however the messages of different calls alternate, and again
// once another failure came in between.
void report_dashboard_failure(const std::string& message, const std::string* failure);

// The most bytes of an answer's body that the client reads from the dashboard: its JSON answers
// are small, and a larger body is refused rather than held in memory.
inline constexpr Py_ssize_t kAnswerLimit = 4 * 1024 * 1024;

// What an exchange gave: the status, and the body when it was read (empty bytes otherwise).
// `too_large`: the body holds more than `kAnswerLimit` bytes; it was not read past that, and
// `body` is empty.
struct Reply {
    long status = 0;
    py::bytes body;
    bool too_large = false;
};

// One POST of `body` as JSON to `url`: connect and read time-outs (`kirv.saas.TIMEOUT`) within a
// total deadline (`kirv.saas.DEADLINE`, past which the HTTP library's `Timeout` is raised),
// redirects not followed, the login's credentials when its address carried some. Non-finite floats
// anywhere in `body` are sent by name. The answer's body is read, up to `kAnswerLimit` bytes. The
// HTTP library's errors reach the caller; they also mark the dashboard as unanswering for the rest
// of the library call.
Reply post_json(const std::string& url, py::handle body);

// The JSON value of an answer's body; a body that is not JSON raises ValueError saying so, with the
// decoder's reason and the body's first bytes, each of the texts `hidden` in them shown as "***".
py::object decode_answer(const py::bytes& body, const std::vector<std::string>& hidden = {});

// The text of a refused answer that is larger than `kAnswerLimit`.
std::string too_large_text();

// The exchange under a deadline that `post_json` and the telemetry's background posts share,
// written against the interpreter's C interface with plain references, so that a daemon thread
// ended where it stands at interpreter exit destroys nothing. One POST to `url` with the HTTP
// library's keyword arguments `kwargs` (its time-outs among them; the answer is streamed) on a
// session of its own, ended `deadline` seconds after it starts at the latest: a watchdog thread
// then shuts its sockets down. The answer (a new reference), or null with the interpreter error
// set.
struct Within {
    Py_ssize_t limit = -1;     // in: the most bytes of the body read; below 0 the body is not read
    PyObject* body = nullptr;  // out: the body read (a new reference), when it was read in full
    bool late = false;         // out: the deadline passed during the exchange (its answer is of no use)
    bool too_large = false;    // out: the body holds more than `limit` bytes, and was left unread
};
PyObject* post_within(PyObject* url, PyObject* kwargs, double deadline, Within* within);

// The module setting `kirv.saas.<name>` (`DEADLINE`) in seconds: 0, or -1 with ValueError set when
// it is not a finite number above 0. Written against the interpreter's C interface.
int seconds_setting(const char* name, double* out);

// Whether the dashboard server (scheme and host) of `url` failed to answer a `post_json` earlier in the
// library call in progress on this thread: the call then does not ask it again.
bool unanswered_in_this_call(const std::string& url);

// The URL of `path` on the dashboard at `server` (a base URL): an absolute path goes under the base
// URL's own path, so a dashboard served under a prefix is reached there; anything else is resolved
// by `urljoin`.
std::string endpoint(py::handle server, const char* path);

// Replaces the password of the current login, if any, in `text` (error texts may quote URLs).
std::string redact(std::string text);

}  // namespace kirv::saas

namespace kirv::saas::fetch {

// The member `key` of the dashboard's answer to a POST of the token (and `args`) to the path
// `url`, or `default_value`: when logged out, on any status but 200, and when the exchange fails
// (reported on standard error). When `default_value` is a list, a member that is not a list gives
// `default_value` too.
py::object fetch_item(py::handle url, py::handle key, py::object default_value, py::handle args);

}  // namespace kirv::saas::fetch
