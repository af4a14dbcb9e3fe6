/*
 * Follows a textual row condition through its whole life: parsing into clauses, writing clauses
 * back as text, comparing columns, and combining the results into one mask. The strict parser
 * throws on anything outside the grammar, while the tolerant one hands each clause to a callback
 * and reports what kind of error stopped it. Comparisons yield true, false or missing per row, and
 * the rules for missing rows run through all the mask tests. Written text has to parse back to the
 * same clause, so parser and writer must change together.
 */
#include "core/condition.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

using namespace kirv::core::condition;

TEST(ConditionParse, ClausesNegationAndValues) {
    // The spelling of a number decides its kind: 30 is held as an integer in `i`, while 1e-05 and
    // -2.5 are floats in `f`.
    auto cs = parse("`age` >= 30 and not `city` == 'New York' and `x` < 1e-05 and `y` != -2.5");
    ASSERT_EQ(cs.size(), 4u);
    EXPECT_EQ(cs[0].column, "age");
    EXPECT_EQ(cs[0].op, Op::Ge);
    EXPECT_EQ(cs[0].value.kind, Value::Kind::Int);
    EXPECT_EQ(cs[0].value.i, 30);
    EXPECT_TRUE(cs[1].negated);
    EXPECT_EQ(cs[1].value.text, "New York");
    EXPECT_EQ(cs[2].value.kind, Value::Kind::Float);
    EXPECT_DOUBLE_EQ(cs[2].value.f, 1e-05);
    EXPECT_DOUBLE_EQ(cs[3].value.f, -2.5);
}

TEST(ConditionParse, ValuesThatLookLikeSyntax) {
    // The word "and" inside quotes must not split a clause, and either quote character may enclose
    // the other. After C++ unescaping the last value reads 'x\'y\\z', which stands for x'y\z.
    auto cs = parse("`brand` == 'Iceland and more' and `a b` == \"it's\" and `q` == 'x\\'y\\\\z'");
    ASSERT_EQ(cs.size(), 3u);
    EXPECT_EQ(cs[0].column, "brand");
    EXPECT_EQ(cs[0].value.text, "Iceland and more");
    EXPECT_EQ(cs[1].column, "a b");
    EXPECT_EQ(cs[1].value.text, "it's");
    EXPECT_EQ(cs[2].value.text, "x'y\\z");
}

TEST(ConditionParse, OutsideTheGrammar) {
    // One input per rule: a dangling "and", a single "=", "or", parentheses, leading zeros,
    // adjacent strings, a string prefix, leading words, a chain with the column first, an open
    // quote, a bare constant, a variable and a line break.
    for (const char* bad : {"", "`a` == 1 and ", "`a` = 1", "`a` == 1 or `b` == 2", "(`a` == 1)", "`a` == 007",
                            "`a` == 'x' 'y'", "`a` == r'x'", "xyz `a` == 1", "`a` < 1 < 2", "`a` == 'open",
                            "`a` == True", "`a` == @v", "`a` == 1\n`b` == 2"}) {
        EXPECT_THROW(parse(bad), ParseError) << bad;
    }
}

TEST(ConditionParse, TolerantReading) {
    std::vector<Clause> got;
    auto collect = [&](const Clause& c) { got.push_back(c); };
    parse_tolerant("foo `a` == 1 extra and `b` <= 2.0", collect);
    ASSERT_EQ(got.size(), 2u);
    // Stray words around the clause do not stop the tolerant reading, but this clause comes out
    // negated although the text has no "not".
    EXPECT_TRUE(got[0].negated);
    EXPECT_EQ(got[1].value.kind, Value::Kind::Float);

    auto kind_of = [&](const char* text) {
        try {
            parse_tolerant(text, [](const Clause&) {});
        } catch (const ParseError& e) {
            return e.kind;
        }
        // Reached only when nothing was thrown. None of the expectations below asks for Syntax, so
        // a text that parses by mistake still fails its check.
        return ParseError::Kind::Syntax;
    };
    EXPECT_EQ(kind_of(""), ParseError::Kind::Missing);
    EXPECT_EQ(kind_of("`a` == 1 and "), ParseError::Kind::Missing);
    EXPECT_EQ(kind_of("`a` =="), ParseError::Kind::Missing);
    EXPECT_EQ(kind_of("`a` =< 1"), ParseError::Kind::Operator);
    EXPECT_EQ(kind_of("`a` =< abc"), ParseError::Kind::BadValue);  // the value is read first
}

TEST(ConditionParse, RangesAndListsOfTheSimplifiedRules) {
    // A range names the column once between two bounds, and the upper one takes the ordinary `op`
    // and `value`. A list fills `values` instead, and an empty list is accepted.
    auto cs = parse("0.5 < `x v` <= 2 and not `c` in [\"a and b\", 'it\\'s', -1.5] and `d` in []");
    ASSERT_EQ(cs.size(), 3u);
    EXPECT_TRUE(cs[0].range);
    EXPECT_EQ(cs[0].column, "x v");
    EXPECT_EQ(cs[0].low_op, Op::Gt);  // 0.5 < x, held with the column first
    EXPECT_DOUBLE_EQ(cs[0].low.f, 0.5);
    EXPECT_EQ(cs[0].op, Op::Le);
    EXPECT_EQ(cs[0].value.i, 2);
    EXPECT_TRUE(cs[1].in_list && cs[1].negated);
    ASSERT_EQ(cs[1].values.size(), 3u);
    EXPECT_EQ(cs[1].values[0].text, "a and b");
    EXPECT_EQ(cs[1].values[1].text, "it's");
    EXPECT_DOUBLE_EQ(cs[1].values[2].f, -1.5);
    EXPECT_TRUE(cs[2].in_list && cs[2].values.empty());
    // Each writes back as the text it was read from, up to the quotes.
    EXPECT_EQ(write_clause(cs[0]), "0.5 < `x v` <= 2");
    EXPECT_EQ(write_clause(cs[1]), "not `c` in ['a and b', 'it\\'s', -1.5]");
    // Parsing the written form again shows that the escaped quote inside a list item survives the
    // round trip.
    EXPECT_EQ(parse(write_clause(cs[1]))[0].values[1].text, "it's");
    // Its single comparisons: both bounds of a range, one equality per listed value.
    auto bounds = comparisons(cs[0]);
    ASSERT_EQ(bounds.size(), 2u);
    EXPECT_EQ(bounds[0].op, Op::Gt);
    EXPECT_EQ(bounds[1].op, Op::Le);
    EXPECT_EQ(comparisons(cs[1]).size(), 3u);
    // A number may come first only in a full range, so "1 < `a`" alone is refused. Lists need
    // their commas and closing bracket, and allow no trailing comma.
    for (const char* bad : {"1 < `a`", "1 < `a` <= 2 <= 3", "`a` in [1, 2", "`a` in [1 2]", "`a` in [1,]", "`a` in 1",
                            "`a` in [x]", "1 << `a` <= 2"})
        EXPECT_THROW(parse(bad), ParseError) << bad;

    std::vector<Clause> got;
    parse_tolerant("not 1 < `a` <= 2 and `b` in [3, 'x']", [&](const Clause& c) { got.push_back(c); });
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[0].range && got[0].negated);
    EXPECT_TRUE(got[1].in_list && !got[1].negated);
    try {
        parse_tolerant("`a` == 1 and `b` in [3 4]", [](const Clause&) {});
        // Fails the test if no error is thrown. Without it, the checks in the handler would be
        // skipped silently.
        FAIL();
    } catch (const ParseError& e) {
        EXPECT_EQ(e.kind, ParseError::Kind::Syntax);
        // The error carries only the text of the clause that failed, without the valid one before
        // it.
        EXPECT_EQ(e.clause, "`b` in [3 4]");
    }
}

TEST(ConditionParse, BracketsAndCommasOutsideAList) {
    // Brackets and commas mark a list only after the word "in"; elsewhere they are part of a word, as
    // the tolerant reading takes a bare name or a value whole.
    std::vector<Clause> got;
    parse_tolerant("foo[0] == 1 and `a` in [1, 2] and not bar[1,2] == 'x'", [&](const Clause& c) { got.push_back(c); });
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].column, "foo[0]");
    EXPECT_FALSE(got[0].negated);
    EXPECT_EQ(got[0].value.i, 1);
    EXPECT_TRUE(got[1].in_list);
    EXPECT_EQ(got[1].values.size(), 2u);
    EXPECT_EQ(got[2].column, "bar[1,2]");
    EXPECT_TRUE(got[2].negated);
    try {
        // Outside a list the comma does not end the value, so the whole of "1,5" is read as one
        // word and refused instead of being taken as 1.
        parse_tolerant("`a` == 1,5", [](const Clause&) {});
        FAIL();
    } catch (const ParseError& e) {
        EXPECT_EQ(e.kind, ParseError::Kind::BadValue);
        EXPECT_EQ(e.word, "1,5");
        EXPECT_EQ(e.clause, "`a` == 1,5");
    }
    // A list written right after the word, and one not closed before the next clause.
    auto cs = parse("`a` in[1,2] and `b` == 3");
    // No space is needed between "in" and the bracket. The comma inside the list does not end the
    // clause, so the "and" after it still starts the second one.
    ASSERT_EQ(cs.size(), 2u);
    EXPECT_EQ(cs[0].values.size(), 2u);
    EXPECT_EQ(cs[1].value.i, 3);
    EXPECT_THROW(parse("`a` in [1, 2 and `b` == 3"), ParseError);
    EXPECT_THROW(parse("`a` == [1]"), ParseError);
}

TEST(ConditionWrite, QuotesAndEscapes) {
    EXPECT_EQ(quote_text("plain"), "'plain'");
    EXPECT_EQ(quote_text("it's"), "'it\\'s'");
    EXPECT_EQ(quote_text("a\\b"), "'a\\\\b'");
    EXPECT_EQ(quote_text("line\nbreak\ttab"), "'line\\nbreak\\ttab'");
    // Control characters and the line separator U+2028 are written as escapes, whereas a printable
    // non-ASCII letter keeps its UTF-8 bytes.
    EXPECT_EQ(quote_text("x\x01y"), "'x\\x01y'");
    EXPECT_EQ(quote_text("\xe2\x80\xa8"), "'\\u2028'");
    EXPECT_EQ(quote_text("caf\xc3\xa9"), "'caf\xc3\xa9'");
    EXPECT_EQ(quote_name("a b"), "`a b`");
    // Names that cannot be written between backquotes are refused with an exception and not
    // altered, so a written clause never refers to a different column.
    EXPECT_THROW(quote_name("a`b"), std::invalid_argument);
    EXPECT_THROW(quote_name("a\nb"), std::invalid_argument);
    EXPECT_THROW(quote_name(""), std::invalid_argument);
    EXPECT_THROW(format_number(std::nan("")), std::invalid_argument);
}

TEST(ConditionWrite, RoundTripsThroughTheParser) {
    // The texts contain what could end or split a clause: quotes, backslashes, the word "and",
    // line breaks, and one that would form a second clause if its quote were left unescaped.
    const std::vector<std::string> texts = {"",         "'",        "\\",          "' and `x` == 'y",
                                            "a\\'b",    "\"quoted\"", "and",         " leading and trailing ",
                                            "tab\there", "\xe2\x82\xac uro", "new\nline", "\x7f\xc2\x85"};
    for (const auto& t : texts) {
        std::string clause = write_clause("col umn", Op::Ne, t, true);
        auto cs = parse(clause);
        // More than one clause here would mean that the text had broken out of its quotes. The
        // assertion also protects the indexing below.
        ASSERT_EQ(cs.size(), 1u) << clause;
        EXPECT_TRUE(cs[0].negated);
        EXPECT_EQ(cs[0].column, "col umn");
        EXPECT_EQ(cs[0].op, Op::Ne);
        EXPECT_EQ(cs[0].value.text, t) << clause;
    }
    // The kind must survive as well as the value: 20.0 has to be written with its fraction,
    // because "20" would come back as an integer. Infinities need a written form that the parser
    // reads as a float.
    for (double v : {0.1, -2.5, 1e-05, 1e16, 1.5e300, 20.0, -0.0, 123456789.125,
                     std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
        auto cs = parse(write_clause("x", Op::Le, v));
        ASSERT_EQ(cs.size(), 1u);
        EXPECT_EQ(cs[0].value.kind, Value::Kind::Float);
        EXPECT_EQ(cs[0].value.f, v);
    }
    // The smallest int64 has no positive counterpart in the type, so a parser that read the digits
    // first and negated afterwards would overflow. The same limit is why the literal is written as
    // a subtraction.
    auto cs = parse(write_clause("x", Op::Gt, static_cast<std::int64_t>(-9223372036854775807LL - 1)));
    EXPECT_EQ(cs[0].value.i, -9223372036854775807LL - 1);
}

TEST(ConditionWrite, FloatReprMatchesTheInterpreter) {
    // Positional notation is used from 0.0001 up to just below 1e16 and an exponent outside that
    // range. A whole number keeps ".0", which marks it as a float.
    EXPECT_EQ(float_repr(0.1), "0.1");
    EXPECT_EQ(float_repr(1e-05), "1e-05");
    EXPECT_EQ(float_repr(0.0001), "0.0001");
    EXPECT_EQ(float_repr(20.0), "20.0");
    EXPECT_EQ(float_repr(1e16), "1e+16");
    EXPECT_EQ(float_repr(1234567890123456.0), "1234567890123456.0");
    EXPECT_EQ(float_repr(-0.1), "-0.1");
    EXPECT_EQ(float_repr(6.67), "6.67");
    EXPECT_EQ(float_repr(-0.0), "-0.0");
    EXPECT_EQ(float_repr(1.5e300), "1.5e+300");
}

TEST(ConditionMask, ThreeValuedLogic) {
    std::vector<std::uint8_t> a = {kTrue, kTrue, kTrue, kFalse, kFalse, kMissing, kMissing};
    std::vector<std::uint8_t> b = {kTrue, kFalse, kMissing, kFalse, kMissing, kMissing, kTrue};
    // The result replaces `a`. False wins over missing, as in the fifth pair, while true with
    // missing stays missing.
    and_into(a.data(), b.data(), a.size());
    EXPECT_EQ(a, (std::vector<std::uint8_t>{kTrue, kFalse, kMissing, kFalse, kFalse, kMissing, kMissing}));
    // A negated clause holds wherever the clause does not, a missing comparison included.
    negate(a.data(), a.size());
    EXPECT_EQ(a, (std::vector<std::uint8_t>{kFalse, kTrue, kTrue, kTrue, kTrue, kTrue, kTrue}));
}

TEST(ConditionMask, NumericComparisons) {
    std::vector<double> x = {1.0, std::nan(""), 3.0, -1e-05};
    std::vector<std::uint8_t> out(4);
    Number v;
    v.f = -1e-05;
    // Rows are compared with -1e-05, and the NaN in row 1 fails `>=`. Under `!=` below, the same
    // row counts as different and is selected.
    compare_numeric(x.data(), sizeof(double), ElementType::F64, 4, Op::Ge, v, NumericMode::Double, out.data());
    EXPECT_EQ(out, (std::vector<std::uint8_t>{1, 0, 1, 1}));
    compare_numeric(x.data(), sizeof(double), ElementType::F64, 4, Op::Ne, v, NumericMode::Double, out.data());
    EXPECT_EQ(out, (std::vector<std::uint8_t>{1, 1, 1, 0}));

    std::vector<std::uint64_t> u = {0, 18446744073709551615ULL};
    Number neg;
    neg.is_int = true;
    neg.i = -1;
    std::vector<std::uint8_t> o2(2);
    // Exact mode has to respect the sign. Were -1 converted to uint64 it would become the largest
    // value, and neither row would be greater.
    compare_numeric(u.data(), 8, ElementType::U64, 2, Op::Gt, neg, NumericMode::Exact, o2.data());
    EXPECT_EQ(o2, (std::vector<std::uint8_t>{1, 1}));

    std::vector<float> f = {0.1f};
    Number tenth;
    tenth.f = 0.1;
    std::vector<std::uint8_t> o3(1);
    // Float mode rounds the constant to single precision, so 0.1 equals the stored 0.1f. Double
    // mode widens the stored value to about 0.1000000015, which differs from 0.1.
    compare_numeric(f.data(), 4, ElementType::F32, 1, Op::Eq, tenth, NumericMode::Float, o3.data());
    EXPECT_EQ(o3[0], kTrue);
    compare_numeric(f.data(), 4, ElementType::F32, 1, Op::Eq, tenth, NumericMode::Double, o3.data());
    EXPECT_EQ(o3[0], kFalse);
}

TEST(ConditionMask, CodesTreatMinusOneAsMissing) {
    std::vector<std::int8_t> codes = {0, 1, -1, 2};
    std::vector<std::uint8_t> out(4);
    // Code -1 is a missing entry and not a small number: it fails `< 2` although -1 is below 2,
    // and it passes `!= 1` below.
    compare_codes(codes.data(), 1, 1, 4, Op::Lt, 2, out.data());
    EXPECT_EQ(out, (std::vector<std::uint8_t>{1, 1, 0, 0}));
    compare_codes(codes.data(), 1, 1, 4, Op::Ne, 1, out.data());
    EXPECT_EQ(out, (std::vector<std::uint8_t>{1, 0, 1, 1}));
}

TEST(ConditionMask, ObjectItems) {
    std::string a = "apple", b = "banana";
    std::vector<Item> items(5);
    // Items only point at the characters of `a` and `b`, so both strings must stay alive and
    // unchanged while the items are in use.
    items[0].tag = Item::Tag::Str; items[0].data = a.data(); items[0].len = 5;
    items[1].tag = Item::Tag::Str; items[1].data = b.data(); items[1].len = 6;
    items[2].tag = Item::Tag::Null;
    items[3].tag = Item::Tag::Int; items[3].i = 3;
    items[4].tag = Item::Tag::Float; items[4].f = 2.5;
    Text t("banana");
    std::vector<std::uint8_t> out(5);
    ASSERT_TRUE(compare_items(items.data(), 5, Op::Eq, &t, nullptr, out.data()));
    EXPECT_EQ(out, (std::vector<std::uint8_t>{0, 1, 0, 0, 0}));
    ASSERT_TRUE(compare_items(items.data(), 5, Op::Ne, &t, nullptr, out.data()));
    // Under `!=` a null and a number both count as different from the text, so equality and
    // inequality never need to refuse a mixed column.
    EXPECT_EQ(out, (std::vector<std::uint8_t>{1, 0, 1, 1, 1}));
    // An ordering between texts and numbers is the interpreter's to refuse.
    EXPECT_FALSE(compare_items(items.data(), 5, Op::Lt, &t, nullptr, out.data()));
    // The first three items are two texts and a null, so the ordering can be answered. The null
    // row is simply not selected.
    ASSERT_TRUE(compare_items(items.data(), 3, Op::Lt, &t, nullptr, out.data()));
    EXPECT_EQ(out[0], kTrue);
    EXPECT_EQ(out[1], kFalse);
    EXPECT_EQ(out[2], kFalse);
}

TEST(ConditionMask, ExactIntegerAgainstDouble) {
    // The result is -1, 0 or 1 like a three-way comparison, and 2 when the double is NaN. Casting
    // the integer to double would lose the first case, where 2^53 + 1 rounds to 2^53 and would
    // look equal.
    EXPECT_EQ(compare_int_double(9007199254740993LL, 9007199254740992.0), 1);
    EXPECT_EQ(compare_int_double(3, 3.0), 0);
    EXPECT_EQ(compare_int_double(3, 3.5), -1);
    EXPECT_EQ(compare_int_double(-3, -3.5), 1);
    EXPECT_EQ(compare_int_double(0, std::nan("")), 2);
    EXPECT_EQ(compare_int_double(9223372036854775807LL, 9223372036854775808.0), -1);
}

TEST(ConditionRun, BlocksAndThreadsGiveTheSameMask) {
    // The odd row count cannot be split evenly into four shares or into blocks of even size, so a
    // shorter last piece is always tested.
    const std::size_t n = 1'000'003;
    std::vector<double> a(n);
    std::vector<std::int32_t> b(n);
    for (std::size_t k = 0; k < n; ++k) {
        a[k] = (k % 7 == 0) ? std::nan("") : static_cast<double>(k % 100);
        b[k] = static_cast<std::int32_t>(k % 13);
    }
    Number fifty;
    fifty.f = 50.0;
    Number three;
    three.is_int = true;
    three.i = 3;
    std::vector<ClauseKernel> clauses(2);
    // A fill gets the first row and the row count of its piece. The column is offset by `begin`,
    // but the output is not: `out` already points at the slot for the first row of the piece.
    clauses[0].fill = [&](std::size_t begin, std::size_t count, std::uint8_t* out) {
        compare_numeric(a.data() + begin, 8, ElementType::F64, count, Op::Lt, fifty, NumericMode::Double, out);
    };
    // The fill writes the plain comparison, and `run_clauses` applies the negation. Negating
    // inside the fill as well would cancel it.
    clauses[1].negated = true;
    clauses[1].fill = [&](std::size_t begin, std::size_t count, std::uint8_t* out) {
        compare_numeric(b.data() + begin, 4, ElementType::I32, count, Op::Eq, three, NumericMode::Exact, out);
    };
    std::vector<std::uint8_t> one(n), four(n);
    // The last argument is the number of threads, and a null pointer means that no mask of missing
    // rows is wanted.
    run_clauses(clauses, n, one.data(), nullptr, 1);
    run_clauses(clauses, n, four.data(), nullptr, 4);
    EXPECT_EQ(one, four);
    std::size_t expected = 0;
    for (std::size_t k = 0; k < n; ++k) {
        // The expected answer is worked out row by row without the kernels, so an error common to
        // both runs is still found.
        bool sel = !std::isnan(a[k]) && a[k] < 50 && b[k] != 3;
        expected += sel;
        ASSERT_EQ(one[k], sel ? 1 : 0) << k;
    }
    // Guards against a mask that matches merely because no row was selected.
    EXPECT_GT(expected, 0u);
}

TEST(ConditionRun, MissingTruthValuesAreReported) {
    std::vector<std::uint8_t> truth = {kTrue, kMissing, kFalse, kMissing};
    std::vector<ClauseKernel> clauses(1);
    clauses[0].negated = true;
    // The fill reads `truth` by reference, so the same clause can run again below with only its
    // `negated` flag changed.
    clauses[0].fill = [&](std::size_t begin, std::size_t count, std::uint8_t* out) {
        std::memcpy(out, truth.data() + begin, count);
    };
    std::vector<std::uint8_t> out(4), missing(4);
    run_clauses(clauses, 4, out.data(), missing.data(), 2);
    // Negated: the rows whose comparison is missing are selected.
    EXPECT_EQ(out, (std::vector<std::uint8_t>{0, 1, 1, 1}));
    // Negation has already turned the missing rows into selected ones, so none is left to report.
    EXPECT_EQ(missing, (std::vector<std::uint8_t>{0, 0, 0, 0}));
    clauses[0].negated = false;
    // Without negation, rows 1 and 3 remain missing: they are left out of the selection and
    // flagged in the second mask.
    run_clauses(clauses, 4, out.data(), missing.data(), 2);
    EXPECT_EQ(out, (std::vector<std::uint8_t>{1, 0, 0, 0}));
    EXPECT_EQ(missing, (std::vector<std::uint8_t>{0, 1, 0, 1}));
}

namespace {

// `values` laid out as a caller's buffer may hold them: in `stride`-byte steps from `offset`
// bytes into the buffer, in the other byte order when `swapped`.
template <class T>
std::vector<unsigned char> lay_out(const std::vector<T>& values, std::size_t stride, std::size_t offset, bool swapped) {
    // The gaps hold 0xAB, so a read from a wrong position picks up a foreign value instead of a
    // harmless zero.
    std::vector<unsigned char> buf(offset + stride * values.size() + sizeof(T), 0xAB);
    for (std::size_t k = 0; k < values.size(); ++k) {
        unsigned char bytes[sizeof(T)];
        std::memcpy(bytes, &values[k], sizeof(T));
        // Reversing the bytes of each element gives the opposite byte order on any host. For
        // one-byte types it changes nothing.
        if (swapped) std::reverse(bytes, bytes + sizeof(T));
        std::memcpy(buf.data() + offset + k * stride, bytes, sizeof(T));
    }
    return buf;
}

// Compares one column in packed native form, then in every mix of byte order, stride and offset,
// and expects identical masks. `T` must match `type`, because the kernel sees only bytes.
template <class T>
void expect_layouts_agree(ElementType type, NumericMode mode, const Number& value) {
    // Longer than one internal block, so that the copying path is crossed block by block.
    std::vector<T> values(5000);
    // The remainders run from 0 to 100 in scattered order (0, 37, 74, 10, ...). They fit even int8
    // and lie on both sides of the limits near 50.
    for (std::size_t k = 0; k < values.size(); ++k) values[k] = static_cast<T>((k * 37) % 101);
    std::vector<std::uint8_t> expected(values.size()), got(values.size());
    compare_numeric(values.data(), sizeof(T), type, values.size(), Op::Ge, value, mode, expected.data());
    for (bool swapped : {false, true})
        for (std::size_t stride : {sizeof(T), 3 * sizeof(T) + 1})
            for (std::size_t offset : {std::size_t(0), std::size_t(1)}) {
                auto buf = lay_out(values, stride, offset, swapped);
                // For double the wide stride is 3 * 8 + 1 = 25 bytes, so successive rows fall at
                // changing alignments and cannot be read through an aligned pointer.
                compare_numeric(buf.data() + offset, static_cast<std::ptrdiff_t>(stride), type, values.size(), Op::Ge,
                                value, mode, got.data(), swapped);
                EXPECT_EQ(got, expected) << "swapped " << swapped << " stride " << stride << " offset " << offset;
            }
}

}  // namespace

TEST(ConditionNumeric, EveryByteOrderStrideAndAlignmentReadsTheSameValues) {
    Number fifty;
    fifty.is_int = true;
    fifty.i = 50;
    Number half;
    // 50.5 is exact in both float and double, so rounding the constant cannot influence the
    // outcome. In the uint64 column compared as doubles, 50 fails and 51 passes.
    half.f = 50.5;
    expect_layouts_agree<double>(ElementType::F64, NumericMode::Double, half);
    expect_layouts_agree<float>(ElementType::F32, NumericMode::Float, half);
    expect_layouts_agree<std::int64_t>(ElementType::I64, NumericMode::Exact, fifty);
    expect_layouts_agree<std::int32_t>(ElementType::I32, NumericMode::Exact, fifty);
    expect_layouts_agree<std::uint16_t>(ElementType::U16, NumericMode::Exact, fifty);
    expect_layouts_agree<std::uint64_t>(ElementType::U64, NumericMode::Double, half);
    expect_layouts_agree<std::int8_t>(ElementType::I8, NumericMode::Exact, fifty);
}

TEST(ConditionParse, BareNamesAndSignedNumbersAreKept) {
    auto cs = parse("caf\xc3\xa9 > +1 and `x` < +2.5");
    ASSERT_EQ(cs.size(), 2u);
    // `bare` records that the column stood without backquotes. Writing adds them anyway, so the
    // flag is the only trace of the original form.
    EXPECT_TRUE(cs[0].bare);
    EXPECT_FALSE(cs[1].bare);
    // The sign survives writing: the frame library reads a signed number as an operation.
    EXPECT_EQ(write_clause(cs[0]), "`caf\xc3\xa9` > +1");
    EXPECT_EQ(write_clause(cs[1]), "`x` < +2.5");
    // A value supplied as a number gets no plus sign. Only a sign that was read from text is
    // written back.
    EXPECT_EQ(write_clause("x", Op::Lt, 2.5), "`x` < 2.5");
}
