// The user record. The package works with one user, the default user "demo".
#include "kirv/db/models/records.hpp"

#include <regex>

namespace kirv::db::models::user {

using namespace kirv::interp;

namespace {

const char* kModule = "kirv.db.models.user";
const char* kDefaultUser = "demo";

// Passwords are never kept in the clear: a salted scrypt hash, written as
// "scrypt$<n>$<r>$<p>$<salt hex>$<hash hex>".
const long kScryptN = 16384, kScryptR = 8, kScryptP = 1, kScryptLen = 32, kSaltLen = 16;

py::object scrypt(py::handle password, py::handle salt, long n, long r, long p_) {
    return mod("hashlib").attr("scrypt")(password.attr("encode")("utf-8"), py::arg("salt") = salt, py::arg("n") = n,
                                         py::arg("r") = r, py::arg("p") = p_, py::arg("dklen") = kScryptLen);
}

py::object session_of_thread() {
    return require("kirv.db.models").attr("session").attr("get_session")();
}

}  // namespace

// The stored form of `password` (None stays None).
py::object hash_password(py::handle password) {
    if (password.is_none()) return py::none();
    if (!py::isinstance<py::str>(password)) raise(PyExc_TypeError, "A password must be text");
    py::object salt = mod("os").attr("urandom")(kSaltLen);
    py::object digest = scrypt(password, salt, kScryptN, kScryptR, kScryptP);
    return py::str("scrypt${}${}${}${}${}")
        .format(kScryptN, kScryptR, kScryptP, salt.attr("hex")(), digest.attr("hex")());
}

// Whether `password` matches the stored form `stored`.
bool verify_password(py::handle stored, py::handle password) {
    if (stored.is_none() || !py::isinstance<py::str>(password)) return false;
    py::list parts = stored.attr("split")("$");
    if (py::len(parts) != 6 || parts[0].cast<std::string>() != "scrypt") return false;
    try {
        long n = std::stol(parts[1].cast<std::string>());
        long r = std::stol(parts[2].cast<std::string>());
        long p_ = std::stol(parts[3].cast<std::string>());
        py::object bytes = builtin_type(&PyBytes_Type);
        py::object salt = bytes.attr("fromhex")(parts[4]);
        py::object expected = bytes.attr("fromhex")(parts[5]);
        py::object digest = scrypt(password, salt, n, r, p_);
        return mod("hmac").attr("compare_digest")(digest, expected).cast<bool>();
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_ValueError)) return false;
        throw;
    } catch (std::logic_error&) {
        return false;
    }
}

// Whether `value` is already in the stored form, so it is not hashed a second time on its way
// to the database.
bool is_stored_form(py::handle value) {
    static const std::regex form("scrypt\\$[0-9]+\\$[0-9]+\\$[0-9]+\\$[0-9a-f]+\\$[0-9a-f]+");
    return py::isinstance<py::str>(value) && std::regex_match(value.cast<std::string>(), form);
}

// The column type of `password`: text (`String` underneath, so the table is unchanged) whose
// values reach the database hashed whatever writes them: attribute assignment, ORM or Core
// updates, bulk inserts. A decorator rather than a subclass of `String`, which engines replace by
// their own text type and would drop the hashing with it.
py::object password_text_type() {
    auto process = [](Args& a) -> py::object {
        py::object value = a[1];
        if (!value.is_none() && !is_stored_form(value)) return hash_password(value);
        return value;
    };
    py::dict ns;
    ns["impl"] = sa("String");
    ns["cache_ok"] = true;
    ns["process_bind_param"] =
        method(kModule, "PasswordText", "process_bind_param", {p("self"), p("value"), p("dialect")}, process);
    ns["process_literal_param"] =
        method(kModule, "PasswordText", "process_literal_param", {p("self"), p("value"), p("dialect")}, process);
    return make_class(kModule, "PasswordText", py::make_tuple(sa("TypeDecorator")), ns);
}

// The default user, made and committed on first use. Made under the records lock, so that
// processes using a new database at once make one user between them.
py::object get_current_user(py::handle cls, py::handle session) {
    auto query = [&] {
        return session.attr("query")(cls).attr("filter")(cls.attr("username").attr("__eq__")(kDefaultUser));
    };
    try {
        return query().attr("one")();
    } catch (py::error_already_set& e) {
        if (!e.matches(cached_attr("sqlalchemy.exc", "NoResultFound"))) throw;
    }
    lock_records(session);
    py::object user = query().attr("one_or_none")();
    if (user.is_none()) {
        user = cls(py::arg("username") = kDefaultUser);
        session.attr("add")(user);
    }
    session.attr("commit")();
    return user;
}

py::object rolenames(py::handle self) {
    // No roles stored: no names. An empty text still splits into one empty name.
    py::object roles = self.attr("roles");
    if (roles.is_none()) return py::list();
    return roles.attr("split")(",");
}

// ---------------------------------------------------------------------------------------------
// Python binding
// ---------------------------------------------------------------------------------------------

void init(py::module_& m) {
    m.doc() = "Defines the user record";
    for (auto* name : {"Boolean", "Column", "Integer", "String", "TIMESTAMP", "text"}) m.attr(name) = sa(name);
    m.attr("Base") = base();
    py::object str_t = builtin_type(&PyUnicode_Type);

    py::dict ns;
    ns["id"] = column(sa("Integer"), py::arg("primary_key") = true, py::arg("index") = true);
    ns["username"] = column(sa("String"));
    ns["password"] = column(password_text_type()(), py::arg("nullable") = true);
    ns["full_name"] = column(sa("String"));
    ns["is_active"] = column(sa("Boolean"), py::arg("default") = true, py::arg("server_default") = sa("text")("true"));
    ns["roles"] = column(sa("String"));
    ns["created"] = column(sa("TIMESTAMP"), py::arg("default") = utcnow());
    ns["modified"] = column(sa("TIMESTAMP"), py::arg("onupdate") = utcnow());

    ns["_hash_password"] = orm("validates")("password")(method(
        kModule, "User", "_hash_password", {p("self"), p("key"), p("value")},
        [](Args& a) {
            // A value already in the stored form is a hash (copied from another user, or brought in
            // by `merge` of a detached user): hashing it again would lock its owner out.
            if (is_stored_form(a[2])) return py::reinterpret_borrow<py::object>(a[2]);
            return hash_password(a[2]);
        }));
    ns["verify_password"] = method(
        kModule, "User", "verify_password", {p("self"), p("password").ann(str_t)},
        [](Args& a) { return py::object(py::bool_(verify_password(a[0].attr("password"), a[1]))); },
        "Whether the password matches the stored hash", builtin_type(&PyBool_Type));
    ns["__json__"] = method(kModule, "User", "__json__", {p("self")}, [](Args&) {
        return py::object(py::make_tuple("id", "username", "full_name", "is_active", "roles"));
    });
    ns["get_current_user"] = classmethod(method(kModule, "User", "get_current_user", {p("cls"), p("session")},
                                                [](Args& a) { return get_current_user(a[0], a[1]); }));
    ns["rolenames"] = property(method(kModule, "User", "rolenames", {p("self")},
                                      [](Args& a) { return rolenames(a[0]); }));
    ns["lookup"] = classmethod(method(kModule, "User", "lookup", {p("cls"), p("username")}, [](Args& a) {
        py::object query = session_of_thread().attr("query")(a[0]).attr("filter")(
            a[0].attr("username").attr("__eq__")(a[1]));
        return query.attr("one_or_none")();
    }));
    ns["identify"] = classmethod(method(kModule, "User", "identify", {p("cls"), p("user_id").ann(str_t)},
                                        [](Args& a) { return session_of_thread().attr("get")(a[0], a[1]); }));
    ns["identity"] = property(method(kModule, "User", "identity", {p("self")},
                                     [](Args& a) { return py::object(a[0].attr("id")); }));
    ns["__repr__"] = method(kModule, "User", "__repr__", {p("self")}, [](Args& a) {
        return py::object(py::str("<User [" + fmt(a[0].attr("id")) + "] " + fmt(a[0].attr("username")) + " \"" +
                                   fmt(a[0].attr("full_name")) + "\">"));
    });
    m.attr("User") = make_record(kModule, "User", "users", ns);
}

KIRV_MODULE("kirv.db.models.user", init);

}  // namespace kirv::db::models::user
