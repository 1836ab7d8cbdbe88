/*
 * Turns SIGTERM, SIGINT and SIGHUP into stop and restart flags plus events, using a watcher thread
 * that waits for them with sigtimedwait. BlockControlSignals must run before any thread starts.
 * Start launches the loop, Stop ends it within one 200 ms wait, and the UI thread collects results
 * with Take.
 */
#include "app/SignalWatcher.h"

#include <pthread.h>

#include <cerrno>
#include <ctime>

namespace vendrix {

namespace {

// The same set is blocked and waited on; a control signal left unblocked in some thread could be
// delivered there instead of reaching sigtimedwait.
sigset_t ControlSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

bool SignalWatcher::BlockControlSignals() {
    const sigset_t set = ControlSignals();
    return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

SignalWatcher::~SignalWatcher() { Stop(); }

bool SignalWatcher::Start() {
    if (thread_.joinable()) return true;
    quit_.store(false);
    try {
        thread_ = std::thread(&SignalWatcher::ThreadMain, this);
    } catch (...) {
        return false;
    }
    return true;
}

void SignalWatcher::Stop() {
    quit_.store(true);
    if (thread_.joinable()) thread_.join();
}

void SignalWatcher::RequestStop() {
    // The flag is set before the events, so a thread they wake already sees it in Take.
    stop_.store(true);
    stop_requested_.Set();
    requested_.Set();
}

void SignalWatcher::RequestRestart() {
    restart_.store(true);
    requested_.Set();
}

SignalWatcher::Request SignalWatcher::Take() {
    if (stop_.load()) return Request::Stop;  // stays pending: the process is on its way out
    // exchange clears the flag, so several SIGHUPs arriving before one Take give a single restart.
    if (restart_.exchange(false)) return Request::Restart;
    return Request::None;
}

void SignalWatcher::ThreadMain() {
    const sigset_t set = ControlSignals();
    // A short time-out lets Stop end the thread without sending it a signal.
    const timespec period{0, 200 * 1000 * 1000};
    while (!quit_.load()) {
        // A time-out or interruption returns -1, matches neither test and only leads back to the
        // quit_ check.
        const int sig = sigtimedwait(&set, nullptr, &period);
        if (sig == SIGTERM || sig == SIGINT) RequestStop();
        if (sig == SIGHUP) RequestRestart();
    }
}

}  // namespace vendrix
