#include "batch/BatchClose.h"
#include "batch/SettlementRecord.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "BatchTestSupport.h"
#include "batch/CBatchSet.h"
#include "config/CriticalStopRecord.h"
#include "config/ParameterStore.h"
#include "host/ClientRefGenerator.h"
#include "host/HostLink.h"
#include "host/HostList.h"
#include "host/SecurityProvider.h"
#include "tools/hostsim/HostSimServer.h"
#include "transaction/ReplyDocument.h"
#include "support/TestCertificates.h"
#include "tools/hostsim/TestCa.h"

namespace vendrix::test {
namespace {

#define FS "\x1C"

// Answers the batch close's dial exchanges the way the dial link does: every entry in
// WaitingDial gets the next answer (DialResponse), or DialFailed when `fail` is set.
class DialStandIn {
public:
    DialStandIn(RequestRegistry& registry, std::string answer) : registry_(registry), answer_(std::move(answer)) {
        thread_ = std::thread([this] { Run(); });
    }
    ~DialStandIn() {
        stop_ = true;
        thread_.join();
    }
    std::atomic<bool> fail{false};
    // Messages and their header flags in arrival order (read after the close has finished).
    std::vector<std::pair<std::string, bool>> Messages() {
        std::lock_guard lock(mutex_);
        return messages_;
    }

private:
    void Run() {
        while (!stop_) {
            const std::uint64_t seen = registry_.Generation();
            std::vector<CRequest> snapshot;
            registry_.Snapshot(snapshot);
            for (CRequest entry : snapshot) {
                if (entry.state != RequestState::WaitingDial) continue;
                {
                    std::lock_guard lock(mutex_);
                    messages_.emplace_back(entry.dialMessage, entry.settlementHeader);
                }
                entry.hostResponse = answer_;
                entry.state = fail ? RequestState::DialFailed : RequestState::DialResponse;
                if (fail) entry.errorText = "Line dropped.";
                registry_.Update(entry.requestId, entry);
            }
            registry_.WaitForChange(seen, 20);
        }
    }

    RequestRegistry& registry_;
    const std::string answer_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::pair<std::string, bool>> messages_;
    std::thread thread_;
};

class BatchCloseTest : public WriterFixture {
protected:
    void SetUp() override {
        WriterFixture::SetUp();
        ASSERT_TRUE(provider_.Start(SimCertificates::Get().ca_file)) << provider_.LastErrorText();
        SetParams({{kMerchantId, "445566778899"},
                   {kTerminalId, "000001"},
                   {kDatawireId, "00011122233344455566"},
                   {kVerifySslCertificate, "Y"},
                   {kIpConnectTimeout, "2"},
                   {kTransportMethod, "0"}});
        link_ = std::make_unique<HostLink>(
            HostLinkContext{provider_, params_, hosts_, shutdown_, nullptr, *log_, ticks_, ticks_});
        critical_ = std::make_unique<CriticalStopRecord>(MonotonicTicks::Instance(), CriticalFile(), *log_);
    }

    void TearDown() override {
        if (writer_) writer_->Stop();
        if (sim_) sim_->Stop();
        WriterFixture::TearDown();
    }

    std::string CriticalFile() const { return dir_.path() + "/CriticalInfo.Dat"; }

    void SetParams(std::initializer_list<std::pair<unsigned, std::string>> values) {
        ParameterStore store = params_.Snapshot();
        for (const auto& [n, v] : values) ASSERT_TRUE(store.SetValue(n, v)) << n << "=" << v;
        params_.Replace(store);
    }

    void StartSim(const std::vector<std::string>& rules = {}) {
        hostsim::HostSimOptions options;
        options.cert_pem = SimCertificates::Get().server.CertificatePem();
        options.key_pem = SimCertificates::Get().server.KeyPem();
        std::string error;
        for (const auto& rule : rules) ASSERT_TRUE(options.rules.AddLine(rule, error)) << rule << ": " << error;
        sim_ = std::make_unique<hostsim::HostSimServer>(std::move(options));
        ASSERT_TRUE(sim_->Start(error)) << error;
        hosts_.SetHosts(sim_->HostText(), "", "", "");
    }

    void StartCloseWriter() {
        DataWriterSetup setup;
        setup.registry = &registry_;
        setup.counters = &counters_;
        setup.crypto = &SharedCrypto();
        setup.parameters = &params_;
        setup.log = log_.get();
        setup.reversals = &reversals_;
        setup.clock = [] { return kNow; };
        setup.baseDirectory = dir_.path();
        const BatchCloseContext close{*link_, refs_, *critical_, params_, shutdown_, &lineConnected_, &counters_, 250};
        setup.batchClose = MakeBatchCloseHandler(close);
        setup.recoverSettlement = MakeSettlementRecovery(close);
        writer_ = std::make_unique<DataWriter>(setup);
        ASSERT_TRUE(writer_->Start()) << writer_->ErrorText();
    }

    // The batch used by most tests: sales of 10.00 and 5.00 and a return of 4.00 (settled), a
    // voided sale and a held PreAuth (not settled).
    void RecordBatch() {
        CRequest sale1 = ApprovedSale("4111111111111111", "1000", "AP0001");
        sale1.indicators = "05AB" + std::string(16, ' ');
        sale1.acqRefData = "P1234567890123456789";
        sale1.swiped = true;
        Record(sale1);
        Record(ApprovedSale("5500000000000004", "500", "AP0002"));
        CRequest ret = ApprovedRequest(TranCodeId::Return, "4012888888881881", "400", "AP0003");
        ret.indicators = "16" + std::string(18, ' ');
        ret.recordNo = counters_.NextOpenRecordNo();
        Record(ret);
        Record(ApprovedSale("4000000000000002", "700", "AP0004"));
        EXPECT_EQ(RunQueued(Queued(TranCodeId::VoidSale, "4000000000000002", "700", "AP0004")).state,
                  RequestState::Recorded);
        heldSequence_ = Record(ApprovedRequest(TranCodeId::PreAuth, "4222222222222", "900", "AP0005"));
    }

    CRequest CloseBatch() {
        CRequest r;
        r.kind = RequestKind::Rejected;  // replies in clear: tests carry no session key
        r.tStream = "Admin";
        r.tranCodeId = TranCodeId::BatchClose;
        r.tranCodeName = CRequest::TranCodeName(TranCodeId::BatchClose);
        r.cardClass = kCardClassBatch;
        r.clientLabel = "lane-9";
        return Submit(r, RequestState::BatchOperation, {RequestState::Recorded, RequestState::BatchFailed});
    }

    std::string Column(const std::string& column, const std::string& account) {
        return Scalar("SELECT " + column + " AS v FROM BATCH WHERE Account = ?", {kvVariant(MaskAccount(account))});
    }

    // Payloads of the settlement requests the simulator received, with their request kinds.
    std::vector<hostsim::RecordedRequest> SettlementRequests() {
        std::vector<hostsim::RecordedRequest> out;
        for (const auto& r : sim_->Requests())
            if (r.request == "initiate" || r.request == "session" || r.request == "terminate") out.push_back(r);
        return out;
    }

    static int Count(const std::string& text, const std::string& what) {
        int n = 0;
        for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size())) ++n;
        return n;
    }

    SecurityProvider provider_;
    ParameterHolder params_;
    HostList hosts_;
    MonotonicTicks ticks_;
    Event shutdown_{Event::Mode::Manual};
    Event lineConnected_{Event::Mode::Manual};
    ClientRefGenerator refs_{[] { return kNow; }};
    std::unique_ptr<HostLink> link_;
    std::unique_ptr<CriticalStopRecord> critical_;
    std::unique_ptr<hostsim::HostSimServer> sim_;
    std::string heldSequence_;
};

const std::string kHeader = "E.445566778899000001" FS "@@@@" FS "98";
const std::string kTrailer = "B.99" FS "@@A`" FS "99" FS "003" FS "00001100";

TEST_F(BatchCloseTest, ThreeRowsSettleInTwoDetailsAndTheBatchCloses) {
    StartSim({"kind=trailer action=settle_ok control=0000077"});
    StartCloseWriter();
    RecordBatch();
    ASSERT_EQ(writer_->BatchNumber(), 1);

    const CRequest out = CloseBatch();
    ASSERT_EQ(out.state, RequestState::Recorded) << out.errorText;
    EXPECT_TRUE(out.adminSuccess);
    EXPECT_EQ(out.adminText, "Batch Closed.");
    EXPECT_EQ(out.controlNo, "OK0000077");
    EXPECT_EQ(out.batchItemCount, "3");
    EXPECT_EQ(out.netBatchTotal, "11.00");
    EXPECT_EQ(out.batchNo, "001");
    EXPECT_TRUE(out.dialMessage.empty());

    // What reached the host: header, two details (records 1, 2 and 3), trailer, terminate, all
    // under one ClientRef and one session.
    const auto reqs = SettlementRequests();
    ASSERT_EQ(reqs.size(), 5u);
    const char* kinds[] = {"initiate", "session", "session", "session", "terminate"};
    for (std::size_t i = 0; i < reqs.size(); ++i) {
        EXPECT_EQ(reqs[i].request, kinds[i]) << i;
        EXPECT_EQ(reqs[i].client_ref, reqs[0].client_ref) << i;
    }
    EXPECT_EQ(reqs[0].payload, kHeader);
    const hostsim::HostMessage first = hostsim::ParseHostMessage(reqs[1].payload);
    ASSERT_EQ(first.records.size(), 2u);
    EXPECT_EQ(first.records[0].code, "05");
    EXPECT_EQ(first.records[0].fields.at(4), "4111111111111111=2812");
    EXPECT_EQ(first.records[0].fields.at(23), "1");
    EXPECT_EQ(first.records[1].fields.at(5), "5500000000000004");
    EXPECT_EQ(first.records[1].fields.at(23), "2");
    // The last detail carries the return alone, byte for byte.
    EXPECT_EQ(reqs[2].payload, "B.95" FS "n@F@" FS "16" FS "400" FS "4012888888881881" FS "1228" FS "0305" FS
                               "AP0003" FS "3" FS);
    EXPECT_EQ(reqs[3].payload, kTrailer);

    // The settled rows are closed with their card data masked; the void keeps "V"; the held
    // PreAuth stays open with its sequence and card data.
    for (const char* account : {"4111111111111111", "5500000000000004", "4012888888881881"}) {
        EXPECT_EQ(Column("Status", account), "X") << account;
        EXPECT_EQ(Column("IsOpen", account), "0") << account;
        EXPECT_EQ(Column("FreeText", account), "Record Closed") << account;
        const std::string eAccount = Column("eAccount", account);
        ASSERT_GT(eAccount.size(), 4u);
        EXPECT_EQ(eAccount, std::string(eAccount.size() - 4, 'X') + eAccount.substr(eAccount.size() - 4));
        EXPECT_EQ(Column("eExpiration", account), "XXXX") << account;
        EXPECT_NE(Column("PostDate", account), "") << account;
    }
    EXPECT_EQ(Column("Status", "4000000000000002"), "V");
    EXPECT_EQ(Column("IsOpen", "4000000000000002"), "0");
    EXPECT_EQ(Column("IsOpen", "4222222222222"), "1");
    EXPECT_EQ(Column("Sequence", "4222222222222"), heldSequence_);
    EXPECT_EQ(Column("Status", "4222222222222"), "A");

    EXPECT_EQ(writer_->BatchNumber(), 2);
    EXPECT_EQ(counters_.BatchNumber(), 2);
    EXPECT_EQ(counters_.OpenItems(), 1);
    EXPECT_FALSE(critical_->IsSet());

    // The reply the lane would get.
    CRequest shown = out;
    shown.kind = RequestKind::Exclusive;
    RequestContext ctx;
    ctx.merchantId = "445566778899";
    const std::string doc = shown.BuildReplyDocument(ctx);
    EXPECT_NE(doc.find("<CmdStatus>Success</CmdStatus>"), std::string::npos) << doc;
    EXPECT_NE(doc.find("<TextResponse>Batch Closed.</TextResponse>"), std::string::npos) << doc;
    EXPECT_NE(doc.find("<NetBatchTotal>11.00</NetBatchTotal>"), std::string::npos) << doc;
    EXPECT_NE(doc.find("<ControlNo>OK0000077</ControlNo>"), std::string::npos) << doc;

    // Card numbers never reach the log; details are not logged at all.
    const std::string log = LogText();
    EXPECT_EQ(log.find("4111111111111111"), std::string::npos);
    EXPECT_EQ(log.find("4012888888881881"), std::string::npos);
    EXPECT_EQ(Count(log, "Connected to [" + sim_->HostText() + "]."), 1);
}

TEST_F(BatchCloseTest, BatchAfter999IsOne) {
    // An open row of batch 999 left by an earlier run.
    const std::string freeText = "1709650000";
    const std::string account = "4111111111111111";
    reader_.ExecuteSQL("INSERT INTO BATCH (BatchNo, Sequence, TranCode, IsOpen, IsHeld, Status, CardType, "
                       "AccountSource, PurchaseAmount, NetDate, FreeText, Account, eAccount, eExpiration) "
                       "VALUES ('999', '00001', 'Sale', 1, 0, 'A', 'VISA', 'K', '3.00', '0305', ?, ?, ?, ?)",
                       false,
                       {kvVariant(freeText), kvVariant(MaskAccount(account)),
                        kvVariant(SharedCrypto().EncryptStrong_db3DES(freeText, account)),
                        kvVariant(SharedCrypto().EncryptStrong_db3DES(freeText, "1228"))});
    StartSim();
    StartCloseWriter();
    ASSERT_EQ(writer_->BatchNumber(), 999);
    const CRequest out = CloseBatch();
    ASSERT_EQ(out.state, RequestState::Recorded) << out.errorText;
    EXPECT_EQ(out.batchNo, "999");
    EXPECT_EQ(writer_->BatchNumber(), 1);
    const auto reqs = SettlementRequests();
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[1].payload, "B.95" FS "n@B@" FS "  " FS "300" FS "4111111111111111" FS "1228" FS "0305" FS "1" FS);
    EXPECT_EQ(reqs[2].payload, "B.99" FS "@@A`" FS "99" FS "001" FS "00000300");
}

TEST_F(BatchCloseTest, HostRefusalLeavesTheBatchOpen) {
    const struct {
        const char* kind;
        std::size_t requests;  // settlement requests the host saw
    } cases[] = {{"header", 1}, {"detail", 2}, {"trailer", 5}};
    StartSim();
    StartCloseWriter();
    RecordBatch();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        hostsim::RuleTable rules;
        std::string error;
        ASSERT_TRUE(rules.AddLine(std::string("kind=") + c.kind +
                                      " action=settle_refuse text=\"BATCH\\x1cOUT\\x0dOF BALANCE\"",
                                  error))
            << error;
        sim_->SetRules(rules);
        sim_->ClearRequests();
        const CRequest out = CloseBatch();
        ASSERT_EQ(out.state, RequestState::Recorded);
        EXPECT_FALSE(out.adminSuccess);
        EXPECT_EQ(out.adminText, "BATCH OUT OF BALANCE");
        EXPECT_EQ(out.controlNo, "");
        EXPECT_EQ(SettlementRequests().size(), c.requests);
        EXPECT_EQ(Column("Status", "4111111111111111"), "A");
        EXPECT_EQ(Column("IsOpen", "4012888888881881"), "1");
        EXPECT_EQ(writer_->BatchNumber(), 1);
        EXPECT_EQ(counters_.OpenItems(), 5);
    }
}

TEST_F(BatchCloseTest, TransportFailureAndEmptyBatch) {
    // No host answers: 4003 with the connection's words; nothing changes.
    hosts_.SetHosts("127.0.0.1:1", "", "", "");
    StartCloseWriter();
    RecordBatch();
    CRequest out = CloseBatch();
    EXPECT_EQ(out.state, RequestState::BatchFailed);
    EXPECT_EQ(out.returnCode, 4003);
    EXPECT_FALSE(out.errorText.empty());
    EXPECT_EQ(Column("IsOpen", "4111111111111111"), "1");
    EXPECT_EQ(writer_->BatchNumber(), 1);
    EXPECT_EQ(Count(LogText(), "RESPONSE from CARDNET INTERFACE ->[" + out.errorText + "] for lane-9"), 1);

    // A failing trailer exchange: 4003 as well, the batch stays open.
    StartSim({"kind=trailer action=returncode code=50012"});
    out = CloseBatch();
    EXPECT_EQ(out.state, RequestState::BatchFailed);
    EXPECT_EQ(out.returnCode, 4003);
    EXPECT_EQ(out.errorText, "DW:50012 Insane Packet (Datawire)");
    EXPECT_EQ(Column("IsOpen", "4111111111111111"), "1");

    // Once settled, nothing is left to settle (the held PreAuth does not count).
    sim_->SetRules(hostsim::RuleTable());
    ASSERT_EQ(CloseBatch().state, RequestState::Recorded);
    out = CloseBatch();
    EXPECT_EQ(out.state, RequestState::BatchFailed);
    EXPECT_EQ(out.returnCode, 4016);
    EXPECT_EQ(writer_->BatchNumber(), 2);
}

TEST_F(BatchCloseTest, RowThatCannotBeMarkedLeadsToTheBlanketClose) {
    StartSim();
    StartCloseWriter();
    RecordBatch();
    reader_.ExecuteScript("CREATE TRIGGER refuse BEFORE UPDATE OF FreeText ON BATCH WHEN NEW.FreeText = "
                          "'Record Closed' BEGIN SELECT RAISE(ABORT, 'disk refused the row'); END;");
    const CRequest out = CloseBatch();
    ASSERT_EQ(out.state, RequestState::Recorded);
    EXPECT_EQ(out.adminText, "Batch Closed.");
    EXPECT_EQ(writer_->BatchNumber(), 2);
    EXPECT_EQ(Count(LogText(), "Database Error During Close Batch (Exception Marking # 1) Attempting Blanket Close\r\n"
                               "disk refused the row"),
              1);
    EXPECT_EQ(Count(LogText(), " Blanket Batch Close Worked - Warning - Voids Also Marked 'X'"), 1);
    EXPECT_EQ(Column("IsOpen", "4111111111111111"), "0");
    EXPECT_EQ(Column("Status", "4111111111111111"), "X");
    EXPECT_EQ(Column("Status", "4000000000000002"), "X");
    EXPECT_EQ(Column("IsOpen", "4222222222222"), "1");
    EXPECT_EQ(counters_.OpenItems(), 1);
    EXPECT_FALSE(critical_->IsSet());
    EXPECT_FALSE(std::filesystem::exists(CriticalFile()));
}

// The host accepts the trailer, then the local close fails even in its blanket form: the lane
// hears of the failure, the critical stop refuses any further close, and the next start closes
// the accepted rows without uploading them again. Over Datawire and over the dial link.
TEST_F(BatchCloseTest, FailedCloseAfterAcceptanceIsClosedOnceAtTheNextStart) {
    const struct {
        const char* name;
        const char* method;
    } cases[] = {{"datawire", "0"}, {"dial", "2"}};
    StartSim();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetParams({{kTransportMethod, c.method}});
        std::filesystem::remove(CriticalFile());
        critical_ = std::make_unique<CriticalStopRecord>(MonotonicTicks::Instance(), CriticalFile(), *log_);
        StartCloseWriter();
        const std::string before = LogText();
        RecordBatch();
        reader_.ExecuteScript("CREATE TRIGGER refuse BEFORE UPDATE OF IsOpen ON BATCH WHEN NEW.IsOpen = 0 "
                              "BEGIN SELECT RAISE(ABORT, 'disk refused the row'); END;");
        sim_->ClearRequests();
        DialStandIn dial(registry_, "0" FS "OK4242");
        // Settlement messages that reached the host over either path, and the trailers among them.
        auto uploads = [&](const char* prefix) {
            std::size_t n = 0;
            for (const auto& r : SettlementRequests()) n += r.payload.rfind(prefix, 0) == 0 ? 1 : 0;
            for (const auto& m : dial.Messages()) n += m.first.rfind(prefix, 0) == 0 ? 1 : 0;
            return n;
        };

        CRequest out = CloseBatch();
        EXPECT_EQ(out.state, RequestState::BatchFailed);
        EXPECT_EQ(out.returnCode, 1500);
        EXPECT_FALSE(out.adminSuccess);
        EXPECT_TRUE(critical_->IsSet());
        const std::string reason =
            "Database Error During Close Batch (Exception Marking # 1) Attempting Blanket Close\r\ndisk refused the row"
            "\r\nDatabase Error During Blanket Batch Attempting to Set Critical Stop Trigger\r\ndisk refused the row";
        // The file holds the reason as one archived string: a length byte, then the text.
        ASSERT_LT(reason.size(), 255u);
        EXPECT_EQ(ReadText(CriticalFile()), std::string(1, static_cast<char>(reason.size())) + reason);
        const std::string log = LogText().substr(before.size());
        // Tried twice, each attempt logging its refusal.
        EXPECT_EQ(Count(log, "Database Error During Close Batch (Exception Marking # 1) Attempting Blanket Close\r\n"
                             "disk refused the row"),
                  2);
        // Nothing of the close was kept; the record says the host has the rows.
        EXPECT_EQ(Column("IsOpen", "4111111111111111"), "1");
        EXPECT_EQ(counters_.OpenItems(), 5);
        EXPECT_EQ(writer_->BatchNumber(), 1);
        EXPECT_EQ(Scalar("SELECT count(*) || ' ' || min(Accepted) || ' ' || max(BatchNo) AS v FROM SETTLEMENT"),
                  "4 1 001");
        EXPECT_EQ(uploads("B.99"), 1u);
        const std::size_t uploaded = uploads("");

        // A second close is refused before anything reaches the host.
        out = CloseBatch();
        EXPECT_EQ(out.state, RequestState::BatchFailed);
        EXPECT_EQ(out.returnCode, 4003);
        EXPECT_EQ(out.errorText, "Critical Stop Condition Detected -- Failed.");
        EXPECT_EQ(uploads(""), uploaded);

        // The operator mends the file and removes the critical stop; the next start closes the
        // accepted rows, and there is nothing left to upload.
        writer_->Stop();
        reader_.ExecuteScript("DROP TRIGGER refuse;");
        std::filesystem::remove(CriticalFile());
        critical_ = std::make_unique<CriticalStopRecord>(MonotonicTicks::Instance(), CriticalFile(), *log_);
        StartCloseWriter();
        EXPECT_EQ(Column("IsOpen", "4111111111111111"), "0");
        EXPECT_EQ(Column("Status", "4000000000000002"), "V");
        EXPECT_EQ(Column("IsOpen", "4222222222222"), "1");
        EXPECT_EQ(Scalar("SELECT count(*) AS v FROM SETTLEMENT"), "0");
        EXPECT_EQ(writer_->BatchNumber(), 2);
        EXPECT_EQ(counters_.OpenItems(), 1);
        EXPECT_FALSE(critical_->IsSet());
        EXPECT_EQ(Count(LogText().substr(before.size()),
                        "Settlement of Batch 001 was Accepted by the Host before the last stop"),
                  1);
        out = CloseBatch();
        EXPECT_EQ(out.returnCode, 4016);
        EXPECT_EQ(uploads(""), uploaded);

        // The next round starts from a fresh file.
        writer_->Stop();
        writer_.reset();
        reader_.ExecuteSQL("DELETE FROM BATCH", true);
    }
}

// The host's answer to the trailer is lost: it may hold the batch. No close uploads it again
// until the operator says what the processor holds; the operator's answer then decides between
// closing it without an upload and uploading it again.
TEST_F(BatchCloseTest, TrailerWhoseAnswerIsLostIsNeverUploadedAgainUnasked) {
    for (const bool settled : {true, false}) {
        SCOPED_TRACE(settled ? "the processor has it" : "the processor has not");
        StartSim({"request=session kind=trailer action=settle_ok cut=60"});
        StartCloseWriter();
        RecordBatch();
        auto trailers = [&] {
            std::size_t n = 0;
            for (const auto& r : SettlementRequests()) n += r.payload.rfind("B.99", 0) == 0 ? 1 : 0;
            return n;
        };

        CRequest out = CloseBatch();
        EXPECT_EQ(out.state, RequestState::BatchFailed);
        EXPECT_EQ(out.returnCode, 4003);
        EXPECT_EQ(trailers(), 1u);
        EXPECT_EQ(Scalar("SELECT count(*) || ' ' || min(Accepted) AS v FROM SETTLEMENT"), "4 2");
        out = CloseBatch();
        EXPECT_EQ(out.returnCode, 4003);
        EXPECT_EQ(out.errorText, BatchClose::UnconfirmedText("001"));
        EXPECT_EQ(trailers(), 1u);
        EXPECT_FALSE(critical_->IsSet());  // sales go on meanwhile
        // A row that went up stays as the host may hold it: voided now, a settled sale would
        // also be reversed.
        const std::string before = Column("TranCode", "5500000000000004") + Column("Status", "5500000000000004");
        EXPECT_EQ(RunQueued(Queued(TranCodeId::VoidSale, "5500000000000004", "500", "AP0002")).returnCode, 4015);
        EXPECT_EQ(Column("TranCode", "5500000000000004") + Column("Status", "5500000000000004"), before);

        // A restart changes nothing until the operator has answered.
        writer_->Stop();
        StartCloseWriter();
        EXPECT_EQ(CloseBatch().errorText, BatchClose::UnconfirmedText("001"));
        writer_->Stop();
        if (settled) {
            SettlementRecord::MarkAccepted(reader_);
        } else {
            SettlementRecord::MarkStarted(reader_);
        }
        sim_->Stop();
        StartSim();
        StartCloseWriter();
        if (settled) {
            EXPECT_EQ(Column("IsOpen", "4111111111111111"), "0");  // closed at the start, not uploaded
            EXPECT_EQ(CloseBatch().returnCode, 4016);
            EXPECT_EQ(trailers(), 0u);
        } else {
            out = CloseBatch();
            EXPECT_TRUE(out.adminSuccess) << out.errorText;
            EXPECT_EQ(out.batchNo, "001");
            EXPECT_EQ(trailers(), 1u);
            EXPECT_EQ(Column("IsOpen", "4111111111111111"), "0");
        }
        EXPECT_EQ(writer_->BatchNumber(), 2);
        EXPECT_EQ(Scalar("SELECT count(*) AS v FROM SETTLEMENT"), "0");

        writer_->Stop();
        writer_.reset();
        sim_->Stop();
        reader_.ExecuteSQL("DELETE FROM BATCH", true);
    }
}

TEST_F(BatchCloseTest, DialPathThroughTheRegistry) {
    // Dial only; then IP with dial backup while the line is up; then IP with dial backup when
    // no Datawire host can be reached.
    const struct {
        const char* method;
        bool lineUp;
        const char* host;
    } cases[] = {{"2", false, ""}, {"1", true, ""}, {"1", false, "127.0.0.1:1"}};
    StartCloseWriter();
    RecordBatch();
    int batch = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("method ") + c.method);
        SetParams({{kTransportMethod, c.method}});
        if (c.lineUp) lineConnected_.Set();
        else lineConnected_.Reset();
        hosts_.SetHosts(c.host, "", "", "");
        // A row to settle each round.
        Record(ApprovedSale("4111111111111111", "1000", "AP0009"));

        DialStandIn dial(registry_, "0" FS "OK4242");
        const CRequest out = CloseBatch();
        ASSERT_EQ(out.state, RequestState::Recorded) << out.errorText;
        EXPECT_TRUE(out.adminSuccess);
        EXPECT_EQ(out.controlNo, "OK4242");
        EXPECT_EQ(writer_->BatchNumber(), ++batch);
        const auto messages = dial.Messages();
        ASSERT_GE(messages.size(), 3u);
        EXPECT_EQ(messages.front(), std::make_pair(kHeader, true));
        for (std::size_t i = 1; i < messages.size(); ++i) EXPECT_FALSE(messages[i].second) << i;
        EXPECT_EQ(messages.back().first.substr(0, 4), "B.99");
    }

    // The dial link fails: 4003 with its words, the batch stays open.
    SetParams({{kTransportMethod, "2"}});
    Record(ApprovedSale("4111111111111111", "1000", "AP0010"));
    DialStandIn dial(registry_, "");
    dial.fail = true;
    const CRequest out = CloseBatch();
    EXPECT_EQ(out.state, RequestState::BatchFailed);
    EXPECT_EQ(out.returnCode, 4003);
    EXPECT_EQ(out.errorText, "Line dropped.");
    EXPECT_EQ(writer_->BatchNumber(), batch);
    EXPECT_EQ(Scalar("SELECT Count(*) AS v FROM BATCH WHERE IsOpen = 1 AND IsHeld = 0"), "1");
}

}  // namespace
}  // namespace vendrix::test

namespace vendrix::test {
namespace {

// A reader holding a shared lock while the close commits (alone, and while a row refuses to be
// marked so that the blanket close runs in the same unit): the close waits for it, the batch
// closes once, and no critical stop is raised.
TEST_F(BatchCloseTest, ReaderHoldingALockNeverBreaksTheClose) {
    const struct {
        const char* name;
        int hold_ms;
        const char* trigger;
    } cases[] = {
        {"no reader", 0, nullptr},
        {"reader during the marking commit", 800, nullptr},
        {"reader during marking and blanket", 800,
         "CREATE TRIGGER refuse BEFORE UPDATE OF FreeText ON BATCH WHEN NEW.FreeText = 'Record Closed' "
         "BEGIN SELECT RAISE(ABORT, 'disk refused the row'); END;"},
    };
    StartSim({"kind=trailer action=settle_ok delay=200"});
    StartCloseWriter();
    int batch = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reader_.ExecuteScript("DROP TRIGGER IF EXISTS refuse;");
        RecordBatch();
        if (c.trigger != nullptr) reader_.ExecuteScript(c.trigger);
        sim_->ClearRequests();
        std::atomic<bool> held{false};
        std::thread reader([&] {
            if (c.hold_ms == 0) return;
            // Takes the lock once the trailer is at the host, i.e. just before the rows are marked.
            for (int i = 0; i < 500; ++i) {
                bool trailer = false;
                for (const auto& r : sim_->Requests()) trailer = trailer || r.payload.rfind("B.99", 0) == 0;
                if (trailer) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            kvCDatabase other;
            other.Open(path_, 8);
            other.ExecuteSQL("BEGIN", true);
            kvCRecordset set(&other);
            set.OpenSQL("SELECT count(*) AS [Count] FROM BATCH");
            held = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(c.hold_ms));
            set.Close();
            other.ExecuteSQL("COMMIT", true);
        });
        const CRequest out = CloseBatch();
        reader.join();
        EXPECT_EQ(held.load(), c.hold_ms > 0);
        EXPECT_EQ(out.state, RequestState::Recorded);
        EXPECT_EQ(out.adminText, "Batch Closed.");
        EXPECT_EQ(writer_->BatchNumber(), ++batch);  // advanced once
        EXPECT_EQ(Scalar("SELECT count(*) AS v FROM BATCH WHERE IsOpen = 1 AND IsHeld = 0"), "0");
        EXPECT_FALSE(critical_->IsSet());
        EXPECT_FALSE(std::filesystem::exists(CriticalFile()));
        // The held PreAuths stay open, one per round.
        EXPECT_EQ(counters_.OpenItems(), batch - 1);
    }
}

}  // namespace
}  // namespace vendrix::test
