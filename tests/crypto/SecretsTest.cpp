// The secrets file: what LoadSecrets accepts and refuses, and the file that `vendrix init`
// writes (through CreateSecretsFile and, when the executable is built, the command itself).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/CryptoTestSupport.h"
#include "crypto/Secrets.h"

namespace vendrix {
namespace {

using test::TempDir;

// Exercises the parser's tolerance: CRLF and LF endings, a comment, a blank line and spaces around
// keys. It also has a value that itself contains '=' (only the first one splits) and a lowercase
// bdk, which LoadSecrets returns in uppercase.
const std::string kGood =
    "# test secrets\r\n"
    "passphrase_a = alpha pass = with equals\r\n"
    "\n"
    "passphrase_c=charlie\n"
    "  stored_data_passphrase   =  stored text  \n"
    "bdk = 0123456789abcdefFEDCBA9876543210\n";

TEST(Secrets, LoadsAWellFormedFile) {
    TempDir dir;
    const std::string path = dir.File("vendrix.secrets");
    test::WriteFile(path, kGood, 0600);
    Secrets s;
    std::string error;
    ASSERT_TRUE(LoadSecrets(path, s, error)) << error;
    EXPECT_EQ(s.passphrase_a, "alpha pass = with equals");
    EXPECT_EQ(s.passphrase_c, "charlie");
    EXPECT_EQ(s.stored_data_passphrase, "stored text");
    EXPECT_EQ(s.bdk_hex, "0123456789ABCDEFFEDCBA9876543210");
    // An owner-read-only mode (0400) is accepted as well as 0600.
    test::WriteFile(path, kGood, 0400);
    EXPECT_TRUE(LoadSecrets(path, s, error)) << error;
}

TEST(Secrets, RefusesBadFilesNamingTheFileButNoValue) {
    const std::string base_c = "passphrase_c = charlie\n";
    const std::string base_s = "stored_data_passphrase = stored text\n";
    const std::string base_b = "bdk = 0123456789ABCDEFFEDCBA9876543210\n";
    const std::string base_a = "passphrase_a = alpha\n";
    struct Case {
        const char* what;
        std::string content;
        mode_t mode;
        const char* reason;
    };
    // Modes that let the group or others read or write, as in the first three cases, are refused
    // and quoted in octal. Every case must fail with no field of the output filled and no value
    // quoted in the message.
    const std::vector<Case> cases = {
        {"readable by others", kGood, 0644, "mode 0644"},
        {"readable by group", kGood, 0640, "mode 0640"},
        {"writable by group", kGood, 0620, "mode 0620"},
        {"lacks a key", base_a + base_c + base_s, 0600, "lacks the key 'bdk'"},
        {"unknown key", kGood + "passphrase_b = x\n", 0600, "unknown key 'passphrase_b'"},
        {"key twice", kGood + "passphrase_c = other\n", 0600, "'passphrase_c' given twice"},
        {"no equals sign", kGood + "passphrase_a\n", 0600, "expected 'key = value'"},
        {"empty value", "passphrase_a =\n" + base_c + base_s + base_b, 0600, "'passphrase_a' is not valid"},
        {"control character", "passphrase_a = al\x01pha\n" + base_c + base_s + base_b, 0600, "'passphrase_a' is not valid"},
        {"non-ASCII", "passphrase_a = alph\xc3\xa4\n" + base_c + base_s + base_b, 0600, "'passphrase_a' is not valid"},
        {"short bdk", base_a + base_c + base_s + "bdk = 0123456789ABCDEFFEDCBA987654321\n", 0600, "32 hex digits"},
        {"bdk not hex", base_a + base_c + base_s + "bdk = 0123456789ABCDEFFEDCBA987654321G\n", 0600, "32 hex digits"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string path = dir.File("vendrix.secrets");
        test::WriteFile(path, c.content, c.mode);
        Secrets s;
        std::string error;
        EXPECT_FALSE(LoadSecrets(path, s, error));
        EXPECT_NE(error.find(path), std::string::npos) << error;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        // These fragments cover the passphrases and the start of the bdk, so a message that echoes
        // a rejected line fails here.
        for (const char* value : {"alpha", "charlie", "stored text", "0123456789"}) {
            EXPECT_EQ(error.find(value), std::string::npos) << "a secret value in the message";
        }
        EXPECT_TRUE(s.passphrase_a.empty() && s.passphrase_c.empty() && s.bdk_hex.empty());
    }

    TempDir dir;
    Secrets s;
    std::string error;
    // A missing file is refused with a message pointing to the init command, and a directory is
    // refused as not a regular file.
    EXPECT_FALSE(LoadSecrets(dir.File("vendrix.secrets"), s, error));
    EXPECT_NE(error.find(dir.File("vendrix.secrets")), std::string::npos);
    EXPECT_NE(error.find("vendrix init"), std::string::npos);
    EXPECT_FALSE(LoadSecrets(dir.path(), s, error));
    EXPECT_NE(error.find("not a regular file"), std::string::npos);
}

TEST(Secrets, CreateWritesFreshValuesAndNeverOverwrites) {
    TempDir dir;
    const std::string path = dir.File("vendrix.secrets");
    std::string error;
    // The random values written here must pass LoadSecrets, with mode 0600, passphrases of at
    // least 32 characters and a 32-digit bdk.
    ASSERT_TRUE(CreateSecretsFile(path, error)) << error;
    EXPECT_EQ(test::FileMode(path), 0600u);
    Secrets first;
    ASSERT_TRUE(LoadSecrets(path, first, error)) << error;
    EXPECT_GE(first.passphrase_a.size(), 32u);
    EXPECT_NE(first.passphrase_a, first.passphrase_c);
    EXPECT_EQ(first.bdk_hex.size(), 32u);

    const std::string before = test::ReadFile(path);
    // A second call on an existing path fails and leaves both the bytes and the mode as they were.
    EXPECT_FALSE(CreateSecretsFile(path, error));
    EXPECT_NE(error.find(path), std::string::npos);
    EXPECT_NE(error.find("already exists"), std::string::npos);
    EXPECT_TRUE(test::ReadFile(path) == before) << "the existing file was changed";
    EXPECT_EQ(test::FileMode(path), 0600u);

    const std::string other = dir.File("other.secrets");
    ASSERT_TRUE(CreateSecretsFile(other, error)) << error;
    Secrets second;
    ASSERT_TRUE(LoadSecrets(other, second, error)) << error;
    // A second file gets different values, so the generator does not return fixed text.
    EXPECT_NE(first.passphrase_a, second.passphrase_a);
    EXPECT_NE(first.bdk_hex, second.bdk_hex);

    // A dangling link where the file would go is not followed.
    const std::string link = dir.File("linked.secrets");
    // The link points to a path that does not exist; creating through it must fail, and no target
    // file may appear.
    std::filesystem::create_symlink(dir.File("target"), link);
    EXPECT_FALSE(CreateSecretsFile(link, error));
    EXPECT_FALSE(std::filesystem::exists(dir.File("target")));
}

// Runs the built executable in `dir`; stdout and stderr land in files there.
int RunVendrix(const std::string& bin, const std::string& dir, const std::string& args) {
    // The shell changes into dir first, so the command's files and out.txt and err.txt land there.
    // The exit code is returned, or -1 when the process did not exit normally.
    const std::string cmd = "cd '" + dir + "' && '" + bin + "' " + args + " >out.txt 2>err.txt";
    int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

TEST(Secrets, InitCommandTwice) {
    const char* bin_dir = std::getenv("VENDRIX_BIN");
    const std::string bin = bin_dir ? std::string(bin_dir) + "/vendrix" : "";
    // The executable's directory comes from VENDRIX_BIN; without it, or without the file, the test
    // is skipped, not failed.
    if (bin.empty() || !std::filesystem::exists(bin)) GTEST_SKIP() << "vendrix executable not built";

    TempDir dir;
    const std::string path = dir.File("vendrix.secrets");
    ASSERT_EQ(RunVendrix(bin, dir.path(), "init"), 0) << test::ReadFile(dir.File("err.txt"));
    EXPECT_EQ(test::FileMode(path), 0600u);
    Secrets s;
    std::string error;
    ASSERT_TRUE(LoadSecrets(path, s, error)) << error;
    const std::string out = test::ReadFile(dir.File("out.txt"));
    EXPECT_NE(out.find("passphrase_a"), std::string::npos);
    EXPECT_NE(out.find("passphrase_c"), std::string::npos);
    EXPECT_NE(out.find(path), std::string::npos);
    // The command prints the key names and the file path but none of the generated values.
    for (const std::string& value : {s.passphrase_a, s.passphrase_c, s.stored_data_passphrase, s.bdk_hex}) {
        EXPECT_EQ(out.find(value), std::string::npos) << "a secret was printed";
    }

    const std::string before = test::ReadFile(path);
    EXPECT_NE(RunVendrix(bin, dir.path(), "init"), 0);
    EXPECT_NE(test::ReadFile(dir.File("err.txt")).find("already exists"), std::string::npos);
    EXPECT_TRUE(test::ReadFile(path) == before) << "the existing file was changed";

    // --help succeeds and prints the usage, while an extra argument makes init fail.
    EXPECT_EQ(RunVendrix(bin, dir.path(), "init --help"), 0);
    EXPECT_NE(test::ReadFile(dir.File("out.txt")).find("usage: vendrix init"), std::string::npos);
    EXPECT_NE(RunVendrix(bin, dir.path(), "init extra"), 0);
}

}  // namespace
}  // namespace vendrix
