/*
 * GoogleTest cases that pin down what callers of run_tasks rely on: each index runs exactly once,
 * errors surface only after every task has run, and nested or concurrent calls finish.
 */
#include "core/task_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

using kirv::core::run_tasks;

TEST(TaskPool, EveryTaskRunsOnceWhoeverTakesIt) {
    // Zero helpers must still complete all 1000 tasks.
    for (unsigned helpers : {0u, 1u, 3u, 64u}) {
        std::vector<std::atomic<int>> runs(1000);
        run_tasks(runs.size(), helpers, [&](std::size_t i) { runs[i].fetch_add(1); });
        for (auto& r : runs) EXPECT_EQ(r.load(), 1);
    }
    int none = 0;
    run_tasks(0, 4, [&](std::size_t) { ++none; });
    EXPECT_EQ(none, 0);
}

TEST(TaskPool, TheFirstErrorReachesTheCallerOnceAllTasksEnded) {
    std::atomic<int> ran{0};
    EXPECT_THROW(run_tasks(50, 4,
                           [&](std::size_t i) {
                               ran.fetch_add(1);
                               // Five indices throw (3, 13, 23, 33, 43); counting before the throw
                               // lets the total still reach 50.
                               if (i % 10 == 3) throw std::runtime_error("task failed");
                           }),
                 std::runtime_error);
    EXPECT_EQ(ran.load(), 50);
}

TEST(TaskPool, NestedRunsAndCallersOnSeveralThreads) {
    std::atomic<long> sum{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < 4; ++c)
        callers.emplace_back([&] {
            run_tasks(8, 8, [&](std::size_t i) {
                run_tasks(100, 8, [&](std::size_t j) { sum.fetch_add(static_cast<long>(i * 100 + j)); });
            });
        });
    for (auto& t : callers) t.join();
    // i * 100 + j covers 0 to 799 once per caller, so each adds 319600.
    EXPECT_EQ(sum.load(), 4L * (800L * 799L / 2));
}
