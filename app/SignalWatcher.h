#pragma once
#include <signal.h>

#include <atomic>
#include <thread>

#include "platform/Event.h"

namespace vendrix {

// Turns the process's control signals into requests for the UI thread: SIGTERM and SIGINT ask
// for a stop (shutdown sequence, exit 0), SIGHUP for a restart of the interfaces (shutdown and
// start-up, which reads the parameters again). Other threads may ask for a stop too (the
// dispatcher closes the server when the batch hand-over goes wrong).
//
// The signals must be blocked in every thread (BlockControlSignals before any thread starts);
// one watcher thread takes them with sigtimedwait, so no thread is ever interrupted by them.
//
// Threads: Start/Stop/Take on the UI thread; RequestStop from any thread; the events may be
// waited on by any thread.
class SignalWatcher {
public:
    enum class Request { None, Stop, Restart };

    // Blocks SIGTERM, SIGINT and SIGHUP in the calling thread (and so in every thread it starts
    // afterwards). False when the mask cannot be set.
    static bool BlockControlSignals();

    SignalWatcher() = default;
    ~SignalWatcher();  // Stop()
    SignalWatcher(const SignalWatcher&) = delete;
    SignalWatcher& operator=(const SignalWatcher&) = delete;

    bool Start();
    void Stop();

    void RequestStop();
    void RequestRestart();

    // The next request, a stop before a restart; None when nothing is pending.
    Request Take();

    // Set (auto reset) on every request, for the UI thread's wait.
    Event& Requested() { return requested_; }
    // Set (manual) once a stop was requested: ends a question that nobody answers.
    Event& StopRequested() { return stop_requested_; }

private:
    void ThreadMain();

    std::thread thread_;
    std::atomic<bool> quit_{false};
    std::atomic<bool> stop_{false};
    std::atomic<bool> restart_{false};
    Event requested_{Event::Mode::Auto};
    Event stop_requested_{Event::Mode::Manual};
};

}  // namespace vendrix
