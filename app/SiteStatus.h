#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/SiteMetrics.h"

namespace vendrix {

// What a running server tells `vendrix status` through its status file, and how that command
// judges it. The file is "key=value" lines; it holds no card data. Pure functions; any thread.
struct SiteStatus {
    long pid = 0;
    std::int64_t written = 0;  // seconds since the epoch
    std::int64_t started = 0;
    std::string mode;    // "service", "interactive" or "launcher"
    std::string state;   // "starting", "up", "retrying", "critical_stop", "stopping", "stopped"
    std::string detail;  // why it is not up (one line), or empty
    int listen_port = 0;
    bool listening = false;
    int lanes = 0;
    int batch = 0;
    int batch_items = 0;
    std::string batch_total;  // two decimals; empty when the batch could not be read
    int reversals_waiting = 0;
    std::int64_t reversals_oldest = 0;  // when the oldest waiting one was first queued; 0: none
    std::vector<SiteMetrics::Host> hosts;
    std::int64_t close_time = 0;  // 0: no close since the server started
    int close_batch = 0;
    std::string close_result;  // "closed" or "failed (code N)"
};

std::string RenderStatusFile(const SiteStatus& status);
// False when `text` is not a status file (no pid or no time).
bool ParseStatusFile(const std::string& text, SiteStatus& out);

// Exit statuses of `vendrix status`, as monitoring plugins use them.
inline constexpr int kStatusOk = 0;
inline constexpr int kStatusWarning = 1;
inline constexpr int kStatusCritical = 2;
inline constexpr int kStatusUnknown = 3;

// A status file older than this while its process lives means a server that no longer refreshes
// it (it writes one every few seconds).
inline constexpr std::int64_t kStatusStaleSeconds = 30;

struct StatusVerdict {
    int code = kStatusUnknown;
    std::string summary;   // one line
    bool running = false;  // the file's process lives: what it says of lanes and listener holds
};
// `running`: the file's process is alive. `now`: seconds since the epoch.
StatusVerdict JudgeStatus(const SiteStatus& status, bool running, std::int64_t now);

// The report for a person, and for a script (`status` null: no file could be read).
std::string StatusReportText(const SiteStatus* status, const StatusVerdict& verdict);
std::string StatusReportJson(const SiteStatus* status, const StatusVerdict& verdict);

// The counters and gauges in the Prometheus text exposition format.
std::string RenderMetrics(const SiteStatus& status, const SiteMetrics::Snapshot& metrics);

}  // namespace vendrix
