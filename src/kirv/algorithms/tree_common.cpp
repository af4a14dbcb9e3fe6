// What the segment trees over datasets and over data frames share: threshold rules, display texts,
// rule simplification, segment listings and DOT rendering.
#include "kirv/algorithms/tree_common.hpp"

#include "kirv/datasets/frame_condition.hpp"
#include "interp/counts.hpp"

#include <cmath>
#include <cstdint>
#include <map>
#include <set>

namespace kirv::algorithms::common {

using namespace kirv::interp;

// ---------------------------------------------------------------------------------------------
// Small interpreter helpers
// ---------------------------------------------------------------------------------------------

bool compare(py::handle a, py::handle b, int op) {
    PyObject* r = PyObject_RichCompare(a.ptr(), b.ptr(), op);
    if (!r) throw py::error_already_set();
    auto result = py::reinterpret_steal<py::object>(r);
    return truthy(result);
}

bool is_nan_number(py::handle v) {
    if (PyFloat_Check(v.ptr())) return std::isnan(PyFloat_AS_DOUBLE(v.ptr()));
    if (py::isinstance(v, cached_attr("numpy", "floating"))) return std::isnan(v.cast<double>());
    return false;
}

bool np_isnan(py::handle v) {
    if (PyFloat_Check(v.ptr())) return std::isnan(PyFloat_AS_DOUBLE(v.ptr()));
    if (PyLong_Check(v.ptr())) return false;
    return truthy(cached_attr("numpy", "isnan")(v));
}

bool is_missing(py::handle v) {
    if (v.is_none()) return true;
    if (PyUnicode_Check(v.ptr()) || PyLong_Check(v.ptr())) return false;
    if (PyFloat_Check(v.ptr())) return std::isnan(PyFloat_AS_DOUBLE(v.ptr()));
    py::object r = cached_attr("pandas", "isna")(v);
    if (py::isinstance<py::bool_>(r) || py::isinstance(r, cached_attr("numpy", "bool_"))) return truthy(r);
    return false;
}

py::object plain_value(py::handle v) {
    // Kept for the life of the process (never destroyed after the interpreter has gone).
    static PyObject* kinds = py::make_tuple(cached_attr("numpy", "number"), cached_attr("numpy", "bool_"),
                                            cached_attr("numpy", "str_"))
                                 .release()
                                 .ptr();
    // NumPy's durations are integers to NumPy, whose `item` is a bare count of nanoseconds: the
    // frame library's duration instead, which compares with the column and writes as a duration.
    if (py::isinstance(v, cached_attr("numpy", "timedelta64"))) return cached_attr("pandas", "Timedelta")(v);
    if (PyObject_IsInstance(v.ptr(), kinds) == 1) return v.attr("item")();
    return py::reinterpret_borrow<py::object>(v);
}

std::string text(py::handle v) { return py::str(v).cast<std::string>(); }

std::vector<py::object> unpack(py::handle obj, std::size_t n) { return interp::unpack(obj, n); }

py::dict keywords(Args& a, std::initializer_list<const char*> names) {
    py::dict kw;
    for (const char* name : names) kw[name] = a.named(name);
    return kw;
}

void call_init(py::handle init, py::handle self, py::dict named, py::handle further, const char* qualname) {
    for (auto item : py::reinterpret_borrow<py::dict>(further)) {
        if (named.contains(item.first))
            raise(PyExc_TypeError, std::string(qualname) + "() got multiple values for keyword argument '" +
                                       text(item.first) + "'");
        named[item.first] = item.second;
    }
    PyObject* r = PyObject_Call(init.ptr(), py::make_tuple(self).ptr(), named.ptr());
    if (!r) throw py::error_already_set();
    Py_DECREF(r);
}

void check_threshold(py::handle threshold) {
    if (is_nan_number(threshold))
        raise(PyExc_ValueError, "threshold is NaN: no score could be compared with it; give the tree a number");
}

bool debug_enabled(py::handle logger) { return truthy(logger.attr("isEnabledFor")(10)); }

void debug(py::handle logger, const std::string& line) { logger.attr("debug")(line); }

// ---------------------------------------------------------------------------------------------
// Threshold rules
// ---------------------------------------------------------------------------------------------

namespace {

// Whether the score lies beyond the threshold on the tree's side (strictly).
bool beyond(py::handle tree, py::handle score) {
    py::object threshold = tree.attr("threshold");
    return truthy(tree.attr("maximize")) ? compare(score, threshold, Py_GT) : compare(score, threshold, Py_LT);
}

}  // namespace

bool threshold_stop(py::handle tree, py::handle node, bool stop_scores) {
    py::object score = node.attr("score");
    if (score.is_none()) return true;
    if (stop_scores) {
        for (const char* name : {"stop_max_threshold", "stop_min_threshold"}) {
            py::object bound = tree.attr(name);
            if (!bound.is_none() && compare(score, bound, Py_EQ)) return true;
        }
    }
    py::int_ zero(0);
    py::object min_samples = tree.attr("min_samples");
    if (compare(min_samples, zero, Py_GT) && compare(node.attr("number_of_samples"), min_samples, Py_LT)) return true;
    py::object max_depth = tree.attr("max_depth");
    if (compare(max_depth, zero, Py_GT) && compare(node.attr("depth"), max_depth, Py_GE)) return true;
    if (compare(score, py::float_(INFINITY), Py_EQ)) return true;
    if (np_isnan(score)) return true;
    return beyond(tree, score) && !truthy(tree.attr("find_most_granular"));
}

bool exceeds_threshold(py::handle tree, py::handle node) {
    py::object score = node.attr("score");
    if (score.is_none()) return false;
    return beyond(tree, score) && compare(node.attr("number_of_samples"), tree.attr("min_samples"), Py_GE);
}

bool better_split(py::handle tree, py::handle candidate, py::handle best, py::handle candidate_sizes,
                  py::handle best_sizes, bool balance_ties) {
    // A split without a score, or with a NaN score, never wins: nothing could replace it afterwards.
    if (candidate.is_none() || is_nan_number(candidate)) return false;
    if (best.is_none()) return true;
    if (balance_ties && compare(candidate, best, Py_EQ)) {
        if (candidate_sizes.is_none() || best_sizes.is_none()) return false;
        auto c = unpack(candidate_sizes, 2);
        auto b = unpack(best_sizes, 2);
        py::object abs = builtin("abs");
        return compare(abs(c[0] - c[1]), abs(b[0] - b[1]), Py_LT);
    }
    return truthy(tree.attr("maximize")) ? compare(candidate, best, Py_GT) : compare(candidate, best, Py_LT);
}

bool has_valid_children(py::handle tree, py::handle node) {
    if (truthy(node.attr("isleaf")())) return false;
    py::object nodes = tree.attr("nodes");
    std::vector<py::object> pending;
    for (auto i : node.attr("child_indices")) pending.push_back(nodes[i]);
    while (!pending.empty()) {
        py::object current = pending.back();
        pending.pop_back();
        if (truthy(tree.attr("exceeds_threshold")(current))) return true;
        for (auto i : current.attr("child_indices")) pending.push_back(nodes[i]);
    }
    return false;
}

std::string double_quoted(const std::string& utf8) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(utf8.size() + 2);
    out.push_back('"');
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        switch (c) {
            case '\\': out += "\\\\"; continue;
            // Quote characters are written as escapes, so the rule's quote counts stay even and the
            // clause splitters never cut inside a value.
            case '"': out += "\\x22"; continue;
            case '`': out += "\\x60"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            default: break;
        }
        if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
            continue;
        }
        // U+0085, U+2028 and U+2029 end a line for the interpreter's tokenizer.
        if (c == 0xC2 && i + 1 < utf8.size() && static_cast<unsigned char>(utf8[i + 1]) == 0x85) {
            out += "\\x85";
            ++i;
            continue;
        }
        if (c == 0xE2 && i + 2 < utf8.size() && static_cast<unsigned char>(utf8[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(utf8[i + 2]) == 0xA8 || static_cast<unsigned char>(utf8[i + 2]) == 0xA9)) {
            out += static_cast<unsigned char>(utf8[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
            i += 2;
            continue;
        }
        out.push_back(static_cast<char>(c));
    }
    out.push_back('"');
    return out;
}

std::string rule_clause(py::handle column, const std::string& symbol, const std::string& shown) {
    std::string name = kirv::datasets::frame_condition::quoted_column(column);
    if (symbol == kMissingSymbol) return name + ".isna()";
    if (symbol == kPresentSymbol) return name + ".notna()";
    if (symbol.rfind("not ", 0) == 0) return "not " + name + " " + symbol.substr(4) + " " + shown;
    return name + " " + symbol + " " + shown;
}

std::string real_name(py::handle tree, py::handle feature, py::handle value) {
    // A date or duration as the frame library writes it (NumPy's own texts, "2021-03-01T00:00:00" or
    // "86400 seconds", are no date of its conditions), between double quotes as every text value.
    if (py::isinstance(value, cached_attr("numpy", "datetime64")))
        return double_quoted(text(cached_attr("pandas", "Timestamp")(value)));
    if (py::isinstance(value, cached_attr("numpy", "timedelta64")))
        return double_quoted(text(cached_attr("pandas", "Timedelta")(value)));
    std::string shown = text(value);
    py::object config = tree.attr("config");
    py::str key("encoders");
    if (PySequence_Contains(config.ptr(), key.ptr()) == 1) {
        py::object encoders = config[key];
        if (truthy(encoders)) {
            int has = PySequence_Contains(encoders.ptr(), feature.ptr());
            if (has < 0) throw py::error_already_set();
            if (has) {
                py::list codes;
                codes.append(builtin("int")(value));
                py::object labels = encoders[feature].attr("inverse_transform")(codes);
                return double_quoted(text(labels[py::int_(0)]));
            }
        }
    } else if (PyErr_Occurred()) {
        throw py::error_already_set();
    }
    // The condition language reads numbers, not the words True and False: 1 and 0 select the same
    // rows of a boolean column (plain or nullable) and of an object column of flags, where a quoted
    // "True" would select nothing. The dataset's conditions write a flag so too.
    if (PyBool_Check(value.ptr()) || py::isinstance(value, cached_attr("numpy", "bool_")))
        return truthy(value) ? "1" : "0";
    int numeric = PySequence_Contains(tree.attr("num_dtypes").ptr(), feature.ptr());
    if (numeric < 0) throw py::error_already_set();
    if (!numeric && py::hasattr(tree, "_bool_columns")) {
        // A boolean column: the cut points between False and True read as numbers in a condition,
        // where a quoted text could not be read as a bound.
        numeric = PySequence_Contains(tree.attr("_bool_columns").ptr(), feature.ptr());
        if (numeric < 0) throw py::error_already_set();
    }
    return numeric ? shown : double_quoted(shown);
}

void set_rule_state(py::handle tree, py::dict cat_sets, py::set incomplete) {
    tree.attr("cat_sets") = cat_sets;
    tree.attr("_incomplete_cat_sets") = incomplete;
    tree.attr("and_splitter") = and_splitter();
    tree.attr("whitespace_splitter") = whitespace_splitter();
}

py::object combine_sides(const core::split_sweep::SplitRule& rule, py::handle left, py::handle right, std::size_t nl,
                         std::size_t nr) {
    namespace sweep = core::split_sweep;
    auto as_score = [](py::handle v) { return v.is_none() ? sweep::Score{} : sweep::Score::of(v.cast<double>()); };
    sweep::Score l = as_score(left), s = sweep::combine(rule, l, as_score(right), nl, nr);
    if (s.none) return py::none();
    bool is_left = !l.none && (s.value == l.value || (std::isnan(s.value) && std::isnan(l.value)));
    return py::reinterpret_borrow<py::object>(is_left ? left : right);
}

// ---------------------------------------------------------------------------------------------
// Candidate splits of the trees over datasets
// ---------------------------------------------------------------------------------------------

std::pair<std::string, std::string> split_conditions(py::handle node, py::handle feature, py::handle symbol,
                                                     py::handle value) {
    namespace fc = kirv::datasets::frame_condition;
    core::condition::Op op;
    std::string sym = text(symbol);
    std::string column = fc::utf8_text(py::str(feature));
    std::string left, right;
    if (sym == kMissingSymbol || sym == kPresentSymbol) {
        // The rows without a value, and the others (the value is not read).
        bool present = sym == kPresentSymbol;
        fc::quoted_column(feature);
        left = core::condition::write_missing_test(column, present);
        right = core::condition::write_missing_test(column, !present);
    } else {
        bool negated = sym.rfind("not ", 0) == 0;
        if (negated) sym = sym.substr(4);
        if (!core::condition::parse_op(sym, op)) raise(PyExc_ValueError, "Unknown operator \"" + sym + "\"");
        py::object v = plain_value(value);
        left = fc::write_clause(column, op, v, negated);
        right = fc::write_clause(column, op, v, !negated);
    }
    py::object parent = node.attr("x_mask");
    std::string condition = parent.is_none() ? std::string() : text(parent);
    if (condition.empty()) return {left, right};
    return {condition + " and " + left, condition + " and " + right};
}

py::object condition_split(py::handle tree, py::handle node, py::handle value, py::handle feature, py::handle symbol,
                           py::handle segment, const std::function<py::object(const std::string&)>& score,
                           bool filter_lines) {
    auto [left_condition, right_condition] = split_conditions(node, feature, symbol, value);
    py::object dataset = node.attr("x_dataset");
    py::object counted = dataset.attr("filter_count")(py::str(left_condition), segment);
    std::size_t nl = counted.cast<std::size_t>();
    std::size_t total = py::object(node.attr("number_of_samples")).cast<std::size_t>();
    std::size_t nr = total >= nl ? total - nl : 0;
    py::tuple counts = py::make_tuple(nl, nr);
    if (nl < 2 || nr < 2) return py::make_tuple(counts, py::none(), py::make_tuple(py::none(), py::none()), py::none());
    py::object logger = tree.attr("logger");
    bool dbg = debug_enabled(logger);
    std::string clause = text(feature) + " " + text(symbol) + " " + text(value);
    if (dbg)
        debug(logger, clause + " = " + std::to_string(nl) + " members not " + clause + " = " + std::to_string(nr) +
                          " members");
    double m = min_rows_value(tree.attr("min_samples"));
    bool left_big = static_cast<double>(nl) >= m, right_big = static_cast<double>(nr) >= m;
    py::object left = py::none(), right = py::none();
    if (left_big == right_big) {
        left = score(left_condition);
        right = score(right_condition);
        if (dbg) {
            debug(logger, "Score where " + clause + " is " + text(left));
            if (filter_lines) debug(logger, "Filter = " + left_condition);
            debug(logger, "Score where not (" + clause + (filter_lines ? ") is " : " is ") + text(right));
            if (filter_lines) debug(logger, "Filter = " + right_condition);
        }
    } else if (left_big) {
        left = score(left_condition);
        if (dbg) debug(logger, "Score where " + clause + " is " + text(left));
    } else {
        right = score(right_condition);
        if (dbg) debug(logger, "Score where not (" + clause + " is " + text(right));
    }
    core::split_sweep::SplitRule rule{2, m, truthy(tree.attr("maximize"))};
    return py::make_tuple(counts, py::none(), py::make_tuple(left, right), combine_sides(rule, left, right, nl, nr));
}

// ---------------------------------------------------------------------------------------------
// Growth
// ---------------------------------------------------------------------------------------------

void grow(py::handle tree, const GrowthSteps& steps) {
    py::list nodes = tree.attr("nodes");
    if (PyList_SetSlice(nodes.ptr(), 0, PyList_GET_SIZE(nodes.ptr()), nullptr) != 0) throw py::error_already_set();
    py::object root = steps.root();
    nodes.append(root);
    if (steps.family == Family::Dataset) root.attr("score") = tree.attr("calculate_score")(root);
    py::object logger = tree.attr("logger");
    auto done = [&](py::handle node) {
        if (steps.finished) steps.finished(node);
    };
    // Nodes still to be taken, with their positions in `nodes`.
    std::vector<std::pair<py::object, Py_ssize_t>> pending{{root, 0}};
    while (!pending.empty()) {
        auto [node, parent_index] = std::move(pending.back());
        pending.pop_back();
        if (steps.family == Family::Frame) node.attr("score") = tree.attr("calculate_score")(node);
        if (truthy(tree.attr("stop_split")(node))) {
            done(node);
            continue;
        }
        bool dbg = debug_enabled(logger);
        if (dbg) {
            std::string shown = text(node.attr("segment_name"));
            debug(logger, "Expanding node " + (shown.empty() ? std::string("root") : shown) + " with " +
                              text(node.attr("number_of_samples")) + " samples and score = " + text(node.attr("score")));
        }
        py::object best = tree.attr("find_best_split")(node);
        if (best.is_none()) {
            done(node);
            continue;
        }
        Split split = steps.read(best);
        if (dbg)
            debug(logger, "Best split is for feature " + text(split.feature) + " for value " + text(split.value) +
                              " with score " + text(split.score));
        py::object left, right;
        bool made = steps.children(node, split, left, right) &&
                    !(steps.holds_no_row && (steps.holds_no_row(left) || steps.holds_no_row(right)));
        done(node);
        if (!made) continue;
        py::list children = node.attr("child_indices");
        Py_ssize_t at[2];
        int i = 0;
        for (py::object child : {left, right}) {
            child.attr("parent_index") = parent_index;
            at[i++] = static_cast<Py_ssize_t>(py::len(nodes));
            children.append(at[i - 1]);
            nodes.append(child);
        }
        pending.emplace_back(right, at[1]);
        pending.emplace_back(left, at[0]);
    }
}

// ---------------------------------------------------------------------------------------------
// Rule texts
// ---------------------------------------------------------------------------------------------

namespace {

// Outside every double-quoted value and every back-quoted name: what follows reads to the end as
// whole names and values, and no backslash between them stands before a double quote. A name cannot
// hold a back quote but may hold double quotes and backslashes; a value holds no back quote (the
// rule writer escapes it) and may hold escaped double quotes. Counting the quotes that follow would
// take a double quote in a name for the end of a value.
const char* kOutsideQuotes = R"re((?=(?:[^"`\\]|\\[^"`]|`[^`]*+`|"(?:[^"`\\]|\\[^`])*+")*+$))re";

py::object item(py::handle seq, Py_ssize_t i) {
    PyObject* r = PySequence_GetItem(seq.ptr(), i);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// "[a, b]": the texts in code-point order, each as written.
std::string list_text(py::handle texts) {
    py::list sorted = builtin("sorted")(texts);
    std::string out = "[";
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        if (i) out += ", ";
        out += text(sorted[i]);
    }
    return out + "]";
}

// A bound of a rule written between double quotes as the date or the duration its text reads as
// (the frame library's reading); any other bound as a number, which fails for a text as a bound of
// numbers does.
py::object time_bound(py::handle word) {
    std::string t = text(word);
    if (t.size() >= 2 && t.front() == '"' && t.back() == '"') {
        py::str inner(t.substr(1, t.size() - 2));
        for (const char* type : {"Timestamp", "Timedelta"}) {
            try {
                return cached_attr("pandas", type)(inner);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
            }
        }
    }
    return builtin("float")(word);
}

// Each name of a list as a rule quotes it, with the label it stands for (a column label need not
// be a text: the category sets are keyed by the label itself).
std::map<std::string, py::object> quoted_names(py::handle names) {
    std::map<std::string, py::object> out;
    for (auto n : names) out.emplace("`" + text(n) + "`", py::reinterpret_borrow<py::object>(n));
    return out;
}

void append_condition(std::string& translated, const std::string& condition) {
    if (condition.empty()) return;
    if (!translated.empty()) translated += " and ";
    translated += condition;
}

}  // namespace

py::object and_splitter() { return mod("re").attr("compile")(std::string("\\s*and\\s*") + kOutsideQuotes); }

py::object whitespace_splitter() { return mod("re").attr("compile")(std::string("\\s+") + kOutsideQuotes); }

std::string simplify_rule(py::handle tree, py::handle rule, py::handle categorical, py::handle continuous,
                          py::handle no_complement) {
    // Each clause as (column, operator, value); a negated clause ("not `x` <= 3") as the operator
    // "not <=" with the words after "not".
    // A missing-value test (`x`.isna(), `x`.notna()) as the operator "isna" or "notna" on the
    // quoted name.
    struct Statement {
        py::object words;
        std::size_t at = 0;  // the column's word
        std::string op;  // empty for a clause of one word
        std::string tested;  // the quoted name of a missing-value test
        py::object name_word() const {
            return tested.empty() ? item(words, static_cast<Py_ssize_t>(at)) : py::object(py::str(tested));
        }
        std::string feature() const { return text(name_word().attr("strip")()); }
        py::object value() const { return item(words, static_cast<Py_ssize_t>(at) + 2); }
    };
    py::list clauses = tree.attr("and_splitter").attr("split")(rule);
    py::object splitter = tree.attr("whitespace_splitter");
    std::vector<Statement> statements;
    py::set features;
    for (auto clause : clauses) {
        Statement st{splitter.attr("split")(clause.attr("strip")())};
        Py_ssize_t n_words = py::len(st.words);
        if (n_words == 4 && text(item(st.words, 0)) == "not") st.at = 1;
        // A clause too short to hold an operator fails when its operator or value is read.
        if (n_words > static_cast<Py_ssize_t>(st.at) + 1)
            st.op = (st.at ? "not " : "") + text(item(st.words, static_cast<Py_ssize_t>(st.at) + 1));
        if (n_words == 1) {
            std::string word = text(item(st.words, 0));
            for (const char* test : {kMissingSymbol, kPresentSymbol}) {
                std::string suffix = std::string("`.") + test + "()";
                if (word.size() > suffix.size() + 1 && word[0] == '`' &&
                    word.compare(word.size() - suffix.size(), suffix.size(), suffix) == 0) {
                    st.tested = word.substr(0, word.size() - suffix.size() + 1);
                    st.op = test;
                }
            }
        }
        features.add(st.name_word());
        statements.push_back(st);
    }
    py::list cats = builtin("sorted")(features);
    std::map<std::string, py::object> categorical_names = quoted_names(categorical),
                                      continuous_names = quoted_names(continuous);
    py::object cat_sets = tree.attr("cat_sets");
    std::string translated;
    for (auto acat_h : cats) {
        py::object acat = py::reinterpret_borrow<py::object>(acat_h);
        std::string feature = text(acat);
        std::vector<const Statement*> own;
        for (auto& st : statements)
            if (st.feature() == feature) own.push_back(&st);
        if (categorical_names.count(feature) || continuous_names.count(feature))
            for (auto* st : own)
                if (st->op.empty()) item(st->words, static_cast<Py_ssize_t>(st->at) + 1);  // the IndexError
        if (categorical_names.count(feature)) {
            std::string condition;
            py::object first_eq;
            py::set neq;
            bool negated = false;  // an exclusion written "not ==", which holds the missing values too
            bool absent = false, present = false;  // a missing-value test: `x`.isna(), `x`.notna()
            for (auto* st : own) {
                if (st->op == "==" && !first_eq) first_eq = st->value();
                absent = absent || st->op == kMissingSymbol;
                present = present || st->op == kPresentSymbol;
            }
            if (absent) {
                condition = feature + ".isna()";  // nothing else narrows the rows without a value
            } else if (first_eq) {
                condition = feature + "  == " + text(first_eq);
            } else {
                for (auto* st : own) {
                    if (st->op != "!=" && st->op != "not ==") continue;
                    neq.add(st->value());
                    negated = negated || st->op == "not ==";
                }
                // After `x`.notna() no exclusion holds a row without a value.
                if (present) negated = false;
                if (neq.size() > 1) condition = "not " + feature + " in " + list_text(neq);
                else if (neq.size() == 1)
                    condition = negated ? "not " + feature + " == " + text(*neq.begin())
                                        : feature + " != " + text(*neq.begin());
                // The categories left over, when the tree knows all of them.
                py::object name = categorical_names.at(feature);
                bool listed = contains(cat_sets, name);
                if (!listed) {
                    std::string bare;
                    for (char c : feature)
                        if (c != '`') bare.push_back(c);
                    name = py::str(bare);
                    listed = contains(cat_sets, name);
                }
                // A set that misses the missing values is complete among the rows with a value.
                bool known = !neq.empty() && listed && (present || !contains(no_complement, name));
                bool complemented = false;
                if (known) {
                    py::set left;
                    for (auto v : cat_sets[name]) left.add(py::str(v));
                    for (auto v : neq) left.attr("discard")(v);
                    complemented = left.size() == 1 || left.size() < neq.size();
                    if (left.size() == 1) condition = feature + " == " + text(*left.begin());
                    else if (left.size() < neq.size()) condition = feature + " in " + list_text(left);
                }
                // An exclusion selects the rows without a value too when read alone: the test says
                // they are left out.
                if (present && neq.empty()) condition = feature + ".notna()";
                else if (present && !complemented) condition = feature + ".notna() and " + condition;
            }
            append_condition(translated, condition);
        }
        if (continuous_names.count(feature)) {
            // "not <=" bounds hold the missing values too, unless a plain bound leaves them out.
            // Bounds that are dates or durations are written between double quotes: compared as
            // the dates or durations they read as, and written as they were.
            py::list leq, gr, not_leq;
            bool times = false;
            for (auto* st : own) {
                py::list* to = st->op == "<=" ? &leq : st->op == ">" ? &gr : st->op == "not <=" ? &not_leq : nullptr;
                if (!to) continue;
                py::object word = st->value();
                times = times || text(word).rfind('"', 0) == 0;
                to->append(word);
            }
            if (!not_leq.empty() && (!leq.empty() || !gr.empty())) {
                for (auto v : not_leq) gr.append(v);
                not_leq = py::list();
            }
            auto bound = [&](const py::list& words, bool least) -> std::string {
                if (words.empty()) return "";
                if (!times) {
                    py::list numbers;
                    for (auto w : words) numbers.append(builtin("float")(w));
                    return text(py::repr(builtin(least ? "min" : "max")(numbers)));
                }
                py::object best, best_word;
                for (auto w : words) {
                    py::object v = time_bound(w);
                    if (!best || compare(v, best, least ? Py_LT : Py_GT)) best = v, best_word = py::reinterpret_borrow<py::object>(w);
                }
                return text(best_word);
            };
            std::string leq_s = bound(leq, true), gr_s = bound(gr, false);
            std::string condition;
            if (!leq_s.empty() && !gr_s.empty()) condition = gr_s + " < " + feature + " <= " + leq_s;
            else if (!leq_s.empty()) condition = feature + " <= " + leq_s;
            else if (!gr_s.empty()) condition = feature + " > " + gr_s;
            else if (!not_leq.empty()) condition = "not " + feature + " <= " + bound(not_leq, false);
            append_condition(translated, condition);
        }
    }
    return translated;
}

namespace {

// A text inside a double-quoted DOT string.
std::string dot_escaped(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        if (c == '\\' || c == '"') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

// The last clause of a rule: the text after its last " and ", trimmed.
std::string last_clause(py::handle rule) {
    py::list pieces = rule.attr("split")(" and ");
    return text(pieces[pieces.size() - 1].attr("strip")());
}

}  // namespace

std::string dot_text(py::handle tree, Family family) {
    std::string out = "digraph {\n labelloc=\"t\"\n label=\"" + dot_escaped(text(tree.attr("get_title")())) + "\"\n";
    py::object nodes = tree.attr("nodes");
    py::object min_samples = tree.attr("min_samples");
    std::vector<std::pair<py::object, py::object>> pending;
    if (py::len(nodes) > 0) pending.emplace_back(py::int_(0), nodes[py::int_(0)]);
    py::object format = builtin("format");
    while (!pending.empty()) {
        auto [index, node] = pending.back();
        pending.pop_back();
        const char* colour = truthy(tree.attr("exceeds_threshold")(node)) ? "red" : "blue";
        py::object size = node.attr("number_of_samples");
        const char* shape = compare(size, min_samples, Py_LT) ? "square" : "circle";
        py::object score = node.attr("score");
        std::string i = text(index);
        if (score.is_none()) {
            if (family == Family::Frame)
                out += i + " [label = \"score = None\n size = " + text(size) + "\", color = " + colour + ",shape=" +
                       shape + "]\n";
            else
                out += i + " [label = \"score = None\nsize = " + text(size) + "\", color = " + colour + ", shape=" +
                       shape + "]\n";
        } else {
            std::string s = text(format(score, "0.4f"));
            out += i + " [label = \"score = " + s + "\nsize = " + text(size) + "\"" +
                   (family == Family::Frame ? ", color=" : ", color = ") + colour + ", shape=" + shape + "]\n";
        }
        for (auto j : node.attr("child_indices")) {
            py::object child = nodes[j];
            out += i + " -> " + text(j) + " [label = \"" + dot_escaped(last_clause(child.attr("segment_name"))) + "\"]\n";
            pending.emplace_back(py::reinterpret_borrow<py::object>(j), child);
        }
    }
    return out + "\n}";
}

py::dict collect_segments(py::handle tree, bool simplify, bool all, bool include_below_min, Family family) {
    py::dict result;
    py::object nodes = tree.attr("nodes");
    if (py::len(nodes) == 0) return result;
    py::object summary = import_from("kirv.algorithms.segment_types", "SegmentSummary");
    // Shares are measured against the rows the tree was grown on.
    py::object total = tree.attr("number_of_samples");
    py::object min_samples = all ? tree.attr("min_samples") : py::object();
    std::vector<py::object> pending{nodes[py::int_(0)]};
    while (!pending.empty()) {
        py::object node = pending.back();
        pending.pop_back();
        bool listed;
        if (all) {
            listed = include_below_min || compare(node.attr("number_of_samples"), min_samples, Py_GT);
            if (!listed) continue;
        } else {
            listed = truthy(tree.attr("is_node_segment_valid")(node));
        }
        if (listed) {
            py::object name = node.attr("segment_name");
            py::object key = !truthy(name) ? py::object(py::str("all"))
                             : simplify    ? tree.attr("simplify_segment_name")(name)
                                           : name;
            py::object parent_index = node.attr("parent_index");
            py::object parent_rule = compare(parent_index, py::int_(0), Py_LT)
                                         ? py::object(py::none())
                                         : py::object(nodes[parent_index].attr("segment_name"));
            py::dict kw;
            kw["business_rule_or_mask"] = family == Family::Frame ? py::object(node.attr("x_mask")) : py::object(py::none());
            kw["score"] = node.attr("score");
            kw["number_of_samples"] = node.attr("number_of_samples");
            kw["total_number_of_samples"] = total;
            if (family == Family::Frame) kw["raw_business_rule"] = name;
            kw["parent_business_rule"] = parent_rule;
            result[key] = summary(**kw);
        }
        for (auto j : node.attr("child_indices")) pending.push_back(nodes[j]);
    }
    return result;
}

}  // namespace kirv::algorithms::common
