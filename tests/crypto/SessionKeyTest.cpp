// The lane-facing operations of a started context, checked against code written here with the
// classic OpenSSL APIs: the public key blob parsed by hand, session keys wrapped by hand into
// SIMPLEBLOBs, RC4 and triple DES run independently; the login keys; the stored-data cipher
// against its derivation rule; and the card block through the context's lock.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/des.h>
#include <openssl/md5.h>
#include <openssl/rand.h>
#include <openssl/rc4.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "crypto/CryptoContext.h"
#include "support/CryptoTestSupport.h"
#include "crypto/Hex.h"

namespace vendrix {
namespace {

using test::FromHex;
using test::LogCapture;
using test::TempDir;
using test::ToHex;

// Session algorithm identifiers as written into a SIMPLEBLOB's algorithm field. LaneEncrypt and
// LaneDecrypt treat kRc4 as RC4 and any other value as triple DES, where the key length (16 or 24
// bytes) chooses two-key or three-key.
constexpr std::uint32_t kRc4 = 0x6801;
constexpr std::uint32_t k3Des = 0x6603;
constexpr std::uint32_t k3Des112 = 0x6609;

// ---- independent lane-side code -----------------------------------------------------------

struct RsaDeleter {
    // Lets RsaPtr free keys with RSA_free. The fixture releases its key into a raw pointer
    // instead, and frees that in TearDownTestSuite.
    void operator()(RSA* r) const { RSA_free(r); }
};
using RsaPtr = std::unique_ptr<RSA, RsaDeleter>;

// Reads the four bytes at `at` as a little-endian value, so the bytes 00 A4 00 00 give 0xA400.
// Each byte goes through unsigned char first, so a byte with its top bit set is not sign-extended
// into the upper bits. There is no bounds check: the caller must have at + 4 <= size.
std::uint32_t Le32(const std::string& b, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

// The inverse of Le32: the low byte comes first, so 0xA400 becomes 00 A4 00 00.
std::string PutLe32(std::uint32_t v) {
    std::string s;
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
    return s;
}

// The greeting's public key text as a lane reads it: DC1, hex PUBLICKEYBLOB, DC2.
RsaPtr ParsePublicKeyText(const std::string& text) {
    // Any mismatch returns nullptr. SetUp then fails every test through its ASSERT_NE instead of
    // handing a null key on. The hex must sit between the control characters 0x11 and 0x12.
    if (text.size() < 2 || text.front() != '\x11' || text.back() != '\x12') return nullptr;
    std::string blob = FromHex(text.substr(1, text.size() - 2));
    // The 20-byte header is four fields of four bytes each: type/version, key algorithm, magic,
    // bit length and public exponent, in that order.
    if (blob.size() < 20 || blob.compare(0, 4, std::string("\x06\x02\x00\x00", 4)) != 0) return nullptr;
    // The key algorithm must be 0xA400, the same value WrapSessionKey writes as the wrapping
    // algorithm.
    if (Le32(blob, 4) != 0xA400 || blob.compare(8, 4, "RSA1") != 0) return nullptr;
    std::uint32_t bits = Le32(blob, 12);
    std::uint32_t exponent = Le32(blob, 16);
    // Only the modulus follows the header, so a 2048-bit key makes the blob exactly 20 + 256 = 276
    // bytes. Any other size is refused.
    if (blob.size() != 20 + bits / 8) return nullptr;
    // Walking the blob backwards and stopping 20 bytes short of the front skips the header. It
    // yields the modulus in big-endian order, which is what BN_bin2bn reads.
    std::string modulus(blob.rbegin(), blob.rend() - 20);  // little-endian on the wire
    BIGNUM* n = BN_bin2bn(reinterpret_cast<const unsigned char*>(modulus.data()), static_cast<int>(modulus.size()), nullptr);
    BIGNUM* e = BN_new();
    BN_set_word(e, exponent);
    RsaPtr rsa(RSA_new());
    // RSA_set0_key takes ownership of n and e, so neither is freed here.
    RSA_set0_key(rsa.get(), n, e, nullptr);
    return rsa;
}

// Wraps a session key the way a lane does. The raw key is encrypted with PKCS#1 v1.5 under the
// context's public key. A 12-byte header follows: type bytes, session algorithm, then wrapping
// algorithm 0xA400. The ciphertext is byte-reversed into little-endian order. For a 2048-bit key
// the blob is 12 + 256 = 268 bytes. Tests also call this with a foreign key or wrong key lengths
// to build blobs the context must refuse.
std::string WrapSessionKey(RSA* rsa, std::uint32_t algorithm, const std::string& key) {
    std::string cipher(static_cast<std::size_t>(RSA_size(rsa)), '\0');
    int n = RSA_public_encrypt(static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(key.data()),
                               reinterpret_cast<unsigned char*>(cipher.data()), rsa, RSA_PKCS1_PADDING);
    // On failure RSA_public_encrypt returns -1. The check fails the test but still returns the
    // zero-filled blob.
    EXPECT_EQ(n, RSA_size(rsa));
    return std::string("\x01\x02\x00\x00", 4) + PutLe32(algorithm) + PutLe32(0xA400) +
           std::string(cipher.rbegin(), cipher.rend());
}

// RC4 is its own inverse, so this serves both directions. A fresh RC4_KEY on each call starts the
// key stream at its beginning.
std::string Rc4(const std::string& key, const std::string& data) {
    RC4_KEY k;
    RC4_set_key(&k, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(key.data()));
    std::string out(data.size(), '\0');
    RC4(&k, data.size(), reinterpret_cast<const unsigned char*>(data.data()), reinterpret_cast<unsigned char*>(out.data()));
    return out;
}

// Triple DES CBC, zero IV, PKCS#5 padding; a 16-byte key is K1 K2 K1.
std::string TripleDes(const std::string& key, const std::string& data, bool encrypt) {
    // The parts are bytes 0-7 and 8-15, then 16-23 for a 24-byte key. For a 16-byte key the third
    // part repeats bytes 0-7, giving K1 K2 K1.
    DES_cblock parts[3];
    std::memcpy(parts[0], key.data(), 8);
    std::memcpy(parts[1], key.data() + 8, 8);
    std::memcpy(parts[2], key.size() == 24 ? key.data() + 16 : key.data(), 8);
    DES_key_schedule ks[3];
    // The unchecked form skips parity and weak-key checks, so random key bytes are used as they
    // are.
    for (int i = 0; i < 3; ++i) DES_set_key_unchecked(&parts[i], &ks[i]);
    std::string in = data;
    // PKCS#5 always adds 1 to 8 bytes. Seven bytes of text get one 0x01, eight bytes get a whole
    // block of 0x08, and empty text becomes one block of 0x08.
    if (encrypt) in.append(8 - data.size() % 8, static_cast<char>(8 - data.size() % 8));
    std::string out(in.size(), '\0');
    DES_cblock iv = {0};
    DES_ede3_cbc_encrypt(reinterpret_cast<const unsigned char*>(in.data()), reinterpret_cast<unsigned char*>(out.data()),
                         static_cast<long>(in.size()), &ks[0], &ks[1], &ks[2], &iv, encrypt ? DES_ENCRYPT : DES_DECRYPT);
    // After decryption the last byte gives the pad length. Only that byte is checked, not the pad
    // bytes before it. A value outside 1..8, or longer than the output, returns the marker text
    // instead of throwing.
    if (!encrypt && !out.empty()) {
        unsigned pad = static_cast<unsigned char>(out.back());
        if (pad == 0 || pad > 8 || pad > out.size()) return "<bad padding>";
        out.resize(out.size() - pad);
    }
    return out;
}

// Anything that is not kRc4 takes the triple DES path. The key length picks the variant.
std::string LaneEncrypt(std::uint32_t algorithm, const std::string& key, const std::string& plain) {
    return algorithm == kRc4 ? Rc4(key, plain) : TripleDes(key, plain, true);
}

std::string LaneDecrypt(std::uint32_t algorithm, const std::string& key, const std::string& cipher) {
    return algorithm == kRc4 ? Rc4(key, cipher) : TripleDes(key, cipher, false);
}

std::string RandomBytes(std::size_t n) {
    std::string s(n, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), static_cast<int>(n));
    return s;
}

// ---- fixture: one started context for the suite (generating the RSA key takes a moment) ----

class StartedContext : public ::testing::Test {
protected:
    // Runs once for the whole suite. The context logs through a lambda into the shared LogCapture,
    // starts with a key file in a temporary directory and the test secrets, and its public key
    // text is parsed into lane_rsa_. If Start fails, ASSERT_TRUE returns early and leaves
    // lane_rsa_ null.
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        log_ = new LogCapture;
        ctx_ = new CryptoContext([](const std::string& line) { log_->Add(line); });
        std::string error;
        ASSERT_TRUE(ctx_->Start(dir_->File("vendrix.key"), test::TestSecrets(), &error)) << error;
        // release() moves ownership to the raw static pointer, which TearDownTestSuite frees.
        lane_rsa_ = ParsePublicKeyText(ctx_->PublicKeyText()).release();
    }
    static void TearDownTestSuite() {
        RSA_free(lane_rsa_);
        // The context is deleted before log_, because its logging callback writes into log_.
        delete ctx_;
        delete log_;
        delete dir_;
    }
    // A null lane_rsa_ means suite setup failed, and this fails each test cleanly. Clearing the
    // log leaves each test only its own lines.
    void SetUp() override {
        ASSERT_NE(lane_rsa_, nullptr);
        log_->Clear();
    }
    // After every test, whether it passed or not, no captured line may contain any of the four
    // secrets.
    void TearDown() override {
        const Secrets s = test::TestSecrets();
        for (const auto& line : log_->Lines()) {
            for (const std::string& secret : {s.passphrase_a, s.passphrase_c, s.stored_data_passphrase, s.bdk_hex}) {
                EXPECT_EQ(line.find(secret), std::string::npos) << "a secret reached the log";
            }
        }
    }

    // These are static, so all tests share one context. A test that changes its settings, such as
    // SetLaneCiphers, must put them back.
    static TempDir* dir_;
    static LogCapture* log_;
    static CryptoContext* ctx_;
    static RSA* lane_rsa_;
};

TempDir* StartedContext::dir_ = nullptr;
LogCapture* StartedContext::log_ = nullptr;
CryptoContext* StartedContext::ctx_ = nullptr;
RSA* StartedContext::lane_rsa_ = nullptr;

TEST_F(StartedContext, PublicKeyBlobIsAnRsa2048KeyWithTheUsualExponent) {
    const BIGNUM* n = nullptr;
    const BIGNUM* e = nullptr;
    RSA_get0_key(lane_rsa_, &n, &e, nullptr);
    // The modulus width comes from the parsed blob, so this checks both the context's key and the
    // bit-length field it wrote.
    EXPECT_EQ(BN_num_bits(n), 2048);
    EXPECT_EQ(BN_get_word(e), 65537u);
}

// Each algorithm with its key length is run against every text, in both directions, using one blob
// per algorithm.
TEST_F(StartedContext, SessionKeysWrappedByTheLaneDecryptAndEncrypt) {
    struct Case {
        std::uint32_t algorithm;
        std::size_t key_length;
    };
    const Case cases[] = {{kRc4, 16}, {k3Des, 24}, {k3Des112, 16}};
    // The lengths 0, 1, 7 and 8 get padding of 8, 7, 1 and 8 bytes under triple DES. The last text
    // carries 0x1C field separators.
    const std::string texts[] = {"", "x", "1234567", "12345678", "TStream=Transaction\x1cTranCode=Sale\x1cPurchase=1.00"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.algorithm);
        const std::string key = RandomBytes(c.key_length);
        const std::string blob = WrapSessionKey(lane_rsa_, c.algorithm, key);
        for (const std::string& text : texts) {
            SCOPED_TRACE(text.size());
            if (c.algorithm == kRc4 && text.empty()) continue;
            // Lane to server.
            std::string plain;
            // Lane to server: the context must unwrap the blob itself and recover the text the
            // lane encrypted.
            ASSERT_TRUE(ctx_->DecryptWithBlob(blob, ToHex(LaneEncrypt(c.algorithm, key, text)), plain));
            EXPECT_EQ(plain, text);
            // Server to lane; each call starts afresh, so a repeat gives the same ciphertext.
            std::string hex;
            ASSERT_TRUE(ctx_->EncryptWithBlob(blob, text, hex));
            std::string again;
            ASSERT_TRUE(ctx_->EncryptWithBlob(blob, text, again));
            // Equal output from two calls shows that neither the RC4 stream position nor CBC
            // chaining carries over between calls on one blob.
            EXPECT_EQ(hex, again);
            EXPECT_EQ(hex, ToHex(LaneEncrypt(c.algorithm, key, text)));
            EXPECT_EQ(LaneDecrypt(c.algorithm, key, FromHex(hex)), text);
            if (c.algorithm != kRc4) {
                // Triple DES output is the padded length in hex. One byte of text makes one block,
                // or 16 digits. Eight bytes make two blocks, or 32 digits.
                EXPECT_EQ(hex.size(), 2 * (text.size() / 8 + 1) * 8);
            }
        }
    }
    // Successful imports and cipher calls log nothing.
    EXPECT_TRUE(log_->Lines().empty());
}

TEST_F(StartedContext, BlobsThatCannotBeImportedAreRefusedQuietly) {
    const std::string key = RandomBytes(16);
    const std::string good = WrapSessionKey(lane_rsa_, kRc4, key);
    std::string wrong_header = good;
    // A first byte of 0x06 is the public-key blob type that ParsePublicKeyText expects, not the
    // one WrapSessionKey writes.
    wrong_header[0] = '\x06';
    std::string wrong_wrap = good;
    // Byte 9 is the high byte of the wrapping-algorithm field (bytes 8-11), so 0xA400 becomes
    // 0x0000.
    wrong_wrap[9] = '\x00';  // not the RSA key-exchange algorithm
    std::string flipped = good;
    // Byte 20 lies inside the RSA ciphertext, which starts at byte 12.
    flipped[20] = static_cast<char>(flipped[20] ^ 0x55);

    // A key for another RSA key pair, as after the container was replaced.
    RsaPtr other(RSA_new());
    BIGNUM* e = BN_new();
    BN_set_word(e, 65537);
    ASSERT_EQ(RSA_generate_key_ex(other.get(), 2048, e, nullptr), 1);
    BN_free(e);

    // The cases are: a 12-byte header with no ciphertext, lengths off by one either way, an
    // unknown algorithm 0x6610, a 5-byte RC4 key, a 24-byte key under the two-key identifier, a
    // corrupted ciphertext and a key wrapped under another pair.
    const std::vector<std::pair<const char*, std::string>> blobs = {
        {"empty", ""},
        {"header only", good.substr(0, 12)},
        {"truncated", good.substr(0, good.size() - 1)},
        {"one byte too many", good + "A"},
        {"wrong header", wrong_header},
        {"wrong wrapping algorithm", wrong_wrap},
        {"unknown session algorithm", WrapSessionKey(lane_rsa_, 0x6610, RandomBytes(32))},
        {"RC4 key of 40 bits", WrapSessionKey(lane_rsa_, kRc4, RandomBytes(5))},
        {"two-key 3DES with 24 bytes", WrapSessionKey(lane_rsa_, k3Des112, RandomBytes(24))},
        {"damaged ciphertext", flipped},
        {"wrapped for another key", WrapSessionKey(other.get(), kRc4, key)},
    };
    for (const auto& [what, blob] : blobs) {
        SCOPED_TRACE(what);
        // The outputs are pre-filled so the checks below prove a refusal clears them rather than
        // leaving old contents.
        std::string plain = "left over";
        std::string hex = "left over";
        // "00112233" is valid, even-length hex, so any refusal here comes from the blob.
        EXPECT_FALSE(ctx_->DecryptWithBlob(blob, "00112233", plain));
        EXPECT_TRUE(plain.empty());
        EXPECT_FALSE(ctx_->EncryptWithBlob(blob, "text", hex));
        EXPECT_TRUE(hex.empty());
    }
    EXPECT_TRUE(log_->Lines().empty());

    // An odd-length text is refused before any decryption; nothing is logged either.
    std::string plain;
    // Three hex digits cannot form whole bytes. Unlike the undecryptable text in
    // UndecryptableTextIsLogged, this refusal writes no log line.
    EXPECT_FALSE(ctx_->DecryptWithBlob(good, "001", plain));
    EXPECT_TRUE(log_->Lines().empty());
}

// Both directions with each algorithm succeed exactly when its family is enabled. Each refused
// call logs one line, so a refused pair logs two identical lines.
TEST_F(StartedContext, LaneCiphersRefuseTheOtherAlgorithmsWithALogLine) {
    struct Case {
        bool rc4;
        bool tdes;
    };
    const std::string rc4_key = RandomBytes(16);
    const std::string tdes_key = RandomBytes(24);
    const std::string tdes112_key = RandomBytes(16);
    const struct {
        std::uint32_t algorithm;
        std::string key;
        bool is_rc4;
    } blobs[] = {{kRc4, rc4_key, true}, {k3Des, tdes_key, false}, {k3Des112, tdes112_key, false}};
    for (const Case c : {Case{true, false}, Case{false, true}, Case{true, true}}) {
        SCOPED_TRACE(std::to_string(c.rc4) + "/" + std::to_string(c.tdes));
        ctx_->SetLaneCiphers(c.rc4, c.tdes);
        for (const auto& b : blobs) {
            SCOPED_TRACE(b.algorithm);
            log_->Clear();
            // Both triple DES identifiers follow the tdes flag, and RC4 follows the rc4 flag.
            const bool accepted = b.is_rc4 ? c.rc4 : c.tdes;
            const std::string blob = WrapSessionKey(lane_rsa_, b.algorithm, b.key);
            std::string plain;
            EXPECT_EQ(ctx_->DecryptWithBlob(blob, ToHex(LaneEncrypt(b.algorithm, b.key, "TStream=Admin")), plain),
                      accepted);
            EXPECT_EQ(plain, accepted ? "TStream=Admin" : "");
            std::string hex;
            EXPECT_EQ(ctx_->EncryptWithBlob(blob, "reply", hex), accepted);
            char line[80];
            // For example, 0x6603 produces "Session key algorithm 0x6603 refused by lane_ciphers".
            std::snprintf(line, sizeof line, "Session key algorithm 0x%04x refused by lane_ciphers", b.algorithm);
            EXPECT_EQ(log_->Lines(), accepted ? std::vector<std::string>{} : std::vector<std::string>(2, line));
        }
    }
    // Restores the shared context so later tests see both ciphers enabled.
    ctx_->SetLaneCiphers(true, true);
}

TEST_F(StartedContext, UndecryptableTextIsLogged) {
    const std::string key = RandomBytes(24);
    const std::string blob = WrapSessionKey(lane_rsa_, k3Des, key);
    std::string plain;
    // Not a whole number of blocks.
    EXPECT_FALSE(ctx_->DecryptWithBlob(blob, "0011223344", plain));
    EXPECT_TRUE(plain.empty());
    // A whole block that decrypts to zeros: its padding byte is wrong.
    const std::string zero_block = TripleDes(key, std::string(8, '\0'), true).substr(0, 8);
    EXPECT_FALSE(ctx_->DecryptWithBlob(blob, ToHex(zero_block), plain));
    EXPECT_TRUE(plain.empty());
    // Each of the two refusals logs the same line.
    const std::vector<std::string> expected(2, "Error 80090005 during CryptDecrypt!");
    EXPECT_EQ(log_->Lines(), expected);
}

TEST_F(StartedContext, HexIsReadLeniently) {
    // Lanes' hex: only 0-9 and A-F count, anything else reads as 0.
    const std::string key = RandomBytes(16);
    const std::string blob = WrapSessionKey(lane_rsa_, kRc4, key);
    std::string plain;
    // 'a' (lowercase) and 'G' both read as 0, so "0a1G" gives the bytes 00 10. RC4 then maps them
    // to what Rc4(key, 00 10) produces.
    ASSERT_TRUE(ctx_->DecryptWithBlob(blob, "0a1G", plain));
    EXPECT_EQ(plain, Rc4(key, std::string("\x00\x10", 2)));

    std::string bytes;
    // The lowercase letters and 'Z' read as 0, so "0aFf9Z" gives 00 F0 90. The odd-length "ABC"
    // fails, and encoding gives uppercase hex.
    EXPECT_TRUE(HexDecode("0aFf9Z", bytes));
    EXPECT_EQ(bytes, std::string("\x00\xF0\x90", 3));
    EXPECT_FALSE(HexDecode("ABC", bytes));
    EXPECT_EQ(HexEncode(std::string("\x00\xAB\x7F", 3)), "00AB7F");
}

TEST_F(StartedContext, LoginKeysAreRc4OfTheMd5OfEachPassPhrase) {
    const Secrets s = test::TestSecrets();
    auto md5 = [](const std::string& text) {
        unsigned char d[MD5_DIGEST_LENGTH];
        MD5(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
        return std::string(reinterpret_cast<char*>(d), sizeof d);
    };
    const std::string challenge = RandomBytes(16);
    unsigned char buf[32];
    // A second round gives the same result only if no RC4 key stream carries over between calls.
    for (int round = 0; round < 2; ++round) {  // each call starts at the beginning of the key stream
        std::memcpy(buf, challenge.data(), 16);
        std::size_t length = 16;
        // The buffer is encrypted in place. length is both input and output and must stay 16, and
        // sizeof buf is the capacity.
        ASSERT_TRUE(ctx_->EncryptA(buf, length, sizeof buf));
        EXPECT_EQ(length, 16u);
        EXPECT_TRUE(std::string(reinterpret_cast<char*>(buf), 16) == Rc4(md5(s.passphrase_a), challenge));
        std::memcpy(buf, challenge.data(), 16);
        ASSERT_TRUE(ctx_->EncryptC(buf, length, sizeof buf));
        EXPECT_TRUE(std::string(reinterpret_cast<char*>(buf), 16) == Rc4(md5(s.passphrase_c), challenge));
    }
    std::size_t too_long = 33;
    // A length of 33 exceeds the 32-byte capacity, so the call is refused.
    EXPECT_FALSE(ctx_->EncryptA(buf, too_long, sizeof buf));

    unsigned char r1[16] = {};
    unsigned char r2[16] = {};
    ASSERT_TRUE(ctx_->Random(sizeof r1, r1));
    ASSERT_TRUE(ctx_->Random(sizeof r2, r2));
    // Two 16-byte draws matching by chance is negligibly unlikely, so equality points to a stuck
    // generator.
    EXPECT_NE(std::memcmp(r1, r2, sizeof r1), 0);
}

// The stored-data rule written out: SHA-1 over key input and installation text, the 24-byte key
// from the 0x36/0x5C buffers, triple DES CBC with a zero IV and PKCS#5 padding, uppercase hex.
std::string StoredDataKnownAnswer(const std::string& key_input, const std::string& plain) {
    // The hashed material is the key input followed by the stored-data passphrase, for example
    // "1700000000" + passphrase.
    const std::string material = key_input + test::TestSecrets().stored_data_passphrase;
    unsigned char hash[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(material.data()), material.size(), hash);
    unsigned char b1[64];
    unsigned char b2[64];
    std::memset(b1, 0x36, sizeof b1);
    std::memset(b2, 0x5C, sizeof b2);
    // Only the first 20 of each 64-byte buffer are mixed with the digest. The rest keep 0x36 or
    // 0x5C.
    for (int i = 0; i < SHA_DIGEST_LENGTH; ++i) {
        b1[i] ^= hash[i];
        b2[i] ^= hash[i];
    }
    // derived holds two SHA-1 digests (40 bytes). The key is the first 24: all 20 bytes of the
    // first digest and 4 bytes of the second.
    unsigned char derived[40];
    SHA1(b1, sizeof b1, derived);
    SHA1(b2, sizeof b2, derived + 20);
    return ToHex(TripleDes(std::string(reinterpret_cast<char*>(derived), 24), plain, true));
}

TEST_F(StartedContext, StoredDataCipher) {
    // The lengths 0, 1, 4, 7, 8, 9 and 300 cover text below, at and past block boundaries.
    const std::string plains[] = {"", "1", "4000", "1234567", "12345678", "123456789", std::string(300, 'z')};
    for (const std::string& plain : plains) {
        SCOPED_TRACE(plain.size());
        const std::string hex = ctx_->EncryptStrong_db3DES("1700000000", plain);
        EXPECT_EQ(hex, StoredDataKnownAnswer("1700000000", plain));
        EXPECT_EQ(ctx_->DecryptStrong_db3DES("1700000000", hex), plain);
        if (!plain.empty()) {
            // A different key input must change the ciphertext and must not decrypt the old one.
            EXPECT_NE(ctx_->EncryptStrong_db3DES("1700000001", plain), hex);
            EXPECT_NE(ctx_->DecryptStrong_db3DES("1700000001", hex), plain);
        }
    }
    // A wrong key usually leaves invalid padding, so a line naming DecryptStrong_db3DES is
    // allowed. Otherwise the log must stay empty.
    EXPECT_TRUE(log_->Lines().empty() || log_->Contains("DecryptStrong_db3DES"));  // wrong key: padding fails
    log_->Clear();

    // "ABC" is odd-length hex. The result is empty and one conversion error is logged.
    EXPECT_TRUE(ctx_->DecryptStrong_db3DES("1700000000", "ABC").empty());
    EXPECT_EQ(log_->Lines(), std::vector<std::string>{"Error during CRequest::TranslateHexStringToByteArray!"});

    // The cipher buffer holds 32768 bytes, padding included.
    log_->Clear();
    // 32767 bytes plus one padding byte fill exactly 32768. 32768 bytes would need a full extra
    // block (32776 bytes), so that call returns empty and logs one line.
    EXPECT_FALSE(ctx_->EncryptStrong_db3DES("1", std::string(32767, 'a')).empty());
    EXPECT_TRUE(ctx_->EncryptStrong_db3DES("1", std::string(32768, 'a')).empty());
    EXPECT_EQ(log_->Lines(), std::vector<std::string>{"Error 80090004  -CryptEncrypt during EncryptStrong_db3DES"});
}

TEST_F(StartedContext, CardBlockUsesTheConfiguredKey) {
    // Counter 1 of the published test key: the data variant applied by plain DES here to the
    // published transaction key.
    std::string v = FromHex("042666B49184CFA368DE9628D0397BC9");
    // Per the comment above, the data variant is formed by flipping one byte in each 8-byte half
    // of the transaction key.
    v[5] = static_cast<char>(v[5] ^ 0xFF);
    v[13] = static_cast<char>(v[13] ^ 0xFF);
    // TDEA-ECB of one block is the first block of CBC with a zero IV.
    std::string data_key = TripleDes(v, v.substr(0, 8), true).substr(0, 8) + TripleDes(v, v.substr(8, 8), true).substr(0, 8);

    const std::string track = ";1234567890123456=30121010000000000000?";
    // The 39-character track plus a zero byte makes 40 bytes, five whole blocks. Padding would add
    // a sixth block, which the next line drops, so the ciphertext is unpadded.
    std::string plain = track + std::string(1, '\0');
    std::string cipher = TripleDes(data_key, plain, true).substr(0, plain.size());  // drop the padding block

    // The expected clear block includes the trailing zero byte.
    CardBlockResult r = ctx_->DecryptCardBlock(ToHex(cipher), "FFFF9876543210E00001");
    ASSERT_TRUE(r.ok);
    EXPECT_TRUE(r.clear == plain) << "clear block differs";
    EXPECT_TRUE(log_->Lines().empty());
}

TEST_F(StartedContext, ConcurrentCallsGiveEachCallerItsOwnResult) {
    std::vector<std::thread> threads;
    // Each thread increments only its own element. Distinct vector elements need no lock, and the
    // vector is not resized while the threads run.
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t) {
        // Each thread has its own session key; the kept imports must never cross between them.
        const std::string key = RandomBytes(24);
        const std::string blob = WrapSessionKey(lane_rsa_, k3Des, key);
        // key and blob are captured by value because both go out of scope when this loop iteration
        // ends.
        threads.emplace_back([t, &failures, key, blob] {
            for (int i = 0; i < 50; ++i) {
                unsigned char buf[16];
                std::size_t length = sizeof buf;
                // Texts differ per thread. For example, thread 2 at iteration 7 uses "row 207", so
                // a result crossing between threads would not match.
                std::string text = "row " + std::to_string(t * 100 + i);
                std::string plain;
                std::string hex;
                if (!ctx_->DecryptWithBlob(blob, ToHex(LaneEncrypt(k3Des, key, text)), plain) || plain != text ||
                    !ctx_->EncryptWithBlob(blob, text, hex) || LaneDecrypt(k3Des, key, FromHex(hex)) != text) {
                    ++failures[static_cast<std::size_t>(t)];
                }
                if (!ctx_->Random(sizeof buf, buf) || !ctx_->EncryptA(buf, length, sizeof buf) ||
                    ctx_->DecryptStrong_db3DES("k", ctx_->EncryptStrong_db3DES("k", text)) != text ||
                    !ctx_->DecryptCardBlock(std::string(16, '1'), "FFFF9876543210E00003").ok) {
                    ++failures[static_cast<std::size_t>(t)];
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    // Every thread must finish all 50 iterations without one mismatch or refusal.
    for (int f : failures) EXPECT_EQ(f, 0);
}

}  // namespace
}  // namespace vendrix
