/*
 * Checks the text that stands for test parameters, both in the registered tests and in direct
 * calls to the printer. The first test walks GoogleTest's own registry, so it covers whichever
 * parameterised suites are linked into the same binary. The others fix the exact spelling of
 * numbers, quoted texts and shortened sequences.
 */
#include "case_print.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

// Every parameterised case of this binary is listed with its parameter's values: a parameter that
// GoogleTest can only dump as bytes (a struct without a printer) shows its vectors' addresses.
TEST(CasePrint, NoParameterIsPrintedAsRawBytes) {
    const ::testing::UnitTest& all = *::testing::UnitTest::GetInstance();
    int parameterised = 0;
    for (int s = 0; s < all.total_test_suite_count(); ++s) {
        const ::testing::TestSuite& suite = *all.GetTestSuite(s);
        for (int t = 0; t < suite.total_test_count(); ++t) {
            const ::testing::TestInfo& info = *suite.GetTestInfo(t);
            // Plain tests have no parameter text, and a null pointer must not reach the
            // std::string below.
            if (info.value_param() == nullptr) continue;
            ++parameterised;
            // GoogleTest's fallback for a type without a printer starts with the size, as in
            // "24-byte object <...>", so this fragment identifies it.
            EXPECT_EQ(std::string(info.value_param()).find("-byte object"), std::string::npos)
                << suite.name() << "." << info.name() << " prints " << info.value_param();
        }
    }
    // Without a parameterised test in the binary the loop would check nothing and still pass.
    EXPECT_GT(parameterised, 0);
}

TEST(CasePrint, NumbersReadBackAsTheSameDouble) {
    struct Case {
        double value;
        const char* text;
    };
    const double inf = std::numeric_limits<double>::infinity();
    for (const Case& c : {Case{0.1, "0.1"}, Case{100, "100"}, Case{90.10000000000001, "90.10000000000001"},
                          Case{5000000000000002.0, "5000000000000002"}, Case{1e16, "1e+16"}, Case{1e-5, "1e-05"},
                          Case{1e-4, "0.0001"}, Case{-0.0, "-0"}, Case{5e-324, "5e-324"},
                          Case{1.7976931348623157e308, "1.7976931348623157e+308"}, Case{-inf, "-inf"}}) {
        // The text comparison is what checks the sign of -0.0, since the numeric comparison below
        // takes -0.0 and 0.0 as equal.
        EXPECT_EQ(case_print::number(c.value), c.text);
        EXPECT_EQ(std::strtod(case_print::number(c.value).c_str(), nullptr), c.value) << c.text;
    }
    // NaN stays out of the table because it never equals itself, so the read-back check would
    // fail.
    EXPECT_EQ(case_print::number(std::numeric_limits<double>::quiet_NaN()), "nan");
}

TEST(CasePrint, TextsAreQuotedWithEveryByteVisible) {
    EXPECT_EQ(case_print::text("plain"), "\"plain\"");
    // The explicit length of 7 keeps the bytes after the embedded NUL, where a plain C string
    // would end. Byte 0x7f appears in octal as \177.
    EXPECT_EQ(case_print::text(std::string("a\0b\"\\\n\x7f", 7)), "\"a\\000b\\\"\\\\\\n\\177\"");
    EXPECT_EQ(case_print::text(static_cast<const char*>(nullptr)), "null");
}

TEST(CasePrint, SequencesShortenRunsAndLongTails) {
    EXPECT_EQ(case_print::text(std::vector<double>{}), "{}");
    // Bytes as numbers; runs of more than three equal values once, with their length.
    EXPECT_EQ(case_print::text(std::vector<std::uint8_t>{0, 0, 0, 0, 255, 7, 7, 7}), "{0 (4 times), 255, 7, 7, 7}");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(case_print::text(std::vector<double>{nan, nan, nan, nan, 0.0, -0.0}), "{nan (4 times), 0, -0}");
    const std::int64_t fixed[3] = {-1, 0, 1};
    EXPECT_EQ(case_print::text(fixed), "{-1, 0, 1}");
    std::vector<int> counting(40);
    for (int i = 0; i < 40; ++i) counting[i] = i;
    // Forty distinct values make forty runs: 0 to 31 use up the 32 entries, and the remaining 40 -
    // 32 = 8 are only counted. The last 26 characters cover exactly that ending.
    const std::string listed = case_print::text(counting);
    EXPECT_EQ(listed.substr(listed.size() - 26), "30, 31, ... 8 more values}");
}
