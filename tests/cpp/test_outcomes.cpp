/*
 * Checks that tallies of predictions against labels come out the same by every route the kernels
 * offer. A plain row loop serves as the yardstick for the typed count(), whose results in turn
 * judge counts from precomputed flags and from the table pass. The table pass is then compared
 * with itself, with group membership given as ready-made bits or read from a column on the way.
 * Small inputs worked out by hand pin the edge cases: empty groups, NaN, strides, mixed number
 * types and padded text. The tests share no state; columns, views and passes point into vectors
 * local to each test, so those must stay alive and unresized until the counting is done.
 */
#include "core/outcomes.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using namespace kirv::core::outcomes;
namespace columns = kirv::core::columns;

namespace {

// Counts by the definitions, one row at a time.
Counts reference(const std::vector<int64_t>& pred, const std::vector<int64_t>& label, int64_t pos, int64_t neg,
                 const uint8_t* mask) {
    // The loop only adds to the fields, so this relies on a default-constructed Counts starting at
    // zero.
    Counts c;
    for (size_t i = 0; i < pred.size(); ++i) {
        // A null mask selects all rows; otherwise any nonzero byte selects its row.
        if (mask && !mask[i]) continue;
        ++c.rows;
        c.correct += pred[i] == label[i];
        c.pred_pos += pred[i] == pos;
        c.pred_neg += pred[i] == neg;
        c.label_pos += label[i] == pos;
        // Requiring both conditions means the prediction is positive too. With pos 1 and neg 0, a
        // row of class 2 predicted as 2 raises rows and correct but none of the outcome tallies.
        c.true_pos += label[i] == pos && pred[i] == label[i];
        c.label_neg += label[i] == neg;
        c.true_neg += label[i] == neg && pred[i] == label[i];
    }
    return c;
}

// Uses EXPECT rather than ASSERT, so one run reports each field that differs instead of stopping
// at the first.
void expect_same(const Counts& a, const Counts& b) {
    EXPECT_EQ(a.rows, b.rows);
    EXPECT_EQ(a.correct, b.correct);
    EXPECT_EQ(a.pred_pos, b.pred_pos);
    EXPECT_EQ(a.pred_neg, b.pred_neg);
    EXPECT_EQ(a.label_pos, b.label_pos);
    EXPECT_EQ(a.true_pos, b.true_pos);
    EXPECT_EQ(a.label_neg, b.label_neg);
    EXPECT_EQ(a.true_neg, b.true_neg);
}

}  // namespace

TEST(Outcomes, OnePassMatchesDefinitionsForOverlappingGroups) {
    // The seed is fixed, but the standard leaves the distribution's algorithm to the library, so
    // the data may differ between platforms. Expectations are therefore computed from the data and
    // not written as constants.
    std::mt19937 rng(7);
    // Class 2 is neither the positive nor the negative outcome, so code that treats "not positive"
    // as negative would fail here.
    std::uniform_int_distribution<int> cls(0, 2), bit(0, 1);
    const size_t n = 1000;
    std::vector<int64_t> pred(n), label(n);
    std::vector<uint8_t> a(n), b(n);
    for (size_t i = 0; i < n; ++i) {
        pred[i] = cls(rng);
        label[i] = cls(rng);
        a[i] = bit(rng);
        // Or-ing in a[i] makes the first group a subset of the second: a row of the first must be
        // counted in both, not just in the first mask that matches.
        b[i] = bit(rng) | a[i];  // overlaps a
    }
    // One result per mask, in the order of the mask list, so the array needs as many elements as
    // the list.
    Counts out[3];
    count(column(pred.data(), n), column(label.data(), n), outcome<int64_t>(1), outcome<int64_t>(0),
          {a.data(), b.data(), nullptr}, out);
    expect_same(out[0], reference(pred, label, 1, 0, a.data()));
    expect_same(out[1], reference(pred, label, 1, 0, b.data()));
    expect_same(out[2], reference(pred, label, 1, 0, nullptr));
    EXPECT_EQ(out[2].rows, static_cast<int64_t>(n));

    // The same counts from precomputed flags.
    std::vector<uint8_t> flags(n);
    for (size_t i = 0; i < n; ++i)
        flags[i] = flags_of<int64_t>(pred[i], label[i], outcome<int64_t>(1), outcome<int64_t>(0));
    // Only two masks are passed this time, so again[1] holds the unmasked counts and pairs with
    // out[2], not out[1].
    Counts again[2];
    count_flags(flags.data(), n, {a.data(), nullptr}, again);
    expect_same(again[0], out[0]);
    expect_same(again[1], out[2]);
}

TEST(Outcomes, ConfusionCellsAndRates) {
    // label 1 1 0 0, pred 1 0 0 1: one of each cell.
    std::vector<int64_t> label{1, 1, 0, 0}, pred{1, 0, 0, 1};
    Counts c;
    count(column(pred.data(), 4), column(label.data(), 4), outcome<int64_t>(1), outcome<int64_t>(0), {nullptr}, &c);
    EXPECT_EQ(c.true_pos, 1);
    EXPECT_EQ(c.false_neg(), 1);
    EXPECT_EQ(c.true_neg, 1);
    EXPECT_EQ(c.false_pos(), 1);
    // One of the two rows labelled 1 is predicted 1, hence 1 / 2. The other three rates are also
    // halves: 1 of 2 negatives found, 2 of 4 rows correct, 2 of 4 predicted positive.
    EXPECT_DOUBLE_EQ(c.true_pos_rate(), 0.5);
    EXPECT_DOUBLE_EQ(c.true_neg_rate(), 0.5);
    EXPECT_DOUBLE_EQ(c.accuracy(), 0.5);
    EXPECT_DOUBLE_EQ(c.positive_rate(), 0.5);
}

TEST(Outcomes, EmptyGroupAndAbsentOutcomeGiveNaN) {
    std::vector<int64_t> v{0, 0, 0};
    std::vector<uint8_t> none(3, 0);
    Counts c[2];
    // The default Outcome matches no value, and the all-zero mask leaves the first group without
    // rows, so its rates have nothing to divide by. The second group has three rows, all correct
    // negatives: 3 / 3 gives 1.0 and 0 / 3 gives 0.0, while zero positive labels give NaN.
    count(column(v.data(), 3), column(v.data(), 3), Outcome<int64_t>{}, outcome<int64_t>(0), {none.data(), nullptr}, c);
    EXPECT_TRUE(std::isnan(c[0].accuracy()));
    EXPECT_TRUE(std::isnan(c[0].positive_rate()));
    EXPECT_TRUE(std::isnan(c[1].true_pos_rate()));  // no positive outcome to match
    EXPECT_DOUBLE_EQ(c[1].true_neg_rate(), 1.0);
    EXPECT_DOUBLE_EQ(c[1].positive_rate(), 0.0);
}

TEST(Outcomes, NaNNeverMatches) {
    const double nan = std::nan("");
    std::vector<double> pred{nan, 1.0}, label{nan, 1.0};
    Counts c;
    // Row 0 holds NaN on both sides and NaN is also the positive outcome, yet it matches neither
    // its label nor the outcome. Only row 1 (1.0 and 1.0) is correct, and it is a negative.
    count(column(pred.data(), 2), column(label.data(), 2), outcome(nan), outcome(1.0), {nullptr}, &c);
    EXPECT_EQ(c.correct, 1);
    EXPECT_EQ(c.pred_pos, 0);
    EXPECT_EQ(c.label_neg, 1);
}

TEST(Outcomes, ChangesBetweenTwoPredictions) {
    std::vector<int64_t> before{1, 1, 0, 0, 1}, after{1, 0, 1, 1, 1};
    // Row by row the moves are 1 to 1, 1 to 0, 0 to 1, 0 to 1 and 1 to 1. Positives go from 3 to 4
    // and negatives from 2 to 1, which gives the differences +1 and -1 below.
    Changes c = count_changes(column(before.data(), 5), column(after.data(), 5), outcome<int64_t>(1), outcome<int64_t>(0));
    EXPECT_EQ(c.pos_to_neg, 1);
    EXPECT_EQ(c.neg_to_pos, 2);
    EXPECT_EQ(c.final_pos - c.initial_pos, 1);
    EXPECT_EQ(c.final_neg - c.initial_neg, -1);

    std::vector<uint8_t> flags(5);
    // The earlier prediction takes the prediction's place and the later one the label's; swapping
    // them would exchange the two directions of change.
    for (size_t i = 0; i < 5; ++i)
        flags[i] = flags_of<int64_t>(before[i], after[i], outcome<int64_t>(1), outcome<int64_t>(0));
    Changes d = count_changes(flags.data(), 5);
    EXPECT_EQ(d.pos_to_neg, c.pos_to_neg);
    EXPECT_EQ(d.neg_to_pos, c.neg_to_pos);
    EXPECT_EQ(d.initial_pos, c.initial_pos);
    EXPECT_EQ(d.final_neg, c.final_neg);
}

TEST(Outcomes, StridedColumns) {
    // Every second element of an interleaved buffer.
    std::vector<int64_t> buf{1, 9, 0, 9, 1, 9};
    // The stride is in bytes, 16 here, so the column reads 1, 0, 1. Ignoring it would read 1, 9, 0
    // and find one positive instead of two.
    Column<int64_t> col{reinterpret_cast<const char*>(buf.data()), 2 * sizeof(int64_t), 3};
    Counts c;
    count(col, col, outcome<int64_t>(1), outcome<int64_t>(0), {nullptr}, &c);
    EXPECT_EQ(c.rows, 3);
    EXPECT_EQ(c.pred_pos, 2);
    EXPECT_EQ(c.correct, 3);
}

namespace {

// The view holds a pointer into the vector, so the vector must outlive it and must not be resized
// meanwhile.
columns::View i64_view(const std::vector<int64_t>& v) {
    return columns::View{reinterpret_cast<const char*>(v.data()), sizeof(int64_t), columns::Type::I64, v.size()};
}

}  // namespace

TEST(OutcomeTables, OnePassOverGroupBitsMatchesTypedCounts) {
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> cls(0, 2), grp(0, 3);
    const size_t n = 200003;  // several chunks and threads, with a ragged end
    std::vector<int64_t> pred(n), label(n);
    std::vector<uint8_t> bits(n), first(n), second(n);
    for (size_t i = 0; i < n; ++i) {
        pred[i] = cls(rng);
        label[i] = cls(rng);
        // Bit 0 marks the first group and bit 1 the second: 3 puts a row in both, 0 in neither.
        bits[i] = static_cast<uint8_t>(grp(rng));
        first[i] = bits[i] & 1;
        second[i] = (bits[i] >> 1) & 1;
    }
    Counts want[2];
    count(column(pred.data(), n), column(label.data(), n), outcome<int64_t>(1), outcome<int64_t>(0),
          {first.data(), second.data()}, want);
    Pass p;
    p.pred = i64_view(pred);
    p.label = i64_view(label);
    p.pair_mode = Mode::Signed;
    p.pred_pos = p.label_pos = Key::signed_int(1);
    p.pred_neg = p.label_neg = Key::signed_int(0);
    p.groups = bits.data();
    for (unsigned threads : {1u, 4u}) {
        Table t = count_table(p, threads);
        // group() is called with 1 and 2, not 0 and 1: 1 answers to bit 0 and 2 to bit 1.
        expect_same(t.group(1), want[0]);
        expect_same(t.group(2), want[1]);
    }
    // Without groups every row counts once, in the first group.
    p.groups = nullptr;
    Counts all;
    count(column(pred.data(), n), column(label.data(), n), outcome<int64_t>(1), outcome<int64_t>(0), {nullptr}, &all);
    expect_same(count_table(p).group(1), all);
}

TEST(OutcomeTables, ComparisonModes) {
    // Doubles (after the caller's promotion), exact signed and unsigned whole numbers.
    std::vector<double> pf{0.5, 1.0, 2.0};
    std::vector<uint64_t> lu{1, UINT64_MAX, 2};
    Pass p;
    p.pred = columns::View{reinterpret_cast<const char*>(pf.data()), 8, columns::Type::F64, 3};
    p.label = columns::View{reinterpret_cast<const char*>(lu.data()), 8, columns::Type::U64, 3};
    p.pair_mode = Mode::Float;  // U64 against F64 meet as doubles
    // As a double this value would round up to 2^64, so the key is given as an unsigned whole
    // number even though the pair is compared as doubles.
    p.label_pos = Key::unsigned_int(UINT64_MAX);
    p.pred_pos = Key::real(2.0);
    Counts c = count_table(p).group(1);
    EXPECT_EQ(c.correct, 1);    // 2.0 == 2
    EXPECT_EQ(c.label_pos, 1);  // exactly the largest value
    EXPECT_EQ(c.pred_pos, 1);
    // The only positive label sits in row 1, where the prediction is 1.0, and the only correct row
    // has label 2, which is not the positive label.
    EXPECT_EQ(c.true_pos, 0);
}

TEST(OutcomeTables, ChangesBetweenPredictions) {
    std::vector<int64_t> before{1, 1, 0, 0, 1}, after{1, 0, 1, 1, 1};
    Pass p;
    p.pred = i64_view(before);
    p.label = i64_view(after);
    // The changes follow from the outcome on each side alone, so pair comparison is switched off
    // and pair_mode is left unset.
    p.compare_pair = false;
    p.pred_pos = p.label_pos = Key::signed_int(1);
    p.pred_neg = p.label_neg = Key::signed_int(0);
    Changes c = changes_of(count_table(p));
    EXPECT_EQ(c.pos_to_neg, 1);
    EXPECT_EQ(c.neg_to_pos, 2);
    EXPECT_EQ(c.final_pos - c.initial_pos, 1);
    EXPECT_EQ(c.final_neg - c.initial_neg, -1);
}

TEST(OutcomeTables, GroupBitsOfNumbersAndTexts) {
    std::vector<int64_t> v{1, 2, 3, 1};
    Members a{{Key::signed_int(1)}}, b{{Key::signed_int(1), Key::signed_int(3)}};
    std::vector<uint8_t> out(4);
    group_bits(i64_view(v), a, b, out.data());
    // The value 1 is in both lists and gives 1 + 2 = 3, 2 is in neither, and 3 is only in the
    // second, giving 2.
    EXPECT_EQ(out, (std::vector<uint8_t>{3, 0, 2, 3}));
    // Fixed-width texts of 3 bytes, padded with zeros; a value longer than the width matches nothing.
    const char texts[] = {'a', 0, 0, 'a', 'b', 0, 'a', 'b', 'c'};
    // "abcd" must not be cut to the width of 3, or it would match the text "abc" and make out[2]
    // equal to 2.
    text_group_bits(texts, 3, 3, 3, {"ab"}, {"a", "abcd"}, out.data());
    EXPECT_EQ(out[0], 2);
    EXPECT_EQ(out[1], 1);
    EXPECT_EQ(out[2], 0);
}

TEST(OutcomeTables, GroupsReadFromTheColumnInThePass) {
    // The same counts as group bits worked out beforehand, for one value per group (one loop over the
    // three columns) and for several values or comparisons in different modes (separate steps).
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> cls(0, 2), grp(0, 4);
    const size_t n = 300007;  // several tasks, with a ragged end
    std::vector<int64_t> pred(n), label(n);
    std::vector<int32_t> prot(n);
    std::vector<double> protf(n);
    for (size_t i = 0; i < n; ++i) {
        pred[i] = cls(rng);
        label[i] = cls(rng);
        prot[i] = grp(rng);
        // Adding 0.5 gives keys that no whole number equals, and NaN stands in for group value 4,
        // so those rows can belong to no group.
        protf[i] = prot[i] == 4 ? std::nan("") : prot[i] + 0.5;
    }
    const columns::View prot_view{reinterpret_cast<const char*>(prot.data()), sizeof(int32_t), columns::Type::I32, n};
    const columns::View protf_view{reinterpret_cast<const char*>(protf.data()), sizeof(double), columns::Type::F64, n};
    struct Case {
        columns::View column;
        Members first, second;
    };
    const Case cases[] = {
        {prot_view, {{Key::signed_int(1)}}, {{Key::signed_int(0)}}},
        {prot_view, {{Key::signed_int(1), Key::signed_int(3)}}, {{Key::signed_int(3)}}},  // overlapping groups
        {prot_view, {{Key::none()}}, {{}}},                                                 // nobody in either
        {protf_view, {{Key::real(1.5)}}, {{Key::real(0.5)}}},                               // doubles beside whole numbers
    };
    // The second round counts predicted positives only: has_label is off and no label outcomes are
    // set.
    for (bool positive_rate : {false, true}) {
        Pass p;
        p.pred = i64_view(pred);
        p.label = i64_view(label);
        p.pair_mode = Mode::Signed;
        p.has_label = !positive_rate;
        p.pred_pos = Key::signed_int(1);
        if (!positive_rate) {
            p.label_pos = Key::signed_int(1);
            p.label_neg = Key::signed_int(0);
        }
        for (const Case& c : cases) {
            std::vector<uint8_t> bits(n);
            group_bits(c.column, c.first, c.second, bits.data());
            // Both passes are copies of p, so they differ only in where the group membership comes
            // from.
            Pass by_bits = p;
            by_bits.groups = bits.data();
            Pass by_column = p;
            by_column.group_column = c.column;
            // The pass keeps pointers to the member lists, so they must live until count_table
            // returns.
            by_column.group_first = &c.first;
            by_column.group_second = &c.second;
            for (unsigned threads : {1u, 0u}) {
                Table want = count_table(by_bits, threads), got = count_table(by_column, threads);
                for (unsigned g : {1u, 2u}) expect_same(got.group(g), want.group(g));
                EXPECT_EQ(got.pos_to_neg[0], want.pos_to_neg[0]);
                EXPECT_EQ(got.neg_to_pos[1], want.neg_to_pos[1]);
            }
        }
    }
    // Everything compared as doubles, NaN equal to nothing (one loop over the three columns).
    std::vector<double> predf(n), labelf(n);
    for (size_t i = 0; i < n; ++i) {
        // Rows where both sides were class 2 would be correct as whole numbers; as NaN they must
        // not be.
        predf[i] = pred[i] == 2 ? std::nan("") : static_cast<double>(pred[i]);
        labelf[i] = label[i] == 2 ? std::nan("") : static_cast<double>(label[i]);
    }
    Members first{{Key::real(1.5)}}, second{{Key::real(2.5)}};
    Pass p;
    p.pred = columns::View{reinterpret_cast<const char*>(predf.data()), 8, columns::Type::F64, n};
    p.label = columns::View{reinterpret_cast<const char*>(labelf.data()), 8, columns::Type::F64, n};
    p.pair_mode = Mode::Float;
    p.label_pos = p.pred_pos = Key::real(1.0);
    p.label_neg = Key::real(0.0);
    std::vector<uint8_t> bits(n);
    group_bits(protf_view, first, second, bits.data());
    Pass by_bits = p, by_column = p;
    by_bits.groups = bits.data();
    by_column.group_column = protf_view;
    by_column.group_first = &first;
    by_column.group_second = &second;
    Table want = count_table(by_bits), got = count_table(by_column);
    for (unsigned g : {1u, 2u}) expect_same(got.group(g), want.group(g));
    EXPECT_LT(got.group(1).correct, got.group(1).rows);  // NaN == NaN is not a correct prediction
}
