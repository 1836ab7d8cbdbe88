#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "app/SiteStatus.h"
#include "platform/Event.h"
#include "platform/ThreadAnnotations.h"

namespace vendrix {

class BatchCounters;
class CriticalStopRecord;
class ReverseWorker;
class SiteMetrics;
struct PlatformConfig;

// Keeps the status file `vendrix status` reads, and the metrics file when one is configured,
// both rewritten atomically (mode 0640) every kPeriodMs and at once when the state changes.
// A thread of its own writes them, so a start-up that blocks on the host still shows.
//
// Threads: the control thread calls SetState and Stop; the writing thread reads only objects
// that are safe from any thread (the counters, the reversal worker, the critical stop record,
// the metrics), all borrowed and outliving this object.
class SitePublisher {
public:
    static constexpr std::uint32_t kPeriodMs = 2000;
    static constexpr const char* kStatusFileName = "vendrix.state";

    struct Setup {
        std::string status_path;
        std::string metrics_path;  // empty: no metrics file
        std::string mode;          // "service", "interactive" or "launcher"
        int listen_port = 0;
        const SiteMetrics& metrics;
        const BatchCounters& counters;
        const ReverseWorker& reversals;
        const CriticalStopRecord& critical_stop;
        std::function<std::string()> batch_path;  // the batch database; any thread
    };

    // The status file of a configuration: beside the instance lock files.
    static std::string StatusPath(const PlatformConfig& config);

    explicit SitePublisher(Setup setup);
    ~SitePublisher();  // Stop("stopped", "")
    SitePublisher(const SitePublisher&) = delete;
    SitePublisher& operator=(const SitePublisher&) = delete;

    // Starts the writing thread; it writes at once. False when the thread cannot be made.
    bool Start();
    // What the interfaces do now; a change is written at once.
    void SetState(const std::string& state, const std::string& detail, bool listening, int lanes)
        EXCLUDES(mutex_);
    // Writes the last state and ends the thread. Safe to call twice.
    void Stop(const std::string& state, const std::string& detail);

private:
    void ThreadMain();
    void Write() EXCLUDES(mutex_);
    SiteStatus Gather() EXCLUDES(mutex_);

    Setup setup_;
    const std::int64_t started_;
    Mutex mutex_;
    std::string state_ GUARDED_BY(mutex_) = "starting";
    std::string detail_ GUARDED_BY(mutex_);
    bool listening_ GUARDED_BY(mutex_) = false;
    int lanes_ GUARDED_BY(mutex_) = 0;
    Event wake_{Event::Mode::Auto};
    Event stop_{Event::Mode::Manual};
    std::thread thread_;
    // Writing thread only (and Stop, after the join).
    int totals_batch_ = -1;
    int totals_items_ = -1;
    std::string totals_net_;
    bool write_failed_ = false;
};

}  // namespace vendrix
