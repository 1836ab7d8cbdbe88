// The SIMPLEBLOB import of a request's session key. The first byte picks the shape: raw bytes
// as the blob (header and length checks), or a blob whose key bytes are wrapped here with the
// container's public key, so that the checks after the private-key step see any content.
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "crypto/KeyBlob.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    EVP_PKEY* rsa = vendrix::fuzz::ExchangeKey();
    std::string blob;
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    if ((data[0] & 1) == 0) {
        blob = rest;
    } else {
        if (rest.size() < 8) return 0;
        std::string wrapped;
        if (!vendrix::fuzz::RsaWrap(rsa, rest.substr(8), wrapped)) return 0;
        blob = rest.substr(0, 8) + std::string(wrapped.rbegin(), wrapped.rend());
    }
    std::uint32_t algorithm = 0;
    std::string key;
    if (vendrix::KeyBlob::ImportSimpleBlob(nullptr, rsa, blob, algorithm, key) &&
        key.size() != vendrix::KeyBlob::SessionKeyLength(algorithm)) {
        __builtin_trap();
    }
    return 0;
}
