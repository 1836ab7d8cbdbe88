#pragma once
#include <openssl/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace vendrix::lane {

// Session-key algorithms a lane may choose for its requests (the ALG_ID carried in the SIMPLEBLOB).
enum class SessionAlgorithm : std::uint32_t {
    Rc4 = 0x00006801,       // RC4, 128-bit key, no salt
    TripleDes = 0x00006603,  // three-key 3DES, CBC, zero IV, PKCS#5 padding
    TripleDes112 = 0x00006609,  // two-key 3DES, same mode
};

// Bytes of key an algorithm needs.
std::size_t SessionKeyLength(SessionAlgorithm algorithm);

// The server's RSA key-exchange public key, read from the greeting's PUBLICKEYBLOB. Owns the
// OpenSSL key; immutable after Parse, so any number of threads may wrap keys to it at once.
class ServerPublicKey {
public:
    ServerPublicKey();
    ~ServerPublicKey();
    ServerPublicKey(ServerPublicKey&&) noexcept;
    ServerPublicKey& operator=(ServerPublicKey&&) noexcept;
    ServerPublicKey(const ServerPublicKey&) = delete;
    ServerPublicKey& operator=(const ServerPublicKey&) = delete;

    bool Valid() const { return key_ != nullptr; }
    int Bits() const { return bits_; }
    EVP_PKEY* Get() const { return key_; }

private:
    friend class LaneCrypto;
    EVP_PKEY* key_ = nullptr;
    int bits_ = 0;
};

// The lane's side of the key container's formats: login keys (RC4-128 from an MD5 of a pass
// phrase), per-request session keys wrapped to the server's public key as a SIMPLEBLOB, and the
// session ciphers. Every cipher run starts afresh (RC4 at the start of its key stream, CBC with
// the zero IV), as the server does.
//
// Owns a private OpenSSL library context with the default and legacy providers (RC4 lives only
// in the legacy one), so the process's default context is left alone. After construction the
// object is read-only: any thread may call any member concurrently.
class LaneCrypto {
public:
    LaneCrypto();
    ~LaneCrypto();
    LaneCrypto(const LaneCrypto&) = delete;
    LaneCrypto& operator=(const LaneCrypto&) = delete;

    // False when the providers (or RC4) are unavailable; Error() says why.
    bool Ok() const { return ok_; }
    const std::string& Error() const { return error_; }

    bool Random(std::size_t length, std::string& out) const;

    // The 16 key bytes of a login key: MD5 of the pass phrase.
    bool LoginKey(const std::string& pass_phrase, std::string& key) const;

    // RC4 over `in` with a 16-byte key, from the start of the key stream.
    bool Rc4(const std::string& key, const std::string& in, std::string& out) const;

    // Session cipher run (RC4 keeps the length; 3DES pads on encrypt, checks padding on decrypt).
    bool SessionCipher(SessionAlgorithm algorithm, const std::string& key, bool encrypt, const std::string& in,
                       std::string& out) const;

    // Reads a PUBLICKEYBLOB: header 06 02 00 00, ALG_ID 0xA400, "RSA1", bit length, exponent,
    // modulus least significant byte first. Checks every length; false on any mismatch.
    bool ParsePublicKeyBlob(const std::string& blob, ServerPublicKey& key) const;

    // A SIMPLEBLOB holding `session_key` encrypted to `server` with RSA PKCS#1 v1.5:
    // 01 02 00 00 | algorithm | 0xA400 | ciphertext least significant byte first.
    bool WrapSessionKey(const ServerPublicKey& server, SessionAlgorithm algorithm, const std::string& session_key,
                        std::string& blob) const;

private:
    OSSL_LIB_CTX* libctx_ = nullptr;
    OSSL_PROVIDER* default_provider_ = nullptr;
    OSSL_PROVIDER* legacy_provider_ = nullptr;
    bool ok_ = false;
    std::string error_;
};

// Overwrites a string holding key material, then empties it.
void Wipe(std::string& s);

}  // namespace vendrix::lane
