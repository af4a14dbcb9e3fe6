// The bridge to Great Expectations (the 0.x line): one validator per data-frame dataset, the batch
// request over a dataset's table, and the results of a checkpoint run as a flat list of
// `ExpectationResult` records. The library is optional and heavy to import: it is loaded the first
// time one of its names or a validator is asked for, and its absence (or a 1.x release, whose API
// differs) is reported only then. The in-memory contexts made here send no usage statistics.
#include "interp/interp.hpp"

namespace kirv::expectations {

namespace py = pybind11;
using namespace kirv::interp;

namespace {

const char* kModule = "kirv.expectations";
const char* kMissing =
    "Great Expectations module must be installed to use this functionality. It is kirv's optional extra "
    "`expectations` (Great Expectations 0.18; a 1.x release is not used): from a clone of kirv, "
    "pip install \".[expectations]\"";
const char* kDatasetName = "KIRV Dataset";
const char* kAssetName = "dataset";
const char* kSuiteName = "kirv-expectations";

// The names that exist only once the library has loaded, in the order they are bound.
struct LibraryName {
    const char* name;
    const char* module;
    const char* attr;  // null: the module itself
};
const LibraryName kLibrary[] = {
    {"gx", "great_expectations", nullptr},
    {"Validator", "great_expectations.validator.validator", "Validator"},
    {"DataContextConfig", "great_expectations.data_context.types.base", "DataContextConfig"},
    {"InMemoryStoreBackendDefaults", "great_expectations.data_context.types.base", "InMemoryStoreBackendDefaults"},
    {"EphemeralDataContext", "great_expectations.data_context", "EphemeralDataContext"},
    {"Context", "great_expectations.data_context.data_context", "AbstractDataContext"},
};

PyObject* g_module = nullptr;
bool g_loaded = false;

py::object none() { return py::none(); }
py::module_ module() { return py::reinterpret_borrow<py::module_>(g_module); }
py::object here(const char* name) { return module().attr(name); }

// The major version of a release text ("0.18.22" -> 0); -1 when it does not start with digits.
long major_version(py::handle version) {
    if (!py::isinstance<py::str>(version)) return -1;
    std::string text = version.cast<std::string>();
    size_t i = 0;
    long major = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && major < 100000) major = major * 10 + (text[i++] - '0');
    return i == 0 ? -1 : major;
}

// Binds the library's names on the module, once. A failed import, a release that lacks one of the
// names, or a 1.x release leaves `gx` bound to `NO_GE_MODULE`: the library counts as absent. Names
// bound before a failure stay bound.
void load_library() {
    if (g_loaded) return;
    g_loaded = true;
    py::module_ m = module();
    m.attr("gx") = m.attr("NO_GE_MODULE");
    // Importing the 0.18 line trips deprecation warnings of its own dependencies (pyparsing's old
    // method names, modules Python deprecated); they say nothing a kirv user can act on, so they are
    // silenced for the import alone.
    py::object silenced = py::module_::import("warnings").attr("catch_warnings")();
    silenced.attr("__enter__")();
    py::module_::import("warnings").attr("simplefilter")("ignore", py::handle(PyExc_DeprecationWarning));
    struct Restore {
        py::object& context;
        ~Restore() {
            py::error_scope keep;  // an exception in flight survives the restoring call
            try {
                context.attr("__exit__")(py::none(), py::none(), py::none());
            } catch (py::error_already_set&) {
            }
        }
    } restore{silenced};
    try {
        for (auto& lib : kLibrary) {
            py::object value = py::module_::import(lib.module);
            if (lib.attr) {
                if (!py::hasattr(value, lib.attr)) {
                    // Another release, whose modules lack a name this bridge uses.
                    m.attr("gx") = m.attr("NO_GE_MODULE");
                    return;
                }
                value = value.attr(lib.attr);
            }
            m.attr(lib.name) = value;
            if (!lib.attr && major_version(py::getattr(value, "__version__", none())) >= 1) {
                // A 1.x release imports, but its contexts, sources and checkpoints work differently.
                m.attr("gx") = m.attr("NO_GE_MODULE");
                return;
            }
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        m.attr("gx") = m.attr("NO_GE_MODULE");
    }
}

bool library_available() {
    load_library();
    return !here("gx").is(here("NO_GE_MODULE"));
}

// Module attribute look-up of the library's names, which loads the library on first use.
py::object module_getattr(py::handle name) {
    std::string wanted = py::str(name).cast<std::string>();
    for (auto& lib : kLibrary) {
        if (wanted != lib.name) continue;
        load_library();
        py::dict d = module().attr("__dict__");
        if (d.contains(name)) return d[name];
        break;
    }
    raise(PyExc_AttributeError, "module '" + std::string(kModule) + "' has no attribute '" + wanted + "'");
}

// A context whose stores are all in memory, with the library's usage statistics switched off.
py::object in_memory_context() {
    py::object usage = py::dict(py::arg("enabled") = false);
    py::object config = here("DataContextConfig")(py::arg("store_backend_defaults") = here("InMemoryStoreBackendDefaults")(),
                                                  py::arg("anonymous_usage_statistics") = usage);
    return here("EphemeralDataContext")(py::arg("project_config") = config);
}

py::object batch_request(py::handle dataset, py::handle context) {
    py::object datasources = context.attr("datasources");
    int known = PySequence_Contains(datasources.ptr(), py::str(kDatasetName).ptr());
    if (known < 0) throw py::error_already_set();
    if (!known) context.attr("sources").attr("add_pandas")(py::arg("name") = kDatasetName);
    py::object source = datasources[py::str(kDatasetName)];
    int has_asset = PySequence_Contains(source.attr("get_asset_names")().ptr(), py::str(kDatasetName).ptr());
    if (has_asset < 0) throw py::error_already_set();
    if (!has_asset)
        source.attr("add_dataframe_asset")(py::arg("dataframe") = dataset.attr("to_dataframe")(), py::arg("name") = kDatasetName);
    py::object asset = source.attr("get_asset")(kDatasetName);
    return asset.attr("build_batch_request")(py::arg("dataframe") = dataset.attr("to_dataframe")());
}

py::object get_validator(py::handle dataset, py::handle context_given) {
    if (!library_available()) raise(PyExc_ImportError, kMissing);
    if (!py::isinstance(dataset, import_from("kirv.datasets.pandas.base_pandas_dataset", "BasePandasDatasetMixin")))
        raise(PyExc_TypeError, "We can only operate on KIRV Pandas datasets");
    py::object cache = here("_VALIDATORS_BY_DATASET");
    py::object cached = cache.attr("get")(dataset);
    if (!cached.is_none()) return cached;
    py::object context = truthy(context_given) ? py::reinterpret_borrow<py::object>(context_given) : in_memory_context();
    py::object request = here("_get_batch_request")(dataset, context);
    context.attr("add_or_update_expectation_suite")(py::arg("expectation_suite_name") = kSuiteName);
    py::object validator = context.attr("get_validator")(
        py::arg("datasource_name") = kDatasetName, py::arg("data_asset_name") = kAssetName,
        py::arg("batch_request") = request, py::arg("expectation_suite_name") = kSuiteName);
    validator.attr("interactive_evaluation") = false;
    cache[dataset] = validator;
    return validator;
}

py::tuple min_max_threshold(py::handle kwargs) {
    double nan = std::numeric_limits<double>::quiet_NaN();
    py::object low = py::float_(nan), high = py::float_(nan);
    for (auto item : kwargs.attr("items")()) {
        py::object key = item[py::int_(0)];
        if (!py::isinstance<py::str>(key)) continue;
        std::string k = key.cast<std::string>();
        if (k.rfind("min_", 0) == 0) low = item[py::int_(1)];
        else if (k.rfind("max_", 0) == 0) high = item[py::int_(1)];
    }
    return py::make_tuple(low, high);
}

// `mapping.get(key)`, None for a missing mapping.
py::object entry(py::handle mapping, const char* key) {
    if (mapping.is_none()) return none();
    return mapping.attr("get")(key);
}

// The expectations of every validation of the run, in order.
py::list expectation_results(py::handle run_results) {
    py::object record = here("ExpectationResult");
    py::object threshold_of = here("get_min_max_threshold");
    py::list out;
    for (auto validation : run_results.attr("list_validation_results")()) {
        for (auto evr : validation.attr("results")) {
            py::object config = evr.attr("expectation_config");
            py::object kwargs = config.attr("kwargs");
            py::object result = evr.attr("result");
            out.append(record(py::arg("success") = evr.attr("success"), py::arg("name") = config.attr("expectation_type"),
                              py::arg("column") = entry(kwargs, "column"), py::arg("count") = entry(result, "element_count"),
                              py::arg("failed") = entry(result, "unexpected_count"),
                              py::arg("threshold") = threshold_of(kwargs)));
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Python binding
// ---------------------------------------------------------------------------------------------

py::object make_expectation_result() {
    py::object str_t = builtin("str"), int_t = builtin("int"), float_t = builtin("float");
    py::object Optional = typing_attr("Optional");
    py::list fields;
    fields.append(py::make_tuple("success", builtin("bool")));
    fields.append(py::make_tuple("name", str_t));
    fields.append(py::make_tuple("column", Optional[str_t]));
    fields.append(py::make_tuple("count", Optional[int_t]));
    fields.append(py::make_tuple("failed", Optional[int_t]));
    fields.append(py::make_tuple("threshold", typing_attr("Tuple")[py::make_tuple(float_t, float_t)]));
    py::object cls = typing_attr("NamedTuple")("ExpectationResult", fields);
    cls.attr("__module__") = kModule;
    cls.attr("__doc__") = "Normalised expectation result";
    return cls;
}

void init(py::module_& m) {
    g_module = m.ptr();
    py::object Mixin = import_from("kirv.datasets.pandas.base_pandas_dataset", "BasePandasDatasetMixin");
    m.attr("BasePandasDatasetMixin") = Mixin;
    m.attr("WeakValueDictionary") = cached_attr("weakref", "WeakValueDictionary");
    for (const char* name : {"Dict", "List", "NamedTuple", "Optional", "Tuple"}) m.attr(name) = typing_attr(name);
    m.attr("NO_GE_MODULE") = builtin("object")();
    m.attr("DATASET_NAME") = kDatasetName;
    m.attr("DATA_ASSET_NAME") = kAssetName;
    m.attr("EXPECTATION_SUITE_NAME") = kSuiteName;
    m.attr("_VALIDATORS_BY_DATASET") = cached_attr("weakref", "WeakValueDictionary")();
    m.attr("ExpectationResult") = make_expectation_result();
    def(m, "__getattr__", {p("name").ann(builtin("str"))}, [](Args& a) { return module_getattr(a.named("name")); });

    py::object opt_context = typing_attr("Optional")["Context"];
    def(m, "get_validator", {p("dataset").ann(Mixin), p("context").def(none()).ann(opt_context)},
        [](Args& a) { return get_validator(a.named("dataset"), a.named("context")); },
        "\n    The Great Expectations validator of a dataset, one per dataset object while it is held.\n\n"
        "    Expectations declared on it are kept in its suite and evaluated when the expectation scan runs.\n\n"
        "    :param dataset: a KIRV pandas dataset\n"
        "    :param context: the data context to register the dataset in; a new in-memory one when omitted\n"
        "    :return: the validator\n    ",
        py::str("Validator"));
    def(m, "get_context", {p("dataset").ann(Mixin)},
        [](Args& a) { return py::object(here("get_validator")(a.named("dataset")).attr("data_context")); },
        "The data context of the dataset's validator", py::str("Context"));
    def(m, "_get_batch_request", {p("dataset").ann(Mixin), p("context").ann(py::str("Context"))},
        [](Args& a) { return batch_request(a.named("dataset"), a.named("context")); },
        "A batch request over the dataset's table, registering the data source and asset when missing");
    def(m, "get_expectation_results", {p("run_results")},
        [](Args& a) { return py::object(expectation_results(a.named("run_results"))); },
        "The outcome of every expectation of every validation of a checkpoint run, in order",
        typing_attr("List")[m.attr("ExpectationResult")]);
    def(m, "get_min_max_threshold",
        {p("kwargs").ann(typing_attr("Dict")[py::make_tuple(builtin("str"), typing_attr("Any"))])},
        [](Args& a) { return py::object(min_max_threshold(a.named("kwargs"))); },
        "The (min, max) bounds among an expectation's arguments: the last key starting with \"min_\" and the\n"
        "    last starting with \"max_\"; NaN for a side without one",
        typing_attr("Tuple")[py::make_tuple(builtin("float"), builtin("float"))]);
}

}  // namespace

KIRV_MODULE("kirv.expectations", init);

}  // namespace kirv::expectations
