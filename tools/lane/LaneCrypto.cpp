/*
 * Implements LaneCrypto on a private OpenSSL library context. The constructor loads the default
 * and legacy providers and checks that RC4 can be fetched, and every member refuses to work unless
 * that succeeded. RunCipher is the shared path for both RC4 and the session ciphers: it fetches
 * the cipher by name, demands the exact key length, starts a fresh context with a zero IV and
 * returns the whole output at once. Server keys arrive as PUBLICKEYBLOBs whose little-endian
 * fields are checked before an EVP_PKEY is built and handed to ServerPublicKey. WrapSessionKey
 * encrypts a session key to that key with PKCS#1 v1.5 and writes the ciphertext reversed into a
 * SIMPLEBLOB.
 */
#include "tools/lane/LaneCrypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <vector>

namespace vendrix::lane {

namespace {

// One deleter with an overload per OpenSSL type, so Ptr<T> frees each object with its matching
// free function on every return path.
struct Free {
    void operator()(EVP_CIPHER* p) const { EVP_CIPHER_free(p); }
    void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
    void operator()(EVP_MD* p) const { EVP_MD_free(p); }
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
    void operator()(BIGNUM* p) const { BN_free(p); }
    void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
    void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
template <typename T>
using Ptr = std::unique_ptr<T, Free>;

constexpr std::uint32_t kAlgRsaKeyExchange = 0x0000A400;
constexpr std::size_t kPublicBlobHeader = 20;  // 8 bytes BLOBHEADER, 12 bytes RSAPUBKEY
// Accepted modulus sizes in bits; ParsePublicKeyBlob also requires a multiple of 8.
constexpr int kMinRsaBits = 1024;
constexpr int kMaxRsaBits = 16384;

// Reads four bytes at `at` as a little-endian value; the caller must ensure at + 4 ≤ size.
// Example: bytes 00 04 00 00 give 1024.
std::uint32_t GetLe32(const std::string& s, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 3])) << 24;
}

// Appends the low byte first, so 0xA400 becomes 00 A4 00 00.
void PutLe32(std::string& s, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Returns null for a value outside the enum, and SessionCipher then refuses the call.
const char* CipherName(SessionAlgorithm algorithm) {
    switch (algorithm) {
        case SessionAlgorithm::Rc4: return "RC4";
        case SessionAlgorithm::TripleDes: return "DES-EDE3-CBC";
        case SessionAlgorithm::TripleDes112: return "DES-EDE-CBC";
    }
    return nullptr;
}

bool RunCipher(OSSL_LIB_CTX* libctx, const char* name, const std::string& key, bool encrypt, bool padding,
               const std::string& in, std::string& out) {
    out.clear();
    Ptr<EVP_CIPHER> cipher(EVP_CIPHER_fetch(libctx, name, nullptr));
    Ptr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
    // The key length must match the cipher's exactly; a 16-byte key for DES-EDE3-CBC (24 bytes)
    // fails rather than being adjusted.
    if (!cipher || !ctx || static_cast<std::size_t>(EVP_CIPHER_get_key_length(cipher.get())) != key.size()) {
        return false;
    }
    // 16 zero bytes cover any IV these ciphers read (RC4 uses none, 3DES uses 8). Because a new
    // context is made on each call, RC4 always starts at the beginning of its key stream.
    const unsigned char zero_iv[16] = {};
    const auto* k = reinterpret_cast<const unsigned char*>(key.data());
    if (EVP_CipherInit_ex2(ctx.get(), cipher.get(), k, zero_iv, encrypt ? 1 : 0, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), padding ? 1 : 0) != 1) {
        return false;
    }
    // 32 spare bytes leave room for the padding block EVP_CipherFinal_ex adds on a padded encrypt.
    std::vector<unsigned char> buf(in.size() + 32);
    int n1 = 0;
    int n2 = 0;
    bool ok = EVP_CipherUpdate(ctx.get(), buf.data(), &n1, reinterpret_cast<const unsigned char*>(in.data()),
                               static_cast<int>(in.size())) == 1 &&
              EVP_CipherFinal_ex(ctx.get(), buf.data() + n1, &n2) == 1;
    // `out` stays empty on failure because it was cleared on entry. The scratch buffer is cleansed
    // either way.
    if (ok) out.assign(reinterpret_cast<const char*>(buf.data()), static_cast<std::size_t>(n1 + n2));
    OPENSSL_cleanse(buf.data(), buf.size());
    return ok;
}

}  // namespace

// OPENSSL_cleanse overwrites the bytes in a way the compiler may not drop; clear() alone would
// leave them in memory.
void Wipe(std::string& s) {
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
    s.clear();
}

// Returns 0 for any value outside the enum, which no real key length matches.
std::size_t SessionKeyLength(SessionAlgorithm algorithm) {
    switch (algorithm) {
        case SessionAlgorithm::Rc4: return 16;
        case SessionAlgorithm::TripleDes: return 24;
        case SessionAlgorithm::TripleDes112: return 16;
    }
    return 0;
}

ServerPublicKey::ServerPublicKey() = default;
ServerPublicKey::~ServerPublicKey() { EVP_PKEY_free(key_); }
// Ownership moves across and the source is emptied, so its destructor frees nothing.
ServerPublicKey::ServerPublicKey(ServerPublicKey&& other) noexcept : key_(other.key_), bits_(other.bits_) {
    other.key_ = nullptr;
    other.bits_ = 0;
}
// The self-check stops the key from being freed and then kept.
ServerPublicKey& ServerPublicKey::operator=(ServerPublicKey&& other) noexcept {
    if (this != &other) {
        EVP_PKEY_free(key_);
        key_ = other.key_;
        bits_ = other.bits_;
        other.key_ = nullptr;
        other.bits_ = 0;
    }
    return *this;
}

// ok_ stays false on any failure, with error_ set. A failed legacy load is not reported here; it
// shows up as RC4 being unavailable.
LaneCrypto::LaneCrypto() {
    libctx_ = OSSL_LIB_CTX_new();
    if (libctx_ != nullptr) {
        default_provider_ = OSSL_PROVIDER_load(libctx_, "default");
        legacy_provider_ = OSSL_PROVIDER_load(libctx_, "legacy");
    }
    if (libctx_ == nullptr || default_provider_ == nullptr) {
        error_ = "the OpenSSL default provider could not be loaded";
        return;
    }
    Ptr<EVP_CIPHER> rc4(legacy_provider_ ? EVP_CIPHER_fetch(libctx_, "RC4", nullptr) : nullptr);
    if (!rc4) {
        error_ = "RC4 is not available: the OpenSSL legacy provider (ossl-modules/legacy.so) could not be loaded";
        return;
    }
    ok_ = true;
}

// Providers are unloaded before their library context is freed.
LaneCrypto::~LaneCrypto() {
    if (legacy_provider_ != nullptr) OSSL_PROVIDER_unload(legacy_provider_);
    if (default_provider_ != nullptr) OSSL_PROVIDER_unload(default_provider_);
    OSSL_LIB_CTX_free(libctx_);
}

// A zero length succeeds with an empty string even when ok_ is false. On failure `out` is emptied,
// not left zero-filled.
bool LaneCrypto::Random(std::size_t length, std::string& out) const {
    out.assign(length, '\0');
    if (length == 0) return true;
    if (!ok_ || RAND_bytes_ex(libctx_, reinterpret_cast<unsigned char*>(out.data()), length, 0) != 1) {
        out.clear();
        return false;
    }
    return true;
}

// The digest must be exactly 16 bytes. The stack copy is cleansed once it has been copied into
// `key`.
bool LaneCrypto::LoginKey(const std::string& pass_phrase, std::string& key) const {
    key.clear();
    if (!ok_) return false;
    Ptr<EVP_MD> md5(EVP_MD_fetch(libctx_, "MD5", nullptr));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!md5 || EVP_Digest(pass_phrase.data(), pass_phrase.size(), digest, &length, md5.get(), nullptr) != 1 ||
        length != 16) {
        return false;
    }
    key.assign(reinterpret_cast<const char*>(digest), length);
    OPENSSL_cleanse(digest, sizeof digest);
    return true;
}

// RC4 runs without padding, so a correct run gives output the same length as the input; any other
// length is treated as failure.
bool LaneCrypto::Rc4(const std::string& key, const std::string& in, std::string& out) const {
    return ok_ && key.size() == 16 && RunCipher(libctx_, "RC4", key, true, false, in, out) && out.size() == in.size();
}

bool LaneCrypto::SessionCipher(SessionAlgorithm algorithm, const std::string& key, bool encrypt,
                               const std::string& in, std::string& out) const {
    out.clear();
    const char* name = CipherName(algorithm);
    if (!ok_ || name == nullptr || key.size() != SessionKeyLength(algorithm)) return false;
    // Padding is on only for 3DES. On decrypt, bad padding makes EVP_CipherFinal_ex fail, so the
    // call returns false.
    return RunCipher(libctx_, name, key, encrypt, algorithm != SessionAlgorithm::Rc4, in, out);
}

// `key` is reset first so that every failure leaves it invalid. Layout: bytes 0–3 header, 4–7
// algorithm, 8–11 "RSA1", 12–15 bit length, 16–19 exponent, then the modulus.
bool LaneCrypto::ParsePublicKeyBlob(const std::string& blob, ServerPublicKey& key) const {
    key = ServerPublicKey();
    if (!ok_ || blob.size() < kPublicBlobHeader) return false;
    if (blob.compare(0, 4, std::string("\x06\x02\x00\x00", 4)) != 0) return false;
    if (GetLe32(blob, 4) != kAlgRsaKeyExchange || blob.compare(8, 4, "RSA1") != 0) return false;
    const std::uint32_t bits = GetLe32(blob, 12);
    const std::uint32_t exponent = GetLe32(blob, 16);
    // The size must match the declared bit length exactly; 2048 bits needs 20 + 256 = 276 bytes.
    // The exponent must be odd and at least 3.
    if (bits % 8 != 0 || bits < static_cast<std::uint32_t>(kMinRsaBits) ||
        bits > static_cast<std::uint32_t>(kMaxRsaBits) || blob.size() != kPublicBlobHeader + bits / 8 ||
        exponent < 3 || exponent % 2 == 0) {
        return false;
    }
    // The modulus travels least significant byte first.
    const auto* mod = reinterpret_cast<const unsigned char*>(blob.data() + kPublicBlobHeader);
    Ptr<BIGNUM> n(BN_lebin2bn(mod, static_cast<int>(bits / 8), nullptr));
    Ptr<BIGNUM> e(BN_new());
    // The BN_num_bits check rejects a modulus whose top byte is zero, so the declared bit length
    // is exact.
    if (!n || !e || BN_set_word(e.get(), exponent) != 1 || BN_num_bits(n.get()) != static_cast<int>(bits)) {
        return false;
    }
    Ptr<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
    if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
        return false;
    }
    Ptr<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(bld.get()));
    Ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(libctx_, "RSA", nullptr));
    EVP_PKEY* pkey = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params.get()) != 1 || pkey == nullptr) {
        return false;
    }
    // `key` takes ownership of pkey only on this success path.
    key.key_ = pkey;
    key.bits_ = static_cast<int>(bits);
    return true;
}

bool LaneCrypto::WrapSessionKey(const ServerPublicKey& server, SessionAlgorithm algorithm,
                                const std::string& session_key, std::string& blob) const {
    blob.clear();
    if (!ok_ || !server.Valid() || session_key.size() != SessionKeyLength(algorithm)) return false;
    Ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(libctx_, server.Get(), nullptr));
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
        return false;
    }
    std::size_t length = 0;
    const auto* in = reinterpret_cast<const unsigned char*>(session_key.data());
    // The first call, with no output buffer, only reports the size needed.
    if (EVP_PKEY_encrypt(ctx.get(), nullptr, &length, in, session_key.size()) != 1) return false;
    std::vector<unsigned char> cipher(length);
    // The ciphertext must fill the modulus, for example 128 bytes for a 1024-bit key.
    if (EVP_PKEY_encrypt(ctx.get(), cipher.data(), &length, in, session_key.size()) != 1 ||
        length != static_cast<std::size_t>(server.Bits() / 8)) {
        return false;
    }
    blob.assign("\x01\x02\x00\x00", 4);
    PutLe32(blob, static_cast<std::uint32_t>(algorithm));
    PutLe32(blob, kAlgRsaKeyExchange);
    // The blob carries the ciphertext least significant byte first.
    blob.append(cipher.rbegin(), cipher.rend());
    return true;
}

}  // namespace vendrix::lane
