// The baseline data pipeline: over one bias dataset and one model it fits the model on the
// training rows, measures it on the validation rows, computes the baseline KPIs and bins the
// continuous features. Its store is what the debias pipelines build on.
#include "kirv/pipeline.hpp"
#include "kirv/pipelines/bias_pipelines.hpp"
#include "kirv/datasets/pandas/dataset_support.hpp"
#include "interp/names.hpp"
#include "kirv/biasparams.hpp"
#include "kirv/pipelines/steps_common.hpp"

namespace kirv::bias_pipelines {

namespace py = pybind11;
using namespace kirv::interp;

namespace {

// Must equal the name given to KIRV_MODULE at the end: data_pipeline_class() passes it to
// require() and counts on that module's init to fill g_class.
const char* kModule = "kirv.pipelines.data_pipeline";
const char* kClass = "DataPipeline";

// Null until init has defined the class. It then holds a reference of its own, which nothing here
// gives back.
PyObject* g_class = nullptr;

// Returns py::object rather than py::none, so that it fits as one branch of a conditional
// expression and gives the lambdas below one return type.
py::object none() { return py::none(); }

const char* kNoDataset = "A DataPipeline object needs a Dataset object to read data from";
const char* kNoBiasParams = "A DataPipeline object needs bias parameters passed in the bias_params variable";

}  // namespace

// The warning a pipeline gives when it is handed a model that is fitted already.
const char* kFittedModelWarning =
    "Warning: potential data leak. You are evaluating a fitted model. If you use the same dataset that you used to "
    "train the model and you pass on just the training/validation/test split without passing on which was your "
    "validation dataset when you fitted the model, some observations that were previously in train can now be in test "
    "- which can skew your results";

const char* kProtectedRemovedWarning =
    "Kirv removed the column encoding the protected attribute values from the dataset. The models are fitted and "
    "metrics are computed on a dataset without the protected attribute column. The protected attribute values can be "
    "found in the protected_train or protected_valid fields of each dataset (read them as dataset.protected_training and "
    "dataset.protected_validation)";

// Gets the class without the caller having to import the module first: a null g_class triggers the
// import, whose init sets it. Borrowing adds a reference for the caller, so dropping the result
// leaves g_class valid.
py::object data_pipeline_class() {
    if (!g_class) require(kModule);
    return py::reinterpret_borrow<py::object>(g_class);
}

// ---------------------------------------------------------------------------------------------
// Construction and steps
// ---------------------------------------------------------------------------------------------

namespace {

// The Python __init__. The argument checks come first, so a refused call leaves self and the store
// untouched; then self and the store are filled, and the base class is initialised with that
// store.
py::object construct(Args& a) {
    py::object self = a[0], dataset = a.named("dataset"), params = a.named("bias_params"), model = a.named("model");
    // An omitted argument arrives as None, its default in init_params, and is refused here.
    if (!truthy(dataset)) raise(PyExc_ValueError, kNoDataset);
    if (!truthy(params)) raise(PyExc_ValueError, kNoBiasParams);
    // The metrics and KPIs compare the protected groups of the validation rows.
    steps::require_bias_dataset(type_name(self, false), dataset);
    steps::require_protected_named(type_name(self, false), dataset, params, false);
    self.attr("model") = model.is_none() ? py::object(import_from("kirv.model", "DefaultRandomForestClassifier")())
                                         : model;
    py::object metrics = a.named("metrics");
    // An empty list counts as not given: both metrics=None and metrics=[] become [true_pos_rate].
    if (!truthy(metrics)) {
        metrics = py::list();
        metrics.attr("append")(import_from("kirv.metrics", "true_pos_rate"));
    }
    self.attr("metrics") = metrics;
    py::object store = a.named("store");
    if (!truthy(store)) store = import_from("kirv.store", "Store")();
    self.attr("refit") = a.named("refit");
    self.attr("encoder") = a.named("encoder");
    // Outcome labels and groups as the dataset holds its target and protected column.
    store.attr("bias_params") = biasparams::as_held(params, dataset);
    store.attr("encoder") = a.named("encoder");
    store.attr("dataset") = dataset;
    store.attr("model") = model;
    store.attr("set_default")("repaired_datasets", py::list());
    // A new dict is made on each pass, so the four entries do not share one table.
    for (const char* entry : {"computed_metrics", "protected_metrics", "diff_metrics", "kpis"})
        store.attr("set_default")(entry, py::dict());

    // The steps go in as the caller gave them, possibly None; baseline_steps() supplies the
    // standard list later. The tag and the warnings below come after this call because they use
    // the pipeline's add_tag and log.
    kirv::pipeline::PipelineInit base;
    base.steps = a.named("steps");
    base.store = store;
    kirv::pipeline::init_pipeline(self, base, a.named("kwargs"));
    self.attr("add_tag")("data pipeline");
    py::object log = self.attr("log");
    // Reads self.model, not the argument, which may be None. A fitted model is accepted with a
    // warning, not refused.
    if (truthy(self.attr("model").attr("model_fitted"))) log.attr("warning")(kFittedModelWarning);
    int has = PySequence_Contains(dataset.attr("feature_names").ptr(), params.attr("protected").ptr());
    // The result is 1, 0 or -1. Unchecked, -1 would pass for "present" in the next test and leave
    // a Python error pending.
    if (has < 0) throw py::error_already_set();
    if (!has) log.attr("warning")(kProtectedRemovedWarning);
    return none();
}

}  // namespace

// Builds the standard step list from what construct() put on self and in the store. Steps given by
// the caller, or left by an earlier call, are kept; None and an empty list are both replaced.
// Fitting comes before measuring, since the metrics are those of the fitted model.
void baseline_steps(py::handle self) {
    if (truthy(self.attr("steps"))) return;
    py::object store = self.attr("store");
    py::object dataset = store.attr("dataset");
    py::module_ steps = require("kirv.pipelines.steps");
    py::list list;
    // The steps only read the features (a fitted model that is not refitted not even the training
    // ones): they get shallow copies of the dataset's own frames where it lends them, instead of
    // copies of every row.
    py::object refit = self.attr("refit");
    // False only for a fitted model with refit off. Fitted with refit=True, or unfitted with
    // either setting, gives true, and the step then gets the dataset's regular training features
    // instead of lent ones.
    const bool fits = !steps::is_fitted(self.attr("model")) || truthy(refit);
    py::object training = fits ? py::object(dataset.attr("features_training"))
                               : datasets::pandas_support::split_features_lent(dataset, "features_training");
    // The arguments are read now, while the list is built: setting another refit or store dataset
    // afterwards does not reach the steps already made.
    list.append(steps.attr("FitModelStep")(training, dataset.attr("target_training"), py::arg("refit") = refit));
    // Features, labels and protected values must all come from the validation split, so that they
    // describe the same rows. The bias parameters are the store's, already converted to the values
    // the dataset holds, not the ones the caller passed.
    list.append(steps.attr("CalculateMetricsStep")(
        py::arg("x") = datasets::pandas_support::split_features_lent(dataset, "features_validation"),
        py::arg("pred") = none(),
        py::arg("label") = dataset.attr("target_validation"), py::arg("protected") = dataset.attr("protected_validation"),
        py::arg("bias_params") = store.attr("bias_params"), py::arg("metrics") = self.attr("metrics")));
    list.append(steps.attr("DataPipelineKPIsStep")());
    list.append(steps.attr("BinningStep")());
    self.attr("steps") = list;
}

// ---------------------------------------------------------------------------------------------
// Python binding
// ---------------------------------------------------------------------------------------------

namespace {

// Fills the Python module. The names are published first because the annotations below read them
// back from m; the class is defined last, once its description is complete.
void init(py::module_& m) {
    py::module_ typing = mod("typing");
    for (const char* name : {"Callable", "List", "Optional", "Union"}) m.attr(name) = typing.attr(name);
    m.attr("Pipeline") = kirv::pipeline::pipeline_class();
    m.attr("Step") = kirv::pipeline::step_class();
    m.attr("Store") = import_from("kirv.store", "Store");
    m.attr("BiasParams") = import_from("kirv.biasparams", "BiasParams");
    m.attr("BiasDataset") = import_from("kirv.datasets", "BiasDataset");
    for (const char* name : {"BaseModel", "DefaultRandomForestClassifier"}) m.attr(name) = import_from("kirv.model", name);
    m.attr("true_pos_rate") = import_from("kirv.metrics", "true_pos_rate");
    py::module_ steps = require("kirv.pipelines.steps");
    // These are published names only: baseline_steps() looks the classes up in
    // kirv.pipelines.steps, so rebinding one here does not change the standard list.
    for (const char* name : {"FitModelStep", "CalculateMetricsStep", "DataPipelineKPIsStep", "BinningStep"})
        m.attr(name) = steps.attr(name);

    py::object List = m.attr("List"), Optional = m.attr("Optional");
    // The tuple is the subscript, as in Python's List[Union[Pipeline, Step]].
    py::object steps_t = List[m.attr("Union")[py::make_tuple(m.attr("Pipeline"), m.attr("Step"))]];
    auto meth = [](const char* name, Impl impl, const char* doc = nullptr, py::object returns = py::object()) {
        return method(kModule, kClass, name, {p("self")}, std::move(impl), doc, std::move(returns));
    };
    // The getter reads the store at each call, so it returns the current entry. The inner lambda
    // outlives init and therefore captures the literal's pointer by value; a reference to the
    // parameter would dangle.
    auto store_entry = [&](const char* name, const char* entry, const char* doc) {
        return meth(name, [entry](Args& a) { return py::object(a[0].attr("store").attr(entry)); }, doc);
    };
    // Unlike a store getter, this one answers None when the pipeline has no model, instead of
    // failing on the attribute lookup.
    auto model_field = [&](const char* name, const char* field) {
        return meth(name, [field](Args& a) {
            py::object model = a[0].attr("model");
            return truthy(model) ? py::object(model.attr(field)) : none();
        });
    };

    kirv::pipeline::PipelineClass spec;
    spec.name = kClass;
    spec.doc = "The baseline pipeline: fits the model, computes its metrics and KPIs and bins the features of a "
               "bias dataset.";
    spec.type = "data";
    // construct() fetches these by name through a.named(), so a renamed parameter must be renamed
    // there too; self has to stay first, as it is read as a[0].
    spec.init_params = {p("self"),
                        p("dataset").def(none()).ann(m.attr("BiasDataset")),
                        p("encoder").def(none()),
                        p("bias_params").def(none()).ann(m.attr("BiasParams")),
                        p("model").def(none()).ann(Optional[m.attr("BaseModel")]),
                        p("metrics").def(none()).ann(List[m.attr("Callable")]),
                        p("store").def(none()).ann(m.attr("Store")),
                        p("steps").def(none()).ann(steps_t),
                        p("refit", false).ann(builtin("bool")),
                        p_kwargs()};
    spec.init = construct;
    spec.init_steps = [](Args& a) {
        baseline_steps(a[0]);
        return none();
    };
    spec.extra["get_dataset"] = store_entry("get_dataset", "dataset", "The dataset of the pipeline");
    spec.extra["get_model"] = meth("get_model", [](Args& a) { return py::object(a[0].attr("model")); },
                                   "The model of the pipeline", Optional[m.attr("BaseModel")]);
    spec.extra["get_model_architecture"] = model_field("get_model_architecture", "model_architecture");
    spec.extra["get_model_fit"] = model_field("get_model_fit", "model_fitted");
    // Returns the parameters as converted for the dataset, which may differ from the object passed
    // to the constructor.
    spec.extra["get_debias_params_all"] =
        store_entry("get_debias_params_all", "bias_params", "The bias parameters of the pipeline");
    spec.extra["get_debias_params_by_key"] =
        method(kModule, kClass, "get_debias_params_by_key", {p("self"), p("key")}, [](Args&) { return none(); });
    spec.extra["auto_debias"] = meth("auto_debias", [](Args&) { return none(); });
    py::object cls = kirv::pipeline::def_pipeline(m, spec);
    // The local cls gives up its reference when init returns; the extra one keeps the stored
    // pointer alive.
    g_class = cls.inc_ref().ptr();
}

}  // namespace

KIRV_MODULE("kirv.pipelines.data_pipeline", init);

}  // namespace kirv::bias_pipelines
