#pragma once
// A lane for the session tests, written with the classic OpenSSL calls rather than the server's
// own code: it reads the greeting, proves the shared key (RC4 with the MD5 of the pass phrase),
// wraps request keys into SIMPLEBLOBs for the server's public key, and opens encrypted replies.
// Also the rig around a real ClientServer: a started key container shared by the test binary,
// a real registry, a test log and a tick source the test moves by hand.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/bn.h>
#include <openssl/md5.h>
#include <openssl/rand.h>
#include <openssl/rc4.h>
#include <openssl/rsa.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/ClientServer.h"
#include "client/ListenerTestSupport.h"
#include "client/SessionContext.h"
#include "config/CriticalStopRecord.h"
#include "config/ParameterStore.h"
#include "crypto/CryptoContext.h"
#include "crypto/Secrets.h"
#include "log/ServerLog.h"
#include "platform/Event.h"
#include "platform/Socket.h"
#include "platform/Tick.h"
#include "transaction/BatchCounters.h"
#include "transaction/RequestRegistry.h"
#include "support/TestLane.h"

namespace vendrix::sessiontest {

// Lane-side cryptography shared with the request tests.
using test::Hex;
using test::Rc4;
using test::ReadPublicKey;
using test::RsaPtr;
using test::Unhex;
using test::WrapRc4Key;

constexpr char FS = '\x1C';
constexpr char STX = '\x02';
constexpr char ETX = '\x03';
constexpr char DC1 = '\x11';
constexpr char DC2 = '\x12';
constexpr char RS = '\x1E';
constexpr char US = '\x1F';

using test::TempDir;

// Test-only values; a deployment gets random ones.
inline Secrets TestSecrets() {
    Secrets s;
    s.passphrase_a = "session test phrase A";
    s.passphrase_c = "session test phrase C";
    s.stored_data_passphrase = "session test stored-data text";
    s.bdk_hex = "0123456789ABCDEFFEDCBA9876543210";
    return s;
}

// One started key container for the whole test binary (making the RSA key takes a moment).
inline CryptoContext& SharedCrypto() {
    struct Holder {
        TempDir dir;
        CryptoContext crypto{[](const std::string&) {}};
        bool started = false;
        Holder() {
            started = crypto.Start(dir.File("vendrix.key"), TestSecrets());
        }
    };
    static Holder holder;
    return holder.crypto;
}

// ---- lane-side cryptography --------------------------------------------------------------

inline std::string Md5(const std::string& text) {
    unsigned char d[MD5_DIGEST_LENGTH];
    MD5(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
    return std::string(reinterpret_cast<char*>(d), sizeof d);
}

inline std::string RandomBytes(std::size_t n) {
    std::string s(n, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), static_cast<int>(n));
    return s;
}

// ---- documents and frames ----------------------------------------------------------------

// The text of the first <name>...</name> element, or "<missing>".
inline std::string Element(const std::string& doc, const std::string& name) {
    const std::string open = "<" + name + ">";
    const std::size_t a = doc.find(open);
    if (a == std::string::npos) return "<missing>";
    const std::size_t b = doc.find("</" + name + ">", a);
    if (b == std::string::npos) return "<missing>";
    return doc.substr(a + open.size(), b - a - open.size());
}

struct Frame {
    char mode = '?';       // '0' clear, '2' encrypted
    std::string payload;   // between STX and ETX
    bool ok = false;       // FS, mode, "00", STX ... ETX
};

inline Frame ParseFrame(const std::string& raw) {
    Frame f;
    if (raw.size() < 6 || raw[0] != FS || raw.compare(2, 2, "00") != 0 || raw[4] != STX || raw.back() != ETX) return f;
    f.mode = raw[1];
    f.payload = raw.substr(5, raw.size() - 6);
    f.ok = true;
    return f;
}

using Items = std::map<std::string, std::string>;

inline std::string JoinItems(const Items& items) {
    std::string out;
    for (const auto& [k, v] : items) {
        if (!out.empty()) out += FS;
        out += k + "=" + v;
    }
    return out;
}

inline Items CreditSale() {
    return {{"TStream", "Transaction"}, {"MerchantID", "445566"},       {"ClientID", "CLIENT-00000007"},
            {"TranType", "Credit"},     {"TranCode", "Sale"},           {"InvoiceNo", "1001"},
            {"RefNo", "1001"},          {"AcctNo", "4111111111111111"}, {"ExpDate", "1225"},
            {"Purchase", "10.00"}};
}

inline Items Admin(const std::string& code) {
    Items items{{"TStream", "Admin"}, {"MerchantID", "445566"}, {"ClientID", "CLIENT-00000007"}, {"TranCode", code}};
    if (code != "ServerVersion") items["TranType"] = "Administrative";
    return items;
}

// ---- the lane ----------------------------------------------------------------------------

class Lane {
public:
    bool Connect(int port) {
        socket_ = Socket::ConnectTcp4("127.0.0.1", static_cast<std::uint16_t>(port), 2000);
        return socket_.Valid();
    }
    Socket& Sock() { return socket_; }

    bool Send(const std::string& text) {
        return socket_.Send(text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }

    // The next frame up to and including its ETX; empty when none comes within `timeout_ms`
    // or the server closed first.
    std::string ReadFrame(int timeout_ms = 3000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            const std::size_t etx = buffer_.find(ETX);
            if (etx != std::string::npos) {
                std::string frame = buffer_.substr(0, etx + 1);
                buffer_.erase(0, etx + 1);
                return frame;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            if (left <= 0 || socket_.WaitReadable(static_cast<int>(left)) != 1) return {};
            char chunk[4096];
            const ssize_t n = socket_.Recv(chunk, sizeof chunk);
            if (n <= 0) return {};
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // The clear document of the next frame (an encrypted one opened with `key`).
    std::string ReadDocument(const std::string& key = {}, char* mode = nullptr, int timeout_ms = 3000) {
        const Frame f = ParseFrame(ReadFrame(timeout_ms));
        if (mode != nullptr) *mode = f.mode;
        if (!f.ok) return {};
        if (f.mode == '2') return Rc4(key, Unhex(f.payload));
        return f.payload;
    }

    // True when the server closes the connection within `timeout_ms` (after any frames).
    bool ClosedByServer(int timeout_ms = 3000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            if (left <= 0 || socket_.WaitReadable(static_cast<int>(left)) != 1) return false;
            char chunk[4096];
            const ssize_t n = socket_.Recv(chunk, sizeof chunk);
            if (n <= 0) return true;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // Reads the greeting document: keeps the server's public key and challenge.
    bool ReadGreeting(std::string* doc_out = nullptr) {
        const std::string doc = ReadDocument();
        if (doc_out != nullptr) *doc_out = doc;
        const std::size_t dc1 = doc.find(DC1);
        const std::size_t dc2 = doc.find(DC2);
        const std::size_t rs = doc.find(RS);
        const std::size_t us = doc.find(US);
        if (dc1 == std::string::npos || dc2 == std::string::npos || rs == std::string::npos || us == std::string::npos) return false;
        rsa_ = ReadPublicKey(doc.substr(dc1, dc2 - dc1 + 1));  // DC1 ... DC2
        challenge_ = Unhex(doc.substr(rs + 1, us - rs - 1));
        return rsa_ != nullptr && challenge_.size() == 16;
    }

    // The proof of the shared key for this connection's challenge.
    std::string Answer(const std::string& pass_phrase) const { return Hex(Rc4(Md5(pass_phrase), challenge_)); }

    // A login message as the lane writes it.
    static std::string LoginText(const std::string& selector, const std::string& answer, const std::string& client_challenge_hex,
                                 const std::string& password, bool with_client_challenge = true) {
        std::string text = "LANE";
        text += FS;
        text += selector;
        text += RS;
        text += answer;
        text += US;
        if (with_client_challenge) {
            text += DC1;
            text += client_challenge_hex;
            text += DC2;
        }
        text += password;
        text += ETX;
        return text;
    }

    // Greeting plus a good login with key A; true when "Login Verified." came back.
    bool LogIn(const std::string& password = {}) {
        if (!ReadGreeting()) return false;
        if (!Send(LoginText("", Answer(TestSecrets().passphrase_a), Hex(RandomBytes(16)), password))) return false;
        return Element(ReadDocument(), "KLTXReturnCode") == "002000";
    }

    // An encrypted request; returns the session key the reply is encrypted with.
    std::string RequestText(const Items& items, const std::string& trace, std::string& key) const {
        key = RandomBytes(16);
        std::string text = trace;
        text += FS;
        text += '2';
        text += DC1;
        text += Hex(WrapRc4Key(rsa_.get(), key));
        text += DC2;
        text += STX;
        text += Hex(Rc4(key, JoinItems(items)));
        text += ETX;
        return text;
    }
    std::string SendRequest(const Items& items, const std::string& trace = "TRACE") {
        std::string key;
        Send(RequestText(items, trace, key));
        return key;
    }

    const std::string& Challenge() const { return challenge_; }

private:
    Socket socket_;
    std::string buffer_;
    RsaPtr rsa_;
    std::string challenge_;
};

// ---- the server side ---------------------------------------------------------------------

class ManualTicks final : public TickSource {
public:
    Tick Now() const override { return now_.load(); }
    void Advance(std::uint32_t ms) { now_.fetch_add(ms); }

private:
    std::atomic<Tick> now_{0xFFFFF000u};  // close to the wrap, so every deadline crosses it
};

inline bool WaitFor(const std::function<bool()>& condition, int timeout_ms = 3000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A ClientServer on a free loopback port with everything it needs.
class Rig {
public:
    Rig() : log_(dir_.File("logs")), critical_(MonotonicTicks::Instance(), dir_.File("CriticalInfo.Dat"), log_) {
        std::filesystem::create_directories(dir_.File("logs"));
        timings.receive_wait_ms = 50;
        timings.reply_poll_ms = 10;
        timings.marker_poll_ms = 10;
        database_path = dir_.File("batch.db");
    }
    ~Rig() { server_.reset(); }

    bool Start(int limit = 20) {
        SessionContext context{SharedCrypto(), registry, parameters, critical_, counters, database_path,
                               shutdown,       log_,     ticks,      timings};
        server_ = std::make_unique<ClientServer>(context);
        WSServerTimings listener;
        listener.limit_one_recheck_ms = 20;
        server_->SetTimings(listener);
        server_->SetConnectionLimit(limit);
        return server_->Start(0) == 0;
    }

    int Port() const { return server_->BoundPort(); }
    ClientServer& Server() { return *server_; }
    void StopServer() { server_.reset(); }

    void UsePassword(const std::string& password) {
        ParameterStore store = parameters.Snapshot();
        store.SetValue(kUsePassword, "Y");
        store.SetValue(kPassword, password);
        parameters.Replace(store);
    }

    std::string LogText() {
        log_.Flush();
        std::ifstream in(log_.MainFileName(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Waits for an entry in `state` and returns a copy.
    bool WaitForEntry(RequestState state, CRequest& out, int timeout_ms = 3000) {
        return WaitFor(
            [&] {
                std::vector<CRequest> all;
                registry.Snapshot(all);
                for (const CRequest& r : all) {
                    if (r.state == state) {
                        out = r;
                        return true;
                    }
                }
                return false;
            },
            timeout_ms);
    }

    // Plays the batch writer for one database check marker.
    bool AnswerMarker(bool written, const std::string& error_text = {}) {
        CRequest marker;
        if (!WaitForEntry(RequestState::DbCheck, marker)) return false;
        return registry.AnswerDbCheck(marker.requestId, written, error_text);
    }

    CriticalStopRecord& Critical() { return critical_; }

    SessionTimings timings;
    RequestRegistry registry;
    ParameterHolder parameters;
    BatchCounters counters;
    Event shutdown{Event::Mode::Manual};
    ManualTicks ticks;
    std::string database_path;

private:
    TempDir dir_;
    ServerLog log_;
    CriticalStopRecord critical_;
    std::unique_ptr<ClientServer> server_;
};

}  // namespace vendrix::sessiontest
