// A host (or anyone in the middle) that answers too much or too slowly: a loopback TLS peer that
// writes exactly the records a test asks for, against the real Datawire channel.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "RawTlsHost.h"
#include "host/DatawireChannel.h"
#include "log/ServerLog.h"
#include "support/TestCertificates.h"

namespace vendrix {
namespace {

using testing::RawTlsHost;
using testing::TestCertificates;

// A tick source where every look at the clock costs `step` milliseconds: a budget of 35 s runs
// out after a bounded number of looks, without waiting 35 s.
class SteppingTicks final : public TickSource {
public:
    explicit SteppingTicks(Tick step) : step_(step) {}
    Tick Now() const override { return now_.fetch_add(step_) + step_; }
    Tick Peek() const { return now_.load(); }

private:
    const Tick step_;
    mutable std::atomic<Tick> now_{1000};
};

class HostileHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::signal(SIGPIPE, SIG_IGN);  // the peer writes on after the channel hangs up
        ASSERT_TRUE(provider_.Start(TestCertificates::Get().ca_file)) << provider_.LastErrorText();
        ParameterStore store = ParameterStore::Defaults();
        ASSERT_TRUE(store.SetValue(kVerifySslCertificate, "Y"));
        ASSERT_TRUE(store.SetValue(kIpConnectTimeout, "3"));
        parameters_.Replace(store);
    }

    SecurityProvider provider_;
    ParameterHolder parameters_;
    Event stop_{Event::Mode::Manual};
    MonotonicTicks ticks_;
    ServerLog log_{::testing::TempDir(), "HOSTILETEST"};
};

const std::string kHead = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n";

TEST_F(HostileHostTest, OversizedAnswerFailsAtOnceAndIsNotKept) {
    const struct Case {
        const char* name;
        std::function<void(RawTlsHost&, SSL*)> answer;
    } cases[] = {
        {"announces 2^31 bytes",
         [](RawTlsHost& host, SSL* ssl) {
             if (!host.Write(ssl, kHead + "Content-Length: 2147483648\r\n\r\n<Response>")) return;
             // Then keeps the link busy, as a host holding the lane would.
             for (int i = 0; i < 20000 && host.Write(ssl, std::string(100, 'x')); ++i) {
                 std::this_thread::sleep_for(std::chrono::milliseconds(1));
             }
         }},
        {"sends without a length",
         [](RawTlsHost& host, SSL* ssl) {
             if (!host.Write(ssl, kHead + "\r\n")) return;
             for (int i = 0; i < 2000 && host.Write(ssl, std::string(16000, 'y')); ++i) {
             }
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawTlsHost* self = nullptr;
        RawTlsHost host([&](SSL* ssl) { c.answer(*self, ssl); });
        self = &host;
        DatawireChannel channel(provider_, parameters_, nullptr, stop_, ticks_, log_);
        channel.SetHostName(host.HostText());
        ASSERT_TRUE(channel.Connect()) << channel.LastErrorText();
        channel.BuildTransactionRequest("PAYLOAD", "0000001V00000001");
        const auto start = std::chrono::steady_clock::now();
        const DatawireResult result = channel.ExchangeTransaction();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(channel.LastErrorCode(), SecureChannel::kResponseTooLarge);
        EXPECT_EQ(channel.LastErrorText(), "Host response larger than 65536 bytes refused.");
        EXPECT_TRUE(channel.ReceivedText().empty());
        // Memory stays bounded: the text never grew much beyond the limit.
        EXPECT_LE(channel.ReceivedText().capacity(), 4 * SecureChannel::kMaxResponseSize);
        channel.Disconnect();
    }
}

TEST_F(HostileHostTest, AnswerTrickledOneByteARecordEndsAtTheResponseDeadline) {
    RawTlsHost* self = nullptr;
    std::atomic<bool> gone{false};
    RawTlsHost host([&](SSL* ssl) {
        if (!self->Write(ssl, kHead + "Content-Length: 60000\r\n\r\n")) return;
        while (!gone.load() && self->Write(ssl, "z")) std::this_thread::sleep_for(std::chrono::microseconds(200));
    });
    self = &host;
    SteppingTicks ticks(25);
    DatawireChannel channel(provider_, parameters_, nullptr, stop_, ticks, log_);
    channel.SetHostName(host.HostText());
    ASSERT_TRUE(channel.Connect()) << channel.LastErrorText();
    channel.BuildTransactionRequest("PAYLOAD", "0000001V00000001");
    const Tick before = ticks.Peek();
    const auto start = std::chrono::steady_clock::now();
    const DatawireResult result = channel.ExchangeTransaction();
    const std::uint32_t spent = TickElapsed(before, ticks.Peek());
    gone = true;
    EXPECT_FALSE(result.ok);
    // The 35 s budget, give or take the few looks at the clock around it.
    EXPECT_GE(spent, 35000u);
    EXPECT_LE(spent, 35000u + 40 * 25);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_GT(host.BytesWritten(), 0);
    channel.Disconnect();
}

TEST_F(HostileHostTest, HandshakeTrickledByteByByteEndsAtItsOneDeadline) {
    // A "host" that sends the first bytes of a TLS record header and then one byte a while,
    // never finishing the record: without one deadline, each byte would start a new wait.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    std::atomic<bool> done{false};
    std::thread peer([&] {
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) return;
        const unsigned char header[] = {0x16, 0x03, 0x03, 0x40, 0x00};
        std::string body(0x4000, '\0');
        ::send(fd, header, sizeof header, MSG_NOSIGNAL);
        for (std::size_t i = 0; i < body.size() && !done.load(); ++i) {
            if (::send(fd, &body[i], 1, MSG_NOSIGNAL) != 1) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::close(fd);
    });
    SecureChannel channel(provider_, parameters_, stop_, ticks_, log_);
    channel.SetHostName("127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
    channel.SetHandshakeTimeout(300);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(channel.Connect());
    const auto elapsed = std::chrono::steady_clock::now() - start;
    done = true;
    peer.join();
    ::close(listener);
    EXPECT_EQ(channel.LastErrorCode(), SecureChannel::kHandshakeIoFailed);
    EXPECT_GE(elapsed, std::chrono::milliseconds(290));
    EXPECT_LT(elapsed, std::chrono::milliseconds(2000));
}

}  // namespace
}  // namespace vendrix
