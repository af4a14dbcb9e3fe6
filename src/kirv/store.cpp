// The store through which a pipeline, its steps and its nested pipelines hand each other data: an
// object whose attributes are its entries, with an optional parent consulted for missing names.
#include "interp/interp.hpp"

namespace kirv::store {

namespace py = pybind11;
using namespace kirv::interp;

namespace {

const char* kModule = "kirv.store";

// The module-level set of entry names that pickling leaves out, read afresh at every pickling.
PyObject* g_module = nullptr;

// A field of the instance itself, bypassing the store's own attribute handling; null when absent.
py::object field(py::handle self, const char* name) {
    // The generic lookup never falls back to the class's `__getattr__`. A plain attribute read
    // here would re-enter `get_attr` for an absent field, and that calls `field` again without
    // end. This matters for an instance that unpickling has created but not yet filled, since it
    // has no `_db`.
    PyObject* v = PyObject_GenericGetAttr(self.ptr(), py::str(name).ptr());
    if (!v) {
        // AttributeError alone counts as absent; another error goes on to the caller.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return py::object();
    }
    return py::reinterpret_steal<py::object>(v);
}

// Writes past the class's `__setattr__`, which would file the value as an entry of `_db` instead
// of a field of the instance.
void set_field(py::handle self, const char* name, py::handle value) {
    if (PyObject_GenericSetAttr(self.ptr(), py::str(name).ptr(), value.ptr()) != 0) throw py::error_already_set();
}

// Raises AttributeError(name) as raised while handling the store's own KeyError(name).
[[noreturn]] void missing(py::handle name) {
    py::object key_error = py::reinterpret_borrow<py::object>(PyExc_KeyError)(name);
    py::object error = py::reinterpret_borrow<py::object>(PyExc_AttributeError)(name);
    // `PyException_SetContext` takes over the reference it is given, hence `release()`.
    PyException_SetContext(error.ptr(), key_error.release().ptr());
    PyErr_SetObject(PyExc_AttributeError, error.ptr());
    throw py::error_already_set();
}

}  // namespace

// The fields must go through `set_field`: `set_attr` needs `_db` to exist already, and would turn
// `_parent_store` into an entry. A parent of None ends the lookup chain.
void init_store(py::handle self, py::handle parent_store) {
    set_field(self, "_db", py::dict());
    set_field(self, "_parent_store", parent_store);
    set_field(self, "_pipeline_name", py::none());
}

// Reading a name the normal lookup did not find: the pipeline name, an entry, or the parent's.
py::object get_attr(py::handle self, py::handle name) {
    // Python calls this after normal lookup fails, so fields and class methods win over entries:
    // an entry stored as "get" lands in `_db`, yet `store.get` still yields the method. The
    // pipeline name in turn wins over an entry of the same name.
    py::object pipeline_name = field(self, "_pipeline_name");
    if (pipeline_name && PyObject_RichCompareBool(name.ptr(), pipeline_name.ptr(), Py_EQ) == 1) return py::reinterpret_borrow<py::object>(self);
    py::object db = field(self, "_db");
    if (db) {
        // The result is a borrowed reference, and null means either absent or failed; the pending
        // error tells the two apart.
        PyObject* found = PyDict_GetItemWithError(db.ptr(), name.ptr());
        if (found) return py::reinterpret_borrow<py::object>(found);
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    py::object parent = field(self, "_parent_store");
    if (parent) {
        // None is false and ends the search. A `Store` defines neither `__bool__` nor `__len__`,
        // so a parent without entries is still true and gets consulted.
        int truth = PyObject_IsTrue(parent.ptr());
        if (truth < 0) throw py::error_already_set();
        if (truth) {
            // A full attribute read, so the parent applies its own pipeline name, entries and
            // parent in turn. With a parent whose pipeline name is "ingest", `child.ingest` yields
            // the parent store. If no store has the name, the AttributeError of the topmost one
            // comes back through here.
            PyObject* v = PyObject_GetAttr(parent.ptr(), name.ptr());
            if (!v) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(v);
        }
    }
    missing(name);
}

// Writes stay in this store: setting a name the parent also holds shadows the parent's entry and
// leaves it unchanged. `_pipeline_name` is the one name kept as a field; others, even
// `_parent_store`, become entries.
void set_attr(py::handle self, py::handle name, py::handle value) {
    if (py::isinstance<py::str>(name) && name.cast<std::string>() == "_pipeline_name") {
        set_field(self, "_pipeline_name", value);
        return;
    }
    py::object db = field(self, "_db");
    // Reached when neither `__init__` nor `__setstate__` has given the instance its `_db`.
    if (!db) raise(PyExc_AttributeError, "_db");
    if (PyDict_SetItem(db.ptr(), name.ptr(), value.ptr()) != 0) throw py::error_already_set();
}

void del_attr(py::handle self, py::handle name) {
    py::object db = field(self, "_db");
    // Parents are not consulted, so deleting a name that only a parent holds raises
    // AttributeError. `PyDict_Contains` returns -1 on failure, which the pending error below
    // separates from plain absence.
    if (!db || PyDict_Contains(db.ptr(), name.ptr()) != 1) {
        if (PyErr_Occurred()) throw py::error_already_set();
        missing(name);
    }
    if (PyDict_DelItem(db.ptr(), name.ptr()) != 0) throw py::error_already_set();
}

// Filters into a new dictionary, so the live store keeps its entries. With the default exclusions,
// entries `dataset` and `scores` give a state whose `_db` holds just `scores`; after restoring,
// `dataset` must be set again or come from a parent.
py::dict get_state(py::handle self) {
    py::object excluded = py::reinterpret_borrow<py::module_>(g_module).attr("NO_PICKLE_ITEMS");
    py::dict kept;
    py::object db = field(self, "_db");
    if (db) {
        for (auto item : py::reinterpret_borrow<py::dict>(db)) {
            int skip = PySequence_Contains(excluded.ptr(), item.first.ptr());
            if (skip < 0) throw py::error_already_set();
            if (!skip) kept[item.first] = item.second;
        }
    }
    py::dict state;
    state["_db"] = kept;
    py::object pipeline_name = field(self, "_pipeline_name"), parent = field(self, "_parent_store");
    state["_pipeline_name"] = pipeline_name ? pipeline_name : py::none();
    // The parent object itself is part of the state, so pickling a nested store pickles its parent
    // too.
    state["_parent_store"] = parent ? parent : py::none();
    return state;
}

void set_state(py::handle self, py::handle state) {
    // Updates the instance dictionary directly because the state's keys are field names; assigning
    // them as attributes would need a `_db` that is not there yet.
    py::object dict = field(self, "__dict__");
    dict.attr("update")(state);
}

// ---------------------------------------------------------------------------------------------
// Python binding
// ---------------------------------------------------------------------------------------------

void init(py::module_& m) {
    // A borrowed pointer: it is valid as long as the module object lives.
    g_module = m.ptr();
    py::object any = typing_attr("Any");
    py::object str_t = py::reinterpret_borrow<py::object>((PyObject*)&PyUnicode_Type);
    py::object dict_t = py::reinterpret_borrow<py::object>((PyObject*)&PyDict_Type);
    m.attr("Any") = any;
    m.attr("kirv") = root();
    py::set no_pickle;
    for (const char* name : {"dataset", "model", "repaired_datasets"}) no_pickle.add(name);
    m.attr("NO_PICKLE_ITEMS") = no_pickle;

    auto meth = [](const char* name, std::vector<Param> params, Impl impl, const char* doc = nullptr,
                   py::object returns = py::object()) {
        return method(kModule, "Store", name, std::move(params), std::move(impl), doc, std::move(returns));
    };
    auto none = [] { return py::object(py::none()); };

    py::dict ns;
    ns["__doc__"] = "A very basic store implementation\n\n    Presently an in-memory store.\n    ";
    ns["__init__"] = meth("__init__", {p("self"), p("parent_store").def(py::none()).ann("Store")}, [none](Args& a) {
        init_store(a[0], a[1]);
        return none();
    });
    ns["set_default"] = meth(
        "set_default", {p("self"), p("field"), p("default_value")},
        [none](Args& a) {
            // `hasattr` runs the whole lookup, so a value held by a parent counts as present and
            // nothing is written here. An entry holding None counts as present too.
            if (!py::hasattr(a[0], a[1])) py::setattr(a[0], a[1], a[2]);
            return none();
        },
        "Set default value for a given field if not present\n\n"
        "        :param field: String, name of field.\n"
        "        :param default_value: Any, value if field not already present.\n        ");
    ns["set_pipeline"] = meth(
        "set_pipeline", {p("self"), p("pipeline").ann("kirv.Pipeline")},
        [none](Args& a) {
            // Goes through `set_attr`, which keeps this name as a field. A pipeline named "Ingest"
            // is stored as "ingest", so `store.ingest` yields the store while `store.Ingest` is
            // looked up as an ordinary entry.
            py::setattr(a[0], "_pipeline_name", a[1].attr("name").attr("lower")());
            return none();
        },
        "Associate a pipeline with this store by name");
    ns["__setattr__"] = meth(
        "__setattr__", {p("self"), p("name").ann(str_t), p("value").ann(any)},
        [none](Args& a) {
            set_attr(a[0], a[1], a[2]);
            return none();
        },
        "Store an attribute in the data store", py::none());
    ns["__getattr__"] = meth(
        "__getattr__", {p("self"), p("name").ann(str_t)}, [](Args& a) { return get_attr(a[0], a[1]); },
        "Get an attribute from the data store or this store if the name matches.\n\n"
        "        :param name: String, name of the attribute; the name of the store's pipeline yields the store.\n"
        "        :return: Any, the value of the entry, looked up in the parent stores when absent here.\n"
        "        :raises AttributeError: when no store of the chain holds the name.\n        ",
        any);
    ns["get"] = meth(
        "get", {p("self"), p("name").ann(str_t), p("default").ann(any)},
        [](Args& a) -> py::object {
            // Parents and class attributes are searched as in a normal read. A stored None is
            // returned as it is, not replaced by the default.
            PyObject* v = PyObject_GetAttr(a[0].ptr(), a[1].ptr());
            if (v) return py::reinterpret_steal<py::object>(v);
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
            PyErr_Clear();
            return a[2];
        },
        "Get a value from the store, if not present, then the default value is returned", any);
    ns["__delattr__"] = meth(
        "__delattr__", {p("self"), p("name").ann(str_t)},
        [none](Args& a) {
            del_attr(a[0], a[1]);
            return none();
        },
        "Remove an item from the store\n\n"
        "        >>> store = Store()\n"
        "        >>> store.data = [1, 2, 3]\n"
        "        >>> del store.data\n        ",
        py::none());
    ns["__getstate__"] = meth(
        "__getstate__", {p("self")}, [](Args& a) { return py::object(get_state(a[0])); },
        "Get the store's content for pickling to the db", dict_t);
    ns["__setstate__"] = meth(
        "__setstate__", {p("self"), p("state").ann(dict_t)},
        [none](Args& a) {
            set_state(a[0], a[1]);
            return none();
        },
        "Restore the store's state from the db");
    m.attr("Store") = make_class(kModule, "Store", py::tuple(), ns);
}

KIRV_MODULE("kirv.store", init);

}  // namespace kirv::store
