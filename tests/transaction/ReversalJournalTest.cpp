// The reversal journal as the transaction side sees it: the stored record's bytes, debit sales
// whose answer is lost (reversed, journaled first), and the reversal worker's journal upkeep.
#include <map>

#include "HostInterfaceTestEnv.h"
#include "support/ManualClock.h"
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
        ctx.clock = &clock_;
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
    std::vector<CRequest> Entered() {
        std::vector<CRequest> list;
        registry_.Snapshot(list);
        return list;
    }
    void Answer(RequestState state) {
        for (CRequest& q : Entered()) {
            q.state = state;
            registry_.Update(q.requestId, q);
        }
    }
    MemoryJournal journal_;
    ManualClock clock_;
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
    EXPECT_EQ(worker.PendingCount(), 1);  // held for the next start, not entered while shutting down

    // The process ends; the next one queues it again with its attempt count, and an intent as a
    // new reversal.
    reverser_.reset();
    shutdown_.Reset();
    journal_.RecordIntent(DebitSale("lane2", "4200"));
    ReverseWorker& next = UseJournaledWorker();
    next.Restore(journal_.Entries());
    ASSERT_TRUE(WaitUntil([&] { return registry_.Count() == 2; }));
    for (const CRequest& q : Entered()) {
        EXPECT_EQ(q.tranCodeId, TranCodeId::DebitReversal);
        EXPECT_EQ(q.reversalAttempt, 1);
    }
    // A cancelled reversal counts as a failed attempt; the second one follows at once.
    Answer(RequestState::Cancelled);
    ASSERT_TRUE(WaitUntil([&] {
        const std::vector<CRequest> now = Entered();
        return now.size() == 2 && now[0].reversalAttempt == 2 && now[1].reversalAttempt == 2;
    }));
    EXPECT_EQ(journal_.Entries().size(), 2u);
    EXPECT_EQ(journal_.Entries().front().id, entry);  // the next attempt rewrites the same entry

    // A second failure gives nothing up: both wait, journaled, outside the registry.
    Answer(RequestState::HostFailed);
    ASSERT_TRUE(WaitUntil([&] { return registry_.Count() == 0 && next.PendingCount() == 2; }));
    ASSERT_EQ(journal_.Entries().size(), 2u);
    for (const JournalEntry& e : journal_.Entries()) EXPECT_EQ(e.request.reversalAttempt, 3);
    clock_.Advance(ReverseWorker::kFirstPauseMs);
    ASSERT_TRUE(WaitUntil([&] { return registry_.Count() == 2; }));
    Answer(RequestState::Declined);  // a declined reversal is done all the same
    ASSERT_TRUE(WaitUntil([&] { return registry_.Count() == 0 && journal_.Entries().empty(); }));
    EXPECT_EQ(next.PendingCount(), 0);

    const std::string log = LogText();
    EXPECT_EQ(Count(log, "Restoring Reversal (Attempt# 1) for this Transaction Acct:6011... PurchAmt:2500 -- because "
                         "HostTimeoutOnResponse"),
              1);
    EXPECT_EQ(Count(log, "Adding Reversal (Attempt# 1) for this Transaction Acct:6011... PurchAmt:4200 -- because "
                         "DebitSaleInFlightAtRestart"),
              1);
    EXPECT_EQ(Count(log, "Completed Reversal (on Attempt# 3)"), 2);
}

// A stop while a reversal waits for a host that accepted the connection and never answers its
// TLS handshake: the failed connect ends the attempt, not the reversal's journal entry, and the
// host sees the reversal exactly once after the restart.
TEST_F(JournaledDispatchTest, ReversalCutShortInItsHandshakeKeepsItsEntry) {
    auto sim = StartSim(10);
    platform_.fixed_host_1 = sim->HostText();
    SetParams({{kPrimaryUrl, sim->HostText()}});
    ReverseWorker& worker = UseJournaledWorker();
    HostInterface& dispatcher = StartJournaledDispatcher();
    sim->SetOutage(hostsim::HostSimServer::Outage::Silent);

    worker.AddReversal(DebitSale("lane1", "2600"), reversal_reason::kUncertain);
    ASSERT_EQ(journal_.Entries().size(), 1u);
    const std::int64_t entry = journal_.Entries().front().id;
    ASSERT_TRUE(WaitUntil([&] { return sim->SilencedConnections() >= 1; }));
    dispatcher.Stop();
    ASSERT_TRUE(WaitUntil([&] { return registry_.Count() == 0 && worker.PendingCount() == 1; })) << LogText();
    ASSERT_EQ(journal_.Entries().size(), 1u);
    EXPECT_EQ(journal_.Entries().front().id, entry);
    EXPECT_EQ(journal_.Entries().front().request.reversalAttempt, 1);

    sim->SetOutage(hostsim::HostSimServer::Outage::None);
    StartJournaledDispatcher();
    ASSERT_TRUE(WaitUntil([&] { return journal_.Entries().empty() && registry_.Count() == 0; })) << LogText();
    EXPECT_EQ(Messages(*sim, "71").size(), 1u);
    const std::string log = LogText();
    EXPECT_EQ(Count(log, "Adding Reversal (Attempt# 2)"), 0);
    EXPECT_EQ(Count(log, "Completed Reversal (on Attempt# 1) for this Transaction Acct:6011... PurchAmt:2600 "), 1);
}

// The dial link fails (no carrier, then a time-out): each failure ends one attempt of the
// reversal, never its journal entry.
TEST_F(JournaledDispatchTest, ReversalFailingOnTheDialLinkKeepsItsEntry) {
    SetParams({{kTransportMethod, "2"}});
    DialStandIn dial(registry_, [](CRequest& r, int) {
        const bool first = r.reversalAttempt == 1;
        r.errorText = first ? "NO CARRIER" : "Timeout on  Response (Dial).";
        r.state = first ? RequestState::DialFailed : RequestState::DialTimeout;
    });
    ReverseWorker& worker = UseJournaledWorker();
    StartJournaledDispatcher();
    worker.AddReversal(DebitSale("lane1", "2800"), reversal_reason::kDialTimeout);
    ASSERT_EQ(journal_.Entries().size(), 1u);
    const std::int64_t entry = journal_.Entries().front().id;
    ASSERT_TRUE(WaitUntil([&] { return Count(LogText(), "Adding Reversal (Attempt# 3)") == 1; })) << LogText();
    ASSERT_EQ(journal_.Entries().size(), 1u);
    EXPECT_EQ(journal_.Entries().front().id, entry);
    EXPECT_EQ(journal_.Entries().front().request.reversalAttempt, 3);
}

// A reversal the journal refused (a full disk) lives in memory: a restart of the interfaces in
// the same process keeps it, Restore adds no second copy of what is held, and the write is made
// as soon as the journal takes writes again.
TEST_F(JournaledDispatchTest, ReversalInMemoryOnlySurvivesARestartAndIsJournaledLater) {
    ReverseWorker& worker = UseJournaledWorker();
    worker.AddReversal(DebitSale("lane1", "2701"), reversal_reason::kDialTimeout);  // journaled
    CRequest sale = DebitSale("lane1", "2702");
    sale.journalId = journal_.RecordIntent(sale);  // its intent was journaled, its reversal is not
    journal_.Fail(true);
    worker.AddReversal(sale, reversal_reason::kUncertain);
    worker.AddReversal(DebitSale("lane1", "2703"), reversal_reason::kVoided);  // nowhere but memory
    ASSERT_TRUE(WaitUntil([&] { return registry_.Count() == 3; }));

    // The interfaces stop and start again (no dispatcher ran: all three are still entered).
    shutdown_.Set();
    worker.Stop();
    EXPECT_EQ(registry_.Count(), 0);
    EXPECT_EQ(worker.PendingCount(), 3);
    ASSERT_TRUE(worker.Start());
    worker.Restore(journal_.Entries());
    EXPECT_EQ(worker.PendingCount(), 3);
    shutdown_.Reset();
    ASSERT_TRUE(WaitUntil([&] { return registry_.Count() == 3; }));

    // The disk has room again: the next try writes both, the intent becoming its reversal.
    journal_.Fail(false);
    clock_.Advance(ReverseWorker::kJournalRetryMs);
    ASSERT_TRUE(WaitUntil([&] { return journal_.Entries().size() == 3; })) << LogText();
    for (const JournalEntry& e : journal_.Entries()) {
        EXPECT_FALSE(e.intent);
        EXPECT_EQ(e.request.reversalAttempt, 1);
    }
    EXPECT_EQ(journal_.Entries()[1].id, sale.journalId);

    Answer(RequestState::Approved);
    ASSERT_TRUE(WaitUntil([&] { return registry_.Count() == 0 && journal_.Entries().empty(); }));
    const std::string log = LogText();
    EXPECT_EQ(Count(log, "Reversal Journal Write Error - Reversal kept in memory only"), 2);
    EXPECT_EQ(Count(log, "Reversal Journaled after a Write Error"), 2);
    EXPECT_EQ(Count(log, "Restoring Reversal"), 0);
    EXPECT_EQ(Count(log, "DebitSaleInFlightAtRestart"), 0);
    EXPECT_EQ(Count(log, "Completed Reversal (on Attempt# 1)"), 3);
}

}  // namespace
}  // namespace vendrix::test
