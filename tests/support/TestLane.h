#pragma once
// Lane-side code for the request tests, written with the classic OpenSSL calls rather than the
// server's own: read the greeting's public key, wrap a session key into a SIMPLEBLOB, RC4, and
// two-key triple DES CBC for card blocks.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/bn.h>
#include <openssl/des.h>
#include <openssl/rc4.h>
#include <openssl/rsa.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace vendrix::test {

inline std::string Hex(const std::string& b) {
    static const char d[] = "0123456789ABCDEF";
    std::string s;
    for (unsigned char c : b) {
        s.push_back(d[c >> 4]);
        s.push_back(d[c & 15]);
    }
    return s;
}

inline std::string Unhex(const std::string& h) {
    std::string out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

struct RsaFree {
    void operator()(RSA* r) const { RSA_free(r); }
};
using RsaPtr = std::unique_ptr<RSA, RsaFree>;

inline std::uint32_t Le32(const std::string& b, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
    return v;
}

inline std::string PutLe32(std::uint32_t v) {
    std::string s;
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
    return s;
}

// DC1 + hex PUBLICKEYBLOB + DC2 -> RSA public key (null when malformed).
inline RsaPtr ReadPublicKey(const std::string& text) {
    if (text.size() < 2 || text.front() != '\x11' || text.back() != '\x12') return nullptr;
    const std::string blob = Unhex(text.substr(1, text.size() - 2));
    if (blob.size() < 20) return nullptr;
    const std::uint32_t bits = Le32(blob, 12);
    if (blob.size() != 20 + bits / 8) return nullptr;
    const std::string modulus(blob.rbegin(), blob.rend() - 20);
    BIGNUM* n = BN_bin2bn(reinterpret_cast<const unsigned char*>(modulus.data()), static_cast<int>(modulus.size()), nullptr);
    BIGNUM* e = BN_new();
    BN_set_word(e, Le32(blob, 16));
    RsaPtr rsa(RSA_new());
    RSA_set0_key(rsa.get(), n, e, nullptr);
    return rsa;
}

// SIMPLEBLOB for an RC4-128 session key.
inline std::string WrapRc4Key(RSA* rsa, const std::string& key) {
    std::string cipher(static_cast<std::size_t>(RSA_size(rsa)), '\0');
    RSA_public_encrypt(static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(key.data()),
                       reinterpret_cast<unsigned char*>(cipher.data()), rsa, RSA_PKCS1_PADDING);
    return std::string("\x01\x02\x00\x00", 4) + PutLe32(0x6801) + PutLe32(0xA400) + std::string(cipher.rbegin(), cipher.rend());
}

inline std::string Rc4(const std::string& key, const std::string& data) {
    RC4_KEY k;
    RC4_set_key(&k, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(key.data()));
    std::string out(data.size(), '\0');
    RC4(&k, data.size(), reinterpret_cast<const unsigned char*>(data.data()), reinterpret_cast<unsigned char*>(out.data()));
    return out;
}

// Two-key triple DES CBC, zero IV, no padding (whole blocks only), as an encrypting reader sends.
inline std::string TdesCbcEncrypt(const unsigned char key[16], const std::string& data) {
    DES_cblock k1, k2;
    std::memcpy(k1, key, 8);
    std::memcpy(k2, key + 8, 8);
    DES_key_schedule s1, s2;
    DES_set_key_unchecked(&k1, &s1);
    DES_set_key_unchecked(&k2, &s2);
    std::string out(data.size(), '\0');
    DES_cblock iv = {0};
    DES_ede3_cbc_encrypt(reinterpret_cast<const unsigned char*>(data.data()), reinterpret_cast<unsigned char*>(out.data()),
                         static_cast<long>(data.size()), &s1, &s2, &s1, &iv, DES_ENCRYPT);
    return out;
}

}  // namespace vendrix::test
