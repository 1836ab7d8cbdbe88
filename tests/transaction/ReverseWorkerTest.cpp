// The reversal worker: the reversal copy, its attempts and log lines, and reversals sent through
// the dispatcher to the card-host simulator.
#include "HostInterfaceTestEnv.h"
#include "support/ManualClock.h"

namespace vendrix::test {
namespace {

using ReverseWorkerTest = DispatcherEnv;

CRequest AnsweredSale() {
    CRequest r = DebitSale("lane1");
    r.state = RequestState::HostFailed;
    r.requestId = 77;
    r.refNoOut = "654321";
    r.hostRequest = "E.msg";
    r.hostResponse = "1" + kFs + "AP111111";
    r.hostAuthCode = "111111";
    r.responseText = "text";
    r.errorText = "DW:50011 Timeout";
    r.transportStatus = 50011;
    r.recordNo = "00012";
    r.avsResult = "Y";
    r.cvvResult = "M";
    r.balance = "100";
    r.acqRefData = "acq";
    r.token = "TK:a|b";
    r.batchNo = "3";
    r.approved = r.captured = r.adminSuccess = r.partialApproval = true;
    return r;
}

TEST(ReverseWorkerCopyTest, ReversalKeepsCardAndTraceButNoHostResult) {
    const CRequest sale = AnsweredSale();
    const CRequest r = ReverseWorker::MakeReversal(sale, TranCodeId::DebitReversal);
    EXPECT_EQ(r.tranCodeId, TranCodeId::DebitReversal);
    EXPECT_EQ(r.tranCodeName, "Reversal");
    EXPECT_EQ(r.state, RequestState::Queued);
    EXPECT_EQ(r.kind, RequestKind::Encrypted);
    EXPECT_EQ(r.reversalAttempt, 1);
    EXPECT_EQ(ReverseWorker::MakeReversal(r, TranCodeId::DebitReversal).reversalAttempt, 2);

    EXPECT_EQ(r.refNoOut, "654321");
    EXPECT_EQ(r.trackData, sale.trackData);
    EXPECT_EQ(r.pinBlock, sale.pinBlock);
    EXPECT_EQ(r.derivedKey, sale.derivedKey);
    EXPECT_EQ(r.purchase, "2500");
    EXPECT_EQ(r.authorize, "2500");

    for (const std::string* cleared : {&r.hostRequest, &r.hostResponse, &r.hostAuthCode, &r.responseText,
                                       &r.errorText, &r.recordNo, &r.avsResult, &r.cvvResult, &r.balance,
                                       &r.acqRefData, &r.token, &r.batchNo}) {
        EXPECT_TRUE(cleared->empty()) << *cleared;
    }
    EXPECT_FALSE(r.approved || r.captured || r.adminSuccess || r.partialApproval);

    EXPECT_EQ(ReverseWorker::AccountForLog("4111111111111111"), "4111...");
    EXPECT_EQ(ReverseWorker::AccountForLog("41"), "41...");
}

// Without a dispatcher the worker's state machine is driven by hand: it submits, sees the
// outcome written into the registry, retries once, and cleans up.
TEST_F(ReverseWorkerTest, AttemptsFollowTheOutcomeAndWaitOutAnExclusiveRegistry) {
    CRequest close;
    close.kind = RequestKind::Exclusive;
    close.state = RequestState::Queued;
    close.tranCodeId = TranCodeId::BatchClose;
    ASSERT_EQ(registry_.AddExclusive(close), 0);

    ReverseWorker& worker = UseReverseWorker();
    CRequest sale = DebitSale("lane1");
    worker.AddReversal(sale, "HostTimeoutOnResponse");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // several rounds
    EXPECT_EQ(worker.PendingCount(), 1);  // kept, not dropped, while the batch close runs
    EXPECT_EQ(registry_.Count(), 1);

    registry_.RemoveExclusive(close.requestId);
    ASSERT_TRUE(WaitUntil([&] { return registry_.Count() == 1 && worker.PendingCount() == 0; }));
    std::vector<CRequest> list;
    registry_.Snapshot(list);
    CRequest first = list.front();
    EXPECT_EQ(first.tranCodeId, TranCodeId::DebitReversal);
    EXPECT_EQ(first.state, RequestState::Queued);
    EXPECT_EQ(first.reversalAttempt, 1);

    // The dispatcher could not send it: that counts as a failed attempt.
    first.state = RequestState::Failed;
    registry_.Update(first.requestId, first);
    ASSERT_TRUE(WaitUntil([&] {
        registry_.Snapshot(list);
        return list.size() == 1 && list.front().requestId != first.requestId;
    }));
    CRequest second = list.front();
    EXPECT_EQ(second.reversalAttempt, 2);
    EXPECT_EQ(second.tranCodeId, TranCodeId::DebitReversal);

    second.state = RequestState::Declined;  // a declined reversal still counts as done
    registry_.Update(second.requestId, second);
    ASSERT_TRUE(WaitUntil([&] { return registry_.Count() == 0; }));

    const std::string log = LogText();
    EXPECT_EQ(Count(log, "Adding Reversal (Attempt# 1) for this Transaction Acct:6011... PurchAmt:2500 -- because "
                         "HostTimeoutOnResponse"),
              1);
    EXPECT_EQ(Count(log, "Adding Reversal (Attempt# 2) for this Transaction Acct:6011... PurchAmt:2500 -- because "
                         "PreviousReversalFailed"),
              1);
    EXPECT_EQ(Count(log, "Completed Reversal (on Attempt# 2) for this Transaction Acct:6011... PurchAmt:2500 "), 1);
}

TEST(ReverseWorkerPauseTest, PausesDoubleFromHalfAMinuteToTenMinutes) {
    const struct {
        std::int32_t attempt;
        std::uint32_t pause_s;
    } cases[] = {{1, 0}, {2, 0}, {3, 30}, {4, 60}, {5, 120}, {6, 240}, {7, 480}, {8, 600}, {9, 600}, {1000, 600}};
    for (const auto& c : cases) EXPECT_EQ(ReverseWorker::PauseBefore(c.attempt), c.pause_s * 1000) << c.attempt;
}

// The host goes away for a while (HTTP errors, then refused connections, then silence): the
// reversal is tried twice at once and then after ever longer pauses, out of the registry while it
// waits, until the host answers it.
TEST_F(ReverseWorkerTest, ReversalIsTriedUntilTheHostAnswers) {
    auto sim = StartSim(10, {"type=71 action=http500"});
    platform_.fixed_host_1 = sim->HostText();
    SetParams({{kPrimaryUrl, sim->HostText()}});
    // A silent host is given up on in a moment, not after the handshake's 10 s.
    link_->SetChannelSetup([](DatawireChannel& channel) {
        channel.SetResponseTimeout(1500);
        channel.SetHandshakeTimeout(300);
    });
    ManualClock clock;
    ReverseWorker& worker = UseReverseWorker(&clock);
    StartDispatcher();

    CRequest sale = DebitSale("lane1");
    sale.refNoOut = "654321";
    worker.QueueReversal("HostTimeoutOnResponse", sale);
    ASSERT_TRUE(WaitUntil([&] {
        return Messages(*sim, "71").size() == 2 && registry_.Count() == 0 && LogText().find("(Attempt# 3)") != std::string::npos;
    })) << LogText();
    // Waiting for its next attempt, it holds up no batch close.
    EXPECT_EQ(worker.PendingCount(), 1);
    CRequest close;
    close.kind = RequestKind::Exclusive;
    close.state = RequestState::Queued;
    close.tranCodeId = TranCodeId::BatchClose;
    ASSERT_EQ(registry_.AddExclusive(close), 0);
    registry_.RemoveExclusive(close.requestId);

    // The host stays away; each attempt waits out its pause, not a moment less.
    const int connections_before = sim->AcceptedConnections();
    sim->SetOutage(hostsim::HostSimServer::Outage::Refuse);
    clock.Advance(29 * 1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // several rounds
    EXPECT_EQ(sim->AcceptedConnections(), connections_before);
    clock.Advance(1000);
    ASSERT_TRUE(WaitUntil([&] { return sim->RefusedConnections() >= 1 && LogText().find("(Attempt# 4)") != std::string::npos; }))
        << LogText();
    // However many attempts it took, it has waited since it was first queued.
    const ReverseWorker::Waiting waiting = worker.WaitingSummary();
    EXPECT_EQ(waiting.count, 1);
    EXPECT_EQ(waiting.oldest_ms, 30u * 1000);

    sim->SetOutage(hostsim::HostSimServer::Outage::Silent);  // until the channel gives up on the handshake
    clock.Advance(60 * 1000);
    ASSERT_TRUE(WaitUntil([&] { return LogText().find("(Attempt# 5)") != std::string::npos; })) << LogText();
    EXPECT_GE(sim->SilencedConnections(), 1);

    // Back: the next attempt completes it, and nothing follows.
    sim->SetOutage(hostsim::HostSimServer::Outage::None);
    sim->SetRules(Rules({}));
    clock.Advance(120 * 1000);
    ASSERT_TRUE(WaitUntil([&] { return Count(LogText(), "Completed Reversal") == 1; })) << LogText();
    EXPECT_TRUE(WaitUntil([&] { return registry_.Count() == 0 && worker.PendingCount() == 0; }));
    EXPECT_EQ(worker.WaitingSummary().count, 0);
    clock.Advance(600 * 1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(Messages(*sim, "71").size(), 3u);  // two refused by HTTP 500, then the answered one
    for (const auto& m : Messages(*sim, "71")) EXPECT_EQ(m.fields.at(38), "654321");

    const std::string log = LogText();
    EXPECT_EQ(Count(log, "Adding Reversal (Attempt# 1)"), 1);
    for (const char* attempt : {"2", "3", "4", "5"}) {
        EXPECT_EQ(Count(log, std::string("Adding Reversal (Attempt# ") + attempt +
                                 ") for this Transaction Acct:6011... PurchAmt:2500 -- because PreviousReversalFailed"),
                  1)
            << attempt;
    }
    EXPECT_EQ(Count(log, "Adding Reversal (Attempt# 6)"), 0);
    EXPECT_EQ(Count(log, "Completed Reversal (on Attempt# 5) for this Transaction Acct:6011... PurchAmt:2500 "), 1);
    worker.Stop();  // before the test's clock goes
}

TEST_F(ReverseWorkerTest, VoidedCreditSaleIsReversedWithTypeThirtyOne) {
    auto sim = StartSim(10, {"type=31 action=decline text=\"NO SUCH AUTH\""});
    platform_.fixed_host_1 = sim->HostText();
    SetParams({{kPrimaryUrl, sim->HostText()}});
    ReverseWorker& worker = UseReverseWorker();
    StartDispatcher();

    CRequest void_sale = CreditSale("lane2", "1999");
    void_sale.tranCodeId = TranCodeId::VoidSale;
    void_sale.requestAuthCode = "A1B2C3";
    void_sale.originalIndicators = "11   01100          ";
    worker.AddReversal(void_sale, "Voided Transaction");
    ASSERT_TRUE(WaitUntil([&] { return Messages(*sim, "31").size() == 1 && registry_.Count() == 0; }));

    const hostsim::HostMessage m = Messages(*sim, "31").front();
    EXPECT_EQ(m.fields.at(22), "A1B2C3");
    EXPECT_EQ(m.fields.at(3), "1999");
    EXPECT_TRUE(Messages(*sim, "71").empty());
    const std::string log = LogText();
    EXPECT_EQ(Count(log, "-- because Voided Transaction"), 1);
    EXPECT_EQ(Count(log, "Completed Reversal (on Attempt# 1) for this Transaction Acct:4111... PurchAmt:1999 "), 1);
}

}  // namespace
}  // namespace vendrix::test
