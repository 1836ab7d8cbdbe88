/*
 * Plays the server end of the lane exchange against real sockets and real encryption, so lane
 * client code can be driven end to end. The constructor binds a port the system picks and starts
 * an accept thread. Each accepted socket gets its own session thread, kept in sessions_. The
 * destructor stops the listener, then joins the accept thread and the session threads. A session
 * runs the greeting, the login check and then a loop of requests, each message read up to an ETX.
 * Logins and decrypted requests are recorded under mutex_ and read back as copies, while the abort
 * and login counts are atomics.
 */
#pragma once
// The server side of the lane exchange, written for the tests on the product's CryptoContext:
// greeting with the real public key and a random challenge, the login check with key A or C
// and an optional password, then requests opened with DecryptWithBlob and answered with a
// clear "Queued" reply and a final reply sealed with EncryptWithBlob. Real loopback sockets;
// one thread per connection.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "crypto/CryptoContext.h"
#include "support/CryptoTestSupport.h"
#include "crypto/Hex.h"
#include "platform/ListeningSocket.h"
#include "platform/Socket.h"

namespace vendrix::lane::test {

// A lone FS byte, the same separator that ClearFrame and the session's parsing use.
inline const std::string kFsS = "\x1C";

// Builds the reply document with CRLF line ends and tab indents. trace echoes the id that the
// session cut from the request. body goes after CmdResponse and before the closing RStream.
inline std::string Document(const std::string& code, const std::string& status, const std::string& text,
                            const std::string& trace = "", const std::string& body = "") {
    return "<?xml version=\"1.0\"?>\r\n<RStream>\r\n\t<CmdResponse>\r\n\t\t<ResponseOrigin>Server</ResponseOrigin>\r\n"
           "\t\t<KLTXReturnCode>" + code + "</KLTXReturnCode>\r\n\t\t<CmdStatus>" + status +
           "</CmdStatus>\r\n\t\t<TextResponse>" + text + "</TextResponse>\r\n\t\t<UserTraceData>" + trace +
           "</UserTraceData>\r\n\t</CmdResponse>\r\n" + body + "</RStream>\r\n";
}

// A clear frame is FS, the digits 000, STX, the document, then ETX. The sealed final reply in
// Session uses 200 and hex in place of the document.
inline std::string ClearFrame(const std::string& doc) { return "\x1C" "000\x02" + doc + "\x03"; }

// One CryptoContext started in a temp dir with the test secrets, shared by a test suite.
class StartedContext {
public:
    // A failed Start is recorded as a test failure rather than thrown, and it leaves the context
    // unstarted.
    StartedContext() {
        std::string error;
        started_ = context_.Start(dir_.File("vendrix.key"), vendrix::test::TestSecrets(), &error);
        EXPECT_TRUE(started_) << error;
    }
    CryptoContext& Get() { return context_; }
    const vendrix::test::TempDir& Dir() const { return dir_; }

private:
    vendrix::test::TempDir dir_;
    // The context is built with a callback that ignores its string argument.
    CryptoContext context_{[](const std::string&) {}};
    bool started_ = false;
};

class FakeLaneServer {
public:
    struct Options {
        std::string password;          // empty: no password in use
        bool wrong_proof = false;      // answer the lane's challenge with garbage
        // Placed in CmdStatus of the sealed final reply to every request.
        std::string final_status = "Approved";
    };

    // Listening on port 0 lets the system choose a free port, which Port() reads back. Listen runs
    // before the accept thread starts, so connections can be made once the constructor returns.
    FakeLaneServer(CryptoContext& crypto, Options options) : crypto_(crypto), options_(std::move(options)) {
        EXPECT_EQ(listener_.Listen(0, 16), ListeningSocket::Status::Ok);
        accept_thread_ = std::thread([this] { AcceptLoop(); });
    }
    ~FakeLaneServer() {
        // Setting stopping_ before Shutdown makes the accept loop leave on its wakeup. The accept
        // thread is joined first, so the session list stops growing before its threads are joined.
        stopping_ = true;
        listener_.Shutdown();
        accept_thread_.join();
        std::lock_guard lock(mutex_);
        for (auto& t : sessions_) t.join();
    }

    std::uint16_t Port() const { return static_cast<std::uint16_t>(listener_.BoundPort()); }

    // What the server saw, in arrival order.
    std::vector<std::string> Requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::vector<std::string> LoginMessages() {
        std::lock_guard lock(mutex_);
        return logins_;
    }
    // Counts of abort messages and of logins that passed every check, summed over all connections.
    int Aborts() const { return aborts_; }
    int LoginsAccepted() const { return accepted_; }

private:
    void AcceptLoop() {
        for (;;) {
            sockaddr_in peer{};
            Socket s = listener_.Accept(peer);
            // An invalid socket, as after Shutdown, or the stop flag ends the loop.
            if (!s.Valid() || stopping_) return;
            std::lock_guard lock(mutex_);
            // The socket moves into a shared_ptr held by the session's lambda, so it lives as long
            // as that thread's callable.
            sessions_.emplace_back([this, sock = std::make_shared<Socket>(std::move(s))] { Session(*sock); });
        }
    }

    // Bytes up to (not including) the next ETX; false when the lane closed or went quiet.
    static bool ReadMessage(const Socket& s, std::string& pending, std::string& message) {
        // pending carries bytes past the ETX to the next call. With pending "ab", ETX, "cd", the
        // message is "ab" and "cd" waits. A Recv of zero or less ends the read.
        for (;;) {
            const std::size_t etx = pending.find('\x03');
            if (etx != std::string::npos) {
                message = pending.substr(0, etx);
                pending.erase(0, etx + 1);
                return true;
            }
            char buf[1024];
            const ssize_t n = s.Recv(buf, sizeof buf);
            if (n <= 0) return false;
            pending.append(buf, static_cast<std::size_t>(n));
        }
    }

    static void Send(const Socket& s, const std::string& bytes) { s.Send(bytes.data(), bytes.size()); }

    void Session(Socket& s) {
        // Both timeouts are set, so a silent lane makes Recv return and ends the session instead
        // of holding the thread.
        s.SetTimeouts(5000, 5000);
        unsigned char challenge[16];
        ASSERT_TRUE(crypto_.Random(sizeof challenge, challenge));
        // The greeting carries the public key text, then RS, the 16 random bytes as 32 hex digits,
        // then US. The lane must send those bytes back encrypted.
        Send(s, ClearFrame(Document("000000", "Success",
                                    "CONNECTED to KLT_IP! -- Password ?" + crypto_.PublicKeyText() + "\x1E" +
                                        HexEncode(challenge, sizeof challenge) + "\x1F")));
        std::string pending;
        std::string login;
        if (!ReadMessage(s, pending, login)) return;
        {
            std::lock_guard lock(mutex_);
            logins_.push_back(login);
        }
        // The login is cut at separators: an optional key choice between FS and RS, the encrypted
        // challenge in hex between RS and US, and a proof in hex between DC1 and DC2. When a
        // password is set, it comes at the end. A missing US or DC2 fails as a bad challenge
        // answer.
        const std::size_t fs = login.find('\x1C');
        const std::size_t rs = login.find('\x1E');
        const std::size_t us = rs == std::string::npos ? std::string::npos : login.find('\x1F', rs);
        const std::size_t dc1 = login.find('\x11');
        const std::size_t dc2 = dc1 == std::string::npos ? std::string::npos : login.find('\x12', dc1);
        if (us == std::string::npos || dc2 == std::string::npos) {
            Send(s, ClearFrame(Document("002010", "Error", "Password Failed!(Challenge/Response) -- Disconnecting.")));
            return;
        }
        // Key C is used only when exactly "M" sits between an FS that comes before RS and that RS;
        // otherwise key A is used. The same key serves both the challenge check and the proof.
        const bool use_c = fs != std::string::npos && fs < rs && login.substr(fs + 1, rs - fs - 1) == "M";
        auto encrypt = [&](std::string& bytes) {
            std::size_t n = bytes.size();
            auto* p = reinterpret_cast<unsigned char*>(bytes.data());
            return use_c ? crypto_.EncryptC(p, n, n) : crypto_.EncryptA(p, n, n);
        };
        std::string expected(reinterpret_cast<const char*>(challenge), sizeof challenge);
        std::string answer;
        // The expected answer is the challenge encrypted in place with that key. The lane's hex is
        // decoded and must match it byte for byte.
        if (!encrypt(expected) || !HexDecode(login.substr(rs + 1, us - rs - 1), answer) || answer != expected) {
            Send(s, ClearFrame(Document("002010", "Error", "Password Failed!(Challenge/Response) -- Disconnecting.")));
            return;
        }
        const std::size_t n = options_.password.size();
        // The password must be the login's tail, and the login must be at least one byte longer
        // than it. With no password set, this check is skipped.
        if (n > 0 && (login.size() < n + 1 || login.substr(login.size() - n) != options_.password)) {
            Send(s, ClearFrame(Document("002009", "Error", "Password Failed!(Client/Server) -- Disconnecting.")));
            return;
        }
        std::string proof;
        // The proof is hex-decoded, encrypted with the chosen key and returned in hex between RS
        // and US. Bad hex drops the connection without a reply. wrong_proof keeps the length but
        // replaces each byte with 0x5A.
        if (!HexDecode(login.substr(dc1 + 1, dc2 - dc1 - 1), proof) || !encrypt(proof)) return;
        if (options_.wrong_proof) proof.assign(proof.size(), '\x5A');
        ++accepted_;
        Send(s, ClearFrame(Document("002000", "Success", "Login Verified.\x1E" + HexEncode(proof) + "\x1F")));

        std::string message;
        int queued = 0;
        // Each message is either an abort, marked by A right after FS and only counted, or a
        // request. A request has its key blob in hex between DC1 and DC2 and its body after STX.
        // trace is the text before FS, or the whole message when there is no FS.
        while (ReadMessage(s, pending, message)) {
            const std::size_t mfs = message.find('\x1C');
            const std::string trace = message.substr(0, mfs);
            if (mfs != std::string::npos && mfs + 1 < message.size() && message[mfs + 1] == 'A') {
                ++aborts_;
                continue;
            }
            const std::size_t k1 = message.find('\x11');
            const std::size_t k2 = k1 == std::string::npos ? std::string::npos : message.find('\x12', k1);
            const std::size_t stx = message.find('\x02');
            std::string blob;
            std::string items;
            if (k2 == std::string::npos || stx == std::string::npos ||
                !HexDecode(message.substr(k1 + 1, k2 - k1 - 1), blob) ||
                !crypto_.DecryptWithBlob(blob, message.substr(stx + 1), items)) {
                // A request that cannot be opened gets an error reply, and the session keeps
                // reading.
                Send(s, ClearFrame(Document("004011", "Error", "Error occured while decrypting request.", trace)));
                continue;
            }
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(items);
            }
            char text[32];
            // The number counts per connection and wraps at 1000: the first request reads 000, and
            // the 1001st reads 000 again.
            std::snprintf(text, sizeof text, "Queued:045:%03d", queued++ % 1000);
            Send(s, ClearFrame(Document("000000", "Success", text, trace)));
            const std::string body = "\t<TranResponse>\r\n\t\t<AcctNo>XXXXXXXXXXXX1111</AcctNo>\r\n\t</TranResponse>\r\n";
            std::string hex;
            // The final reply is sealed with the request's own blob and framed with 200. If
            // sealing fails, the session ends without sending it.
            if (!crypto_.EncryptWithBlob(blob, Document("000000", options_.final_status, "", trace, body), hex)) return;
            Send(s, "\x1C" "200\x02" + hex + "\x03");
        }
    }

    CryptoContext& crypto_;
    Options options_;
    ListeningSocket listener_;
    std::atomic<bool> stopping_{false};
    std::thread accept_thread_;
    std::mutex mutex_;  // guards sessions_, requests_, logins_
    std::vector<std::thread> sessions_;
    std::vector<std::string> requests_;
    std::vector<std::string> logins_;
    // Atomics because session threads update them while tests read them without the lock.
    std::atomic<int> aborts_{0};
    std::atomic<int> accepted_{0};
};

}  // namespace vendrix::lane::test
