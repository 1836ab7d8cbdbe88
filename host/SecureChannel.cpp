#include "host/SecureChannel.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include <openssl/err.h>

#include "log/ServerLog.h"
#include "platform/TextFormat.h"

namespace vendrix {
namespace {

// Largest TLS record body a peer may legally send (TLS 1.2 compressed/expanded limit).
constexpr std::size_t kMaxRecordBody = 16384 + 2048;
constexpr std::size_t kRecordHeader = 5;

// The library's reason for the last failure of `ssl`, as a number for the status texts.
int TlsStatus(SSL* ssl, int result) {
    unsigned long err = ERR_peek_last_error();
    int status = err != 0 ? static_cast<int>(ERR_GET_REASON(err)) : SSL_get_error(ssl, result);
    ERR_clear_error();
    return status;
}

bool IsIpv4Literal(const std::string& name) {
    in_addr addr{};
    return ::inet_pton(AF_INET, name.c_str(), &addr) == 1;
}

int MapVerifyError(int x509_error) {
    switch (x509_error) {
        case X509_V_ERR_CERT_HAS_EXPIRED:
        case X509_V_ERR_CERT_NOT_YET_VALID:
        case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
        case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
            return SecureChannel::kCertExpired;
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_CERT_UNTRUSTED:
        case X509_V_ERR_CERT_REJECTED:
            return SecureChannel::kCertUntrustedRoot;
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
            return SecureChannel::kCertCnNoMatch;
        case X509_V_ERR_CERT_REVOKED:
            return SecureChannel::kCertRevoked;
        case X509_V_ERR_UNABLE_TO_GET_CRL:
        case X509_V_ERR_CRL_HAS_EXPIRED:
        case X509_V_ERR_CRL_NOT_YET_VALID:
        case X509_V_ERR_CRL_SIGNATURE_FAILURE:
            return SecureChannel::kCertRevocationFailure;
        case X509_V_ERR_PATH_LENGTH_EXCEEDED:
            return SecureChannel::kCertPathLenConst;
        case X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION:
            return SecureChannel::kCertCritical;
        case X509_V_ERR_INVALID_PURPOSE:
            return SecureChannel::kCertWrongUsage;
        case X509_V_ERR_INVALID_CA:
            return SecureChannel::kCertRole;
        case X509_V_ERR_CERT_SIGNATURE_FAILURE:
        case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
        case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY:
            return SecureChannel::kCertSignature;
        default:
            return SecureChannel::kCertInvalidPolicy;
    }
}

}  // namespace

SecureChannel::SecureChannel(const SecurityProvider& provider, const ParameterHolder& parameters, Event& shutdown,
                             const TickSource& ticks, ServerLog& log)
    : SocketClient(shutdown, ticks), provider_(provider), parameters_(parameters), log_(log) {}

SecureChannel::~SecureChannel() { Disconnect(); }

std::string SecureChannel::CertificateErrorText(int code) {
    switch (static_cast<unsigned>(code)) {
        case 0x800B0101u: return "SSL Certificate is Expired.";
        case 0x800B0102u: return "CERT_E_VALIDITYPERIODNESTING";
        case 0x800B0103u: return "CERT_E_ROLE";
        case 0x800B0104u: return "CERT_E_PATHLENCONST";
        case 0x800B0105u: return "CERT_E_CRITICAL";
        case 0x800B0106u: return "CERT_E_PURPOSE";
        case 0x800B0107u: return "CERT_E_ISSUERCHAINING";
        case 0x800B0108u: return "CERT_E_MALFORMED";
        case 0x800B0109u: return "SSL Certificate - Untrusted Root";
        case 0x800B010Au: return "CERT_E_CHAINING";
        case 0x800B010Bu: return "TRUST_E_FAIL";
        case 0x800B010Cu: return "SSL Certificate Has Been Revoked.";
        case 0x800B010Du: return "CERT_E_UNTRUSTEDTESTROOT";
        case 0x800B010Eu: return "CERT_E_REVOCATION_FAILURE";
        case 0x800B010Fu: return "SSL Certificate Common Name Does Not Match.";
        case 0x800B0110u: return "CERT_E_WRONG_USAGE";
        default: return "CERT_E_UNKNOWN";
    }
}

bool SecureChannel::SplitHostPort(const std::string& text, std::string& name, std::uint16_t& port) {
    std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
        name = text;
        port = kDefaultPort;
        return true;
    }
    name = text.substr(0, colon);
    std::string digits = text.substr(colon + 1);
    if (digits.empty() || digits.size() > 5) return false;
    unsigned long value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    if (value == 0 || value > 65535) return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

void SecureChannel::ResetTls() {
    ssl_.reset();
    offered_.reset();
    rbio_ = nullptr;
    wbio_ = nullptr;
    tls_failed_ = false;
    session_open_ = false;
    connected_ = false;
    input_count_ = 0;
}

bool SecureChannel::Connect() {
    Disconnect();
    session_reused_ = false;
    const ParameterStore parameters = parameters_.Snapshot();
    const std::uint32_t timeout_ms =
        static_cast<std::uint32_t>(std::strtoul(parameters.Value(kIpConnectTimeout).c_str(), nullptr, 10)) * 1000u;

    std::string name;
    std::uint16_t port = kDefaultPort;
    if (!SplitHostPort(host_name_, name, port)) {
        SetLastError(EAI_SERVICE, FormatText("DNS Lookup of '%s' Failed with Error %d.", host_name_.c_str(), EAI_SERVICE));
        return false;
    }
    if (!SocketClient::Connect(name, port, timeout_ms)) return false;

    // Checked and unchecked connections keep their sessions apart: a session made without the
    // check must never stand in for one when the check is on.
    const bool check = parameters.Value(kVerifySslCertificate) == "Y";
    session_key_ = host_name_ + (check ? "|checked" : "|unchecked");
    if (!Handshake(true)) {
        Disconnect();
        return false;
    }
    // The record size is fixed by the protocol (16 384 bytes of plaintext), so there is nothing
    // to query and no separate record buffer to allocate.
    session_open_ = true;
    session_reused_ = offered_ && SSL_session_reused(ssl_.get()) == 1;

    // A resumed session is checked again: its certificate may have expired or been replaced
    // since. One that carries no certificate cannot be checked, so a full handshake follows.
    if (check && session_reused_ && SSL_get0_peer_certificate(ssl_.get()) == nullptr) {
        ResetTls();
        Close();
        session_reused_ = false;
        if (!SocketClient::Connect(name, port, timeout_ms) || !Handshake(false)) {
            Disconnect();
            return false;
        }
        session_open_ = true;
    }
    if (check && !VerifyServerCertificate(name)) {
        Disconnect();
        log_.Log("VerifyServerCertificate - Failed - [%d]%s ", LastErrorCode(), LastErrorText().c_str());
        return false;
    }
    connected_ = true;
    return true;
}

void SecureChannel::Disconnect() {
    if (session_open_) {
        KeepSessionForLater();
        Shutdown();
        session_open_ = false;
    }
    ResetTls();
    Close();
}

void SecureChannel::KeepSessionForLater() {
    if (!ssl_ || !connected_ || tls_failed_) return;
    // A resumed TLS 1.3 connection still holds the ticket it was resumed with until the host
    // sends a fresh one; that spent ticket is not kept again.
    if (session_reused_ && SSL_version(ssl_.get()) == TLS1_3_VERSION && SSL_get0_session(ssl_.get()) == offered_.get())
        return;
    SslSessionPtr session(SSL_get1_session(ssl_.get()));
    if (session && SSL_SESSION_is_resumable(session.get()) == 1)
        provider_.KeepSession(session_key_, std::move(session));
}

bool SecureChannel::FlushOutput(const char* peer_label) {
    std::size_t pending = wbio_ != nullptr ? BIO_ctrl_pending(wbio_) : 0;
    if (pending == 0) return true;
    std::vector<char> out(pending);
    int got = BIO_read(wbio_, out.data(), static_cast<int>(pending));
    if (got <= 0) return true;
    std::size_t sent = 0;
    while (sent < static_cast<std::size_t>(got)) {
        int n = Send(out.data() + sent, static_cast<std::size_t>(got) - sent);
        if (n <= 0) {
            int err = errno;
            SetLastError(kHandshakeIoFailed, FormatText("Socket Error %d sending to %s", err, peer_label));
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

bool SecureChannel::FeedCompleteRecords() {
    std::size_t pos = 0;
    while (input_count_ - pos >= kRecordHeader) {
        std::size_t body = (static_cast<std::size_t>(input_[pos + 3]) << 8) | input_[pos + 4];
        std::size_t take = kRecordHeader + body;
        if (body > kMaxRecordBody) {
            take = input_count_ - pos;  // let the record layer reject the oversized record
        } else if (input_count_ - pos < take) {
            break;  // split across reads: wait for the rest
        }
        if (BIO_write(rbio_, input_.get() + pos, static_cast<int>(take)) != static_cast<int>(take)) return false;
        pos += take;
    }
    if (pos > 0) {
        std::memmove(input_.get(), input_.get() + pos, input_count_ - pos);
        input_count_ -= pos;
    }
    return true;
}

bool SecureChannel::Handshake(bool offer_session) {
    ResetTls();
    SSL_CTX* ctx = provider_.Context();
    if (ctx == nullptr) {
        SetLastError(kHandshakeFailed, FormatText("InitializeSecurityContext Failed (A) - Status = %d", 0));
        return false;
    }
    ssl_.reset(SSL_new(ctx));
    BIO* rbio = BIO_new(BIO_s_mem());
    BIO* wbio = BIO_new(BIO_s_mem());
    if (!ssl_ || rbio == nullptr || wbio == nullptr) {
        BIO_free(rbio);
        BIO_free(wbio);
        ssl_.reset();
        SetLastError(kOutOfMemory, "Out of memory in SSL Handshake.");
        return false;
    }
    // An empty input queue means "wait for more", not end of stream.
    BIO_set_mem_eof_return(rbio, -1);
    SSL_set_bio(ssl_.get(), rbio, wbio);
    rbio_ = rbio;
    wbio_ = wbio;
    if (!input_) input_.reset(new unsigned char[kInputBufferSize]);
    input_count_ = 0;

    std::string name;
    std::uint16_t port = kDefaultPort;
    SplitHostPort(host_name_, name, port);
    if (!name.empty() && !IsIpv4Literal(name)) SSL_set_tlsext_host_name(ssl_.get(), name.c_str());
    // A session that the library will not take is simply not offered: a full handshake follows.
    if (offer_session) offered_ = provider_.TakeSession(session_key_);
    if (offered_ && SSL_set_session(ssl_.get(), offered_.get()) != 1) {
        ERR_clear_error();
        offered_.reset();
    }
    SSL_set_connect_state(ssl_.get());

    int r = SSL_do_handshake(ssl_.get());
    if (r != 1 && SSL_get_error(ssl_.get(), r) != SSL_ERROR_WANT_READ) {
        tls_failed_ = true;
        SetLastError(kHandshakeFailed,
                     FormatText("InitializeSecurityContext Failed (A) - Status = %d", TlsStatus(ssl_.get(), r)));
        return false;
    }
    if (!FlushOutput("server (A)")) return false;

    // One deadline for the whole handshake: a host that trickles its records cannot stretch it.
    const Tick start = Ticks().Now();
    for (;;) {
        if (r == 1) return true;
        int err = SSL_get_error(ssl_.get(), r);
        if (err != SSL_ERROR_WANT_READ) {
            tls_failed_ = true;
            int status = TlsStatus(ssl_.get(), r);
            FlushOutput("Server(B)");  // the alert, if any
            SetLastError(kHandshakeFailed, FormatText("InitializeSecurityContext Failed(B) - Status = %d", status));
            return false;
        }
        if (input_count_ >= kInputBufferSize) {
            tls_failed_ = true;
            SetLastError(kHandshakeFailed, FormatText("InitializeSecurityContext Failed(B) - Status = %d", 0));
            return false;
        }
        const std::uint32_t elapsed = TickElapsed(start, Ticks().Now());
        const int n = elapsed >= handshake_timeout_ms_
                          ? 0
                          : ReceiveTimed(input_.get() + input_count_, kInputBufferSize - input_count_,
                                         handshake_timeout_ms_ - elapsed);
        if (n == 0) {
            SetLastError(kHandshakeIoFailed, "Server disconnected unexpectedly.");
            return false;
        }
        input_count_ += static_cast<std::size_t>(n);
        if (!FeedCompleteRecords()) {
            SetLastError(kOutOfMemory, "Out of memory in SSL Handshake.");
            return false;
        }
        r = SSL_do_handshake(ssl_.get());
        // The flight that completes the handshake goes out with the first request (or before
        // the first wait for the host): one packet fewer per exchange.
        if (r != 1 && !FlushOutput("Server(B)")) return false;
    }
}

namespace {

// The first moment a certificate of `chain` is no longer valid; 0 when it cannot be read.
std::time_t ChainExpiry(STACK_OF(X509) * chain) {
    std::time_t first = 0;
    for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) {
        std::tm expiry{};
        if (ASN1_TIME_to_tm(X509_get0_notAfter(sk_X509_value(chain, i)), &expiry) != 1) return 0;
        const std::time_t t = timegm(&expiry);
        if (first == 0 || t < first) first = t;
    }
    return first;
}

}  // namespace

bool SecureChannel::VerifyServerCertificate(const std::string& name) {
    if (name.empty()) {
        SetLastError(kVerifyFailed, "VerifyServerCertificate Failed (A) - The target principal name is incorrect.");
        return false;
    }
    X509* leaf = SSL_get0_peer_certificate(ssl_.get());
    if (leaf == nullptr) {
        SetLastError(kVerifyFailed, FormatText("VerifyServerCertificate Failed (C) - Status = %d", 0));
        return false;
    }
    X509_STORE* store = SSL_CTX_get_cert_store(SSL_get_SSL_CTX(ssl_.get()));
    // The moment the check is made for: now, unless the store is set to another time.
    const X509_VERIFY_PARAM* store_param = X509_STORE_get0_param(store);
    const std::time_t at = (X509_VERIFY_PARAM_get_flags(store_param) & X509_V_FLAG_USE_CHECK_TIME) != 0
                               ? X509_VERIFY_PARAM_get_time(store_param)
                               : std::time(nullptr);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_size = 0;
    std::string fingerprint;
    if (X509_digest(leaf, EVP_sha256(), digest, &digest_size) == 1) {
        fingerprint.assign(reinterpret_cast<const char*>(digest), digest_size);
        if (provider_.PassedCheck(name, fingerprint, at)) return true;
    }
    ERR_clear_error();

    X509StoreCtxPtr store_ctx(X509_STORE_CTX_new());
    if (!store_ctx) {
        SetLastError(kVerifyFailed, "VerifyServerCertificate Failed (B) - Insufficient Memory.");
        return false;
    }
    const int before = LastErrorCode();
    if (X509_STORE_CTX_init(store_ctx.get(), store, leaf, SSL_get_peer_cert_chain(ssl_.get())) != 1 ||
        X509_STORE_CTX_set_default(store_ctx.get(), "ssl_server") != 1) {
        ERR_clear_error();
        SetLastError(kVerifyFailed, FormatText("CertGetCertificateChain Failed (D) Errod %d", before));
        return false;
    }
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(store_ctx.get());
    bool name_set;
    if (IsIpv4Literal(name)) {
        name_set = X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) == 1;
    } else {
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        name_set = X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) == 1;
    }
    if (!name_set) {
        ERR_clear_error();
        SetLastError(kVerifyFailed, "VerifyServerCertificate Failed (C) - The target principal name is incorrect.");
        return false;
    }
    int ok = X509_verify_cert(store_ctx.get());
    if (ok < 0) {
        ERR_clear_error();
        SetLastError(kVerifyFailed, FormatText("VerifyCertificateChain Failed (E) - Status = %d", before));
        return false;
    }
    if (ok == 0) {
        ERR_clear_error();
        int code = MapVerifyError(X509_STORE_CTX_get_error(store_ctx.get()));
        SetLastError(code, FormatText("VerifyCertificateChain Failed (F) - Error = %d more: ", code) +
                               CertificateErrorText(code));
        return false;
    }
    if (!fingerprint.empty()) {
        const std::time_t until = ChainExpiry(X509_STORE_CTX_get0_chain(store_ctx.get()));
        if (until > at) provider_.RememberPassedCheck(name, fingerprint, until);
    }
    return true;
}

void SecureChannel::Shutdown() {
    // A close notification is a courtesy: its failure changes nothing for the caller, so it
    // never replaces the error that led to the disconnect. A session that already failed in
    // the record layer must not be shut down through it.
    if (!ssl_ || tls_failed_ || !IsOpen()) return;
    if (SSL_shutdown(ssl_.get()) < 0) {
        ERR_clear_error();
        return;
    }
    const int code = LastErrorCode();
    const std::string text = LastErrorText();
    FlushOutput("Server(B)");
    SetLastError(code, text);
}

bool SecureChannel::SendEncrypted(const void* data, std::size_t length) {
    if (length > kMaxMessageSize) {
        SetLastError(kMessageTooLarge, "Message too large to Send!.");
        return false;
    }
    if (!ssl_ || !session_open_ || tls_failed_) {
        SetLastError(kEncryptFailed, FormatText("Error 0x%x Encrypting Message.", 0u));
        return false;
    }
    if (length == 0) return true;
    int r = SSL_write(ssl_.get(), data, static_cast<int>(length));
    if (r <= 0) {
        tls_failed_ = true;
        SetLastError(kEncryptFailed,
                     FormatText("Error 0x%x Encrypting Message.", static_cast<unsigned>(TlsStatus(ssl_.get(), r))));
        return false;
    }
    std::size_t pending = BIO_ctrl_pending(wbio_);
    std::vector<char> out(pending);
    int got = pending > 0 ? BIO_read(wbio_, out.data(), static_cast<int>(pending)) : 0;
    std::size_t sent = 0;
    while (got > 0 && sent < static_cast<std::size_t>(got)) {
        int n = Send(out.data() + sent, static_cast<std::size_t>(got) - sent);
        if (n <= 0) {
            int err = errno;
            SetLastError(kSendFailed, FormatText("Socket Error %d sending to Host", err));
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

int SecureChannel::DrainPlaintext(std::size_t& count) {
    char plain[kMaxMessageSize];
    for (;;) {
        int r = SSL_read(ssl_.get(), plain, sizeof plain);
        if (r > 0) {
            received_text_.append(plain, static_cast<std::size_t>(r));
            count += static_cast<std::size_t>(r);
            continue;
        }
        int err = SSL_get_error(ssl_.get(), r);
        if (err == SSL_ERROR_WANT_READ) break;
        if (err == SSL_ERROR_ZERO_RETURN) {
            SetLastError(LastErrorCode(), "Host Signaled End of Session. (ReceiveAndDecrypt)");
            return kEndOfSession;
        }
        tls_failed_ = true;
        SetLastError(LastErrorCode(), FormatText("Error 0x%x returned by DecryptMessage.",
                                             static_cast<unsigned>(TlsStatus(ssl_.get(), r))));
        return kDecryptFailed;
    }
    // The host may have asked for a new handshake or a key update; answer it at once.
    if (!FlushOutput("Server(B)")) {
        SetLastError(LastErrorCode(), "Error occured during Renegotiate attempt requested by Host.");
        return kRenegotiateFailed;
    }
    return -1;
}

int SecureChannel::ReceiveAndDecrypt(std::size_t& count, std::uint32_t timeout_ms) {
    count = 0;
    if (!ssl_ || tls_failed_) {
        SetLastError(kReceiveFailed, FormatText("Socket Error %d reading data from Host", ENOTCONN));
        return kReceiveError;
    }
    // The host may be waiting for the end of our handshake before it answers.
    if (!FlushOutput("Host")) {
        tls_failed_ = true;
        return kReceiveError;
    }
    // Whole records that arrived with earlier data are decrypted before reading more.
    bool need_receive = BIO_ctrl_pending(rbio_) == 0 && SSL_pending(ssl_.get()) == 0;
    const Tick start = Ticks().Now();
    for (;;) {
        if (need_receive) {
            if (input_count_ >= kInputBufferSize) {
                tls_failed_ = true;
                SetLastError(LastErrorCode(), FormatText("Error 0x%x returned by DecryptMessage.", 0u));
                return kDecryptFailed;
            }
            // A record arriving in pieces gets no more than the caller's time in all.
            const std::uint32_t elapsed = TickElapsed(start, Ticks().Now());
            const int n = elapsed >= timeout_ms ? 0
                                                : ReceiveTimed(input_.get() + input_count_,
                                                               kInputBufferSize - input_count_, timeout_ms - elapsed);
            if (n == 0) {
                if (input_count_ > 0) {
                    SetLastError(kReceiveFailed, "Host unexpectedly disconnected.(ReceiveAndDecrypt)");
                    return kReceiveError;
                }
                SetLastError(kReceiveTimeout, "Timeout Waiting for Verifiable Packet from Host (ReceiveAndDecrypt)");
                return kReceiveTimedOut;
            }
            input_count_ += static_cast<std::size_t>(n);
            if (!FeedCompleteRecords()) {
                tls_failed_ = true;
                SetLastError(kOutOfMemory, FormatText("Error 0x%x returned by DecryptMessage.", 0u));
                return kDecryptFailed;
            }
        }
        int status = DrainPlaintext(count);
        if (status >= 0) return status;
        // Plaintext in hand goes back to the caller at once, also while a further record is
        // still arriving: the caller bounds the response by its size and its time.
        if (input_count_ == 0 || count > 0) return kReceiveOk;
        need_receive = true;  // a record is split across reads: complete it
    }
}

int SecureChannel::ReceiveResponse(std::uint32_t timeout_ms) {
    received_text_.clear();
    const Tick start = Ticks().Now();
    for (;;) {
        // One budget for the whole response, however the host paces its records.
        const std::uint32_t elapsed = TickElapsed(start, Ticks().Now());
        if (elapsed >= timeout_ms) break;
        std::size_t count = 0;
        int status = ReceiveAndDecrypt(count, timeout_ms - elapsed);
        if ((status == kReceiveOk || status == kEndOfSession) && IsResponseTooLarge()) {
            SetLastError(kResponseTooLarge, FormatText("Host response larger than %zu bytes refused.", kMaxResponseSize));
            received_text_.clear();
            tls_failed_ = true;  // the rest of it is still on the way: the connection is spent
            return -1;
        }
        if (status == kReceiveOk) {
            if (IsResponseComplete()) return static_cast<int>(received_text_.size());
        } else if (status == kReceiveTimedOut) {
            // The budget ran out: a response without a length ends here with what arrived.
            return static_cast<int>(received_text_.size());
        } else if (status == kEndOfSession) {
            if (count == 0) return 0;
            log_.Log("Data Being Returned With SSL_CONTEXT_EXPIRED!!! - running Check Message Anyway!!!");
            IsResponseComplete();
            return static_cast<int>(received_text_.size());
        } else {
            return -1;
        }
    }
    return static_cast<int>(received_text_.size());
}

}  // namespace vendrix
