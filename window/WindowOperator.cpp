/*
 * Runs every operator request on the window's thread: directly when the caller is already there,
 * otherwise queued through the event queue of `context_`. A question from the control thread
 * shares a `Question` record with the queued code that builds its dialog, then blocks on the
 * answer event or the cancel event. A stop ends the dialog with "No". `BeginProgress` creates the
 * progress window and the wait cursor once, `Progress` updates them and `EndProgress` removes
 * them; the destructor undoes whichever is still open.
 */
#include "window/WindowOperator.h"

#include <QApplication>
#include <QThread>
#include <atomic>
#include <memory>
#include <vector>

#include "log/ServerLog.h"
#include "platform/Event.h"
#include "window/MainWindow.h"

namespace vendrix {

namespace {

// One question handed to the window's thread; shared, because either side may finish first.
struct Question {
    Event answered{Event::Mode::Manual};
    std::atomic<int> answer{0};
    QPointer<WaitDialog> dialog;  // window thread only
};

}  // namespace

WindowOperator::WindowOperator(Event* cancel, ServerLog* log, WaitDialogTimings timings)
    : cancel_(cancel), log_(log), timings_(timings) {}

WindowOperator::~WindowOperator() {
    // `data()` is null when no progress window is open, and deleting null does nothing.
    delete progress_.data();
    if (wait_cursor_) QApplication::restoreOverrideCursor();
}

void WindowOperator::SetMainWindow(MainWindow* window) { main_ = window; }

// `context_` is a member built with the object on the window's thread, so its thread is the
// window's thread.
bool WindowOperator::OnWindowThread() const { return QThread::currentThread() == context_.thread(); }

void WindowOperator::OnWindow(std::function<void()> fn) {
    if (OnWindowThread()) {
        fn();
        return;
    }
    // The queued `fn` captures `this`; it runs only while `context_` lives, because queued calls
    // die with it.
    QMetaObject::invokeMethod(&context_, std::move(fn), Qt::QueuedConnection);
}

int WindowOperator::Ask(const std::string& text, int type, std::uint32_t timeout_ms) {
    const QString shown = QString::fromStdString(text);
    if (OnWindowThread()) {
        // On the window's thread a local dialog with a nested event loop waits; no other thread is
        // involved.
        WaitDialog dialog(main_.data(), QString(), timings_);
        dialog.SetText(shown);
        return dialog.RunMessageBox(type, timeout_ms);
    }
    auto question = std::make_shared<Question>();
    OnWindow([this, question, shown, type, timeout_ms] {
        auto* dialog = new WaitDialog(main_.data(), QString(), timings_);
        // The done callback deletes the dialog with `deleteLater`; closing it must not delete it
        // as well.
        dialog->setAttribute(Qt::WA_DeleteOnClose, false);
        dialog->SetText(shown);
        question->dialog = dialog;
        dialog->StartMessageBox(type, timeout_ms, [question, dialog](int answer) {
            // The answer is stored before the event is set, so the woken waiter reads the final
            // value.
            question->answer = answer;
            question->answered.Set();
            dialog->deleteLater();
        });
    });
    std::vector<Event*> events{&question->answered};
    if (cancel_) events.push_back(cancel_);
    // Index 0 is the answer event; any other index means the cancel event woke the wait.
    if (Event::WaitAny(events) == 0) return question->answer;
    // A stop was asked for: the question goes away with "No".
    OnWindow([question] {
        // Both lambdas are queued on `context_` in order, so the dialog was created; the pointer
        // is null only once it has answered and been deleted.
        if (question->dialog) question->dialog->EndMessageBox(kAnswerNo);
    });
    return kAnswerNo;
}

void WindowOperator::Notify(const std::string& text, bool log_it, std::uint32_t timeout_ms) {
    if (log_it) {
        ServerLog& log = log_ ? *log_ : ServerLog::Instance();
        log.Log("%s", text.c_str());
    }
    if (cancel_ && cancel_->IsSet()) return;  // the server is stopping: nobody waits for an OK
    Ask(text, WaitDialog::kOkBox, timeout_ms);
}

int WindowOperator::AskRetry(const std::string& text, int default_answer, int, std::uint32_t timeout_ms) {
    if (cancel_ && cancel_->IsSet()) return kAnswerNo;
    // Default "Yes" picks type 6, so a time-out answers 6; the third parameter is ignored.
    const int type = default_answer == kAnswerYes ? WaitDialog::kYesNoYesBox : WaitDialog::kYesNoNoBox;
    const int answer = Ask(text, type, timeout_ms);
    // Any answer other than "Yes", including a time-out's 7, becomes "No".
    return answer == kAnswerYes ? kAnswerYes : kAnswerNo;
}

void WindowOperator::BeginProgress() {
    OnWindow([this] {
        if (!progress_) {
            progress_ = new WaitDialog(main_.data(), QString(), timings_);
            progress_->SetText(QString());
        }
        progress_->ShowProgress();
        // The flag keeps the override cursor pushed once, so one restore in `EndProgress` or the
        // destructor undoes it.
        if (!wait_cursor_) {
            QApplication::setOverrideCursor(Qt::WaitCursor);
            wait_cursor_ = true;
        }
    });
}

void WindowOperator::Progress(const std::string& text) {
    OnWindow([this, shown = QString::fromStdString(text)] {
        // Without `BeginProgress` first, a progress text is dropped.
        if (!progress_) return;
        progress_->SetText(shown);
        progress_->ShowProgress();
    });
}

void WindowOperator::EndProgress() {
    OnWindow([this] {
        delete progress_.data();
        if (wait_cursor_) {
            QApplication::restoreOverrideCursor();
            wait_cursor_ = false;
        }
    });
}

void WindowOperator::TrafficLine(const std::string& text) {
    OnWindow([this, text] {
        if (main_) main_->AddTrafficLine(text);
    });
}

void WindowOperator::Title(const std::string& text, bool) {
    OnWindow([this, text] {
        if (main_) main_->SetTitle(text);
    });
}

}  // namespace vendrix
