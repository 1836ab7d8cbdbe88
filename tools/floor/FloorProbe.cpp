/*
 * Times, in CPU of the whole process, the two operations a sale needs: one RSA-2048 PKCS #1 v1.5
 * decryption of a 24-byte key, and one TLS exchange that sends a fixed sale request to a host and
 * reads the whole HTTP answer. Both loops run kWarmUp uncounted rounds at negative indexes, read
 * the CPU clock when the index reaches 0 and divide what was spent by count. SaleRequestText
 * builds the request once per HostExchange, and each new connection offers the last resumable
 * session so that later handshakes can resume. Any failure ends the probe at once with ok false
 * and an error text.
 */
#include "tools/floor/FloorProbe.h"

#include <openssl/err.h>
#include <openssl/rsa.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "config/ParameterStore.h"
#include "host/DatawireMessages.h"
#include "platform/Socket.h"
#include "platform/TlsHandles.h"
#include "transaction/CRequest.h"
#include "transaction/HostRequestBuilder.h"

namespace vendrix::bench {
namespace {

// CPU time (user + system) of this process so far, in milliseconds.
double ProcessCpuMs() {
    // Seconds scale up by 1000 and microseconds down by 1000: tv_sec 2 with tv_usec 500000 gives
    // 2500 ms.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto ms = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_usec) / 1000.0;
    };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

std::string LibraryError(const char* what) {
    std::string text = what;
    // ERR_get_error takes the oldest queued error; clearing the rest keeps stale entries out of a
    // later failure's text. An empty queue leaves just `what`.
    const unsigned long err = ERR_get_error();
    ERR_clear_error();
    if (err != 0) {
        char buffer[256];
        ERR_error_string_n(err, buffer, sizeof buffer);
        text.append(": ").append(buffer);
    }
    return text;
}

ProbeResult Failed(std::string error) {
    ProbeResult r;
    r.error = std::move(error);
    return r;
}

// The warm-up rounds are not counted: they pay for the full handshake, the library's first
// fetches and the page faults of a new process.
constexpr int kWarmUp = 20;

// Bytes of a complete HTTP answer in `text` (head and Content-Length body), or 0 while incomplete.
std::size_t CompleteAnswer(std::string_view text) {
    const std::size_t head_end = text.find("\r\n\r\n");
    // No blank line yet: the head itself is still arriving.
    if (head_end == std::string_view::npos) return 0;
    std::size_t length = 0;
    const std::size_t at = text.substr(0, head_end).find("Content-Length:");
    // Offset 15 is the length of "Content-Length:"; strtoul skips the space and stops at the CR,
    // so 12 characters cover the number. The name must match this case exactly, and a head without
    // it means an empty body.
    if (at != std::string_view::npos)
        length = std::strtoul(std::string(text.substr(at + 15, 12)).c_str(), nullptr, 10);
    // Head, the four bytes of CRLF CRLF, then the body: a blank line at offset 100 with
    // Content-Length 50 needs 154 bytes, and 0 is returned until that many are held.
    const std::size_t total = head_end + 4 + length;
    return text.size() >= total ? total : 0;
}

}  // namespace

ProbeResult FloorProbe::RsaDecrypt(int count) {
    // A fresh key each call, made before timing starts so its cost is never counted.
    EvpPkeyPtr key(EVP_RSA_gen(2048));
    if (!key) return Failed(LibraryError("RSA key generation failed"));

    // A session key as a lane sends it: 24 bytes under the server's public key.
    const std::vector<unsigned char> session_key(24, 0x5A);
    // A 2048-bit key gives 256 bytes, the room the ciphertext needs; cipher_size then holds the
    // length written.
    std::vector<unsigned char> cipher(static_cast<std::size_t>(EVP_PKEY_get_size(key.get())));
    std::size_t cipher_size = cipher.size();
    {
        // Encryption is done once, outside the timed loop; only decryption is measured.
        EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
        if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
            EVP_PKEY_encrypt(ctx.get(), cipher.data(), &cipher_size, session_key.data(),
                             session_key.size()) != 1) {
            return Failed(LibraryError("RSA encryption failed"));
        }
    }

    std::vector<unsigned char> plain(cipher.size());
    double start = 0;
    // Rounds -kWarmUp to -1 warm up; the clock starts at i == 0, so exactly count rounds are
    // measured.
    for (int i = -kWarmUp; i < count; ++i) {
        if (i == 0) start = ProcessCpuMs();
        // A new context every round, so its setup is part of the measured per-request cost.
        EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
        std::size_t plain_size = plain.size();
        if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
            EVP_PKEY_decrypt(ctx.get(), plain.data(), &plain_size, cipher.data(), cipher_size) != 1 ||
            plain_size != session_key.size()) {
            return Failed(LibraryError("RSA decryption failed"));
        }
    }
    ProbeResult r;
    r.ok = true;
    r.operations = count;
    // A count of 0 or less runs only the warm-up and reports 0 instead of dividing by zero; 300
    // rounds using 450 ms give 1.5.
    r.cpu_ms_per_op = count > 0 ? (ProcessCpuMs() - start) / count : 0;
    return r;
}

std::string FloorProbe::SaleRequestText(const HostTarget& target) {
    // Server defaults with the target's merchant, terminal and DID written over them, so the
    // request head carries the target's identity.
    ParameterStore params = ParameterStore::Defaults();
    params.SetValue(kMerchantId, target.merchant_id);
    params.SetValue(kTerminalId, target.terminal_id);
    params.SetValue(kDatawireId, target.did);
    CRequest sale;
    sale.tranCodeId = TranCodeId::Sale;
    sale.accountNumber = "4111111111111111";
    sale.expiry = "1229";
    // Track data is account and expiry joined by the 0x1C separator byte.
    sale.trackData = sale.accountNumber + "\x1C" + sale.expiry;
    sale.cardType = "VISA";
    sale.purchase = "100";
    sale.authorize = "100";
    // Build runs before sale.hostRequest is read below, where it is wrapped into the Datawire
    // request text.
    HostRequestBuilder(params).Build(sale, std::chrono::system_clock::now());
    const std::string host = target.address + ":" + std::to_string(target.port);
    return DatawireTransactionRequestText(host, DatawireIdentity::FromParameters(params), "1000001",
                                          datawire::kServiceId, sale.hostRequest);
}

ProbeResult FloorProbe::HostExchange(const HostTarget& target, int count) {
    SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) != 1) {
        return Failed(LibraryError("TLS context creation failed"));
    }
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    // On this blocking socket, reads and writes retry after non-application records, such as TLS
    // 1.3 session tickets, instead of returning early.
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_AUTO_RETRY);

    // Built once; every round sends the same bytes.
    const std::string request = SaleRequestText(target);
    SslSessionPtr session;
    std::string answer;
    char buffer[16384];
    ProbeResult r;
    double start = 0;
    // Same warm-up scheme as RsaDecrypt; the first warm-up round has no session and pays the full
    // handshake.
    for (int i = -kWarmUp; i < count; ++i) {
        if (i == 0) start = ProcessCpuMs();
        Socket socket = Socket::ConnectTcp4(target.address, target.port, 5000);
        if (!socket.Valid())
            return Failed("cannot connect to the host at " + target.address + ":" +
                          std::to_string(target.port));
        SetNoDelay(socket.Fd());
        SslPtr ssl(SSL_new(ctx.get()));
        if (!ssl || SSL_set_fd(ssl.get(), socket.Fd()) != 1)
            return Failed(LibraryError("TLS connection setup failed"));
        // Offers the last resumable session; whether the host resumed it is counted below.
        if (session) SSL_set_session(ssl.get(), session.get());
        if (SSL_connect(ssl.get()) != 1) return Failed(LibraryError("TLS handshake failed"));
        // Warm-up rounds are left out, so resumed ranges from 0 to count.
        if (i >= 0 && SSL_session_reused(ssl.get()) == 1) ++r.resumed;
        if (SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())) !=
            static_cast<int>(request.size()))
            return Failed(LibraryError("TLS write failed"));
        answer.clear();
        // Reads until CompleteAnswer reports the whole answer; a close or error before that fails
        // the probe.
        while (CompleteAnswer(answer) == 0) {
            const int n = SSL_read(ssl.get(), buffer, sizeof buffer);
            if (n <= 0) return Failed(LibraryError("the host closed before its answer was complete"));
            answer.append(buffer, static_cast<std::size_t>(n));
        }
        // Anything but a 200 status line fails, with the error showing that line up to its CR.
        if (answer.compare(0, 12, "HTTP/1.1 200") != 0)
            return Failed("the host answered: " + answer.substr(0, answer.find('\r')));
        // The newest resumable session, ticket included, for the next connection.
        SslSessionPtr latest(SSL_get1_session(ssl.get()));
        // Taken after the answer is read, by which time a ticket sent after the handshake has
        // arrived; a session that cannot resume leaves the previous one in place.
        if (latest && SSL_SESSION_is_resumable(latest.get()) == 1) session = std::move(latest);
        // Sends close_notify; the TLS object and socket are released as the round ends.
        SSL_shutdown(ssl.get());
    }
    r.ok = true;
    r.operations = count;
    r.cpu_ms_per_op = count > 0 ? (ProcessCpuMs() - start) / count : 0;
    return r;
}

}  // namespace vendrix::bench
