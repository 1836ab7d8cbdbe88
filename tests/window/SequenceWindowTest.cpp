// The interface sequences run on a control thread against stand-in workers, shown in a real
// main window: the title before and after the listener exists, and a notice that waits for the
// operator while the window keeps working.
#include <QApplication>
#include <QPushButton>
#include <QLabel>
#include <thread>

#include <gtest/gtest.h>

#include "WindowTestSupport.h"
#include "support/AppTestSupport.h"
#include "app/InterfaceSequence.h"
#include "client/BasicWSServer.h"
#include "config/CriticalStopRecord.h"
#include "config/ParameterStore.h"
#include "log/ServerLog.h"
#include "platform/Event.h"
#include "transaction/RequestRegistry.h"
#include "window/MainWindow.h"
#include "window/WaitDialog.h"
#include "window/WindowOperator.h"

namespace vendrix {
namespace {

using namespace windowtest;

// Stands in for the reversal worker, the writer and the dispatcher at once: it starts at once,
// reports no error text and counts as compatible, so how the sequence ends depends only on the
// parameter file and the listener.
class StandIn : public DataWriterPart {
public:
    bool Start() override { return true; }
    void Stop() override {}
    std::string ErrorText() const override { return {}; }
    bool IsCompatible() const override { return true; }
};

class SequenceWindowTest : public ::testing::Test {
protected:
    // The logs directory is created before ServerLog is given it. The operator gets the cancel
    // event and a WaitDialogTimings of 20, and is tied to the real main window so its notices open
    // over it. One StandIn object fills all three part slots, and port 0 with short session steps
    // keeps startup and shutdown quick.
    void SetUp() override {
        apptest::fs::create_directory(dir_.File("logs"));
        log_ = std::make_unique<ServerLog>(dir_.File("logs"));
        critical_ = std::make_unique<CriticalStopRecord>(MonotonicTicks::Instance(), dir_.File("CriticalInfo.Dat"), *log_);
        MainWindowSetup setup;
        setup.parameters = &params_;
        setup.tray_available = false;
        window_ = std::make_unique<MainWindow>(setup);
        window_->show();
        op_ = std::make_unique<WindowOperator>(&cancel_, log_.get(), WaitDialogTimings{20});
        op_->SetMainWindow(window_.get());

        InterfaceParts parts;
        parts.reversal = &part_;
        parts.writer = &part_;
        parts.dispatcher = &part_;
        // Each listener the sequence asks for is a new BasicWSServer writing to the test's log.
        parts.make_listener = [this]() -> std::unique_ptr<WSServer> { return std::make_unique<BasicWSServer>(*log_); };
        SequenceSetup seq{*op_, registry_, params_, *critical_, parts};
        seq.parameter_file = dir_.File("vendrix.params");
        seq.listen_port = 0;
        seq.log = log_.get();
        seq.timings.session_wait_step_ms = 10;
        seq.timings.session_grace_ms = 50;
        sequence_ = std::make_unique<InterfaceSequence>(seq);
    }

    // Shutdown runs on its own thread and is joined there, as the sequence's calls belong on a
    // control thread; the last pump delivers to the window what that thread queued.
    void TearDown() override {
        std::thread control([&] { sequence_->Shutdown(); });
        control.join();
        PumpFor(20);
    }

    // Runs `fn` on a control thread while the window thread keeps pumping.
    template <class Fn>
    void OnControlThread(Fn fn) {
        std::atomic<bool> done{false};
        std::thread control([&] {
            fn();
            done = true;
        });
        // Pumping while waiting lets the window thread serve whatever the control thread hands it,
        // such as a notice it waits on.
        EXPECT_TRUE(PumpUntil([&] { return done.load(); }));
        control.join();
        PumpFor(20);  // what the control thread queued last
    }

    apptest::ScratchDir dir_;
    std::unique_ptr<ServerLog> log_;
    std::unique_ptr<CriticalStopRecord> critical_;
    RequestRegistry registry_;
    ParameterHolder params_;
    Event cancel_{Event::Mode::Manual};
    StandIn part_;
    std::unique_ptr<MainWindow> window_;
    std::unique_ptr<WindowOperator> op_;
    // Declared last, so it is destroyed first, before the operator, window, parts and log it was
    // built with.
    std::unique_ptr<InterfaceSequence> sequence_;
};

// No parameter file is written, so Startup raises the configuration notice and the control thread
// stays inside it until the operator answers.
TEST_F(SequenceWindowTest, WithoutParametersTheTitleStaysOfflineAndTheNoticeWaitsForOk) {
    std::atomic<bool> done{false};
    std::thread control([&] {
        sequence_->Startup();
        sequence_->RefreshStatus();  // no listener: nothing changes
        done = true;
    });
    WaitDialog* box = nullptr;
    // Every pump scans the top-level widgets, since the notice opens at a moment the test can't
    // know; only a dialog whose message box is running counts.
    ASSERT_TRUE(PumpUntil([&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* d = dynamic_cast<WaitDialog*>(w);
            if (d && d->MessageBoxRunning()) box = d;
        }
        return box != nullptr;
    }));
    EXPECT_EQ(box->TextLine()->text(), QStringLiteral("Configuration not Set! - Use Setup | Merchant Parameters"));
    EXPECT_EQ(window_->windowTitle(), QStringLiteral("Vendrix 5.20   OFFLINE       OFFLINE"));
    window_->AddTrafficLine("the window still works");  // the window thread is not held
    EXPECT_FALSE(done.load());
    // Clicking No releases the control thread; the sequence then ends Stopped with the title
    // unchanged.
    box->NoButton()->click();
    ASSERT_TRUE(PumpUntil([&] { return done.load(); }));
    control.join();
    PumpFor(20);
    EXPECT_EQ(window_->windowTitle(), QStringLiteral("Vendrix 5.20   OFFLINE       OFFLINE"));
    EXPECT_EQ(sequence_->CurrentState(), InterfaceSequence::State::Stopped);
}

// A parameter file with a merchant id and a partner name lets Startup reach Up; after
// RefreshStatus the title becomes the status line with that name and zero requests and sockets.
TEST_F(SequenceWindowTest, OnceTheListenerExistsTheTitleIsTheStatusLine) {
    ParameterStore store = ParameterStore::Defaults();
    ASSERT_TRUE(store.SetValue(kMerchantId, "ABC123456789"));
    ASSERT_TRUE(store.SetValue(kPartnerName, "Lane Shop"));
    apptest::WriteFile(dir_.File("vendrix.params"), store.Serialize() + "\n");

    InterfaceSequence::State state{};
    OnControlThread([&] { state = sequence_->Startup(); });
    ASSERT_EQ(state, InterfaceSequence::State::Up);
    EXPECT_EQ(op_->ProgressWindow(), nullptr);  // closed at the end of the sequence
    EXPECT_TRUE(window_->isEnabled());
    OnControlThread([&] { sequence_->RefreshStatus(); });
    EXPECT_TRUE(window_->windowTitle().startsWith(
        QStringLiteral("  Vendrix 5.20 Lane Shop  #Requests-> 0    #Sockets-> 0     ")))
        << window_->windowTitle().toStdString();
}

}  // namespace
}  // namespace vendrix
