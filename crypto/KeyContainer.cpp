/*
 * Keeps the RSA key-exchange pair in one file as unencrypted PEM. Open reads and parses an
 * existing file, Create makes an empty 0600 file, Delete removes it, GetKey reports whether a key
 * is held, and GenerateKey makes a pair and writes it atomically. Open, Create and Delete first
 * clear usable_ and key_. GenerateKey needs usable_, which only a successful Open or Create sets.
 * Failures come back as a Status of a kind plus an errno or crypto_error code, with its text.
 */
#include "crypto/KeyContainer.h"

#include <fcntl.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "crypto/CryptoErrors.h"
#include "platform/AtomicFile.h"
#include "platform/FileDescriptor.h"

namespace vendrix {

namespace {

// A larger key file is refused as not holding a key, and the limit also bounds the read buffer.
constexpr std::size_t kMaxKeyFile = 64 * 1024;

}  // namespace

KeyContainer::KeyContainer(std::string path, OSSL_LIB_CTX* libctx) : path_(std::move(path)), libctx_(libctx) {}

// `code` may be an errno value or a crypto_error code; CryptoErrorText handles both.
KeyContainer::Status KeyContainer::Fail(Kind kind, unsigned code) {
    Status s;
    s.kind = kind;
    s.code = code;
    s.text = CryptoErrorText(code);
    return s;
}

// A missing file passes, because Open and Create report that case themselves. Any group or other
// bit fails: mode 0640 gives "has mode 0640".
bool KeyContainer::CheckFileMode(const std::string& path, std::string& error) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return true;
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        error = path + " has mode " + mode +
                "; it must not be readable or writable by group or others (chmod 600 it)";
        return false;
    }
    return true;
}

KeyContainer::Status KeyContainer::Open() {
    usable_ = false;
    key_.reset();
    // O_NONBLOCK: a FIFO in the key file's place must not hang the start-up.
    FileDescriptor fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.Get() < 0) {
        int err = errno;
        // A missing or inaccessible file counts as a missing keyset; any other open failure keeps
        // its errno as Other.
        bool bad_keyset = err == ENOENT || err == EACCES || err == EPERM;
        return Fail(bad_keyset ? Kind::BadKeyset : Kind::Other, static_cast<unsigned>(err));
    }
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) return Fail(Kind::Other, static_cast<unsigned>(errno));
    // Only regular files are read: a directory reports EISDIR, and a FIFO or device reports
    // EINVAL.
    if (!S_ISREG(st.st_mode)) return Fail(Kind::Other, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    if (static_cast<std::size_t>(st.st_size) > kMaxKeyFile) return Fail(Kind::BadKeyState, crypto_error::kBadKeyState);

    // One byte more than the limit: if the read fills the buffer, the file grew past the limit
    // after fstat, and it is refused.
    std::vector<char> content(kMaxKeyFile + 1);
    std::size_t used = 0;
    for (;;) {
        ssize_t n = ::read(fd.Get(), content.data() + used, content.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            OPENSSL_cleanse(content.data(), content.size());
            return Fail(err == EACCES ? Kind::BadKeyset : Kind::Other, static_cast<unsigned>(err));
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
        if (used == content.size()) {
            OPENSSL_cleanse(content.data(), content.size());
            return Fail(Kind::BadKeyState, crypto_error::kBadKeyState);
        }
    }
    // An empty file is usable but holds no key, so GetKey then answers NoKey and the caller can
    // generate the pair.
    usable_ = true;
    if (used == 0) return Status{};  // an empty container: the key step generates the pair

    OsslPtr<BIO> bio(BIO_new_mem_buf(content.data(), static_cast<int>(used)));
    OsslPtr<EVP_PKEY> key;
    // The key is stored without a pass phrase; a protected key must not make OpenSSL prompt on
    // a terminal, so the password callback always answers "none".
    pem_password_cb* no_password = [](char*, int, int, void*) -> int { return 0; };
    if (bio) key.reset(PEM_read_bio_PrivateKey_ex(bio.get(), nullptr, no_password, nullptr, libctx_, nullptr));
    // The file's bytes are wiped whether or not they parsed.
    OPENSSL_cleanse(content.data(), content.size());
    // A readable key of another type is refused like unreadable content, and the container becomes
    // unusable.
    if (!key || !EVP_PKEY_is_a(key.get(), "RSA")) {
        usable_ = false;
        return Fail(Kind::BadKeyState, crypto_error::kBadKeyState);
    }
    key_ = std::move(key);
    return Status{};
}

KeyContainer::Status KeyContainer::Create() {
    usable_ = false;
    key_.reset();
    // O_EXCL makes the call fail with EEXIST when any file is already there, so an existing key is
    // never truncated.
    FileDescriptor fd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.Get() < 0) return Fail(Kind::Other, static_cast<unsigned>(errno));
    // The umask may have narrowed the mode; the owner must be able to read the key back.
    if (::fchmod(fd.Get(), 0600) != 0 || fd.Close() != 0) return Fail(Kind::Other, static_cast<unsigned>(errno));
    // The new file is empty: usable, but with no key until GenerateKey writes one.
    usable_ = true;
    return Status{};
}

KeyContainer::Status KeyContainer::Delete() {
    usable_ = false;
    key_.reset();
    // The state has already been cleared, so a failed unlink still leaves the container unusable.
    if (::unlink(path_.c_str()) != 0) return Fail(Kind::Other, static_cast<unsigned>(errno));
    return Status{};
}

KeyContainer::Status KeyContainer::GetKey() {
    // The keyset check comes first, so an unopened container reports BadKeyset rather than NoKey.
    if (!usable_) return Fail(Kind::BadKeyset, crypto_error::kBadKeyset);
    if (!key_) return Fail(Kind::NoKey, crypto_error::kNoKey);
    return Status{};
}

KeyContainer::Status KeyContainer::GenerateKey() {
    if (!usable_) return Fail(Kind::BadKeyset, crypto_error::kBadKeyset);
    OsslPtr<EVP_PKEY> key(EVP_PKEY_Q_keygen(libctx_, nullptr, "RSA", static_cast<size_t>(kKeyBits)));
    if (!key) return Fail(Kind::Other, crypto_error::kFail);

    OsslPtr<BIO> bio(BIO_new(BIO_s_mem()));
    // No cipher and no pass phrase, which matches Open reading the file with a callback that
    // supplies no password.
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        return Fail(Kind::Other, crypto_error::kFail);
    }
    char* pem = nullptr;
    // `pem` points into the BIO's own memory, so it is wiped in place before the BIO frees it.
    long pem_length = BIO_get_mem_data(bio.get(), &pem);
    if (pem_length <= 0 || pem == nullptr) return Fail(Kind::Other, crypto_error::kFail);

    // Written whole or not at all, and never readable by others: a crash while writing must not
    // leave a half key that the next start cannot read.
    std::string error;
    if (!WriteFileAtomically(path_, std::string_view(pem, static_cast<std::size_t>(pem_length)), 0600, error)) {
        // The Status carries errno as it stands right after the failed write; the text in `error`
        // is not passed on.
        const unsigned err = static_cast<unsigned>(errno);
        OPENSSL_cleanse(pem, static_cast<std::size_t>(pem_length));
        return Fail(Kind::Other, err);
    }
    OPENSSL_cleanse(pem, static_cast<std::size_t>(pem_length));
    // The new key is held only once it is on disk, so a failed write leaves key_ empty.
    key_ = std::move(key);
    return Status{};
}

}  // namespace vendrix
