/*
 * Checks LoadPlatformConfig, which fills a PlatformConfig from a text file of key = value lines
 * and reports problems through an error string. A missing file yields the built-in defaults,
 * recognized keys are trimmed and stored, and a rejected line gives a message naming the file, the
 * line and the rule broken. Each test writes its input with WriteAll into a ScratchDir and loads
 * it into a fresh config, so nothing carries between cases except the reused file path.
 */
#include "config/PlatformConfig.h"

#include <gtest/gtest.h>

#include "TempDir.h"

namespace vendrix {
namespace {

using testing_support::ScratchDir;
using testing_support::WriteAll;

// The config and the error start with stale values (port 1, "stale"). This proves a missing file
// overwrites the caller's fields with defaults and clears the error, instead of leaving them as
// they were.
TEST(PlatformConfig, MissingFileGivesDefaults) {
    ScratchDir dir;
    PlatformConfig config;
    config.listen_port = 1;
    std::string error = "stale";
    EXPECT_TRUE(LoadPlatformConfig(dir.File("vendrix.conf"), config, error));
    EXPECT_EQ(error, "");
    EXPECT_EQ(config.listen_port, 9000);
    EXPECT_EQ(config.ca_file, "");
    EXPECT_EQ(config.fixed_host_1, "");
    EXPECT_EQ(config.fixed_host_2, "");
    EXPECT_EQ(config.lock_dir, "/run/lock");
    EXPECT_EQ(config.pipe_dir, ".");
    EXPECT_EQ(config.documents_dir, "documents");
    EXPECT_TRUE(config.lane_rc4);
    EXPECT_TRUE(config.lane_3des);
    EXPECT_FALSE(config.allow_core_dumps);
    EXPECT_EQ(config.log_retention_days, 400);
    EXPECT_EQ(config.start_retry_seconds, 30);
}

TEST(PlatformConfig, ReadsKeysCommentsAndBlanks) {
    ScratchDir dir;
    const std::string path = dir.File("vendrix.conf");
    // The input mixes the forms the parser must tolerate: a comment line, a blank line, tabs and
    // spaces around the key and the equals sign, and a trailing # comment after a value. It also
    // has a CRLF line end and values with inner spaces, which must survive while the outer
    // whitespace is trimmed.
    WriteAll(path,
             "# vendrix settings\n"
             "\n"
             "  listen_port\t=  9100  \n"
             "ca_file = /etc/vendrix/ca.pem   # extra trust anchors\n"
             "fixed_host_1=host1.example:8443\r\n"
             "fixed_host_2 = 192.0.2.10\n"
             "lock_dir = /tmp/vendrix locks\n"
             "pipe_dir = /run/vendrix\n"
             "documents_dir = /var/lib/vendrix/form pictures\n"
             "modem_device = rfc2217://10.0.0.5:2001\n");
    PlatformConfig config;
    std::string error;
    // ASSERT stops the test on failure, so the field checks below never run on a half-loaded
    // config.
    ASSERT_TRUE(LoadPlatformConfig(path, config, error)) << error;
    EXPECT_EQ(config.listen_port, 9100);
    EXPECT_EQ(config.ca_file, "/etc/vendrix/ca.pem");
    EXPECT_EQ(config.fixed_host_1, "host1.example:8443");
    EXPECT_EQ(config.fixed_host_2, "192.0.2.10");
    EXPECT_EQ(config.lock_dir, "/tmp/vendrix locks");
    EXPECT_EQ(config.pipe_dir, "/run/vendrix");
    EXPECT_EQ(config.documents_dir, "/var/lib/vendrix/form pictures");
    EXPECT_EQ(config.modem_device, "rfc2217://10.0.0.5:2001");
}

TEST(PlatformConfig, LaneCiphersAndCoreDumps) {
    // Each row is a whole file, and keys missing from a row keep their defaults. A row naming only
    // 3des therefore turns rc4 off, while a row with only allow_core_dumps keeps both ciphers on.
    // Cipher names ignore case (RC4), and a comma followed by a space separates them.
    const struct {
        const char* text;
        bool rc4;
        bool tdes;
        bool cores;
    } cases[] = {
        {"lane_ciphers = 3des\n", false, true, false},
        {"lane_ciphers = RC4\n", true, false, false},
        {"lane_ciphers = 3des, rc4\nallow_core_dumps = yes\n", true, true, true},
        {"allow_core_dumps = no\n", true, true, false},
    };
    ScratchDir dir;
    const std::string path = dir.File("vendrix.conf");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        WriteAll(path, c.text);
        PlatformConfig config;
        std::string error;
        ASSERT_TRUE(LoadPlatformConfig(path, config, error)) << error;
        EXPECT_EQ(config.lane_rc4, c.rc4);
        EXPECT_EQ(config.lane_3des, c.tdes);
        EXPECT_EQ(config.allow_core_dumps, c.cores);
    }
}

TEST(PlatformConfig, BadLinesNameTheKeyAndTheLine) {
    struct Case {
        std::string text;
        std::string error;  // after "<path> "
    };
    const Case cases[] = {
        {"listen_port = 9001\n# note\nfoo = 1\n", "line 3: unknown key 'foo'"},
        {"listen_port = 0\n", "line 1: listen_port must be a port number from 1 to 65535"},
        {"\nlisten_port = 65536\n", "line 2: listen_port must be a port number from 1 to 65535"},
        {"listen_port = 90a\n", "line 1: listen_port must be a port number from 1 to 65535"},
        {"listen_port =\n", "line 1: listen_port must be a port number from 1 to 65535"},
        {"listen_port = -1\n", "line 1: listen_port must be a port number from 1 to 65535"},
        {"lock_dir =\n", "line 1: lock_dir must not be empty"},
        {"pipe_dir =\n", "line 1: pipe_dir must not be empty"},
        {"documents_dir = # none\n", "line 1: documents_dir must not be empty"},
        {"modem_device = ttyS0\n",
         "line 1: modem_device must be empty, an absolute device path, rfc2217://HOST:PORT or rfc2217s://HOST:PORT"},
        {"modem_device = rfc2217://host\n",
         "line 1: modem_device must be empty, an absolute device path, rfc2217://HOST:PORT or rfc2217s://HOST:PORT"},
        {"ca_file /x\n", "line 1: expected 'key = value'"},
        {"Listen_Port = 9000\n", "line 1: unknown key 'Listen_Port'"},
        {"lane_ciphers =\n", "line 1: lane_ciphers must name rc4, 3des or both, comma separated"},
        {"lane_ciphers = rc4,des\n", "line 1: lane_ciphers must name rc4, 3des or both, comma separated"},
        {"lane_ciphers = 3des,\n", "line 1: lane_ciphers must name rc4, 3des or both, comma separated"},
        {"allow_core_dumps = 1\n", "line 1: allow_core_dumps must be yes or no"},
        {"log_retention_days = 0\n", "line 1: log_retention_days must be a whole number from 1 to 36500"},
        {"log_retention_days = 30d\n", "line 1: log_retention_days must be a whole number from 1 to 36500"},
        {"start_retry_seconds = 301\n", "line 1: start_retry_seconds must be a whole number from 1 to 300"},
    };
    ScratchDir dir;
    const std::string path = dir.File("vendrix.conf");
    for (const auto& c : cases) {
        WriteAll(path, c.text);
        PlatformConfig config;
        std::string error;
        EXPECT_FALSE(LoadPlatformConfig(path, config, error)) << c.text;
        EXPECT_EQ(error, path + " " + c.error);
    }
}

TEST(PlatformConfig, UnreadableFileIsAnError) {
    ScratchDir dir;
    const std::string path = dir.File("vendrix.conf");
    // A directory at the config path exists but cannot be read as a file, so unlike the
    // missing-file case the load must fail; only the path's presence in the message is checked.
    std::filesystem::create_directory(path);
    PlatformConfig config;
    std::string error;
    EXPECT_FALSE(LoadPlatformConfig(path, config, error));
    EXPECT_NE(error.find(path), std::string::npos);
}

}  // namespace
}  // namespace vendrix
