// The console's timed message box and status line, with a pipe for the operator's keyboard and
// a short "second" so that count-downs run in milliseconds.
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "support/AppTestSupport.h"
#include "app/ConsoleOperator.h"
#include "app/ServiceOperator.h"
#include "log/ServerLog.h"
#include "platform/Event.h"

namespace vendrix {
namespace {

using namespace apptest;

class ConsoleOperatorTest : public ::testing::Test {
protected:
    // The pipe's read end, keys_[0], is the operator's keyboard, and Type writes into keys_[1].
    // The temporary file captures everything the console prints, so Output can read it back.
    void SetUp() override {
        ASSERT_EQ(::pipe(keys_), 0);
        out_ = std::tmpfile();
        fs::create_directory(dir_.File("logs"));
        log_ = std::make_unique<ServerLog>(dir_.File("logs"));
    }
    // The write end is closed only while it is still open, because TypedAnswers closes it early
    // and marks it -1.
    void TearDown() override {
        ::close(keys_[0]);
        if (keys_[1] >= 0) ::close(keys_[1]);
        std::fclose(out_);
    }
    ConsoleOperator Make(bool with_input = true) {
        // with_input false passes -1 as the keyboard descriptor, which makes an operator with
        // nobody to type. Every operator made here shares cancel_, so once a test sets it, each
        // later operator sees the stop.
        return ConsoleOperator(out_, with_input ? keys_[0] : -1, false, &cancel_, log_.get(), ConsoleTimings{5, 1});
    }
    // The whole answer is written before AskRetry reads, so the operator finds the text already
    // waiting.
    void Type(const std::string& text) { ASSERT_EQ(::write(keys_[1], text.data(), text.size()), static_cast<ssize_t>(text.size())); }
    // Each call flushes, rewinds and rereads from the start, so it returns all output so far, not
    // just what is new.
    std::string Output() {
        std::fflush(out_);
        std::rewind(out_);
        std::string s;
        char buf[512];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, out_)) > 0) s.append(buf, n);
        return s;
    }

    ScratchDir dir_;
    int keys_[2] = {-1, -1};
    std::FILE* out_ = nullptr;
    Event cancel_{Event::Mode::Manual};
    std::unique_ptr<ServerLog> log_;
};

TEST_F(ConsoleOperatorTest, TypedAnswers) {
    struct Case {
        std::string typed;
        int default_answer;
        int expected;
    };
    // "n" overrides a default of Yes, and "YES" in capitals still counts as yes. A bare Enter
    // takes the default. "maybe" is no answer, so the next line, "y", decides. Empty input with
    // the write end closed reaches end of input and returns the default.
    const Case cases[] = {
        {"n\n", kAnswerYes, kAnswerNo},     {"YES\n", kAnswerNo, kAnswerYes}, {"\n", kAnswerNo, kAnswerNo},
        {"maybe\ny\n", kAnswerNo, kAnswerYes}, {"", kAnswerYes, kAnswerYes},  // end of input: the default
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        ConsoleOperator op = Make();
        Type(c.typed);
        // Closing the write end makes the read end report end of file. Setting it to -1 tells
        // TearDown and the check below that it is gone.
        if (c.typed.empty()) {
            ::close(keys_[1]);
            keys_[1] = -1;
        }
        EXPECT_EQ(op.AskRetry("host down\r\n   Retry?", c.default_answer, kAnswerNo, 0), c.expected);
        // A pipe whose write end has closed cannot carry further answers, so the next case gets a
        // fresh pipe.
        if (keys_[1] < 0) {
            ::close(keys_[0]);
            ASSERT_EQ(::pipe(keys_), 0);
        }
    }
    // The shown question carries the console's prefix, and its "\r\n" comes out as "\n".
    EXPECT_NE(Output().find("FDMS North (CardNet): host down\n   Retry?\n"), std::string::npos);
}

TEST_F(ConsoleOperatorTest, CountDownTakesTheDefault) {
    ConsoleOperator op = Make();
    // 3000 ms with a default of Yes prints one line per second, 3, 2 and 1, then returns Yes. No
    // "0 seconds" line is printed.
    EXPECT_EQ(op.AskRetry("Retry?", kAnswerYes, kAnswerNo, 3000), kAnswerYes);
    const std::string out = Output();
    EXPECT_NE(out.find("3 seconds until \"Yes\" is automatically selected\n"
                       "2 seconds until \"Yes\" is automatically selected\n"
                       "1 seconds until \"Yes\" is automatically selected\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("0 seconds"), std::string::npos);

    // Under two seconds: no count-down line, the whole time-out at once.
    EXPECT_EQ(op.AskRetry("Retry?", kAnswerNo, kAnswerYes, 1500), kAnswerNo);
    // Output still holds the first question's "Yes" lines, so the check looks only for "No".
    EXPECT_EQ(Output().find("seconds until \"No\""), std::string::npos);
}

TEST_F(ConsoleOperatorTest, NobodyToAnswerStillWaitsAndAStopAnswersNo) {
    ConsoleOperator op = Make(false);
    // With no keyboard the operator still waits out the 2000 ms, shows the count-down and returns
    // the default.
    EXPECT_EQ(op.AskRetry("Retry?", kAnswerYes, kAnswerNo, 2000), kAnswerYes);
    EXPECT_NE(Output().find("2 seconds until \"Yes\""), std::string::npos);

    // Once the stop event is set, the question returns No at once, although the default is Yes.
    cancel_.Set();
    ConsoleOperator waiting = Make();
    EXPECT_EQ(waiting.AskRetry("Retry?", kAnswerYes, kAnswerNo, 0), kAnswerNo);
}

TEST_F(ConsoleOperatorTest, LabelsAndNotices) {
    EXPECT_EQ(ConsoleOperator::CountDownText(5, kAnswerOk), "5 seconds until \"OK\" is automatically selected");
    // An answer code that has no label is shown as UNKNOWN.
    EXPECT_EQ(ConsoleOperator::AnswerLabel(3), "UNKNOWN");

    ConsoleOperator op = Make();
    // Both notices reach the console. Only the one passed true is written to the log, as the
    // checks below show.
    op.Notify("shown only", false);
    op.Notify("shown and logged", true);
    op.TrafficLine("Sending Auth Request (IP) to FDMS.");
    const std::string out = Output();
    EXPECT_NE(out.find("FDMS North (CardNet): shown only\n"), std::string::npos);
    EXPECT_NE(out.find("] Sending Auth Request (IP) to FDMS.\n"), std::string::npos);
    // "[MM/DD/YY HH:MM:SS" is 1 + 8 + 1 + 8 = 18 characters, so the '[' sits 18 places before "]
    // Sending".
    EXPECT_EQ(out[out.find("] Sending") - 18], '[');  // "[MM/DD/YY HH:MM:SS]"
    // The log is flushed before the file is read, so pending lines are in it.
    log_->Flush();
    const std::string log = ReadFile(log_->MainFileName());
    EXPECT_EQ(log.find("shown only"), std::string::npos);
    EXPECT_NE(log.find("shown and logged"), std::string::npos);
}

TEST_F(ConsoleOperatorTest, StatusLineWrittenWhenMoreThanTheClockChanged) {
    ConsoleOperator op = Make();
    // Only calls passed true are written. The second call, passed false, leaves no line even
    // though its text differs.
    op.Title("  A #Requests-> 0  10:00:00", true);
    op.Title("  A #Requests-> 0  10:00:01", false);
    op.Title("  A #Requests-> 1  10:00:01", true);
    EXPECT_EQ(Output(), "  A #Requests-> 0  10:00:00\n  A #Requests-> 1  10:00:01\n");
}

TEST(ServiceOperatorTest, LogsOnlyAndAnswersAtOnce) {
    ScratchDir dir;
    fs::create_directory(dir.File("logs"));
    ServerLog log(dir.File("logs"));
    // The service operator has no console. It logs each logged notice and the question text with
    // its "\r\n" unchanged. It returns its service answer, No, at once, despite the default Yes
    // and the 30000 ms time-out.
    ServiceOperator op(&log);
    op.Notify("not logged", false);
    op.Notify("Configuration not Set! - Use Setup | Merchant Parameters", true);
    EXPECT_EQ(op.AskRetry("host down\r\n   Retry?", kAnswerYes, kAnswerNo, 30000), kAnswerNo);
    log.Flush();
    const std::string text = ReadFile(log.MainFileName());
    EXPECT_EQ(text.find("not logged"), std::string::npos);
    EXPECT_NE(text.find("Configuration not Set!"), std::string::npos);
    EXPECT_NE(text.find("host down\r\n   Retry?"), std::string::npos);
}

}  // namespace
}  // namespace vendrix
