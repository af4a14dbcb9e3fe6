#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include "core/parallel.hpp"

using kirv::core::parallel_items;

// Every item is handed to exactly one thread, whatever the number of threads against items.
TEST(ParallelItems, EachItemOnce) {
    for (std::size_t n : {0u, 1u, 3u, 1000u})
        for (unsigned parts : {1u, 2u, 8u, 16u}) {
            std::vector<std::atomic<int>> seen(n);
            parallel_items(n, parts, [&](unsigned part, std::size_t item) {
                ASSERT_LT(part, parts);
                seen[item].fetch_add(1);
            });
            for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(seen[i].load(), 1) << "n " << n << " parts " << parts;
        }
}

// An item that throws: the error reaches the caller once every thread has finished.
TEST(ParallelItems, ErrorReachesCaller) {
    for (unsigned parts : {1u, 4u})
        EXPECT_THROW(parallel_items(100, parts,
                                    [](unsigned, std::size_t item) {
                                        if (item == 10) throw std::runtime_error("item 10");
                                    }),
                     std::runtime_error);
}
