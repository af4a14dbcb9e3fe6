// Brings a local database up to date the first time the package opens it in a process: creates
// the missing tables, gives the database its identity and applies the SQL migration files that
// ship in the data folder `db/migrations`, recording each in table `migration`.
#include "interp/interp.hpp"

#include <algorithm>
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

void migrate(py::handle engine, py::handle session_class, py::handle folder, py::handle Migration, py::handle log) {
    py::module_ md = models();
    py::object metadata = md.attr("Base").attr("metadata");
    py::object existing = cached_attr("sqlalchemy", "inspect")(engine).attr("get_table_names")();
    // A new database is one that had none of the record tables before they are created here:
    // only there do the migration files describe changes that the fresh tables already have.
    bool tables_existed = false;
    for (auto name : existing)
        if (metadata.attr("tables").attr("__contains__")(name).cast<bool>()) tables_existed = true;
    metadata.attr("create_all")(py::arg("bind") = engine);

    py::object session = session_class();
    py::object ctx = session.attr("__enter__")();
    try {
        py::object Config = md.attr("Config");
        if (Config.attr("get")(ctx, Config.attr("UUID")).is_none()) {
            // A random identity: nothing of the host goes into it.
            Config.attr("set")(ctx, Config.attr("UUID"), py::str(mod("uuid").attr("uuid4")()));
            ctx.attr("commit")();
        }
        apply_migrations_in_folder(ctx, folder.is_none() ? migrations_folder() : py::reinterpret_borrow<py::object>(folder),
                                   !tables_existed, Migration, log);
    } catch (...) {
        // Closing rolls back what a failed file left uncommitted; the error goes on to the caller.
        session.attr("__exit__")(py::none(), py::none(), py::none());
        throw;
    }
    session.attr("__exit__")(py::none(), py::none(), py::none());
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
