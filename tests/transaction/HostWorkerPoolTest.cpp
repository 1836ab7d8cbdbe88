// Host exchanges on the dispatcher's bounded pool of kept worker threads: work beyond the cap
// waits queued in the registry, in order, where an abort or a shutdown still reaches it.
#include "HostInterfaceTestEnv.h"

namespace vendrix::test {
namespace {

using HostWorkerPoolTest = DispatcherEnv;

TEST_F(HostWorkerPoolTest, MoreSalesThanWorkersAllGoOutOnTheSameFewThreads) {
    const struct {
        std::size_t workers;
        int sales;
        bool strict_order;  // with one worker the host sees them in the order they came
    } cases[] = {{1, 6, true}, {3, 12, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.workers);
        // A host slow enough that every worker is busy while the rest wait.
        auto sim = StartSim(10, {"kind=auth action=approve delay=30"});
        platform_.fixed_host_1 = sim->HostText();
        HostInterface& dispatcher = StartDispatcher(c.workers);

        std::vector<std::int32_t> ids;
        for (int i = 0; i < c.sales; ++i)
            ids.push_back(Submit(CreditSale("lane" + std::to_string(i), std::to_string(1001 + i))));
        for (std::int32_t id : ids) ASSERT_TRUE(WaitForState(id, {RequestState::Approved}));

        EXPECT_EQ(dispatcher.Workers().PeakBusy(), c.workers) << "the cap is reached and never passed";
        EXPECT_EQ(dispatcher.Workers().ThreadsStarted(), c.workers) << "no thread per exchange";
        const auto sales = Messages(*sim, "11");
        ASSERT_EQ(sales.size(), static_cast<std::size_t>(c.sales));
        if (c.strict_order) {
            for (int i = 0; i < c.sales; ++i) EXPECT_EQ(sales[i].fields.at(3), std::to_string(1001 + i));
        }
        dispatcher.Stop();
        EXPECT_EQ(dispatcher.Workers().Threads(), 0u);
        // Still one short-lived channel per exchange.
        EXPECT_EQ(Count(LogText(), "Connected to [" + sim->HostText() + "]."), c.sales);

        for (std::int32_t id : ids) registry_.Remove(id);
        dispatcher_.reset();
    }
}

TEST_F(HostWorkerPoolTest, QueuedBeyondTheCapStaysCancellableAndIsRefusedAtShutdown) {
    auto sim = StartSim(10, {"action=none"});
    platform_.fixed_host_1 = sim->HostText();
    // The protocol's full wait: only the host ends the exchange in flight.
    link_->SetChannelSetup([](DatawireChannel& channel) { channel.SetResponseTimeout(35000); });
    HostInterface& dispatcher = StartDispatcher(1);

    const std::int32_t in_flight = Submit(CreditSale("lane1"));
    ASSERT_TRUE(WaitUntil([&] { return !Messages(*sim, "11").empty(); }));
    const std::int32_t aborted = Submit(CreditSale("lane2"));
    const std::int32_t waiting = Submit(CreditSale("lane3"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a few scans
    EXPECT_EQ(StateOf(in_flight), RequestState::SentIp);
    EXPECT_EQ(StateOf(aborted), RequestState::Queued);
    EXPECT_EQ(StateOf(waiting), RequestState::Queued);

    CRequest abort;
    abort.kind = RequestKind::Abort;
    abort.state = RequestState::Queued;
    abort.clientLabel = "lane2";
    Submit(abort);
    ASSERT_TRUE(WaitForState(aborted, {RequestState::Cancelled}));

    // Stop's first step: what waits is refused; the exchange in flight still waits for its
    // answer (the host may be approving it) and ends when the host hangs up.
    shutdown_.Set();
    ASSERT_TRUE(WaitForState(waiting, {RequestState::Failed}));
    EXPECT_EQ(Entry(waiting).returnCode, HostInterface::kShuttingDownCode);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // several of the receive's looks
    EXPECT_EQ(StateOf(in_flight), RequestState::SentIp);
    sim->Stop();
    ASSERT_TRUE(WaitForState(in_flight, {RequestState::HostFailed}));
    dispatcher.Stop();

    EXPECT_EQ(Messages(*sim, "11").size(), 1u);
    EXPECT_EQ(dispatcher.Workers().ThreadsStarted(), 1u);
    EXPECT_EQ(dispatcher.Workers().Busy(), 0u);
    EXPECT_EQ(dispatcher.Workers().Threads(), 0u);
    EXPECT_EQ(dispatcher.Tickets().Count(), 0);
}

}  // namespace
}  // namespace vendrix::test
