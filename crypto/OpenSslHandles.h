/*
 * Gives each OpenSSL object type the crypto code uses its own release call, chosen by overload on
 * the pointer type, so an OsslPtr<T> frees or unloads its object when it goes out of scope or is
 * reset.
 */
#pragma once
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <memory>

namespace vendrix {

// Owning handles for the OpenSSL objects the crypto code uses; each frees its object once.
struct OsslDeleter {
    void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
    void operator()(EVP_CIPHER* p) const { EVP_CIPHER_free(p); }
    void operator()(EVP_MD* p) const { EVP_MD_free(p); }
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(BIGNUM* p) const { BN_free(p); }
    void operator()(OSSL_LIB_CTX* p) const { OSSL_LIB_CTX_free(p); }
    void operator()(OSSL_PROVIDER* p) const { OSSL_PROVIDER_unload(p); }
};

// OsslPtr<T> compiles only for a T that has an overload above; unique_ptr never calls the deleter
// for a null pointer.
template <typename T>
using OsslPtr = std::unique_ptr<T, OsslDeleter>;

}  // namespace vendrix
