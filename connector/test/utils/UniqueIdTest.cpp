/*
 * Checks a pool that hands out numeric ids: which id comes next after a release, what is returned
 * once none is left, and whether threads can receive the same id twice. Each test builds its own
 * pool, so counting starts at 1 again. Zero means that no id was available.
 */
#include "utils/UniqueId.h"

#include "ara/log/capture.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace utils {
namespace {

TEST(UniqueIdTest, HandsOutIdsCyclicallyFromOneAndSkipsIdsInUse) {
    UniqueId<unsigned short> pool;
    EXPECT_EQ(pool.GetNewId(), 1);
    EXPECT_EQ(pool.GetNewId(), 2);
    EXPECT_EQ(pool.GetNewId(), 3);
    pool.ReleaseId(2);
    // A released id comes back only when the counter reaches it again.
    EXPECT_EQ(pool.GetNewId(), 4);
    // The loop counter is wider than the ids, because an unsigned short cannot exceed 65535 and
    // the loop would not end.
    for (unsigned id = 5; id <= 65535; ++id) {
        ASSERT_EQ(pool.GetNewId(), id);
    }
    // Wrap: 1 and 3 are in use, 2 is free.
    EXPECT_EQ(pool.GetNewId(), 2);
}

TEST(UniqueIdTest, ExhaustedPoolReturnsZeroUntilAnIdIsReleased) {
    lumo_logging::LUMOLogging::InitLogging("TEST");
    UniqueId<unsigned short> pool;
    for (unsigned id = 1; id <= 65535; ++id) {
        ASSERT_EQ(pool.GetNewId(), id);
    }
    ara::log::capture::Start();
    EXPECT_EQ(pool.GetNewId(), 0);
    const auto lines = ara::log::capture::Stop();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, ara::log::LogLevel::kError);
    EXPECT_EQ(lines[0].text, "No free identification numbers found");

    // With one id free, the pool must find it wherever its counter stands, and taking it exhausts
    // the pool again.
    pool.ReleaseId(40000);
    EXPECT_EQ(pool.GetNewId(), 40000);
    EXPECT_EQ(pool.GetNewId(), 0);
}

TEST(UniqueIdTest, ReleasingUnknownIdsChangesNothing) {
    UniqueId<unsigned int> pool;
    EXPECT_EQ(pool.GetNewId(), 1u);
    pool.ReleaseId(0);
    pool.ReleaseId(77);
    pool.ReleaseId(1);
    pool.ReleaseId(1);
    // Id 1 is free by now, but a release does not move the counter back, so 2 comes next.
    EXPECT_EQ(pool.GetNewId(), 2u);
}

TEST(UniqueIdTest, ConcurrentCallersNeverShareAnId) {
    UniqueId<unsigned int> pool;
    constexpr int kThreads = 8;
    constexpr int kPerThread = 2000;
    std::vector<std::vector<unsigned int>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&pool, &got, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // Each thread appends to its own inner vector, and the outer one already has its
                // eight elements, so no lock is needed.
                got[t].push_back(pool.GetNewId());
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::set<unsigned int> all;
    for (const auto& ids : got) {
        all.insert(ids.begin(), ids.end());
    }
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
    EXPECT_EQ(all.count(0), 0u);
}

}  // namespace
}  // namespace utils
