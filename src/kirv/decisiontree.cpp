// Bias-source issue trees: recursive segment trees over the rows of a data frame in which every node
// is a tree object of the tree's own class. The skew tree scores the gap in positive-outcome rate
// between the privileged and the unprivileged rows, the proxy tree how strongly a feature stands in
// for the protected attribute, the correlation tree how much a feature's correlation with the
// target differs between the two groups.
//
// A node keeps its rows as a list over the tree's shared column buffers; its boolean `mask` and its
// `x_mask` / `y_mask` are made when read. Growth runs on an explicit stack, depth first.
#include "interp/counts.hpp"
#include "interp/distinct.hpp"
#include "interp/time_values.hpp"
#include "kirv/decisiontree_scoring.hpp"

#include "kirv/datasets/frame_condition.hpp"

#include <cmath>
#include <limits>

namespace kirv::decisiontree {

using namespace kirv::interp;

namespace {

// Settles a node's configuration, scores its rows, grows its subtree and registers the node
// classes with Python. A constructor resolves the configuration, attaches the rows, computes the
// score and then starts growth unless told not to. Growth alternates between start, which asks for
// the best split and deals the rows out to branches, and create_split_node, which constructs the
// child of the next branch with the parent's configuration as keyword arguments. The nodes of one
// tree share its column data through their NodeRows, while the module-wide State holds default
// measures and base methods, so init has to fill it before a tree is made.
const char* kModule = "kirv.decisiontree";

py::object none() { return py::none(); }

// ---------------------------------------------------------------------------------------------
// Configuration of the bias trees
// ---------------------------------------------------------------------------------------------

// Whether a list of column labels names a column: at least one label tests true.
bool has_name(py::handle labels) {
    // An empty list and a list of blank labels such as [""] both name nothing, so resolve_config
    // goes on to work out that list itself.
    for (auto label : labels)
        if (truthy(label)) return true;
    return false;
}

// The fallback serves only for an absent key: a key that is present with the value None gives
// None.
py::object get_or(py::dict d, const char* key, py::object fallback) {
    py::str k(key);
    if (d.contains(k)) return d[k];
    return fallback;
}

// Distinct values of a column or of y, missing values left out, in ascending order (values that
// cannot be ordered together: by type name, then text), so that the choice of a group value or
// class is the same in every process.
py::list sorted_distinct(py::object values) {
    py::object pd = mod("pandas");
    // A y given as a plain list or array has no dropna, so it is made a Series first.
    if (!py::isinstance(values, cached_attr("pandas", "Series"))) values = pd.attr("Series")(mod("numpy").attr("asarray")(texts_kept(values)));
    py::list distinct(interp::unique(values.attr("dropna")()));
    py::object sorted = builtin("sorted");
    // The plain sort is tried first because it gives the natural order of numbers and texts. Only
    // a TypeError, which Python raises for values such as 3 and "a" that have no common order,
    // leads on to the fallback; every other error is passed on.
    try {
        return sorted(distinct);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) throw;
    }
    // The key is a pair of texts, so it can be compared whatever the values are. Within one type
    // the order is then that of the text and not of the number: the Python values 9, 10 and "a"
    // come out as 10, 9, "a", because "10" sorts before "9" and "int" before "str".
    py::cpp_function key([](py::handle v) {
        return py::make_tuple(py::type::handle_of(v).attr("__name__"), py::str(v));
    });
    return sorted(distinct, py::arg("key") = key);
}

// The first value of `candidates` that is not among `given` (one value or a list of values).
py::object first_other(const py::list& candidates, py::handle given, const std::string& what) {
    // With candidates A, B, C and the list [A, B] as given, the result is C; with the single value
    // A it is B.
    for (auto c : candidates)
        if (!in_group(c, given)) return py::reinterpret_borrow<py::object>(c);
    // Reached when the given value or values cover every candidate, for example a protected column
    // that holds only "M" with "M" named as the privileged value. The error is raised as a
    // KeyError that lists the values, so that a one-group column is not scored as if it had two
    // groups.
    PyErr_SetObject(PyExc_KeyError,
                    py::str("no value left for " + what + ": the values are " + py::repr(candidates).cast<std::string>() +
                            " and " + py::repr(given).cast<std::string>() + " is taken")
                        .ptr());
    throw py::error_already_set();
}

// Resolves a pair of values of which either may be missing (None): the missing one becomes the
// first distinct value other than the given one; with both missing, `second` takes the first value
// and `first` the next.
void resolve_pair(py::dict config, py::handle self, const char* first_key, const char* second_key,
                  const std::function<py::object()>& values, const std::string& what) {
    // An absent key and an explicit None are treated alike from here on.
    py::object first = get_or(config, first_key, none());
    py::object second = get_or(config, second_key, none());
    if (!first.is_none() && !second.is_none()) {
        self.attr(first_key) = first;
        self.attr(second_key) = second;
        return;
    }
    // `values` is a function so that the column is read and sorted only when a value has to be
    // chosen. Children are constructed with both values in their configuration and return above,
    // which spares this pass for each node.
    py::list candidates = sorted_distinct(values());
    if (!first.is_none()) {
        second = first_other(candidates, first, second_key);
    } else if (!second.is_none()) {
        first = first_other(candidates, second, first_key);
    } else {
        if (candidates.empty())
            raise(PyExc_KeyError, "no value for " + std::string(second_key) + ": " + what + " holds no value");
        // For y with the values 0 and 1 and neither class given, negative_class takes 0 and
        // positive_class takes 1. The first key's value is chosen after the second's because it
        // must differ from it.
        second = candidates[0];
        first = first_other(candidates, second, first_key);
    }
    self.attr(first_key) = first;
    self.attr(second_key) = second;
    // The choice is written back to the configuration as well as to the node, since
    // create_split_node passes the configuration on to the children; every node below then
    // compares the same two values.
    config[first_key] = first;
    config[second_key] = second;
}

// The kind lists, with the labels as the frame has them, in column order.
py::list labels_where(py::handle x, const std::function<bool(py::handle)>& keep) {
    // Walking the frame's columns rather than the caller's lists keeps the labels' own types and
    // the frame's order in the result.
    py::list out;
    for (auto label : x.attr("columns"))
        if (keep(label)) out.append(label);
    return out;
}

// Fills every gap in the keyword arguments of a tree's constructor and sets the results as
// attributes of the node. Each value that is worked out here is also stored in `config`, so a
// child built from that configuration finds it given and does not guess again. It must run before
// base_init, whose scoring hooks read these attributes.
void resolve_config(py::handle self, py::handle x, py::handle y, py::dict config) {
    State& s = state();
    // The attribute and the local name refer to the same dict, so the entries written further down
    // show up in the node's `config` too.
    self.attr("config") = config;
    py::object continuous = get_or(config, "continuous", py::list());
    py::object categorical = get_or(config, "categorical", py::list());
    struct Role {
        const char* key;
        py::object fallback;
    };
    const Role roles[] = {{"cont_cont_measure", s.pearsons},
                          {"cat_cat_measure", s.cramersv},
                          {"cat_cont_measure", s.rankbiserial},
                          {"binary_cont_measure", s.pointbiserial}};
    // A measure named by the caller takes precedence over the module's default for that pairing of
    // column kinds.
    std::vector<std::pair<const char*, py::object>> measures;
    for (auto& r : roles) measures.emplace_back(r.key, get_or(config, r.key, r.fallback));
    for (auto& [key, value] : measures) config[key] = value;

    bool cat_named = has_name(categorical), cont_named = has_name(continuous);
    // One named list is enough: the other becomes its complement in the frame. With columns a, b,
    // c and categorical [a], continuous becomes [b, c]. When both lists are named they are taken
    // as they are, and a column in neither stays in neither.
    if (!(cat_named && cont_named)) {
        if (!cat_named && cont_named) {
            py::object cont = continuous;
            categorical = labels_where(x, [&](py::handle l) { return !contains(cont, l); });
        } else if (cat_named) {
            py::object cat = categorical;
            continuous = labels_where(x, [&](py::handle l) { return !contains(cat, l); });
        } else {
            // The guess names columns by their text; the lists keep the frame's own labels.
            py::tuple guess = s.guess(x, x.attr("columns"));
            py::set cat_names, cont_names;
            for (auto v : guess[0]) cat_names.add(py::str(v));
            for (auto v : guess[1]) cont_names.add(py::str(v));
            // The categorical test comes first, so a column whose name the guess puts in both sets
            // is categorical only, and one in neither set is left out of both lists.
            categorical = labels_where(x, [&](py::handle l) { return cat_names.contains(py::str(l)); });
            continuous = labels_where(x, [&](py::handle l) { return !cat_names.contains(py::str(l)) &&
                                                                      cont_names.contains(py::str(l)); });
        }
        config["continuous"] = continuous;
        config["categorical"] = categorical;
    }
    self.attr("continuous") = continuous;
    self.attr("categorical") = categorical;
    for (auto& [key, value] : measures) self.attr(key) = value;

    py::object threshold = get_or(config, "threshold", py::float_(0.5));
    self.attr("threshold") = threshold;
    config["threshold"] = threshold;
    py::object score_feature = get_or(config, "score_feature", none());
    self.attr("score_feature") = score_feature;
    config["score_feature"] = score_feature;
    // Without a `protected` entry the first column of the frame is the protected one, so the
    // column order matters to callers who leave it out.
    py::object first_label = x.attr("columns")[py::int_(0)];
    py::object protected_label = get_or(config, "protected", first_label);
    self.attr("protected") = protected_label;
    config["protected"] = protected_label;

    // The groups are drawn from the protected column, so this has to follow the choice of that
    // column above.
    resolve_pair(config, self, "privileged", "unprivileged",
                 [&] { return py::object(x[protected_label]); }, "the protected column");
    resolve_pair(config, self, "positive_class", "negative_class",
                 [&] { return py::reinterpret_borrow<py::object>(y); }, "y");
}

// ---------------------------------------------------------------------------------------------
// Node construction
// ---------------------------------------------------------------------------------------------

void base_init(py::handle self, py::handle x, py::handle y, py::handle mask, py::handle depth, py::handle min_samples,
               py::handle max_depth, py::handle build, py::handle segment_name) {
    // Constructs the common part of a node. The scoring steps are called as Python attributes, so
    // a subclass's own versions run; they may read every attribute set before them, but `score` is
    // still NaN until calculate_score returns.
    check_growth_limits(min_samples, max_depth);
    attach_rows(self, x, y, mask);
    // This is a copy and not a reference, so the shared tree and the row list stay alive while the
    // Python hooks below run.
    const NodeRows rows = node_rows(self);
    self.attr("children") = py::list();
    self.attr("score") = py::float_(std::numeric_limits<double>::quiet_NaN());
    self.attr("split_column") = none();
    self.attr("split_items") = py::list();
    self.attr("depth") = depth;
    self.attr("min_samples") = min_samples;
    self.attr("max_depth") = max_depth;
    self.attr("number_of_samples") = py::int_(rows.rows->size());
    self.attr("number_of_features") = py::int_(rows.tree->n_cols);
    self.attr("segment_name") = segment_name;
    // The measure has to be in place before the score is computed, since calculate_score may use
    // what this hook sets up.
    self.attr("initialize_score_measure")();
    self.attr("score") = self.attr("calculate_score")();
    // A child constructed with build false ends here: it has its score and row count but an empty
    // `children` list.
    if (!truthy(build)) return;
    if (debug_on()) {
        std::string name = py::str(segment_name);
        std::string tail = py::str(self.attr("number_of_samples")).cast<std::string>() +
                           " samples and score = " + py::str(self.attr("score")).cast<std::string>();
        debug(name.empty() ? "Expanding root with " + tail : "Expanding node for " + name + " with " + tail);
    }
    // create_split_node constructs children with build true while their tree is already growing.
    // Starting their growth from here would nest one constructor call inside another for each
    // level, so a node that defer accepts returns at once.
    if (defer(rows.tree.get(), self)) return;
    self.attr("build_decision_tree")();
}

// ---------------------------------------------------------------------------------------------
// Growth
// ---------------------------------------------------------------------------------------------

struct Branch {
    // How the rows of this branch relate to `value`. It starts as Le, Gt or Eq and may be changed
    // to NotLe or Missing once the rows are dealt out; create_split_node picks the wording of the
    // clause by it.
    Split op;
    py::object value;
    std::vector<Row> rows;
};

// The state of one node during growth: start fills it and create_split_node takes one branch per
// call until `next` reaches the number of branches. `cls` is the node's actual Python type, so
// children of a subclass are of that subclass.
struct Frame {
    py::object node;
    py::object cls;
    py::object column_name;
    std::vector<Branch> branches;
    std::size_t next = 0;
};

// Rows of each equality branch, in one pass over the parent's rows where the values can be
// looked up among the column's codes; the branch of the missing value holds the rows without one.
void equality_rows(TreeData& t, const std::vector<Row>& rows, std::size_t c, std::vector<Branch>& branches) {
    // Codes let a row find its branch by one array lookup, however many branches there are.
    // Suppose the branches are "a" with code 0, "b" with code 1 and the missing value, and the
    // rows carry the codes 1, 0, -1, 1: then "b" gets the first and fourth row, "a" the second and
    // the missing branch the third.
    CodedColumn& col = t.coded(static_cast<std::ptrdiff_t>(c));
    std::vector<std::int64_t> code_of(branches.size(), -2);  // -2: compare with the frame library
    std::ptrdiff_t missing = -1;
    for (std::size_t b = 0; b < branches.size(); ++b) {
        code_of[b] = value_code(col, branches[b].value);
        // Only the first branch with code -1 becomes the Missing branch; its op is changed here so
        // that its clause is later written from the other branches' values instead of from its
        // own.
        if (code_of[b] == -1 && missing < 0) {
            missing = static_cast<std::ptrdiff_t>(b);
            branches[b].op = Split::Missing;
        }
    }
    // `slot` maps a code to its branch, with -1 for no branch. It belongs to the tree and is
    // reused from node to node, so its size follows the column with the most codes and it need not
    // be allocated and filled anew for each split.
    std::vector<std::int64_t>& slot = t.slot;
    if (static_cast<std::int64_t>(slot.size()) < col.count) slot.resize(static_cast<std::size_t>(col.count), -1);
    std::vector<std::int64_t> used;
    for (std::size_t b = 0; b < branches.size(); ++b)
        if (code_of[b] >= 0 && slot[code_of[b]] < 0) {
            slot[code_of[b]] = static_cast<std::int64_t>(b);
            used.push_back(code_of[b]);
        }
    // Rows whose code no branch asks for are dropped here, and so are rows without a value when
    // there is no missing branch. The remaining rows keep the parent's order.
    for (Row r : rows) {
        std::int64_t code = col.codes[r];
        if (code >= 0 && slot[code] >= 0) branches[slot[code]].rows.push_back(r);
        else if (code < 0 && missing >= 0) branches[static_cast<std::size_t>(missing)].rows.push_back(r);
    }
    // Only the entries that were set are put back to -1, which costs one step per branch instead
    // of one per code. Without this the next call would read leftover branch numbers, possibly of
    // another column, and put rows in the wrong branch or index past the end of `branches`.
    for (std::int64_t code : used) slot[code] = -1;
    for (std::size_t b = 0; b < branches.size(); ++b) {
        // A value that has no usable code is compared with the whole row list on its own, so it
        // costs a full pass for each such branch.
        if (code_of[b] == -2) branches[b].rows = compare_rows(t, rows, c, Split::Eq, branches[b].value);
        else if (code_of[b] >= 0 && static_cast<std::size_t>(slot.size()) > 0) {
            // A value listed twice: the later branch gets the same rows.
            for (std::size_t e = 0; e < b; ++e)
                if (code_of[e] == code_of[b]) branches[b].rows = branches[e].rows;
        }
    }
}

// Escapes a text so that it can stand between quotes in a rule. Only the quote character passed in
// gets a backslash: with '"' the text say "hi" becomes say \"hi\", while an apostrophe stays as it
// is. The backslash itself is doubled, otherwise a text ending in one would swallow the closing
// quote.
std::string escape_text(const std::string& s, char quote) {
    std::string out;
    for (char ch : s) {
        switch (ch) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\x00"; break;  // a NUL no database stores, as the other trees write it
            default:
                if (ch == quote) out += '\\';
                out += ch;
        }
    }
    return out;
}

// A cut of a column of dates or durations as the date or duration its rules write (see
// interp::time_threshold), from the rows at or below it, `left`; null for any other column or value.
py::object time_cut(TreeData& t, std::size_t c, py::handle value, const std::vector<Row>& left) {
    // An empty object, not None, is returned for columns and values that hold no time; start tests
    // it as a condition and then keeps the number as the cut.
    NumericColumn* col = numeric_or_null(t, c);
    double cut;
    if (!col || !col->times || !real_number(value, cut)) return py::object();
    py::object column = t.column(c);
    auto ints = time_ints(column).cast<py::array_t<std::int64_t, py::array::c_style>>();
    const std::int64_t* counts = ints.data();
    // The smallest 64-bit integer is how NumPy stores a missing date or duration. Since `floor`
    // starts there and only larger counts replace it, missing values never win: counts of 3, 7 and
    // missing give 7, and a left side without any value leaves `floor` unchanged, which the third
    // argument below reports as false.
    constexpr std::int64_t kMissing = std::numeric_limits<std::int64_t>::min();
    std::int64_t floor = kMissing;
    for (Row r : left)
        if (counts[r] > floor) floor = counts[r];
    return time_threshold(column.attr("dtype"), cut, floor != kMissing, floor);
}

// Non-empty and made only of characters with the Unicode numeric property.
bool numeric_text(py::handle text) { return truthy(text.attr("isnumeric")()); }

// Prepares the branches of a node; false when it is not to be split.
bool start(py::handle node, Frame& frame) {
    // Asks the node's own methods, in turn, whether it is a leaf, what its best split is and
    // whether it should stop; only then are rows dealt out. Children from an earlier growth are
    // dropped first, so growing a node again does not append to the old ones.
    node.attr("children") = py::list();
    if (truthy(node.attr("isleaf")())) return false;
    py::object result = node.attr("find_best_split")();
    // The result may come from a Python override, so any iterable is accepted, and a wrong length
    // gives the messages Python itself uses for unpacking.
    py::list items_of_result(py::reinterpret_borrow<py::object>(result));
    std::size_t got = items_of_result.size();
    if (got > 3) raise(PyExc_ValueError, "too many values to unpack (expected 3)");
    if (got < 3) raise(PyExc_ValueError, "not enough values to unpack (expected 3, got " + std::to_string(got) + ")");
    py::object score = items_of_result[0];
    // The split is stored before the tests that can still refuse it, so a node that is stopped
    // here keeps the column and values it would have split on.
    node.attr("split_column") = items_of_result[1];
    node.attr("split_items") = items_of_result[2];
    py::object split_column = items_of_result[1];
    py::object split_items = items_of_result[2];
    const NodeRows& nr = node_rows(node);
    TreeData& t = *nr.tree;
    py::object column_name = none();
    std::size_t c = 0;
    if (!split_column.is_none()) {
        // The split names a column by index, and the label found here is what the clauses show.
        c = column_position(t, split_column);
        column_name = t.labels[c];
    }
    if (debug_on())
        debug("Best split is for feature " + py::str(column_name).cast<std::string>() + " for values " +
              py::str(split_items).cast<std::string>() + " with score " + py::str(score).cast<std::string>());
    if (truthy(node.attr("stop_split")())) return false;
    if (py_eq(score, py::float_(0.0))) return false;
    // The number of values decides the kind of split, not the kind of column: one value makes a
    // threshold split, two or more make one equality branch each, and none means no split.
    py::list items(split_items);
    if (items.empty()) return false;
    if (split_column.is_none()) raise(PyExc_TypeError, "the best split names no column but lists split values");
    frame.node = py::reinterpret_borrow<py::object>(node);
    frame.cls = py::reinterpret_borrow<py::object>(py::type::handle_of(node));
    frame.column_name = column_name;
    const std::vector<Row>& rows = *nr.rows;
    if (items.size() == 1) {
        Branch le{Split::Le, items[0], {}}, gt{Split::Gt, items[0], {}};
        // The rows without a value are on the right, as the search scored the split: its clause is
        // then the negation of the left one, which selects them too.
        if (threshold_rows(t, rows, c, items[0], le.rows, gt.rows)) gt.op = Split::NotLe;
        // Over dates and durations the rules write the cut as a date or duration of the column.
        if (py::object when = time_cut(t, c, items[0], le.rows)) le.value = gt.value = when;
        frame.branches.push_back(std::move(le));
        frame.branches.push_back(std::move(gt));
    } else {
        for (auto v : items) frame.branches.push_back(Branch{Split::Eq, py::reinterpret_borrow<py::object>(v), {}});
        equality_rows(t, rows, c, frame.branches);
    }
    // A split that leaves every row of the node in one branch is no split: that branch would repeat
    // the node. The node keeps the split it found, as a stopped node does, and gets no children.
    std::size_t holding = 0;
    // Each branch that holds at least one row counts once. Empty branches are kept when two others
    // hold rows, and they become children with no rows.
    for (const Branch& b : frame.branches) holding += !b.rows.empty();
    if (holding < 2) {
        frame.branches.clear();
        return false;
    }
    return true;
}

// The text of a split value in a clause: the label an encoder decodes it to, or the value's own
// text. Values compared for equality are written so that the rule reads back as a condition: a
// number bare (a truth value as 1 or 0), a text between double quotes (a decoded label too,
// unless it is numeric text).
std::string value_text(py::handle config_obj, py::handle column_name, py::handle value, bool equality) {
    // An encoder for the column takes precedence over the value's own type: the code is turned
    // back into its label and the label is what gets written. A code 2 that decodes to clerk is
    // shown as "clerk" with quotes in an equality clause, and a label 12 is shown bare.
    py::dict config = py::reinterpret_borrow<py::dict>(config_obj);
    py::str enc_key("encoders");
    if (config.contains(enc_key) && truthy(config[enc_key])) {
        py::object encoders = config[enc_key];
        if (contains(encoders, column_name)) {
            py::list one;
            one.append(builtin("int")(value));
            py::object label = py::str(encoders[column_name].attr("inverse_transform")(one)[py::int_(0)]);
            std::string shown = escape_text(py::str(label), '"');
            return equality && !numeric_text(label) ? "\"" + shown + "\"" : shown;
        }
    }
    double number;
    // A date or duration reads back only as its text between quotes.
    if (is_time_value(value)) return "\"" + escape_text(py::str(value), '"') + "\"";
    // In an equality clause a true value is written 1; in a threshold clause it keeps its Python
    // text, True.
    if (PyBool_Check(value.ptr()) || py::isinstance(value, cached_attr("numpy", "bool_")))
        return equality ? (truthy(value) ? "1" : "0") : py::str(value).cast<std::string>();
    std::string shown = escape_text(py::str(value), '"');
    if (!equality || real_number(value, number)) return shown;
    return "\"" + shown + "\"";
}

// Builds the next child of the frame's node; the child to grow, or None.
py::object create_split_node(Frame& f) {
    // Taking the branch advances `next`, which is also what tells the growth loop that the frame
    // is used up.
    Branch& b = f.branches[f.next++];
    py::handle node = f.node;
    const NodeRows& parent = node_rows(node);
    // resolve_config sets this attribute and base_init itself does not, so a tree class that
    // derives from the base class directly has to provide a `config` dict before it can be split.
    py::object config = node.attr("config");
    std::string column = datasets::frame_condition::quoted_column(f.column_name);
    std::string clause;
    if (b.op == Split::Missing) {
        // The rows without a value: those of the node equal to none of the other branches' values.
        for (const Branch& other : f.branches) {
            // Skips the missing branch itself. With the branches "a", "b" and missing on a column
            // job, the clause says that job equals neither: not job == "a" and not job == "b".
            if (other.op != Split::Eq) continue;
            if (!clause.empty()) clause += " and ";
            clause += "not " + column + " == " + value_text(config, f.column_name, other.value, true);
        }
    } else {
        const char* symbol = b.op == Split::Le ? "<=" : b.op == Split::Gt ? ">" : b.op == Split::NotLe ? "<=" : "==";
        clause = std::string(b.op == Split::NotLe ? "not " : "") + column + " " + symbol + " " +
                 value_text(config, f.column_name, b.value, b.op == Split::Eq);
    }
    std::string parent_name = py::str(node.attr("segment_name"));
    // Names grow from the root down, so a node's name is the full condition on its rows: the
    // clause "not age <= 40" below a parent named "job == "a"" is joined to it with " and ".
    std::string name = parent_name.empty() ? clause : parent_name + " and " + clause;
    if (debug_on()) debug("Creating split " + name);

    // The count is read before the rows are moved into the child's list, which leaves `b.rows`
    // unusable. The values of the branches must stay, because the clause of a later missing branch
    // is written from them.
    std::size_t count = b.rows.size();
    py::object depth = py::object(node.attr("depth")) + py::int_(1);
    py::object min_samples = node.attr("min_samples");
    // A child below the minimum size is constructed and scored but not grown. The same holds for
    // one as large as its parent, which can happen when a split lists the same value twice and
    // both branches receive every row; growing it would repeat the parent without end.
    bool build = !py_lt(py::int_(count), min_samples) && count < parent.rows->size();
    NodeRows rows{parent.tree, std::make_shared<const std::vector<Row>>(std::move(b.rows))};
    py::dict kwargs;
    // The child gets the whole frame and the whole y; which rows are its own is told by the `mask`
    // entry alone, which carries the row list in wrapped form instead of a boolean array.
    kwargs["x"] = node.attr("x");
    kwargs["y"] = node.attr("y");
    kwargs["mask"] = wrap_rows(std::move(rows));
    kwargs["depth"] = depth;
    kwargs["min_samples"] = min_samples;
    kwargs["max_depth"] = node.attr("max_depth");
    kwargs["segment_name"] = py::str(name);
    kwargs["build"] = py::bool_(build);
    // The configuration goes in as separate keyword arguments, the way the root received it, so
    // the child's constructor collects it into a `config` of its own.
    for (auto item : py::reinterpret_borrow<py::dict>(config)) kwargs[item.first] = item.second;
    // A correlation tree's children measure with the flag of their root.
    if (py::hasattr(node, "target_continuous") && !kwargs.contains("target_continuous"))
        kwargs["target_continuous"] = node.attr("target_continuous");
    py::object child = f.cls(**kwargs);
    // The child joins the list only after its constructor has returned, so one that throws leaves
    // no half-made entry in `children`.
    node.attr("children").attr("append")(child);
    return child;
}

// Grows the subtree below `self`. The column names are checked and the sort orders released only
// when drivers() is empty, so a call made while a tree is being grown leaves the shared orders in
// place for the nodes still to come.
void build_decision_tree(py::handle self) {
    const TreeData* tree = node_rows(self).tree.get();
    // Every column a split may name must be nameable in a rule, which is known before any split.
    if (drivers().empty() && py::hasattr(self, "categorical") && py::hasattr(self, "continuous")) {
        py::object categorical = self.attr("categorical"), continuous = self.attr("continuous");
        py::object protected_label = py::getattr(self, "protected", none());
        py::object score_feature = py::getattr(self, "score_feature", none());
        // The text quoted_column returns is dropped; the call is made for its check of the label.
        // A column that cannot be written in a rule is thus reported before any child exists,
        // instead of halfway through growth. The protected column and the score feature are passed
        // over because no split names them.
        for (auto label : tree->labels)
            if ((contains(categorical, label) || contains(continuous, label)) && !py_eq(label, protected_label) &&
                !py_eq(label, score_feature))
                datasets::frame_condition::quoted_column(label);
    }
    // start prepares a frame, create_split_node yields its children one at a time, and the last
    // function says when every branch has been taken.
    grow<Frame>(self, tree, state().build, start, create_split_node,
                [](const Frame& f) { return f.next == f.branches.size(); });
    if (drivers().empty()) node_rows(self).tree->release_orders();
}

// ---------------------------------------------------------------------------------------------
// Listing and print-out
// ---------------------------------------------------------------------------------------------

py::str display_name(py::handle node) {
    // The root's name is empty by default, and an empty key would say little in a listing, so it
    // is shown as "all".
    py::object name = node.attr("segment_name");
    if (!truthy(name)) return py::str("all");
    return py::str(name);
}

// Depth-first walk: `take(node)` adds the node and returns true, or returns false to visit its
// children in order.
py::dict collect(py::handle root, const std::function<bool(py::handle)>& take) {
    // A node that is taken hides everything below it, so the result holds the topmost matching
    // node of each path. With get_segments, a root that is itself a valid segment gives a single
    // entry.
    py::dict out;
    std::vector<py::object> stack{py::reinterpret_borrow<py::object>(root)};
    while (!stack.empty()) {
        py::object node = std::move(stack.back());
        stack.pop_back();
        if (take(node)) {
            out[display_name(node)] = node.attr("mask");
            continue;
        }
        py::list children = node.attr("children");
        // Children are pushed last to first, so that the first one is on top of the stack and the
        // entries come out in the order of the branches.
        for (std::size_t i = children.size(); i-- > 0;) stack.push_back(children[i]);
    }
    return out;
}

// Prints one line per node, parents before their children, indented by one tab per level from
// `indent`. Like collect it uses its own stack, so a deep tree does not use up the call stack.
void tree_traversal(py::handle root, py::handle indent) {
    py::object print = builtin("print");
    py::object counter = cached_attr("collections", "Counter");
    long long first = py::reinterpret_borrow<py::int_>(builtin("int")(indent)).cast<long long>();
    std::vector<std::pair<py::object, long long>> stack;
    stack.emplace_back(py::reinterpret_borrow<py::object>(root), first);
    while (!stack.empty()) {
        auto [node, level] = std::move(stack.back());
        stack.pop_back();
        // A negative indent is treated as zero here; converted directly it would ask for an
        // enormous string.
        std::string tabs(static_cast<std::size_t>(std::max(0LL, level)), '\t');
        // What is printed as a leaf depends on isleaf and not on the list of children: a node that
        // was stopped for its depth still prints as a node with its split, followed by no
        // children.
        if (truthy(node.attr("isleaf")())) {
            print(tabs + " Leaf " + py::str(node.attr("segment_name")).cast<std::string>() + " with score = " +
                  py::str(node.attr("score")).cast<std::string>() + " and " +
                  py::str(node.attr("number_of_samples")).cast<std::string>() + " samples - decision set " +
                  py::str(counter(node.attr("y_mask"))).cast<std::string>());
            continue;
        }
        py::object split_column = node.attr("split_column");
        std::string feature = split_column.is_none()
                                  ? std::string("None")
                                  : py::str(node_rows(node).tree->labels[column_position(*node_rows(node).tree, split_column)])
                                        .cast<std::string>();
        print(tabs + " Node with split at feature " + feature + " (" + py::str(node.attr("split_items")).cast<std::string>() +
              ") and " + py::str(node.attr("number_of_samples")).cast<std::string>() + " samples");
        py::list children = node.attr("children");
        for (std::size_t i = children.size(); i-- > 0;) stack.emplace_back(children[i], level + 1);
    }
}

// Scores every feature against the mask of every valid segment, so 4 segments and 10 features make
// 40 calls of score_segment. A feature enters the result only when a score is strictly above the
// threshold, so one that never passes has no key.
py::object issue_segments_by_feature(py::handle self) {
    py::dict segments = self.attr("get_segments")();
    py::object result = cached_attr("collections", "defaultdict")(builtin("list"));
    py::object threshold = self.attr("threshold");
    long long features = py::int_(self.attr("number_of_features")).cast<long long>();
    py::list labels(self.attr("x").attr("columns"));
    for (auto item : segments) {
        for (long long acol = 0; acol < features; ++acol) {
            py::object seg_mask = segments[item.first];
            py::object acorr = self.attr("score_segment")(acol, seg_mask);
            // score_segment takes the column's position, while the result is keyed by the label at
            // that position.
            py::object feature = labels[static_cast<std::size_t>(acol)];
            if (py_gt(acorr, threshold)) result[feature].attr("append")(item.first);
        }
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// Python binding
// ---------------------------------------------------------------------------------------------

py::object fn(const char* cls, const char* name, std::vector<Param> params, Impl impl, const char* doc = nullptr,
              py::object returns = py::object()) {
    return method(kModule, cls, name, std::move(params), std::move(impl), doc, std::move(returns));
}

// The body returns None, so an override that calls the base version gets None and no error.
py::object abstract_fn(const char* cls, const char* name, std::vector<Param> params, const char* doc = nullptr,
                       py::object returns = py::object()) {
    return abstract(fn(cls, name, std::move(params), [](Args&) { return none(); }, doc, std::move(returns)));
}

// Describes an attribute that `make` computes from the node when it is read. `slot` is the name of
// the underlying attribute, which differs from the public one by its leading underscore, as in
// "_mask" for "mask".
py::object lazy(const char* cls, const char* name, const char* slot, std::function<py::object(py::handle)> make,
                const char* doc) {
    return lazy_node_property(kModule, cls, name, slot, std::move(make), doc);
}

// The catch-all for keyword arguments has to stay last, since the constructor takes the
// configuration from the last argument. That is why target_continuous is put in before it; being a
// named parameter, it does not land in the configuration, and create_split_node passes it on
// separately.
const std::vector<Param> ctor_params(py::object empty_mask, bool correlation) {
    std::vector<Param> params = {p("self"),
                                 p("x"),
                                 p("y"),
                                 p("mask").def(empty_mask),
                                 p("depth", 0),
                                 p("min_samples", 2),
                                 p("max_depth", -1),
                                 p("build", true),
                                 p("segment_name", "")};
    if (correlation) params.push_back(p("target_continuous", false));
    params.push_back(p_kwargs());
    return params;
}

void init(py::module_& m) {
    // The measures and the guess function stored here are what resolve_config falls back on, so
    // they are set before any class is made.
    State& s = state();
    py::module_ typing = mod("typing");
    m.attr("np") = mod("numpy");
    m.attr("logging") = mod("logging");
    for (const char* name : {"Callable", "Tuple", "List", "Any", "Dict"}) m.attr(name) = typing.attr(name);
    m.attr("ABCMeta") = mod("abc").attr("ABCMeta");
    m.attr("abstractmethod") = mod("abc").attr("abstractmethod");
    m.attr("Counter") = mod("collections").attr("Counter");
    m.attr("defaultdict") = mod("collections").attr("defaultdict");
    s.guess = import_from("kirv.utils", "guess_cont_cat_col");
    m.attr("guess_cont_cat_col") = s.guess;
    py::module_ measures = require("kirv.measures");
    s.measure_type = measures.attr("Measure");
    s.pearsons = measures.attr("pearsons");
    s.pointbiserial = measures.attr("pointbiserial");
    s.rankbiserial = measures.attr("rankbiserial");
    s.cramersv = measures.attr("cramersv");
    m.attr("Measure") = s.measure_type;
    m.attr("pearsons") = s.pearsons;
    m.attr("pointbiserial") = s.pointbiserial;
    m.attr("rankbiserial") = s.rankbiserial;
    m.attr("cramersv") = s.cramersv;
    register_node_rows(m);

    py::object float_t = builtin("float"), int_t = builtin("int"), bool_t = builtin("bool"), str_t = builtin("str");
    py::object any = typing.attr("Any");
    py::object list_any = typing.attr("List")[any];
    py::object list_bool = typing.attr("List")[bool_t];
    py::object list_float = typing.attr("List")[float_t];
    py::object split_t = typing.attr("Tuple")[py::make_tuple(float_t, int_t, list_any)];
    py::object segments_t = typing.attr("Dict")[py::make_tuple(str_t, typing.attr("List")[int_t])];
    py::object by_feature_t =
        typing.attr("Dict")[py::make_tuple(str_t, typing.attr("List")[typing.attr("List")[str_t]])];
    // typing.Callable wants its argument types as a real list, here two lists of floats, followed
    // by the return type.
    py::list two_lists;
    two_lists.append(list_float);
    two_lists.append(list_float);
    py::object measure_t = typing.attr("Callable")[py::make_tuple(two_lists, s.measure_type)];

    // BaseDecisionTree
    const char* B = "BaseDecisionTree";
    py::dict ns;
    ns["__doc__"] = "Abstract decision tree";
    ns["__init__"] = fn(B, "__init__", ctor_params(cached_attr("numpy", "array")(py::list()), false), [](Args& a) {
        base_init(a[0], a.named("x"), a.named("y"), a.named("mask"), a.named("depth"), a.named("min_samples"),
                  a.named("max_depth"), a.named("build"), a.named("segment_name"));
        return none();
    });
    ns["calculate_score"] = abstract_fn(B, "calculate_score", {p("self")}, "Returns a score for this node.", float_t);
    ns["find_best_split"] = abstract_fn(
        B, "find_best_split", {p("self")},
        "Find the best split of this node.\n\n"
        "        :return: the split score, the split column index and the list of splits of the split with the\n"
        "            highest score; a list of one value splits on \"<=\" and \">\" that value, any other list makes\n"
        "            one \"==\" branch per value.\n        ",
        split_t);
    ns["initialize_score_measure"] = abstract_fn(B, "initialize_score_measure", {p("self")});
    // Kept in State as well as in the class, so that the derived isleaf can call this version
    // directly.
    s.base_isleaf = fn(B, "isleaf", {p("self")}, [](Args& a) {
        return py::object(py::bool_(py_lt(a[0].attr("number_of_samples"), a[0].attr("min_samples"))));
    }, "A node with fewer rows than the minimum number of samples is a leaf.", bool_t);
    ns["is_valid_segment"] = fn(B, "is_valid_segment", {p("self")},
                                [](Args& a) { return py::object(a[0].attr("isleaf")()); }, nullptr, bool_t);
    ns["isleaf"] = s.base_isleaf;
    ns["stop_split"] = fn(B, "stop_split", {p("self")}, [](Args& a) {
        py::handle self = a[0];
        py::object ms = self.attr("min_samples"), md = self.attr("max_depth");
        py::int_ zero(0);
        // A limit of zero or less means no limit, which is how the default max_depth of -1 lets a
        // tree grow freely. With max_depth 3, a node at depth 2 may still split and its children
        // at depth 3 may not.
        if (py_gt(ms, zero) && py_lt(self.attr("number_of_samples"), ms)) return py::object(py::bool_(true));
        if (py_gt(md, zero) && !py_lt(self.attr("depth"), md)) return py::object(py::bool_(true));
        // An infinite score cannot be exceeded, so a node that has it is not split further.
        bool inf = py_eq(self.attr("score"), py::float_(std::numeric_limits<double>::infinity()));
        return py::object(py::bool_(inf));
    }, nullptr, bool_t);
    // Growth is also handed this method through State, so it has to be stored before a tree is
    // grown.
    s.build = fn(B, "build_decision_tree", {p("self")}, [](Args& a) {
        build_decision_tree(a[0]);
        return none();
    }, "Grow the subtree of this node.", none());
    ns["build_decision_tree"] = s.build;
    ns["get_segments"] = fn(B, "get_segments", {p("self")}, [](Args& a) {
        return py::object(collect(a[0], [](py::handle node) { return truthy(node.attr("is_valid_segment")()); }));
    }, "The valid segments of this subtree: segment name to row mask.", segments_t);
    ns["get_all_segments"] = fn(B, "get_all_segments", {p("self")}, [](Args& a) {
        // Unlike get_segments this goes all the way down and lists each end node whatever its
        // score.
        return py::object(collect(a[0], [](py::handle node) { return py::len(node.attr("children")) == 0; }));
    }, "Every node of this subtree without children: segment name to row mask.", segments_t);
    ns["tree_traversal"] = fn(B, "tree_traversal", {p("self"), p("indent", 0)}, [](Args& a) {
        tree_traversal(a[0], a[1]);
        return none();
    }, "Traverse a tree and print out all the leaves", none());
    ns["mask"] = lazy(B, "mask", "_mask", [](py::handle self) { return node_rows(self).mask(); },
                      "The rows of this node: a boolean array over all rows of x.");
    ns["x_mask"] = lazy(B, "x_mask", "_x_mask", [](py::handle self) {
        return py::object(self.attr("x").attr("iloc")[self.attr("mask")]);
    }, "The rows of x in this node.");
    ns["y_mask"] = lazy(B, "y_mask", "_y_mask", [](py::handle self) {
        py::object y = self.attr("y"), mask = self.attr("mask");
        // A plain list cannot be indexed by a boolean array, so y is converted first; arrays and
        // Series are used as they are, and a Series therefore keeps its index.
        if (!py::isinstance(y, cached_attr("numpy", "ndarray")) && !py::isinstance(y, cached_attr("pandas", "Series")))
            y = cached_attr("numpy", "asarray")(texts_kept(y));
        return py::object(y[mask]);
    }, "The values of y in this node.");
    // The metaclass is what gives the abstract methods their force: Python refuses to instantiate
    // a class that still lacks one of them.
    py::object base = make_class(kModule, B, py::tuple(), ns, mod("abc").attr("ABCMeta"));
    m.attr(B) = base;
    s.Base = base;

    // KirvBaseDecisionTree
    const char* K = "KirvBaseDecisionTree";
    ns = py::dict();
    ns["__doc__"] = "Abstract decision tree for kirv segmentation";
    ns["__init__"] = fn(K, "__init__", ctor_params(cached_attr("numpy", "array")(py::list()), false), [](Args& a) {
        // The order matters: base_init computes the score and may start growth, and both need the
        // threshold, the groups and the column lists that are settled here.
        resolve_config(a[0], a.named("x"), a.named("y"), a.dict_at(a.size() - 1));
        base_init(a[0], a.named("x"), a.named("y"), a.named("mask"), a.named("depth"), a.named("min_samples"),
                  a.named("max_depth"), a.named("build"), a.named("segment_name"));
        return none();
    });
    ns["initialize_score_measure"] = fn(K, "initialize_score_measure", {p("self")}, [](Args& a) {
        initialize_score_measure(a[0]);
        return none();
    });
    ns["isleaf"] = fn(K, "isleaf", {p("self")}, [](Args& a) {
        py::handle self = a[0];
        // Calling the attribute on `self` would come back to this very method, so the base version
        // is taken from State. The score test makes growth end at the first node above the
        // threshold; a NaN score is not greater than anything and does not end it.
        if (truthy(state().base_isleaf(self))) return py::object(py::bool_(true));
        return py::object(py::bool_(py_gt(self.attr("score"), self.attr("threshold"))));
    }, "A leaf by size, or a node whose score exceeds the threshold.", bool_t);
    ns["is_valid_segment"] = fn(K, "is_valid_segment", {p("self")}, [](Args& a) {
        py::handle self = a[0];
        // Both conditions are needed: a node below the minimum size is a leaf even with a high
        // score, but it is not reported as a segment.
        if (!py_gt(self.attr("score"), self.attr("threshold"))) return py::object(py::bool_(false));
        return py::object(py::bool_(!py_lt(self.attr("number_of_samples"), self.attr("min_samples"))));
    }, "A node whose score exceeds the threshold and that holds at least the minimum number of rows.", bool_t);
    ns["find_best_split"] = fn(K, "find_best_split", {p("self")}, [](Args& a) { return find_best_split(a[0]); },
                               "Find the best split of this node over its categorical and continuous columns.\n\n"
                               "        :return: the split score, the split column index and the list of splits of the\n"
                               "            split with the highest score.\n        ",
                               split_t);
    ns["score_split_categorical"] = abstract_fn(K, "score_split_categorical", {p("self"), p("split_col_idx").ann(int_t)},
                                                nullptr, float_t);
    ns["score_split_continuous"] = abstract_fn(
        K, "score_split_continuous", {p("self"), p("split_value").ann(float_t), p("split_col_idx").ann(int_t)}, nullptr,
        float_t);
    ns["score_segment"] =
        abstract_fn(K, "score_segment", {p("self"), p("acol").ann(int_t), p("segment").ann(list_bool)}, nullptr, float_t);
    ns["get_issue_segments_by_feature"] =
        fn(K, "get_issue_segments_by_feature", {p("self")}, [](Args& a) { return issue_segments_by_feature(a[0]); },
           "The valid segments grouped by the features whose segment score exceeds the threshold.", by_feature_t);
    ns["get_measure"] = fn(K, "get_measure", {p("self"), p("col1").ann(int_t)}, [](Args&) { return none(); }, nullptr,
                           measure_t);
    py::object kirv = make_class(kModule, K, py::make_tuple(base), ns);
    m.attr(K) = kirv;
    s.Kirv = kirv;

    // The concrete trees derive from the class made just above, so this comes last. Their
    // constructors get the extra target_continuous parameter.
    define_tree_kinds(m, kirv, ctor_params(cached_attr("numpy", "array")(py::list()), true), float_t, int_t, list_bool,
                      measure_t);
}

}  // namespace

KIRV_MODULE("kirv.decisiontree", init);

}  // namespace kirv::decisiontree
