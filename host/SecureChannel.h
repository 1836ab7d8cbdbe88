#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "config/ParameterStore.h"
#include "host/SecurityProvider.h"
#include "host/SocketClient.h"
#include "platform/TlsHandles.h"

namespace vendrix {

class ServerLog;

// A TLS client connection to one host over a SocketClient: handshake, optional server
// certificate check, record encryption/decryption and the close notification.
//
// Short-lived: the caller builds one, sets the host name (and service id), connects, runs one
// or a few exchanges and destroys it (or Disconnects and connects again, possibly elsewhere).
// Every failure leaves LastErrorCode()/LastErrorText() set; nothing throws.
//
// The host name is a DNS name or dotted IPv4 text, optionally followed by ":port" (default 443).
// The name without the port is the connect target, the SNI name and the name the certificate
// must carry.
//
// Parameters read from a fresh copy of the holder at every Connect: 18 IP CONNECT TIMEOUT
// (seconds, for the TCP connect) and 11 VERIFY SSL CERTIFICATE (exactly "Y": the chain and the
// name are checked after the handshake; anything else: the certificate is not checked, by the
// operator's explicit choice).
//
// Session resumption: Connect offers a session kept by the provider from an earlier connection
// to the same host text, checked the same way (parameter 11), so that the host can skip the full
// handshake. A session is kept back for later only from a connection that completed Connect
// (certificate check included when asked) and is disconnected without a TLS failure; it is
// taken at Disconnect because TLS 1.3 tickets arrive after the handshake, while the response is
// read. A resumed session is checked like a new one (the chain as valid at this moment and the
// name), from the certificates the session carries; when a resumed session carries none, the
// channel connects again with a full handshake. Sessions from unchecked connections are never
// offered to a checking one.
//
// Threads: one thread at a time. The provider, the holder, the shutdown event, the tick source and
// the log are borrowed and must outlive the channel. The provider's context is only read; its session
// store is locked by the provider itself.
class SecureChannel : public SocketClient {
public:
    // Error codes beyond SocketClient's.
    static constexpr int kReceiveFailed = 3007;
    static constexpr int kReceiveTimeout = 3010;
    static constexpr int kEncryptFailed = 3012;
    static constexpr int kHandshakeFailed = 3102;
    static constexpr int kHandshakeIoFailed = 3103;
    static constexpr int kStreamSizesFailed = 3104;
    static constexpr int kOutOfMemory = 3105;
    static constexpr int kShutdownFailed = 3106;
    static constexpr int kMessageTooLarge = 3107;
    static constexpr int kResponseTooLarge = 3108;
    static constexpr int kVerifyFailed = 3124;

    // Certificate policy errors, kept as the signed 32-bit codes operators know them by.
    static constexpr int kCertExpired = static_cast<int>(0x800B0101u);
    static constexpr int kCertValidityPeriodNesting = static_cast<int>(0x800B0102u);
    static constexpr int kCertRole = static_cast<int>(0x800B0103u);
    static constexpr int kCertPathLenConst = static_cast<int>(0x800B0104u);
    static constexpr int kCertCritical = static_cast<int>(0x800B0105u);
    static constexpr int kCertPurpose = static_cast<int>(0x800B0106u);
    static constexpr int kCertIssuerChaining = static_cast<int>(0x800B0107u);
    static constexpr int kCertMalformed = static_cast<int>(0x800B0108u);
    static constexpr int kCertUntrustedRoot = static_cast<int>(0x800B0109u);
    static constexpr int kCertChaining = static_cast<int>(0x800B010Au);
    static constexpr int kTrustFail = static_cast<int>(0x800B010Bu);
    static constexpr int kCertRevoked = static_cast<int>(0x800B010Cu);
    static constexpr int kCertUntrustedTestRoot = static_cast<int>(0x800B010Du);
    static constexpr int kCertRevocationFailure = static_cast<int>(0x800B010Eu);
    static constexpr int kCertCnNoMatch = static_cast<int>(0x800B010Fu);
    static constexpr int kCertWrongUsage = static_cast<int>(0x800B0110u);
    static constexpr int kCertSignature = static_cast<int>(0x80096004u);  // bad signature
    static constexpr int kCertInvalidPolicy = static_cast<int>(0x800B0113u);  // any other fault

    // ReceiveAndDecrypt results.
    enum ReceiveStatus : int {
        kReceiveOk = 0,            // every buffered record decrypted; the text grew by `count`
        kReceiveError = 2,         // 3007: socket error or host closed inside a record
        kReceiveTimedOut = 3,      // 3010: nothing arrived within the time-out
        kEndOfSession = 4,         // the host sent its close notification
        kRenegotiateFailed = 5,    // the host asked for a new handshake and it failed
        kDecryptFailed = 6,        // the record layer refused the data
    };

    static constexpr std::uint16_t kDefaultPort = 443;
    static constexpr std::uint32_t kDefaultHandshakeTimeoutMs = 10000;
    static constexpr std::size_t kMaxMessageSize = 16384;  // one TLS record of plaintext
    static constexpr std::size_t kInputBufferSize = 65536;
    // Largest response accepted from a host: a larger one (announced or received) fails the
    // exchange at once with 3108, so a host cannot hold the lane or fill memory.
    static constexpr std::size_t kMaxResponseSize = 65536;

    SecureChannel(const SecurityProvider& provider, const ParameterHolder& parameters, Event& shutdown,
                  const TickSource& ticks, ServerLog& log);
    ~SecureChannel() override;  // Disconnect()

    void SetServiceId(std::string id) { service_id_ = std::move(id); }
    const std::string& ServiceId() const { return service_id_; }
    void SetHostName(std::string host) { host_name_ = std::move(host); }
    const std::string& HostName() const { return host_name_; }

    // Bound of the whole handshake (default 10 000 ms), however the host paces its records;
    // tests shorten it.
    void SetHandshakeTimeout(std::uint32_t ms) { handshake_timeout_ms_ = ms; }

    // TCP connect (parameter 18), handshake, and the certificate check when parameter 11 is
    // "Y" (not repeated when a checked session was resumed). A failed Connect leaves the channel
    // disconnected; a refused certificate is also logged ("VerifyServerCertificate - Failed -
    // [%d]%s ").
    bool Connect();

    // Keeps the session for a later Connect (see above), sends the close notification if a
    // session is open, then closes the socket. Safe to repeat.
    void Disconnect();

    bool SessionOpen() const { return session_open_; }

    // Whether the last successful handshake resumed a kept session (diagnostics and tests).
    bool SessionReused() const { return session_reused_; }
    std::size_t MaxMessageSize() const { return kMaxMessageSize; }

    // Encrypts `length` bytes as one record and sends it in one send. Above MaxMessageSize():
    // 3107 "Message too large to Send!.", nothing sent.
    bool SendEncrypted(const void* data, std::size_t length);
    bool SendEncrypted(const std::string& data) { return SendEncrypted(data.data(), data.size()); }

    // Reads and decrypts until no complete record is left buffered, appending the plaintext to
    // the received text; `count` is the number of bytes appended by this call. `timeout_ms`
    // bounds the whole call, also while a record arrives in pieces.
    int ReceiveAndDecrypt(std::size_t& count, std::uint32_t timeout_ms);

    // Clears the received text and collects one response within `timeout_ms`, asking
    // IsResponseComplete() after each batch of records. Returns the text's length when complete
    // (or when the budget ran out with data in hand), 0 on a receive time-out or an end of
    // session without data, -1 on any other failure, a response over kMaxResponseSize included
    // (3108, the rest is not read). The budget holds however the host paces its bytes.
    int ReceiveResponse(std::uint32_t timeout_ms);

    // Sends the TLS close notification (no wait for the host's).
    void Shutdown();

    // Decrypted bytes of the current response.
    const std::string& ReceivedText() const { return received_text_; }

    // Whether the received text holds a whole response. The HTTP layer overrides this; the
    // plain channel has no framing and never calls a response complete.
    virtual bool IsResponseComplete() { return false; }

    // Whether the response in hand is over kMaxResponseSize. The HTTP layer adds the size the
    // response announces.
    virtual bool IsResponseTooLarge() { return received_text_.size() > kMaxResponseSize; }

    // Text appended after "VerifyCertificateChain Failed (F) - Error = %d more: ".
    static std::string CertificateErrorText(int code);

    // Splits "name[:port]"; false when the port is not a number from 1 to 65535.
    static bool SplitHostPort(const std::string& text, std::string& name, std::uint16_t& port);

protected:
    std::string& MutableReceivedText() { return received_text_; }

private:
    bool Handshake(bool offer_session);
    bool FlushOutput(const char* peer_label);  // 3103 "Socket Error %d sending to <label>"
    bool VerifyServerCertificate(const std::string& name);
    bool FeedCompleteRecords();
    int DrainPlaintext(std::size_t& count);  // a ReceiveStatus, or -1 to go on
    void ResetTls();
    void KeepSessionForLater();

    const SecurityProvider& provider_;
    const ParameterHolder& parameters_;
    ServerLog& log_;
    std::string service_id_;
    std::string host_name_;
    std::uint32_t handshake_timeout_ms_ = kDefaultHandshakeTimeoutMs;

    SslPtr ssl_;
    BIO* rbio_ = nullptr;  // owned by ssl_
    BIO* wbio_ = nullptr;  // owned by ssl_
    bool session_open_ = false;
    bool tls_failed_ = false;  // the record layer failed; no close notification through it
    bool connected_ = false;   // Connect completed, certificate check included when asked
    bool session_reused_ = false;
    std::string session_key_;  // provider store key of this connection's sessions
    SslSessionPtr offered_;    // the kept session offered to this connection, if any

    // Bytes from the socket not yet handed to the record layer: only whole records are fed,
    // so a record split across reads is visible here as a non-empty tail. Allocated at the
    // first handshake and left uninitialised: only the first input_count_ bytes are ever read.
    std::unique_ptr<unsigned char[]> input_;
    std::size_t input_count_ = 0;

    std::string received_text_;
};

}  // namespace vendrix
