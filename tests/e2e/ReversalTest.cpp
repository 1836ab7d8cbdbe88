// Reversals end to end: a voided credit sale and a debit sale whose outcome is uncertain are
// reversed with the host by the reversal worker, which keeps trying until the host answers.
// The worker's pauses between attempts run on a clock of the test's own.
#include <chrono>
#include <thread>

#include "E2eSite.h"
#include "support/ManualClock.h"

namespace vendrix::e2e {
namespace {

const std::vector<std::string> kHostRules = {
    // A debit sale of 70.00 meets a Datawire error after which the host may have approved it.
    "request=transaction kind=auth type=11 amount=7000 action=returncode code=50008",
    // A debit sale of 71.00 fails the same way, and so does every reversal of it.
    "request=transaction kind=auth type=11 amount=7100 action=returncode code=50008",
    "request=transaction kind=auth type=71 amount=7100 action=http500",
    // Debit sales of 72.00 and 73.00 reach the host, whose answer is cut off mid-way or never comes.
    "request=transaction kind=auth type=11 amount=7200 action=approve cut=60",
    "request=transaction kind=auth type=11 amount=7300 action=none",
    // A debit sale of 74.00 loses its answer as the host goes away: every connection is refused
    // until the test brings the host back.
    "request=transaction kind=auth type=11 amount=7400 action=approve cut=60 outage=refuse",
};

class ReversalTest : public E2eTest {
protected:
    void SetUp() override {
        SiteOptions options;
        options.rules = kHostRules;
        options.reversal_clock = &clock_;
        StartSite(options);
    }

    // A debit sale whose answer is lost as the host goes away for a minute (with a restart of
    // the server in the middle when `restart`): the reversal keeps trying and reaches the host
    // once it is back, exactly once, and leaves nothing in the journal.
    void ReversedOnceTheHostIsBack(bool restart) {
        auto lane = OpenLane();
        const Outcome sale = lane->Send(DebitSale("74.00", "", "7401"));
        ASSERT_TRUE(sale.ok) << sale.error;
        EXPECT_EQ(sale.fields.return_code, "004003");
        // Two attempts at once, both refused; the third waits.
        ASSERT_TRUE(WaitFor([&] { return site_.LogCount("Adding Reversal (Attempt# 3)") == 1; })) << site_.LogText();
        EXPECT_EQ(site_.Registry().Count(), 0);
        std::vector<JournalEntry> journal;
        ASSERT_TRUE(site_.Journal().Load(journal));
        ASSERT_EQ(journal.size(), 1u);
        EXPECT_EQ(journal[0].request.reversalAttempt, 3);

        int next = 4;  // the attempt that the host, once back, answers
        if (restart) {
            // The restart tries the journaled reversal again at once: refused as well.
            ASSERT_TRUE(site_.Restart());
            ASSERT_TRUE(WaitFor([&] { return site_.LogCount("Adding Reversal (Attempt# 4)") == 1; }))
                << site_.LogText();
            EXPECT_EQ(site_.LogCount("Restoring Reversal (Attempt# 3) for this Transaction Acct:4000... PurchAmt:7400"), 1);
            next = 5;
        }
        clock_.Advance(30 * 1000);  // still away
        ASSERT_TRUE(WaitFor([&] {
            return site_.LogCount("Adding Reversal (Attempt# " + std::to_string(next) + ")") == 1;
        })) << site_.LogText();

        // A minute after it went away the host is back; the next attempt, a minute on, is answered.
        site_.SetHostOutage(hostsim::HostSimServer::Outage::None);
        clock_.Advance(60 * 1000);
        ASSERT_TRUE(WaitFor([&] {
            return site_.LogCount("Completed Reversal (on Attempt# " + std::to_string(next) + ")") == 1;
        })) << site_.LogText();
        const auto reversals = OfKind(site_.HostRequests(), "auth", "71");
        ASSERT_EQ(reversals.size(), 1u);  // the refused ones never got through
        EXPECT_EQ(hostsim::ParseHostMessage(reversals[0].payload).Amount(), 7400);
        EXPECT_TRUE(WaitFor([&] { return site_.Journal().Load(journal) && journal.empty(); }));
        EXPECT_EQ(site_.LogCount("Completed Reversal"), 1);
        EXPECT_TRUE(site_.Rows().empty());
    }

    test::ManualClock clock_;

    // Waits until the host has seen `n` requests of `type`, then long enough for a further one
    // (the reversal worker and the dispatcher each take a few short rounds) to have shown.
    std::vector<hostsim::RecordedRequest> SettledCount(const std::string& type, std::size_t n) {
        EXPECT_TRUE(WaitFor([&] { return OfKind(site_.HostRequests(), "auth", type).size() >= n; }))
            << "type " << type;
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        return OfKind(site_.HostRequests(), "auth", type);
    }
};

TEST_F(ReversalTest, VoidedSaleIsReversedOnceWithTheHost) {
    auto lane = OpenLane();
    const Outcome sale = lane->Send(CreditSale("10.00", "4001"));
    ASSERT_EQ(sale.fields.status, "Approved") << sale.error;

    const Outcome voided = lane->Send(With(CreditRequest("VoidSale", "10.00", "4002"), "AuthCode", "123456"));
    ASSERT_TRUE(voided.ok) << voided.error;
    EXPECT_EQ(voided.fields.status, "Approved");
    EXPECT_EQ(voided.Element("TranCode"), "VoidSale");
    EXPECT_EQ(voided.Element("CaptureStatus"), "Captured");
    EXPECT_EQ(voided.Element("RecordNo"), "00001");

    const auto rows = site_.Rows();
    ASSERT_EQ(rows.size(), 1u);  // the void changes the sale's row, it adds none
    EXPECT_EQ(rows[0].at("Status"), "V");
    EXPECT_EQ(rows[0].at("TranCode"), "VoidSale");

    const auto reversals = SettledCount("31", 1);
    ASSERT_EQ(reversals.size(), 1u);
    const hostsim::HostMessage message = hostsim::ParseHostMessage(reversals[0].payload);
    EXPECT_EQ(message.Amount(), 1000);
    EXPECT_EQ(message.fields.at(22), "123456");
    EXPECT_TRUE(WaitFor([&] { return site_.LogCount("Completed Reversal (on Attempt# 1)") == 1; }));
    EXPECT_EQ(site_.LogCount("-- because Voided Transaction"), 1);

    // Voiding it again finds the row already voided and reverses nothing more.
    const Outcome again = lane->Send(With(CreditRequest("VoidSale", "10.00", "4003"), "AuthCode", "123456"));
    EXPECT_EQ(again.fields.return_code, "004013");
    EXPECT_EQ(SettledCount("31", 1).size(), 1u);
}

TEST_F(ReversalTest, DebitSaleWithUncertainOutcomeIsReversed) {
    auto lane = OpenLane();
    const Outcome sale = lane->Send(DebitSale("70.00", "", "5001"));
    ASSERT_TRUE(sale.ok) << sale.error;
    EXPECT_EQ(sale.fields.return_code, "004003");
    EXPECT_EQ(sale.fields.text, "DW:50008 Network or Bad Address (Datawire)");
    EXPECT_EQ(OfKind(site_.HostRequests(), "auth", "11").size(), 1u);  // a debit sale is never resent

    const auto reversals = SettledCount("71", 1);
    ASSERT_EQ(reversals.size(), 1u);
    EXPECT_EQ(hostsim::ParseHostMessage(reversals[0].payload).Amount(), 7000);
    EXPECT_TRUE(WaitFor([&] { return site_.LogCount("Completed Reversal (on Attempt# 1)") == 1; }));
    EXPECT_EQ(site_.LogCount("Adding Reversal (Attempt# 1) for this Transaction Acct:4000... PurchAmt:7000 -- "
                             "because of specific error from datawire."),
              1);
    EXPECT_TRUE(site_.Rows().empty());
}

// The host may have approved what the lane never heard of: 4003, and one reversal each. The
// sale's journaled intent became the reversal's entry and left with it.
TEST_F(ReversalTest, DebitSaleWhoseAnswerIsLostIsReversedOnce) {
    auto lane = OpenLane();
    for (const auto& [amount, invoice] : {std::pair{"72.00", "7201"}, std::pair{"73.00", "7301"}}) {
        const Outcome sale = lane->Send(DebitSale(amount, "", invoice));
        ASSERT_TRUE(sale.ok) << sale.error;
        EXPECT_EQ(sale.fields.return_code, "004003") << amount;
    }
    const auto reversals = SettledCount("71", 2);
    ASSERT_EQ(reversals.size(), 2u);
    EXPECT_EQ(hostsim::ParseHostMessage(reversals[0].payload).Amount(), 7200);
    EXPECT_EQ(hostsim::ParseHostMessage(reversals[1].payload).Amount(), 7300);
    EXPECT_TRUE(WaitFor([&] { return site_.LogCount("Completed Reversal (on Attempt# 1)") == 2; }));
    EXPECT_EQ(site_.LogCount("-- because of uncertain outcome from host."), 2);
    EXPECT_EQ(OfKind(site_.HostRequests(), "auth", "11").size(), 2u);
    EXPECT_TRUE(site_.Rows().empty());
    std::vector<JournalEntry> journal;
    EXPECT_TRUE(WaitFor([&] { return site_.Journal().Load(journal) && journal.empty(); }));
}

// The host keeps refusing the reversal: after two attempts it waits for its next one, journaled
// and out of the registry, so it holds up nothing else.
TEST_F(ReversalTest, ReversalThatKeepsFailingWaitsOutsideTheRegistry) {
    auto lane = OpenLane();
    const Outcome sale = lane->Send(DebitSale("71.00", "", "6001"));
    EXPECT_EQ(sale.fields.return_code, "004003");

    EXPECT_EQ(SettledCount("71", 2).size(), 2u);
    EXPECT_EQ(site_.LogCount("Adding Reversal (Attempt# 1)"), 1);
    EXPECT_EQ(site_.LogCount("Adding Reversal (Attempt# 2) for this Transaction Acct:4000... PurchAmt:7100 -- "
                             "because PreviousReversalFailed"),
              1);
    EXPECT_EQ(site_.LogCount("Adding Reversal (Attempt# 3) for this Transaction Acct:4000... PurchAmt:7100 -- "
                             "because PreviousReversalFailed"),
              1);
    EXPECT_EQ(site_.LogCount("Completed Reversal"), 0);
    EXPECT_EQ(site_.Registry().Count(), 0);
    std::vector<JournalEntry> journal;
    ASSERT_TRUE(site_.Journal().Load(journal));
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].request.reversalAttempt, 3);

    // A batch close goes through while the reversal waits.
    ASSERT_EQ(lane->Send(CreditSale("10.00", "6002")).fields.status, "Approved");
    const Outcome close = lane->Send(Admin("BatchClose"), "CLOSE");
    ASSERT_TRUE(close.ok) << close.error;
    EXPECT_EQ(close.fields.text, "Batch Closed.") << close.document;
}

TEST_F(ReversalTest, DebitSaleWhoseAnswerIsLostDuringAnOutageIsReversedOnceTheHostIsBack) {
    ReversedOnceTheHostIsBack(false);
}

TEST_F(ReversalTest, ReversalOutlivesARestartDuringTheOutage) { ReversedOnceTheHostIsBack(true); }

}  // namespace
}  // namespace vendrix::e2e
