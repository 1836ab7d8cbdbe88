// The reversal journal as the transaction side sees it: the stored record's bytes, debit sales
// whose answer is lost (reversed, journaled first), and the reversal worker's journal upkeep.
#include <map>

#include "HostInterfaceTestEnv.h"
#include "transaction/JournalRecord.h"
#include "transaction/ReversalJournal.h"

namespace vendrix::test {
namespace {

// Keeps entries in memory; the SQLite journal has its own tests in the batch suite.
class MemoryJournal final : public ReversalJournal {
public:
    std::int64_t RecordIntent(const CRequest& sale) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (fail_) return 0;
        JournalEntry e{++last_, true, "", sale};
        entries_[e.id] = e;
        return e.id;
    }
    std::int64_t RecordReversal(const CRequest& reversal, const std::string& reason) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (fail_) return 0;
        const std::int64_t id = entries_.count(reversal.journalId) != 0 ? reversal.journalId : ++last_;
        entries_[id] = JournalEntry{id, false, reason, reversal};
        return id;
    }
    bool Remove(std::int64_t id) override {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.erase(id);
        return true;
    }
    bool Load(std::vector<JournalEntry>& out) override {
        std::lock_guard<std::mutex> lock(mutex_);
        out.clear();
        for (const auto& [id, e] : entries_) out.push_back(e);
        return true;
    }
    std::vector<JournalEntry> Entries() {
        std::vector<JournalEntry> out;
        Load(out);
        return out;
    }
    void Fail(bool on) {
        std::lock_guard<std::mutex> lock(mutex_);
        fail_ = on;
    }

private:
    std::mutex mutex_;
    std::map<std::int64_t, JournalEntry> entries_;
    std::int64_t last_ = 0;
    bool fail_ = false;
};

TEST(HostWorkerTest, FailuresThatLeaveTheAnswerUnread) {
    const struct {
        bool datawire;
        std::int32_t code;
        bool unread;
    } cases[] = {
        {false, 0, true},       // reset, closed, time-out, TLS failure
        {true, 50048, true},    // no payload in what came back
        {true, 50050, true},    // no status in what came back
        {true, 50013, false},   // Datawire refused it: authentication
        {true, 50040, false},   // unknown service
        {true, 5, false},       // a return code of Datawire's own
    };
    for (const auto& c : cases)
        EXPECT_EQ(HostWorker::AnswerNotRead(c.datawire, c.code), c.unread) << c.code;
    EXPECT_TRUE(HostWorker::IsReadableAnswer("1" + kFs + "AP123456" + kFs + "0312"));
    EXPECT_TRUE(HostWorker::IsReadableAnswer("0" + kFs + "DECLINED"));
    for (const std::string& bad : {std::string(), std::string("garbage"), "1" + kFs, "10" + kFs + "AP1"})
        EXPECT_FALSE(HostWorker::IsReadableAnswer(bad)) << bad;
}

TEST(JournalRecordTest, EncodesEveryValueLengthPrefixed) {
    CRequest r;
    r.tranCodeId = TranCodeId::DebitReversal;
    r.reversalAttempt = 2;
    r.trackData = "6011000990139424=2512";
    r.purchase = "2500";
    const std::string text = EncodeJournalRecord(r);
    EXPECT_EQ(text.rfind("tranCodeId=2:18attempt=1:2cardClass=1:0tStream=0:", 0), 0u) << text;
    EXPECT_NE(text.find("trackData=21:6011000990139424=2512"), std::string::npos);
    EXPECT_NE(text.find("purchase=4:2500gratuity=0:"), std::string::npos);
}

TEST(JournalRecordTest, RoundTripsAnyBytesAndRefusesDamagedText) {
    CRequest r = DebitSale("lane1");
    r.tranCodeId = TranCodeId::CreditReversal;
    r.trackData = "4111111111111111" + kFs + "1225";  // manual entry holds FS
    r.address = "12 Main St=5:x";                     // looks like the encoding itself
    r.swiped = true;
    r.reversalAttempt = 1;
    CRequest back;
    ASSERT_TRUE(DecodeJournalRecord(EncodeJournalRecord(r), back));
    EXPECT_EQ(back.tranCodeId, TranCodeId::CreditReversal);
    EXPECT_EQ(back.trackData, r.trackData);
    EXPECT_EQ(back.address, r.address);
    EXPECT_EQ(back.pinBlock, r.pinBlock);
    EXPECT_EQ(back.derivedKey, r.derivedKey);
    EXPECT_EQ(back.refNoOut, r.refNoOut);
    EXPECT_EQ(back.clientLabel, "lane1");
    EXPECT_TRUE(back.swiped);
    EXPECT_EQ(back.reversalAttempt, 1);

    const std::string good = EncodeJournalRecord(r);
    for (const std::string& bad : {good.substr(0, good.size() - 3), std::string("purchase=9:25"),
                                   std::string("purchase=-1:"), std::string("purchase2500"),
                                   std::string("=1:x"), std::string("attempt=1:x"),
                                   std::string("purchase=99999999999:x")}) {
        CRequest out;
        EXPECT_FALSE(DecodeJournalRecord(bad, out)) << bad;
    }
    CRequest unknown;
    EXPECT_TRUE(DecodeJournalRecord("later=3:abcpurchase=2:12", unknown));  // a newer field is skipped
    EXPECT_EQ(unknown.purchase, "12");
}

class JournaledDispatchTest : public DispatcherEnv {
protected:
    ReverseWorker& UseJournaledWorker() {
        ReverseWorkerContext ctx{registry_, log_.get(), 20};
        ctx.journal = &journal_;
        ctx.shutdown = &shutdown_;
        reverser_ = std::make_unique<ReverseWorker>(ctx);
        sink_ = reverser_.get();
        EXPECT_TRUE(reverser_->Start());
        return *reverser_;
    }
    HostInterface& StartJournaledDispatcher() {
        DispatcherContext ctx = Context();
        ctx.journal = &journal_;
        dispatcher_ = std::make_unique<HostInterface>(std::move(ctx));
        EXPECT_TRUE(dispatcher_->Start()) << dispatcher_->LastErrorText();
        return *dispatcher_;
    }
    MemoryJournal journal_;
};

// A debit sale whose answer is lost after it was sent is answered 4003 and reversed once; the
// intent journaled before sending becomes the reversal's entry and leaves with it.
TEST_F(JournaledDispatchTest, DebitSaleWithLostAnswerIsReversedOnce) {
    const struct {
        const char* rule;
        const char* amount;
    } cases[] = {
        {"type=11 amount=2101 action=approve cut=60", "2101"},  // connection dropped mid-answer
        {"type=11 amount=2102 action=none", "2102"},            // never answered (1.5 s time-out here)
        {"type=11 amount=2103 action=drop", "2103"},            // closed without an answer
        {"type=11 amount=2104 action=raw payload=\"garbage\"", "2104"},  // answered, but unreadable
    };
    std::vector<std::string> rules;
    for (const auto& c : cases) rules.push_back(c.rule);
    auto sim = StartSim(10, rules);
    platform_.fixed_host_1 = sim->HostText();
    SetParams({{kPrimaryUrl, sim->HostText()}});
    UseJournaledWorker();
    StartJournaledDispatcher();

    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        sim->ClearRequests();
        const std::int32_t id = Submit(DebitSale("lane7", c.amount));
        ASSERT_TRUE(WaitForState(id, {RequestState::HostFailed, RequestState::Approved, RequestState::Declined}));
        EXPECT_EQ(StateOf(id), RequestState::HostFailed);
        ASSERT_TRUE(WaitUntil([&] { return Messages(*sim, "71").size() == 1 && journal_.Entries().empty(); }))
            << Messages(*sim, "71").size() << " reversals, " << journal_.Entries().size() << " entries\n" << LogText();
        EXPECT_EQ(Messages(*sim, "11").size(), 1u);
        EXPECT_EQ(Messages(*sim, "71").front().fields.at(3), c.amount);
        registry_.Remove(id);
    }
    const std::string log = LogText();
    EXPECT_EQ(Count(log, "-- because of uncertain outcome from host."), 4);
    EXPECT_EQ(Count(log, "Completed Reversal (on Attempt# 1)"), 4);
}

TEST_F(JournaledDispatchTest, IntentFollowsTheSaleToItsEnd) {
    auto sim = StartSim(10, {"type=11 amount=2201 action=decline", "type=11 amount=2203 action=dwstatus status=AuthenticationError"});
    platform_.fixed_host_1 = sim->HostText();
    SetParams({{kPrimaryUrl, sim->HostText()}});
    StartJournaledDispatcher();

    // Approved: the intent stays for the batch writer, named by the entry.
    const std::int32_t approved = Submit(DebitSale("lane1", "2200"));
    ASSERT_TRUE(WaitForState(approved, {RequestState::Approved}));
    ASSERT_EQ(journal_.Entries().size(), 1u);
    EXPECT_TRUE(journal_.Entries().front().intent);
    EXPECT_EQ(Entry(approved).journalId, journal_.Entries().front().id);
    journal_.Remove(Entry(approved).journalId);

    // Declined, or refused by Datawire itself: the host cannot have taken the money.
    for (const char* cents : {"2201", "2203"}) {
        const std::int32_t id = Submit(DebitSale("lane1", cents));
        ASSERT_TRUE(WaitForState(id, {RequestState::Declined, RequestState::HostFailed}));
        EXPECT_TRUE(journal_.Entries().empty()) << cents;
    }
    EXPECT_TRUE(recording_.Added().empty());

    // A journal that cannot be written keeps the sale from being sent at all.
    journal_.Fail(true);
    sim->ClearRequests();
    const std::int32_t refused = Submit(DebitSale("lane1", "2204"));
    ASSERT_TRUE(WaitForState(refused, {RequestState::Failed}));
    EXPECT_EQ(Entry(refused).returnCode, 1500);
    EXPECT_TRUE(Messages(*sim, "11").empty());
}

TEST_F(JournaledDispatchTest, NothingSentNothingReversed) {
    platform_.fixed_host_1 = RefusingHost();
    SetParams({{kPrimaryUrl, RefusingHost()}});
    StartJournaledDispatcher();
    const std::int32_t id = Submit(DebitSale("lane1"));
    ASSERT_TRUE(WaitForState(id, {RequestState::HostFailed}));
    EXPECT_TRUE(recording_.Added().empty());
    EXPECT_TRUE(journal_.Entries().empty());
}

TEST_F(JournaledDispatchTest, NoHostIsAnsweredWithAText) {
    platform_.fixed_host_1.clear();
    StartJournaledDispatcher();
    const std::int32_t id = Submit(CreditSale("lane1"));
    ASSERT_TRUE(WaitForState(id, {RequestState::HostFailed}));
    EXPECT_EQ(Entry(id).errorText, "No (Discovered)Host To Use for Connection.");
}

TEST_F(JournaledDispatchTest, ReversalsSurviveAbortsStopsAndRestarts) {
    ReverseWorker& worker = UseJournaledWorker();

    // Journaled before queued; an abort of the original lane does not touch it.
    worker.AddReversal(DebitSale("lane1"), "HostTimeoutOnResponse");
    ASSERT_EQ(journal_.Entries().size(), 1u);
    const std::int64_t entry = journal_.Entries().front().id;
    ASSERT_TRUE(WaitUntil([&] { return registry_.Count() == 1; }));
    std::vector<CRequest> list;
    registry_.Snapshot(list);
    const std::int32_t reversal_id = list.front().requestId;
    CRequest abort;
    abort.kind = RequestKind::Abort;
    abort.state = RequestState::Queued;
    abort.clientLabel = "lane1";
    const std::int32_t abort_id = Submit(abort);
    SetParams({{kTransportMethod, "2"}});  // nothing leaves the machine
    HostInterface& dispatcher = StartDispatcher();
    ASSERT_TRUE(WaitForState(abort_id, {RequestState::Answered}));
    // Seen in the same scan as the abort, and started rather than cancelled.
    ASSERT_TRUE(WaitForState(reversal_id, {RequestState::WaitingDial, RequestState::Cancelled}));
    EXPECT_EQ(StateOf(reversal_id), RequestState::WaitingDial);
    dispatcher.Stop();
    registry_.Remove(abort_id);

    // A failure seen while shutting down is no attempt: the entry stays as it was.
    CRequest r = Entry(reversal_id);
    r.state = RequestState::HostFailed;
    registry_.Update(r.requestId, r);
    ASSERT_TRUE(WaitUntil([&] { return registry_.Count() == 0; }));
    ASSERT_EQ(journal_.Entries().size(), 1u);
    EXPECT_EQ(journal_.Entries().front().request.reversalAttempt, 1);
    worker.Stop();

    // The next start queues it again with its attempt count, and an intent as a new reversal.
    shutdown_.Reset();
    journal_.RecordIntent(DebitSale("lane2", "4200"));
    ASSERT_TRUE(worker.Start());
    worker.Restore(journal_.Entries());
    ASSERT_TRUE(WaitUntil([&] { return registry_.Count() == 2; }));
    registry_.Snapshot(list);
    for (CRequest& q : list) {
        EXPECT_EQ(q.tranCodeId, TranCodeId::DebitReversal);
        EXPECT_EQ(q.reversalAttempt, 1);
        // A cancelled reversal counts as a failed attempt; the second failure ends it.
        q.state = RequestState::Cancelled;
        registry_.Update(q.requestId, q);
    }
    ASSERT_TRUE(WaitUntil([&] {
        registry_.Snapshot(list);
        return list.size() == 2 && list[0].reversalAttempt == 2 && list[1].reversalAttempt == 2;
    }));
    EXPECT_EQ(journal_.Entries().size(), 2u);
    EXPECT_EQ(journal_.Entries().front().id, entry);  // the next attempt rewrites the same entry
    for (CRequest& q : list) {
        q.state = RequestState::HostFailed;
        registry_.Update(q.requestId, q);
    }
    ASSERT_TRUE(WaitUntil([&] { return registry_.Count() == 0 && journal_.Entries().empty(); }));
    const std::string log = LogText();
    EXPECT_EQ(Count(log, "Restoring Reversal (Attempt# 1) for this Transaction Acct:6011... PurchAmt:2500 -- because "
                         "HostTimeoutOnResponse"),
              1);
    EXPECT_EQ(Count(log, "Adding Reversal (Attempt# 1) for this Transaction Acct:6011... PurchAmt:4200 -- because "
                         "DebitSaleInFlightAtRestart"),
              1);
}

}  // namespace
}  // namespace vendrix::test
