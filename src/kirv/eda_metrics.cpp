/*
 * Estimates how often a random subset of a pool lies at least a given Hellinger distance from that
 * pool, working on class counts instead of rows. Two samples are first reduced to counts over
 * shared classes; the p-value code then drops classes the pool lacks and picks a route by how many
 * remain. Two classes take a single binomial draw, other pools a simulated list of distances. Both
 * routes draw from one generator held for the process, so results depend on the seed and on the
 * order of earlier draws.
 */
#include "kirv/eda_metrics.hpp"
#include "interp/distinct.hpp"

#include <pybind11/numpy.h>

#include "core/eda_tree.hpp"

namespace kirv::eda {

using namespace kirv::interp;
namespace ce = kirv::core::eda;

namespace {

// Allocated once and never deleted, so no Python reference is released during static destruction,
// when the interpreter may already be gone.
py::object& generator_slot() {
    static auto* g = new py::object();
    return *g;
}

// The classes that occur in the pool, in class order.
std::vector<std::int64_t> occurring(const std::vector<std::int64_t>& pool) {
    // Positions shift when a class is dropped: {3, 0, 2} becomes {3, 2}, so an index here is no
    // longer a class code.
    std::vector<std::int64_t> out;
    for (std::int64_t c : pool)
        if (c > 0) out.push_back(c);
    return out;
}

std::int64_t sum(const std::vector<std::int64_t>& v) {
    std::int64_t s = 0;
    for (std::int64_t c : v) s += c;
    return s;
}

}  // namespace

py::object generator() {
    py::object& g = generator_slot();
    // The slot is null only until first use; a reseed that comes earlier fills it, and the default
    // seed is then never applied.
    if (!g) g = cached_attr("numpy.random", "default_rng")(kDefaultSeed);
    return g;
}

void reseed(py::handle seed) { generator_slot() = cached_attr("numpy.random", "default_rng")(seed); }

HellingerFunctions& hellinger_functions() {
    static auto* f = new HellingerFunctions();
    return *f;
}

void joint_counts(py::handle a, py::handle b, std::vector<std::int64_t>& ca, std::vector<std::int64_t>& cb,
                  std::int64_t& classes) {
    py::object pd = mod("pandas");
    auto series = [&](py::handle v) {
        py::object s = py::isinstance(v, cached_attr("pandas", "Series")) ? py::reinterpret_borrow<py::object>(v)
                                                                          : pd.attr("Series")(cached_attr("numpy", "asarray")(texts_kept(v)).attr("ravel")());
        return s.attr("reset_index")(py::arg("drop") = true);
    };
    py::object sa = series(a), sb = series(b);
    py::list both;
    both.append(sa);
    both.append(sb);
    // Factorizing both samples as one column gives equal values the same code in each; the rows of
    // `a` come first.
    py::object joined = pd.attr("concat")(both, py::arg("ignore_index") = true);
    py::tuple f = interp::factorize(joined, false, false);
    auto codes = cached_attr("numpy", "ascontiguousarray")(f[0], py::arg("dtype") = "int64")
                     .cast<py::array_t<std::int64_t, py::array::c_style>>();
    classes = static_cast<std::int64_t>(py::len(f[1]));
    const std::size_t na = py::len(sa);
    ca.assign(static_cast<std::size_t>(classes), 0);
    cb.assign(static_cast<std::size_t>(classes), 0);
    const std::int64_t* p = codes.data();
    // Codes 0, 1, 1 with `na` = 2 give ca = {1, 1} and cb = {0, 1}. Codes index the vectors
    // unchecked, so none may be negative.
    for (std::size_t i = 0; i < static_cast<std::size_t>(codes.size()); ++i) (i < na ? ca : cb)[p[i]]++;
}

std::vector<double> hellinger_null(const std::vector<std::int64_t>& pool, std::int64_t m, std::int64_t samples) {
    std::vector<double> out(static_cast<std::size_t>(samples > 0 ? samples : 0), 0.0);
    std::vector<std::int64_t> colors = occurring(pool);
    if (out.empty() || colors.size() < 2) return out;  // a single class: every subset has the pool's frequencies
    const std::int64_t n = sum(colors), k = static_cast<std::int64_t>(colors.size());
    py::list colors_list;
    for (std::int64_t c : colors) colors_list.append(c);
    py::object draws = generator().attr("multivariate_hypergeometric")(colors_list, m, py::arg("size") = samples);
    auto counts = cached_attr("numpy", "ascontiguousarray")(draws, py::arg("dtype") = "int64")
                      .cast<py::array_t<std::int64_t, py::array::c_style>>();
    const std::int64_t* p = counts.data();
    // Row i of the draws holds k counts summing to m and starts at offset i * k, which relies on
    // the contiguous C layout requested above.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = ce::hellinger(colors.data(), n, p + i * k, m, k);
    return out;
}

double hellinger_pvalue(const std::vector<std::int64_t>& pool, std::int64_t m, double d, std::int64_t samples) {
    std::vector<std::int64_t> colors = occurring(pool);
    const double denominator = static_cast<double>(samples);
    if (colors.size() == 2) {
        double tail = ce::hellinger_tail_two_classes(sum(colors), colors[0], m, d);
        // The generator's draw, its method looked up once per generator.
        static auto* drawn_by = new py::object();
        static auto* binomial = new py::object();
        py::object g = generator();
        // Keeping a reference to the old generator means its address cannot be reused, so the
        // identity test reliably detects a reseed.
        if (!drawn_by->is(g)) {
            *binomial = g.attr("binomial");
            *drawn_by = g;
        }
        py::object count = (*binomial)(samples, tail);
        return count.cast<double>() / denominator;
    }
    std::vector<double> null = hellinger_null(pool, m, samples);
    std::int64_t at_least = 0;
    // Ties count as at least as far: a one-class pool yields only zeros, so d = 0 gives a p-value
    // of 1.
    for (double v : null) at_least += v >= d;
    return static_cast<double>(at_least) / denominator;
}

}  // namespace kirv::eda
