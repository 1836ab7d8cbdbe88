/*
 * Writes the server's status file, and an optional metrics file, from a thread of its own. The
 * thread writes once at start, again on each wake_ set by SetState, and at least every period.
 * Each write gathers the guarded state and then queries the borrowed counters, reversal worker,
 * critical stop record and metrics. Stop joins the thread and then writes a final state itself.
 */
#include "app/SitePublisher.h"

#include <unistd.h>

#include <ctime>
#include <system_error>

#include "client/BatchTotals.h"
#include "config/CriticalStopRecord.h"
#include "config/PlatformConfig.h"
#include "log/ServerLog.h"
#include "platform/AtomicFile.h"
#include "platform/SiteMetrics.h"
#include "transaction/BatchCounters.h"
#include "transaction/ReverseWorker.h"

namespace vendrix {

namespace {
constexpr mode_t kFileMode = 0640;
std::int64_t WallNow() {
    return static_cast<std::int64_t>(std::time(nullptr));
}
}  // namespace

std::string SitePublisher::StatusPath(const PlatformConfig& config) {
    return config.lock_dir + "/" + kStatusFileName;
}

// started_ is taken once at construction, so the file's start time is the publisher's creation,
// not the thread's.
SitePublisher::SitePublisher(Setup setup) : setup_(std::move(setup)), started_(WallNow()) {}

SitePublisher::~SitePublisher() {
    Stop("stopped", std::string());
}

bool SitePublisher::Start() {
    if (thread_.joinable()) return true;
    try {
        thread_ = std::thread([this] { ThreadMain(); });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void SitePublisher::SetState(const std::string& state, const std::string& detail, bool listening, int lanes) {
    {
        MutexLock lock(mutex_);
        // An unchanged state returns before wake_ is set, so repeated calls cost no extra write.
        if (state == state_ && detail == detail_ && listening == listening_ && lanes == lanes_) return;
        state_ = state;
        detail_ = detail;
        listening_ = listening;
        lanes_ = lanes;
    }
    wake_.Set();
}

void SitePublisher::Stop(const std::string& state, const std::string& detail) {
    // A publisher never started, or already stopped, writes nothing, which keeps the destructor's
    // call harmless.
    if (!thread_.joinable()) return;
    stop_.Set();
    // Joining first keeps the thread from overwriting the final state set below, and leaves the
    // writing-thread fields to this thread for the last Write.
    thread_.join();
    {
        MutexLock lock(mutex_);
        state_ = state;
        detail_ = detail;
        listening_ = false;
        lanes_ = 0;
    }
    Write();
}

void SitePublisher::ThreadMain() {
    for (;;) {
        Write();
        // A result of 0 (stop_, listed first) ends the loop; a wake or any other result goes round
        // to write again.
        if (Event::WaitAny({&stop_, &wake_}, kPeriodMs) == 0) return;
    }
}

SiteStatus SitePublisher::Gather() {
    SiteStatus s;
    {
        MutexLock lock(mutex_);
        s.state = state_;
        s.detail = detail_;
        s.listening = listening_;
        s.lanes = lanes_;
    }
    // A critical stop outranks whatever the sequence last said.
    if (setup_.critical_stop.IsSet()) s.state = "critical_stop";
    s.pid = static_cast<long>(::getpid());
    s.written = WallNow();
    s.started = started_;
    s.mode = setup_.mode;
    s.listen_port = setup_.listen_port;
    s.batch = setup_.counters.BatchNumber();
    s.batch_items = setup_.counters.OpenItems();
    // The net total is read from the batch file only when the batch has changed.
    if (s.batch != totals_batch_ || s.batch_items != totals_items_ || totals_net_.empty()) {
        const std::string path = setup_.batch_path ? setup_.batch_path() : std::string();
        const BatchTotals totals =
            path.empty() ? BatchTotals{1, "no batch file", "", ""} : ReadBatchTotals(path);
        totals_net_ = totals.code == 0 ? totals.net_total : std::string();
        totals_batch_ = s.batch;
        totals_items_ = s.batch_items;
    }
    s.batch_total = totals_net_;
    const ReverseWorker::Waiting waiting = setup_.reversals.WaitingSummary();
    s.reversals_waiting = waiting.count;
    if (waiting.count > 0)
        s.reversals_oldest = s.written - static_cast<std::int64_t>(waiting.oldest_ms / 1000);
    const SiteMetrics::Snapshot snapshot = setup_.metrics.Take();
    s.hosts = snapshot.hosts;
    s.close_time = snapshot.close_time;
    s.close_batch = snapshot.close_batch;
    s.close_result =
        snapshot.close_ok ? "closed" : "failed (code " + std::to_string(snapshot.close_code) + ")";
    // Before any close the snapshot's close_time is 0, and the result is emptied rather than
    // reading as failed.
    if (snapshot.close_time == 0) s.close_result.clear();
    return s;
}

void SitePublisher::Write() {
    const SiteStatus status = Gather();
    std::string error;
    // The metrics file is tried only after the status file succeeded, and one error string serves
    // both.
    bool ok = WriteFileAtomically(setup_.status_path, RenderStatusFile(status), kFileMode, error);
    if (ok && !setup_.metrics_path.empty()) {
        ok = WriteFileAtomically(setup_.metrics_path, RenderMetrics(status, setup_.metrics.Take()), kFileMode,
                                 error);
    }
    // Said once, not every few seconds.
    if (!ok && !write_failed_) Log("Cannot write the status: %s", error.c_str());
    if (ok && write_failed_) Log("The status is written again.");
    write_failed_ = !ok;
}

}  // namespace vendrix
