/*
 * Reports the service's state to the systemd manager through sd_notify: ready, status changes,
 * stopping, start-timeout extensions and watchdog pings. Status text is flattened to one line and
 * stored under a mutex so that an unchanged status is not sent again. Watchdog pings are limited
 * by a clock taken from the given tick source, or the monotonic one. The mutex guards only the
 * stored state; each message is sent after the lock is released.
 */
#include "platform/ServiceNotifier.h"

#include <systemd/sd-daemon.h>

namespace vendrix {

namespace {

// A status is one line: the manager shows it in one.
std::string OneLine(const std::string& text) {
    std::string line;
    for (char c : text) {
        // Carriage returns are dropped and each newline becomes a space, so "a\r\nb" becomes "a
        // b".
        if (c == '\r') continue;
        line += c == '\n' ? ' ' : c;
    }
    return line;
}

}  // namespace

// A null tick source selects the process-wide monotonic clock.
ServiceNotifier::ServiceNotifier(const TickSource* ticks) : ticks_(ticks ? *ticks : MonotonicTicks::Instance()) {
    std::uint64_t usec = 0;
    // Only the process the manager started (not a child) answers for the watchdog.
    if (sd_watchdog_enabled(0, &usec) > 0) watchdog_ms_ = static_cast<std::uint32_t>(usec / 1000);
}

void ServiceNotifier::Send(const std::string& message) { sd_notify(0, message.c_str()); }

void ServiceNotifier::Ready(const std::string& status) {
    const std::string line = OneLine(status);
    {
        MutexLock lock(mutex_);
        last_status_ = line;
    }
    Send("READY=1\nSTATUS=" + line);
}

void ServiceNotifier::Status(const std::string& status) {
    const std::string line = OneLine(status);
    {
        MutexLock lock(mutex_);
        // An identical line is not sent again. Ready and Stopping always send and record their
        // line.
        if (line == last_status_) return;
        last_status_ = line;
    }
    Send("STATUS=" + line);
}

void ServiceNotifier::Stopping(const std::string& status) {
    const std::string line = OneLine(status);
    {
        MutexLock lock(mutex_);
        last_status_ = line;
    }
    Send("STOPPING=1\nSTATUS=" + line);
}

void ServiceNotifier::ExtendStart(std::uint32_t ms) {
    // Widening to 64 bits before multiplying keeps large values from overflowing: 5000 ms becomes
    // 5000000.
    Send("EXTEND_TIMEOUT_USEC=" + std::to_string(static_cast<std::uint64_t>(ms) * 1000));
}

void ServiceNotifier::KeepAlive() {
    if (watchdog_ms_ == 0) return;
    {
        MutexLock lock(mutex_);
        const Tick now = ticks_.Now();
        // Pings go out at most once per quarter interval, so a 20000 ms watchdog is pinged at most
        // every 5000 ms however often this is called.
        if (pinged_ && TickElapsed(last_ping_, now) < watchdog_ms_ / 4) return;
        pinged_ = true;
        last_ping_ = now;
    }
    Send("WATCHDOG=1");
}

}  // namespace vendrix
