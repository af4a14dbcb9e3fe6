// Pipelines: named, ordered lists of steps and nested pipelines that share one store, run one
// entry after another, and collect what their steps find (issues, data issues, issue aggregates
// and segments). Importing the module sends the root logger's INFO output to standard output.
#include "kirv/pipeline.hpp"

#include <climits>
#include <cstring>

#include "interp/counts.hpp"

#include <unordered_set>

namespace kirv::pipeline {

namespace py = pybind11;
using namespace kirv::interp;

namespace {

const char* kModule = "kirv.pipeline";
const char* kCls = "Pipeline";
// Serves twice: as the default of the constructor's `issue_storage_limit` and as the module
// attribute `DEFAULT_ISSUE_LIMIT`.
constexpr long kDefaultIssueLimit = 10000;

// Filled while the module is imported, and null before that, which is why `step_class`,
// `pipeline_class` and `pipeline_state` test their pointer and load the module first. The classes,
// the enum and the name function each carry a reference taken with `inc_ref` and not given back,
// so the raw pointers stay valid without destructors that would touch Python at exit. `module` is
// a borrowed pointer.
struct Globals {
    PyObject* module = nullptr;
    PyObject* pipeline_cls = nullptr;
    PyObject* step_cls = nullptr;
    PyObject* states = nullptr;
    PyObject* algorithm_name_fn = nullptr;  // the base `get_algorithm_class_name`
    FunctionSpec* init_spec = nullptr;     // the base constructor's parameter table
} g;

// Every pipeline gets an id of its own, never 0 (a nested pipeline's unset parent id tests false).
long long g_next_id = 1;

py::object none() { return py::none(); }
py::handle module_h() { return g.module; }
// Looks a member of the `PipelineState` enum up by name. `g.states` must be set already; code that
// may run before the import goes through `pipeline_state` instead.
py::object state(const char* member) { return py::handle(g.states).attr(member); }
py::object instance_dict(py::handle self) { return py::getattr(self, "__dict__"); }
// The pointer stays good while `self` lives and keeps this same dict, so callers use it at once
// and do not store it.
PyObject* instance_dict_ptr(py::handle self) {
    PyObject* d = PyObject_GenericGetDict(self.ptr(), nullptr);
    if (!d) throw py::error_already_set();
    Py_DECREF(d);  // borrowed: the instance holds it
    return d;
}
// `a == b` as a truth value (the interpreter's comparison, identity first).
bool equal(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// The pipelines on which an operation is under way in this thread: it does not start again on a
// pipeline it already works on, so cycles of nested pipelines, children or parents end.
thread_local std::unordered_set<PyObject*> t_running, t_deleting, t_undeleting, t_asking;

// Marks a pipeline as being worked on for the length of a scope, exceptions included. The
// insertion tells whether the mark is new: when `run` on A leads back to `run` on A, the inner
// Visit finds A present, `entered()` is false, and its destructor leaves the mark to the outer
// one. Were the inner one to erase it, a third call would start the work again.
class Visit {
public:
    Visit(std::unordered_set<PyObject*>& set, py::handle p) : set_(set), p_(p.ptr()), entered_(set.insert(p_).second) {}
    ~Visit() {
        if (entered_) set_.erase(p_);
    }
    // A copy would erase the same mark a second time, and the first of the two to go out of scope
    // would lift it while the work still goes on.
    Visit(const Visit&) = delete;
    Visit& operator=(const Visit&) = delete;
    bool entered() const { return entered_; }

private:
    std::unordered_set<PyObject*>& set_;
    // Must be declared before `entered_`: members are initialized in order of declaration, and the
    // initializer of `entered_` inserts `p_`.
    PyObject* p_;
    bool entered_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction, naming and nesting
// ---------------------------------------------------------------------------------------------

namespace {

// Whether `store` is None or a kirv.store.Store (the module's own, loaded with it).
bool none_or_store(py::handle store) {
    if (store.is_none()) return true;
    // Called for its effect: it loads the module if needed, so that `module_h()` has a `Store` to
    // compare with.
    pipeline_class();
    return py::isinstance(store, module_h().attr("Store"));
}

}  // namespace

void check_store_and_parent(py::handle store, py::handle parent, const char* parent_param) {
    // Each argument may be None. `parent_param` is the name under which the caller's own signature
    // knows the parent, so that the error text names an argument the user can find there.
    if (!none_or_store(store))
        raise(PyExc_TypeError, "`store` must be a kirv.store.Store (or None for a new one), not " + py::repr(store).cast<std::string>() +
                                   " (" + Py_TYPE(store.ptr())->tp_name + ")");
    if (!parent.is_none() && !py::isinstance(parent, pipeline_class()))
        raise(PyExc_TypeError, std::string("`") + parent_param + "` must be the parent pipeline (a kirv.pipeline.Pipeline, or None), not " +
                                   py::repr(parent).cast<std::string>() + " (" + Py_TYPE(parent.ptr())->tp_name + ")");
}

namespace {

// The base constructor's arguments that are read as given: a name that is text (the logger is
// named after it), stores, a parent pipeline and a switch of their own types. Anything else is
// refused (TypeError) naming the argument, before the pipeline is set up.
void check_base_arguments(Args& a) {
    py::object name = a.named("name");
    // An empty text passes here; `base_init` then treats it like None and generates a name.
    if (!name.is_none() && !PyUnicode_Check(name.ptr()))
        raise(PyExc_TypeError, "`name` must be the pipeline's name as text (or None for a name of its own), not " +
                                   py::repr(name).cast<std::string>() + " (" + Py_TYPE(name.ptr())->tp_name + ")");
    check_store_and_parent(a.named("store"), a.named("parent_pipeline"), "parent_pipeline");
    py::object inherit = a.named("inherit_store");
    if (!none_or_store(inherit))
        raise(PyExc_TypeError, "`inherit_store` must be the kirv.store.Store to read from (or None), not " +
                                   py::repr(inherit).cast<std::string>() + " (" + Py_TYPE(inherit.ptr())->tp_name + ")");
    py::object record = a.named("record_to_db");
    // NumPy's bool is accepted beside Python's. Other values are refused because their truth may
    // differ from what they say: the text "False" would count as true.
    if (!PyBool_Check(record.ptr()) && !py::isinstance(record, cached_attr("numpy", "bool_")))
        raise(PyExc_TypeError, "`record_to_db` must be True or False, not " + py::repr(record).cast<std::string>() + " (" +
                                   Py_TYPE(record.ptr())->tp_name + "), which would be read by its truth value");
}

}  // namespace

void base_init(py::handle self, Args& a) {
    check_base_arguments(a);
    py::object name = a.named("name");
    // Both None and "" end here. The name is asked for through the instance, so a subclass that
    // overrides `default_pipeline_name` is respected.
    if (!truthy(name)) name = self.attr("default_pipeline_name")();
    self.attr("name") = name;
    self.attr("steps") = a.named("steps");

    // Order of preference: the store passed in; a new store that has `inherit_store` as its
    // parent; a store the object already has, for example one a subclass set before calling this
    // constructor; and last a new store of its own. When both `store` and `inherit_store` are
    // given, the second is not used.
    py::object store = a.named("store"), inherit = a.named("inherit_store");
    py::object Store = module_h().attr("Store");
    if (truthy(store)) {
    } else if (truthy(inherit)) {
        store = Store(py::arg("parent_store") = inherit);
    } else if (!py::hasattr(self, "store")) {
        store = Store();
    } else {
        store = self.attr("store");
    }
    self.attr("store") = store;
    // At this point the pipeline has its name, steps and store, while its state, id and logger are
    // assigned further down.
    store.attr("set_pipeline")(self);

    self.attr("state") = state("IDLE");
    self.attr("deleted") = false;
    self.attr("child_pipelines") = py::list();
    self.attr("id") = py::int_(g_next_id++);
    // The logger is a child of the module's, so a pipeline named "hello" logs under the module
    // logger's name followed by ".hello". `name` is text by now, either checked or generated.
    self.attr("log") = module_h().attr("logger").attr("getChild")(name);
    py::object parent = a.named("parent_pipeline");
    // The parent's id is kept, not the parent itself, so a nested pipeline does not keep its
    // parent alive; the `parent` property turns the id back into an object.
    self.attr("parent_id") = truthy(parent) ? py::object(parent.attr("id")) : none();
    self.attr("start_date") = none();
    self.attr("record_to_db") = a.named("record_to_db");
    // New lists for each instance. `run` later clears these same lists in place instead of
    // replacing them.
    for (const char* list : {"issues", "dataissues", "aggregate_issues", "segments"}) self.attr(list) = py::list();
    self.attr("issue_storage_limit") = checked_issue_storage_limit(a.named("issue_storage_limit"));
    // A model set earlier, on the class or by a subclass's constructor, is kept. Otherwise the
    // attribute becomes None, because `algorithm_class_name` reads `model` on the pipelines it
    // walks through.
    if (!py::hasattr(self, "model")) self.attr("model") = none();
    // Needs the id assigned above. The registry holds its values weakly, so an entry goes away
    // with its pipeline.
    module_h().attr("_pipelines_by_id")[self.attr("id")] = self;
}

py::object default_pipeline_name(py::handle self) {
    // `title` has to run before the hyphens go, since it capitalizes the letter after each one: a
    // TYPE of "two-part" becomes "Two-Part", then "TwoPart". The type "base" gives "Base".
    py::object type = self.attr("TYPE").attr("title")().attr("replace")("-", "");
    // NumPy's `randint` excludes its upper bound, so the number lies in 1 to 999 and is padded to
    // four digits: 7 gives "BasePipeline0007" for the base type. Two pipelines can draw the same
    // name; the id is what tells them apart.
    py::object number = builtin("format")(module_h().attr("randint")(1, 1000), "04");
    return type + py::str("Pipeline") + number;
}

// Gives None in two cases: `parent_id` is None, which is not a key of the registry, or the parent
// has been collected and its weak entry is gone.
py::object parent(py::handle self) { return module_h().attr("_pipelines_by_id").attr("get")(self.attr("parent_id")); }

py::object init_steps(py::handle self) {
    // `run` calls this before it reads `steps`, so an override can assign them at that moment. The
    // base version accepts steps passed to the constructor and refuses both None and an empty
    // list.
    if (!truthy(self.attr("steps"))) raise(PyExc_NotImplementedError, "Pipeline must define steps");
    return none();
}

// The model kind of the first pipeline up the chain of parents that has a model. A parent that
// answers in its own way (an override) is asked; a chain that comes back on itself ends with None.
py::object algorithm_class_name(py::handle self) {
    // Two guards against cycles work here. This one stops a call that comes back to the same
    // pipeline through a parent's override, while `seen` stops the loop below when the chain of
    // parents leads back to a pipeline this call has visited.
    Visit asking(t_asking, self);
    if (!asking.entered()) return none();
    std::unordered_set<PyObject*> seen;
    py::object current = py::reinterpret_borrow<py::object>(self);
    while (true) {
        py::object model = current.attr("model");
        // The pipeline's own model is looked at first. A model without a `NAME` yields "Unknown"
        // and still ends the search, so parents further up are not consulted.
        if (!model.is_none()) return py::getattr(model, "NAME", py::str("Unknown"));
        seen.insert(current.ptr());
        py::object up = current.attr("parent");
        if (up.is_none() || seen.count(up.ptr())) return none();
        // The method is read from the parent's type and compared by identity with the base
        // function. If it is the base one, the loop goes on here with no Python call; otherwise
        // the override answers for the rest of the chain.
        py::object fn = py::getattr(py::type::handle_of(up), "get_algorithm_class_name", none());
        if (!fn.is(py::handle(g.algorithm_name_fn))) return up.attr("get_algorithm_class_name")();
        current = up;
    }
}

py::object add_tag(py::handle self, py::handle tag) {
    py::object store = self.attr("store");
    // Comes before the read of `tags`, so that a store without tags has a list to append to.
    store.attr("set_default")("tags", py::list());
    store.attr("tags").attr("append")(tag);
    return none();
}

py::object repr(py::handle self) {
    // A pipeline named "hello" with id 3 shows as "<hello (3)>".
    return py::str("<") + self.attr("name") + py::str(" (") + py::str(self.attr("id")) + py::str(")>");
}

// ---------------------------------------------------------------------------------------------
// Results
// ---------------------------------------------------------------------------------------------

py::object checked_issue_storage_limit(py::handle limit) {
    // Any whole number: with 0 or a negative limit no issue is kept.
    if (is_flag(limit) || !PyIndex_Check(limit.ptr()))
        raise(PyExc_TypeError, std::string("`issue_storage_limit` must be an integer (the most issues to keep; 0 or a "
                                           "negative number keeps none), not ") +
                                   Py_TYPE(limit.ptr())->tp_name);
    // The limit is handed back as it came, not turned into an int. A NumPy integer therefore stays
    // one: `add_issue` compares with it through Python's `<`, and `issue_room` answers -1 for it.
    return py::reinterpret_borrow<py::object>(limit);
}

// Issues past the storage limit are not kept; the run reports how many there were.
py::object add_issue(py::handle self, py::handle issue) {
    py::object issues = self.attr("issues");
    py::object count = py::int_(py::len(issues));
    // The count is taken before the append, so a limit of 2 keeps the issues that arrive at counts
    // 0 and 1, while the third finds 2 < 2 false and is only counted.
    if (count < self.attr("issue_storage_limit")) {
        issues.attr("append")(issue);
    } else {
        note_dropped_issues(self, 1);
    }
    return none();
}

void note_dropped_issues(py::handle self, Py_ssize_t count) {
    // Zero and negative counts change nothing, so a caller can pass a difference without testing
    // it first.
    if (count <= 0) return;
    py::object d = instance_dict(self);
    // The counter lives in the instance's dict and is absent until the first issue is dropped,
    // hence the default of 0. `run` removes it at its start, which makes the number one of a
    // single run.
    d["_dropped_issues"] = py::object(d.attr("get")("_dropped_issues", 0)) + py::int_(count);
}

Py_ssize_t issue_room(py::handle self) {
    // Tells how many more issues the limit allows, or -1 when no number can be given. A class with
    // an `add_issue` of its own gets -1, because code that filled the list directly by this number
    // would bypass the override.
    py::object own = py::getattr(py::type::handle_of(self), "add_issue", none());
    if (!own.is(py::handle(g.pipeline_cls).attr("add_issue"))) return -1;
    py::object limit = self.attr("issue_storage_limit");
    // Subclasses of int and other index types may compare in their own way, so for them no room is
    // computed and the decision stays with the comparison in `add_issue`.
    if (!PyLong_CheckExact(limit.ptr())) return -1;
    int overflow = 0;
    long long cap = PyLong_AsLongLongAndOverflow(limit.ptr(), &overflow);
    if (cap == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return -1;
    }
    if (overflow < 0) return 0;  // a limit below every count keeps nothing
    // A positive limit too large for 64 bits also gives -1; Python's own integers can still
    // compare it.
    if (overflow > 0) return -1;
    long long held = static_cast<long long>(py::len(self.attr("issues")));
    // With a limit of 10 and 7 issues held the room is 3. With 12 held, or with a negative limit,
    // the difference is below zero and becomes 0, so that it cannot be taken for the -1 above.
    return static_cast<Py_ssize_t>(std::max(0LL, cap - held));
}

void report_dropped_issues(py::handle self, py::handle log) {
    // Logs nothing when the counter is missing or zero. `run` calls this on success and on failure
    // alike, so a failed run also tells how many issues are missing from its list.
    py::object dropped = instance_dict(self).attr("get")("_dropped_issues", 0);
    if (truthy(dropped))
        log.attr("warning")("Issue storage limit of %s reached: %s more issues were found and not stored",
                            self.attr("issue_storage_limit"), dropped);
}

namespace {

// The first stored segment whose business rule equals `rule`, by a walk of the list.
py::object first_with_rule(py::handle segments, py::handle rule) {
    // Returns a null object, not None, when no rule matches; `add_segment` tests for exactly that.
    // The cost grows with the list, which is why the index is preferred where it can be used.
    for (auto s : segments)
        if (equal(s.attr("business_rule"), rule)) return py::reinterpret_borrow<py::object>(s);
    return py::object();
}

// The index of the stored segments by business rule, first one per rule, kept in the instance's
// `_segment_index` as [list, copy of its entries, dict]. It is used only while the list holds
// exactly the entries indexed, in order (a run empties it, callers may replace, insert or remove
// entries by hand): otherwise it is rebuilt, so a segment is never merged into one no longer held.
// Interned names for the attributes read on every recorded segment or issue.
struct Names {
    PyObject *index = PyUnicode_InternFromString("_segment_index"), *segments = PyUnicode_InternFromString("segments"),
             *business_rule = PyUnicode_InternFromString("business_rule"), *tags = PyUnicode_InternFromString("tags"),
             *update = PyUnicode_InternFromString("update"), *name = PyUnicode_InternFromString("name");
};
const Names& names() {
    // Built at the first call and kept for the life of the process, so the interned names can be
    // passed around as borrowed pointers.
    static const Names* n = new Names();
    return *n;
}
PyObject* index_key() { return names().index; }

// Takes a ready name object, where `attr("...")` would build a new Python string on each call.
py::object get(py::handle h, PyObject* name) {
    PyObject* v = PyObject_GetAttr(h.ptr(), name);
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

// Whether the list holds exactly the entries of `copy`, in order (identity, not equality).
bool same_entries(PyObject* list, PyObject* copy) {
    const Py_ssize_t n = PyList_GET_SIZE(list);
    if (PyList_GET_SIZE(copy) != n) return false;
    // Compares the two arrays of object pointers in one go. The copy owns references to its
    // entries, so none of their addresses can be reused by a new object while the copy exists, and
    // equal pointers do mean the same segments. The test for zero comes first because an empty
    // list may have no item array.
    return n == 0 || std::memcmp(PySequence_Fast_ITEMS(list), PySequence_Fast_ITEMS(copy),
                                 static_cast<std::size_t>(n) * sizeof(PyObject*)) == 0;
}

// The index for `segments` (an exact list), rebuilt when it is not true to the list.
py::object segment_index(py::handle self, py::handle segments) {
    PyObject* d = instance_dict_ptr(self);
    PyObject* idx = PyDict_GetItemWithError(d, index_key());
    if (!idx && PyErr_Occurred()) throw py::error_already_set();
    // The cached value is an ordinary instance attribute, so its shape is checked before its parts
    // are read. Next it must belong to this very list object and hold the same entries; a replaced
    // list or a hand-made change fails one of these tests and leads to a rebuild. Only identities
    // are compared, so the dict relies on held segments keeping their business rules.
    if (idx && PyList_CheckExact(idx) && PyList_GET_SIZE(idx) == 3 && PyList_GET_ITEM(idx, 0) == segments.ptr() &&
        PyList_CheckExact(PyList_GET_ITEM(idx, 1)) && same_entries(segments.ptr(), PyList_GET_ITEM(idx, 1)))
        return py::reinterpret_borrow<py::object>(idx);
    py::dict by_rule;
    for (auto s : segments) {
        py::object rule = s.attr("business_rule");
        if (PyObject_Hash(rule.ptr()) == -1) {
            PyErr_Clear();  // an unhashable rule is found by a walk of the list instead
            continue;
        }
        // Keeps the entry already there: for segments with the rules A, B, A the key A stays on
        // the first of them, the same one that `first_with_rule` would return.
        if (PyDict_SetDefault(by_rule.ptr(), rule.ptr(), s.ptr()) == nullptr) throw py::error_already_set();
    }
    // A shallow copy: a list of its own with the same segments in it. Storing `segments` itself a
    // second time would make the later comparison true whatever had been changed.
    PyObject* copy = PyList_GetSlice(segments.ptr(), 0, PyList_GET_SIZE(segments.ptr()));
    if (!copy) throw py::error_already_set();
    py::list fresh;
    fresh.append(segments);
    fresh.append(py::reinterpret_steal<py::object>(copy));
    fresh.append(by_rule);
    if (PyDict_SetItem(d, index_key(), fresh.ptr()) != 0) throw py::error_already_set();
    return std::move(fresh);
}

}  // namespace

// Stores the segment, or merges its tags into the one already held for an equal business rule, and
// returns the name of the segment that is in the list afterwards. After a merge that is the
// earlier segment's name, not the name of the one passed in.
py::object add_segment(py::handle self, py::handle segment) {
    const Names& n = names();
    py::object segments = get(self, n.segments);
    py::object rule = get(segment, n.business_rule);
    // Hashing is tried up front because both the index and the lookup in it need a hash; a failure
    // chooses the walk of the list and is not reported.
    bool hashable = PyObject_Hash(rule.ptr()) != -1;
    if (!hashable) PyErr_Clear();
    // Other sequences than lists, and unhashable rules, are searched by a walk of the list.
    py::object index = hashable && PyList_CheckExact(segments.ptr()) ? segment_index(self, segments) : py::object();
    PyObject* idx = index.ptr();
    py::object stored;
    if (idx) {
        // A null result means either no such rule or an error raised by a comparison, and only the
        // pending exception tells them apart.
        PyObject* hit = PyDict_GetItemWithError(PyList_GET_ITEM(idx, 2), rule.ptr());
        if (hit) stored = py::reinterpret_borrow<py::object>(hit);
        else if (PyErr_Occurred()) throw py::error_already_set();
    } else {
        stored = first_with_rule(segments, rule);
    }
    if (stored) {
        py::object tags = get(segment, n.tags);
        // Just the tags of the new segment survive a merge. They are added in place to the stored
        // segment's `tags`, and the temporary that owns that object lives until the call has
        // returned.
        PyObject* r = PyObject_CallMethodOneArg(get(stored, n.tags).ptr(), n.update, tags.ptr());
        if (!r) throw py::error_already_set();
        Py_DECREF(r);
        return get(stored, n.name);
    }
    // For an exact list the C call does what its `append` would do. A list subclass or another
    // sequence goes through its own method.
    if (PyList_CheckExact(segments.ptr())) {
        if (PyList_Append(segments.ptr(), segment.ptr()) != 0) throw py::error_already_set();
    } else {
        segments.attr("append")(segment);
    }
    // The copy and the dict receive the same segment as the list, so the next call finds the index
    // true and does not rebuild it for each new segment. The list was extended first: if one of
    // these steps fails with the copy still shorter, the mismatch is noticed and the index is
    // built again.
    if (idx) {
        if (PyList_Append(PyList_GET_ITEM(idx, 1), segment.ptr()) != 0) throw py::error_already_set();
        if (PyDict_SetItem(PyList_GET_ITEM(idx, 2), rule.ptr(), segment.ptr()) != 0) throw py::error_already_set();
    }
    return get(segment, n.name);
}

// ---------------------------------------------------------------------------------------------
// Run
// ---------------------------------------------------------------------------------------------

py::object run(py::handle self) {
    // Unlike deletion, restoration and the name search, which return None on re-entry, a repeated
    // run raises. The sets are per thread, so this notices a pipeline that comes back to itself
    // within one thread.
    Visit running(t_running, self);
    if (!running.entered())
        raise(PyExc_RuntimeError, "Pipeline " + py::repr(self.attr("name")).cast<std::string>() +
                                      " is already running: a pipeline cannot run inside its own run");
    // Stands before the state change, the clearing and the try block: if it raises, the pipeline
    // keeps its former state and the results of its last run.
    self.attr("init_steps")();
    py::object log = self.attr("log");
    log.attr("info")("Starting pipeline");
    self.attr("start_date") = module_h().attr("datetime").attr("utcnow")();
    self.attr("state") = state("RUNNING");
    // Cleared in place, so a list obtained earlier from `get_issues_output` or its siblings is the
    // same object and is emptied too.
    for (const char* list : {"issues", "dataissues", "segments", "aggregate_issues"}) self.attr(list).attr("clear")();
    py::object d = instance_dict(self);
    // Without this, issues dropped in an earlier run would be added to this run's count. The
    // default lets a first run pass, when neither key exists yet.
    d.attr("pop")("_dropped_issues", none());
    d.attr("pop")("_segment_index", none());

    py::handle pipeline_cls = g.pipeline_cls;
    try {
        // The sequence is held for the whole loop, so a step that assigns a new `steps` to the
        // pipeline does not change the run under way.
        py::object steps = self.attr("steps");
        for (auto entry : steps) {
            int nested = PyObject_IsInstance(entry.ptr(), pipeline_cls.ptr());
            if (nested < 0) throw py::error_already_set();
            if (nested) {
                log.attr("info")(py::str("Start Phase ") + entry.attr("name"));
                // A parent set earlier is kept. None tests false and real ids start at 1, so the
                // test is true just for pipelines without a parent.
                if (!truthy(entry.attr("parent_id"))) {
                    py::object id = self.attr("id");
                    entry.attr("parent_id") = truthy(id) ? id : py::object(self.attr("parent_id"));
                }
                // Done on each run, before the nested pipeline starts: whatever store it was built
                // with is replaced by this one, so its steps see what the earlier entries wrote.
                entry.attr("store") = self.attr("store");
                // Goes through the instance, so an overridden `run` is used. An exception from it
                // passes through the handler below, which marks this pipeline as failed as well.
                entry.attr("run")();
                log.attr("info")(py::str("Completed Phase ") + entry.attr("name"));
            } else {
                entry.attr("execute")(log, self);
            }
        }
        self.attr("state") = state("COMPLETE");
    } catch (...) {
        // A state other than RUNNING was set by something during the run and is left alone. The
        // Python error travels inside the C++ exception, so calls into Python can be made here
        // before it is thrown on.
        if (equal(self.attr("state"), state("RUNNING"))) self.attr("state") = state("FAILED");
        report_dropped_issues(self, log);
        throw;
    }
    report_dropped_issues(self, log);
    log.attr("info")("Completed pipeline");
    return none();
}

// ---------------------------------------------------------------------------------------------
// Deletion, restoration and pickling
// ---------------------------------------------------------------------------------------------

py::object delete_pipeline(py::handle self) {
    // A cycle of children ends here: a pipeline whose deletion is under way returns at once,
    // already flagged.
    Visit deleting(t_deleting, self);
    if (!deleting.entered()) return none();
    self.attr("deleted") = true;
    py::object children = self.attr("child_pipelines");
    py::list names;
    for (auto child : children) {
        // The child's own method is called, so its children are flagged in turn before the loop
        // goes on. A child with children of its own logs its own warning, while the names
        // collected here are those of the direct children.
        child.attr("delete")();
        names.append(child.attr("name"));
    }
    if (!names.empty())
        self.attr("log").attr("warning")(py::str("Also deleted child pipelines: ") + py::str(", ").attr("join")(names));
    return none();
}

py::object undelete(py::handle self, py::handle id) {
    Visit undeleting(t_undeleting, self);
    if (!undeleting.entered()) return none();
    // Plain equality, without the identity shortcut or any conversion.
    PyObject* same = PyObject_RichCompare(id.ptr(), self.attr("id").ptr(), Py_EQ);
    if (!same) throw py::error_already_set();
    if (truthy(py::reinterpret_steal<py::object>(same))) {
        // Clears the flag of this one pipeline; children that were flagged with it stay deleted
        // until they are restored by their own ids.
        self.attr("deleted") = false;
        return py::reinterpret_borrow<py::object>(self);
    }
    py::object children = self.attr("child_pipelines");
    for (auto child : children) {
        // The search goes depth first and stops at the first child that returns a pipeline. None
        // means that the id was not found in that branch.
        py::object found = child.attr("undelete")(id);
        if (truthy(found)) return found;
    }
    return none();
}

py::object get_state(py::handle self) {
    // Works on a copy, so the entries removed below stay in place on the live pipeline.
    py::dict state = py::reinterpret_steal<py::dict>(PyDict_Copy(instance_dict(self).ptr()));
    if (!state) throw py::error_already_set();
    // The logger is left out because `set_state` can get it again from the saved name.
    state.attr("pop")("log", none());
    state.attr("pop")("_segment_index", none());  // a cache, rebuilt on demand
    return state;
}

void set_state(py::handle self, py::handle state) {
    // The logger is put into the dict that was passed in, and the update below carries it over
    // with the rest. A failed membership test gives -1, which skips this assignment and surfaces
    // in the check that follows.
    if (PySequence_Contains(state.ptr(), py::str("name").ptr()) == 1)
        state["log"] = module_h().attr("logger").attr("getChild")(state["name"]);
    if (PyErr_Occurred()) throw py::error_already_set();
    instance_dict(self).attr("update")(state);
}

// ---------------------------------------------------------------------------------------------
// Native subclasses
// ---------------------------------------------------------------------------------------------

py::object step_class() {
    // Loading the module runs `init`, which fills the pointer; later calls just hand out a new
    // reference.
    if (!g.step_cls) require(kModule);
    return py::reinterpret_borrow<py::object>(g.step_cls);
}

py::object pipeline_class() {
    if (!g.pipeline_cls) require(kModule);
    return py::reinterpret_borrow<py::object>(g.pipeline_cls);
}

py::object pipeline_state(const char* member) {
    if (!g.states) require(kModule);
    return state(member);
}

// The way native subclasses call the base constructor. A null object in `args` means that the
// argument was not given, so the default applies, whereas a Python None is passed on as a value.
void init_pipeline(py::handle self, const PipelineInit& args, py::handle kwargs) {
    // Makes sure that the module is loaded, since `g.init_spec` is created along with the class.
    pipeline_class();
    py::dict given;
    const std::pair<const char*, const py::object*> named[] = {
        {"name", &args.name},   {"steps", &args.steps},   {"store", &args.store},
        {"inherit_store", &args.inherit_store}, {"parent_pipeline", &args.parent_pipeline},
        {"record_to_db", &args.record_to_db}, {"issue_storage_limit", &args.issue_storage_limit}};
    for (auto& [key, value] : named)
        if (*value) given[key] = *value;
    if (kwargs && !kwargs.is_none()) {
        for (auto item : py::reinterpret_borrow<py::dict>(kwargs)) {
            // The same refusal Python makes when an argument is given twice: one set in `args` and
            // repeated in `kwargs` is an error, not a silent override.
            if (given.contains(item.first))
                raise(PyExc_TypeError, "Pipeline.__init__() got multiple values for argument '" +
                                           py::str(item.first).cast<std::string>() + "'");
            given[item.first] = item.second;
        }
    }
    // Binding against the parameter table of the Python constructor gives native and Python
    // callers the same names and defaults.
    Args bound(g.init_spec, bind_arguments(*g.init_spec, py::make_tuple(self), given));
    // Called directly, since going through `self.__init__` would enter the subclass's constructor
    // again.
    base_init(self, bound);
}

namespace {

py::object logger_type() { return cached_attr("logging", "Logger"); }

// Shared by the abstract `Step.execute` and by native steps without a table of their own. It needs
// the Pipeline class for an annotation, so that class must exist first.
std::vector<Param> execute_params() {
    return {p("self"), p("log").ann(logger_type()), p("pipeline").ann(typing_attr("Type")[pipeline_class()]),
            p_kwargs()};
}

}  // namespace

// Builds a Step subclass from a native description and publishes it in the module under its name.
// Entries of `spec.extra` come first, so a doc, constructor or `execute` given in the description
// replaces an entry of the same name.
py::object def_step(py::module_& m, StepClass spec) {
    // Reported when the class is defined, before a run could reach a step with nothing to call.
    if (!spec.execute) throw std::invalid_argument("def_step: a step needs an execute");
    std::string module = py::cast<std::string>(m.attr("__name__"));
    py::dict ns = py::reinterpret_steal<py::dict>(PyDict_Copy(spec.extra.ptr()));
    if (!spec.doc.empty()) ns["__doc__"] = spec.doc;
    if (!spec.init_params.empty())
        ns["__init__"] = method(module, spec.name, "__init__", spec.init_params, spec.init, nullptr, none());
    Execute execute = spec.execute;
    // A step may declare its own parameter table for `execute`. It still has to contain `log` and
    // `pipeline`, because the wrapper below fetches both by name.
    const bool own_table = !spec.execute_params.empty();
    ns["execute"] = method(module, spec.name, "execute", own_table ? spec.execute_params : execute_params(),
                           [execute](Args& a) {
                               execute(a[0], a.named("log"), a.named("pipeline"));
                               return none();
                           },
                           nullptr, own_table ? spec.execute_returns : none());
    py::tuple bases = spec.bases.empty() ? py::make_tuple(step_class()) : spec.bases;
    py::object cls = make_class(module, spec.name.c_str(), bases, ns);
    m.attr(spec.name.c_str()) = cls;
    return cls;
}

py::object def_pipeline(py::module_& m, PipelineClass spec) {
    std::string module = py::cast<std::string>(m.attr("__name__"));
    py::dict ns = py::reinterpret_steal<py::dict>(PyDict_Copy(spec.extra.ptr()));
    if (!spec.doc.empty()) ns["__doc__"] = spec.doc;
    if (!spec.type.empty()) ns["TYPE"] = spec.type;
    // Without a table of its own the class gets no `__init__` and inherits the one of its bases;
    // `spec.init` is then not used.
    if (!spec.init_params.empty())
        ns["__init__"] = method(module, spec.name, "__init__", spec.init_params, spec.init, nullptr, none());
    // Left out when not supplied, in which case the inherited version applies; the base class's
    // one insists on steps passed to the constructor.
    if (spec.init_steps) ns["init_steps"] = method(module, spec.name, "init_steps", {p("self")}, spec.init_steps);
    py::tuple bases = spec.bases.empty() ? py::make_tuple(pipeline_class()) : spec.bases;
    py::object cls = make_class(module, spec.name.c_str(), bases, ns);
    m.attr(spec.name.c_str()) = cls;
    return cls;
}

// ---------------------------------------------------------------------------------------------
// Python binding
// ---------------------------------------------------------------------------------------------

namespace {

const char* kPipelineDoc =
    "Definition of a data transform pipeline: a named, ordered list of steps and nested pipelines\n"
    "    that share one store.\n\n"
    "    Example:\n\n"
    "        >>> class Hello(Step):\n"
    "        ...     def execute(self, log, pipeline, **kwargs):\n"
    "        ...         log.info(\"Hello from %s\", pipeline.name)\n"
    "        >>> Pipeline(\"hello\", steps=[Hello()]).run()\n    ";

const char* kInitDoc =
    "\n        :param name: the name of the pipeline; it appears in logging\n"
    "        :param steps: Step or Pipeline instances, run in order\n"
    "        :param store: a store the pipeline reads and writes\n"
    "        :param inherit_store: a store the pipeline reads from, while new data is stored separately\n"
    "        :param parent_pipeline: the parent of this pipeline\n"
    "        :param record_to_db: whether the pipeline should be saved to the database (default True)\n"
    "        :param issue_storage_limit: the most issues the pipeline keeps\n\n"
    "        Supply steps, or define `init_steps` to build them before the pipeline runs.\n        ";

const char* kStepDoc = "A step in a pipeline\n\n    Sub-classes must implement the \"execute\" method\n    ";

const char* kExecuteDoc =
    "\n        The computation of the step\n\n"
    "        :param log: the log instance to log work to\n"
    "        :param pipeline: the pipeline being worked on\n        ";

py::object define_pipeline(py::module_& m) {
    py::object str_t = builtin("str"), bool_t = builtin("bool"), int_t = builtin("int");
    py::object Store = m.attr("Store");
    py::object Dict = typing_attr("Dict"), List = typing_attr("List");
    py::object metrics_t = Dict[py::make_tuple(str_t, List)];
    auto meth = [](const char* name, std::vector<Param> params, Impl impl, const char* doc = nullptr,
                   py::object returns = py::object()) {
        return method(kModule, kCls, name, std::move(params), std::move(impl), doc, std::move(returns));
    };
    auto self_only = [&](const char* name, py::object (*fn)(py::handle), const char* doc = nullptr,
                         py::object returns = py::object()) {
        return meth(name, {p("self")}, [fn](Args& a) { return fn(a[0]); }, doc, std::move(returns));
    };
    auto store_entry = [&](const char* name, const char* entry, const char* doc) {
        // An owned copy for the closure, which lives as long as the class. In the call below, a
        // fresh empty dict is the fallback handed to the store's `get`.
        std::string key = entry;
        return meth(name, {p("self")}, [key](Args& a) {
            return py::object(a[0].attr("store").attr("get")(key, py::dict()));
        }, doc, metrics_t);
    };
    auto own_list = [&](const char* name, const char* field, py::object returns) {
        // Returns the pipeline's own list, not a copy, so changes made by the caller are changes
        // to the pipeline. `field` is captured as a bare pointer and must therefore be a string
        // literal, as must both names in `append_to`.
        return meth(name, {p("self")}, [field](Args& a) { return py::object(a[0].attr(field)); }, nullptr,
                    std::move(returns));
    };
    auto append_to = [&](const char* name, const char* param, py::object type, const char* field) {
        return meth(name, {p("self"), p(param).ann(type)}, [field, param](Args& a) {
            a[0].attr(field).attr("append")(a.named(param));
            return none();
        }, nullptr, none());
    };
    py::object Issue = m.attr("Issue"), DataIssue = m.attr("DataIssue"), Segment = m.attr("Segment");

    py::dict ns;
    ns["__doc__"] = kPipelineDoc;
    py::dict annotations;
    annotations["TYPE"] = str_t;
    ns["__annotations__"] = annotations;
    ns["TYPE"] = "base";
    std::vector<Param> init_params = {
        p("self"),
        p("name").def(none()).ann(str_t),
        p("steps").def(none()).ann(List[typing_attr("Union")[py::make_tuple("Pipeline", "Step")]]),
        p("store").def(none()).ann(Store),
        p("inherit_store").def(none()).ann(Store),
        p("parent_pipeline").def(none()).ann("Pipeline"),
        p("record_to_db", true).ann(bool_t),
        p("issue_storage_limit", kDefaultIssueLimit).ann(int_t)};
    // Built from the same `init_params` as the Python constructor below, so the two routes into
    // `base_init` cannot drift apart. It is kept for the life of the process.
    g.init_spec = new FunctionSpec{"__init__", "Pipeline.__init__", kModule, "", init_params, none(), false};
    ns["__init__"] = meth("__init__", init_params, [](Args& a) {
        base_init(a[0], a);
        return none();
    }, kInitDoc);
    ns["default_pipeline_name"] = self_only("default_pipeline_name", default_pipeline_name,
                                            "Generate the default pipeline name", str_t);
    ns["parent"] = property(self_only("parent", parent, "Get 'parent' of this pipeline",
                                      typing_attr("Optional")["Pipeline"]));
    ns["init_steps"] = self_only("init_steps", init_steps,
                                 "An opportunity for a pipeline to configure its steps before it executes so that any required\n"
                                 "        data is available", none());
    ns["delete"] = self_only("delete", delete_pipeline,
                             "\n        Flag the pipeline as deleted, together with its child pipelines; a warning names the\n"
                             "        children.\n        ", none());
    ns["undelete"] = meth("undelete", {p("self"), p("data_pipeline_id").ann(str_t)},
                          [](Args& a) { return undelete(a[0], a.named("data_pipeline_id")); },
                          "\n        Clear the deleted flag of the pipeline of that id, this one or one below it\n\n"
                          "        :param data_pipeline_id: the id of the pipeline to restore\n"
                          "        :return: the undeleted pipeline if found, else None\n        ");
    ns["get_metrics_for_pipeline"] =
        store_entry("get_metrics_for_pipeline", "computed_metrics", "Return metrics calculated on dataset in pipeline");
    ns["get_diff_metrics"] = store_entry("get_diff_metrics", "diff_metrics",
                                         "Return metrics calculated as the difference between privileged and unprivileged");
    ns["get_protected_metrics"] = store_entry("get_protected_metrics", "protected_metrics", "Get Protected Metrics");
    py::object algorithm_name = self_only("get_algorithm_class_name", algorithm_class_name,
                                          "Get the algorithm class used by this pipeline",
                                          typing_attr("Optional")[str_t]);
    // Must be the very object placed in the class on the next line, as `algorithm_class_name`
    // recognizes an inherited method by identity.
    g.algorithm_name_fn = algorithm_name.inc_ref().ptr();
    ns["get_algorithm_class_name"] = algorithm_name;
    ns["get_issues"] = meth("get_issues", {p("self")}, [](Args&) { return module_h().attr("pd").attr("DataFrame")(); },
                            "Returns list of issues found");
    ns["get_issues_output"] = own_list("get_issues_output", "issues", List[Issue]);
    ns["get_dataissues_output"] = own_list("get_dataissues_output", "dataissues", List[DataIssue]);
    ns["get_segments"] = own_list("get_segments", "segments", List[Segment]);
    ns["get_aggregate_issues"] = own_list("get_aggregate_issues", "aggregate_issues", py::object());
    ns["add_issue"] = meth("add_issue", {p("self"), p("aissue").ann(Issue)},
                           [](Args& a) { return add_issue(a[0], a.named("aissue")); }, nullptr, none());
    ns["add_dataissue"] = append_to("add_dataissue", "aissue", DataIssue, "dataissues");
    ns["add_aggregate_issue"] =
        append_to("add_aggregate_issue", "aIssueAggregate", m.attr("IssueAggregate"), "aggregate_issues");
    ns["add_segment"] = meth("add_segment", {p("self"), p("segment").ann(Segment)},
                             [](Args& a) { return add_segment(a[0], a.named("segment")); }, nullptr, str_t);
    // Returns the pipeline itself, so that the call can be chained. `base_init` does not create
    // `is_final`, so a pipeline without this call has no such instance attribute from here.
    ns["assign_final"] = meth("assign_final", {p("self")}, [](Args& a) {
        a[0].attr("is_final") = true;
        return py::reinterpret_borrow<py::object>(a[0]);
    }, "Mark this pipeline as the final (chosen) debias pipeline. Project.update_kpis calls it on the\n"
       "        pipeline whose debias KPIs it takes over, and get_final_pipeline then returns it.");
    ns["run"] = self_only("run", run, "Run this pipeline, executing each step in turn");
    ns["__repr__"] = self_only("__repr__", repr, nullptr, str_t);
    ns["add_tag"] = meth("add_tag", {p("self"), p("tag").ann(str_t)},
                         [](Args& a) { return add_tag(a[0], a.named("tag")); }, "Add a tag to the store 'tags' property",
                         none());
    ns["__getstate__"] = self_only("__getstate__", get_state, "Get picklable state of the pipeline", builtin("dict"));
    ns["__setstate__"] = meth("__setstate__", {p("self"), p("state").ann(builtin("dict"))}, [](Args& a) {
        set_state(a[0], a.named("state"));
        return none();
    }, "Restore state from a pickle", none());
    return make_class(kModule, kCls, py::tuple(), ns);
}

py::object define_step(py::module_& m) {
    py::dict ns;
    ns["__doc__"] = kStepDoc;
    // Marked abstract, so Python refuses to instantiate a subclass that does not define `execute`.
    // The body is reached just when an override calls up to it, and does nothing.
    ns["execute"] = abstract(method(kModule, "Step", "execute", execute_params(), [](Args&) { return none(); },
                                    kExecuteDoc, none()));
    ns["__repr__"] = method(kModule, "Step", "__repr__", {p("self")}, [](Args& a) {
        return py::object(py::str("<Step: ") + py::type::handle_of(a[0]).attr("__name__") + py::str(">"));
    }, nullptr, builtin("str"));
    return make_abc(kModule, "Step", ns);
}

// The order matters: the module pointer first, then the imported names, because `define_pipeline`
// reads `Store`, `Issue`, `DataIssue`, `Segment` and `IssueAggregate` from the module; then the
// logger, the states and the registry; the two classes come last.
void init(py::module_& m) {
    g.module = m.ptr();
    py::module_ logging = mod("logging"), sys = mod("sys");
    // What the module works with, under the names it uses.
    m.attr("ABCMeta") = cached_attr("abc", "ABCMeta");
    m.attr("abstractmethod") = cached_attr("abc", "abstractmethod");
    m.attr("datetime") = cached_attr("datetime", "datetime");
    m.attr("logging") = logging;
    m.attr("sys") = sys;
    m.attr("Enum") = cached_attr("enum", "Enum");
    m.attr("randint") = mod("numpy.random").attr("randint");
    for (const char* name : {"Dict", "List", "Optional", "Type", "Union"}) m.attr(name) = typing_attr(name);
    m.attr("WeakValueDictionary") = cached_attr("weakref", "WeakValueDictionary");
    m.attr("pd") = mod("pandas");
    require("kirv.model");
    m.attr("kirv") = root();
    m.attr("Store") = import_from("kirv.store", "Store");
    for (const char* name : {"Issue", "IssueAggregate", "Segment"}) m.attr(name) = import_from("kirv.pipeline_output", name);
    m.attr("DataIssue") = import_from("kirv.kirv_dataissues", "DataIssue");

    // INFO lines of every logger to standard output, unless logging was configured before.
    logging.attr("basicConfig")(py::arg("stream") = sys.attr("stdout"), py::arg("level") = logging.attr("INFO"));
    m.attr("logger") = get_logger(kModule);
    py::object states = make_enum(kModule, "PipelineState", {{"IDLE", py::int_(0)}, {"RUNNING", py::int_(1)},
                                                             {"FAILED", py::int_(2)}, {"COMPLETE", py::int_(3)}});
    m.attr("PipelineState") = states;
    g.states = states.inc_ref().ptr();
    m.attr("_pipelines_by_id") = cached_attr("weakref", "WeakValueDictionary")();
    m.attr("DEFAULT_ISSUE_LIMIT") = py::int_(kDefaultIssueLimit);
    py::dict annotations;
    annotations["DEFAULT_ISSUE_LIMIT"] = builtin("int");
    m.attr("__annotations__") = annotations;

    py::object pipeline = define_pipeline(m);
    m.attr(kCls) = pipeline;
    // Has to precede `define_step`: the annotations of `Step.execute` ask for `pipeline_class()`,
    // which with a null pointer would try to load this module while it is still being set up.
    g.pipeline_cls = pipeline.inc_ref().ptr();
    py::object step = define_step(m);
    m.attr("Step") = step;
    g.step_cls = step.inc_ref().ptr();
}

}  // namespace

KIRV_MODULE("kirv.pipeline", init);

}  // namespace kirv::pipeline
