#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "platform/Event.h"
#include "transaction/CRequest.h"
#include "transaction/RequestRegistry.h"

namespace vendrix {

class BatchCounters;
class ClientRefGenerator;
class CryptoContext;
class HostLink;
class NoticeQueue;
class ParameterHolder;
class ParameterStore;
class ReversalJournal;
class ReversalSink;
class ServerLog;
struct PlatformConfig;

// Waits of the dispatcher; tests shorten them.
struct DispatcherTimings {
    std::uint32_t scan_ms = 50;             // longest wait between two registry scans
    std::uint32_t dial_poll_ms = 250;       // how often a worker looks at its dial request
    std::uint32_t dial_retry_wait_ms = 1000; // pause before a dial request is queued again
    // Longest wait for the dial link's answer to one hand-off: the link's own waits for one
    // request (two init answers, the dial result, the ENQ, the write, the 35 s response
    // time-out) and a margin for its hang-ups. The request is then taken back.
    std::uint32_t dial_answer_ms = 100000;
    std::uint32_t stop_check_ms = 500;      // Stop: how often it looks for running workers
    std::uint32_t stop_drain_ms = 20000;    // Stop: how long it waits for them at most
};

// What the dispatcher and its workers work with. Every reference and pointer is borrowed and must
// outlive the HostInterface (and so every worker it started). In production `shutdown` is the
// process-wide ShutdownEvent(), the same one the HostLink's channels wait on.
struct DispatcherContext {
    DispatcherContext(RequestRegistry& registry_, const ParameterHolder& parameters_, HostLink& link_,
                      ClientRefGenerator& client_refs_, BatchCounters& counters_, Event& shutdown_)
        : registry(registry_),
          parameters(parameters_),
          link(link_),
          client_refs(client_refs_),
          counters(counters_),
          shutdown(shutdown_) {}

    RequestRegistry& registry;
    const ParameterHolder& parameters;
    HostLink& link;                        // host list, channels, discovery
    ClientRefGenerator& client_refs;
    BatchCounters& counters;               // record numbers of approvals
    Event& shutdown;                       // cleared by Start, set by Stop; every wait ends on it
    const PlatformConfig* platform = nullptr;  // fixed transaction hosts (parameter 10 "Y"); null: none
    CryptoContext* crypto = nullptr;       // reply encryption
    ReversalSink* reversals = nullptr;     // uncertain debit sales; null: none queued
    ReversalJournal* journal = nullptr;    // debit sales' intents; null: not journaled
    Event* line_connected = nullptr;       // set by the dial link while a call is up; null: never
    // Whether the dial link serves requests now; false with the text a request fails with
    // instead (it did not start, or stopped). Empty: taken to serve. Called from the workers.
    std::function<bool(std::string& why)> dial_serving;
    // Records the approvals waiting in the registry (the batch writer's work, under its lease),
    // called by the worker that has just posted one; empty: the batch writer thread records it.
    // The lane hears of the approval only once its row is committed, whichever thread commits.
    std::function<void()> record_approved;
    NoticeQueue* notices = nullptr;        // traffic notices; null: none posted
    ServerLog* log = nullptr;              // required (the wiring's log)
    std::function<void()> close_server;    // asks the operator interface to shut the server down
    DispatcherTimings timings;
};

// Waits until the registry changes after generation `seen`, `event` is set or `period_ms` passes,
// whichever comes first; `seen` becomes the registry's current generation. True when the event
// is set. `mask` selects the changes that count (see RequestRegistry); `seen` must come from
// Generation(mask).
bool WaitForRegistryOrEvent(const RequestRegistry& registry, std::uint64_t& seen, const Event& event,
                            std::uint32_t period_ms,
                            RequestRegistry::StateMask mask = RequestRegistry::kAnyChange);

// Clears what a host exchange left in a request (answer, codes, flags, texts, reply values, batch
// values, the framed reply) and keeps everything else, the host message included.
void ClearHostResults(CRequest& request);

// One host exchange for one request, run on its own worker thread (or directly by a test).
//
// IP path: connect to the current Datawire host with one failover, send the host message,
// interpret the answer; Approved, Declined or HostFailed (no answer). A debit sale is never
// resent; once it may have reached the host (it was sent, even partly) and its answer was not
// read whole (time-out, reset, closed, TLS failure, an unreadable answer, or one of the
// Datawire errors that leave the outcome open) it is answered 4003 and queued for a reversal.
// A failure before anything was sent queues nothing.
//
// With a journal, a debit sale's intent is journaled before it goes out (one that cannot be
// written is not sent: Failed, return code 1500). The intent ends as its reversal, is removed
// when the sale ends declined or unsent, or stays with an approved sale (journalId) for the batch
// writer to remove with the row. A reversal's own entry is never touched here, whatever its
// exchange comes to: it is the reversal worker's.
// Dial path (transport method 2, or 1 while a call is up, or 1 after the IP connect failed): the
// request is handed to the dial link in WaitingDial, which answers with DialResponse (delivered:
// it has stored the answer in hostResponse and interpreted it), DialFailed or DialTimeout (timed
// out after the host accepted it). The worker turns that into Approved, Declined or HostFailed.
// A dial link that does not serve fails the request at once (HostFailed, nothing sent); one that
// gives no answer within timings.dial_answer_ms, or stops meanwhile, has the request taken back
// (a debit sale is reversed: it may have gone out).
//
// The worker works on its own copy of the request (the one ClaimForHost handed out, with its host
// message built). The registry sees its work only through its named transitions: HandToDial for
// the dial path, PostHostOutcome for the outcome. After posting an approval the worker records
// it itself (context.record_approved), with whatever other approvals wait: one commit for all.
// An approval that finds its entry gone or withdrawn by its session reaches no lane and no batch
// row: it is reversed at once (debit or credit reversal, as for one whose row cannot be written).
class HostWorker {
public:
    explicit HostWorker(DispatcherContext& context);

    // Runs the exchange on `request` (claimed: SentIp) and posts the outcome into the registry;
    // `request` then holds it too. False when nothing was posted because the worker left early
    // (the shutdown event was set while it waited for the dial link, or the session abandoned the
    // entry): a WaitingDial entry then stays the dial link's.
    bool Run(CRequest& request);

    // Whether a debit sale's failed exchange must be reversed: a Datawire error whose code
    // modulo 50000 says the host may have acted on the request.
    static bool IsUncertainDatawireError(bool datawire_error, std::int32_t code);

    // Whether a failed exchange that was sent left its answer unread: a transport failure, or a
    // Datawire answer without a readable status or payload. A Datawire status proper means
    // Datawire itself answered.
    static bool AnswerNotRead(bool datawire_error, std::int32_t code);

    // Whether a host answer can be read at all: a capture flag and a response code.
    static bool IsReadableAnswer(const std::string& response);

    // Transport method (parameter 14): 0 IP only, 1 IP with dial backup, 2 dial only.
    static int TransportMethod(const ParameterStore& params);

private:
    void RunIp(CRequest& request, const ParameterStore& params, bool& go_dial);
    bool RunDial(CRequest& request);
    bool DialServing(std::string& why) const;
    // Dial path: WaitingDial -> HostFailed with `why`, unless the dial link answered first; a
    // debit sale is then reversed.
    bool TakeBackFromDial(CRequest& request, const std::string& why);
    bool Post(RequestState from, const CRequest& request);  // the outcome, into the registry
    void Interpret(CRequest& request, const ParameterStore& params);
    void QueueReversal(CRequest& request, const char* reason);
    bool JournalIntent(CRequest& request);
    void ForgetIntent(CRequest& request);
    void PostSending(int kind);
    void PostReceived(int kind);
    ServerLog& Log();
    bool LineConnected() const;

    DispatcherContext& context_;
};

}  // namespace vendrix
