#pragma once
#include <openssl/types.h>

#include <string>

#include "crypto/OpenSslHandles.h"

namespace vendrix {

// The key container: one file holding the RSA key-exchange key pair as unencrypted PEM, mode
// 0600. An empty file is a container without a key. Each operation is one of the logged
// attempts of the context's start-up and reports what went wrong as a code and a text.
// Not thread-safe: the owning CryptoContext calls it under its lock.
class KeyContainer {
public:
    enum class Kind {
        Ok,
        BadKeyset,    // file missing or unreadable: the container does not exist for us
        BadKeyState,  // file readable but its content is not a usable key
        NoKey,        // the container is there and holds no key yet
        Other,        // anything else (a directory, an I/O error, ...)
    };
    struct Status {
        Kind kind = Kind::Ok;
        unsigned code = 0;
        std::string text;
        bool ok() const { return kind == Kind::Ok; }
    };

    KeyContainer(std::string path, OSSL_LIB_CTX* libctx);

    Status Open();         // read the existing file; remembers its key, if any
    Status Create();       // create it empty (O_EXCL, mode 0600)
    Status Delete();       // remove it
    Status GetKey();       // NoKey when the container holds no key
    Status GenerateKey();  // new RSA-2048 pair, written to the file (mode forced to 0600)

    // The key pair after GetKey or GenerateKey succeeded; owned by the container.
    EVP_PKEY* key() const { return key_.get(); }
    OsslPtr<EVP_PKEY> TakeKey() { return std::move(key_); }

    static constexpr int kKeyBits = 2048;

    // The start-up check of the key file: a file that group or others may read or write is
    // refused ("<path> has mode 0640; ..."), since anyone who can read it can read every lane's
    // session keys. A missing file passes (the container creates it mode 0600).
    static bool CheckFileMode(const std::string& path, std::string& error);

private:
    static Status Fail(Kind kind, unsigned code);

    std::string path_;
    OSSL_LIB_CTX* libctx_;
    bool usable_ = false;  // Open, Create succeeded: the container exists for us
    OsslPtr<EVP_PKEY> key_;
};

}  // namespace vendrix
