// Texts from lanes and hosts on their way into log lines: card numbers found by the Luhn check,
// control characters written escaped, and the file record a hostile host answer ends up in.
#include "log/OutsideText.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "log/ServerLog.h"

namespace vendrix {
namespace {

namespace fs = std::filesystem;

TEST(OutsideTextTest, CardNumbersKeepOnlyTheirLastFourDigits) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"4111111111111111", "XXXXXXXXXXXX1111"},                    // 16 digits, Luhn
        {"pan 378282246310005 end", "pan XXXXXXXXXXX0005 end"},     // 15 digits inside text
        {"4222222222222", "XXXXXXXXX2222"},                          // 13 digits
        {"6011000990139424=2512", "XXXXXXXXXXXX9424=2512"},          // track form
        {"4111111111111112", "4111111111111112"},                    // fails the check
        {"411111111111", "411111111111"},                            // 12 digits: too short
        {"40874138443622436890", "40874138443622436890"},            // 20 digits, no stretch passes
        {"99411111111111111125", "XXXXXXXXXXXXXXXX1125"},            // a card glued to other digits
        {"RefNo=000000000000 amount 1234", "RefNo=000000000000 amount 1234"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(MaskCardNumbers(c.in), c.out);
    }
}

TEST(OutsideTextTest, ControlCharactersAreEscaped) {
    const std::string text = std::string("a\r\nb\x1C" "c\x02\x03\x7F\x01\t") + "\xC3\xA9";
    EXPECT_EQ(EscapeControls(text), "a\\x0D\\x0Ab\\x1Cc\\x02\\x03\\x7F\\x01\\x09\xC3\xA9");
    // Separators the caller keeps stay; line breaks never come through unless asked for.
    EXPECT_EQ(EscapeControls(text, "\x1C\x02"), "a\\x0D\\x0Ab\x1C" "c\x02\\x03\\x7F\\x01\\x09\xC3\xA9");
}

TEST(OutsideTextTest, HostAndLaneTextsAreMaskedAndEscaped) {
    EXPECT_EQ(HostTextForLog("OK\r\n4111111111111111 AcctNo=5454545454545454\x1C"),
              "OK\\x0D\\x0AXXXXXXXXXXXX1111 AcctNo=XXXXXXXXXXXX5454\x1C");
    EXPECT_EQ(LaneTextForLog("T\x1C" "CVVData=123\x1C" "Track2=4111111111111111=2512\r"),
              "T\x1C" "CVVData=XXX\x1C" "Track2=XXXXXXXXXXXX1111=XXXXX");  // the CR is part of the value
}

TEST(OutsideTextTest, ForgedRecordInAHostAnswerStaysInOneRecordOfAPrivateFile) {
    std::string templ = (fs::temp_directory_path() / "vendrix-outside-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    const fs::path dir = templ;
    const mode_t old_mask = ::umask(0);  // the file's own mode must hold without help from umask
    {
        ServerLog log(dir.string());
        const std::string answer = "APPROVED\r\n----------\r\n[12:00:00]Socket Connect from forged\n";
        ASSERT_TRUE(log.Log("RESPONSE from FDMS ->[%s] for %s", HostTextForLog(answer).c_str(), "lane"));
        log.Flush();
        std::ifstream in(log.MainFileName(), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        const std::string file = text.str();
        // One record: one stamped line and its separator, nothing else.
        EXPECT_EQ(file.find("\r\n"), file.rfind("\r\n----------\r\n"));
        EXPECT_NE(file.find("APPROVED\\x0D\\x0A----------"), std::string::npos);
        struct stat st {};
        ASSERT_EQ(::stat(log.MainFileName().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0640u);
    }
    ::umask(old_mask);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace vendrix
