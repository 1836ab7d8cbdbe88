/*
 * Builds the fixtures the fuzz targets share, each made once per process by a function-local
 * static and never freed. StartedCrypto writes fresh secrets into a temporary directory, starts a
 * CryptoContext from them, and then removes the files and the directory. Context wraps that
 * container with static counters and a log. ExchangeKey makes one RSA key, and RsaWrap encrypts
 * with it using the library's size-then-encrypt pair of calls. Any set-up failure prints to stderr
 * and aborts.
 */
#include "FuzzSupport.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "crypto/CryptoContext.h"
#include "crypto/Secrets.h"
#include "log/ServerLog.h"
#include "transaction/BatchCounters.h"

namespace vendrix::fuzz {

namespace {

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "fuzz set-up failed: %s\n", what.c_str());
    std::abort();
}

CryptoContext* StartedCrypto() {
    static CryptoContext* crypto = [] {
        // mkdtemp replaces the six X's in place with a unique name, so the name must be a writable
        // array and not a string literal.
        char dir[] = "/tmp/vendrix-fuzz-XXXXXX";
        if (::mkdtemp(dir) == nullptr) Fail("mkdtemp");
        const std::string secrets_file = std::string(dir) + "/vendrix.secrets";
        const std::string key_file = std::string(dir) + "/vendrix.key";
        std::string error;
        Secrets secrets;
        // Secrets are made fresh for each process, so no run depends on a file left behind by an
        // earlier one.
        if (!CreateSecretsFile(secrets_file, error) || !LoadSecrets(secrets_file, secrets, error)) Fail(error);
        // The callback given to the container discards every string it receives.
        auto* created = new CryptoContext([](const std::string&) {});
        if (!created->Start(key_file, secrets, &error)) Fail(error);
        ::unlink(secrets_file.c_str());
        ::unlink(key_file.c_str());
        ::rmdir(dir);
        return created;
    }();
    return crypto;
}

}  // namespace

// Each call returns a new RequestContext, but every one points at the same container, counters and
// log.
RequestContext Context() {
    static BatchCounters counters;
    static ServerLog log("/nonexistent/vendrix-fuzz-log");
    RequestContext ctx;
    ctx.crypto = StartedCrypto();
    ctx.counters = &counters;
    ctx.log = &log;
    ctx.merchantId = "445566778899";
    ctx.terminalId = "000001";
    ctx.merchantCategory = "0";
    ctx.useToken = "N";
    return ctx;
}

EVP_PKEY* ExchangeKey() {
    static EVP_PKEY* key = [] {
        // EVP_PKEY_Q_keygen takes the bit count through varargs as a size_t, which is why the
        // value is cast.
        EVP_PKEY* made = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024));
        if (made == nullptr) Fail("RSA key generation");
        return made;
    }();
    return key;
}

bool RsaWrap(EVP_PKEY* rsa, const std::string& plain, std::string& wrapped) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(rsa, nullptr);
    bool ok = ctx != nullptr && EVP_PKEY_encrypt_init(ctx) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1;
    std::size_t length = 0;
    // This first call has a null output buffer, so it only writes the needed size into `length`.
    ok = ok && EVP_PKEY_encrypt(ctx, nullptr, &length, reinterpret_cast<const unsigned char*>(plain.data()),
                                plain.size()) == 1;
    if (ok) {
        wrapped.resize(length);
        ok = EVP_PKEY_encrypt(ctx, reinterpret_cast<unsigned char*>(wrapped.data()), &length,
                              reinterpret_cast<const unsigned char*>(plain.data()), plain.size()) == 1;
        // The second call may report a shorter length, so the string is cut to it, and it is
        // emptied on failure.
        wrapped.resize(ok ? length : 0);
    }
    // EVP_PKEY_CTX_free accepts null, so this line also covers a failed EVP_PKEY_CTX_new.
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

}  // namespace vendrix::fuzz
