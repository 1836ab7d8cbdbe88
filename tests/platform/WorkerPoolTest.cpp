#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "platform/WorkerPool.h"

namespace vendrix {
namespace {

// A task that blocks until the test opens its gate.
struct Gate {
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
};

void WaitUntilIdle(const WorkerPool& pool) {
    while (pool.Busy() != 0) std::this_thread::yield();
}

TEST(WorkerPoolTest, NeverRunsMoreThanTheCapAndRefusesWhatIsBeyondIt) {
    WorkerPool pool(2);
    std::vector<std::unique_ptr<Gate>> gates;
    std::atomic<int> ran{0};
    for (int i = 0; i < 2; ++i) {
        gates.push_back(std::make_unique<Gate>());
        std::shared_future<void> opened = gates.back()->opened;
        ASSERT_TRUE(pool.TryRun([opened, &ran] {
            opened.wait();
            ++ran;
        }));
    }
    EXPECT_FALSE(pool.HasRoom());
    EXPECT_FALSE(pool.TryRun([&ran] { ran += 100; })) << "a third task while two run";
    EXPECT_FALSE(pool.WaitForRoom(std::chrono::milliseconds(0)));
    EXPECT_EQ(pool.Busy(), 2u);

    gates[0]->open.set_value();
    // Returns as soon as the first task has ended; the limit only guards against a hang.
    ASSERT_TRUE(pool.WaitForRoom(std::chrono::seconds(30)));
    std::promise<void> third_done;
    ASSERT_TRUE(pool.TryRun([&] { third_done.set_value(); }));
    third_done.get_future().wait();
    gates[1]->open.set_value();
    pool.Stop();

    EXPECT_EQ(ran.load(), 2);
    EXPECT_EQ(pool.PeakBusy(), 2u);
    EXPECT_EQ(pool.ThreadsStarted(), 2u) << "the third task reused a parked worker";
    EXPECT_EQ(pool.Threads(), 0u);
}

TEST(WorkerPoolTest, WorkersAreKeptBetweenTasksAndStopRunsEveryAcceptedTask) {
    WorkerPool pool(4);
    // One task after another: the worker started for the first runs them all.
    for (int i = 0; i < 50; ++i) {
        std::promise<std::thread::id> ran_on;
        ASSERT_TRUE(pool.TryRun([&] { ran_on.set_value(std::this_thread::get_id()); }));
        EXPECT_NE(ran_on.get_future().get(), std::this_thread::get_id());
        WaitUntilIdle(pool);
    }
    EXPECT_EQ(pool.ThreadsStarted(), 1u);
    EXPECT_EQ(pool.Threads(), 1u);

    // Accepted just before Stop: each still runs once.
    std::atomic<int> ran{0};
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool.TryRun([&] { ++ran; }));
    pool.Stop();
    EXPECT_EQ(ran.load(), 4);
    EXPECT_EQ(pool.Busy(), 0u);
    EXPECT_EQ(pool.Threads(), 0u);
    EXPECT_LE(pool.ThreadsStarted(), 4u);

    // A stopped pool starts workers again when given work.
    const std::uint64_t before = pool.ThreadsStarted();
    std::promise<void> done;
    ASSERT_TRUE(pool.TryRun([&] { done.set_value(); }));
    done.get_future().wait();
    EXPECT_EQ(pool.ThreadsStarted(), before + 1);
}

}  // namespace
}  // namespace vendrix
