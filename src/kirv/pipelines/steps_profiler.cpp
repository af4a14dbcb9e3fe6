// The profiler step of the step library: every segment's features against all rows. For each
// segment and feature a descriptive statistic of the segment's values is set against the same
// statistic of all rows as an index (100: equal), banded above, below or within the average
// interval and ranked within the segment; the segment's bias-metric difference marks segments with
// limited features. The tables and their JSON texts go to the store.
//
// Statistics are NaN-aware: missing values are left out before the statistic is taken, and a
// column or segment without values has no statistic. The all-rows statistic and entropy are taken
// once per feature; each segment's rows are gathered once into one block of float columns.
#include "kirv/pipelines/steps_columns.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "core/scaled.hpp"
#include "core/segment_stats.hpp"
#include "interp/frame_util.hpp"
#include "interp/json_values.hpp"

namespace kirv::steps {

namespace py = pybind11;
using namespace kirv::interp;
namespace ss = kirv::core::segment_stats;

namespace {

py::object pandas(const char* name) { return cached_attr("pandas", name); }

// Values of both infinite signs have no mean: NaN, which leaves the feature not comparable, without
// NumPy's warning of it.
double statistic_of(py::handle metric, py::handle values) {
    return quietly([&] { return py::cast<double>(py::float_(metric(values))); });
}

// `descriptive_metric` of the values that are not missing; NaN for none. `whole` (may be null) is
// an array of exactly the values, handed over as it is when given. NumPy's mean, the default, is
// taken here with its digits (its pairwise sum over the count), and stays finite for finite values
// whose sum overflows (see scaled.hpp).
double statistic(py::handle metric, const double* values, std::size_t n, py::handle whole) {
    const bool numpy_mean = metric.is(cached_attr("numpy", "mean"));
    if (whole && n > 0 && !numpy_mean) return statistic_of(metric, whole);
    std::vector<double> kept(n);
    const std::size_t k = ss::non_missing(values, n, kept.data());
    if (k == 0) return kNaN;
    if (numpy_mean) return core::scaled::mean(kept.data(), k);
    return statistic_of(metric, float_array(kept.data(), k));
}

// Whether the entropy of the values can be computed (the entropy function raises no error).
bool entropy_computes(py::handle values) {
    try {
        module_attr("entropy")(values);
        return true;
    } catch (py::error_already_set& e) {
        if (!is_error(e, PyExc_Exception)) throw;
        return false;
    }
}

const char* band_text(ss::Band band) {
    switch (band) {
        case ss::Band::Above: return "above_average";
        case ss::Band::Below: return "below_average";
        case ss::Band::Within: return "within_avg_interval";
        case ss::Band::Undefined: break;
    }
    return "not_comparable";
}

// An integer column: int64 when every value is defined, the nullable "Int64" otherwise.
py::object integer_column(const std::vector<ss::ProfileIndex>& values) {
    bool all_defined = true;
    py::list items;
    for (const auto& v : values) {
        all_defined = all_defined && v.defined;
        items.append(v.defined ? py::object(py::int_(v.value)) : py::object(py::none()));
    }
    if (all_defined) return cached_attr("numpy", "array")(items, py::arg("dtype") = "int64");
    return pandas("array")(items, py::arg("dtype") = "Int64");
}

void profiler(py::handle self, py::handle log, py::handle pipeline) {
    py::object store = pipeline.attr("store");
    record_thresholds(store, "ProfilerStep", self,
                      {"descriptive_metric", "index_threshold", "limited_features_threshold", "group_threshold"});
    py::list entropy_failed, relative_failed;
    py::object metric = self.attr("descriptive_metric");
    const double half_width = py::cast<double>(py::float_(self.attr("index_threshold")));

    py::object dataset = store.attr("dataset");
    const Split split = chosen_split(dataset);
    const std::size_t width = split.width;

    // Per feature, once: the values as floats, the statistic and entropy of all rows.
    std::vector<FloatColumn> columns;
    std::vector<py::object> names_of, raw;
    std::vector<double> all_statistic(width, kNaN);
    std::vector<bool> all_entropy(width, true);
    std::vector<const FloatColumn*> block_columns;
    std::vector<py::object> read;
    for (std::size_t i = 0; i < width; ++i) read.push_back(feature_column(split, i));
    columns = float_columns(read, std::vector<Codes>(width, Codes::None));
    // A column declared categorical is profiled by its values where they are numbers (codes); one of
    // labels has no statistic, as the caller knows: its rows are not comparable, without a warning.
    py::object categorical = py::getattr(dataset, "categorical_features", py::tuple());
    if (categorical.is_none()) categorical = py::tuple();
    for (std::size_t i = 0; i < width; ++i) {
        names_of.push_back(split.names[py::int_(i)]);
        raw.push_back(columns[i].ok ? py::object() : as_array(read[i].attr("to_numpy")()));
        if (!columns[i].ok) {
            if (!contains(categorical, names_of.back())) warn_untested(log, "ProfilerStep", names_of.back());
            all_entropy[i] = entropy_computes(raw.back());
        }
    }
    for (std::size_t i = 0; i < width; ++i) {
        block_columns.push_back(&columns[i]);
        if (!columns[i].ok) continue;
        // The column may be the dataset's own values: the statistic gets a view it cannot change.
        py::object whole;
        if (!columns[i].missing) {
            whole = columns[i].values.attr("view")();
            whole.attr("flags").attr("writeable") = false;
        }
        all_statistic[i] = statistic(metric, columns[i].data(), columns[i].size(), whole);
    }

    py::list labels, feature_names, all_stats, segment_stats, comparisons, volumes;
    std::vector<ss::ProfileIndex> indexes, rankings;
    bool entropy_succeeded = false;  // a segment entropy was computed in this run
    for (const SegmentRows& s : segment_rows(store.attr("segment_masks"), split.rows)) {
        Block block(block_columns, s.positions);
        py::object positions;  // the segment's row positions, made when a column needs them
        for (std::size_t i = 0; i < width; ++i) {
            py::tuple pair = py::make_tuple(s.label, names_of[i]);
            // Entropies of numbers always compute; other values are handed to the entropy function.
            bool segment_entropy = true;
            if (!columns[i].ok) {
                if (!positions) positions = position_array(s.positions);
                segment_entropy = entropy_computes(raw[i].attr("take")(positions));
            }
            if (!segment_entropy) entropy_failed.append(pair);
            entropy_succeeded = entropy_succeeded || segment_entropy;
            if (!entropy_succeeded || !all_entropy[i]) relative_failed.append(pair);

            const double a = all_statistic[i];
            py::object whole = columns[i].missing ? py::object() : py::object(block.column(i));
            const double v = columns[i].ok ? statistic(metric, block.data(i), block.size(), whole) : kNaN;
            const ss::ProfileIndex index = ss::profile_index(v, a);
            ss::ProfileIndex ranking = index;
            ranking.value = index.value >= 100 ? index.value - 100 : 100 - index.value;
            labels.append(s.label);
            feature_names.append(names_of[i]);
            all_stats.append(a);
            segment_stats.append(v);
            indexes.push_back(index);
            rankings.push_back(ranking);
            comparisons.append(band_text(ss::band_of(index, half_width)));
            volumes.append(s.positions.size());
        }
    }

    // The profiler table.
    py::dict data;
    data["segment"] = pandas("Series")(labels, py::arg("dtype") = labels.size() ? py::object(py::none()) : py::object(py::str("object")));
    data["feature_name"] = pandas("Series")(feature_names, py::arg("dtype") = "object");
    data["feature_all_statistic"] = pandas("Series")(all_stats, py::arg("dtype") = "float64");
    data["feature_segment_statistic"] = pandas("Series")(segment_stats, py::arg("dtype") = "float64");
    data["feature_segment_index"] = integer_column(indexes);
    data["feature_index_ranking"] = integer_column(rankings);
    data["comparison_with_average"] = pandas("Series")(comparisons, py::arg("dtype") = "object");
    data["group_volume"] = pandas("Series")(volumes, py::arg("dtype") = "int64");
    py::object table = pandas("DataFrame")(data);
    set_frame_item(table, py::str("rank_index"),
                   table.attr("groupby")(names({"segment"}))[py::str("feature_index_ranking")].attr("rank")(
                       py::arg("ascending") = false));

    // The segments' bias-metric differences, and the limited-features mark: a segment whose
    // difference could not be computed (NaN, or none at all) is "untested", not "no_issue".
    py::object bias = bias_metrics_table(store.attr("segment_bias_metrics"));
    table = table.attr("merge")(bias, py::arg("how") = "outer", py::arg("left_on") = names({"segment"}),
                                py::arg("right_on") = names({"segment"}));
    py::object difference = table[py::str("equal_opp_diff")];
    PyObject* over = PyObject_RichCompare(difference.ptr(), self.attr("limited_features_threshold").ptr(), Py_GT);
    if (!over) throw py::error_already_set();
    py::object where = cached_attr("numpy", "where");
    set_frame_item(table, py::str("limited_features_issue"),
                   where(difference.attr("isna")(), "untested",
                         where(py::reinterpret_steal<py::object>(over), "limited_features_issue", "no_issue")));
    table = table.attr("sort_values")(names({"segment", "rank_index"}), py::arg("ascending") = false);

    // The segments large enough, and their five features farthest from the average.
    PyObject* large = PyObject_RichCompare(py::object(table[py::str("group_volume")]).ptr(),
                                           self.attr("group_threshold").ptr(), Py_GE);
    if (!large) throw py::error_already_set();
    py::object clean = table.attr("loc")[py::reinterpret_steal<py::object>(large)];
    py::object top5 = clean.attr("sort_values")(names({"segment", "rank_index"}), py::arg("ascending") = true)
                          .attr("groupby")(names({"segment"}))
                          .attr("head")(5);

    store.attr("profiler_dataframe_clean") = clean;
    store.attr("profiler_dataframe_top5") =
        top5[names({"segment", "feature_name", "feature_segment_statistic", "feature_segment_index",
                    "comparison_with_average", "group_volume"})];
    store.attr("profiler_json") = table_json(clean, "split", {"feature_name"});
    store.attr("profiler_json_top5") = table_json(top5, "records", {"feature_name"});
    if (py::len(entropy_failed)) store.attr("entropy_segment_failed") = entropy_failed;
    if (py::len(relative_failed)) store.attr("relative_entropy_segment_failed") = relative_failed;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Python binding
// ---------------------------------------------------------------------------------------------

void define_profiler_step(py::module_& m) {
    kirv::pipeline::StepClass step;
    step.name = "ProfilerStep";
    step.init_params = {p("self"), p("descriptive_metric").def(m.attr("np").attr("mean")), p("index_threshold", 20),
                        p("limited_features_threshold", 0.2), p("group_threshold", 1000)};
    step.init = store_parameters();
    step.execute = profiler;
    step.execute_params = execute_params(false);
    kirv::pipeline::def_step(m, step);
}

}  // namespace kirv::steps
