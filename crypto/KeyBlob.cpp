/*
 * Builds and parses the key blobs that lanes exchange. ExportPublicKey writes an RSA key's bit
 * length, exponent and little-endian modulus into a PUBLICKEYBLOB. ImportSimpleBlob checks a
 * SIMPLEBLOB header, reverses its ciphertext into big-endian order and RSA-decrypts the session
 * key with PKCS#1 v1.5 padding. SessionKeyLength is the one table of accepted session algorithms
 * and key sizes, and the parser uses it to refuse a key of the wrong length.
 */
#include "crypto/KeyBlob.h"

#include <openssl/core_names.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <vector>

#include "crypto/OpenSslHandles.h"

namespace vendrix {

namespace {

// Least significant byte first: 0xA400 is written as 00 A4 00 00.
void PutLe32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Reads 4 bytes from `at` without a bounds check; the callers' offsets 4 and 8 are in range only
// after the size check in ImportSimpleBlob.
std::uint32_t GetLe32(const std::string& in, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(in[at + static_cast<std::size_t>(i)]);
    return v;
}

}  // namespace

std::size_t KeyBlob::SessionKeyLength(std::uint32_t algorithm) {
    switch (algorithm) {
        case kAlgRc4: return 16;
        case kAlg3Des: return 24;
        case kAlg3Des112: return 16;
        default: return 0;
    }
}

bool KeyBlob::ExportPublicKey(const EVP_PKEY* rsa, std::string& blob) {
    blob.clear();
    if (rsa == nullptr || !EVP_PKEY_is_a(rsa, "RSA")) return false;
    BIGNUM* n_raw = nullptr;
    BIGNUM* e_raw = nullptr;
    if (EVP_PKEY_get_bn_param(rsa, OSSL_PKEY_PARAM_RSA_N, &n_raw) != 1) return false;
    OsslPtr<BIGNUM> n(n_raw);
    if (EVP_PKEY_get_bn_param(rsa, OSSL_PKEY_PARAM_RSA_E, &e_raw) != 1) return false;
    OsslPtr<BIGNUM> e(e_raw);
    // The exponent must fit the blob's 32-bit field, and BN_get_word below must return it whole.
    if (BN_num_bits(e.get()) > 32) return false;
    const int bits = BN_num_bits(n.get());
    // Rounds up to whole bytes: a 2048-bit modulus takes 256 bytes.
    const int bytes = (bits + 7) / 8;
    if (bits <= 0) return false;

    blob.append("\x06\x02\x00\x00", 4);
    PutLe32(blob, kAlgRsaKeyExchange);
    blob.append("RSA1", 4);
    PutLe32(blob, static_cast<std::uint32_t>(bits));
    PutLe32(blob, static_cast<std::uint32_t>(BN_get_word(e.get())));
    std::vector<unsigned char> modulus(static_cast<std::size_t>(bytes));
    // Writes the modulus least significant byte first, zero-padded to exactly `bytes`, as the blob
    // format requires.
    if (BN_bn2lebinpad(n.get(), modulus.data(), bytes) != bytes) {
        blob.clear();
        return false;
    }
    blob.append(reinterpret_cast<const char*>(modulus.data()), modulus.size());
    return true;
}

bool KeyBlob::ImportSimpleBlob(OSSL_LIB_CTX* libctx, EVP_PKEY* rsa, const std::string& blob,
                               std::uint32_t& algorithm, std::string& key) {
    key.clear();
    algorithm = 0;
    constexpr std::size_t kHeader = 12;
    // Needs at least one byte past the 12-byte header, which also keeps the reads at offsets 4 and
    // 8 in range.
    if (rsa == nullptr || blob.size() <= kHeader) return false;
    if (blob.compare(0, 4, std::string("\x01\x02\x00\x00", 4)) != 0) return false;
    const std::uint32_t alg = GetLe32(blob, 4);
    const std::size_t want = SessionKeyLength(alg);
    if (want == 0 || GetLe32(blob, 8) != kAlgRsaKeyExchange) return false;
    const std::size_t rsa_bytes = static_cast<std::size_t>(EVP_PKEY_get_size(rsa));
    // The ciphertext must be exactly one RSA block: with a 2048-bit key, the blob must be 12 + 256
    // = 268 bytes.
    if (blob.size() - kHeader != rsa_bytes) return false;

    // The blob carries the ciphertext least significant byte first.
    std::vector<unsigned char> cipher(blob.rbegin(), blob.rend() - static_cast<std::ptrdiff_t>(kHeader));
    OsslPtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(libctx, rsa, nullptr));
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
        return false;
    }
    std::vector<unsigned char> plain(rsa_bytes);
    std::size_t plain_length = plain.size();
    // The unwrapped key must have its algorithm's length, for example 16 bytes for RC4 or 24 for
    // three-key 3DES; a correct decryption of any other length still fails.
    const bool ok = EVP_PKEY_decrypt(ctx.get(), plain.data(), &plain_length, cipher.data(), cipher.size()) == 1 &&
                    plain_length == want;
    if (ok) {
        key.assign(reinterpret_cast<const char*>(plain.data()), plain_length);
        algorithm = alg;
    }
    // The plaintext buffer is wiped whether or not the import succeeded; only `key` keeps a copy.
    OPENSSL_cleanse(plain.data(), plain.size());
    return ok;
}

}  // namespace vendrix
