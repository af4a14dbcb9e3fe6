/*
 * Compares the threaded Pearson correlation over typed column views with a plain two-pass
 * computation, then checks inputs where the result is undefined or known by hand. The vectors own
 * the data and the views only point into it.
 */
#include "core/correlation.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

using namespace kirv::core;

namespace {

// The view borrows the vector's buffer, so the vector must outlive it; a temporary passed here
// lasts until the end of the full expression.
columns::View view(const std::vector<double>& v) {
    return columns::View{reinterpret_cast<const char*>(v.data()), sizeof(double), columns::Type::F64, v.size()};
}

// The textbook two-pass formula in long double.
double reference(const std::vector<double>& x, const std::vector<double>& y) {
    long double mx = 0, my = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        mx += x[i];
        my += y[i];
    }
    mx /= x.size();
    my /= y.size();
    long double xx = 0, yy = 0, xy = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        xx += (x[i] - mx) * (x[i] - mx);
        yy += (y[i] - my) * (y[i] - my);
        xy += (x[i] - mx) * (y[i] - my);
    }
    return static_cast<double>(xy / std::sqrt(xx * yy));
}

}  // namespace

TEST(Correlation, MatchesTwoPassFormulaOnAnyThreadCount) {
    std::mt19937_64 rng(3);
    std::normal_distribution<double> g(1e6, 3.0);  // a large offset: one-pass formulas would lose digits
    const size_t n = 300001;
    std::vector<double> x(n), y(n);
    for (size_t i = 0; i < n; ++i) {
        x[i] = g(rng);
        y[i] = 0.3 * x[i] + g(rng);
    }
    const double want = reference(x, y);
    for (unsigned threads : {1u, 3u, 8u}) EXPECT_NEAR(correlation::pearson(view(x), view(y), threads), want, 1e-12);
}

TEST(Correlation, DegenerateInputs) {
    std::vector<double> a{1, 2, 3}, c{5, 5, 5}, nanv{1, NAN, 3};
    EXPECT_TRUE(std::isnan(correlation::pearson(view(a), view(c))));     // no spread
    EXPECT_TRUE(std::isnan(correlation::pearson(view(a), view(nanv))));  // missing value
    // One pair has no spread, so the quotient would be 0 / 0.
    EXPECT_TRUE(std::isnan(correlation::pearson(view({1.0}), view({2.0}))));
    EXPECT_DOUBLE_EQ(correlation::pearson(view(a), view({-1, -2, -3})), -1.0);
    // Mixed column types: int8 against doubles.
    const signed char codes[] = {0, 0, 1, 1};
    std::vector<double> v{1, 2, 3, 4};
    columns::View x{reinterpret_cast<const char*>(codes), 1, columns::Type::I8, 4};
    // The deviations give xy = 2, xx = 1 and yy = 5, hence 2 / sqrt(1 * 5).
    EXPECT_NEAR(correlation::pearson(x, view(v)), 2 / std::sqrt(5.0), 1e-15);
}
