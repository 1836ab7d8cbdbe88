#pragma once
#include <atomic>
#include <string>

#include "platform/ThreadAnnotations.h"
#include "platform/Tick.h"

namespace vendrix {

class ServerLog;

// The critical stop: raised when a batch close meets a database error halfway, a state in which
// more processing could lose or double transactions. While set, new lane logins are refused;
// its file keeps the interfaces from starting on every later start until an operator removes
// it (the server never deletes it).
//
// One per process, created at process start (its creation tick starts the 180000 ms window in
// which a second request is only logged). Request() may be called from any thread (the lock
// covers it); IsSet() from any thread without the lock.
class CriticalStopRecord {
public:
    static constexpr const char* kDefaultFile = "CriticalInfo.Dat";
    static constexpr std::uint32_t kAmbiguousWindowMs = 180000;

    // `ticks` and `log` must outlive the record.
    CriticalStopRecord(const TickSource& ticks, std::string path, ServerLog& log);
    CriticalStopRecord(const CriticalStopRecord&) = delete;
    CriticalStopRecord& operator=(const CriticalStopRecord&) = delete;

    bool IsSet() const { return set_.load(); }

    // Raises the critical stop with `reason` and records the reason in the file. The flag stays
    // set even when the file cannot be written (that failure is logged).
    void Request(const std::string& reason) EXCLUDES(mutex_);

    // Start-up check: true when no file exists. Otherwise false with the operator message: the
    // stored reason, or why it could not be read.
    bool CheckAtStartup(std::string& message) const;

    const std::string& Path() const { return path_; }

private:
    void LogLine(const std::string& line) const;

    const TickSource& ticks_;
    const std::string path_;
    ServerLog& log_;
    const Tick created_;
    Mutex mutex_;  // serialises Request (and the file writes)
    std::atomic<bool> set_{false};
};

}  // namespace vendrix
