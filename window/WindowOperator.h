#pragma once
#include <QObject>
#include <QPointer>
#include <cstdint>
#include <functional>
#include <string>

#include "operator/OperatorInterface.h"
#include "window/WaitDialog.h"

namespace vendrix {

class Event;
class MainWindow;
class ServerLog;

// The operator interface of the window: message boxes, the progress window, the traffic list
// and the title, all drawn on the window's thread.
//
// Threads: the object is made and destroyed on the window's thread. Its members may be called
// on the window's thread or on one other thread, the control thread that runs the sequences:
// from there every call is handed to the window's thread through its event queue, so no worker
// touches a widget; Notify and AskRetry then wait for the operator's answer without holding
// the window up. `cancel` (set by any thread once a stop is requested) ends a waiting question
// with "No" and makes later notices only log.
class WindowOperator : public OperatorInterface {
public:
    explicit WindowOperator(Event* cancel = nullptr, ServerLog* log = nullptr, WaitDialogTimings timings = {});
    ~WindowOperator() override;
    WindowOperator(const WindowOperator&) = delete;
    WindowOperator& operator=(const WindowOperator&) = delete;

    // Window thread: the main window that owns the dialogs and shows the traffic and the title
    // (null: message boxes stand alone, traffic and title are dropped).
    void SetMainWindow(MainWindow* window);
    void SetCancel(Event* cancel) { cancel_ = cancel; }

    bool IsService() const override { return false; }
    void Notify(const std::string& text, bool log_it, std::uint32_t timeout_ms = 0) override;
    int AskRetry(const std::string& text, int default_answer, int service_answer,
                 std::uint32_t timeout_ms) override;
    void BeginProgress() override;
    void Progress(const std::string& text) override;
    void EndProgress() override;
    void TrafficLine(const std::string& text) override;
    void Title(const std::string& text, bool changed) override;

    // Window thread: the progress window while one is open (tests look at it).
    WaitDialog* ProgressWindow() const { return progress_.data(); }

private:
    bool OnWindowThread() const;
    // Runs `fn` on the window's thread: at once when called there, else queued.
    void OnWindow(std::function<void()> fn);
    int Ask(const std::string& text, int type, std::uint32_t timeout_ms);

    QObject context_;  // lives on the window's thread; queued calls die with it
    Event* cancel_;
    ServerLog* log_;
    WaitDialogTimings timings_;
    QPointer<MainWindow> main_;          // window thread only
    QPointer<WaitDialog> progress_;      // window thread only
    bool wait_cursor_ = false;           // window thread only
};

}  // namespace vendrix
