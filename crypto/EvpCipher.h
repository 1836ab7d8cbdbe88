#pragma once
#include <openssl/types.h>

#include <cstddef>
#include <string>

namespace vendrix {

// One symmetric cipher run over a whole message with a context of its own, so every call starts
// at the beginning of the key stream (RC4) or with the all-zero IV (CBC). Pure function; any
// thread. `name` is the OpenSSL cipher name fetched from `libctx` ("RC4", "DES-EDE-CBC",
// "DES-EDE3-CBC", "DES-EDE-ECB"); the key must have the cipher's key length.
class EvpCipher {
public:
    static bool Run(OSSL_LIB_CTX* libctx, const char* name, const unsigned char* key, std::size_t key_length,
                    bool encrypt, bool padding, const unsigned char* in, std::size_t in_length, std::string& out);
};

}  // namespace vendrix
