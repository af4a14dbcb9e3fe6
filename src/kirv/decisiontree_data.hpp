// What the nodes of one issue tree share: the table's columns read once into typed buffers (values,
// category codes, value orders), the codes of the values the tree scores against, and the per-row
// group and outcome flags. A node is a list of rows over it.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "core/issue_tree.hpp"
#include "interp/interp.hpp"

namespace kirv::decisiontree {

namespace py = pybind11;
namespace it = kirv::core::issue_tree;
using it::Row;

// The variable "the values the tree scores against" (`y`), where a column position is expected.
constexpr std::ptrdiff_t kY = -1;

struct NumericColumn {
    bool ready = false;
    std::vector<double> values;      // NaN for a missing value
    std::vector<std::int64_t> ints;  // integer columns with a value beyond 2^52: the exact integers
    it::NumKind kind = it::NumKind::F64;
    std::vector<Row> order;             // every row by value (for large nodes), made on demand
    std::vector<double> ordered_values;  // the values in that order
    bool ordered = false;
    bool failed = false;  // the values are not numbers
    bool times = false;   // counts of a column of dates or durations (see interp::time_counts)
    it::Numeric view() const;
    // The value a cut is compared at: float32 and float16 columns compare in their own precision.
    double comparable(double cut) const;
};

struct CodedColumn {
    bool ready = false;
    std::vector<std::int64_t> codes;  // -1 for a missing value
    std::int64_t count = 0;
    py::list uniques;   // the value of each code
    py::object lookup;  // dict value -> code; None when a value cannot be hashed
};

class TreeData {
public:
    TreeData(py::object x, py::object y);

    py::object x, y;
    std::size_t n = 0, n_cols = 0;
    py::list labels;

    // The column at `c` (kY: y) as numbers; NumPy's conversion error when it holds none.
    NumericColumn& numeric(std::ptrdiff_t c);
    // The column at `c` (kY: y) as category codes in order of first appearance.
    CodedColumn& coded(std::ptrdiff_t c);
    // Value orders of the numeric columns `cols` (made in parallel).
    void ensure_orders(const std::vector<std::size_t>& cols);
    // Drops the value orders (after growth).
    void release_orders();
    // The node's rows in ascending value order of column `c`.
    void sorted_rows(std::size_t c, const Row* rows, std::size_t m, it::SortedRows& out);

    // The column `c` of the table as a series; `y` restricted to rows as the tree's callers see it.
    py::object column(std::size_t c) const;
    py::object x_rows(const std::vector<Row>& rows, std::ptrdiff_t c) const;  // c == kY: y's values
    py::object rows_array(const std::vector<Row>& rows) const;

    // Per-row privileged / unprivileged / positive flags for these group values and class. The
    // class, like a group, is one value or a list of values (the tree-segment step gives it as a
    // one-element tuple), which a value of y equals as NumPy's `y == positive` broadcasts it.
    const std::vector<std::uint8_t>& flags(py::handle protected_label, py::handle privileged, py::handle unprivileged,
                                           py::handle positive);
    // Position of a column label (the first one equal to it); -1 when absent.
    std::ptrdiff_t position(py::handle label) const;
    // Distinct values of y (a missing value counts as one).
    std::int64_t y_distinct();

    it::Scratch scratch;
    std::vector<std::int64_t> slot;  // code -> branch scratch of growth, -1 when unused
    std::shared_ptr<void> user;      // what a kind of tree keeps beside the columns

private:
    std::vector<NumericColumn> numeric_;
    std::vector<CodedColumn> coded_;
    NumericColumn y_numeric_;
    CodedColumn y_coded_;
    std::vector<std::uint8_t> flags_;
    py::object flags_key_;
    std::int64_t y_distinct_ = -1;
};

// Rows a node gets when they are first needed (a tree whose nodes would otherwise hold long lists
// that differ by a few rows keeps them this way).
struct RowsSource {
    virtual ~RowsSource() = default;
    virtual std::size_t size() const = 0;
    virtual std::vector<Row> make() const = 0;
};

// The rows of one node (ascending) over its tree's data.
struct NodeRows {
    std::shared_ptr<TreeData> tree;
    // The rows; null until first needed when `source` gives them.
    mutable std::shared_ptr<const std::vector<Row>> rows;
    std::shared_ptr<const RowsSource> source;
    // The rows, made (and kept) when `source` gives them.
    const std::vector<Row>& list() const {
        if (!rows) rows = std::make_shared<const std::vector<Row>>(source->make());
        return *rows;
    }
    std::size_t size() const { return rows ? rows->size() : source->size(); }
    // What names this row set while it is shared: its source, or its list.
    const void* id() const { return source ? static_cast<const void*>(source.get()) : static_cast<const void*>(rows.get()); }
    // A NumPy boolean array over all rows, true for the node's rows.
    py::object mask() const;
};

// Gives a new node (`self`) its x, y and rows: those of a row set of the same x and y (a child), or
// the rows of a boolean mask over a tree of its own (a root; an empty mask selects every row). A
// mask given as an array is kept as the node's `mask`.
void attach_rows(py::handle self, py::handle x, py::handle y, py::handle mask);

// Registers the native row-set type on `m` (under no public name).
void register_node_rows(py::module_& m);
py::object wrap_rows(NodeRows rows);
// The node rows held by `obj`, or null when it is not a row set.
const NodeRows* as_rows(py::handle obj);

// `a == b` as the interpreter reads it (errors propagate).
bool py_eq(py::handle a, py::handle b);
// Whether `value` is among a group's values: one value, or a list (tuple, set, array) of values,
// as the array library's `isin` reads it.
bool in_group(py::handle value, py::handle group);

// Rows selected by a boolean mask of `n` entries (array, list or series; labels play no part).
std::vector<Row> rows_of_mask(py::handle mask, std::size_t n, const char* what);

// `name` as a property of the nodes of class `cls` (of `module`): made by `make` when first read
// and kept under `slot` in the node's attributes. Setting `mask` gives the node those rows.
py::object lazy_node_property(const std::string& module, const char* cls, const char* name, const char* slot,
                              std::function<py::object(py::handle)> make, const char* doc);

// A boolean array over a node's rows (`rows`), true for `subset` (ascending, within the node).
py::object node_mask(const std::vector<Row>& rows, const std::vector<Row>& subset);

// ---------------------------------------------------------------------------------------------
// Growth on an explicit stack
// ---------------------------------------------------------------------------------------------

// A tree grows depth first without recursion: while a growth is under way, the constructor of a
// node of the same tree leaves its expansion to it (`defer`), and the growth expands the node when
// its constructor returns.
struct Driver {
    const TreeData* tree = nullptr;
    py::object pending;
};
std::vector<Driver*>& drivers();

// Whether the growth under way on this thread takes over the expansion of `node` (of `tree`).
inline bool defer(const TreeData* tree, py::handle node) {
    std::vector<Driver*>& d = drivers();
    if (d.empty() || d.back()->tree != tree) return false;
    d.back()->pending = py::reinterpret_borrow<py::object>(node);
    return true;
}

// Grows `root` (of `tree`): `start(node, frame)` prepares a node's split (false: not split),
// `create(frame)` constructs the frame's next child and returns it, `done(frame)` tells whether
// every child of the frame is made; a child whose class overrides `build_decision_tree` (not
// `builtin_build`) is expanded by its own method.
template <class Frame, class Start, class Create, class Done>
void grow(py::handle root, const TreeData* tree, py::handle builtin_build, Start start, Create create, Done done) {
    Driver driver;
    driver.tree = tree;
    drivers().push_back(&driver);
    struct Pop {
        ~Pop() { drivers().pop_back(); }
    } pop;
    std::vector<Frame> stack;
    {
        Frame f;
        if (start(root, f)) stack.push_back(std::move(f));
    }
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (done(top)) {
            stack.pop_back();
            continue;
        }
        driver.pending = py::object();
        py::object child = create(top);
        if (!driver.pending || !driver.pending.is(child)) continue;
        driver.pending = py::object();
        py::object found = py::getattr(py::type::handle_of(child), "build_decision_tree", py::none());
        if (!found.is(builtin_build)) {
            child.attr("build_decision_tree")();
            continue;
        }
        Frame f;
        if (start(child, f)) stack.push_back(std::move(f));
    }
}

}  // namespace kirv::decisiontree
