// The object tree of a database record: the record, what it holds (the records reached from it
// through list relationships, such as a scan's segments and issues, and theirs in turn) and the
// records these link to, filed once each as {table name: {id: entry}}, with links written as record
// refs ({"__tablename__", "id"}). A linked record that the starting record does not hold (a scan's
// snapshot, that snapshot's project) is filed with its columns and its single links but without its
// lists: the snapshot of a scan does not bring the snapshot's other scans, which were posted when
// they were recorded. The walks keep their own stacks, so a long chain of related records never
// deepens the native stack.
#include "kirv/saas/saas.hpp"

#include <cmath>
#include <deque>
#include <vector>

namespace kirv::db::serializer {
pybind11::object walk_object_for_floats(pybind11::handle obj);
}

namespace kirv::saas::serialize {

using namespace kirv::interp;

py::dict record_ref(py::handle row);
py::object column_value(py::handle value, bool& skip);

namespace {

const char* kModule = "kirv.saas.serialize";

struct State {
    py::object inspection_cache;   // dict: table name -> mapper
    py::object ignore_relations;   // tuple of (table, key)
    py::object excluded_record;    // the ExcludedRecord class
};

State& state() {
    static auto* s = new State();
    return *s;
}

// Mapper metadata a walk reads, extracted once per mapper per walk.
struct Meta {
    std::vector<py::object> columns;                   // column names
    std::vector<std::pair<py::object, bool>> relations;  // key, uselist
};

// One record whose relationships are being followed.
struct Frame {
    py::object record, table, id;
    py::dict entry;
    const Meta* meta = nullptr;
    bool holds = false;  // the starting record or one it holds: its lists are followed
    size_t next_relation = 0;
    // A list relationship in progress.
    bool in_list = false;
    py::object list_key, list_iter;
    py::list list_refs;
    // The related record whose own frame sits above this one, and where its ref goes.
    py::object pending;
    py::object pending_key;  // null: append to the list in progress
};

enum class Reach { Excluded, Filed, Started };

class Walk {
public:
    Walk(py::dict tree, py::object exclude) : tree_(std::move(tree)), exclude_(std::move(exclude)) {}

    void run(py::handle outer, bool outer_is_exempt) {
        if (!outer_is_exempt && is_excluded(outer)) raise_excluded();
        find_held(outer);
        reach(outer, true);
        while (!stack_.empty()) step();
    }

private:
    py::dict tree_;
    py::object exclude_;
    py::set held_;  // (table, id) of the starting record and of what it holds
    std::vector<Frame> stack_;
    std::deque<std::pair<py::object, Meta>> metas_;  // by mapper; few tables, so searched linearly

    [[noreturn]] static void raise_excluded() {
        PyErr_SetNone(state().excluded_record.ptr());
        throw py::error_already_set();
    }

    const Meta& meta_of(py::handle table, py::handle record) {
        py::dict cache = py::reinterpret_borrow<py::dict>(state().inspection_cache);
        PyObject* found = PyDict_GetItemWithError(cache.ptr(), table.ptr());
        py::object mapper;
        if (found) {
            mapper = py::reinterpret_borrow<py::object>(found);
        } else {
            if (PyErr_Occurred()) throw py::error_already_set();
            mapper = cached_attr("sqlalchemy", "inspect")(py::type::handle_of(record));
            cache[table] = mapper;
        }
        for (auto& m : metas_)
            if (m.first.ptr() == mapper.ptr()) return m.second;
        Meta meta;
        for (auto column : mapper.attr("columns")) meta.columns.push_back(column.attr("name"));
        for (auto rel : mapper.attr("relationships"))
            meta.relations.emplace_back(rel.attr("key"), truthy(rel.attr("uselist")));
        metas_.emplace_back(mapper, std::move(meta));
        return metas_.back().second;
    }

    bool is_excluded(py::handle record) const {
        int in = PySequence_Contains(exclude_.ptr(), (PyObject*)Py_TYPE(record.ptr()));
        if (in < 0) throw py::error_already_set();
        return in == 1;
    }

    static py::tuple key_of(py::handle record) {
        return py::make_tuple(record.attr("__tablename__"), record.attr("id"));
    }

    bool is_held(py::handle table, py::handle id) const {
        int in = PySet_Contains(held_.ptr(), py::make_tuple(table, id).ptr());
        if (in < 0) throw py::error_already_set();
        return in == 1;
    }

    // The starting record and every record reached from it through list relationships, as the
    // walk follows them: an ignored relationship is not followed, and a list stops at its first
    // excluded record.
    void find_held(py::handle outer) {
        std::vector<py::object> todo{py::reinterpret_borrow<py::object>(outer)};
        held_.add(key_of(outer));
        while (!todo.empty()) {
            py::object record = std::move(todo.back());
            todo.pop_back();
            py::object table = record.attr("__tablename__");
            for (const auto& [key, uselist] : meta_of(table, record).relations) {
                if (!uselist || ignored(table, key)) continue;
                py::object value = record.attr(key);
                if (value.is_none()) continue;
                for (auto item : value) {
                    if (is_excluded(item)) break;
                    py::tuple k = key_of(item);
                    if (held_.contains(k)) continue;
                    held_.add(k);
                    todo.push_back(py::reinterpret_borrow<py::object>(item));
                }
            }
        }
    }

    // Files `record` (placeholder first, then its columns) and pushes its frame, unless it is
    // refused or filed already.
    Reach reach(py::handle record, bool exempt) {
        if (!exempt && is_excluded(record)) return Reach::Excluded;
        py::object table = record.attr("__tablename__");
        py::object id = record.attr("id");
        PyObject* rows = PyDict_GetItemWithError(tree_.ptr(), table.ptr());
        if (!rows && PyErr_Occurred()) throw py::error_already_set();
        if (rows) {
            int has = PyDict_Contains(rows, id.ptr());
            if (has < 0) throw py::error_already_set();
            if (has) return Reach::Filed;
        } else {
            tree_[table] = py::dict();
            rows = PyDict_GetItem(tree_.ptr(), table.ptr());
        }
        if (PyDict_SetItem(rows, id.ptr(), py::dict().ptr()) != 0) throw py::error_already_set();

        Frame frame;
        frame.record = py::reinterpret_borrow<py::object>(record);
        frame.table = table;
        frame.id = id;
        frame.meta = &meta_of(table, record);
        frame.holds = is_held(table, id);
        for (auto& name : frame.meta->columns) {
            bool skip = false;
            py::object value = column_value(record.attr(name), skip);
            if (!skip) frame.entry[name] = value;
        }
        stack_.push_back(std::move(frame));
        return Reach::Started;
    }

    void step() {
        size_t top = stack_.size() - 1;
        Frame& f = stack_[top];
        if (f.in_list) {
            PyObject* item = PyIter_Next(f.list_iter.ptr());
            if (!item) {
                if (PyErr_Occurred()) throw py::error_already_set();
                f.entry[f.list_key] = f.list_refs;
                end_list(f);
                return;
            }
            py::object related = py::reinterpret_steal<py::object>(item);
            switch (reach(related, false)) {
                case Reach::Excluded: end_list(stack_[top]); return;
                case Reach::Filed: stack_[top].list_refs.append(record_ref(related)); return;
                case Reach::Started:
                    stack_[top].pending = related;
                    stack_[top].pending_key = py::object();
                    return;
            }
        }
        if (f.next_relation < f.meta->relations.size()) {
            const auto& rel = f.meta->relations[f.next_relation++];
            if (rel.second && !f.holds) return;  // a linked record's lists are not the submission's
            py::object value = f.record.attr(rel.first);  // read before the test: ignored ones load too
            if (value.is_none() || ignored(f.table, rel.first)) return;
            if (rel.second) {
                f.in_list = true;
                f.list_key = rel.first;
                f.list_iter = py::reinterpret_steal<py::object>(PyObject_GetIter(value.ptr()));
                if (!f.list_iter) throw py::error_already_set();
                f.list_refs = py::list();
                return;
            }
            py::object key = rel.first;
            switch (reach(value, false)) {
                case Reach::Excluded: return;
                case Reach::Filed: stack_[top].entry[key] = record_ref(value); return;
                case Reach::Started:
                    stack_[top].pending = value;
                    stack_[top].pending_key = key;
                    return;
            }
        }
        // Every relationship followed: the entry replaces the placeholder, in its place.
        py::object rows = tree_[f.table];
        rows[f.id] = f.entry;
        stack_.pop_back();
        if (stack_.empty()) return;
        Frame& parent = stack_.back();
        py::object ref = record_ref(parent.pending);
        if (parent.pending_key)
            parent.entry[parent.pending_key] = ref;
        else
            parent.list_refs.append(ref);
        parent.pending = py::object();
        parent.pending_key = py::object();
    }

    static void end_list(Frame& f) {
        f.in_list = false;
        f.list_key = py::object();
        f.list_iter = py::object();
        f.list_refs = py::list();
    }

    static bool ignored(py::handle table, py::handle key) {
        int in = PySequence_Contains(state().ignore_relations.ptr(), py::make_tuple(table, key).ptr());
        if (in < 0) throw py::error_already_set();
        return in == 1;
    }
};

}  // namespace

py::dict record_ref(py::handle row) {
    py::dict ref;
    ref["__tablename__"] = row.attr("__tablename__");
    ref["id"] = row.attr("id");
    return ref;
}

// A column's value as the tree holds it: date-times as ISO text, enumeration members by name,
// non-finite floats by name (also inside JSON values, so the tree always encodes); `skip` is set
// for a byte string, which gets no member.
py::object column_value(py::handle value, bool& skip) {
    skip = false;
    if (py::isinstance(value, cached_attr("datetime", "datetime"))) return value.attr("isoformat")();
    if (py::isinstance(value, cached_attr("enum", "Enum"))) return value.attr("name");
    if (PyBytes_Check(value.ptr())) {
        skip = true;
        return py::none();
    }
    return kirv::db::serializer::walk_object_for_floats(value);
}

py::dict create_object_tree(py::handle record, py::handle exclude, py::handle tree) {
    py::object excluded = exclude.is_none() ? py::object(py::set()) : py::reinterpret_borrow<py::object>(exclude);
    bool outer = tree.is_none();
    py::dict out = outer ? py::dict() : py::reinterpret_borrow<py::dict>(tree);
    Walk(out, excluded).run(record, outer);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Python binding
// ---------------------------------------------------------------------------------------------

void init(py::module_& m) {
    m.attr("__doc__") = py::none();
    m.attr("datetime") = cached_attr("datetime", "datetime");
    m.attr("Enum") = cached_attr("enum", "Enum");
    m.attr("inspect") = cached_attr("sqlalchemy", "inspect");
    for (auto* name : {"Dict", "Optional", "Set", "Union"}) m.attr(name) = typing_attr(name);
    py::object base = import_from("kirv.db.models", "Base");
    m.attr("Base") = base;

    py::object str_t = py::reinterpret_borrow<py::object>((PyObject*)&PyUnicode_Type);
    py::object int_t = py::reinterpret_borrow<py::object>((PyObject*)&PyLong_Type);
    py::object Dict = typing_attr("Dict"), Optional = typing_attr("Optional");
    py::object tree_t = Dict[py::make_tuple(str_t, Dict[py::make_tuple(int_t, Dict)])];
    m.attr("ObjectTree") = tree_t;

    double inf = HUGE_VAL;
    m.attr("BAD_FLOATS") = py::make_tuple(inf, -inf, std::nan(""));

    State& s = state();
    py::dict ns;
    ns["__doc__"] = "Indicates a record should not be included in the serialisation";
    s.excluded_record = make_class(kModule, "ExcludedRecord", py::make_tuple(py::handle(PyExc_Exception)), ns);
    m.attr("ExcludedRecord") = s.excluded_record;
    s.inspection_cache = py::dict();
    m.attr("inspection_cache") = s.inspection_cache;
    s.ignore_relations = py::make_tuple(py::make_tuple("project", "snapshots"));
    m.attr("IGNORE_RELATIONS") = s.ignore_relations;

    def(m, "_record_ref", {p("row")}, [](Args& a) { return py::object(record_ref(a.named("row"))); },
        "Create a 'record ref' - just the table name and row id",
        Dict[py::make_tuple(str_t, typing_attr("Union")[py::make_tuple(str_t, int_t)])]);
    def(m, "create_object_tree",
        {p("record").ann(base), p("exclude").def(py::none()).ann(Optional[typing_attr("Set")[base]]),
         p("_tree").def(py::none()).ann(Optional[tree_t])},
        [](Args& a) { return py::object(create_object_tree(a.named("record"), a.named("exclude"), a.named("_tree"))); },
        "Return a nested dictionary of records from a given base record\n\n"
        "    The record, the records it holds (those reached through list relationships, and theirs\n"
        "    in turn) and the records these link to are filed once each under their table name and\n"
        "    id; links are written as record refs. A linked record that the base record does not hold\n"
        "    (a scan's snapshot) is filed without its list relationships (the snapshot's other scans).\n"
        "    Records of a class in `exclude` are left out (with the relationship that reaches them),\n"
        "    except the starting record itself.\n    ",
        tree_t);
}

KIRV_MODULE("kirv.saas.serialize", init);

}  // namespace kirv::saas::serialize
