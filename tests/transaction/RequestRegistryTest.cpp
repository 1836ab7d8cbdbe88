#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "transaction/RequestRegistry.h"

namespace vendrix {
namespace {

CRequest Labelled(const std::string& label) {
    CRequest r;
    r.clientLabel = label;
    r.state = RequestState::Queued;
    return r;
}

TEST(RequestRegistry, IdsIncreaseAndWrapAfter999999) {
    RequestRegistry reg;
    CRequest r;
    ASSERT_EQ(reg.Add(r), 0);
    EXPECT_EQ(r.requestId, 1);
    ASSERT_EQ(reg.Add(r), 0);
    EXPECT_EQ(r.requestId, 2);
    reg.Clear();
    // Clearing the list keeps the id sequence going.
    ASSERT_EQ(reg.Add(r), 0);
    EXPECT_EQ(r.requestId, 3);


    RequestRegistry late(999998);
    ASSERT_EQ(late.Add(r), 0);
    EXPECT_EQ(r.requestId, 999999);
    ASSERT_EQ(late.Add(r), 0);
    EXPECT_EQ(r.requestId, 1);
    ASSERT_EQ(late.Add(r), 0);
    EXPECT_EQ(r.requestId, 2);
    EXPECT_EQ(late.Count(), 3);
}

TEST(RequestRegistry, ExclusiveFlagRefusesAdds) {
    RequestRegistry reg;
    CRequest a = Labelled("a");
    ASSERT_EQ(reg.Add(a), 0);
    CRequest close = Labelled("close");
    ASSERT_EQ(reg.AddExclusive(close), 0);
    EXPECT_TRUE(reg.IsExclusive());

    CRequest b = Labelled("b");
    EXPECT_EQ(reg.Add(b), RequestRegistry::kRefused);
    EXPECT_EQ(b.requestId, 0);
    CRequest c = Labelled("c");
    EXPECT_EQ(reg.AddExclusive(c), RequestRegistry::kRefused);
    EXPECT_EQ(reg.Count(), 2);

    // Removing the exclusive entry the ordinary way leaves the flag set.
    EXPECT_TRUE(reg.Remove(a.requestId));
    EXPECT_TRUE(reg.IsExclusive());
    EXPECT_TRUE(reg.RemoveExclusive(close.requestId));
    EXPECT_FALSE(reg.IsExclusive());
    EXPECT_EQ(reg.Add(b), 0);
    EXPECT_EQ(reg.Count(), 1);
}

TEST(RequestRegistry, CallersOnlyEverHoldCopies) {
    RequestRegistry reg;
    CRequest r = Labelled("lane-1");
    ASSERT_EQ(reg.Add(r), 0);
    const std::int32_t id = r.requestId;

    // Changing the caller's object after Add changes nothing inside.
    r.state = RequestState::Declined;
    r.responseText = "changed";
    CRequest out;
    ASSERT_TRUE(reg.Get(id, out));
    EXPECT_EQ(out.state, RequestState::Queued);
    EXPECT_EQ(out.responseText, "");

    // Nor does changing a copy taken out.
    out.state = RequestState::SentIp;
    std::vector<CRequest> snap;
    reg.Snapshot(snap);
    ASSERT_EQ(snap.size(), 1u);
    EXPECT_EQ(snap[0].state, RequestState::Queued);
    snap[0].state = RequestState::Answered;
    CRequest again;
    ASSERT_TRUE(reg.Get(id, again));
    EXPECT_EQ(again.state, RequestState::Queued);

    // Update stores a copy, keyed by the registered id.
    out.requestId = 77;
    ASSERT_TRUE(reg.Update(id, out));
    out.state = RequestState::Failed;
    ASSERT_TRUE(reg.Get(id, again));
    EXPECT_EQ(again.state, RequestState::SentIp);
    EXPECT_EQ(again.requestId, id);
}

TEST(RequestRegistry, RemovedIdsAreGone) {
    RequestRegistry reg;
    CRequest a = Labelled("a"), b = Labelled("b"), c = Labelled("c");
    reg.Add(a);
    reg.Add(b);
    reg.Add(c);
    ASSERT_TRUE(reg.Remove(b.requestId));
    EXPECT_FALSE(reg.Remove(b.requestId));

    CRequest out = Labelled("untouched");
    EXPECT_FALSE(reg.Get(b.requestId, out));
    EXPECT_EQ(out.clientLabel, "untouched");
    EXPECT_FALSE(reg.Update(b.requestId, out));
    EXPECT_EQ(reg.Count(), 2);

    std::vector<CRequest> found = {Labelled("stale")};
    reg.Collect({c.requestId, b.requestId, 424242, a.requestId}, found);
    ASSERT_EQ(found.size(), 2u);
    // Insertion order.
    EXPECT_EQ(found[0].clientLabel, "a");
    EXPECT_EQ(found[1].clientLabel, "c");

    reg.Clear();
    EXPECT_EQ(reg.Count(), 0);
    reg.Snapshot(found);
    EXPECT_TRUE(found.empty());
}

TEST(RequestRegistry, ChangeSignalWakesPoller) {
    RequestRegistry reg;
    const std::uint64_t start = reg.Generation();
    // Nothing changes: the wait ends with the period and reports the same generation.
    EXPECT_EQ(reg.WaitForChange(start, 1), start);

    std::atomic<std::uint64_t> seen{start};
    std::thread poller([&] { seen = reg.WaitForChange(start, 10000); });
    CRequest r;
    reg.Add(r);
    poller.join();
    EXPECT_NE(seen.load(), start);

    // Every kind of change moves the generation.
    std::uint64_t g = reg.Generation();
    reg.Update(r.requestId, r);
    EXPECT_GT(reg.Generation(), g);
    g = reg.Generation();
    reg.Remove(r.requestId);
    EXPECT_GT(reg.Generation(), g);
    // A generation already passed returns at once.
    EXPECT_EQ(reg.WaitForChange(start, 10000), reg.Generation());
}

TEST(RequestRegistry, MaskedSignalCountsOnlySelectedStatesAndDepartures) {
    RequestRegistry reg;
    const auto mask = RequestRegistry::StateBit(RequestState::DbCheckDone) | RequestRegistry::kLeft;
    CRequest r = Labelled("lane");
    reg.Add(r);  // enters state 1: not selected
    const std::uint64_t start = reg.Generation(mask);
    r.state = RequestState::Approved;
    reg.Update(r.requestId, r);  // not selected either
    EXPECT_EQ(reg.Generation(mask), start);
    EXPECT_EQ(reg.WaitForChange(start, 1, mask), start);

    std::atomic<std::uint64_t> seen{start};
    std::thread poller([&] { seen = reg.WaitForChange(start, 10000, mask); });
    r.state = RequestState::DbCheckDone;
    reg.Update(r.requestId, r);
    poller.join();
    EXPECT_NE(seen.load(), start);

    const std::uint64_t before_remove = reg.Generation(mask);
    reg.Remove(r.requestId);
    EXPECT_GT(reg.Generation(mask), before_remove);
}

TEST(RequestRegistry, OwnerWakeupFollowsOnlyItsOwnEntries) {
    RequestRegistry reg;
    auto mine = std::make_shared<WakeupFd>();
    auto other = std::make_shared<WakeupFd>();
    CRequest a = Labelled("mine");
    CRequest b = Labelled("other");
    reg.Add(a, mine);
    reg.Add(b, other);
    ASSERT_TRUE(mine->Clear());
    ASSERT_TRUE(other->Clear());

    // Another lane's traffic leaves this owner asleep.
    b.state = RequestState::Approved;
    reg.Update(b.requestId, b);
    reg.Remove(b.requestId);
    EXPECT_FALSE(mine->Clear());
    EXPECT_TRUE(other->Clear());

    // Its own entry's changes and departure wake it, also when the update is refused by state.
    a.state = RequestState::Recorded;
    EXPECT_FALSE(reg.UpdateIfState(a.requestId, RequestState::SentIp, a));
    EXPECT_FALSE(mine->Clear());
    reg.Update(a.requestId, a);
    EXPECT_TRUE(mine->Wait(0));
    reg.Clear();
    EXPECT_TRUE(mine->Clear());

    // A watcher dropped by its owner stays alive with the entry it was given to.
    CRequest c = Labelled("gone");
    {
        auto gone = std::make_shared<WakeupFd>();
        reg.Add(c, gone);
    }
    EXPECT_TRUE(reg.Update(c.requestId, c));
    EXPECT_TRUE(reg.Remove(c.requestId));
}

TEST(RequestRegistry, ConcurrentAddsGiveUniqueIds) {
    RequestRegistry reg;
    constexpr int kThreads = 4;
    constexpr int kEach = 500;
    std::vector<std::vector<std::int32_t>> ids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                CRequest r;
                reg.Add(r);
                ids[t].push_back(r.requestId);
                CRequest copy;
                reg.Get(r.requestId, copy);
                copy.state = RequestState::Answered;
                reg.Update(r.requestId, copy);
            }
        });
    }
    for (auto& th : threads) th.join();
    std::vector<bool> used(kThreads * kEach + 1, false);
    for (const auto& list : ids) {
        for (std::int32_t id : list) {
            ASSERT_GE(id, 1);
            ASSERT_LE(id, kThreads * kEach);
            EXPECT_FALSE(used[id]);
            used[id] = true;
        }
    }
    EXPECT_EQ(reg.Count(), kThreads * kEach);
}

}  // namespace
}  // namespace vendrix
