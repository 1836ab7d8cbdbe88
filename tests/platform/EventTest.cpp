/*
 * Tests Event, a flag that threads set, reset and wait on with a timeout in milliseconds. A manual
 * event stays set until Reset, while a successful wait on an auto event clears it. WaitAny returns
 * the index of the first set event, or -1 on timeout. A final check covers tick arithmetic on
 * 32-bit counters that wrap around.
 */
#include "platform/Event.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/Tick.h"

namespace vendrix {
namespace {

TEST(EventTest, ManualStaysSetAutoIsConsumed) {
    Event manual(Event::Mode::Manual);
    manual.Set();
    EXPECT_TRUE(manual.Wait(0));
    EXPECT_TRUE(manual.Wait(0));
    manual.Reset();
    EXPECT_FALSE(manual.Wait(0));

    Event automatic(Event::Mode::Auto);
    automatic.Set();
    EXPECT_TRUE(automatic.Wait(0));
    EXPECT_FALSE(automatic.Wait(0));
}

TEST(EventTest, WaitAnyReportsLowestSetIndexAndTimesOut) {
    Event a(Event::Mode::Auto), b(Event::Mode::Manual), c(Event::Mode::Auto);
    // Nothing is set, so the 5 ms wait times out with -1.
    EXPECT_EQ(Event::WaitAny({&a, &b, &c}, 5), -1);
    c.Set();
    b.Set();
    // Both b and c are set, and the lowest index, 1, is reported; c stays set for the next wait.
    EXPECT_EQ(Event::WaitAny({&a, &b, &c}, 0), 1);
    b.Reset();
    EXPECT_EQ(Event::WaitAny({&a, &b, &c}, 0), 2);
    // The wait that reported c consumed it, because c is an auto event.
    EXPECT_FALSE(c.IsSet());
}

TEST(EventTest, WaitAnyWakesOnSetFromAnotherThread) {
    Event a, b;
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        b.Set();
    });
    // The wait blocks without a timeout until the other thread sets b about 20 ms later.
    EXPECT_EQ(Event::WaitAny({&a, &b}, Event::kInfinite), 1);
    setter.join();
}

TEST(TickTest, ElapsedAcrossWrapAround) {
    // Elapsed time is taken modulo 2^32: 0x10 ticks up to zero plus 0x10 after it gives 0x20. A
    // limit expires only when elapsed exceeds it: 0x20 > 0x1F, but not 0x20 > 0x20.
    EXPECT_EQ(TickElapsed(0xFFFFFFF0u, 0x10u), 0x20u);
    EXPECT_TRUE(TickExpired(0xFFFFFFF0u, 0x10u, 0x1F));
    EXPECT_FALSE(TickExpired(0xFFFFFFF0u, 0x10u, 0x20));
}

}  // namespace
}  // namespace vendrix
