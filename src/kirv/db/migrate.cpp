// Brings a local database up to date the first time the package opens it in a process: creates
// the missing tables, gives the database its identity and applies the SQL migration files that
// ship in the data folder `db/migrations`, recording each in table `migration`.
//
// A migration runs in one transaction that holds a lock across processes, so that two processes
// opening a new database at once do not both create it: one migrates, the other waits and finds
// the schema done. A database whose schema this release does not know (written by a newer
// release, or tables the records cannot use) is refused with `SchemaError`, and the transaction
// is rolled back so that nothing in it changes.
#include "interp/interp.hpp"
#include "kirv/db/models/records.hpp"

#include <algorithm>
#include <limits>
#include <regex>

namespace kirv::db::migrate {

namespace py = pybind11;
using namespace kirv::interp;

namespace {

const char* kModule = "kirv.db.migrate";
const char* kWebApiSuffix = ".webapi.sql";

py::module_ models() { return require("kirv.db.models"); }

bool ends_with(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool web_service_mode() { return mod("sys").attr("modules").attr("__contains__")("kirv_web_api").cast<bool>(); }

}  // namespace

// The shipped migration folder.
py::object migrations_folder() {
    return cached_attr("pathlib", "Path")(data_dir()).attr("joinpath")("db", "migrations");
}

struct MigrationFile {
    std::string name;
    long version;
    bool webapi;
};

// The migration files of `folder`, by version, plain before web-only, then by name. A file whose
// name holds no digits has no version and is not a migration.
std::vector<MigrationFile> list_migrations(py::handle folder) {
    static const std::regex digits("\\d+");
    std::vector<MigrationFile> files;
    for (auto entry : folder.attr("glob")("*.sql")) {
        std::string name = entry.attr("name").cast<std::string>();
        std::smatch match;
        if (!std::regex_search(name, match, digits)) continue;
        long version;
        try {
            version = std::stol(match.str());
        } catch (std::out_of_range&) {
            continue;
        }
        files.push_back({name, version, ends_with(name, kWebApiSuffix)});
    }
    std::sort(files.begin(), files.end(), [](const MigrationFile& a, const MigrationFile& b) {
        return std::tie(a.version, a.webapi, a.name) < std::tie(b.version, b.webapi, b.name);
    });
    return files;
}

// The statements of a migration text: split at every ";", blank pieces left out, the rest unchanged.
std::vector<std::string> split_statements(const std::string& sql) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= sql.size()) {
        size_t end = sql.find(';', start);
        if (end == std::string::npos) end = sql.size();
        std::string piece = sql.substr(start, end - start);
        if (piece.find_first_not_of(" \t\r\n\f\v") != std::string::npos) out.push_back(piece);
        start = end + 1;
    }
    return out;
}

void execute_sql_file(py::handle session, py::handle filename, py::handle folder) {
    py::object path = (folder.is_none() ? migrations_folder() : py::reinterpret_borrow<py::object>(folder))
                          .attr("joinpath")(filename);
    py::object sql = path.attr("read_text")(py::arg("encoding") = "utf-8");
    for (auto& statement : split_statements(sql.cast<std::string>()))
        session.attr("execute")(cached_attr("sqlalchemy", "text")(statement));
}

// Names that count as applied: those recorded in `migration`, and the numbered-schema files
// ("version...") up to the version stored in `schema_version`.
py::set applied_migrations(py::handle session, py::handle all_migrations, bool is_web) {
    py::module_ md = models();
    py::set applied;
    py::object row = session.attr("query")(md.attr("SchemaVersion")).attr("first")();
    if (!row.is_none() && !row.attr("version").is_none()) {
        long stored = row.attr("version").cast<long>();
        for (auto mig : all_migrations) {
            if (mig.attr("webapi").cast<bool>() && !is_web) continue;
            std::string name = mig.attr("name").cast<std::string>();
            if (name.rfind("version", 0) == 0 && mig.attr("version").cast<long>() <= stored) applied.add(py::str(name));
        }
    }
    for (auto r : session.attr("query")(md.attr("Migration").attr("name")).attr("all")()) applied.add(r[py::int_(0)]);
    return applied;
}

py::list available_migrations(py::handle folder, py::handle Migration) {
    py::list out;
    for (auto& f : list_migrations(folder))
        out.append(Migration(py::arg("name") = f.name, py::arg("version") = f.version, py::arg("webapi") = f.webapi));
    return out;
}

// Applies the files of `folder` that count in this mode and are not applied yet, each executed and
// recorded in one commit. On a new database (its tables just made from the record definitions)
// the files are recorded without being executed.
void apply_migrations_in_folder(py::handle session, py::handle folder, bool is_new_install, py::handle Migration,
                                py::handle log) {
    py::list migrations = available_migrations(folder, Migration);
    bool is_web = web_service_mode();
    py::set applied = applied_migrations(session, migrations, is_web);
    py::object record = models().attr("Migration");
    for (auto mig : migrations) {
        if (mig.attr("webapi").cast<bool>() && !is_web) continue;
        py::object name = mig.attr("name");
        if (applied.contains(name)) continue;
        if (!is_new_install) {
            if (is_web) log.attr("info")("Applying %s", name);
            execute_sql_file(session, name, folder);
        }
        session.attr("add")(record(py::arg("name") = name));
        session.attr("commit")();
    }
}

// ---------------------------------------------------------------------------------------------
// One migration at a time, and only of a schema this release knows
// ---------------------------------------------------------------------------------------------

namespace {

PyObject* g_schema_error = nullptr;

// Key of the PostgreSQL advisory lock that serialises migrations: the text "kirvmig1" read as a
// 64-bit number.
const long long kAdvisoryLockKey = 0x6b6972766d696731LL;
// How long a first use on SQLite waits for another process's migration, in milliseconds.
const long kSqliteLockWaitMs = 120000;

std::string dialect_of(py::handle conn) { return conn.attr("dialect").attr("name").cast<std::string>(); }

// The database's URL without its password, to name it in messages.
std::string shown_url(py::handle engine) {
    return engine.attr("url").attr("render_as_string")(py::arg("hide_password") = true).cast<std::string>();
}

// Opens the transaction of a migration on `conn` and takes the migration lock with it, so that a
// second process opening the same database waits until the first has committed and then finds
// the schema done. PostgreSQL: a transaction-scoped advisory lock. SQLite: an immediate
// transaction (the database's write lock; readers go on reading), waiting for it longer than the
// driver's few seconds. Other engines: a plain transaction.
// Returns the SQLite busy timeout to restore afterwards (-1: nothing to restore).
long lock_for_migration(py::handle conn) {
    std::string dialect = dialect_of(conn);
    long previous = -1;
    if (dialect == "sqlite") {
        previous = conn.attr("exec_driver_sql")("PRAGMA busy_timeout").attr("scalar")().cast<long>();
        conn.attr("exec_driver_sql")("PRAGMA busy_timeout = " + std::to_string(kSqliteLockWaitMs));
    } else if (dialect != "postgresql") {
        conn.attr("begin")();
    }
    kirv::db::models::lock_for_writing(conn, kAdvisoryLockKey);
    return previous;
}

// The version of every migration name (its first run of digits); names without one are left out.
std::vector<std::pair<long, std::string>> versions_of(const std::vector<std::string>& names) {
    static const std::regex digits("\\d+");
    std::vector<std::pair<long, std::string>> out;
    for (auto& name : names) {
        std::smatch match;
        if (!std::regex_search(name, match, digits)) continue;
        try {
            out.emplace_back(std::stol(match.str()), name);
        } catch (std::out_of_range&) {
            out.emplace_back(std::numeric_limits<long>::max(), name);
        }
    }
    return out;
}

struct SchemaVersions {
    long library = 0;           // highest version among the files this release ships
    long database = -1;         // highest version recorded in the database; -1: none recorded
    std::string database_name;  // the migration that gives the database its version
};

std::string database_version_text(const SchemaVersions& v) {
    if (v.database < 0) return "no recorded schema version";
    return "schema version " + std::to_string(v.database) + " (migration " + v.database_name + ")";
}

[[noreturn]] void raise_schema_error(const std::string& message) {
    raise(py::handle(g_schema_error), message);
}

// The names recorded in table `migration`, when the database has that table.
std::vector<std::string> recorded_names(py::handle conn, py::handle existing_tables) {
    std::vector<std::string> names;
    if (!existing_tables.attr("__contains__")("migration").cast<bool>()) return names;
    py::object select = cached_attr("sqlalchemy", "select")(models().attr("Migration").attr("name"));
    for (auto name : conn.attr("execute")(select).attr("scalars")()) names.push_back(py::str(name).cast<std::string>());
    return names;
}

// What keeps the library from using the database's tables: a record table without a column the
// records read and write, or with a required column (no null, no default) that they never fill.
std::vector<std::string> schema_problems(py::handle conn) {
    py::object inspector = cached_attr("sqlalchemy", "inspect")(conn);
    py::object present = builtin("set")(inspector.attr("get_table_names")());
    std::vector<std::string> problems;
    for (auto table : models().attr("Base").attr("metadata").attr("sorted_tables")) {
        std::string name = table.attr("name").cast<std::string>();
        if (!present.attr("__contains__")(table.attr("name")).cast<bool>()) {
            problems.push_back("table " + name + " is missing");
            continue;
        }
        py::object declared = builtin("set")();
        for (auto column : table.attr("columns")) declared.attr("add")(column.attr("name"));
        py::object actual = builtin("set")();
        std::vector<std::string> unknown_required;
        py::object primary = inspector.attr("get_pk_constraint")(table.attr("name"))["constrained_columns"];
        for (auto column : inspector.attr("get_columns")(table.attr("name"))) {
            py::object column_name = column["name"];
            actual.attr("add")(column_name);
            if (declared.attr("__contains__")(column_name).cast<bool>()) continue;
            bool required = !truthy(column["nullable"]) && column.attr("get")("default").is_none();
            // A key the database numbers itself is filled without the records' help.
            bool numbered_key = primary.attr("__contains__")(column_name).cast<bool>() &&
                                py::isinstance(column["type"], cached_attr("sqlalchemy", "Integer"));
            if (required && !numbered_key) unknown_required.push_back(py::str(column_name).cast<std::string>());
        }
        std::vector<std::string> missing;
        for (auto column : table.attr("columns"))
            if (!actual.attr("__contains__")(column.attr("name")).cast<bool>())
                missing.push_back(column.attr("name").cast<std::string>());
        auto join = [](const std::vector<std::string>& v) {
            std::string out;
            for (size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + v[i];
            return out;
        };
        if (!missing.empty())
            problems.push_back("table " + name + " lacks the column" + (missing.size() > 1 ? "s " : " ") + join(missing));
        if (!unknown_required.empty())
            problems.push_back("table " + name + " requires the unknown column" +
                               (unknown_required.size() > 1 ? "s " : " ") + join(unknown_required));
    }
    return problems;
}

[[noreturn]] void refuse_incompatible(py::handle engine, const SchemaVersions& v, const std::vector<std::string>& problems) {
    std::string listed;
    for (size_t i = 0; i < problems.size(); ++i) listed += (i ? "; " : "") + problems[i];
    raise_schema_error("The database " + shown_url(engine) + " has a schema that this release of kirv cannot migrate (database: " +
                       database_version_text(v) + "; this release: schema version " + std::to_string(v.library) +
                       "): " + listed + ". Nothing was changed. Point KIRV_DSN at a database made by kirv, or at a new one.");
}

// A session on the migration's connection whose commits end savepoints, so that each unit of the
// migration (the identity, each file with its record) stands or falls alone while the migration
// lock is held until the end. Made with the caller's session factory and its settings.
py::object migration_session(py::handle session_class, py::handle conn) {
    py::object factory = py::getattr(session_class, "session_factory", py::reinterpret_borrow<py::object>(session_class));
    return factory(py::arg("bind") = conn, py::arg("join_transaction_mode") = "create_savepoint");
}

void close_quietly(py::handle session) {
    try {
        session.attr("close")();
    } catch (py::error_already_set&) {
    }
}

}  // namespace

void migrate(py::handle engine, py::handle session_class, py::handle folder_arg, py::handle Migration, py::handle log) {
    py::module_ md = models();
    py::object metadata = md.attr("Base").attr("metadata");
    py::object folder = folder_arg.is_none() ? migrations_folder() : py::reinterpret_borrow<py::object>(folder_arg);
    SchemaVersions versions;
    for (auto& f : list_migrations(folder)) versions.library = std::max(versions.library, f.version);

    py::object conn = engine.attr("connect")();
    long restore_timeout = -1;
    py::object session;
    try {
        restore_timeout = lock_for_migration(conn);

        // Nothing is changed before the database is known to be one this release can migrate.
        py::object existing = builtin("set")(cached_attr("sqlalchemy", "inspect")(conn).attr("get_table_names")());
        for (auto& [version, name] : versions_of(recorded_names(conn, existing))) {
            if (version <= versions.database) continue;
            versions.database = version;
            versions.database_name = name;
        }
        if (versions.database > versions.library)
            raise_schema_error("The database " + shown_url(engine) + " was written by a newer release of kirv: it has " +
                               database_version_text(versions) + ", this release knows schema versions up to " +
                               std::to_string(versions.library) +
                               ". Nothing was changed. Use a release of kirv that knows this schema.");

        // A new database is one that had none of the record tables before they are created here:
        // only there do the migration files describe changes that the fresh tables already have.
        bool tables_existed = false;
        for (auto name : existing)
            if (metadata.attr("tables").attr("__contains__")(name).cast<bool>()) tables_existed = true;
        metadata.attr("create_all")(py::arg("bind") = conn);

        session = migration_session(session_class, conn);
        try {
            py::object Config = md.attr("Config");
            if (Config.attr("get")(session, Config.attr("UUID")).is_none()) {
                // A random identity: nothing of the host goes into it.
                Config.attr("set")(session, Config.attr("UUID"), py::str(mod("uuid").attr("uuid4")()));
                session.attr("commit")();
            }
            apply_migrations_in_folder(session, folder, !tables_existed, Migration, log);
        } catch (py::error_already_set&) {
            // A failing step (the identity, or a file): its own statements are undone. When the
            // tables are otherwise what the records need, what came before it stays and the error
            // goes on; when they are not, the database is not one this release can migrate, and
            // nothing is kept.
            session.attr("rollback")();
            std::vector<std::string> problems = schema_problems(conn);
            if (!problems.empty()) refuse_incompatible(engine, versions, problems);
            close_quietly(session);
            conn.attr("commit")();
            throw;
        }
        std::vector<std::string> problems = schema_problems(conn);
        if (!problems.empty()) refuse_incompatible(engine, versions, problems);
        session.attr("close")();
        conn.attr("commit")();
    } catch (...) {
        if (session) close_quietly(session);
        try {
            conn.attr("rollback")();
        } catch (py::error_already_set&) {
        }
        if (restore_timeout >= 0) {
            try {
                conn.attr("exec_driver_sql")("PRAGMA busy_timeout = " + std::to_string(restore_timeout));
            } catch (py::error_already_set&) {
            }
        }
        conn.attr("close")();
        throw;
    }
    if (restore_timeout >= 0) conn.attr("exec_driver_sql")("PRAGMA busy_timeout = " + std::to_string(restore_timeout));
    conn.attr("close")();
}

// ---------------------------------------------------------------------------------------------
// Python binding
// ---------------------------------------------------------------------------------------------

void init(py::module_& m) {
    m.attr("__doc__") = py::none();
    py::object log = get_logger(kModule);
    m.attr("log") = log;
    m.attr("dataclass") = cached_attr("dataclasses", "dataclass");
    m.attr("Path") = cached_attr("pathlib", "Path");
    for (auto* name : {"List", "Set", "Optional"}) m.attr(name) = typing_attr(name);
    for (auto* name : {"logging", "re", "sys", "uuid"}) m.attr(name) = mod(name);
    m.attr("text") = cached_attr("sqlalchemy", "text");
    m.attr("Session") = cached_attr("sqlalchemy.orm", "Session");
    m.attr("Engine") = cached_attr("sqlalchemy.engine", "Engine");
    m.attr("_get_sample_data_path") = import_from("kirv.utils", "_get_sample_data_path");
    m.attr("models") = require("kirv.db.models");

    py::object str_t = py::reinterpret_borrow<py::object>((PyObject*)&PyUnicode_Type);
    py::object int_t = py::reinterpret_borrow<py::object>((PyObject*)&PyLong_Type);
    py::object bool_t = py::reinterpret_borrow<py::object>((PyObject*)&PyBool_Type);
    DataclassOptions frozen;
    frozen.frozen = true;
    py::object Migration =
        make_dataclass(kModule, "Migration", {field("name", str_t), field("version", int_t), field("webapi", bool_t)},
                       py::dict(), frozen);
    m.attr("Migration") = Migration;

    py::dict error_ns;
    error_ns["__doc__"] =
        "The database's schema is not one this release can migrate: written by a newer release, or\n"
        "    tables that the records cannot use. Raised before anything in the database is changed.";
    py::object schema_error =
        make_class(kModule, "SchemaError", py::make_tuple(py::handle(PyExc_RuntimeError)), error_ns);
    m.attr("SchemaError") = schema_error;
    g_schema_error = schema_error.inc_ref().ptr();

    py::object session_t = m.attr("Session");
    py::object path_t = m.attr("Path");
    py::object optional_path = typing_attr("Optional")[path_t];
    def(m, "execute_sql_file",
        {p("session").ann(session_t), p("filename").ann(str_t), p_kwonly("migration_path").def(py::none()).ann(optional_path)},
        [](Args& a) {
            execute_sql_file(a[0], a[1], a[2]);
            return py::object(py::none());
        },
        "Execute a SQL file from the db/migrations folder", py::none());
    def(m, "get_available_migrations", {p("migration_path").ann(path_t)},
        [Migration](Args& a) { return py::object(available_migrations(a[0], Migration)); },
        "Find a list of migration files ordered by (version, webapi)", typing_attr("List")[Migration]);
    def(m, "get_applied_migrations",
        {p("session").ann(session_t), p("all_migrations").ann(typing_attr("List")[Migration]), p("is_web").ann(bool_t)},
        [](Args& a) { return py::object(applied_migrations(a[0], a[1], a[2].cast<bool>())); },
        "Which migrations have been applied already?", typing_attr("Set")[str_t]);
    def(m, "apply_migrations_in_folder",
        {p("session").ann(session_t), p("migration_path").ann(path_t), p_kwonly("is_new_install", false).ann(bool_t)},
        [Migration, log](Args& a) {
            apply_migrations_in_folder(a[0], a[1], a[2].cast<bool>(), Migration, log);
            return py::object(py::none());
        },
        "Apply all migrations missing from folder", py::none());
    def(m, "migrate",
        {p("engine").ann(m.attr("Engine")), p("SessionClass").ann(session_t),
         p_kwonly("migration_path").def(py::none()).ann(optional_path)},
        [Migration, log](Args& a) {
            migrate(a[0], a[1], a[2], Migration, log);
            return py::object(py::none());
        },
        "Connect to the db and ensure the tables are current");
}

KIRV_MODULE("kirv.db.migrate", init);

}  // namespace kirv::db::migrate
