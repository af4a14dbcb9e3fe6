// Model wrappers: one shape for a classifier whatever library stands behind it (an architecture to
// fit, the fitted estimator, a label and a kind name), the default random forest, XGBoost and
// logistic regression models, and a model that answers with predictions computed elsewhere.
#include "interp/interp.hpp"
#include "interp/distinct.hpp"
#include "interp/lazy.hpp"

#include <pybind11/gil_safe_call_once.h>

#include "interp/frame_util.hpp"
#include "kirv/datasets/builders/builder_common.hpp"
#include "kirv/feature_encoding.hpp"
#include "kirv/model.hpp"

namespace kirv::model {

namespace py = pybind11;
using namespace kirv::interp;

namespace {

const char* kModule = "kirv.model";

py::object none() { return py::none(); }

// "<NAME>_<random uuid>": the kind name of the instance's class and a random (version 4) uuid,
// which, unlike a time-based one, does not disclose the machine's hardware address.
py::object default_label(py::handle self) {
    py::object cls = py::reinterpret_borrow<py::object>((PyObject*)Py_TYPE(self.ptr()));
    py::str name(cls.attr("NAME"));
    py::str uuid(cached_attr("uuid", "uuid4")());
    return py::str(std::string(name) + "_" + std::string(uuid));
}

}  // namespace

void base_init(py::handle self, py::handle model_fitted, py::handle model_architecture, py::handle model_label) {
    self.attr("model_architecture") = model_architecture;
    self.attr("model_fitted") = model_fitted;
    self.attr("_model_fit_run") = false;
    self.attr("model_label") = model_label.is_none() ? default_label(self) : py::reinterpret_borrow<py::object>(model_label);
}

py::object fit(py::handle self, py::handle x, py::handle y) {
    py::object architecture = self.attr("model_architecture");
    if (architecture.is_none()) return py::reinterpret_borrow<py::object>(self);
    py::object fitted = architecture.attr("fit")(x, y);
    self.attr("model_fitted") = fitted;
    self.attr("_model_fit_run") = true;
    return py::reinterpret_borrow<py::object>(self);
}

py::object predict(py::handle self, py::handle x) {
    py::object fitted = self.attr("model_fitted");
    if (fitted.is_none()) return none();
    return fitted.attr("predict")(x);
}

py::object score(py::handle self, py::handle x, py::handle y) {
    py::object fitted = self.attr("model_fitted");
    if (fitted.is_none()) raise(PyExc_ValueError, "Fit model before calculating the score.");
    if (py::hasattr(fitted, "score") && !fitted.is(self)) return fitted.attr("score")(x, y);
    py::object predictions = self.attr("predict")(x);
    return cached_attr("sklearn.metrics", "accuracy_score")(y, predictions);
}

// The default models encode their features first (feature_encoding.hpp): fitted on the training
// rows, the encoding is kept beside the fitted estimator and applied to every later table.
const char* kEncoding = "feature_encoding_";

// Whether the estimators may refuse the column labels of `x`, a frame: scikit-learn refuses labels
// that mix texts with others (a column labelled 7 beside one labelled "age"), XGBoost texts holding
// "[", "]" or "<".
bool labels_refused(py::handle x) {
    if (!py::isinstance(x, cached_attr("pandas", "DataFrame"))) return false;
    for (auto label : x.attr("columns")) {
        if (!PyUnicode_Check(label.ptr())) return true;
        const std::string name = py::str(label).cast<std::string>();
        if (name.find_first_of("[]<") != std::string::npos) return true;
    }
    return false;
}

py::object encoded_features(py::handle self, py::handle x) {
    py::object encoding = py::getattr(self, kEncoding, py::none());
    if (encoding.is_none()) return py::reinterpret_borrow<py::object>(x);
    return features::apply_encoding(encoding, x);
}

py::object default_fit(py::handle self, py::handle x, py::handle y) {
    py::object architecture = self.attr("model_architecture");
    if (architecture.is_none()) return py::reinterpret_borrow<py::object>(self);
    py::object encoding = features::fit_encoding(x);
    // A table of plain numbers passes the encoding as it is, under the caller's labels; under labels
    // an estimator refuses it is encoded as any table is, its numbers reaching the estimator without
    // labels, in the fitted columns' order.
    if (truthy(encoding["passthrough"]) && labels_refused(x)) encoding["passthrough"] = false;
    py::object fitted = architecture.attr("fit")(features::apply_encoding(encoding, x), y);
    self.attr("model_fitted") = fitted;
    self.attr(kEncoding) = encoding;
    self.attr("_model_fit_run") = true;
    return py::reinterpret_borrow<py::object>(self);
}

py::object default_predict(py::handle self, py::handle x) {
    py::object fitted = self.attr("model_fitted");
    if (fitted.is_none()) return none();
    return fitted.attr("predict")(encoded_features(self, x));
}

py::object default_score(py::handle self, py::handle x, py::handle y) {
    py::object fitted = self.attr("model_fitted");
    if (fitted.is_none()) raise(PyExc_ValueError, "Fit model before calculating the score.");
    return fitted.attr("score")(encoded_features(self, x), y);
}

namespace {

// The table of a precalculated model as the rows of `x` are looked up in it: each column that holds
// another kind of values than the column of `x` of its name is read as a dataset builder reads
// columns (texts of numbers as numbers, numbers and values of several kinds as their texts, ...), so
// that a dataset's features find the rows of the caller's own frame. `problems` names the columns
// no such reading makes agree.
py::object lookup_table(py::handle self, py::handle x, const std::string& asked, std::vector<std::string>& problems) {
    namespace builders = kirv::datasets::builders;
    py::object features = self.attr("features");
    py::object table = features;
    py::object stored_columns = features.attr("columns");
    py::object Series = cached_attr("pandas", "Series");
    for (auto name : x.attr("columns")) {
        if (!contains(stored_columns, name)) continue;
        py::object given = features[name], wanted = x[name];
        if (!py::isinstance(given, Series) || !py::isinstance(wanted, Series)) continue;
        // Columns of one type hold one kind of values, except columns of objects.
        py::object dtype = given.attr("dtype");
        if (dtype.equal(wanted.attr("dtype")) && py::str(py::getattr(dtype, "kind", py::str("O"))).cast<std::string>() != "O")
            continue;
        const builders::ValueReading reading = builders::value_reading(wanted);
        // A table column without any value matches no row that has one (and the frame library does not
        // merge a column of objects with one of numbers).
        py::object read = builders::value_reading(given).kind == builders::ValueReading::none &&
                                  reading.kind != builders::ValueReading::none
                              ? py::object()
                              : builders::read_like(given, name, reading);
        if (!read) {
            problems.push_back(py::repr(name).cast<std::string>() + " holds " + builders::describe_reading(reading) +
                               " in " + asked + " and " + builders::describe_reading(builders::value_reading(given)) +
                               " in the precalculated table");
            continue;
        }
        if (read.is(given)) continue;
        if (table.is(features)) table = features.attr("copy")(py::arg("deep") = false);
        set_frame_item(table, name, read);
    }
    return table;
}

std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : "; ") + p;
    return out;
}

const char* kNotPrecalculated = "Attempt to predict for non-precalculated value(s).";

}  // namespace

// Precalculated predictions: the stored row matching each row of `x` on the columns of `x`.
py::object precalculated_predict(py::handle self, py::object x) {
    py::module_ pd = mod("pandas");
    py::object features = self.attr("features");
    py::object label = self.attr("prediction_label");
    if (!py::isinstance(x, pd.attr("DataFrame"))) {
        py::list columns(features.attr("columns"));
        columns.attr("remove")(label);
        x = pd.attr("DataFrame")(x, py::arg("columns") = columns);
    }
    std::vector<std::string> problems;
    py::object table = lookup_table(self, x, "the rows asked for", problems);
    if (!problems.empty())
        raise(PyExc_Exception, std::string(kNotPrecalculated) + " The precalculated table holds columns otherwise "
                               "than the rows asked for, so no row can match: " + joined(problems) +
                               ". Give the table the feature columns as the dataset holds them (dataset.features).");
    py::list keys(x.attr("columns"));
    // The frame library joins on no float16 column: such keys are widened to float64, which keeps
    // every value.
    auto widened = [&keys](py::object frame) {
        py::object out = frame;
        for (auto key : keys) {
            py::object column = frame[key];
            if (py::str(column.attr("dtype")).cast<std::string>() != "float16") continue;
            if (out.is(frame)) out = frame.attr("copy")(py::arg("deep") = false);
            set_frame_item(out, key, column.attr("astype")("float64"));
        }
        return out;
    };
    // The last row of each key; keys of texts holding a NUL are compared as their codes, which the
    // frame library's row test does not cut at the NUL.
    py::object repeated = texts_as_codes(table).attr("duplicated")(py::arg("subset") = keys, py::arg("keep") = "last");
    py::object reduced = widened(table[repeated.attr("__invert__")()]);
    py::object asked = widened(x.attr("reset_index")(py::arg("drop") = true));
    py::object merged = asked.attr("merge")(reduced, py::arg("on") = keys, py::arg("how") = "left");
    py::object predictions = merged[label];
    py::object missing = predictions.attr("isna")();
    if (missing.attr("any")().cast<bool>()) {
        const long long count = missing.attr("sum")().cast<long long>();
        py::object first = cached_attr("numpy", "flatnonzero")(missing.attr("to_numpy")())[py::int_(0)];
        py::dict row;
        for (auto key : keys) row[key] = asked.attr("iloc")[py::make_tuple(first, asked.attr("columns").attr("get_loc")(key))];
        raise(PyExc_Exception, std::string(kNotPrecalculated) + " " + std::to_string(count) + " of " +
                                   std::to_string(py::len(asked)) + " rows asked for match no row of the precalculated "
                                   "table that has a prediction; the first (row " + py::str(first).cast<std::string>() +
                                   "): " + py::repr(row).cast<std::string>() + ".");
    }
    return predictions.attr("reset_index")(py::arg("drop") = true);
}

std::vector<std::string> precalculated_mismatches(py::handle model, py::handle x, const std::string& asked) {
    std::vector<std::string> problems;
    lookup_table(model, x, asked, problems);
    return problems;
}

// XGBoost wants the classes coded 0 .. k-1: this classifier codes them on `fit` and decodes its
// predictions, so string or {1, 2} targets work as with the scikit-learn models.
py::object encoded_fit(py::handle self, py::handle xgb_classifier, py::handle x, py::handle y, py::dict kwargs) {
    py::object encoder = cached_attr("sklearn.preprocessing", "LabelEncoder")().attr("fit")(y);
    py::dict(self.attr("__dict__")).attr("pop")("label_encoder_", py::none());
    py::tuple args = py::make_tuple(self, x, encoder.attr("transform")(y));
    PyObject* r = PyObject_Call(xgb_classifier.attr("fit").ptr(), args.ptr(), kwargs.ptr());
    if (!r) throw py::error_already_set();
    Py_DECREF(r);
    self.attr("label_encoder_") = encoder;
    return py::reinterpret_borrow<py::object>(self);
}

py::object encoded_predict(py::handle self, py::handle xgb_classifier, py::handle x, py::dict kwargs) {
    py::tuple args = py::make_tuple(self, x);
    PyObject* r = PyObject_Call(xgb_classifier.attr("predict").ptr(), args.ptr(), kwargs.ptr());
    if (!r) throw py::error_already_set();
    auto coded = py::reinterpret_steal<py::object>(r);
    py::object encoder = py::dict(self.attr("__dict__")).attr("get")("label_encoder_");
    bool margin = kwargs.contains("output_margin") && py::bool_(kwargs["output_margin"]);
    if (encoder.is_none() || margin) return coded;
    return encoder.attr("inverse_transform")(coded);
}

// ---------------------------------------------------------------------------------------------
// Python binding
// ---------------------------------------------------------------------------------------------

namespace {

py::object fn(const char* cls, const char* name, std::vector<Param> params, Impl impl, const char* doc = nullptr,
              py::object returns = py::object()) {
    return method(kModule, cls, name, std::move(params), std::move(impl), doc, std::move(returns));
}

py::object make_encoded_xgb(py::object xgb_classifier) {
    py::dict ns;
    ns["__doc__"] = "XGBoost classifier that accepts any class labels: they are coded 0 .. k-1 for fitting and\n"
                    "    predictions are decoded back.\n    ";
    const char* cls = "LabelEncodedXGBClassifier";
    ns["fit"] = fn(cls, "fit", {p("self"), p("X"), p("y"), p_kwargs()},
                   [xgb_classifier](Args& a) { return encoded_fit(a[0], xgb_classifier, a[1], a[2], a.dict_at(3)); });
    ns["predict"] = fn(cls, "predict", {p("self"), p("X"), p_kwargs()},
                       [xgb_classifier](Args& a) { return encoded_predict(a[0], xgb_classifier, a[1], a.dict_at(2)); });
    ns["classes_"] = property(fn(cls, "classes_", {p("self")}, [](Args& a) -> py::object {
        py::object encoder = py::dict(a[0].attr("__dict__")).attr("get")("label_encoder_");
        if (!encoder.is_none()) return encoder.attr("classes_");
        return cached_attr("numpy", "arange")(a[0].attr("n_classes_"));
    }));
    return make_class(kModule, cls, py::make_tuple(xgb_classifier), ns);
}

// The XGBoost libraries load with the first model that needs them; the class is made once.
py::object encoded_xgb() {
    // Made once with the interpreter's lock handled (the import lets other threads run meanwhile).
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<PyObject*> store;
    PyObject* cls = store.call_once_and_store_result([] {
        return make_encoded_xgb(cached_attr("xgboost", "XGBClassifier")).release().ptr();
    }).get_stored();
    return py::reinterpret_borrow<py::object>(cls);
}

void init(py::module_& m) {
    m.attr("uuid") = mod("uuid");
    m.attr("Optional") = typing_attr("Optional");
    m.attr("pd") = mod("pandas");
    lazy_attrs(m, {lazy("RandomForestClassifier", "sklearn.ensemble", "RandomForestClassifier"),
                   lazy("LogisticRegression", "sklearn.linear_model", "LogisticRegression"),
                   lazy("accuracy_score", "sklearn.metrics", "accuracy_score"),
                   lazy("XGBClassifier", "xgboost", "XGBClassifier"),
                   lazy_made("LabelEncodedXGBClassifier", encoded_xgb)});

    // BaseModel
    py::dict ns;
    ns["NAME"] = "BaseModel";
    ns["__init__"] = fn("BaseModel", "__init__",
                        {p("self"), p_kwonly("model_fitted").def(none()), p_kwonly("model_architecture").def(none()),
                         p_kwonly("model_label").def(none())},
                        [](Args& a) {
                            base_init(a[0], a[1], a[2], a[3]);
                            return none();
                        },
                        nullptr, none());
    ns["fit"] = fn("BaseModel", "fit", {p("self"), p("x"), p("y")}, [](Args& a) { return fit(a[0], a[1], a[2]); },
                   "Run the model fit");
    ns["predict"] = fn("BaseModel", "predict", {p("self"), p("x")}, [](Args& a) { return predict(a[0], a[1]); },
                       "Predict");
    ns["score"] = fn("BaseModel", "score", {p("self"), p("x"), p("y")},
                     [](Args& a) { return score(a[0], a[1], a[2]); });
    ns["has_model_fit_run"] =
        property(fn("BaseModel", "has_model_fit_run", {p("self")}, [](Args& a) { return py::object(a[0].attr("_model_fit_run")); }));
    ns["isfitted"] = property(fn("BaseModel", "isfitted", {p("self")}, [](Args& a) {
        return py::object(py::bool_(!a[0].attr("model_fitted").is_none()));
    }));
    py::object base = make_class(kModule, "BaseModel", py::tuple(), ns);
    m.attr("BaseModel") = base;

    // Model
    ns = py::dict();
    ns["__doc__"] = "User supplied dataset model";
    ns["NAME"] = "UserModel";
    ns["__init__"] = fn("Model", "__init__",
                        {p("self"), p("model_architecture").def(none()), p("model_fitted").def(none()),
                         p("model_label").def(none()), p_kwargs()},
                        [](Args& a) {
                            // An identity test: the truth value of an unfitted ensemble is an error.
                            if (a[1].is_none() && a[2].is_none())
                                raise(PyExc_ValueError, "model_architecture or model_fitted must be provided");
                            base_init(a[0], a[2], a[1], a[3]);
                            return none();
                        },
                        nullptr, none());
    m.attr("Model") = make_class(kModule, "Model", py::make_tuple(base), ns);

    // Default models: fixed settings, the caller's further keywords never reach the estimator.
    struct Default {
        const char* cls;
        const char* name;
        const char* doc;
        std::function<py::object()> build;
    };
    std::vector<Default> defaults = {
        {"DefaultRandomForestClassifier", "RandomForest", " Wrapper for sklearn Random Forest Classifier",
         [] {
             return cached_attr("sklearn.ensemble", "RandomForestClassifier")(py::arg("n_estimators") = 100, py::arg("min_samples_leaf") = 3,
                           py::arg("max_features") = 0.5, py::arg("max_depth") = 30, py::arg("n_jobs") = -1,
                           py::arg("oob_score") = false, py::arg("random_state") = 4);
         }},
        {"DefaultXGBoostClassifier", "XGBoost", " Wrapper for XGBoost Classifier",
         [] {
             return encoded_xgb()(py::arg("eval_metric") = "logloss", py::arg("random_state") = 4,
                                py::arg("verbosity") = 0);
         }},
        {"DefaultLogisticRegression", "LogisticRegression", " Wrapper for sklearn Logistic Regression model",
         [] { return cached_attr("sklearn.linear_model", "LogisticRegression")(py::arg("random_state") = 4, py::arg("max_iter") = 1000); }},
    };
    for (auto& d : defaults) {
        ns = py::dict();
        ns["__doc__"] = d.doc;
        ns["NAME"] = d.name;
        auto build = d.build;
        ns["__init__"] = fn(d.cls, "__init__", {p("self"), p("model_label").def(none()), p_kwargs()},
                            [build](Args& a) {
                                base_init(a[0], py::none(), build(), a[1]);
                                return none();
                            },
                            nullptr, none());
        ns["fit"] = fn(d.cls, "fit", {p("self"), p("x"), p("y")}, [](Args& a) {
            return default_fit(a[0], a.named("x"), a.named("y"));
        }, "Fit the model on the features encoded as numbers (categories as indicator columns, missing\n"
           "        numbers filled with the column's mean and flagged)");
        ns["predict"] = fn(d.cls, "predict", {p("self"), p("x")},
                           [](Args& a) { return default_predict(a[0], a.named("x")); },
                           "Predict, encoding the features as they were encoded for fitting");
        ns["score"] = fn(d.cls, "score", {p("self"), p("x"), p("y")},
                         [](Args& a) { return default_score(a[0], a.named("x"), a.named("y")); });
        m.attr(d.cls) = make_class(kModule, d.cls, py::make_tuple(base), ns);
    }

    // PrecalculatedModel
    ns = py::dict();
    ns["NAME"] = "Precalculated";
    py::object str_type = py::reinterpret_borrow<py::object>((PyObject*)&PyUnicode_Type);
    ns["__init__"] = fn("PrecalculatedModel", "__init__",
                        {p("self"), p("features").ann(mod("pandas").attr("DataFrame")), p("prediction_label").ann(str_type),
                         p("model_label").def(none()).ann(typing_attr("Optional")[str_type])},
                        [](Args& a) {
                            py::handle self = a[0];
                            self.attr("features") = a[1].attr("reset_index")(py::arg("drop") = true);
                            self.attr("prediction_label") = a[2];
                            self.attr("model_fitted") = self;
                            self.attr("model_label") = a[3].is_none() ? default_label(self) : a[3];
                            // No architecture and no fit run, as the base constructor would leave them.
                            self.attr("model_architecture") = py::none();
                            self.attr("_model_fit_run") = false;
                            return none();
                        },
                        "Wrap predictions made elsewhere as a model, for the scans that ask a model to predict.\n\n"
                        "        `predict(x)` looks each row of `x` up in `features` by the values of the columns of `x`\n"
                        "        and answers that row's prediction (the last stored row, when several match); a row\n"
                        "        not found fails the call. It fits nothing and counts as fitted.\n\n"
                        "        Args:\n"
                        "            features: a frame of the feature columns, as the dataset gives them to a model, and\n"
                        "                the column of predictions, one row per scored row\n"
                        "            prediction_label: the name of that column\n"
                        "            model_label: the label the model is recorded under (default \"Precalculated_\" and\n"
                        "                a new id)\n\n"
                        "        Example:\n"
                        "            model = PrecalculatedModel(frame[[*dataset.feature_names, \"decision\"]], \"decision\")\n"
                        "            snapshot = project.snapshots.create(name=\"decisions\", dataset=dataset, model=model,\n"
                        "                                                bias_params=params)\n"
                        "        ",
                        none());
    ns["fit"] = fn("PrecalculatedModel", "fit", {p("self"), p("x"), p("y")}, [](Args&) { return none(); });
    ns["predict"] = fn("PrecalculatedModel", "predict", {p("self"), p("x")},
                       [](Args& a) { return precalculated_predict(a[0], a[1]); });
    m.attr("PrecalculatedModel") = make_class(kModule, "PrecalculatedModel", py::make_tuple(base), ns);
}

}  // namespace

KIRV_MODULE("kirv.model", init);

}  // namespace kirv::model
