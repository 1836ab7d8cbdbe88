/*
 * Exercises RequestRegistry, the shared store of CRequest entries that lanes add and that workers
 * move from state to state. Add and AddExclusive assign ids from 1 to 999999, wrapping back to 1,
 * and store a copy. Callers then only ever hold copies, read through Get, Snapshot, Collect or
 * Views, and write back with Update or with named transitions that move an entry only from
 * expected states. Each accepted change advances a generation counter, which WaitForChange pollers
 * can filter by state mask and pair with a stop Event. An entry's owner may also attach a
 * WakeupFd, which is set for that entry's watched changes when another party makes them. Withdraw,
 * AnswerAbort and the exclusive flag complete an entry's lifecycle.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "transaction/RequestRegistry.h"

namespace vendrix {
namespace {

// Builds an entry already in Queued with a label, so tests can tell entries apart and mask tests
// start from a known state.
CRequest Labelled(const std::string& label) {
    CRequest r;
    r.clientLabel = label;
    r.state = RequestState::Queued;
    return r;
}

TEST(RequestRegistry, IdsIncreaseAndWrapAfter999999) {
    RequestRegistry reg;
    CRequest r;
    // Add returns 0 on success and writes the assigned id back into the caller's object, so the
    // same object can be added again under a new id.
    ASSERT_EQ(reg.Add(r), 0);
    EXPECT_EQ(r.requestId, 1);
    ASSERT_EQ(reg.Add(r), 0);
    EXPECT_EQ(r.requestId, 2);
    reg.Clear();
    // Clearing the list keeps the id sequence going.
    ASSERT_EQ(reg.Add(r), 0);
    EXPECT_EQ(r.requestId, 3);


    // The constructor argument seeds the last id used. The next id is 999999, and after that the
    // sequence wraps to 1, never giving 0 or 1000000.
    RequestRegistry late(999998);
    ASSERT_EQ(late.Add(r), 0);
    EXPECT_EQ(r.requestId, 999999);
    ASSERT_EQ(late.Add(r), 0);
    EXPECT_EQ(r.requestId, 1);
    ASSERT_EQ(late.Add(r), 0);
    EXPECT_EQ(r.requestId, 2);
    // Count is 3 because the same object r was added three times, each time under a new id.
    EXPECT_EQ(late.Count(), 3);
}

TEST(RequestRegistry, ExclusiveFlagRefusesAdds) {
    RequestRegistry reg;
    CRequest a = Labelled("a");
    ASSERT_EQ(reg.Add(a), 0);
    CRequest close = Labelled("close");
    // AddExclusive succeeds even while another entry is present, then sets a flag. From then on
    // every add, ordinary or exclusive, returns kRefused and leaves the refused request's id at 0.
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
    // Only RemoveExclusive clears the flag, after which Add works again.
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
    // Update stores a copy of out but keeps the registered id, so out.requestId = 77 is ignored.
    // Later edits to out are not seen either.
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
    // Removing an id that is already gone reports false.
    EXPECT_FALSE(reg.Remove(b.requestId));

    CRequest out = Labelled("untouched");
    // A failed Get leaves its output untouched, and a failed Update never inserts a new entry.
    EXPECT_FALSE(reg.Get(b.requestId, out));
    EXPECT_EQ(out.clientLabel, "untouched");
    EXPECT_FALSE(reg.Update(b.requestId, out));
    EXPECT_EQ(reg.Count(), 2);

    std::vector<CRequest> found = {Labelled("stale")};
    // Collect replaces the vector's contents, so the stale element goes, and it skips unknown or
    // removed ids. Results follow insertion order, not the order of the requested ids.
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
    // The poller blocks for a long period and is released by the Add on this thread. The
    // generation it returns must differ from start.
    std::thread poller([&] { seen = reg.WaitForChange(start, 10000); });
    CRequest r;
    reg.Add(r);
    poller.join();
    EXPECT_NE(seen.load(), start);

    // Every kind of change moves the generation.
    std::uint64_t g = reg.Generation();
    // An Update with unchanged contents still counts as a change.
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
    // The mask selects only entries entering DbCheckDone and entries leaving. A masked generation
    // moves only for those changes.
    const auto mask = RequestRegistry::StateBit(RequestState::DbCheckDone) | RequestRegistry::kLeft;
    CRequest r = Labelled("lane");
    reg.Add(r);  // enters Queued: not selected
    const std::uint64_t start = reg.Generation(mask);
    r.state = RequestState::Approved;
    reg.Update(r.requestId, r);  // not selected either
    EXPECT_EQ(reg.Generation(mask), start);
    // Nothing selected has happened, so a masked wait of 1 times out and returns start.
    EXPECT_EQ(reg.WaitForChange(start, 1, mask), start);

    std::atomic<std::uint64_t> seen{start};
    std::thread poller([&] { seen = reg.WaitForChange(start, 10000, mask); });
    r.state = RequestState::DbCheckDone;
    reg.Update(r.requestId, r);
    poller.join();
    EXPECT_NE(seen.load(), start);

    const std::uint64_t before_remove = reg.Generation(mask);
    reg.Remove(r.requestId);
    // Removal counts through the kLeft bit.
    EXPECT_GT(reg.Generation(mask), before_remove);
}

// kStoreQueued moves only when an entry enters Queued with an operation the batch store performs
// itself. Among these cases that is Return, VoidSale and PreAuthCaptureByRecordNo, but not Sale or
// PreAuth.
TEST(RequestRegistry, StoreQueuedCountsOnlyOperationsTheBatchStoreDoesItself) {
    const struct {
        TranCodeId code;
        bool store;
    } cases[] = {{TranCodeId::Sale, false}, {TranCodeId::PreAuth, false}, {TranCodeId::Return, true},
                 {TranCodeId::VoidSale, true}, {TranCodeId::PreAuthCaptureByRecordNo, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(CRequest::TranCodeName(c.code));
        RequestRegistry reg;
        const std::uint64_t store0 = reg.Generation(RequestRegistry::kStoreQueued);
        const std::uint64_t queued0 = reg.Generation(RequestRegistry::StateBit(RequestState::Queued));

        std::atomic<std::uint64_t> woke{store0};
        std::thread poller;
        // A poller is started only where a wakeup is expected, so a non-store case never waits out
        // the full period.
        if (c.store) poller = std::thread([&] { woke = reg.WaitForChange(store0, 10000, RequestRegistry::kStoreQueued); });
        CRequest r = Labelled("lane");
        r.tranCodeId = c.code;
        reg.Add(r);
        if (poller.joinable()) poller.join();

        EXPECT_EQ(reg.Generation(RequestRegistry::kStoreQueued) != store0, c.store);
        EXPECT_EQ(woke.load() != store0, c.store);
        EXPECT_NE(reg.Generation(RequestRegistry::StateBit(RequestState::Queued)), queued0);  // still counted as Queued

        // Only entering Queued counts: the same entry moving on does not.
        const std::uint64_t store1 = reg.Generation(RequestRegistry::kStoreQueued);
        r.state = RequestState::Recorded;
        reg.Update(r.requestId, r);
        EXPECT_EQ(reg.Generation(RequestRegistry::kStoreQueued), store1);
        EXPECT_EQ(reg.WaitForChange(store1, 1, RequestRegistry::kStoreQueued), store1);
    }
}

TEST(RequestRegistry, OwnerWakeupFollowsOnlyItsOwnEntries) {
    RequestRegistry reg;
    auto mine = std::make_shared<WakeupFd>();
    auto other = std::make_shared<WakeupFd>();
    CRequest a = Labelled("mine");
    CRequest b = Labelled("other");
    // Passing a WakeupFd to Add makes it the owner's wakeup for that entry. Clear reports whether
    // it was set and resets it. The adds themselves set both wakeups, so both are cleared before
    // the checks.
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
    // UpdateIfState refuses here because the stored state is Queued, not SentIp, and that refusal
    // leaves the owner's wakeup unset. The plain Update after it does set it.
    EXPECT_FALSE(reg.UpdateIfState(a.requestId, RequestState::SentIp, a));
    EXPECT_FALSE(mine->Clear());
    reg.Update(a.requestId, a);
    // Wait(0) polls the wakeup without blocking.
    EXPECT_TRUE(mine->Wait(0));
    // Clearing the whole registry counts as the owner's entry leaving, so the wakeup is set.
    reg.Clear();
    EXPECT_TRUE(mine->Clear());

    // A watcher dropped by its owner stays alive with the entry it was given to.
    CRequest c = Labelled("gone");
    {
        // The registry holds its own shared pointer to the watcher, so Update and Remove still
        // succeed after the owner's pointer is gone.
        auto gone = std::make_shared<WakeupFd>();
        reg.Add(c, gone);
    }
    EXPECT_TRUE(reg.Update(c.requestId, c));
    EXPECT_TRUE(reg.Remove(c.requestId));
}

// An owner that names the states it answers from is not woken by the hand-overs in between,
// but still by its states and by the entry leaving.
TEST(RequestRegistry, OwnerWakeupHonoursItsWatchMask) {
    RequestRegistry reg;
    auto mine = std::make_shared<WakeupFd>();
    const auto watch = RequestRegistry::StateBit(RequestState::Recorded) | RequestRegistry::kLeft;
    CRequest a = Labelled("mine");
    a.state = RequestState::Queued;
    // The third argument is the watch mask: only entering Recorded and leaving wake this owner.
    reg.Add(a, mine, watch);
    EXPECT_FALSE(mine->Clear());  // entering Queued is not watched

    CRequest claimed;
    // ClaimForHost moves Queued→SentIp, and PostHostOutcome then moves SentIp→Approved. Neither
    // state is watched, so the wakeup stays clear.
    ASSERT_TRUE(reg.ClaimForHost(a.requestId, 0, claimed));
    a.state = RequestState::Approved;
    ASSERT_TRUE(reg.PostHostOutcome(a.requestId, RequestState::SentIp, a));
    EXPECT_FALSE(mine->Clear());

    a.state = RequestState::Recorded;
    ASSERT_TRUE(reg.PostStoreResult(a.requestId, RequestState::Approved, a));
    EXPECT_TRUE(mine->Clear());
    // MarkAnswered moves Recorded→Answered, which is also unwatched. Only the removal below wakes
    // the owner again.
    ASSERT_TRUE(reg.MarkAnswered(a.requestId, RequestState::Recorded));
    EXPECT_FALSE(mine->Clear());
    ASSERT_TRUE(reg.Remove(a.requestId));
    EXPECT_TRUE(mine->Clear());
}

// The owner's own moves do not wake it (it would only find its next wait ended for nothing);
// the same moves by another party do, and pollers of the change signal see them either way.
TEST(RequestRegistry, OwnersOwnMovesLeaveItsWakeupAlone) {
    using By = RequestRegistry::By;
    RequestRegistry reg;
    auto mine = std::make_shared<WakeupFd>();
    const auto watch = RequestRegistry::StateBit(RequestState::Answered) | RequestRegistry::kLeft;
    struct Case {
        const char* name;
        By by;
        bool exclusive;
        bool woken;
    };
    for (const Case& c : {Case{"owner", By::Owner, false, false}, Case{"owner, exclusive", By::Owner, true, false},
                          Case{"other", By::Other, false, true}, Case{"other, exclusive", By::Other, true, true}}) {
        SCOPED_TRACE(c.name);
        CRequest a = Labelled("mine");
        a.state = RequestState::Recorded;
        ASSERT_EQ(c.exclusive ? reg.AddExclusive(a, mine, watch) : reg.Add(a, mine, watch), 0);
        EXPECT_FALSE(mine->Clear());

        const std::uint64_t seen = reg.Generation();
        // By names who makes the move. By::Owner leaves the owner's wakeup alone and By::Other
        // sets it, on the ordinary and the exclusive path alike.
        ASSERT_TRUE(reg.MarkAnswered(a.requestId, RequestState::Recorded, c.by));
        EXPECT_EQ(mine->Clear(), c.woken);
        ASSERT_TRUE(c.exclusive ? reg.RemoveExclusive(a.requestId, c.by) : reg.Remove(a.requestId, c.by));
        EXPECT_EQ(mine->Clear(), c.woken);
        // Both moves advance the plain generation whatever By says, hence seen + 2.
        // RemoveExclusive clears the flag, so the next case can reuse reg and mine.
        EXPECT_EQ(reg.WaitForChange(seen, 0), seen + 2);
        EXPECT_FALSE(reg.IsExclusive());
    }
}

// A poller that also watches an event (its stop) wakes for the event without any change, and
// returns at once when the event is already set.
TEST(RequestRegistry, ChangeWaitAlsoEndsOnAnEvent) {
    RequestRegistry reg;
    Event stop;
    const std::uint64_t start = reg.Generation();
    // Nothing has changed and stop is unset, so the wait of 1 simply times out at start.
    EXPECT_EQ(reg.WaitForChange(start, 1, RequestRegistry::kAnyChange, stop), start);

    std::atomic<bool> returned{false};
    std::thread poller([&] {
        // Without the Set below, this kInfinite wait would never end, because no change follows.
        reg.WaitForChange(start, Event::kInfinite, RequestRegistry::kAnyChange, stop);
        returned = true;
    });
    stop.Set();
    poller.join();
    EXPECT_TRUE(returned.load());
    // The event stays set, so even an infinite wait returns start at once.
    EXPECT_EQ(reg.WaitForChange(start, Event::kInfinite, RequestRegistry::kAnyChange, stop), start);
}

// Four threads each add, read and update 500 entries. The ids must be unique and lie between 1 and
// 2000, which needs id assignment to be atomic. 2000 stays far below the 999999 wrap.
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
    // Index 0 is never used, since ids start at 1.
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

// An entry registered in `state`, with a little of a lane's request in it.
std::int32_t AddIn(RequestRegistry& reg, RequestState state, const std::string& label = "lane") {
    // Account, CVV and purchase are filled in so that hand-over tests can see which fields travel
    // and which stay put.
    CRequest r = Labelled(label);
    r.state = state;
    r.accountNumber = "4111111111111111";
    r.cvvData = "123";
    r.purchase = "1000";
    reg.Add(r);
    return r.requestId;
}

// None stands for an absent entry, because View fails for unknown ids.
RequestState StateOf(const RequestRegistry& reg, std::int32_t id) {
    RequestView view;
    return reg.View(id, view) ? view.state : RequestState::None;
}

// Each named transition moves only from the states it names, only to the states it may give,
// and when it refuses, the entry and the change signal stay as they were.
TEST(RequestRegistry, NamedTransitionsMoveOnlyFromTheirOwnStates) {
    using S = RequestState;
    using Step = std::function<bool(RequestRegistry&, std::int32_t)>;
    // Builds a bare request carrying only the target state that a transition is asked to post.
    auto with = [](S to) {
        CRequest r;
        r.state = to;
        return r;
    };
    // ClaimForHost takes no from-state. It moves Queued to SentIp with timestamp 5 and refuses any
    // other state.
    auto claim = [](RequestRegistry& reg, std::int32_t id) {
        CRequest out;
        return reg.ClaimForHost(id, 5, out);
    };
    auto host = [&](S from, S to) {
        return Step(
            [=](RequestRegistry& reg, std::int32_t id) { return reg.PostHostOutcome(id, from, with(to)); });
    };
    auto to_dial = [&](S from) {
        return Step([=](RequestRegistry& reg, std::int32_t id) {
            return reg.HandToDial(id, from, with(S::WaitingDial));
        });
    };
    auto dial = [&](S to) {
        return Step([=](RequestRegistry& reg, std::int32_t id) { return reg.PostDialAnswer(id, with(to)); });
    };
    auto store = [&](S from, S to) {
        return Step(
            [=](RequestRegistry& reg, std::int32_t id) { return reg.PostStoreResult(id, from, with(to)); });
    };
    auto batch = [&](S to) {
        return Step([=](RequestRegistry& reg, std::int32_t id) {
            return reg.PostBatchOperationResult(id, with(to));
        });
    };
    struct Case {
        const char* name;
        S stored;
        Step step;
        S after;  // None: refused
    };
    // Each case gives the stored state, the step and the expected state afterwards, where None
    // means the step must return false and change nothing. Accepted targets are restricted:
    // PostHostOutcome takes only Approved, Declined, HostFailed or Failed. PostDialAnswer takes
    // only DialResponse, DialFailed or DialTimeout, and only from WaitingDial. A from-state that
    // no longer matches the stored state is refused.
    const std::vector<Case> cases = {
        {"claim", S::Queued, claim, S::SentIp},
        {"claim taken", S::SentIp, claim, S::None},
        {"claim cancelled", S::Cancelled, claim, S::None},
        {"no worker", S::Queued, [](RequestRegistry& r, std::int32_t id) { return r.FailQueued(id, 4027); },
         S::Failed},
        {"no worker, not queued", S::Approved,
         [](RequestRegistry& r, std::int32_t id) { return r.FailQueued(id, 4027); }, S::None},
        {"batch hand-over", S::Queued,
         [](RequestRegistry& r, std::int32_t id) { return r.HandOverBatchOperation(id); }, S::BatchOperation},
        {"batch hand-over twice", S::BatchOperation,
         [](RequestRegistry& r, std::int32_t id) { return r.HandOverBatchOperation(id); }, S::None},
        {"host approved", S::SentIp, host(S::SentIp, S::Approved), S::Approved},
        {"host declined", S::SentIp, host(S::SentIp, S::Declined), S::Declined},
        {"host failed", S::SentIp, host(S::SentIp, S::HostFailed), S::HostFailed},
        {"host not sent", S::SentIp, host(S::SentIp, S::Failed), S::Failed},
        {"host after dial", S::DialResponse, host(S::DialResponse, S::Approved), S::Approved},
        {"host after dial timeout", S::DialTimeout, host(S::DialTimeout, S::HostFailed), S::HostFailed},
        {"dial taken back", S::WaitingDial, host(S::WaitingDial, S::HostFailed), S::HostFailed},
        {"dial taken back, answered meanwhile", S::DialResponse, host(S::WaitingDial, S::HostFailed), S::None},
        {"host outcome, stale from", S::Cancelled, host(S::SentIp, S::Approved), S::None},
        {"host outcome, wrong from", S::Queued, host(S::Queued, S::Approved), S::None},
        {"host outcome, not an outcome", S::SentIp, host(S::SentIp, S::Recorded), S::None},
        {"to dial", S::SentIp, to_dial(S::SentIp), S::WaitingDial},
        {"to dial again", S::DialFailed, to_dial(S::DialFailed), S::WaitingDial},
        {"settlement record", S::BatchOperation, to_dial(S::BatchOperation), S::WaitingDial},
        {"to dial, stale from", S::Approved, to_dial(S::SentIp), S::None},
        {"to dial, wrong from", S::Queued, to_dial(S::Queued), S::None},
        {"dial delivered", S::WaitingDial, dial(S::DialResponse), S::DialResponse},
        {"dial failed", S::WaitingDial, dial(S::DialFailed), S::DialFailed},
        {"dial timed out", S::WaitingDial, dial(S::DialTimeout), S::DialTimeout},
        {"dial, session gone on", S::Answered, dial(S::DialResponse), S::None},
        {"dial, not an answer", S::WaitingDial, dial(S::Approved), S::None},
        {"store local", S::Queued, store(S::Queued, S::Approved), S::Approved},
        {"store local failed", S::Queued, store(S::Queued, S::Failed), S::Failed},
        {"store row", S::Approved, store(S::Approved, S::Recorded), S::Recorded},
        {"store row failed", S::Approved, store(S::Approved, S::Failed), S::Failed},
        {"store, cancelled meanwhile", S::Cancelled, store(S::Queued, S::Approved), S::None},
        {"store, row from queued", S::Queued, store(S::Queued, S::Recorded), S::None},
        {"batch done", S::BatchOperation, batch(S::Recorded), S::Recorded},
        {"batch failed after dial", S::DialFailed, batch(S::BatchFailed), S::BatchFailed},
        {"batch, not handed over", S::Queued, batch(S::Recorded), S::None},
        {"db check", S::DbCheck,
         [](RequestRegistry& r, std::int32_t id) { return r.AnswerDbCheck(id, true, ""); }, S::DbCheckDone},
        {"db check, not a marker", S::Queued,
         [](RequestRegistry& r, std::int32_t id) { return r.AnswerDbCheck(id, true, ""); }, S::None},
        {"answered", S::Recorded,
         [](RequestRegistry& r, std::int32_t id) { return r.MarkAnswered(id, S::Recorded); }, S::Answered},
        {"answered, stale from", S::Approved,
         [](RequestRegistry& r, std::int32_t id) { return r.MarkAnswered(id, S::Recorded); }, S::None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RequestRegistry reg;
        // Each case gets a fresh registry, so no case sees another's entries or generation.
        const std::int32_t id = AddIn(reg, c.stored);
        const std::uint64_t before = reg.Generation();
        EXPECT_EQ(c.step(reg, id), c.after != S::None);
        EXPECT_EQ(StateOf(reg, id), c.after != S::None ? c.after : c.stored);
        // A refused step leaves the generation where it was, so pollers never wake for it.
        EXPECT_EQ(reg.Generation() != before, c.after != S::None);
        // An entry that is not there is never created.
        EXPECT_FALSE(c.step(reg, id + 1));
        EXPECT_EQ(reg.Count(), 1);
    }
}

// The worker gets the whole request; the registry keeps it without its CVV; the host's outcome
// comes back without touching the lane's own values.
TEST(RequestRegistry, HostHandOversCarryOnlyTheExchange) {
    RequestRegistry reg;
    const std::int32_t id = AddIn(reg, RequestState::Queued);
    CRequest work;
    // ClaimForHost gives the worker the full request, CVV included, but strips cvvData from the
    // stored copy. The timestamp goes into both copies.
    ASSERT_TRUE(reg.ClaimForHost(id, 4242, work));
    EXPECT_EQ(work.requestId, id);
    EXPECT_EQ(work.state, RequestState::SentIp);
    EXPECT_EQ(work.timestamp, 4242u);
    EXPECT_EQ(work.cvvData, "123");
    EXPECT_EQ(work.accountNumber, "4111111111111111");
    CRequest stored;
    ASSERT_TRUE(reg.Get(id, stored));
    EXPECT_EQ(stored.cvvData, "");
    EXPECT_EQ(stored.timestamp, 4242u);

    // What the worker changed in its copy beyond the exchange stays out of the registry.
    work.hostRequest = "host message with card data";
    work.accountNumber = "5500000000000004";
    work.clientLabel = "someone else";
    work.purchase = "1";
    work.indicators = "11 ";
    work.authorize = "500";
    work.hostResponse = "1 AP123456";
    work.hostAuthCode = "123456";
    work.approved = true;
    work.partialApproval = true;
    work.recordNo = "00042";
    work.replyText = "reply";
    work.journalId = 9;
    work.kind = RequestKind::Rejected;
    work.returnCode = 4020;
    work.state = RequestState::Approved;
    // PostHostOutcome copies back only the outcome fields: state, indicators, authorize, host
    // response and auth code, the approval flags, record number, reply text, journal id, kind and
    // return code. hostRequest, account, label and purchase keep their registered values.
    ASSERT_TRUE(reg.PostHostOutcome(id, RequestState::SentIp, work));
    ASSERT_TRUE(reg.Get(id, stored));
    EXPECT_EQ(stored.state, RequestState::Approved);
    EXPECT_EQ(stored.hostRequest, "");
    EXPECT_EQ(stored.accountNumber, "4111111111111111");
    EXPECT_EQ(stored.clientLabel, "lane");
    EXPECT_EQ(stored.purchase, "1000");
    EXPECT_EQ(stored.indicators, "11 ");
    EXPECT_EQ(stored.authorize, "500");
    EXPECT_EQ(stored.hostResponse, work.hostResponse);
    EXPECT_EQ(stored.hostAuthCode, "123456");
    EXPECT_TRUE(stored.approved);
    EXPECT_TRUE(stored.partialApproval);
    EXPECT_EQ(stored.recordNo, "00042");
    EXPECT_EQ(stored.replyText, "reply");
    EXPECT_EQ(stored.journalId, 9);
    EXPECT_EQ(stored.kind, RequestKind::Rejected);
    EXPECT_EQ(stored.returnCode, 4020);

    // The dial link needs the host message: that hand-over carries it.
    const std::int32_t dialled = AddIn(reg, RequestState::Queued);
    ASSERT_TRUE(reg.ClaimForHost(dialled, 1, work));
    work.hostRequest = "host message";
    work.retryAllowed = 1;
    // Unlike PostHostOutcome, HandToDial also stores hostRequest and retryAllowed.
    ASSERT_TRUE(reg.HandToDial(dialled, RequestState::SentIp, work));
    ASSERT_TRUE(reg.Get(dialled, stored));
    EXPECT_EQ(stored.state, RequestState::WaitingDial);
    EXPECT_EQ(stored.hostRequest, "host message");
    EXPECT_EQ(stored.retryAllowed, 1);
}

TEST(RequestRegistry, AnAbortCancelsOnlyItsOwnClientsQueuedRequests) {
    RequestRegistry reg;
    const std::int32_t sale = AddIn(reg, RequestState::Queued, "lane-1");
    const std::int32_t taken = AddIn(reg, RequestState::Approved, "lane-1");  // the batch writer's already
    const std::int32_t other_lane = AddIn(reg, RequestState::Queued, "lane-2");
    CRequest reversal = Labelled("lane-1");
    reversal.tranCodeId = TranCodeId::DebitReversal;
    reg.Add(reversal);
    CRequest abort = Labelled("lane-1");
    abort.kind = RequestKind::Abort;
    reg.Add(abort);
    const std::int32_t later = AddIn(reg, RequestState::Queued, "lane-1");  // not among the candidates

    std::vector<std::int32_t> cancelled = {424242};
    // The candidate list bounds what may be cancelled. Only sale qualifies, being lane-1's and
    // Queued. taken is past Queued, other_lane has a different label, the DebitReversal is spared
    // even though it is Queued, and the abort itself is marked Answered. cancelled is overwritten,
    // so 424242 disappears.
    ASSERT_TRUE(reg.AnswerAbort(abort.requestId,
                                {sale, taken, other_lane, reversal.requestId, abort.requestId}, cancelled));
    EXPECT_EQ(cancelled, std::vector<std::int32_t>{sale});
    EXPECT_EQ(StateOf(reg, sale), RequestState::Cancelled);
    EXPECT_EQ(StateOf(reg, taken), RequestState::Approved);
    EXPECT_EQ(StateOf(reg, other_lane), RequestState::Queued);
    EXPECT_EQ(StateOf(reg, reversal.requestId), RequestState::Queued);
    EXPECT_EQ(StateOf(reg, later), RequestState::Queued);
    EXPECT_EQ(StateOf(reg, abort.requestId), RequestState::Answered);

    // An abort already answered, or a request that is no abort, cancels nothing.
    EXPECT_FALSE(reg.AnswerAbort(abort.requestId, {later}, cancelled));
    EXPECT_FALSE(reg.AnswerAbort(other_lane, {later}, cancelled));
    // Refusals also empty the output list.
    EXPECT_TRUE(cancelled.empty());
    EXPECT_EQ(StateOf(reg, later), RequestState::Queued);
}

TEST(RequestRegistry, DatabaseCheckAnswerIsAFieldOfItsOwn) {
    RequestRegistry reg;
    const std::int32_t good = AddIn(reg, RequestState::DbCheck);
    const std::int32_t bad = AddIn(reg, RequestState::DbCheck);
    // On success the message is dropped. On failure it lands in errorText. Both outcomes set
    // returnCode to 1501, and dbCheckWritten records which one happened.
    ASSERT_TRUE(reg.AnswerDbCheck(good, true, "ignored"));
    ASSERT_TRUE(reg.AnswerDbCheck(bad, false, "disk I/O error"));
    CRequest out;
    ASSERT_TRUE(reg.Get(good, out));
    EXPECT_TRUE(out.dbCheckWritten);
    EXPECT_EQ(out.errorText, "");
    EXPECT_EQ(out.hostAuthCode, "");
    EXPECT_EQ(out.returnCode, 1501);
    ASSERT_TRUE(reg.Get(bad, out));
    EXPECT_FALSE(out.dbCheckWritten);
    EXPECT_EQ(out.errorText, "disk I/O error");
    EXPECT_EQ(out.returnCode, 1501);
}

TEST(RequestRegistry, ViewsFollowTheEntries) {
    RequestRegistry reg;
    const std::int32_t a = AddIn(reg, RequestState::Queued);
    CRequest b = Labelled("b");
    b.kind = RequestKind::Exclusive;
    b.tranCodeId = TranCodeId::BatchClose;
    reg.AddExclusive(b);
    std::vector<RequestView> views;
    // Views by mask returns entries in insertion order. The exclusive entry is included because
    // Labelled left it in Queued.
    reg.Views(views, RequestRegistry::StateBit(RequestState::Queued));
    ASSERT_EQ(views.size(), 2u);
    EXPECT_EQ(views[0].requestId, a);
    EXPECT_EQ(views[1].requestId, b.requestId);
    EXPECT_EQ(views[1].kind, RequestKind::Exclusive);
    EXPECT_EQ(views[1].tranCodeId, TranCodeId::BatchClose);
    reg.Views(views, RequestRegistry::StateBit(RequestState::SentIp));
    EXPECT_TRUE(views.empty());
    // Views by id list skips unknown ids.
    reg.Views({b.requestId, 424242}, views);
    ASSERT_EQ(views.size(), 1u);
    EXPECT_EQ(views[0].state, RequestState::Queued);
    RequestView one;
    EXPECT_FALSE(reg.View(424242, one));
}

TEST(RequestRegistry, AWithdrawnEntryStaysUntilItsOutcomeAndThenLeavesUnanswered) {
    using S = RequestState;
    RequestRegistry reg;
    auto wake = std::make_shared<WakeupFd>();
    auto add = [&](S state) {
        CRequest r = Labelled("lane");
        r.state = state;
        reg.Add(r, wake);
        return r.requestId;
    };
    // Nobody else works on these any more: they leave at once.
    for (const S state : {S::Queued, S::Declined, S::Recorded, S::HostFailed, S::DbCheck}) {
        const std::int32_t id = add(state);
        // An entry in a state no other party is working on is removed at once, so View fails
        // afterwards.
        EXPECT_TRUE(reg.Withdraw(id, RequestRegistry::By::Owner));
        RequestView view;
        EXPECT_FALSE(reg.View(id, view)) << static_cast<int>(state);
    }
    EXPECT_FALSE(reg.Withdraw(424242));

    CRequest approved = Labelled("lane");
    approved.state = S::Approved;
    CRequest declined = approved;
    declined.state = S::Declined;
    const struct {
        const char* name;
        S from;
        std::function<bool(std::int32_t)> outcome;
        bool taken;  // what the outcome's poster hears
    } cases[] = {
        {"approval from the IP path", S::SentIp, [&](std::int32_t id) { return reg.PostHostOutcome(id, S::SentIp, approved); }, false},
        {"approval over the dial link", S::DialResponse,
         [&](std::int32_t id) { return reg.PostHostOutcome(id, S::DialResponse, approved); }, false},
        {"decline", S::SentIp, [&](std::int32_t id) { return reg.PostHostOutcome(id, S::SentIp, declined); }, true},
        {"recorded row", S::Approved,
         [&](std::int32_t id) {
             CRequest recorded = approved;
             recorded.state = S::Recorded;
             return reg.PostStoreResult(id, S::Approved, recorded);
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::int32_t id = add(c.from);
        // Drains any wakeup left by add, so the final check sees only what the outcome does.
        wake->Wait(0);
        // An entry still waiting for an outcome stays, marked withdrawn in its old state. The
        // outcome then removes it, and the poster gets false for an approval but true for a
        // decline or a recorded row.
        ASSERT_TRUE(reg.Withdraw(id, RequestRegistry::By::Owner));
        RequestView view;
        ASSERT_TRUE(reg.View(id, view));
        EXPECT_TRUE(view.withdrawn);
        EXPECT_EQ(view.state, c.from);
        EXPECT_EQ(c.outcome(id), c.taken);
        EXPECT_FALSE(reg.View(id, view));
        // The session that let it go is not woken for it any more.
        EXPECT_FALSE(wake->Wait(0));
    }
    // A hand-over in between keeps the mark: a dial retry of a withdrawn sale is still withdrawn.
    const std::int32_t dial = add(S::SentIp);
    reg.Withdraw(dial);
    CRequest work = Labelled("lane");
    // HandToDial keeps the withdrawn mark, and the entry stays.
    ASSERT_TRUE(reg.HandToDial(dial, S::SentIp, work));
    RequestView view;
    ASSERT_TRUE(reg.View(dial, view));
    EXPECT_TRUE(view.withdrawn);
    // Count is 1 because every earlier entry has already left.
    EXPECT_EQ(reg.Count(), 1);
}

}  // namespace
}  // namespace vendrix
