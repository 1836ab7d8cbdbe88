#pragma once
#include <QDialog>
#include <QPointer>
#include <cstdint>
#include <functional>

class QLabel;
class QPushButton;
class QTimer;

namespace vendrix {

// Waits of the timed message box. The defaults are the real ones; tests shorten the second so
// that a count-down does not take real seconds.
struct WaitDialogTimings {
    std::uint32_t second_ms = 1000;  // one step of the count-down; scales the short time-outs too
};

// The small window of the sequences: a progress window with one text line, and the server's
// timed message box (Notify with "OK", Ask-retry with "Yes"/"No"), whose default answer is
// taken when its time runs out.
//
// While it exists it disables its owner window (when the owner was enabled) and enables it
// again when destroyed. While the owner is hidden (in the tray) the progress window keeps
// itself hidden; a message box always shows.
//
// Window thread only.
class WaitDialog : public QDialog {
public:
    // Message-box types; each is also the answer taken when the time runs out.
    static constexpr int kOkBox = 1;        // one "OK" button
    static constexpr int kYesNoYesBox = 6;  // "Yes" and "No", default "Yes"
    static constexpr int kYesNoNoBox = 7;   // "Yes" and "No", default "No"
    // Texts longer than this are left-aligned, shorter ones centred.
    static constexpr int kCentredLength = 40;

    explicit WaitDialog(QWidget* owner, const QString& caption = QString(), WaitDialogTimings timings = {});
    ~WaitDialog() override;
    WaitDialog(const WaitDialog&) = delete;
    WaitDialog& operator=(const WaitDialog&) = delete;

    // The message line. Windows line ends are shown as plain ones.
    void SetText(const QString& text);
    // Shows the dialog as progress window (unless the owner is hidden).
    void ShowProgress();

    // Turns the dialog into a message box of `type` and returns at once; `done` is called
    // (once) with the answer: 6 for "Yes", 1 for "OK", 7 for "No", the type itself when the
    // time runs out. A time-out of 2000 ms or more counts down whole seconds on the second
    // line; a shorter one runs a single timer; 0 waits without limit.
    void StartMessageBox(int type, std::uint32_t timeout_ms, std::function<void(int)> done);
    // StartMessageBox and a local event loop until the answer is there.
    int RunMessageBox(int type, std::uint32_t timeout_ms);
    // Ends a running message box with `answer` (nothing when none runs).
    void EndMessageBox(int answer);
    bool MessageBoxRunning() const { return static_cast<bool>(done_); }

    // "%d seconds until %s is automatically selected" with the quoted label of `type`.
    static QString CountDownText(int seconds, int type);
    // "\"OK\"", "\"Yes\"" or "\"No\"" for the types; UNKNOWN for anything else.
    static QString AnswerLabel(int type);

    // The parts, for tests and for the settings picture.
    QLabel* TextLine() const { return text_; }
    QLabel* SecondLine() const { return second_; }
    QPushButton* YesButton() const { return yes_; }
    QPushButton* NoButton() const { return no_; }

protected:
    void closeEvent(QCloseEvent* event) override;
    void reject() override;

private:
    void Finish(int answer);
    void Tick();

    QPointer<QWidget> owner_;
    bool disabled_owner_ = false;
    WaitDialogTimings timings_;
    QLabel* text_ = nullptr;
    QLabel* second_ = nullptr;
    QPushButton* yes_ = nullptr;
    QPushButton* no_ = nullptr;
    QTimer* timer_ = nullptr;
    int type_ = kOkBox;
    int seconds_left_ = 0;
    bool counting_down_ = false;
    QString saved_second_text_;
    bool saved_second_visible_ = true;
    std::function<void(int)> done_;
};

}  // namespace vendrix
