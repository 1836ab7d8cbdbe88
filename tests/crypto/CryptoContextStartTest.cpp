// Start-up of the key container: the logged attempts on a fresh, an existing, a damaged and an
// unusable key file, and the refusal of unusable secrets.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "crypto/CryptoContext.h"
#include "support/CryptoTestSupport.h"

namespace vendrix {
namespace {

using test::LogCapture;
using test::TempDir;

// Everything one start-and-release cycle leaves behind: Start's result, its error text, the public
// key text read before release, and every logged line.
struct Started {
    bool ok = false;
    std::string error;
    std::string public_key;
    std::vector<std::string> lines;
};

// Builds a context whose log callback feeds a LogCapture, starts it once, records the results and
// then releases it. The EXPECTs check that IsStarted follows Start's result and that Release
// clears it, so every test using this helper also checks that pairing. Only the key file on disk
// survives between two calls.
Started StartOnce(const std::string& key_file, const Secrets& secrets = test::TestSecrets()) {
    LogCapture log;
    CryptoContext ctx([&log](const std::string& line) { log.Add(line); });
    Started s;
    s.ok = ctx.Start(key_file, secrets, &s.error);
    s.public_key = ctx.PublicKeyText();
    s.lines = log.Lines();
    EXPECT_EQ(ctx.IsStarted(), s.ok);
    ctx.Release();
    EXPECT_FALSE(ctx.IsStarted());
    return s;
}

// Scans every log line for each of the four secret values and for PEM private key markers, so no
// log line may echo a passphrase, the bdk_hex value or private key text.
void ExpectNoSecretIn(const std::vector<std::string>& lines) {
    const Secrets s = test::TestSecrets();
    for (const auto& line : lines) {
        for (const std::string& secret : {s.passphrase_a, s.passphrase_c, s.stored_data_passphrase, s.bdk_hex}) {
            EXPECT_EQ(line.find(secret), std::string::npos) << "a secret reached the log";
        }
        EXPECT_EQ(line.find("PRIVATE KEY"), std::string::npos);
    }
}

// Returns true for an empty string too; the caller checks the length first.
bool IsUpperHex(const std::string& s) {
    for (char c : s) {
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

TEST(CryptoContextStart, FreshDirectoryCreatesTheKeyAndASecondStartOpensIt) {
    TempDir dir;
    const std::string key_file = dir.File("vendrix.key");

    Started first = StartOnce(key_file);
    ASSERT_TRUE(first.ok) << first.error;
    const std::vector<std::string> expected = {
        "Trying ::CtAcCt('A')",
        "Failed ('A') with [0x2] No such file or directory",
        "NTE_BAD_KEYSET and NTE_BAD_KEY_STATE handler",
        "Trying ::CryptAcquireContext('B')",
        "Success on Trying ::CryptAcquireContext('B')",
        "Trying ::CtGtUKy('GA')",
        "Failed ('GA') with [0x8009000d] Key does not exist",
        "Failure is NTE_NO_KEY",
        "Trying ::CryptGenKey('GB')",
        "Success on Trying CryptGenKey('GB')",
    };
    // On a missing file, the open at A fails and the keyset handler runs. The container is created
    // at B, no key is found at GA, and one is generated at GB. The whole sequence is compared, so
    // renaming or reordering any log line breaks this test.
    EXPECT_EQ(first.lines, expected);
    // The new key file must be readable and writable by its owner only.
    EXPECT_EQ(test::FileMode(key_file), 0600u);

    // DC1, the 276-byte blob of an RSA-2048 key in uppercase hex, DC2.
    ASSERT_EQ(first.public_key.size(), 2u + 2 * 276);
    EXPECT_EQ(first.public_key.front(), '\x11');
    EXPECT_EQ(first.public_key.back(), '\x12');
    EXPECT_TRUE(IsUpperHex(first.public_key.substr(1, first.public_key.size() - 2)));
    // The first 12 bytes, as 24 hex digits, must match a fixed value. The rest is only checked as
    // uppercase hex, because each fresh start makes a new key.
    EXPECT_EQ(first.public_key.substr(1, 24), "0602000000A4000052534131");

    Started second = StartOnce(key_file);
    ASSERT_TRUE(second.ok) << second.error;
    const std::vector<std::string> reopened = {
        "Trying ::CtAcCt('A')",
        "Success on Trying ::CtAcCt('A')",
        "Trying ::CtGtUKy('GA')",
        "Success on Trying CtGtUKy('GA')",
    };
    // A second start on the same file opens the container and the key without the handler. It must
    // give the same public key text, which shows the key was read back and not generated again.
    EXPECT_EQ(second.lines, reopened);
    EXPECT_EQ(second.public_key, first.public_key);
    ExpectNoSecretIn(first.lines);
    ExpectNoSecretIn(second.lines);
}

// A key protected by a pass phrase, as an operator might have produced with other tools.
std::string ProtectedKeyPem() {
    // Generates a 1024-bit RSA key and writes it as PEM, encrypted with AES-128-CBC under a fixed
    // pass phrase. If any step fails it returns an empty string, which the caller asserts against.
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024));
    BIO* bio = BIO_new(BIO_s_mem());
    std::string pem;
    if (key && bio &&
        PEM_write_bio_PrivateKey(bio, key, EVP_aes_128_cbc(), nullptr, 0, nullptr, const_cast<char*>("operator")) == 1) {
        char* data = nullptr;
        long n = BIO_get_mem_data(bio, &data);
        pem.assign(data, static_cast<std::size_t>(n));
    }
    BIO_free(bio);
    EVP_PKEY_free(key);
    return pem;
}

TEST(CryptoContextStart, DamagedKeyFileIsDeletedAndCreatedAgain) {
    const std::vector<std::string> expected = {
        "Trying ::CtAcCt('A')",
        "Failed ('A') with [0x8009000b] The key file does not hold a usable RSA key",
        "NTE_BAD_KEYSET and NTE_BAD_KEY_STATE handler",
        "Trying ::CryptAcquireContext('B')",
        "Failed ('B') with [0x11] File exists",
        "Trying ::CryptAcquireContext('C')",
        "Success on Trying ::CryptAcquireContext('C')",
        "Deleted Keyset ...",
        "Trying ::CryptAcquireContext('D')",
        "Success on Trying ::CryptAcquireContext('D')",
        "Trying ::CtGtUKy('GA')",
        "Failed ('GA') with [0x8009000d] Key does not exist",
        "Failure is NTE_NO_KEY",
        "Trying ::CryptGenKey('GB')",
        "Success on Trying CryptGenKey('GB')",
    };
    const std::string protected_key = ProtectedKeyPem();
    ASSERT_FALSE(protected_key.empty());
    // Both plain text and a pass-phrase-protected key count as damaged. The open at A fails,
    // creation at B fails because the file exists, and the open at C succeeds. The keyset is then
    // deleted, recreated at D, and a fresh key is generated. The repeated StartOnce shows that the
    // new key persisted.
    for (const std::string& content : {std::string("this is not a key\n"), protected_key}) {
        TempDir dir;
        const std::string key_file = dir.File("vendrix.key");
        test::WriteFile(key_file, content);
        Started s = StartOnce(key_file);
        ASSERT_TRUE(s.ok) << s.error;
        EXPECT_EQ(s.lines, expected);
        EXPECT_EQ(test::FileMode(key_file), 0600u);
        EXPECT_EQ(StartOnce(key_file).public_key, s.public_key);
    }
}

TEST(CryptoContextStart, EmptyContainerGetsAKeyAndLosesWiderPermissions) {
    TempDir dir;
    const std::string key_file = dir.File("vendrix.key");
    // An empty file with mode 0644 opens at A but holds no key, so the handler is skipped and a
    // key is generated at once. The mode check then shows that Start narrows the permissions to
    // 0600.
    test::WriteFile(key_file, "", 0644);

    Started s = StartOnce(key_file);
    ASSERT_TRUE(s.ok) << s.error;
    const std::vector<std::string> expected = {
        "Trying ::CtAcCt('A')",
        "Success on Trying ::CtAcCt('A')",
        "Trying ::CtGtUKy('GA')",
        "Failed ('GA') with [0x8009000d] Key does not exist",
        "Failure is NTE_NO_KEY",
        "Trying ::CryptGenKey('GB')",
        "Success on Trying CryptGenKey('GB')",
    };
    EXPECT_EQ(s.lines, expected);
    EXPECT_EQ(test::FileMode(key_file), 0600u);
}

TEST(CryptoContextStart, UnusableContainerFailsStart) {
    TempDir dir;
    // A directory where the key file should be: neither a missing nor a damaged key, so nothing
    // is deleted and the start fails.
    const std::string as_directory = dir.File("vendrix.key");
    std::filesystem::create_directory(as_directory);
    Started s = StartOnce(as_directory);
    EXPECT_FALSE(s.ok);
    EXPECT_EQ(s.error, "Error 15  Is a directory Attempting to Start 128 bit Crypto");
    const std::vector<std::string> expected = {
        "Trying ::CtAcCt('A')",
        "Failed ('A') with [0x15] Is a directory",
        "Not Handled When Failure is not NTE_BAD_KEYSET and is not NTE_BAD_KEY_STATE",
        "Trying ::CtGtUKy('GA')",
        "Failed ('GA') with [0x15] Is a directory",
        "Not Handled When Failure is not NTE_NO_KEY",
    };
    EXPECT_EQ(s.lines, expected);
    // A failed start leaves the directory where it was and gives no public key text.
    EXPECT_TRUE(std::filesystem::is_directory(as_directory));
    EXPECT_TRUE(s.public_key.empty());

    // A key file in a directory that does not exist: it can be neither created nor deleted.
    s = StartOnce(dir.File("missing/vendrix.key"));
    EXPECT_FALSE(s.ok);
    EXPECT_EQ(s.error, "Error 2  No such file or directory Attempting to Start 128 bit Crypto");
    ASSERT_GE(s.lines.size(), 2u);
    // With the parent directory missing, the attempt at C fails as well, so the log ends with the
    // keyset not being deleted; only the last two lines are checked.
    EXPECT_EQ(s.lines[s.lines.size() - 2], "Failed ('C') with [0x2] No such file or directory");
    EXPECT_EQ(s.lines.back(), "Unable to Delete Keyset...");
}

TEST(CryptoContextStart, RefusesUnusableSecretsWithoutTouchingTheKeyFile) {
    TempDir dir;
    const std::string key_file = dir.File("vendrix.key");
    // Each copy breaks one field: an empty passphrase_a, a bdk_hex one digit short, or a non-hex
    // digit. All three must fail before anything is logged or any key file appears, and the error
    // must not quote a secret.
    Secrets no_a = test::TestSecrets();
    no_a.passphrase_a.clear();
    Secrets short_bdk = test::TestSecrets();
    short_bdk.bdk_hex.pop_back();
    Secrets bad_bdk = test::TestSecrets();
    bad_bdk.bdk_hex[3] = 'G';
    for (const Secrets& secrets : {no_a, short_bdk, bad_bdk}) {
        Started s = StartOnce(key_file, secrets);
        EXPECT_FALSE(s.ok);
        EXPECT_NE(s.error.find("Attempting to Start 128 bit Crypto"), std::string::npos);
        EXPECT_TRUE(s.lines.empty());
        ExpectNoSecretIn({s.error});
    }
    EXPECT_FALSE(std::filesystem::exists(key_file));
}

TEST(CryptoContextStart, OperationsFailBeforeStart) {
    LogCapture log;
    CryptoContext ctx([&log](const std::string& line) { log.Add(line); });
    unsigned char buf[16] = {};
    std::size_t length = sizeof buf;
    std::string out;
    // A context that was never started refuses every operation. Boolean calls return false, string
    // calls return empty results, and DecryptCardBlock reports not ok.
    EXPECT_FALSE(ctx.Random(sizeof buf, buf));
    EXPECT_FALSE(ctx.EncryptA(buf, length, sizeof buf));
    EXPECT_FALSE(ctx.DecryptWithBlob("x", "00", out));
    EXPECT_TRUE(ctx.EncryptStrong_db3DES("1", "data").empty());
    EXPECT_FALSE(ctx.DecryptCardBlock(std::string(16, '0'), "FFFF9876543210E00001").ok);
    EXPECT_TRUE(ctx.PublicKeyText().empty());
}

}  // namespace
}  // namespace vendrix
