// Condition strings: the row filters that datasets, segment trees and prediction caches exchange.
//
// A condition is one or more clauses joined by " and "; a clause compares a back-quoted column
// with a number or a quoted text, bounds it on both sides, tests it against a list of values, or
// tests whether the column has no value (`.isna()`) or has one (`.notna()`), optionally preceded
// by "not":
//
//     `age` >= 30 and not `city` == 'New York'
//     `age` >= 30 and `city`.isna()
//     20.5 < `age` <= 30.0 and not `city` in ["Oslo", "Rome"]
//
// The text is a valid expression of the data-frame library's evaluator, so the same string can be
// evaluated natively (this module parses it; the kernels below compare column buffers) or by the
// library. Everything that writes a condition goes through `write_clause`, which quotes column
// names and escapes text values, so that no data value can change what a condition means.
#pragma once

#include <cstddef>
#include <cstdint>
#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kirv::core::condition {

enum class Op { Eq, Ne, Lt, Le, Gt, Ge };

// "==", "!=", "<", "<=", ">", ">=".
const char* op_text(Op op);
// The operator written exactly as `text`; false for anything else.
bool parse_op(std::string_view text, Op& op);

struct Value {
    enum class Kind { Int, Float, Text };
    Kind kind = Kind::Int;
    std::int64_t i = 0;
    double f = 0.0;
    std::string text;     // Text: the decoded value, UTF-8
    bool big = false;     // Int: a whole number outside the 64-bit range (kept in `literal`)
    std::string literal;  // the number as written (Int and Float)

    static Value integer(std::int64_t v);
    static Value real(double v);
    static Value string(std::string utf8);
};

struct Clause {
    bool negated = false;
    std::string column;  // UTF-8
    bool bare = false;   // the name was written without back quotes
    Op op = Op::Eq;
    Value value;
    // `column`.isna(): the rows without a value (the frame library's `isna`); negated, the rows
    // with one (`column`.notna() is read so). `op` and `value` are not used.
    bool missing_test = false;
    // A range, `low` < `column` <= `value`: the comparison on the left of the column as well, held
    // with the column first (`column` low_op low, so "1 < `x`" is held as `x` > 1). Both hold.
    bool range = false;
    Op low_op = Op::Gt;
    Value low;
    // `column` in [values]: the rows whose value is one of `values` (a missing value is none of
    // them). `op` and `value` are not used.
    bool in_list = false;
    std::vector<Value> values;
};

// The operator that compares the same way with its sides swapped (< for >, <= for >=).
Op swapped(Op op);
// The single comparisons a clause is made of, without its negation: one, two for a range, one
// equality per listed value.
std::vector<Clause> comparisons(const Clause& clause);

// Why a condition was refused.
struct ParseError : std::runtime_error {
    enum class Kind {
        Missing,   // empty condition, empty clause or a clause of fewer than three words
        BadValue,  // a value word that is neither a number nor a quoted text
        Operator,  // an operator word outside the six
        Syntax,    // anything else outside the grammar
    };
    Kind kind;
    std::string word;    // the offending word (BadValue, Operator)
    std::string clause;  // the clause it was found in, as written (empty for an empty condition)
    ParseError(Kind k, std::string w, const std::string& what, std::string in_clause = std::string())
        : std::runtime_error(what), kind(k), word(std::move(w)), clause(std::move(in_clause)) {}
};

// The grammar exactly: each clause is [not] name op value, [not] value op name op value,
// [not] name in [value, ...] or [not] `name`.isna() / `name`.notna(), clauses joined by "and". Bare
// identifiers are accepted as column names (not in a missing-value test). Anything else raises
// ParseError.
std::vector<Clause> parse(std::string_view condition);

// The tolerant reading of the restricted evaluator: a clause of three words is name, operator,
// value; a longer clause is negated and its second, third and fourth words are taken, whatever its
// first word is; words after the fourth are ignored. The value is checked before the operator. A
// clause `name`.isna() or `name`.notna() (after "not " or not) is the missing-value test; a range
// (value op name op value) and a list (name in [value, ...]), each after one word that negates it
// or alone, are read as the grammar reads them.
// `visit` is called with each clause before the next one is read, so a fault in a later clause is
// raised after the earlier clauses were handled.
void parse_tolerant(std::string_view condition, const std::function<void(const Clause&)>& visit);

// ------------------------------------------------------------------------------------------
// Writing
// ------------------------------------------------------------------------------------------

// `name` between back quotes. Throws std::invalid_argument for a name that cannot be quoted (empty,
// holding a back quote or a line break).
std::string quote_name(std::string_view name);
// A single-quoted literal of `utf8`: backslashes, quotes, control characters and line separators
// escaped, so the literal always reads back as exactly `utf8`.
std::string quote_text(std::string_view utf8);
// Shortest text that reads back as `v` ("0.1", "1e-05", "20.0", "inf", "-inf"); throws
// std::invalid_argument for NaN, which no comparison can match.
std::string format_number(double v);
std::string format_number(std::int64_t v);
// A value as a condition writes it: a number bare, a text quoted.
std::string write_value(const Value& value);
// One clause: [not ]`column` op value.
std::string write_clause(std::string_view column, Op op, const Value& value, bool negated = false);
std::string write_clause(std::string_view column, Op op, double value, bool negated = false);
std::string write_clause(std::string_view column, Op op, std::int64_t value, bool negated = false);
std::string write_clause(std::string_view column, Op op, std::string_view text, bool negated = false);
inline std::string write_clause(std::string_view column, Op op, int value, bool negated = false) {
    return write_clause(column, op, static_cast<std::int64_t>(value), negated);
}
inline std::string write_clause(std::string_view column, Op op, const char* text, bool negated = false) {
    return write_clause(column, op, std::string_view(text), negated);
}
std::string write_clause(const Clause& clause);
// The missing-value test of a column: `column`.isna(), or with `present` `column`.notna().
std::string write_missing_test(std::string_view column, bool present);
// Clauses joined by " and " (an empty list gives the empty condition: every row).
std::string join_clauses(const std::vector<std::string>& clauses);

// Shortest round-trip text of a double as the interpreter writes it (repr).
std::string float_repr(double v);

// ------------------------------------------------------------------------------------------
// Row masks
// ------------------------------------------------------------------------------------------

// One truth value per row, in three states: the missing state comes from columns whose comparisons
// yield missing results; "and" follows three-valued logic. "not" selects the rows where its clause
// does not hold, a row whose comparison is missing included: `not `x` <= 3` holds every row that
// `x` <= 3 leaves out, whatever the column's type, as it does for a NaN of a float column.
enum Truth : std::uint8_t { kFalse = 0, kTrue = 1, kMissing = 2 };

// acc = acc and other.
void and_into(std::uint8_t* acc, const std::uint8_t* other, std::size_t n);
// The negation of a clause: true wherever the clause is not true (missing included).
void negate(std::uint8_t* mask, std::size_t n);
// Whether the row is selected (missing selects nothing).
inline bool selected(std::uint8_t t) { return t == kTrue; }

// How a numeric column is compared with a number, as the array library would: both sides converted
// to double, to float, or compared exactly as whole numbers.
enum class NumericMode { Double, Float, Exact };

struct Number {
    bool is_int = false;
    std::int64_t i = 0;
    double f = 0.0;
};

enum class ElementType { Bool, I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

// Compares `n` elements of a strided numeric buffer with `value` into `out` (kTrue/kFalse).
// NaN compares false, except with != where it compares true. Any stride and alignment is read;
// `swapped` marks elements stored in the other byte order.
void compare_numeric(const void* data, std::ptrdiff_t stride, ElementType type, std::size_t n, Op op,
                     const Number& value, NumericMode mode, std::uint8_t* out, bool swapped = false);

// Integer codes against one code (categorical columns): code -1 is a missing value, which compares
// true only with !=.
void compare_codes(const void* data, std::ptrdiff_t stride, int itemsize, std::size_t n, Op op,
                   std::int64_t code, std::uint8_t* out);
// Every row the same.
void fill(std::uint8_t* out, std::size_t n, std::uint8_t value);

// An element of a column of interpreter objects, as the kernels see it.
struct Item {
    enum class Tag : std::uint8_t { Null, Str, Int, Float, Other };
    Tag tag = Tag::Null;
    std::uint8_t width = 1;   // Str: bytes per code point (1, 2 or 4)
    const void* data = nullptr;
    std::int64_t len = 0;      // Str: code points
    std::int64_t i = 0;        // Int
    double f = 0.0;            // Float
};

// A text in the three fixed-width encodings, for comparing with Str items.
struct Text {
    std::u32string cps;
    std::uint8_t width = 1;  // smallest width that holds every code point
    std::string bytes;       // cps in `width` bytes each
    explicit Text(std::string_view utf8);
};

// One item against a text or a number: kTrue/kFalse, or 0xFF when the item needs the interpreter's
// own comparison.
std::uint8_t compare_item(const Item& item, Op op, const Text* text, const Number* number);

// Result of comparing a column of objects: false when an item needs the interpreter's own
// comparison (an Other item, or an ordering between texts and numbers).
bool compare_items(const Item* items, std::size_t n, Op op, const Text* text, const Number* number,
                   std::uint8_t* out);

// Exact three-way comparison of a whole number with a double, as the interpreter compares them:
// -1, 0, 1, or 2 when `b` is NaN.
int compare_int_double(std::int64_t a, double b);

// One clause ready to run over any range of rows: `fill(begin, count, out)` writes the truth values
// of rows [begin, begin + count). It must not touch interpreter objects when `parallel` is set.
struct ClauseKernel {
    std::function<void(std::size_t begin, std::size_t count, std::uint8_t* out)> fill;
    bool negated = false;
    bool parallel = true;
    // Whether `fill` can write kMissing; when no clause can, the pass runs in two-valued logic.
    bool may_be_missing = true;
    // Set by `fill` when a row cannot be compared by the kernel; the caller then evaluates the
    // clause another way.
    std::shared_ptr<std::atomic<bool>> failed;
};

// Evaluates the clauses joined by "and" over n rows in cache-sized blocks (each column is read once,
// the result written once), spread over up to `threads` threads when every kernel allows it.
// Afterwards `out` holds 1 for a selected row and 0 otherwise; `missing`, when not null, receives 1
// for rows whose truth value is missing.
void run_clauses(const std::vector<ClauseKernel>& clauses, std::size_t n, std::uint8_t* out, std::uint8_t* missing,
                 unsigned threads);

// Decodes UTF-8 into code points; false on malformed input.
bool decode_utf8(std::string_view s, std::u32string& out);
void encode_utf8(char32_t cp, std::string& out);

}  // namespace kirv::core::condition
