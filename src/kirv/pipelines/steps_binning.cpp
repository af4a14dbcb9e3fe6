// Steps of the step library that reshape the features: the binning step (continuous features cut at
// the training quantiles into a binned copy of the dataset) and the nearest-neighbours step.
//
// Thresholds are NumPy's linear quantiles of the finite values, computed natively bit for bit; a
// missing value stays missing in the binned copy instead of landing in the last bin, and an
// infinite value lands in the lowest or the highest bin.
// Columns that are not binned keep their values: numbers as floating point, other values (texts,
// categories) as they are.
#include "kirv/pipelines/steps_common.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "core/columns.hpp"
#include "core/parallel.hpp"
#include "core/quantile_bins.hpp"
#include "interp/numpy_util.hpp"
#include "kirv/datasets/pandas/dataset_support.hpp"
#include "kirv/numeric_column.hpp"

namespace kirv::steps {

namespace py = pybind11;
using namespace kirv::interp;

namespace {

py::object none() { return py::none(); }

std::string text(py::handle h) { return py::str(h).cast<std::string>(); }

const char* kNothingToBin = "Nothing to bin, all columns have categorical data";
const char* kNoNeighboursDataset =
    "No dataset available at pipeline.store.dataset                for NearestNeighborsStep";

// The quantile probabilities of a step as doubles, checked as `np.quantile` checks them.
struct Probabilities {
    std::vector<double> q;
    bool whole = false;  // given as whole numbers
};

Probabilities probabilities(py::handle given) {
    py::array a = as_array(given);
    if (a.ndim() != 1)
        raise(PyExc_ValueError, "binning_quantiles must be a sequence of probabilities, got " + text(py::repr(given)));
    const char kind = a.dtype().kind();
    if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f')
        raise(PyExc_TypeError, "binning_quantiles must hold numbers, got an array of dtype " + text(a.dtype()));
    Probabilities p;
    p.whole = kind != 'f';
    py::array_t<double, py::array::c_style | py::array::forcecast> values(a);
    p.q.assign(values.data(), values.data() + values.size());
    for (double v : p.q)
        if (!(v >= 0.0 && v <= 1.0)) raise(PyExc_ValueError, "Quantiles must be in the range [0, 1]");
    return p;
}

// A column of a feature frame as float64, missing values (None, NA, NaT) as NaN.
py::array_t<double> as_float(py::handle column) {
    py::object values = column.attr("to_numpy")(py::arg("dtype") = "float64",
                                                py::arg("na_value") = cached_attr("numpy", "nan"));
    return py::reinterpret_borrow<py::array_t<double>>(values);
}

bool numeric(py::handle column) {
    return truthy(cached_attr("pandas", "api").attr("types").attr("is_numeric_dtype")(column));
}

const char* kSplits[3] = {"training", "validation", "testing"};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Binning
// ---------------------------------------------------------------------------------------------

py::object make_binned_dataset(Args& a) {
    py::dict kw;
    const std::pair<const char*, const char*> keywords[] = {
        {"x_train", "x_train_b"}, {"y_train", "y_train_b"}, {"protected_train", "protected_train_b"},
        {"x_valid", "x_valid_b"}, {"y_valid", "y_valid_b"}, {"protected_valid", "protected_valid_b"},
        {"x_test", "x_test_b"},   {"y_test", "y_test_b"},   {"protected_test", "protected_test_b"},
        {"col", "col"}};
    for (const auto& [keyword, param] : keywords) kw[keyword] = a.named(param);
    kw["history"] = a.named("parent_dataset").attr("history");
    kw["name"] = a.named("name");
    return module_attr("BiasPandasDataset")(**kw);
}

namespace {

// A column of one split as it goes into the binned frame's block of floats: a column of a NumPy
// number type read natively (`source`), any other numeric column through the frame library
// (`converted`, missing values as NaN).
struct FloatSource {
    numeric::Column source;
    py::array_t<double> converted;
    std::size_t row = 0;  // its row of the split's block
};

FloatSource float_source(py::handle column) {
    FloatSource f;
    py::object dtype = column.attr("dtype");
    if (py::isinstance(dtype, cached_attr("numpy", "dtype"))) f.source = numeric::column_of(column.attr("to_numpy")());
    if (!f.source.ok) f.converted = as_float(column);
    return f;
}

void fill_row(const FloatSource& f, double* out) {
    if (f.source.ok) {
        core::columns::to_f64(f.source.view, 0, f.source.view.size, out);
        return;
    }
    const auto n = static_cast<std::size_t>(f.converted.shape(0));
    const auto stride = f.converted.strides(0);
    const char* base = reinterpret_cast<const char*>(f.converted.data());
    for (std::size_t i = 0; i < n; ++i) std::memcpy(out + i, base + static_cast<std::ptrdiff_t>(i) * stride, sizeof(double));
}

}  // namespace

void bin_features(py::handle self, py::handle log, py::handle pipeline) {
    py::object store = pipeline.attr("store");
    py::object dataset = store.attr("dataset");
    py::object names = dataset.attr("feature_names");
    py::object continuous = dataset.attr("continuous_features");
    if (continuous.is_none() || !truthy(continuous)) {
        log.attr("info")(kNothingToBin);
        return;
    }
    Probabilities q = probabilities(self.attr("binning_quantiles"));
    py::set binned_names;
    for (auto n : continuous) binned_names.add(n);

    // The splits' frames are only read here: the dataset's own where it lends them.
    const char* attributes[3] = {"features_training", "features_validation", "features_testing"};
    py::object frames[3];
    for (int s = 0; s < 3; ++s) frames[s] = datasets::pandas_support::split_features_read_only(dataset, attributes[s]);
    const bool from_training = py::len(frames[0]) > 0;
    const int source = from_training ? 0 : 1;
    const auto width = static_cast<py::ssize_t>(py::len(names));
    std::size_t rows[3];
    for (int s = 0; s < 3; ++s) rows[s] = static_cast<std::size_t>(py::len(frames[s]));

    // Every numeric column of a split becomes a row of the split's block of floats (its binned
    // frame's one float block); the other columns keep their values as they are.
    struct Binned {
        py::ssize_t j;
        FloatSource values[3];
        std::vector<double> thresholds;
        int direction = 1;
    };
    std::vector<Binned> binned_columns;
    std::vector<FloatSource> kept[3];                 // numeric columns kept as floats, per split
    std::vector<py::ssize_t> float_positions[3];      // the feature positions of each block's rows
    std::vector<std::pair<py::ssize_t, py::object>> others[3];  // columns kept as they are
    for (py::ssize_t j = 0; j < width; ++j) {
        py::object name = names[py::int_(j)];
        py::object split_columns[3];
        for (int s = 0; s < 3; ++s)
            split_columns[s] = frames[s].attr("iloc")[py::make_tuple(py::slice(none(), none(), none()), py::int_(j))];
        if (!binned_names.contains(name)) {
            for (int s = 0; s < 3; ++s) {
                if (!numeric(split_columns[s])) {
                    others[s].emplace_back(j, split_columns[s].attr("array"));
                    continue;
                }
                FloatSource f = float_source(split_columns[s]);
                f.row = float_positions[s].size();
                float_positions[s].push_back(j);
                kept[s].push_back(std::move(f));
            }
            continue;
        }
        Binned b;
        b.j = j;
        for (int s = 0; s < 3; ++s) {
            b.values[s] = float_source(split_columns[s]);
            b.values[s].row = float_positions[s].size();
            float_positions[s].push_back(j);
        }
        binned_columns.push_back(std::move(b));
    }
    py::array_t<double> blocks[3];
    double* block_data[3];
    for (int s = 0; s < 3; ++s) {
        blocks[s] = py::array_t<double>(std::vector<py::ssize_t>{static_cast<py::ssize_t>(float_positions[s].size()),
                                                                 static_cast<py::ssize_t>(rows[s])});
        block_data[s] = blocks[s].mutable_data();
    }
    {
        py::gil_scoped_release release;
        // The kept columns are copied in, the binned ones read in and cut in place, side by side:
        // each thread takes the next column, the binned (the costlier) first.
        const std::size_t copies = kept[0].size() + kept[1].size() + kept[2].size();
        const std::size_t count = binned_columns.size() + copies;
        auto column = [&](std::size_t c) {
            if (c >= binned_columns.size()) {
                std::size_t k = c - binned_columns.size();
                int s = 0;
                while (k >= kept[s].size()) k -= kept[s++].size();
                fill_row(kept[s][k], block_data[s] + kept[s][k].row * rows[s]);
                return;
            }
            Binned& b = binned_columns[c];
            double* out[3];
            core::bins::Values views[3];
            for (int s = 0; s < 3; ++s) {
                out[s] = block_data[s] + b.values[s].row * rows[s];
                fill_row(b.values[s], out[s]);
                views[s] = core::bins::Values{reinterpret_cast<const char*>(out[s]), rows[s], sizeof(double)};
            }
            b.thresholds = core::bins::linear_quantiles(views[source], q.q, q.whole);
            if (b.thresholds.empty()) return;
            b.direction = core::bins::monotonicity(b.thresholds);
            if (b.direction == 0) return;
            // Each value is read before its bin is written over it.
            for (int s = 0; s < 3; ++s) core::bins::digitize_right(views[s], b.thresholds, b.direction, out[s]);
        };
        core::TaskQueue queue(count);
        const unsigned threads = core::thread_count(count, 1);
        core::parallel_ranges(threads, threads, [&](unsigned, std::size_t, std::size_t) { queue.drain(column); });
        queue.rethrow();
    }
    py::dict thresholds_by_feature;
    py::list unbinnable;
    for (Binned& b : binned_columns) {
        py::object name = names[py::int_(b.j)];
        if (b.thresholds.empty()) {
            // No finite value to cut at: the feature has no bins, and its binned values are missing
            // in every split, so what measures it later finds it untestable rather than failing.
            for (int s = 0; s < 3; ++s)
                std::fill_n(block_data[s] + b.values[s].row * rows[s], rows[s], std::nan(""));
            unbinnable.append(name);
            continue;
        }
        if (b.direction == 0) raise(PyExc_ValueError, "bins must be monotonically increasing or decreasing");
        py::array_t<double> cut(static_cast<py::ssize_t>(b.thresholds.size()));
        std::copy(b.thresholds.begin(), b.thresholds.end(), cut.mutable_data());
        thresholds_by_feature[name] = cut;
    }

    // Each binned frame: its block of floats taken as it is (no copy), the other columns put in
    // at their places.
    py::object DataFrame = cached_attr("pandas", "DataFrame");
    py::list labels(names);
    py::object binned[3];
    for (int s = 0; s < 3; ++s) {
        py::list positions;
        for (py::ssize_t j : float_positions[s]) positions.append(py::int_(j));
        binned[s] = DataFrame(blocks[s].attr("T"), py::arg("index") = cached_attr("pandas", "RangeIndex")(rows[s]),
                              py::arg("columns") = positions, py::arg("copy") = false);
        // Many columns put in one by one fragment the frame, as meant: the frame library's
        // warning of that is not the caller's concern.
        py::object quiet = cached_attr("warnings", "catch_warnings")();
        quiet.attr("__enter__")();
        try {
            cached_attr("warnings", "simplefilter")("ignore", cached_attr("pandas", "errors").attr("PerformanceWarning"));
            for (auto& [j, values] : others[s]) {
                // Its place: the features before it that are already in.
                py::ssize_t at = 0;
                for (py::ssize_t k : float_positions[s]) at += k < j ? 1 : 0;
                for (auto& [k, unused] : others[s]) at += k < j ? 1 : 0;
                binned[s].attr("insert")(at, py::int_(j), values);
            }
        } catch (...) {
            quiet.attr("__exit__")(none(), none(), none());
            throw;
        }
        quiet.attr("__exit__")(none(), none(), none());
        binned[s].attr("columns") = labels;
    }
    py::dict col;
    col["features_col"] = names;
    col["cat_col"] = dataset.attr("categorical_features");
    col["cont_col"] = continuous;
    // The binned frames are new, the target and protected values the dataset's own: the binned
    // dataset takes them without another copy.
    datasets::pandas_support::OwnedFrames owned;
    py::object result = module_attr("make_binned_dataset")(
        dataset, binned[0], dataset.attr("target_training"), dataset.attr("protected_training"), binned[1],
        dataset.attr("target_validation"), dataset.attr("protected_validation"), binned[2],
        dataset.attr("target_testing"), dataset.attr("protected_testing"), col, none());
    store.attr("binned_dataset") = result;
    store.attr("feature_thresholds") = thresholds_by_feature;
    if (py::len(unbinnable) > 0)
        log.attr("warning")("BinningStep: the features " + text(py::repr(unbinnable)) + " have no finite " +
                            kSplits[source] + " value to cut into bins (all missing or infinite, or no rows); they "
                            "are left unbinned, their binned values missing, and the steps that measure them mark "
                            "them untested");
}

// ---------------------------------------------------------------------------------------------
// Nearest neighbours
// ---------------------------------------------------------------------------------------------

void nearest_neighbours(py::handle self, py::handle log, py::handle pipeline) {
    py::object store = pipeline.attr("store");
    py::object scale = self.attr("scale_data");
    try {
        py::object present = store.attr("thresholds");
    } catch (py::error_already_set& e) {
        if (!is_error(e, PyExc_AttributeError)) throw;
        store.attr("thresholds") = py::list();
    }
    py::list row;
    row.append(py::make_tuple("NearestNeighborsStep", "scale_data", scale));
    store.attr("thresholds").attr("extend")(row);

    py::object x;
    if (!guarded(log, PyExc_AttributeError, kNoNeighboursDataset,
                 [&] { x = store.attr("dataset").attr("features_training").attr("to_numpy")(); }))
        return;
    if (truthy(scale)) x = module_attr("StandardScaler")().attr("fit_transform")(interp::columns_near_one(x));
    py::object search = module_attr("NearestNeighbors")(py::arg("n_neighbors") = self.attr("nr_neighbors"),
                                                        py::arg("algorithm") = "ball_tree");
    search.attr("fit")(x);
    py::tuple found(search.attr("kneighbors")(x));
    py::dict result;
    result["indxs"] = found[1];
    result["distances"] = found[0];
    store.attr("nearest_neighbors") = result;
}

// ---------------------------------------------------------------------------------------------
// Python binding
// ---------------------------------------------------------------------------------------------

void define_binning_step(py::module_& m) {
    kirv::pipeline::StepClass step;
    step.name = "BinningStep";
    step.init_params = {p("self"), p("binning_quantiles").def(none())};
    step.init = store_parameters([](Args& a) {
        new_list_if_false(a.named("binning_quantiles"),
                          {py::int_(0), py::float_(0.1), py::float_(0.2), py::float_(0.3), py::float_(0.4),
                           py::float_(0.5), py::float_(0.6), py::float_(0.7), py::float_(0.8), py::float_(0.9)});
    });
    step.execute = bin_features;
    step.execute_params = execute_params(false);
    kirv::pipeline::def_step(m, step);
}

void define_make_binned_dataset(py::module_& m) {
    std::vector<Param> params;
    for (const char* name : {"parent_dataset", "x_train_b", "y_train_b", "protected_train_b", "x_valid_b", "y_valid_b",
                             "protected_valid_b", "x_test_b", "y_test_b", "protected_test_b", "col", "name"})
        params.push_back(p(name));
    def(m, "make_binned_dataset", std::move(params), make_binned_dataset);
}

void define_nearest_neighbors_step(py::module_& m) {
    kirv::pipeline::StepClass step;
    step.name = "NearestNeighborsStep";
    step.init_params = {p("self"), p("n_neighbors", 10), p("scale_data", true)};
    step.init = [](Args& a) {
        a[0].attr("nr_neighbors") = a.named("n_neighbors");
        a[0].attr("scale_data") = a.named("scale_data");
        return none();
    };
    step.execute = nearest_neighbours;
    step.execute_params = execute_params(false);
    kirv::pipeline::def_step(m, step);
}

}  // namespace kirv::steps
