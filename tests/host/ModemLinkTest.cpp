/*
 * Drives ModemLink, the dial-up path, against the modem simulator on loopback, reached through a
 * network serial port. Each test scripts the simulator's behaviour with rule lines in StartModem,
 * opens an Rfc2217Port to it, then builds the link with Link() on either the real clock or one
 * running 100 times faster, so time-outs of seconds end in tens of milliseconds. Results are
 * judged by the link's return values, its out flags and last error text, and by the requests the
 * simulator logged. Table tests call TearDown between cases, so each case gets a fresh simulator,
 * port and link; gtest calls TearDown once more when the test ends.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/ModemLink.h"
#include "log/ServerLog.h"
#include "platform/ControlChars.h"
#include "platform/Rfc2217Port.h"
#include "support/ScaledTicks.h"
#include "support/TestCertificates.h"
#include "tools/hostsim/ModemSimServer.h"

namespace vendrix {
namespace {

constexpr const char* kAuth = "0.VISA\x1C" "11\x1C" "1000";  // not a real host message: rules match on kind only

// The modem simulator on loopback and a ModemLink on a network serial port to it.
class ModemLinkTest : public ::testing::Test {
protected:
    // A fatal assertion here only returns from this helper, so the test goes on with whatever was
    // set up; dsr and cts are the line states the simulator reports when the port opens.
    void StartModem(const std::vector<std::string>& rules, bool dsr = true, bool cts = true) {
        hostsim::ModemSimOptions options;
        options.dsr = dsr;
        options.cts = cts;
        std::string error;
        // Each rule line is parsed by the simulator's rule set; a line it does not accept fails
        // the test with the parser's own message.
        for (const auto& r : rules) ASSERT_TRUE(options.rules.AddLine(r, error)) << error;
        sim_ = std::make_unique<hostsim::ModemSimServer>(std::move(options));
        ASSERT_TRUE(sim_->Start(error)) << error;
        // The simulator listens on a port of its own choosing, so the device text is built from
        // what it reports after Start.
        port_ = std::make_unique<Rfc2217Port>("127.0.0.1:" + std::to_string(sim_->Port()));
        // Registering stop_ is what lets StopEndsTheExchangeAtOnce and the second half of the
        // streaming test cut a wait short by setting it.
        port_->SetStopEvents({&stop_});
        SerialSettings settings;
        ASSERT_TRUE(port_->Open(settings)) << port_->LastErrorText();
    }

    // A link on the real clock, or on one 100 times faster for the cases that end in a time-out.
    ModemLink& Link(bool fast_clock = false) {
        // The cast gives the conditional operator one pointer type for the scaled and monotonic
        // clocks. Every call builds a new link and destroys the previous one, so a reference from
        // an earlier Link() call must not be used after a later one.
        timings_.clock = fast_clock ? static_cast<const TickSource*>(&fast_) : &ticks_;
        // line_ is the line-connected event; InitDialExchangeAndHangUp shows that HangUp resets
        // it.
        link_ = std::make_unique<ModemLink>(*port_, timings_, log_, &line_);
        return *link_;
    }

    // Keeps only the simulator's "dial" requests, in the order they came, by their description,
    // for example {"ATDT5551234"} after one dial with an empty prefix.
    std::vector<std::string> Dialled() const {
        std::vector<std::string> out;
        for (const auto& r : sim_->Requests())
            if (r.request == "dial") out.push_back(r.description);
        return out;
    }

    // The link was built on *port_, so it is released before the port, and the port before the
    // simulator stops.
    void TearDown() override {
        link_.reset();
        port_.reset();
        if (sim_) sim_->Stop();
        log_.Stop();
    }

    ServerLog log_{::testing::TempDir(), "MODEMTEST"};
    Event stop_;
    Event line_;
    // The clock Link(true) hands to the link: 100 times the real rate, so the 35 s exchange
    // deadline passes in about a third of a second.
    test::ScaledTicks fast_{100};
    MonotonicTicks ticks_;
    // Shared by every link the fixture builds; only the clock field is set here.
    DialTimings timings_;
    std::unique_ptr<hostsim::ModemSimServer> sim_;
    std::unique_ptr<Rfc2217Port> port_;
    std::unique_ptr<ModemLink> link_;
};

// The lines are compared on a freshly opened port: the first port is released, the simulator's
// lines are changed, and a second port opened on the same simulator must report DSR on and CTS
// off.
TEST_F(ModemLinkTest, OpenShowsTheModemLines) {
    StartModem({});
    EXPECT_TRUE(port_->DsrOn());
    EXPECT_TRUE(port_->CtsOn());
    // No call is up yet, so carrier is off right after open.
    EXPECT_FALSE(port_->CarrierOn());
    port_.reset();
    sim_->SetLines(true, false);
    port_ = std::make_unique<Rfc2217Port>("127.0.0.1:" + std::to_string(sim_->Port()));
    SerialSettings settings;
    ASSERT_TRUE(port_->Open(settings));
    EXPECT_TRUE(port_->DsrOn());
    EXPECT_FALSE(port_->CtsOn());
}

TEST_F(ModemLinkTest, InitDialExchangeAndHangUp) {
    StartModem({});
    ModemLink& link = Link();
    ASSERT_TRUE(link.Initialize()) << link.LastErrorText();
    // On success Initialize leaves the modem's "OK" as the last error text.
    EXPECT_EQ(link.LastErrorText(), "OK");
    ASSERT_TRUE(link.Dial("", "5551234")) << link.LastErrorText();
    EXPECT_TRUE(port_->CarrierOn());
    // An empty prefix dials the number straight after ATDT.
    EXPECT_EQ(Dialled(), std::vector<std::string>{"ATDT5551234"});

    std::string answer;
    bool accepted = false;
    ASSERT_TRUE(link.SendDialTransaction(kAuth, answer, accepted)) << link.LastErrorText();
    EXPECT_TRUE(accepted);
    EXPECT_EQ(answer.substr(0, 4), "1\x1C" "AP");
    // The call stays up: a second message goes over it after the host's next ENQ.
    ASSERT_TRUE(link.SendBatchRecord("E.445566778899000042\x1C@@@@\x1C" "98", true, answer)) << link.LastErrorText();
    EXPECT_EQ(answer.substr(0, 4), "0\x1COK");

    // Set by hand so that HangUp's reset of the event can be seen.
    line_.Set();
    EXPECT_TRUE(link.HangUp());
    EXPECT_FALSE(port_->CarrierOn());
    EXPECT_FALSE(line_.IsSet());  // every hang-up resets the line-connected event
    // A prefix is placed between ATDT and the number, as the last logged dial shows.
    ASSERT_TRUE(link.Dial("9,", "5551234"));
    EXPECT_EQ(Dialled().back(), "ATDT9,5551234");
}

// One dial outcome: the rules script the simulator's reply to the dial, text is the last error
// text the failed Dial must leave.
struct DialCase {
    const char* name;
    std::vector<std::string> rules;
    std::string text;
};

// A result line holding a failure word is reported as it came, even with a leading "+"; a line
// with no known word is wrapped and escaped by the link; no reply at all ends, after the dial
// time-out shortened by the fast clock, with the link's no-response text.
TEST_F(ModemLinkTest, DialResultWords) {
    const DialCase cases[] = {
        {"busy", {"request=dial action=result text=BUSY"}, "BUSY"},
        {"no dial tone", {"request=dial action=result text=\"NO DIALTONE\""}, "NO DIALTONE"},
        {"word inside a longer line", {"request=dial action=result text=\"+NO CARRIER\""}, "+NO CARRIER"},
        {"odd line is escaped", {"request=dial action=result text=\"RING? 2\""}, "Failed To Connect.[RING|3f|202]"},
        {"no answer at all", {"request=dial action=none"}, ModemLink::kNoDialResponseText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StartModem(c.rules);
        ModemLink& link = Link(true);
        ASSERT_TRUE(link.Initialize());
        EXPECT_FALSE(link.Dial("", "5551234"));
        EXPECT_EQ(link.LastErrorText(), c.text);
        // Releases link, port and simulator so that the next case's StartModem starts from
        // nothing.
        TearDown();
    }
}

// One framed exchange: ok is what SendDialTransaction must return, accepted the out flag it must
// leave, text the last error text checked only on failure.
struct ExchangeCase {
    const char* name;
    std::vector<std::string> rules;
    bool ok;
    bool accepted;     // after the exchange
    std::string text;  // last error text when it failed
};

// The NAK-only case leaves accepted false while silence and carrier loss leave it true; a bad LRC
// followed by the good frame and a NAK with ENQ in one write both end with an approved answer.
TEST_F(ModemLinkTest, FramedExchangeTable) {
    const ExchangeCase cases[] = {
        {"bad LRC, then the good frame within the deadline", {"request=modem line=bad_lrc"}, true, true, ""},
        {"NAK and no ENQ: the host did not take it", {"request=modem line=nak"}, false, false,
         ModemLink::kResponseTimeoutText},
        {"NAK and ENQ in one write: sent again and answered", {"request=modem line=nak_enq"}, true, true, ""},
        {"silence after the frame went out", {"request=modem action=none"}, false, true,
         ModemLink::kResponseTimeoutText},
        {"carrier lost while waiting", {"request=modem action=drop"}, false, true, ModemLink::kLostCarrierText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StartModem(c.rules);
        ModemLink& link = Link(true);  // 35 s pass in a third of a second
        ASSERT_TRUE(link.Initialize());
        ASSERT_TRUE(link.Dial("", "5551234"));
        std::string answer;
        bool accepted = false;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(link.SendDialTransaction(kAuth, answer, accepted), c.ok);
        // With the fast clock the 35 s response deadline comes well inside this wall-clock bound.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        EXPECT_EQ(accepted, c.accepted);
        if (c.ok) {
            EXPECT_EQ(answer.substr(0, 4), "1\x1C" "AP");
        } else {
            EXPECT_EQ(link.LastErrorText(), c.text);
        }
        TearDown();
    }
}

// The header is refused with a NAK every time, so SendBatchRecord fails in the end; the count of
// "modem" requests at the simulator shows the frame went out again after each NAK.
TEST_F(ModemLinkTest, SettlementHeaderIsResentAtOnceAfterNak) {
    StartModem({"request=modem kind=header line=nak"});
    ModemLink& link = Link(true);
    ASSERT_TRUE(link.Initialize());
    ASSERT_TRUE(link.Dial("", "1"));
    std::string answer;
    EXPECT_FALSE(link.SendBatchRecord("E.445566778899000042\x1C@@@@\x1C" "98", true, answer));
    int sent = 0;
    for (const auto& r : sim_->Requests()) sent += r.request == "modem" ? 1 : 0;
    EXPECT_GE(sent, 2);  // each NAK is answered with the frame again, without waiting for an ENQ
}

// Real clock here, so only the stop event, set 50 ms in from another thread, can end the wait
// within 2 s.
TEST_F(ModemLinkTest, StopEndsTheExchangeAtOnce) {
    StartModem({"request=modem action=none"});
    ModemLink& link = Link();
    ASSERT_TRUE(link.Initialize());
    ASSERT_TRUE(link.Dial("", "1"));
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stop_.Set();
    });
    std::string answer;
    bool accepted = false;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(link.SendDialTransaction(kAuth, answer, accepted));
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));  // not the 35 s
    EXPECT_EQ(link.LastErrorText(), ModemLink::kShuttingDownText);
}

// The simulator answers the init with a stream that never ends a line; the fast clock bounds the
// wait, and the bytes still waiting at the port stay within 64 KiB.
TEST_F(ModemLinkTest, AModemStreamingWithoutLineEndsCannotHoldTheLink) {
    StartModem({"request=init line=stream"});
    ModemLink& link = Link(true);  // the 5 s answer time-out passes in 50 ms
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(link.Initialize());
    EXPECT_EQ(link.LastErrorText(), ModemLink::kNoInitResponseText);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_LE(port_->BytesWaiting(), 64 * 1024);  // what is kept of the stream is bounded

    // A stop ends the wait as promptly, the stream going on.
    ModemLink& slow = Link();
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stop_.Set();
    });
    start = std::chrono::steady_clock::now();
    EXPECT_FALSE(slow.Initialize());
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

}  // namespace
}  // namespace vendrix

namespace vendrix {
namespace {

// The dial link over TLS reaches the host only through a server whose certificate chains to a
// trusted authority and names the host in the device text; any other is refused before a byte
// of the call goes out.
TEST_F(ModemLinkTest, SecurePortTalksOnlyToAVerifiedServer) {
    const auto& certs = testing::TestCertificates::Get();
    struct Case {
        const char* name;
        const hostsim::KeyAndCertificate* cert;
        std::string host;
        std::string ca_file;
        bool works;
    };
    // The first two cases pass by name and by address; an empty CA file means the test authority
    // is in no trust store, so even the good certificate is refused.
    const Case cases[] = {
        {"good certificate by name", &certs.good, "localhost", certs.ca_file, true},
        {"good certificate by address", &certs.good, "127.0.0.1", certs.ca_file, true},
        {"wrong host name", &certs.wrong_name, "localhost", certs.ca_file, false},
        {"untrusted authority", &certs.unknown_root, "localhost", certs.ca_file, false},
        {"expired", &certs.expired, "localhost", certs.ca_file, false},
        {"authority not in the trust store", &certs.good, "localhost", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only certificate and key are set, so the simulator answers with its default rules.
        hostsim::ModemSimOptions options;
        options.cert_pem = c.cert->CertificatePem();
        options.key_pem = c.cert->KeyPem();
        sim_ = std::make_unique<hostsim::ModemSimServer>(std::move(options));
        std::string error;
        ASSERT_TRUE(sim_->Start(error)) << error;
        // The rfc2217s scheme makes MakeSerialPort build a TLS port; the host part is the name the
        // certificate is checked against.
        const std::string device = "rfc2217s://" + c.host + ":" + std::to_string(sim_->Port());
        std::unique_ptr<SerialPort> port = MakeSerialPort(device, c.ca_file);
        port->SetStopEvents({&stop_});
        // No case draws a security warning when the port is made, not even the one with an empty
        // CA file.
        EXPECT_EQ(port->SecurityWarning(), "");
        const bool opened = port->Open(SerialSettings{});
        // The certificate check happens in Open, so a refusal shows up here and nothing after it
        // runs for that case.
        ASSERT_EQ(opened, c.works) << port->LastErrorText();
        if (c.works) {
            timings_.clock = &ticks_;
            // A local link on this case's port, gone before the port is released below.
            ModemLink link(*port, timings_, log_, &line_);
            ASSERT_TRUE(link.Initialize()) << link.LastErrorText();
            ASSERT_TRUE(link.Dial("", "5551234")) << link.LastErrorText();
            std::string answer;
            bool accepted = false;
            ASSERT_TRUE(link.SendDialTransaction(kAuth, answer, accepted)) << link.LastErrorText();
            EXPECT_EQ(answer.substr(0, 4), "1\x1C" "AP");
            EXPECT_TRUE(link.HangUp());
        } else {
            // Besides the refusal text, the simulator logged no request: nothing of the call
            // reached it.
            EXPECT_NE(port->LastErrorText().find("certificate refused"), std::string::npos) << port->LastErrorText();
            EXPECT_TRUE(sim_->Requests().empty());
        }
        // The port is released before its simulator stops; the fixture's link_ and port_ stay
        // empty in this test.
        port.reset();
        sim_->Stop();
    }
}

}  // namespace
}  // namespace vendrix
