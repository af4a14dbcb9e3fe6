// Steps and functions of the step library for the resampling repair: `resample_group` (a segment's
// privileged and unprivileged rows redrawn per outcome to one common size), `make_repaired_dataset`
// and the steps that resample the biased, the unbiased or the caller's segments into a repaired
// dataset.
//
// The steps resample a disjoint partition of the rows: segments may overlap (a cluster and a level
// of every categorical feature), and a row shared by several listed segments is resampled once,
// with the first of them in list order. Rows the resampling does not place (outside every listed
// segment, or in none of a segment's four outcome groups) are carried over once, after the
// resampled blocks, so a repair never loses training rows. A row's id and date values go with it:
// the repaired dataset keeps them as its id and date columns. Group positions and row gathers are
// native; the draws are NumPy's `Generator.choice`, so positions equal NumPy's stream.
#include "kirv/pipelines/steps_common.hpp"
#include "interp/distinct.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "core/segment_rows.hpp"

namespace kirv::steps {

namespace py = pybind11;
using namespace kirv::interp;

namespace {

namespace seg = kirv::core::segments;

py::object none() { return py::none(); }

std::string text(py::handle h) { return py::str(h).cast<std::string>(); }

std::vector<std::int64_t> int_vector(py::handle values) {
    auto a = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(values);
    if (!a) throw py::error_already_set();
    return std::vector<std::int64_t>(a.data(), a.data() + a.size());
}

// A one-dimensional boolean array of `n` rows from an element-wise test's result.
py::array_t<bool> row_mask(py::object result, std::size_t n, const char* what) {
    py::array a = as_array(result);
    if (a.ndim() == 0) a = as_array(cached_attr("numpy", "broadcast_to")(a, py::make_tuple(n)));
    if (a.ndim() != 1 || static_cast<std::size_t>(a.shape(0)) != n)
        raise(PyExc_ValueError, std::string("The ") + what + " test does not give one answer per row: " +
                                    std::to_string(n) + " rows");
    return py::array_t<bool, py::array::c_style | py::array::forcecast>::ensure(a);
}

// `values == value`, element by element, as NumPy compares.
py::array_t<bool> equal_to(const py::array& values, py::handle value, const char* what) {
    PyObject* r = PyObject_RichCompare(values.ptr(), interp::comparable(value).ptr(), Py_EQ);
    if (!r) throw py::error_already_set();
    return row_mask(py::reinterpret_steal<py::object>(r), static_cast<std::size_t>(values.shape(0)), what);
}

// The four row tests of the repair over the rows of a split: label is the positive (negative)
// outcome, protected value among the privileged (unprivileged) values (`numpy.isin`).
struct Tests {
    py::array_t<bool> masks[4];
    seg::RowTests view() const {
        auto bytes = [](const py::array_t<bool>& a) { return reinterpret_cast<const std::uint8_t*>(a.data()); };
        return seg::RowTests{bytes(masks[0]), bytes(masks[1]), bytes(masks[2]), bytes(masks[3])};
    }
};

struct Outcomes {
    py::object positive, negative, privileged, unprivileged;
};

Outcomes outcomes_of(py::handle bias_params) {
    return {bias_params.attr("positive_outcome_label"), bias_params.attr("negative_outcome_label"),
            bias_params.attr("privileged"), bias_params.attr("unprivileged")};
}

Tests row_tests(const py::array& label, const py::array& protected_, const Outcomes& o) {
    if (label.ndim() != 1 || protected_.ndim() != 1 || label.shape(0) != protected_.shape(0))
        raise(PyExc_ValueError, "The labels and the protected values must be one-dimensional and of one length, got "
                                    "shapes " + text(label.attr("shape")) + " and " + text(protected_.attr("shape")));
    const auto n = static_cast<std::size_t>(label.shape(0));
    py::object isin = cached_attr("numpy", "isin");
    Tests t;
    t.masks[0] = equal_to(label, o.positive, "positive outcome");
    t.masks[1] = equal_to(label, o.negative, "negative outcome");
    t.masks[2] = row_mask(isin(protected_, interp::comparable(o.privileged)), n, "privileged group");
    t.masks[3] = row_mask(isin(protected_, interp::comparable(o.unprivileged)), n, "unprivileged group");
    return t;
}

// The target size of an outcome's two groups: int(min * (1 - ratio) + max * ratio), in the
// interpreter's arithmetic (exact for a whole-number ratio).
py::object target_size(std::size_t a, std::size_t b, py::handle ratio) {
    py::int_ lo(std::min(a, b)), hi(std::max(a, b));
    py::object r = py::reinterpret_borrow<py::object>(ratio);
    return builtin("int")(lo * (py::int_(1) - r) + hi * r);
}

// One segment's draw: the four samples as indices into the segment's rows (NumPy arrays, returned
// to callers) and as vectors.
struct Draw {
    py::object samples[4];
    std::vector<std::int64_t> picked[4];
    bool drawn[2] = {false, false};  // per outcome: its groups were drawn (else kept as they are)
};

// `resample_group`'s draws over `count` rows (the rows at `rows` of the tested split, or its first
// `count` rows): each outcome's groups are drawn with replacement to the target size when it is
// above 0 and both have rows, else kept as they are. A new generator of `seed` per call.
Draw draw(const seg::GroupPositions& groups, py::handle ratio, py::handle seed) {
    Draw d;
    py::object rng = cached_attr("numpy.random", "default_rng")(py::arg("seed") = seed);
    for (int outcome = 0; outcome < 2; ++outcome) {
        const auto& unpriv = groups.group[2 * outcome];
        const auto& priv = groups.group[2 * outcome + 1];
        py::object size = target_size(unpriv.size(), priv.size(), ratio);
        const bool drawn = size > py::int_(0) && !unpriv.empty() && !priv.empty();
        d.drawn[outcome] = drawn;
        for (int k = 2 * outcome; k < 2 * outcome + 2; ++k) {
            py::array_t<std::int64_t> positions = position_array(groups.group[k]);
            if (drawn) {
                d.samples[k] = rng.attr("choice")(positions, py::arg("size") = size, py::arg("replace") = true);
                d.picked[k] = int_vector(d.samples[k]);
            } else {
                d.samples[k] = positions;
                d.picked[k] = groups.group[k];
            }
        }
    }
    return d;
}

std::vector<std::int64_t> joined(const Draw& d) {
    std::vector<std::int64_t> all;
    for (const auto& p : d.picked) all.insert(all.end(), p.begin(), p.end());
    return all;
}

py::tuple sample_tuple(const Draw& d) { return py::make_tuple(d.samples[0], d.samples[1], d.samples[2], d.samples[3]); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Resampling of one group of rows
// ---------------------------------------------------------------------------------------------

py::object resample_group(Args& a) {
    py::array label = as_array(a.named("label")), protected_ = as_array(a.named("protected"));
    Rows data(a.named("data"));
    if (label.ndim() != 1 || data.size() != static_cast<std::size_t>(label.shape(0)))
        raise(PyExc_ValueError, "data, label and protected must have one entry per row: " + std::to_string(data.size()) +
                                    " rows of data, labels of shape " + text(label.attr("shape")));
    Outcomes o{a.named("positive_outcome"), a.named("negative_outcome"), a.named("privileged"),
               a.named("unprivileged")};
    Tests tests = row_tests(label, protected_, o);
    seg::GroupPositions groups = seg::group_positions(tests.view(), nullptr, data.size());
    Draw d = draw(groups, a.named("ratio"), a.named("random_seed"));
    std::vector<std::int64_t> rows = joined(d);
    return py::make_tuple(data.take(rows), Rows(label).take(rows), Rows(protected_).take(rows), sample_tuple(d));
}

namespace {

// The id and date columns of the parent that the repaired frames hold (every given frame holds
// them: they are carried with their rows), and the column description without those the frames
// leave out (a caller who passes the parent's features alone). A column that some frames hold and
// others do not is refused: the splits of a dataset have one set of columns.
struct Carried {
    py::list ids, dates;
    py::object col;
};

Carried carried_columns(py::handle parent, py::handle col, std::initializer_list<py::handle> frames) {
    Carried c;
    c.col = py::reinterpret_borrow<py::object>(col);
    py::object ids = py::getattr(parent, "id_feature_names", py::tuple());
    py::object dates = py::getattr(parent, "date_feature_names", py::tuple());
    if (py::len(ids) == 0 && py::len(dates) == 0) return c;
    py::list dropped;
    auto sort = [&](py::handle names, py::list& kept) {
        for (auto name : names) {
            int held = 0, given = 0;
            for (py::handle frame : frames) {
                py::object columns = py::getattr(frame, "columns", py::none());
                if (columns.is_none()) continue;  // no frame given, or one without column names
                ++given;
                held += truthy(columns.attr("__contains__")(name)) ? 1 : 0;
            }
            if (held == given) {
                kept.append(name);
            } else if (held == 0) {
                dropped.append(name);
            } else {
                raise(PyExc_ValueError, "make_repaired_dataset: the column " + text(py::repr(name)) +
                                            " of the parent dataset is in some of the repaired frames and not in "
                                            "others: give it in every split's features, or in none");
            }
        }
    };
    sort(ids, c.ids);
    sort(dates, c.dates);
    if (py::len(dropped) > 0 && !c.col.is_none() && PyMapping_Check(c.col.ptr())) {
        py::dict narrowed = builtin("dict")(c.col);
        py::object features = py::reinterpret_borrow<py::object>(narrowed.attr("get")("features_col", py::none()));
        if (!features.is_none()) {
            py::list kept;
            for (auto name : features)
                if (!dropped.contains(name)) kept.append(name);
            narrowed["features_col"] = kept;
        }
        c.col = narrowed;
    }
    return c;
}

}  // namespace

py::object make_repaired_dataset(Args& a) {
    py::object parent = a.named("parent_dataset");
    py::dict kw;
    const std::pair<const char*, const char*> keywords[] = {
        {"x_train", "x_train_r"}, {"y_train", "y_train_r"}, {"protected_train", "protected_train_r"},
        {"x_valid", "x_valid_r"}, {"y_valid", "y_valid_r"}, {"protected_valid", "protected_valid_r"},
        {"x_test", "x_test_r"},   {"y_test", "y_test_r"},   {"protected_test", "protected_test_r"},
        {"col", "col"}};
    for (const auto& [keyword, param] : keywords) kw[keyword] = a.named(param);
    // Ids and dates travel with their rows and stay ids and dates, never features.
    Carried carried =
        carried_columns(parent, a.named("col"), {a.named("x_train_r"), a.named("x_valid_r"), a.named("x_test_r")});
    kw["col"] = carried.col;
    if (py::len(carried.ids) > 0) kw["id_features"] = carried.ids;
    if (py::len(carried.dates) > 0) kw["date_features"] = carried.dates;
    kw["history"] = parent.attr("history");
    kw["protected_name"] = parent.attr("protected_name");
    kw["name"] = a.named("name");
    return module_attr("BiasPandasDataset")(**kw);
}

// ---------------------------------------------------------------------------------------------
// Resampling steps
// ---------------------------------------------------------------------------------------------

namespace {

// What distinguishes the three resampling steps.
struct Variant {
    const char* name;
    const char* tag;
};

const Variant kBiased{"ResampleBiasedSegmentsStep", "Repair - Resample biased groups"};
const Variant kUnbiased{"ResampleUnbiasedSegmentsStep", "Repair - Resample unbiased groups"};
const Variant kCustom{"ResampleCustomSegmentsStep", "Repair - Resample user-defined groups"};

const char* kBiasedListMissing =
    "failed to retrieve a list of biased segments from pipeline.store.biased_segment_labels during step "
    "ResampleBiasedSegmentsStep";
const char* kUnbiasedListMissing =
    "failed to retrieve a list of all segment labels from pipeline.store.all_segment_labels and a list of biased "
    "segments from pipeline.store.biased_segment_labels during step ResampleUnbiasedSegmentsStep";
const char* kBiasedMasksMissing =
    "Failed to resample segment during                    ResampleBiasedSegmentsStep because there is no mask      "
    "              to define it in pipeline.store.segment_masks[seg]";
const char* kUnbiasedMasksMissing =
    "Failed to resample segment during ResampleUnbiasedSegmentsStep because there is no mask to define it in "
    "pipeline.store.segment_masks[seg]";
const char* kMaskLength = "Length of mask for segment is shorter than the length of the training dataset";

// The row a step records in the store's `thresholds` list, and its tag, before anything else.
void record_settings(py::handle self, py::handle pipeline, const Variant& v) {
    py::object store = pipeline.attr("store");
    store.attr("set_default")("thresholds", py::list());
    py::list row;
    row.append(py::make_tuple(v.name, "ratio_resample", self.attr("ratio_resample")));
    store.attr("thresholds").attr("extend")(row);
    pipeline.attr("add_tag")(v.tag);
}

// A column's rows at positions, as a series named `name` with a fresh index; its values keep their
// type (extension types included).
py::object column_rows(py::handle series, const std::vector<std::int64_t>& positions, py::handle name) {
    py::object frame = cached_attr("pandas", "DataFrame")(py::dict(py::arg("values") = series.attr("array")));
    py::object taken = Rows(frame).take(positions);
    py::object column = taken.attr("iloc")[py::make_tuple(py::slice(none(), none(), none()), py::int_(0))];
    column.attr("name") = name;
    return column;
}

// A group drawn to more than this many rows per row of its own repeats those few rows rather than
// adding evidence; the step names every such group.
constexpr std::size_t kMostDrawsPerRow = 10;

// A group the draw stretched beyond what its rows support.
struct Stretched {
    std::string segment;  // the segment, as the warning names it
    int group;            // seg::Group
    std::size_t rows, drawn, copies;
    std::string note;  // the segment's other outcome, when it could not be drawn
};

// How a warning names a segment: a numbered segment with its rule when the store holds one, a
// caller's segment by its key.
std::string segment_text(py::handle key, py::handle rules) {
    std::string out = "segment " + text(py::repr(key));
    if (!rules.is_none() && PyMapping_Check(rules.ptr())) {
        py::object rule = rules.attr("get")(key, py::none());
        if (!rule.is_none()) out += " (" + text(rule) + ")";
    }
    return out;
}

std::string group_text(int group, const Outcomes& o) {
    const bool unprivileged = group == seg::kUnprivilegedPositive || group == seg::kUnprivilegedNegative;
    const bool positive = group == seg::kUnprivilegedPositive || group == seg::kPrivilegedPositive;
    return std::string(unprivileged ? "unprivileged " : "privileged ") +
           text(py::repr(unprivileged ? o.unprivileged : o.privileged)) + " with the " +
           (positive ? "positive outcome " : "negative outcome ") + text(py::repr(positive ? o.positive : o.negative));
}

std::string percent(double share) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.1f %%", 100.0 * share);
    return buffer;
}

// One warning for all the groups a run stretched, most copied first.
void warn_stretched(py::handle log, const Variant& v, std::vector<Stretched> found, const Outcomes& o,
                    const char* split, std::size_t repaired_rows) {
    if (found.empty()) return;
    std::stable_sort(found.begin(), found.end(), [](const Stretched& a, const Stretched& b) { return a.copies > b.copies; });
    std::string message = std::string(v.name) + ": the resampling drew " +
                          (found.size() == 1 ? "a group" : std::to_string(found.size()) + " groups") +
                          " to more than " + std::to_string(kMostDrawsPerRow) +
                          " times its rows, so copies of a few rows stand in for evidence the data does not hold";
    for (const Stretched& s : found)
        message += "; " + s.segment + ", " + group_text(s.group, o) + ": " + std::to_string(s.rows) + " " + split +
                   (s.rows == 1 ? " row" : " rows") + " drawn " + std::to_string(s.drawn) + " times, up to " +
                   std::to_string(s.copies) + " copies of one row, " +
                   percent(static_cast<double>(s.drawn) / static_cast<double>(repaired_rows)) +
                   " of the repaired training rows" + s.note;
    message += ". A model refitted on them learns these rows; read its figures with that in mind, or gather more "
               "rows of such groups.";
    log.attr("warning")(message);
}

// A split's feature frame with the dataset's id and date columns beside the features, in the
// dataset's column order: what a repaired dataset is made of, so ids and dates go with their rows.
py::object with_ids_and_dates(py::handle dataset, const std::string& split) {
    py::object features = dataset.attr(("features_" + split).c_str());
    const bool ids = py::len(py::getattr(dataset, "id_feature_names", py::tuple())) > 0;
    const bool dates = py::len(py::getattr(dataset, "date_feature_names", py::tuple())) > 0;
    if (!ids && !dates) return features;
    py::list parts;
    parts.append(features);
    if (ids) parts.append(dataset.attr(("id_features_" + split).c_str()));
    if (dates) parts.append(dataset.attr(("date_features_" + split).c_str()));
    py::object joined = cached_attr("pandas", "concat")(parts, py::arg("axis") = 1);
    py::object order = py::getattr(dataset, "all_feature_names", py::none());
    return order.is_none() ? joined : py::object(joined[py::list(order)]);
}

// Resamples `segments` ((key, mask) pairs, in order) of the pipeline's dataset into one repaired
// dataset named after the step, appended to the store's `repaired_datasets`; `resampling_indx`
// maps each key to its four samples, as positions among the segment's own rows.
void resample_segments(py::handle self, py::handle log, py::handle pipeline, const Variant& v,
                       const Outcomes& outcomes, py::handle dataset, const SourceSplit& split,
                       const std::vector<std::pair<py::object, py::object>>& segments) {
    py::object store = pipeline.attr("store");
    // The caller's segments may all be skipped; the steps that take the store's lists refuse an
    // empty repair before they get here.
    if (segments.empty()) {
        log.attr("warning")(std::string(v.name) + ": no segment to resample, no repaired dataset was made");
        return;
    }
    Rows features(with_ids_and_dates(dataset, split.name));
    const std::size_t n = features.size();
    py::array target = as_array(split.target.attr("to_numpy")()), protected_ = as_array(split.protected_.attr("to_numpy")());
    if (static_cast<std::size_t>(target.shape(0)) != n || static_cast<std::size_t>(protected_.shape(0)) != n)
        raise(PyExc_ValueError, "The dataset's features, target and protected values have different numbers of rows");
    Tests tests = row_tests(target, protected_, outcomes);

    seg::Partition partition(n);
    std::vector<std::int64_t> rows, carried;
    py::dict positions_by_segment;
    std::vector<Stretched> stretched;
    // Numbered segments are the identify run's, named with their rules; a caller's by their keys.
    py::object rules = &v == &kCustom ? none() : py::object(py::getattr(store, "segment_business_rules", none()));
    std::int64_t number = 0;
    for (const auto& [key, mask] : segments) {
        std::vector<std::int64_t> members = mask_positions(mask, n);
        std::vector<std::int64_t> mine = partition.claim(members, number++);
        std::vector<std::int64_t> cell;  // the rows this segment resamples, as split positions
        cell.reserve(mine.size());
        for (std::int64_t j : mine) cell.push_back(members[static_cast<std::size_t>(j)]);
        seg::GroupPositions groups = seg::group_positions(tests.view(), cell.data(), cell.size());
        Draw d = draw(groups, self.attr("ratio_resample"), pipeline.attr("random_seed"));
        for (int k = 0; k < 4; ++k) {
            const std::size_t own = groups.group[k].size(), drawn = d.picked[k].size();
            if (!d.drawn[k / 2] || own == 0 || drawn <= kMostDrawsPerRow * own) continue;
            // The other outcome left as it was for want of rows in one group: the groups' outcome
            // rates are what they were, whatever the counts now.
            const int other = k < 2 ? 2 : 0;
            std::string note;
            if (!d.drawn[other / 2])
                for (int g = other; g < other + 2; ++g)
                    if (groups.group[g].empty() && !groups.group[g == other ? other + 1 : other].empty())
                        note = " (the " + std::string(other == 0 ? "positive" : "negative") +
                               " outcome was not drawn: the " + (g % 2 == 0 ? "unprivileged" : "privileged") +
                               " group has no row with it, so the groups' outcome rates stay as they were)";
            stretched.push_back({segment_text(key, rules), k, own, drawn, seg::most_copies(d.picked[k]), note});
        }
        py::list samples;
        for (int k = 0; k < 4; ++k) {
            std::vector<std::int64_t> among_members;
            among_members.reserve(d.picked[k].size());
            for (std::int64_t i : d.picked[k]) {
                rows.push_back(cell[static_cast<std::size_t>(i)]);
                among_members.push_back(mine[static_cast<std::size_t>(i)]);
            }
            samples.append(position_array(among_members));
        }
        for (std::int64_t i : seg::outside_groups(groups, cell.size())) carried.push_back(cell[static_cast<std::size_t>(i)]);
        positions_by_segment[key] = py::tuple(samples);
    }
    std::vector<std::int64_t> unclaimed = partition.unclaimed();
    carried.insert(carried.end(), unclaimed.begin(), unclaimed.end());
    std::sort(carried.begin(), carried.end());
    rows.insert(rows.end(), carried.begin(), carried.end());
    warn_stretched(log, v, std::move(stretched), outcomes, split.name, rows.size());

    py::object x = features.take(rows);
    py::object y = column_rows(split.target, rows, dataset.attr("target_name"));
    py::object s = column_rows(split.protected_, rows, dataset.attr("protected_name"));
    py::object repaired = module_attr("make_repaired_dataset")(
        py::arg("parent_dataset") = dataset, py::arg("x_train_r") = x, py::arg("y_train_r") = y,
        py::arg("protected_train_r") = s, py::arg("x_valid_r") = with_ids_and_dates(dataset, "validation"),
        py::arg("y_valid_r") = dataset.attr("target_validation"),
        py::arg("protected_valid_r") = dataset.attr("protected_validation"),
        py::arg("x_test_r") = with_ids_and_dates(dataset, "testing"), py::arg("y_test_r") = dataset.attr("target_testing"),
        py::arg("protected_test_r") = dataset.attr("protected_testing"), py::arg("col") = dataset.attr("col"),
        py::arg("name") = v.name);
    py::object datasets;
    try {
        datasets = store.attr("repaired_datasets");
    } catch (py::error_already_set& e) {
        if (!is_error(e, PyExc_AttributeError)) throw;
        datasets = py::list();
        store.attr("repaired_datasets") = datasets;
    }
    datasets.attr("append")(repaired);
    store.attr("resampling_indx") = positions_by_segment;
}

// The segment list of a biased or unbiased step: its own `feature_list`, or (when None) the one it
// takes from the store and keeps. A list the store cannot give fails the step: a repair that ran on
// no segments must not pass for one that did.
py::object segment_list(py::handle self, py::handle store, bool biased) {
    py::object given = self.attr("feature_list");
    if (!given.is_none()) return given;
    py::object list;
    try {
        if (biased) {
            list = store.attr("biased_segment_labels");
        } else {
            py::object all = store.attr("all_segment_labels");
            py::object flagged = store.attr("biased_segment_labels");
            py::object rest = builtin("set")(all) - builtin("set")(flagged);
            list = builtin("sorted")(rest);
        }
    } catch (py::error_already_set& e) {
        if (!is_error(e, PyExc_AttributeError)) throw;
        py::raise_from(e, PyExc_AttributeError, biased ? kBiasedListMissing : kUnbiasedListMissing);
        throw py::error_already_set();
    }
    self.attr("feature_list") = list;
    return list;
}

// The number of (issue, segment) findings of the identify run whose segments the store holds, or
// -1 when no identify run left its summary there.
long flagged_findings(py::handle store) {
    py::object summary = py::getattr(store, "issues_summary", none());
    if (summary.is_none() || !truthy(summary.attr("__contains__")("segments"))) return -1;
    long found = 0;
    for (auto cell : summary[py::str("segments")]) {
        const Py_ssize_t n = PyObject_Length(cell.ptr());
        if (n < 0) {  // a cell that lists nothing readable: the summary says nothing this check can use
            PyErr_Clear();
            return -1;
        }
        found += static_cast<long>(n);
    }
    return found;
}

void resample_listed(py::handle self, py::handle log, py::handle pipeline, bool biased) {
    const Variant& v = biased ? kBiased : kUnbiased;
    record_settings(self, pipeline, v);
    py::object store = pipeline.attr("store");
    Outcomes outcomes = outcomes_of(store.attr("bias_params"));
    if (flagged_findings(store) == 0)
        log.attr("warning")(std::string(v.name) +
                            ": no bias source was flagged (the identify run found no issue in any segment), so this "
                            "repair rests on no finding: the segments are resampled all the same, and what changes in "
                            "the repaired model's figures comes from a new sample of the rows, not from a repaired "
                            "bias");
    py::object list = segment_list(self, store, biased);
    if (biased) log.attr("info")(py::str("Biased Segments = ") + py::str(list));
    py::object dataset = store.attr("dataset");
    SourceSplit split = source_split(dataset);

    std::vector<std::pair<py::object, py::object>> segments;
    py::set seen;
    for (auto key_h : list) {
        py::object key = py::reinterpret_borrow<py::object>(key_h);
        if (seen.contains(key)) continue;  // a segment listed twice is resampled once
        py::object masks;
        if (!guarded(log, PyExc_AttributeError, biased ? kBiasedMasksMissing : kUnbiasedMasksMissing,
                     [&] { masks = store.attr("segment_masks"); }))
            continue;
        seen.add(key);
        segments.emplace_back(key, masks[key]);
    }
    // A repair that makes nothing is no repair: the run fails rather than pass for one, and no later
    // step takes an earlier repair's dataset for this one's.
    if (segments.empty())
        raise(PyExc_ValueError,
              std::string(v.name) + ": no segment to resample, so no repaired dataset was made: " +
                  (py::len(list) == 0 ? (biased ? "no segment was ranked biased" : "every segment was ranked biased")
                                      : "the store holds no segment_masks for the listed segments"));
    resample_segments(self, log, pipeline, v, outcomes, dataset, split, segments);
}

void resample_biased(py::handle self, py::handle log, py::handle pipeline) { resample_listed(self, log, pipeline, true); }

void resample_unbiased(py::handle self, py::handle log, py::handle pipeline) {
    resample_listed(self, log, pipeline, false);
}

void resample_custom(py::handle self, py::handle log, py::handle pipeline) {
    record_settings(self, pipeline, kCustom);
    py::object store = pipeline.attr("store");
    Outcomes outcomes = outcomes_of(store.attr("bias_params"));
    py::object dataset = store.attr("dataset");
    SourceSplit split = source_split(dataset);
    const std::size_t n = py::len(split.features);
    std::vector<std::pair<py::object, py::object>> segments;
    for (auto item : self.attr("segment_masks").attr("items")()) {
        py::tuple pair(py::reinterpret_borrow<py::object>(item));
        if (py::len(pair[1]) != n) {
            log.attr("warning")(kMaskLength);
            continue;
        }
        segments.emplace_back(pair[0], pair[1]);
    }
    resample_segments(self, log, pipeline, kCustom, outcomes, dataset, split, segments);
}

std::vector<Param> required(std::initializer_list<const char*> names) {
    std::vector<Param> params;
    for (const char* name : names) params.push_back(p(name));
    return params;
}

void define_resample_step(py::module_& m, const char* name, Param list, kirv::pipeline::Execute execute) {
    kirv::pipeline::StepClass step;
    step.name = name;
    step.init_params = {p("self"), p("ratio_resample", 1), std::move(list)};
    step.init = store_parameters();
    step.execute = std::move(execute);
    step.execute_params = execute_params(true);
    step.execute_returns = none();
    kirv::pipeline::def_step(m, step);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Python binding
// ---------------------------------------------------------------------------------------------

void define_resample_biased_segments_step(py::module_& m) {
    define_resample_step(m, kBiased.name, p("feature_list").def(none()), resample_biased);
}

void define_resample_unbiased_segments_step(py::module_& m) {
    define_resample_step(m, kUnbiased.name, p("feature_list").def(none()), resample_unbiased);
}

void define_resample_group(py::module_& m) {
    def(m, "resample_group",
        required({"data", "label", "protected", "positive_outcome", "negative_outcome", "privileged", "unprivileged",
                  "ratio", "random_seed"}),
        resample_group);
}

void define_make_repaired_dataset(py::module_& m) {
    def(m, "make_repaired_dataset",
        required({"parent_dataset", "x_train_r", "y_train_r", "protected_train_r", "x_valid_r", "y_valid_r",
                  "protected_valid_r", "x_test_r", "protected_test_r", "y_test_r", "col", "name"}),
        make_repaired_dataset);
}

void define_resample_custom_segments_step(py::module_& m) {
    define_resample_step(m, kCustom.name, p("segment_masks").def(none()), resample_custom);
}

}  // namespace kirv::steps
