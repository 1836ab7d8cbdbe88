/*
 * Drives the dial backup server against the modem simulator, which it reaches as a network serial
 * port on loopback. Each test queues requests in WaitingDial state in its own registry; the server
 * claims them, dials or reuses a call, and moves each one to DialResponse, DialFailed or
 * DialTimeout. The simulator records every dial and every message. Dials() and its request list
 * therefore show whether a call was kept up, hung up or dialled again. Rule lines given to the
 * simulator shape its side of the exchange: NAK, silence, BUSY, stalls, delays and a dropped
 * carrier.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "HostInterfaceTestEnv.h"
#include "config/ParameterStore.h"
#include "log/ServerLog.h"
#include "platform/Rfc2217Port.h"
#include "support/ScaledTicks.h"
#include "tools/hostsim/ModemSimServer.h"
#include "transaction/DialBackupServer.h"

namespace vendrix {
namespace {

using test::WaitUntil;

// A header record and a detail record; the upload tests queue the first with settlementHeader set
// and the second without.
const std::string kHeader = "E.445566778899000042\x1C@@@@\x1C" "98";
const std::string kDetail = "B.95\x1C" "detail";

// The dial server on a registry of its own, its port a network serial port to the modem
// simulator on loopback.
class DialBackupServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Sets the authorization phone, merchant id and terminal id on top of the defaults before
        // any server starts.
        ParameterStore store = ParameterStore::Defaults();
        ASSERT_TRUE(store.SetValue(kAuthorizationPhone, "5551234"));
        ASSERT_TRUE(store.SetValue(kMerchantId, "445566778899"));
        ASSERT_TRUE(store.SetValue(kTerminalId, "000042"));
        parameters_.Replace(store);
    }

    // The server stops before the simulator and the log last, since the server writes to log_
    // through its context; either pointer may already be null.
    void TearDown() override {
        if (server_) server_->Stop();
        if (sim_) sim_->Stop();
        log_.Stop();
    }

    // DSR and CTS set the lines the simulator reports, which Start checks; each rule line is
    // parsed before the simulator starts, and device_ then names the port read back from Port().
    void StartModem(const std::vector<std::string>& rules, bool dsr = true, bool cts = true) {
        hostsim::ModemSimOptions options;
        options.dsr = dsr;
        options.cts = cts;
        options.receive_buffer = receive_buffer_;
        options.port = modem_port_;
        std::string error;
        for (const auto& r : rules) ASSERT_TRUE(options.rules.AddLine(r, error)) << error;
        sim_ = std::make_unique<hostsim::ModemSimServer>(std::move(options));
        ASSERT_TRUE(sim_->Start(error)) << error;
        device_ = "127.0.0.1:" + std::to_string(sim_->Port());
    }

    // Starts the server on COM `com_port`; `fast_clock` runs the protocol waits 100 times faster.
    bool StartServer(int com_port = 3, bool fast_clock = false) {
        DialServerContext context(registry_, parameters_, counters_, shutdown_, line_);
        const std::string device = device_;
        // Whatever COM number the server asks for, it gets a port to device_ as it stood when the
        // server was built.
        context.make_port = [device](int) { return std::make_unique<Rfc2217Port>(device); };
        context.log = &log_;
        context.scan_ms = 10;
        context.timings.clock = fast_clock ? static_cast<const TickSource*>(&fast_) : &ticks_;
        context.timings.write_ms = write_ms_;  // the port's own clock: not scaled
        server_ = std::make_unique<DialBackupServer>(std::move(context));
        return server_->Start(com_port);
    }

    std::int32_t Queue(CRequest request) {
        // Forcing WaitingDial hands the entry straight to the dial server; Add fills in requestId
        // on this copy, and that id is returned.
        request.state = RequestState::WaitingDial;
        if (request.hostRequest.empty()) request.hostRequest = "auth message";
        registry_.Add(request);
        return request.requestId;
    }

    std::int32_t QueueRecord(const std::string& message, bool header) {
        CRequest r;
        r.kind = RequestKind::Exclusive;
        r.tranCodeId = TranCodeId::BatchClose;
        r.dialMessage = message;
        r.settlementHeader = header;
        return Queue(r);
    }

    // The request once the dial server has moved it on from WaitingDial.
    CRequest Done(std::int32_t id) {
        CRequest out;
        // On a timeout the failure is recorded and the last copy read, still in WaitingDial, is
        // returned.
        EXPECT_TRUE(WaitUntil(
            [&] { return registry_.Get(id, out) && out.state != RequestState::WaitingDial; }, 10000))
            << "request " << id << " still waits";
        return out;
    }

    int Dials() const {
        int n = 0;
        // Counts the dial requests the simulator saw; one dial for several requests means the call
        // stayed up.
        for (const auto& r : sim_->Requests()) n += r.request == "dial" ? 1 : 0;
        return n;
    }

    ServerLog log_{::testing::TempDir(), "DIALTEST"};
    RequestRegistry registry_;
    ParameterHolder parameters_;
    BatchCounters counters_;
    Event shutdown_;
    Event line_;
    test::ScaledTicks fast_{100};
    MonotonicTicks ticks_;
    std::string device_ = "127.0.0.1:1";
    int receive_buffer_ = 0;
    std::uint16_t modem_port_ = 0;
    std::uint32_t write_ms_ = 5000;
    std::unique_ptr<hostsim::ModemSimServer> sim_;
    std::unique_ptr<DialBackupServer> server_;
};

TEST_F(DialBackupServerTest, StartFailsWithThePortsText) {
    struct Case {
        const char* name;
        int com_port;
        bool listening, dsr, cts;
        std::string text;
    };
    const Case cases[] = {
        {"nothing at the port", 3, false, true, true, "Could not Open Com Port 3."},
        {"port number out of range", 0, true, true, true, "Could not Open Com Port 0."},
        {"DSR off", 4, true, false, true,
         "DSR found Inactive on Com Port 4.\r\nMake Sure Corvane Device is Connected and Powered."},
        {"CTS off (an adapter without flow control)", 5, true, true, false,
         "CTS found Inactive on Com Port 5.\r\nYou may have a defective COM Port.\r\nIf you are emulating a COM "
         "Port,(USB to Serial Converter or equivalent)\r\nthe emulation may not fully support Flow "
         "Control.\r\nFlow Control is required.\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without a listener, device_ points at a host that refuses connections, so the port
        // cannot open; the other cases reach the modem but fail on the port number or on a modem
        // line.
        if (c.listening) {
            StartModem({}, c.dsr, c.cts);
        } else {
            device_ = test::RefusingHost();
        }
        EXPECT_FALSE(StartServer(c.com_port));
        EXPECT_EQ(server_->LastErrorText(), c.text);
        EXPECT_FALSE(server_->Running());
        // Each case starts from a fresh server and simulator, so one case's Start cannot affect
        // the next.
        server_.reset();
        if (sim_) sim_->Stop();
        sim_.reset();
    }
    // Port names pad the number to two digits.
    EXPECT_EQ(DialBackupServer::PortName(3), "COM 03");
}

TEST_F(DialBackupServerTest, AuthorizationsAreAnsweredAndInterpretedOverOneCall) {
    StartModem({});
    ASSERT_TRUE(StartServer()) << server_->LastErrorText();
    // line_ is set only once a call is connected, not at Start.
    EXPECT_FALSE(line_.IsSet());

    const CRequest first = Done(Queue(test::CreditSale("lane1")));
    EXPECT_EQ(first.state, RequestState::DialResponse);
    EXPECT_TRUE(first.approved);  // interpreted before it was handed back
    EXPECT_EQ(first.hostAuthCode, "123456");
    EXPECT_TRUE(line_.IsSet());

    const CRequest second = Done(Queue(test::CreditSale("lane2")));
    EXPECT_EQ(second.state, RequestState::DialResponse);
    EXPECT_EQ(Dials(), 1);  // the call stayed up
}

TEST_F(DialBackupServerTest, FailedExchangesTellWhetherTheHostTookTheRequest) {
    struct Case {
        const char* name;
        std::string rule;
        RequestState state;
        std::string text;
    };
    const Case cases[] = {
        {"NAK and no ENQ", "request=modem line=nak", RequestState::DialFailed, ModemLink::kResponseTimeoutText},
        {"no answer after it went out", "request=modem action=none", RequestState::DialTimeout,
         ModemLink::kResponseTimeoutText},
        {"busy", "request=dial action=result text=BUSY", RequestState::DialFailed, "BUSY"},
    };
    // DialFailed marks a request the host did not take (NAK, busy line) and DialTimeout one that
    // went out without an answer; the fast clock cuts the protocol waits 100-fold.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StartModem({c.rule});
        ASSERT_TRUE(StartServer(3, true));
        const CRequest done = Done(Queue(test::DebitSale("lane")));
        EXPECT_EQ(done.state, c.state);
        EXPECT_EQ(done.errorText, c.text);
        EXPECT_FALSE(line_.IsSet());  // a failed exchange hangs up
        // Both sides stop so the next case starts against a new simulator.
        server_->Stop();
        sim_->Stop();
    }
}

TEST_F(DialBackupServerTest, AFrameWhoseWriteTimedOutStillReachesTheHostAndCountsAsSent) {
    // The modem stops reading after CONNECT with a tiny receive window: the frame sits in the
    // connection's queue past the write time-out, and TCP delivers it once the modem reads again.
    receive_buffer_ = 1;
    // A 200 ms write time-out on the unscaled port clock runs out during the simulator's stall.
    write_ms_ = 200;
    StartModem({"request=dial line=stall delay=1500"});
    ASSERT_TRUE(StartServer(3, true));
    CRequest sale = test::DebitSale("lane");
    // A frame large enough to stay queued while the modem is not reading.
    sale.hostRequest = std::string(4000, 'D');
    const CRequest done = Done(Queue(sale));
    EXPECT_EQ(done.state, RequestState::DialTimeout);  // the worker reverses a debit sale
    EXPECT_EQ(done.errorText, ModemLink::kResponseTimeoutText);
    // The stalled frame must still arrive whole once the simulator reads again.
    EXPECT_TRUE(WaitUntil([&] {
        for (const auto& r : sim_->Requests())
            if (r.request == "modem" && r.payload == sale.hostRequest) return true;
        return false;
    }));
}

TEST_F(DialBackupServerTest, StopDropsDtrSoTheModemEndsTheCall) {
    StartModem({});
    ASSERT_TRUE(StartServer());
    EXPECT_EQ(Done(Queue(test::CreditSale("lane"))).state, RequestState::DialResponse);
    EXPECT_EQ(sim_->DtrHangUps(), 0);  // the call stays up for the next request
    server_->Stop();
    // Stop must drop DTR, which the simulator counts as one hang-up.
    EXPECT_TRUE(WaitUntil([&] { return sim_->DtrHangUps() == 1; }));
}

TEST_F(DialBackupServerTest, ALostNetworkPortIsConnectedAgainForTheNextRequest) {
    StartModem({});
    ASSERT_TRUE(StartServer());
    EXPECT_EQ(Done(Queue(test::CreditSale("first"))).state, RequestState::DialResponse);
    // The terminal server goes away, and the call with it; then it is back on the same port.
    modem_port_ = sim_->Port();
    sim_->Stop();
    StartModem({});
    const CRequest next = Done(Queue(test::CreditSale("next")));
    EXPECT_EQ(next.state, RequestState::DialResponse) << next.errorText;
    // The counters belong to each simulator instance: one connection and one dial on the new one.
    EXPECT_EQ(sim_->Connections(), 1);
    EXPECT_EQ(Dials(), 1);  // a new call on the new connection
    log_.Flush();
    std::ifstream in(log_.MainFileName(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // The log names the port and the device and says that the closed connection is being opened
    // again.
    EXPECT_NE(text.str().find("COM 03: network serial port " + device_ +
                              ": connection closed by the server - connecting again."),
              std::string::npos);
}

TEST_F(DialBackupServerTest, AReversalAfterAReversalGetsACallOfItsOwn) {
    StartModem({});
    ASSERT_TRUE(StartServer());
    CRequest reversal = test::DebitSale("rev");
    reversal.tranCodeId = TranCodeId::DebitReversal;
    EXPECT_EQ(Done(Queue(test::DebitSale("sale"))).state, RequestState::DialResponse);
    EXPECT_EQ(Done(Queue(reversal)).state, RequestState::DialResponse);
    EXPECT_EQ(Dials(), 1);  // a reversal may follow a sale on the same call
    server_->Stop();

    // A fresh server on the same simulator, so Dials keeps counting from the first call.
    ASSERT_TRUE(StartServer());
    EXPECT_EQ(Done(Queue(reversal)).state, RequestState::DialResponse);
    EXPECT_EQ(Done(Queue(reversal)).state, RequestState::DialResponse);
    EXPECT_EQ(Dials(), 3);  // the second reversal hung up the first one's call
}

TEST_F(DialBackupServerTest, UploadStartsItsOwnCallAndAnAuthorizationEndsIt) {
    StartModem({});
    ASSERT_TRUE(StartServer());
    EXPECT_EQ(Done(Queue(test::CreditSale("sale"))).state, RequestState::DialResponse);
    ASSERT_EQ(Dials(), 1);

    const CRequest header = Done(QueueRecord(kHeader, true));
    EXPECT_EQ(header.state, RequestState::DialResponse);
    // The header's answer starts with 0, a separator and OK, and its dialMessage is cleared once
    // it has been served.
    EXPECT_EQ(header.hostResponse.substr(0, 4), "0\x1COK");
    EXPECT_TRUE(header.dialMessage.empty());
    EXPECT_EQ(Dials(), 2);  // the header hung up the sale's call
    EXPECT_EQ(Done(QueueRecord(kDetail, false)).state, RequestState::DialResponse);
    EXPECT_EQ(Dials(), 2);  // details follow on the upload call

    EXPECT_EQ(Done(Queue(test::CreditSale("sale"))).state, RequestState::DialResponse);
    EXPECT_EQ(Dials(), 3);  // an authorization ends the upload call first
}

TEST_F(DialBackupServerTest, CarrierLostDuringUploadFailsTheRestOfTheUpload) {
    // The simulator drops the carrier on the first detail record.
    StartModem({"request=modem kind=detail action=drop"});
    ASSERT_TRUE(StartServer());
    EXPECT_EQ(Done(QueueRecord(kHeader, true)).state, RequestState::DialResponse);
    const CRequest lost = Done(QueueRecord(kDetail, false));
    EXPECT_EQ(lost.state, RequestState::DialFailed);
    EXPECT_EQ(lost.errorText, ModemLink::kLostCarrierText);
    // Once the upload's carrier is lost, later detail records fail at once with their own text and
    // without a new dial.
    const CRequest next = Done(QueueRecord(kDetail, false));
    EXPECT_EQ(next.state, RequestState::DialFailed);
    EXPECT_EQ(next.errorText, DialBackupServer::kLostCarrierUploadText);
    EXPECT_EQ(Dials(), 1);
}

TEST_F(DialBackupServerTest, StopEndsAWaitingExchangeAtOnce) {
    StartModem({"request=modem action=none"});
    ASSERT_TRUE(StartServer());
    const std::int32_t id = Queue(test::CreditSale("lane"));
    ASSERT_TRUE(WaitUntil([&] { return sim_->Requests().size() >= 2; }));  // dialled and sent
    const auto start = std::chrono::steady_clock::now();
    server_->Stop();
    // Stop must cut short the wait for an answer that never comes, well within two seconds, and
    // the request must not end as answered.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_FALSE(line_.IsSet());
    CRequest after;
    ASSERT_TRUE(registry_.Get(id, after));
    EXPECT_NE(after.state, RequestState::DialResponse);
}

TEST_F(DialBackupServerTest, AnEntryGivenUpWhileAnotherIsServedIsNotSent) {
    // The host is slow to answer the first sale; meanwhile the other two sessions give theirs up.
    StartModem({"request=modem delay=800"});
    // All three are queued before the server starts; the simulator's delay holds the first
    // exchange while the other two are given up.
    const std::int32_t served = Queue(test::CreditSale("lane1"));
    const std::int32_t withdrawn = Queue(test::CreditSale("lane2"));
    const std::int32_t removed = Queue(test::CreditSale("lane3"));
    ASSERT_TRUE(StartServer()) << server_->LastErrorText();
    auto sent = [&] {
        int n = 0;
        for (const auto& r : sim_->Requests()) n += r.request == "modem" ? 1 : 0;
        return n;
    };
    ASSERT_TRUE(WaitUntil([&] { return sent() == 1; }));
    // Withdraw keeps the entry and marks it failed with kWithdrawnText; Remove deletes it
    // outright.
    ASSERT_TRUE(registry_.Withdraw(withdrawn));
    ASSERT_TRUE(registry_.Remove(removed));

    EXPECT_EQ(Done(served).state, RequestState::DialResponse);
    const CRequest given_up = Done(withdrawn);
    EXPECT_EQ(given_up.state, RequestState::DialFailed);
    EXPECT_EQ(given_up.errorText, DialBackupServer::kWithdrawnText);
    // Nothing comes back for the removed one, and neither went to the host.
    CRequest gone;
    EXPECT_FALSE(registry_.Get(removed, gone));
    EXPECT_EQ(sent(), 1);
}

}  // namespace
}  // namespace vendrix
