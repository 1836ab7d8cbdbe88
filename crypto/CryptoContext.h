#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "crypto/Secrets.h"
#include "platform/ThreadAnnotations.h"

namespace vendrix {

class ServerLog;

// Result of a card-block decryption: ok, the clear bytes, or an error code (100254, 100255).
struct CardBlockResult {
    bool ok = false;
    std::string clear;
    int error = 0;
};

// The process's key container and every cryptographic operation on it. Any thread may call any
// member: Start, Release and SetLogSink hold the lock exclusively, every operation holds it
// shared for its whole run (the operations only read the keys, so lanes decrypt side by side).
// Owns the RSA key-exchange key pair loaded from or created in the key file, and the login keys
// A and C derived from the secrets. Nothing secret is ever logged.
class CryptoContext {
public:
    // Where this context's log lines go, one line per call without a time stamp. Lines never
    // carry secrets.
    using LogSink = std::function<void(const std::string& line)>;

    // `sink` receives this context's log lines (required).
    explicit CryptoContext(LogSink sink);
    ~CryptoContext();  // Release()
    CryptoContext(const CryptoContext&) = delete;
    CryptoContext& operator=(const CryptoContext&) = delete;

    // Opens or creates the key file (mode 0600) with the four logged attempts, derives keys A
    // and C. On failure `error` holds the text for the operator.
    bool Start(const std::string& key_file, const Secrets& secrets, std::string* error = nullptr);
    void Release();
    bool IsStarted() const;

    bool Random(std::size_t length, unsigned char* buffer);

    // RC4-128 in place with login key A or C; each call starts at the beginning of the key stream.
    bool EncryptA(unsigned char* buffer, std::size_t& length, std::size_t buffer_size);
    bool EncryptC(unsigned char* buffer, std::size_t& length, std::size_t buffer_size);

    // DC1 + uppercase hex PUBLICKEYBLOB + DC2.
    std::string PublicKeyText() const;

    // `blob` is the raw SIMPLEBLOB bytes (not hex). `hex` is the uppercase hex ciphertext.
    // Importing a blob costs a private-key operation, so the key a request was decrypted with is
    // kept (a few hundred at most, wiped when dropped) until the reply is encrypted with that blob.
    bool DecryptWithBlob(const std::string& blob, const std::string& hex, std::string& plain);
    bool EncryptWithBlob(const std::string& blob, const std::string& plain, std::string& hex);

    // The session-key algorithms accepted from lanes (both by default). A blob of a refused
    // algorithm fails to import, before any private-key operation, with a log line naming the
    // algorithm. Takes the lock exclusively; set it at start-up.
    void SetLaneCiphers(bool accept_rc4, bool accept_3des);

    // Stored-data cipher; empty result on failure (logged without any secret).
    std::string EncryptStrong_db3DES(const std::string& key_input, const std::string& plain);
    std::string DecryptStrong_db3DES(const std::string& key_input, const std::string& hex);

    // DUKPT card block (hex block text, 20-hex-digit KSN) with the configured BDK.
    CardBlockResult DecryptCardBlock(const std::string& block_hex, const std::string& ksn_hex);

    // Replaces the sink given at construction. Meant for tests; set it before Start.
    void SetLogSink(LogSink sink);
    // A sink that writes each line into `log`, which must outlive the context.
    static LogSink LinesTo(ServerLog& log);

private:
    struct Impl;
    mutable SharedMutex mutex_;  // exclusive: start, release, sink; shared: every operation
    Impl* const impl_ PT_GUARDED_BY(mutex_);
};

}  // namespace vendrix
