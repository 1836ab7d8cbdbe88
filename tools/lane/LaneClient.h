#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/Socket.h"
#include "tools/lane/LaneCrypto.h"
#include "tools/lane/LaneFrameReader.h"
#include "tools/lane/LaneProtocol.h"

namespace vendrix::lane {

// How a lane proves itself at login.
struct LaneLogin {
    std::string pass_phrase;     // pass phrase A, or C with `alternate_key`
    bool alternate_key = false;  // selector "M": the server checks with key C
    std::string password;        // the client/server password, empty when none is configured
};

// One request of a run.
struct LaneRequest {
    std::vector<Item> items;          // the NAME=VALUE list (unused for an abort)
    std::string trace;                // text before the FS; the server echoes it as UserTraceData
    bool abort = false;               // a kind "A" message: no items, no reply of its own
    bool abort_after_queued = false;  // send an abort as soon as the "Queued" reply arrives
};

// One reply document as the lane received it (decrypted when it came encrypted).
struct LaneReply {
    bool encrypted = false;
    std::string document;
    ReplyFields fields;
    bool final = false;  // every reply but a "Queued" acknowledgement
};

// One connection to the server: connect, log in, exchange requests one at a time. Each request
// gets a fresh random session key, wrapped to the server's public key from the greeting, and its
// encrypted replies are opened with that key. The lane only sends card data after the server
// has proved (by answering the lane's own challenge) that it holds the same login key.
//
// Not thread-safe: one thread uses a client. `crypto` must outlive the client; it may be shared
// by many clients on many threads.
class LaneClient {
public:
    explicit LaneClient(const LaneCrypto& crypto) : crypto_(crypto) {}
    LaneClient(const LaneClient&) = delete;
    LaneClient& operator=(const LaneClient&) = delete;

    void SetAlgorithm(SessionAlgorithm algorithm) { algorithm_ = algorithm; }
    // How long to wait for each reply (and for the greeting and login answers).
    void SetReplyTimeout(int timeout_ms) { reply_timeout_ms_ = timeout_ms; }

    // `host` is a dotted IPv4 address or "localhost".
    bool Connect(const std::string& host, std::uint16_t port, int timeout_ms);

    // Reads the greeting, sends the login and checks the server's answer to the lane's challenge.
    bool Login(const LaneLogin& login);

    // Sends one request and reads its replies up to and including the final one. `on_reply`
    // (optional) sees each reply as it arrives. An abort request returns at once with no replies.
    // False on a transport or protocol failure (Error() says which); replies received before
    // the failure are kept in `replies`.
    using ReplySink = std::function<void(const LaneReply&)>;
    bool Exchange(const LaneRequest& request, std::vector<LaneReply>& replies, const ReplySink& on_reply = {});

    void Close() { socket_.Close(); }
    bool Connected() const { return socket_.Valid(); }

    const std::string& Error() const { return error_; }
    // After a refused login: the server's reply fields (code and text), when it sent one.
    const ReplyFields& LoginReply() const { return login_reply_; }

private:
    bool Fail(const std::string& text);
    bool SendAll(const std::string& bytes);
    bool ReadFrame(Frame& frame, int timeout_ms);

    const LaneCrypto& crypto_;
    Socket socket_;
    LaneFrameReader reader_;
    ServerPublicKey server_key_;
    SessionAlgorithm algorithm_ = SessionAlgorithm::Rc4;
    int reply_timeout_ms_ = 120000;
    std::string error_;
    ReplyFields login_reply_;
};

}  // namespace vendrix::lane
