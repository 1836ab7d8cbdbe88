// The main window: minimising to the tray by parameter 12, the tray icon's double click, the
// close that waits for the server, the About text.
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>
#include <QSystemTrayIcon>

#include <gtest/gtest.h>

#include "WindowTestSupport.h"
#include "config/ParameterStore.h"
#include "window/MainWindow.h"

namespace vendrix {
namespace {

using namespace windowtest;

class MainWindowTest : public ::testing::Test {
protected:
    std::unique_ptr<MainWindow> Make(const std::string& tray_setting, bool tray_available) {
        ParameterStore store = ParameterStore::Defaults();
        EXPECT_TRUE(store.SetValue(kTrayWhenMinimized, tray_setting));
        params_.Replace(store);
        MainWindowSetup setup;
        setup.parameters = &params_;
        setup.tray_available = tray_available;
        setup.request_stop = [this] { ++stops_; };
        setup.request_restart = [this] { ++restarts_; };
        auto window = std::make_unique<MainWindow>(setup);
        window->show();
        return window;
    }

    ParameterHolder params_;
    int stops_ = 0;
    int restarts_ = 0;
};

TEST_F(MainWindowTest, MinimiseGoesToTheTrayOnlyWithParameter12) {
    struct Case {
        const char* setting;
        bool tray;
        bool hidden_after_minimise;
    };
    for (const Case& c : {Case{"Y", true, true}, Case{"N", true, false}, Case{"Y", false, false}}) {
        SCOPED_TRACE(testing::Message() << c.setting << (c.tray ? " with tray" : " without tray"));
        auto window = Make(c.setting, c.tray);
        window->setWindowState(Qt::WindowMinimized);
        PumpFor(30);
        EXPECT_EQ(window->isHidden(), c.hidden_after_minimise);

        window->OnTrayActivated(QSystemTrayIcon::Trigger);  // a single click does nothing
        EXPECT_EQ(window->isHidden(), c.hidden_after_minimise);
        window->OnTrayActivated(QSystemTrayIcon::DoubleClick);
        PumpFor(10);
        if (c.hidden_after_minimise) {
            EXPECT_TRUE(window->isVisible());
            EXPECT_FALSE(window->windowState() & Qt::WindowMinimized);
        } else {
            // The double click is ignored: the window stays as the minimise left it.
            EXPECT_TRUE(window->windowState() & Qt::WindowMinimized);
        }
    }
}

// Answers the stop question with `button` once it is open; what it asked lands in `asked`.
void AnswerStopQuestion(QMessageBox::StandardButton button, QString& asked) {
    QTimer::singleShot(0, [button, &asked] {
        PumpUntil([] { return qobject_cast<QMessageBox*>(QApplication::activeModalWidget()) != nullptr; });
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr) return;
        asked = box->text() + (box->defaultButton() == box->button(QMessageBox::No) ? " [default No]" : "");
        box->button(button)->click();
    });
}

TEST_F(MainWindowTest, CloseAsksTheOperatorThenTheServerToStopAndWaitsForIt) {
    auto window = Make("N", false);
    QString asked;
    AnswerStopQuestion(QMessageBox::No, asked);
    EXPECT_FALSE(window->close());
    EXPECT_EQ(asked, QString::fromLatin1(MainWindow::kStopQuestion) + " [default No]");
    EXPECT_EQ(stops_, 0);  // the operator said No: the server keeps serving
    EXPECT_FALSE(window->StopRequested());

    asked.clear();
    AnswerStopQuestion(QMessageBox::Yes, asked);
    EXPECT_FALSE(window->close());  // not yet: the interfaces go down first
    EXPECT_FALSE(asked.isEmpty());
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(stops_, 1);
    EXPECT_FALSE(window->close());  // no second question while stopping
    EXPECT_EQ(stops_, 1);           // asked once
    EXPECT_TRUE(window->StopRequested());
    window->AllowClose();
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(restarts_, 0);
}

TEST_F(MainWindowTest, ServerStopClosesWithoutAQuestion) {
    auto window = Make("N", false);
    window->AllowClose();  // as a SIGTERM's shutdown ends
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(stops_, 0);
}

TEST_F(MainWindowTest, AboutNamesProductAndVersion) {
    const QString text = MainWindow::AboutText("Sandbox Shop");
    EXPECT_TRUE(text.contains(QStringLiteral("Vendrix 5.20")));
    EXPECT_TRUE(text.contains(QStringLiteral("5.07.20-0001")));
    EXPECT_TRUE(text.contains(QStringLiteral("Sandbox Shop")));
    EXPECT_FALSE(MainWindow::AboutText(" ").endsWith(QStringLiteral("\n")));
}

}  // namespace
}  // namespace vendrix
