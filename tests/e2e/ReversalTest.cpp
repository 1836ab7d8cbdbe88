// Reversals end to end: a voided credit sale and a debit sale whose outcome is uncertain are
// reversed with the host by the reversal worker, which keeps trying until the host answers.
// The worker's pauses between attempts run on a clock of the test's own.
#include <sqlite3.h>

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
    // Debit sales of 74.00 and 75.00 lose their answer as the host goes away; for 74.00 every
    // connection is refused from then on, until the test brings the host back.
    "request=transaction kind=auth type=11 amount=7400 action=approve cut=60 outage=refuse",
    "request=transaction kind=auth type=11 amount=7500 action=approve cut=60",
    // Sales of 49.00 (debit) and 48.00 (credit) that allow a partial approval get one for 99.00.
    "request=transaction kind=auth type=11 amount=4900 action=partial value=9900",
    "request=transaction kind=auth type=11 amount=4800 action=partial value=9900",
};

class ReversalTest : public E2eTest {
protected:
    void SetUp() override {
        SiteOptions options;
        options.rules = kHostRules;
        options.reversal_clock = &clock_;
        StartSite(options);
    }

    // A debit sale whose answer is lost as the host goes away for a minute: the reversal keeps
    // trying and reaches the host once it is back, and leaves nothing in the journal. Without a
    // restart the host refuses every connection; with one, the server is stopped and started
    // again in the middle, which needs the host's discovery, so the host drops every reversal
    // instead.
    void ReversedOnceTheHostIsBack(bool restart) {
        const std::string amount = restart ? "75.00" : "74.00";
        const std::string cents = restart ? "7500" : "7400";
        if (restart) {
            std::vector<std::string> away = kHostRules;
            away.insert(away.begin(), "request=transaction kind=auth type=71 amount=7500 action=drop");
            site_.SetRules(away);
        }
        auto lane = OpenLane();
        const Outcome sale = lane->Send(DebitSale(amount, "", cents));
        ASSERT_TRUE(sale.ok) << sale.error;
        EXPECT_EQ(sale.fields.return_code, "004003");
        // Two attempts at once, both failed; the third waits half a minute.
        ASSERT_TRUE(WaitFor([&] { return site_.LogCount("Adding Reversal (Attempt# 3)") == 1; })) << site_.LogText();
        EXPECT_TRUE(WaitFor([&] { return site_.Registry().Count() == 0; }));
        std::vector<JournalEntry> journal;
        ASSERT_TRUE(site_.Journal().Load(journal));
        ASSERT_EQ(journal.size(), 1u);
        EXPECT_EQ(journal[0].request.reversalAttempt, 3);

        if (restart) {
            // The restart tries the journaled reversal again at once: it fails as well.
            ASSERT_TRUE(site_.Restart());
            EXPECT_EQ(site_.LogCount("Restoring Reversal (Attempt# 3) for this Transaction Acct:4000... PurchAmt:" + cents),
                      1);
        } else {
            clock_.Advance(30 * 1000);
        }
        ASSERT_TRUE(WaitFor([&] { return site_.LogCount("Adding Reversal (Attempt# 4)") == 1; })) << site_.LogText();

        // A minute after it went away the host is back; the fourth attempt, a minute after the
        // third, is answered.
        if (restart)
            site_.SetRules(kHostRules);
        else
            site_.SetHostOutage(hostsim::HostSimServer::Outage::None);
        clock_.Advance(60 * 1000);
        ASSERT_TRUE(WaitFor([&] { return site_.LogCount("Completed Reversal (on Attempt# 4)") == 1; }))
            << site_.LogText();
        // Refused connections never carried a reversal; dropped ones did, unanswered.
        const auto reversals = OfKind(site_.HostRequests(), "auth", "71");
        ASSERT_EQ(reversals.size(), restart ? 4u : 1u);
        for (const auto& r : reversals) EXPECT_EQ(hostsim::ParseHostMessage(r.payload).Amount(), std::stoi(cents));
        EXPECT_TRUE(WaitFor([&] { return site_.Journal().Load(journal) && journal.empty(); }));
        EXPECT_EQ(site_.LogCount("Completed Reversal"), 1);
        EXPECT_TRUE(site_.Rows().empty());
    }

    // Runs `sql` on a connection of the test's own to the site's database.
    bool SqlOnSite(const std::string& sql) {
        sqlite3* db = nullptr;
        bool ok = sqlite3_open_v2(site_.DatabasePath().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
        sqlite3_busy_timeout(db, 2000);
        char* error = nullptr;
        ok = ok && sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) == SQLITE_OK;
        if (error != nullptr) ADD_FAILURE() << error;
        sqlite3_free(error);
        sqlite3_close(db);
        return ok;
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

// An approval for more than was asked is no answer the host can mean: unreadable (4003), never
// recorded, and a debit sale that got it is reversed.
TEST_F(ReversalTest, PartialApprovalForMoreThanAskedIsUnreadable) {
    auto lane = OpenLane();
    const Outcome debit = lane->Send(With(DebitSale("49.00", "", "4901"), "PartialAuth", "Allow"));
    ASSERT_TRUE(debit.ok) << debit.error;
    EXPECT_EQ(debit.fields.return_code, "004003");
    const Outcome credit = lane->Send(With(CreditSale("48.00", "4801"), "PartialAuth", "Allow"));
    ASSERT_TRUE(credit.ok) << credit.error;
    EXPECT_EQ(credit.fields.return_code, "004003");

    const auto reversals = SettledCount("71", 1);
    ASSERT_EQ(reversals.size(), 1u);
    EXPECT_EQ(hostsim::ParseHostMessage(reversals[0].payload).Amount(), 4900);
    EXPECT_TRUE(WaitFor([&] { return site_.LogCount("Completed Reversal (on Attempt# 1)") == 1; }));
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

// The journal cannot be written (a full disk, injected as triggers that refuse every write to
// it): the reversal of a voided sale lives in memory only, outlives a restart of the interfaces,
// and is journaled as soon as the file takes writes again.
TEST_F(ReversalTest, ReversalTheJournalRefusedOutlivesARestartOfTheInterfaces) {
    auto lane = OpenLane();
    ASSERT_EQ(lane->Send(CreditSale("12.00", "8001")).fields.status, "Approved");
    std::vector<std::string> refusing = kHostRules;
    refusing.insert(refusing.begin(), "request=transaction kind=auth type=31 action=http500");
    site_.SetRules(refusing);
    ASSERT_TRUE(SqlOnSite("CREATE TRIGGER full_i BEFORE INSERT ON REVERSAL_JOURNAL BEGIN SELECT RAISE(ABORT, "
                          "'database or disk is full'); END; CREATE TRIGGER full_u BEFORE UPDATE ON "
                          "REVERSAL_JOURNAL BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;"));
    const Outcome voided = lane->Send(With(CreditRequest("VoidSale", "12.00", "8002"), "AuthCode", "123456"));
    ASSERT_EQ(voided.fields.status, "Approved") << voided.document;
    ASSERT_TRUE(WaitFor([&] { return site_.LogCount("Adding Reversal (Attempt# 3)") == 1; })) << site_.LogText();
    EXPECT_EQ(site_.LogCount("Reversal Journal Write Error - Reversal kept in memory only"), 3);
    std::vector<JournalEntry> journal;
    ASSERT_TRUE(site_.Journal().Load(journal));
    EXPECT_TRUE(journal.empty());

    ASSERT_TRUE(site_.RestartInterfaces());
    site_.SetRules(kHostRules);  // the host takes it from now on
    ASSERT_TRUE(SqlOnSite("DROP TRIGGER full_i; DROP TRIGGER full_u;"));
    clock_.Advance(ReverseWorker::kJournalRetryMs);
    ASSERT_TRUE(WaitFor([&] { return site_.Journal().Load(journal) && journal.size() == 1; })) << site_.LogText();
    EXPECT_EQ(journal[0].request.reversalAttempt, 3);
    EXPECT_EQ(journal[0].request.tranCodeId, TranCodeId::CreditReversal);

    clock_.Advance(ReverseWorker::kFirstPauseMs);
    ASSERT_TRUE(WaitFor([&] { return site_.LogCount("Completed Reversal (on Attempt# 3)") == 1; })) << site_.LogText();
    EXPECT_TRUE(WaitFor([&] { return site_.Journal().Load(journal) && journal.empty(); }));
    EXPECT_EQ(OfKind(site_.HostRequests(), "auth", "31").size(), 3u);
    EXPECT_EQ(site_.LogCount("Completed Reversal"), 1);
}

}  // namespace
}  // namespace vendrix::e2e
