// What a pipeline run finds: issues (one finding of a test on a feature and a segment), issue
// aggregates (the running totals of one issue type), segments (rule-defined subsets of rows) and
// the fluent builders that make them.
#include <pybind11/numpy.h>

#include "core/mask_count.hpp"
#include "interp/interp.hpp"

namespace kirv::pipeline_output {

namespace py = pybind11;
using namespace kirv::interp;

namespace {

// Handed to every method and class made below as their module. It must stay equal to the name
// given to KIRV_MODULE at the end, because Python's pickle finds a class again by its module and
// name.
const char* kModule = "kirv.pipeline_output";

// Typed as py::object rather than py::none, so that it fits where a general object is wanted: as a
// field default, as a builder's starting value, or beside other results in functions such as
// find_segment_parent.
py::object none() { return py::none(); }
py::object self_of(Args& a) { return a[0]; }

// Python's == with one shortcut: PyObject_RichCompareBool takes an object as equal to itself
// without calling its __eq__, so a field holding the same NaN object on both sides compares equal.
// An exception raised by the comparison is passed on, not read as "different".
bool equal(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Adds with Python integers, so a counter cannot overflow. The sum is a new object, and callers
// must assign it back to the attribute.
py::object plus_one(py::handle x) { return py::reinterpret_borrow<py::object>(x) + py::int_(1); }

// A data-class field with a default value that is an interpreter object.
Field with_default(const char* name, py::object type, py::object value) {
    // As with any Python data-class default, one object serves all instances. Pass only immutable
    // values, such as None, NaN or a tuple; sets go through field_factory instead.
    Field f{name, std::move(type)};
    f.default_value = std::move(value);
    return f;
}

[[noreturn]] void value_error(const char* message) { raise(PyExc_ValueError, message); }

// Tells a mask given as rule text from one given as row entries; subclasses of str count as text
// too.
bool is_text(py::handle h) { return PyUnicode_Check(h.ptr()); }

// A one-dimensional NumPy bool array: counted natively, without an interpreter object per row.
bool is_bool_vector(py::handle h) {
    // The type check has to come first, since reinterpret_borrow does no checking of its own.
    if (!py::isinstance<py::array>(h)) return false;
    auto a = py::reinterpret_borrow<py::array>(h);
    // These are the conditions count_members relies on: one dimension, because it reads only shape
    // 0 and stride 0, and one byte per entry. An integer array or a two-dimensional one is left to
    // the general sum.
    return a.ndim() == 1 && a.dtype().kind() == 'b' && a.itemsize() == 1;
}

// Call it only after is_bool_vector has accepted the mask; nothing is checked again here, and the
// raw bytes are read directly.
std::int64_t count_members(py::handle mask) {
    auto a = py::reinterpret_borrow<py::array>(mask);
    // The stride is passed along because a view need not be contiguous: the entries of mask[::2]
    // lie 2 bytes apart in the original buffer.
    return kirv::core::count_nonzero_bytes(static_cast<const std::uint8_t*>(a.data()), static_cast<size_t>(a.shape(0)),
                                           a.strides(0));
}

// The sum of a mask's entries: a native count for a bool vector, the interpreter's `sum` otherwise.
py::object mask_sum(py::handle mask) {
    // Both ways give 2 for [True, False, True]. The general way adds values rather than counting
    // them, so a list of integers such as [2, 1] gives 3.
    if (is_bool_vector(mask)) return py::int_(count_members(mask));
    return builtin("sum")(mask);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Issue and IssueAggregate
// ---------------------------------------------------------------------------------------------

void validate_issue(py::handle issue) {
    // Runs from Issue's __post_init__, when the fields are already set. Attributes are read
    // through Python, and the first rule broken decides the error.
    py::object name = issue.attr("name");
    // None and the empty string are refused. A name that is not text is not measured, so it
    // passes.
    if (name.is_none() || (is_text(name) && PyUnicode_GET_LENGTH(name.ptr()) == 0))
        value_error("The issue must have an non-empty name.");
    // The field defaults to None, so an issue made directly without a threshold is refused here.
    // None is tested before the length, as len(None) would raise TypeError instead of this
    // ValueError.
    py::object threshold = issue.attr("threshold");
    if (threshold.is_none() || py::len(threshold) == 0) value_error("The issue must have a threshold.");
    // Equal bounds are allowed: (0.5, 0.5) passes and (0.8, 0.2) raises. A NaN bound passes as
    // well, because comparisons with NaN are false.
    if (threshold[py::int_(0)] > threshold[py::int_(1)])
        value_error("The lower threshold cannot be greater than the upper threshold.");
}

void add_issue_found(py::handle aggregate, py::handle issue) {
    // An issue of another type is ignored without an error and leaves the totals untouched, so a
    // caller may offer an issue to an aggregate without comparing names first.
    if (!equal(issue.attr("name"), aggregate.attr("name"))) return;
    // The latest issue wins: its metric and measure replace the earlier ones, even when they are
    // None.
    aggregate.attr("metric") = issue.attr("metric");
    aggregate.attr("measure") = issue.attr("measure");
    // A found issue counts as a test too, so add_issue_tested is not to be called for the same
    // test. Three calls of add_issue_tested and one of add_issue_found give 4 tested and 1 found.
    aggregate.attr("total_issues_tested") = plus_one(aggregate.attr("total_issues_tested"));
    aggregate.attr("issues_found") = plus_one(aggregate.attr("issues_found"));
    // Features and segments are sets, so repeats are kept once while issues_found still grows.
    // None means the issue has no feature or segment and is not added.
    py::object feature = issue.attr("feature");
    if (!feature.is_none()) aggregate.attr("features").attr("add")(feature);
    py::object segment = issue.attr("segment");
    if (!segment.is_none()) aggregate.attr("segments").attr("add")(segment);
}

// ---------------------------------------------------------------------------------------------
// Segment
// ---------------------------------------------------------------------------------------------

py::object segment_volume(py::handle segment) {
    py::object mask = segment.attr("mask");
    // Only a row mask on a segment that is not global is counted. For rule text, None or a global
    // segment, the stored number_of_samples is the answer, so whoever built the segment must have
    // set it.
    if (!is_text(mask) && !truthy(segment.attr("is_global")) && !mask.is_none()) return mask_sum(mask);
    return segment.attr("number_of_samples");
}

// The result is a fraction, not a figure out of a hundred. A row mask is its own source for both
// the count and the total; without one, the two stored sample counts are used.
py::object segment_volume_percent_total(py::handle segment) {
    py::object mask = segment.attr("mask");
    if (!is_text(mask) && !mask.is_none()) {
        // Global means all rows, so the mask is not read, not even its length. A global segment
        // whose mask is rule text or None does not reach this line and is worked out from the
        // stored counts.
        if (truthy(segment.attr("is_global"))) return py::float_(1.0);
        size_t n = py::len(mask);
        // An empty row mask is answered before the division below, which would otherwise divide by
        // zero.
        if (n == 0) return py::float_(0.0);
        // For [True, False, True, True] this is 3 / 4 = 0.75. The conversion to float makes the
        // result a Python float even when the sum is a NumPy scalar.
        return builtin("float")(mask_sum(mask)) / py::float_(static_cast<double>(n));
    }
    py::object samples = segment.attr("number_of_samples"), total = segment.attr("total_number_of_samples");
    // A share of no rows at all is undefined: NaN rather than a division error.
    if (equal(total, py::int_(0))) return py::float_(std::numeric_limits<double>::quiet_NaN());
    // Python's true division, so integer counts still give a fraction: 30 samples of 120 give
    // 0.25.
    return samples / total;
}

// Field-by-field equality, in field order. Masks held as NumPy arrays are equal when their shapes
// and values are, where the generated comparison would ask an array for its truth value and fail.
py::object segment_eq(py::handle self, py::handle other, const std::vector<std::string>& fields) {
    // The types must be identical, so a subclass instance does not match a plain Segment here.
    // NotImplemented is returned, not raised; Python then tries the other operand and finally
    // falls back to identity.
    if (Py_TYPE(self.ptr()) != Py_TYPE(other.ptr())) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    py::object array_equal = cached_attr("numpy", "array_equal");
    for (auto& f : fields) {
        py::object a = self.attr(f.c_str()), b = other.attr(f.c_str());
        bool same;
        // One array is enough to take this path, since array_equal converts the other side: a list
        // [True, False] equals an array with the same values. Different shapes give false, not an
        // error.
        if (py::isinstance<py::array>(a) || py::isinstance<py::array>(b)) {
            // The identity test saves a scan when both segments share one mask, and lets an array
            // that contains NaN equal itself.
            same = a.is(b) || truthy(array_equal(a, b));
        } else {
                same = equal(a, b);
        }
        // The first difference ends the comparison, so a mask is not scanned when an earlier
        // field, such as the name, already differs.
        if (!same) return py::bool_(false);
    }
    return py::bool_(true);
}

py::object add_mask(py::handle builder, py::handle mask) {
    // None or rule text leaves number_of_samples as it was, including a count left by an earlier
    // mask.
    if (!mask.is_none() && !is_text(mask)) {
        // A mask given as rule text has no entries to count; its caller sets the count itself.
        py::object count = is_bool_vector(mask) ? py::object(py::int_(count_members(mask)))
                                                : cached_attr("numpy", "sum")(mask);
        // Overwrites a count set before, so add_number_of_samples has to follow add_mask for its
        // own value to hold. The count is taken before the mask is stored: if counting raises, the
        // builder is unchanged.
        builder.attr("number_of_samples") = count;
    }
    // The mask is stored as given, without a copy, so changing it in place later changes it for
    // the builder too, while the count stays as it was.
    builder.attr("mask") = mask;
    return py::reinterpret_borrow<py::object>(builder);
}

py::object find_segment_parent(py::handle segment, py::handle segment_list) {
    py::object parent_rule = segment.attr("parent_segment_business_rule");
    // Without this exit, a segment with no parent rule would match any candidate whose raw rule is
    // also None.
    if (parent_rule.is_none()) return none();
    // Rules are compared as whole values, so the text must match exactly. When several candidates
    // carry the rule, the first in list order is returned.
    for (auto candidate : segment_list)
        if (equal(candidate.attr("raw_business_rule"), parent_rule))
            return py::reinterpret_borrow<py::object>(candidate);
    return none();
}

// ---------------------------------------------------------------------------------------------
// Python binding
// ---------------------------------------------------------------------------------------------

namespace {

// One row of a setter table. The three lists run in parallel and must have the same length:
// argument i is annotated with types[i] and stored in fields[i].
struct Setter {
    const char* name;
    std::vector<const char*> params;  // parameter names after `self`
    std::vector<py::object> types;    // their annotations (null: none)
    std::vector<const char*> fields;  // the builder fields they set, in order
};

// Chainable setters: each stores its arguments in its fields and returns the builder.
void add_setters(py::dict& ns, const char* cls, const std::vector<Setter>& setters) {
    for (auto& s : setters) {
        std::vector<Param> params{p("self")};
        for (size_t i = 0; i < s.params.size(); ++i) {
            Param prm = p(s.params[i]);
            // A null object marks a parameter without annotation, as for `value` in add_measure
            // and add_metric.
            if (s.types[i]) prm.ann(s.types[i]);
            params.push_back(prm);
        }
        // Copied because the table is a temporary that is gone after this call, while the method
        // lives as long as its class. Only the pointers are copied, so field names must be string
        // literals.
        auto fields = s.fields;
        ns[s.name] = method(kModule, cls, s.name, params, [fields](Args& a) {
            // Argument 0 is the builder, hence the shift by one: add_metric(f, 0.8) stores a[1] =
            // f in metric and a[2] = 0.8 in metric_value.
            for (size_t i = 0; i < fields.size(); ++i) py::setattr(a[0], fields[i], a[i + 1]);
            return self_of(a);
        });
    }
}

using FieldValues = std::vector<std::pair<const char*, py::object>>;

// A builder's `__doc__`, `__init__` and `reset`: both set the fields to the values `fresh` makes,
// in its order; `reset` returns the builder.
py::dict builder_namespace(const char* cls, const char* doc, std::function<FieldValues()> fresh) {
    // Holds its own copy of `fresh`, because the methods made from it outlive this function.
    auto reset = [fresh](py::handle self) {
        // `fresh` is called on every reset, not once per class. Lists and sets it makes are
        // therefore new for each builder and each reset.
        for (auto& [name, value] : fresh()) py::setattr(self, name, value);
        return py::reinterpret_borrow<py::object>(self);
    };
    py::dict ns;
    ns["__doc__"] = doc;
    ns["__init__"] = method(kModule, cls, "__init__", {p("self")}, [reset](Args& a) {
        // The returned builder is dropped, since Python raises TypeError when __init__ returns
        // anything but None.
        reset(a[0]);
        return none();
    });
    ns["reset"] = method(kModule, cls, "reset", {p("self")}, [reset](Args& a) { return reset(a[0]); },
                         "Reset every field to its starting value; returns the builder");
    return ns;
}

// The annotation objects shared by the define functions. They live only while init runs, so a
// lambda that needs one later must hold its own reference, as the issue builder does with nan.
struct Types {
    py::object str_t, float_t, int_t, bool_t, set_t, any, nan;
    py::object opt_str, float_pair, opt_float_pair, measure_fn, opt_measure_fn, metric_fn, opt_metric_fn;
};

Types make_types() {
    Types t;
    t.str_t = builtin("str");
    t.float_t = builtin("float");
    t.int_t = builtin("int");
    t.bool_t = builtin("bool");
    t.set_t = builtin("set");
    t.any = typing_attr("Any");
    t.nan = cached_attr("numpy", "nan");
    py::object Optional = typing_attr("Optional"), Callable = typing_attr("Callable"), List = typing_attr("List");
    t.opt_str = Optional[t.str_t];
    // Several type arguments are passed as one tuple, as Python does for Tuple[float, float].
    t.float_pair = typing_attr("Tuple")[py::make_tuple(t.float_t, t.float_t)];
    t.opt_float_pair = Optional[t.float_pair];
    py::object floats = List[t.float_t];
    // Spells Callable[[List[float], List[float]], float]: the argument types have to be a list
    // inside the subscript tuple.
    t.measure_fn = Callable[py::make_tuple(py::list(py::make_tuple(floats, floats)), t.float_t)];
    t.opt_measure_fn = Optional[t.measure_fn];
    // Spells Callable[..., float], a function returning a float whose arguments are left open.
    t.metric_fn = Callable[py::make_tuple(py::ellipsis(), t.float_t)];
    t.opt_metric_fn = Optional[t.metric_fn];
    return t;
}

py::object define_issue(py::module_& m, const Types& t) {
    py::dict ns;
    ns["__doc__"] = "\n    One finding of a test: an issue of a named type found for a feature on a segment, with the\n"
                    "    metric or measure evaluated, its value and the threshold interval it was tested against.\n    ";
    // The generated __init__ calls this once the fields are set, so a constructor call with a bad
    // name or threshold raises instead of returning an issue.
    ns["__post_init__"] = method(kModule, "Issue", "__post_init__", {p("self")}, [](Args& a) {
        validate_issue(a[0]);
        return none();
    }, nullptr, none());
    DataclassOptions frozen;
    // Fields cannot be reassigned afterwards, so what __post_init__ has checked keeps holding for
    // the name and the threshold.
    frozen.frozen = true;
    // The order of the fields is the order of positional arguments. Data classes require the
    // fields without a default, here name, feature and segment, to come first.
    py::object Issue = make_dataclass(kModule, "Issue",
                                      {field("name", t.str_t), field("feature", t.opt_str), field("segment", t.opt_str),
                                       with_default("measure", t.opt_measure_fn, none()), with_default("measure_value", t.float_t, t.nan),
                                       with_default("metric", t.opt_metric_fn, none()), with_default("metric_value", t.float_t, t.nan),
                                       with_default("threshold", t.opt_float_pair, none()), with_default("value", t.any, none()),
                                       with_default("record", t.any, none())},
                                      ns, frozen);
    m.attr("Issue") = Issue;
    return Issue;
}

// Unlike Issue, this class is not frozen, because add_issue_found and add_issue_tested assign to
// its fields.
void define_issue_aggregate(py::module_& m, const Types& t, py::object Issue) {
    const char* cls = "IssueAggregate";
    py::dict ns;
    ns["__doc__"] = "\n    The totals of one issue type in a pipeline run: tests made, issues found, the features and\n"
                    "    segments they were found on and the threshold of the test.\n    ";
    ns["add_issue_found"] = method(kModule, cls, "add_issue_found", {p("self"), p("aIssue").ann(Issue)}, [](Args& a) {
        add_issue_found(a[0], a.named("aIssue"));
        return none();
    }, nullptr, none());
    ns["add_issue_tested"] = method(kModule, cls, "add_issue_tested", {p("self")}, [](Args& a) {
        // For a test that found nothing; a found issue raises this count itself.
        a[0].attr("total_issues_tested") = plus_one(a[0].attr("total_issues_tested"));
        return none();
    }, nullptr, none());
    // Hashed by type name alone, so the hash stays put while the counts grow.
    ns["__hash__"] = method(kModule, cls, "__hash__", {p("self")}, [](Args& a) {
        // The method has to be given explicitly: a Python data class with generated equality that
        // is not frozen gets no hash otherwise. Aggregates that are equal have equal names and so
        // equal hashes.
        return py::object(py::int_(py::hash(a[0].attr("name"))));
    });
    py::object set_of_str = typing_attr("Set")[t.str_t];
    // The two sets come from a factory, so each aggregate collects into its own. The threshold
    // tuple can be shared because it is immutable.
    m.attr(cls) = make_dataclass(kModule, cls,
                                 {field("name", t.str_t), with_default("metric", t.opt_metric_fn, none()),
                                  with_default("measure", t.opt_metric_fn, none()),
                                  field_factory("features", set_of_str, t.set_t),
                                  field_factory("segments", set_of_str, t.set_t),
                                  field("total_issues_tested", t.int_t, 0), field("issues_found", t.int_t, 0),
                                  with_default("threshold", t.float_pair, py::make_tuple(0.0, 1.0))},
                                 ns);
}

void define_issue_builder(py::module_& m, const Types& t, py::object Issue) {
    const char* cls = "IssueBuilder";
    // A separate reference for the lambda below, which runs whenever a builder is made or reset,
    // long after `t` is gone.
    py::object nan = t.nan;
    py::dict ns = builder_namespace(cls, "A fluent builder of issues: chain the `add_` calls, then `build()`", [nan] {
        return FieldValues{{"issue_name", none()}, {"feature_name", none()}, {"segment", none()},
                           {"measure", none()}, {"measure_value", nan}, {"metric", none()}, {"metric_value", nan},
                           {"threshold", py::make_tuple(0.0, 1.0)}, {"value", none()}, {"record", none()}};
    });
    add_setters(ns, cls,
                {{"add_issue_name", {"issue_name"}, {t.str_t}, {"issue_name"}},
                 // The parameter bears the name `issue_name`, as callers pass it by that keyword.
                 {"add_feature_name", {"issue_name"}, {t.str_t}, {"feature_name"}},
                 {"add_measure", {"measure", "value"}, {t.measure_fn, py::object()}, {"measure", "measure_value"}},
                 {"add_metric", {"metric", "value"}, {t.metric_fn, py::object()}, {"metric", "metric_value"}},
                 {"add_segment", {"asegment_name"}, {t.str_t}, {"segment"}},
                 {"add_threshold", {"athreshold"}, {t.float_pair}, {"threshold"}}});
    ns["add_upper_threshold"] =
        method(kModule, cls, "add_upper_threshold", {p("self"), p("athreshold_upper").ann(t.float_t)}, [](Args& a) {
            // Only one bound changes, but a tuple cannot be altered in place, so a new pair is
            // made. From the starting (0.0, 1.0), add_upper_threshold(0.2) gives (0.0, 0.2). The
            // order of the bounds is not checked until build.
            py::object lower = a[0].attr("threshold")[py::int_(0)];
            a[0].attr("threshold") = py::make_tuple(lower, a.named("athreshold_upper"));
            return self_of(a);
        });
    ns["add_lower_threshold"] =
        method(kModule, cls, "add_lower_threshold", {p("self"), p("athreshold_lower").ann(t.float_t)}, [](Args& a) {
            // Reads the current upper bound, so the two methods may be called in either order, but
            // a later add_threshold replaces both bounds. If the threshold was set to None, the
            // subscript raises TypeError.
            py::object upper = a[0].attr("threshold")[py::int_(1)];
            a[0].attr("threshold") = py::make_tuple(a.named("athreshold_lower"), upper);
            return self_of(a);
        });
    add_setters(ns, cls,
                {{"add_value", {"avalue"}, {t.any}, {"value"}}, {"add_record", {"arecord"}, {t.any}, {"record"}}});
    ns["build"] = method(
        kModule, cls, "build", {p("self")},
        [Issue](Args& a) {
            py::handle b = a[0];
            // Maps the builder's names to the issue's, as issue_name becomes name and feature_name
            // becomes feature. The constructor validates, so build raises ValueError when no name
            // was set; the starting threshold passes.
            return Issue(py::arg("name") = b.attr("issue_name"), py::arg("feature") = b.attr("feature_name"),
                         py::arg("segment") = b.attr("segment"), py::arg("measure") = b.attr("measure"),
                         py::arg("measure_value") = b.attr("measure_value"), py::arg("metric") = b.attr("metric"),
                         py::arg("metric_value") = b.attr("metric_value"), py::arg("threshold") = b.attr("threshold"),
                         py::arg("value") = b.attr("value"), py::arg("record") = b.attr("record"));
        },
        "Build an issue from the builder's fields (the builder keeps them)", Issue);
    ns["from_issue"] = classmethod(method(
        kModule, cls, "from_issue", {p("cls"), p("aissue").ann(Issue)},
        [](Args& a) {
            py::handle issue = a.named("aissue");
            // Calls the class it was invoked on, so a subclass yields its own kind of builder, and
            // goes through the setters by name, so overridden ones take effect.
            return a[0]()
                .attr("add_issue_name")(issue.attr("name"))
                .attr("add_feature_name")(issue.attr("feature"))
                .attr("add_metric")(issue.attr("metric"), issue.attr("metric_value"))
                .attr("add_measure")(issue.attr("measure"), issue.attr("measure_value"))
                .attr("add_threshold")(issue.attr("threshold"))
                .attr("add_segment")(issue.attr("segment"));
        },
        "A new builder loaded with an issue's fields, but for its value and record"));
    m.attr(cls) = make_class(kModule, cls, py::tuple(), ns);
}

py::object define_segment(py::module_& m, const Types& t) {
    const char* cls = "Segment";
    // This list serves twice, for the constructor and for equality, so a field added here is
    // compared as well. Fields with defaults must stay behind those without.
    std::vector<Field> fields = {field("name", t.opt_str),
                                 field("business_rule", t.opt_str),
                                 field("mask", typing_attr("Union")[py::make_tuple(typing_attr("List")[t.bool_t], t.str_t)]),
                                 field("tags", typing_attr("Set")[t.str_t]),
                                 field("is_global", t.bool_t, false),
                                 field("number_of_samples", t.int_t, 0),
                                 field("total_number_of_samples", t.int_t, 0),
                                 field("raw_business_rule", t.opt_str, ""),
                                 with_default("parent_segment_business_rule", t.opt_str, none())};
    std::vector<std::string> names;
    for (auto& f : fields) names.push_back(f.name);
    py::dict ns;
    ns["__doc__"] = "\n    A segment of a dataset: the rows that a business rule selects, given by a row mask, with\n"
                    "    its tags, its sample counts and the raw rules that place it in a segment tree.\n    ";
    ns["__eq__"] = method(kModule, cls, "__eq__", {p("self"), p("other")},
                          [names](Args& a) { return segment_eq(a[0], a[1], names); });
    // A property without a cache: each read counts the mask again, so keep the value in a variable
    // inside loops over large masks.
    ns["volume"] = property(method(kModule, cls, "volume", {p("self")}, [](Args& a) { return segment_volume(a[0]); },
                                   "The number of rows in the segment", t.int_t));
    ns["volume_percent_total"] = property(
        method(kModule, cls, "volume_percent_total", {p("self")},
               [](Args& a) { return segment_volume_percent_total(a[0]); },
               "The segment's share of all rows (NaN when the segment was taken from no rows)", t.float_t));
    DataclassOptions frozen;
    // Freezing stops fields from being reassigned, but the mask and the tag set they refer to can
    // still be changed in place.
    frozen.frozen = true;
    py::object Segment = make_dataclass(kModule, cls, fields, ns, frozen);
    m.attr(cls) = Segment;
    return Segment;
}

void define_segment_builder(py::module_& m, const Types& t, py::object Segment) {
    const char* cls = "SegmentBuilder";
    py::dict ns = builder_namespace(cls, "A fluent builder of segments: chain the `add_` calls, then `build()`", [] {
        // A new mask list and tag set each time: segments built before keep theirs.
        return FieldValues{{"name", none()}, {"business_rule", none()}, {"raw_business_rule", none()},
                           {"mask", py::list()}, {"tags", py::set()}, {"is_global", py::bool_(false)},
                           {"number_of_samples", py::int_(0)}, {"total_number_of_samples", py::int_(0)},
                           {"parent_business_rule", none()}};
    });
    add_setters(ns, cls,
                {{"add_name", {"segment_name"}, {t.str_t}, {"name"}},
                 {"add_business_rule", {"business_rule"}, {t.str_t}, {"business_rule"}},
                 {"add_raw_business_rule", {"business_rule"}, {t.str_t}, {"raw_business_rule"}}});
    ns["add_mask"] = method(kModule, cls, "add_mask", {p("self"), p("mask").ann(typing_attr("List")[t.bool_t])},
                            [](Args& a) { return add_mask(a[0], a.named("mask")); },
                            "Set the row mask, and the number of samples to the number of rows it selects");
    // add_tag takes a set and replaces the builder's tags with it, so a second call does not add
    // to the first. add_number_of_samples is the way to give a count when the mask is rule text.
    add_setters(ns, cls,
                {{"add_parent_business_rule", {"business_rule"}, {t.str_t}, {"parent_business_rule"}},
                 {"add_tag", {"tag"}, {t.set_t}, {"tags"}},
                 {"add_global_tag", {"global_tag"}, {t.bool_t}, {"is_global"}},
                 {"add_number_of_samples", {"number_of_samples"}, {t.int_t}, {"number_of_samples"}},
                 {"add_total_number_of_samples", {"total_number_of_samples"}, {t.int_t}, {"total_number_of_samples"}}});
    ns["build"] = method(
        kModule, cls, "build", {p("self")},
        [Segment](Args& a) {
            py::handle b = a[0];
            py::object name = b.attr("name"), rule = b.attr("business_rule"), raw = b.attr("raw_business_rule"),
                       parent = b.attr("parent_business_rule"), mask = b.attr("mask"), tags = b.attr("tags"),
                       is_global = b.attr("is_global"), samples = b.attr("number_of_samples"),
                       total = b.attr("total_number_of_samples");
            // The segment receives the builder's own mask and tag objects. Two builds without a
            // reset or new values in between therefore share them.
            return Segment(py::arg("name") = name, py::arg("business_rule") = rule, py::arg("mask") = mask,
                           py::arg("tags") = tags, py::arg("is_global") = is_global,
                           py::arg("number_of_samples") = samples, py::arg("total_number_of_samples") = total,
                           py::arg("raw_business_rule") = raw, py::arg("parent_segment_business_rule") = parent);
        },
        "Build a segment from the builder's fields (the builder keeps them)", Segment);
    m.attr(cls) = make_class(kModule, cls, py::tuple(), ns);
}

void init(py::module_& m) {
    // These library names become attributes of the module, so code that imports them from here, as
    // it could from a Python module that imports them, finds them.
    m.attr("dataclass") = cached_attr("dataclasses", "dataclass");
    m.attr("field") = cached_attr("dataclasses", "field");
    for (const char* name : {"Any", "Callable", "List", "Optional", "Set", "Tuple", "Union"})
        m.attr(name) = typing_attr(name);
    m.attr("np") = mod("numpy");
    Types t = make_types();
    // Issue must exist before the aggregate and the builder, which use it in their annotations;
    // the builder also calls it in build.
    py::object Issue = define_issue(m, t);
    define_issue_aggregate(m, t, Issue);
    define_issue_builder(m, t, Issue);
    // The same holds for Segment, which its builder and the signature of find_segment_parent need.
    py::object Segment = define_segment(m, t);
    define_segment_builder(m, t, Segment);
    def(m, "find_segment_parent",
        {p("asegment").ann(Segment), p("segment_list").ann(typing_attr("List")[Segment])},
        [](Args& a) { return find_segment_parent(a.named("asegment"), a.named("segment_list")); },
        "The segment of the list that `asegment` was split from: the first whose raw business rule is its\n"
        "    parent rule; None when it has no parent rule or none matches.",
        typing_attr("Optional")[Segment]);
}

}  // namespace

KIRV_MODULE("kirv.pipeline_output", init);

}  // namespace kirv::pipeline_output
