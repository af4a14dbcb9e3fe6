// Class coding and conditional matrices (see conditional.hpp).
#include "core/conditional.hpp"

#include "core/histogram.hpp"
#include "core/key_index.hpp"
#include "core/pooled_stats.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace kirv::core {

namespace {

// A null mask means no row is marked missing, so callers can pass it straight through.
bool is_missing(const uint8_t* missing, size_t i) { return missing && missing[i]; }

// Provisional codes (order of appearance, -1 for missing) renumbered in the order of the keys.
template <class Key>
Classes ranked(std::vector<int32_t> codes, const std::vector<Key>& uniques, bool any_missing) {
    // `order` lists the provisional codes by ascending key and `rank` is its inverse. Keys 7, 3, 5
    // in order of appearance give order 1, 2, 0 and rank 2, 0, 1, so codes 0, 1, -1 become 2, 0,
    // 3. The keys must be distinct and must not include NaN, which has no place in the `<` order
    // that the sort needs.
    std::vector<int32_t> order(uniques.size());
    for (size_t u = 0; u < order.size(); ++u) order[u] = static_cast<int32_t>(u);
    std::sort(order.begin(), order.end(), [&](int32_t a, int32_t b) { return uniques[a] < uniques[b]; });
    std::vector<int32_t> rank(uniques.size());
    for (size_t r = 0; r < order.size(); ++r) rank[order[r]] = static_cast<int32_t>(r);
    int32_t missing_code = static_cast<int32_t>(uniques.size());
    for (auto& c : codes) c = c < 0 ? missing_code : rank[c];
    Classes out;
    out.codes = std::move(codes);
    out.count = missing_code + (any_missing ? 1 : 0);
    if (any_missing) out.missing = missing_code;
    return out;
}

// Distinct keys get provisional codes in order of appearance, then are renumbered in sort order.
template <class Key, class KeyOf, class Skip, class Hash>
Classes classes_of(size_t n, const uint8_t* missing, KeyOf key_of, Skip skip, Hash hash) {
    KeyIndex<Key, Hash> seen(hash);
    std::vector<Key> uniques;
    std::vector<int32_t> codes(n);
    bool any_missing = false;
    // Without this flag a first key equal to `Key{}`, such as 0 or an empty string, would match
    // `last` before it had ever been added. A missing row leaves `last` alone, so a run continues
    // across gaps.
    bool have_last = false;  // a run of equal keys needs one lookup
    Key last{};
    int32_t last_code = 0;
    for (size_t i = 0; i < n; ++i) {
        if (is_missing(missing, i) || skip(i)) {
            codes[i] = -1;
            any_missing = true;
            continue;
        }
        Key k = key_of(i);
        if (!(have_last && k == last)) {
            size_t u = seen.find_or_add(k);
            // The index numbers new keys 0, 1, 2 and so on, so a result equal to the size of
            // `uniques` marks a key seen for the first time. This keeps `uniques[u]` the key of
            // code u, which `ranked` depends on.
            if (u == uniques.size()) uniques.push_back(k);
            last = k;
            last_code = static_cast<int32_t>(u);
            have_last = true;
        }
        codes[i] = last_code;
    }
    return ranked(std::move(codes), uniques, any_missing);
}

}  // namespace

// Both zeros are turned into 0.0 before hashing, so they reach the hash with the same bits. NaN is
// skipped as missing because it equals nothing, itself included: each one would otherwise become a
// new key and upset the sort.
Classes classes_of_doubles(const double* values, size_t n, const uint8_t* missing) {
    return classes_of<double>(
        n, missing, [&](size_t i) { return values[i] == 0 ? 0.0 : values[i]; },
        [&](size_t i) { return std::isnan(values[i]); }, [](double k) { return mix_double(k); });
}

Classes classes_of_ints(const int64_t* values, size_t n, const uint8_t* missing) {
    // A narrow range of values (codes, labels, flags) is ranked through a table indexed by value.
    int64_t lo = 0, hi = 0;
    // Stays false when every row is missing or n is 0. The bounds then mean nothing and the hashed
    // path below handles the column.
    bool found = false;
    for (size_t i = 0; i < n; ++i) {
        if (is_missing(missing, i)) continue;
        if (!found) { lo = hi = values[i]; found = true; }
        lo = std::min(lo, values[i]);
        hi = std::max(hi, values[i]);
    }
    // Subtracting as unsigned keeps the full width exact where a signed difference would overflow:
    // the smallest and largest int64 values give 2^64 - 1.
    auto span = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo);
    // The table may be sparse but has to stay in proportion to the input: with 1000 rows the span
    // must be below 5024, and it must be below 2^26 however many rows there are.
    if (found && span < 4 * static_cast<uint64_t>(n) + 1024 && span < (1u << 26)) {
        size_t width = static_cast<size_t>(span) + 1;
        std::vector<int32_t> rank(width, 0);
        bool any_missing = false;
        for (size_t i = 0; i < n; ++i) {
            if (is_missing(missing, i)) { any_missing = true; continue; }
            rank[static_cast<size_t>(static_cast<uint64_t>(values[i]) - static_cast<uint64_t>(lo))] = 1;
        }
        int32_t next = 0;
        // Turns the presence flags into ranks in place, and the ascending index supplies the sort.
        // Values 10 and 12 give flags 1, 0, 1, then ranks 0, -1, 1, and `next` ends at 2, which is
        // also the code for missing rows.
        for (auto& r : rank) r = r ? next++ : -1;
        Classes out;
        out.codes.resize(n);
        for (size_t i = 0; i < n; ++i)
            out.codes[i] = is_missing(missing, i)
                               ? next
                               : rank[static_cast<size_t>(static_cast<uint64_t>(values[i]) - static_cast<uint64_t>(lo))];
        out.count = next + (any_missing ? 1 : 0);
        if (any_missing) out.missing = next;
        return out;
    }
    return classes_of<int64_t>(
        n, missing, [&](size_t i) { return values[i]; }, [](size_t) { return false; },
        [](int64_t k) { return mix(static_cast<uint64_t>(k)); });
}

Classes classes_of_strings(const std::vector<std::string_view>& values, const uint8_t* missing) {
    return classes_of<std::string_view>(
        values.size(), missing, [&](size_t i) { return values[i]; }, [](size_t) { return false; },
        [](std::string_view k) { return std::hash<std::string_view>()(k); });
}

Identities distinct_identities(const std::uintptr_t* ids, size_t n, const uint8_t* missing) {
    Identities out;
    out.of_row.resize(n);
    // Identities keep their order of appearance and are not ranked, since the order of addresses
    // says nothing about the order of the values behind them.
    KeyIndex<std::uintptr_t, uint64_t (*)(uint64_t)> seen(+[](uint64_t k) { return mix(k); });
    std::uintptr_t last = 0;
    int32_t last_code = -1;
    for (size_t i = 0; i < n; ++i) {
        if (is_missing(missing, i)) {
            out.of_row[i] = -1;
            continue;
        }
        std::uintptr_t id = ids[i];
        // A negative `last_code` means no identity has been seen yet, so an id of 0 in the first
        // present row is still looked up although `last` starts at 0.
        if (last_code < 0 || id != last) {
            size_t u = seen.find_or_add(id);
            if (u == out.first_row.size()) out.first_row.push_back(i);
            last = id;
            last_code = static_cast<int32_t>(u);
        }
        out.of_row[i] = last_code;
    }
    return out;
}

// `of_distinct` must hold one code per identity, in the numbering of `first_row`. If it has 3
// classes with missing code 2, rows without an identity take code 2 and the count stays 3. If none
// of its 3 classes is missing, they take code 3 and the count becomes 4.
Classes classes_through(const Identities& ids, const Classes& of_distinct) {
    Classes out;
    size_t n = ids.of_row.size();
    out.codes.resize(n);
    // Rows of no identity join the missing class of the distinct values, or one after them.
    const bool distinct_missing = of_distinct.missing >= 0;
    int32_t missing_code = distinct_missing ? of_distinct.missing : of_distinct.count;
    bool any_missing = false;
    for (size_t i = 0; i < n; ++i) {
        int32_t u = ids.of_row[i];
        if (u < 0) {
            out.codes[i] = missing_code;
            any_missing = true;
        } else {
            out.codes[i] = of_distinct.codes[static_cast<size_t>(u)];
        }
    }
    out.count = of_distinct.count + (any_missing && !distinct_missing ? 1 : 0);
    if (any_missing || distinct_missing) out.missing = missing_code;
    return out;
}

// A non-negative code must be below `rank.size()`, as it indexes `rank` directly. The count comes
// from `rank` and not from the rows, so a unique that occurs in no row keeps its class.
Classes classes_of_codes(const int64_t* codes, size_t n, const std::vector<int32_t>& rank) {
    Classes out;
    out.codes.resize(n);
    int32_t missing_code = static_cast<int32_t>(rank.size());
    bool any_missing = false;
    for (size_t i = 0; i < n; ++i) {
        if (codes[i] < 0) {
            out.codes[i] = missing_code;
            any_missing = true;
        } else {
            out.codes[i] = rank[static_cast<size_t>(codes[i])];
        }
    }
    out.count = missing_code + (any_missing ? 1 : 0);
    if (any_missing) out.missing = missing_code;
    return out;
}

Classes without_missing(Classes classes) {
    if (classes.missing < 0) return classes;
    for (auto& c : classes.codes)
        if (c == classes.missing) c = -1;
    // The missing class is the last one, so its code equals the number of classes before it and no
    // other code has to move.
    classes.count = classes.missing;
    classes.missing = -1;
    return classes;
}

std::vector<double> quantile_edges(const double* values, size_t n, int bins) {
    // Level 1.0 is left out: 4 bins give 0, 0.25, 0.5 and 0.75, and the top bin has no upper edge.
    // Zero or negative `bins` gives no levels.
    std::vector<double> levels(static_cast<size_t>(std::max(0, bins)));
    for (int k = 0; k < bins; ++k) levels[k] = static_cast<double>(k) / bins;
    const Range range = finite_range(values, n);
    if (range.neg_inf + range.pos_inf == 0) return nan_quantiles(values, n, nullptr, 0, levels);
    // The quantiles of the finite values: -inf then lies below every edge, in a bin of its own,
    // and +inf gets one above them through an edge at +inf.
    std::vector<double> edges;
    if (range.found) {
        // Infinities become NaN in a copy, so that the quantiles pass over them while the length
        // stays n.
        std::vector<double> finite(values, values + n);
        for (double& v : finite)
            if (std::isinf(v)) v = std::numeric_limits<double>::quiet_NaN();
        edges = nan_quantiles(finite.data(), n, nullptr, 0, levels);
    }
    if (range.pos_inf) edges.push_back(std::numeric_limits<double>::infinity());
    return edges;
}

// Both branches count the edges <= x, and the second needs them ascending. With edges 1, 2, 2, 5 a
// value of 1.5 falls in bin 1 and 2 in bin 3, so repeated edges leave bin 2 empty. Callers must
// keep NaN out, because the branches disagree on it: the count gives 0 and the search gives
// `edges.size()`.
int32_t bin_of(double x, const std::vector<double>& edges) {
    if (edges.size() <= 32) {
        // Few edges: count them all, without branches (the loop vectorises).
        int32_t below = 0;
        for (double e : edges) below += e <= x;
        return below;
    }
    return static_cast<int32_t>(std::upper_bound(edges.begin(), edges.end(), x) - edges.begin());
}

bool classes_of_bins(const double* values, size_t n, const uint8_t* missing, int bins, Classes& out,
                     std::vector<double>* edges_out) {
    if (n == 0) return false;
    const double* present = values;
    std::vector<double> masked;
    if (missing) {
        // Masked rows turn into NaN so that whatever value they hold cannot shift the edges.
        masked.assign(values, values + n);
        for (size_t i = 0; i < n; ++i)
            if (missing[i]) masked[i] = std::nan("");
        present = masked.data();
    }
    out.codes.assign(n, 0);
    std::vector<double> edges = quantile_edges(present, n, bins);
    // Bin numbers 0..edges; edges+1 stands for missing.
    const auto missing_bin = static_cast<int32_t>(edges.size()) + 1;
    // An entry is -1 for an empty bin and 0 for an occupied one until the renumbering below. With
    // 3 edges and bins 1, 3 and 4 (missing) occupied, the entries -1, 0, -1, 0, 0 become -1, 0,
    // -1, 1, 2, so the count is 3 and the missing code 2. If no row is missing, the last entry
    // stays -1, which is what `Classes` uses for no missing class.
    std::vector<int32_t> bin_code(static_cast<size_t>(missing_bin) + 1, -1);
    for (size_t i = 0; i < n; ++i) {
        bool miss = is_missing(missing, i) || std::isnan(values[i]);
        int32_t b = miss ? missing_bin : bin_of(values[i], edges);
        out.codes[i] = b;
        bin_code[b] = 0;
    }
    int32_t next = 0;
    for (auto& c : bin_code)
        if (c == 0) c = next++;
    for (auto& c : out.codes) c = bin_code[c];
    out.count = next;
    out.missing = bin_code[static_cast<size_t>(missing_bin)];
    if (edges_out) *edges_out = std::move(edges);
    return true;
}

std::vector<double> conditional_matrix(const int32_t* target, int32_t n_target_classes, const int32_t* feature,
                                       int32_t n_feature_classes, size_t n) {
    size_t T = static_cast<size_t>(n_target_classes), F = static_cast<size_t>(n_feature_classes);
    std::vector<int64_t> counts(T * F, 0), feature_counts(F, 0);
    size_t counted = 0;
    for (size_t i = 0; i < n; ++i) {
        if (target[i] < 0 || feature[i] < 0) continue;
        // Codes that are not negative must be below their class counts, since they index the
        // tables directly. The feature total grows only for rows that also have a target class, so
        // each column with rows sums to about 1.
        ++counts[static_cast<size_t>(target[i]) * F + static_cast<size_t>(feature[i])];
        ++feature_counts[static_cast<size_t>(feature[i])];
        ++counted;
    }
    const double total = static_cast<double>(counted);
    std::vector<double> class_prob(F);
    for (size_t c = 0; c < F; ++c) class_prob[c] = static_cast<double>(feature_counts[c]) / total;
    std::vector<double> m(T * F);
    for (size_t r = 0; r < T; ++r)
        for (size_t c = 0; c < F; ++c) {
            double joint = static_cast<double>(counts[r * F + c]) / total;
            // Cancelling the total would round once instead of three times and could change the
            // last digit. A class without rows divides 0 by 0, giving NaN.
            m[r * F + c] = joint / class_prob[c];
        }
    return m;
}

void earth_mover_columns(const double* a, const double* b, size_t rows, size_t cols, double* out) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The positions of both sides merged are 0, 0, 1, 1, ..., so the steps between them alternate
    // 0 and 1: term 2k + 1 is |A_k - B_k| (the cumulative shares up to k), the even terms are 0.
    std::vector<double> ca(rows), cb(rows), terms(rows == 0 ? 0 : 2 * rows - 1);
    for (size_t c = 0; c < cols; ++c) {
        bool valid = rows > 0;
        double sa = 0.0, sb = 0.0;
        for (size_t r = 0; r < rows && valid; ++r) {
            const double x = a[r * cols + c], y = b[r * cols + c];
            if (std::isnan(x) || std::isnan(y) || x < 0 || y < 0) valid = false;
            sa += x;
            sb += y;
            ca[r] = sa;
            cb[r] = sb;
        }
        // Written as `!(sa > 0)` so that a NaN total is refused too, along with zero weights and
        // overflowing sums.
        if (!valid || !(sa > 0) || !(sb > 0) || std::isinf(sa) || std::isinf(sb)) {
            out[c] = nan;
            continue;
        }
        for (size_t r = 0; r < rows; ++r) {
            const double d = std::fabs(ca[r] / sa - cb[r] / sb);
            // The zero terms stay in the array because NumPy sums pairwise, so the position of a
            // term can affect the rounding. For columns (1, 0) and (0, 1) the shares are 1, 1 and
            // 0, 1, the terms 0, 1, 0 and the distance 1. The last row adds no step after it.
            terms[2 * r] = d * 0.0;
            if (r + 1 < rows) terms[2 * r + 1] = d;
        }
        out[c] = numpy_sum(terms.data(), terms.size());
    }
}

}  // namespace kirv::core
