// Synchronisation reads from the dashboard: the projects it knows, the snapshots of a project.
// A listing never fails because of the dashboard: a failed or malformed exchange gives the
// caller's default (reported on standard error), so the local records are still listed; so does
// a dashboard that failed to answer earlier in the same library call, which is not asked again.
#include "kirv/saas/saas.hpp"

#include "interp/lazy.hpp"

namespace kirv::saas::fetch {

using namespace kirv::interp;

namespace {

const char* kModule = "kirv.saas.fetch";

const char* kFailedToFetch =
    "\n"
    "I couldn't read the {key} of the dashboard at {url}. The error was:\n"
    "\n"
    "    {error}\n"
    "\n"
    "Only the {key} recorded on this machine are listed.\n"
    "\n"
    "Consider logging out with kirv.logout() if you're no longer using a dashboard.";

// Reports a listing that fell back to the local records because of `error`; `consequence`: the
// error is that of a failure reported already (the dashboard failed to answer earlier in the call).
void report(py::handle server, py::handle key, const std::string& error, bool consequence = false) {
    py::object message = py::str(kFailedToFetch).attr("format")(py::arg("url") = server, py::arg("key") = key,
                                                               py::arg("error") = error);
    const std::string failure = py::str(server).cast<std::string>() + "\nerror: " + error;
    report_dashboard_failure(message.cast<std::string>(), consequence ? nullptr : &failure);
}

}  // namespace

py::object fetch_item(py::handle url, py::handle key, py::object default_value, py::handle args) {
    if (!is_logged_in()) return default_value;
    auto [server, token] = server_config();
    py::dict body;
    body["token"] = token;
    if (!args.is_none()) body.attr("update")(args);

    std::string target = endpoint(server, py::str(url).cast<std::string>().c_str());
    if (unanswered_in_this_call(target)) {
        report(server, key, "not asked: the dashboard failed to answer earlier in this call", true);
        return default_value;
    }
    py::object decoded;
    try {
        Reply answer = post_json(target, body);
        if (answer.status != 200) return default_value;
        if (answer.too_large) {
            report(server, key, too_large_text());
            return default_value;
        }
        decoded = decode_answer(answer.body, {PyUnicode_Check(token.ptr()) ? py::str(token).cast<std::string>() : ""});
    } catch (py::error_already_set& e) {
        // Connection failures, time-outs, refused addresses, bodies that are not JSON or nested
        // too deep to decode.
        if (!e.matches(PyExc_Exception)) throw;
        report(server, key, redact(py::str(e.value()).cast<std::string>()));
        return default_value;
    }
    if (!PyDict_Check(decoded.ptr())) return default_value;
    PyObject* found = PyDict_GetItemWithError(decoded.ptr(), key.ptr());
    if (!found) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return default_value;
    }
    py::object value = py::reinterpret_borrow<py::object>(found);
    if (PyList_Check(default_value.ptr()) && !PyList_Check(value.ptr())) {
        report(server, key,
               "the answer's \"" + py::str(key).cast<std::string>() + "\" is " +
                   py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>() + ", not a list");
        return default_value;
    }
    return value;
}

// ---------------------------------------------------------------------------------------------
// Python binding
// ---------------------------------------------------------------------------------------------

void init(py::module_& m) {
    m.attr("__doc__") = py::none();
    lazy_attrs(m, {lazy("requests", "requests")});  // imported with the first request
    m.attr("urljoin") = cached_attr("urllib.parse", "urljoin");
    for (auto* name : {"Any", "Dict", "Optional"}) m.attr(name) = typing_attr(name);
    m.attr("get_server_config") = import_from("kirv.saas", "get_server_config");
    m.attr("is_logged_in") = import_from("kirv.saas", "is_logged_in");
    m.attr("FAILED_TO_FETCH_MESSAGE") = kFailedToFetch;

    py::object str_t = py::reinterpret_borrow<py::object>((PyObject*)&PyUnicode_Type);
    py::object optional = typing_attr("Optional");
    py::object any = typing_attr("Any");
    def(m, "fetch_item",
        {p("url").ann(str_t), p("key").ann(str_t), p("default").def(py::none()).ann(optional[any]),
         p("args").def(py::none()).ann(optional[typing_attr("Dict")[py::make_tuple(str_t, str_t)]])},
        [](Args& a) { return fetch_item(a.named("url"), a.named("key"), a.named("default"), a.named("args")); },
        "Get an item from the server if logged in\n\n"
        "    POSTs the login token, and the members of `args`, to the path `url` of the dashboard and\n"
        "    returns the member `key` of its answer. Returns `default` when not logged in, when the\n"
        "    answer's status is not 200 or it lacks the member, and when the exchange fails (the\n"
        "    failure is reported on standard error). When `default` is a list, a member that is not\n"
        "    a list gives `default` as well.\n    ",
        optional[any]);
}

KIRV_MODULE("kirv.saas.fetch", init);

}  // namespace kirv::saas::fetch
