/*
 * Finds where the rows of a tree node can be split and scores the row sets that a split makes. For
 * a numeric column, sort_rows orders the whole column, node_sorted_rows narrows that order to the
 * node, cut_values derives thresholds and score_cuts scores both sides of them; for a categorical
 * column, group_rows numbers the groups and score_groups scores them. score_rows defines the score
 * of one row set, and the batch functions reach it faster by adding up per-bin or per-group
 * statistics. NaN stands for an undefined score. The Scratch handed around holds slot tables that
 * must be back at -1 after use, since the next call relies on that.
 */
#include "core/issue_tree.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "core/contingency.hpp"
#include "core/parallel.hpp"
#include "core/ranks.hpp"
#include "core/task_pool.hpp"
#include "core/scaled.hpp"

namespace kirv::core::issue_tree {

namespace {

// The result wherever a score is undefined; subtraction and std::fabs carry it through into
// combined scores.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Order-preserving key of a double; every NaN after +inf.
inline std::uint64_t sort_key(double v) {
    // One key for NaNs of either sign and any payload; by its raw bits a NaN with the sign bit set
    // would sort before -inf.
    if (std::isnan(v)) return ~std::uint64_t(0);
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    // Negative doubles grow in magnitude with their bits, so inverting them reverses their order
    // and clears the top bit; the others get the top bit set and land above. As a result -0.0
    // (0x7FFF...) comes just before 0.0 (0x8000...), although the two compare equal.
    return (bits >> 63) ? ~bits : (bits | (std::uint64_t(1) << 63));
}

// Cells of per-bin contingency tables beyond which the sides of each cut are counted afresh.
constexpr std::size_t kTableCells = std::size_t(1) << 22;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Orders and cut values
// ---------------------------------------------------------------------------------------------

std::vector<Row> sort_rows(const double* values, std::size_t n) {
    // Both paths give the same order: ascending keys, and ascending row numbers among equal keys.
    // The short path gets the tie order from comparing pairs, the long one from stable passes over
    // rows that start in ascending order.
    std::vector<Row> rows(n);
    if (n < 4096) {
        std::vector<std::pair<std::uint64_t, Row>> pairs(n);
        for (std::size_t i = 0; i < n; ++i) pairs[i] = {sort_key(values[i]), static_cast<Row>(i)};
        std::sort(pairs.begin(), pairs.end());
        for (std::size_t i = 0; i < n; ++i) rows[i] = pairs[i].second;
        return rows;
    }
    // LSD radix sort on 16-bit digits; digits equal in every key are skipped.
    std::vector<std::uint64_t> keys(n), keys2(n);
    std::vector<Row> rows2(n);
    for (std::size_t i = 0; i < n; ++i) {
        keys[i] = sort_key(values[i]);
        rows[i] = static_cast<Row>(i);
    }
    std::vector<std::size_t> count(65536);
    for (int pass = 0; pass < 4; ++pass) {
        int shift = 16 * pass;
        std::fill(count.begin(), count.end(), 0);
        for (std::size_t i = 0; i < n; ++i) ++count[(keys[i] >> shift) & 0xFFFF];
        // When n keys share the first key's digit, the pass would move nothing. This is common for
        // small non-negative integers held as doubles, whose low digits are zero.
        if (count[(keys[0] >> shift) & 0xFFFF] == n) continue;
        std::size_t sum = 0;
        // Turns the counts into the first output position of each digit: counts 3, 0, 2 become 0,
        // 3, 3.
        for (auto& c : count) {
            std::size_t t = c;
            c = sum;
            sum += t;
        }
        // Going front to back keeps rows with an equal digit in the order of the earlier passes.
        // Without that stability the lower digits already sorted would be lost.
        for (std::size_t i = 0; i < n; ++i) {
            std::size_t at = count[(keys[i] >> shift) & 0xFFFF]++;
            keys2[at] = keys[i];
            rows2[at] = rows[i];
        }
        // The swap puts the latest order back in keys and rows, so the result is in rows however
        // many passes were skipped.
        keys.swap(keys2);
        rows.swap(rows2);
    }
    return rows;
}

// A bit set with one bit per row of the column, rounded up to whole 64-bit words: 65 rows take two
// words, and row 70 is bit 6 of word 1. Rows must be below n, and a row listed twice sets the same
// bit once.
std::vector<std::uint64_t> membership(const Row* rows, std::size_t m, std::size_t n) {
    std::vector<std::uint64_t> bits((n + 63) / 64, 0);
    for (std::size_t i = 0; i < m; ++i) bits[rows[i] >> 6] |= std::uint64_t(1) << (rows[i] & 63);
    return bits;
}

// Gives the node's rows in value order, either by filtering the order of the whole column or by
// sorting the node on its own; filter_order picks the path from the two sizes. For the filter,
// member must hold exactly the m distinct rows of the node, and ordered_values must run parallel
// to order. Both paths agree when order comes from sort_rows.
void node_sorted_rows(const double* values, const std::vector<Row>& order, const double* ordered_values,
                      const std::uint64_t* member, const Row* rows, std::size_t m, SortedRows& out) {
    out.rows.clear();
    out.values.clear();
    if (member && ordered_values && filter_order(m, order.size())) {
        // Every row is written; the position only advances past the node's own.
        const std::size_t n = order.size();
        out.rows.resize(m + 1);
        out.values.resize(m + 1);
        Row* dst_rows = out.rows.data();
        double* dst_values = out.values.data();
        std::size_t k = 0;
        for (std::size_t i = 0; i < n && k < m; ++i) {
            Row r = order[i];
            dst_rows[k] = r;
            dst_values[k] = ordered_values[i];
            // Adds the membership bit instead of branching on it: a row outside the node leaves k
            // in place and is overwritten by the next one. The loop ends as soon as m rows are
            // found, so the tail of the order is not read.
            k += (member[r >> 6] >> (r & 63)) & 1;
        }
        out.rows.resize(m);
        out.values.resize(m);
        return;
    }
    out.rows.reserve(m);
    out.values.reserve(m);
    std::vector<std::pair<std::uint64_t, Row>> pairs(m);
    for (std::size_t i = 0; i < m; ++i) pairs[i] = {sort_key(values[rows[i]]), rows[i]};
    std::sort(pairs.begin(), pairs.end());
    for (auto& p : pairs) {
        out.rows.push_back(p.second);
        out.values.push_back(values[p.second]);
    }
}

// Rounds a double to the 11 significant bits of a half-precision float, leaving zeros, infinities
// and NaN as they are. Magnitudes beyond that format's range are rounded in the same way and do
// not become infinite.
double round_to_half(double v) {
    if (!std::isfinite(v) || v == 0.0) return v;
    int exponent;
    std::frexp(std::fabs(v), &exponent);                  // |v| = m * 2^exponent, m in [0.5, 1)
    // The quantum is the exponent of the spacing between neighbouring values. For 2049 frexp gives
    // exponent 12, so the quantum is 1 and the spacing 2; 2049 / 2 = 1024.5 then rounds to the
    // even 1024 in the default rounding mode, which gives 2048.
    int quantum = std::max(exponent - 1, -14) - 10;        // 10 fraction bits; subnormals below 2^-14
    return std::ldexp(std::nearbyint(std::ldexp(v, -quantum)), quantum);
}

// Multiples of step strictly inside (0, 1): 0.25 gives 0.25, 0.5 and 0.75, while 0.3 gives 0.3 and
// 0.6. The list is empty for a step above 0.5 or one that is not a positive finite number, and
// cut_values then falls back to the median.
std::vector<double> quantile_levels(double step) {
    std::vector<double> levels;
    if (!(step > 0) || !std::isfinite(step)) return levels;
    double count = std::floor(1.0 / step);
    for (double k = 1; k < count; ++k) levels.push_back(k * step);
    return levels;
}

namespace {

// The number of the node's rows whose value is present: missing values sort last.
std::size_t present_count(const SortedRows& sorted) {
    std::size_t m = sorted.values.size();
    while (m > 0 && std::isnan(sorted.values[m - 1])) --m;
    return m;
}

// Interpolates linearly between the two sorted values around position (m - 1) * q, taking their
// difference in the column's own type. For 10, 20, 30, 40 and q = 0.25 the position is 0.75, so
// the pair is 10 and 20 and the result 17.5. Requires m >= 1, because m - 1 is unsigned, and no
// NaN among the first m values.
double quantile_of(const Numeric& col, const SortedRows& sorted, std::size_t m, double q) {
    double virtual_index = static_cast<double>(m - 1) * q;
    std::size_t prev, next;
    double gamma;
    // At the last value there is no right neighbour, so both ends are that value; prev + 1 would
    // read past the m present ones.
    if (virtual_index >= static_cast<double>(m - 1)) {
        prev = next = m - 1;
        gamma = virtual_index + 1.0;  // the array library measures it from index -1 here
    } else {
        double lower = std::floor(virtual_index);
        prev = static_cast<std::size_t>(lower);
        next = prev + 1;
        gamma = virtual_index - lower;
    }
    double a = sorted.values[prev], b = sorted.values[next];
    double diff;
    switch (col.kind) {
        case NumKind::Int:
            // Taken in 128 bits from the original integers: doubles lose the low digits of large
            // ones, and a 64-bit subtraction could overflow. ints is indexed by row, hence the
            // detour through sorted.rows.
            diff = static_cast<double>(static_cast<__int128>(col.ints[sorted.rows[next]]) -
                                       static_cast<__int128>(col.ints[sorted.rows[prev]]));
            break;
        case NumKind::F32:
        case NumKind::F16:  // float16 differences are taken in float32
            diff = static_cast<double>(static_cast<float>(b) - static_cast<float>(a));
            // Beyond float32's range the difference is taken as a double: a cut between the values.
            if (std::isinf(diff)) return scaled::lerp(a, b, gamma);
            break;
        default:
            return scaled::lerp(a, b, gamma);
    }
    double r = a + diff * gamma;
    // From the midpoint on, the result is measured back from b, so the rounding error shrinks
    // towards the nearer end. With a = 10, b = 20 and gamma = 0.75 this is 20 - 10 * 0.25 = 17.5.
    if (gamma >= 0.5) r = b - diff * (1.0 - gamma);
    return r;
}

// The middle value, or the mean of the middle two: 1, 2, 3, 10 gives 2.5. Requires m >= 1, since
// half - 1 would wrap around for an empty node.
double median_of(const Numeric& col, const SortedRows& sorted, std::size_t m) {
    std::size_t half = m / 2;
    if (m % 2 == 1) return sorted.values[half];
    double a = sorted.values[half - 1], b = sorted.values[half];
    if (col.kind == NumKind::F32 || col.kind == NumKind::F16) {
        const float sum = static_cast<float>(a) + static_cast<float>(b);
        // The sum is taken in float to match the column's precision; if it is infinite, the
        // midpoint is computed in double instead.
        if (!std::isinf(sum)) return static_cast<double>(sum / 2.0f);
    }
    return scaled::midpoint(a, b);
}

}  // namespace

// Counts every row of the node as present, unlike cut_values, so the caller must pass a non-empty
// node without NaN.
double quantile(const Numeric& col, const SortedRows& sorted, double q) {
    return quantile_of(col, sorted, sorted.rows.size(), q);
}

// Has the same precondition as quantile: at least one row, and no missing values.
double median(const Numeric& col, const SortedRows& sorted) { return median_of(col, sorted, sorted.rows.size()); }

// Thresholds for splitting the node, from its present values alone; empty when there are none. The
// result is ascending and free of duplicates, and score_cuts depends on the ascending order.
std::vector<double> cut_values(const Numeric& col, const SortedRows& sorted, const std::vector<double>& levels) {
    const std::size_t m = present_count(sorted);
    if (m == 0) return {};
    if (levels.empty()) return {median_of(col, sorted, m)};
    std::vector<double> cuts;
    cuts.reserve(levels.size());
    for (double q : levels) cuts.push_back(quantile_of(col, sorted, m, q));
    std::sort(cuts.begin(), cuts.end());
    // Repeated values make neighbouring levels meet in one cut: in 1, 1, 1, 9 the levels 0.25 and
    // 0.5 both give 1.
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    return cuts;
}

// ---------------------------------------------------------------------------------------------
// Scores of row sets
// ---------------------------------------------------------------------------------------------

SkewCounts& SkewCounts::operator+=(const SkewCounts& o) {
    priv += o.priv;
    priv_pos += o.priv_pos;
    unpriv += o.unpriv;
    unpriv_pos += o.unpriv_pos;
    return *this;
}

// Absolute difference between the groups' positive rates: 30 of 100 against 45 of 90 gives |0.3 -
// 0.5| = 0.2. With either group empty there is no rate to compare, hence NaN.
double skew(const SkewCounts& c) {
    if (c.priv == 0 || c.unpriv == 0) return kNaN;
    double unpriv_rate = static_cast<double>(c.unpriv_pos) / static_cast<double>(c.unpriv);
    double priv_rate = static_cast<double>(c.priv_pos) / static_cast<double>(c.priv);
    return std::fabs(unpriv_rate - priv_rate);
}

// Adds one pair to the running sums behind pearson. A pair with a non-finite member raises n and
// bad but stays out of the sums and extremes. Moments that will be merged must have been built
// with the same shifts, or their sums do not add up.
void Moments::add(double a, double b, double shift_a, double shift_b) {
    ++n;
    if (!std::isfinite(a) || !std::isfinite(b)) {
        ++bad;
        return;
    }
    // True for the first finite pair, when the extremes hold nothing to compare with yet.
    if (n - bad == 1) {
        amin = amax = a;
        bmin = bmax = b;
    } else {
        amin = std::min(amin, a);
        amax = std::max(amax, a);
        bmin = std::min(bmin, b);
        bmax = std::max(bmax, b);
    }
    double da = a - shift_a, db = b - shift_b;
    sa += da;
    sb += db;
    saa += da * da;
    sbb += db * db;
    sab += da * db;
}

Moments& Moments::operator+=(const Moments& o) {
    // A side without a finite pair has no meaningful extremes, so they are taken from the sides
    // that have one; the counts and sums add up in either case.
    bool mine = n > bad, theirs = o.n > o.bad;
    if (theirs) {
        if (!mine) {
            amin = o.amin;
            amax = o.amax;
            bmin = o.bmin;
            bmax = o.bmax;
        } else {
            amin = std::min(amin, o.amin);
            amax = std::max(amax, o.amax);
            bmin = std::min(bmin, o.bmin);
            bmax = std::max(bmax, o.bmax);
        }
    }
    n += o.n;
    bad += o.bad;
    sa += o.sa;
    sb += o.sb;
    saa += o.saa;
    sbb += o.sbb;
    sab += o.sab;
    return *this;
}

// Correlation from the sums. Subtracting sa * sb / n removes whatever shift was used, so shifting
// changes rounding but not the formula. For (1,2), (2,4), (3,6) shifted by 2 and 4 the sums are
// sab = 4, saa = 2 and sbb = 8, which gives r = 1. A single non-finite pair makes the result NaN.
double pearson(const Moments& m) {
    if (m.n < 2 || m.bad > 0) return kNaN;
    // Constant columns are detected exactly from their extremes, because rounding in the sums can
    // leave a tiny positive variance that would yield a meaningless r.
    if (m.amin == m.amax || m.bmin == m.bmax) return kNaN;
    double n = static_cast<double>(m.n);
    double cov = m.sab - m.sa * m.sb / n;
    double va = m.saa - m.sa * m.sa / n;
    double vb = m.sbb - m.sb * m.sb / n;
    if (!(va > 0) || !(vb > 0)) return kNaN;
    // Dividing by the two roots in turn avoids the product va * vb, which could overflow or
    // underflow; the clamp below absorbs rounding just beyond 1.
    double r = cov / std::sqrt(va) / std::sqrt(vb);
    return std::max(-1.0, std::min(1.0, r));
}

namespace {

// The values of a column over a node as a Pearson correlation reads them: times 2^-exponent, the
// exponent that their largest magnitude asks for (see scaled.hpp), so that sums of squares and
// products stay finite (the correlation of scaled values is that of the values); and the mean of
// those finite values (0 when there is none), the shift of the running sums.
struct Scaled {
    // Borrowed, not copied: the column must outlive this view.
    const double* v;
    int exponent = 0;
    double mean = 0.0;
    double operator[](Row r) const { return exponent ? std::ldexp(v[r], -exponent) : v[r]; }
};

Scaled scaled_column(const double* v, const Row* rows, std::size_t m) {
    Scaled out{v};
    double s = 0, largest = 0;
    std::size_t k = 0;
    for (std::size_t i = 0; i < m; ++i) {
        double x = v[rows[i]];
        if (std::isfinite(x)) {
            s += x;
            ++k;
            largest = std::max(largest, std::fabs(x));
        }
    }
    out.exponent = scaled::exponent_for(largest);
    // With scaling in force the mean has to be in scaled units, and the first sum may have
    // overflowed, so the values are summed again through operator[].
    if (out.exponent != 0) {
        s = 0;
        for (std::size_t i = 0; i < m; ++i)
            if (std::isfinite(v[rows[i]])) s += out[rows[i]];
    }
    out.mean = k ? s / static_cast<double>(k) : 0.0;
    return out;
}

// A local index for each code met (first appearance order); -1 for a missing code.
std::int64_t local_code(std::int64_t code, std::vector<std::int64_t>& slot, std::vector<std::int64_t>& used) {
    // Codes 7, 3, 7 become 0, 1, 0, with used = {7, 3}. slot must already reach beyond the code
    // (ensure_slots), and used is what lets reset_slots undo the entries.
    if (code < 0) return -1;
    std::int64_t& s = slot[static_cast<std::size_t>(code)];
    if (s < 0) {
        s = static_cast<std::int64_t>(used.size());
        used.push_back(code);
    }
    return s;
}

// Grows the table and marks the new entries as unmet. Existing entries are left alone, so it does
// not clear what an earlier use wrote.
void ensure_slots(std::vector<std::int64_t>& slot, std::int64_t count) {
    if (static_cast<std::int64_t>(slot.size()) < count) slot.resize(static_cast<std::size_t>(count), -1);
}

// Clears just the codes that were met, so the cost follows the node's categories and not the size
// of the whole table. It must run before the table is used for another row set, including on early
// returns.
void reset_slots(std::vector<std::int64_t>& slot, const std::vector<std::int64_t>& used) {
    for (std::int64_t c : used) slot[static_cast<std::size_t>(c)] = -1;
}

// Cramér's V of an la x lb table of counts (row-major) over `n_values` rows (missing ones
// included): NaN for fewer than two values or fewer than two occupied rows or columns.
double cramer_table(const std::int64_t* counts, std::size_t la, std::size_t lb, std::int64_t n_values,
                    std::vector<double>& table) {
    if (n_values < 2) return kNaN;
    // Empty rows and columns are squeezed out first. They occur when the table was laid out for a
    // whole node and one side of a cut lacks some of its categories.
    std::vector<std::size_t> rows, cols;
    std::vector<char> col_used(lb, 0);
    for (std::size_t i = 0; i < la; ++i) {
        bool used = false;
        for (std::size_t j = 0; j < lb; ++j)
            if (counts[i * lb + j]) used = col_used[j] = 1;
        if (used) rows.push_back(i);
    }
    for (std::size_t j = 0; j < lb; ++j)
        if (col_used[j]) cols.push_back(j);
    if (rows.size() < 2 || cols.size() < 2) return kNaN;
    table.clear();
    for (std::size_t i : rows)
        for (std::size_t j : cols) table.push_back(static_cast<double>(counts[i * lb + j]));
    return contingency::association(table.data(), rows.size(), cols.size());
}

// Numbers the categories met, then counts them in a table of just those. Pairs with a missing code
// are dropped before numbering, so a category seen only in incomplete pairs takes no row or
// column. The pairs are kept in cells because the table's width is unknown until the last row has
// been read.
double cramer_rows(const Operands& op, const Row* rows, std::size_t m, Scratch& s) {
    if (m < 2) return kNaN;
    ensure_slots(s.slot_a, op.a_count);
    ensure_slots(s.slot_b, op.b_count);
    std::vector<std::int64_t> used_a, used_b;
    std::vector<std::pair<std::int64_t, std::int64_t>> cells;
    cells.reserve(m);
    for (std::size_t i = 0; i < m; ++i) {
        std::int64_t a = op.a_codes[rows[i]], b = op.b_codes[rows[i]];
        if (a < 0 || b < 0) continue;
        cells.emplace_back(local_code(a, s.slot_a, used_a), local_code(b, s.slot_b, used_b));
    }
    reset_slots(s.slot_a, used_a);
    reset_slots(s.slot_b, used_b);
    std::size_t la = used_a.size(), lb = used_b.size();
    if (la < 2 || lb < 2) return kNaN;
    std::vector<std::int64_t> counts(la * lb, 0);
    for (auto& c : cells) ++counts[static_cast<std::size_t>(c.first) * lb + static_cast<std::size_t>(c.second)];
    return cramer_table(counts.data(), la, lb, static_cast<std::int64_t>(m), s.table);
}

// Strongest of the values that rank_biserial_pairs returns for the categories, with its sign kept.
// A missing code is passed on as -1 and does not count towards the two categories needed.
double rank_biserial_rows(const Operands& op, const Row* rows, std::size_t m, Scratch& s) {
    if (m < 2) return kNaN;
    ensure_slots(s.slot_a, op.a_count);
    std::vector<std::int64_t> used;
    s.codes.resize(m);
    s.values.resize(m);
    for (std::size_t i = 0; i < m; ++i) {
        s.codes[i] = local_code(op.a_codes[rows[i]], s.slot_a, used);
        s.values[i] = op.b_values[rows[i]];
    }
    reset_slots(s.slot_a, used);
    if (used.size() < 2) return kNaN;
    std::vector<double> r = ranks::rank_biserial_pairs(s.codes.data(), s.values.data(), m, used.size());
    double best = r[0];  // the largest magnitude; the first of equal ones, and NaN stays
    for (std::size_t i = 1; i < r.size(); ++i)
        if (std::fabs(r[i]) > std::fabs(best)) best = r[i];
    return best;
}

// Two passes: the first finds scale and mean over exactly these rows, the second accumulates the
// moments with them.
double pearson_rows(const Operands& op, const Row* rows, std::size_t m) {
    if (m < 2) return kNaN;
    const Scaled a = scaled_column(op.a_values, rows, m), b = scaled_column(op.b_values, rows, m);
    Moments mo;
    for (std::size_t i = 0; i < m; ++i) mo.add(a[rows[i]], b[rows[i]], a.mean, b.mean);
    return pearson(mo);
}

// The rows of each of the two groups.
void group_parts(const std::uint8_t* flags, const Row* rows, std::size_t m, std::vector<Row>& priv,
                 std::vector<Row>& unpriv) {
    priv.clear();
    unpriv.clear();
    for (std::size_t i = 0; i < m; ++i) {
        std::uint8_t f = flags[rows[i]];
        // The flags are independent bits, so a row may join both groups or neither.
        if (f & kPrivileged) priv.push_back(rows[i]);
        if (f & kUnprivileged) unpriv.push_back(rows[i]);
    }
}

}  // namespace

double measure_rows(const Operands& op, const Row* rows, std::size_t m, Scratch& s) {
    switch (op.measure) {
        case Measure::Pearson: return pearson_rows(op, rows, m);
        case Measure::Cramer: return cramer_rows(op, rows, m, s);
        case Measure::RankBiserial: return rank_biserial_rows(op, rows, m, s);
    }
    return kNaN;
}

// Reference definition of a score: the gap in positive rates (Skew), the strength of one measure
// (Proxy), or the gap between the measure in the two groups (Correlation). score_cuts and
// score_groups must follow the same definitions. In Correlation an undefined measure in either
// group makes the score NaN.
double score_rows(const Scoring& sc, const Row* rows, std::size_t m, Scratch& s) {
    switch (sc.mode) {
        case Mode::Skew: {
            SkewCounts c;
            for (std::size_t i = 0; i < m; ++i) c.add(sc.flags[rows[i]]);
            return skew(c);
        }
        case Mode::Proxy: return std::fabs(measure_rows(sc.op, rows, m, s));
        case Mode::Correlation: {
            std::vector<Row> priv, unpriv;
            group_parts(sc.flags, rows, m, priv, unpriv);
            double a = measure_rows(sc.op, priv.data(), priv.size(), s);
            double b = measure_rows(sc.op, unpriv.data(), unpriv.size(), s);
            return std::fabs(a - b);
        }
    }
    return kNaN;
}

namespace {

// Per-bin statistics of the two groups (Correlation) or of all rows (index 0).
template <class Stat>
struct Binned {
    std::vector<Stat> bins;  // (K + 1) * parts
    int parts;
};

// Prefix and suffix unions of bins: left[k] = bins 0..k, right[k] = bins k+1..K.
template <class Stat>
void prefix_suffix(const std::vector<Stat>& bins, std::size_t K, int parts, std::vector<Stat>& left,
                   std::vector<Stat>& right) {
    // For two cuts and bins b0, b1, b2 this gives left = b0, b0+b1 and right = b1+b2, b2. The
    // right sides are added up from the end and not derived by subtraction, since the extremes
    // kept in Moments cannot be subtracted.
    left.assign(K * parts, Stat());
    right.assign(K * parts, Stat());
    for (int p = 0; p < parts; ++p) {
        Stat acc;
        for (std::size_t k = 0; k < K; ++k) {
            acc += bins[k * parts + p];
            left[k * parts + p] = acc;
        }
        Stat back;
        for (std::size_t k = K; k-- > 0;) {
            back += bins[(k + 1) * parts + p];
            right[k * parts + p] = back;
        }
    }
}

struct Table {
    std::vector<std::int64_t> cells;
    std::int64_t n = 0;  // rows on the side, missing codes included
};

}  // namespace

// Scores both sides of every cut, with values at or below the cut on the left and the rest,
// missing ones included, on the right. Where the statistics can be added, the rows are binned once
// and the sides built as running unions of bins. cmp_cuts must be ascending, and rows and
// sorted_rows must hold the same node, the latter in value order.
Sides score_cuts(const Scoring& sc, const double* values, const SortedRows& sorted_rows, const Row* rows,
                 const std::vector<double>& cmp_cuts, Scratch& s) {
    const std::size_t K = cmp_cuts.size();
    const std::size_t m = sorted_rows.rows.size();
    const Row* sorted = sorted_rows.rows.data();
    const double* sorted_values = sorted_rows.values.data();
    Sides out;
    out.left.assign(K, kNaN);
    out.right.assign(K, kNaN);
    out.n_left.assign(K, 0);
    out.n_right.assign(K, 0);
    if (K == 0) return out;

    // Bin of each row in value order: the first cut at or above its value; K above every cut, and
    // for a missing value, which is on the right of every cut.
    std::vector<std::int32_t> bin_of(m, static_cast<std::int32_t>(K));
    std::vector<std::int64_t> bin_size(K + 1, 0);
    {
        // Values and cuts both ascend, so b just moves forward. Cuts 2, 5 with values 1, 2, 3, 7,
        // NaN give bins 0, 0, 1, 2, 2, hence n_left = 2, 3 and n_right = 3, 2.
        std::size_t b = 0;
        for (std::size_t i = 0; i < m; ++i) {
            double v = sorted_values[i];
            if (!std::isnan(v))
                while (b < K && !(v <= cmp_cuts[b])) ++b;
            std::size_t bin = std::isnan(v) ? K : b;
            bin_of[i] = static_cast<std::int32_t>(bin);
            ++bin_size[bin];
        }
        std::int64_t acc = 0;
        for (std::size_t k = 0; k < K; ++k) out.n_left[k] = (acc += bin_size[k]);
        acc = 0;
        for (std::size_t k = K; k-- > 0;) out.n_right[k] = (acc += bin_size[k + 1]);
    }

    // Correlation keeps separate statistics for the two groups, interleaved as bin * parts +
    // group; the other modes use one set over the whole node.
    const int parts = sc.mode == Mode::Correlation ? 2 : 1;
    auto part_of = [&](Row r, int p) {
        if (sc.mode != Mode::Correlation) return true;
        return (sc.flags[r] & (p == 0 ? kPrivileged : kUnprivileged)) != 0;
    };

    if (sc.mode == Mode::Skew) {
        std::vector<SkewCounts> bins(K + 1), left, right;
        for (std::size_t i = 0; i < m; ++i) bins[bin_of[i]].add(sc.flags[sorted[i]]);
        prefix_suffix(bins, K, 1, left, right);
        for (std::size_t k = 0; k < K; ++k) {
            out.left[k] = skew(left[k]);
            out.right[k] = skew(right[k]);
        }
        return out;
    }

    auto combine = [&](double a, double b) { return parts == 2 ? std::fabs(a - b) : std::fabs(a); };

    if (sc.op.measure == Measure::Pearson) {
        // Scale and shift come from the whole node and are shared by its bins and groups; with
        // values of their own, the bins could not be added together.
        const Scaled av = scaled_column(sc.op.a_values, rows, m), bv = scaled_column(sc.op.b_values, rows, m);
        std::vector<Moments> bins((K + 1) * parts), left, right;
        for (std::size_t i = 0; i < m; ++i) {
            Row r = sorted[i];
            for (int p = 0; p < parts; ++p)
                if (part_of(r, p)) bins[bin_of[i] * parts + p].add(av[r], bv[r], av.mean, bv.mean);
        }
        prefix_suffix(bins, K, parts, left, right);
        for (std::size_t k = 0; k < K; ++k) {
            double l0 = pearson(left[k * parts]), r0 = pearson(right[k * parts]);
            double l1 = parts == 2 ? pearson(left[k * parts + 1]) : 0.0;
            double r1 = parts == 2 ? pearson(right[k * parts + 1]) : 0.0;
            out.left[k] = combine(l0, l1);
            out.right[k] = combine(r0, r1);
        }
        return out;
    }

    if (sc.op.measure == Measure::Cramer) {
        // Local codes of the node's categories, then one table per bin (and part) when that fits.
        ensure_slots(s.slot_a, sc.op.a_count);
        ensure_slots(s.slot_b, sc.op.b_count);
        std::vector<std::int64_t> used_a, used_b;
        std::vector<std::int64_t> la_of(m), lb_of(m);
        for (std::size_t i = 0; i < m; ++i) {
            Row r = sorted[i];
            std::int64_t a = sc.op.a_codes[r], b = sc.op.b_codes[r];
            bool complete = a >= 0 && b >= 0;
            // A row with either code missing gets -1 in both lists, so that categories are
            // numbered from complete pairs alone, as in cramer_rows.
            la_of[i] = complete ? local_code(a, s.slot_a, used_a) : -1;
            lb_of[i] = complete ? local_code(b, s.slot_b, used_b) : -1;
        }
        reset_slots(s.slot_a, used_a);
        reset_slots(s.slot_b, used_b);
        std::size_t la = used_a.size(), lb = used_b.size(), cells = la * lb;
        // The limit is 4194304 cells in total. Nine cuts, two groups and 100 x 100 categories need
        // 10 * 10000 * 2 = 200000 and fit; 1000 x 1000 categories need ten million even with one
        // group. Those nodes, and nodes without a complete pair, go on to the cut-by-cut path.
        if (cells && (K + 1) * cells * parts <= kTableCells) {
            std::vector<Table> bins((K + 1) * parts);
            for (auto& t : bins) t.cells.assign(cells, 0);
            for (std::size_t i = 0; i < m; ++i) {
                Row r = sorted[i];
                for (int p = 0; p < parts; ++p) {
                    if (!part_of(r, p)) continue;
                    Table& t = bins[bin_of[i] * parts + p];
                    // Counted before the code check, so n includes rows with a missing code, which
                    // enter no cell.
                    ++t.n;
                    if (la_of[i] >= 0) ++t.cells[static_cast<std::size_t>(la_of[i]) * lb + lb_of[i]];
                }
            }
            auto add = [&](Table& acc, const Table& t) {
                if (acc.cells.empty()) acc.cells.assign(cells, 0);
                for (std::size_t c = 0; c < cells; ++c) acc.cells[c] += t.cells[c];
                acc.n += t.n;
            };
            for (int p = 0; p < parts; ++p) {
                // The running table grows by one bin per cut and is scored at each stop; the same
                // is then done from the far end for the right sides.
                Table acc;
                std::vector<double> lv(K);
                for (std::size_t k = 0; k < K; ++k) {
                    add(acc, bins[k * parts + p]);
                    lv[k] = cramer_table(acc.cells.data(), la, lb, acc.n, s.table);
                }
                Table back;
                std::vector<double> rv(K);
                for (std::size_t k = K; k-- > 0;) {
                    add(back, bins[(k + 1) * parts + p]);
                    rv[k] = cramer_table(back.cells.data(), la, lb, back.n, s.table);
                }
                for (std::size_t k = 0; k < K; ++k) {
                    // The first group's values are parked in the output and the second group's
                    // pass turns them into absolute differences, so group 0 has to come first.
                    if (p == 0) {
                        out.left[k] = lv[k];
                        out.right[k] = rv[k];
                    } else {
                        out.left[k] = std::fabs(out.left[k] - lv[k]);
                        out.right[k] = std::fabs(out.right[k] - rv[k]);
                    }
                }
            }
            if (parts == 1)
                for (std::size_t k = 0; k < K; ++k) {
                    out.left[k] = std::fabs(out.left[k]);
                    out.right[k] = std::fabs(out.right[k]);
                }
            return out;
        }
    }

    // Each side gathered in row order and scored on its own.
    for (std::size_t k = 0; k < K; ++k) {
        // Taken by rank-biserial, whose ranks depend on the rows of the side itself, and by Cramér
        // tables that were not built above. The whole node is read again for every cut. The test v
        // <= cut matches the binning, so the sides agree with n_left and n_right.
        s.rows.clear();
        s.rows2.clear();
        double cut = cmp_cuts[k];
        for (std::size_t i = 0; i < m; ++i) {
            double v = values[rows[i]];
            (v <= cut ? s.rows : s.rows2).push_back(rows[i]);  // a missing value: on the right
        }
        std::vector<Row> left_rows(s.rows), right_rows(s.rows2);
        out.left[k] = score_rows(sc, left_rows.data(), left_rows.size(), s);
        out.right[k] = score_rows(sc, right_rows.data(), right_rows.size(), s);
    }
    return out;
}

// Numbers the groups in order of first appearance, with missing codes sharing one group of their
// own. Codes 5, -1, 5, 2 give groups 0, 1, 0, 2 and first_code = 5, -1, 2, and missing_row is the
// row of the second entry; it stays -1 when no code is missing. Codes must be below k.
void group_rows(const std::int64_t* codes, std::int64_t k, const Row* rows, std::size_t m, Groups& out) {
    out.group.assign(m, -1);
    out.first_code.clear();
    out.missing_row = -1;
    std::int32_t missing_group = -1;
    // A table over the codes when it is not much larger than the node, a hash map otherwise.
    bool dense = static_cast<std::size_t>(k) <= 4 * m + 1024;
    std::vector<std::int32_t> slot(dense ? static_cast<std::size_t>(k) : 0, -1);
    std::unordered_map<std::int64_t, std::int32_t> sparse;
    for (std::size_t i = 0; i < m; ++i) {
        std::int64_t c = codes[rows[i]];
        if (c < 0) {
            if (out.missing_row < 0) {
                out.missing_row = rows[i];
                missing_group = static_cast<std::int32_t>(out.first_code.size());
                out.first_code.push_back(-1);
            }
            out.group[i] = missing_group;
            continue;
        }
        std::int32_t next = static_cast<std::int32_t>(out.first_code.size());
        std::int32_t g;
        if (dense) {
            std::int32_t& sl = slot[static_cast<std::size_t>(c)];
            if (sl < 0) sl = next;
            g = sl;
        } else {
            // emplace leaves an existing entry untouched, so a code met before returns its old
            // number and a new one gets next.
            g = sparse.emplace(c, next).first->second;
        }
        // Earlier groups have numbers below next, so equality means that this row opened the
        // group.
        if (g == next) out.first_code.push_back(c);
        out.group[i] = g;
    }
}

// Passes run_tasks a count of at most 15, from up to 16 hardware threads less one. Bodies that run
// at the same time need a Scratch each, because scoring writes to its slot tables.
void parallel_for(std::size_t count, const std::function<void(std::size_t)>& body) {
    run_tasks(count, std::min(hardware_threads(), 16u) - 1, body);
}

// Collects the rows of each group in their given order; rows with a negative group are left out.
// Counting first lets each list be reserved at its exact size.
std::vector<std::vector<Row>> split_rows(const Row* rows, const std::int32_t* group, std::size_t m,
                                         std::size_t n_groups) {
    std::vector<std::size_t> count(n_groups, 0);
    for (std::size_t i = 0; i < m; ++i)
        if (group[i] >= 0) ++count[group[i]];
    std::vector<std::vector<Row>> out(n_groups);
    for (std::size_t g = 0; g < n_groups; ++g) out[g].reserve(count[g]);
    for (std::size_t i = 0; i < m; ++i)
        if (group[i] >= 0) out[group[i]].push_back(rows[i]);
    return out;
}

// Scores the groups side by side, with the result score_rows defines for each. Rows with a
// negative group count towards no size or score, and a group without rows ends with size 0 and
// NaN.
void score_groups(const Scoring& sc, const Row* rows, const std::int32_t* group, std::size_t m, std::size_t n_groups,
                  std::vector<double>& value, std::vector<std::int64_t>& size, Scratch& s) {
    value.assign(n_groups, kNaN);
    size.assign(n_groups, 0);
    for (std::size_t i = 0; i < m; ++i)
        if (group[i] >= 0) ++size[group[i]];
    if (sc.mode == Mode::Skew) {
        std::vector<SkewCounts> counts(n_groups);
        for (std::size_t i = 0; i < m; ++i)
            if (group[i] >= 0) counts[group[i]].add(sc.flags[rows[i]]);
        for (std::size_t g = 0; g < n_groups; ++g) value[g] = skew(counts[g]);
        return;
    }
    if (sc.op.measure == Measure::Pearson) {
        const int parts = sc.mode == Mode::Correlation ? 2 : 1;
        // One scale and shift for the node serves every group, which saves a pass per group; rows
        // outside the groups also influence them.
        const Scaled av = scaled_column(sc.op.a_values, rows, m), bv = scaled_column(sc.op.b_values, rows, m);
        const double sa = av.mean, sb = bv.mean;
        std::vector<Moments> mo(n_groups * parts);
        for (std::size_t i = 0; i < m; ++i) {
            if (group[i] < 0) continue;
            Row r = rows[i];
            if (parts == 1) {
                mo[group[i]].add(av[r], bv[r], sa, sb);
                continue;
            }
            // Group g keeps its privileged rows at index 2g and its unprivileged ones at 2g + 1,
            // so group 3 uses 6 and 7.
            if (sc.flags[r] & kPrivileged) mo[group[i] * 2].add(av[r], bv[r], sa, sb);
            if (sc.flags[r] & kUnprivileged) mo[group[i] * 2 + 1].add(av[r], bv[r], sa, sb);
        }
        for (std::size_t g = 0; g < n_groups; ++g)
            value[g] = parts == 1 ? std::fabs(pearson(mo[g])) : std::fabs(pearson(mo[g * 2]) - pearson(mo[g * 2 + 1]));
        return;
    }
    // The remaining measures need the rows themselves, so each group is gathered and scored in
    // turn with the shared scratch.
    auto parts = split_rows(rows, group, m, n_groups);
    for (std::size_t g = 0; g < n_groups; ++g) value[g] = score_rows(sc, parts[g].data(), parts[g].size(), s);
}

}  // namespace kirv::core::issue_tree
