#include "core/histogram.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string_view>

namespace kirv::core {

Range nan_range(const double* values, std::size_t n) {
    Range r;
    std::size_t i = 0;
    for (; i < n; ++i)
        if (!std::isnan(values[i])) break;
    if (i == n) return r;
    r.found = true;
    r.min = r.max = values[i];
    for (; i < n; ++i) {
        double v = values[i];
        // NaN fails both comparisons and is passed over.
        if (v < r.min) r.min = v;
        if (v > r.max) r.max = v;
    }
    return r;
}

const char* check_edges(const double* edges, std::size_t n_edges) {
    for (std::size_t i = 0; i < n_edges; ++i)
        if (std::isnan(edges[i])) return "bin edges must not be NaN";
    for (std::size_t i = 1; i < n_edges; ++i)
        if (edges[i - 1] > edges[i]) return "`bins` must increase monotonically, when an array";
    return "";
}

void histogram_counts(const double* values, std::size_t n, const double* edges, std::size_t n_edges,
                      std::int64_t* counts) {
    if (n_edges < 2) return;
    const double lo = edges[0];
    const double hi = edges[n_edges - 1];
    const double* first = edges;
    const double* last = edges + n_edges;
    const std::size_t last_bin = n_edges - 2;
    for (std::size_t i = 0; i < n; ++i) {
        double v = values[i];
        if (!(v >= lo && v <= hi)) continue;  // outside, or NaN
        // The bin is the last edge not above v; repeated edges leave the earlier bins empty.
        std::size_t bin = static_cast<std::size_t>(std::upper_bound(first, last, v) - first) - 1;
        if (bin > last_bin) bin = last_bin;  // v equals the upper edge
        ++counts[bin];
    }
}

std::vector<double> nan_percentiles(const double* values, std::size_t n, const std::vector<double>& qs) {
    std::vector<double> sorted;
    sorted.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isnan(values[i])) sorted.push_back(values[i]);
    std::vector<double> out(qs.size(), std::nan(""));
    if (sorted.empty()) return out;
    std::sort(sorted.begin(), sorted.end());
    const double count = static_cast<double>(sorted.size());
    const double last = count - 1;
    for (std::size_t k = 0; k < qs.size(); ++k) {
        // The same floating-point steps as NumPy's linear method (alpha = beta = 1).
        double q = qs[k] / 100.0;
        double virtual_index = count * q + (1.0 + q * (1.0 - 1.0 - 1.0)) - 1.0;
        double previous = std::floor(virtual_index);
        double gamma = virtual_index - previous;
        std::size_t lo, hi;
        if (virtual_index >= last) {
            lo = hi = sorted.size() - 1;
        } else if (virtual_index < 0) {
            lo = hi = 0;
        } else {
            lo = static_cast<std::size_t>(previous);
            hi = lo + 1;
        }
        double a = sorted[lo], b = sorted[hi];
        double diff = b - a;
        out[k] = gamma >= 0.5 ? b - diff * (1.0 - gamma) : a + diff * gamma;
    }
    return out;
}

namespace {

inline std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
}

// Open-addressing map from a key to its number (order of first appearance).
template <class Key, class Hash>
class KeyIndex {
public:
    explicit KeyIndex(Hash hash) : hash_(hash) { resize(64); }

    std::size_t find_or_add(const Key& key) {
        std::size_t mask = slots_.size() - 1;
        std::size_t pos = hash_(key) & mask;
        while (true) {
            Slot& s = slots_[pos];
            if (s.index == kEmpty) {
                s.key = key;
                s.index = size_++;
                if (size_ * 2 > slots_.size()) resize(slots_.size() * 2);
                return size_ - 1;
            }
            if (s.key == key) return s.index;
            pos = (pos + 1) & mask;
        }
    }

private:
    static constexpr std::size_t kEmpty = static_cast<std::size_t>(-1);
    struct Slot {
        Key key{};
        std::size_t index = kEmpty;
    };

    void resize(std::size_t capacity) {
        std::vector<Slot> old(capacity);
        old.swap(slots_);
        std::size_t mask = capacity - 1;
        for (auto& s : old) {
            if (s.index == kEmpty) continue;
            std::size_t pos = hash_(s.key) & mask;
            while (slots_[pos].index != kEmpty) pos = (pos + 1) & mask;
            slots_[pos] = s;
        }
    }

    Hash hash_;
    std::vector<Slot> slots_;
    std::size_t size_ = 0;
};

template <class Key, class Hash, class Get, class Skip>
CategoryCounts count_with(std::size_t n, std::size_t split, Hash hash, Get get, Skip skip) {
    CategoryCounts out;
    KeyIndex<Key, Hash> index(hash);
    // A run of equal values (common in sorted or grouped data) needs only one lookup.
    bool have_last = false;
    Key last_key{};
    std::size_t last_index = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (skip(i)) continue;
        Key key = get(i);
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
        ++(i < split ? out.first[k] : out.second[k]);
    }
    return out;
}

}  // namespace

CategoryCounts count_categories(const std::int64_t* values, std::size_t n, std::size_t split) {
    return count_with<std::int64_t>(
        n, split, [](std::int64_t k) { return mix(static_cast<std::uint64_t>(k)); },
        [values](std::size_t i) { return values[i]; }, [](std::size_t) { return false; });
}

CategoryCounts count_categories(const double* values, std::size_t n, std::size_t split) {
    return count_with<double>(
        n, split,
        [](double k) {
            std::uint64_t bits;
            std::memcpy(&bits, &k, sizeof bits);
            return mix(bits);
        },
        [values](std::size_t i) { return values[i] == 0.0 ? 0.0 : values[i]; },
        [values](std::size_t i) { return std::isnan(values[i]); });
}

CategoryCounts count_categories(const char* items, std::size_t itemsize, std::size_t n, std::size_t split) {
    return count_with<std::string_view>(
        n, split, [](std::string_view k) { return std::hash<std::string_view>()(k); },
        [items, itemsize](std::size_t i) {
            const char* p = items + i * itemsize;
            std::size_t len = itemsize;
            while (len > 0 && p[len - 1] == '\0') --len;
            return std::string_view(p, len);
        },
        [](std::size_t) { return false; });
}

}  // namespace kirv::core
