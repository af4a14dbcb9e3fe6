/*
 * Scores many candidate splits of one set of rows together: cut points of a sorted column in
 * sweep_cuts, categories of a coded one in sweep_codes. Rows are first sorted or grouped, so that
 * a candidate's sides are made of a few contiguous ranges. For an additive scorer, records of
 * doubles are accumulated over those ranges and scored per candidate; other scorers get the row
 * lists of both sides, possibly on several threads. Base and other rows are split alike, but the
 * side sizes the rule tests come from base alone. combine then reduces the two side scores to one.
 */
#include "core/split_sweep.hpp"

#include "core/parallel.hpp"
#include "core/pooled_stats.hpp"
#include "core/scaled.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

namespace kirv::core::split_sweep {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
}

bool Score::usable() const { return !none && !std::isnan(value); }

void Scorer::add_other(double*, const Row*, std::size_t) const {}

// Adds slot by slot, which is right only where each slot is a plain sum over rows.
void Scorer::merge(double* into, const double* from) const {
    for (std::size_t i = 0, w = width(); i < w; ++i) into[i] += from[i];
}

Score Scorer::score_rows(RowSpan base, RowSpan other) const {
    std::vector<double> record(width(), 0.0);
    add(record.data(), base.rows, base.count);
    add_other(record.data(), other.rows, other.count);
    return score(record.data());
}

Score combine(const SplitRule& rule, Score left, Score right, std::size_t nl, std::size_t nr) {
    // A minimum of 0 switches this test off.
    if (rule.min_side_rows && (nl < rule.min_side_rows || nr < rule.min_side_rows)) return Score{};
    bool left_big = static_cast<double>(nl) >= rule.min_samples;
    bool right_big = static_cast<double>(nr) >= rule.min_samples;
    // When just one side reaches min_samples, its score is taken whatever the values, even if it
    // is unusable: with min_samples 10, sides of 40 and 5 rows give the left score. Two big or two
    // small sides go on to the comparison by value.
    if (left_big != right_big) return left_big ? left : right;
    // A side without a usable score gives way to the other; neither usable: no score.
    if (!left.usable()) return right.usable() ? right : Score{};
    if (!right.usable()) return left;
    // The comparison is strict, so a tie goes to the left side.
    bool right_wins = rule.larger ? right.value > left.value : right.value < left.value;
    return right_wins ? right : left;
}

bool better(Score candidate, Score best, bool larger) {
    if (!candidate.usable()) return false;
    if (best.none) return true;
    // Strict again: a caller that goes through candidates in order keeps the earliest of equal
    // ones.
    return larger ? candidate.value > best.value : candidate.value < best.value;
}

// ------------------------------------------------------------------------------------------
// Rows
// ------------------------------------------------------------------------------------------

std::vector<Row> sort_present(const double* values, const Row* rows, std::size_t n) {
    std::vector<std::pair<double, Row>> keyed;
    keyed.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        double v = values[rows[i]];
        // NaN would break the ordering std::sort requires, so it is dropped beforehand and the
        // result may be shorter than n.
        if (!std::isnan(v)) keyed.emplace_back(v, rows[i]);
    }
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        // Equal values are ordered by row, which makes the result independent of the order in
        // which the rows came in.
        return a.first < b.first || (!(b.first < a.first) && a.second < b.second);
    });
    std::vector<Row> out(keyed.size());
    for (std::size_t i = 0; i < keyed.size(); ++i) out[i] = keyed[i].second;
    return out;
}

void partition(const Row* rows, std::size_t n, const std::uint8_t* flag, std::vector<Row>& left, std::vector<Row>& right) {
    left.clear();
    right.clear();
    // Both sides keep the input order, and here any non-zero flag means left. The input must not
    // point into left or right, as both have just been emptied.
    for (std::size_t i = 0; i < n; ++i) (flag[rows[i]] ? left : right).push_back(rows[i]);
}

void partition(const Row* rows, std::size_t n, const std::uint8_t* flag, std::size_t n_left, std::size_t n_right,
               std::vector<Row>& left, std::vector<Row>& right) {
    // n_left and n_right must be the exact numbers of rows flagged kLeftRow and kRightRow, because
    // the writes through l and r are not checked against the sizes. Rows with another flag go to
    // neither side.
    left.resize(n_left);
    right.resize(n_right);
    Row* l = left.data();
    Row* r = right.data();
    for (std::size_t i = 0; i < n; ++i) {
        Row row = rows[i];
        std::uint8_t f = flag[row];
        if (f == kLeftRow) *l++ = row;
        else if (f == kRightRow) *r++ = row;
    }
}

// ------------------------------------------------------------------------------------------
// Cut points
// ------------------------------------------------------------------------------------------

std::vector<double> percentile_levels(double min_samples, double rows, double* step) {
    // The lower bound of 0.01 limits the result to 99 levels.
    double s = std::max(min_samples / rows, 0.01);
    if (step) *step = s;
    std::vector<double> levels;
    double k = std::floor(1.0 / s);
    // Stops before k, so the level 1 is left out. 30 samples of 100 rows give a step of 0.3, k = 3
    // and the levels 0.3 and 0.6; a step above 0.5 gives no level, and cut_points then falls back
    // to the median.
    for (long i = 1; i < static_cast<long>(k); ++i) levels.push_back(static_cast<double>(i) * s);
    return levels;
}

double sorted_quantile(const double* values, const Row* sorted, std::size_t n, double q) {
    if (n == 0) return kNaN;
    // The same floating-point steps as NumPy's linear method.
    double virtual_index = (static_cast<double>(n) - 1.0) * q;
    // For n = 5 and q = 0.3 the virtual index is 1.2, so the result lies about 0.2 of the way from
    // the value at 1 to the value at 2.
    double previous = std::floor(virtual_index);
    double gamma = virtual_index - previous;
    std::size_t lo, hi;
    if (virtual_index >= static_cast<double>(n) - 1.0) {
        // At q = 1 the neighbour lo + 1 would be past the end, so both ends are the last row.
        lo = hi = n - 1;
    } else if (virtual_index < 0) {
        lo = hi = 0;
    } else {
        lo = static_cast<std::size_t>(previous);
        hi = lo + 1;
    }
    return scaled::lerp(values[sorted[lo]], values[sorted[hi]], gamma);
}

std::vector<double> unique_values(std::vector<double> v) {
    // Placing NaN after every number keeps the ordering valid and brings all NaNs together, so the
    // loop below can reduce them to one.
    std::sort(v.begin(), v.end(), [](double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); });
    std::vector<double> out;
    for (double x : v) {
        if (!out.empty() && (out.back() == x || (std::isnan(out.back()) && std::isnan(x)))) continue;
        out.push_back(x);
    }
    return out;
}

// Expects sorted rows and n of at least 1, since an even n reads index n / 2 - 1; cut_points tests
// n before it calls.
double numpy_median(const double* values, const Row* sorted, std::size_t n) {
    if (n % 2) return values[sorted[n / 2]];
    return scaled::midpoint(values[sorted[n / 2 - 1]], values[sorted[n / 2]]);
}

double numpy_mean(const double* values, const Row* rows, std::size_t n) {
    std::vector<double> v(n);
    // The rounding of a floating-point sum depends on its order, so values are taken in the order
    // of rows. cut_points passes in_order here, not the sorted rows.
    for (std::size_t i = 0; i < n; ++i) v[i] = values[rows[i]];
    return scaled::mean(v.data(), n);
}

Cuts cut_points(const double* values, const Row* sorted, std::size_t n, const Row* in_order, double min_samples,
                double rows, bool percentiles) {
    Cuts c;
    if (percentiles) {
        c.levels = percentile_levels(min_samples, rows, &c.step);
        std::vector<double> q;
        q.reserve(c.levels.size());
        for (double level : c.levels) q.push_back(sorted_quantile(values, sorted, n, level));
        // unique_values returns the points ascending, which sweep_cuts needs because it moves only
        // forward through the sorted rows.
        for (double x : unique_values(std::move(q)))
            if (!std::isnan(x)) c.points.push_back(x);
    } else {
        // No point is computed on this path, so the branch below supplies the single cut.
        c.levels = {0.5};
    }
    if (c.points.empty() && n > 0) {
        c.fallback = true;
        double cut = numpy_median(values, sorted, n);
        // A cut at the largest value would send every present row left. For 1, 2, 2 the median 2
        // is the maximum, so the mean 5 / 3 is used and separates the 1 from the others.
        if (cut == values[sorted[n - 1]]) {
            c.mean = true;
            cut = numpy_mean(values, in_order, n);
        }
        if (!std::isnan(cut)) c.points.push_back(cut);
    }
    return c;
}

// ------------------------------------------------------------------------------------------
// Sweeps
// ------------------------------------------------------------------------------------------

namespace {

// Scores the sides of candidate `k` whose records (or rows) are known.
void finish(const Scorer& scorer, const SplitRule& rule, Candidate& c, const double* left, const double* right) {
    // Leaving early saves both score calls, and the candidate keeps its initial scores.
    if (rule.min_side_rows && (c.nl < rule.min_side_rows || c.nr < rule.min_side_rows)) return;
    c.left = scorer.score(left);
    c.right = scorer.score(right);
    c.split = combine(rule, c.left, c.right, c.nl, c.nr);
}

// Set while this thread runs a task of a concurrent sweep, so that a sweep started from within a
// scorer runs serially instead of starting threads from threads.
thread_local bool t_concurrent = false;

// Scores candidates 0 .. n-1: one after the other, or, for a scorer that allows it, several at once
// on the machine's threads.
void each_candidate(const Scorer& scorer, std::size_t n, const std::function<void(std::size_t)>& task) {
    if (!scorer.concurrent() || n < 2 || t_concurrent) {
        for (std::size_t i = 0; i < n; ++i) task(i);
        return;
    }
    parallel_for(n, hardware_threads(), [&](std::size_t i) {
        // The calling thread runs tasks as well, so the previous value has to come back on the
        // normal and on the throwing path. Otherwise later sweeps on that thread would stay
        // serial.
        const bool outer = t_concurrent;
        t_concurrent = true;
        try {
            task(i);
        } catch (...) {
            t_concurrent = outer;
            throw;
        }
        t_concurrent = outer;
    });
}

// The end of the rows of `side.present` from `from` on whose value is at most `cut`.
std::size_t advance(const SortedSide& side, std::size_t from, double cut) {
    // Resuming at the previous end lets a whole sweep walk the rows once. It holds only for rows
    // sorted by value and cuts that do not decrease.
    std::size_t e = from;
    while (e < side.present.count && side.values[side.present.rows[e]] <= cut) ++e;
    return e;
}

std::vector<Row> concat(const Row* a, std::size_t na, const Row* b, std::size_t nb) {
    std::vector<Row> out(a, a + na);
    out.insert(out.end(), b, b + nb);
    return out;
}

}  // namespace

// First finds the end of the left side for each cut, then scores in one of three ways: from row
// lists, from counts by subtraction, or from sums built up from both ends. The cuts must be
// ascending.
std::vector<Candidate> sweep_cuts(const Scorer& scorer, const SplitRule& rule, const SortedSide& base,
                                  const SortedSide& other, const std::vector<double>& cuts) {
    const std::size_t K = cuts.size();
    std::vector<Candidate> out(K);
    std::vector<std::size_t> base_end(K), other_end(K);
    std::size_t p = 0, q = 0;
    for (std::size_t k = 0; k < K; ++k) {
        p = advance(base, p, cuts[k]);
        // Null values stand for no other rows, with ends and sizes of 0. The scoring below still
        // reads the counts of other's spans, so those must be 0 as well.
        q = other.values ? advance(other, q, cuts[k]) : 0;
        base_end[k] = p;
        other_end[k] = q;
        out[k].cut = cuts[k];
        out[k].nl = p;
        // Missing rows belong to the right side: with 8 present and 2 missing rows, an end at 3
        // gives nl = 3 and nr = 7.
        out[k].nr = base.present.count + base.missing.count - p;
        out[k].other_nl = q;
        out[k].other_nr = other.values ? other.present.count + other.missing.count - q : 0;
    }
    if (!scorer.additive()) {
        each_candidate(scorer, K, [&](std::size_t k) {
            // Each task writes only its own element of out, so tasks need no lock among
            // themselves.
            Candidate& c = out[k];
            if (rule.min_side_rows && (c.nl < rule.min_side_rows || c.nr < rule.min_side_rows)) return;
            // The left side is a prefix of the sorted rows and is used in place. The right side is
            // the rest of them plus the missing rows, held apart, so it has to be copied together.
            std::vector<Row> base_right = concat(base.present.rows + base_end[k], base.present.count - base_end[k],
                                                 base.missing.rows, base.missing.count);
            std::vector<Row> other_right = concat(other.present.rows + other_end[k], other.present.count - other_end[k],
                                                  other.missing.rows, other.missing.count);
            c.left = scorer.score_rows({base.present.rows, base_end[k]}, {other.present.rows, other_end[k]});
            c.right = scorer.score_rows({base_right.data(), base_right.size()}, {other_right.data(), other_right.size()});
            c.split = combine(rule, c.left, c.right, c.nl, c.nr);
        });
        return out;
    }
    const std::size_t W = scorer.width();
    std::vector<double> left(K * W, 0.0), right(K * W, 0.0), record(W, 0.0);
    // Left sides grow with the cut point.
    p = q = 0;
    for (std::size_t k = 0; k < K; ++k) {
        // Only the rows since the previous end are added. Ends of 2, 5 and 5 add 2, 3 and 0 rows,
        // and the third record equals the second.
        scorer.add(record.data(), base.present.rows + p, base_end[k] - p);
        scorer.add_other(record.data(), other.present.rows + q, other_end[k] - q);
        p = base_end[k];
        q = other_end[k];
        std::memcpy(left.data() + k * W, record.data(), W * sizeof(double));
    }
    if (scorer.counts()) {
        // Right sides: the node's record (every row) less the left side's, exact for counts.
        std::vector<double> total(record);
        // p and q still stand at the ends of the last cut, so the copied record lacks just the
        // rows after them and the missing ones.
        scorer.add(total.data(), base.present.rows + p, base.present.count - p);
        scorer.add(total.data(), base.missing.rows, base.missing.count);
        scorer.add_other(total.data(), other.present.rows + q, other.present.count - q);
        scorer.add_other(total.data(), other.missing.rows, other.missing.count);
        for (std::size_t k = 0; k < K; ++k) {
            const double* l = left.data() + k * W;
            double* r = right.data() + k * W;
            // Whole numbers up to 2^53 are exact in a double, so a total of 10 less 4 on the left
            // is 6 without rounding.
            for (std::size_t w = 0; w < W; ++w) r[w] = total[w] - l[w];
        }
        for (std::size_t k = 0; k < K; ++k) finish(scorer, rule, out[k], left.data() + k * W, right.data() + k * W);
        return out;
    }
    // Right sides: the missing rows, then the present ones one by one from the largest value down,
    // so that a side's record is the same whichever other cut points are swept with it.
    std::vector<Row> base_down(base.present.rows, base.present.rows + base.present.count);
    std::vector<Row> other_down(other.present.rows, other.present.rows + other.present.count);
    // add takes a pointer and a count, so going from the largest value down needs reversed copies.
    std::reverse(base_down.begin(), base_down.end());
    std::reverse(other_down.begin(), other_down.end());
    std::fill(record.begin(), record.end(), 0.0);
    scorer.add(record.data(), base.missing.rows, base.missing.count);
    scorer.add_other(record.data(), other.missing.rows, other.missing.count);
    p = q = 0;  // rows added from the top
    // Right sides grow as the cut falls, hence the backward loop. With 8 present rows and ends 3
    // and 6, the last cut adds 2 rows and the first one 3 more.
    for (std::size_t k = K; k-- > 0;) {
        std::size_t bp = base.present.count - base_end[k], oq = other.present.count - other_end[k];
        scorer.add(record.data(), base_down.data() + p, bp - p);
        scorer.add_other(record.data(), other_down.data() + q, oq - q);
        p = bp;
        q = oq;
        std::memcpy(right.data() + k * W, record.data(), W * sizeof(double));
    }
    for (std::size_t k = 0; k < K; ++k) finish(scorer, rule, out[k], left.data() + k * W, right.data() + k * W);
    return out;
}

// Scores each category against all remaining rows, with missing values as a group of their own.
// Grouping by code first means that a category's rows are one range and the remaining rows are the
// two ranges around it.
std::vector<Candidate> sweep_codes(const Scorer& scorer, const SplitRule& rule, const CodedSide& base,
                                   const CodedSide& other, std::int32_t n_codes,
                                   const std::vector<std::int32_t>& categories) {
    const std::size_t G = static_cast<std::size_t>(n_codes) + 1;  // the codes, then missing values
    // With n_codes = 3, the codes -1 and 7 both fall into group 3, the last one.
    auto group_of = [&](std::int32_t code) { return code < 0 || code >= n_codes ? G - 1 : static_cast<std::size_t>(code); };
    // Rows grouped by code, keeping their order (a counting sort).
    auto group = [&](const CodedSide& side, std::vector<Row>& grouped, std::vector<std::size_t>& start) {
        start.assign(G + 1, 0);
        for (std::size_t i = 0; i < side.rows.count; ++i) ++start[group_of(side.codes[side.rows.rows[i]]) + 1];
        // start[g + 1] held the size of group g; the running sum turns sizes into offsets. Sizes
        // 2, 0, 3 become 0, 2, 2, 5, and group g spans start[g] up to start[g + 1].
        for (std::size_t g = 0; g < G; ++g) start[g + 1] += start[g];
        grouped.resize(side.rows.count);
        // The write positions are a copy, because start is still needed to find the groups
        // afterwards.
        std::vector<std::size_t> at(start.begin(), start.end() - 1);
        for (std::size_t i = 0; i < side.rows.count; ++i) {
            Row r = side.rows.rows[i];
            grouped[at[group_of(side.codes[r])]++] = r;
        }
    };
    std::vector<Row> base_rows, other_rows;
    std::vector<std::size_t> base_start, other_start;
    group(base, base_rows, base_start);
    // Without codes all offsets are 0, so every group of other is an empty span.
    if (other.codes) group(other, other_rows, other_start);
    else other_start.assign(G + 1, 0);
    auto rows_of = [](const std::vector<Row>& grouped, const std::vector<std::size_t>& start, std::size_t g) {
        return RowSpan{grouped.data() + start[g], start[g + 1] - start[g]};
    };

    std::vector<Candidate> out(categories.size());
    for (std::size_t i = 0; i < categories.size(); ++i) {
        std::size_t g = group_of(categories[i]);
        out[i].code = categories[i];
        out[i].nl = base_start[g + 1] - base_start[g];
        out[i].nr = base.rows.count - out[i].nl;
        out[i].other_nl = other_start[g + 1] - other_start[g];
        out[i].other_nr = (other.codes ? other.rows.count : 0) - out[i].other_nl;
    }
    if (!scorer.additive()) {
        each_candidate(scorer, categories.size(), [&](std::size_t i) {
            Candidate& c = out[i];
            if (rule.min_side_rows && (c.nl < rule.min_side_rows || c.nr < rule.min_side_rows)) return;
            std::size_t g = group_of(c.code);
            // Joins the ranges before and after group g, so these rows are ordered by code, with
            // missing values last unless they are group g.
            std::vector<Row> base_right = concat(base_rows.data(), base_start[g], base_rows.data() + base_start[g + 1],
                                                 base_rows.size() - base_start[g + 1]);
            std::vector<Row> other_right = concat(other_rows.data(), other_start[g],
                                                  other_rows.data() + other_start[g + 1],
                                                  other_rows.size() - other_start[g + 1]);
            c.left = scorer.score_rows(rows_of(base_rows, base_start, g), rows_of(other_rows, other_start, g));
            c.right = scorer.score_rows({base_right.data(), base_right.size()}, {other_right.data(), other_right.size()});
            c.split = combine(rule, c.left, c.right, c.nl, c.nr);
        });
        return out;
    }
    const std::size_t W = scorer.width();
    std::vector<double> records(G * W, 0.0);
    // Records are built for every group, including those not in categories, because they still
    // count among the remaining rows of the others.
    for (std::size_t g = 0; g < G; ++g) {
        RowSpan b = rows_of(base_rows, base_start, g);
        scorer.add(records.data() + g * W, b.rows, b.count);
        if (other.codes) {
            RowSpan o = rows_of(other_rows, other_start, g);
            scorer.add_other(records.data() + g * W, o.rows, o.count);
        }
    }
    // The record of every group but g: the groups before it merged with the groups after it.
    std::vector<double> before((G + 1) * W, 0.0), after((G + 1) * W, 0.0);
    // before[g] covers groups 0 to g - 1 and after[g] covers g to G - 1. The rest of group 1 among
    // four is before[1], which is group 0, merged with after[2], which is groups 2 and 3. Nothing
    // is subtracted, so sums that are not whole numbers lose no digits to cancellation.
    for (std::size_t g = 0; g < G; ++g) {
        std::memcpy(before.data() + (g + 1) * W, before.data() + g * W, W * sizeof(double));
        scorer.merge(before.data() + (g + 1) * W, records.data() + g * W);
    }
    // Runs downward because after[g] builds on after[g + 1]; the entry at G stays zero.
    for (std::size_t g = G; g-- > 0;) {
        std::memcpy(after.data() + g * W, after.data() + (g + 1) * W, W * sizeof(double));
        scorer.merge(after.data() + g * W, records.data() + g * W);
    }
    std::vector<double> rest(W);
    for (std::size_t i = 0; i < categories.size(); ++i) {
        std::size_t g = group_of(categories[i]);
        std::memcpy(rest.data(), before.data() + g * W, W * sizeof(double));
        scorer.merge(rest.data(), after.data() + (g + 1) * W);
        finish(scorer, rule, out[i], records.data() + g * W, rest.data());
    }
    return out;
}

// Scores one set of rows outside a sweep, choosing between row lists and a zeroed record by the
// same additive test the sweeps use.
Score score_of(const Scorer& scorer, RowSpan base, RowSpan other) {
    if (!scorer.additive()) return scorer.score_rows(base, other);
    std::vector<double> record(scorer.width(), 0.0);
    scorer.add(record.data(), base.rows, base.count);
    scorer.add_other(record.data(), other.rows, other.count);
    return scorer.score(record.data());
}

// Lets code called from a candidate's task find out that it already runs on one of several busy
// threads.
bool in_concurrent_sweep() { return t_concurrent; }

void parallel_for(std::size_t n, unsigned threads, const std::function<void(std::size_t)>& task) {
    // 0 threads count as 1, and there are never more workers than tasks; n = 0 gives no workers
    // and an empty loop.
    std::size_t workers = std::min<std::size_t>(std::max(1u, threads), n);
    if (workers <= 1) {
        for (std::size_t i = 0; i < n; ++i) task(i);
        return;
    }
    TaskQueue queue(n);
    auto work = [&] { queue.drain(task); };
    std::vector<std::thread> pool;
    // Starts at 1 because the calling thread is a worker too: 4 workers mean 3 new threads.
    for (std::size_t w = 1; w < workers; ++w) pool.emplace_back(work);
    work();
    // The joins come before rethrow: the workers use queue and task by reference, and an exception
    // that left with threads still joinable would end the program.
    for (auto& t : pool) t.join();
    queue.rethrow();
}

}  // namespace kirv::core::split_sweep
