// Class coding and conditional matrices (see conditional.hpp).
#include "core/conditional.hpp"

#include "core/histogram.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>

namespace kirv::core {

namespace {

bool is_missing(const uint8_t* missing, size_t i) { return missing && missing[i]; }

// Distinct keys get provisional codes in order of appearance, then are renumbered in sort order.
template <class Key, class KeyOf, class Skip>
Classes classes_of(size_t n, const uint8_t* missing, KeyOf key_of, Skip skip) {
    std::unordered_map<Key, int32_t> seen;
    std::vector<Key> uniques;
    Classes out;
    out.codes.resize(n);
    bool any_missing = false;
    for (size_t i = 0; i < n; ++i) {
        if (is_missing(missing, i) || skip(i)) {
            out.codes[i] = -1;
            any_missing = true;
            continue;
        }
        Key k = key_of(i);
        auto [it, inserted] = seen.emplace(k, static_cast<int32_t>(uniques.size()));
        if (inserted) uniques.push_back(k);
        out.codes[i] = it->second;
    }
    std::vector<int32_t> order(uniques.size());
    for (size_t u = 0; u < order.size(); ++u) order[u] = static_cast<int32_t>(u);
    std::sort(order.begin(), order.end(), [&](int32_t a, int32_t b) { return uniques[a] < uniques[b]; });
    std::vector<int32_t> rank(uniques.size());
    for (size_t r = 0; r < order.size(); ++r) rank[order[r]] = static_cast<int32_t>(r);
    int32_t missing_code = static_cast<int32_t>(uniques.size());
    for (auto& c : out.codes) c = c < 0 ? missing_code : rank[c];
    out.count = missing_code + (any_missing ? 1 : 0);
    return out;
}

}  // namespace

Classes classes_of_doubles(const double* values, size_t n, const uint8_t* missing) {
    return classes_of<double>(
        n, missing, [&](size_t i) { return values[i] == 0 ? 0.0 : values[i]; },
        [&](size_t i) { return std::isnan(values[i]); });
}

Classes classes_of_ints(const int64_t* values, size_t n, const uint8_t* missing) {
    return classes_of<int64_t>(n, missing, [&](size_t i) { return values[i]; }, [](size_t) { return false; });
}

Classes classes_of_strings(const std::vector<std::string_view>& values, const uint8_t* missing) {
    return classes_of<std::string_view>(
        values.size(), missing, [&](size_t i) { return values[i]; }, [](size_t) { return false; });
}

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
    return out;
}

std::vector<double> quantile_edges(const double* values, size_t n, int bins) {
    std::vector<double> levels(static_cast<size_t>(std::max(0, bins)));
    for (int k = 0; k < bins; ++k) levels[k] = static_cast<double>(k) / bins;
    return nan_quantiles(values, n, nullptr, 0, levels);
}

int32_t bin_of(double x, const std::vector<double>& edges) {
    return static_cast<int32_t>(std::upper_bound(edges.begin(), edges.end(), x) - edges.begin());
}

bool classes_of_bins(const double* values, size_t n, const uint8_t* missing, int bins, Classes& out,
                     std::vector<double>* edges_out) {
    if (n == 0) return false;
    const double* present = values;
    std::vector<double> masked;
    if (missing) {
        masked.assign(values, values + n);
        for (size_t i = 0; i < n; ++i)
            if (missing[i]) masked[i] = std::nan("");
        present = masked.data();
    }
    out.codes.assign(n, 0);
    std::vector<double> edges = quantile_edges(present, n, bins);
    // Bin numbers 0..bins; bins+1 stands for missing.
    std::vector<int32_t> bin_code(static_cast<size_t>(bins) + 2, -1);
    for (size_t i = 0; i < n; ++i) {
        bool miss = is_missing(missing, i) || std::isnan(values[i]);
        int32_t b = miss ? bins + 1 : bin_of(values[i], edges);
        out.codes[i] = b;
        bin_code[b] = 0;
    }
    int32_t next = 0;
    for (auto& c : bin_code)
        if (c == 0) c = next++;
    for (auto& c : out.codes) c = bin_code[c];
    out.count = next;
    if (edges_out) *edges_out = std::move(edges);
    return true;
}

std::vector<double> conditional_matrix(const int32_t* target, int32_t n_target_classes, const int32_t* feature,
                                       int32_t n_feature_classes, size_t n) {
    size_t T = static_cast<size_t>(n_target_classes), F = static_cast<size_t>(n_feature_classes);
    std::vector<int64_t> counts(T * F, 0), feature_counts(F, 0);
    for (size_t i = 0; i < n; ++i) {
        ++counts[static_cast<size_t>(target[i]) * F + feature[i]];
        ++feature_counts[feature[i]];
    }
    std::vector<double> class_prob(F);
    for (size_t c = 0; c < F; ++c) class_prob[c] = static_cast<double>(feature_counts[c]) / static_cast<double>(n);
    std::vector<double> m(T * F);
    for (size_t r = 0; r < T; ++r)
        for (size_t c = 0; c < F; ++c) {
            double joint = static_cast<double>(counts[r * F + c]) / static_cast<double>(n);
            m[r * F + c] = joint / class_prob[c];
        }
    return m;
}

}  // namespace kirv::core
