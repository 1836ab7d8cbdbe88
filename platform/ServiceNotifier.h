#pragma once
#include <cstdint>
#include <string>

#include "platform/ThreadAnnotations.h"
#include "platform/Tick.h"

namespace vendrix {

// Tells the service manager how the process is doing over its notification socket: ready once
// the interfaces are up, a one-line status as it changes, stopping at shutdown, and keep-alive
// pings for its watchdog. When the manager gave no socket (NOTIFY_SOCKET unset: a start by hand
// or by a test) every call does nothing.
//
// Threads: any thread may call any member; the status and the ping times are kept under a lock.
class ServiceNotifier {
public:
    // `ticks` (borrowed, must outlive the object) spaces the watchdog pings; null: the
    // monotonic clock.
    explicit ServiceNotifier(const TickSource* ticks = nullptr);
    ServiceNotifier(const ServiceNotifier&) = delete;
    ServiceNotifier& operator=(const ServiceNotifier&) = delete;

    // READY=1 with a status line.
    void Ready(const std::string& status) EXCLUDES(mutex_);
    // STATUS=, sent only when it differs from the last one sent.
    void Status(const std::string& status) EXCLUDES(mutex_);
    // STOPPING=1 with a status line.
    void Stopping(const std::string& status) EXCLUDES(mutex_);
    // EXTEND_TIMEOUT_USEC=: before READY, asks the manager to wait `ms` more for it (a start-up
    // that retries is still starting, not hung).
    void ExtendStart(std::uint32_t ms);
    // WATCHDOG=1, at most once per a quarter of the manager's watchdog interval (nothing when the
    // manager keeps no watchdog). Call it from the thread whose hang the watchdog should catch.
    void KeepAlive() EXCLUDES(mutex_);

    // The manager's watchdog interval in milliseconds, 0 when none.
    std::uint32_t WatchdogMs() const { return watchdog_ms_; }

private:
    void Send(const std::string& message);

    const TickSource& ticks_;
    std::uint32_t watchdog_ms_ = 0;
    Mutex mutex_;
    std::string last_status_ GUARDED_BY(mutex_);
    bool pinged_ GUARDED_BY(mutex_) = false;
    Tick last_ping_ GUARDED_BY(mutex_) = 0;
};

}  // namespace vendrix
