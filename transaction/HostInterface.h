#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/Event.h"
#include "platform/ThreadAnnotations.h"
#include "platform/Tick.h"
#include "transaction/CRequest.h"
#include "transaction/HostTicketList.h"
#include "transaction/HostWorker.h"

namespace vendrix {

class ParameterStore;

// The transaction dispatcher: the "Cardnet Processing" thread that scans the request registry,
// cancels the queued requests of an aborting client (AnswerAbort: Queued -> Cancelled, the abort
// Queued -> Answered), claims each request that needs the host (ClaimForHost: Queued -> SentIp,
// or FailQueued: Queued -> Failed while shutting down) and starts one HostWorker thread for it,
// hands an exclusive batch operation (BatchClose, DeleteHolds) to the batch writer
// (HandOverBatchOperation: Queued -> BatchOperation) once every earlier request has left the
// registry, and starts a rediscovery thread every 100 worker starts. It scans views of the
// Queued entries and copies out only the requests it claims.
//
// One per process. Start and Stop are called by the start-up/shutdown thread; LastErrorText,
// WorkerCounter and LastBatchHandOver may be read from any thread. The thread list is guarded by
// `threads_mutex_`, the error text by `error_mutex_`. No lock is held across a host exchange.
class HostInterface {
public:
    static constexpr const char* kThreadFailedText =
        "The Cardnet Processing thread could NOT be started.\r\nThis error is FATAL!";
    static constexpr const char* kBadListItemText = "Batch in Progress - Bad List Item Shutting down Server!!";
    static constexpr std::int32_t kShuttingDownCode = 4027;
    static constexpr std::int32_t kWorkerNotStartedCode = 4024;

    explicit HostInterface(DispatcherContext context);
    ~HostInterface();  // Stop() when anything is still running
    HostInterface(const HostInterface&) = delete;
    HostInterface& operator=(const HostInterface&) = delete;

    // Clears the shutdown event and starts the processing thread, which first runs the service
    // discovery (or seeds the fixed hosts when parameter 10 is "Y"; nothing with dial only).
    // True once the thread runs; false when it could not be created (kThreadFailedText) or the
    // discovery failed (its error text, "Success" when it had none) -> LastErrorText().
    bool Start();

    // Sets the shutdown event, waits (up to stop_drain_ms) for the running workers to end, stops
    // the processing thread and joins every thread it started. Safe to call twice.
    void Stop();

    std::string LastErrorText() const EXCLUDES(error_mutex_);
    bool Running() const { return running_.load(); }
    HostTicketList& Tickets() { return tickets_; }
    std::int64_t WorkerCounter() const { return worker_counter_.load(); }
    Tick LastBatchHandOver() const { return last_handover_.load(); }

private:
    struct Thread {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    void ProcessingThread();
    void Round(int transport_method);
    void CancelAborted(std::vector<RequestView>& list);
    void StartWorkers(const std::vector<RequestView>& list, int transport_method);
    void HandOverExclusive();
    void Rediscover(int transport_method);
    void WorkerMain(CRequest request, std::int32_t ticket);
    bool StartThread(std::function<void()> body) EXCLUDES(threads_mutex_);
    void ReapThreads(bool all) EXCLUDES(threads_mutex_);
    void SetError(const std::string& text) EXCLUDES(error_mutex_);
    ServerLog& Log();

    DispatcherContext context_;
    HostTicketList tickets_;
    Event started_{Event::Mode::Manual};
    Event start_failed_{Event::Mode::Auto};
    Event stop_{Event::Mode::Manual};
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<std::int64_t> worker_counter_{1};
    std::atomic<Tick> last_handover_{0};
    bool bad_list_reported_ = false;  // processing thread only

    mutable Mutex error_mutex_;
    std::string last_error_ GUARDED_BY(error_mutex_);

    Mutex threads_mutex_;
    std::list<Thread> threads_ GUARDED_BY(threads_mutex_);
};

}  // namespace vendrix
