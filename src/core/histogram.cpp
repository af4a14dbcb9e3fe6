#include "core/histogram.hpp"
#include "core/key_index.hpp"
#include "core/scaled.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string_view>

namespace kirv::core {

Range nan_range(const double* values, std::size_t n) {
    Range r;
    std::size_t i = 0;
    for (; i < n; ++i)
        if (!std::isnan(values[i])) break;
    if (i == n) return r;
    r.found = true;
    const std::size_t leading_nan = i;
    // Four independent lanes keep the comparisons from waiting on each other. A NaN fails both
    // comparisons and is passed over, and counted as the one value unequal to itself.
    double lo[4], hi[4];
    std::size_t nan[4] = {0, 0, 0, 0};
    for (double& x : lo) x = values[i];
    for (double& x : hi) x = values[i];
    for (; i + 4 <= n; i += 4)
        for (int k = 0; k < 4; ++k) {
            double v = values[i + k];
            lo[k] = v < lo[k] ? v : lo[k];
            hi[k] = v > hi[k] ? v : hi[k];
            nan[k] += v != v;
        }
    for (; i < n; ++i) {
        double v = values[i];
        lo[0] = v < lo[0] ? v : lo[0];
        hi[0] = v > hi[0] ? v : hi[0];
        nan[0] += v != v;
    }
    r.min = std::min(std::min(lo[0], lo[1]), std::min(lo[2], lo[3]));
    r.max = std::max(std::max(hi[0], hi[1]), std::max(hi[2], hi[3]));
    r.count = n - leading_nan - (nan[0] + nan[1] + nan[2] + nan[3]);
    return r;
}

Range finite_range(const double* values, std::size_t n) {
    Range r = nan_range(values, n);
    constexpr double inf = std::numeric_limits<double>::infinity();
    if (!r.found || (r.min > -inf && r.max < inf)) return r;
    // An infinity among the values (rare): a second pass sets the infinite ones apart.
    Range finite;
    finite.count = r.count;
    for (std::size_t i = 0; i < n; ++i) {
        const double v = values[i];
        if (v == -inf) {
            ++finite.neg_inf;
        } else if (v == inf) {
            ++finite.pos_inf;
        } else if (v == v) {
            if (!finite.found) {
                finite.min = finite.max = v;
                finite.found = true;
            }
            finite.min = v < finite.min ? v : finite.min;
            finite.max = v > finite.max ? v : finite.max;
        }
    }
    return finite;
}

Range combined(const Range& a, const Range& b) {
    Range r;
    if (!a.found || !b.found) r = a.found ? a : b;
    else r = Range{std::min(a.min, b.min), std::max(a.max, b.max), true};
    r.count = a.count + b.count;
    r.neg_inf = a.neg_inf + b.neg_inf;
    r.pos_inf = a.pos_inf + b.pos_inf;
    return r;
}

DriftBins drift_bins(const double* edges, std::size_t n_edges, const Range& values) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    DriftBins layout;
    layout.edge_bins = n_edges < 2 ? 0 : n_edges - 1;
    layout.below = values.neg_inf > 0 && n_edges > 0 && edges[0] > -inf;
    layout.above = values.pos_inf > 0 && n_edges > 0 && edges[n_edges - 1] < inf;
    return layout;
}

void drift_counts(const double* values, std::size_t n, const Range& range, const double* edges, std::size_t n_edges,
                  const DriftBins& layout, std::int64_t* counts) {
    histogram_counts(values, n, edges, n_edges, counts + layout.below);
    if (layout.below) counts[0] += static_cast<std::int64_t>(range.neg_inf);
    if (layout.above) counts[layout.total() - 1] += static_cast<std::int64_t>(range.pos_inf);
}

const char* check_edges(const double* edges, std::size_t n_edges) {
    for (std::size_t i = 0; i < n_edges; ++i)
        if (std::isnan(edges[i])) return "bin edges must not be NaN";
    for (std::size_t i = 1; i < n_edges; ++i)
        if (edges[i - 1] > edges[i]) return "`bins` must increase monotonically, when an array";
    return "";
}

namespace {

// Index of the last edge not above v, for v in [edges[0], edges[n-1]]: a branch-free binary search.
inline std::size_t last_edge_not_above(const double* edges, std::size_t n_edges, double v) {
    const double* base = edges;
    std::size_t len = n_edges;
    while (len > 1) {
        std::size_t half = len / 2;
        base = (base[half] <= v) ? base + half : base;
        len -= half;
    }
    return static_cast<std::size_t>(base - edges);
}

// Whether the edges are close to equally spaced, so that arithmetic lands on or next to the bin.
bool nearly_uniform(const double* edges, std::size_t n_edges) {
    double lo = edges[0], hi = edges[n_edges - 1];
    double width = (hi - lo) / static_cast<double>(n_edges - 1);
    // A width too small for its inverse (edges a few subnormal steps apart) has no guess to offer.
    if (!(width > 0) || !std::isfinite(width) || !std::isfinite(static_cast<double>(n_edges - 1) / (hi - lo)))
        return false;
    for (std::size_t i = 0; i < n_edges; ++i)
        if (std::fabs(edges[i] - (lo + width * static_cast<double>(i))) > width * 1e-3) return false;
    return true;
}

}  // namespace

void histogram_counts(const double* values, std::size_t n, const double* edges, std::size_t n_edges,
                      std::int64_t* counts) {
    if (n_edges < 2) return;
    const double lo = edges[0];
    const double hi = edges[n_edges - 1];
    const std::size_t last_bin = n_edges - 2;
    const std::size_t bins = last_bin + 1;
    // Four tables, one per lane, so that runs of one bin do not wait on the previous increment;
    // with very many bins such runs are rare, and one table (the caller's) keeps memory to the edges'.
    const std::size_t n_lanes = bins <= (std::size_t(1) << 16) ? 4 : 1;
    std::vector<std::int64_t> lanes(n_lanes == 4 ? 4 * bins : 0, 0);
    std::int64_t* tables = n_lanes == 4 ? lanes.data() : counts;
    auto bin_of_uniform = [&, scale = static_cast<double>(bins) / (hi - lo)](double v) {
        // Guess the bin from the value, then step to the exact one by comparing with the edges
        // themselves, so the result is that of the edge comparisons alone.
        auto bin = static_cast<std::size_t>((v - lo) * scale);
        if (bin > last_bin) bin = last_bin;
        while (bin > 0 && v < edges[bin]) --bin;
        while (bin < last_bin && v >= edges[bin + 1]) ++bin;
        return bin;
    };
    auto bin_of_search = [&](double v) {
        // Repeated edges leave the earlier bins empty; the upper edge goes to the last bin.
        std::size_t bin = last_edge_not_above(edges, n_edges, v);
        return bin > last_bin ? last_bin : bin;
    };
    auto run = [&](auto bin_of) {
        for (std::size_t i = 0; i < n; ++i) {
            double v = values[i];
            if (!(v >= lo && v <= hi)) continue;  // outside, or NaN
            ++tables[(i & (n_lanes - 1)) * bins + bin_of(v)];
        }
    };
    if (nearly_uniform(edges, n_edges))
        run(bin_of_uniform);
    else
        run(bin_of_search);
    if (n_lanes == 4)
        for (std::size_t k = 0; k < 4; ++k)
            for (std::size_t j = 0; j < bins; ++j) counts[j] += lanes[k * bins + j];
}

namespace {

// The values of the given ranks (sorted, distinct) among the non-NaN values of both samples, as a
// full sort would place them. Values are spread over equal-width buckets by value (an order-keeping
// map), so that only the buckets holding a wanted rank are gathered and sorted.
std::vector<double> order_statistics(const double* a, std::size_t na, const double* b, std::size_t nb,
                                     const Range& range, std::size_t count, const std::vector<std::size_t>& ranks) {
    const std::pair<const double*, std::size_t> samples[] = {{a, na}, {b, nb}};
    std::vector<double> out(ranks.size());
    const double lo = range.min, hi = range.max;
    if (lo == hi) {
        std::fill(out.begin(), out.end(), lo);
        return out;
    }
    const bool bucketed = count >= 4096 && std::isfinite(hi - lo) && std::isfinite(4096.0 / (hi - lo));
    const std::size_t n_buckets = bucketed ? 4096 : 1;
    const double scale = bucketed ? static_cast<double>(n_buckets) / (hi - lo) : 0.0;
    auto bucket_of = [&](double v) {
        if (!bucketed) return std::size_t(0);
        auto k = static_cast<std::size_t>((v - lo) * scale);
        return k < n_buckets ? k : n_buckets - 1;
    };
    std::vector<std::size_t> start(n_buckets + 1, 0);
    if (bucketed) {
        for (auto [data, n] : samples)
            for (std::size_t i = 0; i < n; ++i)
                if (!std::isnan(data[i])) ++start[bucket_of(data[i]) + 1];
        for (std::size_t k = 0; k < n_buckets; ++k) start[k + 1] += start[k];
    } else {
        start[1] = count;
    }
    // The bucket of each wanted rank, and a slot for each such bucket.
    std::vector<std::size_t> slot_of(n_buckets, SIZE_MAX), rank_bucket(ranks.size());
    std::vector<std::vector<double>> gathered;
    for (std::size_t j = 0; j < ranks.size(); ++j) {
        std::size_t k = static_cast<std::size_t>(std::upper_bound(start.begin(), start.end(), ranks[j]) - start.begin()) - 1;
        rank_bucket[j] = k;
        if (slot_of[k] == SIZE_MAX) {
            slot_of[k] = gathered.size();
            gathered.emplace_back();
            gathered.back().reserve(start[k + 1] - start[k]);
        }
    }
    for (auto [data, n] : samples)
        for (std::size_t i = 0; i < n; ++i) {
            double v = data[i];
            if (std::isnan(v)) continue;
            std::size_t slot = slot_of[bucket_of(v)];
            if (slot != SIZE_MAX) gathered[slot].push_back(v);
        }
    for (auto& g : gathered) std::sort(g.begin(), g.end());
    for (std::size_t j = 0; j < ranks.size(); ++j) {
        std::size_t k = rank_bucket[j];
        out[j] = gathered[slot_of[k]][ranks[j] - start[k]];
    }
    return out;
}

}  // namespace

std::vector<double> nan_percentiles(const double* a, std::size_t na, const double* b, std::size_t nb,
                                    const std::vector<double>& qs) {
    std::vector<double> fractions(qs.size());
    for (std::size_t k = 0; k < qs.size(); ++k) fractions[k] = qs[k] / 100.0;
    return nan_quantiles(a, na, b, nb, fractions);
}

std::vector<double> nan_quantiles(const double* a, std::size_t na, const double* b, std::size_t nb,
                                  const std::vector<double>& qs) {
    std::vector<double> out(qs.size(), std::nan(""));
    Range ra = nan_range(a, na), rb = nan_range(b, nb);
    if (!ra.found && !rb.found) return out;
    const Range range = combined(ra, rb);
    const std::size_t count = range.count;

    const double n = static_cast<double>(count);
    const double last = n - 1;
    struct Point {
        std::size_t lo, hi;
        double gamma;
    };
    std::vector<Point> points;
    std::vector<std::size_t> ranks;
    for (double q : qs) {
        // The same floating-point steps as NumPy's default (linear) method.
        double virtual_index = (n - 1.0) * q;
        double previous = std::floor(virtual_index);
        Point pt{0, 0, virtual_index - previous};
        if (virtual_index >= last) {
            pt.lo = pt.hi = count - 1;
        } else if (virtual_index < 0) {
            pt.lo = pt.hi = 0;
        } else {
            pt.lo = static_cast<std::size_t>(previous);
            pt.hi = pt.lo + 1;
        }
        points.push_back(pt);
        ranks.push_back(pt.lo);
        ranks.push_back(pt.hi);
    }
    std::sort(ranks.begin(), ranks.end());
    ranks.erase(std::unique(ranks.begin(), ranks.end()), ranks.end());
    std::vector<double> values = order_statistics(a, na, b, nb, range, count, ranks);
    auto value_at = [&](std::size_t rank) {
        return values[static_cast<std::size_t>(std::lower_bound(ranks.begin(), ranks.end(), rank) - ranks.begin())];
    };
    for (std::size_t k = 0; k < points.size(); ++k) {
        out[k] = scaled::lerp(value_at(points[k].lo), value_at(points[k].hi), points[k].gamma);
    }
    return out;
}

std::vector<double> nan_percentiles(const double* values, std::size_t n, const std::vector<double>& qs) {
    return nan_percentiles(values, n, nullptr, 0, qs);
}

namespace {

// Counts with a hash index; `get(part, i)` gives the key of item i of a sample, `skip` leaves items out.
template <class Key, class Hash, class Get, class Skip>
CategoryCounts count_hashed(std::size_t na, std::size_t nb, Hash hash, Get get, Skip skip) {
    CategoryCounts out;
    KeyIndex<Key, Hash> index(hash);
    bool have_last = false;  // a run of equal values needs only one lookup
    Key last_key{};
    std::size_t last_index = 0;
    for (int part = 0; part < 2; ++part) {
        std::size_t n = part == 0 ? na : nb;
        std::vector<std::int64_t>& counts = part == 0 ? out.first : out.second;
        for (std::size_t i = 0; i < n; ++i) {
            if (skip(part, i)) continue;
            Key key = get(part, i);
            std::size_t k;
            if (have_last && key == last_key) {
                k = last_index;
            } else {
                k = index.find_or_add(key);
                if (k == out.first.size()) {
                    out.first.push_back(0);
                    out.second.push_back(0);
                }
                last_key = key;
                last_index = k;
                have_last = true;
            }
            ++counts[k];
        }
    }
    return out;
}

}  // namespace

CategoryCounts count_categories(Span<std::int64_t> a, Span<std::int64_t> b) {
    std::size_t total = a.size + b.size;
    if (total == 0) return {};
    std::int64_t lo = a.size ? a.data[0] : b.data[0], hi = lo;
    for (const Span<std::int64_t>& s : {a, b})
        for (std::size_t i = 0; i < s.size; ++i) {
            lo = std::min(lo, s.data[i]);
            hi = std::max(hi, s.data[i]);
        }
    // A narrow range of values (codes, small counts, flags) is counted in a table indexed by value.
    auto span = static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo);
    if (span < 4 * static_cast<std::uint64_t>(total) + 1024 && span < (1u << 26)) {
        std::size_t width = static_cast<std::size_t>(span) + 1;
        std::vector<std::int64_t> first(width, 0), second(width, 0);
        for (std::size_t i = 0; i < a.size; ++i) ++first[static_cast<std::size_t>(a.data[i] - lo)];
        for (std::size_t i = 0; i < b.size; ++i) ++second[static_cast<std::size_t>(b.data[i] - lo)];
        // Number the values present in order of first appearance, stopping once all are seen.
        std::size_t present = 0;
        for (std::size_t v = 0; v < width; ++v) present += (first[v] | second[v]) != 0;
        std::vector<std::uint8_t> seen(width, 0);
        CategoryCounts out;
        for (const Span<std::int64_t>& s : {a, b})
            for (std::size_t i = 0; i < s.size && out.first.size() < present; ++i) {
                auto v = static_cast<std::size_t>(s.data[i] - lo);
                if (seen[v]) continue;
                seen[v] = 1;
                out.first.push_back(first[v]);
                out.second.push_back(second[v]);
            }
        return out;
    }
    return count_hashed<std::int64_t>(
        a.size, b.size, [](std::int64_t k) { return mix(static_cast<std::uint64_t>(k)); },
        [a, b](int part, std::size_t i) { return (part == 0 ? a : b).data[i]; },
        [](int, std::size_t) { return false; });
}

CategoryCounts count_categories(Span<double> a, Span<double> b) {
    return count_hashed<double>(
        a.size, b.size,
        [](double k) { return mix_double(k); },
        [a, b](int part, std::size_t i) {
            double v = (part == 0 ? a : b).data[i];
            return v == 0.0 ? 0.0 : v;
        },
        [a, b](int part, std::size_t i) { return std::isnan((part == 0 ? a : b).data[i]); });
}

CategoryCounts count_categories(Span<char> a, std::size_t a_itemsize, Span<char> b, std::size_t b_itemsize) {
    return count_hashed<std::string_view>(
        a.size, b.size, [](std::string_view k) { return std::hash<std::string_view>()(k); },
        [a, b, a_itemsize, b_itemsize](int part, std::size_t i) {
            std::size_t itemsize = part == 0 ? a_itemsize : b_itemsize;
            const char* p = (part == 0 ? a : b).data + i * itemsize;
            std::size_t len = itemsize;
            while (len > 0 && p[len - 1] == '\0') --len;
            return std::string_view(p, len);
        },
        [](int, std::size_t) { return false; });
}

}  // namespace kirv::core
