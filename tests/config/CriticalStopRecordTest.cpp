/*
 * Tests the length-prefixed string format and the record that blocks the next server start.
 * ArchiveString cases check the prefix forms at their size boundaries, a round trip, and that
 * shortened or foreign prefixes are refused. CriticalStopRecord tests drive a fake tick clock to
 * check the time window for repeated requests and use a scratch directory for the file. They check
 * what CheckAtStartup reports for a missing, valid, unreadable or unopenable file.
 */
#include "config/CriticalStopRecord.h"

#include <gtest/gtest.h>

#include "TempDir.h"
#include "config/ArchiveString.h"
#include "log/ServerLog.h"

namespace vendrix {
namespace {

using testing_support::ReadAll;
using testing_support::ScratchDir;
using testing_support::WriteAll;

// Message that CheckAtStartup gives when the file exists but its content cannot be decoded.
constexpr const char* kUnreadable = "Could not start Server - Critical Stop Information Unreadable.";

// A clock that stands still until the test moves `now`, so time windows can be hit exactly.
class FakeTicks : public TickSource {
public:
    explicit FakeTicks(Tick start) : now(start) {}
    Tick Now() const override { return now; }
    Tick now;
};

TEST(ArchiveString, LengthPrefixFormsAtTheirBoundaries) {
    struct Case {
        std::size_t length;
        std::string prefix;
    };
    // The prefix takes 1 byte up to 254, 3 bytes from 255 to 65533 and 7 bytes from 65534 on, so
    // each case sits on one side of a change of form.
    const Case cases[] = {
        {0, std::string("\x00", 1)},
        {254, "\xFE"},
        {255, std::string("\xFF\xFF\x00", 3)},
        {65533, "\xFF\xFD\xFF"},
        {65534, std::string("\xFF\xFF\xFF\xFE\xFF\x00\x00", 7)},
        {70000, std::string("\xFF\xFF\xFF\x70\x11\x01\x00", 7)},
    };
    for (const auto& c : cases) {
        const std::string text(c.length, 'r');
        std::string encoded;
        ASSERT_TRUE(WriteArchiveString(text, encoded));
        EXPECT_EQ(encoded.substr(0, c.prefix.size()), c.prefix) << c.length;
        EXPECT_EQ(encoded.size(), c.prefix.size() + c.length);

        std::string decoded;
        std::size_t used = 0;
        // Trailing bytes are not consumed: `used` stops at the end of the encoded string.
        ASSERT_TRUE(ReadArchiveString(encoded + "trailing", decoded, &used)) << c.length;
        EXPECT_EQ(decoded, text);
        EXPECT_EQ(used, encoded.size());

        // Every shortened form is refused, never read past.
        for (std::size_t cut : {std::size_t{0}, c.prefix.size() - 1, encoded.size() - 1}) {
            if (cut >= encoded.size()) continue;
            // For length 0 all three cuts are 0, and this skips them, so only longer strings test
            // truncation.
            if (cut == encoded.size() - 1 && c.length == 0) continue;
            EXPECT_FALSE(ReadArchiveString(encoded.substr(0, cut), decoded)) << c.length << " cut " << cut;
            // A refused read leaves the output empty.
            EXPECT_EQ(decoded, "");
        }
    }
}

TEST(ArchiveString, RefusesPrefixesItNeverWrites) {
    std::string text;
    EXPECT_FALSE(ReadArchiveString(std::string("\xFF\xFE\xFF\x01x", 5), text));                   // wide-character marker
    EXPECT_FALSE(ReadArchiveString(std::string("\xFF\xFF\xFF\xFF\xFF\xFF\xFF" "abc", 10), text));  // 64-bit length
    EXPECT_FALSE(ReadArchiveString(std::string("\x0A" "abc", 4), text));                          // promises 10 bytes
}

class CriticalStopRecordTest : public ::testing::Test {
protected:
    std::string LogText() {
        log_.Flush();
        return ReadAll(log_.MainFileName());
    }
    ScratchDir dir_;
    // Built after dir_ because members are initialized in declaration order.
    std::string path_ = dir_.File("CriticalInfo.Dat");
    ServerLog log_{dir_.Path().string()};
};

TEST_F(CriticalStopRecordTest, RequestWritesTheReasonThatBlocksTheNextStart) {
    FakeTicks ticks(1000);
    CriticalStopRecord record(ticks, path_, log_);
    std::string message = "unchanged";
    // With no file, the start is allowed and the message is left untouched.
    EXPECT_TRUE(record.CheckAtStartup(message));
    EXPECT_EQ(message, "unchanged");
    EXPECT_FALSE(record.IsSet());

    const std::string reason = "Batch close failed\r\ndisk I/O error";
    record.Request(reason);
    EXPECT_TRUE(record.IsSet());
    std::string expected;
    ASSERT_TRUE(WriteArchiveString(reason, expected));
    // The file holds exactly the reason as one archive string.
    EXPECT_EQ(ReadAll(path_), expected);

    CriticalStopRecord next_start(ticks, path_, log_);
    EXPECT_FALSE(next_start.CheckAtStartup(message));
    EXPECT_EQ(message, reason);
    EXPECT_FALSE(next_start.IsSet());  // the file blocks the start; the new run's flag starts clear
}

TEST_F(CriticalStopRecordTest, SecondRequestWithinTheWindowIsOnlyLogged) {
    // 0xFFFF0000 is 65536 below 2^32, so the 180000 ms window runs past the wrap.
    FakeTicks ticks(0xFFFF0000u);  // the window spans a tick wrap-around
    CriticalStopRecord record(ticks, path_, log_);
    record.Request("first");
    ticks.now += 180000;  // exactly the window: still ambiguous
    record.Request("second");
    EXPECT_TRUE(record.IsSet());
    std::string message;
    EXPECT_FALSE(record.CheckAtStartup(message));
    EXPECT_EQ(message, "first");
    // The second request only adds a log line; the file still holds the first reason.
    EXPECT_NE(LogText().find("]ShutDown Request->[second] !!!ShutDown Called Previously - Amiguous Trigger!!!\r\n"),
              std::string::npos);

    ticks.now += 1;  // more than 180000 ms after creation: raised afresh
    record.Request("third");
    EXPECT_TRUE(record.IsSet());
    EXPECT_FALSE(record.CheckAtStartup(message));
    EXPECT_EQ(message, "third");
    // A request raised afresh is not logged as an ambiguous trigger.
    EXPECT_EQ(LogText().find("ShutDown Request->[third]"), std::string::npos);
}

TEST_F(CriticalStopRecordTest, UnwritableFileStillSetsTheFlag) {
    FakeTicks ticks(0);
    // The directory does not exist, so the file cannot be opened; the flag is still set and the
    // failure is logged.
    CriticalStopRecord record(ticks, dir_.File("missing/CriticalInfo.Dat"), log_);
    record.Request("reason");
    EXPECT_TRUE(record.IsSet());
    EXPECT_NE(LogText().find("]COULD NOT WRITE CRTICAL INFO TO THE DISK! (OpenFile)\r\n"), std::string::npos);
}

TEST_F(CriticalStopRecordTest, FilesThatCannotBeReadStillBlockTheStart) {
    FakeTicks ticks(0);
    CriticalStopRecord record(ticks, path_, log_);
    std::string message;

    // An empty file still blocks the start, with the unreadable message.
    WriteAll(path_, "");
    EXPECT_FALSE(record.CheckAtStartup(message));
    EXPECT_EQ(message, kUnreadable);

    WriteAll(path_, std::string("\xFF\x00\x01", 3) + "only a few bytes");  // promises 256
    EXPECT_FALSE(record.CheckAtStartup(message));
    EXPECT_EQ(message, kUnreadable);

    std::filesystem::remove(path_);
    // A directory at the path exists but cannot be opened as a file, so the message names the
    // path.
    std::filesystem::create_directory(path_);
    EXPECT_FALSE(record.CheckAtStartup(message));
    EXPECT_EQ(message, path_ + " Exists but could not be Opened.  Server will not be permitted to Start!");
}

}  // namespace
}  // namespace vendrix
