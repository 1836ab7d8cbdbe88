#include "transaction/HostInterface.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <system_error>
#include <utility>

#include "config/ParameterStore.h"
#include "host/ClientRefGenerator.h"
#include "host/HostExchange.h"
#include "host/HostLink.h"
#include "log/ServerLog.h"
#include "platform/NoticeQueue.h"
#include "platform/Required.h"
#include "transaction/HostRequestBuilder.h"
#include "transaction/RequestRegistry.h"

namespace vendrix {
namespace {

bool IsExclusiveKind(RequestKind kind) {
    // An exclusive request that failed keeps its place until the session removes it.
    return kind == RequestKind::Exclusive || kind == RequestKind::ExclusiveRejected;
}

}  // namespace

HostInterface::HostInterface(DispatcherContext context, std::size_t max_workers)
    : context_(std::move(context)), tickets_(context_.shutdown), workers_(max_workers) {
    Required(context_.log, "DispatcherContext::log");
    // A worker that has finished its exchange starts what waited for it.
    workers_.SetAfterTask([this] { RunRound(); });
}

HostInterface::~HostInterface() {
    bool any_thread = thread_.joinable() || workers_.Threads() > 0;
    {
        MutexLock lock(threads_mutex_);
        any_thread = any_thread || !threads_.empty();
    }
    if (any_thread) Stop();
}

ServerLog& HostInterface::Log() { return *context_.log; }

void HostInterface::SetError(const std::string& text) {
    MutexLock lock(error_mutex_);
    last_error_ = text;
}

std::string HostInterface::LastErrorText() const {
    MutexLock lock(error_mutex_);
    return last_error_;
}

bool HostInterface::Start() {
    if (thread_.joinable()) return running_.load();
    context_.shutdown.Reset();
    stop_.Reset();
    started_.Reset();
    start_failed_.Reset();
    SetError(std::string());
    {
        MutexLock lock(round_mutex_);
        bad_list_reported_ = false;
    }

    try {
        thread_ = std::thread(&HostInterface::ProcessingThread, this);
    } catch (const std::system_error&) {
        SetError(kThreadFailedText);
        return false;
    }
    if (Event::WaitAny({&started_, &start_failed_}) == 0) {
        running_ = true;
        return true;
    }
    thread_.join();
    if (LastErrorText().empty()) SetError("Success");
    return false;
}

void HostInterface::Stop() {
    context_.shutdown.Set();
    const Tick begin = TickNow();
    while (tickets_.Count() > 0) {
        const std::uint32_t elapsed = TickElapsed(begin, TickNow());
        if (elapsed >= context_.timings.stop_drain_ms) break;
        // The shutdown event is already set, so this is a plain pause.
        stop_.Wait(std::min(context_.timings.stop_check_ms, context_.timings.stop_drain_ms - elapsed));
    }
    tickets_.Clear();
    stop_.Set();
    rounds_open_ = false;
    {
        // A round another thread has begun ends before the pool stops; later ones see stop_.
        MutexLock lock(round_mutex_);
    }
    if (thread_.joinable()) thread_.join();
    // Every wait of a worker ends on the shutdown event, so these joins are short; no thread may
    // outlive the objects it borrows. Nothing hands the pool work any more.
    workers_.Stop();
    ReapThreads(true);
    running_ = false;
}

void HostInterface::ProcessingThread() {
    const ParameterStore params = context_.parameters.Snapshot();
    const int method = HostWorker::TransportMethod(params);
    if (method != 2) {
        if (params.Value(kConnectOnStartup) != "Y") {
            HostExchange exchange;
            exchange.client_ref = context_.client_refs.Next();
            if (!context_.link.ServiceDiscovery(exchange)) {
                SetError(exchange.result.error_text);
                start_failed_.Set();
                return;
            }
        } else {
            if (context_.platform != nullptr) context_.link.SeedFixedHosts(*context_.platform);
            // The first worker start then brings the counter to 0 and with it a discovery.
            worker_counter_ = -1;
        }
    }
    transport_method_ = method;
    rounds_open_ = true;
    started_.Set();

    // Whoever queues a request runs the round for it (RunRound); the processing thread acts on a
    // batch operation entering Queued and, while one waits to be the one entry left, on requests
    // leaving the list; anything else waits for the period, its backstop.
    while (!stop_.IsSet()) {
        const RequestRegistry::StateMask wake_on =
            RequestRegistry::kExclusiveQueued |
            (context_.registry.IsExclusive() ? RequestRegistry::kLeft : RequestRegistry::StateMask{0});
        std::uint64_t seen = context_.registry.Generation(wake_on);
        bool waiting_for_worker = false;
        {
            MutexLock lock(round_mutex_);
            waiting_for_worker = RoundsLocked();
        }
        ReapThreads(false);
        const bool stopping =
            waiting_for_worker
                ? WaitForWorker(seen, wake_on)
                : WaitForRegistryOrEvent(context_.registry, seen, stop_, context_.timings.scan_ms, wake_on);
        if (stopping) break;
    }
}

bool HostInterface::WaitForWorker(std::uint64_t& seen, RequestRegistry::StateMask mask) {
    // A worker that finishes writes a state this loop does not wake on, so the pool itself is
    // watched; the registry and the events are looked at between slices.
    constexpr std::uint32_t kSliceMs = 10;
    const Tick start = TickNow();
    for (;;) {
        if (stop_.IsSet()) return true;
        // Shutting down: the next round refuses what waits.
        if (context_.shutdown.IsSet()) return false;
        const std::uint32_t elapsed = TickElapsed(start, TickNow());
        if (elapsed >= context_.timings.scan_ms) return false;
        const std::uint32_t slice = std::min(kSliceMs, context_.timings.scan_ms - elapsed);
        if (workers_.WaitForRoom(std::chrono::milliseconds(slice))) return stop_.IsSet();
        const std::uint64_t now = context_.registry.Generation(mask);
        if (now != seen) {
            seen = now;
            return stop_.IsSet();
        }
    }
}

void HostInterface::RunRound() {
    round_wanted_ = true;
    // A round that ends just as another call asks for one: the loop tries again, so the call is
    // either served by this thread or seen by the round that holds the lock.
    while (round_wanted_.load() && rounds_open_.load()) {
        if (!round_mutex_.try_lock()) return;
        if (!stop_.IsSet()) RoundsLocked();
        round_mutex_.unlock();
        if (stop_.IsSet()) return;
    }
}

bool HostInterface::RoundsLocked() {
    bool waiting_for_worker = false;
    do {
        round_wanted_ = false;
        waiting_for_worker = Round(transport_method_.load());
    } while (round_wanted_.load() && !stop_.IsSet());
    return waiting_for_worker;
}

bool HostInterface::Round(int transport_method) {
    // Aborts and the requests to start are all still queued; nothing else is looked at.
    std::vector<RequestView> list;
    context_.registry.Views(list, RequestRegistry::StateBit(RequestState::Queued));
    CancelAborted(list);
    const bool waiting_for_worker = StartWorkers(list, transport_method);
    HandOverExclusive();
    Rediscover(transport_method);
    return waiting_for_worker;
}

void HostInterface::CancelAborted(std::vector<RequestView>& list) {
    std::vector<std::int32_t> candidates;
    std::vector<std::int32_t> cancelled;
    for (const RequestView& abort : list) {
        // Only a fresh abort acts: one already answered must not cancel requests sent after it.
        if (abort.kind != RequestKind::Abort || abort.state != RequestState::Queued) continue;
        candidates.clear();
        for (const RequestView& other : list) {
            if (other.state == RequestState::Queued && other.kind != RequestKind::Abort) {
                candidates.push_back(other.requestId);
            }
        }
        // The batch writer may have taken a candidate in the meantime; its result then stands.
        context_.registry.AnswerAbort(abort.requestId, candidates, cancelled);
        for (RequestView& other : list) {
            if (std::find(cancelled.begin(), cancelled.end(), other.requestId) != cancelled.end()) {
                other.state = RequestState::Cancelled;
            }
        }
    }
}

bool HostInterface::StartWorkers(const std::vector<RequestView>& list, int transport_method) {
    std::optional<ParameterStore> params;
    for (const RequestView& queued : list) {
        if (queued.state != RequestState::Queued || queued.kind != RequestKind::Encrypted ||
            IsBatchStoreOperation(queued.tranCodeId)) {
            continue;
        }
        // Every worker busy: this request and the ones behind it stay queued, in order. Once
        // shutting down no ticket is issued, so they are refused below without a worker.
        if (!workers_.HasRoom() && !context_.shutdown.IsSet()) return true;
        const std::int32_t ticket = tickets_.Take();
        if (ticket == 0) {
            context_.registry.FailQueued(queued.requestId, kShuttingDownCode);
            continue;
        }
        CRequest request;
        if (!context_.registry.ClaimForHost(queued.requestId, TickNow(), request)) {
            tickets_.Release(ticket);  // removed or taken meanwhile
            continue;
        }
        if (!params) params = context_.parameters.Snapshot();
        BuildHostRequest(request, *params);
        ++worker_counter_;
        // Looked at after every start: with several starts in one round a multiple of 100
        // would otherwise pass unseen and the rediscovery be skipped.
        Rediscover(transport_method);
        // The entry is not written again here: the worker may already have stored its result.
        auto exchange = [this, copy = request, ticket]() mutable { WorkerMain(std::move(copy), ticket); };
        if (!workers_.TryRun(std::move(exchange))) {
            tickets_.Release(ticket);
            request.state = RequestState::Failed;
            request.returnCode = kWorkerNotStartedCode;
            context_.registry.PostHostOutcome(request.requestId, RequestState::SentIp, request);
        }
    }
    return false;
}

void HostInterface::HandOverExclusive() {
    // The flag and the list are read apart; they belong together only when nothing changed
    // in between (otherwise a request added or removed meanwhile could look like a bad list).
    const std::uint64_t before = context_.registry.Generation();
    if (!context_.registry.IsExclusive()) return;
    std::vector<RequestView> list;
    context_.registry.Views(list);
    if (context_.registry.Generation() != before || list.size() != 1) return;

    const RequestView& only = list.front();
    if (!IsExclusiveKind(only.kind)) {
        if (!bad_list_reported_) {
            bad_list_reported_ = true;
            Log().Log("%s", kBadListItemText);
            if (context_.notices != nullptr) context_.notices->PostText(kBadListItemText);
            if (context_.close_server) context_.close_server();
        }
        return;
    }
    if (only.state == RequestState::Queued &&
        (only.tranCodeId == TranCodeId::BatchClose || only.tranCodeId == TranCodeId::DeleteHolds)) {
        last_handover_ = TickNow();
        context_.registry.HandOverBatchOperation(only.requestId);
    }
}

void HostInterface::Rediscover(int transport_method) {
    if (transport_method == 2 || worker_counter_.load() % 100 != 0) return;
    ++worker_counter_;
    const std::int32_t ticket = tickets_.Take();
    if (ticket == 0) return;
    if (!StartThread([this, ticket] {
            context_.link.Rediscover(context_.client_refs);
            tickets_.Release(ticket);
        })) {
        tickets_.Release(ticket);
    }
}

void HostInterface::WorkerMain(CRequest request, std::int32_t ticket) {
    HostWorker worker(context_);
    worker.Run(request);  // posts its own outcome
    tickets_.Release(ticket);
}

bool HostInterface::StartThread(std::function<void()> body) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
        std::thread thread([body = std::move(body), done] {
            body();
            done->store(true);
        });
        MutexLock lock(threads_mutex_);
        threads_.push_back(Thread{std::move(thread), done});
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void HostInterface::ReapThreads(bool all) {
    std::list<Thread> finished;
    {
        MutexLock lock(threads_mutex_);
        for (auto it = threads_.begin(); it != threads_.end();) {
            if (all || it->done->load()) {
                auto next = std::next(it);
                finished.splice(finished.end(), threads_, it);
                it = next;
            } else {
                ++it;
            }
        }
    }
    for (Thread& t : finished) {
        if (t.thread.joinable()) t.thread.join();
    }
}

}  // namespace vendrix
