#pragma once
#include <atomic>
#include <cstddef>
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
#include "platform/WorkerPool.h"
#include "transaction/CRequest.h"
#include "transaction/HostTicketList.h"
#include "transaction/HostWorker.h"

namespace vendrix {

class ParameterStore;

// The transaction dispatcher: the "Cardnet Processing" thread that scans the request registry,
// cancels the queued requests of an aborting client (AnswerAbort: Queued -> Cancelled, the abort
// Queued -> Answered), claims each request that needs the host (ClaimForHost: Queued -> SentIp,
// or FailQueued: Queued -> Failed while shutting down) and runs it as a HostWorker exchange on a
// bounded pool of kept worker threads, hands an exclusive batch operation (BatchClose,
// DeleteHolds) to the batch writer (HandOverBatchOperation: Queued -> BatchOperation) once every
// earlier request has left the registry, and starts a rediscovery thread every 100 worker starts.
// It scans views of the Queued entries and copies out only the requests it claims.
//
// A request is claimed for the host only when a pool worker is free; with every worker busy it
// stays Queued in the registry, and the requests behind it too, so they still go out in the
// order they came and an abort can still cancel them.
//
// The round (cancel aborts, start workers, hand over an exclusive operation) runs on whichever
// thread asks for it with RunRound: the session that has just queued a request, a worker that has
// just finished its exchange, the reversal worker; one round at a time (`round_mutex_`), in
// registry order, so requests still go out in the order they came. A RunRound while another
// round runs asks that one to go round once more and returns at once. The processing thread keeps
// the start-up discovery, the hand-over of an exclusive operation once the entries before it
// have left, the wait for a free worker, and a round every scan_ms as a backstop.
//
// One per process. Start and Stop are called by the start-up/shutdown thread; RunRound from any
// thread; LastErrorText, WorkerCounter, LastBatchHandOver and Workers may be read from any
// thread. The rediscovery thread list is guarded by `threads_mutex_`, the error text by
// `error_mutex_`, what a round keeps by `round_mutex_`. No lock is held across a host exchange.
class HostInterface {
public:
    static constexpr const char* kThreadFailedText =
        "The Cardnet Processing thread could NOT be started.\r\nThis error is FATAL!";
    static constexpr const char* kBadListItemText = "Batch in Progress - Bad List Item Shutting down Server!!";
    static constexpr std::int32_t kShuttingDownCode = 4027;
    static constexpr std::int32_t kWorkerNotStartedCode = 4024;
    // Host exchanges running at once, for a site of up to 200 lanes: with a host that answers
    // in 3 s this carries 10 sales/s (a sale per lane every 20 s) before a sale waits for a
    // worker, while the kept workers (stack and per-thread allocator caches, about 150 KB each
    // once busy) and their TLS connections keep a 200-lane server's peak under 64 MB. A host
    // that holds every exchange for its full response time serves 32 lanes per round of it;
    // the others wait queued.
    static constexpr std::size_t kMaxHostWorkers = 32;

    // `max_workers`: the pool's cap (tests use a small one).
    explicit HostInterface(DispatcherContext context, std::size_t max_workers = kMaxHostWorkers);
    ~HostInterface();  // Stop() when anything is still running
    HostInterface(const HostInterface&) = delete;
    HostInterface& operator=(const HostInterface&) = delete;

    // Clears the shutdown event and starts the processing thread, which first runs the service
    // discovery (or seeds the fixed hosts when parameter 10 is "Y"; nothing with dial only).
    // True once the thread runs; false when it could not be created (kThreadFailedText) or the
    // discovery failed (its error text, "Success" when it had none) -> LastErrorText().
    bool Start();

    // Sets the shutdown event, waits (up to stop_drain_ms) for the running workers to end, stops
    // the processing thread and joins every thread it started (the pool's included). Requests
    // still `Queued` when the dispatcher next looks are failed with kShuttingDownCode. Safe to
    // call twice.
    void Stop();

    // Runs the dispatcher's round on the calling thread, or has the round running now go round
    // once more. Does nothing before the processing thread has started or once Stop has begun.
    // Any thread, holding no lock a round takes (the registry's, the pool's).
    void RunRound() EXCLUDES(round_mutex_);

    std::string LastErrorText() const EXCLUDES(error_mutex_);
    bool Running() const { return running_.load(); }
    HostTicketList& Tickets() { return tickets_; }
    std::int64_t WorkerCounter() const { return worker_counter_.load(); }
    Tick LastBatchHandOver() const { return last_handover_.load(); }
    // The host workers (their counters: busy, peak, threads started).
    const WorkerPool& Workers() const { return workers_; }

private:
    struct Thread {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    void ProcessingThread();
    // Rounds until no RunRound asked for another; true when the last left a request Queued
    // because every worker was busy.
    bool RoundsLocked() REQUIRES(round_mutex_);
    // Both true when a request was left Queued because every worker was busy.
    bool Round(int transport_method) REQUIRES(round_mutex_);
    void CancelAborted(std::vector<RequestView>& list) REQUIRES(round_mutex_);
    bool StartWorkers(const std::vector<RequestView>& list, int transport_method) REQUIRES(round_mutex_);
    // While requests wait for a worker: waits until one is free, the registry changes (`seen`,
    // of `mask`), the shutdown event is set or scan_ms passes. True when stop_ is set.
    bool WaitForWorker(std::uint64_t& seen, RequestRegistry::StateMask mask);
    void HandOverExclusive() REQUIRES(round_mutex_);
    void Rediscover(int transport_method) REQUIRES(round_mutex_);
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
    Mutex round_mutex_;  // held for a round
    bool bad_list_reported_ GUARDED_BY(round_mutex_) = false;
    std::atomic<bool> round_wanted_{false};  // a RunRound found a round running
    std::atomic<bool> rounds_open_{false};   // from the processing thread's start to Stop
    std::atomic<int> transport_method_{0};   // read by the processing thread at its start

    mutable Mutex error_mutex_;
    std::string last_error_ GUARDED_BY(error_mutex_);

    Mutex threads_mutex_;
    std::list<Thread> threads_ GUARDED_BY(threads_mutex_);  // rediscovery threads

    // Last member: its workers borrow everything above, so it stops (and joins) first.
    WorkerPool workers_;
};

}  // namespace vendrix
