// The counting pass of the group comparisons over int64 predictions, outcomes and protected codes
// (groups read from the protected column in the pass), on one thread and on all threads, against a
// plain loop over the same three columns that counts the same cells. CPU time per pass, best of
// the repeats (the machine may be shared).
//   bench_outcomes [rows] [repeats]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <vector>

#include "core/outcomes.hpp"

using namespace kirv::core::outcomes;
namespace columns = kirv::core::columns;

namespace {

double cpu_seconds() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

double wall_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

columns::View view(const std::vector<int64_t>& v) {
    return columns::View{reinterpret_cast<const char*>(v.data()), sizeof(int64_t), columns::Type::I64, v.size()};
}

}  // namespace

int main(int argc, char** argv) {
    const size_t rows = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000000;
    const int repeats = argc > 2 ? std::atoi(argv[2]) : 30;
    std::mt19937_64 rng(1);
    std::vector<int64_t> pred(rows), label(rows), prot(rows);
    for (size_t i = 0; i < rows; ++i) {
        pred[i] = static_cast<int64_t>(rng() & 1);
        label[i] = rng() % 5 == 0 ? 1 - pred[i] : pred[i];
        prot[i] = static_cast<int64_t>(rng() % 3);
    }
    Members first{{Key::signed_int(1)}}, second{{Key::signed_int(0)}};
    Pass pass;
    pass.pred = view(pred);
    pass.label = view(label);
    pass.pair_mode = Mode::Signed;
    pass.label_pos = Key::signed_int(1);
    pass.group_column = view(prot);
    pass.group_first = &first;
    pass.group_second = &second;

    std::printf("counting pass (pred == label, label == 1, two groups), %zu rows of int64, best of %d\n", rows, repeats);
    int64_t check = -1;
    bool same = true;
    for (unsigned threads : {1u, 0u}) {
        double best_cpu = 1e300, best_wall = 1e300;
        for (int r = 0; r < repeats; ++r) {
            const double c = cpu_seconds(), w = wall_seconds();
            Table t = count_table(pass, threads);
            best_cpu = std::min(best_cpu, cpu_seconds() - c);
            best_wall = std::min(best_wall, wall_seconds() - w);
            const int64_t v = t.groups[0].true_pos * 7 + t.groups[1].correct;
            same = same && (check < 0 || v == check);
            check = v;
        }
        std::printf("  count_table, %s: %8.3f ms wall, %8.3f ms cpu\n", threads == 1 ? "1 thread   " : "all threads",
                    best_wall * 1e3, best_cpu * 1e3);
    }
    double best = 1e300;
    for (int r = 0; r < repeats; ++r) {
        const double c = cpu_seconds();
        int64_t tp[2] = {0, 0}, ok[2] = {0, 0};
        for (size_t i = 0; i < rows; ++i) {
            const int g = prot[i] == 1 ? 0 : prot[i] == 0 ? 1 : -1;
            if (g < 0) continue;
            const bool eq = pred[i] == label[i];
            ok[g] += eq;
            tp[g] += eq && label[i] == 1;
        }
        best = std::min(best, cpu_seconds() - c);
        same = same && tp[0] * 7 + ok[1] == check;
    }
    std::printf("  plain loop, 1 thread:     %8.3f ms cpu   %s\n", best * 1e3, same ? "agree" : "DIFFER");
    return same ? 0 : 1;
}
