/*
 * Runs one OpenSSL EVP cipher over a whole buffer with a fresh context and a zero IV. The output
 * goes into a string sized for the largest possible result, then trimmed to what was produced,
 * with the unused tail wiped first. Every failure returns false with `out` empty.
 */
#include "crypto/EvpCipher.h"

#include <climits>

#include "crypto/OpenSslHandles.h"

namespace vendrix {

bool EvpCipher::Run(OSSL_LIB_CTX* libctx, const char* name, const unsigned char* key, std::size_t key_length,
                    bool encrypt, bool padding, const unsigned char* in, std::size_t in_length, std::string& out) {
    out.clear();
    // EVP_CipherUpdate takes an int length, and the output adds up to a block; the margin keeps
    // both within INT_MAX.
    if (in_length > static_cast<std::size_t>(INT_MAX) - 64) return false;
    OsslPtr<EVP_CIPHER> cipher(EVP_CIPHER_fetch(libctx, name, nullptr));
    if (!cipher) return false;
    // Keys are not truncated or extended: a 24-byte key passed for DES-EDE-ECB, which needs 16,
    // fails here.
    if (static_cast<std::size_t>(EVP_CIPHER_get_key_length(cipher.get())) != key_length) return false;
    OsslPtr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return false;
    const unsigned char zero_iv[EVP_MAX_IV_LENGTH] = {};
    if (EVP_CipherInit_ex2(ctx.get(), cipher.get(), key, zero_iv, encrypt ? 1 : 0, nullptr) != 1) return false;
    if (EVP_CIPHER_CTX_set_padding(ctx.get(), padding ? 1 : 0) != 1) return false;

    const std::size_t block = static_cast<std::size_t>(EVP_CIPHER_get_block_size(cipher.get()));
    // Leaves room for everything Update and Final can emit together, at most the input plus one
    // block.
    out.resize(in_length + block + 1);
    auto* dst = reinterpret_cast<unsigned char*>(out.data());
    int n = 0;
    int total = 0;
    if (in_length > 0 && EVP_CipherUpdate(ctx.get(), dst, &n, in, static_cast<int>(in_length)) != 1) {
        OPENSSL_cleanse(out.data(), out.size());
        out.clear();
        return false;
    }
    total = n;
    if (EVP_CipherFinal_ex(ctx.get(), dst + total, &n) != 1) {
        OPENSSL_cleanse(out.data(), out.size());
        out.clear();
        return false;
    }
    total += n;
    // Bytes past `total` are cleared before the resize drops them, so no cipher state is left in
    // freed memory.
    OPENSSL_cleanse(out.data() + total, out.size() - static_cast<std::size_t>(total));
    out.resize(static_cast<std::size_t>(total));
    return true;
}

}  // namespace vendrix
