// The progress window and the timed message box: labels, buttons, count-down and time-outs.
#include <QLabel>
#include <QPushButton>
#include <QWidget>
#include <set>

#include <gtest/gtest.h>

#include "WindowTestSupport.h"
#include "window/WaitDialog.h"

namespace vendrix {
namespace {

using namespace windowtest;

constexpr WaitDialogTimings kFast{20};  // a "second" of 20 ms

TEST(WaitDialogTest, NotifyCountsDownFromFiveAndTakesOk) {
    // Every step of the count-down is to be seen between two pumps: with a 20 ms "second" a
    // loaded machine (the sanitizer build, tests side by side) let two steps pass in one pump.
    WaitDialog dialog(nullptr, QString(), WaitDialogTimings{100});
    dialog.SetText(QStringLiteral("Configuration not Set! - Use Setup | Merchant Parameters"));
    std::set<QString> seen;
    int answer = 0;
    dialog.StartMessageBox(WaitDialog::kOkBox, 5000, [&](int a) { answer = a; });
    EXPECT_EQ(dialog.SecondLine()->text(), QStringLiteral("5 seconds until \"OK\" is automatically selected"));
    EXPECT_FALSE(dialog.SecondLine()->isHidden());
    EXPECT_TRUE(dialog.YesButton()->isHidden());
    EXPECT_EQ(dialog.NoButton()->text(), QStringLiteral("OK"));
    EXPECT_TRUE(dialog.NoButton()->isDefault());
    ASSERT_TRUE(PumpUntil([&] {
        if (dialog.MessageBoxRunning()) seen.insert(dialog.SecondLine()->text());
        return answer != 0;
    }));
    EXPECT_EQ(answer, 1);
    for (int s = 1; s <= 5; ++s) EXPECT_TRUE(seen.count(WaitDialog::CountDownText(s, 1))) << s;
    EXPECT_FALSE(seen.count(WaitDialog::CountDownText(0, 1)));
    // Afterwards the buttons go and the second line has its text back.
    EXPECT_TRUE(dialog.NoButton()->isHidden());
    EXPECT_EQ(dialog.SecondLine()->text(), QStringLiteral("Please Wait . . ."));
}

TEST(WaitDialogTest, ShortTimeOutShowsNoCountDownAndTakesTheDefault) {
    WaitDialog dialog(nullptr, QString(), kFast);
    bool line_hidden_while_asking = false;
    QElapsedTimer clock;
    clock.start();
    int answer = 0;
    dialog.StartMessageBox(WaitDialog::kYesNoNoBox, 1500, [&](int a) { answer = a; });
    line_hidden_while_asking = dialog.SecondLine()->isHidden();
    EXPECT_FALSE(dialog.YesButton()->isHidden());
    EXPECT_TRUE(dialog.NoButton()->isDefault());
    ASSERT_TRUE(PumpUntil([&] { return answer != 0; }));
    EXPECT_TRUE(line_hidden_while_asking);
    EXPECT_EQ(answer, 7);
    EXPECT_GE(clock.elapsed(), 1500 * 20 / 1000 - 5);  // one timer of the whole (scaled) time
    EXPECT_FALSE(dialog.SecondLine()->isHidden());
}

TEST(WaitDialogTest, ButtonsAnswerByType) {
    struct Case {
        int type;
        bool press_yes;
        int answer;
        const char* no_label;
    };
    const Case cases[] = {
        {WaitDialog::kOkBox, false, 1, "OK"},        {WaitDialog::kYesNoYesBox, true, 6, "No"},
        {WaitDialog::kYesNoYesBox, false, 7, "No"},  {WaitDialog::kYesNoNoBox, true, 6, "No"},
        {WaitDialog::kYesNoNoBox, false, 7, "No"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << (c.press_yes ? " Yes" : " No"));
        WaitDialog dialog(nullptr, QString(), kFast);
        int answer = 0;
        dialog.StartMessageBox(c.type, 0, [&](int a) { answer = a; });
        EXPECT_EQ(dialog.NoButton()->text(), QString::fromLatin1(c.no_label));
        EXPECT_EQ(dialog.YesButton()->isDefault(), c.type == WaitDialog::kYesNoYesBox);
        PumpFor(60);  // time-out 0: nothing happens by itself
        EXPECT_EQ(answer, 0);
        (c.press_yes ? dialog.YesButton() : dialog.NoButton())->click();
        EXPECT_EQ(answer, c.answer);
    }
}

TEST(WaitDialogTest, CountDownLabels) {
    EXPECT_EQ(WaitDialog::CountDownText(30, 6), QStringLiteral("30 seconds until \"Yes\" is automatically selected"));
    EXPECT_EQ(WaitDialog::CountDownText(2, 7), QStringLiteral("2 seconds until \"No\" is automatically selected"));
    EXPECT_EQ(WaitDialog::AnswerLabel(3), QStringLiteral("UNKNOWN"));
}

TEST(WaitDialogTest, LongTextsAreLeftAlignedShortOnesCentred) {
    WaitDialog dialog(nullptr);
    dialog.SetText(QString(40, QChar('x')));
    EXPECT_TRUE(dialog.TextLine()->alignment() & Qt::AlignHCenter);
    dialog.SetText(QString(41, QChar('x')));
    EXPECT_TRUE(dialog.TextLine()->alignment() & Qt::AlignLeft);
    dialog.SetText(QStringLiteral("Service discovery failed\r\n   Retry?"));
    EXPECT_EQ(dialog.TextLine()->text(), QStringLiteral("Service discovery failed\n   Retry?"));
}

TEST(WaitDialogTest, OwnerIsDisabledWhileTheDialogExists) {
    QWidget owner;
    owner.show();
    {
        WaitDialog dialog(&owner);
        dialog.ShowProgress();
        EXPECT_FALSE(owner.isEnabled());
        EXPECT_TRUE(dialog.isVisible());
        EXPECT_TRUE(dialog.isEnabled());  // the owner's state does not reach its own window
    }
    EXPECT_TRUE(owner.isEnabled());
    // A hidden owner (in the tray) keeps the progress window hidden too; a message box shows.
    owner.hide();
    WaitDialog dialog(&owner, QString(), kFast);
    dialog.ShowProgress();
    EXPECT_FALSE(dialog.isVisible());
    dialog.StartMessageBox(WaitDialog::kOkBox, 0, [](int) {});
    EXPECT_TRUE(dialog.isVisible());
    dialog.EndMessageBox(1);
}

}  // namespace
}  // namespace vendrix
