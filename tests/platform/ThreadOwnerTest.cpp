/*
 * Checks ThreadOwner's binding rule. An unbound owner counts as owned on every thread, and Bind
 * ties ownership to the calling thread. A later Bind from another thread moves ownership there,
 * even after that thread ends, and Unbind opens it to all threads again. In debug builds,
 * AssertOwned called by a stranger aborts.
 */
#include "platform/ThreadOwner.h"

#include <gtest/gtest.h>

#include <thread>

namespace vendrix {
namespace {

bool OwnedOnOtherThread(const ThreadOwner& owner) {
    bool owned = false;
    // Asks from a fresh thread that is joined before returning, so capturing `owned` by reference
    // stays valid.
    std::thread([&] { owned = owner.IsOwned(); }).join();
    return owned;
}

TEST(ThreadOwnerTest, OnlyTheBoundThreadOwnsUntilUnbound) {
    ThreadOwner owner;
    EXPECT_TRUE(owner.IsOwned());
    EXPECT_TRUE(OwnedOnOtherThread(owner)) << "unbound: every thread may use the object";

    owner.Bind();
    EXPECT_TRUE(owner.IsOwned());
    EXPECT_FALSE(OwnedOnOtherThread(owner));

    // Bound by a thread that has since ended: this thread is a stranger until Unbind.
    std::thread([&] { owner.Bind(); }).join();
    EXPECT_FALSE(owner.IsOwned());

    owner.Unbind();
    EXPECT_TRUE(owner.IsOwned());
    EXPECT_TRUE(OwnedOnOtherThread(owner));
}

#ifndef NDEBUG
TEST(ThreadOwnerDeathTest, DebugBuildAbortsOnAStranger) {
    // The threadsafe style re-executes the test binary for the death check, which suits a child
    // that starts its own thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ThreadOwner owner;
    owner.Bind();
    owner.AssertOwned("the test thread");  // the owner passes
    EXPECT_DEATH(std::thread([&] { owner.AssertOwned("the test thread"); }).join(),
                 "the test thread only");
}
#endif

}  // namespace
}  // namespace vendrix
