/*
 * Implements the lane's side of a server connection. Connect opens TCP to a literal IPv4 address.
 * Login reads the greeting, answers the server's RC4 challenge with a key derived from the pass
 * phrase, sends the lane's own challenge, and checks the server's proof. Exchange encrypts each
 * request under a fresh session key wrapped to the greeting's RSA key, then reads frames until a
 * reply that is not "Queued". ReadFrame and SendAll are the shared transport. reader_ keeps
 * unparsed bytes across calls, and every failure goes through Fail into error_. Calls must run in
 * the order Connect, Login, then Exchange.
 */
#include "tools/lane/LaneClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace vendrix::lane {

namespace {

// Only literal addresses (and "localhost"): name resolution would consult the resolver's
// environment variables, and the lane reads none.
bool ResolveIpv4(const std::string& host, std::string& dotted) {
    if (host == "localhost") {
        dotted = "127.0.0.1";
        return true;
    }
    in_addr addr{};
    if (::inet_pton(AF_INET, host.c_str(), &addr) != 1) return false;
    dotted = host;
    return true;
}

// The unsigned cast matters where char is signed: bytes 0x80 and above would otherwise compare
// below 0x20. Only bytes below 0x20 and DEL count as control characters.
bool HasControl(const std::string& s) {
    for (char c : s) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
    }
    return false;
}

}  // namespace

// The message is recorded and false is returned, so callers can write "return Fail(...)". error_
// stays set until the next Connect, Login or Exchange clears it.
bool LaneClient::Fail(const std::string& text) {
    error_ = text;
    return false;
}

bool LaneClient::Connect(const std::string& host, std::uint16_t port, int timeout_ms) {
    error_.clear();
    // Bytes buffered from an earlier connection must not be parsed as the start of this one.
    reader_ = LaneFrameReader();
    std::string dotted;
    if (!ResolveIpv4(host, dotted)) return Fail("'" + host + "' is not a dotted IPv4 address");
    socket_ = Socket::ConnectTcp4(dotted, port, timeout_ms);
    if (!socket_.Valid()) {
        return Fail("cannot connect to " + dotted + ":" + std::to_string(port) + ": " + std::strerror(errno));
    }
    return true;
}

bool LaneClient::SendAll(const std::string& bytes) {
    // The timeouts are set again on every call, so a changed SetReplyTimeout takes effect from the
    // next send.
    socket_.SetTimeouts(0, static_cast<std::uint32_t>(reply_timeout_ms_));
    std::size_t sent = 0;
    // Partial sends are normal, so the loop keeps going until every byte is written. A send
    // interrupted by a signal is retried.
    while (sent < bytes.size()) {
        const ssize_t n = socket_.Send(bytes.data() + sent, bytes.size() - sent);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return Fail(std::string("sending to the server failed: ") + std::strerror(errno));
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

bool LaneClient::ReadFrame(Frame& frame, int timeout_ms) {
    using Clock = std::chrono::steady_clock;
    // The deadline is fixed once. Each wait uses only the time left, so several partial reads
    // cannot stretch the total beyond timeout_ms.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        std::string why;
        // Bytes already buffered are parsed before waiting. If two frames arrived in one read, the
        // second is returned without touching the socket.
        switch (reader_.Next(frame, why)) {
            case LaneFrameReader::Result::Frame: return true;
            case LaneFrameReader::Result::Malformed: return Fail(why);
            case LaneFrameReader::Result::NeedMore: break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // The seconds use integer division: 120000 ms reads "120 s" and 1500 ms reads "1 s".
        if (left <= 0) return Fail("no answer from the server within " + std::to_string(timeout_ms / 1000) + " s");
        const int ready = socket_.WaitReadable(static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return Fail(std::string("waiting for the server failed: ") + std::strerror(errno));
        // No data before the wait ended: the loop goes round and the deadline check above fails if
        // time is up.
        if (ready == 0) continue;
        char buf[4096];
        const ssize_t n = socket_.Recv(buf, sizeof buf);
        if (n == 0) return Fail("the server closed the connection");
        if (n < 0) return Fail(std::string("receiving from the server failed: ") + std::strerror(errno));
        reader_.Append(buf, static_cast<std::size_t>(n));
    }
}

bool LaneClient::Login(const LaneLogin& login) {
    error_.clear();
    // The reply is cleared, so LoginReply only ever shows this attempt's answer.
    login_reply_ = ReplyFields{};
    if (!socket_.Valid()) return Fail("not connected");
    // The password is the last characters before ETX: a control character would break the frame.
    if (HasControl(login.password)) return Fail("the password holds a control character");

    Frame greeting_frame;
    if (!ReadFrame(greeting_frame, reply_timeout_ms_)) return false;
    const ReplyFields hello = LaneProtocol::ParseReply(greeting_frame.payload);
    if (greeting_frame.kind != '0' || !hello.found) return Fail("the server's greeting is not a clear RStream document");
    // A greeting with a code other than "000000" is a refusal. Its fields are kept so the caller
    // can read the code and text.
    if (hello.return_code != "000000") {
        login_reply_ = hello;
        return Fail("the server refused the connection: " + hello.return_code + " " + hello.text);
    }
    Greeting greeting;
    std::string why;
    if (!LaneProtocol::ParseGreeting(greeting_frame.payload, greeting, why)) return Fail(why);
    // Exchange later takes a valid server_key_ as its sign of being logged in.
    if (!crypto_.ParsePublicKeyBlob(greeting.public_key_blob, server_key_)) {
        return Fail("the server's public key blob is not a usable RSA PUBLICKEYBLOB");
    }

    std::string key;
    std::string answer;
    std::string client_challenge;
    std::string expected;
    // The chain stops at the first failure. `expected` is the lane's challenge under the same
    // login key, kept to compare with the server's proof. The key is wiped on both outcomes.
    const bool ok = crypto_.LoginKey(login.pass_phrase, key) && crypto_.Rc4(key, greeting.challenge, answer) &&
                    crypto_.Random(16, client_challenge) && crypto_.Rc4(key, client_challenge, expected);
    Wipe(key);
    if (!ok) return Fail("the login key could not be computed");

    const std::string message = LaneProtocol::BuildLoginMessage(
        login.alternate_key, LaneProtocol::HexEncode(answer), LaneProtocol::HexEncode(client_challenge),
        login.password);
    if (!SendAll(message)) return false;

    Frame reply_frame;
    if (!ReadFrame(reply_frame, reply_timeout_ms_)) return false;
    login_reply_ = LaneProtocol::ParseReply(reply_frame.payload);
    if (reply_frame.kind != '0' || !login_reply_.found) return Fail("the login answer is not a clear RStream document");
    // Only "002000" means the login was accepted.
    if (login_reply_.return_code != "002000") {
        return Fail("login refused: " + login_reply_.return_code + " " + login_reply_.text);
    }
    // The server proves it holds the same key by encrypting the lane's challenge. RC4 is a key
    // stream, so an answer computed over a longer (zero-filled) buffer starts with the same bytes.
    std::string proof_hex;
    std::string proof;
    // With a 16-byte challenge, a 32-byte proof passes if its first 16 bytes match, while an
    // 8-byte proof fails. CRYPTO_memcmp takes the same time wherever the bytes differ. Closing the
    // socket means no request can follow to this server.
    if (!LaneProtocol::LoginAnswer(login_reply_.text, proof_hex) || !LaneProtocol::HexDecode(proof_hex, proof) ||
        proof.size() < expected.size() || CRYPTO_memcmp(proof.data(), expected.data(), expected.size()) != 0) {
        socket_.Close();
        return Fail("the server's answer to the lane's challenge is wrong: it does not hold the same login key");
    }
    return true;
}

bool LaneClient::Exchange(const LaneRequest& request, std::vector<LaneReply>& replies, const ReplySink& on_reply) {
    error_.clear();
    if (!socket_.Valid()) return Fail("not connected");
    if (!server_key_.Valid()) return Fail("not logged in");
    if (!LaneProtocol::ValidTrace(request.trace)) return Fail("the trace text holds a control character");
    // An abort only sends its message. It has no reply of its own, so nothing is read and
    // `replies` is unchanged.
    if (request.abort) return SendAll(LaneProtocol::BuildAbortMessage(request.trace));

    std::string list;
    std::string why;
    if (!LaneProtocol::BuildItemList(request.items, list, why)) return Fail(why);
    std::string session_key;
    std::string blob;
    std::string cipher;
    // The session key length follows the chosen algorithm. The clear item list is wiped right
    // after encryption, whether or not it succeeded.
    const bool sealed = crypto_.Random(SessionKeyLength(algorithm_), session_key) &&
                        crypto_.WrapSessionKey(server_key_, algorithm_, session_key, blob) &&
                        crypto_.SessionCipher(algorithm_, session_key, true, list, cipher);
    Wipe(list);
    if (!sealed) {
        Wipe(session_key);
        return Fail("the request could not be encrypted");
    }
    const std::string message = LaneProtocol::BuildRequestMessage(request.trace, LaneProtocol::HexEncode(blob),
                                                                  LaneProtocol::HexEncode(cipher));
    bool ok = SendAll(message);
    while (ok) {
        Frame frame;
        if (!ReadFrame(frame, reply_timeout_ms_)) {
            ok = false;
            break;
        }
        LaneReply reply;
        // Frame kind '2' holds hex ciphertext under this request's session key. Any other kind is
        // taken as a clear document.
        reply.encrypted = frame.kind == '2';
        if (reply.encrypted) {
            std::string bytes;
            if (!LaneProtocol::HexDecode(frame.payload, bytes) ||
                !crypto_.SessionCipher(algorithm_, session_key, false, bytes, reply.document)) {
                // Fail returns false, so this assignment ends the exchange as failed.
                ok = Fail("an encrypted reply could not be decrypted with the request's session key");
                break;
            }
        } else {
            reply.document = frame.payload;
        }
        reply.fields = LaneProtocol::ParseReply(reply.document);
        // A "Queued" reply keeps the loop reading. With abort_after_queued, each queued reply is
        // followed by an abort, and the loop still waits for the final reply.
        reply.final = !LaneProtocol::IsQueuedReply(reply.fields);
        replies.push_back(reply);
        if (on_reply) on_reply(reply);
        if (reply.final) break;
        if (request.abort_after_queued) ok = SendAll(LaneProtocol::BuildAbortMessage(request.trace));
    }
    // The session key is wiped on every path that reaches the loop's end, including failures.
    Wipe(session_key);
    return ok;
}

}  // namespace vendrix::lane
