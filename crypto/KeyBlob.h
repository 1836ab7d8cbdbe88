#pragma once
#include <openssl/types.h>

#include <cstdint>
#include <string>

namespace vendrix {

// The key blobs that POS lanes exchange with the server (little-endian throughout):
//   PUBLICKEYBLOB  06 02 00 00 | ALG_ID 0xA400 | "RSA1" | bit length | public exponent | modulus
//   SIMPLEBLOB     01 02 00 00 | session key ALG_ID | ALG_ID 0xA400 | RSA PKCS#1 v1.5 ciphertext
// Pure functions; any thread. Parsers check every length and never read past their input.
class KeyBlob {
public:
    static constexpr std::uint32_t kAlgRsaKeyExchange = 0x0000A400;
    static constexpr std::uint32_t kAlgRc4 = 0x00006801;
    static constexpr std::uint32_t kAlg3Des = 0x00006603;     // three-key, 24 key bytes
    static constexpr std::uint32_t kAlg3Des112 = 0x00006609;  // two-key, 16 key bytes

    // The public half of `rsa` as a PUBLICKEYBLOB.
    static bool ExportPublicKey(const EVP_PKEY* rsa, std::string& blob);

    // Unwraps a SIMPLEBLOB with the private key `rsa`: checks the header, the wrapping algorithm,
    // that the ciphertext is exactly one RSA block and that the key has the length its
    // algorithm needs. `key` receives the session key bytes (the caller wipes them).
    static bool ImportSimpleBlob(OSSL_LIB_CTX* libctx, EVP_PKEY* rsa, const std::string& blob,
                                 std::uint32_t& algorithm, std::string& key);

    // Key length in bytes of a session algorithm, 0 when the algorithm is not accepted.
    static std::size_t SessionKeyLength(std::uint32_t algorithm);
};

}  // namespace vendrix
