// The result types of the segment trees: one summary per reported segment, and the mapping from a
// segment's name to its summary.
#include "interp/interp.hpp"

namespace kirv::algorithms::segment_types {

namespace py = pybind11;
using namespace kirv::interp;

namespace {

// Builds the named tuple that describes one segment, and a dictionary type from segment names to
// such tuples, and publishes both on the Python module. The tuple comes from
// collections.namedtuple and is then given the annotations that a typed class statement would have
// left on it.
const char* kModule = "kirv.algorithms.segment_types";

// `class SegmentSummary(NamedTuple)` with its annotations and the two defaults.
py::object make_segment_summary(py::handle np) {
    py::object str_t = builtin("str"), int_t = builtin("int"), list_t = typing_attr("List");
    py::object rule_or_mask =
        typing_attr("Union")[py::make_tuple(str_t, list_t, np.attr("ndarray"), py::none())];
    py::list fields;
    py::dict annotations;
    // The order here is the tuple's field order, so moving a row changes positional construction
    // and unpacking.
    const std::pair<const char*, py::object> table[] = {
        {"business_rule_or_mask", rule_or_mask},
        {"score", typing_attr("Any")},
        {"number_of_samples", int_t},
        {"total_number_of_samples", int_t},
        {"raw_business_rule", str_t},
        {"parent_business_rule", typing_attr("Optional")[str_t]},
    };
    for (auto& [name, type] : table) {
        fields.append(name);
        annotations[name] = type;
    }
    // Defaults apply to the last fields: raw_business_rule becomes an empty text and
    // parent_business_rule None. collect_segments relies on the first when it leaves that field
    // out for dataset trees.
    py::object cls = mod("collections").attr("namedtuple")("SegmentSummary", fields,
                                                           py::arg("defaults") = py::make_tuple("", py::none()),
                                                           py::arg("module") = kModule);
    cls.attr("__annotations__") = annotations;
    // A named tuple's real base is tuple; this records the typed base for introspection.
    cls.attr("__orig_bases__") = py::make_tuple(typing_attr("NamedTuple"));
    return cls;
}

// ---------------------------------------------------------------------------------------------
// Python binding
// ---------------------------------------------------------------------------------------------

void init(py::module_& m) {
    for (const char* name : {"NamedTuple", "Any", "Optional", "Dict", "List", "Union"}) m.attr(name) = typing_attr(name);
    py::module_ np = mod("numpy");
    m.attr("np") = np;
    py::object summary = make_segment_summary(np);
    m.attr("SegmentSummary") = summary;
    // Needs the finished class, since the alias refers to the object itself.
    m.attr("SegmentSummaryDict") = typing_attr("Dict")[py::make_tuple(builtin("str"), summary)];
}

}  // namespace

KIRV_MODULE("kirv.algorithms.segment_types", init);

}  // namespace kirv::algorithms::segment_types
