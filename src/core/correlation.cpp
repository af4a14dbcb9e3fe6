#include "core/correlation.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "core/parallel.hpp"
#include "core/scaled.hpp"
#include "core/simd.hpp"

namespace kirv::core::correlation {

namespace {

constexpr std::size_t kChunk = 2048;
constexpr std::size_t kRowsPerThread = 1 << 20;

// A sum with Neumaier's compensation, so that the means do not depend on the order of the rows
// beyond the last bit.
struct Compensated {
    double sum = 0.0, c = 0.0;
    void add(double v) {
        const double t = sum + v;
        if (std::fabs(sum) >= std::fabs(v)) c += (sum - t) + v;
        else c += (v - t) + sum;
        sum = t;
    }
    double value() const { return sum + c; }
};

// Sums of a chunk in four lanes (independent additions), folded at the end.
KIRV_VECTOR_CLONES double chunk_sum(const double* v, std::size_t n) {
    double lane[4] = {0, 0, 0, 0};
    std::size_t k = 0;
    for (; k + 4 <= n; k += 4)
        for (int j = 0; j < 4; ++j) lane[j] += v[k + j];
    for (; k < n; ++k) lane[0] += v[k];
    return (lane[0] + lane[1]) + (lane[2] + lane[3]);
}

struct Moments {
    double xx = 0, yy = 0, xy = 0;
};

KIRV_VECTOR_CLONES Moments chunk_moments(const double* x, const double* y, double mx, double my, std::size_t n) {
    double xx[4] = {0, 0, 0, 0}, yy[4] = {0, 0, 0, 0}, xy[4] = {0, 0, 0, 0};
    std::size_t k = 0;
    for (; k + 4 <= n; k += 4)
        for (int j = 0; j < 4; ++j) {
            const double dx = x[k + j] - mx, dy = y[k + j] - my;
            xx[j] += dx * dx;
            yy[j] += dy * dy;
            xy[j] += dx * dy;
        }
    for (; k < n; ++k) {
        const double dx = x[k] - mx, dy = y[k] - my;
        xx[0] += dx * dx;
        yy[0] += dy * dy;
        xy[0] += dx * dy;
    }
    return Moments{(xx[0] + xx[1]) + (xx[2] + xx[3]), (yy[0] + yy[1]) + (yy[2] + yy[3]),
                   (xy[0] + xy[1]) + (xy[2] + xy[3])};
}

// Rows [begin, end) of a column as doubles, a chunk at a time: in place when the column already
// holds contiguous doubles.
struct Chunks {
    const columns::View& v;
    std::vector<double> buf;
    explicit Chunks(const columns::View& view) : v(view) {
        if (!(v.type == columns::Type::F64 && v.stride == 8)) buf.resize(kChunk);
    }
    const double* get(std::size_t at, std::size_t count) {
        if (buf.empty()) return reinterpret_cast<const double*>(v.data) + at;
        columns::to_f64(v, at, count, buf.data());
        return buf.data();
    }
};

}  // namespace

namespace {
bool rescaled(const columns::View& x, const columns::View& y, unsigned threads, double& r);
}  // namespace

double pearson(const columns::View& x, const columns::View& y, unsigned threads) {
    const std::size_t n = x.size;
    if (n < 2 || y.size != n) return std::numeric_limits<double>::quiet_NaN();
    const unsigned parts = thread_count(n, kRowsPerThread, threads);
    std::vector<Compensated> sx(parts), sy(parts);
    parallel_ranges(n, parts, [&](unsigned part, std::size_t begin, std::size_t end) {
        Chunks cx(x), cy(y);
        for (std::size_t at = begin; at < end; at += kChunk) {
            const std::size_t count = std::min(kChunk, end - at);
            sx[part].add(chunk_sum(cx.get(at, count), count));
            sy[part].add(chunk_sum(cy.get(at, count), count));
        }
    });
    Compensated tx, ty;
    for (unsigned p = 0; p < parts; ++p) {
        tx.add(sx[p].value());
        ty.add(sy[p].value());
    }
    const double mx = tx.value() / static_cast<double>(n), my = ty.value() / static_cast<double>(n);
    std::vector<Moments> m(parts);
    parallel_ranges(n, parts, [&](unsigned part, std::size_t begin, std::size_t end) {
        Chunks cx(x), cy(y);
        Compensated xx, yy, xy;
        for (std::size_t at = begin; at < end; at += kChunk) {
            const std::size_t count = std::min(kChunk, end - at);
            Moments c = chunk_moments(cx.get(at, count), cy.get(at, count), mx, my, count);
            xx.add(c.xx);
            yy.add(c.yy);
            xy.add(c.xy);
        }
        m[part] = Moments{xx.value(), yy.value(), xy.value()};
    });
    Compensated xx, yy, xy;
    for (const Moments& p : m) {
        xx.add(p.xx);
        yy.add(p.yy);
        xy.add(p.xy);
    }
    const double dof = static_cast<double>(n - 1);
    const double r = (xy.value() / dof) / std::sqrt(xx.value() / dof) / std::sqrt(yy.value() / dof);
    // Sums that overflowed, or squares that vanished: values of an extreme magnitude, whose
    // coefficient is that of the values scaled by a power of two.
    constexpr double kVanishing = 0x1p-900;
    if (!std::isfinite(xx.value()) || !std::isfinite(yy.value()) || !std::isfinite(xy.value()) ||
        xx.value() < kVanishing || yy.value() < kVanishing) {
        double again;
        if (rescaled(x, y, threads, again)) return again;
    }
    if (std::isnan(r)) return r;
    return std::clamp(r, -1.0, 1.0);
}

namespace {

// Pearson's r (into `r`) of the values times powers of two that bring each column near 1 (exact,
// and the coefficient is unchanged by them). False, leaving the plain sums to say what they say,
// when a value is not finite or neither column is of a magnitude that asks for scaling.
bool rescaled(const columns::View& x, const columns::View& y, unsigned threads, double& r) {
    const std::size_t n = x.size;
    std::vector<double> sx(n), sy(n);
    columns::to_f64(x, 0, n, sx.data());
    columns::to_f64(y, 0, n, sy.data());
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isfinite(sx[i]) || !std::isfinite(sy[i])) return false;
    const int ex = scaled::normalise(sx.data(), n), ey = scaled::normalise(sy.data(), n);
    if (ex == 0 && ey == 0) return false;
    const columns::View vx{reinterpret_cast<const char*>(sx.data()), sizeof(double), columns::Type::F64, n};
    const columns::View vy{reinterpret_cast<const char*>(sy.data()), sizeof(double), columns::Type::F64, n};
    r = pearson(vx, vy, threads);
    return true;
}

}  // namespace

}  // namespace kirv::core::correlation
