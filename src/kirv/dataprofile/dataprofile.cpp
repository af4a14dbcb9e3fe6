// Profiles of a dataset and of its features: kinds of feature, roles of a dataset, and the two
// data classes that hold what a profile found.
#include "interp/interp.hpp"

namespace kirv::dataprofile::dataprofile {

namespace py = pybind11;
using namespace kirv::interp;

namespace {

const char* kModule = "kirv.dataprofile.dataprofile";

// PyUnicode_Type and its siblings are static objects of the interpreter, so the wrapper borrows
// the pointer and takes a reference of its own; stealing one would unbalance the type's count.
py::object builtin(PyTypeObject* t) { return py::reinterpret_borrow<py::object>((PyObject*)t); }

// Builds the field without a default first and then sets `default_value`, for defaults that are
// Python objects already, such as an enum member or NaN.
Field with_default(const char* name, py::object type, py::object default_value) {
    Field f = field(name, std::move(type));
    f.default_value = std::move(default_value);
    return f;
}

}  // namespace

// A feature profile needs a name with something besides blanks (the name is kept as given).
void check_feature_name(py::handle profile) {
    // The stripped text is only tested and never stored: "  age " passes and stays "  age ", while
    // "   " strips to "" and is refused.
    py::object stripped = profile.attr("feature").attr("strip")();
    // PyObject_Not gives 1 for a falsy object, 0 for a truthy one and -1 on error, hence the
    // comparison with 1 instead of a plain truth test.
    if (PyObject_Not(stripped.ptr()) == 1 && py::isinstance<py::str>(stripped))
        raise(PyExc_ValueError, "The feature data profile must have a non-empty feature name");
}

// Appends `feature_profile` unless a profile of the same feature name is already there.
void add_feature_profile(py::handle data_profile, py::handle feature_profile) {
    py::object name = feature_profile.attr("feature");
    py::object profiles = data_profile.attr("feature_profiles");
    // A linear scan using Python equality. It ends before anything is appended, so a refused
    // duplicate leaves the list as it was.
    for (auto existing : profiles) {
        py::object feature = existing.attr("feature");
        if (feature.equal(name))
            raise(PyExc_ValueError,
                  py::str("A profile for \"{}\" already exists.").format(name).cast<std::string>());
    }
    // Appends in place to the list the profile holds, so other references to that list see the new
    // entry too.
    profiles.attr("append")(feature_profile);
}

// ---------------------------------------------------------------------------------------------
// Python binding
// ---------------------------------------------------------------------------------------------

void init(py::module_& m) {
    py::module_ dataclasses = mod("dataclasses");
    m.attr("dataclass") = dataclasses.attr("dataclass");
    m.attr("field") = dataclasses.attr("field");
    m.attr("Enum") = mod("enum").attr("Enum");
    m.attr("np") = mod("numpy");
    m.attr("List") = typing_attr("List");

    // Both enums are made before the data classes, because their members serve as field defaults
    // and the types themselves as annotations.
    py::object FeatureType = make_enum(kModule, "FeatureType",
                                       {{"Categorical", py::int_(1)},
                                        {"Continuous", py::int_(2)},
                                        {"ID", py::int_(3)},
                                        {"Date", py::int_(4)}});
    m.attr("FeatureType") = FeatureType;
    py::object DatasetType = make_enum(kModule, "DatasetType", {{"Base", py::int_(1)}, {"Comparison", py::int_(2)}});
    m.attr("DatasetType") = DatasetType;

    py::object str_t = builtin(&PyUnicode_Type), int_t = builtin(&PyLong_Type), float_t = builtin(&PyFloat_Type);
    py::object nan = mod("numpy").attr("nan");

    py::dict feature_ns;
    feature_ns["__doc__"] = "\n     A simple data class to represent a data profile for a feature\n    ";
    // The `__init__` that a dataclass generates calls `__post_init__` last, so a bad name makes
    // the construction itself raise and no invalid profile reaches the caller.
    feature_ns["__post_init__"] = method(kModule, "FeatureDataProfile", "__post_init__", {p("self")}, [](Args& a) {
        check_feature_name(a[0]);
        return py::object(py::none());
    });
    // Frozen instances refuse assignment after construction. The check in `__post_init__` fits
    // this because it only reads the name.
    DataclassOptions frozen;
    frozen.frozen = true;
    // The order of the fields is the order of the positional constructor arguments. `feature` has
    // no default and so must stand before the fields that have one. NaN as minimum and maximum
    // keeps "no range known" apart from a real 0.0; as NaN is unequal to itself, test for it with
    // isnan and not with ==.
    py::object FeatureDataProfile = make_dataclass(kModule, "FeatureDataProfile",
                                                   {field("feature", str_t),
                                                    with_default("type", FeatureType, FeatureType.attr("Continuous")),
                                                    field("distinct_values", int_t, 0),
                                                    with_default("minimum", float_t, nan),
                                                    with_default("maximum", float_t, nan),
                                                    field("missing_values", int_t, 0),
                                                    field("missing_values_percentage", float_t, 0.0)},
                                                   feature_ns, frozen);
    m.attr("FeatureDataProfile") = FeatureDataProfile;

    py::dict profile_ns;
    profile_ns["__doc__"] = "\n     A simple data class to represent a data profile\n    ";
    // The method annotates its argument with FeatureDataProfile, so that class has to be finished
    // before this namespace is filled.
    profile_ns["add_feature_profile"] =
        method(kModule, "DataProfile", "add_feature_profile",
               {p("self"), p("afeature_profile").ann(FeatureDataProfile)}, [](Args& a) {
                   add_feature_profile(a[0], a[1]);
                   return py::object(py::none());
               });
    // `feature_profiles` gets the list type as a factory, so that each profile starts with its own
    // empty list; one shared default list would mix the features of different datasets. This class
    // is not frozen, and its list grows through `add_feature_profile`.
    py::object DataProfile = make_dataclass(
        kModule, "DataProfile",
        {field("name", str_t), with_default("type", DatasetType, DatasetType.attr("Base")), field("hash", str_t, ""),
         field_factory("feature_profiles", typing_attr("List")[FeatureDataProfile], builtin(&PyList_Type))},
        profile_ns);
    m.attr("DataProfile") = DataProfile;
}

KIRV_MODULE("kirv.dataprofile.dataprofile", init);

}  // namespace kirv::dataprofile::dataprofile
