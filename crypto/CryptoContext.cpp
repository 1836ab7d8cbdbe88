/*
 * Holds the server's cryptographic state in a private OpenSSL library context loaded with the
 * default and legacy providers, and offers the operations built on it. Start takes the writer
 * lock, wipes any earlier state, checks the secrets, opens, creates or rebuilds the key container
 * to get the exchange key pair, publishes its public key as framed hex, derives the two RC4 login
 * keys and keeps the stored-data pass phrase; only then is `started` set. The cipher operations
 * take the reader lock and refuse until started. A session key imported by DecryptWithBlob is kept
 * so that the EncryptWithBlob of the same blob can reply with it without a second private-key
 * import. Release and the destructor wipe everything.
 */
#include "crypto/CryptoContext.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <vector>

#include "crypto/CryptoErrors.h"
#include "crypto/Dukpt.h"
#include "crypto/EvpCipher.h"
#include "crypto/Hex.h"
#include "crypto/KeyBlob.h"
#include "crypto/KeyContainer.h"
#include "crypto/OpenSslHandles.h"
#include "log/ServerLog.h"
#include "platform/Required.h"
#include "platform/TextFormat.h"

namespace vendrix {

namespace {

// Encryption checks the padded size (plain.size() / 8 + 1) * 8: 32767 bytes pad to 32768 and pass,
// while 32768 bytes pad to 32776 and fail with kBadLen.
constexpr std::size_t kStoredDataBuffer = 32768;  // largest stored-data ciphertext, padding included

// The bytes are overwritten before clear() so key material does not linger in freed storage.
void WipeString(std::string& s) {
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
    s.clear();
}

std::string StartFailure(unsigned code, const std::string& text) {
    return FormatText("Error %x  %s Attempting to Start 128 bit Crypto", code, text.c_str());
}

// The digest is fetched by name from the given context on each call; a digest whose size is not
// out_length is refused, so MD5 needs 16 bytes and SHA1 needs 20.
bool Digest(OSSL_LIB_CTX* libctx, const char* name, const std::string& data, unsigned char* out, unsigned out_length) {
    OsslPtr<EVP_MD> md(EVP_MD_fetch(libctx, name, nullptr));
    if (!md || static_cast<unsigned>(EVP_MD_get_size(md.get())) != out_length) return false;
    unsigned int n = 0;
    return EVP_Digest(data.data(), data.size(), out, &n, md.get(), nullptr) == 1 && n == out_length;
}

// Strict hex for configured keys (either case); the lenient HexDecode is for wire text.
bool DecodeKeyHex(const std::string& hex, unsigned char* out, std::size_t length) {
    // Exactly two digits per byte, with no prefix or blanks. On a bad digit, `out` may already
    // hold the bytes decoded before it; Start's Clear then cleanses them.
    if (hex.size() != 2 * length) return false;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < length; ++i) {
        int hi = nibble(hex[2 * i]);
        int lo = nibble(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<unsigned char>((hi << 4) | lo);
    }
    return true;
}

}  // namespace

struct CryptoContext::Impl {
    // Declaration order matters: the providers are unloaded before their library context.
    OsslPtr<OSSL_LIB_CTX> libctx;
    OsslPtr<OSSL_PROVIDER> default_provider;
    OsslPtr<OSSL_PROVIDER> legacy_provider;
    // The private key from the key container; ImportBlob uses it to open lane blobs, and its
    // public half is exported into public_key_text.
    OsslPtr<EVP_PKEY> exchange_key;
    // Hex of the exported public-key blob, framed by a 0x11 byte before it and a 0x12 byte after
    // it.
    std::string public_key_text;
    // MD5 of passphrase_a and of passphrase_c, used as the RC4 keys by EncryptA and EncryptC.
    std::array<unsigned char, 16> key_a{};
    std::array<unsigned char, 16> key_c{};
    std::string stored_data_passphrase;
    // Filled from the bdk_hex secret for DUKPT card-block decryption.
    Dukpt::Key bdk{};
    // Set last by StartSteps, so an operation that sees it true finds every key in place.
    bool started = false;
    LogSink sink;
    // Set only by SetLaneCiphers; Clear leaves both flags alone, so they survive Start and
    // Release.
    bool accept_rc4 = true;
    bool accept_3des = true;

    // Session keys imported by DecryptWithBlob, newest last, each taken back by the
    // EncryptWithBlob of the same blob. Guarded by imported_mutex (operations run side by side).
    struct ImportedKey {
        // Matched byte for byte against the blob of a later EncryptWithBlob.
        std::string blob;
        std::uint32_t algorithm = 0;
        std::string key;
    };
    // When full, the oldest kept key is wiped and dropped; a reply for its blob then falls back to
    // a private-key import.
    static constexpr std::size_t kMaxImported = 256;
    Mutex imported_mutex;
    std::deque<ImportedKey> imported GUARDED_BY(imported_mutex);

    // The blob's algorithm and key, from the kept imports when there, else by the private key.
    bool ImportBlob(const std::string& blob, std::uint32_t& algorithm, std::string& key, bool take_kept)
        EXCLUDES(imported_mutex);
    void KeepImport(const std::string& blob, std::uint32_t algorithm, const std::string& key)
        EXCLUDES(imported_mutex);
    void DropImports() EXCLUDES(imported_mutex);

    // The format indices are 2 and 3 because the implicit `this` counts as argument 1.
    void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void Clear();
    bool LoginKey(const std::string& pass_phrase, std::array<unsigned char, 16>& key) const;
    bool StoredDataKey(const std::string& key_input, unsigned char key[24], const char*& failed_step) const;
    // The started check and the key of the stored-data cipher, each failure logged for
    // `operation` ("EncryptStrong_db3DES" or "DecryptStrong_db3DES").
    bool StoredDataKeyFor(const std::string& key_input, unsigned char key[24], const char* operation);
    bool StartSteps(const std::string& key_file, const Secrets& secrets, std::string& error);
    bool SessionCipher(std::uint32_t algorithm, const std::string& key, bool encrypt, const std::string& in,
                       std::string& out) const;
};

void CryptoContext::Impl::Log(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    // The first pass only measures the line and uses a copy, because it consumes the va_list that
    // the second pass needs.
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string line;
    if (n > 0) {
        std::vector<char> buf(static_cast<std::size_t>(n) + 1);
        std::vsnprintf(buf.data(), buf.size(), format, args);
        line.assign(buf.data(), static_cast<std::size_t>(n));
    }
    va_end(args);
    // A formatting failure sends an empty line; with an empty sink, nothing is logged.
    if (sink) sink(line);
}

bool CryptoContext::Impl::ImportBlob(const std::string& blob, std::uint32_t& algorithm, std::string& key,
                                     bool take_kept) {
    // Kept entries are searched oldest first, and the first match is moved out and erased, so each
    // kept key serves one reply; a blob decrypted twice has two entries.
    if (take_kept) {
        MutexLock lock(imported_mutex);
        for (auto it = imported.begin(); it != imported.end(); ++it) {
            if (it->blob != blob) continue;
            algorithm = it->algorithm;
            key = std::move(it->key);
            imported.erase(it);
            return true;
        }
    }
    // The algorithm sits in clear in the blob header (bytes 4 to 7, little-endian): a refused
    // one is turned away before the private key is used.
    if (blob.size() >= 8) {
        std::uint32_t wanted = 0;
        // Byte 7 is shifted in first, so header bytes 4 to 7 of 10 20 30 40 give 0x40302010. An
        // algorithm that is neither RC4 nor 3DES passes this check, and so does a blob shorter
        // than 8 bytes.
        for (int i = 7; i >= 4; --i) wanted = (wanted << 8) | static_cast<unsigned char>(blob[static_cast<std::size_t>(i)]);
        const bool rc4 = wanted == KeyBlob::kAlgRc4;
        const bool tdes = wanted == KeyBlob::kAlg3Des || wanted == KeyBlob::kAlg3Des112;
        if ((rc4 && !accept_rc4) || (tdes && !accept_3des)) {
            Log("Session key algorithm 0x%04x refused by lane_ciphers", static_cast<unsigned>(wanted));
            return false;
        }
    }
    return KeyBlob::ImportSimpleBlob(libctx.get(), exchange_key.get(), blob, algorithm, key);
}

void CryptoContext::Impl::KeepImport(const std::string& blob, std::uint32_t algorithm, const std::string& key) {
    MutexLock lock(imported_mutex);
    // Keeps the deque at kMaxImported entries at most, wiping the evicted key before it goes.
    if (imported.size() >= kMaxImported) {
        WipeString(imported.front().key);
        imported.pop_front();
    }
    // Stores a copy; the caller still wipes its own key.
    imported.push_back(ImportedKey{blob, algorithm, key});
}

void CryptoContext::Impl::DropImports() {
    MutexLock lock(imported_mutex);
    for (ImportedKey& kept : imported) WipeString(kept.key);
    imported.clear();
}

// Imports are wiped first, then the fixed keys, then the exchange key, the providers and the
// library context in that order, so nothing outlives the context it came from. The log sink and
// lane cipher flags are kept.
void CryptoContext::Impl::Clear() {
    DropImports();
    started = false;
    OPENSSL_cleanse(key_a.data(), key_a.size());
    OPENSSL_cleanse(key_c.data(), key_c.size());
    OPENSSL_cleanse(bdk.data(), bdk.size());
    WipeString(stored_data_passphrase);
    public_key_text.clear();
    exchange_key.reset();
    legacy_provider.reset();
    default_provider.reset();
    libctx.reset();
}

// False when the context cannot supply MD5.
bool CryptoContext::Impl::LoginKey(const std::string& pass_phrase, std::array<unsigned char, 16>& key) const {
    // An RC4-128 key derived from an MD5 hash is the hash itself (16 bytes, no salt).
    return Digest(libctx.get(), "MD5", pass_phrase, key.data(), static_cast<unsigned>(key.size()));
}

// The concatenated material is wiped as soon as it is hashed. failed_step names the step that
// failed in the caller's log line.
bool CryptoContext::Impl::StoredDataKey(const std::string& key_input, unsigned char key[24],
                                        const char*& failed_step) const {
    // SHA-1 over the row's key input and the installation text; the 24-byte key comes from the
    // hash by the 0x36/0x5C buffer rule that lanes and stored rows already depend on.
    std::string material = key_input + stored_data_passphrase;
    unsigned char hash[20];
    bool ok = Digest(libctx.get(), "SHA1", material, hash, sizeof hash);
    WipeString(material);
    if (!ok) {
        failed_step = "-CryptHashData";
        return false;
    }
    // The 20-byte hash is XORed into the first 20 bytes of each 64-byte pad, and the rest keep
    // 0x36 or 0x5C.
    std::string inner(64, '\x36');
    std::string outer(64, '\x5C');
    for (std::size_t i = 0; i < sizeof hash; ++i) {
        inner[i] = static_cast<char>(inner[i] ^ hash[i]);
        outer[i] = static_cast<char>(outer[i] ^ hash[i]);
    }
    unsigned char derived[40];
    ok = Digest(libctx.get(), "SHA1", inner, derived, 20) && Digest(libctx.get(), "SHA1", outer, derived + 20, 20);
    // The two SHA-1 results give 40 bytes; the key is the 20 of the inner digest plus the first 4
    // of the outer one.
    if (ok) std::memcpy(key, derived, 24);
    OPENSSL_cleanse(hash, sizeof hash);
    OPENSSL_cleanse(derived, sizeof derived);
    WipeString(inner);
    WipeString(outer);
    if (!ok) failed_step = "-CryptDeriveKey";
    return ok;
}

bool CryptoContext::Impl::StoredDataKeyFor(const std::string& key_input, unsigned char key[24],
                                           const char* operation) {
    if (!started) {
        // Not started is logged as kNotStarted under the hash step name, like a failed hash.
        Log("Error %x  %s during %s", crypto_error::kNotStarted, "-CryptHashData", operation);
        return false;
    }
    const char* step = "";
    if (!StoredDataKey(key_input, key, step)) {
        Log("Error %x  %s during %s", crypto_error::kFail, step, operation);
        return false;
    }
    return true;
}

// Any algorithm that is not RC4 or kAlg3Des, kAlg3Des112 included, takes the two-key DES-EDE-CBC
// cipher.
bool CryptoContext::Impl::SessionCipher(std::uint32_t algorithm, const std::string& key, bool encrypt,
                                        const std::string& in, std::string& out) const {
    // RC4 keeps the length; the block ciphers pad, so the output has room for one more block.
    const char* name = algorithm == KeyBlob::kAlgRc4     ? "RC4"
                       : algorithm == KeyBlob::kAlg3Des  ? "DES-EDE3-CBC"
                                                         : "DES-EDE-CBC";
    const bool padding = algorithm != KeyBlob::kAlgRc4;
    return EvpCipher::Run(libctx.get(), name, reinterpret_cast<const unsigned char*>(key.data()), key.size(), encrypt,
                          padding, reinterpret_cast<const unsigned char*>(in.data()), in.size(), out);
}

// An empty sink goes to RequiredMissing before Impl is used.
CryptoContext::CryptoContext(LogSink sink) : impl_(new Impl) {
    if (!sink) RequiredMissing("CryptoContext's log sink");
    impl_->sink = std::move(sink);
}

// The sink holds a reference, so `log` must outlive the context or the sink must be replaced
// first. The "%s" keeps any '%' in a line from being read as a format.
CryptoContext::LogSink CryptoContext::LinesTo(ServerLog& log) {
    return [&log](const std::string& line) { log.Log("%s", line.c_str()); };
}

// Release wipes the keys under the writer lock before Impl is freed.
CryptoContext::~CryptoContext() {
    Release();
    delete impl_;
}

// The writer lock waits out running operations. Operations log under the reader lock, so a sink
// may be called from several threads at once.
void CryptoContext::SetLogSink(LogSink sink) {
    WriterMutexLock lock(mutex_);
    impl_->sink = std::move(sink);
}

bool CryptoContext::Start(const std::string& key_file, const Secrets& secrets, std::string* error) {
    WriterMutexLock lock(mutex_);
    // Wiping first means a restart never mixes keys of the old and new state; `error` may be null.
    impl_->Clear();
    std::string failure;
    if (impl_->StartSteps(key_file, secrets, failure)) return true;
    // Only now, with every key and cipher of the attempt freed, may the library context go.
    impl_->Clear();
    if (error) *error = failure;
    return false;
}

bool CryptoContext::Impl::StartSteps(const std::string& key_file, const Secrets& secrets, std::string& error) {
    Impl& d = *this;
    std::string failure;
    auto fail = [&error](unsigned code, const std::string& text) {
        error = StartFailure(code, text);
        return false;
    };

    // No built-in secrets: every one comes from the deployment's secrets file.
    if (secrets.passphrase_a.empty() || secrets.passphrase_c.empty() || secrets.stored_data_passphrase.empty()) {
        return fail(crypto_error::kBadSecret, "a pass phrase of the secrets is empty");
    }
    // The bdk is decoded before any OpenSSL object exists, so a bad secret fails without touching
    // the library.
    if (!DecodeKeyHex(secrets.bdk_hex, d.bdk.data(), d.bdk.size())) {
        return fail(crypto_error::kBadSecret, "the bdk secret is not 32 hex digits");
    }

    // RC4 lives only in the legacy provider; a private library context keeps this process's
    // TLS code on the default provider alone.
    d.libctx.reset(OSSL_LIB_CTX_new());
    if (!d.libctx) return fail(crypto_error::kFail, "no OpenSSL library context");
    d.default_provider.reset(OSSL_PROVIDER_load(d.libctx.get(), "default"));
    if (!d.default_provider) return fail(crypto_error::kProvider, "the OpenSSL default provider could not be loaded");
    // A missing legacy provider is not an error by itself; the RC4 fetch below decides.
    d.legacy_provider.reset(OSSL_PROVIDER_load(d.libctx.get(), "legacy"));
    OsslPtr<EVP_CIPHER> rc4(d.legacy_provider ? EVP_CIPHER_fetch(d.libctx.get(), "RC4", nullptr) : nullptr);
    const bool have_rc4 = rc4 != nullptr;
    rc4.reset();
    if (!have_rc4) {
        return fail(crypto_error::kProvider,
                    "the OpenSSL legacy provider (needed for RC4) could not be loaded; install the OpenSSL "
                    "legacy module (ossl-modules/legacy.so)");
    }

    // Open failing with BadKeyset or BadKeyState leads to Create; if Create fails, the container
    // is deleted and created again.
    KeyContainer container(key_file, d.libctx.get());
    bool have_container = false;
    KeyContainer::Status a_failure;
    d.Log("Trying ::CtAcCt('A')");
    KeyContainer::Status st = container.Open();
    if (st.ok()) {
        d.Log("Success on Trying ::CtAcCt('A')");
        have_container = true;
    } else {
        d.Log("Failed ('A') with [0x%x] %s", st.code, st.text.c_str());
        if (st.kind == KeyContainer::Kind::BadKeyset || st.kind == KeyContainer::Kind::BadKeyState) {
            d.Log("NTE_BAD_KEYSET and NTE_BAD_KEY_STATE handler");
            d.Log("Trying ::CryptAcquireContext('B')");
            st = container.Create();
            if (st.ok()) {
                d.Log("Success on Trying ::CryptAcquireContext('B')");
            } else {
                d.Log("Failed ('B') with [0x%x] %s", st.code, st.text.c_str());
                d.Log("Trying ::CryptAcquireContext('C')");
                st = container.Delete();
                if (!st.ok()) {
                    d.Log("Failed ('C') with [0x%x] %s", st.code, st.text.c_str());
                    d.Log("Unable to Delete Keyset...");
                    return fail(st.code, st.text);
                }
                d.Log("Success on Trying ::CryptAcquireContext('C')");
                d.Log("Deleted Keyset ...");
                d.Log("Trying ::CryptAcquireContext('D')");
                st = container.Create();
                if (!st.ok()) {
                    d.Log("Failed ('D') with [0x%x] %s", st.code, st.text.c_str());
                    return fail(st.code, st.text);
                }
                d.Log("Success on Trying ::CryptAcquireContext('D')");
            }
            have_container = true;
        } else {
            d.Log("Not Handled When Failure is not NTE_BAD_KEYSET and is not NTE_BAD_KEY_STATE");
            // A failure of any other kind is remembered and its status stands in for GetKey's
            // result below.
            a_failure = st;
        }
    }

    d.Log("Trying ::CtGtUKy('GA')");
    // With no key (NoKey), a new one is generated; every other failure ends Start.
    st = have_container ? container.GetKey() : a_failure;
    if (st.ok()) {
        d.Log("Success on Trying CtGtUKy('GA')");
    } else {
        d.Log("Failed ('GA') with [0x%x] %s", st.code, st.text.c_str());
        if (st.kind != KeyContainer::Kind::NoKey) {
            d.Log("Not Handled When Failure is not NTE_NO_KEY");
            return fail(st.code, st.text);
        }
        d.Log("Failure is NTE_NO_KEY");
        d.Log("Trying ::CryptGenKey('GB')");
        st = container.GenerateKey();
        if (!st.ok()) {
            d.Log("Failed ('GB') with [0x%x] %s", st.code, st.text.c_str());
            return fail(st.code, st.text);
        }
        d.Log("Success on Trying CryptGenKey('GB')");
    }
    // The exchange key's ownership moves from the container, so it stays valid after the container
    // goes out of scope.
    d.exchange_key = container.TakeKey();

    std::string blob;
    if (!KeyBlob::ExportPublicKey(d.exchange_key.get(), blob)) {
        failure = StartFailure(crypto_error::kFail, "the public key could not be exported");
        d.Log("%s", failure.c_str());
        return fail(crypto_error::kFail, "the public key could not be exported");
    }
    d.public_key_text = "\x11" + HexEncode(blob) + "\x12";

    // Both keys are derived before `started` is set, so a failure here leaves Start to wipe the
    // half-made state.
    if (!d.LoginKey(secrets.passphrase_a, d.key_a) || !d.LoginKey(secrets.passphrase_c, d.key_c)) {
        failure = StartFailure(crypto_error::kFail, "the login keys could not be derived");
        d.Log("%s", failure.c_str());
        return fail(crypto_error::kFail, "the login keys could not be derived");
    }
    d.stored_data_passphrase = secrets.stored_data_passphrase;
    d.started = true;
    return true;
}

void CryptoContext::Release() {
    WriterMutexLock lock(mutex_);
    impl_->Clear();
}

bool CryptoContext::IsStarted() const {
    ReaderMutexLock lock(mutex_);
    return impl_->started;
}

// A null buffer is allowed only with length 0, which succeeds without drawing bytes. The bytes
// come from the private context's generator.
bool CryptoContext::Random(std::size_t length, unsigned char* buffer) {
    ReaderMutexLock lock(mutex_);
    if (!impl_->started || (buffer == nullptr && length > 0)) return false;
    if (length == 0) return true;
    return RAND_bytes_ex(impl_->libctx.get(), buffer, length, 0) == 1;
}

namespace {

bool Rc4InPlace(OSSL_LIB_CTX* libctx, const std::array<unsigned char, 16>& key, unsigned char* buffer,
                std::size_t length, std::size_t buffer_size) {
    // `length` must fit in buffer_size. RC4 keeps the length, so any other output size is refused,
    // and the buffer is overwritten only on success.
    if (length > buffer_size || (buffer == nullptr && length > 0)) return false;
    std::string out;
    if (!EvpCipher::Run(libctx, "RC4", key.data(), key.size(), true, false, buffer, length, out) ||
        out.size() != length) {
        return false;
    }
    if (length > 0) std::memcpy(buffer, out.data(), length);
    WipeString(out);
    return true;
}

}  // namespace

// `length` is taken by reference but left unchanged; EncryptC below differs only in using key_c.
bool CryptoContext::EncryptA(unsigned char* buffer, std::size_t& length, std::size_t buffer_size) {
    ReaderMutexLock lock(mutex_);
    return impl_->started && Rc4InPlace(impl_->libctx.get(), impl_->key_a, buffer, length, buffer_size);
}

bool CryptoContext::EncryptC(unsigned char* buffer, std::size_t& length, std::size_t buffer_size) {
    ReaderMutexLock lock(mutex_);
    return impl_->started && Rc4InPlace(impl_->libctx.get(), impl_->key_c, buffer, length, buffer_size);
}

// Checked at the next private-key import; keys already kept are handed back by EncryptWithBlob
// without this check.
void CryptoContext::SetLaneCiphers(bool accept_rc4, bool accept_3des) {
    WriterMutexLock lock(mutex_);
    impl_->accept_rc4 = accept_rc4;
    impl_->accept_3des = accept_3des;
}

std::string CryptoContext::PublicKeyText() const {
    ReaderMutexLock lock(mutex_);
    return impl_->public_key_text;
}

// The plain text is emptied first, so a failure never leaves partial output.
bool CryptoContext::DecryptWithBlob(const std::string& blob, const std::string& hex, std::string& plain) {
    ReaderMutexLock lock(mutex_);
    plain.clear();
    if (!impl_->started) return false;
    // A blob that cannot be imported ends the call quietly; the caller answers the lane.
    std::uint32_t algorithm = 0;
    std::string key;
    if (!impl_->ImportBlob(blob, algorithm, key, false)) return false;
    std::string cipher;
    if (!HexDecode(hex, cipher)) {  // odd length: refused before any decryption
        WipeString(key);
        return false;
    }
    bool ok = impl_->SessionCipher(algorithm, key, false, cipher, plain);
    // Kept only when decryption worked, so a failed decrypt leaves nothing for the reply, which
    // then imports the blob again.
    if (ok) impl_->KeepImport(blob, algorithm, key);  // for the reply
    WipeString(key);
    if (!ok) {
        impl_->Log("Error %x during CryptDecrypt!", crypto_error::kBadData);
        plain.clear();
        return false;
    }
    return true;
}

bool CryptoContext::EncryptWithBlob(const std::string& blob, const std::string& plain, std::string& hex) {
    ReaderMutexLock lock(mutex_);
    hex.clear();
    if (!impl_->started) return false;
    std::uint32_t algorithm = 0;
    std::string key;
    // Uses the key kept by the matching decrypt when there is one; otherwise it imports the blob
    // with the private key.
    if (!impl_->ImportBlob(blob, algorithm, key, true)) return false;
    std::string cipher;
    bool ok = impl_->SessionCipher(algorithm, key, true, plain, cipher);
    WipeString(key);
    if (!ok) {
        impl_->Log("Error %x during CryptEncrypt!", crypto_error::kFail);
        return false;
    }
    hex = HexEncode(cipher);
    return true;
}

std::string CryptoContext::EncryptStrong_db3DES(const std::string& key_input, const std::string& plain) {
    ReaderMutexLock lock(mutex_);
    Impl& d = *impl_;
    unsigned char key[24];
    if (!d.StoredDataKeyFor(key_input, key, "EncryptStrong_db3DES")) return {};
    std::string cipher;
    // The size check runs before encryption, and its result picks the logged code: kBadLen when
    // too long, kFail when the cipher itself fails.
    bool ok = (plain.size() / 8 + 1) * 8 <= kStoredDataBuffer;
    unsigned code = ok ? crypto_error::kFail : crypto_error::kBadLen;
    ok = ok && EvpCipher::Run(d.libctx.get(), "DES-EDE3-CBC", key, sizeof key, true, true,
                              reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), cipher);
    OPENSSL_cleanse(key, sizeof key);
    if (!ok) {
        d.Log("Error %x  %s during EncryptStrong_db3DES", code, "-CryptEncrypt");
        return {};
    }
    return HexEncode(cipher);
}

std::string CryptoContext::DecryptStrong_db3DES(const std::string& key_input, const std::string& hex) {
    ReaderMutexLock lock(mutex_);
    Impl& d = *impl_;
    unsigned char key[24];
    if (!d.StoredDataKeyFor(key_input, key, "DecryptStrong_db3DES")) return {};
    std::string cipher;
    std::string plain;
    bool ok = false;
    unsigned code = crypto_error::kBadData;
    // Bad hex is logged without a code, and the key is wiped before returning.
    if (!HexDecode(hex, cipher)) {
        OPENSSL_cleanse(key, sizeof key);
        d.Log("Error during CRequest::TranslateHexStringToByteArray!");
        return {};
    }
    // Too long is kBadLen; a decryption failure, such as bad padding, keeps kBadData.
    if (cipher.size() > kStoredDataBuffer) {
        code = crypto_error::kBadLen;
    } else {
        ok = EvpCipher::Run(d.libctx.get(), "DES-EDE3-CBC", key, sizeof key, false, true,
                            reinterpret_cast<const unsigned char*>(cipher.data()), cipher.size(), plain);
    }
    OPENSSL_cleanse(key, sizeof key);
    if (!ok) {
        d.Log("Error %x  %s during DecryptStrong_db3DES", code, "-CryptDecrypt");
        return {};
    }
    return plain;
}

// Not started is reported as kBadKsn, since there is no base derivation key yet.
CardBlockResult CryptoContext::DecryptCardBlock(const std::string& block_hex, const std::string& ksn_hex) {
    ReaderMutexLock lock(mutex_);
    if (!impl_->started) {
        CardBlockResult refused;
        refused.error = Dukpt::kBadKsn;  // no base derivation key to work with
        return refused;
    }
    return Dukpt::DecryptCardBlock(impl_->libctx.get(), impl_->bdk, block_hex, ksn_hex);
}

}  // namespace vendrix
