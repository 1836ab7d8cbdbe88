// Requests of a logged-in lane: answers the session gives itself, the hand-over through the
// registry (the test plays the batch writer and the dispatcher), reply delivery and release,
// framing, the idle deadline and draining.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "batch/DataWriter.h"
#include "batch/EmbeddedScripts.h"
#include "client/ClientSession.h"
#include "client/ClientSessionTestSupport.h"
#include "db/kvCDatabase.h"
#include "transaction/ReversalSink.h"

namespace vendrix {
namespace {

using sessiontest::Admin;
using sessiontest::CreditSale;
using sessiontest::Element;
using sessiontest::ETX;
using sessiontest::FS;
using sessiontest::Items;
using sessiontest::Lane;
using sessiontest::Rig;
using sessiontest::STX;
using sessiontest::WaitFor;

// A rig with one logged-in lane.
class LoggedIn : public ::testing::Test {
protected:
    // Every test in the fixture starts with a running rig and one logged-in lane. A failed ASSERT
    // here stops the test before its body runs.
    void SetUp() override {
        ASSERT_TRUE(rig.Start());
        ASSERT_TRUE(lane.Connect(rig.Port()));
        ASSERT_TRUE(lane.LogIn());
    }

    // Sends a Sale and plays the batch writer's check; returns the registered request.
    CRequest QueueSale(std::string& key, const std::string& trace = "SALE-1") {
        // The key SendRequest returns is handed back through `key`; the caller needs it to read
        // the encrypted final reply.
        key = lane.SendRequest(CreditSale(), trace);
        const std::string queued = lane.ReadDocument();
        // Only the first ten characters are compared because the last field changes: "000" with an
        // empty registry, "001" once an exclusive entry is present.
        EXPECT_EQ(Element(queued, "TextResponse").substr(0, 10), "Queued:045");
        // AnswerMarker(true) plays the batch writer passing the database check. Only after that
        // does the sale show up in the registry as Queued.
        EXPECT_TRUE(rig.AnswerMarker(true));
        CRequest sale;
        EXPECT_TRUE(rig.WaitForEntry(RequestState::Queued, sale));
        return sale;
    }

    // lane is declared after rig, so it is destroyed first.
    Rig rig;
    Lane lane;
};

TEST_F(LoggedIn, ServerVersionIsAnsweredEncrypted) {
    // The session answers ServerVersion itself in encrypted mode '2'. The whole document, CRLFs
    // and tabs included, must match byte for byte, and the registry stays empty.
    const std::string key = lane.SendRequest(Admin("ServerVersion"), "VER-7");
    char mode = '?';
    const std::string doc = lane.ReadDocument(key, &mode);
    EXPECT_EQ(mode, '2');
    EXPECT_EQ(doc,
              "<?xml version=\"1.0\"?>\r\n<RStream>\r\n"
              "\t<CmdResponse>\r\n"
              "\t\t<ResponseOrigin>Server</ResponseOrigin>\r\n"
              "\t\t<KLTXReturnCode>500000</KLTXReturnCode>\r\n"
              "\t\t<CmdStatus>Success</CmdStatus>\r\n"
              "\t\t<TextResponse>CT 5.20</TextResponse>\r\n"
              "\t\t<UserTraceData>VER-7</UserTraceData>\r\n"
              "\t</CmdResponse>\r\n"
              "\t<ServerVersion>\r\n"
              "\t\t<ProductName>Vendrix 5.20</ProductName>\r\n"
              "\t\t<ProductClass>Terminal Based</ProductClass>\r\n"
              "\t\t<Provider>FDMS IPN North (CardNet)</Provider>\r\n"
              "\t\t<ProductVersion>CT 5.20</ProductVersion>\r\n"
              "\t</ServerVersion>\r\n"
              "</RStream>\r\n");
    EXPECT_EQ(rig.registry.Count(), 0);
}

TEST_F(LoggedIn, InvalidRequestsGetTheirErrorInClear) {
    struct Case {
        const char* name;
        std::string text;
        std::string code;
        std::string message;
        std::string trace;
    };
    std::string key;
    Items no_merchant = CreditSale();
    no_merchant.erase("MerchantID");
    // RequestText ends with an ETX. It is dropped because the loop appends one ETX to every case.
    std::string missing_merchant = lane.RequestText(no_merchant, "T1", key);
    missing_merchant.pop_back();  // the lane sends the ETX below
    // The trace echoed back is the text before the FS, so the "no FS" case echoes nothing.
    const Case cases[] = {
        {"validation", missing_merchant, "004018", "Merchant ID Missing.", "T1"},
        {"clear text mode", "T2" + std::string(1, FS) + "0" + STX + "TStream=Admin", "004005",
         "Clear Text Request NOT supported.", "T2"},
        {"no FS", "garbage", "004010", "Unrecognized Request Format.", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(lane.Send(c.text + ETX));
        char mode = '?';
        const std::string doc = lane.ReadDocument({}, &mode);
        EXPECT_EQ(mode, '0');
        EXPECT_EQ(Element(doc, "KLTXReturnCode"), c.code);
        EXPECT_EQ(Element(doc, "CmdStatus"), "Error");
        EXPECT_EQ(Element(doc, "TextResponse"), c.message);
        EXPECT_EQ(Element(doc, "UserTraceData"), c.trace);
    }
    EXPECT_EQ(rig.registry.Count(), 0);
}

// Every run of 13 to 19 digits in `text` that passes the Luhn check.
std::vector<std::string> CardNumbersIn(const std::string& text) {
    std::vector<std::string> found;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t start = text.find_first_of("0123456789", i);
        if (start == std::string::npos) break;
        std::size_t end = text.find_first_not_of("0123456789", start);
        if (end == std::string::npos) end = text.size();
        const std::string run = text.substr(start, end - start);
        if (run.size() >= 13 && run.size() <= 19) {
            int sum = 0;
            for (std::size_t k = 0; k < run.size(); ++k) {
                int d = run[run.size() - 1 - k] - '0';
                if (k % 2 == 1) d = d * 2 > 9 ? d * 2 - 9 : d * 2;
                sum += d;
            }
            if (sum % 10 == 0) found.push_back(run);
        }
        // Resuming at the end of the run means a long run is judged only as a whole, never as
        // shorter pieces.
        i = end;
    }
    return found;
}

TEST_F(LoggedIn, MalformedMessagesLeaveNoCardNumberInTheLogOrTheReply) {
    // A DC1/DC2 block placed between the FS and the STX in one case.
    const std::string dc_blob = std::string(1, sessiontest::DC1) + "0102" + sessiontest::DC2;
    const struct Case {
        const char* name;
        std::string text;
        std::string trace;
    } cases[] = {
        {"no FS", "AcctNo=4111111111111111 ExpDate=2512 CVVData=123", ""},
        {"no FS, raw track", ";4222222222222=25121010000012345?", ""},
        {"FS without STX", "T1" + std::string(1, FS) + "2AcctNo=378282246310005" + FS + "ExpDate=2512", ""},
        {"card data before the FS", "6011000990139424" + std::string(1, FS) + "2" + dc_blob + STX + "ABCD",
         "XXXXXXXXXXXX9424"},
        {"track as the last item", "T4" + std::string(1, FS) + "9" + STX + "Track2=4111111111111111=2512101",
         "T4"},
        {"track glued to digits", "T5" + std::string(1, FS) + "9" + STX + "99" + "4111111111111111" + "2512101",
         "T5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(lane.Send(c.text + ETX));
        const std::string doc = lane.ReadDocument();
        EXPECT_EQ(Element(doc, "KLTXReturnCode").substr(0, 3), "004");
        EXPECT_EQ(Element(doc, "UserTraceData"), c.trace);
        // Neither any reply nor the log may hold a Luhn-valid run. The log must still show that
        // each request arrived.
        EXPECT_EQ(CardNumbersIn(doc), std::vector<std::string>{});
    }
    const std::string log = rig.LogText();
    EXPECT_EQ(CardNumbersIn(log), std::vector<std::string>{});
    EXPECT_NE(log.find("Request ->["), std::string::npos);
}

TEST_F(LoggedIn, SaleIsQueuedCheckedRegisteredAndAnswered) {
    std::string key;
    const std::string first = lane.SendRequest(CreditSale(), "SALE-1");
    key = first;
    const std::string queued = lane.ReadDocument();
    EXPECT_EQ(Element(queued, "KLTXReturnCode"), "000000");
    EXPECT_EQ(Element(queued, "CmdStatus"), "Success");
    EXPECT_EQ(Element(queued, "TextResponse"), "Queued:045:000");
    EXPECT_EQ(Element(queued, "UserTraceData"), "SALE-1");

    // Only the database check marker is in the registry until the batch writer answers it.
    CRequest marker;
    ASSERT_TRUE(rig.WaitForEntry(RequestState::DbCheck, marker));
    EXPECT_EQ(rig.registry.Count(), 1);
    ASSERT_TRUE(rig.AnswerMarker(true));

    CRequest sale;
    ASSERT_TRUE(rig.WaitForEntry(RequestState::Queued, sale));
    EXPECT_EQ(sale.tranCodeId, TranCodeId::Sale);
    EXPECT_EQ(sale.purchase, "1000");
    EXPECT_EQ(sale.clientLabel.rfind("127.0.0.1:", 0), 0u);
    // The count returns to 1 because the marker is removed once the sale is registered.
    EXPECT_TRUE(WaitFor([&] { return rig.registry.Count() == 1; }));  // the marker is gone

    // The dispatcher and the batch writer finish it.
    sale.state = RequestState::Recorded;
    sale.approved = true;
    sale.captured = true;
    sale.hostAuthCode = "A1B2C3";
    sale.recordNo = "00001";
    ASSERT_TRUE(rig.registry.Update(sale.requestId, sale));

    char mode = '?';
    const std::string reply = lane.ReadDocument(key, &mode);
    EXPECT_EQ(mode, '2');
    EXPECT_EQ(Element(reply, "CmdStatus"), "Approved");
    EXPECT_EQ(Element(reply, "UserTraceData"), "SALE-1");
    // The reply masks all but the last four digits of the account.
    EXPECT_EQ(Element(reply, "AcctNo"), "XXXXXXXXXXXX1111");
    EXPECT_EQ(Element(reply, "AuthCode"), "A1B2C3");
    EXPECT_EQ(Element(reply, "CaptureStatus"), "Captured");
    EXPECT_EQ(Element(reply, "RecordNo"), "00001");
    // Once the reply is delivered, the entry is released from the registry.
    EXPECT_TRUE(WaitFor([&] { return rig.registry.Count() == 0; }));

    // The request is logged with its card data masked.
    const std::string log = rig.LogText();
    EXPECT_NE(log.find("Request ->["), std::string::npos);
    EXPECT_NE(log.find("AcctNo=XXXXXXXXXXXX1111"), std::string::npos);
    EXPECT_NE(log.find("ExpDate=XXXX"), std::string::npos);
    EXPECT_EQ(log.find("4111111111111111"), std::string::npos);
    EXPECT_NE(log.find("Queued:045:000"), std::string::npos);
}

// Each final state maps to its own mode, code, text and status. Declined is answered in encrypted
// mode '2' with the response text. HostFailed gives 004003 with the error text. Cancelled gives
// 001010. Failed turns its return code 4024 into "004024".
TEST_F(LoggedIn, FinishedStatesAreAnsweredAndReleased) {
    struct Case {
        const char* name;
        RequestState state;
        std::int32_t return_code;
        std::string error_text;
        char mode;
        std::string code;
        std::string text;
        std::string status;
    };
    const Case cases[] = {
        {"declined", RequestState::Declined, 1000, "", '2', "000000", "DECLINE", "Declined"},
        {"host failure", RequestState::HostFailed, 1000, "Connection refused", '0', "004003", "Connection refused", "Error"},
        {"cancelled by abort", RequestState::Cancelled, 1000, "", '0', "001010", "User Abort.", "Error"},
        {"failed with its code", RequestState::Failed, 4024, "", '0', "004024",
         "Internal Server Error - Auth Thread Failed to Start Retry Trans/Restart Vendrix!", "Error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string key;
        CRequest sale = QueueSale(key, c.name);
        sale.state = c.state;
        sale.returnCode = c.return_code;
        sale.errorText = c.error_text;
        // Only the declined case sets responseText, which becomes its TextResponse.
        if (c.state == RequestState::Declined) sale.responseText = "DECLINE";
        ASSERT_TRUE(rig.registry.Update(sale.requestId, sale));

        char mode = '?';
        const std::string doc = lane.ReadDocument(key, &mode);
        EXPECT_EQ(mode, c.mode);
        EXPECT_EQ(Element(doc, "KLTXReturnCode"), c.code);
        EXPECT_EQ(Element(doc, "TextResponse"), c.text);
        EXPECT_EQ(Element(doc, "CmdStatus"), c.status);
        EXPECT_EQ(Element(doc, "UserTraceData"), c.name);
        EXPECT_TRUE(WaitFor([&] { return rig.registry.Count() == 0; }));
    }
}

TEST_F(LoggedIn, FailedDatabaseCheckAnswers1501AndRegistersNothing) {
    lane.SendRequest(CreditSale(), "SALE-X");
    EXPECT_EQ(Element(lane.ReadDocument(), "TextResponse"), "Queued:045:000");
    // A failed check answers 001501 with the writer's error text and registers no sale. No second
    // frame follows within 100 ms.
    ASSERT_TRUE(rig.AnswerMarker(false, "disk I/O error"));

    const std::string doc = lane.ReadDocument();
    EXPECT_EQ(Element(doc, "KLTXReturnCode"), "001501");
    EXPECT_EQ(Element(doc, "TextResponse"), "disk I/O error");
    EXPECT_EQ(Element(doc, "UserTraceData"), "SALE-X");
    EXPECT_TRUE(WaitFor([&] { return rig.registry.Count() == 0; }));
    EXPECT_EQ(lane.ReadFrame(100), "");
}

TEST_F(LoggedIn, ExclusiveEntryRefusesTheSaleWith4015) {
    CRequest close;
    close.kind = RequestKind::Exclusive;
    close.state = RequestState::Queued;
    // The exclusive entry goes straight into the registry, so the sale's database check never
    // runs. The sale is refused with 004015, and the count of 1 is the exclusive entry alone.
    ASSERT_EQ(rig.registry.AddExclusive(close), 0);

    lane.SendRequest(CreditSale(), "SALE-2");
    EXPECT_EQ(Element(lane.ReadDocument(), "TextResponse"), "Queued:045:001");
    const std::string doc = lane.ReadDocument();
    EXPECT_EQ(Element(doc, "KLTXReturnCode"), "004015");
    EXPECT_EQ(Element(doc, "TextResponse"), "Batch Settlement in Progress.");
    EXPECT_EQ(rig.registry.Count(), 1);
}

TEST_F(LoggedIn, BatchCloseIsRegisteredExclusivelyAndItsFailureReleasesTheFlag) {
    // BatchClose needs no AnswerMarker call here: it reaches the registry as Queued and exclusive
    // directly.
    lane.SendRequest(Admin("BatchClose"), "CLOSE");
    EXPECT_EQ(Element(lane.ReadDocument(), "TextResponse"), "Queued:045:000");
    CRequest close;
    ASSERT_TRUE(rig.WaitForEntry(RequestState::Queued, close));
    EXPECT_TRUE(rig.registry.IsExclusive());
    EXPECT_EQ(close.kind, RequestKind::Exclusive);

    close.state = RequestState::BatchFailed;
    close.returnCode = 4016;
    // A BatchFailed update answers the lane with its return code and releases both the entry and
    // the exclusive flag.
    ASSERT_TRUE(rig.registry.Update(close.requestId, close));
    const std::string doc = lane.ReadDocument();
    EXPECT_EQ(Element(doc, "KLTXReturnCode"), "004016");
    EXPECT_EQ(Element(doc, "UserTraceData"), "CLOSE");
    EXPECT_TRUE(WaitFor([&] { return rig.registry.Count() == 0 && !rig.registry.IsExclusive(); }));
}

TEST_F(LoggedIn, AbortIsSubmittedWithoutAnyReply) {
    // An abort frame: trace "ABORT", mode "A", STX and an empty body. It still passes the database
    // check, but once Answered it is released without any frame to the lane.
    ASSERT_TRUE(lane.Send("ABORT" + std::string(1, FS) + "A" + STX + ETX));
    ASSERT_TRUE(rig.AnswerMarker(true));
    CRequest abort;
    ASSERT_TRUE(rig.WaitForEntry(RequestState::Queued, abort));
    EXPECT_EQ(abort.kind, RequestKind::Abort);
    abort.state = RequestState::Answered;  // the dispatcher has acted on it
    ASSERT_TRUE(rig.registry.Update(abort.requestId, abort));
    EXPECT_TRUE(WaitFor([&] { return rig.registry.Count() == 0; }));
    EXPECT_EQ(lane.ReadFrame(150), "");
}

TEST_F(LoggedIn, ShutdownWhileWaitingForTheCheckDropsTheRequestSilently) {
    lane.SendRequest(CreditSale(), "SALE-3");
    EXPECT_EQ(Element(lane.ReadDocument(), "TextResponse"), "Queued:045:000");
    CRequest marker;
    ASSERT_TRUE(rig.WaitForEntry(RequestState::DbCheck, marker));
    // Shutdown while the marker is pending removes it, and the lane gets no reply at all.
    rig.shutdown.Set();
    EXPECT_TRUE(WaitFor([&] { return rig.registry.Count() == 0; }));
    EXPECT_EQ(lane.ReadFrame(150), "");
}

TEST_F(LoggedIn, TwoRequestsInOneSegmentAreHandledInOrder) {
    std::string key_one;
    std::string key_two;
    // Both requests go out in one send. Each reply is read with its own key, in the order sent.
    const std::string both = lane.RequestText(Admin("ServerVersion"), "ONE", key_one) +
                             lane.RequestText(Admin("ServerVersion"), "TWO", key_two);
    ASSERT_TRUE(lane.Send(both));
    EXPECT_EQ(Element(lane.ReadDocument(key_one), "UserTraceData"), "ONE");
    EXPECT_EQ(Element(lane.ReadDocument(key_two), "UserTraceData"), "TWO");
}

TEST_F(LoggedIn, MessageOfTheMaximumSizeIsHandledWithoutEtx) {
    // kMaxMessage bytes with no ETX, followed by a valid request in the same send. The block is
    // judged at the limit as 004010 with no trace, and the request after it is still answered
    // normally.
    const std::string block(ClientSession::kMaxMessage, 'A');
    std::string key;
    const std::string next = lane.RequestText(Admin("ServerVersion"), "NEXT", key);
    ASSERT_TRUE(lane.Send(block + next));

    const std::string first = lane.ReadDocument();
    EXPECT_EQ(Element(first, "KLTXReturnCode"), "004010");
    EXPECT_EQ(Element(first, "UserTraceData"), "");  // no FS: nothing is echoed
    EXPECT_EQ(Element(lane.ReadDocument(key), "UserTraceData"), "NEXT");
}

TEST_F(LoggedIn, IdleLaneIsDisconnected) {
    // One second short of idle_ms brings no frame. The next 1001 ticks cross the limit, giving
    // 002004 and a close.
    rig.ticks.Advance(rig.timings.idle_ms - 1000);
    EXPECT_EQ(lane.ReadFrame(150), "");
    rig.ticks.Advance(1001);
    const std::string doc = lane.ReadDocument();
    EXPECT_EQ(Element(doc, "KLTXReturnCode"), "002004");
    EXPECT_EQ(Element(doc, "TextResponse"), "****Disconnecting****");
    EXPECT_TRUE(lane.ClosedByServer());
}

TEST_F(LoggedIn, DisconnectedLaneLeavesItsRequestsUntilTheDrainEnds) {
    std::string key;
    const CRequest sale = QueueSale(key);
    // The lane drops its connection abruptly while the sale is still Queued.
    lane.Sock().AbortiveClose();
    // The session waits for the outstanding request...
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(rig.registry.Count(), 1);
    // ...and releases it unanswered when the drain time is over.
    rig.ticks.Advance(rig.timings.drain_ms + 1);
    EXPECT_TRUE(WaitFor([&] { return rig.registry.Count() == 0; }));
    EXPECT_TRUE(WaitFor([&] { return rig.Server().SessionCount() == 0; }));
    (void)sale;
}

// The real batch writer on the rig's registry, started when a test lets it run, with what it
// queues for reversal recorded.
class RigWriter final : public ReversalSink {
public:
    // Wires a real DataWriter to the rig's registry and counters, with a log and base directory in
    // a private temporary directory. Reversals come back into this object as the ReversalSink. The
    // writer is built here but only runs after Start.
    explicit RigWriter(Rig& rig) {
        std::filesystem::create_directories(dir_.File("logs"));
        DataWriterSetup setup;
        setup.registry = &rig.registry;
        setup.counters = &rig.counters;
        setup.crypto = &sessiontest::SharedCrypto();
        setup.log = &log_;
        setup.reversals = this;
        setup.baseDirectory = dir_.path();
        setup.periodMs = 10;
        writer_ = std::make_unique<DataWriter>(setup);
    }
    // The destructor body runs before any member is destroyed, so the writer stops while the log
    // and directory it uses still exist.
    ~RigWriter() override { writer_->Stop(); }
    bool Start() { return writer_->Start(); }
    // Reversals are only recorded, as transaction code and reason. mutex_ guards the list so the
    // test can read it while the writer is running.
    void AddReversal(const CRequest& request, const std::string& reason) override {
        std::lock_guard lock(mutex_);
        reversals_.emplace_back(request.tranCodeId, reason);
    }
    std::vector<std::pair<TranCodeId, std::string>> Reversals() {
        std::lock_guard lock(mutex_);
        return reversals_;
    }

private:
    // dir_ must stay declared before log_, because log_'s initializer uses dir_'s path.
    test::TempDir dir_;
    ServerLog log_{dir_.File("logs"), "KLT"};
    std::unique_ptr<DataWriter> writer_;
    std::mutex mutex_;
    std::vector<std::pair<TranCodeId, std::string>> reversals_;
};

// Plays the host worker: the sale claimed and approved, handed on for the writer to record.
void ApproveAtHost(RequestRegistry& registry, BatchCounters& counters, std::int32_t id) {
    // Claims the queued sale, marks it approved and captured with an auth code, and takes the next
    // open record number from the counters. It is then posted with RequestState::SentIp for the
    // batch writer to record.
    CRequest result;
    ASSERT_TRUE(registry.ClaimForHost(id, 0, result));
    result.state = RequestState::Approved;
    result.approved = true;
    result.captured = true;
    result.hostAuthCode = "A1B2C3";
    result.recordNo = counters.NextOpenRecordNo();
    ASSERT_TRUE(registry.PostHostOutcome(id, RequestState::SentIp, result));
}

TEST_F(LoggedIn, GoingOffLineAnswersWhatTheHostApprovedOnceItIsRecorded) {
    std::string key;
    const CRequest sale = QueueSale(key);
    ApproveAtHost(rig.registry, rig.counters, sale.requestId);
    // The writer is built but not started, so the approval is not yet recorded.
    RigWriter writer(rig);

    rig.Server().SetGoingOffLine();
    // Not a word while the approval is not on disk: "going off line" now would leave the lane
    // to sell again what the batch is about to hold.
    EXPECT_EQ(lane.ReadFrame(200), "");
    ASSERT_TRUE(writer.Start());

    // After the writer starts, the approved reply comes first and the 002003 notice second. The
    // batch holds one open item, and nothing was reversed.
    const std::string reply = lane.ReadDocument(key);
    EXPECT_EQ(Element(reply, "CmdStatus"), "Approved");
    EXPECT_EQ(Element(reply, "AuthCode"), "A1B2C3");
    const std::string off = lane.ReadDocument();
    EXPECT_EQ(Element(off, "KLTXReturnCode"), "002003");
    EXPECT_TRUE(lane.ClosedByServer());
    EXPECT_EQ(rig.counters.OpenItems(), 1);
    EXPECT_TRUE(writer.Reversals().empty());
    EXPECT_TRUE(WaitFor([&] { return rig.registry.Count() == 0; }));
}

TEST_F(LoggedIn, GoingOffLineWaitsNoLongerThanTheDrainAndWhatItGaveUpIsReversed) {
    std::string key;
    const CRequest sale = QueueSale(key);
    ApproveAtHost(rig.registry, rig.counters, sale.requestId);

    // The writer does not come: the wait ends with the drain period.
    rig.Server().SetGoingOffLine();
    EXPECT_EQ(lane.ReadFrame(150), "");
    // With no writer, the wait ends one tick past drain_ms with only 002003; the approval is never
    // answered.
    rig.ticks.Advance(rig.timings.drain_ms + 1);
    EXPECT_EQ(Element(lane.ReadDocument(), "KLTXReturnCode"), "002003");
    EXPECT_TRUE(WaitFor([&] { return rig.Server().SessionCount() == 0; }));

    // The approval nobody was told of is left to the writer, which gives it back.
    RequestView view;
    ASSERT_TRUE(rig.registry.View(sale.requestId, view));
    // The registry entry is marked withdrawn. When the writer then runs, it reverses the sale
    // instead of recording it, so no open item remains.
    EXPECT_TRUE(view.withdrawn);
    RigWriter writer(rig);
    ASSERT_TRUE(writer.Start());
    EXPECT_TRUE(WaitFor([&] { return rig.registry.Count() == 0; }));
    using Reversal = std::pair<TranCodeId, std::string>;
    EXPECT_EQ(writer.Reversals(), (std::vector<Reversal>{{TranCodeId::Sale, "Approved but not Recorded"}}));
    EXPECT_EQ(rig.counters.OpenItems(), 0);
}

// ---- batch totals ------------------------------------------------------------------------

void MakeBatch(const std::string& path) {
    // Builds the schema from CreateScript and inserts five rows. Only the two open, unheld rows
    // with status 'A' should count.
    kvCDatabase db;
    db.Open(path);
    db.ExecuteScript(CreateScript());
    const char* rows[] = {
        // open rows that count
        "INSERT INTO BATCH (IsOpen, IsHeld, Status, PurchaseAmount, GratuityAmount, CashBackAmount) VALUES (1, 0, 'A', 10.00, 2.50, NULL)",
        "INSERT INTO BATCH (IsOpen, IsHeld, Status, PurchaseAmount, GratuityAmount, CashBackAmount) VALUES (1, 0, 'A', 5.05, 0, 20.00)",
        // voided, held and closed rows that do not
        "INSERT INTO BATCH (IsOpen, IsHeld, Status, PurchaseAmount) VALUES (1, 0, 'V', 100.00)",
        "INSERT INTO BATCH (IsOpen, IsHeld, Status, PurchaseAmount) VALUES (1, 1, 'A', 200.00)",
        "INSERT INTO BATCH (IsOpen, IsHeld, Status, PurchaseAmount) VALUES (0, 0, 'X', 300.00)",
    };
    for (const char* sql : rows) db.ExecuteScript(sql);
}

// Expected total: 10.00 + 2.50 from the first row plus 5.05 + 20.00 from the second, with the NULL
// cash back adding nothing, gives 37.55 over 2 items. Batch number 7 is shown as "007".
TEST(ClientSessionTotalsTest, BatchSummaryAddsTheOpenRows) {
    Rig rig;
    MakeBatch(rig.database_path);
    rig.counters.SetBatchNumber(7);
    ASSERT_TRUE(rig.Start());
    Lane lane;
    ASSERT_TRUE(lane.Connect(rig.Port()));
    ASSERT_TRUE(lane.LogIn());

    const std::string key = lane.SendRequest(Admin("BatchSummary"), "SUM");
    char mode = '?';
    const std::string doc = lane.ReadDocument(key, &mode);
    EXPECT_EQ(mode, '2');
    EXPECT_EQ(Element(doc, "ResponseOrigin"), "Server");
    EXPECT_EQ(Element(doc, "CmdStatus"), "Success");
    EXPECT_EQ(Element(doc, "UserTraceData"), "SUM");
    EXPECT_EQ(Element(doc, "BatchNo"), "007");
    EXPECT_EQ(Element(doc, "BatchItemCount"), "2");
    EXPECT_EQ(Element(doc, "NetBatchTotal"), "37.55");
    EXPECT_EQ(rig.registry.Count(), 0);
}

TEST(ClientSessionTotalsTest, EmptyBatchAndDatabaseFailures) {
    struct Case {
        const char* name;
        std::string path_suffix;  // relative to the rig's directory
        bool make_schema;
        std::string code;
        std::string text_prefix;
    };
    // An empty schema gives 0 items, 0.00 and batch "001" when no batch number is set. A path
    // under a missing directory gives 002011. A database without tables gives 005556. Both
    // failures come in mode '0' with the trace echoed.
    const Case cases[] = {
        {"empty batch", "", true, "000000", ""},
        {"database cannot be opened", "/no-such-dir/batch.db", false, "002011", "Internal Server Error!  CALL PROVIDER. - "},
        {"no BATCH table", "", false, "005556", "Error!! - "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        // The suffix puts the database file inside a directory that does not exist, so opening it
        // fails.
        if (!c.path_suffix.empty()) rig.database_path += c.path_suffix;
        if (c.make_schema) {
            kvCDatabase db;
            db.Open(rig.database_path);
            db.ExecuteScript(CreateScript());
        }
        ASSERT_TRUE(rig.Start());
        Lane lane;
        ASSERT_TRUE(lane.Connect(rig.Port()));
        ASSERT_TRUE(lane.LogIn());
        const std::string key = lane.SendRequest(Admin("BatchSummary"), "SUM");
        char mode = '?';
        const std::string doc = lane.ReadDocument(key, &mode);
        if (c.code == "000000") {
            EXPECT_EQ(mode, '2');
            EXPECT_EQ(Element(doc, "BatchItemCount"), "0");
            EXPECT_EQ(Element(doc, "NetBatchTotal"), "0.00");
            EXPECT_EQ(Element(doc, "BatchNo"), "001");
        } else {
            EXPECT_EQ(mode, '0');
            EXPECT_EQ(Element(doc, "KLTXReturnCode"), c.code);
            EXPECT_EQ(Element(doc, "TextResponse").rfind(c.text_prefix, 0), 0u) << Element(doc, "TextResponse");
            EXPECT_EQ(Element(doc, "UserTraceData"), "SUM");
        }
    }
}

}  // namespace
}  // namespace vendrix
