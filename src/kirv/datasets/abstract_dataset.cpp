// The dataset interface: the split selector, the prediction cache and the abstract dataset that
// every dataset implements. Nothing here holds data; the classes are abstract base classes users
// can subclass, generic over the feature table type `T` and the column type `S`.
#include "interp/generic.hpp"
#include "interp/interp.hpp"

namespace kirv::datasets::abstract_dataset {

namespace py = pybind11;
using namespace kirv::interp;

namespace {

const char* kModule = "kirv.datasets.abstract_dataset";

// Annotations shared by the declarations below.
struct Types {
    // Filled once by `init` before the namespaces are built. `T` and `S` are the type variables,
    // `names` is Tuple[str, ...], and the rest are builtin types, the enum and the backend type.
    // The helpers only read it.
    py::object T, S, str, int_, bool_, float_, any, names, segment, backend;
    // Each of these is either the real class or a plain string holding its name, so use them as
    // annotations only: a string cannot be called or asked for attributes.
    py::object feature_type, feature_profile, data_profile;  // the data profile types, or their names
};

// Shared by the declarations below. An override that calls up to the abstract member through
// super() gets None and no error.
py::object no_body(Args&) { return py::none(); }

// An abstract method `cls.name(self, *params)`.
py::object abstract_method(const char* cls, const char* name, std::vector<Param> params,
                           py::object returns = py::object(), const char* doc = nullptr) {
    // `self` is put in front here, so callers list only the parameters after it. `params` was
    // passed by value, which leaves the caller's vector alone.
    params.insert(params.begin(), p("self"));
    // The function object is made first and then marked abstract; the mark is what keeps a
    // subclass from being instantiated until it overrides the name.
    return abstract(method(kModule, cls, name, std::move(params), no_body, doc, std::move(returns)));
}

// A read-only abstract property `cls.name`.
py::object abstract_getter(const char* cls, const char* name, py::object returns) {
    return abstract_property(method(kModule, cls, name, {p("self")}, no_body, nullptr, std::move(returns)));
}

// Puts the two sentences into the docstring layout shared by the per-split feature methods;
// `result` must already carry its type, as in "S: The data for the specified feature".
std::string feature_doc(const char* summary, const char* result) {
    return std::string(summary) + "\n\nArgs:\n    name (str): The name of the feature.\n\nReturns:\n    " + result + "\n";
}

// The cache has four lookups by condition. `get_data` requires the condition, while the other
// three default it to "". Only `get_protected` is declared Optional, so an implementation may
// answer None there.
py::object make_prediction_cache(const Types& t) {
    const char* cls = "PredictionCache";
    // Subscribing Union from C++ takes one tuple as its key, the same as writing Union[S, str] in
    // Python.
    py::object str_or_s = typing_attr("Union")[py::make_tuple(t.S, t.str)];
    py::dict ns;
    ns["get_data"] = abstract_method(cls, "get_data", {p("condition").ann(t.str)}, t.T);
    ns["get_target"] = abstract_method(cls, "get_target", {p("condition", "").ann(t.str)}, str_or_s);
    ns["get_protected"] = abstract_method(cls, "get_protected", {p("condition", "").ann(t.str)},
                                          typing_attr("Optional")[str_or_s]);
    ns["get_predicted"] = abstract_method(cls, "get_predicted", {p("condition", "").ann(t.str)}, str_or_s);
    // The bases are ABC, which enforces the abstract marks, and Generic[T, S], which allows
    // subscripts such as PredictionCache[T, S].
    return make_generic_class(kModule, cls,
                              py::make_tuple(cached_attr("abc", "ABC"), typing_attr("Generic")[py::make_tuple(t.T, t.S)]),
                              ns);
}

void add_properties(py::dict& ns, const Types& t) {
    const char* cls = "AbstractDataset";
    py::object checksum = typing_attr("Dict")[py::make_tuple(t.str, t.str)];
    // Spelled out, this is List[Tuple[str, str, dict]]: each history entry is two strings and a
    // dictionary.
    py::object history =
        typing_attr("List")[typing_attr("Tuple")[py::make_tuple(t.str, t.str, builtin("dict"))]];
    // A table of property name and annotated type. To add a read-only property to the interface,
    // add a row; every concrete dataset must then implement it, or it can no longer be
    // instantiated.
    const std::vector<std::pair<const char*, py::object>> before_kinds = {
        {"data_backend", t.backend},
        {"overall_checksum", t.str},
        {"checksum", checksum},
        {"history", history},
        {"id", t.str},
        {"name", t.str},
        {"number_of_features", t.int_},
        {"number_of_id_features", t.int_},
        {"number_of_date_features", t.int_},
        {"number_of_samples", t.int_},
        {"number_of_training_samples", t.int_},
        {"number_of_validation_samples", t.int_},
        {"number_of_testing_samples", t.int_},
        {"all_features", t.T},
        {"features", t.T},
        {"id_features", t.T},
        {"date_features", t.T},
        {"features_training", t.T},
        {"id_features_training", t.T},
        {"date_features_training", t.T},
        {"target_training", t.S},
        {"features_validation", t.T},
        {"id_features_validation", t.T},
        {"date_features_validation", t.T},
        {"target_validation", t.S},
        {"features_testing", t.T},
        {"id_features_testing", t.T},
        {"date_features_testing", t.T},
        {"target_testing", t.S},
        {"target", t.S},
        {"prediction_name", typing_attr("Optional")[t.str]},
        {"has_predictions", t.bool_},
        {"prediction", t.S},
        {"prediction_training", t.S},
        {"prediction_validation", t.S},
        {"prediction_testing", t.S},
        {"target_categorical", t.bool_},
        {"prediction_categorical", t.bool_},
    };
    // The loop gives each row a getter without a body. The annotation is copied into the call, so
    // the table stays intact.
    for (auto& [name, returns] : before_kinds) ns[name] = abstract_getter(cls, name, returns);

    // The two assignable kinds: an abstract getter and an abstract setter.
    for (const char* name : {"categorical_features", "continuous_features"}) {
        // These two need their accessors built by hand, because `abstract_getter` makes read-only
        // properties. Both accessors carry the same property name and both are marked abstract.
        py::object getter = abstract(method(kModule, cls, name, {p("self")}, no_body, nullptr, t.names));
        py::object setter = abstract(method(kModule, cls, name, {p("self"), p("value").ann(t.names)}, no_body,
                                            nullptr, py::none()));
        // ABC checks only that the name is overridden, not that the override has a setter, so an
        // implementation has to remember to supply one.
        ns[name] = property(getter, setter);
    }

    for (const char* name : {"target_name"}) ns[name] = abstract_getter(cls, name, t.str);
    for (const char* name : {"all_feature_names", "feature_names", "id_feature_names", "date_feature_names"})
        ns[name] = abstract_getter(cls, name, t.names);
}

// `segment_all` is the ALL member of the enum that `init` has just made. It is passed in so that
// the default argument is that very member and not its number.
void add_operations(py::dict& ns, const Types& t, py::object segment_all) {
    const char* cls = "AbstractDataset";
    // These helpers return a new Param on each call, since each signature takes ownership of its
    // own list. They also keep names and defaults alike across the operations: the segment
    // defaults to ALL and the mask to "".
    auto segment = [&] { return p("dataset_segment").ann(t.segment).def(segment_all); };
    auto mask = [&] { return p("mask", "").ann(t.str); };
    auto name = [&] { return p("name").ann(t.str); };
    auto afeature = [&] { return p("afeature").ann(t.str); };
    // A forward reference as text: the class AbstractDataset does not exist while its own
    // namespace is being filled.
    py::object self_type = py::str("AbstractDataset[T, S]");
    py::object number = typing_attr("Union")[py::make_tuple(t.int_, t.float_)];
    py::object optional_names = typing_attr("Optional")[t.names];

    const std::vector<std::tuple<const char*, const char*, const char*>> per_split = {
        {"feature", "Returns all data in the dataset for the specified feature.", "S: The data for the specified feature"},
        {"feature_training", "Returns training data for the specified feature.",
         "S: The training data for the specified feature"},
        {"feature_validation", "Returns validation data for the specified feature.",
         "S: The validation data for the specified feature"},
        {"feature_testing", "Returns testing data for the specified feature.",
         "S: The testing data for the specified feature"},
    };
    // For example, the row "feature_training" becomes the abstract method feature_training(self,
    // name, mask="") annotated to return S.
    for (auto& [op, summary, result] : per_split) {
        // The text is kept in a named local so that the pointer from c_str() stays valid for the
        // whole call below.
        std::string doc = feature_doc(summary, result);
        ns[op] = abstract_method(cls, op, {name(), mask()}, t.S, doc.c_str());
    }

    // `filter` is declared to return a dataset of the same generic type, whereas `filter_count`
    // takes the same arguments and returns just a number.
    ns["filter"] = abstract_method(cls, "filter", {p("condition").ann(t.str), segment()}, self_type);
    ns["filter_count"] = abstract_method(cls, "filter_count", {p("condition").ann(t.str), segment()}, t.int_);

    ns["is_target_categorical"] = abstract_method(cls, "is_target_categorical", {}, t.bool_);
    ns["is_numerical"] = abstract_method(cls, "is_numerical", {afeature()}, t.bool_);
    ns["is_categorical_feature"] = abstract_method(cls, "is_categorical_feature", {afeature()}, t.bool_);
    ns["is_continuous_feature"] = abstract_method(cls, "is_continuous_feature", {afeature()}, t.bool_);
    ns["is_target_continuous"] = abstract_method(cls, "is_target_continuous", {}, t.bool_);
    ns["is_id_feature"] = abstract_method(cls, "is_id_feature", {afeature()}, t.bool_);
    ns["is_date_feature"] = abstract_method(cls, "is_date_feature", {afeature()}, t.bool_);
    ns["get_restricted_features"] = abstract_method(cls, "get_restricted_features", {}, t.names);

    // The annotations of this operation and the next may be plain names, depending on how `init`
    // filled `t`.
    ns["get_feature_profile"] = abstract_method(
        cls, "get_feature_profile",
        {afeature(), p("feature_vals").ann(typing_attr("List")[t.any]), p("atype").ann(t.feature_type)},
        t.feature_profile);
    ns["generate_data_profile"] = abstract_method(cls, "generate_data_profile", {}, t.data_profile);
    // No return type is passed here, so `returns` keeps its default, an empty py::object.
    ns["histogram"] = abstract_method(cls, "histogram", {p("feature_name").ann(t.str), p("bins", 15).ann(t.int_)});

    // Tuple[Any, ...], a tuple of any length: the ellipsis object must be the second element of
    // the key.
    ns["get_feature_categories"] =
        abstract_method(cls, "get_feature_categories", {name(), segment(), mask()},
                        typing_attr("Tuple")[py::make_tuple(t.any, py::ellipsis())]);
    ns["get_segment_data"] = abstract_method(cls, "get_segment_data", {name(), segment(), mask()},
                                             typing_attr("Union")[py::make_tuple(t.T, t.S)]);
    ns["all_identical"] = abstract_method(cls, "all_identical", {name(), segment(), mask()}, t.bool_);
    ns["median"] = abstract_method(cls, "median", {name(), segment(), mask()}, number);
    ns["mean"] = abstract_method(cls, "mean", {name(), segment(), mask()}, number);
    ns["quantiles"] = abstract_method(
        cls, "quantiles", {name(), p("quantile_vals").ann(typing_attr("List")[t.float_]), segment(), mask()},
        typing_attr("List")[number]);
    ns["feature_min"] = abstract_method(cls, "feature_min", {name(), segment(), mask()}, t.any);
    ns["feature_max"] = abstract_method(cls, "feature_max", {name(), segment(), mask()}, t.any);

    // Operations on two datasets take the other one first, then the feature. The other dataset is
    // annotated with the same textual self type.
    ns["feature_combined_std"] = abstract_method(
        cls, "feature_combined_std", {p("other_dataset").ann(self_type), name(), segment(), mask()}, t.float_);
    ns["compare_feature"] =
        abstract_method(cls, "compare_feature", {p("other_dataset").ann(self_type), afeature()}, t.bool_);

    // The three data checks below share the bare Iterable annotation, which leaves the kind of
    // element open to the implementation.
    py::object iterable = typing_attr("Iterable");
    ns["check_column_ordering_violations"] = abstract_method(
        cls, "check_column_ordering_violations",
        {p("gt_feature").ann(t.str), p("lt_feature").ann(t.str), p("ids").ann(optional_names).def(py::none())},
        iterable);
    ns["check_duplicate_row_violations"] = abstract_method(
        cls, "check_duplicate_row_violations",
        {p("duplicate_features_subset").ann(optional_names).def(py::none()),
         p("ids").ann(optional_names).def(py::none())},
        iterable);
    ns["check_missing_ids"] = abstract_method(
        cls, "check_missing_ids",
        {p("id_feature").ann(t.str),
         p("primary_ids").ann(typing_attr("Optional")[typing_attr("List")[t.str]]).def(py::none())},
        iterable);

    ns["get_metric_calculation_params"] =
        abstract_method(cls, "get_metric_calculation_params", {mask()}, typing_attr("Tuple"));
    // Declared to return None: the predictions are handed over for the effect, and what was cached
    // is reached through `get_predictions_cache`.
    ns["cache_predictions"] = abstract_method(
        cls, "cache_predictions",
        {p("predictions").ann(t.T), p("prediction_name").ann(t.str), p("condition").ann(t.str)}, py::none());
    // The one member with a body: datasets without a prediction cache need not override it.
    ns["get_predictions_cache"] = method(kModule, cls, "get_predictions_cache", {p("self")}, no_body, nullptr,
                                         typing_attr("Optional")[py::str("PredictionCache[T, S]")]);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Python binding
// ---------------------------------------------------------------------------------------------

void init(py::module_& m) {
    py::object backend = import_from("kirv.datasets.backend", "DataBackend");
    m.attr("ABC") = cached_attr("abc", "ABC");
    m.attr("abstractmethod") = cached_attr("abc", "abstractmethod");
    m.attr("Enum") = mod("enum").attr("Enum");
    m.attr("Generic") = typing_attr("Generic");
    m.attr("TypeVar") = typing_attr("TypeVar");
    m.attr("DataBackend") = backend;
    Types t;
    // The data profile types annotate the profile operations; by name only in a build without them.
    const char* profile_module = "kirv.dataprofile.dataprofile";
    py::object* profile_types[] = {&t.feature_type, &t.feature_profile, &t.data_profile};
    const char* profile_names[] = {"FeatureType", "FeatureDataProfile", "DataProfile"};
    // The answer of `is_registered` does not change within the loop, so the three entries end up
    // all classes or all names. The module gains the attributes only in the first case, so
    // importing FeatureType from here depends on the profile module being registered.
    for (int i = 0; i < 3; ++i) {
        if (is_registered(profile_module)) {
            *profile_types[i] = import_from(profile_module, profile_names[i]);
            m.attr(profile_names[i]) = *profile_types[i];
        } else {
            *profile_types[i] = py::str(profile_names[i]);
        }
    }

    // One pair of type variables serves both generic classes and their annotations. They are also
    // bound as module attributes, and the bias dataset imports `S` from here instead of making
    // another, which would be a different variable to type tools.
    t.T = typing_attr("TypeVar")("T");
    t.S = typing_attr("TypeVar")("S");
    // A TypeVar takes its module from the calling Python frame, and a call from C++ has no frame
    // of this module, so the name is set by hand.
    t.T.attr("__module__") = kModule;
    t.S.attr("__module__") = kModule;
    m.attr("T") = t.T;
    m.attr("S") = t.S;
    t.str = builtin("str");
    t.int_ = builtin("int");
    t.bool_ = builtin("bool");
    t.float_ = builtin("float");
    t.any = typing_attr("Any");
    t.names = typing_attr("Tuple")[py::make_tuple(t.str, py::ellipsis())];
    t.backend = backend;

    // The enum has to exist before `add_operations` runs, because its ALL member becomes the
    // default of every `dataset_segment` parameter.
    py::object segment = make_enum(kModule, "DatasetSegment", {{"ALL", py::int_(0)},
                                                               {"TRAINING", py::int_(1)},
                                                               {"VALIDATION", py::int_(2)},
                                                               {"TESTING", py::int_(3)}});
    m.attr("DatasetSegment") = segment;
    t.segment = segment;

    m.attr("PredictionCache") = make_prediction_cache(t);

    // One namespace is filled by both helpers and turned into the class at the end; members added
    // to `ns` after that call should not be expected to show up in the class.
    py::dict ns;
    ns["__doc__"] = "Abstract dataset class";
    add_properties(ns, t);
    add_operations(ns, t, segment.attr("ALL"));
    m.attr("AbstractDataset") = make_generic_class(
        kModule, "AbstractDataset",
        py::make_tuple(cached_attr("abc", "ABC"), typing_attr("Generic")[py::make_tuple(t.T, t.S)]), ns);
}

KIRV_MODULE("kirv.datasets.abstract_dataset", init);

}  // namespace kirv::datasets::abstract_dataset
