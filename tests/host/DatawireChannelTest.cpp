/*
 * Drives a DatawireChannel against a scripted DatawireTestServer whose handler picks each reply.
 * Each test then checks both sides: what the channel returns (result, error code, error text,
 * DatawireError flag, decoded payload) and what the server recorded (raw bytes, escaped payload,
 * host, client ref, connection, session context). Every test follows the same order: start a
 * server, make a channel for its host text, Connect, call a Build...Request method, then call an
 * Exchange... method, which sends the text the build left in RequestText. The fixture's shared
 * shutdown_, hosts_ and params_ let tests raise a stop mid-exchange, watch the host list move, or
 * switch certificate checking.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/DatawireTestEnv.h"
#include "DatawireTestServer.h"
#include "host/DatawireMessages.h"

namespace vendrix::test {
namespace {

// These tests shape every byte of the answer, so they talk to the scripted peer, whose
// self-signed certificate is trusted only where a test says so.
class DatawireChannelTest : public DatawireTestEnv {
protected:
    // The base setup runs first so the parameters exist. Certificate verification is then turned
    // off for every test except the one that sets it back to Y with its own trust anchor.
    void SetUp() override {
        DatawireTestEnv::SetUp();
        SetParams({{kVerifySslCertificate, "N"}});
    }
};

TEST_F(DatawireChannelTest, TransactionTravelsEscapedAndComesBackUnescaped) {
    // The literal is split after \x1C because "\x1C4111" would be read as one hex escape. The
    // payload mixes letters, digits and control bytes, so the escaping shows up on the wire.
    const std::string request_payload = std::string("AUTH\x1C" "4111\x03", 10);
    const std::string reply_payload = std::string("APPROVED 123\x1C\x03", 14);
    DatawireTestServer server([&](const DwRequest&) { return DwReply{200, DwPayloadBody(reply_payload)}; });
    auto ch = MakeChannel(server.HostText());
    ASSERT_TRUE(ch->Connect()) << ch->LastErrorText();
    ch->BuildTransactionRequest(request_payload, "0000001V000500");
    // RequestText is read before the exchange so it can be compared with the bytes the server
    // actually received.
    const std::string sent = ch->RequestText();
    EXPECT_EQ(ch->ExchangeTransaction(), DatawireResult::Success());
    EXPECT_EQ(ch->ReplyPayload(), reply_payload);
    EXPECT_FALSE(ch->DatawireError());
    ch->Disconnect();

    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].raw, sent);  // the bytes on the wire are the built text
    // Each byte that is not a letter or digit travels as '|' plus two lowercase hex digits, and
    // the exchange restores the original bytes in ReplyPayload.
    EXPECT_EQ(requests[0].payload_raw, "AUTH|1c4111|03");
    EXPECT_EQ(requests[0].host, server.HostText());
    EXPECT_EQ(requests[0].client_ref, "0000001V000500");
}

// Each case gets a fresh server and channel. A Datawire-level failure sets both the code and a
// full DW text and raises the flag. An HTTP failure reports code 0, keeps the earlier error code
// and ends the text with the HTTP status.
TEST_F(DatawireChannelTest, EveryPrologueOutcomeSetsCodeTextAndFlag) {
    struct Case {
        const char* name;
        DwReply reply;
        DatawireResult result;
        const char* text;  // expected last error text, or its suffix for HTTP failures
        bool flag;
    } cases[] = {
        {"http 500", {500, "oops"}, {false, 0}, " HTTP:500", false},
        {"auth error", {200, DwEnvelope("AuthenticationError", "")}, {false, 50013},
         "DW:50013 Authentication Error Check DID MID TID", true},
        {"other error", {200, DwEnvelope("OtherError", "")}, {false, 50050}, "DW:50050 Other Error  (Datawire)", true},
        {"empty payload", {200, DwPayloadBody("")}, {false, 50048}, "DW:50048 Bad Response (Datawire)", true},
        {"return code 5", {200, DwPayloadBody("X", "5")}, {false, 5}, "DW:5 Invalid Data Length (Datawire)", true},
        {"ok", {200, DwPayloadBody("X", "000")}, {true, 0}, "", false},
    };
    for (const auto& c : cases) {
        DatawireTestServer server([&](const DwRequest&) { return c.reply; });
        auto ch = MakeChannel(server.HostText());
        ASSERT_TRUE(ch->Connect()) << c.name;
        // Captured before the exchange so the HTTP case can show the code was not overwritten.
        const int code_before = ch->LastErrorCode();
        ch->BuildTransactionRequest("P", "0000001V000500");
        EXPECT_EQ(ch->ExchangeTransaction(), c.result) << c.name;
        EXPECT_EQ(ch->DatawireError(), c.flag) << c.name;
        if (c.result.code != 0) {
            EXPECT_EQ(ch->LastErrorCode(), c.result.code) << c.name;
            EXPECT_EQ(ch->LastErrorText(), c.text) << c.name;
        } else if (!c.result.ok) {
            EXPECT_EQ(ch->LastErrorCode(), code_before) << c.name;  // the code is left as it was
            const std::string t = ch->LastErrorText();
            // Only the tail is compared, because the text before " HTTP:500" is not fixed by this
            // test.
            EXPECT_EQ(t.substr(t.size() - std::string(c.text).size()), c.text) << c.name;
        }
    }
}

// A peer that closes without replying yields Failure(0): no Datawire code, the flag stays false
// and the payload is empty. This is how a lost transport is told apart from a host-reported error.
TEST_F(DatawireChannelTest, HostClosingWithoutAnswerIsATransportFailure) {
    DatawireTestServer server([](const DwRequest&) {
        DwReply r;
        r.drop = true;
        return r;
    });
    auto ch = MakeChannel(server.HostText());
    ASSERT_TRUE(ch->Connect());
    ch->BuildTransactionRequest("P", "0000001V000500");
    EXPECT_EQ(ch->ExchangeTransaction(), DatawireResult::Failure(0));
    EXPECT_FALSE(ch->DatawireError());
    EXPECT_EQ(ch->ReplyPayload(), "");
}

// A stop that begins while the host works on a request does not cut the answer off: the host may
// be approving it, and an approval nobody hears of can be neither recorded nor reversed.
TEST_F(DatawireChannelTest, StopAfterTheRequestWentOutStillTakesTheAnswer) {
    const std::string reply_payload = "APPROVED 123";
    DatawireTestServer server([&](const DwRequest&) {
        // The stop is raised inside the handler, so it begins only after the request has reached
        // the host.
        shutdown_.Set();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // several of the receive's looks
        return DwReply{200, DwPayloadBody(reply_payload)};
    });
    auto ch = MakeChannel(server.HostText());
    // With this set, the exchange must still return Success and the full payload even though the
    // stop is already raised.
    ch->SetAnswerOutlivesStop(true);
    ASSERT_TRUE(ch->Connect()) << ch->LastErrorText();
    ch->BuildTransactionRequest("AUTH", "0000001V000500");
    EXPECT_EQ(ch->ExchangeTransaction(), DatawireResult::Success()) << ch->LastErrorText();
    EXPECT_EQ(ch->ReplyPayload(), reply_payload);
    ch->Disconnect();
}

// The Timeout status maps to code 50011, which is retryable. With retry allowed, the channel
// resends the identical text on the same connection and advances the shared host list from a to b.
TEST_F(DatawireChannelTest, RetryableCodeIsRetriedOnceAndMovesTheHostList) {
    hosts_.SetHosts("a", "b", "", "");
    std::string current;
    hosts_.CurrentHost(current);
    int calls = 0;
    DatawireTestServer server([&](const DwRequest&) {
        // calls counts handler invocations: the first returns a Timeout envelope, any later call a
        // good payload.
        return ++calls == 1 ? DwReply{200, DwEnvelope("Timeout", "")} : DwReply{200, DwPayloadBody("OK2")};
    });
    auto ch = MakeChannel(server.HostText());
    ASSERT_TRUE(ch->Connect());
    ch->BuildTransactionRequest("P", "0000001V000500");
    EXPECT_EQ(ch->ExchangeTransactionWithRetry(true), DatawireResult::Success());
    EXPECT_EQ(ch->ReplyPayload(), "OK2");
    EXPECT_TRUE(ch->DatawireError());  // the first failure's flag stays on the channel
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].raw, requests[1].raw);
    EXPECT_EQ(requests[0].connection, requests[1].connection);  // same connection
    hosts_.CurrentHost(current);
    EXPECT_EQ(current, "b");
}

// The failure is returned unchanged, after exactly one request, when retry is not allowed
// (Timeout, 50011) or the code is outside the retryable set (5 and 50012).
TEST_F(DatawireChannelTest, NoRetryWhenNotAllowedOrNotRetryable) {
    struct Case {
        const char* status;
        const char* return_code;
        bool allowed;
        std::int32_t code;
    } cases[] = {
        {"Timeout", "000", false, 50011},
        {"OK", "5", true, 5},        // 50005 is not retryable
        {"OK", "50012", true, 50012},
    };
    for (const auto& c : cases) {
        DatawireTestServer server([&](const DwRequest&) {
            return DwReply{200, DwEnvelope(c.status, std::string("<ReturnCode>") + c.return_code + "</ReturnCode>")};
        });
        auto ch = MakeChannel(server.HostText());
        ASSERT_TRUE(ch->Connect());
        ch->BuildTransactionRequest("P", "0000001V000500");
        EXPECT_EQ(ch->ExchangeTransactionWithRetry(c.allowed), DatawireResult::Failure(c.code)) << c.status;
        EXPECT_EQ(server.Requests().size(), 1u) << c.status;
    }
}

// Of five URLs only the first four become host texts. The scheme and trailing /sd are dropped, a
// port is kept and a bare host passes unchanged. An empty URL list is a bad response, 50048.
TEST_F(DatawireChannelTest, DiscoveryTakesTheFirstFourUrlsAsHostTexts) {
    DatawireTestServer server([](const DwRequest& r) {
        EXPECT_EQ(r.kind, "Discovery");
        return DwReply{200, DwDiscoveryBody({"https://h1.example.com/sd", "https://h2.example.com:8443/sd",
                                             "h3.example.com", "https://h4.example.com/sd",
                                             "https://h5.example.com/sd"})};
    });
    auto ch = MakeChannel(server.HostText());
    ASSERT_TRUE(ch->Connect());
    ch->BuildDiscoveryRequest();
    EXPECT_EQ(ch->RequestText(), DatawireDiscoveryRequestText(server.HostText()));
    DatawireChannel::HostTexts hosts{};
    EXPECT_EQ(ch->ExchangeDiscovery(hosts), DatawireResult::Success());
    EXPECT_EQ(hosts, (DatawireChannel::HostTexts{"h1.example.com", "h2.example.com:8443", "h3.example.com",
                                                 "h4.example.com"}));

    // SetHandler swaps the reply on the same server, so the second discovery reuses the connection
    // and the request already built.
    server.SetHandler([](const DwRequest&) { return DwReply{200, DwDiscoveryBody({})}; });
    DatawireChannel::HostTexts none{};
    EXPECT_EQ(ch->ExchangeDiscovery(none), DatawireResult::Failure(50048));
}

TEST_F(DatawireChannelTest, PingNeedsAPositiveTransactionTime) {
    // ms is captured by reference, so setting it to 0 later changes what the next ping reply
    // carries without starting a new server.
    int ms = 25;
    DatawireTestServer server([&](const DwRequest& r) {
        EXPECT_EQ(r.kind, "Ping");
        return DwReply{200, DwPingBody(ms)};
    });
    auto ch = MakeChannel(server.HostText());
    ASSERT_TRUE(ch->Connect());
    ch->BuildPingRequest("0000001V000500");
    std::int32_t got = 0;
    EXPECT_EQ(ch->ExchangePing(got), DatawireResult::Success());
    EXPECT_EQ(got, 25);
    ms = 0;
    // A transaction time of 0 is rejected as a bad response even though the HTTP and Datawire
    // statuses are fine. The ping request built earlier is sent again with no new Build call.
    EXPECT_EQ(ch->ExchangePing(got), DatawireResult::Failure(50048));
    EXPECT_EQ(ch->LastErrorText(), "DW:50048 Bad Response (Datawire)");
}

// InitiateSession stores the context the host returns, and each later session request carries it.
// TerminateSession only reports: its WrongSessionContext failure (50006) leaves LastErrorCode,
// DatawireError and the last payload as they were, and it sends an empty payload.
TEST_F(DatawireChannelTest, SessionContextFlowsAndTerminateOnlyReports) {
    DatawireTestServer server([](const DwRequest& r) {
        if (r.kind == "InitiateSession") return DwReply{200, DwPayloadBody("HDR-OK", "000", "CTX-77")};
        if (r.kind == "SessionTransaction") return DwReply{200, DwPayloadBody("DET-OK")};
        return DwReply{200, DwEnvelope("WrongSessionContext", "")};
    });
    auto ch = MakeChannel(server.HostText());
    ASSERT_TRUE(ch->Connect());
    ch->BuildInitiateSessionRequest("HDR", "0000009V000500");
    EXPECT_EQ(ch->ExchangeSession(true), DatawireResult::Success());
    EXPECT_EQ(ch->SessionContext(), "CTX-77");
    EXPECT_EQ(ch->ReplyPayload(), "HDR-OK");

    ch->BuildSessionTransactionRequest("DET", "0000009V000500");
    EXPECT_EQ(ch->ExchangeSession(false), DatawireResult::Success());
    EXPECT_EQ(ch->ReplyPayload(), "DET-OK");

    const int code_before = ch->LastErrorCode();
    ch->BuildTerminateSessionRequest("0000009V000500");
    EXPECT_EQ(ch->ExchangeTerminate(), DatawireResult::Failure(50006));
    EXPECT_EQ(ch->LastErrorCode(), code_before);
    EXPECT_FALSE(ch->DatawireError());
    EXPECT_EQ(ch->ReplyPayload(), "DET-OK");  // the terminate does not touch the payload

    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].session_context, "CTX-77");
    EXPECT_EQ(requests[2].session_context, "CTX-77");
    EXPECT_EQ(requests[2].payload_raw, "");
}

// An initiate reply that lacks a session context fails as a bad response even though its HTTP and
// Datawire status are fine.
TEST_F(DatawireChannelTest, InitiateWithoutSessionContextIsABadResponse) {
    DatawireTestServer server([](const DwRequest&) { return DwReply{200, DwPayloadBody("HDR-OK")}; });
    auto ch = MakeChannel(server.HostText());
    ASSERT_TRUE(ch->Connect());
    ch->BuildInitiateSessionRequest("HDR", "0000009V000500");
    EXPECT_EQ(ch->ExchangeSession(true), DatawireResult::Failure(50048));
    EXPECT_EQ(ch->ReplyPayload(), "HDR-OK");  // the payload stays decoded
    EXPECT_EQ(ch->SessionContext(), "");
}

// ConnectionClose follows the latest reply's Connection header. After a close the test connects
// again and reuses the built request. close is captured by reference, so the second reply keeps
// the connection open.
TEST_F(DatawireChannelTest, ConnectionCloseHeaderSetsTheFlag) {
    bool close = true;
    DatawireTestServer server([&](const DwRequest&) {
        DwReply r{200, DwPayloadBody("X")};
        r.close = close;
        return r;
    });
    auto ch = MakeChannel(server.HostText());
    ASSERT_TRUE(ch->Connect());
    ch->BuildTransactionRequest("P", "0000001V000500");
    EXPECT_TRUE(ch->ExchangeTransaction().ok);
    EXPECT_TRUE(ch->ConnectionClose());
    close = false;
    ASSERT_TRUE(ch->Connect());
    EXPECT_TRUE(ch->ExchangeTransaction().ok);
    EXPECT_FALSE(ch->ConnectionClose());
}

// The channel is built directly, with a SecurityProvider that trusts the test server's
// certificate, so verification set to Y succeeds. Host name and service id are therefore set by
// hand.
TEST_F(DatawireChannelTest, VerifiedCertificateIsAcceptedWithTheTestAnchor) {
    SecurityProvider trusting;
    ASSERT_TRUE(trusting.Start(DatawireTestServer::CertificateFile())) << trusting.LastErrorText();
    SetParams({{kVerifySslCertificate, "Y"}});
    DatawireTestServer server([](const DwRequest&) { return DwReply{200, DwPayloadBody("V")}; });
    DatawireChannel ch(trusting, params_, nullptr, shutdown_, ticks_, *log_);
    ch.SetHostName(server.HostText());
    ch.SetServiceId("104");
    ASSERT_TRUE(ch.Connect()) << ch.LastErrorCode() << " " << ch.LastErrorText();
    ch.BuildTransactionRequest("P", "0000001V000500");
    EXPECT_TRUE(ch.ExchangeTransaction().ok);
}

}  // namespace
}  // namespace vendrix::test
