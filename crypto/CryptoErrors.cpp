/*
 * Turns an error code into operator text: each named container or cipher code gets a fixed
 * sentence, and any other value is taken as an errno and described by the C library's strerror_r.
 */
#include "crypto/CryptoErrors.h"

#include <cstring>

namespace vendrix {

std::string CryptoErrorText(unsigned code) {
    switch (code) {
        case crypto_error::kBadKey: return "Bad key";
        case crypto_error::kBadLen: return "Bad length";
        case crypto_error::kBadData: return "Bad data";
        case crypto_error::kBadKeyState: return "The key file does not hold a usable RSA key";
        case crypto_error::kNoKey: return "Key does not exist";
        case crypto_error::kBadKeyset: return "Keyset does not exist";
        case crypto_error::kProvider: return "An OpenSSL provider could not be loaded";
        case crypto_error::kFail: return "An OpenSSL call failed";
        case crypto_error::kNotStarted: return "The crypto context is not started";
        case crypto_error::kBadSecret: return "A deployment secret is missing or malformed";
        default: break;
    }
    // Only codes outside the named set reach here, so an errno such as ENOENT becomes its system
    // message; the buffer is just scratch space that strerror_r may or may not use.
    char buf[256];
    // GNU strerror_r returns the text (possibly not in buf).
    const char* text = strerror_r(static_cast<int>(code), buf, sizeof buf);
    return text ? text : "Unknown error";
}

}  // namespace vendrix
