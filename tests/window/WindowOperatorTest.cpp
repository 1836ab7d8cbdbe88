// The window's operator interface driven from another thread, as the control thread drives it:
// traffic lines, titles, progress and questions reach the widgets only on the window's thread.
#include <QLabel>
#include <QPushButton>
#include <QApplication>
#include <atomic>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "WindowTestSupport.h"
#include "config/ParameterStore.h"
#include "operator/TrafficStamp.h"
#include "platform/Event.h"
#include "platform/NoticeQueue.h"
#include "window/MainWindow.h"
#include "window/TrafficView.h"
#include "window/WaitDialog.h"
#include "window/WindowOperator.h"

namespace vendrix {
namespace {

using namespace windowtest;

// Each test gets a fresh main window, shown and without a tray, and an operator tied to it that
// watches cancel_ and uses a 20 ms "second" for its dialogs, as kFast does in the dialog tests.
class WindowOperatorTest : public ::testing::Test {
protected:
    // The window must exist before SetMainWindow receives its pointer, so the operator is built
    // and wired only after the window is shown.
    void SetUp() override {
        MainWindowSetup setup;
        setup.parameters = &params_;
        setup.tray_available = false;
        window_ = std::make_unique<MainWindow>(setup);
        window_->show();
        op_ = std::make_unique<WindowOperator>(&cancel_, nullptr, WaitDialogTimings{20});
        op_->SetMainWindow(window_.get());
    }

    // The message box the operator shows now (null when none).
    WaitDialog* OpenQuestion() {
        // Progress windows are WaitDialogs too, so only a dialog whose message box is running
        // counts as a question; the first one found is returned.
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* d = dynamic_cast<WaitDialog*>(w);
            if (d && d->MessageBoxRunning()) return d;
        }
        return nullptr;
    }

    // Declared before window_ and op_, so it is destroyed after both of them; the window receives
    // its address through setup.parameters.
    ParameterHolder params_;
    Event cancel_{Event::Mode::Manual};
    std::unique_ptr<MainWindow> window_;
    std::unique_ptr<WindowOperator> op_;
};

struct TrafficCase {
    int kind;
    const char* sending;
    const char* received;
};

// The order of this table sets which kind each pair of notices in the run uses; kinds 0 and 4 both
// expect the same two texts.
const TrafficCase kTraffic[] = {
    {1, "Sending Batch Detail (IP) to FDMS.", "Batch Response Received (IP) from FDMS."},
    {2, "Sending Batch Trailer (IP) to FDMS.", "Auth Response Received (IP) from FDMS."},
    {3, "Sending Service Discovery Request to FDMS.",
     "Service Discovery Response Received from FDMS.(Pinging Servers will commence.)"},
    {20, "Sending Auth Request (Dial) to FDMS.", "Auth Response Received (Dial) from FDMS."},
    {21, "Sending Batch Detail (Dial) to FDMS.", "Batch Response Received (Dial) from FDMS."},
    {22, "Sending Batch Trailer (Dial) to FDMS.", "Auth Response Received (IP) from FDMS."},
    {0, "Sending Auth Request (IP) to FDMS.", "Auth Response Received (IP) from FDMS."},
    {4, "Sending Auth Request (IP) to FDMS.", "Auth Response Received (IP) from FDMS."},
};

// Notice i of the run below: the kinds in turn, sending and received alternating.
std::string ExpectedText(int i) {
    // i / 2 picks the table entry and the modulo wraps around it; even i is the sending text and
    // odd i the received one. Example: i = 50 gives entry 25 % 8 = 1, so kind 2's sending text.
    const TrafficCase& c = kTraffic[static_cast<std::size_t>(i / 2) % std::size(kTraffic)];
    return i % 2 == 0 ? c.sending : c.received;
}

TEST_F(WindowOperatorTest, WorkerNoticesReachTheListNewestFirstAndAreCutBackTo25) {
    NoticeQueue queue;
    Event fifty_seen{Event::Mode::Manual};
    // Workers post; the control thread drains and hands each line to the operator.
    std::thread control([&] {
        // Fifty-one notices in all, so the list first reaches 50 lines and then one more line
        // triggers the cut.
        for (int i = 0; i < 51; ++i) {
            // Holds back the 51st notice until the main thread has checked the full list of 50, so
            // both states can be observed.
            if (i == 50) fifty_seen.Wait(5000);
            const int kind = kTraffic[static_cast<std::size_t>(i / 2) % std::size(kTraffic)].kind;
            // Each notice is posted from its own short-lived thread. The lambda captures i and
            // kind by reference, which works only because the thread is joined before the loop
            // moves on.
            std::thread worker([&] { i % 2 == 0 ? queue.PostSending(kind) : queue.PostReceived(kind); });
            worker.join();
            // The control thread only hands the text over; the widgets change when the main thread
            // pumps its events.
            for (const Notice& n : queue.Drain()) op_->TrafficLine(n.text);
        }
    });
    ASSERT_TRUE(PumpUntil([&] { return window_->TrafficLines().size() == 50; }));
    // substr(20) skips the time stamp, which is 20 characters: "[", 8 for the date, a space, 8 for
    // the time, "]" and a space.
    EXPECT_EQ(window_->TrafficLines().front().substr(20), ExpectedText(49));  // 50 lines stay
    fifty_seen.Set();
    // After the 51st line, 25 lines remain and the newest is notice 50.
    ASSERT_TRUE(PumpUntil([&] {
        return window_->TrafficLines().size() == 25 && window_->TrafficLines().front().substr(20) == ExpectedText(50);
    }));
    control.join();
    const std::vector<std::string> lines = window_->TrafficLines();
    ASSERT_EQ(lines.size(), 25u);
    const std::regex stamp(R"(^\[\d\d/\d\d/\d\d \d\d:\d\d:\d\d\] )");
    for (std::size_t k = 0; k < lines.size(); ++k) {
        SCOPED_TRACE(lines[k]);
        EXPECT_TRUE(std::regex_search(lines[k], stamp));
        EXPECT_EQ(lines[k].substr(20), ExpectedText(50 - static_cast<int>(k)));
    }
}

TEST_F(WindowOperatorTest, TrafficStampIsLocalTimeWithTwoDigitYear) {
    std::tm t{};
    t.tm_year = 126;
    t.tm_mon = 2;
    t.tm_mday = 7;
    t.tm_hour = 9;
    t.tm_min = 5;
    t.tm_sec = 3;
    // tm_isdst of -1 lets mktime decide on daylight saving, so the local-time round trip gives
    // back the same wall clock; tm_mon counts from 0, so 2 prints as 03.
    t.tm_isdst = -1;
    EXPECT_EQ(TrafficStamp(std::mktime(&t)), "[03/07/26 09:05:03] ");
}

TEST_F(WindowOperatorTest, QuestionsFromTheControlThreadWaitForTheOperator) {
    std::atomic<int> answer{0};
    // AskRetry blocks this thread until the operator answers on the window thread.
    std::thread control([&] { answer = op_->AskRetry("Service discovery failed\r\n   Retry?", 6, 7, 0); });
    WaitDialog* box = nullptr;
    ASSERT_TRUE(PumpUntil([&] { return (box = OpenQuestion()) != nullptr; }));
    EXPECT_EQ(box->TextLine()->text(), QStringLiteral("Service discovery failed\n   Retry?"));
    EXPECT_EQ(box->windowTitle(), QStringLiteral("FDMS North (CardNet)"));
    EXPECT_FALSE(window_->isEnabled());  // the main window waits for the answer
    // With a time-out of 0 nothing answers by itself, so after 50 ms the control thread is still
    // waiting.
    PumpFor(50);
    EXPECT_EQ(answer.load(), 0);
    box->NoButton()->click();
    ASSERT_TRUE(PumpUntil([&] { return answer.load() != 0; }));
    control.join();
    EXPECT_EQ(answer.load(), 7);
    // Closing the dialog and enabling the window again happen through events, so they need more
    // pumping after the answer arrives.
    ASSERT_TRUE(PumpUntil([&] { return OpenQuestion() == nullptr && window_->isEnabled(); }));

    // A Notify with a time-out counts down and returns by itself.
    std::atomic<bool> done{false};
    std::thread notify([&] {
        // With the 20 ms unit, the 2000 time-out scales to about 40 ms before the default is
        // taken.
        op_->Notify("Failed to start TCP/IP Server!", false, 2000);
        done = true;
    });
    ASSERT_TRUE(PumpUntil([&] { return done.load(); }));
    notify.join();
}

TEST_F(WindowOperatorTest, AStopRequestEndsAWaitingQuestionWithNo) {
    std::atomic<int> answer{0};
    std::thread control([&] { answer = op_->AskRetry("Retry?", 6, 7, 0); });
    ASSERT_TRUE(PumpUntil([&] { return OpenQuestion() != nullptr; }));
    // Setting the cancel event answers the open question with the No value (7) without any click.
    cancel_.Set();
    ASSERT_TRUE(PumpUntil([&] { return answer.load() != 0 && OpenQuestion() == nullptr; }));
    control.join();
    EXPECT_EQ(answer.load(), 7);
    // Once stopping, questions and notices no longer wait for anybody.
    EXPECT_EQ(op_->AskRetry("Retry?", 6, 7, 0), 7);
    op_->Notify("Error Stopping TCP/IP Accept thread!", false);
    EXPECT_EQ(OpenQuestion(), nullptr);
}

TEST_F(WindowOperatorTest, ProgressWindowFollowsTheSequence) {
    std::thread control([&] {
        op_->BeginProgress();
        op_->Progress("Doing Service Discovery to FDMS (Datawire) ...");
    });
    // The joined thread has only queued the calls; the progress window appears once the main
    // thread pumps.
    control.join();
    ASSERT_TRUE(PumpUntil([&] {
        return op_->ProgressWindow() && op_->ProgressWindow()->TextLine()->text() ==
                                            QStringLiteral("Doing Service Discovery to FDMS (Datawire) ...");
    }));
    EXPECT_TRUE(op_->ProgressWindow()->isVisible());
    EXPECT_FALSE(window_->isEnabled());
    std::thread end([&] { op_->EndProgress(); });
    end.join();
    // The window goes away through deleteLater, which PumpUntil delivers by sending the
    // deferred-delete events itself.
    ASSERT_TRUE(PumpUntil([&] { return op_->ProgressWindow() == nullptr; }));
    EXPECT_TRUE(window_->isEnabled());
}

}  // namespace
}  // namespace vendrix
