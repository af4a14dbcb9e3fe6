// Data transforms over data frames and arrays: unknown values to NaN, dropping rows with missing
// values, and label encoding of categorical columns (with its inverse).
#include <pybind11/numpy.h>
#include "interp/lazy.hpp"

#include "core/missing.hpp"
#include "interp/frame_util.hpp"
#include "interp/interp.hpp"

namespace kirv::transforms {

namespace py = pybind11;
using namespace kirv::interp;

namespace {

const char* kModule = "kirv.transforms";

// The run of 30 spaces is part of the raised text, and the message for `cont_col` has 29, so code
// or tests comparing these messages must keep both widths as they stand.
const std::string kCatColMessage =
    "'cat_col' must not be empty. Please pass in the" + std::string(30, ' ') + "list of columns with categorical data ";
const std::string kContColMessage =
    "'cont_col' must not be empty. Please pass in the" + std::string(29, ' ') + "list of columns with continuous data ";

bool is_frame(py::handle data) { return py::isinstance(data, cached_attr("pandas", "DataFrame")); }
bool is_array(py::handle data) { return py::isinstance(data, cached_attr("numpy", "ndarray")); }

// Compares with None and nothing else, and looks at `cat_col` first, so when both are None the
// error names `cat_col`. Both label functions call it before they touch a column.
void check_columns(py::handle cont_col, py::handle cat_col) {
    if (cat_col.is_none()) raise(PyExc_ValueError, kCatColMessage);
    if (cont_col.is_none()) raise(PyExc_ValueError, kContColMessage);
}

// A frame of `columns` built column by column, then given the index of `like`.
py::object frame_with_index(py::dict columns_in_order, py::handle like) {
    py::object frame = cached_attr("pandas", "DataFrame")();
    // The dict's insertion order becomes the column order. The values passed in are plain arrays
    // from the encoders, so they are placed by position and row i of each array must belong to row
    // i of `like`.
    for (auto item : columns_in_order) set_frame_item(frame, item.first, item.second);
    frame.attr("index") = like.attr("index");
    return frame;
}

// Joining along axis 1 matches rows by index label, not by position. That is why callers first
// give the right-hand frame the index of the data: with a fresh 0..n-1 index, a filtered frame
// would pair the wrong rows or gain extra ones.
py::object side_by_side(py::handle left, py::handle right) {
    return cached_attr("pandas", "concat")(py::make_tuple(left, right), py::arg("axis") = 1);
}

}  // namespace

// Frames and arrays give a pair whose second item is None; other input gives a bare None. An array
// is passed through as the same object.
py::object convert_unknown_to_nan(py::object data, py::object unknown_symbol) {
    if (is_frame(data)) {
        // The replacement keeps the column types the values allow (object columns of numbers
        // become numeric again), without pandas' warning about that inference.
        py::object context = cached_attr("pandas", "option_context")("future.no_silent_downcasting", true);
        // The context manager is entered by hand, so both ways out of the replacement below have
        // to call `__exit__`; otherwise the pandas option would stay changed for the whole
        // process.
        context.attr("__enter__")();
        py::object replaced;
        try {
            replaced = data.attr("replace")(unknown_symbol, mod("numpy").attr("nan"));
        } catch (...) {
            context.attr("__exit__")(py::none(), py::none(), py::none());
            throw;
        }
        context.attr("__exit__")(py::none(), py::none(), py::none());
        // With the option set, `replace` leaves an object column as object, so the types are
        // inferred here as a separate step. For example, [1, "?", 3] becomes [1, NaN, 3] and then
        // a float64 column. Numbers stored as text stay text.
        replaced = replaced.attr("infer_objects")();
        return py::make_tuple(replaced, py::none());
    }
    if (is_array(data)) return py::make_tuple(data, py::none());
    return py::none();
}

// Returns the same shapes as `convert_unknown_to_nan`: a pair ending in None for frames and
// arrays, a bare None for the rest. Float tables take a direct route through the core routine;
// other arrays go through NumPy.
py::object dropna(py::object data) {
    if (is_frame(data)) return py::make_tuple(data.attr("dropna")(py::arg("axis") = 0), py::none());
    if (!is_array(data)) return py::none();
    auto array = py::reinterpret_borrow<py::array>(data);
    py::module_ np = mod("numpy");
    if (array.ndim() == 2 && array.dtype().kind() == 'f') {
        // Gives the core routine contiguous row-major doubles, copying when the input has another
        // layout or float width. A NaN stays NaN through the conversion, so the test result is
        // unaffected.
        auto table = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(array);
        auto rows = static_cast<std::size_t>(array.shape(0)), cols = static_cast<std::size_t>(array.shape(1));
        py::array_t<bool> keep(static_cast<py::ssize_t>(rows));
        // The bool array is written through a byte pointer, one byte per row, so the routine must
        // store just 0 or 1 there.
        core::rows_without_nan(table.data(), rows, cols, reinterpret_cast<std::uint8_t*>(keep.mutable_data()));
        // The mask selects from the original `array`, not from the converted table, so float32
        // input gives float32 output.
        return py::make_tuple(array[keep], py::none());
    }
    // Other arrays: NumPy's own test decides (and refuses what it cannot test).
    py::object mask = np.attr("isnan")(array).attr("any")(py::arg("axis") = 1);
    return py::make_tuple(array[np.attr("invert")(mask)], py::none());
}

// Replaces each categorical column by integer codes and returns the frame with the fitted
// encoders, keyed by column name. `decode_labels` needs that dict to undo the step.
py::tuple encode_labels(py::object data, py::object cont_col, py::object cat_col) {
    if (!is_frame(data)) raise(PyExc_TypeError, "'data' must be a Pandas DataFrame object");
    // The original order is noted now because joining puts the continuous columns first. With
    // columns a, b, c and b categorical, the joined frame runs a, c, b and is put back to a, b, c
    // at the end.
    py::object columns = data.attr("columns").attr("tolist")();
    check_columns(cont_col, cat_col);
    py::dict encoders, encoded;
    py::object LabelEncoder = cached_attr("sklearn.preprocessing", "LabelEncoder");
    for (auto name : cat_col) {
        py::object encoder = LabelEncoder();
        encoders[name] = encoder;
        // Labels are fitted as text, so codes follow text order: the values 2 and 10 become "2"
        // and "10", and "10" gets code 0. Decoding therefore gives back texts, not the original
        // numbers.
        py::object text = data[name].attr("astype")(py::reinterpret_borrow<py::object>((PyObject*)&PyUnicode_Type));
        encoder.attr("fit")(text);
        encoded[name] = encoder.attr("transform")(text);
    }
    py::object codes = frame_with_index(encoded, data);
    py::object joined = side_by_side(data.attr("loc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), cont_col)], codes);
    // Selecting by the full column list requires `cont_col` and `cat_col` together to name every
    // column of the data; one left out raises a KeyError here.
    return py::make_tuple(joined[columns].attr("copy")(), encoders);
}

// `encoder` is the dict returned by `encode_labels`, and each categorical column must hold codes
// its encoder knows. The result has the continuous columns first and then the decoded ones in the
// order of `cat_col`; the original order is not restored.
py::object decode_labels(py::object encoder, py::object data, py::object cont_col, py::object cat_col) {
    check_columns(cont_col, cat_col);
    py::dict decoded;
    for (auto name : cat_col) decoded[name] = encoder[name].attr("inverse_transform")(data[name]);
    py::object labels = frame_with_index(decoded, data);
    py::object continuous = data.attr("loc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), cont_col)];
    return side_by_side(continuous, labels).attr("copy")();
}

// ---------------------------------------------------------------------------------------------
// Python binding
// ---------------------------------------------------------------------------------------------

void init(py::module_& m) {
    m.attr("pd") = mod("pandas");
    m.attr("np") = mod("numpy");
    lazy_attrs(m, {lazy("LabelEncoder", "sklearn.preprocessing", "LabelEncoder")});

    auto static_method = [](const char* cls, const char* name, std::vector<Param> params, Impl impl) {
        // Appended after the method's own parameters because the handlers below read their
        // arguments by position; placed earlier it would shift a[0], a[1] and so on.
        params.push_back(p_kwargs());
        return staticmethod(method(kModule, cls, name, std::move(params), std::move(impl)));
    };
    auto none = [] { return py::object(py::none()); };

    py::dict unknown;
    unknown["encode"] = static_method("ConvertUnknownToNaN", "encode",
                                      {p("data").def(py::none()), p("unknown_symbol", "?")},
                                      [](Args& a) { return convert_unknown_to_nan(a[0], a[1]); });
    m.attr("ConvertUnknownToNaN") = make_class(kModule, "ConvertUnknownToNaN", py::tuple(), unknown);

    py::dict drop;
    drop["encode"] = static_method("Dropna", "encode", {p("data").def(py::none())}, [](Args& a) { return dropna(a[0]); });
    m.attr("Dropna") = make_class(kModule, "Dropna", py::tuple(), drop);

    py::dict labels;
    labels["encode"] = static_method(
        "EncodeLabels", "encode", {p("data").def(none()), p("cont_col").def(none()), p("cat_col").def(none())},
        [](Args& a) { return py::object(encode_labels(a[0], a[1], a[2])); });
    labels["decode"] = static_method(
        "EncodeLabels", "decode",
        {p("encoder").def(none()), p("data").def(none()), p("cont_col").def(none()), p("cat_col").def(none())},
        [](Args& a) { return decode_labels(a[0], a[1], a[2], a[3]); });
    m.attr("EncodeLabels") = make_class(kModule, "EncodeLabels", py::tuple(), labels);
}

KIRV_MODULE("kirv.transforms", init);

}  // namespace kirv::transforms
