// The title and traffic list every operator interface keeps alike for the query socket.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/OperatorRecord.h"
#include "app/RecordingOperator.h"

namespace vendrix {
namespace {

// LocalTime turns local calendar fields into a time_t through mktime, so the stamps the record
// prints back in local time read as the fields given here.
std::time_t LocalTime(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    // tm_year counts from 1900 and tm_mon from 0, so 2026 and March become 126 and 2.
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // -1 lets mktime work out whether daylight saving applies on that date, so a summer or winter
    // date keeps the hour given.
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

TEST(OperatorRecord, TrafficIsStampedNewestFirstAndCutBackTo25) {
    OperatorRecord record;
    EXPECT_TRUE(record.TrafficLines().empty());
    const std::time_t base = LocalTime(2026, 3, 4, 5, 6, 7);
    record.AddTrafficLine("Sending Auth Request (IP) to FDMS.", base);
    record.AddTrafficLine("Auth Response Received (IP) from FDMS.", LocalTime(2026, 12, 31, 23, 59, 58));
    // Newest first: the line added second comes first, each stamped as [MM/DD/YY HH:MM:SS], so
    // 2026-12-31 23:59:58 reads "[12/31/26 23:59:58]".
    EXPECT_EQ(record.TrafficLines(),
              (std::vector<std::string>{"[12/31/26 23:59:58] Auth Response Received (IP) from FDMS.",
                                        "[03/04/26 05:06:07] Sending Auth Request (IP) to FDMS."}));

    for (int i = 3; i <= 50; ++i) record.AddTrafficLine("line " + std::to_string(i), base);
    EXPECT_EQ(record.TrafficLines().size(), 50u);
    record.AddTrafficLine("line 51", base);
    const std::vector<std::string> lines = record.TrafficLines();
    ASSERT_EQ(lines.size(), 25u);
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(lines[i], "[03/04/26 05:06:07] line " + std::to_string(51 - i));
}

// The decorator keeps what it passes on, so the query socket sees what the operator sees.
TEST(OperatorRecord, RecordingOperatorKeepsAndPassesOnTitleAndTraffic) {
    // Shown logs each call as a string, so the order in which the decorator passes calls on can be
    // compared as a whole.
    class Shown : public OperatorInterface {
    public:
        bool IsService() const override { return true; }
        void Notify(const std::string& text, bool, std::uint32_t) override {
            calls.push_back("notify " + text);
        }
        // Shown returns its third argument, so getting kAnswerNo back shows the decorator passes
        // the arguments through and returns the wrapped answer.
        int AskRetry(const std::string&, int, int service_answer, std::uint32_t) override {
            return service_answer;
        }
        void BeginProgress() override { calls.push_back("begin"); }
        void Progress(const std::string& text) override { calls.push_back("progress " + text); }
        void EndProgress() override { calls.push_back("end"); }
        void TrafficLine(const std::string& text) override { calls.push_back("traffic " + text); }
        void Title(const std::string& text, bool changed) override {
            calls.push_back("title " + text + (changed ? " (changed)" : ""));
        }
        std::vector<std::string> calls;
    } shown;
    OperatorRecord record;
    // op forwards each call to shown and also stores the title and traffic lines in record.
    RecordingOperator op(shown, record);

    EXPECT_TRUE(op.IsService());
    EXPECT_EQ(op.AskRetry("Retry?", kAnswerYes, kAnswerNo, 0), kAnswerNo);
    op.BeginProgress();
    op.Progress("step");
    op.Notify("note", false);
    op.Title("first title", true);
    op.TrafficLine("Sending Batch Detail (IP) to FDMS.");
    op.Title("second title", false);
    op.EndProgress();
    EXPECT_EQ(shown.calls, (std::vector<std::string>{
                               "begin", "progress step", "notify note", "title first title (changed)",
                               "traffic Sending Batch Detail (IP) to FDMS.", "title second title", "end"}));
    // The caption is the last title set, whether or not its changed flag was true.
    EXPECT_EQ(record.Caption(), "second title");
    ASSERT_EQ(record.TrafficLines().size(), 1u);
    // substr(20) skips the stamp prefix: "[" plus 8 date characters, a space, 8 time characters,
    // "]" and a space make 20.
    EXPECT_EQ(record.TrafficLines()[0].substr(20), "Sending Batch Detail (IP) to FDMS.");
}

// The UI thread writes while the query thread reads; a reader never sees a list past its limit.
TEST(OperatorRecord, ReadersOnAnotherThreadSeeWholeStates) {
    OperatorRecord record;
    std::atomic<bool> done{false};
    std::size_t longest = 0;
    std::thread reader([&] {
        while (!done.load()) {
            // longest keeps the largest size the reader saw; a list seen between an append and its
            // cut would show 51.
            longest = std::max(longest, record.TrafficLines().size());
            (void)record.Caption();
        }
    });
    for (int i = 0; i < 2000; ++i) {
        record.AddTrafficLine("line " + std::to_string(i));
        record.SetTitle("title " + std::to_string(i));
    }
    done = true;
    reader.join();
    // Having passed 50 lines, the writer cuts the list back, yet the reader never sees more than
    // 50.
    EXPECT_LE(longest, 50u);
    // After the writer finishes, the caption is the last title set.
    EXPECT_EQ(record.Caption(), "title 1999");
}

}  // namespace
}  // namespace vendrix
