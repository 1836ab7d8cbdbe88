/*
 * Tests SecureChannel against the host simulator and RawTlsHost on loopback: connecting by name
 * and by address, certificate checks with verification on and off, handshake and receive
 * time-outs, the stop event, size limits on both directions, record reassembly, and TLS session
 * resumption under TLS 1.2 and 1.3. HttpChannel supplies the response-complete rule the base class
 * asks its subclass for. The fixture starts the security provider with the test authority;
 * SetParameters swaps the whole parameter store, and tests that call it after building a channel
 * show the channel reads the verify setting when it connects. Several tests change the provider's
 * shared TLS context, its maximum version or its check time, for the rest of that test.
 */
#include "host/SecureChannel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <thread>

#include <gtest/gtest.h>

#include "RawTlsHost.h"
#include "log/ServerLog.h"
#include "support/TestCertificates.h"

namespace vendrix {
namespace {

using testing::RawTlsHost;
using testing::SimOptions;
using testing::TestCertificates;

// The channel with a minimal HTTP framing rule, as the protocol layer above it supplies.
class HttpChannel : public SecureChannel {
public:
    using SecureChannel::SecureChannel;
    // Complete only when the head has ended, a Content-Length line sits before the blank line, and
    // the body after it is exactly that long. For "HTTP/1.1 200 OK\r\nContent-Length:
    // 5\r\n\r\nhello" the body starts four bytes past the blank line's index and holds 5 bytes, so
    // it is complete; with no Content-Length it is never complete.
    bool IsResponseComplete() override {
        const std::string& t = ReceivedText();
        std::size_t end = t.find("\r\n\r\n");
        if (end == std::string::npos) return false;
        std::size_t cl = t.find("Content-Length: ");
        if (cl == std::string::npos || cl > end) return false;
        // 16 is the length of "Content-Length: "; stoul reads the digits and stops at the
        // following carriage return.
        return t.size() - (end + 4) == std::stoul(t.substr(cl + 16));
    }
};

// Keep-Alive lets several exchanges run over one connection.
const std::string kDiscovery = "GET /sd/104 HTTP/1.1\r\nHost: x\r\nConnection: Keep-Alive\r\n\r\n";

// The header grows with the digits of the body length: Post("") carries a one-digit "0", so a
// five-digit length makes the request four bytes longer than the empty one plus the body.
std::string Post(const std::string& body) {
    return "POST /sd HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class SecureChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(provider_.Start(TestCertificates::Get().ca_file)) << provider_.LastErrorText();
        SetParameters("Y");
    }

    // A fatal assertion only returns from this helper; the connect time-out is set to 3 on every
    // store.
    void SetParameters(const std::string& verify) {
        ParameterStore store = ParameterStore::Defaults();
        ASSERT_TRUE(store.SetValue(kVerifySslCertificate, verify));
        ASSERT_TRUE(store.SetValue(kIpConnectTimeout, "3"));
        parameters_.Replace(store);
    }

    // EXPECT rather than ASSERT, since gtest's fatal assertions need a function returning void; an
    // empty rule leaves the simulator's defaults.
    std::unique_ptr<hostsim::HostSimServer> StartSim(const hostsim::KeyAndCertificate& cert,
                                                     const std::string& rule = std::string()) {
        hostsim::HostSimOptions options = SimOptions(cert);
        std::string error;
        if (!rule.empty()) {
            EXPECT_TRUE(options.rules.AddLine(rule, error)) << error;
        }
        auto sim = std::make_unique<hostsim::HostSimServer>(std::move(options));
        EXPECT_TRUE(sim->Start(error)) << error;
        return sim;
    }

    SecurityProvider provider_;
    ParameterHolder parameters_;
    Event stop_{Event::Mode::Manual};
    MonotonicTicks ticks_;
    ServerLog log_{::testing::TempDir(), "SECURETEST"};
};

TEST_F(SecureChannelTest, GoodChainConnectsByAddressAndByNameAndExchanges) {
    auto sim = StartSim(TestCertificates::Get().good);
    // Both the address and the name must pass the same certificate check and carry two exchanges
    // each.
    for (const std::string host : {"127.0.0.1", "localhost"}) {
        HttpChannel channel(provider_, parameters_, stop_, ticks_, log_);
        channel.SetHostName(host + ":" + std::to_string(sim->Port()));
        ASSERT_TRUE(channel.Connect()) << channel.LastErrorText();
        EXPECT_TRUE(channel.SessionOpen());
        // Two exchanges on one connection (keep-alive).
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(channel.SendEncrypted(kDiscovery)) << channel.LastErrorText();
            int n = channel.ReceiveResponse(5000);
            ASSERT_GT(n, 0) << channel.LastErrorText();
            // rfind with position 0 is true only when the text starts with the status line.
            EXPECT_EQ(channel.ReceivedText().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
            EXPECT_NE(channel.ReceivedText().find("<URL>" + sim->Url() + "</URL>"), std::string::npos);
        }
        channel.Disconnect();
        EXPECT_FALSE(channel.IsOpen());
        // A second Disconnect on a closed channel must leave it as it was.
        channel.Disconnect();  // repeated: harmless
    }
}

struct BadCertCase {
    const char* name;
    const hostsim::KeyAndCertificate* cert;
    int code;
    const char* more;
};

TEST_F(SecureChannelTest, BadCertificatesRefusedWhenVerifyingAndAcceptedWhenNot) {
    const auto& certs = TestCertificates::Get();
    const BadCertCase cases[] = {
        {"wrong name", &certs.wrong_name, SecureChannel::kCertCnNoMatch, "SSL Certificate Common Name Does Not Match."},
        {"expired", &certs.expired, SecureChannel::kCertExpired, "SSL Certificate is Expired."},
        {"untrusted root", &certs.unknown_root, SecureChannel::kCertUntrustedRoot, "SSL Certificate - Untrusted Root"},
    };
    {
        // A certificate that passed the check for this name is remembered; it stands in for
        // no other certificate presented under the same name.
        auto good = StartSim(certs.good);
        SetParameters("Y");
        HttpChannel passed(provider_, parameters_, stop_, ticks_, log_);
        passed.SetHostName("127.0.0.1:" + std::to_string(good->Port()));
        ASSERT_TRUE(passed.Connect()) << passed.LastErrorText();
        passed.Disconnect();
    }
    // Each bad certificate is refused with its own code and text while checking, then accepted on
    // the same host once checking is off.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sim = StartSim(*c.cert);
        const std::string host = "127.0.0.1:" + std::to_string(sim->Port());

        SetParameters("Y");
        HttpChannel refused(provider_, parameters_, stop_, ticks_, log_);
        refused.SetHostName(host);
        EXPECT_FALSE(refused.Connect());
        EXPECT_EQ(refused.LastErrorCode(), c.code);
        // The error text is the fixed prefix, the decimal code, " more: " and the certificate
        // error's description.
        EXPECT_EQ(refused.LastErrorText(),
                  "VerifyCertificateChain Failed (F) - Error = " + std::to_string(c.code) + " more: " + c.more);
        EXPECT_FALSE(refused.IsOpen());
        EXPECT_FALSE(refused.SessionOpen());

        SetParameters("N");
        HttpChannel accepted(provider_, parameters_, stop_, ticks_, log_);
        accepted.SetHostName(host);
        ASSERT_TRUE(accepted.Connect()) << accepted.LastErrorText();
        ASSERT_TRUE(accepted.SendEncrypted(kDiscovery));
        EXPECT_GT(accepted.ReceiveResponse(5000), 0);
    }
}

// Pins the constant's numeric value and the description texts of three other certificate codes.
TEST_F(SecureChannelTest, NameMismatchCodeIsTheNegativeDecimal) {
    EXPECT_EQ(SecureChannel::kCertCnNoMatch, -2146762481);
    EXPECT_EQ(SecureChannel::CertificateErrorText(SecureChannel::kCertRevoked), "SSL Certificate Has Been Revoked.");
    EXPECT_EQ(SecureChannel::CertificateErrorText(SecureChannel::kCertInvalidPolicy), "CERT_E_UNKNOWN");
    EXPECT_EQ(SecureChannel::CertificateErrorText(SecureChannel::kTrustFail), "TRUST_E_FAIL");
}

TEST_F(SecureChannelTest, HostThatNeverHandshakesFailsWith3103AfterTheBound) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The kernel completes the TCP connection from the backlog, but no handshake bytes ever come
    // back, so only the 200 ms handshake bound ends Connect.
    ASSERT_EQ(::listen(listener, 4), 0);  // the kernel accepts; nobody ever answers
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);

    HttpChannel channel(provider_, parameters_, stop_, ticks_, log_);
    channel.SetHostName("127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
    channel.SetHandshakeTimeout(200);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(channel.Connect());
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(channel.LastErrorCode(), 3103);
    EXPECT_EQ(channel.LastErrorText(), "Server disconnected unexpectedly.");
    // The bound is counted in whole milliseconds of the tick, so it may end up to 1 ms early.
    EXPECT_GE(elapsed, std::chrono::milliseconds(199));
    EXPECT_LT(elapsed, std::chrono::milliseconds(2000));
    EXPECT_FALSE(channel.IsOpen());
    ::close(listener);
}

TEST_F(SecureChannelTest, RefusedPortFailsAtOnceWith3006) {
    // Binding to port zero finds a free port; once closed, a connect there is refused at once
    // rather than waiting.
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(probe);  // nothing listens there now

    HttpChannel channel(provider_, parameters_, stop_, ticks_, log_);
    channel.SetHostName("127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(channel.Connect());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_EQ(channel.LastErrorCode(), 3006);
    EXPECT_EQ(channel.LastErrorText(), "Socket Error Trying to Connect Error 3006");
}

TEST_F(SecureChannelTest, ShutdownEventEndsA35SecondReceiveAtOnce) {
    // The rule action=none makes the simulator read the request and never answer.
    auto sim = StartSim(TestCertificates::Get().good, "action=none");
    HttpChannel channel(provider_, parameters_, stop_, ticks_, log_);
    channel.SetHostName("127.0.0.1:" + std::to_string(sim->Port()));
    ASSERT_TRUE(channel.Connect()) << channel.LastErrorText();
    ASSERT_TRUE(channel.SendEncrypted(kDiscovery));
    // stop_ is a manual-reset event, so once set it stays set, and the 35 s receive must end
    // within 300 ms of it.
    std::thread setter([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stop_.Set();
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(channel.ReceiveResponse(35000), 0);
    auto elapsed = std::chrono::steady_clock::now() - start;
    setter.join();
    EXPECT_LT(elapsed, std::chrono::milliseconds(100 + 300));
    EXPECT_EQ(channel.LastErrorCode(), 3010);
}

TEST_F(SecureChannelTest, MessageOverOneRecordIsRefusedAndNothingIsSent) {
    auto sim = StartSim(TestCertificates::Get().good);
    HttpChannel channel(provider_, parameters_, stop_, ticks_, log_);
    channel.SetHostName("127.0.0.1:" + std::to_string(sim->Port()));
    ASSERT_TRUE(channel.Connect()) << channel.LastErrorText();

    std::string exact;
    // Starts from the body length that would fit if the length took one digit, then shrinks the
    // body a byte at a time: with a five-digit length the first request is four bytes over, and
    // four steps bring it to the limit.
    for (std::size_t body = SecureChannel::kMaxMessageSize - Post("").size(); exact.size() != SecureChannel::kMaxMessageSize; --body)
        exact = Post(std::string(body, 'x'));  // the Content-Length digits take some room
    ASSERT_EQ(exact.size(), SecureChannel::kMaxMessageSize);
    // One byte over the limit is refused with 3107 before anything goes out.
    EXPECT_FALSE(channel.SendEncrypted(exact + "y"));
    EXPECT_EQ(channel.LastErrorCode(), 3107);
    EXPECT_EQ(channel.LastErrorText(), "Message too large to Send!.");

    // Nothing reached the host: the next request is read cleanly, and one of exactly the
    // maximum size goes through.
    ASSERT_TRUE(channel.SendEncrypted(exact)) << channel.LastErrorText();
    ASSERT_GT(channel.ReceiveResponse(5000), 0) << channel.LastErrorText();
    EXPECT_EQ(channel.ReceivedText().rfind("HTTP/1.1 200 OK", 0), 0u);
    EXPECT_NE(channel.ReceivedText().find("StatusCode=\"XMLError\""), std::string::npos);
    ASSERT_EQ(sim->Requests().size(), 1u);
    EXPECT_EQ(sim->Requests()[0].request, "other");
}

TEST_F(SecureChannelTest, ResponseSplitOverManyRecordsIsReassembledAndCloseNotifyAfterItKeepsIt) {
    // The rule split=7 makes the simulator spread its discovery answer over several records and
    // close the session after it.
    auto sim = StartSim(TestCertificates::Get().good, "request=discovery split=7 close=1");
    sim->SetDiscoveryUrls({"https://a.example/sd", "https://b.example/sd", "https://c.example/sd"});
    HttpChannel channel(provider_, parameters_, stop_, ticks_, log_);
    channel.SetHostName("127.0.0.1:" + std::to_string(sim->Port()));
    ASSERT_TRUE(channel.Connect()) << channel.LastErrorText();
    ASSERT_TRUE(channel.SendEncrypted(kDiscovery));
    int n = channel.ReceiveResponse(5000);
    ASSERT_GT(n, 0) << channel.LastErrorText();
    const std::string& text = channel.ReceivedText();
    // ReceiveResponse returns the length of the whole reassembled text.
    EXPECT_EQ(static_cast<std::size_t>(n), text.size());
    EXPECT_NE(text.find("Connection: close"), std::string::npos);
    std::size_t a = text.find("a.example"), b = text.find("b.example"), c = text.find("c.example");
    ASSERT_NE(c, std::string::npos);
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    // The text must end with the closing tag, so no record of the answer was lost to the close
    // that followed it.
    EXPECT_TRUE(text.size() > 4 && text.compare(text.size() - 13, 13, "</Response>\r\n") == 0);

    // The host closed the session after answering: the next receive ends without data.
    std::size_t count = 99;
    // Depending on timing the close is seen as the end of the session or as a time-out; either way
    // no data comes.
    int status = channel.ReceiveAndDecrypt(count, 2000);
    EXPECT_TRUE(status == SecureChannel::kEndOfSession || status == SecureChannel::kReceiveTimedOut) << status;
    EXPECT_EQ(count, 0u);
}

// A dropped connection and a silent host both end with 0 bytes and code 3010; only the silent
// host's text is checked.
TEST_F(SecureChannelTest, DroppedConnectionAndSilentHostReportTheirStatus) {
    auto sim = StartSim(TestCertificates::Get().good, "request=discovery action=drop");
    HttpChannel channel(provider_, parameters_, stop_, ticks_, log_);
    channel.SetHostName("127.0.0.1:" + std::to_string(sim->Port()));
    ASSERT_TRUE(channel.Connect()) << channel.LastErrorText();
    ASSERT_TRUE(channel.SendEncrypted(kDiscovery));
    EXPECT_EQ(channel.ReceiveResponse(5000), 0);
    EXPECT_EQ(channel.LastErrorCode(), 3010);

    HttpChannel silent(provider_, parameters_, stop_, ticks_, log_);
    auto quiet = StartSim(TestCertificates::Get().good, "action=none");
    silent.SetHostName("127.0.0.1:" + std::to_string(quiet->Port()));
    ASSERT_TRUE(silent.Connect());
    ASSERT_TRUE(silent.SendEncrypted(kDiscovery));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(silent.ReceiveResponse(150), 0);
    // The 150 ms receive bound must really be waited out, give or take the tick, before 3010 is
    // reported.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(140));
    EXPECT_EQ(silent.LastErrorCode(), 3010);
    EXPECT_EQ(silent.LastErrorText(), "Timeout Waiting for Verifiable Packet from Host (ReceiveAndDecrypt)");
}

// One connection: connect, one exchange (which also reads the host's session tickets), close.
void ConnectAndExchange(HttpChannel& channel, bool expect_reused) {
    // Whether the session was resumed is known right after Connect; Disconnect at the end lets the
    // next call reconnect the same channel.
    ASSERT_TRUE(channel.Connect()) << channel.LastErrorText();
    EXPECT_EQ(channel.SessionReused(), expect_reused);
    ASSERT_TRUE(channel.SendEncrypted(kDiscovery)) << channel.LastErrorText();
    ASSERT_GT(channel.ReceiveResponse(5000), 0) << channel.LastErrorText();
    EXPECT_EQ(channel.ReceivedText().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    channel.Disconnect();
}

// Both protocol versions resume differently: TLS 1.2 has its session (or ticket) right after
// the handshake, TLS 1.3 only from tickets read after it.
const int kVersions[] = {TLS1_2_VERSION, TLS1_3_VERSION};

// The version cap goes on the provider's shared context and holds for each channel of the
// iteration; the first connection is a full handshake, the next two resume.
TEST_F(SecureChannelTest, CheckedSessionIsResumedAndExchanges) {
    for (int version : kVersions) {
        SCOPED_TRACE(version);
        ASSERT_EQ(SSL_CTX_set_max_proto_version(provider_.Context(), version), 1);
        auto sim = StartSim(TestCertificates::Get().good);
        HttpChannel channel(provider_, parameters_, stop_, ticks_, log_);
        channel.SetHostName("localhost:" + std::to_string(sim->Port()));
        ConnectAndExchange(channel, false);
        ConnectAndExchange(channel, true);
        ConnectAndExchange(channel, true);  // the resumed connection left a session too

        // With TLS 1.3, a connection closed without an exchange never reads the new ticket, and
        // the spent one is not offered again, so the next connect is a full handshake.
        if (version == TLS1_3_VERSION) {
            // Resumed and closed before the host's new ticket was read: the ticket it was
            // resumed with is spent and not offered again.
            ASSERT_TRUE(channel.Connect()) << channel.LastErrorText();
            EXPECT_TRUE(channel.SessionReused());
            channel.Disconnect();
            ConnectAndExchange(channel, false);
        }

        // Another host text is another store.
        HttpChannel by_address(provider_, parameters_, stop_, ticks_, log_);
        by_address.SetHostName("127.0.0.1:" + std::to_string(sim->Port()));
        ConnectAndExchange(by_address, false);
    }
}

// The host needs no request, so the channel only receives; connection two must resume, which the
// host allows by issuing tickets.
TEST_F(SecureChannelTest, HostThatAnswersRightAfterTheHandshakeIsHeard) {
    // The client's last handshake flight waits for the first request; a receive sends it too.
    // The second connection resumes, where TLS 1.2 also ends the handshake on the client's side.
    for (int version : kVersions) {
        SCOPED_TRACE(version);
        ASSERT_EQ(SSL_CTX_set_max_proto_version(provider_.Context(), version), 1);
        // It answers as soon as its side of the handshake is complete, before anything is sent
        // to it, and then waits for the client to hang up.
        RawTlsHost host(
            [](SSL* ssl) {
                const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
                SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
                char buf[256];
                // Keeps reading until the client hangs up, so the connection stays open until
                // Disconnect.
                while (SSL_read(ssl, buf, sizeof buf) > 0) {
                }
            },
            {.connections = 2, .read_request_head = false, .tickets = true});
        HttpChannel channel(provider_, parameters_, stop_, ticks_, log_);
        channel.SetHostName("localhost:" + std::to_string(host.Port()));
        // The same channel is connected twice; only the second connect resumes.
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(channel.Connect()) << channel.LastErrorText();
            EXPECT_EQ(channel.SessionReused(), i == 1);
            ASSERT_GT(channel.ReceiveResponse(5000), 0) << channel.LastErrorText();
            EXPECT_EQ(channel.ReceivedText(), "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
            channel.Disconnect();
        }
    }
}

// The host's certificate names another host, so it passes only with checking off.
TEST_F(SecureChannelTest, UncheckedSessionIsNeverResumedWhenChecking) {
    for (int version : kVersions) {
        SCOPED_TRACE(version);
        ASSERT_EQ(SSL_CTX_set_max_proto_version(provider_.Context(), version), 1);
        auto sim = StartSim(TestCertificates::Get().wrong_name);
        HttpChannel channel(provider_, parameters_, stop_, ticks_, log_);
        channel.SetHostName("127.0.0.1:" + std::to_string(sim->Port()));
        // Set after the channel was built; it still takes effect at Connect.
        SetParameters("N");
        ConnectAndExchange(channel, false);
        ConnectAndExchange(channel, true);  // unchecked connections do resume among themselves

        // Checking on: a full handshake and the check refuses the certificate, every time (a
        // connection refused by the check leaves no session behind either).
        SetParameters("Y");
        // A connection refused by the check stores no session, so the second attempt is again a
        // full handshake and again refused.
        for (int i = 0; i < 2; ++i) {
            EXPECT_FALSE(channel.Connect());
            EXPECT_FALSE(channel.SessionReused());
            EXPECT_EQ(channel.LastErrorCode(), SecureChannel::kCertCnNoMatch);
            EXPECT_FALSE(channel.IsOpen());
        }

        // The unchecked session is still there for unchecked connections.
        SetParameters("N");
        // Checking off again: the session from the unchecked connections is resumed.
        ConnectAndExchange(channel, true);
    }
}

TEST_F(SecureChannelTest, ResumedSessionIsCheckedAgainAtThisMoment) {
    // The verify parameters of the provider's certificate store, which every channel in this test
    // checks chains with.
    X509_VERIFY_PARAM* store_param = X509_STORE_get0_param(SSL_CTX_get_cert_store(provider_.Context()));
    for (int version : kVersions) {
        SCOPED_TRACE(version);
        ASSERT_EQ(SSL_CTX_set_max_proto_version(provider_.Context(), version), 1);
        // Clears the fixed check time left by the previous iteration, so this version's first
        // connections are checked at the current time.
        X509_VERIFY_PARAM_clear_flags(store_param, X509_V_FLAG_USE_CHECK_TIME);
        auto sim = StartSim(TestCertificates::Get().good);
        HttpChannel channel(provider_, parameters_, stop_, ticks_, log_);
        channel.SetHostName("127.0.0.1:" + std::to_string(sim->Port()));
        ConnectAndExchange(channel, false);
        ConnectAndExchange(channel, true);

        // Two years on, the certificate has expired: the resumed session is refused as a new
        // connection would be.
        X509_VERIFY_PARAM_set_time(store_param, std::time(nullptr) + 2L * 365 * 86400);
        EXPECT_FALSE(channel.Connect());
        EXPECT_EQ(channel.LastErrorCode(), SecureChannel::kCertExpired);
        EXPECT_FALSE(channel.IsOpen());
    }
    // Back to checking at the current time once both versions are done.
    X509_VERIFY_PARAM_clear_flags(store_param, X509_V_FLAG_USE_CHECK_TIME);
}

// No port means 443; an empty port, one above 65535, or one with a non-digit is refused.
TEST(SecureChannelHostText, SplitsThePort) {
    std::string name;
    std::uint16_t port = 0;
    EXPECT_TRUE(SecureChannel::SplitHostPort("dw.example.com", name, port));
    EXPECT_EQ(name, "dw.example.com");
    EXPECT_EQ(port, 443);
    EXPECT_TRUE(SecureChannel::SplitHostPort("127.0.0.1:8443", name, port));
    EXPECT_EQ(name, "127.0.0.1");
    EXPECT_EQ(port, 8443);
    EXPECT_FALSE(SecureChannel::SplitHostPort("host:", name, port));
    EXPECT_FALSE(SecureChannel::SplitHostPort("host:70000", name, port));
    EXPECT_FALSE(SecureChannel::SplitHostPort("host:4x3", name, port));
}

}  // namespace
}  // namespace vendrix
