// Submodule registry: every kirv module is created by the extension, once, and registered in
// sys.modules under its dotted name.
#include "interp/interp.hpp"

#include <algorithm>
#include <map>
#include <unordered_map>

namespace kirv::interp {

namespace {

// Keeps a table of initialisers keyed by dotted name and turns an entry into a live Python module
// the first time it is asked for. Static registrars fill the table; require() then makes the
// parent, creates the module, enters it in sys.modules, runs its initialiser and sets it as an
// attribute of the parent. set_root has to run before that, because root() throws until then and
// the walk up the dotted name ends there. bind_from and bind_exports copy attributes from one
// module to another on top of require(), while mod and cached_attr keep the handles they have
// looked up.
struct ModuleEntry {
    ModuleInit init = nullptr;
    bool is_package = false;
    // Running marks a module whose initialiser is on the stack, so a circular request gets the
    // partly filled module instead of a second initialisation. A failure goes back to Pending.
    enum class State { Pending, Running, Done } state = State::Pending;
};

// Filled by static registrars while the shared object loads (before any Python code runs).
std::map<std::string, ModuleEntry>& registry() {
    // Built on first use, so registrars of different translation units may run in any order, and
    // never freed, so no destructor runs at exit.
    static auto* r = new std::map<std::string, ModuleEntry>();
    return *r;
}

// A strong reference taken by set_root; null until then.
PyObject* g_root = nullptr;

// "kirv.a.b" gives "kirv.a"; a name without a dot gives the empty string.
std::string parent_of(const std::string& name) {
    auto pos = name.rfind('.');
    return pos == std::string::npos ? std::string() : name.substr(0, pos);
}

std::string leaf_of(const std::string& name) {
    auto pos = name.rfind('.');
    return pos == std::string::npos ? name : name.substr(pos + 1);
}

py::module_ create_module(const std::string& name, bool is_package) {
    auto sys_modules = mod("sys").attr("modules");
    auto m = py::reinterpret_steal<py::module_>(PyModule_New(name.c_str()));
    if (!m) throw py::error_already_set();
    py::object file = root().attr("__file__");
    // The module has no file of its own, so it reports the path of the extension.
    m.attr("__file__") = file;
    m.attr("__package__") = is_package ? py::str(name) : py::str(parent_of(name));
    m.attr("__spec__") = mod("importlib.machinery").attr("ModuleSpec")(name, py::none(), py::arg("origin") = file,
                                                                         py::arg("is_package") = is_package);
    // Having a `__path__` is what makes the import system treat a module as a package; the list
    // stays empty because there is no directory to search.
    if (is_package) m.attr("__path__") = py::list();
    // Entered before the initialiser runs, so that modules importing each other find this one.
    sys_modules[py::str(name)] = m;
    return m;
}

}  // namespace

ModuleRegistrar::ModuleRegistrar(const char* dotted_name, ModuleInit init, bool is_package) {
    // A name registered twice keeps one entry, with the later initialiser and flag.
    auto& entry = registry()[dotted_name];
    entry.init = init;
    entry.is_package = is_package;
}

void set_root(py::module_ root_module) {
    // The parameter gives up its own reference on return, so the global needs one of its own.
    Py_XINCREF(root_module.ptr());
    g_root = root_module.ptr();
    if (!py::hasattr(root_module, "__path__")) root_module.attr("__path__") = py::list();
}

py::module_ root() {
    if (!g_root) throw std::runtime_error("kirv: root module not initialised");
    return py::reinterpret_borrow<py::module_>(g_root);
}

std::string data_dir() {
    // An extension at /x/y/kirv.so gives /x/y/kirv.
    auto os_path = mod("os.path");
    py::object file = root().attr("__file__");
    return os_path.attr("join")(os_path.attr("dirname")(os_path.attr("abspath")(file)), "kirv").cast<std::string>();
}

bool is_registered(const std::string& name) { return registry().count(name) != 0; }

// The names come in sorted order, as the map holds them; a package implied by its children's names
// alone is not among them.
std::vector<std::string> registered_modules() {
    std::vector<std::string> names;
    for (auto& kv : registry()) names.push_back(kv.first);
    return names;
}

py::module_ require(const std::string& name) {
    if (name == "kirv") return root();
    auto sys_modules = mod("sys").attr("modules");
    auto& reg = registry();
    auto it = reg.find(name);
    if (it == reg.end()) {
        // A package that only holds other modules, with no code of its own.
        bool has_children = false;
        // The dot is part of the comparison, so "kirv.ab" does not count as a child of "kirv.a".
        for (auto& kv : reg)
            if (kv.first.compare(0, name.size() + 1, name + ".") == 0) { has_children = true; break; }
        if (!has_children) {
            PyErr_SetString(PyExc_ModuleNotFoundError, ("No module named '" + name + "'").c_str());
            throw py::error_already_set();
        }
        // Such a package has no entry and so no state: its presence in sys.modules tells whether
        // it was already made.
        if (sys_modules.contains(py::str(name))) return sys_modules[py::str(name)].cast<py::module_>();
        py::module_ parent = require(parent_of(name));
        auto m = create_module(name, true);
        parent.attr(leaf_of(name).c_str()) = m;
        return m;
    }
    auto& entry = it->second;
    if (entry.state != ModuleEntry::State::Pending) return sys_modules[py::str(name)].cast<py::module_>();

    // The parent package first, as the interpreter imports `a.b` before `a.b.c`.
    py::module_ parent = require(parent_of(name));
    if (entry.state != ModuleEntry::State::Pending)  // the parent's initialisation imported us
        return sys_modules[py::str(name)].cast<py::module_>();

    py::module_ m = create_module(name, entry.is_package);
    // Set after create_module, so that a failure there leaves the entry Pending, and before the
    // initialiser, which may ask for this module again.
    entry.state = ModuleEntry::State::Running;
    try {
        if (entry.init) entry.init(m);
    } catch (...) {
        // As with a failed import: the module is gone again and a later import tries afresh.
        entry.state = ModuleEntry::State::Pending;
        PyObject *t, *v, *tb;
        // The pending Python error, if there is one, is set aside so that the deletion starts with
        // a clear indicator and its own failure cannot replace the original error.
        PyErr_Fetch(&t, &v, &tb);
        if (PyDict_DelItemString(sys_modules.ptr(), name.c_str()) != 0) PyErr_Clear();
        PyErr_Restore(t, v, tb);
        throw;
    }
    entry.state = ModuleEntry::State::Done;
    // Bound after success, so a failed initialiser leaves no attribute on the parent.
    parent.attr(leaf_of(name).c_str()) = m;
    return m;
}

py::object import_from(const std::string& name, const char* attr) { return require(name).attr(attr); }

void set_all(py::module_& m, const std::vector<std::string>& names) {
    py::list all;
    for (auto& n : names) all.append(n);
    m.attr("__all__") = all;
}

// The same test as in require(), but nothing is created: implied packages count as existing too.
bool module_exists(const std::string& name) {
    if (is_registered(name)) return true;
    const std::string prefix = name + ".";
    for (auto& kv : registry())
        if (kv.first.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
}

// An unknown module or a missing attribute gives false, but an error raised by the module's
// initialiser still reaches the caller.
bool bind_from(py::module_& target, const std::string& module, const char* name) {
    if (!module_exists(module)) return false;
    py::module_ m = require(module);
    if (!py::hasattr(m, name)) return false;
    target.attr(name) = m.attr(name);
    return true;
}

void bind_exports(py::module_& target, const std::vector<Export>& table) {
    for (auto& e : table)
        for (auto* name : e.names) bind_from(target, e.module, name);
}

// Call it after the names are bound: one that `target` lacks is left out, since a star import
// fails on a listed name it cannot find.
void set_all_bound(py::module_& target, const std::vector<const char*>& all) {
    py::list names;
    for (auto* name : all)
        if (py::hasattr(target, name)) names.append(name);
    target.attr("__all__") = names;
}

// ---------------------------------------------------------------------------------------------
// Imports cache
// ---------------------------------------------------------------------------------------------

py::module_ mod(const char* name) {
    // Handles are kept for the life of the process (never released: module objects outlive us).
    static auto* cache = new std::unordered_map<std::string, PyObject*>();
    auto it = cache->find(name);
    if (it != cache->end()) return py::reinterpret_borrow<py::module_>(it->second);
    py::module_ m = py::module_::import(name);
    // Stored after the import has succeeded, so a failed import is tried again at the next call.
    cache->emplace(name, m.inc_ref().ptr());
    return m;
}

// The first value found is kept, so a later reassignment of the attribute on its module is not
// seen here.
py::object cached_attr(const char* module, const char* attr) {
    static auto* cache = new std::unordered_map<std::string, PyObject*>();
    std::string key = std::string(module) + ":" + attr;
    auto it = cache->find(key);
    if (it != cache->end()) return py::reinterpret_borrow<py::object>(it->second);
    py::object o = mod(module).attr(attr);
    cache->emplace(key, o.inc_ref().ptr());
    return o;
}

py::object typing_attr(const char* name) { return cached_attr("typing", name); }

}  // namespace kirv::interp
